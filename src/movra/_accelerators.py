"""Status-word classifier: maps a status spelling to a small integer code."""

from __future__ import annotations

from collections.abc import Callable

__all__ = ["STATUS_CODE", "StatusClassifier"]

StatusClassifier = Callable[[str], int]

# 1 approved, 2 reviewed, 3 translated, 4 new, 5 draft, 6 rejected; 0 unrecognised.
_CODES: dict[str, int] = {
    "approved": 1,
    "signed-off": 1,
    "final": 1,
    "reviewed": 2,
    "review": 2,
    "translated": 3,
    "complete": 3,
    "new": 4,
    "draft": 5,
    "notapproved": 5,
    "not-approved": 5,
    "unapproved": 5,
    "rejected": 6,
}


def _status_code_lookup(value: str) -> int:
    if not isinstance(value, str):
        raise TypeError(f"status word must be str, not {type(value).__name__}")
    # Exact, case-sensitive match of the whole text, by its characters alone.
    return _CODES.get(str.__str__(value), 0)


STATUS_CODE: StatusClassifier = _status_code_lookup
