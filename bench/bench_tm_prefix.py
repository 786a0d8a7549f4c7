"""Long fuzzy queries: a per-trigram posting table with the prefix bound, beside the statement.

The fuzzy statement finds the keys in reach through partial trigram indexes of
``translation_match_keys``; the trigram index has to read the posting lists of
the rarest part of a query's trigrams that a key at the bare ratio bound must
share (about half at threshold 0.5), whatever the key's own length. This
benchmark builds, in a schema of its own (``prefix_bench``) of an already
loaded memory, the alternative:

  - ``keys``: the key table with an integer id and scope id;
  - ``postings``: one row per (scope, trigram, trigram count, key), a btree
    read by index-only scans;
  - ``df``: each trigram's number of keys per scope.

A key of b trigrams reaches similarity t with a query of n only if it shares
c >= t·(n + b)/(1 + t) of the query's trigrams, so it holds one of the query's
n - ceil(c) + 1 rarest trigrams: the trigram of rank r (0 the rarest) is read
only for keys of b <= (n - r)·(1 + t)/t - n, besides t·n <= b <= n/t (both
with the statement's 1e-6 slack). The keys found are scored exactly, as the
statement scores them; everything after the key set (rows per key, paging) is
the statement's own.

Each side runs in its own process (prepared, generic plan, one page of 21,
commit per page, as ``bench_tm_match`` does) and prints p50/p95 per class and
its peak RSS; the differential compares the first pages of both sides.

    ./scripts/with-pg .venv/bin/python bench/bench_tm_prefix.py --database NAME [--queries N]

The schema is built once and kept (``--rebuild`` builds it again, ``--drop``
removes it).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

import psycopg
from measure import peak_mib
from psycopg.conninfo import make_conninfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

THRESHOLD = 0.5
CLASSES = ("exact long", "hit long", "miss long", "exact long-ph", "hit long-ph", "miss long-ph")

_BUILD = (
    "DROP SCHEMA IF EXISTS prefix_bench CASCADE",
    "CREATE SCHEMA prefix_bench",
    """CREATE TABLE prefix_bench.scopes AS
    SELECT match_scope, (row_number() OVER (ORDER BY match_scope))::integer AS scope_id
    FROM (SELECT DISTINCT match_scope FROM translation_match_keys) s""",
    "CREATE UNIQUE INDEX ON prefix_bench.scopes (match_scope)",
    """CREATE TABLE prefix_bench.keys AS
    SELECT (row_number() OVER ())::integer AS key_id, s.scope_id, k.source_locale,
        k.target_locale, k.signature_digest, k.match_key, k.trigram_count
    FROM translation_match_keys k JOIN prefix_bench.scopes s USING (match_scope)""",
    "ALTER TABLE prefix_bench.keys ADD PRIMARY KEY (key_id)",
    """CREATE TABLE prefix_bench.postings AS
    SELECT k.scope_id, t.trigram, k.trigram_count, k.key_id
    FROM prefix_bench.keys k, unnest(show_trgm(k.match_key)) t(trigram)""",
    """CREATE INDEX postings_lookup
    ON prefix_bench.postings (scope_id, trigram, trigram_count, key_id)""",
    """CREATE TABLE prefix_bench.df AS
    SELECT scope_id, trigram, count(*)::integer AS df
    FROM prefix_bench.postings GROUP BY scope_id, trigram""",
    "CREATE UNIQUE INDEX ON prefix_bench.df (scope_id, trigram)",
)
_VACUUM = ("VACUUM ANALYZE prefix_bench.postings", "VACUUM ANALYZE prefix_bench.keys",
           "VACUUM ANALYZE prefix_bench.df", "VACUUM ANALYZE prefix_bench.scopes")  # fmt: skip

# The query's trigrams ranked rarest first; each is read for the key lengths whose
# prefix holds its rank.
_PREFIX_REACHED = """reached AS (
    SELECT k.source_locale, k.target_locale, k.signature_digest, k.match_key
    FROM (
        SELECT DISTINCT post.key_id
        FROM params p
        JOIN prefix_bench.scopes s ON s.match_scope = p.match_scope
        CROSS JOIN LATERAL (
            SELECT q.trigram,
                row_number() OVER (ORDER BY coalesce(d.df, 0), q.trigram) - 1 AS rank
            FROM unnest(show_trgm(p.source_match_text)) q(trigram)
            LEFT JOIN prefix_bench.df d ON d.scope_id = s.scope_id AND d.trigram = q.trigram
        ) r
        CROSS JOIN LATERAL (
            SELECT CASE WHEN p.threshold > 0 THEN least(p.high_count, floor(
                (cardinality(show_trgm(p.source_match_text)) - r.rank)
                    * (1 + p.threshold::float8 * (1 - 1e-6)) / (p.threshold::float8 * (1 - 1e-6))
                - cardinality(show_trgm(p.source_match_text))
            ))::integer ELSE p.high_count END AS top
        ) b
        JOIN prefix_bench.postings post ON post.scope_id = s.scope_id
            AND post.trigram = r.trigram
            AND post.trigram_count BETWEEN p.low_count AND b.top
        WHERE b.top >= p.low_count
    ) c
    JOIN prefix_bench.keys k ON k.key_id = c.key_id
),
scored AS MATERIALIZED ("""


def _prefix_statement() -> str:
    from movra.db.queries import FUZZY_MATCH_QUERY

    head, rest = FUZZY_MATCH_QUERY.split("reached AS (", 1)
    _, tail = rest.split("\n),\nscored AS MATERIALIZED (", 1)
    return "-- prefix postings" + head + _PREFIX_REACHED + tail


def child(uri: str, options: dict) -> dict:
    from movra.db._match import _fuzzy_statement, _set_threshold_params
    from movra.db.matching import canonical_match_text

    prefix = options["side"] == "prefix"
    classes, pages = {}, {}
    with psycopg.connect(uri) as conn:
        for name, texts in options["queries"].items():
            times = []
            for text in texts:
                key = canonical_match_text(text)
                query = _prefix_statement() if prefix else _fuzzy_statement(key)
                before = time.perf_counter()
                conn.execute(*_set_threshold_params(key, THRESHOLD))
                rows = conn.execute(
                    query,
                    (key.text, key.text, key.signature, "en-US", "de-DE", THRESHOLD)
                    + (None, None, None, None, 21),
                    prepare=True,
                    binary=True,
                ).fetchall()
                conn.commit()
                times.append(time.perf_counter() - before)
                pages[text] = [[r[0], repr(r[9]), r[11], r[12].isoformat()] for r in rows]
            ordered = sorted(times)
            classes[name] = {
                "n": len(ordered),
                "p50": ordered[len(ordered) // 2] * 1000,
                "p95": ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))] * 1000,
            }
    rss = peak_mib()
    return {"classes": classes, "pages": pages, "peak_rss_mb": rss}


def _run(uri: str, options: dict) -> dict:
    env = dict(os.environ, MOVRA_BENCH_URI=uri, MOVRA_BENCH_OPTIONS=json.dumps(options))
    out = subprocess.run(
        [sys.executable, __file__, "--child"], check=True, capture_output=True, text=True, env=env
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def _build(uri: str) -> None:
    with psycopg.connect(uri, autocommit=True) as conn:
        start = time.perf_counter()
        for statement in _BUILD + _VACUUM:
            conn.execute(statement)
        seconds = time.perf_counter() - start
        sizes = conn.execute(
            "SELECT (SELECT count(*) FROM prefix_bench.postings),"
            " pg_total_relation_size('prefix_bench.postings'),"
            " pg_total_relation_size('prefix_bench.keys')"
        ).fetchone()
    print(
        f"posting table built in {seconds:.0f} s: {sizes[0]:,} postings,"
        f" {sizes[1] / 2**20:.0f} MB with its index, keys {sizes[2] / 2**20:.0f} MB",
        flush=True,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--database", required=True, help="a loaded memory of the cluster")
    parser.add_argument("--queries", type=int, default=100, help="queries per class")
    parser.add_argument("--rebuild", action="store_true")
    parser.add_argument("--drop", action="store_true")
    args = parser.parse_args()
    base = os.environ.get("MOVRA_TEST_PG_URI")
    if not base:
        raise SystemExit("MOVRA_TEST_PG_URI is not set: run through ./scripts/with-pg")
    uri = make_conninfo(base, dbname=args.database)
    if args.drop:
        with psycopg.connect(uri, autocommit=True) as conn:
            conn.execute("DROP SCHEMA IF EXISTS prefix_bench CASCADE")
        return
    with psycopg.connect(uri) as conn:
        built = conn.execute("SELECT to_regclass('prefix_bench.df') IS NOT NULL").fetchone()[0]
    if args.rebuild or not built:
        _build(uri)
    from bench_tm_match import make_queries

    queries = {name: texts for name, texts in make_queries(uri, args.queries).items()}
    queries = {name: queries[name] for name in CLASSES}
    sides = {side: _run(uri, {"queries": queries, "side": side}) for side in ("index", "prefix")}
    print(f"threshold {THRESHOLD}, one page of 21, ms: index = the statement, prefix = postings")
    print(
        f"{'class':<16}{'n':>5}{'index p50':>11}{'index p95':>11}{'prefix p50':>12}{'prefix p95':>12}"
    )
    for name in CLASSES:
        a, b = sides["index"]["classes"][name], sides["prefix"]["classes"][name]
        print(
            f"{name:<16}{a['n']:>5}{a['p50']:>11.1f}{a['p95']:>11.1f}{b['p50']:>12.1f}{b['p95']:>12.1f}"
        )
    print(
        f"peak RSS: index {sides['index']['peak_rss_mb']:.0f} MB,"
        f" prefix {sides['prefix']['peak_rss_mb']:.0f} MB"
    )
    index_pages, prefix_pages = sides["index"]["pages"], sides["prefix"]["pages"]
    differ = [text for text, rows in index_pages.items() if prefix_pages.get(text) != rows]
    rows = sum(len(r) for r in index_pages.values())
    print(f"differential: {len(index_pages)} queries, {rows} rows, {len(differ)} different")
    for text in differ[:10]:
        print(f"  differs: {text!r}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        outcome = child(
            os.environ.get("MOVRA_BENCH_URI", ""),
            json.loads(os.environ.get("MOVRA_BENCH_OPTIONS", "{}")),
        )
        print(json.dumps(outcome))
    else:
        main()
