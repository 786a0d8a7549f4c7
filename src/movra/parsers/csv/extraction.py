"""The CSV table reader: one unit per row, the column layout from the first row.

The file is read as UTF-8 (a leading byte-order mark dropped, decoding strict) by the
standard CSV parser in its default dialect, without sniffing or options; line ends
reach the parser untranslated. A quoted field still open at the end of the file is an
error naming the file and the line where it opened, never a field that swallows the rest of the
file. The parser's field-size limit is the process-wide one of the ``csv`` module, so a
longer field fails at its line. Nothing is read when a reader or a stream is made;
each stream opens its own handle and closes it when it ends, fails or is closed.
"""

from __future__ import annotations

from collections.abc import Generator, Iterator
from typing import TextIO

from movra.compat import deferred_imports
from movra.io.input_errors import named_input_errors
from movra.parsers._tabular_extraction import TabularExtractor, TargetExtractRow
from movra.parsers.projection import ExtractItem

__all__ = ["CsvExtractor", "ExtractItem", "TargetExtractRow"]

_QUOTE_NOT_CLOSED = "CSV quoted field opened on line {line} is not closed"
_FIELD_TOO_LARGE = "CSV field on line {line} is larger than the field size limit ({limit})"
_PARSE_ERROR = "CSV line {line} cannot be read: {cause}"


class _Lines:
    """The lines of a handle, keeping those of the record being read."""

    __slots__ = ("_handle", "record", "ended")

    def __init__(self, handle: TextIO) -> None:
        self._handle = handle
        self.record: list[str] = []
        self.ended = False

    def __iter__(self) -> Iterator[str]:
        return self

    def __next__(self) -> str:
        line = self._handle.readline()
        if not line:
            self.ended = True
            raise StopIteration
        self.record.append(line)
        return line


def _open_quote_line(lines: list[str]) -> int:
    """The 0-based index of the line where a quoted field opens and never closes, or -1."""
    quoted = False
    field_start = True
    opened = -1
    for number, line in enumerate(lines):
        index = 0
        size = len(line)
        while index < size:
            char = line[index]
            if quoted:
                if char == '"':
                    if index + 1 < size and line[index + 1] == '"':
                        index += 1
                    else:
                        quoted = False
            elif char == '"' and field_start:
                quoted = True
                opened = number
            field_start = not quoted and char in ",\r\n"
            index += 1
    return opened if quoted else -1


class CsvExtractor(TabularExtractor):
    """Reads one CSV file as a table of translation units."""

    __slots__ = ("_handle",)

    _FORMAT = "csv"

    def bytes_read(self) -> int:
        """Bytes of the file taken in by the open pass (read ahead in blocks); 0 when none
        is open."""
        handle = getattr(self, "_handle", None)
        if handle is None or handle.closed:
            return 0
        return int(handle.buffer.tell())

    def _rows(self) -> Generator[list[str], None, None]:
        """The rows of the file, parsed from a handle of this pass."""
        import csv

        path = self.filepath
        with (
            named_input_errors(path, "CSV"),
            open(path, encoding="utf-8-sig", newline="") as handle,
        ):
            self._handle = handle
            lines = _Lines(handle)
            reader = csv.reader(lines)
            record = lines.record
            while True:
                first_line = reader.line_num + 1
                record.clear()
                try:
                    row = next(reader)
                except StopIteration:
                    return
                except csv.Error as error:
                    if "field larger than field limit" in str(error):
                        message = _FIELD_TOO_LARGE.format(
                            line=reader.line_num, limit=csv.field_size_limit()
                        )
                    else:
                        message = _PARSE_ERROR.format(line=reader.line_num, cause=error)
                    raise ValueError(f"{path}: {message}") from error
                if lines.ended:
                    opened = _open_quote_line(record)
                    if opened >= 0:
                        line = first_line + opened
                        raise ValueError(f"{path}: " + _QUOTE_NOT_CLOSED.format(line=line))
                yield row


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "csv": ("csv", None),
    },
)
