"""Small ZIP archives built in memory for the package probes."""

from __future__ import annotations

import io
import struct
import zipfile
from collections.abc import Iterable

CONTENT_TYPES = "[Content_Types].xml"
LIMIT = 100000
MAX_CONTENT_TYPES = 2097152


def zip_bytes(
    members: Iterable[tuple[str, bytes]], *, compression: int = zipfile.ZIP_DEFLATED
) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, data in members:
            archive.writestr(name, data)
    return buffer.getvalue()


def content_types(main_type: str) -> tuple[str, bytes]:
    return (
        CONTENT_TYPES,
        (
            '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/'
            f'2006/content-types"><Override PartName="/main.xml" ContentType="{main_type}"/>'
            "</Types>"
        ).encode(),
    )


DOCX_TYPE = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
PPTX_TYPE = "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"
XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"
DOCM_TYPE = "application/vnd.ms-word.document.MacroEnabled.main+xml"


def central_headers(data: bytes):
    """(offset, name) of every central directory header, in order."""
    position = data.find(b"PK\x01\x02")
    while position >= 0:
        name_length, extra_length, comment_length = struct.unpack_from("<3H", data, position + 28)
        name = data[position + 46 : position + 46 + name_length].decode()
        yield position, name
        position = data.find(
            b"PK\x01\x02", position + 46 + name_length + extra_length + comment_length
        )


def with_garbled_member(data: bytes, name: str) -> bytes:
    """The archive with the stored data of member `name` overwritten by bytes no decoder takes."""
    patched = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        info = archive.getinfo(name)
    start = info.header_offset
    name_length, extra_length = struct.unpack_from("<2H", data, start + 26)
    begin = start + 30 + name_length + extra_length
    patched[begin : begin + info.compress_size] = b"\xff" * info.compress_size
    return bytes(patched)


def many_entries(
    count: int, *, zip64: bool = False, declared: int | None = None, prefix: bytes = b""
) -> bytes:
    """An archive of `count` empty stored entries, built by hand so that it is quick.

    `declared` is the entry count the end records claim (default: the real one); with
    `zip64` the end record defers to the zip64 end record and its locator.
    """
    local = bytearray()
    central = bytearray()
    for index in range(count):
        name = b"e%06d" % index
        offset = len(prefix) + len(local)
        local += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 0, 0, 0, 0, 0, 0, len(name), 0)
        local += name
        central += struct.pack(
            "<4s4B4HL2L5H2L",
            b"PK\x01\x02",
            20, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, len(name), 0, 0, 0, 0, 0, offset,
        )  # fmt: skip
        central += name
    claimed = count if declared is None else declared
    cd_offset = len(prefix) + len(local)
    tail = b""
    if zip64:
        end64_offset = cd_offset + len(central)
        tail += struct.pack(
            "<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, claimed, claimed, len(central), cd_offset
        )
        tail += struct.pack("<4sLQL", b"PK\x06\x07", 0, end64_offset, 1)
        tail += struct.pack(
            "<4s4H2LH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0
        )
    else:
        tail += struct.pack(
            "<4s4H2LH",
            b"PK\x05\x06",
            0,
            0,
            min(claimed, 0xFFFF),
            min(claimed, 0xFFFF),
            len(central),
            cd_offset,
            0,
        )
    return prefix + bytes(local) + bytes(central) + tail
