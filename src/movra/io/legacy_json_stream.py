"""Incremental JSON scanning and the streaming reader of the native JSON document.

`_JsonStreamReader` walks a JSON text chunk by chunk, holding one chunk at a time:
values are either skipped (syntax checked, nothing kept) or captured (raw text kept up
to a size limit, then decoded by the standard decoder).
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Iterator
from json import JSONDecodeError
from typing import IO, TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from movra.data.structure import Data, StreamingStructure

__all__ = ["stream_movra_json"]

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

_NESTING_MESSAGE = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_CAPTURE_MESSAGE = f"JSON value exceeds the {_MAX_CAPTURE_BYTES}-byte safety limit"
_HEX_DIGITS = "0123456789abcdefABCDEF"
_SIMPLE_ESCAPES = '"\\/bfnrt'


def _utf8_size(text: str) -> int:
    if text.isascii():
        return len(text)
    return len(text.encode("utf-8", "surrogatepass"))


def _check_type(value: object, kind: type, what: str) -> None:
    if not isinstance(value, kind):
        raise TypeError(f"{what} must be {kind.__name__}, not {type(value).__name__}")


class _JsonStreamReader:
    """Pull scanner over a text stream; see the module docstring."""

    __slots__ = ("_stream", "_buffer", "_position", "_buffer_start", "_at_eof")

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream
        self._buffer = ""
        self._position = 0
        self._buffer_start = 0
        self._at_eof = False

    # -- single characters -------------------------------------------------------------

    def skip_whitespace(self) -> None:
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
        if self._position >= len(self._buffer) and not self._refill():
            return None
        return self._buffer[self._position]

    def take(self) -> str:
        if self._position >= len(self._buffer) and not self._refill():
            self.fail("Unexpected end of JSON input")
        character = self._buffer[self._position]
        self._position += 1
        return character

    def expect(self, expected: str) -> None:
        _check_type(expected, str, "expected")
        self.skip_whitespace()
        character = self.take()
        if character != expected:
            self.fail(f"Expected {expected!r}, got {character!r}")

    def read_member_name(self) -> str:
        self.skip_whitespace()
        if self.peek() != '"':
            self.fail("Expected a JSON object member name")
        name = self.read_value()
        if not isinstance(name, str):
            self.fail("Expected a JSON object member name")
        return name

    def read_value(self) -> Any:
        self.skip_whitespace()
        raw = self._read_raw_value()
        try:
            return json.loads(raw)
        except JSONDecodeError as error:
            raise JSONDecodeError(error.msg, raw, error.pos) from None

    def read_raw_value(self) -> str:
        self.skip_whitespace()
        return self._read_raw_value()

    def skip_value(self, depth: int = 0) -> None:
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
        self.skip_whitespace()
        if self.peek() is not None:
            self.fail("Extra data after the top-level JSON object")

    def fail(self, message: str) -> NoReturn:
        _check_type(message, str, "message")
        offset = self._buffer_start + self._position
        raise JSONDecodeError(
            f"{message} at character offset {offset}", self._buffer, self._position
        )

    # -- chunks --------------------------------------------------------------------------

    def _refill(self) -> bool:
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
        character = self.peek()
        if character is None:
            self.fail("Expected a JSON value")
        if character == '"':
            return self._read_raw_string()
        if character == "[" or character == "{":
            return self._read_raw_composite()
        return self._read_raw_primitive()

    def _capture(self, parts: list[str], fragment: str, captured_bytes: int) -> int:
        _check_type(parts, list, "parts")
        _check_type(fragment, str, "fragment")
        _check_type(captured_bytes, int, "captured_bytes")
        captured_bytes += _utf8_size(fragment)
        if captured_bytes > _MAX_CAPTURE_BYTES:
            self.fail(_CAPTURE_MESSAGE)
        parts.append(fragment)
        return captured_bytes

    def _read_raw_string(self) -> str:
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
        letter = self.take()
        if letter in _SIMPLE_ESCAPES:
            return
        if letter != "u":
            self.fail("Invalid JSON escape")
        for _ in range(4):
            if self.take() not in _HEX_DIGITS:
                self.fail("Invalid JSON unicode escape")

    def _skip_object(self, depth: int) -> None:
        _check_type(depth, int, "depth")
        self.expect("{")
        self.skip_whitespace()
        if self.peek() == "}":
            self.take()
            return
        while True:
            self._skip_string()
            self.expect(":")
            self.skip_value(depth + 1)
            self.skip_whitespace()
            separator = self.take()
            if separator == "}":
                return
            if separator != ",":
                self.fail("Expected ',' or '}' in JSON object")
            self.skip_whitespace()

    def _skip_array(self, depth: int) -> None:
        _check_type(depth, int, "depth")
        self.expect("[")
        self.skip_whitespace()
        if self.peek() == "]":
            self.take()
            return
        while True:
            self.skip_value(depth + 1)
            self.skip_whitespace()
            separator = self.take()
            if separator == "]":
                return
            if separator != ",":
                self.fail("Expected ',' or ']' in JSON array")

    def _skip_number(self) -> None:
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
        _check_type(literal, str, "literal")
        for expected in literal:
            if self.take() != expected:
                self.fail(f"Invalid JSON literal; expected {literal!r}")
        self._ensure_value_boundary()

    def _ensure_value_boundary(self) -> None:
        character = self.peek()
        if character is None or character in ",]}" or character.isspace():
            return
        self.fail("Invalid character after JSON value")
