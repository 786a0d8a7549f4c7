"""The compiled worksheet rewrite of XLSX regeneration against the record rewriter.

An input is a worksheet part, optionally followed by a shared-string part after
``SHARED_MARK``; both go into a workbook written by the library, which is
regenerated with translations twice: through the compiled rewrite (where its dry run
takes the part) and through the record rewriter alone. Both give the same worksheet
bytes, or the same error.
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

from _harness import Entry, Failure, main
from xlsx_scan import SHEET, book_parts, seed_inputs, write_book

from movra.data.structure import BaseStructure, Data, TargetData
from movra.exporters import _xlsx_sheet
from movra.exporters.regen import regen_xlsx

TOKENS = [
    b'<c r="C2" t="inlineStr"><is><t>old</t></is></c>',
    b'<c r="A3" t="s"><v>1</v></c>',
    b'<row r="3">',
    b"<row/>",
    b"</row>",
    b"<!-- note -->",
    b"<?pi data?>",
    b"<![CDATA[x<y]]>",
    b'<x:c xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"/>',
    b"<is><r><t>k</t></r><rPh><t>p</t></rPh></is>",
    b"<f>A1+1</f>",
    b'<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>',
]


def _document() -> BaseStructure:
    return BaseStructure(
        source_locale="en",
        target_locale="fr",
        data={
            f"k{i}": Data(source=f"Hello {i}", targets={"fr": TargetData(text=f"Salut <{i}> ")})
            for i in range(3)
        },
    )


BASE = book_parts(_document())


def _regenerate(book: Path, out: Path, native: bool) -> object:
    saved = _xlsx_sheet._native_rewriter
    if not native:
        _xlsx_sheet._native_rewriter = None
    try:
        regen_xlsx(_document(), book, out)
        with zipfile.ZipFile(out) as archive:
            return archive.read(SHEET)
    except Exception as error:  # noqa: BLE001 - compared between the roads
        return type(error).__name__, str(error)
    finally:
        _xlsx_sheet._native_rewriter = saved


def check(data: bytes, path: Path) -> None:
    book = write_book(data, BASE, path)
    out = path.with_name(path.name + ".out.xlsx")
    native, python = _regenerate(book, out, True), _regenerate(book, out, False)
    if native != python:
        raise Failure(
            f"compiled rewrite: {str(native)[:300]}\nrecord rewriter: {str(python)[:300]}"
        )


ENTRY = Entry("xlsx_rewrite", seed_inputs(BASE), check, ".xml", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
