"""The XLSX reader and writer beside python-calamine, openpyxl and XlsxWriter.

Each case runs in a fresh child process and reports its CPU time (imports included on
every side) and its peak RSS (VmHWM); a peer's line adds ratio = peer time / movra time.
The peers that are not movra dependencies (python-calamine, XlsxWriter) run in
build/peers-venv. Sheets of 200,000 and 1,000,000 rows x 6 text cells, with inline and
with shared strings:

  - read:  parse.xlsx beside python-calamine's to_python and openpyxl read-only, and
           stream.xlsx beside python-calamine's iter_rows; every side builds the same
           units (movra's own unit classes) and reads every field of them, the whole
           reads holding every unit at once as a document does (goals:
           ratio >= 1 against python-calamine on both, the stream's RSS of the
           1,000,000-row inline sheet within 1.2x of the 200,000-row one);
  - wide:  sheets whose rows hold a cell at A (the id) and one at XFD (the source text),
           stream.xlsx beside openpyxl read-only, both building the units (goal: the
           stream's RSS flat as the rows grow);
  - write: export_xlsx of a streamed document, openpyxl write-only, XlsxWriter
           constant_memory (goals: ratio >= 4 against openpyxl, >= 2 against
           XlsxWriter, RSS flat).

Run: .venv/bin/python bench/bench_tabular_xlsx.py [--rows 200000 1000000] [--skip-slow-peers]
"""

from __future__ import annotations

import argparse
import compileall
import json
import os
import subprocess
import sys
import tempfile
import zipfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

from measure import Clock, peak_mib, ratio, read_items

ROOT = Path(__file__).resolve().parent.parent
PEERS = ROOT / "build" / "peers-venv" / "bin" / "python"
HEADER = ["id", "en", "de", "fr", "status", "comment"]
SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def _cells(index: int) -> list[str]:
    return [
        f"u{index}",
        f"Source text {index}",
        f"Zieltext {index}",
        f"Texte cible {index}",
        "translated",
        f"note {index}",
    ]


# ---------------------------------------------------------------------------
# Children


def _child_fixture_inline(path: str, rows: int) -> int:
    from movra.exporters.xlsx import _WorkbookWriter

    records = (dict(zip(HEADER, _cells(i), strict=True)) for i in range(rows))
    writer = _WorkbookWriter(path, HEADER, write_header=True)
    writer.add_worksheet("Sheet1", records)
    writer.save()
    return rows


def _child_fixture_shared(path: str, rows: int) -> int:
    """The same table with every text in the shared-string table, as Excel stores it."""
    from movra.exporters.xlsx import _FIXED_MEMBERS, _column_letters, _escape_text

    letters = [_column_letters(i + 1) for i in range(len(HEADER))]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in _FIXED_MEMBERS:
            if name == "[Content_Types].xml":
                text = text.replace(
                    "</Types>",
                    '<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                    'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>',
                )
            if name == "xl/_rels/workbook.xml.rels":
                text = text.replace(
                    "</Relationships>",
                    '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/'
                    'officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
                    "</Relationships>",
                )
            archive.writestr(name, text)
        index: dict[str, int] = {}
        with archive.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(
                f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{SHEET_NS}">'
                "<sheetData>".encode()
            )
            for number in range(rows + 1):
                cells = HEADER if number == 0 else _cells(number - 1)
                parts = [f'<row r="{number + 1}">']
                for column, text in zip(letters, cells, strict=True):
                    position = index.setdefault(text, len(index))
                    parts.append(f'<c r="{column}{number + 1}" t="s"><v>{position}</v></c>')
                parts.append("</row>")
                sheet.write("".join(parts).encode())
            sheet.write(b"</sheetData></worksheet>")
        with archive.open("xl/sharedStrings.xml", "w", force_zip64=True) as shared:
            shared.write(f'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{SHEET_NS}">'.encode())
            batch = []
            for text in index:
                batch.append(f"<si><t>{_escape_text(text)}</t></si>")
                if len(batch) >= 4096:
                    shared.write("".join(batch).encode())
                    batch.clear()
            shared.write(("".join(batch) + "</sst>").encode())
    return rows


def _child_fixture_wide(path: str, rows: int) -> int:
    """Rows of two cells, at A and at XFD, the last of the 16,384 columns, under a header."""
    from movra.exporters.xlsx import _FIXED_MEMBERS

    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in _FIXED_MEMBERS:
            archive.writestr(name, text)
        with archive.open("xl/worksheets/sheet1.xml", "w", force_zip64=True) as sheet:
            sheet.write(f'<worksheet xmlns="{SHEET_NS}"><sheetData>'.encode())
            for number in range(1, rows + 2):
                key, text = ("id", "en") if number == 1 else (f"u{number}", f"Text {number}")
                sheet.write(
                    f'<row r="{number}"><c r="A{number}" t="inlineStr"><is><t>{key}</t></is></c>'
                    f'<c r="XFD{number}" t="inlineStr"><is><t>{text}</t></is></c></row>'.encode()
                )
            sheet.write(b"</sheetData></worksheet>")
    return rows


# The read children build the same units and read every field of them: movra through
# its public whole and streamed reads, the peers from their rows with movra's own unit
# classes, as a tool on top of them would. Placeholders are off on movra's side, since
# the peers find none.

_READ_OPTIONS = {"runtime_placeholders": False, "inline_placeholders": False}


def _read_units(items: Iterator[tuple[str, Any]]) -> int:
    return read_items(items)[0]


def _read_held(items: Iterator[tuple[str, Any]]) -> int:
    """A whole read's peer: every unit held at once, as movra's document holds them, then read."""
    units = dict(items)
    return _read_units(iter(units.items()))


def _units_from_rows(rows: Iterator[Any]) -> Iterator[tuple[str, Any]]:
    """The units movra reads from a table of the fixture's columns, built from rows."""
    from movra.data.structure import Comment, Data, TargetData, TranslationStatus

    header = [str(cell) for cell in next(rows)]
    at = {name: header.index(name) for name in HEADER if name in header}
    identifier, source, comment, status_at = (
        at.get(name) for name in ("id", "en", "comment", "status")
    )
    targets = [(locale, at[locale]) for locale in ("de", "fr") if locale in at]
    for row in rows:
        found = row[status_at] if status_at is not None else None
        status = TranslationStatus(found) if found else TranslationStatus.UNKNOWN
        unit = Data(
            source=row[source],
            targets={
                locale: TargetData(text=row[column] or None, status=status)
                for locale, column in targets
            },
            status=status,
        )
        note = row[comment].strip() if comment is not None else ""
        if note:
            unit.comments = [Comment(context=note)]
        yield row[identifier], unit


def _child_movra_parse(path: str) -> int:
    import movra

    document = movra.parse.xlsx(path, "en", **_READ_OPTIONS)
    return _read_units(iter(document.data.items()))


def _child_movra_stream(path: str) -> int:
    import movra

    return _read_units(movra.stream.xlsx(path, "en", **_READ_OPTIONS).items)


def _openpyxl_units(path: str, read: Callable[[Iterator[tuple[str, Any]]], int]) -> int:
    import openpyxl

    workbook = openpyxl.load_workbook(path, read_only=True)
    rows = workbook.active.iter_rows(values_only=True)
    count = read(_units_from_rows(iter(rows)))
    workbook.close()
    return count


def _child_openpyxl_read(path: str) -> int:
    return _openpyxl_units(path, _read_held)


def _child_openpyxl_stream(path: str) -> int:
    return _openpyxl_units(path, _read_units)


def _child_calamine_read(path: str) -> int:
    from python_calamine import CalamineWorkbook

    sheet = CalamineWorkbook.from_path(path).get_sheet_by_index(0)
    return _read_held(_units_from_rows(iter(sheet.to_python())))


def _child_calamine_stream(path: str) -> int:
    from python_calamine import CalamineWorkbook

    sheet = CalamineWorkbook.from_path(path).get_sheet_by_index(0)
    return _read_units(_units_from_rows(sheet.iter_rows()))


def _streamed_document(rows: int):
    from movra.data.structure import Data, StreamingStructure, TargetData, TranslationStatus

    def items() -> Iterator[tuple[str, Data]]:
        for index in range(rows):
            cells = _cells(index)
            yield (
                cells[0],
                Data(
                    source=cells[1],
                    targets={
                        "de": TargetData(text=cells[2], status=TranslationStatus.TRANSLATED),
                        "fr": TargetData(text=cells[3], status=TranslationStatus.TRANSLATED),
                    },
                ),
            )

    return StreamingStructure(
        source_locale="en", target_locale=None, target_locales=("de", "fr"), items=items()
    )


def _child_movra_write(path: str, rows: int) -> int:
    from movra.exporters.xlsx import export_xlsx

    export_xlsx(_streamed_document(rows), path, header_style="locale")
    return rows


def _child_openpyxl_write(path: str, rows: int) -> int:
    import openpyxl

    workbook = openpyxl.Workbook(write_only=True)
    sheet = workbook.create_sheet("Sheet1")
    sheet.append(HEADER)
    for index in range(rows):
        sheet.append(_cells(index))
    workbook.save(path)
    return rows


def _child_xlsxwriter_write(path: str, rows: int) -> int:
    import xlsxwriter

    workbook = xlsxwriter.Workbook(
        path, {"constant_memory": True, "strings_to_formulas": False, "strings_to_urls": False}
    )
    sheet = workbook.add_worksheet("Sheet1")
    sheet.write_row(0, 0, HEADER)
    for index in range(rows):
        sheet.write_row(index + 1, 0, _cells(index))
    workbook.close()
    return rows


_CHILDREN = {
    name[len("_child_") :]: function
    for name, function in globals().items()
    if name.startswith("_child_")
}


def _child(argv: list[str]) -> None:
    name, *arguments = argv
    function = _CHILDREN[name]
    values = [int(a) if a.isdigit() else a for a in arguments]
    # CPU time of the whole job, imports included on both sides.
    with Clock() as clock:
        count = function(*values)
    print(json.dumps({"seconds": clock.cpu, "rss_mib": peak_mib(), "count": count}))


# ---------------------------------------------------------------------------
# Driver


def _run(python: Path, name: str, *arguments: object) -> dict[str, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    result = subprocess.run(
        [str(python), __file__, "--child", name, *map(str, arguments)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(result.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def _line(label: str, figures: dict[str, float], movra: dict[str, float] | None = None) -> str:
    """A row: CPU seconds and peak RSS; a peer's row adds ratio = peer time / movra time."""
    text = f"  {label:<34} {figures['seconds']:8.2f} s CPU {figures['rss_mib']:8.1f} MiB"
    if movra is not None:
        text += f"   ratio {ratio(figures['seconds'], movra['seconds'])}"
    return text


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[200000, 1000000])
    parser.add_argument(
        "--wide-rows",
        type=int,
        nargs="+",
        default=[2500, 20000],
        help="row counts of the sheets whose rows reach column XFD (memory goal: flat RSS)",
    )
    parser.add_argument(
        "--skip-slow-peers",
        action="store_true",
        help="leave out openpyxl above 200,000 rows",
    )
    args = parser.parse_args()
    # Every child imports from compiled modules, as an installed library does, even
    # where the environment keeps the interpreter from writing them.
    compileall.compile_dir(ROOT / "src" / "movra", quiet=1)
    movra = Path(sys.executable)
    inline_rss: dict[int, float] = {}
    with tempfile.TemporaryDirectory(prefix="movra-bench-xlsx-") as directory:
        for rows in args.rows:
            slow_peers = not (args.skip_slow_peers and rows > 200000)
            for kind in ("inline", "shared"):
                path = os.path.join(directory, f"{kind}-{rows}.xlsx")
                _run(movra, f"fixture_{kind}", path, rows)
                size = os.path.getsize(path) / 2**20
                print(f"read {rows:,} rows x 6 cells, {kind} strings ({size:.1f} MiB file)")
                whole = _run(movra, "movra_parse", path)
                print(_line("movra parse.xlsx", whole))
                if PEERS.exists():
                    print(
                        _line(
                            "python-calamine to_python", _run(PEERS, "calamine_read", path), whole
                        )
                    )
                if slow_peers:
                    print(_line("openpyxl read-only", _run(movra, "openpyxl_read", path), whole))
                stream = _run(movra, "movra_stream", path)
                print(_line("movra stream.xlsx", stream))
                if kind == "inline":
                    inline_rss[rows] = stream["rss_mib"]
                if PEERS.exists():
                    figures = _run(PEERS, "calamine_stream", path)
                    print(_line("python-calamine iter_rows", figures, stream))
                os.remove(path)
            out = os.path.join(directory, f"out-{rows}.xlsx")
            print(f"write {rows:,} rows x 6 cells")
            written = _run(movra, "movra_write", out, rows)
            print(_line("movra export_xlsx", written))
            if slow_peers:
                print(
                    _line("openpyxl write-only", _run(movra, "openpyxl_write", out, rows), written)
                )
            if PEERS.exists():
                figures = _run(PEERS, "xlsxwriter_write", out, rows)
                print(_line("XlsxWriter constant_memory", figures, written))
        for rows in args.wide_rows:
            path = os.path.join(directory, f"wide-{rows}.xlsx")
            _run(movra, "fixture_wide", path, rows)
            size = os.path.getsize(path) / 2**10
            print(f"read {rows:,} rows x 2 cells at A and XFD ({size:.0f} KiB file)")
            stream = _run(movra, "movra_stream", path)
            print(_line("movra stream.xlsx", stream))
            print(_line("openpyxl read-only", _run(movra, "openpyxl_stream", path), stream))
            # python-calamine is left out: it fills every row to column XFD (2,500 rows
            # took 1.6 GiB, 20,000 rows 12 GiB).
            os.remove(path)
    if len(inline_rss) > 1:
        smallest, largest = min(inline_rss), max(inline_rss)
        ratio = inline_rss[largest] / inline_rss[smallest]
        print(f"row stream RSS, {largest:,} / {smallest:,} rows (inline): {ratio:.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _child(sys.argv[2:])
    else:
        main()
