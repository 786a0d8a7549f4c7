"""Classifying a large native JSON document beside loading it with `json.load`.

Writes native JSON documents whose "data" object comes before "source_locale", so that
detection must read and check every unit before the answer is settled, then measures in a
fresh interpreter each: `detect_format` on the file, `json.load` of the same file, and
`detect_format` on the same units written with "source_locale" first (settled after the
first unit). Reports seconds, MB/s and peak resident memory; "import only" is the
interpreter with the detection module loaded and nothing read.

    .venv/bin/python bench/bench_detection.py [--sizes-mb 50,200] [--repeat 3]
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

ROOT = Path(__file__).resolve().parent.parent

HEADER = {
    "target_locale": "fr",
    "target_locales": ["fr", "de"],
    "format_version": "0.1",
    "export_origin": "bench",
}


def _unit(index: int) -> dict:
    return {
        "source": f"Open the file number {index} and save it <b>now</b>.",
        "target": f"Ouvrez le fichier numéro {index} et enregistrez-le maintenant.",
        "targets": {
            "fr": {"text": f"Ouvrez le fichier {index}.", "status": "translated"},
            "de": {"text": f"Öffnen Sie Datei {index}.", "status": "reviewed"},
        },
        "status": "translated",
        "meta": {"usage_count": index % 17, "created": "2024-05-01T10:00:00Z"},
        "comments": [{"context": "menu entry", "origin": {"system": "bench"}}],
        "tags": {
            "source_tag_map": {"1": {"id": "1", "type": "b.open", "position": 38}},
            "source_parts": [{"value": "Open the file "}, {"ref": "1"}],
        },
        "extensions": {"resource": "menus.json", "line": index},
    }


def write_document(path: Path, size_bytes: int, *, locale_first: bool) -> int:
    header = json.dumps({"source_locale": "en", **HEADER}, ensure_ascii=False)[1:-1]
    units = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write("{" + (header + ", " if locale_first else "") + '"data": {')
        written = out.tell()
        while written < size_bytes:
            prefix = ", " if units else ""
            chunk = f'{prefix}"unit-{units}": {json.dumps(_unit(units), ensure_ascii=False)}'
            out.write(chunk)
            written += len(chunk.encode())
            units += 1
        out.write("}" + ("" if locale_first else ", " + header) + "}\n")
    return units


def measure(kind: str, path: str) -> dict:
    sys.path.insert(0, str(ROOT / "src"))
    from movra.format_detection import MovraInputFormat, detect_format

    start = time.perf_counter()
    if kind == "detect":
        found = detect_format(path)
        assert found is MovraInputFormat.MOVRA_JSON, found
    elif kind == "json.load":
        with open(path, encoding="utf-8") as stream:
            assert len(json.load(stream)["data"]) > 0
    elif kind != "import":
        raise SystemExit(f"unknown measurement {kind!r}")
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_mib": peak_mib()}


def _run(kind: str, path: Path, repeat: int) -> dict:
    runs = []
    for _ in range(repeat):
        result = subprocess.run(
            [sys.executable, __file__, "--measure", kind, str(path)],
            check=True,
            capture_output=True,
            text=True,
        )
        runs.append(json.loads(result.stdout))
    return min(runs, key=lambda run: run["seconds"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mb", default="50,200")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure, best kept")
    parser.add_argument("--measure", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(*args.measure)))
        return
    sizes = [int(size) for size in args.sizes_mb.split(",")]
    print(f"{'size':>7} {'document':>13} {'reader':>10} {'seconds':>8} {'MB/s':>8} {'peak MiB':>9}")
    with tempfile.TemporaryDirectory(prefix="movra-detection-bench-") as directory:
        baseline = _run("import", Path(directory), args.repeat)
        print(f"{'':>7} {'':>13} {'import only':>10} {'':>8} {'':>8} {baseline['peak_mib']:>9.1f}")
        for size_mb in sizes:
            for locale_first in (False, True):
                path = Path(directory) / f"doc-{size_mb}-{int(locale_first)}.json"
                write_document(path, size_mb * 1_000_000, locale_first=locale_first)
                actual_mb = os.path.getsize(path) / 1_000_000
                label = "locale first" if locale_first else "data first"
                kinds = ("detect",) if locale_first else ("detect", "json.load")
                for kind in kinds:
                    figures = _run(kind, path, args.repeat)
                    seconds = figures["seconds"]
                    shown = f"{seconds * 1000:.2f}ms" if seconds < 1 else f"{seconds:.2f}s"
                    # Settled after the first unit: a rate over the whole file means nothing.
                    rate = "-" if locale_first else f"{actual_mb / seconds:.1f}"
                    print(
                        f"{actual_mb:>5.0f}MB {label:>13} {kind:>10} {shown:>8} "
                        f"{rate:>8} {figures['peak_mib']:>9.1f}"
                    )
                path.unlink()


if __name__ == "__main__":
    main()
