"""Files with a placeholder in every unit, read on every road: no document-wide budget stops them.

Three inputs, each read on each road in a fresh child process with its own peak memory
(VmHWM of the child) and CPU time; the whole reads and the streams read every field of every
unit, the extractors count their items:

  - a PO catalogue of N entries (default 1,000,000; every fifth a plural of two forms, each
    msgid and msgstr holding a printf placeholder, every third entry python-format with a
    named one too), read by parse.po (one native call, and with progress), parse.async_.po,
    stream.po and stream.async_.po drained, PoExtractor over the compiled line reader and
    over the Python one; then the same catalogue written as TMX and as XLIFF, each read by
    parse, parse with the Python decoder of complex units, parse.async_, stream and
    stream.async_;
  - a TMX of 140,000 units with three `{name}` placeholders a side, streamed and whole;
  - a TMX of 600,000 units with one placeholder a side, whole and streamed.

Every road must read every unit: whole reads are bounded by their input's size (one
placeholder per two bytes), not by a count that real files reach, and streams count none.
polib (build/peers-venv) reads the catalogue beside them when present; each PO road's line then
ends with ratio = polib CPU / road CPU (> 1: movra faster), imports outside both clocks.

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
from measure import RATIO_LEGEND, ratio  # noqa: E402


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


def generate_tmx(path: Path, units: int, placeholders: int) -> None:
    names = ("user", "count", "place")[:placeholders]
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(
            '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
            'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
            'creationtoolversion="1"/><body>\n'
        )
        for i in range(units):
            held = " ".join(f"{{{name}}}" for name in names)
            out.write(
                f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>{held} sent files ({i})</seg></tuv>'
                f'<tuv xml:lang="de"><seg>{held} hat Dateien gesendet ({i})</seg></tuv></tu>\n'
            )
        out.write("</body></tmx>\n")


PO_ROADS = {
    "parse.po": "read_items(movra.parse.po(path, progress=False).data.items())[0]",
    "parse.po with progress": "read_items(movra.parse.po(path, progress=True).data.items())[0]",
    "parse.async_.po": "asyncio.run(drained(movra.parse.async_.po(path)))",
    "stream.po": "read_items(movra.stream.po(path).items)[0]",
    "stream.async_.po": "asyncio.run(drained(movra.stream.async_.po(path)))",
    "PoExtractor, compiled lines": "sum(1 for _ in PoExtractor(path).extract())",
    "PoExtractor, Python lines": (
        "setattr(stream_module, '_native_lines', None) or "
        "sum(1 for _ in PoExtractor(path).extract())"
    ),
}


def interchange_roads(name: str) -> dict[str, str]:
    """The roads of a TMX or XLIFF file: whole, whole with the Python decoder, async, streamed."""
    target = "" if name == "xliff" else ", target_language='de'"
    extractor = "XliffExtractor" if name == "xliff" else "TmxExtractor"
    return {
        f"parse.{name}": f"read_items(movra.parse.{name}(path, progress=False).data.items())[0]",
        f"{extractor}, Python decoder": (
            f"sum(1 for _ in {extractor}(path, complex_units='python').extract())"
        ),
        f"parse.async_.{name}": f"asyncio.run(drained(movra.parse.async_.{name}(path)))",
        f"stream.{name}": f"read_items(movra.stream.{name}(path{target}).items)[0]",
        f"stream.async_.{name}": (
            f"asyncio.run(drained(movra.stream.async_.{name}(path{target})))"
        ),
    }


CHILD = """
import asyncio, json, sys
import movra
from measure import Clock, peak_mib, read_items, read_unit
from movra.parsers.po import stream as stream_module
from movra.parsers.po.extraction import PoExtractor
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor
path = sys.argv[1]
async def drained(items):
    return sum([read_unit(key, unit) >= 0 async for key, unit in items])
with Clock() as clock:
    units = {expression}
print(json.dumps({{"units": units, "seconds": clock.wall, "cpu": clock.cpu, "peak_mib": peak_mib()}}))
"""

POLIB = """
import json, sys, polib
from measure import Clock, peak_mib
with Clock() as clock:
    entries = len(polib.pofile(sys.argv[1]))
print(json.dumps({"units": entries, "seconds": clock.wall, "cpu": clock.cpu, "peak_mib": peak_mib()}))
"""


def run(python: str, code: str, *args: str) -> dict:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join((str(ROOT / "src"), str(ROOT / "bench")))}
    done = subprocess.run(
        [python, "-c", code, *args], capture_output=True, text=True, env=env, check=False
    )
    if done.returncode:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr else "failed"}
    return json.loads(done.stdout)


def read_on(roads: dict[str, str], path: Path, peer: dict | None = None) -> bool:
    """Each road over ``path``, one line each (with its ratio to ``peer``); False when one fails."""
    sound = True
    for name, expression in roads.items():
        result = run(sys.executable, CHILD.format(expression=expression), str(path))
        if "error" in result:
            sound = False
            print(f"  {name:34} FAILED: {result['error']}")
            continue
        line = (
            f"  {name:34} {result['units']:>10,} units cpu {result['cpu']:7.1f} s "
            f"wall {result['seconds']:7.1f} s {result['peak_mib']:8.0f} MiB"
        )
        if peer is not None:
            line += f"  ratio {ratio(peer['cpu'], result['cpu'])}"
        print(line)
    return sound


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("entries", nargs="?", type=int, default=1_000_000)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="movra-bench-") as directory:
        folder = Path(directory)
        path = folder / "placeholders.po"
        generate(path, arguments.entries)
        copies = {"tmx": folder / "placeholders.tmx", "xliff": folder / "placeholders.xlf"}
        for name, copy in copies.items():
            run(
                sys.executable,
                "import sys, movra\n"
                f"movra.write.{name}(movra.stream.po(sys.argv[1]), sys.argv[2])\n"
                "print('{}')",
                str(path),
                str(copy),
            )
        sizes = ", ".join(
            f"{p.stat().st_size / 1e6:.1f} MB {p.suffix[1:].upper()}"
            for p in (path, *copies.values())
            if p.exists()
        )
        print(f"{arguments.entries:,} entries: {sizes}; {RATIO_LEGEND}")
        peer = run(str(PEERS_PYTHON), POLIB, str(path)) if PEERS_PYTHON.exists() else None
        if peer is not None and "error" in peer:
            print(f"  {'polib.pofile':34} FAILED: {peer['error']}")
            peer = None
        sound = read_on(PO_ROADS, path, peer)
        if peer is not None:
            print(
                f"  {'polib.pofile':34} {peer['units']:>10,} entries cpu {peer['cpu']:7.1f} s "
                f"wall {peer['seconds']:7.1f} s {peer['peak_mib']:8.0f} MiB"
            )
        for name, copy in copies.items():
            print(f"the catalogue as {name.upper()}:")
            sound = read_on(interchange_roads(name), copy) and sound
        for units, placeholders in ((140_000, 3), (600_000, 1)):
            tm = folder / f"tm-{units}.tmx"
            generate_tmx(tm, units, placeholders)
            print(
                f"TMX of {units:,} units, {placeholders} placeholder(s) a side, "
                f"{tm.stat().st_size / 1e6:.1f} MB:"
            )
            sound = read_on(interchange_roads("tmx"), tm) and sound
            tm.unlink()
        sys.exit(0 if sound else 1)


if __name__ == "__main__":
    main()
