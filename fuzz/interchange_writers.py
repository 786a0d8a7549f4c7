"""The native TMX and XLIFF writers and conversions against the Python writers.

A mutated TMX or XLIFF file that reads is written by both writers: where the native
writer takes the document, both must give the same bytes. The native TMX to XLIFF
and TMX to TMX conversions run over the same file beside their streamed Python road:
both write the same units, or both refuse with the same class of error.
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
from movra.importers import _tmx as _tmx_import
from movra.parsers.interchange import try_native_base_export

WRITERS = (("tmx", export_tmx), ("xliff", export_xliff))
_CONVERSIONS = {"xliff": movra.convert.tmx_to_xliff, "tmx": movra.convert.tmx_to_tmx}


def _units(path: Path) -> object:
    """The units of a written file (each writer lays its markup out its own way)."""
    read = movra.parse.tmx if path.suffix == ".tmx" else movra.parse.xliff
    try:
        return read(str(path), progress=False).data
    except ValueError as error:
        return type(error)


def _python_road(output: str):  # type: ignore[no-untyped-def]
    """The conversion into `output` by the streamed read and the Python exporter."""
    _, export = _tmx_import._TMX_CONVERSIONS[output]

    def convert(source: str, target: str) -> None:
        _tmx_import._convert_tmx(source, target, None, export, None, None)

    return convert


def check(data: bytes, path: Path) -> None:
    tmx = _seeds.is_tmx(data)
    out = path.with_name(path.name + ".out")
    out.mkdir()
    if tmx:
        for output, suffix in (("xliff", ".xlf"), ("tmx", ".tmx")):
            native, python = out / f"converted{suffix}", out / f"streamed{suffix}"
            outcomes = []
            for convert, written in (
                (_CONVERSIONS[output], native),
                (_python_road(output), python),
            ):
                try:
                    convert(str(path), str(written))
                    outcomes.append("written")
                except ValueError as error:
                    outcomes.append(type(error).__name__)
            if outcomes[0] != outcomes[1]:
                raise Failure(f"tmx to {output}: native {outcomes[0]}, Python {outcomes[1]}")
            if outcomes[0] == "written" and _units(native) != _units(python):
                raise Failure(f"the native and Python tmx to {output} conversions differ")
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
