"""The JSON i18n reader's on-disk run index against the same read held in memory.

Each input is a key file, read as the source with itself and a variant as targets: the
units, locales and error (class and message) must be those of the read whose index
never leaves memory, with the index on disk from the start and moved part way. The
keys of the input, split at commas and decoded with lone surrogates kept, also go
through the index directly, once and copied many times past the least bound, and are
compared with their repeats made in Python.
"""

from __future__ import annotations

import json
import sys
import tempfile
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

from movra import _movra_native
from movra.parsers.json_i18n import extraction
from movra.parsers.json_i18n.extraction import JsonI18nExtractor

SEEDS = [
    b'{"a": "1", "a": "2", "a#2": "3", "a": {"b": "4"}, "a.b": "5", "k#2": "6", "k": "7"}',
    b'{"files_one": "{{n}} f", "files_other": "{{n}} fs", "files_one": "x", "n\\u0000": "z"}',
    b'{"en": {"a": "1", "a": "2"}, "de": {"a": "A", "a": "B", "x": "C"}, "de": {"a": "D"}}',
    '{"ключ": {"名前": "значение 😀", "😀": "\\ud800"}, "é": "é", "é": "è"}'.encode(),
]
TOKENS = [b'"a": "x", ', b'"a#2": "y", ', b'"p_few": "z", ', b"\\u0000", b"\\udc00", b"{"]


def cldr_seeds(locales: int = 12) -> list[bytes]:
    """The plural and ordinal rules of the first CLDR locales: real nested key files,
    repeats and near-repeats among their keys."""
    seeds = []
    for path in _seeds.seed_files("tests/locale/cldr/*.json"):
        supplemental = json.loads(path.read_bytes())["supplemental"]
        for name, rules in supplemental.items():
            if name.startswith("plurals-type-"):
                kept = dict(list(rules.items())[:locales])
                seeds.append(json.dumps({name: kept}, ensure_ascii=False, indent=1).encode())
    return seeds


def read(source: Path, target: Path, budget: int) -> object:
    saved = extraction._MEMORY_BUDGET
    extraction._MEMORY_BUDGET = budget
    try:
        extractor = JsonI18nExtractor(str(source), "en", target_filepaths={"de": str(target)})
        units = [repr(item) for item in extractor.extract()]
        return units, extractor.target_locales
    except (ValueError, TypeError) as error:
        return type(error), str(error)
    finally:
        extraction._MEMORY_BUDGET = saved


def repeats(keys: list[str]) -> list[str]:
    taken: set[str] = set()
    numbers: dict[str, int] = {}
    out = []
    for key in keys:
        candidate = key
        while candidate in taken:
            number = numbers.get(key, 2)
            numbers[key] = number + 1
            candidate = f"{key}#{number}"
        taken.add(candidate)
        out.append(candidate)
    return out


def check(data: bytes, path: Path) -> None:
    target = path.with_name(path.name + ".target.json")
    target.write_bytes(data.replace(b'"1"', b'"one"').replace(b'"a"', b'"a#2"'))
    try:
        held = read(path, target, 10**12)
        for budget in (0, len(data) // 3):
            on_disk = read(path, target, budget)
            if on_disk != held:
                raise Failure(
                    f"budget {budget}: {str(on_disk)[:300]}\nin memory: {str(held)[:300]}"
                )
    finally:
        target.unlink()
    keys = data.decode("utf-8", "surrogateescape").split(",")
    # Resolved in memory, and with the keys copied over and over at the least bound: a
    # partition split by its roots, a root replayed a row at a time.
    for copies, bound in ((1, None), (40, 0)):
        check_index(keys * copies, bound)


def check_index(keys: list[str], bound: int | None) -> None:
    with tempfile.TemporaryDirectory() as directory:
        index = _movra_native.json_run_index(directory)
        try:
            _movra_native.json_run_index_add(index, 0, keys, keys[::-1])
            _movra_native.json_run_index_add(index, "source", keys, None)
            if bound is None:
                _movra_native.json_run_index_resolve(index)
            else:
                _movra_native.json_run_index_resolve(index, bound)
            got = _movra_native.json_run_index_next(index, keys, ("de",))
            if got is None:
                raise Failure("the keys resolved were declined")
            claimed = list(keys)
            for at, key in got[0]:
                claimed[at] = key
            if claimed != repeats(keys):
                raise Failure(
                    f"bound {bound}: claimed {claimed[:20]}\nexpected {repeats(keys)[:20]}"
                )
            expected = dict(zip(repeats(keys), keys[::-1], strict=True))
            if got[1] != {"de": [expected[key] for key in claimed]}:
                raise Failure(f"bound {bound}: targets {str(got[1])[:300]}")
            asked = claimed[-20:] + [key + "#0" for key in keys[:20]]
            answers = _movra_native.json_run_index_query(index, asked, ("de",))
            wanted = [
                (key in expected, {"de": expected[key]} if key in expected else {}) for key in asked
            ]
            if answers != wanted:
                raise Failure(f"bound {bound}: answers {str(answers)[:300]}")
        finally:
            _movra_native.json_run_index_close(index)


ENTRY = Entry(
    "json_run_index",
    SEEDS + _seeds.read_all(("examples/samples/*.json",)) + cldr_seeds(),
    check,
    ".json",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
