"""Reader memory after one large event: the read buffer goes back to its normal size."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import movra

BIG = 20 * 1024 * 1024
MIB = 1024 * 1024

# Runs in a child so that its anonymous memory is the reader's alone. A fixed
# mmap threshold makes every large block go back to the system when freed.
CHILD = """
import sys
from movra._movra_native import Reader

def anon():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024

base = anon()
reader = Reader(sys.argv[1], "tmx")
growth = [anon() - base]
first = reader.read_batch(1)
ids = [r[1] for r in first]
del first
growth.append(anon() - base)
while True:
    batch = reader.read_batch(64)
    if not batch:
        break
    ids.extend(r[1] for r in batch)
    del batch
    growth.append(anon() - base)
print(len(ids), ids[0], max(growth))
"""


def small_units(count: int) -> str:
    return "".join(
        f'<tu tuid="s{i}"><tuv xml:lang="en"><seg>text {i}</seg></tuv></tu>' for i in range(count)
    )


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc for memory figures")
@pytest.mark.parametrize("codec", ["utf-8", "utf-16", "iso-8859-1"])
@pytest.mark.parametrize(
    ("header", "first", "first_id"),
    [
        # Read while opening: a large comment inside the header.
        pytest.param(f'<header srclang="en"><!--{"c" * BIG}--></header>', "", "s0", id="at-open"),
        # Read by the first batch: one unit with a large text.
        pytest.param(
            '<header srclang="en"/>',
            f'<tu tuid="big"><tuv xml:lang="en"><seg>{"t" * BIG}</seg></tuv></tu>',
            "big",
            id="in-a-batch",
        ),
    ],
)
def test_buffer_shrinks_after_a_large_event(
    tmp_path: Path, codec: str, header: str, first: str, first_id: str
) -> None:
    path = tmp_path / "large.tmx"
    declaration = f'<?xml version="1.0" encoding="{codec}"?>'
    doc = f"{declaration}<tmx>{header}<body>{first}{small_units(4000)}</body></tmx>"
    path.write_bytes(doc.encode(codec))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(movra.__file__))
    env["MALLOC_MMAP_THRESHOLD_"] = "131072"
    out = subprocess.run(
        [sys.executable, "-c", CHILD, str(path)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    ).stdout.split()
    assert out[:2] == [str(4000 + (first_id == "big")), first_id]
    # The large event itself passes through a buffer of 32 MiB; once it is
    # consumed, only the normal buffer (and the small units) stay.
    assert int(out[2]) < 8 * MIB
