"""Regeneration of JSON i18n key files: the source written again with its strings translated.

The source is read a chunk at a time by the compiled rewriter and written in the same
pass: members, their order, member names as written, numbers, literals and untranslated
strings are kept byte for byte, and the whole is laid out again with the chosen indent.
A string leaf is replaced when the document has a translation for its key path; the
leaves of a chunk are looked up together. What the rewriter does not settle (malformed
input among it), or a build without it, is written from the start by the Python walk
over the incremental scanner, which gives the same bytes and the errors. The
translations are held in memory up to the spool's budget and in a private SQLite index
past it; on the Python walk a multilingual file's source root, when locales without a
root of their own need a copy of it, sits in a compact spool file beside it (the
rewriter walks the source again instead); both go with their directory at the end of
every run. Output
goes through an atomic output: the target is replaced whole, or left as it was.
"""

from __future__ import annotations

import contextlib
import inspect
import itertools
import json
import os
import re
import threading
from collections.abc import Coroutine, Iterable
from contextlib import AbstractContextManager
from json import JSONDecodeError
from pathlib import Path
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra._collector import paused_collector
from movra.compat import deferred_imports, record
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.data.targets import target_text
from movra.io import spool
from movra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from movra.io.input_errors import named_input_errors
from movra.io.legacy_json_stream import _JsonStreamReader
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.parsers.json_i18n import streaming
from movra.parsers.json_i18n.streaming import (
    _PLAIN_JSON_PATH,
    PLURAL_CATEGORIES,
    check_names,
    inspect_top_level,
    is_multilingual,
    key_path,
    plural_form,
    valid_text,
)
from movra.tabular import normalize_language_header

if TYPE_CHECKING:
    import sqlite3


__all__ = ["regenerate_json_i18n", "regenerate_json_i18n_async"]

_MAX_JSON_DEPTH = 256
_MAX_CAPTURE_CHARS = 67108864
_MAX_TARGET_LOCALES = 256
_MAX_LOCALE_CHARS = 1024
_MAX_INDENT = 32
_WRITE_CHUNK_CHARS = 65536
_NATIVE_CHUNK_BYTES = 262144

Structure = BaseStructure | StreamingStructure

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"
_TOO_MANY_LOCALES = f"JSON i18n regeneration supports at most {_MAX_TARGET_LOCALES} target locales"
_LOCALE_TOO_LONG = f"JSON i18n locale exceeds the {_MAX_LOCALE_CHARS}-character safety limit"
_SOURCE_LOCALE_TOO_LONG = (
    f"JSON i18n source locale exceeds the {_MAX_LOCALE_CHARS}-character safety limit"
)
_NOT_AN_OBJECT = "Expected JSON object at translation root"
_NOT_A_NAME = "Expected a JSON object member name"
_TOP_LEVEL_SEPARATOR = "Expected ',' or '}' in top-level JSON object"
_OBJECT_SEPARATOR = "Expected ',' or '}' in JSON object"
_ARRAY_SEPARATOR = "Expected ',' or ']' in JSON array"
_NESTING = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_INDENT_TOO_LARGE = f"JSON indentation exceeds the {_MAX_INDENT}-space safety limit"
_NO_INDEX = "JSON replacement index is unavailable"
_ROOT_UNAVAILABLE = "Multilingual JSON source root is unavailable for target cloning"
_PATH_TOO_DEEP = f"JSON path exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_COMPONENT_TOO_LONG = "JSON path component exceeds the 64-million-character safety limit"
_ENCODED_TOO_LONG = "Encoded JSON path exceeds the 64-million-character safety limit"
_METADATA_TOO_LONG = "JSON path metadata exceeds the 64-million-character safety limit"

_INDEX_PREFIX = "movra-json-i18n-regen-"
_INDEX_FILE = "replacements.sqlite3"
# sqlite3.SQLITE_LIMIT_LENGTH: the limit read to touch the connection from its thread.
_LIMIT_LENGTH = 0
_ROOT_SPOOL_FILE = "source-root.json"
_CREATE_TABLE = (
    "CREATE TABLE replacements (path TEXT NOT NULL, locale_slot INTEGER NOT NULL, "
    "text TEXT NOT NULL, PRIMARY KEY (path, locale_slot)) WITHOUT ROWID"
)
_DELETE_PATH = "DELETE FROM replacements WHERE path = ?"
_INSERT = "INSERT INTO replacements (path, locale_slot, text) VALUES (?, ?, ?)"
_SELECT = "SELECT text FROM replacements WHERE path = ? AND locale_slot = ?"
_SELECT_MANY = "SELECT path, locale_slot, text FROM replacements WHERE path IN ({marks})"
# Keys of one lookup statement.
_LOOKUP_BATCH_KEYS = 500
# Replaced strings held back, and bytes written after the first of them, before their
# lookup: the output waits in order until then.
_OUTPUT_BATCH_STRINGS = 2000
_OUTPUT_BATCH_BYTES = 1048576
# Units whose rows are held back before one batch of statements.
_INDEX_BATCH_UNITS = 512
# Units the compiled loop holds between two polls of the cancellation, and how it ends.
_HOLD_UNITS = 4096
_HOLD_EXHAUSTED, _HOLD_COUNTED, _HOLD_OVER_BUDGET, _HOLD_DECLINED = range(4)

# What the scanner's steps would take at the start of a chunk's remainder, when it lies
# whole in the chunk: a member name without escapes or control characters with its
# colon and the ASCII white space around them; a string of the same kind; a member
# separator with the white space after a comma.
_PLAIN_NAME_RE = re.compile(r'[ \t\n\r]*+("[^"\\\x00-\x1f]*+")[ \t\n\r]*+:[ \t\n\r]*+')
_PLAIN_STRING_RE = re.compile(r'"[^"\\\x00-\x1f]*+"')
_OBJECT_SEPARATOR_RE = re.compile(r"[ \t\n\r]*+(?:(,)[ \t\n\r]*+|\})")

# The string encoder of `json.dumps(..., ensure_ascii=False)`, quotes included.
_encode_string = json.encoder.encode_basestring  # type: ignore[attr-defined]
_decode = json.loads


class _BinaryWriter(Protocol):
    def write(self, value: bytes, /) -> int: ...


class _Output(_BinaryWriter, Protocol):
    def replace(
        self, keys: tuple[str, ...], locale: str | None, found: bytes, raw: str, /
    ) -> None: ...


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class _Replacements(Protocol):
    def keys(self, path: tuple[str, ...], repeat: str = "") -> tuple[str, ...]: ...


def _walk_ids() -> Any:
    """The unit keys of one walk: the first free "key#n" for a repeat, as the reader's."""
    from movra.parsers.po.extraction import _PoIdIndex

    return _PoIdIndex(spool.SPOOL_MEMORY_BYTES)


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _open_source(path: os.PathLike[str] | str) -> IO[str]:
    # One leading byte-order mark dropped; CR LF stays two characters for the offsets.
    return open(path, encoding="utf-8-sig", newline="")


# ---------------------------------------------------------------------------
# Source inspection


@record(frozen=True)
class _RootMember:
    """A top-level member whose name has a watched root key."""

    name: str
    occurrence: int
    is_object: bool


@record(frozen=True)
class _RootLayout:
    """The watched top-level members of a source; `source` is the source locale's."""

    source: _RootMember | None
    members: dict[str, _RootMember]


def _root_key(locale: str) -> str:
    return normalize_language_header(locale) or locale


def _target_locales(document: Structure, selected_locale: str | None) -> tuple[str, ...]:
    if selected_locale is not None:
        candidates: tuple[str, ...] = (selected_locale,)
    elif document.target_locales:
        candidates = tuple(document.target_locales)
    elif document.target_locale is None:
        candidates = ()
    else:
        candidates = (document.target_locale,)
    if len(candidates) > _MAX_TARGET_LOCALES:
        raise ValueError(_TOO_MANY_LOCALES)
    locales = tuple(dict.fromkeys(candidates))
    for locale in locales:
        if len(locale) > _MAX_LOCALE_CHARS:
            raise ValueError(_LOCALE_TOO_LONG)
    return locales


def _watched_root_names(source_locale: str, locales: tuple[str, ...]) -> frozenset[str]:
    if len(source_locale) > _MAX_LOCALE_CHARS:
        raise ValueError(_SOURCE_LOCALE_TOO_LONG)
    return frozenset(map(_root_key, (source_locale, *locales)))


def _expect_object_root(reader: _JsonStreamReader) -> None:
    """Succeeds when the next character after white space is "{", left unconsumed."""
    reader.skip_whitespace()
    if reader.peek() != "{":
        raise TypeError(_NOT_AN_OBJECT)


def _take_top_level_separator(reader: _JsonStreamReader) -> bool:
    """Takes the separator after a top-level member; True at the closing "}"."""
    reader.skip_whitespace()
    separator = reader.take()
    if separator == "}":
        return True
    if separator != ",":
        reader.fail(_TOP_LEVEL_SEPARATOR)
    reader.skip_whitespace()
    return False


def _inspect_root(
    path: os.PathLike[str] | str,
    source_locale: str,
    watched_names: frozenset[str],
    cancellation: _Cancellation | None,
) -> _RootLayout:
    counts: dict[str, int] = {}
    members: dict[str, _RootMember] = {}

    def take(name: str, is_object: bool) -> None:
        key = _root_key(name)
        if key in watched_names:
            occurrence = counts.get(key, 0) + 1
            counts[key] = occurrence
            # A later member replaces the record; the key keeps its first place.
            members[key] = _RootMember(name, occurrence, is_object)

    if _native_root_members(path, take, cancellation):
        return _RootLayout(members.get(_root_key(source_locale)), members)
    counts.clear()
    members.clear()
    with _open_source(path) as stream:
        reader = _JsonStreamReader(stream)
        _expect_object_root(reader)
        reader.take()
        reader.skip_whitespace()
        if reader.peek() == "}":
            reader.take()
        else:
            while True:
                raise_if_cancelled(cancellation)
                name = reader.read_member_name()
                reader.expect(":")
                reader.skip_whitespace()
                take(name, reader.peek() == "{")
                reader.skip_value()
                if _take_top_level_separator(reader):
                    break
        reader.ensure_finished()
    return _RootLayout(members.get(_root_key(source_locale)), members)


def _native_root_members(
    path: os.PathLike[str] | str, take: Any, cancellation: _Cancellation | None
) -> bool:
    """Each member of the root, by the compiled scanner, to ``take`` (name, whether its
    value is an object); False where the scanner does not settle the file."""
    if not streaming._has_native():
        return False
    scanner = streaming._native_scanner(members=True)
    scan = streaming._native_scan
    with open(path, "rb") as stream:
        while True:
            raise_if_cancelled(cancellation)
            chunk = stream.read(_NATIVE_CHUNK_BYTES)
            batch = scan(scanner, chunk, not chunk)
            if batch is None:
                return False
            for name, is_object in batch:
                take(name, is_object)
            if not chunk:
                return True


def _is_multilingual(layout: _RootLayout, document: Structure, locales: tuple[str, ...]) -> bool:
    source = layout.source
    if source is None or not source.is_object:
        return False
    declared = frozenset(map(_root_key, document.target_locales))
    members = layout.members
    return any((key := _root_key(locale)) in members or key in declared for locale in locales)


def _clone_locales(layout: _RootLayout, locales: tuple[str, ...]) -> tuple[str, ...]:
    members = layout.members
    clones = []
    for locale in locales:
        member = members.get(_root_key(locale))
        if member is None or not member.is_object:
            clones.append(locale)
    return tuple(clones)


def _read_raw_member_name(reader: _JsonStreamReader) -> tuple[str, str]:
    """(the name as written, quotes and escapes included; the decoded name)."""
    reader.skip_whitespace()
    raw = reader.read_raw_value()
    try:
        name = _decode(raw)
    except JSONDecodeError as error:
        raise JSONDecodeError(error.msg, raw, error.pos) from None
    if type(name) is not str:
        reader.fail(_NOT_A_NAME)
    return raw, name


# ---------------------------------------------------------------------------
# Replacement index


def _encode_path(path: tuple[str, ...]) -> str:
    """Compact JSON array of the components, non-ASCII as itself."""
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(_PATH_TOO_DEEP)
    for component in path:
        if len(component) > _MAX_CAPTURE_CHARS:
            raise ValueError(_COMPONENT_TOO_LONG)
    encoded = "[" + ",".join(map(_encode_string, path)) + "]"
    if len(encoded) > _MAX_CAPTURE_CHARS:
        raise ValueError(_ENCODED_TOO_LONG)
    return encoded


def _check_path(path: tuple[str, ...]) -> None:
    """Refuse what `_encode_path` refuses, encoding only a path that may be too long."""
    if len(path) > _MAX_JSON_DEPTH:
        raise ValueError(_PATH_TOO_DEEP)
    # An escape takes at most six characters; quotes and commas three per component.
    if 6 * sum(map(len, path)) + 3 * len(path) + 2 > _MAX_CAPTURE_CHARS:
        _encode_path(path)


def _unit_key(unit_id: str, unit: Data) -> tuple[tuple[str, ...], str]:
    """The unit's "json_path" array of strings, else its key split at "."; and its repeat.

    A unit whose key is its path's flat key with a repeat suffix ("a#2"), as the reader
    keys the later members of a repeated name, is indexed under the path and the suffix.
    """
    metadata = unit.extensions.get("json_path")
    if metadata is not None and not isinstance(metadata, str):
        raise _type_error("json_path extension", "str", metadata)
    if metadata:
        if len(metadata) > _MAX_CAPTURE_CHARS:
            raise ValueError(_METADATA_TOO_LONG)
        path = key_path(metadata)
        if path is not None:
            # Encoded again, its names take no more characters than in the metadata.
            if len(path) > _MAX_JSON_DEPTH:
                raise ValueError(_PATH_TOO_DEEP)
            if not metadata.isascii():
                check_names(path)
            if "#" not in unit_id:
                return path, ""
            return path, _repeat_suffix(unit_id, ".".join(path))
    if not unit_id.isascii():
        check_names((unit_id,))
    path = tuple(unit_id.split("."))
    _check_path(path)
    return path, ""


def _repeat_suffix(unit_key: str, flat_key: str) -> str:
    """ "#n" when ``unit_key`` is ``flat_key`` with a repeat suffix, else ""."""
    if len(unit_key) > len(flat_key) + 1 and unit_key.startswith(flat_key):
        suffix = unit_key[len(flat_key) :]
        if suffix[0] == "#" and suffix[1:].isdecimal() and suffix[1:].isascii():
            return suffix
    return ""


class _ReplacementIndex(AbstractContextManager["_ReplacementIndex"]):
    """Translations by key path (with its repeat suffix) and locale slot: in memory up to
    the spool's budget, past it in the spool's private database, by encoded path.

    The spool's private folder also holds the source-root spool file when one is
    written. The connection keeps the same-thread check: a regeneration runs on one
    thread.
    """

    __slots__ = (
        "_spool",
        "_connection",
        "_locales",
        "_slots",
        "_cursor",
        "_single",
        "_held",
        "_pending",
    )

    def __init__(self, locales: tuple[str | None, ...]) -> None:
        self._spool = Spool(_INDEX_PREFIX, _INDEX_FILE, schema=(_CREATE_TABLE,))
        self._connection: sqlite3.Connection | None = None
        self._cursor: sqlite3.Cursor | None = None
        self._locales = locales
        self._slots = {locale: slot for slot, locale in enumerate(locales)}
        # In memory: the texts by slot of each key, a path or (path, repeat suffix).
        # One locale: its text (or None) itself, so that no container is made per unit.
        self._single = len(locales) == 1
        self._held: dict[Any, Any] = {}
        # Once spilled: rows of units not yet written, by encoded path, a batch at a time.
        self._pending: dict[str, list[tuple[str, int, str]]] = {}

    def __enter__(self) -> _ReplacementIndex:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._held = {}
        self._spool.__exit__(exc_type, exc_value, traceback)

    @property
    def root_spool_path(self) -> Path:
        """Where the source root is spooled, in the spool's private folder."""
        return Path(self._spool.folder()) / _ROOT_SPOOL_FILE

    @property
    def held(self) -> bool:
        """Whether the texts are in memory: looked up at once, not a batch at a time."""
        return self._connection is None

    def add_items(self, items: Iterable[Any], cancellation: _Cancellation | None) -> None:
        """Take the (unit id, unit) pairs of ``items``; a pair of another kind fails."""
        items = iter(items)
        # While held in memory: one unit after the other in this loop, with no call per
        # unit for a plain key path or a locale's text.
        held = self._held
        locales = self._locales
        single = self._single
        spool = self._spool
        room = spool.budget - spool.held
        charged = 0
        plain_path = _PLAIN_JSON_PATH.fullmatch
        one_locale = locales[0] if single else None
        native = _native_rewriter()
        if one_locale is not None and native is not None and self._connection is None:
            # Units of plain json paths are held by the compiled loop, a batch at a time;
            # the first of another kind goes on below with the rest.
            hold = native.json_regen_hold
            while True:
                if cancellation is not None:
                    raise_if_cancelled(cancellation)
                taken, state, declined = hold(
                    items, Data, one_locale, held, room - charged, ROW_OVERHEAD_BYTES, _HOLD_UNITS
                )
                charged += taken
                if state == _HOLD_EXHAUSTED:
                    spool.charge(charged)
                    return
                if state == _HOLD_OVER_BUDGET:
                    self._spill()
                    self._add_each(items, cancellation)
                    return
                if state == _HOLD_DECLINED:
                    items = itertools.chain((declined,), items)
                    break
        for item in items if self._connection is None else ():
            if item.__class__ is tuple and len(item) == 2:
                unit_id, unit = item
                if unit_id.__class__ is not str or unit.__class__ is not Data:
                    unit_id, unit = _checked_item(item)
            else:
                unit_id, unit = _checked_item(item)
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            metadata = unit.extensions.get("json_path")
            key: Any
            if (
                metadata.__class__ is str
                and metadata.isascii()
                and len(metadata) <= _MAX_CAPTURE_CHARS
                and "#" not in unit_id
                and plain_path(metadata) is not None
            ):
                key = tuple(metadata[2:-2].split('", "'))
                if len(key) > _MAX_JSON_DEPTH:
                    raise ValueError(_PATH_TOO_DEEP)
            else:
                path, repeat = _unit_key(unit_id, unit)
                key = (path, repeat) if repeat else path
            size = ROW_OVERHEAD_BYTES + len(unit_id)
            if one_locale is not None:
                # `target_text` of the one locale, inline.
                found = unit.targets.get(one_locale)
                text = unit.target if found is None else found.text
                if text is not None:
                    if not text.isascii():
                        text = valid_text(text, unit_id)
                    size += len(text)
                held[key] = text
                charged += size
                if charged > room:
                    self._spill()
                    break
                continue
            texts: list[str | None] = []
            for locale in locales:
                if locale is None:
                    text = target_text(unit, None)
                else:
                    # `target_text` of the locale, inline.
                    found = unit.targets.get(locale)
                    text = unit.target if found is None else found.text
                if text is not None:
                    if not text.isascii():
                        text = valid_text(text, unit_id)
                    size += len(text)
                texts.append(text)
            # The later unit of a key replaces the earlier one's texts.
            held[key] = texts[0] if single else tuple(texts)
            charged += size
            if charged > room:
                self._spill()
                break
        else:
            spool.charge(charged)
        self._add_each(items, cancellation)

    def _add_each(self, items: Iterable[Any], cancellation: _Cancellation | None) -> None:
        # Past the budget: unit by unit into the database.
        for item in items:
            unit_id, unit = _checked_item(item)
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            self.add(unit_id, unit)

    def add(self, unit_id: str, unit: Data) -> None:
        path, repeat = _unit_key(unit_id, unit)
        texts: list[str | None] = []
        for locale in self._locales:
            text = target_text(unit, locale)
            texts.append(text if text is None or text.isascii() else valid_text(text, unit_id))
        if self._connection is None:
            # The later unit of a key replaces the earlier one's texts.
            self._held[(path, repeat) if repeat else path] = (
                texts[0] if self._single else tuple(texts)
            )
            size = ROW_OVERHEAD_BYTES + sum(map(len, path))
            for text in texts:
                if text is not None:
                    size += len(text)
            if self._spool.charge(size):
                self._spill()
            return
        self._file(_encode_path(path) + repeat, texts)

    def _file(self, key: str, texts: list[str | None]) -> None:
        # Rows wait for a batch: the connection is touched here so that use from
        # another thread fails at once, as a direct statement would.
        assert self._connection is not None
        self._connection.getlimit(_LIMIT_LENGTH)
        rows = [(key, slot, text) for slot, text in enumerate(texts) if text is not None]
        # The later unit of a path replaces the earlier one's rows, as a delete would.
        pending = self._pending
        pending.pop(key, None)
        pending[key] = rows
        if len(pending) >= _INDEX_BATCH_UNITS:
            self._flush()

    def _spill(self) -> None:
        """Move the texts held in memory into the database, and go on there."""
        self._connection = self._spool.database()
        self._cursor = self._connection.cursor()
        held, self._held = self._held, {}
        for key, texts in held.items():
            self._file(self._encoded(key), [texts] if self._single else list(texts))

    @staticmethod
    def _encoded(key: Any) -> str:
        if key.__class__ is tuple and key and key[0].__class__ is tuple:
            return _encode_path(key[0]) + key[1]
        return _encode_path(key)

    def _flush(self) -> None:
        pending = self._pending
        if not pending:
            return
        cursor = self._cursor
        assert cursor is not None
        cursor.executemany(_DELETE_PATH, [(path,) for path in pending])
        cursor.executemany(_INSERT, [row for rows in pending.values() for row in rows])
        pending.clear()

    def finish(self) -> None:
        if self._connection is not None:
            self._flush()
            self._connection.commit()

    def keys(self, path: tuple[str, ...], repeat: str = "") -> tuple[Any, ...]:
        if self._connection is None:
            return ((path, repeat) if repeat else path,)
        return (_encode_path(path) + repeat,)

    def slot(self, locale: str | None) -> int:
        return self._slots[locale]

    def replacement(
        self, path: tuple[str, ...], locale: str | None, repeat: str = ""
    ) -> str | None:
        return self.first_text(self.keys(path, repeat), self._slots[locale])

    def first_text(self, keys: tuple[Any, ...], slot: int) -> str | None:
        """The text of the first of ``keys`` that has one in ``slot``."""
        if self._connection is None:
            held = self._held
            for key in keys:
                texts = held.get(key)
                if texts is not None:
                    if self._single:
                        return texts  # type: ignore[no-any-return]
                    if texts[slot] is not None:
                        return texts[slot]  # type: ignore[no-any-return]
            return None
        found = self.texts(keys)
        for key in keys:
            text = found.get((key, slot))
            if text is not None:
                return text
        return None

    def held_texts(self, keys: list[Any], slot: int) -> list[str | None]:
        """While held: the text in ``slot`` of each key (one candidate each), or None."""
        get = self._held.get
        if self._single:
            return [get(key) for key in keys]
        return [None if (texts := get(key)) is None else texts[slot] for key in keys]

    def first_texts(self, candidates: list[tuple[Any, ...]], slot: int) -> list[str | None]:
        """For each tuple of candidate keys, the text of the first that has one in ``slot``."""
        if self._connection is None:
            first_text = self.first_text
            return [first_text(keys, slot) for keys in candidates]
        found = self.texts({key for keys in candidates for key in keys})
        answer: list[str | None] = []
        for keys in candidates:
            for key in keys:
                text = found.get((key, slot))
                if text is not None:
                    answer.append(text)
                    break
            else:
                answer.append(None)
        return answer

    def texts(self, keys: Iterable[Any]) -> dict[tuple[Any, int], str]:
        """The stored texts of the keys, by (key, slot)."""
        if self._connection is None:
            held = self._held
            single = self._single
            return {
                (key, slot): text
                for key in keys
                for slot, text in enumerate((held.get(key),) if single else held.get(key, ()))
                if text is not None
            }
        # A name holding an escaped lone surrogate is left out: no row can be stored
        # under it, so its strings stay as written.
        wanted = [key for key in keys if key.isascii() or _encodable(key)]
        found: dict[tuple[Any, int], str] = {}
        assert self._cursor is not None
        execute = self._cursor.execute
        for start in range(0, len(wanted), _LOOKUP_BATCH_KEYS):
            chunk = wanted[start : start + _LOOKUP_BATCH_KEYS]
            statement = _SELECT_MANY.format(marks=",".join("?" * len(chunk)))
            for path, slot, text in execute(statement, chunk):
                found[path, slot] = text
        return found


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


class _ReplacedOutput:
    """The output of a rewrite whose replaced strings are looked up a batch at a time.

    A replaced string is held with its candidate keys and what is written when none is
    found; what follows it waits behind it, so the output keeps its order. Every batch
    is looked up in one pass of statements, then written.
    """

    __slots__ = ("_output", "_index", "_pieces", "_keys", "_strings", "_bytes")

    def __init__(self, output: _BinaryWriter, index: _ReplacementIndex | None) -> None:
        self._output = output
        self._index = index
        self._pieces: list[Any] = []
        self._keys: set[str] = set()
        self._strings = 0
        self._bytes = 0

    def write(self, value: bytes) -> int:
        if not self._strings:
            return self._output.write(value)
        self._pieces.append(value)
        self._bytes += len(value)
        if self._bytes >= _OUTPUT_BATCH_BYTES:
            self.flush()
        return len(value)

    def replace(self, keys: tuple[str, ...], locale: str | None, found: bytes, raw: str) -> None:
        """The text of the first of ``keys`` stored for the locale, after ``found``; else
        ``raw`` as written."""
        index = self._index
        if index is None:
            raise RuntimeError(_NO_INDEX)
        if index.held:
            # Nothing waits: the text is looked up and written at once.
            text = index.first_text(keys, index.slot(locale))
            output = self._output
            if text is None:
                # What leads a text (a missing plural form's member) goes with it.
                _write_raw_text(output, raw)
            elif len(text) > _WRITE_CHUNK_CHARS:
                output.write(found)
                _write_json_string(output, text)
            else:
                output.write(found + _encode_string(text).encode("utf-8"))
            return
        self._pieces.append((keys, index.slot(locale), found, raw))
        self._keys.update(keys)
        self._strings += 1
        if self._strings >= _OUTPUT_BATCH_STRINGS:
            self.flush()

    def flush(self) -> None:
        if not self._strings:
            return
        assert self._index is not None
        texts = self._index.texts(self._keys)
        pieces = self._pieces
        self._pieces = []
        self._keys = set()
        self._strings = self._bytes = 0
        output = self._output
        kept: list[bytes] = []
        for piece in pieces:
            if type(piece) is bytes:
                kept.append(piece)
                continue
            keys, slot, found, raw = piece
            for key in keys:
                text = texts.get((key, slot))
                if text is not None:
                    if len(text) > _WRITE_CHUNK_CHARS:
                        output.write(b"".join(kept) + found)
                        kept.clear()
                        _write_json_string(output, text)
                    else:
                        kept.append(found + _encode_string(text).encode("utf-8"))
                    break
            else:
                if len(raw) > _WRITE_CHUNK_CHARS:
                    output.write(b"".join(kept))
                    kept.clear()
                    _write_raw_text(output, raw)
                elif raw:
                    kept.append(raw.encode("utf-8"))
        if kept:
            output.write(b"".join(kept))


class _RootPrefixedReplacements:
    """Lookups of a root cloned in a file read as single-language.

    Such a file's units carry the root's member name as the first part of their key
    paths; documents whose keys are relative to the root are still found.
    """

    __slots__ = ("_replacements", "prefix")

    def __init__(self, replacements: _Replacements, prefix: str) -> None:
        self._replacements = replacements
        self.prefix = (prefix,)

    def keys(self, path: tuple[str, ...], repeat: str = "") -> tuple[str, ...]:
        keys = self._replacements.keys
        if len(path) < _MAX_JSON_DEPTH:
            return keys(self.prefix + path, repeat) + keys(path, repeat)
        return keys(path, repeat)


class _RepeatKeyed:
    """Lookups of one walk of a root, each string member keyed as the reader keys it.

    The first member of a flat key is looked up by its path; a later one, which the
    reader reads as the unit "key#n", by its path and that suffix.
    """

    __slots__ = ("base", "_ids")

    def __init__(self, base: _Replacements, ids: Any) -> None:
        self.base = base
        self._ids = ids

    def keys(self, path: tuple[str, ...], repeat: str = "") -> tuple[str, ...]:
        flat = ".".join(path)
        if not flat.isascii() and not _encodable(flat):
            # A name with a lone surrogate is no unit's (the reader refuses it), nor can
            # the ids' database hold it: it is looked up unregistered, and found in none.
            return self.base.keys(path)
        key = self._ids.unique(flat)
        return self.base.keys(path, key[len(flat) :])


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
    unit_id, unit = item
    if not isinstance(unit_id, str) or not isinstance(unit, Data):
        got = f"({type(unit_id).__name__}, {type(unit).__name__})"
        raise TypeError(_ITEM_TYPE.format(got=got))
    return unit_id, unit


def _index_document(
    document: Structure, replacements: _ReplacementIndex, cancellation: _Cancellation | None
) -> None:
    items = _iter_items(document)
    try:
        replacements.add_items(items, cancellation)
        replacements.finish()
    finally:
        _close_iterator(items)


# ---------------------------------------------------------------------------
# Rewriter


class _DiscardWriter:
    """An output that keeps nothing: for values that are read and checked only."""

    def write(self, value: bytes) -> int:
        return len(value)

    def replace(self, keys: tuple[str, ...], locale: str | None, found: bytes, raw: str) -> None:
        return None


def _normalize_indent(indent: int) -> int:
    if indent > _MAX_INDENT:
        raise ValueError(_INDENT_TOO_LARGE)
    return indent if indent > 0 else 0


def _write_line_break(output: _BinaryWriter, depth: int, indent: int | None) -> None:
    if indent is None:
        return
    output.write(b"\n")
    if indent:
        output.write(b" " * (depth * indent))


def _write_item_prefix(
    output: _BinaryWriter, wrote_item: bool, depth: int, indent: int | None
) -> None:
    if wrote_item:
        output.write(b",")
    _write_line_break(output, depth, indent)


def _write_name_separator(output: _BinaryWriter, indent: int | None) -> None:
    output.write(b":" if indent is None else b": ")


def _write_raw_text(output: _BinaryWriter, value: str) -> None:
    length = len(value)
    if length <= _WRITE_CHUNK_CHARS:
        if length:
            output.write(value.encode("utf-8"))
        return
    for start in range(0, length, _WRITE_CHUNK_CHARS):
        output.write(value[start : start + _WRITE_CHUNK_CHARS].encode("utf-8"))


def _write_json_string(output: _BinaryWriter, value: str) -> None:
    length = len(value)
    if length <= _WRITE_CHUNK_CHARS:
        output.write(_encode_string(value).encode("utf-8"))
        return
    output.write(b'"')
    for start in range(0, length, _WRITE_CHUNK_CHARS):
        output.write(_encode_string(value[start : start + _WRITE_CHUNK_CHARS])[1:-1].encode())
    output.write(b'"')


def _write_value(
    reader: _JsonStreamReader,
    output: _Output,
    replacements: _Replacements | None,
    path: tuple[str, ...],
    locale: str | None,
    *,
    apply_replacements: bool,
    depth: int,
    indent: int | None,
    cancellation: _Cancellation | None,
) -> None:
    if cancellation is not None:
        raise_if_cancelled(cancellation)
    if depth > _MAX_JSON_DEPTH:
        reader.fail(_NESTING)
    reader.skip_whitespace()
    character = reader.peek()
    if character == "{" or character == "[":
        write_container = _write_object if character == "{" else _write_array
        write_container(
            reader,
            output,
            replacements,
            path,
            locale,
            apply_replacements=apply_replacements,
            depth=depth,
            indent=indent,
            cancellation=cancellation,
        )
        return
    plain = _PLAIN_STRING_RE.match(reader._buffer, reader._position)
    if plain is not None:
        reader._position = plain.end()
        raw = plain.group()
        is_string = True
    else:
        raw = reader.read_raw_value()
        try:
            is_string = type(_decode(raw)) is str
        except JSONDecodeError as error:
            raise JSONDecodeError(error.msg, raw, error.pos) from None
    if apply_replacements and is_string:
        if replacements is None:
            raise RuntimeError(_NO_INDEX)
        output.replace(replacements.keys(path), locale, b"", raw)
        return
    _write_raw_text(output, raw)


def _write_object(
    reader: _JsonStreamReader,
    output: _Output,
    replacements: _Replacements | None,
    path: tuple[str, ...],
    locale: str | None,
    *,
    apply_replacements: bool,
    depth: int,
    indent: int | None,
    cancellation: _Cancellation | None,
) -> None:
    reader.expect("{")
    output.write(b"{")
    reader.skip_whitespace()
    wrote_item = False
    if reader.peek() == "}":
        reader.take()
    else:
        inner = depth + 1
        # Members in ASCII white space whose names need no decoding, and their plain
        # string values, are taken from the chunk in one match each; the scanner's
        # steps give the same result for them and handle everything else.
        plain_values = inner <= _MAX_JSON_DEPTH
        separator_text = b":" if indent is None else b": "
        line = b"" if indent is None else b"\n" + b" " * (inner * indent)
        keys = replacements.keys if replacements is not None else None
        # The plural forms of the object's members by base name ("files" of files_one).
        forms: dict[str, set[str]] | None = {} if apply_replacements else None
        match_name = _PLAIN_NAME_RE.match
        match_string = _PLAIN_STRING_RE.match
        match_separator = _OBJECT_SEPARATOR_RE.match
        while True:
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            found = match_name(reader._buffer, reader._position)
            if found is not None:
                reader._position = found.end()
                raw_name = found.group(1)
                name = raw_name[1:-1]
            else:
                raw_name, name = _read_raw_member_name(reader)
                reader.expect(":")
            output.write(
                (b"," + line if wrote_item else line) + raw_name.encode("utf-8") + separator_text
            )
            if forms is not None and "_" in name:
                form = plural_form(name)
                if form is not None:
                    forms.setdefault(form[0], set()).add(form[1])
            value = match_string(reader._buffer, reader._position) if plain_values else None
            if value is not None:
                if cancellation is not None:
                    raise_if_cancelled(cancellation)
                reader._position = value.end()
                raw = value.group()
                if apply_replacements:
                    if keys is None:
                        raise RuntimeError(_NO_INDEX)
                    output.replace(keys((*path, name)), locale, b"", raw)
                else:
                    output.write(raw.encode("utf-8"))
            else:
                _write_value(
                    reader,
                    output,
                    replacements,
                    (*path, name),
                    locale,
                    apply_replacements=apply_replacements,
                    depth=inner,
                    indent=indent,
                    cancellation=cancellation,
                )
            wrote_item = True
            separator = match_separator(reader._buffer, reader._position)
            if separator is not None:
                reader._position = separator.end()
                if separator.group(1) is None:
                    break
                continue
            reader.skip_whitespace()
            character = reader.take()
            if character == "}":
                break
            if character != ",":
                reader.fail(_OBJECT_SEPARATOR)
            reader.skip_whitespace()
        if forms and replacements is not None:
            _write_missing_forms(output, replacements, forms, path, locale, line, separator_text)
    if wrote_item:
        _write_line_break(output, depth, indent)
    output.write(b"}")


def _write_missing_forms(
    output: _Output,
    replacements: _Replacements,
    forms: dict[str, set[str]],
    path: tuple[str, ...],
    locale: str | None,
    line: bytes,
    separator_text: bytes,
) -> None:
    """After an object's members, the plural forms of its groups that the object lacks and
    the document translates ("files_few" beside files_one and files_other), in order."""
    if isinstance(replacements, _RepeatKeyed):
        replacements = replacements.base
    for base, present in forms.items():
        for category in PLURAL_CATEGORIES:
            if category in present:
                continue
            name = f"{base}_{category}"
            member = b"," + line + _encode_string(name).encode("utf-8") + separator_text
            output.replace(replacements.keys((*path, name)), locale, member, "")


def _write_array(
    reader: _JsonStreamReader,
    output: _Output,
    replacements: _Replacements | None,
    path: tuple[str, ...],
    locale: str | None,
    *,
    apply_replacements: bool,
    depth: int,
    indent: int | None,
    cancellation: _Cancellation | None,
) -> None:
    reader.expect("[")
    output.write(b"[")
    reader.skip_whitespace()
    wrote_item = False
    if reader.peek() == "]":
        reader.take()
    else:
        inner = depth + 1
        # The reader takes no string of an array as a unit: nothing here is keyed.
        if isinstance(replacements, _RepeatKeyed):
            replacements = replacements.base
        while True:
            _write_item_prefix(output, wrote_item, inner, indent)
            _write_value(
                reader,
                output,
                replacements,
                path,
                locale,
                apply_replacements=apply_replacements,
                depth=inner,
                indent=indent,
                cancellation=cancellation,
            )
            wrote_item = True
            reader.skip_whitespace()
            separator = reader.take()
            if separator == "]":
                break
            if separator != ",":
                reader.fail(_ARRAY_SEPARATOR)
            reader.skip_whitespace()
    if wrote_item:
        _write_line_break(output, depth, indent)
    output.write(b"]")


def _write_cloned_root(
    spool_path: os.PathLike[str] | str,
    output: _Output,
    replacements: _Replacements,
    locale: str,
    depth: int,
    indent: int,
    cancellation: _Cancellation | None,
) -> None:
    with open(spool_path, encoding="utf-8", newline="") as stream, _walk_ids() as ids:
        reader = _JsonStreamReader(stream)
        _write_value(
            reader,
            output,
            _RepeatKeyed(replacements, ids),
            (),
            locale,
            apply_replacements=True,
            depth=depth,
            indent=indent,
            cancellation=cancellation,
        )
        reader.ensure_finished()


def _write_multilingual_document(
    reader: _JsonStreamReader,
    destination: _BinaryWriter,
    replacements: _ReplacementIndex,
    layout: _RootLayout,
    locales: tuple[str, ...],
    clone_locales: tuple[str, ...],
    indent: int,
    cancellation: _Cancellation | None,
    clone_prefix: str | None = None,
) -> None:
    """The top-level object of a multilingual file, its requested roots translated.

    Roots of locales in `clone_locales` are copies of the spooled source root; with
    `clone_prefix`, their leaves are looked up first under that member name.
    """
    output = _ReplacedOutput(destination, replacements)
    requested = {_root_key(locale): locale for locale in locales}
    clones = frozenset(clone_locales)
    occurrences: dict[str, int] = {}
    members = layout.members
    spool_path = replacements.root_spool_path
    clone_replacements: _Replacements = replacements
    if clone_prefix is not None:
        clone_replacements = _RootPrefixedReplacements(replacements, clone_prefix)
    reader.expect("{")
    output.write(b"{")
    reader.skip_whitespace()
    wrote_item = False
    if reader.peek() == "}":
        reader.take()
    else:
        while True:
            raise_if_cancelled(cancellation)
            raw_name, name = _read_raw_member_name(reader)
            reader.expect(":")
            key = _root_key(name)
            occurrence = 0
            if key in requested:
                occurrence = occurrences.get(key, 0) + 1
                occurrences[key] = occurrence
            member = members.get(key)
            selected = member is not None and member.occurrence == occurrence and key in requested
            _write_item_prefix(output, wrote_item, 1, indent)
            _write_raw_text(output, raw_name)
            _write_name_separator(output, indent)
            if selected and requested[key] in clones:
                locale = requested[key]
                _write_value(
                    reader,
                    _DiscardWriter(),
                    None,
                    (),
                    locale,
                    apply_replacements=False,
                    depth=1,
                    indent=None,
                    cancellation=cancellation,
                )
                _write_cloned_root(
                    spool_path, output, clone_replacements, locale, 1, indent, cancellation
                )
            else:
                with _walk_ids() as ids:
                    _write_value(
                        reader,
                        output,
                        _RepeatKeyed(replacements, ids),
                        (),
                        requested[key] if selected else None,
                        apply_replacements=selected,
                        depth=1,
                        indent=indent,
                        cancellation=cancellation,
                    )
            wrote_item = True
            if _take_top_level_separator(reader):
                break
    for locale in clone_locales:
        if _root_key(locale) in members:
            continue
        _write_item_prefix(output, wrote_item, 1, indent)
        _write_json_string(output, locale)
        _write_name_separator(output, indent)
        _write_cloned_root(spool_path, output, clone_replacements, locale, 1, indent, cancellation)
        wrote_item = True
    if wrote_item:
        _write_line_break(output, 0, indent)
    output.write(b"}")
    output.flush()


# ---------------------------------------------------------------------------
# Compiled rewriter


class _NotSettled(Exception):
    """The compiled rewriter leaves the source to the Python walk."""


_UNLOADED: Any = object()
_native: Any = _UNLOADED


def _native_rewriter() -> Any:
    """The compiled module when it has the rewriter, else None."""
    global _native
    if _native is _UNLOADED:
        try:
            from movra import _movra_native as native  # type: ignore[attr-defined]
        except ImportError:
            native = None
        _native = native if hasattr(native, "json_rewriter") else None
    return _native


class _LeafTexts:
    """The texts of one walk's leaves, each keyed leaf registered in the walk's ids as
    `_RepeatKeyed` registers it: a repeated flat key is looked up with its suffix."""

    __slots__ = ("_index", "replacements", "_ids", "_slot", "locale")

    def __init__(
        self, index: _ReplacementIndex, replacements: _Replacements, ids: Any, locale: str | None
    ) -> None:
        self._index = index
        self.replacements = replacements
        self._ids = ids
        self._slot = index.slot(locale)
        self.locale = locale

    def texts(self, paths: list[tuple[str, ...]], dotted: list[str | None], size: int) -> list:
        index = self._index
        ids = self._ids
        keyed = [flat for flat in dotted if flat is not None]
        replacements = self.replacements
        prefixed = replacements.__class__ is _RootPrefixedReplacements
        if (replacements is index or prefixed) and index.held and ids.register_new(keyed, size):
            # Every keyed leaf is the first of its flat key: each is found by its path
            # (the compiled rewriter's paths are below the depth limit of a prefix).
            if not prefixed:
                return index.held_texts(paths, self._slot)
            prefix = replacements.prefix  # type: ignore[attr-defined]
            texts = index.held_texts([prefix + path for path in paths], self._slot)
            plain = index.held_texts(paths, self._slot)
            return [plain[n] if text is None else text for n, text in enumerate(texts)]
        keys = self.replacements.keys
        unique = ids.unique
        candidates = [
            keys(path) if flat is None else keys(path, unique(flat)[len(flat) :])
            for path, flat in zip(paths, dotted, strict=True)
        ]
        return index.first_texts(candidates, self._slot)


class _NativeWalk:
    """One pass of the compiled rewriter over the source, written to ``output``.

    ``on_member`` answers a root member's name with its mode (copy, replace, skip) and
    sets `texts` for a replaced one; ``on_end`` takes the root's end. Either may answer
    `_STOP`, which ends the pass there.
    """

    def __init__(
        self,
        source_path: Path,
        output: _BinaryWriter,
        index: _ReplacementIndex,
        indent: int,
        *,
        roots: bool = False,
        quiet: bool = False,
        cancellation: _Cancellation | None,
    ) -> None:
        native = _native_rewriter()
        self._scan = native.json_rewrite_scan
        self._join = native.json_rewrite_join
        self._rewriter = native.json_rewriter(indent, roots, quiet)
        self._source_path = source_path
        self._output = output
        self._index = index
        self._indent = indent
        self._cancellation = cancellation
        self.texts: _LeafTexts | None = None

    def run(self, on_member: Any = None, on_end: Any = None) -> None:
        scan, join, rewriter = self._scan, self._join, self._rewriter
        output = self._output
        cancellation = self._cancellation
        with open(self._source_path, "rb") as stream:
            chunk = stream.read(_NATIVE_CHUNK_BYTES)
            final = not chunk
            mode = None
            while True:
                raise_if_cancelled(cancellation)
                answer = (
                    scan(rewriter, chunk, final)
                    if mode is None
                    else (scan(rewriter, chunk, final, mode))
                )
                mode = None
                if answer is None:
                    raise _NotSettled
                paths, dotted, size, special = answer
                texts = self.texts
                if paths:
                    if texts is None:
                        raise RuntimeError(_NO_INDEX)
                    output.write(join(rewriter, texts.texts(paths, dotted, size)))
                else:
                    output.write(join(rewriter, []))
                if special is not None:
                    chunk = b""
                    kind = special[0]
                    if kind == "forms":
                        self._write_forms(special[1], special[2], special[3])
                        continue
                    mode = on_member(special[1]) if kind == "member" else on_end(special[1])
                    if mode is _STOP:
                        return
                    continue
                if final:
                    return
                chunk = stream.read(_NATIVE_CHUNK_BYTES)
                final = not chunk

    def _write_forms(self, path: tuple[str, ...], names: list[str], depth: int) -> None:
        texts = self.texts
        if texts is None:
            raise RuntimeError(_NO_INDEX)
        forms: dict[str, set[str]] = {}
        for name in names:
            form = plural_form(name)
            if form is not None:
                forms.setdefault(form[0], set()).add(form[1])
        indent = self._indent
        line = b"\n" + b" " * ((depth + 1) * indent)
        replaced = _ReplacedOutput(self._output, self._index)
        _write_missing_forms(replaced, texts.replacements, forms, path, texts.locale, line, b": ")
        replaced.flush()


_STOP: Any = object()


def _native_single(
    source_path: Path,
    output: _BinaryWriter,
    index: _ReplacementIndex,
    selected: str | None,
    indent: int,
    cancellation: _Cancellation | None,
) -> None:
    walk = _NativeWalk(source_path, output, index, indent, cancellation=cancellation)
    with _walk_ids() as ids:
        walk.texts = _LeafTexts(index, index, ids, selected)
        walk.run()


def _native_multilingual(
    source_path: Path,
    output: _BinaryWriter,
    index: _ReplacementIndex,
    layout: _RootLayout,
    locales: tuple[str, ...],
    clone_locales: tuple[str, ...],
    indent: int,
    cancellation: _Cancellation | None,
    clone_prefix: str | None,
) -> None:
    """As `_write_multilingual_document`, a cloned root walked again from the source."""
    requested = {_root_key(locale): locale for locale in locales}
    clones = frozenset(clone_locales)
    occurrences: dict[str, int] = {}
    members = layout.members
    clone_replacements: _Replacements = index
    if clone_prefix is not None:
        clone_replacements = _RootPrefixedReplacements(index, clone_prefix)
    walk = _NativeWalk(source_path, output, index, indent, roots=True, cancellation=cancellation)
    stack = contextlib.ExitStack()

    def write_clone(locale: str) -> None:
        source = layout.source
        if source is None:
            raise ValueError(_ROOT_UNAVAILABLE)
        wanted = _root_key(source.name)
        count = 0
        clone = _NativeWalk(
            source_path, output, index, indent, roots=True, quiet=True, cancellation=cancellation
        )
        with _walk_ids() as ids:
            clone.texts = _LeafTexts(index, clone_replacements, ids, locale)
            taken = False

            def on_member(name: str) -> Any:
                nonlocal count, taken
                if taken:
                    return _STOP
                if _root_key(name) == wanted:
                    count += 1
                    if count == source.occurrence:
                        taken = True
                        return 1
                return 2

            clone.run(on_member, lambda wrote: _STOP)
            if not taken:
                raise ValueError(_ROOT_UNAVAILABLE)

    def on_member(name: str) -> Any:
        stack.close()
        walk.texts = None
        key = _root_key(name)
        occurrence = 0
        if key in requested:
            occurrence = occurrences.get(key, 0) + 1
            occurrences[key] = occurrence
        member = members.get(key)
        selected = member is not None and member.occurrence == occurrence and key in requested
        if not selected:
            return 0
        locale = requested[key]
        if locale in clones:
            write_clone(locale)
            return 2
        ids = stack.enter_context(_walk_ids())
        walk.texts = _LeafTexts(index, index, ids, locale)
        return 1

    def on_end(wrote: bool) -> Any:
        stack.close()
        for locale in clone_locales:
            if _root_key(locale) in members:
                continue
            _write_item_prefix(output, wrote, 1, indent)
            _write_json_string(output, locale)
            _write_name_separator(output, indent)
            write_clone(locale)
            wrote = True
        if wrote:
            _write_line_break(output, 0, indent)
        output.write(b"}")
        return None

    with stack:
        walk.run(on_member, on_end)


# ---------------------------------------------------------------------------
# Source-root spool


def _spool_source_root(
    source_path: os.PathLike[str] | str,
    spool_path: os.PathLike[str] | str,
    selection: _RootMember,
    cancellation: _Cancellation | None,
) -> None:
    with _open_source(source_path) as stream, open(spool_path, "wb") as spool:
        reader = _JsonStreamReader(stream)
        reader.expect("{")
        reader.skip_whitespace()
        if reader.peek() == "}":
            raise ValueError(_ROOT_UNAVAILABLE)
        wanted = _root_key(selection.name)
        count = 0
        while True:
            raise_if_cancelled(cancellation)
            name = reader.read_member_name()
            reader.expect(":")
            if _root_key(name) == wanted:
                count += 1
                if count == selection.occurrence:
                    _write_value(
                        reader,
                        _ReplacedOutput(spool, None),
                        None,
                        (),
                        None,
                        apply_replacements=False,
                        depth=0,
                        indent=None,
                        cancellation=cancellation,
                    )
                    return
            reader.skip_value()
            if _take_top_level_separator(reader):
                raise ValueError(_ROOT_UNAVAILABLE)


# ---------------------------------------------------------------------------
# Driver


def _regenerate_json_i18n(
    document: Structure,
    original_filepath: os.PathLike[str] | str,
    output_path: os.PathLike[str] | str,
    *,
    target_locale: str | None,
    indent: int,
    cancellation: _Cancellation | None,
) -> None:
    indent = _normalize_indent(indent)
    source_path = Path(original_filepath)
    selected = target_locale if target_locale else document.target_locale
    locales = _target_locales(document, selected)
    watched = _watched_root_names(document.source_locale, locales)
    # The source's own faults name it; the document's are named by its reader.
    with named_input_errors(source_path, "JSON i18n"):
        layout = _inspect_root(source_path, document.source_locale, watched, cancellation)
        multilingual = _is_multilingual(layout, document, locales)
        reader_multilingual = False
        if multilingual:
            # A file whose top level holds anything but locale roots is read as one locale,
            # each leaf under its full path: it is regenerated as one locale too.
            roots, only_roots = inspect_top_level(os.fspath(source_path))
            multilingual = only_roots
            reader_multilingual = is_multilingual(
                roots, only_roots, _root_key(document.source_locale)
            )
    index_locales: tuple[str | None, ...] = locales if multilingual else (selected,)
    # The index's keys and the leaves' paths are many and make no cycles.
    with _ReplacementIndex(index_locales) as index, paused_collector():
        _index_document(document, index, cancellation)
        with named_input_errors(source_path, "JSON i18n"):
            _write_regenerated(
                source_path,
                output_path,
                index,
                layout,
                locales,
                selected,
                multilingual,
                reader_multilingual,
                indent,
                cancellation,
            )


def _write_regenerated(
    source_path: Path,
    output_path: os.PathLike[str] | str,
    index: _ReplacementIndex,
    layout: _RootLayout,
    locales: tuple[str, ...],
    selected: str | None,
    multilingual: bool,
    reader_multilingual: bool,
    indent: int,
    cancellation: _Cancellation | None,
) -> None:
    clone_locales = _clone_locales(layout, locales) if multilingual else ()
    clone_prefix = None
    if clone_locales:
        source = layout.source
        if source is None or not source.is_object:
            raise ValueError(_ROOT_UNAVAILABLE)
        # The reader keys a file with the source root alone from its top level.
        if not reader_multilingual:
            clone_prefix = source.name
    with atomic_output_path(Path(output_path), "wb", cancellation=cancellation) as output:
        if _native_rewriter() is not None:
            try:
                if multilingual:
                    _native_multilingual(
                        source_path,
                        output,
                        index,
                        layout,
                        locales,
                        clone_locales,
                        indent,
                        cancellation,
                        clone_prefix,
                    )
                else:
                    _native_single(source_path, output, index, selected, indent, cancellation)
            except _NotSettled:
                # Written again from the start by the Python walk, which gives the errors.
                output.seek(0)
                output.truncate()
            else:
                output.write(b"\n")
                return
        if clone_locales:
            assert layout.source is not None
            _spool_source_root(source_path, index.root_spool_path, layout.source, cancellation)
        _write_python_walk(
            source_path,
            output,
            index,
            layout,
            locales,
            clone_locales,
            selected,
            multilingual,
            indent,
            cancellation,
            clone_prefix,
        )


def _write_python_walk(
    source_path: Path,
    output: _BinaryWriter,
    index: _ReplacementIndex,
    layout: _RootLayout,
    locales: tuple[str, ...],
    clone_locales: tuple[str, ...],
    selected: str | None,
    multilingual: bool,
    indent: int,
    cancellation: _Cancellation | None,
    clone_prefix: str | None,
) -> None:
    with _open_source(source_path) as stream, contextlib.ExitStack() as stack:
        reader = _JsonStreamReader(stream)
        if multilingual:
            _write_multilingual_document(
                reader,
                output,
                index,
                layout,
                locales,
                clone_locales,
                indent,
                cancellation,
                clone_prefix,
            )
        else:
            ids = stack.enter_context(_walk_ids())
            replaced = _ReplacedOutput(output, index)
            _write_value(
                reader,
                replaced,
                _RepeatKeyed(index, ids),
                (),
                selected,
                apply_replacements=True,
                depth=0,
                indent=indent,
                cancellation=cancellation,
            )
            replaced.flush()
        reader.ensure_finished()
        output.write(b"\n")


def _check_arguments(
    document: object,
    original_filepath: object,
    output_path: object,
    target_locale: object,
    indent: object,
) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    for name, value in (("original_filepath", original_filepath), ("output_path", output_path)):
        if not isinstance(value, str | os.PathLike):
            raise _type_error(name, "str or os.PathLike", value)
    if target_locale is not None and not isinstance(target_locale, str):
        raise _type_error("target_locale", "str or None", target_locale)
    if not isinstance(indent, int):
        raise _type_error("indent", "int", indent)


def regenerate_json_i18n(
    document: Structure,
    original_filepath: os.PathLike[str] | str,
    output_path: os.PathLike[str] | str,
    *,
    target_locale: str | None = None,
    indent: int = 2,
) -> None:
    """Write ``original_filepath`` again at ``output_path`` with the document's translations."""
    _check_arguments(document, original_filepath, output_path, target_locale, indent)
    _regenerate_json_i18n(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        indent=indent,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regenerate_json_i18n_async(
    document: Structure,
    original_filepath: os.PathLike[str] | str,
    output_path: os.PathLike[str] | str,
    *,
    target_locale: str | None = None,
    indent: int = 2,
) -> Coroutine[Any, Any, None]:
    """As `regenerate_json_i18n`, on a worker thread; cancelling leaves the target as it was."""
    _check_arguments(document, original_filepath, output_path, target_locale, indent)

    def worker(cancellation: threading.Event) -> None:
        _regenerate_json_i18n(
            document,
            original_filepath,
            output_path,
            target_locale=target_locale,
            indent=indent,
            cancellation=cancellation,
        )

    return run_cancellable_export(worker)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None), "sqlite3": ("sqlite3", None)})
