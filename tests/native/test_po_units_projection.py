"""project_po_units: a whole document's units projected in place, unit by unit as the
engine projects them, stopping at the first unit it does not take."""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import materialize_po, project_data_placeholders, project_po_units
from movra.data.structure import Data, Tags, TargetData, TargetTags
from tests.native._po import HEADER, write

BODY = (
    '#, python-format\nmsgid "Hello %(name)s, %d new"\nmsgstr "Hallo %(name)s, %d neu"\n\n'
    '#, python-brace-format\nmsgid "{count} files"\nmsgstr "{count} Dateien"\n\n'
    'msgid "plain text"\nmsgstr "einfacher Text"\n\n'
    'msgid "<b>bold</b> %s and ${x}"\nmsgstr "<b>fett</b> %s und ${x}"\n\n'
    '#, python-format\nmsgid "one %(n)s"\nmsgid_plural "many %(n)s"\n'
    'msgstr[0] "ein %(n)s"\nmsgstr[1] "viele %(n)s"\n\n'
    'msgctxt "menu"\nmsgid "Open {0}"\nmsgstr ""\n\n'
    '#, no-python-format\nmsgid "100% sure"\nmsgstr "100% sicher"\n'
)


def loaded(tmp_path: Path, body: str = BODY) -> dict[str, Any]:
    return materialize_po(write(tmp_path, HEADER + body), None, "de").data


def by_the_engine(data: Any, runtime: bool = True, inline: bool = True, syntaxes: Any = None):
    """One unit as the projection step has the engine project it."""
    flags = data.extensions.get("flags")
    projected = project_data_placeholders(
        data, runtime, inline, True, syntaxes, (flags,) if flags else None, True
    )
    projected.plural = data.plural
    projected.extensions = data.extensions
    return projected


def codes(data: Any) -> int:
    n = 0 if data.tags is None else len(data.tags.source_tag_map) + len(data.tags.target_tag_map)
    return n + sum(len(t.tags.tag_map) for t in data.targets.values() if t.tags is not None)


@pytest.mark.parametrize(
    ("runtime", "inline", "syntaxes"),
    [
        (True, True, None),
        (True, False, None),
        (False, True, None),
        (True, True, ["python-brace", "c-printf"]),
        (True, True, []),
    ],
)
def test_every_unit_projected_as_the_engine_projects_it(tmp_path, runtime, inline, syntaxes):
    data = loaded(tmp_path)
    raw = copy.deepcopy(data)
    readers_own = {key: (unit.plural, unit.extensions) for key, unit in data.items()}
    assert project_po_units(data, runtime, inline, syntaxes, 800_000) == (
        len(raw),
        sum(codes(by_the_engine(unit, runtime, inline, syntaxes)) for unit in raw.values()),
    )
    assert list(data) == list(raw)
    for key, unit in raw.items():
        expected = by_the_engine(unit, runtime, inline, syntaxes)
        assert data[key] == expected, key
        # The loaded unit's own plural and extensions stay on the unit.
        assert data[key].plural is readers_own[key][0]
        assert data[key].extensions is readers_own[key][1]
    if runtime:
        assert any(unit.tags is not None for unit in data.values())


def test_a_unit_without_placeholders_is_left_as_it_is(tmp_path):
    data = loaded(tmp_path)
    plain = data["plain text"]
    project_po_units(data)
    assert data["plain text"] is plain
    assert data["Hello %(name)s, %d new"].tags is not None


@pytest.mark.parametrize(
    "odd",
    [
        pytest.param(lambda unit: (unit.source, unit.target), id="not-a-unit"),
        pytest.param(lambda unit: Data(unit.source, tags=Tags()), id="tags"),
        pytest.param(
            lambda unit: Data(unit.source, targets={"de": TargetData("x", tags=TargetTags())}),
            id="target-tags",
        ),
        pytest.param(lambda unit: Data(unit.source, extensions={"flags": 1}), id="odd-flags"),
    ],
)
def test_it_stops_at_the_first_unit_it_does_not_take(tmp_path, odd):
    data = loaded(tmp_path)
    keys = list(data)
    data[keys[3]] = odd(data[keys[3]])
    later = [data[key] for key in keys[3:]]
    handled, counted = project_po_units(data)
    assert handled == 3
    assert counted == sum(codes(data[key]) for key in keys[:3]) > 0
    assert data["Hello %(name)s, %d new"].tags is not None
    # The unit it stopped at and those after it are as they were.
    assert all(data[key] is unit for key, unit in zip(keys[3:], later, strict=True))


def test_a_key_that_is_no_str_stops_it(tmp_path):
    data = loaded(tmp_path)
    data[1] = Data("%s")
    assert project_po_units(data)[0] == len(data) - 1


@pytest.mark.parametrize(
    ("body", "limit"),
    [
        # Past the engine's own limit of placeholders in one text.
        pytest.param('msgid "' + "%s " * 5000 + '"\nmsgstr ""\n\n', 800_000, id="engine"),
        # The budget of the whole read: the second unit passes it.
        pytest.param("", 4, id="budget"),
    ],
)
def test_a_unit_the_projection_refuses_is_left_with_the_count_before_it(tmp_path, body, limit):
    data = loaded(tmp_path, body + BODY)
    keys = list(data)
    raw = copy.deepcopy(data)
    handled, counted = project_po_units(data, max_placeholders=limit)
    stop = 0 if body else 1
    assert handled == stop
    assert counted == sum(codes(by_the_engine(raw[key])) for key in keys[:stop])
    assert data[keys[stop]] == raw[keys[stop]]
    assert data[keys[stop]].tags is None


def test_options_the_engine_refuses_change_nothing(tmp_path):
    data = loaded(tmp_path)
    units = list(data.values())
    assert project_po_units(data, True, True, ["no-such-syntax"]) is None
    assert list(data.values()) == units and all(
        a is b for a, b in zip(data.values(), units, strict=True)
    )


def test_empty_and_wrong_mappings():
    assert project_po_units({}) == (0, 0)
    with pytest.raises(TypeError, match="data must be a dict"):
        project_po_units([("a", Data("%s"))])

    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match="data must be a dict"):
        project_po_units(Mapping(a=Data("%s")))


def test_more_units_than_one_batch(tmp_path):
    body = "".join(
        f'#, python-format\nmsgid "n{i} %(x)s"\nmsgstr "t{i} %(x)s"\n\n'
        if i % 3
        else f'msgid "plain {i}"\nmsgstr ""\n\n'
        for i in range(1000)
    )
    data = loaded(tmp_path, body)
    raw = copy.deepcopy(data)
    assert project_po_units(data)[0] == 1000
    assert data == {key: by_the_engine(unit) for key, unit in raw.items()}


def test_a_unit_held_elsewhere_is_not_changed_under_its_holder(tmp_path):
    data = loaded(tmp_path)
    key = "Hello %(name)s, %d new"
    held = data[key]
    raw = copy.deepcopy(held)
    alone = data["one %(n)s"]
    alone_id = id(alone)
    del alone
    project_po_units(data)
    assert held == raw and held.tags is None
    assert data[key] is not held
    assert data[key] == by_the_engine(raw)
    # A unit only the document holds takes its projection in place.
    assert id(data["one %(n)s"]) == alone_id and data["one %(n)s"].tags is not None


def test_units_in_a_row_with_the_same_projected_source(tmp_path):
    # The forms of a plural entry after the first share a text; neighbours with the
    # same text but other placeholders, or a text seen two units before, come between,
    # on both sides of a batch's end.
    header = 'msgid ""\nmsgstr ""\n"Language: ru\\n"\n"Plural-Forms: nplurals=3; plural=(n%3);\\n"\n\n'
    entries = []
    for i in range(120):
        entries.append(
            f'#, python-format\nmsgid "%(n)s file {i}"\nmsgid_plural "%(n)s files {i}"\n'
            'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
        )
        entries.append(f'#, python-format\nmsgctxt "a"\nmsgid "%s files {i}"\nmsgstr ""\n\n')
        entries.append(f'#, python-format\nmsgctxt "b"\nmsgid "%d files {i}"\nmsgstr ""\n\n')
        entries.append(f'#, python-format\nmsgctxt "c"\nmsgid "%s files {i}"\nmsgstr ""\n\n')
    data = materialize_po(write(tmp_path, header + "".join(entries)), None, "ru").data
    raw = copy.deepcopy(data)
    assert len(raw) > 256
    assert project_po_units(data)[0] == len(raw)
    assert data == {key: by_the_engine(unit) for key, unit in raw.items()}
    sources = [unit.source for unit in data.values()]
    assert sources[:6] == ["{MOVRA_P1} file 0"] + ["{MOVRA_P1} files 0"] * 5
    assert [unit.tags.source_tag_map["movra-ph-1"].original_text for unit in data.values()][:6] == (
        ["%(n)s"] * 3 + ["%s", "%d", "%s"]
    )
