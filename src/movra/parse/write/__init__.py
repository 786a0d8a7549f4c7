"""Blocking write entry points, one per output format.

Each member checks its arguments, takes the format's writer from ``movra.exporters``
and calls it with every value; the writer prepares the document and writes the
file. Importing this module loads no writer: the exporter package is imported at
the first call of a member. `async_` holds the asynchronous members, `regen` the
regeneration entry points.
"""

from __future__ import annotations

import importlib
import os
from types import ModuleType
from typing import TYPE_CHECKING

import movra._arguments as _args
from movra._api import namespace_dir
from movra.data.structure import BaseStructure, StreamingStructure

if TYPE_CHECKING:
    from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
    from movra.office.options import OfficeExportOptions
from movra.parse.write import async_, regen

__all__ = [
    "async_",
    "csv",
    "docx",
    "html",
    "idml",
    "json",
    "json_i18n",
    "movra",
    "po",
    "pptx",
    "regen",
    "tmx",
    "xliff",
    "xlsx",
]

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]


def _exporters() -> ModuleType:
    # Imported once per process; a failed import is tried again at the next call.
    return importlib.import_module("movra.exporters")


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
) -> None:
    """Write ``document`` as a CSV file at ``filepath``.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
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
    _exporters().export_csv(
        document,
        filepath,
        header_style=header_style,
        write_header=write_header,
        source_column_name=source_column_name,
        target_column_name=target_column_name,
        include_id=include_id,
        include_status=include_status,
        include_comment=include_comment,
        include_target=include_target,
        column_order=column_order,
        resolve_placeholders=resolve_placeholders,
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
) -> None:
    """Write ``document`` as a one-sheet XLSX workbook at ``filepath``.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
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
    _exporters().export_xlsx(
        document,
        filepath,
        header_style=header_style,
        write_header=write_header,
        source_column_name=source_column_name,
        target_column_name=target_column_name,
        include_id=include_id,
        include_status=include_status,
        include_comment=include_comment,
        include_target=include_target,
        column_order=column_order,
        resolve_placeholders=resolve_placeholders,
    )


def tmx(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as a TMX 1.4 file at ``filepath``.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    _exporters().export_tmx(document, filepath, resolve_placeholders=resolve_placeholders)


def xliff(
    document: Structure,
    filepath: _Path,
    *,
    group_by_resource: bool | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as an XLIFF 1.2 file at ``filepath``.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_optional_bool(group_by_resource)
    _args.check_bool(resolve_placeholders)
    _exporters().export_xliff(
        document,
        filepath,
        group_by_resource=group_by_resource,
        resolve_placeholders=resolve_placeholders,
    )


def html(
    document: Structure,
    filepath: _Path,
    source_html: _Path | None = None,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as HTML, rewriting ``source_html`` when one is given.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    _exporters().export_html(
        document, filepath, source_html, resolve_placeholders=resolve_placeholders
    )


def po(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as PO catalogues at ``filepath``.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The catalogue to write; for a document with several target locales, a directory
        (a path without suffix) that receives one catalogue per locale.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    ValueError
        A document with several target locales and no ``target_locale`` of its own, written
        to a ``filepath`` with a suffix; the message names the path and the locales.
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    _exporters().export_po(document, filepath, resolve_placeholders=resolve_placeholders)


def json(
    document: Structure,
    filepath: _Path,
    nested: bool = True,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as JSON i18n key files; the same as `json_i18n`.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(nested)
    _args.check_bool(resolve_placeholders)
    _exporters().export_json_i18n(
        document, filepath, nested, resolve_placeholders=resolve_placeholders
    )


def json_i18n(
    document: Structure,
    filepath: _Path,
    nested: bool = True,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as JSON i18n key files, nested or with flat keys.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(nested)
    _args.check_bool(resolve_placeholders)
    _exporters().export_json_i18n(
        document, filepath, nested, resolve_placeholders=resolve_placeholders
    )


def movra(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
    """Write ``document`` as a native text-format file at ``filepath``.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document to write; a streamed one is read as it is written.
    filepath : str or os.PathLike
        The file to write.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    _exporters().export_movra(document, filepath, resolve_placeholders=resolve_placeholders)


def idml(
    document: Structure,
    filepath: _Path,
    source_idml: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write rewritten copies of the IDML package ``source_idml``.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)
    _exporters().export_idml(
        document, filepath, source_idml, resolve_placeholders=resolve_placeholders
    )


def docx(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_docx: DocumentSource | None = None,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write the translations into a copy of the DOCX package; returns the export result.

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
    OfficeExportResult
        What was written, with the writer's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)
    return _exporters().export_docx(
        document,
        filepath,
        source_docx,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


def pptx(
    document: BaseStructure | StreamingStructure,
    filepath: DocumentSink,
    source_pptx: DocumentSource | None = None,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write the translations into a copy of the PPTX package; returns the export result.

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
    OfficeExportResult
        What was written, with the writer's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised before anything is written.
    OSError
        The file cannot be written.
    """
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)
    return _exporters().export_pptx(
        document,
        filepath,
        source_pptx,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


__dir__ = namespace_dir(__all__)
