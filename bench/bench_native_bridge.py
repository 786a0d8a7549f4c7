"""Cost of the main library's bridge over the native TMX/XLIFF codec.

Generates the TMX file of bench_reader.py (default 1,000,000 units), then runs each
case in a fresh child process, so that every figure has its own peak RSS:

  - a raw Reader.read_batch(256) loop next to iter_native_records over the same
    reader (every record visited once on both sides); goal: at most 5% overhead;
  - convert_interchange TMX -> XLIFF into a plain path next to convert_native_path
    (atomic output) and doc.export.xliff of an untouched attached stream, which
    reaches the same conversion through the export shortcut; goal: within 1.05x.
    The atomic output syncs the file and its directory and the plain path does
    not, so the time spent in fsync is reported apart.

Each case runs --repeat times, interleaved; the best time is reported. MB/s is the
input size over the wall time.

Run: .venv/bin/python bench/bench_native_bridge.py [units] [--repeat 3] [--keep DIR]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_reader import generate_tmx  # noqa: E402
from measure import peak_mib  # noqa: E402

TARGET_LANGUAGE = "de-DE"


# ---- child side ----------------------------------------------------------------


def run_raw(source: str, target: str) -> int:
    from movra._movra_native import Reader

    reader = Reader(source, "tmx")
    count = 0
    while batch := reader.read_batch(256):
        for _record in batch:
            count += 1
    reader.close()
    return count


def run_records(source: str, target: str) -> int:
    from movra.parsers.interchange import iter_native_records, open_native_reader

    count = 0
    for _record in iter_native_records(open_native_reader(source, "tmx")):
        count += 1
    return count


def run_plain(source: str, target: str) -> int:
    from movra._movra_native import convert_interchange

    count: int | None = convert_interchange(
        source, target, "tmx", "xliff", None, TARGET_LANGUAGE, "full", False
    )
    if count is None:
        raise SystemExit("conversion declined")
    return count


def run_convert(source: str, target: str) -> int:
    from movra.parsers.interchange import convert_native_path

    count = convert_native_path(source, target, "tmx", "xliff", target_language=TARGET_LANGUAGE)
    if count is None:
        raise SystemExit("conversion declined")
    return count


def run_export(source: str, target: str) -> None:
    from movra.data.structure import Data, StreamingStructure
    from movra.parsers.interchange import (
        attach_native_items,
        iter_native_records,
        open_native_reader,
    )

    # The document a streaming import builds: header metadata, items never pulled.
    reader = open_native_reader(source, "tmx", None, TARGET_LANGUAGE)
    document = StreamingStructure(
        source_locale=reader.source_locale or "",
        target_locale=reader.target_locale,
        items=((record[1], Data(record[2])) for record in iter_native_records(reader)),
        target_locales=tuple(reader.target_locales),
        export_origin=reader.export_origin,
        export_timestamp=reader.export_timestamp,
        source_language=reader.source_language,
        target_language=reader.target_language,
        target_languages=tuple(reader.target_languages),
        extensions=dict(reader.extensions),
    )
    attach_native_items(
        document,
        source_path=source,
        input_format="tmx",
        source_language=None,
        target_language=TARGET_LANGUAGE,
        mode="full",
        copy_if_same=False,
        close_source=reader.close,
    )
    # The proxy returns nothing; without the generic writer a decline would fail here.
    document.export.xliff(target)


def _count_units(target: str) -> int:
    from movra._movra_native import Reader

    reader = Reader(target, "xliff", mode="text")
    count = 0
    while batch := reader.read_batch(4096):
        count += len(batch)
    reader.close()
    return count


CASES: dict[str, Any] = {
    "raw": run_raw,
    "records": run_records,
    "plain": run_plain,
    "convert": run_convert,
    "export": run_export,
}


def child(kind: str, source: str, target: str) -> None:
    fsync_seconds = 0.0
    real_fsync = os.fsync

    def timed_fsync(fd: Any) -> None:
        nonlocal fsync_seconds
        start = time.perf_counter()
        try:
            real_fsync(fd)
        finally:
            fsync_seconds += time.perf_counter() - start

    os.fsync = timed_fsync  # type: ignore[assignment]
    # Every case loads the same modules before the clock starts.
    for name in ("movra._movra_native", "movra.parsers.interchange"):
        importlib.import_module(name)

    start = time.perf_counter()
    count = CASES[kind](source, target)
    seconds = time.perf_counter() - start
    peak_kib = round(peak_mib() * 1024)
    if count is None:
        count = _count_units(target)
    print(
        json.dumps(
            {"count": count, "seconds": seconds, "fsync": fsync_seconds, "peak_kib": peak_kib}
        )
    )


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, source: Path, target: Path) -> dict[str, Any]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(source), str(target)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    if target.exists():
        os.remove(target)
    return json.loads(out)


def best(runs: list[dict[str, Any]]) -> dict[str, Any]:
    fastest = min(runs, key=lambda r: r["seconds"])
    return {**fastest, "peak_kib": max(r["peak_kib"] for r in runs)}


def report(source: Path, folder: Path, repeat: int) -> None:
    size = source.stat().st_size
    print(f"\n{source.name}: {size / 1e6:.0f} MB, best of {repeat}")
    runs: dict[str, list[dict[str, Any]]] = {kind: [] for kind in CASES}
    for _ in range(repeat):
        for kind in CASES:
            runs[kind].append(measure(kind, source, folder / f"out-{kind}.xlf"))
    results = {kind: best(r) for kind, r in runs.items()}

    def line(label: str, kind: str, baseline: str | None) -> None:
        r = results[kind]
        rate = size / r["seconds"] / 1e6
        text = (
            f"  {label:28s} {r['count']:>9d} units {r['seconds']:7.3f} s {rate:7.1f} MB/s "
            f"peak RSS {r['peak_kib'] / 1024:6.1f} MiB"
        )
        if baseline is not None:
            base = results[baseline]["seconds"]
            text += f"  {r['seconds'] / base:5.3f}x"
            if r["fsync"]:
                apart = r["seconds"] - r["fsync"]
                text += f" ({apart / base:5.3f}x without {r['fsync']:.3f} s of fsync)"
        print(text)

    print(" reading (goal: records within 1.05x of raw)")
    line("Reader.read_batch loop", "raw", None)
    line("iter_native_records", "records", "raw")
    print(" TMX -> XLIFF (goal: within 1.05x of the plain conversion)")
    line("convert_interchange, plain", "plain", None)
    line("convert_native_path", "convert", "plain")
    line("doc.export.xliff, attached", "export", "plain")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="directory for the generated file (kept)")
    args = parser.parse_args()

    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-bridge-")
        folder = Path(tmp.name)
    try:
        source = folder / f"units-{args.units}.tmx"
        if not source.exists():
            generate_tmx(source, args.units)
        report(source, folder, max(args.repeat, 1))
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
