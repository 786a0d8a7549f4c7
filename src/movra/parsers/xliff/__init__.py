"""The XLIFF 1.2, 2.0 and 2.1 reader."""

from movra.parsers.xliff.extraction import XliffExtractor

__all__ = ["XliffExtractor"]
