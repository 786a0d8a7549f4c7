"""Asynchronous streaming reads: one entry point per input format, `file`, `tmx_batches`,
`to_dict` and the coroutine `write_jsonl`.

The fifteen reading entry points are plain functions: a call checks its arguments,
makes one call on the calling thread and returns an `AsyncExtractionBridge` at once;
the units are read in the bridge's worker threads as the caller iterates, and memory
stays bounded by the bridge's queue. The import pipeline, the bridge, the blocking
stream module and the wrapper class `movra.logic.Movra`, whose `to_jsonl_async` writes
the JSON Lines, are bound at the first call that needs them.
"""

from __future__ import annotations

import inspect
import os
from collections.abc import Coroutine, Iterable, Iterator, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra import _read_checks as _read
from movra._api import namespace_dir
from movra._arguments import (
    check_bool,
    check_instance,
    check_int,
    check_office_import_options,
    check_optional_path,
    check_optional_str,
    check_path,
)
from movra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from movra.data.structure import Data
from movra.io.input_paths import refuse_special_file
from movra.parsers.po.extraction import PoImportMode
from movra.parsers.tmx.models import TmxParseMode
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.io.stream_json import MovraJsonContext
    from movra.office.models import DocumentSource
    from movra.office.options import OfficeImportOptions
    from movra.parsers.async_bridge import AsyncExtractionBridge
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

__all__ = [
    "csv",
    "docx",
    "file",
    "html",
    "idml",
    "json_i18n",
    "movra",
    "movra_json",
    "po",
    "pptx",
    "tmx",
    "tmx_batches",
    "to_dict",
    "write_jsonl",
    "xliff",
    "xlsx",
]

ExtractItem = tuple[str, Data]
"""One unit as the readers yield it: its id and its ``Data``."""

TmxBatch = list[ExtractItem]
"""Consecutive TMX units in file order, as `tmx_batches` hands them over."""

_ROW_BATCH_SIZE = 256
_ROW_QUEUE_SIZE = 4

_NOT_TAKEN = _read.NOT_TAKEN


def file(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of the file at ``filepath``, by its format detected at the call.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_file_async

    return import_file_async(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def movra(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native text-format file; the file is opened by the first step.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_movra_async

    return import_movra_async(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def movra_json(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native JSON document; the file is opened by the first step.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_movra_json_async

    return import_movra_json_async(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def tmx(
    filepath: str | os.PathLike[str],
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a TMX file; its XML root is checked at the call.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_language : str or None, default None
        The requested source language tag (such as "en"), or None for the file's own.
    target_language : str or None, default None
        The requested target language tag, or None for the file's own.
    domain : str or None, default None
        The requested domain, or None.
    mode : TmxParseMode, default TmxParseMode.FULL
        How much of each unit is read: "full", "text" or "text_status".
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = _read.check_tmx(filepath, source_language, target_language, domain, mode)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_tmx_async

    return import_tmx_async(
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def xliff(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an XLIFF file; its XML root is checked at the call.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_xliff_async

    return import_xliff_async(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def csv(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: dict[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a CSV file.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    header_mode : str, default "auto"
        Whether the first row is a header: "auto" (decided from its cells), "present" or "absent".
    include_header_as_data : bool, default False
        Read the header row as a unit as well.
    source_column : str, default "auto"
        The source column: "auto", a header name, or spreadsheet letters ("A" is the first column).
    target_column : str, default "auto"
        The one target column, chosen as ``source_column`` is.
    target_columns : dict of str to str or None, default None
        Several target columns: locale to column (a header name or letters), or letters to locale.
    id_column : str, default "auto"
        The unit id column, chosen as ``source_column`` is; "absent", "none", "off" or "false" for none.
    status_column : str, default "auto"
        The status column, chosen as ``id_column`` is.
    comment_column : str, default "auto"
        The comment column, chosen as ``id_column`` is.
    preserve_extra_columns : bool, default True
        Keep the cells of the other columns with each unit.
    strict_language_headers : bool, default True
        Refuse a header that names one language in two columns.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_tabular(
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        target_columns,
        id_column,
        status_column,
        comment_column,
        _NOT_TAKEN,
        _NOT_TAKEN,
        preserve_extra_columns,
        strict_language_headers,
    )
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_csv_async  # type: ignore[attr-defined]

    return import_csv_async(
        filepath,
        source_locale,
        target_locale,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def xlsx(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: dict[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of one sheet of an XLSX workbook.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    header_mode : str, default "auto"
        Whether the first row is a header: "auto" (decided from its cells), "present" or "absent".
    include_header_as_data : bool, default False
        Read the header row as a unit as well.
    source_column : str, default "auto"
        The source column: "auto", a header name, or spreadsheet letters ("A" is the first column).
    target_column : str, default "auto"
        The one target column, chosen as ``source_column`` is.
    target_columns : dict of str to str or None, default None
        Several target columns: locale to column (a header name or letters), or letters to locale.
    id_column : str, default "auto"
        The unit id column, chosen as ``source_column`` is; "absent", "none", "off" or "false" for none.
    status_column : str, default "auto"
        The status column, chosen as ``id_column`` is.
    comment_column : str, default "auto"
        The comment column, chosen as ``id_column`` is.
    sheet_name : str, default ""
        The sheet to read by name; "" takes the sheet at ``sheet_index``.
    sheet_index : int, default 0
        The 0-based position of the sheet to read when ``sheet_name`` is "".
    preserve_extra_columns : bool, default True
        Keep the cells of the other columns with each unit.
    strict_language_headers : bool, default True
        Refuse a header that names one language in two columns.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_tabular(
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        target_columns,
        id_column,
        status_column,
        comment_column,
        sheet_name,
        sheet_index,
        preserve_extra_columns,
        strict_language_headers,
    )
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_xlsx_async  # type: ignore[attr-defined]

    return import_xlsx_async(
        filepath,
        source_locale,
        target_locale,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def html(
    filepath: str | os.PathLike[str],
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
    """The units of an HTML document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_html_async

    return import_html_async(
        filepath,
        source_locale,
        target_locale,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def idml(
    filepath: str | os.PathLike[str],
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
    """The units of an IDML package.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_idml_async

    return import_idml_async(
        filepath,
        source_locale,
        target_locale,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def po(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = PoImportMode.AUTO,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a PO or POT file; a mode text that names no mode fails at the call.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    mode : PoImportMode or str, default PoImportMode.AUTO
        Which texts of an entry become the source and target: "auto", "gettext", "msgid_as_source", "source", "target_as_source" or "msgid_as_id".
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_po_mode(mode)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_po_async

    return import_po_async(
        filepath,
        source_locale,
        target_locale,
        mode=mode,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def json_i18n(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | os.PathLike[str] | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a JSON i18n key file, with targets from one or more files.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    target_filepath : str or os.PathLike or None, default None
        One JSON file holding the translations into ``target_locale``.
    target_filepaths : mapping of str to str or None, default None
        One JSON file of translations per target locale, keyed by the locale.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    target_filepath = check_optional_path(target_filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_json_i18n_async

    return import_json_i18n_async(
        filepath,
        source_locale,
        target_locale,
        target_filepath,
        target_filepaths,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def docx(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a DOCX package; the package is opened by the first step.

    Parameters
    ----------
    filepath : str, os.PathLike or bytes
        The package to read, by its path or as its bytes.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        The Office reader's options; None takes the defaults.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_locales(source_locale, target_locale)
    check_office_import_options(options)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_docx_async

    return import_docx_async(
        filepath,
        source_locale,
        target_locale,
        options=options,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def pptx(
    filepath: DocumentSource,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: OfficeImportOptions | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a PPTX package; the package is opened by the first step.

    Parameters
    ----------
    filepath : str, os.PathLike or bytes
        The package to read, by its path or as its bytes.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    options : OfficeImportOptions or None, default None
        The Office reader's options; None takes the defaults.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[ExtractItem]
        An asynchronous iterator of (unit id, `Data`) pairs, read in worker threads as it
        is iterated (``async for``); ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_locales(source_locale, target_locale)
    check_office_import_options(options)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_pptx_async

    return import_pptx_async(
        filepath,
        source_locale,
        target_locale,
        options=options,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def tmx_batches(
    filepath: str | os.PathLike[str],
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = 1000,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[TmxBatch]:
    """The units of a TMX file in lists of ``batch_size``, the last holding the rest.

    A ``batch_size`` below 1 is reported by the first step of iteration.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_language : str or None, default None
        The requested source language tag (such as "en"), or None for the file's own.
    target_language : str or None, default None
        The requested target language tag, or None for the file's own.
    domain : str or None, default None
        The requested domain, or None.

    Returns
    -------
    AsyncExtractionBridge[TmxBatch]
        An asynchronous iterator of lists of (unit id, `Data`) pairs, read in worker
        threads as it is iterated; ``aclose`` or ``async with`` closes the file.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_languages(source_language, target_language)
    check_optional_str(domain)
    check_int(batch_size)
    check_instance(mode, TmxParseMode)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_tmx_batches_async

    return import_tmx_batches_async(
        filepath,
        source_language,
        target_language,
        domain,
        batch_size=batch_size,
        mode=mode,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def to_dict(
    filepath: str | os.PathLike[str],
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
    *,
    fields: Iterable[DictField | str] = DEFAULT_DICT_FIELDS,
    strings: StringMode | str = StringMode.SANITIZED,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[TranslationRow]:
    """The flat rows of any input file, made by `movra.stream.to_dict` in a worker thread.

    ``fields`` is copied by the call; everything `movra.stream.to_dict` checks, and the
    reading, is reported by the first step of iteration.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_language : str, default ""
        The text of every row's "source_language" cell.
    target_language : str, default ""
        The target language asked for; a row's "target_language" cell is the base language of its target locale, else of this.
    domain : str, default ""
        The "domain" cell of every row; "" takes each unit's own domain.
    fields : iterable of DictField or str, default DEFAULT_DICT_FIELDS
        The cells of each row, in this order.
    strings : StringMode or str, default StringMode.SANITIZED
        How source and target cells hold their text: "sanitized" or "raw".
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    AsyncExtractionBridge[TranslationRow]
        A lazy iterator of the rows; the file is opened at the first row.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A repeated or unknown field or string mode at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_row_filters(source_language, target_language, domain)
    _read.check_string_mode(strings)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)
    normalized_fields = tuple(fields)
    from movra.parsers.async_bridge import AsyncExtractionBridge

    def rows() -> Iterator[TranslationRow]:
        from movra.stream import to_dict as stream_rows

        return stream_rows(
            filepath,
            source_language,
            target_language,
            domain,
            fields=normalized_fields,
            strings=strings,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    return AsyncExtractionBridge(rows, _ROW_QUEUE_SIZE, _ROW_BATCH_SIZE)


@inspect.markcoroutinefunction
def write_jsonl(
    filepath: str | os.PathLike[str],
    output: str | os.PathLike[str],
    context: Iterable[MovraJsonContext | str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> Coroutine[Any, Any, Path]:
    """Convert any input file into JSON Lines; awaiting gives the path written.

    The arguments are checked at the call. ``output`` with a suffix is the file,
    without one a directory that receives the input's stem and ".jsonl".

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    output : str or os.PathLike
        The file to write; without a suffix, a directory that receives the input's stem and ".jsonl".
    context : iterable of MovraJsonContext or str, or None, default None
        The unit fields each record carries besides its id, in this order; None: "source" and "target".
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Project the inline codes of the texts into projection tokens as well.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    Coroutine[Any, Any, Path]
        The path written, once awaited.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A value out of range (such as a locale that is no language tag) at the call, or a
        file that is not valid in this format, naming the file, at the call or at the step
        that meets the fault.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    return _write_jsonl(
        filepath,
        output,
        context,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


async def _write_jsonl(
    filepath: str | os.PathLike[str],
    output: str | os.PathLike[str],
    context: Iterable[MovraJsonContext | str] | None,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> Path:
    # The wrapper class does the conversion; it is bound here, at the first await.
    from movra.logic import Movra

    return await Movra.to_jsonl_async(
        filepath,
        output,
        context,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


__dir__ = namespace_dir(__all__)
