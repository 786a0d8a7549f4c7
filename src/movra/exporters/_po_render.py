"""The PO renderer: one entry record as gettext text.

One line per field, no column wrapping, the escapes \\\\ \\" \\n \\t \\r \\a \\b \\f
\\v; a string whose line would pass the readers' 1 MiB line limit continues on further
quoted lines.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping
from typing import Any

from movra.exporters._po_entries import (
    _MAX_PLURAL_OUTPUT_FORMS,
    PoCatalogueEntry,
    _iter_lines,
    _utf8_size,
    _validate_entry,
)

_WRITE_CHUNK_CHARS = 65536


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
