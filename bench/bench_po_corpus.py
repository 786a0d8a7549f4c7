"""The PO road over real catalogues: movra's PO reader and writer next to polib.

Corpus: every .po and .pot file of six public wheels (Django, Wagtail, Sphinx, django-allauth,
Mailman, Postorius; `pip download --no-deps` into build/po-corpus), each decoded by its
declared charset and, without its header, appended to one UTF-8 catalogue under one header.
The concatenation is built once and kept in build/po-corpus/ (also at 3x, for the stream).

Each row runs in a fresh child process, so that each has its own peak RSS:

  - read: `PoExtractor` over the corpus; `parse.po` of it (with and without progress) and
    `polib.pofile` (polib from build/peers-venv), each with its import before the clock and
    every field of every unit or entry read after the load;
  - write: `write.po` of the document `parse.po` gave (the clock covers the write only, the
    writers imported before it as polib is);
    polib's `save` of the POFile it read;
  - stream: `stream.po` -> `write.po`, at 1x and 3x the corpus.

MB/s is corpus bytes per second (read) or output bytes per second (write); the ratios are
peer CPU time / movra CPU time for the same job (> 1: movra faster), the steadier figure on
a shared machine. A child's peak memory is its own VmHWM.
Goals: polib's save / write.po >= 2; write.po / stream.po -> write.po >= 0.67 (within
1.5x), polib's pofile and save together / the stream >= 2, its RSS flat from 1x to 3x;
polib.pofile / PoExtractor and / parse.po >= 2.

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_corpus.py [--profile N]
"""

from __future__ import annotations

import argparse
import codecs
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from measure import RATIO_LEGEND, peak_mib, ratio, read_items, read_po_entries

ROOT = Path(__file__).resolve().parents[1]
CORPUS_DIR = ROOT / "build" / "po-corpus"
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
WHEELS = ("Django", "wagtail", "Sphinx", "django-allauth", "mailman", "postorius")
HEADER = (
    'msgid ""\nmsgstr ""\n"Project-Id-Version: corpus\\n"\n"Language: de\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n"Content-Transfer-Encoding: 8bit\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)
_CHARSET = re.compile(rb"charset=([A-Za-z0-9_.:-]+)")


# ---- corpus ------------------------------------------------------------------------


def _download() -> list[Path]:
    CORPUS_DIR.mkdir(parents=True, exist_ok=True)
    wheels = sorted(CORPUS_DIR.glob("*.whl"))
    if len(wheels) < len(WHEELS):
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--no-deps", "-d", str(CORPUS_DIR), *WHEELS],
            check=True,
        )
        wheels = sorted(CORPUS_DIR.glob("*.whl"))
    return wheels


def _decoded(data: bytes) -> str | None:
    found = _CHARSET.search(data[:4096])
    name = found.group(1).decode("ascii") if found else "utf-8"
    try:
        codec = codecs.lookup(name).name
    except LookupError:
        codec = "utf-8"
    try:
        return data.decode(codec).lstrip("\ufeff")
    except UnicodeDecodeError:
        return None


def _without_header(text: str) -> str:
    lines = text.replace("\r\n", "\n").split("\n")
    # The header: the first entry, when its msgid is empty.
    for number, line in enumerate(lines):
        if line.startswith("msgid "):
            if line.strip() != 'msgid ""':
                return "\n".join(lines)
            end = number
            while end < len(lines) and lines[end].strip():
                end += 1
            return "\n".join(lines[end:])
    return ""


def corpus(scale: int = 1) -> Path:
    target = CORPUS_DIR / f"corpus-{scale}x.po"
    if target.exists():
        return target
    pieces: list[str] = []
    for wheel in _download():
        with zipfile.ZipFile(wheel) as archive:
            for name in sorted(archive.namelist()):
                if name.endswith((".po", ".pot")):
                    text = _decoded(archive.read(name))
                    if text is not None:
                        pieces.append(_without_header(text).strip("\n"))
    body = "\n\n".join(piece for piece in pieces if piece) + "\n"
    with open(target, "w", encoding="utf-8") as output:
        output.write(HEADER)
        for _ in range(scale):
            output.write(body)
            output.write("\n")
    return target


# ---- child side --------------------------------------------------------------------


def child(kind: str, path: str, out: str) -> dict[str, float]:
    size = os.path.getsize(path)
    if kind == "movra-extract":
        import movra
        from movra.parsers.po.extraction import PoExtractor

        start, cpu = time.perf_counter(), time.process_time()
        count, read = read_items(PoExtractor(path, "en").extract())
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        return {"seconds": elapsed, "cpu": cpu, "mb_s": size / elapsed / 1e6, "units": count}
    if kind in ("movra-parse", "movra-parse-quiet"):
        # The whole read and a walk over every field inside the clock, the import before it.
        import movra.parse

        start, cpu = time.perf_counter(), time.process_time()
        document = movra.parse.po(path, "en", progress=kind == "movra-parse")
        count, read = read_items(document.data.items())
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        return {"seconds": elapsed, "cpu": cpu, "mb_s": size / elapsed / 1e6, "units": count,
                "read": read}  # fmt: skip
    if kind == "polib-read":
        import polib

        start, cpu = time.perf_counter(), time.process_time()
        catalogue = polib.pofile(path)
        count = len(catalogue)
        read = read_po_entries(catalogue)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        return {"seconds": elapsed, "cpu": cpu, "mb_s": size / elapsed / 1e6, "units": count,
                "read": read}  # fmt: skip
    if kind == "movra-write":
        import movra.exporters.po  # the writers, loaded before the clock as polib is
        import movra.parse
        import movra.parse.write

        document = movra.parse.po(path, "en", progress=False)
        start, cpu = time.perf_counter(), time.process_time()
        movra.parse.write.po(document, out)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        written = os.path.getsize(out)
        return {
            "seconds": elapsed,
            "cpu": cpu,
            "mb_s": written / elapsed / 1e6,
            "units": len(document.data),
        }
    if kind == "polib-write":
        import polib

        catalogue = polib.pofile(path)
        start, cpu = time.perf_counter(), time.process_time()
        catalogue.save(out)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        written = os.path.getsize(out)
        return {
            "seconds": elapsed,
            "cpu": cpu,
            "mb_s": written / elapsed / 1e6,
            "units": len(catalogue),
        }
    if kind == "movra-stream":
        import movra.exporters.po
        import movra.parse.write
        import movra.stream

        start, cpu = time.perf_counter(), time.process_time()
        movra.parse.write.po(movra.stream.po(path, "en"), out)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        written = os.path.getsize(out)
        return {"seconds": elapsed, "cpu": cpu, "mb_s": written / elapsed / 1e6, "units": 0}
    raise SystemExit(f"unknown row {kind}")


def profile(path: str, entries: int) -> None:
    """cProfile of write.po over the first ``entries`` entries of the corpus."""
    import cProfile
    import pstats

    import movra.parse
    import movra.parse.write

    text = Path(path).read_text(encoding="utf-8").split("\n\n")
    small = Path(tempfile.mkdtemp()) / "small.po"
    small.write_text("\n\n".join(text[: entries + 1]) + "\n", encoding="utf-8")
    document = movra.parse.po(str(small), "en", progress=False)
    out = small.with_name("out.po")
    profiler = cProfile.Profile()
    profiler.enable()
    movra.parse.write.po(document, out)
    profiler.disable()
    pstats.Stats(profiler).sort_stats("cumulative").print_stats(35)


# ---- parent side -------------------------------------------------------------------


def run(kind: str, path: Path) -> dict[str, float]:
    peer = kind.startswith("polib")
    python = str(PEERS_PYTHON) if peer else sys.executable
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "out.po")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join((str(ROOT / "src"), str(ROOT / "bench")))
        result = subprocess.run(
            [python, __file__, "--child", kind, str(path), out],
            capture_output=True,
            text=True,
            env=env,
            check=False,
        )
    if result.returncode != 0:
        return {"error": result.stderr.strip().splitlines()[-1:] or ["failed"]}  # type: ignore[dict-item]
    return json.loads(result.stdout.strip().splitlines()[-1])


def ratio_of_sums(results: dict, peer: tuple[str, ...], movra: tuple[str, ...]) -> str:
    """The CPU time of the ``peer`` rows over the ``movra`` rows' (> 1: movra faster)."""
    try:
        return ratio(
            sum(results[row]["cpu"] for row in peer), sum(results[row]["cpu"] for row in movra)
        )
    except KeyError:
        return "n/a"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--profile", type=int, default=0)
    args = parser.parse_args()
    if args.child:
        kind, path, out = args.child
        figures = child(kind, path, out)
        figures["peak_mb"] = peak_mib()
        print(json.dumps(figures))
        return
    one = corpus(1)
    if args.profile:
        profile(str(one), args.profile)
        return
    three = corpus(3)
    print(
        f"corpus: {one.stat().st_size / 1e6:.1f} MB (1x), {three.stat().st_size / 1e6:.1f} MB (3x)"
    )
    rows = [
        ("PoExtractor", "movra-extract", one),
        ("parse.po", "movra-parse", one),
        ("parse.po progress=False", "movra-parse-quiet", one),
        ("polib.pofile", "polib-read", one),
        ("write.po (parsed)", "movra-write", one),
        ("polib save", "polib-write", one),
        ("stream.po -> write.po 1x", "movra-stream", one),
        ("stream.po -> write.po 3x", "movra-stream", three),
    ]
    results = {}
    for label, kind, path in rows:
        figures = run(kind, path)
        results[label] = figures
        if "error" in figures:
            print(f"{label:28} error: {figures['error']}")
            continue
        print(
            f"{label:28} {figures['seconds']:7.2f} s {figures['cpu']:7.2f} s CPU "
            f"{figures['mb_s']:6.2f} MB/s {figures['peak_mb']:7.0f} MB peak"
        )

    def versus(peer: str, *movra: str) -> str:
        # Peer CPU time over movra's for the same job (movra's rows summed).
        try:
            return ratio(results[peer]["cpu"], sum(results[row]["cpu"] for row in movra))
        except KeyError:
            return "n/a"

    print(RATIO_LEGEND)
    print(f"polib save / write.po: {versus('polib save', 'write.po (parsed)')} (goal >= 2x)")
    print(
        "write.po / stream 1x: "
        f"{ratio_of_sums(results, ('write.po (parsed)',), ('stream.po -> write.po 1x',))}"
        " (goal >= 0.67x)"
    )
    print(
        "polib pofile + save / stream 1x: "
        f"{ratio_of_sums(results, ('polib.pofile', 'polib save'), ('stream.po -> write.po 1x',))}"
        " (goal >= 2x)"
    )
    print(f"polib.pofile / PoExtractor: {versus('polib.pofile', 'PoExtractor')} (goal >= 2x)")
    print(f"polib.pofile / parse.po: {versus('polib.pofile', 'parse.po')} (goal >= 2x)")
    print(
        "polib.pofile / parse.po progress=False: "
        f"{versus('polib.pofile', 'parse.po progress=False')} (goal >= 2x)"
    )


if __name__ == "__main__":
    main()
