"""The translation memory: one object over a writer and a reader pool.

Every public operation except ``stream`` is a coroutine method with a blocking
twin whose name ends in "_sync"; a twin runs its coroutine on an event loop of
its own, created and closed for that one call. Asynchronous methods check their
argument types when called, before the coroutine exists.

The class body lists the operations in their fixed slot order.
"""

from __future__ import annotations

import asyncio
import inspect
import json
from collections.abc import AsyncIterator, Callable, Coroutine
from types import TracebackType
from typing import Any, Protocol, Self, TypeVar

import psycopg

from movra.core.logger import logger
from movra.data.structure import BaseStructure, StreamingStructure
from movra.db._calls import check_bool, check_int, run_to_completion
from movra.db.connection import WriterReaderPool
from movra.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text
from movra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CURRENT_VERSION,
    MIGRATIONS,
    schema_for_partitioning,
)

__all__ = ["Connection", "Structure", "TranslationMemory"]

_T_co = TypeVar("_T_co", covariant=True)


class _AsyncContext(Protocol[_T_co]):
    async def __aenter__(self) -> _T_co: ...

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> object: ...


class _UnitCursor(Protocol):
    async def execute(self, query: str, params: tuple[Any, ...]) -> object: ...

    def __aiter__(self) -> AsyncIterator[Any]: ...

    async def __anext__(self) -> Any: ...


class _UnitConnection(Protocol):
    def cursor(self, *, name: str, row_factory: Any) -> _AsyncContext[_UnitCursor]: ...


Structure = BaseStructure | StreamingStructure

Connection = psycopg.AsyncConnection[tuple[Any, ...]]

_COPY_UNITS = (
    "COPY tmp_movra_units (load_id, id, unit_key, source_text, source_match_text, "
    "placeholder_signature, placeholder_index_version, target_text, source_locale, "
    "target_locale, status, previous_source, next_source, project, domain, usage_count, "
    "plural_variant, plural_count, plural_category, extensions) FROM STDIN"
)

# The bound 1 is PLACEHOLDER_INDEX_VERSION: the predicate of idx_tu_placeholder_reindex.
# The order is that index's key, led by the version, so that the next batch is read
# from the index instead of sorting every stale row; stale rows all carry version 0,
# for which it is the order (source_locale, id). It names the table's columns: the
# output column "id" is text.
_FETCH_PLACEHOLDER_REINDEX_BATCH = """
SELECT tu.id::text, tu.source_locale, octet_length(tu.source_text)
FROM translation_units AS tu
WHERE tu.placeholder_index_version < 1
ORDER BY tu.placeholder_index_version, tu.source_locale, tu.id
LIMIT %s
FOR UPDATE
"""

_FETCH_PLACEHOLDER_REINDEX_SOURCES = """
SELECT target.id::text, target.source_locale, target.source_text
FROM unnest(%s::uuid[], %s::text[]) WITH ORDINALITY AS requested(id, source_locale, position)
JOIN translation_units AS target
    ON target.id = requested.id AND target.source_locale = requested.source_locale
ORDER BY requested.position
"""

_UPDATE_PLACEHOLDER_REINDEX_BATCH = """
UPDATE translation_units AS target SET
    source_match_text = incoming.source_match_text,
    placeholder_signature = incoming.placeholder_signature,
    placeholder_index_version = %s
FROM unnest(%s::uuid[], %s::text[], %s::text[], %s::text[])
    AS incoming(id, source_locale, source_match_text, placeholder_signature)
WHERE target.id = incoming.id AND target.source_locale = incoming.source_locale
"""

_DEFAULT_REINDEX_BATCH_BYTES = 16777216
_MAX_REINDEX_SOURCE_BYTES = 67108864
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

_VERSION_QUERY = "SELECT value FROM _movra_meta WHERE key = 'schema_version'"
_LAYOUT_QUERY = "SELECT value FROM _movra_meta WHERE key = 'partitioned'"
_CREATION_RECORD = """INSERT INTO _movra_meta (key, value) VALUES
('schema_version', %s),
('created_at', now()::text),
('partitioned', %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"""
_VERSION_RECORD = """INSERT INTO _movra_meta (key, value)
VALUES ('schema_version', %s)
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"""

_NEWER_SCHEMA = (
    "Database schema is newer than this movra version. "
    "Upgrade movra before using this translation memory."
)
_OTHER_LAYOUT = (
    "translation_units already exists with different partitioning. "
    "Use the existing setup or create a fresh database."
)
_NO_MIGRATION = "No database migration is available for version {version}"
_SOURCE_TOO_LARGE = (
    "translation-memory source '{unit_id}' is {size} bytes; the placeholder index limit is {limit}"
)
_SOURCES_CHANGED = "placeholder reindex source rows changed while locked"
_CLOSING = "Closing database connection pools"


def _unbuilt(name: str, *, asynchronous: bool) -> Callable[..., Any]:
    """Holds the slot of an operation that this build does not have yet."""

    def operation(self: TranslationMemory, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError(f"TranslationMemory.{name} is not part of this build yet")

    operation.__name__ = name
    operation.__qualname__ = f"TranslationMemory.{name}"
    return inspect.markcoroutinefunction(operation) if asynchronous else operation


class TranslationMemory:
    """One PostgreSQL translation memory; owns its pools from construction on.

    Use it as an asynchronous context, or call ``close``/``close_sync`` when done.
    Writes (set-up, re-indexing, load) borrow from the writer pool, reads from
    the reader pool, which is the writer pool unless ``connect`` was given a
    reader URI.
    """

    __slots__ = ("_pools", "_pipeline", "_partitioned")

    def __init__(self, pools: WriterReaderPool, pipeline: bool) -> None:
        if not isinstance(pools, WriterReaderPool):
            raise TypeError(f"pools must be WriterReaderPool, not {type(pools).__name__}")
        check_bool("pipeline", pipeline)
        self._pools = pools
        self._pipeline = pipeline
        # Until setup reads the stored layout, loads assume partitions.
        self._partitioned = True

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.close()

    @inspect.markcoroutinefunction
    def setup(self, partitioned: bool = True) -> Coroutine[Any, Any, None]:
        """Create or migrate the schema, re-index stale match keys, build the match indexes."""
        check_bool("partitioned", partitioned)
        return _setup(self, partitioned)

    def setup_sync(self, partitioned: bool = True) -> None:
        """Blocking twin of ``setup``."""
        run_to_completion(self.setup(partitioned))

    @inspect.markcoroutinefunction
    def reindex_placeholders(
        self, *, batch_size: int = 1000, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> Coroutine[Any, Any, int]:
        """Recompute the match keys of rows stored under older rules; the number of rows."""
        check_int("batch_size", batch_size)
        check_int("max_batch_bytes", max_batch_bytes)
        return _reindex_placeholders(self, batch_size, max_batch_bytes)

    def reindex_placeholders_sync(
        self, *, batch_size: int = 1000, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> int:
        """Blocking twin of ``reindex_placeholders``."""
        return run_to_completion(
            self.reindex_placeholders(batch_size=batch_size, max_batch_bytes=max_batch_bytes)
        )

    load = _unbuilt("load", asynchronous=True)
    load_sync = _unbuilt("load_sync", asynchronous=False)
    match = _unbuilt("match", asynchronous=True)
    match_sync = _unbuilt("match_sync", asynchronous=False)
    match_batch = _unbuilt("match_batch", asynchronous=True)
    match_batch_sync = _unbuilt("match_batch_sync", asynchronous=False)
    unit = _unbuilt("unit", asynchronous=True)
    unit_sync = _unbuilt("unit_sync", asynchronous=False)
    to_document = _unbuilt("to_document", asynchronous=True)
    to_document_sync = _unbuilt("to_document_sync", asynchronous=False)
    to_multilingual_document = _unbuilt("to_multilingual_document", asynchronous=True)
    to_multilingual_document_sync = _unbuilt("to_multilingual_document_sync", asynchronous=False)
    stream = _unbuilt("stream", asynchronous=False)

    async def close(self) -> None:
        """Close the pools: the writer first, then a distinct reader. May be called again."""
        logger.info(_CLOSING)
        await self._pools.close()

    def close_sync(self) -> None:
        """Blocking twin of ``close``."""
        run_to_completion(self.close())

    _match_from_input = _unbuilt("_match_from_input", asynchronous=True)
    _match_from_input_on_connection = _unbuilt("_match_from_input_on_connection", asynchronous=True)
    _match_results_on_connection = _unbuilt("_match_results_on_connection", asynchronous=True)
    _scan_exact_match_pages = _unbuilt("_scan_exact_match_pages", asynchronous=True)
    _fetch_match_page = _unbuilt("_fetch_match_page", asynchronous=True)
    _retain_match_page = _unbuilt("_retain_match_page", asynchronous=True)
    _candidate_tag_signatures = _unbuilt("_candidate_tag_signatures", asynchronous=True)
    _candidate_tag_signatures_on_connection = _unbuilt(
        "_candidate_tag_signatures_on_connection", asynchronous=True
    )
    _children_for_units = _unbuilt("_children_for_units", asynchronous=True)
    _children_for_units_on_connection = _unbuilt(
        "_children_for_units_on_connection", asynchronous=True
    )
    _ensure_partition = _unbuilt("_ensure_partition", asynchronous=True)
    _create_temp_tables = _unbuilt("_create_temp_tables", asynchronous=True)
    _flush_batch = _unbuilt("_flush_batch", asynchronous=True)


async def _setup(memory: TranslationMemory, partitioned: bool) -> None:
    logger.info("Setting up database schema (partitioned=%s)", partitioned)
    async with memory._pools.writer.connection() as conn, conn.cursor() as cursor:
        logger.debug("Creating database extensions")
        await cursor.execute(CREATE_EXTENSIONS)
        logger.debug("Checking movra schema metadata")
        await cursor.execute(CREATE_META_TABLE)
        await cursor.execute(_VERSION_QUERY)
        version_row = await cursor.fetchone()
        if version_row is None:
            logger.info("Creating movra database schema version %d", CURRENT_VERSION)
            await cursor.execute(schema_for_partitioning(partitioned))
            await cursor.execute(
                _CREATION_RECORD, (str(CURRENT_VERSION), "true" if partitioned else "false")
            )
            memory._partitioned = partitioned
        else:
            version = int(str(version_row[0]), 10)
            if version > CURRENT_VERSION:
                raise RuntimeError(_NEWER_SCHEMA)
            await cursor.execute(_LAYOUT_QUERY)
            partitioned_row = await cursor.fetchone()
            stored = partitioned_row is None or str(partitioned_row[0]) == "true"
            if stored != partitioned:
                raise RuntimeError(_OTHER_LAYOUT)
            memory._partitioned = stored
            for target_version in range(version + 1, CURRENT_VERSION + 1):
                migration = MIGRATIONS.get(target_version)
                if migration is None:
                    raise RuntimeError(_NO_MIGRATION.format(version=target_version))
                logger.info("Migrating movra database schema to version %d", target_version)
                await cursor.execute(migration)
                await cursor.execute(_VERSION_RECORD, (str(target_version),))
    await memory.reindex_placeholders()
    async with memory._pools.writer.connection() as conn, conn.cursor() as cursor:
        await cursor.execute(CREATE_PLACEHOLDER_INDEXES)
    logger.info("Database schema ready (version %d)", CURRENT_VERSION)


async def _reindex_placeholders(
    memory: TranslationMemory, batch_size: int, max_batch_bytes: int
) -> int:
    if batch_size < 1:
        raise ValueError("batch_size must be at least 1")
    if max_batch_bytes < 1:
        raise ValueError("max_batch_bytes must be at least 1")
    loop = asyncio.get_running_loop()
    count = 0
    exhausted = False
    while not exhausted:
        async with (
            memory._pools.writer.connection() as conn,
            conn.transaction(),
            conn.cursor() as cursor,
        ):
            await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_BATCH, (batch_size,))
            size_rows = await cursor.fetchall()
            if not size_rows:
                exhausted = True
                continue
            unit_ids, locales = _bounded_reindex_keys(size_rows, max_batch_bytes)
            await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_SOURCES, (unit_ids, locales))
            source_rows = [
                (str(unit_id), str(locale), str(text))
                for unit_id, locale, text in await cursor.fetchall()
            ]
            if len(source_rows) != len(unit_ids):
                raise RuntimeError(_SOURCES_CHANGED)
            unit_ids, locales, match_texts, signatures = await loop.run_in_executor(
                None, _canonicalize_reindex_batch, source_rows
            )
            await cursor.execute(
                _UPDATE_PLACEHOLDER_REINDEX_BATCH,
                (PLACEHOLDER_INDEX_VERSION, unit_ids, locales, match_texts, signatures),
            )
            count += len(source_rows)
    if count:
        logger.info("Reindexed %d translation-memory placeholder sources", count)
    return count


def _bounded_reindex_keys(
    rows: list[tuple[Any, ...]], max_batch_bytes: int
) -> tuple[list[str], list[str]]:
    """The ids and locales of the longest prefix of ``rows`` within the byte budget.

    Never fewer than one row; a source over the hard limit raises, even one
    that the budget would have left out.
    """
    unit_ids: list[str] = []
    locales: list[str] = []
    total = 0
    for row in rows:
        unit_id = str(row[0])
        locale = str(row[1])
        size = row[2] if isinstance(row[2], int) else int(str(row[2]), 10)
        if size > _MAX_REINDEX_SOURCE_BYTES:
            raise ValueError(
                _SOURCE_TOO_LARGE.format(
                    unit_id=unit_id, size=size, limit=_MAX_REINDEX_SOURCE_BYTES
                )
            )
        if unit_ids and total + size > max_batch_bytes:
            break
        unit_ids.append(unit_id)
        locales.append(locale)
        total += size
    return unit_ids, locales


def _canonicalize_reindex_batch(
    rows: list[tuple[str, str, str]],
) -> tuple[list[str], list[str], list[str], list[str]]:
    """The match key of every source row; runs on a worker thread."""
    unit_ids: list[str] = []
    locales: list[str] = []
    match_texts: list[str] = []
    signatures: list[str] = []
    for unit_id, locale, source_text in rows:
        key = canonical_match_text(source_text)
        unit_ids.append(unit_id)
        locales.append(locale)
        match_texts.append(key.text)
        signatures.append(key.signature)
    return unit_ids, locales, match_texts, signatures
