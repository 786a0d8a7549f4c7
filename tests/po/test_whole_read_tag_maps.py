"""The tag maps of a whole PO read's projected placeholders, which its units hold packed
until they are read.

A unit's map is made on its first read from its ties beside a tuple of their ids that
maps with the same ids share: what a unit hands out, copies, compares and pickles must
be what a streamed unit does, and no change to one unit's map or ties may reach another's
(the forms of a plural entry have equal maps).
"""

from __future__ import annotations

import copy
import gc
import pickle
from pathlib import Path

import pytest

from movra.data.structure import Data, TargetData
from movra.exporters.po import export_po
from movra.exporters.regen import regen_po
from tests.po.conftest import streamed_po, whole_po

CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Language: ru\\n"\n'
    '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : '
    'n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\\n"\n\n'
    '#, python-format\nmsgid "%(count)d file"\nmsgid_plural "%(count)d files"\n'
    'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
    '#, python-format\nmsgid "%(count)d dir"\nmsgid_plural "%(count)d dirs"\n'
    'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
    '#, python-format\nmsgid "Move %(src)s to %(dst)s"\nmsgstr ""\n\n'
    '#, c-format\nmsgid "%s of %d"\nmsgstr "%s из %d"\n\n'
    'msgid "Plain"\nmsgstr ""\n\n'
)


@pytest.fixture
def catalogue(tmp_path: Path) -> Path:
    path = tmp_path / "messages.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    return path


def _tagged(path: Path) -> list[Data]:
    return [unit for unit in whole_po(path).data.values() if unit.tags is not None]


def test_units_read_as_the_streamed_units_field_by_field(catalogue: Path) -> None:
    whole = whole_po(catalogue).data
    streamed = streamed_po(catalogue)
    assert list(whole) == list(streamed)
    assert sum(unit.tags is not None for unit in whole.values()) == 8
    for key, unit in whole.items():
        assert repr(unit) == repr(streamed[key])
        assert unit == streamed[key] and streamed[key] == unit
        if unit.tags is not None:
            assert type(unit.tags.source_tag_map) is dict
            assert list(unit.tags.source_tag_map.items()) == list(
                streamed[key].tags.source_tag_map.items()
            )


def _add_tie(tags, tie_map):
    tie_map["added"] = next(iter(tie_map.values()))


def _change_tie(tags, tie_map):
    tie = next(iter(tie_map.values()))
    tie.attributes["movra.placeholder.key"] = "changed"
    tie.original_text = "changed"


def _set_tie_fields(tags, tie_map):
    tie = next(iter(tie_map.values()))
    tie.attribute_data = "changed"
    tie.position = 9
    tie.pair_id = "changed"
    tie.attributes = {"changed": "1"}


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda unit: unit.tags, id="attribute"),
        pytest.param(lambda unit: copy.copy(unit).tags, id="copy"),
        pytest.param(lambda unit: copy.copy(unit.tags), id="copy-tags"),
        pytest.param(lambda unit: copy.deepcopy(unit).tags, id="deepcopy"),
        pytest.param(lambda unit: pickle.loads(pickle.dumps(unit)).tags, id="pickle"),
        pytest.param(lambda unit: unit.tags.__reduce__()[1][0], id="reduce"),
    ],
)
@pytest.mark.parametrize("change", [_add_tie, _change_tie, _set_tie_fields])
@pytest.mark.parametrize("others_read", [False, True])
def test_a_change_to_one_units_map_reaches_no_other(
    catalogue: Path, read, change, others_read
) -> None:
    units = _tagged(catalogue)
    before = [repr(unit) for unit in _tagged(catalogue)]
    if others_read:
        assert [repr(unit) for unit in units] == before
    assert units[1].tags == units[2].tags
    held = read(units[1])
    tie_map = held if isinstance(held, dict) else held.source_tag_map
    change(held, tie_map)
    for unit, expected in zip(units, before, strict=True):
        if unit is not units[1]:
            assert repr(unit) == expected


def test_a_unit_hands_out_one_map_that_it_keeps(catalogue: Path) -> None:
    unit = _tagged(catalogue)[0]
    tags = unit.tags
    tie_map = tags.source_tag_map
    assert tags.source_tag_map is tie_map
    tie = next(iter(tie_map.values()))
    assert next(iter(tags.source_tag_map.values())) is tie
    tie.original_text = "%(n)d"
    assert next(iter(unit.tags.source_tag_map.values())).original_text == "%(n)d"
    tags.source_tag_map = {}
    assert unit.tags.source_tag_map == {}


def test_equal_ties_of_two_units_are_two_ties(catalogue: Path) -> None:
    first, second = (unit.tags for unit in _tagged(catalogue)[1:3])
    assert first == second
    (tie,) = first.source_tag_map.values()
    (other,) = second.source_tag_map.values()
    assert tie == other and tie is not other
    assert tie.attributes == other.attributes and tie.attributes is not other.attributes


def test_tags_pickle_as_the_streamed_units_tags(tmp_path: Path) -> None:
    # Equal short texts of the ties the read builds one after the other are one
    # str, as in the stream, also when a tie like an earlier unit's comes after
    # many other placeholders: the pickles' references are the stream's.
    crowd = " ".join(f"%(k{i})s" for i in range(4000))
    path = tmp_path / "crowd.po"
    path.write_text(
        'msgid ""\nmsgstr ""\n"Language: ru\\n"\n\n'
        '#, python-format\nmsgid "%(a)s x"\nmsgstr "%(a)s y"\n\n'
        f'#, python-format\nmsgid "{crowd}"\nmsgstr ""\n\n'
        '#, python-format\nmsgid "%(a)s x!"\nmsgstr "z %(a)s"\n\n'
        '#, python-format\nmsgid "%(a)s x?"\nmsgstr "%(a)s"\n\n',
        encoding="utf-8",
    )
    whole = whole_po(path).data
    streamed = streamed_po(path)
    assert list(whole) == list(streamed)
    tagged = [key for key in whole if key.startswith("%(a)s")]
    assert len(tagged) == 3
    for key in tagged:
        tags = whole[key].tags
        assert pickle.dumps(tags) == pickle.dumps(streamed[key].tags)
        assert pickle.loads(pickle.dumps(tags)) == tags


def test_a_cycle_through_a_read_units_tie_is_collected(catalogue: Path) -> None:
    class Sentinel:
        freed = False

        def __del__(self) -> None:
            Sentinel.freed = True

    unit = _tagged(catalogue)[0]
    tie = next(iter(unit.tags.source_tag_map.values()))
    tie.attributes["cycle"] = [unit, Sentinel()]  # type: ignore[assignment]
    del unit, tie
    gc.collect()
    assert Sentinel.freed


def test_the_writers_read_unread_units_as_read_ones(catalogue: Path, tmp_path: Path) -> None:
    # The exporter and the rewrite read the units' tags as they stand.
    outputs = []
    for touch in (False, True):
        document = whole_po(catalogue)
        for unit in document.data.values():
            if touch and unit.tags is not None:
                unit.tags.source_tag_map  # noqa: B018 - made before the writers read it
            unit.targets["ru"] = TargetData(text=unit.source)
        exported = tmp_path / f"export-{touch}.po"
        rewritten = tmp_path / f"regen-{touch}.po"
        export_po(document, exported)
        regen_po(document, catalogue, rewritten)
        outputs.append((exported.read_bytes(), rewritten.read_bytes()))
    assert outputs[0] == outputs[1]
    assert 'msgstr[2] "%(count)d dirs"' in outputs[0][1].decode()
