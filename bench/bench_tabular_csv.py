"""CSV reading and writing next to the standard csv module and translate-toolkit.

Each case runs in a fresh child process with its own peak RSS, over a table of
--rows rows (default 1,000,000; columns id, en, de, fr, status, comment) and again
at --small rows (default 100,000):

  reading: a plain ``csv.reader`` loop; ``CsvExtractor._extract`` (raw units; goal:
           within 8x the plain loop); ``stream_csv`` with both placeholder options
           off (goal: within 1.5x of translate-toolkit's ``csvfile``, peak RSS flat in
           the rows); ``import_csv`` with the defaults, and its projection share
           (the time above the same import with both placeholder options off);
           translate-toolkit's ``csvfile`` (in build/peers-venv);
  writing: a ``csv.DictWriter`` loop over ready rows; ``export_csv`` of a streamed
           two-target document, its units made as it is written (goal: within 3x the
           DictWriter loop, faster than translate-toolkit); ``export_csv`` of the same
           document held whole, made before the clock starts; translate-toolkit's
           ``csvfile.serialize`` of a store made before the clock starts, and the same
           with the store's making timed too. translate-toolkit's units carry the same
           fields: id (its location), source, one target, status (its fuzzy flag, set for
           "draft") and comment (a translator note); it has no second target column.

Run: .venv/bin/python bench/bench_tabular_csv.py [--rows N] [--small N]
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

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


def _peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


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
    count = 0
    for _ in document.items:
        count += 1
    return count


def case_import_csv(path: str, rows: int) -> int:
    from movra.importers import import_csv

    return len(import_csv(path, progress=False).data)


def case_import_csv_plain(path: str, rows: int) -> int:
    from movra.importers import import_csv

    document = import_csv(
        path, progress=False, runtime_placeholders=False, inline_placeholders=False
    )
    return len(document.data)


def case_ttk_csvfile(path: str, rows: int) -> int:
    from translate.storage.csvl10n import csvfile

    with open(path, "rb") as handle:
        store = csvfile(handle)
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


def case_export_csv_held(path: str, rows: int) -> int:
    from movra.data.structure import BaseStructure
    from movra.exporters.csv import export_csv

    streamed = _streamed_document(rows)
    document = BaseStructure(
        source_locale="en",
        target_locale=None,
        data=dict(streamed.items),
        target_locales=streamed.target_locales,
    )
    start = time.perf_counter()
    export_csv(document, path, header_style="locale")
    # Only the export is timed for this case.
    return -int((time.perf_counter() - start) * 1e9)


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


def case_ttk_serialize(path: str, rows: int) -> int:
    store = _ttk_store(rows)
    start = time.perf_counter()
    with open(path, "wb") as handle:
        store.serialize(handle)
    # Only the serialise step is timed for this case.
    return -int((time.perf_counter() - start) * 1e9)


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
    start = time.perf_counter()
    result = CASES[case](path, rows)
    seconds = time.perf_counter() - start
    if result < 0:  # the case timed itself
        seconds, result = -result / 1e9, rows
    print(json.dumps({"count": result, "seconds": seconds, "peak_mib": _peak_mib()}))


def _run(case: str, path: Path, rows: int) -> dict[str, Any]:
    python = str(PEERS) if case in PEER_CASES else sys.executable
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src"))
    if case in PEER_CASES:
        env.pop("PYTHONPATH")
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
            print(f"\n{rows:,} rows ({table.stat().st_size / 2**20:.0f} MiB)")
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
                per_row = outcome["seconds"] / rows * 1e6
                print(
                    f"  {case:20} {outcome['seconds']:8.2f} s  {per_row:6.2f} us/row"
                    f"  peak {outcome['peak_mib']:7.0f} MiB  ({outcome['count']:,})"
                )
            plain = results["csv_reader"]["seconds"]
            print(f"  _extract / csv.reader          {results['extract']['seconds'] / plain:.1f}x")
            full = results["import_csv"]["seconds"]
            share = (full - results["import_csv_plain"]["seconds"]) / full
            print(f"  import_csv projection share    {share:.0%}")
            if "ttk_csvfile" in results:
                ratio = results["stream_csv"]["seconds"] / results["ttk_csvfile"]["seconds"]
                print(f"  stream_csv / ttk csvfile       {ratio:.2f}x")
            ratio = results["export_csv"]["seconds"] / results["dictwriter"]["seconds"]
            print(f"  export_csv / DictWriter loop   {ratio:.1f}x")
            if "ttk_serialize" in results:
                ratio = results["export_csv_held"]["seconds"] / results["ttk_serialize"]["seconds"]
                print(f"  write only: export_csv_held / ttk_serialize        {ratio:.2f}x")
                ratio = results["export_csv"]["seconds"] / results["ttk_store_serialize"]["seconds"]
                print(f"  units made too: export_csv / ttk_store_serialize {ratio:.2f}x")


if __name__ == "__main__":
    main()
