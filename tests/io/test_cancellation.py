import asyncio
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from movra.io.atomic import (
    AsyncExportCancelled,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)

pytestmark = pytest.mark.asyncio

_WAIT = 10.0  # generous bound so a broken protocol fails instead of hanging


async def _wait_event(event: threading.Event) -> None:
    assert await asyncio.to_thread(event.wait, _WAIT)


async def _cancelled_error(task: asyncio.Task) -> asyncio.CancelledError:
    try:
        await task
    except asyncio.CancelledError as error:
        return error
    raise AssertionError("the task was not cancelled")


class _ChunkedExport:
    """A blocking export that writes chunks until cancelled or released."""

    def __init__(self, target: Path) -> None:
        self.target = target
        self.started = threading.Event()
        self.release = threading.Event()
        self.finished = threading.Event()
        self.flag: threading.Event | None = None

    def __call__(self, cancellation: threading.Event) -> int:
        self.flag = cancellation
        try:
            written = 0
            with atomic_output_path(self.target, cancellation=cancellation) as stream:
                self.started.set()
                while not self.release.is_set():
                    raise_if_cancelled(cancellation)
                    stream.write(b"unit\n")
                    written += 1
                    self.release.wait(0.001)
            return written
        finally:
            self.finished.set()


@pytest.fixture
def target(tmp_path: Path) -> Path:
    path = tmp_path / "out.tmx"
    path.write_bytes(b"old")
    return path


def _leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


@pytest.mark.parametrize("result", [None, 0, "done", ("a", 1)])
async def test_returns_result_of_body(result):
    assert await run_cancellable_export(lambda flag: result) is result


async def test_body_runs_in_worker_thread_with_unset_flag():
    seen = {}

    def body(flag):
        seen["thread"] = threading.current_thread()
        seen["set"] = flag.is_set()
        return 1

    await run_cancellable_export(body)
    assert seen["thread"] is not threading.current_thread()
    assert seen["set"] is False


async def test_body_error_propagates_unchanged():
    failure = LookupError("bad unit")
    flags = []

    def body(flag):
        flags.append(flag)
        raise failure

    with pytest.raises(LookupError) as caught:
        await run_cancellable_export(body)
    assert caught.value is failure
    assert not flags[0].is_set()


async def test_cancel_while_writing_stops_body_and_keeps_target(target):
    export = _ChunkedExport(target)
    task = asyncio.create_task(run_cancellable_export(export))
    await _wait_event(export.started)
    task.cancel("first")
    error = await _cancelled_error(task)
    assert export.finished.is_set()
    assert export.flag is not None and export.flag.is_set()
    assert error.args == ()
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


async def test_further_cancellations_do_not_end_the_wait(target):
    entered = threading.Event()
    release = threading.Event()
    finished = threading.Event()

    def stubborn(cancellation):
        # Ignores the flag until released, then notices it.
        entered.set()
        release.wait(_WAIT)
        try:
            raise_if_cancelled(cancellation)
        finally:
            finished.set()

    task = asyncio.create_task(run_cancellable_export(stubborn))
    await _wait_event(entered)
    for _ in range(3):
        task.cancel()
        for _ in range(20):
            await asyncio.sleep(0)
        assert not task.done()
    release.set()
    await _cancelled_error(task)
    assert finished.is_set()


async def test_cancel_before_thread_starts_stops_at_first_check(target):
    loop = asyncio.get_running_loop()
    pool = ThreadPoolExecutor(max_workers=1)
    loop.set_default_executor(pool)
    blocker_release = threading.Event()
    blocker = loop.run_in_executor(None, blocker_release.wait, _WAIT)
    calls = []

    def body(cancellation):
        calls.append(cancellation.is_set())
        with atomic_output_path(target, cancellation=cancellation) as stream:
            raise_if_cancelled(cancellation)
            stream.write(b"new")

    task = asyncio.create_task(run_cancellable_export(body))
    for _ in range(5):
        await asyncio.sleep(0)
    task.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not task.done() and calls == []
    blocker_release.set()
    await blocker
    await _cancelled_error(task)
    assert calls == [True]
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


@pytest.mark.parametrize("swallow", [False, True], ids=["returns", "catches-cancelled"])
async def test_cancel_after_commit_keeps_output(target, swallow):
    committed = threading.Event()
    release = threading.Event()

    def body(cancellation):
        with atomic_output_path(target, cancellation=cancellation) as stream:
            stream.write(b"new")
        committed.set()
        release.wait(_WAIT)
        if swallow:
            try:
                raise_if_cancelled(cancellation)
            except AsyncExportCancelled:
                return "ignored"
        return "done"

    task = asyncio.create_task(run_cancellable_export(body))
    await _wait_event(committed)
    task.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    release.set()
    await _cancelled_error(task)
    assert target.read_bytes() == b"new"
    assert _leftovers(target.parent) == []


async def test_body_failing_after_cancel_is_discarded(target):
    started = threading.Event()
    release = threading.Event()

    def body(cancellation):
        started.set()
        release.wait(_WAIT)
        raise OSError("disk gone")

    task = asyncio.create_task(run_cancellable_export(body))
    await _wait_event(started)
    task.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    release.set()
    error = await _cancelled_error(task)
    assert isinstance(error, asyncio.CancelledError)
