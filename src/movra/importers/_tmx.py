"""TMX imports: whole, streamed, parallel, asynchronous and batched; one-call TMX conversions."""

from __future__ import annotations

import functools
import inspect
import os
import time
from collections.abc import Awaitable, Callable, Iterable, Iterator
from typing import Protocol

from movra.data.structure import (
    BaseStructure,
    ConversionStats,
    Data,
    StreamingStructure,
)
from movra.importers._common import (
    PlaceholderSyntaxes,
    _arg_error,
    _check_count,
    _check_flag,
    _check_member,
    _check_opt_text,
    _check_projection,
    _check_text,
    _close_iterator,
    _collect_items,
    _CountingItems,
    _materialize_projected,
    _native_language,
    _native_position,
    _read_projection,
    _type_name,
    _validate_xml_root,
)
from movra.io.atomic import raise_if_cancelled
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.interchange import (
    attach_native_items,
    carries_po_catalogue_header,
    convert_native_path,
    try_native_materialize,
)
from movra.parsers.projection import ExtractItem
from movra.parsers.tmx import parallel as _tmx_parallel
from movra.parsers.tmx.extraction import _PO_HEADER_ALIASES, TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions, extract_tmx_parallel
from movra.types.content import TagSyntax, UnsupportedTagPolicy

TmxBatch = list[tuple[str, Data]]
"""One batch of TMX units, in file order."""

_DEFAULT_TMX_BATCH_SIZE = 1000
_BATCH_SIZE_TOO_SMALL = "batch_size must be at least 1"
_NOT_AWAITABLE = "callback must return an awaitable, got {got}"


def _check_tmx_args(
    filepath: object,
    source_language: object,
    target_language: object,
    domain: object,
    mode: object,
) -> None:
    _check_text("filepath", filepath)
    _check_opt_text("source_language", source_language)
    _check_opt_text("target_language", target_language)
    _check_opt_text("domain", domain)
    _check_member("mode", mode, TmxParseMode)


def _resolved_target_locale(
    target_locale: str | None, target_locales: tuple[str, ...], native_target: str
) -> str | None:
    if len(target_locales) >= 2:
        return None
    if target_locale is not None:
        return target_locale
    if len(target_locales) == 1:
        return target_locales[0]
    if native_target:
        return native_target
    return None


def _tmx_locales(extractor: TmxExtractor) -> tuple[str, str | None]:
    source_locale = extractor.source_locale
    if not (isinstance(source_locale, str) and source_locale):
        source_locale = extractor.native_source
    target_locale = _resolved_target_locale(
        extractor.target_locale, tuple(extractor.target_locales), extractor.native_target
    )
    return source_locale, target_locale


def _build_tmx_structure(extractor: TmxExtractor, parsed_data: dict[str, Data]) -> BaseStructure:
    source_locale, target_locale = _tmx_locales(extractor)
    return BaseStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _tmx_extractor(
    filepath: str,
    source_language: str | None,
    target_language: str | None,
    domain: str | None,
    mode: TmxParseMode,
) -> TmxExtractor:
    # The header is read unless both languages are given.
    parse_header = not (source_language and target_language)
    return TmxExtractor(filepath, source_language, target_language, domain, parse_header, mode)


def _alias_po_header_extensions(extensions: dict[str, str]) -> None:
    # The PO header data the header props carry, under the keys the streamed read gives.
    for header_key, po_key in _PO_HEADER_ALIASES:
        value = extensions.get(header_key)
        if value is not None:
            extensions[po_key] = value


def _read_tmx_header(extractor: TmxExtractor) -> None:
    try:
        extractor._sync_native_metadata(extractor._ensure_native_reader())
    except BaseException:
        extractor.close()
        raise


class _SourceFromUnits:
    """Units of a file whose header names no source language ("" or "*all*"): the
    document takes the one its first units give, before any unit is handed on."""

    def __init__(self, extractor: TmxExtractor, items: Iterator[ExtractItem]) -> None:
        self._extractor = extractor
        self._items = items
        self.document: StreamingStructure | None = None

    def __iter__(self) -> _SourceFromUnits:
        return self

    def __next__(self) -> ExtractItem:
        item = next(self._items)
        document = self.document
        if document is not None and not document.source_locale:
            reader = self._extractor._native_reader
            locale = getattr(reader, "source_locale", None) if reader is not None else None
            if locale:
                document.source_locale = locale
                document.source_language = reader.source_language
        return item

    def close(self) -> None:
        _close_iterator(self._items)


def _streaming_tmx_structure(
    extractor: TmxExtractor, items: Iterator[ExtractItem]
) -> StreamingStructure:
    source_locale, target_locale = _tmx_locales(extractor)
    filling = None if source_locale else _SourceFromUnits(extractor, items)
    document = StreamingStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        items=items if filling is None else filling,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        extensions=extractor.extensions,
    )
    if filling is not None:
        filling.document = document
    return document


def import_tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A TMX file as a whole document; with ``progress`` off the native codec may read it whole."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    if not progress:
        document = _materialize_projected(
            lambda projection: try_native_materialize(
                filepath,
                "tmx",
                source_language=_native_language(source_language),
                target_language=_native_language(target_language),
                domain=domain,
                mode=mode.value,
                projection=projection,
            ),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.TMX_14,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
            source_path=filepath,
        )
        if document is not None:
            if not (source_language and target_language):
                _alias_po_header_extensions(document.extensions)
            return document
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    items = extractor.extract(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    reading = (filepath, _native_position(extractor))
    parsed = _collect_items(items, "Parsing TMX", progress, reading=reading)
    return _build_tmx_structure(extractor, parsed)


def import_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A TMX file as a whole document, its units projected on a thread pool."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_parallel_options(options)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    header = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    _read_tmx_header(header)
    try:
        runs: list[TmxExtractor] = []
        items = _tmx_parallel._extract_tmx_parallel_reporting(
            runs.append,
            filepath,
            # Only a requested source language: a unit's own srclang names its source.
            source_language,
            header.native_target,
            domain,
            mode,
            options,
            target_language is not None,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        parsed = _collect_items(items, "Parsing TMX", progress)
        document = _build_tmx_structure(header, parsed)
        if runs:
            # The header alone does not list the targets that only the units name.
            run = runs[-1]
            document.source_locale, document.target_locale = _tmx_locales(run)
            document.target_locales = tuple(run.target_locales)
            document.source_language = run.source_language
            document.target_language = run.target_language
            document.target_languages = tuple(run.target_languages)
        return document
    finally:
        header.close()


def _check_parallel_options(options: object) -> None:
    if options is not None and options.__class__ is not TmxParallelOptions:
        raise _arg_error("options", "TmxParallelOptions or None", options)


def stream_tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A TMX file as a streaming document; the header is read now, units as they are pulled."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    extractor.streamed = True
    _read_tmx_header(extractor)
    try:
        projection, syntaxes = _read_projection(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
        items = extractor.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=syntaxes,
        )
        document = _streaming_tmx_structure(extractor, items)
        attach_native_items(
            document,
            source_path=filepath,
            input_format="tmx",
            source_language=_native_language(source_language),
            target_language=_native_language(target_language),
            mode=mode.value,
            copy_if_same=(
                include_tags and tag_syntax is TagSyntax.NATIVE and mode is TmxParseMode.FULL
            ),
            close_source=extractor.close,
            read_projection=projection,
        )
    except BaseException:
        extractor.close()
        raise
    return document


def stream_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A TMX file as a streaming document whose units are projected on a thread pool."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_parallel_options(options)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    header = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    _read_tmx_header(header)
    try:
        items = extract_tmx_parallel(
            filepath,
            source_language,
            header.native_target,
            domain,
            mode,
            options,
            target_language is not None,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        return _streaming_tmx_structure(header, items)
    finally:
        header.close()


def import_tmx_async(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a TMX file as an asynchronous iterator, read on a worker thread."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    return extractor.extract_async(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


# ---------------------------------------------------------------------------
# TMX batches


def _iter_batches(items: Iterable[ExtractItem], batch_size: int) -> Iterator[TmxBatch]:
    if batch_size < 1:
        raise ValueError(_BATCH_SIZE_TOO_SMALL)
    batch: TmxBatch = []
    for item in items:
        batch.append(item)
        if len(batch) == batch_size:
            yield batch
            batch = []
    if batch:
        yield batch


def import_tmx_batches_async(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = _DEFAULT_TMX_BATCH_SIZE,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[TmxBatch]:
    """The units of a TMX file in lists of up to ``batch_size``, one list per step."""
    _check_text("filepath", filepath)
    _check_opt_text("source_language", source_language)
    _check_opt_text("target_language", target_language)
    _check_opt_text("domain", domain)
    _check_count("batch_size", batch_size)
    _check_member("mode", mode, TmxParseMode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)

    def factory() -> Iterator[TmxBatch]:
        items = extractor.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        return _iter_batches(items, batch_size)

    # One queue entry per batch.
    return AsyncExtractionBridge(factory, 4, 1)


async def process_tmx_async(
    filepath: str,
    callback: Callable[[TmxBatch], Awaitable[object]],
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = _DEFAULT_TMX_BATCH_SIZE,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> None:
    """Await ``callback`` once per batch of TMX units, one batch at a time."""
    _check_text("filepath", filepath)
    if not callable(callback):
        raise _arg_error("callback", "callable", callback)
    bridge = import_tmx_batches_async(
        filepath,
        source_language,
        target_language,
        domain,
        batch_size=batch_size,
        mode=mode,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    async for batch in bridge:
        result = callback(batch)
        if not inspect.isawaitable(result):
            raise TypeError(_NOT_AWAITABLE.format(got=_type_name(result)))
        await result


# ---------------------------------------------------------------------------
# One-call TMX conversions


def _file_size_or_zero(path: str) -> int:
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


def _convert_tmx(
    source_path: str,
    target_path: str,
    output_format: str | None,
    exporter: Callable[[StreamingStructure, str], object],
    source_language: str | None,
    target_language: str | None,
    *,
    cancellation: _Cancellation | None = None,
) -> ConversionStats:
    """Convert natively where the codec takes the file, else stream it into ``exporter``.

    Both paths write through an atomic output, so a target that is the source itself
    is replaced only at the end; its input size is taken first. A set
    ``cancellation`` flag (which ``exporter`` should also test) stops either path with
    `AsyncExportCancelled` and leaves the target as it was.
    """
    start = time.perf_counter()
    input_bytes = os.path.getsize(source_path)
    # The native conversion reads no XML declaration: a malformed one is refused here,
    # as the streamed road refuses it.
    _validate_xml_root(source_path, "tmx")
    if output_format is not None:
        count = convert_native_path(
            source_path,
            target_path,
            "tmx",
            output_format,
            source_language=_native_language(source_language),
            target_language=_native_language(target_language),
            # The streamed document below holds no header time stamp.
            keep_timestamp=False,
            cancellation=cancellation,
            # Its units are read as the default read of the streamed document reads them.
            read_projection=(True, True, None),
        )
        if count is not None:
            output_bytes = os.path.getsize(target_path)
            return ConversionStats(
                units_read=count,
                units_written=count,
                input_bytes=input_bytes,
                output_bytes=output_bytes,
                seconds=time.perf_counter() - start,
            )
    raise_if_cancelled(cancellation)
    document = stream_tmx(
        source_path, source_language=source_language, target_language=target_language
    )
    items = document.items
    counter = _CountingItems(items)
    document.items = counter
    try:
        exporter(document, target_path)
    finally:
        # The counter has no close; the reader behind it is released here.
        _close_iterator(items)
    # The exporters return quietly when stopped by the flag, leaving the target as it was.
    raise_if_cancelled(cancellation)
    output_bytes = _file_size_or_zero(target_path)
    return ConversionStats(
        units_read=counter.count,
        units_written=counter.count,
        input_bytes=input_bytes,
        output_bytes=output_bytes,
        seconds=time.perf_counter() - start,
    )


def _holds_po_catalogue_header(
    source_path: str, source_language: str | None, target_language: str | None
) -> bool:
    """Whether the TMX file's header holds a PO catalogue's header or obsolete entries."""
    document = stream_tmx(
        source_path, source_language=source_language, target_language=target_language
    )
    try:
        return carries_po_catalogue_header(document)
    finally:
        _close_iterator(document.items)


def _convert_po_catalogue_to_xliff(
    source_path: str,
    target_path: str,
    source_language: str | None,
    target_language: str | None,
    cancellation: _Cancellation | None,
) -> ConversionStats:
    """A TMX file written from PO, as XLIFF through the whole document's writer.

    The streamed roads leave the catalogue's header and obsolete entries out; the
    whole document's writer keeps them. Such a file holds one catalogue, so it is
    read whole.
    """
    from movra.exporters.xliff import _write_document

    start = time.perf_counter()
    input_bytes = os.path.getsize(source_path)
    raise_if_cancelled(cancellation)
    document = import_tmx(source_path, source_language, target_language, progress=False)
    raise_if_cancelled(cancellation)
    _write_document(document, target_path, None, True, cancellation)
    raise_if_cancelled(cancellation)
    return ConversionStats(
        units_read=len(document.data),
        units_written=len(document.data),
        input_bytes=input_bytes,
        output_bytes=os.path.getsize(target_path),
        seconds=time.perf_counter() - start,
    )


def _export_tmx_items(
    document: StreamingStructure, path: str, *, cancellation: _Cancellation | None = None
) -> None:
    from movra.export_projection import prepare_export_document
    from movra.exporters.tmx import _export_tmx

    _export_tmx(prepare_export_document(document, resolve_placeholders=True), path, cancellation)


def _export_xliff_items(
    document: StreamingStructure, path: str, *, cancellation: _Cancellation | None = None
) -> None:
    from movra.export_projection import prepare_export_document
    from movra.exporters.xliff import _export_xliff

    prepared = prepare_export_document(document, resolve_placeholders=True)
    _export_xliff(prepared, path, False, cancellation)


def _export_csv_items(
    document: StreamingStructure, path: str, *, cancellation: _Cancellation | None = None
) -> None:
    from movra.exporters.csv import _export_csv

    _export_csv(
        document,
        path,
        header_style="generic",
        write_header=True,
        source_column_name="",
        target_column_name="",
        include_id=True,
        include_status=True,
        include_comment=True,
        include_target=True,
        column_order=(),
        resolve_placeholders=True,
        cancellation=cancellation,
    )


# Output name: the native output format (none: no native attempt) and the exporter.
_TMX_CONVERSIONS: dict[str, tuple[str | None, Callable[..., None]]] = {
    "tmx": ("tmx", _export_tmx_items),
    "xliff": ("xliff", _export_xliff_items),
    "csv": (None, _export_csv_items),
}


def _convert_tmx_to(
    output: str,
    source_path: str,
    target_path: str,
    source_language: str | None,
    target_language: str | None,
    *,
    cancellation: _Cancellation | None = None,
) -> ConversionStats:
    """The conversion of a TMX file into ``output`` ("tmx", "xliff" or "csv")."""
    if output == "xliff" and _holds_po_catalogue_header(
        source_path, source_language, target_language
    ):
        return _convert_po_catalogue_to_xliff(
            source_path, target_path, source_language, target_language, cancellation
        )
    output_format, export = _TMX_CONVERSIONS[output]
    return _convert_tmx(
        source_path,
        target_path,
        output_format,
        functools.partial(export, cancellation=cancellation),
        source_language,
        target_language,
        cancellation=cancellation,
    )


def _check_conversion_args(
    source_path: object, target_path: object, source_language: object, target_language: object
) -> None:
    _check_text("source_path", source_path)
    _check_text("target_path", target_path)
    _check_opt_text("source_language", source_language)
    _check_opt_text("target_language", target_language)


def convert_tmx_to_tmx(
    source_path: str,
    target_path: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Rewrite a TMX file as TMX 1.4."""
    _check_conversion_args(source_path, target_path, source_language, target_language)
    return _convert_tmx_to("tmx", source_path, target_path, source_language, target_language)


def convert_tmx_to_xliff(
    source_path: str,
    target_path: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Convert a TMX file into XLIFF 1.2."""
    _check_conversion_args(source_path, target_path, source_language, target_language)
    return _convert_tmx_to("xliff", source_path, target_path, source_language, target_language)


def convert_tmx_to_csv(
    source_path: str,
    target_path: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Convert a TMX file into CSV; always on the streaming path."""
    _check_conversion_args(source_path, target_path, source_language, target_language)
    return _convert_tmx_to("csv", source_path, target_path, source_language, target_language)
