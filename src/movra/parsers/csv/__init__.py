"""The CSV table reader."""

from movra.parsers.csv.extraction import CsvExtractor

__all__ = ["CsvExtractor"]
