"""What the CSV and XLSX exporters share: their keywords, the prepared table, the worker run."""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Coroutine
from pathlib import Path
from typing import Any, TypedDict

from movra.data.structure import BaseStructure, StreamingStructure
from movra.export_projection import prepare_export_document
from movra.io.atomic import run_cancellable_export
from movra.tabular import TabularExportOptions, build_export_options, export_fieldnames

Structure = BaseStructure | StreamingStructure


class ExportKeywords(TypedDict):
    """The keywords of a table export after the document and the path, by name."""

    header_style: str
    write_header: bool
    source_column_name: str
    target_column_name: str
    include_id: bool
    include_status: bool
    include_comment: bool
    include_target: bool
    column_order: tuple[str, ...]
    resolve_placeholders: bool


def export_keywords(
    header_style: str,
    write_header: bool,
    source_column_name: str,
    target_column_name: str,
    include_id: bool,
    include_status: bool,
    include_comment: bool,
    include_target: bool,
    column_order: tuple[str, ...],
    resolve_placeholders: bool,
) -> ExportKeywords:
    return {
        "header_style": header_style,
        "write_header": write_header,
        "source_column_name": source_column_name,
        "target_column_name": target_column_name,
        "include_id": include_id,
        "include_status": include_status,
        "include_comment": include_comment,
        "include_target": include_target,
        "column_order": column_order,
        "resolve_placeholders": resolve_placeholders,
    }


def prepare_table(
    document: Structure, filepath: os.PathLike[str] | str, keywords: ExportKeywords
) -> tuple[StreamingStructure, Path, TabularExportOptions, list[str]]:
    """The prepared document, the target path, the options and the column names."""
    prepared = prepare_export_document(
        document, resolve_placeholders=keywords["resolve_placeholders"]
    )
    path = Path(filepath)
    options = build_export_options(
        header_style=keywords["header_style"],
        write_header=keywords["write_header"],
        source_column_name=keywords["source_column_name"],
        target_column_name=keywords["target_column_name"],
        include_id=keywords["include_id"],
        include_status=keywords["include_status"],
        include_comment=keywords["include_comment"],
        include_target=keywords["include_target"],
        column_order=keywords["column_order"],
    )
    # From the document itself: the prepared view is a stream, with the same metadata.
    return prepared, path, options, export_fieldnames(document, options)


def start_export(
    write: Callable[..., None],
    document: Structure,
    filepath: os.PathLike[str] | str,
    keywords: ExportKeywords,
) -> Coroutine[Any, Any, None]:
    """The run of ``write`` on a worker thread, its cancellation flag passed in."""

    def worker(cancellation: threading.Event) -> None:
        write(document, filepath, cancellation=cancellation, **keywords)

    return run_cancellable_export(worker)
