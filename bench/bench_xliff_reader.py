"""Throughput and peak memory of XliffExtractor next to the native Reader and an lxml loop.

Generates XLIFF 1.2 and 2.0 files of N and N x scale units (defaults 100,000 and
1,000,000), each once with simple units only and once with every fifth unit complex
(inline codes and a note), and drains each in a fresh child process, so that every
figure has its own peak memory (VmHWM) and CPU time, imports outside the clock:

  - native Reader alone (batches of 256 records, nothing converted): no ratio;
  - XliffExtractor.extract() with projection off (no placeholders), ratio = lxml loop
    CPU / extract CPU (> 1: movra faster);
  - XliffExtractor.extract() with the default options (placeholder projection on, which
    the loop does not do): no ratio;
  - a plain lxml.etree.iterparse loop that clears each finished unit and builds the same
    Data: texts, states, the file's extensions, inline codes as tag maps and parts, notes.

Every side reads every field of every unit it builds.

Run: .venv/bin/python bench/bench_xliff_reader.py [units] [--scale 10] [--keep DIR]

Goals: with projection off, a ratio of at least 2 on the simple files; peak RSS flat when
the file grows by the scale factor.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from measure import RATIO_LEGEND, Clock, peak_mib, ratio, read_items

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
    return read_items(XliffExtractor(path).extract(**options))[0]


# Inline codes: paired elements (an opening and a closing tie) and standalone ones.
PAIRED = {"g": ("b.open", "b.close"), "pc": ("custom.open", "custom.close")}
STANDALONE = {"x": "custom.standalone", "ph": "custom.standalone"}


def _content(element: Any) -> tuple[str, dict, list]:
    """The plain text of a <source> or <target>, and its codes as a tag map and parts."""
    from lxml import etree

    from movra.data.structure import CodePart, TextPart
    from movra.data.tag_types import TieData, TieType

    if not len(element):
        return element.text or "", {}, []
    texts: list[str] = []
    ties: dict = {}
    parts: list = []
    at = [0, 0]  # position in the text, pairs so far

    def text(value: str | None) -> None:
        if value:
            texts.append(value)
            parts.append(TextPart(value=value))
            at[0] += len(value)

    def tie(kind: str, code: Any, pair: str, inner: str | None) -> None:
        ref = f"c{len(ties)}"
        ties[ref] = TieData(
            id=code.get("id") or "",
            type=TieType(kind),
            attributes=dict(code.attrib),
            position=at[0],
            order=len(ties),
            pair_id=pair,
            original_name=etree.QName(code).localname,
            original_text=inner,
        )
        parts.append(CodePart(ref=ref))

    def walk(node: Any) -> None:
        text(node.text)
        for code in node:
            name = etree.QName(code).localname
            pair = f"p{at[1]}"
            at[1] += 1
            if name in PAIRED:
                opening, closing = PAIRED[name]
                inner = "".join(code.itertext())
                tie(opening, code, pair, inner)
                walk(code)
                tie(closing, code, pair, inner)
            else:
                tie(STANDALONE[name], code, pair, None)
            text(code.tail)

    walk(element)
    return "".join(texts), ties, parts


def _lxml_units(path: str) -> Iterator[tuple[str, Any]]:
    from lxml import etree

    from movra.data.structure import Comment, Data, Tags, TargetData, TargetTags
    from movra.data.structure import TranslationStatus as Status

    states = {"translated": Status.TRANSLATED, "final": Status.APPROVED}
    files = -1
    resource = data_type = target_locale = ""
    events = etree.iterparse(
        path,
        events=("start", "end"),
        tag=("{*}file", "{*}trans-unit", "{*}unit"),
        resolve_entities=False,
        no_network=True,
    )
    for event, element in events:
        name = etree.QName(element).localname
        if name == "file":
            if event == "start":
                files += 1
                version_2 = element.get("original") is None
                resource = element.get("id" if version_2 else "original") or ""
                data_type = element.get("datatype") or ""
                target_locale = (
                    element.getparent().get("trgLang")
                    if version_2
                    else element.get("target-language")
                ) or ""
            continue
        if event == "start":
            continue
        unit_id = element.get("id") or ""
        if name == "trans-unit":
            segments = [element]
            comments = [
                Comment(
                    context=note.text or "",
                    extensions={"po_comment_kind": note.get("from", "").removeprefix("po-")}
                    if note.get("from")
                    else {},
                )
                for note in element.iterchildren("{*}note")
            ]
        else:
            segments = list(element.iterchildren("{*}segment"))
            comments = [
                Comment(context=note.text or "") for note in element.iterfind("{*}notes/{*}note")
            ]
        for segment in segments:
            source, source_ties, source_parts = _content(segment.find("{*}source"))
            target_element = segment.find("{*}target")
            target, target_ties, target_parts = _content(target_element)
            state_holder = target_element if name == "trans-unit" else segment
            status = states.get(state_holder.get("state") or "", Status.UNKNOWN)
            tags = None
            target_tags = None
            if source_ties or target_ties:
                tags = Tags(
                    source_tag_map=source_ties,
                    target_tag_map=target_ties,
                    source_parts=source_parts,
                    target_parts=target_parts,
                )
                target_tags = TargetTags(tag_map=target_ties, parts=target_parts)
            extensions = {"resource": resource, "resource_index": str(files), "unit_id": unit_id}
            if name == "trans-unit":
                key = unit_id
                extensions["data_type"] = data_type
            else:
                segment_id = segment.get("id") or ""
                key = f"{unit_id}:{segment_id}"
                extensions |= {"segment_id": segment_id, "xliff_version": "2.0"}
            yield (
                key,
                Data(
                    source=source,
                    targets={
                        target_locale: TargetData(text=target, status=status, tags=target_tags)
                    },
                    tags=tags,
                    status=status,
                    comments=list(comments),
                    extensions=extensions,
                ),
            )
        element.clear()
        while element.getprevious() is not None:
            del element.getparent()[0]


def run_lxml(path: str) -> int:
    return read_items(_lxml_units(path))[0]


def child(args: list[str]) -> None:
    kind, path = args
    # Imports are not timed, on either side.
    import lxml.etree  # noqa: F401

    import movra._movra_native
    import movra.data.structure
    import movra.data.tag_types
    import movra.parsers.xliff.extraction  # noqa: F401

    with Clock() as clock:
        if kind == "native":
            count = run_native(path)
        elif kind == "lxml":
            count = run_lxml(path)
        else:
            count = run_extractor(path, projection=kind == "default")
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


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
    print(f"\n{label}: {path.stat().st_size / 1e6:.0f} MB; {RATIO_LEGEND}")
    results = {kind: measure(kind, path) for _, kind in ROWS}
    lxml_cpu = results["lxml"]["cpu"]
    notes = {"native": "(records only, no ratio)", "default": "(placeholders, no ratio)"}
    for name, kind in ROWS:
        r = results[kind]
        rate = r["count"] / max(r["cpu"], 1e-9)
        versus = "" if kind == "lxml" else notes.get(kind, f"ratio {ratio(lxml_cpu, r['cpu'])}")
        print(
            f"  {name:26s} {r['count']:>9d} units cpu {r['cpu']:7.2f} s wall {r['seconds']:7.2f} s"
            f" {rate:>10,.0f} units/s  peak {r['peak_kib'] / 1024:6.1f} MiB  {versus}".rstrip()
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
