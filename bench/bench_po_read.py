"""Throughput and peak memory of the PO reader next to polib and translate-toolkit.

Inputs: a generated catalogue of N entries (default 100,000; contexts, translator and
extracted comments, references, flags, and every fifth entry a plural), the same k times
larger (--scale, default 10), and every PO file of the Django wheel (1,226 files, fetched
with pip into build/bench-po/ on first use; --no-django skips it).

Each row runs in a fresh child process, so that each has its own peak memory (VmHWM) and
CPU time, imports and a warm-up run over a small catalogue outside the clock:

  - iter_po_entries: the entry stream alone (parsing), part of the job: no ratio;
  - PoExtractor pass: the unprojected items of the extractor's internal pass (parsing and
    unit mapping), part of the job: no ratio;
  - PoExtractor.extract: the projected items, drained, every field of every unit read;
  - list(extract()): the same, all units held, as a document build would;
  - polib.pofile and translate-toolkit's ``translate.storage.po.pofile`` (both build the
    whole catalogue in memory, every field of every entry read), run by the Python of
    build/peers-venv (scripts/peers-venv).

The two whole reads end with ratio = peer CPU / movra CPU (> 1: movra faster), against
polib and translate-toolkit. Unit mapping and projection are the differences between the
first three rows.

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_read.py [entries] [--scale 10] [--no-django]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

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
DJANGO_DIR = ROOT / "build" / "bench-po"
DJANGO_WHEEL = "django==6.1.4"

HEADER = (
    'msgid ""\nmsgstr ""\n"Project-Id-Version: bench 1.0\\n"\n"Language: de\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)


def generate(path: Path, entries: int) -> None:
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(HEADER)
        for i in range(entries):
            out.write(f"# Translator note {i}\n#. Extracted comment for entry {i}\n")
            out.write(f"#: src/module{i % 97}/file{i % 13}.py:{i % 1000 + 1}\n")
            if i % 3 == 0:
                out.write("#, python-format\n")
            if i % 4 == 0:
                out.write(f'msgctxt "context {i % 50}"\n')
            if i % 5 == 0:
                out.write(
                    f'msgid "%(count)d message number {i}"\n'
                    f'msgid_plural "%(count)d messages number {i}"\n'
                    f'msgstr[0] "%(count)d Nachricht Nummer {i}"\n'
                    f'msgstr[1] "%(count)d Nachrichten Nummer {i}"\n\n'
                )
            else:
                out.write(
                    f'msgid "Message number {i} with a few more words"\n'
                    f'msgstr "Nachricht Nummer {i} mit ein paar W\u00f6rtern mehr"\n\n'
                )


def django_corpus() -> list[Path]:
    corpus = DJANGO_DIR / "django-po"
    if not corpus.is_dir():
        DJANGO_DIR.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "-d", str(DJANGO_DIR)]
            + [DJANGO_WHEEL],
            check=True,
        )
        [wheel] = sorted(DJANGO_DIR.glob("*.whl"))
        staging = DJANGO_DIR / "django-po.partial"
        with zipfile.ZipFile(wheel) as archive:
            for name in archive.namelist():
                if name.endswith(".po"):
                    archive.extract(name, staging)
        staging.rename(corpus)
    return sorted(corpus.rglob("*.po"))


# ---- child side ----------------------------------------------------------------


def run_entries(paths: list[str]) -> int:
    from movra.parsers.po.stream import iter_po_entries

    return sum(sum(1 for _ in iter_po_entries(path)) for path in paths)


def run_pass(paths: list[str]) -> int:
    from movra.parsers.po.extraction import PoExtractor

    return sum(sum(1 for _ in PoExtractor(path)._extract()) for path in paths)


def run_extract(paths: list[str]) -> int:
    from movra.parsers.po.extraction import PoExtractor

    return sum(read_items(PoExtractor(path).extract())[0] for path in paths)


def run_extract_list(paths: list[str]) -> int:
    from movra.parsers.po.extraction import PoExtractor

    documents = [list(PoExtractor(path).extract()) for path in paths]
    return sum(read_items(units)[0] for units in documents)


def run_polib(paths: list[str]) -> int:
    import polib

    catalogues = [polib.pofile(path) for path in paths]
    for catalogue in catalogues:
        read_po_entries(catalogue)
    return sum(len(catalogue) + 1 for catalogue in catalogues)


def run_toolkit(paths: list[str]) -> int:
    from translate.storage import po

    stores = [po.pofile.parsefile(path) for path in paths]
    for store in stores:
        read_toolkit_units(store.units)
    return sum(len(store.units) for store in stores)


PRELOAD = {"polib": "polib", "toolkit": "translate.storage.po"}
RUNNERS = {
    "entries": run_entries,
    "pass": run_pass,
    "extract": run_extract,
    "extract-list": run_extract_list,
    "polib": run_polib,
    "toolkit": run_toolkit,
}


def warm_up(run, *args: str) -> None:
    """One run over a small catalogue before the clock: what the first call loads is not timed."""
    with tempfile.TemporaryDirectory(prefix="movra-bench-warm-") as folder:
        path = Path(folder) / "warm.po"
        generate(path, 20)
        run([str(path)], *args)


def child(kind: str, list_file: str) -> None:
    # Loaded before the clock starts.
    importlib.import_module(PRELOAD.get(kind, "movra.parsers.po.extraction"))
    paths = Path(list_file).read_text(encoding="utf-8").splitlines()
    warm_up(RUNNERS[kind])
    with Clock() as clock:
        count = RUNNERS[kind](paths)
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------

ROWS = [
    ("iter_po_entries", "entries", False),
    ("PoExtractor pass", "pass", False),
    ("extract()", "extract", False),
    ("list(extract())", "extract-list", False),
    ("polib.pofile", "polib", True),
    ("toolkit pofile", "toolkit", True),
]


def measure(kind: str, list_file: Path, peer: bool) -> dict[str, float]:
    python = str(PEERS_PYTHON) if peer else sys.executable
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        (str(ROOT / "src"), str(ROOT / "bench"), env.get("PYTHONPATH", ""))
    )
    out = subprocess.run(
        [python, __file__, "--child", kind, str(list_file)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    return json.loads(out)


def report(label: str, paths: list[Path], folder: Path, peers: bool) -> None:
    list_file = folder / "paths.txt"
    list_file.write_text("".join(f"{path}\n" for path in paths), encoding="utf-8")
    size = sum(path.stat().st_size for path in paths)
    print(f"\n{label}: {len(paths)} file(s), {size / 1e6:.1f} MB; {RATIO_LEGEND}")
    results = []
    for name, kind, peer in ROWS:
        if peer and not peers:
            continue
        results.append((name, kind, measure(kind, list_file, peer)))
    figures = {kind: r for _, kind, r in results}
    entries = figures["entries"]["count"]
    timings = {name: r["cpu"] for name, _, r in results}
    for name, kind, r in results:
        cpu = max(r["cpu"], 1e-9)
        versus = ""
        if kind in ("entries", "pass"):
            versus = "(part of the job, no ratio)"
        elif kind in ("extract", "extract-list"):
            versus = "  ".join(
                f"{peer} {ratio(figures[peer]['cpu'], r['cpu'])}"
                for peer in ("polib", "toolkit")
                if peer in figures
            )
        print(
            f"  {name:17s} {r['count']:>9d} items cpu {r['cpu']:8.2f} s wall {r['seconds']:8.2f} s"
            f" {entries / cpu:>10.0f} entries/s {size / cpu / 1e6:6.1f} MB/s"
            f" peak {r['peak_kib'] / 1024:7.1f} MiB  {versus}".rstrip()
        )
    parsing = timings["iter_po_entries"]
    mapping = timings["PoExtractor pass"] - parsing
    projection = timings["extract()"] - timings["PoExtractor pass"]
    print(
        f"  extract() split, CPU: parsing {parsing:.2f} s, unit mapping {mapping:.2f} s, "
        f"projection {projection:.2f} s"
    )


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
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
    with tempfile.TemporaryDirectory(prefix="movra-bench-po-") as tmp:
        folder = Path(tmp)
        scales = [1] if args.scale <= 1 else [1, args.scale]
        for scale in scales:
            entries = args.entries * scale
            path = folder / f"entries-{entries}.po"
            generate(path, entries)
            report(f"generated, {entries} entries", [path], folder, peers)
            path.unlink()
        if not args.no_django:
            report("Django corpus", django_corpus(), folder, peers)


if __name__ == "__main__":
    main()
