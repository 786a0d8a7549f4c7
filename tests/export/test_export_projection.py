"""prepare_export_document and prepare_export_data."""

from __future__ import annotations

import gc
from collections.abc import Iterable
from typing import Any

import pytest

import movra.export_projection
from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
)
from movra.export_projection import prepare_export_data, prepare_export_document
from movra.placeholders import literalize_data, project_data, resolve_data

HEADER: dict[str, Any] = {
    "source_locale": "en",
    "target_locale": "fr",
    "target_locales": ("fr", "de"),
    "format_version": "0.2",
    "export_origin": "tests",
    "export_timestamp": "2024",
    "source_language": "English",
    "target_language": None,
    "target_languages": ("French",),
    "extensions": {"k": ["shared"]},
}


class SourceError(Exception):
    pass


class Source:
    """An item iterator with a close operation that records how it is driven."""

    def __init__(self, items: Iterable[Any], fail_at: int | None = None) -> None:
        self._items = iter(items)
        self.fail_at = fail_at
        self.pulled = 0
        self.closes = 0

    def __iter__(self) -> Source:
        return self

    def __next__(self) -> Any:
        self.pulled += 1
        if self.pulled == self.fail_at:
            raise SourceError
        return next(self._items)

    def close(self) -> None:
        self.closes += 1


def plain(index: int) -> tuple[str, Data]:
    return (f"u{index}", Data(source=f"Text {index}", targets={"fr": TargetData(text="T")}))


def streamed(source: Any) -> StreamingStructure:
    return StreamingStructure(items=source, **HEADER)


def test_public_names():
    assert movra.export_projection.__all__ == ["prepare_export_data", "prepare_export_document"]


@pytest.mark.parametrize("shape", ["whole", "streamed"])
def test_metadata_is_carried_over(shape: str):
    document = BaseStructure(data={}, **HEADER) if shape == "whole" else streamed(Source([]))
    prepared = prepare_export_document(document, resolve_placeholders=True)
    assert type(prepared) is StreamingStructure
    for name, value in HEADER.items():
        assert getattr(prepared, name) == value
    assert prepared.target_locales is document.target_locales
    assert prepared.target_languages is document.target_languages
    assert prepared.extensions is not document.extensions
    assert prepared.extensions["k"] is document.extensions["k"]
    prepared.extensions["new"] = "x"
    assert "new" not in document.extensions
    assert list(prepared.items) == []


def test_nothing_is_pulled_or_closed_before_the_first_pull():
    source = Source([plain(0), plain(1)])
    prepared = prepare_export_document(streamed(source), resolve_placeholders=True)
    assert (source.pulled, source.closes) == (0, 0)
    prepared.items.close()
    assert (source.pulled, source.closes) == (0, 0)


@pytest.mark.parametrize("stop_after", [None, 1])
def test_the_source_is_closed_once(stop_after: int | None):
    source = Source([plain(0), plain(1), plain(2)])
    items = prepare_export_document(streamed(source), resolve_placeholders=False).items
    if stop_after is None:
        assert [key for key, _ in items] == ["u0", "u1", "u2"]
    else:
        assert next(items)[0] == "u0"
        items.close()
        assert source.pulled == 1
    assert source.closes == 1
    assert list(items) == []
    assert source.closes == 1


def test_a_failing_source_after_two_units():
    source = Source([plain(0), plain(1), plain(2)], fail_at=3)
    items = prepare_export_document(streamed(source), resolve_placeholders=True).items
    received = []
    with pytest.raises(SourceError):
        for item in items:
            received.append(item)
    assert [key for key, _ in received] == ["u0", "u1"]
    assert source.closes == 1


def test_untagged_units_pass_as_the_same_objects():
    pairs = [plain(0), ("bare", Data(source="no targets"))]
    document = BaseStructure(data=dict(pairs), **HEADER)
    prepared = list(prepare_export_document(document, resolve_placeholders=True).items)
    assert [(k, id(d)) for k, d in prepared] == [(k, id(d)) for k, d in pairs]
    source_pairs = [plain(1)]
    prepared = list(
        prepare_export_document(streamed(iter(source_pairs)), resolve_placeholders=True).items
    )
    assert prepared[0] is source_pairs[0]


TAGGED = [
    pytest.param(Data(source="Hello %s", tags=Tags()), id="empty-tags"),
    pytest.param(
        Data(
            source="Hi",
            targets={"de": TargetData(text="x"), "fr": TargetData(text="%s", tags=TargetTags())},
        ),
        id="only-a-target-tagged",
    ),
    pytest.param(project_data(Data(source="Hello %s", target="Bonjour %s")), id="projected"),
]


@pytest.mark.parametrize("unit", TAGGED)
@pytest.mark.parametrize("resolve", [True, False])
def test_tagged_units_go_to_the_placeholder_front_end(unit: Data, resolve: bool):
    expected = resolve_data(unit) if resolve else literalize_data(unit)
    prepared = prepare_export_data(unit, resolve_placeholders=resolve)
    assert prepared is not unit
    assert prepared == expected
    document = BaseStructure(data={"t": unit}, **HEADER)
    ((key, data),) = prepare_export_document(document, resolve_placeholders=resolve).items
    assert key == "t" and data == expected


def test_resolve_and_literalize_differ_on_a_projected_unit():
    unit = project_data(Data(source="Hello %s"))
    resolved = prepare_export_data(unit, resolve_placeholders=True)
    literal = prepare_export_data(unit, resolve_placeholders=False)
    assert resolved.source == "Hello %s"
    assert literal.source != resolved.source


def test_whole_documents_are_read_live():
    data = dict([plain(0), plain(1)])
    document = BaseStructure(data=data, **HEADER)
    prepared = prepare_export_document(document, resolve_placeholders=True)
    replacement = Data(source="replaced")
    data["u1"] = replacement
    data["u2"] = plain(2)[1]
    items = list(prepared.items)
    assert [k for k, _ in items] == ["u0", "u1", "u2"]
    assert items[1][1] is replacement
    again = prepare_export_document(document, resolve_placeholders=True)
    assert [k for k, _ in again.items] == ["u0", "u1", "u2"]


def test_changing_the_mapping_size_while_pulled():
    data = dict([plain(0), plain(1)])
    items = prepare_export_document(
        BaseStructure(data=data, **HEADER), resolve_placeholders=True
    ).items
    next(items)
    data["u9"] = plain(9)[1]
    with pytest.raises(RuntimeError):
        next(items)


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(["u0", Data(source="x")], id="list-pair"),
        pytest.param(("u0", Data(source="x"), None), id="triple"),
        pytest.param(("u0", {"source": "x"}), id="unit-is-a-dict"),
        pytest.param((0, Data(source="x")), id="key-not-text"),
    ],
)
def test_a_bad_pair_is_refused_at_its_pull(bad: Any):
    source = Source([plain(0), bad])
    items = prepare_export_document(streamed(source), resolve_placeholders=True).items
    assert next(items)[0] == "u0"
    with pytest.raises(TypeError, match=r"\(str, Data\) pair"):
        next(items)
    assert source.closes == 1


class Key(str):
    pass


class Pair(tuple):  # type: ignore[type-arg]
    pass


@pytest.mark.parametrize(
    ("item", "taken"),
    [
        pytest.param(plain(0), True, id="plain"),
        pytest.param(("k", Data(source="a")), True, id="no-targets"),
        pytest.param((Key("k"), Data(source="a")), True, id="key-a-str-subclass"),
        pytest.param(Pair(plain(0)), False, id="tuple-subclass"),
        pytest.param(["k", Data(source="a")], False, id="list-pair"),
        pytest.param(("k", Data(source="a"), None), False, id="triple"),
        pytest.param((0, Data(source="a")), False, id="key-not-text"),
        pytest.param(("k", {"source": "a"}), False, id="unit-is-a-dict"),
        pytest.param(("k", Data(source="a", tags=Tags())), False, id="tagged"),
        pytest.param(
            ("k", Data(source="a", targets={"fr": TargetData("b", tags=TargetTags())})),
            False,
            id="target-tagged",
        ),
    ],
)
def test_a_plain_pair_is_told_in_one_check_and_passes_as_it_is(item: Any, taken: bool):
    # Only pairs the full checks would pass untouched skip them.
    assert movra.export_projection._untagged_pair(item) is taken
    if not taken:
        return
    (prepared,) = prepare_export_document(streamed(iter([item])), resolve_placeholders=True).items
    assert prepared is item


@pytest.mark.parametrize(
    ("make", "tagged"),
    [
        pytest.param(lambda: Data(source="a"), False, id="bare"),
        pytest.param(lambda: Data(source="a", targets={"fr": TargetData("b")}), False, id="plain"),
        pytest.param(lambda: Data(source="a", tags=Tags()), True, id="empty-tags"),
        pytest.param(
            lambda: Data(
                source="a",
                targets={"fr": TargetData("b"), "de": TargetData("c", tags=TargetTags())},
            ),
            True,
            id="a-later-target-tagged",
        ),
        pytest.param(
            lambda: Data(source="a", targets={"fr": {"text": "b"}}), TypeError, id="a-mapping"
        ),
        pytest.param(
            lambda: Data(source="a", targets={"fr": "b", "de": TargetData("c", tags=TargetTags())}),
            TypeError,
            id="not-a-target-before-a-tagged-one",
        ),
    ],
)
def test_is_tagged_is_one_check_on_both_roads(make: Any, tagged: Any):
    # The helper, the document view and a single unit's preparation agree.
    unit = make()
    if tagged is TypeError:
        for check in (
            lambda: movra.export_projection._is_tagged(unit),
            lambda: list(
                prepare_export_document(
                    streamed(iter([("k", unit)])), resolve_placeholders=True
                ).items
            ),
            lambda: prepare_export_data(unit, resolve_placeholders=True),
        ):
            with pytest.raises(TypeError, match="Data.targets values must be TargetData, got"):
                check()
        return
    assert movra.export_projection._is_tagged(unit) is tagged
    pair = ("k", unit)
    (prepared,) = prepare_export_document(streamed(iter([pair])), resolve_placeholders=True).items
    assert (prepared is not pair) is tagged


def test_is_tagged_leaves_an_untagged_units_targets_unmade():
    unit = Data(source="a")
    assert not movra.export_projection._is_tagged(unit)
    assert not any(isinstance(r, dict) for r in gc.get_referents(unit))


def test_a_target_that_is_not_target_data(monkeypatch: pytest.MonkeyPatch):
    untagged = Data(source="x", targets={"fr": {"text": "y"}})  # type: ignore[dict-item]
    with pytest.raises(TypeError, match="TargetData"):
        prepare_export_data(untagged, resolve_placeholders=True)
    # With the unit's own tags present the targets are not scanned.
    handed: list[Data] = []
    monkeypatch.setattr(movra.export_projection, "resolve_data", handed.append)
    tagged = Data(source="x", tags=Tags(), targets={"fr": "not scanned"})  # type: ignore[dict-item]
    prepare_export_data(tagged, resolve_placeholders=True)
    assert handed == [tagged]


@pytest.mark.parametrize(
    ("document", "resolve"),
    [
        pytest.param({"u0": Data(source="x")}, True, id="plain-mapping"),
        pytest.param(None, True, id="none"),
        pytest.param(BaseStructure(data={}, **HEADER), 1, id="resolve-int"),
        pytest.param(BaseStructure(data={}, **HEADER), None, id="resolve-none"),
    ],
)
def test_refused_arguments(document: Any, resolve: Any):
    with pytest.raises(TypeError):
        prepare_export_document(document, resolve_placeholders=resolve)


def test_resolve_placeholders_is_a_required_keyword():
    document = BaseStructure(data={}, **HEADER)
    with pytest.raises(TypeError):
        prepare_export_document(document)  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        prepare_export_document(document, True)  # type: ignore[misc]
    with pytest.raises(TypeError):
        prepare_export_data(Data(source="x"))  # type: ignore[call-arg]
    with pytest.raises(TypeError, match="data must be Data"):
        prepare_export_data({"source": "x"}, resolve_placeholders=True)  # type: ignore[arg-type]
