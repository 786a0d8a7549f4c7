"""The JSON i18n reader: one unit per string leaf of a key file, targets from other files.

Targets come from separate per-locale files or, in a file with two or more locale roots,
from the other roots of the same file. They are indexed before the source is walked: in
memory until the index passes a budget, then in a private SQLite file, so that a large
file on either side is never held in memory whole.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from contextlib import AbstractContextManager
from pathlib import PurePath
from types import TracebackType
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.data.structure import (
    Data,
    Plural,
    PluralCategory,
    TargetData,
    TranslationStatus,
)
from movra.io.input_errors import named_input_errors
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.json_i18n.streaming import (
    PLURAL_CATEGORIES,
    KeyPath,
    LocaleRoot,
    check_names,
    in_batches,
    inspect_top_level,
    is_multilingual,
    iter_selected_root_leaves,
    json_path,
    keyed_leaf_batches,
    plural_form,
    valid_text,
)
from movra.parsers.projection import ExtractItem, check_reader_options, project_items
from movra.placeholders import PlaceholderSyntax
from movra.tabular import normalize_language_header, parse_base_lang
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    import sqlite3

__all__ = ["JsonI18nExtractor"]

_ARG_TYPE = "{name} must be {expected}, got {got}"

_INPUT_FORMAT = "json_i18n"
_KIND = "JSON i18n"  # how decoding errors name the input
_SOURCE_SCOPE = "source"
_TARGET_SCOPE = "target:"

_INDEX_PREFIX = "movra-json-i18n-"
_INDEX_FILE = "index.sqlite3"
_INDEX_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
)
_CREATE_TABLES = (
    "CREATE TABLE seen_keys ("
    "scope TEXT NOT NULL, key TEXT NOT NULL, PRIMARY KEY (scope, key)) WITHOUT ROWID",
    "CREATE TABLE key_suffixes ("
    "scope TEXT NOT NULL, base_key TEXT NOT NULL, next_suffix INTEGER NOT NULL, "
    "PRIMARY KEY (scope, base_key)) WITHOUT ROWID",
    "CREATE TABLE target_values ("
    "flat_key TEXT NOT NULL, locale TEXT NOT NULL, text TEXT NOT NULL, "
    "PRIMARY KEY (flat_key, locale)) WITHOUT ROWID",
)
_INSERT_SEEN = "INSERT INTO seen_keys (scope, key) VALUES (?, ?)"
_SELECT_SEEN = "SELECT 1 FROM seen_keys WHERE scope = ? AND key = ?"
_SELECT_SUFFIX = "SELECT next_suffix FROM key_suffixes WHERE scope = ? AND base_key = ?"
_INSERT_SUFFIX = "INSERT INTO key_suffixes (scope, base_key, next_suffix) VALUES (?, ?, ?)"
_UPDATE_SUFFIX = "UPDATE key_suffixes SET next_suffix = ? WHERE scope = ? AND base_key = ?"
_INSERT_TARGET = "INSERT OR REPLACE INTO target_values (flat_key, locale, text) VALUES (?, ?, ?)"
_INSERT_NEW_TARGET = "INSERT INTO target_values (flat_key, locale, text) VALUES (?, ?, ?)"
_CLEAR_SEEN = "DELETE FROM seen_keys WHERE scope = ?"
_CLEAR_SUFFIXES = "DELETE FROM key_suffixes WHERE scope = ?"
_SELECT_TARGETS = "SELECT locale, text FROM target_values WHERE flat_key = ?"
_SELECT_TARGETS_IN = "SELECT flat_key, locale, text FROM target_values WHERE flat_key IN ({marks})"

# Target rows are written in batches of this many; source leaves are keyed and their
# targets looked up in batches of this many.
_TARGET_BATCH_ROWS = 1024
_SOURCE_BATCH_ROWS = 256
# What the index holds in memory before it moves to SQLite: characters of keys and texts,
# with a little more for each key and text.
_MEMORY_BUDGET = 33554432
_ITEM_CHARGE = 96

# The "json_path" text of a key path.
_encode_path = json_path


_TRANSLATED = TranslationStatus.TRANSLATED
_NEW = TranslationStatus.NEW

# (unique key, key path, text, "json_path" text)
SourceItem = tuple[str, KeyPath, str, str]
# The unique keys of a batch of source leaves, and the leaves.
KeyedRows = tuple[list[str], list[Any]]


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _type_error(name, "str", value)


def _check_opt_text(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _type_error(name, "str or None", value)


def _normalized(locale: str) -> str:
    return normalize_language_header(locale) or locale


def _valid_batches(filepath: str, batches: Iterator[tuple[list[Any], bool]]) -> Iterator[list[Any]]:
    """The leaves with lone surrogates in their texts as U+FFFD; one in a name fails,
    after the leaves before it."""
    try:
        for batch, unsure in batches:
            if not unsure:
                yield batch
                continue
            valid: list[Any] = []
            append = valid.append
            for leaf in batch:
                flat_key, path, text = leaf[:3]
                plain_text = text.isascii()
                if not plain_text or not flat_key.isascii():
                    try:
                        check_names(path, filepath)
                    except ValueError:
                        if valid:
                            yield valid
                        raise
                    if not plain_text:
                        text = valid_text(text, flat_key, filepath)
                append((flat_key, path, text, *leaf[3:]))
            yield valid
    finally:
        batches.close()  # type: ignore[attr-defined]


def _without_json_paths(items: Iterator[SourceItem]) -> Iterator[tuple[str, KeyPath, str]]:
    try:
        for key, path, text, _ in items:
            yield key, path, text
    finally:
        items.close()  # type: ignore[attr-defined]


def _dotted(leaves: Iterator[tuple[str, KeyPath, str]]) -> Iterator[tuple[str, KeyPath, str, str]]:
    try:
        for _, path, text in leaves:
            yield ".".join(path), path, text, json_path(path)
    finally:
        leaves.close()  # type: ignore[attr-defined]


def _valid_root_leaves(
    filepath: str, leaves: Iterator[tuple[str, KeyPath, str]]
) -> Iterator[tuple[str, KeyPath, str]]:
    try:
        for locale, path, text in leaves:
            if not text.isascii() or not "".join(path).isascii():
                check_names(path, filepath)
                text = valid_text(text, ".".join(path), filepath)
            yield locale, path, text
    finally:
        leaves.close()  # type: ignore[attr-defined]


class _JsonI18nIndex(AbstractContextManager["_JsonI18nIndex"]):
    """Target texts and the unique keys of one read: in memory, until they pass a budget,
    then in a private SQLite file.

    Targets are added first, then exactly one source sequence is walked, asking for
    each item's targets before pulling the next. The connection is not tied to the
    thread that opened it: an asynchronous read resumes from changing worker threads.
    """

    __slots__ = (
        "_directory",
        "_connection",
        "_execute",
        "_prefetched",
        "_on_disk",
        "_seen",
        "_suffixes",
        "_targets",
        "_charge",
        "_budget",
    )

    def __init__(self) -> None:
        import shutil
        import sqlite3

        from movra.io.leftovers import spool_directory

        directory = spool_directory(_INDEX_PREFIX)
        connection: sqlite3.Connection | None = None
        try:
            # Left in the module's implicit transaction, never committed: nothing of the
            # index outlives the read.
            connection = sqlite3.connect(
                os.path.join(directory, _INDEX_FILE), check_same_thread=False
            )
            for pragma in _INDEX_PRAGMAS:
                connection.execute(pragma)
            for create in _CREATE_TABLES:
                connection.execute(create)
        except BaseException:
            try:
                if connection is not None:
                    connection.close()
            finally:
                shutil.rmtree(directory, ignore_errors=True)
            raise
        self._directory = directory
        self._connection = connection
        # One cursor for every statement: a new one per statement costs more than the
        # lookups it runs.
        self._execute = connection.cursor().execute
        # The targets of the source keys handed out last, until asked for.
        self._prefetched: dict[str, dict[str, str]] = {}
        # Until the index moves to SQLite: the keys taken and the next repeat numbers,
        # by scope, and the target texts by unique key and locale, with the locales met.
        self._on_disk = False
        self._seen: dict[str, set[str]] = {}
        self._suffixes: dict[str, dict[str, int]] = {}
        self._targets: dict[str, dict[str, str]] = {}
        self._charge = 0
        self._budget = _MEMORY_BUDGET

    def __enter__(self) -> _JsonI18nIndex:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        # The directory goes even when closing fails; that failure is raised afterwards.
        import shutil

        self._seen = {}
        self._suffixes = {}
        self._targets = {}
        try:
            self._connection.close()
        finally:
            shutil.rmtree(self._directory)

    @property
    def on_disk(self) -> bool:
        """Whether the index has moved to SQLite."""
        return self._on_disk

    def _move_to_disk(self) -> None:
        """Moves the index held in memory to the SQLite file, a batch at a time."""
        connection = self._connection
        # On disk the keys a target scope has taken are those its locale has texts for.
        _insert_batches(
            connection,
            _INSERT_SEEN,
            (
                (scope, key)
                for scope, keys in self._seen.items()
                if not scope.startswith(_TARGET_SCOPE)
                for key in keys
            ),
        )
        _insert_batches(connection, _INSERT_SUFFIX, _flattened(self._suffixes))
        _insert_batches(
            connection,
            _INSERT_TARGET,
            (
                (key, locale, text)
                for locale, texts in self._targets.items()
                for key, text in texts.items()
            ),
        )
        self._on_disk = True
        self._seen = {}
        self._suffixes = {}
        self._targets = {}

    def _check_budget(self) -> None:
        if not self._on_disk and self._charge > self._budget:
            self._move_to_disk()

    def add_target_file(self, locale: str, filepath: str) -> None:
        """Stores every string leaf of the file as a text of ``locale``."""
        scope = _TARGET_SCOPE + locale
        batches = _valid_batches(filepath, keyed_leaf_batches(filepath))
        try:
            for batch in batches:
                for start in range(0, len(batch), _TARGET_BATCH_ROWS):
                    rows = batch[start : start + _TARGET_BATCH_ROWS]
                    self._store_scope_batch(
                        scope, locale, [row[0] for row in rows], [row[2] for row in rows]
                    )
        finally:
            batches.close()  # type: ignore[attr-defined]
        self._clear_scope(scope)

    def add_multilingual_targets(self, filepath: str, roots: tuple[LocaleRoot, ...]) -> None:
        """Stores the string leaves of every given root, in one pass over the file."""
        selections = {(root.member_name, root.occurrence): root.locale for root in roots}
        self._store_targets(
            _valid_root_leaves(filepath, iter_selected_root_leaves(filepath, selections))
        )
        for root in roots:
            self._clear_scope(_TARGET_SCOPE + root.locale)

    def _clear_scope(self, scope: str) -> None:
        """Forgets the keys taken in a scope whose walk is over."""
        if self._on_disk:
            execute = self._connection.execute
            execute(_CLEAR_SEEN, (scope,))
            execute(_CLEAR_SUFFIXES, (scope,))
            return
        keys = self._seen.pop(scope, ())
        bases = self._suffixes.pop(scope, {})
        self._charge -= (
            sum(map(len, keys)) + sum(map(len, bases)) + _ITEM_CHARGE * (len(keys) + len(bases))
        )

    def _store_targets(self, leaves: Iterator[tuple[str, KeyPath, str]]) -> None:
        """Stores (locale, key path, text) leaves under their unique keys."""
        batch: list[tuple[str, str, str, str]] = []
        try:
            for locale, path, text in leaves:
                batch.append((_TARGET_SCOPE + locale, ".".join(path), locale, text))
                if len(batch) >= _TARGET_BATCH_ROWS:
                    self._store_batch(batch)
                    batch.clear()
        finally:
            leaves.close()  # type: ignore[attr-defined]
        self._store_batch(batch)

    def _store_batch(self, batch: list[tuple[str, str, str, str]]) -> None:
        """Stores (scope, flat key, locale, text) rows, in order, under their unique keys."""
        start = 0
        while start < len(batch):
            scope, _, locale, _ = batch[start]
            end = start + 1
            while end < len(batch) and batch[end][0] == scope:
                end += 1
            rows = batch[start:end]
            self._store_scope_batch(
                scope, locale, [row[1] for row in rows], [row[3] for row in rows]
            )
            start = end

    def _store_scope_batch(
        self, scope: str, locale: str, flat_keys: list[str], texts: list[str]
    ) -> None:
        """Stores the texts of one locale, in order, under the unique keys of their flat
        keys in ``scope``."""
        if self._on_disk:
            self._store_on_disk(scope, locale, flat_keys, texts)
            return
        keys = self._claim_keys(scope, flat_keys)
        targets = self._targets.setdefault(locale, {})
        if targets.keys().isdisjoint(keys):
            targets.update(zip(keys, texts, strict=True))
            charge = sum(map(len, keys)) + sum(map(len, texts)) + _ITEM_CHARGE * len(keys)
        else:
            charge = 0
            for key, text in zip(keys, texts, strict=True):
                replaced = targets.get(key)
                if replaced is not None:
                    # A replaced text gives its characters back.
                    charge -= len(key) + len(replaced) + _ITEM_CHARGE
                targets[key] = text
                charge += len(key) + len(text) + _ITEM_CHARGE
        self._charge += charge
        self._check_budget()

    def _store_on_disk(
        self, scope: str, locale: str, flat_keys: list[str], texts: list[str]
    ) -> None:
        """`_store_scope_batch` on disk: a text whose key its locale holds already is
        stored under the first free repeat, as `_unique_key` gives it."""
        import sqlite3

        connection = self._connection
        rows = [(flat_key, locale, text) for flat_key, text in zip(flat_keys, texts, strict=True)]
        start = 0
        while start < len(rows):
            changes = connection.total_changes
            try:
                connection.executemany(_INSERT_NEW_TARGET, rows[start:])
            except sqlite3.IntegrityError:
                taken = start + connection.total_changes - changes
                flat_key, _, text = rows[taken]
                while True:
                    candidate = f"{flat_key}#{self._next_suffix(scope, flat_key)}"
                    try:
                        self._execute(_INSERT_NEW_TARGET, (candidate, locale, text))
                    except sqlite3.IntegrityError:
                        continue
                    break
                start = taken + 1
            else:
                break

    def _claim_keys(self, scope: str, flat_keys: list[str]) -> list[str]:
        """The unique keys of flat keys in a scope, in order, as `_unique_key` gives them.

        On disk, the flat keys go into ``seen_keys`` in one statement; one already taken
        stops it after the rows before it, and takes its unique key the one-by-one way.
        """
        if not self._on_disk:
            return self._claim_keys_in_memory(scope, flat_keys)
        import sqlite3

        connection = self._connection
        wanted = [(scope, flat_key) for flat_key in flat_keys]
        keys: list[str] = []
        start = 0
        while start < len(wanted):
            changes = connection.total_changes
            try:
                connection.executemany(_INSERT_SEEN, wanted[start:])
            except sqlite3.IntegrityError:
                taken = start + connection.total_changes - changes
                keys.extend(flat_keys[start:taken])
                keys.append(self._unique_key(scope, flat_keys[taken]))
                start = taken + 1
            else:
                keys.extend(flat_keys[start:])
                break
        return keys

    def _claim_keys_in_memory(self, scope: str, flat_keys: list[str]) -> list[str]:
        scope_keys = self._seen.setdefault(scope, set())
        fresh = set(flat_keys)
        if len(fresh) == len(flat_keys) and scope_keys.isdisjoint(fresh):
            # No repeats: every key is its own unique key.
            scope_keys |= fresh
            self._charge += sum(map(len, flat_keys)) + _ITEM_CHARGE * len(flat_keys)
            return flat_keys
        keys: list[str] = []
        append = keys.append
        charge = 0
        for flat_key in flat_keys:
            if flat_key in scope_keys:
                append(self._unique_key(scope, flat_key))
            else:
                scope_keys.add(flat_key)
                charge += len(flat_key) + _ITEM_CHARGE
                append(flat_key)
        self._charge += charge
        return keys

    def iter_source_file(self, filepath: str) -> Iterator[tuple[str, KeyPath, str]]:
        """(unique key, key path, text) per string leaf of the source file."""
        return _without_json_paths(self.source_file_items(filepath))

    def source_file_items(self, filepath: str) -> Iterator[SourceItem]:
        """`iter_source_file` with the "json_path" text of each key path fourth."""
        return self._keyed_batches(self._source_file_leaves(filepath))

    def source_file_batches(self, filepath: str) -> Iterator[KeyedRows]:
        """The items of `source_file_items` a batch at a time, as their unique keys and
        their leaves (dotted key, key path, text, "json_path" text)."""
        return self._keyed_rows(self._source_file_leaves(filepath))

    def _source_file_leaves(self, filepath: str) -> Iterator[list[Any]]:
        return _valid_batches(filepath, keyed_leaf_batches(filepath, json_paths=True))

    def iter_multilingual_source(
        self, filepath: str, root: LocaleRoot
    ) -> Iterator[tuple[str, KeyPath, str]]:
        """(unique key, key path, text) per string leaf of the source root."""
        return _without_json_paths(self.multilingual_source_items(filepath, root))

    def multilingual_source_items(self, filepath: str, root: LocaleRoot) -> Iterator[SourceItem]:
        """`iter_multilingual_source` with the "json_path" text of each key path fourth."""
        return self._keyed_batches(self._multilingual_leaves(filepath, root))

    def multilingual_source_batches(self, filepath: str, root: LocaleRoot) -> Iterator[KeyedRows]:
        """The items of `multilingual_source_items` a batch at a time, as
        `source_file_batches` gives them."""
        return self._keyed_rows(self._multilingual_leaves(filepath, root))

    def _multilingual_leaves(self, filepath: str, root: LocaleRoot) -> Iterator[list[Any]]:
        selections = {(root.member_name, root.occurrence): root.locale}
        leaves = _valid_root_leaves(filepath, iter_selected_root_leaves(filepath, selections))
        return in_batches(_dotted(leaves))

    def _keyed_batches(self, batches: Iterator[list[Any]]) -> Iterator[SourceItem]:
        """Source leaves with their unique keys, keyed and looked up a batch at a time;
        the leaves of a batch come before the failure that follows them."""
        rows = self._keyed_rows(batches)
        try:
            for keys, leaves in rows:
                if self._on_disk:
                    self._prefetched = dict(zip(keys, self._stored_targets(keys), strict=True))
                for key, (_, path, text, encoded) in zip(keys, leaves, strict=True):
                    yield key, path, text, encoded
        finally:
            rows.close()  # type: ignore[attr-defined]

    def _keyed_rows(self, batches: Iterator[list[Any]]) -> Iterator[KeyedRows]:
        """Source leaves a batch at a time, with the unique keys they take; the leaves
        of a batch come before the failure that follows them."""
        try:
            for batch in batches:
                for start in range(0, len(batch), _SOURCE_BATCH_ROWS):
                    rows = batch[start : start + _SOURCE_BATCH_ROWS]
                    keys = self._claim_keys(_SOURCE_SCOPE, [row[0] for row in rows])
                    self._check_budget()
                    yield keys, rows
        finally:
            batches.close()  # type: ignore[attr-defined]

    def batch_targets(self, keys: list[str]) -> list[dict[str, str]]:
        """`targets_for` of each of the unique keys, in order."""
        if self._on_disk:
            return self._stored_targets(keys)
        tables = list(self._targets.items())
        if len(tables) == 1:
            locale, table = tables[0]
            get = table.get
            return [{} if (text := get(key)) is None else {locale: text} for key in keys]
        found: list[dict[str, str]] = [{} for _ in keys]
        for locale, table in tables:
            get = table.get
            for texts, key in zip(found, keys, strict=True):
                text = get(key)
                if text is not None:
                    texts[locale] = text
        return found

    def _stored_targets(self, keys: list[str]) -> list[dict[str, str]]:
        found: dict[str, dict[str, str]] = {key: {} for key in keys}
        for start in range(0, len(keys), _SOURCE_BATCH_ROWS):
            part = keys[start : start + _SOURCE_BATCH_ROWS]
            query = _SELECT_TARGETS_IN.format(marks=", ".join("?" * len(part)))
            for flat_key, locale, text in self._execute(query, part):
                found[flat_key][locale] = text
        return [found[key] for key in keys]

    def is_source_key(self, flat_key: str) -> bool:
        """Whether the source walk has taken ``flat_key`` as a unit key."""
        if not self._on_disk:
            return flat_key in self._seen.get(_SOURCE_SCOPE, ())
        return self._execute(_SELECT_SEEN, (_SOURCE_SCOPE, flat_key)).fetchone() is not None

    def claim_source_key(self, flat_key: str) -> str:
        """The unique source unit key of a further unit at ``flat_key``."""
        return self._unique_key(_SOURCE_SCOPE, flat_key)

    def targets_for(self, flat_key: str) -> dict[str, str]:
        """The stored target texts of a unique key, by locale."""
        if not self._on_disk:
            texts: dict[str, str] = {}
            for locale, table in self._targets.items():
                text = table.get(flat_key)
                if text is not None:
                    texts[locale] = text
            return texts
        found = self._prefetched.pop(flat_key, None)
        if found is not None:
            return found
        return dict(self._execute(_SELECT_TARGETS, (flat_key,)))

    def _take(self, scope: str, key: str) -> bool:
        """Records ``key`` as taken in the scope; False when it was taken already."""
        if not self._on_disk:
            keys = self._seen.setdefault(scope, set())
            if key in keys:
                return False
            keys.add(key)
            self._charge += len(key) + _ITEM_CHARGE
            return True
        import sqlite3

        try:
            self._execute(_INSERT_SEEN, (scope, key))
        except sqlite3.IntegrityError:
            return False
        return True

    def _unique_key(self, scope: str, flat_key: str) -> str:
        """``flat_key``, or its first free repeat ``flat_key#n``; recorded in the scope."""
        if self._take(scope, flat_key):
            return flat_key
        while True:
            candidate = f"{flat_key}#{self._next_suffix(scope, flat_key)}"
            if self._take(scope, candidate):
                return candidate

    def _next_suffix(self, scope: str, flat_key: str) -> int:
        """The next repeat number of ``flat_key`` in the scope, from 2 on."""
        if not self._on_disk:
            bases = self._suffixes.setdefault(scope, {})
            suffix = bases.get(flat_key)
            if suffix is None:
                self._charge += len(flat_key) + _ITEM_CHARGE
                suffix = 2
            bases[flat_key] = suffix + 1
            return suffix
        execute = self._connection.execute
        row = execute(_SELECT_SUFFIX, (scope, flat_key)).fetchone()
        if row is None:
            execute(_INSERT_SUFFIX, (scope, flat_key, 3))
            return 2
        found: int = row[0]
        execute(_UPDATE_SUFFIX, (found + 1, scope, flat_key))
        return found


def _flattened(table: Mapping[str, Mapping[str, Any]]) -> Iterator[tuple[str, str, Any]]:
    """(outer key, inner key, value) per value of a two-level table."""
    for outer, inner in table.items():
        for key, value in inner.items():
            yield outer, key, value


def _insert_batches(
    connection: sqlite3.Connection, statement: str, rows: Iterator[tuple[Any, ...]]
) -> None:
    """Runs ``statement`` over the rows, a batch at a time."""
    batch: list[tuple[Any, ...]] = []
    for row in rows:
        batch.append(row)
        if len(batch) >= _TARGET_BATCH_ROWS:
            connection.executemany(statement, batch)
            batch.clear()
    if batch:
        connection.executemany(statement, batch)


def _naming_errors[T](path: str, items: Iterator[T]) -> Iterator[T]:
    """The items of one file's read, its decoding errors told with the file and place."""
    with named_input_errors(path, _KIND):
        yield from items


class JsonI18nExtractor:
    """Reads a JSON i18n key file as translation units, one per string leaf.

    Nothing is read before the first unit is pulled; the locale and language fields
    hold their final values from then on.
    """

    __slots__ = (
        "filepath",
        "source_locale",
        "target_locale",
        "target_filepath",
        "target_filepaths",
        "source_language",
        "target_language",
        "target_locales",
        "target_languages",
        "export_origin",
        "extensions",
    )

    def __init__(
        self,
        filepath: str,
        source_locale: str = "",
        target_locale: str | None = None,
        target_filepath: str | None = None,
        target_filepaths: Mapping[str, str] | None = None,
    ) -> None:
        _check_text("filepath", filepath)
        _check_text("source_locale", source_locale)
        _check_opt_text("target_locale", target_locale)
        _check_opt_text("target_filepath", target_filepath)
        if target_filepaths is not None and not isinstance(target_filepaths, Mapping):
            raise _type_error("target_filepaths", "a mapping or None", target_filepaths)
        self.filepath = filepath
        self.source_locale = _normalized(source_locale)
        self.target_locale = None if target_locale is None else _normalized(target_locale)
        self.target_filepath = target_filepath
        self.target_filepaths: dict[str, str] = dict(target_filepaths or {})
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.extensions: dict[str, Any] = {"input_format": _INPUT_FORMAT}

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> Iterator[ExtractItem]:
        """The projected units of a new read; nothing is read before the first one."""
        check_reader_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        return project_items(
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
            source_path=self.filepath,
            markup_in_text=True,
        )

    def _extract(self) -> Iterator[ExtractItem]:
        """The raw units: a file is read as multilingual when it has two or more locale
        roots, every top-level member is one, and the source locale, when given, is one."""
        with named_input_errors(self.filepath, _KIND):
            roots, only_roots = inspect_top_level(self.filepath)
        if not is_multilingual(roots, only_roots, self.source_locale):
            yield from self._extract_separate_files()
        else:
            with named_input_errors(self.filepath, _KIND):
                yield from self._extract_multilingual(roots)

    def _extract_separate_files(self) -> Iterator[ExtractItem]:
        """The source's units with their targets from the per-locale target files."""
        for locale, path in self.target_filepaths.items():
            _check_text("target_filepaths key", locale)
            _check_text("target_filepaths value", path)
        self._infer_locale()
        target_files: dict[str, str] = {}
        if self.target_filepath is not None:
            named = self.target_locale or self._locale_from_filename(self.target_filepath)
            target_files[named or ""] = self.target_filepath
        for locale, path in self.target_filepaths.items():
            # A locale already present keeps its place and takes the later file.
            target_files[_normalized(locale)] = path
        self._set_target_locales(tuple(locale for locale in target_files if locale))
        with _JsonI18nIndex() as index:
            for locale, path in target_files.items():
                with named_input_errors(path, _KIND):
                    index.add_target_file(locale, path)
            source = _naming_errors(self.filepath, index.source_file_batches(self.filepath))
            yield from self._units(index, source, target_files)

    def _units(
        self, index: _JsonI18nIndex, source: Iterator[KeyedRows], target_files: dict[str, str]
    ) -> Iterator[ExtractItem]:
        make_data = self._make_data
        # Without target locales no stored text would be used: the lookups are left out.
        batch_targets = index.batch_targets if target_files else None
        no_targets: dict[str, str] = {}
        # The source's plural groups ("files" of files_one, files_other) by flat key: the
        # parent path, the base name and the text of the source's most general form.
        groups: dict[str, tuple[KeyPath, str, str]] = {}
        try:
            for keys, rows in source:
                if batch_targets is None:
                    for key, (_, _, text, encoded) in zip(keys, rows, strict=True):
                        yield key, make_data(text, encoded, no_targets, target_files)
                    continue
                found = batch_targets(keys)
                for key, (_, path, text, encoded), texts in zip(keys, rows, found, strict=True):
                    yield key, make_data(text, encoded, texts, target_files)
                    if path and "_" in path[-1]:
                        form = plural_form(path[-1])
                        if form is not None:
                            base = ".".join((*path[:-1], form[0]))
                            # A repeat ("files_one#2") starts no group of its own.
                            if key == base + "_" + form[1] and (
                                base not in groups or form[1] == "other"
                            ):
                                groups[base] = (path[:-1], form[0], text)
        finally:
            source.close()  # type: ignore[attr-defined]
        if groups:
            yield from self._target_plural_forms(index, groups, target_files)

    def _target_plural_forms(
        self,
        index: _JsonI18nIndex,
        groups: Mapping[str, tuple[KeyPath, str, str]],
        target_files: dict[str, str],
    ) -> Iterator[ExtractItem]:
        """The plural forms that only the targets hold ("files_few" where the source has
        "files_one" and "files_other"), each a unit of that form, after the source's."""
        for base, (parent, name, source_text) in groups.items():
            for category in PLURAL_CATEGORIES:
                flat = f"{base}_{category}"
                if index.is_source_key(flat):
                    continue
                found = index.targets_for(flat)
                if not found:
                    continue
                key = index.claim_source_key(flat)
                path = (*parent, f"{name}_{category}")
                data = self._make_data(source_text, json_path(path), found, target_files)
                plural = Plural(variant=category, category=PluralCategory(category))
                data.plural = plural
                for target in data.targets.values():
                    if target.text is not None:
                        target.plural = plural
                yield key, data

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units of ``extract`` with the same arguments, read in worker threads."""
        check_reader_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )

        def items() -> Iterator[ExtractItem]:
            return self.extract(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )

        return AsyncExtractionBridge(items)

    def _extract_multilingual(self, locale_roots: tuple[LocaleRoot, ...]) -> Iterator[ExtractItem]:
        """The units of one locale root, with the texts of the other roots as targets."""
        source_root = self._select_multilingual_source(locale_roots)
        self.source_locale = source_root.locale
        self.source_language = parse_base_lang(source_root.locale)
        target_roots = tuple(root for root in locale_roots if root.locale != source_root.locale)
        if self.target_locale is not None:
            target_roots = tuple(root for root in target_roots if root.locale == self.target_locale)
        self._set_target_locales(tuple(root.locale for root in target_roots))
        with _JsonI18nIndex() as index:
            index.add_multilingual_targets(self.filepath, target_roots)
            target_files = {root.locale: self.filepath for root in target_roots}
            source = index.multilingual_source_batches(self.filepath, source_root)
            yield from self._units(index, source, target_files)

    def _select_multilingual_source(self, roots: tuple[LocaleRoot, ...]) -> LocaleRoot:
        """The root of the source locale, else of the file name's locale, else the first."""
        for root in roots:
            if root.locale == self.source_locale:
                return root
        inferred = self._locale_from_filename(self.filepath)
        if inferred is not None:
            for root in roots:
                if root.locale == inferred:
                    return root
        return roots[0]

    def _make_data(
        self,
        source_value: str,
        encoded_path: str,
        found_targets: Mapping[str, str],
        target_files: Mapping[str, str],
    ) -> Data:
        """The unit of one source leaf; every locale of ``target_files`` gets its place."""
        target_locale = self.target_locale
        if target_locale is not None:
            target = found_targets.get(target_locale) if target_locale in target_files else None
            # The targets and meta fields left out: the record makes their defaults when
            # they are first read.
            return Data(
                source=source_value,
                target=target,
                status=_TRANSLATED if target else _NEW,
                extensions={"input_format": _INPUT_FORMAT, "json_path": encoded_path},
            )
        targets: dict[str, TargetData] = {}
        for locale in target_files:
            if locale:
                value = found_targets.get(locale)
                targets[locale] = TargetData(text=value, status=_TRANSLATED if value else _NEW)
        return Data(
            source=source_value,
            target=None,
            targets=targets,
            status=_NEW,
            extensions={"input_format": _INPUT_FORMAT, "json_path": encoded_path},
        )

    def _infer_locale(self) -> None:
        """Missing locales from the file names, and the languages of the locales."""
        if not self.source_locale:
            inferred = self._locale_from_filename(self.filepath)
            if inferred:
                self.source_locale = inferred
        if self.source_locale:
            self.source_language = parse_base_lang(self.source_locale)
        if not self.target_locale and self.target_filepath:
            inferred = self._locale_from_filename(self.target_filepath)
            if inferred:
                self.target_locale = inferred
        if self.target_locale:
            self.target_language = parse_base_lang(self.target_locale)

    def _locale_from_filename(self, filepath: str) -> str | None:
        """The locale a name like "pt_BR.json" gives; any word-like stem counts."""
        name = PurePath(filepath).name
        dot = name.rfind(".")
        if dot <= 0 or name[dot:].lower() != ".json":
            return None
        stem = name[:dot]
        if not all(character.isalnum() or character in "_-" for character in stem):
            return None
        if len(stem) < 2 or not (stem[0].isalpha() and stem[1].isalpha()):
            return None
        return _normalized(stem)

    def _set_target_locales(self, locales: tuple[str, ...]) -> None:
        """The target locale list: the one requested locale, else ``locales``."""
        if self.target_locale is not None:
            self.target_locales = (self.target_locale,)
            self.target_language = parse_base_lang(self.target_locale)
            self.target_languages = (self.target_language,)
        else:
            self.target_locales = tuple(locales)
            self.target_languages = tuple(parse_base_lang(locale) for locale in locales)


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "shutil": ("shutil", None),
        "sqlite3": ("sqlite3", None),
        "tempfile": ("tempfile", None),
    },
)
