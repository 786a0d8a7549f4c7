"""Collecting a reader's items into a document, reading ahead, counting."""

from __future__ import annotations

import pytest
from tqdm import tqdm

from movra import importers
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.importers import (
    _close_iterator,
    _collect_items,
    _common,
    _CountingItems,
    _prime_items,
    _streaming_structure,
)
from movra.parsers.batch_items import BatchItems
from tests.extraction._sources import RecordingSource, SourceError
from tests.importers._files import pairs


def xliff_copy(unit_id: str, source: str, locale: str, index: str) -> Data:
    return Data(
        source=source,
        targets={locale: TargetData(text=f"{locale}:{source}")},
        extensions={"unit_id": unit_id, "resource": "a.txt", "resource_index": index},
    )


class Closing:
    """A source that logs its close into the displays' log."""

    def __init__(self, items, log):
        self._items = iter(items)
        self.log = log

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._items)

    def close(self):
        self.log.append("source closed")


def test_progress_display_is_a_running_count_without_total(monkeypatch) -> None:
    monkeypatch.setenv("TQDM_DISABLE", "0")
    display = importers._progress_display(iter([]), "Parsing TMX")
    try:
        assert isinstance(display, tqdm)
        assert (display.desc, display.unit, display.total) == ("Parsing TMX", "units", None)
    finally:
        display.close()


@pytest.mark.parametrize("fail", [False, True], ids=["end", "error"])
def test_display_closed_before_the_source(displays, fail) -> None:
    items = [*pairs([("a", "A"), ("b", "B")]), *(["bad"] if fail else [])]
    source = Closing(items, displays.log)
    if fail:
        with pytest.raises(TypeError, match="extracted item must be a"):
            _collect_items(source, "Parsing X", True)
    else:
        assert list(_collect_items(source, "Parsing X", True)) == ["a", "b"]
    (display,) = displays
    assert display.desc == "Parsing X" and display.count == len(items)
    assert displays.log == ["display closed", "source closed"]


def test_empty_source_with_progress(displays) -> None:
    source = RecordingSource([])
    assert _collect_items(source, "Parsing X", True) == {}
    assert displays[0].count == 0 and displays[0].log == ["display closed"]
    assert source.closes == 1


def test_no_display_without_progress(displays) -> None:
    source = RecordingSource(pairs([("a", "A")]))
    assert list(_collect_items(source, "Parsing X", False)) == ["a"]
    assert displays == [] and source.closes == 1


def test_source_error_closes_and_propagates(displays) -> None:
    source = RecordingSource(pairs([("a", "A"), ("b", "B")]), fail_after=1)
    with pytest.raises(SourceError):
        _collect_items(source, "Parsing X", True)
    assert source.closes == 1 and displays[0].log == ["display closed"]


def test_repeated_id_merges_into_first() -> None:
    first = Data(source="", targets={"de": TargetData(text="x")}, extensions={"k": "1"})
    second = Data(
        source="S", target="T", targets={"fr": TargetData(text="y")}, extensions={"k": "2"}
    )
    third = Data(source="Z")
    result = _collect_items(iter([("a", first), ("b", third), ("a", second)]), "d", False)
    assert list(result) == ["a", "b"] and result["a"] is first
    assert (first.source, first.target, sorted(first.targets), first.extensions) == (
        "S",
        "T",
        ["de", "fr"],
        {"k": "2"},
    )


def test_same_object_twice_is_not_merged_with_itself() -> None:
    unit = Data(source="A", comments=[], targets={"de": TargetData(text="x")})
    result = _collect_items(iter([("a", unit), ("a", unit)]), "d", False)
    assert result == {"a": unit} and list(unit.targets) == ["de"]


@pytest.mark.parametrize(
    ("merge", "second_locale", "expected_ids"),
    [
        pytest.param(True, "fr", ["one"], id="merged"),
        pytest.param(True, "de", ["one", "two"], id="colliding-locale"),
        pytest.param(False, "fr", ["one", "two"], id="merge-off"),
    ],
)
def test_identity_merge_while_collecting(monkeypatch, merge, second_locale, expected_ids) -> None:
    asked: list[Data] = []
    real = _common._xliff_merge_identity

    def identity(data):
        asked.append(data)
        return real(data)

    monkeypatch.setattr(_common, "_xliff_merge_identity", identity)
    items = [
        ("one", xliff_copy("u", "S", "de", "0")),
        ("two", xliff_copy("u", "S", second_locale, "1")),
    ]
    result = _collect_items(iter(items), "d", False, merge_xliff=merge)
    assert list(result) == expected_ids
    assert len(asked) == (2 if merge else 0)
    if expected_ids == ["one"]:
        assert sorted(result["one"].targets) == ["de", "fr"]


class _Key(str):
    pass


class _Pair(tuple):
    pass


def test_items_of_subclassed_kinds_are_collected() -> None:
    items = [(_Key("a"), Data(source="A")), _Pair(("b", Data(source="B")))]
    assert list(_collect_items(iter(items), "d", False)) == ["a", "b"]


@pytest.mark.parametrize("merge", [True, False], ids=["merge", "merge-off"])
def test_a_unit_id_extension_of_another_kind_while_collecting(merge) -> None:
    # Checked whether or not the unit comes from an XLIFF file element.
    items = [("a", Data(source="A", extensions={"unit_id": 3}))]
    if merge:
        with pytest.raises(TypeError, match="unit extension 'unit_id' must be str, got int"):
            _collect_items(iter(items), "d", False)
    else:
        assert list(_collect_items(iter(items), "d", False, merge_xliff=False)) == ["a"]


@pytest.mark.parametrize(
    "item",
    [("a", "not data"), ("a",), ["a", Data(source="x")], (1, Data(source="x")), "a"],
    ids=["not-data", "one-member", "list", "int-id", "text"],
)
def test_items_of_the_wrong_shape(item) -> None:
    source = RecordingSource([*pairs([("a", "A")]), item])
    with pytest.raises(TypeError, match="extracted item must be a"):
        _collect_items(source, "d", False)
    assert source.closes == 1


def test_prime_items_reads_one_ahead_and_closes_once() -> None:
    source = RecordingSource(pairs([("a", "A"), ("b", "B"), ("c", "C")]))
    primed = _prime_items(source)
    assert source.pulled == 1
    assert [next(primed)[0], next(primed)[0]] == ["a", "b"]
    primed.close()
    primed.close()
    assert source.closes == 1 and list(primed) == []


@pytest.mark.parametrize("pulls", [0, 1])
def test_closing_the_read_ahead_early(pulls) -> None:
    source = RecordingSource(pairs([("a", "A"), ("b", "B")]))
    primed = _prime_items(source)
    for _ in range(pulls):
        next(primed)
    primed.close()
    assert source.closes == 1 and source.pulled == 1


def test_read_ahead_exhaustion_and_failure_close_the_source() -> None:
    source = RecordingSource(pairs([("a", "A"), ("b", "B")]))
    assert [unit_id for unit_id, _ in _prime_items(source)] == ["a", "b"]
    assert source.closes == 1
    failing = RecordingSource(pairs([("a", "A"), ("b", "B")]), fail_after=1)
    primed = _prime_items(failing)
    next(primed)
    with pytest.raises(SourceError):
        next(primed)
    assert failing.closes == 1 and list(primed) == []


def unit_lists(*sizes: int) -> list[list[tuple[str, Data]]]:
    names = iter("abcdefghij")
    return [
        pairs([(name, name.upper()) for name, _ in zip(names, range(size), strict=False)])
        for size in sizes
    ]


@pytest.mark.parametrize("sizes", [(2, 1), (0, 0, 3), (1, 0, 2)], ids=["lists", "empty-first", "empty-between"])
def test_batch_items_primed_hand_on_every_list_whole(sizes) -> None:
    lists = unit_lists(*sizes)
    source = RecordingSource(lists)
    items = BatchItems(source)
    assert source.pulled == 0  # nothing read before the first look
    primed = _prime_items(items)
    # Read up to the first list that holds a unit, that list kept whole.
    assert primed is items and source.pulled == next(at for at, n in enumerate(sizes) if n) + 1
    expected = [unit_id for batch in lists for unit_id, _ in batch]
    assert [unit_id for unit_id, _ in primed] == expected
    assert source.closes == 1 and list(primed) == []


@pytest.mark.parametrize("pulls", [0, 1, 2])
def test_closing_batch_items_ends_the_list_being_walked(pulls) -> None:
    source = RecordingSource(unit_lists(2, 2))
    primed = _prime_items(BatchItems(source))
    for _ in range(pulls):
        next(primed)
    primed.close()
    primed.close()
    assert list(primed) == [] and source.closes == 1 and not source.faults


def test_batch_items_failure_after_the_units_before_it() -> None:
    source = RecordingSource(unit_lists(2, 1), fail_after=1)
    primed = _prime_items(BatchItems(source))
    assert [next(primed)[0], next(primed)[0]] == ["a", "b"]
    with pytest.raises(SourceError):
        next(primed)
    assert list(primed) == [] and source.closes == 1
    assert list(_prime_items(BatchItems(iter([[], []])))) == []
    with pytest.raises(TypeError, match="extracted item must be a"):
        _prime_items(BatchItems(iter([[("a", None)]])))
    with pytest.raises(SourceError):
        _prime_items(BatchItems(RecordingSource([], fail_after=0)))


def test_prime_items_of_an_empty_or_bad_source() -> None:
    assert list(_prime_items(iter([]))) == []
    with pytest.raises(TypeError, match="extracted item must be a"):
        _prime_items(iter([("a", None)]))
    with pytest.raises(SourceError):
        _prime_items(RecordingSource([], fail_after=0))


def test_streaming_structure_takes_the_metadata_fields() -> None:
    extensions = {"input_format": "html"}
    metadata = BaseStructure(
        source_locale="en",
        target_locale="de",
        data={"x": Data(source="x")},
        target_locales=("de",),
        format_version="0.2",
        export_origin="o",
        export_timestamp="t",
        source_language="en",
        target_language="de",
        target_languages=("de",),
        extensions=extensions,
    )
    items = iter([])
    document = _streaming_structure(metadata, items)
    assert isinstance(document, StreamingStructure) and document.items is items
    assert document.extensions is extensions
    fields = ("source_locale", "target_locale", "target_locales", "format_version")
    fields += ("export_origin", "export_timestamp", "source_language", "target_language")
    fields += ("target_languages",)
    assert all(getattr(document, name) == getattr(metadata, name) for name in fields)


def test_counting_items() -> None:
    counter = _CountingItems(iter(pairs([("a", "A"), ("b", "B"), ("c", "C")])))
    iterator = iter(counter)
    next(iterator)
    next(iterator)
    assert counter.count == 2
    assert not hasattr(counter, "close")
    full = _CountingItems(pairs([("a", "A"), ("b", "B"), ("c", "C")]))
    assert len(list(full)) == 3 and full.count == 3
    with pytest.raises(TypeError, match="extracted item must be a"):
        list(_CountingItems([("a", 1)]))


def test_close_iterator() -> None:
    source = RecordingSource([])
    _close_iterator(source)
    _close_iterator(iter([1]))
    _close_iterator(object())
    assert source.closes == 1
