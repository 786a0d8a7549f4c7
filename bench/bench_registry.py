"""Unit-id registry: cost of creating registries, and of filling one past its
in-memory budget into the disk tier.

Needs the test-only module: build the native code (scripts/test does), or point
MOVRA_TESTKIT at it.  Run: .venv/bin/python bench/bench_registry.py
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "native"))

import conftest  # noqa: E402


def slot_file_resident_mib() -> float:
    """Resident size of this process's mappings of registry files."""
    kib = 0
    current = False
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                current = ".movra-ids-" in line
            elif current and fields[0] == "Rss:":
                kib += int(fields[1])
    return kib / 1024


def main() -> None:
    tk = conftest._load()
    for count, ids in [(1_000_000, 0), (1_000_000, 1), (100_000, 16), (10, 16_384)]:
        took = tk.bench_registries(count, ids)
        print(
            f"{count:>9} registries x {ids:>6} ids: {took:8.3f} s  ({took / count * 1e9:10.0f} ns per registry)"
        )
    reg = tk.Registry()
    start = time.perf_counter()
    reg.register_many("u", 16_384)
    mem = time.perf_counter() - start
    print(f"16384 ids in memory: {mem:.3f} s")
    for total in (200_000, 1_000_000):
        reg = tk.Registry()
        start = time.perf_counter()
        reg.register_many("u", total)
        disk = time.perf_counter() - start
        resident = slot_file_resident_mib()
        start = time.perf_counter()
        again = reg.register_many("u", total)
        lookup = time.perf_counter() - start
        assert again == 0
        print(
            f"{total:>9} ids with spill to disk: {disk:.3f} s ({disk / total * 1e9:.0f} ns per id); "
            f"all registered again: {lookup:.3f} s; capacity {reg.capacity}; "
            f"slot file resident {resident:.1f} MiB, after the lookups {slot_file_resident_mib():.1f} MiB"
        )


if __name__ == "__main__":
    main()
