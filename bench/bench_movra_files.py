"""The native-format reader and writer next to the raw native loops they drive.

Side by side, each case in a fresh child process with its own peak RSS (default
1,000,000 small units; the best of --repeat runs):

  - read:  a raw MovraReader.read_batch(256) loop against MovraExtractor.extract()
           (goal: at most 1.05x);
  - write: a raw MovraWriter.write loop against _export_movra (goal: at most
           1.25x) and export_movra with the projection on, untagged units (goal:
           at most 1.5x); export_movra_async is reported. All four take the
           units from the same whole document, built before the clock starts.
  - memory: export_movra over a streamed source that makes its units as they are
           pulled, beside the raw writer loop over the same source, for the size
           and --scale times the size. The peak RSS must not grow with the size
           beyond the native id registry's resident budget (64 MiB).

Run: .venv/bin/python bench/bench_movra_files.py [units] [--repeat 3] [--scale 10]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from measure import current_mib, peak_mib

REGISTRY_RESIDENT_BUDGET_MIB = 64

HEADER: tuple[Any, ...] = ("en", "fr", ("fr",), "0.1", "bench", "", None, None, (), {})


def _unit(index: int) -> tuple[str, Any]:
    from movra.data.structure import Data, TargetData, TranslationStatus

    return (
        f"unit-{index}",
        Data(
            source=f"Source text {index}",
            targets={"fr": TargetData(text=f"Texte {index}", status=TranslationStatus.TRANSLATED)},
        ),
    )


def _document(count: int) -> Any:
    from movra.data.structure import BaseStructure

    return BaseStructure(
        source_locale="en",
        target_locale="fr",
        data=dict(_unit(i) for i in range(count)),
        target_locales=("fr",),
        export_origin="bench",
    )


def _streamed(count: int) -> Any:
    from movra.data.structure import StreamingStructure

    def items() -> Iterator[tuple[str, Any]]:
        for index in range(count):
            yield _unit(index)

    return StreamingStructure(
        source_locale="en", target_locale="fr", items=items(), target_locales=("fr",)
    )


# Cases: each returns the number of units handled; only its own call is timed.


def read_raw(path: str, count: int) -> tuple[int, float]:
    from movra._movra_native import MovraReader

    start = time.perf_counter()
    reader = MovraReader(path)
    handled = 0
    while batch := reader.read_batch(256):
        for _item in batch:
            handled += 1
    reader.close()
    return handled, time.perf_counter() - start


def read_extract(path: str, count: int) -> tuple[int, float]:
    from movra.parsers.movra import MovraExtractor

    start = time.perf_counter()
    handled = 0
    for _item in MovraExtractor(path).extract():
        handled += 1
    return handled, time.perf_counter() - start


def write_raw(path: str, count: int) -> tuple[int, float]:
    from movra._movra_native import MovraWriter

    document = _document(count)
    start = time.perf_counter()
    writer = MovraWriter(path, *HEADER)
    write = writer.write
    for unit_id, data in document.data.items():
        write(unit_id, data)
    writer.close()
    return count, time.perf_counter() - start


def write_driver(path: str, count: int) -> tuple[int, float]:
    from movra.exporters.movra import _export_movra

    document = _document(count)
    start = time.perf_counter()
    _export_movra(document, path, None)
    return count, time.perf_counter() - start


def write_export(path: str, count: int) -> tuple[int, float]:
    from movra.exporters.movra import export_movra

    document = _document(count)
    start = time.perf_counter()
    export_movra(document, path)
    return count, time.perf_counter() - start


def write_async(path: str, count: int) -> tuple[int, float]:
    import asyncio

    from movra.exporters.movra import export_movra_async

    document = _document(count)
    start = time.perf_counter()
    asyncio.run(export_movra_async(document, path))
    return count, time.perf_counter() - start


def stream_raw(path: str, count: int) -> tuple[int, float]:
    from movra._movra_native import MovraWriter

    start = time.perf_counter()
    writer = MovraWriter(path, *HEADER)
    write = writer.write
    for unit_id, data in _streamed(count).items:
        write(unit_id, data)
    writer.close()
    return count, time.perf_counter() - start


def stream_export(path: str, count: int) -> tuple[int, float]:
    from movra.exporters.movra import export_movra

    start = time.perf_counter()
    export_movra(_streamed(count), path)
    return count, time.perf_counter() - start


CASES = {
    "read_raw": read_raw,
    "read_extract": read_extract,
    "write_raw": write_raw,
    "write_driver": write_driver,
    "write_export": write_export,
    "write_async": write_async,
    "stream_raw": stream_raw,
    "stream_export": stream_export,
}


def child(case: str, path: str, count: int) -> None:
    import movra.data.structure  # noqa: F401 - imports out of the start figure
    import movra.exporters.movra  # noqa: F401
    import movra.parsers.movra  # noqa: F401

    start_mib = current_mib()
    handled, seconds = CASES[case](path, count)
    if handled != count:
        raise SystemExit(f"{case}: {handled} units handled, expected {count}")
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib(), "start_mib": start_mib}))


def measure(case: str, path: Path, count: int, repeat: int) -> dict[str, float]:
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, __file__, "--child", case, str(path), str(count)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        runs.append(json.loads(out))
    best = min(runs, key=lambda run: run["seconds"])
    best["peak_mib"] = max(run["peak_mib"] for run in runs)
    return best


def line(name: str, figures: dict[str, float], count: int, base: float | None = None) -> str:
    ratio = f"{figures['seconds'] / base:5.2f}x" if base else "     -"
    return (
        f"  {name:40} {figures['seconds']:6.2f} s  {count / figures['seconds']:>10,.0f} units/s"
        f"  {ratio}  peak {figures['peak_mib']:7.1f} MiB"
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=int, default=10)
    args = parser.parse_args()
    count = args.units

    with tempfile.TemporaryDirectory(prefix="movra-bench-") as tmp:
        folder = Path(tmp)
        source = folder / "source.movra"
        subprocess.run(
            [sys.executable, __file__, "--child", "write_raw", str(source), str(count)],
            check=True,
            capture_output=True,
        )
        print(
            f"units: {count:,}, file: {source.stat().st_size / 1e6:.1f} MB, best of {args.repeat}"
        )

        print("read")
        raw = measure("read_raw", source, count, args.repeat)
        print(line("MovraReader.read_batch loop", raw, count))
        print(
            line(
                "MovraExtractor.extract()",
                measure("read_extract", source, count, args.repeat),
                count,
                raw["seconds"],
            )
        )

        print("write")
        target = folder / "out.movra"
        raw = measure("write_raw", target, count, args.repeat)
        print(line("MovraWriter.write loop", raw, count))
        for name, case in [
            ("_export_movra", "write_driver"),
            ("export_movra (projection)", "write_export"),
            ("export_movra_async", "write_async"),
        ]:
            print(line(name, measure(case, target, count, args.repeat), count, raw["seconds"]))

        print("memory, streamed source (units made as they are pulled)")
        peaks: dict[str, list[float]] = {"stream_raw": [], "stream_export": []}
        for scale in (1, args.scale):
            units = count * scale
            for name, case in [
                ("MovraWriter.write loop", "stream_raw"),
                ("export_movra", "stream_export"),
            ]:
                figures = measure(case, target, units, 1)
                peaks[case].append(figures["peak_mib"])
                growth = figures["peak_mib"] - figures["start_mib"]
                print(
                    line(f"{name}, {units:,} units", figures, units)
                    + f"  +{growth:.1f} MiB over start"
                )
        for case, (small, large) in peaks.items():
            print(
                f"  {case}: peak {small:.1f} -> {large:.1f} MiB at {args.scale}x the units"
                f" ({large - small:+.1f} MiB; registry resident budget {REGISTRY_RESIDENT_BUDGET_MIB} MiB)"
            )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
