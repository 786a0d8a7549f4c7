"""TMX and XLIFF files converted natively into PO, with the PO data of their markup."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import convert_interchange
from movra.parsers.interchange import convert_native_path
from tests.export._po_checks import msgfmt_check as check_with_msgfmt
from tests.native.test_po_export import FIXED, STORED_FIXED

DECL = '<?xml version="1.0" encoding="UTF-8"?>'
TMX_HEAD = (
    '<tmx version="1.4"><header srclang="en" datatype="text" segtype="sentence" adminlang="en"'
    ' o-tmf="t" creationtool="t" creationtoolversion="1">'
)
PREVIOUS = b"previous output\n"


def tmx(body: str, header: str = "") -> str:
    return f"{DECL}{TMX_HEAD}{header}</header><body>{body}</body></tmx>"


def tu(tuid: str, source: str, *targets: tuple[str, str], inner: str = "", **attrs: str) -> str:
    extra = "".join(f' {k}="{v}"' for k, v in attrs.items())
    tuvs = "".join(f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>' for lang, text in targets)
    return (
        f'<tu tuid="{tuid}"{extra}>{inner}<tuv xml:lang="en"><seg>{source}</seg></tuv>{tuvs}</tu>'
    )


def prop(kind: str, text: str) -> str:
    return f'<prop type="{kind}">{text}</prop>'


def entry(index: int, form: int) -> str:
    return prop("x-po-entry-index", str(index)) + prop("x-po-plural-index", str(form))


def xliff(body: str, header: str = "", target: str | None = "de") -> str:
    lang = f' target-language="{target}"' if target else ""
    return (
        f'{DECL}<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
        f'<file original="x" datatype="gettext" source-language="en"{lang}>'
        f"<header>{header}</header><body>{body}</body></file></xliff>"
    )


def unit(uid: str, source: str, target: str | None = None, inner: str = "", **attrs: str) -> str:
    extra = "".join(f' {k.replace("_", "-")}="{v}"' for k, v in attrs.items())
    tgt = f"<target>{target}</target>" if target is not None else ""
    return f'<trans-unit id="{uid}"{extra}><source>{source}</source>{tgt}{inner}</trans-unit>'


def context(kind: str, text: str | None) -> str:
    if text is None:
        return f'<context-group><context context-type="{kind}"/></context-group>'
    return f'<context-group><context context-type="{kind}">{text}</context></context-group>'


def convert(tmp_path: Path, text: str, fmt: str, **kw: Any) -> tuple[Any, str]:
    source = tmp_path / f"in.{fmt}"
    source.write_text(text, encoding="utf-8")
    target = tmp_path / "out.po"
    count = convert_interchange(str(source), str(target), fmt, "po", **kw)
    return count, target.read_text(encoding="utf-8") if target.exists() else ""


def header(*fields: str, language: str | None = None) -> str:
    lines = "".join(f'"{f}\\n"\n' for f in fields) + FIXED
    if language:
        lines += f'"Language: {language}\\n"\n'
    return 'msgid ""\nmsgstr ""\n' + lines + "\n"


def entries_of(text: str) -> str:
    return text.split("\n\n", 1)[1]


# ---- dispatch ----------------------------------------------------------------------


def test_po_to_po_and_unknown_inputs(tmp_path):
    target = tmp_path / "out.po"
    assert convert_interchange(str(tmp_path / "x.po"), str(target), "po", "po") is None
    with pytest.raises(ValueError) as info:
        convert_interchange(str(tmp_path / "x"), str(target), "csv", "po")
    assert str(info.value) == "format_name must be 'tmx' or 'xliff', got \"csv\""
    assert not target.exists()


def test_no_units_writes_the_header_only(tmp_path):
    assert convert(tmp_path, tmx(""), "tmx") == (0, header())
    assert convert(tmp_path, xliff("", target=None), "xliff", target_language="pt_BR") == (
        0,
        header(language="pt_BR"),
    )
    check_with_msgfmt(tmp_path / "out.po")


# ---- the header -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "fmt", "expected"),
    [
        pytest.param(
            tmx("", prop("x-po-metadata-json", '{"b": "2", "a": "1"}')),
            "tmx",
            'msgid ""\nmsgstr ""\n"b: 2\\n"\n"a: 1\\n"\n' + STORED_FIXED + "\n",
            id="stored-fields-in-order-then-content-type",
        ),
        pytest.param(
            tmx("", prop("x-po-metadata-json", '{"Content-Type": "text/x", "A": "1"}')),
            "tmx",
            'msgid ""\nmsgstr ""\n' + STORED_FIXED + '"A: 1\\n"\n\n',
            id="stored-content-type-keeps-its-place",
        ),
        pytest.param(
            tmx(
                "",
                prop("x-po-header-translator-comments", "one\ntwo")
                + prop("x-po-header-flags", "fuzzy")
                + prop("x-po-header-previous", 'msgid "x"'),
            ),
            "tmx",
            '# one\n# two\n#, fuzzy\n#| msgid "x"\n' + header(),
            id="tmx-header-lists",
        ),
        pytest.param(
            xliff(
                "",
                '<prop-group name="g"><prop prop-type="X-PO-Header-Flags" type="other">'
                'c-format</prop><prop prop-type="x-po-metadata-json">{"A": "1"}</prop>'
                "</prop-group>",
            ),
            "xliff",
            '#, c-format\nmsgid ""\nmsgstr ""\n"A: 1\\n"\n' + STORED_FIXED + "\n",
            id="xliff-header-prop-type-first-names-normalised",
        ),
        pytest.param(
            xliff(
                unit("a", "A", "A") + '<prop-group><prop prop-type="x-po-header-flags">late'
                "</prop></prop-group>",
                '<prop prop-type="x-po-header-extracted-comments">early</prop>',
            ),
            "xliff",
            "#. early\n" + header() + 'msgid "A"\nmsgstr "A"\n\n',
            id="xliff-header-scan-stops-at-the-first-unit",
        ),
        pytest.param(
            xliff(
                unit(
                    "h",
                    "Project-Id-Version: x\nLanguage: fr\nno colon\n",
                    restype="x-gettext-domain-header",
                    inner='<note from="po-translator">about</note>',
                )
                + unit("a", "A", "Ä")
            ),
            "xliff",
            '# about\nmsgid ""\nmsgstr ""\n"Project-Id-Version: x\\n"\n"Language: de\\n"\n'
            + STORED_FIXED
            + '\nmsgid "A"\nmsgstr "Ä"\n\n',
            id="header-unit-fields-language-replaced-in-place",
        ),
    ],
)
def test_header_assembly(tmp_path, text, fmt, expected):
    language = "de" if "Language: de" in expected else None
    count, written = convert(tmp_path, text, fmt, target_language=language)
    assert written == expected
    check_with_msgfmt(tmp_path / "out.po")


@pytest.mark.parametrize(
    ("text", "fmt", "message"),
    [
        pytest.param(
            tmx("", prop("x-po-metadata-json", "[1]")),
            "tmx",
            "^invalid PO metadata JSON: ",
            id="document-json",
        ),
        pytest.param(
            xliff("", '<prop prop-type="x-po-metadata-json">{"a": 1}</prop>'),
            "xliff",
            "^invalid PO metadata JSON: ",
            id="xliff-json",
        ),
        pytest.param(
            tmx("", prop("x-po-metadata-json", '{"a": "1\\nB: 2"}')),
            "tmx",
            "^PO header field value must not contain a line break: ",
            id="field-line-break",
        ),
    ],
)
def test_header_failures_leave_the_target_unchanged(tmp_path, text, fmt, message):
    source = tmp_path / f"in.{fmt}"
    source.write_text(text)
    target = tmp_path / "out.po"
    target.write_bytes(PREVIOUS)
    with pytest.raises(ValueError, match=message):
        convert_interchange(str(source), str(target), fmt, "po")
    assert target.read_bytes() == PREVIOUS


def test_header_unit_plural_forms_bound_later_forms(tmp_path):
    header_unit = unit(
        "h", "", "Plural-Forms: nplurals=1; plural=0;", restype="x-gettext-domain-header"
    )
    count, text = convert(
        tmp_path,
        xliff(header_unit + unit("b[0]", "file", "Datei") + unit("b[1]", "files", "")),
        "xliff",
    )
    assert count == 1
    assert entries_of(text) == 'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\n\n'
    check_with_msgfmt(tmp_path / "out.po")


def test_translated_forms_past_nplurals_are_kept(tmp_path):
    header_unit = unit(
        "h", "", "Plural-Forms: nplurals=1; plural=0;", restype="x-gettext-domain-header"
    )
    body = header_unit + unit("b[0]", "file", "Datei") + unit("b[1]", "files", "Dateien")
    count, text = convert(tmp_path, xliff(body), "xliff")
    assert count == 1
    assert entries_of(text) == (
        'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n\n'
    )


# ---- units --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            tu("a[0]", "apple", ("de", "Apfel")) + tu("a[1]", "apples", ("de", "Äpfel")),
            'msgid "apple"\nmsgid_plural "apples"\nmsgstr[0] "Apfel"\nmsgstr[1] "Äpfel"\nmsgstr[2] ""\n\n',
            id="adjacent-forms-one-entry",
        ),
        pytest.param(
            tu("a[0]", "apple", ("de", "Apfel")),
            'msgid "apple"\nmsgid_plural "apple"\nmsgstr[0] "Apfel"\nmsgstr[1] ""\nmsgstr[2] ""\n\n',
            id="form-zero-alone-keeps-its-translation-forms-padded",
        ),
        pytest.param(
            tu(
                "k1",
                "One",
                ("de", "Eins"),
                inner=entry(5, 0) + prop("x-po-translator-comment", "t1"),
            )
            + tu(
                "k2",
                "One",
                ("de", "Zwei"),
                inner=entry(5, 0)
                + prop("x-po-translator-comment", "t2")
                + prop("x-po-translator-comment", "t1"),
            ),
            '# t1\n# t2\nmsgid "One"\nmsgid_plural "One"\nmsgstr[0] "Zwei"\nmsgstr[1] ""\nmsgstr[2] ""\n\n',
            id="units-of-one-entry-index-merged",
        ),
        pytest.param(
            tu(
                "k",
                "One",
                ("de", "Eins"),
                inner=prop("x-po-flags", "c-format") + prop("status", "draft"),
            ),
            '#, c-format, fuzzy\nmsgid "One"\nmsgstr "Eins"\n\n',
            id="draft-adds-fuzzy-after-own-flags",
        ),
        pytest.param(
            tu("k[0]", "One", ("de", "Eins"), inner=prop("status", "rejected"))
            + tu("k[1]", "Ones", ("de", "Einsen"), inner=prop("status", "translated")),
            '#, fuzzy\nmsgid "One"\nmsgid_plural "Ones"\nmsgstr[0] "Eins"\nmsgstr[1] "Einsen"\nmsgstr[2] ""\n\n',
            id="fuzzy-stays-for-the-entry",
        ),
        pytest.param(
            tu("k", "One", inner=prop("x-movra-unit-id", "abc")),
            '#. movra-unit-id-v1:616263\nmsgid "One"\nmsgstr ""\n\n',
            id="unit-id-marker",
        ),
        pytest.param(
            tu(
                "k",
                "One",
                ("de", "Eins"),
                inner=prop("x-po-flags", "fuzzy, , c-format")
                + prop("x-po-references", "src/a.c:10, b.c")
                + prop("x-po-msgctxt", "")
                + prop("x-po-msgid", "Orig")
                + prop("x-po-previous", 'msgctxt "o"\r\nmsgid "p"\n'),
            ),
            '#: src/a.c:10 b.c\n#, fuzzy, c-format\n#| msgctxt "o"\n#| msgid "p"\n'
            'msgctxt ""\nmsgid "Orig"\nmsgstr "Eins"\n\n',
            id="markup-vocabulary",
        ),
        pytest.param(
            tu("k", "One", inner='<prop type="x-po-flags" prop-type="x-other">kept</prop>'),
            '#, kept\nmsgid "One"\nmsgstr ""\n\n',
            id="unit-prop-type-wins-over-prop-type",
        ),
        pytest.param(
            tu("k", "one", inner=prop("x-po-plural-index", "2")),
            'msgid "one"\nmsgid_plural "one"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n',
            id="plural-index-two",
        ),
        *[
            pytest.param(
                tu("k", "one", inner=prop("x-po-plural-index", index)),
                'msgid "one"\nmsgstr ""\n\n',
                id=f"no-plural-index-{name}",
            )
            for name, index in [("blank", " 2"), ("minus", "-1"), ("overflow", "4294967296")]
        ],
    ],
)
def test_tmx_units(tmp_path, body, expected):
    forms = prop("x-po-metadata-json", '{"Plural-Forms": "nplurals=3; plural=n>2?2:n;"}')
    count, text = convert(tmp_path, tmx(body, forms), "tmx", target_language="de")
    assert entries_of(text) == expected
    assert count == 1
    check_with_msgfmt(tmp_path / "out.po")


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            unit(
                "k",
                "One",
                "Eins",
                '<note from="po-translator">t</note><note>t</note><note>e</note><note>e</note>',
            ),
            '# t\n#. t\n#. e\n#. e\nmsgid "One"\nmsgstr "Eins"\n\n',
            id="notes-by-from",
        ),
        pytest.param(
            unit("k", "One", "Eins", context("x-po-msgctxt", None) + "<note>after</note>"),
            '#. after\nmsgctxt ""\nmsgid "One"\nmsgstr "Eins"\n\n',
            id="empty-context-element",
        ),
        pytest.param(
            unit("k", "One", "Eins", context("X-PO Flags", "a, b") + context("x-context", "ctx")),
            '#, a, b\nmsgctxt "ctx"\nmsgid "One"\nmsgstr "Eins"\n\n',
            id="context-names-normalised",
        ),
        pytest.param(
            unit("k", "One", "Eins", restype="x-gettext-plurals"),
            'msgid "One"\nmsgstr "Eins"\n\n',
            id="plurals-restype-is-no-header",
        ),
    ],
)
def test_xliff_units(tmp_path, body, expected):
    count, text = convert(tmp_path, xliff(body), "xliff")
    assert (count, entries_of(text)) == (1, expected)


def test_translation_selection(tmp_path):
    body = tu("a", "One", ("de", "Eins"), ("pt-BR", "Um"))
    with pytest.raises(ValueError) as info:
        convert(tmp_path, tmx(body), "tmx")
    assert str(info.value) == (
        "translation unit a has multiple targets; select a target locale for PO export"
    )
    count, text = convert(tmp_path, tmx(body), "tmx", target_language="pt_BR")
    assert text == header(language="pt_BR") + 'msgid "One"\nmsgstr "Um"\n\n'
    assert convert(tmp_path, tmx(tu("a", "One", ("fr", "Un"))), "tmx")[1].endswith(
        'msgstr "Un"\n\n'
    )


@pytest.mark.parametrize(
    ("text", "message"),
    [
        pytest.param(
            tmx(tu("k", "One", inner=prop("x-po-flags", "a&#10;b"))),
            'PO flag must not contain a line break: "a\\nb"',
            id="flag-line-feed",
        ),
        pytest.param(
            tmx(tu("k", "One", inner=prop("x-po-flags", "a&nbsp;b"))),
            # A reading error names the file read.
            "unresolved XML entity reference: &nbsp; in {path}",
            id="unknown-entity",
        ),
    ],
)
def test_unit_failures(tmp_path, text, message):
    with pytest.raises(ValueError) as info:
        convert(tmp_path, text, "tmx")
    assert str(info.value) == message.format(path=tmp_path / "in.tmx")


@pytest.mark.parametrize(
    ("index", "nplurals", "written"),
    [
        pytest.param("1", 65, 'msgstr[0] ""\nmsgstr[1] "x"\n', id="nplurals-past-the-bound"),
        pytest.param("1", 100000, 'msgstr[0] ""\nmsgstr[1] "x"\n', id="huge-nplurals"),
        pytest.param("100000", None, 'msgstr[100000] "x"\n', id="huge-form-index"),
        pytest.param("4294967295", None, 'msgstr[4294967295] "x"\n', id="largest-form-index"),
    ],
)
def test_padding_of_plural_forms_is_bounded(tmp_path, index, nplurals, written):
    """A hostile form index or nplurals never makes the conversion fill in billions of forms."""
    header = ""
    if nplurals is not None:
        header = prop("x-po-metadata-json", f'{{"Plural-Forms": "nplurals={nplurals}; plural=0;"}}')
    body = tu("k", "one", ("de", "x"), inner=prop("x-po-plural-index", index))
    count, text = convert(tmp_path, tmx(body, header), "tmx", target_language="de")
    assert count == 1
    assert entries_of(text) == 'msgid "one"\nmsgid_plural "one"\n' + written + "\n"


def test_units_of_one_entry_apart_are_not_converted(tmp_path):
    text = tmx(tu("a[0]", "apple") + tu("b", "B") + tu("a[1]", "apples"))
    source = tmp_path / "in.tmx"
    source.write_text(text)
    assert convert_interchange(str(source), str(tmp_path / "direct.po"), "tmx", "po") is None
    target = tmp_path / "out.po"
    target.write_bytes(PREVIOUS)
    assert convert_native_path(source, target, "tmx", "po") is None
    assert target.read_bytes() == PREVIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["direct.po", "in.tmx", "out.po"]


def test_conversion_over_its_own_input_is_refused(tmp_path):
    source = tmp_path / "in.tmx"
    source.write_text(tmx(tu("a", "A")))
    before = source.read_bytes()
    with pytest.raises(ValueError, match="^source_path and target_path refer to the same file$"):
        convert_interchange(str(source), str(source), "tmx", "po")
    assert source.read_bytes() == before


def test_convert_native_path_publishes_the_po(tmp_path):
    source = tmp_path / "in.xlf"
    source.write_text(xliff(unit("One", "One", "Eins")))
    target = tmp_path / "out" / "de.po"
    assert convert_native_path(source, target, "xliff", "po") == 1
    assert target.read_text() == header(language=None) + 'msgid "One"\nmsgstr "Eins"\n\n'
    assert [p.name for p in target.parent.iterdir()] == ["de.po"]
