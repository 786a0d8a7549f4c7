"""The table reader shared by CSV and XLSX: one unit per row, the layout from the first row.

A format's reader names its format and gives its rows as lists of text, one pass of
the table per call of ``_rows``; everything from the first row on is common.
"""

from __future__ import annotations

import os
from collections.abc import Generator, Iterable, Iterator, Mapping
from typing import Any, ClassVar

from movra.data.structure import Data
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import ExtractItem, check_reader_options, project_items
from movra.placeholders import PlaceholderSyntax
from movra.tabular import (
    EXTRA_COLUMNS_EXTENSION,
    TARGET_COLUMN_EXTENSION,
    ResolvedTabularLayout,
    TabularImportOptions,
    ensure_single_target,
    header_locales,
    infer_locales_from_filename,
    layout_extensions,
    make_tabular_data,
    normalize_language_header,
    parse_base_lang,
    resolve_tabular_layout,
    tabular_data_maker,
)
from movra.types.content import TagSyntax, UnsupportedTagPolicy

TargetExtractRow = Mapping[str, ExtractItem]

_ARG_TYPE = "{name} must be {expected}, got {got}"


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_exact(name: str, value: object, cls: type) -> None:
    if value.__class__ is not cls:
        raise _type_error(name, cls.__name__, value)


def _check_opt_text(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _type_error(name, "str or None", value)


def unit_ids(held_bytes: int = 0) -> Any:
    """The id index of one pass over a table: a repeated id gets the first free ``id#n``,
    as the PO reader gives its repeats. ``held_bytes``: the size of a table file whose
    units all stay in memory (0 for a streamed pass, whose index keeps its memory bounded)."""
    from movra.parsers.po.extraction import _id_index

    return _id_index(held_bytes)


def _prepend(first: list[str], rows: Iterator[list[str]]) -> Iterator[list[str]]:
    yield first
    yield from rows


class TabularExtractor:
    """Reads one table as translation units; a format gives ``_FORMAT`` and ``_rows``."""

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
        "_guessed_locales",
        "units_held",
    )

    _FORMAT: ClassVar[str]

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
        self._guessed_locales: tuple[str, str] | None = None
        if source_locale:
            self.source_locale = source_locale
            self.target_locale = target_locale
        else:
            inferred_source, inferred_target = infer_locales_from_filename(filepath)
            self.source_locale = inferred_source
            self.target_locale = target_locale or inferred_target
            if not target_locale and inferred_target:
                # Only a guess: the header row may name other languages (see _first_row).
                self._guessed_locales = (inferred_source, inferred_target)
        self.source_language = parse_base_lang(self.source_locale) if self.source_locale else None
        self.target_language = parse_base_lang(self.target_locale) if self.target_locale else None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, Any] = {"input_format": self._FORMAT}
        self.layout: ResolvedTabularLayout | None = None
        # Set by a whole read, which keeps every unit: the id index may then keep its ids
        # resident too.
        self.units_held = False

    def _held_bytes(self) -> int:
        if not self.units_held:
            return 0
        try:
            return os.path.getsize(self.filepath)
        except OSError:
            return 0

    def _rows(self) -> Generator[list[str], None, None]:
        """The rows of a new pass as lists of text; closing it releases the source."""
        raise NotImplementedError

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
        """The projected units of a new read; nothing is read before the first one."""
        check_reader_options(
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
            source_path=self.filepath,
            markup_in_text=True,
        )

    def _first_row(
        self, rows: Iterator[list[str]]
    ) -> tuple[ResolvedTabularLayout, Iterator[list[str]]] | None:
        """The layout of the table and its data rows; None for a table without rows."""
        first = next(rows, None)
        if first is None:
            return None
        source_locale, target_locale = self.source_locale, self.target_locale
        guessed = self._guessed_locales
        if guessed is not None and (source_locale, target_locale) == guessed:
            # Locales guessed from the file name never relabel the header's language
            # columns: with language columns, the guess holds only when they name its target.
            named = header_locales(first, self.options)
            if named and normalize_language_header(guessed[1]) not in named:
                source_locale, target_locale = "", None
        layout = resolve_tabular_layout(
            first, len(first), self.options, source_locale, target_locale, self._FORMAT
        )
        if layout.has_header and not layout.include_header_as_data:
            return layout, rows
        return layout, _prepend(first, rows)

    def _extract(self) -> Iterator[ExtractItem]:
        """The raw units of a new read, one row per pull."""
        rows = self._rows()
        try:
            found = self._first_row(rows)
            if found is None:
                return
            layout, data_rows = found
            target_locale = ensure_single_target(layout, self._requested_target_locale)
            self._update_layout(layout, target_locale)
            make = tabular_data_maker(layout, self._FORMAT, target_locale)
            with unit_ids(self._held_bytes()) as ids:
                unique = ids.unique
                for index, row in enumerate(data_rows):
                    unit_id, unit = make(row, index)
                    yield unique(unit_id), unit
        finally:
            rows.close()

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
            fmt = self._FORMAT
            with unit_ids(self._held_bytes()) as ids:
                unique = ids.unique
                for index, row in enumerate(data_rows):
                    units = [make(row, index, layout, fmt, locale) for locale in locales]
                    if not units:
                        yield {}
                        continue
                    unit_id = unique(units[0][0])
                    yield {
                        locale: (unit_id, unit)
                        for locale, (_, unit) in zip(locales, units, strict=True)
                    }
        finally:
            rows.close()

    def extract_targets(self) -> dict[str, dict[str, Data]]:
        """Every unit of the table, by target locale and unit id."""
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
        check_reader_options(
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

    def _update_layout(self, layout: ResolvedTabularLayout, target_locale: str | None) -> None:
        """Set the document-level fields from a resolved layout."""
        if layout.__class__ is not ResolvedTabularLayout:
            raise _type_error("layout", "ResolvedTabularLayout", layout)
        _check_opt_text("target_locale", target_locale)
        self.layout = layout
        for key in (EXTRA_COLUMNS_EXTENSION, TARGET_COLUMN_EXTENSION):
            self.extensions.pop(key, None)
        self.extensions.update(layout_extensions(layout))
        self.source_locale = layout.source_locale
        self.target_locale = target_locale
        self.target_locales = (target_locale,) if target_locale else layout.target_locales
        self.source_language = layout.source_language
        language = parse_base_lang(target_locale) if target_locale else None
        self.target_language = language
        self.target_languages = (language,) if language is not None else layout.target_languages
