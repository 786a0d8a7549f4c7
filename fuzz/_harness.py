"""Mutation loop shared by the fuzz drivers of the native entries.

A driver names its seeds, the tokens its format is built from and a check that
feeds one input to the entry. Inputs come from a seeded random generator, so a
seed and an input number give the same bytes on every machine. Each input is
written to the output folder under ``<entry>-<seed>-<number><suffix>`` before it
runs and removed once it passed: a sanitizer report, a crash or a hang leaves
it there for ``scripts/fuzz`` to print. A check raising anything but the
entry's expected errors is a failure too.
"""

from __future__ import annotations

import argparse
import faulthandler
import glob
import random
import re
import shutil
import sys
import time
import traceback
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

_MAX_INPUT_BYTES = 1 << 18
_MARKUP = re.compile(rb"<[^<>]*>|&[^;&<]{0,12};?|\s+")
_INTERESTING = (
    b"\x00",
    b"\xff",
    b"\xc3",
    b"\xe2\x80\xae",
    b"\xef\xbb\xbf",
    b"\xed\xa0\x80",
    b"\x1b",
    b"\r",
    b"\n",
    b"\t",
    b'"',
    b"'",
    b"<",
    b">",
    b"&",
    b"]]>",
    b"--",
    b"?>",
    b"/>",
)


class Failure(Exception):
    """A check that found the entry misbehaving (not an error the entry may raise)."""


def seed_files(*patterns: str) -> list[Path]:
    """Files under the project root matching the glob patterns, sorted."""
    found: set[Path] = set()
    for pattern in patterns:
        found.update(p for p in ROOT.glob(pattern) if p.is_file())
    return sorted(found)


def markup_tokens(seeds: Iterable[bytes], limit: int = 400) -> list[bytes]:
    """Tags, references and attribute spellings seen in the seeds, for insertion."""
    tokens: dict[bytes, None] = {}
    for data in seeds:
        for match in _MARKUP.finditer(data):
            token = match.group()
            if 1 < len(token) <= 120 and not token.isspace():
                tokens.setdefault(token, None)
                if len(tokens) >= limit:
                    return list(tokens)
    return list(tokens)


@dataclass
class Mutator:
    """Structure-aware mutations: markup tokens moved, copied, dropped and spliced, plus
    the usual byte edits, truncations and seed crossovers."""

    rng: random.Random
    seeds: Sequence[bytes]
    tokens: Sequence[bytes]
    extra: Sequence[bytes] = field(default_factory=tuple)

    def _token(self) -> bytes:
        pool = self.rng.random()
        if pool < 0.55 and self.tokens:
            return self.rng.choice(self.tokens)
        if pool < 0.8 and self.extra:
            return self.rng.choice(self.extra)
        return self.rng.choice(_INTERESTING)

    def _spans(self, data: bytes) -> list[tuple[int, int]]:
        return [m.span() for m in _MARKUP.finditer(data, 0, min(len(data), 65536))]

    def mutate(self, data: bytes) -> bytes:
        rng = self.rng
        for _ in range(rng.choice((1, 1, 2, 3, 5))):
            data = self._once(data)
            if len(data) > _MAX_INPUT_BYTES:
                data = data[:_MAX_INPUT_BYTES]
        return data

    def _once(self, data: bytes) -> bytes:
        rng = self.rng
        size = len(data)
        at = rng.randrange(size + 1)
        kind = rng.randrange(12)
        if kind <= 2:
            spans = self._spans(data)
            if spans:
                start, end = rng.choice(spans)
                op = rng.randrange(4)
                if op == 0:
                    return data[:start] + data[end:]
                if op == 1:
                    return data[:end] + data[start:end] + data[end:]
                if op == 2:
                    return data[:start] + self._token() + data[end:]
                other_start, other_end = rng.choice(spans)
                if other_end <= start:
                    return (
                        data[:other_start]
                        + data[start:end]
                        + data[other_end:start]
                        + data[other_start:other_end]
                        + data[end:]
                    )
        if kind <= 4:
            return data[:at] + self._token() + data[at:]
        if kind == 5 and size:
            end = min(size, at + rng.randrange(1, 64))
            return data[:at] + data[end:]
        if kind == 6 and size:
            at = min(at, size - 1)
            return data[:at] + bytes((data[at] ^ (1 << rng.randrange(8)),)) + data[at + 1 :]
        if kind == 7 and size:
            return data[: rng.randrange(size)]
        if kind == 8 and size:
            end = min(size, at + rng.randrange(1, 256))
            return data[:at] + data[at:end] * rng.choice((2, 3, 16, 200)) + data[at:]
        if kind == 9:
            other = rng.choice(self.seeds)
            cut = rng.randrange(len(other) + 1)
            return data[:at] + other[cut:]
        if kind == 10:
            return (
                data[:at]
                + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
                + data[at:]
            )
        return data[:at] + self._token() * rng.randrange(2, 40) + data[at:]


@dataclass
class Entry:
    """One native entry: its name, the seed inputs and the check run on every input."""

    name: str
    seeds: list[bytes]
    check: Callable[[bytes, Path], None]
    suffix: str = ""
    expected: tuple[type[BaseException], ...] = (ValueError,)
    extra_tokens: Sequence[bytes] = ()


def _arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument(
        "--seconds", type=float, default=0.0, help="run this long instead of --count"
    )
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "fuzz-inputs")
    parser.add_argument("--hang-seconds", type=float, default=60.0)
    parser.add_argument("replay", nargs="*", type=Path, help="inputs to run once each")
    return parser.parse_args(argv)


def _run_one(entry: Entry, data: bytes, path: Path) -> None:
    try:
        entry.check(data, path)
    except entry.expected:
        pass


def _remove_outputs(path: Path) -> None:
    """What a check wrote beside its input (``<input>.<anything>``)."""
    for output in path.parent.glob(glob.escape(path.name) + ".*"):
        if output.is_dir():
            shutil.rmtree(output)
        else:
            output.unlink()


def _report(entry: Entry, path: Path, error: BaseException) -> None:
    print(f"fuzz {entry.name}: {type(error).__name__} on {path}", file=sys.stderr)
    traceback.print_exception(error, file=sys.stderr)


def main(entry: Entry, argv: Sequence[str] | None = None) -> int:
    args = _arguments(argv)
    faulthandler.enable()
    if args.replay:
        for path in args.replay:
            data = path.read_bytes()
            try:
                _run_one(entry, data, path)
            except Exception as error:  # noqa: BLE001 - any other error is what replay shows
                _report(entry, path, error)
                return 1
            print(f"{path}: no fault")
        return 0
    if not entry.seeds:
        print(f"fuzz {entry.name}: no seed inputs found", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(f"{entry.name}:{args.seed}")
    mutator = Mutator(rng, entry.seeds, markup_tokens(entry.seeds), entry.extra_tokens)
    deadline = time.monotonic() + args.seconds if args.seconds else None
    started = time.monotonic()
    number = 0
    while (number < args.count) if deadline is None else (time.monotonic() < deadline):
        base = (
            entry.seeds[number % len(entry.seeds)]
            if number < len(entry.seeds)
            else rng.choice(entry.seeds)
        )
        data = base if number < len(entry.seeds) else mutator.mutate(base)
        path = args.out / f"{entry.name}-{args.seed}-{number}{entry.suffix}"
        path.write_bytes(data)
        # A hang ends the process with every thread's traceback; the input stays behind.
        faulthandler.dump_traceback_later(args.hang_seconds, exit=True)
        try:
            _run_one(entry, data, path)
        except Exception as error:  # noqa: BLE001 - the input is kept and shown
            faulthandler.cancel_dump_traceback_later()
            _report(entry, path, error)
            return 1
        faulthandler.cancel_dump_traceback_later()
        path.unlink()
        _remove_outputs(path)
        number += 1
    native = sys.modules.get("movra._movra_native")
    build = Path(getattr(native, "__file__", "-")).parent.parent.name
    print(
        f"fuzz {entry.name}: {number} inputs in {time.monotonic() - started:.1f} s (native build: {build})"
    )
    return 0
