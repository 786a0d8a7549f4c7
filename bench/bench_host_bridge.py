"""Host-object reading and building through the native entry points.

Usage: python bench/bench_host_bridge.py [COUNT] [--repeat R]

Times, on COUNT units (default 200,000) with inline tags, targets, metadata
and extensions:

  - write:        MovraWriter.write (every unit read from host objects);
  - read_batch:   MovraReader.read_batch (every unit built as host objects);
  - project:      project_data_placeholders on units with placeholders in the
                  source and in one target (read, project, build);
  - materialize:  materialize_interchange of a TMX file of COUNT units.

Each phase runs R times (default 3) and the best time is printed. The time
spent in the document-model constructors themselves is part of every figure.
"""

from __future__ import annotations

import argparse
import gc
import os
import tempfile
import time
from collections.abc import Callable

from movra._movra_native import (
    MovraReader,
    MovraWriter,
    materialize_interchange,
    project_data_placeholders,
)
from movra.data.structure import (
    CodePart,
    Data,
    Meta,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType


def tagged_unit(i: int) -> Data:
    open_tag = TieData("1", TieType.B_OPEN, {"class": "x", "id": "1"}, "", 6, 0, "p1", "b", "<b>")
    close_tag = TieData("2", TieType.B_CLOSE, {}, "", 11, 1, "p1", "b", "</b>")
    return Data(
        source=f"Hello world {i}",
        targets={
            "fr": TargetData(text=f"Bonjour {i}", status=TranslationStatus.TRANSLATED),
            "de": TargetData(text=f"Hallo {i}", status=TranslationStatus.DRAFT),
        },
        tags=Tags(
            {"1": open_tag, "2": close_tag},
            {},
            [TextPart("Hello "), CodePart("1"), TextPart("world"), CodePart("2")],
            [],
        ),
        meta=Meta(usage_count=i, created="2024-01-01"),
        status=TranslationStatus.TRANSLATED,
        extensions={"k": "v", "n": str(i)},
    )


def placeholder_unit(i: int) -> Data:
    return Data(
        source=f"Hello %s, you have {{count}} new messages ({i})",
        targets={"fr": TargetData(text=f"Bonjour %s, {{count}} nouveaux messages ({i})")},
        extensions={"n": str(i)},
    )


def write_tmx(path: str, count: int) -> None:
    with open(path, "w", encoding="utf-8", buffering=1 << 20) as out:
        out.write(
            '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en-US" '
            'creationtool="bench" creationtoolversion="1" datatype="plaintext"/><body>\n'
        )
        for i in range(count):
            out.write(
                f'<tu tuid="u{i}"><tuv xml:lang="en-US"><seg>Hello world number {i}</seg></tuv>'
                f'<tuv xml:lang="de-DE"><seg>Hallo Welt Nummer {i}</seg></tuv></tu>\n'
            )
        out.write("</body></tmx>\n")


def best(repeat: int, run: Callable[[], object]) -> float:
    times = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("count", nargs="?", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    count = args.count

    units = [(f"unit-{i}", tagged_unit(i)) for i in range(count)]
    with_placeholders = [placeholder_unit(i) for i in range(count)]
    results: list[tuple[str, float]] = []

    with tempfile.TemporaryDirectory(prefix="movra-bench-") as tmp:
        path = os.path.join(tmp, "bench.movra")

        def write() -> None:
            writer = MovraWriter(path, "en", "fr", ["fr", "de"], "0.1", "", "", None, None, [], {})
            for uid, data in units:
                writer.write(uid, data)
            writer.close()

        def read() -> None:
            reader = MovraReader(path)
            read = 0
            while batch := reader.read_batch(16384):
                read += len(batch)
            reader.close()
            assert read == count

        def project() -> None:
            for data in with_placeholders:
                project_data_placeholders(data, True, True, True)

        tmx = os.path.join(tmp, "bench.tmx")
        write_tmx(tmx, count)

        def materialize() -> None:
            document = materialize_interchange(tmx, "tmx")
            assert len(document.data) == count

        results.append(("write", best(args.repeat, write)))
        results.append(("read_batch", best(args.repeat, read)))
        results.append(("project", best(args.repeat, project)))
        results.append(("materialize", best(args.repeat, materialize)))

    print(f"units: {count}, best of {args.repeat}")
    for name, seconds in results:
        print(f"{name + ':':14}{seconds:7.3f} s  ({count / seconds:>10,.0f} units/s)")


if __name__ == "__main__":
    main()
