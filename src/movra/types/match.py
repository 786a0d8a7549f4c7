"""The record of one translation-memory or lookup match."""

from __future__ import annotations

from movra.compat import record

__all__ = ["MatchResult"]


@record
class MatchResult:
    """One match: the unit, its score and tier, and the translation offered."""

    unit_id: str
    score: float
    kind: str
    source_equal: bool
    tags_equal: bool
    previous_equal: bool
    next_equal: bool
    translation: str | None = None
    placeholders_reformed: bool = False
    can_apply: bool = False
