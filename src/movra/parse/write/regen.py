"""Regeneration entry points: a source file written again with a document's translations.

Each format has a blocking member and an asynchronous twin with the suffix "_async".
A member checks its arguments at the call, takes the format's regenerator from
``movra.exporters.regen`` and passes every value on. Importing this module loads no
regenerator: the regeneration module, and the exporter package with it, is
imported at the first call of a blocking member or the first run of an
asynchronous one's coroutine.
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Coroutine, Mapping
from typing import TYPE_CHECKING, Any

import movra._arguments as _args
from movra._api import namespace_dir
from movra.data.structure import BaseStructure, StreamingStructure

if TYPE_CHECKING:
    from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
    from movra.office.options import OfficeExportOptions

__all__ = [
    "csv",
    "csv_async",
    "docx",
    "docx_async",
    "html",
    "html_async",
    "idml",
    "idml_async",
    "json",
    "json_async",
    "json_i18n",
    "json_i18n_async",
    "po",
    "po_async",
    "pptx",
    "pptx_async",
    "tmx",
    "tmx_async",
    "xliff",
    "xliff_async",
    "xlsx",
    "xlsx_async",
]

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]


# What each regenerator rewrites, and the detected formats its original may have.
_ORIGINAL_FORMATS: dict[str, tuple[str, frozenset[str]]] = {
    "csv": ("CSV", frozenset({"csv"})),
    "xlsx": ("XLSX", frozenset({"xlsx"})),
    "xliff": ("XLIFF", frozenset({"xliff"})),
    "tmx": ("TMX", frozenset({"tmx"})),
    "po": ("PO", frozenset({"po"})),
    # A key file can look like a native JSON document; both are JSON to rewrite.
    "json_i18n": ("JSON i18n", frozenset({"json_i18n", "movra_json"})),
    "html": ("HTML", frozenset({"html"})),
    "idml": ("IDML", frozenset({"idml"})),
    "docx": ("DOCX", frozenset({"docx"})),
    "pptx": ("PPTX", frozenset({"pptx"})),
}

# A detected format as the refusal names it.
_FOUND = {
    "movra": "a native text-format",
    "movra_json": "a native JSON",
    "tmx": "a TMX",
    "xliff": "an XLIFF",
    "po": "a PO",
    "csv": "a CSV",
    "xlsx": "an XLSX",
    "docx": "a DOCX",
    "pptx": "a PPTX",
    "html": "an HTML",
    "json_i18n": "a JSON i18n",
    "idml": "an IDML",
}

_NOT_THE_FORMAT = "{path} is {found} file, not {wanted}"


def _check_original(name: str, original: object) -> None:
    """Refuse an original whose detected format is another one, before anything is written.

    An original that cannot be detected, is missing or is given as bytes is left to
    the regenerator, which reports it.
    """
    wanted, accepted = _ORIGINAL_FORMATS[name]
    if not isinstance(original, str | os.PathLike) or not os.path.isfile(original):
        return
    from movra.format_detection import detect_format

    try:
        found = detect_format(original).value
    except (ValueError, OSError):
        return
    if found not in accepted:
        raise ValueError(
            _NOT_THE_FORMAT.format(path=os.fspath(original), found=_FOUND[found], wanted=wanted)
        )


def _regenerator(name: str) -> Any:
    # Imported once per process; a failed import is tried again at the next use.
    regenerate = getattr(importlib.import_module("movra.exporters.regen"), name)
    key = name.removeprefix("regen_").removesuffix("_async")

    def checked(document: Any, original_filepath: Any, *args: Any, **kwargs: Any) -> Any:
        _check_original(key, original_filepath)
        return regenerate(document, original_filepath, *args, **kwargs)

    return checked


async def _await_twin(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    await _regenerator(name)(*args, **kwargs)


async def _await_office_twin(
    name: str, args: tuple[Any, ...], kwargs: dict[str, Any]
) -> OfficeExportResult:
    return _args.check_office_result(await _regenerator(name)(*args, **kwargs))


# ---------------------------------------------------------------------------
# Argument checks, in parameter order


def _check_tabular(
    document: object,
    target_locale: object,
    source_locale: object,
    header_mode: object,
    include_header_as_data: object,
    source_column: object,
    target_column: object,
    id_column: object,
    status_column: object,
    comment_column: object,
    sheet: tuple[object, object] | None,
    preserve_extra_columns: object,
    strict_language_headers: object,
    resolve_placeholders: object,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_str(source_locale)
    _args.check_str(header_mode)
    _args.check_bool(include_header_as_data)
    _args.check_str(source_column)
    _args.check_str(target_column)
    # target_columns is passed on unchecked.
    _args.check_str(id_column)
    _args.check_str(status_column)
    _args.check_str(comment_column)
    if sheet is not None:
        sheet_name, sheet_index = sheet
        _args.check_str(sheet_name)
        _args.check_int(sheet_index)
    _args.check_bool(preserve_extra_columns)
    _args.check_bool(strict_language_headers)
    _args.check_bool(resolve_placeholders)


def _check_localized(document: object, target_locale: object, resolve_placeholders: object) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)


def _check_json(
    document: object, target_locale: object, indent: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_int(indent)
    _args.check_bool(resolve_placeholders)


def _check_plain(document: object, resolve_placeholders: object) -> None:
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)


def _check_pptx(
    document: object, target_locale: object, options: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)


# ---------------------------------------------------------------------------
# Blocking members


def csv(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> None:
    """Write the CSV file ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    source_locale : str, default ""
        The source language tag of the original; "" leaves it to the file.
    header_mode : str, default "auto"
        "auto", "present" or "absent"; as given to the read of the original (rows are keyed as the reader keys them).
    include_header_as_data : bool, default False
        Whether the header row was read as a unit; as given to the read of the original (rows are keyed as the reader keys them).
    source_column : str, default "auto"
        "auto", a header name or spreadsheet letters; as given to the read of the original (rows are keyed as the reader keys them).
    target_column : str, default "auto"
        The one target column; as given to the read of the original (rows are keyed as the reader keys them).
    target_columns : mapping of str to str or None, default None
        Several target columns, locale to column; as given to the read of the original (rows are keyed as the reader keys them).
    id_column : str, default "auto"
        The unit id column; as given to the read of the original (rows are keyed as the reader keys them).
    status_column : str, default "auto"
        The status column; as given to the read of the original (rows are keyed as the reader keys them).
    comment_column : str, default "auto"
        The comment column; as given to the read of the original (rows are keyed as the reader keys them).
    preserve_extra_columns : bool, default True
        As given to the read of the original.
    strict_language_headers : bool, default True
        As given to the read of the original.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_tabular(
        document,
        target_locale,
        source_locale,
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        id_column,
        status_column,
        comment_column,
        None,
        preserve_extra_columns,
        strict_language_headers,
        resolve_placeholders,
    )
    _regenerator("regen_csv")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        source_locale=source_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        resolve_placeholders=resolve_placeholders,
    )


def xlsx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> None:
    """Write the XLSX workbook ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    source_locale : str, default ""
        The source language tag of the original; "" leaves it to the file.
    header_mode : str, default "auto"
        "auto", "present" or "absent"; as given to the read of the original (rows are keyed as the reader keys them).
    include_header_as_data : bool, default False
        Whether the header row was read as a unit; as given to the read of the original (rows are keyed as the reader keys them).
    source_column : str, default "auto"
        "auto", a header name or spreadsheet letters; as given to the read of the original (rows are keyed as the reader keys them).
    target_column : str, default "auto"
        The one target column; as given to the read of the original (rows are keyed as the reader keys them).
    target_columns : mapping of str to str or None, default None
        Several target columns, locale to column; as given to the read of the original (rows are keyed as the reader keys them).
    id_column : str, default "auto"
        The unit id column; as given to the read of the original (rows are keyed as the reader keys them).
    status_column : str, default "auto"
        The status column; as given to the read of the original (rows are keyed as the reader keys them).
    comment_column : str, default "auto"
        The comment column; as given to the read of the original (rows are keyed as the reader keys them).
    sheet_name : str, default ""
        The sheet by name; "" takes the sheet at ``sheet_index``.
    sheet_index : int, default 0
        The 0-based position of the sheet when ``sheet_name`` is "".
    preserve_extra_columns : bool, default True
        As given to the read of the original.
    strict_language_headers : bool, default True
        As given to the read of the original.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_tabular(
        document,
        target_locale,
        source_locale,
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        id_column,
        status_column,
        comment_column,
        (sheet_name, sheet_index),
        preserve_extra_columns,
        strict_language_headers,
        resolve_placeholders,
    )
    _regenerator("regen_xlsx")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        source_locale=source_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        resolve_placeholders=resolve_placeholders,
    )


def xliff(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the XLIFF file ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regenerator("regen_xliff")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


def tmx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the TMX file ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regenerator("regen_tmx")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


def po(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the PO file ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regenerator("regen_po")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


def json_i18n(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> None:
    """Write the JSON i18n key file ``original_filepath`` again at ``output_path``.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    indent : int, default 2
        The spaces per nesting level the file is laid out with again; above 32 is refused.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    ValueError
        ``indent`` above 32.
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_json(document, target_locale, indent, resolve_placeholders)
    _regenerator("regen_json_i18n")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        indent=indent,
        resolve_placeholders=resolve_placeholders,
    )


def json(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> None:
    """The same as `json_i18n`.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    indent : int, default 2
        The spaces per nesting level the file is laid out with again; above 32 is refused.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    ValueError
        ``indent`` above 32.
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    json_i18n(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        indent=indent,
        resolve_placeholders=resolve_placeholders,
    )


def html(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the HTML document ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_plain(document, resolve_placeholders)
    _regenerator("regen_html")(
        document, original_filepath, output_path, resolve_placeholders=resolve_placeholders
    )


def idml(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the IDML package ``original_filepath`` again at ``output_path``, translated.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_plain(document, resolve_placeholders)
    _regenerator("regen_idml")(
        document, original_filepath, output_path, resolve_placeholders=resolve_placeholders
    )


def docx(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write the DOCX package ``original_filepath`` again; returns the export result.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str, os.PathLike, bytes or a readable binary file
        The original package.
    output_path : str, os.PathLike or a writable binary file
        Where the package is written.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    OfficeExportResult
        What was written, with the writer's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    return _regenerator("regen_docx")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


def pptx(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write the PPTX package ``original_filepath`` again; returns the export result.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str, os.PathLike, bytes or a readable binary file
        The original package.
    output_path : str, os.PathLike or a writable binary file
        Where the package is written.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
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
        An argument of the wrong kind, raised at the call, before anything is written.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _regenerator("regen_pptx")(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


# ---------------------------------------------------------------------------
# Asynchronous members


def csv_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `csv`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    source_locale : str, default ""
        The source language tag of the original; "" leaves it to the file.
    header_mode : str, default "auto"
        "auto", "present" or "absent"; as given to the read of the original (rows are keyed as the reader keys them).
    include_header_as_data : bool, default False
        Whether the header row was read as a unit; as given to the read of the original (rows are keyed as the reader keys them).
    source_column : str, default "auto"
        "auto", a header name or spreadsheet letters; as given to the read of the original (rows are keyed as the reader keys them).
    target_column : str, default "auto"
        The one target column; as given to the read of the original (rows are keyed as the reader keys them).
    target_columns : mapping of str to str or None, default None
        Several target columns, locale to column; as given to the read of the original (rows are keyed as the reader keys them).
    id_column : str, default "auto"
        The unit id column; as given to the read of the original (rows are keyed as the reader keys them).
    status_column : str, default "auto"
        The status column; as given to the read of the original (rows are keyed as the reader keys them).
    comment_column : str, default "auto"
        The comment column; as given to the read of the original (rows are keyed as the reader keys them).
    preserve_extra_columns : bool, default True
        As given to the read of the original.
    strict_language_headers : bool, default True
        As given to the read of the original.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_tabular(
        document,
        target_locale,
        source_locale,
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        id_column,
        status_column,
        comment_column,
        None,
        preserve_extra_columns,
        strict_language_headers,
        resolve_placeholders,
    )
    return _await_twin(
        "regen_csv_async",
        (document, original_filepath, output_path),
        {
            "target_locale": target_locale,
            "source_locale": source_locale,
            "header_mode": header_mode,
            "include_header_as_data": include_header_as_data,
            "source_column": source_column,
            "target_column": target_column,
            "target_columns": target_columns,
            "id_column": id_column,
            "status_column": status_column,
            "comment_column": comment_column,
            "preserve_extra_columns": preserve_extra_columns,
            "strict_language_headers": strict_language_headers,
            "resolve_placeholders": resolve_placeholders,
        },
    )


def xlsx_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `xlsx`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    source_locale : str, default ""
        The source language tag of the original; "" leaves it to the file.
    header_mode : str, default "auto"
        "auto", "present" or "absent"; as given to the read of the original (rows are keyed as the reader keys them).
    include_header_as_data : bool, default False
        Whether the header row was read as a unit; as given to the read of the original (rows are keyed as the reader keys them).
    source_column : str, default "auto"
        "auto", a header name or spreadsheet letters; as given to the read of the original (rows are keyed as the reader keys them).
    target_column : str, default "auto"
        The one target column; as given to the read of the original (rows are keyed as the reader keys them).
    target_columns : mapping of str to str or None, default None
        Several target columns, locale to column; as given to the read of the original (rows are keyed as the reader keys them).
    id_column : str, default "auto"
        The unit id column; as given to the read of the original (rows are keyed as the reader keys them).
    status_column : str, default "auto"
        The status column; as given to the read of the original (rows are keyed as the reader keys them).
    comment_column : str, default "auto"
        The comment column; as given to the read of the original (rows are keyed as the reader keys them).
    sheet_name : str, default ""
        The sheet by name; "" takes the sheet at ``sheet_index``.
    sheet_index : int, default 0
        The 0-based position of the sheet when ``sheet_name`` is "".
    preserve_extra_columns : bool, default True
        As given to the read of the original.
    strict_language_headers : bool, default True
        As given to the read of the original.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_tabular(
        document,
        target_locale,
        source_locale,
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        id_column,
        status_column,
        comment_column,
        (sheet_name, sheet_index),
        preserve_extra_columns,
        strict_language_headers,
        resolve_placeholders,
    )
    return _await_twin(
        "regen_xlsx_async",
        (document, original_filepath, output_path),
        {
            "target_locale": target_locale,
            "source_locale": source_locale,
            "header_mode": header_mode,
            "include_header_as_data": include_header_as_data,
            "source_column": source_column,
            "target_column": target_column,
            "target_columns": target_columns,
            "id_column": id_column,
            "status_column": status_column,
            "comment_column": comment_column,
            "sheet_name": sheet_name,
            "sheet_index": sheet_index,
            "preserve_extra_columns": preserve_extra_columns,
            "strict_language_headers": strict_language_headers,
            "resolve_placeholders": resolve_placeholders,
        },
    )


def xliff_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `xliff`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    return _await_twin(
        "regen_xliff_async",
        (document, original_filepath, output_path),
        {"target_locale": target_locale, "resolve_placeholders": resolve_placeholders},
    )


def tmx_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `tmx`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    return _await_twin(
        "regen_tmx_async",
        (document, original_filepath, output_path),
        {"target_locale": target_locale, "resolve_placeholders": resolve_placeholders},
    )


def po_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `po`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    return _await_twin(
        "regen_po_async",
        (document, original_filepath, output_path),
        {"target_locale": target_locale, "resolve_placeholders": resolve_placeholders},
    )


def _json_i18n_run(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    target_locale: str | None,
    indent: int,
    resolve_placeholders: bool,
) -> Coroutine[Any, Any, None]:
    return _await_twin(
        "regen_json_i18n_async",
        (document, original_filepath, output_path),
        {
            "target_locale": target_locale,
            "indent": indent,
            "resolve_placeholders": resolve_placeholders,
        },
    )


def json_i18n_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `json_i18n`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    indent : int, default 2
        The spaces per nesting level the file is laid out with again; above 32 is refused.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    ValueError
        ``indent`` above 32.
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_json(document, target_locale, indent, resolve_placeholders)
    return _json_i18n_run(
        document, original_filepath, output_path, target_locale, indent, resolve_placeholders
    )


async def _json_run(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    target_locale: str | None,
    indent: int,
    resolve_placeholders: bool,
) -> None:
    await _json_i18n_run(
        document, original_filepath, output_path, target_locale, indent, resolve_placeholders
    )


def json_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """The same as `json_i18n_async`.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
        The file to write.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    indent : int, default 2
        The spaces per nesting level the file is laid out with again; above 32 is refused.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    ValueError
        ``indent`` above 32.
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_json(document, target_locale, indent, resolve_placeholders)
    return _json_run(
        document, original_filepath, output_path, target_locale, indent, resolve_placeholders
    )


def html_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `html`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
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
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_plain(document, resolve_placeholders)
    return _await_twin(
        "regen_html_async",
        (document, original_filepath, output_path),
        {"resolve_placeholders": resolve_placeholders},
    )


def idml_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `idml`, in a worker thread.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str or os.PathLike
        The original file, written again with the translations; everything else passes through.
    output_path : str or os.PathLike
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
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_plain(document, resolve_placeholders)
    return _await_twin(
        "regen_idml_async",
        (document, original_filepath, output_path),
        {"resolve_placeholders": resolve_placeholders},
    )


def docx_async(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """As `docx`, in a worker thread; resolves to the export result.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str, os.PathLike, bytes or a readable binary file
        The original package.
    output_path : str, os.PathLike or a writable binary file
        Where the package is written.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to the export result.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    return _await_office_twin(
        "regen_docx_async",
        (document, original_filepath, output_path),
        {"target_locale": target_locale, "resolve_placeholders": resolve_placeholders},
    )


def pptx_async(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """As `pptx`, in a worker thread; resolves to the export result.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations are written.
    original_filepath : str, os.PathLike, bytes or a readable binary file
        The original package.
    output_path : str, os.PathLike or a writable binary file
        Where the package is written.
    target_locale : str or None, default None
        The target locale whose translations are written; None takes the document's.
    options : OfficeExportOptions or None, default None
        The Office writer's options; None takes the defaults.
    resolve_placeholders : bool, default True
        Write projected placeholders back as their original text; False writes them as literal text.

    Returns
    -------
    Coroutine
        To await; it resolves to the export result.

    Raises
    ------
    TypeError
        An argument of the wrong kind, raised at the call, before the coroutine runs.
    OSError
        The original cannot be read or the output cannot be written.
    """
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _await_office_twin(
        "regen_pptx_async",
        (document, original_filepath, output_path),
        {
            "target_locale": target_locale,
            "options": options,
            "resolve_placeholders": resolve_placeholders,
        },
    )


__dir__ = namespace_dir(__all__)
