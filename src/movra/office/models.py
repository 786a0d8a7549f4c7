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
    """What was found, such as "office.missing_translation" or "office.extra_translation"."""
    message: str
    """The finding in words."""
    unit_id: str | None = None
    """The unit concerned, or None."""
    part: str | None = None
    """The package part concerned (such as "word/document.xml"), or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further details, name to text."""


@record(frozen=True)
class OfficeExportResult:
    """What an Office export wrote; ``output_path`` is none for a stream sink."""

    output_path: object
    """The path written (a directory of per-locale packages for a document of several
    target locales), or None when the package went to a stream."""
    units_written: int
    """The translated units written into the package."""
    warnings: tuple[OfficeWarning, ...] = ()
    """The export's findings, in the order found."""
    source_fingerprint: str = ""
    """The SHA-256 of the source package, in hexadecimal."""
    output_bytes: int = 0
    """The size of what was written, in bytes."""


@record(frozen=True)
class OfficeRuntimeInfo:
    """What the worker runtime's metadata says about it."""

    worker_version: str
    """The worker's version; "python-fallback" when no worker runtime is installed."""
    protocol_major: int
    """The major version of the protocol the worker speaks; it must be this client's."""
    protocol_minor: int
    """The minor version of that protocol."""
    rid: str = ""
    """The runtime identifier the worker was built for (such as "linux-x64")."""
    build_commit: str = ""
    """The commit the worker was built from."""
    openxml_sdk_version: str = ""
    """The version of the Open XML SDK in the worker."""
    sha256: str = ""
    """The SHA-256 of the worker executable, checked before it is run."""
