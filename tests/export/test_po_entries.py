"""PO entries from units, the export spool, the entry limits and the renderer."""

from __future__ import annotations

import sqlite3
import threading
from pathlib import Path
from typing import Any

import pytest

from movra.compat import field, record
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.exporters import _po_entries, _po_render, _po_spool, po
from movra.exporters.po import PoCatalogueEntry
from movra.io import spool as spool_module
from movra.parsers.po.stream import iter_po_entries
from tests.export._po_checks import msgfmt_check, polib_read
from tests.native.test_po_spool_units import _rows_handed_back

DRAFT = TranslationStatus.DRAFT
MARKER = "movra-unit-id-v1:"
MIB16 = 16777216
TRANSLATOR = {"po_comment_kind": "translator"}


def build(unit_id: str, unit: Data, **options: Any) -> PoCatalogueEntry:
    return _po_entries._build_entry(unit_id, unit, **options)


def marker(unit_id: str) -> str:
    return MARKER + unit_id.encode("utf-8").hex()


# ---------------------------------------------------------------------------
# Identity and marker


@pytest.mark.parametrize(
    ("unit_id", "unit", "msgctxt", "msgid", "comment"),
    [
        pytest.param(
            "menu\x04Open", Data(source="Open file"), "menu", "Open", marker("menu\x04Open"),
            id="context-from-id",
        ),
        pytest.param("\x04b", Data(source="s"), "", "b", marker("\x04b"), id="empty-context"),
        # The id as msgctxt too, where the msgid does not give it back.
        pytest.param("abc", Data(source="Hello"), "abc", "Hello", MARKER + "616263", id="marker"),
        pytest.param("Hello", Data(source="Hello"), None, "Hello", "", id="natural"),
        pytest.param(
            "a\x01", Data(source="a\x01"), "a\x01", "a\x01", marker("a\x01"), id="not-xml"
        ),
        pytest.param("", Data(source=""), None, "", MARKER, id="empty-id"),
        pytest.param(
            "po-7", Data(source="x", extensions={"po_msgid": "y"}), None, "y", "", id="po-msgid"
        ),
        pytest.param(
            "po-7",
            Data(source="x", extensions={"po_msgid": "x", "movra_unit_id": "x"}),
            None, "x", "", id="own-id-natural",
        ),
        pytest.param(
            "po-7",
            Data(source="x", extensions={"po_msgid": "x", "movra_unit_id": "k"}),
            None, "x", marker("k"), id="own-id-recorded",
        ),
        pytest.param(
            "id",
            Data(source="s", comments=[Comment("c", context_key="ctx")],
                 extensions={"po_msgctxt": "other"}),
            "ctx", "s", "c\n" + marker("id"), id="context-key-wins",
        ),
        pytest.param(
            "id", Data(source="s", extensions={"po_msgctxt": "m", "po_msgid": "i"}),
            "m", "i", "", id="po-fields",
        ),
    ],
)  # fmt: skip
def test_identity_and_marker(unit_id, unit, msgctxt, msgid, comment):
    entry = build(unit_id, unit)
    assert (entry.msgctxt, entry.msgid, entry.comment) == (msgctxt, msgid, comment)


def test_a_plural_form_records_its_group_id():
    unit = Data(source="apples", plural=Plural("apples"))
    assert build("g", unit, identity_unit_id="apple[1]").comment == marker("apple")


def test_the_marker_limit_is_exact():
    limit = (MIB16 - len(MARKER)) // 2
    assert limit == 8388599
    build("x", Data(source="", extensions={"movra_unit_id": "a" * limit}))
    with pytest.raises(ValueError) as info:
        build("x", Data(source="", extensions={"movra_unit_id": "a" * (limit + 1)}))
    assert str(info.value) == "PO unit ID exceeds the 8388599-byte marker limit"


# ---------------------------------------------------------------------------
# Translation, comments, flags, references, previous strings, obsolete


def test_translation_comments_and_kinds():
    unit = Data(
        source="s",
        target="t",
        comments=[
            Comment("one", extensions={"po_comment_kind": "translator"}),
            Comment("x"),
            Comment("two", extensions={"po_comment_kind": "translator"}),
            Comment("y", extensions={"po_comment_kind": "extracted"}),
        ],
        extensions={"po_msgid": "s"},
    )
    entry = build("s", unit)
    assert (entry.msgstr, entry.tcomment, entry.comment) == ("t", "one\ntwo", "x\ny")


@pytest.mark.parametrize(
    ("status", "flags"),
    [
        (TranslationStatus.TRANSLATED, ["c-format", "no-wrap", "c-format"]),
        (DRAFT, ["fuzzy", "c-format", "no-wrap", "c-format"]),
    ],
)
def test_flags_from_status_and_extension(status, flags):
    unit = Data(
        source="s",
        target="t",
        status=status,
        extensions={"flags": " fuzzy , c-format,, no-wrap ,c-format"},
    )
    assert build("s", unit).flags == flags


def test_references_split_at_the_last_colon():
    # White space separates references; a comma ends one or belongs to its path.
    unit = Data(source="s", extensions={"references": "src/a.c:12, src/b.c a,b.c:3\ta:b:c , "})
    assert build("s", unit).occurrences == [
        ("src/a.c", "12"),
        ("src/b.c", ""),
        ("a,b.c", "3"),
        ("a:b", "c"),
    ]


@pytest.mark.parametrize(
    ("raw", "fields"),
    [
        ('msgid "old"\n"er text"', (None, "older text", None)),
        ('  msgctxt "c"  \nmsgid_plural "ps"\n"!"', ("c", None, "ps!")),
        ('"orphan"\nmsgstr "x"\nmsgid "a"\nmsgstr "b"\n"c"', (None, "ac", None)),
        ('msgid "a"\nmsgid "b"', (None, "b", None)),
        ('msgid\t"tab"\n\n', (None, None, None)),
    ],
)
def test_previous_strings(raw, fields):
    entry = build("s", Data(source="s", extensions={"po_previous": raw}))
    assert (entry.previous_msgctxt, entry.previous_msgid, entry.previous_msgid_plural) == fields


@pytest.mark.parametrize(
    ("extensions", "obsolete"),
    [
        ({"po_obsolete": " TRUE "}, True),
        ({"po_obsolete": "Yes"}, True),
        ({"obsolete": "on"}, True),
        ({"obsolete": "1"}, True),
        ({"po_obsolete": "no", "obsolete": "yes"}, False),
        ({"po_obsolete": "y"}, False),
        ({"obsolete": "0"}, False),
        ({"obsolete": ""}, False),
        ({}, False),
    ],
)
def test_obsolete_mark(extensions, obsolete):
    assert build("s", Data(source="s", extensions=extensions)).obsolete is obsolete


def test_obsolete_rendering_keeps_comment_lines():
    entry = PoCatalogueEntry(msgid="gone", msgstr="weg", tcomment="note", obsolete=True)
    assert _po_render._render_entry(entry) == '# note\n#~ msgid "gone"\n#~ msgstr "weg"\n'
    assert entry.obsolete is True


@pytest.mark.parametrize(
    ("key", "value", "expected"),
    [
        ("po_msgid", 1, "'po_msgid' must be str"),
        ("po_msgctxt", 1, "'po_msgctxt' must be str or None"),
        ("po_previous", None, "'po_previous' must be str"),
        ("flags", ["a"], "'flags' must be str or None"),
        ("references", 1, "'references' must be str or None"),
        ("movra_unit_id", 1, "'movra_unit_id' must be str"),
        ("po_obsolete", True, "'po_obsolete' must be str or None"),
    ],
)
def test_extension_types(key, value, expected):
    with pytest.raises(TypeError, match=expected):
        build("s", Data(source="s", extensions={key: value}))


# ---------------------------------------------------------------------------
# Line injection from outside text


@pytest.mark.parametrize(
    ("extensions", "message"),
    [
        (
            {"flags": 'c-format\nmsgid "injected"'},
            "PO flag must not contain a line break: 'c-format\\nmsgid \"injected\"'",
        ),
        ({"flags": "a\rb"}, "PO flag must not contain a line break: 'a\\rb'"),
    ],
)
def test_line_breaks_in_flags_and_references_are_refused(tmp_path, extensions, message):
    unit = Data(source="s", extensions=extensions)
    with pytest.raises(ValueError) as info:
        build("s", unit)
    assert str(info.value) == message
    target = tmp_path / "out.po"
    with pytest.raises(ValueError):
        po.export_po(BaseStructure("en", "de", {"s": unit}), target)
    assert not target.exists()


@pytest.mark.parametrize(
    "entry",
    [
        PoCatalogueEntry(msgid="a", flags=["x\ny"]),
        PoCatalogueEntry(msgid="a", occurrences=[("p\rq", "")]),
        PoCatalogueEntry(msgid="a", occurrences=[("p", "1\n")]),
    ],
)
def test_the_renderer_refuses_line_breaks_in_flags_and_references(entry):
    with pytest.raises(ValueError, match="must not contain a line break"):
        _po_render._render_entry(entry)


def test_comments_with_carriage_returns_stay_comments(tmp_path):
    # A lone carriage return ends a line for readers with universal newlines (polib).
    entry = PoCatalogueEntry(msgid="a", tcomment='x\rmsgid "b"', comment="c\r\nd")
    assert _po_render._render_entry(entry) == '# x\n# msgid "b"\n#. c\n#. d\nmsgid "a"\nmsgstr ""\n'


# ---------------------------------------------------------------------------
# Limits at their bounds


def many_comments(count: int) -> list[Comment]:
    return [Comment("c")] * count


@pytest.mark.parametrize(
    ("unit", "message"),
    [
        (Data(source="s", comments=many_comments(65536)), None),
        (
            Data(source="s", comments=many_comments(65537)),
            "PO entry exceeds the 65536-comment limit",
        ),
        (Data(source="s", extensions={"flags": ",".join(["f"] * 65536)}), None),
        (
            Data(source="s", status=DRAFT, extensions={"flags": ",".join(["f"] * 65536)}),
            "PO entry exceeds the 65536-flag limit",
        ),
        (Data(source="s", extensions={"references": ", ".join(["r"] * 65536)}), None),
        (
            Data(source="s", extensions={"references": ", ".join(["r"] * 65537)}),
            "PO entry exceeds the 65536-reference limit",
        ),
        (
            Data(source="s", extensions={"po_previous": "\n" * 65535}),
            None,
        ),
        (
            Data(source="s", extensions={"po_previous": "x\n" * 65536}),
            "PO entry exceeds the 65536-previous-line limit",
        ),
        (
            Data(source="s", extensions={"po_previous": "x" * (MIB16 + 1)}),
            "PO previous fields exceeds the 16777216-byte rendering limit",
        ),
        (Data(source="s" * MIB16, extensions={"po_msgid": "s" * MIB16}), None),
        (
            Data(source="s", target="tt", extensions={"po_msgid": "s" * (MIB16 - 1)}),
            "PO entry exceeds the 16777216-byte rendering limit",
        ),
        (
            Data(source="s", target="é", extensions={"po_msgid": "s" * (MIB16 - 2)}),
            None,
        ),
        (
            Data(source="s", target="\U0001f600", extensions={"po_msgid": "s" * (MIB16 - 3)}),
            "PO entry exceeds the 16777216-byte rendering limit",
        ),
    ],
    ids=[
        "65536-comments",
        "65537-comments",
        "65536-flags",
        "65536-flags-and-fuzzy",
        "65536-references",
        "65537-references",
        "65536-previous-lines",
        "65537-previous-lines",
        "previous-bytes",
        "entry-at-limit",
        "entry-over-limit",
        "two-byte-letter",
        "four-byte-character",
    ],
)
def test_entry_limits(unit, message):
    if message is None:
        build("s", unit)
    else:
        with pytest.raises(ValueError) as info:
            build("s", unit)
        assert str(info.value) == message


def test_validate_entry_counts_only_field_texts():
    flags_first = PoCatalogueEntry(flags=["f"] * 65537, occurrences=[("p", "")] * 65537)
    with pytest.raises(ValueError, match="65536-flag limit"):
        _po_entries._validate_entry(flags_first)
    _po_entries._validate_entry(
        PoCatalogueEntry(flags=["f"] * 65536, occurrences=[("p", "")] * 65536)
    )
    # Two one-byte translations under keys 0 and 1: two bytes; the keys add nothing.
    _po_entries._validate_entry(
        PoCatalogueEntry(msgid="m" * (MIB16 - 2), msgstr_plural={0: "a", 1: "b"})
    )
    with pytest.raises(ValueError, match="byte rendering limit"):
        _po_entries._validate_entry(
            PoCatalogueEntry(msgid="m" * (MIB16 - 2), msgstr_plural={0: "a", 1: "b"}, msgctxt="c")
        )
    with pytest.raises(ValueError, match="byte rendering limit"):
        _po_entries._validate_entry(PoCatalogueEntry(msgid="m" * MIB16, occurrences=[("p", "")]))


@pytest.mark.parametrize(
    "name", ["msgctxt", "previous_msgctxt", "previous_msgid", "previous_msgid_plural"]
)
def test_optional_fields_must_be_text(name):
    entry = PoCatalogueEntry()
    setattr(entry, name, 1)
    with pytest.raises(TypeError) as info:
        _po_entries._validate_entry(entry)
    assert str(info.value) == f"PO entry field {name!r} must be a string or None"


def test_a_missing_optional_field_counts_as_none():
    class Bare:
        msgid = msgid_plural = msgstr = comment = tcomment = ""
        flags: list[str] = []
        occurrences: list[tuple[str, str]] = []
        msgstr_plural: dict[int, str] = {}

    assert _po_entries._entry_optional_fields(Bare()) == (None, None, None, None)
    _po_entries._validate_entry(Bare())


def test_text_with_a_lone_surrogate_fails_when_measured():
    with pytest.raises(UnicodeEncodeError):
        _po_entries._validate_entry(PoCatalogueEntry(msgid="\ud800é"))


# ---------------------------------------------------------------------------
# Plural indexes


@pytest.mark.parametrize(
    ("unit_id", "result"),
    [
        ("apple[2]", ("apple", 2)),
        ("a[1][2]", ("a[1]", 2)),
        ("[0]", ("", 0)),
        ("menu.title[007]", ("menu.title", 7)),
        ("menu.title[4294967295]", ("menu.title", 4294967295)),
        ("greeting[0004294967295]", ("greeting", 4294967295)),
        ("x[\u0663]", ("x", 3)),  # Arabic-Indic three
        ("apple[]", None),
        ("apple[-1]", None),
        ("apple[ 2]", None),
        ("apple[2] ", None),
        ("apple[2]\n", None),
        ("ap\nple[1]", None),
    ],
)
def test_plural_suffix(unit_id, result):
    assert po._plural_suffix(unit_id) == result


@pytest.mark.parametrize("digits", ["4294967296", "9" * 5000])
def test_plural_suffix_above_the_limit(digits):
    with pytest.raises(ValueError) as info:
        po._plural_suffix(f"greeting[{digits}]")
    assert str(info.value) == f"Gettext plural index must not exceed 4294967295, got {digits}"


@pytest.mark.parametrize(
    ("plural_value", "unit_value", "result"),
    [
        ("1", "2", 1),
        (None, "2", 2),
        ("0", None, 0),
        ("4294967295", None, 4294967295),
        (" 07 ", None, 7),
        ("+1_0", None, 10),
        ("\u0663", None, 3),
        (None, None, None),
    ],
)
def test_explicit_gettext_index(plural_value, unit_value, result):
    plural_extensions = {} if plural_value is None else {"gettext_index": plural_value}
    unit_extensions = {} if unit_value is None else {"gettext_index": unit_value}
    unit = Data(
        source="s", plural=Plural("p", extensions=plural_extensions), extensions=unit_extensions
    )
    assert _po_entries._explicit_gettext_index(unit) == result


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("abc", "Invalid gettext plural index: 'abc'"),
        ("", "Invalid gettext plural index: ''"),
        ("1__0", "Invalid gettext plural index: '1__0'"),
        ("-1", "Gettext plural index must be between 0 and 4294967295, got -1"),
        ("4294967296", "Gettext plural index must be between 0 and 4294967295, got 4294967296"),
    ],
)
def test_explicit_gettext_index_errors(value, message):
    unit = Data(source="s", extensions={"gettext_index": value})
    with pytest.raises(ValueError) as info:
        _po_entries._explicit_gettext_index(unit)
    assert str(info.value) == message
    if message.startswith("Invalid"):
        assert isinstance(info.value.__context__, ValueError)
        assert info.value.__cause__ is None


def test_gettext_index_must_be_text():
    with pytest.raises(TypeError, match="str or None"):
        _po_entries._explicit_gettext_index(Data(source="s", extensions={"gettext_index": 1}))


# ---------------------------------------------------------------------------
# Text helpers


@pytest.mark.parametrize(
    ("value", "lines"),
    [
        ("", [""]),
        ("\r", [""]),
        ("\r\r\n", ["\r", ""]),
        ("a\r\nb", ["a", "b"]),
        ("a\n", ["a", ""]),
    ],
)
def test_iter_lines(value, lines):
    assert list(_po_entries._iter_lines(value)) == lines


@pytest.mark.parametrize(
    ("value", "pieces"), [("a,,b", ["a", "", "b"]), ("abc", ["abc"]), ("", [""]), ("a,", ["a", ""])]
)
def test_iter_delimited(value, pieces):
    assert list(_po_entries._iter_delimited(value, ",")) == pieces


@pytest.mark.parametrize(
    ("existing", "value", "result"), [("", "x", "x"), ("x", "", "x\n"), ("a", "b", "a\nb")]
)
def test_append_line_block(existing, value, result):
    assert _po_entries._append_line_block(existing, value) == result


def test_extension_alias():
    assert _po_entries._extension_alias({"a": "", "b": "x"}, ("a", "b")) == ""
    assert _po_entries._extension_alias({"a": None, "b": "x"}, ("a", "b")) == "x"
    assert _po_entries._extension_alias({}, ("a", "b")) is None
    with pytest.raises(TypeError):
        _po_entries._extension_alias({"a": 1}, ("a",))


@pytest.mark.parametrize(
    ("literal", "text"),
    [
        ('"a\\tb"', "a\tb"),
        ('"\\1018"', "A8"),
        ('"\\q"', "q"),
        ('"\\x41\\u00e9\\U0001F600"', "Aé\U0001f600"),
        ('"a"b"', 'a"b'),
        ('"\\a\\b\\f\\n\\r\\v\\\\\\""', '\a\b\f\n\r\v\\"'),
        ('"\\777"', "\u01ff"),
    ],
)
def test_decode_po_literal(literal, text):
    assert _po_entries._decode_po_literal(literal) == text


@pytest.mark.parametrize(
    ("literal", "message"),
    [
        ('"', "Invalid previous PO string literal: '\"'"),
        ('"abc', "Invalid previous PO string literal: '\"abc'"),
        ("abc", "Invalid previous PO string literal: 'abc'"),
        ('"\\x4"', "Invalid previous PO hexadecimal escape: \\x4"),
        ('"\\u00g1"', "Invalid previous PO hexadecimal escape: \\u00g1"),
        ('"a\\"', "Previous PO string ends with an escape prefix"),
    ],
)
def test_decode_po_literal_errors(literal, message):
    with pytest.raises(ValueError) as info:
        _po_entries._decode_po_literal(literal)
    assert str(info.value) == message


def test_a_code_point_above_unicode_is_refused():
    with pytest.raises(ValueError, match="above U"):
        _po_entries._decode_po_literal('"\\U00110000"')


# ---------------------------------------------------------------------------
# Spool


def spooled(
    units: list[tuple[Any, ...]],
    *,
    locale: str | None = None,
    preserve: bool = False,
    nplurals: int | None = None,
) -> list[PoCatalogueEntry]:
    with po._PoExportSpool(locale) as spool:
        for *group, unit_id, unit in units:
            if unit.plural is None:
                spool.add_singular(unit_id, unit)
            else:
                suffix = po._plural_suffix(unit_id)
                group_id = group[0] if group else suffix[0] if suffix else unit_id
                spool.add_plural(group_id, unit_id, unit)
        spool.finish()
        return list(
            spool.entries(
                locale, preserve_gettext_indexes=preserve, nplurals=nplurals, cancellation=None
            )
        )


def fill_stream_spool(spool: Any, units: list[tuple[str, Data]]) -> None:
    """``units`` through a stream spool, each plural form it hands back filed by its group."""
    source = iter(units)
    while (item := spool.add_units(source)) is not _po_spool.END:
        if item is not _po_spool.MORE:
            unit_id, unit = item
            spool.add_plural(unit_id.split("[")[0], unit_id, unit)
    spool.finish()


def form(
    source: str, target: str = "", category: PluralCategory | None = None, **extensions: str
) -> Data:
    return Data(
        source=source, target=target, plural=Plural("p", category=category), extensions=extensions
    )


def test_entries_come_in_order_of_first_appearance():
    entries = spooled(
        [
            ("S1", Data(source="S1")),
            ("a[0]", form("a", "A0")),
            ("S2", Data(source="S2")),
            ("a[1]", form("a", "A1")),
            ("S1", Data(source="S1")),
        ]
    )
    assert [(entry.msgid, entry.msgstr_plural) for entry in entries] == [
        ("S1", {}),
        ("a", {0: "A0", 1: "A1"}),
        ("S2", {}),
        ("S1", {}),
    ]


def test_the_first_non_empty_plural_source_wins():
    def unit(variant: str, target: str) -> Data:
        return Data(source="x", target=target, plural=Plural(variant))

    (entry,) = spooled(
        [("x[0]", unit("", "a")), ("x[1]", unit("apples", "b")), ("x[2]", unit("pears", "c"))]
    )
    assert entry.msgid_plural == "apples"
    (entry,) = spooled([("x[0]", unit("", "a"))])
    assert entry.msgid_plural == entry.msgid == "x"


@pytest.mark.parametrize(
    ("units", "options", "translations"),
    [
        pytest.param(
            [("n[0]", form("n", "one", PluralCategory.ONE)),
             ("n[1]", form("n", "other", PluralCategory.OTHER)),
             ("n[2]", form("n", "extra", gettext_index="2"))],
            {"locale": "de", "nplurals": 2}, {0: "one", 1: "other", 2: "extra"},
            id="nplurals-2-keeps-a-translated-2",
        ),
        pytest.param(
            [("n[0]", form("n", "one", PluralCategory.ONE)),
             ("n[2]", form("n", "", gettext_index="2"))],
            {"locale": "de", "nplurals": 2}, {0: "one", 1: ""}, id="nplurals-2-drops-an-empty-2",
        ),
        pytest.param(
            [("x[3]", form("x", "three", PluralCategory.FEW))],
            {}, {0: "", 3: "three"}, id="no-locale-bracket-index",
        ),
        pytest.param(
            [("x[1]", form("x", "one")), ("x[0]", form("x", "zero"))],
            {}, {0: "zero", 1: "one"}, id="form-0-later",
        ),
        pytest.param(
            [("g", "x", form("x", "base")), ("g", "y", form("x", "other", PluralCategory.OTHER))],
            {"locale": "de", "nplurals": 2}, {0: "base", 1: "other"}, id="unresolved-first",
        ),
        pytest.param(
            [("x[0]", form("x", "a")), ("x[0]", form("x", "b"))],
            {}, {0: "b"}, id="later-wins",
        ),
        pytest.param(
            [("x[1]", form("x", "a", gettext_index="1")), ("x", "z", form("x", "lost"))],
            {}, {0: "", 1: "a"}, id="no-index-dropped",
        ),
        pytest.param(
            [("x[0]", form("x", "a")), ("x[1]", form("x", "b"))],
            {"nplurals": 0}, {0: "a", 1: "b"}, id="nplurals-0-keeps-translations",
        ),
        pytest.param(
            [("n[0]", form("n", "one", PluralCategory.ONE))],
            {"locale": "ru", "nplurals": None}, {0: "one", 1: "", 2: ""}, id="empty-slots",
        ),
        pytest.param(
            [("n[1]", form("n", "idx1", PluralCategory.ONE))],
            {"locale": "de", "preserve": True}, {0: "", 1: "idx1"}, id="preserved-indexes",
        ),
        pytest.param(
            [("n", form("n", "cat", PluralCategory.ONE, gettext_index="1"))],
            {"locale": "de"}, {0: "", 1: "cat"}, id="explicit-over-category",
        ),
    ],
)  # fmt: skip
def test_plural_translations(units, options, translations):
    (entry,) = spooled(units, **options)
    assert entry.msgstr_plural == translations


def test_a_group_whose_first_unit_is_form_1_keeps_form_0_empty(tmp_path):
    # The first unit's target must not stand in for form 0.
    units = {
        "x[1]": form("x", "many", PluralCategory.OTHER),
        "x[0]": form("x", "one", PluralCategory.ONE),
        "y[3]": form("y", "third"),
    }
    target = tmp_path / "out.po"
    po.export_po(BaseStructure("en", None, units), target)
    entries = list(iter_po_entries(target))[1:]
    assert [entry.msgstr_plural for entry in entries] == [
        {0: "one", 1: "many"},
        {0: "", 1: "", 2: "", 3: "third"},  # rendered without gaps
    ]


@pytest.mark.parametrize("count", [256, 257])
def test_form_count_limit(count):
    units = [(f"x[{index}]", form("x", "t")) for index in range(count)]
    if count == 256:
        (entry,) = spooled(units)
        assert len(entry.msgstr_plural) == 256
    else:
        with pytest.raises(ValueError) as info:
            spooled(units)
        assert str(info.value) == "PO plural entry exceeds the 256-form in-memory rendering limit"


def test_plural_translations_byte_limit():
    half = "t" * (MIB16 // 2)
    spooled([("x[0]", form("x", half)), ("x[1]", form("x", half))])
    with pytest.raises(ValueError) as info:
        spooled([("x[0]", form("x", half)), ("x[1]", form("x", half + "t"))])
    assert str(info.value) == "PO plural translations exceed the 16777216-byte rendering limit"
    # A replaced form's text no longer counts.
    spooled([("x[0]", form("x", half)), ("x[1]", form("x", half)), ("x[1]", form("x", "t"))])


@pytest.mark.parametrize(
    ("base_id", "unit", "message"),
    [
        (
            "g" * (MIB16 + 1),
            form("x"),
            "PO plural group ID exceeds the 16777216-byte rendering limit",
        ),
        (
            "g",
            Data(source="x", plural=Plural("p" * (MIB16 + 1))),
            "PO plural source exceeds the 16777216-byte rendering limit",
        ),
        (
            "g",
            form("x", "t" * (MIB16 + 1)),
            "PO plural target exceeds the 16777216-byte rendering limit",
        ),
    ],
)
def test_spool_field_limits(base_id, unit, message):
    with po._PoExportSpool(None) as spool, pytest.raises(ValueError) as info:
        if message.startswith("PO plural target"):
            # Through add_plural the entry's own translation fails first.
            spool._insert_entry(PoCatalogueEntry(), group_key="g", kind=1, base_target=unit.target)
        else:
            spool.add_plural(base_id, "u", unit)
    assert str(info.value) == message
    assert spool._entry_sequence == 0  # a failed insert uses up no sequence number


# Rows wait in memory and go to the database in batches: a group's later forms
# must find their entry on either side of a batch insert.
@pytest.mark.parametrize("filler", [0, _po_spool._SPOOL_BATCH_ROWS + 1])
def test_plural_groups_across_batch_inserts(filler):
    def unit(variant: str, target: str) -> Data:
        return Data(source="x", target=target, plural=Plural(variant))

    units: list[tuple[Any, ...]] = [("x[0]", unit("", "a")), ("y[0]", unit("ys", "c"))]
    units += [(f"s{number}", Data(source=f"s{number}")) for number in range(filler)]
    units += [("x[1]", unit("apples", "b")), ("x[2]", unit("pears", "d"))]
    units += [("y[1]", unit("others", "e"))]
    entries = spooled(units)
    assert len(entries) == 2 + filler
    x, y = entries[0], entries[1]
    assert (x.msgid_plural, x.msgstr_plural) == ("apples", {0: "a", 1: "b", 2: "d"})
    assert (y.msgid_plural, y.msgstr_plural) == ("ys", {0: "c", 1: "e"})


@pytest.mark.parametrize("filler", [0, _po_spool._SPOOL_BATCH_ROWS + 1])
def test_a_plural_source_filled_in_later_counts_when_written(tmp_path, monkeypatch, filler):
    import tempfile

    spool_root = tmp_path / "tmp"
    spool_root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spool_root))
    # The group's entry passes when spooled; its plural source, set by a later form,
    # takes it over the limit when it is rendered.
    first = Data(source="m" * (MIB16 // 2), plural=Plural(""))
    later = Data(source="m", plural=Plural("p" * (MIB16 // 2 + 1)))
    units = {"g[0]": first, **{f"s{n}": Data(source=f"s{n}") for n in range(filler)}}
    units["g[1]"] = later
    target = tmp_path / "out" / "out.po"
    target.parent.mkdir()
    target.write_bytes(b"old")
    with pytest.raises(ValueError) as info:
        po.export_po(BaseStructure("en", None, units), target)
    assert str(info.value) == "PO entry exceeds the 16777216-byte rendering limit"
    assert target.read_bytes() == b"old"
    assert [path.name for path in target.parent.iterdir()] == ["out.po"]
    assert not list(spool_root.iterdir())


def test_the_plural_source_counts_when_the_group_entry_is_spooled():
    unit = Data(source="m" * (MIB16 // 2), target="t", plural=Plural("p" * (MIB16 // 2 + 1)))
    with po._PoExportSpool(None) as spool:
        _po_entries._build_entry("g", unit)  # the unit alone is within the limit
        with pytest.raises(ValueError) as info:
            spool.add_plural("g", "g[0]", unit)
        assert str(info.value) == "PO entry exceeds the 16777216-byte rendering limit"
        assert spool._entry_sequence == 0


def test_the_plural_source_extension_must_be_text():
    with po._PoExportSpool(None) as spool, pytest.raises(TypeError, match="must be str"):
        spool.add_plural(
            "g", "u", Data(source="x", plural=Plural("p"), extensions={"po_msgid_plural": 1})
        )


class _Text(str):
    pass


# A plural entry's forms that come in the batch of its entry are packed in the entry's
# row; later ones, and values the packing does not take, get rows of their own.
PACKED = [
    pytest.param([("S", Data("S", "T")), ("a[0]", form("a", "A0")),
                  ("a[1]", form("a", "A1", PluralCategory.OTHER))], {"a"}, set(), id="together"),
    pytest.param([("S", Data("S")), ("b[0]", form("b", "B0")), ("b[1]", form("b", "B1")),
                  *[(f"F{i}", Data(f"F{i}")) for i in range(5)],
                  ("b[1]", form("b", "B1 later")), ("b[2]", form("b", "B2", gettext_index="2"))],
                 {"b"}, {"b"}, id="split-by-a-flush"),
    pytest.param([*[(f"F{i}", Data(f"F{i}")) for i in range(5)], ("c[1]", form("c", "C1")),
                  ("d[0]", form("d", _Text("D0"))), ("d[1]", form("d", "D1")),
                  ("c[0]", form("c", "C0", PluralCategory.ONE))],
                 {"c"}, {"d"}, id="subclass-and-first-form-last"),
    pytest.param([("o[0]", form("o", "O0", po_obsolete="yes")), ("o[1]", form("o", "O1")),
                  *[(f"F{i}", Data(f"F{i}")) for i in range(5)], ("o[2]", form("o", "O2"))],
                 {"o"}, {"o"}, id="kept-field-by-field"),
]  # fmt: skip


@pytest.mark.parametrize(("units", "packed", "rows"), PACKED)
def test_forms_of_a_batch_are_packed_in_their_entry(monkeypatch, units, packed, rows):
    monkeypatch.setattr(_po_spool, "_SPOOL_BATCH_ROWS", 4)
    monkeypatch.setattr(_po_spool, "_BATCH_LIMITS", (4, 10**9, 1))
    options = {"preserve_gettext_indexes": False, "nplurals": 3, "cancellation": None}

    def texts(budget: int) -> tuple[list[str], Any]:
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
        with po._PoStreamSpool("ru") as spool:
            fill_stream_spool(spool, units)
            where = None
            if spool._disk is not None:
                connection = spool._disk._connection
                groups = dict(connection.execute("SELECT sequence, group_key FROM entries"))
                where = (
                    {groups[s] for (s,) in connection.execute(
                        "SELECT sequence FROM entries WHERE forms IS NOT NULL")},
                    {groups[s] for (s,) in connection.execute(
                        "SELECT entry_sequence FROM plural_forms")},
                )  # fmt: skip
            return list(spool.rendered_entries("ru", **options)), where

    def entries() -> list[Any]:
        # Read back entry by entry, as the writer of a whole spool does.
        return [(e.msgid, e.msgstr_plural) for e in spooled(units, locale="ru", nplurals=3)]

    on_disk, where = texts(0)
    packed_entries = entries()
    assert where == (packed, rows)
    assert "\n".join(on_disk) == "\n".join(texts(10**9)[0])

    def refused(value: Any) -> bytes:
        raise ValueError("unmarshallable object")

    # Every form in a row of its own, as the spool kept them before.
    monkeypatch.setattr(_po_spool.marshal, "dumps", refused)
    assert texts(0) == (on_disk, (set(), packed | rows))
    assert packed_entries == entries()


# A disk spool's plural heads come from its batches, its own rules and a take-over
# from memory; the rows it stores must be those the full insert stores.
@pytest.mark.parametrize("budget", [0, 150])
def test_the_disk_spool_stores_head_rows_as_the_full_insert(monkeypatch, budget):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    monkeypatch.setattr(_po_spool, "_BATCH_LIMITS", (3, 10**9, 65536))
    units = [("a[0]", form("a", "A0")), ("S", Data("S", "T")), ("a[1]", form("a", "A1")),
             ("ctx\x04b[0]", form("b", "B0", PluralCategory.ONE)),
             ("o[0]", form("o", "O0", po_obsolete="yes")), ("o[1]", form("o", "O1")),
             *[(f"F{i}", Data(f"F{i}", "é")) for i in range(4)],
             ("b[1]", form("b", "B1")), ("c[0]", Data("c", plural=Plural("")))]  # fmt: skip

    def stored() -> list[Any]:
        with po._PoStreamSpool("de") as spool:
            fill_stream_spool(spool, units)
            assert spool._disk is not None
            return spool._disk._connection.execute(
                "SELECT * FROM entries ORDER BY sequence"
            ).fetchall()

    rows = stored()
    assert sum(row[15] is not None for row in rows) >= 2
    monkeypatch.setattr(
        _po_spool._PoDiskSpool, "_insert_entries", _po_spool._PoExportSpool._insert_entries
    )
    assert stored() == rows


def test_a_form_text_the_database_refuses_fails_when_spooled(monkeypatch):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    units = [("S", Data("S")), ("a[0]", form("a", "A")), ("a[1]", form("a", "B\ud800"))]
    with po._PoStreamSpool("de") as spool:
        for unit_id, unit in units:
            if unit.plural is None:
                spool.add_singular(unit_id, unit)
            else:
                spool.add_plural("a", unit_id, unit)
        with pytest.raises(UnicodeEncodeError, match="in position 1: surrogates not allowed"):
            spool.finish()


def test_the_spool_uses_its_own_database_and_removes_it(tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(RuntimeError), po._PoExportSpool("de") as spool:
        directory = Path(spool._spool.folder())
        assert directory.name.startswith("movra-po-export-")
        assert (directory / "entries.sqlite3").exists()
        tables = spool._connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
        ).fetchall()
        assert tables == [("entries",), ("flags",), ("occurrences",), ("plural_forms",)]
        assert spool._connection.execute("PRAGMA locking_mode").fetchone() == ("exclusive",)
        raise RuntimeError("inside")
    assert not directory.exists()
    with pytest.raises(TypeError):
        po._PoExportSpool(1)  # type: ignore[arg-type]
    assert not list(tmp_path.iterdir())


# Texts of several sizes: empty, outside ASCII, past the block, and one the block cuts.
SPOOLED_TEXTS = ["", "é\n", "x" * 40, "ü" * 9, 'msgid "a"\nmsgstr ""\n', "\U0001f600" * 3]


@pytest.mark.parametrize("block", [1, 7, 16, 23, 1 << 20])
def test_singular_texts_read_back_from_their_file_as_written(tmp_path, monkeypatch, block):
    monkeypatch.setattr(_po_spool, "_TEXT_BLOCK", block)
    texts = [(sequence * 3, text) for sequence, text in enumerate(SPOOLED_TEXTS, 1)]
    with (tmp_path / "texts").open("w+b") as handle:
        _po_spool._write_text_frames(handle, texts[:2])
        _po_spool._write_text_frames(handle, texts[2:])
        rows = list(_po_spool._text_rows(handle))
        assert list(_po_spool._text_rows(handle)) == rows
    assert rows == [(sequence, text, None, None, "", "", "") for sequence, text in texts]


@pytest.mark.parametrize("cut", [1, 16, 17])
def test_a_text_file_cut_short_is_an_error_not_a_shorter_catalogue(tmp_path, cut):
    with (tmp_path / "texts").open("w+b") as handle:
        _po_spool._write_text_frames(handle, [(1, "a"), (2, "bc")])
        handle.truncate(handle.tell() - cut)
        with pytest.raises(EOFError, match="ends inside an entry"):
            list(_po_spool._text_rows(handle))


@pytest.mark.parametrize(
    ("texts", "rows"),
    [
        ([], []),
        ([1, 2], []),
        ([], [1, 2]),
        ([1, 4, 5], [2, 3, 6]),
        ([7, 8], [1, 2]),
        ([1, 2], [7, 8]),
        ([2, 9], [1, 3, 4, 5]),
    ],
)
def test_texts_and_database_rows_merge_in_order_of_sequence(texts, rows):
    merged = list(
        _po_spool._merged_rows(iter([(s, "text") for s in texts]), iter([(s, "row") for s in rows]))
    )
    assert merged == sorted([(s, "text") for s in texts] + [(s, "row") for s in rows])


def test_a_disk_spool_keeps_singular_texts_in_its_file_and_removes_it(tmp_path, monkeypatch):
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    monkeypatch.setattr(_po_spool, "_BATCH_LIMITS", (2, 10**9, 65536))
    units = [("S0", Data("S0", "T0")), ("a[0]", form("a", "A0"))]
    units += [(f"S{i}", Data(f"S{i}", "é")) for i in range(1, 9)] + [("a[1]", form("a", "A1"))]
    with pytest.raises(RuntimeError, match="after the read-back"), po._PoStreamSpool("de") as spool:
        source = iter(units)
        while (item := spool.add_units(source)) is not _po_spool.END:
            assert item is _po_spool.MORE
        spool.finish()
        disk = spool._disk
        assert disk is not None
        directory = Path(disk._spool.folder())
        assert sorted(path.name for path in directory.iterdir()) == ["entries.sqlite3", "texts.bin"]
        # The database holds the plural entry alone.
        assert disk._connection.execute("SELECT sequence, kind FROM entries").fetchall() == [(2, 1)]
        texts = list(
            spool.rendered_entries(
                "de", preserve_gettext_indexes=False, nplurals=2, cancellation=None
            )
        )
        raise RuntimeError("after the read-back")
    assert texts[0] == 'msgid "S0"\nmsgstr "T0"\n'
    assert texts[1] == 'msgid "a"\nmsgid_plural "p"\nmsgstr[0] "A0"\nmsgstr[1] "A1"\n'
    assert "".join(texts[2:]).count('msgstr "é"') == 8
    assert not list(tmp_path.iterdir())


def test_a_text_file_that_cannot_be_made_leaves_nothing(tmp_path, monkeypatch):
    import builtins
    import tempfile

    def refused(*args: Any, **kwargs: Any) -> Any:
        raise PermissionError("no texts here")

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(builtins, "open", refused)
    with pytest.raises(PermissionError, match="no texts here"):
        po._PoExportSpool("de")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize(
    ("failure", "close_fails"),
    [
        (sqlite3.OperationalError("no table"), False),
        (sqlite3.OperationalError("no table"), True),
        (KeyboardInterrupt(), True),
    ],
)
def test_a_spool_that_cannot_be_set_up_passes_its_own_error_on(
    tmp_path, monkeypatch, failure, close_fails
):
    import tempfile

    class Connection:
        def execute(self, statement: str) -> None:
            if statement.startswith("CREATE TABLE"):
                raise failure

        def close(self) -> None:
            if close_fails:
                raise sqlite3.ProgrammingError("close failed")

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(sqlite3, "connect", lambda *args, **kwargs: Connection())
    with pytest.raises(type(failure)) as info:
        po._PoExportSpool("de")
    assert info.value is failure
    assert not list(tmp_path.iterdir())


def test_the_spool_belongs_to_the_thread_that_made_it():
    with po._PoExportSpool(None) as spool:
        errors: list[BaseException] = []

        def use() -> None:
            try:
                spool.add_singular("a", Data(source="a"))
            except BaseException as error:  # noqa: BLE001 - recorded for the assertion
                errors.append(error)

        worker = threading.Thread(target=use)
        worker.start()
        worker.join()
        assert errors and errors[0].__class__.__name__ == "ProgrammingError"


# ---------------------------------------------------------------------------
# Renderer


def test_escapes_and_layout():
    entry = PoCatalogueEntry(
        msgctxt="",
        msgid='tab\t "q" \\ nl\n cr\r \a\b\f\v \x01',
        msgstr="x",
        occurrences=[("src/a.c", "10"), ("b.c", "")],
        flags=["c-format", "no-wrap"],
        previous_msgid="old",
    )
    assert _po_render._render_entry(entry) == (
        "#: src/a.c:10 b.c\n"
        "#, c-format, no-wrap\n"
        '#| msgid "old"\n'
        'msgctxt ""\n'
        'msgid "tab\\t \\"q\\" \\\\ nl\\n cr\\r \\a\\b\\f\\v \x01"\n'
        'msgstr "x"\n'
    )


@pytest.mark.parametrize("filler", ["x", "\\", "é", "\U0001f600", '"'])
def test_long_strings_continue_on_further_lines(tmp_path, filler):
    text = "a" + filler * 1_300_000
    units = {"k": Data(source=text, target=text, extensions={"po_msgid": text})}
    target = tmp_path / "out.po"
    po.export_po(BaseStructure("en", "de", units), target)
    lines = target.read_bytes().split(b"\n")
    assert max(map(len, lines)) <= 1048576
    assert len(lines) > 8
    (entry,) = list(iter_po_entries(target))[1:]
    assert entry.msgid == entry.msgstr == text


@pytest.mark.parametrize("key", ["flags", "references"])
def test_a_flag_or_reference_longer_than_a_line_goes_on_lines_of_its_own(tmp_path, key):
    # No reader takes a physical line over 1 MiB: the long item is cut between
    # characters, as a long comment is.
    item = "é" * 700_000
    units = {"k": Data(source="k", extensions={key: f"a, {item}, b"})}
    target = tmp_path / "out.po"
    po.export_po(BaseStructure("en", "de", units), target)
    lines = target.read_bytes().split(b"\n")
    assert max(map(len, lines)) <= 1048576
    (entry,) = list(iter_po_entries(target))[1:]
    if key == "flags":
        written = entry.flags
    else:
        written = [path + (":" + line if line else "") for path, line in entry.occurrences]
    assert (written[0], written[-1]) == ("a", "b")
    assert "".join(written[1:-1]) == item


def test_renderings_read_back_through_polib_and_msgfmt(tmp_path):
    units = {
        "Hello": Data(source="Hello", target="Hallo", comments=[Comment("note")]),
        "menu\x04Open": Data(source="Open", target="Öffnen", status=DRAFT,
                             extensions={"flags": "c-format", "references": "a.c:1, b.c",
                                         "po_previous": 'msgid "Opem"'}),
        "q": Data(source='say "hi"\n\tnow', target='sag "hi"\n\tjetzt'),
        "n[0]": form("%d file", "%d Datei", PluralCategory.ONE),
        "n[1]": form("%d files", "%d Dateien", PluralCategory.OTHER),
        "gone": Data(source="gone", target="weg", extensions={"obsolete": "yes"}),
    }  # fmt: skip
    target = tmp_path / "out.po"
    po.export_po(BaseStructure("en", "de", units), target)
    msgfmt_check(target)
    ours = list(iter_po_entries(target))[1:]
    theirs = polib_read(target)["out.po"]["entries"]
    assert len(ours) == len(theirs) == 5
    for mine, peer in zip(ours, theirs, strict=True):
        assert (mine.msgctxt, mine.msgid, mine.msgstr) == (
            peer["msgctxt"],
            peer["msgid"],
            peer["msgstr"],
        )
        assert sorted([k, v] for k, v in mine.msgstr_plural.items()) == peer["msgstr_plural"]
        assert (mine.flags, mine.comment, mine.tcomment) == (
            peer["flags"],
            peer["comment"],
            peer["tcomment"],
        )
        assert [list(pair) for pair in mine.occurrences] == peer["occurrences"]
        assert bool(mine.obsolete) == peer["obsolete"]


def _texts_of(
    spool: Any, units: list[tuple[Any, ...]], locale: str | None, **options: Any
) -> list[str]:
    with spool:
        for *group, unit_id, unit in units:
            if unit.plural is None:
                spool.add_singular(unit_id, unit)
            else:
                suffix = po._plural_suffix(unit_id)
                spool.add_plural(
                    group[0] if group else suffix[0] if suffix else unit_id, unit_id, unit
                )
        spool.finish()
        return list(spool.rendered_entries(locale, cancellation=None, **options))


def _python_only(spool: Any) -> Any:
    spool._render_unit = lambda *args: None
    spool._render_rows = _rows_handed_back
    return spool


# A document held in memory keeps its entries there, a streamed one in SQLite; plain
# units are built natively, the rest by the rules in Python: all fold and render alike.
@pytest.mark.parametrize(
    ("units", "locale", "nplurals"),
    [
        pytest.param(
            [("S1", Data(source="S1", target="T1", extensions={"flags": "c-format"})),
             ("a[0]", form("a", "A0")), ("S2", Data(source="S2")), ("a[1]", form("a", "A1"))],
            None, None, id="forms-apart",
        ),
        pytest.param(
            [("x[0]", Data(source="x", target="a", plural=Plural(""))),
             ("x[1]", Data(source="x", target="b", plural=Plural("apples"))),
             ("x[2]", Data(source="x", target="c", plural=Plural("pears")))],
            None, None, id="late-plural-source",
        ),
        pytest.param(
            [("n[1]", form("n", "other", PluralCategory.OTHER)),
             ("n[0]", form("n", "one", PluralCategory.ONE)),
             ("n[5]", form("n", "", gettext_index="5"))],
            "ru", 3, id="categories-and-nplurals",
        ),
        pytest.param(
            [("e[0]", Data(source="", plural=Plural("es"))), ("k", Data(source="k"))],
            "de", 2, id="bare-plural-left-out",
        ),
        pytest.param(
            [("g", "x", form("x", "base")), ("g", "y", form("x", "other", PluralCategory.OTHER)),
             ("o", Data(source="o", extensions={"po_obsolete": "yes"}))],
            "de", 2, id="unresolved-first-and-obsolete",
        ),
        pytest.param(
            [("ctx\x04f[0]", Data("f", "F", status=DRAFT, plural=Plural("fs"),
                                   comments=[Comment("note"), Comment("tr", extensions=TRANSLATOR)],
                                   extensions={"references": "a.c:1 b.c", "flags": "c-format"})),
             ("ctx\x04f[1]", Data("fs", "Fs", plural=Plural("fs")))],
            "de", 2, id="context-comments-fuzzy",
        ),
        pytest.param(
            [("id[0]", Data("p", "P", plural=Plural("ps"), extensions={"movra_unit_id": "own"})),
             ("id[1]", Data("ps", "Ps", plural=Plural("ps"))),
             ("q\x01[0]", Data("q\x01", plural=Plural("qs"))),
             ("m[0]", Data("m", plural=Plural("ms"), extensions={"po_msgid": "m"}))],
            None, None, id="markers",
        ),
        pytest.param(
            [("b[0]", Data("b", "B", plural=Plural("bs"), extensions={"po_previous": 'msgid "a"'})),
             ("b[1]", Data("bs", "Bs", plural=Plural("bs"))),
             ("c[0]", Data("c", "x" * 70000, plural=Plural("cs")))],
            None, None, id="left-to-python",
        ),
    ],
)  # fmt: skip
def test_every_spool_road_renders_alike(units, locale, nplurals, monkeypatch):
    options = {"preserve_gettext_indexes": False, "nplurals": nplurals}
    roads = [
        po._PoExportSpool(locale),
        _python_only(po._PoExportSpool(locale)),
        _po_spool._PoMemorySpool(locale),
        _python_only(_po_spool._PoMemorySpool(locale)),
    ]
    texts = [_texts_of(spool, units, locale, **options) for spool in roads]
    assert texts[0]
    assert all(text == texts[0] for text in texts[1:])
    # A streamed catalogue moves to SQLite at once, after some entries, or never.
    for budget in (0, 150, 10**9):
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
        streamed = _po_spool._PoStreamSpool(locale)
        assert _texts_of(streamed, units, locale, **options) == texts[0]
        assert (streamed._disk is None) == (budget == 10**9)


def test_natively_built_plural_entries_are_spooled_as_built_in_python():
    units = [
        ("g[0]", Data("g", "G", status=DRAFT, plural=Plural(""), comments=[Comment("c")],
                      extensions={"references": "a.c:1", "flags": "c-format"})),
        ("g[1]", Data("gs", "Gs", plural=Plural("gs"))),
    ]  # fmt: skip
    options = {"preserve_gettext_indexes": False, "nplurals": 2, "cancellation": None}
    entries = []
    for spool in (po._PoExportSpool("de"), _python_only(po._PoExportSpool("de"))):
        with spool:
            for unit_id, unit in units:
                spool.add_plural("g", unit_id, unit)
            spool.finish()
            entries.append(list(spool.entries("de", **options)))
            heads = spool._connection.execute("SELECT head FROM entries").fetchall()
            assert [head is not None for (head,) in heads] == [len(entries) == 1]
    assert entries[0] == entries[1]
    assert entries[0][0].msgid_plural == "gs"


def test_the_memory_spool_refuses_a_translated_bare_plural():
    units = [("e[0]", Data(source="", plural=Plural("es"))), ("e[1]", form("es", "ts"))]
    for spool in (po._PoExportSpool(None), _po_spool._PoMemorySpool(None)):
        with pytest.raises(ValueError, match="empty source and no context: e"):
            _texts_of(spool, units, None, preserve_gettext_indexes=False, nplurals=None)


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("budget", [0, 10**9])
def test_a_translated_form_of_a_bare_plural_is_refused(tmp_path, monkeypatch, streamed, budget):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    units = [("e[0]", Data(source="", plural=Plural("es"))), ("S", Data("S")),
             ("e[1]", form("es", "ts"))]  # fmt: skip
    fields = {"source_locale": "en", "target_locale": "de"}
    document: Any = (
        StreamingStructure(items=iter(units), **fields)
        if streamed
        else BaseStructure(data=dict(units), **fields)
    )
    with pytest.raises(ValueError, match="empty source and no context: e"):
        po.export_po(document, tmp_path / "out.po")
    assert not (tmp_path / "out.po").exists()


# ---------------------------------------------------------------------------
# Native entries of plain singular units

TRANSLATED = TranslationStatus.TRANSLATED
NATIVE_UNITS = [
    pytest.param("Hello", Data("Hello", "Hallo"), "de", False, id="plain"),
    pytest.param("k", Data("Hello", "Hallo"), None, False, id="marker"),
    pytest.param("menu\x04Open", Data("Open", "Öffnen"), "de", False, id="context-in-id"),
    pytest.param(
        "menu\x04Open", Data("Open", extensions={"po_msgctxt": None}), None, False,
        id="context-cleared",
    ),
    pytest.param(
        "a\x01b", Data("a\x01b", "t\a\b\f\v\x7f\t\r\n\"\\"), None, False,
        id="escapes-and-non-xml-id",
    ),
    pytest.param(
        "id", Data("S", extensions={"po_msgid": "M", "movra_unit_id": "own"}), None, False,
        id="own-id",
    ),
    pytest.param("id", Data("S", extensions={"po_msgid": "M"}), None, False, id="read-msgid"),
    pytest.param(
        "id",
        Data("S", comments=[Comment("one\r\ntwo\rthree\n"), Comment("tr", extensions=TRANSLATOR),
                            Comment("keyed", context_key="ctx"), Comment("tr2", extensions=TRANSLATOR)]),
        None, False, id="comments",
    ),
    pytest.param(
        "S",
        Data("S", "unit", targets={"de": TargetData("de-text", status=DRAFT),
                                   "fr": TargetData("fr-text")}),
        "de", False, id="selected-target-draft",
    ),
    pytest.param(
        "S", Data("S", "unit", status=DRAFT, targets={"fr": TargetData("fr-text")}), "de", False,
        id="missing-target-falls-back",
    ),
    pytest.param("S", Data("S", targets={"fr": TargetData("only")}), None, False, id="one-target"),
    pytest.param(
        "S", Data("S", extensions={"flags": " c-format,fuzzy,, no-wrap \x1f,python-format"}),
        None, False, id="flags",
    ),
    pytest.param(
        "S", Data("S", extensions={"references": "a,b.c:3 d.c:4, e.c , f:\tg.c:1:2 ,"}),
        None, False, id="references",
    ),
    pytest.param(
        "S", Data("T", extensions={"po_msgid": "S"}), None, True, id="as-source-translation",
    ),
    pytest.param(
        "S", Data("S", extensions={"po_msgid": "S"}), None, True, id="as-source-fallback",
    ),
    pytest.param(
        "S", Data("S", status=TRANSLATED, extensions={"po_msgid": "S"}), None, True,
        id="as-source-equal-translated",
    ),
    pytest.param("S", Data("S", "kept"), None, True, id="as-source-with-target"),
]  # fmt: skip


@pytest.mark.parametrize(("unit_id", "unit", "locale", "as_source"), NATIVE_UNITS)
def test_native_entries_match_the_exporter(unit_id, unit, locale, as_source):
    from movra._movra_native import render_po_unit

    entry, size, _optional = _po_entries._build_checked_entry(
        unit_id, unit, None, locale, read_as_source=as_source
    )
    made = render_po_unit(unit_id, unit, locale, as_source, True)
    assert made is not None
    assert made[0] == _po_render._render_validated_entry(entry)
    assert made[1:] == (
        entry.msgctxt, entry.msgid, entry.msgstr, entry.comment, entry.tcomment,
        entry.flags, entry.occurrences, size,
    )  # fmt: skip
    assert render_po_unit(unit_id, unit, locale, as_source) == made[0]


# The exporter's own rules take these: its errors, its line budget, its special entries.
@pytest.mark.parametrize(
    "unit",
    [
        pytest.param(Data("S", extensions={"po_previous": 'msgid "old"'}), id="previous"),
        pytest.param(Data("S", extensions={"po_obsolete": "yes"}), id="obsolete"),
        pytest.param(Data("S", extensions={"obsolete": "no"}), id="obsolete-false"),
        pytest.param(Data(""), id="bare"),
        pytest.param(Data("S", extensions={"flags": "c-format,\u00a0x"}), id="flags-beyond-ascii"),
        pytest.param(Data("S", extensions={"references": "a.c:1\u2028b.c"}), id="refs-beyond-ascii"),
        pytest.param(Data("S", extensions={"flags": 1}), id="flags-not-text"),
        pytest.param(Data("S", extensions={"po_msgid": None}), id="msgid-none"),
        pytest.param(Data("S", "x" * 70000), id="long"),
        pytest.param(Data("S\ud800"), id="surrogate"),
        pytest.param(Data("S", extensions={"movra_unit_id": None}), id="own-id-none"),
    ],
)  # fmt: skip
def test_native_entries_leave_the_rest_to_the_exporter(unit):
    from movra._movra_native import render_po_unit

    assert render_po_unit("S", unit, None, False) is None


# ---------------------------------------------------------------------------
# Native runs of plain singular units, and plural entries from their forms


def _runs(items: list[Any], locale: str | None, as_source: bool, limit: int) -> list[Any]:
    """What `render_po_units` gives over ``items``, call by call, until their end."""
    from movra._movra_native import render_po_units

    source = iter(items)
    calls = []
    while True:
        text, count, state, left = render_po_units(source, locale, as_source, limit)
        calls.append((text, count, state, left))
        if state == 2:
            return calls


@pytest.mark.parametrize("limit", [1, 200, 10**9])
@pytest.mark.parametrize(("locale", "as_source"), [("de", False), (None, False), (None, True)])
def test_native_runs_render_as_single_entries(locale, as_source, limit):
    from movra._movra_native import render_po_unit

    items = [
        (case.values[0], case.values[1])
        for case in NATIVE_UNITS
        if case.values[2:] == (locale, as_source)
    ]
    assert items
    calls = _runs(items, locale, as_source, limit)
    assert all(state != 1 for _text, _count, state, _left in calls)
    assert sum(count for _text, count, _state, _left in calls) == len(items)
    texts = [text for text, count, _state, _left in calls if count]
    singles = [render_po_unit(unit_id, unit, locale, as_source) for unit_id, unit in items]
    assert "\n".join(texts) == "\n".join(singles)
    if limit == 1:
        assert texts == singles


class _Pair(tuple):  # noqa: SLOT001 - a tuple subclass, as a caller may give
    pass


class _Id(str):  # noqa: SLOT000
    pass


# Anything but a plain singular unit goes back to the exporter, as the very item.
@pytest.mark.parametrize(
    "item",
    [
        pytest.param(("h", Data("", extensions={"xliff_restype": "x-gettext-domain-header"})),
                     id="header"),
        pytest.param(("h", Data("h", extensions={"xliff_restype": 1})), id="restype-not-text"),
        pytest.param(("p[0]", form("p", "P")), id="plural"),
        pytest.param(_Pair(("t", Data("t"))), id="tuple-subclass"),
        pytest.param((_Id("s"), Data("s")), id="id-subclass"),
        pytest.param(("a", Data("a"), 3), id="triple"),
        pytest.param(None, id="not-a-pair"),
        pytest.param(("a", "text"), id="not-data"),
        pytest.param(("S", Data("S", extensions={"po_previous": 'msgid "old"'})), id="previous"),
        pytest.param(("S", Data("S", extensions={"po_obsolete": "yes"})), id="obsolete"),
        pytest.param(("S", Data("S", "x" * 70000)), id="long"),
        pytest.param(("", Data("")), id="bare"),
    ],
)  # fmt: skip
def test_a_run_hands_back_what_it_does_not_take(item):
    from movra._movra_native import render_po_unit

    items = [("a", Data("a", "A")), item, ("b", Data("b", "B"))]
    calls = _runs(items, "de", False, 10**9)
    assert calls == [
        (render_po_unit("a", items[0][1], "de", False), 1, 1, item),
        (render_po_unit("b", items[2][1], "de", False), 1, 2, None),
    ]
    assert calls[0][3] is item


def test_a_run_checks_before_each_pull_and_passes_errors_on():
    from movra._movra_native import render_po_units

    checks = []

    def check() -> None:
        checks.append(len(checks))
        if len(checks) == 3:
            raise KeyboardInterrupt

    units = iter([(str(i), Data(str(i))) for i in range(5)])
    with pytest.raises(KeyboardInterrupt):
        render_po_units(units, None, False, 10**9, check)
    assert next(units)[0] == "2"

    def failing() -> Any:
        yield "a", Data("a")
        raise LookupError("gone")

    with pytest.raises(LookupError, match="gone"):
        render_po_units(failing(), None, False, 10**9)
    with pytest.raises(TypeError, match="iterator"):
        render_po_units([("a", Data("a"))], None, False, 1)


def _rule_plural(
    head: str, size: int, plural: str, base: str, forms: Any, locale: Any, nplurals: Any
) -> str:
    categories = _po_spool._PoExportSpool._category_indexes(locale, False)
    translations = _po_spool._plural_translations(iter(forms), base, categories, nplurals, None)
    return _po_spool._render_plural_tail(head, size, plural, translations)


ONE, OTHER, FEW = "one", "other", "few"
NATIVE_PLURALS = [
    pytest.param([(None, None, None, "a"), (None, None, 1, "b")], "de", 2, id="suffixes"),
    pytest.param([(None, OTHER, None, "o"), (None, ONE, None, "e")], "de", 2, id="categories"),
    pytest.param([(None, FEW, 0, "f"), (None, OTHER, 1, "o")], "de", 2, id="category-unknown-to-locale"),
    pytest.param([(None, ONE, None, "e"), (None, FEW, None, "f"), (None, OTHER, None, "o")],
                 "ru", 3, id="ru"),
    pytest.param([(1, None, None, "x"), (0, None, 4, "y")], None, None, id="explicit"),
    pytest.param([(None, None, 1, "one")], None, None, id="first-resolved"),
    pytest.param([(None, None, None, "only")], "de", 2, id="first-unresolved"),
    pytest.param([], "de", 2, id="no-forms"),
    pytest.param([(None, None, 5, "")], "de", 2, id="past-count-empty"),
    pytest.param([(None, None, 5, "kept")], "de", 2, id="past-count-kept"),
    pytest.param([(None, None, 3, "gap")], None, None, id="gaps-filled"),
    pytest.param([(None, None, 0, "a"), (None, None, 0, "b")], "de", 2, id="repeat"),
    pytest.param([(None, None, 0, 'q"\\\n\t')], "de", 0, id="no-forms-counted"),
    pytest.param([(None, None, 1, "é\U0001f600")], "de", 1, id="past-one"),
    pytest.param([(None, None, 0, "a"), (None, None, 1, "b")], "de", 10**19, id="count-past-64-bits"),
]  # fmt: skip


@pytest.mark.parametrize(("forms", "locale", "nplurals"), NATIVE_PLURALS)
@pytest.mark.parametrize("base", ["", "base"])
def test_native_plural_entries_match_the_rules(forms, locale, nplurals, base):
    from movra._movra_native import render_po_plural

    categories = _po_spool._by_value(_po_spool._PoExportSpool._category_indexes(locale, False))
    head = '#. c\nmsgid "m"\n'
    made = render_po_plural(head, 4, "ms", base, forms, categories, nplurals)
    assert made == _rule_plural(head, 4, "ms", base, forms, locale, nplurals)


# Errors and long lines stay with the rules.
@pytest.mark.parametrize(
    ("forms", "head_size", "error"),
    [
        pytest.param([(None, None, i, "t") for i in range(300)], 0, "256-form", id="too-many"),
        pytest.param([(None, None, 300, "t")], 0, None, id="index-past-the-gapless-run"),
        pytest.param([(None, None, 0, "x" * 70000)], 0, None, id="long"),
        pytest.param([(None, None, 0, "a"), (None, None, 1, "x" * 16777216), (None, None, 1, "b")],
                     0, "plural translations exceed", id="too-large-until-replaced"),
        pytest.param([(None, None, 0, "x")], 16777216, "rendering limit", id="entry-too-large"),
        pytest.param([(None, None, 0, "\ud800")], 0, "surrogate", id="surrogate"),
        pytest.param([("1", None, None, "x")], 0, None, id="index-as-text"),
    ],
)
def test_native_plural_entries_leave_the_rest_to_the_rules(forms, head_size, error):
    from movra._movra_native import render_po_plural

    assert render_po_plural('msgid "m"\n', head_size, "ms", "", forms, {}, None) is None
    if error is None:
        assert _rule_plural('msgid "m"\n', head_size, "ms", "", forms, None, None)
    else:
        with pytest.raises(ValueError, match=error):
            _rule_plural('msgid "m"\n', head_size, "ms", "", forms, None, None)


def _rule_form(unit_id: str, unit: Data, locale: str | None) -> tuple[Any, ...]:
    """What the rules make of a plural form, in the order `po_plural_form` gives it."""
    suffix = _po_entries._plural_suffix(unit_id)
    extensions = unit.extensions
    entry_index = _po_entries._text_extension(extensions, "po_entry_index")
    if entry_index is not None:
        group = "po-entry-" + entry_index
    else:
        group = unit_id if suffix is None else suffix[0]
    assert unit.plural is not None
    if "po_msgid_plural" in extensions:
        source = _po_entries._required_text_extension(extensions, "po_msgid_plural")
    else:
        source = unit.plural.variant
    category = unit.plural.category
    return (
        group,
        unit_id if suffix is None else suffix[0],
        source,
        _po_entries._explicit_gettext_index(unit),
        None if category is None else PluralCategory(category).value,
        None if suffix is None else suffix[1],
        _po_entries.unit_translation(unit, locale, unit_id=unit_id),
    )


def plural_of(
    target: str = "",
    category: PluralCategory | None = None,
    form_extensions: dict[str, Any] | None = None,
    **extensions: Any,
) -> Data:
    plural = Plural("ps", category=category, extensions=form_extensions or {})
    return Data("s", target, plural=plural, extensions=extensions)


NATIVE_FORMS = [
    pytest.param("a[1]", plural_of("T", PluralCategory.OTHER), "de", id="suffix-and-category"),
    pytest.param("a", plural_of(), None, id="no-suffix"),
    pytest.param("[0]", plural_of(), None, id="empty-base"),
    pytest.param("a[007]", plural_of(), None, id="leading-zeros"),
    pytest.param("a[4294967295]", plural_of(), None, id="largest-index"),
    pytest.param("a[1]x", plural_of(), None, id="text-after"),
    pytest.param("a[]", plural_of(), None, id="no-digits"),
    pytest.param("a]", plural_of(), None, id="no-bracket"),
    pytest.param("é[2]", plural_of(), None, id="base-outside-ascii"),
    pytest.param("a\u0663[1]", plural_of(), None, id="digit-outside-ascii-in-base"),
    pytest.param("a[b][3]", plural_of(), None, id="brackets-in-base"),
    pytest.param("k[1]", plural_of(po_entry_index="12", po_msgid_plural="own", gettext_index="1"),
                 None, id="read-entry"),
    pytest.param("k[1]", plural_of(po_entry_index=None, gettext_index=None), None, id="nones"),
    pytest.param("k", plural_of(form_extensions={"gettext_index": "2"}, gettext_index="1"),
                 None, id="form-index-first"),
    pytest.param("k", plural_of(form_extensions={"gettext_index": None}, gettext_index="1"),
                 None, id="form-index-none"),
    pytest.param("k", Data("s", "T", targets={"de": TargetData("D")}, plural=Plural("p")),
                 "de", id="selected-target"),
    pytest.param("k", Data("s", "T", targets={"fr": TargetData("F")}, plural=Plural("p")),
                 None, id="only-target"),
    pytest.param("k", Data("s", "T", targets={"fr": TargetData("F")}, plural=Plural("p")),
                 "de", id="target-not-selected"),
    pytest.param("k", Data("s", None, targets={"de": TargetData(None)}, plural=Plural("p")),
                 "de", id="no-translation"),
]  # fmt: skip


@pytest.mark.parametrize(("unit_id", "unit", "locale"), NATIVE_FORMS)
def test_native_plural_forms_read_as_the_rules(unit_id, unit, locale):
    from movra._movra_native import po_plural_form

    assert po_plural_form((unit_id, unit), locale) == _rule_form(unit_id, unit, locale)


# Whatever the rules might refuse, or read otherwise, is theirs.
@pytest.mark.parametrize(
    "item",
    [
        pytest.param(("a[99999999999]", plural_of()), id="index-too-large"),
        pytest.param(("a[\u0663]", plural_of()), id="digits-outside-ascii"),
        pytest.param(("a[\u06631]", plural_of()), id="digit-outside-ascii-first"),
        pytest.param(("a\n[1]", plural_of()), id="line-break"),
        pytest.param(("a", plural_of(gettext_index=" 1")), id="index-spaced"),
        pytest.param(("a", plural_of(gettext_index="x")), id="index-not-a-number"),
        pytest.param(("a", plural_of(gettext_index="4294967296")), id="index-past-largest"),
        pytest.param(("a", plural_of(gettext_index=1)), id="index-not-text"),
        pytest.param(("a", plural_of(po_entry_index=3)), id="entry-index-not-text"),
        pytest.param(("a", plural_of(po_msgid_plural=None)), id="plural-source-none"),
        pytest.param(("a", Data("s", plural=Plural("x" * 70000))), id="long-plural-source"),
        pytest.param(("a", plural_of("x" * 70000)), id="long-translation"),
        pytest.param(("a", plural_of(xliff_restype="x-gettext-domain-header")), id="header"),
        pytest.param(("a", Data("s", _Id("T"), plural=Plural("p"))), id="translation-subclass"),
        pytest.param(("a\ud800", plural_of()), id="lone-surrogate"),
        pytest.param(("a", Data("s")), id="singular"),
        pytest.param((_Id("a"), plural_of()), id="id-subclass"),
        pytest.param(_Pair(("a", plural_of())), id="tuple-subclass"),
        pytest.param(("a", plural_of(), 1), id="triple"),
        pytest.param(None, id="not-a-pair"),
    ],
)  # fmt: skip
def test_native_plural_forms_leave_the_rest_to_the_rules(item):
    from movra._movra_native import po_plural_form

    assert po_plural_form(item, None) is None


def _units_left_to_python(items: Any, locale: Any, as_source: Any, limit: Any, check: Any = None):
    for item in items:
        return "", 0, 1, item
    return "", 0, 2, None


def _spooled_left_to_python(items: Any, locale: Any, as_source: Any, check: Any, *lists: Any):
    counters = lists[-2]
    for item in items:
        return 1, item, *counters
    return 2, None, *counters


EXPORTED = [
    [("S1", Data("S1", "T1", extensions={"flags": "c-format"})), ("a[0]", form("a", "A0")),
     ("S2", Data("S2")), ("a[1]", form("a", "A1")), ("S3", Data("S3", "T3"))],
    [("h", Data("", "Project-Id-Version: x\n", extensions={"xliff_restype": "x-gettext-domain-header"})),
     ("k", Data("k", "K", comments=[Comment("note")])),
     ("n[1]", form("n", "other", PluralCategory.OTHER)), ("n[0]", form("n", "one", PluralCategory.ONE)),
     ("o", Data("o", extensions={"po_obsolete": "yes"})),
     ("p", Data("p", "P", extensions={"po_previous": 'msgid "q"'})),
     ("l", Data("l", "é" * 70000)), ("e[0]", Data("", plural=Plural("es")))],
    [(f"u{i}", Data(f"u{i}", f"t{i}", extensions={"references": f"a.c:{i}"})) for i in range(40)]
    + [(f"g{i % 3}[{i % 2}]", form(f"g{i % 3}", f"G{i}")) for i in range(12)]
    + [("z", Data("z"))],
    # Forms as read from a catalogue, far apart; a group whose first form is not plain.
    [(f"r{i}[{i % 2}]", form(f"r{i % 4}", f"R{i}", po_entry_index=str(i % 4), po_msgid_plural=f"rs{i % 4}",
                             gettext_index=str(i % 2))) for i in range(8)]
    + [("m[0]", form("m", "M0", po_obsolete="yes")), ("S", Data("S")), ("m[1]", form("m", "M1")),
       ("m[2]", form("m", "M2", PluralCategory.FEW)), ("é[1]", form("é", "E1")),
       ("é[0]", form("é", "E0", gettext_index="0"))],
]  # fmt: skip


@pytest.mark.parametrize("units", EXPORTED)
@pytest.mark.parametrize("locale", ["de", "ru"])
def test_native_runs_and_plurals_export_as_the_rules(tmp_path, monkeypatch, units, locale):
    import movra._movra_native as native

    def exported(name: str) -> list[bytes]:
        written = []
        for streamed in (False, True):
            for budget in (0, 300, 10**9):
                monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
                monkeypatch.setattr(_po_spool, "_RUN_LIMIT", budget or 1)
                fields = {"source_locale": "en", "target_locale": locale}
                if streamed:
                    document: Any = StreamingStructure(items=iter(units), **fields)
                else:
                    document = BaseStructure(data=dict(units), **fields)
                target = tmp_path / f"{name}-{streamed}-{budget}.po"
                po.export_po(document, target)
                written.append(target.read_bytes())
        return written

    native_road = exported("native")
    with monkeypatch.context() as patch:
        patch.setattr(native, "render_po_units", _units_left_to_python)
        patch.setattr(native, "render_po_plural", lambda *args: None)
        patch.setattr(native, "render_po_unit", lambda *args: None)
        patch.setattr(native, "po_plural_form", lambda *args: None)
        patch.setattr(native, "spool_po_units", _spooled_left_to_python)
        patch.setattr(native, "render_po_spool", _rows_handed_back)
        python_road = exported("python")
    assert len(set(native_road)) == 1
    assert native_road == python_road
    msgfmt_check(tmp_path / "native-False-0.po")


# Natively, fields are read from the records' slots as they stand: a default not made
# yet reads as empty and a dict the units of a parsed catalogue share is read where it
# is. Nothing read that way may reach a unit: each keeps fields of its own.
PARSED = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\\n"

#. extracted
#: a.c:1 b.c:2
#, c-format
msgid "one %d"
msgstr "eins %d"

#: a.c:1 b.c:2
#, c-format
msgid "two"
msgstr "zwei"

#, fuzzy
msgctxt "menu"
msgid "file"
msgid_plural "files"
msgstr[0] "Datei"
msgstr[1] "Dateien"
"""


def _unmade_units() -> list[tuple[str, Data]]:
    plurals = [(f"n[{i}]", Data("n", f"N{i}", plural=Plural("ns", category=category)))
               for i, category in enumerate(PluralCategory)]  # fmt: skip
    return [("S", Data("S")), ("t", Data("t", targets={"de": TargetData("T")})),
            ("c", Data("c", "C", comments=[Comment("note"), Comment("tr", extensions=TRANSLATOR)])),
            *plurals, ("Z", Data("Z", "z"))]  # fmt: skip


@pytest.mark.parametrize("source", ["unmade", "parsed"])
def test_fields_read_natively_as_they_stand(tmp_path, monkeypatch, source):
    import movra._movra_native as native
    import movra.parse

    if source == "parsed":
        (tmp_path / "in.po").write_text(PARSED, encoding="utf-8")
        units = list(movra.parse.po(tmp_path / "in.po", "en", "de").data.items())
    else:
        units = _unmade_units()

    def exported(name: str) -> list[bytes]:
        written = []
        for streamed in (False, True):
            for budget in (0, 10**9):
                monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
                fields = {"source_locale": "en", "target_locale": "de"}
                if streamed:
                    document: Any = StreamingStructure(items=iter(units), **fields)
                else:
                    document = BaseStructure(data=dict(units), **fields)
                target = tmp_path / f"{name}-{streamed}-{budget}.po"
                po.export_po(document, target)
                written.append(target.read_bytes())
        return written

    native_road = exported("native")
    with monkeypatch.context() as patch:
        for name in ("render_po_plural", "render_po_unit", "po_plural_form"):
            patch.setattr(native, name, lambda *args: None)
        patch.setattr(native, "render_po_units", _units_left_to_python)
        patch.setattr(native, "spool_po_units", _spooled_left_to_python)
        patch.setattr(native, "render_po_spool", _rows_handed_back)
        python_road = exported("python")
    assert len(set(native_road)) == 1
    assert native_road == python_road
    assert native_road == exported("again")
    for unit_id, unit in units:
        unit.extensions["mark"] = unit_id
        unit.targets.setdefault("xx", TargetData(unit_id))
        unit.comments.append(Comment(unit_id))
        if unit.plural is not None:
            unit.plural.extensions["mark"] = unit_id
        for comment in unit.comments:
            comment.extensions.setdefault("mark", unit_id)
    for unit_id, unit in units:
        assert unit.extensions["mark"] == unit_id
        assert unit.targets["xx"].text == unit_id
        assert [c.context for c in unit.comments].count(unit_id) == 1
        assert unit.plural is None or unit.plural.extensions["mark"] == unit_id
        assert all(c.extensions["mark"] == unit_id for c in unit.comments)


@record
class _Kind:
    name: str | None = None


@record
class _KindedComment:
    context: str
    context_key: str | None = None
    extensions: _Kind = field(default_factory=_Kind)


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_record_class_of_other_defaults_is_read_as_it_reads(tmp_path, streamed):
    # Its extensions wait as a record, not as a dict: the rules fail on it alike.
    units = [("k", Data("s", comments=[_KindedComment("hello")]))]
    fields = {"source_locale": "en", "target_locale": "de"}
    if streamed:
        document: Any = StreamingStructure(items=iter(units), **fields)
    else:
        document = BaseStructure(data=dict(units), **fields)
    with pytest.raises(AttributeError, match="'_Kind' object has no attribute 'get'"):
        po.export_po(document, tmp_path / "out.po")
    assert not (tmp_path / "out.po").exists()
