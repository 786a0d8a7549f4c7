"""Writer of JSON i18n key files: flat keys or nested objects, one file or one per locale.

A single flat file is written in one pass while the document's units are read. A
nested file, and every directory output (one file per target locale), goes through a
spool: the units, their per-locale targets and, when nested, the tree merged from their
key paths, so a document read once can be written once per locale and keys sharing a
prefix land in one object whatever their order. The spool holds them in memory up to
its budget (taken a batch at a time by the compiled module where the build has it),
past it in a private SQLite file. Files are UTF-8
without a byte-order mark, line feeds only, two spaces per level, non-ASCII written as
itself, each published through an atomic output.
"""

from __future__ import annotations

import inspect
import itertools
import json
import os
import threading
from collections.abc import Callable, Coroutine, Iterable, Iterator
from contextlib import AbstractContextManager
from pathlib import Path
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra._collector import paused_collector
from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.data.targets import target_text
from movra.export_projection import prepare_export_document
from movra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from movra.io.filenames import FILENAME_COLLISION, LocaleFilenameError, locale_output_names
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.parsers.json_i18n.streaming import _PLAIN_JSON_PATH, check_names, key_path, valid_text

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
_NOT_SPOOLED = "JSON i18n export spool holds no texts for locale {locale!r}"

# Units whose rows are held back before one batch insert, once spilled.
_SPOOL_BATCH_UNITS = 512
_SPOOL_PREFIX = "movra-json-i18n-export-"
# sqlite3.SQLITE_LIMIT_LENGTH: the limit read to touch the connection from its thread.
_LIMIT_LENGTH = 0
_SPOOL_FILE = "export.sqlite3"
# A unit's text in each locale written (its slot), by the value rule, as `add` takes it.
_SPOOL_TABLES = (
    "CREATE TABLE units (sequence INTEGER PRIMARY KEY, key TEXT NOT NULL)",
    "CREATE TABLE texts (slot INTEGER NOT NULL, unit_sequence INTEGER NOT NULL, "
    "text TEXT NOT NULL, PRIMARY KEY (slot, unit_sequence)) WITHOUT ROWID",
    "CREATE TABLE nodes (id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT NOT NULL, "
    "kind INTEGER NOT NULL, created_sequence INTEGER NOT NULL, unit_sequence INTEGER, "
    "UNIQUE (parent_id, name))",
)
_INSERT_ROOT = (
    "INSERT INTO nodes (id, parent_id, name, kind, created_sequence, unit_sequence) "
    "VALUES (?, NULL, '', ?, 0, NULL)"
)
_INSERT_UNIT = "INSERT INTO units (sequence, key) VALUES (?, ?)"
_INSERT_TEXT = "INSERT INTO texts (slot, unit_sequence, text) VALUES (?, ?, ?)"
_SELECT_CHILD = "SELECT id, kind FROM nodes WHERE parent_id = ? AND name = ?"
_INSERT_NODE = (
    "INSERT INTO nodes (parent_id, name, kind, created_sequence, unit_sequence) "
    "VALUES (?, ?, ?, ?, ?)"
)
_INSERT_NUMBERED_NODE = (
    "INSERT INTO nodes (id, parent_id, name, kind, created_sequence, unit_sequence) "
    "VALUES (?, ?, ?, ?, ?, ?)"
)
_TO_VALUE = "UPDATE nodes SET kind = ?, unit_sequence = ? WHERE id = ?"
_TO_BRANCH = "UPDATE nodes SET kind = ?, unit_sequence = NULL WHERE id = ?"
_DELETE_DESCENDANTS = (
    "WITH RECURSIVE descendants(id) AS ("
    "SELECT id FROM nodes WHERE parent_id = ? "
    "UNION ALL SELECT nodes.id FROM nodes JOIN descendants ON nodes.parent_id = descendants.id) "
    "DELETE FROM nodes WHERE id IN (SELECT id FROM descendants)"
)
_FLAT_ROWS = (
    "SELECT units.key, texts.text FROM texts JOIN units ON units.sequence = texts.unit_sequence "
    "WHERE texts.slot = ? ORDER BY texts.unit_sequence"
)
_NESTED_ROWS = (
    "WITH RECURSIVE tree(id, parent_id, name, kind, unit_sequence, depth, sort_path) AS ("
    "SELECT id, parent_id, name, kind, unit_sequence, 0, '' FROM nodes WHERE id = 1 "
    "UNION ALL "
    "SELECT child.id, child.parent_id, child.name, child.kind, child.unit_sequence, "
    "tree.depth + 1, tree.sort_path || '/' || printf('%020d', child.created_sequence) "
    "FROM nodes AS child JOIN tree ON child.parent_id = tree.id) "
    "SELECT tree.depth, tree.name, tree.kind, texts.text FROM tree "
    "LEFT JOIN texts ON texts.slot = ? AND texts.unit_sequence = tree.unit_sequence "
    "WHERE tree.depth > 0 ORDER BY tree.sort_path"
)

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
        path = key_path(encoded)
        if path is not None:
            if not encoded.isascii():
                check_names(path)
            return path
    return tuple(key.split("."))


def _validate_path(path: tuple[str, ...]) -> None:
    if not path:
        raise ValueError(_EMPTY_PATH)
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(_PATH_TOO_DEEP)
    if max(map(len, path)) > _MAX_PATH_COMPONENT_CHARS:
        raise ValueError(_COMPONENT_TOO_LONG)


# ---------------------------------------------------------------------------
# Held units

# Units taken by one call of a holding loop; the cancellation is checked between calls.
_HOLD_UNITS = 4096
# What stopped a holding loop: the items ran out, it took its count, the bytes charged
# passed the room left (the last unit held), or it declined a unit.
_HOLD_EXHAUSTED, _HOLD_COUNTED, _HOLD_OVER_BUDGET, _HOLD_DECLINED = range(4)


def _hold_units(
    items: Iterator[Any],
    data_class: type[Data],
    locales: tuple[str | None, ...],
    keys: list[str],
    columns: tuple[list[str], ...],
    tree: dict[str, Any] | None,
    number: int,
    room: int,
    overhead: int,
    count: int,
) -> tuple[int, int, int, None]:
    """Hold up to ``count`` units of ``items``, numbered from ``number`` on: each one's
    key in ``keys``, its text in each locale in that locale's column and, with a
    ``tree``, its number at its key path there. Answers the units taken, the bytes
    charged (``overhead`` and the key's and texts' lengths), and what stopped it: the
    compiled `json_export_hold` answers alike, and hands back the unit it declines."""
    plain_path = _PLAIN_JSON_PATH.fullmatch
    taken = 0
    charged = 0
    # One unit after the other in this loop, with no call per unit for the value rule
    # or a plain key path.
    for item in itertools.islice(items, count):
        if item.__class__ is not tuple or len(item) != 2:
            key, unit = _checked_item(item)
        else:
            key, unit = item
            if key.__class__ is not str or unit.__class__ is not data_class:
                key, unit = _checked_item(item)
        if not key.isascii():
            check_names((key,))
        size = len(key) + overhead
        targets = unit.targets
        for column, locale in zip(columns, locales, strict=True):
            if locale is None:
                text = target_text(unit, None) or unit.source
            else:
                # `target_text` of the locale, inline.
                found = targets.get(locale)
                text = (unit.target if found is None else found.text) or unit.source
            if not text.isascii():
                text = valid_text(text, key)
            column.append(text)
            size += len(text)
        keys.append(key)
        if tree is not None:
            encoded = unit.extensions.get("json_path")
            if (
                encoded.__class__ is str
                and encoded.isascii()
                and len(encoded) <= _MAX_PATH_COMPONENT_CHARS
                and plain_path(encoded) is not None
            ):
                path: Any = encoded[2:-2].split('", "')
                if len(path) > _MAX_JSON_DEPTH:
                    raise ValueError(_PATH_TOO_DEEP)
            else:
                path = _unit_path(key, unit)
                _validate_path(path)
            node = tree
            for name in path[:-1]:
                child = node.get(name)
                if child.__class__ is not dict:
                    node[name] = child = {}
                node = child
            node[path[-1]] = number + taken
        taken += 1
        charged += size
        if charged > room:
            return taken, charged, _HOLD_OVER_BUDGET, None
    return taken, charged, _HOLD_COUNTED if taken == count else _HOLD_EXHAUSTED, None


_UNLOADED: Any = object()
_native: Any = _UNLOADED


def _compiled() -> Any:
    """The compiled module when it has the export's holding loop and tree writer, else
    None."""
    global _native
    if _native is _UNLOADED:
        try:
            from movra import _movra_native as native  # type: ignore[attr-defined]
        except ImportError:
            native = None
        _native = native if hasattr(native, "json_export_tree_write") else None
    return _native


# ---------------------------------------------------------------------------
# Spool


class _JsonExportSpool(AbstractContextManager["_JsonExportSpool"]):
    """The units of one export, their texts in each output locale and, when nested, the
    tree merged from their key paths: in memory up to the spool's budget, past it in its
    private database.

    In memory the tree is plain dicts, names in the order they first came, whose values
    are unit numbers (a value) or dicts (a branch): a later unit takes the place of an
    earlier one. The database holds the same tree as node rows numbered in that order.
    Every write from the spill to `finish` is one transaction; the connection keeps the
    same-thread check: an export runs on one thread.
    """

    __slots__ = (
        "_nested",
        "_locales",
        "_spool",
        "_connection",
        "_cursor",
        "_count",
        "_keys",
        "_texts",
        "_tree",
        "_node_sequence",
        "_branches",
        "_pending_units",
        "_pending_texts",
        "_known_parent",
        "_known_children",
    )

    def __init__(self, *, nested: bool, target_locales: tuple[str, ...]) -> None:
        self._nested = nested
        # The locales written, each a column of texts; none: the document's one target.
        self._locales: tuple[str | None, ...] = target_locales or (None,)
        self._spool = Spool(_SPOOL_PREFIX, _SPOOL_FILE, schema=_SPOOL_TABLES)
        self._connection: sqlite3.Connection | None = None
        self._cursor: sqlite3.Cursor | None = None
        self._count = 0
        # Held in memory until the spill: the keys, the texts by locale, the tree.
        self._keys: list[str] = []
        self._texts: tuple[list[str], ...] = tuple([] for _ in self._locales)
        self._tree: dict[str, Any] = {}
        self._node_sequence = 0
        # (name, id) of the branches on the previous unit's path, root first; dropped
        # whenever a node changes kind or nodes are deleted.
        self._branches: list[tuple[str, int]] = []
        # Every child (name: id, kind) of one branch created or emptied since the last
        # deletion, so that its children need no lookup; 0 names no branch.
        self._known_parent = 0
        self._known_children: dict[str, tuple[int, int]] = {}
        # Rows of `units` and `texts` not yet written, inserted a batch at a time.
        self._pending_units: list[tuple[int, str]] = []
        self._pending_texts: list[tuple[int, int, str]] = []

    def __enter__(self) -> _JsonExportSpool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._keys = []
        self._texts = ()
        self._tree = {}
        self._spool.__exit__(exc_type, exc_value, traceback)

    def add(self, key: str, unit: Data) -> None:
        self.add_items((_checked_item((key, unit)),), None)

    def add_items(self, items: Iterable[Any], cancellation: _Cancellation | None) -> None:
        """Take the (key, unit) pairs of ``items``; a pair of another kind fails."""
        items = iter(items)
        # While held in memory: a batch of units at a time by the compiled loop (where
        # the build has it), any unit it declines by the Python one.
        compiled = _compiled()
        hold = _hold_units if compiled is None else compiled.json_export_hold
        spool = self._spool
        tree = self._tree if self._nested else None
        while self._connection is None:
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            room = spool.budget - spool.held
            taken, charged, state, declined = hold(
                items, Data, self._locales, self._keys, self._texts, tree, self._count, room,
                ROW_OVERHEAD_BYTES, _HOLD_UNITS,
            )  # fmt: skip
            if state == _HOLD_DECLINED:
                more, extra, state, _ = _hold_units(
                    iter((declined,)), Data, self._locales, self._keys, self._texts, tree,
                    self._count + taken, room - charged, ROW_OVERHEAD_BYTES, 1,
                )  # fmt: skip
                taken += more
                charged += extra
            self._count += taken
            spool.charge(charged)
            if state == _HOLD_EXHAUSTED:
                return
            if state == _HOLD_OVER_BUDGET:
                self._spill()
        # Past the budget: unit by unit into the database.
        for item in items:
            key, unit = _checked_item(item)
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            self._add_spilled(key, unit)

    def _unit_texts(self, key: str, unit: Data) -> list[str]:
        """The unit's text in each locale written, by the value rule."""
        if not key.isascii():
            check_names((key,))
        source = unit.source
        texts = []
        for locale in self._locales:
            text = target_text(unit, locale) or source
            texts.append(text if text.isascii() else valid_text(text, key))
        return texts

    def _add_spilled(self, key: str, unit: Data) -> None:
        texts = self._unit_texts(key, unit)
        number = self._count
        self._count = number + 1
        self._check_thread()
        self._pending_units.append((number, key))
        self._pending_texts.extend((slot, number, text) for slot, text in enumerate(texts))
        if len(self._pending_units) >= _SPOOL_BATCH_UNITS:
            self._flush()
        if self._nested:
            path = _unit_path(key, unit)
            _validate_path(path)
            self._assign_path(path, number)

    def _spill(self) -> None:
        """Move what is held in memory into the database, and go on there."""
        connection = self._spool.database()
        self._connection = connection
        cursor = self._cursor = connection.cursor()
        cursor.execute(_INSERT_ROOT, (_ROOT_NODE_ID, _BRANCH_NODE))
        cursor.executemany(_INSERT_UNIT, enumerate(self._keys))
        for slot, column in enumerate(self._texts):
            cursor.executemany(
                _INSERT_TEXT, ((slot, number, text) for number, text in enumerate(column))
            )
        cursor.executemany(_INSERT_NUMBERED_NODE, self._tree_nodes())
        self._keys = []
        self._texts = tuple([] for _ in self._locales)
        self._tree = {}

    def _tree_nodes(self) -> Iterator[tuple[int, int, str, int, int, int | None]]:
        """The rows of the tree held in memory, numbered in its order from the root's."""
        sequence = 0
        stack = [(_ROOT_NODE_ID, iter(self._tree.items()))]
        while stack:
            parent, members = stack[-1]
            for name, value in members:
                sequence += 1
                node_id = _ROOT_NODE_ID + sequence
                if value.__class__ is dict:
                    yield node_id, parent, name, _BRANCH_NODE, sequence, None
                    stack.append((node_id, iter(value.items())))
                    break
                yield node_id, parent, name, _VALUE_NODE, sequence, value
            else:
                stack.pop()
        self._node_sequence = sequence

    def _check_thread(self) -> None:
        # Rows wait for a batch: the connection is touched here so that use from
        # another thread fails at once, as a direct insert would.
        assert self._connection is not None
        self._connection.getlimit(_LIMIT_LENGTH)

    def _flush(self) -> None:
        cursor = self._cursor
        assert cursor is not None
        if self._pending_units:
            cursor.executemany(_INSERT_UNIT, self._pending_units)
            self._pending_units.clear()
        if self._pending_texts:
            cursor.executemany(_INSERT_TEXT, self._pending_texts)
            self._pending_texts.clear()

    def finish(self) -> None:
        if self._connection is not None:
            self._flush()
            self._connection.commit()

    def _slot(self, locale: str | None) -> int:
        try:
            return self._locales.index(locale)
        except ValueError:
            raise ValueError(_NOT_SPOOLED.format(locale=locale)) from None

    def flat_rows(self, locale: str | None) -> Iterator[tuple[str, str]]:
        slot = self._slot(locale)
        if self._connection is None:
            return zip(self._keys, self._texts[slot], strict=True)
        return self._rows(_FLAT_ROWS, (slot,))

    def nested_rows(self, locale: str | None) -> Iterator[tuple[int, str, int, str | None]]:
        slot = self._slot(locale)
        if not self._nested:
            return iter(())
        if self._connection is None:
            return _tree_rows(self._tree, self._texts[slot])
        return self._rows(_NESTED_ROWS, (slot,))

    def write(self, path: Path, locale: str | None, cancellation: _Cancellation | None) -> None:
        """Publish the file of ``locale`` at ``path``."""
        slot = self._slot(locale)
        if self._nested and self._connection is None:
            _write_tree(path, self._tree, self._texts[slot], cancellation)
            return
        # The rows are closed here, while the spool is still open, whatever happens.
        rows: Iterator[Any] = self.nested_rows(locale) if self._nested else self.flat_rows(locale)
        try:
            if self._nested:
                _write_nested_rows(path, rows, cancellation)
            else:
                _write_flat_rows(path, rows, cancellation)
        finally:
            _close_iterator(rows)

    def _rows(self, statement: str, parameters: tuple[int, ...]) -> Iterator[Any]:
        assert self._connection is not None
        cursor = self._connection.execute(statement, parameters)
        try:
            yield from cursor
        finally:
            cursor.close()

    def _assign_path(self, path: tuple[str, ...], unit_sequence: int) -> None:
        cursor = self._cursor
        assert cursor is not None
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
        assert self._cursor is not None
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


def _tree_rows(
    tree: dict[str, Any], texts: list[str]
) -> Iterator[tuple[int, str, int, str | None]]:
    """The rows of a tree held in memory, in its order, as the database gives them."""
    stack = [iter(tree.items())]
    while stack:
        for name, value in stack[-1]:
            if value.__class__ is dict:
                yield len(stack), name, _BRANCH_NODE, None
                stack.append(iter(value.items()))
                break
            yield len(stack), name, _VALUE_NODE, texts[value]
        else:
            stack.pop()


# By depth: the C encoder of an object of strings whose members are written that many
# levels in, '{"a": "x",\n    "b": "y"}' (the first member and the closing brace
# still to be put on lines of their own).
_object_encoders: list[Callable[[dict[str, str]], str]] = []


def _object_encoder(depth: int) -> Callable[[dict[str, str]], str]:
    encoders = _object_encoders
    while len(encoders) <= depth:
        separator = ",\n" + "  " * len(encoders)
        make = json.encoder.c_make_encoder  # type: ignore[attr-defined]
        if make is None:
            encoders.append(
                json.JSONEncoder(
                    ensure_ascii=False, check_circular=False, separators=(separator, ": ")
                ).encode
            )
            continue
        encoders.append(_c_object_encoder(make, separator))
    return encoders[depth]


def _c_object_encoder(make: Any, separator: str) -> Callable[[dict[str, str]], str]:
    encoder = make(None, None, _encode_string, None, ": ", separator, False, False, True)

    def encode(value: dict[str, str]) -> str:
        return "".join(encoder(value, 0))

    return encode


# Texts gathered before they are written.
_WRITE_BATCH_PIECES = 4096


def _write_tree(
    path: Path, tree: dict[str, Any], texts: list[str], cancellation: _Cancellation | None
) -> None:
    """Publish a tree held in memory, with the texts its unit numbers stand for: by the
    compiled writer where the build has it, else each object whose members are all
    values by the C encoder at once."""
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        compiled = _compiled()
        if compiled is not None:
            write: Callable[[bytes], object] = output.write
            if cancellation is not None:

                def checked_write(chunk: bytes) -> None:
                    raise_if_cancelled(cancellation)
                    output.write(chunk)

                write = checked_write
            compiled.json_export_tree_write(tree, texts, write)
            return
        pieces: list[str] = []
        text_of = texts.__getitem__

        def write_object(node: dict[str, Any], depth: int) -> None:
            # ``node`` has members; they go ``depth`` levels in.
            members = node.values()
            indent = "\n" + "  " * depth
            closing = "\n" + "  " * (depth - 1) + "}"
            if dict not in set(map(type, members)):
                encoded = _object_encoder(depth)(
                    dict(zip(node, map(text_of, members), strict=True))
                )
                pieces.append("{" + indent + encoded[1:-1] + closing)
            else:
                raise_if_cancelled(cancellation)
                separator = "{" + indent
                for name, value in node.items():
                    pieces.append(separator + _encode_string(name) + ": ")
                    if value.__class__ is not dict:
                        pieces.append(_encode_string(texts[value]))
                    elif value:
                        write_object(value, depth + 1)
                    else:
                        pieces.append("{}")
                    separator = "," + indent
                pieces.append(closing)
            if len(pieces) >= _WRITE_BATCH_PIECES:
                output.write("".join(pieces).encode("utf-8"))
                pieces.clear()

        if tree:
            write_object(tree, 1)
            pieces.append("\n")
        else:
            pieces.append("{}\n")
        output.write("".join(pieces).encode("utf-8"))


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
            # A str subclass, as a unit may hold one, is written as its text.
            if not isinstance(key, str) or not isinstance(value, str):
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
            # The keys, texts and tree held are many and make no cycles.
            with paused_collector():
                spool.add_items(items, cancellation)
        finally:
            _close_iterator(items)
        spool.finish()
        raise_if_cancelled(cancellation)
        if directory_output:
            path.mkdir(parents=True, exist_ok=True)
            for locale in locales:
                raise_if_cancelled(cancellation)
                spool.write(path / names[locale], locale, cancellation)
        else:
            spool.write(path, selected, cancellation)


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
