"""Throughput and peak memory of the TMX reader.

Generates TMX files and drains each run in a fresh child process, so that
every figure has its own peak memory (VmHWM) and CPU time, imports outside the clock:

  - a simple file (every unit simple) and a mixed file (every fifth unit
    complex: a note, a prop and an inline code), of N and 10 x N units
    (default N = 100,000):
      * the native Reader alone (batches of 256 records), records only: no ratio;
      * TmxExtractor.extract() with placeholder projection off, ratio = lxml loop CPU /
        extract CPU (> 1: movra faster), and with the default projection, which detects
        placeholders the loop does not: no ratio;
      * an lxml.etree.iterparse loop building the same Data: source, targets, the
        inline codes as tag maps and parts, notes as comments, the status prop, the
        change date;
    every side reads every field of every unit it builds;
  - a placeholder-heavy and a light file of N units through
    extract_tmx_parallel with 1, 2 and 4 workers and in the automatic mode.

Run: PYTHONPATH=src .venv/bin/python bench/bench_tmx_reader.py [units] [--keep DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from measure import RATIO_LEGEND, Clock, peak_mib, ratio, read_items

HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext"/><body>\n'
)


def _simple_unit(i: int) -> str:
    return (
        f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>Hello world number {i} &amp; a few more '
        f'words</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo Welt Nummer {i} und noch ein paar '
        f"W\u00f6rter</seg></tuv></tu>\n"
    )


def _complex_unit(i: int) -> str:
    return (
        f'<tu tuid="u{i}" changedate="20240101T000000Z"><prop type="x-status">translated</prop>'
        f'<note>Checked</note><tuv xml:lang="en-US"><seg>Hello <ph x="1"/>world number {i}'
        f'</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo <ph x="1"/>Welt Nummer {i}</seg></tuv>'
        "</tu>\n"
    )


def _heavy_unit(i: int) -> str:
    text = "Dear %s, {name} has %d new items in {folder} at %1$s " * 12
    return (
        f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>{text}{i}</seg></tuv>'
        f'<tuv xml:lang="de-DE"><seg>{text}{i}</seg></tuv></tu>\n'
    )


def _light_unit(i: int) -> str:
    return (
        f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>Hello world {i}</seg></tuv>'
        f'<tuv xml:lang="de-DE"><seg>Hallo Welt {i}</seg></tuv></tu>\n'
    )


KINDS = {
    "simple": lambda i: _simple_unit(i),
    "mixed": lambda i: _complex_unit(i) if i % 5 == 4 else _simple_unit(i),
    "heavy": _heavy_unit,
    "light": _light_unit,
}


def generate(path: Path, kind: str, units: int) -> None:
    make = KINDS[kind]
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(HEAD)
        for i in range(units):
            out.write(make(i))
        out.write("</body></tmx>\n")


# ---- child side ----------------------------------------------------------------


def run_native(path: str) -> int:
    from movra._movra_native import Reader

    reader = Reader(path, "tmx")
    count = 0
    while batch := reader.read_batch(256):
        count += len(batch)
    reader.close()
    return count


def run_extract(path: str, projection: str) -> int:
    from movra.parsers.tmx.extraction import TmxExtractor

    options = {}
    if projection == "off":
        options = {"runtime_placeholders": False, "inline_placeholders": False}
    return read_items(TmxExtractor(path).extract(**options))[0]


def _segment(seg: object) -> tuple[str, dict, list]:
    """The text of a <seg>, and its inline codes as a tag map and parts (empty when none)."""
    from lxml import etree

    from movra.data.structure import CodePart, TextPart
    from movra.data.tag_types import TieData, TieType

    if seg is None:
        return "", {}, []
    head = seg.text or ""  # type: ignore[attr-defined]
    if not len(seg):  # type: ignore[arg-type]
        return head, {}, []
    texts, ties, parts = [head], {}, [TextPart(value=head)] if head else []
    position = len(head)
    for order, code in enumerate(seg):  # type: ignore[call-overload]
        ref = f"c{order}"
        ties[ref] = TieData(
            id=code.get("x") or str(order + 1),
            type=TieType.CUSTOM_STANDALONE,
            attributes=dict(code.attrib),
            position=position,
            order=order,
            original_name=etree.QName(code).localname,
        )
        parts.append(CodePart(ref=ref))
        if code.tail:
            texts.append(code.tail)
            parts.append(TextPart(value=code.tail))
            position += len(code.tail)
    return "".join(texts), ties, parts


def _lxml_units(path: str):
    from lxml import etree

    from movra.data.structure import (
        Comment,
        Data,
        Meta,
        Tags,
        TargetData,
        TargetTags,
        TranslationStatus,
    )

    xml_lang = "{http://www.w3.org/XML/1998/namespace}lang"
    for _, tu in etree.iterparse(path, events=("end",), tag="{*}tu", resolve_entities=False):
        source, source_ties, source_parts = "", {}, []
        targets: dict[str, TargetData] = {}
        for tuv in tu.iterchildren("{*}tuv"):
            lang = tuv.get(xml_lang) or tuv.get("lang") or ""
            text, ties, parts = _segment(tuv.find("{*}seg"))
            if lang == "en-US":
                source, source_ties, source_parts = text, ties, parts
            elif lang:
                tags = TargetTags(tag_map=ties, parts=parts) if ties else None
                targets[lang] = TargetData(text=text or None, tags=tags)
        changed = tu.get("changedate")
        status = TranslationStatus.UNKNOWN
        extensions = {"unit_id": tu.get("tuid") or ""}
        for prop in tu.iterchildren("{*}prop"):
            if prop.get("type") == "x-status":
                status = TranslationStatus(prop.text)
            else:
                extensions[prop.get("type") or ""] = prop.text or ""
        comments = [
            Comment(context=note.text or "", timestamp=changed)
            for note in tu.iterchildren("{*}note")
        ]
        tags = Tags(source_tag_map=source_ties, source_parts=source_parts) if source_ties else None
        yield (
            extensions["unit_id"],
            Data(
                source=source,
                targets=targets,
                tags=tags,
                meta=Meta(updated=changed),
                status=status,
                comments=comments,
                extensions=extensions,
            ),
        )
        tu.clear()
        while tu.getprevious() is not None:
            del tu.getparent()[0]


def run_lxml(path: str) -> int:
    return read_items(_lxml_units(path))[0]


def run_parallel(path: str, workers: str) -> int:
    from movra.parsers.tmx.parallel import TmxParallelOptions, extract_tmx_parallel

    options = TmxParallelOptions(workers=int(workers))
    return read_items(extract_tmx_parallel(path, options=options))[0]


def child(args: list[str]) -> None:
    kind, path, arg = args
    # Imports are not timed, on either side.
    from lxml import etree  # noqa: F401

    import movra.data.structure
    import movra.data.tag_types
    import movra.parsers.tmx.extraction
    import movra.parsers.tmx.parallel  # noqa: F401

    run = {"native": run_native, "lxml": run_lxml}.get(kind)
    with Clock() as clock:
        if run is not None:
            count = run(path)
        elif kind == "extract":
            count = run_extract(path, arg)
        else:
            count = run_parallel(path, arg)
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, path: Path, arg: str = "") -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(path), arg],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def line(label: str, r: dict[str, float], extra: str = "") -> None:
    rate = r["count"] / max(r["cpu"], 1e-9)
    print(
        f"  {label:26s} {int(r['count']):>9d} units cpu {r['cpu']:7.2f} s wall {r['seconds']:7.2f} s"
        f" {rate / 1000:8.1f} k units/s  peak {r['peak_kib'] / 1024:7.1f} MiB  {extra}".rstrip()
    )


def report_reader(path: Path) -> None:
    print(f"\n{path.name}: {path.stat().st_size / 1e6:.0f} MB; {RATIO_LEGEND}")
    native = measure("native", path)
    lxml = measure("lxml", path)
    off = measure("extract", path, "off")
    default = measure("extract", path, "default")
    line("native Reader alone", native, "(records only, no ratio)")
    line("extract(), projection off", off, f"ratio {ratio(lxml['cpu'], off['cpu'])}")
    line("extract(), default", default, "(placeholders projected, no ratio)")
    line("lxml iterparse loop", lxml)


def report_parallel(path: Path) -> None:
    print(f"\n{path.name}: {path.stat().st_size / 1e6:.0f} MB, extract_tmx_parallel")
    sequential = measure("parallel", path, "1")
    line("workers=1 (sequential)", sequential)
    for workers in ("2", "4", "0"):
        r = measure("parallel", path, workers)
        label = "automatic" if workers == "0" else f"workers={workers}"
        line(label, r, f"{sequential['seconds'] / r['seconds']:4.2f}x sequential, wall")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=100_000)
    parser.add_argument("--keep", type=Path, help="directory for the generated files (kept)")
    args = parser.parse_args()
    print(f"processors: {os.cpu_count()}")

    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-tmx-reader-")
        folder = Path(tmp.name)
    try:
        runs = [
            ("simple", args.units, report_reader),
            ("mixed", args.units, report_reader),
            ("simple", args.units * 10, report_reader),
            ("mixed", args.units * 10, report_reader),
            ("heavy", args.units, report_parallel),
            ("light", args.units, report_parallel),
        ]
        for kind, units, report in runs:
            path = folder / f"{kind}-{units}.tmx"
            if not path.exists():
                generate(path, kind, units)
            report(path)
            if not args.keep:
                os.remove(path)
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
