"""The native fast export of an untouched streamed DOCX or PPTX document to XLIFF.

`attach_native_office_items` wraps a streamed document's items. To every reader
the wrapper is the plain item iterator; while nobody has read from it and the
document's metadata are unchanged, its `export` lets the native codec write the
whole stream as XLIFF in one pass, or declines so that the generic writer runs.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Protocol

from movra.data.structure import Data, StreamingStructure
from movra.io.atomic import atomic_output_path
from movra.parsers.interchange import NativeDocumentSnapshot

__all__ = ["NativeOfficeItems", "attach_native_office_items"]

ExtractItem = tuple[str, Data]

_ITEM_TYPE = "Office stream items must be (unit_id, Data) tuples, not {got}"
_SNAPSHOT_TYPE = "snapshot must be a NativeDocumentSnapshot, not {got}"
_NAME_TYPE = "atomic output stream name must be str, not {got}"
_COUNT_TYPE = "export_stream_interchange must return int or None, not {got}"


class _NativeOfficeFallback(Exception):
    """The native codec declined the document; never leaves `_export_native_office_stream`."""


class _NamedBinaryStream(Protocol):
    """An output byte stream that knows the path it writes."""

    @property
    def name(self) -> Any: ...

    def write(self, data: bytes, /) -> int: ...


class _ClosableIterator(Protocol):
    """An item iterator that can be ended before it is exhausted."""

    def close(self) -> None: ...


class NativeOfficeItems:
    """The items of a streamed Office document, with a one-pass native XLIFF export."""

    __slots__ = ("_closed", "_exporting", "_items", "_movra_native_office", "_snapshot", "_started")

    def __init__(self, items: Any, snapshot: NativeDocumentSnapshot) -> None:
        if type(snapshot) is not NativeDocumentSnapshot:
            raise TypeError(_SNAPSHOT_TYPE.format(got=type(snapshot).__name__))
        self._movra_native_office = True
        self._items = items
        self._snapshot = snapshot
        self._started = False
        self._closed = False
        self._exporting = False

    def __iter__(self) -> NativeOfficeItems:
        return self

    def __next__(self) -> ExtractItem:
        if self._closed:
            raise StopIteration
        self._started = True
        try:
            item = next(self._items)
            if not (
                type(item) is tuple
                and len(item) == 2
                and isinstance(item[0], str)
                and isinstance(item[1], Data)
            ):
                raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
        except BaseException:
            self.close()
            raise
        return item

    def close(self) -> None:
        """Close the wrapper and, once, the wrapped stream."""
        if self._closed:
            return
        self._closed = True
        close = getattr(self._items, "close", None)
        if close is not None:
            close()

    def export(
        self,
        document: StreamingStructure,
        target_path: str | os.PathLike[str],
        output_format: str,
    ) -> int | None:
        """Write the untouched stream as XLIFF natively; none when the shortcut does not apply."""
        if not (isinstance(output_format, str) and output_format == "xliff"):
            return None
        if self._started or self._closed or self._exporting:
            return None
        if not self._snapshot.matches(document):
            return None
        self._exporting = True
        try:
            count = _export_native_office_stream(document, target_path)
        except BaseException:
            self.close()
            self._exporting = False
            raise
        self._exporting = False
        if count is None:
            return None
        self.close()
        return count


def attach_native_office_items(document: StreamingStructure) -> None:
    """Replace the document's items by a `NativeOfficeItems` over them."""
    items = iter(document.items)
    snapshot = NativeDocumentSnapshot.from_document(document)
    document.items = NativeOfficeItems(items, snapshot)


def _export_native_office_stream(
    document: StreamingStructure, target_path: str | os.PathLike[str]
) -> int | None:
    """Write `document` as XLIFF through the native codec; none when it declines."""
    from movra._movra_native import export_stream_interchange  # noqa: PLC0415 - at each export

    try:
        with atomic_output_path(Path(target_path), "wb") as stream:
            named: _NamedBinaryStream = stream
            name = named.name
            if not isinstance(name, str):
                raise TypeError(_NAME_TYPE.format(got=type(name).__name__))
            count = export_stream_interchange(document, name, "xliff")
            if count is None:
                raise _NativeOfficeFallback
            if type(count) is not int:
                raise TypeError(_COUNT_TYPE.format(got=type(count).__name__))
    except _NativeOfficeFallback:
        return None
    return count
