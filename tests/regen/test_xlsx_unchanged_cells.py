"""XLSX regeneration leaves a target cell whose translation reads as the cell already does
exactly as it was (type, style, formula), on the compiled and on the Python road."""

from __future__ import annotations

import asyncio
import warnings
import zipfile
from pathlib import Path

import openpyxl
import pytest
from lxml import etree

import movra
from movra.exporters import _xlsx_sheet
from tests.regen._xlsx import CONTENT_TYPES, DECLARATION, ROOT_RELS, SHEET_NS, workbook_xml

SHEET = "xl/worksheets/sheet1.xml"
_RELS = (
    DECLARATION + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
    'relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
    'officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
    '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
    'relationships/styles" Target="styles.xml"/><Relationship Id="rId3" Type="http://'
    'schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings"'
    ' Target="sharedStrings.xml"/></Relationships>'
)
_TYPES = CONTENT_TYPES.replace(
    "</Types>",
    '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    '<Override PartName="/xl/styles.xml" ContentType="application/'
    'vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>',
)
# Cell formats: 1 a date, 2 a time of day, 3 bold text.
_STYLES = (
    DECLARATION + f'<styleSheet xmlns="{SHEET_NS}"><fonts count="2"><font/><font><b/></font>'
    '</fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
    '<borders count="1"><border/></borders>'
    '<cellStyleXfs count="1"><xf/></cellStyleXfs><cellXfs count="4"><xf/>'
    '<xf numFmtId="14" applyNumberFormat="1"/><xf numFmtId="21" applyNumberFormat="1"/>'
    '<xf fontId="1" applyFont="1"/></cellXfs></styleSheet>'
)
_SHARED = (
    DECLARATION + f'<sst xmlns="{SHEET_NS}" count="1"><si><r><rPr><b/></rPr><t>Fett</t></r>'
    '<r><t xml:space="preserve"> gedruckt</t></r></si></sst>'
)

# (id, target cell's inside after its reference, the text the importer reads from it)
CELLS = [
    ("int", "><v>2</v>", "2"),
    ("float", "><v>2.50</v>", "2.5"),
    ("spaced", "><v> 7 </v>", "7"),
    ("date", ' s="1"><v>45000</v>', "2023-03-15"),
    ("time", ' s="2"><v>1</v>', "00:00:00"),
    ("bool-formula", ' t="b"><f>FALSE()</f><v>0</v>', "False"),
    ("text-formula", ' t="str"><f>A2&amp;"x"</f><v>kx</v>', "kx"),
    ("error", ' t="e"><v>#N/A</v>', "#N/A"),
    ("rich-shared", ' t="s" s="3"><v>0</v>', "Fett gedruckt"),
    (
        "rich-inline",
        ' t="inlineStr"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r></is>',
        "ab",
    ),
]


def _package(path: Path, sheet: str) -> Path:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in (
            ("[Content_Types].xml", _TYPES),
            ("_rels/.rels", ROOT_RELS),
            ("xl/workbook.xml", workbook_xml(["S"])),
            ("xl/_rels/workbook.xml.rels", _RELS),
            ("xl/styles.xml", _STYLES),
            ("xl/sharedStrings.xml", _SHARED),
            (SHEET, sheet),
        ):
            archive.writestr(name, text)
    return path


def _workbook(path: Path, head: str = DECLARATION) -> Path:
    rows = ['<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c><c r="B1" t="inlineStr">'
            '<is><t>en</t></is></c><c r="C1" t="inlineStr"><is><t>de</t></is></c></row>']  # fmt: skip
    for number, (key, inside, _) in enumerate(CELLS, start=2):
        rows.append(
            f'<row r="{number}"><c r="A{number}" t="inlineStr"><is><t>{key}</t></is></c>'
            f'<c r="B{number}" t="inlineStr"><is><t>Source {key}</t></is></c>'
            f'<c r="C{number}"{inside}</c></row>'
        )
    missing = len(CELLS) + 2
    rows.append(
        f'<row r="{missing}"><c r="A{missing}" t="inlineStr"><is><t>missing</t></is></c>'
        f'<c r="B{missing}" t="inlineStr"><is><t>no target</t></is></c></row>'
    )
    sheet = (
        f'{head}<worksheet xmlns="{SHEET_NS}"><sheetData>{"".join(rows)}</sheetData></worksheet>'
    )
    return _package(path, sheet)


def _cells(path: Path) -> dict[str, bytes]:
    """The cells of the worksheet by reference, canonical XML."""
    root = etree.fromstring(zipfile.ZipFile(path).read(SHEET))
    return {
        cell.get("r"): etree.tostring(cell, method="c14n")
        for cell in root.iter("{" + SHEET_NS + "}c")
    }


def _openpyxl_cells(path: Path) -> dict[str, tuple[object, str]]:
    sheet = openpyxl.load_workbook(path).active
    return {
        cell.coordinate: (cell.value, cell.data_type) for row in sheet.iter_rows() for cell in row
    }


@pytest.fixture(params=["compiled", "python"])
def road(request, monkeypatch):
    if request.param == "python":
        monkeypatch.setattr(_xlsx_sheet, "_native_rewriter", None)
    elif _xlsx_sheet._native_entries() is None:
        pytest.skip("a build without the compiled rewrite")
    return request.param


def test_targets_as_read(tmp_path):
    document = movra.parse.xlsx(str(_workbook(tmp_path / "in.xlsx")), "en", "de", progress=False)
    targets = {key: unit.target for key, unit in document.data.items()}
    assert targets == {**{key: text for key, _, text in CELLS}, "missing": None}


@pytest.mark.parametrize("how", ["whole", "streamed", "async"])
def test_an_unchanged_regeneration_leaves_every_target_cell_as_it_was(tmp_path, road, how):
    source = _workbook(tmp_path / "in.xlsx")
    out = tmp_path / "out.xlsx"
    if how == "streamed":
        document = movra.stream.xlsx(str(source), "en", "de")
    else:
        document = movra.parse.xlsx(str(source), "en", "de", progress=False)
    if how == "async":
        asyncio.run(
            movra.export.regen.xlsx_async(document, str(source), str(out), target_locale="de")
        )
    else:
        movra.export.regen.xlsx(document, str(source), str(out), target_locale="de")
    assert _cells(out) == _cells(source)
    assert _openpyxl_cells(out) == _openpyxl_cells(source)


@pytest.mark.parametrize(
    "head",
    [
        DECLARATION,
        "<?xml version='1.0' encoding='utf-8'?>\r\n",
        '<?xml version="1.0"?>',
        "",
    ],
    ids=["excel", "single-quoted-crlf", "no-encoding", "none"],
)
def test_an_unchanged_regeneration_writes_the_sheet_byte_for_byte(tmp_path, road, head):
    source = _workbook(tmp_path / "in.xlsx", head)
    out = tmp_path / "out.xlsx"
    document = movra.parse.xlsx(str(source), "en", "de", progress=False)
    movra.export.regen.xlsx(document, str(source), str(out), target_locale="de")
    # The part's own declaration and the white space after it are kept as they stand.
    assert zipfile.ZipFile(out).read(SHEET) == zipfile.ZipFile(source).read(SHEET)


def test_a_part_in_another_encoding_is_written_in_utf8_under_its_own_declaration(tmp_path):
    sheet = _workbook(tmp_path / "utf8.xlsx").read_bytes()
    text = zipfile.ZipFile(tmp_path / "utf8.xlsx").read(SHEET).decode()
    utf16 = text.replace(DECLARATION, '<?xml version="1.0" encoding="UTF-16"?>\n').encode("utf-16")
    source = tmp_path / "in.xlsx"
    source.write_bytes(sheet)
    with zipfile.ZipFile(tmp_path / "utf8.xlsx") as original, zipfile.ZipFile(source, "w") as copy:
        for info in original.infolist():
            copy.writestr(info, utf16 if info.filename == SHEET else original.read(info))
    out = tmp_path / "out.xlsx"
    document = movra.parse.xlsx(str(source), "en", "de", progress=False)
    movra.export.regen.xlsx(document, str(source), str(out), target_locale="de")
    written = zipfile.ZipFile(out).read(SHEET)
    assert written.startswith(b"<?xml version='1.0' encoding='UTF-8'?>\n<worksheet")
    assert _cells(out) == _cells(source)


def test_a_changed_translation_becomes_text_with_its_style(tmp_path, road):
    source = _workbook(tmp_path / "in.xlsx")
    out = tmp_path / "out.xlsx"
    document = movra.parse.xlsx(str(source), "en", "de", progress=False)
    for key, unit in document.data.items():
        unit.target = "X " + key
    movra.export.regen.xlsx(document, str(source), str(out), target_locale="de")
    read = _openpyxl_cells(out)
    before = openpyxl.load_workbook(source).active
    after = openpyxl.load_workbook(out).active
    for number, (key, _, _) in enumerate(CELLS, start=2):
        assert read[f"C{number}"] == ("X " + key, "s")
        assert after[f"C{number}"].font.b == before[f"C{number}"].font.b
    missing = len(CELLS) + 2
    assert read[f"C{missing}"] == ("X missing", "s")
    # The other cells are untouched.
    kept = {ref: cell for ref, cell in _cells(source).items() if not ref.startswith("C")}
    assert {ref: _cells(out)[ref] for ref in kept} == kept


def test_only_the_changed_cells_of_a_row_set_change(tmp_path, road):
    source = _workbook(tmp_path / "in.xlsx")
    out = tmp_path / "out.xlsx"
    document = movra.parse.xlsx(str(source), "en", "de", progress=False)
    document.data["date"].target = "2023-03-16"
    document.data["int"].target = "3"
    movra.export.regen.xlsx(document, str(source), str(out), target_locale="de")
    changed = {ref for ref, cell in _cells(out).items() if _cells(source).get(ref) != cell}
    assert changed == {"C2", "C5"}
    assert _openpyxl_cells(out)["C5"] == ("2023-03-16", "s")


def _merged_workbook(path: Path, merges: str) -> Path:
    rows = "".join(
        f'<row r="{n}"><c r="A{n}" t="inlineStr"><is><t>k{n}</t></is></c>'
        f'<c r="B{n}" t="inlineStr"><is><t>s{n}</t></is></c></row>'
        for n in range(2, 6)
    )
    header = (
        '<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c><c r="B1" t="inlineStr">'
        '<is><t>en</t></is></c><c r="C1" t="inlineStr"><is><t>de</t></is></c></row>'
    )
    sheet = (
        f'{DECLARATION}<worksheet xmlns="{SHEET_NS}"><sheetData>{header}{rows}</sheetData>'
        f"{merges}</worksheet>"
    )
    return _package(path, sheet)


@pytest.mark.parametrize(
    ("merges", "hidden"),
    [
        pytest.param(
            '<mergeCells count="2"><mergeCell ref="B3:C3"/><mergeCell ref="C4:C5"/></mergeCells>',
            "3 translation(s) written into cells that a merged range covers and Excel and"
            " LibreOffice do not show (only a range's first cell shows): C3 in B3:C3 (unit 'k3'),"
            " C5 in C4:C5 (unit 'k5'), C2 in $C$1:$C$2 (unit 'k2')",
            id="covered",
        ),
        pytest.param(
            '<mergeCells count="1"><mergeCell ref="C2:D2"/></mergeCells>', None, id="first-cell"
        ),
        pytest.param("", None, id="no-merges"),
    ],
)
def test_a_translation_hidden_under_a_merged_range_is_warned_of(tmp_path, road, merges, hidden):
    if "B3:C3" in merges:
        merges = merges.replace("</mergeCells>", '<mergeCell ref="$C$1:$C$2"/></mergeCells>')
    source = _merged_workbook(tmp_path / "in.xlsx", merges)
    document = movra.parse.xlsx(str(source), "en", "de", progress=False)
    for key, unit in document.data.items():
        unit.target = "T " + key
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        movra.export.regen.xlsx(document, str(source), str(tmp_path / "out.xlsx"))
    messages = [str(w.message) for w in caught]
    if hidden is None:
        assert messages == []
    else:
        assert messages == [f"{SHEET}: {hidden}"]
    # Written all the same.
    document = movra.parse.xlsx(str(tmp_path / "out.xlsx"), "en", "de", progress=False)
    assert {key: unit.target for key, unit in document.data.items()} == {
        f"k{n}": f"T k{n}" for n in range(2, 6)
    }
