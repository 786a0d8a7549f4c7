"""Reader memory: the read buffer goes back to its normal size after one large
event, and character data that nobody keeps is never held whole."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import movra

BIG = 20 * 1024 * 1024
MIB = 1024 * 1024

# Under AddressSanitizer (its runtime preloaded, as scripts/test-asan does) the
# allocator holds freed memory in quarantine: resident sizes then measure the
# sanitizer, not the reader.
needs_plain_allocator = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the AddressSanitizer allocator keeps freed memory resident",
)
needs_proc = pytest.mark.skipif(
    not Path("/proc/self/status").exists(), reason="needs /proc for memory figures"
)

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


def run_child(script: str, path: Path) -> list[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(movra.__file__))
    env["MALLOC_MMAP_THRESHOLD_"] = "131072"
    return subprocess.run(
        [sys.executable, "-c", script, str(path)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    ).stdout.split()


@needs_proc
@needs_plain_allocator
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
    out = run_child(CHILD, path)
    assert out[:2] == [str(4000 + (first_id == "big")), first_id]
    # The large event itself passes through a buffer of 32 MiB; once it is
    # consumed, only the normal buffer (and the small units) stay.
    assert int(out[2]) < 8 * MIB


# The peak resident size while the whole file is read, from a fresh mark.
PEAK_CHILD = """
import sys
from movra._movra_native import Reader

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = peak()
reader = Reader(sys.argv[1], "tmx", mode="text")
count = 0
while batch := reader.read_batch(64):
    count += len(batch)
print(count, peak() - base)
"""


@needs_proc
@needs_plain_allocator
@pytest.mark.parametrize("codec", ["utf-8", "utf-16", "iso-8859-1"])
@pytest.mark.parametrize(
    "dropped",
    [
        pytest.param(f"<tu><note>{'n' * BIG}</note></tu>", id="note-text"),
        pytest.param(f"<tu><note><![CDATA[{'n' * BIG}]]></note></tu>", id="note-cdata"),
        pytest.param("\n" * BIG, id="whitespace-between-units"),
    ],
)
def test_dropped_character_data_is_never_held_whole(
    tmp_path: Path, codec: str, dropped: str
) -> None:
    path = tmp_path / "dropped.tmx"
    declaration = f'<?xml version="1.0" encoding="{codec}"?>'
    units = small_units(10)
    doc = f'{declaration}<tmx><header srclang="en"/><body>{units}{dropped}{units}</body></tmx>'
    path.write_bytes(doc.encode(codec))
    count, growth = run_child(PEAK_CHILD, path)
    assert int(count) == 20 + dropped.startswith("<tu>")
    assert int(growth) < 8 * MIB
