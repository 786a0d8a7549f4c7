"""The native TMX and XLIFF writers and conversions against the Python writers.

A mutated TMX or XLIFF file that reads is written by both writers: where the native
writer takes the document, both must give the same bytes. The native conversions
run over the same file.
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

import movra.convert
import movra.parse
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff
from movra.parsers.interchange import try_native_base_export

WRITERS = (("tmx", export_tmx), ("xliff", export_xliff))


def check(data: bytes, path: Path) -> None:
    tmx = _seeds.is_tmx(data)
    out = path.with_name(path.name + ".out")
    out.mkdir()
    if tmx:
        for convert, suffix in (
            (movra.convert.tmx_to_xliff, ".xlf"),
            (movra.convert.tmx_to_tmx, ".tmx"),
        ):
            try:
                convert(str(path), str(out / f"converted{suffix}"))
            except ValueError:
                pass
    try:
        document = (movra.parse.tmx if tmx else movra.parse.xliff)(str(path), progress=False)
    except ValueError:
        return
    for name, python_writer in WRITERS:
        native, python = out / f"native.{name}", out / f"python.{name}"
        try:
            written = try_native_base_export(document, native, name)
        except ValueError:
            written = None
        try:
            python_writer(document, python)
        except ValueError:
            continue
        if written is not None and native.read_bytes() != python.read_bytes():
            raise Failure(f"the native and Python {name} writers differ")


ENTRY = Entry("interchange_writers", _seeds.read_all(_seeds.INTERCHANGE), check, ".xml")

if __name__ == "__main__":
    sys.exit(main(ENTRY))
