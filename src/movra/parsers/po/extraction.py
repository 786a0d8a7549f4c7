"""The PO and POT reader: import modes, unique unit ids, units and plural categories.

One pass of ``PoExtractor`` reads the entry stream, takes the header entry as document
metadata and turns every other live entry into one unit, or one unit per plural form.
Unit ids of a pass are made unique by the compiled registry (``_RegistryIdIndex``), whose
disk tier takes them past 4096 ids or 2 MiB of id text, its files in a private spill
directory; in a build without it, by ``_PoIdIndex``, which moves them into a private
SQLite spool past the same budgets.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import weakref
from collections.abc import Callable, Iterable, Iterator, Mapping
from functools import cache, lru_cache
from types import MappingProxyType, TracebackType
from typing import TYPE_CHECKING, Any

from movra.compat import StrEnum, deferred_imports
from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    PluralCategory,
    TranslationStatus,
)
from movra.io.fingerprint import FINGERPRINT_KEY, PO_FINGERPRINT_FIELD
from movra.io.spool import ROW_OVERHEAD_BYTES
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_from_header
from movra.parsers.projection import (
    ExtractItem,
    ItemProjection,
    NativeProjection,
    check_reader_options,
    native_projection,
    project_items,
    reader_options,
)
from movra.placeholders import PlaceholderSyntax
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    import sqlite3

    from movra.messages.gettext_plural import GettextPluralRule
    from movra.messages.plural_rules import PluralType

__all__ = ["PoExtractor", "PoImportMode", "normalize_po_import_mode"]

_ARG_TYPE = "{name} must be {expected}, got {got}"
_LOST_BASE_ENTRY = "PO unit ID registry lost its base entry"

_PO_ID_MEMORY_COUNT = 4096
_PO_ID_MEMORY_BYTES = 2097152
# The filter of spilled ids: bits, and the ids held in memory (new ones and those
# claimed again) before one batch write, by count and by characters.
_PO_ID_FILTER_BITS = 1 << 24
_PO_ID_INSERT_BATCH = 4096
_PO_ID_HELD_CHARS = 2097152

_SPILL_PREFIX = "movra-po-ids-"
_SPILL_FILE = "ids.sqlite3"
_SPOOL_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
)
_CREATE_IDS = (
    "CREATE TABLE ids (value TEXT PRIMARY KEY, next_suffix INTEGER NOT NULL) WITHOUT ROWID"
)
_COPY_ID = "INSERT INTO ids (value, next_suffix) VALUES (?, ?)"
# A taken id is told by the row count: no exception per repeat.
_INSERT_ID = "INSERT OR IGNORE INTO ids (value, next_suffix) VALUES (?, 2)"
# Takes the next suffix and counts on in one statement.
_TAKE_SUFFIX = (
    "UPDATE ids SET next_suffix = next_suffix + 1 WHERE value = ? RETURNING next_suffix - 1"
)
# Registers a new id or counts a taken one on, giving the counter as it then stands (2:
# the row is new, as the counter of a taken id is at least 3 once counted on).
_CLAIM_ID = (
    "INSERT INTO ids (value, next_suffix) VALUES (?, 2) "
    "ON CONFLICT (value) DO UPDATE SET next_suffix = next_suffix + 1 RETURNING next_suffix"
)
# Writes the ids held in memory back, new or not, with their counters.
_STORE_IDS = (
    "INSERT INTO ids (value, next_suffix) VALUES (?, ?) "
    "ON CONFLICT (value) DO UPDATE SET next_suffix = excluded.next_suffix"
)
# Whether SQLite knows RETURNING; None: asked when the first suffix is taken from a spill.
_HAS_RETURNING: bool | None = None
_SELECT_SUFFIX = "SELECT next_suffix FROM ids WHERE value = ?"
_UPDATE_SUFFIX = "UPDATE ids SET next_suffix = ? WHERE value = ?"

# Code points outside the Char production of XML 1.0 (written as the short class it is:
# its complement's wide ranges take milliseconds to compile).
_NOT_XML_1_0 = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")
# What an escape of a surrogate code point decodes to (compiled when first met); the
# projection cannot encode it.
_SURROGATE = "[\ud800-\udfff]"
_NOT_A_SCALAR = "PO escape does not encode a Unicode scalar value: U+{code:04X}"

# Counts run through a Plural-Forms rule to find the category each form index stands for.
_SAMPLE_COUNTS = (*range(1001), 10000, 100000, 1000000)
_SAMPLE_MEMO_SIZE = 256

_FUZZY = "fuzzy"

_MAX_OBSOLETE_BYTES = 16777216
_OBSOLETE_TOO_LARGE = f"PO obsolete entries exceed the {_MAX_OBSOLETE_BYTES}-byte limit"
_OBSOLETE_KEY = "po_obsolete_entries"


class PoImportMode(StrEnum):
    """Which texts of a PO entry become the unit's source and target."""

    AUTO = "auto"
    """`SOURCE` for a ".pot" template, `GETTEXT` for any other file (the default)."""
    GETTEXT = "gettext"
    """The msgid is the source and a non-empty msgstr the target."""
    MSGID_AS_SOURCE = "msgid_as_source"
    """The same as `GETTEXT`."""
    SOURCE = "source"
    """The msgid is the source; msgstr is not read, every unit is `TranslationStatus.NEW`."""
    TARGET_AS_SOURCE = "target_as_source"
    """A non-empty msgstr is the source (else the msgid), with no target, for
    catalogues whose msgids are keys."""
    MSGID_AS_ID = "msgid_as_id"
    """The same as `TARGET_AS_SOURCE`."""


_MODE_ALIASES = {
    "msgid_as_source": PoImportMode.GETTEXT,
    "msgid_as_id": PoImportMode.TARGET_AS_SOURCE,
}
_MODES_BY_VALUE = {member.value: member for member in PoImportMode}
# The modes as the compiled unit builder numbers them; any other is 3.
_MODE_CODES = {
    PoImportMode.GETTEXT: 0,
    PoImportMode.SOURCE: 1,
    PoImportMode.TARGET_AS_SOURCE: 2,
}


def _type_name(value: object) -> str:
    return type(value).__name__


def _arg_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def normalize_po_import_mode(mode: PoImportMode | str) -> PoImportMode:
    """The mode member for ``mode``, with the two alternative names folded in."""
    if isinstance(mode, PoImportMode):
        value = mode.value
    elif isinstance(mode, str):
        value = mode
    else:
        raise _arg_error("mode", "PoImportMode or str", mode)
    alias = _MODE_ALIASES.get(value)
    if alias is not None:
        return alias
    member = _MODES_BY_VALUE.get(value)
    if member is None:
        # The enumeration's own refusal, which lists the modes accepted.
        return PoImportMode(value)
    return member


def _resolve_auto(mode: PoImportMode, filepath: str) -> PoImportMode:
    if mode is not PoImportMode.AUTO:
        return mode
    return PoImportMode.SOURCE if filepath.lower().endswith(".pot") else PoImportMode.GETTEXT


def _is_xml_1_0(value: str) -> bool:
    """True when every character of ``value`` may stand in an XML 1.0 document."""
    return _NOT_XML_1_0.search(value) is None


def _utf8_length(value: str) -> int:
    if value.isascii():
        return len(value)
    return len(value.encode("utf-8", "surrogatepass"))


def _unencodable_entry(path: str, index: int, error: UnicodeEncodeError) -> Exception:
    """The read's error for live entry ``index``, whose texts the projection could not
    encode: a lone surrogate, which only an escape gives, named at the entry's first line
    as the reader names the other faults of its escapes; ``error`` when it holds none."""
    from movra.parsers.po import stream

    where = [0]
    try:
        with open(path, "rb") as handle:
            lines = stream._iter_raw_lines(handle)
            entries = stream._read_entries(lines, stream._declared_charset(path), None, where)
            try:
                live = -1
                for number, entry in enumerate(entries):
                    # The first entry is the header when its msgid is empty, as `_extract` reads it.
                    if entry.obsolete or (number == 0 and entry.msgid == ""):
                        continue
                    live += 1
                    if live < index:
                        continue
                    texts = [entry.msgctxt or "", entry.msgid, entry.msgid_plural, entry.msgstr]
                    for text in texts + list(entry.msgstr_plural.values()):
                        found = re.search(_SURROGATE, text)
                        if found is not None:
                            cause = _NOT_A_SCALAR.format(code=ord(found.group()))
                            return ValueError(f"{path}:{where[0]}: {cause}")
                    break
            finally:
                entries.close()
                lines.close()
    except (OSError, ValueError):
        pass  # the file is not as it was read
    return error


@cache
def _sqlite_has_returning() -> bool:
    import sqlite3

    return sqlite3.sqlite_version_info >= (3, 35, 0)


def _close_spill(connection: sqlite3.Connection, directory: str) -> None:
    # The directory goes even when closing fails; that failure is raised afterwards.
    import shutil

    try:
        connection.close()
    finally:
        with contextlib.suppress(FileNotFoundError):
            shutil.rmtree(directory)


class _PoIdIndex:
    """The unit ids of one reading pass, each registered once.

    In memory up to 4096 ids or 2 MiB of id text, as the compiled registry holds them;
    with ``memory_bytes`` (a regenerator's spool budget) up to that many bytes, each id
    charged its length and `ROW_OVERHEAD_BYTES`. Past that in a private SQLite file.
    """

    __slots__ = (
        "_ids",
        "_id_bytes",
        "_memory_count",
        "_memory_bytes",
        "_id_charge",
        "_directory",
        "_connection",
        "_release",
        "_filter",
        "_new",
        "_new_chars",
        "__weakref__",
    )

    def __init__(self, memory_bytes: int | None = None) -> None:
        self._ids: dict[str, int] = {}
        self._id_bytes = 0
        if memory_bytes is None:
            self._memory_count = _PO_ID_MEMORY_COUNT
            self._memory_bytes = _PO_ID_MEMORY_BYTES
            self._id_charge = 0
        else:
            self._memory_count = memory_bytes
            self._memory_bytes = memory_bytes
            self._id_charge = ROW_OVERHEAD_BYTES
        self._directory: str | None = None
        self._connection: sqlite3.Connection | None = None
        # Releases the spill of an index dropped without an exit.
        self._release: weakref.finalize[Any, Any] | None = None
        # Once spilled: two bits per id, set for every id registered, so that an id none
        # of whose bits is set is new without a statement. New ids, and ids claimed
        # again, are held in `_new` with their next suffixes until one batch write.
        self._filter = bytearray()
        self._new: dict[str, int] = {}
        self._new_chars = 0

    def __enter__(self) -> _PoIdIndex:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        release, self._release = self._release, None
        self._connection = None
        self._directory = None
        if release is not None:
            release()
        self._ids = {}
        self._id_bytes = 0
        self._filter = bytearray()
        self._new = {}
        self._new_chars = 0

    def unique(self, preferred: str) -> str:
        """``preferred``, or the first free ``preferred#n``; registered either way."""
        connection = self._connection
        if connection is not None and (
            _HAS_RETURNING if _HAS_RETURNING is not None else _sqlite_has_returning()
        ):
            suffix = self._claim(connection, preferred)
            if suffix is None:
                return preferred
        elif self._insert(preferred):
            return preferred
        else:
            suffix = self._next_suffix(preferred)
        while True:
            candidate = f"{preferred}#{suffix}"
            if self._insert(candidate):
                return candidate
            suffix = self._next_suffix(preferred)

    def register_new(self, values: list[str], size: int) -> bool:
        """Register ``values`` (their UTF-8 bytes ``size`` in all) as themselves when each
        is new, none repeats another and all fit in memory; else register none, False."""
        ids = self._ids
        count = len(values)
        if (
            self._connection is not None
            or len(ids) + count > self._memory_count
            or self._id_bytes + size + count * self._id_charge > self._memory_bytes
            or not ids.keys().isdisjoint(values)
            or len(set(values)) != count
        ):
            return False
        ids.update(dict.fromkeys(values, 2))
        self._id_bytes += size + count * self._id_charge
        return True

    def _claim(self, connection: sqlite3.Connection, value: str) -> int | None:
        """Once spilled: register ``value`` (None), or take its next suffix when it is
        taken, in at most one statement."""
        new = self._new
        suffix = new.get(value)
        if suffix is not None:
            new[value] = suffix + 1
            return suffix
        if not value.isascii():
            value.encode("utf-8")
        if self._mark(value):
            self._hold(connection, value)
            return None
        # The stored counter, counted on; a row made by this statement holds 2. It is
        # held from now on, as repeats of one id tend to come again.
        stored: int = connection.execute(_CLAIM_ID, (value,)).fetchone()[0]
        self._hold(connection, value, stored)
        return None if stored == 2 else stored - 1

    def _hold(self, connection: sqlite3.Connection, value: str, counter: int = 2) -> None:
        new = self._new
        new[value] = counter
        self._new_chars += len(value)
        if len(new) >= _PO_ID_INSERT_BATCH or self._new_chars >= _PO_ID_HELD_CHARS:
            self._insert_new(connection)

    def _insert(self, value: str) -> bool:
        connection = self._connection
        if connection is None:
            ids = self._ids
            if value in ids:
                return False
            size = _utf8_length(value) + self._id_charge
            if len(ids) < self._memory_count and self._id_bytes + size <= self._memory_bytes:
                ids[value] = 2
                self._id_bytes += size
                return True
            connection = self._spill()
            # The id that spills goes in with the copied ones.
            self._mark(value)
            return connection.execute(_INSERT_ID, (value,)).rowcount == 1
        if value in self._new:
            return False
        if not value.isascii():
            # What the table cannot store fails here, as its own statement would.
            value.encode("utf-8")
        if self._mark(value):
            self._hold(connection, value)
            return True
        # Not held back, so a row count tells.
        return connection.execute(_INSERT_ID, (value,)).rowcount == 1

    def _mark(self, value: str) -> bool:
        """Set the value's bits; True when one of them was clear (the value is new)."""
        code = hash(value)
        low = code & (_PO_ID_FILTER_BITS - 1)
        high = (code >> 32) & (_PO_ID_FILTER_BITS - 1)
        bits = self._filter
        low_bit = 1 << (low & 7)
        high_bit = 1 << (high & 7)
        if bits[low >> 3] & low_bit and bits[high >> 3] & high_bit:
            return False
        bits[low >> 3] |= low_bit
        bits[high >> 3] |= high_bit
        return True

    def _insert_new(self, connection: sqlite3.Connection) -> None:
        if self._new:
            returning = _HAS_RETURNING
            if returning is None:
                returning = _sqlite_has_returning()
            # Only a claim (which needs RETURNING) holds ids the table has.
            connection.executemany(_STORE_IDS if returning else _COPY_ID, self._new.items())
            self._new.clear()
            self._new_chars = 0

    def _next_suffix(self, value: str) -> int:
        connection = self._connection
        if connection is None:
            suffix = self._ids.get(value)
            if suffix is None:
                raise RuntimeError(_LOST_BASE_ENTRY)
            self._ids[value] = suffix + 1
            return suffix
        new = self._new
        suffix = new.get(value)
        if suffix is not None:
            new[value] = suffix + 1
            return suffix
        returning = _HAS_RETURNING
        if returning is None:
            returning = _sqlite_has_returning()
        if returning:
            row = connection.execute(_TAKE_SUFFIX, (value,)).fetchone()
            if row is None:
                raise RuntimeError(_LOST_BASE_ENTRY)
            return int(row[0])
        row = connection.execute(_SELECT_SUFFIX, (value,)).fetchone()
        if row is None:
            raise RuntimeError(_LOST_BASE_ENTRY)
        stored: int = row[0]
        connection.execute(_UPDATE_SUFFIX, (stored + 1, value))
        return stored

    def _spill(self) -> sqlite3.Connection:
        import shutil
        import sqlite3

        from movra.io.leftovers import spool_directory

        directory = spool_directory(_SPILL_PREFIX)
        connection: sqlite3.Connection | None = None
        try:
            # Autocommit, so that the pragmas and the table take effect at once; the
            # transaction opened before the copy is never committed.
            connection = sqlite3.connect(
                os.path.join(directory, _SPILL_FILE),
                check_same_thread=False,
                isolation_level=None,
            )
            for pragma in _SPOOL_PRAGMAS:
                connection.execute(pragma)
            connection.execute(_CREATE_IDS)
            connection.execute("BEGIN")
            connection.executemany(_COPY_ID, self._ids.items())
            self._filter = bytearray(_PO_ID_FILTER_BITS // 8)
            for value in self._ids:
                self._mark(value)
        except BaseException:
            try:
                if connection is not None:
                    connection.close()
            finally:
                shutil.rmtree(directory, ignore_errors=True)
            raise
        self._release = weakref.finalize(self, _close_spill, connection, directory)
        self._ids = {}
        self._id_bytes = 0
        self._directory = directory
        self._connection = connection
        return connection


# Room left for a "#n" suffix when telling whether an id may pass the byte budget.
_SUFFIX_ROOM = 24


@cache
def _native_registry() -> Any:
    """The compiled unit-id registry's calls, or None in a build without them."""
    try:
        from movra._movra_native import (  # type: ignore[attr-defined]
            po_unit_id,
            po_unit_ids,
            po_unit_ids_directory,
        )
    except ImportError:
        return None
    return po_unit_ids, po_unit_id, po_unit_ids_directory


def _remove_spill(directory: str) -> None:
    import shutil

    with contextlib.suppress(FileNotFoundError):
        shutil.rmtree(directory)


class _RegistryIdIndex:
    """The unit ids of one reading pass in the compiled registry, numbered as
    ``_PoIdIndex`` numbers them. Past 4096 ids or 2 MiB of id text the registry moves
    to its disk tier, whose files are made in a private spill directory that goes
    with the index. ``held_bytes``, the size of a file whose units all stay in memory,
    lets the disk tier keep its table resident as the units are (0: a streamed pass, its
    memory bounded)."""

    __slots__ = ("_ids", "_take", "_place", "_count", "_bytes", "_release", "__weakref__")

    def __init__(self, registry: Any, held_bytes: int = 0) -> None:
        make, self._take, self._place = registry
        self._ids: Any = make(_PO_ID_MEMORY_COUNT, _PO_ID_MEMORY_BYTES, held_bytes)
        # Ids and id bytes registered while the registry is sure to be in memory.
        self._count = 0
        self._bytes = 0
        self._release: weakref.finalize[Any, Any] | None = None

    def __enter__(self) -> _RegistryIdIndex:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        # The registry closes its files as it goes; then the directory goes.
        self._ids = None
        release, self._release = self._release, None
        if release is not None:
            release()

    def unique(self, preferred: str) -> str:
        """``preferred``, or the first free ``preferred#n``; registered either way."""
        if self._release is not None:
            unit_id: str = self._take(self._ids, preferred)
            return unit_id
        if (
            self._count >= _PO_ID_MEMORY_COUNT
            or self._bytes + _utf8_length(preferred) + _SUFFIX_ROOM > _PO_ID_MEMORY_BYTES
        ):
            self._spill()
            unit_id = self._take(self._ids, preferred)
            return unit_id
        unit_id = self._take(self._ids, preferred)
        self._count += 1
        self._bytes += _utf8_length(unit_id)
        return unit_id

    def _spill(self) -> None:
        from movra.io.leftovers import spool_directory

        if self._ids is None:
            raise ValueError("the unit-id registry is closed")
        directory = spool_directory(_SPILL_PREFIX)
        try:
            self._place(self._ids, directory)
        except BaseException:
            _remove_spill(directory)
            raise
        self._release = weakref.finalize(self, _remove_spill, directory)


def _id_index(held_bytes: int = 0) -> _PoIdIndex | _RegistryIdIndex:
    registry = _native_registry()
    return _PoIdIndex() if registry is None else _RegistryIdIndex(registry, held_bytes)


def _base_language(locale: str) -> str:
    return locale.replace("_", "-").partition("-")[0].lower()


def plural_category(
    locale: str, value: object, plural_type: PluralType | None = None
) -> PluralCategory:
    """The CLDR plural category of ``value`` in ``locale``; the rule tables load at first use."""
    from movra.messages.plural_rules import PluralType
    from movra.messages.plural_rules import plural_category as category

    return category(locale, value, PluralType.CARDINAL if plural_type is None else plural_type)


@lru_cache(maxsize=_SAMPLE_MEMO_SIZE)
def _sampled_categories(
    rule: GettextPluralRule, locale: str
) -> Mapping[int, PluralCategory | None]:
    """For each form index that a sample count reaches, its one category, or none.

    A rule that fails for a sample count gives no categories at all.
    """
    from movra.messages.gettext_plural import GettextPluralError

    reached: dict[int, set[PluralCategory]] = {}
    for count in _SAMPLE_COUNTS:
        try:
            index = rule.index(count)
        except GettextPluralError:
            return MappingProxyType({})
        categories = reached.get(index)
        if categories is None:
            categories = reached[index] = set()
        categories.add(plural_category(locale, count))
    return MappingProxyType(
        {
            index: next(iter(categories)) if len(categories) == 1 else None
            for index, categories in reached.items()
        }
    )


def _check_exact(name: str, value: object, cls: type) -> None:
    if value.__class__ is not cls:
        raise _arg_error(name, cls.__name__, value)


class _ObsoleteEntries:
    """The obsolete entries of one pass, as read, within their byte limit."""

    __slots__ = ("pieces", "size")

    def __init__(self) -> None:
        self.pieces: list[str] = []
        self.size = 0

    def add(self, text: str) -> None:
        size = self.size + len(text.encode("utf-8")) + (2 if self.pieces else 0)
        if size > _MAX_OBSOLETE_BYTES:
            raise ValueError(_OBSOLETE_TOO_LARGE)
        self.pieces.append(text)
        self.size = size


@cache
def _native_units() -> Any:
    """The compiled unit builder, or None in a build without it."""
    try:
        from movra._movra_native import po_line_units  # type: ignore[attr-defined]
    except ImportError:
        return None
    return po_line_units


class PoExtractor:
    """Streaming reader of one gettext PO or POT file."""

    def __init__(
        self,
        filepath: str,
        source_locale: str = "",
        target_locale: str | None = None,
        mode: PoImportMode = PoImportMode.AUTO,
    ) -> None:
        if not isinstance(filepath, str):
            raise _arg_error("filepath", "str", filepath)
        if not isinstance(source_locale, str):
            raise _arg_error("source_locale", "str", source_locale)
        if target_locale is not None and not isinstance(target_locale, str):
            raise _arg_error("target_locale", "str or None", target_locale)
        if not isinstance(mode, PoImportMode):
            raise _arg_error("mode", "PoImportMode", mode)
        self.filepath = filepath
        self.source_locale = source_locale
        self.target_locale = target_locale
        self.mode = _resolve_auto(mode, filepath)
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.export_origin = ""
        # The mode read in tells the writers how to give the catalogue back.
        self.extensions: dict[str, str] = {
            "input_format": "po",
            "po_import_mode": self.mode.value,
        }
        self._plural_rule: GettextPluralRule | None = None
        self._plural_category_cache: dict[int, PluralCategory | None] = {}
        # The header's X-Movra-Source-Fingerprint, which every unit carries.
        self._source_fingerprint: str | None = None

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
        """The projected items of a new pass; nothing is read before the first one."""
        options = reader_options(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        if _native_units() is not None:
            # The syntaxes are taken once: the steps after get the tuple, not the iterable.
            projection, options["placeholder_syntaxes"] = native_projection(**options)
            if projection is not None:
                # The compiled unit builder projects the units it builds; the rest are
                # projected one at a time, on the same count.
                finish = ItemProjection(**options, source_path=self.filepath, markup_in_text=True)
                return self._extract(finish, projection)
        position = [0]
        items = project_items(
            self._extract(position=position),
            **options,
            source_path=self.filepath,
            markup_in_text=True,
        )
        if runtime_placeholders or inline_placeholders:
            return self._placed(items, position)
        return items

    def _placed(self, items: Iterator[ExtractItem], position: list[int]) -> Iterator[ExtractItem]:
        """``items``, projected after the pass whose next live entry is ``position[0]``,
        with a unit the projection cannot encode refused as `_extract` refuses it."""
        try:
            yield from items
        except UnicodeEncodeError as error:
            raise _unencodable_entry(self.filepath, position[0] - 1, error) from None

    def _extract(
        self,
        finish: ItemProjection | None = None,
        projection: NativeProjection | None = None,
        position: list[int] | None = None,
    ) -> Iterator[ExtractItem]:
        """The items of one pass, which owns its id index and entry stream: unprojected,
        or through ``finish`` but those the compiled unit builder projected with
        ``projection``. ``position`` holds the index of the next live entry."""
        if finish is not None:
            finish.start()
        obsolete = _ObsoleteEntries()
        self.extensions.pop(_OBSOLETE_KEY, None)
        with _id_index() as id_index:
            # The index of the next live entry, shared with the compiled unit builder;
            # the units of its batch it projected still to come, and the count after them.
            if position is None:
                position = [0]
            projected = [0, 0]
            entries = iter_po_entries(
                self.filepath,
                obsolete=obsolete.add,
                batches=self._unit_batches(id_index, position, finish, projection, projected),
            )
            try:
                metadata_read = False
                for entry in entries:
                    if entry.__class__ is list:
                        # The units of one entry, built by the compiled reader.
                        position[0] += 1
                        if self._source_fingerprint is not None:
                            for _unit_id, unit in entry:
                                unit.extensions[FINGERPRINT_KEY] = self._source_fingerprint
                        if finish is None:
                            yield from entry
                        elif projected[0] > len(entry):
                            projected[0] -= len(entry)
                            yield from entry
                        else:
                            yield from self._finished(entry, finish, projected)
                        continue
                    entry_index = position[0]
                    if not metadata_read:
                        metadata_read = True
                        if entry.msgid == "":
                            self._read_metadata(metadata_from_header(entry), entry)
                            continue
                        self._read_metadata({})
                    if entry.obsolete:
                        continue
                    position[0] = entry_index + 1
                    if entry.msgid_plural == "":
                        item = self._extract_singular(entry, entry_index, id_index)
                        yield item if finish is None else finish(item)
                    elif finish is None:
                        yield from self._extract_plural(entry, entry_index, id_index)
                    else:
                        for item in self._extract_plural(entry, entry_index, id_index):
                            yield finish(item)
            except UnicodeEncodeError as error:
                if finish is None:
                    raise
                # The entry whose unit the projection could not encode.
                raise _unencodable_entry(self.filepath, position[0] - 1, error) from None
            finally:
                entries.close()
        if obsolete.pieces:
            self.extensions[_OBSOLETE_KEY] = "\n\n".join(obsolete.pieces)

    @staticmethod
    def _finished(
        entry: list[ExtractItem], finish: ItemProjection, projected: list[int]
    ) -> Iterator[ExtractItem]:
        """The units of one entry from the compiled reader: those it projected as they
        are, the count then taken on by ``finish``, which projects the rest."""
        for item in entry:
            if projected[0]:
                projected[0] -= 1
                if not projected[0]:
                    finish.budget.counted = projected[1]  # type: ignore[union-attr]
                yield item
            else:
                yield finish(item)

    def _unit_batches(
        self,
        id_index: _PoIdIndex | _RegistryIdIndex,
        position: list[int],
        finish: ItemProjection | None = None,
        projection: NativeProjection | None = None,
        projected: list[int] | None = None,
    ) -> Callable[[Any], Any]:
        """The compiled reader's batch call: the first entry as a record, so that the
        header is read before any unit is built; the units of the later ones, projected
        with ``projection`` on the count of ``finish`` (the number projected and the
        count after them set in ``projected``)."""
        from movra.parsers.po import stream

        mode = _MODE_CODES.get(self.mode, 3)
        first = True
        budget = None if finish is None else finish.budget
        if projection is not None and budget is not None and projected is not None:
            limit = budget.limit
            runtime, inline, syntaxes = projection
            listed = None if syntaxes is None else list(syntaxes)
            if limit.__class__ is not int or not 0 <= limit < 1 << 63:
                budget = None  # a limit the compiled count cannot hold
        else:
            budget = None

        def batches(reader: Any) -> Any:
            nonlocal first
            if first:
                first = False
                return stream._native_lines[1](reader, PoEntryRecord, 1)
            units = _native_units()
            if units is None:
                return stream._native_lines[1](reader, PoEntryRecord, stream._NATIVE_BATCH)
            if budget is None:
                return units(
                    reader,
                    PoEntryRecord,
                    stream._NATIVE_BATCH,
                    position[0],
                    id_index.unique,
                    self._category_from_index,
                    mode,
                )
            got = units(
                reader,
                PoEntryRecord,
                stream._NATIVE_BATCH,
                position[0],
                id_index.unique,
                self._category_from_index,
                mode,
                True,
                runtime,
                inline,
                listed,
                limit,
                budget.counted,
            )
            if got is not None:
                projected[0], projected[1] = got[3], got[4]  # type: ignore[index]
            return got

        return batches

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
        """The items of ``extract`` with the same arguments, read in worker threads."""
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

    def _read_metadata(
        self, metadata: Mapping[str, str], entry: PoEntryRecord | None = None
    ) -> None:
        if metadata:
            # In the header's own order, which the writers keep.
            self.extensions["po_metadata_json"] = json.dumps(
                metadata, ensure_ascii=False, separators=(",", ":")
            )
        language = metadata.get("Language", "")
        if language and not self.target_locale and self.mode is PoImportMode.GETTEXT:
            self.target_locale = language
        if self.target_locale:
            self.target_language = self._base_language(self.target_locale)
        if self.source_locale:
            self.source_language = self._base_language(self.source_locale)
        self.export_origin = metadata.get("X-Generator", "")
        self._source_fingerprint = metadata.get(PO_FINGERPRINT_FIELD) or None
        plural_forms = metadata.get("Plural-Forms")
        if plural_forms:
            # A rule that does not parse (the template's "nplurals=INTEGER; ...") gives
            # no categories.
            from movra.messages.gettext_plural import (
                GettextPluralError,
                parse_gettext_plural_forms,
            )

            try:
                self._plural_rule = parse_gettext_plural_forms(plural_forms)
            except GettextPluralError:
                self._plural_rule = None
        if entry is not None:
            for key, lines in (
                ("po_header_translator_comments", entry.tcomment_lines),
                ("po_header_extracted_comments", entry.comment_lines),
                ("po_header_flags", entry.flags),
                ("po_header_previous", entry.previous),
            ):
                if lines:
                    self.extensions[key] = "\n".join(lines)

    def _extract_singular(
        self, entry: PoEntryRecord, entry_index: int, id_index: _PoIdIndex | _RegistryIdIndex
    ) -> ExtractItem:
        # The rules of the helpers below, taken in one place for the common unit.
        msgid = entry.msgid
        msgstr = entry.msgstr
        mode = self.mode
        if not entry.msgctxt and _is_xml_1_0(msgid):
            unit_id = id_index.unique(msgid)
        else:
            unit_id = id_index.unique(f"po-{entry_index}")
        flags = entry.flags
        if flags and _FUZZY in flags:
            status = TranslationStatus.DRAFT
        elif mode is PoImportMode.SOURCE or not msgstr:
            status = TranslationStatus.NEW
        else:
            status = TranslationStatus.TRANSLATED
        if entry.tcomment_lines or entry.comment_lines:
            comments = self._comments(entry)
        else:
            comments = []
        data = Data(
            source=msgstr if mode is PoImportMode.TARGET_AS_SOURCE and msgstr else msgid,
            target=msgstr if mode is PoImportMode.GETTEXT and msgstr else None,
            meta=Meta(),
            status=status,
            comments=comments,
            extensions=self._extensions(entry, entry_index),
        )
        return unit_id, data

    def _extract_plural(
        self, entry: PoEntryRecord, entry_index: int, id_index: _PoIdIndex | _RegistryIdIndex
    ) -> Iterator[ExtractItem]:
        first_id = self._unit_id(entry, entry_index, id_index)
        forms = entry.msgstr_plural
        gettext = self.mode is PoImportMode.GETTEXT
        translation = forms.get(0, "")
        source = self._plural_source(entry, 0, translation)
        status = self._status(entry)
        comments = self._comments(entry)
        extensions = self._extensions(entry, entry_index)
        extensions["gettext_index"] = "0"
        # The further forms copy this map as it stands now, whatever the consumer does to it.
        form_base = dict(extensions)
        plural = Plural(
            variant=entry.msgid_plural,
            category=self._category_from_index(0),
            extensions={"gettext_index": "0"},
        )
        yield (
            first_id,
            Data(
                source=source,
                target=translation if gettext and translation else None,
                plural=plural,
                meta=Meta(),
                status=status,
                comments=comments,
                extensions=extensions,
            ),
        )
        for index in sorted(forms):
            if index == 0:
                continue
            translation = forms[index]
            target = translation if gettext and translation else None
            number = str(index)
            form_extensions = dict(form_base)
            form_extensions["gettext_index"] = number
            source = self._plural_source(entry, index, translation)
            plural = Plural(
                variant=entry.msgid_plural,
                category=self._category_from_index(index),
                extensions={"gettext_index": number},
            )
            status = self._plural_form_status(target, entry)
            unit_id = id_index.unique(f"{first_id}[{number}]")
            yield (
                unit_id,
                Data(
                    source=source,
                    target=target,
                    plural=plural,
                    meta=Meta(),
                    status=status,
                    comments=[],
                    extensions=form_extensions,
                ),
            )

    def _category_from_index(self, index: int) -> PluralCategory | None:
        cache = self._plural_category_cache
        if index in cache:
            return cache[index]
        rule = self._plural_rule
        if rule is None:
            return None
        locale = self.target_locale if self.mode is PoImportMode.GETTEXT else self.source_locale
        if not locale:
            return None
        category = _sampled_categories(rule, locale).get(index)
        cache[index] = category
        return category

    def _unit_id(
        self, entry: PoEntryRecord, entry_index: int, id_index: _PoIdIndex | _RegistryIdIndex
    ) -> str:
        msgid = entry.msgid
        if not entry.msgctxt and _is_xml_1_0(msgid):
            return id_index.unique(msgid)
        return id_index.unique(f"po-{entry_index}")

    def _status(self, entry: PoEntryRecord) -> TranslationStatus:
        if _FUZZY in entry.flags:
            return TranslationStatus.DRAFT
        if self.mode is PoImportMode.SOURCE:
            return TranslationStatus.NEW
        if entry.msgid_plural:
            translation = entry.msgstr_plural.get(0, "")
        else:
            translation = entry.msgstr
        return TranslationStatus.TRANSLATED if translation else TranslationStatus.NEW

    def _source_text(self, entry: PoEntryRecord) -> str:
        if self.mode is PoImportMode.TARGET_AS_SOURCE and entry.msgstr:
            return entry.msgstr
        return entry.msgid

    def _target_text(self, entry: PoEntryRecord) -> str | None:
        if self.mode is PoImportMode.GETTEXT and entry.msgstr:
            return entry.msgstr
        return None

    def _plural_form_status(self, target: str | None, entry: PoEntryRecord) -> TranslationStatus:
        if _FUZZY in entry.flags:
            return TranslationStatus.DRAFT
        if target:
            return TranslationStatus.TRANSLATED
        return TranslationStatus.NEW

    def _comments(self, entry: PoEntryRecord) -> list[Comment]:
        comments = [
            Comment(line, extensions={"po_comment_kind": "translator"})
            for line in entry.tcomment_lines
        ]
        if entry.comment_lines:
            context_key = entry.msgctxt or None
            comments.extend(
                Comment(line, context_key=context_key, extensions={"po_comment_kind": "extracted"})
                for line in entry.comment_lines
            )
        return comments

    def _extensions(self, entry: PoEntryRecord, entry_index: int) -> dict[str, str]:
        extensions = {"po_entry_index": str(entry_index), "po_msgid": entry.msgid}
        if entry.msgctxt is not None:
            extensions["po_msgctxt"] = entry.msgctxt
        if entry.msgid_plural:
            extensions["po_msgid_plural"] = entry.msgid_plural
        if entry.occurrences:
            extensions["references"] = ", ".join(
                f"{path}:{line}" for path, line in entry.occurrences
            )
        flags = [flag for flag in entry.flags if flag != _FUZZY]
        if flags:
            extensions["flags"] = ", ".join(flags)
        if entry.previous:
            extensions["po_previous"] = "\n".join(entry.previous)
        if self._source_fingerprint is not None:
            extensions[FINGERPRINT_KEY] = self._source_fingerprint
        return extensions

    def _plural_source(self, entry: PoEntryRecord, index: int, translation: str) -> str:
        if self.mode is PoImportMode.TARGET_AS_SOURCE and translation:
            return translation
        return entry.msgid if index == 0 else entry.msgid_plural

    @staticmethod
    def _base_language(locale: str) -> str:
        return _base_language(locale)


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "GettextPluralError": ("movra.messages.gettext_plural", "GettextPluralError"),
        "GettextPluralRule": ("movra.messages.gettext_plural", "GettextPluralRule"),
        "parse_gettext_plural_forms": (
            "movra.messages.gettext_plural",
            "parse_gettext_plural_forms",
        ),
        "shutil": ("shutil", None),
        "sqlite3": ("sqlite3", None),
        "tempfile": ("tempfile", None),
    },
)
