"""The XLSX exporter: a document as a one-sheet workbook, one row per unit.

The workbook is written by a streaming writer of its own: the fixed package members,
then the worksheet deflated into its member as the rows are pulled, so memory stays
flat however many units there are. Every cell is an inline string, whatever its text
starts with: nothing written here becomes a formula or a link. A text that does not fit
a worksheet (more than 32767 UTF-16 code units in a cell, as Excel counts them, 16384
columns or 1048576 rows) is refused, never cut, and so is a lone surrogate, which no
reader could take back.

The file is built in a temporary file beside the target and renamed over it when it is
complete and synced; a failure or cancellation removes it and leaves the target as it was.
"""

from __future__ import annotations

import inspect
import operator
import os
import re
import stat
from collections.abc import Coroutine, Iterable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol, Unpack

import movra._arguments as _args
from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.exporters._tabular import ExportKeywords, export_keywords, prepare_table, start_export
from movra.io.atomic import _fitting_name, raise_if_cancelled
from movra.tabular import TabularExportOptions, export_record, iter_items

if TYPE_CHECKING:
    import zipfile


__all__ = ["export_xlsx", "export_xlsx_async"]

Structure = BaseStructure | StreamingStructure
Record = Mapping[str, str]


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


_MAX_CELL_CHARACTERS = 32767
_MAX_COLUMNS = 16384
_MAX_ROWS = 1048576
_MAX_NAME_BYTES = 255
_RANDOM_PART_LENGTH = 8  # what tempfile.mkstemp adds

_CELL_TOO_LONG = f"XLSX cell exceeds Excel's {_MAX_CELL_CHARACTERS}-character limit"
_TOO_MANY_COLUMNS = f"XLSX sheet exceeds Excel's {_MAX_COLUMNS}-column limit"
_TOO_MANY_ROWS = f"XLSX sheet exceeds Excel's {_MAX_ROWS}-row limit"
_LONE_SURROGATE = "XLSX cell holds a lone surrogate"
_HEADER_TYPE = "header must be str, got {got}"

_SHEET_NAME = "Sheet1"
_WORKSHEET_MEMBER = "xl/worksheets/sheet1.xml"
_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
_SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_PACKAGE_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
_OFFICE_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

_FIXED_MEMBERS: tuple[tuple[str, str], ...] = (
    (
        "[Content_Types].xml",
        _DECLARATION
        + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
        'relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-'
        'officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/'
        'vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        "</Types>",
    ),
    (
        "_rels/.rels",
        _DECLARATION + f'<Relationships xmlns="{_PACKAGE_REL_NS}">'
        f'<Relationship Id="rId1" Type="{_OFFICE_REL}/officeDocument" Target="xl/workbook.xml"/>'
        "</Relationships>",
    ),
    (
        "xl/workbook.xml",
        _DECLARATION + f'<workbook xmlns="{_SHEET_NS}" xmlns:r="{_OFFICE_REL}">'
        f'<sheets><sheet name="{_SHEET_NAME}" sheetId="1" r:id="rId1"/></sheets></workbook>',
    ),
    (
        "xl/_rels/workbook.xml.rels",
        _DECLARATION + f'<Relationships xmlns="{_PACKAGE_REL_NS}">'
        f'<Relationship Id="rId1" Type="{_OFFICE_REL}/worksheet" Target="worksheets/sheet1.xml"/>'
        "</Relationships>",
    ),
)

_SHEET_START = _DECLARATION + f'<worksheet xmlns="{_SHEET_NS}"><sheetData>'
_SHEET_END = "</sheetData></worksheet>"
_HEADER_ROW_START = '<row r="1">'
_ROW_END = "</row>"

# What XML 1.0 text cannot carry, a carriage return (which a parser turns into a line
# feed), and an underscore that starts a literal "_xHHHH_", written as "_xHHHH_" escapes.
_SPECIAL = re.compile(
    r"[\x00-\x08\x0b-\x0d\x0e-\x1f\ud800-\udfff\ufffe\uffff]|_(?=x[0-9A-Fa-f]{4}_)"
)

_BUFFERED_ROWS = 512


# Anything that needs more than copying: markup characters and what _SPECIAL covers.
_NEEDS_ESCAPING = re.compile(
    r"[&<>\x00-\x08\x0b-\x0d\x0e-\x1f\ud800-\udfff\ufffe\uffff]|_x[0-9A-Fa-f]{4}_"
)


_SURROGATE = re.compile("[\ud800-\udfff]")
_ASTRAL = re.compile("[\U00010000-\U0010ffff]")


def _escape_special(match: re.Match[str]) -> str:
    return f"_x{ord(match.group()):04X}_"


def _fits_a_cell(value: str) -> bool:
    """Whether ``value`` fits Excel's cell limit, counted in UTF-16 code units."""
    size = len(value)
    if size <= _MAX_CELL_CHARACTERS // 2:
        return True
    if size > _MAX_CELL_CHARACTERS:
        return False
    return value.isascii() or size + len(_ASTRAL.findall(value)) <= _MAX_CELL_CHARACTERS


def _cell_escapes(value: str) -> str:
    """``value`` with what XML cannot carry, a carriage return and a literal "_xHHHH_"
    written as "_xHHHH_" escapes; a lone surrogate is refused."""
    if _SPECIAL.search(value) is None:
        return value
    if _SURROGATE.search(value) is not None:
        raise ValueError(_LONE_SURROGATE)
    return _SPECIAL.sub(_escape_special, value)


def _too_long(value: str) -> bool:
    return not _fits_a_cell(value)


def _escape_text(value: str) -> str:
    """``value`` as XML text: "&", "<", ">" as entities, what XML cannot carry as escapes."""
    if not _fits_a_cell(value):
        raise ValueError(_CELL_TOO_LONG)
    if _NEEDS_ESCAPING.search(value) is None:
        return value
    value = _cell_escapes(value)
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _column_letters(number: int) -> str:
    """The A1 letters of the ``number``-th column, counted from 1 (1 is A, 27 is AA)."""
    letters = ""
    while number:
        number, digit = divmod(number - 1, 26)
        letters = chr(65 + digit) + letters
    return letters


def _inline_string_cell(column: str, row: int, value: str) -> str:
    """One header cell of the header-only package: an inline string at ``column``/``row``."""
    return f'<c r="{column}{row}" t="inlineStr"><is><t>{_escape_text(value)}</t></is></c>'


def _check_columns(count: int) -> None:
    if count > _MAX_COLUMNS:
        raise ValueError(_TOO_MANY_COLUMNS)


def _write_fixed_members(archive: zipfile.ZipFile) -> None:
    for name, text in _FIXED_MEMBERS:
        archive.writestr(name, text.encode("utf-8"))


def _write_header_only_xlsx(path: os.PathLike[str] | str, headers: Sequence[str]) -> None:
    """Write the minimal one-sheet package whose only row, row 1, holds ``headers``."""
    import zipfile

    for header in headers:
        if not isinstance(header, str):
            raise TypeError(_HEADER_TYPE.format(got=type(header).__name__))
    _check_columns(len(headers))
    cells = "".join(
        _inline_string_cell(_column_letters(index + 1), 1, header)
        for index, header in enumerate(headers)
    )
    # Without headers the sheet has no row at all: an empty row 1 would read back as a unit.
    row = _HEADER_ROW_START + cells + _ROW_END if headers else ""
    sheet = _SHEET_START + row + _SHEET_END
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        _write_fixed_members(archive)
        archive.writestr(_WORKSHEET_MEMBER, sheet.encode("utf-8"))


def _row_text(number: int, letters: Sequence[str], values: Iterable[str]) -> str:
    row = str(number)
    cells = [f'<row r="{row}">']
    append = cells.append
    needs_escaping = _NEEDS_ESCAPING.search
    for column, value in zip(letters, values, strict=True):
        if len(value) > _MAX_CELL_CHARACTERS // 2 or needs_escaping(value) is not None:
            value = _escape_text(value)
        if value and (value[0].isspace() or value[-1].isspace()):
            append(
                f'<c r="{column}{row}" t="inlineStr"><is>'
                f'<t xml:space="preserve">{value}</t></is></c>'
            )
        else:
            append(f'<c r="{column}{row}" t="inlineStr"><is><t>{value}</t></is></c>')
    append("</row>")
    return "".join(cells)


def _plain_row(joined: str) -> bool:
    """Whether cells joined by "|" can be copied as they are: nothing to escape, no edge blank,
    short enough that no cell can pass the limit however it is counted.

    Only the space is both printable and a blank, and every character that _SPECIAL
    covers is unprintable; a "|" inside a cell can only make this answer no.
    """
    return (
        len(joined) <= _MAX_CELL_CHARACTERS // 2
        and joined.isprintable()
        and "&" not in joined
        and "<" not in joined
        and ">" not in joined
        and "_x" not in joined
        and "| " not in joined
        and " |" not in joined
        and not joined.startswith(" ")
        and not joined.endswith(" ")
    )


def _row_pieces(letters: Sequence[str]) -> list[str]:
    """A row of these columns in pieces: the row number goes in every fifth piece from
    piece 1, the cell texts in every fifth from piece 8."""
    pieces = ['<row r="', "", '">', "", ""]
    for column in letters:
        pieces += [f'<c r="{column}', "", '" t="inlineStr"><is><t>', "", "</t></is></c>"]
    pieces.append(_ROW_END)
    return pieces


class _RowMarkup:
    """The markup of one data row: copied into a fixed frame when no cell needs more."""

    def __init__(self, letters: Sequence[str]) -> None:
        self._letters = list(letters)
        self._pieces = _row_pieces(letters)
        self._numbers = len(letters) + 1

    def __call__(self, number: int, values: Sequence[str]) -> str:
        if not _plain_row("|".join(values)):
            return _row_text(number, self._letters, values)
        pieces = self._pieces
        pieces[1::5] = [str(number)] * self._numbers
        pieces[8::5] = values
        return "".join(pieces)


class _WorkbookWriter:
    """Writes one workbook: the fixed members, then its one sheet streamed row by row.

    Row 1 holds the column names (unless the header is off), each later row one record's
    cells in column order, all inline strings. Column widths are never fitted.
    """

    def __init__(self, path: str, fieldnames: Sequence[str], *, write_header: bool) -> None:
        self._path = path
        self._fieldnames = list(fieldnames)
        self._write_header = write_header
        self._sheet_name = ""
        self._records: Iterable[Record] = ()
        # The unit of the record last pulled, named when one of its cells is refused.
        self.current_unit: list[str] = []
        # The workbook the sheet's own refusals name (the path written, by default).
        self.target_name = path

    def add_worksheet(self, name: str, records: Iterable[Record]) -> None:
        self._sheet_name = name
        self._records = records

    def save(self) -> None:
        import zipfile

        fieldnames = self._fieldnames
        try:
            _check_columns(len(fieldnames))
        except ValueError as error:
            raise self._in_workbook(str(error)) from None
        letters = [_column_letters(index + 1) for index in range(len(fieldnames))]
        with zipfile.ZipFile(self._path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            _write_fixed_members(archive)
            with archive.open(_WORKSHEET_MEMBER, "w", force_zip64=True) as member:
                pending = [_SHEET_START]
                number = 0
                if self._write_header:
                    number = 1
                    pending.append(_row_text(1, letters, fieldnames))
                cells_of = operator.itemgetter(*fieldnames) if fieldnames else None
                row_markup = _RowMarkup(letters)
                for record in self._records:
                    number += 1
                    if number > _MAX_ROWS:
                        raise self._in_workbook(_TOO_MANY_ROWS)
                    if cells_of is None:
                        values: Sequence[str] = ()
                    elif len(fieldnames) == 1:
                        values = (cells_of(record),)
                    else:
                        values = cells_of(record)
                    try:
                        pending.append(row_markup(number, values))
                    except ValueError as error:
                        raise self._named(error, letters, number, values) from None
                    if len(pending) >= _BUFFERED_ROWS:
                        member.write("".join(pending).encode("utf-8"))
                        pending.clear()
                pending.append(_SHEET_END)
                member.write("".join(pending).encode("utf-8"))

    def _named(
        self, error: ValueError, letters: Sequence[str], number: int, values: Sequence[str]
    ) -> ValueError:
        """A lone surrogate's or a too long cell's error naming the workbook, the unit and
        the cell; another error as it is."""
        cause = str(error)
        if cause not in (_LONE_SURROGATE, _CELL_TOO_LONG) or not self.current_unit:
            return error
        refused = _SURROGATE.search if cause == _LONE_SURROGATE else _too_long
        column = next((letters[i] for i, value in enumerate(values) if refused(value)), "")
        return self._in_workbook(f"{cause}: unit {self.current_unit[0]!r}, cell {column}{number}")

    def _in_workbook(self, message: str) -> ValueError:
        return ValueError(f"{self.target_name}: {message}")


def _close_iterator(items: _Closable | object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _records_with_first(
    document: Structure,
    items: Iterable[tuple[str, Data]],
    fieldnames: list[str],
    options: TabularExportOptions,
    cancellation: _Cancellation | None,
    current: list[str] | None = None,
) -> tuple[Record | None, Iterator[Record]]:
    """The first record, built now (None without units), and the lazy sequence of all."""
    iterator = iter(items)
    try:
        item = next(iterator)
    except StopIteration:
        _close_iterator(iterator)
        return None, iter(())
    except BaseException:
        _close_iterator(iterator)
        raise
    try:
        unit_id, unit = item
        first = export_record(document, unit_id, unit, fieldnames, options)
    except BaseException:
        _close_iterator(iterator)
        raise
    records = _records(
        first, unit_id, iterator, document, fieldnames, options, cancellation, current
    )
    return first, records


def _records(
    first: Record,
    first_id: str,
    iterator: Iterator[tuple[str, Data]],
    document: Structure,
    fieldnames: list[str],
    options: TabularExportOptions,
    cancellation: _Cancellation | None,
    current: list[str] | None,
) -> Iterator[Record]:
    """The records; ``current`` holds the unit id of the one pulled last."""
    named = current if current is not None else []
    try:
        raise_if_cancelled(cancellation)
        named[:] = [first_id]
        yield first
        for unit_id, unit in iterator:
            raise_if_cancelled(cancellation)
            named[0] = unit_id
            yield export_record(document, unit_id, unit, fieldnames, options)
    finally:
        _close_iterator(iterator)


def _umask() -> int:
    """The process's file-creation mask, read without changing it where the system allows."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _output_mode(target: Path) -> int:
    """An existing target's permission bits; for a new one 0o666 less the umask."""
    try:
        return stat.S_IMODE(os.stat(target).st_mode) & 0o777
    except FileNotFoundError:
        return 0o666 & ~_umask()


def _create_temporary(target: Path) -> str:
    """ ".<name>.movra-<random>.tmp" beside ``target``, named as every atomic output is;
    the library's stale ones in that folder are removed first."""
    import tempfile

    from movra.io.leftovers import ATOMIC_MARK, remove_stale_outputs

    directory = os.fspath(target.parent)
    remove_stale_outputs(directory)
    room = _MAX_NAME_BYTES - len("." + "." + ATOMIC_MARK + "x" * _RANDOM_PART_LENGTH + ".tmp")
    stem = _fitting_name(target.name, room)
    descriptor, temporary = tempfile.mkstemp(
        prefix="." + stem + "." + ATOMIC_MARK, suffix=".tmp", dir=directory
    )
    try:
        # mkstemp makes the file private; it gets the permissions any exporter gives.
        os.fchmod(descriptor, _output_mode(target))
    except BaseException:
        os.close(descriptor)
        _remove(temporary)
        raise
    os.close(descriptor)
    return temporary


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def _fsync_file(path: str) -> None:
    with open(path, "rb") as stream:
        os.fsync(stream.fileno())


def _export_xlsx(
    document: Structure,
    filepath: os.PathLike[str] | str,
    *,
    cancellation: _Cancellation | None,
    **keywords: Unpack[ExportKeywords],
) -> None:
    prepared, target, options, fieldnames = prepare_table(document, filepath, keywords)
    target.parent.mkdir(parents=True, exist_ok=True)
    temporary = _create_temporary(target)
    records: Iterator[Record] = iter(())
    try:
        items = iter(iter_items(prepared))
        current: list[str] = []
        first, records = _records_with_first(
            prepared, items, fieldnames, options, cancellation, current
        )
        if first is None:
            try:
                _write_header_only_xlsx(temporary, fieldnames if options.write_header else [])
            except ValueError as error:
                raise ValueError(f"{target}: {error}") from None
        else:
            writer = _WorkbookWriter(temporary, fieldnames, write_header=options.write_header)
            writer.current_unit = current
            writer.target_name = str(target)
            writer.add_worksheet(_SHEET_NAME, records)
            writer.save()
        raise_if_cancelled(cancellation)
        _fsync_file(temporary)
        raise_if_cancelled(cancellation)
        os.replace(temporary, target)
    except BaseException:
        _remove(temporary)
        raise
    finally:
        _close_iterator(records)


def export_xlsx(
    document: Structure,
    filepath: os.PathLike[str] | str,
    *,
    header_style: str = "generic",
    write_header: bool = True,
    source_column_name: str = "",
    target_column_name: str = "",
    include_id: bool = True,
    include_status: bool = True,
    include_comment: bool = True,
    include_target: bool = True,
    column_order: tuple[str, ...] = (),
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as a one-sheet XLSX workbook at ``filepath``, atomically."""
    keywords = export_keywords(
        header_style,
        write_header,
        source_column_name,
        target_column_name,
        include_id,
        include_status,
        include_comment,
        include_target,
        column_order,
        resolve_placeholders,
    )
    _args.check_tabular_export(document, **keywords)
    _export_xlsx(document, filepath, cancellation=None, **keywords)


@inspect.markcoroutinefunction
def export_xlsx_async(
    document: Structure,
    filepath: os.PathLike[str] | str,
    *,
    header_style: str = "generic",
    write_header: bool = True,
    source_column_name: str = "",
    target_column_name: str = "",
    include_id: bool = True,
    include_status: bool = True,
    include_comment: bool = True,
    include_target: bool = True,
    column_order: tuple[str, ...] = (),
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as an XLSX workbook on a worker thread; cancelling stops it."""
    keywords = export_keywords(
        header_style,
        write_header,
        source_column_name,
        target_column_name,
        include_id,
        include_status,
        include_comment,
        include_target,
        column_order,
        resolve_placeholders,
    )
    _args.check_tabular_export(document, **keywords)
    return start_export(_export_xlsx, document, filepath, keywords)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "tempfile": ("tempfile", None),
        "zipfile": ("zipfile", None),
    },
)
