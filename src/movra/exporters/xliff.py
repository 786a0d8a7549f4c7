"""Writer of XLIFF 1.2 files.

One output file holds one ``file`` element for the whole document, one per target
locale (a document without a single target locale is split per locale), or one per
run of units with the same resource. Units are streamed one at a time through
lxml's incremental writer into an atomic output, so the target is replaced whole or
left as it was.
"""

from __future__ import annotations

import inspect
import json
import os
import threading
from collections.abc import Coroutine, Iterable, Iterator, Mapping, Sequence
from contextlib import AbstractContextManager
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, Protocol

from movra._unit_errors import unit_write_error
from movra.compat import deferred_imports
from movra.data.interchange_meta import (
    ALT_TRANS_KEY,
    GROUPS_KEY,
    HEADER_ELEMENTS_KEY,
    HEADER_NOTES_KEY,
    LOCATION_FILE,
    LOCATION_LINE,
    LOCATION_PURPOSE,
    NOTE_TEXT_KEY,
    PO_CONTEXT_TYPES,
    RESOURCE_SOURCE_LOCALE_KEY,
    SEG_SOURCE_KEY,
    SOURCE_ATTRIBUTES_KEY,
    STATE_KEY,
    TARGET_ATTRIBUTES_KEY,
    TMX_TUV_KEY,
    UNIT_ATTRIBUTES_KEY,
    UNIT_ELEMENTS_KEY,
    UNIT_STANDARD_ATTRIBUTES,
    WRITTEN_STATES,
    load_json_list,
    location_group_name,
    location_items,
    read_state,
)
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData
from movra.data.tmx_in_xliff import (
    TMX_PROP_GROUP,
    TMX_SOURCE_CODES_KEY,
    TMX_TARGET_CODES_KEY,
    code_forms,
    document_props,
    is_tmx_document,
    unit_props,
)
from movra.export_projection import prepare_export_document
from movra.exporters._xliff_inline import write_codes
from movra.io.atomic import (
    AsyncExportCancelled,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)
from movra.io.fingerprint import (
    XLIFF_FINGERPRINT_PROP,
    XLIFF_PROP_GROUP,
    check_one_source,
    written_fingerprint,
)
from movra.io.legacy_json_stream import open_movra_json
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.parsers.interchange import (
    refuse_dropping_po_catalogue_header,
    source_file_name,
    write_po_catalogue_document,
)
from movra.parsers.tmx.xml_utils import local_name, xml_writer
from movra.parsers.xliff.tags import XliffTagParser
from movra.types.content import legacy_parts_match_text

if TYPE_CHECKING:
    import sqlite3

    from lxml import etree
else:
    from movra.parsers.tmx.xml_utils import etree


__all__ = [
    "NSMAP",
    "XLIFF_NS",
    "export_xliff",
    "export_xliff_async",
    "export_xliff_from_json",
    "export_xliff_from_json_async",
    "export_xliff_targets",
    "export_xliff_targets_async",
]

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
NSMAP: dict[str | None, str] = {None: XLIFF_NS}

Structure = BaseStructure | StreamingStructure

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"
_ENTRY_TYPE = "per-target documents must map str to {expected}, got ({key}, {value})"
_EXTENSION_TYPE = "unit extension {key!r} must be {expected}, got {got}"
_TARGET_TYPE = "Data.targets values must be TargetData, got {got}"
_COMMENT_TYPE = "Data.comments items must be Comment, got {got}"
_STATUS_TYPE = "status must be TranslationStatus, got {got}"
_LOST_BASE_ENTRY = "XLIFF unit id registry lost its base entry"
_EMPTY_LOCALE = (
    "unit {key!r} has a translation under an empty locale, which no per-locale file holds: "
    "give the document a target locale"
)

_XLIFF = f"{{{XLIFF_NS}}}xliff"
_FILE = f"{{{XLIFF_NS}}}file"
_BODY = f"{{{XLIFF_NS}}}body"
_TRANS_UNIT = f"{{{XLIFF_NS}}}trans-unit"
_NOTE = f"{{{XLIFF_NS}}}note"
_CONTEXT_GROUP = f"{{{XLIFF_NS}}}context-group"
_CONTEXT = f"{{{XLIFF_NS}}}context"
# The PO entry data of a unit, written back in the context types the reader takes it from.
_PO_CONTEXT_KEYS = tuple((key, context_type) for context_type, key in PO_CONTEXT_TYPES.items())
_SEGMENT_TAGS = {name: f"{{{XLIFF_NS}}}{name}" for name in ("source", "target")}
_INDENTS = tuple("\n" + "  " * level for level in range(32))
_DEFAULT_RESOURCE = "movra"
_DEFAULT_DATATYPE = "plaintext"

_STATES = WRITTEN_STATES
_GROUP = f"{{{XLIFF_NS}}}group"
_HEADER = f"{{{XLIFF_NS}}}header"
_PROP_GROUP = f"{{{XLIFF_NS}}}prop-group"
_PROP = f"{{{XLIFF_NS}}}prop"
_BAD_STRUCTURE = "unit extension {key!r} holds a malformed entry: {value!r}"

# Attributes that an XLIFF 1.2 group may carry (any other namespace's too).
_GROUP_ATTRIBUTES = frozenset(
    {
        "id", "datatype", "xml:space", "ts", "restype", "resname", "extradata", "extype",
        "help-id", "menu", "menu-option", "menu-name", "coord", "font", "css-style", "style",
        "exstyle", "translate", "reformat", "maxbytes", "minbytes", "size-unit", "maxheight",
        "minheight", "maxwidth", "minwidth", "charclass", "merged-trans",
    }
)  # fmt: skip
_NOTE_ATTRIBUTES = ("from", "priority", "annotates")
_STORED_NOTE_ATTRIBUTES = frozenset({"xml:lang", *_NOTE_ATTRIBUTES})

# ASCII capitals to small letters and "_" to "-": how locales are matched.
_LOCALE_FOLD = str.maketrans({"_": "-", **{chr(c): chr(c + 32) for c in range(65, 91)}})

_UNIT_ID_SPOOL_PREFIX = "movra-xliff-ids-"
# Bits of the filter over the spooled ids (1 MiB).
_UNIT_ID_FILTER_BITS = 1 << 23
_FILTER_MASK = _UNIT_ID_FILTER_BITS - 1
_CREATE_IDS = (
    "CREATE TABLE ids (value TEXT PRIMARY KEY, next_suffix INTEGER NOT NULL) WITHOUT ROWID"
)
_COPY_ID = "INSERT INTO ids (value, next_suffix) VALUES (?, ?)"
# The same copy in one statement, from a JSON object of id to counter.
_COPY_IDS_JSON = "INSERT INTO ids (value, next_suffix) SELECT key, value FROM json_each(?)"
_SELECT_SUFFIX = "SELECT next_suffix FROM ids WHERE value = ?"
_UPDATE_SUFFIX = "UPDATE ids SET next_suffix = ? WHERE value = ?"

_END = object()


class XmlWriter(Protocol):
    """The part of lxml's incremental writer that the exporter uses."""

    def write_declaration(self) -> None: ...

    def element(
        self, tag: str, attrib: Mapping[str, str] | None = None, **kwargs: Any
    ) -> AbstractContextManager[Any]: ...

    def write(self, *args: Any) -> None: ...


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


# ---------------------------------------------------------------------------
# Entry points


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _type_error(name, "bool", value)


def _check_grouping(value: object) -> None:
    if value is not None and value.__class__ is not bool:
        raise _type_error("group_by_resource", "bool or None", value)


def _grouped(document: Structure, group_by_resource: bool | None) -> bool:
    """Whether units go into one ``file`` per resource: by default, for XLIFF read files."""
    if group_by_resource is not None:
        return group_by_resource
    return document.extensions.get("input_format") == "xliff"


def _check_document(document: object) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _prepared_targets(
    documents: Mapping[str, BaseStructure],
    resolve_placeholders: bool,
    output: os.PathLike[str] | str,
) -> dict[str, StreamingStructure]:
    if not isinstance(documents, Mapping):
        raise _type_error("documents", "a mapping", documents)
    prepared: dict[str, StreamingStructure] = {}
    for locale, document in documents.items():
        if not isinstance(locale, str) or document.__class__ is not BaseStructure:
            raise TypeError(
                _ENTRY_TYPE.format(
                    expected="BaseStructure",
                    key=type(locale).__name__,
                    value=type(document).__name__,
                )
            )
        prepared[locale] = prepare_export_document(
            document, resolve_placeholders=resolve_placeholders, output=output
        )
    return prepared


def export_xliff(
    document: Structure,
    filepath: os.PathLike[str] | str,
    *,
    group_by_resource: bool | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as one XLIFF 1.2 file at ``filepath``, atomically."""
    _check_document(document)
    _check_grouping(group_by_resource)
    _check_bool("resolve_placeholders", resolve_placeholders)
    _write_document(document, filepath, group_by_resource, resolve_placeholders, None)


def _write_document(
    document: Structure,
    filepath: os.PathLike[str] | str,
    group_by_resource: bool | None,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    """The checked document written: a PO catalogue by the native writer when it can."""
    if write_po_catalogue_document(
        document,
        filepath,
        "xliff",
        resolve_placeholders=resolve_placeholders,
        group_by_resource=group_by_resource,
    ):
        return
    refuse_dropping_po_catalogue_header(document, "xliff")
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, output=filepath
    )
    _export_xliff(prepared, filepath, group_by_resource, cancellation)


def export_xliff_targets(
    documents: Mapping[str, BaseStructure],
    filepath: os.PathLike[str] | str,
    *,
    group_by_resource: bool | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write one XLIFF 1.2 file with the ``file`` elements of every per-target document."""
    _check_grouping(group_by_resource)
    _check_bool("resolve_placeholders", resolve_placeholders)
    prepared = _prepared_targets(documents, resolve_placeholders, filepath)
    _export_xliff_targets(prepared, filepath, group_by_resource, None)


def export_xliff_from_json(
    source_json: os.PathLike[str] | str,
    target_xliff: os.PathLike[str] | str,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the native JSON document at ``source_json`` as XLIFF 1.2, unit by unit."""
    _check_bool("resolve_placeholders", resolve_placeholders)
    document = open_movra_json(source_json)
    export_xliff(document, target_xliff, resolve_placeholders=resolve_placeholders)


@inspect.markcoroutinefunction
def export_xliff_async(
    document: Structure,
    filepath: os.PathLike[str] | str,
    *,
    group_by_resource: bool | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """`export_xliff` on a worker thread; arguments are checked at the call.

    Cancelling the awaiting task stops the worker at its next check and raises
    ``CancelledError`` once it has finished, with the target left as it was.
    """
    _check_document(document)
    _check_grouping(group_by_resource)
    _check_bool("resolve_placeholders", resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        _write_document(document, filepath, group_by_resource, resolve_placeholders, cancellation)

    return run_cancellable_export(worker)


@inspect.markcoroutinefunction
def export_xliff_targets_async(
    documents: Mapping[str, BaseStructure],
    filepath: os.PathLike[str] | str,
    *,
    group_by_resource: bool | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """`export_xliff_targets` on a worker thread; the mapping's entries are checked there."""
    _check_grouping(group_by_resource)
    _check_bool("resolve_placeholders", resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        prepared = _prepared_targets(documents, resolve_placeholders, filepath)
        _export_xliff_targets(prepared, filepath, group_by_resource, cancellation)

    return run_cancellable_export(worker)


@inspect.markcoroutinefunction
def export_xliff_from_json_async(
    source_json: os.PathLike[str] | str,
    target_xliff: os.PathLike[str] | str,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """`export_xliff_from_json` on a worker thread, which also opens the JSON document."""
    _check_bool("resolve_placeholders", resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        document = open_movra_json(source_json)
        prepared = prepare_export_document(
            document, resolve_placeholders=resolve_placeholders, output=target_xliff
        )
        _export_xliff(prepared, target_xliff, None, cancellation)

    return run_cancellable_export(worker)


# ---------------------------------------------------------------------------
# Document level


def _iter_items(document: Structure) -> Iterable[Any]:
    """The document's (unit key, ``Data``) pairs: a view of its mapping, or its own items."""
    if type(document) is BaseStructure:
        return document.data.items()
    if type(document) is StreamingStructure:
        return document.items  # type: ignore[no-any-return]
    raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _close_iterator(items: _Closable | object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _indent(xf: XmlWriter, level: int) -> None:
    xf.write(_INDENTS[level] if level < len(_INDENTS) else "\n" + "  " * level)


def _export_xliff(
    document: Structure,
    filepath: os.PathLike[str] | str,
    group_by_resource: bool | None,
    cancellation: _Cancellation | None,
) -> None:
    """Choose the layout: one ``file`` per target locale when there is no single one."""
    group_by_resource = _grouped(document, group_by_resource)
    if type(document) is BaseStructure and document.target_locale is None:
        from movra.data.targets import _with_unit_notes, split_targets

        for key, unit in document.data.items():
            _refuse_empty_locale(key, unit)
        per_target = split_targets(_with_unit_notes(document))
        if per_target:
            runs = _run_locales(document.data.items()) if group_by_resource else None
            _export_xliff_targets(per_target, filepath, group_by_resource, cancellation, runs)
            return
    elif type(document) is StreamingStructure and document.target_locale is None:
        from movra.data.targets import StreamingTargetSplit, _with_unit_notes

        source = _with_unit_notes(document)
        source.items = _refusing_empty_locale(source.items)
        split = StreamingTargetSplit(source, (), include_missing=True, _cancellation=cancellation)
        try:
            with split as documents:
                if documents:
                    runs = None
                    if group_by_resource:
                        source = iter(split._source_stream().items)
                        try:
                            runs = _run_locales(source)
                        finally:
                            _close_iterator(source)
                    _export_xliff_targets(
                        documents, filepath, group_by_resource, cancellation, runs
                    )
                else:
                    _export_xliff_single(
                        split._source_stream(), filepath, group_by_resource, cancellation
                    )
        except AsyncExportCancelled:
            pass
        return
    _export_xliff_single(document, filepath, group_by_resource, cancellation)


def _refuse_empty_locale(key: object, unit: object) -> None:
    """A translation under no locale would be left out of every per-locale file."""
    if unit.__class__ is Data and "" in unit.targets:
        raise ValueError(_EMPTY_LOCALE.format(key=key))


def _refusing_empty_locale(items: Iterable[Any]) -> Iterator[Any]:
    iterator = iter(items)
    try:
        for item in iterator:
            if isinstance(item, tuple) and len(item) == 2:
                _refuse_empty_locale(*item)
            yield item
    finally:
        _close_iterator(iterator)


# Per run of units with one resource: its key and the locales of its translations,
# or None when a unit's older target has no locale of its own.
_RunLocales = list[tuple[tuple[str, object], frozenset[str] | None]]


def _run_locales(items: Iterable[Any]) -> _RunLocales:
    """The runs of a document about to be split per locale, with their locales."""
    runs: list[tuple[tuple[str, object], set[str] | None]] = []
    for item in items:
        key = _run_key(item)
        unit = item[1]
        if not runs or runs[-1][0] != key:
            runs.append((key, set()))
        locales = runs[-1][1]
        if locales is None:
            continue
        if unit.target is not None:
            runs[-1] = (key, None)
        else:
            locales.update(unit.targets)
    return [(key, None if locales is None else frozenset(locales)) for key, locales in runs]


class _RunFilter:
    """Which runs the ``file`` elements of one locale hold when a document is split.

    A run with translations goes with each of their locales only, and one without
    any with the first locale, so that a file read in one language is written once
    under it; a run that cannot tell goes with every locale.
    """

    __slots__ = ("_runs", "_locale", "_first")

    def __init__(self, runs: _RunLocales, locale: str, first: bool) -> None:
        self._runs = runs
        self._locale = locale
        self._first = first

    def __call__(self, ordinal: int, key: tuple[str, object]) -> bool:
        if ordinal >= len(self._runs) or self._runs[ordinal][0] != key:
            return True
        locales = self._runs[ordinal][1]
        if locales is None:
            return True
        return self._locale in locales if locales else self._first


def _check_entry(entry: object) -> tuple[str, Structure]:
    if isinstance(entry, tuple) and len(entry) == 2:
        locale, document = entry
        if isinstance(locale, str) and (
            document.__class__ is BaseStructure or document.__class__ is StreamingStructure
        ):
            return locale, document
        key, value = type(locale).__name__, type(document).__name__
    else:
        key, value = type(entry).__name__, "?"
    raise TypeError(
        _ENTRY_TYPE.format(expected="BaseStructure or StreamingStructure", key=key, value=value)
    )


def _export_xliff_targets(
    documents: Mapping[str, Structure],
    filepath: os.PathLike[str] | str,
    group_by_resource: bool | None,
    cancellation: _Cancellation | None,
    runs: _RunLocales | None = None,
) -> None:
    """One XLIFF file with the ``file`` elements of every document of ``documents``, in order.

    With ``runs``, the documents are the per-locale copies of one grouped document.
    """
    path = Path(filepath)
    try:
        raise_if_cancelled(cancellation)
        with atomic_output_path(path, "wb", cancellation=cancellation) as stream:
            with xml_writer(stream) as xf:
                xf.write_declaration()
                with xf.element(_XLIFF, nsmap=NSMAP, version="1.2"):
                    for index, entry in enumerate(documents.items()):
                        locale, document = _check_entry(entry)
                        raise_if_cancelled(cancellation)
                        keep = None if not runs else _RunFilter(runs, locale, index == 0)
                        items = iter(_iter_items(document))
                        try:
                            _write_files(
                                xf, path, document, items, group_by_resource, cancellation, keep
                            )
                        finally:
                            _close_iterator(items)
                    raise_if_cancelled(cancellation)
                    _indent(xf, 0)
            raise_if_cancelled(cancellation)
            stream.write(b"\n")
    except AsyncExportCancelled:
        pass


def _export_xliff_single(
    document: Structure,
    filepath: os.PathLike[str] | str,
    group_by_resource: bool | None,
    cancellation: _Cancellation | None,
) -> None:
    """One XLIFF file for ``document``; its item iterator is closed however the call ends."""
    path = Path(filepath)
    items = iter(_iter_items(document))
    try:
        raise_if_cancelled(cancellation)
        with atomic_output_path(path, "wb", cancellation=cancellation) as stream:
            with xml_writer(stream) as xf:
                xf.write_declaration()
                with xf.element(_XLIFF, nsmap=NSMAP, version="1.2"):
                    _write_files(xf, path, document, items, group_by_resource, cancellation)
                    raise_if_cancelled(cancellation)
                    _indent(xf, 0)
            raise_if_cancelled(cancellation)
            stream.write(b"\n")
    except AsyncExportCancelled:
        pass
    finally:
        _close_iterator(items)


def _write_files(
    xf: XmlWriter,
    path: Path,
    document: Structure,
    items: Iterator[Any],
    group_by_resource: bool | None,
    cancellation: _Cancellation | None,
    keep: _RunFilter | None = None,
) -> None:
    if _grouped(document, group_by_resource):
        _write_resource_files(xf, path, document, items, cancellation, keep)
    else:
        # One file, named for the file the document was read from when that is known.
        original = source_file_name(document) or _DEFAULT_RESOURCE
        _write_file(xf, path, document, original, items, cancellation, one_resource=False)


def _write_resource_files(
    xf: XmlWriter,
    path: Path,
    document: Structure,
    items: Iterable[Any],
    cancellation: _Cancellation | None,
    keep: _RunFilter | None = None,
) -> None:
    """One ``file`` element per run of units with the same resource key (those ``keep`` takes)."""
    written = False
    for ordinal, (key, units) in enumerate(_iter_resource_groups(items)):
        raise_if_cancelled(cancellation)
        if keep is not None and not keep(ordinal, key):
            continue
        _write_file(xf, path, document, key[0], units, cancellation)
        written = True
    if not written and keep is None:
        _write_file(xf, path, document, _DEFAULT_RESOURCE, (), cancellation)


def _resource_key(item: object) -> str:
    _unit_id, unit = _check_item(item)
    if "resource" not in unit.extensions:
        return _DEFAULT_RESOURCE
    key = unit.extensions["resource"]
    if not isinstance(key, str):
        raise TypeError(
            _EXTENSION_TYPE.format(key="resource", expected="str", got=type(key).__name__)
        )
    return key


def _run_key(item: object) -> tuple[str, object]:
    """What a run of units shares: the resource and the position of the file read."""
    _unit_id, unit = _check_item(item)
    return _resource_key(item), unit.extensions.get("resource_index")


class _RunState:
    __slots__ = ("ahead",)

    def __init__(self, ahead: object) -> None:
        self.ahead = ahead


def _run_units(
    iterator: Iterator[Any], first: object, key: tuple[str, object], state: _RunState
) -> Iterator[Any]:
    yield first
    first = None
    for item in iterator:
        if _run_key(item) != key:
            state.ahead = item
            return
        yield item
    state.ahead = _END


def _iter_resource_groups(
    items: Iterable[Any],
) -> Iterator[tuple[tuple[str, object], Iterator[Any]]]:
    """(run key, units) per run of consecutive items; one item is read ahead."""
    iterator = iter(items)
    state = _RunState(next(iterator, _END))
    while state.ahead is not _END:
        first, state.ahead = state.ahead, _END
        key = _run_key(first)
        run = _run_units(iterator, first, key, state)
        first = None
        yield key, run
        for _ in run:  # whatever the consumer left of this run
            pass


# ---------------------------------------------------------------------------
# Unit ids


class _UnitIdRegistry:
    """The ``trans-unit`` ids written in one ``file`` element.

    In memory up to the spool's budget, each id charged its UTF-8 length and
    `ROW_OVERHEAD_BYTES`; past it, the ids move in batches into the spool's database,
    removed when the registry is closed. A fixed-size bit filter over the spooled ids
    spares the database a lookup for most new ids.
    """

    __slots__ = ("_ids", "_id_bytes", "_spool", "_connection", "_filter", "_json")

    def __init__(self) -> None:
        # Ids not (yet) in the spool, each with the next suffix number to try for it.
        self._ids: dict[str, int] = {}
        self._id_bytes = 0
        self._spool = Spool(
            _UNIT_ID_SPOOL_PREFIX,
            "ids.sqlite3",
            schema=(_CREATE_IDS,),
            isolation_level=None,
            check_same_thread=False,
        )
        self._connection: sqlite3.Connection | None = None
        self._filter: bytearray | None = None
        self._json = False

    def __enter__(self) -> _UnitIdRegistry:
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
        self._filter = None
        self._spool.close()
        self._ids.clear()
        self._id_bytes = 0

    def unit_id(self, unit_id: str, unit: Data) -> str:
        """The id written for a unit: never empty, never one already written here."""
        extensions = unit.extensions
        if extensions and "unit_id" in extensions:
            value = extensions["unit_id"]
            if not isinstance(value, str):
                raise TypeError(
                    _EXTENSION_TYPE.format(key="unit_id", expected="str", got=type(value).__name__)
                )
            if value and self._insert(value):
                return value
        # An empty key is registered too, so that its numbered forms start at "#2".
        if self._insert(unit_id) and unit_id:
            return unit_id
        while True:
            candidate = f"{unit_id}#{self._next_suffix(unit_id)}"
            if self._insert(candidate):
                return candidate

    def _insert(self, value: str) -> bool:
        """Register ``value``; false when it was registered already."""
        ids = self._ids
        if value in ids:
            return False
        bits = self._filter
        if bits is not None:
            code = hash(value)
            first = code & _FILTER_MASK
            second = (code >> 32) & _FILTER_MASK
            if (
                bits[first >> 3] & (1 << (first & 7))
                and bits[second >> 3] & (1 << (second & 7))
                and self._spooled(value)
            ):
                return False
        size = ROW_OVERHEAD_BYTES + (
            len(value) if value.isascii() else len(value.encode("utf-8", "surrogatepass"))
        )
        budget = self._spool.budget
        if ids and self._id_bytes + size > budget:
            self._spill()
        ids[value] = 2
        self._id_bytes += size
        if self._id_bytes > budget:
            self._spill()  # an id over the whole budget goes straight to the spool
        return True

    def _spooled(self, value: str) -> bool:
        connection = self._connection
        assert connection is not None
        return connection.execute(_SELECT_SUFFIX, (value,)).fetchone() is not None

    def _next_suffix(self, value: str) -> int:
        """The next suffix number of a registered id, advancing its counter."""
        suffix = self._ids.get(value)
        if suffix is not None:
            self._ids[value] = suffix + 1
            return suffix
        connection = self._connection
        row = (
            None if connection is None else connection.execute(_SELECT_SUFFIX, (value,)).fetchone()
        )
        if connection is None or row is None:
            raise RuntimeError(_LOST_BASE_ENTRY)
        suffix = int(row[0])
        connection.execute(_UPDATE_SUFFIX, (suffix + 1, value))
        return suffix

    def _spill(self) -> sqlite3.Connection:
        """Move the ids held in memory into the spool, opening it first when needed."""
        connection = self._connection
        if connection is None:
            connection = self._open_spool()
        ids = self._ids
        if self._json:
            connection.execute(_COPY_IDS_JSON, (json.dumps(ids, ensure_ascii=False),))
        else:
            connection.executemany(_COPY_ID, ids.items())
        bits = self._filter
        assert bits is not None
        for value in ids:
            code = hash(value)
            first = code & _FILTER_MASK
            second = (code >> 32) & _FILTER_MASK
            bits[first >> 3] |= 1 << (first & 7)
            bits[second >> 3] |= 1 << (second & 7)
        ids.clear()
        self._id_bytes = 0
        return connection

    def _open_spool(self) -> sqlite3.Connection:
        connection = self._spool.database()
        self._json = _has_json(connection)
        # Never committed: the spool is thrown away with its directory.
        connection.execute("BEGIN")
        self._connection = connection
        self._filter = bytearray(_UNIT_ID_FILTER_BITS // 8)
        return connection


def _has_json(connection: sqlite3.Connection) -> bool:
    import sqlite3

    try:
        connection.execute("SELECT json_valid('{}')").fetchone()
    except sqlite3.OperationalError:
        return False
    return True


# ---------------------------------------------------------------------------
# File and translation units


def _check_item(item: object) -> tuple[str, Data]:
    if not isinstance(item, tuple) or len(item) != 2:
        raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
    unit_id, unit = item
    if not isinstance(unit_id, str) or unit.__class__ is not Data:
        raise TypeError(_ITEM_TYPE.format(got=f"({type(unit_id).__name__}, {type(unit).__name__})"))
    return unit_id, unit


def _write_file(
    xf: XmlWriter,
    path: Path,
    document: Structure,
    resource_key: str,
    units: Iterable[Any],
    cancellation: _Cancellation | None,
    *,
    one_resource: bool = True,
) -> None:
    """One complete ``file`` element holding ``units``; the caller closes ``units``.

    A ``file`` holding the units of several resources is in the document's source
    language, whatever language the first unit's own resource had.
    """
    iterator = iter(units)
    raise_if_cancelled(cancellation)
    item = next(iterator, _END)
    first = None if item is _END else _check_item(item)
    raise_if_cancelled(cancellation)
    datatype, source_locale, header_notes = _file_data(document, first)
    header_elements = (
        None if first is None else _optional_extension(first[1].extensions, HEADER_ELEMENTS_KEY)
    )
    if not one_resource:
        source_locale = document.source_locale
    attributes = {
        "original": resource_key or _DEFAULT_RESOURCE,
        "datatype": datatype,
        # A document without a source locale is of an undetermined language.
        "source-language": source_locale or "und",
    }
    target_locale = document.target_locale
    if one_resource and first is not None and document.extensions.get("input_format") == "xliff":
        target_locale = _file_target_locale(first[1], target_locale)
    if target_locale is not None:
        attributes["target-language"] = target_locale
    fingerprint = written_fingerprint(
        document.extensions, None if first is None else first[1].extensions
    )
    tmx_header = document_props(document.extensions)
    tmx_document = is_tmx_document(document.extensions)
    with _UnitIdRegistry() as ids:
        _indent(xf, 1)
        with xf.element(_FILE, attributes):
            _indent(xf, 2)
            if header_notes or fingerprint or header_elements or tmx_header:
                kept = _parse_alternatives(header_elements or "", HEADER_ELEMENTS_KEY)
                with xf.element(_HEADER):
                    # The header's own elements, the fingerprint, the TMX header, its
                    # notes, then the elements of other namespaces.
                    for element in kept:
                        if element.tag.startswith(_NS_OWN):
                            _indent(xf, 3)
                            xf.write(element)
                    if fingerprint:
                        _indent(xf, 3)
                        _write_fingerprint(xf, fingerprint)
                    _write_prop_group(xf, TMX_PROP_GROUP, tmx_header, 3)
                    for note in header_notes:
                        _indent(xf, 3)
                        _write_stored_note(xf, note, HEADER_NOTES_KEY)
                    for element in kept:
                        if not element.tag.startswith(_NS_OWN):
                            _indent(xf, 3)
                            xf.write(element)
                    _indent(xf, 2)
            else:
                xf.write(etree.Element("header"))
            _indent(xf, 2)
            with xf.element(_BODY):
                groups = _OpenGroups(xf)
                try:
                    if first is not None:
                        unit_id, unit = first
                        first = None  # held no longer than any other unit
                        _write_unit(xf, path, unit_id, unit, target_locale, ids, groups, tmx_document)
                        for item in iterator:
                            unit_id, unit = _check_item(item)
                            raise_if_cancelled(cancellation)
                            check_one_source(fingerprint, unit.extensions, unit_id)
                            _write_unit(xf, path, unit_id, unit, target_locale, ids, groups, tmx_document)
                except BaseException:
                    # The writer's own scopes close as the error passes only once
                    # the groups opened inside them are closed.
                    groups.close_all()
                    raise
                groups.close_all()
                raise_if_cancelled(cancellation)
                _indent(xf, 2)
            _indent(xf, 1)


def _write_fingerprint(xf: XmlWriter, fingerprint: str) -> None:
    """The source document's fingerprint, as the file header's "movra" prop-group."""
    with xf.element(_PROP_GROUP, name=XLIFF_PROP_GROUP):
        with xf.element(_PROP, {"prop-type": XLIFF_FINGERPRINT_PROP}):
            xf.write(fingerprint)


def _write_prop_group(
    xf: XmlWriter, name: str, props: Sequence[tuple[str, str]], level: int
) -> None:
    """A ``prop-group`` of ``props`` (prop type, text); nothing without props."""
    if not props:
        return
    _indent(xf, level)
    with xf.element(_PROP_GROUP, name=name):
        for prop_type, value in props:
            _indent(xf, level + 1)
            with xf.element(_PROP, {"prop-type": prop_type}):
                xf.write(value)
        _indent(xf, level)


def _file_target_locale(first: Data, target_locale: str | None) -> str | None:
    """The target language of a ``file`` read from XLIFF, as its first unit shows it.

    A streamed document names the target language of the first file it read; a later
    file's units hold their translations under their own file's language.
    """
    targets = first.targets
    if target_locale is None or len(targets) != 1:
        return target_locale
    (locale,) = targets
    if not isinstance(locale, str) or _language_tags_equal(locale, target_locale):
        return target_locale
    return locale


def _file_data(document: Structure, first: tuple[str, Data] | None) -> tuple[str, str, list[Any]]:
    """Datatype, source language and header notes of a ``file``, from its first unit."""
    if first is None:
        return _DEFAULT_DATATYPE, document.source_locale, []
    extensions = first[1].extensions
    datatype = _DEFAULT_DATATYPE
    if "data_type" in extensions:
        datatype = extensions["data_type"]
        if not isinstance(datatype, str):
            raise TypeError(
                _EXTENSION_TYPE.format(key="data_type", expected="str", got=type(datatype).__name__)
            )
    own_source = _optional_extension(extensions, RESOURCE_SOURCE_LOCALE_KEY)
    header_notes = load_json_list(extensions, HEADER_NOTES_KEY) or []
    return datatype, own_source or document.source_locale, header_notes


def _optional_extension(extensions: Mapping[str, Any], key: str) -> str | None:
    value = extensions.get(key)
    if value is not None and not isinstance(value, str):
        raise TypeError(_EXTENSION_TYPE.format(key=key, expected="str", got=type(value).__name__))
    return value


def _xml_attribute(name: str) -> str:
    """An attribute name as stored ("xml:lang", "{ns}name" or plain) for the writer.

    An ``xml:`` name stays literal, and one given in the XML namespace is made so:
    lxml's incremental writer binds that namespace to a generated prefix, which no
    parser reads back.
    """
    if name.startswith(_XML_CLARK):
        return "xml:" + name[len(_XML_CLARK) :]
    return name


def _stored_attributes(value: object, key: str) -> dict[str, str]:
    if not isinstance(value, dict) or not all(
        isinstance(k, str) and isinstance(v, str) for k, v in value.items()
    ):
        raise ValueError(_BAD_STRUCTURE.format(key=key, value=value))
    return value


def _write_stored_note(xf: XmlWriter, note: object, key: str) -> None:
    """A note stored as its text and attributes (file header and group notes)."""
    if not isinstance(note, dict) or not isinstance(note.get("text"), str):
        raise ValueError(_BAD_STRUCTURE.format(key=key, value=note))
    stored = _stored_attributes(note.get("attributes", {}), key)
    # Only what a 1.2 note carries; an XLIFF 2 note's target side is its annotates.
    attributes = {
        _xml_attribute(name): value
        for name, value in stored.items()
        if name in _STORED_NOTE_ATTRIBUTES
    }
    if "appliesTo" in stored and "annotates" not in stored:
        attributes["annotates"] = stored["appliesTo"]
    with xf.element(_NOTE, attributes):
        xf.write(note["text"])


class _OpenGroups:
    """The ``group`` elements open around the units being written, outermost first."""

    __slots__ = ("_xf", "_open", "_scopes")

    def __init__(self, xf: XmlWriter) -> None:
        self._xf = xf
        self._open: list[str] = []
        self._scopes: list[Any] = []

    @property
    def depth(self) -> int:
        return len(self._open)

    def enter(self, unit: Data) -> None:
        """Close and open groups so that exactly the unit's own groups are open."""
        stored = load_json_list(unit.extensions, GROUPS_KEY) or []
        wanted = [json_text(group) for group in stored]
        common = 0
        while (
            common < len(self._open)
            and common < len(wanted)
            and self._open[common] == wanted[common]
        ):
            common += 1
        while len(self._open) > common:
            self._close_one()
        for group, text in zip(stored[common:], wanted[common:], strict=True):
            self._open_one(group, text)

    def close_all(self) -> None:
        while self._open:
            self._close_one()

    def _open_one(self, group: object, text: str) -> None:
        if not isinstance(group, dict):
            raise ValueError(_BAD_STRUCTURE.format(key=GROUPS_KEY, value=group))
        attributes = {
            _xml_attribute(name): value
            for name, value in _stored_attributes(group.get("attributes", {}), GROUPS_KEY).items()
            if name in _GROUP_ATTRIBUTES or (name.startswith("{") and not name.startswith(_NS_OWN))
        }
        notes = group.get("notes", [])
        if not isinstance(notes, list):
            raise ValueError(_BAD_STRUCTURE.format(key=GROUPS_KEY, value=group))
        level = 3 + len(self._open)
        _indent(self._xf, level)
        scope = self._xf.element(_GROUP, attributes)
        scope.__enter__()
        self._scopes.append(scope)
        self._open.append(text)
        for note in notes:
            _indent(self._xf, level + 1)
            _write_stored_note(self._xf, note, GROUPS_KEY)

    def _close_one(self) -> None:
        self._open.pop()
        _indent(self._xf, 3 + len(self._open))
        self._scopes.pop().__exit__(None, None, None)


_NS_OWN = f"{{{XLIFF_NS}}}"
_XML_CLARK = "{http://www.w3.org/XML/1998/namespace}"


def json_text(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True, separators=(",", ":"))


def _write_unit(
    xf: XmlWriter,
    path: Path,
    unit_id: str,
    unit: Data,
    target_locale: str | None,
    ids: _UnitIdRegistry,
    groups: _OpenGroups,
    tmx_document: bool,
) -> None:
    try:
        groups.enter(unit)
        _write_trans_unit(xf, unit_id, unit, target_locale, ids, groups.depth, tmx_document)
    except ValueError as error:
        raise unit_write_error(unit_id, unit, error, path) from None


def _write_trans_unit(
    xf: XmlWriter,
    unit_id: str,
    unit: Data,
    target_locale: str | None,
    ids: _UnitIdRegistry,
    depth: int = 0,
    tmx_document: bool = False,
) -> None:
    attributes = {"id": ids.unit_id(unit_id, unit)}
    extensions = unit.extensions
    space = extensions.get("space") if extensions else None
    if space is not None and not isinstance(space, str):
        raise TypeError(
            _EXTENSION_TYPE.format(key="space", expected="str or None", got=type(space).__name__)
        )
    if space:
        # By its literal name: lxml would bind the XML namespace to a generated prefix.
        attributes["xml:space"] = space
    for name, key in (
        ("translate", "translate"),
        ("resname", "resname"),
        ("restype", "xliff_restype"),
    ):
        value = _optional_extension(extensions, key)
        if value is not None:
            attributes[name] = value
    text, status, parts, tag_map, chosen = _chosen_translation(unit, target_locale)
    # A unit of a PO entry: translated and not fuzzy is approved, and its white space
    # is kept for readers that would fold it.
    po_entry = extensions is not None and "po_msgid" in extensions
    if status is TranslationStatus.APPROVED or (
        po_entry and status is TranslationStatus.TRANSLATED and text is not None
    ):
        attributes["approved"] = "yes"
    if po_entry and not space and _has_significant_space(unit.source, text):
        attributes["xml:space"] = "preserve"
    attributes.update(_foreign_attributes(extensions))
    segmentation = _segmentation(extensions, unit.source)
    unsegmented = segmentation is None and bool(extensions) and bool(extensions.get(SEG_SOURCE_KEY))
    if unsegmented:
        # The source changed: its segment markers name segments no longer written.
        parts = [part for part in parts if not _is_segment_mark(part, tag_map)]
    unit_level = 3 + depth
    _indent(xf, unit_level)
    with xf.element(_TRANS_UNIT, attributes):
        _indent(xf, unit_level + 1)
        tags = unit.tags
        kept = _segment_attributes(extensions, SOURCE_ATTRIBUTES_KEY)
        if tags is None:
            _write_segment(xf, "source", unit.source, (), {}, kept)
        else:
            _write_segment(
                xf, "source", unit.source, tags.source_parts, tags.source_tag_map, kept
            )
        if segmentation is not None:
            _indent(xf, unit_level + 1)
            xf.write(segmentation)
        if text is not None:
            _indent(xf, unit_level + 1)
            state_holder = chosen.extensions if chosen is not None else extensions
            target_attributes = _target_attributes(status, state_holder) or {}
            target_attributes.update(_segment_attributes(state_holder, TARGET_ATTRIBUTES_KEY))
            _write_segment(xf, "target", text, parts, tag_map, target_attributes or None)
        _write_po_contexts(xf, extensions, unit_level + 1, attributes["id"])
        notes = unit.comments
        if chosen is not None and text is not None:
            notes = [*notes, *chosen.comments]
        tuv = (extensions if chosen is None else chosen.extensions).get(TMX_TUV_KEY)
        tmx_data = unit_props(
            extensions,
            unit.meta,
            notes,
            unit.previous_context,
            unit.next_context,
            tuv,
            tmx_document,
        )
        if tmx_document:
            tmx_data.extend(_tmx_code_forms(unit, text, parts, tag_map))
        _write_prop_group(xf, TMX_PROP_GROUP, tmx_data, unit_level + 1)
        for comment in unit.comments:
            _write_note(xf, comment, unit_level + 1, None)
        if chosen is not None and text is not None:
            for comment in chosen.comments:
                _write_note(xf, comment, unit_level + 1, "target")
        alternatives = _optional_extension(extensions, ALT_TRANS_KEY)
        if alternatives:
            for alternative in _parse_alternatives(alternatives, ALT_TRANS_KEY):
                if unsegmented:
                    # It was the alternative of a segment no longer written.
                    alternative.attrib.pop("mid", None)
                _indent(xf, unit_level + 1)
                xf.write(alternative)
        others = _optional_extension(extensions, UNIT_ELEMENTS_KEY)
        if others:
            for other in _parse_alternatives(others, UNIT_ELEMENTS_KEY):
                _indent(xf, unit_level + 1)
                xf.write(other)
        _indent(xf, unit_level)


def _has_significant_space(*texts: str | None) -> bool:
    """Whether default XML white-space handling would change one of ``texts``."""
    for text in texts:
        if text and (
            text[0] == " " or text[-1] == " " or "  " in text or any(c in text for c in "\t\n\r")
        ):
            return True
    return False


def _foreign_attributes(extensions: Mapping[str, Any]) -> dict[str, str]:
    """The unit's attributes of other namespaces and standard ones, by expanded name."""
    attributes = _kept_attributes(extensions, UNIT_ATTRIBUTES_KEY)
    for name in attributes:
        if name not in UNIT_STANDARD_ATTRIBUTES and not _is_other_namespace(name):
            raise ValueError(_BAD_STRUCTURE.format(key=UNIT_ATTRIBUTES_KEY, value=name))
    return attributes


def _segment_attributes(extensions: Mapping[str, Any] | None, key: str) -> dict[str, str]:
    """The kept attributes of a source or target (plain, "xml:" or of other namespaces)."""
    attributes = {}
    for name, value in _kept_attributes(extensions, key).items():
        if name == "state" or (name[:1] == "{" and not _is_other_namespace(name)):
            raise ValueError(_BAD_STRUCTURE.format(key=key, value=name))
        attributes[_xml_attribute(name)] = value
    return attributes


def _kept_attributes(extensions: Mapping[str, Any] | None, key: str) -> dict[str, str]:
    """The attributes kept as a JSON object under ``key``; none without it."""
    text = _optional_extension(extensions, key) if extensions else None
    if not text:
        return {}
    try:
        stored = json.loads(text)
    except ValueError:
        stored = None
    return _stored_attributes(stored, key)


def _is_other_namespace(name: str) -> bool:
    """Whether ``name`` is an expanded name in a namespace other than XLIFF's and XML's."""
    uri, close, local = name[1:].partition("}")
    return (
        name[:1] == "{"
        and bool(close and uri and local)
        and uri not in (XLIFF_NS, _XML_CLARK[1:-1])
    )


def _segmentation(extensions: Mapping[str, Any], source: str) -> Any:
    """The kept ``seg-source`` element while it still segments ``source``, else None."""
    text = _optional_extension(extensions, SEG_SOURCE_KEY) if extensions else None
    if not text:
        return None
    elements = _parse_alternatives(text, SEG_SOURCE_KEY)
    if len(elements) != 1 or local_name(elements[0].tag) != "seg-source":
        raise ValueError(_BAD_STRUCTURE.format(key=SEG_SOURCE_KEY, value=text))
    segmented = elements[0]
    text, tag_map, parts = XliffTagParser().parse(segmented)
    return segmented if text == source or _segments(parts, tag_map, source) else None


_XML_SPACE = " \t\r\n"


def _segments(parts: Sequence[Any], tag_map: Mapping[str, TieData], source: str) -> bool:
    """Whether segmented ``parts`` spell ``source`` once the white space that lies between
    their segments (a pretty-printed ``seg-source``) is let go."""
    at = 0
    inside = False
    for part in parts:
        if _is_segment_mark(part, tag_map):
            inside = not inside
            continue
        if type(part) is not TextPart:
            continue
        value = part.value
        if not inside and not value.strip(_XML_SPACE):
            while at < len(source) and source[at] in _XML_SPACE:
                at += 1
        elif source.startswith(value, at):
            at += len(value)
        else:
            return False
    return at == len(source)


def _is_segment_mark(part: Any, tag_map: Mapping[str, TieData]) -> bool:
    """Whether a part is a target ``mrk`` that names a segment of the source."""
    if type(part) is not CodePart:
        return False
    tie = tag_map.get(part.ref)
    if tie is None or not tie.original_name:
        return False
    return tie.original_name.rpartition(":")[2] == "mrk" and "mid" in tie.attributes


def _write_po_contexts(
    xf: XmlWriter, extensions: Mapping[str, Any], level: int, unit_id: str
) -> None:
    """The unit's PO entry data (msgid, context, plural, flags, references…) as contexts;
    references in location groups peers read, or whole in the entry group."""
    if not extensions:
        return
    references = _optional_extension(extensions, "references")
    locations = location_items(references) if references else None
    contexts = []
    for key, context_type in _PO_CONTEXT_KEYS:
        if locations is not None and key == "references":
            continue
        value = _optional_extension(extensions, key)
        # An empty context reads back as none, but for msgctxt, where empty is not absent.
        if value or (value == "" and key == "po_msgctxt"):
            contexts.append((context_type, value))
    if contexts:
        _indent(xf, level)
        # Unnamed: a file's context-group names must be unique.
        with xf.element(_CONTEXT_GROUP, {"purpose": "information"}):
            for context_type, value in contexts:
                _indent(xf, level + 1)
                with xf.element(_CONTEXT, {"context-type": context_type}):
                    xf.write(value)
            _indent(xf, level)
    for number, (path, line) in enumerate(locations or (), 1):
        _indent(xf, level)
        group = {"name": location_group_name(unit_id, number), "purpose": LOCATION_PURPOSE}
        with xf.element(_CONTEXT_GROUP, group):
            for context_type, value in ((LOCATION_FILE, path), (LOCATION_LINE, line)):
                if value:
                    _indent(xf, level + 1)
                    with xf.element(_CONTEXT, {"context-type": context_type}):
                        xf.write(value)
            _indent(xf, level)


def _write_note(xf: XmlWriter, comment: object, level: int, annotates: str | None) -> None:
    if comment.__class__ is not Comment:
        raise TypeError(_COMMENT_TYPE.format(got=type(comment).__name__))
    assert isinstance(comment, Comment)
    extensions = comment.extensions
    attributes: dict[str, str] = {}
    for name in _NOTE_ATTRIBUTES:
        value = extensions.get(name)
        if isinstance(value, str):
            attributes[name] = value
    if "from" not in attributes and extensions.get("po_comment_kind") == "translator":
        attributes["from"] = "po-translator"
    if annotates is not None and "annotates" not in attributes:
        attributes["annotates"] = annotates
    text = comment.context
    written = extensions.get(NOTE_TEXT_KEY)
    if isinstance(written, str) and written.strip() == text:
        # The note as read, its white space included, while the comment is unchanged.
        text = written
    _indent(xf, level)
    if not text:
        # An empty note is kept, as an empty element (a bare name: see _write_segment).
        xf.write(etree.Element("note", attributes))
        return
    with xf.element(_NOTE, attributes):
        xf.write(text)


def _parse_alternatives(text: str, key: str) -> list[Any]:
    """The elements stored as XML text under the unit extension ``key``, in their order."""
    from movra.parsers.tmx.xml_utils import _parse_fragment

    try:
        wrapper = _parse_fragment(f"<alternatives>{text}</alternatives>".encode())
    except etree.XMLSyntaxError:
        raise ValueError(_BAD_STRUCTURE.format(key=key, value=text)) from None
    return [child for child in wrapper if isinstance(child.tag, str)]


def _language_tags_equal(a: str, b: str) -> bool:
    return a.translate(_LOCALE_FOLD) == b.translate(_LOCALE_FOLD)


def _chosen_translation(
    unit: Data, target_locale: str | None
) -> tuple[str | None, TranslationStatus, Sequence[Any], Mapping[str, TieData], TargetData | None]:
    """Text, status, parts and tag map of the translation written for ``target_locale``.

    The translation for the locale wins over the older single target; a unit's only
    translation stands in only when the document names no target locale, since one
    in another language would be wrong under ``target-language``.
    """
    tags = unit.tags
    text = unit.target
    status = unit.status
    parts: Sequence[Any] = () if tags is None else tags.target_parts
    tag_map: Mapping[str, TieData] = {} if tags is None else tags.target_tag_map
    targets = unit.targets
    if not targets:
        return text, status, parts, tag_map, None
    chosen: Any = None
    if target_locale is not None:
        chosen = targets.get(target_locale)
        if chosen is None:
            for locale, candidate in targets.items():
                if _language_tags_equal(locale, target_locale):
                    chosen = candidate
                    break
    elif text is None and len(targets) == 1:
        chosen = next(iter(targets.values()))
    if chosen is None:
        return text, status, parts, tag_map, None
    if chosen.__class__ is not TargetData:
        raise TypeError(_TARGET_TYPE.format(got=type(chosen).__name__))
    if chosen.status is not TranslationStatus.UNKNOWN:
        status = chosen.status
    chosen_tags = chosen.tags
    if chosen_tags is None:
        return chosen.text, status, (), {}, chosen
    return chosen.text, status, chosen_tags.parts, chosen_tags.tag_map, chosen


def _target_attributes(
    status: TranslationStatus, extensions: Mapping[str, Any] | None = None
) -> dict[str, str] | None:
    """The ``state`` of a target: a kept state while the status is still what it reads as."""
    if status.__class__ is not TranslationStatus:
        raise TypeError(_STATUS_TYPE.format(got=type(status).__name__))
    kept = None if extensions is None else _optional_extension(extensions, STATE_KEY)
    if kept is not None and read_state(kept, status is TranslationStatus.APPROVED) is status:
        return {"state": kept}
    state = _STATES.get(status)
    return None if state is None else {"state": state}


def _first_extension(units: list[tuple[str, Data]], key: str, fallback: str) -> str:
    if not isinstance(units, list) or not isinstance(key, str) or not isinstance(fallback, str):
        raise TypeError("_first_extension takes a list, a str key and a str fallback")
    for _unit_id, unit in units:
        value = unit.extensions.get(key)
        if value is None or value == "":
            continue
        if not isinstance(value, str):
            raise TypeError(
                _EXTENSION_TYPE.format(key=key, expected="str", got=type(value).__name__)
            )
        return value
    return fallback


# ---------------------------------------------------------------------------
# Inline content


def _tmx_code_forms(
    unit: Data, text: str | None, parts: Sequence[Any], tag_map: Mapping[str, TieData]
) -> list[tuple[str, str]]:
    """The props naming the TMX elements of the codes written in the source and target."""
    props = []
    tags = unit.tags
    if tags is not None and legacy_parts_match_text(
        unit.source, tags.source_parts, tags.source_tag_map
    ):
        forms = code_forms(tags.source_parts, tags.source_tag_map)
        if forms is not None:
            props.append((TMX_SOURCE_CODES_KEY, forms))
    if text is not None and parts and legacy_parts_match_text(text, parts, tag_map):
        forms = code_forms(parts, tag_map)
        if forms is not None:
            props.append((TMX_TARGET_CODES_KEY, forms))
    return props


def _write_segment(
    xf: XmlWriter,
    name: str,
    text: str,
    parts: Sequence[Any],
    tag_map: Mapping[str, TieData],
    attributes: Mapping[str, str] | None = None,
) -> None:
    """One ``source`` or ``target`` element with its text and inline codes."""
    tag = _SEGMENT_TAGS.get(name) or f"{{{XLIFF_NS}}}{name}"
    with xf.element(tag, attributes):
        if not parts or not legacy_parts_match_text(text, parts, tag_map):
            xf.write(text)
            return
        # Bare names: a detached element in the namespace would get a prefix.
        write_codes(xf, parts, tag_map)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None), "sqlite3": ("sqlite3", None)})
