"""Cutting serialized units into bounded batches, their size estimate and de-duplication."""

import pytest

from movra.data.structure import AdjacentContext, Data, Plural
from movra.db import _load
from movra.db._load import (
    _deduplicate_batch,
    _iter_load_batches,
    _json_bytes,
    _serialized_unit_bytes,
    _text_bytes,
)
from movra.db.models import (
    CommentInsertRow,
    PartInsertRow,
    SerializedUnit,
    TagInsertRow,
    UnitInsertRow,
)
from movra.db.serialization import serialize_unit

ID = "0" * 36


def _row(**values):
    fields = dict(
        load_id=ID,
        id=ID,
        unit_key="k",
        source_text="Hello",
        target_text=None,
        source_locale="en",
        target_locale="de",
        status="unknown",
        previous_source="",
        next_source="",
        project="",
        domain="",
        usage_count=0,
        plural_variant="",
        plural_count=None,
        plural_category="",
        source_match_text="hello",
        placeholder_index_version=1,
    )
    fields.update(values)
    return UnitInsertRow(**fields)


def _item(row=None, tags=(), parts=(), comments=()):
    return SerializedUnit(row or _row(), list(tags), list(parts), list(comments))


def test_estimates():
    assert _serialized_unit_bytes(_item()) == 122
    part = PartInsertRow(ID, "en", True, 3, "text", "value")
    assert _serialized_unit_bytes(_item(parts=[part])) == 122 + 55
    tag = TagInsertRow(ID, "en", "1", "b.open", 0, 12, "", "", "", "", {"k": "v"}, True)
    # 12 + 36 + 2 + 1 + 6 + 1 + 2 + 0 + 0 + 0 + 0 + 9 + 1
    assert _serialized_unit_bytes(_item(tags=[tag])) == 122 + 70
    comment = CommentInsertRow(ID, "en", "n\u00e9", "", "", "", "", "", {})
    assert _serialized_unit_bytes(_item(comments=[comment])) == 122 + 9 + 36 + 2 + 3 + 2
    assert _serialized_unit_bytes(_item(_row(target_text="", plural_count=-12))) == 122 - 2 + 1
    assert _text_bytes("h\u00e9ll\u00f6") == 7 and _text_bytes(None) == 2
    assert _json_bytes({"a": [1, 2]}) == 11 and _json_bytes({}) == 2
    assert _json_bytes({"k": "\u4e2d"}) == 11


@pytest.mark.parametrize(
    "row",
    [_row(source_text="\ud800"), _row(extensions={"a": "\udfff"})],
)
def test_lone_surrogate_fails_the_estimate(row):
    with pytest.raises(UnicodeEncodeError):
        _serialized_unit_bytes(_item(row))


@pytest.fixture
def sized(monkeypatch):
    """Units whose estimate is their ``usage_count``."""
    monkeypatch.setattr(_load, "_serialized_unit_bytes", lambda item: item.unit.usage_count)

    def make(*sizes):
        return [_item(_row(unit_key=f"u{i}", usage_count=size)) for i, size in enumerate(sizes)]

    return make


@pytest.mark.parametrize(
    ("sizes", "batch_size", "limit", "lengths"),
    [
        pytest.param([], 2, 1000, [], id="empty"),
        pytest.param([1, 1, 1], 2, 1000, [2, 1], id="count"),
        pytest.param([1, 1], 2, 1000, [2], id="exact-count"),
        pytest.param([100, 100, 100], 10, 250, [2, 1], id="bytes"),
        pytest.param([100, 100, 100], 10, 200, [2, 1], id="bytes-inclusive"),
        pytest.param([100, 100, 100], 10, 199, [1, 1, 1], id="bytes-one-under"),
        pytest.param([10, 50, 10], 10, 50, [1, 1, 1], id="unit-at-the-limit-travels-alone"),
        pytest.param([5] * 7, 3, 12, [2, 2, 2, 1], id="bytes-before-count"),
    ],
)
def test_batches(sized, sizes, batch_size, limit, lengths):
    units = sized(*sizes)
    batches = list(_iter_load_batches(iter(units), batch_size=batch_size, max_batch_bytes=limit))
    assert [len(batch) for batch in batches] == lengths
    assert [item for batch in batches for item in batch] == units


def test_a_full_batch_waits_for_the_next_unit(sized):
    units = sized(1, 1, 1)
    pulled = []

    def feed():
        for item in units:
            pulled.append(item)
            yield item

    batches = _iter_load_batches(feed(), batch_size=2, max_batch_bytes=1000)
    assert pulled == []
    assert len(next(batches)) == 2 and len(pulled) == 3


@pytest.mark.parametrize(
    ("key", "shown"),
    [
        ("k", "'k'"),
        ("it's", '"it\'s"'),
        ("'\"", "'\\'\"'"),
        ("a\tb\\", "'a\\tb\\\\'"),
        ("\u200b\x07é", "'\\u200b\\x07é'"),
    ],
)
def test_unit_over_the_byte_limit(monkeypatch, key, shown):
    monkeypatch.setattr(_load, "_serialized_unit_bytes", lambda item: item.unit.usage_count)
    units = [_item(_row(usage_count=5)), _item(_row(unit_key=key, usage_count=11))]
    batches = _iter_load_batches(iter(units), batch_size=10, max_batch_bytes=10)
    with pytest.raises(ValueError) as info:
        next(batches)
    assert str(info.value) == (
        f"translation-memory unit {shown} requires 11 serialized bytes; max_batch_bytes is 10"
    )


def _unit(source, target, *, key="k", locales=("en", "de"), previous="", following=""):
    data = Data(
        source,
        target,
        previous_context=AdjacentContext(source=previous),
        next_context=AdjacentContext(source=following),
    )
    return serialize_unit(key, data, *locales)


def _po_unit(source, target, *, key="k", context=None, index=None, variant=""):
    extensions = {} if context is None else {"po_msgctxt": context}
    plural = None
    if variant or index is not None:
        plural = Plural(variant, extensions={} if index is None else {"gettext_index": index})
    return serialize_unit(
        key, Data(source, target, plural=plural, extensions=extensions), "en", "de"
    )


@pytest.mark.parametrize(
    ("first", "second", "duplicate"),
    [
        pytest.param(_unit("May", "Mai"), _unit("May", "Mai", key="x"), True, id="other-key"),
        pytest.param(_unit("May", "Mai"), _unit("may", "Mai", key="x"), False, id="source-case"),
        pytest.param(
            _unit("s", "t", previous="A", following="B"),
            _unit("s", "t", previous="a", following="b"),
            False,
            id="neighbour-case",
        ),
        pytest.param(_unit("ΟΔΟΣ", "t"), _unit("οδος", "t"), False, id="final-sigma"),
        pytest.param(_unit("s", "T"), _unit("s", "t"), False, id="target-case"),
        pytest.param(_unit("s", "t"), _unit("s", "t", locales=("EN", "de")), False, id="locale"),
        pytest.param(_unit("s", None), _unit("s", None), True, id="untranslated-same-key"),
        pytest.param(_unit("s", None), _unit("S", None), False, id="untranslated-source-case"),
        pytest.param(_unit("OK", None), _unit("OK", None, key="b"), False, id="untranslated-keys"),
        pytest.param(_unit("s", None), _unit("s", ""), False, id="absent-and-empty-target"),
        pytest.param(_unit("s", "t"), _unit("s", "t", following="n"), False, id="other-neighbour"),
        pytest.param(
            _po_unit("May", "Mai", context="abbrev. month"),
            _po_unit("May", "Mai", key="x"),
            False,
            id="po-context",
        ),
        pytest.param(
            _po_unit("May", "Mai", context=""),
            _po_unit("May", "Mai", key="x"),
            False,
            id="empty-and-absent-po-context",
        ),
        pytest.param(
            _po_unit("%d files", "x", index="1", variant="%d files"),
            _po_unit("%d files", "x", key="x", index="2", variant="%d files"),
            False,
            id="plural-forms",
        ),
        pytest.param(
            _po_unit("%d files", "x", index="1", variant="%d files"),
            _po_unit("%d files", "x", key="x", index="1", variant="%d files"),
            True,
            id="same-plural-form",
        ),
    ],
)
def test_deduplicate(first, second, duplicate):
    batch = [first, second]
    # The later unit of one identity wins whole.
    assert _deduplicate_batch(batch) == ([second] if duplicate else [first, second])
    assert batch == [first, second]
