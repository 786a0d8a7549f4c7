"""XLSX regeneration's two worksheet writers: the compiled rewrite and the record rewriter.

The compiled rewrite writes a worksheet only where its dry run says it writes the same
bytes as the record rewriter; over a table of sheets both roads give the same worksheet,
or the same error, and the dry run takes exactly the sheets it should.
"""

from __future__ import annotations

import zipfile

import pytest

import movra.exporters.regen as regen
import movra.parse
from movra.exporters import _xlsx_sheet
from tests.regen._docs import document, unit
from tests.regen._xlsx import REL_NS, SHEET_NS, build_workbook, inline, plain, row, shared

pytestmark = pytest.mark.skipif(
    _xlsx_sheet._native_entries() is None, reason="the compiled module has no sheet rewrite"
)

SHEET = "xl/worksheets/sheet1.xml"
STRICT_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
HEADER = row(inline("A1", "id"), inline("B1", "source"), inline("C1", "target"), r=1)


def part(
    body: str, *, root: str = f'<worksheet xmlns="{SHEET_NS}" xmlns:r="{REL_NS}">', prolog: str = ""
) -> str:
    name = root[1:].split()[0].rstrip(">")
    return f"{HEAD}{prolog}{root}{body}</{name}>"


def data(rows: str, before: str = "", after: str = "") -> str:
    return part(f"{before}<sheetData>{HEADER}{rows}</sheetData>{after}")


UNITS = {f"k{i}": unit(target=f"T{i}") for i in range(1, 6)}
# Rows enough that the record rewriter meets what follows them only while rewriting.
MANY = "".join(row(inline(f"A{i}", f"m{i}"), r=i) for i in range(10, 3000))
STRINGS = plain("id", "source", "target", "k1", "k2", "text")

# name: (worksheet, units, whether the compiled rewrite writes it; None: no row is rewritten)
SHEETS = {
    "inline strings": (
        data(row(inline("A2", "k1"), inline("B2", "a"), r=2) + row(inline("A3", "k2"), r=3)),
        UNITS,
        True,
    ),
    "shared strings": (
        data(
            row(shared("A2", 3), shared("B2", 5), shared("C2", 5), r=2) + row(shared("A3", " 4 "))
        ),
        UNITS,
        True,
    ),
    "rich text and phonetic runs in the id": (
        data(
            '<row r="2"><c r="A2" t="inlineStr"><is><r><t>k</t></r><r><rPr><b/></rPr>'
            "<t>1</t></r><rPh><t>x</t></rPh></is></c></row>"
        ),
        UNITS,
        True,
    ),
    "formulas and styles": (
        data(
            '<row r="2" spans="1:4" x14ac:dyDescent="0.25"><c r="A2" s="1" t="inlineStr">'
            '<is><t>k1</t></is></c><c r="C2" s="2" t="str" cm="1"><f>B2&amp;"x"</f><v>0</v></c>'
            '<c r="D2"><f t="shared" ref="D2:D9" si="0">1+1</f><v>2</v></c></row>',
        ).replace('xmlns:r="', 'xmlns:x14ac="urn:x14ac" xmlns:r="'),
        UNITS,
        True,
    ),
    "missing cells made in column order": (
        data(
            row(inline("A2", "k1"), inline("D2", "d"), r=2)
            + row(inline("A3", "k2"))
            + '<row r="4"/><row r="5">\n<c r="A5" t="inlineStr"><is><t>k3</t></is></c>\n</row>'
            + row(inline(None, "k4"), inline(None, "b"), r=7)
        ),
        UNITS,
        True,
    ),
    "merged cells, parts around the data, comments and instructions": (
        data(
            '\n<row r="2"><!-- a note --><c r="A2" t="inlineStr"><is><t>k1</t></is></c>'
            '<?keep  this ?><c r="C2"><v><![CDATA[old<]]></v></c></row>\n',
            before='<sheetPr><tabColor rgb="FF00FF00"/></sheetPr><dimension ref="A1:C2"/>'
            '<sheetViews><sheetView workbookViewId="0"/></sheetViews><!-- frame -->',
            after='<mergeCells count="1"><mergeCell ref="A5:B5"/></mergeCells>'
            '<pageMargins left="0.7" right="0.7"/><extLst><ext uri="{x}"><row><c/></row>'
            "</ext></extLst>",
        ).replace("</worksheet>", "</worksheet>\n<!-- after -->\n<?end?>"),
        UNITS,
        True,
    ),
    "references and line ends in texts and attributes": (
        data(
            '<row r="2" x="a&#9;b&#10;c&#13;d &quot;&apos;" y="p\tq\r\nr">'
            "<c r='A2' t='inlineStr'><is><t>k&#49;</t></is></c>"
            '<c r="B2" t="inlineStr"><is><t xml:space="preserve"> a&amp;b &lt;&gt; \r\n&#13;</t>'
            "</is></c></row>"
        ),
        UNITS,
        True,
    ),
    "a byte-order mark, no declaration, a row number that is no number": (
        "\ufeff" + data(row(inline("A2", "k1"), r="2a")).removeprefix(HEAD),
        UNITS,
        True,
    ),
    "a prefix bound to the main namespace": (
        part(
            '<x:sheetData><x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>id</x:t></x:is>'
            '</x:c><x:c r="B1" t="inlineStr"><x:is><x:t>target</x:t></x:is></x:c></x:row>'
            '<x:row r="2"><x:c r="A2" t="inlineStr"><x:is><x:t>k1</x:t></x:is></x:c>'
            "</x:row></x:sheetData>",
            prolog="<!-- before --><?before the root?>",
            root=f'<x:worksheet xmlns:x="{SHEET_NS}" xmlns:mc="urn:mc" mc:Ignorable="x14ac" '
            'xmlns:x14ac="urn:x14ac">',
        ),
        UNITS,
        True,
    ),
    "the Strict namespace": (
        data(row(inline("A2", "k1"), r=2)).replace(SHEET_NS, STRICT_NS),
        {"xlsx:0": unit(target="S")},
        None,
    ),
    "a declaration on a row": (
        data('<row r="2" xmlns:q="urn:q"><c r="A2" t="inlineStr"><is><t>k1</t></is></c></row>'),
        UNITS,
        False,
    ),
    "the main namespace bound twice": (
        part(f'<sheetData xmlns:x="{SHEET_NS}">{HEADER}{row(inline("A2", "k1"), r=2)}</sheetData>'),
        UNITS,
        False,
    ),
    "more prefixes in scope than the compiled rewrite takes": (
        data(row(inline("A2", "k1"), r=2)).replace(
            'xmlns:r="', "".join(f'xmlns:p{i}="urn:p{i}" ' for i in range(300)) + 'xmlns:r="'
        ),
        UNITS,
        False,
    ),
    "namespace names the XML parser may refuse": (
        data(row(inline("A2", "k1"), r=2)).replace(
            'xmlns:r="',
            'xmlns:a="http://a.http://b" xmlns:b="http://a/\xe9" xmlns:c="x y" xmlns:r="',
        ),
        UNITS,
        False,
    ),
    "CDATA outside rows": (
        data(
            row(inline("A2", "k1"), r=2),
            after="<headerFooter><oddHeader><![CDATA[&P]]></oddHeader></headerFooter>",
        ),
        UNITS,
        False,
    ),
    "a duplicate column": (
        data(row(inline("A2", "k1"), inline("A2", "k2"), r=2)),
        UNITS,
        False,
    ),
    "trailing junk after the root": (
        data(row(inline("A2", "k1"), r=2) + MANY) + "junk",
        UNITS,
        False,
    ),
    "tags that do not match": (
        data(row(inline("A2", "k1"), r=2) + MANY).replace("</sheetData>", "</sheetdata>"),
        UNITS,
        False,
    ),
    "a document type declaration": (
        data(row(inline("A2", "k1"), r=2)).replace(HEAD, HEAD + "<!DOCTYPE worksheet>"),
        UNITS,
        False,
    ),
    "a part in UTF-16": (
        data(row(inline("A2", "k1"), r=2)).replace('encoding="UTF-8"', 'encoding="UTF-16"'),
        UNITS,
        False,
    ),
    "a shared-string index past the table in a later row": (
        data(row(inline("A2", "k1"), r=2) + row(inline("A3", "k2"), shared("B3", 99), r=3)),
        UNITS,
        True,
    ),
    "a shared-string index in the id past any integer the table takes": (
        data(row(shared("A2", "9" * 20), r=2)),
        UNITS,
        True,
    ),
    "a lone surrogate in a translation": (
        data(row(inline("A2", "k1"), r=2) + row(inline("A3", "k2"), r=3)),
        {"k1": unit(target="ok"), "k2": unit(target="a\ud800b")},
        True,
    ),
    "an overlong translation": (
        data(row(inline("A2", "k1"), r=2)),
        {"k1": unit(target="x" * 32768)},
        True,
    ),
}

TRANSLATIONS = [
    "",
    " lead",
    "trail\t",
    "a\r\nb",
    "_x0041_ and _x00_",
    "<&>\"'",
    "\x01\x0b\x1f\ufffe",
    "\u00a0nbsp\u2003",
    "astral \U0001f600 " + "y" * 20000,
    "\xe9\u4e2d",
]


def run(tmp_path, name, xml, units, native, monkeypatch, strings=STRINGS):
    """The worksheet the chosen road writes (or the error it raises), and the dry run's say."""
    directory = tmp_path / name
    directory.mkdir()
    source = build_workbook(directory / "in.xlsx", [("S", "")], strings=strings)
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(directory / "src.xlsx", "w") as copy:
        for info in archive.infolist():
            body = archive.read(info)
            if info.filename == SHEET:
                body = xml.encode("utf-16" if "UTF-16" in xml[:60] else "utf-8", "surrogatepass")
            copy.writestr(info, body)
    source = directory / "src.xlsx"
    said: list[bool] = []
    writes = _xlsx_sheet._native_writes

    def recorded(*args):
        said.append(writes(*args))
        return said[-1]

    with monkeypatch.context() as patch:
        if native:
            patch.setattr(_xlsx_sheet, "_native_writes", recorded)
        else:
            patch.setattr(_xlsx_sheet, "_native_rewriter", None)
        out = directory / "out.xlsx"
        try:
            regen.regen_xlsx(document(units), source, out)
        except Exception as error:  # noqa: BLE001 - compared between the roads
            # Each road names its own copy of the workbook.
            return (type(error), str(error).removeprefix(f"{source}: ")), said
        with zipfile.ZipFile(out) as archive:
            return archive.read(SHEET), said


@pytest.mark.parametrize(("xml", "units", "taken"), SHEETS.values(), ids=SHEETS)
def test_both_roads_write_the_same_sheet(tmp_path, monkeypatch, xml, units, taken):
    native, said = run(tmp_path, "native", xml, units, True, monkeypatch)
    python, _ = run(tmp_path, "python", xml, units, False, monkeypatch)
    assert said == ([] if taken is None else [taken])
    assert native == python


@pytest.mark.parametrize("text", TRANSLATIONS)
def test_translations_are_written_alike(tmp_path, monkeypatch, text):
    xml = data(row(inline("A2", "k1"), inline("C2", "old"), r=2) + row(inline("A3", "k2"), r=3))
    units = {"k1": unit(target=text), "k2": unit(target=text[::-1])}
    native, said = run(tmp_path, "native", xml, units, True, monkeypatch)
    python, _ = run(tmp_path, "python", xml, units, False, monkeypatch)
    assert said == [True]
    assert native == python


def test_a_broken_table_met_in_a_later_row_fails_alike(tmp_path, monkeypatch):
    # The header reads no shared string: the table is first loaded by the rewrite.
    xml = data(row(inline("A2", "k1"), r=2) + row(inline("A3", "k2"), shared("B3", 0), r=3))
    strings = plain("x" * 32768)
    native, said = run(tmp_path, "native", xml, UNITS, True, monkeypatch, strings)
    python, _ = run(tmp_path, "python", xml, UNITS, False, monkeypatch, strings)
    assert said == [True]
    assert (
        native == python == (ValueError, "XLSX shared string exceeds Excel's 32767-character limit")
    )


@pytest.mark.parametrize(
    "opening",
    ['<row r="2"><c r="B2" t="inlineStr"><is><t>', '<row r="2"><c r="B2" a="'],
    ids=["a long text", "a long attribute"],
)
def test_the_dry_run_refuses_a_row_past_its_limit_before_the_row_ends(opening):
    # Past the record limit the dry run says no at once, holding no more of the row.
    rewriter = _xlsx_sheet._native_rewriter(SHEET, 256, 0, (2,), True)
    feed = _xlsx_sheet._native_feed
    start = data("").split("</sheetData>")[0] + opening
    assert feed(rewriter, start.encode(), False) is True
    piece = b"x" * (1 << 20)
    said = [feed(rewriter, piece, False) for _ in range(72)]
    assert said[:60] == [True] * 60
    assert said[-1] is False


@pytest.mark.parametrize("native", [True, False], ids=["compiled rewrite", "record rewriter"])
def test_ids_with_escapes_are_keyed_as_the_importer_reads_them(tmp_path, monkeypatch, native):
    # Inline, formula-string and shared ids spelt with _xHHHH_ escapes.
    xml = data(
        row(inline("A2", "k_x0031_"), r=2)
        + '<row r="3"><c r="A3" t="str"><v>k_x0032_</v></c></row>'
        + row(shared("A4", 6), r=4)
    )
    strings = plain("id", "source", "target", "k1", "k2", "text", "k_x0033_")
    sheet, said = run(tmp_path, "escaped", xml, UNITS, native, monkeypatch, strings)
    assert said == ([True] if native else [])
    source = tmp_path / "escaped" / "src.xlsx"
    assert list(movra.parse.xlsx(str(source), progress=False).data) == ["k1", "k2", "k3"]
    for number in (1, 2, 3):
        assert f'<c r="C{number + 1}" t="inlineStr"><is><t>T{number}</t>'.encode() in sheet


@pytest.mark.parametrize("size", [1, 3, 7])
def test_pieces_of_any_size_write_the_same_sheet(tmp_path, monkeypatch, size):
    # Tokens, UTF-8 sequences, references and CR LF pairs split across chunk edges.
    chunks = _xlsx_sheet._chunks

    def pieces(reader):
        whole = b"".join(chunk for chunk, _last in chunks(reader))
        for at in range(0, len(whole), size):
            yield whole[at : at + size], at + size >= len(whole)

    taken = {name: case for name, case in SHEETS.items() if case[2]}
    taken["multi-byte characters and references"] = (
        data(
            row(inline("A2", "k1"), inline("B2", "\xe9\u4e2d\U0001f600&amp;&#x1F600;&#233;"), r=2)
        ),
        UNITS,
        True,
    )
    for name, (xml, units, _taken) in taken.items():
        whole, _ = run(tmp_path, name + " whole", xml, units, True, monkeypatch)
        with monkeypatch.context() as patch:
            patch.setattr(_xlsx_sheet, "_chunks", pieces)
            split, said = run(tmp_path, name + " split", xml, units, True, monkeypatch)
        assert (said, split) == ([True], whole), name


class LookupFailed(Exception):
    pass


def test_an_error_of_the_translation_lookup_propagates_and_writes_no_output(tmp_path, monkeypatch):
    # Raised from inside a feed of the compiled rewrite, mid-sheet: not swallowed, and
    # no half-written workbook is left behind.
    replacement = _xlsx_sheet._replacement_for_unit
    asked: list[object] = []

    def failing(found, locale):
        asked.append(found)
        if len(asked) == 2000:
            raise LookupFailed("lookup failed")
        return replacement(found, locale)

    monkeypatch.setattr(_xlsx_sheet, "_replacement_for_unit", failing)
    result, said = run(tmp_path, "failing", data(MANY), UNITS, True, monkeypatch)
    assert (result, said) == ((LookupFailed, "lookup failed"), [True])
    assert sorted(path.name for path in (tmp_path / "failing").iterdir()) == ["in.xlsx", "src.xlsx"]
