"""The Office backend: engine choice, the lazy unit stream and the six import entry points.

For each document the units come from the external Office worker when one is
installed (unless ``MOVRA_OFFICE_BACKEND`` is "python"), else from the built-in
reader; either way they go through the projection step every reader shares.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Generator, Iterable, Iterator
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.office import backend as _backend_module
from movra.office._units import (
    ExtractItem,
    _iter_extract_units,
    _with_adjacent_context,
    _with_adjacent_context_items,
)
from movra.office.backend import _materialize_source
from movra.office.errors import OfficeUnsupportedPackageError
from movra.office.models import DocumentSource
from movra.office.native import attach_native_office_items
from movra.office.options import OfficeImportOptions
from movra.office.process import extract_with_worker, extract_with_worker_iter, worker_available
from movra.office.runtime import load_runtime_info
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import project_items
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra._progress import Progress

_NATIVE_SYNTAX = {"docx": TagSyntax.DOCX, "pptx": TagSyntax.PPTX}
_UNSUPPORTED_FORMAT = "Unsupported Office format: "
_BACKEND_TYPE = "_BACKEND must be an OfficeBackend, not {got}"


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(f"{name} must be {expected}, not {type(value).__name__}")


def _check_arguments(
    file_format: object,
    source_locale: object,
    target_locale: object,
    options: object,
    flags: dict[str, object],
    tag_syntax: object,
    unsupported_tags: object,
) -> None:
    if not isinstance(file_format, str):
        raise _type_error("file_format", "str", file_format)
    if not isinstance(source_locale, str):
        raise _type_error("source_locale", "str", source_locale)
    if target_locale is not None and not isinstance(target_locale, str):
        raise _type_error("target_locale", "str or None", target_locale)
    if options is not None and not isinstance(options, OfficeImportOptions):
        raise _type_error("options", "OfficeImportOptions or None", options)
    for name, value in flags.items():
        if type(value) is not bool:
            raise _type_error(name, "bool", value)
    if not isinstance(tag_syntax, TagSyntax):
        raise _type_error("tag_syntax", "a TagSyntax member", tag_syntax)
    if not isinstance(unsupported_tags, UnsupportedTagPolicy):
        raise _type_error("unsupported_tags", "an UnsupportedTagPolicy member", unsupported_tags)


def _use_worker() -> bool:
    """Whether the next document is read by the worker; asked afresh for every document."""
    if os.environ.get("MOVRA_OFFICE_BACKEND", "").lower() == "python":
        return False
    return worker_available()


def _native_syntax(file_format: str) -> TagSyntax:
    syntax = _NATIVE_SYNTAX.get(file_format)
    if syntax is None:
        raise OfficeUnsupportedPackageError(_UNSUPPORTED_FORMAT + file_format)
    return syntax


def _project_office_items(
    items: Iterable[ExtractItem],
    *,
    file_format: str,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> Iterator[ExtractItem]:
    """The projected units, rendered from the format's own tag dialect; lazy.

    A paragraph's inline codes are rendered as markup with ``include_tags``, and held
    as tokens (`{MOVRA_P1}`) with ``inline_placeholders`` alone, the default; with
    neither, a unit reads as its plain text.
    """
    return project_items(
        items if _with_codes(include_tags, inline_placeholders) else _without_codes(items),
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=_native_syntax(file_format),
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def _with_codes(include_tags: bool, inline_placeholders: bool) -> bool:
    """Whether a read keeps the paragraphs' inline codes: as codes, or as tokens."""
    return include_tags or inline_placeholders


def _without_codes(items: Iterable[ExtractItem]) -> Iterator[ExtractItem]:
    source = iter(items)
    try:
        for item in source:
            if isinstance(item, tuple) and len(item) == 2 and isinstance(item[1], Data):
                tags = item[1].tags
                if tags is not None and tags.source_tag_map:
                    item[1].tags = None
            yield item
    finally:
        close = getattr(source, "close", None)
        if close is not None:
            close()


def _progress_bar(file_format: str, progress: bool) -> Progress:
    """The display of an Office import: "Parsing DOCX", counted in units, no total."""
    # Read as this module's attribute: tqdm loads with the first display.
    progress_class = sys.modules[__name__].Progress
    return progress_class(
        None, desc="Parsing " + file_format.upper(), unit="units", total=None, disable=not progress
    )


def _progress_items(items: Iterator[ExtractItem], file_format: str) -> Generator[ExtractItem]:
    # Closing the display wrapper closes the units beneath it at once.
    bar = _backend_module._progress_bar(file_format, True)
    try:
        for item in items:
            yield item
            bar.update(1)
    finally:
        bar.close()
        close = getattr(items, "close", None)
        if close is not None:
            close()


def _base_language(locale: str | None) -> str | None:
    """The lower-case language of a locale ("pt_BR" gives "pt"); none for none or ""."""
    if not locale:
        return None
    return locale.replace("_", "-").partition("-")[0].lower()


def _document_extensions(file_format: str, fingerprint: str, source_file: str) -> dict[str, str]:
    """The extensions of an Office document, runtime metadata read afresh."""
    info = load_runtime_info()
    extensions = {
        "input_format": file_format,
        "office.worker_version": info.worker_version,
        "office.protocol_version": f"{info.protocol_major}.{info.protocol_minor}",
    }
    if fingerprint:
        extensions["office.source_fingerprint"] = fingerprint
    if source_file:
        extensions["source_file"] = source_file
    if info.openxml_sdk_version:
        extensions["office.openxml_sdk_version"] = info.openxml_sdk_version
    return extensions


def _source_file(source: DocumentSource) -> str:
    if isinstance(source, str):
        return source
    if isinstance(source, os.PathLike):
        return os.fsdecode(os.fspath(source))
    return ""


def _extracted(
    source: DocumentSource,
    file_format: str,
    source_locale: str,
    target_locale: str | None,
    options: OfficeImportOptions | None,
    projection: dict[str, Any],
) -> Generator[ExtractItem]:
    # Runs entirely inside the first pull: nothing is read before it.
    if options is None:
        options = OfficeImportOptions()
    with _materialize_source(source, "." + file_format, options) as material:
        raw: Iterator[ExtractItem]
        if _backend_module._use_worker():
            _native_syntax(file_format)
            units = extract_with_worker_iter(
                material.path, file_format, source_locale, target_locale, options
            )
            raw = _with_adjacent_context_items(units, material.fingerprint)
        else:
            _native_syntax(file_format)
            records = _iter_extract_units(
                material.path,
                file_format,
                material.fingerprint,
                options,
                codes=_with_codes(
                    projection["include_tags"], projection["inline_placeholders"]
                ),
            )
            raw = _with_adjacent_context(records)
        projected = _project_office_items(raw, file_format=file_format, **projection)
        try:
            yield from projected
        finally:
            close = getattr(projected, "close", None)
            if close is not None:
                close()


class OfficeBackend:
    """Reads DOCX and PPTX documents; keeps no state between calls."""

    __slots__ = ()

    def extract(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Iterator[ExtractItem]:
        """A lazy once-only stream of projected units; all work starts at the first pull."""
        projection = {
            "include_tags": include_tags,
            "tag_syntax": tag_syntax,
            "unsupported_tags": unsupported_tags,
            "runtime_placeholders": runtime_placeholders,
            "inline_placeholders": inline_placeholders,
            "placeholder_syntaxes": placeholder_syntaxes,
        }
        _check_projection(file_format, source_locale, target_locale, options, projection, {})
        return _extracted(source, file_format, source_locale, target_locale, options, projection)

    def stream(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        progress: bool = False,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> StreamingStructure:
        """A streamed document whose units are read only while they are pulled."""
        projection = {
            "include_tags": include_tags,
            "tag_syntax": tag_syntax,
            "unsupported_tags": unsupported_tags,
            "runtime_placeholders": runtime_placeholders,
            "inline_placeholders": inline_placeholders,
            "placeholder_syntaxes": placeholder_syntaxes,
        }
        _check_projection(
            file_format, source_locale, target_locale, options, projection, {"progress": progress}
        )
        if options is None:
            options = OfficeImportOptions()
        items: Iterator[ExtractItem] = self.extract(
            source, file_format, source_locale, target_locale, options, **projection
        )
        if progress:
            items = _progress_items(items, file_format)
        document = StreamingStructure(
            source_locale=source_locale,
            target_locale=target_locale,
            items=items,
            source_language=_base_language(source_locale),
            target_language=_base_language(target_locale),
            extensions=_document_extensions(file_format, "", _source_file(source)),
        )
        # The compiled XLIFF writer of a streamed read takes plain paragraphs only: a
        # paragraph's codes (as codes or as tokens) go through the Python writers.
        if not progress and not _with_codes(include_tags, inline_placeholders):
            attach_native_office_items(document)
        return document

    def extract_async(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """An asynchronous iterator of the projected units; the extraction runs on worker threads."""
        projection = {
            "include_tags": include_tags,
            "tag_syntax": tag_syntax,
            "unsupported_tags": unsupported_tags,
            "runtime_placeholders": runtime_placeholders,
            "inline_placeholders": inline_placeholders,
            "placeholder_syntaxes": placeholder_syntaxes,
        }
        _check_projection(file_format, source_locale, target_locale, options, projection, {})

        def factory() -> Iterator[ExtractItem]:
            return self.extract(
                source, file_format, source_locale, target_locale, options, **projection
            )

        return AsyncExtractionBridge(factory)

    def import_document(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        progress: bool = True,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> BaseStructure:
        """The whole document, read before the call returns."""
        projection = {
            "include_tags": include_tags,
            "tag_syntax": tag_syntax,
            "unsupported_tags": unsupported_tags,
            "runtime_placeholders": runtime_placeholders,
            "inline_placeholders": inline_placeholders,
            "placeholder_syntaxes": placeholder_syntaxes,
        }
        _check_projection(
            file_format, source_locale, target_locale, options, projection, {"progress": progress}
        )
        if options is None:
            options = OfficeImportOptions()
        data: dict[str, Data] = {}
        with _materialize_source(source, "." + file_format, options) as material:
            raw: Iterator[ExtractItem]
            if _backend_module._use_worker():
                fingerprint, units = extract_with_worker(
                    material.path, file_format, source_locale, target_locale, options
                )
                raw = iter(units)
            else:
                fingerprint = material.fingerprint
                records = _iter_extract_units(
                    material.path,
                    file_format,
                    fingerprint,
                    options,
                    codes=_with_codes(
                        projection["include_tags"], projection["inline_placeholders"]
                    ),
                )
                raw = _with_adjacent_context(records)
            projected = _project_office_items(raw, file_format=file_format, **projection)
            bar = _backend_module._progress_bar(file_format, progress)
            try:
                for unit_id, unit in projected:
                    data[unit_id] = unit
                    bar.update(1)
            finally:
                bar.close()
                close = getattr(projected, "close", None)
                if close is not None:
                    close()
            extensions = _document_extensions(file_format, fingerprint, _source_file(source))
        return BaseStructure(
            source_locale=source_locale,
            target_locale=target_locale,
            data=data,
            source_language=_base_language(source_locale),
            target_language=_base_language(target_locale),
            extensions=extensions,
        )


def _check_projection(
    file_format: object,
    source_locale: object,
    target_locale: object,
    options: object,
    projection: dict[str, Any],
    flags: dict[str, object],
) -> None:
    checked = dict(flags)
    for name in ("include_tags", "runtime_placeholders", "inline_placeholders"):
        checked[name] = projection[name]
    _check_arguments(
        file_format,
        source_locale,
        target_locale,
        options,
        checked,
        projection["tag_syntax"],
        projection["unsupported_tags"],
    )


def _backend() -> OfficeBackend:
    backend = _backend_module._BACKEND
    if not isinstance(backend, OfficeBackend):
        raise TypeError(_BACKEND_TYPE.format(got=type(backend).__name__))
    return backend


def import_docx(
    source: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """Read a whole DOCX document.

    `movra.parse.docx` is the usual way in; this is the same read.

    Parameters
    ----------
    source : str, os.PathLike, bytes or a readable binary file
        The DOCX package, by its path, as its bytes or as a stream.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        Keyword only: the reader's limits and content switches; None takes the defaults.
    progress : bool, default True
        Keyword only: show a progress display while reading.
    include_tags : bool, default False
        Keyword only: render the units' inline tags into ``tag_syntax``; False leaves
        them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        Keyword only: the inline-markup dialect the tags are rendered into when
        ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what rendering does with a code ``tag_syntax`` cannot hold.
    runtime_placeholders : bool, default True
        Keyword only: project the runtime placeholders of the texts ('%d', '{0}', ...)
        into inline codes.
    inline_placeholders : bool, default True
        Keyword only: hold each paragraph's inline codes (its runs' formatting, links,
        fields) as tokens ("{MOVRA_P1}"); False, without ``include_tags``, reads each
        paragraph as its plain text, under the same unit ids.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Keyword only: the placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    BaseStructure
        The whole document, every unit in memory; its extensions name the source file
        and its fingerprint, which an export checks.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    OfficePackageError
        The package breaks a limit of ``options`` or is no safe ZIP package (unsafe entry
        names, symbolic links, no content types).
    OfficeUnsupportedPackageError
        The package is encrypted, holds macros, or is not DOCX.
    OSError
        The file cannot be opened or read.
    """
    return _backend().import_document(
        source,
        "docx",
        source_locale,
        target_locale,
        options,
        progress,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_pptx(
    source: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> BaseStructure:
    """Read a whole PPTX document.

    `movra.parse.pptx` is the usual way in; this is the same read.

    Parameters
    ----------
    source : str, os.PathLike, bytes or a readable binary file
        The PPTX package, by its path, as its bytes or as a stream.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        Keyword only: the reader's limits and content switches; None takes the defaults.
    progress : bool, default True
        Keyword only: show a progress display while reading.
    include_tags : bool, default False
        Keyword only: render the units' inline tags into ``tag_syntax``; False leaves
        them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        Keyword only: the inline-markup dialect the tags are rendered into when
        ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what rendering does with a code ``tag_syntax`` cannot hold.
    runtime_placeholders : bool, default True
        Keyword only: project the runtime placeholders of the texts ('%d', '{0}', ...)
        into inline codes.
    inline_placeholders : bool, default True
        Keyword only: hold each paragraph's inline codes (its runs' formatting, links,
        fields) as tokens ("{MOVRA_P1}"); False, without ``include_tags``, reads each
        paragraph as its plain text, under the same unit ids.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Keyword only: the placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    BaseStructure
        The whole document, every unit in memory; its extensions name the source file
        and its fingerprint, which an export checks.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    OfficePackageError
        The package breaks a limit of ``options`` or is no safe ZIP package (unsafe entry
        names, symbolic links, no content types).
    OfficeUnsupportedPackageError
        The package is encrypted, holds macros, or is not PPTX.
    OSError
        The file cannot be opened or read.
    """
    return _backend().import_document(
        source,
        "pptx",
        source_locale,
        target_locale,
        options,
        progress,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def stream_docx(
    source: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A streamed DOCX document: units are read as they are pulled.

    Parameters
    ----------
    source : str, os.PathLike, bytes or a readable binary file
        The DOCX package, by its path, as its bytes or as a stream.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        Keyword only: the reader's limits and content switches; None takes the defaults.
    progress : bool, default False
        Keyword only: show a progress display while reading.
    include_tags : bool, default False
        Keyword only: render the units' inline tags into ``tag_syntax``; False leaves
        them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        Keyword only: the inline-markup dialect the tags are rendered into when
        ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what rendering does with a code ``tag_syntax`` cannot hold.
    runtime_placeholders : bool, default True
        Keyword only: project the runtime placeholders of the texts ('%d', '{0}', ...)
        into inline codes.
    inline_placeholders : bool, default True
        Keyword only: hold each paragraph's inline codes (its runs' formatting, links,
        fields) as tokens ("{MOVRA_P1}"); False, without ``include_tags``, reads each
        paragraph as its plain text, under the same unit ids.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Keyword only: the placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    StreamingStructure
        The document; the package is read as its ``items`` are pulled.

    Raises
    ------
    TypeError
        At the call: an argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    OfficePackageError
        While reading: the package breaks a limit of ``options`` or is no safe ZIP package (unsafe entry
        names, symbolic links, no content types).
    OfficeUnsupportedPackageError
        The package is encrypted, holds macros, or is not DOCX.
    OSError
        The file cannot be opened or read.
    """
    return _backend().stream(
        source,
        "docx",
        source_locale,
        target_locale,
        options,
        progress,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def stream_pptx(
    source: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> StreamingStructure:
    """A streamed PPTX document: units are read as they are pulled.

    Parameters
    ----------
    source : str, os.PathLike, bytes or a readable binary file
        The PPTX package, by its path, as its bytes or as a stream.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        Keyword only: the reader's limits and content switches; None takes the defaults.
    progress : bool, default False
        Keyword only: show a progress display while reading.
    include_tags : bool, default False
        Keyword only: render the units' inline tags into ``tag_syntax``; False leaves
        them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        Keyword only: the inline-markup dialect the tags are rendered into when
        ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what rendering does with a code ``tag_syntax`` cannot hold.
    runtime_placeholders : bool, default True
        Keyword only: project the runtime placeholders of the texts ('%d', '{0}', ...)
        into inline codes.
    inline_placeholders : bool, default True
        Keyword only: hold each paragraph's inline codes (its runs' formatting, links,
        fields) as tokens ("{MOVRA_P1}"); False, without ``include_tags``, reads each
        paragraph as its plain text, under the same unit ids.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Keyword only: the placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    StreamingStructure
        The document; the package is read as its ``items`` are pulled.

    Raises
    ------
    TypeError
        At the call: an argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    OfficePackageError
        While reading: the package breaks a limit of ``options`` or is no safe ZIP package (unsafe entry
        names, symbolic links, no content types).
    OfficeUnsupportedPackageError
        The package is encrypted, holds macros, or is not PPTX.
    OSError
        The file cannot be opened or read.
    """
    return _backend().stream(
        source,
        "pptx",
        source_locale,
        target_locale,
        options,
        progress,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_docx_async(
    source: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """An asynchronous iterator of the units of a DOCX document; returns at once.

    The package is read on a worker thread as the units are pulled
    (``async for unit_id, data in ...``; ``async with`` closes it).

    Parameters
    ----------
    source : str, os.PathLike, bytes or a readable binary file
        The DOCX package, by its path, as its bytes or as a stream.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        Keyword only: the reader's limits and content switches; None takes the defaults.
    include_tags : bool, default False
        Keyword only: render the units' inline tags into ``tag_syntax``; False leaves
        them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        Keyword only: the inline-markup dialect the tags are rendered into when
        ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what rendering does with a code ``tag_syntax`` cannot hold.
    runtime_placeholders : bool, default True
        Keyword only: project the runtime placeholders of the texts ('%d', '{0}', ...)
        into inline codes.
    inline_placeholders : bool, default True
        Keyword only: hold each paragraph's inline codes (its runs' formatting, links,
        fields) as tokens ("{MOVRA_P1}"); False, without ``include_tags``, reads each
        paragraph as its plain text, under the same unit ids.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Keyword only: the placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge
        The asynchronous iterator of ``(unit id, Data)`` pairs.

    Raises
    ------
    TypeError
        At the call: an argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    OfficePackageError
        While iterating: the package breaks a limit of ``options`` or is no safe ZIP package (unsafe entry
        names, symbolic links, no content types).
    OfficeUnsupportedPackageError
        The package is encrypted, holds macros, or is not DOCX.
    OSError
        The file cannot be opened or read.
    """
    return _backend().extract_async(
        source,
        "docx",
        source_locale,
        target_locale,
        options,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_pptx_async(
    source: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """An asynchronous iterator of the units of a PPTX document; returns at once.

    The package is read on a worker thread as the units are pulled
    (``async for unit_id, data in ...``; ``async with`` closes it).

    Parameters
    ----------
    source : str, os.PathLike, bytes or a readable binary file
        The PPTX package, by its path, as its bytes or as a stream.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        Keyword only: the reader's limits and content switches; None takes the defaults.
    include_tags : bool, default False
        Keyword only: render the units' inline tags into ``tag_syntax``; False leaves
        them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        Keyword only: the inline-markup dialect the tags are rendered into when
        ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what rendering does with a code ``tag_syntax`` cannot hold.
    runtime_placeholders : bool, default True
        Keyword only: project the runtime placeholders of the texts ('%d', '{0}', ...)
        into inline codes.
    inline_placeholders : bool, default True
        Keyword only: hold each paragraph's inline codes (its runs' formatting, links,
        fields) as tokens ("{MOVRA_P1}"); False, without ``include_tags``, reads each
        paragraph as its plain text, under the same unit ids.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Keyword only: the placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge
        The asynchronous iterator of ``(unit id, Data)`` pairs.

    Raises
    ------
    TypeError
        At the call: an argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    OfficePackageError
        While iterating: the package breaks a limit of ``options`` or is no safe ZIP package (unsafe entry
        names, symbolic links, no content types).
    OfficeUnsupportedPackageError
        The package is encrypted, holds macros, or is not PPTX.
    OSError
        The file cannot be opened or read.
    """
    return _backend().extract_async(
        source,
        "pptx",
        source_locale,
        target_locale,
        options,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"Progress": ("movra._progress", "Progress")})
