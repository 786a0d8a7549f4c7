"""Whole-file imports of TMX and XLIFF 1.2 next to translate-toolkit and a plain lxml loop.

Inputs: a generated TMX file and a generated XLIFF 1.2 file of N units (default 100,000)
and of N times --scale (default 10). Units have a source and one German target; every
third one holds a printf placeholder, every twentieth an inline code pair, every
twentieth a property (TMX) or a note (XLIFF).

Each row runs in a fresh child process, so that each has its own peak memory (VmHWM) and
CPU time; imports and one warm-up run over a small file of the same kind stay outside the
clock, on every side:

  - import_tmx / import_xliff with the progress display (the default) and with
    progress=False (the native whole-file load, where the codec takes the file);
  - stream_tmx, drained; these movra rows read every field of every unit and end with
    ratio = translate-toolkit CPU / movra CPU (> 1: movra faster);
  - lxml iterparse: an ``iterparse`` loop that builds a mapping of unit id to ``Data``
    (source and target texts only: less than movra builds, so no ratio) and clears each
    element;
  - translate-toolkit's ``tmxfile`` / ``xlifffile``: parse, then read every unit's texts,
    notes, locations and context; run by the Python of build/peers-venv
    (scripts/peers-venv);
  - the split of the default import: native records read (reader), the reader's raw units
    (conversion to ``Data``), the projected units (projection), and the whole import
    (collection into the document).

Run: PYTHONPATH=src .venv/bin/python bench/bench_import.py [units] [--scale 10] [--formats tmx,xliff]
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from measure import RATIO_LEGEND, Clock, peak_mib, ratio, read_items, read_toolkit_units

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"

TMX_HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">'
    '<header srclang="en" adminlang="en" datatype="plaintext" segtype="sentence"'
    ' o-tmf="bench" creationtool="bench" creationtoolversion="1"/><body>\n'
)
XLIFF_HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="bench.txt" datatype="plaintext" source-language="en"'
    ' target-language="de"><body>\n'
)


def texts(i: int) -> tuple[str, str]:
    if i % 20 == 7:
        return (
            f'Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> to keep file {i}',
            f'Dr\u00fccken Sie <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept> f\u00fcr Datei {i}',
        )
    if i % 3 == 0:
        return f"Copied %s of file {i} to the folder", f"%s von Datei {i} in den Ordner kopiert"
    return (
        f"Message number {i} with a few more words",
        f"Nachricht Nummer {i} mit ein paar W\u00f6rtern",
    )


def xliff_inline(text: str) -> str:
    return text.replace('<bpt i="1">&lt;b&gt;</bpt>', '<bpt id="1">&lt;b&gt;</bpt>').replace(
        '<ept i="1">&lt;/b&gt;</ept>', '<ept id="1">&lt;/b&gt;</ept>'
    )


def generate_tmx(path: Path, units: int) -> None:
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(TMX_HEADER)
        for i in range(units):
            source, target = texts(i)
            prop = f'<prop type="x-project">p{i % 7}</prop>' if i % 20 == 11 else ""
            out.write(
                f'<tu tuid="u{i}">{prop}<tuv xml:lang="en"><seg>{source}</seg></tuv>'
                f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>\n'
            )
        out.write("</body></tmx>\n")


def generate_xliff(path: Path, units: int) -> None:
    with path.open("w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(XLIFF_HEADER)
        for i in range(units):
            source, target = (xliff_inline(text) for text in texts(i))
            note = f"<note>Context {i % 7}</note>" if i % 20 == 11 else ""
            out.write(
                f'<trans-unit id="u{i}"><source>{source}</source>'
                f'<target state="translated">{target}</target>{note}</trans-unit>\n'
            )
        out.write("</body></file></xliff>\n")


# ---- child side ----------------------------------------------------------------


def run_import_tmx(path: str) -> int:
    from movra.importers import import_tmx

    return read_items(import_tmx(path).data.items())[0]


def run_import_tmx_off(path: str) -> int:
    from movra.importers import import_tmx

    return read_items(import_tmx(path, progress=False).data.items())[0]


def run_stream_tmx(path: str) -> int:
    from movra.importers import stream_tmx

    return read_items(stream_tmx(path).items)[0]


def run_import_xliff(path: str) -> int:
    from movra.importers import import_xliff

    return read_items(import_xliff(path).data.items())[0]


def run_import_xliff_off(path: str) -> int:
    from movra.importers import import_xliff

    return read_items(import_xliff(path, progress=False).data.items())[0]


def run_records(path: str) -> int:
    from movra.parsers.interchange import iter_native_records, open_native_reader

    fmt = "tmx" if path.endswith(".tmx") else "xliff"
    return sum(1 for _ in iter_native_records(open_native_reader(path, fmt)))


def _extractor(path: str):
    if path.endswith(".tmx"):
        from movra.parsers.tmx.extraction import TmxExtractor

        return TmxExtractor(path)
    from movra.parsers.xliff.extraction import XliffExtractor

    extractor = XliffExtractor(path)
    extractor._initialize_from_file()
    return extractor


def run_raw_units(path: str) -> int:
    return sum(1 for _ in _extractor(path)._extract())


def run_projected(path: str) -> int:
    return sum(1 for _ in _extractor(path).extract())


def run_lxml(path: str) -> int:
    from lxml import etree

    from movra.data.structure import Data, TargetData

    xml_lang = "{http://www.w3.org/XML/1998/namespace}lang"
    units: dict[str, Data] = {}
    if path.endswith(".tmx"):
        for _event, tu in etree.iterparse(path, events=("end",), tag="tu", resolve_entities=False):
            source = ""
            targets: dict[str, TargetData] = {}
            for tuv in tu.iterfind("tuv"):
                seg = tuv.find("seg")
                text = "".join(seg.itertext()) if seg is not None else ""
                lang = tuv.get(xml_lang) or ""
                if lang == "en":
                    source = text
                else:
                    targets[lang] = TargetData(text=text)
            units[tu.get("tuid") or ""] = Data(source=source, targets=targets)
            tu.clear()
            while tu.getprevious() is not None:
                del tu.getparent()[0]
        return read_items(units.items())[0]
    ns = "{urn:oasis:names:tc:xliff:document:1.2}"
    tag = ns + "trans-unit"
    for _event, unit in etree.iterparse(path, events=("end",), tag=tag, resolve_entities=False):
        source_element = unit.find(ns + "source")
        target_element = unit.find(ns + "target")
        source = "".join(source_element.itertext()) if source_element is not None else ""
        target = "".join(target_element.itertext()) if target_element is not None else None
        units[unit.get("id") or ""] = Data(source=source, target=target)
        unit.clear()
        while unit.getprevious() is not None:
            del unit.getparent()[0]
    return read_items(units.items())[0]


def run_toolkit(path: str) -> int:
    if path.endswith(".tmx"):
        from translate.storage.tmx import tmxfile as store_class
    else:
        from translate.storage.xliff import xlifffile as store_class
    with open(path, "rb") as stream:
        store = store_class.parsefile(stream)
    units = [unit for unit in store.units if not unit.isheader()]
    read_toolkit_units(units)
    return len(units)


PRELOAD = {
    "toolkit": "translate.storage.xliff",
    "lxml": "movra.data.structure",
}
RUNNERS = {
    "import_tmx": run_import_tmx,
    "import_tmx_off": run_import_tmx_off,
    "stream_tmx": run_stream_tmx,
    "import_xliff": run_import_xliff,
    "import_xliff_off": run_import_xliff_off,
    "records": run_records,
    "raw": run_raw_units,
    "projected": run_projected,
    "lxml": run_lxml,
    "toolkit": run_toolkit,
}


def child(kind: str, path: str) -> None:
    # Modules are loaded before the clock starts.
    importlib.import_module(PRELOAD.get(kind, "movra.importers"))
    importlib.import_module("translate.storage.tmx" if kind == "toolkit" else "lxml.etree")
    with tempfile.TemporaryDirectory(prefix="movra-bench-warm-") as folder:
        warm = Path(folder) / Path(path).name
        (generate_tmx if path.endswith(".tmx") else generate_xliff)(warm, 20)
        RUNNERS[kind](str(warm))
    with Clock() as clock:
        count = RUNNERS[kind](path)
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------

TMX_ROWS = [
    ("import_tmx", "import_tmx"),
    ("import_tmx progress=False", "import_tmx_off"),
    ("stream_tmx, drained", "stream_tmx"),
    ("lxml iterparse", "lxml"),
    ("toolkit tmxfile", "toolkit"),
    ("split: native records", "records"),
    ("split: raw units", "raw"),
    ("split: projected units", "projected"),
]
XLIFF_ROWS = [
    ("import_xliff", "import_xliff"),
    ("import_xliff progress=False", "import_xliff_off"),
    ("lxml iterparse", "lxml"),
    ("toolkit xlifffile", "toolkit"),
    ("split: native records", "records"),
    ("split: raw units", "raw"),
    ("split: projected units", "projected"),
]
NEEDS_XLIFF_READER = {"import_xliff", "import_xliff_off", "raw", "projected"}


def measure(kind: str, path: Path) -> dict[str, float]:
    python = str(PEERS_PYTHON) if kind == "toolkit" else sys.executable
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        (str(ROOT / "src"), str(ROOT / "bench"), env.get("PYTHONPATH", ""))
    )
    out = subprocess.run(
        [python, __file__, "--child", kind, str(path)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def xliff_reader_available() -> bool:
    try:
        return importlib.util.find_spec("movra.parsers.xliff.extraction") is not None
    except ModuleNotFoundError:
        return False


def report(label: str, path: Path, rows: list[tuple[str, str]], peers: bool) -> None:
    size = path.stat().st_size
    print(f"\n{label}: {size / 1e6:.1f} MB; {RATIO_LEGEND}")
    results: dict[str, dict[str, float]] = {}
    for name, kind in rows:
        if kind == "toolkit" and not peers:
            print(f"  {name:28s} skipped: no peers virtualenv")
            continue
        if kind in NEEDS_XLIFF_READER and not path.name.endswith(".tmx"):
            if not xliff_reader_available():
                print(f"  {name:28s} waits for the XLIFF reader")
                continue
        results[kind] = measure(kind, path)
    toolkit = results.get("toolkit")
    for name, kind in rows:
        r = results.get(kind)
        if r is None:
            continue
        rate = r["count"] / max(r["cpu"], 1e-9)
        versus = ""
        if kind.startswith(("import_", "stream_")) and toolkit:
            versus = f"ratio {ratio(toolkit['cpu'], r['cpu'])}"
        elif kind == "lxml":
            versus = "(texts only, no ratio)"
        print(
            f"  {name:28s} {int(r['count']):>9d} units cpu {r['cpu']:8.2f} s wall {r['seconds']:8.2f} s"
            f" {rate:>10.0f} units/s  peak {r['peak_kib'] / 1024:8.1f} MiB  {versus}".rstrip()
        )
    whole = results.get("import_tmx") or results.get("import_xliff")
    if all(kind in results for kind in ("records", "raw", "projected")) and whole:
        reader = results["records"]["cpu"]
        conversion = results["raw"]["cpu"] - reader
        projection = results["projected"]["cpu"] - results["raw"]["cpu"]
        collection = whole["cpu"] - results["projected"]["cpu"]
        print(
            f"  default import split, CPU: reader {reader:.2f} s, conversion {conversion:.2f} s, "
            f"projection {projection:.2f} s, collection and the unit reads {collection:.2f} s"
        )


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=100_000)
    parser.add_argument("--scale", type=int, default=10, help="also files this many times larger")
    parser.add_argument("--formats", default="tmx,xliff", help="comma-separated: tmx, xliff")
    args = parser.parse_args()
    formats = set(args.formats.split(","))

    peers = PEERS_PYTHON.exists() or (
        subprocess.run([str(ROOT / "scripts" / "peers-venv")], check=False).returncode == 0
    )
    if not peers:
        print("peers virtualenv not available: translate-toolkit rows skipped")
    with tempfile.TemporaryDirectory(prefix="movra-bench-import-") as tmp:
        folder = Path(tmp)
        scales = [1] if args.scale <= 1 else [1, args.scale]
        for scale in scales:
            units = args.units * scale
            if "tmx" in formats:
                tmx_path = folder / f"units-{units}.tmx"
                generate_tmx(tmx_path, units)
                report(f"TMX, {units} units", tmx_path, TMX_ROWS, peers)
                tmx_path.unlink()
            if "xliff" in formats:
                xliff_path = folder / f"units-{units}.xlf"
                generate_xliff(xliff_path, units)
                report(f"XLIFF 1.2, {units} units", xliff_path, XLIFF_ROWS, peers)
                xliff_path.unlink()


if __name__ == "__main__":
    main()
