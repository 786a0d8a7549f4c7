"""Catalogues read into documents, written back by the PO exporter and read again.

The real catalogues are the django-humanize translations under tests/po/fixtures (BSD
licence, see the README there); the synthetic one adds the syntax they lack.
"""

from __future__ import annotations

from pathlib import Path

import pytest

import movra.parse
from movra.data.structure import BaseStructure
from movra.exporters import po
from movra.parsers.po.extraction import PoExtractor, PoImportMode
from movra.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_from_header
from tests.export._po_checks import msgfmt_check, polib_read
from tests.po.conftest import DJANGO_LANGUAGES, django_catalogue

RAW = {"include_tags": False, "runtime_placeholders": False, "inline_placeholders": False}

SYNTHETIC = r"""# Catalogue note
#. made by hand
#, fuzzy
msgid ""
msgstr ""
"Project-Id-Version: demo\n"
"Language: de\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

# A translator comment
#. An extracted comment
#. on two lines
#: src/app.py:12 src/app.py:40
#: templates/index.html
#, fuzzy, python-format
#| msgid "Old %(name)s"
msgid "Hello %(name)s"
msgstr "Hallo %(name)s"

msgctxt "menu"
msgid "File"
msgstr "Datei"

msgctxt ""
msgid "Empty context"
msgstr "Leerer Kontext"

msgid "Tab\there, quote \" and backslash \\\n"
msgstr ""
"Tab\there, Anführungszeichen \" und "
"Backslash \\\n"

#: lib/files.c:7
#, c-format
#| msgid "%d fil"
#| msgid_plural "%d fils"
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

msgctxt "count"
msgid "%d file"
msgid_plural "%d files"
msgstr[0] ""
msgstr[1] ""

msgid "untranslated"
msgstr ""
"""

NAMES = [*DJANGO_LANGUAGES, "synthetic"]


@pytest.fixture(scope="module")
def originals(tmp_path_factory) -> dict[str, Path]:
    synthetic = tmp_path_factory.mktemp("po") / "synthetic.po"
    synthetic.write_text(SYNTHETIC, encoding="utf-8")
    paths = {language: django_catalogue(language) for language in DJANGO_LANGUAGES}
    paths["synthetic"] = synthetic
    return paths


def python_document(path: Path) -> BaseStructure:
    extractor = PoExtractor(str(path), "en", None, PoImportMode.GETTEXT)
    items = dict(extractor.extract(**RAW))
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=items,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        export_origin=extractor.export_origin,
        extensions=dict(extractor.extensions),
    )


def active(path: Path) -> tuple[PoEntryRecord, list[PoEntryRecord]]:
    header, *entries = iter_po_entries(path)
    return header, [entry for entry in entries if not entry.obsolete]


def assert_same_catalogue(original: Path, written: Path) -> None:
    header, entries = active(original)
    new_header, new_entries = active(written)
    assert new_entries == entries
    # The fields come back in their order, with none added.
    assert list(metadata_from_header(new_header).items()) == list(
        metadata_from_header(header).items()
    )
    assert (new_header.tcomment, new_header.comment, new_header.flags) == (
        header.tcomment,
        header.comment,
        header.flags,
    )


@pytest.mark.parametrize("name", NAMES)
def test_python_reading_round_trips(originals, tmp_path, name):
    written = tmp_path / f"{name}.po"
    po.export_po(python_document(originals[name]), written)
    assert_same_catalogue(originals[name], written)
    msgfmt_check(written)
    # Written again from its own reading, the entries are byte for byte the same (the
    # reader keeps header fields sorted by name, so the header's field order may move).
    again = tmp_path / f"{name}-again.po"
    po.export_po(python_document(written), again)
    assert again.read_bytes().partition(b"\n\n")[2] == written.read_bytes().partition(b"\n\n")[2]
    assert_same_catalogue(written, again)


@pytest.mark.parametrize("name", NAMES)
def test_native_reading_round_trips(originals, tmp_path, name):
    document = movra.parse.po(str(originals[name]), "en", progress=False)
    written = tmp_path / f"{name}.po"
    document.export.po(written)
    _, entries = active(originals[name])
    _, new_entries = active(written)
    assert [
        (e.msgctxt, e.msgid, e.msgid_plural, e.msgstr, e.msgstr_plural) for e in new_entries
    ] == [(e.msgctxt, e.msgid, e.msgid_plural, e.msgstr, e.msgstr_plural) for e in entries]
    msgfmt_check(written)


def test_polib_reads_what_was_written(originals, tmp_path):
    written = {}
    for name in NAMES:
        written[name] = tmp_path / f"{name}.po"
        po.export_po(python_document(originals[name]), written[name])
    peer = polib_read(*written.values())
    for path in written.values():
        _, entries = active(path)
        theirs = [entry for entry in peer[path.name]["entries"] if not entry["obsolete"]]
        assert [
            (e["msgctxt"], e["msgid"], e["msgstr"], e["flags"], e["comment"], e["tcomment"])
            for e in theirs
        ] == [(e.msgctxt, e.msgid, e.msgstr, e.flags, e.comment, e.tcomment) for e in entries]
        assert [e["msgstr_plural"] for e in theirs] == [
            sorted([k, v] for k, v in e.msgstr_plural.items()) for e in entries
        ]
