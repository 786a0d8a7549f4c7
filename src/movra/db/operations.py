"""The translation memory: one object over a writer and a reader pool.

Every public operation except ``stream`` is a coroutine method with a blocking
twin whose name ends in "_sync"; a twin runs its coroutine on an event loop of
its own, created and closed for that one call. Asynchronous methods check their
argument types when called, before the coroutine exists.

The class body lists the operations in their fixed slot order. The machinery
under them sits beside this module: schema set-up and re-indexing in ``_setup``,
loading in ``_load``, matching in ``_match`` and read-back in ``_readback``.
"""

from __future__ import annotations

import inspect
from collections import deque
from collections.abc import AsyncIterator, Coroutine, Iterable, Mapping, Sequence
from types import TracebackType
from typing import Any, Protocol, Self, TypeVar

import psycopg

from movra.core.logger import logger
from movra.data.structure import BaseStructure, Data, StreamingStructure, Tags
from movra.db import _load, _match, _readback, _setup
from movra.db._calls import (
    check_bool,
    check_int,
    check_number,
    check_str,
    run_to_completion,
    server_disk_named,
)
from movra.db._load import _DEFAULT_LOAD_BATCH_BYTES, _check_load_arguments
from movra.db._match import _BoundedMatchResults, _MatchCandidateRow
from movra.db._setup import _DEFAULT_REINDEX_BATCH_BYTES
from movra.db.connection import WriterReaderPool
from movra.db.matching import TagSignature
from movra.db.models import (
    LoadStats,
    MatchInput,
    MatchRow,
    SerializedUnit,
    UnitFetchRow,
    UnitWithChildren,
)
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

_CLOSING = "Closing database connection pools"


class TranslationMemory:
    """One PostgreSQL translation memory; owns its pools from construction on.

    Use it as an asynchronous context, or call ``close``/``close_sync`` when done.
    Writes (set-up, re-indexing, load) borrow from the writer pool, reads from
    the reader pool, which is the writer pool unless ``connect`` was given a
    reader URI. Each asynchronous method has a blocking twin named with ``_sync``, for
    a memory opened by `connect_sync`.

    `connect` and `connect_sync` make one.

    Parameters
    ----------
    pools : WriterReaderPool
        The open pools the memory owns from now on.
    pipeline : bool
        Whether loads and batch matches use pipeline mode.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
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
        """Create or migrate the schema, re-index stale match keys, build the match indexes.

        Safe to run on every start: a current schema is left as it is, and set-ups of
        several processes run one at a time. Needs the ``pg_trgm``, ``pgcrypto`` and
        ``btree_gin`` extensions (created when missing, which needs the right to).

        Parameters
        ----------
        partitioned : bool, default True
            Store the units in one partition per source locale. Fixed when the schema
            is created; a later set-up must ask for the same layout.

        Returns
        -------
        None
            Awaited, once the schema is current.

        Raises
        ------
        TypeError
            ``partitioned`` is no `bool`.
        RuntimeError
            The stored schema is newer than this version of movra, or was created with
            the other layout.
        OSError
            The server ran out of disk space (``errno.ENOSPC``, naming the operation).
        """
        check_bool("partitioned", partitioned)
        return server_disk_named("setup", _setup._setup, self, partitioned)

    def setup_sync(self, partitioned: bool = True) -> None:
        """Blocking twin of ``setup``."""
        run_to_completion(self.setup(partitioned))

    @inspect.markcoroutinefunction
    def reindex_placeholders(
        self, *, batch_size: int = 1000, max_batch_bytes: int = _DEFAULT_REINDEX_BATCH_BYTES
    ) -> Coroutine[Any, Any, int]:
        """Recompute the match keys of rows stored under older rules; the number of rows.

        `setup` runs it; call it to bring rows up to date in steps of your own.

        Parameters
        ----------
        batch_size : int, default 1000
            Keyword only: the most rows recomputed per transaction; at least 1.
        max_batch_bytes : int, default 16777216
            Keyword only: the most source bytes per transaction; at least 1.

        Returns
        -------
        int
            Awaited: the number of rows re-indexed.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            An argument below 1.
        OSError
            The server ran out of disk space (``errno.ENOSPC``, naming the operation).
        """
        check_int("batch_size", batch_size)
        check_int("max_batch_bytes", max_batch_bytes)
        return server_disk_named(
            "re-index", _setup._reindex_placeholders, self, batch_size, max_batch_bytes
        )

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

        Parameters
        ----------
        document : BaseStructure or StreamingStructure
            The document; a streamed one is read as it is loaded, and a unit of
            several target locales gives one row per locale (a unit without targets
            one row for the document's ``target_locale``).
        batch_size : int, default 5000
            Keyword only: the most units per batch sent to the server; at least 1.
        max_batch_bytes : int, default 16777216
            Keyword only: the most serialized bytes per batch; at least 1, and no
            single unit may be larger.
        project : str, default ""
            Keyword only: the project stored with every row; "" takes each unit's
            "project" extension, else the project of one of its notes' origins.
        domain : str, default ""
            Keyword only: the domain stored with every row; "" takes each unit's
            "domain" extension.
        progress : bool, default True
            Keyword only: show a progress display.

        Returns
        -------
        LoadStats
            Awaited: units read, rows written and the seconds taken.

        Raises
        ------
        TypeError
            An argument of the wrong kind, or a unit that is no `Data`.
        ValueError
            An argument below 1; a unit larger than ``max_batch_bytes``, holding a NUL
            character or a lone surrogate, or using an extension key reserved for the
            memory ("_movra_..."); the message names the unit. Nothing of the load is
            kept.
        OSError
            The server ran out of disk space (``errno.ENOSPC``, naming the operation).
        """
        _check_load_arguments(document, batch_size, max_batch_bytes, project, domain, progress)
        return server_disk_named(
            "load",
            _load._load,
            self,
            document,
            batch_size,
            max_batch_bytes,
            project,
            domain,
            progress,
        )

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

        Sources are compared in a placeholder-insensitive form (``Hello {name}``
        matches ``Hello {user}``), and an offered translation has its placeholders
        re-formed to the query's. All arguments are keyword only.

        Parameters
        ----------
        source : str
            The source text to match; at most 65536 bytes in UTF-8.
        source_locale : str
            The source locale of the stored units to match.
        target_locale : str
            The target locale of the translations wanted.
        previous_source : str, default ""
            The source of the unit before; with ``next_source``, a match whose
            neighbours agree is an in-context ("ice") match.
        next_source : str, default ""
            The source of the unit after.
        limit : int, default 5
            The most results; at least 1.
        threshold : float, default 0.5
            The least similarity of a fuzzy match, from 0.0 to 1.0.
        source_tags : Tags or None, default None
            The query's inline tags, compared with each match's when ``require_tags``
            is True.
        tag_signature : tuple or None, default None
            The query's tag signature, given instead of ``source_tags``.
        require_tags : bool, default False
            Compare the tags: a match whose tags differ has ``tags_equal`` False and
            cannot be applied, and one whose source and tags agree is an in-context
            match even without neighbours. False takes every match's tags as equal.

        Returns
        -------
        list of MatchResult
            Awaited: at most ``limit`` results ranked by (``can_apply``, ``score``).

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            ``limit`` below 1, ``threshold`` outside 0.0 to 1.0, or a source that is
            too long or holds a NUL character or a lone surrogate.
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
        return _match._match(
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

        Parameters
        ----------
        inputs : iterable of MatchInput
            The queries, each a mapping with "source", "source_locale" and
            "target_locale" and optionally "previous_source" and "next_source".
        limit : int, default 5
            Keyword only: the most results per input; at least 1.
        threshold : float, default 0.5
            Keyword only: the least similarity of a fuzzy match, from 0.0 to 1.0.
        progress : bool, default True
            Keyword only: show a progress display.

        Returns
        -------
        list of list of MatchResult
            Awaited: one ranked list per input, in input order.

        Raises
        ------
        TypeError
            An argument of the wrong kind, an input that is no mapping or has a value
            that is no str.
        ValueError
            ``limit`` or ``threshold`` out of range, an input missing a required key
            (named), or a source that cannot be matched, as for `match`.
        """
        check_int("limit", limit)
        threshold = check_number("threshold", threshold)
        check_bool("progress", progress)
        return _match._match_batch(self, inputs, limit, threshold, progress)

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

        Parameters
        ----------
        unit_key : str
            The unit's key in the document it was loaded from.
        source_locale : str, default ""
            Keyword only: the source locale; "" matches any.
        target_locale : str, default ""
            Keyword only: the target locale; "" matches any.
        include_tags : bool, default True
            Keyword only: read the unit's inline tags too.

        Returns
        -------
        Data
            Awaited: the unit, from the most recently updated row with the key.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        KeyError
            No row has the key under the locales; the error's argument is ``unit_key``.
        """
        check_str("unit_key", unit_key)
        check_str("source_locale", source_locale)
        check_str("target_locale", target_locale)
        check_bool("include_tags", include_tags)
        return _readback._unit(self, unit_key, source_locale, target_locale, include_tags)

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

        Parameters
        ----------
        source_locale : str
            Keyword only: the source locale.
        target_locale : str
            Keyword only: the target locale; "" reads the rows without one.
        include_tags : bool, default True
            Keyword only: read the units' inline tags too.

        Returns
        -------
        BaseStructure
            Awaited: the whole document, held in memory; `stream` reads a large one in
            bounded memory.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        """
        check_str("source_locale", source_locale)
        check_str("target_locale", target_locale)
        check_bool("include_tags", include_tags)
        return _readback._to_document(self, source_locale, target_locale, include_tags)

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

        Parameters
        ----------
        source_locale : str
            Keyword only: the source locale.
        target_locales : iterable of str, default ()
            Keyword only: the target locales to read; () reads them all.
        include_tags : bool, default True
            Keyword only: read the inline tags too.

        Returns
        -------
        BaseStructure
            Awaited: a document whose units hold their translations in ``targets``,
            with ``target_locales`` set.

        Raises
        ------
        TypeError
            An argument of the wrong kind, a single str for ``target_locales`` among
            them.
        """
        check_str("source_locale", source_locale)
        if isinstance(target_locales, str):
            # One locale given as text would be read as a locale per character.
            raise TypeError("target_locales must be an iterable of str, not str")
        check_bool("include_tags", include_tags)
        return _readback._to_multilingual_document(
            self, source_locale, target_locales, include_tags
        )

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

        Parameters
        ----------
        source_locale : str
            Keyword only: the source locale.
        target_locale : str
            Keyword only: the target locale; "" reads the rows without one.
        include_tags : bool, default True
            Keyword only: read the units' inline tags too.
        batch_size : int, default 1000
            Keyword only: the most rows fetched at a time; at least 1.

        Returns
        -------
        TranslationMemoryStream
            The stream, yielding ``(unit_key, data)`` in unit-key order.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            ``batch_size`` below 1.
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
        return await _match._match_from_input(self, item, limit, threshold)

    async def _match_from_input_on_connection(
        self, conn: Connection, item: Mapping[str, Any], limit: int, threshold: float
    ) -> list[MatchResult]:
        """One batch input on the batch's connection, without tags."""
        return await _match._match_from_input_on_connection(self, conn, item, limit, threshold)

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
        return await _match._match_results_on_connection(
            self,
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
            source_tag_signature,
        )

    async def _scan_exact_match_pages(
        self,
        conn: Connection,
        query_params: tuple[Any, ...],
        query: str,
        retained: _BoundedMatchResults,
        page_size: int,
        *retain: Any,
    ) -> None:
        """Keyset pages of an exact statement into ``retained`` until it is full or runs out."""
        await _match._scan_exact_match_pages(
            self, conn, query_params, query, retained, page_size, *retain
        )

    async def _fetch_match_page(
        self, conn: Connection, query: str, params: tuple[Any, ...]
    ) -> list[_MatchCandidateRow]:
        """One page of a match statement, executed prepared, read whole."""
        return await _match._fetch_match_page(conn, query, params)

    async def _retain_match_page(
        self,
        conn: Connection,
        retained: _BoundedMatchResults,
        rows: list[_MatchCandidateRow],
        *retain: Any,
    ) -> None:
        """Rank one page and offer it to the collector."""
        await _match._retain_match_page(self, conn, retained, rows, *retain)

    @inspect.markcoroutinefunction
    def _candidate_tag_signatures(
        self, rows: Sequence[MatchRow | _MatchCandidateRow], source_locale: str
    ) -> Coroutine[Any, Any, dict[str, TagSignature]]:
        """``_candidate_tag_signatures_on_connection`` on a borrowed reader connection."""
        check_str("source_locale", source_locale)
        return _match._candidate_tag_signatures(self, rows, source_locale)

    @inspect.markcoroutinefunction
    def _candidate_tag_signatures_on_connection(
        self, rows: Sequence[MatchRow | _MatchCandidateRow], source_locale: str, conn: Connection
    ) -> Coroutine[Any, Any, dict[str, TagSignature]]:
        """Unit id to the signature of its stored source tags, for the distinct ids of ``rows``."""
        check_str("source_locale", source_locale)
        return _match._candidate_tag_signatures_on_connection(rows, source_locale, conn)

    @inspect.markcoroutinefunction
    def _children_for_units(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any = None
    ) -> Coroutine[Any, Any, list[UnitWithChildren]]:
        """The tag, part and comment rows of ``units``, one result per unit in order.

        Runs on ``connection`` when given, else on a reader connection of its
        own; borrows nothing for no units.
        """
        _readback._check_children_arguments(units, include_tags)
        return _readback._children_for_units(self, units, include_tags, connection)

    @inspect.markcoroutinefunction
    def _children_for_units_on_connection(
        self, units: list[UnitFetchRow], include_tags: bool, connection: Any
    ) -> Coroutine[Any, Any, list[UnitWithChildren]]:
        """The same on the caller's connection: at most three statements for all units."""
        _readback._check_children_arguments(units, include_tags)
        return _readback._children_on_connection(units, include_tags, connection)

    async def _ensure_partition(self, conn: Connection, source_locale: str) -> None:
        """Create and record the partition of a source locale, in short transactions of its own."""
        await _load._ensure_partition(self, conn, source_locale)

    async def _create_temp_tables(self, conn: Connection) -> None:
        """The staging tables of a load, dropped when its transaction ends."""
        await _load._create_temp_tables(conn)

    async def _flush_batch(self, conn: Connection, batch: list[SerializedUnit]) -> int:
        """Stage one batch by COPY and merge it; the number of staged units placed."""
        return await _load._flush_batch(conn, batch)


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

    Parameters
    ----------
    memory : TranslationMemory
        The memory to read.
    source_locale : str
        Keyword only: the source locale.
    target_locale : str
        Keyword only: the target locale; "" reads the rows without one.
    include_tags : bool
        Keyword only: read the units' inline tags too.
    batch_size : int
        Keyword only: the most rows fetched at a time.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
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
        self._pending.clear()
        self._pending.extend(
            await _readback._stream_batch(self._memory, self._connection, rows, self._include_tags)
        )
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
        self._cursor_context, self._cursor = await _readback._open_stream_cursor(
            self._connection, self._source_locale, self._target_locale
        )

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
