"""Which input format a file or a byte string holds.

`detect_format` decides by the file name's suffix wherever it is unambiguous and reads
the file only where it is not (the native magic line, the shape of a ".json" document,
the root element of XML); `detect_format_from_bytes` decides by content alone. Office
packages are screened for macros and probe limits; ZIP entry counts are taken from the
central directory before `zipfile` builds its member list. Classification never fails
on malformed content: a probe that cannot read its input answers "not this format".
"""

from __future__ import annotations

import functools
import io
import json
import os
import re
import struct
import zlib
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

from movra.compat import StrEnum, deferred_imports
from movra.io.input_paths import refuse_special_file
from movra.parsers.tmx.xml_utils import iterparse_safe, local_name, utf16_as_utf8

if TYPE_CHECKING:
    import zipfile

__all__ = ["MovraInputFormat", "detect_format", "detect_format_from_bytes"]


class MovraInputFormat(StrEnum):
    """The twelve input formats that detection tells apart."""

    MOVRA = "movra"
    TMX = "tmx"
    XLIFF = "xliff"
    MOVRA_JSON = "movra_json"
    CSV = "csv"
    XLSX = "xlsx"
    DOCX = "docx"
    PPTX = "pptx"
    HTML = "html"
    PO = "po"
    JSON_I18N = "json_i18n"
    IDML = "idml"


_MOVRA_MAX_LINE_BYTES = 1048576
_JSON_PROBE_CHUNK_CHARS = 8192
_JSON_PROBE_CAPTURE_CHARS = 256
_JSON_PROBE_MAX_DEPTH = 128
_ZIP_PROBE_MAX_ENTRIES = 100000
_ZIP_PROBE_MAX_CONTENT_TYPES_BYTES = 2097152

_MACRO_ENABLED_OFFICE_SUFFIXES = frozenset(
    {".docm", ".dotm", ".pptm", ".potm", ".ppsm", ".sldm", ".xlsm", ".xltm", ".xlam"}
)

_MACRO_FILE = "Macro-enabled Office files are not supported: {path}"
_MACRO_BYTES = "Macro-enabled Office byte input is not supported"
_OFFICE_ENTRY_LIMIT = "Office ZIP exceeds the {limit}-entry format-detection limit"
_ZIP_BYTES_ENTRY_LIMIT = "ZIP byte input exceeds the {limit}-entry format-detection limit"
_DUPLICATE_CONTENT_TYPES = "Office ZIP contains duplicate [Content_Types].xml entries"
_CONTENT_TYPES_TOO_LARGE = "Office [Content_Types].xml exceeds the format-detection size limit"
_UNDETECTED_FILE = "Could not detect input format for file: {path}"
_UNSUPPORTED_ROOT = "Unsupported localization format root: {name}"
_EMPTY_BYTES = "Could not detect input format for empty byte input"
_UNDETECTED_ZIP_BYTES = "Could not detect input format for ZIP byte input"
_UNDETECTED_BYTES = "Could not detect input format for byte input"
_BYTES_TYPE = "data must be bytes, got {got}"
_STREAM_TYPE = "JSON probe stream must yield str, got {got}"


class _MacroEnabledOfficeError(ValueError):
    """A macro-enabled package given as bytes; turned into a plain ValueError."""


class _ZipProbeLimitError(ValueError):
    """A ZIP byte string past the entry limit; turned into a plain ValueError."""


class _JsonProbeError(ValueError):
    """The text is not shaped as a native JSON document (or is not JSON at all)."""


# ---------------------------------------------------------------------------
# Detection by path

_OFFICE_SUFFIXES = {
    ".xlsx": MovraInputFormat.XLSX,
    ".docx": MovraInputFormat.DOCX,
    ".pptx": MovraInputFormat.PPTX,
}
_NAME_ONLY_SUFFIXES = {
    ".movra": MovraInputFormat.MOVRA,
    ".csv": MovraInputFormat.CSV,
    ".html": MovraInputFormat.HTML,
    ".htm": MovraInputFormat.HTML,
    ".po": MovraInputFormat.PO,
    ".pot": MovraInputFormat.PO,
    ".idml": MovraInputFormat.IDML,
}
_ROOT_FORMATS = {
    "tmx": MovraInputFormat.TMX,
    "xliff": MovraInputFormat.XLIFF,
    "html": MovraInputFormat.HTML,
}


def detect_format(filepath: str | os.PathLike[str]) -> MovraInputFormat:
    """The input format of the file at `filepath`; raises ValueError when it has none."""
    path = Path(filepath)
    refuse_special_file(path)
    suffix = path.suffix.lower()
    found = _NAME_ONLY_SUFFIXES.get(suffix)
    if found is not None:
        return found
    office = _OFFICE_SUFFIXES.get(suffix)
    if office is not None:
        return _office_path_format(path, office)
    if suffix in _MACRO_ENABLED_OFFICE_SUFFIXES:
        raise ValueError(_MACRO_FILE.format(path=path))
    if suffix == ".json":
        if _path_has_movra_json_schema(path):
            return MovraInputFormat.MOVRA_JSON
        if _path_has_movra_magic(path):
            return MovraInputFormat.MOVRA
        return MovraInputFormat.JSON_I18N
    if _path_has_movra_magic(path):
        return MovraInputFormat.MOVRA
    try:
        stream = open(path, "rb")  # noqa: SIM115 - closed below
    except FileNotFoundError:
        raise ValueError(_UNDETECTED_FILE.format(path=path)) from None
    with stream:
        try:
            for _event, element in iterparse_safe(stream, ("start",)):
                return _format_from_root(local_name(element.tag))
        except Exception:
            pass  # not XML, no element, or a root outside the table
    raise ValueError(_UNDETECTED_FILE.format(path=path))


def _format_from_root(root_name: str) -> MovraInputFormat:
    found = _ROOT_FORMATS.get(root_name.lower())
    if found is None:
        raise ValueError(_UNSUPPORTED_ROOT.format(name=root_name))
    return found


def _path_has_movra_magic(path: os.PathLike[str] | str) -> bool:
    """Whether the first significant line of the file begins with "@movra"."""
    try:
        with open(path, "rb") as stream:
            while True:
                line = stream.readline(_MOVRA_MAX_LINE_BYTES + 2)
                if not line:
                    return False
                if line.endswith(b"\n"):
                    line = line[:-1]
                if len(line) > _MOVRA_MAX_LINE_BYTES:
                    return False
                line = line.rstrip(b"\r ")
                if not line or line.lstrip(b" \t").startswith(b"#"):
                    continue
                return line.startswith(b"@movra")
    except OSError:
        return False


# ---------------------------------------------------------------------------
# ZIP central directory, counted without building it

_END_RECORD = struct.Struct("<4s4H2LH")
_END_RECORD_SIGNATURE = b"PK\x05\x06"
_ZIP64_LOCATOR = struct.Struct("<4sLQL")
_ZIP64_LOCATOR_SIGNATURE = b"PK\x06\x07"
_ZIP64_END_RECORD = struct.Struct("<4sQ2H2L4Q")
_ZIP64_END_RECORD_SIGNATURE = b"PK\x06\x06"
_CENTRAL_HEADER = struct.Struct("<4s4B4HL2L5H2L")
_CENTRAL_HEADER_SIGNATURE = b"PK\x01\x02"
_END_RECORD_SEARCH_BYTES = 1 << 16  # as zipfile searches: the longest comment and one byte
_CENTRAL_WALK_CHUNK = 1 << 16


@functools.cache
def _unreadable_zip() -> tuple[type[BaseException], ...]:
    """Errors of an archive that cannot be read.

    Damaged structure, I/O, corrupt member data, a member name flagged as UTF-8 that is
    not, a member needing a newer ZIP version or an unknown compression.
    """
    import lzma
    import zipfile

    return (
        NotImplementedError,
        zipfile.BadZipFile,
        OSError,
        zlib.error,
        lzma.LZMAError,
        EOFError,
        UnicodeDecodeError,
    )


def _central_directory_span(stream: IO[bytes]) -> tuple[int, int] | None:
    """Start and size of the central directory as `zipfile` locates it, or None."""
    stream.seek(0, os.SEEK_END)
    file_size = stream.tell()
    if file_size < _END_RECORD.size:
        return None
    stream.seek(file_size - _END_RECORD.size)
    record = stream.read(_END_RECORD.size)
    location = file_size - _END_RECORD.size
    if not (record[:4] == _END_RECORD_SIGNATURE and record[-2:] == b"\0\0"):
        # An archive comment follows the record: search the last 64 KiB for it.
        search_start = max(location - _END_RECORD_SEARCH_BYTES, 0)
        stream.seek(search_start)
        tail = stream.read()
        found = tail.rfind(_END_RECORD_SIGNATURE)
        if found < 0:
            return None
        record = tail[found : found + _END_RECORD.size]
        if len(record) != _END_RECORD.size:
            return None
        location = search_start + found
    fields = _END_RECORD.unpack(record)
    size, offset = fields[5], fields[6]
    concat = location - size - offset
    locator_at = location - _ZIP64_LOCATOR.size
    if locator_at >= 0:
        stream.seek(locator_at)
        locator = stream.read(_ZIP64_LOCATOR.size)
        if len(locator) == _ZIP64_LOCATOR.size and locator[:4] == _ZIP64_LOCATOR_SIGNATURE:
            _signature, disk, _relative, disks = _ZIP64_LOCATOR.unpack(locator)
            end64_at = locator_at - _ZIP64_END_RECORD.size
            if disk != 0 or disks > 1 or end64_at < 0:
                return None
            stream.seek(end64_at)
            end64 = stream.read(_ZIP64_END_RECORD.size)
            if len(end64) == _ZIP64_END_RECORD.size and end64[:4] == _ZIP64_END_RECORD_SIGNATURE:
                fields64 = _ZIP64_END_RECORD.unpack(end64)
                size, offset = fields64[8], fields64[9]
                concat = location - size - offset - _ZIP64_END_RECORD.size - _ZIP64_LOCATOR.size
    start = offset + concat
    if start < 0:
        return None
    return start, size


def _central_directory_entries(stream: IO[bytes], limit: int) -> int:
    """Entries of the central directory, counted up to `limit` + 1 by their fixed headers."""
    span = _central_directory_span(stream)
    if span is None:
        return 0
    start, size = span
    stream.seek(start)
    unread = size
    buffer = b""
    position = 0
    count = 0
    while count <= limit:
        if len(buffer) - position < _CENTRAL_HEADER.size:
            more = stream.read(min(unread, _CENTRAL_WALK_CHUNK))
            unread -= len(more)
            buffer = buffer[position:] + more
            position = 0
            if len(buffer) < _CENTRAL_HEADER.size:
                break
        header = _CENTRAL_HEADER.unpack_from(buffer, position)
        if header[0] != _CENTRAL_HEADER_SIGNATURE:
            break
        count += 1
        position += _CENTRAL_HEADER.size + header[12] + header[13] + header[14]
        if position > len(buffer):
            skip = min(position - len(buffer), unread)
            stream.seek(skip, os.SEEK_CUR)
            unread -= skip
            buffer = b""
            position = 0
    return count


def _check_entry_count(stream: IO[bytes], message: str, error: type[ValueError]) -> None:
    if _central_directory_entries(stream, _ZIP_PROBE_MAX_ENTRIES) > _ZIP_PROBE_MAX_ENTRIES:
        raise error(message.format(limit=_ZIP_PROBE_MAX_ENTRIES))


def _member_name(entry: zipfile.ZipInfo) -> str:
    """The entry's name with forward slashes, as the package readers know it."""
    return entry.filename.replace("\\", "/")


def _is_macro_project(lowered_name: str) -> bool:
    return lowered_name == "vbaproject.bin" or lowered_name.endswith("/vbaproject.bin")


# ---------------------------------------------------------------------------
# Office package probe


def _office_path_format(path: Path, expected: MovraInputFormat) -> MovraInputFormat:
    """Screen a file whose suffix names an Office format; the suffix decides the format."""
    import zipfile

    try:
        with open(path, "rb") as stream:
            _check_entry_count(stream, _OFFICE_ENTRY_LIMIT, ValueError)
            with zipfile.ZipFile(stream) as archive:
                entries = archive.infolist()
                if len(entries) > _ZIP_PROBE_MAX_ENTRIES:
                    raise ValueError(_OFFICE_ENTRY_LIMIT.format(limit=_ZIP_PROBE_MAX_ENTRIES))
                lowered = [_member_name(entry).lower() for entry in entries]
                if any(_is_macro_project(name) for name in lowered):
                    raise ValueError(_MACRO_FILE.format(path=path))
                content_types = [
                    entry
                    for entry, name in zip(entries, lowered, strict=True)
                    if name == "[content_types].xml"
                ]
                if not content_types:
                    return expected
                if len(content_types) > 1:
                    raise ValueError(_DUPLICATE_CONTENT_TYPES)
                entry = content_types[0]
                if entry.file_size > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
                    raise ValueError(_CONTENT_TYPES_TOO_LARGE)
                with archive.open(entry) as member:
                    text = member.read(_ZIP_PROBE_MAX_CONTENT_TYPES_BYTES + 1)
                if len(text) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
                    raise ValueError(_CONTENT_TYPES_TOO_LARGE)
                if b"macroenabled" in text.lower():
                    raise ValueError(_MACRO_FILE.format(path=path))
                return expected
    except _unreadable_zip():
        return expected


_MAIN_PARTS = (
    ("word/document.xml", MovraInputFormat.DOCX),
    ("ppt/presentation.xml", MovraInputFormat.PPTX),
    ("xl/workbook.xml", MovraInputFormat.XLSX),
)
_MAIN_CONTENT_TYPES = (
    (b"wordprocessingml.document.main+xml", MovraInputFormat.DOCX),
    (b"presentationml.presentation.main+xml", MovraInputFormat.PPTX),
    (b"spreadsheetml.sheet.main+xml", MovraInputFormat.XLSX),
)


def _detect_zip_office_format(archive: zipfile.ZipFile, names: set[str]) -> MovraInputFormat | None:
    """The Office format of an open archive from its member names and content types."""
    stored = {name.lower(): name for name in names}
    # The member names are tested before the content-types part is read, so that a
    # padded or damaged part cannot hide a macro project.
    if any(_is_macro_project(name) for name in stored):
        raise _MacroEnabledOfficeError(_MACRO_BYTES)
    content_types = b""
    name = stored.get("[content_types].xml")
    if name is not None:
        try:
            with archive.open(name) as member:
                text = member.read(_ZIP_PROBE_MAX_CONTENT_TYPES_BYTES + 1)
        except Exception:
            return None
        if len(text) > _ZIP_PROBE_MAX_CONTENT_TYPES_BYTES:
            return None
        content_types = text.lower()
    if b"macroenabled" in content_types:
        raise _MacroEnabledOfficeError(_MACRO_BYTES)
    for part, found in _MAIN_PARTS:
        if part in stored:
            return found
    if not content_types:
        return None
    for content_type, found in _MAIN_CONTENT_TYPES:
        if content_type in content_types:
            return found
    return None


# ---------------------------------------------------------------------------
# Native JSON shape probe

_Token = tuple[str, str | None]

_JSON_STRUCTURAL = frozenset("{}[]:,")
_JSON_PRIMITIVE_START = frozenset("-0123456789tfn")
_NON_WHITESPACE = re.compile(r"\S")
_STRING_RUN = re.compile(r'[^"\\]+')
_PRIMITIVE_RUN = re.compile(r"[^\s{}\[\]:,]+")
_NEEDS_DECODING = re.compile(r"[\x00-\x1f\\]")

# Skipped containers are first offered whole to the C decoder, over a window of the
# stream of at most this many characters; what it refuses is read token by token.
_BULK_WINDOW_CHARS = 65536
_BULK_LOW_WATER_CHARS = 16384


def _refuse_constant(name: str) -> Any:
    raise ValueError(name)


_BULK_DECODER = json.JSONDecoder(parse_constant=_refuse_constant)
_NO_HELD_READ = object()


class _FailedRead:
    """A read of the bulk window that raised, kept to be raised where the walk reads."""

    __slots__ = ("error",)

    def __init__(self, error: Exception) -> None:
        self.error = error


class _JsonTokenReader:
    """Bounded JSON tokenizer: tokens of a text stream read in chunks, nothing built."""

    __slots__ = ("_stream", "_buffer", "_offset", "_held_read")

    def __init__(self, stream: IO[str]) -> None:
        self._stream = stream
        self._buffer = ""
        self._offset = 0
        # The read that ended a bulk window early (an error, a result that is not text,
        # or the end of input), handed to the token walk when it reaches that read: the
        # stream sees the same reads in the same order, only some of them sooner.
        self._held_read: Any = _NO_HELD_READ

    def next_token(self) -> _Token:
        character = self._read_non_whitespace()
        if character is None:
            raise _JsonProbeError("Unexpected end of JSON input")
        if character in _JSON_STRUCTURAL:
            return (character, None)
        if character == '"':
            return ("string", self._read_string())
        if character in _JSON_PRIMITIVE_START:
            self._read_primitive()
            return ("primitive", None)
        raise _JsonProbeError(f"Unexpected JSON character: {character!r}")

    def _read_non_whitespace(self) -> str | None:
        while True:
            character = self._read_character()
            if character is None or not character.isspace():
                return character
            found = _NON_WHITESPACE.search(self._buffer, self._offset)
            self._offset = found.start() if found is not None else len(self._buffer)

    def _read_character(self) -> str | None:
        if self._offset >= len(self._buffer):
            chunk = self._held_read
            if chunk is _NO_HELD_READ:
                chunk = self._stream.read(_JSON_PROBE_CHUNK_CHARS)
            else:
                self._held_read = _NO_HELD_READ
                if isinstance(chunk, _FailedRead):
                    raise chunk.error
            if not isinstance(chunk, str):
                raise TypeError(_STREAM_TYPE.format(got=type(chunk).__name__))
            self._buffer = chunk
            self._offset = 0
            if not chunk:
                return None
        character = self._buffer[self._offset]
        self._offset += 1
        return character

    def _unread_character(self) -> None:
        if self._offset == 0:
            raise _JsonProbeError("Cannot unread past the JSON probe buffer")
        self._offset -= 1

    def _read_string(self) -> str | None:
        captured = ['"']
        enabled = True
        while True:
            run = _STRING_RUN.match(self._buffer, self._offset)
            if run is not None:
                if enabled:
                    enabled = self._capture(captured, run.group(), enabled)
                self._offset = run.end()
            character = self._read_character()
            if character is None:
                raise _JsonProbeError("Unterminated JSON string")
            enabled = self._capture(captured, character, enabled)
            if character == '"':
                if not enabled:
                    return None
                literal = "".join(captured)
                if _NEEDS_DECODING.search(literal) is None:
                    return literal[1:-1]  # no escape and no control character: as written
                try:
                    decoded: str = json.loads(literal)
                except ValueError:
                    raise _JsonProbeError("Invalid JSON string") from None
                return decoded
            if character == "\\":
                escaped = self._read_character()
                if escaped is None:
                    raise _JsonProbeError("Unterminated JSON escape")
                enabled = self._capture(captured, escaped, enabled)
                if escaped == "u":
                    for _ in range(4):
                        digit = self._read_character()
                        if digit is None:
                            raise _JsonProbeError("Unterminated JSON unicode escape")
                        enabled = self._capture(captured, digit, enabled)

    def _capture(self, captured: list[str], character: str, enabled: bool) -> bool:
        # `character` may be a run of several characters: the run is kept only when all
        # of it fits, exactly as if its characters came one by one.
        if not enabled:
            return False
        if len(captured) + len(character) > _JSON_PROBE_CAPTURE_CHARS:
            captured.clear()
            return False
        captured.extend(character)
        return True

    def _read_primitive(self) -> None:
        while True:
            run = _PRIMITIVE_RUN.match(self._buffer, self._offset)
            if run is not None:
                self._offset = run.end()
            character = self._read_character()
            if character is None or character.isspace():
                return
            if character in _JSON_STRUCTURAL:
                self._unread_character()
                return

    def _skip_container(self, depth: int) -> bool:
        """Skip the object or array just opened in one decode, when the decoder takes it.

        The decoder accepts a subset of what the token walk accepts, so its success is the
        walk's success; the bracket count bounds the nesting by `_JSON_PROBE_MAX_DEPTH`.
        """
        start = self._offset - 1
        if start < 0 or self._buffer[start] not in "{[":
            return False
        if len(self._buffer) - start < _BULK_LOW_WATER_CHARS:
            start = self._fill_window(start)
        while True:
            try:
                _value, end = _BULK_DECODER.raw_decode(self._buffer, start)
            except (ValueError, RecursionError):
                end = -1
            if end >= 0:
                brackets = self._buffer.count("{", start, end) + self._buffer.count("[", start, end)
                if depth + brackets > _JSON_PROBE_MAX_DEPTH:
                    return False
                self._offset = end
                return True
            held = len(self._buffer) - start
            if held >= _BULK_WINDOW_CHARS:
                return False
            start = self._fill_window(start)
            if len(self._buffer) - start == held:
                return False

    def _fill_window(self, start: int) -> int:
        """Drop what lies before `start` and read chunks until the window is full."""
        pieces = [self._buffer[start:]]
        held = len(pieces[0])
        while held < _BULK_WINDOW_CHARS and self._held_read is _NO_HELD_READ:
            chunk: Any
            try:
                chunk = self._stream.read(_JSON_PROBE_CHUNK_CHARS)
            except Exception as error:
                chunk = _FailedRead(error)
            if not isinstance(chunk, str) or not chunk:
                self._held_read = chunk
                break
            pieces.append(chunk)
            held += len(chunk)
        self._buffer = "".join(pieces)
        self._offset -= start
        return 0


def _expect_json_token(reader: _JsonTokenReader, expected: str) -> None:
    if reader.next_token()[0] != expected:
        raise _JsonProbeError(f"Expected JSON token {expected!r}")


def _skip_json_value(reader: _JsonTokenReader, first: _Token, depth: int) -> None:
    if depth > _JSON_PROBE_MAX_DEPTH:
        raise _JsonProbeError("JSON probe nesting limit exceeded")
    kind = first[0]
    if kind in ("string", "primitive"):
        return
    if kind == "{":
        if reader._skip_container(depth):
            return
        token = reader.next_token()
        if token[0] == "}":
            return
        while True:
            if token[0] != "string":
                raise _JsonProbeError("Expected a JSON object key")
            _expect_json_token(reader, ":")
            _skip_json_value(reader, reader.next_token(), depth + 1)
            token = reader.next_token()
            if token[0] == "}":
                return
            if token[0] != ",":
                raise _JsonProbeError("Expected a JSON object separator")
            token = reader.next_token()
    if kind == "[":
        if reader._skip_container(depth):
            return
        token = reader.next_token()
        if token[0] == "]":
            return
        while True:
            _skip_json_value(reader, token, depth + 1)
            token = reader.next_token()
            if token[0] == "]":
                return
            if token[0] != ",":
                raise _JsonProbeError("Expected a JSON array separator")
            token = reader.next_token()
    raise _JsonProbeError("Expected a JSON value")


def _probe_movra_unit(reader: _JsonTokenReader, first: _Token, *, consume_all: bool) -> bool:
    if first[0] != "{":
        _skip_json_value(reader, first, 2)
        return False
    token = reader.next_token()
    if token[0] == "}":
        return False
    has_source = False
    while True:
        if token[0] != "string":
            raise _JsonProbeError("Expected a Movra unit field")
        name = token[1]
        _expect_json_token(reader, ":")
        value = reader.next_token()
        if name == "source" and value[0] == "string":
            if not consume_all:
                return True
            has_source = True
        else:
            if name == "source":
                has_source = False
            _skip_json_value(reader, value, 3)
        token = reader.next_token()
        if token[0] == "}":
            return has_source
        if token[0] != ",":
            raise _JsonProbeError("Expected a Movra unit field separator")
        token = reader.next_token()


def _probe_movra_data(reader: _JsonTokenReader, first: _Token, *, consume_all: bool) -> bool:
    if first[0] != "{":
        _skip_json_value(reader, first, 1)
        return False
    token = reader.next_token()
    if token[0] == "}":
        return True
    if token[0] != "string":
        raise _JsonProbeError("Expected a Movra unit identifier")
    _expect_json_token(reader, ":")
    verdict = _probe_movra_unit(reader, reader.next_token(), consume_all=consume_all)
    if not consume_all:
        return verdict
    token = reader.next_token()
    while token[0] == ",":
        if reader.next_token()[0] != "string":
            raise _JsonProbeError("Expected a Movra unit identifier")
        _expect_json_token(reader, ":")
        _skip_json_value(reader, reader.next_token(), 2)
        token = reader.next_token()
    if token[0] != "}":
        raise _JsonProbeError("Expected the end of the Movra data object")
    return verdict


def _is_movra_json_stream(stream: IO[str]) -> bool:
    """Whether the text holds a native JSON document; never raises for malformed JSON."""
    try:
        reader = _JsonTokenReader(stream)
        if reader.next_token()[0] != "{":
            return False
        token = reader.next_token()
        if token[0] == "}":
            return False
        has_locale = False
        data_verdict: bool | None = None
        while True:
            if token[0] != "string":
                raise _JsonProbeError("Expected a JSON object key")
            name = token[1]
            _expect_json_token(reader, ":")
            value = reader.next_token()
            if name == "source_locale":
                has_locale = value[0] == "string"
                if not has_locale:
                    _skip_json_value(reader, value, 1)
                if data_verdict is not None:
                    return has_locale and data_verdict
            elif name == "data":
                if has_locale:
                    return _probe_movra_data(reader, value, consume_all=False)
                data_verdict = _probe_movra_data(reader, value, consume_all=True)
            else:
                _skip_json_value(reader, value, 1)
            token = reader.next_token()
            if token[0] == "}":
                return has_locale and data_verdict is True
            if token[0] != ",":
                raise _JsonProbeError("Expected a JSON object separator")
            token = reader.next_token()
    except (_JsonProbeError, OSError, UnicodeError):
        return False


def _path_has_movra_json_schema(path: os.PathLike[str] | str) -> bool:
    """Whether the file holds a native JSON document; False when it cannot be read."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as stream:
            return _is_movra_json_stream(stream)
    except (OSError, UnicodeError):
        return False


# ---------------------------------------------------------------------------
# Detection from bytes

_ASCII_WHITESPACE = b"\t\n\x0b\x0c\r "
_ZIP_SIGNATURE = b"PK\x03\x04"
_XML_NAME_FORMATS = {
    "tmx": MovraInputFormat.TMX,
    "xliff": MovraInputFormat.XLIFF,
    "html": MovraInputFormat.HTML,
    "head": MovraInputFormat.HTML,
    "body": MovraInputFormat.HTML,
    "p": MovraInputFormat.HTML,
    "div": MovraInputFormat.HTML,
}


def _first_significant_line(data: bytes) -> bytes:
    """The first line that is neither blank nor a comment, right-stripped; b"" if none."""
    start = 0
    while start < len(data):
        end = data.find(b"\n", start)
        line = data[start:] if end < 0 else data[start:end]
        line = line.rstrip(b"\r ")
        if line and not line.lstrip(b" \t").startswith(b"#"):
            return line
        if end < 0:
            break
        start = end + 1
    return b""


def detect_format_from_bytes(data: bytes) -> MovraInputFormat:
    """The input format of a byte string, decided by its content alone."""
    if not isinstance(data, bytes):
        raise TypeError(_BYTES_TYPE.format(got=type(data).__name__))
    if _first_significant_line(data).startswith(b"@movra"):
        return MovraInputFormat.MOVRA
    opening = data[:4000]
    transcoded = utf16_as_utf8(opening)
    if transcoded is not opening:
        # UTF-16 markup (a byte-order mark, or "<?" with zero bytes). The parser reads
        # the bytes as they are, as for files: the UTF-8 copy keeps a declaration of
        # "UTF-16" that it would refuse. The text markers are read from the copy.
        found = _markup_format(data, transcoded[:1000].lstrip(_ASCII_WHITESPACE))
        if found is not None:
            return found
    head = data[:1000].lstrip(_ASCII_WHITESPACE)
    if not head:
        raise ValueError(_EMPTY_BYTES)
    if head.startswith(b"{"):
        with io.TextIOWrapper(io.BytesIO(data), encoding="utf-8-sig", newline="") as stream:
            if _is_movra_json_stream(stream):
                return MovraInputFormat.MOVRA_JSON
            return MovraInputFormat.JSON_I18N
    if head.startswith(_ZIP_SIGNATURE):
        try:
            found = _zip_bytes_format(data)
        except _MacroEnabledOfficeError as error:
            raise ValueError(str(error)) from None
        except _ZipProbeLimitError as error:
            raise ValueError(str(error)) from None
        except Exception:
            pass  # not a readable archive: the content markers below decide
        else:
            if found is None:
                raise ValueError(_UNDETECTED_ZIP_BYTES)
            return found
    if head.startswith(b"<"):
        found = _markup_format(data, head)
        if found is not None:
            return found
    if b"msgid" in head:
        return MovraInputFormat.PO
    if b"," in head or b";" in head or b"\t" in head:
        return MovraInputFormat.CSV
    raise ValueError(_UNDETECTED_BYTES)


def _markup_format(data: bytes, head: bytes) -> MovraInputFormat | None:
    """The format of markup whose opening ``head`` starts with "<": a known element,
    else the HTML markers; None when neither decides."""
    if not head.startswith(b"<"):
        return None
    found = _xml_element_format(data)
    if found is not None:
        return found
    lowered = head.lower()
    if b"<!doctype html" in lowered or b"<html" in lowered:
        return MovraInputFormat.HTML
    return None


def _zip_bytes_format(data: bytes) -> MovraInputFormat | None:
    import zipfile

    stream = io.BytesIO(data)
    _check_entry_count(stream, _ZIP_BYTES_ENTRY_LIMIT, _ZipProbeLimitError)
    with zipfile.ZipFile(stream) as archive:
        entries = archive.infolist()
        if len(entries) > _ZIP_PROBE_MAX_ENTRIES:
            raise _ZipProbeLimitError(_ZIP_BYTES_ENTRY_LIMIT.format(limit=_ZIP_PROBE_MAX_ENTRIES))
        names = {_member_name(entry) for entry in entries}
        found = _detect_zip_office_format(archive, names)
        if found is None and any(name.startswith("Stories/") for name in names):
            found = MovraInputFormat.IDML
        return found


def _xml_element_format(data: bytes) -> MovraInputFormat | None:
    """The format named by the first known element of the document, in document order."""
    try:
        for _event, element in iterparse_safe(io.BytesIO(data), ("start",)):
            found = _XML_NAME_FORMATS.get(local_name(element.tag).lower())
            if found is not None:
                return found
            # Every earlier sibling is complete by now: drop it, so that only the open
            # elements (and what the parser has read ahead) stay in memory.
            parent = element.getparent()
            if parent is not None:
                while element.getprevious() is not None:
                    del parent[0]
    except Exception:
        pass  # malformed XML ends the scan; the text markers decide
    return None


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"lzma": ("lzma", None), "zipfile": ("zipfile", None)})
