"""One-call conversions and streaming outputs of the public API, beside the native codec
and translate-toolkit.

Conversions, on generated TMX files of N units (default 100,000 and 1,000,000; en-US to
de-DE, the file of bench_reader.py):

  - native: ``convert_interchange`` TMX -> XLIFF alone, into a plain file;
  - quick_parse: ``quick_parse.tmx_to_xliff`` end to end (checks, native conversion,
    atomic output with its syncs, statistics);
  - generic: the same units each carrying a ``<note>``, through ``stream.tmx`` and
    ``write.xliff``, so the TMX reader and the XLIFF exporter do the work (the native
    conversion takes notes too, so quick_parse no longer leaves them to this road);
  - translate-toolkit: ``tmxfile`` read, an ``xlifffile`` built unit by unit (source,
    target, id and the notes, as movra writes them) and serialised, on both files, run by
    the Python of build/peers-venv (scripts/peers-venv).

Streaming, on a big TMX file (--big-mb, default 1024) and a 100 MB one: peak RSS of
``stream.tmx`` -> ``write.xliff`` and of ``stream.write_jsonl``.

Every row runs in a fresh child process with its own peak memory (VmHWM) and CPU time,
imports outside the clock. MB/s is the input size over the CPU time; ratios are
translate-toolkit CPU / movra CPU (> 1: movra faster). Goals: quick_parse >= 0.9x the
native throughput; native >= 10x translate-toolkit; generic at least on par with
translate-toolkit; RSS flat from 100 MB
to the big file (the native reader's duplicate-id table, which keeps up to 64 MiB
resident, is the one part that grows with the number of units).

Run: PYTHONPATH=src .venv/bin/python bench/bench_public_convert.py
     [--units 100000 1000000] [--big-mb 1024] [--keep DIR] [--no-big]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_reader import TMX_HEAD, generate_tmx  # noqa: E402
from measure import RATIO_LEGEND, Clock, peak_mib, ratio  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
LANGUAGES = {"source_language": "en-US", "target_language": "de-DE"}
# Bytes of one generated unit, to size the big files.
UNIT_BYTES = 195


def generate_declined_tmx(path: Path, units: int) -> None:
    """The units of ``generate_tmx``, each with a note: complex, so not converted natively."""
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(TMX_HEAD)
        for i in range(units):
            out.write(
                f'<tu tuid="u{i}"><note>n{i}</note><tuv xml:lang="en-US"><seg>Hello world number '
                f'{i} &amp; a few more words</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo Welt '
                f"Nummer {i} und noch ein paar W\u00f6rter</seg></tuv></tu>\n"
            )
        out.write("</body></tmx>\n")


# ---- child side ----------------------------------------------------------------


def run_native(source: str, target: str) -> int:
    from movra._movra_native import convert_interchange

    count = convert_interchange(source, target, "tmx", "xliff", "en-US", "de-DE")
    if count is None:
        raise SystemExit("the native conversion declined the file")
    return int(count)


def run_quick(source: str, target: str) -> int:
    from movra import quick_parse

    return quick_parse.tmx_to_xliff(source, target, **LANGUAGES).units_written


def run_generic(source: str, target: str) -> int:
    return run_stream_write(source, target)


def run_stream_write(source: str, target: str) -> int:
    from movra import stream, write

    document = stream.tmx(source, **LANGUAGES)
    counted = _Counting(document.items)
    document.items = counted
    write.xliff(document, target)
    return counted.count


def run_jsonl(source: str, target: str) -> int:
    from movra import stream

    written = stream.write_jsonl(source, target)
    with open(written, "rb") as lines:
        return sum(1 for _ in lines)


def run_toolkit(source: str, target: str) -> int:
    from translate.storage.tmx import tmxfile
    from translate.storage.xliff import xlifffile

    with open(source, "rb") as stream:
        memory = tmxfile(stream, sourcelanguage="en-US", targetlanguage="de-DE")
    output = xlifffile(sourcelanguage="en-US", targetlanguage="de-DE")
    count = 0
    for unit in memory.units:
        converted = output.addsourceunit(unit.source)
        converted.target = unit.target
        converted.setid(unit.getid())
        notes = unit.getnotes()
        if notes:
            converted.addnote(notes, origin="translator")
        count += 1
    with open(target, "wb") as out:
        out.write(bytes(output))
    return count


class _Counting:
    def __init__(self, items):
        self._items = iter(items)
        self.count = 0

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._items)
        self.count += 1
        return item

    def close(self):
        close = getattr(self._items, "close", None)
        if close is not None:
            close()


RUNNERS = {
    "native": run_native,
    "quick": run_quick,
    "generic": run_generic,
    "stream-write": run_stream_write,
    "jsonl": run_jsonl,
    "toolkit": run_toolkit,
}


# Modules each row loads before its clock starts: import time is not conversion time.
PRELOAD = {
    "native": ("movra._movra_native",),
    "quick": ("movra.quick_parse", "movra.importers", "movra.exporters.xliff"),
    "generic": ("movra.stream", "movra.write", "movra.importers", "movra.exporters"),
    "stream-write": ("movra.stream", "movra.write", "movra.importers", "movra.exporters"),
    "jsonl": ("movra.stream", "movra.io.stream_json", "movra.parsers.tmx.extraction"),
    "toolkit": ("translate.storage.tmx", "translate.storage.xliff"),
}


def child(kind: str, source: str, target: str) -> None:
    for module in PRELOAD[kind]:
        importlib.import_module(module)
    with Clock() as clock:
        count = RUNNERS[kind](source, target)
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, source: Path, target: Path) -> dict[str, float]:
    python = str(PEERS_PYTHON) if kind == "toolkit" else sys.executable
    env = dict(os.environ)
    bench = str(ROOT / "bench")
    if kind == "toolkit":
        env["PYTHONPATH"] = bench
    else:
        env["PYTHONPATH"] = os.pathsep.join((str(ROOT / "src"), bench, env.get("PYTHONPATH", "")))
    out = subprocess.run(
        [python, __file__, "--child", kind, str(source), str(target)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    result = json.loads(out.strip().splitlines()[-1])
    if target.is_dir():
        for entry in target.iterdir():
            entry.unlink()
    elif target.exists():
        target.unlink()
    return result


def row(label: str, size: int, result: dict[str, float]) -> str:
    mb = size / 1e6
    return (
        f"  {label:<32} {int(result['count']):>9} units cpu {result['cpu']:8.2f} s"
        f" wall {result['seconds']:8.2f} s {mb / max(result['cpu'], 1e-9):8.1f} MB/s"
        f" {result['peak_kib'] / 1024:8.1f} MiB peak"
    )


def conversions(folder: Path, units: int, peers: bool) -> None:
    plain = folder / f"plain-{units}.tmx"
    declined = folder / f"declined-{units}.tmx"
    generate_tmx(plain, units)
    generate_declined_tmx(declined, units)
    size, declined_size = plain.stat().st_size, declined.stat().st_size
    print(
        f"{units:,} units: {size / 1e6:.1f} MB, with notes {declined_size / 1e6:.1f} MB;"
        f" {RATIO_LEGEND}"
    )
    target = folder / "out.xlf"
    results = {}
    for kind, source in (("native", plain), ("quick", plain), ("generic", declined)):
        results[kind] = measure(kind, source, target)
        print(row(kind, (declined_size if kind == "generic" else size), results[kind]))
    if peers:
        for label, source in (("translate-toolkit", plain), ("translate-toolkit, notes", declined)):
            results[label] = measure("toolkit", source, target)
            print(row(label, source.stat().st_size, results[label]))
    cpu = {kind: result["cpu"] for kind, result in results.items()}
    print(f"  quick_parse / native throughput: {ratio(cpu['native'], cpu['quick'])} (goal >= 0.9x)")
    if peers:
        print(
            f"  ratio translate-toolkit / native: {ratio(cpu['translate-toolkit'], cpu['native'])}"
        )
        print(
            f"  ratio translate-toolkit / quick_parse: {ratio(cpu['translate-toolkit'], cpu['quick'])}"
        )
        notes = ratio(cpu["translate-toolkit, notes"], cpu["generic"])
        print(f"  ratio translate-toolkit, notes / generic: {notes}")
    plain.unlink()
    declined.unlink()


def streaming(folder: Path, big_mb: int) -> None:
    for mb in (100, big_mb):
        units = mb * 1_000_000 // UNIT_BYTES
        source = folder / f"big-{mb}.tmx"
        generate_tmx(source, units)
        size = source.stat().st_size
        print(f"{size / 1e6:.0f} MB TMX ({units:,} units)")
        print(
            row(
                "stream.tmx -> write.xliff", size, measure("stream-write", source, folder / "o.xlf")
            )
        )
        print(row("stream.write_jsonl", size, measure("jsonl", source, folder / "o.jsonl")))
        source.unlink()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--big-mb", type=int, default=1024)
    parser.add_argument("--no-big", action="store_true")
    parser.add_argument("--keep", type=Path)
    args = parser.parse_args()
    peers = PEERS_PYTHON.exists() or (
        subprocess.run([str(ROOT / "scripts" / "peers-venv")], check=False).returncode == 0
    )
    if not peers:
        print("peers virtualenv not available: translate-toolkit rows skipped")
    with tempfile.TemporaryDirectory(prefix="movra-bench-convert-", dir=args.keep) as name:
        folder = Path(name)
        for units in args.units:
            conversions(folder, units, peers)
        if not args.no_big:
            streaming(folder, args.big_mb)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--child":
        child(*sys.argv[2:])
    else:
        main()
