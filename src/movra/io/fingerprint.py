"""The fingerprint a unit keeps of the file it was read from, and the check made with it."""

from __future__ import annotations

import os
import time
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports

if TYPE_CHECKING:
    import hashlib  # noqa: F401 - bound at the first digest

FINGERPRINT_KEY = "source_fingerprint"

_CHUNK_BYTES = 1 << 20
# A file whose status changed this long before its digest was taken: any later change
# to its bytes gives it another status (its change time moves on).
_SETTLED_NS = 2_000_000_000
_CHANGED = (
    "{label} unit {unit_id!r} was read from a different source: {path!r} is not the file "
    "its extensions['source_fingerprint'] names"
)


# The status of the file last fingerprinted while settled, and its fingerprint.
_last_settled: tuple[tuple[int, int, int, int, int], str] | None = None


def _status(status: os.stat_result) -> tuple[int, int, int, int, int]:
    return (
        status.st_dev,
        status.st_ino,
        status.st_size,
        status.st_mtime_ns,
        status.st_ctime_ns,
    )


def file_fingerprint(path: str | os.PathLike[str]) -> str:
    """'sha256:' and the lower-case hexadecimal SHA-256 digest of the file's bytes."""
    global _last_settled, hashlib
    if "hashlib" not in globals():
        import hashlib  # bound as this module's name, where it can be replaced
    digest = hashlib.sha256()
    with Path(path).open("rb") as stream:
        started = time.time_ns()
        before = _status(os.fstat(stream.fileno()))
        while chunk := stream.read(_CHUNK_BYTES):
            digest.update(chunk)
        after = _status(os.fstat(stream.fileno()))
    fingerprint = "sha256:" + digest.hexdigest()
    if before == after and 0 < before[4] and max(before[3], before[4]) < started - _SETTLED_NS:
        _last_settled = (before, fingerprint)
    return fingerprint


def known_fingerprint(path: str | os.PathLike[str]) -> str:
    """`file_fingerprint` of the file, taken again only when the last one taken of a
    settled file is not of this file with its present status."""
    last = _last_settled
    if last is not None and _status(os.stat(path)) == last[0]:
        return last[1]
    return file_fingerprint(path)


def check_same_source(
    extensions: Mapping[str, Any],
    fingerprint: str,
    *,
    label: str,
    unit_id: str,
    path: str | os.PathLike[str],
) -> None:
    """Refuse a unit whose recorded source is not the file about to be written into."""
    expected = extensions.get(FINGERPRINT_KEY)
    if isinstance(expected, str) and expected and expected != fingerprint:
        raise ValueError(_CHANGED.format(label=label, unit_id=unit_id, path=os.fspath(path)))


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"hashlib": ("hashlib", None)})
