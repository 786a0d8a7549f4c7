"""The compiled JSON leaf scanner against the incremental scanner's walk of the same file.

Each input is a key file. The leaves of `iter_string_leaves` (the compiled scanner where
it settles the file) are those of the incremental walk, and both end in the same error
or none; so do the locale roots of `inspect_top_level`. The scanner also reads the file
fed a few bytes at a time. The keys, texts and json paths scan gives the same leaves.
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

from movra import _movra_native
from movra.parsers.json_i18n import streaming

SEEDS = [
    b'{"a": {"b": "x", "c": {"d": "y"}}, "e": "z", "f": {}}',
    rb'{"k\n": "a\"b\\c\/d\b\f\n\r\t\u00e9\u0000", "p": "\ud83d\ude00\ud83d\ude00x"}',
    '{"ключ": {"名前": "значение — 😀"}, "n": [1, -2.5e3, true, false, null, {"x": "y"}]}'.encode(),
    b'\xef\xbb\xbf{"a": "1", "a": "2", "b": {"a": "3"}, "c": {"d": {"e": {"f": "g"}}}}',
]
TOKENS = [
    b'"k": "v", ',
    b'"o": {',
    b"}",
    b"[",
    b"]",
    b"\\u",
    b"\\ud83d",
    b"\\ude00",
    b"1e5",
    b"\xc3",
]


def outcome(leaves) -> tuple[list[object], object]:  # type: ignore[no-untyped-def]
    got: list[object] = []
    try:
        for leaf in leaves:
            got.append(leaf)
    except (ValueError, TypeError) as error:
        return got, (type(error), str(error))
    return got, None


def _named(forms: list[tuple[int, tuple[str, ...]]], count: int) -> list[object]:
    """The key path of each leaf whose own name holds "_", else None."""
    named: list[object] = [None] * count
    for at, key in forms:
        named[at] = key
    return named


def top_level(path: Path, native: bool) -> object:
    saved = streaming._native_scanner
    if not native:
        streaming._native_scanner = None
    try:
        return streaming.inspect_top_level(str(path))
    except (ValueError, TypeError) as error:
        return type(error), str(error)
    finally:
        streaming._native_scanner = saved


def check(data: bytes, path: Path) -> None:
    walk = outcome(streaming._string_leaves(str(path)))
    read = outcome(streaming.iter_string_leaves(str(path)))
    if read[1] != walk[1]:
        raise Failure(f"compiled scanner ends with {read[1]}\nwalk ends with {walk[1]}")
    # The walk decodes its text a chunk ahead, so fewer leaves precede a decoding error.
    common = min(len(read[0]), len(walk[0]))
    decoding = walk[1] is not None and walk[1][0] is UnicodeDecodeError
    if read[0][:common] != walk[0][:common] or (not decoding and len(read[0]) != len(walk[0])):
        raise Failure(f"compiled scanner: {str(read[0])[:300]}\nwalk: {str(walk[0])[:300]}")
    keys = outcome(k for batch, _ in streaming.dotted_key_batches(str(path)) for k in batch)
    if keys != ([".".join(key) for key, _ in read[0]], read[1]):
        raise Failure(f"dotted keys: {str(keys)[:300]}\nleaves: {str(read)[:300]}")
    pairs = outcome(
        pair
        for keys, texts, _ in streaming.key_text_batches(str(path))
        for pair in zip(keys, texts, strict=True)
    )
    if pairs != ([(".".join(key), text) for key, text in read[0]], read[1]):
        raise Failure(f"keys and texts: {str(pairs)[:300]}\nleaves: {str(read)[:300]}")
    columns = outcome(
        row
        for keys, texts, paths, forms, _ in streaming.key_text_path_batches(str(path))
        for row in zip(keys, texts, paths, _named(forms, len(keys)), strict=True)
    )
    expected = [
        (".".join(key), text, streaming.json_path(key), key if "_" in key[-1] else None)
        for key, text in read[0]
    ]
    if columns != (expected, read[1]):
        raise Failure(f"keys, texts and paths: {str(columns)[:300]}\nleaves: {str(read)[:300]}")
    native, python = top_level(path, True), top_level(path, False)
    if native != python:
        raise Failure(f"top level, compiled scanner: {native}\nincremental scanner: {python}")
    scanner = _movra_native.json_leaf_scanner()
    given: list[object] = []
    for start in range(0, len(data), 3):
        batch = _movra_native.json_leaf_scan(scanner, data[start : start + 3])
        if batch is None:
            break
        given.extend(batch)
    else:
        batch = _movra_native.json_leaf_scan(scanner, b"", True)
        if batch is not None:
            given.extend(batch)
    common = min(len(given), len(read[0]))
    if given[:common] != read[0][:common] or (not decoding and len(given) > len(read[0])):
        raise Failure(f"fed in pieces: {str(given)[:300]}\nwhole: {str(read[0])[:300]}")


ENTRY = Entry(
    "json_leaves",
    SEEDS + _seeds.read_all(("examples/samples/*.json", "tests/locale/cldr/*.json")),
    check,
    ".json",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
