"""Imports of the native text format and of the native JSON document."""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
)
from movra.importers._common import (
    _BATCH_TYPE,
    PlaceholderSyntaxes,
    _check_flag,
    _check_projection,
    _check_text,
    _close_iterator,
    _collect_items,
    _type_name,
)
from movra.importers._xliff import (
    _xliff_native_syntax,
)
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.movra.extraction import MovraExtractor
from movra.parsers.projection import ExtractItem, project_items
from movra.types.content import TagSyntax, UnsupportedTagPolicy

_INPUT_FORMAT_TYPE = "extension 'input_format' must be str, got {got}"


_NATIVE_SYNTAXES = {
    "tmx": TagSyntax.TMX_14,
    "idml": TagSyntax.IDML,
    "docx": TagSyntax.DOCX,
    "pptx": TagSyntax.PPTX,
}


def _native_syntax_for_extensions(extensions: Mapping[str, Any]) -> TagSyntax:
    """The dialect the units of a native document were first written in."""
    input_format = extensions.get("input_format", "")
    if not isinstance(input_format, str):
        raise TypeError(_INPUT_FORMAT_TYPE.format(got=_type_name(input_format)))
    if input_format == "xliff":
        return _xliff_native_syntax(extensions)
    return _NATIVE_SYNTAXES.get(input_format, TagSyntax.HTML)


def _build_movra_structure(
    extractor: MovraExtractor, parsed_data: dict[str, Data]
) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        format_version=extractor.format_version,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        extensions=dict(extractor.extensions),
    )


def _projected_movra_items(
    extractor: MovraExtractor,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> Iterator[ExtractItem]:
    return project_items(
        extractor.extract(),
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=_native_syntax_for_extensions(extractor.extensions),
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_movra(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A native text-format file as a whole document."""
    _check_text("filepath", filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = MovraExtractor(filepath)
    items = _projected_movra_items(
        extractor,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    parsed = _collect_items(items, "Parsing Movra", progress)
    return _build_movra_structure(extractor, parsed)


def stream_movra(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A native text-format file as a streaming document; metadata now, units as pulled."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = MovraExtractor(filepath)
    items = _projected_movra_items(
        extractor,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return StreamingStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        items=items,
        target_locales=tuple(extractor.target_locales),
        format_version=extractor.format_version,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        extensions=dict(extractor.extensions),
    )


def _project_movra_batches(
    filepath: str,
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> Iterator[list[ExtractItem]]:
    """The native reader's batches, each projected whole before it is handed on."""
    extractor = MovraExtractor(filepath, eager=False)
    batches = extractor.extract_batches()
    try:
        for batch in batches:
            if not isinstance(batch, list):
                raise TypeError(_BATCH_TYPE.format(got=_type_name(batch)))
            native_syntax = _native_syntax_for_extensions(extractor.extensions)
            yield list(
                project_items(
                    iter(batch),
                    include_tags=include_tags,
                    tag_syntax=tag_syntax,
                    native_syntax=native_syntax,
                    unsupported_tags=unsupported_tags,
                    runtime_placeholders=runtime_placeholders,
                    inline_placeholders=inline_placeholders,
                    placeholder_syntaxes=placeholder_syntaxes,
                )
            )
    finally:
        batches.close()


def import_movra_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native text-format file as an asynchronous iterator; nothing opened yet."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )

    def factory() -> Iterator[list[ExtractItem]]:
        return _project_movra_batches(
            filepath,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    return AsyncExtractionBridge.from_batches(factory)


def stream_movra_json(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A native JSON document as a streaming document with projected units."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    from movra.io import legacy_json_stream

    document = legacy_json_stream.open_movra_json(filepath)
    raw = iter(document.items)
    try:
        native_syntax = _native_syntax_for_extensions(document.extensions)
    except BaseException:
        _close_iterator(raw)
        raise
    document.items = project_items(
        raw,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    return document


def import_movra_json(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A native JSON document as a whole document."""
    _check_text("filepath", filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    stream = stream_movra_json(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    parsed = _collect_items(iter(stream.items), "Parsing Movra JSON", progress)
    return BaseStructure(
        source_locale=stream.source_locale,
        target_locale=stream.target_locale,
        data=parsed,
        target_locales=stream.target_locales,
        format_version=stream.format_version,
        export_origin=stream.export_origin,
        export_timestamp=stream.export_timestamp,
        source_language=stream.source_language,
        target_language=stream.target_language,
        target_languages=stream.target_languages,
        extensions=dict(stream.extensions),
    )


def import_movra_json_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native JSON document as an asynchronous iterator; nothing opened yet."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )

    def factory() -> Iterator[ExtractItem]:
        document = stream_movra_json(
            filepath,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        items: Iterator[ExtractItem] = iter(document.items)
        return items

    return AsyncExtractionBridge(factory)
