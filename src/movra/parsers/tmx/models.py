"""Records of the TMX reader: the header record and the parse modes."""

from __future__ import annotations

from movra.compat import StrEnum, record

__all__ = ["HeaderData", "TmxParseMode"]


class TmxParseMode(StrEnum):
    """How much of each unit the reader delivers."""

    FULL = "full"
    """Everything, with texts, inline tags, statuses, metadata, notes and properties."""
    TEXT = "text"
    """The texts only, which reads fastest."""
    TEXT_WITH_STATUS = "text_status"
    """The texts and each unit's status."""


@record
class HeaderData:
    """One TMX header: origin, creation date, languages and document extensions."""

    origin: str
    timestamp: str
    srclang: str
    tgtlang: str
    extensions: dict[str, str]
