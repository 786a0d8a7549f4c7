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
from movra.io import spool as spool_module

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


# ---------------------------------------------------------------------------
# render_po_spool


def _rows_handed_back(rows, forms, ahead, bare, category_indexes, nplurals, limit, check=None):
    """`render_po_spool` that renders nothing itself: each row not rendered when added
    comes back with its forms."""
    texts = []
    for row in rows:
        if check is not None:
            check()
        if row[1] is not None:
            texts.append(row[1])
            continue
        if row[0] in bare:
            continue
        while ahead[0] is not None and ahead[0][0] < row[0]:
            ahead[0] = next(forms, None)
        found = []
        while ahead[0] is not None and ahead[0][0] == row[0]:
            found.append(ahead[0][1:])
            ahead[0] = next(forms, None)
        return texts, 1, row, found
    return texts, 2, None, None


def _far(i: int) -> list[tuple[str, Data]]:
    """Forms of one group far apart: past a flush of the spool's batch."""
    filler = [(f"F{i}-{k}", Data(f"F{i}-{k}", "t")) for k in range(_po_spool._SPOOL_BATCH_ROWS + 2)]
    return [(f"g{i}[0]", form(f"g{i}", "G0")), *filler, (f"g{i}[1]", form(f"g{i}", "G1"))]


SPOOLED = [
    pytest.param([("S", Data("S", "T")), ("a[0]", form("a", "A0")), ("M", Data("M")),
                  ("a[1]", form("a", "A1")), ("b[0]", form("b"))], id="plain"),
    pytest.param(_far(0) + _far(1), id="forms-far-apart"),
    pytest.param([("n[2]", form("n", "many", PluralCategory.MANY)), ("n[0]", form("n", "one", PluralCategory.ONE)),
                  ("n[7]", form("n", "past the count")), ("n[5]", form("n")),
                  ("o[0]", form("o", "x", gettext_index="3"))], id="categories-and-indexes"),
    pytest.param([("e[0]", Data("", plural=Plural("es"))), ("S", Data("S")), ("e[1]", form("es")),
                  ("p[0]", form("p", "P", po_previous='msgid "q"')), ("p[1]", form("p", "Ps")),
                  ("m[0]", form("m", "M", po_obsolete="yes")), ("m[1]", form("m", "Ms")),
                  ("l[0]", form("l", "é" * 40000)), ("l[1]", form("l", "è" * 40000))],
                 id="rows-handed-back"),
    pytest.param([("u[0]", Data("u", plural=Plural(""))), ("Z", Data("Z")),
                  ("u[1]", form("u", "U1"))], id="plural-source-set-later"),
]  # fmt: skip


def _streamed_texts(units: list[tuple[str, Data]], locale: str, nplurals: int | None) -> list[str]:
    spool = _po_spool._PoStreamSpool(locale)
    with spool:
        for unit_id, unit in units:
            if unit.plural is None:
                spool.add_singular(unit_id, unit)
            else:
                spool.add_plural(unit_id.split("[")[0], unit_id, unit)
        spool.finish()
        assert spool._disk is not None
        return list(
            spool.rendered_entries(
                locale, preserve_gettext_indexes=False, nplurals=nplurals, cancellation=None
            )
        )


@pytest.mark.parametrize("units", SPOOLED)
@pytest.mark.parametrize(("locale", "nplurals"), [("de", 2), ("ru", 3), ("ar", None)])
@pytest.mark.parametrize("chunk", [1, 65536])
def test_the_read_back_renders_as_the_rules(monkeypatch, units, locale, nplurals, chunk):
    import movra._movra_native as native

    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    monkeypatch.setattr(_po_spool, "_WRITE_CHUNK_CHARS", chunk)
    rendered = _streamed_texts(units, locale, nplurals)
    monkeypatch.setattr(native, "render_po_spool", _rows_handed_back)
    assert rendered == _streamed_texts(units, locale, nplurals)
    assert len(rendered) == len({unit_id.split("[")[0] for unit_id, _ in units}) - (
        1 if units[0][0] == "e[0]" else 0
    )


def _rows():
    head = 'msgid "x"\n'
    rows = [(1, "A\n", None, None, "", "", ""), (2, None, head, 2, "x", "", "base"),
            (3, None, head, 2, "x", "xs", "b"), (4, None, None, None, "", "", ""),
            (5, "B\n", None, None, "", "", ""), (6, None, head, 2, "x", "xs", "")]  # fmt: skip
    forms = [(0, None, None, 0, "passed"), (2, None, None, 1, "two"), (3, None, "one", None, "f"),
             (3, None, "other", None, "g"), (4, 7, None, None, "kept"), (6, None, None, 1, "z")]  # fmt: skip
    return rows, forms


def test_rows_come_in_order_and_one_left_to_the_spool_comes_back_with_its_forms():
    from movra._movra_native import render_po_spool

    rows, forms = _rows()
    row_iter, form_iter = iter(rows), iter(forms)
    ahead = [next(form_iter)]
    by_value = {"one": 0, "other": 1}
    first = render_po_spool(row_iter, form_iter, ahead, {6: "x"}, by_value, 2, 10**6)
    expected = [
        _po_spool._render_plural_tail(head, size, plural_source or msgid, _po_spool._plural_translations(
            iter([f[1:] for f in forms if f[0] == sequence]), base, {PluralCategory(k): v for k, v in by_value.items()}, 2, None))
        for sequence, _, head, size, msgid, plural_source, base in rows[1:3]
    ]  # fmt: skip
    assert first == (["A\n", *expected], 1, rows[3], [(7, None, None, "kept")])
    # The bare entry 6 is passed.
    assert render_po_spool(row_iter, form_iter, ahead, {6: "x"}, by_value, 2, 10**6) == (
        ["B\n"],
        2,
        None,
        None,
    )


def test_the_read_back_stops_at_its_limit_and_at_the_check():
    from movra._movra_native import render_po_spool

    rows = [(i, f"T{i}\n", None, None, "", "", "") for i in range(1, 6)]
    row_iter = iter(rows)
    assert render_po_spool(row_iter, iter([]), [None], {}, {}, None, 6) == (
        ["T1\n", "T2\n"],
        0,
        None,
        None,
    )
    pulled = []

    def check() -> None:
        if pulled:
            raise RuntimeError("cancelled")
        pulled.append(1)

    with pytest.raises(RuntimeError, match="cancelled"):
        render_po_spool(row_iter, iter([]), [None], {}, {}, None, 100, check)
    # Checked before each pull: T3 was pulled, T4 not.
    assert next(row_iter)[0] == 4


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        ({0: []}, TypeError, "rows and forms must be iterators"),
        ({2: []}, TypeError, "ahead must be a list of one item"),
        ({3: []}, TypeError, "bare must be a dict"),
        ({0: iter([(1, None)])}, TypeError, "seven fields"),
        ({0: iter([("1",)])}, TypeError, "start with an int"),
        ({0: iter([(1, b"x", None, None, "", "", "")])}, TypeError, "spool texts must be str"),
    ],
)
def test_the_read_back_refuses_arguments_of_the_wrong_kind(change, error, message):
    from movra._movra_native import render_po_spool

    args: list[Any] = [iter([]), iter([]), [None], {}, {}, None, 10]
    for at, value in change.items():
        args[at] = value
    with pytest.raises(error, match=message):
        render_po_spool(*args)
