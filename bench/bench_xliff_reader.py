"""Throughput and peak memory of XliffExtractor next to the native Reader and an lxml loop.

Generates XLIFF 1.2 and 2.0 files of N and N x scale units (defaults 100,000 and
1,000,000), each once with simple units only and once with every fifth unit complex
(inline codes and a note), and drains each in a fresh child process, so that every
figure has its own peak RSS:

  - native Reader alone (batches of 256 records, nothing converted);
  - XliffExtractor.extract() with projection off (no placeholders, no tags);
  - XliffExtractor.extract() with the default options (placeholder projection on);
  - an lxml.etree.iterparse loop that clears each finished unit and builds the same
    Data (simple units by hand, units with markup or notes by the reader's own tree
    parse).

Run: .venv/bin/python bench/bench_xliff_reader.py [units] [--scale 10] [--keep DIR]

Goals: with projection off, at least twice the units/s of the lxml loop on the simple
files; peak RSS flat when the file grows by the scale factor.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

XLIFF12_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
    'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="bench.txt" '
    'datatype="plaintext" source-language="en-US" target-language="de-DE"><body>\n'
)
XLIFF20_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" '
    'version="2.0" srcLang="en-US" trgLang="de-DE"><file id="f">\n'
)


def unit12(i: int, complex_unit: bool) -> str:
    if complex_unit:
        return (
            f'<trans-unit id="u{i}"><source>Press <g id="1" ctype="bold">here</g> to open file '
            f'{i}<x id="2"/></source><target state="translated">Dr\u00fccke <g id="1" ctype="bold">'
            f'hier</g>, um Datei {i} zu \u00f6ffnen<x id="2"/></target>'
            f'<note from="po-translator">Note {i}</note></trans-unit>\n'
        )
    return (
        f'<trans-unit id="u{i}"><source>Hello world number {i} &amp; a few more words</source>'
        f'<target state="translated">Hallo Welt Nummer {i} und noch ein paar W\u00f6rter</target>'
        "</trans-unit>\n"
    )


def unit20(i: int, complex_unit: bool) -> str:
    if complex_unit:
        return (
            f'<unit id="u{i}"><notes><note>Note {i}</note></notes><segment id="s" '
            f'state="translated"><source>Press <pc id="1" type="fmt">here</pc> to open file '
            f'{i}<ph id="2"/></source><target>Dr\u00fccke <pc id="1" type="fmt">hier</pc>, um '
            f'Datei {i} zu \u00f6ffnen<ph id="2"/></target></segment></unit>\n'
        )
    return (
        f'<unit id="u{i}"><segment id="s" state="translated"><source>Hello world number {i} '
        f"&amp; a few more words</source><target>Hallo Welt Nummer {i} und noch ein paar "
        f"W\u00f6rter</target></segment></unit>\n"
    )


def generate(path: Path, version: str, units: int, mixed: bool) -> None:
    head, tail, make = (
        (XLIFF12_HEAD, "</body></file></xliff>\n", unit12)
        if version == "1.2"
        else (XLIFF20_HEAD, "</file></xliff>\n", unit20)
    )
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(head)
        for i in range(units):
            out.write(make(i, mixed and i % 5 == 4))
        out.write(tail)


# ---- child side ----------------------------------------------------------------


def run_native(path: str) -> int:
    from movra._movra_native import Reader

    reader = Reader(path, "xliff")
    count = 0
    while batch := reader.read_batch(256):
        count += len(batch)
    reader.close()
    return count


def run_extractor(path: str, projection: bool) -> int:
    from movra.parsers.xliff import XliffExtractor

    options = {} if projection else {"runtime_placeholders": False, "inline_placeholders": False}
    count = 0
    for _ in XliffExtractor(path).extract(**options):
        count += 1
    return count


def run_lxml(path: str) -> int:
    from movra.data.structure import Data, TargetData, TranslationStatus
    from movra.parsers.tmx.xml_utils import clear_element, iterparse_safe, local_name
    from movra.parsers.xliff.extraction import XliffExtractor

    reader = XliffExtractor(path)
    states = {"translated": TranslationStatus.TRANSLATED, "final": TranslationStatus.APPROVED}
    context = None
    count = 0
    unit_tags = ("{*}file", "{*}trans-unit", "{*}segment", "{*}unit")
    for event, element in iterparse_safe(path, ("start", "end"), unit_tags):
        name = local_name(element.tag)
        if event == "start":
            if name == "file":
                index = 0 if context is None else context.index + 1
                context = reader._file_context(element, index)
            continue
        if name in ("file", "unit"):
            clear_element(element)
            continue
        assert context is not None
        children = list(element)
        plain = len(children) <= 2 and all(len(child) == 0 for child in children)
        if plain and name == "trans-unit":
            source, target = children[0].text or "", children[1].text or ""
            status = states.get(children[1].get("state") or "", TranslationStatus.UNKNOWN)
            unit_id = element.get("id") or ""
            Data(
                source=source,
                targets={context.target_locale: TargetData(text=target, status=status)},
                status=status,
                extensions={
                    "resource": context.original,
                    "resource_index": str(context.index),
                    "unit_id": unit_id,
                    "data_type": context.data_type,
                },
            )
        elif plain:
            source, target = children[0].text or "", children[1].text or ""
            status = states.get(element.get("state") or "", TranslationStatus.UNKNOWN)
            unit = element.getparent()
            Data(
                source=source,
                targets={context.target_locale: TargetData(text=target, status=status)},
                status=status,
                extensions={
                    "resource": context.original,
                    "resource_index": str(context.index),
                    "unit_id": unit.get("id") or "",
                    "segment_id": element.get("id") or "",
                    "xliff_version": "2.0",
                },
            )
        elif name == "trans-unit":
            reader._parse_unit(element, context)
        else:
            reader._parse_v2_segment(element, context)
        count += 1
        if name == "trans-unit":
            clear_element(element)
    return count


def child(args: list[str]) -> None:
    kind, path = args
    # Imports stay out of the timed part; each runner imports what it needs.
    if kind == "native":
        import movra._movra_native  # noqa: F401
    else:
        import lxml.etree  # noqa: F401

        import movra.parsers.xliff.extraction  # noqa: F401
    start = time.perf_counter()
    if kind == "native":
        count = run_native(path)
    elif kind == "lxml":
        count = run_lxml(path)
    else:
        count = run_extractor(path, projection=kind == "default")
    seconds = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"count": count, "seconds": seconds, "peak_kib": peak_kib}))


# ---- parent side ---------------------------------------------------------------

ROWS = (
    ("native Reader", "native"),
    ("extract, projection off", "off"),
    ("extract, default options", "default"),
    ("lxml iterparse loop", "lxml"),
)


def measure(kind: str, path: Path) -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(path)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def report(path: Path, label: str) -> None:
    print(f"\n{label}: {path.stat().st_size / 1e6:.0f} MB")
    results = {kind: measure(kind, path) for _, kind in ROWS}
    lxml_rate = results["lxml"]["count"] / results["lxml"]["seconds"]
    for name, kind in ROWS:
        r = results[kind]
        rate = r["count"] / r["seconds"]
        print(
            f"  {name:26s} {r['count']:>9d} units {r['seconds']:7.2f} s {rate:>10,.0f} units/s "
            f"{rate / lxml_rate:5.2f}x lxml  peak RSS {r['peak_kib'] / 1024:6.1f} MiB"
        )


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=100_000)
    parser.add_argument(
        "--scale", type=int, default=10, help="also run files this many times larger"
    )
    parser.add_argument("--keep", type=Path, help="directory for the generated files (kept)")
    args = parser.parse_args()

    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-xliff-")
        folder = Path(tmp.name)
    try:
        scales = [1] if args.scale <= 1 else [1, args.scale]
        for version in ("1.2", "2.0"):
            for mixed in (False, True):
                for scale in scales:
                    units = args.units * scale
                    kind = "every fifth complex" if mixed else "simple"
                    path = folder / f"xliff{version}-{'mixed' if mixed else 'simple'}-{units}.xlf"
                    if not path.exists():
                        generate(path, version, units, mixed)
                    report(path, f"XLIFF {version}, {units:,} units, {kind}")
                    if not args.keep:
                        os.remove(path)
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
