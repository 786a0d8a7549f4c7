"""Records and the cycle collector: every cycle through a record is found, and records
that can hold no cycle stay out of the collector's sight."""

import copy
import gc
import pickle
from collections.abc import Callable
from pathlib import Path

import pytest

import movra.parse
from movra.compat import (
    ANY,
    DICT,
    LIST,
    STR,
    TUPLE,
    Field,
    exact,
    factory,
    make_record,
    optional,
    record_fields,
)
from movra.data.structure import Comment, Data, Meta, Plural, Tags, TargetData, TextPart

CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    "#. a note\n#: src/a.py:1\n#, python-format\n"
    'msgctxt "menu"\nmsgid "Open %s"\nmsgstr "Offnen %s"\n\n'
    'msgid "Close"\nmsgstr ""\n\n'
    'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] "%d Dateien"\n'
)


class Finalized:
    count = 0

    def __del__(self) -> None:
        Finalized.count += 1


class Text(str):
    """A str that can hold a reference, so a cycle can pass through a str field."""


Holder = make_record("Holder", __name__, [Field("name", STR), Field("box", ANY)])


def _boxes() -> tuple[type, type]:
    fields = [
        Field("name", STR),
        Field("value", ANY, None),
        Field("items", LIST, factory(list)),
        Field("table", DICT, factory(dict)),
        Field("pair", optional(TUPLE), None),
        Field("holder", optional(exact(Holder)), None),
        Field("label", optional(STR), None),
    ]
    # seven fields (a word spare in the instance) and eight
    return (
        make_record("OddBox", __name__, fields),
        make_record("EvenBox", __name__, [*fields, Field("extra", optional(STR), None)]),
    )


OddBox, EvenBox = _boxes()
CLASSES = {"odd": OddBox, "even": EvenBox}


def _catalogue(tmp_path: Path) -> Path:
    path = tmp_path / "de.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    return path


def _units(tmp_path: Path) -> list[Data]:
    return list(movra.parse.po(str(_catalogue(tmp_path)), "en", "de", progress=False).data.values())


def _cycles(cls: type) -> list[tuple[str, Callable[[], None]]]:
    """Ways to close a cycle through a record of `cls`, each leaving nothing behind but
    the cycle, with a finalizer in it."""

    def through_any():
        box = cls("a")
        box.value = [box, Finalized()]

    def through_lazy_list():
        box = cls("a")
        box.items += [box, Finalized()]

    def through_lazy_dict():
        box = cls("a", value=1)
        box.table.update(back=box, tail=Finalized())

    def through_given_list():
        items: list = []
        box = cls("a", items=items)
        items += [box, Finalized()]

    def through_given_dict():
        table: dict = {}
        box = cls("a", table=table)
        table.update(back=box, tail=Finalized())

    def through_assigned_dict():
        box = cls("a", label="plain")
        table: dict = {}
        box.table = table
        table.update(back=box, tail=Finalized())

    def through_tuple():
        items: list = []
        box = cls("a", pair=(items, "b"))
        items += [box, Finalized()]

    def through_record():
        inner = Holder("in", None)
        box = cls("a", holder=inner)
        inner.box = [box, Finalized()]

    def through_str():
        name = Text("a")
        box = cls(name)
        name.back = (box, Finalized())

    def through_copy():
        items: list = []
        box = copy.copy(cls("a", items=items))
        items += [box, Finalized()]

    def through_deep_copy():
        box = copy.deepcopy(cls("a", items=[]))
        box.items += [box, Finalized()]

    def through_deep_copy_memo():
        items: list = []
        memo: dict = {}
        box = copy.deepcopy(cls("a", items=items), memo)
        memo[id(items)] += [box, Finalized()]

    def through_pickle():
        box = pickle.loads(pickle.dumps(cls("a", table={})))
        box.table.update(back=box, tail=Finalized())

    def after_plain_again():
        items: list = []
        box = cls("a", value=items)
        box.value = "plain"
        box.value = items
        items += [box, Finalized()]

    return [
        (f.__name__, f)
        for f in (
            through_any,
            through_lazy_list,
            through_lazy_dict,
            through_given_list,
            through_given_dict,
            through_assigned_dict,
            through_tuple,
            through_record,
            through_str,
            through_copy,
            through_deep_copy,
            through_deep_copy_memo,
            through_pickle,
            after_plain_again,
        )
    ]


def _collected(make: Callable[[], None]) -> int:
    gc.collect()
    before = Finalized.count
    make()
    gc.collect()
    return Finalized.count - before


@pytest.mark.parametrize(
    ("kind", "name", "make"),
    [(kind, name, make) for kind in ("odd", "even") for name, make in _cycles(CLASSES[kind])],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_every_cycle_through_a_record_is_collected(kind, name, make):
    assert _collected(make) == 1


@pytest.mark.parametrize("fields", [1, 62, 63, 64, 65])
def test_cycles_through_the_last_field_of_wide_records(fields):
    cls = make_record(f"Wide{fields}", __name__, [Field(f"f{i}", ANY, None) for i in range(fields)])
    last = f"f{fields - 1}"

    def through_last():
        box = cls()
        items: list = [box, Finalized()]
        setattr(box, last, items)

    def through_given():
        items: list = []
        box = cls(**{last: items})
        items += [box, Finalized()]

    assert _collected(through_last) == 1
    assert _collected(through_given) == 1


# How a cycle is closed through a unit read from a catalogue, whose containers it owns.
UNIT_CYCLES = [
    pytest.param(lambda u: u.comments.append(u), id="comments"),
    pytest.param(lambda u: u.extensions.__setitem__("self", u), id="extensions"),
    pytest.param(lambda u: u.targets.__setitem__("self", u), id="targets"),
    pytest.param(lambda u: u.meta.extensions.__setitem__("self", u), id="meta"),
    pytest.param(
        lambda u: (u.targets.__setitem__("de", TargetData("x")), u.comments.append(u)),
        id="comments-after-targets",
    ),
    pytest.param(
        lambda u: u.comments and u.comments[0].extensions.__setitem__("unit", u),
        id="a-comment-of-its-own",
    ),
    pytest.param(lambda u: copy.copy(u).comments.append(u), id="copy-shares-comments"),
    # tags it was built with, reached without a read of the unit's fields
    pytest.param(
        lambda u: [r.source_parts.append(u) for r in gc.get_referents(u) if type(r) is Tags],
        id="tags",
    ),
    pytest.param(lambda u: u.__reduce__()[1][7].append(u), id="reduce"),
]


@pytest.mark.parametrize("close", UNIT_CYCLES)
def test_cycles_through_units_read_from_a_catalogue_are_collected(tmp_path, close):
    def make():
        for unit in _units(tmp_path):
            # tracked first by a read of another field, for half the units
            if unit.source.startswith("Open"):
                assert isinstance(unit.targets, dict)
            unit.extensions["finalized"] = Finalized()
            close(unit)

    count = len(_units(tmp_path))
    assert _collected(make) == count


@pytest.mark.parametrize("progress", [False, True])
def test_untracked_units_stay_untracked_through_plain_reads(tmp_path, progress):
    document = movra.parse.po(str(_catalogue(tmp_path)), "en", "de", progress=progress)
    # Built holding nothing the collector tracks: a plain unit, and the units whose
    # projected tags are still packed, on both whole-file roads.
    units = [u for u in document.data.values() if not gc.is_tracked(u)]
    assert units == list(document.data.values())
    for unit in units:
        # what a reader of plain fields does
        assert unit.source and unit.status and unit.previous_context is None
        assert unit.target is None or isinstance(unit.target, str)
    assert not any(gc.is_tracked(u) for u in units)
    # Their tags, once read, join the collector with their unit.
    tagged = [u for u in units if u.tags is not None]
    assert [u.source for u in units if u not in tagged] == ["Close"]
    assert tagged and all(gc.is_tracked(u) for u in tagged)
    plain = [Data("x"), TextPart("a"), Comment("c"), Plural("one"), Meta(usage_count=2)]
    for record in plain:
        assert all(getattr(record, name) is not None for name in record_fields(record)[:1])
    assert not any(gc.is_tracked(r) for r in plain)


def test_a_read_container_joins_the_collector_with_its_unit(tmp_path):
    (unit, *_) = _units(tmp_path)
    comments = unit.comments
    assert gc.is_tracked(unit) and gc.is_tracked(comments)
    assert not gc.is_tracked(TargetData("x"))


def test_get_referents_sees_every_field_made(tmp_path):
    for unit in _units(tmp_path):
        referents = gc.get_referents(unit)
        # read afterwards: the containers the unit owns are among its referents
        assert any(r is unit.extensions for r in referents)
        assert any(r is unit.comments for r in referents) == unit.source.startswith("Open")
        assert unit.source in referents
    box = OddBox("a", value=1, items=[], table={}, pair=("p",), label="l")
    assert gc.get_referents(box) == [type(box), "a", 1, [], {}, ("p",), None, "l"]
    # a tracked record is found from any of its fields
    name = "".join(["re", "ferred"])
    held = OddBox(name, value=[])
    assert gc.is_tracked(held) and held in gc.get_referrers(name)


def test_cycles_through_containers_get_referents_hands_out_are_collected(tmp_path):
    # Each unit is tracked by a read of one field; its extensions, which it owns and
    # nothing has read, are reached through gc.get_referents() alone.
    def make():
        for unit in _units(tmp_path):
            assert isinstance(unit.targets, dict)
            extensions = gc.get_referents(unit)[-1]
            assert "po_msgid" in extensions
            extensions.update(unit=unit, finalized=Finalized())

    count = len(_units(tmp_path))
    assert _collected(make) == count
