"""Per-target splits: peak memory and time of the streaming split's two paths.

A streamed document whose units each carry 32 target locales, made as they are
pulled, split per locale and every view walked to the end. Each case runs in a
fresh child process with its own peak RSS:

  - direct: 32 requested locales (one pass, 32 native writers open at once);
  - spool:  nothing requested (the stream spilled once, then one file per locale
            read back from the spill);
  - memory: the in-memory split of the same document as a BaseStructure (the
            smaller size only).

Goal: the peak RSS of both streaming paths is flat in the unit count (within 10%
at 10x the units) and far below the in-memory split's.

Run: .venv/bin/python bench/bench_target_split.py [units] [--scale 10] [--locales 32]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from collections.abc import Iterator
from typing import Any

from measure import current_mib, peak_mib


def _locales(count: int) -> tuple[str, ...]:
    return tuple(f"l{index:02d}-XX" for index in range(count))


def _unit(index: int, locales: tuple[str, ...]) -> tuple[str, Any]:
    from movra.data.structure import Data, TargetData, TranslationStatus

    return (
        f"unit-{index}",
        Data(
            source=f"Source text number {index}",
            targets={
                locale: TargetData(
                    text=f"{locale} text {index}", status=TranslationStatus.TRANSLATED
                )
                for locale in locales
            },
        ),
    )


def _streamed(count: int, locales: tuple[str, ...]) -> Any:
    from movra.data.structure import StreamingStructure

    def items() -> Iterator[tuple[str, Any]]:
        for index in range(count):
            yield _unit(index, locales)

    return StreamingStructure(source_locale="en", target_locale=None, items=items())


def _walk(views: dict[str, Any]) -> int:
    walked = 0
    for view in views.values():
        for _item in view.items:
            walked += 1
    return walked


def direct(count: int, locales: tuple[str, ...]) -> int:
    from movra.data.targets import StreamingTargetSplit

    with StreamingTargetSplit(_streamed(count, locales), locales) as views:
        return _walk(views)


def spool(count: int, locales: tuple[str, ...]) -> int:
    from movra.data.targets import StreamingTargetSplit

    with StreamingTargetSplit(_streamed(count, locales)) as views:
        return _walk(views)


def memory(count: int, locales: tuple[str, ...]) -> int:
    from movra.data.structure import BaseStructure
    from movra.data.targets import split_targets

    document = BaseStructure("en", None, dict(_unit(i, locales) for i in range(count)))
    parts = split_targets(document)
    return sum(len(part.data) for part in parts.values())


CASES = {"direct": direct, "spool": spool, "memory": memory}


def child(case: str, count: int, locale_count: int) -> None:
    import movra.data.targets  # noqa: F401 - imports out of the start figure
    import movra.exporters.movra  # noqa: F401
    import movra.parsers.movra  # noqa: F401

    locales = _locales(locale_count)
    start_mib = current_mib()
    start = time.perf_counter()
    walked = CASES[case](count, locales)
    seconds = time.perf_counter() - start
    if walked != count * locale_count:
        raise SystemExit(f"{case}: {walked} units walked, expected {count * locale_count}")
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib(), "start_mib": start_mib}))


def measure(case: str, count: int, locale_count: int) -> dict[str, float]:
    out = subprocess.run(
        [sys.executable, __file__, "--child", case, str(count), str(locale_count)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out)  # type: ignore[no-any-return]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=20_000)
    parser.add_argument("--scale", type=int, default=10)
    parser.add_argument("--locales", type=int, default=32)
    args = parser.parse_args()
    sizes = (args.units, args.units * args.scale)
    print(f"units with {args.locales} target locales each; every view walked")
    peaks: dict[str, list[float]] = {"direct": [], "spool": []}
    for count in sizes:
        cases = ["direct", "spool"] + (["memory"] if count == sizes[0] else [])
        for case in cases:
            figures = measure(case, count, args.locales)
            if case in peaks:
                peaks[case].append(figures["peak_mib"])
            print(
                f"  {case:6} {count:>9,} units  {figures['seconds']:7.2f} s"
                f"  {count * args.locales / figures['seconds']:>10,.0f} unit-locales/s"
                f"  peak {figures['peak_mib']:7.1f} MiB"
                f"  (+{figures['peak_mib'] - figures['start_mib']:.1f} over start)"
            )
    for case, (small, large) in peaks.items():
        print(
            f"  {case}: peak {small:.1f} -> {large:.1f} MiB at {args.scale}x the units"
            f" ({(large / small - 1) * 100:+.1f}%)"
        )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()
