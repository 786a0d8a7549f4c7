"""Blocking whole-document reads: one entry point per input format, and `file`, `files`, `to_dict`.

Each entry point checks its arguments in parameter order, fills in its defaults and
hands every value to the import function of its format in ``movra.importers``, whose
result it returns unchanged. The import pipeline is imported at the first call, so
loading this module loads no reader beyond the types it names. `async_` holds the
asynchronous twins, `write` the writers and regenerators.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

from movra import _read_checks as _read
from movra._api import namespace_dir
from movra._arguments import (
    check_bool,
    check_office_import_options,
    check_optional_path,
    check_path,
    check_str,
)
from movra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from movra.data.structure import BaseStructure
from movra.io.input_paths import refuse_special_file
from movra.parse import async_, write
from movra.parsers.po.extraction import PoImportMode
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.office.models import DocumentSource
    from movra.office.options import OfficeImportOptions
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

__all__ = [
    "TmxParallelOptions",
    "TmxParseMode",
    "async_",
    "csv",
    "csv_targets",
    "docx",
    "file",
    "files",
    "html",
    "idml",
    "json_i18n",
    "movra",
    "movra_json",
    "po",
    "po_targets",
    "pptx",
    "tmx",
    "tmx_parallel",
    "to_dict",
    "write",
    "xliff",
    "xlsx",
    "xlsx_targets",
]

_SINGLE_PATH = "filepaths must be a sequence of paths, not a single path"

_NOT_TAKEN = _read.NOT_TAKEN


def _path_text(path: object) -> str:
    """A path as text: a path object by its path, bytes decoded as the file system does."""
    if isinstance(path, str):
        return path
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
        if isinstance(path, str):
            return path
    if isinstance(path, bytes):
        return os.fsdecode(path)
    return str(path)


def file(
    filepath: str | os.PathLike[str],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """The file at ``filepath`` as a whole document, read by its detected format.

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
    BaseStructure
        The whole document, every unit in memory.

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
    from movra.importers import import_file

    return import_file(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def files(
    filepaths: Iterable[str | os.PathLike[str]],
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> list[BaseStructure]:
    """One document per path, in the order given; the first error ends the call.

    Parameters
    ----------
    filepaths : iterable of str or os.PathLike
        The files to read; a single path (a `str` or `bytes`) is refused.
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
    list[BaseStructure]
        One whole document per path, in the order given.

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
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    if isinstance(filepaths, str | bytes):
        raise TypeError(_SINGLE_PATH)
    documents = []
    for path in filepaths:
        documents.append(
            file(
                _path_text(path),
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
        )
    return documents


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
) -> list[TranslationRow]:
    """Every flat row of the file at ``filepath``, in the order the rows are read.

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
    list[TranslationRow]
        The rows, in the order they are read.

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
    from movra.stream import to_dict as stream_rows

    return list(
        stream_rows(
            filepath,
            source_language,
            target_language,
            domain,
            fields=fields,
            strings=strings,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
    )


def movra(
    filepath: str | os.PathLike[str],
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A native text-format file ("@movra 1") as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_movra

    return import_movra(
        filepath,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A native JSON document as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_movra_json

    return import_movra_json(
        filepath,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A TMX file as a whole document; ``progress`` false takes the native whole-file path.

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
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_tmx

    return import_tmx(
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A TMX file as a whole document, its units projected by a thread pool, in file order.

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
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_tmx_parallel

    return import_tmx_parallel(
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        options,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An XLIFF 1.2, 2.0 or 2.1 file as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_xliff

    return import_xliff(
        filepath,
        progress=progress,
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
    progress: bool = True,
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
) -> BaseStructure:
    """A CSV file as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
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
    from movra.importers import import_csv  # type: ignore[attr-defined]

    return import_csv(
        filepath,
        source_locale,
        target_locale,
        progress=progress,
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


def csv_targets(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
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
) -> dict[str, BaseStructure]:
    """A CSV file with several target columns: one document per target locale.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
    header_mode : str, default "auto"
        Whether the first row is a header: "auto" (decided from its cells), "present" or "absent".
    include_header_as_data : bool, default False
        Read the header row as a unit as well.
    source_column : str, default "auto"
        The source column: "auto", a header name, or spreadsheet letters ("A" is the first column).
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
    dict[str, BaseStructure]
        One whole document per target locale, keyed by the locale.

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
    check_str(source_locale)
    check_bool(progress)
    _read.check_tabular(
        header_mode,
        include_header_as_data,
        source_column,
        _NOT_TAKEN,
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
    from movra.importers import import_csv_targets  # type: ignore[attr-defined]

    return import_csv_targets(
        filepath,
        source_locale,
        progress=progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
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
    progress: bool = True,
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
) -> BaseStructure:
    """One sheet of an XLSX workbook as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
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
    from movra.importers import import_xlsx  # type: ignore[attr-defined]

    return import_xlsx(
        filepath,
        source_locale,
        target_locale,
        progress=progress,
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


def xlsx_targets(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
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
) -> dict[str, BaseStructure]:
    """One sheet with several target columns: one document per target locale.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
    header_mode : str, default "auto"
        Whether the first row is a header: "auto" (decided from its cells), "present" or "absent".
    include_header_as_data : bool, default False
        Read the header row as a unit as well.
    source_column : str, default "auto"
        The source column: "auto", a header name, or spreadsheet letters ("A" is the first column).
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
    dict[str, BaseStructure]
        One whole document per target locale, keyed by the locale.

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
    check_str(source_locale)
    check_bool(progress)
    _read.check_tabular(
        header_mode,
        include_header_as_data,
        source_column,
        _NOT_TAKEN,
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
    from movra.importers import import_xlsx_targets  # type: ignore[attr-defined]

    return import_xlsx_targets(
        filepath,
        source_locale,
        progress=progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An HTML document as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_html

    return import_html(
        filepath,
        source_locale,
        target_locale,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A gettext PO or POT file as a whole document; the PO import resolves "auto".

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
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_po

    return import_po(
        filepath,
        source_locale,
        target_locale,
        mode=mode,
        progress=progress,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def po_targets(
    source_filepath: str | os.PathLike[str],
    target_filepaths: Mapping[str, str | os.PathLike[str]],
    source_locale: str = "",
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A source PO file with the translations of one PO file per target locale merged in.

    Parameters
    ----------
    source_filepath : str or os.PathLike
        The PO file whose entries give the units and their source texts.
    target_filepaths : mapping of str to path
        One file of translations per target locale, keyed by the locale.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    source_filepath = check_path(source_filepath)
    check_str(source_locale)
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(source_filepath)
    from movra.importers import import_po_targets

    return import_po_targets(
        source_filepath,
        _target_paths_text(target_filepaths),
        source_locale,
        progress=progress,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def _target_paths_text(
    target_filepaths: Mapping[str, str | os.PathLike[str]],
) -> Mapping[str, str]:
    """The locale-to-path mapping with its path objects as text; other values go on as given."""
    if not isinstance(target_filepaths, Mapping):
        # Not a mapping: the import reports it.
        return target_filepaths
    return {
        locale: os.fspath(path) if isinstance(path, os.PathLike) else path
        for locale, path in target_filepaths.items()
    }


def json_i18n(
    filepath: str | os.PathLike[str],
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | os.PathLike[str] | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A JSON i18n key file as a whole document, with targets from one or more files.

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
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_json_i18n

    return import_json_i18n(
        filepath,
        source_locale,
        target_locale,
        target_filepath,
        target_filepaths,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An IDML package as a whole document.

    Parameters
    ----------
    filepath : str or os.PathLike
        The file to read.
    source_locale : str, default ""
        The source language tag (such as "en" or "pt-BR"); "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    check_bool(progress)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(filepath)
    from movra.importers import import_idml

    return import_idml(
        filepath,
        source_locale,
        target_locale,
        progress=progress,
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A DOCX package (a path or its bytes) as a whole document.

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
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    from movra.importers import import_docx

    return import_docx(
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
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A PPTX package (a path or its bytes) as a whole document.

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
    progress : bool, default True
        Show a progress display while reading.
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
    BaseStructure
        The whole document, every unit in memory.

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
    from movra.importers import import_pptx

    return import_pptx(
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


__dir__ = namespace_dir(__all__)
