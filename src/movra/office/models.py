"""Warning, result and runtime records of the Office roads, and the source and sink types."""

from __future__ import annotations

import os
from typing import BinaryIO

from movra.compat import field, record

__all__ = [
    "DocumentSink",
    "DocumentSource",
    "OfficeExportResult",
    "OfficeRuntimeInfo",
    "OfficeWarning",
]

type DocumentSource = str | os.PathLike[str] | bytes | BinaryIO
"""A package given as a path, its bytes in memory or a readable binary stream."""

type DocumentSink = str | os.PathLike[str] | BinaryIO
"""Where a package goes: a path or a writable binary stream."""


@record(frozen=True)
class OfficeWarning:
    """One non-fatal finding of an Office export."""

    code: str
    message: str
    unit_id: str | None = None
    part: str | None = None
    extensions: dict[str, str] = field(default_factory=dict)


@record(frozen=True)
class OfficeExportResult:
    """What an Office export wrote; ``output_path`` is none for a stream sink."""

    output_path: object
    units_written: int
    warnings: tuple[OfficeWarning, ...] = ()
    source_fingerprint: str = ""
    output_bytes: int = 0


@record(frozen=True)
class OfficeRuntimeInfo:
    """What the worker runtime's metadata says about it."""

    worker_version: str
    protocol_major: int
    protocol_minor: int
    rid: str = ""
    build_commit: str = ""
    openxml_sdk_version: str = ""
    sha256: str = ""
