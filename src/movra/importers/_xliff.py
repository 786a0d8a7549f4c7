"""XLIFF imports."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
)
from movra.importers._common import (
    PlaceholderSyntaxes,
    _check_flag,
    _check_projection,
    _check_text,
    _collapse_single_target,
    _collect_items,
    _materialize_projected,
    _merge_xliff_identities,
    _native_position,
    _read_projection,
    _type_name,
    _validate_xml_root,
)
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.interchange import (
    PO_CATALOGUE_HEADER_KEYS,
    attach_native_items,
    try_native_materialize,
)
from movra.parsers.projection import ExtractItem
from movra.types.content import TagSyntax, UnsupportedTagPolicy

_XLIFF_VERSION_TYPE = "extension 'xliff_version' must be str, got {got}"


def _xliff_native_syntax(extensions: Mapping[str, Any]) -> TagSyntax:
    version = extensions.get("xliff_version", "1.2")
    if not isinstance(version, str):
        raise TypeError(_XLIFF_VERSION_TYPE.format(got=_type_name(version)))
    if version.startswith("2.1"):
        return TagSyntax.XLIFF_21
    if version.startswith("2"):
        return TagSyntax.XLIFF_20
    return TagSyntax.XLIFF_12


def _xliff_reader() -> type:
    from movra.parsers.xliff.extraction import XliffExtractor

    return XliffExtractor


def _build_xliff_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    document = BaseStructure(
        source_locale=extractor.source_locale or "",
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
    if len(document.target_locales) == 1 and document.target_locale:
        if any(unit.target is not None and not unit.targets for unit in parsed_data.values()):
            # A file without a target language gave a unit its translation: that has
            # no language, and the other files' one locale is not the document's.
            document.target_locale = None
            document.target_language = None
        else:
            _collapse_single_target(document.data, document.target_locale)
    return document


def _native_xliff_keeps_gettext_data(filepath: str, document: BaseStructure) -> bool:
    """Whether the native whole-file load holds what the reader would recover.

    The PO header properties of the file's first header are copied here, as the reader
    copies them.
    """
    probe = _xliff_reader()(filepath)
    probe._read_po_header_extensions()
    extensions = document.extensions
    for key, value in probe.extensions.items():
        if key in PO_CATALOGUE_HEADER_KEYS or key not in extensions:
            # The PO header, and the TMX header data of a file written from TMX.
            extensions[key] = value
    return True


def import_xliff(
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
    """An XLIFF 1.2, 2.0 or 2.1 file as a whole document, copies across file elements merged."""
    _check_text("filepath", filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "xliff")
    # With tags kept, units are projected before their single target is folded in:
    # the whole-file load folds first, so it is taken only without tags.
    if not progress and not include_tags:
        document = _materialize_projected(
            lambda projection: try_native_materialize(filepath, "xliff", projection=projection),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.XLIFF_12,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
            syntax_of=lambda document: _xliff_native_syntax(document.extensions),
            source_path=filepath,
        )
        if document is not None and _native_xliff_keeps_gettext_data(filepath, document):
            return document
    extractor = _xliff_reader()(filepath)
    items = extractor.extract(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    reading = (filepath, _native_position(extractor))
    parsed = _collect_items(items, "Parsing XLIFF", progress, merge_xliff=False, reading=reading)
    if len(extractor.target_locales) >= 2:
        parsed = _merge_xliff_identities(parsed)
    return _build_xliff_structure(extractor, parsed)


def stream_xliff(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """An XLIFF file as a streaming document; metadata now, units as they are pulled."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "xliff")
    extractor = _xliff_reader()(filepath)
    extractor.streamed = True
    try:
        extractor._initialize_from_file()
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
        document = StreamingStructure(
            source_locale=extractor.source_locale or "",
            target_locale=extractor.target_locale,
            items=items,
            target_locales=tuple(extractor.target_locales),
            source_language=extractor.source_language,
            target_language=extractor.target_language,
            target_languages=tuple(extractor.target_languages),
            export_origin=extractor.export_origin,
            export_timestamp=extractor.export_timestamp,
            extensions=extractor.extensions,
        )
        attach_native_items(
            document,
            source_path=filepath,
            input_format="xliff",
            source_language=None,
            target_language=None,
            mode="full",
            copy_if_same=include_tags and tag_syntax is TagSyntax.NATIVE,
            close_source=extractor.close,
            read_projection=projection,
        )
    except BaseException:
        extractor.close()
        raise
    return document


def import_xliff_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an XLIFF file as an asynchronous iterator, read on a worker thread."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "xliff")
    extractor = _xliff_reader()(filepath)
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    return bridge
