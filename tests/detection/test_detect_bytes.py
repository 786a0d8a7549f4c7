from pathlib import Path

import pytest

from movra import format_detection
from movra.format_detection import (
    MovraInputFormat,
    _first_significant_line,
    detect_format_from_bytes,
)
from tests.detection._archives import (
    CONTENT_TYPES,
    DOCX_TYPE,
    MAX_CONTENT_TYPES,
    PPTX_TYPE,
    XLSX_TYPE,
    content_types,
    many_entries,
    with_garbled_member,
    zip_bytes,
)

F = MovraInputFormat
EMPTY = "Could not detect input format for empty byte input"
UNDETECTED = "Could not detect input format for byte input"
ZIP_UNDETECTED = "Could not detect input format for ZIP byte input"
MACRO = "Macro-enabled Office byte input is not supported"
ENTRY_LIMIT = "ZIP byte input exceeds the 100000-entry format-detection limit"
BOM = b"\xef\xbb\xbf"
NATIVE_JSON = b'{"source_locale": "en", "data": {"u1": {"source": "Hello"}}}'
MACRO_MEMBER = ("word/vbaProject.bin", b"")
STORY = ("Stories/Story_u1.xml", b"<Story/>")


def _check(data: bytes, expected) -> None:
    if isinstance(expected, F):
        assert detect_format_from_bytes(data) is expected
    else:
        with pytest.raises(ValueError) as caught:
            detect_format_from_bytes(data)
        assert type(caught.value) is ValueError
        assert str(caught.value) == expected


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param(b"", EMPTY, id="empty"),
        pytest.param(b"  \n\r\n\t\x0b\x0c ", EMPTY, id="ascii-whitespace"),
        pytest.param(b" " * 1000 + b'{"a": 1}', EMPTY, id="object-after-1000-spaces"),
        pytest.param(b"\n\n# note\n@movra 1\n", F.MOVRA, id="magic-after-blank-and-comment"),
        pytest.param(b"\r\n  \t# x\r\n@movra 1\r\n", F.MOVRA, id="crlf-lines"),
        pytest.param(b" @movra 1\n", UNDETECTED, id="magic-indented"),
        pytest.param(BOM + b"@movra 1\n", UNDETECTED, id="magic-after-bom"),
        pytest.param(b"\t\n@movra 1\n", UNDETECTED, id="tab-line-is-significant"),
        pytest.param(b"@movra" + b"x" * 2_000_000, F.MOVRA, id="two-megabyte-magic-line"),
        pytest.param(NATIVE_JSON, F.MOVRA_JSON, id="native-json"),
        pytest.param(b"\n  " + NATIVE_JSON, F.MOVRA_JSON, id="native-json-after-whitespace"),
        pytest.param(b'{"greeting": "Hello"}', F.JSON_I18N, id="key-file"),
        pytest.param(b'{"msgid": "x", "a": 1}', F.JSON_I18N, id="object-with-msgid"),
        pytest.param(b"{oops", F.JSON_I18N, id="invalid-json"),
        pytest.param(b'{"source_locale": "\xff", "data": {}}', F.JSON_I18N, id="invalid-utf8"),
        pytest.param(BOM + b'{"a": 1, "b": 2}', F.CSV, id="bom-defeats-brace"),
        pytest.param('{"a": 1}'.encode("utf-16-le"), F.JSON_I18N, id="utf16-without-bom"),
        pytest.param(b"<tmx version='1.4'/>", F.TMX, id="tmx"),
        pytest.param(b"<TmX/>", F.TMX, id="tmx-any-case"),
        pytest.param(
            b'<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0"/>', F.XLIFF, id="xliff"
        ),
        pytest.param(b"<root><a/><div/></root>", F.HTML, id="div-anywhere"),
        pytest.param(b"<root><x><P/></x></root>", F.HTML, id="p-anywhere"),
        pytest.param(b"<root><a/><xliff/></root>", F.XLIFF, id="xliff-below-root"),
        pytest.param(b"<html><body><br></body></html>", F.HTML, id="html-element-before-fault"),
        pytest.param(b"<!DOCTYPE html><html lang=en><p>a</html>", F.HTML, id="doctype-marker"),
        pytest.param(b"<x>one <HTML</x>", F.HTML, id="html-marker"),
        pytest.param(b"<root><a>1,2</a></root>", F.CSV, id="xml-of-other-names-with-comma"),
        pytest.param(b"<root><a>msgid, x</a></root>", F.PO, id="xml-of-other-names-with-msgid"),
        pytest.param(b"<root><a>12</a></root>", UNDETECTED, id="xml-of-other-names"),
        pytest.param(b"<root><a>", UNDETECTED, id="broken-xml"),
        pytest.param(b'msgid ""\nmsgstr ""\n', F.PO, id="po"),
        pytest.param(b'#, fuzzy\nmsgid "a,b;c"\n', F.PO, id="po-before-csv"),
        pytest.param(b"x" * 996 + b"a,b\nmsgid", F.CSV, id="msgid-past-the-head"),
        pytest.param(b"a\tb\tc\n", F.CSV, id="tab-separated"),
        pytest.param(b"a;b\n", F.CSV, id="semicolons"),
        pytest.param(b"plain prose without separators", UNDETECTED, id="prose"),
        pytest.param(b"x" * 1000 + b",", UNDETECTED, id="comma-past-the-head"),
    ],
)
def test_detect_from_bytes(data, expected):
    _check(data, expected)


DOCX = zip_bytes([content_types(DOCX_TYPE), ("word/document.xml", b"<w:document/>")])


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param(DOCX, F.DOCX, id="docx"),
        pytest.param(zip_bytes([content_types(PPTX_TYPE)]), F.PPTX, id="pptx"),
        pytest.param(zip_bytes([("xl/workbook.xml", b"")]), F.XLSX, id="xlsx"),
        pytest.param(zip_bytes([("mimetype", b"x"), STORY]), F.IDML, id="idml"),
        pytest.param(zip_bytes([content_types(XLSX_TYPE), STORY]), F.XLSX, id="office-before-idml"),
        pytest.param(
            zip_bytes([("stories/a.xml", b"")]), ZIP_UNDETECTED, id="stories-case-matters"
        ),
        pytest.param(zip_bytes([("notes.txt", b"a,b")]), ZIP_UNDETECTED, id="other-archive"),
        pytest.param(
            with_garbled_member(DOCX, CONTENT_TYPES), ZIP_UNDETECTED, id="damaged-content-types"
        ),
        pytest.param(
            zip_bytes([content_types("application/vnd.ms-excel.sheet.macroEnabled.main+xml")]),
            MACRO,
            id="macro-content-type",
        ),
        pytest.param(
            zip_bytes([("customXml/vbaProject.bin", b""), STORY]), MACRO, id="macro-member"
        ),
        # Member names written with backslashes are known by their forward-slash form.
        pytest.param(zip_bytes([("xl\\workbook.xml", b"")]), F.XLSX, id="xlsx-backslashes"),
        pytest.param(
            zip_bytes([("xl\\workbook.xml", b""), ("xl\\vbaProject.bin", b"")]),
            MACRO,
            id="macro-member-backslashes",
        ),
        pytest.param(b"PK\x03\x04 msgid x", F.PO, id="unreadable-with-msgid"),
        pytest.param(b"PK\x03\x04 a;b", F.CSV, id="unreadable-with-semicolon"),
        pytest.param(b"PK\x03\x04 nothing", UNDETECTED, id="unreadable"),
        pytest.param(DOCX[:-30] + b"\x00,", F.CSV, id="truncated-archive-with-comma"),
    ],
)
def test_zip_bytes(data, expected):
    _check(data, expected)


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(
            zip_bytes(
                [
                    (CONTENT_TYPES, b" " * (MAX_CONTENT_TYPES + 1)),
                    MACRO_MEMBER,
                    STORY,
                ]
            ),
            id="oversized-content-types",
        ),
        pytest.param(
            with_garbled_member(
                zip_bytes([content_types(DOCX_TYPE), MACRO_MEMBER, STORY]), CONTENT_TYPES
            ),
            id="damaged-content-types",
        ),
    ],
)
def test_macro_member_is_found_whatever_the_content_types(data):
    # With a story member, an unread content-types part used to let such a package pass as IDML.
    _check(data, MACRO)


def test_zip_entry_limit(monkeypatch, archive_at_limit, archive_past_limit):
    _check(archive_at_limit, ZIP_UNDETECTED)
    _check(archive_past_limit, ENTRY_LIMIT)

    def refuse(*args, **kwargs):
        raise AssertionError("zipfile read an archive past the entry limit")

    monkeypatch.setattr(format_detection.zipfile, "ZipFile", refuse)
    _check(archive_past_limit, ENTRY_LIMIT)
    _check(many_entries(100001, zip64=True), ENTRY_LIMIT)
    _check(many_entries(100001, declared=3), ENTRY_LIMIT)


@pytest.mark.parametrize("value", ["text", bytearray(b"a,b"), memoryview(b"a,b"), None])
def test_data_must_be_bytes(value):
    with pytest.raises(TypeError):
        detect_format_from_bytes(value)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (b"", b""),
        (b"\n \r\n# c\n  x \r\n", b"  x"),
        (b"\t", b"\t"),
        (b"a\rb\n", b"a\rb"),
        (b"# a\n#b", b""),
    ],
)
def test_first_significant_line(data, expected):
    assert _first_significant_line(data) == expected


def test_xml_scan_drops_what_it_has_passed(monkeypatch):
    """A long document without a known element is scanned with only a few nodes held."""
    widest = 0
    real = format_detection.iterparse_safe

    def watched(source, events, tag=None):
        nonlocal widest
        for event, element in real(source, events, tag):
            parent = element.getparent()
            if parent is not None:
                widest = max(widest, len(parent))
            yield event, element

    monkeypatch.setattr(format_detection, "iterparse_safe", watched)
    rows = b"<row><cell>value number one</cell><cell>two</cell></row>" * 30000
    _check(b"<sheet>" + rows + b"<xliff/></sheet>", F.XLIFF)
    assert widest < 3000


OKAPI = Path(__file__).resolve().parents[1] / "data" / "okapi"


def _utf16(text: str, order: str, *, bom: bool = True) -> bytes:
    mark = {"le": b"\xff\xfe", "be": b"\xfe\xff"}[order] if bom else b""
    return mark + text.encode(f"utf-16-{order}")


def _okapi_tmx_text() -> str:
    return (OKAPI / "ImportTest2A.tmx").read_bytes().decode("utf-16")


def _okapi_xliff_text() -> str:
    text = (OKAPI / "test1_es.xlf").read_text(encoding="utf-8")
    return text.replace('encoding="utf-8"', 'encoding="UTF-16"', 1)


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param((OKAPI / "ImportTest2A.tmx").read_bytes(), F.TMX, id="okapi-tmx-as-is"),
        pytest.param(_utf16(_okapi_tmx_text(), "be"), F.TMX, id="tmx-be-bom"),
        pytest.param(_utf16(_okapi_tmx_text(), "le", bom=False), F.TMX, id="tmx-le-no-bom"),
        pytest.param(_utf16(_okapi_tmx_text(), "be", bom=False), F.TMX, id="tmx-be-no-bom"),
        pytest.param(_utf16(_okapi_xliff_text(), "le"), F.XLIFF, id="xliff-le-bom"),
        pytest.param(_utf16(_okapi_xliff_text(), "be"), F.XLIFF, id="xliff-be-bom"),
        pytest.param(_utf16(_okapi_xliff_text(), "le", bom=False), F.XLIFF, id="xliff-le"),
        pytest.param(_utf16(_okapi_xliff_text(), "be", bom=False), F.XLIFF, id="xliff-be"),
        pytest.param(_utf16("\n  <tmx version='1.4'/>", "le"), F.TMX, id="space-before-root"),
        pytest.param(_utf16("<!DOCTYPE html><x><HTML", "be"), F.HTML, id="html-marker"),
        pytest.param(_utf16("id,source\na,Hello\n", "le"), F.CSV, id="csv-with-bom"),
        pytest.param(_utf16("<root><a>12</a></root>", "le"), UNDETECTED, id="other-xml"),
    ],
)
def test_utf16_markup_is_read_from_its_text(data, expected):
    _check(data, expected)


@pytest.mark.parametrize("order", ["le", "be"])
@pytest.mark.parametrize("bom", [True, False], ids=["bom", "no-bom"])
@pytest.mark.parametrize("text", [_okapi_tmx_text, _okapi_xliff_text], ids=["tmx", "xliff"])
def test_utf16_bytes_agree_with_the_file_probe(tmp_path, text, order, bom):
    data = _utf16(text(), order, bom=bom)
    path = tmp_path / "payload.xml"
    path.write_bytes(data)
    assert detect_format_from_bytes(data) is format_detection.detect_format(path)
