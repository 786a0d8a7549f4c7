"""The ZIP package preflight: limits, flags, attributes and entry names, before any parse."""

from __future__ import annotations

import zipfile

import pytest

from movra.parsers.xlsx import extraction
from movra.parsers.xlsx.extraction import _preflight_workbook, _validate_member_name
from tests.xlsx._packages import Entry, write_raw_zip

GIB = 2**30


def _fails(path: str, message: str) -> None:
    with pytest.raises(ValueError) as caught:
        _preflight_workbook(path)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("entries", "message"),
    [
        pytest.param([Entry("a", 1, 1)], None, id="plain"),
        pytest.param([Entry("xl/", 0, 0), Entry("xl/a.xml", 10, 10)], None, id="folder-entry"),
        pytest.param([Entry("xl/a.xml"), Entry("XL/a.xml")], None, id="case-differs"),
        pytest.param([Entry("a"), Entry("a")], "duplicate XLSX ZIP entry: a", id="duplicate"),
        pytest.param(
            [Entry("a", flags=1)], "encrypted XLSX ZIP entries are not supported", id="encrypted"
        ),
        pytest.param(
            [Entry("../a", flags=1)], "unsafe XLSX ZIP entry: '../a'", id="name-before-encryption"
        ),
        pytest.param(
            [Entry("a", attributes=0xA1FF << 16)],
            "symbolic-link XLSX ZIP entry is not supported: a",
            id="symbolic-link",
        ),
        pytest.param([Entry("a", attributes=0x81A4 << 16)], None, id="regular-file-mode"),
        pytest.param([Entry("a", attributes=0xA000)], None, id="link-bits-in-the-low-half"),
        pytest.param(
            [Entry("xl/worksheets/sheet1.xml", GIB, 3 * GIB)],
            "XLSX ZIP entry exceeds its size limit: xl/worksheets/sheet1.xml",
            id="member-before-worksheet",
        ),
        pytest.param([Entry("a", GIB, 2 * GIB)], None, id="member-at-limit"),
        pytest.param(
            [Entry("xl/worksheets/sheet1.xml", 2**20, 512 * 2**20 + 1)],
            "XLSX worksheet exceeds its decompression limit: xl/worksheets/sheet1.xml",
            id="worksheet",
        ),
        pytest.param(
            [Entry("xl/worksheets/_rels/sheet1.xml.rels", 2**20, 512 * 2**20 + 1)],
            "XLSX worksheet exceeds its decompression limit: xl/worksheets/_rels/sheet1.xml.rels",
            id="worksheet-folder-relationships",
        ),
        pytest.param(
            [Entry("xl/Worksheets/sheet1.xml", 2**20, 512 * 2**20 + 1)], None, id="worksheet-case"
        ),
        pytest.param(
            [Entry("xl/worksheets/sheet1.xml", 2**20, 512 * 2**20)], None, id="worksheet-at-limit"
        ),
        pytest.param(
            [Entry("xl/sharedStrings.xml", 2**20, 512 * 2**20 + 1)],
            "XLSX shared strings exceed their decompression limit",
            id="shared-strings",
        ),
        pytest.param(
            [Entry("xl/SharedStrings.xml", 2**20, 512 * 2**20 + 1)], None, id="shared-strings-case"
        ),
        pytest.param([Entry("a", 1, 1000)], None, id="ratio-at-limit"),
        pytest.param(
            [Entry("a", 1, 1001)], "suspicious compression ratio in XLSX ZIP entry: a", id="ratio"
        ),
        pytest.param(
            [Entry("a", 0, 5)],
            "suspicious compression ratio in XLSX ZIP entry: a",
            id="zero-packed",
        ),
        pytest.param([Entry("a", 10, 0)], None, id="empty-member"),
        pytest.param(
            [Entry(f"m{i}", 4 * 2**20, 2 * GIB) for i in range(4)], None, id="8-GiB-total"
        ),
        pytest.param(
            [Entry(f"m{i}", 4 * 2**20, 2 * GIB) for i in range(5)],
            "XLSX package exceeds its decompression limit",
            id="over-8-GiB-total",
        ),
        pytest.param(
            [Entry("a", GIB, GIB), Entry("b", GIB + 1, GIB + 1)],
            "XLSX package exceeds its compressed size limit",
            id="compressed-total",
        ),
        pytest.param(
            [Entry("a", 2**64 - 1, 1)],
            "XLSX package exceeds its compressed size limit",
            id="compressed-near-64-bit-maximum",
        ),
    ],
)
def test_directory_checks(tmp_path, entries, message):
    path = write_raw_zip(tmp_path / "p.xlsx", entries)
    if message is None:
        assert _preflight_workbook(path) is None
    else:
        _fails(path, message)


@pytest.mark.parametrize(("count", "passes"), [(100000, True), (100001, False)])
def test_entry_count(tmp_path, count, passes):
    path = write_raw_zip(tmp_path / "p.xlsx", [Entry(f"x/{i}") for i in range(count)])
    if passes:
        _preflight_workbook(path)
    else:
        _fails(path, "XLSX package has more than 100000 ZIP entries")


@pytest.mark.parametrize(("size", "passes"), [(2 * GIB, True), (2 * GIB + 1, False)])
def test_file_size_is_checked_before_the_archive_is_opened(tmp_path, size, passes):
    path = tmp_path / "sparse.xlsx"
    with open(path, "wb") as stream:
        stream.truncate(size)
    if passes:
        _fails(str(path), f"{path}: XLSX package cannot be read: File is not a zip file")
    else:
        _fails(str(path), "XLSX package exceeds its compressed size limit")


def test_platform_errors_pass_unchanged_and_a_damaged_archive_is_a_value_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        _preflight_workbook(tmp_path / "missing.xlsx")
    (tmp_path / "text.xlsx").write_text("not a zip")
    with pytest.raises(ValueError) as caught:
        _preflight_workbook(tmp_path / "text.xlsx")
    assert str(caught.value) == (
        f"{tmp_path / 'text.xlsx'}: XLSX package cannot be read: File is not a zip file"
    )
    assert isinstance(caught.value.__cause__, zipfile.BadZipFile)


@pytest.mark.parametrize(
    "name",
    [
        "",
        "/",
        "xl//",
        "/xl/a.xml",
        "a\\b",
        "a\x00b",
        "C:/x",
        "c:x",
        "1:x",
        "a/../b",
        "./a",
        "a/./b",
        "a//b",
        "..",
        "x" * 4097,
        "é" * 2049,
    ],
)
def test_unsafe_names(name):
    with pytest.raises(ValueError) as caught:
        _validate_member_name(name)
    assert str(caught.value) == "unsafe XLSX ZIP entry: " + repr(name)


@pytest.mark.parametrize(
    "name", ["xl/", "...", "a/.b", "ab:c", "x" * 4096, "é" * 2048, "xl/a b:c.xml", "ü/ß.xml"]
)
def test_safe_names(name):
    assert _validate_member_name(name) is None


def test_messages_quote_names_as_repr():
    with pytest.raises(ValueError, match=r"^unsafe XLSX ZIP entry: \"it's/\.\./x\"$"):
        _validate_member_name("it's/../x")
    with pytest.raises(ValueError, match=r"^unsafe XLSX ZIP entry: 'a\\tb/\.\.'$"):
        _validate_member_name("a\tb/..")


def test_limits_are_inclusive_module_constants():
    assert {
        name: getattr(extraction, name) for name in dir(extraction) if name.startswith("_MAX_")
    } == {
        "_MAX_ZIP_ENTRIES": 100000,
        "_MAX_COMPRESSED_BYTES": 2147483648,
        "_MAX_UNCOMPRESSED_BYTES": 8589934592,
        "_MAX_MEMBER_BYTES": 2147483648,
        "_MAX_WORKSHEET_BYTES": 536870912,
        "_MAX_SHARED_STRINGS_BYTES": 536870912,
        "_MAX_COMPRESSION_RATIO": 1000.0,
        "_MAX_MEMBER_NAME_BYTES": 4096,
    }
