"""Calls into the native TMX, XLIFF and PO codec, with the fallbacks of its fast paths.

Readers drain the native streaming readers in batches; importers and exporters hand a
whole file or document to one native call. A native operation that cannot take its
input returns None and the caller takes its generic path; file outputs are written to
an atomic temporary file that is discarded on such a decline, so nothing half-written
is ever published. A native exception is not a decline: it reaches the caller.

The native module is imported by name at every call; nothing here caches it.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from operator import itemgetter
from pathlib import Path
from typing import Any, Protocol, cast

from movra.compat import record
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.io.atomic import atomic_output_path, raise_if_cancelled
from movra.io.input_paths import refuse_special_file
from movra.parsers import projection as _projection
from movra.parsers.projection import ExtractItem, NativeProjection

__all__ = [
    "PO_CATALOGUE_HEADER_KEYS",
    "PO_SOURCE_FILE_KEY",
    "source_file_name",
    "NativeDocumentSnapshot",
    "NativeInterchangeItems",
    "NativePoReader",
    "NativeReader",
    "NativeRecord",
    "attach_native_items",
    "convert_native_path",
    "iter_native_po_records",
    "iter_native_records",
    "native_backend_version",
    "open_native_po_reader",
    "open_native_reader",
    "try_native_base_export",
    "try_native_base_po_export",
    "try_native_po_document_export",
    "write_po_catalogue_document",
    "carries_po_catalogue_header",
    "refuse_dropping_po_catalogue_header",
    "try_native_base_po_interchange_export",
    "try_native_interchange_export",
    "try_native_materialize",
    "try_native_po_materialize",
]

_DEFAULT_BATCH_SIZE = 256

_ARG_TYPE = "{name} must be {expected}, not {got}"
_BATCH_SIZE_TOO_SMALL = "batch_size must be at least 1"
_BATCH_TYPE = "read_batch() must return a list, not {got}"
_CLOSE_RESULT = "close() must return None, not {got}"
_VERSION_TYPE = "backend_version() must return str, not {got}"
_COUNT_TYPE = "native export must return int or None, not {got}"
_DOCUMENT_TYPE = "native materialisation must return BaseStructure or None, not {got}"
_ITEM_TYPE = "extracted item must be a (str, Data) pair, got {got}"
_INPUT_FORMAT_TYPE = "extension 'input_format' must be str or None, not {got}"

NativeRecord = tuple[
    bool,  # complex: rebuild the unit from its XML
    str,  # unit id
    str,  # source
    str | None,  # target
    list[tuple[str, str]],  # (locale, text) of each target
    str,  # status value as read
    dict[str, str],  # extensions
    bytes | None,  # the unit's XML, for complex units
]
"""One unit as the native TMX/XLIFF reader delivers it."""


class NativeReader(Protocol):
    """The native streaming TMX/XLIFF reader."""

    @property
    def version(self) -> str: ...
    @property
    def source_locale(self) -> str | None: ...
    @property
    def target_locale(self) -> str | None: ...
    @property
    def source_language(self) -> str | None: ...
    @property
    def target_language(self) -> str | None: ...
    @property
    def target_locales(self) -> list[str]: ...
    @property
    def target_languages(self) -> list[str]: ...
    @property
    def export_origin(self) -> str: ...
    @property
    def export_timestamp(self) -> str: ...
    @property
    def extensions(self) -> dict[str, str]: ...
    @property
    def closed(self) -> bool: ...
    def read_batch(self, batch_size: int = ...) -> list[NativeRecord]: ...
    def close(self) -> None: ...


class NativePoReader(Protocol):
    """The native streaming PO/POT reader; its batches are ready (unit id, Data) pairs."""

    @property
    def source_locale(self) -> str: ...
    @property
    def target_locale(self) -> str | None: ...
    @property
    def source_language(self) -> str | None: ...
    @property
    def target_language(self) -> str | None: ...
    @property
    def target_locales(self) -> list[str]: ...
    @property
    def target_languages(self) -> list[str]: ...
    @property
    def export_origin(self) -> str: ...
    @property
    def export_timestamp(self) -> str: ...
    @property
    def extensions(self) -> dict[str, str]: ...
    @property
    def closed(self) -> bool: ...
    def read_batch(self, batch_size: int = ...) -> list[ExtractItem]: ...
    def close(self) -> None: ...


class _ClosableIterator(Protocol):
    def __iter__(self) -> Iterator[Any]: ...
    def __next__(self) -> Any: ...
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class _NamedBinaryStream(Protocol):
    """What the atomic output gives: an open stream named by its temporary path."""

    @property
    def name(self) -> str: ...


class _NativeStreamingExporter(Protocol):
    """An items object that can write its document natively (the Office reader's)."""

    def export(
        self, document: StreamingStructure, target_path: str, output_format: str
    ) -> int | None: ...


class _NativeConversionFallback(Exception):
    """The native side declined: abandons the atomic output it was writing into."""


# ---------------------------------------------------------------------------
# Argument checks


def _type_name(value: object) -> str:
    return type(value).__name__


def _arg_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _check_str(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _arg_error(name, "str", value)


def _check_opt_str(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _arg_error(name, "str or None", value)


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _arg_error(name, "bool", value)


def _check_int(name: str, value: object) -> None:
    if not isinstance(value, int) or isinstance(value, bool):
        raise _arg_error(name, "int", value)


def _check_exact(name: str, value: object, cls: type) -> None:
    if value.__class__ is not cls:
        raise _arg_error(name, cls.__name__, value)


def _check_path(name: str, value: object) -> None:
    if not isinstance(value, str | os.PathLike):
        raise _arg_error(name, "str or os.PathLike", value)


def _path_text(name: str, value: object) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, os.PathLike):
        text = os.fspath(value)
        if isinstance(text, str):
            return text
    raise _arg_error(name, "str or os.PathLike[str]", value)


def _is_count(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


# ---------------------------------------------------------------------------
# Record readers


def open_native_reader(
    path: str,
    format_name: str,
    source_language: str | None = None,
    target_language: str | None = None,
    mode: str = "full",
) -> NativeReader:
    """Open the native streaming reader on a TMX ("tmx") or XLIFF ("xliff") file."""
    _check_str("path", path)
    _check_str("format_name", format_name)
    _check_opt_str("source_language", source_language)
    _check_opt_str("target_language", target_language)
    _check_str("mode", mode)
    refuse_special_file(path)
    from movra._movra_native import Reader

    return Reader(path, format_name, source_language, target_language, mode)  # type: ignore[no-any-return]


def open_native_po_reader(
    path: str,
    source_locale: str | None = None,
    target_locale: str | None = None,
    mode: str = "auto",
) -> NativePoReader:
    """Open the native streaming reader on a gettext PO or POT file."""
    _check_str("path", path)
    _check_opt_str("source_locale", source_locale)
    _check_opt_str("target_locale", target_locale)
    _check_str("mode", mode)
    refuse_special_file(path)
    from movra._movra_native import PoReader  # type: ignore[attr-defined]

    return PoReader(path, source_locale, target_locale, mode)  # type: ignore[no-any-return]


def _close_reader(reader: NativeReader | NativePoReader) -> None:
    result = reader.close()
    if result is not None:
        raise TypeError(_CLOSE_RESULT.format(got=_type_name(result)))


def _read_batch(reader: NativeReader | NativePoReader, batch_size: int) -> list[Any]:
    batch = reader.read_batch(batch_size)
    if not isinstance(batch, list):
        raise TypeError(_BATCH_TYPE.format(got=_type_name(batch)))
    return batch


def _drain(reader: NativeReader | NativePoReader, batch_size: int) -> Iterator[Any]:
    # A generator: nothing runs until the first pull, and a sequence that was
    # never pulled leaves its reader alone.
    if batch_size < 1:
        raise ValueError(_BATCH_SIZE_TOO_SMALL)
    try:
        while batch := _read_batch(reader, batch_size):
            yield from batch
    finally:
        _close_reader(reader)


def iter_native_records(
    reader: NativeReader, batch_size: int = _DEFAULT_BATCH_SIZE
) -> Iterator[NativeRecord]:
    """The reader's records in file order; the reader is closed when the sequence stops."""
    _check_int("batch_size", batch_size)
    return _drain(reader, batch_size)


def iter_native_po_records(
    reader: NativePoReader, batch_size: int = _DEFAULT_BATCH_SIZE
) -> Iterator[ExtractItem]:
    """The PO reader's (unit id, Data) pairs; the reader is closed when the sequence stops."""
    _check_int("batch_size", batch_size)
    return _drain(reader, batch_size)


def native_backend_version() -> str:
    """The version text of the native codec module."""
    from movra._movra_native import backend_version

    version = backend_version()
    if not isinstance(version, str):
        raise TypeError(_VERSION_TYPE.format(got=_type_name(version)))
    return version


# ---------------------------------------------------------------------------
# Streamed items and document snapshot


@record(frozen=True)
class NativeDocumentSnapshot:
    """The ten metadata fields of a streamed document, as they were when taken."""

    source_locale: str
    target_locale: str | None
    target_locales: tuple[str, ...]
    format_version: str
    export_origin: str
    export_timestamp: str
    source_language: str | None
    target_language: str | None
    target_languages: tuple[str, ...]
    extensions: tuple[tuple[str, Any], ...]

    @classmethod
    def from_document(cls, document: StreamingStructure) -> NativeDocumentSnapshot:
        """A snapshot of ``document``; extension entries sorted by key."""
        _check_exact("document", document, StreamingStructure)
        return cls(
            document.source_locale,
            document.target_locale,
            document.target_locales,
            document.format_version,
            document.export_origin,
            document.export_timestamp,
            document.source_language,
            document.target_language,
            document.target_languages,
            tuple(sorted(document.extensions.items(), key=itemgetter(0))),
        )

    def matches(self, document: StreamingStructure) -> bool:
        """Whether ``document`` still has the metadata of this snapshot."""
        return type(self).from_document(document) == self


def _check_items_args(
    source_path: object,
    input_format: object,
    source_language: object,
    target_language: object,
    mode: object,
    copy_if_same: object,
    close_source: object,
) -> None:
    _check_str("source_path", source_path)
    _check_str("input_format", input_format)
    _check_opt_str("source_language", source_language)
    _check_opt_str("target_language", target_language)
    _check_str("mode", mode)
    _check_bool("copy_if_same", copy_if_same)
    if not callable(close_source):
        raise _arg_error("close_source", "callable", close_source)


def _drain_discarding(reader: NativeReader | NativePoReader) -> None:
    while _read_batch(reader, _DEFAULT_BATCH_SIZE):
        pass


class NativeInterchangeItems:
    """A streamed document's items that remember the file they are read from.

    Iterating gives the items unchanged. While nothing has been pulled and the
    document's metadata is as it was, ``export`` converts the source file natively
    instead.
    """

    __slots__ = (
        "_items",
        "_source_path",
        "_input_format",
        "_source_language",
        "_target_language",
        "_mode",
        "_copy_if_same",
        "_snapshot",
        "_close_source",
        "_read_projection",
        "_started",
        "_closed",
        "_exporting",
    )

    def __init__(
        self,
        items: Any,
        source_path: str,
        input_format: str,
        source_language: str | None,
        target_language: str | None,
        mode: str,
        copy_if_same: bool,
        snapshot: NativeDocumentSnapshot,
        close_source: Callable[[], object],
        read_projection: NativeProjection | None = None,
    ) -> None:
        _check_items_args(
            source_path,
            input_format,
            source_language,
            target_language,
            mode,
            copy_if_same,
            close_source,
        )
        _check_exact("snapshot", snapshot, NativeDocumentSnapshot)
        self._items = items
        self._source_path = source_path
        self._input_format = input_format
        self._source_language = source_language
        self._target_language = target_language
        self._mode = mode
        self._copy_if_same = copy_if_same
        self._snapshot = snapshot
        self._close_source = close_source
        # What the items' reader projects: a conversion refuses the units it refuses.
        self._read_projection = read_projection
        self._started = False
        self._closed = False
        self._exporting = False

    @property
    def input_format(self) -> str:
        """The format of the file read: "tmx" or "xliff"."""
        return self._input_format

    def __iter__(self) -> NativeInterchangeItems:
        return self

    def __next__(self) -> ExtractItem:
        if self._closed:
            raise StopIteration
        self._started = True
        try:
            item = next(self._items)
            if not (
                isinstance(item, tuple)
                and len(item) == 2
                and isinstance(item[0], str)
                and item[1].__class__ is Data
            ):
                raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))
        except BaseException:
            self.close()
            raise
        return item

    def close(self) -> None:
        """Close the items and the source feeding them; repeatable."""
        if self._closed:
            return
        self._closed = True
        close_items = getattr(self._items, "close", None)
        try:
            if close_items is not None:
                close_items()
        except BaseException:
            # The source is released all the same; the first error is the one reported.
            try:
                self._close_source()
            except Exception:
                pass
            raise
        self._close_source()

    def export(
        self,
        document: StreamingStructure,
        target_path: str | os.PathLike[str],
        output_format: str,
    ) -> int | None:
        """Convert the source file into ``target_path``; None when that no longer applies."""
        _check_exact("document", document, StreamingStructure)
        _check_path("target_path", target_path)
        _check_str("output_format", output_format)
        if self._started or self._closed or self._exporting:
            return None
        if not self._snapshot.matches(document):
            return None
        self._exporting = True
        try:
            count = convert_native_path(
                self._source_path,
                target_path,
                self._input_format,
                output_format,
                source_language=self._source_language,
                target_language=self._target_language,
                mode=self._mode,
                copy_if_same=self._copy_if_same and self._input_format == output_format,
                read_projection=self._read_projection,
            )
            if count is None:
                self._refresh_document_metadata(document)
        except BaseException:
            self.close()
            raise
        finally:
            self._exporting = False
        if count is None:
            return None
        self.close()
        return count

    def _refresh_document_metadata(self, document: StreamingStructure) -> None:
        """Give ``document`` the metadata of a complete native read of the source file."""
        _check_exact("document", document, StreamingStructure)
        if self._input_format == "po":
            po_reader = open_native_po_reader(
                self._source_path, self._source_language, self._target_language, self._mode
            )
            try:
                _drain_discarding(po_reader)
                _apply_po_reader_metadata(document, po_reader)
            finally:
                po_reader.close()
            return
        reader = open_native_reader(
            self._source_path,
            self._input_format,
            self._source_language,
            self._target_language,
            self._mode,
        )
        try:
            _drain_discarding(reader)
            document.source_locale = reader.source_locale or ""
            document.target_locale = reader.target_locale
            document.target_locales = tuple(reader.target_locales)
            document.export_origin = reader.export_origin
            document.export_timestamp = reader.export_timestamp
            document.source_language = reader.source_language
            document.target_language = reader.target_language
            document.target_languages = tuple(reader.target_languages)
            extensions = dict(reader.extensions)
            if self._input_format == "xliff":
                extensions["xliff_version"] = reader.version
            document.extensions.clear()
            document.extensions.update(extensions)
        finally:
            reader.close()


def _apply_po_reader_metadata(document: StreamingStructure, reader: NativePoReader) -> None:
    """Copy a PO reader's metadata into ``document``, refilling its extensions in place."""
    _check_exact("document", document, StreamingStructure)
    document.source_locale = reader.source_locale
    document.target_locale = reader.target_locale
    document.target_locales = tuple(reader.target_locales)
    document.export_origin = reader.export_origin
    document.export_timestamp = reader.export_timestamp
    document.source_language = reader.source_language
    document.target_language = reader.target_language
    document.target_languages = tuple(reader.target_languages)
    extensions = reader.extensions
    # The file's name is the reader's caller's to tell.
    source_file = document.extensions.get(PO_SOURCE_FILE_KEY)
    document.extensions.clear()
    document.extensions.update(extensions)
    if source_file is not None:
        document.extensions[PO_SOURCE_FILE_KEY] = source_file


def attach_native_items(
    document: StreamingStructure,
    *,
    source_path: str,
    input_format: str,
    source_language: str | None,
    target_language: str | None,
    mode: str,
    copy_if_same: bool,
    close_source: Callable[[], object],
    read_projection: NativeProjection | None = None,
) -> None:
    """Make ``document``'s items a `NativeInterchangeItems` over its current items."""
    _check_exact("document", document, StreamingStructure)
    _check_items_args(
        source_path,
        input_format,
        source_language,
        target_language,
        mode,
        copy_if_same,
        close_source,
    )
    items = iter(document.items)
    snapshot = NativeDocumentSnapshot.from_document(document)
    document.items = NativeInterchangeItems(
        items,
        source_path,
        input_format,
        source_language,
        target_language,
        mode,
        copy_if_same,
        snapshot,
        close_source,
        read_projection,
    )


# ---------------------------------------------------------------------------
# Materialisation and conversion


def _write_atomically(
    target_path: str | os.PathLike[str],
    write: Callable[[str], object],
    cancellation: _Cancellation | None = None,
) -> int | None:
    """Run ``write`` on a temporary path beside the target; publish it only for a count.

    A set ``cancellation`` flag stops the publication: `AsyncExportCancelled` is
    raised and the target is left as it was.
    """
    try:
        with atomic_output_path(Path(target_path), "wb", cancellation=cancellation) as stream:
            named: _NamedBinaryStream = stream
            raise_if_cancelled(cancellation)
            count = write(named.name)
            if count is None:
                raise _NativeConversionFallback
            if not _is_count(count):
                raise TypeError(_COUNT_TYPE.format(got=_type_name(count)))
    except _NativeConversionFallback:
        return None
    return count  # type: ignore[return-value]


def _materialized(document: object) -> BaseStructure | None:
    if document is not None and document.__class__ is not BaseStructure:
        raise TypeError(_DOCUMENT_TYPE.format(got=_type_name(document)))
    return document  # type: ignore[return-value]


def try_native_materialize(
    source_path: str | os.PathLike[str],
    input_format: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: str = "full",
    projection: NativeProjection | None = None,
) -> BaseStructure | None:
    """Read a whole TMX or XLIFF file natively; None when the native reader declines.

    With ``projection`` (runtime, inline, syntaxes) each unit's placeholders are
    projected as the native reader projects streamed units.
    """
    from movra._movra_native import materialize_interchange

    path = _path_text("source_path", source_path)
    refuse_special_file(path)
    if projection is None:
        return _materialized(
            materialize_interchange(
                path, input_format, source_language, target_language, domain, mode
            )
        )
    return _materialized(
        materialize_interchange(
            path,
            input_format,
            source_language,
            target_language,
            domain,
            mode,
            **_load_projection(projection, path),
        )
    )


def _load_projection(projection: NativeProjection, path: str) -> dict[str, Any]:
    """The keywords of a native whole-file load that projects as it reads."""
    runtime, inline, syntaxes = projection
    return {
        "project": True,
        "runtime_placeholders": runtime,
        "inline_placeholders": inline,
        "syntaxes": None if syntaxes is None else list(syntaxes),
        "max_placeholders": _projection.document_placeholder_limit(path),
    }


def try_native_po_materialize(
    source_path: str | os.PathLike[str],
    *,
    source_locale: str = "",
    target_locale: str | None = None,
    mode: str = "auto",
    projection: NativeProjection | None = None,
) -> BaseStructure | None:
    """Read a whole PO or POT file natively.

    With ``projection`` (runtime, inline, syntaxes) each unit's placeholders are
    projected as the native reader projects streamed units; None when the engine
    refuses those options.
    """
    from movra._movra_native import materialize_po  # type: ignore[attr-defined]

    path = _path_text("source_path", source_path)
    source = None if source_locale == "" else source_locale
    if projection is None:
        return _materialized(materialize_po(path, source, target_locale, mode))
    return _materialized(
        materialize_po(path, source, target_locale, mode, **_load_projection(projection, path))
    )


def convert_native_path(
    source_path: str | os.PathLike[str],
    target_path: str | os.PathLike[str],
    input_format: str,
    output_format: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    mode: str = "full",
    copy_if_same: bool = False,
    keep_timestamp: bool = True,
    cancellation: _Cancellation | None = None,
    read_projection: NativeProjection | None = None,
) -> int | None:
    """Convert one file into another in one native call, published atomically.

    Returns the number of units converted, or None (nothing published) when the
    native side declines. The native side always writes a temporary file, so a
    target that is the source itself is replaced only once the conversion is done;
    when ``cancellation`` is set by then, it is not replaced at all. Without
    ``keep_timestamp`` a TMX source's header time stamp is not written, as a
    streamed TMX document holds none. With ``read_projection`` (runtime, inline,
    syntaxes), a unit that projection refuses on reading stops the conversion with
    the reader's error.
    """
    from movra._movra_native import convert_interchange

    source = _path_text("source_path", source_path)
    refuse_special_file(source)
    runtime, inline, syntaxes = read_projection or (False, False, None)
    try:
        return _write_atomically(
            target_path,
            lambda temporary: convert_interchange(
                source,
                temporary,
                input_format,
                output_format,
                source_language,
                target_language,
                mode,
                copy_if_same,
                keep_timestamp,
                runtime,
                inline,
                None if syntaxes is None else list(syntaxes),
            ),
            cancellation,
        )
    except ValueError as error:
        target = os.fspath(target_path)
        message = str(error)
        if type(error) is not ValueError or source in message or target in message:
            raise
        # A refusal that names no file names the file written.
        raise ValueError(f"{target}: {message}") from error.__cause__


# ---------------------------------------------------------------------------
# Export shortcuts


def _grouped(
    document: BaseStructure | StreamingStructure, output_format: str, group_by_resource: object
) -> bool:
    """Whether the XLIFF output has one ``file`` per resource."""
    if group_by_resource is not None:
        _check_bool("group_by_resource", group_by_resource)
        return group_by_resource  # type: ignore[return-value]
    return output_format == "xliff" and document.extensions.get("input_format") == "xliff"


def try_native_base_export(
    document: BaseStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    group_by_resource: bool | None = None,
) -> int | None:
    """Write an in-memory document as TMX or XLIFF natively; None when that does not apply."""
    _check_exact("document", document, BaseStructure)
    from movra.data.targets import folded_document

    # A unit's own target and its entry of targets for the same locale are one translation.
    document = folded_document(document, target_path)
    grouped = _grouped(document, output_format, group_by_resource)
    if grouped and output_format != "xliff":
        return None
    input_format = document.extensions.get("input_format")
    if input_format is not None and not isinstance(input_format, str):
        raise TypeError(_INPUT_FORMAT_TYPE.format(got=_type_name(input_format)))
    if input_format == "po" or carries_po_catalogue_header(document):
        count = try_native_base_po_interchange_export(document, target_path, output_format)
        if count is not None:
            return count
        refuse_dropping_po_catalogue_header(document, output_format)
    if _drops_fingerprint(document, output_format):
        return None
    from movra._movra_native import export_base_interchange

    return _write_atomically(
        target_path,
        lambda temporary: export_base_interchange(document, temporary, output_format, grouped),
    )


def _drops_fingerprint(document: BaseStructure, output_format: str) -> bool:
    """Whether the native writer would leave out the source fingerprint that the main
    writer puts into the file's header: the native one takes it from the first unit of
    an XLIFF file only."""
    from movra.io.fingerprint import TMX_FINGERPRINT_KEY, unit_fingerprint, written_fingerprint

    first = next(iter(document.data.values()), None)
    extensions = None if first.__class__ is not Data else first.extensions
    if output_format == "tmx":
        if TMX_FINGERPRINT_KEY in document.extensions:
            return False
    elif extensions is not None and unit_fingerprint(extensions) is not None:
        return False
    return written_fingerprint(document.extensions, extensions) is not None


# The ``original`` of an XLIFF file whose source is not known.
DEFAULT_RESOURCE = "movra"

# Document extension naming the PO file a catalogue was read from, as the caller named it.
PO_SOURCE_FILE_KEY = "po_source_file"


def source_file_name(document: BaseStructure | StreamingStructure) -> str | None:
    """The name of the PO file ``document`` was read from, as a file written from it names
    it: relative as it was given, else its file name alone; None when it is not known."""
    path = document.extensions.get(PO_SOURCE_FILE_KEY)
    if not isinstance(path, str) or not path:
        return None
    return os.path.basename(path) if os.path.isabs(path) else path


# Document extensions of a PO catalogue's header and obsolete entries, which a
# document read back from TMX or XLIFF written from PO holds.
PO_CATALOGUE_HEADER_KEYS = (
    "po_metadata_json",
    "po_header_translator_comments",
    "po_header_extracted_comments",
    "po_header_flags",
    "po_header_previous",
    "po_obsolete_entries",
)


def carries_po_catalogue_header(document: BaseStructure | StreamingStructure) -> bool:
    """Whether ``document`` holds a PO catalogue header or obsolete entries."""
    extensions = document.extensions
    return any(key in extensions for key in PO_CATALOGUE_HEADER_KEYS)


def refuse_dropping_po_catalogue_header(
    document: BaseStructure | StreamingStructure, output_format: str
) -> None:
    """Refuse to write a document read back from TMX or XLIFF whose PO catalogue header
    and obsolete entries the road ahead would leave out (all but TMX to TMX)."""
    input_format = document.extensions.get("input_format")
    if (
        input_format == "po"
        or (input_format == output_format == "tmx")
        or not carries_po_catalogue_header(document)
    ):
        return
    raise ValueError(
        f"cannot write the PO catalogue header and obsolete entries of this {input_format} "
        f"document as {output_format} on this road; read the file whole and write it with "
        f"placeholders resolved to keep them"
    )


_PO_WRITER_DECLINES = (
    "cannot write this PO catalogue as {output_format}: the PO-aware writer, which keeps its "
    "plural entries, contexts, header and obsolete entries, declines the document (several "
    "target locales, or a unit whose inline codes do not match its text)"
)
_PO_UNIT_REPEATED = (
    "unit id {unit_id!r} comes twice in the items of this streamed PO catalogue; "
    "its {output_format} would lose one of them"
)


def _gathered_po_document(document: StreamingStructure, output_format: str) -> BaseStructure:
    """The remaining units of a streamed PO catalogue in one document, so that the PO-aware
    writer groups their plural forms; its obsolete entries are known once they are drained."""
    data: dict[str, Data] = {}
    for unit_id, unit in document.items:
        if unit_id in data:
            raise ValueError(_PO_UNIT_REPEATED.format(unit_id=unit_id, output_format=output_format))
        data[unit_id] = unit
    return BaseStructure(
        source_locale=document.source_locale,
        target_locale=document.target_locale,
        data=data,
        target_locales=document.target_locales,
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=document.target_language,
        target_languages=document.target_languages,
        extensions=dict(document.extensions),
    )


def write_po_catalogue_document(
    document: BaseStructure | StreamingStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    resolve_placeholders: bool,
    group_by_resource: bool | None = None,
) -> bool:
    """Write a document read from PO (or holding a PO catalogue's header) as TMX or XLIFF
    through the PO-aware writer; False when another writer is to take it.

    A document read from PO never goes to a writer that drops its catalogue: a streamed
    one the native items cannot write (its items edited through a generator, or already
    pulled) is gathered and written whole; with ``resolve_placeholders`` false its texts
    are written as they stand, placeholders as their literal tokens. One the PO-aware
    writer cannot carry is refused, naming why, before the target is touched.
    """
    if document.extensions.get("input_format") != "po":
        # A whole document read back from TMX or XLIFF keeps its PO catalogue header.
        return (
            resolve_placeholders
            and document.__class__ is BaseStructure
            and carries_po_catalogue_header(document)
            and try_native_po_document_export(
                document, target_path, output_format, group_by_resource=group_by_resource
            )
            is not None
        )
    if document.__class__ is StreamingStructure:
        if (
            resolve_placeholders
            and try_native_interchange_export(
                document, target_path, output_format, group_by_resource=group_by_resource
            )
            is not None
        ):
            return True
        document = _gathered_po_document(cast(StreamingStructure, document), output_format)
    elif document.__class__ is not BaseStructure:
        return False
    whole = cast(BaseStructure, document)
    if (
        try_native_base_po_interchange_export(
            whole, target_path, output_format, resolve_placeholders=resolve_placeholders
        )
        is None
    ):
        raise ValueError(_PO_WRITER_DECLINES.format(output_format=output_format))
    return True


def try_native_po_document_export(
    document: BaseStructure | StreamingStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    group_by_resource: bool | None = None,
) -> int | None:
    """Write a document read from PO as TMX or XLIFF the way its ``export`` does.

    None when the document was not read from PO or the native side declines.
    """
    if document.extensions.get("input_format") != "po":
        # A whole document read back from TMX or XLIFF keeps its PO catalogue header.
        if document.__class__ is BaseStructure and carries_po_catalogue_header(document):
            return try_native_base_export(
                document, target_path, output_format, group_by_resource=group_by_resource
            )
        refuse_dropping_po_catalogue_header(document, output_format)
        return None
    if document.__class__ is BaseStructure:
        shortcut: Callable[..., int | None] = try_native_base_export
    elif document.__class__ is StreamingStructure:
        shortcut = try_native_interchange_export
    else:
        return None
    return shortcut(document, target_path, output_format, group_by_resource=group_by_resource)


def try_native_base_po_interchange_export(
    document: BaseStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    resolve_placeholders: bool = True,
) -> int | None:
    """Write a PO-derived document as TMX or XLIFF natively, keeping its PO data.

    An XLIFF file's ``original`` names the PO file the document was read from
    (`source_file_name`), or the default resource when that is not known.
    """
    _check_exact("document", document, BaseStructure)
    from movra._movra_native import export_base_po_interchange  # type: ignore[attr-defined]

    _path_text("target_path", target_path)
    original = source_file_name(document) or DEFAULT_RESOURCE
    try:
        return _write_atomically(
            target_path,
            lambda temporary: export_base_po_interchange(
                document, temporary, output_format, original, resolve_placeholders
            ),
        )
    except ValueError as error:
        if type(error) is not ValueError:
            raise
        # What the file cannot hold is told naming the file written.
        raise ValueError(f"{os.fspath(target_path)}: {error}") from error.__cause__


def try_native_base_po_export(
    document: BaseStructure,
    target_path: str | os.PathLike[str],
    *,
    mode: str = "auto",
) -> int | None:
    """Write an in-memory document as a gettext PO file natively.

    None when the native writer declines: among others, a unit that keeps inline codes,
    which only the main writer puts into the texts.
    """
    _check_exact("document", document, BaseStructure)
    from movra._movra_native import export_base_po  # type: ignore[attr-defined]

    return _write_atomically(
        target_path,
        lambda temporary: export_base_po(document, temporary, mode),
    )


def try_native_interchange_export(
    document: StreamingStructure,
    target_path: str | os.PathLike[str],
    output_format: str,
    *,
    group_by_resource: bool | None = None,
) -> int | None:
    """Let a streamed document's native items write it; None when they cannot."""
    _check_exact("document", document, StreamingStructure)
    refuse_dropping_po_catalogue_header(document, output_format)
    items = document.items
    if _grouped(document, output_format, group_by_resource):
        return None
    if items.__class__ is NativeInterchangeItems:
        return items.export(document, target_path, output_format)  # type: ignore[no-any-return]
    if getattr(items, "_movra_native_office", False) is not True:
        return None
    exporter = cast(_NativeStreamingExporter, items)
    count = exporter.export(document, target_path, output_format)  # type: ignore[arg-type]
    if count is not None and not _is_count(count):
        raise TypeError(_COUNT_TYPE.format(got=_type_name(count)))
    return count
