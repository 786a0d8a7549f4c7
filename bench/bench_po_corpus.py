"""The PO road over real catalogues: movra's PO reader and writer next to polib.

Corpus: every .po and .pot file of six public wheels (Django, Wagtail, Sphinx, django-allauth,
Mailman, Postorius; `pip download --no-deps` into build/po-corpus), each decoded by its
declared charset and, without its header, appended to one UTF-8 catalogue under one header.
The concatenation is built once and kept in build/po-corpus/ (also at 3x, for the stream).

Each row runs in a fresh child process, so that each has its own peak RSS:

  - read: `PoExtractor` over the corpus; `parse.po` of it (with and without progress) and
    `polib.pofile` (polib from build/peers-venv), each with its import inside the clock and
    every field of every unit or entry read after the load;
  - write: `write.po` of the document `parse.po` gave (the clock covers the write only, the
    writers imported before it as polib is);
    polib's `save` of the POFile it read;
  - stream: `stream.po` -> `write.po`, at 1x and 3x the corpus.

MB/s is corpus bytes per second (read) or output bytes per second (write); the ratios are
taken by wall time and, steadier on a shared machine, by CPU time.
Goals: write.po >= 2x polib's save in MB/s; stream.po -> write.po within 1.5x of that and
>= 2x polib's pofile and save together, its RSS flat from 1x to 3x; PoExtractor and
parse.po >= 2x polib.pofile.

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_corpus.py [--profile N]
"""

from __future__ import annotations

import argparse
import codecs
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any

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


def _peak_mb() -> float:
    # VmHWM belongs to this process image; ru_maxrss would carry the parent's peak over
    # the fork.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _read_unit(key: str, unit: Any) -> int:
    """Every field of the unit read, as a caller walking a document reads it."""
    n = len(key) + len(unit.source) + len(unit.target or "") + len(unit.status.value)
    for locale, target in unit.targets.items():
        n += len(locale) + len(target.text or "")
    plural = unit.plural
    if plural is not None:
        n += len(plural.variant or "") + len(plural.extensions)
    for comment in unit.comments:
        n += len(comment.context) + len(comment.extensions)
    for name, value in unit.extensions.items():
        n += len(name) + len(value)
    tags = unit.tags
    if tags is not None:
        for tag_map in (tags.source_tag_map, tags.target_tag_map or {}):
            for tie in tag_map.values():
                n += len(tie.id) + len(tie.attributes) + len(tie.original_text or "")
    return n


def _read_units(data: dict) -> int:
    return sum(_read_unit(key, unit) for key, unit in data.items())


def _read_entries(catalogue: Any) -> int:
    """Every field of every polib entry read."""
    n = 0
    for e in catalogue:
        n += len(e.msgid) + len(e.msgstr) + len(e.msgid_plural or "") + len(e.msgctxt or "")
        for index, text in e.msgstr_plural.items():
            n += index + len(text)
        n += len(e.comment) + len(e.tcomment) + e.obsolete + e.fuzzy
        for path, line in e.occurrences:
            n += len(path) + len(line)
        for flag in e.flags:
            n += len(flag)
        n += len(e.previous_msgctxt or "") + len(e.previous_msgid or "")
        n += len(e.previous_msgid_plural or "")
    return n + len(catalogue.metadata)


def child(kind: str, path: str, out: str) -> dict[str, float]:
    size = os.path.getsize(path)
    if kind == "movra-extract":
        start, cpu = time.perf_counter(), time.process_time()
        from movra.parsers.po.extraction import PoExtractor

        count = read = 0
        for key, unit in PoExtractor(path, "en").extract():
            count += 1
            read += _read_unit(key, unit)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        return {"seconds": elapsed, "cpu": cpu, "mb_s": size / elapsed / 1e6, "units": count}
    if kind in ("movra-parse", "movra-parse-quiet"):
        # The import, the whole read and a walk over every field, all inside the clock.
        start, cpu = time.perf_counter(), time.process_time()
        import movra.parse

        document = movra.parse.po(path, "en", progress=kind == "movra-parse")
        count = len(document.data)
        read = _read_units(document.data)
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        return {"seconds": elapsed, "cpu": cpu, "mb_s": size / elapsed / 1e6, "units": count,
                "read": read}  # fmt: skip
    if kind == "polib-read":
        start, cpu = time.perf_counter(), time.process_time()
        import polib

        catalogue = polib.pofile(path)
        count = len(catalogue)
        read = _read_entries(catalogue)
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
        env["PYTHONPATH"] = str(ROOT / "src")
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


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--profile", type=int, default=0)
    args = parser.parse_args()
    if args.child:
        kind, path, out = args.child
        figures = child(kind, path, out)
        figures["peak_mb"] = _peak_mb()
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

    def ratio(a: str, b: str) -> str:
        # Bytes per second of wall time, and per second of CPU time.
        def per_cpu(row: dict[str, float]) -> float:
            return row["mb_s"] * row["seconds"] / row["cpu"]

        try:
            wall = results[a]["mb_s"] / results[b]["mb_s"]
            cpu = per_cpu(results[a]) / per_cpu(results[b])
            return f"{wall:.2f}x ({cpu:.2f}x by CPU)"
        except (KeyError, ZeroDivisionError):
            return "n/a"

    print(f"write.po / polib save: {ratio('write.po (parsed)', 'polib save')} (goal >= 2x)")
    print(
        "stream 1x / write.po: "
        f"{ratio('stream.po -> write.po 1x', 'write.po (parsed)')} (goal >= 0.67x)"
    )
    try:
        polib_pair = results["polib.pofile"]["seconds"] + results["polib save"]["seconds"]
        polib_cpu = results["polib.pofile"]["cpu"] + results["polib save"]["cpu"]
        streamed = results["stream.po -> write.po 1x"]
        pair = (
            f"{polib_pair / streamed['seconds']:.2f}x ({polib_cpu / streamed['cpu']:.2f}x by CPU)"
        )
    except (KeyError, ZeroDivisionError):
        pair = "n/a"
    print(f"stream 1x / polib pofile + save, by time: {pair} (goal >= 2x)")
    print(f"PoExtractor / polib.pofile: {ratio('PoExtractor', 'polib.pofile')} (goal >= 2x)")
    print(f"parse.po / polib.pofile: {ratio('parse.po', 'polib.pofile')} (goal >= 2x)")
    print(
        "parse.po progress=False / polib.pofile: "
        f"{ratio('parse.po progress=False', 'polib.pofile')} (goal >= 2x)"
    )


if __name__ == "__main__":
    main()
