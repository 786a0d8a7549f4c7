"""The streaming workbook reader over hand-built packages and over files openpyxl writes."""

from __future__ import annotations

import datetime
import zipfile

import openpyxl
import pytest

from movra.parsers.xlsx import workbook as workbook_module
from movra.parsers.xlsx.workbook import open_workbook
from tests.xlsx._packages import (
    DECLARATION,
    PKG_REL_NS,
    SHEET_NS,
    inline,
    relationships_xml,
    row,
    shared_strings_xml,
    sheet_xml,
    styles_xml,
    workbook_xml,
    write_package,
)


def _rows(path: str, name: str = "S") -> list[list[object]]:
    with open_workbook(path) as workbook:
        return list(workbook.sheet(name).rows())


def _one_sheet(tmp_path, rows: str, **kwargs) -> str:
    return write_package(tmp_path / "w.xlsx", [("S", sheet_xml(rows))], **kwargs)


@pytest.mark.parametrize(
    ("rows", "expected"),
    [
        pytest.param(
            row(inline("A1", "a"), inline("C1", "c")), [["a", None, "c"]], id="gap-between-cells"
        ),
        pytest.param(row(inline("C1", "c")), [[None, None, "c"]], id="leading-empty-columns"),
        pytest.param(
            row(inline("C1", "c"), inline("A1", "a")), [["a", None, "c"]], id="cells-out-of-order"
        ),
        pytest.param(
            row('<c t="inlineStr"><is><t>x</t></is></c>', '<c t="inlineStr"><is><t>y</t></is></c>'),
            [["x", "y"]],
            id="cells-without-reference",
        ),
        pytest.param(
            row('<c r="C1"/>', '<c t="inlineStr"><is><t>d</t></is></c>'),
            [[None, None, None, "d"]],
            id="cell-without-reference-follows-the-previous-cell",
        ),
        pytest.param(row(inline("b7", "lower")), [[None, "lower"]], id="lower-case-letters"),
        pytest.param(
            row(inline("$C$7", "x"), inline("7", "y")), [["x", "y"]], id="no-leading-letters"
        ),
        pytest.param(
            row(inline("A1", "one"), r="1") + row(inline("A4", "four"), r="4"),
            [["one"], ["four"]],
            id="skipped-row-numbers-invent-nothing",
        ),
        pytest.param(row() + row(inline("A2", "x")), [[], ["x"]], id="empty-row-kept"),
        pytest.param(row(inline("A1", "a"), '<c r="B1"/>'), [["a", None]], id="empty-last-cell"),
        pytest.param(
            row(
                '<c r="A1" t="inlineStr"><is><r><t>ri</t></r><r><t>ch</t></r>'
                "<rPh><t>ph</t></rPh></is></c>"
            ),
            [["rich"]],
            id="rich-runs-without-their-phonetic-guide",
        ),
        pytest.param(
            row(
                '<c r="A1"><v>7</v></c><c r="B1"><v>3.5</v></c><c r="C1"><v>3.0</v></c>'
                '<c r="D1" t="n"><v>-12</v></c><c r="E1"><v>1E3</v></c>'
            ),
            [[7, 3.5, 3.0, -12, 1000.0]],
            id="numbers",
        ),
        pytest.param(
            row(
                '<c r="A1" t="b"><v>1</v></c><c r="B1" t="b"><v>0</v></c>'
                '<c r="C1" t="e"><v>#DIV/0!</v></c><c r="D1" t="str"><f>A1&amp;"x"</f>'
                '<v>TRUEx</v></c><c r="E1"><f>1+1</f></c>'
            ),
            [[True, False, "#DIV/0!", "TRUEx", None]],
            id="booleans-errors-formulas",
        ),
        pytest.param(
            row('<c r="A1" t="d"><v>2024-05-01T13:45:00</v></c>'),
            [[datetime.datetime(2024, 5, 1, 13, 45)]],
            id="iso-date",
        ),
        pytest.param(
            row(inline("A1", "a_x000D_b_x005F_x0041_")), [["a\rb_x0041_"]], id="escapes-decoded"
        ),
        pytest.param(
            row(inline("A1", "_xD83D__xDE00_"), inline("B1", "_xD83D_x_xDE00_")),
            [["\U0001f600", "\ufffdx\ufffd"]],
            id="escaped-surrogate-pair-is-one-character-a-lone-one-is-replaced",
        ),
        pytest.param(
            f'<row xmlns="urn:other">{inline("A1", "x")}</row>', [], id="row-of-another-namespace"
        ),
    ],
)
def test_rows_as_the_sheet_holds_them(tmp_path, rows, expected):
    assert _rows(_one_sheet(tmp_path, rows)) == expected


def test_shared_strings_and_the_index_rules(tmp_path):
    shared = shared_strings_xml("<t>plain</t>", "<r><t>b</t></r><r><t>c</t></r>", "<t> sp </t>")
    rows = row(
        *(f'<c r="{c}1" t="s"><v>{v}</v></c>' for c, v in zip("ABC", "0 1 2".split(), strict=True))
    )
    path = _one_sheet(tmp_path, rows, shared=shared)
    assert _rows(path) == [["plain", "bc", " sp "]]


@pytest.mark.parametrize("index", ["3", "-1", "x", ""])
def test_a_shared_string_index_that_names_no_entry_fails(tmp_path, index):
    rows = row('<c r="A1" t="s"><v>0</v></c>', f'<c r="B1" t="s"><v>{index}</v></c>')
    path = _one_sheet(tmp_path, rows, shared=shared_strings_xml("<t>a</t>", "<t>b</t>", "<t>c</t>"))
    with pytest.raises(ValueError) as caught:
        _rows(path)
    assert str(caught.value) == f"XLSX shared-string index {index} does not resolve"


@pytest.mark.parametrize(
    ("cell_formats", "custom", "date1904", "value", "expected"),
    [
        ([0, 14], {}, False, "45413", datetime.date(2024, 5, 1)),
        ([0, 14], {}, True, "43951", datetime.date(2024, 5, 1)),
        ([0, 14], {}, False, "45413.0", datetime.date(2024, 5, 1)),
        ([0, 14], {}, False, "45413.25", datetime.datetime(2024, 5, 1, 6)),
        ([0, 22], {}, False, "45413", datetime.datetime(2024, 5, 1)),
        ([0, 164], {164: "yyyy-mm-dd hh:mm"}, False, "45413.5", datetime.datetime(2024, 5, 1, 12)),
        ([0, 20], {}, False, "0.5", datetime.time(12)),
        # A time of day alone shows no whole days: a whole day is midnight.
        ([0, 21], {}, False, "1", datetime.time(0)),
        ([0, 21], {}, False, "1.5", datetime.time(12)),
        ([0, 164], {164: "h:mm:ss"}, False, "45413.25", datetime.time(6)),
        ([0, 164], {164: "h:mm AM/PM"}, True, "2.75", datetime.time(18)),
        ([0, 164], {164: "[h]:mm:ss"}, False, "1", datetime.timedelta(days=1)),
        ([0, 46], {}, False, "1.5", datetime.timedelta(days=1, hours=12)),
        ([0, 2], {}, False, "45413", 45413),
        # Format codes are case-insensitive: upper-case codes without a time are dates.
        ([0, 165], {165: "D\\-MMM\\-YYYY"}, False, "14699", datetime.date(1940, 3, 29)),
        ([0, 165], {165: "DD/MM/YYYY"}, False, "45413", datetime.date(2024, 5, 1)),
        ([0, 165], {165: "YYYY-MM-DD HH:MM"}, False, "45413.5", datetime.datetime(2024, 5, 1, 12)),
        ([0, 165], {165: "[H]:MM"}, False, "1.5", datetime.timedelta(days=1, hours=12)),
    ],
)
def test_numbers_under_date_formats(tmp_path, cell_formats, custom, date1904, value, expected):
    path = _one_sheet(
        tmp_path,
        row(f'<c r="A1" s="1"><v>{value}</v></c>', f'<c r="B1"><v>{value}</v></c>'),
        styles=styles_xml(cell_formats, custom),
        date1904=date1904,
    )
    [[dated, plain]] = _rows(path)
    assert dated == expected
    assert plain == float(value) if "." in value else int(value)


@pytest.mark.parametrize(
    ("rows", "message"),
    [
        (row(inline("B1", "x"), inline("B1", "y")), "XLSX row contains duplicate cell column B"),
        (row(inline("XFE1", "x")), "XLSX cell column exceeds the 16384-column worksheet limit"),
        (row(*["<c/>"] * 16385), "XLSX row has more than 16384 cells"),
        (
            row(inline("ABCD1", "x")),
            "Column reference 'ABCD' must use spreadsheet letters such as A or AB",
        ),
    ],
)
def test_row_errors(tmp_path, rows, message):
    with pytest.raises(ValueError) as caught:
        _rows(_one_sheet(tmp_path, rows))
    assert str(caught.value) == message


def test_the_last_column_and_a_row_of_16384_cells_are_read(tmp_path):
    rows = row(inline("XFD1", "last")) + row(*["<c><v>1</v></c>"] * 16384)
    first, second = _rows(_one_sheet(tmp_path, rows))
    assert len(first) == 16384 and first[-1] == "last"
    assert second == [1] * 16384


def test_a_document_type_declaration_is_refused(tmp_path):
    sheet = (
        f'{DECLARATION}<!DOCTYPE worksheet [<!ENTITY e "expanded">]>'
        f'<worksheet xmlns="{SHEET_NS}"><sheetData>{row(inline("A1", "&e;"))}</sheetData></worksheet>'
    )
    path = write_package(tmp_path / "w.xlsx", [("S", sheet)])
    with pytest.raises(ValueError, match="document type declarations are not accepted"):
        _rows(path)


def test_sheets_in_workbook_order_hidden_ones_included(tmp_path):
    path = tmp_path / "w.xlsx"
    workbook = openpyxl.Workbook()
    workbook.active.title = "First"
    workbook.create_sheet("Hidden").sheet_state = "hidden"
    workbook.create_sheet("Third").append(["third"])
    workbook.save(path)
    with open_workbook(str(path)) as opened:
        assert opened.sheet_names() == ["First", "Hidden", "Third"]
        assert list(opened.sheet("Third").rows()) == [["third"]]
        with pytest.raises(ValueError, match=r"^XLSX sheet 'third' does not resolve$"):
            opened.sheet("third")


def test_a_workbook_without_sheets_lists_none(tmp_path):
    assert open_workbook(write_package(tmp_path / "w.xlsx", [])).sheet_names() == []


def _package_with_relationship(tmp_path, rid: str, relationships: list[tuple[str, str, str]]):
    path = tmp_path / "w.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xl/workbook.xml", workbook_xml([("S", rid)]))
        archive.writestr("xl/_rels/workbook.xml.rels", relationships_xml(relationships))
        archive.writestr("xl/worksheets/sheet2.xml", sheet_xml(row(inline("A1", "two"))))
        archive.writestr("docProps/app.xml", "<x/>")
        archive.writestr("xl/worksheets/", "")
    return str(path)


@pytest.mark.parametrize(
    "target",
    [
        "worksheets/sheet2.xml",
        "./worksheets//sheet2.xml",
        "../xl/worksheets/sheet2.xml",
        "/xl/worksheets/sheet2.xml",
    ],
)
def test_relationship_targets_resolve(tmp_path, target):
    path = _package_with_relationship(tmp_path, "rId1", [("rId1", target, "Internal")])
    assert _rows(path) == [["two"]]


@pytest.mark.parametrize(
    ("rid", "relationships", "message"),
    [
        ("", [], "XLSX worksheet relationship is missing"),
        ("rId9", [("rId1", "worksheets/sheet2.xml", "")], "XLSX worksheet relationship 'rId9' does not resolve"),
        ("rId1", [("rId1", "", ""), ("rId1", "worksheets/sheet2.xml", "")], "XLSX worksheet relationship 'rId1' does not resolve"),
        ("rId1", [("rId1", "worksheets/sheet2.xml", "EXTERNAL")], "external XLSX worksheet relationships are not supported"),
        ("rId1", [("rId1", "", "External")], "external XLSX worksheet relationships are not supported"),
        ("rId1", [("rId1", "../docProps/app.xml", "")], "XLSX worksheet relationship escapes the workbook directory: '../docProps/app.xml'"),
        ("rId1", [("rId1", "worksheets/sheet9.xml", "")], "XLSX worksheet relationship resolves to a missing member: 'xl/worksheets/sheet9.xml'"),
        ("rId1", [("rId1", "worksheets/", "")], "XLSX worksheet relationship resolves to a missing member: 'xl/worksheets'"),
        ("rId1", [("rId1", "../../x.xml", "")], "unsafe XLSX ZIP entry: '../x.xml'"),
    ],
)  # fmt: skip
def test_relationship_errors(tmp_path, rid, relationships, message):
    path = _package_with_relationship(tmp_path, rid, relationships)
    with open_workbook(path) as workbook, pytest.raises(ValueError) as caught:
        workbook.sheet("S")
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("member", "size", "message"),
    [
        pytest.param("xl/sheet.xml", 512 * 2**20, None, id="outside-worksheets-at-limit"),
        pytest.param(
            "xl/sheet.xml",
            512 * 2**20 + 1,
            "XLSX worksheet exceeds its decompression limit: xl/sheet.xml",
            id="outside-worksheets-over-limit",
        ),
    ],
)
def test_the_chosen_worksheet_is_held_to_its_limit_wherever_it_lives(
    tmp_path, member, size, message
):
    # Only the directory's size is read: a sheet outside xl/worksheets/ escapes the
    # preflight's worksheet limit, so resolving it applies that limit.
    path = tmp_path / "w.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("xl/workbook.xml", workbook_xml([("S", "rId1")]))
        archive.writestr(
            "xl/_rels/workbook.xml.rels", relationships_xml([("rId1", "sheet.xml", "")])
        )
        archive.writestr(member, sheet_xml(row(inline("A1", "x"))))
    with open_workbook(str(path)) as workbook:
        workbook._open_archive().getinfo(member).file_size = size
        if message is None:
            assert workbook.sheet("S").member == member
        else:
            with pytest.raises(ValueError) as caught:
                workbook.sheet("S")
            assert str(caught.value) == message


@pytest.mark.parametrize(
    ("items", "message"),
    [
        pytest.param(3, None, id="at-limit"),
        pytest.param(4, "XLSX sharedStrings.xml has more than 3 entries", id="over-limit"),
    ],
)
def test_the_shared_string_table_is_bounded(tmp_path, monkeypatch, items, message):
    # The table is held whole; its entry count is bounded (10,000,000, lowered here).
    monkeypatch.setattr(workbook_module, "_MAX_SHARED_STRINGS", 3)
    cell = '<c r="A1" t="s"><v>0</v></c>'
    path = _one_sheet(tmp_path, row(cell), shared=shared_strings_xml(*["<t>x</t>"] * items))
    if message is None:
        assert _rows(path) == [["x"]]
    else:
        with pytest.raises(ValueError) as caught:
            _rows(path)
        assert str(caught.value) == message


def test_missing_workbook_part(tmp_path):
    path = tmp_path / "w.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("a.xml", "<a/>")
    with pytest.raises(
        ValueError, match="^XLSX package is missing required member: xl/workbook.xml$"
    ):
        open_workbook(str(path)).sheet_names()


def test_openpyxl_workbook_values(tmp_path):
    # A workbook as openpyxl writes it: its own cell types and styles with date formats.
    path = tmp_path / "w.xlsx"
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.title = "S"
    sheet.append(["id", "en", "de"])
    sheet.append([7, 2.5, True])
    sheet.append([datetime.date(2024, 5, 1), datetime.time(13, 45), "=1+1"])
    sheet["E5"] = "far"
    workbook.save(path)
    assert _rows(str(path)) == [
        ["id", "en", "de"],
        [7, 2.5, True],
        [datetime.date(2024, 5, 1), datetime.time(13, 45), None],
        [None, None, None, None, "far"],
    ]


def test_rows_are_read_lazily_and_the_member_closed_early(tmp_path):
    rows = "".join(row(inline(f"A{i}", str(i))) for i in range(1, 50001))
    path = _one_sheet(tmp_path, rows)
    with open_workbook(path) as workbook:
        stream = workbook.sheet("S").rows()
        assert next(stream) == ["1"]
        stream.close()


STRICT_SHEET_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
STRICT_REL_NS = "http://purl.oclc.org/ooxml/officeDocument/relationships"


def _package(path, members: dict[str, str]) -> str:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in members.items():
            archive.writestr(name, text)
    return str(path)


def _relationships(*entries: tuple[str, str, str]) -> str:
    """(Id, Type, Target) triples."""
    body = "".join(f'<Relationship Id="{i}" Type="{t}" Target="{g}"/>' for i, t, g in entries)
    return f'{DECLARATION}<Relationships xmlns="{PKG_REL_NS}">{body}</Relationships>'


_TYPES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
_SHARED_ROW = row('<c r="A1" t="s"><v>0</v></c>', '<c r="B1" s="1"><v>45413</v></c>')


@pytest.mark.parametrize(
    ("strings_at", "styles_at", "listed"),
    [
        pytest.param("xl/SharedStrings.xml", "xl/Styles.xml", False, id="conventional-other-case"),
        pytest.param("xl/sharedstrings.xml", "xl/styles.xml", False, id="lower-case"),
        pytest.param("xl/tables/words.xml", "xl/look.xml", True, id="found-by-relationship"),
        pytest.param("xl/sharedstrings.xml", "xl/styles.xml", True, id="relationship-other-case"),
    ],
)
def test_shared_strings_and_styles_are_found_as_a_package_names_them(
    tmp_path, strings_at, styles_at, listed
):
    relationships = [("rId1", _TYPES + "worksheet", "worksheets/sheet1.xml")]
    if listed:
        relationships += [
            (
                "rId2",
                _TYPES + "sharedStrings",
                "/" + strings_at.replace("sharedstrings", "sharedStrings"),
            ),
            ("rId3", _TYPES + "styles", styles_at.removeprefix("xl/")),
        ]
    path = _package(
        tmp_path / "w.xlsx",
        {
            "xl/workbook.xml": workbook_xml([("S", "rId1")]),
            "xl/_rels/workbook.xml.rels": _relationships(*relationships),
            "xl/worksheets/sheet1.xml": sheet_xml(_SHARED_ROW),
            strings_at: shared_strings_xml("<t>found</t>"),
            styles_at: styles_xml([0, 14]),
        },
    )
    assert _rows(path) == [["found", datetime.date(2024, 5, 1)]]


def test_the_shared_strings_found_are_held_to_their_limit(tmp_path):
    # A stored part whose directory entry claims one byte over 512 MiB.
    relationships = [
        ("rId1", _TYPES + "worksheet", "worksheets/sheet1.xml"),
        ("rId2", _TYPES + "sharedStrings", "words.xml"),
    ]
    path = tmp_path / "w.xlsx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("xl/workbook.xml", workbook_xml([("S", "rId1")]))
        archive.writestr("xl/_rels/workbook.xml.rels", _relationships(*relationships))
        archive.writestr("xl/worksheets/sheet1.xml", sheet_xml(_SHARED_ROW))
        archive.writestr("xl/words.xml", shared_strings_xml("<t>x</t>"))
    with open_workbook(str(path)) as workbook:
        workbook._open_archive().getinfo("xl/words.xml").file_size = 536870913
        with pytest.raises(
            ValueError, match="^XLSX shared strings exceed their decompression limit$"
        ):
            list(workbook.sheet("S").rows())


def test_phonetic_guides_are_no_shared_string_text(tmp_path):
    shared = shared_strings_xml(
        '<t>東京</t><rPh sb="0" eb="2"><t>トウキョウ</t></rPh><phoneticPr fontId="1"/>',
        '<r><t>大</t></r><r><t>阪</t></r><rPh sb="0" eb="2"><t>オオサカ</t></rPh>',
    )
    path = _one_sheet(
        tmp_path, row('<c r="A1" t="s"><v>0</v></c>', '<c r="B1" t="s"><v>1</v></c>'), shared=shared
    )
    assert _rows(path) == [["東京", "大阪"]]


def test_a_strict_workbook_reads_as_a_transitional_one(tmp_path):
    strict_workbook = (
        f'{DECLARATION}<workbook xmlns="{STRICT_SHEET_NS}" xmlns:r="{STRICT_REL_NS}">'
        '<workbookPr date1904="1"/><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets>'
        "</workbook>"
    )
    relationships = _relationships(
        ("rId1", STRICT_REL_NS + "/worksheet", "worksheets/sheet1.xml"),
        ("rId2", STRICT_REL_NS + "/sharedStrings", "sharedStrings.xml"),
        ("rId3", STRICT_REL_NS + "/styles", "styles.xml"),
    )
    strict = STRICT_SHEET_NS
    path = _package(
        tmp_path / "w.xlsx",
        {
            "xl/workbook.xml": strict_workbook,
            "xl/_rels/workbook.xml.rels": relationships,
            "xl/worksheets/sheet1.xml": sheet_xml(
                row('<c r="A1" t="s"><v>0</v></c>', '<c r="B1" s="1"><v>43951</v></c>')
                + row('<c t="inlineStr"><is><t>x</t><rPh><t>y</t></rPh></is></c>'),
                namespace=strict,
            ),
            "xl/sharedStrings.xml": shared_strings_xml("<t>strict</t>").replace(SHEET_NS, strict),
            "xl/styles.xml": styles_xml([0, 14]).replace(SHEET_NS, strict),
        },
    )
    assert _rows(path) == [["strict", datetime.date(2024, 5, 1)], ["x"]]


@pytest.mark.parametrize(
    "root",
    [
        '<workbook xmlns="urn:other"><sheets/></workbook>',
        f'<worksheet xmlns="{SHEET_NS}"/>',
    ],
)
def test_a_workbook_part_that_is_no_workbook_is_refused(tmp_path, root):
    path = _package(tmp_path / "w.xlsx", {"xl/workbook.xml": DECLARATION + root})
    with pytest.raises(ValueError, match="^XLSX workbook.xml is not a SpreadsheetML workbook$"):
        open_workbook(path).sheet_names()


def test_a_sheet_of_more_than_1048576_rows_is_refused_at_the_row_over(tmp_path):
    path = _one_sheet(tmp_path, "<row/>" * 1048577)
    with open_workbook(path) as workbook:
        rows = workbook.sheet("S").rows()
        read = 0
        with pytest.raises(ValueError, match="^XLSX sheet has more than 1048576 rows$"):
            for _ in rows:
                read += 1
    assert read <= 1048576
