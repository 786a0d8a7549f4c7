"""The native sheet scanner against the Python sheet reader: same rows, same errors."""

from __future__ import annotations

import datetime
import random
from pathlib import Path

import openpyxl
import pytest

from movra.parsers.xlsx import _scan
from movra.parsers.xlsx.workbook import open_workbook
from tests.xlsx import test_workbook as cases
from tests.xlsx._packages import (
    inline,
    row,
    shared_strings_xml,
    styles_xml,
    write_package,
)

pytestmark = pytest.mark.skipif(not _scan.available(), reason="the native module has no scanner")

DATA = Path(__file__).resolve().parent.parent / "data" / "xlsx"


def _both(path: str, sheet: str | None = None) -> tuple[object, object]:
    """What each reader gives for the sheet: its rows, or its error as (type, message)."""
    results = []
    for native in (False, True):
        with open_workbook(path) as workbook:
            name = sheet if sheet is not None else workbook.sheet_names()[0]
            member = workbook.sheet(name).member
            try:
                rows = workbook._text_rows(member) if native else workbook._python_text_rows(member)
                results.append(list(rows))
            except ValueError as error:
                message = str(error)
                if message.startswith(f"XLSX part {member} cannot be read: "):
                    message = "unreadable"  # the wording after the part name is the parser's
                results.append((type(error), message))
    return results[0], results[1]


def _agree(path: str, sheet: str | None = None) -> object:
    python, native = _both(path, sheet)
    assert native == python
    return native


@pytest.mark.parametrize(
    "rows",
    [param.values[0] for param in cases.test_rows_as_the_sheet_holds_them.pytestmark[0].args[1]],
)
def test_hand_built_rows(tmp_path, rows):
    _agree(cases._one_sheet(tmp_path, rows))


@pytest.mark.parametrize(
    "rows",
    [
        row(inline("B1", "x"), inline("B1", "y")),
        row(inline("XFE1", "x")),
        row(*["<c/>"] * 16385),
        row(inline("ABCD1", "x")),
        row(inline("ÄB1", "x")),
        row(inline("A€1", "x"), inline("B1", "y")),
        row('<c r="A1" t="s"><v>7</v></c>'),
        row('<c r="A1" t="s"><v> +0 </v></c>'),
        row(inline("A1", "&unknown;")),
        row(inline("A1", "&#1;")),
        row(inline("A1", "open")) + "<row>",
        "<row><c></row>",
        '<x:row xmlns:x="urn:x"/>' + row(inline("A1", "a")),
        "<y:row/>",
        "<" * 3,
        "".join("<a>" for _ in range(300)) + "".join("</a>" for _ in range(300)),
        row(inline("A1", "a") + inline("A1", "b")),
    ],
)
def test_errors_agree(tmp_path, rows):
    _agree(cases._one_sheet(tmp_path, rows, shared=shared_strings_xml("<t>only</t>")))


def test_a_document_type_declaration_is_refused_by_both(tmp_path):
    sheet = '<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY e "x">]><worksheet/>'
    assert _agree(write_package(tmp_path / "w.xlsx", [("S", sheet)]))[0] is ValueError  # type: ignore[index]


_NUMBERS = [
    "0", "-0", "+7", "007", "1.0", "-0.0", "3.5", "1E3", "1e16", "1.5e16", "1e15", "0.0001", "1e-05",
    "0.1", "123456789012345678901234567890", ".5", "5.", "1e400", "-1e400", "1e-400", " 12 ", "1_0",
    "inf", "nan", "0x10", "abc", "", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308",
    "9007199254740993", "1" * 5000,
]  # fmt: skip


def test_numbers_and_kinds_agree(tmp_path):
    random.seed(45)
    floats = [repr(random.uniform(-1e6, 1e6)) for _ in range(300)]
    floats += [repr(random.random() * 10 ** random.randint(-30, 30)) for _ in range(300)]
    floats += [f"{random.random():.17g}" for _ in range(100)]
    values = _NUMBERS + floats
    cells = "".join(f'<c r="A{i + 1}"><v>{v}</v></c>' for i, v in enumerate(values))
    rows = "".join(
        f"<row>{cell}</row>" for cell in cells.split("</c>")[:-1] for cell in [cell + "</c>"]
    )
    kinds = row(
        '<c r="A1" t="b"><v> TRUE </v></c>', '<c r="B1" t="b"><v>2</v></c>',
        '<c r="C1" t="e"><v>#N/A</v></c>', '<c r="D1" t="str"><v>a_x0041_</v></c>',
        '<c r="E1" t="d"><v>2024-05-01T13:45:00</v></c>', '<c r="F1" t="d"><v>no date</v></c>',
        '<c r="G1" t="x"><v>other</v></c>', '<c r="H1" t="b"><v>ﬁ</v></c>',
        '<c r="I1" t="s"><v>1</v></c>', '<c r="J1" t="s"><v>0</v></c>',
    )  # fmt: skip
    shared = shared_strings_xml("<t>zero</t>", "<r><t>o</t></r><r><t>ne</t></r>")
    _agree(cases._one_sheet(tmp_path, rows + kinds, shared=shared))


@pytest.mark.parametrize(
    ("cell_formats", "custom", "values"),
    [
        ([0, 14, 22, 20, 46, 2], {}, ["45413", "45413.5", "0.5", "1.5", "-1", "1e20", "x"]),
        ([0, 164], {164: "yyyy-mm-dd"}, ["45413", "45413.0", "45413.25", "60", "59"]),
    ],
)
def test_dates_by_format_agree(tmp_path, cell_formats, custom, values):
    rows = "".join(
        row(
            *(
                f'<c r="{chr(65 + s)}{i + 1}" s="{s}"><v>{v}</v></c>'
                for s in range(len(cell_formats))
            )
        )
        for i, v in enumerate(values)
    )
    rows += row('<c r="A1" s="01"><v>45413</v></c>', '<c r="B1" s=" 1"><v>45413</v></c>')
    path = cases._one_sheet(tmp_path, rows, styles=styles_xml(cell_formats, custom))
    _agree(path)


@pytest.mark.parametrize("name", sorted(p.name for p in DATA.glob("*.xlsx")))
def test_real_workbooks_agree(name):
    with open_workbook(str(DATA / name)) as workbook:
        sheets = workbook.sheet_names()
    for sheet in sheets:
        _agree(str(DATA / name), sheet)


def test_an_openpyxl_workbook_agrees(tmp_path):
    path = tmp_path / "w.xlsx"
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.append(["id", "en", "de", "n"])
    sheet.append(["a", "Grüße 東京", " padded ", 1.25])
    sheet.append(
        [datetime.date(2024, 5, 1), datetime.datetime(2024, 5, 1, 13, 45), datetime.time(8), True]
    )
    sheet.append(["_x0041_ & <b>", "\U0001f600", 10**20, -0.5])
    workbook.save(path)
    _agree(str(path))


def test_the_scanner_reads_in_pieces_as_a_whole(tmp_path, monkeypatch):
    text = "&amp; \U0001f600 é " * 40
    rows = "".join(
        row(inline(f"A{i}", f"{text}{i}"), f'<c r="B{i}"><v>{i}.5</v></c>') for i in range(1, 400)
    )
    path = cases._one_sheet(tmp_path, rows)
    whole = _agree(path)
    for size in (1, 7, 4096):
        monkeypatch.setattr(_scan, "_CHUNK_BYTES", size)
        assert _both(path)[1] == whole


@pytest.mark.parametrize(
    ("limit", "rows", "strings"), [("_MAX_ROWS", 3, 1), ("_MAX_SHARED_STRINGS", 1, 4)]
)
def test_limits_agree(tmp_path, monkeypatch, limit, rows, strings):
    from movra.parsers.xlsx import workbook as module

    monkeypatch.setattr(module, limit, 3)
    shared = shared_strings_xml(*["<t>x</t>"] * strings)
    sheet = "".join(row('<c r="A1" t="s"><v>0</v></c>') for _ in range(rows + 1))
    python, native = _both(cases._one_sheet(tmp_path, sheet, shared=shared))
    assert native == python
    assert native[0] is ValueError  # type: ignore[index]


def test_the_row_over_the_limit_fails_the_import(tmp_path):
    from movra.parsers.xlsx.extraction import XlsxExtractor
    from movra.tabular import build_import_options

    path = cases._one_sheet(tmp_path, "<row/>" * 1048577)
    reader = XlsxExtractor(path, "en", None, build_import_options(header_mode="absent"))
    with pytest.raises(ValueError, match="^XLSX sheet has more than 1048576 rows$"):
        for _ in reader.extract():
            pass
