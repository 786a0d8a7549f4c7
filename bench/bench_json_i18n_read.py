"""Throughput and peak memory of the JSON i18n reader next to the json module and peers.

Inputs: generated nested key files of N keys (default 100,000; three levels: sections of
ten groups of ten keys; every tenth text non-ASCII, every tenth holding escapes) and the
same k times larger (--scale, default 10), each with one target file of the same shape.

Each row runs in a fresh child process, so that each has its own peak RSS:

  - iter_string_leaves: the streaming leaf walk of the source, drained;
  - json.load + dict walk: the same leaves from the json module;
  - walks + index: both walks through the target index (targets stored, source keyed,
    targets looked up per key), no units built;
  - stream_json_i18n: the streaming document with the target file, drained; and the same
    with include_tags=True (the projection that keeps inline codes as tags);
  - json-module pipeline: both files loaded, the target looked up per key, the same
    `Data` (same "json_path" encoder) through `project_items`; and the same again with
    "json_path" made by `json.dumps(list(path), ensure_ascii=False)`: the peer of
    stream_json_i18n and import_json_i18n;
  - import_json_i18n(progress=False): the whole document held;
  - ijson.parse (C backend; build/ijson-venv, made with pip on first use) and
    translate-toolkit's `jsonl10n.JsonNestedFile` (build/peers-venv, the source file only),
    for comparison only.

Every side that builds units reads every field of every unit. Wall and CPU time are given;
the ratios (the peer's CPU time over movra's, > 1: movra faster) and the split are of CPU
time, the steadier figure on a shared machine; peak RSS is each child's own VmHWM. Imports
are loaded before the clock on both sides. The leaf walks compare with json.load + walk;
the readers that build units with the json-module pipeline, which builds the same units
(include_tags=True projects more, so it has no ratio). The split of stream_json_i18n: walks (two leaf walks), index
(walks + index less the walks), `Data` and projection (the rest).

Run: PYTHONPATH=src .venv/bin/python bench/bench_json_i18n_read.py [keys] [--scale 10]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path

from measure import Clock, peak_mib, ratio, read_items, read_toolkit_units

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
IJSON_VENV = ROOT / "build" / "ijson-venv"
IJSON_PYTHON = IJSON_VENV / "bin" / "python"


def generate(path: Path, keys: int, language: str) -> None:
    """A nested key file: "sectionS" > "groupG" > "keyK", ten groups of ten keys each."""
    with path.open("w", encoding="utf-8", newline="", buffering=1 << 20) as out:
        out.write("{")
        written = 0
        section = 0
        while written < keys:
            out.write(("," if section else "") + f'\n  "section{section}": {{')
            for group in range(10):
                if written >= keys:
                    break
                out.write(("," if group else "") + f'\n    "group{group}": {{')
                for key in range(10):
                    if written >= keys:
                        break
                    if written % 10 == 3:
                        text = f"Gr\u00fc\u00dfe {written} f\u00fcr {language} \u2014 caf\u00e9"
                    elif written % 10 == 7:
                        text = f'Say "hello" to {written}\n\tin {language}'
                    else:
                        text = f"Message number {written} in {language} with a few words"
                    value = json.dumps(text, ensure_ascii=written % 20 == 7)
                    out.write(("," if key else "") + f'\n      "key{key}": {value}')
                    written += 1
                out.write("\n    }")
            out.write("\n  }")
            section += 1
        out.write("\n}\n")


# ---- child side ----------------------------------------------------------------


def dict_leaves(value: dict, path: tuple[str, ...] = ()) -> Iterator[tuple[tuple[str, ...], str]]:
    for name, item in value.items():
        if isinstance(item, dict):
            yield from dict_leaves(item, (*path, name))
        elif isinstance(item, str):
            yield (*path, name), item


def run_walk(source: str, target: str) -> int:
    from movra.parsers.json_i18n.streaming import iter_string_leaves

    return sum(1 for _ in iter_string_leaves(source))


def run_json_walk(source: str, target: str) -> int:
    with open(source, encoding="utf-8-sig") as stream:
        document = json.load(stream)
    return sum(1 for _ in dict_leaves(document))


def run_index(source: str, target: str) -> int:
    from movra.parsers.json_i18n.extraction import _JsonI18nIndex

    count = 0
    with _JsonI18nIndex() as index:
        index.add_target_file("de", target)
        targets_for = index.targets_for
        for key, _, _ in index.iter_source_file(source):
            targets_for(key)
            count += 1
    return count


def run_stream(source: str, target: str) -> int:
    from movra.importers import stream_json_i18n

    document = stream_json_i18n(source, "", None, target)
    return read_items(document.items)[0]


def run_stream_tags(source: str, target: str) -> int:
    from movra.importers import stream_json_i18n

    document = stream_json_i18n(source, "", None, target, include_tags=True)
    return read_items(document.items)[0]


def run_json_pipeline(source: str, target: str) -> int:
    from movra.parsers.json_i18n.extraction import _encode_path

    return json_pipeline(source, target, _encode_path)


def run_json_pipeline_dumps(source: str, target: str) -> int:
    return json_pipeline(source, target, lambda path: json.dumps(list(path), ensure_ascii=False))


def json_pipeline(source: str, target: str, encode_path) -> int:  # type: ignore[no-untyped-def]
    from movra.data.structure import Data, Meta, TranslationStatus
    from movra.parsers.projection import project_items
    from movra.types.content import TagSyntax, UnsupportedTagPolicy

    with open(source, encoding="utf-8-sig") as stream:
        source_document = json.load(stream)
    with open(target, encoding="utf-8-sig") as stream:
        targets = {".".join(path): text for path, text in dict_leaves(json.load(stream))}

    def items() -> Iterator[tuple[str, Data]]:
        for path, text in dict_leaves(source_document):
            key = ".".join(path)
            found = targets.get(key)
            yield (
                key,
                Data(
                    source=text,
                    target=found,
                    targets={},
                    meta=Meta(),
                    status=TranslationStatus.TRANSLATED if found else TranslationStatus.NEW,
                    extensions={"input_format": "json_i18n", "json_path": encode_path(path)},
                ),
            )

    projected = project_items(
        items(),
        include_tags=False,
        tag_syntax=TagSyntax.NATIVE,
        native_syntax=TagSyntax.HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
    )
    return read_items(projected)[0]


def run_import(source: str, target: str) -> int:
    from movra.importers import import_json_i18n

    document = import_json_i18n(source, "", None, target, progress=False)
    return read_items(document.data.items())[0]


def run_ijson(source: str, target: str) -> int:
    import ijson

    with open(source, "rb") as stream:
        return sum(1 for _, event, _ in ijson.parse(stream) if event == "string")


def run_toolkit(source: str, target: str) -> int:
    from translate.storage.jsonl10n import JsonNestedFile

    with open(source, "rb") as stream:
        store = JsonNestedFile(stream)
    read_toolkit_units(store.units)
    return len(store.units)


PRELOAD = {
    "walk": "movra.parsers.json_i18n.extraction",
    "index": "movra.parsers.json_i18n.extraction",
    "stream": "movra.importers",
    "stream-tags": "movra.importers",
    "json-pipeline": "movra.parsers.json_i18n.extraction",
    "json-dumps": "movra.parsers.json_i18n.extraction",
    "import": "movra.importers",
    "ijson": "ijson",
    "toolkit": "translate.storage.jsonl10n",
}
RUNNERS = {
    "walk": run_walk,
    "json-walk": run_json_walk,
    "index": run_index,
    "stream": run_stream,
    "stream-tags": run_stream_tags,
    "json-pipeline": run_json_pipeline,
    "json-dumps": run_json_pipeline_dumps,
    "import": run_import,
    "ijson": run_ijson,
    "toolkit": run_toolkit,
}


def child(kind: str, source: str, target: str) -> None:
    import importlib

    if kind in PRELOAD:  # loaded before the clock starts
        importlib.import_module(PRELOAD[kind])
    if kind in ("stream", "stream-tags", "json-pipeline", "json-dumps", "import"):
        importlib.import_module("movra.parsers.json_i18n.extraction")
        importlib.import_module("movra.parsers.projection")
    with Clock() as clock:
        count = RUNNERS[kind](source, target)
    figures = {"count": count, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_kib": round(peak_mib() * 1024)}))


# ---- parent side ---------------------------------------------------------------

ROWS = [
    ("iter_string_leaves", "walk", None),
    ("json.load + dict walk", "json-walk", None),
    ("walks + index", "index", None),
    ("stream_json_i18n", "stream", None),
    ("  include_tags=True", "stream-tags", None),
    ("json-module pipeline", "json-pipeline", None),
    ("  with json.dumps paths", "json-dumps", None),
    ("import_json_i18n", "import", None),
    ("ijson.parse (C)", "ijson", IJSON_PYTHON),
    ("toolkit JsonNestedFile", "toolkit", PEERS_PYTHON),
]


def ensure_ijson() -> bool:
    if not IJSON_PYTHON.exists():
        made = subprocess.run([sys.executable, "-m", "venv", str(IJSON_VENV)], check=False)
        if made.returncode != 0:
            return False
    installed = subprocess.run(
        [str(IJSON_PYTHON), "-m", "pip", "install", "-q", "ijson"], check=False
    )
    return installed.returncode == 0


def measure(kind: str, python: Path | None, source: Path, target: Path) -> dict[str, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run(
        [str(python or sys.executable), __file__, "--child", kind, str(source), str(target)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    return json.loads(out)


def report(keys: int, folder: Path, available: dict[Path, bool]) -> dict[str, dict[str, float]]:
    source = folder / f"en-{keys}.json"
    target = folder / f"de-{keys}.json"
    generate(source, keys, "en")
    generate(target, keys, "de")
    size = source.stat().st_size
    print(f"\n{keys} keys: source {size / 1e6:.1f} MB, target {target.stat().st_size / 1e6:.1f} MB")
    results: dict[str, dict[str, float]] = {}
    for name, kind, python in ROWS:
        if python is not None and not available.get(python, False):
            print(f"  {name:24s} skipped (no {python.parent.parent.name})")
            continue
        r = measure(kind, python, source, target)
        results[kind] = r
        print(
            f"  {name:24s} {r['count']:>9d} keys {r['seconds']:8.2f} s "
            f"{r['count'] / r['seconds']:>10.0f} keys/s cpu {r['cpu']:8.2f} s "
            f"peak RSS {r['peak_kib'] / 1024:8.1f} MiB"
        )
    cpu = {kind: r["cpu"] for kind, r in results.items()}
    walk = cpu["walk"]
    walks = 2 * walk
    index = cpu["index"] - walks
    rest = cpu["stream"] - cpu["index"]
    # Every ratio is the peer's CPU time over movra's.
    print(f"  ratio json.load + walk / iter_string_leaves: {ratio(cpu['json-walk'], walk)}")
    for kind, name in (("stream", "stream_json_i18n"), ("import", "import_json_i18n")):
        print(
            f"  ratio json pipeline / {name}: {ratio(cpu['json-pipeline'], cpu[kind])}"
            f" (with json.dumps paths {ratio(cpu['json-dumps'], cpu[kind])})"
        )
    print(
        f"  stream_json_i18n split: walks {walks:.2f} s, index {index:.2f} s, "
        f"Data and projection {rest:.2f} s"
    )
    source.unlink()
    target.unlink()
    return results


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("keys", nargs="?", type=int, default=100_000)
    parser.add_argument("--scale", type=int, default=10, help="also files this many times larger")
    args = parser.parse_args()

    available = {
        PEERS_PYTHON: PEERS_PYTHON.exists()
        or subprocess.run([str(ROOT / "scripts" / "peers-venv")], check=False).returncode == 0,
        IJSON_PYTHON: ensure_ijson(),
    }
    with tempfile.TemporaryDirectory(prefix="movra-bench-json-i18n-") as tmp:
        scales = [1] if args.scale <= 1 else [1, args.scale]
        runs = [report(args.keys * scale, Path(tmp), available) for scale in scales]
    if len(runs) == 2:
        for kind, name in (("stream", "stream_json_i18n"), ("json-walk", "json.load")):
            small, large = runs[0][kind]["peak_kib"], runs[1][kind]["peak_kib"]
            print(f"  {name} peak RSS growth x{args.scale}: {(large / small - 1) * 100:+.1f}%")


if __name__ == "__main__":
    main()
