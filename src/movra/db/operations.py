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
import operator
import time
from collections import deque
from collections.abc import (
    AsyncIterator,
    Coroutine,
    Iterable,
    Iterator,
    Mapping,
    Sequence,
)
from types import TracebackType
from typing import Any, Protocol, Self, TypeVar

import psycopg
from psycopg import sql
from psycopg.rows import class_row
from psycopg.types.json import Jsonb

from movra._progress import Progress
from movra.compat import record
from movra.core.logger import logger
from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
)
from movra.db._calls import check_bool, check_int, check_number, check_str, run_to_completion
from movra.db.connection import WriterReaderPool
from movra.db.matching import (
    PLACEHOLDER_INDEX_VERSION,
    TagSignature,
    canonical_match_text,
    rows_to_match_results,
    tag_rows_signature,
    tags_signature_from_tags,
)
from movra.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    LoadStats,
    MatchInput,
    MatchRow,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)
from movra.db.queries import (
    COUNT_MAPPED_UNITS_QUERY,
    DELETE_MAPPED_COMMENTS_QUERY,
    DELETE_MAPPED_PARTS_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    DELETE_MAPPED_TAGS_QUERY,
    DELETE_STAGED_IDENTITY_DUPLICATES_QUERY,
    FETCH_COMMENTS_FOR_UNITS_QUERY,
    FETCH_PARTS_FOR_UNITS_QUERY,
    FETCH_TAG_SIGNATURES_QUERY,
    FETCH_TAGS_FOR_UNITS_QUERY,
    FETCH_UNIT_BY_KEY_QUERY,
    FETCH_UNITS_BY_SOURCE_QUERY,
    FETCH_UNITS_BY_SOURCE_TARGETS_QUERY,
    FETCH_UNITS_QUERY,
    FUZZY_MATCH_QUERY,
    ICE_MATCH_QUERY,
    INSERT_COMMENTS_QUERY,
    INSERT_PARTS_QUERY,
    INSERT_TAGS_QUERY,
    MAP_EXISTING_UNTRANSLATED_QUERY,
    MAP_LOADED_UNITS_QUERY,
    MATCH_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    UPSERT_UNITS_QUERY,
)
from movra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CREATE_PLACEHOLDER_INDEXES,
    CREATE_TEMP_COMMENTS,
    CREATE_TEMP_PARTS,
    CREATE_TEMP_TAGS,
    CREATE_TEMP_UNIT_MAP,
    CREATE_TEMP_UNITS,
    CURRENT_VERSION,
    MIGRATIONS,
    partition_name_for_locale,
    schema_for_partitioning,
)
from movra.db.serialization import deserialize_unit, iter_serialized_units
from movra.types.match import MatchResult

__all__ = ["Connection", "Structure", "TranslationMemory", "TranslationMemoryStream"]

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

_PARTITION_DDL = "CREATE TABLE IF NOT EXISTS {} PARTITION OF translation_units FOR VALUES IN ({})"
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
_TOO_LARGE = (
    "translation-memory unit {unit_key!r} requires {size} serialized bytes; "
    "max_batch_bytes is {limit}"
)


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

    @inspect.markcoroutinefunction
    def load(
        self,
        document: Structure,
        *,
        batch_size: int = 5000,
        max_batch_bytes: int = _DEFAULT_LOAD_BATCH_BYTES,
        project: str = "",
        domain: str = "",
        progress: bool = True,
    ) -> Coroutine[Any, Any, LoadStats]:
        """Load a document in one transaction, in batches bounded by units and bytes.

        One row per unit and target locale; units already stored are updated
        in place. Reading the document and database work never overlap.
        """
        _check_load_arguments(document, batch_size, max_batch_bytes, project, domain, progress)
        return _load(self, document, batch_size, max_batch_bytes, project, domain, progress)

    def load_sync(
        self,
        document: Structure,
        *,
        batch_size: int = 5000,
        max_batch_bytes: int = _DEFAULT_LOAD_BATCH_BYTES,
        project: str = "",
        domain: str = "",
        progress: bool = True,
    ) -> LoadStats:
        """Blocking twin of ``load``."""
        return run_to_completion(
            self.load(
                document,
                batch_size=batch_size,
                max_batch_bytes=max_batch_bytes,
                project=project,
                domain=domain,
                progress=progress,
            )
        )

    @inspect.markcoroutinefunction
    def match(
        self,
        *,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str = "",
        next_source: str = "",
        limit: int = 5,
        threshold: float = 0.5,
        source_tags: Tags | None = None,
        tag_signature: TagSignature | None = None,
        require_tags: bool = False,
    ) -> Coroutine[Any, Any, list[MatchResult]]:
        """At most ``limit`` stored translations of ``source``, best first.

        In-context exact matches, then exact, then fuzzy ones whose trigram
        similarity reaches ``threshold``, all on one reader connection in one
        transaction; results that can be applied come first.
        """
        check_str("source", source)
        check_str("source_locale", source_locale)
        check_str("target_locale", target_locale)
        check_str("previous_source", previous_source)
        check_str("next_source", next_source)
        check_int("limit", limit)
        threshold = check_number("threshold", threshold)
        if source_tags is not None and not isinstance(source_tags, Tags):
            raise TypeError(f"source_tags must be Tags or None, not {type(source_tags).__name__}")
        if tag_signature is not None and not isinstance(tag_signature, tuple):
            raise TypeError(
                f"tag_signature must be tuple or None, not {type(tag_signature).__name__}"
            )
        check_bool("require_tags", require_tags)
        return _match(
            self,
            source,
            source_locale,
            target_locale,
            previous_source,
            next_source,
            limit,
            threshold,
            source_tags,
            tag_signature,
            require_tags,
        )

    def match_sync(
        self,
        *,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str = "",
        next_source: str = "",
        limit: int = 5,
        threshold: float = 0.5,
        source_tags: Tags | None = None,
        tag_signature: TagSignature | None = None,
        require_tags: bool = False,
    ) -> list[MatchResult]:
        """Blocking twin of ``match``."""
        return run_to_completion(
            self.match(
                source=source,
                source_locale=source_locale,
                target_locale=target_locale,
                previous_source=previous_source,
                next_source=next_source,
                limit=limit,
                threshold=threshold,
                source_tags=source_tags,
                tag_signature=tag_signature,
                require_tags=require_tags,
            )
        )

    @inspect.markcoroutinefunction
    def match_batch(
        self,
        inputs: Iterable[MatchInput],
        *,
        limit: int = 5,
        threshold: float = 0.5,
        progress: bool = True,
    ) -> Coroutine[Any, Any, list[list[MatchResult]]]:
        """One ``match`` result list per input, in input order; inputs are drawn lazily.

        With pipeline support every query of the batch goes through one
        pipelined reader connection; otherwise each input is one ``match``.
        """
        check_int("limit", limit)
        threshold = check_number("threshold", threshold)
        check_bool("progress", progress)
        return _match_batch(self, inputs, limit, threshold, progress)

    def match_batch_sync(
        self,
        inputs: Iterable[MatchInput],
        *,
        limit: int = 5,
        threshold: float = 0.5,
        progress: bool = True,
    ) -> list[list[MatchResult]]:
        """Blocking twin of ``match_batch``."""
        return run_to_completion(
            self.match_batch(inputs, limit=limit, threshold=threshold, progress=progress)
        )

    @inspect.markcoroutinefunction
    def unit(
        self,
        unit_key: str,
        *,
        source_locale: str = "",
        target_locale: str = "",
        include_tags: bool = True,
    ) -> Coroutine[Any, Any, Data]:
        """The newest stored unit with ``unit_key``; an empty locale matches any.

        Raises ``KeyError(unit_key)`` when no row has the key under the locales.
        """
        check_str("unit_key", unit_key)
        check_str("source_locale", source_locale)
        check_str("target_locale", target_locale)
        check_bool("include_tags", include_tags)
        return _unit(self, unit_key, source_locale, target_locale, include_tags)

    def unit_sync(
        self,
        unit_key: str,
        *,
        source_locale: str = "",
        target_locale: str = "",
        include_tags: bool = True,
    ) -> Data:
        """Blocking twin of ``unit``."""
        return run_to_completion(
            self.unit(
                unit_key,
                source_locale=source_locale,
                target_locale=target_locale,
                include_tags=include_tags,
            )
        )

    @inspect.markcoroutinefunction
    def to_document(
        self, *, source_locale: str, target_locale: str, include_tags: bool = True
    ) -> Coroutine[Any, Any, BaseStructure]:
        """Every stored unit of a locale pair, one per unit key, in unit-key order.

        Of the rows sharing a key, the most recently updated one supplies the
        unit. The empty target locale reads the source-only rows.
        """
        check_str("source_locale", source_locale)
        check_str("target_locale", target_locale)
        check_bool("include_tags", include_tags)
        return _to_document(self, source_locale, target_locale, include_tags)

    def to_document_sync(
        self, *, source_locale: str, target_locale: str, include_tags: bool = True
    ) -> BaseStructure:
        """Blocking twin of ``to_document``."""
        return run_to_completion(
            self.to_document(
                source_locale=source_locale, target_locale=target_locale, include_tags=include_tags
            )
        )

    @inspect.markcoroutinefunction
    def to_multilingual_document(
        self,
        *,
        source_locale: str,
        target_locales: Iterable[str] = (),
        include_tags: bool = True,
    ) -> Coroutine[Any, Any, BaseStructure]:
        """One unit per stored source segment with one target per target locale.

        No ``target_locales`` reads every target locale, source-only rows
        included. A segment stored twice for one locale becomes one unit per
        row, under keys made unique with "#2", "#3", ...
        """
        check_str("source_locale", source_locale)
        if isinstance(target_locales, str):
            # One locale given as text would be read as a locale per character.
            raise TypeError("target_locales must be an iterable of str, not str")
        check_bool("include_tags", include_tags)
        return _to_multilingual_document(self, source_locale, target_locales, include_tags)

    def to_multilingual_document_sync(
        self,
        *,
        source_locale: str,
        target_locales: Iterable[str] = (),
        include_tags: bool = True,
    ) -> BaseStructure:
        """Blocking twin of ``to_multilingual_document``."""
        return run_to_completion(
            self.to_multilingual_document(
                source_locale=source_locale,
                target_locales=target_locales,
                include_tags=include_tags,
            )
        )

    def stream(
        self,
        *,
        source_locale: str,
        target_locale: str,
        include_tags: bool = True,
        batch_size: int = 1000,
    ) -> TranslationMemoryStream:
        """An asynchronous stream of the stored units of a locale pair; no database work yet.

        The stream holds a reader connection from its first item until it ends
        or is closed, so use it as an asynchronous context::

            async with memory.stream(source_locale="en", target_locale="de") as units:
                async for unit_key, data in units:
                    ...
        """
        _check_stream_arguments(self, source_locale, target_locale, include_tags, batch_size)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        return TranslationMemoryStream(
            self,
            source_locale=source_locale,
            target_locale=target_locale,
            include_tags=include_tags,
            batch_size=batch_size,
        )

    async def close(self) -> None:
        """Close the pools: the writer first, then a distinct reader. May be called again."""
        logger.info(_CLOSING)
        await self._pools.close()

    def close_sync(self) -> None:
        """Blocking twin of ``close``."""
        run_to_completion(self.close())

    async def _match_from_input(
        self, item: Mapping[str, Any], limit: int, threshold: float
    ) -> list[MatchResult]:
        """One batch input through ``match``, on a connection of its own."""
        source, source_locale, target_locale, previous_source, next_source = _match_input_values(
            item
        )
        return await self.match(
            source=source,
            source_locale=source_locale,
            target_locale=target_locale,
            previous_source=previous_source,
            next_source=next_source,
            limit=limit,
            threshold=threshold,
        )

    async def _match_from_input_on_connection(
        self, conn: Connection, item: Mapping[str, Any], limit: int, threshold: float
    ) -> list[MatchResult]:
        """One batch input on the batch's connection, without tags."""
        source, source_locale, target_locale, previous_source, next_source = _match_input_values(
            item
        )
        return await self._match_results_on_connection(
            conn,
            source,
            source_locale,
            target_locale,
            previous_source,
            next_source,
            limit,
            threshold,
            bool(previous_source or next_source),
            False,
            (),
        )

    async def _match_results_on_connection(
        self,
        conn: Connection,
        source: str,
        source_locale: str,
        target_locale: str,
        previous_source: str,
        next_source: str,
        limit: int,
        threshold: float,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> list[MatchResult]:
        """The three tiers on the caller's connection, into one bounded collector."""
        query_match = canonical_match_text(source)
        page_size = _match_page_size(limit)
        retained = _BoundedMatchResults(limit)
        async with conn.cursor() as cursor:
            await cursor.execute(_SET_THRESHOLD, (repr(float(threshold)),))
        key = (
            query_match.text,
            query_match.text,
            query_match.signature,
            source_locale,
            target_locale,
            previous_source,
            next_source,
        )
        retain = (
            source,
            source_locale,
            previous_source,
            next_source,
            require_context,
            require_tags,
            source_tag_signature,
        )
        if require_context:
            await self._scan_exact_match_pages(
                conn, key, ICE_MATCH_QUERY, retained, page_size, *retain
            )
        if not retained.full():
            await self._scan_exact_match_pages(
                conn, (*key, bool(require_context)), MATCH_QUERY, retained, page_size, *retain
            )
        fuzzy_key = (*key[:5], float(threshold))
        after: tuple[Any, Any, Any, Any] = (None, None, None, None)
        while not retained.full():
            rows = await self._fetch_match_page(
                conn, FUZZY_MATCH_QUERY, (*fuzzy_key, *after, page_size)
            )
            if not rows:
                break
            await self._retain_match_page(conn, retained, rows, *retain)
            if retained.full() or len(rows) < page_size:
                break
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database fuzzy-match page is missing its ordering timestamp")
            after = (last.score, last.page_usage_count, last.page_updated_at, last.id)
        return retained.finish()

    async def _scan_exact_match_pages(
        self,
        conn: Connection,
        query_params: tuple[Any, ...],
        query: str,
        retained: _BoundedMatchResults,
        page_size: int,
        source: str,
        source_locale: str,
        previous_source: str,
        next_source: str,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> None:
        """Keyset pages of an exact statement into ``retained`` until it is full or runs out."""
        after: tuple[Any, Any, Any] = (None, None, None)
        while not retained.full():
            rows = await self._fetch_match_page(conn, query, (*query_params, *after, page_size))
            if not rows:
                return
            await self._retain_match_page(
                conn,
                retained,
                rows,
                source,
                source_locale,
                previous_source,
                next_source,
                require_context,
                require_tags,
                source_tag_signature,
            )
            if retained.full() or len(rows) < page_size:
                return
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database exact-match page is missing its ordering timestamp")
            after = (last.page_usage_count, last.page_updated_at, last.id)

    async def _fetch_match_page(
        self, conn: Connection, query: str, params: tuple[Any, ...]
    ) -> list[_MatchCandidateRow]:
        """One page of a match statement, executed prepared, read whole.

        Rows come in binary form: the score and the timestamp then go back to
        the next page exactly, whatever the server's text output settings.
        """
        rows = class_row(_MatchCandidateRow)
        async with conn.cursor(row_factory=rows, binary=True) as cursor:
            await cursor.execute(query, params, prepare=True)
            return await cursor.fetchall()

    async def _retain_match_page(
        self,
        conn: Connection,
        retained: _BoundedMatchResults,
        rows: list[_MatchCandidateRow],
        source: str,
        source_locale: str,
        previous_source: str,
        next_source: str,
        require_context: bool,
        require_tags: bool,
        source_tag_signature: TagSignature,
    ) -> None:
        """Rank one page and offer it to the collector."""
        if require_tags:
            signatures = await self._candidate_tag_signatures_on_connection(
                rows, source_locale, conn
            )
        else:
            signatures = {}
        retained.add(
            rows_to_match_results(
                rows,
                source,
                previous_source,
                next_source,
                require_context,
                require_tags,
                source_tag_signature,
                signatures,
            )
        )

    @inspect.markcoroutinefunction
    def _candidate_tag_signatures(
        self, rows: Sequence[MatchRow | _MatchCandidateRow], source_locale: str
    ) -> Coroutine[Any, Any, dict[str, TagSignature]]:
        """``_candidate_tag_signatures_on_connection`` on a borrowed reader connection."""
        check_str("source_locale", source_locale)
        return _candidate_tag_signatures(self, rows, source_locale)

    @inspect.markcoroutinefunction
    def _candidate_tag_signatures_on_connection(
        self, rows: Sequence[MatchRow | _MatchCandidateRow], source_locale: str, conn: Connection
    ) -> Coroutine[Any, Any, dict[str, TagSignature]]:
        """Unit id to the signature of its stored source tags, for the distinct ids of ``rows``."""
        check_str("source_locale", source_locale)
        return _candidate_tag_signatures_on_connection(rows, source_locale, conn)

    @inspect.markcoroutinefunction
    def _children_for_units(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any = None
    ) -> Coroutine[Any, Any, list[UnitWithChildren]]:
        """The tag, part and comment rows of ``units``, one result per unit in order.

        Runs on ``connection`` when given, else on a reader connection of its
        own; borrows nothing for no units.
        """
        _check_children_arguments(units, include_tags)
        return _children_for_units(self, units, include_tags, connection)

    @inspect.markcoroutinefunction
    def _children_for_units_on_connection(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any
    ) -> Coroutine[Any, Any, list[UnitWithChildren]]:
        """The same on the caller's connection: at most three statements for all units."""
        _check_children_arguments(units, include_tags)
        return _children_on_connection(units, include_tags, connection)

    async def _ensure_partition(self, conn: Connection, source_locale: str) -> None:
        """Create and record the partition of a source locale, in the caller's transaction."""
        if not self._partitioned:
            return
        name = partition_name_for_locale(source_locale)
        logger.debug("Ensuring partition %s for source_locale=%s", name, source_locale)
        ddl = sql.SQL(_PARTITION_DDL).format(sql.Identifier(name), sql.Literal(source_locale))
        async with conn.cursor() as cursor:
            try:
                async with conn.transaction():
                    await cursor.execute(ddl)
            except (psycopg.errors.DuplicateTable, psycopg.errors.UniqueViolation):
                # Another load created the partition and committed while this one
                # waited for its lock: now the statement sees it and does nothing.
                await cursor.execute(ddl)
            await cursor.execute(_PARTITION_RECORD, ("partition:" + source_locale, name))

    async def _create_temp_tables(self, conn: Connection) -> None:
        """The five staging tables of a load, dropped when its transaction ends."""
        async with conn.cursor() as cursor:
            for statement in (
                CREATE_TEMP_UNITS,
                CREATE_TEMP_TAGS,
                CREATE_TEMP_PARTS,
                CREATE_TEMP_COMMENTS,
                CREATE_TEMP_UNIT_MAP,
            ):
                await cursor.execute(statement)

    async def _flush_batch(self, conn: Connection, batch: list[SerializedUnit]) -> int:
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
            for statement in _MERGE_STATEMENTS:
                await cursor.execute(statement)
            await cursor.execute(COUNT_MAPPED_UNITS_QUERY)
            row = await cursor.fetchone()
        if row is None:
            return 0
        count = row[0]
        return count if isinstance(count, int) else int(str(count), 10)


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


# ---------------------------------------------------------------------------
# Read-back


def _check_children_arguments(units: object, include_tags: object) -> None:
    if not isinstance(units, list):
        raise TypeError(f"units must be list, not {type(units).__name__}")
    check_bool("include_tags", include_tags)
    for unit in units:
        if unit.__class__ is not UnitFetchRow:
            raise TypeError(f"units must hold UnitFetchRow, not {type(unit).__name__}")


def _check_stream_arguments(
    memory: object,
    source_locale: object,
    target_locale: object,
    include_tags: object,
    batch_size: object,
) -> None:
    if not isinstance(memory, TranslationMemory):
        raise TypeError(f"memory must be TranslationMemory, not {type(memory).__name__}")
    check_str("source_locale", source_locale)
    check_str("target_locale", target_locale)
    check_bool("include_tags", include_tags)
    check_int("batch_size", batch_size)


async def _fetch_all[R](
    connection: Any, record: type[R], query: str, params: tuple[Any, ...]
) -> list[R]:
    """Every row of one statement as ``record`` instances, on a client-side cursor."""
    async with connection.cursor(row_factory=class_row(record)) as cursor:
        await cursor.execute(query, params)
        rows = await cursor.fetchall()
    if not isinstance(rows, list):
        raise TypeError(f"fetched rows must be list, not {type(rows).__name__}")
    for row in rows:
        if row.__class__ is not record:
            raise TypeError(f"fetched rows must be {record.__name__}, not {type(row).__name__}")
    return rows


async def _children_for_units(
    memory: TranslationMemory,
    units: list[UnitFetchRow],
    include_tags: bool,
    connection: Any,
) -> list[UnitWithChildren]:
    if not units:
        return []
    if connection is not None:
        return await _children_on_connection(units, include_tags, connection)
    async with memory._pools.reader.connection() as borrowed:
        children = await _children_on_connection(units, include_tags, borrowed)
    return children


async def _children_on_connection(
    units: list[UnitFetchRow], include_tags: bool, connection: Any
) -> list[UnitWithChildren]:
    ids = [unit.id for unit in units]
    # A repeated id ends up with one list, shared by all its units.
    tags_by_unit: dict[str, list[TagFetchRow]] = {unit_id: [] for unit_id in ids}
    parts_by_unit: dict[str, list[PartFetchRow]] = {unit_id: [] for unit_id in ids}
    comments_by_unit: dict[str, list[CommentFetchRow]] = {unit_id: [] for unit_id in ids}
    if include_tags:
        for tag in await _fetch_all(connection, TagFetchRow, FETCH_TAGS_FOR_UNITS_QUERY, (ids,)):
            tags_by_unit[tag.unit_id].append(tag)
        for part in await _fetch_all(connection, PartFetchRow, FETCH_PARTS_FOR_UNITS_QUERY, (ids,)):
            parts_by_unit[part.unit_id].append(part)
    for comment in await _fetch_all(
        connection, CommentFetchRow, FETCH_COMMENTS_FOR_UNITS_QUERY, (ids,)
    ):
        comments_by_unit[comment.unit_id].append(comment)
    return [
        UnitWithChildren(
            unit=unit,
            tags=tags_by_unit[unit.id],
            parts=parts_by_unit[unit.id],
            comments=comments_by_unit[unit.id],
        )
        for unit in units
    ]


async def _unit(
    memory: TranslationMemory,
    unit_key: str,
    source_locale: str,
    target_locale: str,
    include_tags: bool,
) -> Data:
    params = (unit_key, source_locale, source_locale, target_locale, target_locale)
    async with memory._pools.reader.connection() as connection:
        async with connection.cursor(row_factory=class_row(UnitFetchRow)) as cursor:
            await cursor.execute(FETCH_UNIT_BY_KEY_QUERY, params)
            row = await cursor.fetchone()
    if row is None:
        raise KeyError(unit_key)
    children = await memory._children_for_units([row], include_tags)
    return deserialize_unit(children[0])[1]


async def _to_document(
    memory: TranslationMemory, source_locale: str, target_locale: str, include_tags: bool
) -> BaseStructure:
    async with (
        memory._pools.reader.connection() as connection,
        connection.cursor(row_factory=class_row(UnitFetchRow)) as cursor,
    ):
        await cursor.execute(FETCH_UNITS_QUERY, (source_locale, target_locale))
        rows = await cursor.fetchall()
    children = await memory._children_for_units(rows, include_tags)
    data: dict[str, Data] = {}
    # Rows of one key come oldest first: the newest one is stored last.
    for child in children:
        key, unit = deserialize_unit(child)
        data[key] = unit
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale or None, data=data
    )


async def _to_multilingual_document(
    memory: TranslationMemory,
    source_locale: str,
    target_locales: Iterable[str],
    include_tags: bool,
) -> BaseStructure:
    requested = tuple(target_locales)
    async with (
        memory._pools.reader.connection() as connection,
        connection.cursor(row_factory=class_row(UnitFetchRow)) as cursor,
    ):
        if requested:
            await cursor.execute(
                FETCH_UNITS_BY_SOURCE_TARGETS_QUERY, (source_locale, list(requested))
            )
        else:
            await cursor.execute(FETCH_UNITS_BY_SOURCE_QUERY, (source_locale,))
        rows = await cursor.fetchall()
    children = await memory._children_for_units(rows, include_tags)
    grouped: dict[tuple[str, str, str, str], list[UnitWithChildren]] = {}
    for child in children:
        row = child.unit
        identity = (row.unit_key, row.source_text, row.previous_source, row.next_source)
        grouped.setdefault(identity, []).append(child)
    data: dict[str, Data] = {}
    locales: list[str] = []
    reserved_keys = {child.unit.unit_key for child in children}
    used_keys: set[str] = set()
    next_suffix: dict[str, int] = {}
    for (unit_key, *_), identity_children in grouped.items():
        locale_counts: dict[str, int] = {}
        for child in identity_children:
            locale = child.unit.target_locale
            locale_counts[locale] = locale_counts.get(locale, 0) + 1
        # Two rows of one locale cannot share a unit: every row becomes its own.
        if any(count > 1 for count in locale_counts.values()):
            chunks = [[child] for child in identity_children]
        else:
            chunks = [identity_children]
        for chunk in chunks:
            output_key = _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix)
            data[output_key] = _multilingual_data(chunk, locales)
    return BaseStructure(
        source_locale=source_locale,
        target_locale=None,
        data=data,
        target_locales=tuple(locales),
        target_languages=tuple(_language_of(locale) for locale in locales),
    )


def _language_of(locale: str) -> str:
    """The language of a locale: "pt_BR" and "PT-br" give "pt"."""
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _allocate_multilingual_key(
    unit_key: str, reserved_keys: set[str], used_keys: set[str], next_suffix: dict[str, int]
) -> str:
    """``unit_key`` itself the first time, then ``unit_key#2``, ``#3``, ...

    A suffixed key is never one that ``reserved_keys`` holds, so a stored key
    that looks suffixed keeps its own name.
    """
    if unit_key not in used_keys:
        used_keys.add(unit_key)
        return unit_key
    number = next_suffix.get(unit_key, 2)
    while True:
        candidate = f"{unit_key}#{number}"
        number += 1
        if candidate not in reserved_keys and candidate not in used_keys:
            next_suffix[unit_key] = number
            used_keys.add(candidate)
            return candidate


def _multilingual_data(children: list[UnitWithChildren], locales: list[str]) -> Data:
    """One unit from the rows of one source segment, a target per target locale.

    The source side comes from the first row, the unit-level fields from a
    source-only row; new target locales are appended to ``locales``.
    """
    _, first = deserialize_unit(children[0])
    unit = Data(
        source=first.source,
        tags=_source_tags(first.tags),
        previous_context=first.previous_context,
        next_context=first.next_context,
    )
    for child in children:
        _, stored = deserialize_unit(child)
        locale = child.unit.target_locale
        if locale:
            unit.targets[locale] = TargetData(
                text=stored.target,
                status=stored.status,
                tags=_target_tags(stored.tags),
                plural=stored.plural,
                meta=stored.meta,
                comments=stored.comments,
                extensions=stored.extensions,
            )
            if locale not in locales:
                locales.append(locale)
        else:
            unit.plural = stored.plural
            unit.meta = stored.meta
            unit.status = stored.status
            unit.comments = stored.comments
            unit.extensions = stored.extensions
    return unit


def _check_tags(tags: object) -> None:
    if tags is not None and not isinstance(tags, Tags):
        raise TypeError(f"tags must be Tags or None, not {type(tags).__name__}")


def _source_tags(tags: Tags | None) -> Tags | None:
    """The source side of ``tags`` in new containers; the tag records are shared."""
    _check_tags(tags)
    if tags is None:
        return None
    return Tags(source_tag_map=dict(tags.source_tag_map), source_parts=list(tags.source_parts))


def _target_tags(tags: Tags | None) -> TargetTags | None:
    """The target side of ``tags`` in new containers, or None when it is empty."""
    _check_tags(tags)
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return None
    return TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts))


class TranslationMemoryStream:
    """The stored units of one locale pair as (unit key, ``Data``), in unit-key order.

    Made by ``TranslationMemory.stream``. The first item borrows a reader
    connection and declares the server-side cursor "movra_stream" on it; rows
    come ``batch_size`` at a time, each batch with its child rows. The stream
    keeps the connection until it runs out of rows or is closed, and has no
    finalizer: close it, best by using it as an asynchronous context::

        async with memory.stream(source_locale="en", target_locale="de") as units:
            async for unit_key, data in units:
                ...
    """

    __slots__ = (
        "_memory",
        "_source_locale",
        "_target_locale",
        "_include_tags",
        "_batch_size",
        "_connection_context",
        "_connection",
        "_cursor_context",
        "_cursor",
        "_pending",
        "_closed",
    )

    def __init__(
        self,
        memory: TranslationMemory,
        *,
        source_locale: str,
        target_locale: str,
        include_tags: bool,
        batch_size: int,
    ) -> None:
        _check_stream_arguments(memory, source_locale, target_locale, include_tags, batch_size)
        self._memory = memory
        self._source_locale = source_locale
        self._target_locale = target_locale
        self._include_tags = include_tags
        self._batch_size = batch_size
        self._connection_context: _AsyncContext[_UnitConnection] | None = None
        self._connection: _UnitConnection | None = None
        self._cursor_context: _AsyncContext[_UnitCursor] | None = None
        self._cursor: _UnitCursor | None = None
        self._pending: deque[tuple[str, Data]] = deque()
        self._closed = False

    def __aiter__(self) -> Self:
        return self

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()

    async def __anext__(self) -> tuple[str, Data]:
        if self._closed:
            raise StopAsyncIteration
        if self._pending:
            return self._pending.popleft()
        await self._initialize()
        if self._cursor is None or self._connection is None:
            raise StopAsyncIteration
        rows: list[UnitFetchRow] = []
        cursor = self._cursor
        while len(rows) < self._batch_size:
            try:
                rows.append(await cursor.__anext__())
            except StopAsyncIteration:
                break
        if not rows:
            await self.aclose()
            raise StopAsyncIteration
        children = await self._memory._children_for_units(
            rows, self._include_tags, self._connection
        )
        self._pending.clear()
        for child in children:
            self._pending.append(deserialize_unit(child))
        if not self._pending:
            return await self.__anext__()
        return self._pending.popleft()

    async def aclose(self) -> None:
        """Close the cursor, then give the connection back; a second call does nothing."""
        if self._closed:
            return
        self._closed = True
        await self._release()

    async def _initialize(self) -> None:
        if self._cursor is not None:
            return
        if self._connection_context is not None:
            # An earlier opening failed part way: let go of what it obtained.
            await self._release()
        self._connection_context = self._memory._pools.reader.connection()
        self._connection = await self._connection_context.__aenter__()
        self._cursor_context = self._connection.cursor(
            name="movra_stream", row_factory=class_row(UnitFetchRow)
        )
        self._cursor = await self._cursor_context.__aenter__()
        await self._cursor.execute(FETCH_UNITS_QUERY, (self._source_locale, self._target_locale))

    async def _release(self) -> None:
        """Leave the cursor context, then the connection context, as on a normal exit."""
        cursor_context, self._cursor_context = self._cursor_context, None
        connection_context, self._connection_context = self._connection_context, None
        self._connection = None
        self._cursor = None
        try:
            if cursor_context is not None:
                await cursor_context.__aexit__(None, None, None)
        finally:
            # The connection goes back to the pool even when closing the cursor failed.
            if connection_context is not None:
                await connection_context.__aexit__(None, None, None)


# ---------------------------------------------------------------------------
# Matching

_SET_THRESHOLD = "SELECT set_config('pg_trgm.similarity_threshold', %s, true)"
_LIMIT_TOO_SMALL = "limit must be at least 1"
_THRESHOLD_OUT_OF_RANGE = "threshold must be between 0.0 and 1.0"
_MAX_MATCH_PAGE_SIZE = 512


@record
class _MatchCandidateRow:
    """A row of the paged match statements: the fields of ``MatchRow``, then the page keys.

    Record classes are sealed, so this repeats ``MatchRow``'s fields instead of
    extending it; the match code accepts both.
    """

    id: str
    unit_key: str
    source_text: str
    target_text: str
    status: str
    previous_source: str
    next_source: str
    score: float
    kind: str
    source_match_text: str = ""
    placeholder_signature: str = ""
    page_usage_count: int = 0
    # A timestamp with time zone, passed back to the next page as read.
    page_updated_at: Any = None


def _candidate_match_limit(limit: int) -> int:
    """How many results that cannot be applied a match keeps at most."""
    return limit + min(max(3 * limit, 16), 1000)


def _match_page_size(limit: int) -> int:
    """Rows asked for in one page of a match statement."""
    return min(_candidate_match_limit(limit), _MAX_MATCH_PAGE_SIZE)


class _BoundedMatchResults:
    """The results of one match: at most ``limit`` applicable ones and a bounded fallback.

    Each pool keeps the first results offered to it, in order; later ones of a
    full pool are dropped whatever their score.
    """

    __slots__ = ("_limit", "_fallback_limit", "_safe", "_fallback")

    def __init__(self, limit: int) -> None:
        check_int("limit", limit)
        self._limit = limit
        self._fallback_limit = _candidate_match_limit(limit)
        self._safe: list[MatchResult] = []
        self._fallback: list[MatchResult] = []

    def full(self) -> bool:
        return len(self._safe) >= self._limit

    def add(self, results: Iterable[MatchResult]) -> None:
        for result in results:
            if not isinstance(result, MatchResult):
                raise TypeError(f"match result must be MatchResult, not {type(result).__name__}")
            if result.can_apply:
                if len(self._safe) < self._limit:
                    self._safe.append(result)
            elif len(self._fallback) < self._fallback_limit:
                self._fallback.append(result)

    def finish(self) -> list[MatchResult]:
        ranked = [*self._safe, *self._fallback]
        ranked.sort(key=_match_rank, reverse=True)
        return ranked[: self._limit]


def _match_rank(result: MatchResult) -> tuple[bool, float]:
    return (result.can_apply, result.score)


def _check_match_values(limit: int, threshold: float) -> None:
    if limit < 1:
        raise ValueError(_LIMIT_TOO_SMALL)
    # Written so that NaN fails as well.
    if not 0.0 <= threshold <= 1.0:
        raise ValueError(_THRESHOLD_OUT_OF_RANGE)


async def _match(
    memory: TranslationMemory,
    source: str,
    source_locale: str,
    target_locale: str,
    previous_source: str,
    next_source: str,
    limit: int,
    threshold: float,
    source_tags: Tags | None,
    tag_signature: TagSignature | None,
    require_tags: bool,
) -> list[MatchResult]:
    _check_match_values(limit, threshold)
    if tag_signature:
        signature = tag_signature
    elif source_tags is not None:
        signature = tags_signature_from_tags(source_tags)
    else:
        signature = ()
    require_context = bool(previous_source or next_source)
    logger.debug(
        "Matching source_locale=%s target_locale=%s limit=%d threshold=%.2f",
        source_locale,
        target_locale,
        limit,
        threshold,
    )
    async with memory._pools.reader.connection() as conn:
        results = await memory._match_results_on_connection(
            conn,
            source,
            source_locale,
            target_locale,
            previous_source,
            next_source,
            limit,
            threshold,
            require_context,
            require_tags,
            signature,
        )
    logger.debug("Match returned %d results", len(results))
    return results


async def _match_batch(
    memory: TranslationMemory,
    inputs: Iterable[MatchInput],
    limit: int,
    threshold: float,
    progress: bool,
) -> list[list[MatchResult]]:
    _check_match_values(limit, threshold)
    results: list[list[MatchResult]] = []
    input_iterator = iter(inputs)
    hinted_total = operator.length_hint(input_iterator, 0)
    total = hinted_total if hinted_total > 0 else None
    logger.debug("Running batch match%s", "" if total is None else f" for {hinted_total} queries")
    if memory._pipeline:
        async with memory._pools.reader.connection() as conn, conn.pipeline():
            display = _match_progress(input_iterator, total, progress)
            try:
                for item in display:
                    _check_match_input(item)
                    results.append(
                        await memory._match_from_input_on_connection(conn, item, limit, threshold)
                    )
            finally:
                display.close()
        return results
    display = _match_progress(input_iterator, total, progress)
    try:
        for item in display:
            _check_match_input(item)
            results.append(await memory._match_from_input(item, limit, threshold))
    finally:
        display.close()
    return results


def _match_progress(items: Iterator[Any], total: int | None, progress: bool) -> Progress:
    return Progress(items, total=total, desc="Matching", unit="queries", disable=not progress)


def _check_match_input(item: object) -> None:
    if not isinstance(item, Mapping):
        raise TypeError(f"match input must be a mapping, not {type(item).__name__}")


def _required_match_value(item: Mapping[str, Any], key: str) -> str:
    """The text under a required key of a batch input; absent or not text is an error."""
    value = item.get(key)
    if isinstance(value, str):
        return value
    raise ValueError(f"match input is missing {key!r}")


def _optional_match_value(item: Mapping[str, Any], key: str) -> str:
    if key not in item:
        return ""
    value = item[key]
    if not isinstance(value, str):
        raise TypeError(f"match input {key!r} must be str, not {type(value).__name__}")
    return value


def _match_input_values(item: Mapping[str, Any]) -> tuple[str, str, str, str, str]:
    """(source, source_locale, target_locale, previous_source, next_source) of a batch input."""
    return (
        _required_match_value(item, "source"),
        _required_match_value(item, "source_locale"),
        _required_match_value(item, "target_locale"),
        _optional_match_value(item, "previous_source"),
        _optional_match_value(item, "next_source"),
    )


async def _candidate_tag_signatures(
    memory: TranslationMemory, rows: Sequence[MatchRow | _MatchCandidateRow], source_locale: str
) -> dict[str, TagSignature]:
    async with memory._pools.reader.connection() as conn:
        return await memory._candidate_tag_signatures_on_connection(rows, source_locale, conn)


async def _candidate_tag_signatures_on_connection(
    rows: Sequence[MatchRow | _MatchCandidateRow], source_locale: str, conn: Connection
) -> dict[str, TagSignature]:
    signatures: dict[str, list[tuple[str, str]]] = {}
    for row in rows:
        if not isinstance(row, (MatchRow, _MatchCandidateRow)):
            raise TypeError(f"match row must be MatchRow, not {type(row).__name__}")
        signatures[row.id] = []
    async with conn.cursor() as cursor:
        await cursor.execute(FETCH_TAG_SIGNATURES_QUERY, (list(signatures), source_locale))
        for unit_id, tag_type, pair_id in await cursor.fetchall():
            signatures.setdefault(str(unit_id), []).append((str(tag_type), str(pair_id)))
    return {unit_id: tag_rows_signature(pairs) for unit_id, pairs in signatures.items()}


# ---------------------------------------------------------------------------
# Load

_MERGE_STATEMENTS = (
    DELETE_STAGED_IDENTITY_DUPLICATES_QUERY,
    UPDATE_EXISTING_UNTRANSLATED_QUERY,
    MAP_EXISTING_UNTRANSLATED_QUERY,
    DELETE_MAPPED_STAGED_UNITS_QUERY,
    UPSERT_UNITS_QUERY,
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
    units_read = 0
    units_written = 0
    total = len(document.data) if isinstance(document, BaseStructure) else None
    target_locale = document.target_locale or ",".join(document.target_locales)
    logger.info("Loading data (source_locale=%s, target_locale=%s)", source_locale, target_locale)
    units = iter_serialized_units(document, project=project, domain=domain)
    try:
        display = Progress(
            units, total=total, desc="Loading TM", unit="units", disable=not progress
        )
        try:
            async with memory._pools.writer.connection() as conn, conn.transaction():
                await memory._ensure_partition(conn, source_locale)
                await memory._create_temp_tables(conn)
                planner = await _LoadPlanner.start(memory, conn, source_locale)
                for batch in _iter_load_batches(
                    display, batch_size=batch_size, max_batch_bytes=max_batch_bytes
                ):
                    units_read += len(batch)
                    unique = _deduplicate_batch(batch)
                    logger.debug("Flushing batch of %d units", len(unique))
                    written = await memory._flush_batch(conn, unique)
                    units_written += written
                    await planner.written(conn, written)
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
    analyzed table. The first batch into a new partition comes before any statistics:
    its lookups scan the rows that batch inserted.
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
        if self.pending < max(self.known_rows, _ANALYZE_MIN_ROWS):
            return
        async with conn.cursor() as cursor:
            await cursor.execute(sql.SQL("ANALYZE {}").format(self.table))
        self.known_rows += self.pending
        self.pending = 0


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


def _unit_row_bytes(row: UnitInsertRow) -> int:
    # The texts of the row, target_text apart (it may be absent).
    texts = "".join(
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
    """The first unit of each key, in batch order.

    The key is what the merge treats as one stored unit: lower-cased source
    and neighbours, target and locales; an untranslated unit is merged by its
    unit key as well, so that units of other keys are kept.
    """
    seen: set[tuple[str | None, ...]] = set()
    unique = []
    for item in batch:
        row = item.unit
        key: tuple[str | None, ...] = (
            row.source_text.lower(),
            row.target_text,
            row.source_locale,
            row.target_locale,
            row.previous_source.lower(),
            row.next_source.lower(),
        )
        if row.target_text is None:
            key += (row.unit_key,)
        if key in seen:
            continue
        seen.add(key)
        unique.append(item)
    return unique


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
