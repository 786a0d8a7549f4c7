"""Argument checks shared by the read entry points, grouped as their parameter lists run.

Each group checks its values in parameter order and raises the first mismatch as
`movra._arguments` words it.
"""

from __future__ import annotations

import re
from typing import Any

from movra._arguments import (
    check_bool,
    check_dict,
    check_instance,
    check_int,
    check_optional_str,
    check_path,
    check_str,
    check_text_or_member,
)
from movra.parsers.tmx.models import TmxParseMode
from movra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = [
    "NOT_TAKEN",
    "check_language_tag",
    "check_languages",
    "check_locales",
    "check_parallel_options",
    "check_po_mode",
    "check_projection",
    "check_row_filters",
    "check_string_mode",
    "check_tabular",
    "check_tmx",
]

PO_MODE = "union[movra.parsers.po.extraction.PoImportMode, str]"
STRING_MODE = "union[movra.data.interchange_types.StringMode, str]"


class _NotTaken:
    __slots__ = ()

    def __repr__(self) -> str:
        return "<not taken>"


NOT_TAKEN: Any = _NotTaken()
"""Stands for a parameter that an entry point of a group does not have."""


def check_projection(
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
) -> None:
    """The five typed projection options; ``placeholder_syntaxes`` is not tested."""
    check_bool(include_tags)
    check_instance(tag_syntax, TagSyntax)
    check_instance(unsupported_tags, UnsupportedTagPolicy)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)


# A BCP 47 tag or a POSIX locale name: a language of two or three letters (or the
# private-use and grandfathered "x" and "i"), subtags after "-" or "_", then an optional
# ".charset" and "@modifier" ("sr_RS.UTF-8@latin"). "" leaves the language to the file.
_LANGUAGE_TAG = re.compile(
    r"(?:[A-Za-z]{2,3}|[xXiI])(?:[-_][A-Za-z0-9]{1,8})*(?:\.[A-Za-z0-9_-]+)?(?:@[A-Za-z0-9_-]+)?"
)


def check_language_tag(name: str, value: str | None) -> None:
    """Refuse a text that is no language tag (such as "english"), naming the parameter."""
    if value and _LANGUAGE_TAG.fullmatch(value) is None:
        raise ValueError(
            f"{name} {value!r} is not a language tag (such as 'en', 'pt-BR' or 'sr_RS@latin')"
        )


def check_languages(source_language: object, target_language: object) -> None:
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_language_tag("source_language", source_language)  # type: ignore[arg-type]
    check_language_tag("target_language", target_language)  # type: ignore[arg-type]


def check_tmx(
    filepath: object,
    source_language: object,
    target_language: object,
    domain: object,
    mode: object,
) -> str:
    """The path, languages, domain and parse mode of the TMX entry points; the path as text."""
    path = check_path(filepath)
    check_languages(source_language, target_language)
    check_optional_str(domain)
    check_instance(mode, TmxParseMode)
    return path


def check_parallel_options(options: object) -> None:
    """A ``TmxParallelOptions`` or none; its module is loaded only to test another value."""
    if options is None:
        return
    from movra.parsers.tmx.parallel import TmxParallelOptions

    check_instance(options, TmxParallelOptions, optional=True)


def check_locales(source_locale: object, target_locale: object) -> None:
    check_str(source_locale)
    check_optional_str(target_locale)
    check_language_tag("source_locale", source_locale)  # type: ignore[arg-type]
    check_language_tag("target_locale", target_locale)  # type: ignore[arg-type]


def check_po_mode(mode: object) -> None:
    check_text_or_member(mode, PO_MODE)


def check_string_mode(strings: object) -> None:
    check_text_or_member(strings, STRING_MODE)


def check_row_filters(source_language: object, target_language: object, domain: object) -> None:
    """The three filters of the row views: texts, none refused."""
    check_str(source_language)
    check_str(target_language)
    check_str(domain)


def check_tabular(
    header_mode: object,
    include_header_as_data: object,
    source_column: object,
    target_column: object,
    target_columns: object,
    id_column: object,
    status_column: object,
    comment_column: object,
    sheet_name: object,
    sheet_index: object,
    preserve_extra_columns: object,
    strict_language_headers: object,
) -> None:
    """The tabular keywords; ``NOT_TAKEN`` marks those an entry point does not have."""
    check_str(header_mode)
    check_bool(include_header_as_data)
    check_str(source_column)
    if target_column is not NOT_TAKEN:
        check_str(target_column)
    check_dict(target_columns, optional=True)
    check_str(id_column)
    check_str(status_column)
    check_str(comment_column)
    if sheet_name is not NOT_TAKEN:
        check_str(sheet_name)
        check_int(sheet_index)
    check_bool(preserve_extra_columns)
    check_bool(strict_language_headers)
