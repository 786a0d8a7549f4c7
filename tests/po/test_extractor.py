"""PoExtractor end to end: document metadata, units, plural forms and the life of a pass."""

from __future__ import annotations

import asyncio
import gc
import re
from pathlib import Path

import pytest

import movra
import movra.parsers
import movra.parsers.po
from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    PluralCategory,
    TranslationStatus,
)
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.po import extraction
from movra.parsers.po.extraction import PoExtractor, PoImportMode
from tests.po.conftest import needs_proc_fd, open_descriptors, spill_directories

GETTEXT = PoImportMode.GETTEXT
SOURCE = PoImportMode.SOURCE
TARGET_AS_SOURCE = PoImportMode.TARGET_AS_SOURCE
NEW, DRAFT, TRANSLATED = (
    TranslationStatus.NEW,
    TranslationStatus.DRAFT,
    TranslationStatus.TRANSLATED,
)
ONE, MANY, OTHER = PluralCategory.ONE, PluralCategory.MANY, PluralCategory.OTHER

# Projection off: the units come out as the reader made them.
BASE = {"input_format": "po", "po_import_mode": "gettext"}
RAW = {"runtime_placeholders": False, "inline_placeholders": False}

TWO_FORMS = "nplurals=2; plural=(n != 1);"


def header(*fields: str) -> str:
    lines = "".join(f'"{field}\\n"\n' for field in fields)
    return f'msgid ""\nmsgstr ""\n{lines}'


def po(*entries: str) -> str:
    return "\n\n".join(entry.strip("\n") for entry in entries) + "\n"


def run(write_po, content: str, name: str = "messages.po", **options):
    extractor = PoExtractor(write_po(content.encode(), name), **options)
    return extractor, list(extractor.extract(**RAW))


def test_package_exports_the_extractor_alone():
    assert movra.parsers.po.__all__ == ["PoExtractor"]
    assert movra.parsers.po.PoExtractor is PoExtractor
    assert movra.parsers.PoExtractor is PoExtractor


def test_registry_po_field_is_the_extractor():
    assert movra.parsers.extractors.po is PoExtractor
    assert PoExtractor.__module__ == "movra.parsers.po.extraction"


# ---- construction and options ----------------------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((Path("a.po"),), {}, "filepath must be str, got PosixPath"),
        ((b"a.po",), {}, "filepath must be str, got bytes"),
        (("a.po", None), {}, "source_locale must be str, got NoneType"),
        (("a.po",), {"target_locale": 1}, "target_locale must be str or None, got int"),
        (("a.po",), {"mode": "gettext"}, "mode must be PoImportMode, got str"),
    ],
)
def test_construction_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        PoExtractor(*args, **kwargs)
    assert str(info.value) == message


def test_construction_reads_nothing_and_sets_defaults(tmp_path):
    extractor = PoExtractor(str(tmp_path / "missing.po"), "en", None, GETTEXT)
    assert (extractor.source_locale, extractor.target_locale, extractor.mode) == (
        "en",
        None,
        GETTEXT,
    )
    assert extractor.source_language is None and extractor.target_language is None
    assert extractor.export_origin == ""
    assert extractor.extensions == BASE
    extractor.extract()
    extractor.extract_async()


@pytest.mark.parametrize(
    ("option", "value"),
    [
        ("include_tags", 1),
        ("tag_syntax", "html"),
        ("unsupported_tags", "error"),
        ("runtime_placeholders", None),
        ("inline_placeholders", 0),
    ],
)
@pytest.mark.parametrize("entry", ["extract", "extract_async"])
def test_option_type_errors(option, value, entry):
    with pytest.raises(TypeError, match=f"^{option} must be "):
        getattr(PoExtractor("missing.po"), entry)(**{option: value})


# ---- document metadata -----------------------------------------------------------

METADATA_HEADER = r"""
# Header note
#. extracted header
#, fuzzy
#| msgid "previous"
msgid ""
msgstr ""
"Project-Id-Version: Café \"Test\" 1.0\n"
"Language: de_AT\n"
"X-Generator: Tool 2.0\n"
"X-Control: a\tb\\c\001\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"
"X-Generator: Tool 2.1\n"

msgid "a"
msgstr "b"
"""


def test_header_to_metadata(write_po):
    extractor = PoExtractor(write_po(METADATA_HEADER.encode()), source_locale="en_US")
    items = extractor.extract(**RAW)
    assert extractor.extensions == BASE  # nothing before the first item
    unit_id, _ = next(items)
    assert unit_id == "a"
    assert list(extractor.extensions.items()) == [
        ("input_format", "po"),
        ("po_import_mode", "gettext"),
        (
            "po_metadata_json",
            # In the header's order; a repeated field keeps its place and its last value.
            r'{"Project-Id-Version":"Café \"Test\" 1.0","Language":"de_AT",'
            r'"X-Generator":"Tool 2.1","X-Control":"a\tb\\c\u0001",'
            r'"Plural-Forms":"nplurals=2; plural=(n != 1);"}',
        ),
        ("po_header_translator_comments", "Header note"),
        ("po_header_extracted_comments", "extracted header"),
        ("po_header_flags", "fuzzy"),
        ("po_header_previous", 'msgid "previous"'),
    ]
    assert b"Caf\xc3\xa9" in extractor.extensions["po_metadata_json"].encode()
    assert (extractor.target_locale, extractor.target_language) == ("de_AT", "de")
    assert extractor.source_language == "en"
    assert extractor.export_origin == "Tool 2.1"


@pytest.mark.parametrize(
    ("mode", "given", "target_locale", "target_language"),
    [
        (GETTEXT, None, "de_AT", "de"),
        (GETTEXT, "", "de_AT", "de"),
        (GETTEXT, "fr", "fr", "fr"),
        (SOURCE, None, None, None),
        (TARGET_AS_SOURCE, None, None, None),
        (PoImportMode.MSGID_AS_SOURCE, None, None, None),
        (SOURCE, "pt_BR", "pt_BR", "pt"),
    ],
)
def test_language_field(write_po, mode, given, target_locale, target_language):
    content = po(header("Language: de_AT"), 'msgid "a"\nmsgstr ""')
    extractor, _ = run(write_po, content, target_locale=given, mode=mode)
    assert (extractor.target_locale, extractor.target_language) == (target_locale, target_language)


def test_language_taken_in_one_pass_counts_as_given_in_the_next(write_po):
    extractor, _ = run(write_po, po(header("Language: de"), 'msgid "a"\nmsgstr ""'))
    assert extractor.target_locale == "de"
    extractor.filepath = write_po(po(header("Language: fr"), 'msgid "a"\nmsgstr ""').encode())
    list(extractor.extract(**RAW))
    assert extractor.target_locale == "de"


@pytest.mark.parametrize(
    ("content", "items", "source_language", "extensions"),
    [
        pytest.param(po('msgid "a"\nmsgstr ""'), 1, "en", BASE, id="no-header"),
        pytest.param("# only a comment\n", 0, None, BASE, id="no-entries"),
        pytest.param(
            po(header("X-Generator: G")),
            0,
            "en",
            {**BASE, "po_metadata_json": '{"X-Generator":"G"}'},
            id="header-only",
        ),
        pytest.param(po('msgid ""\nmsgstr "no fields"'), 0, "en", BASE, id="no-fields"),
    ],
)
def test_metadata_step(write_po, content, items, source_language, extensions):
    extractor, units = run(write_po, content, source_locale="en-GB")
    assert len(units) == items
    assert extractor.source_language == source_language
    assert extractor.extensions == extensions


def test_header_with_context_obsolete_mark_and_plural_is_still_the_header(write_po):
    content = po(
        '#~ msgctxt "c"\n#~ msgid ""\n#~ msgid_plural "p"\n#~ msgstr "X-Generator: G\\n"',
        'msgid "a"\nmsgstr ""',
    )
    extractor, units = run(write_po, content)
    assert extractor.export_origin == "G"
    assert [unit_id for unit_id, _ in units] == ["a"]


@pytest.mark.parametrize(
    ("locale", "language"), [("pt_BR", "pt"), ("sr-Latn-RS", "sr"), ("DE", "de"), ("", "")]
)
def test_base_language(locale, language):
    assert PoExtractor._base_language(locale) == language


def test_empty_plural_forms_gives_no_rule(write_po):
    content = po(
        header("Language: en", "Plural-Forms: "), 'msgid "a"\nmsgid_plural "b"\nmsgstr[0] "x"'
    )
    extractor, units = run(write_po, content)
    assert extractor._plural_rule is None
    assert [data.plural.category for _, data in units] == [None]


@pytest.mark.parametrize(
    "plural_forms",
    [
        pytest.param("nplurals=2", id="unterminated"),
        pytest.param("nplurals=INTEGER; plural=EXPRESSION;", id="template"),
        pytest.param("nplurals=2; plural=(1 / n);", id="division-by-zero"),
        pytest.param("nplurals=2; plural=n;", id="index-out-of-range"),
    ],
)
def test_plural_forms_that_fail_give_no_categories(write_po, plural_forms):
    content = po(
        header("Language: en", f"Plural-Forms: {plural_forms}"),
        'msgid "s"\nmsgstr "t"',
        'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"',
    )
    _, units = run(write_po, content)
    assert [unit_id for unit_id, _ in units] == ["s", "a", "a[1]"]
    assert [data.plural and data.plural.category for _, data in units] == [None, None, None]


# ---- singular entries ------------------------------------------------------------

FULL_ENTRY = r"""
# first translator
#
# second translator
#. extracted one
#: src/a.c:12 b.c
#, fuzzy, c-format, no-wrap
#| msgctxt "old"
#| msgid "Old %s"
msgctxt "menu"
msgid "Open %s"
msgstr "Öffnen %s"
"""


def test_singular_unit(write_po):
    _, [(unit_id, data)] = run(write_po, po(FULL_ENTRY))
    assert unit_id == "po-0"
    translator = {"po_comment_kind": "translator"}
    assert data == Data(
        source="Open %s",
        target="Öffnen %s",
        meta=Meta(),
        status=DRAFT,
        comments=[
            Comment("first translator", extensions=translator),
            Comment("", extensions=translator),
            Comment("second translator", extensions=translator),
            Comment(
                "extracted one", context_key="menu", extensions={"po_comment_kind": "extracted"}
            ),
        ],
        extensions={
            "po_entry_index": "0",
            "po_msgid": "Open %s",
            "po_msgctxt": "menu",
            "references": "src/a.c:12, b.c:",
            "flags": "c-format, no-wrap",
            "po_previous": 'msgctxt "old"\nmsgid "Old %s"',
        },
    )
    assert list(data.extensions) == [
        "po_entry_index",
        "po_msgid",
        "po_msgctxt",
        "references",
        "flags",
        "po_previous",
    ]


def test_minimal_singular_unit(write_po):
    _, [(unit_id, data)] = run(write_po, po('msgctxt ""\n#. note\nmsgid "a"\nmsgstr[0] "x"'))
    assert unit_id == "a"
    assert data == Data(
        source="a",
        meta=Meta(),
        status=NEW,
        comments=[Comment("note", extensions={"po_comment_kind": "extracted"})],
        extensions={"po_entry_index": "0", "po_msgid": "a", "po_msgctxt": ""},
    )


@pytest.mark.parametrize(
    ("entries", "ids"),
    [
        pytest.param(['msgid "a"', 'msgid "a"'], ["a", "a#2"], id="repeat"),
        pytest.param(['msgid "a"', 'msgctxt "c"\nmsgid "a"'], ["a", "po-1"], id="context"),
        pytest.param(['msgctxt ""\nmsgid "a"'], ["a"], id="empty-context"),
        pytest.param(['msgid "x\\001y"', 'msgid "\\x0b"'], ["po-0", "po-1"], id="not-xml"),
        pytest.param(['msgid "\\xd800"'], ["po-0"], id="surrogate"),
        pytest.param([header("A: 1"), 'msgid ""', 'msgid ""'], ["", "#2"], id="later-empty-msgid"),
        pytest.param(
            ['msgid "po-1"', 'msgctxt "c"\nmsgid "b"'], ["po-1", "po-1#2"], id="taken-po-id"
        ),
        pytest.param(
            ['msgid "x"\nmsgid_plural "xs"\nmsgstr[0] ""\nmsgstr[1] ""', 'msgid "x[1]"'],
            ["x", "x[1]", "x[1]#2"],
            id="singular-meets-form-id",
        ),
        pytest.param(
            ['msgid "x"\nmsgid_plural "xs"\nmsgstr[1] ""'] * 2,
            ["x", "x[1]", "x#2", "x#2[1]"],
            id="plural-repeat",
        ),
        pytest.param(
            ['msgctxt "c"\nmsgid "x"\nmsgid_plural "xs"\nmsgstr[1] ""\nmsgstr[2] ""'],
            ["po-0", "po-0[1]", "po-0[2]"],
            id="plural-context",
        ),
    ],
)
def test_unit_ids(write_po, entries, ids):
    _, units = run(write_po, po(*entries))
    assert [unit_id for unit_id, _ in units] == ids


_MANY = [f'msgid "m{n}"\nmsgstr "t{n}"' for n in range(5000)]


@pytest.mark.parametrize(
    ("name", "entries", "line", "code"),
    [
        pytest.param(
            "messages.po",
            ['msgid "ok"', '#. note\nmsgid "a"\nmsgstr ""\n"x\\xd800 "'],
            3,
            "D800",
            id="msgstr",
        ),
        pytest.param("messages.po", ['msgctxt "c\\xd800 "\nmsgid "a"'], 1, "D800", id="msgctxt"),
        pytest.param(
            "messages.po",
            ['msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "\\xDFFF "'],
            1,
            "DFFF",
            id="plural-form",
        ),
        pytest.param(
            "messages.po", [*_MANY, 'msgid "b"\nmsgstr "\\xd800 "'], 15001, "D800", id="far-in"
        ),
        # A template takes no translation: the entry after the one that holds it fails.
        pytest.param(
            "messages.pot",
            ['msgid "a"\nmsgstr "\\xd800"', 'msgid "b\\xd801 "'],
            4,
            "D801",
            id="not-read",
        ),
    ],
)
@pytest.mark.parametrize("road", ["compiled", "tags", "python"])
def test_a_lone_surrogate_the_projection_meets_fails_as_an_escape(
    write_po, monkeypatch, name, entries, line, code, road
):
    # Read as it is (see test_unit_ids); projected, the placeholder engine cannot encode it.
    path = write_po(po(*entries), name)
    if road == "python":
        monkeypatch.setattr(extraction, "_native_units", lambda: None)
    options = {"include_tags": True} if road == "tags" else {}
    words = "PO escape does not encode a Unicode scalar value: U+"
    with pytest.raises(ValueError) as failed:
        list(PoExtractor(path).extract(**options))
    assert (type(failed.value), str(failed.value)) == (ValueError, f"{path}:{line}: {words}{code}")
    # The import's words (it refuses every such escape, at the literal's line).
    with pytest.raises(ValueError, match=re.escape(f"{path}:") + r"\d+: " + re.escape(words)):
        movra.parse.po(path)


def test_entry_index_skips_header_and_obsolete_and_counts_plurals_once(write_po):
    content = po(
        header("A: 1"),
        'msgid "a"\nmsgid_plural "as"\nmsgstr[0] ""\nmsgstr[1] ""',
        '#~ msgid "old"\n#~ msgstr ""',
        'msgid "b"',
    )
    _, units = run(write_po, content)
    assert [(unit_id, data.extensions["po_entry_index"]) for unit_id, data in units] == [
        ("a", "0"),
        ("a[1]", "0"),
        ("b", "1"),
    ]


@pytest.mark.parametrize(
    ("mode", "flags", "msgstr", "source", "target", "status"),
    [
        (SOURCE, "fuzzy", "Hallo", "Hello", None, DRAFT),
        (SOURCE, "", "", "Hello", None, NEW),
        (GETTEXT, "fuzzy", "Hallo", "Hello", "Hallo", DRAFT),
        (GETTEXT, "fuzzy", "", "Hello", None, DRAFT),
        (GETTEXT, "", "Hallo", "Hello", "Hallo", TRANSLATED),
        (GETTEXT, "", "", "Hello", None, NEW),
        (GETTEXT, "Fuzzy", "Hallo", "Hello", "Hallo", TRANSLATED),
        (TARGET_AS_SOURCE, "", "Hallo", "Hallo", None, TRANSLATED),
        (TARGET_AS_SOURCE, "", "", "Hello", None, NEW),
        (TARGET_AS_SOURCE, "fuzzy", "Hallo", "Hallo", None, DRAFT),
        (PoImportMode.MSGID_AS_ID, "", "Hallo", "Hello", None, TRANSLATED),
        (PoImportMode.MSGID_AS_SOURCE, "", "", "Hello", None, NEW),
    ],
)
def test_singular_texts_and_status(write_po, mode, flags, msgstr, source, target, status):
    flag_line = f"#, {flags}\n" if flags else ""
    content = po(f'{flag_line}msgid "Hello"\nmsgstr "{msgstr}"')
    _, [(_, data)] = run(write_po, content, mode=mode)
    assert (data.source, data.target, data.status) == (source, target, status)


@pytest.mark.parametrize(
    ("flags", "value"),
    [
        ("fuzzy, c-format", "c-format"),
        ("fuzzy", None),
        ("Fuzzy", "Fuzzy"),
        ("c-format, fuzzy, c-format", "c-format, c-format"),
    ],
)
def test_flags_extension(write_po, flags, value):
    _, [(_, data)] = run(write_po, po(f'#, {flags}\nmsgid "a"\nmsgstr ""'))
    assert data.extensions.get("flags") == value
    assert "gettext_index" not in data.extensions


# ---- plural entries --------------------------------------------------------------


def test_plural_units(write_po):
    content = po(
        header(f"Plural-Forms: {TWO_FORMS}"),
        '# note\n#: f.c:3\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\n'
        'msgstr[1] "%d Dateien"',
    )
    _, units = run(write_po, content, target_locale="en")
    common = {"po_entry_index": "0", "po_msgid": "%d file", "po_msgid_plural": "%d files"}
    common["references"] = "f.c:3"
    assert units == [
        (
            "%d file",
            Data(
                source="%d file",
                target="%d Datei",
                plural=Plural("%d files", category=ONE, extensions={"gettext_index": "0"}),
                meta=Meta(),
                status=TRANSLATED,
                comments=[Comment("note", extensions={"po_comment_kind": "translator"})],
                extensions={**common, "gettext_index": "0"},
            ),
        ),
        (
            "%d file[1]",
            Data(
                source="%d files",
                target="%d Dateien",
                plural=Plural("%d files", category=OTHER, extensions={"gettext_index": "1"}),
                meta=Meta(),
                status=TRANSLATED,
                comments=[],
                extensions={**common, "gettext_index": "1"},
            ),
        ),
    ]
    assert list(units[1][1].extensions)[-1] == "gettext_index"


def test_later_forms_copy_the_map_as_the_reader_made_it(write_po):
    items = PoExtractor(write_po(po('msgid "a"\nmsgid_plural "as"\nmsgstr[1] ""').encode()))
    items = items.extract(**RAW)
    _, first = next(items)
    first.extensions["added-by-consumer"] = "x"
    _, second = next(items)
    assert list(second.extensions) == [
        "po_entry_index",
        "po_msgid",
        "po_msgid_plural",
        "gettext_index",
    ]
    assert second.extensions is not first.extensions


@pytest.mark.parametrize(
    ("fields", "options", "categories"),
    [
        pytest.param(
            [f"Plural-Forms: {TWO_FORMS}"], {"target_locale": "en"}, [ONE, OTHER, None], id="en"
        ),
        pytest.param(
            ["Language: de", f"Plural-Forms: {TWO_FORMS}"],
            {},
            [ONE, OTHER, None],
            id="de-from-header",
        ),
        pytest.param(
            ["Plural-Forms: nplurals=2; plural=(n > 1);"],
            {"target_locale": "fr"},
            [ONE, None, None],
            id="fr-many-at-a-million",
        ),
        pytest.param(
            ["Plural-Forms: nplurals=3; plural=(n == 0 || n == 1) ? 0 : n % 1000000 == 0 ? 1 : 2;"],
            {"target_locale": "fr"},
            [ONE, MANY, OTHER],
            id="fr-three-forms",
        ),
        pytest.param(["Language: en"], {}, [None] * 3, id="no-plural-forms"),
        pytest.param([f"Plural-Forms: {TWO_FORMS}"], {}, [None] * 3, id="no-target-locale"),
        pytest.param(
            [f"Plural-Forms: {TWO_FORMS}"],
            {"target_locale": "xx-unknown"},
            [OTHER, OTHER, None],
            id="unknown-locale",
        ),
        pytest.param(
            [f"Plural-Forms: {TWO_FORMS}"],
            {"source_locale": "en", "mode": SOURCE},
            [ONE, OTHER, None],
            id="source-mode-uses-source-locale",
        ),
        pytest.param(
            ["Language: en", f"Plural-Forms: {TWO_FORMS}"],
            {"mode": SOURCE},
            [None] * 3,
            id="source-mode-without-source-locale",
        ),
        pytest.param(
            ["Plural-Forms: nplurals=1; plural=0;"],
            {"target_locale": "ja"},
            [OTHER, None, None],
            id="index-beyond-the-rule",
        ),
    ],
)
def test_plural_categories(write_po, fields, options, categories):
    entry = 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\nmsgstr[2] "z"'
    _, units = run(write_po, po(header(*fields), entry), **options)
    assert [data.plural.category for _, data in units] == categories


def test_source_catalogue_with_german_source_locale(write_po):
    content = po(
        header(f"Plural-Forms: {TWO_FORMS}"),
        'msgid "a"\nmsgid_plural "as"\nmsgstr[0] ""\nmsgstr[1] ""',
    )
    extractor, units = run(write_po, content, name="messages.pot", source_locale="de")
    assert extractor.mode is SOURCE
    assert [data.plural.category for _, data in units] == [ONE, OTHER]


@pytest.mark.parametrize(
    ("mode", "lines", "expected"),
    [
        pytest.param(
            GETTEXT,
            '#, fuzzy\nmsgstr[0] "x"\nmsgstr[1] "y"',
            [("a", "x", DRAFT), ("as", "y", DRAFT)],
            id="fuzzy-gettext",
        ),
        pytest.param(
            SOURCE,
            '#, fuzzy\nmsgstr[0] "x"\nmsgstr[1] "y"',
            [("a", None, DRAFT), ("as", None, DRAFT)],
            id="fuzzy-source",
        ),
        pytest.param(
            GETTEXT,
            'msgstr[0] "x"\nmsgstr[1] ""',
            [("a", "x", TRANSLATED), ("as", None, NEW)],
            id="second-form-empty",
        ),
        pytest.param(GETTEXT, "", [("a", None, NEW)], id="no-forms"),
        pytest.param(GETTEXT, "#, fuzzy", [("a", None, DRAFT)], id="no-forms-fuzzy"),
        pytest.param(
            GETTEXT, 'msgstr "plain"\nmsgstr[0] ""', [("a", None, NEW)], id="plain-msgstr-ignored"
        ),
        pytest.param(
            TARGET_AS_SOURCE,
            'msgstr[0] "x"\nmsgstr[1] "y"\nmsgstr[2] ""',
            [("x", None, TRANSLATED), ("y", None, NEW), ("as", None, NEW)],
            id="target-as-source",
        ),
        pytest.param(
            TARGET_AS_SOURCE,
            'msgstr[0] ""\nmsgstr[1] "y"',
            [("a", None, NEW), ("y", None, NEW)],
            id="target-as-source-empty-first",
        ),
    ],
)
def test_plural_texts_and_statuses(write_po, mode, lines, expected):
    entry = 'msgid "a"\nmsgid_plural "as"\n' + lines
    _, units = run(write_po, po(entry), mode=mode)
    assert [(data.source, data.target, data.status) for _, data in units] == expected


@pytest.mark.parametrize(
    ("lines", "ids"),
    [
        ('msgstr[0] "x"\nmsgstr[2] "z"', ["a", "a[2]"]),
        ('msgstr[2] "z"\nmsgstr[1] "y"\nmsgstr[0] "x"', ["a", "a[1]", "a[2]"]),
        ('msgstr[3] "w"', ["a", "a[3]"]),
        ('msgstr[10] "w"\nmsgstr[9] "v"', ["a", "a[9]", "a[10]"]),
    ],
)
def test_plural_forms_present_and_in_numeric_order(write_po, lines, ids):
    _, units = run(write_po, po('msgid "a"\nmsgid_plural "as"\n' + lines))
    assert [unit_id for unit_id, _ in units] == ids
    indexes = [data.extensions["gettext_index"] for _, data in units]
    assert indexes == [data.plural.extensions["gettext_index"] for _, data in units]
    assert indexes == ["0", *(unit_id[2:-1] for unit_id in ids[1:])]


def test_longest_plural_index_in_ids_and_extensions(write_po):
    digits = "9" * 4300
    _, units = run(write_po, po(f'msgid "a"\nmsgid_plural "as"\nmsgstr[0{digits}] "x"'))
    [(_, first), (unit_id, form)] = units
    assert unit_id == f"a[{digits}]"
    assert form.extensions["gettext_index"] == form.plural.extensions["gettext_index"] == digits


def test_categories_are_cached_across_passes(write_po, monkeypatch):
    extraction._sampled_categories.cache_clear()
    calls = []

    def counted(locale, value):
        calls.append(value)
        return original(locale, value)

    original = extraction.plural_category
    monkeypatch.setattr(extraction, "plural_category", counted)
    content = po(
        header("Language: de", f"Plural-Forms: {TWO_FORMS}"),
        'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"',
        'msgid "b"\nmsgid_plural "bs"\nmsgstr[0] "x"\nmsgstr[1] "y"',
    )
    extractor, first = run(write_po, content)
    assert calls
    calls.clear()
    second = list(extractor.extract(**RAW))
    assert calls == []
    assert first == second
    assert extractor._plural_category_cache == {0: ONE, 1: OTHER}


# ---- life of a pass --------------------------------------------------------------


def many_entries(count: int, tail: str = "") -> bytes:
    entries = "".join(f'msgid "m{n}"\nmsgstr "t{n}"\n\n' for n in range(count))
    return (entries + tail).encode()


@needs_proc_fd
@pytest.mark.parametrize("ending", ["exhausted", "failed", "closed", "dropped"])
def test_pass_releases_spill_and_file(write_po, spill_root, ending):
    path = write_po(many_entries(5000, "not po\n" if ending == "failed" else ""))
    before = open_descriptors()
    items = PoExtractor(path).extract(**RAW)
    for _ in range(4200):
        next(items)
    assert len(spill_directories(spill_root)) == 1
    if ending == "closed":
        items.close()
    elif ending == "dropped":
        del items
        gc.collect()
    elif ending == "failed":
        with pytest.raises(ValueError, match="Unsupported PO syntax"):
            list(items)
    else:
        assert len(list(items)) == 800
    assert spill_directories(spill_root) == []
    assert open_descriptors() == before


def test_each_pass_has_its_own_ids(write_po):
    extractor = PoExtractor(write_po(po('msgid "a"', 'msgid "a"').encode()))
    first = [unit_id for unit_id, _ in extractor.extract(**RAW)]
    second = [unit_id for unit_id, _ in extractor.extract(**RAW)]
    assert first == second == ["a", "a#2"]


async def collect(bridge: AsyncExtractionBridge) -> list:
    return [item async for item in bridge]


@pytest.mark.parametrize("count", [3, 5000])
def test_extract_async_yields_what_extract_yields(write_po, spill_root, count):
    content = po(
        header("Language: fr", "Plural-Forms: nplurals=2; plural=(n > 1);"),
        'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d fichier"\nmsgstr[1] "%d fichiers"',
    ).encode()
    extractor = PoExtractor(write_po(content + b"\n" + many_entries(count) + many_entries(count)))
    bridge = extractor.extract_async()
    assert type(bridge) is AsyncExtractionBridge
    assert (bridge._queue.maxsize, bridge._batch_size) == (4, 128)
    items = asyncio.run(collect(bridge))
    assert items == list(extractor.extract())
    assert len(items) == 2 + 2 * count
    assert spill_directories(spill_root) == []


def test_extract_async_error_and_early_close(write_po, spill_root):
    extractor = PoExtractor(write_po(many_entries(5000, "not po\n")))
    with pytest.raises(ValueError, match="Unsupported PO syntax"):
        asyncio.run(collect(extractor.extract_async(**RAW)))

    async def some() -> list:
        bridge = extractor.extract_async(**RAW)
        taken = [await anext(bridge) for _ in range(4500)]
        await bridge.aclose()
        return taken

    assert len(asyncio.run(some())) == 4500
    assert spill_directories(spill_root) == []


@pytest.mark.parametrize("returning", [True, False])
def test_spilled_ids_count_repeats_on(write_po, spill_root, monkeypatch, returning):
    monkeypatch.setattr(extraction, "_HAS_RETURNING", returning)
    path = write_po(many_entries(4100) + b'msgid "m1"\nmsgstr ""\n\nmsgid "m1"\nmsgstr ""\n')
    ids = [unit_id for unit_id, _ in PoExtractor(path).extract(**RAW)]
    assert ids[-2:] == ["m1#2", "m1#3"]
    assert len(set(ids)) == len(ids) == 4102
