"""Schema set-up, migration and the re-index of stale match keys."""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any

from movra.core.logger import logger
from movra.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text
from movra.db.queries import FLUSH_MATCH_KEY_INDEXES_QUERY
from movra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CURRENT_VERSION,
    MIGRATIONS,
    schema_for_partitioning,
)

if TYPE_CHECKING:
    from movra.db.operations import TranslationMemory

# The bound is PLACEHOLDER_INDEX_VERSION: the predicate of idx_tu_placeholder_reindex.
# The order is that index's key, led by the version, so that the next batch is read
# from the index instead of sorting every stale row. It names the table's columns:
# the output column "id" is text.
_FETCH_PLACEHOLDER_REINDEX_BATCH = f"""
SELECT tu.id::text, tu.source_locale, octet_length(tu.source_text)
FROM translation_units AS tu
WHERE tu.placeholder_index_version < {PLACEHOLDER_INDEX_VERSION}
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

# The re-keyed rows' new match keys join the fuzzy tier's keys.
_UPDATE_PLACEHOLDER_REINDEX_BATCH = """
WITH updated AS (
    UPDATE translation_units AS target SET
        source_match_text = incoming.source_match_text,
        placeholder_signature = incoming.placeholder_signature,
        placeholder_index_version = %s
    FROM unnest(%s::uuid[], %s::text[], %s::text[], %s::text[])
        AS incoming(id, source_locale, source_match_text, placeholder_signature)
    WHERE target.id = incoming.id AND target.source_locale = incoming.source_locale
    RETURNING target.source_locale, target.target_locale, target.placeholder_signature,
        target.source_match_text, target.target_text
)
INSERT INTO translation_match_keys (source_locale, target_locale, signature_digest, match_key)
SELECT DISTINCT source_locale, target_locale, md5(placeholder_signature), source_match_text
FROM updated
WHERE target_text IS NOT NULL
ON CONFLICT DO NOTHING
"""

_DEFAULT_REINDEX_BATCH_BYTES = 16777216
_MAX_REINDEX_SOURCE_BYTES = 67108864

# Set-ups run one at a time: concurrent creations of one table or extension fail
# on the catalogue's unique keys, and a migration reads the version it changes.
_SETUP_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended('movra:setup', 5290163381))"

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


async def _setup(memory: TranslationMemory, partitioned: bool) -> None:
    logger.info("Setting up database schema (partitioned=%s)", partitioned)
    async with memory._pools.writer.connection() as conn, conn.cursor() as cursor:
        await cursor.execute(_SETUP_LOCK)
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
        await cursor.execute(_SETUP_LOCK)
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
        async with memory._pools.writer.connection() as conn, conn.cursor() as cursor:
            await cursor.execute(FLUSH_MATCH_KEY_INDEXES_QUERY)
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
