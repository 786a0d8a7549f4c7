"""Throughput and peak memory of the native PO writer and TMX->PO conversion, next to peers.

Part 1, export: a BaseStructure of N units (default 100,000 and 1,000,000; every fifth entry
a plural of two forms, comments, flags and references on some) written as PO by
  - export_base_po (the native writer),
  - export_po (the main library's PO exporter),
  - polib: the same entries built into a POFile and saved (run by build/peers-venv's Python).
The document (or POFile) is built before the clock starts, and each side writes a small one
first, so that what the first call loads is not timed; each side runs in its own child
process, so that each has its own peak memory (VmHWM, which includes the document; the peak
of the document alone is shown first) and CPU time. Each line ends with ratio = that side's
CPU / the native writer's (> 1: the native writer faster).

Part 2, conversion: the 1,000,000-unit TMX of bench_reader.py (and the same 3x larger),
converted to PO by convert_interchange, next to the native Reader alone in "full" mode on
the same file (batches of 1024).

Run: PYTHONPATH=src .venv/bin/python bench/bench_po_native_write.py [--units 100000 1000000]
     [--tmx-units 1000000] [--scale 3]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_reader import generate_tmx
from measure import RATIO_LEGEND, Clock, peak_mib, ratio

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"


# ---- the entries, the same for every side -------------------------------------------


def entry_specs(units: int):
    """(key, msgid, msgid_plural, translations, comment, flags, reference) per entry."""
    made = 0
    i = 0
    while made < units:
        comment = f"Shown on screen {i}" if i % 3 == 0 else ""
        flags = "python-format" if i % 4 == 0 else ""
        reference = f"app/views_{i % 97}.py:{i % 500 + 1}" if i % 2 == 0 else ""
        if i % 5 == 4 and made + 2 <= units:
            yield (
                f"{i} file",
                f"{i} file",
                f"{i} files",
                (f"{i} Datei", f"{i} Dateien"),
                comment,
                flags,
                reference,
            )
            made += 2
        else:
            yield (
                f"Message number {i}",
                f"Message number {i}",
                "",
                (f"Nachricht Nummer {i}",),
                comment,
                flags,
                reference,
            )
            made += 1
        i += 1


def build_document(units: int):
    from movra.data.structure import BaseStructure, Comment, Data, Plural, TargetData

    data = {}
    for key, msgid, plural, texts, comment, flags, reference in entry_specs(units):
        extensions = {}
        if flags:
            extensions["flags"] = flags
        if reference:
            extensions["references"] = reference
        comments = [Comment(comment)] if comment else []
        if not plural:
            data[key] = Data(
                msgid,
                targets={"de": TargetData(texts[0])},
                comments=comments,
                extensions=extensions,
            )
            continue
        for form, text in enumerate(texts):
            data[f"{key}[{form}]"] = Data(
                plural if form else msgid,
                targets={"de": TargetData(text)},
                plural=Plural(plural, extensions={"gettext_index": str(form)}),
                comments=comments if form == 0 else [],
                extensions=dict(extensions, gettext_index=str(form)),
            )
    metadata = '{"Plural-Forms": "nplurals=2; plural=(n != 1);", "Project-Id-Version": "bench"}'
    return BaseStructure("en", "de", data, ("de",), extensions={"po_metadata_json": metadata})


def build_polib(units: int):
    import polib

    catalogue = polib.POFile(wrapwidth=0)
    catalogue.metadata = {
        "Content-Type": "text/plain; charset=UTF-8",
        "Content-Transfer-Encoding": "8bit",
        "Language": "de",
        "Plural-Forms": "nplurals=2; plural=(n != 1);",
        "Project-Id-Version": "bench",
    }
    for _key, msgid, plural, texts, comment, flags, reference in entry_specs(units):
        entry = polib.POEntry(msgid=msgid, comment=comment, flags=[flags] if flags else [])
        if reference:
            path, line = reference.rsplit(":", 1)
            entry.occurrences = [(path, line)]
        if plural:
            entry.msgid_plural = plural
            entry.msgstr_plural = dict(enumerate(texts))
        else:
            entry.msgstr = texts[0]
        catalogue.append(entry)
    return catalogue


# ---- child side ----------------------------------------------------------------


def child(kind: str, argument: str, out: str) -> None:
    if kind in ("native", "export_po", "document"):
        from movra._movra_native import export_base_po
        from movra.exporters.po import export_po

        write = {"native": export_base_po, "export_po": export_po}.get(kind)
        if write is not None:
            write(build_document(10), out)  # warm-up
        document = build_document(int(argument))
        with Clock() as clock:
            if write is not None:
                write(document, out)
    elif kind == "polib":
        build_polib(10).save(out)  # warm-up
        catalogue = build_polib(int(argument))
        with Clock() as clock:
            catalogue.save(out)
    elif kind == "reader":
        from movra._movra_native import Reader

        with Clock() as clock:
            reader = Reader(argument, "tmx", mode="full")
            while reader.read_batch(1024):
                pass
            reader.close()
    else:
        from movra._movra_native import convert_interchange

        with Clock() as clock:
            convert_interchange(argument, out, "tmx", "po", None, "de-DE")
    size = os.path.getsize(out) if os.path.exists(out) else 0
    figures = {"seconds": clock.wall, "cpu": clock.cpu, "bytes": size}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, argument: str, out: Path) -> dict[str, float]:
    python = str(PEERS_PYTHON) if kind == "polib" else sys.executable
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "src"), str(ROOT / "bench")])
    result = subprocess.run(
        [python, __file__, "--child", kind, argument, str(out)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    return json.loads(result)


def line(label: str, r: dict[str, float], size: float, extra: str = "") -> None:
    print(
        f"  {label:18s} cpu {r['cpu']:8.2f} s wall {r['seconds']:8.2f} s"
        f" {size / max(r['cpu'], 1e-9) / 1e6:8.1f} MB/s peak {r['peak_kib'] / 1024:8.1f} MiB {extra}"
    )


def export_rows(units: int, folder: Path, peers: bool) -> None:
    print(f"\nexport of {units:,} units; {RATIO_LEGEND}")
    rows = {}
    for kind in ("document", "native", "export_po", "polib"):
        if kind == "polib" and not peers:
            continue
        rows[kind] = measure(kind, str(units), folder / f"{kind}.po")
    size = rows["native"]["bytes"]
    print(f"  document alone: peak RSS {rows.pop('document')['peak_kib'] / 1024:8.1f} MiB")
    for kind, r in rows.items():
        versus = "" if kind == "native" else f"ratio {ratio(r['cpu'], rows['native']['cpu'])}"
        line(kind, r, size, versus)


def conversion_rows(units: int, scale: int, folder: Path) -> None:
    print()
    for factor in sorted({1, scale}):
        path = folder / f"reader-{factor}.tmx"
        generate_tmx(path, units * factor)
        size = path.stat().st_size
        print(f"TMX of {units * factor:,} units, {size / 1e6:.0f} MB")
        reader = measure("reader", str(path), folder / "unused")
        converted = measure("convert", str(path), folder / "out.po")
        line("Reader full", reader, size)
        line(
            "TMX->PO",
            converted,
            size,
            f"{converted['cpu'] / reader['cpu']:4.2f}x the Reader's CPU time",
        )
        path.unlink()


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--units", type=int, nargs="*", default=[100_000, 1_000_000])
    parser.add_argument("--tmx-units", type=int, default=1_000_000)
    parser.add_argument("--scale", type=int, default=3)
    args = parser.parse_args()
    peers = PEERS_PYTHON.exists()
    if not peers:
        print("build/peers-venv is missing: the polib rows are left out")
    with tempfile.TemporaryDirectory(prefix="movra-bench-po-write-") as tmp:
        folder = Path(tmp)
        for units in args.units:
            export_rows(units, folder, peers)
        if args.tmx_units:
            conversion_rows(args.tmx_units, args.scale, folder)


if __name__ == "__main__":
    main()
