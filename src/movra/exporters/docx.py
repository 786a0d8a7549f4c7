"""DOCX export entry points over the Office package rewriter."""

from __future__ import annotations

import inspect
from collections.abc import Coroutine
from typing import TYPE_CHECKING, Any

import movra._arguments as _args
from movra.data.structure import BaseStructure, StreamingStructure
from movra.office import export_docx as _office_export_docx
from movra.office import export_docx_async as _office_export_docx_async

if TYPE_CHECKING:
    from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
    from movra.office.options import OfficeExportOptions

Structure = BaseStructure | StreamingStructure


def _check(
    document: object, target_locale: object, options: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)


def export_docx(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_docx: DocumentSource | None = None,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write ``document``'s translations into a copy of the DOCX package ``source_docx``.

    ``filepath`` is a path or a writable binary stream; ``source_docx`` none takes the
    package named in the document's "source_file" extension. Returns the back end's
    `OfficeExportResult`.
    """
    _check(document, target_locale, options, resolve_placeholders)
    return _office_export_docx(
        document,
        filepath,
        source_docx=source_docx,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def export_docx_async(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_docx: DocumentSource | None = None,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """As `export_docx`, on a worker thread; checks the arguments at the call."""
    _check(document, target_locale, options, resolve_placeholders)
    return _export_async(
        document, filepath, source_docx, target_locale, options, resolve_placeholders
    )


async def _export_async(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_docx: DocumentSource | None,
    target_locale: str | None,
    options: OfficeExportOptions | None,
    resolve_placeholders: bool,
) -> OfficeExportResult:
    result = await _office_export_docx_async(
        document,
        filepath,
        source_docx=source_docx,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )
    return _args.check_office_result(result)
