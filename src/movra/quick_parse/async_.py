"""Asynchronous one-call conversions: the twins of `movra.quick_parse`.

Each member checks its arguments when called and returns a coroutine that loads
nothing until it first runs. `tmx_to_json` and `xliff_from_json` await the JSON Lines
writer and the XLIFF exporter on the caller's loop. The other six run their blocking
conversion in one worker thread through ``run_cancellable_export``: a cancelled await
ends only after the worker has stopped, and the conversion, which gets the export's
cancellation flag where it takes one, then leaves its target as it was.
"""

from __future__ import annotations

import importlib
import inspect
import os
import threading
from collections.abc import Coroutine, Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra import _read_checks as _read
from movra._api import namespace_dir
from movra._arguments import check_bool, check_optional_str, check_path, check_str
from movra.io.atomic import run_cancellable_export
from movra.io.input_paths import refuse_special_file
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.data.structure import ConversionStats
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

__all__ = [
    "csv_to_xliff",
    "tmx_from_json",
    "tmx_to_csv",
    "tmx_to_json",
    "tmx_to_tmx",
    "tmx_to_xliff",
    "xliff_from_json",
    "xlsx_to_xliff",
]

_DEFAULT_TAG_SYNTAX = TagSyntax.NATIVE
_DEFAULT_UNSUPPORTED_TAGS = UnsupportedTagPolicy.ERROR


@inspect.markcoroutinefunction
def tmx_to_json(
    source: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = _DEFAULT_TAG_SYNTAX,
    unsupported_tags: UnsupportedTagPolicy = _DEFAULT_UNSUPPORTED_TAGS,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> Coroutine[Any, Any, Path]:
    """Write every unit of ``source`` as JSON Lines; awaiting gives the path written.

    Parameters
    ----------
    source : str or os.PathLike
        The file to read.
    output : str or os.PathLike
        The JSON Lines file to write.
    source_language : str or None, default None
        The requested source language tag (such as "en"), or None for the file's own.
    target_language : str or None, default None
        The requested target language tag, or None for the file's own.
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
    Coroutine
        To await; it resolves to the path written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    _read.check_languages(source_language, target_language)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    return _tmx_to_json(
        source,
        output,
        source_language,
        target_language,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


async def _tmx_to_json(
    source: str | os.PathLike[str],
    output: str | os.PathLike[str],
    source_language: str | None,
    target_language: str | None,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> Path:
    refuse_special_file(source)
    from movra.io.stream_json import write_movra_json_stream

    return await write_movra_json_stream(
        source,
        output,
        source_language=source_language,
        target_language=target_language,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def _check_tmx_conversion(
    source: object, target: object, source_language: object, target_language: object
) -> tuple[str, str]:
    """The two paths as text, then the languages."""
    paths = check_path(source), check_path(target)
    _read.check_languages(source_language, target_language)
    return paths


async def _convert_tmx(
    output: str,
    source: str,
    target: str,
    source_language: str | None,
    target_language: str | None,
) -> ConversionStats:
    refuse_special_file(source)
    from movra.importers import _convert_tmx_to

    def worker(cancellation: threading.Event) -> ConversionStats:
        return _convert_tmx_to(
            output, source, target, source_language, target_language, cancellation=cancellation
        )

    return await run_cancellable_export(worker)


@inspect.markcoroutinefunction
def tmx_to_csv(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> Coroutine[Any, Any, ConversionStats]:
    """Convert a TMX file into CSV in a worker thread.

    Parameters
    ----------
    source : str or os.PathLike
        The file to read.
    target : str or os.PathLike
        The file to write.
    source_language : str or None, default None
        The requested source language tag (such as "en"), or None for the file's own.
    target_language : str or None, default None
        The requested target language tag, or None for the file's own.

    Returns
    -------
    Coroutine
        To await; it resolves to the conversion's counters (`ConversionStats`).

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tmx_conversion(source, target, source_language, target_language)
    return _convert_tmx("csv", source, target, source_language, target_language)


@inspect.markcoroutinefunction
def tmx_to_tmx(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> Coroutine[Any, Any, ConversionStats]:
    """Rewrite a TMX file as TMX 1.4 in a worker thread.

    Parameters
    ----------
    source : str or os.PathLike
        The file to read.
    target : str or os.PathLike
        The file to write.
    source_language : str or None, default None
        The requested source language tag (such as "en"), or None for the file's own.
    target_language : str or None, default None
        The requested target language tag, or None for the file's own.

    Returns
    -------
    Coroutine
        To await; it resolves to the conversion's counters (`ConversionStats`).

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tmx_conversion(source, target, source_language, target_language)
    return _convert_tmx("tmx", source, target, source_language, target_language)


@inspect.markcoroutinefunction
def tmx_to_xliff(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> Coroutine[Any, Any, ConversionStats]:
    """Convert a TMX file into XLIFF 1.2 in a worker thread.

    Parameters
    ----------
    source : str or os.PathLike
        The file to read.
    target : str or os.PathLike
        The file to write.
    source_language : str or None, default None
        The requested source language tag (such as "en"), or None for the file's own.
    target_language : str or None, default None
        The requested target language tag, or None for the file's own.

    Returns
    -------
    Coroutine
        To await; it resolves to the conversion's counters (`ConversionStats`).

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tmx_conversion(source, target, source_language, target_language)
    return _convert_tmx("xliff", source, target, source_language, target_language)


def _check_tabular_conversion(
    source: object, target: object, source_locale: object, target_locale: object, progress: object
) -> tuple[str, str]:
    """The two paths as text, then the locales and the progress flag."""
    paths = check_path(source), check_path(target)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_bool(progress)
    return paths


async def _convert_tabular(
    name: str,
    source: str,
    target: str,
    source_locale: str,
    target_locale: str | None,
    progress: bool,
) -> None:
    refuse_special_file(source)
    convert = getattr(importlib.import_module("movra.importers"), name)

    def worker(_cancellation: threading.Event) -> None:
        convert(
            source,
            target,
            source_locale=source_locale,
            target_locale=target_locale,
            progress=progress,
        )

    await run_cancellable_export(worker)


@inspect.markcoroutinefunction
def csv_to_xliff(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    progress: bool = True,
) -> Coroutine[Any, Any, None]:
    """Convert a CSV file into XLIFF 1.2 in a worker thread.

    Parameters
    ----------
    source : str or os.PathLike
        The file to read.
    target : str or os.PathLike
        The file to write.
    source_locale : str, default ""
        The source language tag; "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    progress : bool, default True
        Show a progress display while converting.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tabular_conversion(
        source, target, source_locale, target_locale, progress
    )
    return _convert_tabular(
        "convert_csv_to_xliff", source, target, source_locale, target_locale, progress
    )


@inspect.markcoroutinefunction
def xlsx_to_xliff(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    progress: bool = True,
) -> Coroutine[Any, Any, None]:
    """Convert the first sheet of an XLSX workbook into XLIFF 1.2 in a worker thread.

    Parameters
    ----------
    source : str or os.PathLike
        The file to read.
    target : str or os.PathLike
        The file to write.
    source_locale : str, default ""
        The source language tag; "" leaves it to the file.
    target_locale : str or None, default None
        The target language tag; None leaves it to the file.
    progress : bool, default True
        Show a progress display while converting.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tabular_conversion(
        source, target, source_locale, target_locale, progress
    )
    return _convert_tabular(
        "convert_xlsx_to_xliff", source, target, source_locale, target_locale, progress
    )


@inspect.markcoroutinefunction
def xliff_from_json(
    source_json: str | os.PathLike[str], target_xliff: str | os.PathLike[str]
) -> Coroutine[Any, Any, None]:
    """Write a native JSON document as XLIFF 1.2; the exporter handles cancellation.

    Parameters
    ----------
    source_json : str or os.PathLike
        The native JSON document to read.
    target_xliff : str or os.PathLike
        The XLIFF file to write.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    ValueError
        An input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    return _xliff_from_json(source_json, target_xliff)


async def _xliff_from_json(
    source_json: str | os.PathLike[str], target_xliff: str | os.PathLike[str]
) -> None:
    from movra.exporters import export_xliff_from_json_async

    await export_xliff_from_json_async(source_json, target_xliff)


@inspect.markcoroutinefunction
def tmx_from_json(
    source_json: str | os.PathLike[str], target_tmx: str | os.PathLike[str]
) -> Coroutine[Any, Any, None]:
    """Write a native JSON document as TMX 1.4 in a worker thread.

    Parameters
    ----------
    source_json : str or os.PathLike
        The native JSON document to read.
    target_tmx : str or os.PathLike
        The TMX file to write.

    Returns
    -------
    Coroutine
        To await; it resolves to None once the file is written.

    Raises
    ------
    ValueError
        An input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    return _tmx_from_json(source_json, target_tmx)


async def _tmx_from_json(
    source_json: str | os.PathLike[str], target_tmx: str | os.PathLike[str]
) -> None:
    from movra.exporters import export_tmx_from_json

    def worker(cancellation: threading.Event) -> None:
        export_tmx_from_json(source_json, target_tmx, cancellation=cancellation)

    await run_cancellable_export(worker)


__dir__ = namespace_dir(__all__)
