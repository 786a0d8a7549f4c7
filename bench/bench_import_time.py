"""Import time of movra's entry points, next to translate-toolkit's readers and bare lxml.

Each row runs its import statement in a fresh child process, with the bytecode cache the
other benchmarks use (warmed by one unmeasured run), and prints the best and median time
of the import itself over --runs processes, the wall time of the whole process
(interpreter start included) and the peak RSS.

Rows: ``import movra``; ``from movra import parse``, ``stream``, ``quick_parse`` each
alone and the three together; translate-toolkit's ``translate.storage.tmx`` and
``translate.storage.xliff`` (run by the Python of build/peers-venv); ``lxml.etree``.
Then the first call of each entry point on a one-unit TMX file (the import and what the
call loads on its way), beside translate-toolkit's ``tmxfile`` on the same file.

``--modules`` also prints the slowest modules of the three entry points together, from
``python -X importtime`` (cumulative microseconds).

``--src`` imports movra from another source tree (an export of an earlier commit, say)
for a before/after comparison in one run of this script.

Run: PYTHONPATH=src .venv/bin/python bench/bench_import_time.py [--runs 15] [--modules]
     [--src DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
BYTECODE_CACHE = ROOT / "build" / "bench-bytecode"

ROWS = [
    ("import movra", "import movra", "movra"),
    ("from movra import parse", "from movra import parse", "movra"),
    ("from movra import stream", "from movra import stream", "movra"),
    ("from movra import quick_parse", "from movra import quick_parse", "movra"),
    ("entry points together", "from movra import parse, stream, quick_parse", "movra"),
    ("tt tmx + xliff", "from translate.storage import tmx, xliff", "peer"),
    ("lxml.etree", "import lxml.etree", "movra"),
]

# First calls on a one-unit TMX file ({tmx}, {out}): the import plus what the call path
# loads on the way, the fixed cost of every row of the other benchmarks.
FIRST_CALLS = [
    ("stream.tmx drained", "import movra; sum(1 for _ in movra.stream.tmx({tmx!r}).items)"),
    ("parse.tmx(progress=False)", "import movra; movra.parse.tmx({tmx!r}, progress=False)"),
    ("parse.tmx (progress shown)", "import movra; movra.parse.tmx({tmx!r})"),
    ("quick_parse.tmx_to_xliff", "import movra; movra.quick_parse.tmx_to_xliff({tmx!r}, {out!r})"),
]
PEER_FIRST_CALL = (
    "tt tmxfile, one unit",
    "from translate.storage.tmx import tmxfile; tmxfile(open({tmx!r}, 'rb').read()).units",
)
ONE_UNIT_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"'
    ' adminlang="en" datatype="plaintext" segtype="sentence" o-tmf="bench"'
    ' creationtool="bench" creationtoolversion="1"/><body>\n'
    '<tu tuid="1"><tuv xml:lang="en"><seg>Copied %s</seg></tuv>'
    '<tuv xml:lang="de"><seg>%s kopiert</seg></tuv></tu>\n</body></tmx>\n'
)

CHILD = """
import json, sys, time
start = time.perf_counter()
exec(sys.argv[1])
seconds = time.perf_counter() - start
from measure import peak_mib  # after the clock: its own imports are not the statement's
print(json.dumps({"seconds": seconds, "peak_kib": round(peak_mib() * 1024)}))
"""


SOURCE = ROOT / "src"
BENCH = ROOT / "bench"


def environment(side: str) -> dict[str, str]:
    env = dict(os.environ)
    if side == "peer":
        env["PYTHONPATH"] = str(BENCH)
    else:
        env["PYTHONPATH"] = os.pathsep.join((str(SOURCE), str(BENCH)))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        env["PYTHONPYCACHEPREFIX"] = str(BYTECODE_CACHE)
    return env


def python_for(side: str) -> str | None:
    if side == "peer":
        return str(PEERS_PYTHON) if PEERS_PYTHON.exists() else None
    return sys.executable


def run_once(python: str, statement: str, env: dict[str, str]) -> dict[str, float]:
    start = time.perf_counter()
    done = subprocess.run(
        [python, "-c", CHILD, statement], capture_output=True, text=True, env=env, check=False
    )
    wall = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    row = json.loads(done.stdout.strip().splitlines()[-1])
    row["wall"] = wall
    return row


def measure(statement: str, side: str, runs: int) -> dict[str, float] | None:
    python = python_for(side)
    if python is None:
        return None
    env = environment(side)
    run_once(python, statement, env)  # warms the bytecode cache
    rows = [run_once(python, statement, env) for _ in range(runs)]
    times = [row["seconds"] for row in rows]
    return {
        "best": min(times),
        "median": statistics.median(times),
        "wall": statistics.median(row["wall"] for row in rows),
        "peak_kib": max(row["peak_kib"] for row in rows),
    }


def slowest_modules(statement: str, count: int) -> list[tuple[int, int, str]]:
    env = environment("movra")
    done = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", statement],
        capture_output=True,
        text=True,
        env=env,
        check=True,
    )
    found = []
    for line in done.stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        own, total, name = line.removeprefix("import time:").split("|", 2)
        found.append((int(total), int(own), name.rstrip()))
    return sorted(found, reverse=True)[:count]


def print_row(label: str, row: dict[str, float] | None) -> None:
    if row is None:
        print(f"{label:34} {'(peers virtualenv missing)':>40}")
        return
    print(
        f"{label:34} {row['best'] * 1000:7.1f}ms {row['median'] * 1000:7.1f}ms"
        f" {row['wall'] * 1000:7.1f}ms {row['peak_kib'] / 1024:8.1f}MB"
    )


def main() -> None:
    global SOURCE
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--modules", action="store_true")
    parser.add_argument("--src", type=Path, default=SOURCE)
    args = parser.parse_args()
    SOURCE = args.src.resolve()
    print(f"movra from {SOURCE}")
    print(f"{'row':34} {'best':>9} {'median':>9} {'process':>9} {'peak RSS':>10}")
    for label, statement, side in ROWS:
        print_row(label, measure(statement, side, args.runs))
    with tempfile.TemporaryDirectory() as folder:
        tmx = str(Path(folder) / "one.tmx")
        out = str(Path(folder) / "one.xlf")
        Path(tmx).write_text(ONE_UNIT_TMX, encoding="utf-8")
        print("\nfirst call on a one-unit TMX file")
        for label, template in FIRST_CALLS:
            statement = template.format(tmx=tmx, out=out)
            print_row(label, measure(statement, "movra", args.runs))
        label, template = PEER_FIRST_CALL
        print_row(label, measure(template.format(tmx=tmx), "peer", args.runs))
    if args.modules:
        print("\nslowest modules of the three entry points (cumulative, self; microseconds)")
        for total, own, name in slowest_modules(ROWS[4][1], 40):
            print(f"{total:9} {own:9}  {name}")


if __name__ == "__main__":
    main()
