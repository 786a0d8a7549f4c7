"""Write and read back 1,000,000 small units in the native text format.

Usage: python bench/bench_movra_format.py [COUNT]

Every unit goes through the writer's duplicate-key checks (a fresh unit-id
registry per map) and the reader's unit-id registry, which spills to its
temporary files after 16384 ids; both sides should stay in the order of a few
seconds per million units. The reader pauses the cyclic collector while it
builds a batch; the collections column shows how many ran in each phase.
"""

import gc
import os
import sys
import tempfile
import time

from movra._movra_native import MovraReader, MovraWriter
from movra.data.structure import Data, TargetData, TranslationStatus


def _collections() -> int:
    return sum(generation["collections"] for generation in gc.get_stats())


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    units = [
        (
            f"unit-{i}",
            Data(
                source=f"Source text {i}",
                targets={"fr": TargetData(text=f"Texte {i}", status=TranslationStatus.TRANSLATED)},
                extensions={"k": "v", "n": str(i)},
            ),
        )
        for i in range(count)
    ]
    with tempfile.TemporaryDirectory(prefix="movra-bench-") as tmp:
        path = os.path.join(tmp, "bench.movra")

        collections = [_collections()]
        start = time.perf_counter()
        writer = MovraWriter(path, "en", "fr", ["fr"], "0.1", "", "", None, None, [], {})
        for uid, data in units:
            writer.write(uid, data)
        writer.close()
        wrote = time.perf_counter() - start
        collections.append(_collections())
        size = os.path.getsize(path)

        start = time.perf_counter()
        reader = MovraReader(path)
        read = 0
        while batch := reader.read_batch(16384):
            read += len(batch)
        reader.close()
        readt = time.perf_counter() - start
        collections.append(_collections())

        start = time.perf_counter()
        reader = MovraReader(path)
        kept = 0
        while batch := reader.read_target_batch("fr", None, False, 16384):
            kept += len(batch)
        reader.close()
        targett = time.perf_counter() - start
        collections.append(_collections())

    assert read == count and kept == count
    print(f"units: {count}, file: {size / 1e6:.1f} MB")
    ran = [b - a for a, b in zip(collections, collections[1:], strict=False)]
    for name, seconds, n in zip(
        ("write", "read_batch", "read_target_batch"), (wrote, readt, targett), ran, strict=True
    ):
        print(
            f"{name + ':':19}{seconds:6.2f} s  ({count / seconds:>9,.0f} units/s, {n} collections)"
        )


if __name__ == "__main__":
    main()
