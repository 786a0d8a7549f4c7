"""The native complex-unit decoder of the TMX and XLIFF extractors, with and without tags."""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, main

from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor


def check(data: bytes, path: Path) -> None:
    tmx = _seeds.is_tmx(data)
    for include_tags in (False, True):
        extractor = TmxExtractor(str(path)) if tmx else XliffExtractor(str(path))
        try:
            for _ in extractor.extract(include_tags=include_tags):
                pass
        except ValueError:
            pass


ENTRY = Entry("complex_units", _seeds.read_all(_seeds.INTERCHANGE), check, ".xml")

if __name__ == "__main__":
    sys.exit(main(ENTRY))
