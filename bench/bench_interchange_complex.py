"""TMX and XLIFF files in which a quarter of the units are complex, read as users read them.

Generates a TMX and an XLIFF 1.2 file (default 1,000,000 units). Per 20 units: 12 plain,
3 with placeholders, 2 with inline codes, 2 with a note, 1 with props (TMX) or a note
``from`` (XLIFF). Every task runs in a fresh child process, so each figure has its own
peak memory (VmHWM):

  movra   parse.tmx, parse.tmx(progress=False), stream.tmx drained,
          quick_parse.tmx_to_xliff, parse.xliff (with and without progress),
          stream.xliff drained; the TMX and XLIFF extractors drained raw with
          complex_units="native" and "python"; the TMX document (read whole) exported
          as TMX through `doc.export.tmx` (native writer) and by the Python writer,
          each timing the export alone; the TMX and XLIFF documents loaded whole and
          written as XLIFF by doc.export.xliff (the native writer) and by the Python
          writer (export.xliff:*, timing the write alone);
  tt      translate-toolkit's tmxfile / xlifffile reading every unit's texts, id, notes,
          locations and context, and its tmx -> xliff conversion carrying ids and notes
          (build/peers-venv);
  lxml    a bare lxml iterparse loop reading the texts (build/peers-venv): less than
          movra builds, so its ratios favour the loop.

A third file holds the same sentences with every unit plain and no target locale in its
header (the usual case), for stream.tmx drained beside the lxml loop and for the conversion
rows: quick_parse.tmx_to_xliff beside translate-toolkit's tmx -> xliff, and
quick_parse.tmx_to_tmx, which has no peer and so no ratio.

Times are CPU seconds with imports inside the clock on every side; movra's reads go over
every field of every unit. A ratio is the peer's CPU time over movra's (> 1: movra faster).
Goals (ratios within one run): parse.* >= 4 against translate-toolkit and >= 1 against
the lxml loop; stream.* drained >= 2 against the lxml loop; the conversion >= 20 against
translate-toolkit at flat memory (compare --units 100000 with 1000000).

Run: .venv/bin/python bench/bench_interchange_complex.py [--units N] [--keep DIR]
     [--groups tmx,xliff,plain] [--tasks NAME,...]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
# movra's children read compiled bytecode from here, as an installed package (and the
# peers' virtualenv) would: compiling the sources anew in every child is no reading time.
BYTECODE_CACHE = ROOT / "build" / "bench-bytecode"

TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
    'adminlang="en" o-tmf="bench"/><body>\n'
)
XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
    'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="bench.txt" '
    'source-language="en-US" target-language="de-DE" datatype="plaintext"><body>\n'
)


def _texts(i: int, kind: int) -> tuple[str, str, str]:
    """Source and target text of unit ``i`` of a kind, and its extra markup."""
    if kind < 12:
        return (
            f"Hello world number {i} and a few more words",
            f"Hallo Welt Nummer {i} W\u00f6rter",
            "",
        )
    if kind < 15:
        return f"Dear %s, {{name}} has %d new items ({i})", f"Liebe %s, {{name}} hat %d ({i})", ""
    if kind < 17:
        return "code", "code", ""
    if kind < 19:
        return f"Noted sentence {i}", f"Notierter Satz {i}", "note"
    return f"Property sentence {i}", f"Eigenschaft {i}", "props"


def _tmx_unit(i: int) -> str:
    kind = i % 20
    source, target, extra = _texts(i, kind)
    if source == "code":
        source = f'Press <bpt i="1">&lt;b&gt;</bpt>Start<ept i="1">&lt;/b&gt;</ept> now {i}'
        target = f'Dr\u00fccken Sie <bpt i="1">&lt;b&gt;</bpt>Start<ept i="1">&lt;/b&gt;</ept> {i}'
    head = ""
    if extra == "note":
        head = "<note>Checked by the reviewer</note>"
    elif extra == "props":
        head = '<prop type="x-status">translated</prop><prop type="x-project">bench</prop>'
    return (
        f'<tu tuid="u{i}">{head}<tuv xml:lang="en-US"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="de-DE"><seg>{target}</seg></tuv></tu>\n'
    )


def _xliff_unit(i: int) -> str:
    kind = i % 20
    source, target, extra = _texts(i, kind)
    if source == "code":
        source = f'Press <g id="1" ctype="bold">Start</g> now <x id="2"/> {i}'
        target = f'Dr\u00fccken Sie <g id="1" ctype="bold">Start</g> <x id="2"/> {i}'
    note = ""
    if extra == "note":
        note = "<note>Checked by the reviewer</note>"
    elif extra == "props":
        note = '<note from="developer" priority="2">Keep it short</note>'
    return (
        f'<trans-unit id="u{i}"><source>{source}</source>'
        f'<target state="translated">{target}</target>{note}</trans-unit>\n'
    )


def _plain_tmx_unit(i: int) -> str:
    source, target, _ = _texts(i, i % 12)
    return (
        f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="de-DE"><seg>{target}</seg></tuv></tu>\n'
    )


def generate_plain(folder: Path, units: int) -> Path:
    plain = folder / f"plain-{units}.tmx"
    if not plain.exists():
        with plain.open("w", encoding="utf-8") as out:
            out.write(TMX_HEAD)
            for start in range(0, units, 10_000):
                out.write(
                    "".join(_plain_tmx_unit(i) for i in range(start, min(units, start + 10_000)))
                )
            out.write("</body></tmx>\n")
    return plain


def generate(folder: Path, units: int) -> tuple[Path, Path]:
    tmx, xliff = folder / f"mixed-{units}.tmx", folder / f"mixed-{units}.xlf"
    if not tmx.exists():
        with tmx.open("w", encoding="utf-8") as out:
            out.write(TMX_HEAD)
            for start in range(0, units, 10_000):
                out.write("".join(_tmx_unit(i) for i in range(start, min(units, start + 10_000))))
            out.write("</body></tmx>\n")
    if not xliff.exists():
        with xliff.open("w", encoding="utf-8") as out:
            out.write(XLIFF_HEAD)
            for start in range(0, units, 10_000):
                out.write("".join(_xliff_unit(i) for i in range(start, min(units, start + 10_000))))
            out.write("</body></file></xliff>\n")
    return tmx, xliff


# ---------------------------------------------------------------------------
# Tasks, each run in its own child process


def read_units(items: object) -> int:
    """Reads every field of every (key, unit) pair; the number of units."""
    # Imported here: tests load this file as a module, without the bench folder on sys.path.
    from measure import read_items

    return read_items(items)[0]  # type: ignore[arg-type]


def movra_task(task: str, source: str, target: str) -> int | tuple[int, float]:
    import movra

    if task == "parse.tmx":
        return read_units(movra.parse.tmx(source).data.items())
    if task == "parse.tmx(progress=False)":
        return read_units(movra.parse.tmx(source, progress=False).data.items())
    if task == "stream.tmx":
        return read_units(movra.stream.tmx(source).items)
    if task == "quick_parse.tmx_to_xliff":
        return movra.quick_parse.tmx_to_xliff(source, target).units_written
    if task == "quick_parse.tmx_to_tmx":
        return movra.quick_parse.tmx_to_tmx(source, target + ".tmx").units_written
    if task == "parse.xliff":
        return read_units(movra.parse.xliff(source).data.items())
    if task == "parse.xliff(progress=False)":
        return read_units(movra.parse.xliff(source, progress=False).data.items())
    if task == "stream.xliff":
        return read_units(movra.stream.xliff(source).items)
    if task.startswith("export.xliff:"):
        from movra.exporters.xliff import export_xliff

        read = movra.parse.tmx if source.endswith(".tmx") else movra.parse.xliff
        document = read(source, progress=False)
        start = time.process_time()
        if task == "export.xliff:native":
            document.export.xliff(target)
        else:
            export_xliff(document, target)
        return len(document.data), time.process_time() - start
    if task.startswith("extract."):
        from movra.parsers.tmx.extraction import TmxExtractor
        from movra.parsers.xliff.extraction import XliffExtractor

        name, _, complex_units = task[len("extract.") :].partition(":")
        if name == "tmx":
            extractor: object = TmxExtractor(source, complex_units=complex_units)
        else:
            extractor = XliffExtractor(source, complex_units=complex_units)
        raw = {"runtime_placeholders": False, "inline_placeholders": False}
        items = extractor.extract(**raw)  # type: ignore[attr-defined]
        return read_units(items)
    raise SystemExit(f"unknown task {task}")


def peer_task(task: str, source: str, target: str) -> int:
    if task in ("tt.tmx", "tt.xliff"):
        if task == "tt.tmx":
            from translate.storage.tmx import tmxfile as store_class
        else:
            from translate.storage.xliff import xlifffile as store_class
        from measure import read_toolkit_units

        with open(source, "rb") as handle:
            store = store_class(handle.read())
        units = [unit for unit in store.units if not unit.isheader()]
        read_toolkit_units(units)
        return len(units)
    if task == "tt.tmx_to_xliff":
        from translate.storage.tmx import tmxfile
        from translate.storage.xliff import xlifffile

        with open(source, "rb") as handle:
            store = tmxfile(handle.read())
        out = xlifffile(sourcelanguage="en-US", targetlanguage="de-DE")
        count = 0
        for unit in store.units:
            new = out.addsourceunit(unit.source)
            new.target = unit.target
            new.setid(unit.getid())
            notes = unit.getnotes()
            if notes:
                new.addnote(notes, origin="translator")
            count += 1
        out.savefile(target)
        return count
    if task in ("lxml.tmx", "lxml.xliff"):
        from lxml import etree

        tag = "{*}tu" if task == "lxml.tmx" else "{*}trans-unit"
        count = 0
        for _, element in etree.iterparse(source, events=("end",), tag=tag):
            _ = [
                "".join(node.itertext())
                for node in element.iter("{*}seg", "{*}source", "{*}target")
            ]
            element.clear()
            while element.getprevious() is not None:
                del element.getparent()[0]
            count += 1
        return count
    raise SystemExit(f"unknown task {task}")


def export_task(task: str, source: str, target: str) -> tuple[int, float]:
    """An export of the whole document read from `source`; only the export is timed."""
    import movra
    from movra.exporters.tmx import export_tmx

    document = movra.parse.tmx(source, progress=False)
    start = time.process_time()
    if task == "export.tmx:native":
        document.export.tmx(target)  # the native writer first, as callers meet it
    elif task == "export.tmx:python":
        export_tmx(document, target)
    else:
        raise SystemExit(f"unknown task {task}")
    return len(document.data), time.process_time() - start


def peak_kib() -> int:
    """This process's own peak RSS in KiB (its VmHWM)."""
    from measure import peak_mib

    return round(peak_mib() * 1024)


def child(task: str, source: str, target: str) -> None:
    # CPU seconds; imports inside the clock on every side.
    start = time.process_time()
    if task.startswith("export.tmx"):
        done: int | tuple[int, float] = export_task(task, source, target + ".tmx")
    elif task.startswith(("tt.", "lxml.")):
        done = peer_task(task, source, target)
    else:
        done = movra_task(task, source, target)
    # A task that times a part of its work answers (count, seconds).
    count, seconds = done if isinstance(done, tuple) else (done, time.process_time() - start)
    print(json.dumps({"count": count, "seconds": seconds, "peak_kib": peak_kib()}))


def measure(task: str, source: Path, target: Path) -> dict[str, float] | None:
    peer = task.startswith(("tt.", "lxml."))
    python = str(PEERS_PYTHON) if peer else sys.executable
    if peer and not PEERS_PYTHON.exists():
        return None
    env = dict(os.environ)
    bench = str(ROOT / "bench")
    env["PYTHONPATH"] = os.pathsep.join((str(ROOT / "src"), bench)) if not peer else bench
    if not peer:
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        env["PYTHONPYCACHEPREFIX"] = str(BYTECODE_CACHE)
    done = subprocess.run(
        [python, __file__, "--child", task, str(source), str(target)],
        capture_output=True,
        text=True,
        env=env,
    )
    if done.returncode != 0:
        print(f"  {task}: failed\n{done.stderr[-2000:]}")
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(
    tmx: Path, xliff: Path, plain: Path, folder: Path, only: set[str], tasks_only: set[str]
) -> None:
    from measure import ratio

    target = folder / "out.xlf"
    groups = [
        (
            "tmx",
            tmx,
            [
                "tt.tmx",
                "lxml.tmx",
                "parse.tmx",
                "parse.tmx(progress=False)",
                "stream.tmx",
                "extract.tmx:native",
                "extract.tmx:python",
                "tt.tmx_to_xliff",
                "quick_parse.tmx_to_xliff",
                "export.tmx:python",
                "export.tmx:native",
                "export.xliff:python",
                "export.xliff:native",
            ],
        ),
        (
            "xliff",
            xliff,
            [
                "tt.xliff",
                "lxml.xliff",
                "parse.xliff",
                "parse.xliff(progress=False)",
                "stream.xliff",
                "extract.xliff:native",
                "extract.xliff:python",
                "export.xliff:python",
                "export.xliff:native",
            ],
        ),
        (
            "plain",
            plain,
            [
                "lxml.tmx",
                "stream.tmx",
                "tt.tmx_to_xliff",
                "quick_parse.tmx_to_xliff",
                "quick_parse.tmx_to_tmx",
            ],
        ),
    ]
    # Every movra task once on a small file first, untimed, to fill the bytecode cache.
    small_tmx, small_xliff = generate(folder, 40)
    for name, source, tasks in groups:
        if name not in only:
            continue
        small = small_tmx if source.suffix == ".tmx" else small_xliff
        for task in tasks:
            if not task.startswith(("tt.", "lxml.")):
                measure(task, small, target)
                if target.exists():
                    os.remove(target)
    for name, source, tasks in groups:
        if name not in only:
            continue
        print(f"\n{source.name}: {source.stat().st_size / 1e6:.0f} MB")
        results: dict[str, dict[str, float]] = {}
        for task in tasks:
            if tasks_only and task not in tasks_only:
                continue
            r = measure(task, source, target)
            if r is None:
                continue
            results[task] = r
            notes = []
            tt = results.get(
                "tt.tmx_to_xliff"
                if "to_xliff" in task
                else f"tt.{source.suffix[1:4].replace('xlf', 'xliff')}"
            )
            lx = results.get("lxml.tmx" if source.suffix == ".tmx" else "lxml.xliff")
            python_export = results.get("export.xliff:python")
            # Every ratio is the other side's time over this task's.
            if task == "export.xliff:native" and python_export:
                notes.append(f"ratio {ratio(python_export['seconds'], r['seconds'])} Python writer")
            elif task == "export.tmx:native" and "export.tmx:python" in results:
                python_seconds = results["export.tmx:python"]["seconds"]
                notes.append(f"ratio {ratio(python_seconds, r['seconds'])} Python writer")
            elif tt and not task.startswith(("tt.", "lxml.", "export.")):
                notes.append(f"ratio {ratio(tt['seconds'], r['seconds'])} tt")
            if lx and not task.startswith(("tt.", "lxml.", "export.", "quick_parse.")):
                notes.append(f"ratio {ratio(lx['seconds'], r['seconds'])} lxml")
            print(
                f"  {task:28s} {int(r['count']):>9d} units cpu {r['seconds']:8.2f} s "
                f"peak {r['peak_kib'] / 1024:7.1f} MiB  {'  '.join(notes)}".rstrip()
            )
            for written in (target, Path(f"{target}.tmx")):
                if written.exists():
                    os.remove(written)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, default=1_000_000)
    parser.add_argument("--keep", type=Path, help="directory for the generated files (kept)")
    parser.add_argument("--groups", default="tmx,xliff,plain", help="files to run, comma-separated")
    parser.add_argument("--tasks", default="", help="tasks to run, comma-separated (default all)")
    args = parser.parse_args()
    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-complex-")
        folder = Path(tmp.name)
    try:
        tmx, xliff = generate(folder, args.units)
        plain = generate_plain(folder, args.units)
        tasks_only = set(filter(None, args.tasks.split(",")))
        report(tmx, xliff, plain, folder, set(args.groups.split(",")), tasks_only)
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
