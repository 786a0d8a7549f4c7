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
    DECLARATION,
    SHEET_NS,
    inline,
    row,
    shared_strings_xml,
    sheet_xml,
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
        "<!-- a -- b -->" + row(inline("A1", "a")),
        "<!-- a --->" + row(inline("A1", "a")),
        '<?xml version="1.0"?>' + row(inline("A1", "a")),
        '<?XML version="1.0"?>' + row(inline("A1", "a")),
        "<? ?>" + row(inline("A1", "a")),
        '<row spans="&unknown;">' + inline("A1", "a") + "</row>",
        '<row spans="&#1;">' + inline("A1", "a") + "</row>",
        '<row spans="1 & 2">' + inline("A1", "a") + "</row>",
        '<row><c$ r="A1"/></row>',
        '<row><c 1r="A1"/></row>',
        '<row><c r="A1" x:y.z-1="2" xmlns:x="urn:x"/></row>',
        # Characters past ASCII that are no XML name characters (a mutated sheet).
        '<row r="1" \u202e="">' + inline("A1", "a") + "</row>",
        '<row r="1" a\u2030="">' + inline("A1", "a") + "</row>",
        '<row r="1" \u00b7a="">' + inline("A1", "a") + "</row>",
        '<row r="1" a\u00b7\u0300="1">' + inline("A1", "a") + "</row>",
    ],
)
def test_errors_agree(tmp_path, rows):
    _agree(cases._one_sheet(tmp_path, rows, shared=shared_strings_xml("<t>only</t>")))


@pytest.mark.parametrize("lead", [" ", "\n", "<!-- c -->"])
def test_an_xml_declaration_after_the_start_is_refused_by_both(tmp_path, lead):
    sheet = lead + '<?xml version="1.0"?><worksheet/>'
    python, native = _both(write_package(tmp_path / "w.xlsx", [("S", sheet)]))
    assert native == python == (ValueError, "unreadable")


@pytest.mark.parametrize(
    ("sheet", "readable"),
    [
        # After a namespace name that is no URI, which the readers refuse, the XML
        # parser would let what follows the root pass (mutated sheets).
        ('<worksheet xmlns="urn:a\u200fb"/></Types>', False),
        ('<worksheet xmlns="a b"><sheetData/></worksheet>junk', False),
        ('<worksheet xmlns="a b"/><x/>', False),
        ('<w:worksheet xmlns:w="a b"/></w:worksheet>', False),
        ('<worksheet xmlns="a b"/>\n<!-- c --><?pi x?> ', False),
        ("<worksheet/></Types>", False),
        # White space, comments and processing instructions may follow it.
        ('<worksheet xmlns="urn:a"/>\n<!-- c --><?pi x?> ', True),
        ('<w:worksheet xmlns:w="urn:a"><sheetData/></w:worksheet >\n', True),
        # A root of another name is judged by its own end.
        ('<?sheet <cols/>?>\n<sst xmlns="urn:a"><si/></sst>', True),
        ('<sst xmlns="urn:a"/></Types>', False),
    ],
)
def test_markup_after_the_root_is_refused_by_both(tmp_path, sheet, readable):
    python, native = _both(write_package(tmp_path / "w.xlsx", [("S", DECLARATION + sheet)]))
    assert native == python
    assert (python == []) if readable else (python == (ValueError, "unreadable"))


@pytest.mark.parametrize("namespace", ['">"', '"urn:sst"'])
def test_shared_strings_with_markup_after_their_root_are_refused_by_both(tmp_path, namespace):
    # The XML parser lets the junk pass after a namespace it warns about (a mutated part).
    shared = f"<sst xmlns={namespace}><si><t>x</t></si></sst>/"
    path = write_package(
        tmp_path / "w.xlsx", [("S", sheet_xml(row(inline("A1", "a"))))], shared=shared
    )
    python, native = _both(path)
    assert native[0] is python[0] is ValueError  # type: ignore[index]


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
        ([0, 164, 165], {164: "D-MMM-YYYY", 165: "HH:MM"}, ["14699", "14699.5", "0.25"]),
        ([0, 21, 164], {164: "h:mm:ss"}, ["1", "1.5", "45413.25", "0"]),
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
    with pytest.raises(ValueError) as caught:
        for _ in reader.extract():
            pass
    assert str(caught.value) == f"{path}: XLSX sheet has more than 1048576 rows"


def test_line_ends_read_as_the_parser_reads_them(tmp_path, monkeypatch):
    rows = row(
        inline("A1", "a\r\nb"),
        inline("B1", "c\rd\r"),
        inline("C1", "e\r\n\r\nf&#13;"),
        '<c r="D1" t="inlineStr"><is><t><![CDATA[g\r\nh]]></t></is></c>',
        '<c r="E1" t="s"><v>0</v></c>',
        '<c r="F1" t="in\r\nlineStr"><is><t>i</t></is></c>',
        '<c r="G1" t="inlineStr"><is><t>]]</t></is></c>',
    )
    shared = shared_strings_xml("<t>x\r\ny</t>")
    path = cases._one_sheet(tmp_path, rows, shared=shared)
    expected = [["a\nb", "c\nd\n", "e\n\nf\r", "g\nh", "x\ny", "", "]]"]]
    assert _agree(path) == expected
    for size in (1, 2, 3, 5):
        monkeypatch.setattr(_scan, "_CHUNK_BYTES", size)
        assert _both(path)[1] == expected


def test_a_cdata_end_split_between_chunks_is_refused(tmp_path, monkeypatch):
    path = cases._one_sheet(tmp_path, row(inline("A1", "a]]>b")))
    for size in (1, 2, 3, 4096):
        monkeypatch.setattr(_scan, "_CHUNK_BYTES", size)
        python, native = _both(path)
        assert native == python == (ValueError, "unreadable")


@pytest.mark.parametrize("duplicate", ["", ' a0="2"'])
def test_a_tag_with_many_attributes_is_checked_whole(tmp_path, duplicate):
    # Checked pair by pair, a tag of 200,000 attributes takes a minute.
    attributes = " ".join(f'a{i}="1"' for i in range(200000))
    rows = f"<row {attributes}{duplicate}>{inline('A1', 'x')}</row>"
    python, native = _both(cases._one_sheet(tmp_path, rows))
    assert native == python == ([["x"]] if not duplicate else (ValueError, "unreadable"))


def _encoded(xml: str, encoding: str, mark: bytes = b"") -> bytes:
    return mark + xml.replace('encoding="UTF-8"', f'encoding="{encoding}"').encode(encoding)


@pytest.mark.parametrize(
    ("encoding", "mark", "part"),
    [
        ("utf-16-le", b"\xff\xfe", "sheet"),
        ("utf-16-le", b"", "sheet"),
        ("utf-16-be", b"", "sheet"),
        ("utf-16-le", b"", "shared"),
        ("iso-8859-1", b"", "sheet"),
        ("cp1252", b"", "shared"),
        ("iso-8859-1", b"", "long declaration"),
    ],
)
def test_parts_in_other_encodings_read_as_the_parser_reads_them(tmp_path, encoding, mark, part):
    from tests.xlsx._packages import sheet_xml

    cells = row(inline("A1", "é"), '<c r="B1" t="s"><v>0</v></c>')
    sheet = sheet_xml(cells)
    shared = shared_strings_xml("<t>ü</t>")
    if part == "long declaration":
        sheet = sheet.replace(' encoding="UTF-8"', " " * 600 + ' encoding="UTF-8"')
    if part != "shared":
        sheet = _encoded(sheet, encoding, mark)  # type: ignore[assignment]
    else:
        shared = _encoded(shared, encoding, mark)  # type: ignore[assignment]
    path = write_package(tmp_path / "w.xlsx", [("S", sheet)], shared=shared)
    assert _agree(path) == [["é", "ü"]]


def _beside(call, other) -> bool:
    """Runs ``other`` in a thread while ``call`` runs; whether it ran meanwhile. With the
    switch interval this long, it only does if the call releases the interpreter lock."""
    import sys
    import threading

    ran = threading.Event()
    go = threading.Event()

    def run() -> None:
        go.wait()
        other()
        ran.set()

    thread = threading.Thread(target=run)
    interval = sys.getswitchinterval()
    thread.start()
    sys.setswitchinterval(1000)
    try:
        go.set()
        call()
        seen = ran.is_set()
    finally:
        sys.setswitchinterval(interval)
        thread.join()
    return seen


def test_the_lock_is_released_while_a_part_is_scanned():
    limits = _scan._limits()
    shared = _scan._native_scanner("shared", "xl/sharedStrings.xml", limits)
    sheet = _scan._native_scanner("sheet", "s.xml", limits, shared, b"", lambda *a: "")
    refused: list[str] = []

    def feed_the_sheet() -> None:
        try:
            _scan._native_scan(sheet, b"", False)
        except RuntimeError as error:
            refused.append(str(error))

    data = b"<sst>" + b"<si><t>text of a shared string</t></si>" * 500000 + b"</sst>"
    assert _beside(lambda: _scan._native_scan(shared, data, True), feed_the_sheet)
    # The sheet reads the table being built: it waits its turn.
    assert refused == ["XLSX scanner is in use by another thread"]
    # Text beyond ASCII: the character check walks it a character at a time.
    comment = "<!-- une remarque, pas de ligne: é ü ß ø å ñ ç ë ï ô -->".encode()
    text = b"<worksheet><sheetData>" + comment * 500000
    assert _beside(lambda: _scan._native_scan(sheet, text, False), lambda: None)


def test_many_namespace_declarations_are_looked_up_whole(tmp_path):
    # Looked up one declaration after another, every element costs them all: many seconds.
    declarations = " ".join(f'xmlns:p{i}="urn:{i}"' for i in range(100000))
    rows = "".join(row(inline(f"A{i}", "x"), f'<p7:c r="B{i}"/>') for i in range(1, 20001))
    sheet = (
        f'<worksheet xmlns="{SHEET_NS}" {declarations}><sheetData>{rows}</sheetData></worksheet>'
    )
    assert _agree(write_package(tmp_path / "w.xlsx", [("S", sheet)])) == [["x"]] * 20000


@pytest.mark.parametrize(
    "markup",
    [
        '<row spans="{long}">{cell}</row>',
        "<row><!--{long}-->{cell}</row>",
        "<row><?pi {long}?>{cell}</row>",
        '<row>{cell}<c r="B1" t="inlineStr"><is><t><![CDATA[{long}]]></t></is></c></row>',
    ],
)
def test_markup_over_many_chunks_is_read_once(tmp_path, monkeypatch, markup):
    # Searched again from its start at every chunk, this takes seconds in 4 KiB chunks.
    long = ("a '>-]?" if "spans" not in markup else "a >-]?'") * 1250000
    path = cases._one_sheet(tmp_path, markup.format(long=long, cell=inline("A1", "x")))
    monkeypatch.setattr(_scan, "_CHUNK_BYTES", 4096)
    python, native = _both(path)
    assert native == python
    assert native[0][0] == "x"  # type: ignore[index]


@pytest.mark.parametrize(
    "raw",
    [b"\xc3\x28", b"\xc0\xaf", b"\xed\xa0\x80", b"\xef\xbf\xbe", b"\xf5\x80\x80\x80", b"\xe2\x82"],
    ids=["invalid", "overlong", "surrogate", "non-character", "beyond-unicode", "truncated"],
)
def test_invalid_utf8_is_refused_by_both(tmp_path, raw):
    from tests.xlsx._packages import sheet_xml

    sheet = sheet_xml(row(inline("A1", "@"))).encode().replace(b"@", raw)
    python, native = _both(write_package(tmp_path / "w.xlsx", [("S", sheet)]))  # type: ignore[list-item]
    assert native == python == (ValueError, "unreadable")


@pytest.mark.parametrize(
    ("cells", "held"),
    [
        # A gap wider than 64 columns: only the cells the row holds are kept.
        ([("A", "s"), ("XFD", "t")], {0: "s", 16383: "t"}),
        ([("B", "x"), ("CW", "y"), ("C", "z")], {1: "x", 2: "z", 100: "y"}),
        ([("A", "a"), ("BM", "b")], None),  # a gap of 63 columns: a plain list
    ],
)
def test_a_row_with_a_wide_gap_keeps_only_its_cells(tmp_path, cells, held):
    from movra.parsers.xlsx.workbook import SparseRow

    rows = row(*(cases.inline(f"{column}1", text) for column, text in cells))
    rows += row(cases.inline("A2", "next"))
    python, native = _both(cases._one_sheet(tmp_path, rows))
    for read in (python, native):
        first, second = read  # type: ignore[misc]
        if held is None:
            assert first.__class__ is list
        else:
            assert first.__class__ is SparseRow and first.cells == held
            assert len(first) == max(held) + 1
            assert list(first) == [held.get(i, "") for i in range(max(held) + 1)]
        assert second == ["next"]
    assert native == python


@pytest.mark.parametrize(
    ("declaration", "readable"),
    [
        ('<?xml version="1.0"?>', True),
        ("<?xml  version = '1.1'  encoding='utf-8' standalone='no' ?>", True),
        ('<?xml version="1." standalone="yes"?>', True),
        ("<?xml ver?>", False),
        ("<?xml?>", False),
        ('<?xml encoding="UTF-8"?>', False),
        ('<?xml version="2.0"?>', False),
        ('<?xml version="1"?>', False),
        ('<?xml version="1.0"encoding="UTF-8"?>', False),
        ('<?xml version="1.0" encoding=""?>', False),
        ('<?xml version="1.0" encoding="9x"?>', False),
        ('<?xml version="1.0" standalone="maybe"?>', False),
        ('<?xml version="1.0" standalone="yes" standalone="yes"?>', False),
        ('<?xml version="1.0" standalone="no" encoding="UTF-8"?>', False),
        ('<?xml version="1.0" other="x"?>', False),
        ('<?xml version="1.0?>', False),
        ('<?XML version="1.0"?>', False),
        (' <?xml version="1.0"?>', False),
    ],
)
def test_xml_declarations_follow_one_rule(tmp_path, declaration, readable):
    sheet = sheet_xml(row(inline("A1", "x"))).replace(DECLARATION, declaration)
    python, native = _both(write_package(tmp_path / "w.xlsx", [("S", sheet)]))
    assert native == python
    assert (native == (ValueError, "unreadable")) is not readable


def test_an_unreadable_part_names_the_part_and_chains_the_cause(tmp_path):
    sheet = sheet_xml(row(inline("A1", "x"))).replace(DECLARATION, "<?xml ver?>")
    path = write_package(tmp_path / "w.xlsx", [("S", sheet)])
    for native in (True, False):
        with open_workbook(path) as workbook:
            member = workbook.sheet("S").member
            rows = workbook._text_rows(member) if native else workbook._python_text_rows(member)
            with pytest.raises(ValueError) as caught:
                list(rows)
        assert str(caught.value).startswith(
            f"XLSX part {member} cannot be read: Malformed declaration"
        )
        cause = caught.value.__cause__
        assert cause is not None
        # The parser's words, without the name it gives the text it parsed.
        words = getattr(cause, "msg", None) or str(cause)
        assert str(caught.value) == f"XLSX part {member} cannot be read: {words}"
