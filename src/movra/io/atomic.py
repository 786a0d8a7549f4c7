"""Atomic file output and the cancellation protocol of asynchronous exports.

A writer gets an open temporary file beside its target from `atomic_output_path`;
leaving the context without an error renames it over the target (after syncing the
data), any error or cancellation removes it and leaves the target as it was.
"""

from __future__ import annotations

import errno
import os
import stat
import threading
import unicodedata
from collections.abc import Callable
from contextlib import AbstractContextManager
from types import TracebackType
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports

if TYPE_CHECKING:
    import asyncio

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


# One directory entry; the temporary name must fit wherever the target's name does.
_MAX_NAME_BYTES = 255
_RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_"
_RANDOM_LENGTH = 8
# How many names are tried, as tempfile counts them.
_TMP_MAX = getattr(os, "TMP_MAX", 10000)
_TEMPORARY_FLAGS = (
    os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC | getattr(os, "O_BINARY", 0)
)


def _fitting_name(name: str, room: int) -> str:
    """`name`, cut after its last character that keeps it within `room` bytes.

    Counted as the file system stores it and in decomposed form, where a file system
    normalises names.
    """
    if max(len(os.fsencode(name)), len(os.fsencode(unicodedata.normalize("NFD", name)))) <= room:
        return name
    built = decomposed = 0
    for index, character in enumerate(name):
        built += len(os.fsencode(character))
        decomposed += len(os.fsencode(unicodedata.normalize("NFD", character)))
        if max(built, decomposed) > room:
            return name[:index]
    return name


def _create_temporary(directory: str, name: str) -> tuple[int, str]:
    """Create ".<name>.movra-<random>.tmp" in `directory`; return its descriptor and full path.

    The file is always new, and its permissions are 0o666 under the umask in force now.
    Such files of this library that a killed process left in `directory` over a day ago
    are removed first.
    """
    import random  # its SystemRandom is what secrets draws from, without hashlib's load

    from movra.io.leftovers import ATOMIC_MARK, remove_stale_outputs

    remove_stale_outputs(directory)
    choice = random.SystemRandom().choice
    room = _MAX_NAME_BYTES - len("." + "." + ATOMIC_MARK + "x" * _RANDOM_LENGTH + ".tmp")
    stem = _fitting_name(name, room)
    for _ in range(_TMP_MAX):
        random_part = ATOMIC_MARK + "".join(choice(_RANDOM_ALPHABET) for _ in range(_RANDOM_LENGTH))
        temporary = os.path.abspath(os.path.join(directory, f".{stem}.{random_part}.tmp"))
        try:
            return os.open(temporary, _TEMPORARY_FLAGS, 0o666), temporary
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "No usable temporary file name found", directory)


def _copy_target_mode(descriptor: int, path: os.PathLike[str] | str) -> None:
    """Give the new file an existing target's permission bits, without setuid, setgid, sticky."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    os.fchmod(descriptor, stat.S_IMODE(mode) & 0o777)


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
        if self._stream is not None or self._temporary_path:
            raise RuntimeError("atomic output is already entered")
        directory = os.path.dirname(os.fspath(self._path)) or os.curdir
        os.makedirs(directory, exist_ok=True)
        name = os.path.basename(os.fspath(self._path))
        descriptor, temporary = _create_temporary(directory, name)
        handed_over = False

        def opener(_path: str, _flags: int) -> int:
            # The stream takes over the descriptor here; from then on a failed open
            # closes it itself.
            nonlocal handed_over
            handed_over = True
            return descriptor

        try:
            _copy_target_mode(descriptor, self._path)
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
    import asyncio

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
    import asyncio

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


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "asyncio": ("asyncio", None),
        "secrets": ("secrets", None),
        "tempfile": ("tempfile", None),
    },
)
