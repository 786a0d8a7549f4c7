"""The JSON i18n reader: one unit per string leaf of a key file, targets from other files.

Targets come from separate per-locale files or, in a file with two or more locale roots,
from the other roots of the same file. They are indexed before the source is walked: in
memory until the index passes a budget, then in the compiled module's on-disk run index,
read and written in sequence, so that a large file on either side is never held in
memory whole.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Mapping
from contextlib import AbstractContextManager
from pathlib import PurePath
from types import TracebackType
from typing import Any

import movra._records as _records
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
from movra.parsers.batch_items import BatchItems
from movra.parsers.json_i18n.streaming import (
    _CHANGED,
    PLURAL_CATEGORIES,
    KeyPath,
    LocaleRoot,
    check_key,
    check_names,
    dotted_key_batches,
    has_lone_surrogate,
    in_batches,
    inspect_top_level,
    is_multilingual,
    iter_selected_root_leaves,
    json_path,
    key_text_batches,
    key_text_path_batches,
    keyed_leaf_batches,
    plural_form,
    valid_text,
)
from movra.parsers.projection import (
    ExtractItem,
    ItemProjection,
    check_reader_options,
    project_items,
)
from movra.placeholders import PlaceholderSyntax
from movra.tabular import normalize_language_header, parse_base_lang
from movra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["JsonI18nExtractor"]

_ARG_TYPE = "{name} must be {expected}, got {got}"

_INPUT_FORMAT = "json_i18n"
_KIND = "JSON i18n"  # how decoding errors name the input
_SOURCE_SCOPE = "source"
_TARGET_SCOPE = "target:"

_INDEX_PREFIX = "movra-json-i18n-"
# Target rows are written in batches of this many; source leaves are keyed and their
# targets looked up in batches of this many.
_TARGET_BATCH_ROWS = 1024
_SOURCE_BATCH_ROWS = 256
# What the index holds in memory before it moves to disk: characters of keys and texts,
# with a little more for each key and text.
_MEMORY_BUDGET = 33554432
_ITEM_CHARGE = 96

# The "json_path" text of a key path.
_encode_path = json_path

# The compiled unit builder, once looked up (False: none).
_native_units: Any = None


def _unit_builder() -> Any:
    global _native_units
    if _native_units is None:
        try:
            from movra._movra_native import json_units
        except ImportError:
            json_units = False
        _native_units = json_units
    return _native_units or None


_TRANSLATED = TranslationStatus.TRANSLATED
_NEW = TranslationStatus.NEW

# (unique key, key path, text, "json_path" text)
SourceItem = tuple[str, KeyPath, str, str]
# The unique keys of a batch of source leaves, and the leaves.
KeyedRows = tuple[list[str], list[Any]]
# The target texts of a batch of keys: by locale, a list of each key's text or None.
TargetColumns = dict[str, list[str | None]]
# A batch of source leaves as lists: their unique (or dotted) keys, texts and "json_path"
# texts, and (index, key path) of the leaves whose own name holds "_".
Columns = tuple[list[str], list[str], list[str], list[tuple[int, KeyPath]]]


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


def _valid_key_texts(
    filepath: str, batches: Iterator[tuple[list[str], list[str], bool]]
) -> Iterator[tuple[list[str], list[str]]]:
    """`_valid_batches` of the leaves given as their dotted keys and their texts."""
    try:
        for keys, texts, unsure in batches:
            if not unsure:
                yield keys, texts
                continue
            valid_keys: list[str] = []
            valid_texts: list[str] = []
            for key, text in zip(keys, texts, strict=True):
                plain_text = text.isascii()
                if not plain_text or not key.isascii():
                    try:
                        check_key(key, filepath)
                    except ValueError:
                        if valid_keys:
                            yield valid_keys, valid_texts
                        raise
                    if not plain_text:
                        text = valid_text(text, key, filepath)
                valid_keys.append(key)
                valid_texts.append(text)
            yield valid_keys, valid_texts
    finally:
        batches.close()  # type: ignore[attr-defined]


def _valid_columns(
    filepath: str, batches: Iterator[tuple[list[str], list[str], list[str], Any, bool]]
) -> Iterator[Columns]:
    """`_valid_batches` of the leaves given as `Columns`."""
    try:
        for keys, texts, paths, forms, unsure in batches:
            if not unsure:
                yield keys, texts, paths, forms
                continue
            valid: list[str] = []
            for at, (key, text) in enumerate(zip(keys, texts, strict=True)):
                plain_text = text.isascii()
                if not plain_text or not key.isascii():
                    try:
                        check_key(key, filepath)
                    except ValueError:
                        if valid:
                            yield keys[:at], valid, paths[:at], [f for f in forms if f[0] < at]
                        raise
                    if not plain_text:
                        text = valid_text(text, key, filepath)
                valid.append(text)
            yield keys, valid, paths, forms
    finally:
        batches.close()  # type: ignore[attr-defined]


def _as_columns(batches: Iterator[list[Any]]) -> Iterator[Columns]:
    """Batches of (dotted key, key path, text, "json_path" text) rows as `Columns`."""
    try:
        for rows in batches:
            yield (
                [row[0] for row in rows],
                [row[2] for row in rows],
                [row[3] for row in rows],
                [(at, row[1]) for at, row in enumerate(rows) if row[1] and "_" in row[1][-1]],
            )
    finally:
        batches.close()  # type: ignore[attr-defined]


def _texts_at(columns: TargetColumns, at: int) -> dict[str, str]:
    """The texts of the ``at``th key of `target_columns`, by locale."""
    return {locale: text for locale, column in columns.items() if (text := column[at]) is not None}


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
    then in the compiled module's on-disk index, in files of a private directory.

    Targets are added first, then exactly one source sequence is walked, asking for
    each item's targets before pulling the next. On disk, the rest of the source's keys
    are read ahead once and resolved in one sequential pass over the index; the walk
    then takes their unique keys and texts in order. The on-disk index is not tied to
    the thread that made it: an asynchronous read resumes from changing worker threads.
    """

    __slots__ = (
        "_directory",
        "_shutil",
        "_disk",
        "_resolved",
        "_locales",
        "_pending",
        "_prefetched",
        "_answers",
        "_late",
        "_seen",
        "_suffixes",
        "_targets",
        "_charge",
        "_budget",
    )

    def __init__(self) -> None:
        import shutil

        from movra.io.leftovers import spool_directory

        self._directory = spool_directory(_INDEX_PREFIX)
        # Kept: a read left open is closed at interpreter exit, when imports fail.
        self._shutil = shutil
        # The on-disk index once the index has moved there, and whether the source's
        # keys have been resolved in it.
        self._disk: Any = None
        self._resolved = False
        # The locales met, by their numbers in the on-disk index.
        self._locales: dict[str, int] = {}
        # On disk: the unique keys of the source batch handed out last, with their texts
        # as `target_columns` gives them.
        self._pending: tuple[list[str], TargetColumns] | None = None
        # The targets of the source keys handed out last, until asked for.
        self._prefetched: dict[str, dict[str, str]] = {}
        # On disk: (taken, texts) of the keys asked for after the source walk, and the
        # source keys taken since.
        self._answers: dict[str, tuple[bool, dict[str, str]]] = {}
        self._late: set[str] = set()
        # Until the index moves to disk: the keys taken and the next repeat numbers,
        # by scope, and the target texts by unique key and locale, with the locales met.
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
        self._seen = {}
        self._suffixes = {}
        self._targets = {}
        self._pending = None
        self._prefetched = {}
        self._answers = {}
        disk, self._disk = self._disk, None
        try:
            if disk is not None:
                _native("json_run_index_close")(disk)
        finally:
            self._shutil.rmtree(self._directory)

    @property
    def on_disk(self) -> bool:
        """Whether the index has moved to disk."""
        return self._disk is not None

    def _locale_number(self, locale: str) -> int:
        number = self._locales.get(locale)
        if number is None:
            number = self._locales[locale] = len(self._locales)
        return number

    def _scope_number(self, scope: str) -> int:
        if scope == _SOURCE_SCOPE:
            return -1
        return self._locale_number(scope[len(_TARGET_SCOPE) :])

    def _locale_names(self) -> tuple[str, ...]:
        return tuple(self._locales)

    def _move_to_disk(self) -> None:
        """Moves the index held in memory to disk, a batch at a time."""
        _native("json_run_index_close")  # looked up now, for the same reason as `_shutil`
        disk = _native("json_run_index")(self._directory)
        self._disk = disk
        add = _native("json_run_index_add")
        for locale, texts in self._targets.items():
            number = self._locale_number(locale)
            for stored in _parts(list(texts.items())):
                add(
                    disk,
                    ("stored", number),
                    [key for key, _ in stored],
                    [text for _, text in stored],
                )
        for scope, keys in self._seen.items():
            number = self._scope_number(scope)
            for claimed in _parts(list(keys)):
                add(disk, ("claimed", number), claimed, None)
        for scope, bases in self._suffixes.items():
            number = self._scope_number(scope)
            for numbered in _parts(list(bases.items())):
                add(
                    disk,
                    ("suffix", number),
                    [base for base, _ in numbered],
                    [next_number for _, next_number in numbered],
                )
        self._seen = {}
        self._suffixes = {}
        self._targets = {}

    def _check_budget(self) -> None:
        if self._disk is None and self._charge > self._budget:
            self._move_to_disk()

    def add_target_file(self, locale: str, filepath: str) -> None:
        """Stores every string leaf of the file as a text of ``locale``."""
        scope = _TARGET_SCOPE + locale
        batches = _valid_key_texts(filepath, key_text_batches(filepath))
        try:
            for keys, texts in batches:
                for start in range(0, len(keys), _TARGET_BATCH_ROWS):
                    end = start + _TARGET_BATCH_ROWS
                    self._store_scope_batch(scope, locale, keys[start:end], texts[start:end])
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
        if self._disk is not None:
            _native("json_run_index_add")(
                self._disk, ("clear", self._scope_number(scope)), [], None
            )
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
        if self._disk is not None:
            # The scope of a locale's texts is that locale's: one number for both.
            _native("json_run_index_add")(self._disk, self._locale_number(locale), flat_keys, texts)
            return
        keys = self._claim_keys_in_memory(scope, flat_keys)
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

    def _claim_keys_in_memory(self, scope: str, flat_keys: list[str]) -> list[str]:
        """The unique keys of flat keys in a scope, in order, as `_unique_key` gives them."""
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
        return self._keyed_batches(
            filepath, lambda: self._source_file_leaves(filepath), lambda: _file_keys(filepath)
        )

    def source_file_batches(self, filepath: str) -> Iterator[KeyedRows]:
        """The items of `source_file_items` a batch at a time, as their unique keys and
        their leaves (dotted key, key path, text, "json_path" text)."""
        return self._keyed_rows(
            filepath, lambda: self._source_file_leaves(filepath), lambda: _file_keys(filepath)
        )

    def source_file_columns(self, filepath: str) -> Iterator[Columns]:
        """The leaves of `source_file_batches` as `Columns` of their unique keys."""
        return self._keyed_columns(
            filepath,
            lambda: _valid_columns(filepath, key_text_path_batches(filepath)),
            lambda: _file_keys(filepath),
        )

    def _source_file_leaves(self, filepath: str) -> Iterator[list[Any]]:
        return _valid_batches(filepath, keyed_leaf_batches(filepath, json_paths=True))

    def iter_multilingual_source(
        self, filepath: str, root: LocaleRoot
    ) -> Iterator[tuple[str, KeyPath, str]]:
        """(unique key, key path, text) per string leaf of the source root."""
        return _without_json_paths(self.multilingual_source_items(filepath, root))

    def multilingual_source_items(self, filepath: str, root: LocaleRoot) -> Iterator[SourceItem]:
        """`iter_multilingual_source` with the "json_path" text of each key path fourth."""
        return self._keyed_batches(
            filepath,
            lambda: self._multilingual_leaves(filepath, root),
            lambda: _root_keys(filepath, root),
        )

    def multilingual_source_batches(self, filepath: str, root: LocaleRoot) -> Iterator[KeyedRows]:
        """The items of `multilingual_source_items` a batch at a time, as
        `source_file_batches` gives them."""
        return self._keyed_rows(
            filepath,
            lambda: self._multilingual_leaves(filepath, root),
            lambda: _root_keys(filepath, root),
        )

    def multilingual_source_columns(self, filepath: str, root: LocaleRoot) -> Iterator[Columns]:
        """The leaves of `multilingual_source_batches` as `Columns` of their unique keys."""
        return self._keyed_columns(
            filepath,
            lambda: _as_columns(self._multilingual_leaves(filepath, root)),
            lambda: _root_keys(filepath, root),
        )

    def _multilingual_leaves(self, filepath: str, root: LocaleRoot) -> Iterator[list[Any]]:
        selections = {(root.member_name, root.occurrence): root.locale}
        leaves = _valid_root_leaves(filepath, iter_selected_root_leaves(filepath, selections))
        return in_batches(_dotted(leaves))

    def _keyed_batches(
        self,
        filepath: str,
        open_leaves: Callable[[], Iterator[list[Any]]],
        open_keys: Callable[[], Iterator[list[str]]],
    ) -> Iterator[SourceItem]:
        """Source leaves with their unique keys, keyed and looked up a batch at a time;
        the leaves of a batch come before the failure that follows them."""
        rows = self._keyed_rows(filepath, open_leaves, open_keys)
        try:
            for keys, leaves in rows:
                if self._disk is not None:
                    self._prefetched = dict(zip(keys, self.batch_targets(keys), strict=True))
                for key, (_, path, text, encoded) in zip(keys, leaves, strict=True):
                    yield key, path, text, encoded
        finally:
            rows.close()  # type: ignore[attr-defined]

    def _keyed_rows(
        self,
        filepath: str,
        open_leaves: Callable[[], Iterator[list[Any]]],
        open_keys: Callable[[], Iterator[list[str]]],
    ) -> Iterator[KeyedRows]:
        """Source leaves a batch at a time, with the unique keys they take; the leaves
        of a batch come before the failure that follows them. ``open_keys`` gives the
        same leaves' dotted keys, for the read ahead on disk."""
        batches = open_leaves()
        walked = 0
        try:
            for batch in batches:
                for start in range(0, len(batch), _SOURCE_BATCH_ROWS):
                    rows = batch[start : start + _SOURCE_BATCH_ROWS]
                    keys = self._claim_source_keys(
                        filepath, [row[0] for row in rows], walked, open_keys
                    )
                    walked += len(rows)
                    yield keys, rows
        finally:
            batches.close()  # type: ignore[attr-defined]

    def _keyed_columns(
        self,
        filepath: str,
        open_leaves: Callable[[], Iterator[Columns]],
        open_keys: Callable[[], Iterator[list[str]]],
    ) -> Iterator[Columns]:
        """`_keyed_rows` of leaves given as `Columns`."""
        batches = open_leaves()
        walked = 0
        try:
            for flat_keys, texts, paths, forms in batches:
                for start in range(0, len(flat_keys), _SOURCE_BATCH_ROWS):
                    end = start + _SOURCE_BATCH_ROWS
                    part = flat_keys[start:end]
                    keys = self._claim_source_keys(filepath, part, walked, open_keys)
                    walked += len(part)
                    if forms and (start or end < len(flat_keys)):
                        part_forms = [(at - start, path) for at, path in forms if start <= at < end]
                    else:
                        part_forms = forms
                    yield keys, texts[start:end], paths[start:end], part_forms
        finally:
            batches.close()  # type: ignore[attr-defined]

    def _claim_source_keys(
        self,
        filepath: str,
        flat_keys: list[str],
        walked: int,
        open_keys: Callable[[], Iterator[list[str]]],
    ) -> list[str]:
        """The unique keys of the source batch after the first ``walked`` leaves."""
        if self._disk is None:
            keys = self._claim_keys_in_memory(_SOURCE_SCOPE, flat_keys)
            if self._charge > self._budget:
                # This batch's texts are looked up before the index moves.
                self._pending = (keys, self.target_columns(keys))
                self._move_to_disk()
                self._resolve(open_keys, walked + len(flat_keys))
            return keys
        if not self._resolved:
            self._resolve(open_keys, walked)
        return self._next_keys(filepath, flat_keys)

    def _resolve(self, open_keys: Callable[[], Iterator[list[str]]], skip: int) -> None:
        """Reads the source's keys past the first ``skip`` into the on-disk index, and
        resolves them there."""
        add = _native("json_run_index_add")
        disk = self._disk
        batches = open_keys()
        try:
            for keys in batches:
                if skip >= len(keys):
                    skip -= len(keys)
                    continue
                add(disk, "source", keys[skip:] if skip else keys, None)
                skip = 0
        finally:
            batches.close()  # type: ignore[attr-defined]
        _native("json_run_index_resolve")(disk, self._resolve_bound())
        self._resolved = True

    def _resolve_bound(self) -> int:
        """What one part of the index may take in memory while resolving: a part past it
        is split again, or replayed a row at a time."""
        return max(self._budget, 0)

    def _next_keys(self, filepath: str, flat_keys: list[str]) -> list[str]:
        """The unique keys of the next source keys, their texts kept for `target_columns`."""
        found = _native("json_run_index_next")(self._disk, flat_keys, self._locale_names())
        if found is None:
            # Not the keys read ahead: the file changed in between.
            raise RuntimeError(_CHANGED.format(path=filepath))
        renamed, texts = found
        keys = flat_keys
        if renamed:
            keys = list(flat_keys)
            for at, key in renamed:
                keys[at] = key
        self._pending = (keys, texts)
        return keys

    def batch_targets(self, keys: list[str]) -> list[dict[str, str]]:
        """`targets_for` of each of the unique keys, in order."""
        columns = self.target_columns(keys)
        return [_texts_at(columns, at) for at in range(len(keys))]

    def target_columns(self, keys: list[str]) -> TargetColumns:
        """The stored target texts of the unique keys as a list per locale met, each
        holding a key's text or None, in the order of the keys."""
        if self._disk is not None:
            pending = self._pending
            if pending is not None and pending[0] is keys:
                self._pending = None
                return pending[1]
            columns: TargetColumns = {locale: [None] * len(keys) for locale in self._locales}
            for at, (_, texts) in enumerate(self._query(keys)):
                for locale, text in texts.items():
                    columns[locale][at] = text
            return columns
        return {locale: list(map(table.get, keys)) for locale, table in self._targets.items()}

    def _query(self, keys: list[str]) -> list[tuple[bool, dict[str, str]]]:
        """(taken as a source key, texts) of each key, from the resolved on-disk index."""
        if not self._resolved:
            _native("json_run_index_resolve")(self._disk, self._resolve_bound())
            self._resolved = True
        answers: list[tuple[bool, dict[str, str]]] = _native("json_run_index_query")(
            self._disk, keys, self._locale_names()
        )
        return answers

    def expect_keys(self, flat_keys: list[str]) -> None:
        """Looks up ahead, in one pass on disk, the keys `is_source_key` and `targets_for`
        will be asked about."""
        if self._disk is not None and flat_keys:
            self._answers.update(zip(flat_keys, self._query(flat_keys), strict=True))

    def _answer(self, flat_key: str) -> tuple[bool, dict[str, str]]:
        answer = self._answers.get(flat_key)
        if answer is None:
            answer = self._answers[flat_key] = self._query([flat_key])[0]
        return answer

    def is_source_key(self, flat_key: str) -> bool:
        """Whether the source walk has taken ``flat_key`` as a unit key."""
        if self._disk is None:
            return flat_key in self._seen.get(_SOURCE_SCOPE, ())
        return flat_key in self._late or self._answer(flat_key)[0]

    def claim_source_key(self, flat_key: str) -> str:
        """The unique source unit key of a further unit at ``flat_key``."""
        if self._disk is None:
            return self._unique_key(_SOURCE_SCOPE, flat_key)
        # The numbers below a repeat number are all taken: the first free repeat is the
        # one its counter would give.
        candidate = flat_key
        number = 2
        while self.is_source_key(candidate):
            candidate = f"{flat_key}#{number}"
            number += 1
        self._late.add(candidate)
        return candidate

    def targets_for(self, flat_key: str) -> dict[str, str]:
        """The stored target texts of a unique key, by locale."""
        if self._disk is None:
            texts: dict[str, str] = {}
            for locale, table in self._targets.items():
                text = table.get(flat_key)
                if text is not None:
                    texts[locale] = text
            return texts
        found = self._prefetched.pop(flat_key, None)
        if found is not None:
            return found
        return dict(self._answer(flat_key)[1])

    def _take(self, scope: str, key: str) -> bool:
        """Records ``key`` as taken in the scope; False when it was taken already."""
        keys = self._seen.setdefault(scope, set())
        if key in keys:
            return False
        keys.add(key)
        self._charge += len(key) + _ITEM_CHARGE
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
        bases = self._suffixes.setdefault(scope, {})
        suffix = bases.get(flat_key)
        if suffix is None:
            self._charge += len(flat_key) + _ITEM_CHARGE
            suffix = 2
        bases[flat_key] = suffix + 1
        return suffix


def _file_keys(filepath: str) -> Iterator[list[str]]:
    """The dotted keys of the source file's leaves, a batch at a time, up to a name the
    walk fails on or any other failure of the file: the walk meets it after the same
    leaves."""
    batches = dotted_key_batches(filepath)
    try:
        for keys, unsure in batches:
            if unsure:
                for at, key in enumerate(keys):
                    if has_lone_surrogate(key):
                        yield keys[:at]
                        return
            yield keys
    except Exception:  # noqa: BLE001 - raised again by the walk
        return
    finally:
        batches.close()  # type: ignore[attr-defined]


def _root_keys(filepath: str, root: LocaleRoot) -> Iterator[list[str]]:
    """`_file_keys` of one locale root of a multilingual file."""
    selections = {(root.member_name, root.occurrence): root.locale}
    leaves = iter_selected_root_leaves(filepath, selections)
    keys: list[str] = []
    try:
        for _, path, _ in leaves:
            key = ".".join(path)
            if not key.isascii():
                try:
                    check_names(path, filepath)
                except ValueError:
                    break
            keys.append(key)
            if len(keys) >= _TARGET_BATCH_ROWS:
                yield keys
                keys = []
    except Exception:  # noqa: BLE001, S110 - raised again by the walk
        pass
    finally:
        leaves.close()  # type: ignore[attr-defined]
    yield keys


_native_functions: dict[str, Any] = {}


def _native(name: str) -> Any:
    """A function of the compiled module's on-disk index."""
    function = _native_functions.get(name)
    if function is None:
        from movra import _movra_native  # type: ignore[attr-defined]

        function = _native_functions[name] = getattr(_movra_native, name)
    return function


def _parts[T](items: list[T]) -> Iterator[list[T]]:
    """The items in lists of at most `_TARGET_BATCH_ROWS`."""
    for start in range(0, len(items), _TARGET_BATCH_ROWS):
        yield items[start : start + _TARGET_BATCH_ROWS]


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
        if runtime_placeholders:
            # Units the projection would leave unchanged come out of the unit builder
            # projected; the rest are projected one at a time as they are made.
            return self._extract(
                ItemProjection(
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

    def _extract(self, finish: ItemProjection | None = None) -> Iterator[ExtractItem]:
        """The units, raw or through ``finish``: a file is read as multilingual when it
        has two or more locale roots, every top-level member is one, and the source
        locale, when given, is one."""
        return BatchItems(self._extract_batches(finish))

    def _extract_batches(self, finish: ItemProjection | None) -> Iterator[list[ExtractItem]]:
        """The units of `_extract`, a list at a time."""
        if finish is not None:
            finish.start()
        with named_input_errors(self.filepath, _KIND):
            roots, only_roots = inspect_top_level(self.filepath)
        if not is_multilingual(roots, only_roots, self.source_locale):
            yield from self._extract_separate_files(finish)
        else:
            with named_input_errors(self.filepath, _KIND):
                yield from self._extract_multilingual(roots, finish)

    def _extract_separate_files(self, finish: ItemProjection | None) -> Iterator[list[ExtractItem]]:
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
            source = _naming_errors(self.filepath, index.source_file_columns(self.filepath))
            yield from self._units(index, source, target_files, finish)

    def _units(
        self,
        index: _JsonI18nIndex,
        source: Iterator[Columns],
        target_files: dict[str, str],
        finish: ItemProjection | None,
    ) -> Iterator[list[ExtractItem]]:
        """The units of the source's leaves, a batch at a time, then those of the plural
        forms only the targets hold, one at a time."""
        make_data = self._make_data
        # Without target locales no stored text would be used: the lookups are left out.
        target_columns = index.target_columns if target_files else None
        no_targets: dict[str, str] = {}
        build = self._unit_builder(finish)
        if build is not None:
            target_locale = self.target_locale
            if target_locale is None:
                wanted: str | bool | None = None
                locales = tuple(locale for locale in target_files if locale)
            else:
                wanted = target_locale if target_locale in target_files else False
                locales = ()
            plain = None if finish is None else finish.plain
            markup = finish is not None and finish.include_tags
        # The source's plural groups ("files" of files_one, files_other) by flat key: the
        # parent path, the base name and the text of the source's most general form.
        groups: dict[str, tuple[KeyPath, str, str]] = {}
        try:
            for keys, texts, paths, forms in source:
                found = None if target_columns is None else target_columns(keys)
                made: Any = None
                if build is not None:
                    _records.pause_collector()
                    try:
                        made = build(
                            keys,
                            (texts, paths),
                            found,
                            Data,
                            TargetData,
                            _TRANSLATED,
                            _NEW,
                            wanted,
                            locales,
                            plain,
                            markup,
                        )
                    finally:
                        _records.resume_collector()
                if made is None:
                    # Every leaf built here.
                    made = [None] * len(texts), None, len(texts)
                items, _, declined = made
                if declined:
                    built: list[ExtractItem] = []
                    try:
                        for at, item in enumerate(items):
                            if item is None:
                                targets = no_targets if found is None else _texts_at(found, at)
                                item = (
                                    keys[at],
                                    make_data(texts[at], paths[at], targets, target_files),
                                )
                                if finish is not None:
                                    item = finish(item)
                            built.append(item)
                    except BaseException:
                        # The units before the failure come first.
                        if built:
                            yield built
                        raise
                    items = built
                yield items
                if found is None:
                    continue
                # A leaf whose own name holds "_" may start a plural group.
                for at, path in forms:
                    form = plural_form(path[-1])
                    if form is not None:
                        base = ".".join((*path[:-1], form[0]))
                        # A repeat ("files_one#2") starts no group of its own.
                        if keys[at] == base + "_" + form[1] and (
                            base not in groups or form[1] == "other"
                        ):
                            groups[base] = (path[:-1], form[0], texts[at])
        finally:
            source.close()  # type: ignore[attr-defined]
        if groups:
            for item in self._target_plural_forms(index, groups, target_files, finish):
                yield [item]

    def _unit_builder(self, finish: ItemProjection | None) -> Any:
        """The compiled builder of `_make_data`'s units, when it builds them as this
        reader would: not where `_make_data` is another's, nor where a unit without
        placeholders could pass the placeholder limit."""
        if type(self)._make_data is not _MAKE_DATA:
            return None
        if finish is not None and finish.budget is not None and finish.budget.limit < 0:
            return None
        return _unit_builder()

    def _target_plural_forms(
        self,
        index: _JsonI18nIndex,
        groups: Mapping[str, tuple[KeyPath, str, str]],
        target_files: dict[str, str],
        finish: ItemProjection | None,
    ) -> Iterator[ExtractItem]:
        """The plural forms that only the targets hold ("files_few" where the source has
        "files_one" and "files_other"), each a unit of that form, after the source's."""
        index.expect_keys(
            [f"{base}_{category}" for base in groups for category in PLURAL_CATEGORIES]
        )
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
                yield (key, data) if finish is None else finish((key, data))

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

    def _extract_multilingual(
        self, locale_roots: tuple[LocaleRoot, ...], finish: ItemProjection | None
    ) -> Iterator[list[ExtractItem]]:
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
            source = index.multilingual_source_columns(self.filepath, source_root)
            yield from self._units(index, source, target_files, finish)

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


_MAKE_DATA = JsonI18nExtractor._make_data

# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "shutil": ("shutil", None),
        "tempfile": ("tempfile", None),
    },
)
