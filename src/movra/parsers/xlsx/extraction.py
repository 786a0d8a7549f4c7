"""The XLSX reader: one worksheet of a workbook as a table of translation units.

It is the CSV reader with another row source. Each pass over the rows first runs
`_preflight_workbook` over the package's ZIP directory, which refuses hostile or
oversized packages without decompressing any member, then opens the workbook with the
streaming reader of `movra.parsers.xlsx.workbook`, chooses the sheet by name or
position and turns every cell into text with `_cell_str`. Nothing is read when a reader
or a stream is made; each stream opens its own workbook and closes it when it ends,
fails or is closed.
"""

from __future__ import annotations

import os
import zipfile
from collections.abc import Generator, Iterable, Iterator
from pathlib import Path
from typing import Any

from movra.data.structure import Data
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.csv.extraction import (
    TargetExtractRow,
    _check_opt_text,
    _check_projection,
    _prepend,
    _type_error,
)
from movra.parsers.projection import ExtractItem, project_items
from movra.parsers.xlsx.workbook import CellValue, open_workbook
from movra.placeholders import PlaceholderSyntax
from movra.tabular import (
    ResolvedTabularLayout,
    TabularImportOptions,
    ensure_single_target,
    infer_locales_from_filename,
    make_tabular_data,
    parse_base_lang,
    resolve_tabular_layout,
)
from movra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["CellValue", "ExtractItem", "TargetExtractRow", "XlsxExtractor"]

_FORMAT = "xlsx"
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
    with zipfile.ZipFile(path) as archive:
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


def _cell_str(value: CellValue) -> str:
    """A cell value as text: "" for an empty cell, else the value's standard string form."""
    if value.__class__ is str:
        return value  # type: ignore[no-any-return]
    if value is None:
        return ""
    return str(value)


class XlsxExtractor:
    """Reads one worksheet of an XLSX workbook as a table of translation units."""

    __slots__ = (
        "filepath",
        "options",
        "_requested_target_locale",
        "source_locale",
        "target_locale",
        "source_language",
        "target_language",
        "target_locales",
        "target_languages",
        "export_origin",
        "export_timestamp",
        "extensions",
        "layout",
    )

    def __init__(
        self,
        filepath: str,
        source_locale: str = "",
        target_locale: str | None = None,
        options: TabularImportOptions | None = None,
    ) -> None:
        if not isinstance(filepath, str):
            raise _type_error("filepath", "str", filepath)
        if not isinstance(source_locale, str):
            raise _type_error("source_locale", "str", source_locale)
        _check_opt_text("target_locale", target_locale)
        if options is not None and options.__class__ is not TabularImportOptions:
            raise _type_error("options", "TabularImportOptions or None", options)
        self.filepath = filepath
        self.options = options if options is not None else TabularImportOptions()
        self._requested_target_locale = target_locale
        if source_locale:
            self.source_locale = source_locale
            self.target_locale = target_locale
        else:
            inferred_source, inferred_target = infer_locales_from_filename(filepath)
            self.source_locale = inferred_source
            self.target_locale = target_locale or inferred_target
        self.source_language = parse_base_lang(self.source_locale) if self.source_locale else None
        self.target_language = parse_base_lang(self.target_locale) if self.target_locale else None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, Any] = {"input_format": _FORMAT}
        self.layout: ResolvedTabularLayout | None = None

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> Iterator[ExtractItem]:
        """The projected units of a new pass; nothing is read before the first one."""
        _check_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        return project_items(
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    def _first_row(
        self, rows: Iterator[list[str]]
    ) -> tuple[ResolvedTabularLayout, Iterator[list[str]]] | None:
        """The layout of the table and its data rows; None for a sheet without rows."""
        first = next(rows, None)
        if first is None:
            return None
        layout = resolve_tabular_layout(
            first, len(first), self.options, self.source_locale, self.target_locale, _FORMAT
        )
        if layout.has_header and not layout.include_header_as_data:
            return layout, rows
        return layout, _prepend(first, rows)

    def _extract(self) -> Iterator[ExtractItem]:
        """The raw units of a new pass, one row per pull."""
        rows = self._rows()
        try:
            found = self._first_row(rows)
            if found is None:
                return
            layout, data_rows = found
            target_locale = ensure_single_target(layout, self._requested_target_locale)
            self._update_layout(layout, target_locale)
            make = make_tabular_data
            for index, row in enumerate(data_rows):
                yield make(row, index, layout, _FORMAT, target_locale)
        finally:
            rows.close()

    def extract_targets(self) -> dict[str, dict[str, Data]]:
        """Every unit of the sheet, by target locale and unit id."""
        result: dict[str, dict[str, Data]] = {}
        for row in self.extract_target_rows():
            for locale, (unit_id, data) in row.items():
                units = result.get(locale)
                if units is None:
                    units = result[locale] = {}
                units[unit_id] = data
        if self.layout is not None:
            for locale in self.layout.target_columns:
                result.setdefault(locale, {})
        return result

    def extract_target_rows(self) -> Iterator[TargetExtractRow]:
        """Per data row, one raw unit for each target column of the layout."""
        rows = self._rows()
        try:
            found = self._first_row(rows)
            if found is None:
                return
            layout, data_rows = found
            self._update_layout(layout, layout.target_locale)
            locales = tuple(layout.target_columns)
            make = make_tabular_data
            for index, row in enumerate(data_rows):
                yield {locale: make(row, index, layout, _FORMAT, locale) for locale in locales}
        finally:
            rows.close()

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units of ``extract`` with the same arguments, read in worker threads."""
        _check_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )

        def items() -> Iterator[ExtractItem]:
            return self.extract(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )

        return AsyncExtractionBridge(items)

    def _rows(self) -> Generator[list[str], None, None]:
        """The rows of the chosen sheet as lists of text, after the package preflight."""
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
            cell_str = _cell_str
            sheet_rows = sheet.rows()
            try:
                for row in sheet_rows:
                    yield [cell_str(value) for value in row]
            finally:
                sheet_rows.close()
        finally:
            workbook.close()

    def _update_layout(self, layout: ResolvedTabularLayout, target_locale: str | None) -> None:
        """Set the document-level fields from a resolved layout."""
        if layout.__class__ is not ResolvedTabularLayout:
            raise _type_error("layout", "ResolvedTabularLayout", layout)
        _check_opt_text("target_locale", target_locale)
        self.layout = layout
        self.source_locale = layout.source_locale
        self.target_locale = target_locale
        self.target_locales = (target_locale,) if target_locale else layout.target_locales
        self.source_language = layout.source_language
        language = parse_base_lang(target_locale) if target_locale else None
        self.target_language = language
        self.target_languages = (language,) if language is not None else layout.target_languages
