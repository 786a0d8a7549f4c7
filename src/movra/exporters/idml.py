"""Writer of IDML packages: copies of the source package with the stories translated.

The source package is the template: every output is a new ZIP archive with the
source's members in the source's order, each story that receives translations
rewritten paragraph by paragraph in one streamed pass, every other member copied with
its content and record unchanged. One export writes one package at the given path,
or one per target locale into the given directory; each replaces its target only when
complete.

The document is read once, before the first package: its translations become
replacement plans, one per output, story and paragraph, held in memory up to the spool's
budget and in a private SQLite file past it.
A story's plans come back in paragraph order while the story is streamed; a paragraph
is numbered as the reader numbers it (the paragraphs that yield a unit, in the order
they end), so each plan reaches the paragraph its unit came from.
"""

from __future__ import annotations

import copy
import inspect
import io
import itertools
import operator
import os
import struct
import threading
from collections.abc import Coroutine, Iterable, Iterator, Mapping
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass
from pathlib import Path, PurePath
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra._collector import paused_collector
from movra.compat import deferred_imports
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    SegmentPart,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
)
from movra.data.tag_types import TieData
from movra.data.targets import _clone_for_target
from movra.export_projection import _unrendered
from movra.exporters._idml_runs import (
    _as_runs,
    _distribute,
    _replace_with_pieces,
    _replace_with_tagged_texts,
)
from movra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from movra.io.filenames import (
    FILENAME_COLLISION,
    LocaleFilenameError,
    _selected_locale_message,
    locale_output_names,
)
from movra.io.fingerprint import check_exchange_source, check_same_source, file_fingerprint
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.parsers.idml import extraction as _reader
from movra.parsers.projection import _resolved, _resolved_runs
from movra.parsers.text_markup import markup_tag, with_markup_codes
from movra.parsers.tmx.xml_utils import iterparse_safe, node_bytes, xml_writer
from movra.placeholders import literalize_data, resolve_data
from movra.types.content import TagSyntax

if TYPE_CHECKING:
    import sqlite3
    import zipfile


__all__ = ["export_idml", "export_idml_async"]

_COPY_BUFFER_BYTES = 1048576
_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_STORY_BYTES = 536870912
_MAX_OUTPUT_STORY_BYTES = 1073741824
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096
_MAX_TRANSLATION_UNITS = 10000000
_MAX_TARGET_LOCALES = 256
_MAX_UNIT_ID_BYTES = 4096
_MAX_SPOOL_BYTES = 4294967296
_SINGLE_TARGET_KEY = ""

# Members declared at this size or more get ZIP64 sizes in their local header.
_FORCE_ZIP64_BYTES = 2_000_000_000
_ZIP64_EXTRA_ID = 0x0001

_TEMPORARY_PREFIX = "movra-idml-export-"
_STORE_FILE = "replacements.sqlite3"
_STAGED_SOURCE = "source.idml"

_ENTRY_LABEL = "IDML ZIP entry"
_STORY_PATH_LABEL = "IDML translation story path"
_ARG_TYPE = "{name} must be {expected}, got {got}"
_NEEDS_SELECTED = "IDML export needs a selected target locale for a single output path"
_TOO_MANY_LOCALES = f"IDML export supports at most {_MAX_TARGET_LOCALES} target locales"
_COLLIDING_NAMES = "IDML target locales produce colliding output filenames"
_UNSAFE_LOCALE = "unsafe IDML target locale filename: {locale!r}"
_TOO_LARGE_PACKAGE = "IDML package exceeds its compressed size limit"
_OVER_DECLARED = "IDML ZIP entry exceeds its declared size: {name}"
_SIZE_MISMATCH = "IDML ZIP entry size does not match its directory record: {name}"
_TOO_MANY_UNITS = "IDML export exceeds {limit} translation units"
_UNIT_ID_TOO_LONG = "IDML translation unit ID exceeds its size limit"
_BAD_SPOOL_DATA = "invalid IDML replacement spool data"
_OVER_READ = "{label} exceeds its decompression limit"
_OVER_WRITTEN = "{label} exceeds its output limit"
_NO_ROOT = "IDML Story XML has no document element"
_UNCLOSED_ROOT = "IDML Story XML ended before its document element closed"
_STORY_SIZE_MISMATCH = "IDML Story size does not match its directory record: {name}"
_UNPLACEABLE = "IDML unit {unit_id!r} cannot be placed: {reason}"
_NO_PLACE = "its id names no story paragraph (expected 'Story_<id>:p<number>')"
_NO_STORY = "the source package has no story {story!r}"
_NO_PARAGRAPH = "story {story!r} has no paragraph {number}"

_STORIES_DIRECTORY = "Stories/"
_STORY_NAME_PREFIX = "Story_"
_STORY_SUFFIX = ".xml"

_PARAGRAPH = "ParagraphStyleRange"
_RUN = "CharacterStyleRange"
_CONTENT = "Content"
_ANY_CONTENT = "{*}" + _CONTENT

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]
# One piece of a tagged translation: the style of its range (None outside every
# range), its text, and the number of the source range it came from when known.
_Piece = tuple[str | None, str] | tuple[str | None, str, int]


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class _BinaryReader(Protocol):
    def read(self, size: int = -1) -> bytes: ...


class _BinaryWriter(Protocol):
    def write(self, data: bytes) -> int: ...


class _ClosableIterator(Protocol):
    def close(self) -> None: ...


# ---------------------------------------------------------------------------
# Package preflight (the reader's rules; this copy returns every entry)


def _validate_member_name(name: str, label: str) -> None:
    """Refuse a member name that could leave the package; `label` says what the name is."""
    if _reader._unsafe_name(name):
        raise ValueError(f"unsafe {label}: {name!r}")


def _validate_entry_name(name: str) -> None:
    _validate_member_name(name, _ENTRY_LABEL)


def _preflight_package(source_path: _Path, source: zipfile.ZipFile) -> Iterable[zipfile.ZipInfo]:
    """Every entry of a source package that passes every check, in directory order."""
    return _reader._check_package_entries(source_path, source, _validate_entry_name)


_is_story = _reader._is_story
_story_name = _reader._story_name


# ---------------------------------------------------------------------------
# Bounded member streams


class _BoundedReader:
    """A member's decompressed bytes, refused once more than `limit` have come through."""

    __slots__ = ("_stream", "_limit", "_label", "_cancellation", "bytes_read")

    def __init__(
        self,
        stream: _BinaryReader,
        limit: int,
        label: str,
        cancellation: _Cancellation | None,
    ) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_read = 0

    def read(self, size: int = -1) -> bytes:
        raise_if_cancelled(self._cancellation)
        remaining = self._limit - self.bytes_read + 1
        wanted = max(remaining if size < 0 else min(size, remaining), 0)
        chunk = self._stream.read(wanted)
        self.bytes_read += len(chunk)
        if self.bytes_read > self._limit:
            raise ValueError(_OVER_READ.format(label=self._label))
        return chunk


class _BoundedWriter:
    """A member's output, refused before a write would take it past `limit` bytes."""

    __slots__ = ("_stream", "_limit", "_label", "_cancellation", "bytes_written")

    def __init__(
        self,
        stream: _BinaryWriter,
        limit: int,
        label: str,
        cancellation: _Cancellation | None,
    ) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._cancellation = cancellation
        self.bytes_written = 0

    def write(self, data: bytes) -> int:
        raise_if_cancelled(self._cancellation)
        if self.bytes_written + len(data) > self._limit:
            raise ValueError(_OVER_WRITTEN.format(label=self._label))
        written = self._stream.write(data)
        self.bytes_written += written
        return written


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


# ---------------------------------------------------------------------------
# Replacement plans and the plan store


@dataclass(frozen=True, slots=True)
class _ReplacementPlan:
    """What one story paragraph receives in one output.

    Without `range_texts` the target text replaces the runs' text whole. With them (a
    tagged plan) `pieces` holds the target's texts in order, each with the style of the
    range it lies in (None outside every range); a plan read without pieces falls back
    to one text per style and the outside text joined.
    """

    paragraph_index: int
    target_text: str
    range_texts: dict[str, str] | None
    plain_text: str | None
    pieces: tuple[_Piece, ...] | None = None


_CREATE_TABLE = (
    "CREATE TABLE replacements ("
    "locale TEXT NOT NULL, story TEXT NOT NULL, paragraph_index INTEGER NOT NULL, "
    "target_text TEXT NOT NULL, range_texts BLOB, plain_text TEXT, pieces BLOB, "
    "PRIMARY KEY (locale, story, paragraph_index)) WITHOUT ROWID"
)
# Plans held back before one batch insert.
_PUT_BATCH_ROWS = 512
# A row's locale key and story, its paragraph number, and its texts (those not None).
_STORY_KEY = operator.itemgetter(0, 1)
_PARAGRAPH_OF = operator.itemgetter(2)
_ROW_TEXTS = operator.itemgetter(3, 4, 5, 6)
_INSERT_PLAN = "INSERT OR REPLACE INTO replacements VALUES (?, ?, ?, ?, ?, ?, ?)"
_HAS_STORY = "SELECT 1 FROM replacements WHERE locale = ? AND story = ? LIMIT 1"
_SELECT_STORY = (
    "SELECT paragraph_index, target_text, range_texts, plain_text, pieces FROM replacements "
    "WHERE locale = ? AND story = ? ORDER BY paragraph_index"
)
# The source's member names, beside the plans, to find a planned story the source lacks.
_CREATE_MEMBERS = "CREATE TEMP TABLE members (name TEXT PRIMARY KEY) WITHOUT ROWID"
_INSERT_MEMBER = "INSERT OR IGNORE INTO members VALUES (?)"
_MISSING_STORY = "SELECT min(story) FROM replacements WHERE story NOT IN (SELECT name FROM members)"
_SELECT_ALL = "SELECT * FROM replacements ORDER BY locale, story, paragraph_index"
_DROP_MEMBERS = "DROP TABLE temp.members"


# A plan's range texts and pieces as the store holds them, packed: each text its UTF-8
# (lone surrogates passed through) after its byte length, 4 bytes little-endian. Range
# texts: style and text, in order. Pieces: a byte of flags (1 styled, 2 numbered), the
# style when styled, the text, the number (8 bytes little-endian) when numbered. The
# compiled plan rows and rewrite pack and read the same bytes.
_LENGTH = struct.Struct("<I")
_NUMBER = struct.Struct("<q")
_STYLED = 1
_NUMBERED = 2


def _pack_text(out: bytearray, text: str) -> None:
    data = text.encode("utf-8", "surrogatepass")
    out += _LENGTH.pack(len(data))
    out += data


def _pack_range_texts(ranges: Mapping[str, str]) -> bytes:
    out = bytearray()
    for style, text in ranges.items():
        _pack_text(out, style)
        _pack_text(out, text)
    return bytes(out)


def _pack_pieces(pieces: Iterable[_Piece]) -> bytes:
    out = bytearray()
    for piece in pieces:
        style = piece[0]
        numbered = len(piece) > 2
        out.append((_STYLED if style is not None else 0) | (_NUMBERED if numbered else 0))
        if style is not None:
            _pack_text(out, style)
        _pack_text(out, piece[1])
        if numbered:
            out += _NUMBER.pack(piece[2])  # type: ignore[misc]
    return bytes(out)


def _unpack_text(data: bytes, at: int) -> tuple[str, int]:
    """The text packed at `at`, and where the next field begins."""
    (size,) = _LENGTH.unpack_from(data, at)
    at += _LENGTH.size
    end = at + size
    if end > len(data):
        raise ValueError(_BAD_SPOOL_DATA)
    return data[at:end].decode("utf-8", "surrogatepass"), end


def _decode_range_texts(value: bytes | None) -> dict[str, str] | None:
    if value is None:
        return None
    if value.__class__ is not bytes:
        raise ValueError(_BAD_SPOOL_DATA)
    ranges: dict[str, str] = {}
    at = 0
    try:
        while at < len(value):
            style, at = _unpack_text(value, at)
            ranges[style], at = _unpack_text(value, at)
    except (struct.error, UnicodeDecodeError):
        raise ValueError(_BAD_SPOOL_DATA) from None
    return ranges


def _decode_pieces(value: bytes | None) -> tuple[_Piece, ...] | None:
    if value is None:
        return None
    if value.__class__ is not bytes:
        raise ValueError(_BAD_SPOOL_DATA)
    pieces: list[_Piece] = []
    at = 0
    try:
        while at < len(value):
            flags = value[at]
            at += 1
            if flags & ~(_STYLED | _NUMBERED):
                raise ValueError(_BAD_SPOOL_DATA)
            style = None
            if flags & _STYLED:
                style, at = _unpack_text(value, at)
            text, at = _unpack_text(value, at)
            if flags & _NUMBERED:
                (number,) = _NUMBER.unpack_from(value, at)
                at += _NUMBER.size
                pieces.append((style, text, number))
            else:
                pieces.append((style, text))
    except (struct.error, UnicodeDecodeError):
        raise ValueError(_BAD_SPOOL_DATA) from None
    return tuple(pieces)


class _StoryPlans:
    """A story's plans in paragraph order, from the store, each decoded as it is taken.

    `fetch_rows` reads the plans not yet taken in one batch, as stored; they are then
    taken from that batch.
    """

    __slots__ = ("_source", "_rows")

    def __init__(self, rows: Iterable[tuple[Any, ...]]) -> None:
        # A cursor of the database, or the rows held in memory.
        self._source = rows
        self._rows: Iterator[tuple[Any, ...]] = iter(rows)

    def __iter__(self) -> _StoryPlans:
        return self

    def __next__(self) -> _ReplacementPlan:
        # A row held in memory still has its locale key and story first.
        index, text, ranges, plain, pieces = next(self._rows)[-5:]
        return _ReplacementPlan(
            int(index), text, _decode_range_texts(ranges), plain, _decode_pieces(pieces)
        )

    def fetch_rows(self) -> list[tuple[Any, ...]]:
        rows = list(self._rows)
        self._rows = iter(rows)
        return rows

    def close(self) -> None:
        close = getattr(self._source, "close", None)
        if close is not None:
            close()


class _ReplacementStore(AbstractContextManager["_ReplacementStore"]):
    """The plans of one export, per locale key, story and paragraph: in memory up to the
    spool's budget, past it in the spool's private database.

    Leaving the ``with`` block (or `close`) removes the database; a full one is raised
    as the OSError of a full disk naming it.
    """

    __slots__ = ("_spool", "_connection", "_pending", "_held")

    def __init__(self) -> None:
        self._spool = Spool(
            _TEMPORARY_PREFIX, _STORE_FILE, schema=(_CREATE_TABLE,), max_bytes=_MAX_SPOOL_BYTES
        )
        self._connection: sqlite3.Connection | None = None
        self._pending: list[tuple[object, ...]] = []
        # In memory: by (locale key, story), each paragraph's row as it was put.
        self._held: dict[tuple[object, object], dict[object, tuple[object, ...]]] = {}

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._held = {}
        self._pending = []
        self._spool.__exit__(exc_type, exc_value, traceback)

    def put(self, locale: str, story: str, plan: _ReplacementPlan) -> None:
        self.put_row(locale, story, _plan_values(plan))

    def put_row(self, locale: str, story: str, row: tuple[object, ...]) -> None:
        """File a plan's row as `_plan_row` gives it."""
        pending = self._pending
        pending.append((locale, story, *row))
        if len(pending) >= _PUT_BATCH_ROWS:
            self._flush()

    @property
    def pending(self) -> list[tuple[object, ...]]:
        """The rows held back, to which rows are added as `put_row` adds them."""
        return self._pending

    def flush_if_full(self) -> None:
        if len(self._pending) >= _PUT_BATCH_ROWS:
            self._flush()

    def _flush(self) -> None:
        # Rows go in in the order they were put, so a later plan still replaces an earlier one.
        pending = self._pending
        if not pending:
            return
        if self._connection is not None:
            self._connection.executemany(_INSERT_PLAN, pending)
            pending.clear()
            return
        held = self._held
        # Grouped and counted in C loops: consecutive rows mostly share their story.
        for story_key, group in itertools.groupby(pending, _STORY_KEY):
            rows = list(group)
            plans = held.get(story_key)
            if plans is None:
                plans = held[story_key] = {}
            plans.update(zip(map(_PARAGRAPH_OF, rows), rows, strict=True))
        texts = itertools.chain.from_iterable(map(_ROW_TEXTS, pending))
        size = ROW_OVERHEAD_BYTES * len(pending) + sum(map(len, filter(None, texts)))  # type: ignore[arg-type]
        pending.clear()
        if self._spool.charge(size):
            self._spill()

    def _spill(self) -> None:
        """Move the plans held in memory into the database, and go on there."""
        connection = self._spool.database()
        self._connection = connection
        held, self._held = self._held, {}
        connection.executemany(
            _INSERT_PLAN, (row for plans in held.values() for row in plans.values())
        )

    def finish(self) -> None:
        self._flush()
        if self._connection is not None:
            self._connection.commit()

    def rollback(self) -> None:
        self._pending.clear()
        self._held = {}
        if self._connection is not None:
            self._connection.rollback()

    def has_story(self, locale: str, story: str) -> bool:
        if self._connection is None:
            return (locale, story) in self._held
        return self._connection.execute(_HAS_STORY, (locale, story)).fetchone() is not None

    def iter_story(self, locale: str, story: str) -> _StoryPlans:
        if self._connection is None:
            plans = self._held.get((locale, story), {})
            return _StoryPlans(list(map(plans.__getitem__, sorted(plans))))  # type: ignore[type-var]
        return _StoryPlans(self._connection.execute(_SELECT_STORY, (locale, story)))

    def rows(self) -> list[tuple[object, ...]]:
        """Every plan's row as stored, by locale key, story and paragraph."""
        if self._connection is None:
            return sorted(row for plans in self._held.values() for row in plans.values())  # type: ignore[type-var]
        return self._connection.execute(_SELECT_ALL).fetchall()

    def missing_story(self, names: Iterable[str]) -> str | None:
        """The first story, in name order, that has a plan and is not among `names`."""
        connection = self._connection
        if connection is None:
            missing = {story for _, story in self._held} - set(names)
            return min(missing) if missing else None  # type: ignore[type-var,return-value]
        connection.execute(_CREATE_MEMBERS)
        try:
            connection.executemany(_INSERT_MEMBER, ((name,) for name in names))
            row = connection.execute(_MISSING_STORY).fetchone()
        finally:
            connection.execute(_DROP_MEMBERS)
        return None if row is None else row[0]

    def close(self) -> None:
        self._held = {}
        self._spool.close()


class _PlanCursor:
    """A story's plans, handed out by paragraph number in ascending order."""

    __slots__ = ("_plans", "_current", "missed")

    def __init__(self, plans: Iterable[_ReplacementPlan]) -> None:
        self._plans = iter(plans)
        self._current = next(self._plans, None)
        # The first plan whose paragraph the story did not have.
        self.missed: _ReplacementPlan | None = None

    def take(self, paragraph_index: int) -> _ReplacementPlan | None:
        while self._current is not None and self._current.paragraph_index < paragraph_index:
            if self.missed is None:
                self.missed = self._current
            self._current = next(self._plans, None)
        current = self._current
        if current is None or current.paragraph_index > paragraph_index:
            return None
        self._current = next(self._plans, None)
        return current

    def unplaced(self) -> _ReplacementPlan | None:
        """A plan left without its paragraph once the whole story has been walked."""
        return self.missed if self.missed is not None else self._current

    def close(self) -> None:
        _close_iterator(self._plans)


def _placement(unit_id: str, unit: Data) -> tuple[str | None, int | None]:
    """The story member and paragraph number of a unit, from its story extension or its id.

    The reader's ids are 'Story_<id>:p<number>' for the member 'Stories/Story_<id>.xml', so a
    unit read back from an exchange file that kept only its id is still placed.
    """
    story = unit.extensions.get("story", "")
    if not isinstance(story, str) or not story:
        name, colon, _ = unit_id.partition(":")
        if not colon or not name.startswith(_STORY_NAME_PREFIX) or "/" in name:
            return None, None
        story = _STORIES_DIRECTORY + name + _STORY_SUFFIX
    return story, _paragraph_index(unit_id, story)


def _unplaceable(unit_id: str, reason: str) -> ValueError:
    return ValueError(_UNPLACEABLE.format(unit_id=unit_id, reason=reason))


def _paragraph_index(unit_id: str, story: str) -> int | None:
    """The paragraph number of a unit id of `story`, or None when it is not one."""
    prefix = _story_name(story) + ":p"
    if not unit_id.startswith(prefix):
        return None
    rest = unit_id[len(prefix) :]
    if not rest or not rest.isascii() or not rest.isdigit():
        return None
    number = int(rest)
    return number if number < _MAX_TRANSLATION_UNITS else None


def _source_range_numbers(tags: Tags) -> tuple[dict[str, int], dict[str, int]]:
    """The number of each opening code among the source's, by its key and by its id.

    The reader makes one pair of codes per styled run with text, in run order, so the
    n-th opening code of the source stands for the n-th such run of the paragraph.
    """
    by_ref: dict[str, int] = {}
    by_id: dict[str, int] = {}
    tag_map = tags.source_tag_map
    for part in tags.source_parts:
        if not isinstance(part, CodePart):
            continue
        tag = tag_map.get(part.ref)
        # A TieType is a str of its value.
        if tag is None or not tag.type.endswith(".open"):
            continue
        number = len(by_ref)
        by_ref.setdefault(part.ref, number)
        if tag.id:
            by_id.setdefault(tag.id, number)
    return by_ref, by_id


def _split_target(tags: Tags) -> tuple[dict[str, str], str | None, tuple[_Piece, ...]]:
    """The target of a tagged unit in one pass over its parts: the text of each styled
    range, the text outside them (None when none), and its pieces.

    The pieces are the target's texts in order, each with the style of its range (None
    outside) and, where known, the number of the source range its opening code stands
    for. Codes that neither open nor close a range, and unknown ones, are passed over.
    """
    by_ref, by_id = _source_range_numbers(tags)
    tag_map = tags.target_tag_map
    ranges: dict[str, str] = {}
    outside: list[str] | None = None
    pieces: list[_Piece] = []
    style: str | None = None
    number: int | None = None
    stretch: list[str] = []
    for part in tags.target_parts:
        if isinstance(part, TextPart):
            stretch.append(part.value)
            if style is None:
                if outside is None:
                    outside = []
                outside.append(part.value)
            continue
        if not isinstance(part, CodePart):
            continue
        tag = tag_map.get(part.ref)
        if tag is None:
            continue
        kind = tag.type
        if kind.endswith(".open"):
            opened = by_ref.get(part.ref)
            if opened is None and tag.id:
                opened = by_id.get(tag.id)
            following: str | None = tag.attributes.get("style", "")
        elif kind.endswith(".close"):
            opened = following = None
        else:
            continue
        text = "".join(stretch)
        stretch.clear()
        if style is not None:
            ranges[style] = text
        if text:
            pieces.append((style, text) if number is None else (style, text, number))
        style, number = following, opened
    text = "".join(stretch)
    if style is not None:
        ranges[style] = text
    if text:
        pieces.append((style, text) if number is None else (style, text, number))
    return ranges, None if outside is None else "".join(outside), tuple(pieces)


def _tagged_replacement_texts(unit: Data) -> tuple[dict[str, str], str | None]:
    """The target text of each styled range, and the text outside them (None when none)."""
    if unit.tags is None:
        return {}, None
    ranges, outside, _ = _split_target(unit.tags)
    return ranges, outside


def _target_pieces(unit: Data) -> tuple[_Piece, ...]:
    """The target's texts in order, each with the style of its range (None outside)."""
    return () if unit.tags is None else _split_target(unit.tags)[2]


def _replacement_plan(paragraph_index: int, unit: Data) -> _ReplacementPlan:
    text = unit.target or ""
    tags = unit.tags
    if tags is not None and tags.target_parts:
        ranges, plain, pieces = _split_target(tags)
        return _ReplacementPlan(paragraph_index, text, ranges, plain, pieces)
    return _ReplacementPlan(paragraph_index, text, None, None)


def _plan_values(plan: _ReplacementPlan) -> tuple[object, ...]:
    ranges = plan.range_texts
    pieces = plan.pieces
    return (
        plan.paragraph_index,
        plan.target_text,
        None if ranges is None else _pack_range_texts(ranges),
        plan.plain_text,
        None if pieces is None else _pack_pieces(pieces),
    )


# The compiled plan rows, loaded at the first plan; None in a build without them.
_UNLOADED: Any = object()
_plan_maker: Any = _UNLOADED
_native_plan_row: Any = None


_native_spooler: Any = None
_native_spool_units: Any = None


def _load_plan_maker() -> None:
    global _plan_maker, _native_plan_row, _native_spooler, _native_spool_units
    if _plan_maker is not _UNLOADED:
        return
    try:
        from movra._movra_native import (  # type: ignore[attr-defined]
            idml_plan_maker,
            idml_plan_row,
            idml_spool_units,
            idml_spooler,
        )
    except ImportError:
        _plan_maker = None
    else:
        _plan_maker, _native_plan_row = idml_plan_maker(), idml_plan_row
        _native_spooler, _native_spool_units = idml_spooler, idml_spool_units


def _plan_row(paragraph_index: int, unit: Data) -> tuple[object, ...]:
    """The spool row of a unit's plan: paragraph number, target text, range texts (packed),
    plain text, pieces (packed); the compiled one where it takes the unit."""
    _load_plan_maker()
    if _plan_maker is not None:
        row = _native_plan_row(_plan_maker, paragraph_index, unit)
        if row is not None:
            return row  # type: ignore[no-any-return]
    return _plan_values(_replacement_plan(paragraph_index, unit))


def _story_name_from_units(units: Mapping[str, Data]) -> str:
    for key in units:
        return key.split(":", 1)[0]
    return ""


def _document_items(document: Structure) -> Iterator[Any]:
    """The document's items as it gives them; each goes through `_range_coded` before
    it is filed."""
    if isinstance(document, BaseStructure):
        return iter(document.data.items())
    return iter(document.items)


_RANGE_MARKUP = "<CharacterStyleRange"


def _range_coded(item: Any) -> Any:
    """The item, its unit's translation holding its ranges as markup read back into
    codes (`_range_codes`)."""
    if isinstance(item, tuple) and len(item) == 2 and item[1].__class__ is Data:
        unit = _range_codes(item[1])
        if unit is not item[1]:
            return (item[0], unit)
    return item


def _range_codes(unit: Data) -> Data:
    """``unit``, or a copy whose translations written as text have the codes they hold.

    A unit read with its codes as tags whose translation was set as text in the same
    tags gets the source's codes where the text holds them; a unit of a text format
    (PO, CSV...) that holds its ranges as `<CharacterStyleRange style="...">` markup
    gets a code for each, with its style.
    """
    tags = unit.tags
    if tags is not None and tags.source_tag_map:
        if (unit.target is not None and not tags.target_parts) or any(
            entry.__class__ is TargetData and entry.tags is None and entry.text
            for entry in unit.targets.values()
        ):
            return _unrendered(unit)[0]
        return unit
    target = unit.target
    if not (target is not None and _RANGE_MARKUP in target) and not any(
        entry.__class__ is TargetData and entry.text and _RANGE_MARKUP in entry.text
        for entry in unit.targets.values()
    ):
        return unit
    marked = with_markup_codes(unit, TagSyntax.IDML)
    if marked is unit:
        return unit
    maps = [] if marked.tags is None else [marked.tags.source_tag_map, marked.tags.target_tag_map]
    maps.extend(entry.tags.tag_map for entry in marked.targets.values() if entry.tags is not None)
    for tag_map in maps:
        for tie in tag_map.values():
            if tie.original_text and tie.original_name == "CharacterStyleRange":
                element = markup_tag(tie.original_text)
                if element is not None and "style" in element[2]:
                    tie.attributes = {**tie.attributes, "style": element[2]["style"]}
    return marked


_TOKEN_KEY = "movra.placeholder.token"


def _has_projected_codes(unit: Data) -> bool:
    """Whether the unit holds a code that projection made of a placeholder or inline tag."""
    tags = unit.tags
    if tags is None:
        return False
    for tag_map in (tags.source_tag_map, tags.target_tag_map):
        for tie in tag_map.values():
            if _TOKEN_KEY in tie.attributes:
                return True
    return False


def _parts_text(parts: list[SegmentPart], tag_map: Mapping[str, TieData]) -> str:
    pieces = []
    for part in parts:
        if isinstance(part, TextPart):
            pieces.append(part.value)
        elif isinstance(part, CodePart):
            tag = tag_map.get(part.ref)
            pieces.append("" if tag is None else tag.attributes.get(_TOKEN_KEY, ""))
    return "".join(pieces)


def _with_token_texts(unit: Data) -> Data:
    """The unit with texts that its parts reproduce, for the placeholder step.

    A unit read with its codes written as tags holds those tags in its texts, where the
    placeholder step expects each code's token; the parts are what the writer places.
    """
    tags = unit.tags
    if tags is None:
        return unit
    source = _parts_text(tags.source_parts, tags.source_tag_map) if tags.source_parts else None
    target = _parts_text(tags.target_parts, tags.target_tag_map) if tags.target_parts else None
    if (source is None or source == unit.source) and (target is None or target == unit.target):
        return unit
    copied = copy.copy(unit)
    if source is not None:
        copied.source = source
    if target is not None:
        copied.target = target
    return copied


def _selected_entry(unit: Data, locale: str | None) -> TargetData | None:
    """The translation the one output takes from `targets`, or None for the unit's own.

    The selected locale's entry; without a selected locale, the only entry.
    """
    if locale is not None:
        return unit.targets.get(locale)
    if len(unit.targets) == 1:
        return next(iter(unit.targets.values()))
    return None


_END: Any = object()
# What the compiled walk reports: the source ran out, it stopped to let the rows be
# filed (or at the unit limit), or it handed back a unit it does not take.
_SPOOL_EXHAUSTED = 0
_SPOOL_PAUSED = 1


def _compiled_spooler(
    per_locale: bool,
    resolve_placeholders: bool,
    source: tuple[str, _Path] | None,
    selected_locale: str | None,
    cancellation: _Cancellation | None,
) -> Any:
    """The compiled walk's state for one spool, or None where the loop body takes every unit:
    per-locale outputs, a cancellation other than an Event, a build without it."""
    _load_plan_maker()
    if _plan_maker is None or per_locale:
        return None
    if cancellation is not None and type(cancellation) is not threading.Event:
        return None
    if selected_locale is not None and type(selected_locale) is not str:
        return None
    fingerprint = None if source is None else source[0]
    if fingerprint is not None and type(fingerprint) is not str:
        return None
    return _native_spooler(
        _resolved,
        resolve_placeholders,
        fingerprint,
        selected_locale,
        _SINGLE_TARGET_KEY,
        None if cancellation is None else cancellation.is_set,
        _PUT_BATCH_ROWS,
        copy.copy,
        _resolved_runs,
        _range_codes,
    )


def _spool_replacements(
    document: Structure,
    store: _ReplacementStore,
    locale_keys: tuple[str, ...],
    *,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
    source: tuple[str, _Path] | None = None,
) -> None:
    """File the plan of every translated paragraph of every output in `store`, in one walk.

    A translated unit that names no story paragraph fails the export, and so does a unit
    read from another package than `source` (its fingerprint and path).
    """
    items = _document_items(document)
    # The walk makes many short-lived objects and no cycles, and reading a held unit's
    # codes builds them: collections would walk the whole document again and again.
    try:
        with paused_collector():
            _spool_items(
                document,
                items,
                store,
                locale_keys,
                resolve_placeholders=resolve_placeholders,
                cancellation=cancellation,
                source=source,
            )
    finally:
        _close_iterator(items)


def _spool_items(
    document: Structure,
    items: Iterator[Any],
    store: _ReplacementStore,
    locale_keys: tuple[str, ...],
    *,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
    source: tuple[str, _Path] | None,
) -> None:
    prepare = resolve_data if resolve_placeholders else literalize_data
    per_locale = locale_keys != (_SINGLE_TARGET_KEY,)
    target_locales = document.target_locales
    if len(target_locales) > _MAX_TARGET_LOCALES:
        raise ValueError(_TOO_MANY_LOCALES)
    distinct = list(dict.fromkeys(target_locales))
    only_locale = distinct[0] if len(distinct) == 1 else None
    selected_locale = document.target_locale
    spooler = _compiled_spooler(
        per_locale, resolve_placeholders, source, selected_locale, cancellation
    )
    try:
        count = 0
        checked_story = None
        while True:
            if spooler is not None and count < _MAX_TRANSLATION_UNITS:
                # The compiled walk files the units it takes and hands back the first
                # one it does not, its range codes read, which the loop body below
                # then takes.
                taken, state, item = _native_spool_units(
                    spooler, items, store.pending, checked_story, _MAX_TRANSLATION_UNITS - count
                )
                count += taken
                if state == _SPOOL_EXHAUSTED:
                    break
                store.flush_if_full()
                if state == _SPOOL_PAUSED:
                    continue
            else:
                item = next(items, _END)
                if item is _END:
                    break
                item = _range_coded(item)
            unit_id, unit = item
            raise_if_cancelled(cancellation)
            count += 1
            if count > _MAX_TRANSLATION_UNITS:
                raise ValueError(_TOO_MANY_UNITS.format(limit=_MAX_TRANSLATION_UNITS))
            if len(unit_id.encode("utf-8", "surrogatepass")) > _MAX_UNIT_ID_BYTES:
                raise ValueError(_UNIT_ID_TOO_LONG)
            if source is not None:
                check_same_source(
                    unit.extensions, source[0], label="IDML", unit_id=unit_id, path=source[1]
                )
            story, paragraph = _placement(unit_id, unit)
            if story is not None and story != checked_story:
                _validate_member_name(story, _STORY_PATH_LABEL)
                checked_story = story
            for key in locale_keys:
                seen = unit
                if not per_locale:
                    entry = _selected_entry(unit, selected_locale)
                    if entry is not None:
                        seen = _clone_for_target(unit, entry, keep_legacy=False)
                else:
                    keep = (
                        only_locale is not None and unit.target is not None and key == only_locale
                    )
                    seen = _clone_for_target(unit, unit.targets.get(key), keep_legacy=keep)
                if not seen.target:
                    continue
                if story is None or paragraph is None:
                    raise _unplaceable(unit_id, _NO_PLACE)
                # Without projected codes the placeholder step leaves the unit as it is.
                if _has_projected_codes(seen):
                    tokens = _with_token_texts(seen)
                    # The compiled preparation where it takes the unit, the engine's
                    # otherwise: the same unit either way.
                    prepared = _resolved(tokens, resolve_placeholders)
                    seen = prepare(tokens) if prepared is None else prepared
                store.put_row(key, story, _plan_row(paragraph, seen))
        store.finish()
    except BaseException:
        store.rollback()
        raise


# ---------------------------------------------------------------------------
# Replacing the text of one paragraph


def _local_name(tag: object) -> str:
    if isinstance(tag, bytes):
        tag = tag.decode("utf-8")
    if not isinstance(tag, str):
        return ""
    close = tag.find("}")
    return tag if close < 0 else tag[close + 1 :]


def _element_local_name(element: Any) -> str:
    return _local_name(getattr(element, "tag", ""))


def _apply_plan(psr: Any, plan: _ReplacementPlan) -> None:
    _apply_to(_reader._paragraphs(psr)[-1], plan)


def _apply_to(paragraph: _reader._Paragraph, plan: _ReplacementPlan) -> None:
    runs = paragraph.runs
    if not runs:
        return
    element = paragraph.element
    if plan.range_texts is None:
        _distribute(runs, plan.target_text, element)
    elif plan.pieces is not None:
        _replace_with_pieces(runs, plan.pieces, element)
    else:
        _replace_with_tagged_texts(runs, plan.range_texts, plan.plain_text, element)


def _unit_paragraphs(element: Any) -> list[_reader._Paragraph]:
    """The paragraphs of a subtree that the reader turns into units, in the reader's order."""
    return [paragraph for paragraph in _reader._paragraphs(element) if paragraph.yields_unit()]


def _apply_plans(element: Any, paragraph_index: int, plans: _PlanCursor) -> int:
    """Apply the plans of the paragraphs in `element`; the counter for the next element."""
    return _apply_to_paragraphs(_reader._paragraphs(element), paragraph_index, plans)


def _apply_to_paragraphs(
    paragraphs: list[_reader._Paragraph], paragraph_index: int, plans: _PlanCursor
) -> int:
    """Number the paragraphs that yield a unit, in their order, and apply their plans."""
    planned = []
    for paragraph in paragraphs:
        if not paragraph.yields_unit():
            continue
        plan = plans.take(paragraph_index)
        paragraph_index += 1
        if plan is not None:
            planned.append((paragraph, plan))
    # Numbered on the tree as the reader saw it, then changed.
    for paragraph, plan in planned:
        _apply_to(paragraph, plan)
    return paragraph_index


def _apply_translations(
    root: Any, units: Mapping[str, Data], *, resolve_placeholders: bool
) -> None:
    """Apply a story's units to its parsed tree, each to the paragraph its id numbers."""
    story = _story_name_from_units(units)
    prepare = resolve_data if resolve_placeholders else literalize_data
    planned = []
    for number, paragraph in enumerate(_unit_paragraphs(root)):
        unit = units.get(f"{story}:p{number}")
        if unit is not None and isinstance(unit.target, str) and unit.target:
            planned.append((paragraph, prepare(unit)))
    for paragraph, unit in planned:
        _replace_in(paragraph.runs, unit, paragraph.element)


def _replace_paragraph_text(psr: Any, unit: Data) -> None:
    _replace_in(_reader._paragraphs(psr)[-1].runs, unit, psr)


def _distribute_text(char_ranges: list[Any], text: str) -> None:
    _distribute(_as_runs(char_ranges), text)


def _set_content_text(csr: Any, text: str) -> None:
    """The run's first Content of its own gets `text`, every later one the empty text."""
    _distribute(_as_runs([csr]), text)


def _replace_with_tagged_parts(char_ranges: list[Any], unit: Data) -> None:
    _replace_with_pieces(_as_runs(char_ranges), _target_pieces(unit))


def _replace_in(runs: list[_reader._Run], unit: Data, paragraph: Any = None) -> None:
    if not runs:
        return
    if unit.tags is not None and unit.tags.target_parts:
        _replace_with_pieces(runs, _target_pieces(unit), paragraph)
    else:
        _distribute(runs, unit.target or "", paragraph)


# ---------------------------------------------------------------------------
# Story rewriting


def _clear_written_element(element: Any) -> None:
    """Release a written child of the root and every node before it."""
    parent = element.getparent()
    # The trailing text stays in place: the parser may still be adding to it.
    element.clear(keep_tail=True)
    if parent is not None:
        while element.getprevious() is not None:
            del parent[0]


def _detached(node: Any) -> Any:
    """A copy of a comment or instruction beside the root, alone in its own tree: lxml
    serialises a node beside the root in time of the root's siblings."""
    return copy.copy(node)


def _stream_rewrite_story(
    source: _BinaryReader,
    target: _BinaryWriter,
    plans: _PlanCursor,
    cancellation: _Cancellation | None,
) -> None:
    """Stream one story from `source` to `target`, its planned paragraphs replaced."""
    # Element ends only: a direct child of the root is known by its parent, and the root
    # by being the tree's root once its first node is parsed. A comment or instruction
    # without a parent lies before or after the root and is written there.
    events = iterparse_safe(source, ("end", "comment", "pi"))  # type: ignore[arg-type]
    before = []
    root = None
    for first in events:
        node = first[1]
        if first[0] != "end" and node.getparent() is None:
            before.append(_detached(node))
            continue
        root = node.getroottree().getroot()
        break
    if root is None:
        raise ValueError(_NO_ROOT)
    attributes = dict(root.attrib)
    namespaces = dict(root.nsmap)
    paragraph_index = 0
    closed = False
    root_text_written = False
    after = []
    # A written top-level node whose trailing text may not be parsed yet.
    pending = None
    with xml_writer(target) as writer:
        writer.write_declaration()
        for node in before:
            writer.write(node, with_tail=False)
        with writer.element(root.tag, attributes, nsmap=namespaces):
            for event, node in itertools.chain((first,), events):
                if cancellation is not None:
                    raise_if_cancelled(cancellation)
                if closed:
                    if event != "end" and node.getparent() is None:
                        after.append(_detached(node))
                    continue
                if node is root:
                    closed = True
                    if not root_text_written and root.text:
                        writer.write(root.text)
                        root_text_written = True
                    if pending is not None and pending.tail:
                        writer.write(pending.tail)
                    pending = None
                    continue
                if node.getparent() is not root:
                    continue
                # A direct child of the root: an element, a comment or an instruction.
                if not root_text_written:
                    if root.text:
                        writer.write(root.text)
                    root_text_written = True
                if pending is not None:
                    if pending.tail:
                        writer.write(pending.tail)
                    pending = None
                if event == "end":
                    paragraph_index = _apply_plans(node, paragraph_index, plans)
                    writer.write(node, with_tail=False)
                    _clear_written_element(node)
                else:
                    writer.write(node, with_tail=False)
                pending = node
    if not closed:
        raise ValueError(_UNCLOSED_ROOT)
    # The writer takes nothing once the root is closed; these serialise as it would.
    for node in after:
        target.write(node_bytes(node))


# The compiled rewrite, loaded at the first story; None in a build without it.
_native_rewriter: Any = _UNLOADED


def _native_rewrite(story: bytes, rows: list[tuple[Any, ...]]) -> bytes | None:
    """The story rewritten with its stored plans by the compiled rewrite, or None where it
    leaves the story to lxml (which then writes it, or raises its own error)."""
    global _native_rewriter
    if _native_rewriter is _UNLOADED:
        try:
            from movra._movra_native import idml_story_rewrite  # type: ignore[attr-defined]
        except ImportError:
            _native_rewriter = None
        else:
            _native_rewriter = idml_story_rewrite
    if _native_rewriter is None:
        return None
    return _native_rewriter(story, rows)  # type: ignore[no-any-return]


@contextmanager
def _output_member(
    target: zipfile.ZipFile, info: zipfile.ZipInfo, force_zip64: bool
) -> Iterator[IO[bytes]]:
    """A member of `target` described by a copy of the source record `info`."""
    record = copy.copy(info)
    record.extra = _without_zip64_extra(info.extra)
    with target.open(record, "w", force_zip64=force_zip64) as stream:
        # zipfile gives an entry without attributes its own when it opens it.
        record.external_attr = info.external_attr
        yield stream


def _without_zip64_extra(extra: bytes) -> bytes:
    """The extra field without its ZIP64 records: the writer adds its own when needed."""
    kept = []
    position = 0
    while position + 4 <= len(extra):
        header_id, size = struct.unpack_from("<HH", extra, position)
        end = position + 4 + size
        if end > len(extra):
            break
        if header_id != _ZIP64_EXTRA_ID:
            kept.append(extra[position:end])
        position = end
    kept.append(extra[position:])
    return b"".join(kept)


def _rewrite_story_member(
    source: zipfile.ZipFile,
    target: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    store: _ReplacementStore,
    locale: str,
    cancellation: _Cancellation | None,
) -> None:
    name = info.filename
    with (
        source.open(info, "r") as member,
        _output_member(target, info, info.file_size >= _FORCE_ZIP64_BYTES) as output,
    ):
        reader = _BoundedReader(member, min(info.file_size, _MAX_STORY_BYTES), name, cancellation)
        writer = _BoundedWriter(output, _MAX_OUTPUT_STORY_BYTES, name, cancellation)
        story_plans = store.iter_story(locale, name)
        story: _BinaryReader = reader
        written = None
        if info.file_size <= _reader._MAX_WALKED_STORY_BYTES and isinstance(
            story_plans, _StoryPlans
        ):
            # Held whole: the compiled rewrite takes the stories it settles, lxml the rest.
            rows = story_plans.fetch_rows()
            plans = _PlanCursor(story_plans)
            data = reader.read()
            written = _native_rewrite(data, rows)
            story = io.BytesIO(data)
        else:
            plans = _PlanCursor(story_plans)
        try:
            if written is not None:
                writer.write(written)
                unplaced = None
            else:
                _stream_rewrite_story(story, writer, plans, cancellation)
                unplaced = plans.unplaced()
        finally:
            plans.close()
        if unplaced is not None:
            number = unplaced.paragraph_index
            unit_id = f"{_story_name(name)}:p{number}"
            raise _unplaceable(unit_id, _NO_PARAGRAPH.format(story=name, number=number))
        if reader.bytes_read != info.file_size:
            raise ValueError(_STORY_SIZE_MISMATCH.format(name=name))


# ---------------------------------------------------------------------------
# Outputs and package writing


def _has_suffix(component: str) -> bool:
    dot = component.rfind(".")
    return 0 < dot < len(component) - 1


def _resolve_outputs(document: Structure, output_path: _Path) -> tuple[tuple[str, _Path], ...]:
    """(locale key, output path) of every package to write, in writing order."""
    target_locales = document.target_locales
    if document.target_locale is not None or not target_locales:
        return ((_SINGLE_TARGET_KEY, output_path),)
    if _has_suffix(PurePath(os.fspath(output_path)).name):
        raise ValueError(_selected_locale_message(_NEEDS_SELECTED, output_path, target_locales))
    if len(target_locales) > _MAX_TARGET_LOCALES:
        raise ValueError(_TOO_MANY_LOCALES)
    try:
        names = locale_output_names(list(dict.fromkeys(target_locales)), suffix=".idml")
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError(_COLLIDING_NAMES) from None
        raise ValueError(_UNSAFE_LOCALE.format(locale=error.locale)) from None
    return tuple((locale, os.path.join(output_path, name)) for locale, name in names)


def _stage_in_place_source(
    source_path: _Path,
    outputs: tuple[tuple[str, _Path], ...],
    temporary_directory: str,
    cancellation: _Cancellation | None,
) -> _Path:
    """The path to read the source from: a private copy when an output would replace it."""
    resolved = Path(source_path).resolve()
    if all(Path(output).resolve() != resolved for _, output in outputs):
        return source_path
    if os.path.getsize(source_path) > _MAX_COMPRESSED_BYTES:
        raise ValueError(_TOO_LARGE_PACKAGE)
    staged = os.path.join(temporary_directory, _STAGED_SOURCE)
    total = 0
    with open(source_path, "rb") as reader, open(staged, "xb") as writer:
        while True:
            raise_if_cancelled(cancellation)
            chunk = reader.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            total += len(chunk)
            if total > _MAX_COMPRESSED_BYTES:
                raise ValueError(_TOO_LARGE_PACKAGE)
            writer.write(chunk)
    return staged


def _copy_member(
    source: zipfile.ZipFile,
    target: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    cancellation: _Cancellation | None,
) -> None:
    """Copy one member with its record and exactly its declared content."""
    if info.is_dir():
        with _output_member(target, info, False):
            return
    name = info.filename
    with (
        source.open(info, "r") as member,
        _output_member(target, info, info.file_size >= _FORCE_ZIP64_BYTES) as output,
    ):
        total = 0
        while True:
            raise_if_cancelled(cancellation)
            chunk = member.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            total += len(chunk)
            if total > info.file_size or total > _MAX_MEMBER_BYTES:
                raise ValueError(_OVER_DECLARED.format(name=name))
            output.write(chunk)
        if total != info.file_size:
            raise ValueError(_SIZE_MISMATCH.format(name=name))


def _write_package(
    source: zipfile.ZipFile,
    infos: Iterable[zipfile.ZipInfo],
    output_path: _Path,
    store: _ReplacementStore,
    locale: str,
    cancellation: _Cancellation | None,
) -> None:
    import zipfile

    from movra.io.zip_entries import compact_writer

    with atomic_output_path(output_path, "w+b", cancellation=cancellation) as stream:  # type: ignore[arg-type]
        with zipfile.ZipFile(stream, "w", allowZip64=True) as target:
            compact_writer(target)
            target.comment = source.comment
            for info in infos:
                raise_if_cancelled(cancellation)
                if _is_story(info.filename) and store.has_story(locale, info.filename):
                    _rewrite_story_member(source, target, info, store, locale, cancellation)
                else:
                    _copy_member(source, target, info, cancellation)


def _check_stories(
    infos: Iterable[zipfile.ZipInfo],
    store: _ReplacementStore,
    locale_keys: tuple[str, ...],
) -> None:
    """Fail before any package is written when a planned story is not in the source."""
    story = store.missing_story(info.filename for info in infos)
    if story is None:
        return
    for key in locale_keys:
        for plan in store.iter_story(key, story):
            unit_id = f"{_story_name(story)}:p{plan.paragraph_index}"
            raise _unplaceable(unit_id, _NO_STORY.format(story=story))
    raise _unplaceable(story, _NO_STORY.format(story=story))


def _open_source(path: _Path) -> zipfile.ZipFile:
    """The source package open for reading, its entry count checked before `zipfile` reads it.

    Every member is visited once per output, from records kept packed.
    """
    from movra.io.zip_entries import open_packed

    _reader._check_package_size(path)
    stream = open(path, "rb")
    try:
        _reader._check_entry_count(stream)
        return open_packed(stream)
    except BaseException:
        stream.close()
        raise


def _export_idml(
    document: Structure,
    filepath: _Path,
    source_idml: _Path,
    *,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    import shutil

    outputs = _resolve_outputs(document, filepath)
    locale_keys = tuple(key for key, _ in outputs)
    from movra.io.leftovers import spool_directory
    from movra.io.zip_entries import naming_zip_damage

    directory = spool_directory(_TEMPORARY_PREFIX)
    try:
        with naming_zip_damage(source_idml, "IDML"):
            source_path = _stage_in_place_source(source_idml, outputs, directory, cancellation)
            source = _open_source(source_path)
            try:
                infos = _preflight_package(source_path, source)
                fingerprint = file_fingerprint(source_path)
                check_exchange_source(
                    document.extensions, fingerprint, label="IDML", path=source_idml
                )
                with _ReplacementStore() as store:
                    _spool_replacements(
                        document,
                        store,
                        locale_keys,
                        resolve_placeholders=resolve_placeholders,
                        cancellation=cancellation,
                        source=(fingerprint, source_idml),
                    )
                    raise_if_cancelled(cancellation)
                    _check_stories(infos, store, locale_keys)
                    for locale, output_path in outputs:
                        raise_if_cancelled(cancellation)
                        _write_package(source, infos, output_path, store, locale, cancellation)
            finally:
                _close_source(source)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def _close_source(source: zipfile.ZipFile) -> None:
    stream = source.fp
    try:
        source.close()
    finally:
        if stream is not None:
            stream.close()


def _check_arguments(
    document: object, filepath: object, source_idml: object, resolve_placeholders: object
) -> None:
    if not isinstance(document, (BaseStructure, StreamingStructure)):
        raise TypeError(
            _ARG_TYPE.format(
                name="document",
                expected="BaseStructure or StreamingStructure",
                got=type(document).__name__,
            )
        )
    for name, value in (("filepath", filepath), ("source_idml", source_idml)):
        if not isinstance(value, (str, os.PathLike)):
            raise TypeError(
                _ARG_TYPE.format(name=name, expected="a path", got=type(value).__name__)
            )
    if type(resolve_placeholders) is not bool:
        raise TypeError(
            _ARG_TYPE.format(
                name="resolve_placeholders",
                expected="bool",
                got=type(resolve_placeholders).__name__,
            )
        )


def export_idml(
    document: Structure,
    filepath: _Path,
    source_idml: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the translations of ``document`` into copies of the package ``source_idml``.

    With no selected target locale and several target locales, ``filepath`` is a
    directory (a path without suffix) that receives one package per locale.
    """
    _check_arguments(document, filepath, source_idml, resolve_placeholders)
    _export_idml(
        document,
        filepath,
        source_idml,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def export_idml_async(
    document: Structure,
    filepath: _Path,
    source_idml: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `export_idml`, on a worker thread; cancelling stops it at its next check.

    Packages published before the cancellation stay; the current one is left unwritten.
    """
    _check_arguments(document, filepath, source_idml, resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        _export_idml(
            document,
            filepath,
            source_idml,
            resolve_placeholders=resolve_placeholders,
            cancellation=cancellation,
        )

    return run_cancellable_export(worker)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "shutil": ("shutil", None),
        "sqlite3": ("sqlite3", None),
        "zipfile": ("zipfile", None),
    },
)
