"""PO round trips through the native codec, against the main library's reader and exporter.

The catalogues are the django.contrib.humanize ones committed under
tests/po/fixtures/django-humanize (BSD licence, see the README there).
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movra._movra_native import convert_interchange, export_base_po, materialize_po
from movra.data.structure import BaseStructure, Comment, Data, TargetData, TranslationStatus
from movra.exporters.po import export_po
from movra.importers import import_po
from movra.parsers.interchange import try_native_base_po_export
from movra.parsers.po.stream import iter_po_entries, metadata_from_header
from tests.export._po_checks import msgfmt_check

CATALOGUES = sorted(
    (Path(__file__).resolve().parents[1] / "po" / "fixtures" / "django-humanize").glob(
        "*/django.po"
    )
)


def read(path: Path) -> tuple[dict[str, str], list[tuple[Any, ...]]]:
    """Header fields and the live entries, as the main library's reader sees them."""
    entries = list(iter_po_entries(path))
    header = {}
    if entries and entries[0].msgid == "" and entries[0].msgctxt is None:
        header = metadata_from_header(entries[0])
    body = [
        (
            e.msgctxt,
            e.msgid,
            e.msgid_plural,
            e.msgstr,
            e.msgstr_plural,
            e.flags,
            e.tcomment_lines,
            e.comment_lines,
            e.occurrences,
            e.previous,
        )
        for e in entries
        if e.msgid and not e.obsolete
    ]
    return header, body


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("catalogue", CATALOGUES, ids=lambda p: p.parent.name)
def test_po_through_interchange_and_back(tmp_path, catalogue, fmt):
    header, entries = read(catalogue)
    middle = tmp_path / f"middle.{fmt}"
    back = tmp_path / "back.po"
    convert_interchange(str(catalogue), str(middle), "po", fmt, mode="gettext")
    count = convert_interchange(str(middle), str(back), fmt, "po", None, header["Language"])
    assert count == len(entries)
    assert read(back) == (header, entries)
    msgfmt_check(back)


@pytest.mark.parametrize("catalogue", CATALOGUES, ids=lambda p: p.parent.name)
def test_native_and_main_exporters_agree_on_a_po_document(tmp_path, catalogue):
    document = import_po(str(catalogue), progress=False)
    native, main = tmp_path / "native.po", tmp_path / "main.po"
    assert try_native_base_po_export(document, native) == len(read(catalogue)[1])
    export_po(document, main)
    assert read(native) == read(main)
    msgfmt_check(native)


def test_native_and_main_exporters_agree_on_a_plain_document(tmp_path):
    data = {
        "greeting": Data(
            "Hello",
            targets={"de": TargetData("Hallo")},
            comments=[Comment("shown on start", extensions={"po_comment_kind": "translator"})],
            extensions={"flags": "c-format", "references": "app.py:3"},
        ),
        # Fuzzy follows the unit's status natively, the target's in the main exporter.
        "Bye": Data(
            "Bye",
            targets={"de": TargetData("Tschüss", status=TranslationStatus.DRAFT)},
            status=TranslationStatus.DRAFT,
        ),
        "menu\x04Open": Data("Open", targets={"de": TargetData("Öffnen")}),
        # A second unit of one text: its own message (its id as msgctxt) for gettext.
        "dialog.bye": Data("Bye", targets={"de": TargetData("Tschüss")}),
    }
    document = BaseStructure("en", "de", data, ("de",))
    native, main = tmp_path / "native.po", tmp_path / "main.po"
    assert export_base_po(document, str(native)) == 4
    export_po(document, main)
    native_header, native_entries = read(native)
    main_header, main_entries = read(main)
    # Documented differences: no computed Plural-Forms, no X-Generator natively.
    for name in ("Plural-Forms", "X-Generator"):
        main_header.pop(name, None)
    assert (native_header, native_entries) == (main_header, main_entries)
    msgfmt_check(native)


TEXTS = st.text(
    st.one_of(
        st.sampled_from('\n\t\r"\\\a\b\v\f #:,'),
        st.characters(min_codepoint=0x20, max_codepoint=0x2FF),
        st.characters(min_codepoint=0x4E00, max_codepoint=0x4E20),
    ),
    max_size=20,
)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(TEXTS, TEXTS), min_size=1, max_size=5, unique_by=lambda t: t[0]))
def test_escaped_texts_read_back_by_both_readers(tmp_path_factory, pairs):
    data = {
        source: Data(source, targets={"de": TargetData(target)}, extensions={"po_msgid": source})
        for source, target in pairs
        if source
    }
    path = tmp_path_factory.mktemp("texts") / "out.po"
    export_base_po(BaseStructure("en", "de", data, ("de",)), str(path))
    expected = [(source, unit.targets["de"].text) for source, unit in data.items()]
    assert [(e[1], e[3]) for e in read(path)[1]] == expected
    native = materialize_po(str(path))
    assert [(u.source, u.target or "") for u in native.data.values()] == expected


FIXTURES = Path(__file__).resolve().parents[1] / "po" / "fixtures"
REAL = [
    FIXTURES / "django-conf" / "af" / "django.po",
    FIXTURES / "django-admin" / "es" / "djangojs.po",  # forms past nplurals
    FIXTURES / "django-allauth" / "hr" / "django.po",  # empty Language, obsolete entries
    FIXTURES / "django-humanize" / "lv" / "django.po",
]


def write_native(document: BaseStructure, path: Path) -> None:
    assert try_native_base_po_export(document, path) is not None


@pytest.mark.parametrize("writer", [write_native, export_po], ids=["native", "main"])
@pytest.mark.parametrize("mode", ["gettext", "target_as_source"])
@pytest.mark.parametrize("catalogue", REAL, ids=lambda p: f"{p.parent.parent.name}-{p.parent.name}")
def test_both_writers_give_the_catalogue_back(tmp_path, catalogue, mode, writer):
    """Each writer's file reads back as the catalogue itself: entries, forms, obsolete entries."""
    document = import_po(str(catalogue), mode=mode, progress=False)
    written = tmp_path / "out.po"
    writer(document, written)
    assert read(written)[1] == read(catalogue)[1]
    obsolete = materialize_po(str(catalogue)).extensions.get("po_obsolete_entries")
    assert materialize_po(str(written)).extensions.get("po_obsolete_entries") == obsolete


@pytest.mark.parametrize("writer", [write_native, export_po], ids=["native", "main"])
@pytest.mark.parametrize(
    ("mode", "msgstr"), [("target_as_source", "Edited"), ("gettext", ""), ("source", "")]
)
def test_a_source_is_written_as_translation_only_when_read_as_one(tmp_path, mode, msgstr, writer):
    """The mode the catalogue was read in decides, not the unit's texts."""
    path = tmp_path / "in.po"
    path.write_text('msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "Hello"\nmsgstr "Hallo"\n')
    document = import_po(str(path), mode=mode, progress=False)
    (unit,) = document.data.values()
    unit.source = "Edited"
    unit.target = None
    unit.targets.clear()
    unit.status = TranslationStatus.TRANSLATED
    written = tmp_path / "out.po"
    writer(document, written)
    assert [(e[1], e[3]) for e in read(written)[1]] == [("Hello", msgstr)]
