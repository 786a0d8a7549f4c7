"""Workbooks from public source distributions (see tests/data/xlsx/README.md)."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra.parsers.xlsx.extraction import XlsxExtractor
from movra.parsers.xlsx.workbook import open_workbook
from movra.tabular import build_import_options

DATA = Path(__file__).resolve().parent.parent / "data" / "xlsx"


def _first_rows(name: str, sheet: int = 0, count: int = 2) -> list[list[str]]:
    with open_workbook(str(DATA / name)) as workbook:
        rows = workbook.sheet(workbook.sheet_names()[sheet]).text_rows()
        try:
            return [row for _, row in zip(range(count), rows, strict=False)]
        finally:
            rows.close()


def test_shared_strings_under_another_case_are_read():
    assert _first_rows("self_evaluation_report_2014-05-19.xlsx") == [["one", "two"]]
    header, first = _first_rows("issue150.xlsx")
    assert header[:4] == ["", "Cycle", "A1", "A2"]
    assert first[:3] == ["", "1", "11698.2415270953"]


def test_a_date_under_a_date_only_format_reads_as_a_date():
    expected = (DATA / "date1904_0.csv").read_text().strip()  # xlsx2csv's month-day-year
    month, day, year = expected.split("-")
    assert _first_rows("date1904_0.xlsx") == [[f"20{year}-{month}-{day}"]]


def test_a_shared_string_index_out_of_range_fails_the_import():
    path = DATA / "shared_string_oob.xlsx"
    with pytest.raises(ValueError) as caught:
        list(XlsxExtractor(str(path), "en", None).extract())
    assert str(caught.value) == f"{path}: XLSX shared-string index 5 does not resolve"


def test_a_legacy_compound_file_is_refused_by_name():
    options = build_import_options(header_mode="absent")
    reader = XlsxExtractor(str(DATA / "ragged.xls"), "en", None, options)
    with pytest.raises(ValueError) as caught:
        list(reader.extract())
    assert str(caught.value) == (
        f"{DATA / 'ragged.xls'}: XLSX workbook is an OLE compound file: password-protected,"
        " or a legacy .xls workbook; neither is supported"
    )
