"""Writer of CSV tables: one row per unit, the columns of the tabular export projection.

The file is UTF-8 without a byte-order mark, written by the standard CSV writer in
its default dialect (minimal quoting, CR LF after every record) into an atomic
output, so the target is replaced whole once the last row is written, or left as it
was. Cells are written exactly as the units hold them: a cell that begins with "=",
"+", "-", "@", a tab or a carriage return may run as a formula when the file is opened
in a spreadsheet program.
"""

from __future__ import annotations

import inspect
import operator
import os
from collections.abc import Callable, Coroutine, Iterable
from typing import Any, Protocol, Unpack

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.exporters._tabular import ExportKeywords, export_keywords, prepare_table, start_export
from movra.io.atomic import atomic_output_path, raise_if_cancelled
from movra.tabular import export_record, iter_items

__all__ = ["export_csv", "export_csv_async"]

Structure = BaseStructure | StreamingStructure

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_arguments(
    document: object,
    filepath: object,
    header_style: object,
    write_header: object,
    source_column_name: object,
    target_column_name: object,
    include_id: object,
    include_status: object,
    include_comment: object,
    include_target: object,
    column_order: object,
    resolve_placeholders: object,
) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if not isinstance(filepath, str | os.PathLike):
        raise _type_error("filepath", "str or os.PathLike", filepath)
    if not isinstance(header_style, str):
        raise _type_error("header_style", "str", header_style)
    for name, value in (
        ("write_header", write_header),
        ("include_id", include_id),
        ("include_status", include_status),
        ("include_comment", include_comment),
        ("include_target", include_target),
        ("resolve_placeholders", resolve_placeholders),
    ):
        if value.__class__ is not bool:
            raise _type_error(name, "bool", value)
    for name, value in (
        ("source_column_name", source_column_name),
        ("target_column_name", target_column_name),
    ):
        if not isinstance(value, str):
            raise _type_error(name, "str", value)
    if not isinstance(column_order, tuple) or not all(isinstance(n, str) for n in column_order):
        raise _type_error("column_order", "a tuple of str", column_order)


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _cells_in_order(fieldnames: list[str]) -> Callable[[dict[str, str]], Iterable[str]]:
    """The cells of a row in column order; a repeated name repeats its cell."""
    if len(set(fieldnames)) == len(fieldnames):
        return dict.values  # a row holds its names in column order
    return operator.itemgetter(*fieldnames)  # two names at least: a tuple


def export_csv(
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
    """Write ``document`` as a CSV file at ``filepath``, atomically."""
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
    _check_arguments(document, filepath, **keywords)
    _export_csv(document, filepath, cancellation=None, **keywords)


@inspect.markcoroutinefunction
def export_csv_async(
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
    """Write ``document`` as a CSV file on a worker thread.

    The arguments are checked at the call. Cancelling the awaiting task stops the
    export at its next unit and raises ``CancelledError`` once it has finished, with
    the target left as it was.
    """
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
    _check_arguments(document, filepath, **keywords)
    return start_export(_export_csv, document, filepath, keywords)


def _export_csv(
    document: Structure,
    filepath: os.PathLike[str] | str,
    *,
    cancellation: _Cancellation | None,
    **keywords: Unpack[ExportKeywords],
) -> None:
    import csv

    prepared, path, options, fieldnames = prepare_table(document, filepath, keywords)
    items = iter(iter_items(prepared))
    try:
        with atomic_output_path(
            path, "w", cancellation=cancellation, encoding="utf-8", newline=""
        ) as handle:
            # Rows hold the column names only: no per-row check for extra keys.
            writer = csv.DictWriter(handle, fieldnames, extrasaction="ignore")
            if options.write_header:
                writer.writeheader()
            # A row's cells in column order go straight to the writer under the
            # DictWriter, the record it would make of the row.
            writerow = writer.writer.writerow
            cells_of = _cells_in_order(fieldnames)
            record = export_record
            for item in items:
                if not (
                    item.__class__ is tuple
                    and len(item) == 2
                    and isinstance(item[0], str)
                    and item[1].__class__ is Data
                ):
                    raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
                if cancellation is not None:
                    raise_if_cancelled(cancellation)
                unit_id, unit = item
                writerow(cells_of(record(prepared, unit_id, unit, fieldnames, options)))
    finally:
        _close_iterator(items)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"csv": ("csv", None)})
