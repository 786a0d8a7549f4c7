"""CSV reading and writing next to the standard csv module and translate-toolkit.

Each case runs in a fresh child process with its own peak memory (VmHWM) and CPU time,
imports outside the clock, over a table of --rows rows (default 1,000,000; columns id, en,
de, fr, status, comment) and again at --small rows (default 100,000). Every reader reads
every field of every unit it builds. Ratios are baseline or peer CPU / movra CPU (> 1: movra
faster):

  reading: a plain ``csv.reader`` loop; the CSV extractor's internal pass (raw units; goal:
           csv.reader / pass at least 0.125, within 8x the plain loop); ``stream_csv`` with
           both placeholder options off (goal: ratio to translate-toolkit's ``csvfile`` at
           least 0.67, within 1.5x; peak flat in the rows); ``import_csv`` with the
           defaults, and its projection share (the time above the same import with both
           placeholder options off); translate-toolkit's ``csvfile`` (in build/peers-venv);
  writing: a ``csv.DictWriter`` loop over ready rows; ``export_csv`` of a streamed
           two-target document, its units made as it is written (goal: DictWriter /
           export_csv at least 0.33, within 3x; faster than translate-toolkit);
           ``export_csv`` of the same document held whole, made before the clock starts;
           translate-toolkit's ``csvfile.serialize`` of a store made before the clock
           starts, and the same with the store's making timed too. translate-toolkit's
           units carry the same fields: id (its location), source, one target, status (its
           fuzzy flag, set for "draft") and comment (a translator note); it has no second
           target column, so the ratios with the units made favour it.

Run: .venv/bin/python bench/bench_tabular_csv.py [--rows N] [--small N]
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from measure import RATIO_LEGEND, Clock, peak_mib, ratio, read_items, read_toolkit_units

ROOT = Path(__file__).resolve().parent.parent
PEERS = ROOT / "build" / "peers-venv" / "bin" / "python"
HEADER = ["id", "en", "de", "fr", "status", "comment"]


def _row(index: int) -> list[str]:
    return [
        f"unit-{index}",
        f"Source text {index}, with a comma",
        f"Zieltext {index}",
        f"Texte cible {index}",
        "translated" if index % 3 else "draft",
        f"note {index}" if index % 5 == 0 else "",
    ]


def _make_table(path: Path, rows: int) -> None:
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(HEADER)
        for index in range(rows):
            writer.writerow(_row(index))


# ---------------------------------------------------------------------------
# Cases, each run in its own process


def case_csv_reader(path: str, rows: int) -> int:
    count = 0
    with open(path, encoding="utf-8-sig", newline="") as handle:
        for _ in csv.reader(handle):
            count += 1
    return count - 1


def case_extract(path: str, rows: int) -> int:
    from movra.parsers.csv.extraction import CsvExtractor

    count = 0
    for _ in CsvExtractor(path)._extract():
        count += 1
    return count


def case_stream_csv(path: str, rows: int) -> int:
    from movra.importers import stream_csv

    document = stream_csv(path, runtime_placeholders=False, inline_placeholders=False)
    return read_items(document.items)[0]


def case_import_csv(path: str, rows: int) -> int:
    from movra.importers import import_csv

    return read_items(import_csv(path, progress=False).data.items())[0]


def case_import_csv_plain(path: str, rows: int) -> int:
    from movra.importers import import_csv

    document = import_csv(
        path, progress=False, runtime_placeholders=False, inline_placeholders=False
    )
    return read_items(document.data.items())[0]


def case_ttk_csvfile(path: str, rows: int) -> int:
    from translate.storage.csvl10n import csvfile

    with open(path, "rb") as handle:
        store = csvfile(handle)
    read_toolkit_units(store.units)
    return len(store.units)


def case_dictwriter(path: str, rows: int) -> int:
    with open(path, "w", encoding="utf-8", newline="") as handle:
        writer = csv.DictWriter(handle, HEADER)
        writer.writeheader()
        for index in range(rows):
            writer.writerow(dict(zip(HEADER, _row(index), strict=True)))
    return rows


def _streamed_document(rows: int) -> Any:
    from movra.data.structure import (
        Comment,
        Data,
        StreamingStructure,
        TargetData,
        TranslationStatus,
    )

    def items() -> Iterator[tuple[str, Any]]:
        for index in range(rows):
            cells = _row(index)
            status = TranslationStatus(cells[4])
            yield (
                cells[0],
                Data(
                    source=cells[1],
                    targets={
                        "de": TargetData(text=cells[2], status=status),
                        "fr": TargetData(text=cells[3], status=status),
                    },
                    status=status,
                    comments=[Comment(context=cells[5])] if cells[5] else [],
                ),
            )

    return StreamingStructure(
        source_locale="en", target_locale=None, items=items(), target_locales=("de", "fr")
    )


def case_units_only(path: str, rows: int) -> int:
    count = 0
    for _ in _streamed_document(rows).items:
        count += 1
    return count


def case_export_csv(path: str, rows: int) -> int:
    from movra.exporters.csv import export_csv

    export_csv(_streamed_document(rows), path, header_style="locale")
    return rows


def case_export_csv_held(path: str, rows: int) -> tuple[int, Clock]:
    from movra.data.structure import BaseStructure
    from movra.exporters.csv import export_csv

    streamed = _streamed_document(rows)
    document = BaseStructure(
        source_locale="en",
        target_locale=None,
        data=dict(streamed.items),
        target_locales=streamed.target_locales,
    )
    # Only the export is timed for this case.
    with Clock() as clock:
        export_csv(document, path, header_style="locale")
    return rows, clock


def _ttk_store(rows: int) -> Any:
    from translate.storage.csvl10n import csvfile, csvunit

    store = csvfile()
    for index in range(rows):
        cells = _row(index)
        unit = csvunit(cells[1])
        unit.target = cells[2]
        unit.location = cells[0]
        if cells[4] == "draft":
            unit.markfuzzy()
        if cells[5]:
            unit.addnote(cells[5], origin="translator")
        store.addunit(unit)
    return store


def case_ttk_serialize(path: str, rows: int) -> tuple[int, Clock]:
    store = _ttk_store(rows)
    # Only the serialise step is timed for this case.
    with Clock() as clock, open(path, "wb") as handle:
        store.serialize(handle)
    return rows, clock


def case_ttk_store_serialize(path: str, rows: int) -> int:
    store = _ttk_store(rows)
    with open(path, "wb") as handle:
        store.serialize(handle)
    return rows


CASES = {name[5:]: value for name, value in globals().items() if name.startswith("case_")}
PEER_CASES = {"ttk_csvfile", "ttk_serialize", "ttk_store_serialize"}


def _child(case: str, path: str, rows: int) -> None:
    # Module loading is not part of any case.
    if case in PEER_CASES:
        import translate.storage.csvl10n  # noqa: F401
    else:
        import movra.exporters.csv  # noqa: F401
        import movra.importers
        import movra.parsers.csv.extraction  # noqa: F401
    with Clock() as clock:
        result = CASES[case](path, rows)
    if isinstance(result, tuple):  # the case timed itself
        result, clock = result
    figures = {"count": result, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_mib": peak_mib()}))


def _run(case: str, path: Path, rows: int) -> dict[str, Any]:
    python = str(PEERS) if case in PEER_CASES else sys.executable
    bench = str(ROOT / "bench")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join((str(ROOT / "src"), bench)))
    if case in PEER_CASES:
        env["PYTHONPATH"] = bench
    done = subprocess.run(
        [python, __file__, "--child", case, str(path), str(rows)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])  # type: ignore[no-any-return]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--small", type=int, default=100_000)
    parser.add_argument("--child", nargs=3)
    args = parser.parse_args()
    if args.child:
        case, path, rows = args.child
        _child(case, path, int(rows))
        return
    have_peers = PEERS.exists()
    with tempfile.TemporaryDirectory() as directory:
        for rows in (args.small, args.rows):
            table = Path(directory) / "table.csv"
            _make_table(table, rows)
            print(f"\n{rows:,} rows ({table.stat().st_size / 2**20:.0f} MiB); {RATIO_LEGEND}")
            results: dict[str, dict[str, Any]] = {}
            for case in CASES:
                if case in PEER_CASES and not have_peers:
                    continue
                target = (
                    table
                    if not case.startswith(("dictwriter", "export", "ttk_ser", "ttk_store"))
                    else (Path(directory) / f"{case}.csv")
                )
                results[case] = outcome = _run(case, target, rows)
                per_row = outcome["cpu"] / rows * 1e6
                print(
                    f"  {case:20} cpu {outcome['cpu']:8.2f} s  wall {outcome['seconds']:8.2f} s"
                    f"  {per_row:6.2f} us/row  peak {outcome['peak_mib']:7.0f} MiB"
                    f"  ({outcome['count']:,})"
                )
            cpu = {case: outcome["cpu"] for case, outcome in results.items()}
            print(
                f"  csv.reader / extractor pass            {ratio(cpu['csv_reader'], cpu['extract'])}"
            )
            share = (cpu["import_csv"] - cpu["import_csv_plain"]) / cpu["import_csv"]
            print(f"  import_csv projection share            {share:.0%}")
            if "ttk_csvfile" in cpu:
                print(
                    f"  ttk csvfile / stream_csv               {ratio(cpu['ttk_csvfile'], cpu['stream_csv'])}"
                )
            print(
                f"  DictWriter loop / export_csv           {ratio(cpu['dictwriter'], cpu['export_csv'])}"
            )
            if "ttk_serialize" in cpu:
                held = ratio(cpu["ttk_serialize"], cpu["export_csv_held"])
                print(f"  write only: ttk_serialize / export_csv_held        {held}")
                made = ratio(cpu["ttk_store_serialize"], cpu["export_csv"])
                print(f"  units made too: ttk_store_serialize / export_csv {made}")


if __name__ == "__main__":
    main()
