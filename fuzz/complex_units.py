"""The native complex-unit decoder of the TMX and XLIFF extractors, with and without tags.

Each input is also read with the Python decoder (``complex_units="python"``): both give
the same units, or both refuse the input with the same class of error.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

import _seeds
from _harness import Entry, Failure, main

from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor


def _units(path: Path, tmx: bool, complex_units: str, include_tags: bool) -> Any:
    kind = TmxExtractor if tmx else XliffExtractor
    extractor = kind(str(path), complex_units=complex_units)
    try:
        return list(extractor.extract(include_tags=include_tags))
    except ValueError as error:
        return type(error)
    finally:
        extractor.close()


def check(data: bytes, path: Path) -> None:
    tmx = _seeds.is_tmx(data)
    for include_tags in (False, True):
        native = _units(path, tmx, "native", include_tags)
        python = _units(path, tmx, "python", include_tags)
        if native != python:
            # Name the first unit that differs, or what each road gave.
            if isinstance(native, list) and isinstance(python, list):
                for n, p in zip(native, python, strict=False):
                    if n != p:
                        raise Failure(f"include_tags={include_tags}: native {n!r} python {p!r}")
            show = [
                v.__name__ if isinstance(v, type) else f"{len(v)} units" for v in (native, python)
            ]
            raise Failure(
                f"include_tags={include_tags}: native decoder {show[0]}, Python decoder {show[1]}"
            )


ENTRY = Entry("complex_units", _seeds.read_all(_seeds.INTERCHANGE), check, ".xml")

if __name__ == "__main__":
    sys.exit(main(ENTRY))
