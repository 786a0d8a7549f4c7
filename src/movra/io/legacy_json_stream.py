"""Incremental JSON scanning and the streaming reader of the native JSON document.

`_JsonStreamReader` walks a JSON text chunk by chunk, holding one chunk at a time:
values are either skipped (syntax checked, nothing kept) or captured (raw text kept up
to a size limit, then decoded by the standard decoder).
"""

from __future__ import annotations

import functools
import io
import json
import os
import re
from collections.abc import Iterable, Iterator
from json import JSONDecodeError
from pathlib import Path
from typing import IO, Any, NoReturn

from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.io.json import _parse_base, _parse_data

__all__ = ["open_movra_json", "stream_movra_json"]

_READ_CHUNK_CHARS = 65536
_MAX_CAPTURE_BYTES = 67108864
_MAX_JSON_DEPTH = 256
_STRING_SPECIAL_RE = re.compile(r'["\\\x00-\x1f]')
_RAW_STRING_BOUNDARY_RE = re.compile(r'["\\]')
_COMPOSITE_BOUNDARY_RE = re.compile(r'["{}\[\]]')

# Bulk runs of the common ASCII cases. Each run stops at the first character outside it,
# which the caller then tests with the host's own `isspace` / `isdigit`, so the wider
# Unicode classes keep their exact meaning.
_ASCII_SPACE_RUN = re.compile(r"[ \t\n\r]*")
_ASCII_DIGIT_RUN = re.compile(r"[0-9]*")
# Printable ASCII other than the primitive terminators ",", "]" and "}".
_ASCII_PRIMITIVE_RUN = re.compile(r"[\x21-\x2b\x2d-\x5c\x5e-\x7c\x7e]*")

# The scanner of the standard decoder with its default settings, as `json.loads` uses.
_scan_once = json.JSONDecoder().scan_once  # type: ignore[attr-defined]
_NOT_DECODED: Any = object()

_METADATA_KEYS = frozenset(
    {
        "source_locale",
        "target_locale",
        "target_locales",
        "format_version",
        "export_origin",
        "export_timestamp",
        "source_language",
        "target_language",
        "target_languages",
        "extensions",
    }
)

# Bulk forms used while skipping: a complete string (valid escapes only), a number, and a
# whole container of bounded nesting, all with ASCII whitespace only. They accept a strict
# subset of what the character-by-character path accepts, and consume exactly as much.
_FAST_SPACE = r"[ \t\n\r]*+"
_FAST_STRING = r'"[^"\\\x00-\x1f]*+(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})[^"\\\x00-\x1f]*+)*+"'
_FAST_NUMBER = r"-?+(?:0|[1-9][0-9]*+)(?:\.[0-9]++)?+(?:[eE][+-]?+[0-9]++)?+"
_FAST_CONTAINER_LEVELS = 4


def _fast_value_pattern(levels: int) -> str:
    if levels == 0:
        return f"(?>{_FAST_STRING}|{_FAST_NUMBER}|true|false|null)"
    inner = _fast_value_pattern(levels - 1)
    space = _FAST_SPACE
    obj = (
        rf"\{{{space}(?:{_FAST_STRING}{space}:{space}{inner}{space}"
        rf'(?:,{space}(?=")|(?=\}})))*+\}}'
    )
    arr = rf"\[{space}(?:{inner}{space}(?:,{space}(?!\])|(?=\])))*+\]"
    return f"(?>{_FAST_STRING}|{_FAST_NUMBER}|true|false|null|{obj}|{arr})"


# Capturing only needs a value's end: brackets matched, strings crossed. This finds a whole
# object or array of bounded nesting inside the current chunk in one match.
_RAW_STRING = r'"(?:[^"\\]++|\\.)*+"'
_RAW_CONTAINER_LEVELS = 6


def _raw_container_pattern(levels: int) -> str:
    inner = "" if levels == 1 else "|" + _raw_container_pattern(levels - 1)
    body = rf"(?:[^\"{{}}\[\]]++|{_RAW_STRING}{inner})*+"
    return rf"(?>\{{{body}\}}|\[{body}\])"


# A member in ASCII white space: a name, its colon, then a string value with the separator
# after it if that is "," or "}", or else the "{" of an object value (not consumed).
# Strings may hold escapes; those are decoded by the standard decoder and refused when
# it refuses them.
_PLAIN_STRING_BODY = r'[^"\\\x00-\x1f]*+(?:\\.[^"\\\x00-\x1f]*+)*+'
_PLAIN_MEMBER_RE = re.compile(
    rf'[ \t\n\r]*+"({_PLAIN_STRING_BODY})"[ \t\n\r]*+:[ \t\n\r]*+'
    rf'(?:"({_PLAIN_STRING_BODY})"[ \t\n\r]*+([,}}])?|(?=\{{))',
    re.DOTALL,
)
_scanstring = json.decoder.scanstring  # type: ignore[attr-defined]

# Where `_read_plain_members` stops.
_PLAIN_AT_MEMBER = 0  # before a member it could not settle
_PLAIN_AT_OBJECT = 1  # at the "{" of the value of the member it names
_PLAIN_AT_SEPARATOR = 2  # after a string value, before its separator
_PLAIN_CLOSED = 3  # past the "}" of the object

_FAST_STRING_RE = re.compile(_FAST_STRING)
_FAST_NUMBER_RE = re.compile(_FAST_NUMBER)
_FAST_BOUNDARY = frozenset(" \t\n\r,]}")


# The two nested container patterns take tens of milliseconds to compile: they are
# compiled on first use, not when the readers are imported.
@functools.cache
def _fast_container_re() -> re.Pattern[str]:
    return re.compile(_fast_value_pattern(_FAST_CONTAINER_LEVELS))


@functools.cache
def _raw_container_re() -> re.Pattern[str]:
    return re.compile(_raw_container_pattern(_RAW_CONTAINER_LEVELS), re.DOTALL)


# Steps of skipping inside a container.
_OPENED = 0  # just after "{" or "["
_NAME = 1  # before a member name and its colon
_VALUE = 2  # before a member value or an array element
_AFTER = 3  # after a value: a separator or a closing bracket, or done when nothing is open

_NESTING_MESSAGE = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_HEX_DIGITS = "0123456789abcdefABCDEF"
_SIMPLE_ESCAPES = '"\\/bfnrt'


def _utf8_size(text: str) -> int:
    if text.isascii():
        return len(text)
    return len(text.encode("utf-8", "surrogatepass"))


def _check_type(value: object, kind: type, what: str) -> None:
    if not isinstance(value, kind):
        raise TypeError(f"{what} must be {kind.__name__}, not {type(value).__name__}")


def _not_a_reader(value: object) -> NoReturn:
    raise TypeError(f"a _JsonStreamReader is required, not {type(value).__name__}")


class _JsonStreamReader:
    """Pull scanner over a text stream; see the module docstring."""

    __slots__ = ("_stream", "_buffer", "_position", "_buffer_start", "_at_eof")

    def __init__(self, stream: IO[str]) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        self._stream = stream
        self._buffer = ""
        self._position = 0
        self._buffer_start = 0
        self._at_eof = False

    # -- single characters -------------------------------------------------------------

    def skip_whitespace(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        position = self._position
        if position < len(self._buffer) and "!" <= self._buffer[position] <= "~":
            return  # printable ASCII: no whitespace to skip
        match_run = _ASCII_SPACE_RUN.match
        while True:
            buffer = self._buffer
            position = self._position
            if position >= len(buffer):
                if not self._refill():
                    return
                buffer = self._buffer
                position = 0
            position = match_run(buffer, position).end()  # type: ignore[union-attr]
            if position < len(buffer):
                if buffer[position].isspace():
                    self._position = position + 1
                    continue
                self._position = position
                return
            self._position = position

    def peek(self) -> str | None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if self._position >= len(self._buffer) and not self._refill():
            return None
        return self._buffer[self._position]

    def take(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if self._position >= len(self._buffer) and not self._refill():
            self.fail("Unexpected end of JSON input")
        character = self._buffer[self._position]
        self._position += 1
        return character

    def expect(self, expected: str) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(expected, str, "expected")
        self.skip_whitespace()
        character = self.take()
        if character != expected:
            self.fail(f"Expected {expected!r}, got {character!r}")

    def read_member_name(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        self.skip_whitespace()
        if self.peek() != '"':
            self.fail("Expected a JSON object member name")
        name = self.read_value()
        if not isinstance(name, str):
            self.fail("Expected a JSON object member name")
        return name

    def read_value(self) -> Any:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        self.skip_whitespace()
        value = self._decode_in_chunk()
        if value is not _NOT_DECODED:
            return value
        raw = self._read_raw_value()
        try:
            return json.loads(raw)
        except JSONDecodeError as error:
            raise JSONDecodeError(error.msg, raw, error.pos) from None

    def _decode_in_chunk(self) -> Any:
        """Decode the value at the position when it lies whole and valid in this chunk.

        The decoder then ends the value exactly where capturing would, and gives what
        decoding the capture would give. Anything it cannot settle (an error, a value
        that may run on into the next chunk, nesting or size near the limits) is left to
        the capture path, which also produces every error.
        """
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        buffer = self._buffer
        position = self._position
        if position >= len(buffer):
            return _NOT_DECODED
        try:
            value, end = _scan_once(buffer, position)
        except (StopIteration, ValueError, RecursionError):
            return _NOT_DECODED
        character = buffer[position]
        if character == "{" or character == "[":
            if (
                buffer.count("{", position, end) + buffer.count("[", position, end)
                > _MAX_JSON_DEPTH
            ):
                return _NOT_DECODED
        elif character != '"':
            # A number or literal is captured up to whitespace, ",", "]" or "}".
            if end >= len(buffer):
                return _NOT_DECODED
            following = buffer[end]
            if following not in ",]}" and not following.isspace():
                return _NOT_DECODED
        if (end - position) * 4 > _MAX_CAPTURE_BYTES:
            return _NOT_DECODED
        self._position = end
        return value

    def _read_plain_members(self) -> tuple[list[tuple[str, str]], int, str]:
        """The members with string values from here on that lie whole in this chunk.

        The position must be where a member name is due. Gives the (name, text) pairs
        read, where it stopped (one of the ``_PLAIN_*`` values) and, at an object value,
        that member's name (else ""). The position is then where `read_member_name`,
        `expect(":")`, `skip_whitespace`, `read_value` and, for each "," or "}" taken,
        `skip_whitespace` and `take` leave it, with the same results. Whatever a match
        cannot settle (other white space, the end of the chunk, an escape the decoder
        refuses, another kind of value or separator) is left to those operations.
        """
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        buffer = self._buffer
        position = self._position
        members: list[tuple[str, str]] = []
        state = _PLAIN_AT_MEMBER
        object_name = ""
        if (len(buffer) - position) * 4 > _MAX_CAPTURE_BYTES:
            return members, state, object_name  # an oversized chunk: capturing checks sizes
        match = _PLAIN_MEMBER_RE.match
        append = members.append
        while True:
            found = match(buffer, position)
            if found is None:
                break
            name, text, separator = found.group(1, 2, 3)
            try:
                if "\\" in name:
                    name = _scanstring(buffer, found.start(1))[0]
                if text is not None and "\\" in text:
                    text = _scanstring(buffer, found.start(2))[0]
            except ValueError:
                break
            position = found.end()
            if text is None:
                state = _PLAIN_AT_OBJECT
                object_name = name
                break
            append((name, text))
            if separator != ",":
                state = _PLAIN_CLOSED if separator == "}" else _PLAIN_AT_SEPARATOR
                break
        self._position = position
        return members, state, object_name

    def read_raw_value(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        self.skip_whitespace()
        return self._read_raw_value()

    def skip_value(self, depth: int = 0) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(depth, int, "depth")
        if depth > _MAX_JSON_DEPTH:
            self.fail(_NESTING_MESSAGE)
        self.skip_whitespace()
        character = self.peek()
        if character is None:
            self.fail("Expected a JSON value")
        if character == '"':
            self._skip_string()
        elif character == "{":
            self._skip_object(depth)
        elif character == "[":
            self._skip_array(depth)
        elif character in "-0123456789":
            self._skip_number()
        elif character == "t":
            self._skip_literal("true")
        elif character == "f":
            self._skip_literal("false")
        elif character == "n":
            self._skip_literal("null")
        else:
            self.fail(f"Unexpected JSON character {character!r}")

    def ensure_finished(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        self.skip_whitespace()
        if self.peek() is not None:
            self.fail("Extra data after the top-level JSON object")

    def fail(self, message: str) -> NoReturn:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(message, str, "message")
        offset = self._buffer_start + self._position
        raise JSONDecodeError(
            f"{message} at character offset {offset}", self._buffer, self._position
        )

    # -- chunks --------------------------------------------------------------------------

    def _refill(self) -> bool:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if self._at_eof:
            return False
        self._buffer_start += len(self._buffer)
        chunk = self._stream.read(_READ_CHUNK_CHARS)
        if not isinstance(chunk, str):
            raise TypeError(f"stream read() must return str, not {type(chunk).__name__}")
        self._buffer = chunk
        self._position = 0
        if chunk:
            return True
        self._at_eof = True
        return False

    # -- capturing -----------------------------------------------------------------------

    def _read_raw_value(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        character = self.peek()
        if character is None:
            self.fail("Expected a JSON value")
        if character == '"':
            return self._read_raw_string()
        if character == "[" or character == "{":
            return self._read_raw_composite()
        return self._read_raw_primitive()

    def _capture(self, parts: list[str], fragment: str, captured_bytes: int) -> int:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(parts, list, "parts")
        _check_type(fragment, str, "fragment")
        _check_type(captured_bytes, int, "captured_bytes")
        captured_bytes += _utf8_size(fragment)
        if captured_bytes > _MAX_CAPTURE_BYTES:
            self.fail(f"JSON value exceeds the {_MAX_CAPTURE_BYTES}-byte safety limit")
        parts.append(fragment)
        return captured_bytes

    def _read_raw_string(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if self.take() != '"':
            self.fail("Expected a JSON string")
        parts = ['"']
        size = 1
        pending_escape = False
        search = _STRING_SPECIAL_RE.search
        while True:
            if self._position >= len(self._buffer) and not self._refill():
                self.fail("Unterminated JSON string")
            buffer = self._buffer
            end = len(buffer)
            start = position = self._position
            if pending_escape:
                position += 1
                pending_escape = False
            while position < end:
                match = search(buffer, position)
                if match is None:
                    position = end
                    break
                position = match.end()
                character = buffer[position - 1]
                if character == "\\":
                    if position < end:
                        position += 1
                    else:
                        pending_escape = True
                        break
                elif character == '"':
                    self._position = position
                    self._capture(parts, buffer[start:position], size)
                    return "".join(parts)
                # A control character is left for the decoder to refuse.
            self._position = position
            size = self._capture(parts, buffer[start:position], size)

    def _read_raw_composite(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        whole = _raw_container_re().match(self._buffer, self._position)
        if whole is not None:
            # The value lies complete in this chunk: one fragment, same text as the scan.
            self._position = whole.end()
            fragment = whole.group()
            self._capture([], fragment, 0)
            return fragment
        parts: list[str] = []
        size = 0
        closers: list[str] = []
        in_string = False
        pending_escape = False
        string_search = _RAW_STRING_BOUNDARY_RE.search
        composite_search = _COMPOSITE_BOUNDARY_RE.search
        while True:
            if self._position >= len(self._buffer) and not self._refill():
                self.fail("Unterminated JSON value")
            buffer = self._buffer
            end = len(buffer)
            start = position = self._position
            if pending_escape:
                position += 1
                pending_escape = False
            while position < end:
                match = (string_search if in_string else composite_search)(buffer, position)
                if match is None:
                    position = end
                    break
                position = match.end()
                character = buffer[position - 1]
                if in_string:
                    if character == "\\":
                        if position < end:
                            position += 1
                        else:
                            pending_escape = True
                            break
                    else:
                        in_string = False
                elif character == '"':
                    in_string = True
                elif character == "{" or character == "[":
                    closers.append("}" if character == "{" else "]")
                    if len(closers) > _MAX_JSON_DEPTH:
                        self._position = position
                        self.fail(_NESTING_MESSAGE)
                else:
                    if not closers or closers.pop() != character:
                        self._position = position
                        self.fail("Mismatched JSON delimiter")
                    if not closers:
                        self._position = position
                        self._capture(parts, buffer[start:position], size)
                        return "".join(parts)
            self._position = position
            size = self._capture(parts, buffer[start:position], size)

    def _read_raw_primitive(self) -> str:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        parts: list[str] = []
        size = 0
        match_run = _ASCII_PRIMITIVE_RUN.match
        while True:
            if self._position >= len(self._buffer) and not self._refill():
                return "".join(parts)
            buffer = self._buffer
            end = len(buffer)
            start = position = self._position
            while True:
                position = match_run(buffer, position).end()  # type: ignore[union-attr]
                if position >= end:
                    break
                character = buffer[position]
                if character in ",]}" or character.isspace():
                    self._position = position
                    self._capture(parts, buffer[start:position], size)
                    return "".join(parts)
                position += 1
            self._position = position
            size = self._capture(parts, buffer[start:position], size)

    # -- skipping ------------------------------------------------------------------------

    def _skip_string(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if self.take() != '"':
            self.fail("Expected a JSON string")
        search = _STRING_SPECIAL_RE.search
        while True:
            if self._position >= len(self._buffer) and not self._refill():
                self.fail("Unterminated JSON string")
            match = search(self._buffer, self._position)
            if match is None:
                self._position = len(self._buffer)
                continue
            self._position = match.end()
            character = self._buffer[self._position - 1]
            if character == '"':
                return
            if character == "\\":
                self._skip_escape()
            else:
                self.fail("Unescaped control character in JSON string")

    def _skip_escape(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        letter = self.take()
        if letter in _SIMPLE_ESCAPES:
            return
        if letter != "u":
            self.fail("Invalid JSON escape")
        for _ in range(4):
            if self.take() not in _HEX_DIGITS:
                self.fail("Invalid JSON unicode escape")

    def _skip_object(self, depth: int) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(depth, int, "depth")
        self.expect("{")
        self._skip_nested(["}"], depth)

    def _skip_array(self, depth: int) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(depth, int, "depth")
        self.expect("[")
        self._skip_nested(["]"], depth)

    def _skip_nested(self, closers: list[str], depth: int) -> None:
        """Skip the rest of a container whose opening bracket was just taken.

        An explicit stack replaces recursion. Each step first tries a bulk match inside the
        current chunk; whenever that cannot settle the step with certainty (chunk end,
        escapes it does not know, non-ASCII whitespace, any error), the position is put
        back to the step's start and the step runs character by character, which also
        produces every error message.
        """
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        state = _OPENED
        buffer = self._buffer
        position = self._position
        space_run = _ASCII_SPACE_RUN.match
        string_match = _FAST_STRING_RE.match
        number_match = _FAST_NUMBER_RE.match
        container_match = _fast_container_re().match
        while True:
            end = len(buffer)
            settled = False
            if state == _AFTER:
                if not closers:
                    self._position = position
                    return
                after = space_run(buffer, position).end()  # type: ignore[union-attr]
                if after < end:
                    character = buffer[after]
                    if character == closers[-1]:
                        closers.pop()
                        position = after + 1
                        settled = True
                    elif character == ",":
                        position = after + 1
                        state = _NAME if closers[-1] == "}" else _VALUE
                        settled = True
            elif state == _NAME:
                at = space_run(buffer, position).end()  # type: ignore[union-attr]
                name = string_match(buffer, at)
                if name is not None:
                    after = space_run(buffer, name.end()).end()  # type: ignore[union-attr]
                    if after < end and buffer[after] == ":":
                        position = after + 1
                        state = _VALUE
                        settled = True
            elif state == _VALUE:
                if depth + len(closers) <= _MAX_JSON_DEPTH:
                    at = space_run(buffer, position).end()  # type: ignore[union-attr]
                    if at < end:
                        character = buffer[at]
                        if character == "{" or character == "[":
                            whole = None
                            if depth + len(closers) + _FAST_CONTAINER_LEVELS <= _MAX_JSON_DEPTH:
                                whole = container_match(buffer, at)
                            if whole is not None:
                                position = whole.end()
                                state = _AFTER
                            else:
                                closers.append("}" if character == "{" else "]")
                                position = at + 1
                                state = _OPENED
                            settled = True
                        elif character == '"':
                            value = string_match(buffer, at)
                            if value is not None:
                                position = value.end()
                                state = _AFTER
                                settled = True
                        else:
                            if character in "-0123456789":
                                value = number_match(buffer, at)
                                after = -1 if value is None else value.end()
                            elif character == "t" and buffer.startswith("true", at):
                                after = at + 4
                            elif character == "f" and buffer.startswith("false", at):
                                after = at + 5
                            elif character == "n" and buffer.startswith("null", at):
                                after = at + 4
                            else:
                                after = -1
                            if 0 <= after < end and buffer[after] in _FAST_BOUNDARY:
                                position = after
                                state = _AFTER
                                settled = True
            else:  # _OPENED
                at = space_run(buffer, position).end()  # type: ignore[union-attr]
                if at < end and not buffer[at].isspace():
                    if buffer[at] == closers[-1]:
                        closers.pop()
                        position = at + 1
                        state = _AFTER
                    else:
                        position = at
                        state = _NAME if closers[-1] == "}" else _VALUE
                    settled = True
            if settled:
                continue
            self._position = position
            state = self._skip_step(state, closers, depth)
            buffer = self._buffer
            position = self._position

    def _skip_step(self, state: int, closers: list[str], depth: int) -> int:
        """One step of `_skip_nested`, character by character; returns the next state."""
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if state == _OPENED:
            self.skip_whitespace()
            if self.peek() == closers[-1]:
                self.take()
                closers.pop()
                return _AFTER
            return _NAME if closers[-1] == "}" else _VALUE
        if state == _NAME:
            self.skip_whitespace()
            self._skip_string()
            self.expect(":")
            return _VALUE
        if state == _VALUE:
            if depth + len(closers) > _MAX_JSON_DEPTH:
                self.fail(_NESTING_MESSAGE)
            self.skip_whitespace()
            character = self.peek()
            if character == "{" or character == "[":
                self.take()
                closers.append("}" if character == "{" else "]")
                return _OPENED
            self.skip_value(depth + len(closers))
            return _AFTER
        # _AFTER, with at least one container open
        self.skip_whitespace()
        separator = self.take()
        closer = closers[-1]
        if separator == closer:
            closers.pop()
            return _AFTER
        if separator == ",":
            return _NAME if closer == "}" else _VALUE
        if closer == "}":
            self.fail("Expected ',' or '}' in JSON object")
        self.fail("Expected ',' or ']' in JSON array")

    def _skip_number(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        if self.peek() == "-":
            self.take()
        character = self.peek()
        if character == "0":
            self.take()
            following = self.peek()
            if following is not None and following.isdigit():
                self.fail("Leading zero in JSON number")
        elif character is not None and character in "123456789":
            self._skip_digits()
        else:
            self.fail("Invalid JSON number")
        if self.peek() == ".":
            self.take()
            following = self.peek()
            if following is None or not following.isdigit():
                self.fail("Expected digit after JSON decimal point")
            self._skip_digits()
        if self.peek() in ("e", "E"):
            self.take()
            if self.peek() in ("+", "-"):
                self.take()
            following = self.peek()
            if following is None or not following.isdigit():
                self.fail("Expected digit in JSON exponent")
            self._skip_digits()
        self._ensure_value_boundary()

    def _skip_digits(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        match_run = _ASCII_DIGIT_RUN.match
        while True:
            if self._position >= len(self._buffer) and not self._refill():
                return
            buffer = self._buffer
            position = match_run(buffer, self._position).end()  # type: ignore[union-attr]
            if position < len(buffer):
                if buffer[position].isdigit():
                    self._position = position + 1
                    continue
                self._position = position
                return
            self._position = position

    def _skip_literal(self, literal: str) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        _check_type(literal, str, "literal")
        for expected in literal:
            if self.take() != expected:
                self.fail(f"Invalid JSON literal; expected {literal!r}")
        self._ensure_value_boundary()

    def _ensure_value_boundary(self) -> None:
        if self.__class__ is not _JsonStreamReader:
            _not_a_reader(self)
        character = self.peek()
        if character is None or character in ",]}" or character.isspace():
            return
        self.fail("Invalid character after JSON value")


# -- streaming reader of the native JSON document ------------------------------------------


def _open_document(path: Path) -> IO[str]:
    return open(path, encoding="utf-8-sig", errors="strict", newline="")


def stream_movra_json(filepath: str | os.PathLike[str]) -> StreamingStructure:
    """Open a native JSON document as a `StreamingStructure`.

    The header is read and the whole file's syntax checked at once; the units are read
    one at a time, by a second pass over the file, as the items are pulled.
    """
    path = Path(filepath)
    header, selected_occurrence = _read_metadata(path)
    items = _iter_data(path, selected_occurrence)
    return StreamingStructure(
        source_locale=header.source_locale,
        target_locale=header.target_locale,
        items=items,
        target_locales=header.target_locales,
        format_version=header.format_version,
        export_origin=header.export_origin,
        export_timestamp=header.export_timestamp,
        source_language=header.source_language,
        target_language=header.target_language,
        target_languages=header.target_languages,
        extensions=header.extensions,
    )


_KIND = "Movra JSON"


def open_movra_json(filepath: str | os.PathLike[str]) -> StreamingStructure:
    """`stream_movra_json`, with a decoding or syntax failure told with the file's path
    and its place in the file, whether met when opening or as the items are pulled."""
    from movra.io.input_errors import named_input_errors

    with named_input_errors(filepath, _KIND):
        document = stream_movra_json(filepath)
    document.items = _naming_errors(filepath, document.items)
    return document


def _naming_errors(
    filepath: str | os.PathLike[str], items: Iterable[tuple[str, Data]]
) -> Iterator[tuple[str, Data]]:
    from movra.io.input_errors import named_input_errors

    with named_input_errors(filepath, _KIND):
        yield from items


def _top_level_members(reader: _JsonStreamReader) -> Iterator[str]:
    """Names of the top-level object's members; the caller reads or skips each value.

    Checks the object's punctuation and that nothing follows it.
    """
    reader.expect("{")
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
    else:
        while True:
            name = reader.read_member_name()
            reader.expect(":")
            yield name
            reader.skip_whitespace()
            separator = reader.take()
            if separator == "}":
                break
            if separator != ",":
                reader.fail("Expected ',' or '}' in top-level JSON object")
            reader.skip_whitespace()
    reader.skip_whitespace()
    if reader.peek() is not None:
        reader.fail("Extra data after the top-level JSON object")


class _NonFiniteConstant(Exception):
    """NaN, Infinity or -Infinity met by the decoder; skipping refuses these words."""


def _refuse_constant(name: str) -> NoReturn:
    raise _NonFiniteConstant(name)


_finite_decoder = json.JSONDecoder(parse_constant=_refuse_constant)


def _read_finite_value(reader: _JsonStreamReader) -> Any:
    """`read_value` for a value that the second pass skips: refuses what skipping refuses.

    A NaN or Infinity gets the very error (and offset) that skipping the value gives.
    """
    reader.skip_whitespace()
    start = reader._buffer_start + reader._position
    raw = reader.read_raw_value()
    try:
        return _finite_decoder.decode(raw)
    except JSONDecodeError as error:
        raise JSONDecodeError(error.msg, raw, error.pos) from None
    except _NonFiniteConstant:
        pass
    checker = _JsonStreamReader(io.StringIO(raw))
    checker._buffer_start = start
    checker.skip_value(0)
    return json.loads(raw)  # not reached: skipping refuses those words


def _read_metadata(path: Path) -> tuple[BaseStructure, int | None]:
    """First pass: header members, syntax of everything else, and the last "data" member."""
    header: dict[str, Any] = {}
    occurrences = 0
    holds_object = True
    type_name = "dict"
    with _open_document(path) as stream:
        reader = _JsonStreamReader(stream)
        for name in _top_level_members(reader):
            reader.skip_whitespace()
            if name == "data":
                occurrences += 1
                if reader.peek() == "{":
                    reader.skip_value(0)
                    holds_object = True
                    type_name = "dict"
                else:
                    value = _read_finite_value(reader)
                    holds_object = False
                    type_name = type(value).__name__
            elif name in _METADATA_KEYS:
                header[name] = _read_finite_value(reader)
            else:
                reader.skip_value(0)
    if occurrences and not holds_object:
        raise TypeError(f"Expected JSON object, got {type_name}")
    header["data"] = {}
    return _parse_base(header), (occurrences if occurrences else None)


def _iter_data(path: Path, selected_occurrence: int | None) -> Iterator[tuple[str, Data]]:
    """Second pass, run as the items are pulled: the units of the selected "data" member."""
    if selected_occurrence is not None and (
        not isinstance(selected_occurrence, int) or isinstance(selected_occurrence, bool)
    ):
        raise TypeError(
            f"selected_occurrence must be int or None, not {type(selected_occurrence).__name__}"
        )
    return _data_items(path, selected_occurrence)


def _data_items(path: Path, selected_occurrence: int | None) -> Iterator[tuple[str, Data]]:
    if selected_occurrence is None:
        return
    with _open_document(path) as stream:
        reader = _JsonStreamReader(stream)
        occurrences = 0
        for name in _top_level_members(reader):
            if name == "data":
                occurrences += 1
                if occurrences == selected_occurrence:
                    yield from _data_object_items(reader)
                    continue
            reader.skip_value(0)


def _iter_data_object(reader: _JsonStreamReader) -> Iterator[tuple[str, Data]]:
    """The (unit key, `Data`) pairs of the object value at the reader's position."""
    if not isinstance(reader, _JsonStreamReader):
        raise TypeError(f"reader must be _JsonStreamReader, not {type(reader).__name__}")
    return _data_object_items(reader)


def _data_object_items(reader: _JsonStreamReader) -> Iterator[tuple[str, Data]]:
    reader.expect("{")
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        return
    while True:
        key = reader.read_member_name()
        reader.expect(":")
        value = reader.read_value()
        if not isinstance(value, dict):
            raise TypeError(f"Expected JSON object, got {type(value).__name__}")
        yield key, _parse_data(value)
        reader.skip_whitespace()
        separator = reader.take()
        if separator == "}":
            return
        if separator != ",":
            reader.fail("Expected ',' or '}' in JSON data object")
        reader.skip_whitespace()
