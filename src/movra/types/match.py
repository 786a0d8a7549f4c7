"""The record of one translation-memory or lookup match."""

from __future__ import annotations

from movra.compat import record

__all__ = ["MatchResult"]


@record
class MatchResult:
    """One match: the unit, its score and tier, and the translation offered."""

    unit_id: str
    """The key of the matched unit."""
    score: float
    """The similarity of the query to the matched source, from 0.0 to 1.0; 1.0 for an
    "ice" match."""
    kind: str
    """The tier of the match, "ice" (in-context exact, where source, tags and the
    neighbouring units agree as asked), "exact" (the same source) or "fuzzy"."""
    source_equal: bool
    """The matched source equals the query's, compared in the normalized form the
    producer matches on."""
    tags_equal: bool
    """The matched unit's inline tags agree with the query's (True when tags are not
    compared)."""
    previous_equal: bool
    """The unit before agrees with the query's (True when context is not compared)."""
    next_equal: bool
    """The unit after agrees with the query's (True when context is not compared)."""
    translation: str | None = None
    """The translation offered, its placeholders re-formed to those of the query where
    they differ; None when the match has none."""
    placeholders_reformed: bool = False
    """The translation's placeholders were re-formed to the query's."""
    can_apply: bool = False
    """The translation may be applied as it stands, as there is one and the tags agree.
    Results are ranked by (``can_apply``, ``score``), highest first."""
