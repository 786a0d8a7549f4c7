"""The TMX and XLIFF exporters next to the native writers and a bare lxml loop.

Side by side, each case in a fresh child process with its own peak memory (VmHWM) and
CPU time (default 1,000,000 simple units: a source and a translated target; best of
--repeat runs). Ratios are the bare loop's CPU / movra's (> 1: movra faster):

  - whole:    export_tmx / export_xliff over a whole document, beside
              export_base_interchange over the same document and a bare lxml
              ``xmlfile`` loop that writes the same bytes from the same units
              (goals: a ratio of at least 0.67, within 1.5x the bare loop; within 10x
              native's CPU time);
  - streamed: the same exporters over a source that makes its units as they are
              pulled, at 100,000 and 1,000,000 units (goal: peak RSS flat in the
              number of units);
  - targets:  XLIFF of a document without a single target locale whose units hold
              two locales (one ``file`` per locale), whole and streamed.

Run: .venv/bin/python bench/bench_exporters.py [units] [--repeat 3] [--small 100000]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from measure import Clock, current_mib, peak_mib, ratio

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"


def _unit(index: int, locales: tuple[str, ...] = ()) -> tuple[str, Any]:
    from movra.data.structure import Data, TargetData, TranslationStatus

    if locales:
        targets = {
            locale: TargetData(text=f"{locale} {index}", status=TranslationStatus.TRANSLATED)
            for locale in locales
        }
        return f"unit-{index}", Data(source=f"Source text {index}", targets=targets)
    return (
        f"unit-{index}",
        Data(
            source=f"Source text {index}",
            target=f"Zieltext {index}",
            status=TranslationStatus.TRANSLATED,
        ),
    )


def _document(count: int, locales: tuple[str, ...] = ()) -> Any:
    from movra.data.structure import BaseStructure

    return BaseStructure(
        source_locale="en",
        target_locale=None if locales else "de",
        data=dict(_unit(i, locales) for i in range(count)),
    )


def _streamed(count: int, locales: tuple[str, ...] = ()) -> Any:
    from movra.data.structure import StreamingStructure

    def items() -> Iterator[tuple[str, Any]]:
        for index in range(count):
            yield _unit(index, locales)

    return StreamingStructure(
        source_locale="en", target_locale=None if locales else "de", items=items()
    )


# Bare lxml loops: the same elements and whitespace as the exporters, no model checks.


def _lxml_tmx(path: str, items: Any) -> None:
    from lxml import etree

    xml_lang = "{http://www.w3.org/XML/1998/namespace}lang"
    with open(path, "wb") as stream:
        with etree.xmlfile(stream, encoding="UTF-8") as xf:
            xf.write_declaration()
            with xf.element("tmx", version="1.4"):
                xf.write("\n  ")
                xf.write(
                    etree.Element(
                        "header",
                        creationtool="movra",
                        creationtoolversion="0.1",
                        segtype="sentence",
                        **{"o-tmf": "movra"},
                        adminlang="en",
                        srclang="en",
                        datatype="text",
                    )
                )
                xf.write("\n  ")
                with xf.element("body"):
                    for key, unit in items:
                        xf.write("\n    ")
                        with xf.element("tu", tuid=key):
                            xf.write("\n      ")
                            with xf.element("prop", type="x-status"):
                                xf.write(unit.status.value)
                            for locale, text in (("en", unit.source), ("de", unit.target)):
                                xf.write("\n      ")
                                tuv = etree.Element("tuv", {xml_lang: locale})
                                tuv.text = "\n        "
                                seg = etree.SubElement(tuv, "seg")
                                seg.text = text
                                seg.tail = "\n      "
                                xf.write(tuv)
                            xf.write("\n    ")
                    xf.write("\n  ")
                xf.write("\n")
        stream.write(b"\n")


def _lxml_xliff(path: str, items: Any) -> None:
    from lxml import etree

    def q(name: str) -> str:
        return f"{{{XLIFF_NS}}}{name}"

    with open(path, "wb") as stream:
        with etree.xmlfile(stream, encoding="UTF-8") as xf:
            xf.write_declaration()
            with xf.element(q("xliff"), nsmap={None: XLIFF_NS}, version="1.2"):
                xf.write("\n  ")
                attributes = {
                    "original": "movra",
                    "datatype": "plaintext",
                    "source-language": "en",
                    "target-language": "de",
                }
                with xf.element(q("file"), attributes):
                    xf.write("\n    ")
                    xf.write(etree.Element("header"))
                    xf.write("\n    ")
                    with xf.element(q("body")):
                        for key, unit in items:
                            xf.write("\n      ")
                            with xf.element(q("trans-unit"), id=key):
                                xf.write("\n        ")
                                with xf.element(q("source")):
                                    xf.write(unit.source)
                                xf.write("\n        ")
                                with xf.element(q("target"), state="translated"):
                                    xf.write(unit.target)
                                xf.write("\n      ")
                        xf.write("\n    ")
                    xf.write("\n  ")
                xf.write("\n")
        stream.write(b"\n")


# Cases: (format, input, writer); each times its own call only.


def _run(case: str, path: str, count: int) -> Clock:
    fmt, shape, writer = case.split("-")
    locales = ("de", "fr") if shape.startswith("targets") else ()
    streamed = shape.endswith("stream")
    document = _streamed(count, locales) if streamed else _document(count, locales)
    with Clock() as clock:
        _write(document, fmt, writer, streamed, path, count)
    return clock


def _write(document: Any, fmt: str, writer: str, streamed: bool, path: str, count: int) -> None:
    if writer == "python":
        if fmt == "tmx":
            from movra.exporters.tmx import export_tmx

            export_tmx(document, path)
        else:
            from movra.exporters.xliff import export_xliff

            export_xliff(document, path)
    elif writer == "native":
        from movra._movra_native import export_base_interchange

        if export_base_interchange(document, path, fmt) != count:
            raise SystemExit(f"{fmt}: the native writer declined")
    else:
        items = document.items if streamed else document.data.items()
        (_lxml_tmx if fmt == "tmx" else _lxml_xliff)(path, items)


def child(case: str, path: str, count: int) -> None:
    import lxml.etree  # noqa: F401 - imports out of the start figure

    import movra._movra_native  # noqa: F401
    import movra.data.structure  # noqa: F401
    import movra.exporters.tmx  # noqa: F401
    import movra.exporters.xliff  # noqa: F401

    start_mib = current_mib()
    clock = _run(case, path, count)
    peak = peak_mib()
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 20):
            digest.update(chunk)
    print(
        json.dumps(
            {
                "seconds": clock.wall,
                "cpu": clock.cpu,
                "peak_mib": peak,
                "start_mib": start_mib,
                "bytes": os.path.getsize(path),
                "digest": digest.hexdigest(),
            }
        )
    )


def measure(case: str, path: Path, count: int, repeat: int) -> dict[str, Any]:
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, __file__, "--child", case, str(path), str(count)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        runs.append(json.loads(out))
    best = min(runs, key=lambda run: run["cpu"])
    best["peak_mib"] = max(run["peak_mib"] for run in runs)
    return best


def line(name: str, figures: dict[str, Any], count: int, base: float | None = None) -> str:
    cpu = max(figures["cpu"], 1e-9)
    versus = ratio(base, cpu) if base else "     -"
    return (
        f"  {name:34} cpu {cpu:6.2f} s wall {figures['seconds']:6.2f} s"
        f" {count / cpu:>10,.0f} units/s {figures['bytes'] / cpu / 1e6:6.1f} MB/s  {versus}"
        f"  peak {figures['peak_mib']:7.1f} MiB (+{figures['peak_mib'] - figures['start_mib']:.1f})"
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--small", type=int, default=100_000)
    args = parser.parse_args()
    count = args.units

    with tempfile.TemporaryDirectory(prefix="movra-bench-") as tmp:
        target = Path(tmp) / "out"
        print(
            f"units: {count:,}, best of {args.repeat};"
            " ratio = bare lxml loop CPU / movra CPU (> 1: movra faster)"
        )
        for fmt in ("tmx", "xliff"):
            print(f"{fmt}, whole document")
            bare = measure(f"{fmt}-whole-lxml", target, count, args.repeat)
            print(line("bare lxml xmlfile loop", bare, count))
            python = measure(f"{fmt}-whole-python", target, count, args.repeat)
            print(line(f"export_{fmt}", python, count, bare["cpu"]))
            native = measure(f"{fmt}-whole-native", target, count, args.repeat)
            print(line("export_base_interchange", native, count, bare["cpu"]))
            same = "same bytes" if python["digest"] == bare["digest"] else "bytes differ"
            print(
                f"  export_{fmt}: {python['cpu'] / native['cpu']:.2f}x native's CPU time;"
                f" export_{fmt} and the bare loop write the {same}"
            )
            print(f"{fmt}, streamed source (units made as they are pulled)")
            peaks = []
            for units in (args.small, count):
                bare = measure(f"{fmt}-stream-lxml", target, units, 1)
                print(line(f"bare lxml loop, {units:,}", bare, units))
                python = measure(f"{fmt}-stream-python", target, units, 1)
                print(line(f"export_{fmt}, {units:,}", python, units, bare["cpu"]))
                peaks.append(python["peak_mib"])
            print(f"  export_{fmt} peak {peaks[0]:.1f} -> {peaks[1]:.1f} MiB")

        print("xliff, two target locales (one file element per locale)")
        try:
            import movra.data.targets  # noqa: F401
        except ImportError:
            print("  skipped: movra.data.targets is not part of this build yet")
            return
        for shape in ("targets", "targetsstream"):
            figures = measure(f"xliff-{shape}-python", target, count, 1)
            label = "streamed (spooled split)" if shape.endswith("stream") else "whole (split)"
            print(line(f"export_xliff, {label}", figures, count))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
