import io
import struct
import zipfile

import pytest

from movra import format_detection
from movra.format_detection import (
    MovraInputFormat,
    _detect_zip_office_format,
    _MacroEnabledOfficeError,
    detect_format,
)
from tests.detection._archives import (
    CONTENT_TYPES,
    DOCM_TYPE,
    DOCX_TYPE,
    MAX_CONTENT_TYPES,
    PPTX_TYPE,
    XLSX_TYPE,
    central_headers,
    content_types,
    many_entries,
    with_garbled_member,
    zip_bytes,
)

F = MovraInputFormat
MACRO = "Macro-enabled Office files are not supported: {path}"
ENTRY_LIMIT = "Office ZIP exceeds the 100000-entry format-detection limit"
DUPLICATE = "Office ZIP contains duplicate [Content_Types].xml entries"
TOO_LARGE = "Office [Content_Types].xml exceeds the format-detection size limit"

WORD = ("word/document.xml", b"<w:document/>")
SLIDES = ("ppt/presentation.xml", b"<p:presentation/>")
BOOK = ("xl/workbook.xml", b"<workbook/>")


def _padded_content_types(size: int) -> tuple[str, bytes]:
    name, text = content_types(DOCX_TYPE)
    return name, text + b" " * (size - len(text))


def _flagged(data: bytes, name: str, *, flags: int = 0, method: int | None = None) -> bytes:
    """The archive with member `name`'s flag bits or compression method set in both headers."""
    patched = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        local = archive.getinfo(name).header_offset
    central = next(position for position, found in central_headers(data) if found == name)
    for header, flag_at, method_at in ((local, 6, 8), (central, 8, 10)):
        (old,) = struct.unpack_from("<H", patched, header + flag_at)
        struct.pack_into("<H", patched, header + flag_at, old | flags)
        if method is not None:
            struct.pack_into("<H", patched, header + method_at, method)
    return bytes(patched)


def _newer_version(data: bytes, name: str) -> bytes:
    """The archive with member `name` needing a ZIP version newer than any reader knows."""
    patched = bytearray(data)
    central = next(position for position, found in central_headers(data) if found == name)
    struct.pack_into("<H", patched, central + 6, 99)
    return bytes(patched)


def _name_not_utf8(data: bytes, name: str, *, central: bool) -> bytes:
    """The archive with member `name` flagged as UTF-8 in one header, its name not UTF-8."""
    patched = bytearray(data)
    if central:
        header = next(position for position, found in central_headers(data) if found == name)
        flag_at, name_at = 8, 46
    else:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            header = archive.getinfo(name).header_offset
        flag_at, name_at = 6, 30
    (old,) = struct.unpack_from("<H", patched, header + flag_at)
    struct.pack_into("<H", patched, header + flag_at, old | 0x800)
    patched[header + name_at] = 0xFF
    return bytes(patched)


PACKAGE = zip_bytes([content_types(DOCX_TYPE), WORD])


@pytest.mark.parametrize(
    ("name", "data", "expected"),
    [
        pytest.param(
            "report.docx",
            zip_bytes([content_types(PPTX_TYPE), SLIDES]),
            F.DOCX,
            id="contents-never-compared",
        ),
        pytest.param("report.docx", b"plain text", F.DOCX, id="text-file"),
        pytest.param("sheet.xlsx", zip_bytes([BOOK]), F.XLSX, id="no-content-types"),
        pytest.param(
            "book.xlsx",
            zip_bytes([content_types(XLSX_TYPE), BOOK, ("xl/VbaProject.bin", b"")]),
            MACRO,
            id="macro-member",
        ),
        pytest.param("a.docx", zip_bytes([("vbaproject.BIN", b"")]), MACRO, id="macro-at-root"),
        pytest.param(
            "a.docx", zip_bytes([("xvbaproject.bin", b""), WORD]), F.DOCX, id="not-a-macro-name"
        ),
        pytest.param(
            "a.pptx", zip_bytes([content_types(DOCM_TYPE), WORD]), MACRO, id="macro-content-type"
        ),
        pytest.param(
            "a.pptx",
            zip_bytes([content_types(DOCM_TYPE.upper()), WORD]),
            MACRO,
            id="macro-content-type-capitals",
        ),
        pytest.param(
            "a.docx",
            zip_bytes([content_types(DOCX_TYPE), ("[content_types].XML", b"<Types/>")]),
            DUPLICATE,
            id="duplicate-content-types",
        ),
        pytest.param(
            "a.docx",
            zip_bytes([_padded_content_types(MAX_CONTENT_TYPES), WORD]),
            F.DOCX,
            id="content-types-at-limit",
        ),
        pytest.param(
            "a.docx",
            with_garbled_member(
                zip_bytes([_padded_content_types(MAX_CONTENT_TYPES + 1), WORD]), CONTENT_TYPES
            ),
            TOO_LARGE,
            id="declared-over-limit-never-decompressed",
        ),
        pytest.param(
            "a.docx",
            with_garbled_member(PACKAGE, CONTENT_TYPES),
            F.DOCX,
            id="corrupt-deflate-data",
        ),
        pytest.param(
            "a.docx",
            with_garbled_member(
                zip_bytes([content_types(DOCX_TYPE)], compression=0), CONTENT_TYPES
            ),
            F.DOCX,
            id="checksum-mismatch",
        ),
        pytest.param("a.docx", PACKAGE[: len(PACKAGE) // 2], F.DOCX, id="truncated-archive"),
        pytest.param(
            "a.docx", _flagged(PACKAGE, CONTENT_TYPES, method=99), F.DOCX, id="unknown-method"
        ),
        pytest.param("a.docx", _newer_version(PACKAGE, CONTENT_TYPES), F.DOCX, id="newer-version"),
        pytest.param(
            "a.docx",
            _name_not_utf8(PACKAGE, CONTENT_TYPES, central=True),
            F.DOCX,
            id="damaged-name-in-directory",
        ),
        pytest.param(
            "a.docx",
            _name_not_utf8(PACKAGE, CONTENT_TYPES, central=False),
            F.DOCX,
            id="damaged-name-in-member-header",
        ),
    ],
)
def test_path_probe(tmp_path, name, data, expected):
    path = tmp_path / name
    path.write_bytes(data)
    if isinstance(expected, F):
        assert detect_format(path) is expected
    else:
        with pytest.raises(ValueError) as caught:
            detect_format(path)
        assert type(caught.value) is ValueError
        assert str(caught.value) == expected.format(path=path)


@pytest.mark.parametrize(
    ("data", "error"),
    [
        pytest.param(_flagged(PACKAGE, CONTENT_TYPES, flags=0x1), RuntimeError, id="encrypted"),
    ],
)
def test_path_probe_passes_other_archive_errors(tmp_path, data, error):
    path = tmp_path / "a.docx"
    path.write_bytes(data)
    with pytest.raises(error):
        detect_format(path)


def test_path_probe_entry_limit(tmp_path, archive_at_limit, archive_past_limit):
    path = tmp_path / "deck.pptx"
    path.write_bytes(archive_at_limit)
    assert detect_format(path) is F.PPTX
    path.write_bytes(archive_past_limit)
    with pytest.raises(ValueError, match=f"^{ENTRY_LIMIT}$"):
        detect_format(path)


def _refuse_to_build(*args, **kwargs):
    raise AssertionError("zipfile read an archive past the entry limit")


@pytest.mark.parametrize(
    "options",
    [
        pytest.param({}, id="plain"),
        pytest.param({"zip64": True}, id="zip64"),
        pytest.param({"declared": 1}, id="end-record-claims-one-entry"),
        pytest.param({"prefix": b"#!/bin/sh\n" * 10}, id="data-before-archive"),
    ],
)
def test_entry_limit_is_checked_before_zipfile_reads(tmp_path, monkeypatch, options):
    path = tmp_path / "deck.pptx"
    path.write_bytes(many_entries(100001, **options))
    monkeypatch.setattr(format_detection.zipfile, "ZipFile", _refuse_to_build)
    with pytest.raises(ValueError, match=f"^{ENTRY_LIMIT}$"):
        detect_format(path)


def _byte_probe(data: bytes):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return _detect_zip_office_format(archive, set(archive.namelist()))


@pytest.mark.parametrize(
    ("members", "expected"),
    [
        pytest.param([WORD, SLIDES], F.DOCX, id="document-before-presentation"),
        pytest.param([content_types(PPTX_TYPE), WORD], F.DOCX, id="main-part-before-types"),
        pytest.param([SLIDES], F.PPTX, id="presentation-part"),
        pytest.param([("XL/Workbook.xml", b"")], F.XLSX, id="workbook-part-any-case"),
        pytest.param([content_types(DOCX_TYPE)], F.DOCX, id="docx-type"),
        pytest.param([content_types(PPTX_TYPE)], F.PPTX, id="pptx-type"),
        pytest.param([content_types(XLSX_TYPE.upper())], F.XLSX, id="xlsx-type-capitals"),
        pytest.param([content_types("text/plain")], None, id="unknown-type"),
        pytest.param([("notes.txt", b"")], None, id="neither-part-nor-types"),
        pytest.param([_padded_content_types(MAX_CONTENT_TYPES), WORD], F.DOCX, id="types-at-limit"),
        pytest.param(
            [_padded_content_types(MAX_CONTENT_TYPES + 1), WORD], None, id="types-over-limit"
        ),
    ],
)
def test_byte_probe(members, expected):
    assert _byte_probe(zip_bytes(members)) is expected


def test_byte_probe_unreadable_content_types():
    assert _byte_probe(with_garbled_member(PACKAGE, CONTENT_TYPES)) is None
    assert _byte_probe(_flagged(PACKAGE, CONTENT_TYPES, flags=0x1)) is None
    # An archive needing a newer ZIP version is no readable package: the markers decide.
    data = _newer_version(PACKAGE, CONTENT_TYPES)
    assert isinstance(format_detection.detect_format_from_bytes(data), F)
    assert _byte_probe(_flagged(PACKAGE, CONTENT_TYPES, method=99)) is None


OVERSIZED_WITH_MACRO = zip_bytes(
    [_padded_content_types(MAX_CONTENT_TYPES + 1), WORD, ("word/vbaProject.bin", b"")]
)


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(zip_bytes([("customXml/vbaProject.bin", b""), WORD]), id="macro-member"),
        pytest.param(zip_bytes([content_types(DOCM_TYPE)]), id="macro-content-type"),
        pytest.param(OVERSIZED_WITH_MACRO, id="macro-member-beside-oversized-types"),
        pytest.param(
            with_garbled_member(
                zip_bytes([content_types(DOCX_TYPE), ("vbaProject.bin", b"")]), CONTENT_TYPES
            ),
            id="macro-member-beside-damaged-types",
        ),
    ],
)
def test_byte_probe_refuses_macro_packages(data):
    with pytest.raises(
        _MacroEnabledOfficeError, match="^Macro-enabled Office byte input is not supported$"
    ):
        _byte_probe(data)
