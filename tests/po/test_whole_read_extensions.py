"""The extensions of a whole PO read, which its units hold packed until they are read.

Each unit's dict is made on its first read from pairs that units with the same keys
share the keys of: what a unit hands out, copies, compares and pickles must be what an
unpacked unit does, and no change to one unit's dict may reach another's.
"""

from __future__ import annotations

import copy
import gc
import pickle
from pathlib import Path

import pytest

from movra.exporters.po import export_po
from movra.exporters.regen import regen_po
from tests.po.conftest import streamed_po, whole_po

CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Language: ru\\n"\n'
    '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : '
    'n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\\n"\n\n'
    '#. note\n#: src/a.py:1\n#, python-format\nmsgctxt "menu"\nmsgid "Open %(name)s"\n'
    'msgstr "Открыть %(name)s"\n\n'
    '#: src/a.py:2\nmsgid "Close"\nmsgstr ""\n\n'
    '#: src/a.py:3\nmsgid "Close"\nmsgstr "Закрыть"\n\n'
    '#, python-format\nmsgid "%d file"\nmsgid_plural "%d files"\n'
    'msgstr[0] "%d файл"\nmsgstr[1] "%d файла"\nmsgstr[2] "%d файлов"\n\n'
    '#~ msgid "Gone"\n#~ msgstr "Ушло"\n'
)


@pytest.fixture
def catalogue(tmp_path: Path) -> Path:
    path = tmp_path / "messages.po"
    path.write_text(CATALOGUE, encoding="utf-8")
    return path


def test_units_read_as_the_streamed_units_field_by_field(catalogue: Path) -> None:
    whole = whole_po(catalogue).data
    streamed = streamed_po(catalogue)
    assert list(whole) == list(streamed)
    for key, unit in whole.items():
        assert type(unit.extensions) is dict
        assert list(unit.extensions.items()) == list(streamed[key].extensions.items())
        assert unit == streamed[key] and streamed[key] == unit
        assert repr(unit) == repr(streamed[key])


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda unit: unit.extensions, id="attribute"),
        pytest.param(lambda unit: copy.copy(unit).extensions, id="copy"),
        pytest.param(lambda unit: copy.deepcopy(unit).extensions, id="deepcopy"),
        pytest.param(lambda unit: pickle.loads(pickle.dumps(unit)).extensions, id="pickle"),
        pytest.param(lambda unit: unit.__reduce__()[1][-1], id="reduce"),
    ],
)
def test_a_change_to_one_units_extensions_reaches_no_other(catalogue: Path, read) -> None:
    document = whole_po(catalogue)
    units = list(document.data.values())
    before = [dict(unit.extensions) for unit in whole_po(catalogue).data.values()]
    held = read(units[1])
    held["po_entry_index"] = "changed"
    held["added"] = "x"
    for unit, expected in zip(units, before, strict=True):
        if unit is units[1] and held is unit.extensions:
            continue
        assert unit.extensions == expected


def test_a_unit_hands_out_one_dict_that_it_keeps(catalogue: Path) -> None:
    unit = next(iter(whole_po(catalogue).data.values()))
    extensions = unit.extensions
    assert unit.extensions is extensions
    extensions["flags"] = "c-format"
    assert unit.extensions["flags"] == "c-format"
    unit.extensions = {"k": "v"}
    assert unit.extensions == {"k": "v"}


def test_a_cycle_through_a_read_units_extensions_is_collected(catalogue: Path) -> None:
    class Sentinel:
        freed = False

        def __del__(self) -> None:
            Sentinel.freed = True

    document = whole_po(catalogue)
    key = next(iter(document.data))
    unit = document.data.pop(key)
    del document
    unit.extensions["cycle"] = [unit, Sentinel()]  # type: ignore[assignment]
    del unit
    gc.collect()
    assert Sentinel.freed


def test_the_writers_read_unread_units_as_read_ones(catalogue: Path, tmp_path: Path) -> None:
    # The exporter and the rewrite read the units' extensions as they stand.
    outputs = []
    for touch in (False, True):
        document = whole_po(catalogue)
        if touch:
            for unit in document.data.values():
                unit.extensions  # noqa: B018 - made before the writers read it
        exported = tmp_path / f"export-{touch}.po"
        rewritten = tmp_path / f"regen-{touch}.po"
        export_po(document, exported)
        regen_po(document, catalogue, rewritten)
        outputs.append((exported.read_bytes(), rewritten.read_bytes()))
    assert outputs[0] == outputs[1]
