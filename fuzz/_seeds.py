"""Seed inputs of the drivers: the public samples and the test fixtures."""

from __future__ import annotations

import zipfile
from pathlib import Path

from _harness import seed_files

INTERCHANGE = (
    "tests/native/fixtures/*",
    "tests/data/okapi/*.tmx",
    "tests/data/okapi/*.xlf",
    "tests/regen/fixtures/*.tmx",
    "tests/regen/fixtures/*.xlf",
)
PO = ("tests/po/fixtures/**/*.po", "examples/samples/*.po")


# A long seed is cut after a unit; the closing tags of its document follow.
_CUTS = (
    (b"</trans-unit>", b"</body></file></xliff>\n"),
    (b"</unit>", b"</file></xliff>\n"),
    (b"</tu>", b"</body></tmx>\n"),
    (b"\n\n", b""),
)


def _cut(data: bytes, limit: int) -> bytes:
    if len(data) <= limit:
        return data
    for close, ending in _CUTS:
        at = data.rfind(close, 0, limit)
        if at > 0:
            return data[: at + len(close)] + ending
    return data[:limit]


def read_all(patterns: tuple[str, ...], limit: int = 1 << 15) -> list[bytes]:
    """Each file's bytes, cut to about ``limit`` so that one input stays quick."""
    return [_cut(path.read_bytes(), limit) for path in seed_files(*patterns)]


def is_tmx(data: bytes) -> bool:
    head = data[:8192]
    return (
        b"<tmx" in head or "<tmx".encode("utf-16-le") in head or "<tmx".encode("utf-16-be") in head
    )


def workbook_parts(limit: int = 1 << 16) -> list[dict[str, bytes]]:
    """The parts of the sample workbooks, each part cut to ``limit``."""
    books = []
    for path in seed_files("tests/data/xlsx/*.xlsx", "tests/xlsx/fixtures/*.xlsx"):
        with zipfile.ZipFile(path) as archive:
            books.append(
                {
                    info.filename: archive.read(info)[:limit]
                    for info in archive.infolist()
                    if info.file_size <= limit
                }
            )
    return books


def parts(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}
