"""Documents written natively as PO (export_base_po) and, from PO, as TMX or XLIFF."""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from movra._movra_native import export_base_po, export_base_po_interchange
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    TargetData,
    TranslationStatus,
)
from tests.export._po_checks import msgfmt_check as check_with_msgfmt

FIXED = '"Content-Type: text/plain; charset=UTF-8\\n"\n"Content-Transfer-Encoding: 8bit\\n"\n'
# What a stored header gains: Content-Type, never Content-Transfer-Encoding.
STORED_FIXED = '"Content-Type: text/plain; charset=UTF-8\\n"\n'
HEADER_DE = 'msgid ""\nmsgstr ""\n' + FIXED + '"Language: de\\n"\n\n'


def doc(
    data: dict[str, Data] | None = None,
    target: str | None = "de",
    targets: tuple[str, ...] | None = None,
    **extensions: str,
) -> BaseStructure:
    if targets is None:
        targets = (target,) if target else ()
    return BaseStructure("en", target, data or {}, targets, extensions=extensions)


def export(tmp_path: Path, document: BaseStructure, mode: str = "auto") -> tuple[Any, str]:
    path = tmp_path / "out.po"
    count = export_base_po(document, str(path), mode)
    return count, path.read_text(encoding="utf-8") if path.exists() else ""


def entries_of(text: str) -> str:
    """The text after the header entry."""
    return text.split("\n\n", 1)[1]


def stand_in(**fields: Any) -> SimpleNamespace:
    """A document read by attribute only, with fields a BaseStructure would refuse."""
    values = {
        "source_locale": "en",
        "target_locale": "de",
        "target_locales": ("de",),
        "extensions": {},
        "data": {},
    }
    return SimpleNamespace(**{**values, **fields})


def po(**kw: str) -> dict[str, str]:
    return dict(kw)


# ---- the header ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("extensions", "target", "expected"),
    [
        pytest.param({}, "de", HEADER_DE, id="fixed-fields-only"),
        pytest.param(
            po(
                po_metadata_json=json.dumps(
                    {"Project-Id-Version": "p 1", "Language": "fr", "Content-Type": "text/x"}
                )
            ),
            "de",
            'msgid ""\nmsgstr ""\n"Project-Id-Version: p 1\\n"\n"Language: de\\n"\n'
            '"Content-Type: text/plain; charset=UTF-8\\n"\n\n',
            id="stored-fields-in-order-fixed-ones-in-place",
        ),
        pytest.param(
            po(po_metadata_json='{"Language": "fr"}'),
            None,
            'msgid ""\nmsgstr ""\n"Language: fr\\n"\n' + STORED_FIXED + "\n",
            id="no-target-keeps-stored-language",
        ),
        pytest.param(
            po(**{"property.x_po_metadata_json": '{"X-A": "1"}'}),
            None,
            'msgid ""\nmsgstr ""\n"X-A: 1\\n"\n' + STORED_FIXED + "\n",
            id="property-alias",
        ),
        pytest.param(
            po(po_header_translator_comments="", po_header_extracted_comments="a\n"),
            "de",
            "# \n#. a\n#. \n" + HEADER_DE,
            id="empty-and-trailing-comment-lines",
        ),
        pytest.param(
            po(po_header_flags="", **{"property.x_po_header_flags": "fuzzy"}),
            "de",
            "#, \n" + HEADER_DE,
            id="first-flag-key-wins-even-empty",
        ),
        pytest.param(
            po(po_header_flags="fuzzy\n c-format", po_header_previous='msgid "x"'),
            "de",
            '#, fuzzy,  c-format\n#| msgid "x"\n' + HEADER_DE,
            id="flags-one-per-line-untrimmed-previous-verbatim",
        ),
        pytest.param(
            po(po_metadata_json='{"A": "tab\\there \\"q\\" \\\\ \\u00e9"}'),
            None,
            'msgid ""\nmsgstr ""\n"A: tab\\there \\"q\\" \\\\ é\\n"\n' + STORED_FIXED + "\n",
            id="field-escapes",
        ),
    ],
)
def test_header_bytes(tmp_path, extensions, target, expected):
    count, text = export(tmp_path, doc(target=target, **extensions))
    assert (count, text) == (0, expected)
    check_with_msgfmt(tmp_path / "out.po")


@pytest.mark.parametrize(
    "stored",
    ['{"A": 1}', '["A"]', "{'A': 'b'}", '{"A": "b"} x', '{"A": null}', '{"A": {"b": "c"}}', ""],
)
def test_invalid_stored_metadata_writes_nothing(tmp_path, stored):
    path = tmp_path / "out.po"
    with pytest.raises(ValueError, match="^invalid po_metadata_json extension: .+"):
        export_base_po(doc(po_metadata_json=stored), str(path))
    assert not path.exists()


def header_unit(text: str, *comments: Comment, target: str | None = None) -> Data:
    return Data(
        text,
        target=target,
        comments=list(comments),
        extensions={"xliff_restype": "x-gettext-domain-header"},
    )


def test_header_units_replace_fields_and_add_comments(tmp_path):
    data = {
        "h1": header_unit("ignored", target="Language: pt\nX-Custom: 1\nno colon here\n"),
        "One": Data("One", targets={"de": TargetData("Eins")}),
        "h2": header_unit("", Comment("from h2", extensions={"po_comment_kind": "translator"})),
        "h3": header_unit("", Comment("extracted")),
    }
    count, text = export(
        tmp_path, doc(data, po_metadata_json='{"Old": "gone"}', po_header_extracted_comments="")
    )
    assert count == 1
    assert text == (
        "# from h2\n#. \n#. extracted\n"
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"X-Custom: 1\\n"\n'
        + STORED_FIXED
        + '"X-Movra-Unit-Ids: msgctxt\\n"\n\n'
        'msgid "One"\nmsgstr "Eins"\n\n'
    )
    check_with_msgfmt(tmp_path / "out.po")


# ---- entries ---------------------------------------------------------------------------


def plural(variant: str, index: str) -> Plural:
    return Plural(variant, extensions={"gettext_index": index})


APPLES = {
    "apple[0]": Data("apple", plural=plural("apples", "0"), targets={"de": TargetData("Apfel")}),
    "apple[1]": Data("apples", plural=plural("apples", "1"), targets={"de": TargetData("Äpfel")}),
}


@pytest.mark.parametrize(
    ("data", "extensions", "mode", "expected"),
    [
        pytest.param(
            {"abc": Data("One")},
            {},
            "auto",
            '#. movra-unit-id-v1:616263\nmsgctxt "abc"\nmsgid "One"\nmsgstr ""\n\n',
            id="marker-for-an-id-that-is-not-the-msgid",
        ),
        pytest.param(
            {"One": Data("One")}, {}, "auto", 'msgid "One"\nmsgstr ""\n\n', id="id-is-msgid"
        ),
        pytest.param(
            {"One": Data("One", extensions=po(po_msgctxt=""))},
            {},
            "auto",
            '#. movra-unit-id-v1:4f6e65\nmsgctxt ""\nmsgid "One"\nmsgstr ""\n\n',
            id="empty-context-needs-the-marker",
        ),
        pytest.param(
            {"x": Data("One", extensions=po(po_msgid="Other"))},
            {},
            "auto",
            'msgid "Other"\nmsgstr ""\n\n',
            id="po-msgid-without-unit-id-never-marked",
        ),
        pytest.param(
            {"x": Data("One", extensions=po(po_msgid="Other", movra_unit_id="Other"))},
            {},
            "auto",
            'msgid "Other"\nmsgstr ""\n\n',
            id="kept-unit-id-reproduced",
        ),
        pytest.param(
            {"menu\x04Open": Data("ignored")},
            {},
            "auto",
            '#. movra-unit-id-v1:6d656e75044f70656e\nmsgctxt "menu"\nmsgid "Open"\nmsgstr ""\n\n',
            id="context-separator-in-the-id",
        ),
        pytest.param(
            {"a\x01b": Data("a\x01b")},
            {},
            "auto",
            '#. movra-unit-id-v1:610162\nmsgctxt "a\x01b"\nmsgid "a\x01b"\nmsgstr ""\n\n',
            id="msgid-outside-xml-is-marked-and-written-raw",
        ),
        pytest.param(
            {"key": Data("source", target="Ziel")},
            {},
            "target_as_source",
            'msgid "key"\nmsgstr "Ziel"\n\n',
            id="target-as-source-msgid-is-the-id",
        ),
        pytest.param(
            {"k": Data("k", comments=[Comment("c", context_key="ctx")])},
            {},
            "auto",
            '#. c\n#. movra-unit-id-v1:6b\nmsgctxt "ctx"\nmsgid "k"\nmsgstr ""\n\n',
            id="comment-context-key-last-fallback",
        ),
        pytest.param(
            {
                "k": Data(
                    'a\nb\t"c\\ \x08\x07\x0b\x0c\r',
                    extensions=po(po_msgid='a\nb\t"c\\ \x08\x07\x0b\x0c\r'),
                )
            },
            {},
            "auto",
            'msgid "a\\nb\\t\\"c\\\\ \\b\\a\\v\\f\\r"\nmsgstr ""\n\n',
            id="escapes-on-one-line",
        ),
        pytest.param(
            {
                "k": Data(
                    "k",
                    extensions=po(
                        references="src/a.c:10, b.c d.c:7 e.c:x",
                        flags="c-format,  ,no-wrap, fuzzy",
                        po_previous='msgctxt "c"\r\nmsgid "old"\n',
                    ),
                    comments=[
                        Comment("line one\nline two", extensions={"po_comment_kind": "translator"}),
                        Comment("dev"),
                    ],
                )
            },
            {},
            "auto",
            "# line one\n# line two\n#. dev\n#: src/a.c:10 b.c d.c:7 e.c:x\n"
            '#, c-format, no-wrap\n#| msgctxt "c"\n#| msgid "old"\nmsgid "k"\nmsgstr ""\n\n',
            id="comments-references-flags-previous",
        ),
        pytest.param(
            {
                "k": Data(
                    "k",
                    comments=[
                        Comment('a\rmsgid "x"\r\nb', extensions={"po_comment_kind": "translator"}),
                        Comment("dev\rmsgstr"),
                    ],
                )
            },
            {},
            "auto",
            '# a\n# msgid "x"\n# b\n#. dev\n#. msgstr\nmsgid "k"\nmsgstr ""\n\n',
            id="lone-carriage-return-ends-a-comment-line",
        ),
        pytest.param(
            {"k": Data("k", extensions=po(po_obsolete="1", obsolete="true"))},
            {},
            "auto",
            'msgid "k"\nmsgstr ""\n\n',
            id="obsolete-written-plain",
        ),
        pytest.param(
            APPLES,
            po(po_metadata_json='{"Plural-Forms": "nplurals=2; plural=n != 1;"}'),
            "auto",
            'msgid "apple"\nmsgid_plural "apples"\nmsgstr[0] "Apfel"\nmsgstr[1] "Äpfel"\n\n',
            id="plural-forms-regrouped",
        ),
        pytest.param(
            APPLES,
            po(po_metadata_json='{"Plural-Forms": "nplurals=1; plural=0;"}'),
            "auto",
            'msgid "apple"\nmsgid_plural "apples"\nmsgstr[0] "Apfel"\nmsgstr[1] "Äpfel"\n\n',
            id="translated-forms-past-nplurals-kept",
        ),
        pytest.param(
            {
                **APPLES,
                "apple[1]": Data(
                    "apples", plural=plural("apples", "1"), targets={"de": TargetData("")}
                ),
            },
            po(po_metadata_json='{"Plural-Forms": "nplurals=1; plural=0;"}'),
            "auto",
            'msgid "apple"\nmsgid_plural "apples"\nmsgstr[0] "Apfel"\n\n',
            id="empty-forms-past-nplurals-dropped",
        ),
        pytest.param(
            {
                "x[0]": Data("one", plural=Plural(""), targets={"de": TargetData("eins")}),
                "x[3]": Data("three", plural=Plural(""), targets={"de": TargetData("drei")}),
            },
            po(po_metadata_json='{"Plural-Forms": "nplurals=4; plural=n % 4;"}'),
            "auto",
            '#. movra-unit-id-v1:78\nmsgctxt "x"\nmsgid "one"\nmsgid_plural "one"\n'
            'msgstr[0] "eins"\nmsgstr[1] ""\nmsgstr[2] ""\nmsgstr[3] "drei"\n\n',
            id="plural-without-variant-keeps-its-forms-gaps-filled",
        ),
        pytest.param(
            {
                "A": Data("A", extensions=po(po_entry_index="7")),
                "b": Data("B", extensions=po(po_entry_index="7"), target="second"),
            },
            {},
            "auto",
            'msgid "A"\nmsgstr "second"\n\n',
            id="entry-index-groups-any-ids",
        ),
    ],
)
def test_entry_bytes(tmp_path, request, data, extensions, mode, expected):
    count, text = export(tmp_path, doc(data, **extensions), mode)
    assert entries_of(text) == expected
    assert count == expected.count("\nmsgid ") + expected.startswith("msgid ")
    # msgfmt refuses more forms than nplurals, which the writer keeps rather than lose.
    if "past-nplurals-kept" not in request.node.callspec.id:
        check_with_msgfmt(tmp_path / "out.po")


def forms(*indexes: int) -> str:
    return "".join(
        f'msgstr[{n}] "{"x" if n in indexes else ""}"\n' for n in range(max(indexes) + 1)
    )


@pytest.mark.parametrize(
    ("index", "nplurals", "written"),
    [
        pytest.param(
            1,
            64,
            forms(1) + "".join(f'msgstr[{n}] ""\n' for n in range(2, 64)),
            id="nplurals-at-the-padding-bound",
        ),
        pytest.param(1, 65, forms(1), id="nplurals-past-the-bound-only-gaps-filled"),
        pytest.param(1, 100000, forms(1), id="huge-nplurals-not-padded"),
        pytest.param(63, None, forms(63), id="highest-form-at-the-bound"),
        pytest.param(64, None, 'msgstr[64] "x"\n', id="form-past-the-bound-alone"),
        pytest.param(100000, None, 'msgstr[100000] "x"\n', id="huge-form-index"),
        pytest.param(4294967295, None, 'msgstr[4294967295] "x"\n', id="largest-form-index"),
    ],
)
def test_padding_of_plural_forms_is_bounded(tmp_path, index, nplurals, written):
    """A hostile form index or nplurals never makes the writer fill in billions of forms."""
    extensions = {}
    if nplurals is not None:
        extensions["po_metadata_json"] = json.dumps(
            {"Plural-Forms": f"nplurals={nplurals}; plural=0;"}
        )
    data = {f"k[{index}]": Data("k", plural=Plural("ks"), targets={"de": TargetData("x")})}
    count, text = export(tmp_path, doc(data, **extensions))
    assert count == 1
    assert entries_of(text) == 'msgid "k"\nmsgid_plural "ks"\n' + written + "\n"


@pytest.mark.parametrize(
    ("status", "flags"),
    [
        pytest.param(TranslationStatus.TRANSLATED, "#, c-format, no-wrap\n", id="translated"),
        pytest.param(TranslationStatus.DRAFT, "#, fuzzy, c-format, no-wrap\n", id="draft"),
    ],
)
def test_flag_items_and_fuzzy(tmp_path, status, flags):
    data = {"k": Data("k", status=status, extensions=po(flags="fuzzy, c-format, , no-wrap"))}
    assert entries_of(export(tmp_path, doc(data))[1]) == flags + 'msgid "k"\nmsgstr ""\n\n'


@pytest.mark.parametrize(
    ("unit", "target", "targets", "msgstr"),
    [
        pytest.param(
            Data("k", target="legacy", targets={"de": TargetData("de")}),
            "de",
            None,
            "legacy",
            id="legacy-target-first",
        ),
        pytest.param(Data("k", targets={"de": TargetData("")}), "de", None, "", id="exact-empty"),
        pytest.param(
            Data("k", targets={"fr": TargetData("fr")}),
            "de",
            None,
            "",
            id="another-locale-is-not-this-catalogue",
        ),
        pytest.param(
            Data("k", targets={"fr": TargetData("fr")}),
            None,
            (),
            "fr",
            id="single-target-without-requested-locale",
        ),
        pytest.param(
            Data("k", targets={"fr": TargetData("fr"), "it": TargetData("it")}),
            None,
            (),
            "",
            id="two-targets-without-requested-locale",
        ),
    ],
)
def test_translation_choice(tmp_path, unit, target, targets, msgstr):
    count, text = export(tmp_path, doc({"k": unit}, target=target, targets=targets))
    assert entries_of(text) == f'msgid "k"\nmsgstr "{msgstr}"\n\n'


def test_units_of_one_key_merge_comments_as_a_set(tmp_path):
    comments = [Comment(f"c{i}") for i in range(20)]
    data = {
        "A": Data("A", target="first", comments=[Comment("x"), Comment("x"), *comments[:10]]),
        "b": Data(
            "A",
            target="second",
            comments=[*comments, Comment("x")],
            extensions=po(po_entry_index="1"),
        ),
        "c": Data(
            "A",
            extensions=po(po_entry_index="1"),
            target="third",
            comments=[Comment("x"), Comment("new")],
        ),
    }
    data["A"].extensions["po_entry_index"] = "1"
    text = entries_of(export(tmp_path, doc(data))[1])
    lines = [f"#. {c}" for c in ["x", "x", *[f"c{i}" for i in range(20)], "new"]]
    assert text == "\n".join(lines) + '\nmsgid "A"\nmsgstr "third"\n\n'


# ---- results and failures --------------------------------------------------------------


def test_declines_without_a_target_locale_among_several(tmp_path):
    path = tmp_path / "out"
    document = doc({"k": Data("k")}, target=None, targets=("de", "fr"), input_format="po")
    assert export_base_po(document, str(path)) is None
    assert export_base_po_interchange(document, str(path), "tmx") is None
    assert not path.exists()


@pytest.mark.parametrize(
    ("document", "message"),
    [
        pytest.param(
            doc({"k": Data("k", extensions=po(flags="a\nb, c"))}),
            'PO flag must not contain a line break: "a\\nb"',
            id="entry-flag",
        ),
        pytest.param(
            doc(po_header_flags="fuzzy\r"),
            'PO flag must not contain a line break: "fuzzy\\r"',
            id="header-flag",
        ),
        pytest.param(
            doc(po_metadata_json='{"X": "1\\nInjected: 2"}'),
            'PO header field value must not contain a line break: "1\\nInjected: 2"',
            id="stored-field-value",
        ),
        pytest.param(
            doc(po_metadata_json='{"X\\nY": "1"}'),
            'PO header field name must not contain a line break: "X\\nY"',
            id="stored-field-name",
        ),
        pytest.param(
            doc(target="de\nX-Evil: 1"),
            'PO header field value must not contain a line break: "de\\nX-Evil: 1"',
            id="target-locale",
        ),
    ],
)
def test_line_breaks_that_would_add_lines_are_refused(tmp_path, document, message):
    path = tmp_path / "out.po"
    with pytest.raises(ValueError) as info:
        export_base_po(document, str(path))
    assert str(info.value) == message
    assert not path.exists()


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        pytest.param(
            lambda p: export_base_po(doc(), p, "fast"), ValueError, "^PO mode must be", id="mode"
        ),
        pytest.param(
            lambda p: export_base_po(stand_in(extensions=[]), p),
            ValueError,
            "^extensions must be a dict$",
            id="extensions-list",
        ),
        pytest.param(
            lambda p: export_base_po(stand_in(data={1: Data("x")}), p),
            TypeError,
            "not an instance of 'str'",
            id="key-not-text",
        ),
        pytest.param(
            lambda p: export_base_po(stand_in(data=[("k", Data("k"))]), p),
            ValueError,
            "^BaseStructure.data must be a dict$",
            id="data-not-a-dict",
        ),
        pytest.param(
            lambda p: export_base_po(stand_in(target_locales="de"), p),
            TypeError,
            "",
            id="target-locales-text",
        ),
        pytest.param(
            lambda p: export_base_po(doc(), Path(p)),
            TypeError,
            "'PosixPath' object",
            id="path-object",
        ),
    ],
)
def test_argument_and_document_errors(tmp_path, call, error, message):
    path = tmp_path / "out.po"
    with pytest.raises(error, match=message or None):
        call(str(path))
    assert not path.exists()


@pytest.mark.parametrize("name", ["missing/out.po", "out\x00.po"])
def test_target_that_cannot_be_created_is_a_plain_os_error(tmp_path, name):
    with pytest.raises(OSError) as info:
        export_base_po(doc(), str(tmp_path / name))
    assert type(info.value) is OSError
    assert list(tmp_path.iterdir()) == []
    if name.startswith("missing"):
        assert str(info.value).endswith("(os error 2)")


# ---- PO-derived documents as TMX and XLIFF ----------------------------------------------


def po_doc(data: dict[str, Data], **extensions: str) -> BaseStructure:
    return doc(data, input_format="po", **extensions)


@pytest.mark.parametrize("extensions", [{}, {"input_format": "xliff"}, {"input_format": "PO"}])
def test_interchange_export_only_for_po_derived_documents(tmp_path, extensions):
    path = tmp_path / "out.tmx"
    assert export_base_po_interchange(doc({"k": Data("k")}, **extensions), str(path), "tmx") is None
    assert not path.exists()


def test_interchange_export_format_name(tmp_path):
    with pytest.raises(ValueError) as info:
        export_base_po_interchange(po_doc({}), str(tmp_path / "o"), "TMX")
    assert str(info.value) == "format_name must be 'tmx' or 'xliff', got \"TMX\""


def test_text_outside_xml_refused_before_the_file_but_written_as_po(tmp_path):
    document = po_doc({"k": Data("k", target="a\x08b")})
    path = tmp_path / "out.xlf"
    with pytest.raises(ValueError) as info:
        export_base_po_interchange(document, str(path), "xliff")
    assert str(info.value) == (
        'PO msgstr contains U+0008, which is not permitted in XML 1.0 in the PO entry with msgid "k"'
    )
    assert not path.exists()
    assert entries_of(export(tmp_path, document)[1]) == 'msgid "k"\nmsgstr "a\\bb"\n\n'


@pytest.mark.parametrize(
    ("extensions", "message"),
    [
        pytest.param(
            po(po_metadata_json='{"A\\u0001": "x"}'), "PO metadata key contains U+0001", id="key"
        ),
        pytest.param(
            po(po_metadata_json='{"A": "\\u0002"}'), "PO metadata value contains U+0002", id="value"
        ),
    ],
)
def test_interchange_header_fields_checked(tmp_path, extensions, message):
    with pytest.raises(
        ValueError, match=f"^{re.escape(message)}, which is not permitted in XML 1.0$"
    ):
        export_base_po_interchange(po_doc({}, **extensions), str(tmp_path / "o.tmx"), "tmx")


@pytest.mark.parametrize(
    ("fmt", "source_locale", "name", "original", "message"),
    [
        pytest.param(
            "tmx", "e\x01n", "o.tmx", None, "PO source locale contains U+0001", id="tmx-source"
        ),
        pytest.param(
            "xliff", "e\x01n", "o.xlf", None, "PO source locale contains U+0001", id="xliff-source"
        ),
        pytest.param(
            "xliff",
            "en",
            "o\x02.xlf",
            None,
            "XLIFF original path contains U+0002",
            id="target-path",
        ),
        pytest.param(
            "xliff", "en", "o.xlf", "a\x1bb", "XLIFF original path contains U+001B", id="original"
        ),
    ],
)
def test_interchange_attributes_checked(tmp_path, fmt, source_locale, name, original, message):
    """Texts written as attributes are held to XML 1.0 too, before the file is opened."""
    document = BaseStructure(
        source_locale, "de", {"k": Data("k")}, ("de",), extensions={"input_format": "po"}
    )
    path = tmp_path / name
    with pytest.raises(ValueError) as info:
        export_base_po_interchange(document, str(path), fmt, original)
    assert str(info.value) == message + ", which is not permitted in XML 1.0"
    assert not path.exists()


@pytest.mark.parametrize(("fmt", "count"), [("tmx", 4), ("xliff", 4)])
def test_interchange_counts_units_and_keeps_header_units(tmp_path, fmt, count):
    data = {
        **APPLES,
        "h": header_unit("Language: de"),
        "One": Data("One", targets={"de": TargetData("Eins")}),
    }
    path = tmp_path / f"out.{fmt}"
    assert export_base_po_interchange(po_doc(data), str(path), fmt) == count
    text = path.read_text()
    assert text.startswith('<?xml version="1.0" encoding="UTF-8"?>') and text.endswith(">\n")
    assert ("Language: de" in text) and ("x-po-plural-index" in text)


def test_xliff_original_names_the_given_path(tmp_path):
    path = tmp_path / "out.xlf"
    assert export_base_po_interchange(po_doc({}), str(path), "xliff", "shown.po") == 0
    assert ' original="shown.po" ' in path.read_text()
    assert export_base_po_interchange(po_doc({}), str(path), "xliff") == 0
    assert f' original="{path}" ' in path.read_text()


@pytest.mark.parametrize(
    ("read_from", "original"),
    [(None, "movra"), ("po/app.po", "po/app.po"), ("/l/app.po", "app.po")],
)
def test_xliff_original_through_the_export_proxy(tmp_path, read_from, original):
    path = tmp_path / "out.xlf"
    document = po_doc({"One": Data("One", targets={"de": TargetData("Eins")})})
    if read_from is not None:
        document.extensions["po_source_file"] = read_from
    document.export.xliff(path)
    assert f' original="{original}" ' in path.read_text()
    assert [p.name for p in tmp_path.iterdir()] == ["out.xlf"]


# Texts of every storage width, and ASCII, which is its own UTF-8.
WIDE_TEXTS = ["plain", "café é", "世界 と", "\U0001f600 astral", "mixé 世 \U0001f600"]


def test_written_texts_keep_no_utf8_copy(tmp_path):
    units = {
        f"k{i}": Data(f"src {text}", targets={"de": TargetData(text)}, comments=[Comment(text)])
        for i, text in enumerate(WIDE_TEXTS)
    }
    texts = [t for data in units.values() for t in (data.source, data.targets["de"].text)]
    sizes = [sys.getsizeof(text) for text in texts]
    _count, written = export(tmp_path, doc(units))
    assert [sys.getsizeof(text) for text in texts] == sizes
    for i, text in enumerate(WIDE_TEXTS):
        marker = f"k{i}".encode().hex()
        entry = (
            f'#. {text}\n#. movra-unit-id-v1:{marker}\nmsgctxt "k{i}"\n'
            f'msgid "src {text}"\nmsgstr "{text}"\n'
        )
        assert entry in written


def test_a_lone_surrogate_fails_as_the_host_encodes_it(tmp_path):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        export(tmp_path, doc({"k": Data("s", targets={"de": TargetData("a\ud800é")})}))
