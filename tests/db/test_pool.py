import asyncio
import threading
import time

import psycopg
import pytest

from movra.db._pool import ConnectionLost, ConnectionPool, PoolClosed, PoolError, PoolTimeout


def _pool(uri, *, min_size=1, max_size=1, timeout=5.0, name="test-pool"):
    return ConnectionPool(uri, min_size=min_size, max_size=max_size, name=name, timeout=timeout)


async def _pid(conn) -> int:
    cursor = await conn.execute("SELECT pg_backend_pid()")
    return (await cursor.fetchone())[0]


@pytest.mark.asyncio
async def test_open_connects_min_size_and_lends_idle_ones(database_uri):
    pool = _pool(database_uri, min_size=2, max_size=3)
    await pool.open()
    try:
        assert pool._size == 2 and len(pool._idle) == 2
        async with pool.connection() as a, pool.connection() as b, pool.connection() as c:
            pids = {await _pid(a), await _pid(b), await _pid(c)}
            assert a.autocommit is False
        assert len(pids) == 3 and pool._size == 3
    finally:
        await pool.close()
    assert pool._size == 0


@pytest.mark.asyncio
async def test_scope_commits_and_rolls_back(database_uri, sql):
    sql("CREATE TABLE t (v int)")
    pool = _pool(database_uri)
    await pool.open()
    try:
        async with pool.connection() as conn:
            await conn.execute("INSERT INTO t VALUES (1)")
        with pytest.raises(ZeroDivisionError):
            async with pool.connection() as conn:
                await conn.execute("INSERT INTO t VALUES (2)")
                1 / 0  # noqa: B018

        async def held():
            async with pool.connection() as conn:
                await conn.execute("INSERT INTO t VALUES (3)")
                await asyncio.sleep(10)

        task = asyncio.create_task(held())
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert sql("SELECT v FROM t ORDER BY v") == [(1,)]
        async with pool.connection() as conn:
            assert conn.pgconn.transaction_status == psycopg.pq.TransactionStatus.IDLE
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_cancelled_query_leaves_a_usable_connection(database_uri):
    pool = _pool(database_uri)
    await pool.open()
    try:
        async with pool.connection() as conn:
            pid = await _pid(conn)

        async def slow():
            async with pool.connection() as conn:
                await conn.execute("SELECT pg_sleep(10)")

        task = asyncio.create_task(slow())
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        async with pool.connection() as conn:
            assert await _pid(conn) == pid
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_waiter_gets_the_returned_connection(database_uri):
    pool = _pool(database_uri)
    await pool.open()
    order = []
    try:

        async def first():
            async with pool.connection() as conn:
                order.append(("first", await _pid(conn)))
                await asyncio.sleep(0.2)

        async def second():
            await asyncio.sleep(0.05)
            async with pool.connection() as conn:
                order.append(("second", await _pid(conn)))

        await asyncio.gather(first(), second())
        assert [who for who, _ in order] == ["first", "second"]
        assert order[0][1] == order[1][1] and pool._size == 1
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_many_borrowers_share_max_size_connections(database_uri):
    pool = _pool(database_uri, min_size=0, max_size=2)
    await pool.open()
    pids = set()
    try:

        async def borrow():
            async with pool.connection() as conn:
                pids.add(await _pid(conn))
                await asyncio.sleep(0.01)

        await asyncio.gather(*(borrow() for _ in range(20)))
        assert len(pids) == 2 and pool._size == 2 and not pool._waiters
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_time_out(database_uri):
    pool = _pool(database_uri, timeout=0.2, name="movra-writer")
    await pool.open()
    try:
        async with pool.connection():
            start = time.monotonic()
            with pytest.raises(PoolTimeout) as info:
                async with pool.connection():
                    pass
            assert time.monotonic() - start >= 0.19
        assert str(info.value) == (
            "no connection of the pool 'movra-writer' became free within 0.2 seconds"
        )
        assert isinstance(info.value, TimeoutError) and isinstance(info.value, ConnectionError)
        assert not pool._waiters
        async with pool.connection():  # the place is still there
            pass
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_cancelled_waiter_leaves_the_queue(database_uri):
    pool = _pool(database_uri)
    await pool.open()
    try:
        async with pool.connection():
            waiter = asyncio.create_task(pool.connection().__aenter__())
            await asyncio.sleep(0.05)
            assert len(pool._waiters) == 1
            waiter.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiter
            assert not pool._waiters
        async with pool.connection():
            pass
        assert pool._size == 1 and len(pool._idle) == 1
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_closed_and_unopened_pools(database_uri):
    pool = _pool(database_uri)
    with pytest.raises(PoolClosed, match="the pool 'test-pool' is not open"):
        async with pool.connection():
            pass
    await pool.open()
    held = pool.connection()
    await held.__aenter__()
    waiter = asyncio.create_task(pool.connection().__aenter__())
    await asyncio.sleep(0.05)
    await pool.close()
    with pytest.raises(PoolClosed, match="the pool 'test-pool' is closed"):
        await waiter
    await held.__aexit__(None, None, None)  # a lent connection closes when it comes back
    assert pool._size == 0
    await pool.close()  # again: nothing left to do
    with pytest.raises(PoolClosed):
        async with pool.connection():
            pass
    with pytest.raises(PoolClosed):
        await pool.open()
    assert issubclass(PoolClosed, PoolError) and issubclass(PoolError, ConnectionError)


@pytest.mark.asyncio
async def test_broken_connection_is_dropped(database_uri):
    pool = _pool(database_uri)
    await pool.open()
    try:
        with pytest.raises(ConnectionLost) as info:
            async with pool.connection() as conn:
                first = await _pid(conn)
                await conn.execute("SELECT pg_terminate_backend(pg_backend_pid())")
        assert str(info.value).startswith(
            "the connection of the pool 'test-pool' was lost. Original error: terminating"
        )
        assert isinstance(info.value.__cause__, psycopg.OperationalError)
        assert pool._size == 0 and not pool._idle
        async with pool.connection() as conn:
            assert await _pid(conn) != first
    finally:
        await pool.close()


@pytest.mark.asyncio
async def test_open_failure_propagates(database_uri):
    pool = _pool(database_uri + " port=1", min_size=2, max_size=2)
    with pytest.raises(psycopg.OperationalError):
        await pool.open()
    assert pool._size == 0
    await pool.close()


def test_one_connection_moves_between_loops_and_threads(database_uri):
    pool = _pool(database_uri, timeout=10.0)
    pids = []

    async def use():
        async with pool.connection() as conn:
            pids.append(await _pid(conn))

    asyncio.run(pool.open())
    asyncio.run(use())
    thread = threading.Thread(target=lambda: asyncio.run(use()))
    thread.start()
    thread.join()
    asyncio.run(use())
    asyncio.run(pool.close())
    assert len(pids) == 3 and len(set(pids)) == 1


def test_waiter_on_another_loop_is_woken(database_uri):
    pool = _pool(database_uri, timeout=10.0)
    asyncio.run(pool.open())
    lent = threading.Event()
    seen = {}

    async def hold():
        async with pool.connection() as conn:
            seen["holder"] = await _pid(conn)
            lent.set()
            await asyncio.sleep(0.3)

    async def wait():
        async with pool.connection() as conn:
            seen["waiter"] = await _pid(conn)

    holder = threading.Thread(target=lambda: asyncio.run(hold()))
    holder.start()
    lent.wait(5)
    start = time.monotonic()
    asyncio.run(wait())
    holder.join()
    asyncio.run(pool.close())
    assert seen["holder"] == seen["waiter"]
    assert time.monotonic() - start < 5
