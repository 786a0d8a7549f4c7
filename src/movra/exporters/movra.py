"""Writer of native text-format files ("@movra 1").

The native codec's `MovraWriter` writes the bytes into a temporary file beside the
target, which replaces the target only once the whole document is written. A
native export can be stopped through a flag of its own (`_cancel_requested`,
`_raise_if_cancelled`, `_AsyncExportCancelled`); this protocol is separate from
the one in `movra.io.atomic` and its exception never leaves the writer.
"""

from __future__ import annotations

import contextlib
import inspect
import os
import stat
import threading
from collections.abc import Coroutine, Iterable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.export_projection import prepare_export_document

if TYPE_CHECKING:
    import asyncio

__all__ = ["export_movra", "export_movra_async"]

Structure = BaseStructure | StreamingStructure

# Names tried for the temporary file before giving up.
_MAX_TEMPORARY_TRIES = 128
# Longest file name the file systems we write to accept, in bytes.
_MAX_NAME_BYTES = 255
# "." + name + "." + 16 hex digits + ".tmp"
_TEMPORARY_NAME_EXTRA = 22

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"
_FLAG_TYPE = "cancellation.is_set() must return bool, got {got}"
_NO_TEMPORARY_NAME = "could not allocate a temporary output beside {path}"
_NO_MODE_SETTER = "descriptor mode preservation is unavailable on this platform"


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class _Closable(Protocol):
    def close(self) -> None: ...


class _FileModeSetter(Protocol):
    def __call__(self, descriptor: int, mode: int) -> None: ...


# Read at each use, so that a hook bound later takes effect at the next call.
_FILE_MODE_SETTER: _FileModeSetter | None = getattr(os, "fchmod", None)


# ---------------------------------------------------------------------------
# Cancellation


class _AsyncExportCancelled(Exception):
    """A native export stopped by its flag; caught by `_export_movra` itself."""


def _cancel_requested(cancellation: _Cancellation | None) -> bool:
    if cancellation is None:
        return False
    state = cancellation.is_set()
    if state.__class__ is not bool:
        raise TypeError(_FLAG_TYPE.format(got=type(state).__name__))
    return state


def _raise_if_cancelled(cancellation: _Cancellation | None) -> None:
    if _cancel_requested(cancellation):
        raise _AsyncExportCancelled


# ---------------------------------------------------------------------------
# Atomic output path


def _remove_if_present(path: Path) -> None:
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def _temporary_stem(name: str) -> str:
    """``name``, cut at a character boundary so that the temporary name fits a file name."""
    encoded = os.fsencode(name)
    if len(encoded) > _MAX_NAME_BYTES or len(encoded) + _TEMPORARY_NAME_EXTRA <= _MAX_NAME_BYTES:
        # Fits as it is; a name that is itself too long fails at creation.
        return name
    room = _MAX_NAME_BYTES - _TEMPORARY_NAME_EXTRA
    used = 0
    for index, character in enumerate(name):
        used += len(os.fsencode(character))
        if used > room:
            return name[:index]
    return name


def _create_temporary_path(path: os.PathLike[str] | str) -> Path:
    """A new, empty, closed file beside ``path``, with the target's permission bits."""
    target = Path(path)
    mode: int | None = None
    if os.name != "nt":
        try:
            # Set-user-ID, set-group-ID and sticky are not carried over.
            mode = stat.S_IMODE(os.stat(target).st_mode) & 0o777
        except FileNotFoundError:
            mode = None
    flags = os.O_CREAT | os.O_EXCL | os.O_RDWR
    import secrets

    stem = _temporary_stem(target.name)
    for _ in range(_MAX_TEMPORARY_TRIES):
        candidate = target.parent / f".{stem}.{secrets.token_hex(8)}.tmp"
        try:
            descriptor = os.open(candidate, flags, 0o666)
        except FileExistsError:
            continue
        break
    else:
        raise FileExistsError(_NO_TEMPORARY_NAME.format(path=os.fspath(path)))
    try:
        if mode is not None:
            setter = _FILE_MODE_SETTER
            if setter is None:
                raise OSError(_NO_MODE_SETTER)
            setter(descriptor, mode)
    except BaseException:
        with contextlib.suppress(OSError):
            os.close(descriptor)
        _remove_if_present(candidate)
        raise
    try:
        os.close(descriptor)
    except BaseException:
        # Nobody else knows the file yet: remove it here, then report the close.
        _remove_if_present(candidate)
        raise
    return candidate


def _fsync_file(path: Path) -> None:
    with open(path, "r+b") as stream:
        os.fsync(stream.fileno())


def _fsync_directory(directory: Path, directory_flag: int) -> None:
    descriptor = os.open(directory, directory_flag)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


@contextlib.contextmanager
def _atomic_native_path(
    path: os.PathLike[str] | str, cancellation: _Cancellation | None
) -> Iterator[Path]:
    """A temporary path beside ``path`` that replaces it when the scope ends cleanly.

    The scope holds no open file while the caller writes. A cancellation seen at
    exit removes the temporary file and raises nothing; any exception removes it
    and continues.
    """
    directory = Path(path).parent
    directory.mkdir(parents=True, exist_ok=True)
    temporary_path: Path | None = None
    try:
        temporary_path = _create_temporary_path(path)
        yield temporary_path
        if _cancel_requested(cancellation):
            abandoned, temporary_path = temporary_path, None
            _remove_if_present(abandoned)
            return
        _fsync_file(temporary_path)
        if _cancel_requested(cancellation):
            abandoned, temporary_path = temporary_path, None
            _remove_if_present(abandoned)
            return
        os.rename(temporary_path, path)
        temporary_path = None
        directory_flag = getattr(os, "O_DIRECTORY", None)
        if directory_flag is not None:
            _fsync_directory(directory, directory_flag)
    except BaseException:
        if temporary_path is not None:
            _remove_if_present(temporary_path)
        raise


# ---------------------------------------------------------------------------
# Writer


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_document(document: object) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _check_export_arguments(document: object, resolve_placeholders: object) -> None:
    _check_document(document)
    if resolve_placeholders.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


def _iter_items(document: Structure) -> Iterable[Any]:
    """The document's (unit key, ``Data``) pairs: a view of its mapping, or its own items."""
    if type(document) is BaseStructure:
        return document.data.items()
    if type(document) is StreamingStructure:
        return document.items  # type: ignore[no-any-return]
    raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _close_iterator(items: _Closable | object) -> None:
    if hasattr(items, "close"):
        items.close()


def _abort_quietly(writer: Any) -> None:
    with contextlib.suppress(Exception):
        writer.abort()


def _export_movra(
    document: Structure,
    filepath: os.PathLike[str] | str,
    cancellation: _Cancellation | None,
) -> None:
    """Write ``document`` as a native text-format file at ``filepath``.

    Returns None, also when the export stopped because ``cancellation`` was set:
    the target is then left as it was, and a caller that passes a flag reports the
    stop itself (the asynchronous export raises ``CancelledError``, a per-target
    split checks its flag again after each spill). The document's item iterator is
    closed however the call ends.
    """
    _check_document(document)
    path = Path(filepath)
    items = iter(_iter_items(document))
    try:
        with _atomic_native_path(path, cancellation) as temporary_path:
            from movra._movra_native import MovraWriter

            writer = MovraWriter(
                str(temporary_path),
                document.source_locale,
                document.target_locale,
                document.target_locales,
                document.format_version,
                document.export_origin,
                document.export_timestamp,
                document.source_language,
                document.target_language,
                document.target_languages,
                document.extensions,
            )
            try:
                write = writer.write
                for item in items:
                    if not (isinstance(item, tuple) and len(item) == 2):
                        raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
                    unit_id, data = item
                    if not isinstance(unit_id, str) or data.__class__ is not Data:
                        got = f"({type(unit_id).__name__}, {type(data).__name__})"
                        raise TypeError(_ITEM_TYPE.format(got=got))
                    _raise_if_cancelled(cancellation)
                    write(unit_id, data)
                _raise_if_cancelled(cancellation)
                writer.close()
                _raise_if_cancelled(cancellation)
            except _AsyncExportCancelled:
                # The scope sees the flag too: it removes the file and raises nothing.
                _abort_quietly(writer)
            except BaseException:
                _abort_quietly(writer)
                raise
    finally:
        _close_iterator(items)


def export_movra(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> None:
    """Write ``document`` as a native text-format file at ``filepath``, atomically."""
    _check_export_arguments(document, resolve_placeholders)
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _export_movra(prepared, filepath, None)


# ---------------------------------------------------------------------------
# Asynchronous export


@inspect.markcoroutinefunction
def export_movra_async(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as a native text-format file on a worker thread.

    The arguments are checked at the call. When the awaiting task is cancelled, the
    worker is told to stop and waited for; ``CancelledError`` is raised once it is
    done, with the target left as it was unless the worker had already replaced it.
    """
    _check_export_arguments(document, resolve_placeholders)
    return _run_export(document, filepath, resolve_placeholders)


async def _run_export(
    document: Structure, filepath: os.PathLike[str] | str, resolve_placeholders: bool
) -> None:
    import asyncio

    cancellation = threading.Event()
    # Only the lazy view is built here; the units are prepared on the worker thread.
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    loop = asyncio.get_running_loop()
    worker = loop.create_task(asyncio.to_thread(_export_movra, prepared, filepath, cancellation))
    try:
        await asyncio.shield(worker)
        return
    except asyncio.CancelledError:
        pass
    cancellation.set()
    await _quiesce_cancelled_worker(worker)
    raise asyncio.CancelledError


async def _quiesce_cancelled_worker(worker: asyncio.Future[Any]) -> None:
    """Wait until ``worker`` is done, absorbing further cancellations; drop its outcome."""
    import asyncio

    while not worker.done():
        try:
            await asyncio.shield(worker)
        except asyncio.CancelledError:
            continue
        except BaseException:
            return
    if not worker.cancelled():
        with contextlib.suppress(BaseException):
            worker.result()


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__, {"asyncio": ("asyncio", None), "secrets": ("secrets", None)}
)
