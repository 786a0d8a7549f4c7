"""The CSV table reader: one unit per row, the column layout from the first row.

The file is read as UTF-8 (a leading byte-order mark dropped, decoding strict) by the
standard CSV parser in its default dialect, without sniffing or options; line ends
reach the parser untranslated. The parser's field-size limit is the process-wide one
of the ``csv`` module, so a longer field fails at its row. Nothing is read when a
reader or a stream is made; each stream opens its own handle and closes it when it
ends, fails or is closed.
"""

from __future__ import annotations

import csv
from collections.abc import Generator

from movra.parsers._tabular_extraction import TabularExtractor, TargetExtractRow
from movra.parsers.projection import ExtractItem

__all__ = ["CsvExtractor", "ExtractItem", "TargetExtractRow"]


class CsvExtractor(TabularExtractor):
    """Reads one CSV file as a table of translation units."""

    __slots__ = ()

    _FORMAT = "csv"

    def _rows(self) -> Generator[list[str], None, None]:
        """The rows of the file, parsed from a handle of this pass."""
        with open(self.filepath, encoding="utf-8-sig", newline="") as handle:
            yield from csv.reader(handle)
