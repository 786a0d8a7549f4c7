"""Throughput and peak memory of the PO exporter next to polib and translate-toolkit.

Input: N units (default 100,000; comments, a reference and a flag on each, every fifth
entry a plural of two forms, so a fifth of the entries are plural), as a whole
`BaseStructure` built inside the clock (as the peers build their catalogues inside theirs),
or as a `StreamingStructure` whose units are made as they are pulled; with one target locale (one catalogue) or four (a directory of
four catalogues); and the streaming document --scale times larger (default 10).

Each row runs in a fresh child process, so that each has its own peak RSS:

  - export_po on each input shape;
  - polib: the same entries built into a ``POFile`` and saved, at N and at the larger size;
  - translate-toolkit: the same entries built into a ``pofile`` and serialised;
    both peers run by the Python of build/peers-venv (scripts/peers-venv).

MB/s is the output written per second; the ratios are taken by wall time and, steadier on a
shared machine, by CPU time (peer / movra). Goals: export_po of one catalogue, whole and
streamed, at least twice polib's speed; four catalogues of the same document at most 5x the
CPU time of one.

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_write.py [units] [--scale 10]
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from measure import Clock, peak_mib, ratio

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
LOCALES = ("de", "fr", "es", "it")


def specs(count: int) -> Iterator[tuple[int, bool]]:
    """(entry number, plural) per entry; a plural entry gives two units."""
    entry = 0
    units = 0
    while units < count:
        plural = entry % 5 == 0
        yield entry, plural
        units += 2 if plural else 1
        entry += 1


# ---- child side ----------------------------------------------------------------


def movra_units(count: int, locales: tuple[str, ...]) -> Iterator[tuple[str, Any]]:
    from movra.data.structure import Comment, Data, Plural, PluralCategory, TargetData

    def targets(text: str) -> dict[str, TargetData]:
        return {locale: TargetData(text=f"{text} ({locale})") for locale in locales[1:]}

    for i, plural in specs(count):
        extensions = {
            "references": f"src/module{i % 97}.py:{i % 1000 + 1}",
            "flags": "python-format",
        }
        comments = [Comment(f"Extracted comment for entry {i}")]
        if plural:
            for index, (source, category) in enumerate(
                (
                    (f"%(count)d file {i}", PluralCategory.ONE),
                    (f"%(count)d files {i}", PluralCategory.OTHER),
                )
            ):
                text = f"%(count)d Datei{'en' if index else ''} {i}"
                yield (
                    f"files {i}[{index}]",
                    Data(
                        source=source,
                        target=text,
                        targets=targets(text),
                        plural=Plural(f"%(count)d files {i}", category=category),
                        comments=comments if index == 0 else [],
                        extensions=dict(extensions),
                    ),
                )
        else:
            source = f"Message number {i} with a few more words"
            text = f"Nachricht Nummer {i} mit ein paar W\u00f6rtern mehr"
            yield (
                source,
                Data(
                    source=source,
                    target=text,
                    targets=targets(text),
                    comments=comments,
                    extensions=extensions,
                ),
            )


def run_movra(count: int, locales: int, streaming: bool, out: Path) -> Any:
    from movra.data.structure import BaseStructure, StreamingStructure
    from movra.exporters.po import export_po

    chosen = LOCALES[:locales]
    fields: dict[str, Any] = {
        "source_locale": "en",
        "target_locale": chosen[0] if locales == 1 else None,
        "target_locales": chosen,
    }
    target = out / ("out.po" if locales == 1 else "out")

    def run() -> None:
        # The document is built inside the clock, as the peers build their catalogues.
        if streaming:
            document: Any = StreamingStructure(items=movra_units(count, chosen), **fields)
        else:
            document = BaseStructure(data=dict(movra_units(count, chosen)), **fields)
        export_po(document, target)

    return run, target


def run_polib(count: int, out: Path) -> Any:
    import polib

    target = out / "out.po"

    def run() -> None:
        catalogue = polib.POFile()
        catalogue.metadata = {
            "Content-Type": "text/plain; charset=UTF-8",
            "Content-Transfer-Encoding": "8bit",
            "Language": "de",
            "Plural-Forms": "nplurals=2; plural=(n != 1);",
        }
        for i, plural in specs(count):
            common = {
                "comment": f"Extracted comment for entry {i}",
                "occurrences": [(f"src/module{i % 97}.py", str(i % 1000 + 1))],
                "flags": ["python-format"],
            }
            if plural:
                entry = polib.POEntry(
                    msgid=f"%(count)d file {i}",
                    msgid_plural=f"%(count)d files {i}",
                    msgstr_plural={0: f"%(count)d Datei {i}", 1: f"%(count)d Dateien {i}"},
                    **common,
                )
            else:
                entry = polib.POEntry(
                    msgid=f"Message number {i} with a few more words",
                    msgstr=f"Nachricht Nummer {i} mit ein paar W\u00f6rtern mehr",
                    **common,
                )
            catalogue.append(entry)
        catalogue.save(str(target))

    return run, target


def run_toolkit(count: int, out: Path) -> Any:
    from translate.misc.multistring import multistring
    from translate.storage import po

    target = out / "out.po"

    def run() -> None:
        store = po.pofile()
        store.updateheader(add=True, Language="de", plural_forms="nplurals=2; plural=(n != 1);")
        for i, plural in specs(count):
            if plural:
                unit = store.addsourceunit(
                    multistring([f"%(count)d file {i}", f"%(count)d files {i}"])
                )
                unit.target = multistring([f"%(count)d Datei {i}", f"%(count)d Dateien {i}"])
            else:
                unit = store.addsourceunit(f"Message number {i} with a few more words")
                unit.target = f"Nachricht Nummer {i} mit ein paar W\u00f6rtern mehr"
            unit.addnote(f"Extracted comment for entry {i}", origin="developer")
            unit.addlocation(f"src/module{i % 97}.py:{i % 1000 + 1}")
            unit.settypecomment("python-format")
        with target.open("wb") as handle:
            store.serialize(handle)

    return run, target


def output_bytes(target: Path) -> int:
    if target.is_dir():
        return sum(path.stat().st_size for path in target.iterdir())
    return target.stat().st_size


def child(kind: str, count: int, locales: int, out: str) -> None:
    folder = Path(out)
    if kind == "polib":
        run, target = run_polib(count, folder)
    elif kind == "toolkit":
        run, target = run_toolkit(count, folder)
    else:
        importlib.import_module("movra.exporters.po")
        run, target = run_movra(count, locales, kind == "stream", folder)
    with Clock() as clock:
        run()
    figures = {"seconds": clock.wall, "cpu": clock.cpu, "peak_kib": round(peak_mib() * 1024)}
    print(json.dumps({**figures, "bytes": output_bytes(target)}))


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, count: int, locales: int, peer: bool) -> dict[str, float]:
    python = str(PEERS_PYTHON) if peer else sys.executable
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory(prefix="bench-po-write-") as out:
        result = subprocess.run(
            [python, __file__, "--child", kind, str(count), str(locales), out],
            check=True,
            capture_output=True,
            text=True,
            env=env,
        ).stdout
    return json.loads(result)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("units", nargs="?", type=int, default=100_000)
    parser.add_argument("--scale", type=int, default=10)
    parser.add_argument("--child", nargs=4, metavar=("KIND", "UNITS", "LOCALES", "OUT"))
    args = parser.parse_args()
    if args.child:
        kind, count, locales, out = args.child
        child(kind, int(count), int(locales), out)
        return
    peers = PEERS_PYTHON.exists()
    if not peers:
        print("build/peers-venv is missing (scripts/peers-venv): peer rows skipped")
    large = args.units * args.scale
    rows = [
        (f"export_po BaseStructure, 1 locale, {args.units:,}", "base", args.units, 1, False),
        (f"export_po streaming, 1 locale, {args.units:,}", "stream", args.units, 1, False),
        (f"export_po BaseStructure, 4 locales, {args.units:,}", "base", args.units, 4, False),
        (f"export_po streaming, 4 locales, {args.units:,}", "stream", args.units, 4, False),
        (f"export_po streaming, 1 locale, {large:,}", "stream", large, 1, False),
        (f"polib POFile.save, {args.units:,}", "polib", args.units, 1, True),
        (f"polib POFile.save, {large:,}", "polib", large, 1, True),
        (f"toolkit pofile.serialize, {args.units:,}", "toolkit", args.units, 1, True),
    ]
    print(f"{'row':<46} {'seconds':>8} {'CPU s':>7} {'MB/s':>7} {'peak RSS MiB':>13}")
    seconds: dict[tuple[str, int, int], float] = {}
    cpu: dict[tuple[str, int, int], float] = {}
    for label, kind, count, locales, peer in rows:
        if peer and not peers:
            continue
        r = measure(kind, count, locales, peer)
        seconds[kind, count, locales] = r["seconds"]
        cpu[kind, count, locales] = r["cpu"]
        rate = r["bytes"] / r["seconds"] / 1e6
        print(
            f"{label:<46} {r['seconds']:>8.2f} {r['cpu']:>7.2f} {rate:>7.1f}"
            f" {r['peak_kib'] / 1024:>13.0f}"
        )
    for kind in ("base", "stream"):
        one, four = cpu.get((kind, args.units, 1)), cpu.get((kind, args.units, 4))
        if one and four:
            print(
                f"export_po {kind}, 4 locales over 1 locale, {args.units:,}: {four / one:.2f}x CPU"
                " for 4x the output (goal <= 5x)"
            )
    for kind, count in (("base", args.units), ("stream", args.units), ("stream", large)):
        polib = seconds.get(("polib", count, 1))
        if polib is not None:
            wall = polib / seconds[kind, count, 1]
            by_cpu = ratio(cpu["polib", count, 1], cpu[kind, count, 1])
            print(
                f"polib save / export_po {kind}, {count:,}: ratio {by_cpu} CPU"
                f" ({wall:.2f}x wall; goal >= 2x)"
            )


if __name__ == "__main__":
    main()
