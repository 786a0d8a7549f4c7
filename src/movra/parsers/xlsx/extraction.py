"""The XLSX reader: one worksheet of a workbook as a table of translation units.

It is the table reader of `movra.parsers._tabular_extraction`, as the CSV one is, with
its own row source. Each pass over the rows first runs `_preflight_workbook` over the
package's ZIP directory, which refuses hostile or oversized packages without
decompressing any member, then opens the workbook with the streaming reader of
`movra.parsers.xlsx.workbook`, chooses the sheet by name or position and turns every
cell into text with `_cell_str`. Nothing is read when a reader or a stream is made;
each stream opens its own workbook and closes it when it ends, fails or is closed.
"""

from __future__ import annotations

import os
from collections.abc import Generator, Iterator
from pathlib import Path

from movra.compat import deferred_imports
from movra.parsers._tabular_extraction import TabularExtractor, TargetExtractRow
from movra.parsers.projection import ExtractItem
from movra.parsers.xlsx.workbook import (
    CellValue,
    cell_text,
    check_not_ole,
    naming_workbook,
    open_package,
    open_workbook,
    reading_package,
)
from movra.tabular import ResolvedTabularLayout

__all__ = ["CellValue", "ExtractItem", "TargetExtractRow", "XlsxExtractor"]

_SHEET_INDEX_UNRESOLVED = "XLSX sheet index {index} does not resolve"

_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_WORKSHEET_BYTES = 536870912
_MAX_SHARED_STRINGS_BYTES = 536870912
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096

_WORKSHEETS_PREFIX = "xl/worksheets/"
_SHARED_STRINGS_MEMBER = "xl/sharedStrings.xml"
_ENCRYPTED_FLAG = 0x1
_FILE_TYPE_MASK = 0xF000
_SYMBOLIC_LINK = 0xA000

_UNSAFE_NAME = "unsafe XLSX ZIP entry: {name!r}"
_PACKAGE_TOO_LARGE = "XLSX package exceeds its compressed size limit"
_TOO_MANY_ENTRIES = f"XLSX package has more than {_MAX_ZIP_ENTRIES} ZIP entries"
_DUPLICATE_ENTRY = "duplicate XLSX ZIP entry: {name}"
_ENCRYPTED_ENTRY = "encrypted XLSX ZIP entries are not supported"
_LINK_ENTRY = "symbolic-link XLSX ZIP entry is not supported: {name}"
_ENTRY_TOO_LARGE = "XLSX ZIP entry exceeds its size limit: {name}"
_WORKSHEET_TOO_LARGE = "XLSX worksheet exceeds its decompression limit: {name}"
_SHARED_STRINGS_TOO_LARGE = "XLSX shared strings exceed their decompression limit"
_PACKAGE_DECOMPRESSES_TOO_LARGE = "XLSX package exceeds its decompression limit"
_SUSPICIOUS_RATIO = "suspicious compression ratio in XLSX ZIP entry: {name}"


def _validate_member_name(name: str) -> None:
    """Refuse an entry name that is empty, absolute, a drive path or has empty, . or .. parts."""
    normalised = name[:-1] if name.endswith("/") else name
    if (
        not normalised
        or len(name.encode("utf-8", "surrogatepass")) > _MAX_MEMBER_NAME_BYTES
        or name.startswith("/")
        or "\\" in name
        or "\x00" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in normalised.split("/"))
    ):
        raise ValueError(_UNSAFE_NAME.format(name=name))


def _preflight_workbook(path: os.PathLike[str] | str) -> None:
    """Check a workbook's ZIP directory against the package limits; decompresses nothing."""

    if os.stat(path).st_size > _MAX_COMPRESSED_BYTES:
        raise ValueError(_PACKAGE_TOO_LARGE)
    check_not_ole(path)
    with reading_package(path):
        archive = open_package(path)
    with archive:
        entries = archive.infolist()
        if len(entries) > _MAX_ZIP_ENTRIES:
            raise ValueError(_TOO_MANY_ENTRIES)
        seen: set[str] = set()
        compressed_total = 0
        uncompressed_total = 0
        for entry in entries:
            name = entry.filename
            _validate_member_name(name)
            if name in seen:
                raise ValueError(_DUPLICATE_ENTRY.format(name=name))
            seen.add(name)
            if entry.flag_bits & _ENCRYPTED_FLAG:
                raise ValueError(_ENCRYPTED_ENTRY)
            if (entry.external_attr >> 16) & _FILE_TYPE_MASK == _SYMBOLIC_LINK:
                raise ValueError(_LINK_ENTRY.format(name=name))
            size = entry.file_size
            compressed = entry.compress_size
            if size > _MAX_MEMBER_BYTES:
                raise ValueError(_ENTRY_TOO_LARGE.format(name=name))
            if name.startswith(_WORKSHEETS_PREFIX) and size > _MAX_WORKSHEET_BYTES:
                raise ValueError(_WORKSHEET_TOO_LARGE.format(name=name))
            if name == _SHARED_STRINGS_MEMBER and size > _MAX_SHARED_STRINGS_BYTES:
                raise ValueError(_SHARED_STRINGS_TOO_LARGE)
            # Python integers do not overflow, whatever a zip64 entry claims.
            compressed_total += compressed
            uncompressed_total += size
            if compressed_total > _MAX_COMPRESSED_BYTES:
                raise ValueError(_PACKAGE_TOO_LARGE)
            if uncompressed_total > _MAX_UNCOMPRESSED_BYTES:
                raise ValueError(_PACKAGE_DECOMPRESSES_TOO_LARGE)
            if size and (not compressed or size / compressed > _MAX_COMPRESSION_RATIO):
                raise ValueError(_SUSPICIOUS_RATIO.format(name=name))


_cell_str = cell_text


class XlsxExtractor(TabularExtractor):
    """Reads one worksheet of an XLSX workbook as a table of translation units."""

    __slots__ = ()

    _FORMAT = "xlsx"

    def _rows(self) -> Generator[list[str], None, None]:
        """The rows of the chosen sheet as lists of text, after the package preflight;
        an error of the package or of its parts names the file."""
        with naming_workbook(self.filepath):
            yield from self._sheet_rows()

    def _first_row(
        self, rows: Iterator[list[str]]
    ) -> tuple[ResolvedTabularLayout, Iterator[list[str]]] | None:
        # The header the layout refuses is the workbook's, as regeneration names it.
        with naming_workbook(self.filepath):
            return super()._first_row(rows)

    def _sheet_rows(self) -> Generator[list[str], None, None]:
        _preflight_workbook(Path(self.filepath))
        workbook = open_workbook(self.filepath)
        try:
            names = workbook.sheet_names()
            if not names:
                return
            options = self.options
            if options.sheet_name:
                sheet = workbook.sheet(options.sheet_name)
            else:
                index = options.sheet_index
                if index < 0 or index >= len(names):
                    raise ValueError(_SHEET_INDEX_UNRESOLVED.format(index=index))
                sheet = workbook.sheet(names[index])
            sheet_rows = sheet.text_rows()
            try:
                yield from sheet_rows
            finally:
                sheet_rows.close()
        finally:
            workbook.close()


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
