"""The Office worker client: one persistent worker process, its requests, a one-shot command.

Every worker request runs inside `_worker_request`, which holds one
process-wide, non-recursive lock, starts or reuses the worker and discards it
on any failure; no frame is ever sent to stop a request. Each session does its
pipe reads and writes on an I/O thread of its own, so the caller can wait for
them with a deadline and notice cancellation; a second thread drains the
worker's standard error into a bounded tail for the messages.

Errors are raised where they arise and reach the caller as the same object;
only time-outs become `OfficeTimeoutError`. Cancellation surfaces as
`AsyncExportCancelled`.
"""

from __future__ import annotations

import atexit
import collections
import contextlib
import os
import threading
import time
import uuid
from collections.abc import Callable, Generator, Iterable, Iterator, Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports, record
from movra.data.structure import Data
from movra.io.atomic import AsyncExportCancelled, raise_if_cancelled
from movra.office.errors import (
    OfficeProtocolError,
    OfficeReinsertionError,
    OfficeTimeoutError,
    OfficeWorkerError,
)
from movra.office.models import OfficeExportResult, OfficeWarning
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from movra.office.protocol import (
    HEADER,
    FrameType,
    ProtocolFrame,
    _decode_parts,
    data_to_unit_payload,
    encode_frame,
    unit_payload_to_data,
)
from movra.office.runtime import (
    PROTOCOL_MAJOR,
    PROTOCOL_MINOR,
    executable_path,
    load_runtime_info,
    validate_executable_digest,
)

if TYPE_CHECKING:
    import asyncio
    import subprocess

__all__ = [
    "WorkerDiagnostics",
    "extract_with_worker",
    "extract_with_worker_iter",
    "reinsert_with_worker",
    "run_worker_command",
    "worker_available",
]

_DIAGNOSTIC_TAIL_BYTES = 65536
_DIAGNOSTIC_READ_BYTES = 8192
_CANCELLATION_POLL_SECONDS = 0.05

# A thread that a descendant of the worker keeps blocked on an inherited pipe
# is left behind (a daemon) after this long, so a discard cannot hang.
_FINAL_JOIN_SECONDS = 2.0

_CLIENT_NAME = "movra-python"
_CLIENT_VERSION = "0.5.3"

_Cancellation = Any  # an object with is_set(), or None


class _ClosableIterator(Protocol):
    def close(self) -> None: ...


@record(frozen=True)
class WorkerDiagnostics:
    """The kept standard-error text and exit status of a one-shot worker command."""

    stderr: str = ""
    returncode: int | None = None


class _BoundedByteTail:
    """The last bytes of a stream, up to ``max_bytes``; safe to share between threads."""

    __slots__ = ("_max_bytes", "_chunks", "_size", "_lock")

    def __init__(self, max_bytes: int = _DIAGNOSTIC_TAIL_BYTES) -> None:
        if max_bytes <= 0:
            raise ValueError("max_bytes must be positive")
        self._max_bytes = max_bytes
        self._chunks: collections.deque[bytes] = collections.deque()
        self._size = 0
        self._lock = threading.Lock()

    def append(self, data: bytes) -> None:
        if not data:
            return
        size = len(data)
        with self._lock:
            if size >= self._max_bytes:
                self._chunks.clear()
                self._chunks.append(bytes(data[size - self._max_bytes :]))
                self._size = self._max_bytes
                return
            self._chunks.append(bytes(data))
            self._size += size
            overflow = self._size - self._max_bytes
            while overflow > 0:
                oldest = self._chunks.popleft()
                if len(oldest) <= overflow:
                    self._size -= len(oldest)
                    overflow -= len(oldest)
                    continue
                self._chunks.appendleft(oldest[overflow:])
                self._size -= overflow
                break

    def text(self) -> str:
        with self._lock:
            data = b"".join(self._chunks)
        return data.decode("utf-8", errors="replace")


class _StderrDrainer:
    """Reads a worker's standard error to its end into a bounded tail."""

    __slots__ = ("_stream", "_tail", "_reader_thread", "_finished")

    def __init__(self, stream: Any) -> None:
        self._stream = stream
        self._tail = _BoundedByteTail()
        self._finished = False
        self._reader_thread = threading.Thread(
            target=self._run, name="movra-office-stderr", daemon=True
        )
        self._reader_thread.start()

    def text(self, *, wait_for_eof: bool = False) -> str:
        if wait_for_eof:
            self._reader_thread.join(0.25)
        return self._tail.text()

    def finish(self) -> None:
        """End the drain and close the pipe; bounded, and at once the second time."""
        if self._finished:
            return
        self._finished = True
        self._reader_thread.join(1.0)
        with contextlib.suppress(OSError):
            self._stream.close()
        if self._reader_thread.is_alive():
            self._reader_thread.join(_FINAL_JOIN_SECONDS)

    def _run(self) -> None:
        read = self._stream.read
        append = self._tail.append
        try:
            while chunk := read(_DIAGNOSTIC_READ_BYTES):
                append(chunk)
        except (OSError, ValueError):
            pass


class _TimedOperationExpired(Exception):
    """A pipe operation's window ran out; becomes `OfficeTimeoutError` in the session."""


class _ResultSlot:
    """Holds one (ok, value) pair; the waiter blocks on a lock the producer releases."""

    __slots__ = ("_ready", "pair")

    def __init__(self) -> None:
        self._ready = threading.Lock()
        self._ready.acquire()
        self.pair: tuple[bool, Any] | None = None

    def put(self, pair: tuple[bool, Any]) -> None:
        self.pair = pair
        self._ready.release()

    def wait(self, timeout: float) -> tuple[bool, Any] | None:
        if self._ready.acquire(timeout=timeout):
            return self.pair
        return None


class _OperationCall:
    __slots__ = ("operation", "result")

    def __init__(self, operation: Callable[[], Any], result: _ResultSlot) -> None:
        self.operation = operation
        self.result = result


class _OperationRunner:
    """The I/O thread of one session: runs pipe operations one at a time, in order."""

    __slots__ = ("_requests", "_closed", "_worker_thread")

    def __init__(self) -> None:
        import queue

        self._requests: queue.SimpleQueue[_OperationCall | None] = queue.SimpleQueue()
        self._closed = False
        self._worker_thread = threading.Thread(
            target=self._run, name="movra-office-io", daemon=True
        )
        self._worker_thread.start()

    def execute(
        self,
        operation: Callable[[], Any],
        timeout: float,
        cancellation: _Cancellation = None,
    ) -> Any:
        if self._closed:
            raise OfficeWorkerError("Office worker I/O runner is closed")
        raise_if_cancelled(cancellation)
        slot = _ResultSlot()
        self._requests.put(_OperationCall(operation, slot))
        clock = time.monotonic
        deadline = clock() + timeout
        while True:
            raise_if_cancelled(cancellation)
            remaining = deadline - clock()
            if remaining <= 0:
                raise _TimedOperationExpired
            pair = slot.wait(min(_CANCELLATION_POLL_SECONDS, remaining))
            if pair is None:
                continue
            ok, value = pair
            if ok:
                return value
            raise value

    def close(self) -> None:
        """Stop the thread after what is queued; bounded, and at once the second time."""
        if self._closed:
            return
        self._closed = True
        self._requests.put(None)
        self._worker_thread.join(_FINAL_JOIN_SECONDS)

    def is_running(self) -> bool:
        return self._worker_thread.is_alive()

    def _run(self) -> None:
        requests = self._requests
        while True:
            call = requests.get()
            if call is None:
                return
            try:
                value = call.operation()
            except BaseException as exc:  # noqa: BLE001 - handed to the waiting caller
                call.result.put((False, exc))
            else:
                call.result.put((True, value))
            del call


def _write_frame(
    process: subprocess.Popen[bytes], frame: ProtocolFrame, max_frame_bytes: int
) -> None:
    stdin = process.stdin
    if stdin is None:
        raise OfficeWorkerError("Office worker stdin is unavailable")
    view = memoryview(encode_frame(frame, max_frame_bytes))
    write = stdin.write
    while view:
        written = write(view)
        if written is None or written <= 0:
            raise OfficeWorkerError("Office worker stdin ended unexpectedly")
        view = view[written:]
    stdin.flush()


def _read_exact(
    process: subprocess.Popen[bytes], stderr_drainer: _StderrDrainer, length: int
) -> bytes | bytearray:
    stdout = process.stdout
    if stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    if length <= 0:
        return b""
    read = stdout.read
    chunk = read(length)
    if chunk and len(chunk) == length:
        return chunk
    # Short reads fill one buffer of the announced size: a worker that writes a
    # byte at a time cannot make the reader keep a small object per byte.
    buffer = bytearray(length)
    filled = 0
    while True:
        if not chunk:
            tail = stderr_drainer.text(wait_for_eof=True)
            raise OfficeWorkerError(f"Office worker ended unexpectedly: {tail}")
        size = len(chunk)
        buffer[filled : filled + size] = chunk
        filled += size
        if filled >= length:
            return buffer
        chunk = read(length - filled)


def _read_frame(
    process: subprocess.Popen[bytes], stderr_drainer: _StderrDrainer, max_frame_bytes: int
) -> ProtocolFrame:
    if process.stdout is None:
        raise OfficeWorkerError("Office worker stdout is unavailable")
    header = _read_exact(process, stderr_drainer, HEADER.size)
    length = int.from_bytes(header[28:32], "big")
    if length > max_frame_bytes:
        raise OfficeProtocolError("Office protocol frame exceeds max_frame_bytes")
    payload = _read_exact(process, stderr_drainer, length)
    return _decode_parts(header, payload, max_frame_bytes)


_PROC_FD = "/proc/self/fd"


@contextlib.contextmanager
def _checked_executable(
    path: str | os.PathLike[str], expected_sha256: str
) -> Iterator[tuple[str, tuple[int, ...]]]:
    """The file whose digest was checked as (program to run, descriptors to pass).

    Where the platform lets a program run from an open descriptor, the file is
    opened once, checked through that descriptor and run from it, so a file
    swapped in at ``path`` after the check is never the one started.
    """
    if not expected_sha256 or not os.path.isdir(_PROC_FD):
        validate_executable_digest(path, expected_sha256)
        yield str(path), ()
        return
    descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        pinned = f"{_PROC_FD}/{descriptor}"
        validate_executable_digest(pinned, expected_sha256)
        yield pinned, (descriptor,)
    finally:
        os.close(descriptor)


def _terminate_worker(process: subprocess.Popen[bytes]) -> None:
    import subprocess

    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(2.0)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(2.0)


class _WorkerSession:
    """One running worker: its process, I/O runner, error drain and deadlines."""

    __slots__ = (
        "process",
        "runner",
        "stderr_drainer",
        "identity",
        "owner_pid",
        "total_deadline",
        "startup_deadline",
        "idle_timeout_seconds",
    )

    def __init__(
        self,
        process: subprocess.Popen[bytes],
        runner: _OperationRunner,
        stderr_drainer: _StderrDrainer,
        identity: tuple[Path, str],
        owner_pid: int,
        total_deadline: float,
        startup_deadline: float,
        idle_timeout_seconds: float,
    ) -> None:
        self.process = process
        self.runner = runner
        self.stderr_drainer = stderr_drainer
        self.identity = identity
        self.owner_pid = owner_pid
        self.total_deadline = total_deadline
        self.startup_deadline = startup_deadline
        self.idle_timeout_seconds = idle_timeout_seconds

    def configure_request(self, options: OfficeImportOptions, started: float) -> None:
        self.total_deadline = started + options.timeout_seconds
        self.idle_timeout_seconds = options.idle_timeout_seconds

    def write_frame(
        self,
        frame: ProtocolFrame,
        max_frame_bytes: int,
        *,
        startup: bool = False,
        cancellation: _Cancellation = None,
    ) -> None:
        process = self.process
        self._execute(
            lambda: _write_frame(process, frame, max_frame_bytes),
            startup=startup,
            cancellation=cancellation,
        )

    def read_frame(
        self, max_frame_bytes: int, *, startup: bool = False, cancellation: _Cancellation = None
    ) -> ProtocolFrame:
        process, drainer = self.process, self.stderr_drainer
        return self._execute(  # type: ignore[no-any-return]
            lambda: _read_frame(process, drainer, max_frame_bytes),
            startup=startup,
            cancellation=cancellation,
        )

    def close(self) -> None:
        """End the worker by closing its input; terminate it when that does not do."""
        import subprocess

        process = self.process
        try:
            try:
                if process.stdin is not None:
                    process.stdin.close()
                process.wait(1.0)
            except (OSError, subprocess.TimeoutExpired):
                _terminate_worker(process)
        finally:
            self._stop_threads()

    def terminate(self) -> None:
        try:
            _terminate_worker(self.process)
        finally:
            self._stop_threads()

    def detach_after_fork(self) -> None:
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                with contextlib.suppress(OSError):
                    stream.close()

    def _stop_threads(self) -> None:
        self.stderr_drainer.finish()
        self.runner.close()
        # The worker's pipes end with the session: a runner still blocked on one that a
        # descendant of the worker holds open is released by the close.
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                with contextlib.suppress(OSError, ValueError):
                    stream.close()

    def _execute(
        self, operation: Callable[[], Any], *, startup: bool, cancellation: _Cancellation
    ) -> Any:
        window, label = self._timeout_window(startup=startup)
        try:
            return self.runner.execute(operation, window, cancellation)
        except _TimedOperationExpired:
            self.terminate()
            raise OfficeTimeoutError(f"Office worker {label} timeout") from None

    def _timeout_window(self, *, startup: bool) -> tuple[float, str]:
        now = time.monotonic()
        total = self.total_deadline - now
        if startup:
            window, label = self.startup_deadline - now, "startup"
        else:
            window, label = self.idle_timeout_seconds, "idle"
        if window >= total:
            window, label = total, "total"
        if window <= 0:
            self.terminate()
            raise OfficeTimeoutError(f"Office worker {label} timeout")
        return window, label


# ---------------------------------------------------------------------------
# The persistent worker

_WORKER_LOCK = threading.Lock()
_PERSISTENT_WORKER: _WorkerSession | None = None
# (thread id, what it is doing) of the request scope that is open, if any.
_OPEN_REQUEST: tuple[int, str] | None = None


def _note_driver(label: str) -> None:
    """The current thread now drives the open request ``label``."""
    global _OPEN_REQUEST
    _OPEN_REQUEST = (threading.get_ident(), label)


def _refuse_reentry() -> None:
    open_request = _OPEN_REQUEST
    if open_request is not None and open_request[0] == threading.get_ident():
        raise OfficeWorkerError(
            f"An Office worker request is already open on this thread ({open_request[1]});"
            " finish or close it before starting another"
        )


def _acquire(lock: threading.Lock, cancellation: _Cancellation) -> None:
    if cancellation is None:
        lock.acquire()
        return
    raise_if_cancelled(cancellation)
    while not lock.acquire(timeout=_CANCELLATION_POLL_SECONDS):
        raise_if_cancelled(cancellation)
    if cancellation.is_set():
        lock.release()
        raise AsyncExportCancelled


@contextlib.contextmanager
def _worker_request(
    options: OfficeImportOptions,
    cancellation: _Cancellation = None,
    *,
    label: str = "Office worker request",
) -> Generator[_WorkerSession]:
    """Exclusive use of the persistent worker for one request."""
    global _PERSISTENT_WORKER, _OPEN_REQUEST
    _refuse_reentry()
    lock = _WORKER_LOCK
    _acquire(lock, cancellation)
    session: _WorkerSession | None = None
    try:
        _note_driver(label)
        started = time.monotonic()
        identity = _worker_identity()
        current = _PERSISTENT_WORKER
        if current is not None:
            if (
                current.owner_pid != os.getpid()
                or current.identity != identity
                or current.process.poll() is not None
            ):
                _discard_worker(current)
            else:
                session = current
        if session is None:
            session = _start_worker(options, started, identity, cancellation)
            _PERSISTENT_WORKER = session
        else:
            session.configure_request(options, started)
        yield session
    except BaseException:
        # GeneratorExit included: a stream closed before its end discards the worker too.
        if session is not None and session.owner_pid == os.getpid():
            _discard_worker(session)
        raise
    finally:
        _OPEN_REQUEST = None
        lock.release()


def worker_available() -> bool:
    """Whether a worker executable can be located; reads no metadata and starts nothing."""
    try:
        path = executable_path()
    except Exception:  # noqa: BLE001 - any failure means no worker
        return False
    return Path(path).exists()


def _worker_identity() -> tuple[Path, str]:
    info = load_runtime_info()
    path = Path(executable_path()).resolve()
    return path, info.sha256


def _hello_frame(request_id: uuid.UUID) -> ProtocolFrame:
    return ProtocolFrame(
        FrameType.HELLO,
        request_id,
        {
            "required": {
                "client": _CLIENT_NAME,
                "client_version": _CLIENT_VERSION,
                "protocol_major": PROTOCOL_MAJOR,
                "protocol_minor": PROTOCOL_MINOR,
            },
            "optional": {"debug": False},
        },
    )


def _start_worker(
    options: OfficeImportOptions,
    started: float,
    identity: tuple[Path, str],
    cancellation: _Cancellation,
) -> _WorkerSession:
    import subprocess

    path, expected = identity
    with _checked_executable(path, expected) as (program, descriptors):
        process = subprocess.Popen(  # noqa: S603 - a checked executable, no shell, no arguments
            [str(path)],
            executable=program,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            bufsize=0,
            pass_fds=descriptors,
        )
    try:
        if process.stderr is None:
            raise OfficeWorkerError("Office worker stderr is unavailable")
        runner = _OperationRunner()
        try:
            drainer = _StderrDrainer(process.stderr)
        except BaseException:
            runner.close()
            raise
    except BaseException:
        _terminate_worker(process)
        raise
    session = _WorkerSession(
        process,
        runner,
        drainer,
        identity,
        os.getpid(),
        started + options.timeout_seconds,
        started + options.startup_timeout_seconds,
        options.idle_timeout_seconds,
    )
    try:
        request_id = uuid.uuid4()
        session.write_frame(
            _hello_frame(request_id),
            options.max_frame_bytes,
            startup=True,
            cancellation=cancellation,
        )
        _expect_frame(
            session,
            FrameType.READY,
            request_id,
            options.max_frame_bytes,
            startup=True,
            cancellation=cancellation,
        )
    except BaseException:
        session.terminate()
        raise
    return session


def _expect_frame(
    session: _WorkerSession,
    frame_type: int,
    request_id: uuid.UUID,
    max_frame_bytes: int,
    *,
    startup: bool = False,
    cancellation: _Cancellation = None,
) -> ProtocolFrame:
    frame = session.read_frame(max_frame_bytes, startup=startup, cancellation=cancellation)
    _validate_request(frame, request_id)
    if frame.frame_type != frame_type:
        raise OfficeProtocolError(
            f"Expected Office worker frame {frame_type}, got {frame.frame_type}"
        )
    return frame


def _discard_worker(session: _WorkerSession) -> None:
    global _PERSISTENT_WORKER
    if _PERSISTENT_WORKER is session:
        _PERSISTENT_WORKER = None
    session.terminate()


def _shutdown_worker() -> None:
    global _PERSISTENT_WORKER
    lock = _WORKER_LOCK
    if not lock.acquire(timeout=1.0):
        return
    try:
        session, _PERSISTENT_WORKER = _PERSISTENT_WORKER, None
        if session is not None:
            session.close()
    finally:
        lock.release()


def _reset_worker_after_fork() -> None:
    global _PERSISTENT_WORKER, _WORKER_LOCK, _OPEN_REQUEST
    session, _PERSISTENT_WORKER = _PERSISTENT_WORKER, None
    _WORKER_LOCK = threading.Lock()
    _OPEN_REQUEST = None
    if session is not None:
        session.detach_after_fork()


def _persistent_worker_pid() -> int | None:
    with _WORKER_LOCK:
        session = _PERSISTENT_WORKER
        if (
            session is None
            or session.owner_pid != os.getpid()
            or session.process.poll() is not None
        ):
            return None
        return session.process.pid


atexit.register(_shutdown_worker)
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_worker_after_fork)


# ---------------------------------------------------------------------------
# Options payload and answer checks

_IMPORT_OPTION_KEYS = (
    "max_frame_bytes",
    "max_unit_bytes",
    "max_zip_entries",
    "max_compressed_bytes",
    "max_uncompressed_bytes",
    "max_compression_ratio",
    "max_text_unit_chars",
    "include_headers_footers",
    "include_comments",
    "include_slides",
    "include_speaker_notes",
    "include_notes",
    "include_slide_masters",
    "include_slide_layouts",
    "include_notes_masters",
    "include_handout_masters",
    "include_master_layout_content",
    "include_alt_text",
    "include_charts",
    "include_diagrams",
    "include_document_metadata",
    "include_hidden_slides",
)


def _options_payload(options: OfficeImportOptions) -> dict[str, Any]:
    payload: dict[str, Any] = {key: getattr(options, key) for key in _IMPORT_OPTION_KEYS}
    if isinstance(options, OfficeExportOptions):
        payload["max_translation_units"] = options.max_translation_units
        payload["max_translation_bytes"] = options.max_translation_bytes
        payload["missing_translation_policy"] = options.missing_translation_policy.value
        payload["extra_translation_policy"] = options.extra_translation_policy.value
    return payload


def _validate_request(frame: ProtocolFrame, request_id: uuid.UUID) -> None:
    if frame.request_id != request_id:
        raise OfficeProtocolError("Office worker request ID mismatch")


def _required(payload: Mapping[str, Any]) -> dict[str, Any]:
    required = payload.get("required")
    if not isinstance(required, dict):
        raise OfficeProtocolError("Office worker frame is missing required object")
    return required


def _error_message(payload: Mapping[str, Any]) -> str:
    required = payload.get("required")
    if isinstance(required, dict):
        message = required.get("message")
        if isinstance(message, str):
            return message
    return "Office worker error"


def _optional_string(values: Mapping[str, Any], key: str) -> str | None:
    value = values.get(key)
    if value is None or isinstance(value, str):
        return value
    raise OfficeProtocolError(f"Office worker optional field is not a string: {key}")


def _warning_from_payload(payload: Mapping[str, Any]) -> OfficeWarning:
    required = _required(payload)
    code, message = required.get("code"), required.get("message")
    if not isinstance(code, str) or not isinstance(message, str):
        raise OfficeProtocolError("Office worker warning is missing code or message")
    optional = payload.get("optional")
    if optional is None:
        optional = {}
    if not isinstance(optional, dict):
        raise OfficeProtocolError("Office worker warning optional value is not an object")
    given = optional.get("extensions")
    extensions: dict[str, str] = {}
    if isinstance(given, dict):
        for key, value in given.items():
            if not isinstance(value, str):
                raise OfficeProtocolError("Office worker warning extension is not a string pair")
            extensions[key] = value
    elif given is not None:
        raise OfficeProtocolError("Office worker warning extensions value is not an object")
    unit_id = _optional_string(optional, "unit_id")
    part = _optional_string(optional, "part")
    return OfficeWarning(code, message, unit_id, part, extensions)


def _int_value(value: Any) -> int:
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        return int(value)
    return 0


def _unexpected(frame: ProtocolFrame) -> OfficeProtocolError:
    return OfficeProtocolError(f"Unexpected Office worker frame: {frame.frame_type}")


# ---------------------------------------------------------------------------
# Extraction


def _check_extract_arguments(
    file_format: object, source_locale: object, target_locale: object, options: object
) -> None:
    if not isinstance(file_format, str):
        raise TypeError(f"file_format must be str, got {type(file_format).__name__}")
    if not isinstance(source_locale, str):
        raise TypeError(f"source_locale must be str, got {type(source_locale).__name__}")
    if target_locale is not None and not isinstance(target_locale, str):
        raise TypeError(f"target_locale must be str or None, got {type(target_locale).__name__}")
    if not isinstance(options, OfficeImportOptions):
        raise TypeError(
            f"options must be OfficeImportOptions or OfficeExportOptions, got {type(options).__name__}"
        )


def _path_text(path: object) -> str:
    return os.fspath(path) if isinstance(path, os.PathLike) else str(path)  # type: ignore[return-value]


def _extract_request(
    request_id: uuid.UUID,
    source_path: object,
    file_format: str,
    source_locale: str,
    target_locale: str | None,
    options: OfficeImportOptions,
) -> ProtocolFrame:
    return ProtocolFrame(
        FrameType.EXTRACT_REQUEST,
        request_id,
        {
            "required": {
                "format": file_format,
                "source_path": _path_text(source_path),
                "source_locale": source_locale,
                "target_locale": target_locale,
                "options": _options_payload(options),
            }
        },
    )


def extract_with_worker(
    source_path: str | os.PathLike[str],
    file_format: str,
    source_locale: str,
    target_locale: str | None,
    options: OfficeImportOptions,
) -> tuple[str, list[tuple[str, Data]]]:
    """All units of a package read by the worker, with the fingerprint it reports."""
    _check_extract_arguments(file_format, source_locale, target_locale, options)
    request_id = uuid.uuid4()
    limit = options.max_frame_bytes
    label = f"extraction of {_path_text(source_path)}"
    with _worker_request(options, label=label) as session:
        session.write_frame(
            _extract_request(
                request_id, source_path, file_format, source_locale, target_locale, options
            ),
            limit,
        )
        fingerprint = ""
        units: list[tuple[str, Data]] = []
        while True:
            frame = session.read_frame(limit)
            _validate_request(frame, request_id)
            kind = frame.frame_type
            if kind == FrameType.UNIT:
                units.append(unit_payload_to_data(frame.payload))
            elif kind == FrameType.DOCUMENT_START:
                value = _required(frame.payload).get("source_fingerprint", "")
                fingerprint = value if isinstance(value, str) else str(value)
            elif kind == FrameType.WARNING:
                _warning_from_payload(frame.payload)
            elif kind == FrameType.DONE:
                break
            elif kind == FrameType.ERROR:
                raise OfficeWorkerError(_error_message(frame.payload))
            else:
                raise _unexpected(frame)
    return fingerprint, units


def extract_with_worker_iter(
    source_path: str | os.PathLike[str],
    file_format: str,
    source_locale: str,
    target_locale: str | None,
    options: OfficeImportOptions,
) -> Generator[tuple[str, Data]]:
    """The units of a package as the worker sends them; nothing starts before the first pull.

    The worker lock is held from the first pull until the stream is finished or
    closed; closing it early discards the worker.
    """
    _check_extract_arguments(file_format, source_locale, target_locale, options)
    return _extract_stream(source_path, file_format, source_locale, target_locale, options)


def _extract_stream(
    source_path: str | os.PathLike[str],
    file_format: str,
    source_locale: str,
    target_locale: str | None,
    options: OfficeImportOptions,
) -> Generator[tuple[str, Data]]:
    request_id = uuid.uuid4()
    limit = options.max_frame_bytes
    label = f"stream of {_path_text(source_path)}"
    with _worker_request(options, label=label) as session:
        session.write_frame(
            _extract_request(
                request_id, source_path, file_format, source_locale, target_locale, options
            ),
            limit,
        )
        while True:
            frame = session.read_frame(limit)
            _validate_request(frame, request_id)
            kind = frame.frame_type
            if kind == FrameType.UNIT:
                yield unit_payload_to_data(frame.payload)
                _note_driver(label)
            elif kind == FrameType.DOCUMENT_START:
                continue
            elif kind == FrameType.WARNING:
                _warning_from_payload(frame.payload)
            elif kind == FrameType.DONE:
                return
            elif kind == FrameType.ERROR:
                raise OfficeWorkerError(_error_message(frame.payload))
            else:
                raise _unexpected(frame)


# ---------------------------------------------------------------------------
# Reinsertion


def _validate_translation_limits(options: OfficeExportOptions) -> None:
    if options.max_text_unit_chars < 1:
        raise OfficeReinsertionError("max_text_unit_chars must be at least 1")
    if options.max_translation_units < 1:
        raise OfficeReinsertionError("max_translation_units must be at least 1")
    if options.max_translation_bytes < 1:
        raise OfficeReinsertionError("max_translation_bytes must be at least 1")


def _translation_text(data: Data, target_locale: str | None) -> str:
    if target_locale:
        entry = data.targets.get(target_locale)
        if entry is not None:
            return entry.text or ""
    return data.target or ""


def _translation_size(unit_id: str, source: str, target: str) -> int:
    return (
        len(unit_id.encode("utf-8", "surrogatepass"))
        + len(source.encode("utf-8", "surrogatepass"))
        + len(target.encode("utf-8", "surrogatepass"))
    )


def _close_iterator(iterator: object) -> None:
    close = getattr(iterator, "close", None)
    if callable(close):
        close()


def reinsert_with_worker(
    source_path: str | os.PathLike[str],
    output_path: Any,
    file_format: str,
    translations: Mapping[str, Data] | Iterable[tuple[str, Data]],
    target_locale: str | None,
    options: OfficeExportOptions,
    cancellation: _Cancellation = None,
) -> OfficeExportResult:
    """Stream translations to the worker, which writes ``output_path``; its result back."""
    items: Iterator[tuple[str, Data]] = iter(
        translations.items() if isinstance(translations, Mapping) else translations
    )
    try:
        _validate_translation_limits(options)
        return _reinsert_with_worker_items(
            source_path, output_path, file_format, items, target_locale, options, cancellation
        )
    finally:
        _close_iterator(items)


def _reinsert_with_worker_items(
    source_path: str | os.PathLike[str],
    output_path: Any,
    file_format: str,
    items: Iterator[tuple[str, Data]],
    target_locale: str | None,
    options: OfficeExportOptions,
    cancellation: _Cancellation = None,
) -> OfficeExportResult:
    request_id = uuid.uuid4()
    limit = options.max_frame_bytes
    max_units = options.max_translation_units
    max_chars = options.max_text_unit_chars
    max_bytes = options.max_translation_bytes
    label = f"reinsertion into {_path_text(output_path)}"
    with _worker_request(options, cancellation, label=label) as session:
        session.write_frame(
            ProtocolFrame(
                FrameType.REINSERT_REQUEST,
                request_id,
                {
                    "required": {
                        "format": file_format,
                        "source_path": _path_text(source_path),
                        "output_path": _path_text(output_path),
                        "target_locale": target_locale,
                        "options": _options_payload(options),
                    }
                },
            ),
            limit,
            cancellation=cancellation,
        )
        total = 0
        for number, (unit_id, data) in enumerate(items, 1):
            raise_if_cancelled(cancellation)
            if number > max_units:
                raise OfficeReinsertionError(
                    f"Office translations exceed max_translation_units ({max_units})"
                )
            target = _translation_text(data, target_locale)
            if len(target) > max_chars:
                raise OfficeReinsertionError("Office translation exceeds max_text_unit_chars")
            total += _translation_size(unit_id, data.source, target)
            if total > max_bytes:
                raise OfficeReinsertionError(
                    f"Office translations exceed max_translation_bytes ({max_bytes})"
                )
            session.write_frame(
                ProtocolFrame(
                    FrameType.TRANSLATION_UNIT,
                    request_id,
                    data_to_unit_payload(unit_id, data, target_locale),
                ),
                limit,
                cancellation=cancellation,
            )
        raise_if_cancelled(cancellation)
        session.write_frame(
            ProtocolFrame(FrameType.TRANSLATION_END, request_id, {"required": {}}),
            limit,
            cancellation=cancellation,
        )
        warnings: list[OfficeWarning] = []
        result: OfficeExportResult | None = None
        while True:
            frame = session.read_frame(limit, cancellation=cancellation)
            _validate_request(frame, request_id)
            kind = frame.frame_type
            if kind == FrameType.WARNING:
                warnings.append(_warning_from_payload(frame.payload))
            elif kind == FrameType.RESULT:
                required = _required(frame.payload)
                fingerprint = required.get("source_fingerprint", "")
                result = OfficeExportResult(
                    output_path=output_path,
                    units_written=_int_value(required.get("units_written", 0)),
                    source_fingerprint=fingerprint
                    if isinstance(fingerprint, str)
                    else str(fingerprint),
                    output_bytes=_int_value(required.get("output_bytes", 0)),
                )
            elif kind == FrameType.DONE:
                if result is None:
                    raise OfficeProtocolError(
                        "Office worker completed reinsertion without a result frame"
                    )
                break
            elif kind == FrameType.ERROR:
                raise OfficeWorkerError(_error_message(frame.payload))
            else:
                raise _unexpected(frame)
    return OfficeExportResult(
        output_path=result.output_path,
        units_written=result.units_written,
        warnings=tuple(warnings),
        source_fingerprint=result.source_fingerprint,
        output_bytes=result.output_bytes,
    )


# ---------------------------------------------------------------------------
# One-shot command


async def _drain_async_stream(stream: asyncio.StreamReader | None, tail: _BoundedByteTail) -> None:
    if type(tail) is not _BoundedByteTail:
        raise TypeError(f"tail must be _BoundedByteTail, got {type(tail).__name__}")
    if stream is None:
        return
    try:
        while chunk := await stream.read(_DIAGNOSTIC_READ_BYTES):
            tail.append(chunk)
    except (ConnectionError, OSError, ValueError):
        pass


async def _stop_child(process: asyncio.subprocess.Process) -> None:
    import asyncio

    if process.returncode is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        process.terminate()
    try:
        await asyncio.wait_for(process.wait(), 2.0)
    except TimeoutError:
        with contextlib.suppress(ProcessLookupError):
            process.kill()
        await process.wait()


async def run_worker_command(args: tuple[str, ...], timeout_seconds: float) -> WorkerDiagnostics:
    """Run the checked worker executable once with ``args`` under a time-out."""
    import asyncio

    if type(args) is not tuple or not all(isinstance(arg, str) for arg in args):
        raise TypeError(f"args must be a tuple of str, got {type(args).__name__}")
    if isinstance(timeout_seconds, bool) or not isinstance(timeout_seconds, int | float):
        raise TypeError(f"timeout_seconds must be a number, got {type(timeout_seconds).__name__}")
    timeout = float(timeout_seconds)
    info = load_runtime_info()
    executable = executable_path()
    with _checked_executable(executable, info.sha256) as (program, descriptors):
        process = await asyncio.create_subprocess_exec(
            str(executable),
            *args,
            executable=program,
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
            limit=_DIAGNOSTIC_READ_BYTES,
            pass_fds=descriptors,
        )
    stdout_tail = _BoundedByteTail(1)
    stderr_tail = _BoundedByteTail()
    stdout_task = asyncio.ensure_future(_drain_async_stream(process.stdout, stdout_tail))
    stderr_task = asyncio.ensure_future(_drain_async_stream(process.stderr, stderr_tail))
    if process.stdin is not None:
        process.stdin.close()
    try:
        try:
            await asyncio.wait_for(process.wait(), timeout)
        except TimeoutError:
            await _stop_child(process)
            raise OfficeTimeoutError("Office worker timed out") from None
        except BaseException:
            # Cancelled or failed otherwise: the child is not left running.
            await asyncio.shield(_stop_child(process))
            raise
    finally:
        await asyncio.gather(stdout_task, stderr_task, return_exceptions=True)
    diagnostics = WorkerDiagnostics(stderr=stderr_tail.text(), returncode=process.returncode)
    if diagnostics.returncode is not None and diagnostics.returncode != 0:
        raise OfficeWorkerError(
            f"Office worker exited with status {diagnostics.returncode}: {diagnostics.stderr}"
        )
    return diagnostics


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__, {"asyncio": ("asyncio", None), "subprocess": ("subprocess", None)}
)
