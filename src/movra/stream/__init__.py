"""Streaming reads: one entry point per input format, `file`, `to_dict` and `write_jsonl`.

A per-format entry point checks its arguments in parameter order, fills in its
defaults and returns the `StreamingStructure` of the import pipeline's streaming
import unchanged: the metadata is read by the call, the units only as the caller
pulls them. The import pipeline and the row views are imported at the first call.
`async_` holds the asynchronous twins.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra import _read_checks as _read
from movra._api import namespace_dir
from movra._arguments import (
    check_bool,
    check_office_import_options,
    check_optional_path,
    check_path,
)
from movra.compat import deferred_imports
from movra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from movra.data.structure import StreamingStructure
from movra.io.input_paths import refuse_special_file
from movra.io.stream_json import MovraJsonContext
from movra.parsers.po.extraction import PoImportMode
from movra.parsers.tmx.models import TmxParseMode
from movra.stream import async_
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.office.models import DocumentSource
    from movra.office.options import OfficeImportOptions
    from movra.parsers.tmx.parallel import TmxParallelOptions
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

__all__ = [
    "MovraJsonContext",
    "async_",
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
    "tmx_parallel",
    "to_dict",
    "write_jsonl",
    "xliff",
    "xlsx",
]

_NOT_TAKEN = _read.NOT_TAKEN


def movra(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A native text-format file as a streaming document; its header is read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_movra

    return stream_movra(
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
) -> StreamingStructure:
    """A native JSON document as a streaming document; its metadata is read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_movra_json

    return stream_movra_json(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def file(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """The file at ``filepath`` as a streaming document, by its detected format.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_file

    return stream_file(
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
) -> StreamingStructure:
    """A TMX file as a streaming document; its root and header are read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = _read.check_tmx(filepath, source_language, target_language, domain, mode)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_tmx

    return stream_tmx(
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


def tmx_parallel(
    filepath: str | os.PathLike[str],
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A TMX file as a streaming document whose units a thread pool projects, in order.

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
    options : TmxParallelOptions or None, default None
        Pool and batch settings; None takes the defaults.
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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = _read.check_tmx(filepath, source_language, target_language, domain, mode)
    _read.check_parallel_options(options)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_tmx_parallel

    return stream_tmx_parallel(
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        options,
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
) -> StreamingStructure:
    """An XLIFF file as a streaming document; its root and metadata are read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_xliff

    return stream_xliff(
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
) -> StreamingStructure:
    """A CSV file as a streaming document; its first unit is read now.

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
        With a header row, keep the cells of the other columns in each unit's
        "tabular_extra_columns" extension.
    strict_language_headers : bool, default True
        Refuse a header that names one language in two columns; False lets the later
        column hold it.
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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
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
    from movra.importers import stream_csv  # type: ignore[attr-defined]

    return stream_csv(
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
) -> StreamingStructure:
    """One sheet of an XLSX workbook as a streaming document; its first unit is read now.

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
        With a header row, keep the cells of the other columns in each unit's
        "tabular_extra_columns" extension.
    strict_language_headers : bool, default True
        Refuse a header that names one language in two columns; False lets the later
        column hold it.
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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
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
    from movra.importers import stream_xlsx  # type: ignore[attr-defined]

    return stream_xlsx(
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
) -> StreamingStructure:
    """An HTML document as a streaming document; its first unit is read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_html

    return stream_html(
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
) -> StreamingStructure:
    """A JSON i18n key file as a streaming document; its first unit is read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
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
    from movra.importers import stream_json_i18n

    return stream_json_i18n(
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
) -> StreamingStructure:
    """An IDML package as a streaming document; its first unit is read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    filepath = check_path(filepath)
    _read.check_locales(source_locale, target_locale)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_idml

    return stream_idml(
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
) -> StreamingStructure:
    """A PO or POT file as a streaming document; its metadata is read now.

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
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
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
    from movra.importers import stream_po

    return stream_po(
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


def docx(
    filepath: DocumentSource,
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
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A DOCX package as a streaming document, read by the Office back end.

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
    progress : bool, default False
        Show a progress display while the units are read.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Hold each paragraph's inline codes (formatting, links, fields) as projection
        tokens; False, without ``include_tags``, reads each paragraph as its plain text.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_locales(source_locale, target_locale)
    check_office_import_options(options)
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_docx

    return stream_docx(
        filepath,
        source_locale,
        target_locale,
        options=options,
        progress=progress,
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
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A PPTX package as a streaming document, read by the Office back end.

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
    progress : bool, default False
        Show a progress display while the units are read.
    include_tags : bool, default False
        Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
    tag_syntax : TagSyntax, default TagSyntax.NATIVE
        The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
    runtime_placeholders : bool, default True
        Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
    inline_placeholders : bool, default True
        Hold each paragraph's inline codes (formatting, links, fields) as projection
        tokens; False, without ``include_tags``, reads each paragraph as its plain text.
    placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        Extra placeholder syntaxes to detect; None uses the defaults.

    Returns
    -------
    StreamingStructure
        The streamed document: its units are read as they are pulled from its ``items``.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_locales(source_locale, target_locale)
    check_office_import_options(options)
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import stream_pptx

    return stream_pptx(
        filepath,
        source_locale,
        target_locale,
        options=options,
        progress=progress,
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
) -> Iterator[TranslationRow]:
    """The flat rows of any input file, lazily: the file is opened at the first row.

    ``fields`` and ``strings`` are normalised by the call, so a repeated or unknown
    field fails before any file is touched.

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
    Iterator[TranslationRow]
        A lazy iterator of the rows; the file is opened at the first row.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A repeated or unknown field or string mode, or a file that is not valid in its
        format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    """
    _read.check_row_filters(source_language, target_language, domain)
    _read.check_string_mode(strings)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)
    from movra.data.dict_projection import (
        iter_file_rows,
        normalize_fields,
        normalize_string_mode,
    )

    normalized_fields = normalize_fields(fields)
    string_mode = normalize_string_mode(strings)
    return iter_file_rows(
        filepath,
        source_language,
        target_language,
        domain,
        normalized_fields,
        string_mode,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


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
) -> Path:
    """Convert any input file into JSON Lines on an event loop of its own; return the path.

    Refused with RuntimeError on a thread whose event loop is running: await
    `async_.write_jsonl` there instead.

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
    Path
        The path written.

    Raises
    ------
    TypeError
        An argument of the wrong kind (booleans must be `bool`, enumeration options
        members of their enumeration).
    ValueError
        A value out of range (such as a locale that is no language tag), or a file that is
        not valid in this format, naming the file.
    OSError
        The file cannot be opened or read (`FileNotFoundError` when it does not exist).
    RuntimeError
        Called on a thread whose event loop is running.
    """
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    coroutine = async_.write_jsonl(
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
    import asyncio

    try:
        return asyncio.run(coroutine)
    finally:
        # Refused inside a running loop, the coroutine never ran: closing it drops it quietly.
        coroutine.close()


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "asyncio": ("asyncio", None),
    },
)

__dir__ = namespace_dir(__all__)
