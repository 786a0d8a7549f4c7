"""Replacement plans: unit ids to paragraphs, the per-locale target, range texts, store and cursor."""

from __future__ import annotations

import sqlite3
import threading

import pytest

from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.exporters import idml
from movra.exporters.idml import _ReplacementPlan as Plan
from movra.io import spool as spool_module
from movra.io.atomic import AsyncExportCancelled

STORY = "Stories/Story_u1.xml"


@pytest.mark.parametrize(
    ("unit_id", "expected"),
    [
        ("Story_u1:p0", 0),
        ("Story_u1:p007", 7),
        ("Story_u1:p9999999", 9999999),
        ("Story_u1:p10000000", None),
        ("Story_u1:p", None),
        ("Story_u1:p-1", None),
        ("Story_u1:p1a", None),
        ("Story_u1:p\u0663", None),  # an Arabic-Indic digit
        ("Story_u2:p1", None),
        ("Story_u1", None),
    ],
)
def test_paragraph_numbers_of_unit_ids(unit_id, expected):
    assert idml._paragraph_index(unit_id, STORY) == expected


def opening(ref: str, style: str | None) -> TieData:
    return TieData(
        id=ref, type=TieType.CUSTOM_OPEN, attributes={} if style is None else {"style": style}
    )


def closing(ref: str) -> TieData:
    return TieData(id=ref, type=TieType.CUSTOM_CLOSE)


def tagged(*parts: object, tags: dict[str, TieData] | None = None) -> Data:
    """A unit whose target parts are `parts`: text, or ("open", style) / ("close",) / ("ph",)."""
    tag_map = dict(tags or {})
    built = []
    for number, part in enumerate(parts):
        if isinstance(part, str):
            built.append(TextPart(part))
            continue
        ref = f"x{number}"
        if part[0] == "open":
            tag_map[ref] = opening(ref, part[1])
        elif part[0] == "close":
            tag_map[ref] = closing(ref)
        elif part[0] == "ph":
            tag_map[ref] = TieData(id=ref, type=TieType.CUSTOM_STANDALONE)
        built.append(CodePart(ref if part[0] != "missing" else "nowhere"))
    text = "".join(part for part in parts if isinstance(part, str))
    return Data("s", target=text, tags=Tags(target_tag_map=tag_map, target_parts=built))


# (target parts, range texts, plain text, pieces)
TAGGED = [
    pytest.param(
        ["A", ("open", "S1"), "B", ("close",), "C"],
        {"S1": "B"},
        "AC",
        ((None, "A"), ("S1", "B"), (None, "C")),
        id="outside-inside-outside",
    ),
    pytest.param(["A", "B"], {}, "AB", ((None, "AB"),), id="no-tags"),
    pytest.param(
        [("open", "S1"), "B", ("close",)], {"S1": "B"}, None, (("S1", "B"),), id="all-inside"
    ),
    pytest.param(
        ["", ("open", "S"), "x", ("close",)], {"S": "x"}, "", (("S", "x"),), id="empty-outside"
    ),
    pytest.param([("open", None), "x"], {"": "x"}, None, (("", "x"),), id="no-style-unclosed"),
    pytest.param(
        [("open", "S1"), "a", ("open", "S2"), "b", ("close",)],
        {"S1": "a", "S2": "b"},
        None,
        (("S1", "a"), ("S2", "b")),
        id="open-inside-open-ends-it",
    ),
    pytest.param(
        [("open", "S"), "a", ("close",), ("open", "T"), "t", ("close",), ("open", "S"), "b"],
        {"S": "b", "T": "t"},
        None,
        (("S", "a"), ("T", "t"), ("S", "b")),
        id="later-same-style-wins",
    ),
    pytest.param(
        ["a", ("missing",), ("ph",), "b"],
        {},
        "ab",
        ((None, "ab"),),
        id="unknown-and-standalone-skipped",
    ),
]


@pytest.mark.parametrize(("parts", "ranges", "plain", "pieces"), TAGGED)
def test_tagged_targets(parts, ranges, plain, pieces):
    unit = tagged(*parts)
    found_ranges, found_plain = idml._tagged_replacement_texts(unit)
    assert found_ranges == ranges and list(found_ranges) == list(ranges)
    assert found_plain == plain
    plan = idml._replacement_plan(3, unit)
    assert plan == Plan(3, unit.target, ranges, plain, pieces)


@pytest.mark.parametrize(
    "unit",
    [
        Data("s", target="T"),
        Data("s", target="T", tags=Tags(target_parts=[])),
        Data("s", target="T", tags=Tags(source_parts=[TextPart("x")])),
    ],
)
def test_untagged_plans(unit):
    assert idml._replacement_plan(1, unit) == Plan(1, "T", None, None)
    assert idml._replacement_plan(1, Data("s")) == Plan(1, "", None, None)


@pytest.fixture(params=["memory", "database"])
def store(request, monkeypatch):
    """A store holding its plans in memory, and one spilling them from the first on."""
    if request.param == "database":
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    opened = idml._ReplacementStore()
    yield opened
    opened.close()


def test_the_store_keeps_plans_in_paragraph_order_and_reads_them_back(store):
    plans = [
        Plan(5, "five", None, None),
        Plan(2, "two", {"S": 'é"\\'}, None, (("S", 'é"\\'),)),
        Plan(9, "nine", {}, "", ((None, ""),)),
    ]
    for plan in plans:
        store.put("de", STORY, plan)
    store.put("de", STORY, Plan(5, "five again", None, None))
    store.put("fr", "Stories/Story_u2.xml", Plan(0, "x", None, None))
    store.finish()
    assert [plan.paragraph_index for plan in store.iter_story("de", STORY)] == [2, 5, 9]
    back = list(store.iter_story("de", STORY))
    assert back == [plans[1], Plan(5, "five again", None, None), plans[2]]
    assert back[2].range_texts == {}  # an empty object stays a tagged plan
    assert store.has_story("de", STORY) and not store.has_story("fr", STORY)
    assert list(store.iter_story("fr", STORY)) == []
    assert store.missing_story([STORY]) == "Stories/Story_u2.xml"
    assert store.missing_story([STORY, "Stories/Story_u2.xml"]) is None
    if store._connection is None:
        return
    raw = sqlite3.connect(store._spool.path)
    assert raw.execute(
        "SELECT range_texts FROM replacements WHERE paragraph_index = 2"
    ).fetchone() == (b'\x01\x00\x00\x00S\x04\x00\x00\x00\xc3\xa9"\\',)
    raw.close()
    pages = store._connection.execute("PRAGMA max_page_count").fetchone()[0]
    size = store._connection.execute("PRAGMA page_size").fetchone()[0]
    assert pages == 2**32 // size


@pytest.mark.parametrize(
    ("column", "value"),
    [
        ("range_texts", "{}"),  # not packed
        ("range_texts", b"\x01\x00\x00\x00S"),  # a style without its text
        ("range_texts", b"\x01\x00\x00"),  # a length cut short
        ("pieces", b"\x00\x05\x00\x00\x00abc"),  # a text cut short
        ("pieces", b"\x00\x01\x00\x00\x00\xff"),  # no UTF-8
        ("pieces", b"\x04\x01\x00\x00\x00a"),  # unknown flags
        ("pieces", b"\x02\x01\x00\x00\x00a\x01\x00"),  # a number cut short
    ],
)
def test_damaged_spool_data_fails_when_read(monkeypatch, column, value):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    with idml._ReplacementStore() as store:
        store.put("", STORY, Plan(0, "x", {}, None, ()))
        store.finish()
        store._connection.execute(f"UPDATE replacements SET {column} = ?", (value,))
        with pytest.raises(ValueError, match="^invalid IDML replacement spool data$"):
            list(store.iter_story("", STORY))


def test_rollback_discards_what_was_put(store):
    store.put("", STORY, Plan(0, "x", None, None))
    store.rollback()
    assert not store.has_story("", STORY)


def test_the_cursor_hands_out_plans_by_paragraph():
    plans = [Plan(2, "two", None, None), Plan(5, "five", None, None)]
    cursor = idml._PlanCursor(iter(plans))
    assert [cursor.take(i) for i in range(7)] == [None, None, plans[0], None, None, plans[1], None]
    skipping = idml._PlanCursor(iter(plans))
    assert skipping.take(3) is None and skipping.take(5) is plans[1]

    def lazy():
        yield from plans

    sequence = lazy()
    closing_cursor = idml._PlanCursor(sequence)
    closing_cursor.close()
    assert list(sequence) == []


class Items:
    """A streamed document's items that record whether they were closed."""

    def __init__(self, pairs):
        self._pairs = iter(pairs)
        self.closed = False

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._pairs)

    def close(self):
        self.closed = True


def unit(target=None, targets=None, story=STORY, tags=None) -> Data:
    return Data(
        "s",
        target=target,
        targets={
            k: TargetData(text=v) if isinstance(v, str) else v for k, v in (targets or {}).items()
        },
        tags=tags,
        extensions={} if story is None else {"story": story},
    )


def spool(store, document, keys, *, resolve=False, cancellation=None):
    idml._spool_replacements(
        document, store, keys, resolve_placeholders=resolve, cancellation=cancellation
    )
    return {
        (key, plan.paragraph_index): plan.target_text
        for key in keys
        for plan in store.iter_story(key, STORY)
    }


def doc(units, target_locales=(), target_locale=None) -> BaseStructure:
    return BaseStructure("en", target_locale, dict(units), target_locales=tuple(target_locales))


# (units, target locales, locale keys, plans filed as {(key, paragraph): text})
WALKS = [
    pytest.param(
        [("Story_u1:p0", unit("old"))],
        ["de"],
        ("de",),
        {("de", 0): "old"},
        id="only-locale-takes-the-old-target",
    ),
    pytest.param(
        [("Story_u1:p0", unit("old"))],
        ["de", "de"],
        ("de",),
        {("de", 0): "old"},
        id="repeated-only-locale",
    ),
    pytest.param(
        [("Story_u1:p0", unit("old"))],
        ["de", "fr"],
        ("de", "fr"),
        {},
        id="old-target-unused-with-two",
    ),
    pytest.param(
        [("Story_u1:p0", unit("old", {"de": ""}))], ["de"], ("de",), {}, id="empty-entry-no-plan"
    ),
    pytest.param(
        [("Story_u1:p0", unit(None, {"de": "D", "fr": "F"}))],
        ["de", "fr"],
        ("de", "fr"),
        {("de", 0): "D", ("fr", 0): "F"},
        id="per-locale",
    ),
    pytest.param(
        [("Story_u1:p0", unit("old", {"de": "D"}))],
        [],
        ("",),
        {("", 0): "D"},
        id="single-output-only-entry",
    ),
    pytest.param(
        [("Story_u1:p0", unit(None, {"de": "D", "fr": "F"}))],
        [],
        ("",),
        {},
        id="single-output-two-entries",
    ),
    pytest.param(
        [("Story_u1:p1", unit("x", story=None)), ("Other:p2", unit(None))],
        [],
        ("",),
        {("", 1): "x"},
        id="placed-by-its-id",
    ),
]


@pytest.mark.parametrize(
    ("unit_id", "story"),
    [("Other:p2", STORY), ("Story_u1:px", STORY), ("Story_u1", None), ("p3", None)],
)
def test_a_translated_unit_that_names_no_paragraph_fails(store, unit_id, story):
    units = [("Story_u1:p0", unit("fine")), (unit_id, unit("y", story=story))]
    with pytest.raises(ValueError, match=f"IDML unit '{unit_id}' cannot be placed"):
        spool(store, doc(units, []), ("",))


@pytest.mark.parametrize(
    ("selected", "expected"), [("fr", {("", 0): "F"}), ("it", {("", 0): "old"}), ("de", {})]
)
def test_a_selected_locale_takes_its_translation(store, selected, expected):
    units = [("Story_u1:p0", unit("old", {"de": "", "fr": "F"}))]
    assert spool(store, doc(units, ("de", "fr"), target_locale=selected), ("",)) == expected


@pytest.mark.parametrize(("units", "locales", "keys", "expected"), WALKS)
def test_which_target_each_output_receives(store, units, locales, keys, expected):
    assert spool(store, doc(units, locales), keys) == expected


def test_the_later_of_two_units_wins_unless_untranslated(store):
    units = [
        ("Story_u1:p0", unit(None, {"de": "eins", "fr": "un"})),
        ("Story_u1:p0", unit(None, {"de": "zwei"})),
    ]
    document = StreamingStructure("en", None, iter(units), target_locales=("de", "fr"))
    assert spool(store, document, ("de", "fr")) == {("de", 0): "zwei", ("fr", 0): "un"}


def test_tagged_plans_follow_the_chosen_translation(store):
    own = Tags(
        target_tag_map={"a": opening("a", "S")}, target_parts=[CodePart("a"), TextPart("old")]
    )
    chosen = TargetTags(tag_map={"b": opening("b", "T")}, parts=[CodePart("b"), TextPart("neu")])
    units = [("Story_u1:p0", unit("old", {"de": TargetData(text="neu", tags=chosen)}, tags=own))]
    idml._spool_replacements(
        doc(units, ["de"]), store, ("de",), resolve_placeholders=True, cancellation=None
    )
    (plan,) = store.iter_story("de", STORY)
    assert (plan.target_text, plan.range_texts, plan.pieces) == (
        "neu",
        {"T": "neu"},
        (("T", "neu"),),
    )


@pytest.mark.parametrize(
    ("units", "locales", "message"),
    [
        pytest.param(
            [], ["de"] * 257, "IDML export supports at most 256 target locales", id="locales"
        ),
        pytest.param(
            [("x" * 4097, unit("t", story=None))],
            [],
            "IDML translation unit ID exceeds its size limit",
            id="id-length",
        ),
        pytest.param(
            [("Story_u1:p0", unit("t", story="../evil.xml"))],
            [],
            "unsafe IDML translation story path: '../evil.xml'",
            id="unsafe-story",
        ),
    ],
)
def test_walk_limits(store, units, locales, message):
    items = Items(units)
    document = StreamingStructure("en", None, items, target_locales=tuple(locales))
    with pytest.raises(ValueError) as caught:
        idml._spool_replacements(
            document, store, ("",), resolve_placeholders=False, cancellation=None
        )
    assert str(caught.value) == message
    assert items.closed
    # 4096 bytes pass
    spool(store, doc([("Story_u1:p" + "0" * 4086, unit("t", story=None))]), ("",))


def test_the_unit_count_is_limited(store, monkeypatch):
    monkeypatch.setattr(idml, "_MAX_TRANSLATION_UNITS", 3)
    units = [(f"Story_u1:p{i}", unit("t", story=None)) for i in range(3)]
    spool(store, doc(units), ("",))
    with pytest.raises(ValueError, match="^IDML export exceeds 3 translation units$"):
        spool(store, doc(units + [("Story_u1:p3", unit("t", story=None))]), ("",))


def test_cancelling_the_walk_rolls_back_and_closes_the_items(store):
    flag = threading.Event()

    def pairs():
        yield "Story_u1:p0", unit("a")
        flag.set()
        yield "Story_u1:p1", unit("b")

    items = Items(pairs())
    document = StreamingStructure("en", None, items)
    with pytest.raises(AsyncExportCancelled):
        idml._spool_replacements(
            document, store, ("",), resolve_placeholders=False, cancellation=flag
        )
    assert items.closed
    assert not store.has_story("", STORY)


@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
def test_units_without_projected_codes_skip_the_placeholder_step(resolve):
    import movra.parse
    from movra.parsers.idml import IdmlExtractor
    from movra.placeholders import literalize_data, resolve_data
    from tests.idml._packages import REAL_PACKAGES

    prepare = resolve_data if resolve else literalize_data
    skipped = 0
    for path in REAL_PACKAGES:
        raw = dict(IdmlExtractor(str(path))._extract())
        projected = movra.parse.idml(str(path), progress=False).data
        for units in (raw, projected):
            for data in units.values():
                data.target = "T " + data.source + " {name} %s"
                plan = idml._replacement_plan(
                    0, data if not idml._has_projected_codes(data) else prepare(data)
                )
                assert plan == idml._replacement_plan(0, prepare(data))
                skipped += not idml._has_projected_codes(data)
    assert skipped
