"""The record of one translation-memory or lookup match."""

from __future__ import annotations

from movra.compat import BOOL, FLOAT, STR, Field, make_record, optional

__all__ = ["MatchResult"]

MatchResult = make_record(
    "MatchResult",
    __name__,
    [
        Field("unit_id", STR),
        Field("score", FLOAT),
        Field("kind", STR),
        Field("source_equal", BOOL),
        Field("tags_equal", BOOL),
        Field("previous_equal", BOOL),
        Field("next_equal", BOOL),
        Field("translation", optional(STR), None),
        Field("placeholders_reformed", BOOL, False),
        Field("can_apply", BOOL, False),
    ],
    doc="One match: the unit, its score and tier, and the translation offered.",
)
