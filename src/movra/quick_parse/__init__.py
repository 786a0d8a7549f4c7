"""One-call, blocking file-to-file conversions; `async_` holds their asynchronous twins.

Each conversion checks its arguments, then hands them to the operation that does the
work: the import pipeline's conversions, the exporters' JSON conversions, or the JSON
Lines writer run on an event loop of its own. Those are imported at the first call.
`movra.convert` hands out the same eight functions.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra import _read_checks as _read
from movra._api import namespace_dir
from movra._arguments import check_bool, check_optional_str, check_path, check_str
from movra.compat import deferred_imports
from movra.io.input_paths import refuse_special_file
from movra.quick_parse import async_
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.data.structure import ConversionStats
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

__all__ = [
    "async_",
    "csv_to_xliff",
    "tmx_from_json",
    "tmx_to_csv",
    "tmx_to_json",
    "tmx_to_tmx",
    "tmx_to_xliff",
    "xliff_from_json",
    "xlsx_to_xliff",
]


def tmx_to_json(
    source: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> Path:
    """Write every unit of ``source`` as JSON Lines (id, source, target); return the path.

    Runs the writer on an event loop of its own; refused with RuntimeError on a
    thread whose loop is running.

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
    pathlib.Path
        The path of the file written.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    RuntimeError
        Called on a thread whose event loop is running.
    """
    _read.check_languages(source_language, target_language)
    _read.check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    refuse_special_file(source)
    from movra.io.stream_json import write_movra_json_stream

    coroutine = write_movra_json_stream(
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
    import asyncio

    try:
        return asyncio.run(coroutine)
    finally:
        # Refused inside a running loop, the coroutine never ran: closing it drops it quietly.
        coroutine.close()


def _check_tmx_conversion(
    source: object, target: object, source_language: object, target_language: object
) -> tuple[str, str]:
    """The two paths as text, then the languages."""
    paths = check_path(source), check_path(target)
    _read.check_languages(source_language, target_language)
    return paths


def tmx_to_csv(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Convert a TMX file into CSV.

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
    ConversionStats
        The units read and written, the bytes read and written and the seconds taken.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tmx_conversion(source, target, source_language, target_language)
    refuse_special_file(source)
    from movra.importers import convert_tmx_to_csv

    return convert_tmx_to_csv(
        source, target, source_language=source_language, target_language=target_language
    )


def tmx_to_tmx(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Rewrite a TMX file as TMX 1.4, natively where the codec takes it.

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
    ConversionStats
        The units read and written, the bytes read and written and the seconds taken.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tmx_conversion(source, target, source_language, target_language)
    refuse_special_file(source)
    from movra.importers import convert_tmx_to_tmx

    return convert_tmx_to_tmx(
        source, target, source_language=source_language, target_language=target_language
    )


def tmx_to_xliff(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Convert a TMX file into XLIFF 1.2, natively where the codec takes it.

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
    ConversionStats
        The units read and written, the bytes read and written and the seconds taken.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tmx_conversion(source, target, source_language, target_language)
    refuse_special_file(source)
    from movra.importers import convert_tmx_to_xliff

    return convert_tmx_to_xliff(
        source, target, source_language=source_language, target_language=target_language
    )


def _check_tabular_conversion(
    source: object, target: object, source_locale: object, target_locale: object, progress: object
) -> tuple[str, str]:
    """The two paths as text, then the locales and the progress flag."""
    paths = check_path(source), check_path(target)
    check_str(source_locale)
    check_optional_str(target_locale)
    check_bool(progress)
    return paths


def csv_to_xliff(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    progress: bool = True,
) -> None:
    """Convert a CSV file into XLIFF 1.2, with the column choices at their defaults.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tabular_conversion(
        source, target, source_locale, target_locale, progress
    )
    refuse_special_file(source)
    from movra.importers import convert_csv_to_xliff  # type: ignore[attr-defined]

    convert_csv_to_xliff(
        source, target, source_locale=source_locale, target_locale=target_locale, progress=progress
    )


def xlsx_to_xliff(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    progress: bool = True,
) -> None:
    """Convert the first sheet of an XLSX workbook into XLIFF 1.2.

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

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A locale that is no language tag, or an input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    source, target = _check_tabular_conversion(
        source, target, source_locale, target_locale, progress
    )
    refuse_special_file(source)
    from movra.importers import convert_xlsx_to_xliff  # type: ignore[attr-defined]

    convert_xlsx_to_xliff(
        source, target, source_locale=source_locale, target_locale=target_locale, progress=progress
    )


def xliff_from_json(
    source_json: str | os.PathLike[str], target_xliff: str | os.PathLike[str]
) -> None:
    """Write a native JSON document as XLIFF 1.2, placeholders resolved.

    Parameters
    ----------
    source_json : str or os.PathLike
        The native JSON document to read.
    target_xliff : str or os.PathLike
        The XLIFF file to write.

    Raises
    ------
    ValueError
        An input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    refuse_special_file(source_json)
    from movra.exporters import export_xliff_from_json

    export_xliff_from_json(source_json, target_xliff)


def tmx_from_json(source_json: str | os.PathLike[str], target_tmx: str | os.PathLike[str]) -> None:
    """Write a native JSON document as TMX 1.4, placeholders resolved.

    Parameters
    ----------
    source_json : str or os.PathLike
        The native JSON document to read.
    target_tmx : str or os.PathLike
        The TMX file to write.

    Raises
    ------
    ValueError
        An input not valid in its format, naming the file.
    OSError
        The input cannot be read or the output cannot be written.
    """
    refuse_special_file(source_json)
    from movra.exporters import export_tmx_from_json

    export_tmx_from_json(source_json, target_tmx)


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "asyncio": ("asyncio", None),
    },
)

__dir__ = namespace_dir(__all__)
