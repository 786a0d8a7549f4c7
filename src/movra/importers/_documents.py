"""Imports of HTML, IDML and JSON i18n files, and the Office entry points."""

from __future__ import annotations

import importlib
import os
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any

from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
)
from movra.importers._common import (
    PlaceholderSyntaxes,
    _arg_error,
    _check_document_args,
    _check_flag,
    _check_opt_text,
    _check_projection,
    _check_reader,
    _check_text,
    _import_document,
    _projection_keywords,
    _stream_document,
)
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import ExtractItem
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.office.models import DocumentSource


def _html_reader() -> type:
    from movra.parsers.html.extraction import HtmlExtractor

    return HtmlExtractor


def _idml_reader() -> type:
    from movra.parsers.idml.extraction import IdmlExtractor

    return IdmlExtractor


def _json_i18n_reader() -> type:
    from movra.parsers.json_i18n import JsonI18nExtractor

    return JsonI18nExtractor


def _build_document_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _build_html_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _html_reader(), parsed_data)
    return _build_document_structure(extractor, parsed_data)


def _build_idml_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _idml_reader(), parsed_data)
    return _build_document_structure(extractor, parsed_data)


def _build_json_i18n_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _json_i18n_reader(), parsed_data)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        extensions=extractor.extensions,
    )


def import_html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An HTML document as a whole document."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _html_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _import_document(extractor, _build_html_structure, "Parsing HTML", progress, projection)


def stream_html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """An HTML document as a streaming document; its first unit is read now."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _html_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _stream_document(extractor, _build_html_structure, projection)


def import_html_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an HTML document as an asynchronous iterator; nothing read yet."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _html_reader()(filepath, source_locale, target_locale)
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        **_projection_keywords(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
    )
    return bridge


def import_idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An IDML package as a whole document."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _idml_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _import_document(extractor, _build_idml_structure, "Parsing IDML", progress, projection)


def stream_idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """An IDML package as a streaming document; its first unit is read now."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _idml_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _stream_document(extractor, _build_idml_structure, projection)


def import_idml_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an IDML package as an asynchronous iterator; nothing read yet."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _idml_reader()(filepath, source_locale, target_locale)
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        **_projection_keywords(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
    )
    return bridge


def _check_json_i18n_args(
    filepath: object, source_locale: object, target_locale: object, target_filepath: object
) -> None:
    _check_document_args(filepath, source_locale, target_locale)
    _check_opt_text("target_filepath", target_filepath)


def import_json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A JSON i18n key file (with its per-locale files, if given) as a whole document."""
    _check_json_i18n_args(filepath, source_locale, target_locale, target_filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _json_i18n_reader()(
        filepath, source_locale, target_locale, target_filepath, target_filepaths
    )
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _import_document(
        extractor, _build_json_i18n_structure, "Parsing JSON", progress, projection
    )


def stream_json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A JSON i18n key file as a streaming document; its first unit is read now."""
    _check_json_i18n_args(filepath, source_locale, target_locale, target_filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _json_i18n_reader()(
        filepath, source_locale, target_locale, target_filepath, target_filepaths
    )
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _stream_document(extractor, _build_json_i18n_structure, projection)


def import_json_i18n_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a JSON i18n key file as an asynchronous iterator; nothing read yet."""
    _check_json_i18n_args(filepath, source_locale, target_locale, target_filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _json_i18n_reader()(
        filepath, source_locale, target_locale, target_filepath, target_filepaths
    )
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        **_projection_keywords(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
    )
    return bridge


def _office_entry(name: str) -> Callable[..., Any]:
    office = importlib.import_module("movra.office")
    entry: Callable[..., Any] = getattr(office, name)
    return entry


def _check_office_args(
    filepath: object, source_locale: object, target_locale: object, options: object
) -> None:
    # A package may be a path, a path object, bytes or a readable stream.
    if not isinstance(filepath, str | os.PathLike | bytes) and not callable(
        getattr(filepath, "read", None)
    ):
        raise _arg_error("filepath", "str, os.PathLike, bytes or a binary stream", filepath)
    _check_text("source_locale", source_locale)
    _check_opt_text("target_locale", target_locale)
    if options is not None:
        options_cls = importlib.import_module("movra.office.options").OfficeImportOptions
        if not isinstance(options, options_cls):
            raise _arg_error("options", "OfficeImportOptions or None", options)


def _office_import(
    name: str,
    filepath: DocumentSource,
    source_locale: str,
    target_locale: str | None,
    options: Any,
    progress: bool | None,
    projection: tuple[Any, ...],
) -> Any:
    include_tags, tag_syntax, unsupported_tags, runtime, inline, syntaxes = projection
    _check_office_args(filepath, source_locale, target_locale, options)
    if progress is not None:
        _check_flag("progress", progress)
    _check_projection(include_tags, tag_syntax, unsupported_tags, runtime, inline)
    keywords = _projection_keywords(
        include_tags, tag_syntax, unsupported_tags, runtime, inline, syntaxes
    )
    if progress is not None:
        keywords = {"progress": progress, **keywords}
    return _office_entry(name)(filepath, source_locale, target_locale, options=options, **keywords)


def import_docx(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A DOCX document as a whole document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_docx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def stream_docx(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A DOCX document as a streaming document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "stream_docx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def import_docx_async(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a DOCX document as an asynchronous iterator, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_docx_async",
        filepath,
        source_locale,
        target_locale,
        options,
        None,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def import_pptx(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A PPTX presentation as a whole document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_pptx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def stream_pptx(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A PPTX presentation as a streaming document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "stream_pptx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def import_pptx_async(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a PPTX presentation as an asynchronous iterator, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_pptx_async",
        filepath,
        source_locale,
        target_locale,
        options,
        None,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )
