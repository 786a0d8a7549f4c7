"""Flat rows: BaseStructure.to_dict() beside a minimal comprehension, and streamed rows' memory.

Each case runs in a fresh child process with its own peak RSS (default 1,000,000
units, each with one target; the best of --repeat runs):

  - comprehension: a list comprehension that builds the same five default columns
                   from the same document;
  - sanitized:     BaseStructure.to_dict() with the default fields (goal: at most 2x
                   the comprehension);
  - raw:           to_dict(strings="raw") with inline tags on every tenth unit;
  - streamed:      StreamingStructure.to_dict() over a generator, rows consumed and
                   dropped, at the size and --scale times the size (peak RSS should
                   not grow with the size).

Run: .venv/bin/python bench/bench_rows.py [units] [--repeat 3] [--scale 10]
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


def _unit(index: int, tagged: bool) -> tuple[str, Any]:
    from movra.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
    from movra.data.tag_types import TieData, TieType

    source = f"Source text number {index}"
    target = f"Zieltext Nummer {index}"
    if not tagged:
        return f"unit-{index}", Data(source=source, targets={"de-DE": TargetData(target)})
    bold = TieData(id="1", type=TieType.B_OPEN, attributes={"id": "1"}, original_name="g")
    end = TieData(id="1", type=TieType.B_CLOSE, original_name="g")
    tags = Tags(
        source_tag_map={"1": bold, "2": end},
        source_parts=[CodePart("1"), TextPart(source), CodePart("2")],
    )
    target_tags = TargetTags(
        tag_map={"1": bold, "2": end}, parts=[CodePart("1"), TextPart(target), CodePart("2")]
    )
    return f"unit-{index}", Data(
        source=source, tags=tags, targets={"de-DE": TargetData(target, tags=target_tags)}
    )


def _document(count: int, tagged_every: int = 0) -> Any:
    from movra.data.structure import BaseStructure

    data = dict(_unit(i, bool(tagged_every) and i % tagged_every == 0) for i in range(count))
    return BaseStructure(
        source_locale="en-US",
        target_locale=None,
        data=data,
        extensions={"input_format": "xliff"},
    )


def _comprehension(document: Any) -> list[dict[str, str]]:
    # The default columns of a document whose units have one target each.
    language = document.source_locale.replace("_", "-").lower().partition("-")[0]
    return [
        {
            "source_language": language,
            "target_language": locale.replace("_", "-").lower().partition("-")[0],
            "source": unit.source,
            "target": target.text or "",
            "domain": unit.extensions.get("domain", ""),
        }
        for unit in document.data.values()
        for locale, target in unit.targets.items()
    ]


def comprehension(count: int) -> tuple[int, float]:
    document = _document(count)
    start = time.perf_counter()
    rows = _comprehension(document)
    return len(rows), time.perf_counter() - start


def sanitized(count: int) -> tuple[int, float]:
    document = _document(count)
    start = time.perf_counter()
    rows = document.to_dict()
    return len(rows), time.perf_counter() - start


def raw(count: int) -> tuple[int, float]:
    document = _document(count, tagged_every=10)
    start = time.perf_counter()
    rows = document.to_dict(strings="raw")
    return len(rows), time.perf_counter() - start


def streamed(count: int) -> tuple[int, float]:
    from movra.data.structure import StreamingStructure

    def items() -> Iterator[tuple[str, Any]]:
        for index in range(count):
            yield _unit(index, index % 10 == 0)

    document = StreamingStructure(source_locale="en-US", target_locale=None, items=items())
    start = time.perf_counter()
    handled = 0
    for _row in document.to_dict():
        handled += 1
    return handled, time.perf_counter() - start


CASES = {"comprehension": comprehension, "sanitized": sanitized, "raw": raw, "streamed": streamed}


def child(case: str, count: int) -> None:
    import movra.data.dict_projection  # noqa: F401 - imports out of the start figure

    start_mib = current_mib()
    handled, seconds = CASES[case](count)
    if handled != count:
        raise SystemExit(f"{case}: {handled} rows, expected {count}")
    print(json.dumps({"seconds": seconds, "peak_mib": peak_mib(), "start_mib": start_mib}))


def measure(case: str, count: int, repeat: int) -> dict[str, float]:
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, __file__, "--child", case, str(count)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        runs.append(json.loads(out))
    best = min(runs, key=lambda run: run["seconds"])
    best["peak_mib"] = max(run["peak_mib"] for run in runs)
    return best


def line(name: str, figures: dict[str, float], count: int, base: float | None = None) -> str:
    ratio = f"{figures['seconds'] / base:5.2f}x" if base else "     -"
    return (
        f"  {name:44} {figures['seconds']:6.2f} s  {count / figures['seconds']:>10,.0f} rows/s"
        f"  {ratio}  peak {figures['peak_mib']:7.1f} MiB"
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scale", type=int, default=10)
    args = parser.parse_args()
    count = args.units

    check = _document(1000, tagged_every=0)
    assert check.to_dict() == _comprehension(check), "the comprehension builds other rows"

    print(f"units: {count:,}, one target each; best of {args.repeat}")
    base = measure("comprehension", count, args.repeat)
    print(line("list comprehension, five columns", base, count))
    print(line("to_dict(), default fields", measure("sanitized", count, args.repeat), count,
               base["seconds"]))  # fmt: skip
    print(line("to_dict(strings='raw'), tags on a tenth", measure("raw", count, args.repeat),
               count, base["seconds"]))  # fmt: skip
    print("streamed rows over a generator, rows dropped as they come")
    for units in (count // args.scale, count):
        figures = measure("streamed", units, 1)
        print(
            line(f"StreamingStructure.to_dict(), {units:,} units", figures, units)
            + f"  +{figures['peak_mib'] - figures['start_mib']:.1f} MiB over start"
        )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
