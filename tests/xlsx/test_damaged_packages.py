"""Damaged packages fail with a ValueError naming the package or the part."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import textwrap
import zipfile
import zlib
from pathlib import Path

import pytest
from lxml import etree

from movra.parsers.xlsx.extraction import XlsxExtractor
from tests.xlsx._packages import inline, row, sheet_xml, write_package

SHEET = "xl/worksheets/sheet1.xml"
WORKBOOK = "xl/workbook.xml"
SRC = str(Path(__file__).resolve().parents[2] / "src")


def _good(tmp_path) -> tuple[str, bytes]:
    rows = "".join(
        row(inline(f"A{i}", f"text {i}"), inline(f"B{i}", f"t {i}")) for i in range(1, 200)
    )
    path = write_package(tmp_path / "w.xlsx", [("S", sheet_xml(rows))])
    with open(path, "rb") as stream:
        return path, stream.read()


def _member_data_offset(data: bytes, name: str) -> tuple[int, int]:
    """The offset of the member's compressed data and its size."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo(name)
    start = info.header_offset
    name_length = int.from_bytes(data[start + 26 : start + 28], "little")
    extra_length = int.from_bytes(data[start + 28 : start + 30], "little")
    return start + 30 + name_length + extra_length, info.compress_size


def _corrupt_data(data: bytes, member: str = SHEET) -> bytes:
    offset, size = _member_data_offset(data, member)
    middle = offset + size // 2
    return data[:middle] + bytes(b ^ 0xFF for b in data[middle : middle + 16]) + data[middle + 16 :]


def _unknown_method(data: bytes) -> bytes:
    """The sheet's compression method set to 99 in its local and central headers."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo(SHEET)
    out = bytearray(data)
    out[info.header_offset + 8 : info.header_offset + 10] = (99).to_bytes(2, "little")
    position = data.find(b"PK\x01\x02")
    while position >= 0:
        length = int.from_bytes(data[position + 28 : position + 30], "little")
        if data[position + 46 : position + 46 + length] == SHEET.encode():
            out[position + 10 : position + 12] = (99).to_bytes(2, "little")
        position = data.find(b"PK\x01\x02", position + 4)
    return bytes(out)


def _truncated_xml(tmp_path) -> bytes:
    text = sheet_xml(row(inline("A1", "a")) + row(inline("A2", "b")))
    path = write_package(tmp_path / "t.xlsx", [("S", text[: len(text) // 2 + 20])])
    with open(path, "rb") as stream:
        return stream.read()


@pytest.mark.parametrize(
    ("damage", "cause"),
    [
        pytest.param(
            lambda tmp, data: _corrupt_data(data),
            (zlib.error, zipfile.BadZipFile),
            id="bad-deflate-data",
        ),
        pytest.param(
            lambda tmp, data: _unknown_method(data), NotImplementedError, id="unknown-compression"
        ),
        pytest.param(
            lambda tmp, data: _truncated_xml(tmp),
            # The parser's error on the Python road, the scanner's own natively.
            (etree.XMLSyntaxError, ValueError),
            id="truncated-sheet",
        ),
    ],
)
def test_a_damaged_part_is_a_value_error_naming_it(tmp_path, damage, cause):
    path, data = _good(tmp_path)
    (tmp_path / "w.xlsx").write_bytes(damage(tmp_path, data))
    reader = XlsxExtractor(path, "en", None)
    with pytest.raises(ValueError) as caught:
        list(reader.extract())
    assert str(caught.value).startswith(f"{path}: XLSX part {SHEET} cannot be read: ")
    assert isinstance(caught.value.__cause__, cause)


def test_a_cut_package_is_a_value_error(tmp_path):
    path, data = _good(tmp_path)
    (tmp_path / "w.xlsx").write_bytes(data[: len(data) // 2])
    with pytest.raises(ValueError) as caught:
        list(XlsxExtractor(path, "en", None).extract())
    assert str(caught.value).startswith(f"{path}: XLSX package cannot be read: ")


def test_an_ole_compound_file_is_refused_before_the_zip_reader(tmp_path):
    path = tmp_path / "locked.xlsx"
    path.write_bytes(b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504))
    with pytest.raises(ValueError) as caught:
        list(XlsxExtractor(str(path), "en", None).extract())
    assert str(caught.value).startswith(f"{path}: XLSX workbook is an OLE compound file: ")


_READ_IN_TURN = """
    import sys
    from movra.parsers.xlsx.extraction import XlsxExtractor

    for path in sys.argv[1:]:
        try:
            list(XlsxExtractor(path, "en", None).extract())
        except ValueError as error:
            print(str(error).split(": ")[1])
"""


def test_a_part_lxml_refuses_is_named_after_a_failure_met_before_lxml_loaded(tmp_path):
    # The first failure is the workbook's inflation, before the XML parser is ever loaded;
    # a later package's malformed workbook still fails as its part.
    path, data = _good(tmp_path)
    inflation = tmp_path / "inflation.xlsx"
    inflation.write_bytes(_corrupt_data(data, WORKBOOK))
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    members[WORKBOOK] = members[WORKBOOK].replace(b"</workbook>", b"</workbok>")
    malformed = tmp_path / "malformed.xlsx"
    with zipfile.ZipFile(malformed, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, member in members.items():
            archive.writestr(name, member)
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_READ_IN_TURN), str(inflation), str(malformed)],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": SRC},
        timeout=60,
    )
    part = f"XLSX part {WORKBOOK} cannot be read"
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{part}\n{part}\n", "")
