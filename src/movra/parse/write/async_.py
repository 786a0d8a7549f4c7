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
    """Write ``document`` as a CSV file at ``filepath`` in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    header_style : str, default "generic"
        How the language columns are named: "generic" ("source", "target") or "locale" (the document's locales).
    write_header : bool, default True
        Write a header row of column names.
    source_column_name : str, default ""
        The source column's name; "" names it as ``header_style`` says.
    target_column_name : str, default ""
        The single target column's name; "" names it as ``header_style`` says.
    include_id : bool, default True
        Write an "id" column of unit keys.
    include_status : bool, default True
        Write a "status" column.
    include_comment : bool, default True
        Write a "comment" column.
    include_target : bool, default True
        Write the target columns (when the document has a target).
    column_order : tuple of str, default ()
        The column names in the order to write them; () takes the order above.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as a one-sheet XLSX workbook in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    header_style : str, default "generic"
        How the language columns are named: "generic" ("source", "target") or "locale" (the document's locales).
    write_header : bool, default True
        Write a header row of column names.
    source_column_name : str, default ""
        The source column's name; "" names it as ``header_style`` says.
    target_column_name : str, default ""
        The single target column's name; "" names it as ``header_style`` says.
    include_id : bool, default True
        Write an "id" column of unit keys.
    include_status : bool, default True
        Write a "status" column.
    include_comment : bool, default True
        Write a "comment" column.
    include_target : bool, default True
        Write the target columns (when the document has a target).
    column_order : tuple of str, default ()
        The column names in the order to write them; () takes the order above.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as a TMX 1.4 file in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as an XLIFF 1.2 file in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    group_by_resource : bool or None, default None
        Write one ``file`` element per resource; None does so for a document read from XLIFF.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as HTML in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    source_html : str, os.PathLike or None, default None
        An HTML page to rewrite with the translations; None writes a new page.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as PO catalogues in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The catalogue to write; for a document with several target locales, a directory
        (a path without suffix) that receives one catalogue per locale.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    ValueError
        A document with several target locales and no ``target_locale`` of its own, written
        to a ``filepath`` with a suffix; the message names the path and the locales.
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as JSON i18n key files in a worker thread; as `json_i18n`.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    nested : bool, default True
        Nest the keys at their dots; False writes flat keys.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as JSON i18n key files in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    nested : bool, default True
        Nest the keys at their dots; False writes flat keys.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write ``document`` as a native text-format file in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write rewritten copies of the IDML package ``source_idml`` in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    source_idml : str or os.PathLike
        The IDML package whose copies are written with the translations.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write the translations into a copy of the DOCX package; resolves to the result.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str, os.PathLike or a writable binary file
        Where the package is written.
    source_docx : str, os.PathLike, bytes or None, default None
        The DOCX package the translations are written into.
    target_locale : str or None, default None
        The target locale to write; None takes the document's.
    options : OfficeExportOptions or None, default None
        The Office writer's options; None takes the defaults.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to the `OfficeExportResult` (what was written, with the writer's warnings).

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
    """Write the translations into a copy of the PPTX package; resolves to the result.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str, os.PathLike or a writable binary file
        Where the package is written.
    source_pptx : str, os.PathLike, bytes or None, default None
        The PPTX package the translations are written into.
    target_locale : str or None, default None
        The target locale to write; None takes the document's.
    options : OfficeExportOptions or None, default None
        The Office writer's options; None takes the defaults.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to the `OfficeExportResult` (what was written, with the writer's warnings).

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call.
    OSError
        The file cannot be written.
    """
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
