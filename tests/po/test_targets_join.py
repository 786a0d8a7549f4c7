"""Target catalogues joined to a source catalogue and written back, one catalogue per locale."""

from __future__ import annotations

import textwrap
from pathlib import Path

import pytest

import movra.parse
import movra.parse.write
from movra.parsers.po.stream import iter_po_entries, metadata_from_header
from tests.po.conftest import FIXTURES

SOURCE = r"""
msgid ""
msgstr ""
"Language: en\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgctxt "abbrev. month"
msgid "Sept."
msgstr ""

msgctxt "abbrev. month"
msgid "Jan."
msgstr ""

msgid "%(a)s and %(b)s"
msgstr ""

#, python-format
msgid "%(count)s file"
msgid_plural "%(count)s files"
msgstr[0] ""
msgstr[1] ""

msgctxt ""
msgid "Jan."
msgstr ""
"""

POLISH = r"""
msgid ""
msgstr ""
"Language: pl\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\n"

msgctxt "abbrev. month"
msgid "Jan."
msgstr "sty."

msgctxt ""
msgid "Jan."
msgstr "Styczeń"

msgctxt "abbrev. month"
msgid "Sept."
msgstr "wrz."

#, fuzzy, python-format
msgid "%(count)s file"
msgid_plural "%(count)s files"
msgstr[0] "%(count)s plik"
msgstr[1] "%(count)s pliki"
msgstr[2] "%(count)s plików"

msgid "%(a)s and %(b)s"
msgstr "%(b)s i %(a)s"
"""

JAPANESE = r"""
msgid ""
msgstr ""
"Language: ja\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=1; plural=0;\n"

#, python-format
msgid "%(count)s file"
msgid_plural "%(count)s files"
msgstr[0] "%(count)s 個のファイル"

msgid "%(a)s and %(b)s"
msgstr "%(a)s"
"""


def _write(path: Path, text: str) -> str:
    path.write_text(textwrap.dedent(text).lstrip(), encoding="utf-8")
    return str(path)


def _messages(path: Path | str) -> dict[tuple[str | None, str], tuple]:
    """Each message of a catalogue by its gettext key; the header as its fields."""
    entries = {}
    for entry in iter_po_entries(path):
        if entry.msgid == "" and entry.msgctxt is None:
            entries[None, ""] = tuple(sorted(metadata_from_header(entry).items()))
            continue
        plural = {index: text for index, text in entry.msgstr_plural.items()}
        entries[entry.msgctxt, entry.msgid] = (
            entry.msgid_plural,
            entry.msgstr,
            plural,
            sorted(entry.flags),
        )
    return entries


def test_each_written_catalogue_is_its_target_file(tmp_path):
    source = _write(tmp_path / "en.po", SOURCE)
    targets = {
        "pl": _write(tmp_path / "pl.po", POLISH),
        "ja": _write(tmp_path / "ja.po", JAPANESE),
    }
    document = movra.parse.po_targets(source, targets, "en")
    movra.parse.write.po(document, tmp_path / "out")
    for locale, path in targets.items():
        written = _messages(tmp_path / "out" / f"{locale}.po")
        expected = _messages(path)
        header = dict(written.pop((None, "")))
        assert header["Plural-Forms"] == dict(expected.pop((None, "")))["Plural-Forms"]
        # Every message of the target is written as read; the source's untranslated
        # messages come along empty.
        assert {key: written[key] for key in expected} == expected
        assert all(
            not value[1] and not any(value[2].values())
            for key, value in written.items()
            if key not in expected
        )


def test_django_context_entries_join_by_message():
    # en and af order their context entries differently: a join by position mismatches.
    root = FIXTURES / "django-conf"
    document = movra.parse.po_targets(
        str(root / "en" / "django.po"),
        {"af": str(root / "af" / "django.po")},
        "en",
        runtime_placeholders=False,
    )
    translated = {
        (unit.extensions.get("po_msgctxt"), unit.extensions.get("po_msgid")): unit.targets[
            "af"
        ].text
        for unit in document.data.values()
        if "af" in unit.targets and unit.plural is None
    }
    expected = {
        (entry.msgctxt, entry.msgid): entry.msgstr or None
        for entry in iter_po_entries(root / "af" / "django.po")
        if entry.msgid and not entry.msgid_plural and not entry.obsolete
    }
    assert translated == expected
    assert translated["abbrev. month", "Jan."] == "Jan."
    assert translated["abbrev. month", "Sept."] == "Sept."


def test_django_af_written_back(tmp_path):
    root = FIXTURES / "django-conf"
    target = root / "af" / "django.po"
    document = movra.parse.po_targets(str(root / "en" / "django.po"), {"af": str(target)}, "en")
    movra.parse.write.po(document, tmp_path / "out")
    written = _messages(tmp_path / "out" / "af.po")
    expected = _messages(target)
    written.pop((None, ""))
    expected.pop((None, ""))
    assert {key: written.get(key) for key in expected} == expected


@pytest.mark.parametrize("progress", [True, False])
def test_a_form_the_source_lacks_becomes_a_unit_of_its_entry(tmp_path, progress):
    source = _write(tmp_path / "en.po", SOURCE)
    document = movra.parse.po_targets(
        source,
        {"pl": _write(tmp_path / "pl.po", POLISH)},
        "en",
        progress=progress,
        runtime_placeholders=False,
    )
    forms = {
        unit_id: (unit.extensions["gettext_index"], unit.targets["pl"].text)
        for unit_id, unit in document.data.items()
        if unit.plural is not None
    }
    assert forms == {
        "%(count)s file": ("0", "%(count)s plik"),
        "%(count)s file[1]": ("1", "%(count)s pliki"),
        "%(count)s file[2]": ("2", "%(count)s plików"),
    }
    # No per-file keys of the target reach the unit's target.
    for unit in document.data.values():
        for target in unit.targets.values():
            assert not {"po_entry_index", "po_msgid", "po_msgctxt", "po_msgid_plural"} & set(
                target.extensions
            )


WELSH_FILES = r"""
msgid ""
msgstr ""
"Language: cy\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=4; plural=(n==1) ? 0 : (n==2) ? 1 : (n != 8 && n != 11) ? 2 : 3;\n"

msgid "%(n)s file"
msgid_plural "%(n)s files"
msgstr[0] "%(n)s ffeil"
msgstr[1] "%(n)s ffeil 1"
msgstr[2] "%(n)s ffeil 2"
msgstr[3] "%(n)s ffeil 3"

msgid "Other"
msgstr "Arall"
"""

SOURCE_HEADER = r"""
msgid ""
msgstr ""
"Language: en\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"
"""


@pytest.mark.parametrize(
    "source_entries",
    [
        pytest.param('msgid "Other"\nmsgstr ""\n', id="plural-message-missing-from-source"),
        pytest.param(
            'msgid "%(n)s file"\nmsgstr ""\n\nmsgid "Other"\nmsgstr ""\n',
            id="singular-in-source-plural-in-target",
        ),
    ],
)
@pytest.mark.parametrize("progress", [True, False])
def test_a_plural_message_the_source_lacks_is_written_as_read(tmp_path, source_entries, progress):
    source = _write(tmp_path / "en.po", SOURCE_HEADER + "\n" + source_entries)
    target = _write(tmp_path / "cy.po", WELSH_FILES)
    document = movra.parse.po_targets(source, {"cy": target}, "en", progress=progress)
    movra.parse.write.po(document, tmp_path / "out")
    written = _messages(tmp_path / "out" / "cy.po")
    expected = _messages(target)
    written.pop((None, ""))
    expected.pop((None, ""))
    assert written == expected
    assert len(list(iter_po_entries(tmp_path / "out" / "cy.po"))) == 3


@pytest.mark.parametrize("source_language", ["ar", "de"])
@pytest.mark.parametrize("progress", [True, False])
def test_django_humanize_welsh_among_the_targets(tmp_path, source_language, progress):
    # Welsh holds plural messages neither source has, with more forms than either.
    root = FIXTURES / "django-humanize"
    targets = {locale: str(root / locale / "django.po") for locale in ("cy", "fr", "ru")}
    document = movra.parse.po_targets(
        str(root / source_language / "django.po"), targets, source_language, progress=progress
    )
    assert document.target_locales == ("cy", "fr", "ru")
    movra.parse.write.po(document, tmp_path / "out")
    for locale, path in targets.items():
        written = _messages(tmp_path / "out" / f"{locale}.po")
        expected = _messages(path)
        written.pop((None, ""))
        expected.pop((None, ""))
        assert {key: written.get(key) for key in expected} == expected
