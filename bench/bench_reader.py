"""Throughput and peak memory of the native Reader next to lxml.etree.iterparse.

Generates a TMX file of N units (default 1,000,000) and an XLIFF 2.0 file of N
segments, then reads each in a fresh child process, so that every figure has its
own peak memory (VmHWM) and CPU time; each Reader line ends with ratio = lxml CPU / Reader
CPU (> 1: movra faster):

  - native Reader in "text" and in "full" mode (batches of 1024 records);
  - lxml.etree.iterparse over the same file, clearing each unit element and its
    finished siblings, collecting the same texts.

Run: .venv/bin/python bench/bench_reader.py [units] [--scale 10] [--keep DIR]

With --scale k the files are also generated k times larger, to show that the
peak RSS of the native reader does not grow with the file.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from measure import RATIO_LEGEND, Clock, peak_mib, ratio

TMX_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
    'creationtool="bench" creationtoolversion="1" datatype="plaintext"/><body>\n'
)
XLIFF_HEAD = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" '
    'version="2.0" srcLang="en-US" trgLang="de-DE"><file id="f">\n'
)


def generate_tmx(path: Path, units: int) -> None:
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(TMX_HEAD)
        for i in range(units):
            out.write(
                f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>Hello world number {i} &amp; a few more '
                f'words</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo Welt Nummer {i} und noch ein paar '
                f"W\u00f6rter</seg></tuv></tu>\n"
            )
        out.write("</body></tmx>\n")


def generate_xliff(path: Path, units: int) -> None:
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(XLIFF_HEAD)
        for i in range(units):
            out.write(
                f'<unit id="u{i}"><segment id="s" state="translated"><source>Hello world number {i} '
                f"&amp; a few more words</source><target>Hallo Welt Nummer {i} und noch ein paar "
                f"W\u00f6rter</target></segment></unit>\n"
            )
        out.write("</file></xliff>\n")


# ---- child side ----------------------------------------------------------------


def run_native(path: str, fmt: str, mode: str) -> int:
    from movra._movra_native import Reader

    reader = Reader(path, fmt, mode=mode)
    count = 0
    while batch := reader.read_batch(1024):
        count += len(batch)
    reader.close()
    return count


def run_lxml(path: str, fmt: str) -> int:
    from lxml import etree

    # The element cleared after each unit: <tu>, or the <unit> around XLIFF 2 segments.
    unit = "{*}tu" if fmt == "tmx" else "{*}unit"
    count = 0
    texts: list[str] = []
    for _, element in etree.iterparse(path, events=("end",), tag=unit, resolve_entities=False):
        texts.extend(node.text or "" for node in element.iter("{*}seg", "{*}source", "{*}target"))
        count += 1 if fmt == "tmx" else sum(1 for _ in element.iter("{*}segment"))
        texts.clear()
        element.clear()
        while element.getprevious() is not None:
            del element.getparent()[0]
    return count


def child(args: list[str]) -> None:
    kind, path, fmt, mode = args
    if kind == "lxml":
        from lxml import etree  # noqa: F401
    else:
        from movra import _movra_native  # noqa: F401
    with Clock() as clock:
        count = run_lxml(path, fmt) if kind == "lxml" else run_native(path, fmt, mode)
    print(
        json.dumps(
            {
                "count": count,
                "seconds": clock.wall,
                "cpu": clock.cpu,
                "peak_kib": round(peak_mib() * 1024),
            }
        )
    )


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, path: Path, fmt: str, mode: str) -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(path), fmt, mode],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def report(path: Path, fmt: str) -> None:
    size = path.stat().st_size
    print(f"\n{path.name}: {size / 1e6:.0f} MB; {RATIO_LEGEND}")
    rows = [
        ("Reader text", "native", "text"),
        ("Reader full", "native", "full"),
        ("lxml iterparse", "lxml", ""),
    ]
    results = [(label, kind, measure(kind, path, fmt, mode)) for label, kind, mode in rows]
    lxml_cpu = next(r["cpu"] for _, kind, r in results if kind == "lxml")
    for label, kind, r in results:
        rate = size / max(r["cpu"], 1e-9) / 1e6
        versus = f"ratio {ratio(lxml_cpu, r['cpu'])}" if kind != "lxml" else ""
        print(
            f"  {label:15s} {r['count']:>9d} units cpu {r['cpu']:7.2f} s wall {r['seconds']:7.2f} s"
            f" {rate:7.1f} MB/s peak {r['peak_kib'] / 1024:6.1f} MiB  {versus}".rstrip()
        )


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument(
        "--scale", type=int, default=1, help="also run files this many times larger"
    )
    parser.add_argument("--keep", type=Path, help="directory for the generated files (kept)")
    args = parser.parse_args()

    tmp = None
    if args.keep:
        folder = args.keep
        folder.mkdir(parents=True, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory(prefix="movra-bench-reader-")
        folder = Path(tmp.name)
    try:
        scales = [1] if args.scale <= 1 else [1, args.scale]
        for scale in scales:
            units = args.units * scale
            tmx = folder / f"units-{units}.tmx"
            xlf = folder / f"units-{units}.xlf"
            if not tmx.exists():
                generate_tmx(tmx, units)
            if not xlf.exists():
                generate_xliff(xlf, units)
            report(tmx, "tmx")
            report(xlf, "xliff")
            if not args.keep:
                os.remove(tmx)
                os.remove(xlf)
    finally:
        if tmp is not None:
            tmp.cleanup()


if __name__ == "__main__":
    main()
