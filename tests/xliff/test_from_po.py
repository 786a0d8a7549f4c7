"""XLIFF written from a PO catalogue reads back with the catalogue's entry data."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from movra import parse, stream
from movra.data.structure import Data, TranslationStatus
from movra.exporters import export_xliff
from movra.parsers.xliff.extraction import XliffExtractor
from tests.schema_checks import assert_valid_xliff

CATALOGUE = r"""msgid ""
msgstr ""
"Language: de\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# A translator comment
#. An extracted comment
#: src/files.c:12 src/list.c:3
#, c-format
#| msgid "%d old file"
msgctxt "menu"
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

#: src/app.c:7
msgid "Hello"
msgstr "Hallo"

#: templates/index.html
#, fuzzy
msgctxt "greeting"
msgid "Bye"
msgstr "Tschüss"
"""

_RAW = {"runtime_placeholders": False, "inline_placeholders": False}
_KEYS = ("po_msgid", "po_msgctxt", "po_msgid_plural", "po_previous")


def _native_export(source: Path, target: Path) -> None:
    parse.po(str(source), progress=False).export.xliff(str(target))


def _python_export(source: Path, target: Path) -> None:
    document = parse.po(str(source), progress=False, **_RAW)
    document.export.xliff(str(target), resolve_placeholders=False)


def _exporter(source: Path, target: Path) -> None:
    export_xliff(parse.po(str(source), progress=False), str(target))


def _streamed_export(source: Path, target: Path) -> None:
    stream.po(str(source)).export.xliff(str(target))


def _entry_data(unit: Data) -> tuple[Any, ...]:
    # "a.c:1, b.c:2" and "a.c:1 b.c:2" name the same references.
    references = (unit.extensions.get("references") or "").replace(",", " ").split()
    # A fuzzy entry is a draft; the flag itself may stay among the flags.
    flags = [flag.strip() for flag in (unit.extensions.get("flags") or "").split(",")]
    return (
        unit.source,
        unit.status,
        references,
        [flag for flag in flags if flag and flag != "fuzzy"],
        {key: unit.extensions.get(key) for key in _KEYS},
        [comment.context for comment in unit.comments],
    )


@pytest.mark.parametrize("complex_units", ["native", "python"])
@pytest.mark.parametrize(
    "write",
    [_native_export, _python_export, _exporter, _streamed_export],
    ids=["native", "python", "exporter", "streamed"],
)
def test_catalogue_entry_data_reads_back(
    tmp_path: Path, write: Callable[[Path, Path], None], complex_units: str
) -> None:
    source = tmp_path / "de.po"
    source.write_text(CATALOGUE, encoding="utf-8")
    catalogue = parse.po(str(source), progress=False, **_RAW)
    expected = [_entry_data(unit) for unit in catalogue.data.values()]
    assert [row[2] for row in expected] == [
        ["src/files.c:12", "src/list.c:3"],
        ["src/files.c:12", "src/list.c:3"],
        ["src/app.c:7"],
        ["templates/index.html"],
    ]
    target = tmp_path / "de.xlf"
    write(source, target)
    assert_valid_xliff(target)
    extractor = XliffExtractor(str(target), complex_units=complex_units)
    units = [unit for _, unit in extractor.extract(**_RAW)]
    extractor.close()
    # A translated entry that is not fuzzy is written approved="yes", which reads approved.
    approved = {TranslationStatus.TRANSLATED: TranslationStatus.APPROVED}
    expected = [(row[0], approved.get(row[1], row[1]), *row[2:]) for row in expected]
    assert [_entry_data(unit) for unit in units] == expected
    assert [unit.target for unit in units] == [None] * 4
    assert [next(iter(unit.targets.values())).text for unit in units] == [
        "%d Datei",
        "%d Dateien",
        "Hallo",
        "Tschüss",
    ]
