"""Writer of JSON i18n key files: flat keys or nested objects, one file or one per locale.

A single flat file is written in one pass while the document's units are read. A
nested file, and every directory output (one file per target locale), goes through a
private SQLite spool: the units, their per-locale targets and, when nested, the tree
merged from their key paths, so a document read once can be written once per locale
and keys sharing a prefix land in one object whatever their order. Files are UTF-8
without a byte-order mark, line feeds only, two spaces per level, non-ASCII written as
itself, each published through an atomic output.
"""

from __future__ import annotations

import inspect
import json
import os
import threading
from collections.abc import Coroutine, Iterable, Iterator
from contextlib import AbstractContextManager
from pathlib import Path
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.data.targets import target_text
from movra.export_projection import prepare_export_document
from movra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from movra.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from movra.io.leftovers import full_spool_error
from movra.parsers.json_i18n.streaming import check_names, valid_text

if TYPE_CHECKING:
    import sqlite3


__all__ = ["export_json_i18n", "export_json_i18n_async"]

Structure = BaseStructure | StreamingStructure

_BRANCH_NODE = 0
_VALUE_NODE = 1
_ROOT_NODE_ID = 1
_MAX_JSON_DEPTH = 256
_MAX_PATH_COMPONENT_CHARS = 67108864
_MAX_TARGET_LOCALES = 256
_JSON_WRITE_CHUNK_CHARS = 65536

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"
_ROW_TYPE = "export spool row has the wrong shape: {row!r}"
_EMPTY_PATH = "JSON i18n export paths must contain at least one component"
_PATH_TOO_DEEP = f"JSON path exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_COMPONENT_TOO_LONG = "JSON path component exceeds the 64-million-character safety limit"
_TOO_MANY_LOCALES = f"JSON i18n export supports at most {_MAX_TARGET_LOCALES} target locales"
_NEEDS_DIRECTORY = (
    "JSON i18n export needs a target locale or directory output for multi-target documents"
)
_COLLIDING_NAMES = "Target locales produce colliding JSON filenames"
_UNSAFE_LOCALE = "Unsafe target locale for JSON filename: {locale!r}"
_BAD_ORDER = "Invalid JSON i18n path ordering in export spool"
_BAD_VALUE_NODE = "Invalid value node in JSON i18n export spool"

# Units whose rows are held back before one batch insert.
_SPOOL_BATCH_UNITS = 512
_SPOOL_PREFIX = "movra-json-i18n-export-"
# sqlite3.SQLITE_LIMIT_LENGTH: the limit read to touch the connection from its thread.
_LIMIT_LENGTH = 0
_SPOOL_FILE = "export.sqlite3"
_SPOOL_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
)
_SPOOL_TABLES = (
    "CREATE TABLE units (sequence INTEGER PRIMARY KEY, key TEXT NOT NULL, "
    "source TEXT NOT NULL, legacy_target TEXT, default_target TEXT)",
    "CREATE TABLE targets (unit_sequence INTEGER NOT NULL, locale TEXT NOT NULL, text TEXT, "
    "PRIMARY KEY (unit_sequence, locale)) WITHOUT ROWID",
    "CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT NOT NULL, "
    "kind INTEGER NOT NULL, created_sequence INTEGER NOT NULL, unit_sequence INTEGER, "
    "UNIQUE (parent_id, name))",
)
_INSERT_ROOT = (
    "INSERT INTO nodes (id, parent_id, name, kind, created_sequence, unit_sequence) "
    "VALUES (?, NULL, '', ?, 0, NULL)"
)
_INSERT_UNIT = (
    "INSERT INTO units (sequence, key, source, legacy_target, default_target) "
    "VALUES (?, ?, ?, ?, ?)"
)
_INSERT_TARGET = "INSERT INTO targets (unit_sequence, locale, text) VALUES (?, ?, ?)"
_SELECT_CHILD = "SELECT id, kind FROM nodes WHERE parent_id = ? AND name = ?"
_INSERT_NODE = (
    "INSERT INTO nodes (parent_id, name, kind, created_sequence, unit_sequence) "
    "VALUES (?, ?, ?, ?, ?)"
)
_TO_VALUE = "UPDATE nodes SET kind = ?, unit_sequence = ? WHERE id = ?"
_TO_BRANCH = "UPDATE nodes SET kind = ?, unit_sequence = NULL WHERE id = ?"
_DELETE_DESCENDANTS = (
    "WITH RECURSIVE descendants(id) AS ("
    "SELECT id FROM nodes WHERE parent_id = ? "
    "UNION ALL SELECT nodes.id FROM nodes JOIN descendants ON nodes.parent_id = descendants.id) "
    "DELETE FROM nodes WHERE id IN (SELECT id FROM descendants)"
)

# The text of a row by the value rule: a target row for the locale decides when there is
# one, else the older single target; an empty or missing text gives the source.
_DEFAULT_TEXT = "COALESCE(NULLIF(units.default_target, ''), units.source)"
_LOCALE_TEXT = (
    "CASE WHEN targets.unit_sequence IS NOT NULL "
    "THEN COALESCE(NULLIF(targets.text, ''), units.source) "
    "ELSE COALESCE(NULLIF(units.legacy_target, ''), units.source) END"
)
_TARGET_JOIN = " LEFT JOIN targets ON targets.unit_sequence = units.sequence AND targets.locale = ?"
_FLAT_DEFAULT = (
    "SELECT key, COALESCE(NULLIF(default_target, ''), source) FROM units ORDER BY sequence"
)
_FLAT_LOCALE = (
    "SELECT units.key, " + _LOCALE_TEXT + " FROM units" + _TARGET_JOIN + " ORDER BY units.sequence"
)
_NESTED_HEAD = (
    "WITH RECURSIVE tree(id, parent_id, name, kind, unit_sequence, depth, sort_path) AS ("
    "SELECT id, parent_id, name, kind, unit_sequence, 0, '' FROM nodes WHERE id = 1 "
    "UNION ALL "
    "SELECT child.id, child.parent_id, child.name, child.kind, child.unit_sequence, "
    "tree.depth + 1, tree.sort_path || '/' || printf('%020d', child.created_sequence) "
    "FROM nodes AS child JOIN tree ON child.parent_id = tree.id) "
    "SELECT tree.depth, tree.name, tree.kind, "
)
_NESTED_UNITS = " FROM tree LEFT JOIN units ON units.sequence = tree.unit_sequence"
_NESTED_TAIL = " WHERE tree.depth > 0 ORDER BY tree.sort_path"

# The string encoder of `json.dumps(..., ensure_ascii=False)`, quotes included.
_encode_string = json.encoder.encode_basestring  # type: ignore[attr-defined]


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


# ---------------------------------------------------------------------------
# Key paths


def _unit_path(key: str, unit: Data) -> tuple[str, ...]:
    """The unit's key path: its "json_path" array of strings, else the key split at "."."""
    encoded = unit.extensions.get("json_path")
    if encoded is not None and not isinstance(encoded, str):
        raise _type_error("json_path extension", "str", encoded)
    if encoded:
        decoded = json.loads(encoded)
        if isinstance(decoded, list) and all(isinstance(part, str) for part in decoded):
            path = tuple(decoded)
            check_names(path)
            return path
    return tuple(key.split("."))


def _validate_path(path: tuple[str, ...]) -> None:
    if not path:
        raise ValueError(_EMPTY_PATH)
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(_PATH_TOO_DEEP)
    for component in path:
        if len(component) > _MAX_PATH_COMPONENT_CHARS:
            raise ValueError(_COMPONENT_TOO_LONG)


# ---------------------------------------------------------------------------
# Spool


class _JsonExportSpool(AbstractContextManager["_JsonExportSpool"]):
    """The units of one export, their targets and their key tree, in a private SQLite file.

    Every write from the root row to `finish` is one transaction. The connection keeps
    the same-thread check: an export runs on one thread.
    """

    __slots__ = (
        "_nested",
        "_target_locales",
        "_directory",
        "_connection",
        "_unit_sequence",
        "_node_sequence",
        "_cursor",
        "_branches",
        "_pending_units",
        "_pending_targets",
        "_known_parent",
        "_known_children",
    )

    def __init__(self, *, nested: bool, target_locales: tuple[str, ...]) -> None:
        import shutil
        import sqlite3

        self._nested = nested
        self._target_locales = target_locales
        from movra.io.leftovers import spool_directory

        directory = spool_directory(_SPOOL_PREFIX)
        connection: sqlite3.Connection | None = None
        try:
            connection = sqlite3.connect(os.path.join(directory, _SPOOL_FILE))
            for statement in _SPOOL_PRAGMAS:
                connection.execute(statement)
            for statement in _SPOOL_TABLES:
                connection.execute(statement)
            connection.execute(_INSERT_ROOT, (_ROOT_NODE_ID, _BRANCH_NODE))
        except BaseException as error:
            try:
                if connection is not None:
                    connection.close()
            finally:
                shutil.rmtree(directory, ignore_errors=True)
            full = full_spool_error(error, os.path.join(directory, _SPOOL_FILE))
            if full is not None:
                raise full from error
            raise
        self._directory = directory
        self._connection = connection
        self._unit_sequence = 0
        self._node_sequence = 0
        # One cursor for every write: a new one per statement costs more than the insert.
        self._cursor = connection.cursor()
        # (name, id) of the branches on the previous unit's path, root first; dropped
        # whenever a node changes kind or nodes are deleted.
        self._branches: list[tuple[str, int]] = []
        # Every child (name: id, kind) of one branch created or emptied since the last
        # deletion, so that its children need no lookup; 0 names no branch.
        self._known_parent = 0
        self._known_children: dict[str, tuple[int, int]] = {}
        # Rows of `units` and `targets` not yet written, inserted a batch at a time.
        self._pending_units: list[tuple[int, str, str, str | None, str | None]] = []
        self._pending_targets: list[tuple[int, str, str | None]] = []

    def __enter__(self) -> _JsonExportSpool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        # The directory goes even when closing fails; that failure is raised afterwards.
        import shutil

        try:
            self._connection.close()
        finally:
            shutil.rmtree(self._directory)
        full = (
            None
            if exc_value is None
            else full_spool_error(exc_value, os.path.join(self._directory, _SPOOL_FILE))
        )
        if full is not None:
            raise full from exc_value

    def add(self, key: str, unit: Data) -> None:
        self._unit_sequence += 1
        sequence = self._unit_sequence
        self._check_thread()
        targets = unit.targets
        check_names((key,))
        default = target_text(unit, None)
        self._pending_units.append(
            (
                sequence,
                key,
                valid_text(unit.source, key),
                None if unit.target is None else valid_text(unit.target, key),
                None if default is None else valid_text(default, key),
            )
        )
        if targets:
            pending_targets = self._pending_targets
            for locale in self._target_locales:
                found = targets.get(locale)
                if found is not None:
                    text = found.text
                    pending_targets.append(
                        (sequence, locale, None if text is None else valid_text(text, key))
                    )
        if len(self._pending_units) >= _SPOOL_BATCH_UNITS:
            self._flush()
        if self._nested:
            self._assign_path(_unit_path(key, unit), sequence)

    def _check_thread(self) -> None:
        # Unit rows wait for a batch: the connection is touched here so that use from
        # another thread fails at once, as a direct insert would.
        self._connection.getlimit(_LIMIT_LENGTH)

    def _flush(self) -> None:
        cursor = self._cursor
        if self._pending_units:
            cursor.executemany(_INSERT_UNIT, self._pending_units)
            self._pending_units.clear()
        if self._pending_targets:
            cursor.executemany(_INSERT_TARGET, self._pending_targets)
            self._pending_targets.clear()

    def finish(self) -> None:
        self._flush()
        self._connection.commit()

    def flat_rows(self, locale: str | None) -> Iterator[tuple[str, str]]:
        if locale is None:
            return self._rows(_FLAT_DEFAULT, ())
        return self._rows(_FLAT_LOCALE, (locale,))

    def nested_rows(self, locale: str | None) -> Iterator[tuple[int, str, int, str | None]]:
        if not self._nested:
            return iter(())
        if locale is None:
            statement = _NESTED_HEAD + _DEFAULT_TEXT + _NESTED_UNITS + _NESTED_TAIL
            return self._rows(statement, ())
        statement = _NESTED_HEAD + _LOCALE_TEXT + _NESTED_UNITS + _TARGET_JOIN + _NESTED_TAIL
        return self._rows(statement, (locale,))

    def _rows(self, statement: str, parameters: tuple[str, ...]) -> Iterator[Any]:
        cursor = self._connection.execute(statement, parameters)
        try:
            yield from cursor
        finally:
            cursor.close()

    def _assign_path(self, path: tuple[str, ...], unit_sequence: int) -> None:
        _validate_path(path)
        cursor = self._cursor
        execute = cursor.execute
        last = len(path) - 1
        branches = self._branches
        parent = _ROOT_NODE_ID
        # Branches shared with the previous unit's path are known already.
        index = 0
        reusable = min(len(branches), last)
        while index < reusable and branches[index][0] == path[index]:
            parent = branches[index][1]
            index += 1
        del branches[index:]
        while index <= last:
            name = path[index]
            known = self._known_children if parent == self._known_parent else None
            if known is not None:
                found = known.get(name)
            else:
                found = execute(_SELECT_CHILD, (parent, name)).fetchone()
            if found is None:
                self._node_sequence += 1
                kind = _VALUE_NODE if index == last else _BRANCH_NODE
                value = unit_sequence if index == last else None
                execute(_INSERT_NODE, (parent, name, kind, self._node_sequence, value))
                node_id: int = cursor.lastrowid  # type: ignore[assignment]  # set by the insert
                if known is not None:
                    known[name] = (node_id, kind)
                if index == last:
                    return
                # A new branch: all its children are known, none so far.
                self._known_parent = node_id
                self._known_children = {}
                parent = node_id
                branches.append((name, parent))
            else:
                node_id, kind = found
                if index == last:
                    if kind == _BRANCH_NODE:
                        self._delete_descendants(node_id)
                        branches.clear()
                        self._known_parent = 0
                        self._known_children = {}
                    execute(_TO_VALUE, (_VALUE_NODE, unit_sequence, node_id))
                    if known is not None and parent == self._known_parent:
                        known[name] = (node_id, _VALUE_NODE)
                    return
                if kind == _VALUE_NODE:
                    # The known branches above stay as they are; this node joins them,
                    # childless: a value node has no children.
                    execute(_TO_BRANCH, (_BRANCH_NODE, node_id))
                    if known is not None:
                        known[name] = (node_id, _BRANCH_NODE)
                    self._known_parent = node_id
                    self._known_children = {}
                parent = node_id
                branches.append((name, parent))
            index += 1

    def _delete_descendants(self, node_id: int) -> None:
        self._cursor.execute(_DELETE_DESCENDANTS, (node_id,))


# ---------------------------------------------------------------------------
# Writers


def _write_json_string(output: IO[bytes], value: str) -> None:
    length = len(value)
    if length <= _JSON_WRITE_CHUNK_CHARS:
        output.write(_encode_string(value).encode("utf-8"))
        return
    write = output.write
    write(b'"')
    for start in range(0, length, _JSON_WRITE_CHUNK_CHARS):
        piece = value[start : start + _JSON_WRITE_CHUNK_CHARS]
        write(_encode_string(piece)[1:-1].encode("utf-8"))
    write(b'"')


def _write_flat_rows(
    path: Path, rows: Iterable[tuple[str, str]], cancellation: _Cancellation | None
) -> None:
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        write = output.write
        write(b"{")
        separator = b"\n  "
        first = True
        for row in rows:
            if type(row) is not tuple or len(row) != 2:
                raise TypeError(_ROW_TYPE.format(row=row))
            key, value = row
            if type(key) is not str or type(value) is not str:
                raise TypeError(_ROW_TYPE.format(row=row))
            raise_if_cancelled(cancellation)
            if len(key) <= _JSON_WRITE_CHUNK_CHARS and len(value) <= _JSON_WRITE_CHUNK_CHARS:
                member = _encode_string(key) + ": " + _encode_string(value)
                write(separator + member.encode("utf-8"))
            else:
                write(separator)
                _write_json_string(output, key)
                write(b": ")
                _write_json_string(output, value)
            separator = b",\n  "
            first = False
        write(b"}\n" if first else b"\n}\n")


def _write_nested_rows(
    path: Path,
    rows: Iterable[tuple[int, str, int, str | None]],
    cancellation: _Cancellation | None,
) -> None:
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        write = output.write
        write(b"{")
        stack = [False]  # whether each open object has a member yet; the root first
        for row in rows:
            if type(row) is not tuple or len(row) != 4:
                raise TypeError(_ROW_TYPE.format(row=row))
            depth, name, kind, value = row
            if (
                type(depth) is not int
                or type(name) is not str
                or type(kind) is not int
                or (value is not None and type(value) is not str)
            ):
                raise TypeError(_ROW_TYPE.format(row=row))
            raise_if_cancelled(cancellation)
            if depth < 1:
                raise ValueError(_BAD_ORDER)
            while len(stack) > depth:
                if stack.pop():
                    write(b"\n" + b"  " * len(stack))
                write(b"}")
            if len(stack) != depth:
                raise ValueError(_BAD_ORDER)
            if stack[-1]:
                write(b",")
            write(b"\n" + b"  " * depth)
            _write_json_string(output, name)
            write(b": ")
            stack[-1] = True
            if kind == _BRANCH_NODE:
                write(b"{")
                stack.append(False)
            elif kind == _VALUE_NODE and value is not None:
                _write_json_string(output, value)
            else:
                raise ValueError(_BAD_VALUE_NODE)
        while len(stack) > 1:
            if stack.pop():
                write(b"\n" + b"  " * len(stack))
            write(b"}")
        write(b"\n}\n" if stack[0] else b"}\n")


# ---------------------------------------------------------------------------
# Driver


def _iter_items(document: Structure) -> Iterable[tuple[str, Data]]:
    if isinstance(document, BaseStructure):
        return document.data.items()
    return document.items


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _checked_item(item: object) -> tuple[str, Data]:
    if type(item) is not tuple or len(item) != 2:
        raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
    key, unit = item
    if not isinstance(key, str) or not isinstance(unit, Data):
        raise TypeError(_ITEM_TYPE.format(got=f"({type(key).__name__}, {type(unit).__name__})"))
    return key, unit


def _iter_flat_rows(
    items: Iterable[tuple[str, Data]], locale: str | None
) -> Iterator[tuple[str, str]]:
    for item in items:
        key, unit = _checked_item(item)
        check_names((key,))
        yield key, valid_text(target_text(unit, locale) or unit.source, key)


def _document_target_locales(document: Structure) -> tuple[str, ...]:
    locales = tuple(document.target_locales)
    if not locales and document.target_locale is not None:
        locales = (document.target_locale,)
    if len(locales) > _MAX_TARGET_LOCALES:
        raise ValueError(_TOO_MANY_LOCALES)
    return tuple(dict.fromkeys(locales))


def _locale_output_names(locales: tuple[str, ...]) -> dict[str, str]:
    try:
        return dict(locale_output_names(locales, suffix=".json"))
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError(_COLLIDING_NAMES) from None
        raise ValueError(_UNSAFE_LOCALE.format(locale=error.locale)) from None


def _write_flat_items(
    document: Structure, path: Path, locale: str | None, cancellation: _Cancellation | None
) -> None:
    items = _iter_items(document)
    try:
        _write_flat_rows(path, _iter_flat_rows(items, locale), cancellation)
    finally:
        _close_iterator(items)


def _write_spooled(
    spool: _JsonExportSpool,
    path: Path,
    nested: bool,
    locale: str | None,
    cancellation: _Cancellation | None,
) -> None:
    # The rows are closed here, while the spool is still open, whatever happens.
    if nested:
        nested_rows = spool.nested_rows(locale)
        try:
            _write_nested_rows(path, nested_rows, cancellation)
        finally:
            _close_iterator(nested_rows)
    else:
        flat_rows = spool.flat_rows(locale)
        try:
            _write_flat_rows(path, flat_rows, cancellation)
        finally:
            _close_iterator(flat_rows)


def _export_json_i18n(
    document: Structure,
    filepath: os.PathLike[str] | str,
    nested: bool,
    cancellation: _Cancellation | None,
) -> None:
    path = Path(filepath)
    locales = _document_target_locales(document)
    directory_output = document.target_locale is None and len(locales) >= 2
    if directory_output and path.suffix:
        raise ValueError(_NEEDS_DIRECTORY)
    target_locale = document.target_locale
    if isinstance(target_locale, str) and target_locale:
        selected: str | None = target_locale
    else:
        selected = locales[0] if locales else None
    names = _locale_output_names(locales) if directory_output else {}
    # Nothing of the document has been read up to here.
    if not directory_output and not nested:
        _write_flat_items(document, path, selected, cancellation)
        return
    if directory_output:
        spool_locales = locales
    else:
        spool_locales = () if selected is None else (selected,)
    with _JsonExportSpool(nested=nested, target_locales=spool_locales) as spool:
        items = _iter_items(document)
        try:
            add = spool.add
            for item in items:
                key, unit = _checked_item(item)
                raise_if_cancelled(cancellation)
                add(key, unit)
        finally:
            _close_iterator(items)
        spool.finish()
        raise_if_cancelled(cancellation)
        if directory_output:
            path.mkdir(parents=True, exist_ok=True)
            for locale in locales:
                raise_if_cancelled(cancellation)
                _write_spooled(spool, path / names[locale], nested, locale, cancellation)
        else:
            _write_spooled(spool, path, nested, selected, cancellation)


def _check_arguments(
    document: object, filepath: object, nested: object, resolve_placeholders: object
) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if not isinstance(filepath, str | os.PathLike):
        raise _type_error("filepath", "str or os.PathLike", filepath)
    if nested.__class__ is not bool:
        raise _type_error("nested", "bool", nested)
    if resolve_placeholders.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


def export_json_i18n(
    document: Structure,
    filepath: os.PathLike[str] | str,
    nested: bool = True,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as JSON i18n at ``filepath``, nested objects or flat keys.

    With no selected target locale and several target locales, ``filepath`` is a
    directory (a path without suffix) that receives one file per locale.
    """
    _check_arguments(document, filepath, nested, resolve_placeholders)
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, text_output=filepath
    )
    _export_json_i18n(prepared, filepath, nested, None)


@inspect.markcoroutinefunction
def export_json_i18n_async(
    document: Structure,
    filepath: os.PathLike[str] | str,
    nested: bool = True,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as JSON i18n on a worker thread.

    Preparation and writing both run in the worker; cancelling the awaiting task stops
    it at its next check and raises ``CancelledError`` once it has finished. Files of a
    directory output published before that stay; the current one is left unwritten.
    """
    _check_arguments(document, filepath, nested, resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        prepared = prepare_export_document(
            document, resolve_placeholders=resolve_placeholders, text_output=filepath
        )
        _export_json_i18n(prepared, filepath, nested, cancellation)

    return run_cancellable_export(worker)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None), "sqlite3": ("sqlite3", None)})
