"""Per-call time of message formatting and parsing, next to ICU's MessageFormat (PyICU).

Each figure comes from its own child process, with its own peak memory (VmHWM) and CPU
time; each ICU line ends with ratio = ICU CPU / movra CPU (> 1: movra faster):

  - format a cached plural-with-offset pattern, then a nested select/plural pattern, 100,000
    times each (format_message with the pattern text, so every call after the first is a
    cache hit), and the same with ICU's MessageFormat.format on a formatter made once;
  - parse patterns of 100,000 and 1,000,000 characters (parse_message, uncached), and
    construct ICU formatters of the same patterns.

The goal is a format call within 5x of ICU's (a ratio of at least 0.2), and parse times that
grow linearly with the pattern length (the 1,000,000-character pattern about 10x the
100,000-character one).

PyICU lives in its own virtualenv (bench/setup_icu_venv.sh makes build/bench-venv); without
it the ICU rows are skipped.

Run: .venv/bin/python bench/bench_message_format.py [--calls 100000] [--icu-python PATH]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

from measure import Clock, peak_mib, ratio

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_ICU_PYTHON = ROOT / "build" / "bench-venv" / "bin" / "python"

FORMATS = {
    "plural with offset": (
        "{n, plural, offset:1 =0 {Nobody came} =1 {Only {host} came}"
        " one {{host} and # other guest came} other {{host} and # other guests came}}",
        ["n", "host"],
    ),
    "nested select/plural": (
        "{g, select, female {{n, plural, =0 {She has no cats} one {She has # cat}"
        " other {She has # cats}}} male {{n, plural, =0 {He has no cats} one {He has # cat}"
        " other {He has # cats}}} other {{n, plural, =0 {They have no cats}"
        " one {They have # cat} other {They have # cats}}}}",
        ["g", "n"],
    ),
}
GENDERS = ("female", "male", "other")
CHUNK = (
    "Hello {name}, you have {n, plural, offset:1 =0 {no messages} one {# message}"
    " other {# messages}} from {g, select, female {her} male {him} other {them}}."
    " '{'quoted'}' it''s {d, number, integer}. "
)
PARSE_LENGTHS = (100_000, 1_000_000)


def values(i: int) -> dict[str, object]:
    return {"n": i % 50, "host": "Ana", "g": GENDERS[i % 3]}


def long_pattern(length: int) -> str:
    pattern = CHUNK * (length // len(CHUNK))
    return pattern + "x" * (length - len(pattern))


def run_movra(kind: str, calls: int) -> dict[str, object]:
    sys.path.insert(0, str(ROOT / "src"))
    from movra.messages import format_message, parse_message

    if kind in FORMATS:
        pattern, _ = FORMATS[kind]
        arguments = [values(i) for i in range(300)]
        text = format_message(pattern, arguments[1], locale="en")
        with Clock() as clock:
            for i in range(calls):
                format_message(pattern, arguments[i % 300], locale="en")
        return {"seconds": clock.cpu, "calls": calls, "sample": text}
    pattern = long_pattern(int(kind))
    parse_message(CHUNK)  # warm-up
    with Clock() as clock:
        message = parse_message(pattern)
    return {"seconds": clock.cpu, "calls": 1, "sample": f"{len(message)} nodes"}


def run_icu(kind: str, calls: int) -> dict[str, object]:
    import icu

    locale = icu.Locale("en")
    if kind in FORMATS:
        pattern, names = FORMATS[kind]
        formatter = icu.MessageFormat(pattern, locale)
        arguments = [values(i) for i in range(300)]

        def call(argument: dict[str, object]) -> str:
            return formatter.format(names, [icu.Formattable(argument[name]) for name in names])

        text = call(arguments[1])
        with Clock() as clock:
            for i in range(calls):
                call(arguments[i % 300])
        return {"seconds": clock.cpu, "calls": calls, "sample": text}
    pattern = long_pattern(int(kind))
    icu.MessageFormat(CHUNK, locale)  # warm-up
    with Clock() as clock:
        icu.MessageFormat(pattern, locale)
    return {"seconds": clock.cpu, "calls": 1, "sample": "formatter made"}


def child(peer: str, kind: str, calls: int) -> None:
    result = (run_movra if peer == "movra" else run_icu)(kind, calls)
    result["peak_kib"] = round(peak_mib() * 1024)
    print(json.dumps(result))


def measure(python: str, peer: str, kind: str, calls: int) -> dict[str, object] | None:
    done = subprocess.run(
        [python, __file__, "--child", peer, kind, str(calls)],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        print(f"    {peer} {kind}: failed: {done.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(done.stdout)


def row(label: str, result: dict[str, object]) -> float:
    per_call = float(result["seconds"]) / int(result["calls"])  # type: ignore[arg-type]
    many = int(result["calls"]) > 1  # type: ignore[arg-type]
    unit = f"{per_call * 1e6:9.2f} us/call CPU" if many else f"{per_call:9.3f} s CPU"
    peak = int(result["peak_kib"]) / 1024  # type: ignore[arg-type]
    print(f"    {label:6s} {unit}  peak {peak:6.1f} MiB  {str(result['sample'])[:50]!r}")
    return per_call


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--icu-python", default=str(DEFAULT_ICU_PYTHON))
    args = parser.parse_args()
    icu_python = args.icu_python if Path(args.icu_python).exists() else None
    if icu_python is None:
        print(f"no PyICU interpreter at {args.icu_python}: ICU rows skipped")

    for kind in FORMATS:
        print(f"format, {kind}, {args.calls} calls")
        ours = row("movra", measure(sys.executable, "movra", kind, args.calls) or {})
        peer = measure(icu_python, "icu", kind, args.calls) if icu_python else None
        if peer is not None:
            theirs = row("ICU", peer)
            print(f"    ratio ICU / movra: {ratio(theirs, ours)}")

    parse_times = []
    for length in PARSE_LENGTHS:
        print(f"parse, {length} characters")
        ours = row("movra", measure(sys.executable, "movra", str(length), 1) or {})
        parse_times.append(ours)
        peer = measure(icu_python, "icu", str(length), 1) if icu_python else None
        if peer is not None:
            theirs = row("ICU", peer)
            print(f"    ratio ICU formatter made / movra parse: {ratio(theirs, ours)}")
    growth = parse_times[1] / parse_times[0]
    print(f"parse CPU time for {PARSE_LENGTHS[1] // PARSE_LENGTHS[0]}x the length: {growth:.1f}x")


if __name__ == "__main__":
    main()
