"""Placeholder re-indexing of stale translation-memory rows next to the match key alone.

Fills a fresh database (schema set up, partitioned) with N stale rows (default
1,000,000; 30 % short strings, 10 % with placeholders), then in fresh child
processes, each with its own peak RSS:

  - keys: ``canonical_match_text`` over the same source texts in one thread,
    the CPU limit of the re-index (texts fetched before the clock starts);
  - reindex: ``reindex_placeholders()`` with its defaults, while a ticker task
    sleeps 10 ms at a time on the same event loop and records its lateness
    (the loop must stay free while batches are keyed on a worker thread);
  - storage: the same batches (1000 rows, selected and locked in the same order,
    one transaction each) updated by the server alone, with a key it computes
    itself, on a copy of the same database: the floor that the table's indexes
    set for any re-index.

The re-index runs as after a migration from version 1: the match indexes (the
exact and in-context ones and the trigram buckets of the match keys) are dropped
first and built afterwards (``--with-match-indexes`` keeps them).
Goal: re-index rows/s within 1.5x of the keys' rows/s; ticker worst under 50 ms.

Needs a PostgreSQL test cluster:
  ./scripts/with-pg .venv/bin/python bench/bench_tm_reindex.py [rows] [--with-match-indexes]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time
import uuid

import psycopg
from measure import peak_mib
from psycopg.conninfo import conninfo_to_dict, make_conninfo

_FILL = """
INSERT INTO translation_units (
    unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, usage_count
)
SELECT
    'k' || g,
    CASE
        WHEN g %% 10 < 3 THEN initcap(substr(md5(g::text), 1, 4 + g %% 8))
        WHEN g %% 10 = 3 THEN 'Hello {name}, you have %%d new messages in '
            || substr(md5(g::text), 1, 10)
        ELSE 'The file ' || substr(md5(g::text), 1, 8) || ' could not be opened because '
            || substr(md5((g + 7)::text), 1, 12) || ' is locked by another user '
            || (g %% 977)
    END,
    '', '', 0, 'T' || g, 'en', 'de', g %% 5
FROM generate_series(%s::int, %s::int) g
"""


def child_keys(uri: str) -> dict:
    from movra.db.matching import canonical_match_text

    with psycopg.connect(uri) as conn:
        texts = [t for (t,) in conn.execute("SELECT source_text FROM translation_units")]
    start = time.perf_counter()
    for text in texts:
        canonical_match_text(text)
    seconds = time.perf_counter() - start
    return {"rows": len(texts), "seconds": seconds, "peak_rss_mb": peak_mib()}


def child_reindex(uri: str) -> dict:
    from movra.db.connection import connect

    async def run() -> dict:
        memory = await connect(uri, pool_size=2, min_size=1, pipeline=False)
        lateness: list[float] = []
        running = True

        async def ticker() -> None:
            loop = asyncio.get_running_loop()
            while running:
                before = loop.time()
                await asyncio.sleep(0.01)
                lateness.append(loop.time() - before - 0.01)

        tick = asyncio.create_task(ticker())
        start = time.perf_counter()
        count = await memory.reindex_placeholders()
        seconds = time.perf_counter() - start
        running = False
        await tick
        await memory.close()
        lateness.sort()
        return {
            "rows": count,
            "seconds": seconds,
            "ticker_worst_ms": lateness[-1] * 1000,
            "ticker_p99_ms": lateness[int(len(lateness) * 0.99)] * 1000,
            "ticker_over_20ms": sum(1 for late in lateness if late > 0.02),
        }

    result = asyncio.run(run())
    result["peak_rss_mb"] = peak_mib()
    return result


_STORAGE_BATCH = """
WITH batch AS (
    SELECT tu.id, tu.source_locale
    FROM translation_units AS tu
    WHERE tu.placeholder_index_version < 1
    ORDER BY tu.placeholder_index_version, tu.source_locale, tu.id
    LIMIT 1000
    FOR UPDATE
)
UPDATE translation_units AS target SET
    source_match_text = lower(target.source_text),
    placeholder_signature = 'v1|',
    placeholder_index_version = 1
FROM batch
WHERE target.id = batch.id AND target.source_locale = batch.source_locale
"""


def child_storage(uri: str) -> dict:
    count = 0
    start = time.perf_counter()
    with psycopg.connect(uri) as conn:
        while True:
            changed = conn.execute(_STORAGE_BATCH).rowcount
            conn.commit()
            if not changed:
                break
            count += changed
    seconds = time.perf_counter() - start
    return {"rows": count, "seconds": seconds, "peak_rss_mb": peak_mib()}


def _run_child(kind: str, uri: str) -> dict:
    # The connection string travels in the environment, not on a command line.
    env = dict(os.environ, MOVRA_BENCH_URI=uri)
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def _prepare(uri: str, rows: int, keep_match_indexes: bool) -> None:
    from movra.db.connection import connect_sync

    memory = connect_sync(uri, min_size=1, pipeline=False)
    memory.setup_sync()
    memory.close_sync()
    with psycopg.connect(uri, autocommit=True) as conn:
        if not keep_match_indexes:
            from movra.db.schema import MATCH_KEY_BUCKETS

            buckets = ", ".join(f"idx_tmk_trgm_{low:03d}" for low in MATCH_KEY_BUCKETS)
            conn.execute(f"DROP INDEX idx_tu_match_exact, idx_tu_match_ice, {buckets}")
        step = 100_000
        for first in range(1, rows + 1, step):
            conn.execute(_FILL, (first, min(first + step - 1, rows)))
        conn.execute("VACUUM ANALYZE translation_units")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--with-match-indexes", action="store_true")
    args = parser.parse_args()
    base = os.environ.get("MOVRA_TEST_PG_URI")
    if not base:
        raise SystemExit("MOVRA_TEST_PG_URI is not set: run through ./scripts/with-pg")
    template = conninfo_to_dict(base)["dbname"]
    name = f"movra_bench_{uuid.uuid4().hex[:12]}"
    copy = name + "_copy"
    admin = make_conninfo(base, dbname="postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    uri = make_conninfo(base, dbname=name)
    try:
        start = time.perf_counter()
        _prepare(uri, args.rows, args.with_match_indexes)
        print(f"filled {args.rows} stale rows in {time.perf_counter() - start:.1f} s")
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'CREATE DATABASE "{copy}" TEMPLATE "{name}" STRATEGY FILE_COPY')
        keys = _run_child("keys", uri)
        storage = _run_child("storage", make_conninfo(base, dbname=copy))
        reindex = _run_child("reindex", uri)
        build = None
        if not args.with_match_indexes:
            from movra.db.schema import CREATE_PLACEHOLDER_INDEXES

            start = time.perf_counter()
            with psycopg.connect(uri, autocommit=True) as conn:
                conn.execute(CREATE_PLACEHOLDER_INDEXES)
            build = time.perf_counter() - start
    finally:
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
            conn.execute(f'DROP DATABASE IF EXISTS "{copy}" WITH (FORCE)')
    keys_rate = keys["rows"] / keys["seconds"]
    reindex_rate = reindex["rows"] / reindex["seconds"]
    print(f"{'run':<22}{'rows':>10}{'seconds':>10}{'rows/s':>12}{'peak RSS MB':>14}")
    runs = (("canonical_match_text", keys), ("storage", storage), ("reindex_placeholders", reindex))
    for label, result in runs:
        rate = result["rows"] / result["seconds"]
        print(
            f"{label:<22}{result['rows']:>10}{result['seconds']:>10.2f}{rate:>12.0f}"
            f"{result['peak_rss_mb']:>14.1f}"
        )
    storage_rate = storage["rows"] / storage["seconds"]
    print(f"keys / reindex rows/s: {keys_rate / reindex_rate:.2f}x (goal <= 1.5x)")
    print(f"storage / reindex rows/s: {storage_rate / reindex_rate:.2f}x")
    print(
        f"ticker lateness: worst {reindex['ticker_worst_ms']:.1f} ms (goal < 50 ms), "
        f"p99 {reindex['ticker_p99_ms']:.1f} ms, {reindex['ticker_over_20ms']} ticks over 20 ms"
    )
    if build is not None:
        print(f"match indexes built afterwards in {build:.1f} s")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        kind, uri = sys.argv[2], os.environ["MOVRA_BENCH_URI"]
        children = {"keys": child_keys, "storage": child_storage, "reindex": child_reindex}
        result = children[kind](uri)
        print(json.dumps(result))
    else:
        main()
