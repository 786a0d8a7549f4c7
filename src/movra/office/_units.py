"""Opening a package, iterating its units part by part, and their neighbours as context.

Every step here is a generator that does nothing before its first pull and
closes what it reads from when it ends, fails or is closed.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Generator, Iterable, Iterator
from typing import TYPE_CHECKING, Any

from movra.data.structure import AdjacentContext, Data
from movra.format_detection import _central_directory_entries
from movra.office._extract import _docx_part_units, _extract_pptx_part, _OfficeUnit
from movra.office._walks import _docx_container, _pptx_container
from movra.office.backend import (
    _TOO_MANY_ENTRIES,
    _detect_ooxml_format,
    _docx_parts,
    _kept_members,
    _pptx_parts,
    _preflight_zip,
    _read_office_xml,
)
from movra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from movra.office.options import OfficeImportOptions

if TYPE_CHECKING:
    from movra.office._archive import _OfficeArchive

ExtractItem = tuple[str, Data]

_UNIT_TYPE = "Office unit source must yield _OfficeUnit records, not {got}"
_ITEM_TYPE = "Office unit stream must yield (unit_id, Data) pairs, not {got}"
_PART_TYPE = "Office unit extension 'office.part' must be str, not {got}"
_FINGERPRINT_TYPE = "Office unit extension 'office.source_fingerprint' must be str, not {got}"
_FINGERPRINT = "office.source_fingerprint"
_END: Any = object()


def _open_package(path: str | os.PathLike[str], options: OfficeImportOptions) -> _OfficeArchive:
    """The package at `path` opened as a ZIP archive, its entries counted first.

    The central directory is counted from its end records before `zipfile`
    builds one record per entry, so a directory of a million empty entries is
    refused in a few reads. A file without an end record is left to `zipfile`.
    """
    limit = options.max_zip_entries
    with open(path, "rb") as stream:
        if _central_directory_entries(stream, max(limit, 0)) > limit:
            raise OfficePackageError(_TOO_MANY_ENTRIES)
    from movra.office._archive import _OfficeArchive

    return _OfficeArchive(path)


def _iter_extract_units(
    path: str | os.PathLike[str],
    file_format: str,
    fingerprint: str,
    options: OfficeImportOptions,
    *,
    codes: bool = False,
) -> Generator[_OfficeUnit]:
    """The units of the package at `path`, part by part; opens nothing before the first pull.

    With `codes`, paragraph units carry their inline codes. The members read are
    kept under `fingerprint` for a write into a copy of the package.
    """
    archive = None
    try:
        archive = _open_package(path, options)
        archive.kept = _kept_members(fingerprint)
        names = _preflight_zip(archive, options)
        detected = _detect_ooxml_format(archive, names, options)
        if detected != file_format:
            raise OfficeUnsupportedPackageError(
                f"Expected {file_format.upper()} package, detected {detected.upper()}"
            )
        extract: Callable[..., Iterable[_OfficeUnit]]
        if file_format == "docx":
            parts = _docx_parts(names, options)
            extract = _docx_part_units
        else:
            parts = _pptx_parts(archive, names, options)
            extract = _extract_pptx_part
        _check_labels(parts, names, file_format)
        for part in parts:
            if part not in names:
                continue
            root = _read_office_xml(archive, part, options)
            units = extract(root, part, fingerprint, options, codes=codes)
            yield from units
    finally:
        if archive is not None:
            archive.close()


def _check_labels(parts: Iterable[str], names: set[str], file_format: str) -> None:
    """Refuse two parts whose unit ids would share a label.

    Their units would carry the same ids, so one part's units would replace the
    other's in a document and their translations could not be told apart.
    """
    container = _docx_container if file_format == "docx" else _pptx_container
    seen: dict[str, str] = {}
    for part in parts:
        if part not in names:
            continue
        label = container(part)
        first = seen.setdefault(label, part)
        if first != part:
            raise OfficePackageError(
                f"Office parts {first!r} and {part!r} give their units the same id label {label!r}"
            )


def _office_part(data: Data) -> str:
    """The "office.part" extension of a unit, or "" without one."""
    return data.extensions.get("office.part", "")  # type: ignore[no-any-return]


def _context(unit_id: str, data: Data) -> AdjacentContext:
    return AdjacentContext(unit_id, data.source)


def _close(source: object) -> None:
    close = getattr(source, "close", None)
    if close is not None:
        close()


def _with_adjacent_context(units: Iterable[_OfficeUnit]) -> Generator[ExtractItem]:
    """The records as (unit id, `Data`) pairs, each linked to its neighbours in its part."""
    source: Iterator[Any] | None = None
    try:
        source = iter(units)
        previous: _OfficeUnit | None = None
        current = _checked_unit(next(source, _END))
        while current is not None:
            following = _checked_unit(next(source, _END))
            data = current.data
            if previous is not None and previous.part == current.part:
                data.previous_context = _context(previous.unit_id, previous.data)
            if following is not None and following.part == current.part:
                data.next_context = _context(following.unit_id, following.data)
            yield current.unit_id, data
            previous, current = current, following
    finally:
        if source is not None:
            _close(source)


def _checked_unit(unit: object) -> _OfficeUnit | None:
    if unit is _END:
        return None
    if type(unit) is _OfficeUnit:
        return unit  # type: ignore[return-value]
    raise TypeError(_UNIT_TYPE.format(got=type(unit).__name__))


def _with_adjacent_context_items(
    items: Iterator[ExtractItem], fingerprint: str
) -> Generator[ExtractItem]:
    """Pairs of the worker linked to their neighbours in their part, each with a fingerprint."""
    try:
        previous: ExtractItem | None = None
        current = _checked_item(next(items, _END))
        while current is not None:
            following = _checked_item(next(items, _END))
            unit_id, data = current
            extensions = data.extensions
            if _FINGERPRINT not in extensions:
                extensions[_FINGERPRINT] = fingerprint
            elif not isinstance(extensions[_FINGERPRINT], str):
                got = type(extensions[_FINGERPRINT]).__name__
                raise TypeError(_FINGERPRINT_TYPE.format(got=got))
            if previous is not None and _part_of(previous[1]) == _part_of(data):
                data.previous_context = _context(previous[0], previous[1])
            if following is not None and _part_of(following[1]) == _part_of(data):
                data.next_context = _context(following[0], following[1])
            yield unit_id, data
            previous, current = current, following
    finally:
        _close(items)


def _part_of(data: Data) -> str:
    part = _office_part(data)
    if not isinstance(part, str):
        raise TypeError(_PART_TYPE.format(got=type(part).__name__))
    return part


def _checked_item(item: object) -> ExtractItem | None:
    if item is _END:
        return None
    if (
        type(item) is tuple
        and len(item) == 2
        and isinstance(item[0], str)
        and isinstance(item[1], Data)
    ):
        return item
    raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
