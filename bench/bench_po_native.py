"""Throughput and peak memory of the native PO reader and conversions, next to their peers.

Inputs: the generated catalogue of bench_po_read.py with N entries (default 100,000), the
same k times larger (--scale, default 10) and every PO file of the Django wheel (fetched
into build/bench-po/ on first use; --no-django skips it).

Each row runs in a fresh child process, so that each has its own peak memory (VmHWM) and
CPU time, imports and a warm-up run over a small catalogue outside the clock:

  - materialize_po: the whole file as one BaseStructure, every field of every unit read;
  - PoReader/256 and PoReader/2048: read_batch drained with that batch size, each batch
    dropped before the next (what a streamed import holds; raw records, not units);
  - PO->TMX and PO->XLIFF: convert_interchange into a temporary file;
  - iter_po_entries: the Python reader's entry stream alone (parsing only);
  - polib.pofile and translate-toolkit's pofile (both build the whole catalogue, every
    field of every entry read), run by the Python of build/peers-venv (scripts/peers-venv).

Ratios are on CPU time: materialize_po against polib and translate-toolkit (peer / movra,
> 1: movra faster; the same whole job); PoReader and materialize_po against
iter_po_entries (the Python parse / the native one); the conversions as a multiple of
PoReader/256's time on the same input.

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_native.py [entries] [--scale 10] [--no-django]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_po_read import django_corpus, generate, warm_up
from measure import (
    RATIO_LEGEND,
    Clock,
    peak_mib,
    ratio,
    read_items,
    read_po_entries,
    read_toolkit_units,
)

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"


# ---- child side ----------------------------------------------------------------


def run_materialize(paths: list[str], out: str) -> int:
    from movra._movra_native import materialize_po

    documents = [materialize_po(path) for path in paths]
    return sum(read_items(document.data.items())[0] for document in documents)


def run_reader(batch_size: int):
    def run(paths: list[str], out: str) -> int:
        from movra._movra_native import PoReader

        count = 0
        for path in paths:
            reader = PoReader(path)
            while batch := reader.read_batch(batch_size):
                count += len(batch)
        return count

    return run


def run_convert(output: str):
    def run(paths: list[str], out: str) -> int:
        from movra._movra_native import convert_interchange

        return sum(convert_interchange(path, out, "po", output, mode="auto") for path in paths)

    return run


def run_entries(paths: list[str], out: str) -> int:
    from movra.parsers.po.stream import iter_po_entries

    return sum(sum(1 for _ in iter_po_entries(path)) for path in paths)


def run_polib(paths: list[str], out: str) -> int:
    import polib

    catalogues = [polib.pofile(path) for path in paths]
    for catalogue in catalogues:
        read_po_entries(catalogue)
    return sum(len(catalogue) for catalogue in catalogues)


def run_toolkit(paths: list[str], out: str) -> int:
    from translate.storage import po

    stores = [po.pofile.parsefile(path) for path in paths]
    for store in stores:
        read_toolkit_units(store.units)
    return sum(len(store.units) for store in stores)


RUNNERS = {
    "materialize": run_materialize,
    "reader-256": run_reader(256),
    "reader-2048": run_reader(2048),
    "tmx": run_convert("tmx"),
    "xliff": run_convert("xliff"),
    "entries": run_entries,
    "polib": run_polib,
    "toolkit": run_toolkit,
}
PRELOAD = {
    "polib": "polib",
    "toolkit": "translate.storage.po",
    "entries": "movra.parsers.po.stream",
}


def child(kind: str, list_file: str, out: str) -> None:
    import importlib

    # Loaded before the clock starts.
    importlib.import_module(PRELOAD.get(kind, "movra.data.structure"))
    if kind not in PRELOAD:
        importlib.import_module("movra._movra_native")
    paths = Path(list_file).read_text(encoding="utf-8").splitlines()
    warm_up(RUNNERS[kind], out)
    with Clock() as clock:
        count = RUNNERS[kind](paths, out)
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------

ROWS = [
    ("materialize_po", "materialize", False),
    ("PoReader/256", "reader-256", False),
    ("PoReader/2048", "reader-2048", False),
    ("PO->TMX", "tmx", False),
    ("PO->XLIFF", "xliff", False),
    ("iter_po_entries", "entries", False),
    ("polib.pofile", "polib", True),
    ("toolkit pofile", "toolkit", True),
]


def measure(kind: str, list_file: Path, out: Path, peer: bool) -> dict[str, float]:
    python = str(PEERS_PYTHON) if peer else sys.executable
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        (str(ROOT / "src"), str(ROOT / "bench"), env.get("PYTHONPATH", ""))
    )
    result = subprocess.run(
        [python, __file__, "--child", kind, str(list_file), str(out)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    return json.loads(result)


def report(label: str, paths: list[Path], folder: Path, peers: bool) -> dict[str, dict]:
    list_file = folder / "paths.txt"
    list_file.write_text("".join(f"{path}\n" for path in paths), encoding="utf-8")
    size = sum(path.stat().st_size for path in paths)
    print(f"\n{label}: {len(paths)} file(s), {size / 1e6:.1f} MB; {RATIO_LEGEND}")
    results: dict[str, dict] = {}
    for name, kind, peer in ROWS:
        if peer and not peers:
            continue
        r = measure(kind, list_file, folder / "out.xml", peer)
        results[kind] = r
        print(
            f"  {name:16s} {r['count']:>9d} items cpu {r['cpu']:8.2f} s wall {r['seconds']:8.2f} s"
            f" {size / max(r['cpu'], 1e-9) / 1e6:7.1f} MB/s peak {r['peak_kib'] / 1024:8.1f} MiB"
        )
    base = results["entries"]["cpu"]
    for kind in ("materialize", "reader-256", "reader-2048"):
        print(f"  {kind:16s} iter_po_entries / native {ratio(base, results[kind]['cpu'])}")
    for peer in ("polib", "toolkit"):
        if peer in results:
            versus = ratio(results[peer]["cpu"], results["materialize"]["cpu"])
            print(f"  {'materialize':16s} {peer} / materialize_po {versus}")
    reader = results["reader-256"]["cpu"]
    for kind in ("tmx", "xliff"):
        print(f"  {kind:16s} {results[kind]['cpu'] / reader:5.2f}x the CPU time of PoReader/256")
    return results


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("entries", nargs="?", type=int, default=100_000)
    parser.add_argument("--scale", type=int, default=10, help="also a file this many times larger")
    parser.add_argument("--no-django", action="store_true", help="skip the Django corpus")
    args = parser.parse_args()

    peers = PEERS_PYTHON.exists() or (
        subprocess.run([str(ROOT / "scripts" / "peers-venv")], check=False).returncode == 0
    )
    if not peers:
        print("peers virtualenv not available: polib and translate-toolkit rows skipped")
    with tempfile.TemporaryDirectory(prefix="movra-bench-po-native-") as tmp:
        folder = Path(tmp)
        scales = [1] if args.scale <= 1 else [1, args.scale]
        peaks = []
        for scale in scales:
            entries = args.entries * scale
            path = folder / f"entries-{entries}.po"
            generate(path, entries)
            results = report(f"generated, {entries} entries", [path], folder, peers)
            peaks.append(results["reader-256"]["peak_kib"])
            path.unlink()
        if len(peaks) == 2:
            print(f"\nPoReader/256 peak RSS, larger file / smaller file: {peaks[1] / peaks[0]:.2f}")
        if not args.no_django:
            report("Django corpus", django_corpus(), folder, peers)


if __name__ == "__main__":
    main()
