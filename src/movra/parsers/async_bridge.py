"""Asynchronous iteration over a blocking reader.

A worker job on the event loop's default thread pool opens the reader and
drains it in prefetch windows of at most ``maxsize - 1`` batches, handing each
batch to the loop through a bounded queue; the loop side serves the items one
at a time. The queue is only ever touched on the loop thread.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Any, NoReturn, Protocol

from movra.compat import deferred_imports

if TYPE_CHECKING:
    import asyncio

# asyncio and concurrent.futures are imported where used: most readers never
# take the asynchronous road, and the two cost more to import than the readers.

__all__ = ["AsyncExtractionBatch", "AsyncExtractionBridge"]

# How long the worker waits on one hand-over before it looks at the stop flag again.
_PUT_POLL_SECONDS = 0.05

_MAXSIZE_TOO_SMALL = "maxsize must be at least 1"
_BATCH_SIZE_TOO_SMALL = "batch_size must be at least 1"


@dataclass(slots=True)
class AsyncExtractionBatch[T]:
    """One message from the worker to the consumer."""

    items: list[T] | None = None
    error: BaseException | None = None
    done: bool = False
    window_done: bool = False


class _Closable(Protocol):
    def close(self) -> object: ...


def _empty_iterator() -> Iterator[Any]:
    return iter(())


def _surfaced(error: BaseException) -> BaseException:
    """The source's exception as the consumer gets it.

    Raised from ``__anext__``, a StopAsyncIteration would read as the end of the
    items, so it travels inside a RuntimeError.
    """
    if isinstance(error, StopAsyncIteration):
        wrapped = RuntimeError("extraction source raised StopAsyncIteration")
        wrapped.__cause__ = error
        return wrapped
    return error


def _task_failure(task: asyncio.Future[Any]) -> BaseException | None:
    """The exception a finished task ended with, if any (cancellation counts)."""
    import asyncio

    if task.cancelled():
        return asyncio.CancelledError()
    return task.exception()


def _consume_outcome(task: asyncio.Future[Any]) -> None:
    # Marks the outcome as seen: it reaches callers through their own waits.
    if not task.cancelled():
        task.exception()


async def _wait_through_cancellation(
    future: asyncio.Future[Any],
) -> asyncio.CancelledError | None:
    """Waits until ``future`` is done, even while the waiting task is cancelled.

    Returns the last cancellation received meanwhile, for the caller to raise
    once its clean-up is done.
    """
    import asyncio

    cancelled: asyncio.CancelledError | None = None
    while not future.done():
        try:
            await asyncio.wait((future,))
        except asyncio.CancelledError as exc:
            cancelled = exc
    return cancelled


class AsyncExtractionBridge[T]:
    """Serves the items of a blocking iterator to an event loop.

    The asynchronous readers (`movra.stream.async_`) return one: ``async for unit_id,
    data in bridge`` reads the units, ``async with`` closes the reader on leaving. The
    iterator is made and drained by a job on the loop's default thread pool, in batches
    handed over through a bounded queue, so at most about ``maxsize * batch_size`` items
    are read ahead. An error of the reader is raised from the ``__anext__`` that reaches
    it, after the bridge has closed itself.

    Parameters
    ----------
    iterator_factory : callable returning an iterator
        Called once, on the worker thread, at the first ``__anext__``; the iterator it
        returns is closed (when it has ``close``) by `aclose`.
    maxsize : int, default 4
        The most batches queued at once; at least 1.
    batch_size : int, default 128
        The most items in one batch; at least 1.

    Raises
    ------
    ValueError
        ``maxsize`` or ``batch_size`` is below 1.
    """

    def __init__(
        self,
        iterator_factory: Callable[[], Iterator[T]],
        maxsize: int = 4,
        batch_size: int = 128,
    ) -> None:
        import asyncio

        # The stop flag exists even when validation below fails, for __del__.
        self._stop = threading.Event()
        if maxsize < 1:
            raise ValueError(_MAXSIZE_TOO_SMALL)
        if batch_size < 1:
            raise ValueError(_BATCH_SIZE_TOO_SMALL)
        self._iterator_factory = iterator_factory
        self._iterator: Iterator[T] | None = None
        self._batch_iterator_factory: Callable[[], Iterator[list[T]]] | None = None
        self._batch_iterator: Iterator[list[T]] | None = None
        self._queue: asyncio.Queue[AsyncExtractionBatch[T]] = asyncio.Queue(maxsize)
        self._window_batches = max(maxsize - 1, 1)
        self._batch_size = batch_size
        self._current_batch: list[T] = []
        self._batch_index = 0
        self._pending_error: BaseException | None = None
        # Taken from the source or the worker, not yet raised to the consumer.
        self._unraised_error: BaseException | None = None
        self._done_after_batch = False
        self._producer: asyncio.Task[None] | None = None
        self._close_task: asyncio.Task[None] | None = None
        self._closed = False

    @classmethod
    def from_batches(
        cls,
        batch_iterator_factory: Callable[[], Iterator[list[T]]],
        maxsize: int = 4,
    ) -> AsyncExtractionBridge[T]:
        """A bridge over a source whose every step yields a ready list of items.

        Parameters
        ----------
        batch_iterator_factory : callable returning an iterator of lists
            Called once, on the worker thread; each list it yields is served item by item.
        maxsize : int, default 4
            The most batches queued at once; at least 1.

        Returns
        -------
        AsyncExtractionBridge
            The bridge, not started until first iterated.

        Raises
        ------
        ValueError
            ``maxsize`` is below 1.
        """
        bridge: AsyncExtractionBridge[T] = cls(_empty_iterator, maxsize)
        bridge._batch_iterator_factory = batch_iterator_factory
        return bridge

    def __aiter__(self) -> AsyncExtractionBridge[T]:
        """The bridge itself."""
        return self

    async def __aenter__(self) -> AsyncExtractionBridge[T]:
        """The bridge itself; leaving the block closes it."""
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Close the bridge (`aclose`), whether the block ended normally or not.

        Parameters
        ----------
        exc_type : type or None
            The type of the exception ending the block, or None.
        exc_value : BaseException or None
            That exception, or None.
        traceback : traceback or None
            Its traceback, or None.
        """
        await self.aclose()

    def __del__(self) -> None:
        self._stop.set()

    async def __anext__(self) -> T:
        """The next item, read ahead on the worker thread.

        Raises
        ------
        StopAsyncIteration
            The source is exhausted, or the bridge was closed.
        Exception
            The error the source raised, after the bridge has closed itself.
        """
        while True:
            if self._closed:
                if self._unraised_error is not None:
                    await self._close_and_raise(self._unraised_error)
                raise StopAsyncIteration
            if self._batch_index < len(self._current_batch):
                item = self._current_batch[self._batch_index]
                self._batch_index += 1
                return item
            if self._pending_error is not None:
                error = self._pending_error
                self._pending_error = None
                await self._close_and_raise(error)
            if self._done_after_batch:
                await self.aclose()
                raise StopAsyncIteration
            if self._queue.empty():
                self._ensure_prefetch()
            batch = await self._next_batch()
            if self._closed:
                continue
            if batch is None:
                await self._producer_ended()
            elif batch.window_done:
                await self._window_ended()
            else:
                self._accept(batch)

    async def aclose(self) -> None:
        """Stops the worker, closes the source and empties the queue; runs once."""
        import asyncio

        if self._close_task is None:
            self._closed = True
            self._stop.set()
            self._close_task = asyncio.get_running_loop().create_task(self._close())
            self._close_task.add_done_callback(_consume_outcome)
        await asyncio.shield(self._close_task)

    async def _close(self) -> None:
        # A cancellation of this task (the loop tearing down) does not cut the
        # closing short: the source is closed once the worker job has returned,
        # and the cancellation is raised after the clean-up.
        import asyncio

        producer = self._producer
        failure: BaseException | None = None
        interrupted: asyncio.CancelledError | None = None
        if producer is not None:
            interrupted = await _wait_through_cancellation(producer)
            failure = _task_failure(producer)
        self._producer = None
        if self._iterator is not None or self._batch_iterator is not None:
            closing = asyncio.get_running_loop().run_in_executor(None, self._close_iterator)
            interrupted = await _wait_through_cancellation(closing) or interrupted
            closing.result()
        self._current_batch = []
        self._batch_index = 0
        self._pending_error = None
        self._done_after_batch = True
        while not self._queue.empty():
            self._queue.get_nowait()
        if failure is not None:
            raise failure
        if interrupted is not None:
            raise interrupted

    def _ensure_prefetch(self) -> None:
        if (
            self._closed
            or self._stop.is_set()
            or self._pending_error is not None
            or self._done_after_batch
        ):
            return
        producer = self._producer
        if producer is not None:
            if not producer.done():
                return
            if _task_failure(producer) is not None:
                # Kept so that the consumer's wait reports the failure.
                return
            self._producer = None
        if not self._queue.empty():
            return
        self._start(self._window_batches)

    def _start(self, max_batches: int) -> None:
        import asyncio

        loop = asyncio.get_running_loop()

        def produce() -> None:
            try:
                if self._batch_iterator_factory is not None:
                    produce_batches(self._batch_iterator_factory)
                else:
                    produce_items()
            finally:
                if self._stop.is_set():
                    # Stopped for good (closed, or its loop went away): nothing reads
                    # the source again, so it is closed here, not left to the collector.
                    self._close_iterator()

        def produce_batches(factory: Callable[[], Iterator[list[T]]]) -> None:
            if self._batch_iterator is None:
                try:
                    self._batch_iterator = factory()
                except BaseException as exc:
                    self._put(loop, AsyncExtractionBatch(error=exc))
                    return
            source = self._batch_iterator
            for _ in range(max_batches):
                if self._stop.is_set():
                    return
                try:
                    batch = next(source)
                except StopIteration:
                    self._put(loop, AsyncExtractionBatch(done=True))
                    return
                except BaseException as exc:
                    self._put(loop, AsyncExtractionBatch(error=exc))
                    return
                if not batch:
                    continue
                if not self._put(loop, AsyncExtractionBatch(batch)):
                    return
            self._put(loop, AsyncExtractionBatch(window_done=True))

        def produce_items() -> None:
            if self._iterator is None:
                try:
                    self._iterator = self._iterator_factory()
                except BaseException as exc:
                    self._put(loop, AsyncExtractionBatch(error=exc))
                    return
            source = self._iterator
            for _ in range(max_batches):
                chunk: list[T] = []
                while len(chunk) < self._batch_size:
                    if self._stop.is_set():
                        return
                    try:
                        item = next(source)
                    except StopIteration:
                        self._put(loop, AsyncExtractionBatch(chunk or None, done=True))
                        return
                    except BaseException as exc:
                        self._put(loop, AsyncExtractionBatch(chunk or None, exc))
                        return
                    chunk.append(item)
                if not self._put(loop, AsyncExtractionBatch(chunk)):
                    return
            self._put(loop, AsyncExtractionBatch(window_done=True))

        async def window() -> None:
            # Done only once the job has returned, so that a finished window
            # means nothing reads the source any more.
            job = loop.run_in_executor(None, produce)
            try:
                await asyncio.shield(job)
            except asyncio.CancelledError:
                # The job itself cannot be cancelled: stop it at its next check.
                self._stop.set()
                await _wait_through_cancellation(job)
                raise

        self._producer = loop.create_task(window())

    def _put(self, loop: asyncio.AbstractEventLoop, result: AsyncExtractionBatch[T]) -> bool:
        import asyncio
        import concurrent.futures

        if self._stop.is_set():
            return False
        put = self._queue.put(result)
        try:
            future = asyncio.run_coroutine_threadsafe(put, loop)
        except RuntimeError:  # the loop is closed: no consumer is left
            put.close()
            self._stop.set()
            return False
        while True:
            try:
                future.result(timeout=_PUT_POLL_SECONDS)
            except TimeoutError:
                if self._stop.is_set():
                    future.cancel()
                    return False
            except (concurrent.futures.CancelledError, asyncio.CancelledError):
                # The hand-over was cancelled with the loop's tasks.
                self._stop.set()
                return False
            else:
                return True

    def _close_iterator(self) -> None:
        iterator, self._iterator = self._iterator, None
        batch_iterator, self._batch_iterator = self._batch_iterator, None
        self._close_candidate(iterator)
        self._close_candidate(batch_iterator)

    def _close_candidate(self, candidate: _Closable | object | None) -> None:
        close = getattr(candidate, "close", None)
        if callable(close):
            close()

    # Consumer helpers, all on the loop thread.

    async def _next_batch(self) -> AsyncExtractionBatch[T] | None:
        """The next queued batch, or none when the worker ended without queuing one."""
        import asyncio

        if not self._queue.empty():
            return self._queue.get_nowait()
        producer = self._producer
        if producer is None:
            return None
        getter = asyncio.ensure_future(self._queue.get())
        try:
            await asyncio.wait((getter, producer), return_when=asyncio.FIRST_COMPLETED)
        except BaseException:
            # Cancelled: a batch already taken off the queue is kept for the next call.
            if getter.done() and not getter.cancelled():
                self._accept(getter.result())
            else:
                getter.cancel()
            raise
        if getter.done():
            return getter.result()
        # The worker ended; whatever it queued is in the queue already.
        getter.cancel()
        if not self._queue.empty():
            return self._queue.get_nowait()
        return None

    async def _producer_ended(self) -> None:
        """The queue is empty and no worker job will fill it."""
        producer = self._producer
        if producer is None:
            await self.aclose()
            raise StopAsyncIteration
        self._producer = None
        failure = _task_failure(producer)
        if failure is not None:
            await self._close_and_raise(failure)
        # A window that ended without a marker (its marker was taken earlier).

    async def _window_ended(self) -> None:
        import asyncio

        producer = self._producer
        if producer is None:
            return
        try:
            # Shielded: cancelling this consumer must not cancel the window.
            await asyncio.shield(producer)
        except asyncio.CancelledError:
            raise
        except BaseException as exc:
            await self._surface_producer_failure(producer, exc)
        if self._producer is producer:
            self._producer = None

    async def _surface_producer_failure(
        self, producer: asyncio.Task[None], failure: BaseException
    ) -> None:
        # Reported here once; closing must not raise it again.
        if self._producer is producer:
            self._producer = None
        await self._close_and_raise(failure)

    async def _close_and_raise(self, error: BaseException) -> NoReturn:
        """Closes the bridge, then raises ``error``.

        The error is kept until it is raised: a consumer cancelled while the
        bridge closes gets it from its next call.
        """
        import asyncio

        self._unraised_error = error
        try:
            await self.aclose()
        except asyncio.CancelledError:
            raise
        except BaseException:
            # A failed closing is raised in place of the error.
            self._unraised_error = None
            raise
        self._unraised_error = None
        raise _surfaced(error)

    def _accept(self, batch: AsyncExtractionBatch[T]) -> None:
        if batch.window_done:
            return
        self._current_batch = batch.items or []
        self._batch_index = 0
        self._pending_error = batch.error
        self._done_after_batch = batch.done


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "asyncio": ("asyncio", None),
        "concurrent": ("concurrent.futures", None),
    },
)
