"""Match latency and batch throughput on a 1M- or 3M-unit partitioned translation memory.

The fixed-seed corpus of ``tm_corpus`` (en-US to de-DE, N units, default
1,000,000; the first 1M units of the 3M corpus are the 1M corpus) is loaded with ``TranslationMemory.load`` into a fresh partitioned
memory after ``setup``, then analyzed. Queries are made from stored sources
sampled with a fixed seed:

  - exact: a stored source as it is;
  - hit: a stored source with 1 to 3 letter edits (substitution, insertion,
    deletion; placeholders untouched);
  - miss: a stored source whose words have their letters shuffled, placeholders
    untouched;

each split into short (at most 12 characters) and long, with and without
placeholders. The corpus has no short units with placeholders, so the short
placeholder queries are made by putting a placeholder in front of a short
stored source; they share the placeholder token's trigrams with every stored
placeholder row, the hard case of a trigram index.

Each peer runs in a child process of its own and reports its peak RSS:

  - match: ``TranslationMemory.match`` (limit 5, threshold 0.5) per query, one at
    a time; p50/p95/p99 per class and the share of queries with a result;
  - server: the fuzzy statement alone, prepared, through psycopg, one page of 21
    rows per query, committed as ``match`` commits (a rolled-back transaction makes
    psycopg prepare the statement again), for every class (the server's part of a
    fuzzy match);
  - server-previous: the same for the previous fuzzy statement (one trigram index
    over every row, ``idx_tu_match_source_trgm``, which this run builds for it and
    drops again), with its custom plans; then the differential: the first page of
    both statements for every query, which must be identical (ids, order, scores,
    use counts, timestamps);
  - batch-pipelined and batch-plain: ``match_batch`` over the same mixed list,
    with and without pipeline mode; queries/s;
  - thresholds: ``match`` at the thresholds 0.1 to 0.4 for the short and long hit
    and miss classes (the first --threshold-queries of each), plain and with
    ``require_tags`` for tags that no stored unit has (nothing is applicable, so
    the tiers read all the pages they may), and one source of the largest size a
    match takes (``MAX_MATCH_SOURCE_BYTES``, stored sources end to end) at the
    default threshold; at 0.1 a source of a few hundred distinct words already
    takes seconds.

Then the plans: EXPLAIN ANALYZE of each tier's first page for one query of a
class, at the prepared statement's first run (a custom plan) and after five runs,
when the server may have switched to the generic plan.

Goals: short and placeholder classes p95 under 50 ms, long classes under 200 ms;
pipelined not slower than plain; pages identical to the previous statement.

Needs the Debian word lists for the corpus (``apt-get install wamerican
wngerman``; the first output line says "debian words") and a PostgreSQL test
cluster:
  ./scripts/with-pg .venv/bin/python bench/bench_tm_match.py [units] [--queries N]
With --database NAME an already loaded database of the cluster is used and kept;
--no-previous leaves the previous statement out. --save FILE writes the figures
as JSON; the p95 growth between two sizes (goal: at most 1.5x per class):
  .venv/bin/python bench/bench_tm_match.py --growth 1m.json 3m.json
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import subprocess
import sys
import time
import uuid

import psycopg
from psycopg import sql
from psycopg.conninfo import conninfo_to_dict, make_conninfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from measure import peak_mib  # noqa: E402

SEED = 20240612
LIMIT = 5
THRESHOLD = 0.5
_PLACEHOLDERS = ("{name}", "%s", "%d", "{0}", "%(count)d", "{{user}}")
_SAMPLE = """
SELECT source_text FROM translation_units
WHERE source_locale = 'en-US' AND target_locale = 'de-DE'
ORDER BY md5(id::text || %s) LIMIT %s
"""


# ---------------------------------------------------------------------------
# Corpus


def child_load(uri: str, options: dict) -> dict:
    import logging

    import tm_corpus

    from movra.db.connection import connect_sync

    logging.getLogger("movra").setLevel(logging.WARNING)
    memory = connect_sync(uri, min_size=1, pipeline=False)
    try:
        memory.setup_sync()
        start = time.perf_counter()
        stats = memory.load_sync(tm_corpus.streaming_document(options["units"]), progress=False)
        seconds = time.perf_counter() - start
    finally:
        memory.close_sync()
    with psycopg.connect(uri, autocommit=True) as conn:
        conn.execute("VACUUM ANALYZE translation_units")
        stored = conn.execute("SELECT count(*) FROM translation_units").fetchone()[0]
    return {"rows": stats.units_read, "stored": stored, "seconds": seconds}


def _edit(rng: random.Random, text: str, edits: int) -> str:
    letters = [i for i, c in enumerate(text) if c.isalpha() and not _in_placeholder(text, i)]
    chars = list(text)
    for _ in range(edits):
        if not letters:
            break
        i = rng.choice(letters)
        op = rng.randrange(3)
        if op == 0:
            chars[i] = rng.choice("abcdefghijklmnopqrstuvwxyz")
        elif op == 1:
            chars[i] = chars[i] + rng.choice("aeioust")
        else:
            chars[i] = ""
        letters.remove(i)
    return "".join(chars)


def _in_placeholder(text: str, index: int) -> bool:
    for placeholder in _PLACEHOLDERS:
        start = text.find(placeholder)
        while start != -1:
            if start <= index < start + len(placeholder):
                return True
            start = text.find(placeholder, start + 1)
    return False


def _scramble(rng: random.Random, text: str) -> str:
    words = []
    for word in text.split(" "):
        if word in _PLACEHOLDERS or len(word) < 3:
            words.append(word)
            continue
        letters = list(word)
        rng.shuffle(letters)
        words.append("".join(letters))
    return " ".join(words)


def _has_placeholder(text: str) -> bool:
    return any(p in text for p in _PLACEHOLDERS)


def make_queries(uri: str, per_class: int) -> dict[str, list[str]]:
    """Query texts per class, from stored sources sampled with a fixed seed."""
    rng = random.Random(SEED)
    with psycopg.connect(uri) as conn:
        sources = [row[0] for row in conn.execute(_SAMPLE, (str(SEED), 40 * per_class))]
    pools = {
        ("short", False): [s for s in sources if len(s) <= 12 and not _has_placeholder(s)],
        ("long", False): [s for s in sources if len(s) > 12 and not _has_placeholder(s)],
        ("long", True): [s for s in sources if len(s) > 12 and _has_placeholder(s)],
    }
    # Short with placeholders: none are stored; a placeholder before a short source.
    pools[("short", True)] = [
        f"{rng.choice(_PLACEHOLDERS[:4])} {s}"[:12].strip()
        for s in pools[("short", False)][per_class:]
    ]
    queries: dict[str, list[str]] = {}
    for (length, placeholders), pool in pools.items():
        suffix = f"{length}{'-ph' if placeholders else ''}"
        picks = pool[: 3 * per_class]
        queries[f"exact {suffix}"] = picks[:per_class]
        queries[f"hit {suffix}"] = [
            _edit(rng, s, rng.randint(1, 3)) for s in picks[per_class : 2 * per_class]
        ]
        queries[f"miss {suffix}"] = [_scramble(rng, s) for s in picks[2 * per_class :]]
    return queries


# ---------------------------------------------------------------------------
# Peers


def _percentiles(samples: list[float]) -> dict:
    ordered = sorted(samples)

    def at(q: float) -> float:
        return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000

    return {"n": len(ordered), "p50": at(0.50), "p95": at(0.95), "p99": at(0.99)}


async def _match_all(uri: str, queries: dict[str, list[str]]) -> dict:
    from movra.db.connection import connect

    memory = await connect(uri, pool_size=1, min_size=1, pipeline=False)
    result = {}
    try:
        # Warm the connection's prepared statements and the caches once.
        for texts in queries.values():
            for text in texts[:3]:
                await memory.match(source=text, source_locale="en-US", target_locale="de-DE")
        for name, texts in queries.items():
            result[name] = await _timed_matches(memory, texts, threshold=THRESHOLD)
    finally:
        await memory.close()
    return result


async def _timed_matches(memory, texts: list[str], **options) -> dict:
    """Percentiles of ``match`` over ``texts``, one at a time, and the share with a result."""
    times = []
    found = 0
    for text in texts:
        before = time.perf_counter()
        results = await memory.match(
            source=text, source_locale="en-US", target_locale="de-DE", limit=LIMIT, **options
        )
        times.append(time.perf_counter() - before)
        found += bool(results)
    return {**_percentiles(times), "found": found / len(texts)}


def child_match(uri: str, options: dict) -> dict:
    import logging

    logging.getLogger("movra").setLevel(logging.WARNING)
    return asyncio.run(_match_all(uri, options["queries"]))


def _previous_fuzzy_query() -> str:
    """The fuzzy statement before the match-key table: the trigram operator over every row."""
    from movra.db import queries

    return f"""
WITH input AS NOT MATERIALIZED (
    SELECT{queries._INPUT_KEY}
        %s::real AS threshold,
        %s::float AS after_score,{queries._INPUT_PAGE}
),
candidates AS (
    SELECT{queries._CANDIDATE_COLUMNS}
        similarity(tu.source_match_text, p.source_match_text)::float AS score,
        'fuzzy'::text AS kind,{queries._PAGE_COLUMNS}
    FROM translation_units tu
    JOIN input p ON
        tu.source_match_text %% p.source_match_text{queries._SAME_LOCALES}
        AND NOT (
            md5(tu.source_match_text) = p.source_match_hash
            AND tu.source_match_text = p.source_match_text
        )
        AND similarity(tu.source_match_text, p.source_match_text) >= p.threshold
)
SELECT{queries._MATCH_COLUMNS}
FROM candidates c
CROSS JOIN input p
WHERE p.after_id IS NULL
    OR (c.score, c.page_usage_count, c.page_updated_at, c.id::uuid)
        < (p.after_score, p.after_usage_count, p.after_updated_at, p.after_id)
ORDER BY c.score DESC, c.page_usage_count DESC, c.page_updated_at DESC, c.id::uuid DESC
LIMIT (SELECT page_size FROM input);
"""


_PREVIOUS_SETTINGS = "SELECT set_config('pg_trgm.similarity_threshold', %s, true)"
_PREVIOUS_INDEX = (
    "CREATE INDEX IF NOT EXISTS idx_tu_match_source_trgm"
    " ON translation_units USING gin (source_match_text gin_trgm_ops)"
)


def child_server(uri: str, options: dict) -> dict:
    from movra.db._match import PARALLEL_COSTS, _as_real, _fuzzy_statement, _set_threshold_params
    from movra.db.matching import canonical_match_text
    from movra.db.queries import FUZZY_MATCH_PARALLEL_QUERY

    previous = options.get("statement") == "previous"
    result = {}
    pages = {}
    with psycopg.connect(uri) as conn:
        for name, texts in options["queries"].items():
            times = []
            for text in texts:
                key = canonical_match_text(text)
                query = _previous_fuzzy_query() if previous else _fuzzy_statement(key)
                before = time.perf_counter()
                if previous:
                    conn.execute(_PREVIOUS_SETTINGS, (repr(_as_real(THRESHOLD)),))
                else:
                    conn.execute(*_set_threshold_params(key, THRESHOLD))
                    if query is FUZZY_MATCH_PARALLEL_QUERY:
                        conn.execute(PARALLEL_COSTS)
                rows = conn.execute(
                    query,
                    (key.text, key.text, key.signature, "en-US", "de-DE", THRESHOLD)
                    + (None, None, None, None, 21),
                    prepare=True,
                    binary=True,
                ).fetchall()
                # As the match does: a rollback would make psycopg prepare again.
                conn.commit()
                times.append(time.perf_counter() - before)
                pages[text] = [[r[0], repr(r[9]), r[11], r[12].isoformat()] for r in rows]
            result[name] = _percentiles(times)
    return {"classes": result, "pages": pages}


def _differential(new: dict, previous: dict) -> tuple[int, int, list[str]]:
    """(queries compared, rows compared, queries whose pages differ)."""
    differ = [text for text, rows in new.items() if previous.get(text) != rows]
    return len(new), sum(len(rows) for rows in new.values()), differ


async def _batch(uri: str, inputs: list[dict], pipeline: bool) -> dict:
    from movra.db.connection import connect

    memory = await connect(uri, pool_size=1, min_size=1, pipeline=pipeline)
    try:
        await memory.match_batch(inputs[:20], progress=False)
        before = time.perf_counter()
        results = await memory.match_batch(inputs, progress=False)
        seconds = time.perf_counter() - before
    finally:
        await memory.close()
    return {"queries": len(results), "seconds": seconds, "per_second": len(results) / seconds}


def child_batch(uri: str, options: dict) -> dict:
    import logging

    logging.getLogger("movra").setLevel(logging.WARNING)
    inputs = [
        {"source": text, "source_locale": "en-US", "target_locale": "de-DE"}
        for texts in options["queries"].values()
        for text in texts
    ]
    random.Random(SEED).shuffle(inputs)
    return asyncio.run(_batch(uri, inputs, options["pipeline"]))


# ---------------------------------------------------------------------------
# Plans


def _explain(conn: psycopg.Connection, name: str, params: tuple) -> str:
    arguments = sql.SQL(", ").join(sql.Literal(value) for value in params)
    statement = sql.SQL("EXPLAIN (ANALYZE, BUFFERS, SUMMARY ON) EXECUTE {} ({})").format(
        sql.Identifier(name), arguments
    )
    return "\n".join(row[0] for row in conn.execute(statement).fetchall())


def _execute(conn: psycopg.Connection, name: str, params: tuple) -> None:
    arguments = sql.SQL(", ").join(sql.Literal(value) for value in params)
    conn.execute(sql.SQL("EXECUTE {} ({})").format(sql.Identifier(name), arguments)).fetchall()


def child_plans(uri: str, options: dict) -> dict:
    from movra.db._match import (
        _CUSTOM_PLAN,
        _GENERIC_PLAN,
        PARALLEL_COSTS,
        _fuzzy_statement,
        _set_threshold_params,
    )
    from movra.db.matching import canonical_match_text
    from movra.db.queries import FUZZY_MATCH_PARALLEL_QUERY, ICE_MATCH_QUERY, MATCH_QUERY

    plans = {}
    for name in options["plan_classes"]:
        text = options["queries"][name][0]
        key = canonical_match_text(text)
        lead = (key.text, key.text, key.signature, "en-US", "de-DE", "", "")
        tiers = {
            "ice": (ICE_MATCH_QUERY, (*lead[:5], "prev", "next", None, None, None, 21)),
            "exact": (MATCH_QUERY, (*lead, False, None, None, None, 21)),
            "fuzzy": (_fuzzy_statement(key), (*lead[:5], THRESHOLD, None, None, None, None, 21)),
        }
        for tier, (query, params) in tiers.items():
            # The plan modes a match takes: the exact tiers' custom plans, the fuzzy generic one.
            plan = _GENERIC_PLAN if tier == "fuzzy" else _CUSTOM_PLAN
            for mode in ("first run", "after five runs"):
                with psycopg.connect(uri) as conn:
                    conn.execute(*_set_threshold_params(key, THRESHOLD, plan))
                    if query is FUZZY_MATCH_PARALLEL_QUERY:
                        conn.execute(PARALLEL_COSTS)
                    # A server-side prepared statement, as the match runs it; from its
                    # sixth execution on the server may switch to the generic plan
                    # (the match asks for its plan mode from the first).
                    conn.execute("PREPARE bench_page AS " + _numbered(query))
                    if mode != "first run":
                        for _ in range(5):
                            _execute(conn, "bench_page", params)
                    plans[f"{name} / {tier} / {mode}"] = _explain(conn, "bench_page", params)
    return plans


def _numbered(query: str) -> str:
    """``query`` with its "%s" markers as $1, $2, ... and "%%" as "%"."""
    out = []
    number = 0
    i = 0
    while i < len(query):
        if query.startswith("%%", i):
            out.append("%")
            i += 2
        elif query.startswith("%s", i):
            number += 1
            out.append(f"${number}")
            i += 2
        else:
            out.append(query[i])
            i += 1
    return "".join(out).rstrip().rstrip(";")


LOW_THRESHOLDS = (0.1, 0.2, 0.3, 0.4)
_THRESHOLD_CLASSES = ("hit short", "miss short", "hit long", "miss long")


async def _thresholds_all(uri: str, queries: dict[str, list[str]], per_class: int) -> dict:
    from movra.data.structure import Tags
    from movra.data.tag_types import TieData, TieType
    from movra.db._match import MAX_MATCH_SOURCE_BYTES
    from movra.db.connection import connect

    # A tag that no stored unit has: with require_tags nothing is applicable.
    absent = Tags({"1": TieData("1", TieType.BR)})
    memory = await connect(uri, pool_size=1, min_size=1, pipeline=False)
    rows = {}
    try:
        for threshold in LOW_THRESHOLDS:
            for require_tags in (False, True):
                for cls in _THRESHOLD_CLASSES:
                    tags = "require_tags" if require_tags else "plain"
                    rows[f"{threshold} {tags} {cls}"] = await _timed_matches(
                        memory,
                        queries[cls][:per_class],
                        threshold=threshold,
                        source_tags=absent if require_tags else None,
                        require_tags=require_tags,
                    )
        text = " ".join(queries["exact long"])
        while len(text.encode("utf-8")) < MAX_MATCH_SOURCE_BYTES:
            text = f"{text} {text}"
        longest = text.encode("utf-8")[:MAX_MATCH_SOURCE_BYTES].decode("utf-8", "ignore")
        before = time.perf_counter()
        await memory.match(
            source=longest, source_locale="en-US", target_locale="de-DE", threshold=THRESHOLD
        )
        rows["longest source"] = {
            "bytes": len(longest.encode()),
            "seconds": time.perf_counter() - before,
        }
    finally:
        await memory.close()
    return rows


def child_thresholds(uri: str, options: dict) -> dict:
    import logging

    logging.getLogger("movra").setLevel(logging.WARNING)
    return asyncio.run(_thresholds_all(uri, options["queries"], options["per_class"]))


_CHILDREN = {
    "load": child_load,
    "match": child_match,
    "thresholds": child_thresholds,
    "server": child_server,
    "batch": child_batch,
    "plans": child_plans,
}


def _run_child(kind: str, uri: str, options: dict) -> dict:
    env = dict(os.environ, MOVRA_BENCH_URI=uri, MOVRA_BENCH_OPTIONS=json.dumps(options))
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def _fresh_database(base: str) -> tuple[str, str]:
    template = conninfo_to_dict(base)["dbname"]
    name = f"movra_bench_match_{uuid.uuid4().hex[:8]}"
    admin = make_conninfo(base, dbname="postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    return name, make_conninfo(base, dbname=name)


def _drop_database(base: str, name: str) -> None:
    admin = make_conninfo(base, dbname="postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        for _ in range(120):
            try:
                conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
                return
            except psycopg.errors.InsufficientPrivilege:
                time.sleep(1)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=200, help="queries per class")
    parser.add_argument("--database", help="an already loaded database of the cluster, kept")
    parser.add_argument("--load-only", action="store_true")
    parser.add_argument("--no-previous", action="store_true", help="skip the previous statement")
    parser.add_argument(
        "--previous-queries",
        type=int,
        help="queries per class for the previous statement (default: all; it takes seconds each)",
    )
    parser.add_argument("--skip-batch", action="store_true", help="skip match_batch")
    parser.add_argument(
        "--threshold-queries", type=int, default=20, help="queries per class at each low threshold"
    )
    parser.add_argument("--save", help="write the figures to this JSON file")
    parser.add_argument(
        "--growth", nargs=2, metavar=("SMALL", "LARGE"), help="p95 growth between two --save files"
    )
    args = parser.parse_args()
    if args.growth:
        _print_growth(*args.growth)
        return
    base = os.environ.get("MOVRA_TEST_PG_URI")
    if not base:
        raise SystemExit("MOVRA_TEST_PG_URI is not set: run through ./scripts/with-pg")
    import tm_corpus

    fresh = args.database is None
    if fresh:
        name, uri = _fresh_database(base)
    else:
        name, uri = args.database, make_conninfo(base, dbname=args.database)
    try:
        if fresh:
            load = _run_child("load", uri, {"units": args.units})
            print(
                f"corpus: {load['rows']} units ({tm_corpus.WORD_SOURCE} words), {load['stored']}"
                f" stored in {load['seconds']:.0f} s, database {name}",
                flush=True,
            )
        if args.load_only:
            fresh = False
            return
        queries = make_queries(uri, args.queries)
        options = {"queries": queries}
        match = _run_child("match", uri, options)
        server = _run_child("server", uri, options)
        previous = None
        if not args.no_previous:
            with psycopg.connect(uri, autocommit=True) as conn:
                built = conn.execute(
                    "SELECT to_regclass('idx_tu_match_source_trgm') IS NULL"
                ).fetchone()[0]
                before = time.perf_counter()
                conn.execute(_PREVIOUS_INDEX)
                conn.execute("ANALYZE translation_units")
                print(f"previous statement's index built in {time.perf_counter() - before:.0f} s")
            try:
                subset = {name: texts[: args.previous_queries] for name, texts in queries.items()}
                previous = _run_child("server", uri, {"queries": subset, "statement": "previous"})
            finally:
                if built:
                    with psycopg.connect(uri, autocommit=True) as conn:
                        conn.execute("DROP INDEX IF EXISTS idx_tu_match_source_trgm")
        if not args.skip_batch:
            pipelined = _run_child("batch", uri, {**options, "pipeline": True})
            plain = _run_child("batch", uri, {**options, "pipeline": False})
        thresholds = _run_child("thresholds", uri, {**options, "per_class": args.threshold_queries})
        plan_classes = ["exact long", "hit short", "hit long-ph", "miss short-ph"]
        plans = _run_child("plans", uri, {**options, "plan_classes": plan_classes})
    finally:
        if fresh:
            _drop_database(base, name)

    print(
        f"match (limit {LIMIT}, threshold {THRESHOLD}), ms; srv = fuzzy statement alone,"
        " prev = the previous fuzzy statement"
    )
    print(
        f"{'units':>9} {'class':<16}{'n':>5}{'found':>7}{'p50':>8}{'p95':>8}{'p99':>8}"
        f"{'srv p50':>9}{'srv p95':>9}{'prev p50':>10}{'prev p95':>10}"
    )
    for cls, r in match.items():
        if cls == "peak_rss_mb":
            continue
        s = server["classes"].get(cls)
        srv = f"{s['p50']:>9.1f}{s['p95']:>9.1f}" if s else ""
        p = previous["classes"].get(cls) if previous else None
        prev = f"{p['p50']:>10.1f}{p['p95']:>10.1f}" if p else ""
        print(
            f"{args.units:>9,} {cls:<16}{r['n']:>5}{r['found']:>7.0%}{r['p50']:>8.1f}"
            f"{r['p95']:>8.1f}{r['p99']:>8.1f}{srv}{prev}"
        )
    print(f"match peak RSS {match['peak_rss_mb']:.0f} MB, server {server['peak_rss_mb']:.0f} MB")
    print(
        "server pages: "
        f"{sum(1 for rows in server['pages'].values() if rows)} of {len(server['pages'])}"
        " queries with a fuzzy candidate"
    )
    if previous:
        print(f"server-previous peak RSS {previous['peak_rss_mb']:.0f} MB")
        queries_compared, rows_compared, differ = _differential(
            {text: server["pages"][text] for text in previous["pages"]}, previous["pages"]
        )
        print(
            f"differential: {queries_compared} queries, {rows_compared} rows,"
            f" {len(differ)} with a different first page"
        )
        for text in differ[:10]:
            print(f"  differs: {text!r}")
    print(f"\nmatch (limit {LIMIT}) at low thresholds, ms")
    print(
        f"{'units':>9} {'threshold, tags, class':<36}{'n':>5}{'found':>7}{'p50':>9}{'p95':>9}"
        f"{'p99':>9}"
    )
    for label, r in thresholds.items():
        if label in ("peak_rss_mb", "longest source"):
            continue
        print(
            f"{args.units:>9,} {label:<36}{r['n']:>5}{r['found']:>7.0%}{r['p50']:>9.1f}"
            f"{r['p95']:>9.1f}{r['p99']:>9.1f}"
        )
    longest = thresholds["longest source"]
    print(
        f"longest source ({longest['bytes']} bytes) at threshold {THRESHOLD}:"
        f" {longest['seconds']:.2f} s"
    )
    for label, r in () if args.skip_batch else (("pipelined", pipelined), ("plain", plain)):
        print(
            f"match_batch {label:<10} {r['queries']} queries in {r['seconds']:.1f} s:"
            f" {r['per_second']:.0f} queries/s, peak RSS {r['peak_rss_mb']:.0f} MB"
        )
    if args.save:
        with open(args.save, "w", encoding="utf-8") as out:
            json.dump(
                {
                    "units": args.units,
                    "match": match,
                    "server": server["classes"],
                    "previous": previous["classes"] if previous else None,
                    "thresholds": thresholds,
                },
                out,
                indent=1,
            )
    for title, plan in plans.items():
        if title == "peak_rss_mb":
            continue
        print(f"\n-- plan: {title}\n{plan}")


def _print_growth(small_path: str, large_path: str) -> None:
    """p95 of ``match`` and of the statement alone per class, and their growth."""
    with open(small_path, encoding="utf-8") as small_file, open(large_path, encoding="utf-8") as f:
        small, large = json.load(small_file), json.load(f)
    print(f"p95 ms, {small['units']:,} units -> {large['units']:,} units")
    print(f"{'class':<16}{'match':>10}{'':>10}{'growth':>8}{'srv':>10}{'':>10}{'growth':>8}")
    for cls, before in small["match"].items():
        after = large["match"].get(cls)
        if cls == "peak_rss_mb" or not after:
            continue
        s_before, s_after = small["server"][cls]["p95"], large["server"][cls]["p95"]
        print(
            f"{cls:<16}{before['p95']:>10.1f}{after['p95']:>10.1f}"
            f"{after['p95'] / before['p95']:>7.2f}x{s_before:>10.1f}{s_after:>10.1f}"
            f"{s_after / s_before:>7.2f}x"
        )


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child_options = json.loads(os.environ.get("MOVRA_BENCH_OPTIONS", "{}"))
        outcome = _CHILDREN[sys.argv[2]](os.environ.get("MOVRA_BENCH_URI", ""), child_options)
        outcome["peak_rss_mb"] = peak_mib()
        print(json.dumps(outcome))
    else:
        main()
