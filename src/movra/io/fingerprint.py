"""The fingerprint a unit keeps of the file it was read from, and the check made with it."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports

if TYPE_CHECKING:
    import hashlib  # noqa: F401 - bound at the first digest

FINGERPRINT_KEY = "source_fingerprint"

_CHUNK_BYTES = 1 << 20
_CHANGED = (
    "{label} unit {unit_id!r} was read from a different source: {path!r} is not the file "
    "its extensions['source_fingerprint'] names"
)


def file_fingerprint(path: str | os.PathLike[str]) -> str:
    """'sha256:' and the lower-case hexadecimal SHA-256 digest of the file's bytes."""
    global hashlib
    if "hashlib" not in globals():
        import hashlib  # bound as this module's name, where it can be replaced
    digest = hashlib.sha256()
    with Path(path).open("rb") as stream:
        while chunk := stream.read(_CHUNK_BYTES):
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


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
