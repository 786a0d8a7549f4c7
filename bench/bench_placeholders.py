"""Throughput of the native placeholder engine on ordinary and hostile segments.

Detection must stay linear in the text: every row should show a similar rate
whatever the segment's shape, and doubling the size should double the time.

    .venv/bin/python bench/bench_placeholders.py [--size-mb 4]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from movra import _movra_native as native  # noqa: E402

MiB = 1 << 20


def _repeat(unit: str, size: int) -> str:
    return (unit * (size // len(unit) + 1))[:size]


def _cases(size: int):
    yield "prose with placeholders", None, _repeat("Hello {name}, you have %d new messages. ", size)
    yield "escaped braces", None, _repeat("{" + "\\{" * 30000 + "}", size)
    yield "unclosed mustache", ["mustache"], _repeat("{{a ", size)
    yield "url escapes", None, _repeat("?x%41", size)
    yield "ruby closers", ["ruby-format"], _repeat("%{a.%<b.", size)


def _time(fn) -> float:
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


def _short_segments(size: int) -> None:
    """Many short segments, one call each: the per-call cost of an import."""
    from movra.data.structure import Data

    segments = [
        "Hello {name}, you have %d new messages (#).",
        "Saved # files to {folder}.",
        "Plain sentence number # without anything in it.",
    ]
    texts = [segments[i % 3].replace("#", str(i)) for i in range(size // 40)]
    units = [Data(source=t, target=t) for t in texts]
    total = sum(len(t) for t in texts)
    print(f"\n{len(texts)} short segments, one call each (MB/s; units/s for units)")
    for name, fn in (
        ("detect", lambda: [native.detect_placeholders(t) for t in texts]),
        ("canonical", lambda: [native.canonicalize_placeholders(t) for t in texts]),
        ("project", lambda: [native.project_placeholders(t) for t in texts]),
        ("project unit", lambda: [native.project_data_placeholders(u) for u in units]),
    ):
        seconds = _time(fn)
        rate = len(units) / seconds if name == "project unit" else total / MiB / seconds
        print(f"  {name:26} {rate:12.1f}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=float, default=4.0)
    size = int(parser.parse_args().size_mb * MiB)
    print(f"{'segment':28} {'detect MB/s':>12} {'canonical MB/s':>15} {'project MB/s':>13}")
    for name, syntaxes, text in _cases(size):
        limits = {"max_occurrences": 1 << 40, "max_input_bytes": 1 << 40}
        rates = []
        for op in (
            native.detect_placeholders,
            native.canonicalize_placeholders,
            native.project_placeholders,
        ):
            seconds = _time(
                lambda op=op, text=text, syntaxes=syntaxes, limits=limits: op(
                    text, syntaxes, **limits
                )
            )
            rates.append(len(text) / MiB / seconds)
        print(f"{name:28} {rates[0]:12.1f} {rates[1]:15.1f} {rates[2]:13.1f}")
    _short_segments(size // 4)


if __name__ == "__main__":
    main()
