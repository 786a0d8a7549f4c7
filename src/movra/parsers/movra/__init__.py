"""Reader of the native text format."""

from movra.parsers.movra.extraction import MovraExtractor

__all__ = ["MovraExtractor"]
