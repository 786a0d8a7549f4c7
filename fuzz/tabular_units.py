"""The compiled builder of table units against the table reader's own unit building.

Each input is a CSV file, read with the layout found from its header, then with a
target locale, a source column and a comment column named, and with every target
column: the units (every field), locales and error (class and message) must be those
of the same read with the builder left out.
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

from movra.parsers import _tabular_extraction
from movra.parsers.csv.extraction import CsvExtractor
from movra.tabular import build_import_options, make_tabular_data

SEEDS = [
    b"id,en,de,fr,status,comment,Notes\nk1,Hello,Hallo,,Translated ,  a note ,x\n,Hi,,Salut,,,\n",
    b"key,source,target,state,note\nk,S,T,reviewed,\xe3\x80\x80wide\xc2\xa0\nk,S2,,bogus,\t\n",
    b'en,de\n"multi\nline",\xc3\xa9\n"",""\nonly\n',
    b"id;en;fr;comment\nk1;a;b;c\nk1;a;;\n",
]
TOKENS = [b",", b'"', b"\n", b"\r\n", b"\xe3\x80\x80", b"translated", b"Fuzzy", b";"]
OPTIONS = [
    ({}, None),
    ({}, "de"),
    ({"source_column": "en", "comment_column": "comment"}, None),
    ({"target_column": "de", "status_column": "status"}, None),
]


def _python_maker(layout, format_label, target_locale):  # type: ignore[no-untyped-def]
    return lambda row, index: make_tabular_data(row, index, layout, format_label, target_locale)


def read(path: Path, keywords: dict[str, str], target: str | None) -> object:
    try:
        extractor = CsvExtractor(str(path), "en", target, build_import_options(**keywords))
        units = [repr(item) for item in extractor.extract(runtime_placeholders=False)]
        return units, extractor.target_locales, extractor.source_locale
    except (ValueError, TypeError) as error:
        return type(error), str(error)


def check(data: bytes, path: Path) -> None:
    saved = _tabular_extraction.tabular_data_maker
    try:
        for keywords, target in OPTIONS:
            _tabular_extraction.tabular_data_maker = saved
            built = read(path, keywords, target)
            _tabular_extraction.tabular_data_maker = _python_maker
            expected = read(path, keywords, target)
            if built != expected:
                raise Failure(
                    f"{keywords} {target}: {str(built)[:300]}\n"
                    f"without the builder: {str(expected)[:300]}"
                )
    finally:
        _tabular_extraction.tabular_data_maker = saved


ENTRY = Entry(
    "tabular_units",
    SEEDS + _seeds.read_all(("tests/data/**/*.csv",)),
    check,
    ".csv",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
