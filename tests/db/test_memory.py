import asyncio
import inspect

import pytest

from movra.db import _load, _setup
from movra.db._pool import ConnectionPool, PoolClosed
from movra.db.connection import WriterReaderPool, connect
from movra.db.operations import TranslationMemory

SLOTS = [
    "__init__",
    "__aenter__",
    "__aexit__",
    "setup",
    "setup_sync",
    "reindex_placeholders",
    "reindex_placeholders_sync",
    "load",
    "load_sync",
    "match",
    "match_sync",
    "match_batch",
    "match_batch_sync",
    "unit",
    "unit_sync",
    "to_document",
    "to_document_sync",
    "to_multilingual_document",
    "to_multilingual_document_sync",
    "stream",
    "close",
    "close_sync",
    "_match_from_input",
    "_match_from_input_on_connection",
    "_match_results_on_connection",
    "_scan_exact_match_pages",
    "_fetch_match_page",
    "_retain_match_page",
    "_candidate_tag_signatures",
    "_candidate_tag_signatures_on_connection",
    "_children_for_units",
    "_children_for_units_on_connection",
    "_ensure_partition",
    "_create_temp_tables",
    "_flush_batch",
]
ASYNC_SLOTS = {1, 2, 3, 5, 7, 9, 11, 13, 15, 17, 20, *range(22, 35)}


def test_slot_order_and_kinds():
    operations_in_order = [
        name for name, value in vars(TranslationMemory).items() if callable(value)
    ]
    assert operations_in_order == SLOTS
    for slot, name in enumerate(SLOTS):
        assert inspect.iscoroutinefunction(getattr(TranslationMemory, name)) is (
            slot in ASYNC_SLOTS
        ), name
    assert inspect.iscoroutinefunction(WriterReaderPool.close)


def test_twins_share_their_defaults():
    for name in ("setup", "reindex_placeholders"):
        assert inspect.signature(getattr(TranslationMemory, name)).parameters == (
            inspect.signature(getattr(TranslationMemory, name + "_sync")).parameters
        )
    reindex = inspect.signature(TranslationMemory.reindex_placeholders_sync).parameters
    assert (reindex["batch_size"].default, reindex["max_batch_bytes"].default) == (1000, 16777216)
    assert reindex["batch_size"].kind is inspect.Parameter.KEYWORD_ONLY


def test_module_constants():
    assert _setup._DEFAULT_REINDEX_BATCH_BYTES == 16777216
    assert _setup._MAX_REINDEX_SOURCE_BYTES == 67108864
    assert _load._DEFAULT_LOAD_BATCH_BYTES == 16777216
    assert _load._COPY_UNITS.startswith("COPY tmp_movra_units (load_id, id, unit_key,")
    assert _load._COPY_UNITS.endswith("plural_category, extensions) FROM STDIN")
    for name, table in [
        ("_COPY_TAGS", "tmp_movra_tags"),
        ("_COPY_PARTS", "tmp_movra_parts"),
        ("_COPY_COMMENTS", "tmp_movra_comments"),
    ]:
        assert getattr(_load, name).startswith(f"COPY {table} (load_id, source_locale, ")


@pytest.mark.parametrize(
    ("value", "size"),
    [({"a": [1, 2]}, 11), ("\u00e9", 4), ({"k": "\u4e2d", "n": None}, 20)],
)
def test_compact_json_encoder(value, size):
    pieces = _load._COMPACT_JSON_ENCODER.iterencode(value)
    assert sum(len(piece.encode()) for piece in pieces) == size


def _pools(uri, reader=False):
    writer = ConnectionPool(uri, min_size=1, max_size=1, name="movra-writer", timeout=5)
    other = ConnectionPool(uri, min_size=1, max_size=1, name="movra-reader", timeout=5)
    return WriterReaderPool(writer, other if reader else writer)


@pytest.mark.parametrize(
    ("pools", "pipeline", "message"),
    [
        (None, True, "pools must be WriterReaderPool, not NoneType"),
        ("pools", True, "pools must be WriterReaderPool, not str"),
        (..., 1, "pipeline must be bool, not int"),
    ],
)
def test_constructor_types(pools, pipeline, message):
    if pools is ...:
        pools = _pools("host=h")
    with pytest.raises(TypeError, match=f"^{message}$"):
        TranslationMemory(pools, pipeline)


def test_new_memory_assumes_partitions():
    memory = TranslationMemory(pools=_pools("host=h"), pipeline=False)
    assert memory._partitioned is True and memory._pipeline is False


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda m: m.setup(1), "partitioned must be bool, not int"),
        (lambda m: m.setup_sync(None), "partitioned must be bool, not NoneType"),
        (lambda m: m.reindex_placeholders(batch_size="1"), "batch_size must be int, not str"),
        (
            lambda m: m.reindex_placeholders(max_batch_bytes=1.0),
            "max_batch_bytes must be int, not float",
        ),
        (
            lambda m: m.reindex_placeholders_sync(batch_size=True),
            "batch_size must be int, not bool",
        ),
    ],
)
def test_method_types_are_checked_at_the_call(call, message):
    memory = TranslationMemory(_pools("host=h"), True)
    with pytest.raises(TypeError, match=f"^{message}$"):
        call(memory)


@pytest.mark.asyncio
async def test_context_closes_the_one_pool_once(database_uri, log):
    memory = await connect(database_uri, min_size=1)
    log.clear()
    async with memory as entered:
        assert entered is memory
    assert memory._pools.writer.closed
    assert log.lines() == [
        ("INFO", "Closing database connection pools"),
        ("DEBUG", "Closing database connection pools"),
    ]


@pytest.mark.asyncio
async def test_context_does_not_swallow_the_body_error(database_uri):
    memory = await connect(database_uri, reader_uri=database_uri, min_size=1)
    with pytest.raises(KeyError, match="body"):
        async with memory:
            raise KeyError("body")
    assert memory._pools.writer.closed and memory._pools.reader.closed


@pytest.mark.asyncio
async def test_close_twice_and_order(database_uri, log, monkeypatch):
    memory = await connect(database_uri, reader_uri=database_uri, min_size=1)
    closed = []
    real = ConnectionPool.close

    async def close(self):
        closed.append(self.name)
        await real(self)

    monkeypatch.setattr(ConnectionPool, "close", close)
    log.clear()
    await memory.close()
    await memory.close()
    assert closed == ["movra-writer", "movra-reader"] * 2
    assert len(log.lines()) == 4
    with pytest.raises(PoolClosed):
        await memory.reindex_placeholders()


@pytest.mark.asyncio
async def test_writer_close_failure_leaves_the_reader_open(database_uri, monkeypatch):
    memory = await connect(database_uri, reader_uri=database_uri, min_size=1)
    writer, reader = memory._pools.writer, memory._pools.reader

    async def fail():
        raise OSError("close failed")

    monkeypatch.setattr(writer, "close", fail)
    with pytest.raises(OSError, match="close failed"):
        await memory.close()
    assert not reader.closed
    await reader.close()
    monkeypatch.undo()
    await writer.close()


@pytest.mark.asyncio
async def test_twin_in_a_running_loop_runs_nothing(database_uri, log, recwarn):
    memory = await connect(database_uri, min_size=1)
    log.clear()
    try:
        for twin in (memory.close_sync, memory.setup_sync, memory.reindex_placeholders_sync):
            with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
                twin()
        assert log.lines() == [] and not memory._pools.writer.closed
        assert not [w for w in recwarn if "never awaited" in str(w.message)]
    finally:
        await memory.close()


def test_memory_from_connect_sync_serves_later_loops(database_uri):
    from movra.db.connection import connect_sync

    memory = connect_sync(database_uri, pool_size=1, min_size=1)

    async def pid():
        async with memory._pools.reader.connection() as conn:
            cursor = await conn.execute("SELECT pg_backend_pid()")
            return (await cursor.fetchone())[0]

    pids = {asyncio.run(pid()) for _ in range(3)}
    memory.close_sync()
    memory.close_sync()
    assert len(pids) == 1
