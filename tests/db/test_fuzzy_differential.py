"""The fuzzy statement against a plain similarity() scan of the stored rows.

A few thousand generated units (short, long, placeholder-bearing, one key under
many unit keys, case and spacing variants of one key, two target locales,
untranslated rows, tied use counts and timestamps) are loaded; every page of
the fuzzy statement, read by its keyset, must give the rows of the scan in its
order, with the same scores, use counts and timestamps, for every threshold
class and on every plan the server may take.
"""

from __future__ import annotations

import random

import pytest
import pytest_asyncio

from movra.data.structure import AdjacentContext, BaseStructure, Data
from movra.db._match import _as_real, _set_threshold
from movra.db.connection import connect
from movra.db.matching import canonical_match_text

from .conftest import drop_database
from .fuzzy_reference import reference_rows, statement_pages

SEED = 4601
WORDS = (
    "file open save the a of print page view help edit close window new folder"
    " document settings saved opened closing printer pages viewer helpful editor"
    " zebra quartz jumping lazy dog fox brown over under"
).split()
PLACEHOLDERS = ("{name}", "%s", "{0}")


# Small pages where candidates are few, larger ones where almost every row is one.
def _page_size(threshold: float) -> int:
    return 7 if threshold >= 0.5 else 61 if threshold >= 0.3 else 509


THRESHOLDS = (0.0, 0.1, 0.3, 0.5, 0.7, 0.9, 1.0)

# Plans the server may choose: its own, one kept off sequential scans, one kept off
# the trigram indexes (where the trigram operator alone would take every row at
# threshold 0; a trigram index is read by bitmap scans only).
PLANS = {
    "default": (),
    "no-seqscan": ("SET LOCAL enable_seqscan = off",),
    "no-trigram-index": ("SET LOCAL enable_bitmapscan = off",),
}


def _sentence(rng: random.Random, low: int, high: int) -> str:
    words = [rng.choice(WORDS) for _ in range(rng.randint(low, high))]
    return " ".join(words).capitalize()


def _units(rng: random.Random, count: int) -> dict[str, Data]:
    units: dict[str, Data] = {}
    previous = ""
    for index in range(count):
        kind = rng.random()
        if kind < 0.35:
            source = _sentence(rng, 1, 2)[:12].strip()
        elif kind < 0.75:
            source = _sentence(rng, 5, 12) + "."
        else:
            words = _sentence(rng, 2, 8).split(" ")
            for placeholder in rng.sample(PLACEHOLDERS, rng.randint(1, 2)):
                words.insert(rng.randrange(len(words) + 1), placeholder)
            source = " ".join(words)
        target = None if rng.random() < 0.05 else f"T{index} {source[::-1]}"
        units[f"u{index:05d}"] = Data(
            source,
            target,
            previous_context=AdjacentContext(source=previous) if previous else None,
        )
        previous = source
    # One key under many unit keys and as case and spacing variants of its source.
    for index in range(60):
        variant = ("Open the file", "OPEN the  file", "open THE file")[index % 3]
        units[f"dup{index:03d}"] = Data(variant, f"Datei {index % 20}")
    units["dup-untranslated"] = Data("Open the file", None)
    units["no-trigrams"] = Data("!! ??", "x")
    units["placeholders-only"] = Data("{name} %s", "y")
    return units


def _queries(rng: random.Random, units: dict[str, Data]) -> list[str]:
    sources = sorted({data.source for data in units.values()})
    picks = rng.sample(sources, 40)
    queries = list(picks[:12])
    for source in picks[12:28]:
        chars = list(source)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(chars))
            chars[at] = (
                rng.choice("abcdefghijklmnopqrstuvwxyz") if chars[at].isalpha() else chars[at]
            )
        queries.append("".join(chars))
    queries += [" ".join(sorted(source.split(" "))) for source in picks[28:34]]
    queries += [
        "Open the file",
        "open the files",
        "the",
        "a",
        "fi",
        "Zebra",
        "{name} open the file",
        "Open %s the file {0}",
        "!! ??",
        "{name} %s",
        "nothing stored xyzzy plugh",
    ]
    return queries


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def loaded(pg_uri):
    """One loaded memory for the module: (uri, memory)."""
    import uuid

    import psycopg
    from psycopg.conninfo import conninfo_to_dict, make_conninfo

    template = conninfo_to_dict(pg_uri)["dbname"]
    name = f"movra_t_{uuid.uuid4().hex[:16]}"
    admin = make_conninfo(pg_uri, dbname="postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    uri = make_conninfo(pg_uri, dbname=name)
    memory = await connect(uri, pool_size=2, min_size=1)
    try:
        await memory.setup()
        rng = random.Random(SEED)
        units = _units(rng, 3000)
        keys = sorted(units)
        german = {key: units[key] for key in keys}
        french = {key: units[key] for key in rng.sample(keys, 800)}
        await memory.load(BaseStructure("en-US", "de-DE", german), progress=False)
        await memory.load(BaseStructure("en-US", "fr-FR", french), progress=False)
        with psycopg.connect(uri, autocommit=True) as conn:
            # Few use counts and timestamps, so that ties fall to the id.
            conn.execute(
                "UPDATE translation_units SET usage_count = abs(hashtext(id::text)) % 3,"
                " updated_at = '2024-01-02 03:04:05.123456+00'::timestamptz"
                " + (abs(hashtext(unit_key)) % 3) * interval '1 microsecond'"
            )
            # Keys whose rows have gone: they stay in the key table and find nothing.
            conn.execute(
                "UPDATE translation_units SET target_text = NULL"
                " WHERE unit_key IN ('u00003', 'u00010', 'u00011', 'dup001')"
            )
            conn.execute("VACUUM ANALYZE")
        yield uri, memory, _queries(rng, units)
    finally:
        await memory.close()
        drop_database(admin, name)


@pytest.mark.parametrize("plan", sorted(PLANS))
@pytest.mark.parametrize("threshold", THRESHOLDS)
@pytest.mark.asyncio(loop_scope="module")
async def test_every_page_equals_a_similarity_scan(loaded, threshold, plan):
    _, memory, queries = loaded
    compared = found = 0
    for target_locale in ("de-DE", "fr-FR"):
        for query in queries:
            key = canonical_match_text(query)
            async with memory._pools.reader.connection() as conn:
                async with conn.cursor() as cursor:
                    await _set_threshold(cursor, key, threshold)
                    for setting in PLANS[plan]:
                        await cursor.execute(setting)
                pages = await statement_pages(
                    memory, conn, key, "en-US", target_locale, threshold, _page_size(threshold)
                )
                expected = await reference_rows(conn, key, "en-US", target_locale, threshold)
            rows = [row for page in pages for row in page]
            assert all(len(page) == _page_size(threshold) for page in pages[:-1])
            assert rows == expected, (query, target_locale)
            compared += 1
            found += bool(rows)
    assert compared == 2 * len(queries)
    # The comparison is not empty: queries find candidates below 1.0.
    if threshold < 1.0:
        assert found > (len(queries) if threshold <= 0.5 else 0)


@pytest.mark.asyncio(loop_scope="module")
async def test_the_fixture_pages_deep(loaded):
    """Deep pages and ties: the differential above reads more than one page often."""
    _, memory, _ = loaded
    key = canonical_match_text("open the files")
    async with memory._pools.reader.connection() as conn:
        async with conn.cursor() as cursor:
            await _set_threshold(cursor, key, 0.3)
        pages = await statement_pages(memory, conn, key, "en-US", "de-DE", 0.3, 7)
    rows = [row for page in pages for row in page]
    assert len(pages) > 5
    # One key under many unit keys: rows of equal score ordered by use, time and id.
    tied = [row for row in rows if row.source_match_text == "open the file"]
    assert len(tied) >= 59
    order = [(row.page_usage_count, row.page_updated_at, row.id) for row in tied]
    assert order == sorted(order, reverse=True)


# Keys whose trigram sets nest: each key is the one before it and one more word, so
# the similarity of two keys is the ratio of their trigram counts. Thresholds equal
# to such a ratio put the count bounds of a query exactly on a bucket's edges.
_NEST_WORDS = 90


def _nested_words(rng: random.Random) -> list[str]:
    letters = "bcdfghjklmnpqrstvwxz0123456789"
    return [
        "".join(rng.choice(letters) for _ in range(rng.randint(2, 6))) for _ in range(_NEST_WORDS)
    ]


@pytest_asyncio.fixture(scope="module", loop_scope="module")
async def nested(pg_uri):
    """A memory of nested keys and their trigram counts: (memory, {key: count})."""
    import uuid

    import psycopg
    from psycopg.conninfo import conninfo_to_dict, make_conninfo

    template = conninfo_to_dict(pg_uri)["dbname"]
    name = f"movra_t_{uuid.uuid4().hex[:16]}"
    admin = make_conninfo(pg_uri, dbname="postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    uri = make_conninfo(pg_uri, dbname=name)
    memory = await connect(uri, pool_size=2, min_size=1)
    try:
        await memory.setup()
        words = _nested_words(random.Random(SEED + 1))
        units = {
            f"n{size:03d}-{copy}": Data(" ".join(words[:size]), f"T{size} {copy}")
            for size in range(1, _NEST_WORDS + 1)
            for copy in range(2)
        }
        units["blank"] = Data("!!", "nothing")
        await memory.load(BaseStructure("en-US", "de-DE", units), progress=False)
        with psycopg.connect(uri, autocommit=True) as conn:
            counts = dict(
                conn.execute(
                    "SELECT match_key, trigram_count FROM translation_match_keys"
                ).fetchall()
            )
            conn.execute("VACUUM ANALYZE")
        yield memory, counts
    finally:
        await memory.close()
        drop_database(admin, name)


def _edge_cases(counts: dict[str, int]) -> list[tuple[str, float]]:
    """Queries and thresholds whose count bounds fall on the buckets' edges."""
    from movra.db.schema import MATCH_KEY_BUCKETS

    by_count = {count: key for key, count in counts.items()}
    bounds = set(MATCH_KEY_BUCKETS) | {bound - 1 for bound in MATCH_KEY_BUCKETS}
    cases: set[tuple[str, float]] = set()
    picked = sorted({min(by_count, key=lambda n: abs(n - near)) for near in (10, 24, 60, 190, 320)})
    for query_count in picked:
        query = by_count[query_count]
        for count in sorted(bounds & by_count.keys()):
            low, high = sorted((count, query_count))
            if low:
                cases.add((query, low / high))
    cases |= {(by_count[n], t) for n in picked for t in (0.29999, 0.3, 0.7, 0.0)}
    return sorted(cases)


@pytest.mark.parametrize("parallel", [False, True], ids=["serial", "parallel"])
@pytest.mark.asyncio(loop_scope="module")
async def test_bucket_edges_equal_a_similarity_scan(nested, parallel):
    """A key exactly at a count bound of the query is in reach, one past it is not
    needed; keys past the last bucket and without trigrams are found as the scan
    finds them; both statement texts give the same pages on a parallel plan."""
    from movra.db.queries import FUZZY_MATCH_PARALLEL_QUERY, FUZZY_MATCH_QUERY

    memory, counts = nested
    assert max(counts.values()) > 183 and 0 in counts.values()
    statement = FUZZY_MATCH_PARALLEL_QUERY if parallel else FUZZY_MATCH_QUERY
    cases = _edge_cases(counts)
    if parallel:
        # Plans with workers start them for every arm: a sample of the cases.
        cases = cases[::6]
    at_threshold = 0
    for query, threshold in cases:
        key = canonical_match_text(query)
        async with memory._pools.reader.connection() as conn:
            async with conn.cursor() as cursor:
                await _set_threshold(cursor, key, threshold)
                if parallel:
                    await cursor.execute(
                        "SELECT set_config('max_parallel_workers_per_gather', '2', true),"
                        " set_config('parallel_setup_cost', '0', true),"
                        " set_config('parallel_tuple_cost', '0', true),"
                        " set_config('min_parallel_table_scan_size', '0', true),"
                        " set_config('min_parallel_index_scan_size', '0', true)"
                    )
            pages = await statement_pages(
                memory,
                conn,
                key,
                "en-US",
                "de-DE",
                threshold,
                5 if threshold >= 0.3 else 60,
                statement,
            )
            expected = await reference_rows(conn, key, "en-US", "de-DE", threshold)
        rows = [row for page in pages for row in page]
        assert rows == expected, (query, threshold)
        at_threshold += any(row.score == _as_real(threshold) for row in rows)
    # The edges are met: many cases find a key whose score is the threshold itself.
    assert at_threshold > len(cases) // 4


# The trigram setting of a fuzzy run: the threshold itself, the shares a match
# takes, and ones far below, where the buckets' pad words run out.
_SETTING_SHARES = (1.0, 0.5, 0.25, 0.1, 0.01)


@pytest.mark.parametrize("share", _SETTING_SHARES)
@pytest.mark.asyncio(loop_scope="module")
async def test_every_trigram_setting_below_the_threshold_gives_the_same_pages(nested, share):
    """The statement pads each bucket's query for the trigram setting in force; keys
    exactly at the threshold and at every bucket edge are kept under any setting at or
    below the threshold, and nothing else comes in."""
    memory, counts = nested
    at_threshold = 0
    for query, threshold in _edge_cases(counts)[::2]:
        key = canonical_match_text(query)
        async with memory._pools.reader.connection() as conn:
            async with conn.cursor() as cursor:
                await _set_threshold(cursor, key, threshold)
                setting = repr(_as_real(threshold)) if share == 1.0 else f"{threshold * share:.4g}"
                await cursor.execute(
                    "SELECT set_config('pg_trgm.similarity_threshold', %s, true)", (setting,)
                )
            pages = await statement_pages(
                memory, conn, key, "en-US", "de-DE", threshold, 5 if threshold >= 0.3 else 60
            )
            expected = await reference_rows(conn, key, "en-US", "de-DE", threshold)
        rows = [row for page in pages for row in page]
        assert rows == expected, (query, threshold, setting)
        at_threshold += any(row.score == _as_real(threshold) for row in rows)
    assert at_threshold > 0


# Below the first step a match tries higher thresholds first; the answer must be
# the one of a single run at the caller's threshold, for every limit and with
# nothing applicable (tags no stored unit has), where only a full step may stop.
@pytest.mark.parametrize("limit", [1, 5, 40])
@pytest.mark.parametrize("threshold", [0.1, 0.25, 0.45])
@pytest.mark.asyncio(loop_scope="module")
async def test_stepped_thresholds_equal_a_single_run(loaded, monkeypatch, threshold, limit):
    from movra.data.structure import Tags
    from movra.data.tag_types import TieData, TieType
    from movra.db import _match

    _, memory, queries = loaded
    fetch = _match._fetch_match_page
    steps: list[float] = []

    async def recorded(conn, query, params):
        if "trigram_count" in query:
            steps.append(params[5])
        return await fetch(conn, query, params)

    monkeypatch.setattr(_match, "_fetch_match_page", recorded)
    absent = Tags({"1": TieData("1", TieType.BR)})
    early = 0
    for query in queries:
        for tags in (None, absent):
            options = {
                "source": query,
                "source_locale": "en-US",
                "target_locale": "de-DE",
                "limit": limit,
                "threshold": threshold,
                "source_tags": tags,
                "require_tags": tags is not None,
            }
            steps.clear()
            stepped = await memory.match(**options)
            tried = list(steps)
            with monkeypatch.context() as single:
                single.setattr(_match, "FUZZY_STEPS", ())
                steps.clear()
                expected = await memory.match(**options)
                assert set(steps) <= {threshold}
            assert stepped == expected, (query, tags is not None)
            # Runs (one a query text) that a higher step ended.
            early += tried.count(threshold) < len(steps)
    # Steps above the threshold answered some queries, the threshold itself others.
    assert early > 0
