"""Atomic file output and the cancellation protocol of asynchronous exports.

A writer gets an open temporary file beside its target from `atomic_output_path`;
leaving the context without an error renames it over the target (after syncing the
data), any error or cancellation removes it and leaves the target as it was.
"""

from __future__ import annotations

import asyncio
import os
import stat
import tempfile
import threading
from collections.abc import Callable
from contextlib import AbstractContextManager
from types import TracebackType
from typing import IO, Any, Protocol

__all__ = [
    "AsyncExportCancelled",
    "atomic_output_path",
    "raise_if_cancelled",
    "run_cancellable_export",
]


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class AsyncExportCancelled(Exception):
    """An export stopped because its cancellation flag was set."""


def _read_umask() -> int:
    # The mask is process-wide and can only be read by setting it; do it once, at import,
    # never from the worker threads that write files.
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


_UMASK = _read_umask()
_NEW_FILE_MODE = 0o666 & ~_UMASK


def _published_mode(path: os.PathLike[str] | str) -> int:
    """Permission bits the output gets: the existing target's, else 0o666 under the umask."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return _NEW_FILE_MODE


def raise_if_cancelled(cancellation: _Cancellation | None) -> None:
    """Raise `AsyncExportCancelled` when `cancellation` is set."""
    if cancellation is None:
        return
    state = cancellation.is_set()
    if not isinstance(state, bool):
        raise TypeError(f"is_set() must return bool, not {type(state).__name__}")
    if state:
        raise AsyncExportCancelled


def _fsync_directory(path: os.PathLike[str] | str) -> None:
    flag = getattr(os, "O_DIRECTORY", None)
    if flag is None:
        return
    descriptor = os.open(path, flag)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


class _AtomicOutput(AbstractContextManager[IO[Any]]):
    """Writes to a temporary file beside the target and renames it over the target."""

    __slots__ = (
        "_path",
        "_mode",
        "_cancellation",
        "_encoding",
        "_newline",
        "_stream",
        "_temporary_path",
    )

    def __init__(
        self,
        path: os.PathLike[str],
        mode: str,
        cancellation: _Cancellation | None,
        encoding: str | None,
        newline: str | None,
    ) -> None:
        self._path = path
        self._mode = mode
        self._cancellation = cancellation
        self._encoding = encoding
        self._newline = newline
        self._stream: IO[Any] | None = None
        self._temporary_path = ""

    def __enter__(self) -> IO[Any]:
        directory = os.path.dirname(os.fspath(self._path)) or os.curdir
        os.makedirs(directory, exist_ok=True)
        name = os.path.basename(os.fspath(self._path))
        descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory)
        handed_over = False

        def opener(_path: str, _flags: int) -> int:
            # The stream takes over the descriptor here; from then on a failed open
            # closes it itself.
            nonlocal handed_over
            handed_over = True
            return descriptor

        try:
            os.fchmod(descriptor, _published_mode(self._path))
            # Opened "by name" through the opener, so the stream is named by its path.
            stream: IO[Any] = open(  # noqa: SIM115 - owned by this writer until exit
                temporary,
                self._mode,
                encoding=self._encoding,
                newline=self._newline,
                opener=opener,
            )
        except BaseException:
            if not handed_over:
                os.close(descriptor)
            _remove_quietly(temporary)
            raise
        self._stream = stream
        self._temporary_path = temporary
        return stream

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        stream = self._stream
        try:
            if stream is not None and exc_type is None and self._temporary_path:
                raise_if_cancelled(self._cancellation)
                stream.flush()
                os.fsync(stream.fileno())
                stream.close()
                raise_if_cancelled(self._cancellation)
                os.replace(self._temporary_path, self._path)
                self._temporary_path = ""
                directory = os.path.dirname(os.fspath(self._path)) or os.curdir
                _fsync_directory(directory)
        finally:
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except (OSError, ValueError):
                    pass
            temporary = self._temporary_path
            self._stream = None
            self._temporary_path = ""
            if temporary:
                _remove_quietly(temporary)
        return None


def _remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def atomic_output_path(
    path: os.PathLike[str],
    mode: str = "wb",
    *,
    cancellation: _Cancellation | None = None,
    encoding: str | None = None,
    newline: str | None = None,
) -> _AtomicOutput:
    """Return a writer that publishes `path` atomically when its context ends cleanly."""
    if not isinstance(mode, str):
        raise TypeError(f"mode must be str, not {type(mode).__name__}")
    if encoding is not None and not isinstance(encoding, str):
        raise TypeError(f"encoding must be str or None, not {type(encoding).__name__}")
    if newline is not None and not isinstance(newline, str):
        raise TypeError(f"newline must be str or None, not {type(newline).__name__}")
    return _AtomicOutput(path, mode, cancellation, encoding, newline)


async def run_cancellable_export[T](worker_fn: Callable[[threading.Event], T]) -> T:
    """Run a blocking export in a worker thread; cancelling the caller stops it cooperatively.

    On cancellation the flag handed to `worker_fn` is set, the thread is waited for (without
    time-out, absorbing further cancellations), and a new `CancelledError` is raised.
    """
    cancellation = threading.Event()
    loop = asyncio.get_running_loop()

    async def run_in_thread() -> T:
        return await loop.run_in_executor(None, worker_fn, cancellation)

    worker = loop.create_task(run_in_thread())
    try:
        return await asyncio.shield(worker)
    except asyncio.CancelledError:
        cancellation.set()
        await _quiesce_cancelled_worker(worker)
        raise asyncio.CancelledError() from None


async def _quiesce_cancelled_worker(worker: asyncio.Future[Any]) -> None:
    """Wait until `worker` is done, whatever cancellations arrive meanwhile; drop its outcome."""
    while not worker.done():
        try:
            await asyncio.shield(worker)
        except asyncio.CancelledError:
            continue
        except Exception:
            return
    if not worker.cancelled():
        try:
            worker.result()
        except BaseException:
            pass
