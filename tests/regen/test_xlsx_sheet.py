"""XLSX regeneration's worksheet: discovery, first row, row values and cells."""

from __future__ import annotations

from pathlib import Path

import pytest
from lxml import etree

from movra.exporters._xlsx_package import _open_xlsx_package, _preflight_xlsx_package
from movra.exporters._xlsx_sheet import (
    _cell_column_index,
    _cell_text,
    _column_reference,
    _ensure_cell,
    _first_worksheet_row,
    _row_values,
    _select_sheet,
    _set_inline_string,
    _worksheet_info,
)
from tests.regen._xlsx import (
    DECLARATION,
    PKG_REL_NS,
    REL_NS,
    SHEET_NS,
    build_workbook,
    inline,
    patch_central_directory,
    row,
    sheet_xml,
)


class Strings:
    """A shared-string store stand-in: a list of texts, no entry past its end."""

    def __init__(self, *texts: str, error: Exception | None = None) -> None:
        self.texts = texts
        self.error = error
        self.asked: list[int] = []

    def get(self, index: int) -> str:
        found = self.lookup(index)
        return "" if found is None else found

    def resolve(self, index: int, raw: str) -> str:
        found = self.lookup(index)
        if found is None:
            raise ValueError(f"XLSX shared-string index {raw} does not resolve")
        return found

    def lookup(self, index: int) -> str | None:
        self.asked.append(index)
        if self.error is not None:
            raise self.error
        return self.texts[index] if 0 <= index < len(self.texts) else None


def element(xml: str):
    """A parsed element of SpreadsheetML, the main namespace the default one."""
    wrapped = f'<sheetData xmlns="{SHEET_NS}">{xml}</sheetData>'
    return etree.fromstring(wrapped)[0]


# ---------------------------------------------------------------------------
# Worksheet discovery


def rels(*entries: str) -> str:
    return f'{DECLARATION}<Relationships xmlns="{PKG_REL_NS}">{"".join(entries)}</Relationships>'


def rel(target: str | None, rid: str = "rId1", mode: str | None = None) -> str:
    attributes = f' Id="{rid}"' + ("" if target is None else f' Target="{target}"')
    if mode is not None:
        attributes += f' TargetMode="{mode}"'
    return f"<Relationship{attributes}/>"


def discover(
    tmp_path: Path,
    *,
    names=("Sheet1", "Sheet2"),
    workbook: str | None = None,
    relationships: str | None = None,
    members: dict | None = None,
    sheet_name: str = "",
    sheet_index: int = 0,
    patch: dict | None = None,
) -> str:
    path = build_workbook(
        tmp_path / "w.xlsx",
        [(name, sheet_xml("")) for name in names],
        workbook=workbook,
        relationships=relationships,
        members={"docProps/app.xml": "<a/>", "xl/worksheets/dir/": "", **(members or {})},
    )
    if relationships == "":
        # No relationships part at all.
        import zipfile

        keep = path.with_suffix(".tmp")
        with zipfile.ZipFile(path) as source, zipfile.ZipFile(keep, "w") as target:
            for info in source.infolist():
                if info.filename != "xl/_rels/workbook.xml.rels":
                    target.writestr(info, source.read(info))
        keep.replace(path)
    for name, fields in (patch or {}).items():
        patch_central_directory(path, name, **fields)
    with _open_xlsx_package(path) as archive:
        _, entries = _preflight_xlsx_package(path, archive)
        return _worksheet_info(archive, entries, sheet_name, sheet_index, None).filename


SHEET2 = "xl/worksheets/sheet2.xml"
TARGETS = {
    "relative": ("worksheets/sheet2.xml", SHEET2),
    "dot and double slash": ("./worksheets//sheet2.xml", SHEET2),
    "up and back": ("../xl/worksheets/sheet2.xml", SHEET2),
    "absolute": ("/xl/worksheets/sheet2.xml", SHEET2),
    "escapes": (
        "../docProps/app.xml",
        "XLSX worksheet relationship escapes the workbook directory: '../docProps/app.xml'",
    ),
    "unsafe after resolution": ("../../x.xml", "unsafe XLSX ZIP entry: '../x.xml'"),
    "absolute, not normalised": (
        "/xl/./worksheets/sheet2.xml",
        "unsafe XLSX ZIP entry: 'xl/./worksheets/sheet2.xml'",
    ),
    "missing member": (
        "worksheets/none.xml",
        "XLSX worksheet relationship resolves to a missing member: 'xl/worksheets/none.xml'",
    ),
    "directory": (
        "/xl/worksheets/dir/",
        "XLSX worksheet relationship resolves to a missing member: 'xl/worksheets/dir/'",
    ),
    "percent escapes are not decoded": (
        "worksheets/sheet%32.xml",
        "XLSX worksheet relationship resolves to a missing member: 'xl/worksheets/sheet%32.xml'",
    ),
}


@pytest.mark.parametrize(("target", "expected"), TARGETS.values(), ids=TARGETS)
def test_relationship_targets(tmp_path, target, expected):
    relationships = rels(rel(target))
    if expected.startswith("xl/"):
        assert discover(tmp_path, relationships=relationships) == expected
    else:
        with pytest.raises(ValueError) as caught:
            discover(tmp_path, relationships=relationships)
        assert str(caught.value) == expected


RELATIONSHIPS = {
    "external": (rels(rel("worksheets/sheet2.xml", mode="External")), "external XLSX"),
    "external in capitals": (rels(rel("x", mode="EXTERNAL")), "external XLSX"),
    "internal": (rels(rel("worksheets/sheet2.xml", mode="Internal")), SHEET2),
    "first of two ids decides, even empty": (
        rels(rel(""), rel("worksheets/sheet2.xml")),
        "XLSX worksheet relationship 'rId1' does not resolve",
    ),
    "no target": (rels(rel(None)), "XLSX worksheet relationship 'rId1' does not resolve"),
    "other id skipped": (
        rels(rel("worksheets/sheet1.xml", rid="rid1"), rel("worksheets/sheet2.xml")),
        SHEET2,
    ),
    "no such id": (
        rels(rel("x", rid="rId9")),
        "XLSX worksheet relationship 'rId1' does not resolve",
    ),
    "other namespace not seen": (
        f'{DECLARATION}<Relationships xmlns="{PKG_REL_NS}"><x:Relationship xmlns:x="urn:x"'
        ' Id="rId1" Target="worksheets/sheet1.xml"/>'
        + rel("worksheets/sheet2.xml")
        + "</Relationships>",
        SHEET2,
    ),
    "nested relationship not seen": (
        rels("<Group>" + rel("worksheets/sheet1.xml") + "</Group>"),
        "XLSX worksheet relationship 'rId1' does not resolve",
    ),
}


@pytest.mark.parametrize(("relationships", "expected"), RELATIONSHIPS.values(), ids=RELATIONSHIPS)
def test_relationship_choice(tmp_path, relationships, expected):
    if expected.startswith("xl/"):
        assert discover(tmp_path, relationships=relationships) == expected
    else:
        with pytest.raises(ValueError, match="^" + expected.replace("(", r"\(")):
            discover(tmp_path, relationships=relationships)


def workbook_with(sheets: str, namespace: str = SHEET_NS) -> str:
    return (
        f'{DECLARATION}<workbook xmlns="{namespace}" xmlns:r="{REL_NS}"><sheets>{sheets}</sheets>'
        "</workbook>"
    )


WORKBOOKS = {
    "no sheets, relationships never read": (
        workbook_with(""),
        "",
        "XLSX workbook does not contain worksheets",
    ),
    "strict namespace": (
        workbook_with(
            '<sheet name="a" r:id="rId1"/>', "http://purl.oclc.org/ooxml/spreadsheetml/main"
        ),
        "",
        "XLSX workbook does not contain worksheets",
    ),
    "no relationship id": (
        workbook_with('<sheet name="a"/>'),
        "",
        "XLSX worksheet relationship is missing",
    ),
    "empty relationship id": (
        workbook_with('<sheet name="a" r:id=""/>'),
        "",
        "XLSX worksheet relationship is missing",
    ),
    "relationship id without namespace": (
        workbook_with('<sheet name="a" id="rId1"/>'),
        None,
        "XLSX worksheet relationship is missing",
    ),
    "no relationships part": (
        workbook_with('<sheet name="a" r:id="rId1"/>'),
        "",
        "XLSX package is missing required member: xl/_rels/workbook.xml.rels",
    ),
}


@pytest.mark.parametrize(
    ("workbook", "relationships", "message"), WORKBOOKS.values(), ids=WORKBOOKS
)
def test_workbook_refusals(tmp_path, workbook, relationships, message):
    with pytest.raises(ValueError) as caught:
        discover(tmp_path, workbook=workbook, relationships=relationships)
    assert str(caught.value) == message


def test_missing_workbook(tmp_path):
    import zipfile

    path = tmp_path / "w.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xl/worksheets/sheet1.xml", sheet_xml(""))
    with _open_xlsx_package(path) as archive, pytest.raises(ValueError) as caught:
        _worksheet_info(archive, {i.filename: i for i in archive.infolist()}, "", 0, None)
    assert str(caught.value) == "XLSX package is missing required member: xl/workbook.xml"


def test_worksheet_declared_over_512_mib(tmp_path):
    big = {"file_size": 512 * 2**20 + 1, "compress_size": 2**20}
    with pytest.raises(ValueError) as caught:
        discover(tmp_path, patch={"xl/worksheets/sheet1.xml": big})
    assert str(caught.value) == (
        "XLSX worksheet exceeds its decompression limit: xl/worksheets/sheet1.xml"
    )


SHEETS = [("A", "1"), ("Prices", "2"), ("Prices", "3"), ("B", "4")]
SELECTIONS = {
    "by name, index ignored": ("Prices", 5, "2"),
    "first of two names": ("Prices", 0, "2"),
    "by index": ("", 1, "2"),
    "last index": ("", 3, "4"),
    "name differing in case": ("prices", 0, "XLSX sheet 'prices' does not resolve"),
    "name with a quote": ("it's", 0, 'XLSX sheet "it\'s" does not resolve'),
    "index -1": ("", -1, "XLSX sheet index -1 does not resolve"),
    "index past the end": ("", 4, "XLSX sheet index 4 does not resolve"),
}


@pytest.mark.parametrize(("name", "index", "expected"), SELECTIONS.values(), ids=SELECTIONS)
def test_select_sheet(name, index, expected):
    sheets = [etree.Element("sheet", name=n, id=i) for n, i in SHEETS]
    if len(expected) == 1:
        assert _select_sheet(sheets, name, index).get("id") == expected
    else:
        with pytest.raises(ValueError) as caught:
            _select_sheet(sheets, name, index)
        assert str(caught.value) == expected


# ---------------------------------------------------------------------------
# First row


def first_row(tmp_path: Path, xml: str, patch: dict | None = None):
    path = build_workbook(tmp_path / "w.xlsx", [("S", xml)])
    for name, fields in (patch or {}).items():
        patch_central_directory(path, name, **fields)
    with _open_xlsx_package(path) as archive:
        _, entries = _preflight_xlsx_package(path, archive)
        info = entries["xl/worksheets/sheet1.xml"]
        return _first_worksheet_row(archive, info, Strings("zero"), None)


FIRST_ROWS = {
    "row 4 is the first": (
        sheet_xml(
            row(inline("A4", "a"), '<c r="C4" t="s"><v>0</v></c>', r=4) + row(inline("A5", "x"))
        ),
        ["a", "", "zero"],
    ),
    "rows outside sheetData passed over": (
        sheet_xml(
            row(inline("A2", "b")), before="<custom>" + row(inline("A1", "no")) + "</custom>"
        ),
        ["b"],
    ),
    "empty sheetData": (sheet_xml(""), None),
    "first row empty": (sheet_xml(row(r=1) + row(inline("A2", "x"))), []),
    "rows of another namespace": (
        sheet_xml('<row xmlns="urn:other"><c/></row>'),
        None,
    ),
    "sheetData of another namespace still counts": (
        f'{DECLARATION}<worksheet xmlns="{SHEET_NS}"><o:sheetData xmlns:o="urn:o">'
        + row(inline("A1", "o"))
        + "</o:sheetData></worksheet>",
        ["o"],
    ),
    "the rest is not read": (
        f'{DECLARATION}<worksheet xmlns="{SHEET_NS}"><sheetData>'
        + row(inline("A1", "h"))
        + "<!--"
        + " " * 300000
        + "--><broken",
        ["h"],
    ),
}


@pytest.mark.parametrize(("xml", "expected"), FIRST_ROWS.values(), ids=FIRST_ROWS)
def test_first_worksheet_row(tmp_path, xml, expected):
    assert first_row(tmp_path, xml) == expected


@pytest.mark.parametrize("declared", [+3, -3])
def test_sheet_without_rows_and_the_wrong_length(tmp_path, declared):
    xml = sheet_xml("")
    size = len(xml.encode()) + declared
    patch = {"xl/worksheets/sheet1.xml": {"file_size": size}}
    if declared > 0:
        with pytest.raises(ValueError) as caught:
            first_row(tmp_path, xml, patch)
        assert str(caught.value) == (
            "XLSX worksheet size does not match its directory record: xl/worksheets/sheet1.xml"
        )
    else:
        import zipfile

        with pytest.raises(zipfile.BadZipFile):
            first_row(tmp_path, xml, patch)


# ---------------------------------------------------------------------------
# Row values

ROW_VALUES = {
    "gap": (row(inline("A1", "a"), inline("C1", "c")), ["a", "", "c"]),
    "no references": (row(inline(None, "a"), inline(None, "b")), ["a", "b"]),
    "no reference after a gap": (row(inline("C2", "c"), inline(None, "d")), ["", "", "c", "d"]),
    "no reference after an earlier column": (
        row(inline("D2", "d"), inline("B2", "b"), inline(None, "c")),
        ["", "b", "c", "d"],
    ),
    "reference without letters follows the previous cell": (
        row(inline("B2", "b"), inline("7", "c")),
        ["", "b", "c"],
    ),
    "out of order": (row(inline("C1", "c"), inline("A1", "a")), ["a", "", "c"]),
    "empty row": (row(), []),
    "other children passed over": (
        "<row><extLst/>" + inline("B1", "b") + "<!-- c --></row>",
        ["", "b"],
    ),
    "shared and raw values": (
        row(
            '<c r="A1" t="s"><v>1</v></c>',
            '<c r="B1" t="b"><v>1</v></c>',
            '<c r="C1"><v>3.5</v></c>',
        ),
        ["one", "1", "3.5"],
    ),
}


@pytest.mark.parametrize(("xml", "expected"), ROW_VALUES.values(), ids=ROW_VALUES)
def test_row_values(xml, expected):
    assert _row_values(element(xml), Strings("zero", "one")) == expected


ROW_ERRORS = {
    "duplicate column": (
        row(inline("B1", "x"), inline("B1", "y")),
        "XLSX row contains duplicate cell column B",
    ),
    "duplicate through the fallback": (
        row(inline("A1", "x"), inline(None, "y"), inline("B1", "z")),
        "XLSX row contains duplicate cell column B",
    ),
    "fallback past XFD": (
        row(inline("XFD1", "x"), inline(None, "y")),
        "XLSX cell column exceeds the 16384-column worksheet limit",
    ),
    "column past XFD": (
        row(inline("XFE1", "x")),
        "XLSX cell column exceeds the 16384-column worksheet limit",
    ),
    "too many cells": ("<row>" + "<c/>" * 16385 + "</row>", "XLSX row has more than 16384 cells"),
    "overlong cell text": (
        row(inline("A1", "x" * 32768)),
        "XLSX cell exceeds Excel's 32767-character limit",
    ),
    "letters that are no column": (
        row(inline("ABCD1", "x")),
        "Column reference 'ABCD' must use spreadsheet letters such as A or AB",
    ),
}


@pytest.mark.parametrize(("xml", "message"), ROW_ERRORS.values(), ids=ROW_ERRORS)
def test_row_value_errors(xml, message):
    strings = Strings()
    with pytest.raises(ValueError) as caught:
        _row_values(element(xml), strings)
    assert str(caught.value) == message


def test_too_many_cells_fail_before_any_is_read():
    strings = Strings()
    with pytest.raises(ValueError):
        _row_values(element("<row>" + '<c t="s"><v>0</v></c>' * 16385 + "</row>"), strings)
    assert strings.asked == []


# ---------------------------------------------------------------------------
# Cells

COLUMNS = {
    "B7": ("B7", 1),
    "lower case": ("b7", 1),
    "AA10": ("AA10", 26),
    "XFD1": ("XFD1", 16383),
    "XFE1": ("XFE1", 16384),
    "absent": (None, 9),
    "empty": ("", 9),
    "digits only": ("7", 9),
    "dollar signs": ("$B$7", 9),
}


@pytest.mark.parametrize(("reference", "column"), COLUMNS.values(), ids=COLUMNS)
def test_cell_column_index(reference, column):
    cell = etree.Element("c") if reference is None else etree.Element("c", r=reference)
    assert _cell_column_index(cell, 9) == column


@pytest.mark.parametrize(("reference", "letters"), [("ABCD1", "ABCD"), ("éA1", "éA"), ("Ω2", "Ω")])
def test_cell_column_letters_that_are_no_column(reference, letters):
    with pytest.raises(ValueError) as caught:
        _cell_column_index(etree.Element("c", r=reference), 0)
    assert str(caught.value) == (
        f"Column reference {letters!r} must use spreadsheet letters such as A or AB"
    )


@pytest.mark.parametrize(
    ("index", "letters"),
    [(0, "A"), (25, "Z"), (26, "AA"), (701, "ZZ"), (702, "AAA"), (16383, "XFD"), (-1, "")],
)
def test_column_reference(index, letters):
    assert _column_reference(index) == letters


CELL_TEXTS = {
    "shared": ('<c t="s"><v>2</v></c>', "two"),
    "shared with spaces and sign": ('<c t="s"><v> +2 </v></c>', "two"),
    "shared not an integer": ('<c t="s"><v>x</v></c>', ""),
    "shared with underscores": ('<c t="s"><v>1_0</v></c>', ""),
    "shared without v": ('<c t="s"/>', ""),
    "shared with an empty v": ('<c t="s"><v/></c>', ""),
    "inline rich runs": ('<c t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r></is></c>', "ab"),
    "inline phonetic guide left out": (
        '<c t="inlineStr"><is><t>漢</t><rPh><t>かん</t></rPh><r><t>字</t></r></is></c>',
        "漢字",
    ),
    "inline ignores v": ('<c t="inlineStr"><v>no</v><is><t>yes</t></is></c>', "yes"),
    "boolean": ('<c t="b"><v>1</v></c>', "1"),
    "number": ("<c><v>3.5</v></c>", "3.5"),
    "date serial stays a number": ('<c s="1"><v>45413</v></c>', "45413"),
    "formula without cached value": ("<c><f>A1</f></c>", ""),
    "formula string": ('<c t="str"><f>A1</f><v>cached</v></c>', "cached"),
    "error": ('<c t="e"><v>#N/A</v></c>', "#N/A"),
    "v of another namespace": ('<c><x:v xmlns:x="urn:x">5</x:v></c>', "5"),
}


@pytest.mark.parametrize(("xml", "text"), CELL_TEXTS.values(), ids=CELL_TEXTS)
def test_cell_text(xml, text):
    assert _cell_text(element(xml), Strings("zero", "one", "two")) == text


@pytest.mark.parametrize(
    ("value", "message"),
    [
        ("3", "XLSX shared-string index 3 does not resolve"),
        ("9", "XLSX shared-string index 9 does not resolve"),
        ("-1", "XLSX shared-string index -1 does not resolve"),
        (" +7 ", "XLSX shared-string index  +7  does not resolve"),
    ],
)
def test_shared_index_naming_no_entry_fails(value, message):
    with pytest.raises(ValueError) as caught:
        _cell_text(element(f'<c t="s"><v>{value}</v></c>'), Strings("zero", "one", "two"))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "error",
    [ValueError("XLSX sharedStrings.xml size does not match its directory record"), OSError()],
)
def test_shared_string_errors_propagate(error):
    with pytest.raises(type(error)) as caught:
        _cell_text(element('<c t="s"><v>0</v></c>'), Strings(error=error))
    assert caught.value is error


def row_xml(element_row) -> str:
    text = etree.tostring(element_row, encoding="unicode")
    return text.replace(f' xmlns="{SHEET_NS}"', "")


ENSURE = {
    "inserted between": ('<row r="2"><c r="A2"/><c r="C2"/></row>', 1, None, '<c r="B2"/>', 1),
    "appended": ('<row r="2"><c r="A2"/><c r="C2"/></row>', 3, None, '<c r="D2"/>', 2),
    "row without r": ("<row><c/></row>", 1, None, '<c r="B1"/>', 1),
    "row without r, implied number": ("<row><c/></row>", 2, 7, '<c r="C7"/>', 1),
    "row r wins over the implied number": ('<row r="3"/>', 0, 7, '<c r="A3"/>', 0),
    "before a cell that a referenced cell leads": (
        '<row r="2"><c r="C2"/><c/></row>',
        1,
        None,
        '<c r="B2"/>',
        0,
    ),
    "after a cell without a reference": (
        '<row r="2"><c r="C2"/><c/></row>',
        4,
        None,
        '<c r="E2"/>',
        2,
    ),
}


@pytest.mark.parametrize(
    ("xml", "column", "number", "created", "position"), ENSURE.values(), ids=ENSURE
)
def test_ensure_cell_creates(xml, column, number, created, position):
    parsed = element(xml)
    cell = _ensure_cell(parsed, column, number)
    assert list(parsed).index(cell) == position
    assert row_xml(cell) == created


@pytest.mark.parametrize(
    ("xml", "column", "found"),
    [
        ('<row r="2"><c r="A2" s="1"/><c r="C2"/></row>', 0, 0),
        ("<row><c/><c/><c/></row>", 1, 1),
        ('<row><c r="C1"/><c/></row>', 3, 1),
        ('<row><c r="D1"/><c r="B1"/><c/></row>', 2, 2),
    ],
    ids=["existing", "by position", "after a referenced cell", "after an earlier column"],
)
def test_ensure_cell_finds(xml, column, found):
    parsed = element(xml)
    before = row_xml(parsed)
    assert _ensure_cell(parsed, column) is parsed[found]
    assert row_xml(parsed) == before


@pytest.mark.parametrize(
    ("xml", "column", "message"),
    [
        ("<row/>", 16384, "XLSX target column exceeds the 16384-column worksheet limit"),
        ("<row/>", -1, "XLSX target column exceeds the 16384-column worksheet limit"),
        ('<row><c r="ABCD1"/></row>', 0, "Column reference 'ABCD' must use"),
    ],
)
def test_ensure_cell_errors_leave_the_row(xml, column, message):
    parsed = element(xml)
    before = row_xml(parsed)
    with pytest.raises(ValueError, match=message):
        _ensure_cell(parsed, column)
    assert row_xml(parsed) == before


def test_created_cells_use_the_row_s_prefix():
    document = etree.fromstring(
        f'<x:worksheet xmlns:x="{SHEET_NS}"><x:sheetData><x:row r="4"><x:c r="A4"/></x:row>'
        "</x:sheetData></x:worksheet>"
    )
    parsed = document[0][0]
    _set_inline_string(_ensure_cell(parsed, 2), " Hallo")
    assert etree.tostring(parsed, encoding="unicode").split(">", 1)[1] == (
        '<x:c r="A4"/><x:c r="C4" t="inlineStr"><x:is><x:t xml:space="preserve"> Hallo</x:t>'
        "</x:is></x:c></x:row>"
    )


INLINE = {
    "shared cell keeps r and s": (
        '<c r="B2" s="4" t="s"><v>0</v></c>',
        "Hallo",
        '<c r="B2" s="4" t="inlineStr"><is><t>Hallo</t></is></c>',
    ),
    "formula loses f and v": (
        '<c r="C2" t="str" cm="1" vm="2"><f>A1&amp;B1</f><v>x</v><extLst/></c>',
        "T",
        '<c r="C2" t="inlineStr"><is><t>T</t></is></c>',
    ),
    "cell without attributes": ("<c/>", "T", '<c t="inlineStr"><is><t>T</t></is></c>'),
    "leading space": ("<c/>", " a", '<c t="inlineStr"><is><t xml:space="preserve"> a</t></is></c>'),
    "trailing line feed": (
        "<c/>",
        "a\n",
        '<c t="inlineStr"><is><t xml:space="preserve">a\n</t></is></c>',
    ),
    "no-break space": (
        "<c/>",
        "a\u00a0",
        '<c t="inlineStr"><is><t xml:space="preserve">a\u00a0</t></is></c>',
    ),
    "inner spaces only": ("<c/>", "a b", '<c t="inlineStr"><is><t>a b</t></is></c>'),
    "empty": ("<c/>", "", '<c t="inlineStr"><is><t></t></is></c>'),
    "markup escaped": ("<c/>", "<b>&", '<c t="inlineStr"><is><t>&lt;b&gt;&amp;</t></is></c>'),
}


@pytest.mark.parametrize(("xml", "value", "expected"), INLINE.values(), ids=INLINE)
def test_set_inline_string(xml, value, expected):
    cell = element(xml)
    _set_inline_string(cell, value)
    assert row_xml(cell) == expected


@pytest.mark.parametrize(
    ("fits", "overlong"),
    [
        ("x" * 32767, "x" * 32768),
        # Counted in UTF-16 code units, as the XLSX writer counts them.
        ("\U0001f600" * 16383 + "x", "\U0001f600" * 16384),
    ],
)
def test_set_inline_string_keeps_the_tail_and_refuses_overlong_values(fits, overlong):
    from movra.exporters.xlsx import _fits_a_cell

    assert _fits_a_cell(fits) and not _fits_a_cell(overlong)
    parsed = element('<row>\n  <c r="A1"><v>1</v></c>\n  <c r="B1"/>\n</row>')
    _set_inline_string(parsed[0], fits)
    assert parsed[0].tail == "\n  "
    before = row_xml(parsed)
    with pytest.raises(ValueError) as caught:
        _set_inline_string(parsed[1], overlong)
    assert str(caught.value) == "XLSX replacement exceeds Excel's 32767-character limit"
    assert row_xml(parsed) == before
