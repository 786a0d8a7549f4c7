"""ZIP directory records kept packed, for archives of many members.

`zipfile` keeps a full `ZipInfo` per member, read or written, for as long as the
archive is open: several hundred bytes each. `ZipEntries` keeps the same records
packed into one buffer and rebuilds a `ZipInfo` per record when iterated, so that a
reader going through the members once, or a writer whose central directory needs them
at the end, holds about a hundred bytes per member.
"""

from __future__ import annotations

import contextlib
import errno
import os
import struct
import zipfile
import zlib
from array import array
from collections.abc import Callable, Iterable, Iterator
from typing import IO

__all__ = [
    "DamagedZipError",
    "ZipEntries",
    "compact_writer",
    "drop_records",
    "is_zip_damage",
    "naming_zip_damage",
    "open_packed",
]

# What zipfile and zlib raise for a damaged archive: a record or header that does not
# hold, a version or method it cannot read, data that does not inflate.
_DAMAGE = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, struct.error, EOFError)


class DamagedZipError(ValueError, zipfile.BadZipFile):
    """A damaged ZIP package, told naming it: the library's ValueError, and still the
    error of zipfile that callers of the package readers may expect."""


def is_zip_damage(error: BaseException) -> bool:
    """Whether ``error``, raised while reading a ZIP archive, tells of damage to the
    archive (an offset before its start seeks to an invalid place; a "version needed"
    zipfile does not know is not implemented) rather than of the file system."""
    if isinstance(error, _DAMAGE) or type(error) is NotImplementedError:
        return True
    return isinstance(error, OSError) and error.errno == errno.EINVAL and error.filename is None


@contextlib.contextmanager
def naming_zip_damage(path: str | os.PathLike[str], kind: str) -> Iterator[None]:
    """Inside: damage of the ZIP archive read is a ValueError naming the ``kind`` of
    package and its ``path``."""
    try:
        yield
    except Exception as error:
        if not is_zip_damage(error):
            raise
        message = f"{os.fspath(path)}: {kind} package cannot be read: {error}"
        raise DamagedZipError(message) from error


# The plain fields of a record, after its date_time and before its _compresslevel,
# its _raw_time and the byte lengths of orig_filename, filename (-1: the same as
# orig_filename), extra and comment.
_FIELDS = (
    "compress_type",
    "create_system",
    "create_version",
    "extract_version",
    "reserved",
    "flag_bits",
    "volume",
    "internal_attr",
    "external_attr",
    "header_offset",
    "CRC",
    "compress_size",
    "file_size",
)
_RECORD = struct.Struct("<6H" + "8HIQIQQ" + "ii" + "IiII")
_LEVEL = 6 + len(_FIELDS)
_NO_LEVEL = -(2**31)
_NO_RAW_TIME = -1
_SAME_NAME = -1
_NAME_ENCODING = "utf-8"
_NAME_ERRORS = "surrogatepass"


class ZipEntries:
    """ZIP records in the order appended; iterating yields a new `ZipInfo` per record."""

    __slots__ = ("_buffer", "_starts")

    def __init__(self, infos: Iterable[zipfile.ZipInfo] = ()) -> None:
        self._buffer = bytearray()
        # Where each record begins in the buffer.
        self._starts = array("Q")
        for info in infos:
            self.append(info)

    def append(self, info: zipfile.ZipInfo) -> None:
        original = info.orig_filename.encode(_NAME_ENCODING, _NAME_ERRORS)
        same = info.filename == info.orig_filename
        name = b"" if same else info.filename.encode(_NAME_ENCODING, _NAME_ERRORS)
        level = getattr(info, "_compresslevel", None)
        raw_time = getattr(info, "_raw_time", None)
        self._starts.append(len(self._buffer))
        self._buffer += _RECORD.pack(
            *info.date_time,
            *[getattr(info, field) for field in _FIELDS],
            _NO_LEVEL if level is None else level,
            _NO_RAW_TIME if raw_time is None else raw_time,
            len(original),
            _SAME_NAME if same else len(name),
            len(info.extra),
            len(info.comment),
        )
        self._buffer += original
        self._buffer += name
        self._buffer += info.extra
        self._buffer += info.comment

    def __len__(self) -> int:
        return len(self._starts)

    def _name(self, index: int) -> str:
        """The `filename` of a record."""
        start = self._starts[index]
        fields = _RECORD.unpack_from(self._buffer, start)
        original_length, name_length = fields[_LEVEL + 2 : _LEVEL + 4]
        start += _RECORD.size
        if name_length != _SAME_NAME:
            start += original_length
            original_length = name_length
        name = bytes(self._buffer[start : start + original_length])
        return name.decode(_NAME_ENCODING, _NAME_ERRORS)

    def sorted_by_name(self, keep: Callable[[str], bool]) -> ZipEntries:
        """The records whose `filename` `keep` accepts, sorted by it."""
        names = {}
        for index in range(len(self._starts)):
            name = self._name(index)
            if keep(name):
                names[index] = name
        chosen = ZipEntries()
        ends = [*self._starts[1:], len(self._buffer)]
        for index in sorted(names, key=names.__getitem__):
            chosen._starts.append(len(chosen._buffer))
            chosen._buffer += self._buffer[self._starts[index] : ends[index]]
        return chosen

    def __iter__(self) -> Iterator[zipfile.ZipInfo]:
        buffer = self._buffer
        for position in self._starts:
            fields = _RECORD.unpack_from(buffer, position)
            position += _RECORD.size
            original_length, name_length, extra_length, comment_length = fields[_LEVEL + 2 :]
            info = zipfile.ZipInfo.__new__(zipfile.ZipInfo)
            original = bytes(buffer[position : position + original_length])
            info.orig_filename = original.decode(_NAME_ENCODING, _NAME_ERRORS)
            position += original_length
            if name_length == _SAME_NAME:
                info.filename = info.orig_filename
            else:
                name = bytes(buffer[position : position + name_length])
                info.filename = name.decode(_NAME_ENCODING, _NAME_ERRORS)
                position += name_length
            info.extra = bytes(buffer[position : position + extra_length])
            position += extra_length
            info.comment = bytes(buffer[position : position + comment_length])
            position += comment_length
            info.date_time = fields[0:6]
            for field, value in zip(_FIELDS, fields[6:_LEVEL], strict=True):
                setattr(info, field, value)
            level, raw_time = fields[_LEVEL : _LEVEL + 2]
            info._compresslevel = None if level == _NO_LEVEL else level  # type: ignore[attr-defined]
            if raw_time != _NO_RAW_TIME:
                info._raw_time = raw_time  # type: ignore[attr-defined]
            yield info


class _NoNames(dict):  # type: ignore[type-arg]
    """A name index that keeps nothing: members are reached by their records, and the
    names written are checked unique beforehand."""

    def __setitem__(self, key: object, value: object) -> None:
        pass


class _PackedZipFile(zipfile.ZipFile):
    """A `ZipFile` read with its records packed as its directory is read."""

    def _RealGetContents(self) -> None:
        self.filelist = ZipEntries()  # type: ignore[assignment]
        self.NameToInfo = _NoNames()
        super()._RealGetContents()  # type: ignore[misc]


def open_packed(stream: IO[bytes]) -> zipfile.ZipFile:
    """The archive in `stream` open for reading, its records packed (`infolist()` is a
    `ZipEntries`). Its members open from their records (``archive.open(info)``), not by
    name."""
    return _PackedZipFile(stream)


def drop_records(archive: zipfile.ZipFile) -> None:
    """Lets go of the records of `archive`, open for reading, once the members it reads are
    known by records of their own: those still open (``archive.open(info)``)."""
    archive.filelist = ZipEntries()  # type: ignore[assignment]


def compact_writer(archive: zipfile.ZipFile) -> None:
    """`archive`, open for writing and still empty, keeps its records packed.

    Its central directory is written from them as `zipfile` writes it; names written
    twice are not warned of.
    """
    archive.filelist = ZipEntries()  # type: ignore[assignment]
    archive.NameToInfo = _NoNames()
