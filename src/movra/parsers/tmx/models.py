"""Records of the TMX reader: the header record and the parse modes."""

from __future__ import annotations

from movra.compat import StrEnum, record

__all__ = ["HeaderData", "TmxParseMode"]


class TmxParseMode(StrEnum):
    """How much of each unit the reader delivers."""

    FULL = "full"
    TEXT = "text"
    TEXT_WITH_STATUS = "text_status"


@record
class HeaderData:
    """One TMX header: origin, creation date, languages and document extensions."""

    origin: str
    timestamp: str
    srclang: str
    tgtlang: str
    extensions: dict[str, str]
