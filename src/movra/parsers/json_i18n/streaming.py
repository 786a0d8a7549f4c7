"""Streaming walks of JSON i18n files: string leaves, and the locale roots of one file.

A file is read through the incremental scanner, one chunk at a time; no tree of the
document is built and only string values are decoded. The string leaves of a whole file
come from the compiled leaf scanner where it settles the file (strict UTF-8 JSON), else
from the incremental scanner, which then reads the file again from the start, passes the
leaves already given and goes on with the same leaves and errors. Every walk opens its
file at the first pull and closes it when it ends, fails or is closed.
"""

from __future__ import annotations

import itertools
import json
import os
import re
from collections.abc import Generator, Iterator, Mapping
from typing import IO, Any, TextIO

from movra.compat import record
from movra.core.logger import logger
from movra.io.legacy_json_stream import (
    _PLAIN_AT_MEMBER,
    _PLAIN_AT_OBJECT,
    _PLAIN_CLOSED,
    _JsonStreamReader,
)
from movra.tabular import normalize_language_header

__all__ = ["LocaleRoot", "inspect_locale_roots", "iter_selected_root_leaves", "iter_string_leaves"]

# The compiled scanner's functions, loaded at the first walk; None in a build without it.
_UNLOADED: Any = object()
_native_scanner: Any = _UNLOADED
_native_scan: Any = _UNLOADED


def _has_native() -> bool:
    global _native_scanner, _native_scan
    if _native_scanner is _UNLOADED:
        try:
            from movra._movra_native import (  # type: ignore[attr-defined]
                json_leaf_scan,
                json_leaf_scanner,
            )
        except ImportError:
            _native_scanner = _native_scan = None
        else:
            _native_scanner, _native_scan = json_leaf_scanner, json_leaf_scan
    return _native_scanner is not None


_MAX_JSON_DEPTH = 256
_NATIVE_CHUNK_BYTES = 262144
_BATCH_LEAVES = 1024

_ARG_TYPE = "{name} must be {expected}, got {got}"
_NOT_AN_OBJECT = "Expected JSON object at translation root"
_NESTING = f"JSON nesting exceeds the {_MAX_JSON_DEPTH}-level safety limit"
_OBJECT_SEPARATOR = "Expected ',' or '}' in JSON object"
_TOP_LEVEL_SEPARATOR = "Expected ',' or '}' in top-level JSON object"
_ROOT_NOT_AN_OBJECT = "Selected locale root is not a JSON object"
_CHANGED = "JSON i18n file {path!r} changed while it was being read"

KeyPath = tuple[str, ...]
Leaf = tuple[KeyPath, str]
KeyedLeaf = tuple[str, KeyPath, str]

_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
_SURROGATE_TEXT = "JSON i18n {where}key {key!r} holds a lone surrogate, kept as U+FFFD"
_SURROGATE_NAME = "JSON i18n {where}key {key!r} holds a lone surrogate in a member name"


# The plural categories in their order, and the member-name suffixes of the plural forms
# of a key ("files_one", "files_few"; "place_ordinal_two" is a form of "place_ordinal").
PLURAL_CATEGORIES = ("zero", "one", "two", "few", "many", "other")
_PLURAL_SUFFIXES = frozenset(PLURAL_CATEGORIES)


def plural_form(name: str) -> tuple[str, str] | None:
    """(base name, category) when ``name`` names a plural form, else None."""
    base, separator, category = name.rpartition("_")
    if separator and base and category in _PLURAL_SUFFIXES:
        return base, category
    return None


def _where(filepath: str | None) -> str:
    return "" if filepath is None else f"file {filepath!r}: "


def valid_text(text: str, key: str, filepath: str | None = None) -> str:
    """``text`` with each lone surrogate (which "\\ud800" escapes give and no UTF-8 text
    holds) replaced by U+FFFD, and a warning naming the file and key when there is one."""
    if text.isascii() or _LONE_SURROGATE.search(text) is None:
        return text
    logger.warning(_SURROGATE_TEXT.format(where=_where(filepath), key=key))
    return _LONE_SURROGATE.sub("\ufffd", text)


def check_names(path: KeyPath, filepath: str | None = None) -> None:
    """Refuse a key path whose member names hold a lone surrogate, naming file and key."""
    for name in path:
        if not name.isascii() and _LONE_SURROGATE.search(name) is not None:
            key = ".".join(path)
            raise ValueError(_SURROGATE_NAME.format(where=_where(filepath), key=key))


@record(frozen=True)
class LocaleRoot:
    """A top-level object member named by a language tag: one locale of the file."""

    locale: str
    member_name: str
    occurrence: int


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_path(filepath: object) -> None:
    if not isinstance(filepath, str):
        raise _type_error("filepath", "str", filepath)


def _open(filepath: str) -> TextIO:
    # One leading byte-order mark dropped; CR LF stays two characters for the offsets.
    return open(filepath, encoding="utf-8-sig", newline="")


def iter_string_leaves(filepath: str) -> Iterator[Leaf]:
    """(key path, text) of every string leaf of the file, in file order; opened lazily."""
    _check_path(filepath)
    if not _has_native():
        return _string_leaves(filepath)
    return _native_leaves(filepath)


def _native_leaves(filepath: str) -> Iterator[Leaf]:
    batches = _native_leaf_batches(filepath)
    try:
        for batch in batches:
            yield from batch
    finally:
        batches.close()


def keyed_leaf_batches(filepath: str, json_paths: bool = False) -> Iterator[tuple[list[Any], bool]]:
    """The leaves of `iter_string_leaves` as (dotted key, key path, text), and with
    ``json_paths`` the "json_path" text of the key path fourth, a list at a time, each
    list with whether its names and texts may hold a lone surrogate (False only where
    none does); opened at the first pull."""
    _check_path(filepath)
    if not _has_native():
        return _keyed(in_batches(_string_leaves(filepath)), json_paths)
    return _native_leaf_batches(filepath, True, json_paths)


def dotted_key_batches(filepath: str) -> Iterator[tuple[list[str], bool]]:
    """The dotted keys of `keyed_leaf_batches`' leaves alone, a list at a time, each list
    with whether its names may hold a lone surrogate (False only where none does)."""
    _check_path(filepath)
    if not _has_native():
        return _dotted_keys(in_batches(_string_leaves(filepath)))
    return _native_leaf_batches(filepath, keys=True)


def has_lone_surrogate(text: str) -> bool:
    """Whether ``text`` holds a lone surrogate: a key does where `check_names` fails."""
    return not text.isascii() and _LONE_SURROGATE.search(text) is not None


def check_key(key: str, filepath: str | None = None) -> None:
    """`check_names` of a key path given as its dotted key."""
    if has_lone_surrogate(key):
        raise ValueError(_SURROGATE_NAME.format(where=_where(filepath), key=key))


def key_text_batches(filepath: str) -> Iterator[tuple[list[str], list[str], bool]]:
    """The dotted keys and the texts of `keyed_leaf_batches`' leaves, as two lists a
    batch at a time, with whether their names and texts may hold a lone surrogate."""
    _check_path(filepath)
    if not _has_native():
        return _keys_and_texts(in_batches(_string_leaves(filepath)))
    return _native_leaf_batches(filepath, keys=True, texts=True)


# (dotted keys, texts, "json_path" texts, (index, key path) of the leaves whose own name
# holds "_", whether a name or text may hold a lone surrogate)
KeyTextPaths = tuple[list[str], list[str], list[str], list[tuple[int, KeyPath]], bool]


def key_text_path_batches(filepath: str) -> Iterator[KeyTextPaths]:
    """The dotted keys, texts and "json_path" texts of `keyed_leaf_batches`' leaves as
    three lists a batch at a time, with the key paths of the leaves whose own name holds
    "_" (by index in the batch), and whether their names and texts may hold a lone
    surrogate."""
    _check_path(filepath)
    if not _has_native():
        return _keys_texts_paths(in_batches(_string_leaves(filepath)))
    return _native_leaf_batches(filepath, keys=True, texts=True, json_paths=True)


# The string encoder that `json.dumps(..., ensure_ascii=False)` uses.
_encode_string = json.encoder.encode_basestring  # type: ignore[attr-defined]


def json_path(path: KeyPath) -> str:
    """The "json_path" text: the text of `json.dumps(list(path), ensure_ascii=False)`."""
    return "[" + ", ".join(map(_encode_string, path)) + "]"


# A "json_path" text as `json_path` writes names without escapes or control characters.
_PLAIN_JSON_PATH = re.compile(r'\["[^"\\\x00-\x1f]*+"(?:, "[^"\\\x00-\x1f]*+")*+\]')


def key_path(text: str) -> KeyPath | None:
    """The key path a "json_path" text holds, its array of strings; None for any other
    JSON value. A text that is no JSON raises `json.JSONDecodeError`."""
    if _PLAIN_JSON_PATH.fullmatch(text) is not None:
        return tuple(text[2:-2].split('", "'))
    decoded = json.loads(text)
    if decoded.__class__ is list and all(part.__class__ is str for part in decoded):
        return tuple(decoded)
    return None


def _keyed(batches: Iterator[list[Leaf]], json_paths: bool) -> Iterator[tuple[list[Any], bool]]:
    try:
        for batch in batches:
            if json_paths:
                yield [(".".join(path), path, text, json_path(path)) for path, text in batch], True
            else:
                yield [(".".join(path), path, text) for path, text in batch], True
    finally:
        batches.close()  # type: ignore[attr-defined]


def _dotted_keys(batches: Iterator[list[Leaf]]) -> Iterator[tuple[list[str], bool]]:
    try:
        for batch in batches:
            yield [".".join(path) for path, _ in batch], True
    finally:
        batches.close()  # type: ignore[attr-defined]


def _keys_and_texts(
    batches: Iterator[list[Leaf]],
) -> Iterator[tuple[list[str], list[str], bool]]:
    try:
        for batch in batches:
            yield [".".join(path) for path, _ in batch], [text for _, text in batch], True
    finally:
        batches.close()  # type: ignore[attr-defined]


def _keys_texts_paths(batches: Iterator[list[Leaf]]) -> Iterator[KeyTextPaths]:
    try:
        for batch in batches:
            yield (
                [".".join(path) for path, _ in batch],
                [text for _, text in batch],
                [json_path(path) for path, _ in batch],
                [(at, path) for at, (path, _) in enumerate(batch) if "_" in path[-1]],
                True,
            )
    finally:
        batches.close()  # type: ignore[attr-defined]


def _native_leaf_batches(
    filepath: str,
    keyed: bool = False,
    json_paths: bool = False,
    keys: bool = False,
    texts: bool = False,
) -> Generator[Any, None, None]:
    with _open(filepath) as stream:
        raw = stream.buffer
        if raw.seekable():
            before = _fingerprint(raw)
            given = 0
            if keys:
                scanner = _native_scanner(keys=True, texts=texts, json_paths=json_paths)
            else:
                scanner = _native_scanner(keyed, json_paths=json_paths)
            while True:
                chunk = raw.read(_NATIVE_CHUNK_BYTES)
                batch = _native_scan(scanner, chunk, not chunk)
                if batch is None:
                    break
                size = len(batch[0] if keyed or keys else batch)
                if size:
                    given += size
                    yield batch
                if not chunk:
                    return
            # Not settled there: the incremental scanner reads the file again, past the
            # leaves already given, which only the same bytes give again.
            if _fingerprint(raw) != before:
                raise RuntimeError(_CHANGED.format(path=filepath))
            raw.seek(0)
            leaves = _stream_leaves(stream)
            for _ in itertools.islice(leaves, given):
                pass
        else:
            leaves = _stream_leaves(stream)
        if texts and json_paths:
            yield from _keys_texts_paths(in_batches(leaves))
        elif texts:
            yield from _keys_and_texts(in_batches(leaves))
        elif keys:
            yield from _dotted_keys(in_batches(leaves))
        elif keyed:
            yield from _keyed(in_batches(leaves), json_paths)
        else:
            yield from in_batches(leaves)


def _fingerprint(raw: IO[bytes]) -> tuple[int, int, int]:
    status = os.fstat(raw.fileno())
    return status.st_size, status.st_mtime_ns, status.st_ctime_ns


def in_batches[T](leaves: Iterator[T]) -> Iterator[list[T]]:
    """Lists of leaves; those read before a failure come before it."""
    try:
        batch: list[T] = []
        failure: Exception | None = None
        while True:
            try:
                for leaf in leaves:
                    batch.append(leaf)
                    if len(batch) >= _BATCH_LEAVES:
                        break
                else:
                    break
            except Exception as error:  # noqa: BLE001 - raised again below, in its turn
                failure = error
                break
            yield batch
            batch = []
        if batch:
            yield batch
        if failure is not None:
            raise failure
    finally:
        leaves.close()  # type: ignore[attr-defined]


def _string_leaves(filepath: str) -> Iterator[Leaf]:
    with _open(filepath) as stream:
        yield from _stream_leaves(stream)


def _stream_leaves(stream: IO[str]) -> Iterator[Leaf]:
    reader = _JsonStreamReader(stream)
    _expect_object_root(reader)
    yield from _iter_object(reader, (), 0)
    reader.ensure_finished()


def _expect_object_root(reader: _JsonStreamReader) -> None:
    """Succeeds when the next character after white space is "{", left unconsumed."""
    reader.skip_whitespace()
    if reader.peek() != "{":
        raise TypeError(_NOT_AN_OBJECT)


def _iter_object(reader: _JsonStreamReader, path: KeyPath, depth: int) -> Iterator[Leaf]:
    """The leaves below the object at the reader; afterwards it stands past its "}"."""
    if depth >= _MAX_JSON_DEPTH:
        reader.fail(_NESTING)
    reader.expect("{")
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        return
    read_plain = reader._read_plain_members
    inner = depth + 1
    while True:
        # Members that lie whole in the chunk come in one step; the rest go one by one.
        members, state, name = read_plain()
        for member_name, text in members:
            yield (*path, member_name), text
        if state == _PLAIN_CLOSED:
            return
        if state == _PLAIN_AT_OBJECT:
            yield from _iter_object(reader, (*path, name), inner)
        elif state == _PLAIN_AT_MEMBER:
            member = (*path, reader.read_member_name())
            reader.expect(":")
            reader.skip_whitespace()
            character = reader.peek()
            if character == "{":
                yield from _iter_object(reader, member, inner)
            elif character == '"':
                yield member, reader.read_value()
            else:
                reader.skip_value(inner)
        reader.skip_whitespace()
        separator = reader.take()
        if separator == "}":
            return
        if separator != ",":
            reader.fail(_OBJECT_SEPARATOR)
        reader.skip_whitespace()


def _top_level_separator(reader: _JsonStreamReader) -> bool:
    """Takes the separator after a top-level member value; True at the closing "}"."""
    reader.skip_whitespace()
    separator = reader.take()
    if separator == "}":
        return True
    if separator != ",":
        reader.fail(_TOP_LEVEL_SEPARATOR)
    reader.skip_whitespace()
    return False


def _open_top_level(reader: _JsonStreamReader) -> bool:
    """Takes the top-level "{"; True when the object is empty (and nothing follows it)."""
    _expect_object_root(reader)
    reader.take()
    reader.skip_whitespace()
    if reader.peek() == "}":
        reader.take()
        reader.ensure_finished()
        return True
    return False


def inspect_locale_roots(filepath: str) -> tuple[LocaleRoot, ...]:
    """The locale roots of the file, one per locale, in order of first appearance."""
    return inspect_top_level(filepath)[0]


def inspect_top_level(filepath: str) -> tuple[tuple[LocaleRoot, ...], bool]:
    """The locale roots of the file, and whether every top-level member is one."""
    _check_path(filepath)
    counts: dict[str, int] = {}
    entries: dict[str, LocaleRoot | None] = {}
    only_roots = True
    with _open(filepath) as stream:
        raw = stream.buffer
        if _has_native() and raw.seekable():
            found = _native_top_level(raw)
            if found is not None:
                return found
            # Not settled: the incremental scanner reads the file again from the start.
            raw.seek(0)
        reader = _JsonStreamReader(stream)
        if _open_top_level(reader):
            return (), True
        while True:
            name = reader.read_member_name()
            reader.expect(":")
            reader.skip_whitespace()
            only_roots = _top_member(name, reader.peek() == "{", counts, entries) and only_roots
            reader.skip_value()
            if _top_level_separator(reader):
                break
        reader.ensure_finished()
    return _locale_roots(entries, only_roots)


def _native_top_level(raw: IO[bytes]) -> tuple[tuple[LocaleRoot, ...], bool] | None:
    """`inspect_top_level` by the compiled scanner; None where it does not settle the file."""
    counts: dict[str, int] = {}
    entries: dict[str, LocaleRoot | None] = {}
    only_roots = True
    scanner = _native_scanner(members=True)
    while True:
        chunk = raw.read(_NATIVE_CHUNK_BYTES)
        batch = _native_scan(scanner, chunk, not chunk)
        if batch is None:
            return None
        for name, is_object in batch:
            only_roots = _top_member(name, is_object, counts, entries) and only_roots
        if not chunk:
            return _locale_roots(entries, only_roots)


def _top_member(
    name: str,
    is_object: bool,
    counts: dict[str, int],
    entries: dict[str, LocaleRoot | None],
) -> bool:
    """Records a top-level member; False when it is no locale root."""
    locale = normalize_language_header(name)
    if not locale:
        return False
    occurrence = counts.get(name, 0) + 1
    counts[name] = occurrence
    # The last occurrence of a name decides; the name keeps its first place.
    entries[name] = LocaleRoot(locale, name, occurrence) if is_object else None
    return True


def _locale_roots(
    entries: dict[str, LocaleRoot | None], only_roots: bool
) -> tuple[tuple[LocaleRoot, ...], bool]:
    roots: dict[str, LocaleRoot] = {}
    for entry in entries.values():
        if entry is None:
            only_roots = False
        else:
            # A locale stands where its first name stands and keeps the last such name.
            roots[entry.locale] = entry
    return tuple(roots.values()), only_roots


def is_multilingual(roots: tuple[LocaleRoot, ...], only_roots: bool, source_locale: str) -> bool:
    """Whether a file is read as multilingual: two or more locale roots, every top-level
    member one of them, and the source locale, when given, among them."""
    if len(roots) < 2 or not only_roots:
        return False
    return not source_locale or any(root.locale == source_locale for root in roots)


def iter_selected_root_leaves(
    filepath: str, selections: Mapping[tuple[str, int], str | None]
) -> Iterator[tuple[str, KeyPath, str]]:
    """(locale, key path, text) of the leaves of the selected top-level members.

    ``selections`` maps (member name, occurrence) to the locale reported for that
    member's leaves; it is read from the first pull on and must not change meanwhile.
    """
    _check_path(filepath)
    return _selected_root_leaves(filepath, selections)


def _selected_names(selections: Mapping[tuple[str, int], str | None]) -> frozenset[str]:
    if not isinstance(selections, Mapping):
        raise _type_error("selections", "a mapping", selections)
    names = set()
    for key, locale in selections.items():
        if not (
            isinstance(key, tuple)
            and len(key) == 2
            and isinstance(key[0], str)
            and isinstance(key[1], int)
            and not isinstance(key[1], bool)
        ):
            raise _type_error("selection key", "a (str, int) pair", key)
        if locale is not None and not isinstance(locale, str):
            raise _type_error("selection locale", "str or None", locale)
        names.add(key[0])
    return frozenset(names)


def _selected_root_leaves(
    filepath: str, selections: Mapping[tuple[str, int], str | None]
) -> Iterator[tuple[str, KeyPath, str]]:
    names = _selected_names(selections)
    counts: dict[str, int] = {}
    with _open(filepath) as stream:
        reader = _JsonStreamReader(stream)
        if _open_top_level(reader):
            return
        while True:
            name = reader.read_member_name()
            occurrence = 0
            if name in names:
                occurrence = counts.get(name, 0) + 1
                counts[name] = occurrence
            reader.expect(":")
            locale = selections.get((name, occurrence)) if occurrence else None
            if locale is None:
                reader.skip_value()
            else:
                reader.skip_whitespace()
                if reader.peek() != "{":
                    reader.fail(_ROOT_NOT_AN_OBJECT)
                for path, text in _iter_object(reader, (), 0):
                    yield locale, path, text
            if _top_level_separator(reader):
                break
        reader.ensure_finished()
