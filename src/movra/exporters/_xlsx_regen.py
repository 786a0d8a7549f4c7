"""XLSX regeneration: a new package in which only the target cells of one worksheet change.

The body opens the output atomically, then the source package, checks the package,
chooses the worksheet and reads its first row for the layout, exactly as the XLSX
importer does, so every row is matched to the unit id the importer gave it. The
package is then written member by member in the source's order: the worksheet
rewritten row by row, every other member copied with its uncompressed content
unchanged and compressed again (zlib's default level, 6, for deflated members).
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

import movra._arguments as _args
from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, StreamingStructure
from movra.exporters._regen_units import _target_columns_for_layout, _UnitProvider
from movra.exporters._xlsx_package import (
    _COPY_BUFFER_BYTES,
    _MAX_MEMBER_BYTES,
    _open_xlsx_package,
    _preflight_xlsx_package,
    _SharedStringStore,
)
from movra.exporters._xlsx_sheet import (
    _Columns,
    _copied_record,
    _first_worksheet_row,
    _rewrite_worksheet_member,
    _shared_strings_info,
    _worksheet_info,
)
from movra.io.atomic import atomic_output_path, raise_if_cancelled
from movra.parsers.xlsx.workbook import naming_workbook
from movra.tabular import ResolvedTabularLayout, build_import_options, resolve_tabular_layout

if TYPE_CHECKING:
    import zipfile


Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]
_Cancellation = Any

# A copy declared this large gets ZIP64 size fields from the start.
_ZIP64_COPY_BYTES = 2000000000

_COPY_TOO_LONG = "XLSX ZIP entry exceeds its declared size: {name}"
_COPY_SIZE_MISMATCH = "XLSX ZIP entry size does not match its directory record: {name}"


def _regen_xlsx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None,
    source_locale: str,
    header_mode: str,
    include_header_as_data: bool,
    source_column: str,
    target_column: str,
    target_columns: Mapping[str, str] | None,
    id_column: str,
    status_column: str,
    comment_column: str,
    sheet_name: str,
    sheet_index: int,
    preserve_extra_columns: bool,
    strict_language_headers: bool,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_str(source_locale)
    _args.check_str(sheet_name)
    _args.check_int(sheet_index)
    _args.check_bool(resolve_placeholders)
    source_path = Path(original_filepath)
    target_path = Path(output_path)
    options = build_import_options(
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )
    with (
        naming_workbook(source_path),
        atomic_output_path(target_path, "w+b", cancellation=cancellation) as out,
        _open_xlsx_package(source_path) as archive,
    ):
        infos, entries = _preflight_xlsx_package(source_path, archive)
        worksheet = _worksheet_info(archive, entries, sheet_name, sheet_index, cancellation)
        with (
            _SharedStringStore(
                archive, _shared_strings_info(archive, entries, cancellation), cancellation
            ) as shared_strings,
            _UnitProvider(
                document, resolve_placeholders=resolve_placeholders, text_output=target_path
            ) as provider,
        ):
            first = _first_worksheet_row(archive, worksheet, shared_strings, cancellation)
            layout: ResolvedTabularLayout | None = None
            columns: _Columns = ()
            if first is not None:
                layout = resolve_tabular_layout(
                    first,
                    len(first),
                    options,
                    source_locale or document.source_locale,
                    target_locale or document.target_locale,
                    "xlsx",
                )
                columns = _target_columns_for_layout(document, layout, target_locale)
            _write_xlsx_package(
                archive,
                infos,
                out,
                worksheet,
                shared_strings,
                provider,
                document,
                layout,
                columns,
                cancellation,
            )


def _write_xlsx_package(
    source: zipfile.ZipFile,
    infos: Sequence[zipfile.ZipInfo],
    output_stream: IO[bytes],
    worksheet: zipfile.ZipInfo,
    shared_strings: _SharedStringStore,
    provider: _UnitProvider,
    document: Structure,
    layout: ResolvedTabularLayout | None,
    columns: _Columns,
    cancellation: _Cancellation | None,
) -> None:
    """Write the output archive: the worksheet rewritten, every other member copied."""
    import zipfile

    target = zipfile.ZipFile(output_stream, "w", allowZip64=True)
    try:
        target.comment = source.comment
        for info in infos:
            raise_if_cancelled(cancellation)
            if layout is not None and info.filename == worksheet.filename:
                _rewrite_worksheet_member(
                    source,
                    target,
                    info,
                    shared_strings,
                    provider,
                    document,
                    layout,
                    columns,
                    cancellation,
                )
            else:
                _copy_xlsx_member(source, target, info, cancellation)
    except BaseException:
        # Closed on failure too, before the error propagates; the output is discarded.
        with contextlib.suppress(Exception):
            target.close()
        raise
    target.close()


def _copy_xlsx_member(
    source: zipfile.ZipFile,
    target: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    cancellation: _Cancellation | None,
) -> None:
    """Copy one member: same record fields, same uncompressed content, compressed again."""
    record = _copied_record(info)
    if info.is_dir():
        record.CRC = 0
        target.mkdir(record)
        return
    name = info.filename
    declared = info.file_size
    force_zip64 = declared >= _ZIP64_COPY_BYTES
    copied = 0
    with (
        source.open(info) as member,
        target.open(record, "w", force_zip64=force_zip64) as entry,
    ):
        record.external_attr = info.external_attr
        while True:
            raise_if_cancelled(cancellation)
            chunk = member.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            copied += len(chunk)
            if copied > declared or copied > _MAX_MEMBER_BYTES:
                raise ValueError(_COPY_TOO_LONG.format(name=name))
            entry.write(chunk)
        if copied != declared:
            raise ValueError(_COPY_SIZE_MISMATCH.format(name=name))


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
