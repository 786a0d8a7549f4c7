"""A streaming reader of XLSX worksheets: open, sheet names, sheet by name, rows, close.

Each member is decompressed by `zipfile` and fed in 64 KiB chunks to the safe feed
parser of `movra.parsers.tmx.xml_utils`, whose target builds one row at a time, so a
sheet of any length is read in flat memory; only the shared-string table (bounded by the
package preflight) is held whole.

Rows are presented as the worksheet XML holds them, which is also how XLSX regeneration
reads them: one row per ``row`` element of ``sheetData``, in document order, none made
up for row numbers the sheet skips; each cell at the column its reference names (its
position in the row when the reference has no letters), None for the columns between
cells, and the row ends at its last cell. Values: text for shared, inline and formula
strings and for errors, a bool for booleans, an int for a number stored as an integer
literal and a float otherwise, a date, time, datetime or timedelta for a number under a
date or time format (a date for a whole serial under a format without a time part), and
the cached value of a formula (never evaluated). ``_xHHHH_`` escapes in texts are
decoded, a lone surrogate to U+FFFD; phonetic guides (``rPh``) are no cell text.

Parts are found through the workbook relationships, else by their conventional names,
and part names compare case-insensitively, as in any OPC package; the Strict namespaces
read as the transitional ones. Every failure to read the package or a part is a
ValueError naming it; OS errors stay OSError.
"""

from __future__ import annotations

import contextlib
import datetime
import os
import posixpath
import re
import sys
import zlib
from collections.abc import Callable, Generator, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports
from movra.parsers.tmx.xml_utils import feed_parser_safe, namespace_name_refused
from movra.tabular import column_reference_to_index

if TYPE_CHECKING:
    import zipfile

__all__ = [
    "CellValue",
    "Sheet",
    "SparseRow",
    "Workbook",
    "cell_text",
    "check_not_ole",
    "open_workbook",
]

CellValue = Any

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
OFFICE_REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
STRICT_SHEET_NS = "http://purl.oclc.org/ooxml/spreadsheetml/main"
STRICT_OFFICE_REL_NS = "http://purl.oclc.org/ooxml/officeDocument/relationships"

_WORKBOOK = "xl/workbook.xml"
_RELATIONSHIPS = "xl/_rels/workbook.xml.rels"
_STYLES = "xl/styles.xml"
_SHARED_STRINGS = "xl/sharedStrings.xml"

# A compound file (an encrypted workbook, a legacy .xls) starts with this.
_OLE_SIGNATURE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"

_MAX_WORKBOOK_XML_BYTES = 16777216
_MAX_RELATIONSHIPS_XML_BYTES = 16777216
_MAX_STYLES_XML_BYTES = 16777216
_MAX_WORKSHEET_XML_BYTES = 536870912
_MAX_SHARED_STRINGS_XML_BYTES = 536870912
_MAX_ROW_COLUMNS = 16384
_MAX_ROWS = 1048576
# The table is held in memory: its entries are bounded as XLSX regeneration bounds them.
_MAX_SHARED_STRINGS = 10000000

_CHUNK_BYTES = 65536


def _dates() -> Any:
    # Imported at first use: importing openpyxl reads the system's MIME table.
    import openpyxl.utils.datetime as dates

    return dates


def _tags(local: str) -> frozenset[str]:
    """The element in the transitional and in the Strict SpreadsheetML namespace."""
    return frozenset(("{" + SHEET_NS + "}" + local, "{" + STRICT_SHEET_NS + "}" + local))


_TAG_WORKBOOK = _tags("workbook")
_TAG_SHEET = _tags("sheet")
_TAG_ROW = _tags("row")
_TAG_C = _tags("c")
_TAG_T = _tags("t")
_TAG_V = _tags("v")
_TAG_IS = _tags("is")
_TAG_SI = _tags("si")
_TAG_RPH = _tags("rPh")
_TAG_WORKBOOK_PR = _tags("workbookPr")
_TAG_NUM_FMT = _tags("numFmt")
_TAG_CELL_XFS = _tags("cellXfs")
_TAG_XF = _tags("xf")
_TAG_RELATIONSHIP = "{" + PACKAGE_REL_NS + "}Relationship"
_ATTR_REL_IDS = ("{" + OFFICE_REL_NS + "}id", "{" + STRICT_OFFICE_REL_NS + "}id")
_SHARED_STRINGS_TYPE = "/sharedStrings"
_STYLES_TYPE = "/styles"

_MISSING_MEMBER = "XLSX package is missing required member: {name}"
_MEMBER_TOO_LARGE = "{label} exceeds its decompression limit"
_SHEET_UNRESOLVED = "XLSX sheet {name!r} does not resolve"
_RELATIONSHIP_MISSING = "XLSX worksheet relationship is missing"
_RELATIONSHIP_EXTERNAL = "external XLSX worksheet relationships are not supported"
_RELATIONSHIP_ESCAPES = "XLSX worksheet relationship escapes the workbook directory: {target!r}"
_RELATIONSHIP_MISSING_MEMBER = "XLSX worksheet relationship resolves to a missing member: {name!r}"
_RELATIONSHIP_UNRESOLVED = "XLSX worksheet relationship {rid!r} does not resolve"
_WORKSHEET_TOO_LARGE = "XLSX worksheet exceeds its decompression limit: {name}"
_TOO_MANY_SHARED_STRINGS = "XLSX sharedStrings.xml has more than {limit} entries"
_SHARED_STRINGS_TOO_LARGE = "XLSX shared strings exceed their decompression limit"
_SHARED_STRING_UNRESOLVED = "XLSX shared-string index {index} does not resolve"
_TOO_MANY_ROWS = "XLSX sheet has more than {limit} rows"
_NOT_A_WORKBOOK = "XLSX workbook.xml is not a SpreadsheetML workbook"
_PACKAGE_UNREADABLE = "XLSX package cannot be read: {cause}"
_PART_UNREADABLE = "XLSX part {name} cannot be read: {cause}"
_OLE_WORKBOOK = (
    "XLSX workbook is an OLE compound file: password-protected, or a legacy .xls workbook;"
    " neither is supported"
)


def _read_errors() -> tuple[type[BaseException], ...]:
    """What zipfile, zlib and lxml raise for a damaged package or part.

    A module not loaded raised nothing, and is not imported: a read closed at interpreter
    exit can import nothing. Not kept: a module loaded later raises its own."""
    errors: list[type[BaseException]] = [zlib.error, NotImplementedError, EOFError, RuntimeError]
    zipfile = sys.modules.get("zipfile")
    if zipfile is not None:
        errors += (zipfile.BadZipFile, zipfile.LargeZipFile)
    lxml = sys.modules.get("lxml.etree")
    if lxml is not None:
        errors.append(lxml.LxmlError)
    return tuple(errors)


_TOO_MANY_CELLS = f"XLSX row has more than {_MAX_ROW_COLUMNS} cells"
_COLUMN_OUT_OF_RANGE = f"XLSX cell column exceeds the {_MAX_ROW_COLUMNS}-column worksheet limit"
_DUPLICATE_COLUMN = "XLSX row contains duplicate cell column {letters}"

_ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")
_SURROGATE = re.compile("[\ud800-\udfff]")
_INTEGER = re.compile(r"[+-]?[0-9]+")
_TRUE = frozenset(("1", "true"))
_FALSE = frozenset(("0", "false"))
_ABSENT = object()

# A row whose cells leave a gap of more than this many columns keeps only the cells it
# holds; the native scanner follows the same rule.
_SPARSE_GAP = 64


class SparseRow(Sequence[Any]):
    """A row that keeps only the cells it holds: as long as its last cell reaches, every
    other position reads as ``fill``. Equal to the list of the same cells."""

    __slots__ = ("_width", "_cells", "_fill")

    def __init__(self, width: int, cells: dict[int, Any], fill: Any = "") -> None:
        self._width = width
        self._cells = cells
        self._fill = fill

    def __len__(self) -> int:
        return self._width

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return [self[position] for position in range(*index.indices(self._width))]
        position = index + self._width if index < 0 else index
        if not 0 <= position < self._width:
            raise IndexError("row index out of range")
        return self._cells.get(position, self._fill)

    def __iter__(self) -> Iterator[Any]:
        get = self._cells.get
        fill = self._fill
        return (get(position, fill) for position in range(self._width))

    def __eq__(self, other: object) -> bool:
        if isinstance(other, SparseRow):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other, strict=True))
        if isinstance(other, list):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other, strict=True))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"SparseRow({self._width}, {self._cells!r})"

    @property
    def cells(self) -> dict[int, Any]:
        """The cells the row holds, by 0-based column."""
        return self._cells

    def map(self, function: Callable[[Any], Any], fill: Any) -> SparseRow:
        """A row of the same width holding ``function`` of each held cell."""
        return SparseRow(
            self._width, {column: function(value) for column, value in self._cells.items()}, fill
        )


def _decode_escapes(text: str) -> str:
    """Text with its ``_xHHHH_`` escapes decoded (``_x005F_`` gives the underscore).

    Escapes are UTF-16 code units: two that form a surrogate pair give one character,
    a surrogate without its partner gives U+FFFD.
    """
    if "_x" not in text:
        return text
    decoded = _ESCAPE.sub(lambda match: chr(int(match.group(1), 16)), text)
    if _SURROGATE.search(decoded) is None:
        return decoded
    return decoded.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def check_not_ole(path: os.PathLike[str] | str) -> None:
    """Refuse a file that is an OLE compound file rather than a ZIP package."""
    with open(path, "rb") as stream:
        if stream.read(len(_OLE_SIGNATURE)) == _OLE_SIGNATURE:
            raise ValueError(f"{os.fspath(path)}: {_OLE_WORKBOOK}")


@contextlib.contextmanager
def reading_package(path: os.PathLike[str] | str) -> Iterator[None]:
    """Turns a failure to read the ZIP package at ``path`` into a ValueError naming it;
    OS errors pass."""
    from movra.io.zip_entries import is_zip_damage

    try:
        yield
    except Exception as error:
        if not isinstance(error, _read_errors()) and not is_zip_damage(error):
            raise
        message = _PACKAGE_UNREADABLE.format(cause=error)
        raise ValueError(f"{os.fspath(path)}: {message}") from error


@contextlib.contextmanager
def naming_workbook(path: os.PathLike[str] | str) -> Iterator[None]:
    """Inside: an error reading the workbook at ``path`` names it. Damage of the ZIP
    archive is the error of a damaged package; a plain ValueError gets the path first and
    keeps its cause; any other error passes."""
    try:
        yield
    except Exception as error:
        from movra.io.zip_entries import DamagedZipError, is_zip_damage

        name = os.fspath(path)
        if is_zip_damage(error):
            message = _PACKAGE_UNREADABLE.format(cause=error)
            raise DamagedZipError(f"{name}: {message}") from error
        if type(error) is not ValueError or str(error).startswith(name + ": "):
            raise
        raise ValueError(f"{name}: {error}") from error.__cause__


def open_package(source: Any) -> zipfile.ZipFile:
    """The ZIP package of ``source`` (a path or a binary stream), open for reading.

    A member name written with backslashes, as some writers do, is known by its
    forward-slash form, which the name checks then judge.
    """
    import zipfile

    archive = zipfile.ZipFile(source)
    if any("\\" in info.filename for info in archive.filelist):
        for info in archive.filelist:
            info.filename = info.filename.replace("\\", "/")
        names: dict[str, zipfile.ZipInfo] = {}
        for info in archive.filelist:
            # A name that occurs twice stays found under its first record; the package
            # checks refuse the repeat.
            names.setdefault(info.filename, info)
        archive.NameToInfo = names
    return archive


@contextlib.contextmanager
def _reading(name: str) -> Iterator[None]:
    """Turns a failure to inflate or parse the part ``name`` into a ValueError: the
    parser's own words for a syntax error, without the name of the text it parsed."""
    try:
        yield
    except _read_errors() as error:
        cause = getattr(error, "msg", None) or error
        raise ValueError(_PART_UNREADABLE.format(name=name, cause=cause)) from error


def refuse_namespace_names(declared: list[tuple[str, str]], name: str) -> None:
    """Refuses the part ``name`` when one of the namespace names ``declared`` there, by
    prefix, is no URI, as the Python reader's parser refuses it."""
    for prefix, uri in declared:
        refused = namespace_name_refused(prefix, uri)
        if refused is not None:
            raise ValueError(_PART_UNREADABLE.format(name=name, cause=refused))


def cell_text(value: CellValue) -> str:
    """A cell value as text: "" for an empty cell, else the value's standard string form."""
    if value.__class__ is str:
        return value  # type: ignore[no-any-return]
    if value is None:
        return ""
    return str(value)


def _column_letters(index: int) -> str:
    letters = ""
    number = index + 1
    while number:
        number, digit = divmod(number - 1, 26)
        letters = chr(65 + digit) + letters
    return letters


def _reference_column(reference: str, position: int, cache: dict[str, int]) -> int:
    """The 0-based column a cell reference names, or ``position`` when it has no letters."""
    letters = reference.rstrip("0123456789")
    cached = cache.get(letters)
    if cached is not None:
        return cached
    end = 0
    while end < len(reference) and reference[end].isalpha():
        end += 1
    if not end:
        return position
    prefix = reference[:end]
    column = column_reference_to_index(prefix)
    if prefix == letters:
        cache[letters] = column
    return column


def _read_member(archive: zipfile.ZipFile, info: zipfile.ZipInfo, limit: int, label: str) -> bytes:
    if info.file_size > limit:
        raise ValueError(_MEMBER_TOO_LARGE.format(label=label))
    with archive.open(info) as stream:
        data = stream.read(limit + 1)
    if len(data) > limit:
        raise ValueError(_MEMBER_TOO_LARGE.format(label=label))
    return data


class _Readable(Protocol):
    def read(self, size: int, /) -> bytes: ...


def _feed(stream: _Readable, target: Any, tail: bytearray | None = None) -> Iterator[None]:
    """Feed ``stream`` to a parser with ``target`` in chunks; yields after each chunk.

    With ``tail``, the last bytes of the stream (at least one chunk's) are kept there.
    """
    parser = feed_parser_safe(target)
    while True:
        chunk = stream.read(_CHUNK_BYTES)
        if not chunk:
            break
        if tail is not None:
            del tail[: max(0, len(tail) + len(chunk) - 2 * _CHUNK_BYTES)]
            tail += chunk
        parser.feed(chunk)
        yield
    parser.close()
    yield


# What may follow the root element: white space, comments, processing instructions.
_EPILOG_ITEM = re.compile(rb"(?:\s+|<!--(?:(?!-->).)*-->|<\?(?:(?!\?>).)*\?>)\Z", re.DOTALL)


def _root_end(root: str) -> re.Pattern[bytes]:
    """The end of a root element of local name ``root``: its end tag, or an empty element."""
    name = re.escape(root.encode())
    return re.compile(
        rb"(?:</(?:[^\s<>/:]+:)?" + name + rb"\s*|<(?:[^\s<>/:]+:)?" + name + rb"(?:\s[^<>]*)?/)>\Z"
    )


def _check_epilog(tail: bytes, member: str, nested: bool, root: str) -> None:
    """Refuses markup or text after the root element of a worksheet part (the XML parser
    lets it pass after a namespace it warns about). ``nested``: the root had children;
    ``root``: the root's local name."""
    if b"\0" in tail:
        # UTF-16, which ends on a whole code unit; the NUL bytes tell the byte order.
        tail = tail[len(tail) % 2 :]
        little = tail[1::2].count(0) > tail[0::2].count(0)
        tail = tail.decode("utf-16-le" if little else "utf-16-be", "replace").encode()
    end = len(tail)
    while end:
        found = _EPILOG_ITEM.search(tail, 0, end)
        if found is None:
            break
        end = found.start()
    root_pattern = _root_end(root)
    root_end = root_pattern.search(tail, 0, end)
    if root_end is not None and not nested and root_end.group().startswith(b"</"):
        # An end tag after a root with no children: the root itself may have been empty.
        before = tail.rfind(b"<", 0, root_end.start())
        if before >= 0 and root_pattern.match(tail, before, tail.find(b">", before) + 1):
            root_end = None
    if root_end is None:
        raise ValueError(
            _PART_UNREADABLE.format(name=member, cause="content after the root element")
        )


def _parse_whole(data: bytes, target: Any) -> None:
    parser = feed_parser_safe(target)
    parser.feed(data)
    parser.close()


class _Collector:
    """Base of the small targets: ignores what it is not asked for."""

    def start(self, tag: str, attrib: Any) -> None:
        pass

    def end(self, tag: str) -> None:
        pass

    def data(self, text: str) -> None:
        pass

    def close(self) -> None:
        pass


class _WorkbookTarget(_Collector):
    def __init__(self) -> None:
        self.sheets: list[tuple[str, str]] = []
        self.date1904 = False
        self._root_seen = False

    def start(self, tag: str, attrib: Any) -> None:
        if not self._root_seen:
            self._root_seen = True
            if tag not in _TAG_WORKBOOK:
                raise ValueError(_NOT_A_WORKBOOK)
        if tag in _TAG_SHEET:
            rid = ""
            for name in _ATTR_REL_IDS:
                rid = attrib.get(name, "")
                if rid:
                    break
            self.sheets.append((attrib.get("name", ""), rid))
        elif tag in _TAG_WORKBOOK_PR:
            self.date1904 = attrib.get("date1904", "").strip().lower() in _TRUE


class _RelationshipsTarget(_Collector):
    def __init__(self) -> None:
        self.relationships: dict[str, tuple[str | None, str]] = {}
        self.types: list[tuple[str, str | None, str]] = []
        self._depth = 0

    def start(self, tag: str, attrib: Any) -> None:
        self._depth += 1
        if self._depth == 2 and tag == _TAG_RELATIONSHIP:
            rid = attrib.get("Id")
            target, mode = attrib.get("Target"), attrib.get("TargetMode", "")
            self.types.append((attrib.get("Type", ""), target, mode))
            if rid is not None and rid not in self.relationships:
                self.relationships[rid] = (target, mode)

    def end(self, tag: str) -> None:
        self._depth -= 1


class _StylesTarget(_Collector):
    """The cell formats (``cellXfs``) whose number format shows a date, time or duration."""

    def __init__(self) -> None:
        self.custom: dict[int, str] = {}
        self.cell_formats: list[int] = []
        self._in_cell_xfs = 0

    def start(self, tag: str, attrib: Any) -> None:
        if tag in _TAG_NUM_FMT:
            try:
                self.custom[int(attrib.get("numFmtId", ""))] = attrib.get("formatCode", "")
            except ValueError:
                pass
        elif tag in _TAG_CELL_XFS:
            self._in_cell_xfs += 1
        elif tag in _TAG_XF and self._in_cell_xfs:
            try:
                self.cell_formats.append(int(attrib.get("numFmtId", "0")))
            except ValueError:
                self.cell_formats.append(0)

    def end(self, tag: str) -> None:
        if tag in _TAG_CELL_XFS:
            self._in_cell_xfs -= 1

    def styles(self) -> _Styles:
        from openpyxl.styles.numbers import (
            BUILTIN_FORMATS,
            is_date_format,
            is_datetime,
            is_timedelta_format,
        )

        dates: set[int] = set()
        date_only: set[int] = set()
        time_only: set[int] = set()
        durations: set[int] = set()
        for index, number_format in enumerate(self.cell_formats):
            code = self.custom.get(number_format)
            if code is None:
                code = BUILTIN_FORMATS.get(number_format)
            if code is not None:
                # Format codes are read without regard to case: "YYYY" is "yyyy".
                code = code.lower()
            if is_date_format(code):
                dates.add(index)
                shows = is_datetime(code)
                if shows == "date":
                    date_only.add(index)
                elif shows == "time" and not is_timedelta_format(code):
                    time_only.add(index)
            if is_timedelta_format(code):
                durations.add(index)
        return _Styles(
            frozenset(dates), frozenset(date_only), frozenset(durations), frozenset(time_only)
        )


class _Styles:
    """The cell-format indexes that show a date or time, a date alone, a duration, or a
    time of day alone."""

    __slots__ = ("dates", "date_only", "durations", "time_only")

    def __init__(
        self,
        dates: frozenset[int],
        date_only: frozenset[int],
        durations: frozenset[int],
        time_only: frozenset[int] = frozenset(),
    ) -> None:
        self.dates = dates
        self.date_only = date_only
        self.durations = durations
        self.time_only = time_only


_NO_STYLES = _Styles(frozenset(), frozenset(), frozenset())


class _SharedStringsTarget(_Collector):
    """Each ``si`` item flattened: the text of every ``t`` below it but phonetic guides."""

    def __init__(self) -> None:
        self.strings: list[str] = []
        self._parts: list[str] = []
        self._text = 0
        self._phonetic = 0
        self._in_item = False
        self._depth = 0
        # Whether the root element had a child, and its local name (for the epilog check).
        self.nested = False
        self.root = ""

    def start(self, tag: str, attrib: Any) -> None:
        self._depth += 1
        if self._depth > 1:
            self.nested = True
        else:
            self.root = tag.rpartition("}")[2]
        if tag in _TAG_T:
            self._text += 1
        elif tag in _TAG_RPH:
            self._phonetic += 1
        elif tag in _TAG_SI:
            self._in_item = True
            self._parts = []

    def end(self, tag: str) -> None:
        self._depth -= 1
        if tag in _TAG_T:
            self._text -= 1
        elif tag in _TAG_RPH:
            self._phonetic -= 1
        elif tag in _TAG_SI:
            if len(self.strings) >= _MAX_SHARED_STRINGS:
                raise ValueError(_TOO_MANY_SHARED_STRINGS.format(limit=_MAX_SHARED_STRINGS))
            self.strings.append(_decode_escapes("".join(self._parts)))
            self._in_item = False

    def data(self, text: str) -> None:
        if self._text and self._in_item and not self._phonetic:
            self._parts.append(text)


class _SheetTarget:
    """Builds the rows of a worksheet, one list of cell values per ``row`` of ``sheetData``."""

    def __init__(
        self,
        rows: list[list[CellValue]],
        shared_strings: list[str],
        styles: _Styles,
        epoch: Any,
    ) -> None:
        self._rows = rows
        self._shared = shared_strings
        self._styles = styles
        self._epoch = epoch
        self._columns: dict[str, int] = {}
        self._depth = 0
        self._sheet_data_depths: list[int] = []
        self._row_depth = 0
        self._row_count = 0
        self._row: list[CellValue] = []
        # The cells of a row with a wide gap, by column; None while the row is a list.
        self._cells: dict[int, CellValue] | None = None
        self._cell_count = 0
        self._last_column = -1
        self._next_column = 0
        self._cell_depth = 0
        self._cell_column = 0
        self._cell_type = ""
        self._cell_style = ""
        self._value: list[str] | None = None
        self._value_seen = False
        self._in_value = False
        self._text_depth = 0
        self._phonetic_depth = 0
        self._texts: list[str] = []
        self._nested = False
        self._root = ""

    @property
    def nested(self) -> bool:
        """Whether the root element had a child."""
        return self._nested

    @property
    def root(self) -> str:
        """The local name of the root element."""
        return self._root

    def start(self, tag: str, attrib: Any) -> None:
        depth = self._depth = self._depth + 1
        if depth > 1:
            self._nested = True
        else:
            self._root = tag.rpartition("}")[2]
        if self._cell_depth:
            if tag in _TAG_T:
                self._text_depth += 1
            elif tag in _TAG_RPH:
                self._phonetic_depth += 1
            elif tag in _TAG_IS:
                pass
            elif (
                depth == self._cell_depth + 1
                and not self._value_seen
                and (tag in _TAG_V or _is_local(tag, "v"))
            ):
                self._value_seen = True
                self._in_value = True
                self._value = []
            return
        if self._row_depth:
            if depth == self._row_depth + 1 and tag in _TAG_C:
                self._start_cell(attrib)
            return
        if tag in _TAG_ROW:
            depths = self._sheet_data_depths
            if depths and depths[-1] == depth - 1:
                if self._row_count >= _MAX_ROWS:
                    raise ValueError(_TOO_MANY_ROWS.format(limit=_MAX_ROWS))
                self._row_count += 1
                self._row_depth = depth
                self._row = []
                self._cells = None
                self._cell_count = 0
                self._last_column = -1
                self._next_column = 0
        elif _is_local(tag, "sheetData"):
            self._sheet_data_depths.append(depth)

    def _start_cell(self, attrib: Any) -> None:
        position = self._cell_count
        if position >= _MAX_ROW_COLUMNS:
            raise ValueError(_TOO_MANY_CELLS)
        self._cell_count = position + 1
        reference = attrib.get("r")
        # A cell without a reference takes the column after the previous cell.
        following = self._next_column
        column = (
            following if not reference else _reference_column(reference, following, self._columns)
        )
        if column >= _MAX_ROW_COLUMNS:
            raise ValueError(_COLUMN_OUT_OF_RANGE)
        self._next_column = column + 1
        self._cell_column = column
        self._cell_type = attrib.get("t", "")
        self._cell_style = attrib.get("s", "")
        self._cell_depth = self._depth
        self._value = None
        self._value_seen = False
        self._in_value = False
        self._text_depth = 0
        self._phonetic_depth = 0
        self._texts = []

    def end(self, tag: str) -> None:
        depth = self._depth
        self._depth = depth - 1
        if self._cell_depth:
            if depth == self._cell_depth:
                self._cell_depth = 0
                self._place(self._cell_value())
            elif tag in _TAG_T:
                self._text_depth -= 1
            elif tag in _TAG_RPH:
                self._phonetic_depth -= 1
            elif self._in_value and depth == self._cell_depth + 1:
                self._in_value = False
            return
        if self._row_depth:
            if depth == self._row_depth:
                self._row_depth = 0
                cells = self._cells
                if cells is not None:
                    self._cells = None
                    self._rows.append(SparseRow(self._last_column + 1, cells, None))  # type: ignore[arg-type]
                    return
                row = self._row
                if len(row) != self._cell_count:
                    row = [None if value is _ABSENT else value for value in row]
                self._rows.append(row)
            return
        depths = self._sheet_data_depths
        if depths and depths[-1] == depth:
            depths.pop()

    def data(self, text: str) -> None:
        if self._in_value:
            self._value.append(text)  # type: ignore[union-attr]
        elif self._text_depth and not self._phonetic_depth:
            self._texts.append(text)

    def close(self) -> None:
        return None

    def _place(self, value: CellValue) -> None:
        column = self._cell_column
        cells = self._cells
        if cells is None and column - len(self._row) > _SPARSE_GAP:
            cells = self._cells = {
                position: held for position, held in enumerate(self._row) if held is not _ABSENT
            }
            self._row = []
        if cells is not None:
            if column in cells:
                raise ValueError(_DUPLICATE_COLUMN.format(letters=_column_letters(column)))
            cells[column] = value
            self._last_column = max(self._last_column, column)
            return
        row = self._row
        if column > self._last_column:
            missing = column - len(row)
            if missing:
                row.extend([_ABSENT] * missing)
            row.append(value)
            self._last_column = column
        elif row[column] is _ABSENT:
            row[column] = value
        else:
            raise ValueError(_DUPLICATE_COLUMN.format(letters=_column_letters(column)))

    def _cell_value(self) -> CellValue:
        kind = self._cell_type
        if kind == "inlineStr":
            return _decode_escapes("".join(self._texts))
        parts = self._value
        return cell_value(
            kind,
            None if parts is None else "".join(parts),
            self._cell_style,
            self._shared,
            self._styles,
            self._epoch,
        )


def cell_value(
    kind: str, raw: str | None, style: str, shared: list[str], styles: _Styles, epoch: Any
) -> CellValue:
    """The value of a cell other than an inline string, from its type, value text and style."""
    if raw is None:
        return None
    if kind == "" or kind == "n":
        return _number(raw, style, styles, epoch)
    if kind == "s":
        return shared_string(shared, raw)
    if kind == "str":
        return _decode_escapes(raw)
    if kind == "b":
        flag = raw.strip().lower()
        if flag in _TRUE:
            return True
        if flag in _FALSE:
            return False
        return raw
    if kind == "d":
        try:
            return _dates().from_ISO8601(raw.strip()) if raw.strip() else None
        except ValueError:
            return raw
    return raw


def _number(raw: str, style: str, styles: _Styles, epoch: Any) -> CellValue:
    text = raw.strip()
    if not text:
        return None
    try:
        number: int | float = int(text) if _INTEGER.fullmatch(text) else float(text)
    except ValueError:
        return raw
    if style and styles.dates:
        try:
            index = int(style)
        except ValueError:
            return number
        if index in styles.dates:
            return dated_number(
                number,
                epoch,
                index in styles.durations,
                index in styles.date_only,
                index in styles.time_only,
            )
    return number


def shared_string(strings: list[str], raw: str) -> str:
    """The shared string a cell's value names; an index that names none is an error."""
    try:
        index = int(raw)
    except ValueError:
        index = -1
    if 0 <= index < len(strings):
        return strings[index]
    raise ValueError(_SHARED_STRING_UNRESOLVED.format(index=raw))


def dated_number(
    number: float, epoch: Any, duration: bool, date_only: bool, time_only: bool = False
) -> CellValue:
    """A serial under a date or time format: a date when the format shows no time of day
    and the serial is whole, a time when it shows a time of day alone (whole days are
    not shown), else a datetime, time or timedelta; the number when it is out of range."""
    try:
        value = _dates().from_excel(number, epoch, timedelta=duration)
    except (OverflowError, ValueError):
        return number
    if time_only and value.__class__ is datetime.datetime:
        return value.time()
    if date_only and value.__class__ is datetime.datetime and float(number).is_integer():
        return value.date()
    return value


def _is_local(tag: str, local: str) -> bool:
    return tag == local or tag.endswith("}" + local)


def _worksheet_member(target: str) -> str:
    """The member name a workbook relationship's target names."""
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath("xl/" + target)


class Sheet:
    """One worksheet of an open workbook; `rows` reads it from its start."""

    __slots__ = ("_workbook", "name", "member")

    def __init__(self, workbook: Workbook, name: str, member: str) -> None:
        self._workbook = workbook
        self.name = name
        self.member = member

    def rows(self) -> Generator[list[CellValue], None, None]:
        """The rows of the sheet in document order; nothing is read before the first pull."""
        return self._workbook._rows(self.member)

    def text_rows(self) -> Generator[list[str], None, None]:
        """The rows of the sheet as lists of text, each cell as `cell_text` gives it."""
        return self._workbook._text_rows(self.member)


class Workbook:
    """An XLSX package open for reading. Not bound to a thread; one user at a time."""

    def __init__(self, path: str) -> None:

        check_not_ole(path)
        with reading_package(path):
            self._archive: zipfile.ZipFile | None = open_package(path)
        self._names: dict[str, zipfile.ZipInfo] | None = None
        self._sheets: list[tuple[str, str]] | None = None
        self._date1904 = False
        self._relationships: _RelationshipsTarget | None = None
        self._shared_strings: list[str] | None = None
        self._native_shared: Any = None
        self._styles: _Styles | None = None

    def __enter__(self) -> Workbook:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        archive, self._archive = self._archive, None
        self._shared_strings = None
        self._native_shared = None
        if archive is not None:
            archive.close()

    def _open_archive(self) -> zipfile.ZipFile:
        if self._archive is None:
            raise ValueError("the XLSX workbook is closed")
        return self._archive

    def _info(self, name: str) -> zipfile.ZipInfo | None:
        """The member of that part name: exactly, else compared case-insensitively (ASCII)."""
        archive = self._open_archive()
        try:
            info = archive.getinfo(name)
        except KeyError:
            if self._names is None:
                names: dict[str, zipfile.ZipInfo] = {}
                for entry in archive.infolist():
                    names.setdefault(_ascii_lower(entry.filename), entry)
                self._names = names
            found = self._names.get(_ascii_lower(name))
            if found is None:
                return None
            info = found
        return None if info.is_dir() else info

    def _whole(self, name: str, limit: int, label: str, target: Any, required: bool) -> bool:
        info = self._info(name)
        if info is None:
            if required:
                raise ValueError(_MISSING_MEMBER.format(name=name))
            return False
        with _reading(info.filename):
            _parse_whole(_read_member(self._open_archive(), info, limit, label), target)
        return True

    def sheet_names(self) -> list[str]:
        """The names of the workbook's sheets in its order, hidden ones included."""
        return [name for name, _ in self._sheet_list()]

    def _sheet_list(self) -> list[tuple[str, str]]:
        if self._sheets is None:
            target = _WorkbookTarget()
            self._whole(_WORKBOOK, _MAX_WORKBOOK_XML_BYTES, "XLSX workbook.xml", target, True)
            if not target._root_seen:
                raise ValueError(_NOT_A_WORKBOOK)
            self._sheets = target.sheets
            self._date1904 = target.date1904
        return self._sheets

    def sheet(self, name: str) -> Sheet:
        """The first sheet of that exact name, its member found through the relationships."""
        for sheet_name, rid in self._sheet_list():
            if sheet_name == name:
                return Sheet(self, name, self._resolve(rid))
        raise ValueError(_SHEET_UNRESOLVED.format(name=name))

    def _relationship_list(self, required: bool) -> _RelationshipsTarget | None:
        if self._relationships is None:
            target = _RelationshipsTarget()
            if not self._whole(
                _RELATIONSHIPS,
                _MAX_RELATIONSHIPS_XML_BYTES,
                "XLSX workbook relationships",
                target,
                required,
            ):
                return None
            self._relationships = target
        return self._relationships

    def _resolve(self, rid: str) -> str:
        if not rid:
            raise ValueError(_RELATIONSHIP_MISSING)
        relationships = self._relationship_list(True)
        assert relationships is not None
        found = relationships.relationships.get(rid)
        if found is None:
            raise ValueError(_RELATIONSHIP_UNRESOLVED.format(rid=rid))
        relationship_target, mode = found
        if mode.lower() == "external":
            raise ValueError(_RELATIONSHIP_EXTERNAL)
        if not relationship_target:
            raise ValueError(_RELATIONSHIP_UNRESOLVED.format(rid=rid))
        member = _worksheet_member(relationship_target)
        from movra.parsers.xlsx.extraction import _validate_member_name

        _validate_member_name(member)
        if not member.startswith("xl/"):
            raise ValueError(_RELATIONSHIP_ESCAPES.format(target=relationship_target))
        info = self._info(member)
        if info is None:
            raise ValueError(_RELATIONSHIP_MISSING_MEMBER.format(name=member))
        # The preflight bounds only members under xl/worksheets/; a sheet may live elsewhere.
        if info.file_size > _MAX_WORKSHEET_XML_BYTES:
            raise ValueError(_WORKSHEET_TOO_LARGE.format(name=member))
        return info.filename

    def _part(self, relationship_type: str, conventional: str) -> zipfile.ZipInfo | None:
        """The workbook part of a relationship type, else the one of its conventional name."""
        relationships = self._relationship_list(False)
        if relationships is not None:
            for kind, target, mode in relationships.types:
                if not kind.endswith(relationship_type) or not target:
                    continue
                if mode.lower() == "external":
                    continue
                member = _worksheet_member(target)
                if member.startswith("xl/") and ".." not in member.split("/"):
                    info = self._info(member)
                    if info is not None:
                        return info
        return self._info(conventional)

    def _load_parts(self) -> tuple[list[str], _Styles]:
        if self._shared_strings is None:
            strings = _SharedStringsTarget()
            info = self._part(_SHARED_STRINGS_TYPE, _SHARED_STRINGS)
            if info is not None:
                if info.file_size > _MAX_SHARED_STRINGS_XML_BYTES:
                    raise ValueError(_SHARED_STRINGS_TOO_LARGE)
                tail = bytearray()
                with _reading(info.filename), self._open_archive().open(info) as stream:
                    for _ in _feed(_Bounded(stream, _SHARED_STRINGS_TOO_LARGE), strings, tail):
                        pass
                _check_epilog(bytes(tail), info.filename, strings.nested, strings.root)
            self._shared_strings = strings.strings
        return self._shared_strings, self._load_styles()

    def _load_styles(self) -> _Styles:
        if self._styles is None:
            styles = _StylesTarget()
            info = self._part(_STYLES_TYPE, _STYLES)
            if info is not None:
                self._whole(info.filename, _MAX_STYLES_XML_BYTES, "XLSX styles.xml", styles, False)
            self._styles = styles.styles()
        return self._styles

    def _epoch(self) -> Any:
        dates = _dates()
        return dates.MAC_EPOCH if self._date1904 else dates.WINDOWS_EPOCH

    def _rows(self, member: str) -> Generator[list[CellValue], None, None]:
        archive = self._open_archive()
        shared, styles = self._load_parts()
        rows: list[list[CellValue]] = []
        target = _SheetTarget(rows, shared, styles, self._epoch())
        tail = bytearray()
        with _reading(member), archive.open(member) as stream:
            bounded = _Bounded(stream, _WORKSHEET_TOO_LARGE.format(name=member))
            for _ in _feed(bounded, target, tail):
                if rows:
                    yield from rows
                    rows.clear()
        _check_epilog(bytes(tail), member, target.nested, target.root)

    def _text_rows(self, member: str) -> Generator[list[str], None, None]:
        from movra.parsers.xlsx import _scan

        scanned = _scan.text_rows(self, member)
        if scanned is not None:
            return scanned
        return self._python_text_rows(member)

    def _python_text_rows(self, member: str) -> Generator[list[str], None, None]:
        rows = self._rows(member)
        try:
            for row in rows:
                if row.__class__ is SparseRow:
                    yield row.map(cell_text, "")  # type: ignore[union-attr,misc]
                else:
                    yield [cell_text(value) for value in row]
        finally:
            rows.close()


class _Bounded:
    """A member stream that fails with ``message`` once it gives more than its limit."""

    __slots__ = ("_stream", "_left", "_message")

    def __init__(self, stream: IO[bytes], message: str, limit: int = _MAX_WORKSHEET_XML_BYTES):
        self._stream = stream
        self._left = limit
        self._message = message

    def read(self, size: int) -> bytes:
        chunk = self._stream.read(size)
        self._left -= len(chunk)
        if self._left < 0:
            raise ValueError(self._message)
        return chunk


def _ascii_lower(name: str) -> str:
    return name.translate(_ASCII_LOWER)


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def open_workbook(path: str) -> Workbook:
    """Open the XLSX package at ``path``; its parts are read when they are first needed."""
    return Workbook(path)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
