"""The library's own temporary files and folders left behind by a killed process.

A process killed while it writes leaves its atomic-output file beside the target
(".<name>.movra-<random>.tmp") or a spool folder in the system's temporary location
("movra-<purpose>-<random>"). Nothing removes them at exit then; instead the next
write into that folder, or the next spool of the same kind, removes the ones older
than a day that belong to the current user. Each folder and prefix is swept once per
process.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import stat
import threading
import time
from collections.abc import Iterator

from movra.compat import deferred_imports

__all__ = [
    "ATOMIC_MARK",
    "full_spool_error",
    "remove_stale_outputs",
    "spool_directory",
    "spool_space",
]

# What every atomic-output file's random part starts with.
ATOMIC_MARK = "movra-"
_STALE_SECONDS = 24 * 60 * 60
# The random part as the atomic writer and tempfile.mkdtemp draw it: eight characters
# of this alphabet. Names of any other shape are not the library's and stay.
_RANDOM = r"[a-z0-9_]{8}"
_ATOMIC_NAME = re.compile(r"\..+\." + re.escape(ATOMIC_MARK) + _RANDOM + r"\.tmp", re.DOTALL)

_lock = threading.Lock()
_swept: set[tuple[str, str]] = set()


def _first_sweep(kind: str, where: str) -> bool:
    with _lock:
        if (kind, where) in _swept:
            return False
        _swept.add((kind, where))
        return True


def _stale(info: os.stat_result, now: float) -> bool:
    owner = getattr(os, "getuid", None)
    return now - info.st_mtime > _STALE_SECONDS and (owner is None or info.st_uid == owner())


def remove_stale_outputs(directory: str) -> None:
    """Remove this library's atomic-output files in ``directory`` that are over a day old."""
    if not _first_sweep("outputs", os.path.abspath(directory)):
        return
    now = time.time()
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return
    for entry in entries:
        if not _ATOMIC_NAME.fullmatch(entry.name):
            continue
        try:
            info = entry.stat(follow_symlinks=False)
            if stat.S_ISREG(info.st_mode) and _stale(info, now):
                os.unlink(entry.path)
        except OSError:
            continue  # gone already, or not ours to remove


def _untouched(folder: str, now: float) -> bool:
    """Whether nothing in ``folder`` was written to within the last day (a spool in use
    writes to its files, which leaves the folder's own time as it was)."""
    try:
        return all(
            now - child.stat(follow_symlinks=False).st_mtime > _STALE_SECONDS
            for child in os.scandir(folder)
        )
    except OSError:
        return False


# The library's names in each temporary location, with when they were listed: the location
# may hold many thousands of other entries, and every spool kind sweeps it. A listing
# younger than a day misses nothing stale, as whatever came after it is younger still.
_listed: dict[str, tuple[float, list[os.DirEntry[str]]]] = {}


def _candidates(location: str, prefix: str, now: float) -> list[os.DirEntry[str]]:
    mark = ATOMIC_MARK if prefix.startswith(ATOMIC_MARK) else prefix
    listed = None
    if mark == ATOMIC_MARK:
        with _lock:
            kept = _listed.get(location)
        if kept is not None and now - kept[0] <= _STALE_SECONDS:
            listed = kept[1]
    if listed is None:
        try:
            with os.scandir(location) as scan:
                listed = [entry for entry in scan if entry.name.startswith(mark)]
        except OSError:
            return []
        if mark == ATOMIC_MARK:
            with _lock:
                _listed[location] = (now, listed)
    return [entry for entry in listed if entry.name.startswith(prefix)]


def spool_directory(prefix: str) -> str:
    """A new private folder in the temporary location, named ``prefix`` and a random part;
    this library's folders of the same prefix that are over a day old are removed first."""
    import shutil
    import tempfile

    location = tempfile.gettempdir()
    if _first_sweep(prefix, location):
        now = time.time()
        own = re.compile(re.escape(prefix) + _RANDOM)
        for entry in _candidates(location, prefix, now):
            if not own.fullmatch(entry.name):
                continue
            try:
                info = entry.stat(follow_symlinks=False)
            except OSError:
                continue
            if stat.S_ISDIR(info.st_mode) and _stale(info, now) and _untouched(entry.path, now):
                shutil.rmtree(entry.path, ignore_errors=True)
    return tempfile.mkdtemp(prefix=prefix)


def full_spool_error(error: BaseException, path: str) -> OSError | None:
    """The OSError (ENOSPC) naming the spool file ``path`` that ``error`` stands for when it
    is its database refusing to grow on a full file system; None for any other error."""
    import sqlite3

    if isinstance(error, sqlite3.OperationalError) and (
        getattr(error, "sqlite_errorcode", None) == sqlite3.SQLITE_FULL
    ):
        return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
    return None


@contextlib.contextmanager
def spool_space(path: str) -> Iterator[None]:
    """Inside: a full file system under the spool file ``path`` is raised as the OSError
    (ENOSPC) every other write there gives, naming the spool."""
    try:
        yield
    except Exception as error:
        full = full_spool_error(error, path)
        if full is None:
            raise
        raise full from error


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__, {"shutil": ("shutil", None), "tempfile": ("tempfile", None)}
)
