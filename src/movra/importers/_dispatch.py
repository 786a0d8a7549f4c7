"""Imports of a file of any supported format, by its detected format."""

from __future__ import annotations

import sys
from collections.abc import Callable
from typing import Any

from movra.data.structure import (
    BaseStructure,
    StreamingStructure,
)
from movra.format_detection import MovraInputFormat, detect_format
from movra.importers._common import (
    PlaceholderSyntaxes,
    _check_projection,
    _check_text,
)
from movra.io.input_paths import refuse_missing_file
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import ExtractItem
from movra.types.content import TagSyntax, UnsupportedTagPolicy

# Detected format to the stem of its entry points, in the order of comparison.
_DISPATCH = (
    (MovraInputFormat.MOVRA, "movra"),
    (MovraInputFormat.MOVRA_JSON, "movra_json"),
    (MovraInputFormat.TMX, "tmx"),
    (MovraInputFormat.XLIFF, "xliff"),
    (MovraInputFormat.CSV, "csv"),
    (MovraInputFormat.XLSX, "xlsx"),
    (MovraInputFormat.DOCX, "docx"),
    (MovraInputFormat.PPTX, "pptx"),
    (MovraInputFormat.HTML, "html"),
    (MovraInputFormat.PO, "po"),
    (MovraInputFormat.JSON_I18N, "json_i18n"),
    (MovraInputFormat.IDML, "idml"),
)

_FAMILIES = {
    "import": "import_{}",
    "stream": "stream_{}",
    "async": "import_{}_async",
}


_PACKAGE = __name__.rpartition(".")[0]


def _entry_point(name: str) -> Callable[..., Any]:
    """The entry point ``name`` of the package, looked up now; ImportError while it is missing."""
    package = sys.modules[_PACKAGE]
    try:
        entry: Callable[..., Any] = getattr(package, name)
    except AttributeError:
        raise ImportError(
            f"cannot import name {name!r} from {_PACKAGE!r}",
            name=_PACKAGE,
            path=package.__file__,
        ) from None
    return entry


def _dispatch(
    family: str,
    filepath: object,
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
    placeholder_syntaxes: object,
) -> Any:
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_missing_file(filepath)  # type: ignore[arg-type]
    detected = detect_format(filepath)  # type: ignore[arg-type]
    for member, stem in _DISPATCH:
        if detected is member:
            entry = _entry_point(_FAMILIES[family].format(stem))
            return entry(
                filepath,
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
    raise ValueError(f"no import for detected format {detected!r}")


def import_file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A file of any supported format as a whole document, by its detected format."""
    return _dispatch(  # type: ignore[no-any-return]
        "import",
        filepath,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def stream_file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A file of any supported format as a streaming document, by its detected format."""
    return _dispatch(  # type: ignore[no-any-return]
        "stream",
        filepath,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def import_file_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a file of any supported format as an asynchronous iterator."""
    return _dispatch(  # type: ignore[no-any-return]
        "async",
        filepath,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
