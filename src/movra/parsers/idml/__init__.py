"""The IDML package reader."""

from movra.parsers.idml.extraction import IdmlExtractor

__all__ = ["IdmlExtractor"]
