"""The worksheet of XLSX regeneration: discovery, first row, cells and the row rewrite.

The sheet is found through the workbook part and its relationships, by name or by
position. Rows are read as the XLSX importer presents them (one per ``row`` element of
``sheetData``, each cell at the column its reference names, one without a reference in
the column after the previous cell), so every data row gets the unit id the importer
gave it. The rewrite streams the member through the record
rewriter with ``row`` as the record: only target cells change, and they become inline
strings, so the shared-string table stays as it is. The compiled module writes the same
bytes itself when a dry run of it over the part says it can (a well-formed UTF-8 part
whose namespaces it can spell as lxml does); the record rewriter writes every other.
"""

from __future__ import annotations

import array
import bisect
import contextlib
import posixpath
import re
import warnings
import zlib
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, StreamingStructure
from movra.exporters._regen_units import _replacement_for_unit, _UnitProvider
from movra.exporters._xlsx_package import (
    _CELL_TOO_LONG,
    _MAX_CELL_CHARACTERS,
    _MAX_SHARED_STRINGS_XML_BYTES,
    _SHARED_STRINGS_TOO_LARGE,
    SHARED_STRINGS_MEMBER,
    SHEET_NS,
    _as_stream,
    _BoundedReader,
    _BoundedWriter,
    _parse_bounded_xml_member,
    _parsing_part,
    _read_xlsx_member,
    _required_xlsx_member,
    _SharedStringStore,
    _string_item_text,
    _validate_cell_text,
    _validate_xlsx_member_name,
)
from movra.exporters._xml_rewrite import XML_NS, _clear_emitted_element, _stream_xml_rewrite_stream
from movra.exporters.xlsx import _LONE_SURROGATE, _cell_escapes, _fits_a_cell
from movra.io.atomic import raise_if_cancelled
from movra.parsers._tabular_extraction import unit_ids
from movra.parsers.tmx.xml_utils import _MAX_DEPTH, iterparse_safe, local_name
from movra.parsers.xlsx.workbook import _decode_escapes
from movra.tabular import ResolvedTabularLayout, _tabular_unit_id, column_reference_to_index

if TYPE_CHECKING:
    import zipfile

    from lxml import etree
else:
    from movra.parsers.tmx.xml_utils import etree


# The compiled rewrite, loaded at its first use so that importing the writers loads no
# native code; None in a build without it.
_UNLOADED: Any = object()
_native_rewriter: Any = _UNLOADED
_native_feed: Any = None


def _native_entries() -> Any:
    """The compiled sheet rewrite, or None."""
    global _native_rewriter, _native_feed
    if _native_rewriter is _UNLOADED:
        try:
            from movra._movra_native import (  # type: ignore[attr-defined]
                xlsx_rewriter,
                xlsx_scan,
            )
        except ImportError:  # a build without the rewrite
            _native_rewriter = None
        else:
            _native_rewriter, _native_feed = xlsx_rewriter, xlsx_scan
    return _native_rewriter


Structure = BaseStructure | StreamingStructure
_Cancellation = Any
_Columns = Sequence[tuple[str | None, int]]

OFFICE_REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"

_WORKBOOK = "xl/workbook.xml"
_RELATIONSHIPS = "xl/_rels/workbook.xml.rels"
_MAX_WORKBOOK_XML_BYTES = 16777216
_MAX_RELATIONSHIPS_XML_BYTES = 16777216
_MAX_WORKSHEET_XML_BYTES = 536870912
_MAX_OUTPUT_WORKSHEET_BYTES = 4294967296
_MAX_ROW_COLUMNS = 16384
_CHUNK_BYTES = 262144
_HEAD_BYTES = 512
_UTF8_MARK = b"\xef\xbb\xbf"
# An XML declaration and the white space after it, up to what follows.
_SOURCE_DECLARATION = re.compile(rb"<\?xml[ \t\r\n][^>]*\?>[ \t\r\n]*")

_TAG_SHEET = "{" + SHEET_NS + "}sheet"
_TAG_ROW = "{" + SHEET_NS + "}row"
_TAG_C = "{" + SHEET_NS + "}c"
_TAG_IS = "{" + SHEET_NS + "}is"
_TAG_V = "{" + SHEET_NS + "}v"
_TAG_T = "{" + SHEET_NS + "}t"
_TAG_RELATIONSHIP = "{" + PACKAGE_REL_NS + "}Relationship"
_SHARED_STRINGS_TYPE = "/sharedStrings"
_ATTR_REL_ID = "{" + OFFICE_REL_NS + "}id"
_ATTR_SPACE = "{" + XML_NS + "}space"

_NO_SHEETS = "XLSX workbook does not contain worksheets"
_SHEET_UNRESOLVED = "XLSX sheet {name!r} does not resolve"
_SHEET_INDEX_UNRESOLVED = "XLSX sheet index {index} does not resolve"
_RELATIONSHIP_MISSING = "XLSX worksheet relationship is missing"
_RELATIONSHIP_EXTERNAL = "external XLSX worksheet relationships are not supported"
_RELATIONSHIP_ESCAPES = "XLSX worksheet relationship escapes the workbook directory: {target!r}"
_RELATIONSHIP_MISSING_MEMBER = "XLSX worksheet relationship resolves to a missing member: {name!r}"
_RELATIONSHIP_UNRESOLVED = "XLSX worksheet relationship {rid!r} does not resolve"
_WORKSHEET_TOO_LARGE = "XLSX worksheet exceeds its decompression limit: {name}"
_WORKSHEET_SIZE_MISMATCH = "XLSX worksheet size does not match its directory record: {name}"
_TOO_MANY_CELLS = f"XLSX row has more than {_MAX_ROW_COLUMNS} cells"
_COLUMN_OUT_OF_RANGE = f"XLSX cell column exceeds the {_MAX_ROW_COLUMNS}-column worksheet limit"
_DUPLICATE_COLUMN = "XLSX row contains duplicate cell column {letters}"
_LONE_SURROGATE_IN_UNIT = _LONE_SURROGATE + ": unit {unit_id!r}, cell {cell}"
_TARGET_OUT_OF_RANGE = f"XLSX target column exceeds the {_MAX_ROW_COLUMNS}-column worksheet limit"


def _worksheet_label(info: zipfile.ZipInfo) -> str:
    return "XLSX worksheet " + info.filename


# ---------------------------------------------------------------------------
# Worksheet discovery and first row


def _select_sheet(sheets: Sequence[Any], sheet_name: str, sheet_index: int) -> Any:
    if sheet_name:
        for sheet in sheets:
            if sheet.get("name") == sheet_name:
                return sheet
        raise ValueError(_SHEET_UNRESOLVED.format(name=sheet_name))
    if sheet_index < 0 or sheet_index >= len(sheets):
        raise ValueError(_SHEET_INDEX_UNRESOLVED.format(index=sheet_index))
    return sheets[sheet_index]


def _relationship_member(target: str) -> str:
    if target.startswith("/"):
        return target.lstrip("/")
    return posixpath.normpath("xl/" + target)


def _worksheet_info(
    archive: zipfile.ZipFile,
    entries: Mapping[str, zipfile.ZipInfo],
    sheet_name: str,
    sheet_index: int,
    cancellation: _Cancellation | None,
) -> zipfile.ZipInfo:
    """The directory record of the worksheet chosen by name, else by position."""
    workbook = _parse_bounded_xml_member(
        archive,
        _required_xlsx_member(entries, _WORKBOOK),
        _MAX_WORKBOOK_XML_BYTES,
        "XLSX workbook.xml",
        cancellation,
    )
    sheets = list(workbook.iter(_TAG_SHEET))
    if not sheets:
        raise ValueError(_NO_SHEETS)
    sheet = _select_sheet(sheets, sheet_name, sheet_index)
    rid = sheet.get(_ATTR_REL_ID)
    if not rid:
        raise ValueError(_RELATIONSHIP_MISSING)
    relationships = _parse_bounded_xml_member(
        archive,
        _required_xlsx_member(entries, _RELATIONSHIPS),
        _MAX_RELATIONSHIPS_XML_BYTES,
        "XLSX workbook relationships",
        cancellation,
    )
    for relationship in relationships:
        if relationship.tag != _TAG_RELATIONSHIP or relationship.get("Id") != rid:
            continue
        if (relationship.get("TargetMode") or "").lower() == "external":
            raise ValueError(_RELATIONSHIP_EXTERNAL)
        target = relationship.get("Target")
        if not target:
            break
        name = _relationship_member(target)
        _validate_xlsx_member_name(name)
        if not name.startswith("xl/"):
            raise ValueError(_RELATIONSHIP_ESCAPES.format(target=target))
        info = entries.get(name)
        if info is None or info.is_dir():
            raise ValueError(_RELATIONSHIP_MISSING_MEMBER.format(name=name))
        if info.file_size > _MAX_WORKSHEET_XML_BYTES:
            raise ValueError(_WORKSHEET_TOO_LARGE.format(name=name))
        return info
    raise ValueError(_RELATIONSHIP_UNRESOLVED.format(rid=rid))


def _member_named(entries: Mapping[str, zipfile.ZipInfo], name: str) -> zipfile.ZipInfo | None:
    """The file member of that name: exactly, else compared case-insensitively (ASCII)."""
    info = entries.get(name)
    if info is None:
        wanted = _ascii_lower(name)
        info = next((entry for key, entry in entries.items() if _ascii_lower(key) == wanted), None)
    return None if info is None or info.is_dir() else info


def _ascii_lower(name: str) -> str:
    return name.translate(_ASCII_LOWER)


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _shared_strings_info(
    archive: zipfile.ZipFile,
    entries: Mapping[str, zipfile.ZipInfo],
    cancellation: _Cancellation | None,
) -> zipfile.ZipInfo | None:
    """The record of the shared-string table, or None when the package has none.

    As the importer finds it: the first internal relationship of the workbook of the
    shared-strings type whose target is a member under xl/, else the usual name.
    """
    found = _workbook_part(
        archive, entries, _SHARED_STRINGS_TYPE, SHARED_STRINGS_MEMBER, cancellation
    )
    # The preflight bounds the table only at its usual name.
    if found is not None and found.file_size > _MAX_SHARED_STRINGS_XML_BYTES:
        raise ValueError(_SHARED_STRINGS_TOO_LARGE)
    return found


def _workbook_part(
    archive: zipfile.ZipFile,
    entries: Mapping[str, zipfile.ZipInfo],
    relationship_type: str,
    conventional: str,
    cancellation: _Cancellation | None,
) -> zipfile.ZipInfo | None:
    """The workbook part of a relationship type as the importer finds it, else the one of
    its conventional name; None when there is neither."""
    found = None
    rels = _member_named(entries, _RELATIONSHIPS)
    if rels is not None:
        relationships = _parse_bounded_xml_member(
            archive, rels, _MAX_RELATIONSHIPS_XML_BYTES, "XLSX workbook relationships", cancellation
        )
        for relationship in relationships:
            if relationship.tag != _TAG_RELATIONSHIP:
                continue
            target = relationship.get("Target")
            if not (relationship.get("Type") or "").endswith(relationship_type) or not target:
                continue
            if (relationship.get("TargetMode") or "").lower() == "external":
                continue
            name = _relationship_member(target)
            if name.startswith("xl/") and ".." not in name.split("/"):
                found = _member_named(entries, name)
                if found is not None:
                    break
    if found is None:
        found = _member_named(entries, conventional)
    return found


class _CellReading:
    """The text the XLSX importer reads from a cell, so that a translation equal to it
    leaves the cell as it is. Styles and the date system are read at the first number."""

    __slots__ = ("_archive", "_shared_strings", "_cancellation", "_styles", "_epoch")

    def __init__(
        self,
        archive: zipfile.ZipFile,
        shared_strings: _SharedStringStore,
        cancellation: _Cancellation | None,
    ) -> None:
        self._archive = archive
        self._shared_strings = shared_strings
        self._cancellation = cancellation
        self._styles: Any = None
        self._epoch: Any = None

    def cell(self, cell: Any) -> str:
        """The text of a cell of the row tree."""
        kind = cell.get("t") or ""
        if kind in ("s", "inlineStr", "str"):
            return _cell_text(cell, self._shared_strings)
        value = _value_child(cell)
        return self.text(kind, None if value is None else value.text or "", cell.get("s") or "")

    def text(self, kind: str, raw: str | None, style: str) -> str:
        """The text of a cell of type ``kind``: ``raw`` its value's text (None without a
        value; an inline string's texts joined), ``style`` its style index."""
        from movra.parsers.xlsx.workbook import cell_text, cell_value

        if kind == "inlineStr":
            return _decode_escapes(raw or "")
        if kind == "s":
            index = None if raw is None else _shared_index(raw)
            return "" if index is None else self._shared_strings.resolve(index, raw)  # type: ignore[arg-type]
        if kind in ("", "n") and style and self._styles is None:
            self._load_styles()
        styles = self._styles if self._styles is not None else _no_styles()
        return cell_text(cell_value(kind, raw, style, [], styles, self._epoch))

    def _load_styles(self) -> None:
        from movra.parsers.xlsx import workbook as module

        entries = self._archive.NameToInfo
        cancellation = self._cancellation
        target = module._WorkbookTarget()
        info = _member_named(entries, _WORKBOOK)
        if info is not None:
            module._parse_whole(
                _read_xlsx_member(
                    self._archive, info, _MAX_WORKBOOK_XML_BYTES, "XLSX workbook.xml", cancellation
                ),
                target,
            )
        dates = module._dates()
        self._epoch = dates.MAC_EPOCH if target.date1904 else dates.WINDOWS_EPOCH
        styles = module._StylesTarget()
        info = _workbook_part(
            self._archive, entries, module._STYLES_TYPE, module._STYLES, cancellation
        )
        if info is not None:
            module._parse_whole(
                _read_xlsx_member(
                    self._archive, info, module._MAX_STYLES_XML_BYTES, "XLSX styles.xml", cancellation
                ),
                styles,
            )
        self._styles = styles.styles()


def _no_styles() -> Any:
    from movra.parsers.xlsx.workbook import _NO_STYLES

    return _NO_STYLES


def _in_sheet_data(row: Any) -> bool:
    parent = row.getparent()
    return parent is not None and local_name(parent.tag) == "sheetData"


def _first_worksheet_row(
    archive: zipfile.ZipFile,
    worksheet: zipfile.ZipInfo,
    shared_strings: _SharedStringStore,
    cancellation: _Cancellation | None,
) -> list[str] | None:
    """The cell texts of the first row of ``sheetData``, or None when there is none."""
    limit = min(worksheet.file_size, _MAX_WORKSHEET_XML_BYTES)
    with archive.open(worksheet) as member:
        reader = _BoundedReader(member, limit, _worksheet_label(worksheet), cancellation)
        rows = iterparse_safe(_as_stream(reader), events=("end",), tag=_TAG_ROW)
        with _parsing_part(worksheet.filename):
            for _event, row in rows:
                raise_if_cancelled(cancellation)
                if _in_sheet_data(row):
                    return _row_values(row, shared_strings)
                _clear_emitted_element(row)
        if reader.bytes_read != worksheet.file_size:
            raise ValueError(_WORKSHEET_SIZE_MISMATCH.format(name=worksheet.filename))
    return None


def _row_cells(row: Any) -> list[Any]:
    return [child for child in row if child.tag == _TAG_C]


def _row_values(row: Any, shared_strings: _SharedStringStore) -> list[str]:
    """The row's cell texts by 0-based column, "" in the gaps."""
    values: list[str] = []
    for column, text in _scan_row(row, shared_strings, None)[1].items():
        if len(values) <= column:
            values.extend([""] * (column + 1 - len(values)))
        values[column] = text
    return values


def _scan_row(
    row: Any, shared_strings: _SharedStringStore, wanted: int | None
) -> tuple[dict[int, Any], dict[int, str]]:
    """The row's cells by 0-based column, and the texts read: of every cell, or with
    ``wanted`` of the cell in that column only, every other cell checked as reading it
    would check it (a shared string's index, a text's length)."""
    cells = _row_cells(row)
    if len(cells) > _MAX_ROW_COLUMNS:
        raise ValueError(_TOO_MANY_CELLS)
    placed: dict[int, Any] = {}
    texts: dict[int, str] = {}
    # A cell without a reference is in the column after the previous cell.
    following = 0
    for cell in cells:
        column = _cell_column_index(cell, following)
        following = column + 1
        if column < 0 or column >= _MAX_ROW_COLUMNS:
            raise ValueError(_COLUMN_OUT_OF_RANGE)
        if column in placed:
            raise ValueError(_DUPLICATE_COLUMN.format(letters=_column_reference(column)))
        placed[column] = cell
        if wanted is None or column == wanted:
            text = texts[column] = _cell_text(cell, shared_strings)
        else:
            text = _checked_cell_text(cell, shared_strings)
        if len(text) > _MAX_CELL_CHARACTERS:
            _validate_cell_text(text, "XLSX cell")
    return placed, texts


# ---------------------------------------------------------------------------
# Cells


# Columns of the letters of references made of letters and then digits, as met.
_LETTER_COLUMNS: dict[str, int] = {}


def _cell_column_index(cell: Any, fallback_index: int) -> int:
    """The column the letters of the cell's reference name, else ``fallback_index``.

    Callers pass the column after the previous cell of the row (0 for the first), as the
    importer places a cell without a reference.
    """
    reference = cell.get("r") or ""
    letters = reference.rstrip("0123456789")
    known = _LETTER_COLUMNS.get(letters)
    if known is not None:
        return known
    end = 0
    while end < len(reference) and reference[end].isalpha():
        end += 1
    if not end:
        return fallback_index
    prefix = reference[:end]
    column = column_reference_to_index(prefix)
    if prefix == letters:
        _LETTER_COLUMNS[letters] = column
    return column


def _column_reference(index: int) -> str:
    letters = ""
    number = index + 1
    while number:
        number, digit = divmod(number - 1, 26)
        letters = chr(65 + digit) + letters
    return letters


def _shared_index(text: str) -> int | None:
    if text.isascii() and text.isdigit():
        return int(text)
    stripped = text.strip()
    digits = stripped[1:] if stripped[:1] in ("+", "-") else stripped
    if not digits or not digits.isascii() or not digits.isdigit():
        return None
    return int(stripped)


def _value_child(cell: Any) -> Any:
    """The cell's first child named v, in any namespace."""
    for child in cell:
        tag = child.tag
        if tag == _TAG_V:
            return child
        if isinstance(tag, str) and local_name(tag) == "v":
            return child
    return None


def _checked_cell_text(cell: Any, shared_strings: _SharedStringStore) -> str:
    """As `_cell_text`, with a shared string checked instead of read: "" for it."""
    if (cell.get("t") or "") != "s":
        return _cell_text(cell, shared_strings)
    value = _value_child(cell)
    text = None if value is None else value.text
    if text:
        index = _shared_index(text)
        if index is not None:
            shared_strings.check(index, text)
    return ""


def _cell_text(cell: Any, shared_strings: _SharedStringStore) -> str:
    """The text a cell holds: shared and inline strings resolved, strings' ``_xHHHH_``
    escapes decoded as the importer decodes them, other values raw.

    Only a shared-string index that is not an integer reads as ""; an index that names
    no entry, and an error of the shared-string table itself, fail, so a missing or
    broken table never reads as empty cells.
    """
    kind = cell.get("t") or ""
    if kind == "inlineStr":
        return _decode_escapes(_string_item_text(cell))
    value = _value_child(cell)
    text = None if value is None else value.text
    if not text:
        return ""
    if kind == "s":
        index = _shared_index(text)
        return "" if index is None else shared_strings.resolve(index, text)
    return _decode_escapes(text) if kind == "str" else text


def _ensure_cell(
    row: Any,
    column_index: int,
    row_number: int | None = None,
    placed: dict[int, Any] | None = None,
) -> Any:
    """The row's cell at ``column_index``, inserted in column order when it is missing.

    A new cell's reference takes the row's own number, or ``row_number`` (the number a
    row without ``r`` implies) when the row has none. ``placed``, the row's cells by
    column, is where the cell is looked for first, and takes a new one.
    """
    if column_index < 0 or column_index >= _MAX_ROW_COLUMNS:
        raise ValueError(_TARGET_OUT_OF_RANGE)
    if placed is not None:
        found = placed.get(column_index)
        if found is not None:
            return found
    following = None
    next_column = 0
    for cell in _row_cells(row):
        column = _cell_column_index(cell, next_column)
        next_column = column + 1
        if column == column_index:
            return cell
        if following is None and column > column_index:
            following = cell
    number = row.get("r") or str(1 if row_number is None else row_number)
    # Made in the row, the cell takes the prefix the row's scope binds to the namespace.
    created = etree.SubElement(row, _TAG_C)
    created.set("r", _column_reference(column_index) + number)
    if following is not None:
        following.addprevious(created)
    # A cell is placed before the first one of a later column, so no cell after it
    # changes column.
    if placed is not None:
        placed[column_index] = created
    return created


def _set_inline_string(cell: Any, value: str) -> None:
    """Make the cell an inline-string cell holding ``value``, escaped as the XLSX writer
    escapes it; its r and s stay. Its length is counted as the writer counts it, in UTF-16
    code units."""
    if not _fits_a_cell(value):
        raise ValueError(_CELL_TOO_LONG.format(label="XLSX replacement"))
    value = _cell_escapes(value)
    tail = cell.tail
    reference = cell.get("r")
    style = cell.get("s")
    cell.clear()
    if reference is not None:
        cell.set("r", reference)
    if style is not None:
        cell.set("s", style)
    cell.set("t", "inlineStr")
    text = etree.SubElement(etree.SubElement(cell, _TAG_IS), _TAG_T)
    if value and (value[0].isspace() or value[-1].isspace()):
        text.set(_ATTR_SPACE, "preserve")
    text.text = value
    cell.tail = tail


# ---------------------------------------------------------------------------
# Worksheet row rewrite


_TAG_MERGE_CELL = "{" + SHEET_NS + "}mergeCell"
_TAG_MERGE_CELLS = "{" + SHEET_NS + "}mergeCells"
_MERGED_SHOWN = 5
_HIDDEN_BY_MERGE = (
    "{member}: {count} translation(s) written into cells that a merged range covers and"
    " Excel and LibreOffice do not show (only a range's first cell shows): {cells}"
)
_RANGE = re.compile(r"\$?([A-Za-z]{1,3})\$?([0-9]{1,7})(?::\$?([A-Za-z]{1,3})\$?([0-9]{1,7}))?")


def _is_merge_list(parent: Any) -> bool:
    return parent is not None and parent.tag == _TAG_MERGE_CELLS


class _WrittenCells:
    """The target cells one rewrite wrote, and the sheet's merged ranges, so that a
    translation hidden under a merged range is warned of once the sheet is written."""

    __slots__ = ("_cells", "_units", "_ranges")

    def __init__(self) -> None:
        # Row and column as one number, in writing order (rows ascend).
        self._cells = array.array("q")
        self._units: dict[int, str] = {}
        self._ranges: list[tuple[int, int, int, int, str]] = []

    def add(self, row_number: int, column: int, unit_id: str) -> None:
        self._cells.append(row_number * _MAX_ROW_COLUMNS + column)
        if len(self._units) < _MERGED_SHOWN * 64:
            self._units.setdefault(row_number * _MAX_ROW_COLUMNS + column, unit_id)

    def merged(self, reference: str) -> None:
        found = _RANGE.fullmatch(reference.strip())
        if found is None:
            return
        first_column = column_reference_to_index(found.group(1))
        first_row = int(found.group(2))
        last_column = column_reference_to_index(found.group(3) or found.group(1))
        last_row = int(found.group(4) or found.group(2))
        if (first_row, first_column) != (last_row, last_column):
            self._ranges.append((first_row, first_column, last_row, last_column, reference))

    def warn(self, member: str) -> None:
        if not self._ranges or not self._cells:
            return
        cells = sorted(set(self._cells))
        hidden: list[str] = []
        for first_row, first_column, last_row, last_column, reference in self._ranges:
            start = bisect.bisect_left(cells, first_row * _MAX_ROW_COLUMNS + first_column)
            end = bisect.bisect_right(cells, last_row * _MAX_ROW_COLUMNS + last_column)
            for code in cells[start:end]:
                row_number, column = divmod(code, _MAX_ROW_COLUMNS)
                if not first_column <= column <= last_column:
                    continue
                if (row_number, column) == (first_row, first_column):
                    continue
                cell = _column_reference(column) + str(row_number)
                unit = self._units.get(code)
                where = f"{cell} in {reference}" + ("" if unit is None else f" (unit {unit!r})")
                hidden.append(where)
        if hidden:
            shown = ", ".join(hidden[:_MERGED_SHOWN])
            if len(hidden) > _MERGED_SHOWN:
                shown += f" and {len(hidden) - _MERGED_SHOWN} more"
            warnings.warn(
                _HIDDEN_BY_MERGE.format(member=member, count=len(hidden), cells=shown),
                stacklevel=2,
            )


def _copied_record(info: zipfile.ZipInfo) -> zipfile.ZipInfo:
    """A new record with the source record's name, time, method, attributes, comment and extra.

    The extra loses its ZIP64 field: the writer adds its own.
    """
    import zipfile

    copied = zipfile.ZipInfo(info.filename, info.date_time)
    copied.compress_type = info.compress_type
    copied.create_system = info.create_system
    copied.external_attr = info.external_attr
    copied.internal_attr = info.internal_attr
    copied.comment = info.comment
    copied.extra = _without_zip64(info.extra)
    return copied


def _without_zip64(extra: bytes) -> bytes:
    kept = []
    position = 0
    while position + 4 <= len(extra):
        header = int.from_bytes(extra[position : position + 2], "little")
        size = int.from_bytes(extra[position + 2 : position + 4], "little")
        end = position + 4 + size
        if end > len(extra):
            break
        if header != 0x0001:
            kept.append(extra[position:end])
        position = end
    kept.append(extra[position:])
    return b"".join(kept)


def _replace_xlsx_targets(
    row: Any,
    provider: _UnitProvider,
    document: Structure,
    unit_id: str,
    columns: _Columns,
    row_number: int | None = None,
    placed: dict[int, Any] | None = None,
    reading: _CellReading | None = None,
    written: _WrittenCells | None = None,
) -> None:
    for column_locale, index in columns:
        locale = column_locale if column_locale else document.target_locale
        replacement = _replacement_for_unit(provider.get(unit_id, locale), locale)
        if replacement is None:
            continue
        if reading is not None and placed is not None:
            # A translation that reads as the cell already does leaves it as it is
            # (its type, style and formula); a missing cell reads as "".
            held = placed.get(index)
            if replacement == ("" if held is None else reading.cell(held)):
                continue
        cell = _ensure_cell(row, index, row_number, placed)
        try:
            _set_inline_string(cell, replacement)
        except ValueError as error:
            if str(error) != _LONE_SURROGATE:
                raise
            message = _LONE_SURROGATE_IN_UNIT.format(
                unit_id=unit_id, cell=cell.get("r") or _column_reference(index)
            )
            raise ValueError(message) from None
        if written is not None and row_number is not None:
            written.add(row_number, index, unit_id)


@contextlib.contextmanager
def _worksheet_streams(
    source: zipfile.ZipFile,
    target: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    cancellation: _Cancellation | None,
) -> Iterator[tuple[_BoundedReader, _BoundedWriter]]:
    """The worksheet member read, and its entry in ``target`` written, within their limits;
    the member read whole is checked against its directory record at the end."""
    record = _copied_record(info)
    label = _worksheet_label(info)
    limit = min(info.file_size, _MAX_WORKSHEET_XML_BYTES)
    with source.open(info) as member, target.open(record, "w", force_zip64=True) as entry:
        # zipfile gives a record without attributes its own defaults when the entry opens.
        record.external_attr = info.external_attr
        reader = _BoundedReader(member, limit, label, cancellation)
        yield reader, _BoundedWriter(entry, _MAX_OUTPUT_WORKSHEET_BYTES, label, cancellation)
        if reader.bytes_read != info.file_size:
            raise ValueError(_WORKSHEET_SIZE_MISMATCH.format(name=info.filename))


def _rewrite_worksheet_member(
    source: zipfile.ZipFile,
    target: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    shared_strings: _SharedStringStore,
    provider: _UnitProvider,
    document: Structure,
    layout: ResolvedTabularLayout,
    columns: _Columns,
    cancellation: _Cancellation | None,
) -> None:
    """Write the worksheet into ``target`` row by row, target cells filled."""
    skip_header = layout.has_header and not layout.include_header_as_data
    id_column = layout.id_column
    native = _native_entries() is not None and _native_writes(
        source,
        info,
        id_column,
        tuple(index for _locale, index in columns),
        skip_header,
        cancellation,
    )
    declaration = _source_declaration(source, info)
    worksheet_row_index = 0
    data_row_index = 0
    # The number of the current row: its r, else one past the previous row's.
    row_number = 0
    reading = _CellReading(source, shared_strings, cancellation)
    written = _WrittenCells()

    def rewrite_row(row: Any) -> None:
        nonlocal worksheet_row_index, data_row_index, row_number
        if not _in_sheet_data(row):
            return
        stated = row.get("r")
        row_number = int(stated) if stated and stated.isdecimal() else row_number + 1
        placed, texts = _scan_row(row, shared_strings, id_column)
        skipped = worksheet_row_index == 0 and skip_header
        worksheet_row_index += 1
        if skipped:
            return
        unit_id = unique(_tabular_unit_id(texts.get(id_column, ""), data_row_index, "xlsx"))
        data_row_index += 1
        if columns:
            _replace_xlsx_targets(
                row, provider, document, unit_id, columns, row_number, placed, reading, written
            )

    def merged_range(element: Any) -> None:
        if element.tag == _TAG_MERGE_CELL and _is_merge_list(element.getparent()):
            reference = element.get("ref")
            if reference is not None:
                written.merged(reference)

    ids = unit_ids()
    unique = ids.unique
    with (
        ids,
        _worksheet_streams(source, target, info, cancellation) as (reader, writer),
        _parsing_part(info.filename),
    ):
        if native:
            _native_rewrite(
                source,
                reader,
                writer,
                info.filename,
                unique,
                shared_strings,
                provider,
                document,
                layout,
                columns,
                cancellation,
                written,
                declaration,
            )
        else:
            _stream_xml_rewrite_stream(
                _as_stream(reader),
                writer,  # type: ignore[arg-type]
                record_name="row",
                rewrite_record=rewrite_row,
                on_start=merged_range,
                on_end=None,
                cancellation=cancellation,
                declaration=declaration,
            )
    written.warn(info.filename)


def _source_declaration(source: zipfile.ZipFile, info: zipfile.ZipInfo) -> bytes | None:
    """The XML declaration of a UTF-8 part as its bytes, with the white space after it,
    to be written again as they stand (b"" for a part without one); None for a part in
    another encoding (or one whose head cannot be read), which is written in UTF-8
    under the declaration the writer makes."""
    import zipfile

    from movra.parsers.xlsx._scan import _is_utf8

    try:
        with source.open(info) as member:
            head = member.read(_HEAD_BYTES)
    except (ValueError, EOFError, zipfile.BadZipFile, zlib.error):
        return None
    if head.startswith(_UTF8_MARK):
        head = head[len(_UTF8_MARK) :]
    elif not _is_utf8(head):
        return None
    found = _SOURCE_DECLARATION.match(head)
    if found is None:
        # Beginning otherwise, or a declaration longer than the head.
        return None if head.startswith(b"<?xml") else b""
    return found.group(0)


def _chunks(reader: _BoundedReader) -> Any:
    """The part in chunks, each with whether it is the last, a leading UTF-8 mark dropped;
    nothing when the part is not UTF-8."""
    from movra.parsers.xlsx._scan import _is_utf8

    chunk = reader.read(_CHUNK_BYTES)
    if chunk.startswith(_UTF8_MARK):
        chunk = chunk[len(_UTF8_MARK) :]
    elif not _is_utf8(chunk[:_HEAD_BYTES]):
        return
    while True:
        following = reader.read(_CHUNK_BYTES)
        yield chunk, not following
        if not following:
            return
        chunk = following


def _native_writes(
    source: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    id_column: int | None,
    indexes: tuple[int, ...],
    skip_header: bool,
    cancellation: _Cancellation | None,
) -> bool:
    """Whether the compiled rewrite writes the worksheet: a dry run of it over the part.

    A part it refuses, or one that fails to read, goes to the record rewriter, which
    then raises the error the part deserves where it meets it.
    """
    import zipfile

    limit = min(info.file_size, _MAX_WORKSHEET_XML_BYTES)
    rewriter = _native_rewriter(
        info.filename, _MAX_DEPTH, -1 if id_column is None else id_column, indexes, skip_header
    )
    fed = False
    try:
        with source.open(info) as member:
            reader = _BoundedReader(member, limit, _worksheet_label(info), cancellation)
            for chunk, last in _chunks(reader):
                fed = True
                if not _native_feed(rewriter, chunk, last):
                    return False
            return fed and reader.bytes_read == info.file_size
    except (ValueError, EOFError, zipfile.BadZipFile, zlib.error):
        return False


def _native_rewrite(
    source: zipfile.ZipFile,
    reader: _BoundedReader,
    writer: _BoundedWriter,
    name: str,
    unique: Any,
    shared_strings: _SharedStringStore,
    provider: _UnitProvider,
    document: Structure,
    layout: ResolvedTabularLayout,
    columns: _Columns,
    cancellation: _Cancellation | None,
    cells_written: _WrittenCells,
    declaration: bytes | None,
) -> None:
    """The worksheet written by the compiled rewrite: the same bytes as the record
    rewriter's, each data row's replacements asked of ``fill``; ``declaration`` as for
    `_stream_xml_rewrite_stream`."""
    locales = tuple(locale if locale else document.target_locale for locale, _ in columns)
    data_row_index = 0
    get = provider.get
    resolve = shared_strings.resolve
    reading = _CellReading(source, shared_strings, cancellation)

    def fill(
        key: str | int, cells: tuple[tuple[str, str | None, str] | None, ...], row_number: int
    ) -> tuple[str, tuple[str | None, ...]]:
        """The unit id of a data row and its replacements; ``cells`` holds the target
        cells as they stand ((type, value text, style), or None for a missing one), and a
        replacement that reads as its cell already does is None: the cell stays."""
        nonlocal data_row_index
        raise_if_cancelled(cancellation)
        text = key if key.__class__ is str else resolve(key, str(key))  # type: ignore[arg-type]
        unit_id = unique(_tabular_unit_id(text, data_row_index, "xlsx"))  # type: ignore[arg-type]
        data_row_index += 1
        replacements = []
        for locale, held in zip(locales, cells, strict=True):
            replacement = _replacement_for_unit(get(unit_id, locale), locale)
            if replacement is not None and replacement == (
                "" if held is None else reading.text(*held)
            ):
                replacement = None
            replacements.append(replacement)
        for (_locale, index), replacement in zip(columns, replacements, strict=True):
            if replacement is not None:
                cells_written.add(row_number, index, unit_id)
        return unit_id, tuple(replacements)

    rewriter = _native_rewriter(
        name,
        _MAX_DEPTH,
        -1 if layout.id_column is None else layout.id_column,
        tuple(index for _locale, index in columns),
        layout.has_header and not layout.include_header_as_data,
        fill,
        shared_strings.entries,
        cells_written.merged,
        declaration,
    )
    for chunk, last in _chunks(reader):
        written = _native_feed(rewriter, chunk, last)
        if written:
            writer.write(written)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
