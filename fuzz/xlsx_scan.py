"""The native sheet scanner against the Python reader of the same workbook part.

An input is a worksheet part, optionally followed by a shared-string part after
``SHARED_MARK``; both go into a workbook written by the library. The workbook reads
the same with and without the compiled scanner: the same rows, or refused both ways.
"""

from __future__ import annotations

import sys
import tempfile
import zipfile
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main, seed_files

import movra.parse
import movra.write
from movra.data.structure import BaseStructure, Data
from movra.parsers.xlsx import _scan

SHEET = "xl/worksheets/sheet1.xml"
SHARED = "xl/sharedStrings.xml"
SHARED_MARK = b"\n<!--shared strings-->\n"
TOKENS = [
    b'<c r="A1" t="s"><v>0</v></c>',
    b'<c t="inlineStr"><is><t>x</t></is></c>',
    b'<row r="2">',
    b"</row>",
    b'<?xml version="1.0" standalone="yes"?>',
    b'<c r="B1"><v>1.5e3</v></c>',
    b'<c t="b"><v>1</v></c>',
    b'<c r="XFD1048576">',
    b"<si><t>s</t></si>",
    b'<t xml:space="preserve"> a </t>',
    b"<r><t>run</t></r>",
]


def book_parts(document: BaseStructure) -> dict[str, bytes]:
    """The parts of the workbook the library writes for ``document``."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "base.xlsx"
        movra.write.xlsx(document, path)
        return _seeds.parts(path)


BASE = book_parts(
    BaseStructure(
        source_locale="en",
        target_locale="fr",
        data={f"k{i}": Data(source=f"Hello {i}", target=f"Bonjour {i}") for i in range(3)},
    )
)


def seed_inputs(base: dict[str, bytes]) -> list[bytes]:
    """The sheets of ``base`` and of the seed workbooks, each with its shared strings, and
    the inputs kept in fuzz/found (mutated parts that once read on one road only)."""
    books = [base, *_seeds.workbook_parts()]
    return [
        book[SHEET] + (SHARED_MARK + book[SHARED] if SHARED in book else b"")
        for book in books
        if SHEET in book
    ] + [path.read_bytes() for path in seed_files("fuzz/found/xlsx_scan/*.xml")]


def _read(path: Path, native: bool) -> object:
    saved = _scan._native_scanner
    if not native:
        _scan._native_scanner = None
    try:
        document = movra.parse.xlsx(str(path), "en", "fr", progress=False)
        return [(key, unit.source, unit.target) for key, unit in document.data.items()]
    except ValueError:
        return "refused"
    finally:
        _scan._native_scanner = saved


def write_book(data: bytes, base: dict[str, bytes], path: Path) -> Path:
    """The workbook of an input beside ``path``: ``base`` with the input's parts."""
    sheet, mark, shared = data.partition(SHARED_MARK)
    parts = {**base, SHEET: sheet}
    if mark:
        parts[SHARED] = shared
    book = path.with_name(path.name + ".xlsx")
    with zipfile.ZipFile(book, "w") as archive:
        for name, part in parts.items():
            archive.writestr(name, part)
    return book


def check(data: bytes, path: Path) -> None:
    book = write_book(data, BASE, path)
    native, python = _read(book, True), _read(book, False)
    if native != python:
        raise Failure(f"native scanner: {str(native)[:300]}\nPython reader: {str(python)[:300]}")


ENTRY = Entry("xlsx_scan", seed_inputs(BASE), check, ".xml", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
