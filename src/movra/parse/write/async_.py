"""Asynchronous write entry points, one per output format.

A member checks its arguments when it is called and returns a coroutine; nothing
else happens until the coroutine first runs. Then it takes the writer's
asynchronous twin from ``movra.exporters`` (imported at that first run) and awaits
it: the twin runs the writer in a worker thread, and cancelling the awaiting task
reaches it through this await.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Coroutine
from typing import TYPE_CHECKING, Any

import movra._arguments as _args
from movra._api import namespace_dir
from movra.data.structure import BaseStructure, StreamingStructure

if TYPE_CHECKING:
    from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
    from movra.office.options import OfficeExportOptions

__all__ = [
    "csv",
    "docx",
    "html",
    "idml",
    "json",
    "json_i18n",
    "movra",
    "po",
    "pptx",
    "tmx",
    "xliff",
    "xlsx",
]

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]


def _twin(name: str) -> Any:
    # The package is imported once per process; a failed import is tried again.
    return getattr(importlib.import_module("movra.exporters"), name)


async def _await_twin(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    await _twin(name)(*args, **kwargs)


async def _await_office_twin(
    name: str, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> OfficeExportResult:
    return _args.check_office_result(await _twin(name)(*args, **kwargs))


def csv(
    document: Structure,
    filepath: _Path,
    *,
    header_style: str = "generic",
    write_header: bool = True,
    source_column_name: str = "",
    target_column_name: str = "",
    include_id: bool = True,
    include_status: bool = True,
    include_comment: bool = True,
    include_target: bool = True,
    column_order: tuple[str, ...] = (),
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as a CSV file at ``filepath`` in a worker thread."""
    _args.check_tabular_export(
        document,
        header_style,
        write_header,
        source_column_name,
        target_column_name,
        include_id,
        include_status,
        include_comment,
        include_target,
        column_order,
        resolve_placeholders,
    )
    return _await_twin(
        "export_csv_async",
        (document, filepath),
        {
            "header_style": header_style,
            "write_header": write_header,
            "source_column_name": source_column_name,
            "target_column_name": target_column_name,
            "include_id": include_id,
            "include_status": include_status,
            "include_comment": include_comment,
            "include_target": include_target,
            "column_order": column_order,
            "resolve_placeholders": resolve_placeholders,
        },
    )


def xlsx(
    document: Structure,
    filepath: _Path,
    *,
    header_style: str = "generic",
    write_header: bool = True,
    source_column_name: str = "",
    target_column_name: str = "",
    include_id: bool = True,
    include_status: bool = True,
    include_comment: bool = True,
    include_target: bool = True,
    column_order: tuple[str, ...] = (),
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as a one-sheet XLSX workbook in a worker thread."""
    _args.check_tabular_export(
        document,
        header_style,
        write_header,
        source_column_name,
        target_column_name,
        include_id,
        include_status,
        include_comment,
        include_target,
        column_order,
        resolve_placeholders,
    )
    return _await_twin(
        "export_xlsx_async",
        (document, filepath),
        {
            "header_style": header_style,
            "write_header": write_header,
            "source_column_name": source_column_name,
            "target_column_name": target_column_name,
            "include_id": include_id,
            "include_status": include_status,
            "include_comment": include_comment,
            "include_target": include_target,
            "column_order": column_order,
            "resolve_placeholders": resolve_placeholders,
        },
    )


def tmx(
    document: Structure, filepath: _Path, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as a TMX 1.4 file in a worker thread."""
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_tmx_async", (document, filepath), {"resolve_placeholders": resolve_placeholders}
    )


def xliff(
    document: Structure,
    filepath: _Path,
    *,
    group_by_resource: bool | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as an XLIFF 1.2 file in a worker thread."""
    _args.check_document(document)
    _args.check_optional_bool(group_by_resource)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_xliff_async",
        (document, filepath),
        {"group_by_resource": group_by_resource, "resolve_placeholders": resolve_placeholders},
    )


def html(
    document: Structure,
    filepath: _Path,
    source_html: _Path | None = None,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as HTML in a worker thread."""
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_html_async",
        (document, filepath, source_html),
        {"resolve_placeholders": resolve_placeholders},
    )


def po(
    document: Structure, filepath: _Path, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as PO catalogues in a worker thread."""
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_po_async", (document, filepath), {"resolve_placeholders": resolve_placeholders}
    )


def json(
    document: Structure,
    filepath: _Path,
    nested: bool = True,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as JSON i18n key files in a worker thread; as `json_i18n`."""
    _args.check_document(document)
    _args.check_bool(nested)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_json_i18n_async",
        (document, filepath, nested),
        {"resolve_placeholders": resolve_placeholders},
    )


def json_i18n(
    document: Structure,
    filepath: _Path,
    nested: bool = True,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as JSON i18n key files in a worker thread."""
    _args.check_document(document)
    _args.check_bool(nested)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_json_i18n_async",
        (document, filepath, nested),
        {"resolve_placeholders": resolve_placeholders},
    )


def movra(
    document: Structure, filepath: _Path, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as a native text-format file in a worker thread."""
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_movra_async", (document, filepath), {"resolve_placeholders": resolve_placeholders}
    )


def idml(
    document: Structure,
    filepath: _Path,
    source_idml: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write rewritten copies of the IDML package ``source_idml`` in a worker thread."""
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    return _await_twin(
        "export_idml_async",
        (document, filepath, source_idml),
        {"resolve_placeholders": resolve_placeholders},
    )


def docx(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_docx: DocumentSource | None = None,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """Write the translations into a copy of the DOCX package; resolves to the result."""
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)
    return _await_office_twin(
        "export_docx_async",
        (document, filepath, source_docx),
        {
            "target_locale": target_locale,
            "options": options,
            "resolve_placeholders": resolve_placeholders,
        },
    )


def pptx(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_pptx: DocumentSource | None = None,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """Write the translations into a copy of the PPTX package; resolves to the result."""
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)
    return _await_office_twin(
        "export_pptx_async",
        (document, filepath, source_pptx),
        {
            "target_locale": target_locale,
            "options": options,
            "resolve_placeholders": resolve_placeholders,
        },
    )


__dir__ = namespace_dir(__all__)
