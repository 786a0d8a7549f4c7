from pathlib import Path

import pytest

from movra.format_detection import (
    _MACRO_ENABLED_OFFICE_SUFFIXES,
    MovraInputFormat,
    _path_has_movra_magic,
    detect_format,
)

F = MovraInputFormat
MAX_LINE = 1048576
NATIVE_JSON = b'{"source_locale": "en", "data": {"u1": {"source": "Hello"}}}'


UNDETECTED = "Could not detect input format for file: {path}"


def _detect(path: Path, expected):
    if isinstance(expected, F):
        assert detect_format(path) is expected
        assert detect_format(str(path)) is expected
    else:
        with pytest.raises(ValueError) as caught:
            detect_format(path)
        assert type(caught.value) is ValueError
        assert str(caught.value) == expected.format(path=path)


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("REPORT.MOVRA", F.MOVRA),
        ("data.CSV", F.CSV),
        ("page.HTM", F.HTML),
        ("page.html", F.HTML),
        ("messages.POT", F.PO),
        ("messages.po", F.PO),
        ("book.IDML", F.IDML),
        ("strings.json", F.JSON_I18N),
        ("report.docx", F.DOCX),
        ("deck.PPTX", F.PPTX),
        ("sheet.xlsx", F.XLSX),
    ],
)
def test_suffix_decides_for_missing_files(tmp_path, name, expected):
    _detect(tmp_path / name, expected)


@pytest.mark.parametrize(
    "suffix",
    sorted(_MACRO_ENABLED_OFFICE_SUFFIXES | {s.upper() for s in _MACRO_ENABLED_OFFICE_SUFFIXES}),
)
def test_macro_suffixes_refused_without_opening(tmp_path, suffix):
    # A directory of that name cannot be opened as a file, so any read would fail otherwise.
    path = tmp_path / f"deck{suffix}"
    path.mkdir()
    _detect(path, "Macro-enabled Office files are not supported: {path}")


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        pytest.param(b"@movra 1\n", F.MOVRA, id="magic"),
        pytest.param(b"\n\n   # note\n@movra 1\n", F.MOVRA, id="blank-and-indented-comment"),
        pytest.param(b"@movra 7 \r\n", F.MOVRA, id="other-version-crlf"),
        pytest.param(b"@movrax", F.MOVRA, id="prefix-only-no-line-feed"),
        pytest.param(b" \r\n#\n\t#x\n@movra 1", F.MOVRA, id="spaces-cr-and-tab-indented-comment"),
        pytest.param(b"\n\n   # note\n  @movra 1\n", UNDETECTED, id="indented-magic"),
        pytest.param(b"\t\n@movra 1\n", UNDETECTED, id="tab-only-line-is-significant"),
        pytest.param(b"\xef\xbb\xbf@movra 1\n", UNDETECTED, id="byte-order-mark"),
        pytest.param(b"# only a comment\n", UNDETECTED, id="comment-only"),
        pytest.param(b"", UNDETECTED, id="empty"),
        pytest.param(
            b"#" + b"x" * (MAX_LINE - 1) + b"\n@movra 1\n", F.MOVRA, id="longest-line-with-lf"
        ),
        pytest.param(
            b"#" + b"x" * (MAX_LINE - 1) + b"\r\n@movra 1\n",
            UNDETECTED,
            id="longest-line-with-crlf",
        ),
        pytest.param(b"#" + b"x" * MAX_LINE + b"\n@movra 1\n", UNDETECTED, id="line-too-long"),
        pytest.param(b"@movra" + b" " * MAX_LINE, UNDETECTED, id="magic-line-too-long"),
    ],
)
def test_magic_line(tmp_path, content, expected):
    path = tmp_path / "notes.txt"
    path.write_bytes(content)
    _detect(path, expected)


def test_magic_probe_of_unreadable_paths(tmp_path):
    assert _path_has_movra_magic(tmp_path / "missing") is False
    assert _path_has_movra_magic(tmp_path) is False


@pytest.mark.parametrize(
    ("name", "content", "expected"),
    [
        pytest.param("a.tmx", b'<tmx version="1.4"><header/></tmx>', F.TMX, id="tmx"),
        pytest.param(
            "a.xml",
            b'<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:1.2"/>',
            F.XLIFF,
            id="namespaced-xliff",
        ),
        pytest.param("A.TMX", b"<TMX/>", F.TMX, id="tmx-in-capitals"),
        pytest.param(
            "a.xhtml", b'<html xmlns="http://www.w3.org/1999/xhtml"/>', F.HTML, id="xhtml"
        ),
        pytest.param("a.xml", b"<HTML><p/></HTML>", F.HTML, id="html-root"),
        pytest.param("a.xml", b"<!-- c --><?pi x?><xliff/>", F.XLIFF, id="comment-before-root"),
        pytest.param("a.svg", b'<svg xmlns="http://www.w3.org/2000/svg"/>', UNDETECTED, id="svg"),
        pytest.param("a.xml", b"<root><tmx/></root>", UNDETECTED, id="only-the-root-counts"),
        pytest.param("a.xlf", b"", UNDETECTED, id="empty"),
        pytest.param("a.xlf", b"not xml", UNDETECTED, id="not-xml"),
        pytest.param("archive.tar.gz", b"<tmx/>", F.TMX, id="last-suffix-only"),
        pytest.param(".movra", b"<xliff/>", F.XLIFF, id="hidden-name-has-no-suffix"),
        pytest.param(".movra", b"@movra 1\n", F.MOVRA, id="hidden-name-magic"),
        pytest.param("notes.", b"<tmx/>", F.TMX, id="trailing-dot-has-no-suffix"),
    ],
)
def test_content_decides(tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_bytes(content)
    _detect(path, expected)


def test_missing_xliff_file(tmp_path):
    _detect(tmp_path / "missing.xlf", UNDETECTED)


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        pytest.param(NATIVE_JSON, F.MOVRA_JSON, id="native"),
        pytest.param(b"\xef\xbb\xbf" + NATIVE_JSON, F.MOVRA_JSON, id="native-after-bom"),
        pytest.param(b"@movra 1\n", F.MOVRA, id="magic-line"),
        pytest.param(b'{"greeting": "Hello"}', F.JSON_I18N, id="key-file"),
        pytest.param(b"", F.JSON_I18N, id="empty"),
        pytest.param(b'{"source_locale": "\xff", "data": {}}', F.JSON_I18N, id="invalid-utf8"),
    ],
)
def test_json_files(tmp_path, content, expected):
    path = tmp_path / "strings.json"
    path.write_bytes(content)
    _detect(path, expected)


def test_json_directory(tmp_path):
    path = tmp_path / "strings.json"
    path.mkdir()
    _detect(path, F.JSON_I18N)


@pytest.mark.parametrize("value", [b"notes.csv", 12, None])
def test_path_must_be_text_or_a_path(value):
    with pytest.raises(TypeError):
        detect_format(value)


@pytest.mark.parametrize("name", ["xl/vbaProject.bin", "xl\\vbaProject.bin"])
def test_a_workbook_holding_a_macro_project_is_refused(tmp_path, name):
    import zipfile

    path = tmp_path / "book.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xl\\workbook.xml", "<workbook/>")
        archive.writestr(name, b"")
    _detect(path, "Macro-enabled Office files are not supported: {path}")
