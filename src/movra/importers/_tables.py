"""CSV and XLSX imports, their multi-target imports and their conversions to XLIFF."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
)
from movra.importers import _common
from movra.importers._common import (
    PlaceholderSyntaxes,
    _arg_error,
    _base_language,
    _check_count,
    _check_document_args,
    _check_flag,
    _check_item,
    _check_opt_text,
    _check_projection,
    _check_reader,
    _check_text,
    _close_iterator,
    _import_document,
    _merge_data,
    _project_data_dict,
    _stream_document,
    _type_name,
)
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import ExtractItem
from movra.types.content import TagSyntax, UnsupportedTagPolicy


def _csv_reader() -> type:
    from movra.parsers.csv.extraction import CsvExtractor

    return CsvExtractor


def _check_tabular_args(tabular: Mapping[str, object]) -> None:
    """The table keywords of an import by name; a workbook's sheet keywords last."""
    _check_text("header_mode", tabular["header_mode"])
    _check_flag("include_header_as_data", tabular["include_header_as_data"])
    _check_text("source_column", tabular["source_column"])
    _check_text("target_column", tabular["target_column"])
    target_columns = tabular["target_columns"]
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise _arg_error("target_columns", "a mapping or None", target_columns)
    _check_text("id_column", tabular["id_column"])
    _check_text("status_column", tabular["status_column"])
    _check_text("comment_column", tabular["comment_column"])
    _check_flag("preserve_extra_columns", tabular["preserve_extra_columns"])
    _check_flag("strict_language_headers", tabular["strict_language_headers"])
    if "sheet_name" in tabular:
        _check_text("sheet_name", tabular["sheet_name"])
        _check_count("sheet_index", tabular["sheet_index"])


def _build_tabular_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _build_csv_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _csv_reader(), parsed_data)
    return _build_tabular_structure(extractor, parsed_data)


def _build_tabular_structure_for_target(
    extractor: Any, target_locale: str, parsed_data: dict[str, Data]
) -> BaseStructure:
    language = _base_language(target_locale)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=target_locale,
        data=parsed_data,
        target_locales=(target_locale,),
        source_language=extractor.source_language,
        target_language=language,
        target_languages=(language,),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=dict(extractor.extensions),
    )


def _build_csv_structure_for_target(
    extractor: Any, target_locale: str, parsed_data: dict[str, Data]
) -> BaseStructure:
    _check_reader(extractor, _csv_reader(), parsed_data)
    _check_text("target_locale", target_locale)
    return _build_tabular_structure_for_target(extractor, target_locale, parsed_data)


_ROW_TYPE = "target row must be a mapping, got {got}"
_ROW_LOCALE_TYPE = "target row locale must be str, got {got}"


def _collect_target_rows(
    rows: Iterable[Mapping[str, ExtractItem]], desc: str, progress: bool
) -> dict[str, dict[str, Data]]:
    """Drain multi-target rows into units by locale and id; closes the display, then the rows."""
    result: dict[str, dict[str, Data]] = {}
    source = iter(rows)
    display = None
    try:
        if progress:
            display = _common._progress_display(source, desc)
        pulled = display if display is not None else source
        for row in pulled:
            if not isinstance(row, Mapping):
                raise TypeError(_ROW_TYPE.format(got=_type_name(row)))
            for locale, item in row.items():
                if not isinstance(locale, str):
                    raise TypeError(_ROW_LOCALE_TYPE.format(got=_type_name(locale)))
                _check_item(item)
                unit_id, data = item
                units = result.get(locale)
                if units is None:
                    units = result[locale] = {}
                existing = units.get(unit_id)
                if existing is None:
                    units[unit_id] = data
                elif existing is not data:
                    _merge_data(existing, data)
    finally:
        try:
            if display is not None:
                display.close()
        finally:
            _close_iterator(source)
    return result


@dataclass(frozen=True, slots=True)
class _Table:
    """What the shared table import needs of one table format."""

    reader: Callable[[], type]
    build: Callable[[Any, dict[str, Data]], BaseStructure]
    build_for_target: Callable[[Any, str, dict[str, Data]], BaseStructure]
    desc: str


_NO_PROGRESS = object()  # an entry point that takes no progress keyword

_PROJECTION_NAMES = (
    "include_tags",
    "tag_syntax",
    "unsupported_tags",
    "runtime_placeholders",
    "inline_placeholders",
    "placeholder_syntaxes",
)


def _table_reader(
    table: _Table,
    filepath: object,
    source_locale: object,
    target_locale: object,
    progress: object,
    keywords: Mapping[str, Any],
) -> tuple[Any, dict[str, Any]]:
    """Check the arguments of a table import in order; then its reader and projection keywords.

    ``keywords`` holds the table and projection keywords by name (a workbook's
    ``sheet_name`` and ``sheet_index`` among them); ``progress`` is `_NO_PROGRESS` where
    the entry point takes none.
    """
    tabular = {name: value for name, value in keywords.items() if name not in _PROJECTION_NAMES}
    projection = {name: keywords[name] for name in _PROJECTION_NAMES}
    _check_document_args(filepath, source_locale, target_locale)
    if progress is not _NO_PROGRESS:
        _check_flag("progress", progress)
    _check_tabular_args(tabular)
    _check_projection(
        projection["include_tags"],
        projection["tag_syntax"],
        projection["unsupported_tags"],
        projection["runtime_placeholders"],
        projection["inline_placeholders"],
    )
    from movra.tabular import build_import_options

    options = build_import_options(**tabular)
    return table.reader()(filepath, source_locale, target_locale, options), projection


def _import_table(
    table: _Table,
    filepath: str,
    source_locale: str,
    target_locale: str | None,
    progress: bool,
    **keywords: Any,
) -> BaseStructure:
    extractor, projection = _table_reader(
        table, filepath, source_locale, target_locale, progress, keywords
    )
    extractor.units_held = True
    return _import_document(extractor, table.build, table.desc, progress, projection)


def _stream_table(
    table: _Table, filepath: str, source_locale: str, target_locale: str | None, **keywords: Any
) -> StreamingStructure:
    extractor, projection = _table_reader(
        table, filepath, source_locale, target_locale, _NO_PROGRESS, keywords
    )
    return _stream_document(extractor, table.build, projection)


def _import_table_async(
    table: _Table, filepath: str, source_locale: str, target_locale: str | None, **keywords: Any
) -> AsyncExtractionBridge[ExtractItem]:
    extractor, projection = _table_reader(
        table, filepath, source_locale, target_locale, _NO_PROGRESS, keywords
    )
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(**projection)
    return bridge


def _import_table_targets(
    table: _Table, filepath: str, source_locale: str, progress: bool, **keywords: Any
) -> dict[str, BaseStructure]:
    extractor, projection = _table_reader(
        table, filepath, source_locale, None, progress, {"target_column": "auto", **keywords}
    )
    extractor.units_held = True
    collected = _collect_target_rows(extractor.extract_target_rows(), table.desc, progress)
    documents: dict[str, BaseStructure] = {}
    for locale in extractor.target_locales:
        units = _project_data_dict(
            collected.setdefault(locale, {}),
            native_syntax=TagSyntax.HTML,
            source_path=filepath,
            markup_in_text=True,
            **projection,
        )
        documents[locale] = table.build_for_target(extractor, locale, units)
    return documents


_CSV = _Table(_csv_reader, _build_csv_structure, _build_csv_structure_for_target, "Parsing CSV")


def import_csv(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A CSV file as a whole document."""
    return _import_table(
        _CSV,
        filepath,
        source_locale,
        target_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def stream_csv(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A CSV file as a streaming document; its first row is read now."""
    return _stream_table(
        _CSV,
        filepath,
        source_locale,
        target_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_csv_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a CSV file as an asynchronous iterator; nothing read yet."""
    return _import_table_async(
        _CSV,
        filepath,
        source_locale,
        target_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_csv_targets(
    filepath: str,
    source_locale: str = "",
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> dict[str, BaseStructure]:
    """A CSV file with several target columns: one whole document per target locale."""
    return _import_table_targets(
        _CSV,
        filepath,
        source_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def _check_tabular_conversion_args(
    source_path: object, target_path: object, source_locale: object, target_locale: object
) -> None:
    _check_text("source_path", source_path)
    _check_text("target_path", target_path)
    _check_text("source_locale", source_locale)
    _check_opt_text("target_locale", target_locale)


def _export_table_as_xliff(document: BaseStructure, target_path: str) -> None:
    from movra.exporters.xliff import export_xliff, export_xliff_targets

    if document.target_locale is None and document.target_locales:
        from movra.data.targets import split_targets

        export_xliff_targets(split_targets(document), target_path)
    else:
        export_xliff(document, target_path)


def _convert_table(
    import_table: Callable[..., BaseStructure],
    source_path: str,
    target_path: str,
    source_locale: str,
    target_locale: str | None,
    progress: bool,
    **keywords: Any,
) -> None:
    _check_tabular_conversion_args(source_path, target_path, source_locale, target_locale)
    document = import_table(
        source_path, source_locale, target_locale, progress=progress, **keywords
    )
    _export_table_as_xliff(document, target_path)


def convert_csv_to_xliff(
    source_path: str,
    target_path: str,
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    progress: bool = True,
) -> None:
    """Convert a CSV file into XLIFF 1.2; a table of several target locales gives one file."""
    _convert_table(
        import_csv,
        source_path,
        target_path,
        source_locale,
        target_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )


# ---------------------------------------------------------------------------
# Tables: XLSX


def _xlsx_reader() -> type:
    from movra.parsers.xlsx.extraction import XlsxExtractor

    return XlsxExtractor


def _build_xlsx_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _xlsx_reader(), parsed_data)
    return _build_tabular_structure(extractor, parsed_data)


def _build_xlsx_structure_for_target(
    extractor: Any, target_locale: str, parsed_data: dict[str, Data]
) -> BaseStructure:
    _check_reader(extractor, _xlsx_reader(), parsed_data)
    _check_text("target_locale", target_locale)
    return _build_tabular_structure_for_target(extractor, target_locale, parsed_data)


_XLSX = _Table(
    _xlsx_reader, _build_xlsx_structure, _build_xlsx_structure_for_target, "Parsing XLSX"
)


def import_xlsx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """One sheet of an XLSX workbook as a whole document."""
    return _import_table(
        _XLSX,
        filepath,
        source_locale,
        target_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def stream_xlsx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """One sheet of an XLSX workbook as a streaming document; its first row is read now."""
    return _stream_table(
        _XLSX,
        filepath,
        source_locale,
        target_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_xlsx_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of one sheet of an XLSX workbook as an asynchronous iterator; nothing read yet."""
    return _import_table_async(
        _XLSX,
        filepath,
        source_locale,
        target_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_xlsx_targets(
    filepath: str,
    source_locale: str = "",
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> dict[str, BaseStructure]:
    """One sheet with several target columns: one whole document per target locale."""
    return _import_table_targets(
        _XLSX,
        filepath,
        source_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def convert_xlsx_to_xliff(
    source_path: str,
    target_path: str,
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    progress: bool = True,
) -> None:
    """Convert one sheet of an XLSX workbook into XLIFF 1.2; several target locales, one file."""
    _convert_table(
        import_xlsx,
        source_path,
        target_path,
        source_locale,
        target_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )
