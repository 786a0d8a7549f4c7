"""Writer of gettext PO catalogues.

A document becomes one catalogue, or a directory with one catalogue per target
locale. One pass over the units hands every unit to a private SQLite spool, which
folds plural forms into one entry each; header units may come anywhere, so the
header is complete only after the pass. Then the header and the entries, read back
one at a time in order of first appearance, are rendered and written through an
atomic output: the target is replaced whole, or left as it was.

The renderer is this module's own: one line per field, no column wrapping, the
escapes \\\\ \\" \\n \\t \\r \\a \\b \\f \\v; a string whose line would pass the
readers' 1 MiB line limit continues on further quoted lines.
"""

from __future__ import annotations

import inspect
import json
import os
import re
import shutil
import sqlite3
import tempfile
import threading
import unicodedata
from collections.abc import Coroutine, Iterable, Iterator, Mapping
from itertools import chain
from pathlib import Path
from types import TracebackType
from typing import Any, Protocol

from movra.data.structure import (
    BaseStructure,
    Data,
    PluralCategory,
    StreamingStructure,
    TranslationStatus,
)
from movra.data.targets import StreamingTargetSplit, target_status, target_text
from movra.export_projection import prepare_export_document
from movra.io.atomic import (
    AsyncExportCancelled,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)
from movra.io.filenames import (
    FILENAME_COLLISION,
    TOO_MANY_OUTPUTS,
    LocaleFilenameError,
    locale_output_names,
)
from movra.messages.plural_rules import gettext_category_indexes, gettext_plural_forms

__all__ = ["PoCatalogueEntry", "export_po", "export_po_async"]

Structure = BaseStructure | StreamingStructure

_MAX_METADATA_BYTES = 16777216
_MAX_METADATA_FIELDS = 4096
_MAX_PO_ENTRY_BYTES = 16777216
_MAX_REPEATED_FIELDS = 65536
_MAX_PLURAL_OUTPUT_FORMS = 256
_MAX_GETTEXT_INDEX = 4294967295
_WRITE_CHUNK_CHARS = 65536
_PLURAL_SUFFIX_PATTERN = re.compile(r"^(.*)\[(\d+)\]$")
_NPLURALS_PATTERN = re.compile(r"^nplurals\s*=\s*(\d+)\s*$")
_MOVRA_UNIT_ID_COMMENT_PREFIX = "movra-unit-id-v1:"
_SINGULAR_ENTRY = 0
_PLURAL_ENTRY = 1

_MAX_MARKER_ID_BYTES = (_MAX_PO_ENTRY_BYTES - len(_MOVRA_UNIT_ID_COMMENT_PREFIX)) // 2
_MAX_INDEX_DIGITS = len(str(_MAX_GETTEXT_INDEX))

# Rows held back before one batch insert: by count, and by the characters of their texts.
_SPOOL_BATCH_ROWS = 512
_SPOOL_BATCH_BYTES = 4194304

_SPOOL_PREFIX = "movra-po-export-"
_SPOOL_FILE = "entries.sqlite3"
_SPOOL_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
    "PRAGMA locking_mode=EXCLUSIVE",
)
_SPOOL_TABLES = (
    "CREATE TABLE entries (sequence INTEGER PRIMARY KEY, group_key TEXT UNIQUE, "
    "kind INTEGER NOT NULL, msgctxt TEXT, msgid TEXT NOT NULL, msgid_plural TEXT NOT NULL, "
    "msgstr TEXT NOT NULL, base_target TEXT NOT NULL, comment TEXT NOT NULL, "
    "tcomment TEXT NOT NULL, previous_msgctxt TEXT, previous_msgid TEXT, "
    "previous_msgid_plural TEXT, obsolete INTEGER NOT NULL)",
    "CREATE TABLE flags (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, "
    "value TEXT NOT NULL, PRIMARY KEY (entry_sequence, position)) WITHOUT ROWID",
    "CREATE TABLE occurrences (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, "
    "path TEXT NOT NULL, line TEXT NOT NULL, PRIMARY KEY (entry_sequence, position)) "
    "WITHOUT ROWID",
    "CREATE TABLE plural_forms (entry_sequence INTEGER NOT NULL, "
    "form_sequence INTEGER NOT NULL, gettext_index INTEGER, category TEXT, "
    "suffix_index INTEGER, target TEXT NOT NULL, "
    "PRIMARY KEY (entry_sequence, form_sequence)) WITHOUT ROWID",
)
_INSERT_ENTRY = (
    "INSERT INTO entries (sequence, group_key, kind, msgctxt, msgid, msgid_plural, msgstr, "
    "base_target, comment, tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, "
    "obsolete) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
_INSERT_FLAGS = "INSERT INTO flags (entry_sequence, position, value) VALUES (?, ?, ?)"
_INSERT_OCCURRENCES = (
    "INSERT INTO occurrences (entry_sequence, position, path, line) VALUES (?, ?, ?, ?)"
)
_SELECT_GROUP = "SELECT sequence FROM entries WHERE group_key = ?"
_UPDATE_PLURAL_SOURCE = (
    "UPDATE entries SET msgid_plural = ? WHERE sequence = ? AND msgid_plural = ''"
)
_INSERT_FORM = (
    "INSERT INTO plural_forms (entry_sequence, form_sequence, gettext_index, category, "
    "suffix_index, target) VALUES (?, ?, ?, ?, ?, ?)"
)
_SELECT_ENTRIES = (
    "SELECT sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment, "
    "tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete "
    "FROM entries ORDER BY sequence"
)
_SELECT_FLAGS = "SELECT value FROM flags WHERE entry_sequence = ? ORDER BY position"
_SELECT_OCCURRENCES = (
    "SELECT path, line FROM occurrences WHERE entry_sequence = ? ORDER BY position"
)
_SELECT_FORMS = (
    "SELECT gettext_index, category, suffix_index, target FROM plural_forms "
    "WHERE entry_sequence = ? ORDER BY form_sequence"
)

_CONTENT_TYPE = "text/plain; charset=UTF-8"
_TRANSFER_ENCODING = "8bit"
_HEADER_RESTYPE = "x-gettext-domain-header"
_FUZZY = "fuzzy"
_TRUE_WORDS = frozenset({"1", "on", "true", "yes"})

_METADATA_KEYS = ("po_metadata_json", "property.x_po_metadata_json")
_TRANSLATOR_COMMENT_KEYS = (
    "po_header_translator_comments",
    "property.x_po_header_translator_comments",
)
_EXTRACTED_COMMENT_KEYS = (
    "po_header_extracted_comments",
    "property.x_po_header_extracted_comments",
)
_HEADER_FLAG_KEYS = ("po_header_flags", "property.x_po_header_flags")
_HEADER_PREVIOUS_KEYS = ("po_header_previous", "property.x_po_header_previous")
_OPTIONAL_FIELDS = ("msgctxt", "previous_msgctxt", "previous_msgid", "previous_msgid_plural")

_NEEDS_SELECTED_LOCALE = "PO export needs a selected target locale for a single .po path"
_COLLIDING_NAMES = "Target locales produce colliding PO output filenames"
_TOO_MANY_LOCALES = "PO export supports at most 256 target locales"
_UNSAFE_LOCALE = "Unsafe target locale for PO output filename: {locale}"
_METADATA_BYTES = f"PO metadata exceeds the {_MAX_METADATA_BYTES}-byte limit"
_METADATA_FIELDS = f"PO metadata exceeds the {_MAX_METADATA_FIELDS}-field limit"
_HEADER_FLAGS = f"PO header exceeds the {_MAX_REPEATED_FIELDS}-flag limit"
_TOO_MANY = "PO entry exceeds the {limit}-{what} limit"
_FIELD_TOO_LARGE = "PO {field_name} exceeds the {limit}-byte rendering limit"
_INVALID_LITERAL = "Invalid previous PO string literal: {literal}"
_INVALID_HEX_ESCAPE = "Invalid previous PO hexadecimal escape: \\{escape}"
_TRAILING_ESCAPE = "Previous PO string ends with an escape prefix"
_ESCAPE_TOO_LARGE = "Previous PO escape is above U+10FFFF: \\{escape}"
_MARKER_TOO_LARGE = f"PO unit ID exceeds the {_MAX_MARKER_ID_BYTES}-byte marker limit"
_ENTRY_TOO_LARGE = f"PO entry exceeds the {_MAX_PO_ENTRY_BYTES}-byte rendering limit"
_OPTIONAL_FIELD_TYPE = "PO entry field {name} must be a string or None"
_SUFFIX_TOO_LARGE = "Gettext plural index must not exceed {limit}, got {value}"
_INVALID_INDEX = "Invalid gettext plural index: {value}"
_INDEX_RANGE = "Gettext plural index must be between 0 and {limit}, got {value}"
_TOO_MANY_FORMS = (
    f"PO plural entry exceeds the {_MAX_PLURAL_OUTPUT_FORMS}-form in-memory rendering limit"
)
_FORMS_TOO_LARGE = f"PO plural translations exceed the {_MAX_PO_ENTRY_BYTES}-byte rendering limit"
_LINE_BREAK = "PO {what} must not contain a line break: {value}"
_ARG_TYPE = "{name} must be {expected}, got {got}"
_EXTENSION_TYPE = "extension {key!r} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


# ---------------------------------------------------------------------------
# Entry records and their limits


class PoCatalogueEntry:
    """One catalogue entry as the renderer takes it."""

    __slots__ = (
        "msgctxt",
        "msgid",
        "msgid_plural",
        "msgstr",
        "msgstr_plural",
        "comment",
        "tcomment",
        "flags",
        "occurrences",
        "obsolete",
        "previous_msgctxt",
        "previous_msgid",
        "previous_msgid_plural",
    )

    def __init__(
        self,
        *,
        msgctxt: str | None = None,
        msgid: str = "",
        msgid_plural: str = "",
        msgstr: str = "",
        msgstr_plural: dict[int, str] | None = None,
        comment: str = "",
        tcomment: str = "",
        flags: list[str] | None = None,
        occurrences: list[tuple[str, str]] | None = None,
        obsolete: bool = False,
        previous_msgctxt: str | None = None,
        previous_msgid: str | None = None,
        previous_msgid_plural: str | None = None,
    ) -> None:
        self.msgctxt = msgctxt
        self.msgid = msgid
        self.msgid_plural = msgid_plural
        self.msgstr = msgstr
        self.msgstr_plural = {} if msgstr_plural is None else msgstr_plural
        self.comment = comment
        self.tcomment = tcomment
        self.flags = [] if flags is None else flags
        self.occurrences = [] if occurrences is None else occurrences
        self.obsolete = obsolete
        self.previous_msgctxt = previous_msgctxt
        self.previous_msgid = previous_msgid
        self.previous_msgid_plural = previous_msgid_plural

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"PoCatalogueEntry({fields})"

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not PoCatalogueEntry:
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None  # type: ignore[assignment]


def _type_name(value: object) -> str:
    return type(value).__name__


def _utf8_size(value: str) -> int:
    if value.isascii():
        return len(value)
    return len(value.encode("utf-8"))


def _validate_field(value: str, field_name: str) -> None:
    if _utf8_size(value) > _MAX_PO_ENTRY_BYTES:
        raise ValueError(_FIELD_TOO_LARGE.format(field_name=field_name, limit=_MAX_PO_ENTRY_BYTES))


def _entry_optional_text(entry: Any, attribute: str) -> str | None:
    value = getattr(entry, attribute, None)
    if value is None or value.__class__ is str:
        return value
    if isinstance(value, str):
        return value
    raise TypeError(_OPTIONAL_FIELD_TYPE.format(name=repr(attribute)))


def _entry_optional_fields(entry: Any) -> tuple[str | None, str | None, str | None, str | None]:
    return (
        _entry_optional_text(entry, "msgctxt"),
        _entry_optional_text(entry, "previous_msgctxt"),
        _entry_optional_text(entry, "previous_msgid"),
        _entry_optional_text(entry, "previous_msgid_plural"),
    )


def _entry_text(entry: Any, name: str) -> str:
    value = getattr(entry, name)
    if not isinstance(value, str):
        raise TypeError(f"PO entry field {name!r} must be str, got {_type_name(value)}")
    return value


def _line_break_error(what: str, value: str) -> ValueError:
    return ValueError(_LINE_BREAK.format(what=what, value=repr(value)))


def _has_line_break(value: str) -> bool:
    return "\n" in value or "\r" in value


def _validate_entry(
    entry: Any,
    *,
    optional_fields: tuple[str | None, str | None, str | None, str | None] | None = None,
) -> None:
    _entry_size(entry, optional_fields)


def _entry_size(
    entry: Any, optional_fields: tuple[str | None, str | None, str | None, str | None] | None
) -> int:
    """The checks of `_validate_entry`; the counted UTF-8 size of the entry."""
    flags = entry.flags
    occurrences = entry.occurrences
    if (
        flags.__class__ is list
        and occurrences.__class__ is list
        and len(flags) <= _MAX_REPEATED_FIELDS
        and len(occurrences) <= _MAX_REPEATED_FIELDS
    ):
        if optional_fields is None:
            optional_fields = _entry_optional_fields(entry)
        size = _plain_entry_size(entry, optional_fields, flags, occurrences)
        if size is not None:
            if size > _MAX_PO_ENTRY_BYTES:
                raise ValueError(_ENTRY_TOO_LARGE)
            return size
    # Something is off: the field by field walk finds it and raises its own error.
    return _checked_entry_size(entry, optional_fields)


def _plain_entry_size(
    entry: Any,
    optional_fields: tuple[str | None, ...],
    flags: list[Any],
    occurrences: list[Any],
) -> int | None:
    """The counted size in one measurement; None for anything but plain, encodable texts
    without line breaks in flags and references."""
    texts = [entry.msgid, entry.msgid_plural, entry.msgstr, entry.comment, entry.tcomment]
    texts.extend(value for value in optional_fields if value)
    plural = entry.msgstr_plural
    if plural.__class__ is not dict:
        return None
    if plural:
        for index in plural:
            if not isinstance(index, int):
                return None
        texts.extend(plural.values())
    marked = len(texts)
    texts.extend(flags)
    for pair in occurrences:
        if pair.__class__ is not tuple or len(pair) != 2:
            return None
        texts.extend(pair)
    try:
        joined = "".join(texts)
    except TypeError:
        return None
    if marked < len(texts):
        listed = "".join(texts[marked:])
        if "\n" in listed or "\r" in listed:
            return None
    if joined.isascii():
        return len(joined)
    try:
        return len(joined.encode("utf-8"))
    except UnicodeEncodeError:
        return None


def _checked_entry_size(
    entry: Any, optional_fields: tuple[str | None, str | None, str | None, str | None] | None
) -> int:
    flags = entry.flags
    if not isinstance(flags, list):
        raise TypeError(f"PO entry flags must be a list, got {_type_name(flags)}")
    if len(flags) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="flag"))
    occurrences = entry.occurrences
    if not isinstance(occurrences, list):
        raise TypeError(f"PO entry occurrences must be a list, got {_type_name(occurrences)}")
    if len(occurrences) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="reference"))
    if optional_fields is None:
        optional_fields = _entry_optional_fields(entry)
    try:
        fixed = "".join(
            (entry.msgid, entry.msgid_plural, entry.msgstr, entry.comment, entry.tcomment)
        )
    except TypeError:
        for name in ("msgid", "msgid_plural", "msgstr", "comment", "tcomment"):
            _entry_text(entry, name)
        raise
    total = _utf8_size(fixed)
    for value in optional_fields:
        if value:
            total += _utf8_size(value)
    plural = entry.msgstr_plural
    if not isinstance(plural, dict):
        raise TypeError(f"PO entry msgstr_plural must be a dict, got {_type_name(plural)}")
    for index, value in plural.items():
        if not isinstance(index, int) or not isinstance(value, str):
            raise TypeError("PO entry msgstr_plural must map int to str")
        total += _utf8_size(value)
    if flags:
        try:
            joined = "".join(flags)
        except TypeError:
            raise TypeError("PO entry flags must be a list of str") from None
        if _has_line_break(joined):
            flag = next(flag for flag in flags if _has_line_break(flag))
            raise _line_break_error("flag", flag)
        total += _utf8_size(joined)
    for pair in occurrences:
        if (
            not isinstance(pair, tuple)
            or len(pair) != 2
            or not isinstance(pair[0], str)
            or not isinstance(pair[1], str)
        ):
            raise TypeError("PO entry occurrences must be (str, str) pairs")
        path, line = pair
        if _has_line_break(path):
            raise _line_break_error("reference path", path)
        if _has_line_break(line):
            raise _line_break_error("reference line", line)
        total += _utf8_size(path) + _utf8_size(line)
    if total > _MAX_PO_ENTRY_BYTES:
        raise ValueError(_ENTRY_TOO_LARGE)
    return total


def _ascii_digits(digits: str) -> str:
    """Decimal digits of any script as ASCII, without leading zeros ("0" for none)."""
    if not digits.isascii():
        digits = "".join(str(unicodedata.decimal(character)) for character in digits)
    return digits.lstrip("0") or "0"


def _plural_suffix(unit_id: str) -> tuple[str, int] | None:
    match = _PLURAL_SUFFIX_PATTERN.fullmatch(unit_id)
    if match is None:
        return None
    digits = _ascii_digits(match.group(2))
    if len(digits) > _MAX_INDEX_DIGITS or int(digits) > _MAX_GETTEXT_INDEX:
        raise ValueError(_SUFFIX_TOO_LARGE.format(limit=_MAX_GETTEXT_INDEX, value=digits))
    return match.group(1), int(digits)


def _explicit_gettext_index(unit: Data) -> int | None:
    plural = unit.plural
    value: Any = None
    found = False
    if plural is not None and "gettext_index" in plural.extensions:
        value = plural.extensions["gettext_index"]
        found = True
    elif "gettext_index" in unit.extensions:
        value = unit.extensions["gettext_index"]
        found = True
    if not found or value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(
            _EXTENSION_TYPE.format(
                key="gettext_index", expected="str or None", got=_type_name(value)
            )
        )
    try:
        index = int(value)
    except ValueError:
        raise ValueError(_INVALID_INDEX.format(value=repr(value)))  # noqa: B904 - context kept
    if index < 0 or index > _MAX_GETTEXT_INDEX:
        raise ValueError(_INDEX_RANGE.format(limit=_MAX_GETTEXT_INDEX, value=index))
    return index


# ---------------------------------------------------------------------------
# Text helpers


def _iter_lines(value: str) -> Iterator[str]:
    start = 0
    find = value.find
    while True:
        end = find("\n", start)
        line = value[start:] if end < 0 else value[start:end]
        if line.endswith("\r"):
            line = line[:-1]
        yield line
        if end < 0:
            return
        start = end + 1


def _iter_delimited(value: str, delimiter: str) -> Iterator[str]:
    start = 0
    step = len(delimiter)
    find = value.find
    while True:
        end = find(delimiter, start)
        if end < 0:
            yield value[start:]
            return
        yield value[start:end]
        start = end + step


def _append_line_block(existing: str, value: str) -> str:
    if not existing:
        return value
    return existing + "\n" + value


def _extension_alias(extensions: Mapping[str, Any], keys: tuple[str, ...]) -> str | None:
    for key in keys:
        value = extensions.get(key)
        if value is None:
            continue
        if not isinstance(value, str):
            raise TypeError(
                _EXTENSION_TYPE.format(key=key, expected="str or None", got=_type_name(value))
            )
        return value
    return None


_SIMPLE_ESCAPES = {
    "a": "\a",
    "b": "\b",
    "f": "\f",
    "n": "\n",
    "r": "\r",
    "t": "\t",
    "v": "\v",
    "\\": "\\",
    '"': '"',
}
_HEX_WIDTHS = {"x": 2, "u": 4, "U": 8}
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_OCTAL_DIGITS = frozenset("01234567")


def _decode_po_literal(literal: str) -> str:
    if len(literal) < 2 or literal[0] != '"' or literal[-1] != '"':
        raise ValueError(_INVALID_LITERAL.format(literal=repr(literal)))
    body = literal[1:-1]
    if "\\" not in body:
        return body
    pieces: list[str] = []
    position = 0
    length = len(body)
    while position < length:
        backslash = body.find("\\", position)
        if backslash < 0:
            pieces.append(body[position:])
            break
        pieces.append(body[position:backslash])
        if backslash + 1 >= length:
            raise ValueError(_TRAILING_ESCAPE)
        letter = body[backslash + 1]
        position = backslash + 2
        simple = _SIMPLE_ESCAPES.get(letter)
        if simple is not None:
            pieces.append(simple)
        elif letter in _OCTAL_DIGITS:
            end = position
            while end < length and end < position + 2 and body[end] in _OCTAL_DIGITS:
                end += 1
            pieces.append(chr(int(body[backslash + 1 : end], 8)))
            position = end
        elif letter in _HEX_WIDTHS:
            width = _HEX_WIDTHS[letter]
            digits = body[position : position + width]
            if len(digits) < width or not all(digit in _HEX_DIGITS for digit in digits):
                raise ValueError(_INVALID_HEX_ESCAPE.format(escape=letter + digits))
            code = int(digits, 16)
            if code > 0x10FFFF:
                raise ValueError(_ESCAPE_TOO_LARGE.format(escape=letter + digits))
            pieces.append(chr(code))
            position += width
        else:
            pieces.append(letter)
    return "".join(pieces)


# ---------------------------------------------------------------------------
# Renderer

_ESCAPE_TABLE = str.maketrans(
    {
        "\\": "\\\\",
        '"': '\\"',
        "\n": "\\n",
        "\t": "\\t",
        "\r": "\\r",
        "\a": "\\a",
        "\b": "\\b",
        "\f": "\\f",
        "\v": "\\v",
    }
)
_NEEDS_ESCAPE = re.compile('[\\\\"\n\t\r\a\b\f\v]')
_COMMENT_BREAK = re.compile(r"\r\n|\r|\n")
# The readers refuse a physical line of more than 1 MiB; the rest is room for a
# keyword, the quotes and an obsolete prefix.
_MAX_LINE_BYTES = 1048576
_LINE_TEXT_BYTES = _MAX_LINE_BYTES - 64
_LINE_TEXT_CHARS = _LINE_TEXT_BYTES // 4


def _escape(value: str) -> str:
    if _NEEDS_ESCAPE.search(value) is None:
        return value
    return value.translate(_ESCAPE_TABLE)


def _line_pieces(text: str, *, escaped: bool) -> list[str]:
    """``text`` cut into pieces of at most the line budget in UTF-8, between characters.

    With ``escaped`` a cut never separates a backslash from the character it escapes.
    """
    data = text.encode("utf-8")
    pieces: list[str] = []
    start = 0
    size = len(data)
    while size - start > _LINE_TEXT_BYTES:
        end = start + _LINE_TEXT_BYTES
        while data[end] & 0xC0 == 0x80:  # inside a character
            end -= 1
        if escaped:
            run = 0
            while end - 1 - run >= start and data[end - 1 - run] == 0x5C:
                run += 1
            if run % 2:
                end -= 1
        pieces.append(data[start:end].decode("utf-8"))
        start = end
    pieces.append(data[start:].decode("utf-8"))
    return pieces


def _add_string(lines: list[str], keyword: str, value: str, prefix: str = "") -> None:
    escaped = _escape(value)
    if len(escaped) <= _LINE_TEXT_CHARS:
        lines.append(f'{prefix}{keyword} "{escaped}"')
        return
    pieces = _line_pieces(escaped, escaped=True)
    lines.append(f'{prefix}{keyword} "{pieces[0]}"')
    lines.extend(f'{prefix}"{piece}"' for piece in pieces[1:])


def _add_header_string(lines: list[str], keyword: str, value: str) -> None:
    """The header's msgstr: an empty first string, then one quoted line per field line."""
    lines.append(f'{keyword} ""')
    start = 0
    length = len(value)
    while start < length:
        end = value.find("\n", start)
        end = length if end < 0 else end + 1
        escaped = _escape(value[start:end])
        if len(escaped) <= _LINE_TEXT_CHARS:
            lines.append(f'"{escaped}"')
        else:
            lines.extend(f'"{piece}"' for piece in _line_pieces(escaped, escaped=True))
        start = end


def _add_comments(lines: list[str], marker: str, text: str) -> None:
    for line in _COMMENT_BREAK.split(text):
        if len(line) <= _LINE_TEXT_CHARS:
            lines.append(marker + line)
        else:
            lines.extend(marker + piece for piece in _line_pieces(line, escaped=False))


def _add_joined(lines: list[str], marker: str, items: Iterable[str], separator: str) -> None:
    """``items`` on as few ``marker`` lines as the line budget allows."""
    items = list(items)
    joined = separator.join(items)
    if _utf8_size(joined) + len(separator) <= _LINE_TEXT_BYTES:
        # Every item fits on one line: what the filling below gives as well.
        lines.append(marker + joined)
        return
    line: list[str] = []
    size = 0
    for item in items:
        item_size = _utf8_size(item) + len(separator)
        if line and size + item_size > _LINE_TEXT_BYTES:
            lines.append(marker + separator.join(line))
            line = []
            size = 0
        if item_size > _LINE_TEXT_BYTES:
            # Longer than any line: cut between characters, as a long comment is.
            lines.extend(marker + piece for piece in _line_pieces(item, escaped=False))
            continue
        line.append(item)
        size += item_size
    if line:
        lines.append(marker + separator.join(line))


def _reference(pair: tuple[str, str]) -> str:
    path, line = pair
    return f"{path}:{line}" if line else path


def _plural_lines(lines: list[str], translations: Mapping[int, str]) -> None:
    indexes = sorted(translations)
    if indexes and indexes[-1] < _MAX_PLURAL_OUTPUT_FORMS:
        # gettext wants msgstr[0], msgstr[1], ... without gaps.
        indexes = list(range(indexes[-1] + 1))
    for index in indexes:
        _add_string(lines, f"msgstr[{index}]", translations.get(index, ""))


def _header_entry(metadata: Mapping[str, str]) -> PoCatalogueEntry:
    return PoCatalogueEntry(msgstr="".join(f"{key}: {value}\n" for key, value in metadata.items()))


def _render(entry: PoCatalogueEntry) -> str:
    """The PO text of one entry, ending with a line feed."""
    lines: list[str] = []
    if entry.tcomment:
        _add_comments(lines, "# ", entry.tcomment)
    if entry.comment:
        _add_comments(lines, "#. ", entry.comment)
    if entry.occurrences:
        _add_joined(lines, "#: ", map(_reference, entry.occurrences), " ")
    if entry.flags:
        _add_joined(lines, "#, ", entry.flags, ", ")
    if entry.previous_msgctxt is not None:
        _add_string(lines, "msgctxt", entry.previous_msgctxt, "#| ")
    if entry.previous_msgid is not None:
        _add_string(lines, "msgid", entry.previous_msgid, "#| ")
    if entry.previous_msgid_plural is not None:
        _add_string(lines, "msgid_plural", entry.previous_msgid_plural, "#| ")
    if entry.msgctxt is not None:
        _add_string(lines, "msgctxt", entry.msgctxt)
    _add_string(lines, "msgid", entry.msgid)
    if entry.msgid_plural:
        _add_string(lines, "msgid_plural", entry.msgid_plural)
        _plural_lines(lines, entry.msgstr_plural)
    elif not entry.msgid and entry.msgctxt is None and "\n" in entry.msgstr:
        _add_header_string(lines, "msgstr", entry.msgstr)
    else:
        _add_string(lines, "msgstr", entry.msgstr)
    lines.append("")
    return "\n".join(lines)


def _render_entry(entry: PoCatalogueEntry) -> str:
    _validate_entry(entry)
    return _render_validated_entry(entry)


def _render_validated_entry(entry: PoCatalogueEntry) -> str:
    if not entry.obsolete:
        return _render(entry)
    entry.obsolete = False
    try:
        text = _render(entry)
    finally:
        entry.obsolete = True
    return "\n".join(
        line if not line or line.startswith("#") else "#~ " + line for line in _iter_lines(text)
    )


def _write_utf8(output: Any, value: str) -> None:
    length = len(value)
    if length <= _WRITE_CHUNK_CHARS:
        if length:
            output.write(value.encode("utf-8"))
        return
    for start in range(0, length, _WRITE_CHUNK_CHARS):
        output.write(value[start : start + _WRITE_CHUNK_CHARS].encode("utf-8"))


# ---------------------------------------------------------------------------
# Entries from units


def _text_extension(extensions: Mapping[str, Any], key: str) -> str | None:
    value = extensions.get(key)
    if value is None or isinstance(value, str):
        return value
    raise TypeError(_EXTENSION_TYPE.format(key=key, expected="str or None", got=_type_name(value)))


def _required_text_extension(extensions: Mapping[str, Any], key: str) -> str:
    value = extensions[key]
    if not isinstance(value, str):
        raise TypeError(_EXTENSION_TYPE.format(key=key, expected="str", got=_type_name(value)))
    return value


def _parse_unit_id(unit_id: str) -> tuple[str | None, str]:
    context, separator, rest = unit_id.partition("\x04")
    if not separator:
        return None, unit_id
    return context, rest


def _find_context_key(unit: Data) -> str | None:
    for comment in unit.comments:
        if comment.context_key is not None:
            return comment.context_key
    return None


def _apply_comments(entry: PoCatalogueEntry, unit: Data) -> None:
    comments = unit.comments
    if not comments:
        return
    if len(comments) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="comment"))
    translator: list[str] = []
    extracted: list[str] = []
    for comment in comments:
        kind = _text_extension(comment.extensions, "po_comment_kind")
        (translator if kind == "translator" else extracted).append(comment.context)
    if translator:
        entry.tcomment = "\n".join(translator)
    if extracted:
        entry.comment = "\n".join(extracted)


def _apply_flags(entry: PoCatalogueEntry, unit: Data, target_locale: str | None) -> None:
    flags: list[str] = []
    if target_status(unit, target_locale) is TranslationStatus.DRAFT:
        flags.append(_FUZZY)
    raw = _text_extension(unit.extensions, "flags")
    if raw:
        for piece in _iter_delimited(raw, ","):
            flag = piece.strip()
            if flag and flag != _FUZZY:
                if _has_line_break(flag):
                    raise _line_break_error("flag", flag)
                flags.append(flag)
    if len(flags) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="flag"))
    entry.flags = flags


def _apply_occurrences(entry: PoCatalogueEntry, unit: Data) -> None:
    raw = _text_extension(unit.extensions, "references")
    if not raw:
        return
    occurrences: list[tuple[str, str]] = []
    for piece in _iter_delimited(raw, ","):
        reference = piece.strip()
        if not reference:
            continue
        if len(occurrences) >= _MAX_REPEATED_FIELDS:
            raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="reference"))
        if _has_line_break(reference):
            raise _line_break_error("reference", reference)
        path, colon, line = reference.rpartition(":")
        occurrences.append((path, line) if colon else (reference, ""))
    entry.occurrences = occurrences


_PREVIOUS_KEYWORDS = (
    ("msgctxt", "msgctxt "),
    ("msgid_plural", "msgid_plural "),
    ("msgid", "msgid "),
)
_PREVIOUS_ATTRIBUTES = {
    "msgctxt": "previous_msgctxt",
    "msgid": "previous_msgid",
    "msgid_plural": "previous_msgid_plural",
}


def _set_previous(entry: PoCatalogueEntry, field: str, value: str, *, append: bool) -> None:
    attribute = _PREVIOUS_ATTRIBUTES.get(field)
    if attribute is None:
        return
    if append:
        value = (getattr(entry, attribute) or "") + value
    setattr(entry, attribute, value)


def _apply_previous(entry: PoCatalogueEntry, raw_previous: str) -> None:
    if not raw_previous:
        return
    _validate_field(raw_previous, "previous fields")
    current: str | None = None
    for number, line in enumerate(_iter_lines(raw_previous), 1):
        if number > _MAX_REPEATED_FIELDS:
            raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="previous-line"))
        trimmed = line.strip()
        for keyword, lead in _PREVIOUS_KEYWORDS:
            if trimmed.startswith(lead):
                value = trimmed[len(lead) :].strip()
                _set_previous(entry, keyword, _decode_po_literal(value), append=False)
                current = keyword
                break
        else:
            if current is not None and trimmed.startswith('"'):
                _set_previous(entry, current, _decode_po_literal(trimmed), append=True)


def _extension_bool(extensions: Mapping[str, Any], *keys: str) -> bool:
    value = _extension_alias(extensions, keys)
    if value is None:
        return False
    return value.strip().casefold() in _TRUE_WORDS


_NOT_XML_1_0 = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _is_xml_1_0(value: str) -> bool:
    return _NOT_XML_1_0.search(value) is None


def _apply_unit_id_marker(entry: PoCatalogueEntry, unit_id: str, unit: Data) -> None:
    marker_id = unit_id
    if unit.plural is not None:
        suffix = _plural_suffix(unit_id)
        if suffix is not None:
            marker_id = suffix[0]
    extensions = unit.extensions
    has_own_id = "movra_unit_id" in extensions
    recorded = _required_text_extension(extensions, "movra_unit_id") if has_own_id else marker_id
    if "po_msgid" in extensions and not has_own_id:
        return
    msgid = entry.msgid
    if (
        _entry_optional_text(entry, "msgctxt") is None
        and msgid
        and msgid == recorded
        and _is_xml_1_0(msgid)
    ):
        return
    encoded = recorded.encode("utf-8")
    if len(encoded) > _MAX_MARKER_ID_BYTES:
        raise ValueError(_MARKER_TOO_LARGE)
    entry.comment = _append_line_block(entry.comment, _MOVRA_UNIT_ID_COMMENT_PREFIX + encoded.hex())


def _build_entry(
    unit_id: str,
    unit: Data,
    *,
    identity_unit_id: str | None = None,
    target_locale: str | None = None,
) -> PoCatalogueEntry:
    return _build_sized_entry(unit_id, unit, identity_unit_id, target_locale)[0]


def _build_sized_entry(
    unit_id: str, unit: Data, identity_unit_id: str | None, target_locale: str | None
) -> tuple[PoCatalogueEntry, int]:
    """`_build_entry`, with the entry's counted size from its validation."""
    context, rest = _parse_unit_id(unit_id)
    extensions = unit.extensions
    msgctxt = _text_extension(extensions, "po_msgctxt") if "po_msgctxt" in extensions else context
    if "po_msgid" in extensions:
        msgid = _required_text_extension(extensions, "po_msgid")
    elif context is not None:
        msgid = rest
    else:
        msgid = unit.source
        if not isinstance(msgid, str):
            raise TypeError(f"Data.source must be str, got {_type_name(msgid)}")
    context_key = _find_context_key(unit)
    if context_key is not None:
        msgctxt = context_key
    entry = PoCatalogueEntry(
        msgctxt=msgctxt, msgid=msgid, msgstr=target_text(unit, target_locale) or ""
    )
    _apply_comments(entry, unit)
    _apply_flags(entry, unit, target_locale)
    _apply_occurrences(entry, unit)
    previous = (
        _required_text_extension(extensions, "po_previous") if "po_previous" in extensions else ""
    )
    _apply_previous(entry, previous)
    entry.obsolete = _extension_bool(extensions, "po_obsolete", "obsolete")
    _apply_unit_id_marker(entry, identity_unit_id or unit_id, unit)
    return entry, _entry_size(entry, None)


# ---------------------------------------------------------------------------
# Spool


class _PoExportSpool:
    """The entries of one catalogue, gathered in a private SQLite file."""

    __slots__ = (
        "_temporary_directory",
        "_connection",
        "_target_locale",
        "_entry_sequence",
        "_form_sequence",
        "_pending_entries",
        "_pending_groups",
        "_pending_flags",
        "_pending_occurrences",
        "_pending_forms",
        "_pending_bytes",
    )

    def __init__(self, target_locale: str | None) -> None:
        if target_locale is not None and not isinstance(target_locale, str):
            raise TypeError(
                _ARG_TYPE.format(
                    name="target_locale", expected="str or None", got=_type_name(target_locale)
                )
            )
        directory = tempfile.mkdtemp(prefix=_SPOOL_PREFIX)
        connection: sqlite3.Connection | None = None
        try:
            connection = sqlite3.connect(os.path.join(directory, _SPOOL_FILE))
            for statement in _SPOOL_PRAGMAS:
                connection.execute(statement)
            for statement in _SPOOL_TABLES:
                connection.execute(statement)
        except BaseException:
            if connection is not None:
                try:
                    connection.close()
                except Exception:  # the set-up error is the one reported
                    pass
            shutil.rmtree(directory, ignore_errors=True)
            raise
        self._temporary_directory = directory
        self._connection = connection
        self._target_locale = target_locale
        self._entry_sequence = 0
        self._form_sequence = 0
        # Rows not yet in the database, inserted batch by batch by `_flush`.
        self._pending_entries: list[tuple[Any, ...]] = []
        self._pending_groups: dict[str, int] = {}
        self._pending_flags: list[tuple[int, int, str]] = []
        self._pending_occurrences: list[tuple[int, int, str, str]] = []
        self._pending_forms: list[tuple[Any, ...]] = []
        self._pending_bytes = 0

    def __enter__(self) -> _PoExportSpool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        try:
            self._connection.close()
        finally:
            shutil.rmtree(self._temporary_directory)

    def _check_thread(self) -> None:
        # Rows wait for a batch insert: the connection is touched here so that use
        # from another thread fails at once, as a direct insert would.
        self._connection.getlimit(sqlite3.SQLITE_LIMIT_LENGTH)

    def add_singular(self, unit_id: str, unit: Data) -> None:
        self._check_thread()
        entry, size = _build_sized_entry(unit_id, unit, None, self._target_locale)
        # Built entries are validated: storing it as it is needs no second check.
        self._store(entry, _entry_optional_fields(entry), None, _SINGULAR_ENTRY, "", size)

    def add_plural(self, base_id: str, unit_id: str, unit: Data) -> None:
        self._check_thread()
        _validate_field(base_id, "plural group ID")
        extensions = unit.extensions
        if "po_msgid_plural" in extensions:
            plural_source = _required_text_extension(extensions, "po_msgid_plural")
        elif unit.plural is not None:
            plural_source = unit.plural.variant
            if not isinstance(plural_source, str):
                raise TypeError(f"Plural.variant must be str, got {_type_name(plural_source)}")
        else:
            plural_source = ""
        _validate_field(plural_source, "plural source")
        connection = self._connection
        locale = self._target_locale
        pending = self._pending_groups.get(base_id)
        if pending is not None:
            row: Any = self._pending_entries[pending]
        else:
            row = connection.execute(_SELECT_GROUP, (base_id,)).fetchone()
        if row is None:
            entry, size = _build_sized_entry(base_id, unit, unit_id, locale)
            # Only the two texts set here change the validated entry's size.
            size += _utf8_size(plural_source) - _utf8_size(entry.msgid_plural)
            size -= _utf8_size(entry.msgstr)
            entry.msgid_plural = plural_source
            entry.msgstr = ""
            if size > _MAX_PO_ENTRY_BYTES:
                raise ValueError(_ENTRY_TOO_LARGE)
            base_target = target_text(unit, locale) or ""
            _validate_field(base_target, "plural target")
            sequence = self._store(
                entry, _entry_optional_fields(entry), base_id, _PLURAL_ENTRY, base_target, size
            )
        else:
            sequence = row[0]
            if pending is not None:
                # The update, on the row still waiting: the first non-empty source wins.
                if plural_source and not row[5]:
                    self._pending_entries[pending] = (*row[:5], plural_source, *row[6:])
                    self._pending_bytes += len(plural_source)
            elif plural_source:
                connection.execute(_UPDATE_PLURAL_SOURCE, (plural_source, sequence))
        explicit = _explicit_gettext_index(unit)
        plural = unit.plural
        category = None
        if plural is not None and plural.category is not None:
            category = PluralCategory(plural.category).value
        suffix = _plural_suffix(unit_id)
        self._form_sequence += 1
        target = target_text(unit, locale) or ""
        self._pending_forms.append(
            (
                sequence,
                self._form_sequence,
                explicit,
                category,
                None if suffix is None else suffix[1],
                target,
            )
        )
        self._pending_bytes += len(target)
        if (
            len(self._pending_forms) >= _SPOOL_BATCH_ROWS
            or self._pending_bytes >= _SPOOL_BATCH_BYTES
        ):
            self._flush()

    def _flush(self) -> None:
        """Insert the rows held back, in batches."""
        connection = self._connection
        if self._pending_entries:
            connection.executemany(_INSERT_ENTRY, self._pending_entries)
            self._pending_entries = []
            self._pending_groups = {}
        if self._pending_flags:
            connection.executemany(_INSERT_FLAGS, self._pending_flags)
            self._pending_flags = []
        if self._pending_occurrences:
            connection.executemany(_INSERT_OCCURRENCES, self._pending_occurrences)
            self._pending_occurrences = []
        if self._pending_forms:
            connection.executemany(_INSERT_FORM, self._pending_forms)
            self._pending_forms = []
        self._pending_bytes = 0

    def finish(self) -> None:
        self._flush()
        self._connection.commit()

    def entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[PoCatalogueEntry]:
        return (
            entry
            for entry, _validated in self._read_entries(
                target_locale,
                preserve_gettext_indexes=preserve_gettext_indexes,
                nplurals=nplurals,
                cancellation=cancellation,
            )
        )

    def _read_entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[tuple[PoCatalogueEntry, bool]]:
        """`entries`, each paired with whether it is exactly as validated when stored.

        A singular entry comes back as it went in; a plural one has gained its
        translations and perhaps its plural source since.
        """
        if target_locale is None or preserve_gettext_indexes:
            category_indexes: dict[PluralCategory, int] = {}
        else:
            category_indexes = gettext_category_indexes(target_locale)
        self._flush()
        connection = self._connection
        flag_cursor = connection.cursor()
        occurrence_cursor = connection.cursor()
        for row in connection.execute(_SELECT_ENTRIES):
            raise_if_cancelled(cancellation)
            (sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment,
             tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete) = row  # fmt: skip
            entry = PoCatalogueEntry(
                msgctxt=msgctxt,
                msgid=msgid,
                msgid_plural=msgid_plural,
                msgstr=msgstr,
                comment=comment,
                tcomment=tcomment,
                flags=[flag for (flag,) in flag_cursor.execute(_SELECT_FLAGS, (sequence,))],
                occurrences=occurrence_cursor.execute(_SELECT_OCCURRENCES, (sequence,)).fetchall(),
                obsolete=obsolete != 0,
                previous_msgctxt=previous_msgctxt,
                previous_msgid=previous_msgid,
                previous_msgid_plural=previous_msgid_plural,
            )
            if kind == _PLURAL_ENTRY:
                if not entry.msgid_plural:
                    entry.msgid_plural = entry.msgid
                entry.msgstr_plural = self._plural_translations(
                    sequence, base_target, category_indexes, nplurals, cancellation
                )
                yield entry, False
            else:
                yield entry, True

    def _insert_entry(
        self, entry: PoCatalogueEntry, *, group_key: str | None, kind: int, base_target: str
    ) -> int:
        optional = _entry_optional_fields(entry)
        size = _entry_size(entry, optional)
        _validate_field(base_target, "plural target")
        return self._store(entry, optional, group_key, kind, base_target, size)

    def _store(
        self,
        entry: PoCatalogueEntry,
        optional: tuple[str | None, str | None, str | None, str | None],
        group_key: str | None,
        kind: int,
        base_target: str,
        size: int,
    ) -> int:
        """`_insert_entry` of an entry already validated, whose counted size is ``size``."""
        self._entry_sequence += 1
        sequence = self._entry_sequence
        msgctxt, previous_msgctxt, previous_msgid, previous_msgid_plural = optional
        if group_key is not None:
            self._pending_groups[group_key] = len(self._pending_entries)
        self._pending_entries.append(
            (
                sequence,
                group_key,
                kind,
                msgctxt,
                entry.msgid,
                entry.msgid_plural,
                entry.msgstr,
                base_target,
                entry.comment,
                entry.tcomment,
                previous_msgctxt,
                previous_msgid,
                previous_msgid_plural,
                1 if entry.obsolete else 0,
            )
        )
        if entry.flags:
            self._pending_flags.extend(self._iter_flag_rows(sequence, entry.flags))
        if entry.occurrences:
            self._pending_occurrences.extend(
                self._iter_occurrence_rows(sequence, entry.occurrences)
            )
        self._pending_bytes += size + len(base_target)
        if (
            len(self._pending_entries) >= _SPOOL_BATCH_ROWS
            or self._pending_bytes >= _SPOOL_BATCH_BYTES
        ):
            self._flush()
        return sequence

    def _flags(self, entry_sequence: int) -> list[str]:
        return [row[0] for row in self._connection.execute(_SELECT_FLAGS, (entry_sequence,))]

    def _occurrences(self, entry_sequence: int) -> list[tuple[str, str]]:
        return [
            (row[0], row[1])
            for row in self._connection.execute(_SELECT_OCCURRENCES, (entry_sequence,))
        ]

    def _plural_translations(
        self,
        entry_sequence: int,
        base_target: str,
        category_indexes: Mapping[PluralCategory, int],
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> dict[int, str]:
        translations: dict[int, str] = {}
        for category_index in category_indexes.values():
            if nplurals is None or category_index < nplurals:
                translations[category_index] = ""
        if len(translations) > _MAX_PLURAL_OUTPUT_FORMS:
            raise ValueError(_TOO_MANY_FORMS)
        rows: Iterator[Any] = self._connection.execute(_SELECT_FORMS, (entry_sequence,))
        first = next(rows, None)
        size = 0
        if nplurals is None or nplurals > 0:
            # The first unit's target stands for form 0 only when its own form has no index.
            unresolved = first is None or _form_index(first, category_indexes) is None
            fallback = base_target if unresolved else translations.get(0, "")
            translations[0] = fallback
            size = _utf8_size(fallback)
        if first is not None:
            rows = chain((first,), rows)
        for row in rows:
            raise_if_cancelled(cancellation)
            index = _form_index(row, category_indexes)
            if index is None or (nplurals is not None and index >= nplurals):
                continue
            previous = translations.get(index)
            if previous is None and len(translations) >= _MAX_PLURAL_OUTPUT_FORMS:
                raise ValueError(_TOO_MANY_FORMS)
            target = row[3]
            size += _utf8_size(target) - (0 if previous is None else _utf8_size(previous))
            if size > _MAX_PO_ENTRY_BYTES:
                raise ValueError(_FORMS_TOO_LARGE)
            translations[index] = target
        return translations

    @staticmethod
    def _iter_flag_rows(entry_sequence: int, flags: list[str]) -> Iterator[tuple[int, int, str]]:
        for position, flag in enumerate(flags):
            yield entry_sequence, position, flag

    @staticmethod
    def _iter_occurrence_rows(
        entry_sequence: int, occurrences: list[tuple[str, str]]
    ) -> Iterator[tuple[int, int, str, str]]:
        for position, (path, line) in enumerate(occurrences):
            yield entry_sequence, position, path, line


def _form_index(row: tuple[Any, ...], category_indexes: Mapping[PluralCategory, int]) -> int | None:
    gettext_index, category, suffix_index = row[0], row[1], row[2]
    if gettext_index is not None:
        return int(gettext_index)
    if category is not None:
        index = category_indexes.get(PluralCategory(category))
        if index is not None:
            return index
    return None if suffix_index is None else int(suffix_index)


# ---------------------------------------------------------------------------
# Header


def _check_metadata_text(value: str, what: str) -> None:
    if _has_line_break(value):
        raise _line_break_error(what, value)


def _validate_metadata(metadata: Mapping[str, str]) -> None:
    if len(metadata) > _MAX_METADATA_FIELDS:
        raise ValueError(_METADATA_FIELDS)
    total = 0
    for key, value in metadata.items():
        total += _utf8_size(key) + _utf8_size(value)
        if total > _MAX_METADATA_BYTES:
            raise ValueError(_METADATA_BYTES)
    for key, value in metadata.items():
        _check_metadata_text(key, "header field name")
        _check_metadata_text(value, "header field value")


class _JsonMembers(list[tuple[str, Any]]):
    """The members of one JSON object, in order."""


def _metadata_from_extensions(extensions: Mapping[str, Any]) -> dict[str, str]:
    raw = _extension_alias(extensions, _METADATA_KEYS)
    if not raw:
        return {}
    if _utf8_size(raw) > _MAX_METADATA_BYTES:
        raise ValueError(_METADATA_BYTES)
    try:
        parsed = json.loads(raw, object_pairs_hook=_JsonMembers)
    except (ValueError, RecursionError):
        return {}
    if not isinstance(parsed, _JsonMembers):
        return {}
    metadata: dict[str, str] = {}
    for key, value in parsed:
        if not isinstance(value, str):
            continue
        if len(metadata) >= _MAX_METADATA_FIELDS:
            raise ValueError(_METADATA_FIELDS)
        metadata[key] = value
    _validate_metadata(metadata)
    return metadata


def _build_metadata(document: Structure) -> dict[str, str]:
    return _HeaderState.from_document(document).metadata


def _gettext_header_metadata(unit: Data, target_locale: str | None) -> dict[str, str]:
    text = target_text(unit, target_locale)
    if not text:
        text = unit.source
    if _utf8_size(text) > _MAX_METADATA_BYTES:
        raise ValueError(_METADATA_BYTES)
    fields: dict[str, str] = {}
    for line in _iter_lines(text):
        key, colon, value = line.partition(":")
        if not colon:
            continue
        if len(fields) >= _MAX_METADATA_FIELDS:
            raise ValueError(_METADATA_FIELDS)
        fields[key.strip()] = value.strip()
    _validate_metadata(fields)
    return fields


def _header_flags(raw_flags: str) -> list[str]:
    if not raw_flags:
        return []
    flags: list[str] = []
    for line in _iter_lines(raw_flags):
        flag = line.strip()
        if not flag:
            continue
        if len(flags) >= _MAX_REPEATED_FIELDS:
            raise ValueError(_HEADER_FLAGS)
        flags.append(flag)
    return flags


def _gettext_nplurals(plural_forms: str | None) -> int | None:
    if not plural_forms:
        return None
    for piece in _iter_delimited(plural_forms, ";"):
        match = _NPLURALS_PATTERN.fullmatch(piece.strip())
        if match is not None:
            digits = _ascii_digits(match.group(1))
            # Every index is at most 2**32 - 1: a larger count compares alike.
            return int(digits) if len(digits) <= 19 else 10**19
    return None


def _is_gettext_header(unit: Data) -> bool:
    return _text_extension(unit.extensions, "xliff_restype") == _HEADER_RESTYPE


class _HeaderState:
    """The header of one catalogue while the units pass."""

    __slots__ = (
        "metadata",
        "preserve_gettext_indexes",
        "translator_comments",
        "extracted_comments",
        "flags",
        "previous",
    )

    def __init__(
        self,
        metadata: dict[str, str],
        preserve_gettext_indexes: bool,
        translator_comments: str,
        extracted_comments: str,
        flags: str,
        previous: str,
    ) -> None:
        self.metadata = metadata
        self.preserve_gettext_indexes = preserve_gettext_indexes
        self.translator_comments = translator_comments
        self.extracted_comments = extracted_comments
        self.flags = flags
        self.previous = previous

    @classmethod
    def from_document(cls, document: Structure) -> _HeaderState:
        extensions = document.extensions
        stored = _metadata_from_extensions(extensions)
        metadata = dict(stored)
        metadata["Content-Type"] = _CONTENT_TYPE
        metadata["Content-Transfer-Encoding"] = _TRANSFER_ENCODING
        locale = document.target_locale
        if locale:
            metadata["Language"] = locale
            if "Plural-Forms" not in metadata:
                metadata["Plural-Forms"] = gettext_plural_forms(locale)
        if document.export_origin and not stored:
            metadata["X-Generator"] = document.export_origin
        _validate_metadata(metadata)
        return cls(
            metadata,
            "Plural-Forms" in stored,
            _extension_alias(extensions, _TRANSLATOR_COMMENT_KEYS) or "",
            _extension_alias(extensions, _EXTRACTED_COMMENT_KEYS) or "",
            _extension_alias(extensions, _HEADER_FLAG_KEYS) or "",
            _extension_alias(extensions, _HEADER_PREVIOUS_KEYS) or "",
        )

    def merge_gettext_header(self, unit: Data, target_locale: str | None) -> None:
        fields = _gettext_header_metadata(unit, target_locale)
        self.metadata.update(fields)
        if "Plural-Forms" in fields:
            self.preserve_gettext_indexes = True
        for comment in unit.comments:
            kind = _text_extension(comment.extensions, "po_comment_kind")
            if kind == "translator":
                self.translator_comments = _append_line_block(
                    self.translator_comments, comment.context
                )
            else:
                self.extracted_comments = _append_line_block(
                    self.extracted_comments, comment.context
                )
        extensions = unit.extensions
        if target_status(unit, target_locale) is TranslationStatus.DRAFT:
            self.flags = _append_line_block(self.flags, _FUZZY)
        flags = _required_text_extension(extensions, "flags") if "flags" in extensions else ""
        if flags:
            self.flags = _append_line_block(self.flags, flags)
        previous = (
            _required_text_extension(extensions, "po_previous")
            if "po_previous" in extensions
            else ""
        )
        if previous:
            self.previous = _append_line_block(self.previous, previous)
        _validate_metadata(self.metadata)


def _render_header(header: _HeaderState) -> str:
    _validate_metadata(header.metadata)
    entry = _header_entry(header.metadata)
    entry.tcomment = header.translator_comments
    entry.comment = header.extracted_comments
    entry.flags = _header_flags(header.flags)
    _apply_previous(entry, header.previous)
    _validate_entry(entry)
    return _render(entry)


# ---------------------------------------------------------------------------
# Driver


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _check_export_arguments(document: object, resolve_placeholders: object) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if resolve_placeholders.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


def export_po(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> None:
    """Write ``document`` as gettext PO at ``filepath``.

    With no selected target locale and several target locales, ``filepath`` is a
    directory (a path without suffix) that receives one catalogue per locale.
    """
    _check_export_arguments(document, resolve_placeholders)
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _export_po(prepared, filepath, None)


@inspect.markcoroutinefunction
def export_po_async(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as gettext PO on a worker thread.

    Preparation and writing both run in the worker; cancelling the awaiting task
    stops it at its next check and raises ``CancelledError`` once it has finished,
    with the target left as it was.
    """
    _check_export_arguments(document, resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
        _export_po(prepared, filepath, cancellation)

    return run_cancellable_export(worker)


def _export_po(
    document: Structure, filepath: os.PathLike[str] | str, cancellation: _Cancellation | None
) -> None:
    """Write an already prepared document; returns None also when cancelled."""
    try:
        _export_po_impl(document, Path(filepath), cancellation)
    except AsyncExportCancelled:
        return


def _has_suffix(name: str) -> bool:
    dot = name.rfind(".")
    return 0 < dot < len(name) - 1


def _target_output_names(locales: tuple[str, ...]) -> dict[str, str]:
    try:
        pairs = locale_output_names(locales, suffix=".po")
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError(_COLLIDING_NAMES)  # noqa: B904 - the name error stays the context
        if error.reason == TOO_MANY_OUTPUTS:
            raise ValueError(_TOO_MANY_LOCALES)  # noqa: B904
        raise ValueError(_UNSAFE_LOCALE.format(locale=repr(error.locale)))  # noqa: B904
    return dict(pairs)


def _iter_items(document: Structure) -> Iterable[Any]:
    if type(document) is BaseStructure:
        return document.data.items()
    if type(document) is StreamingStructure:
        return document.items  # type: ignore[no-any-return]
    raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _close_iterator(items: _Closable | object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _check_item(item: object) -> tuple[str, Data]:
    if not isinstance(item, tuple) or len(item) != 2:
        raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))
    unit_id, unit = item
    if not isinstance(unit_id, str) or unit.__class__ is not Data:
        raise TypeError(_ITEM_TYPE.format(got=f"({_type_name(unit_id)}, {_type_name(unit)})"))
    return unit_id, unit


def _export_po_impl(document: Structure, path: Path, cancellation: _Cancellation | None) -> None:
    raise_if_cancelled(cancellation)
    if document.target_locale is None and document.target_locales:
        _export_po_per_locale(document, path, cancellation)
        return
    header = _HeaderState.from_document(document)
    target_locale = document.target_locale
    with _PoExportSpool(target_locale) as spool:
        items = _iter_items(document)
        try:
            for item in items:
                raise_if_cancelled(cancellation)
                unit_id, unit = _check_item(item)
                if _is_gettext_header(unit):
                    header.merge_gettext_header(unit, target_locale)
                elif unit.plural is None:
                    spool.add_singular(unit_id, unit)
                else:
                    suffix = _plural_suffix(unit_id)
                    entry_index = _text_extension(unit.extensions, "po_entry_index")
                    if entry_index is not None:
                        group_id = "po-entry-" + entry_index
                    elif suffix is not None:
                        group_id = suffix[0]
                    else:
                        group_id = unit_id
                    spool.add_plural(group_id, unit_id, unit)
        finally:
            _close_iterator(items)
        spool.finish()
        raise_if_cancelled(cancellation)
        nplurals = _gettext_nplurals(header.metadata.get("Plural-Forms"))
        with atomic_output_path(path, "wb", cancellation=cancellation) as output:
            _write_utf8(output, _render_header(header))
            for entry, validated in spool._read_entries(
                target_locale,
                preserve_gettext_indexes=header.preserve_gettext_indexes,
                nplurals=nplurals,
                cancellation=cancellation,
            ):
                raise_if_cancelled(cancellation)
                output.write(b"\n")
                if validated:
                    text = _render_validated_entry(entry)
                else:
                    text = _render_entry(entry)
                _write_utf8(output, text)
            raise_if_cancelled(cancellation)


def _export_po_per_locale(
    document: Structure, path: Path, cancellation: _Cancellation | None
) -> None:
    if _has_suffix(path.name):
        raise ValueError(_NEEDS_SELECTED_LOCALE)
    listed = tuple(document.target_locales)
    _target_output_names(listed)
    path.mkdir(parents=True, exist_ok=True)
    streaming = (
        prepare_export_document(document, resolve_placeholders=True)
        if type(document) is BaseStructure
        else document
    )
    with StreamingTargetSplit(streaming, _cancellation=cancellation) as views:  # type: ignore[arg-type]
        # The split adds the locales it meets in the units' targets: they are named
        # like the listed ones, all before the first catalogue is written.
        names = _target_output_names(
            (*listed, *(locale for locale in views if locale not in listed))
        )
        for locale, view in views.items():
            raise_if_cancelled(cancellation)
            _export_po_impl(view, path / names[locale], cancellation)
