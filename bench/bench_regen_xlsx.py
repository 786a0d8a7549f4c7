"""XLSX regeneration beside openpyxl and a plain re-compressing copy of the package.

Each case runs in a fresh child process and reports its time and peak RSS. Workbooks of
100,000 and 1,000,000 rows x 6 text cells (id, en and status as shared strings; de, fr
and comment as inline strings), every row translated into de and fr:

  - regen_xlsx from a BaseStructure (the document built in the child, not timed);
  - regen_xlsx from a streamed document (units made as they are pulled);
  (imports are not timed; peak RSS is the child's whole life)
  - openpyxl: load_workbook, the same 2 cells of every row set, save;
  - a plain copy of the package, every member decompressed and compressed again.

Wall and CPU time are given: on a shared machine the CPU time is the steadier figure.
Goals: regen_xlsx of the streamed document at least 3 times as fast as openpyxl (CPU
time); its peak RSS at 1,000,000 rows within 1.2x of 100,000 (openpyxl's grows with the
sheet). openpyxl is imported from the interpreter that runs the script; where it is
missing its row is left out.

Run: .venv/bin/python bench/bench_regen_xlsx.py [--rows 100000 1000000] [--skip-openpyxl-above N]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile
from collections.abc import Callable, Iterator
from pathlib import Path

from measure import peak_mib

ROOT = Path(__file__).resolve().parent.parent
SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
HEADER = ["id", "en", "de", "fr", "status", "comment"]
SHARED_COLUMNS = {0, 1, 4}


def _cells(index: int) -> list[str]:
    return [
        f"u{index}",
        f"Source text {index}",
        f"alter Text {index}",
        "",
        "translated",
        f"note {index}",
    ]


def _escape(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# ---------------------------------------------------------------------------
# Children


def _child_fixture(path: str, rows: int) -> int:
    from movra.exporters.xlsx import _FIXED_MEMBERS, _column_letters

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
            batch: list[str] = []
            for number in range(rows + 1):
                cells = HEADER if number == 0 else _cells(number - 1)
                batch.append(f'<row r="{number + 1}">')
                for column, text in enumerate(cells):
                    reference = f"{letters[column]}{number + 1}"
                    if column in SHARED_COLUMNS or number == 0:
                        position = index.setdefault(text, len(index))
                        batch.append(f'<c r="{reference}" t="s"><v>{position}</v></c>')
                    elif text:
                        batch.append(
                            f'<c r="{reference}" t="inlineStr"><is><t>{_escape(text)}</t></is></c>'
                        )
                batch.append("</row>")
                if len(batch) > 8192:
                    sheet.write("".join(batch).encode())
                    batch.clear()
            sheet.write(("".join(batch) + "</sheetData></worksheet>").encode())
        with archive.open("xl/sharedStrings.xml", "w", force_zip64=True) as shared:
            shared.write(f'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="{SHEET_NS}">'.encode())
            items: list[str] = []
            for text in index:
                items.append(f"<si><t>{_escape(text)}</t></si>")
                if len(items) >= 8192:
                    shared.write("".join(items).encode())
                    items.clear()
            shared.write(("".join(items) + "</sst>").encode())
    return rows


def _unit(index: int):
    from movra.data.structure import Data, TargetData

    return Data(
        source=f"Source text {index}",
        targets={
            "de": TargetData(text=f"Zieltext {index}"),
            "fr": TargetData(text=f"Texte cible {index}"),
        },
    )


# Each case prepares (imports, documents) untimed and returns the work that is timed.


def _child_movra_base(source: str, out: str, rows: int) -> Callable[[], object]:
    from movra.data.structure import BaseStructure
    from movra.exporters.regen import regen_xlsx

    document = BaseStructure(
        "en", None, {f"u{i}": _unit(i) for i in range(rows)}, target_locales=("de", "fr")
    )
    return lambda: regen_xlsx(document, source, out)


def _child_movra_stream(source: str, out: str, rows: int) -> Callable[[], object]:
    from movra.data.structure import StreamingStructure
    from movra.exporters.regen import regen_xlsx

    def items() -> Iterator[tuple[str, object]]:
        for index in range(rows):
            yield f"u{index}", _unit(index)

    document = StreamingStructure("en", None, items(), target_locales=("de", "fr"))
    return lambda: regen_xlsx(document, source, out)


def _child_openpyxl(source: str, out: str, rows: int) -> Callable[[], object]:
    import openpyxl

    def work() -> None:
        workbook = openpyxl.load_workbook(source)
        sheet = workbook.active
        for number in range(2, rows + 2):
            index = number - 2
            sheet.cell(number, 3).value = f"Zieltext {index}"
            sheet.cell(number, 4).value = f"Texte cible {index}"
        workbook.save(out)

    return work


def _child_copy(source: str, out: str, rows: int) -> Callable[[], object]:
    def work() -> None:
        with zipfile.ZipFile(source) as archive, zipfile.ZipFile(out, "w") as target:
            for info in archive.infolist():
                with archive.open(info) as member:
                    with target.open(info.filename, "w") as entry:
                        while chunk := member.read(1 << 20):
                            entry.write(chunk)

    return work


_CHILDREN = {
    name[len("_child_") :]: function
    for name, function in globals().items()
    if name.startswith("_child_")
}


def _child(argv: list[str]) -> None:
    name, *arguments = argv
    function = _CHILDREN[name]
    values = [int(a) if a.isdigit() else a for a in arguments]
    work = function(*values)
    start = time.perf_counter()
    cpu = time.process_time()
    if callable(work):
        work()
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    print(json.dumps({"seconds": seconds, "cpu": cpu, "rss_mib": peak_mib()}))


# ---------------------------------------------------------------------------
# Driver


def _run(name: str, *arguments: object) -> dict[str, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    result = subprocess.run(
        [sys.executable, __file__, "--child", name, *map(str, arguments)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(result.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def _check(out: str, rows: int) -> None:
    """The last row of the regenerated sheet holds both translations."""
    with zipfile.ZipFile(out) as archive:
        with archive.open("xl/worksheets/sheet1.xml") as sheet:
            sheet.seek(max(archive.getinfo("xl/worksheets/sheet1.xml").file_size - 4096, 0))
            tail = sheet.read().decode("utf-8")
    index = rows - 1
    assert f"Zieltext {index}<" in tail and f"Texte cible {index}<" in tail, tail[-400:]


def _line(label: str, figures: dict[str, float], base: dict[str, float] | None = None) -> str:
    text = (
        f"  {label:<32} {figures['seconds']:8.2f} s  cpu {figures['cpu']:8.2f} s"
        f"  {figures['rss_mib']:8.1f} MiB"
    )
    if base is not None:
        text += f"   cpu x{figures['cpu'] / base['cpu']:.2f} of movra streamed"
    return text


def _has_openpyxl() -> bool:
    import importlib.util

    return importlib.util.find_spec("openpyxl") is not None


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[100000, 1000000])
    parser.add_argument(
        "--skip-openpyxl-above",
        type=int,
        default=0,
        help="leave openpyxl out for sheets of more rows than this (0: never)",
    )
    args = parser.parse_args()
    streamed_rss: dict[int, float] = {}
    with tempfile.TemporaryDirectory(prefix="movra-bench-regen-xlsx-") as directory:
        for rows in args.rows:
            source = os.path.join(directory, f"in-{rows}.xlsx")
            out = os.path.join(directory, f"out-{rows}.xlsx")
            _run("fixture", source, rows)
            size = os.path.getsize(source) / 2**20
            print(f"regenerate {rows:,} rows x 6 cells, 2 translated ({size:.1f} MiB package)")
            streamed = _run("movra_stream", source, out, rows)
            _check(out, rows)
            streamed_rss[rows] = streamed["rss_mib"]
            print(_line("regen_xlsx, streamed document", streamed))
            base = _run("movra_base", source, out, rows)
            _check(out, rows)
            print(_line("regen_xlsx, BaseStructure", base))
            print(_line("re-compressing copy", _run("copy", source, out, rows), streamed))
            if not _has_openpyxl():
                print("  openpyxl is not installed: left out")
            elif not args.skip_openpyxl_above or rows <= args.skip_openpyxl_above:
                figures = _run("openpyxl", source, out, rows)
                print(_line("openpyxl load, set, save", figures, streamed))
                speed = figures["cpu"] / streamed["cpu"]
                print(f"  regen_xlsx streamed: {speed:.2f}x openpyxl's speed (goal 3x)")
            else:
                print(f"  openpyxl left out above {args.skip_openpyxl_above:,} rows")
            os.remove(source)
    if len(streamed_rss) > 1:
        smallest, largest = min(streamed_rss), max(streamed_rss)
        ratio = streamed_rss[largest] / streamed_rss[smallest]
        print(f"streamed regen_xlsx RSS, {largest:,} / {smallest:,} rows: {ratio:.2f}x")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _child(sys.argv[2:])
    else:
        main()
