"""A large PO catalogue with a placeholder in every form, read on every road.

Generates a catalogue of N entries (default 1,000,000; every fifth a plural of two forms,
each msgid and msgstr holding a printf placeholder, every third entry python-format with
a named one too) and reads it, each road in a fresh child process with its own peak RSS:

  - parse.po (one native call), parse.po with progress, parse.async_.po;
  - stream.po, its items drained one at a time;
  - PoExtractor.extract over the compiled line reader and over the Python one;
  - TMX: the catalogue written as TMX, then parse.tmx and stream.tmx of it.

Every road must read every unit: whole reads are bounded by their input's size, not by a
count of placeholders, and streams count none. polib (build/peers-venv) is timed beside
them when present.

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_placeholder_reads.py [entries]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"

# Run as a script, its folder is on the path.
from bench_po_read import HEADER  # noqa: E402


def generate(path: Path, entries: int) -> None:
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(HEADER)
        for i in range(entries):
            if i % 3 == 0:
                out.write(
                    f'#, python-format\nmsgid "%(user)s sent file {i}"\n'
                    f'msgstr "%(user)s hat Datei {i} gesendet"\n\n'
                )
            elif i % 5 == 0:
                out.write(
                    f'msgid "%d item {i}"\nmsgid_plural "%d items {i}"\n'
                    f'msgstr[0] "%d Element {i}"\nmsgstr[1] "%d Elemente {i}"\n\n'
                )
            else:
                out.write(f'msgid "Message %s number {i}"\nmsgstr "Nachricht %s Nummer {i}"\n\n')


ROADS = {
    "parse.po": "len(movra.parse.po(path, progress=False).data)",
    "parse.po with progress": "len(movra.parse.po(path, progress=True).data)",
    "parse.async_.po": "asyncio.run(drained(movra.parse.async_.po(path)))",
    "stream.po": "sum(1 for _ in movra.stream.po(path).items)",
    "PoExtractor, compiled lines": "sum(1 for _ in PoExtractor(path).extract())",
    "PoExtractor, Python lines": (
        "setattr(stream_module, '_native_lines', None) or "
        "sum(1 for _ in PoExtractor(path).extract())"
    ),
    "parse.tmx": "len(movra.parse.tmx(tmx, progress=False).data)",
    "stream.tmx": "sum(1 for _ in movra.stream.tmx(tmx, target_language='de').items)",
}

CHILD = """
import asyncio, json, resource, sys, time
import movra
from movra.parsers.po import stream as stream_module
from movra.parsers.po.extraction import PoExtractor
path, tmx = sys.argv[1], sys.argv[2]
async def drained(items):
    return sum([1 async for _ in items])
start = time.perf_counter()
units = {expression}
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({{"units": units, "seconds": seconds, "peak_mib": peak}}))
"""

POLIB = """
import json, resource, sys, time, polib
start = time.perf_counter()
entries = len(polib.pofile(sys.argv[1]))
print(json.dumps({"units": entries, "seconds": time.perf_counter() - start,
                  "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def run(python: str, code: str, *args: str) -> dict:
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src")}
    done = subprocess.run(
        [python, "-c", code, *args], capture_output=True, text=True, env=env, check=False
    )
    if done.returncode:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr else "failed"}
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("entries", nargs="?", type=int, default=1_000_000)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="movra-bench-") as directory:
        path = Path(directory) / "placeholders.po"
        tmx = Path(directory) / "placeholders.tmx"
        generate(path, arguments.entries)
        setup = run(
            sys.executable,
            "import sys, movra\n"
            "movra.write.tmx(movra.stream.po(sys.argv[1]), sys.argv[2])\n"
            "print('{}')",
            str(path),
            str(tmx),
        )
        print(f"{arguments.entries:,} entries, {path.stat().st_size / 1e6:.1f} MB PO", end="")
        print(f", {tmx.stat().st_size / 1e6:.1f} MB TMX" if "error" not in setup else "")
        failed = False
        for name, expression in ROADS.items():
            result = run(sys.executable, CHILD.format(expression=expression), str(path), str(tmx))
            if "error" in result:
                failed = True
                print(f"  {name:30} FAILED: {result['error']}")
                continue
            print(
                f"  {name:30} {result['units']:>10,} units {result['seconds']:8.1f} s "
                f"{result['peak_mib']:8.0f} MiB"
            )
        if PEERS_PYTHON.exists():
            result = run(str(PEERS_PYTHON), POLIB, str(path))
            if "error" not in result:
                print(
                    f"  {'polib.pofile':30} {result['units']:>10,} entries "
                    f"{result['seconds']:8.1f} s {result['peak_mib']:8.0f} MiB"
                )
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
