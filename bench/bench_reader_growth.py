"""Growth of the native Reader's cost with what a file declares around its units.

Each figure comes from a fresh child process (time, and peak RSS from a mark
set as the child starts: /proc, so Linux only),
at two sizes ten times apart; the cost must grow linearly, so the last column
(time at the large size over time at the small one) should stay near 10:

  - namespace declarations: N on one root element, and N on header elements
    that close before the units (each complex unit's fragment carries only
    the declarations in force), with the total fragment bytes;
  - target languages: N units with a target language each, and one unit with
    N target languages;
  - dropped character data: a note of N KiB in a unit, read in mode "text"
    (passed through in parts: peak RSS stays flat).

Run: PYTHONPATH=src .venv/bin/python bench/bench_reader_growth.py [--small 10000]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from measure import peak_mib

COMPLEX_UNITS = 100


def tmx_head(root_attrs: str = "", header: str = "") -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"{root_attrs}>'
        f'<header srclang="en" creationtool="bench">{header}</header><body>\n'
    )


def complex_units(count: int) -> str:
    # A note makes each unit complex in mode "full": its fragment is captured.
    return "".join(
        f'<tu tuid="c{i}"><note>n</note><tuv xml:lang="en"><seg>s{i}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>t{i}</seg></tuv></tu>\n'
        for i in range(count)
    )


def root_declarations(n: int) -> str:
    attrs = "".join(f' xmlns:p{i}="urn:p{i}"' for i in range(n))
    return tmx_head(attrs) + complex_units(COMPLEX_UNITS) + "</body></tmx>\n"


def closed_declarations(n: int) -> str:
    header = "".join(f'<note xmlns:p{i}="urn:p{i}"/>' for i in range(n))
    return tmx_head(header=header) + complex_units(COMPLEX_UNITS) + "</body></tmx>\n"


def language_code(i: int) -> str:
    return "x-" + "".join(chr(ord("a") + (i // 26**k) % 26) for k in range(4))


def languages_across_units(n: int) -> str:
    units = "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>s</seg></tuv>'
        f'<tuv xml:lang="{language_code(i)}"><seg>t</seg></tuv></tu>\n'
        for i in range(n)
    )
    return tmx_head() + units + "</body></tmx>\n"


def languages_in_one_unit(n: int) -> str:
    tuvs = "".join(f'<tuv xml:lang="{language_code(i)}"><seg>t</seg></tuv>' for i in range(n))
    return (
        tmx_head()
        + f'<tu tuid="u"><tuv xml:lang="en"><seg>s</seg></tuv>{tuvs}</tu>\n</body></tmx>\n'
    )


def dropped_note(n: int) -> str:
    note = "n" * (n * 1024)
    unit = f'<tu tuid="u"><note>{note}</note><tuv xml:lang="en"><seg>s</seg></tuv></tu>\n'
    return tmx_head() + unit + "</body></tmx>\n"


CASES: list[tuple[str, Callable[[int], str], str, int]] = [
    # (label, generator, mode, size factor)
    ("namespaces on the root", root_declarations, "full", 1),
    ("namespaces on closed elements", closed_declarations, "full", 1),
    ("target languages, one per unit", languages_across_units, "text", 1),
    ("target languages in one unit", languages_in_one_unit, "text", 1),
    ("dropped note, KiB", dropped_note, "text", 1),
]


def child(path: str, mode: str) -> None:
    from movra._movra_native import Reader

    # The peak so far is the interpreter's (and, on some kernels, the parent's
    # before the fork): start a fresh one.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = time.perf_counter()
    reader = Reader(path, "tmx", mode=mode)
    units = fragment_bytes = 0
    while batch := reader.read_batch(256):
        units += len(batch)
        fragment_bytes += sum(len(r[7]) for r in batch if r[7] is not None)
    languages = len(reader.target_locales)
    reader.close()
    seconds = time.perf_counter() - start
    peak_kib = round(peak_mib() * 1024)
    print(
        json.dumps(
            {
                "seconds": seconds,
                "peak_kib": peak_kib,
                "units": units,
                "fragment_bytes": fragment_bytes,
                "languages": languages,
            }
        )
    )


def measure(path: Path, mode: str) -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", str(path), mode],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--small", type=int, default=10_000, help="the small size (large: 10x)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="movra-bench-growth-") as folder:
        print(f"{'case':32s} {'N':>9s} {'seconds':>9s} {'peak RSS':>10s} {'fragments':>11s} ratio")
        for label, generate, mode, factor in CASES:
            first = None
            for n in (args.small * factor, args.small * factor * 10):
                path = Path(folder) / "doc.tmx"
                path.write_text(generate(n), encoding="utf-8")
                r = measure(path, mode)
                ratio = "" if first is None else f"{r['seconds'] / first:5.1f}x"
                first = first or r["seconds"]
                print(
                    f"{label:32s} {n:9d} {r['seconds']:9.3f} {r['peak_kib'] / 1024:7.1f} MiB "
                    f"{r['fragment_bytes'] / 1e6:8.1f} MB {ratio}"
                )


if __name__ == "__main__":
    main()
