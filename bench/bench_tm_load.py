"""Loading a streamed document into a partitioned translation memory, beside plain COPY.

N units (default 1,000,000) of the fixed-seed corpus of ``tm_corpus`` (en-US to
de-DE), each peer in a fresh child process with its own peak RSS:

  - corpus: making the units alone (the document's own cost inside every load);
  - serialize: the corpus through ``iter_serialized_units``, the batcher and
    the in-batch de-duplication, no database (the client's CPU limit);
  - load: ``TranslationMemory.load`` of the streamed document with its defaults
    into a fresh partitioned memory; the time inside ``_flush_batch`` is the
    database time, the rest serialization, batching and the corpus;
  - load-small: the same for N/10 units, for the peak RSS (it must not grow
    with the document);
  - wire: one plain COPY of the same unit rows, prepared as COPY text beforehand,
    into an unindexed table (the wire limit);
  - storage: the same COPY into a copy of ``translation_units`` with all its
    indexes and constraints (the storage limit).

Then the readers beside a load: while the first load of a new source locale
runs (its partition made in a short transaction before it), a thread on
another connection runs a small lookup every 10 ms; its worst wait is
reported, and again for a second load into the same, existing partition.

Then the first loads: ``--first-units`` units (default 5,000) into a
near-empty partition (one earlier load of 50 units, analyzed), once translated
and once with every target dropped, each into a fresh memory.

Goal: load rows/s at least 1/3 of storage rows/s; the same peak RSS for N/10
and N units; the untranslated first load within 1.5x of the translated one.

Needs a PostgreSQL test cluster:
  ./scripts/with-pg .venv/bin/python bench/bench_tm_load.py [units] [--lock-units N]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import psycopg
from measure import peak_mib
from psycopg.conninfo import conninfo_to_dict, make_conninfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

_COLUMNS = (
    "id, unit_key, source_text, source_match_text, placeholder_signature,"
    " placeholder_index_version, target_text, source_locale, target_locale, status,"
    " previous_source, next_source, project, domain, usage_count, plural_variant,"
    " plural_count, plural_category, extensions"
)

_WIRE_TABLE = """
CREATE TABLE bench_wire (
    id UUID, unit_key TEXT, source_text TEXT, source_match_text TEXT,
    placeholder_signature TEXT, placeholder_index_version SMALLINT, target_text TEXT,
    source_locale TEXT, target_locale TEXT, status TEXT, previous_source TEXT,
    next_source TEXT, project TEXT, domain TEXT, usage_count INTEGER, plural_variant TEXT,
    plural_count INTEGER, plural_category TEXT, extensions JSONB
)
"""

_STORAGE_TABLE = "CREATE TABLE bench_storage (LIKE translation_units INCLUDING ALL)"

_PROBE = "SELECT count(*) FROM translation_units WHERE source_hash = md5('probe')"


def child_corpus(uri: str, units: int) -> dict:
    import tm_corpus

    start = time.perf_counter()
    count = sum(1 for _ in tm_corpus.iter_units(units))
    return {"rows": count, "seconds": time.perf_counter() - start}


def child_serialize(uri: str, units: int) -> dict:
    import tm_corpus

    from movra.db._load import _deduplicate_batch, _iter_load_batches
    from movra.db.serialization import iter_serialized_units

    start = time.perf_counter()
    count = 0
    stream = iter_serialized_units(tm_corpus.streaming_document(units))
    for batch in _iter_load_batches(stream, batch_size=5000, max_batch_bytes=16777216):
        count += len(_deduplicate_batch(batch))
    return {"rows": count, "seconds": time.perf_counter() - start}


def _set_up(uri: str) -> None:
    import logging

    from movra.db.connection import connect_sync

    logging.getLogger("movra").setLevel(logging.WARNING)
    memory = connect_sync(uri, min_size=1, pipeline=False)
    try:
        memory.setup_sync()
    finally:
        memory.close_sync()


async def _timed_load(uri: str, document, flush_seconds: list[float]):
    from movra.db.connection import connect
    from movra.db.operations import TranslationMemory

    real = TranslationMemory._flush_batch

    async def timed(self, conn, batch):
        before = time.perf_counter()
        try:
            return await real(self, conn, batch)
        finally:
            flush_seconds.append(time.perf_counter() - before)

    TranslationMemory._flush_batch = timed
    memory = await connect(uri, pool_size=1, min_size=1, pipeline=False)
    try:
        return await memory.load(document, progress=False)
    finally:
        await memory.close()
        TranslationMemory._flush_batch = real


def child_load(uri: str, units: int) -> dict:
    import logging

    import tm_corpus

    logging.getLogger("movra").setLevel(logging.WARNING)
    flushes: list[float] = []
    start = time.perf_counter()
    stats = asyncio.run(_timed_load(uri, tm_corpus.streaming_document(units), flushes))
    seconds = time.perf_counter() - start
    with psycopg.connect(uri) as conn:
        stored = conn.execute("SELECT count(*) FROM translation_units").fetchone()[0]
    return {
        "rows": stats.units_read,
        "written": stats.units_written,
        "stored": stored,
        "seconds": seconds,
        "database_seconds": sum(flushes),
        "batches": len(flushes),
    }


def _copy_file(path: str) -> int:
    with open(path, "rb") as handle:
        return sum(1 for _ in handle)


def _copy_into(uri: str, table_sql: str, table: str, path: str) -> dict:
    with psycopg.connect(uri) as conn:
        conn.execute(table_sql)
        conn.commit()
        start = time.perf_counter()
        with conn.cursor() as cursor, open(path, "rb") as handle:
            with cursor.copy(f"COPY {table} ({_COLUMNS}) FROM STDIN") as copy:
                while chunk := handle.read(1 << 20):
                    copy.write(chunk)
        conn.commit()
        seconds = time.perf_counter() - start
        count = conn.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
    return {"rows": count, "seconds": seconds}


def child_wire(uri: str, units: int) -> dict:
    return _copy_into(uri, _WIRE_TABLE, "bench_wire", os.environ["MOVRA_BENCH_FILE"])


def child_storage(uri: str, units: int) -> dict:
    return _copy_into(uri, _STORAGE_TABLE, "bench_storage", os.environ["MOVRA_BENCH_FILE"])


def _copy_text(value: object) -> str:
    if value is None:
        return "\\N"
    text = value if isinstance(value, str) else str(value)
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def child_prepare(uri: str, units: int) -> dict:
    """Writes the serialized unit rows as COPY text, one row per stored identity."""
    import tm_corpus

    from movra.db._load import _COMPACT_JSON_ENCODER
    from movra.db.serialization import iter_serialized_units

    seen: set[tuple[str, str | None, str, str]] = set()
    count = 0
    with open(os.environ["MOVRA_BENCH_FILE"], "w", encoding="utf-8") as out:
        for item in iter_serialized_units(tm_corpus.streaming_document(units)):
            row = item.unit
            key = (
                row.source_text.lower(),
                row.target_text,
                row.previous_source.lower(),
                row.next_source.lower(),
            )
            if key in seen:
                continue
            seen.add(key)
            values = (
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
                _COMPACT_JSON_ENCODER.encode(row.extensions),
            )
            out.write("\t".join(_copy_text(v) for v in values) + "\n")
            count += 1
    return {"rows": count}


class _Probe(threading.Thread):
    """Runs a small lookup every 10 ms on its own connection; records each wait."""

    def __init__(self, uri: str) -> None:
        super().__init__(daemon=True)
        self.uri = uri
        self.waits: list[float] = []
        self.stop = threading.Event()
        self.ready = threading.Event()

    def run(self) -> None:
        with psycopg.connect(self.uri, autocommit=True) as conn:
            conn.execute(_PROBE)
            self.ready.set()
            while not self.stop.is_set():
                before = time.perf_counter()
                conn.execute(_PROBE).fetchone()
                self.waits.append(time.perf_counter() - before)
                time.sleep(0.01)


def child_lock(uri: str, units: int) -> dict:
    import logging

    import tm_corpus

    from movra.data.structure import StreamingStructure

    logging.getLogger("movra").setLevel(logging.WARNING)
    result = {}
    for name, locale in (("first", "fr-FR"), ("second", "fr-FR")):
        probe = _Probe(uri)
        probe.start()
        probe.ready.wait()
        items = tm_corpus.iter_units(units, seed=tm_corpus.SEED + (name == "second"))
        document = StreamingStructure(locale, "de-DE", items)
        start = time.perf_counter()
        asyncio.run(_timed_load(uri, document, []))
        seconds = time.perf_counter() - start
        time.sleep(0.05)
        probe.stop.set()
        probe.join()
        probe.waits.sort()
        result[name] = {
            "load_seconds": seconds,
            "probes": len(probe.waits),
            "worst_wait_ms": probe.waits[-1] * 1000,
            "median_wait_ms": probe.waits[len(probe.waits) // 2] * 1000,
        }
    return result


def _first_items(units: int, seed: int, repeat: int, translated: bool):
    """``units`` units, each source ``repeat`` times in a row under keys of its own.

    Repeats share their neighbours, as a string used on many screens does; translated,
    each repeat has a translation of its own, so that both loads write ``units`` rows.
    """
    import tm_corpus

    from movra.data.structure import Data

    count = 0
    for key, data in tm_corpus.iter_units(-(-units // repeat), seed=seed):
        for copy in range(repeat):
            if count == units:
                return
            count += 1
            target = f"{data.target} ({copy})" if translated else None
            unit = Data(
                data.source,
                target,
                previous_context=data.previous_context,
                next_context=data.next_context,
            )
            yield f"{key}.{copy}", unit


def _first_load(uri: str, units: int, translated: bool) -> dict:
    import logging

    import tm_corpus

    from movra.data.structure import StreamingStructure

    logging.getLogger("movra").setLevel(logging.WARNING)
    seed = tm_corpus.SEED + 7
    earlier = StreamingStructure("en-US", "de-DE", tm_corpus.iter_units(50, seed=seed + 1))
    asyncio.run(_timed_load(uri, earlier, []))
    with psycopg.connect(uri, autocommit=True) as conn:
        conn.execute("ANALYZE translation_units")
    repeat = int(os.environ.get("MOVRA_BENCH_REPEAT", "1"))
    items = _first_items(units, seed, repeat, translated)
    document = StreamingStructure("en-US", "de-DE", items)
    flushes: list[float] = []
    start = time.perf_counter()
    stats = asyncio.run(_timed_load(uri, document, flushes))
    return {
        "rows": stats.units_read,
        "written": stats.units_written,
        "seconds": time.perf_counter() - start,
        "database_seconds": sum(flushes),
    }


def child_first_translated(uri: str, units: int) -> dict:
    return _first_load(uri, units, True)


def child_first_untranslated(uri: str, units: int) -> dict:
    return _first_load(uri, units, False)


_CHILDREN = {
    "corpus": child_corpus,
    "serialize": child_serialize,
    "load": child_load,
    "prepare": child_prepare,
    "wire": child_wire,
    "storage": child_storage,
    "lock": child_lock,
    "first-translated": child_first_translated,
    "first-untranslated": child_first_untranslated,
}


def _run_child(kind: str, uri: str, units: int, copy_file: str) -> dict:
    result = _child_result(kind, uri, units, copy_file)
    print(f"  {kind} ({units} units): {json.dumps(result)}", flush=True)
    return result


def _child_result(kind: str, uri: str, units: int, copy_file: str) -> dict:
    # The connection string travels in the environment, not on a command line.
    env = dict(os.environ, MOVRA_BENCH_URI=uri, MOVRA_BENCH_FILE=copy_file)
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(units)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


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
        uri = make_conninfo(self.base, dbname=name)
        _set_up(uri)
        return uri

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
    parser.add_argument("--lock-units", type=int, default=50_000)
    parser.add_argument("--first-units", type=int, default=5_000)
    parser.add_argument(
        "--repeat", type=int, default=1, help="times each source occurs in the first loads"
    )
    parser.add_argument(
        "--only-first", action="store_true", help="run the first-load comparison alone"
    )
    args = parser.parse_args()
    base = os.environ.get("MOVRA_TEST_PG_URI")
    if not base:
        raise SystemExit("MOVRA_TEST_PG_URI is not set: run through ./scripts/with-pg")
    import tm_corpus

    print(f"corpus: {args.units} units, words from {tm_corpus.WORD_SOURCE} lists")
    databases = _Databases(base)
    copy_file = os.path.join(tempfile.mkdtemp(prefix="movra-bench-tm-load-"), "units.copy")
    results: dict[str, dict] = {}
    os.environ["MOVRA_BENCH_REPEAT"] = str(args.repeat)
    try:
        for kind in ("first-translated", "first-untranslated"):
            results[kind] = _run_child(kind, databases.fresh(kind[6:]), args.first_units, "")
        if args.only_first:
            _report_first(results)
            return
        results["corpus"] = _run_child("corpus", "", args.units, copy_file)
        results["serialize"] = _run_child("serialize", "", args.units, copy_file)
        results["load"] = _run_child("load", databases.fresh("load"), args.units, copy_file)
        small = max(args.units // 10, 1)
        results["load-small"] = _run_child("load", databases.fresh("small"), small, copy_file)
        results["prepare"] = _run_child("prepare", "", args.units, copy_file)
        results["wire"] = _run_child("wire", databases.fresh("wire"), args.units, copy_file)
        storage_uri = databases.fresh("storage")
        results["storage"] = _run_child("storage", storage_uri, args.units, copy_file)
        results["lock"] = _run_child("lock", databases.fresh("lock"), args.lock_units, copy_file)
    finally:
        databases.drop_all()
        if os.path.exists(copy_file):
            os.unlink(copy_file)
        os.rmdir(os.path.dirname(copy_file))

    print(f"{'peer':<12}{'rows':>10}{'seconds':>10}{'rows/s':>11}{'peak RSS MB':>13}")
    for name in ("corpus", "serialize", "load", "load-small", "wire", "storage"):
        r = results[name]
        rate = r["rows"] / r["seconds"] if r["seconds"] else 0.0
        print(
            f"{name:<12}{r['rows']:>10}{r['seconds']:>10.1f}{rate:>11.0f}{r['peak_rss_mb']:>13.0f}"
        )
    load = results["load"]
    corpus_seconds = results["corpus"]["seconds"]
    client = load["seconds"] - load["database_seconds"]
    print(
        f"load: {load['batches']} batches, {load['written']} written, {load['stored']} stored;"
        f" database {load['database_seconds']:.1f} s, client {client:.1f} s"
        f" (corpus {corpus_seconds:.1f} s of it)"
    )
    storage_rate = results["storage"]["rows"] / results["storage"]["seconds"]
    load_rate = load["rows"] / load["seconds"]
    net_rate = load["rows"] / (load["seconds"] - corpus_seconds)
    print(
        f"load / storage: {load_rate / storage_rate:.2f} (without the corpus:"
        f" {net_rate / storage_rate:.2f}); goal at least 0.33"
    )
    print(
        f"peak RSS: {results['load-small']['peak_rss_mb']:.0f} MB at {small} units,"
        f" {load['peak_rss_mb']:.0f} MB at {args.units} units"
    )
    _report_first(results)
    for name in ("first", "second"):
        lock = results["lock"][name]
        print(
            f"partition lock, {name} load of a locale ({args.lock_units} units,"
            f" {lock['load_seconds']:.1f} s): worst lookup wait {lock['worst_wait_ms']:.0f} ms,"
            f" median {lock['median_wait_ms']:.1f} ms over {lock['probes']} lookups"
        )


def _report_first(results: dict[str, dict]) -> None:
    translated = results["first-translated"]
    untranslated = results["first-untranslated"]
    print(
        f"first load of {translated['rows']} units into a near-empty partition:"
        f" translated {translated['seconds']:.2f} s (database {translated['database_seconds']:.2f} s,"
        f" {translated['peak_rss_mb']:.0f} MB), untranslated {untranslated['seconds']:.2f} s"
        f" (database {untranslated['database_seconds']:.2f} s, {untranslated['peak_rss_mb']:.0f} MB);"
        f" ratio {untranslated['seconds'] / translated['seconds']:.2f}, goal at most 1.5"
    )


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--child":
        outcome = _CHILDREN[sys.argv[2]](os.environ.get("MOVRA_BENCH_URI", ""), int(sys.argv[3]))
        if "peak_rss_mb" not in outcome:
            outcome["peak_rss_mb"] = peak_mib()
        print(json.dumps(outcome))
    else:
        main()
