"""XLSX regeneration: the driver, the package writer, the row rewrite, and the round trip."""

from __future__ import annotations

import asyncio
import io
import os
import threading
import zipfile
from pathlib import Path

import openpyxl
import pytest
from openpyxl.styles import Font

import movra.exporters.regen as regen
import movra.parse
import movra.parse.write as pw
import movra.stream
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.data.targets import target_text
from movra.exporters import _xlsx_package, _xlsx_regen
from movra.exporters._xlsx_regen import _copy_xlsx_member, _regen_xlsx
from movra.exporters._xlsx_sheet import _row_values
from movra.exporters.xlsx import export_xlsx
from movra.io.atomic import AsyncExportCancelled
from tests.regen._docs import document, streamed, unit
from tests.regen._xlsx import (
    DECLARATION,
    SHEET_NS,
    build_workbook,
    inline,
    members,
    patch_central_directory,
    plain,
    relationships_xml,
    row,
    shared,
    shared_strings_xml,
    sheet_xml,
)
from tests.regen.test_xlsx_package import directory_reads  # noqa: F401
from tests.xlsx._packages import Entry, write_raw_zip

SHEET = "xl/worksheets/sheet1.xml"


@pytest.fixture
def spools(tmp_path, monkeypatch):
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(directory))
    return lambda: sorted(p.name for p in directory.iterdir())


def sheet_rows(path: Path, member: str = SHEET) -> list[list[str]]:
    """The rows of a worksheet as regeneration reads them (shared strings resolved)."""
    from lxml import etree

    with zipfile.ZipFile(path) as archive:
        strings = []
        if "xl/sharedStrings.xml" in archive.namelist():
            root = etree.fromstring(archive.read("xl/sharedStrings.xml"))
            for item in root.iter("{" + SHEET_NS + "}si"):
                strings.append("".join(t.text or "" for t in item.iter("{" + SHEET_NS + "}t")))
        root = etree.fromstring(archive.read(member))

    class Table:
        def resolve(self, index, raw):
            return strings[index]

    return [_row_values(r, Table()) for r in root.iter("{" + SHEET_NS + "}row")]


def regenerate(
    tmp_path: Path, rows: str, units: dict, *, strings=None, document_locale=None, **kwargs
):
    source = build_workbook(tmp_path / "in.xlsx", [("Sheet1", sheet_xml(rows))], strings=strings)
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(document(units, target_locale=document_locale), source, out, **kwargs)
    return out


HEADER = row(inline("A1", "id"), inline("B1", "source"), inline("C1", "target"), r=1)

ROWS = {
    "header skipped, targets filled": (
        HEADER + row(inline("A2", "k1"), inline("B2", "a"), r=2) + row(inline("A3", "k2"), r=3),
        {"k1": unit(target="T1"), "k2": unit(target="T2")},
        {},
        [["id", "source", "target"], ["k1", "a", "T1"], ["k2", "", "T2"]],
    ),
    "header as data is row 0": (
        row(inline("A1", "source"), inline("B1", "target"), r=1) + row(inline("A2", "b"), r=2),
        {"xlsx:0": unit(target="H"), "xlsx:1": unit(target="B")},
        {"include_header_as_data": True},
        [["source", "H"], ["b", "B"]],
    ),
    "no id column, skipped row numbers take no index": (
        row(inline("A1", "source"), inline("B1", "target"), r=1)
        + row(inline("A4", "a"), r=4)
        + row(inline("A9", "b"), r=9),
        {"xlsx:1": unit(target="B")},
        {},
        [["source", "target"], ["a"], ["b", "B"]],
    ),
    "shared-string ids and targets": (
        row(shared("A1", 0), shared("B1", 1), shared("C1", 2), r=1)
        + row(shared("A2", 3), shared("B2", 4), shared("C2", 4), r=2),
        {"k": unit(target="Übersetzt")},
        {"strings": plain("id", "source", "target", "k", "text")},
        [["id", "source", "target"], ["k", "text", "Übersetzt"]],
    ),
    "id kept as stored": (
        HEADER + row(inline("A2", " k "), r=2) + row('<c r="A3"><v>7</v></c>', r=3),
        {" k ": unit(target="K"), "k": unit(target="no"), "7": unit(target="seven")},
        {},
        [["id", "source", "target"], [" k ", "", "K"], ["7", "", "seven"]],
    ),
    "missing unit or translation leaves the row": (
        HEADER + row(inline("A2", "k1"), inline("C2", "old"), r=2) + row(inline("A3", "k2"), r=3),
        {"k2": unit(fr="F", de="D")},
        {},
        [["id", "source", "target"], ["k1", "", "old"], ["k2"]],
    ),
    "empty translation empties the cell": (
        HEADER + row(inline("A2", "k"), inline("C2", "old"), r=2),
        {"k": unit(target="")},
        {},
        [["id", "source", "target"], ["k", "", ""]],
    ),
    "locale columns, each its own locale": (
        row(inline("A1", "id"), inline("B1", "en"), inline("C1", "de"), inline("D1", "it"))
        + row(inline("A2", "k")),
        {"k": unit(de="D", it="I")},
        {},
        [["id", "en", "de", "it"], ["k", "", "D", "I"]],
    ),
    "locale without a column writes nothing": (
        row(inline("A1", "id"), inline("B1", "en"), inline("C1", "de")) + row(inline("A2", "k")),
        {"k": unit(de="D", fr="F")},
        {"target_locale": "fr"},
        [["id", "en", "de"], ["k"]],
    ),
    "empty target_locale with a document locale fills nothing": (
        HEADER + row(inline("A2", "k")),
        {"k": unit(target="T", de="D")},
        {"target_locale": "", "document_locale": "de"},
        [["id", "source", "target"], ["k"]],
    ),
    "empty target_locale without one fills the generic column": (
        HEADER + row(inline("A2", "k")),
        {"k": unit(target="T")},
        {"target_locale": ""},
        [["id", "source", "target"], ["k", "", "T"]],
    ),
}


@pytest.mark.parametrize(("rows", "units", "kwargs", "expected"), ROWS.values(), ids=ROWS)
def test_rows_rewritten(tmp_path, rows, units, kwargs, expected):
    strings = kwargs.pop("strings", None)
    locale = kwargs.pop("document_locale", None)
    out = regenerate(tmp_path, rows, units, strings=strings, document_locale=locale, **kwargs)
    assert sheet_rows(out) == expected


def worksheet_text(path: Path, member: str = SHEET) -> str:
    with zipfile.ZipFile(path) as archive:
        return archive.read(member).decode("utf-8")


def test_only_target_cells_change(tmp_path):
    rows = (
        '<row r="1" spans="1:4" ht="20" customHeight="1">'
        + inline("A1", "id", style="1")
        + inline("B1", "source")
        + inline("C1", "target")
        + "</row>\n"
        '<row r="2"><c r="A2" t="inlineStr" s="1"><is><t>k</t></is></c>'
        '<c r="B2" t="s"><v>0</v></c><c r="C2" s="1" t="s" cm="1"><f>B2</f><v>0</v></c>'
        '<c r="D2"><f>1+1</f><v>2</v></c></row>\n'
    )
    before = '<sheetPr><tabColor rgb="FF00FF00"/></sheetPr><dimension ref="A1:D2"/>'
    after = '<mergeCells count="1"><mergeCell ref="A5:B5"/></mergeCells><pageMargins left="1"/>'
    source = build_workbook(
        tmp_path / "in.xlsx",
        [("S", sheet_xml(rows, before=before, after=after))],
        strings=plain("src"),
    )
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(document({"k": unit(target=" Ziel")}), source, out)
    text = worksheet_text(out)
    # The part's own declaration, as it stands.
    assert text.startswith(DECLARATION + "<worksheet ")
    assert canonical(out, "sheetData") == canonical(source, "sheetData")
    assert '<row r="1" spans="1:4" ht="20" customHeight="1">' in text
    assert (
        '<c r="C2" s="1" t="inlineStr"><is><t xml:space="preserve"> Ziel</t></is></c>'
        '<c r="D2"><f>1+1</f><v>2</v></c></row>\n' in text
    )
    assert '<c r="B2" t="s"><v>0</v></c>' in text
    assert text.count("xmlns=") == 1


def canonical(path: Path, skipped: str) -> list[bytes]:
    """The worksheet's children but ``skipped``, in canonical form."""
    from lxml import etree

    root = etree.fromstring(worksheet_text(path).encode())
    return [
        etree.tostring(child, method="c14n")
        for child in root
        if child.tag != "{" + SHEET_NS + "}" + skipped
    ]


def test_prefixed_namespace_is_kept_and_not_redeclared(tmp_path):
    xml = sheet_xml(
        '<x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>id</x:t></x:is></x:c>'
        '<x:c r="B1" t="inlineStr"><x:is><x:t>target</x:t></x:is></x:c></x:row>'
        '<x:row r="2"><x:c r="A2" t="inlineStr"><x:is><x:t>k</x:t></x:is></x:c></x:row>',
        prefix="x",
    )
    source = build_workbook(tmp_path / "in.xlsx", [("S", xml)])
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(document({"k": unit(target="T")}), source, out)
    text = worksheet_text(out)
    assert '<x:c r="B2" t="inlineStr"><x:is><x:t>T</x:t></x:is></x:c></x:row>' in text
    assert text.count("xmlns:x=") == 1


def test_rows_without_numbers_get_the_implied_one_in_created_cells(tmp_path):
    rows = row(inline(None, "id"), inline(None, "source"), inline(None, "target"))
    rows += "".join(row(inline(None, f"k{i}")) for i in range(2, 7))
    rows += row(inline("A9", "k9"), r=9) + row(inline(None, "k10"))
    units = {"k6": unit(target="six"), "k9": unit(target="nine"), "k10": unit(target="ten")}
    out = regenerate(tmp_path, rows, units)
    text = worksheet_text(out)
    assert '<c r="C6" t="inlineStr"><is><t>six</t></is></c>' in text
    assert '<c r="C9" t="inlineStr"><is><t>nine</t></is></c>' in text
    assert '<c r="C10" t="inlineStr"><is><t>ten</t></is></c>' in text
    assert openpyxl.load_workbook(out).active["C6"].value == "six"


def test_rows_outside_sheet_data_are_not_counted(tmp_path):
    rows = HEADER + row(inline("A2", "k"), r=2)
    xml = sheet_xml(rows, after="<extLst><row><c/></row></extLst>")
    source = build_workbook(tmp_path / "in.xlsx", [("S", xml)])
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(document({"xlsx:1": unit(target="no"), "k": unit(target="T")}), source, out)
    assert sheet_rows(out)[:2] == [["id", "source", "target"], ["k", "", "T"]]
    assert "<extLst><row><c/></row></extLst>" in worksheet_text(out)


def test_streamed_document_in_import_order(tmp_path):
    rows = HEADER + "".join(row(inline(f"A{i}", f"k{i}"), r=i) for i in range(2, 6))
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(rows))])
    doc, items = streamed(
        {"k2": unit(target="2"), "k3": unit(), "k4": unit(target="4"), "k5": unit(target="5")}
    )
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(doc, source, out)
    assert [r[2:] for r in sheet_rows(out)[1:]] == [["2"], [], ["4"], ["5"]]
    assert items.closed == 1


# ---------------------------------------------------------------------------
# The package


def test_package_members_order_records_and_comment(tmp_path, spools):
    rows = HEADER + row(inline("A2", "k"), r=2)
    source = build_workbook(
        tmp_path / "in.xlsx",
        [("S", sheet_xml(rows)), ("Other", sheet_xml(row(inline("A1", "keep"))))],
        strings=plain("unused"),
        members={
            "xl/calcChain.xml": '<calcChain xmlns="x"><c r="D2" i="1"/></calcChain>',
            "xl/media/": "",
            "xl/media/image1.png": os.urandom(300),
        },
        comment=b"made by a test",
    )
    # A source record carrying a zip64 field in its extra and a mode of 0.
    with zipfile.ZipFile(source, "a") as archive:
        info = zipfile.ZipInfo("docProps/custom.xml", (2001, 2, 3, 4, 5, 6))
        info.compress_type = zipfile.ZIP_STORED
        info.extra = b"\x01\x00\x08\x00" + (5).to_bytes(8, "little") + b"\xfe\xca\x00\x00"
        archive.writestr(info, b"<custom/>")
    patch_central_directory(source, "docProps/custom.xml", external_attr=0)
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(document({"k": unit(target="T")}), source, out)
    before, after = members(source), members(out)
    assert list(after) == list(before)
    assert {name: data for name, data in after.items() if name != SHEET} == {
        name: data for name, data in before.items() if name != SHEET
    }
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(out) as new:
        assert new.comment == b"made by a test"
        for was, now in zip(old.infolist(), new.infolist(), strict=True):
            assert (now.filename, now.date_time, now.compress_type) == (
                was.filename,
                was.date_time,
                was.compress_type,
            )
            assert (now.external_attr, now.internal_attr, now.create_system) == (
                was.external_attr,
                was.internal_attr,
                was.create_system,
            )
            assert now.flag_bits & 0x1 == 0
        custom = new.getinfo("docProps/custom.xml")
        assert custom.extra == b"\xfe\xca\x00\x00" and custom.external_attr == 0
        directory = new.getinfo("xl/media/")
        assert (directory.file_size, directory.compress_size) == (0, 0)
        assert new.testzip() is None
    assert spools() == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "out.xlsx", "tmp"]
    # The output is itself a package that regenerates.
    regen.regen_xlsx(document({"k": unit(target="U")}), out, out)
    assert sheet_rows(out)[1] == ["k", "", "U"]


def test_worksheet_without_rows_is_copied(tmp_path):
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(""))], comment=b"c")
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(document({"xlsx:0": unit(target="T")}), source, out, header_mode="present")
    assert members(out) == members(source)
    assert zipfile.ZipFile(out).comment == b"c"


def test_first_row_without_cells_still_resolves_a_layout(tmp_path):
    with pytest.raises(ValueError) as caught:
        regenerate(tmp_path, "<row/>" + row(inline("A2", "x")), {}, header_mode="present")
    source = tmp_path / "in.xlsx"
    assert str(caught.value) == f"{source}: XLSX header row is required but file is empty"
    assert not (tmp_path / "out.xlsx").exists()


def test_no_unit_at_all_re_serialises_the_sheet(tmp_path):
    rows = HEADER + row(inline("A2", "k"), '<c r="B2" t="s"><v>0</v></c>', '<c r="D2"></c>', r=2)
    out = regenerate(tmp_path, rows, {}, strings=plain("s"))
    assert sheet_rows(out) == sheet_rows(tmp_path / "in.xlsx")
    # Written again, as the rows are written: an empty element closed with "/>".
    assert worksheet_text(out) != worksheet_text(tmp_path / "in.xlsx")
    assert '<c r="D2"/>' in worksheet_text(out)


def test_output_may_be_the_source(tmp_path):
    rows = HEADER + "".join(row(inline(f"A{i}", f"k{i}"), r=i) for i in range(2, 3000))
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(rows))])
    units = {f"k{i}": unit(target=f"t{i}") for i in range(2, 3000)}
    regen.regen_xlsx(document(units), source, source)
    assert sheet_rows(source)[-1] == ["k2999", "", "t2999"]


@pytest.mark.parametrize(
    ("member", "declared", "message"),
    [
        (
            "docProps/app.xml",
            +3,
            "XLSX ZIP entry size does not match its directory record: docProps/app.xml",
        ),
        (SHEET, +3, "XLSX worksheet size does not match its directory record: " + SHEET),
        ("docProps/app.xml", -3, zipfile.BadZipFile),
    ],
    ids=["short member", "short worksheet", "long member"],
)
def test_members_of_the_wrong_length_write_nothing(tmp_path, spools, member, declared, message):
    rows = HEADER + row(inline("A2", "k"), r=2)
    source = build_workbook(
        tmp_path / "in.xlsx",
        [("S", sheet_xml(rows))],
        members={"docProps/app.xml": "<Properties>" + "x" * 100 + "</Properties>"},
        strings=plain("x"),
    )
    size = zipfile.ZipFile(source).getinfo(member).file_size
    patch_central_directory(source, member, file_size=size + declared)
    out = tmp_path / "out.xlsx"
    out.write_bytes(b"kept")
    if isinstance(message, str):
        with pytest.raises(ValueError) as caught:
            regen.regen_xlsx(document({"k": unit(target="T")}), source, out)
        assert str(caught.value) == f"{source}: {message}"
    else:
        with pytest.raises(message):
            regen.regen_xlsx(document({"k": unit(target="T")}), source, out)
    assert out.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "out.xlsx", "tmp"]
    assert spools() == []


class FakeEntry(io.BytesIO):
    def close(self) -> None:
        pass


class FakeTarget:
    """An output archive that records how its entries are opened."""

    def __init__(self) -> None:
        self.opened: list[tuple[str, bool]] = []

    def open(self, record, mode, force_zip64=False):
        self.opened.append((record.filename, force_zip64))
        return FakeEntry()


class FakeSource:
    def __init__(self, data: bytes) -> None:
        self.data = data

    def open(self, info):
        return io.BytesIO(self.data)


@pytest.mark.parametrize(("declared", "forced"), [(2000000000, True), (1999999999, False)])
def test_copies_declared_from_two_billion_bytes_force_zip64(declared, forced):
    info = zipfile.ZipInfo("big.bin")
    info.file_size = declared
    target = FakeTarget()
    with pytest.raises(ValueError, match="size does not match"):
        _copy_xlsx_member(FakeSource(b"x"), target, info, None)  # type: ignore[arg-type]
    assert target.opened == [("big.bin", forced)]


def test_copy_longer_than_declared(monkeypatch):
    info = zipfile.ZipInfo("a.xml")
    info.file_size = 10
    with pytest.raises(ValueError) as caught:
        _copy_xlsx_member(FakeSource(b"x" * 11), FakeTarget(), info, None)  # type: ignore[arg-type]
    assert str(caught.value) == "XLSX ZIP entry exceeds its declared size: a.xml"
    monkeypatch.setattr(_xlsx_regen, "_MAX_MEMBER_BYTES", 5)
    monkeypatch.setattr(_xlsx_regen, "_COPY_BUFFER_BYTES", 4)
    with pytest.raises(ValueError, match="exceeds its declared size: a.xml"):
        _copy_xlsx_member(FakeSource(b"x" * 10), FakeTarget(), info, None)  # type: ignore[arg-type]


def test_output_worksheet_limit(tmp_path, monkeypatch):
    from movra.exporters import _xlsx_sheet

    monkeypatch.setattr(_xlsx_sheet, "_MAX_OUTPUT_WORKSHEET_BYTES", 200)
    rows = HEADER + "".join(row(inline(f"A{i}", f"k{i}"), r=i) for i in range(2, 20))
    with pytest.raises(ValueError) as caught:
        regenerate(tmp_path, rows, {})
    source = tmp_path / "in.xlsx"
    assert str(caught.value) == f"{source}: XLSX worksheet {SHEET} exceeds its output size limit"
    assert not (tmp_path / "out.xlsx").exists()


# ---------------------------------------------------------------------------
# A broken shared-string table fails the run


@pytest.mark.parametrize(
    ("limits", "strings", "patch", "message"),
    [
        ({}, plain("id", "source", "target", "k"), -1, zipfile.BadZipFile),
        (
            {},
            plain("id", "source", "target", "k"),
            +4,
            "XLSX sharedStrings.xml size does not match its directory record",
        ),
        (
            {"_MAX_SHARED_STRINGS": 3},
            plain("id", "source", "target", "k"),
            0,
            "XLSX sharedStrings.xml has more than 3 entries",
        ),
        (
            {},
            plain("id", "source", "target", "k" * 32768),
            0,
            "XLSX shared string exceeds Excel's 32767-character limit",
        ),
    ],
    ids=["long", "short", "too many", "overlong item"],
)
def test_broken_shared_strings_end_the_run(
    tmp_path, monkeypatch, spools, limits, strings, patch, message
):
    for name, value in limits.items():
        monkeypatch.setattr(_xlsx_package, name, value)
    rows = row(shared("A1", 0), shared("B1", 1), shared("C1", 2)) + row(shared("A2", 3))
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(rows))], strings=strings)
    if patch:
        size = zipfile.ZipFile(source).getinfo("xl/sharedStrings.xml").file_size
        patch_central_directory(source, "xl/sharedStrings.xml", file_size=size + patch)
    out = tmp_path / "out.xlsx"
    with pytest.raises(message if not isinstance(message, str) else ValueError) as caught:
        regen.regen_xlsx(document({"xlsx:0": unit(target="T"), "k": unit(target="T")}), source, out)
    if isinstance(message, str):
        assert str(caught.value) == f"{source}: {message}"
    assert not out.exists() and spools() == []


# ---------------------------------------------------------------------------
# Refused packages


def test_refused_packages_are_refused_before_zipfile_reads(tmp_path, directory_reads):  # noqa: F811
    many = Path(write_raw_zip(tmp_path / "many.xlsx", [Entry(f"m{i}") for i in range(100001)]))
    out = tmp_path / "out.xlsx"
    with pytest.raises(ValueError) as caught:
        regen.regen_xlsx(document({}), many, out)
    assert str(caught.value) == f"{many}: XLSX package has more than 100000 ZIP entries"
    assert directory_reads == [] and not out.exists()


def test_unsafe_package_fails_the_preflight(tmp_path):
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(HEADER))])
    with zipfile.ZipFile(source, "a") as archive:
        archive.writestr("xl/../evil.xml", "x")
    with pytest.raises(ValueError) as caught:
        regen.regen_xlsx(document({}), source, tmp_path / "out.xlsx")
    assert str(caught.value) == f"{source}: unsafe XLSX ZIP entry: 'xl/../evil.xml'"


def test_invalid_options_fail_before_any_file(tmp_path):
    with pytest.raises(ValueError):
        regen.regen_xlsx(
            document({}), tmp_path / "none.xlsx", tmp_path / "d" / "o.xlsx", header_mode="x"
        )
    assert not (tmp_path / "d").exists()
    with pytest.raises(TypeError, match="int object expected; got str"):
        regen.regen_xlsx(document({}), "i", "o", sheet_index="0")  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="str object expected; got int"):
        regen.regen_xlsx_async(document({}), "i", "o", sheet_name=0)  # type: ignore[arg-type]


def test_missing_source_leaves_no_temporary_file(tmp_path):
    out = tmp_path / "d" / "out.xlsx"
    with pytest.raises(FileNotFoundError):
        regen.regen_xlsx(document({}), tmp_path / "none.xlsx", out)
    assert list((tmp_path / "d").iterdir()) == []


# ---------------------------------------------------------------------------
# Cancellation


class FlagAfter:
    """A cancellation flag that reads as set from its n-th poll on."""

    def __init__(self, polls: int) -> None:
        self.left = polls

    def is_set(self) -> bool:
        self.left -= 1
        return self.left < 0


def cancellable_source(tmp_path: Path) -> Path:
    rows = row(shared("A1", 0), shared("B1", 1), shared("C1", 2))
    rows += "".join(row(inline(f"A{i}", f"k{i}"), r=i) for i in range(2, 2000))
    return build_workbook(
        tmp_path / "in.xlsx",
        [("S", sheet_xml(rows)), ("T", sheet_xml(""))],
        strings=plain("id", "source", "target"),
        members={f"docProps/m{i}.xml": "<x/>" for i in range(5)},
    )


def regen_kwargs() -> dict:
    return dict(
        target_locale=None,
        source_locale="",
        header_mode="auto",
        include_header_as_data=False,
        source_column="auto",
        target_column="auto",
        target_columns=None,
        id_column="auto",
        status_column="auto",
        comment_column="auto",
        sheet_name="",
        sheet_index=0,
        preserve_extra_columns=True,
        strict_language_headers=True,
        resolve_placeholders=True,
    )


@pytest.mark.parametrize("polls", [0, 3, 20, 200, 2000])
def test_cancellation_anywhere_leaves_nothing(tmp_path, spools, polls):
    source = cancellable_source(tmp_path)
    out = tmp_path / "out.xlsx"
    out.write_bytes(b"kept")
    units = {f"k{i}": unit(target=f"t{i}") for i in range(2, 2000)}
    with pytest.raises(AsyncExportCancelled):
        _regen_xlsx(document(units), source, out, **regen_kwargs(), cancellation=FlagAfter(polls))
    assert out.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "out.xlsx", "tmp"]
    assert spools() == []


class SlowUnits(dict):
    """Units whose lookups wait, so that the run is still inside the sheet when cancelled."""

    def __init__(self, units, started: threading.Event) -> None:
        super().__init__(units)
        self.started = started

    def get(self, key, default=None):
        self.started.set()
        threading.Event().wait(0.002)
        return super().get(key, default)


def test_async_cancelled_mid_sheet(tmp_path, spools):
    source = cancellable_source(tmp_path)
    out = tmp_path / "out.xlsx"
    started = threading.Event()
    doc = BaseStructure("en", None, SlowUnits({"k2": unit(target="t")}, started))

    async def main() -> None:
        task = asyncio.ensure_future(regen.regen_xlsx_async(doc, source, out))
        while not started.is_set():
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert not out.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlsx", "tmp"]
    assert spools() == []


def test_async_twin_regenerates(tmp_path):
    rows = HEADER + row(inline("A2", "k"), r=2)
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(rows))])
    out = tmp_path / "out.xlsx"
    coroutine = pw.regen.xlsx_async(document({"k": unit(target="T")}), source, out)
    assert not out.exists()
    assert asyncio.run(coroutine) is None
    assert sheet_rows(out)[1] == ["k", "", "T"]


# ---------------------------------------------------------------------------
# End to end


def translated_stream(read: StreamingStructure, locale: str | None) -> StreamingStructure:
    def items():
        for key, data in read.items:
            if locale is None:
                data.target = "«" + data.source + "»"
            else:
                data.targets[locale] = TargetData(text="«" + data.source + "»")
            yield key, data

    return StreamingStructure(read.source_locale, read.target_locale, items())


@pytest.mark.parametrize("how", ["parse", "stream", "proxy"])
def test_round_trip_of_an_exported_workbook(tmp_path, how):
    units = {
        "k1": Data("Hello", None),
        "k2": Data("Line\nbreak & <markup>", None),
        "k3": Data(" padded ", None),
    }
    source = tmp_path / "exported.xlsx"
    export_xlsx(BaseStructure("en", "de", units), source)
    out = tmp_path / "out.xlsx"
    if how == "stream":
        doc = translated_stream(movra.stream.xlsx(str(source), "en", "de"), "de")
        pw.regen.xlsx(doc, source, out)
    else:
        doc = movra.parse.xlsx(str(source), "en", "de", progress=False)
        for data in doc.data.values():
            data.targets["de"] = TargetData(text="«" + data.source + "»")
        if how == "proxy":
            doc.regen.xlsx(source, out)
        else:
            pw.regen.xlsx(doc, source, out)
    back = movra.parse.xlsx(str(out), "en", "de", progress=False)
    assert {key: data.target for key, data in back.data.items()} == {
        key: "«" + data.source + "»" for key, data in units.items()
    }
    assert {key: data.source for key, data in back.data.items()} == {
        key: data.source for key, data in units.items()
    }
    sheet = openpyxl.load_workbook(out).active
    assert sheet["C4"].value == "« padded »"
    assert {n: d for n, d in members(out).items() if n != SHEET} == {
        n: d for n, d in members(source).items() if n != SHEET
    }


def openpyxl_workbook(path: Path) -> Path:
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Strings"
    sheet.append(["id", "en", "de", "note"])
    sheet.append(["greeting", "Hello", None, "keep"])
    sheet.append(["farewell", "Good bye", "alt", 42])
    sheet.append([None, "No id", None, None])
    sheet.append(["count", "Items", None, "=1+1"])
    sheet["A1"].font = Font(bold=True)
    sheet["C3"].font = Font(italic=True)
    other = book.create_sheet("Other")
    other.append(["untouched", 3.5])
    book.save(path)
    return with_shared_strings(path)


def with_shared_strings(path: Path) -> Path:
    """The package with its inline strings moved into a shared-string table, as Excel keeps them.

    openpyxl writes inline strings; the table is added the way spreadsheet programs add it.
    """
    from lxml import etree

    strings: list[str] = []
    parts = members(path)
    for name in list(parts):
        if not name.startswith("xl/worksheets/sheet"):
            continue
        root = etree.fromstring(parts[name])
        for cell in root.iter("{" + SHEET_NS + "}c"):
            if cell.get("t") != "inlineStr":
                continue
            text = "".join(t.text or "" for t in cell.iter("{" + SHEET_NS + "}t"))
            for child in list(cell):
                cell.remove(child)
            cell.set("t", "s")
            etree.SubElement(cell, "{" + SHEET_NS + "}v").text = str(len(strings))
            strings.append(text)
        parts[name] = etree.tostring(root, xml_declaration=True, encoding="UTF-8", standalone=True)
    relation = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"
    parts["xl/_rels/workbook.xml.rels"] = parts["xl/_rels/workbook.xml.rels"].replace(
        b"</Relationships>",
        f'<Relationship Id="rIdS" Type="{relation}" Target="sharedStrings.xml"/>'.encode()
        + b"</Relationships>",
    )
    content = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"
    parts["[Content_Types].xml"] = parts["[Content_Types].xml"].replace(
        b"</Types>",
        f'<Override PartName="/xl/sharedStrings.xml" ContentType="{content}"/>'.encode()
        + b"</Types>",
    )
    parts["xl/sharedStrings.xml"] = shared_strings_xml(*plain(*strings)).encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in parts.items():
            archive.writestr(name, data)
    return path


@pytest.mark.parametrize("how", ["parse", "stream"])
def test_round_trip_of_an_openpyxl_workbook(tmp_path, how):
    source = openpyxl_workbook(tmp_path / "book.xlsx")
    assert "xl/sharedStrings.xml" in members(source)
    out = tmp_path / "out.xlsx"
    if how == "parse":
        doc = movra.parse.xlsx(str(source), progress=False)
        for data in doc.data.values():
            data.targets["de"] = TargetData(text="«" + data.source + "»")
        pw.regen.xlsx(doc, source, out, target_locale="de")
    else:
        doc = translated_stream(movra.stream.xlsx(str(source)), "de")
        pw.regen.xlsx(doc, source, out, target_locale="de")
    back = movra.parse.xlsx(str(out), progress=False)
    assert {key: target_text(data, "de") for key, data in back.data.items()} == {
        "greeting": "«Hello»",
        "farewell": "«Good bye»",
        "xlsx:2": "«No id»",
        "count": "«Items»",
    }
    old, new = openpyxl.load_workbook(source), openpyxl.load_workbook(out)
    assert new.sheetnames == old.sheetnames
    for name in old.sheetnames:
        for was_row, now_row in zip(old[name].iter_rows(), new[name].iter_rows(), strict=True):
            for was, now in zip(was_row, now_row, strict=True):
                if name == "Strings" and was.column_letter == "C" and was.row > 1:
                    key = {2: "greeting", 3: "farewell", 4: "xlsx:2", 5: "count"}[was.row]
                    assert now.value == target_text(back.data[key], "de")
                else:
                    assert now.value == was.value, now.coordinate
                assert now.style_id == was.style_id, now.coordinate
                assert (now.font.b, now.font.i) == (was.font.b, was.font.i)
    changed = {n for n, d in members(out).items() if members(source)[n] != d}
    assert changed == {"xl/worksheets/sheet1.xml"}


def test_rows_and_cells_without_references_agree_with_the_reader(tmp_path):
    rows = row(inline(None, "id"), inline(None, "en"), inline(None, "de"))
    rows += row(inline(None, "a"), inline(None, "one"))
    rows += row(r=None) + row(inline(None, ""), inline(None, "no id"))
    rows += row(inline("A7", "b"), inline("B7", "two"), r=7)
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(rows))])
    doc = movra.parse.xlsx(str(source), "en", "de", progress=False)
    assert sorted(doc.data) == ["a", "b", "xlsx:1", "xlsx:2"]
    for data in doc.data.values():
        data.targets["de"] = TargetData(text="«" + data.source + "»")
    out = tmp_path / "out.xlsx"
    pw.regen.xlsx(doc, source, out)
    back = movra.parse.xlsx(str(out), "en", "de", progress=False)
    assert {key: target_text(data, "de") for key, data in back.data.items()} == {
        "a": "«one»",
        "xlsx:1": "«»",
        "xlsx:2": "«no id»",
        "b": "«two»",
    }
    assert '<c r="C2" t="inlineStr">' in worksheet_text(out)
    assert '<c r="C3" t="inlineStr"><is><t>«»</t></is></c></row>' in worksheet_text(out)


def translate_and_regenerate(source: Path, out: Path, how: str, **kwargs) -> None:
    """Import ``source``, translate every unit into German and regenerate it into ``out``."""
    if how == "stream":
        doc = translated_stream(movra.stream.xlsx(str(source), "en", "de"), "de")
    else:
        doc = movra.parse.xlsx(str(source), "en", "de", progress=False)
        for data in doc.data.values():
            data.targets["de"] = TargetData(text="«" + data.source + "»")
    pw.regen.xlsx(doc, source, out, **kwargs)


@pytest.mark.parametrize("how", ["parse", "stream"])
def test_cells_without_references_after_referenced_ones_agree_with_the_reader(tmp_path, how):
    # Each cell without r is in the column after the previous cell, not at its position.
    rows = row(inline("B1", "id"), inline(None, "en"), inline(None, "de"), r=1)
    rows += row(inline("B2", "k1"), inline(None, "one"), r=2)
    rows += row(inline("D3", "old"), inline("B3", "k2"), inline(None, "two"), r=3)
    rows += row(inline("C4", "three"), inline("B4", "k3"), r=4)
    source = build_workbook(tmp_path / "in.xlsx", [("S", sheet_xml(rows))])
    doc = movra.parse.xlsx(str(source), "en", "de", progress=False)
    assert {key: data.source for key, data in doc.data.items()} == {
        "k1": "one",
        "k2": "two",
        "k3": "three",
    }
    out = tmp_path / "out.xlsx"
    translate_and_regenerate(source, out, how)
    back = movra.parse.xlsx(str(out), "en", "de", progress=False)
    assert {key: (data.source, target_text(data, "de")) for key, data in back.data.items()} == {
        "k1": ("one", "«one»"),
        "k2": ("two", "«two»"),
        "k3": ("three", "«three»"),
    }
    sheet = openpyxl.load_workbook(out).active
    assert [sheet[f"D{n}"].value for n in (2, 3, 4)] == ["«one»", "«two»", "«three»"]
    assert [sheet[f"B{n}"].value for n in (2, 3, 4)] == ["k1", "k2", "k3"]


SHARED_STRINGS_TYPE = (
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"
)


def shared_table_workbook(
    path: Path, table_name: str | None, relationship_target: str | None
) -> Path:
    """A workbook whose header, ids and sources are shared strings, the table at ``table_name``."""
    rows = row(shared("A1", 0), shared("B1", 1), shared("C1", 2), r=1)
    rows += row(shared("A2", 3), shared("B2", 4), r=2)
    rows += row(shared("A3", 5), shared("B3", 6), shared("C3", 7), r=3)
    extra = ""
    if relationship_target is not None:
        extra = (
            f'<Relationship Id="rId9" Type="{SHARED_STRINGS_TYPE}" Target="{relationship_target}"/>'
        )
    table = shared_strings_xml(*plain("id", "en", "de", "k1", "one", "k2", "two", "old"))
    return build_workbook(
        path,
        [("S", sheet_xml(rows))],
        relationships=relationships_xml(["worksheets/sheet1.xml"], extra),
        members={} if table_name is None else {table_name: table},
    )


SHARED_TABLES = {
    "usual name, no relationship": ("xl/sharedStrings.xml", None),
    "another name through the relationship": ("xl/strings/table.xml", "strings/table.xml"),
    "absolute relationship target": ("xl/strings/table.xml", "/xl/strings/table.xml"),
    "usual name in another case": ("xl/SharedStrings.xml", None),
    "relationship to a missing member falls back": ("xl/sharedStrings.xml", "strings/none.xml"),
}


@pytest.mark.parametrize(("table_name", "target"), SHARED_TABLES.values(), ids=SHARED_TABLES)
@pytest.mark.parametrize("how", ["parse", "stream"])
def test_shared_strings_found_where_the_reader_finds_them(tmp_path, table_name, target, how):
    source = shared_table_workbook(tmp_path / "in.xlsx", table_name, target)
    doc = movra.parse.xlsx(str(source), "en", "de", progress=False)
    assert {key: data.source for key, data in doc.data.items()} == {"k1": "one", "k2": "two"}
    out = tmp_path / "out.xlsx"
    translate_and_regenerate(source, out, how)
    back = movra.parse.xlsx(str(out), "en", "de", progress=False)
    assert {key: (data.source, target_text(data, "de")) for key, data in back.data.items()} == {
        "k1": ("one", "«one»"),
        "k2": ("two", "«two»"),
    }
    assert members(out)[table_name] == members(source)[table_name]


@pytest.mark.parametrize(
    ("table_name", "target", "message"),
    [
        (None, None, "XLSX shared-string index 0 does not resolve"),
        ("xl/other.xml", None, "XLSX shared-string index 0 does not resolve"),
    ],
    ids=["no table", "table at an unrelated name"],
)
def test_shared_cells_without_a_table_fail_and_write_nothing(
    tmp_path, spools, table_name, target, message
):
    source = shared_table_workbook(tmp_path / "in.xlsx", table_name, target)
    with pytest.raises(ValueError) as caught:
        movra.parse.xlsx(str(source), "en", "de", progress=False)
    assert str(caught.value) == f"{source}: {message}"
    out = tmp_path / "out.xlsx"
    with pytest.raises(ValueError) as caught:
        regen.regen_xlsx(document({"k1": unit(target="T")}), source, out)
    assert str(caught.value) == f"{source}: {message}"
    assert not out.exists() and spools() == []


def test_shared_index_past_the_table_fails_and_writes_nothing(tmp_path, spools):
    rows = HEADER + row(shared("A2", 0), shared("B2", 3), r=2)
    source = build_workbook(
        tmp_path / "in.xlsx", [("S", sheet_xml(rows))], strings=plain("k1", "one", "two")
    )
    with pytest.raises(ValueError, match="index 3 does not resolve"):
        movra.parse.xlsx(str(source), "en", "de", progress=False)
    out = tmp_path / "out.xlsx"
    with pytest.raises(ValueError) as caught:
        regen.regen_xlsx(document({"k1": unit(target="T")}), source, out)
    assert str(caught.value) == f"{source}: XLSX shared-string index 3 does not resolve"
    assert not out.exists() and spools() == []


def test_shared_table_elsewhere_over_its_limit_is_refused(tmp_path):
    source = shared_table_workbook(
        tmp_path / "in.xlsx", "xl/strings/table.xml", "strings/table.xml"
    )
    patch_central_directory(
        source, "xl/strings/table.xml", file_size=512 * 2**20 + 1, compress_size=2**20
    )
    out = tmp_path / "out.xlsx"
    with pytest.raises(ValueError) as caught:
        regen.regen_xlsx(document({"k1": unit(target="T")}), source, out)
    assert str(caught.value) == f"{source}: XLSX sharedStrings.xml exceeds its decompression limit"
    assert not out.exists()


@pytest.mark.parametrize("how", ["parse", "stream"])
def test_phonetic_guides_in_ids_agree_with_the_reader(tmp_path, how):
    guided = '<t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh>'
    rows = HEADER + row(shared("A2", 0), shared("B2", 1), r=2)
    rows += row(
        '<c r="A3" t="inlineStr"><is><t>字</t><rPh><t>じ</t></rPh></is></c>', inline("B3", "b"), r=3
    )
    source = build_workbook(
        tmp_path / "in.xlsx", [("S", sheet_xml(rows))], strings=[guided, "<t>a</t>"]
    )
    doc = movra.parse.xlsx(str(source), "en", "de", progress=False)
    assert sorted(doc.data) == ["字", "漢字"]
    out = tmp_path / "out.xlsx"
    translate_and_regenerate(source, out, how)
    back = movra.parse.xlsx(str(out), "en", "de", progress=False)
    assert {key: target_text(data, "de") for key, data in back.data.items()} == {
        "漢字": "«a»",
        "字": "«b»",
    }


ESCAPED_TEXTS = [
    "_x0042_ T _x000D_ end",
    "_x005F_x0041_",
    "a\x01b",
    "vt\x0bx\x0c",
    "nul\x00",
    "line\r\nend\r",
    " edge\ufffe ",
]


@pytest.mark.parametrize("text", ESCAPED_TEXTS)
@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_translations_are_escaped_as_the_writer_escapes_them(tmp_path, text, how):
    source = tmp_path / "in.xlsx"
    export_xlsx(BaseStructure("en", "de", {"k1": Data("Hello")}), source)
    doc = BaseStructure("en", "de", {"k1": Data("Hello", text)})
    written = tmp_path / "written.xlsx"
    export_xlsx(doc, written)
    out = tmp_path / "out.xlsx"
    regen.regen_xlsx(doc, source, out, target_locale="de")
    for path in (out, written):
        if how == "whole":
            back = movra.parse.xlsx(str(path), "en", "de", progress=False).data["k1"]
        else:
            back = dict(movra.stream.xlsx(str(path), "en", "de").items)["k1"]
        assert back.target == text


def test_a_lone_surrogate_is_refused_naming_unit_and_cell(tmp_path):
    source = tmp_path / "in.xlsx"
    export_xlsx(BaseStructure("en", "de", {"k0": Data("a"), "k1": Data("b")}), source)
    doc = BaseStructure("en", "de", {"k0": Data("a", "fine"), "k1": Data("b", "x\ud800y")})
    out = tmp_path / "out.xlsx"
    with pytest.raises(ValueError) as caught:
        regen.regen_xlsx(doc, source, out, target_locale="de")
    assert str(caught.value) == f"{source}: XLSX cell holds a lone surrogate: unit 'k1', cell C3"
    assert not out.exists()
    written = tmp_path / "written.xlsx"
    with pytest.raises(ValueError) as caught:
        export_xlsx(doc, written)
    assert str(caught.value) == f"{written}: XLSX cell holds a lone surrogate: unit 'k1', cell C3"
