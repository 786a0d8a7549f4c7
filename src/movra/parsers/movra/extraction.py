"""Reader of native text-format files ("@movra 1").

The native codec's `MovraReader` does the parsing; `MovraExtractor` pulls its units
in batches, hands them on untouched and copies the header's metadata whenever it
opens a reader. Each iteration closes its reader when it ends, and the next one
opens the file afresh.
"""

from __future__ import annotations

from collections.abc import Generator
from typing import Any, Protocol

from movra.data.structure import Data
from movra.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["MovraExtractor"]

# Units asked for per native read by extract().
_NATIVE_BATCH_SIZE = 256
# Units asked for per native read, and so the largest list handed on, by extract_batches().
_ASYNC_BATCH_SIZE = 256

ExtractItem = tuple[str, Data]
"""One unit of the file: (unit id, ``Data``)."""

_ARG_TYPE = "{name} must be {expected}, got {got}"
_PROPERTY_TYPE = "MovraReader.{name} must be {expected}, got {got}"


class NativeMovraReader(Protocol):
    """What the extractor uses of the native reader object."""

    @property
    def source_locale(self) -> str: ...
    @property
    def target_locale(self) -> str | None: ...
    @property
    def target_locales(self) -> list[str]: ...
    @property
    def format_version(self) -> str: ...
    @property
    def export_origin(self) -> str: ...
    @property
    def export_timestamp(self) -> str: ...
    @property
    def source_language(self) -> str | None: ...
    @property
    def target_language(self) -> str | None: ...
    @property
    def target_languages(self) -> list[str]: ...
    @property
    def extensions(self) -> dict[str, Any]: ...
    @property
    def closed(self) -> bool: ...

    def read_batch(self, batch_size: int = _NATIVE_BATCH_SIZE) -> list[ExtractItem]: ...

    def read_target_batch(
        self,
        locale: str,
        legacy_locale: str | None = None,
        include_missing: bool = True,
        batch_size: int = _NATIVE_BATCH_SIZE,
    ) -> list[ExtractItem]: ...

    def close(self) -> None: ...


def _type_name(value: object) -> str:
    return type(value).__name__


def _property_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_PROPERTY_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _text(name: str, value: object) -> str:
    if not isinstance(value, str):
        raise _property_error(name, "str", value)
    return value


def _optional_text(name: str, value: object) -> str | None:
    if value is not None and not isinstance(value, str):
        raise _property_error(name, "str or None", value)
    return value


def _text_tuple(name: str, value: object) -> tuple[str, ...]:
    if not isinstance(value, list):
        raise _property_error(name, "list", value)
    return tuple(value)


def _batch(value: object) -> list[ExtractItem]:
    if not isinstance(value, list):
        raise _property_error("read_batch()", "list", value)
    return value


def _close(reader: NativeMovraReader) -> None:
    result = reader.close()  # type: ignore[func-returns-value]
    if result is not None:
        raise _property_error("close()", "None", result)


class MovraExtractor:
    """Reads one native text-format file unit by unit, with its header metadata."""

    def __init__(self, filepath: str, *, eager: bool = True) -> None:
        if not isinstance(filepath, str):
            raise TypeError(
                _ARG_TYPE.format(name="filepath", expected="str", got=_type_name(filepath))
            )
        if eager.__class__ is not bool:
            raise TypeError(_ARG_TYPE.format(name="eager", expected="bool", got=_type_name(eager)))
        self.filepath = filepath
        self.source_locale: str = ""
        self.target_locale: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.format_version: str = "0.1"
        self.export_origin: str = ""
        self.export_timestamp: str = ""
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.target_languages: tuple[str, ...] = ()
        self.extensions: dict[str, Any] = {}
        self._reader: NativeMovraReader | None = None
        if eager:
            self._ensure_reader()

    def extract(self) -> Generator[ExtractItem, None, None]:
        """Every unit of the file once, in file order; the reader is opened at the first pull."""
        reader = self._ensure_reader()
        try:
            while batch := _batch(reader.read_batch(_NATIVE_BATCH_SIZE)):
                yield from batch
        finally:
            _close(reader)

    def extract_async(self) -> AsyncExtractionBridge[ExtractItem]:
        """The units as an asynchronous iterator, read on the bridge's worker thread."""
        return AsyncExtractionBridge.from_batches(self.extract_batches)

    def extract_batches(self) -> Generator[list[ExtractItem], None, None]:
        """The units in the native reader's own non-empty lists."""
        reader = self._ensure_reader()
        try:
            while batch := _batch(reader.read_batch(_ASYNC_BATCH_SIZE)):
                yield batch
        finally:
            _close(reader)

    def _ensure_reader(self) -> NativeMovraReader:
        reader = self._reader
        if reader is not None:
            closed = reader.closed
            if closed.__class__ is not bool:
                raise _property_error("closed", "bool", closed)
            if not closed:
                return reader
        reader = self._open_reader()
        # Stored first: a header that fails its checks leaves this reader open and kept.
        self._reader = reader
        self._sync_metadata(reader)
        return reader

    def _open_reader(self) -> NativeMovraReader:
        from movra._movra_native import MovraReader

        reader: NativeMovraReader = MovraReader(self.filepath)
        return reader

    def _sync_metadata(self, reader: NativeMovraReader) -> None:
        # Each field is assigned as soon as its property has passed its check.
        self.source_locale = _text("source_locale", reader.source_locale)
        self.target_locale = _optional_text("target_locale", reader.target_locale)
        self.target_locales = _text_tuple("target_locales", reader.target_locales)
        self.format_version = _text("format_version", reader.format_version)
        self.export_origin = _text("export_origin", reader.export_origin)
        self.export_timestamp = _text("export_timestamp", reader.export_timestamp)
        self.source_language = _optional_text("source_language", reader.source_language)
        self.target_language = _optional_text("target_language", reader.target_language)
        self.target_languages = _text_tuple("target_languages", reader.target_languages)
        extensions = reader.extensions
        if not isinstance(extensions, dict):
            raise _property_error("extensions", "dict", extensions)
        self.extensions = dict(extensions)
