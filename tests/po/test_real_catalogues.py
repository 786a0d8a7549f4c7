"""Real catalogues: agreement with polib entry by entry, and the units and categories they give."""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest

from movra.data.structure import PluralCategory
from movra.parsers.po.extraction import PoExtractor
from movra.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_from_header
from tests.po.conftest import DJANGO_LANGUAGES, django_catalogue

DUMP_SCRIPT = Path(__file__).resolve().parent / "_polib_dump.py"

# Ordinary catalogue syntax beyond what the real files hold: obsolete entries, previous
# strings, references without a line, escapes and continued strings.
SYNTHETIC = r"""# Catalogue note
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
#, python-format, fuzzy
#| msgid "Old %(name)s"
msgid "Hello %(name)s"
msgstr "Hallo %(name)s"

msgctxt "menu"
msgid "File"
msgstr "Datei"

msgid "Tab\there, quote \" and backslash \\"
msgstr ""
"Tab\there, Anführungszeichen \" und "
"Backslash \\\n"

#: lib/files.c:7
#, c-format
msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"

msgid "untranslated"
msgstr ""

#~ msgid "Gone"
#~ msgstr "Weg"

#~ msgctxt "old"
#~ msgid "%d item"
#~ msgid_plural "%d items"
#~ msgstr[0] "%d Element"
#~ msgstr[1] "%d Elemente"
"""

CATALOGUES = [*DJANGO_LANGUAGES, "synthetic"]


@pytest.fixture(scope="module")
def catalogue_paths(tmp_path_factory) -> dict[str, str]:
    synthetic = tmp_path_factory.mktemp("po") / "synthetic.po"
    synthetic.write_text(SYNTHETIC, encoding="utf-8")
    paths = {language: str(django_catalogue(language)) for language in DJANGO_LANGUAGES}
    paths["synthetic"] = str(synthetic)
    return paths


@pytest.fixture(scope="module")
def polib_view(peers_python, catalogue_paths) -> dict[str, dict]:
    paths = list(catalogue_paths.values())
    result = subprocess.run(
        [str(peers_python), str(DUMP_SCRIPT), *paths],
        capture_output=True,
        timeout=120,
        check=True,
    )
    dumped = json.loads(result.stdout.decode("utf-8"))
    return {name: dumped[path] for name, path in catalogue_paths.items()}


def as_polib_entry(entry: PoEntryRecord) -> dict[str, object]:
    return {
        "msgctxt": entry.msgctxt,
        "msgid": entry.msgid,
        "msgid_plural": entry.msgid_plural,
        "msgstr": entry.msgstr,
        "msgstr_plural": sorted([index, text] for index, text in entry.msgstr_plural.items()),
        "flags": entry.flags,
        "occurrences": [list(pair) for pair in entry.occurrences],
        "comment": entry.comment,
        "tcomment": entry.tcomment,
        "obsolete": bool(entry.obsolete),
    }


@pytest.mark.parametrize("name", CATALOGUES)
def test_entries_agree_with_polib(catalogue_paths, polib_view, name):
    entries = list(iter_po_entries(catalogue_paths[name]))
    header = entries.pop(0)
    assert header.msgid == ""
    peer = polib_view[name]
    assert header.tcomment == peer["header"]
    assert [list(pair) for pair in metadata_from_header(header).items()] == peer["metadata"]
    ours = [as_polib_entry(entry) for entry in entries]
    assert len(ours) == len(peer["entries"]) > 0
    for mine, theirs in zip(ours, peer["entries"], strict=True):
        assert mine == theirs


ZERO, ONE, TWO, FEW, MANY, OTHER = (
    PluralCategory.ZERO,
    PluralCategory.ONE,
    PluralCategory.TWO,
    PluralCategory.FEW,
    PluralCategory.MANY,
    PluralCategory.OTHER,
)


@pytest.mark.parametrize(
    ("language", "units", "categories"),
    [
        # Indexes that only fractions reach (cs 2, ru 3) and indexes that counts of two
        # categories reach (ga 2: 0 and 3 to 6; cy 2) stand for no one category.
        ("ja", 56, [OTHER]),
        ("de", 85, [ONE, OTHER]),
        ("fr", 115, [ONE, MANY, OTHER]),
        ("ru", 144, [ONE, FEW, MANY, None]),
        ("cs", 144, [ONE, FEW, None, OTHER]),
        ("ga", 172, [ONE, TWO, None, MANY, OTHER]),
        ("ar", 201, [ZERO, ONE, TWO, FEW, MANY, OTHER]),
        ("cy", 132, [ONE, TWO, None, OTHER]),
    ],
)
def test_django_catalogue_units(language, units, categories):
    path = str(django_catalogue(language))
    extractor = PoExtractor(path)
    items = list(extractor.extract(runtime_placeholders=False, inline_placeholders=False))
    assert len(items) == units
    assert len({unit_id for unit_id, _ in items}) == units
    assert (extractor.target_locale, extractor.target_language) == (language, language)
    header = next(iter_po_entries(path))
    assert json.loads(extractor.extensions["po_metadata_json"]) == metadata_from_header(header)
    found: dict[int, set] = {}
    for _, data in items:
        if data.plural is not None:
            found.setdefault(int(data.plural.extensions["gettext_index"]), set()).add(
                data.plural.category
            )
    assert found == {index: {category} for index, category in enumerate(categories)}
    # The projected stream reads the same units.
    assert len(list(extractor.extract())) == units
