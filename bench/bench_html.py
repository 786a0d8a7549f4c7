"""Throughput and peak memory of the HTML reader and the source-preserving rewrite.

Builds pages of 10 MB and 100 MB (the sizes are arguments) from the bodies of the pages
in `doc/html` of an unpacked lxml source distribution (`pip download --no-deps
--no-binary :all: lxml` into build/, then unpack it; `--corpus` names the directory),
and runs each case in its own child process, so every figure has its own peak RSS:

  - lxml: `lxml.html.parse` of the file and `tostring` of the tree, written to a file
    (the peer);
  - reader: `HtmlExtractor(path).extract()` drained;
  - rewrite: `export_html` with `source_html` of a streamed document (`stream_html`)
    whose every unit is translated.

Goals: the reader at least 1/4 of the peer's MB/s, the rewrite at least 1/6; the peak
RSS of both grows by at most 32 MB from the smallest to the largest page.

Run: PYTHONPATH=src .venv/bin/python bench/bench_html.py [MB ...] [--corpus DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
_BODY = re.compile(rb"<body[^>]*>(.*)</body>", re.S | re.I)


def default_corpus() -> Path | None:
    found = sorted(ROOT.glob("build/**/lxml-*/doc/html"))
    return found[-1] if found else None


def bodies(corpus: Path) -> list[bytes]:
    out = []
    for page in sorted(corpus.rglob("*.html")):
        match = _BODY.search(page.read_bytes())
        if match:
            out.append(match.group(1))
    return out


def build_page(path: Path, megabytes: int, parts: list[bytes]) -> None:
    limit = megabytes * 1_000_000
    with open(path, "wb") as out:
        out.write(
            b'<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>Bench</title>'
            b'<meta name="description" content="Pages of the lxml documentation"></head><body>\n'
        )
        written = 0
        while written < limit:
            for part in parts:
                out.write(part)
                written += len(part)
                if written >= limit:
                    break
        out.write(b"</body></html>\n")


def child(case: str, source: str, output: str) -> dict[str, float]:
    started = time.perf_counter()
    units = 0
    if case == "lxml":
        import lxml.html

        tree = lxml.html.parse(source)
        with open(output, "wb") as out:
            out.write(lxml.html.tostring(tree.getroot(), encoding="utf-8"))
    elif case == "reader":
        from movra.parsers.html.extraction import HtmlExtractor

        for _ in HtmlExtractor(source).extract():
            units += 1
    else:
        from movra.data.structure import StreamingStructure, TargetData
        from movra.exporters.html import export_html
        from movra.importers import stream_html

        document = stream_html(source, "en", "de")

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
    return {
        "seconds": time.perf_counter() - started,
        "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "units": units,
    }


def run_child(case: str, source: Path, output: Path) -> dict[str, float]:
    result = subprocess.run(
        [sys.executable, __file__, "--child", case, str(source), str(output)],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


CASES = ("lxml", "reader", "rewrite")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("megabytes", nargs="*", type=int, default=[10, 100])
    parser.add_argument("--corpus", type=Path, default=None)
    parser.add_argument("--child", nargs=3, default=None)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    corpus = args.corpus or default_corpus()
    if corpus is None or not corpus.is_dir():
        sys.exit("no doc/html directory of an lxml source distribution found; use --corpus")
    parts = bodies(corpus)
    directory = Path(tempfile.mkdtemp(prefix="bench-html-"))
    peaks: dict[str, list[float]] = {}
    for megabytes in args.megabytes:
        source = directory / f"{megabytes}.html"
        build_page(source, megabytes, parts)
        size = source.stat().st_size / 1e6
        print(f"\n{size:.1f} MB page from {len(parts)} bodies of {corpus}")
        print(
            f"  {'case':<9}{'seconds':>9}{'MB/s':>8}{'x lxml':>8}{'units':>10}{'peak RSS MB':>13}"
        )
        peer = 0.0
        for case in CASES:
            output = directory / f"{megabytes}.out.html"
            figures = run_child(case, source, output)
            rate = size / figures["seconds"]
            if case == "lxml":
                peer = rate
            peaks.setdefault(case, []).append(figures["peak_rss_mb"])
            print(
                f"  {case:<9}{figures['seconds']:>9.2f}{rate:>8.2f}{rate / peer:>8.2f}"
                f"{int(figures['units']):>10}{figures['peak_rss_mb']:>13.1f}"
            )
            output.unlink(missing_ok=True)
        source.unlink()
    if len(args.megabytes) > 1:
        for case, values in peaks.items():
            print(
                f"{case}: peak RSS, largest minus smallest page: {values[-1] - values[0]:+.1f} MB"
            )
    directory.rmdir()


if __name__ == "__main__":
    main()
