"""Streaming reader of gettext PO and POT catalogues.

The file is read as UTF-8 one physical line at a time, with one bounded read per
line; entries are delimited by blank lines and handed out as ``PoEntryRecord``
values, holding no more than the entry under construction. White space is the
set of ``str.strip``/``str.split``, which includes U+001C to U+001F.
"""

from __future__ import annotations

import enum
import os
import re
import unicodedata
from collections.abc import Generator
from typing import Any

from movra.compat import field, record

__all__ = ["PoEntryRecord", "iter_po_entries", "metadata_from_header"]

_MAX_PO_LINE_BYTES = 1048576
_MAX_PO_ENTRY_BYTES = 16777216
_MAX_PO_ENTRY_LINES = 65536
_MAX_REPEATED_FIELDS = 65536
# One read per line: the content limit plus room for a terminator and one more byte.
_LINE_READ_BOUND = _MAX_PO_LINE_BYTES + 3
# Plural indexes are kept exactly up to the interpreter's default integer-text limit.
_MAX_PLURAL_INDEX_DIGITS = 4300

_PLURAL_FIELD = re.compile(r"msgstr\[(\d+)\]\s+(.*)")
_NON_WHITESPACE = re.compile(r"\S+")
_COMMA_FIELD = re.compile(r"[^,]+")
_ESCAPE = re.compile(r"\\(?:([0-7]{1,3})|x([0-9a-fA-F]*)|(.)|\Z)", re.DOTALL)

_UTF8_BOM = b"\xef\xbb\xbf"
_MARKERS = frozenset('#m"')

_LINE_TOO_LONG = f"PO physical line exceeds the {_MAX_PO_LINE_BYTES}-byte content limit"
_ENTRY_TOO_LARGE = f"PO entry exceeds the {_MAX_PO_ENTRY_BYTES}-byte raw-input limit"
_ENTRY_TOO_MANY_LINES = f"PO entry exceeds the {_MAX_PO_ENTRY_LINES}-line limit"
_LIST_TOO_LONG = "PO entry exceeds the {limit}-{field_name} limit"
_CONTINUATION_FIRST = "PO continuation appears before a field"
_UNSUPPORTED = "Unsupported PO syntax: {line}"
_INVALID_LITERAL = "Invalid PO string literal: {value}"
_TRAILING_ESCAPE = "PO string ends with an escape prefix"
_HEX_WITHOUT_DIGITS = "PO hexadecimal escape has no digits"
_ESCAPE_TOO_LARGE = "PO numeric escape {value} is above U+10FFFF"
_INDEX_TOO_LONG = f"PO plural index exceeds the {_MAX_PLURAL_INDEX_DIGITS}-digit limit"

_ESCAPES = {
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


class _Field(enum.IntEnum):
    """The string field that continuation lines extend; 0 is none yet."""

    MSGCTXT = 1
    MSGID = 2
    MSGID_PLURAL = 3
    MSGSTR = 4
    MSGSTR_PLURAL = 5


_NO_FIELD = 0
# Plain ints for the line loop.
_MSGCTXT = int(_Field.MSGCTXT)
_MSGID = int(_Field.MSGID)
_MSGID_PLURAL = int(_Field.MSGID_PLURAL)
_MSGSTR = int(_Field.MSGSTR)
_MSGSTR_PLURAL = int(_Field.MSGSTR_PLURAL)


@record
class PoEntryRecord:
    """One catalogue entry with its strings decoded."""

    obsolete: int = 0
    msgctxt: str | None = None
    msgid: str = ""
    msgid_plural: str = ""
    msgstr: str = ""
    msgstr_plural: dict[int, str] = field(default_factory=dict)
    flags: list[str] = field(default_factory=list)
    comment: str = ""
    tcomment: str = ""
    comment_lines: list[str] = field(default_factory=list)
    tcomment_lines: list[str] = field(default_factory=list)
    occurrences: list[tuple[str, str]] = field(default_factory=list)
    previous: list[str] = field(default_factory=list)


class _PoEntryBuilder:
    """The entry under construction: decoded pieces per field, joined once by ``build``."""

    __slots__ = (
        "obsolete",
        "msgctxt",
        "msgid",
        "msgid_plural",
        "msgstr",
        "msgstr_plural",
        "flags",
        "comment_lines",
        "tcomment_lines",
        "occurrences",
        "previous",
    )

    def __init__(self) -> None:
        self.obsolete = 0
        self.msgctxt: list[str] | None = None
        self.msgid: list[str] = []
        self.msgid_plural: list[str] = []
        self.msgstr: list[str] = []
        self.msgstr_plural: dict[int, list[str]] = {}
        self.flags: list[str] = []
        self.comment_lines: list[str] = []
        self.tcomment_lines: list[str] = []
        self.occurrences: list[tuple[str, str]] = []
        self.previous: list[str] = []

    def build(self) -> PoEntryRecord:
        msgctxt = self.msgctxt
        plural = self.msgstr_plural
        # Positional, in field order.
        return PoEntryRecord(
            self.obsolete,
            None if msgctxt is None else "".join(msgctxt),
            "".join(self.msgid),
            "".join(self.msgid_plural),
            "".join(self.msgstr),
            {index: "".join(pieces) for index, pieces in plural.items()} if plural else {},
            self.flags,
            "\n".join(self.comment_lines),
            "\n".join(self.tcomment_lines),
            self.comment_lines,
            self.tcomment_lines,
            self.occurrences,
            self.previous,
        )


def _decode_escape(match: re.Match[str]) -> str:
    octal, hexadecimal, other = match.groups()
    if other is not None:
        return _ESCAPES.get(other, other)
    if octal is not None:
        return chr(int(octal, 8))
    if hexadecimal is None:
        raise ValueError(_TRAILING_ESCAPE)
    if not hexadecimal:
        raise ValueError(_HEX_WITHOUT_DIGITS)
    significant = hexadecimal.lstrip("0")
    if len(significant) > 6 or int(significant or "0", 16) > 0x10FFFF:
        raise ValueError(_ESCAPE_TOO_LARGE.format(value=repr("\\x" + hexadecimal)))
    # A surrogate code point stays a lone code unit in the text.
    return chr(int(significant or "0", 16))


def _decode_po_string(value: str) -> str:
    """The text of one quoted PO literal (quotes included, already trimmed)."""
    if len(value) < 2 or value[0] != '"' or value[-1] != '"':
        raise ValueError(_INVALID_LITERAL.format(value=repr(value)))
    body = value[1:-1]
    if "\\" not in body:
        return body
    return _ESCAPE.sub(_decode_escape, body)


def metadata_from_header(entry: PoEntryRecord) -> dict[str, str]:
    """The header fields of ``entry``'s msgstr, in order of first appearance."""
    fields: dict[str, str] = {}
    for line in entry.msgstr.splitlines():
        key, colon, value = line.partition(":")
        if colon:
            fields[key.strip()] = value.strip()
    return fields


def _plural_index(digits: str) -> int:
    try:
        return int(digits)
    except ValueError:
        pass
    # Over the interpreter's text limit: leading zeros do not count.
    start = 0
    while start < len(digits) and unicodedata.decimal(digits[start]) == 0:
        start += 1
    significant = digits[start:]
    if len(significant) > _MAX_PLURAL_INDEX_DIGITS:
        raise ValueError(_INDEX_TOO_LONG)
    return int(significant or "0")


def _append_bounded[T](target: list[T], value: T, field_name: str) -> None:
    if len(target) >= _MAX_REPEATED_FIELDS:
        raise ValueError(_LIST_TOO_LONG.format(limit=_MAX_REPEATED_FIELDS, field_name=field_name))
    target.append(value)


def _extend_flags(target: list[str], value: str) -> None:
    for run in _COMMA_FIELD.findall(value):
        flag = run.strip()
        if flag:
            _append_bounded(target, flag, "flag")


def _extend_occurrences(target: list[tuple[str, str]], value: str) -> None:
    for run in _NON_WHITESPACE.findall(value):
        path, colon, line = run.rpartition(":")
        if colon and line and line.isdigit():
            _append_bounded(target, (path, line), "reference")
        else:
            _append_bounded(target, (run, ""), "reference")


def _append_field(entry: _PoEntryBuilder, field_kind: int, plural_index: int, value: str) -> None:
    if field_kind == _MSGSTR:
        entry.msgstr.append(value)
    elif field_kind == _MSGID:
        entry.msgid.append(value)
    elif field_kind == _MSGSTR_PLURAL:
        entry.msgstr_plural.setdefault(plural_index, []).append(value)
    elif field_kind == _MSGID_PLURAL:
        entry.msgid_plural.append(value)
    elif field_kind == _MSGCTXT:
        if entry.msgctxt is None:
            entry.msgctxt = []
        entry.msgctxt.append(value)
    else:
        raise ValueError(_CONTINUATION_FIRST)


def _iter_physical_lines(path: str | os.PathLike[Any]) -> Generator[tuple[str, int], None, None]:
    """(line text, bytes read for it) in file order."""
    with open(path, "rb") as handle:
        readline = handle.readline
        raw = readline(_LINE_READ_BOUND)
        if not raw:
            return
        content = _line_content(raw)
        # A byte-order mark is dropped from the first line only; it counts against the limit.
        if content.startswith(_UTF8_BOM):
            content = content[3:]
        yield content.decode("utf-8"), len(raw)
        raw = readline(_LINE_READ_BOUND)
        while raw:
            count = len(raw)
            if count > _MAX_PO_LINE_BYTES:
                # Only lines this long can hold too much content.
                content = _line_content(raw)
            elif raw[-1:] == b"\n":
                content = raw[:-2] if raw[-2:-1] == b"\r" else raw[:-1]
            else:
                content = raw
            yield content.decode("utf-8"), count
            raw = readline(_LINE_READ_BOUND)


def _line_content(raw: bytes) -> bytes:
    """The line without its line feed and a carriage return before it, within the limit."""
    if raw[-1:] == b"\n":
        raw = raw[:-1]
        if raw[-1:] == b"\r":
            raw = raw[:-1]
    if len(raw) > _MAX_PO_LINE_BYTES:
        raise ValueError(_LINE_TOO_LONG)
    return raw


def iter_po_entries(path: str | os.PathLike[Any]) -> Generator[PoEntryRecord, None, None]:
    """The entries of a PO or POT file, lazily and in file order."""
    lines = _iter_physical_lines(path)
    decode = _decode_po_string
    append_bounded = _append_bounded
    try:
        entry = _PoEntryBuilder()
        field_kind = _NO_FIELD
        plural_index = 0
        has_fields = False
        entry_bytes = 0
        entry_lines = 0
        for text, count in lines:
            first = text[:1]
            # Lines that begin with one of these are never blank.
            if first not in _MARKERS and (not first or text.isspace()):
                if entry_lines:
                    if has_fields:
                        yield entry.build()
                    entry = _PoEntryBuilder()
                    field_kind = _NO_FIELD
                    plural_index = 0
                    has_fields = False
                    entry_bytes = 0
                    entry_lines = 0
                continue
            entry_bytes += count
            entry_lines += 1
            if entry_bytes > _MAX_PO_ENTRY_BYTES or entry_lines > _MAX_PO_ENTRY_LINES:
                if entry_bytes > _MAX_PO_ENTRY_BYTES:
                    raise ValueError(_ENTRY_TOO_LARGE)
                raise ValueError(_ENTRY_TOO_MANY_LINES)
            if first == "#" and text[1:2] == "~":
                entry.obsolete = 1
                text = text[2:].lstrip()
                if not text:
                    continue
                first = text[0]
            if first == "m":
                if text.startswith("msgid "):
                    entry.msgid = [decode(text[6:].strip())]
                    field_kind = _MSGID
                elif text.startswith("msgstr "):
                    entry.msgstr = [decode(text[7:].strip())]
                    field_kind = _MSGSTR
                elif text.startswith("msgctxt "):
                    entry.msgctxt = [decode(text[8:].strip())]
                    field_kind = _MSGCTXT
                elif text.startswith("msgid_plural "):
                    entry.msgid_plural = [decode(text[13:].strip())]
                    field_kind = _MSGID_PLURAL
                elif text.startswith("msgstr[") and (match := _PLURAL_FIELD.fullmatch(text)):
                    plural_index = _plural_index(match.group(1))
                    entry.msgstr_plural[plural_index] = [decode(match.group(2).strip())]
                    field_kind = _MSGSTR_PLURAL
                else:
                    raise ValueError(_UNSUPPORTED.format(line=repr(text)))
                has_fields = True
            elif first == '"':
                _append_field(entry, field_kind, plural_index, decode(text.strip()))
            elif first == "#":
                marker = text[1:2]
                if marker == ".":
                    append_bounded(entry.comment_lines, text[2:].strip(), "extracted-comment")
                elif marker == ":":
                    _extend_occurrences(entry.occurrences, text[2:])
                elif marker == ",":
                    _extend_flags(entry.flags, text[2:])
                elif marker == "|":
                    append_bounded(entry.previous, text[2:].strip(), "previous-line")
                else:
                    append_bounded(entry.tcomment_lines, text[1:].strip(), "translator-comment")
            else:
                raise ValueError(_UNSUPPORTED.format(line=repr(text)))
        if has_fields:
            yield entry.build()
    finally:
        lines.close()
