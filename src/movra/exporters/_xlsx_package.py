"""The source package of XLSX regeneration: bounded streams, preflight, parts, shared strings.

Nothing of a package is trusted before it is checked. `_open_xlsx_package` counts the
central-directory entries from the end records before `zipfile` loads the directory;
`_preflight_xlsx_package` checks every record (names, sizes, ratios, links,
encryption) before any member is decompressed. Members are then opened only by their
records and read through `_BoundedReader`, which never hands out more than the declared
size; small parts are read whole, the shared-string table is spooled to a private
SQLite database on its first lookup (`_SharedStringStore`).
"""

from __future__ import annotations

import contextlib
import os
import stat
from collections import OrderedDict
from collections.abc import Iterator, Mapping
from pathlib import Path
from types import MappingProxyType, TracebackType
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports
from movra.exporters._xml_rewrite import _clear_emitted_element
from movra.format_detection import _central_directory_entries
from movra.io.atomic import raise_if_cancelled
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.parsers.tmx.xml_utils import _parse_fragment, etree, iterparse_safe
from movra.parsers.xlsx.workbook import _PART_UNREADABLE, _decode_escapes, open_package

if TYPE_CHECKING:
    import sqlite3
    import zipfile


_Cancellation = Any

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"

_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_SHARED_STRINGS_XML_BYTES = 536870912
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096
_COPY_BUFFER_BYTES = 1048576

_MAX_SHARED_STRINGS = 10000000
_MAX_CELL_CHARACTERS = 32767
_SHARED_STRING_CACHE_ENTRIES = 256
# A lookup from the spool that moves forward by at most the span from the one before it
# reads the entries after its own with it.
_SHARED_STRING_READ_AHEAD = 128
_SHARED_STRING_AHEAD_SPAN = 512
_SHARED_STRING_BATCH = 1000

SHARED_STRINGS_MEMBER = "xl/sharedStrings.xml"
_ENCRYPTED_FLAG = 0x1

_READ_LIMIT = "{label} exceeds its decompression limit"
_WRITE_LIMIT = "{label} exceeds its output size limit"
_PACKAGE_TOO_LARGE = "XLSX package exceeds its compressed size limit"
_TOO_MANY_ENTRIES = f"XLSX package has more than {_MAX_ZIP_ENTRIES} ZIP entries"
_UNSAFE_NAME = "unsafe XLSX ZIP entry: {name!r}"
_DUPLICATE_ENTRY = "duplicate XLSX ZIP entry: {name}"
_ENCRYPTED_ENTRY = "encrypted XLSX ZIP entries are not supported"
_LINK_ENTRY = "symbolic-link XLSX ZIP entry is not supported: {name}"
_DIRECTORY_WITH_DATA = "XLSX directory entry contains data: {name}"
_ENTRY_TOO_LARGE = "XLSX ZIP entry exceeds its size limit: {name}"
_SHARED_STRINGS_TOO_LARGE = "XLSX sharedStrings.xml exceeds its decompression limit"
_PACKAGE_DECOMPRESSES_TOO_LARGE = "XLSX package exceeds its decompression limit"
_SUSPICIOUS_RATIO = "suspicious compression ratio in XLSX ZIP entry: {name}"
_MISSING_MEMBER = "XLSX package is missing required member: {name}"
_SIZE_MISMATCH = "{label} size does not match its directory record"
_TOO_MANY_SHARED_STRINGS = "XLSX sharedStrings.xml has more than {limit} entries"
_SHARED_STRINGS_SIZE_MISMATCH = "XLSX sharedStrings.xml size does not match its directory record"
_SHARED_STRING_UNRESOLVED = "XLSX shared-string index {index} does not resolve"
_CELL_TOO_LONG = f"{{label}} exceeds Excel's {_MAX_CELL_CHARACTERS}-character limit"

_SHARED_STRINGS_LABEL = "XLSX sharedStrings.xml"
_SPOOL_PREFIX = "movra-xlsx-regen-"
_SPOOL_NAME = "shared-strings.sqlite3"
_CREATE_TABLE = "CREATE TABLE strings (position INTEGER PRIMARY KEY, value TEXT NOT NULL)"
_INSERT = "INSERT INTO strings(position, value) VALUES (?, ?)"
_SELECT = "SELECT value FROM strings WHERE position = ?"
_SELECT_AHEAD = "SELECT position, value FROM strings WHERE position >= ? ORDER BY position LIMIT ?"

_TAG_SI = "{" + SHEET_NS + "}si"
_TAG_T = "{" + SHEET_NS + "}t"
_TAG_RPH = "{" + SHEET_NS + "}rPh"


# ---------------------------------------------------------------------------
# Bounded member streams


class _BinaryReader(Protocol):
    def read(self, size: int = -1, /) -> bytes: ...


class _BinaryWriter(Protocol):
    def write(self, value: bytes, /) -> int: ...


class _BoundedReader:
    """A byte stream that delivers at most ``limit`` bytes and fails on the byte after."""

    __slots__ = ("_stream", "_limit", "_label", "_cancellation", "bytes_read")

    def __init__(
        self, stream: _BinaryReader, limit: int, label: str, cancellation: _Cancellation | None
    ) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_read = 0

    def read(self, size: int = -1) -> bytes:
        raise_if_cancelled(self._cancellation)
        # One byte past the limit lets the crossing read see that the stream is too long.
        allowance = self._limit - self.bytes_read + 1
        request = allowance if size < 0 else min(size, allowance)
        chunk = self._stream.read(max(request, 0))
        self.bytes_read += len(chunk)
        if self.bytes_read > self._limit:
            raise ValueError(_READ_LIMIT.format(label=self._label))
        return chunk


class _BoundedWriter:
    """A byte stream that refuses any write carrying its total past ``limit`` bytes."""

    __slots__ = ("_stream", "_limit", "_label", "_cancellation", "bytes_written")

    def __init__(
        self, stream: _BinaryWriter, limit: int, label: str, cancellation: _Cancellation | None
    ) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_written = 0

    def write(self, value: bytes) -> int:
        raise_if_cancelled(self._cancellation)
        if self.bytes_written + len(value) > self._limit:
            raise ValueError(_WRITE_LIMIT.format(label=self._label))
        written = self._stream.write(value)
        self.bytes_written += written
        return written


# ---------------------------------------------------------------------------
# Package preflight and member reading


@contextlib.contextmanager
def _open_xlsx_package(source_path: Path) -> Iterator[zipfile.ZipFile]:
    """The package open for reading, its size and entry count checked first.

    `zipfile` builds the whole central directory when it opens an archive, so a package
    of countless tiny entries is refused from its end records before that.
    """
    with open(source_path, "rb") as stream:
        if os.fstat(stream.fileno()).st_size > _MAX_COMPRESSED_BYTES:
            raise ValueError(_PACKAGE_TOO_LARGE)
        if _central_directory_entries(stream, _MAX_ZIP_ENTRIES) > _MAX_ZIP_ENTRIES:
            raise ValueError(_TOO_MANY_ENTRIES)
        stream.seek(0)
        with open_package(stream) as archive:
            yield archive


def _validate_xlsx_member_name(name: str) -> None:
    """Refuse an empty, overlong, absolute, drive or backslash name, or one with empty, . or .. parts."""
    trimmed = name[:-1] if name.endswith("/") else name
    if (
        not trimmed
        or len(name.encode("utf-8", "surrogatepass")) > _MAX_MEMBER_NAME_BYTES
        or name.startswith("/")
        or "\\" in name
        or "\x00" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in trimmed.split("/"))
    ):
        raise ValueError(_UNSAFE_NAME.format(name=name))


def _preflight_xlsx_package(
    source_path: os.PathLike[str] | str, archive: zipfile.ZipFile
) -> tuple[tuple[zipfile.ZipInfo, ...], Mapping[str, zipfile.ZipInfo]]:
    """The directory records in order and by name, after checking them all; reads no member."""
    if os.stat(source_path).st_size > _MAX_COMPRESSED_BYTES:
        raise ValueError(_PACKAGE_TOO_LARGE)
    infos = tuple(archive.infolist())
    if len(infos) > _MAX_ZIP_ENTRIES:
        raise ValueError(_TOO_MANY_ENTRIES)
    entries: dict[str, zipfile.ZipInfo] = {}
    compressed_total = 0
    uncompressed_total = 0
    for info in infos:
        name = info.filename
        _validate_xlsx_member_name(name)
        if name in entries:
            raise ValueError(_DUPLICATE_ENTRY.format(name=name))
        entries[name] = info
        if info.flag_bits & _ENCRYPTED_FLAG:
            raise ValueError(_ENCRYPTED_ENTRY)
        if stat.S_ISLNK(info.external_attr >> 16):
            raise ValueError(_LINK_ENTRY.format(name=name))
        size = info.file_size
        compressed = info.compress_size
        if info.is_dir() and (size or compressed):
            raise ValueError(_DIRECTORY_WITH_DATA.format(name=name))
        if size > _MAX_MEMBER_BYTES:
            raise ValueError(_ENTRY_TOO_LARGE.format(name=name))
        if name == SHARED_STRINGS_MEMBER and size > _MAX_SHARED_STRINGS_XML_BYTES:
            raise ValueError(_SHARED_STRINGS_TOO_LARGE)
        compressed_total += compressed
        uncompressed_total += size
        if compressed_total > _MAX_COMPRESSED_BYTES:
            raise ValueError(_PACKAGE_TOO_LARGE)
        if uncompressed_total > _MAX_UNCOMPRESSED_BYTES:
            raise ValueError(_PACKAGE_DECOMPRESSES_TOO_LARGE)
        if size and (not compressed or size / compressed > _MAX_COMPRESSION_RATIO):
            raise ValueError(_SUSPICIOUS_RATIO.format(name=name))
    return infos, MappingProxyType(entries)


def _required_xlsx_member(entries: Mapping[str, zipfile.ZipInfo], name: str) -> zipfile.ZipInfo:
    info = entries.get(name)
    if info is None or info.is_dir():
        raise ValueError(_MISSING_MEMBER.format(name=name))
    return info


def _read_xlsx_member(
    archive: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    limit: int,
    label: str,
    cancellation: _Cancellation | None,
) -> bytes:
    """A member's whole content, never decompressed past its declared size."""
    declared = info.file_size
    if declared > limit:
        raise ValueError(_READ_LIMIT.format(label=label))
    buffer = bytearray()
    with archive.open(info) as member:
        reader = _BoundedReader(member, min(declared, limit), label, cancellation)
        while chunk := reader.read(_COPY_BUFFER_BYTES):
            buffer += chunk
        if reader.bytes_read != declared:
            raise ValueError(_SIZE_MISMATCH.format(label=label))
    return bytes(buffer)


@contextlib.contextmanager
def _parsing_part(name: str) -> Iterator[None]:
    """Inside: what the XML parser refuses in the part ``name`` is a ValueError naming the
    part in the parser's words, as the readers name it."""
    try:
        yield
    except etree.XMLSyntaxError as error:
        raise ValueError(_PART_UNREADABLE.format(name=name, cause=error.msg)) from error


def _parse_bounded_xml_member(
    archive: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    limit: int,
    label: str,
    cancellation: _Cancellation | None,
) -> Any:
    """The root element of a member read whole and parsed without entities, DTD or network."""
    data = _read_xlsx_member(archive, info, limit, label, cancellation)
    with _parsing_part(info.filename):
        return _parse_fragment(data)


# ---------------------------------------------------------------------------
# Shared-string store


def _validate_cell_text(value: str, label: str) -> None:
    if len(value) > _MAX_CELL_CHARACTERS:
        raise ValueError(_CELL_TOO_LONG.format(label=label))


_MAX_SQLITE_INTEGER = 2**63 - 1


class _SharedStringStore:
    """The package's shared strings by index, read on the first lookup: held in memory
    up to the spool's budget, past it in the spool's database.

    A failed load closes the store and is not tried again; the error reaches the first
    lookup's caller.
    """

    __slots__ = (
        "_archive",
        "_info",
        "_cancellation",
        "_spool",
        "_held",
        "_connection",
        "_cursor",
        "_cache",
        "_loaded",
        "_count",
        "_ahead",
        "_last_read",
    )

    def __init__(
        self,
        archive: zipfile.ZipFile,
        info: zipfile.ZipInfo | None,
        cancellation: _Cancellation | None,
    ) -> None:
        self._archive = archive
        self._info = info
        self._cancellation = cancellation
        self._spool = Spool(_SPOOL_PREFIX, _SPOOL_NAME, schema=(_CREATE_TABLE,))
        # The texts in memory, by index; none before the load and once spilled.
        self._held: list[str] | None = None
        self._connection: sqlite3.Connection | None = None
        self._cursor: sqlite3.Cursor | None = None
        self._cache: OrderedDict[int, str] = OrderedDict()
        self._loaded = False
        # Entries spooled: indexes 0 to _count - 1 name one.
        self._count = 0
        # The entries read ahead last, and the index whose lookup read from the spool last.
        self._ahead: dict[int, str] = {}
        self._last_read = -1

    def __enter__(self) -> _SharedStringStore:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        self._connection = None
        self._cursor = None
        self._held = None
        self._cache.clear()
        self._ahead = {}
        self._spool.close()

    def get(self, index: int) -> str:
        """The text of shared string ``index``; "" past the table or without one."""
        found = self.lookup(index)
        return "" if found is None else found

    def resolve(self, index: int, raw: str) -> str:
        """The text of shared string ``index``; an index that names no entry is an error.

        ``raw`` is the index as the cell stores it, for the message.
        """
        found = self.lookup(index)
        if found is None:
            raise ValueError(_SHARED_STRING_UNRESOLVED.format(index=raw))
        return found

    def check(self, index: int, raw: str) -> None:
        """Fail as `resolve` fails for ``index``, without reading its text."""
        if not self._loaded:
            self._load()
        if index < 0 or index >= self._count or (self._cursor is None and self._held is None):
            raise ValueError(_SHARED_STRING_UNRESOLVED.format(index=raw))

    def entries(self) -> int:
        """How many entries the table holds (0 without one); a broken table fails here."""
        if not self._loaded:
            self._load()
        return self._count if self._cursor is not None or self._held is not None else 0

    def lookup(self, index: int) -> str | None:
        """The text of shared string ``index``, or None when the table holds no such entry."""
        if index < 0:
            return None
        if not self._loaded:
            self._load()
        # An index too large for the database to take names no entry either.
        if index > _MAX_SQLITE_INTEGER:
            return None
        held = self._held
        if held is not None:
            return held[index] if index < len(held) else None
        cache = self._cache
        cached = cache.get(index)
        if cached is not None:
            cache.move_to_end(index)
            return cached
        cursor = self._cursor
        if cursor is None:
            return None
        value = self._ahead.get(index)
        if value is None:
            previous, self._last_read = self._last_read, index
            if previous < index <= previous + _SHARED_STRING_AHEAD_SPAN:
                rows = cursor.execute(_SELECT_AHEAD, (index, _SHARED_STRING_READ_AHEAD))
                self._ahead = dict(rows.fetchall())
                value = self._ahead.get(index)
            else:
                found = cursor.execute(_SELECT, (index,)).fetchone()
                value = None if found is None else found[0]
            if value is None:
                return None
        cache[index] = value
        if len(cache) > _SHARED_STRING_CACHE_ENTRIES:
            cache.popitem(last=False)
        return value

    def _load(self) -> None:
        if self._loaded:
            return
        self._loaded = True
        info = self._info
        if info is None:
            return
        try:
            self._read(info)
        except BaseException:
            self.close()
            raise

    def _read(self, info: zipfile.ZipInfo) -> None:
        cancellation = self._cancellation
        limit = min(info.file_size, _MAX_SHARED_STRINGS_XML_BYTES)
        spool = self._spool
        held: list[str] = []
        batch: list[tuple[int, str]] = []
        connection: sqlite3.Connection | None = None
        position = 0
        with self._archive.open(info) as member, _parsing_part(info.filename):
            reader = _BoundedReader(member, limit, _SHARED_STRINGS_LABEL, cancellation)
            for _event, item in iterparse_safe(_as_stream(reader), events=("end",), tag=_TAG_SI):
                raise_if_cancelled(cancellation)
                if position >= _MAX_SHARED_STRINGS:
                    raise ValueError(_TOO_MANY_SHARED_STRINGS.format(limit=_MAX_SHARED_STRINGS))
                # Decoded as the importer decodes it, so ids match its unit ids.
                text = _decode_escapes(_string_item_text(item))
                _validate_cell_text(text, "XLSX shared string")
                if connection is None:
                    held.append(text)
                    if spool.charge(ROW_OVERHEAD_BYTES + len(text)):
                        # Past the budget: what is held moves to the database.
                        connection = spool.database()
                        connection.executemany(_INSERT, enumerate(held))
                        held = []
                else:
                    batch.append((position, text))
                    if len(batch) == _SHARED_STRING_BATCH:
                        connection.executemany(_INSERT, batch)
                        batch.clear()
                position += 1
                _clear_emitted_element(item)
            if reader.bytes_read != info.file_size:
                raise ValueError(_SHARED_STRINGS_SIZE_MISMATCH)
        self._count = position
        if connection is None:
            self._held = held
            return
        if batch:
            connection.executemany(_INSERT, batch)
        connection.commit()
        self._connection = connection
        self._cursor = connection.cursor()


def _string_item_text(item: Any) -> str:
    """The texts of the ``t`` elements below ``item`` joined, phonetic guides left out.

    The importer reads a string item or an inline string so; ids and sources must match.
    """
    if len(item) == 1:
        # The usual item: one t without children.
        only = item[0]
        if only.tag == _TAG_T and not len(only):
            return only.text or ""
    parts = []
    for text in item.iter(_TAG_T):
        if not text.text:
            continue
        parent = text.getparent()
        while parent is not None and parent is not item and parent.tag != _TAG_RPH:
            parent = parent.getparent()
        if parent is None or parent is item:
            parts.append(text.text)
    return "".join(parts)


def _as_stream(reader: _BinaryReader) -> IO[bytes]:
    # The pull parser only calls read.
    return reader  # type: ignore[return-value]


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "shutil": ("shutil", None),
        "sqlite3": ("sqlite3", None),
        "zipfile": ("zipfile", None),
    },
)
