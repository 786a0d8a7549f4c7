"""TMX units in batches for asynchronous consumers."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest

from movra.importers import _iter_batches, import_tmx, import_tmx_batches_async, process_tmx_async
from movra.parsers.tmx import extraction as tmx_extraction
from tests.extraction._sources import RecordingSource
from tests.importers._files import pairs, simple_units, write_tmx


async def drain(bridge: Any) -> list[Any]:
    return [batch async for batch in bridge]


@pytest.fixture
def opened(monkeypatch) -> list[Any]:
    readers: list[Any] = []
    real = tmx_extraction.open_native_reader

    def recording(*args: Any) -> Any:
        readers.append(args)
        return real(*args)

    monkeypatch.setattr(tmx_extraction, "open_native_reader", recording)
    return readers


@pytest.mark.parametrize(
    ("units", "batch_size", "sizes"),
    [(2500, 1000, [1000, 1000, 500]), (1000, 1000, [1000]), (3, 1, [1, 1, 1]), (0, 1000, [])],
)
def test_batches_in_file_order(tmp_path, units, batch_size, sizes) -> None:
    path = write_tmx(tmp_path / "b.tmx", simple_units(units, "de"))
    kwargs = {} if batch_size == 1000 else {"batch_size": batch_size}
    batches = asyncio.run(drain(import_tmx_batches_async(path, **kwargs)))
    assert [len(batch) for batch in batches] == sizes
    assert all(type(batch) is list for batch in batches)
    flat = [pair for batch in batches for pair in batch]
    assert dict(flat) == import_tmx(path).data and [u for u, _ in flat] == [
        f"u{i}" for i in range(units)
    ]


@pytest.mark.parametrize("batch_size", [0, -3])
def test_batch_size_below_one_fails_at_the_first_step(tmp_path, opened, batch_size) -> None:
    path = write_tmx(tmp_path / "b.tmx", simple_units(3, "de"))
    bridge = import_tmx_batches_async(path, batch_size=batch_size)
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        asyncio.run(drain(bridge))
    assert opened == []


@pytest.mark.parametrize(
    ("value", "message"),
    [(True, "batch_size must be int, got bool"), (2.0, "batch_size must be int, got float")],
)
def test_batch_size_type(tmp_path, value, message) -> None:
    with pytest.raises(TypeError, match=message):
        import_tmx_batches_async("missing.tmx", batch_size=value)
    with pytest.raises(TypeError, match=message):
        asyncio.run(process_tmx_async("missing.tmx", _ignore, batch_size=value))


async def _ignore(batch: Any) -> None:
    return None


def test_wrong_root_raises_from_the_call(tmp_path) -> None:
    path = tmp_path / "x.xlf"
    path.write_text('<xliff version="1.2"/>', encoding="utf-8")
    with pytest.raises(ValueError, match="found 'xliff'"):
        import_tmx_batches_async(str(path))


def test_iter_batches_is_lazy() -> None:
    source = RecordingSource(pairs([("a", "A"), ("b", "B"), ("c", "C")]))
    batches = _iter_batches(source, 2)
    assert source.pulled == 0
    assert [[u for u, _ in b] for b in batches] == [["a", "b"], ["c"]]
    failing = _iter_batches(RecordingSource([]), 0)
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        next(failing)


def test_process_calls_back_once_per_batch(tmp_path) -> None:
    path = write_tmx(tmp_path / "b.tmx", simple_units(5, "de"))
    seen: list[list[str]] = []

    async def callback(batch: list[Any]) -> str:
        await asyncio.sleep(0)
        seen.append([unit_id for unit_id, _ in batch])
        return "ignored"

    assert asyncio.run(process_tmx_async(path, callback, batch_size=2)) is None
    assert seen == [["u0", "u1"], ["u2", "u3"], ["u4"]]


def test_process_empty_file_never_calls_back(tmp_path) -> None:
    path = write_tmx(tmp_path / "e.tmx", "")
    calls: list[Any] = []

    async def callback(batch: list[Any]) -> None:
        calls.append(batch)

    asyncio.run(process_tmx_async(path, callback))
    assert calls == []


def test_failing_callback_ends_the_operation(tmp_path) -> None:
    path = write_tmx(tmp_path / "b.tmx", simple_units(10, "de"))
    calls: list[int] = []

    async def callback(batch: list[Any]) -> None:
        calls.append(len(batch))
        if len(calls) == 2:
            raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        asyncio.run(process_tmx_async(path, callback, batch_size=3))
    assert calls == [3, 3]


def test_callback_must_return_an_awaitable(tmp_path) -> None:
    path = write_tmx(tmp_path / "b.tmx", simple_units(4, "de"))
    calls: list[Any] = []

    def callback(batch: list[Any]) -> None:
        calls.append(batch)

    with pytest.raises(TypeError, match="callback must return an awaitable, got NoneType"):
        asyncio.run(process_tmx_async(path, callback, batch_size=2))
    assert len(calls) == 1


def test_process_batch_size_error_before_any_callback(tmp_path) -> None:
    path = write_tmx(tmp_path / "b.tmx", simple_units(2, "de"))
    calls: list[Any] = []

    async def callback(batch: list[Any]) -> None:
        calls.append(batch)

    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        asyncio.run(process_tmx_async(path, callback, batch_size=0))
    assert calls == []


def test_process_checks_its_callback() -> None:
    with pytest.raises(TypeError, match="callback must be callable, got str"):
        asyncio.run(process_tmx_async("missing.tmx", "not callable"))  # type: ignore[arg-type]
