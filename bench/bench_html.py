"""Time and peak memory of the HTML reader and the source-preserving rewrite beside lxml.

Pages of 10 MB (the sizes are arguments) are built from generated documentation-like
bodies: sections with headings and permalinks, paragraphs with links, `code`, `em`,
`b` and images, lists, tables, notes and `pre` blocks. `--corpus DIR` uses the bodies
of the `.html` pages under DIR instead. Each case runs in its own child process, so
every figure has its own peak memory (the child's own VmHWM):

  - lxml read: `lxml.html.parse` of the file, then for every block element (movra's
    unit tags) a `Data` with its text and its inline elements as codes (`Tags` of
    `TextPart`/`CodePart` and `TieData`, numbered as the reader numbers them; other
    elements inside a block are left out with their tails, blank blocks skipped). Image
    alt texts and metadata are not made into units (the reader makes them);
  - lxml rewrite: the same read, every unit given a `TargetData` of "DE " and its text
    with its source codes, then each block's content built again from the
    translation's parts and codes (a block holding other blocks only has its text
    replaced), and the tree serialised into a file;
  - reader: `HtmlExtractor(path).extract()` drained;
  - both reads then read every field of every unit they built;
  - rewrite: `export_html` with `source_html` of a streamed document (`stream_html`)
    whose every unit is given the same translation (text and codes); its time holds
    the read.

Imports are outside both clocks. Each row gives wall and CPU seconds; the ratio is the
peer's time over movra's (above 1: movra is faster), on CPU time (the steadier figure
on a shared machine), then on wall time.

  - rewrite spilled: the rewrite with a spool budget of 0 (`SPOOL_MEMORY_BYTES`), so
    that every row it keeps goes to the spool's database, as past the budget.

Goals: the reader at 0.5 of the lxml read or better, the rewrite at 0.33 of the lxml
rewrite or better; the peak memory of the reader and of the spilled rewrite grows by at
most 32 MB from the smallest to the largest page (the rewrite at the default budget
holds its rows in memory up to it, so its peak grows with the page until then).

Run: PYTHONPATH=src .venv/bin/python bench/bench_html.py [MB ...] [--corpus DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from measure import Clock, peak_mib, ratio, read_items, read_unit  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
_BODY = re.compile(rb"<body[^>]*>(.*)</body>", re.S | re.I)

READ_GOAL = 0.5
REWRITE_GOAL = 0.33


def generated_body(number: int) -> bytes:
    n = number
    return (
        f'<div class="section" id="s{n}">\n'
        f'<h2>Section {n}: reading files<a class="headerlink" href="#s{n}" '
        f'title="Permalink to this headline">\u00b6</a></h2>\n'
        f'<p>The <code class="docutils literal"><span class="pre">parse()</span></code> function '
        f"of part {n} reads a <em>file</em> or a URL and returns an "
        f'<a class="reference internal" href="#tree{n}">ElementTree</a> object; see the '
        f"<b>notes</b> below for the options it takes.</p>\n"
        f"<ul>\n<li><p>The first item of list {n} with <strong>strong</strong> words.</p></li>\n"
        f'<li>A second item, <i>italic</i> here, and <a href="https://example.org/{n}">a link '
        f"outside</a>.</li>\n<li>A third item closes the list.</li>\n</ul>\n"
        f'<pre class="literal-block">&gt;&gt;&gt; tree = parse("file{n}.xml")\n'
        f"&gt;&gt;&gt; root = tree.getroot()</pre>\n"
        f"<table><tr><th>Name</th><th>Meaning</th></tr>\n"
        f"<tr><td>alpha {n}</td><td>the first value<sup>1</sup></td></tr>\n"
        f"<tr><td>beta {n}</td><td>the second value</td></tr></table>\n"
        f'<div class="note"><p class="admonition-title">Note</p>\n'
        f'<p>A diagram <img src="fig{n}.png" alt="Diagram {n} of the tree"> shows the '
        f"elements, and <kbd>Ctrl</kbd>+<kbd>C</kbd> stops the run.</p></div>\n"
        f"</div>\n"
    ).encode()


def corpus_bodies(corpus: Path) -> list[bytes]:
    out = []
    for page in sorted(corpus.rglob("*.html")):
        if not page.is_file():
            continue  # a directory named so
        match = _BODY.search(page.read_bytes())
        if match:
            out.append(match.group(1))
    return out


def build_page(path: Path, megabytes: int, parts: list[bytes] | None) -> None:
    limit = megabytes * 1_000_000
    with open(path, "wb") as out:
        out.write(
            b'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Bench</title>'
            b'<meta name="description" content="Pages of a library\'s documentation"></head>'
            b"<body>\n"
        )
        written = 0
        number = 0
        while written < limit:
            part = generated_body(number) if parts is None else parts[number % len(parts)]
            out.write(part)
            written += len(part)
            number += 1
        out.write(b"</body></html>\n")


# ---- child side ----------------------------------------------------------------


def _peer_units(root: Any) -> list[tuple[Any, Any]]:
    """The blocks of ``root`` with their units, as the reader builds them."""
    from movra.data.structure import CodePart, Data, Tags, TextPart, TieData
    from movra.parsers.html.extraction import _CODE_TYPES, _UNIT_TAGS

    def build(text, children, parts, tag_map, order, pairs):
        if text:
            parts.append(TextPart(text))
        for child in children:
            name = child.tag
            name = name.lower() if name.__class__ is str else ""
            code = _CODE_TYPES.get(name)
            if code is not None:
                opening, closing = code
                ref = f"t{order}"
                attributes = dict(child.attrib)
                if closing is None:
                    tag_map[ref] = TieData(ref, opening, attributes, "", order, order, None, name)
                    parts.append(CodePart(ref))
                    order += 1
                    if len(child) or child.text:
                        order, pairs = build(child.text, child, parts, tag_map, order, pairs)
                else:
                    pair = f"pair{pairs}"
                    pairs += 1
                    tag_map[ref] = TieData(ref, opening, attributes, "", order, order, pair, name)
                    parts.append(CodePart(ref))
                    order, pairs = build(child.text, child, parts, tag_map, order + 1, pairs)
                    ref = f"t{order}"
                    tag_map[ref] = TieData(ref, closing, {}, "", order, order, pair, name)
                    parts.append(CodePart(ref))
                    order += 1
            elif name:
                continue
            if child.tail:
                parts.append(TextPart(child.tail))
        return order, pairs

    units = []
    for element in root.iter():
        tag = element.tag
        if tag.__class__ is not str or tag.lower() not in _UNIT_TAGS:
            continue
        parts: list[Any] = []
        tag_map: dict[str, Any] = {}
        build(element.text, element, parts, tag_map, 0, 0)
        if parts and parts[0].__class__ is TextPart:
            parts[0].value = parts[0].value.lstrip()
        if parts and parts[-1].__class__ is TextPart:
            parts[-1].value = parts[-1].value.rstrip()
        text = "".join(part.value for part in parts if part.__class__ is TextPart)
        if not text.strip():
            continue
        tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=parts, target_parts=[])
        units.append((element, Data(source=text, tags=tags)))
    return units


def _translate(data: Any) -> None:
    from movra.data.structure import TargetData, TargetTags, TextPart

    tags = data.tags
    if tags is None or not tags.source_parts:
        data.targets["de"] = TargetData("DE " + data.source)
    else:
        parts = [TextPart("DE "), *tags.source_parts]
        data.targets["de"] = TargetData(
            "DE " + data.source, tags=TargetTags(tag_map=dict(tags.source_tag_map), parts=parts)
        )


def lxml_read(source: str, output: str) -> int:
    import lxml.html

    units = _peer_units(lxml.html.parse(source).getroot())
    for _element, data in units:
        read_unit("", data)
    return len(units)


def lxml_rewrite(source: str, output: str) -> int:
    import lxml.etree
    import lxml.html

    from movra.data.structure import TextPart
    from movra.parsers.html.extraction import _CODE_TYPES

    tree = lxml.html.parse(source)
    units = _peer_units(tree.getroot())
    for _element, data in units:
        _translate(data)
    sub_element = lxml.etree.SubElement
    for element, data in units:
        target = data.targets["de"]
        if target.tags is None or any(
            child.tag.__class__ is str and child.tag.lower() not in _CODE_TYPES for child in element
        ):
            element.text = target.text if target.tags is None else "DE " + (element.text or "")
            continue
        tail = element.tail
        element.clear()
        element.tail = tail
        stack = [element]
        last = None
        tag_map = target.tags.tag_map
        for part in target.tags.parts:
            if part.__class__ is TextPart:
                if last is None:
                    stack[-1].text = (stack[-1].text or "") + part.value
                else:
                    last.tail = (last.tail or "") + part.value
                continue
            tie = tag_map[part.ref]
            if tie.pair_id is None:
                last = sub_element(stack[-1], tie.original_name, tie.attributes)
            elif _CODE_TYPES[tie.original_name][0] is tie.type:
                stack.append(sub_element(stack[-1], tie.original_name, tie.attributes))
                last = None
            else:
                last = stack.pop()
    with open(output, "wb") as out:
        out.write(lxml.html.tostring(tree, encoding="utf-8", doctype="<!DOCTYPE html>"))
    return len(units)


def reader(source: str, output: str) -> int:
    from movra.parsers.html.extraction import HtmlExtractor

    return read_items(HtmlExtractor(source).extract())[0]


def rewrite(source: str, output: str) -> int:
    from movra.data.structure import StreamingStructure
    from movra.exporters.html import export_html
    from movra.importers import stream_html

    document = stream_html(source, "en", "de")
    units = 0

    def translated():
        nonlocal units
        for key, data in document.items:
            _translate(data)
            units += 1
            yield key, data

    export_html(
        StreamingStructure(
            source_locale=document.source_locale,
            target_locale="de",
            items=translated(),
            extensions=document.extensions,
        ),
        output,
        source,
    )
    return units


def rewrite_spilled(source: str, output: str) -> int:
    from movra.io import spool

    spool.SPOOL_MEMORY_BYTES = 0
    return rewrite(source, output)


RUNNERS = {
    "lxml read": lxml_read,
    "lxml rewrite": lxml_rewrite,
    "reader": reader,
    "rewrite": rewrite,
    "rewrite spilled": rewrite_spilled,
}
PEER = {
    "reader": ("lxml read", READ_GOAL),
    "rewrite": ("lxml rewrite", REWRITE_GOAL),
    "rewrite spilled": ("lxml rewrite", REWRITE_GOAL),
}


def child(case: str, source: str, output: str) -> dict[str, float]:
    # Imports are not timed, on either side.
    import lxml.etree  # noqa: F401
    import lxml.html  # noqa: F401

    import movra.data.structure  # noqa: F401
    import movra.exporters.html  # noqa: F401
    import movra.importers  # noqa: F401
    import movra.io.spool  # noqa: F401
    import movra.parsers.html.extraction  # noqa: F401

    with Clock() as clock:
        count = RUNNERS[case](source, output)
    return {"seconds": clock.wall, "cpu": clock.cpu, "peak_mib": peak_mib(), "count": count}


def run_child(case: str, source: Path, output: Path) -> dict[str, float]:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", case, str(source), str(output)],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
    )
    if completed.returncode:
        raise SystemExit(completed.stderr)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("megabytes", nargs="*", type=int, default=[10])
    parser.add_argument("--corpus", type=Path, default=None)
    parser.add_argument("--child", nargs=3, default=None)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    parts = None
    if args.corpus is not None:
        parts = corpus_bodies(args.corpus)
        if not parts:
            sys.exit(f"no .html page with a body under {args.corpus}")
    origin = "generated bodies" if parts is None else f"{len(parts)} bodies of {args.corpus}"
    peaks: dict[str, list[float]] = {}
    with tempfile.TemporaryDirectory(prefix="bench-html-") as name:
        directory = Path(name)
        for megabytes in args.megabytes:
            source = directory / f"{megabytes}.html"
            build_page(source, megabytes, parts)
            size = source.stat().st_size / 1e6
            print(f"\n{size:.1f} MB page from {origin}")
            print(
                f"  {'case':<16}{'seconds':>9}{'cpu s':>8}{'MB/s':>8}{'count':>10}{'peak MiB':>10}"
                "  ratio = peer / movra"
            )
            results = {}
            for case in RUNNERS:
                output = directory / f"{megabytes}.out.html"
                figures = results[case] = run_child(case, source, output)
                output.unlink(missing_ok=True)
                peaks.setdefault(case, []).append(figures["peak_mib"])
                versus = ""
                if case in PEER:
                    peer, goal = PEER[case]
                    cpu_times = ratio(results[peer]["cpu"], figures["cpu"])
                    times = ratio(results[peer]["seconds"], figures["seconds"])
                    versus = f"{cpu_times} cpu, {times} wall: {peer} / movra (goal {goal:g})"
                print(
                    f"  {case:<16}{figures['seconds']:>9.2f}{figures['cpu']:>8.2f}"
                    f"{size / figures['seconds']:>8.2f}"
                    f"{int(figures['count']):>10}{figures['peak_mib']:>10.1f}  {versus}",
                    flush=True,
                )
            source.unlink()
    if len(args.megabytes) > 1:
        for case, values in peaks.items():
            print(
                f"{case}: peak RSS, largest minus smallest page: {values[-1] - values[0]:+.1f} MiB"
            )


if __name__ == "__main__":
    main()
