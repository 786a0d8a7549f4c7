"""Document model and host bridge: movra next to translate-toolkit's tmxfile.

Generates TMX files of N simple units (default 100,000 and 1,000,000) and, for
each size, a variant with a placeholder in every fifth unit. Every case runs in
a fresh child process, so that each figure has its own peak memory (VmHWM); imports
and a warm-up run over a small file stay outside the clock:

  - tmxfile:        translate-toolkit's tmxfile over the file, run by the
                    interpreter of build/peers-venv (scripts/peers-venv creates
                    it; the case is skipped without it), no unit read;
  - tmxfile+texts:  the same, then every unit's texts, id, notes, locations and
                    context read: the peer of the ratios;
  - materialize:    materialize_interchange, the whole BaseStructure;
  - extract:        TmxExtractor.extract() with default options (projection
                    on), drained into a dict of unit id to Data;
  - extract-raw:    the same with runtime and inline placeholders off;
  - project_items:  project_items with default options over the reader's raw
                    items, collected first (the projection step alone, no ratio);
  - import_tmx:     the import pipeline with its defaults (TMX reader, projection,
                    collection into a BaseStructure, a progress display);
  - import_tmx-whole: the same with progress off, which lets the native codec
                    read the file whole before the projection;
  - parse.tmx:      the public parse entry point, once it is built.

The movra cases, but project_items, read every field of every unit they build.
"us/unit" is the CPU time of the operation alone over the units; "gc left" the
CPU seconds of the young-generation collection that follows it (what the caller's
next allocation would pay for the objects the operation built with the
collector paused); "vs tmxfile+texts" is ratio = peer CPU / case CPU (> 1: movra
faster) and the case's peak memory over the peer's. "B/unit" is the peak above the
child's RSS before the operation, per unit, next to the file's own bytes per unit.

Figures, wall-clock us per unit before the units were read, 1,000,000 units (202
bytes each in the file), a shared 8-core Linux machine; before = the
generated-Python records and the engine round trip for every unit, with the
collector running:

    case                  simple file        every 5th unit a placeholder
                          before   after     before   after
    tmxfile (peer)          9.2     9.1       11.1    10.2
    materialize            10.4     5.8       10.0     5.7   (+1.9 s young collection left)
    extract                45.0     8.3       70.9    13.6
    extract-raw            25.9     7.9       26.8     8.0
    project_items          18.8     0.8       22.8     4.6
    import_tmx                      9.6               15.2

Peak RSS of materialize 1,433 MiB (1,487 bytes per unit) against tmxfile's
2,283 MiB; the native Reader alone takes about 3.1 us per unit here.

Run: .venv/bin/python bench/bench_model_speed.py [units ...] [--keep DIR] [--repeat R]
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from measure import RATIO_LEGEND, current_mib, peak_mib, ratio, read_items, read_toolkit_units

ROOT = Path(__file__).resolve().parent.parent
PEER_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"

TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext"/><body>\n'
)


def generate_tmx(path: Path, units: int, placeholder_every: int = 0) -> None:
    """Simple units; with `placeholder_every` k, every k-th unit holds a printf placeholder."""
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(TMX_HEAD)
        for i in range(units):
            marked = placeholder_every and i % placeholder_every == 0
            name = "%s" if marked else "world"
            out.write(
                f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>Hello {name} number {i} &amp; a few '
                f'more words</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo {name} Nummer {i} und '
                f"noch ein paar W\u00f6rter</seg></tuv></tu>\n"
            )
        out.write("</body></tmx>\n")


# ---- child side ---------------------------------------------------------------


def _done(count: int, start: float, result: object) -> tuple[int, float, object]:
    """The count, the CPU time since `start` and the result (kept alive for the collection)."""
    seconds = time.process_time() - start
    gc.disable()  # nothing built from here on starts a collection
    return count, seconds, result


def _run_case(case: str, path: str) -> tuple[int, float, object]:
    """Runs one case; returns (units, seconds of the operation alone, what it built)."""
    if case in ("tmxfile", "tmxfile+texts"):
        from translate.storage import tmx

        start = time.process_time()
        with open(path, "rb") as f:
            store = tmx.tmxfile(f)
        count = len(store.units)
        if case == "tmxfile+texts":
            read_toolkit_units(store.units)
        return _done(count, start, store)

    sys.path.insert(0, str(ROOT / "src"))
    if case == "materialize":
        from movra._movra_native import materialize_interchange

        start = time.process_time()
        document = materialize_interchange(path, "tmx")
        return _done(read_items(document.data.items())[0], start, document)

    from movra.parsers.tmx.extraction import TmxExtractor

    if case in ("extract", "extract-raw"):
        options = {}
        if case == "extract-raw":
            options = {"runtime_placeholders": False, "inline_placeholders": False}
        start = time.process_time()
        units = dict(TmxExtractor(path).extract(**options))
        return _done(read_items(units.items())[0], start, units)

    if case == "project_items":
        from movra.parsers.projection import project_items
        from movra.types.content import TagSyntax, UnsupportedTagPolicy

        raw = list(TmxExtractor(path)._extract())
        start = time.process_time()
        count = 0
        for _ in project_items(
            raw,
            include_tags=False,
            tag_syntax=TagSyntax.NATIVE,
            native_syntax=TagSyntax.TMX_14,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
        ):
            count += 1
        return _done(count, start, raw)

    if case in ("import_tmx", "import_tmx-whole"):
        from movra.importers import import_tmx

        start = time.process_time()
        document = import_tmx(path, progress=case == "import_tmx")
        return _done(read_items(document.data.items())[0], start, document)

    if case == "parse.tmx":
        from movra import parse

        start = time.process_time()
        document = parse.tmx(path)
        return _done(read_items(document.data.items())[0], start, document)

    raise SystemExit(f"unknown case {case}")


def child(case: str, path: str) -> None:
    with tempfile.TemporaryDirectory(prefix="movra-bench-warm-") as folder:
        warm = Path(folder) / "warm.tmx"
        generate_tmx(warm, 20, 5)
        _run_case(case, str(warm))
    gc.enable()
    gc.collect()
    before = round(current_mib() * 1024)
    count, seconds, result = _run_case(case, path)
    peak = round(peak_mib() * 1024)
    # The young-generation collection the caller's next allocation would start.
    gc.enable()
    start = time.process_time()
    gc.collect(0)
    left = time.process_time() - start
    del result
    print(
        json.dumps(
            {
                "count": count,
                "seconds": seconds,
                "gc_left": left,
                "peak_kib": peak,
                "before_kib": before,
            }
        )
    )


# ---- parent side --------------------------------------------------------------


def available(case: str) -> str | None:
    """None when the case can run, else why not."""
    if case.startswith("tmxfile"):
        if not PEER_PYTHON.exists():
            return "no build/peers-venv (scripts/peers-venv creates it)"
        return None
    probes = {
        "parse.tmx": ("import movra.parse; movra.parse.tmx", "movra.parse.tmx is not built yet"),
        "import_tmx": (
            "from movra.importers import import_tmx",
            "movra.importers is not built yet",
        ),
    }
    probe = probes.get("import_tmx" if case.startswith("import_tmx") else case)
    if probe is not None:
        code, why = probe
        done = subprocess.run(
            [sys.executable, "-c", code],
            env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
            capture_output=True,
        )
        return None if done.returncode == 0 else why
    return None


def measure(case: str, path: Path) -> dict[str, float]:
    python = str(PEER_PYTHON) if case.startswith("tmxfile") else sys.executable
    out = subprocess.run(
        [python, __file__, "--child", case, str(path)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


CASES = (
    "tmxfile",
    "tmxfile+texts",
    "materialize",
    "extract",
    "extract-raw",
    "project_items",
    "import_tmx",
    "import_tmx-whole",
    "parse.tmx",
)


def best_of(case: str, path: Path, repeat: int) -> dict[str, float]:
    """The fastest of `repeat` runs, each in a fresh process (the machine may be shared)."""
    runs = [measure(case, path) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])  # CPU seconds


def report(path: Path, repeat: int) -> None:
    size = path.stat().st_size
    results: dict[str, dict[str, float]] = {}
    print(f"\n{path.name}: {size / 1e6:.0f} MB; {RATIO_LEGEND}")
    print(
        f"  {'case':16s} {'units':>9s} {'CPU s':>8s} {'us/unit':>8s} {'gc left':>8s} "
        f"{'peak MiB':>9s} {'B/unit':>7s} {'vs tmxfile+texts':>24s}"
    )
    for case in CASES:
        why = available(case)
        if why:
            print(f"  {case:16s} skipped: {why}")
            continue
        r = best_of(case, path, repeat)
        results[case] = r
        count = int(r["count"])
        per_unit = r["seconds"] / count * 1e6
        grown = (r["peak_kib"] - r["before_kib"]) * 1024 / count
        peer = results.get("tmxfile+texts")
        versus = ""
        if case == "project_items":
            versus = "(one step, no ratio)"
        elif peer and not case.startswith("tmxfile"):
            versus = (
                f"ratio {ratio(peer['seconds'], r['seconds'])} "
                f"{r['peak_kib'] / peer['peak_kib']:4.2f}x peak"
            )
        print(
            f"  {case:16s} {count:>9d} {r['seconds']:8.2f} {per_unit:8.2f} {r['gc_left']:8.2f} "
            f"{r['peak_kib'] / 1024:9.0f} {grown:7.0f} {versus:>24s}"
        )
    count = next(iter(results.values()))["count"] if results else 0
    if count:
        print(f"  file: {size / count:.0f} bytes per unit")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="*", type=int, default=[100_000, 1_000_000])
    parser.add_argument("--keep", type=Path, help="directory for the generated files (kept)")
    parser.add_argument("--repeat", type=int, default=1, help="runs per case, the fastest counts")
    args = parser.parse_args()
    if not PEER_PYTHON.exists():
        subprocess.run([str(ROOT / "scripts" / "peers-venv")], check=False)
    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-model-")
        folder = Path(tmp.name)
    try:
        for units in args.units:
            for every, label in ((0, "simple"), (5, "placeholders")):
                path = folder / f"units-{units}-{label}.tmx"
                if not path.exists():
                    generate_tmx(path, units, every)
                report(path, max(1, args.repeat))
                if not args.keep:
                    os.remove(path)
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
