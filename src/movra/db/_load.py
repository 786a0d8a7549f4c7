"""Load machinery under ``TranslationMemory``: batches, staging by COPY, the merge, the planner."""

from __future__ import annotations

import asyncio
import contextvars
import copy
import json
import time
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any

import psycopg
from psycopg import sql
from psycopg.types.json import Jsonb

from movra._progress import Progress
from movra.core.logger import logger
from movra.data.structure import BaseStructure, StreamingStructure
from movra.db._calls import check_bool, check_int, check_storable_text, check_str
from movra.db.models import (
    CommentInsertRow,
    JsonDict,
    LoadStats,
    PartInsertRow,
    SerializedUnit,
    TagInsertRow,
    UnitInsertRow,
)
from movra.db.queries import (
    COUNT_MAPPED_UNITS_QUERY,
    DELETE_MAPPED_COMMENTS_QUERY,
    DELETE_MAPPED_PARTS_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    DELETE_MAPPED_TAGS_QUERY,
    DELETE_STAGED_IDENTITY_DUPLICATES_QUERY,
    FLUSH_MATCH_KEY_INDEXES_QUERY,
    INSERT_COMMENTS_QUERY,
    INSERT_MATCH_KEYS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_TAGS_QUERY,
    MAP_EXISTING_UNTRANSLATED_QUERY,
    MAP_LOADED_UNITS_QUERY,
    RECORD_STORED_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    UPSERT_UNITS_QUERY,
)
from movra.db.schema import (
    CREATE_TEMP_COMMENTS,
    CREATE_TEMP_PARTS,
    CREATE_TEMP_STORED,
    CREATE_TEMP_TAGS,
    CREATE_TEMP_UNIT_MAP,
    CREATE_TEMP_UNITS,
    partition_name_for_locale,
)
from movra.db.serialization import (
    PLURAL_EXTENSIONS_KEY,
    RESERVED_EXTENSION_KEYS,
    UNIT_SURROGATE,
    iter_serialized_units,
)

if TYPE_CHECKING:
    from movra.db.operations import TranslationMemory

Structure = BaseStructure | StreamingStructure

Connection = psycopg.AsyncConnection[tuple[Any, ...]]

_COPY_UNITS = (
    "COPY tmp_movra_units (load_id, id, unit_key, source_text, source_match_text, "
    "placeholder_signature, placeholder_index_version, target_text, source_locale, "
    "target_locale, status, previous_source, next_source, project, domain, usage_count, "
    "plural_variant, plural_count, plural_category, extensions) FROM STDIN"
)

_DEFAULT_LOAD_BATCH_BYTES = 16777216

_COMPACT_JSON_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))

_COPY_TAGS = (
    "COPY tmp_movra_tags (load_id, source_locale, tag_id, tag_type, position, tag_order, "
    "attribute_data, pair_id, original_name, original_text, attributes, is_source) FROM STDIN"
)

_COPY_PARTS = (
    "COPY tmp_movra_parts (load_id, source_locale, is_source, position, part_type, value) "
    "FROM STDIN"
)

_COPY_COMMENTS = (
    "COPY tmp_movra_comments (load_id, source_locale, context, timestamp, context_key, "
    "system, project, creator_id, extensions) FROM STDIN"
)

_PARTITION_DDL = "CREATE TABLE IF NOT EXISTS {} PARTITION OF translation_units FOR VALUES IN ({})"
# Recorded, and the table exists: the recorded name is the one this locale gets.
_PARTITION_KNOWN = (
    "SELECT EXISTS (SELECT 1 FROM _movra_meta WHERE key = %s AND value = %s)"
    " AND to_regclass(quote_ident(%s)) IS NOT NULL"
)
_PARTITION_LOCK_TIMEOUT = "SET LOCAL lock_timeout = '200ms'"
_PARTITION_RETRY_SECONDS = 0.05
_PARTITION_RETRY_MAX_SECONDS = 1.0
# Loads of one source locale run one at a time, in both layouts: the lock is taken
# first in the load's transaction and held to its end. The seed keeps the keys
# apart from other users of advisory locks.
_LOAD_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended(%s, 7302377861))"
_PARTITION_RECORD = (
    "INSERT INTO _movra_meta (key, value) VALUES (%s, %s) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"
)
_TRUNCATE_STAGING = (
    "TRUNCATE tmp_movra_units, tmp_movra_tags, tmp_movra_parts, tmp_movra_comments, "
    "tmp_movra_unit_map"
)
_STORED_SIZE = (
    "SELECT reltuples, relpages, pg_relation_size(oid) / current_setting('block_size')::int"
    " FROM pg_class WHERE oid = %s::regclass"
)
_LOAD_PLANNER_SETTINGS = (
    "SELECT set_config('enable_hashjoin', 'off', true), set_config('enable_mergejoin', 'off', true)"
)
_ANALYZE_MIN_ROWS = 5000
_ANALYZE_FIRST_ROWS = 500
_NUL = (
    "translation-memory unit {unit_key!r} holds a NUL character in {where};"
    " the database cannot store it"
)
_TOO_LARGE = (
    "translation-memory unit {unit_key!r} requires {size} serialized bytes; "
    "max_batch_bytes is {limit}"
)


_MERGE_STATEMENTS = (
    DELETE_STAGED_IDENTITY_DUPLICATES_QUERY,
    RECORD_STORED_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    MAP_EXISTING_UNTRANSLATED_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    UPSERT_UNITS_QUERY,
    INSERT_MATCH_KEYS_QUERY,
    MAP_LOADED_UNITS_QUERY,
    DELETE_MAPPED_TAGS_QUERY,
    DELETE_MAPPED_PARTS_QUERY,
    DELETE_MAPPED_COMMENTS_QUERY,
    INSERT_TAGS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_COMMENTS_QUERY,
)


def _check_load_arguments(
    document: object,
    batch_size: object,
    max_batch_bytes: object,
    project: object,
    domain: object,
    progress: object,
) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise TypeError(
            f"document must be BaseStructure or StreamingStructure, not {type(document).__name__}"
        )
    check_int("batch_size", batch_size)
    check_int("max_batch_bytes", max_batch_bytes)
    check_str("project", project)
    check_str("domain", domain)
    check_bool("progress", progress)


def _row_count(document: BaseStructure) -> int:
    """The rows a whole document loads: one per target locale of a unit, one for a unit
    without targets (what the display counts up to)."""
    count = 0
    for data in document.data.values():
        targets = getattr(data, "targets", None)
        count += len(targets) if isinstance(targets, dict) and targets else 1
    return count


async def _load(
    memory: TranslationMemory,
    document: Structure,
    batch_size: int,
    max_batch_bytes: int,
    project: str,
    domain: str,
    progress: bool,
) -> LoadStats:
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if max_batch_bytes < 1:
        raise ValueError("max_batch_bytes must be at least 1")
    start = time.perf_counter()
    source_locale = document.source_locale
    check_storable_text("source_locale", source_locale)
    if isinstance(document.target_locale, str):
        check_storable_text("target_locale", document.target_locale)
    for locale in document.target_locales:
        if isinstance(locale, str):
            check_storable_text("target_locales", locale)
    units_read = 0
    units_written = 0
    total = _row_count(document) if isinstance(document, BaseStructure) else None
    target_locale = document.target_locale or ",".join(document.target_locales)
    logger.info("Loading data (source_locale=%s, target_locale=%s)", source_locale, target_locale)
    units = iter_serialized_units(document, project=project, domain=domain)
    try:
        display = Progress(
            units, total=total, desc="Loading TM", unit="units", disable=not progress
        )
        try:
            async with memory._pools.writer.connection() as conn:
                # Its own short transactions, committed before the load begins.
                await memory._ensure_partition(conn, source_locale)
            async with memory._pools.writer.connection() as conn, conn.transaction():
                async with conn.cursor() as cursor:
                    await cursor.execute(_LOAD_LOCK, (source_locale,))
                await memory._create_temp_tables(conn)
                planner = await _LoadPlanner.start(memory, conn, source_locale)
                token = _CURRENT_PLANNER.set(planner)
                try:
                    for batch in _iter_load_batches(
                        display, batch_size=batch_size, max_batch_bytes=max_batch_bytes
                    ):
                        units_read += len(batch)
                        unique = _deduplicate_batch(batch)
                        logger.debug("Flushing batch of %d units", len(unique))
                        units_written += await memory._flush_batch(conn, unique)
                finally:
                    _CURRENT_PLANNER.reset(token)
                if units_written:
                    async with conn.cursor() as cursor:
                        await cursor.execute(FLUSH_MATCH_KEY_INDEXES_QUERY)
        finally:
            display.close()
    finally:
        # Closing the units closes a streamed document's items once they were pulled.
        units.close()
    stats = LoadStats(
        units_read=units_read,
        units_written=units_written,
        seconds=time.perf_counter() - start,
    )
    logger.info(
        "Loaded %d units (%d written) in %.2fs",
        stats.units_read,
        stats.units_written,
        stats.seconds,
    )
    return stats


class _LoadPlanner:
    """Keeps the merge's lookups on the unit identity index while a load grows a table.

    Rows that a load writes stay invisible to autovacuum until the load
    commits, so the planner misjudges the table it fills: it takes merge or
    hash joins on the locale pair, or the locale index, which match every row
    of a partition, and every batch then reads the whole table. So the load's
    transaction runs with merge and hash joins off (its statements join a
    staged batch with indexed tables), and the load analyzes the table itself,
    inside its transaction, which sees its own rows, each time its writes
    reach the row count of the last statistics, and at the start when the
    table has outgrown its statistics: never for a small load into a large,
    analyzed table. The table is analyzed between a batch's upsert and its
    lookups, so that they see statistics of the rows just written; a table
    without any (a new partition) is analyzed as soon as a batch brought
    ``_ANALYZE_FIRST_ROWS`` rows: without column statistics the locale index
    looks as selective as the identity index, and each lookup would read
    every row of the locale pair.
    """

    __slots__ = ("table", "known_rows", "pending")

    def __init__(self, table: sql.Identifier, known_rows: int) -> None:
        self.table = table
        self.known_rows = known_rows
        self.pending = 0

    @classmethod
    async def start(
        cls, memory: TranslationMemory, conn: Connection, source_locale: str
    ) -> _LoadPlanner:
        name = (
            partition_name_for_locale(source_locale) if memory._partitioned else "translation_units"
        )
        table = sql.Identifier(name)
        async with conn.cursor() as cursor:
            await cursor.execute(_LOAD_PLANNER_SETTINGS)
            await cursor.execute(_STORED_SIZE, (table.as_string(conn),))
            rows, pages, current_pages = await cursor.fetchone() or (0, 0, 0)
            if current_pages > 2 * max(pages, 1):
                # Statistics older than the table: an earlier load was small.
                await cursor.execute(sql.SQL("ANALYZE {}").format(table))
                await cursor.execute(_STORED_SIZE, (table.as_string(conn),))
                rows, pages, current_pages = await cursor.fetchone() or (0, 0, 0)
        return cls(table, max(int(rows), 0))

    async def written(self, conn: Connection, count: int) -> None:
        self.pending += count
        first = self.known_rows == 0 and self.pending >= _ANALYZE_FIRST_ROWS
        if not first and self.pending < max(self.known_rows, _ANALYZE_MIN_ROWS):
            return
        async with conn.cursor() as cursor:
            await cursor.execute(sql.SQL("ANALYZE {}").format(self.table))
        self.known_rows += self.pending
        self.pending = 0


# The planner of the load running in this task, for the flush between its statements.
_CURRENT_PLANNER: contextvars.ContextVar[_LoadPlanner | None] = contextvars.ContextVar(
    "movra_load_planner", default=None
)


def _iter_load_batches(
    units: Iterable[SerializedUnit], *, batch_size: int, max_batch_bytes: int
) -> Iterator[list[SerializedUnit]]:
    """Non-empty batches of at most ``batch_size`` units and ``max_batch_bytes`` estimated bytes.

    A batch is handed out when the next unit does not fit or the input ends;
    a unit larger than the byte limit on its own is an error.
    """
    batch: list[SerializedUnit] = []
    size = 0
    for item in units:
        _check_storable(item)
        item_size = _serialized_unit_bytes(item)
        if item_size > max_batch_bytes:
            raise ValueError(
                _TOO_LARGE.format(
                    unit_key=item.unit.unit_key, size=item_size, limit=max_batch_bytes
                )
            )
        if batch and (len(batch) >= batch_size or size + item_size > max_batch_bytes):
            yield batch
            batch = []
            size = 0
        batch.append(item)
        size += item_size
    if batch:
        yield batch


def _check_storable(item: SerializedUnit) -> None:
    """Refuse a unit holding a NUL character or a lone surrogate, which no text of the
    server can store."""
    where = _where(item, _has_nul)
    if where is not None:
        raise ValueError(_NUL.format(unit_key=item.unit.unit_key, where=where))
    where = _where(item, _surrogate)
    if where is not None:
        code = _surrogate(_where_values(item, where))
        raise ValueError(UNIT_SURROGATE.format(unit_key=item.unit.unit_key, code=code, where=where))


def _where_values(item: SerializedUnit, where: str) -> object:
    """The values of one kind of a unit's rows, in the order ``_where`` reads them."""
    row = item.unit
    if where == "a text":
        return (_unit_row_texts(row), row.target_text)
    if where == "an extension":
        return row.extensions
    if where == "a tag":
        return [
            (tag.tag_id, tag.tag_type, tag.attribute_data, tag.pair_id, tag.original_name,
             tag.original_text, tag.attributes)
            for tag in item.tags
        ]  # fmt: skip
    if where == "a segment part":
        return [(part.part_type, part.value) for part in item.parts]
    return [
        (note.context, note.timestamp, note.context_key, note.system, note.project,
         note.creator_id, note.extensions)
        for note in item.comments
    ]  # fmt: skip


def _where(item: SerializedUnit, found: Callable[[object], object]) -> str | None:
    """Which kind of the unit's rows holds a value that ``found`` finds, or none."""
    for where in ("a text", "an extension", "a tag", "a segment part", "a comment"):
        if found(_where_values(item, where)):
            return where
    return None


def _has_nul(value: object) -> bool:
    if isinstance(value, str):
        return "\x00" in value
    if isinstance(value, dict):
        return any(_has_nul(key) or _has_nul(entry) for key, entry in value.items())
    if isinstance(value, (list, tuple)):
        return any(_has_nul(entry) for entry in value)
    return False


def _surrogate(value: object) -> int | None:
    """The code point of the first lone surrogate in ``value``, or none."""
    if isinstance(value, str):
        if value.isascii():
            return None
        try:
            value.encode("utf-8")
        except UnicodeEncodeError as error:
            return ord(value[error.start])
        return None
    entries: Iterable[object] = ()
    if isinstance(value, dict):
        entries = (part for pair in value.items() for part in pair)
    elif isinstance(value, (list, tuple)):
        entries = value
    for entry in entries:
        code = _surrogate(entry)
        if code is not None:
            return code
    return None


def _serialized_unit_bytes(item: SerializedUnit) -> int:
    """The estimated size of a unit's rows in the staging COPY streams."""
    size = _unit_row_bytes(item.unit)
    for tag in item.tags:
        size += _tag_row_bytes(tag)
    for part in item.parts:
        size += _part_row_bytes(part)
    for comment in item.comments:
        size += _comment_row_bytes(comment)
    return size


def _unit_row_texts(row: UnitInsertRow) -> str:
    """The texts of the row, target_text apart (it may be absent)."""
    return "".join(
        (
            row.load_id,
            row.id,
            row.unit_key,
            row.source_text,
            row.source_match_text,
            row.placeholder_signature,
            row.source_locale,
            row.target_locale,
            row.status,
            row.previous_source,
            row.next_source,
            row.project,
            row.domain,
            row.plural_variant,
            row.plural_category,
        )
    )


def _unit_row_bytes(row: UnitInsertRow) -> int:
    texts = _unit_row_texts(row)
    return (
        20
        + _text_bytes(texts)
        + _text_bytes(row.target_text)
        + _integer_bytes(row.placeholder_index_version)
        + _integer_bytes(row.usage_count)
        + _integer_bytes(row.plural_count)
        + _json_bytes(row.extensions)
    )


def _tag_row_bytes(row: TagInsertRow) -> int:
    return (
        12
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.tag_id)
        + _text_bytes(row.tag_type)
        + _integer_bytes(row.position)
        + _integer_bytes(row.tag_order)
        + _text_bytes(row.attribute_data)
        + _text_bytes(row.pair_id)
        + _text_bytes(row.original_name)
        + _text_bytes(row.original_text)
        + _json_bytes(row.attributes)
        + 1
    )


def _part_row_bytes(row: PartInsertRow) -> int:
    return (
        6
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + 1
        + _integer_bytes(row.position)
        + _text_bytes(row.part_type)
        + _text_bytes(row.value)
    )


def _comment_row_bytes(row: CommentInsertRow) -> int:
    return (
        9
        + _text_bytes(row.load_id)
        + _text_bytes(row.source_locale)
        + _text_bytes(row.context)
        + _text_bytes(row.timestamp)
        + _text_bytes(row.context_key)
        + _text_bytes(row.system)
        + _text_bytes(row.project)
        + _text_bytes(row.creator_id)
        + _json_bytes(row.extensions)
    )


def _text_bytes(value: str | None) -> int:
    if value is None:
        return 2
    # ASCII text is one byte a character; a lone surrogate fails to encode.
    return len(value) if value.isascii() else len(value.encode("utf-8"))


def _integer_bytes(value: int | None) -> int:
    if value is None:
        return 2
    return len(str(value))


def _json_bytes(value: JsonDict) -> int:
    """UTF-8 length of the compact JSON text, summed over the encoder's pieces."""
    if not value and isinstance(value, dict):
        return 2
    size = 0
    for piece in _COMPACT_JSON_ENCODER.iterencode(value):
        size += len(piece) if piece.isascii() else len(piece.encode("utf-8"))
    return size


def _deduplicate_batch(batch: list[SerializedUnit]) -> list[SerializedUnit]:
    """The last unit of each stored identity, in the batch order of those last units.

    The key is what the merge treats as one stored row: the identity (exact
    source and neighbours, PO context, plural form), the target and the locales;
    an untranslated unit is merged by its unit key as well, so that units of
    other keys are kept. A later unit replaces an earlier one whole, except that
    the earlier units' notes and own extension entries that it lacks are kept.
    """
    groups: dict[tuple[object, ...], list[SerializedUnit]] = {}
    for item in batch:
        groups.setdefault(_identity_key(item.unit), []).append(item)
    unique = []
    for item in batch:
        group = groups[_identity_key(item.unit)]
        if item is group[-1]:
            unique.append(item if len(group) == 1 else _merged_units(group))
    return unique


def _merged_units(group: list[SerializedUnit]) -> SerializedUnit:
    """The last unit of ``group`` with the notes and own extension entries of the earlier
    ones that it lacks: a union in load order, later entries winning."""
    last = group[-1]
    row = last.unit
    extensions: JsonDict = {}
    for item in group[:-1]:
        for key, value in item.unit.extensions.items():
            if key not in RESERVED_EXTENSION_KEYS:
                extensions[key] = value
    extensions.update(row.extensions)
    # Each unit adds the notes that no earlier unit of the group had, as the merge of
    # units in separate batches does.
    known: set[tuple[object, ...]] = set()
    notes: list[CommentInsertRow] = []
    for item in group:
        keys = [_note_key(note) for note in item.comments]
        notes.extend(
            note if item is last else _note_of(note, row.load_id)
            for note, key in zip(item.comments, keys, strict=True)
            if key not in known
        )
        known.update(keys)
    row = copy.copy(row)
    row.extensions = extensions
    return SerializedUnit(row, last.tags, last.parts, notes)


def _note_key(note: CommentInsertRow) -> tuple[object, ...]:
    extensions = json.dumps(note.extensions, sort_keys=True, ensure_ascii=False)
    return (
        note.context,
        note.timestamp,
        note.context_key,
        note.system,
        note.project,
        note.creator_id,
        extensions,
    )


def _note_of(note: CommentInsertRow, load_id: str) -> CommentInsertRow:
    """``note`` as a note of the unit staged under ``load_id``."""
    moved = copy.copy(note)
    moved.load_id = load_id
    return moved


def _identity_key(row: UnitInsertRow) -> tuple[object, ...]:
    """The parts of the stored identity of ``row`` with its target, locales and key."""
    extensions = row.extensions
    plural_extensions = extensions.get(PLURAL_EXTENSIONS_KEY)
    index = extensions.get("gettext_index")
    if index is None and isinstance(plural_extensions, dict):
        index = plural_extensions.get("gettext_index")
    key: tuple[object, ...] = (
        row.source_text,
        row.target_text,
        row.source_locale,
        row.target_locale,
        row.previous_source,
        row.next_source,
        extensions.get("po_msgctxt"),
        row.plural_variant,
        index,
    )
    if row.target_text is None:
        key += (row.unit_key,)
    return key


def _unit_copy_row(row: UnitInsertRow) -> tuple[Any, ...]:
    return (
        row.load_id,
        row.id,
        row.unit_key,
        row.source_text,
        row.source_match_text,
        row.placeholder_signature,
        row.placeholder_index_version,
        row.target_text,
        row.source_locale,
        row.target_locale,
        row.status,
        row.previous_source,
        row.next_source,
        row.project,
        row.domain,
        row.usage_count,
        row.plural_variant,
        row.plural_count,
        row.plural_category,
        Jsonb(row.extensions),
    )


def _tag_copy_row(row: TagInsertRow) -> tuple[Any, ...]:
    return (
        row.load_id,
        row.source_locale,
        row.tag_id,
        row.tag_type,
        row.position,
        row.tag_order,
        row.attribute_data,
        row.pair_id,
        row.original_name,
        row.original_text,
        Jsonb(row.attributes),
        row.is_source,
    )


def _part_copy_row(row: PartInsertRow) -> tuple[Any, ...]:
    return (
        row.load_id,
        row.source_locale,
        row.is_source,
        row.position,
        row.part_type,
        row.value,
    )


def _comment_copy_row(row: CommentInsertRow) -> tuple[Any, ...]:
    return (
        row.load_id,
        row.source_locale,
        row.context,
        row.timestamp,
        row.context_key,
        row.system,
        row.project,
        row.creator_id,
        Jsonb(row.extensions),
    )


async def _ensure_partition(
    memory: TranslationMemory, conn: Connection, source_locale: str
) -> None:
    """Create and record the partition of a source locale in short transactions of its own.

    Creating a partition locks the whole table against readers until the
    creating transaction ends, so the creation commits at once, and waits for
    that lock a short while at a time: a reader queued behind a waiting
    creation waits no longer. A partition already recorded costs one lookup.
    """
    if not memory._partitioned:
        return
    name = partition_name_for_locale(source_locale)
    key = "partition:" + source_locale
    async with conn.cursor() as cursor:
        await cursor.execute(_PARTITION_KNOWN, (key, name, name))
        row = await cursor.fetchone()
        await conn.commit()
        if row is not None and row[0]:
            return
        logger.debug("Creating partition %s for source_locale=%s", name, source_locale)
        ddl = sql.SQL(_PARTITION_DDL).format(sql.Identifier(name), sql.Literal(source_locale))
        pause = _PARTITION_RETRY_SECONDS
        while True:
            try:
                async with conn.transaction():
                    await cursor.execute(_LOAD_LOCK, (source_locale,))
                    await cursor.execute(_PARTITION_LOCK_TIMEOUT)
                    await cursor.execute(ddl)
                    await cursor.execute(_PARTITION_RECORD, (key, name))
                return
            except psycopg.errors.LockNotAvailable:
                # A load of another locale holds the table: try again shortly.
                await asyncio.sleep(pause)
                pause = min(pause * 2, _PARTITION_RETRY_MAX_SECONDS)


async def _create_temp_tables(conn: Connection) -> None:
    """The staging tables of a load, dropped when its transaction ends."""
    async with conn.cursor() as cursor:
        for statement in (
            CREATE_TEMP_UNITS,
            CREATE_TEMP_TAGS,
            CREATE_TEMP_PARTS,
            CREATE_TEMP_COMMENTS,
            CREATE_TEMP_UNIT_MAP,
            CREATE_TEMP_STORED,
        ):
            await cursor.execute(statement)


async def _flush_batch(conn: Connection, batch: list[SerializedUnit]) -> int:
    """Stage one batch by COPY and merge it; the number of staged units placed."""
    async with conn.cursor() as cursor:
        await cursor.execute(_TRUNCATE_STAGING)
        async with cursor.copy(_COPY_UNITS) as copy:
            for item in batch:
                await copy.write_row(_unit_copy_row(item.unit))
        has_tags = has_parts = has_comments = False
        for item in batch:
            has_tags = has_tags or bool(item.tags)
            has_parts = has_parts or bool(item.parts)
            has_comments = has_comments or bool(item.comments)
        if has_tags:
            async with cursor.copy(_COPY_TAGS) as copy:
                for item in batch:
                    for tag in item.tags:
                        await copy.write_row(_tag_copy_row(tag))
        if has_parts:
            async with cursor.copy(_COPY_PARTS) as copy:
                for item in batch:
                    for part in item.parts:
                        await copy.write_row(_part_copy_row(part))
        if has_comments:
            async with cursor.copy(_COPY_COMMENTS) as copy:
                for item in batch:
                    for comment in item.comments:
                        await copy.write_row(_comment_copy_row(comment))
        planner = _CURRENT_PLANNER.get()
        for statement in _MERGE_STATEMENTS:
            await cursor.execute(statement)
            if statement is UPSERT_UNITS_QUERY and planner is not None:
                await planner.written(conn, max(cursor.rowcount, 0))
        await cursor.execute(COUNT_MAPPED_UNITS_QUERY)
        row = await cursor.fetchone()
    if row is None:
        return 0
    count = row[0]
    return count if isinstance(count, int) else int(str(count), 10)
