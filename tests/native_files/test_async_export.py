"""export_movra_async: completion, failures and cancellation while the worker runs."""

from __future__ import annotations

import asyncio
import inspect
import threading
from collections.abc import Iterable
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import StreamingStructure
from movra.exporters import movra as native_export
from movra.exporters.movra import export_movra_async
from movra.parsers.movra import MovraExtractor
from tests.native_files._files import HEADER, leftovers, units, write_movra

pytestmark = pytest.mark.asyncio

# Every wait is bounded, so a broken protocol fails instead of hanging.
LIMIT = 10.0
OLD = units(1)


class SourceError(Exception):
    pass


class GatedSource:
    """A streamed source whose pull number ``gate_at`` waits until the gate opens."""

    def __init__(
        self,
        items: Iterable[Any],
        *,
        gate_at: int | None = None,
        fail_at: int | None = None,
    ) -> None:
        self._items = iter(items)
        self.gate_at = gate_at
        self.fail_at = fail_at
        self.waiting = threading.Event()
        self.gate = threading.Event()
        self.pulled = 0
        self.closes = 0
        self.threads: set[int] = set()

    def __iter__(self) -> GatedSource:
        return self

    def __next__(self) -> Any:
        self.threads.add(threading.get_ident())
        self.pulled += 1
        if self.pulled == self.gate_at:
            self.waiting.set()
            assert self.gate.wait(LIMIT), "the gate was never opened"
        if self.pulled == self.fail_at:
            raise SourceError
        return next(self._items)

    def close(self) -> None:
        self.closes += 1


def document(source: Any) -> StreamingStructure:
    return StreamingStructure(items=source, **HEADER)


def content(path: Path) -> list[Any]:
    return list(MovraExtractor(str(path)).extract())


async def wait_for(event: threading.Event) -> None:
    assert await asyncio.to_thread(event.wait, LIMIT), "the event was never set"


async def loop_turns() -> None:
    for _ in range(5):
        await asyncio.sleep(0)


@pytest.fixture
def flags(monkeypatch: pytest.MonkeyPatch) -> list[threading.Event]:
    """The cancellation flag of every worker started."""
    seen: list[threading.Event] = []
    real = native_export._export_movra

    def recording(document: Any, filepath: Any, cancellation: threading.Event) -> None:
        seen.append(cancellation)
        return real(document, filepath, cancellation)

    monkeypatch.setattr(native_export, "_export_movra", recording)
    return seen


@pytest.fixture
def target(tmp_path: Path) -> Path:
    return write_movra(tmp_path / "out.movra", OLD)


async def test_a_completed_export(target: Path, flags: list[threading.Event]):
    assert inspect.iscoroutinefunction(export_movra_async)
    source = GatedSource(units(3))
    async with asyncio.timeout(LIMIT):
        assert await export_movra_async(document(source), target) is None
    assert content(target) == units(3)
    assert source.closes == 1
    assert threading.get_ident() not in source.threads
    assert not flags[0].is_set()


@pytest.mark.parametrize(
    ("document_", "resolve"),
    [
        pytest.param({"u0": OLD[0][1]}, True, id="plain-mapping"),
        pytest.param(document([]), 1, id="resolve-int"),
    ],
)
async def test_kinds_are_checked_at_the_call(target: Path, document_: Any, resolve: Any):
    with pytest.raises(TypeError):
        export_movra_async(document_, target, resolve_placeholders=resolve)


async def test_a_worker_failure_propagates(target: Path):
    source = GatedSource(units(3), fail_at=2)
    with pytest.raises(SourceError):
        async with asyncio.timeout(LIMIT):
            await export_movra_async(document(source), target)
    assert content(target) == OLD
    assert leftovers(target.parent) == []
    assert source.closes == 1


async def test_three_cancellations_while_the_worker_is_blocked_in_a_pull(
    target: Path, flags: list[threading.Event]
):
    source = GatedSource(units(5), gate_at=3)
    task = asyncio.create_task(export_movra_async(document(source), target))
    finished: list[tuple[int, list[str]]] = []
    task.add_done_callback(lambda _: finished.append((source.closes, leftovers(target.parent))))
    await wait_for(source.waiting)
    task.cancel()
    await wait_for(flags[0])
    for _ in range(2):
        task.cancel()
        await loop_turns()
        assert not task.done()
    source.gate.set()
    with pytest.raises(asyncio.CancelledError):
        async with asyncio.timeout(LIMIT):
            await task
    assert task.cancelled()
    # The worker had closed its source and removed its file before the task ended.
    assert finished == [(1, [])]
    assert source.pulled == 3
    assert content(target) == OLD


async def test_a_worker_failing_while_cancelled_still_reports_the_cancellation(target: Path):
    source = GatedSource(units(5), gate_at=2, fail_at=2)
    task = asyncio.create_task(export_movra_async(document(source), target))
    await wait_for(source.waiting)
    task.cancel()
    await loop_turns()
    source.gate.set()
    with pytest.raises(asyncio.CancelledError):
        async with asyncio.timeout(LIMIT):
            await task
    assert content(target) == OLD
    assert leftovers(target.parent) == []


async def test_cancelled_after_the_target_was_replaced(
    target: Path, monkeypatch: pytest.MonkeyPatch
):
    # The cancellation arrives while the worker syncs the directory, after the rename.
    syncing, release = threading.Event(), threading.Event()
    real = native_export._fsync_directory

    def held_fsync(directory: Path, flag: int) -> None:
        real(directory, flag)
        syncing.set()
        assert release.wait(LIMIT), "never released"

    monkeypatch.setattr(native_export, "_fsync_directory", held_fsync)
    task = asyncio.create_task(export_movra_async(document(GatedSource(units(3))), target))
    await wait_for(syncing)
    task.cancel()
    await loop_turns()
    assert not task.done()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        async with asyncio.timeout(LIMIT):
            await task
    assert content(target) == units(3)


async def test_cancelled_before_it_first_runs(tmp_path: Path, flags: list[threading.Event]):
    source = GatedSource(units(3))
    task = asyncio.create_task(export_movra_async(document(source), tmp_path / "out.movra"))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert flags == []
    assert source.pulled == 0
    assert list(tmp_path.iterdir()) == []
