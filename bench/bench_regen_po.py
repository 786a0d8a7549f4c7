"""Time and peak memory of PO and CSV regeneration, beside the exporters of the same documents.

PO: a generated catalogue of N entries (default 100,000: contexts, comments, every fifth
entry a plural of three forms) and its 10x version, every unit translated, imported with
`parse.po` and with `stream.po`; for each, `regen_po` and `export_po` of the same
document, and polib's load and save of the file (run by build/peers-venv's Python) as a
reference. Goals: `regen_po` no slower than `export_po`; read + `regen_po` (whole and
streamed) >= 1.5x polib's load, set and save, the whole document's peak RSS no more than
polib's; with the streamed document, peak RSS at 10x within 1.2x of 1x.

CSV: a generated table of 1,000,000 rows (id, source, target, comment), streamed with
`stream.csv` and translated: `regen_csv` beside `export_csv`. Goal: within 1.5x.

Every case runs once, in a fresh child process, so that each figure has its own peak RSS.
The ratios are taken by wall time and, steadier on a shared machine, by CPU time.

Run: PYTHONPATH=src .venv/bin/python bench/bench_regen_po.py [entries] [--csv-rows N]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from measure import peak_mib

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"

HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Language: ru\\n"\n"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : '
    'n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\\n"\n\n'
)


def _entry(i: int) -> str:
    context = f'msgctxt "screen {i % 7}"\n' if i % 3 == 0 else ""
    head = f"#. Extracted comment for entry {i}\n#: src/module{i % 97}.py:{i % 1000 + 1}\n"
    if i % 5 == 0:
        return (
            f'{head}#, python-format\n{context}msgid "%(count)d file {i}"\n'
            f'msgid_plural "%(count)d files {i}"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
        )
    return f'{head}{context}msgid "Message number {i} with a few more words"\nmsgstr ""\n\n'


def generate_po(path: Path, entries: int) -> None:
    with open(path, "w", encoding="utf-8") as out:
        out.write(HEADER)
        for start in range(0, entries, 10000):
            out.write("".join(_entry(i) for i in range(start, min(entries, start + 10000))))


def generate_csv(path: Path, rows: int) -> None:
    with open(path, "w", encoding="utf-8", newline="") as out:
        out.write("id,source,target,comment\n")
        for start in range(0, rows, 10000):
            out.write(
                "".join(
                    f'row.{i},"Hello, world number {i}",,note {i % 13}\n'
                    for i in range(start, min(rows, start + 10000))
                )
            )


def _translated(document):
    from movra.data.structure import BaseStructure, StreamingStructure, TargetData

    locale = document.target_locale or "ru"
    if type(document) is BaseStructure:
        for data in document.data.values():
            data.targets[locale] = TargetData(text="Перевод " + data.source)
        return document

    def items():
        for key, data in document.items:
            data.targets[locale] = TargetData(text="Перевод " + data.source)
            yield key, data

    return StreamingStructure(document.source_locale, locale, items())


def child(case: str, source: str, output: str) -> dict[str, float]:
    import movra.parse
    import movra.stream
    from movra.exporters.csv import export_csv
    from movra.exporters.po import export_po
    from movra.exporters.regen import regen_csv, regen_po

    figures: dict[str, float] = {}
    started, cpu = time.perf_counter(), time.process_time()
    reading, action = case.split(" ", 1)
    if source.endswith(".csv"):
        document = _translated(movra.stream.csv(source, "en", "ru"))
        if action == "regen":
            regen_csv(document, source, output, target_locale="ru")
        else:
            export_csv(document, output)
    else:
        if reading == "parse":
            document = movra.parse.po(source, "en", "ru", progress=False)
            figures["parse_s"] = time.perf_counter() - started
            figures["parse_cpu"] = time.process_time() - cpu
            figures["parse_rss_mb"] = peak_mib()
            started, cpu = time.perf_counter(), time.process_time()
        else:
            document = movra.stream.po(source, "en", "ru")
        document = _translated(document)
        if reading == "parse":
            figures["translated_rss_mb"] = peak_mib()
        if action == "regen":
            regen_po(document, source, output)
        else:
            export_po(document, output)
    figures["seconds"] = time.perf_counter() - started
    figures["cpu"] = time.process_time() - cpu
    figures["peak_rss_mb"] = peak_mib()
    return figures


def polib_child(source: str, output: str) -> dict[str, float]:
    import polib

    started, cpu = time.perf_counter(), time.process_time()
    catalogue = polib.pofile(source)
    for entry in catalogue:
        if entry.msgid_plural:
            entry.msgstr_plural = {k: "Перевод " + entry.msgid for k in range(3)}
        else:
            entry.msgstr = "Перевод " + entry.msgid
    catalogue.save(output)
    return {
        "seconds": time.perf_counter() - started,
        "cpu": time.process_time() - cpu,
        "peak_rss_mb": peak_mib(),
    }


def run_child(case: str, source: Path, output: Path) -> dict[str, float]:
    python = str(PEERS_PYTHON) if case == "polib" else sys.executable
    result = subprocess.run(
        [python, __file__, "--child", case, str(source), str(output)],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


def report(title: str, source: Path, cases: list[str], directory: Path) -> dict[str, dict]:
    size = source.stat().st_size / 1e6
    print(f"\n{title}, {size:.1f} MB")
    print(f"  {'case':<16}{'seconds':>9}{'CPU s':>8}{'MB/s':>8}{'peak RSS MB':>13}")
    results = {}
    for case in cases:
        if case == "polib" and not PEERS_PYTHON.exists():
            print("  polib: build/peers-venv is missing (scripts/peers-venv)")
            continue
        output = directory / ("out" + source.suffix)
        figures = run_child(case, source, output)
        results[case] = figures
        extra = (
            f"  (parse {figures['parse_s']:.2f} s, CPU {figures['parse_cpu']:.2f} s;"
            f" peak RSS MB after the parse {figures['parse_rss_mb']:.1f},"
            f" the translation {figures['translated_rss_mb']:.1f})"
            if "parse_s" in figures
            else ""
        )
        print(
            f"  {case:<16}{figures['seconds']:>9.2f}{figures['cpu']:>8.2f}"
            f"{size / figures['seconds']:>8.1f}"
            f"{figures['peak_rss_mb']:>13.1f}{extra}"
        )
        output.unlink(missing_ok=True)
    return results


PO_CASES = ["parse regen", "parse export", "stream regen", "stream export", "polib"]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("entries", nargs="?", type=int, default=100_000)
    parser.add_argument("--scale", type=int, default=10)
    parser.add_argument("--csv-rows", type=int, default=1_000_000)
    parser.add_argument("--child", nargs=3, default=None)
    args = parser.parse_args()
    if args.child:
        case, source, output = args.child
        figures = polib_child(source, output) if case == "polib" else child(*args.child)
        print(json.dumps(figures))
        return
    directory = Path(tempfile.mkdtemp(prefix="bench-regen-po-"))
    peaks = []
    for entries in (args.entries, args.entries * args.scale):
        source = directory / f"{entries}.po"
        generate_po(source, entries)
        results = report(f"PO, {entries:,} entries", source, PO_CASES, directory)
        peaks.append(results["stream regen"]["peak_rss_mb"])
        for reading in ("parse", "stream"):
            regen, export = results[f"{reading} regen"], results[f"{reading} export"]
            print(
                f"  {reading}: regen_po over export_po: {regen['seconds'] / export['seconds']:.2f}x"
                f" (CPU {regen['cpu'] / export['cpu']:.2f}x)"
            )
        polib = results.get("polib")
        if polib is not None:
            for reading in ("parse", "stream"):
                regen = results[f"{reading} regen"]
                seconds = regen["seconds"] + regen.get("parse_s", 0.0)
                cpu = regen["cpu"] + regen.get("parse_cpu", 0.0)
                print(
                    f"  {reading}: polib's load, set and save over read + regen_po: "
                    f"{polib['seconds'] / seconds:.2f}x (CPU {polib['cpu'] / cpu:.2f}x; "
                    "goal >= 1.5x)"
                )
            memory = results["parse regen"]["peak_rss_mb"] / polib["peak_rss_mb"]
            print(f"  parse regen peak RSS over polib's: {memory:.2f}x (goal <= 1x)")
        source.unlink()
    print(f"PO streamed regen peak RSS, {args.scale}x over 1x: {peaks[1] / peaks[0]:.2f}")
    source = directory / "table.csv"
    generate_csv(source, args.csv_rows)
    results = report(
        f"CSV, {args.csv_rows:,} rows", source, ["stream regen", "stream export"], directory
    )
    ratio = results["stream regen"]["seconds"] / results["stream export"]["seconds"]
    print(f"  regen_csv over export_csv: {ratio:.2f}x")
    source.unlink()
    directory.rmdir()


if __name__ == "__main__":
    main()
