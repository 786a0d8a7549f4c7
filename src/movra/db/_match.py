"""Matching machinery under ``TranslationMemory``: candidate paging, bounded results, batches.

The match keys and the ranking of one page live in ``movra.db.matching``; this
module pages the three tiers' statements into one bounded collector.
"""

from __future__ import annotations

import operator
import re
import struct
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import psycopg
from psycopg.rows import class_row

from movra._progress import Progress
from movra.compat import record, record_fields
from movra.core.logger import logger
from movra.data.structure import Tags
from movra.db._calls import check_int, check_storable_text
from movra.db.matching import (
    TagSignature,
    canonical_match_text,
    placeholder_syntaxes,
    rows_to_match_results,
    tag_rows_signature,
    tags_signature_from_tags,
)
from movra.db.models import MatchInput, MatchRow
from movra.db.queries import (
    FETCH_TAG_SIGNATURES_QUERY,
    FUZZY_MATCH_PARALLEL_QUERY,
    FUZZY_MATCH_QUERY,
    ICE_MATCH_QUERY,
    MATCH_QUERY,
)
from movra.placeholders import project
from movra.types.match import MatchResult

if TYPE_CHECKING:
    from movra.db.operations import TranslationMemory

Connection = psycopg.AsyncConnection[tuple[Any, ...]]

# The fuzzy statement has one arm per trigram-count bucket: planning it for each
# query's values would cost more than running it, so its plan is the generic one,
# made once per connection and statement text under the workers set here.
_SET_THRESHOLD = (
    "SELECT set_config('pg_trgm.similarity_threshold', %s, true),"
    " set_config('plan_cache_mode', %s, true),"
    " set_config('max_parallel_workers_per_gather', %s, true)"
)
_GENERIC_PLAN = "force_generic_plan"
# The exact tiers are planned for each query's values: pruned to the source locale's
# partition, a key's rows come from idx_tu_match_exact in page order and the page
# reads as many rows as it holds. A generic plan reads them through an Append of the
# partitions and sorts them all (18,106 rows of one short word at 1M units).
_CUSTOM_PLAN = "force_custom_plan"
# The trigram setting of one step of a fuzzy run, and the fuzzy statement's generic plan.
# That plan reads a scored key's rows, at most a page, from idx_tu_match_exact: it
# estimates a row or two a key, and would read them through an Append of the
# partitions and sort them all (5,076 rows for each of a short query's four best keys
# at 1M units) rather than merge them in page order; sorts are priced out while it is
# planned, and just-in-time compilation, which that price would otherwise start, is off.
_SET_STEP = (
    "SELECT set_config('pg_trgm.similarity_threshold', %s, true),"
    f" set_config('plan_cache_mode', '{_GENERIC_PLAN}', true),"
    " set_config('enable_sort', 'off', true), set_config('jit', 'off', true)"
)
# The thresholds a fuzzy run below the first one tries before the caller's own: a
# low threshold reaches most stored keys (at 0.1 a long sentence is within reach of
# half of them), a step of 0.5 reads a few hundred candidates.
FUZZY_STEPS = (0.5, 0.3, 0.2)
# Parallel workers halve the fuzzy statement of a long query and cost a small one
# more than it takes: they start at this many trigrams (estimated).
_PARALLEL_TRIGRAMS = 30
_PARALLEL_WORKERS = 4
# The generic plan of the fuzzy statement estimates each arm at a row or two, far
# below the server's default start-up cost of workers, so it would never start
# them: the parallel text runs with worker costs of zero, and the caller's come
# back for the statements after it in the transaction (the exact tiers' plans
# would take workers for single rows).
PARALLEL_COSTS = (
    "SELECT current_setting('parallel_setup_cost'), current_setting('parallel_tuple_cost'),"
    " set_config('parallel_setup_cost', '0', true), set_config('parallel_tuple_cost', '0', true)"
)
_RESTORE_COSTS = (
    "SELECT set_config('parallel_setup_cost', %s, true),"
    " set_config('parallel_tuple_cost', %s, true)"
)
# The trigram setting of a fuzzy run, as a share of its threshold, by the count of
# trigrams a key must share with the query at the threshold (estimated): below
# these counts most keys the index finds share a few common trigrams and fail the
# similarity, and the padded buckets' tighter bounds drop them in the index (see
# the fuzzy statement); above them its count test drops them already, and pad
# trigrams would only lengthen each test. Below _PAD_LOWEST there is no padding.
_PAD_SHARES = ((8.0, 0.25), (28.0, 0.5))
_PAD_LOWEST = 0.05
# The tokens a default read writes for placeholders, and where a projection names them.
_TOKEN_START = "{MOVRA_P"
_TOKEN_ATTRIBUTE = "movra.placeholder.token"
_LIMIT_TOO_SMALL = "limit must be at least 1"
_THRESHOLD_OUT_OF_RANGE = "threshold must be between 0.0 and 1.0"
_MAX_MATCH_PAGE_SIZE = 512
# The longest source a match takes, in UTF-8 bytes, far above any segment: a
# fuzzy scan of 64 KiB takes a fraction of a second at any threshold, one of
# 128 KiB can take minutes at a low threshold.
MAX_MATCH_SOURCE_BYTES = 65536
_TOO_LONG = "source is {size} bytes in UTF-8; a match source is at most {limit} bytes"
_NUL = "{name} holds a NUL character; the database cannot store it"
_SURROGATE = (
    "{name} holds a lone surrogate (U+{code:04X} at index {index}), which is not Unicode text"
)
_UNMATCHABLE = "source cannot be matched: {error}"
# A tier of one match reads at most this many pages of candidates, best first,
# and ends with what it found: with nothing applicable among them (tags that no
# stored unit has) it would otherwise page through every candidate. The fuzzy
# tier reads them all in one run of its statement, which scores every key.
MAX_TIER_PAGES = 4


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


def _as_real(value: float) -> float:
    """``value`` rounded to single precision, as the server's trigram similarity is.

    The similarity of 7 of 10 trigrams is the single 0.699999988; a threshold
    of 0.7 compared in double precision would leave it out.
    """
    return float(struct.unpack("f", struct.pack("f", value))[0])


def _estimated_trigrams(query_match: Any) -> int:
    """The trigrams of a query's key, estimated: the server makes a word of n letters
    and digits into n + 1 trigrams. The estimate only chooses the plan, never a result."""
    words = "".join(c if c.isalnum() else " " for c in query_match.text).split()
    return sum(len(word) + 1 for word in words)


def _parallel_fuzzy(query_match: Any) -> bool:
    """Whether the fuzzy statement of a query runs with parallel workers."""
    return _estimated_trigrams(query_match) >= _PARALLEL_TRIGRAMS


def _trigram_setting(query_match: Any, threshold: float) -> str:
    """The trigram threshold a fuzzy run at ``threshold`` sets: the threshold itself
    (in the server's single precision), or a share of it for which the statement pads
    each bucket's query. Any setting at or below the threshold gives the same rows."""
    if threshold >= _PAD_LOWEST:
        shared = threshold * _estimated_trigrams(query_match)
        for below, share in _PAD_SHARES:
            if shared < below:
                return f"{threshold * share:.4g}"
    return repr(_as_real(threshold))


def _fuzzy_statement(query_match: Any) -> str:
    """The fuzzy statement text of a query: with or without parallel workers."""
    return FUZZY_MATCH_PARALLEL_QUERY if _parallel_fuzzy(query_match) else FUZZY_MATCH_QUERY


def _set_threshold_params(
    query_match: Any, threshold: float, plan: str = _GENERIC_PLAN
) -> tuple[str, tuple[str, str, str]]:
    """The statement of a match run's transaction settings and its parameters: the
    trigram threshold, the plan mode (the fuzzy statement's generic plan unless told
    otherwise), and the parallel workers that the query's fuzzy statement is planned
    with."""
    workers = _PARALLEL_WORKERS if _parallel_fuzzy(query_match) else 0
    return _SET_THRESHOLD, (_trigram_setting(query_match, threshold), plan, str(workers))


async def _set_threshold(
    cursor: psycopg.AsyncCursor[Any], query_match: Any, threshold: float
) -> None:
    """The transaction's settings of one fuzzy run (``_set_threshold_params``)."""
    await cursor.execute(*_set_threshold_params(query_match, threshold))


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

    __slots__ = ("_limit", "_fallback_limit", "_safe", "_fallback", "convert")

    def __init__(self, limit: int) -> None:
        check_int("limit", limit)
        # Applied to each result offered, before it is kept.
        self.convert: Callable[[MatchResult], MatchResult] | None = None
        self._limit = limit
        self._fallback_limit = _candidate_match_limit(limit)
        self._safe: list[MatchResult] = []
        self._fallback: list[MatchResult] = []

    def full(self) -> bool:
        return len(self._safe) >= self._limit

    def trial(self) -> _BoundedMatchResults:
        """A copy to offer results to without changing this collector."""
        copy = _BoundedMatchResults(self._limit)
        copy.convert = self.convert
        copy._safe = list(self._safe)
        copy._fallback = list(self._fallback)
        return copy

    def keep(self, trial: _BoundedMatchResults) -> None:
        """Take the results of a ``trial`` copy as this collector's own."""
        self._safe = trial._safe
        self._fallback = trial._fallback

    def add(self, results: Iterable[MatchResult]) -> None:
        for result in results:
            if not isinstance(result, MatchResult):
                raise TypeError(f"match result must be MatchResult, not {type(result).__name__}")
            if self.convert is not None:
                result = self.convert(result)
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


async def _match_from_input(
    memory: TranslationMemory, item: Mapping[str, Any], limit: int, threshold: float
) -> list[MatchResult]:
    """One batch input through ``match``, on a connection of its own."""
    source, source_locale, target_locale, previous_source, next_source = _match_input_values(item)
    return await memory.match(
        source=source,
        source_locale=source_locale,
        target_locale=target_locale,
        previous_source=previous_source,
        next_source=next_source,
        limit=limit,
        threshold=threshold,
    )


async def _match_from_input_on_connection(
    memory: TranslationMemory,
    conn: Connection,
    item: Mapping[str, Any],
    limit: int,
    threshold: float,
) -> list[MatchResult]:
    """One batch input on the batch's connection, without tags."""
    source, source_locale, target_locale, previous_source, next_source = _match_input_values(item)
    return await memory._match_results_on_connection(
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
    memory: TranslationMemory,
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
    """The three tiers on the caller's connection, into one bounded collector.

    A query written with its own placeholders that the tiers do not fill is asked
    again in the tokens a default read gives them (the form units are stored in), and
    those translations come back with the query's placeholders in place of the tokens.
    """
    retained = _BoundedMatchResults(limit)
    query = source
    while True:
        await _match_tiers(
            memory,
            conn,
            retained,
            query,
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
        if retained.full() or retained.convert is not None:
            break
        projection = _projected_query(source)
        if projection is None:
            break
        retained.convert = _in_query_placeholders(projection)
        query = projection.text
    return retained.finish()


async def _match_tiers(
    memory: TranslationMemory,
    conn: Connection,
    retained: _BoundedMatchResults,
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
) -> None:
    """Offer the results of the tiers for one query text to ``retained`` until it is full."""
    query_match = _query_key(source, source_locale, target_locale, previous_source, next_source)
    page_size = _match_page_size(limit)
    async with conn.cursor() as cursor:
        await cursor.execute(*_set_threshold_params(query_match, threshold, _CUSTOM_PLAN))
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
        await memory._scan_exact_match_pages(
            conn, key, ICE_MATCH_QUERY, retained, page_size, *retain
        )
    if not retained.full():
        await memory._scan_exact_match_pages(
            conn, (*key, bool(require_context)), MATCH_QUERY, retained, page_size, *retain
        )
    if retained.full():
        return
    # One run of the fuzzy statement scores the candidates, at most the pages a tier
    # reads; they are offered page by page until the collector is full. Below the
    # first step the run starts at higher thresholds (_fuzzy_steps), which read far
    # fewer candidates, and goes down only while what they found cannot be the answer.
    wanted = page_size * MAX_TIER_PAGES
    statement = _fuzzy_statement(query_match)
    steps = _fuzzy_steps(threshold)
    for step in steps:
        async with conn.cursor() as cursor:
            await cursor.execute(_SET_STEP, (_trigram_setting(query_match, step),))
        params = (*key[:5], float(step), None, None, None, None, wanted)
        rows = await _fetch_fuzzy_rows(memory, conn, statement, params)
        # A step of `wanted` rows holds the first rows of every lower threshold too.
        final = step == threshold or len(rows) == wanted
        offered = retained if final else retained.trial()
        for start in range(0, len(rows), page_size):
            await memory._retain_match_page(conn, offered, rows[start : start + page_size], *retain)
            if offered.full():
                break
        if final or offered.full():
            retained.keep(offered)
            return


async def _fetch_fuzzy_rows(
    memory: TranslationMemory, conn: Connection, statement: str, params: tuple[Any, ...]
) -> list[_MatchCandidateRow]:
    """One run of a fuzzy statement; the parallel text under zero worker costs."""
    if statement is not FUZZY_MATCH_PARALLEL_QUERY:
        return await memory._fetch_match_page(conn, statement, params)
    async with conn.cursor() as cursor:
        await cursor.execute(PARALLEL_COSTS)
        costs = await cursor.fetchone()
    # A failed run ends the transaction, and its settings with it.
    rows = await memory._fetch_match_page(conn, statement, params)
    if costs is not None:
        async with conn.cursor() as cursor:
            await cursor.execute(_RESTORE_COSTS, (costs[0], costs[1]))
    return rows


def _fuzzy_steps(threshold: float) -> tuple[float, ...]:
    """The thresholds a fuzzy run tries in turn, ending with the caller's ``threshold``.

    A step's rows are every row at or above it, best first. When they fill the
    collector, the rows below the step could only have followed them, past the
    point where the collector stopped taking results: the answer is the one the
    caller's threshold gives. A step that finds fewer gives way to the next.
    """
    return (*(step for step in FUZZY_STEPS if step > threshold), float(threshold))


def _projected_query(source: str) -> Any:
    """The query with its placeholders as the tokens of a default read, or None when it
    has none (or holds such tokens already)."""
    if _TOKEN_START in source:
        return None
    try:
        projection = project(source, placeholder_syntaxes(source))
        if not projection.tag_map:
            return None
        # Placeholders read as the tokens are (braces) were asked for already.
        same = canonical_match_text(projection.text) == canonical_match_text(source)
    except ValueError:
        return None
    return None if same else projection


def _in_query_placeholders(projection: Any) -> Any:
    """A result with the tokens of its translation given back as the query's placeholders;
    one holding a token the query lacks keeps no translation."""
    tokens = {
        tag.attributes.get(_TOKEN_ATTRIBUTE, ""): tag.original_text or ""
        for tag in projection.tag_map.values()
    }
    pattern = re.compile(r"\{" + re.escape(projection.token_prefix) + r"_P[0-9]+\}")

    def convert(result: MatchResult) -> MatchResult:
        translation = result.translation
        if translation is None:
            return result
        unknown = False

        def placeholder(found: re.Match[str]) -> str:
            nonlocal unknown
            original = tokens.get(found.group())
            if original is None:
                unknown = True
                return found.group()
            return original

        text = pattern.sub(placeholder, translation)
        if unknown:
            return _changed(result, translation=None, placeholders_reformed=False, can_apply=False)
        return _changed(
            result,
            translation=text,
            placeholders_reformed=result.placeholders_reformed or text != translation,
        )

    return convert


def _changed(result: MatchResult, **changes: Any) -> MatchResult:
    fields = {name: getattr(result, name) for name in record_fields(result)}
    return MatchResult(**{**fields, **changes})


def _query_key(
    source: str, source_locale: str, target_locale: str, previous_source: str, next_source: str
) -> Any:
    """The match key of a query whose texts the database and the key rules can take."""
    for name, value in (
        ("source", source),
        ("source_locale", source_locale),
        ("target_locale", target_locale),
        ("previous_source", previous_source),
        ("next_source", next_source),
    ):
        check_storable_text(name, value)
    size = len(source) if source.isascii() else len(source.encode("utf-8"))
    if size > MAX_MATCH_SOURCE_BYTES:
        raise ValueError(_TOO_LONG.format(size=size, limit=MAX_MATCH_SOURCE_BYTES))
    try:
        return canonical_match_text(source)
    except ValueError as error:
        message = _UNMATCHABLE.format(error=error)
    raise ValueError(message) from None


async def _scan_exact_match_pages(
    memory: TranslationMemory,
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
    for _ in range(MAX_TIER_PAGES):
        if retained.full():
            return
        rows = await memory._fetch_match_page(conn, query, (*query_params, *after, page_size))
        if not rows:
            return
        await memory._retain_match_page(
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
    conn: Connection, query: str, params: tuple[Any, ...]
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
    memory: TranslationMemory,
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
    if retained.convert is not None:
        # Asked in tokens: only the units stored in them answer.
        rows = [row for row in rows if _TOKEN_START in row.source_text]
    if require_tags:
        signatures = await memory._candidate_tag_signatures_on_connection(rows, source_locale, conn)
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
