"""spool_po_units: a batch of a streamed catalogue's disk spool rows, built natively.

The rows it gathers must say what the spool's own rules would have stored for the same
items, and every item it does not take must come back untouched, with nothing added for it.
"""

from __future__ import annotations

from typing import Any

import pytest

from movra._movra_native import spool_po_units
from movra.data.structure import (
    Comment,
    Data,
    Plural,
    PluralCategory,
    TargetData,
    TranslationStatus,
)
from movra.exporters import _po_spool

LIMITS = (10**6, 10**9, 65536)


def form(
    source: str, target: str = "", category: PluralCategory | None = None, **extensions: str
) -> Data:
    return Data(source=source, target=target, plural=Plural(source + "s", category=category),
                extensions=extensions)  # fmt: skip


class Batch:
    """The pending lists of one disk spool batch, and what one call reported."""

    def __init__(self, bits: bytearray | None = None) -> None:
        self.texts: list[Any] = []
        self.entries: list[Any] = []
        self.groups: dict[str, int] = {}
        self.forms: list[Any] = []
        self.bits = bytearray(1024) if bits is None else bits
        self.bare: dict[int, str] = {}
        self.counters = (0, 0, 0)

    def call(self, items: Any, locale: str | None = "de", *, as_source: bool = False,
             check: Any = None, limits: tuple[int, int, int] = LIMITS) -> tuple[int, Any]:  # fmt: skip
        state, left, sequence, form_sequence, held = spool_po_units(
            items, locale, as_source, check, self.texts, self.entries, self.groups, self.forms,
            self.bits, self.bare, self.counters, limits,
        )  # fmt: skip
        assert sequence >= self.counters[0] and form_sequence >= self.counters[1]
        self.counters = (sequence, form_sequence, held)
        return state, left


class _Pending(_po_spool._PoDiskSpool):
    """A disk spool whose rows all stay pending."""

    __slots__ = ()

    def _flush(self) -> None:
        pass


def _rules_rows(items: list[tuple[str, Data]], locale: str | None) -> list[Any]:
    """What the spool's rules store for ``items``, all pending, in the shape `_normal` gives."""
    spool = _Pending(locale)
    try:
        source = iter(items)
        while True:
            item = _po_spool._SpoolRules.add_units(spool, source)
            if item is _po_spool.END:
                break
            if item is not _po_spool.MORE:
                unit_id, unit = item
                if unit.plural is None:
                    spool.add_singular(unit_id, unit)
                else:
                    spool.add_plural(unit_id.split("[")[0], unit_id, unit)
        return _normal(spool._pending_texts, spool._pending_entries, spool._pending_forms)
    finally:
        spool.__exit__(None, None, None)


def _normal(texts: list[Any], entries: list[Any], forms: list[Any]) -> list[Any]:
    """The rows in order of sequence: consecutive texts joined as they are written, an entry's
    sequence replaced by its place and each form beside its entry."""
    rows: list[Any] = sorted([(row[0], "text", row[1]) for row in texts]
                             + [(row[0], "entry", row[1:]) for row in entries])  # fmt: skip
    merged: list[Any] = []
    places: dict[int, int] = {}
    for sequence, kind, value in rows:
        if kind == "text" and merged and merged[-1][0] == "text":
            merged[-1] = ("text", merged[-1][1] + "\n" + value)
            continue
        places[sequence] = len(merged)
        merged.append((kind, value))
    merged.extend(("form", places[row[0]], *row[2:]) for row in sorted(forms, key=lambda r: r[1]))
    return merged


PLAIN = [
    pytest.param([("S1", Data("S1", "T1", extensions={"flags": "c-format"})),
                  ("S2", Data("S2", comments=[Comment("note")]))], id="singular-run"),
    pytest.param([("a[0]", form("a", "A0", PluralCategory.ONE)),
                  ("a[1]", form("a", "A1", PluralCategory.OTHER))], id="adjacent-forms"),
    pytest.param([("S", Data("S", "T")), ("a[0]", form("a", "A0")), ("M", Data("M")),
                  ("a[1]", form("a", "A1")), ("b[0]", form("b")), ("Z", Data("Z", "z"))],
                 id="forms-between-runs"),
    pytest.param([(f"r{i}[{i % 2}]", form(f"r{i % 3}", f"R{i}", po_entry_index=str(i % 3),
                                         gettext_index=str(i % 2))) for i in range(7)],
                 id="groups-by-entry-index"),
    pytest.param([("ctx\x04é[0]", Data("é", "É", status=TranslationStatus.DRAFT,
                                       plural=Plural("és"), comments=[Comment("c")],
                                       extensions={"references": "a.c:1 b.c", "flags": "x, y"})),
                  ("ctx\x04é[1]", form("é", "És", po_msgid_plural="és!"))],
                 id="context-fuzzy-references"),
    pytest.param([("t[0]", Data("t", targets={"de": TargetData("d0"), "fr": TargetData("f0")},
                                plural=Plural("ts"))),
                  ("t[1]", Data("ts", targets={"de": TargetData("d1")}, plural=Plural("ts")))],
                 id="selected-targets"),
]  # fmt: skip


@pytest.mark.parametrize("items", PLAIN)
def test_rows_are_those_the_rules_store(items):
    batch = Batch()
    assert batch.call(iter(items)) == (2, None)
    assert batch.entries or batch.texts
    assert _normal(batch.texts, batch.entries, batch.forms) == _rules_rows(items, "de")
    assert batch.counters[:2] == (len(batch.texts) + len(batch.entries), len(batch.forms))
    assert batch.groups == {row[1]: place for place, row in enumerate(batch.entries)}


def _far_group(batch: Batch) -> tuple[str, Data]:
    """A form of a group already in the database, as its bit tells."""
    batch.bits = bytearray(b"\xff" * 1024)
    return ("a[1]", form("a", "A1"))


def _source_to_set(batch: Batch) -> tuple[str, Data]:
    batch.call(iter([("a[0]", Data("a", plural=Plural("")))]))
    return ("a[1]", form("a", "A1"))


def _bare(batch: Batch) -> tuple[str, Data]:
    batch.call(iter([("a[0]", form("a"))]))
    batch.bare[batch.entries[0][0]] = "a[0]"
    return ("a[1]", form("a", "A1"))


DECLINED = [
    pytest.param(lambda batch: ("h", Data("", extensions={"xliff_restype": "x-gettext-domain-header"})), id="header"),
    pytest.param(lambda batch: ["x", Data("x")], id="not-a-pair"),
    pytest.param(lambda batch: ("x", "not data"), id="not-data"),
    pytest.param(lambda batch: ("o", Data("o", extensions={"po_obsolete": "yes"})), id="obsolete"),
    pytest.param(lambda batch: ("l[0]", form("l", "é" * 70000)), id="long-form"),
    pytest.param(lambda batch: ("e[0]", Data("", plural=Plural("es"))), id="bare-msgid"),
    pytest.param(lambda batch: ("p[0]", form("p", po_previous='msgid "q"')), id="previous"),
    pytest.param(_far_group, id="group-in-database"),
    pytest.param(_source_to_set, id="plural-source-to-set"),
    pytest.param(_bare, id="bare-group"),
]  # fmt: skip


@pytest.mark.parametrize("make", DECLINED)
def test_an_item_past_the_plain_case_comes_back_with_nothing_added(make):
    batch = Batch()
    item = make(batch)
    before = (list(batch.texts), list(batch.entries), dict(batch.groups), list(batch.forms),
              batch.counters)  # fmt: skip
    source = iter([("S", Data("S")), item, ("after", Data("after"))])
    assert batch.call(source) == (1, item)
    assert next(source)[0] == "after"
    # The run before it is stored first.
    assert batch.texts[len(before[0]) :] == [(before[4][0] + 1, 'msgid "S"\nmsgstr ""\n')]
    assert (batch.entries, batch.groups, batch.forms) == before[1:4]
    assert batch.counters[1] == before[4][1]


def test_forms_are_left_to_the_rules_when_translations_are_read_as_sources():
    batch = Batch()
    item = ("a[0]", form("a", "A0"))
    assert batch.call(iter([item]), as_source=True) == (1, item)
    assert batch.entries == batch.forms == []


@pytest.mark.parametrize(("limits", "rows"), [((3, 10**9, 1), 3), ((10**6, 200, 65536), None)])
def test_a_full_batch_stops_before_the_next_item_and_loses_none(limits, rows):
    items = [(f"S{i}", Data(f"S{i}", "t")) if i % 3 else (f"g{i}[0]", form(f"g{i}", "G"))
             for i in range(30)]  # fmt: skip
    source = iter(items)
    batch = Batch()
    gathered: list[Any] = [[], [], []]
    calls = 0
    while True:
        state, left = batch.call(source, limits=limits)
        calls += 1
        assert left is None
        if rows is not None:
            assert len(batch.texts) + len(batch.entries) <= rows
        for kept, pending in zip(gathered, (batch.texts, batch.entries, batch.forms), strict=True):
            kept.extend(pending)
            pending.clear()
        batch.groups.clear()
        batch.counters = (*batch.counters[:2], 0)
        if state == 2:
            break
        assert state == 0
    assert calls > 2
    assert _normal(*gathered) == _rules_rows(items, "de")


def test_errors_of_the_items_and_of_the_check_pass_through():
    def failing():
        yield ("S", Data("S"))
        raise ValueError("broken source")

    batch = Batch()
    with pytest.raises(ValueError, match="broken source"):
        batch.call(failing())
    pulled = iter([("S", Data("S"))])

    def cancelled() -> None:
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError, match="stop"):
        batch.call(pulled, check=cancelled)
    assert next(pulled)[0] == "S"


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({0: [("S", Data("S"))]}, "items must be an iterator"),
        ({1: 5}, "target_locale must be str or None"),
        ({4: ()}, "texts, entries and forms must be lists"),
        ({6: []}, "groups and bare must be dicts"),
        ({8: bytearray(3)}, "group_bits must be a bytearray"),
        ({8: b"\0" * 8}, "group_bits must be a bytearray"),
        ({10: (0, 0)}, "counters must be a tuple of three ints"),
        ({11: [1, 2, 3]}, "limits must be a tuple of three ints"),
    ],
)
def test_arguments_of_the_wrong_kind_are_refused(change, message):
    args: list[Any] = [iter([]), None, False, None, [], [], {}, [], bytearray(8), {}, (0, 0, 0),
                       LIMITS]  # fmt: skip
    for at, value in change.items():
        args[at] = value
    with pytest.raises(TypeError, match=message):
        spool_po_units(*args)
