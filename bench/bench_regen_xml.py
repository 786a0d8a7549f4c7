"""Time and peak memory of XLIFF 1.2 and TMX regeneration.

Generates a TMX and an XLIFF 1.2 file of N units (default 100,000; add more counts
for larger runs), every unit translated, and runs each case in a fresh child
process, so that every figure has its own peak RSS:

  - copy: the plain pass the rewriter is measured against, `iterparse_safe` and
    lxml's `xmlfile`, records written whole and cleared; "copy, atomic" writes the
    same through the atomic writer, whose syncs every regeneration pays as well;
  - no-op: the streaming record rewriter with a callback that changes nothing;
  - regen base: the file parsed into a BaseStructure (timed apart), then regenerated;
  - regen stream: regenerated from a streamed document over the same file.

Goals: regeneration within 3x the copy's time, the no-op rewriter within 1.5x, and
the streamed run's peak RSS at 1M units within 1.2x of its peak at 100k.

Each case runs three times up to 200,000 units and once above (the fastest run is
shown, with the largest peak), unless --repeat says otherwise.

Run: PYTHONPATH=src .venv/bin/python bench/bench_regen_xml.py [units ...] [--keep DIR]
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

from measure import peak_mib

TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext" segtype="sentence" '
    'adminlang="en" o-tmf="bench"/><body>\n'
)
XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2"'
    ' version="1.2"><file original="bench" source-language="en-US" target-language="de-DE"'
    ' datatype="plaintext"><body>\n'
)
RECORDS = {"tmx": "tu", "xliff": "trans-unit"}


def _tmx_unit(i: int) -> str:
    return (
        f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>Hello world number {i} &amp; a few more '
        f'words</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo Welt Nummer {i} und noch ein paar '
        "W\u00f6rter</seg></tuv></tu>\n"
    )


def _xliff_unit(i: int) -> str:
    return (
        f'<trans-unit id="u{i}"><source>Hello world number {i} &amp; a few more words</source>'
        f"<target>Hallo Welt Nummer {i} und noch ein paar W\u00f6rter</target></trans-unit>\n"
    )


def generate(path: Path, fmt: str, units: int) -> None:
    unit = _tmx_unit if fmt == "tmx" else _xliff_unit
    with open(path, "w", encoding="utf-8") as out:
        out.write(TMX_HEAD if fmt == "tmx" else XLIFF_HEAD)
        for start in range(0, units, 10000):
            out.write("".join(unit(i) for i in range(start, min(units, start + 10000))))
        out.write("</body></tmx>\n" if fmt == "tmx" else "</body></file></xliff>\n")


def _copy(source: str, output: str, record: str, atomic: bool = False) -> None:
    from contextlib import nullcontext

    from lxml import etree

    from movra.io.atomic import atomic_output_path
    from movra.parsers.tmx.xml_utils import iterparse_safe, local_name

    target = atomic_output_path(Path(output)) if atomic else nullcontext(open(output, "wb"))
    with target as out, open(source, "rb") as stream:
        with etree.xmlfile(out, encoding="UTF-8", buffered=False) as writer:
            writer.write_declaration()
            scopes = []
            depth = 0
            for event, element in iterparse_safe(stream, events=("start", "end")):
                if event == "start":
                    if depth or local_name(element.tag) == record:
                        depth += 1
                        continue
                    if scopes and scopes[-1][1] and element.getparent().text:
                        writer.write(element.getparent().text)
                    scope = writer.element(element.tag, dict(element.attrib), element.nsmap)
                    scope.__enter__()
                    scopes.append([scope, True])
                elif depth:
                    depth -= 1
                    if not depth:
                        out.write(etree.tostring(element, encoding="UTF-8"))
                        element.clear()
                        parent = element.getparent()
                        while element.getprevious() is not None:
                            del parent[0]
                else:
                    scopes.pop()[0].__exit__(None, None, None)
                    if element.tail:
                        writer.write(element.tail)
                    element.clear()


def child(case: str, fmt: str, source: str, output: str) -> dict[str, float]:
    import movra.parse
    import movra.stream
    from movra.exporters.regen import _stream_xml_rewrite, regen_tmx, regen_xliff

    regen = regen_tmx if fmt == "tmx" else regen_xliff
    figures: dict[str, float] = {}
    started = time.perf_counter()
    if case == "copy":
        _copy(source, output, RECORDS[fmt])
    elif case == "copy, atomic":
        _copy(source, output, RECORDS[fmt], atomic=True)
    elif case == "no-op":
        _stream_xml_rewrite(source, output, record_name=RECORDS[fmt], rewrite_record=len)
    elif case == "regen base":
        parse = movra.parse.tmx if fmt == "tmx" else movra.parse.xliff
        document = parse(source, progress=False)
        figures["parse_s"] = time.perf_counter() - started
        started = time.perf_counter()
        regen(document, source, output, target_locale="de-DE")
    else:
        stream = movra.stream.tmx if fmt == "tmx" else movra.stream.xliff
        regen(stream(source), source, output, target_locale="de-DE")
    figures["seconds"] = time.perf_counter() - started
    figures["peak_rss_mb"] = peak_mib()
    return figures


def run_child(case: str, fmt: str, source: Path, output: Path) -> dict[str, float]:
    result = subprocess.run(
        [sys.executable, __file__, "--child", case, fmt, str(source), str(output)],
        capture_output=True,
        text=True,
        check=True,
        env={**os.environ, "PYTHONPATH": str(Path(__file__).resolve().parents[1] / "src")},
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


CASES = ("copy", "copy, atomic", "no-op", "regen base", "regen stream")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="*", type=int, default=[100_000])
    parser.add_argument("--keep", type=Path, default=None)
    parser.add_argument("--repeat", type=int, default=0, help="runs per case, the fastest shown")
    parser.add_argument("--child", nargs=4, default=None)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    directory = args.keep or Path(tempfile.mkdtemp(prefix="bench-regen-"))
    directory.mkdir(parents=True, exist_ok=True)
    stream_peaks: dict[str, list[float]] = {}
    for units in args.units:
        for fmt in ("tmx", "xliff"):
            source = directory / f"{units}.{fmt}"
            if not source.exists():
                generate(source, fmt, units)
            size = source.stat().st_size / 1e6
            print(f"\n{fmt.upper()}, {units:,} units, {size:.1f} MB")
            print(f"  {'case':<14}{'seconds':>9}{'x copy':>8}{'peak RSS MB':>13}")
            copy_time = 0.0
            repeat = args.repeat or (3 if units <= 200_000 else 1)
            for case in CASES:
                output = directory / f"{units}.out.{fmt}"
                runs = [run_child(case, fmt, source, output) for _ in range(repeat)]
                figures = min(runs, key=lambda run: run["seconds"])
                figures["peak_rss_mb"] = max(run["peak_rss_mb"] for run in runs)
                if case == "copy":
                    copy_time = figures["seconds"]
                if case == "regen stream":
                    stream_peaks.setdefault(fmt, []).append(figures["peak_rss_mb"])
                extra = f"  (parse {figures['parse_s']:.2f} s)" if "parse_s" in figures else ""
                print(
                    f"  {case:<14}{figures['seconds']:>9.2f}{figures['seconds'] / copy_time:>8.2f}"
                    f"{figures['peak_rss_mb']:>13.1f}{extra}"
                )
                output.unlink(missing_ok=True)
            if args.keep is None:
                source.unlink()
    if len(args.units) > 1:
        for fmt, peaks in stream_peaks.items():
            print(
                f"{fmt}: streamed peak RSS, largest over smallest run: {peaks[-1] / peaks[0]:.2f}"
            )


if __name__ == "__main__":
    main()
