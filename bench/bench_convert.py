"""Throughput and peak memory of the native TMX -> XLIFF conversion next to the read alone.

Generates the TMX file of bench_reader.py (default 1,000,000 units), then in fresh
child processes, so that every figure has its own peak RSS:

  - native Reader over the file ("full" mode, batches of 256 records, as the
    conversion reads it);
  - convert_interchange TMX -> XLIFF (target language de-DE, "full" mode);
  - convert_interchange TMX -> TMX, converted and as the whole-file copy.

MB/s is the input size over the wall time. The goal is a conversion within 2x of
the read alone, with a peak RSS that does not grow with the file (--scale 10).

Run: .venv/bin/python bench/bench_convert.py [units] [--scale 10] [--keep DIR]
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

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_reader import generate_tmx  # noqa: E402
from measure import peak_mib  # noqa: E402


def run_read(source: str) -> int:
    from movra._movra_native import Reader

    reader = Reader(source, "tmx", mode="full")
    count = 0
    while batch := reader.read_batch(256):
        count += len(batch)
    reader.close()
    return count


def run_convert(source: str, target: str, output: str, copy: bool) -> int:
    from movra._movra_native import convert_interchange

    language = "de-DE" if output == "xliff" else None
    count = convert_interchange(
        source, target, "tmx", output, target_language=language, copy_if_same=copy
    )
    if count is None:
        raise SystemExit("conversion not handled")
    return count


def child(args: list[str]) -> None:
    kind, source, target = args
    start = time.perf_counter()
    if kind == "read":
        count = run_read(source)
    else:
        output, _, copy = kind.partition("+")
        count = run_convert(source, target, output, copy == "copy")
    seconds = time.perf_counter() - start
    peak_kib = round(peak_mib() * 1024)
    print(json.dumps({"count": count, "seconds": seconds, "peak_kib": peak_kib}))


def measure(kind: str, source: Path, target: Path) -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(source), str(target)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def report(source: Path, folder: Path) -> None:
    size = source.stat().st_size
    print(f"\n{source.name}: {size / 1e6:.0f} MB")
    rows = [
        ("Reader full", "read", None),
        ("TMX -> XLIFF", "xliff", folder / "out.xlf"),
        ("TMX -> TMX", "tmx", folder / "out.tmx"),
        ("TMX copy", "tmx+copy", folder / "copy.tmx"),
    ]
    read_seconds = None
    for label, kind, target in rows:
        r = measure(kind, source, target or folder / "unused")
        rate = size / r["seconds"] / 1e6
        if kind == "read":
            read_seconds = r["seconds"]
        ratio = f"{r['seconds'] / read_seconds:4.2f}x read" if read_seconds else ""
        written = f"out {target.stat().st_size / 1e6:5.0f} MB" if target else " " * 12
        print(
            f"  {label:13s} {r['count']:>9d} units {r['seconds']:7.2f} s {rate:7.1f} MB/s "
            f"peak RSS {r['peak_kib'] / 1024:6.1f} MiB  {written}  {ratio}"
        )
        if target:
            os.remove(target)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument(
        "--scale", type=int, default=1, help="also run a file this many times larger"
    )
    parser.add_argument("--keep", type=Path, help="directory for the generated files (kept)")
    args = parser.parse_args()

    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-convert-")
        folder = Path(tmp.name)
    try:
        scales = [1] if args.scale <= 1 else [1, args.scale]
        for scale in scales:
            units = args.units * scale
            source = folder / f"units-{units}.tmx"
            if not source.exists():
                generate_tmx(source, units)
            report(source, folder)
            if not args.keep:
                os.remove(source)
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
