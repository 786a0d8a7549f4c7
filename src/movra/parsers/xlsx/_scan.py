"""Worksheet rows as text through the native sheet scanner.

The part is inflated here (by `zipfile`) and fed to the scanner of the compiled module
in large chunks; the scanner hands back the rows each chunk completes, every cell
already text, shared strings resolved from its own copy of the shared-string table.
The few cells whose text follows the host's number rules (dates under date formats,
numbers outside plain decimal syntax) come back to `_cell_callback`. A part in an
encoding other than UTF-8 is read by the Python reader instead; so is every part when
the compiled module has no scanner.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Generator
from typing import TYPE_CHECKING, Any

from movra.parsers.tmx import xml_utils

if TYPE_CHECKING:
    from movra.parsers.xlsx.workbook import Workbook

try:
    from movra._movra_native import (  # type: ignore[attr-defined]
        xlsx_scan as _native_scan,
    )
    from movra._movra_native import (  # type: ignore[attr-defined]
        xlsx_scan_namespaces as _native_namespaces,
    )
    from movra._movra_native import (  # type: ignore[attr-defined]
        xlsx_scanner as _native_scanner,
    )
except ImportError:  # a build without the scanner
    _native_scanner = None
    _native_scan = None
    _native_namespaces = None

_CHUNK_BYTES = 1048576
_HEAD_BYTES = 512
_DECLARED_ENCODING = re.compile(rb"^<\?xml[^>]*?encoding\s*=\s*[\"']([^\"']*)[\"']")
_UTF8_NAMES = frozenset((b"utf-8", b"utf8"))
_UTF16_MARKS = (b"\xff\xfe", b"\xfe\xff")


def available() -> bool:
    return _native_scanner is not None


def text_rows(workbook: Workbook, member: str) -> Generator[list[str], None, None] | None:
    """The text rows of ``member`` read by the native scanner, or None without one."""
    if _native_scanner is None:
        return None
    return _rows(workbook, member)


def _is_utf8(head: bytes) -> bool:
    """Whether a part starting with ``head`` is UTF-8 (a leading mark dropped by the caller)."""
    if head.startswith(_UTF16_MARKS):
        return False
    # UTF-8 XML holds no NUL: a part that does is UTF-16 or UTF-32 without a mark.
    if b"\x00" in head:
        return False
    found = _DECLARED_ENCODING.match(head)
    if found is None:
        # A declaration longer than the head may name any encoding.
        return not (head.startswith(b"<?xml") and b"?>" not in head)
    return found.group(1).lower() in _UTF8_NAMES


def _limits() -> tuple[int, int, int, int]:
    from movra.parsers.xlsx import workbook as module

    return (
        xml_utils._MAX_DEPTH,
        module._MAX_ROWS,
        module._MAX_ROW_COLUMNS,
        module._MAX_SHARED_STRINGS,
    )


def _scan_chunk(scanner: Any, chunk: bytes, final: bool, name: str) -> Any:
    """What ``scanner`` gives for ``chunk`` of the part ``name``, once the namespace names
    declared there that it cannot tell are URIs are judged as the Python reader judges
    them: first, as the reader meets them before what follows."""
    from movra.parsers.xlsx.workbook import refuse_namespace_names

    try:
        done = _native_scan(scanner, chunk, final)
    except ValueError:
        refuse_namespace_names(_native_namespaces(scanner), name)
        raise
    declared = _native_namespaces(scanner)
    if declared:
        refuse_namespace_names(declared, name)
    return done


def _feed_shared(scanner: Any, stream: Any, name: str) -> bool:
    """Feed a shared-string part to ``scanner``; False, before anything is fed, when it is
    not UTF-8."""
    chunk = stream.read(_CHUNK_BYTES)
    if chunk.startswith(b"\xef\xbb\xbf"):
        chunk = chunk[3:]
    elif not _is_utf8(chunk[:_HEAD_BYTES]):
        return False
    while True:
        following = stream.read(_CHUNK_BYTES)
        _scan_chunk(scanner, chunk, not following, name)
        if not following:
            return True
        chunk = following


def _shared_scanner(workbook: Workbook) -> Any:
    """The workbook's shared-string table in a native scanner; None when a Python read is
    needed (a table in another encoding). False stands for "no table"."""
    from movra.parsers.xlsx import workbook as module

    cached = workbook._native_shared
    if cached is not None:
        return cached
    info = workbook._part(module._SHARED_STRINGS_TYPE, module._SHARED_STRINGS)
    scanner: Any = False
    if info is not None:
        if info.file_size > module._MAX_SHARED_STRINGS_XML_BYTES:
            raise ValueError(module._SHARED_STRINGS_TOO_LARGE)
        scanner = _native_scanner("shared", info.filename, _limits())
        with module._reading(info.filename), workbook._open_archive().open(info) as stream:
            bounded = module._Bounded(stream, module._SHARED_STRINGS_TOO_LARGE)
            if not _feed_shared(scanner, bounded, info.filename):
                return None
    workbook._native_shared = scanner
    return scanner


def _cell_callback(workbook: Workbook) -> Callable[[str, str | None, str], str]:
    from movra.parsers.xlsx import workbook as module

    styles = workbook._load_styles()
    epoch = workbook._epoch()

    def cell(kind: str, raw: str | None, style: str) -> str:
        if kind == "\x01ref":
            column = module._reference_column(raw or "", -1, {})
            return "" if column < 0 else str(column)
        if kind == "s":
            try:
                return str(int(raw or ""))
            except ValueError:
                raise ValueError(module._SHARED_STRING_UNRESOLVED.format(index=raw)) from None
        value = module.cell_value(kind, raw, style, [], styles, epoch)
        return module.cell_text(value)

    return cell


def _date_style_bytes(dates: frozenset[int]) -> bytes:
    if not dates:
        return b""
    marks = bytearray(max(dates) + 1)
    for index in dates:
        marks[index] = 1
    return bytes(marks)


def _rows(workbook: Workbook, member: str) -> Generator[list[str], None, None]:
    from movra.parsers.xlsx import workbook as module

    archive = workbook._open_archive()
    shared = _shared_scanner(workbook)
    if shared is None:
        yield from workbook._python_text_rows(member)
        return
    styles = workbook._load_styles()
    scanner = _native_scanner(
        "sheet",
        member,
        _limits(),
        shared or None,
        _date_style_bytes(styles.dates),
        _cell_callback(workbook),
    )
    with module._reading(member), archive.open(member) as stream:
        bounded = module._Bounded(stream, module._WORKSHEET_TOO_LARGE.format(name=member))
        first = bounded.read(_CHUNK_BYTES)
        chunk: bytes | None = first
        if first.startswith(b"\xef\xbb\xbf"):
            chunk = first[3:]
        elif not _is_utf8(first[:_HEAD_BYTES]):
            chunk = None
        while chunk is not None:
            following = bounded.read(_CHUNK_BYTES)
            done = _scan_chunk(scanner, chunk, not following, member)
            if done:
                for row in done:
                    if row.__class__ is tuple:
                        # A row with a wide gap: its width and the cells it holds.
                        yield module.SparseRow(row[0], row[1])  # type: ignore[misc]
                    else:
                        yield row
            chunk = following or None
            if not following:
                return
    # A part in another encoding: the Python reader takes it.
    yield from workbook._python_text_rows(member)
