"""The JSON i18n exporter and regenerator next to a pipeline on the json module.

Inputs: a held document of N units (default 200,000, and --scale times more; three-part
keys "sectionS.groupG.keyK" with their "json_path", one target locale "de", or four for
the four-file rows) and the reader benchmark's nested key file of N keys
(`bench_json_i18n_read.generate`), with the same tree under one "en" root for the
multilingual rows.

Each side of a row runs in a child process of its own, the two side by side in the same
run. Each child builds the held document before its clock starts (both sides start from
it) and imports what it uses before it too; inside the clock each side does the whole
job and no more:

  - export nested / flat, 1 or 4 files: `export_json_i18n` of the held document; the
    peer walks the same units, reads each one's "json_path", source and target, builds
    the same dict (nested by the key path, or flat) per locale and `json.dump`s it with
    indent 2 and non-ASCII as itself;
  - regenerate single-language / multilingual: `regenerate_json_i18n` of the held
    document over the key file; the peer maps each unit's key path to its German text,
    `json.load`s the key file, replaces each string found in the map ("de" cloned from
    the "en" root for the multilingual file) and `json.dump`s it the same way;
  - translate-toolkit's `jsonl10n.JsonNestedFile` (build/peers-venv) parsing and
    serialising the key file, for comparison only (no ratio).

Each line: CPU and wall time and peak memory (VmHWM of the child's own process) of both
sides, and ratio = peer CPU time / movra CPU time (above 1: movra is faster).

Run: PYTHONPATH=src .venv/bin/python bench/bench_json_i18n_write.py [units] [--scale 5]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
LOCALES = ("de", "fr", "it", "es")

sys.path.insert(0, str(Path(__file__).resolve().parent))

from measure import Clock, peak_mib, ratio  # noqa: E402


def key_path(index: int) -> tuple[str, str, str]:
    """The key path of the reader benchmark's file for its index-th key."""
    return f"section{index // 100}", f"group{index // 10 % 10}", f"key{index % 10}"


def text(index: int, language: str) -> str:
    if index % 10 == 3:
        return f"Gr\u00fc\u00dfe {index} f\u00fcr {language} \u2014 caf\u00e9"
    if index % 10 == 7:
        return f'Say "hello" to {index}\n\tin {language}'
    return f"Message number {index} in {language} with a few words"


def held_document(count: int, locales: tuple[str, ...], prefix: tuple[str, ...] = ()):  # type: ignore[no-untyped-def]
    """The document both sides start from, held in memory."""
    from movra.data.structure import BaseStructure, Data, TargetData

    data = {}
    for index in range(count):
        path = (*prefix, *key_path(index))
        data[".".join(path)] = Data(
            text(index, "en"),
            targets={locale: TargetData(text(index, locale)) for locale in locales},
            extensions={
                "input_format": "json_i18n",
                "json_path": json.dumps(list(path), ensure_ascii=False),
            },
        )
    return BaseStructure(
        data=data,
        source_locale="en",
        target_locale=locales[0] if len(locales) == 1 else None,
        target_locales=locales,
    )


# ---- child side ----------------------------------------------------------------


def prepare_export(count: int, folder: str, nested: bool, files: int):  # type: ignore[no-untyped-def]
    from movra.exporters.json_i18n import export_json_i18n

    locales = ("de",) if files == 1 else LOCALES
    document = held_document(count, locales)
    target = Path(folder) / ("movra.json" if files == 1 else "movra")

    def run() -> None:
        export_json_i18n(document, target, nested)

    return run


def prepare_json_export(count: int, folder: str, nested: bool, files: int):  # type: ignore[no-untyped-def]
    locales = ("de",) if files == 1 else LOCALES
    document = held_document(count, locales)

    def run() -> None:
        trees: dict[str, dict] = {locale: {} for locale in locales}
        for key, unit in document.data.items():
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
            with open(Path(folder) / f"json-{locale}.json", "w", encoding="utf-8") as out:
                json.dump(tree, out, indent=2, ensure_ascii=False)
                out.write("\n")

    return run


def prepare_regen(count: int, folder: str, multilingual: bool):  # type: ignore[no-untyped-def]
    from movra.exporters.json_i18n_regen import regenerate_json_i18n

    document = held_document(count, ("de",), ("en",) if multilingual else ())
    source = Path(folder) / ("all.json" if multilingual else "en.json")

    def run() -> None:
        regenerate_json_i18n(document, source, Path(folder) / "movra-regen.json")

    return run


def replaced(value: object, path: tuple[str, ...], translations: dict) -> object:
    if isinstance(value, dict):
        return {name: replaced(item, (*path, name), translations) for name, item in value.items()}
    if isinstance(value, list):
        return [replaced(item, path, translations) for item in value]
    if isinstance(value, str):
        return translations.get(path, value)
    return value


def prepare_json_regen(count: int, folder: str, multilingual: bool):  # type: ignore[no-untyped-def]
    prefix = ("en",) if multilingual else ()
    document = held_document(count, ("de",), prefix)
    source = Path(folder) / ("all.json" if multilingual else "en.json")

    def run() -> None:
        translations = {}
        for unit in document.data.values():
            path = tuple(json.loads(unit.extensions["json_path"])[len(prefix) :])
            translations[path] = unit.targets["de"].text
        with open(source, encoding="utf-8-sig") as stream:
            tree = json.load(stream)
        if multilingual:
            tree["de"] = replaced(tree["en"], (), translations)
        else:
            tree = replaced(tree, (), translations)
        with open(Path(folder) / "json-regen.json", "w", encoding="utf-8") as out:
            json.dump(tree, out, indent=2, ensure_ascii=False)
            out.write("\n")

    return run


def prepare_toolkit(count: int, folder: str):  # type: ignore[no-untyped-def]
    from translate.storage.jsonl10n import JsonNestedFile

    def run() -> None:
        with open(Path(folder) / "en.json", "rb") as stream:
            store = JsonNestedFile(stream)
        for unit in store.units:
            unit.target = unit.source
        with open(Path(folder) / "toolkit.json", "wb") as out:
            store.serialize(out)

    return run


SIDES = {
    "nested-1": (
        lambda n, f: prepare_export(n, f, True, 1),
        lambda n, f: prepare_json_export(n, f, True, 1),
    ),
    "nested-4": (
        lambda n, f: prepare_export(n, f, True, 4),
        lambda n, f: prepare_json_export(n, f, True, 4),
    ),
    "flat-1": (
        lambda n, f: prepare_export(n, f, False, 1),
        lambda n, f: prepare_json_export(n, f, False, 1),
    ),
    "flat-4": (
        lambda n, f: prepare_export(n, f, False, 4),
        lambda n, f: prepare_json_export(n, f, False, 4),
    ),
    "regen": (
        lambda n, f: prepare_regen(n, f, False),
        lambda n, f: prepare_json_regen(n, f, False),
    ),
    "regen-multi": (
        lambda n, f: prepare_regen(n, f, True),
        lambda n, f: prepare_json_regen(n, f, True),
    ),
    "toolkit": (None, prepare_toolkit),
}


def child(row: str, side: str, count: int, folder: str) -> None:
    movra_side, peer_side = SIDES[row]
    run = (movra_side if side == "movra" else peer_side)(count, folder)
    with Clock() as clock:
        run()
    print(json.dumps({"seconds": clock.wall, "cpu": clock.cpu, "peak_mib": peak_mib()}))


# ---- parent side ---------------------------------------------------------------

ROWS = [
    ("export nested, 1 file", "nested-1"),
    ("export nested, 4 files", "nested-4"),
    ("export flat, 1 file", "flat-1"),
    ("export flat, 4 files", "flat-4"),
    ("regen single-language", "regen"),
    ("regen multilingual", "regen-multi"),
]


def start(row: str, side: str, count: int, folder: Path, python: Path | None = None):  # type: ignore[no-untyped-def]
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    command = [str(python or sys.executable), __file__, "--child", row, side, str(count)]
    return subprocess.Popen([*command, str(folder)], stdout=subprocess.PIPE, text=True, env=env)


def result(process) -> dict[str, float]:  # type: ignore[no-untyped-def]
    out, _ = process.communicate()
    if process.returncode:
        raise RuntimeError(f"child failed: {process.args}")
    return json.loads(out)


def side_text(r: dict[str, float]) -> str:
    return f"cpu {r['cpu']:6.2f} s wall {r['seconds']:6.2f} s peak {r['peak_mib']:7.1f} MiB"


def report(count: int, folder: Path, peers: bool) -> None:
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
    for name, row in ROWS:
        # Side by side: both children run at once, each in its own process.
        movra_run = start(row, "movra", count, folder)
        peer_run = start(row, "peer", count, folder)
        movra, peer = result(movra_run), result(peer_run)
        print(
            f"  {name:24s} ratio {ratio(peer['cpu'], movra['cpu'])}  "
            f"movra {side_text(movra)} | json {side_text(peer)}"
        )
    if peers:
        toolkit = result(start("toolkit", "peer", count, folder, PEERS_PYTHON))
        print(f"  {'toolkit JsonNestedFile':24s}              {side_text(toolkit)}")
    else:
        print("  toolkit JsonNestedFile skipped (no peers virtualenv)")
    for name in ("en.json", "all.json"):
        (folder / name).unlink()


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=200_000)
    parser.add_argument(
        "--scale", type=int, default=5, help="also a document this many times larger"
    )
    args = parser.parse_args()
    peers = PEERS_PYTHON.exists()
    scales = [1] if args.scale <= 1 else [1, args.scale]
    for scale in scales:
        with tempfile.TemporaryDirectory(prefix="movra-bench-json-i18n-write-") as tmp:
            report(args.units * scale, Path(tmp), peers)


if __name__ == "__main__":
    main()
