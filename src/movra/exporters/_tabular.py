"""What the CSV and XLSX exporters share: their keywords, the prepared table, the worker run."""

from __future__ import annotations

import itertools
import os
import threading
from collections.abc import Callable, Coroutine, Iterable, Iterator
from pathlib import Path
from typing import Any, TypedDict

from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.export_projection import prepare_export_document
from movra.io.atomic import run_cancellable_export
from movra.tabular import TabularExportOptions, build_export_options, export_fieldnames

Structure = BaseStructure | StreamingStructure

_TARGET_WITHOUT_COLUMN = (
    "unit {unit_id!r} has a target in {locale!r}, which has no column in this export"
)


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
        document, resolve_placeholders=keywords["resolve_placeholders"], text_output=filepath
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
    if document.target_locale is None and not document.target_locales:
        with_locales = _with_unit_locales(document, prepared)
        if with_locales is not None:
            return with_locales, path, options, export_fieldnames(with_locales, options)
    # From the document itself: the prepared view is a stream, with the same metadata.
    return prepared, path, options, export_fieldnames(document, options)


def _unit_locales(units: Iterable[Data]) -> tuple[Any, ...]:
    locales: dict[Any, None] = {}
    for unit in units:
        for locale, target in unit.targets.items():
            if target is not None:
                locales.setdefault(locale, None)
    return tuple(locales)


def _with_unit_locales(
    document: Structure, prepared: StreamingStructure
) -> StreamingStructure | None:
    """For a document naming no target locale, the prepared view whose target locales are
    those of its units' targets: of all units of a whole document, of the first unit of a
    stream (pulled ahead). None when the units hold no such targets."""
    items: Iterator[Any] = iter(prepared.items)
    if document.__class__ is BaseStructure:
        locales = _unit_locales(document.data.values())  # type: ignore[union-attr]
    else:
        try:
            first = next(items, None)
        except BaseException:
            _close(items)
            raise
        if first is None:
            return StreamingStructure(**{**_fields(prepared), "items": iter(())})
        items = itertools.chain((first,), items)
        unit = first[1] if first.__class__ is tuple and len(first) == 2 else None
        locales = _unit_locales([unit]) if unit.__class__ is Data else ()
        if not locales:
            # No target column: a later unit's target would be lost.
            return StreamingStructure(
                **{**_fields(prepared), "items": _checked(items, prepared, frozenset())}
            )
    if not locales:
        return None
    return StreamingStructure(
        **{
            **_fields(prepared),
            "target_locales": locales,
            "items": _checked(items, prepared, frozenset(locales)),
        }
    )


def _fields(document: StreamingStructure) -> dict[str, Any]:
    return {
        "source_locale": document.source_locale,
        "target_locale": document.target_locale,
        "target_locales": document.target_locales,
        "format_version": document.format_version,
        "export_origin": document.export_origin,
        "export_timestamp": document.export_timestamp,
        "source_language": document.source_language,
        "target_language": document.target_language,
        "target_languages": document.target_languages,
        "extensions": document.extensions,
    }


def _close(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _checked(
    items: Iterator[Any], prepared: StreamingStructure, locales: frozenset[Any]
) -> Iterator[Any]:
    """The items, failing at a unit with a target in a locale that has no column."""
    try:
        for item in items:
            if item.__class__ is tuple and len(item) == 2 and item[1].__class__ is Data:
                for locale, target in item[1].targets.items():
                    if target is not None and locale not in locales:
                        raise ValueError(
                            _TARGET_WITHOUT_COLUMN.format(unit_id=item[0], locale=locale)
                        )
            yield item
    finally:
        _close(prepared.items)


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
