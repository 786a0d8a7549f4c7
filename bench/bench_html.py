"""Time and peak memory of the HTML reader and the source-preserving rewrite beside lxml.

Pages of 10 MB (the sizes are arguments) are built from generated documentation-like
bodies: sections with headings and permalinks, paragraphs with links, `code`, `em`,
`b` and images, lists, tables, notes and `pre` blocks. `--corpus DIR` uses the bodies
of the `.html` pages under DIR instead. Each case runs in its own child process, so
every figure has its own peak RSS:

  - lxml walk: `lxml.html.parse` of the file, every element's text and tail read (the
    peer of the reader);
  - lxml rewrite: the same parse, every non-blank text set to "DE " and itself, the
    tree serialised into a file (the peer of the rewrite);
  - reader: `HtmlExtractor(path).extract()` drained;
  - rewrite: `export_html` with `source_html` of a streamed document (`stream_html`)
    whose every unit is translated; its time holds the read.

Each row gives wall and CPU seconds; the ratios are movra's time over the peer's, for
both (the machine may be shared: CPU time is the steadier figure).

Goals: the reader within 2x the lxml walk, the rewrite within 3x the lxml rewrite;
the peak RSS of the reader and the rewrite grows by at most 32 MB from the smallest
to the largest page.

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
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_office_read import _peak_mib  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
_BODY = re.compile(rb"<body[^>]*>(.*)</body>", re.S | re.I)

READ_GOAL = 2.0
REWRITE_GOAL = 3.0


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


def lxml_walk(source: str, output: str) -> int:
    import lxml.html

    root = lxml.html.parse(source).getroot()
    texts = 0
    for element in root.iter():
        if element.text:
            texts += 1
        if element.tail:
            texts += 1
    return texts


def lxml_rewrite(source: str, output: str) -> int:
    import lxml.html

    tree = lxml.html.parse(source)
    texts = 0
    for element in tree.getroot().iter():
        text = element.text
        if text and text.strip():
            element.text = "DE " + text
            texts += 1
    with open(output, "wb") as out:
        out.write(lxml.html.tostring(tree, encoding="utf-8", doctype="<!DOCTYPE html>"))
    return texts


def reader(source: str, output: str) -> int:
    from movra.parsers.html.extraction import HtmlExtractor

    return sum(1 for _ in HtmlExtractor(source).extract())


def rewrite(source: str, output: str) -> int:
    from movra.data.structure import StreamingStructure, TargetData
    from movra.exporters.html import export_html
    from movra.importers import stream_html

    document = stream_html(source, "en", "de")
    units = 0

    def translated():
        nonlocal units
        for key, data in document.items:
            data.targets["de"] = TargetData("DE " + data.source)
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


RUNNERS = {
    "lxml walk": lxml_walk,
    "lxml rewrite": lxml_rewrite,
    "reader": reader,
    "rewrite": rewrite,
}
PEER = {"reader": ("lxml walk", READ_GOAL), "rewrite": ("lxml rewrite", REWRITE_GOAL)}


def child(case: str, source: str, output: str) -> dict[str, float]:
    # Imports are not timed, on either side.
    import lxml.html  # noqa: F401

    if case in ("reader", "rewrite"):
        import movra.exporters.html  # noqa: F401
        import movra.importers  # noqa: F401
        import movra.parsers.html.extraction  # noqa: F401
    started = time.perf_counter()
    cpu = time.process_time()
    count = RUNNERS[case](source, output)
    return {
        "seconds": time.perf_counter() - started,
        "cpu": time.process_time() - cpu,
        "peak_mib": _peak_mib(),
        "count": count,
    }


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
                f"  {'case':<14}{'seconds':>9}{'cpu s':>8}{'MB/s':>8}{'count':>10}{'peak MiB':>10}"
                "  ratio (wall, cpu)"
            )
            results = {}
            for case in RUNNERS:
                output = directory / f"{megabytes}.out.html"
                figures = results[case] = run_child(case, source, output)
                output.unlink(missing_ok=True)
                peaks.setdefault(case, []).append(figures["peak_mib"])
                ratio = ""
                if case in PEER:
                    peer, goal = PEER[case]
                    times = figures["seconds"] / results[peer]["seconds"]
                    cpu_times = figures["cpu"] / results[peer]["cpu"]
                    ratio = f"{times:.2f}x, {cpu_times:.2f}x {peer} (goal {goal:g}x)"
                print(
                    f"  {case:<14}{figures['seconds']:>9.2f}{figures['cpu']:>8.2f}"
                    f"{size / figures['seconds']:>8.2f}"
                    f"{int(figures['count']):>10}{figures['peak_mib']:>10.1f}  {ratio}",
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
