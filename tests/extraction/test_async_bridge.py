from __future__ import annotations

import asyncio
import gc
import inspect
import sys
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movra.parsers.async_bridge import AsyncExtractionBatch, AsyncExtractionBridge
from tests.extraction._sources import Factory, RecordingSource, SourceError

# Every wait in these tests is bounded, so a hanging bridge fails instead of blocking.
LIMIT = 10


async def drain(bridge: AsyncExtractionBridge[Any]) -> list[Any]:
    async with asyncio.timeout(LIMIT):
        return [item async for item in bridge]


async def next_item(bridge: AsyncExtractionBridge[Any]) -> Any:
    async with asyncio.timeout(LIMIT):
        return await anext(bridge)


async def assert_ended(bridge: AsyncExtractionBridge[Any]) -> None:
    with pytest.raises(StopAsyncIteration):
        await next_item(bridge)


async def wait_for(event: threading.Event) -> None:
    """Waits for an event set by a worker thread without blocking the loop."""
    assert await asyncio.to_thread(event.wait, LIMIT), "the event was never set"


async def until_suspended(task: asyncio.Future[Any]) -> None:
    """Lets ``task`` run until it waits for something."""
    assert isinstance(task, asyncio.Task)
    async with asyncio.timeout(LIMIT):
        while inspect.getcoroutinestate(task.get_coro()) == inspect.CORO_CREATED:  # type: ignore[arg-type]
            await asyncio.sleep(0)


async def run_window(bridge: AsyncExtractionBridge[Any]) -> list[AsyncExtractionBatch[Any]]:
    """Runs one prefetch window to its end and returns what it queued."""
    bridge._start(bridge._window_batches)
    producer = bridge._producer
    assert producer is not None
    async with asyncio.timeout(LIMIT):
        await producer
    queued = []
    while not bridge._queue.empty():
        queued.append(bridge._queue.get_nowait())
    return queued


def shape(batches: list[AsyncExtractionBatch[Any]]) -> list[tuple[Any, ...]]:
    """A batch as (kind, item count or items) for readable comparisons."""
    out: list[tuple[Any, ...]] = []
    for batch in batches:
        if batch.window_done:
            out.append(("marker",))
        elif batch.error is not None:
            out.append(("error", len(batch.items) if batch.items is not None else None))
        elif batch.done:
            out.append(("end", len(batch.items) if batch.items is not None else None))
        else:
            assert batch.items
            out.append(("data", len(batch.items)))
    return out


# Construction


@pytest.mark.parametrize(
    ("maxsize", "batch_size", "message"),
    [
        pytest.param(0, 128, "maxsize must be at least 1", id="maxsize-zero"),
        pytest.param(-3, 128, "maxsize must be at least 1", id="maxsize-negative"),
        pytest.param(4, 0, "batch_size must be at least 1", id="batch-size-zero"),
        pytest.param(0, 0, "maxsize must be at least 1", id="both-bad-maxsize-first"),
    ],
)
def test_constructor_rejects_sizes(
    maxsize: int, batch_size: int, message: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    unraisable: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    factory = Factory(RecordingSource([]))
    with pytest.raises(ValueError) as info:
        AsyncExtractionBridge(factory, maxsize, batch_size)
    assert str(info.value) == message
    del info
    gc.collect()
    # The half-built bridge is finalised without an error of its own.
    assert unraisable == []
    assert factory.calls == 0


def test_from_batches_rejects_maxsize() -> None:
    with pytest.raises(ValueError, match="^maxsize must be at least 1$"):
        AsyncExtractionBridge.from_batches(lambda: iter([]), maxsize=0)


def test_batch_record_defaults_and_order() -> None:
    error = SourceError("x")
    assert AsyncExtractionBatch() == AsyncExtractionBatch(None, None, False, False)
    assert AsyncExtractionBatch([1], error, True, False).error is error
    assert AsyncExtractionBatch(window_done=True).items is None


# Producer: what one window queues


@pytest.mark.parametrize(
    ("count", "maxsize", "batch_size", "first_window"),
    [
        pytest.param(0, 4, 128, [("end", None)], id="empty"),
        pytest.param(300, 4, 128, [("data", 128), ("data", 128), ("end", 44)], id="300-defaults"),
        pytest.param(
            384,
            4,
            128,
            [("data", 128), ("data", 128), ("data", 128), ("marker",)],
            id="384-defaults",
        ),
        pytest.param(10, 2, 3, [("data", 3), ("marker",)], id="maxsize-2-one-batch"),
        pytest.param(6, 4, 3, [("data", 3), ("data", 3), ("end", None)], id="exact-multiple"),
    ],
)
@pytest.mark.asyncio
async def test_first_window(
    count: int, maxsize: int, batch_size: int, first_window: list[tuple[Any, ...]]
) -> None:
    source = RecordingSource(range(count))
    bridge = AsyncExtractionBridge(Factory(source), maxsize, batch_size)
    assert shape(await run_window(bridge)) == first_window
    await bridge.aclose()


@pytest.mark.asyncio
async def test_window_of_capacity_one_hands_over_batch_then_marker() -> None:
    bridge = AsyncExtractionBridge(Factory(RecordingSource(range(10))), maxsize=1, batch_size=3)
    bridge._start(bridge._window_batches)
    async with asyncio.timeout(LIMIT):
        seen = [await bridge._queue.get(), await bridge._queue.get()]
        producer = bridge._producer
        assert producer is not None
        await producer
    assert shape(seen) == [("data", 3), ("marker",)]
    await bridge.aclose()


@pytest.mark.asyncio
async def test_second_window_continues_where_the_first_stopped() -> None:
    factory = Factory(RecordingSource(range(384)))
    bridge = AsyncExtractionBridge(factory)
    first = await run_window(bridge)
    second = await run_window(bridge)
    assert [item for batch in first if batch.items for item in batch.items] == list(range(384))
    assert shape(second) == [("end", None)]
    assert factory.calls == 1
    await bridge.aclose()


@pytest.mark.asyncio
async def test_source_error_travels_with_collected_items() -> None:
    bridge = AsyncExtractionBridge(Factory(RecordingSource(range(50), fail_after=5)))
    [batch] = await run_window(bridge)
    assert batch.items == [0, 1, 2, 3, 4]
    assert isinstance(batch.error, SourceError)
    assert not batch.done and not batch.window_done
    await bridge.aclose()


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(SourceError("cannot open"), id="exception"),
        pytest.param(KeyboardInterrupt(), id="base-exception"),
    ],
)
@pytest.mark.asyncio
async def test_factory_error_travels_in_an_error_batch(error: BaseException) -> None:
    factory = Factory(error=error)
    bridge = AsyncExtractionBridge(factory)
    [batch] = await run_window(bridge)
    assert batch.error is error and batch.items is None
    await bridge.aclose()


@pytest.mark.asyncio
async def test_batch_mode_windows() -> None:
    bridge = AsyncExtractionBridge.from_batches(lambda: iter([["a"], [], ["b"], ["c"]]))
    first = await run_window(bridge)
    second = await run_window(bridge)
    assert [(b.items, b.window_done) for b in first] == [
        (["a"], False),
        (["b"], False),
        (None, True),
    ]
    assert [(b.items, b.done) for b in second] == [(["c"], False), (None, True)]
    await bridge.aclose()


@pytest.mark.asyncio
async def test_batch_mode_ignores_batch_size() -> None:
    big = list(range(1000))
    bridge = AsyncExtractionBridge.from_batches(lambda: iter([big]))
    assert await drain(bridge) == big


def test_put_on_closed_loop_returns_false() -> None:
    bridge: AsyncExtractionBridge[int] = AsyncExtractionBridge(Factory(RecordingSource([])))
    other = asyncio.new_event_loop()
    other.close()
    unraisable: list[Any] = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        assert bridge._put(other, AsyncExtractionBatch([1])) is False
        gc.collect()
    finally:
        sys.unraisablehook = hook
    # The put was never scheduled and left no un-awaited coroutine behind.
    assert unraisable == []
    assert bridge._queue.empty()


# Consumption


@pytest.mark.parametrize(
    ("count", "maxsize", "batch_size"),
    [
        pytest.param(0, 4, 128, id="empty"),
        pytest.param(5, 4, 128, id="one-short-batch"),
        pytest.param(300, 4, 128, id="300-defaults"),
        pytest.param(384, 4, 128, id="384-window-boundary"),
        pytest.param(1000, 4, 128, id="several-windows"),
        pytest.param(25, 1, 1, id="maxsize-1-batch-1"),
        pytest.param(25, 2, 4, id="maxsize-2"),
        pytest.param(40, 8, 3, id="wide-queue"),
    ],
)
@pytest.mark.asyncio
async def test_items_arrive_in_order_and_source_is_closed(
    count: int, maxsize: int, batch_size: int
) -> None:
    source = RecordingSource(range(count))
    factory = Factory(source)
    bridge = AsyncExtractionBridge(factory, maxsize, batch_size)
    assert await drain(bridge) == list(range(count))
    assert source.closes == 1
    assert factory.calls == 1
    assert source.faults == []
    # Opening, reading and closing all happen off the loop thread.
    assert threading.get_ident() not in source.threads | factory.threads
    await assert_ended(bridge)
    assert factory.calls == 1


@pytest.mark.asyncio
async def test_every_job_runs_on_the_loops_default_pool() -> None:
    names: set[str] = set()

    class NamingSource(RecordingSource):
        def __next__(self) -> Any:
            names.add(threading.current_thread().name)
            return super().__next__()

        def close(self) -> None:
            names.add(threading.current_thread().name)
            super().close()

    loop = asyncio.get_running_loop()
    pool = ThreadPoolExecutor(2, thread_name_prefix="bridge-test-pool")
    loop.set_default_executor(pool)
    source = NamingSource(range(1000))
    bridge = AsyncExtractionBridge(Factory(source), batch_size=16)
    assert await drain(bridge) == list(range(1000))
    # Several windows read the source, and the closing closed it, all on that pool.
    assert source.closes == 1
    assert names and all(name.startswith("bridge-test-pool") for name in names)


@pytest.mark.asyncio
async def test_batch_mode_consumption() -> None:
    source = RecordingSource([["a"], [], ["b", "c"], ["d"], [], [], ["e"]])
    bridge = AsyncExtractionBridge.from_batches(Factory(source), maxsize=2)
    assert await drain(bridge) == ["a", "b", "c", "d", "e"]
    assert source.closes == 1


@pytest.mark.asyncio
async def test_error_mid_stream_is_raised_once() -> None:
    source = RecordingSource(range(300), fail_after=5)
    bridge = AsyncExtractionBridge(Factory(source))
    got = [await next_item(bridge) for _ in range(5)]
    assert got == [0, 1, 2, 3, 4]
    with pytest.raises(SourceError, match="^failed after 5$"):
        await next_item(bridge)
    # The bridge closed itself before raising.
    assert source.closes == 1
    await assert_ended(bridge)
    await bridge.aclose()


@pytest.mark.asyncio
async def test_error_in_a_later_window_follows_all_earlier_items() -> None:
    source = RecordingSource(range(1000), fail_after=700)
    bridge = AsyncExtractionBridge(Factory(source), batch_size=50)
    got: list[int] = []
    with pytest.raises(SourceError):
        async with asyncio.timeout(LIMIT):
            async for item in bridge:
                got.append(item)
    assert got == list(range(700))
    assert source.closes == 1


@pytest.mark.parametrize(
    "error",
    [
        pytest.param(SourceError("cannot open"), id="exception"),
        pytest.param(KeyboardInterrupt(), id="base-exception"),
    ],
)
@pytest.mark.asyncio
async def test_factory_error_then_end(error: BaseException) -> None:
    factory = Factory(error=error)
    bridge = AsyncExtractionBridge(factory)
    with pytest.raises(type(error)) as info:
        await next_item(bridge)
    assert info.value is error
    await assert_ended(bridge)
    assert factory.calls == 1


# Closing


@pytest.mark.asyncio
async def test_aclose_before_iteration_opens_nothing() -> None:
    factory = Factory(RecordingSource(range(10)))
    bridge = AsyncExtractionBridge(factory)
    await bridge.aclose()
    await assert_ended(bridge)
    assert factory.calls == 0


@pytest.mark.asyncio
async def test_early_aclose_stops_the_worker_and_closes_the_source() -> None:
    source = RecordingSource(range(100_000))
    bridge = AsyncExtractionBridge(Factory(source), batch_size=16)
    assert [await next_item(bridge) for _ in range(3)] == [0, 1, 2]
    async with asyncio.timeout(LIMIT):
        await bridge.aclose()
    pulled = source.pulled
    assert source.closes == 1
    assert source.faults == []
    await assert_ended(bridge)
    # Closing waited for the worker job, so nothing reads on after it; at most
    # one window was prefetched.
    assert source.pulled == pulled <= 3 * 16


@pytest.mark.asyncio
async def test_concurrent_aclose_runs_the_closing_once() -> None:
    source = RecordingSource(range(1000))
    bridge = AsyncExtractionBridge(Factory(source))
    await next_item(bridge)
    async with asyncio.timeout(LIMIT):
        await asyncio.gather(bridge.aclose(), bridge.aclose(), bridge.aclose())
    await bridge.aclose()
    assert source.closes == 1


class _MarkerSignal(AsyncExtractionBridge[Any]):
    """Tells when its worker starts handing over a window's marker."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.marker_put = threading.Event()

    def _put(self, loop: asyncio.AbstractEventLoop, result: AsyncExtractionBatch[Any]) -> bool:
        if result.window_done:
            self.marker_put.set()
        return super()._put(loop, result)


@pytest.mark.asyncio
async def test_aclose_while_worker_waits_for_room() -> None:
    source = RecordingSource(range(10))
    bridge = _MarkerSignal(Factory(source), maxsize=1, batch_size=2)
    bridge._start(bridge._window_batches)
    # The data batch fills the queue; the window's marker then waits for room.
    await wait_for(bridge.marker_put)
    assert bridge._queue.full()
    producer = bridge._producer
    assert producer is not None and not producer.done()
    async with asyncio.timeout(LIMIT):
        await bridge.aclose()
    assert producer.done() and producer.exception() is None
    assert bridge._queue.empty()
    assert source.closes == 1


@pytest.mark.parametrize("raise_inside", [False, True], ids=["clean-exit", "exception"])
@pytest.mark.asyncio
async def test_context_manager_closes(raise_inside: bool) -> None:
    source = RecordingSource(range(500))
    bridge = AsyncExtractionBridge(Factory(source))
    error = SourceError("inside")
    with pytest.raises(SourceError) if raise_inside else _no_error():
        async with bridge as entered:
            assert entered is bridge
            await next_item(bridge)
            if raise_inside:
                raise error
    assert source.closes == 1
    await assert_ended(bridge)


class _no_error:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


@pytest.mark.asyncio
async def test_close_error_of_the_source_is_raised() -> None:
    class BadClose(RecordingSource):
        def close(self) -> None:
            super().close()
            raise SourceError("close failed")

    bridge = AsyncExtractionBridge(Factory(BadClose(range(3))))
    with pytest.raises(SourceError, match="^close failed$"):
        await drain(bridge)
    await assert_ended(bridge)


def test_finalising_an_unstarted_bridge_only_sets_the_stop_flag() -> None:
    factory = Factory(RecordingSource(range(3)))
    bridge = AsyncExtractionBridge(factory)
    stop = bridge._stop
    bridge.__del__()
    assert stop.is_set()
    assert factory.calls == 0


# A worker job that dies


@pytest.mark.asyncio
async def test_dead_producer_before_any_batch_is_raised_once() -> None:
    loop = asyncio.get_running_loop()
    pool = ThreadPoolExecutor(1)
    pool.shutdown()
    loop.set_default_executor(pool)
    factory = Factory(RecordingSource(range(10)))
    bridge = AsyncExtractionBridge(factory)
    with pytest.raises(RuntimeError, match="shutdown"):
        await next_item(bridge)
    await assert_ended(bridge)
    # Reported once: closing does not raise it again.
    await bridge.aclose()
    assert factory.calls == 0
    loop.set_default_executor(ThreadPoolExecutor(2))


class _FailingHandOver(AsyncExtractionBridge[Any]):
    """Its hand-over breaks after a number of successful puts."""

    puts_before_failure = 1

    def _put(self, loop: asyncio.AbstractEventLoop, result: AsyncExtractionBatch[Any]) -> bool:
        if self.puts_before_failure == 0:
            raise OSError("hand-over broke")
        self.puts_before_failure -= 1
        return super()._put(loop, result)


@pytest.mark.parametrize(
    ("puts", "served"),
    [
        pytest.param(0, 0, id="first-put"),
        pytest.param(1, 10, id="second-put"),
        pytest.param(4, 30, id="second-window"),
    ],
)
@pytest.mark.asyncio
async def test_dead_producer_mid_stream_is_raised_once(puts: int, served: int) -> None:
    source = RecordingSource(range(1000))
    bridge = _FailingHandOver(Factory(source), batch_size=10)
    bridge.puts_before_failure = puts
    got: list[int] = []
    with pytest.raises(OSError, match="^hand-over broke$"):
        async with asyncio.timeout(LIMIT):
            async for item in bridge:
                got.append(item)
    # Every batch that made it across is served first.
    assert got == list(range(served))
    assert source.closes == 1
    await assert_ended(bridge)
    await bridge.aclose()


# Cancelling the consumer


@pytest.mark.asyncio
async def test_cancelled_consumer_loses_nothing_and_the_window_goes_on() -> None:
    source = RecordingSource(range(20), gate_at=4)
    bridge = AsyncExtractionBridge(Factory(source), batch_size=4)
    assert [await next_item(bridge) for _ in range(4)] == [0, 1, 2, 3]
    # The worker is now held inside the source on item 4; the consumer waits for it.
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(source.waiting)
    await until_suspended(waiter)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    producer = bridge._producer
    assert producer is not None and not producer.done()
    source.gate.set()
    rest = await drain(bridge)
    assert rest == list(range(4, 20))
    assert source.closes == 1
    assert source.faults == []


@pytest.mark.asyncio
async def test_cancelled_consumer_then_aclose() -> None:
    source = RecordingSource(range(20), gate_at=4)
    bridge = AsyncExtractionBridge(Factory(source), batch_size=4)
    assert [await next_item(bridge) for _ in range(4)] == [0, 1, 2, 3]
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(source.waiting)
    await until_suspended(waiter)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    closing = asyncio.ensure_future(bridge.aclose())
    await until_suspended(closing)
    assert bridge._close_task is not None
    await until_suspended(bridge._close_task)
    # Closing waits for the worker held in the source, then closes the source.
    assert not closing.done()
    assert source.closes == 0
    source.gate.set()
    async with asyncio.timeout(LIMIT):
        await closing
    assert source.closes == 1
    assert source.faults == []
    await assert_ended(bridge)


class _GatedClose(RecordingSource):
    """Its close waits until released."""

    def __init__(self, items: Any, **options: Any) -> None:
        super().__init__(items, **options)
        self.closing = threading.Event()
        self.release = threading.Event()

    def close(self) -> None:
        self.closing.set()
        self.release.wait(LIMIT)
        super().close()


@pytest.mark.parametrize("then_aclose", [False, True], ids=["next", "aclose-then-next"])
@pytest.mark.asyncio
async def test_source_error_outlives_a_consumer_cancelled_while_closing(then_aclose: bool) -> None:
    source = _GatedClose(range(20), fail_after=5)
    bridge = AsyncExtractionBridge(Factory(source))
    assert [await next_item(bridge) for _ in range(5)] == [0, 1, 2, 3, 4]
    # The sixth call takes the error and closes the bridge first; it is cancelled meanwhile.
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(source.closing)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    source.release.set()
    if then_aclose:
        async with asyncio.timeout(LIMIT):
            await bridge.aclose()
    with pytest.raises(SourceError, match="^failed after 5$"):
        await next_item(bridge)
    assert source.closes == 1
    await assert_ended(bridge)


def _items_then(error: BaseException, items: list[Any]) -> Iterator[Any]:
    yield from items
    raise error


@pytest.mark.parametrize("mode", ["items", "batches", "factory"])
@pytest.mark.asyncio
async def test_stop_async_iteration_of_the_source_is_no_end(mode: str) -> None:
    error = StopAsyncIteration("from the source")
    bridge: AsyncExtractionBridge[Any]
    if mode == "items":
        bridge = AsyncExtractionBridge(lambda: _items_then(error, [1, 2]))
    elif mode == "batches":
        bridge = AsyncExtractionBridge.from_batches(lambda: _items_then(error, [[1], [2]]))
    else:
        bridge = AsyncExtractionBridge(Factory(error=error))
    got: list[Any] = []
    with pytest.raises(RuntimeError, match="^extraction source raised StopAsyncIteration$") as info:
        async with asyncio.timeout(LIMIT):
            async for item in bridge:
                got.append(item)
    assert got == ([] if mode == "factory" else [1, 2])
    assert info.value.__cause__ is error
    await assert_ended(bridge)


@pytest.mark.asyncio
async def test_cancelled_aclose_caller_does_not_cancel_the_closing() -> None:
    source = RecordingSource(range(20), gate_at=2)
    bridge = AsyncExtractionBridge(Factory(source), batch_size=4)
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(source.waiting)
    await until_suspended(waiter)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    closing = asyncio.ensure_future(bridge.aclose())
    await until_suspended(closing)
    closing.cancel()
    with pytest.raises(asyncio.CancelledError):
        await closing
    source.gate.set()
    async with asyncio.timeout(LIMIT):
        await bridge.aclose()
    assert source.closes == 1


@pytest.mark.asyncio
async def test_consumer_waiting_while_another_task_closes_ends() -> None:
    source = RecordingSource(range(20), gate_at=0)
    bridge = AsyncExtractionBridge(Factory(source))
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(source.waiting)
    await until_suspended(waiter)
    closing = asyncio.ensure_future(bridge.aclose())
    await until_suspended(closing)
    assert bridge._stop.is_set()
    # The stop flag is set before the worker takes its next item: nothing more is queued.
    source.gate.set()
    async with asyncio.timeout(LIMIT):
        await closing
        with pytest.raises(StopAsyncIteration):
            await waiter
    assert source.closes == 1


class _SlowWindowEnd(AsyncExtractionBridge[Any]):
    """Its worker lingers after queuing each window's marker until released."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.release = threading.Event()
        self.lingering = threading.Event()

    def _put(self, loop: asyncio.AbstractEventLoop, result: AsyncExtractionBatch[Any]) -> bool:
        queued = super()._put(loop, result)
        if result.window_done:
            self.lingering.set()
            self.release.wait(LIMIT)
        return queued


@pytest.mark.asyncio
async def test_consumer_cancelled_at_the_window_end_keeps_the_window() -> None:
    source = RecordingSource(range(30))
    bridge = _SlowWindowEnd(Factory(source), maxsize=2, batch_size=5)
    assert [await next_item(bridge) for _ in range(5)] == list(range(5))
    # The consumer now meets the marker and waits for the lingering worker.
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(bridge.lingering)
    # Let the consumer take the marker off the queue and wait for the worker.
    async with asyncio.timeout(LIMIT):
        while not bridge._queue.empty():
            await asyncio.sleep(0)
    for _ in range(5):
        await asyncio.sleep(0)
    producer = bridge._producer
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    assert producer is not None and not producer.done()
    bridge.release.set()
    assert await drain(bridge) == list(range(5, 30))
    assert not producer.cancelled()
    assert source.closes == 1
    assert source.faults == []


@settings(max_examples=60, deadline=None)
@given(
    count=st.integers(0, 300),
    maxsize=st.integers(1, 6),
    batch_size=st.integers(1, 40),
    fail_after=st.one_of(st.none(), st.integers(0, 300)),
)
def test_any_sizes_keep_order_and_close_once(
    count: int, maxsize: int, batch_size: int, fail_after: int | None
) -> None:
    source = RecordingSource(range(count), fail_after=fail_after)
    bridge = AsyncExtractionBridge(Factory(source), maxsize, batch_size)

    async def consume() -> tuple[list[int], BaseException | None]:
        got: list[int] = []
        try:
            async with asyncio.timeout(LIMIT):
                async for item in bridge:
                    got.append(item)
        except SourceError as exc:
            return got, exc
        return got, None

    got, error = asyncio.run(consume())
    failing = fail_after is not None and fail_after <= count
    assert got == list(range(fail_after if failing else count))  # type: ignore[arg-type]
    assert (error is not None) == failing
    assert source.closes == 1
    assert source.faults == []


@settings(max_examples=40, deadline=None)
@given(
    batches=st.lists(st.lists(st.integers(), max_size=5), max_size=20),
    maxsize=st.integers(1, 5),
)
def test_batch_mode_any_batches_keep_order(batches: list[list[int]], maxsize: int) -> None:
    source = RecordingSource(batches)
    bridge = AsyncExtractionBridge.from_batches(Factory(source), maxsize)
    got = asyncio.run(drain(bridge))
    assert got == [item for batch in batches for item in batch]
    assert source.closes == 1


def test_loop_teardown_during_closing_closes_the_source_once_the_worker_returns() -> None:
    source = RecordingSource(range(20), gate_at=2)
    bridge = AsyncExtractionBridge(Factory(source), batch_size=4)

    async def main() -> None:
        waiter = asyncio.ensure_future(anext(bridge))
        await wait_for(source.waiting)
        await until_suspended(waiter)
        closing = asyncio.ensure_future(bridge.aclose())
        await until_suspended(closing)
        assert bridge._close_task is not None
        await until_suspended(bridge._close_task)
        # Leaving main cancels every pending task, the closing and the window
        # among them, while the worker is still inside the source; the worker
        # is let go only once those cancellations have been delivered.
        closing.add_done_callback(lambda _: source.gate.set())

    asyncio.run(main())
    assert source.gate.is_set()
    assert source.faults == []
    # The closing outlived the cancellation and closed the source after the worker left it.
    assert source.closes == 1
    assert source.pulled == 3


@pytest.mark.asyncio
async def test_cancelled_window_is_waited_for_before_the_source_is_closed() -> None:
    source = RecordingSource(range(20), gate_at=2)
    bridge = AsyncExtractionBridge(Factory(source), batch_size=4)
    waiter = asyncio.ensure_future(anext(bridge))
    await wait_for(source.waiting)
    await until_suspended(waiter)
    producer = bridge._producer
    assert producer is not None
    # Someone else cancels the window's task while its worker reads; the
    # consumer itself is not cancelled.
    producer.cancel()
    await asyncio.wait((waiter,), timeout=0.2)
    assert source.closes == 0
    assert not producer.done()
    source.gate.set()
    async with asyncio.timeout(LIMIT):
        with pytest.raises(asyncio.CancelledError):
            await waiter
    assert producer.cancelled()
    assert source.faults == []
    assert source.closes == 1
    # The cancelled window stopped its worker before it took another item.
    assert source.pulled == 3
    await assert_ended(bridge)
