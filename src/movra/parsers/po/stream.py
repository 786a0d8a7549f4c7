"""Streaming reader of gettext PO and POT catalogues.

The file is read one physical line at a time, with one bounded read per line, and
decoded by the charset its header declares (UTF-8 when it declares none, an unknown
one or "CHARSET"); entries are delimited by blank lines, or by a comment or keyword
line after a translation, and handed out as ``PoEntryRecord`` values, holding no more
than the entry under construction. White space is the set of
``str.strip``/``str.split``, which includes U+001C to U+001F.
"""

from __future__ import annotations

import codecs
import enum
import os
import re
import unicodedata
from collections.abc import Callable, Generator, Iterator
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
# A run of numeric escapes: their values below 256 are bytes in the catalogue's charset.
_NUMERIC_RUN = re.compile(r"(?:\\(?:[0-7]{1,3}|x[0-9a-fA-F]+))+")
_NUMERIC = re.compile(r"\\(?:([0-7]{1,3})|x([0-9a-fA-F]+))")
_CHARSET = re.compile(rb"charset\s*=\s*([^\s\"\\;]+)", re.IGNORECASE)

_UTF8_BOM = b"\xef\xbb\xbf"
_MARKERS = frozenset('#m"')
# Behind "#~", these stand for the comment lines "#|", "#,", "#:" and "#." of an obsolete entry.
_OBSOLETE_COMMENT_MARKERS = frozenset("|,:.")
_UTF8 = "utf-8"
_ASCII_PROBE = bytes(range(128))
# ASCII text that codecs reading more than bytes would change: escapes, IDNA labels.
_ASCII_SAMPLES = (rb"\u0041 \U00000041 \N{DIGIT ONE} \x41 \101", b"a.xn--caf-dma.b", b"+AGE- ~{")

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


class _LiteralError(ValueError):
    """A string literal that does not decode; whoever reads its line names the place."""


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
    """The entry under construction: the literals of each field as read, decoded as one
    text by ``build``."""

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

    def build(self, charset: str = _UTF8) -> PoEntryRecord:
        msgctxt = self.msgctxt
        plural = self.msgstr_plural
        decode = _decode_po_strings
        msgid = self.msgid
        msgid_plural = self.msgid_plural
        msgstr = self.msgstr
        # Positional, in field order.
        return PoEntryRecord(
            self.obsolete,
            None if msgctxt is None else decode(msgctxt, charset) if msgctxt else "",
            decode(msgid, charset) if msgid else "",
            decode(msgid_plural, charset) if msgid_plural else "",
            decode(msgstr, charset) if msgstr else "",
            {index: decode(pieces, charset) if pieces else "" for index, pieces in plural.items()}
            if plural
            else {},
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
        raise _LiteralError(_TRAILING_ESCAPE)
    if not hexadecimal:
        raise _LiteralError(_HEX_WITHOUT_DIGITS)
    significant = hexadecimal.lstrip("0")
    if len(significant) > 6 or int(significant or "0", 16) > 0x10FFFF:
        raise _LiteralError(_ESCAPE_TOO_LARGE.format(value=repr("\\x" + hexadecimal)))
    # A surrogate code point stays a lone code unit in the text.
    return chr(int(significant or "0", 16))


def _numeric_value(octal: str | None, hexadecimal: str | None) -> int:
    if octal is not None:
        return int(octal, 8)
    assert hexadecimal is not None
    significant = hexadecimal.lstrip("0")
    if len(significant) > 6 or int(significant or "0", 16) > 0x10FFFF:
        raise _LiteralError(_ESCAPE_TOO_LARGE.format(value=repr("\\x" + hexadecimal)))
    return int(significant or "0", 16)


def _decode_bytes(values: list[int], charset: str) -> str:
    """Escaped byte values as text of ``charset``; as code points when they do not decode."""
    if all(value < 128 for value in values):
        return "".join(map(chr, values))
    try:
        return bytes(values).decode(charset)
    except UnicodeDecodeError:
        return "".join(map(chr, values))


def _decode_numeric_run(run: str, charset: str) -> str:
    pieces: list[str] = []
    pending: list[int] = []
    for match in _NUMERIC.finditer(run):
        value = _numeric_value(match.group(1), match.group(2))
        if value < 256:
            pending.append(value)
            continue
        if pending:
            pieces.append(_decode_bytes(pending, charset))
            pending = []
        # A surrogate code point stays a lone code unit in the text.
        pieces.append(chr(value))
    if pending:
        pieces.append(_decode_bytes(pending, charset))
    return "".join(pieces)


def _decode_body(body: str, charset: str) -> str:
    if "\\" not in body:
        return body
    if _NUMERIC.search(body) is None:
        return _ESCAPE.sub(_decode_escape, body)
    pieces: list[str] = []
    position = 0
    # The escapes in order: a numeric one starts a run, decoded as one byte sequence.
    for match in _ESCAPE.finditer(body):
        start = match.start()
        if start < position:
            continue
        if match.group(1) is None and (match.group(2) is None or not match.group(2)):
            continue
        run = _NUMERIC_RUN.match(body, start)
        assert run is not None
        pieces.append(_ESCAPE.sub(_decode_escape, body[position:start]))
        pieces.append(_decode_numeric_run(run.group(), charset))
        position = run.end()
    pieces.append(_ESCAPE.sub(_decode_escape, body[position:]))
    return "".join(pieces)


def _split_literals(value: str) -> list[str] | None:
    """The bodies of several literals on one line, separated by white space only; None
    when ``value`` is not such a sequence."""
    bodies: list[str] = []
    position = 0
    length = len(value)
    while position < length:
        if value[position] != '"':
            return None
        end = position + 1
        while True:
            quote = value.find('"', end)
            if quote < 0:
                return None
            backslashes = 0
            while value[quote - 1 - backslashes] == "\\":
                backslashes += 1
            if backslashes % 2 == 0:
                break
            end = quote + 1
        bodies.append(value[position + 1 : quote])
        position = quote + 1
        while position < length and value[position].isspace():
            position += 1
    return bodies


def _decode_po_string(value: str, charset: str = _UTF8) -> str:
    """The text of one quoted PO literal (quotes included, already trimmed).

    Several literals on one line, separated by white space, are one text, as gettext
    reads them.
    """
    return _decode_bodies(_literal_bodies(value), charset)


def _decode_po_strings(values: list[str], charset: str = _UTF8) -> str:
    """The text of a field's literals, one per line (quotes included, trimmed), as one
    text: a run of escaped bytes goes on from one line into the next."""
    if len(values) == 1:
        value = values[0]
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            body = value[1:-1]
            # No escape and no inner quote: the body is the text.
            if "\\" not in body and '"' not in body:
                return body
        return _decode_bodies(_literal_bodies(value), charset)
    plain: list[str] = []
    for value in values:
        if len(value) < 2 or value[0] != '"' or value[-1] != '"':
            break
        body = value[1:-1]
        if "\\" in body or '"' in body:
            break
        plain.append(body)
    else:
        return "".join(plain)
    bodies: list[str] = []
    for value in values:
        bodies.extend(_literal_bodies(value))
    return _decode_bodies(bodies, charset)


def _literal_bodies(value: str) -> list[str]:
    if len(value) < 2 or value[0] != '"' or value[-1] != '"':
        raise _LiteralError(_INVALID_LITERAL.format(value=repr(value)))
    body = value[1:-1]
    if '"' in body:
        bodies = _split_literals(value)
        if bodies is not None:
            return bodies
    return [body]


def _decode_bodies(bodies: list[str], charset: str) -> str:
    if len(bodies) == 1:
        return _decode_body(bodies[0], charset)
    if any("\\" in piece and _NUMERIC.search(piece) for piece in bodies):
        # A run of escaped bytes goes on into the next literal.
        return _decode_body("".join(map(_bounded_numeric, bodies)), charset)
    return "".join(_decode_body(piece, charset) for piece in bodies)


def _bounded_numeric_escape(match: re.Match[str]) -> str:
    octal, hexadecimal, other = match.groups()
    if other is not None:
        return match.group()
    if octal is None and hexadecimal is None:
        raise _LiteralError(_TRAILING_ESCAPE)
    if octal is None and not hexadecimal:
        raise _LiteralError(_HEX_WITHOUT_DIGITS)
    value = _numeric_value(octal, hexadecimal)
    # A code point stands for itself; it is never a backslash.
    return f"\\{value:03o}" if value < 256 else chr(value)


def _bounded_numeric(body: str) -> str:
    """``body`` with its numeric escapes as three-digit octal ones (or the code point
    itself), so that a literal joined after it cannot lengthen its last escape."""
    return _ESCAPE.sub(_bounded_numeric_escape, body) if "\\" in body else body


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


class _LineTooLong(ValueError):
    """A line over the limit, refused while it is read: it is the line after the last one
    the entry reader took."""


def _line_content(raw: bytes) -> bytes:
    """The line without its line feed and a carriage return before it, within the limit."""
    if raw[-1:] == b"\n":
        raw = raw[:-1]
        if raw[-1:] == b"\r":
            raw = raw[:-1]
    if len(raw) > _MAX_PO_LINE_BYTES:
        raise _LineTooLong(_LINE_TOO_LONG)
    return raw


def _cr_ends_lines(handle: Any) -> bool:
    """Whether the readers cut the binary stream ``handle`` (at its start) at carriage
    returns: its first line has one and the stream no line feed at all."""
    first = handle.readline(_LINE_READ_BOUND)
    return first[-1:] != b"\n" and b"\r" in first and _has_no_line_feed(handle)


def _has_no_line_feed(handle: Any) -> bool:
    while chunk := handle.read(_LINE_READ_BOUND):
        if b"\n" in chunk:
            return False
    return True


def _iter_cr_lines(handle: Any) -> Iterator[tuple[bytes, int]]:
    """The lines of a file that ends its lines with carriage returns only."""
    pending = b""
    while chunk := handle.read(_LINE_READ_BOUND):
        pieces = (pending + chunk).split(b"\r")
        pending = pieces.pop()
        for piece in pieces:
            if len(piece) > _MAX_PO_LINE_BYTES:
                raise _LineTooLong(_LINE_TOO_LONG)
            yield piece, len(piece) + 1
        if len(pending) > _MAX_PO_LINE_BYTES:
            raise _LineTooLong(_LINE_TOO_LONG)
    if pending:
        yield pending, len(pending)


def _iter_raw_lines(handle: Any) -> Generator[tuple[bytes, int], None, None]:
    """(line bytes, bytes read for it) in file order; a leading byte-order mark dropped."""
    readline = handle.readline
    raw = readline(_LINE_READ_BOUND)
    if not raw:
        return
    if raw[-1:] != b"\n" and b"\r" in raw and _has_no_line_feed(handle):
        # Without any line feed, a carriage return ends a line.
        handle.seek(0)
        lines = _iter_cr_lines(handle)
        content, count = next(lines)
        yield (content[3:] if content.startswith(_UTF8_BOM) else content), count
        yield from lines
        return
    content = _line_content(raw)
    # A byte-order mark is dropped from the first line only; it counts against the limit.
    if content.startswith(_UTF8_BOM):
        content = content[3:]
    yield content, len(raw)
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
        yield content, count
        raw = readline(_LINE_READ_BOUND)


def _charset_codec(name: bytes) -> str:
    """The Python codec of a declared charset; UTF-8 for none that reads ASCII as ASCII."""
    try:
        text = name.decode("ascii")
    except UnicodeDecodeError:
        return _UTF8
    if text.upper() == "CHARSET":
        return _UTF8
    try:
        codec = codecs.lookup(text).name
        # Samples first: a codec that reads escapes or labels in ASCII text fails on
        # them before the probe (which would warn of its invalid escapes).
        ascii_compatible = all(
            sample.decode(codec) == sample.decode("ascii") for sample in _ASCII_SAMPLES
        ) and _ASCII_PROBE.decode(codec) == _ASCII_PROBE.decode("ascii")
    except (LookupError, ValueError):
        return _UTF8
    return codec if ascii_compatible else _UTF8


def _probe_lines(handle: Any) -> Iterator[bytes]:
    """The lines' first bytes, for the charset probe; the readers' line limit is theirs to apply."""
    end = b"\r" if _cr_ends_lines(handle) else b"\n"
    handle.seek(0)
    line = b""
    while chunk := handle.read(_LINE_READ_BOUND):
        *ended, rest = chunk.split(end)
        for piece in ended:
            line = (line + piece)[:_LINE_READ_BOUND]
            yield line[:-1] if line[-1:] == b"\r" else line
            line = b""
        if len(line) < _LINE_READ_BOUND:
            line = (line + rest)[:_LINE_READ_BOUND]
    if line:
        yield line


def _declared_charset(path: str | os.PathLike[Any]) -> str:
    """The codec of the charset in the header's Content-Type, read before anything else."""
    with open(path, "rb") as handle:
        if handle.read(3) == _UTF8_BOM:
            return _UTF8
        handle.seek(0)
        header = False
        translated = False
        for number, content in enumerate(_probe_lines(handle)):
            if number >= _MAX_PO_ENTRY_LINES:
                break
            line = content.strip()
            if line.startswith(b"#~"):
                line = line[2:].lstrip()
            if not line:
                if header or translated:
                    break
                continue
            if line.startswith(b"#"):
                if translated:
                    break
            elif line.startswith((b"msgid ", b"msgctxt ")):
                if translated or (line.startswith(b"msgid ") and line[5:].strip() != b'""'):
                    break
                header = header or line.startswith(b"msgid ")
            elif line.startswith(b"msgstr"):
                translated = True
            elif line.startswith(b'"') and header and translated:
                found = _CHARSET.search(line)
                if found is not None:
                    return _charset_codec(found.group(1))
    return _UTF8


# The compiled line reader, loaded at the first catalogue; None in a build without it.
_UNLOADED: Any = object()
_native_lines: Any = _UNLOADED
_NATIVE_BATCH = 256


def _native_line_reader(path: str | os.PathLike[Any], keep_obsolete: bool) -> Any:
    """The compiled reader of a UTF-8 catalogue, or None."""
    global _native_lines
    if _native_lines is _UNLOADED:
        try:
            from movra._movra_native import (  # type: ignore[attr-defined]
                po_line_entries,
                po_line_reader,
            )
        except ImportError:
            _native_lines = None
        else:
            _native_lines = (po_line_reader, po_line_entries)
    if _native_lines is None:
        return None
    return _native_lines[0](os.fsencode(path), keep_obsolete)


def _record_batch(reader: Any) -> Any:
    return _native_lines[1](reader, PoEntryRecord, _NATIVE_BATCH)


def iter_po_entries(
    path: str | os.PathLike[Any],
    *,
    obsolete: Callable[[str], None] | None = None,
    batches: Callable[[Any], Any] | None = None,
) -> Generator[Any, None, None]:
    """The entries of a PO or POT file, lazily and in file order.

    With ``obsolete``, each obsolete entry's lines as read, joined by line feeds, are
    handed to it before the entry comes out.

    A UTF-8 catalogue is read by the compiled line reader while it is sure to read
    as the rules below do; where it declines, these read the file again from its
    start, past the entries it gave. ``batches`` takes the place of its batch call:
    given the reader, it returns None where it declines, else the entries (records,
    or lists standing for one entry each), the obsolete texts and an error to raise
    after them, or None.
    """
    charset = _declared_charset(path)
    given = 0
    if charset == _UTF8:
        reader = _native_line_reader(path, obsolete is not None)
        if reader is not None:
            take = _record_batch if batches is None else batches
            try:
                while (batch := take(reader)) is not None:
                    records, kept, *failed = batch
                    if not records:
                        if failed and failed[0] is not None:
                            raise failed[0]
                        return
                    held = iter(kept)
                    for entry in records:
                        if obsolete is not None and entry.__class__ is not list and entry.obsolete:
                            text, number = next(held)
                            try:
                                obsolete(text)
                            except UnicodeError:
                                raise
                            except ValueError as error:
                                raise ValueError(f"{os.fspath(path)}:{number}: {error}") from None
                        yield entry
                        given += 1
                    if failed and failed[0] is not None:
                        raise failed[0]
            finally:
                reader = None
    handle = open(path, "rb")
    lines = _iter_raw_lines(handle)
    # The line a syntax error names: the one read, or the first of the entry built.
    where = [0]
    try:
        if given:
            yield from _entries_after(given, lines, charset, obsolete, where)
        else:
            yield from _read_entries(lines, charset, obsolete, where)
    except UnicodeError:
        raise
    except ValueError as error:
        number = where[0] + 1 if isinstance(error, _LineTooLong) else where[0]
        if isinstance(error, _LiteralError):
            # Literals decode as an entry is handed out: the line is the entry's first
            # one whose literal does not decode.
            number = _literal_line(path, charset, number)
        raise ValueError(f"{os.fspath(path)}:{number}: {error}") from None
    finally:
        lines.close()
        handle.close()


_LITERAL_KEYWORDS = ("msgctxt ", "msgid_plural ", "msgid ", "msgstr ")


def _line_literal(text: str) -> str | None:
    """The literal a keyword or continuation line holds (trimmed), or None."""
    if text[:2] == "#~":
        text = text[2:].lstrip()
    first = text[:1]
    if first == '"':
        return text.strip()
    if first == "m":
        for keyword in _LITERAL_KEYWORDS:
            if text.startswith(keyword):
                return text[len(keyword) :].strip()
        if match := _PLURAL_FIELD.fullmatch(text):
            return match.group(2).strip()
    return None


def _literal_line(path: str | os.PathLike[Any], charset: str, start: int) -> int:
    """The number of the first line from ``start`` on whose literal does not decode;
    ``start`` when none is found."""
    with open(path, "rb") as handle:
        lines = _iter_raw_lines(handle)
        try:
            for number, (content, _count) in enumerate(lines, 1):
                if number < start:
                    continue
                if number > start + _MAX_PO_ENTRY_LINES:
                    break
                literal = _line_literal(content.decode(charset))
                if literal is None:
                    continue
                try:
                    _decode_po_string(literal, charset)
                except _LiteralError:
                    return number
        finally:
            lines.close()
    return start


def _entries_after(
    given: int,
    lines: Generator[tuple[bytes, int], None, None],
    charset: str,
    obsolete: Callable[[str], None] | None,
    where: list[int],
) -> Generator[PoEntryRecord, None, None]:
    """The entries past the first ``given``, whose obsolete lines are not handed out again."""
    passed = 0

    def skipping(text: str) -> None:
        if passed >= given and obsolete is not None:
            obsolete(text)

    callback = None if obsolete is None else skipping
    for entry in _read_entries(lines, charset, callback, where):
        if passed < given:
            passed += 1
            continue
        yield entry


# After a blank line, the keywords that go on with an entry whose last field is the key.
_NEXT_KEYWORDS = {
    _MSGCTXT: ("msgid ",),
    _MSGID: ("msgid_plural ", "msgstr ", "msgstr["),
    _MSGID_PLURAL: ("msgstr[",),
    _MSGSTR_PLURAL: ("msgstr[",),
}


def _goes_on(text: str, field_kind: int, obsolete: int) -> bool:
    """Whether ``text``, read after a blank line, goes on with the entry read so far: a
    string continuing its last field, or the keyword its fields still lack (gettext reads
    blank lines as white space). Obsolete lines go on only with an obsolete entry."""
    marked = text[:2] == "#~"
    if marked != bool(obsolete):
        return False
    if marked:
        text = text[2:].lstrip()
    if text[:1] == '"':
        return field_kind != _NO_FIELD
    return text.startswith(_NEXT_KEYWORDS.get(field_kind, ()))


def _fresh_entry() -> tuple[_PoEntryBuilder, list[str], int, int, bool, bool, int, int]:
    """The reading state of an entry not begun: builder, raw lines, field, plural index,
    whether it has fields and a translation, its bytes and lines."""
    return _PoEntryBuilder(), [], _NO_FIELD, 0, False, False, 0, 0


def _read_entries(
    lines: Generator[tuple[bytes, int], None, None],
    charset: str,
    obsolete: Callable[[str], None] | None,
    where: list[int],
) -> Generator[PoEntryRecord, None, None]:
    append_bounded = _append_bounded
    keep_lines = obsolete is not None
    number = 0
    entry_line = 0
    entry = _PoEntryBuilder()
    raw_lines: list[str] = []
    field_kind = _NO_FIELD
    plural_index = 0
    has_fields = False
    translated = False
    entry_bytes = 0
    entry_lines = 0
    # After a blank line that followed fields: the entry ends unless the next line
    # goes on with it (gettext joins the two).
    ended = False
    # ``where`` names the line taken (a line refused as it is read is the one after it).
    for number, (content, count) in enumerate(lines, 1):
        where[0] = number
        text = content.decode(charset)
        first = text[:1]
        # Lines that begin with one of these are never blank.
        if first not in _MARKERS and (not first or text.isspace()):
            if has_fields:
                ended = True
                continue
            if entry_lines:
                (
                    entry,
                    raw_lines,
                    field_kind,
                    plural_index,
                    has_fields,
                    translated,
                    entry_bytes,
                    entry_lines,
                ) = _fresh_entry()
            continue
        if ended:
            ended = False
            if not _goes_on(text, field_kind, entry.obsolete):
                if entry.obsolete and obsolete is not None:
                    obsolete("\n".join(raw_lines))
                where[0] = entry_line
                yield entry.build(charset)
                where[0] = number
                (
                    entry,
                    raw_lines,
                    field_kind,
                    plural_index,
                    has_fields,
                    translated,
                    entry_bytes,
                    entry_lines,
                ) = _fresh_entry()
        if not entry_lines:
            entry_line = number
        line = text
        marked = False
        if first == "#" and text[1:2] == "~":
            text = text[2:].lstrip()
            if not text:
                entry.obsolete = 1
                entry_bytes += count
                entry_lines += 1
                if keep_lines:
                    raw_lines.append(line)
                continue
            marked = True
            first = text[0]
            if first in _OBSOLETE_COMMENT_MARKERS:
                text = "#" + text
                first = "#"
        if translated and (
            first == "#"
            or (first == "m" and (text.startswith("msgid ") or text.startswith("msgctxt ")))
        ):
            # No blank line after the translation: this line starts the next entry.
            if entry.obsolete and obsolete is not None:
                obsolete("\n".join(raw_lines))
            where[0] = entry_line
            yield entry.build(charset)
            where[0] = number
            entry_line = number
            (
                entry,
                raw_lines,
                field_kind,
                plural_index,
                has_fields,
                translated,
                entry_bytes,
                entry_lines,
            ) = _fresh_entry()
        if marked:
            entry.obsolete = 1
        if keep_lines:
            raw_lines.append(line)
        entry_bytes += count
        entry_lines += 1
        if entry_bytes > _MAX_PO_ENTRY_BYTES or entry_lines > _MAX_PO_ENTRY_LINES:
            if entry_bytes > _MAX_PO_ENTRY_BYTES:
                raise ValueError(_ENTRY_TOO_LARGE)
            raise ValueError(_ENTRY_TOO_MANY_LINES)
        if first == "m":
            if text.startswith("msgid "):
                entry.msgid = [text[6:].strip()]
                field_kind = _MSGID
            elif text.startswith("msgstr "):
                entry.msgstr = [text[7:].strip()]
                field_kind = _MSGSTR
                translated = True
            elif text.startswith("msgctxt "):
                entry.msgctxt = [text[8:].strip()]
                field_kind = _MSGCTXT
            elif text.startswith("msgid_plural "):
                entry.msgid_plural = [text[13:].strip()]
                field_kind = _MSGID_PLURAL
            elif text.startswith("msgstr[") and (match := _PLURAL_FIELD.fullmatch(text)):
                plural_index = _plural_index(match.group(1))
                entry.msgstr_plural[plural_index] = [match.group(2).strip()]
                field_kind = _MSGSTR_PLURAL
                translated = True
            else:
                raise ValueError(_UNSUPPORTED.format(line=repr(text)))
            has_fields = True
        elif first == '"':
            if field_kind == _MSGSTR:
                entry.msgstr.append(text.strip())
            elif field_kind == _MSGID:
                entry.msgid.append(text.strip())
            else:
                _append_field(entry, field_kind, plural_index, text.strip())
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
        if entry.obsolete and obsolete is not None:
            obsolete("\n".join(raw_lines))
        where[0] = entry_line
        yield entry.build(charset)
