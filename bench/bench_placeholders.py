"""Throughput of the native placeholder engine on ordinary and hostile segments.

Detection must stay linear in the text: every row should show a similar rate
whatever the segment's shape, and doubling the size should double the time.

The last rows read an XLIFF and a TMX file of 120 units of 4,000 "%s" each (about
1 MB) in a child process each, with projection on and off, whole and streamed (every
unit kept): the peak RSS, and the bytes per placeholder the projection adds; then
files of 10 M placeholders (about 30 MB), read or refused, and the peak RSS until then.

    .venv/bin/python bench/bench_placeholders.py [--size-mb 4]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(_ROOT / "src"))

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


_READ = """
import sys
import movra
from measure import peak_mib
from movra import stream
MiB = 2**20
path, road, projected = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
read = movra.parse.tmx if path.endswith(".tmx") else movra.parse.xliff
streamed = stream.tmx if path.endswith(".tmx") else stream.xliff
options = {} if projected else {"runtime_placeholders": False, "inline_placeholders": False}
try:
    if road == "whole":
        document = read(path, progress=False, **options)
    else:
        units = list(streamed(path, **options).items)  # every unit kept, as a whole read keeps them
    outcome = "read"
except ValueError as error:
    outcome = "refused: " + str(error)
print(round(peak_mib() * MiB), outcome)
"""


def _placeholder_file(path: str, units: int, per_unit: int, placeholder: str) -> None:
    body = placeholder * per_unit
    if path.endswith(".tmx"):
        text = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
            'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
            'adminlang="en" o-tmf="bench"/><body>\n'
            + "".join(
                f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>{body}</seg></tuv></tu>\n'
                for i in range(units)
            )
            + "</body></tmx>\n"
        )
    else:
        text = (
            '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
            'xmlns="urn:oasis:names:tc:xliff:document:1.2">\n<file source-language="en" '
            'target-language="de" original="a.txt"><body>\n'
            + "".join(
                f'<trans-unit id="u{i}"><source>{body}</source></trans-unit>\n'
                for i in range(units)
            )
            + "</body></file>\n</xliff>\n"
        )
    Path(path).write_text(text, encoding="utf-8")


def _peak(path: str, road: str, projected: bool) -> tuple[int, str] | None:
    out = subprocess.run(
        [sys.executable, "-c", _READ, path, road, "1" if projected else "0"],
        capture_output=True,
        text=True,
        env={
            **os.environ,
            "PYTHONPATH": os.pathsep.join((str(_ROOT / "src"), str(_ROOT / "bench"))),
        },
    )
    if out.returncode != 0:
        lines = out.stderr.strip().splitlines() or [f"exit status {out.returncode}"]
        print(f"    {road:8} projection {'on ' if projected else 'off'}  failed: {lines[-1]}")
        return None
    peak, outcome = out.stdout.strip().split(" ", 1)
    return int(peak), outcome


def _files(units: int, per_unit: int, placeholder: str):
    """An XLIFF then a TMX file of `units` units of `per_unit` placeholders, with its title."""
    with tempfile.TemporaryDirectory() as folder:
        for suffix in ("xlf", "tmx"):
            path = os.path.join(folder, f"placeholders.{suffix}")
            _placeholder_file(path, units, per_unit, placeholder)
            size = os.path.getsize(path) / 1e6
            yield path, f"\n{suffix.upper()}, {units * per_unit:,} placeholders ({size:.2f} MB)"


def _document_memory(units: int = 120, per_unit: int = 4000) -> None:
    """Peak RSS of reading a placeholder-heavy file, whole and streamed (every unit
    kept), XLIFF and TMX, and the bytes per placeholder that projection adds."""
    for path, title in _files(units, per_unit, "%s"):
        print(f"{title}, {units} units: peak RSS of a read in a child process")
        for road in ("whole", "streamed"):
            peaks = {}
            for projected in (True, False):
                measured = _peak(path, road, projected)
                if measured is None:
                    continue
                peaks[projected] = measured[0]
                print(
                    f"    {road:8} projection {'on ' if projected else 'off'}  "
                    f"{measured[0] / MiB:8.1f} MiB  {measured[1]}"
                )
            if len(peaks) == 2:
                added = (peaks[True] - peaks[False]) / (units * per_unit)
                print(f"    {road:8} bytes per placeholder: {added:.0f}")


def _budget_memory(units: int = 2500, per_unit: int = 4000) -> None:
    """A file of 10 M placeholders: read or refused, and the peak RSS until then."""
    for path, title in _files(units, per_unit, "%s "):
        print(f"{title}:")
        for road in ("whole", "streamed"):
            measured = _peak(path, road, True)
            if measured is not None:
                print(f"    {road:8} {measured[0] / MiB:8.1f} MiB  {measured[1][:120]}")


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
    _document_memory()
    _budget_memory()


if __name__ == "__main__":
    main()
