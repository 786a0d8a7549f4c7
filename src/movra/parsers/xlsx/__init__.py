"""The XLSX reader."""

from movra.parsers.xlsx.extraction import XlsxExtractor

__all__ = ["XlsxExtractor"]
