"""The compiled builder of JSON i18n units against the reader's own unit building.

Each input is a key file, read as the source with itself and a variant as targets, one
target locale and two, and as a multilingual file when it is one: the units (every
field), locales and error (class and message) must be those of the same read with the
builder left out, with projection as by default, with tags read, and with runtime
placeholders off.
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

from movra.parsers.json_i18n import extraction
from movra.parsers.json_i18n.extraction import JsonI18nExtractor

SEEDS = [
    b'{"a": "Hi {name}", "b": {"c": "<b>x</b> &amp;", "d": "100%"}, "e": "", "f": "~$\\\\"}',
    b'{"files_one": "{{n}} f", "files_other": "{{n}} fs", "p": {"q_few": "z", "q_one": "o"}}',
    b'{"en": {"a": "1", "b": "<i>2</i>"}, "de": {"a": "A {x}", "b": "B"}, "fr": {"z": "Z"}}',
    '{"ключ": {"名前": "значение 😀", "k": "\\ud800"}, "é": "é", "é": "è", "n": 1}'.encode(),
]
TOKENS = [b'"a": "{x}", ', b'"b": "<b>", ', b'"p_few": "%s", ', b"\\ud800", b"<", b"{", b"%"]
OPTIONS = [{}, {"include_tags": True}, {"runtime_placeholders": False}]


def read(source: Path, targets: dict[str, str], options: dict[str, bool]) -> object:
    try:
        extractor = JsonI18nExtractor(str(source), target_filepaths=targets)
        units = [repr(item) for item in extractor.extract(**options)]
        return units, extractor.target_locales, extractor.source_locale
    except (ValueError, TypeError) as error:
        return type(error), str(error)


def check(data: bytes, path: Path) -> None:
    target = path.with_name(path.name + ".target.json")
    target.write_bytes(data.replace(b'"1"', b'"{one}"').replace(b"x", b"<b>x</b>"))
    saved = extraction._native_units
    try:
        for targets in ({"de": str(target)}, {"de": str(target), "fr": str(path)}, {}):
            for options in OPTIONS:
                extraction._native_units = saved
                built = read(path, targets, options)
                extraction._native_units = False
                expected = read(path, targets, options)
                if built != expected:
                    raise Failure(
                        f"{targets} {options}: {str(built)[:300]}\n"
                        f"without the builder: {str(expected)[:300]}"
                    )
    finally:
        extraction._native_units = saved
        target.unlink()


ENTRY = Entry(
    "json_units",
    SEEDS + _seeds.read_all(("examples/samples/*.json",)),
    check,
    ".json",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
