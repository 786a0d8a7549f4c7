"""The XLSX exporter: package bytes, round trips, atomic replacement, cancellation, limits."""

from __future__ import annotations

import asyncio
import os
import re
import stat
import threading
import zipfile
from pathlib import Path

import openpyxl
import pytest

from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.exporters import xlsx as exporter
from movra.exporters.xlsx import _inline_string_cell, _write_header_only_xlsx, export_xlsx
from movra.importers import import_xlsx
from movra.io.atomic import AsyncExportCancelled

DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
FIXED = {
    "[Content_Types].xml": DECL
    + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    "</Types>",
    "_rels/.rels": DECL
    + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
    "</Relationships>",
    "xl/workbook.xml": DECL
    + f'<workbook xmlns="{MAIN}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels": DECL
    + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
    "</Relationships>",
}  # fmt: skip
SHEET_START = DECL + f'<worksheet xmlns="{MAIN}"><sheetData>'


def _members(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        assert all(info.compress_type == zipfile.ZIP_DEFLATED for info in archive.infolist())
        return {info.filename: archive.read(info) for info in archive.infolist()}


def _cell(ref: str, text: str, preserve: bool = False) -> str:
    space = ' xml:space="preserve"' if preserve else ""
    return f'<c r="{ref}" t="inlineStr"><is><t{space}>{text}</t></is></c>'


def _document(*units: tuple[str, Data], **fields) -> BaseStructure:
    fields.setdefault("source_locale", "en")
    fields.setdefault("target_locale", "de")
    return BaseStructure(data=dict(units), **fields)


def test_fixed_members_have_their_lengths():
    assert [len(text.encode()) for text in FIXED.values()] == [557, 295, 283, 296]
    assert len(SHEET_START + '<row r="1">') == 154
    assert len(_inline_string_cell("A", 1, "")) == 42 + 2


@pytest.mark.parametrize(
    ("headers", "cells"),
    [
        (["id", "source", "target"], _cell("A1", "id") + _cell("B1", "source") + _cell("C1", "target")),
        (["a&b", "<x>", "\"'"], _cell("A1", "a&amp;b") + _cell("B1", "&lt;x&gt;") + _cell("C1", "\"'")),
        ([" edge "], _cell("A1", " edge ")),
        ([f"h{i}" for i in range(27)], "".join(_cell(f"{chr(65 + i)}1", f"h{i}") for i in range(26)) + _cell("AA1", "h26")),
    ],
)  # fmt: skip
def test_header_only_package_byte_for_byte(tmp_path, headers, cells):
    path = tmp_path / "h.xlsx"
    _write_header_only_xlsx(path, headers)
    members = _members(path)
    assert list(members) == [*FIXED, "xl/worksheets/sheet1.xml"]
    assert {name: members[name].decode() for name in FIXED} == FIXED
    sheet = members["xl/worksheets/sheet1.xml"].decode()
    assert sheet == SHEET_START + '<row r="1">' + cells + "</row></sheetData></worksheet>"


def test_a_package_without_headers_has_no_row(tmp_path):
    path = tmp_path / "h.xlsx"
    _write_header_only_xlsx(path, [])
    assert _members(path)["xl/worksheets/sheet1.xml"].decode() == (
        SHEET_START + "</sheetData></worksheet>"
    )


def test_header_only_refuses_a_header_that_is_not_text(tmp_path):
    with pytest.raises(TypeError):
        _write_header_only_xlsx(tmp_path / "h.xlsx", ["id", 1])  # type: ignore[list-item]
    assert not (tmp_path / "h.xlsx").exists()


def test_streaming_writer_byte_for_byte(tmp_path):
    path = tmp_path / "out.xlsx"
    document = _document(
        ("k1", Data(source="Hello", target="Hallo", status=TranslationStatus.TRANSLATED)),
        ("k2", Data(source=" lead", target="=1+1", comments=[Comment(context="note")])),
    )
    export_xlsx(document, path)
    members = _members(path)
    assert list(members) == [*FIXED, "xl/worksheets/sheet1.xml"]
    assert {name: members[name].decode() for name in FIXED} == FIXED
    header = ["id", "source", "target", "status", "comment"]
    expected = (
        SHEET_START
        + '<row r="1">' + "".join(_cell(f"{c}1", h) for c, h in zip("ABCDE", header, strict=True)) + "</row>"
        + '<row r="2">' + _cell("A2", "k1") + _cell("B2", "Hello") + _cell("C2", "Hallo")
        + _cell("D2", "translated") + _cell("E2", "") + "</row>"
        + '<row r="3">' + _cell("A3", "k2") + _cell("B3", " lead", preserve=True)
        + _cell("C3", "=1+1") + _cell("D3", "") + _cell("E3", "note") + "</row>"
        + "</sheetData></worksheet>"
    )  # fmt: skip
    assert members["xl/worksheets/sheet1.xml"].decode() == expected


TRICKY = [
    "=1+1",
    "+SUM(A1:A2)",
    "@cmd",
    "https://example.com/x",
    "a & b < c > d",
    "tab\tline\nfeed",
    "carriage\r\nreturn",
    "bell\x07 and nul\x00",
    "literal _x0041_ escape",
    "  both edges  ",
    "\u00a0no-break",
    "emoji 🎉 and 漢字",
    "",
]


def test_round_trip_through_import_and_openpyxl(tmp_path):
    path = tmp_path / "en_de.xlsx"
    units = [(f"u{i}", Data(source=text, target=text[::-1])) for i, text in enumerate(TRICKY)]
    export_xlsx(_document(*units), path)

    back = import_xlsx(str(path), progress=False)
    assert [(key, unit.source, unit.target or "") for key, unit in back.data.items()] == [
        (key, unit.source, unit.target) for key, unit in units
    ]
    sheet = openpyxl.load_workbook(path).active
    assert sheet.title == "Sheet1"
    values = [[cell.value for cell in cells] for cells in sheet.iter_rows(min_row=2, max_col=2)]
    cells = [cell for cells in sheet.iter_rows() for cell in cells]
    assert all(cell.data_type == "s" for cell in cells if cell.value is not None)
    assert [row[1] or "" for row in values][:4] == TRICKY[:4]


def test_column_order_repeats_a_column(tmp_path):
    document = _document(
        ("k", Data(source="s", targets={"de": TargetData(text="D"), "fr": TargetData(text="F")})),
        target_locale=None,
        target_locales=("de", "fr"),
    )
    path = tmp_path / "o.xlsx"
    export_xlsx(document, path, column_order=("de", "id", "de"))
    rows = [[c.value for c in r] for r in openpyxl.load_workbook(path).active.iter_rows()]
    assert rows == [["de", "id", "de"], ["D", "k", "D"]]
    empty = tmp_path / "e.xlsx"
    export_xlsx(_document(), empty, column_order=("de", "id", "de"))
    assert _members(empty)["xl/worksheets/sheet1.xml"].decode().count("<c ") == 3


@pytest.mark.parametrize("units", [0, 2])
def test_write_header_false(tmp_path, units):
    document = _document(*[(f"k{i}", Data(source=f"s{i}")) for i in range(units)])
    path = tmp_path / "n.xlsx"
    export_xlsx(document, path, write_header=False)
    rows = [[c.value for c in r] for r in openpyxl.load_workbook(path).active.iter_rows()]
    assert rows == [[f"k{i}", f"s{i}", "", "", ""] for i in range(units)]
    assert len(import_xlsx(str(path), progress=False, header_mode="absent").data) == units


class _Items:
    """A one-time unit stream that records its close and can fail at a given unit."""

    def __init__(self, count: int, fail_at: int | None = None) -> None:
        self.count = count
        self.fail_at = fail_at
        self.closed = False

    def __iter__(self):
        return self._generate()

    def _generate(self):
        try:
            for index in range(self.count):
                if index == self.fail_at:
                    raise RuntimeError("unit failed")
                yield f"k{index}", Data(source=f"s{index}")
        finally:
            self.closed = True

    def close(self) -> None:
        self.closed = True


def _streamed(items: _Items) -> StreamingStructure:
    return StreamingStructure(source_locale="en", target_locale="de", items=items)


def _leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


@pytest.mark.parametrize("fail_at", [0, 3])
def test_a_failure_leaves_the_target_and_no_temporary_file(tmp_path, fail_at):
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"previous")
    items = _Items(5, fail_at=fail_at)
    with pytest.raises(RuntimeError, match="unit failed"):
        export_xlsx(_streamed(items), target)
    assert target.read_bytes() == b"previous"
    assert _leftovers(tmp_path) == []
    assert items.closed


@pytest.mark.parametrize("count", [0, 3])
def test_streamed_items_are_closed_after_writing(tmp_path, count):
    items = _Items(count)
    export_xlsx(_streamed(items), tmp_path / "deep" / "er" / "out.xlsx")
    assert items.closed
    assert (tmp_path / "deep" / "er" / "out.xlsx").is_file()


@pytest.mark.parametrize(
    ("units", "limit", "message"),
    [
        ([Data(source="x" * 32768)], None, "XLSX cell exceeds Excel's 32767-character limit: unit 'k0', cell B2"),
        ([Data(source="\U0001f600" * 20000)], None, "XLSX cell exceeds Excel's 32767-character limit: unit 'k0', cell B2"),
        ([Data(source="a"), Data(source="é" * 16383 + "\U0001f600" * 8193)], None, "XLSX cell exceeds Excel's 32767-character limit: unit 'k1', cell B3"),
        ([Data(source="ok"), Data(source="a\ud800b")], None, "XLSX cell holds a lone surrogate: unit 'k1', cell B3"),
        ([Data(source="\udfff")], None, "XLSX cell holds a lone surrogate: unit 'k0', cell B2"),
        ([Data(source="s", target="\udfff")], None, "XLSX cell holds a lone surrogate: unit 'k0', cell C2"),
        ([Data(source="a"), Data(source="b")], ("_MAX_ROWS", 2), "XLSX sheet exceeds Excel's 2-row limit"),
    ],
)  # fmt: skip
def test_sheet_limits_refuse_instead_of_cutting(tmp_path, monkeypatch, units, limit, message):
    if limit is not None:
        monkeypatch.setattr(exporter, limit[0], limit[1])
        monkeypatch.setattr(exporter, "_TOO_MANY_ROWS", message)
    target = tmp_path / "out.xlsx"
    with pytest.raises(ValueError) as caught:
        export_xlsx(_document(*[(f"k{i}", u) for i, u in enumerate(units)]), target)
    assert str(caught.value) == f"{target}: {message}"
    assert not target.exists() and _leftovers(tmp_path) == []


@pytest.mark.parametrize("text", ["x" * 32767, "\U0001f600" * 16383 + "x", "é" * 32767])
def test_a_cell_of_exactly_32767_code_units_is_written(tmp_path, text):
    path = tmp_path / "en_de.xlsx"
    export_xlsx(_document(("k", Data(source=text))), path)
    assert import_xlsx(str(path), progress=False).data["k"].source == text


def test_more_than_16384_columns_are_refused(tmp_path):
    names = tuple(f"c{i}" for i in range(16385))
    message = f"{tmp_path / 'o.xlsx'}: XLSX sheet exceeds Excel's 16384-column limit"
    for document in (_document(("k", Data(source="s"))), _document()):
        with pytest.raises(ValueError) as caught:
            export_xlsx(document, tmp_path / "o.xlsx", column_order=names)
        assert str(caught.value) == message
    assert _leftovers(tmp_path) == [] and not (tmp_path / "o.xlsx").exists()


def test_permissions_follow_the_other_exporters(tmp_path):
    saved = os.umask(0o027)
    try:
        new = tmp_path / "new.xlsx"
        export_xlsx(_document(("k", Data(source="s"))), new)
        assert stat.S_IMODE(new.stat().st_mode) == 0o640
        existing = tmp_path / "existing.xlsx"
        existing.write_bytes(b"x")
        existing.chmod(0o604)
        export_xlsx(_document(), existing)
        assert stat.S_IMODE(existing.stat().st_mode) == 0o604
    finally:
        os.umask(saved)


def test_a_long_target_name_gives_a_temporary_name_that_fits(tmp_path, monkeypatch):
    seen = []
    real = exporter._WorkbookWriter

    def recording(path, *args, **kwargs):
        seen.append(os.path.basename(path))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(exporter, "_WorkbookWriter", recording)
    name = "é" * 120 + ".xlsx"
    export_xlsx(_document(("k", Data(source="s"))), tmp_path / name)
    [temporary] = seen
    assert (
        len(temporary.encode()) <= 255 and temporary.startswith(".é") and temporary.endswith(".tmp")
    )
    assert re.fullmatch(r"\.é+\.movra-[a-z0-9_]{8}\.tmp", temporary)
    assert (tmp_path / name).exists()


def test_cancelled_before_the_first_row(tmp_path, monkeypatch):
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"previous")
    built = []
    real = exporter.export_record
    monkeypatch.setattr(exporter, "export_record", lambda *a: built.append(a[1]) or real(*a))
    flag = threading.Event()
    flag.set()
    items = _Items(3)
    with pytest.raises(AsyncExportCancelled):
        exporter._export_xlsx(
            _streamed(items),
            target,
            header_style="generic",
            write_header=True,
            source_column_name="",
            target_column_name="",
            include_id=True,
            include_status=True,
            include_comment=True,
            include_target=True,
            column_order=(),
            resolve_placeholders=True,
            cancellation=flag,
        )
    assert built == ["k0"] and items.closed
    assert target.read_bytes() == b"previous" and _leftovers(tmp_path) == []


def test_cancelling_the_async_export_of_an_empty_document(tmp_path, monkeypatch):
    target = tmp_path / "out.xlsx"
    started = threading.Event()
    release = threading.Event()
    real = exporter._write_header_only_xlsx

    def slow(path, headers):
        real(path, headers)
        started.set()
        release.wait(5)

    monkeypatch.setattr(exporter, "_write_header_only_xlsx", slow)

    async def run():
        task = asyncio.ensure_future(exporter.export_xlsx_async(_document(), target))
        await asyncio.get_running_loop().run_in_executor(None, started.wait, 5)
        task.cancel()
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert not target.exists() and _leftovers(tmp_path) == []


def test_async_export_writes(tmp_path):
    target = tmp_path / "en_de.xlsx"
    asyncio.run(exporter.export_xlsx_async(_document(("k", Data(source="s", target="t"))), target))
    assert import_xlsx(str(target), progress=False).data["k"].target == "t"


def test_wrong_argument_types_are_refused_before_any_work(tmp_path):
    with pytest.raises(TypeError):
        export_xlsx({}, tmp_path / "o.xlsx")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        export_xlsx(_document(), tmp_path / "o.xlsx", column_order=["id"])  # type: ignore[arg-type]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "cells",
    [
        ("k1", "Hello", ""),
        ("a |", "| b", "c"),  # a "|" beside a blank, inside a cell
        ("a_", "x0041_", "b"),  # "_x" across two cells, no escape in either
        ("a", "b\u00a0", "\u3000c"),  # blanks other than the space at the edges
        ("a", "b\x85", "\u2028"),
        ("", "", " "),
        ("x" * 20000, "y" * 20000, "z"),  # long together, each within the limit
        ("&", "<>", "_x0041_"),
    ],
)
def test_rows_copied_into_their_frame_match_the_cell_by_cell_form(cells):
    letters = ["A", "B", "C"]
    assert exporter._RowMarkup(letters)(7, cells) == exporter._row_text(7, letters, cells)


def test_a_table_without_locales_keeps_its_translations(tmp_path):
    document = _document(
        ("a", Data("Hello", target="Bonjour")), ("b", Data("Bye")), source_locale="",
        target_locale=None,
    )  # fmt: skip
    path = tmp_path / "glossary.xlsx"
    export_xlsx(document, path)
    back = import_xlsx(str(path), progress=False)
    assert [(unit.source, unit.target) for unit in back.data.values()] == [
        ("Hello", "Bonjour"), ("Bye", None)
    ]  # fmt: skip
