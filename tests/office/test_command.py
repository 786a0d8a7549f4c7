"""The one-shot worker command against the stand-in."""

from __future__ import annotations

import asyncio
import os
import time
from typing import Any

import pytest

from movra.office import process
from movra.office.errors import OfficeRuntimeUnavailable, OfficeTimeoutError, OfficeWorkerError

from .conftest import Worker, sha256_of


def run(*args: str, timeout: float = 10.0) -> process.WorkerDiagnostics:
    return asyncio.run(process.run_worker_command(args, timeout))


@pytest.mark.parametrize(
    ("args", "stderr"),
    [
        (("--stderr", "note"), "note"),
        (("--stdout-bytes", str(8 * 1024 * 1024)), ""),
        (("--read-stdin",), "stdin: 0 bytes"),
    ],
)
def test_zero_exit_returns_the_diagnostics(
    runtime: Worker, args: tuple[str, ...], stderr: str
) -> None:
    assert run(*args) == process.WorkerDiagnostics(stderr=stderr, returncode=0)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("--exit", "3", "--stderr", "bad"), "Office worker exited with status 3: bad"),
        (("--exit", "3"), "Office worker exited with status 3: "),
    ],
)
def test_non_zero_exit(runtime: Worker, args: tuple[str, ...], message: str) -> None:
    with pytest.raises(OfficeWorkerError) as caught:
        run(*args)
    assert str(caught.value) == message


def test_stderr_keeps_its_last_64_kib(runtime: Worker) -> None:
    text = "é" + "a" * 65535  # 65537 bytes: the first byte of é is cut
    assert run("--stderr", text).stderr == "\ufffd" + "a" * 65535


@pytest.mark.parametrize(("extra", "least"), [((), 0.3), (("--ignore-sigterm",), 2.3)])
def test_time_out_stops_and_reaps_the_child(
    runtime: Worker, extra: tuple[str, ...], least: float
) -> None:
    started = time.monotonic()
    with pytest.raises(OfficeTimeoutError, match="^Office worker timed out$"):
        run("--sleep", "30", *extra, timeout=0.3)
    assert least <= time.monotonic() - started < least + 3


def test_a_cancelled_await_stops_the_child(runtime: Worker) -> None:
    async def main() -> Any:
        task = asyncio.ensure_future(process.run_worker_command(("--sleep", "30"), 60))
        await asyncio.sleep(0.5)
        task.cancel()
        started = time.monotonic()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - started

    assert asyncio.run(main()) < 3


def test_digest_mismatch_starts_no_child(runtime: Worker, monkeypatch) -> None:
    metadata = runtime.executable.parent.parent / "runtime.json"
    metadata.write_text(metadata.read_text().replace(sha256_of(runtime.executable), "f" * 64))
    runtime.knob("STANDIN_LOG", str(runtime.root / "never"))
    with pytest.raises(OfficeRuntimeUnavailable, match="digest mismatch"):
        run("--stderr", "x")


@pytest.mark.parametrize(
    ("args", "timeout"), [(["--exit", "0"], 1.0), (("--exit", 0), 1.0), ((), "1"), ((), True)]
)
def test_argument_types(runtime: Worker, args: Any, timeout: Any) -> None:
    with pytest.raises(TypeError):
        asyncio.run(process.run_worker_command(args, timeout))


def test_drain_takes_a_tail_only() -> None:
    with pytest.raises(TypeError):
        asyncio.run(process._drain_async_stream(None, bytearray()))  # type: ignore[arg-type]
    asyncio.run(process._drain_async_stream(None, process._BoundedByteTail()))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="no descriptor paths")
def test_the_checked_file_is_the_one_run(runtime: Worker, monkeypatch) -> None:
    from .test_worker import swap_after_check

    marker = swap_after_check(runtime, monkeypatch)
    assert run("--stderr", "checked") == process.WorkerDiagnostics(stderr="checked", returncode=0)
    assert not marker.exists()
