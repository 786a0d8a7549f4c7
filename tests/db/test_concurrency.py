"""Loads beside loads and readers, and a server that drops its clients, on a live server."""

import asyncio

import psycopg
import pytest

from movra.data.structure import BaseStructure, Data
from movra.db._pool import ConnectionLost
from movra.db.connection import connect
from movra.db.operations import TranslationMemory
from tests.db.conftest import with_database


def _document(keys, translated, source_locale="en-US"):
    units = {f"k{i}": Data(f"source {i}", f"Ziel {i}" if translated else None) for i in keys}
    return BaseStructure(source_locale, "de", units)


def _rows(sql):
    return sql(
        "SELECT unit_key, source_text, target_text, count(*) FROM translation_units"
        " GROUP BY 1, 2, 3 ORDER BY 1"
    )


@pytest.mark.parametrize("partitioned", [True, False])
@pytest.mark.parametrize("translated", [False, True])
@pytest.mark.asyncio
async def test_overlapping_loads_at_once_equal_a_serial_order(
    database_uri, sql, partitioned, translated
):
    async with await connect(database_uri, pool_size=4, min_size=2) as memory:
        await memory.setup(partitioned)
        # The second runs through the overlap in the other order.
        first = _document(range(0, 600), translated)
        second = _document(reversed(range(300, 900)), translated)
        results = await asyncio.gather(
            memory.load(first, batch_size=50, progress=False),
            memory.load(second, batch_size=50, progress=False),
        )
        assert [stats.units_written for stats in results] == [600, 600]
    rows = _rows(sql)
    assert len(rows) == 900
    counts = {count for *_, count in rows}
    assert counts == {1}
    # The overlap was loaded twice, one load after the other.
    twice = sql("SELECT count(*) FROM translation_units WHERE usage_count = 1")
    assert twice == [(300,)]


@pytest.mark.asyncio
async def test_a_first_load_stops_no_reader(database_uri, monkeypatch):
    paused, resume = asyncio.Event(), asyncio.Event()
    real = TranslationMemory._flush_batch

    async def flush(self, conn, batch):
        written = await real(self, conn, batch)
        paused.set()
        await resume.wait()
        return written

    async with (
        await connect(database_uri, pool_size=2, min_size=1) as writer,
        await connect(database_uri, pool_size=2, min_size=1) as reader,
    ):
        await writer.setup()
        await writer.load(_document(range(3), True), progress=False)
        monkeypatch.setattr(TranslationMemory, "_flush_batch", flush)
        # The first load of another source locale: its partition is new.
        load = asyncio.create_task(
            writer.load(_document(range(10), True, "fr-FR"), batch_size=5, progress=False)
        )
        await asyncio.wait_for(paused.wait(), 10)
        try:
            found = await asyncio.wait_for(
                reader.match(source="source 1", source_locale="en-US", target_locale="de"), 5
            )
            assert [r.unit_id for r in found][:1] == ["k1"]
            document = await asyncio.wait_for(
                reader.to_document(source_locale="fr-FR", target_locale="de"), 5
            )
            assert document.data == {}  # nothing of the load shows before it commits
        finally:
            resume.set()
        stats = await load
        assert stats.units_written == 10
        document = await reader.to_document(source_locale="fr-FR", target_locale="de")
        assert len(document.data) == 10


def _drop_clients(sql, database):
    """What a server restart does to every connection: ended with an admin shutdown."""
    ended = sql(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE datname = %s AND pid <> pg_backend_pid()",
        (database,),
    )
    return ended[0][0]


@pytest.mark.asyncio
async def test_dropped_connections_are_replaced_before_they_are_lent(database_uri, sql):
    async with await connect(database_uri, pool_size=2, min_size=2) as memory:
        await memory.setup()
        await memory.load(_document(range(3), True), progress=False)
        database = sql("SELECT current_database()")[0][0]
        assert _drop_clients(sql, database) == 2
        await asyncio.sleep(0.2)
        # Every call works: no pooled connection that the server dropped is lent.
        for _ in range(3):
            found = await memory.match(source="source 1", source_locale="en-US", target_locale="de")
            assert found[0].unit_id == "k1"
        stats = await memory.load(_document(range(3, 5), True), progress=False)
        assert stats.units_written == 2


@pytest.mark.asyncio
async def test_a_connection_lost_during_a_load_is_the_package_error(database_uri, sql, monkeypatch):
    real = TranslationMemory._flush_batch

    async def flush(self, conn, batch):
        sql("SELECT pg_terminate_backend(%s)", (conn.info.backend_pid,))
        return await real(self, conn, batch)

    async with await connect(database_uri, pool_size=1, min_size=1) as memory:
        await memory.setup()
        monkeypatch.setattr(TranslationMemory, "_flush_batch", flush)
        with pytest.raises(ConnectionLost) as info:
            await memory.load(_document(range(3), True), progress=False)
        message = str(info.value)
        assert message.startswith("the connection of the pool 'movra-writer' was lost.")
        assert "Original error: " in message
        assert isinstance(info.value.__cause__, psycopg.OperationalError)
        monkeypatch.setattr(TranslationMemory, "_flush_batch", real)
        # The broken connection was dropped: the next load gets a new one.
        stats = await memory.load(_document(range(3), True), progress=False)
        assert stats.units_written == 3
    assert sql("SELECT count(*) FROM translation_units") == [(3,)]


@pytest.mark.asyncio
async def test_a_server_refusing_new_connections_is_the_package_error(
    database_uri, pg_uri, sql
):
    async with await connect(database_uri, pool_size=1, min_size=1) as memory:
        await memory.setup()
        database = sql("SELECT current_database()")[0][0]
        with psycopg.connect(with_database(pg_uri, "postgres"), autocommit=True) as admin:
            admin.execute(f'ALTER DATABASE "{database}" ALLOW_CONNECTIONS false')
            try:
                admin.execute(
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s",
                    (database,),
                )
                await asyncio.sleep(0.2)
                with pytest.raises(ConnectionLost) as info:
                    await memory.match(source="x", source_locale="en-US", target_locale="de")
                assert "Original error: " in str(info.value)
                assert isinstance(info.value.__cause__, psycopg.OperationalError)
            finally:
                admin.execute(f'ALTER DATABASE "{database}" ALLOW_CONNECTIONS true')
        # The place of the failed connection was freed: the next call gets a new one.
        assert await memory.match(source="x", source_locale="en-US", target_locale="de") == []
