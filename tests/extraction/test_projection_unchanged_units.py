"""Units the placeholder engine would leave as they are: projected without it, alike."""

from __future__ import annotations

import copy
import gc
from collections.abc import Callable, Iterator
from typing import Any

import pytest

from movra import _movra_native as native
from movra import placeholders
from movra.data.structure import (
    AdjacentContext,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TranslationStatus,
)
from movra.parsers.projection import project_items
from movra.types.content import TagSyntax, UnsupportedTagPolicy

pytestmark = pytest.mark.skipif(
    not hasattr(native, "project_data_placeholders"),
    reason="the native placeholder engine is not registered in this build yet",
)

OPTIONS: dict[str, Any] = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "native_syntax": TagSyntax.HTML,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
}


class Text(str):
    pass


class Mapping(dict):  # type: ignore[type-arg]
    pass


def full_unit(source: str = "Hello world", target: str | None = "Hallo Welt") -> Data:
    """Every part a reader can fill, none of it tagged."""
    return Data(
        source,
        target,
        targets={
            "de-DE": TargetData(
                "Hallo Welt",
                TranslationStatus.TRANSLATED,
                plural=Plural("Welten", 2, PluralCategory.OTHER, {"k": "v"}),
                meta=Meta(3, "a", "b", "c", "d", 10, 1, {"m": "n"}),
                comments=[Comment("note", "t", Origin("s", "p", "c", {"o": "p"}), "key", {})],
                extensions={"e": "f"},
            ),
            "fr-FR": TargetData(None),
        },
        plural=Plural("worlds"),
        meta=Meta(usage_count=-(2**63), created="2024"),
        status=TranslationStatus.APPROVED,
        comments=[Comment("c")],
        previous_context=AdjacentContext("u0", "prev", "vorher", {"x": "y"}),
        next_context=AdjacentContext(),
        extensions={"unit_id": "u1", "flags": "c-format"},
    )


def changed(**fields: Any) -> Callable[[], Data]:
    def make() -> Data:
        unit = full_unit()
        for name, value in fields.items():
            setattr(unit, name, value)
        return unit

    return make


def with_target(**fields: Any) -> Callable[[], Data]:
    def make() -> Data:
        unit = full_unit()
        target = unit.targets["de-DE"]
        for name, value in fields.items():
            setattr(target, name, value)
        return unit

    return make


def with_meta(**fields: Any) -> Callable[[], Data]:
    def make() -> Data:
        unit = full_unit()
        for name, value in fields.items():
            setattr(unit.meta, name, value)
        return unit

    return make


# (unit, whether the engine round trip is skipped)
CASES = [
    pytest.param(full_unit, True, id="every-part"),
    pytest.param(lambda: Data("Hello"), True, id="source-alone"),
    pytest.param(lambda: full_unit("Grüße, ☃ and 😀", "Καλημέρα"), True, id="wide-characters"),
    pytest.param(lambda: full_unit("", ""), True, id="empty-texts"),
    pytest.param(lambda: full_unit("Hello %s"), False, id="placeholder-source"),
    pytest.param(lambda: full_unit("Hello", "Hallo {name}"), False, id="placeholder-target"),
    pytest.param(with_target(text="Hallo $HOME"), False, id="placeholder-in-targets"),
    pytest.param(lambda: full_unit("50% off"), False, id="start-byte-no-placeholder"),
    pytest.param(lambda: full_unit("a ~ b \\ c"), False, id="other-start-bytes"),
    pytest.param(changed(tags=Tags()), False, id="empty-tags"),
    pytest.param(with_target(tags=TargetTags()), False, id="empty-target-tags"),
    pytest.param(changed(source=Text("Hello")), False, id="text-subclass"),
    pytest.param(changed(source=TranslationStatus.NEW), False, id="enum-member-as-text"),
    pytest.param(changed(extensions=Mapping(unit_id="u1")), False, id="dict-subclass"),
    pytest.param(with_meta(usage_count=True), False, id="bool-count"),
    pytest.param(with_meta(max_length=2**63), False, id="count-too-large"),
    pytest.param(changed(extensions={"n": 1}), False, id="extension-not-text"),
    pytest.param(changed(extensions={"flags": None}), False, id="flags-none"),
    pytest.param(changed(source="bad \udc80"), False, id="lone-surrogate-source"),
    pytest.param(with_target(extensions={"k": "\ud800"}), False, id="lone-surrogate-extension"),
    pytest.param(changed(targets={"de": "not a target"}), False, id="target-of-another-kind"),
    pytest.param(changed(comments=[Comment("c"), "x"]), False, id="comment-of-another-kind"),
]


def engine_result(unit: Data) -> Any:
    """What the projection step makes of `unit` through the engine."""
    flags = unit.extensions.get("flags")
    try:
        result = placeholders.project_data(
            unit, gettext_flags=(flags,) if isinstance(flags, str) and flags else None
        )
    except Exception as error:  # noqa: BLE001 - the outcome to compare with
        return error
    # The step keeps the reader's own plural and extensions on the unit.
    result.plural = unit.plural
    result.extensions = unit.extensions
    return result


def projected(unit: Data) -> Any:
    try:
        [(unit_id, result)] = list(project_items([("u1", unit)], **OPTIONS))
    except Exception as error:  # noqa: BLE001 - the outcome to compare with
        return error
    assert unit_id == "u1"
    return result


def shares_fields(a: Data, b: Data) -> bool:
    return all(getattr(a, name) is getattr(b, name) for name in Data.__record_fields__)


@pytest.mark.parametrize(("make", "unchanged"), CASES)
def test_projection_agrees_with_the_engine(make: Callable[[], Data], unchanged: bool) -> None:
    unit = make()
    before = copy.deepcopy(unit)
    expected = engine_result(make())
    got = projected(unit)
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected)
        return
    assert type(got) is Data and got == expected
    assert got is not unit and unit == before
    for name in Data.__record_fields__:
        assert type(getattr(got, name)) is type(getattr(expected, name)), name
    # Without the round trip the new unit holds the reader's own objects.
    assert shares_fields(got, unit) is unchanged


def test_the_engine_is_skipped_only_for_unchanged_units(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[Any] = []
    engine = native.project_data_placeholders

    def counting(data: Any, *args: Any) -> Any:
        calls.append(data.source)
        return engine(data, *args)

    monkeypatch.setattr(native, "project_data_placeholders", counting)
    items = [("a", Data("plain")), ("b", Data("%d items")), ("c", Data("also plain"))]
    got = list(project_items(items, **OPTIONS))
    assert calls == ["%d items"]
    assert [unit_id for unit_id, _ in got] == ["a", "b", "c"]
    assert got[1][1].tags is not None


def test_inline_projection_alone_still_goes_to_the_engine(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[Any] = []
    monkeypatch.setattr(
        native,
        "project_data_placeholders",
        lambda data, *args: calls.append(args[:2]) or copy.deepcopy(data),
    )
    list(project_items([("a", Data("plain"))], **OPTIONS, runtime_placeholders=False))
    assert calls == [(False, True)]


def test_items_of_another_shape_still_fail() -> None:
    for item in (["u1", Data("x")], ("u1", "x"), (1, Data("x")), ("u1", Data("x"), 3)):
        with pytest.raises(TypeError, match="extracted item must be a"):
            list(project_items([item], **OPTIONS))


# The collector while units are read and projected


def allocating_source(count: int, events: list[str], kept: list[Any]) -> Iterator[tuple[str, Data]]:
    """A reader that builds many lasting tracked objects per unit, noting when it runs."""
    for i in range(count):
        events.append("reading")
        kept.extend([] for _ in range(200))
        unit = Data(f"unit {i}", comments=[Comment("c")])
        events.append("read")
        yield f"u{i}", unit


@pytest.mark.parametrize(
    "switches",
    [{}, {"runtime_placeholders": False, "inline_placeholders": False}],
    ids=["projected", "forwarded"],
)
def test_no_collection_starts_while_the_reader_or_projection_runs(
    switches: dict[str, Any],
) -> None:
    events: list[str] = []

    def noted(phase: str, info: dict[str, Any]) -> None:
        if phase == "start":
            events.append("collection")

    assert gc.isenabled()
    gc.callbacks.append(noted)
    try:
        enabled_between = []
        kept: list[Any] = []
        for item in project_items(allocating_source(50, events, kept), **OPTIONS, **switches):
            enabled_between.append(gc.isenabled())
            kept.append(item)
            kept.extend([] for _ in range(200))  # the caller's own objects may be collected
    finally:
        gc.callbacks.remove(noted)
    inside = False
    for event in events:
        if event == "reading":
            inside = True
        elif event == "read":
            inside = False
        else:
            assert not inside, "a collection started while the reader was building a unit"
    assert "collection" in events
    assert all(enabled_between) and gc.isenabled()


def test_a_disabled_collector_stays_disabled() -> None:
    gc.disable()
    try:
        for _ in project_items([("a", Data("x")), ("b", Data("%s"))], **OPTIONS):
            assert not gc.isenabled()
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_the_collector_is_resumed_when_projection_fails() -> None:
    def failing() -> Iterator[Any]:
        yield "a", Data("x")
        raise RuntimeError("reader failed")

    with pytest.raises(RuntimeError, match="reader failed"):
        list(project_items(failing(), **OPTIONS))
    assert gc.isenabled()
    with pytest.raises(TypeError):
        list(project_items([("a", "not a unit")], **OPTIONS))
    assert gc.isenabled()
