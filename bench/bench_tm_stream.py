"""Reading a locale pair back out of the translation memory: the unit stream beside to_document.

Two partitioned memories are filled with ``TranslationMemory.load`` from the
fixed-seed corpus of ``tm_corpus`` (en-US to de-DE): N units (default
1,000,000) and N/10. Then each peer runs in a fresh child process with its own
peak RSS:

  - baseline: imports and one connected, idle memory (the floor of every peer);
  - stream: ``TranslationMemory.stream`` (batch 1000) over the whole pair, every
    unit pulled, on the large memory and on the small one (its peak RSS must
    not grow with the memory);
  - document: ``to_document_sync`` of the pair on the small memory (whole in
    memory);
  - cursor: the same rows through a plain psycopg server-side cursor as tuples,
    no child rows and no units (the wire and server limit).

Goal: the stream's peak RSS the same for N/10 and N units, its units/s at
least half of to_document's.

Needs a PostgreSQL test cluster:
  ./scripts/with-pg .venv/bin/python bench/bench_tm_stream.py [units]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import subprocess
import sys
import time
import uuid

import psycopg
from measure import peak_mib
from psycopg.conninfo import conninfo_to_dict, make_conninfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

_SOURCE = "en-US"
_TARGET = "de-DE"


def _quiet() -> None:
    logging.getLogger("movra").setLevel(logging.WARNING)


def child_fill(uri: str, units: int) -> dict:
    import tm_corpus

    from movra.db.connection import connect_sync

    _quiet()
    memory = connect_sync(uri, pool_size=1, min_size=1, pipeline=False)
    try:
        memory.setup_sync()
        start = time.perf_counter()
        stats = memory.load_sync(tm_corpus.streaming_document(units), progress=False)
        seconds = time.perf_counter() - start
    finally:
        memory.close_sync()
    with psycopg.connect(uri, autocommit=True) as conn:
        conn.execute("VACUUM ANALYZE translation_units")
    return {"rows": stats.units_written, "seconds": seconds}


def child_baseline(uri: str, units: int) -> dict:
    import movra.database

    _quiet()
    memory = movra.database.connect_sync(uri, pool_size=1, min_size=1)
    try:
        start = time.perf_counter()
        memory.unit_sync("u0000000", source_locale=_SOURCE, target_locale=_TARGET)
        return {"rows": 1, "seconds": time.perf_counter() - start}
    finally:
        memory.close_sync()


async def _stream(uri: str) -> dict:
    import movra.database

    memory = await movra.database.connect(uri, pool_size=1, min_size=1)
    try:
        start = time.perf_counter()
        first = None
        count = 0
        async with memory.stream(
            source_locale=_SOURCE, target_locale=_TARGET, batch_size=1000
        ) as units:
            async for _key, _data in units:
                if first is None:
                    first = time.perf_counter() - start
                count += 1
        return {"rows": count, "seconds": time.perf_counter() - start, "first_item": first}
    finally:
        await memory.close()


def child_stream(uri: str, units: int) -> dict:
    _quiet()
    return asyncio.run(_stream(uri))


def child_document(uri: str, units: int) -> dict:
    import movra.database

    _quiet()
    memory = movra.database.connect_sync(uri, pool_size=1, min_size=1)
    try:
        start = time.perf_counter()
        document = memory.to_document_sync(source_locale=_SOURCE, target_locale=_TARGET)
        return {"rows": len(document.data), "seconds": time.perf_counter() - start}
    finally:
        memory.close_sync()


def child_cursor(uri: str, units: int) -> dict:
    from movra.db.queries import FETCH_UNITS_QUERY

    start = time.perf_counter()
    count = 0
    with psycopg.connect(uri) as conn, conn.cursor(name="bench_cursor") as cursor:
        cursor.itersize = 1000
        cursor.execute(FETCH_UNITS_QUERY, (_SOURCE, _TARGET))
        for _row in cursor:
            count += 1
    return {"rows": count, "seconds": time.perf_counter() - start}


_CHILDREN = {
    "fill": child_fill,
    "baseline": child_baseline,
    "stream": child_stream,
    "document": child_document,
    "cursor": child_cursor,
}


def _run_child(label: str, kind: str, uri: str, units: int) -> dict:
    # The connection string travels in the environment, not on a command line.
    env = dict(os.environ, MOVRA_BENCH_URI=uri)
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(units)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    result = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"  {label}: {json.dumps(result)}", flush=True)
    return result


class _Databases:
    def __init__(self, base: str) -> None:
        self.base = base
        self.template = conninfo_to_dict(base)["dbname"]
        self.admin = make_conninfo(base, dbname="postgres")
        self.names: list[str] = []

    def fresh(self, tag: str) -> str:
        name = f"movra_bench_{tag}_{uuid.uuid4().hex[:8]}"
        with psycopg.connect(self.admin, autocommit=True) as conn:
            conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{self.template}"')
        self.names.append(name)
        return make_conninfo(self.base, dbname=name)

    def drop_all(self) -> None:
        with psycopg.connect(self.admin, autocommit=True) as conn:
            for name in self.names:
                # An autovacuum worker of the server's own role cannot be ended by the
                # test role: wait for it to finish.
                for _ in range(120):
                    try:
                        conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
                        break
                    except psycopg.errors.InsufficientPrivilege:
                        time.sleep(1)
                else:
                    print(f"database {name} left behind: autovacuum still running")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("units", nargs="?", type=int, default=1_000_000)
    args = parser.parse_args()
    base = os.environ.get("MOVRA_TEST_PG_URI")
    if not base:
        raise SystemExit("MOVRA_TEST_PG_URI is not set: run through ./scripts/with-pg")
    import tm_corpus

    small = max(args.units // 10, 1)
    print(f"corpus: {args.units} and {small} units, words from {tm_corpus.WORD_SOURCE} lists")
    databases = _Databases(base)
    results: dict[str, dict] = {}
    try:
        large_uri = databases.fresh("large")
        small_uri = databases.fresh("small")
        _run_child("fill large", "fill", large_uri, args.units)
        _run_child("fill small", "fill", small_uri, small)
        results["baseline"] = _run_child("baseline", "baseline", small_uri, small)
        results["stream"] = _run_child("stream", "stream", large_uri, args.units)
        results["stream-small"] = _run_child("stream-small", "stream", small_uri, small)
        results["document-small"] = _run_child("document-small", "document", small_uri, small)
        results["cursor"] = _run_child("cursor", "cursor", large_uri, args.units)
        results["cursor-small"] = _run_child("cursor-small", "cursor", small_uri, small)
    finally:
        databases.drop_all()

    print(f"{'peer':<16}{'units':>10}{'seconds':>10}{'units/s':>11}{'peak RSS MB':>13}")
    for name, r in results.items():
        rate = "-" if name == "baseline" else f"{r['rows'] / r['seconds']:.0f}"
        print(f"{name:<16}{r['rows']:>10}{r['seconds']:>10.2f}{rate:>11}{r['peak_rss_mb']:>13.0f}")
    stream_rate = results["stream"]["rows"] / results["stream"]["seconds"]
    small_rate = results["stream-small"]["rows"] / results["stream-small"]["seconds"]
    document_rate = results["document-small"]["rows"] / results["document-small"]["seconds"]
    print(
        f"stream / to_document units/s: {stream_rate / document_rate:.2f} at {args.units} units,"
        f" {small_rate / document_rate:.2f} at {small} (goal at least 0.5)"
    )
    print(
        f"stream peak RSS: {results['stream-small']['peak_rss_mb']:.0f} MB at {small} units,"
        f" {results['stream']['peak_rss_mb']:.0f} MB at {args.units} (goal: the same);"
        f" first item after {results['stream']['first_item']:.2f} s"
    )


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--child":
        outcome = _CHILDREN[sys.argv[2]](os.environ.get("MOVRA_BENCH_URI", ""), int(sys.argv[3]))
        if "peak_rss_mb" not in outcome:
            outcome["peak_rss_mb"] = peak_mib()
        print(json.dumps(outcome))
    else:
        main()
