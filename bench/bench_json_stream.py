"""Streaming a native JSON document against loading it whole with `json.load`.

Writes documents of growing size into a temporary directory, then measures each reader
in a fresh interpreter: CPU and wall time, units per second and its own peak memory
(VmHWM), imports outside the clock. The movra readers read every field of every unit;
`json.load` builds plain dicts, a baseline rather than the same job, so no ratio is printed.
The streaming reader's peak should stay flat as the file grows; `json.load`'s grows with it.

    .venv/bin/python bench/bench_json_stream.py [--sizes-mb 25,50,100]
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

from measure import Clock, peak_mib, read_items

ROOT = Path(__file__).resolve().parent.parent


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


def write_document(path: Path, size_bytes: int) -> int:
    header = {
        "source_locale": "en",
        "target_locale": "fr",
        "target_locales": ["fr", "de"],
        "format_version": "0.1",
        "export_origin": "bench",
    }
    units = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write(json.dumps(header, ensure_ascii=False)[:-1] + ', "data": {')
        written = out.tell()
        while written < size_bytes:
            prefix = ", " if units else ""
            chunk = f'{prefix}"unit-{units}": {json.dumps(_unit(units), ensure_ascii=False)}'
            out.write(chunk)
            written += len(chunk.encode())
            units += 1
        out.write("}}\n")
    return units


def measure(kind: str, path: str) -> dict:
    sys.path.insert(0, str(ROOT / "src"))
    from movra.io.json import load_movra_json
    from movra.io.legacy_json_stream import stream_movra_json

    units = 0
    header_seconds = 0.0
    with Clock() as clock:
        if kind == "stream":
            start = time.perf_counter()
            document = stream_movra_json(path)
            header_seconds = time.perf_counter() - start
            units = read_items(document.items)[0]
        elif kind == "json.load":
            with open(path, encoding="utf-8") as stream:
                units = len(json.load(stream)["data"])
        elif kind == "load_movra_json":
            units = read_items(load_movra_json(path).data.items())[0]
    return {
        "units": units,
        "seconds": clock.wall,
        "cpu": clock.cpu,
        "first_pass_seconds": header_seconds,
        "peak_mib": peak_mib(),
    }


def _run(kind: str, path: Path) -> dict:
    result = subprocess.run(
        [sys.executable, __file__, "--measure", kind, str(path)],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(result.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes-mb", default="25,50,100")
    parser.add_argument("--readers", default="stream,json.load,load_movra_json")
    parser.add_argument("--measure", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(*args.measure)))
        return
    sizes = [int(size) for size in args.sizes_mb.split(",")]
    readers = args.readers.split(",")
    print(
        f"{'size':>8} {'reader':>16} {'units':>9} {'cpu s':>8} {'wall s':>8} {'units/s':>10}"
        f" {'peak MiB':>9}"
    )
    with tempfile.TemporaryDirectory(prefix="movra-json-bench-") as directory:
        for size_mb in sizes:
            path = Path(directory) / f"doc-{size_mb}.json"
            write_document(path, size_mb * 1_000_000)
            actual_mb = os.path.getsize(path) / 1_000_000
            for kind in readers:
                figures = _run(kind, path)
                rate = figures["units"] / max(figures["cpu"], 1e-9)
                extra = (
                    f"  (first pass {figures['first_pass_seconds']:.1f} s)"
                    if kind == "stream"
                    else ""
                )
                print(
                    f"{actual_mb:>6.0f}MB {kind:>16} {figures['units']:>9} "
                    f"{figures['cpu']:>8.2f} {figures['seconds']:>8.2f} {rate:>10.0f}"
                    f" {figures['peak_mib']:>9.1f}{extra}"
                )
            path.unlink()


if __name__ == "__main__":
    main()
