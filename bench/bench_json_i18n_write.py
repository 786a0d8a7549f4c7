"""Throughput and peak memory of the JSON i18n exporter and regenerator next to the json module.

Inputs: a streaming document of N units (default 100,000; three-part keys
"sectionS.groupG.keyK" with their "json_path", one target locale "de"; with four target
locales for the directory rows) and the reader benchmark's nested key file of N keys
(`bench_json_i18n_read.generate`), and the same k times larger (--scale, default 10).

Each row runs in a fresh child process, so that each has its own peak RSS:

  - export flat / nested, one file: `export_json_i18n` of the streaming document;
  - export flat / nested, four locale files: the same with four target locales;
  - json module: the same dict (flat, or nested by the key path) built from the same
    units, then `json.dump(..., indent=2, ensure_ascii=False)`, once per file;
  - regenerate single-language: the key file with the document's German texts;
  - regenerate multilingual: the same tree under one "en" root, "de" cloned from it;
  - json module: `json.load`, a walk replacing each string found in the translations,
    `json.dump(..., indent=2, ensure_ascii=False)`;
  - translate-toolkit's `jsonl10n.JsonNestedFile` (build/peers-venv) serialising the key
    file it parsed, for comparison only.

Wall and CPU time are given; the ratios and the split are of CPU time, the steadier
figure on a shared machine. The split: units (made and prepared, drained), spool or index
(units stored), tree read (nested rows drained), writing or rewrite (the rest).

Run: PYTHONPATH=src .venv/bin/python bench/bench_json_i18n_write.py [units] [--scale 10]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
LOCALES = ("de", "fr", "it", "es")

sys.path.insert(0, str(Path(__file__).resolve().parent))


def key_path(index: int) -> tuple[str, str, str]:
    """The key path of the reader benchmark's file for its index-th key."""
    return f"section{index // 100}", f"group{index // 10 % 10}", f"key{index % 10}"


def text(index: int, language: str) -> str:
    if index % 10 == 3:
        return f"Gr\u00fc\u00dfe {index} f\u00fcr {language} \u2014 caf\u00e9"
    if index % 10 == 7:
        return f'Say "hello" to {index}\n\tin {language}'
    return f"Message number {index} in {language} with a few words"


def units(count: int, locales: tuple[str, ...], prefix: tuple[str, ...] = ()) -> Iterator:
    from movra.data.structure import Data, TargetData

    for index in range(count):
        path = (*prefix, *key_path(index))
        yield (
            ".".join(path),
            Data(
                text(index, "en"),
                targets={locale: TargetData(text(index, locale)) for locale in locales},
                extensions={
                    "input_format": "json_i18n",
                    "json_path": json.dumps(list(path), ensure_ascii=False),
                },
            ),
        )


def document(count: int, locales: tuple[str, ...], prefix: tuple[str, ...] = ()):  # type: ignore[no-untyped-def]
    from movra.data.structure import StreamingStructure

    return StreamingStructure(
        items=units(count, locales, prefix),
        source_locale="en",
        target_locale=locales[0] if len(locales) == 1 else None,
        target_locales=locales,
    )


# ---- child side ----------------------------------------------------------------


def run_units(count: int, folder: str) -> int:
    from movra.export_projection import prepare_export_document

    prepared = prepare_export_document(document(count, ("de",)), resolve_placeholders=True)
    return sum(1 for _ in prepared.items)


def run_spool(count: int, folder: str, nested: bool, read: bool) -> int:
    from movra.export_projection import prepare_export_document
    from movra.exporters.json_i18n import _JsonExportSpool

    prepared = prepare_export_document(document(count, ("de",)), resolve_placeholders=True)
    with _JsonExportSpool(nested=nested, target_locales=("de",)) as spool:
        for key, unit in prepared.items:
            spool.add(key, unit)
        spool.finish()
        if read:
            return sum(1 for _ in spool.nested_rows("de"))
    return count


def run_export(count: int, folder: str, nested: bool, locales: tuple[str, ...]) -> int:
    from movra.exporters.json_i18n import export_json_i18n

    target = Path(folder) / ("out.json" if len(locales) == 1 else "out")
    export_json_i18n(document(count, locales), target, nested)
    return count


def run_json_export(count: int, folder: str, nested: bool, locales: tuple[str, ...]) -> int:
    trees: dict[str, dict] = {locale: {} for locale in locales}
    for key, unit in units(count, locales):
        path = json.loads(unit.extensions["json_path"])
        for locale in locales:
            value = unit.targets[locale].text or unit.source
            tree = trees[locale]
            if nested:
                for name in path[:-1]:
                    tree = tree.setdefault(name, {})
                tree[path[-1]] = value
            else:
                tree[key] = value
    for locale, tree in trees.items():
        with open(Path(folder) / f"{locale}.json", "w", encoding="utf-8", newline="\n") as out:
            json.dump(tree, out, indent=2, ensure_ascii=False)
            out.write("\n")
    return count


def run_index(count: int, folder: str, multilingual: bool) -> int:
    from movra.exporters.json_i18n_regen import _index_document, _ReplacementIndex

    prefix = ("en",) if multilingual else ()
    with _ReplacementIndex(("de",)) as index:
        _index_document(document(count, ("de",), prefix), index, None)
    return count


def run_regen(count: int, folder: str, multilingual: bool) -> int:
    from movra.exporters.json_i18n_regen import regenerate_json_i18n

    source = Path(folder) / ("all.json" if multilingual else "en.json")
    prefix = ("en",) if multilingual else ()
    regenerate_json_i18n(document(count, ("de",), prefix), source, Path(folder) / "out.json")
    return count


def replaced(value: object, path: tuple[str, ...], translations: dict) -> object:
    if isinstance(value, dict):
        return {name: replaced(item, (*path, name), translations) for name, item in value.items()}
    if isinstance(value, list):
        return [replaced(item, path, translations) for item in value]
    if isinstance(value, str):
        return translations.get(path, value)
    return value


def run_json_regen(count: int, folder: str, multilingual: bool) -> int:
    prefix = ("en",) if multilingual else ()
    translations = {
        tuple(json.loads(unit.extensions["json_path"])[len(prefix) :]): unit.targets["de"].text
        for _, unit in units(count, ("de",), prefix)
    }
    source = Path(folder) / ("all.json" if multilingual else "en.json")
    with open(source, encoding="utf-8-sig") as stream:
        tree = json.load(stream)
    if multilingual:
        tree["de"] = replaced(tree["en"], (), translations)
    else:
        tree = replaced(tree, (), translations)
    with open(Path(folder) / "out.json", "w", encoding="utf-8", newline="\n") as out:
        json.dump(tree, out, indent=2, ensure_ascii=False)
        out.write("\n")
    return count


def run_toolkit(count: int, folder: str) -> int:
    from translate.storage.jsonl10n import JsonNestedFile

    with open(Path(folder) / "en.json", "rb") as stream:
        store = JsonNestedFile(stream)
    for unit in store.units:
        unit.target = unit.source
    with open(Path(folder) / "toolkit.json", "wb") as out:
        store.serialize(out)
    return len(store.units)


RUNNERS = {
    "units": run_units,
    "spool-flat": lambda n, f: run_spool(n, f, False, False),
    "spool-nested": lambda n, f: run_spool(n, f, True, False),
    "tree-read": lambda n, f: run_spool(n, f, True, True),
    "flat": lambda n, f: run_export(n, f, False, ("de",)),
    "nested": lambda n, f: run_export(n, f, True, ("de",)),
    "flat-4": lambda n, f: run_export(n, f, False, LOCALES),
    "nested-4": lambda n, f: run_export(n, f, True, LOCALES),
    "json-flat": lambda n, f: run_json_export(n, f, False, ("de",)),
    "json-nested": lambda n, f: run_json_export(n, f, True, ("de",)),
    "json-flat-4": lambda n, f: run_json_export(n, f, False, LOCALES),
    "json-nested-4": lambda n, f: run_json_export(n, f, True, LOCALES),
    "index": lambda n, f: run_index(n, f, False),
    "regen": lambda n, f: run_regen(n, f, False),
    "index-multi": lambda n, f: run_index(n, f, True),
    "regen-multi": lambda n, f: run_regen(n, f, True),
    "json-regen": lambda n, f: run_json_regen(n, f, False),
    "json-regen-multi": lambda n, f: run_json_regen(n, f, True),
    "toolkit": run_toolkit,
}


def child(kind: str, count: int, folder: str) -> None:
    import importlib

    if kind != "toolkit":  # loaded before the clock starts
        for module in ("movra.exporters.json_i18n", "movra.exporters.json_i18n_regen"):
            importlib.import_module(module)
    else:
        importlib.import_module("translate.storage.jsonl10n")
    start = time.perf_counter()
    cpu = time.process_time()
    done = RUNNERS[kind](count, folder)
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"count": done, "seconds": seconds, "cpu": cpu, "peak_kib": peak_kib}))


# ---- parent side ---------------------------------------------------------------

ROWS = [
    ("units (made, prepared)", "units", None),
    ("spool, flat", "spool-flat", None),
    ("spool, nested", "spool-nested", None),
    ("spool + tree read", "tree-read", None),
    ("export flat, 1 file", "flat", None),
    ("  json module", "json-flat", None),
    ("export nested, 1 file", "nested", None),
    ("  json module", "json-nested", None),
    ("export flat, 4 files", "flat-4", None),
    ("  json module", "json-flat-4", None),
    ("export nested, 4 files", "nested-4", None),
    ("  json module", "json-nested-4", None),
    ("index, single-language", "index", None),
    ("regen single-language", "regen", None),
    ("  json module", "json-regen", None),
    ("index, one root", "index-multi", None),
    ("regen multilingual", "regen-multi", None),
    ("  json module", "json-regen-multi", None),
    ("toolkit JsonNestedFile", "toolkit", PEERS_PYTHON),
]


def measure(kind: str, python: Path | None, count: int, folder: Path) -> dict[str, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run(
        [str(python or sys.executable), __file__, "--child", kind, str(count), str(folder)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    return json.loads(out)


def report(count: int, folder: Path, peers: bool) -> dict[str, dict[str, float]]:
    from bench_json_i18n_read import generate

    generate(folder / "en.json", count, "en")
    with (
        open(folder / "en.json", encoding="utf-8") as source,
        open(folder / "all.json", "w", encoding="utf-8") as whole,
    ):
        whole.write('{"en": ')
        while chunk := source.read(1 << 20):
            whole.write(chunk)
        whole.write("}\n")
    print(f"\n{count} units: key file {(folder / 'en.json').stat().st_size / 1e6:.1f} MB")
    results: dict[str, dict[str, float]] = {}
    for name, kind, python in ROWS:
        if python is not None and not peers:
            print(f"  {name:26s} skipped (no peers virtualenv)")
            continue
        r = measure(kind, python, count, folder)
        results[kind] = r
        print(
            f"  {name:26s} {r['seconds']:8.2f} s {r['count'] / r['seconds']:>10.0f} units/s "
            f"cpu {r['cpu']:8.2f} s peak RSS {r['peak_kib'] / 1024:8.1f} MiB"
        )
    s = {kind: r["cpu"] for kind, r in results.items()}
    print(
        f"  ratios to the json module: flat {s['flat'] / s['json-flat']:.2f}x (goal 1.5x), "
        f"nested {s['nested'] / s['json-nested']:.2f}x (goal 3x), "
        f"flat 4 files {s['flat-4'] / s['json-flat-4']:.2f}x, "
        f"nested 4 files {s['nested-4'] / s['json-nested-4']:.2f}x, "
        f"regen {s['regen'] / s['json-regen']:.2f}x (goal 4x), "
        f"multilingual {s['regen-multi'] / s['json-regen-multi']:.2f}x (goal 4x)"
    )
    units_s = s["units"]
    print(
        f"  nested export split: units {units_s:.2f} s, spool {s['spool-nested'] - units_s:.2f} s, "
        f"tree read {s['tree-read'] - s['spool-nested']:.2f} s, "
        f"writing {s['nested'] - s['tree-read']:.2f} s; flat 4 files: spool "
        f"{s['spool-flat'] - units_s:.2f} s"
    )
    print(
        f"  regen split: index {s['index']:.2f} s (units included), "
        f"inspection and rewrite {s['regen'] - s['index']:.2f} s; multilingual: index "
        f"{s['index-multi']:.2f} s, inspection, spool and rewrite "
        f"{s['regen-multi'] - s['index-multi']:.2f} s"
    )
    for name in ("en.json", "all.json"):
        (folder / name).unlink()
    return results


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=100_000)
    parser.add_argument(
        "--scale", type=int, default=10, help="also a document this many times larger"
    )
    args = parser.parse_args()
    peers = PEERS_PYTHON.exists()
    with tempfile.TemporaryDirectory(prefix="movra-bench-json-i18n-write-") as tmp:
        scales = [1] if args.scale <= 1 else [1, args.scale]
        runs = [report(args.units * scale, Path(tmp), peers) for scale in scales]
    if len(runs) == 2:
        for kind in ("flat", "nested", "nested-4", "regen", "regen-multi"):
            small, large = runs[0][kind]["peak_kib"], runs[1][kind]["peak_kib"]
            print(f"  {kind} peak RSS growth x{args.scale}: {(large / small - 1) * 100:+.1f}%")


if __name__ == "__main__":
    main()
