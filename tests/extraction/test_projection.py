from __future__ import annotations

import copy
from collections import namedtuple
from collections.abc import Callable, Iterable
from typing import Any

import pytest

from movra import _movra_native as native
from movra.data.structure import (
    CodePart,
    Data,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.parsers import projection
from movra.parsers.projection import project_data, project_items
from movra.placeholders import PlaceholderSyntax
from movra.types.content import TagIntegrityError, TagSyntax, UnsupportedTagPolicy
from tests.extraction._sources import RecordingIterable, RecordingSource

needs_engine = pytest.mark.skipif(
    not hasattr(native, "project_data_placeholders"),
    reason="the native placeholder engine is not registered in this build yet",
)

HTML = TagSyntax.HTML
OFF: dict[str, Any] = {"runtime_placeholders": False, "inline_placeholders": False}


def options(**changes: Any) -> dict[str, Any]:
    base: dict[str, Any] = {
        "include_tags": False,
        "tag_syntax": TagSyntax.NATIVE,
        "native_syntax": HTML,
        "unsupported_tags": UnsupportedTagPolicy.ERROR,
    }
    base.update(changes)
    return base


def bold_map(prefix: str = "") -> dict[str, Any]:
    return {
        f"{prefix}1": TieData(id=f"{prefix}1", type=TieType.B_OPEN, pair_id=f"{prefix}p"),
        f"{prefix}2": TieData(id=f"{prefix}2", type=TieType.B_CLOSE, pair_id=f"{prefix}p"),
    }


def bold_parts(before: str, inside: str, prefix: str = "") -> list[Any]:
    return [TextPart(before), CodePart(f"{prefix}1"), TextPart(inside), CodePart(f"{prefix}2")]


def tagged_unit(**changes: Any) -> Any:
    """'Hello <b>world</b>' as a reader records it: plain text, parts and tag map."""
    fields: dict[str, Any] = {
        "source": "Hello world",
        "target": "Salut monde",
        "tags": Tags(
            source_tag_map=bold_map(),
            target_tag_map=bold_map(),
            source_parts=bold_parts("Hello ", "world"),
            target_parts=bold_parts("Salut ", "monde"),
        ),
    }
    fields.update(changes)
    return Data(**fields)


def custom_unit() -> Any:
    """A unit whose one code is a custom tag that DOCX cannot hold."""
    tie = TieData(id="9", type=TieType.CUSTOM_STANDALONE, original_name="x-widget")
    return Data(
        source="Press here",
        tags=Tags(source_tag_map={"9": tie}, source_parts=[TextPart("Press here"), CodePart("9")]),
    )


def drain(items: Iterable[Any]) -> list[Any]:
    return list(items)


class FakeEngine:
    """Stands in for project_data_placeholders: returns a marked copy of the unit."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.error: Exception | None = None
        monkeypatch.setattr(native, "project_data_placeholders", self, raising=False)
        # Units with tags meet the stand-in too, not only those with placeholders.
        plain = projection._unchanged_by_projection
        monkeypatch.setattr(projection, "_unchanged_by_projection", lambda item, *_: plain(item))

    def __call__(self, data: Any, *args: Any) -> Any:
        self.calls.append((data, *args))
        if self.error is not None:
            raise self.error
        result = copy.deepcopy(data)
        result.meta.extensions["projected"] = True
        return result


@pytest.fixture
def engine(monkeypatch: pytest.MonkeyPatch) -> FakeEngine:
    return FakeEngine(monkeypatch)


# Arguments are checked at the call


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param({"include_tags": 1}, id="include-tags-int"),
        pytest.param({"include_tags": None}, id="include-tags-none"),
        pytest.param({"tag_syntax": "html"}, id="tag-syntax-text"),
        pytest.param({"native_syntax": None}, id="native-syntax-none"),
        pytest.param({"native_syntax": UnsupportedTagPolicy.DROP}, id="native-syntax-policy"),
        pytest.param({"unsupported_tags": "error"}, id="policy-text"),
        pytest.param({"runtime_placeholders": 1}, id="runtime-int"),
        pytest.param({"inline_placeholders": None}, id="inline-none"),
        pytest.param({"placeholder_syntaxes": 5}, id="syntaxes-int"),
        pytest.param({"placeholder_syntaxes": [PlaceholderSyntax.KDE, 5]}, id="syntaxes-element"),
        pytest.param({"placeholder_syntaxes": "c-printf"}, id="syntaxes-one-text"),
        pytest.param({"placeholder_syntaxes": PlaceholderSyntax.KDE}, id="syntaxes-one-member"),
    ],
)
def test_wrong_argument_kind_raises_at_the_call(changes: dict[str, Any]) -> None:
    source = RecordingIterable(RecordingSource([("u1", Data(source="x"))]))
    with pytest.raises(TypeError):
        project_items(source, **options(**changes))
    assert source.opens == 0


def test_required_arguments_are_by_name_only() -> None:
    with pytest.raises(TypeError):
        project_items([], include_tags=False, tag_syntax=HTML, native_syntax=HTML)  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        project_items([], False, HTML, HTML, UnsupportedTagPolicy.ERROR)  # type: ignore[misc]


# Laziness and closing


def test_nothing_is_opened_before_the_first_pull() -> None:
    source = RecordingIterable(RecordingSource([("u1", Data(source="x"))]))
    projected = project_items(source, **options(**OFF))
    assert source.opens == 0
    projected.close()  # type: ignore[attr-defined]
    assert (source.opens, source.source.closes) == (0, 0)
    assert drain(projected) == []


@pytest.mark.parametrize(
    "changes", [OFF, {**OFF, "include_tags": True}], ids=["pass-through", "tags"]
)
def test_source_closed_on_exhaustion(changes: dict[str, Any]) -> None:
    units = [("u1", Data(source="a")), ("u2", Data(source="b"))]
    source = RecordingIterable(RecordingSource(units))
    got = drain(project_items(source, **options(**changes)))
    assert [unit_id for unit_id, _ in got] == ["u1", "u2"]
    assert (source.opens, source.source.closes) == (1, 1)


def test_close_after_the_first_item_closes_the_source() -> None:
    units = [(f"u{i}", Data(source=str(i))) for i in range(5)]
    source = RecordingSource(units)
    projected = project_items(source, **options(include_tags=True, **OFF))
    assert next(projected)[0] == "u0"
    projected.close()  # type: ignore[attr-defined]
    assert source.closes == 1
    assert source.pulled == 1
    assert drain(projected) == []
    assert source.closes == 1


def test_items_are_pulled_one_at_a_time() -> None:
    source = RecordingSource([(f"u{i}", Data(source=str(i))) for i in range(5)])
    projected = project_items(source, **options(include_tags=True, **OFF))
    next(projected)
    next(projected)
    assert source.pulled == 2


def test_not_iterable_fails_on_the_first_pull() -> None:
    projected = project_items(42, **options(**OFF))  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        next(projected)


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(["u1", Data(source="x")], id="list-pair"),
        pytest.param(("u1",), id="one-element"),
        pytest.param(("u1", Data(source="x"), None), id="three-elements"),
        pytest.param((1, Data(source="x")), id="id-not-text"),
        pytest.param(("u1", TargetData(text="x")), id="unit-not-data"),
        pytest.param(("u1", {"source": "x"}), id="unit-dict"),
    ],
)
def test_malformed_item_fails_and_closes_the_source(bad: Any) -> None:
    source = RecordingSource([("u0", Data(source="ok")), bad, ("u2", Data(source="never"))])
    projected = project_items(source, **options(include_tags=True, **OFF))
    assert next(projected)[0] == "u0"
    with pytest.raises(TypeError, match="^extracted item must be a \\(str, Data\\) pair"):
        next(projected)
    assert source.closes == 1
    assert drain(projected) == []


def test_tuple_subclass_items_are_accepted() -> None:
    Item = namedtuple("Item", "unit_id data")
    unit = Data(source="x")
    [(unit_id, data)] = drain(
        project_items([Item("u1", unit)], **options(include_tags=True, **OFF))
    )
    assert (unit_id, data) == ("u1", unit)


def test_source_close_error_propagates() -> None:
    class BadClose(RecordingSource):
        def close(self) -> None:
            super().close()
            raise OSError("close failed")

    with pytest.raises(OSError, match="^close failed$"):
        drain(project_items(BadClose([("u1", Data(source="x"))]), **options(**OFF)))


# Pass-through


def test_pass_through_forwards_anything_unchecked() -> None:
    odd = [object(), ["not", "a", "pair"], ("u1", Data(source="x"))]
    source = RecordingSource(odd)
    got = drain(project_items(source, **options(**OFF)))
    assert len(got) == 3 and all(a is b for a, b in zip(got, odd, strict=True))
    assert source.closes == 1


# Tag rendering


@pytest.mark.parametrize(
    ("tag_syntax", "source", "target"),
    [
        pytest.param(
            TagSyntax.NATIVE,
            "Hello <b>world</b>",
            "Salut <b>monde</b>",
            id="native-means-the-reader-dialect",
        ),
        pytest.param(
            TagSyntax.XLIFF_12,
            'Hello <bpt id="1" rid="p"></bpt>world<ept id="2" rid="p"></ept>',
            'Salut <bpt id="1" rid="p"></bpt>monde<ept id="2" rid="p"></ept>',
            id="xliff-1.2",
        ),
        pytest.param(
            TagSyntax.XLIFF_20,
            'Hello <sc id="1" rid="p"/>world<ec id="2" rid="p"/>',
            'Salut <sc id="1" rid="p"/>monde<ec id="2" rid="p"/>',
            id="xliff-2.0",
        ),
    ],
)
def test_tags_rendered_in_place(tag_syntax: TagSyntax, source: str, target: str) -> None:
    unit = tagged_unit()
    tags = unit.tags
    [(unit_id, got)] = drain(
        project_items([("u1", unit)], **options(include_tags=True, tag_syntax=tag_syntax, **OFF))
    )
    assert unit_id == "u1"
    assert got is unit
    assert (got.source, got.target) == (source, target)
    # Only the texts change: the tags stay on the unit as they were.
    assert got.tags is tags
    assert got.tags.source_parts == bold_parts("Hello ", "world")


def test_text_runs_are_escaped_for_the_dialect() -> None:
    unit = tagged_unit(
        source="a<b & c",
        target=None,
        tags=Tags(source_tag_map=bold_map(), source_parts=bold_parts("a<b", " & c")),
    )
    [(_, got)] = drain(project_items([("u1", unit)], **options(include_tags=True, **OFF)))
    assert got.source == "a&lt;b<b> &amp; c</b>"
    assert got.target is None


def test_unit_without_tags_is_yielded_unchanged() -> None:
    unit = Data(source="a<b", target="c<d", targets={"de": TargetData(text="e<f")})
    before = copy.deepcopy(unit)
    [(_, got)] = drain(project_items([("u1", unit)], **options(include_tags=True, **OFF)))
    assert got is unit
    assert got == before


def test_targets_rendered_only_with_text_and_tags() -> None:
    unit = Data(
        source="plain",
        target="legacy",
        targets={
            "de": TargetData(
                text="Hallo Welt",
                tags=TargetTags(tag_map=bold_map(), parts=bold_parts("Hallo ", "Welt")),
            ),
            "fr": TargetData(text=None, tags=TargetTags(tag_map=bold_map(), parts=[])),
            "it": TargetData(text="Ciao <mondo>"),
        },
    )
    [(_, got)] = drain(project_items([("u1", unit)], **options(include_tags=True, **OFF)))
    assert got.targets["de"].text == "Hallo <b>Welt</b>"
    assert got.targets["fr"].text is None
    assert got.targets["it"].text == "Ciao <mondo>"
    # Without unit-level tags the legacy target and the source stay as they were.
    assert (got.source, got.target) == ("plain", "legacy")


def test_tags_left_alone_when_not_requested() -> None:
    unit = tagged_unit()
    [(_, got)] = drain(project_items([("u1", unit)], **options(**OFF, include_tags=False)))
    assert (got.source, got.target) == ("Hello world", "Salut monde")


def test_bad_target_value_raises() -> None:
    unit = Data(source="x")
    unit.targets["de"] = "Hallo"
    source = RecordingSource([("u1", unit)])
    with pytest.raises(TypeError, match="^Data.targets values must be TargetData, got str$"):
        drain(project_items(source, **options(include_tags=True, **OFF)))
    assert source.closes == 1


@pytest.mark.parametrize(
    ("policy", "expected"),
    [
        pytest.param(
            UnsupportedTagPolicy.PLACEHOLDER,
            'Press here&lt;movra-code id="9"/&gt;',
            id="placeholder",
        ),
        pytest.param(UnsupportedTagPolicy.DROP, "Press here", id="drop"),
    ],
)
def test_unsupported_tag_policy(policy: UnsupportedTagPolicy, expected: str) -> None:
    got = drain(
        project_items(
            [("u1", custom_unit())],
            **options(include_tags=True, tag_syntax=TagSyntax.DOCX, unsupported_tags=policy, **OFF),
        )
    )
    assert got[0][1].source == expected


def test_unsupported_tag_error_ends_the_stream_and_closes_the_source() -> None:
    source = RecordingSource([("u1", custom_unit()), ("u2", Data(source="never"))])
    projected = project_items(
        source, **options(include_tags=True, tag_syntax=TagSyntax.DOCX, **OFF)
    )
    with pytest.raises(TagIntegrityError):
        next(projected)
    assert source.closes == 1
    assert drain(projected) == []


# Placeholder projection (engine stand-in)


@pytest.mark.parametrize(
    ("extensions", "flags"),
    [
        pytest.param({}, None, id="absent"),
        pytest.param({"flags": None}, None, id="none"),
        pytest.param({"flags": ""}, None, id="empty-text"),
        pytest.param(
            {"flags": "c-format, no-python-format"}, ("c-format, no-python-format",), id="text"
        ),
    ],
)
def test_gettext_flags_reach_the_engine(
    extensions: dict[str, Any], flags: Any, engine: FakeEngine
) -> None:
    unit = Data(source="%s", extensions=extensions)
    drain(project_items([("u1", unit)], **options()))
    [call] = engine.calls
    assert call[0] is unit
    # runtime, inline, project_targets, syntaxes, flags, auto_detect, then the four limits.
    assert call[1:] == (True, True, True, None, flags, True, None, None, None, None)


@pytest.mark.parametrize("flags", [5, ["c-format"], b"c-format"], ids=["int", "list", "bytes"])
def test_flags_of_another_kind_fail(flags: Any, engine: FakeEngine) -> None:
    source = RecordingSource([("u1", Data(source="%s", extensions={"flags": flags}))])
    with pytest.raises(TypeError, match="^unit extension 'flags' must be str or None"):
        drain(project_items(source, **options()))
    assert source.closes == 1
    assert engine.calls == []


@pytest.mark.parametrize(
    ("runtime", "inline"),
    [(True, False), (False, True), (True, True)],
    ids=["runtime-only", "inline-only", "both"],
)
def test_switches_and_syntaxes_reach_the_engine(
    runtime: bool, inline: bool, engine: FakeEngine
) -> None:
    units = [(f"u{i}", Data(source=f"{i} %s")) for i in range(3)]
    # A one-shot selection serves every unit alike.
    syntaxes = (s for s in [PlaceholderSyntax.QT_ARG, "c-printf"])
    drain(
        project_items(
            units,
            **options(
                runtime_placeholders=runtime,
                inline_placeholders=inline,
                placeholder_syntaxes=syntaxes,
            ),
        )
    )
    assert [call[1:5] for call in engine.calls] == [
        (runtime, inline, True, ("qt-arg", "c-printf"))
    ] * 3


def test_engine_unit_is_yielded_and_then_rendered(engine: FakeEngine) -> None:
    unit = tagged_unit()
    [(_, plain)] = drain(project_items([("u1", unit)], **options()))
    assert plain is not unit and plain.meta.extensions["projected"] is True
    # Not asked for tags: the engine's unit comes as it is, tags kept.
    assert plain.source == "Hello world" and plain.tags is not None
    [(_, rendered)] = drain(project_items([("u1", unit)], **options(include_tags=True)))
    assert rendered is not unit and rendered.meta.extensions["projected"] is True
    assert rendered.source == "Hello <b>world</b>"
    # The reader's unit is left as it was.
    assert unit.source == "Hello world" and "projected" not in unit.meta.extensions


@pytest.mark.parametrize("include_tags", [False, True])
def test_yielded_unit_keeps_the_readers_plural_and_extensions(
    engine: FakeEngine, include_tags: bool
) -> None:
    # A reader may still complete these in place after the unit was yielded.
    unit = tagged_unit(plural=Plural(variant=""), extensions={"po_msgid": "m"})
    [(_, projected)] = drain(project_items([("u1", unit)], **options(include_tags=include_tags)))
    assert projected is not unit and projected.meta.extensions["projected"] is True
    assert projected.plural is unit.plural
    assert projected.extensions is unit.extensions
    unit.plural.variant = "ms"
    unit.extensions["po_msgid_plural"] = "ms"
    assert projected.plural.variant == "ms"
    assert projected.extensions["po_msgid_plural"] == "ms"


def test_engine_error_propagates_and_closes_the_source(engine: FakeEngine) -> None:
    engine.error = ValueError("placeholder occurrence limit 4096 exceeded")
    source = RecordingSource([("u1", Data(source="%s")), ("u2", Data(source="x"))])
    projected = project_items(source, **options())
    with pytest.raises(ValueError, match="occurrence limit"):
        next(projected)
    assert source.closes == 1
    assert drain(projected) == []


def test_no_engine_call_when_both_switches_are_off(engine: FakeEngine) -> None:
    drain(project_items([("u1", tagged_unit())], **options(include_tags=True, **OFF)))
    assert engine.calls == []


# The one-unit twin


def test_project_data_copies_when_no_placeholder_projection_runs(engine: FakeEngine) -> None:
    unit = tagged_unit()
    before = copy.deepcopy(unit)
    got = project_data(
        unit,
        tag_syntax=TagSyntax.NATIVE,
        native_syntax=HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        **OFF,
    )
    assert got is not unit
    assert got.source == "Hello <b>world</b>"
    assert got.target == "Salut <b>monde</b>"
    assert unit == before
    assert got.tags is not unit.tags
    assert engine.calls == []


def test_project_data_renders_the_engine_unit(engine: FakeEngine) -> None:
    unit = tagged_unit()
    before = copy.deepcopy(unit)
    got = project_data(
        unit,
        tag_syntax=TagSyntax.XLIFF_20,
        native_syntax=HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
    )
    assert got.meta.extensions["projected"] is True
    assert got.source == 'Hello <sc id="1" rid="p"/>world<ec id="2" rid="p"/>'
    assert unit == before


def test_project_data_always_renders_even_untagged_units(engine: FakeEngine) -> None:
    unit = Data(source="a<b")
    got = project_data(
        unit,
        tag_syntax=HTML,
        native_syntax=HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        **OFF,
    )
    assert got is not unit and got.source == "a<b"


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(
            lambda: project_data(
                "x",
                tag_syntax=HTML,
                native_syntax=HTML,
                unsupported_tags=UnsupportedTagPolicy.ERROR,
            ),
            id="data-text",
        ),
        pytest.param(
            lambda: project_data(
                Data(source="x"),
                tag_syntax="html",
                native_syntax=HTML,
                unsupported_tags=UnsupportedTagPolicy.ERROR,
            ),
            id="tag-syntax-text",
        ),
        pytest.param(
            lambda: project_data(
                Data(source="x"),
                tag_syntax=HTML,
                native_syntax=HTML,
                unsupported_tags=UnsupportedTagPolicy.ERROR,
                runtime_placeholders=0,
            ),
            id="runtime-int",
        ),
    ],
)
def test_project_data_checks_arguments(call: Callable[[], Any], engine: FakeEngine) -> None:
    with pytest.raises(TypeError):
        call()
    assert engine.calls == []


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(
            lambda: project_items([], **options(placeholder_syntaxes="c-printf")), id="items"
        ),
        pytest.param(
            lambda: project_data(
                Data(source="x"),
                tag_syntax=HTML,
                native_syntax=HTML,
                unsupported_tags=UnsupportedTagPolicy.ERROR,
                placeholder_syntaxes="c-printf",
            ),
            id="data",
        ),
    ],
)
def test_one_syntax_as_text_is_refused_by_name(call: Callable[[], Any], engine: FakeEngine) -> None:
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == (
        "placeholder_syntaxes must be an iterable of syntaxes, got str;"
        " put a single syntax in a list"
    )
    assert engine.calls == []


# Against the real engine


@needs_engine
def test_real_engine_projects_placeholders_of_every_unit() -> None:
    units = [
        ("u1", Data(source="Hello %s", targets={"fr": TargetData(text="Bonjour %s")})),
        ("u2", Data(source="Plain text")),
        ("u3", Data(source="Hi {name}", extensions={"flags": "python-brace-format"})),
    ]
    got = dict(drain(project_items(units, **options())))
    assert got["u1"].tags is not None
    (code,) = got["u1"].tags.source_tag_map.values()
    assert code.type is TieType.PLACEHOLDER_STANDALONE
    assert code.original_text == "%s"
    assert got["u1"].targets["fr"].tags is not None
    assert got["u2"].source == "Plain text"
    (brace,) = got["u3"].tags.source_tag_map.values()
    assert brace.attributes["movra.placeholder.syntax"] == "python-brace"


@needs_engine
def test_real_engine_with_rendering_keeps_placeholder_text() -> None:
    units = [("u1", Data(source="Hello %s <x>"))]
    [(_, got)] = drain(
        project_items(units, **options(include_tags=True, tag_syntax=TagSyntax.HTML))
    )
    assert "%s" in got.source
    assert got.tags is not None


@needs_engine
@pytest.mark.parametrize(
    ("extensions", "changes", "syntaxes"),
    [
        pytest.param({}, {}, ["c-printf", "python-brace"], id="auto-detect"),
        pytest.param({"flags": "fuzzy, no-c-format"}, {}, ["python-brace"], id="flag-removes"),
        pytest.param(
            {},
            {"placeholder_syntaxes": [PlaceholderSyntax.C_PRINTF]},
            ["c-printf"],
            id="selection",
        ),
        pytest.param({}, {"runtime_placeholders": False}, [], id="runtime-off"),
    ],
)
def test_real_engine_options_choose_what_is_projected(
    extensions: dict[str, Any], changes: dict[str, Any], syntaxes: list[str]
) -> None:
    units = [("u1", Data(source="%s and {x}", extensions=extensions))]
    [(_, got)] = drain(project_items(units, **options(**changes)))
    codes = got.tags.source_tag_map.values() if got.tags is not None else []
    found = sorted(code.attributes.get("movra.placeholder.syntax") for code in codes)
    assert found == sorted(syntaxes)
