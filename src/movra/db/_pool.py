"""A small asynchronous connection pool that any event loop may drive.

The blocking twins of the translation memory run every call on an event loop
of its own, so nothing here belongs to one loop: the pool starts no task, its
state sits under a thread lock, and a waiter is woken on its own loop through
``call_soon_threadsafe``. A psycopg connection used by one task at a time moves
freely between loops and threads.

``connection()`` lends an idle connection, or opens a new one while fewer than
``max_size`` exist, or waits for one to come back, all within ``timeout``
seconds. An idle connection is checked before it is lent when it sat idle
longer than a few seconds or the server wrote to it meanwhile (a server that
shuts down says so to every client): a broken one is replaced by a new one.
Leaving the scope commits; an error or a cancellation rolls back; a connection
that broke is closed and its place freed, and the loss of the connection
reaches the caller as ``ConnectionLost``.
"""

from __future__ import annotations

import asyncio
import contextlib
import select
import threading
import time
from collections import deque
from collections.abc import AsyncIterator
from typing import Any

import psycopg
from psycopg import pq

__all__ = ["ConnectionLost", "ConnectionPool", "PoolClosed", "PoolError", "PoolTimeout"]

Connection = psycopg.AsyncConnection[tuple[Any, ...]]

_TIMEOUT = "no connection of the pool {name!r} became free within {timeout:g} seconds"
_NO_ANSWER = (
    "the database server did not answer within {timeout:g} seconds (connecting the pool {name!r})"
)
_LOST = "the connection of the pool {name!r} was lost. Original error: {error}"
# An idle connection older than this is checked with a round trip before it is lent.
_CHECK_IDLE_SECONDS = 2.0
_NOT_OPEN = "the pool {name!r} is not open"
_CLOSED = "the pool {name!r} is closed"


class PoolError(ConnectionError):
    """A connection pool could not lend a connection."""


class PoolTimeout(PoolError, TimeoutError):
    """No connection became free within the pool's time-out."""


class PoolClosed(PoolError):
    """The pool is not open, or was closed while the caller waited."""


class ConnectionLost(PoolError):
    """The connection broke during an operation: the server went away or the network failed."""


class _Waiter:
    """One borrower waiting on its own loop; woken with a connection or a free place."""

    __slots__ = ("loop", "future")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.future: asyncio.Future[Connection | None] = loop.create_future()


class ConnectionPool:
    """Lends psycopg ``AsyncConnection`` objects made from one connection string."""

    def __init__(
        self,
        conninfo: str,
        *,
        min_size: int,
        max_size: int,
        open: bool = False,
        name: str,
        timeout: float,
    ) -> None:
        self.conninfo = conninfo
        self.min_size = min_size
        self.max_size = max_size
        self.name = name
        self.timeout = float(timeout)
        self._lock = threading.Lock()
        # Idle connections with the monotonic time they were given back.
        self._idle: deque[tuple[Connection, float]] = deque()
        self._waiters: deque[_Waiter] = deque()
        # Connections that exist or are being opened, lent ones included.
        self._size = 0
        self._opened = False
        self._closed = False
        if open:
            raise ValueError("the pool is opened by awaiting open()")
        if max_size < 1 or not 0 <= min_size <= max_size:
            raise ValueError("pool sizes must satisfy 0 <= min_size <= max_size and max_size >= 1")

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open" if self._opened else "new"
        return f"<{type(self).__name__} {self.name!r} {state} size={self._size}>"

    @property
    def closed(self) -> bool:
        return self._closed

    async def open(self) -> None:
        """Open ``min_size`` connections; the first failure propagates."""
        with self._lock:
            if self._closed:
                raise PoolClosed(_CLOSED.format(name=self.name))
            if self._opened:
                return
            self._opened = True
        for _ in range(self.min_size):
            with self._lock:
                self._size += 1
            try:
                conn = await self._connect(self.timeout)
            except BaseException:
                with self._lock:
                    self._size -= 1
                raise
            self._give_back(conn)

    async def close(self) -> None:
        """Close the idle connections; lent ones close when they come back."""
        with self._lock:
            self._closed = True
            idle = [conn for conn, _ in self._idle]
            self._idle.clear()
            self._size -= len(idle)
            waiters = list(self._waiters)
            self._waiters.clear()
        for waiter in waiters:
            with contextlib.suppress(RuntimeError):  # its loop is gone already
                waiter.loop.call_soon_threadsafe(_fail, waiter, self.name)
        for conn in idle:
            await conn.close()

    @contextlib.asynccontextmanager
    async def connection(self) -> AsyncIterator[Connection]:
        """Lend one connection for the scope; commit on a normal end, else roll back."""
        conn = await self._acquire()
        try:
            yield conn
        except psycopg.OperationalError as error:
            await self._release(conn, commit=False)
            if conn.broken or conn.closed:
                raise ConnectionLost(_LOST.format(name=self.name, error=error)) from error
            raise
        except BaseException:
            await self._release(conn, commit=False)
            raise
        else:
            try:
                await self._release(conn, commit=True)
            except psycopg.OperationalError as error:
                if conn.broken or conn.closed:
                    raise ConnectionLost(_LOST.format(name=self.name, error=error)) from error
                raise

    async def _connect(self, timeout: float) -> Connection:
        try:
            async with asyncio.timeout(timeout):
                return await psycopg.AsyncConnection.connect(self.conninfo)
        except TimeoutError:
            raise PoolTimeout(_NO_ANSWER.format(name=self.name, timeout=self.timeout)) from None

    async def _reconnect(self, timeout: float) -> Connection:
        """A new connection for a borrower: a server gone away is the loss of the connection."""
        try:
            return await self._connect(timeout)
        except psycopg.OperationalError as error:
            raise ConnectionLost(_LOST.format(name=self.name, error=error)) from error

    async def _acquire(self) -> Connection:
        deadline = time.monotonic() + self.timeout
        loop = asyncio.get_running_loop()
        while True:
            with self._lock:
                self._check_open()
                if self._idle:
                    idle, since = self._idle.popleft()
                else:
                    # Checked and reserved under one hold of the lock.
                    if self._size < self.max_size:
                        self._size += 1
                        waiter = None
                    else:
                        waiter = _Waiter(loop)
                        self._waiters.append(waiter)
                    break
            try:
                usable = await self._usable(idle, since, deadline)
            except BaseException:
                _discard(idle)
                self._free_place()
                raise
            if usable:
                return idle
            # Broken while idle: a new connection takes its place.
            _discard(idle)
            try:
                return await self._reconnect(max(deadline - time.monotonic(), 0.0))
            except BaseException:
                self._free_place()
                raise
        if waiter is not None:
            conn = await self._wait(waiter, deadline)
            if conn is not None:
                return conn
        # A place is reserved for a new connection.
        try:
            return await self._reconnect(max(deadline - time.monotonic(), 0.0))
        except BaseException:
            self._free_place()
            raise

    async def _wait(self, waiter: _Waiter, deadline: float) -> Connection | None:
        timer = waiter.loop.call_at(
            waiter.loop.time() + max(deadline - time.monotonic(), 0.0), self._expire, waiter
        )
        try:
            return await waiter.future
        except asyncio.CancelledError:
            with self._lock:
                with contextlib.suppress(ValueError):
                    self._waiters.remove(waiter)
            # Woken and cancelled before resuming: pass on what was handed over.
            future = waiter.future
            if future.done() and not future.cancelled() and future.exception() is None:
                handed = future.result()
                if handed is None:
                    self._free_place()
                else:
                    self._give_back(handed)
            raise
        finally:
            timer.cancel()

    async def _usable(self, conn: Connection, since: float, deadline: float) -> bool:
        """Whether an idle connection may be lent; checked by a round trip when in doubt."""
        if conn.closed or conn.broken:
            return False
        if time.monotonic() - since <= _CHECK_IDLE_SECONDS and not _has_input(conn):
            return True
        try:
            async with asyncio.timeout(max(deadline - time.monotonic(), 0.0)):
                await conn.execute("SELECT 1")
                await conn.rollback()
        except (psycopg.Error, TimeoutError):
            return False
        return not conn.broken

    def _expire(self, waiter: _Waiter) -> None:
        if waiter.future.done():
            return
        with self._lock:
            with contextlib.suppress(ValueError):
                self._waiters.remove(waiter)
        waiter.future.set_exception(
            PoolTimeout(_TIMEOUT.format(name=self.name, timeout=self.timeout))
        )

    def _check_open(self) -> None:
        if self._closed:
            raise PoolClosed(_CLOSED.format(name=self.name))
        if not self._opened:
            raise PoolClosed(_NOT_OPEN.format(name=self.name))

    async def _release(self, conn: Connection, *, commit: bool) -> None:
        try:
            if commit:
                try:
                    await conn.commit()
                except BaseException:
                    await _rollback_quietly(conn)
                    raise
            else:
                await _rollback_quietly(conn)
        finally:
            self._give_back(conn)

    def _give_back(self, conn: Connection) -> None:
        """Take ``conn`` back: to a waiter or the idle list if healthy, else drop it."""
        if (
            conn.closed
            or conn.broken
            or conn.pgconn.transaction_status != pq.TransactionStatus.IDLE
        ):
            _discard(conn)
            self._free_place()
        elif not self._hand_over(conn):
            _discard(conn)

    def _hand_over(self, conn: Connection) -> bool:
        """Pass a healthy ``conn`` to the first live waiter or keep it idle.

        False when the pool is closed: ``conn`` has lost its place and must go.
        """
        with self._lock:
            if self._closed:
                self._size -= 1
                return False
            while self._waiters:
                waiter = self._waiters.popleft()
                try:
                    waiter.loop.call_soon_threadsafe(self._deliver, waiter, conn)
                except RuntimeError:  # its loop is closed
                    continue
                return True
            self._idle.append((conn, time.monotonic()))
            return True

    def _free_place(self) -> None:
        """One connection fewer: let the first live waiter open a new one."""
        with self._lock:
            while self._waiters and not self._closed:
                waiter = self._waiters.popleft()
                try:
                    waiter.loop.call_soon_threadsafe(self._deliver, waiter, None)
                except RuntimeError:
                    continue
                return
            self._size -= 1

    def _deliver(self, waiter: _Waiter, conn: Connection | None) -> None:
        """Runs on the waiter's loop; passes the hand-over on if the waiter gave up."""
        if not waiter.future.done():
            waiter.future.set_result(conn)
        elif conn is None:
            self._free_place()
        elif not self._hand_over(conn):
            _discard(conn)


def _fail(waiter: _Waiter, name: str) -> None:
    if not waiter.future.done():
        waiter.future.set_exception(PoolClosed(_CLOSED.format(name=name)))


async def _rollback_quietly(conn: Connection) -> None:
    if conn.closed or conn.broken:
        return
    with contextlib.suppress(psycopg.Error):
        await conn.rollback()


def _has_input(conn: Connection) -> bool:
    """Whether the server wrote to an idle connection: a notice of shutdown, or its end."""
    try:
        readable, _, _ = select.select([conn.pgconn.socket], [], [], 0)
    except (OSError, ValueError, psycopg.Error):
        return True
    return bool(readable)


def _discard(conn: Connection) -> None:
    # What AsyncConnection.close() does, without suspending: no await can cut it short.
    conn.pgconn.finish()
