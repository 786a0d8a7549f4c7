"""Errors of the Office roads.

    OfficeError
    +-- OfficeRuntimeUnavailable
    +-- OfficeProtocolError
    |   +-- OfficeProtocolVersionError
    +-- OfficeWorkerError
    +-- OfficeTimeoutError
    +-- OfficeCancelledError
    +-- OfficePackageError
    |   +-- OfficeUnsupportedPackageError
    +-- OfficeValidationError
    +-- OfficeReinsertionError

Each is raised with one message, which is its text form.
"""

from __future__ import annotations

__all__ = [
    "OfficeCancelledError",
    "OfficeError",
    "OfficePackageError",
    "OfficeProtocolError",
    "OfficeProtocolVersionError",
    "OfficeReinsertionError",
    "OfficeRuntimeUnavailable",
    "OfficeTimeoutError",
    "OfficeUnsupportedPackageError",
    "OfficeValidationError",
    "OfficeWorkerError",
]


class OfficeError(Exception):
    """Any failure of an Office operation."""


class OfficeRuntimeUnavailable(OfficeError):
    """The external Office worker cannot be used."""


class OfficeProtocolError(OfficeError):
    """The traffic with the Office worker is invalid."""


class OfficeProtocolVersionError(OfficeProtocolError):
    """The worker runtime speaks another protocol major version."""


class OfficeWorkerError(OfficeError):
    """The Office worker failed, vanished or reported an error."""


class OfficeTimeoutError(OfficeError):
    """A time-out of the Office worker expired."""


class OfficeCancelledError(OfficeError):
    """Defined for callers; no operation raises it."""


class OfficePackageError(OfficeError):
    """An input package is unsafe or invalid."""


class OfficeUnsupportedPackageError(OfficePackageError):
    """A readable package of a kind that is not supported."""


class OfficeValidationError(OfficeError):
    """A package an export has just written fails its check."""


class OfficeReinsertionError(OfficeError):
    """Translations cannot be written back."""
