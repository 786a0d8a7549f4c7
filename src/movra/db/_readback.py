"""Read-back under ``TranslationMemory``: child rows for units, documents, the stream's queries."""

from __future__ import annotations

import contextlib
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from psycopg.rows import class_row

from movra.data.structure import BaseStructure, Data, Tags, TargetData, TargetTags
from movra.db._calls import check_bool
from movra.db.models import (
    CommentFetchRow,
    PartFetchRow,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)
from movra.db.queries import (
    FETCH_COMMENTS_FOR_UNITS_QUERY,
    FETCH_PARTS_FOR_UNITS_QUERY,
    FETCH_TAGS_FOR_UNITS_QUERY,
    FETCH_UNIT_BY_KEY_QUERY,
    FETCH_UNITS_BY_SOURCE_QUERY,
    FETCH_UNITS_BY_SOURCE_TARGETS_QUERY,
    FETCH_UNITS_QUERY,
)
from movra.db.serialization import deserialize_unit

if TYPE_CHECKING:
    from movra.db.operations import TranslationMemory


def _check_children_arguments(units: object, include_tags: object) -> None:
    if not isinstance(units, list):
        raise TypeError(f"units must be list, not {type(units).__name__}")
    check_bool("include_tags", include_tags)
    for unit in units:
        if unit.__class__ is not UnitFetchRow:
            raise TypeError(f"units must hold UnitFetchRow, not {type(unit).__name__}")


async def _fetch_all[R](
    connection: Any, record: type[R], query: str, params: tuple[Any, ...]
) -> list[R]:
    """Every row of one statement as ``record`` instances, on a client-side cursor."""
    async with connection.cursor(row_factory=class_row(record)) as cursor:
        await cursor.execute(query, params)
        rows = await cursor.fetchall()
    if not isinstance(rows, list):
        raise TypeError(f"fetched rows must be list, not {type(rows).__name__}")
    for row in rows:
        if row.__class__ is not record:
            raise TypeError(f"fetched rows must be {record.__name__}, not {type(row).__name__}")
    return rows


async def _children_for_units(
    memory: TranslationMemory,
    units: list[UnitFetchRow],
    include_tags: bool,
    connection: Any,
) -> list[UnitWithChildren]:
    if not units:
        return []
    if connection is not None:
        return await _children_on_connection(units, include_tags, connection)
    async with memory._pools.reader.connection() as borrowed:
        children = await _children_on_connection(units, include_tags, borrowed)
    return children


async def _children_on_connection(
    units: list[UnitFetchRow], include_tags: bool, connection: Any
) -> list[UnitWithChildren]:
    ids = [unit.id for unit in units]
    # A repeated id ends up with one list, shared by all its units.
    tags_by_unit: dict[str, list[TagFetchRow]] = {unit_id: [] for unit_id in ids}
    parts_by_unit: dict[str, list[PartFetchRow]] = {unit_id: [] for unit_id in ids}
    comments_by_unit: dict[str, list[CommentFetchRow]] = {unit_id: [] for unit_id in ids}
    if include_tags:
        for tag in await _fetch_all(connection, TagFetchRow, FETCH_TAGS_FOR_UNITS_QUERY, (ids,)):
            tags_by_unit[tag.unit_id].append(tag)
        for part in await _fetch_all(connection, PartFetchRow, FETCH_PARTS_FOR_UNITS_QUERY, (ids,)):
            parts_by_unit[part.unit_id].append(part)
    for comment in await _fetch_all(
        connection, CommentFetchRow, FETCH_COMMENTS_FOR_UNITS_QUERY, (ids,)
    ):
        comments_by_unit[comment.unit_id].append(comment)
    return [
        UnitWithChildren(
            unit=unit,
            tags=tags_by_unit[unit.id],
            parts=parts_by_unit[unit.id],
            comments=comments_by_unit[unit.id],
        )
        for unit in units
    ]


async def _unit(
    memory: TranslationMemory,
    unit_key: str,
    source_locale: str,
    target_locale: str,
    include_tags: bool,
) -> Data:
    params = (unit_key, source_locale, source_locale, target_locale, target_locale)
    async with memory._pools.reader.connection() as connection:
        async with connection.cursor(row_factory=class_row(UnitFetchRow)) as cursor:
            await cursor.execute(FETCH_UNIT_BY_KEY_QUERY, params)
            row = await cursor.fetchone()
    if row is None:
        raise KeyError(unit_key)
    children = await memory._children_for_units([row], include_tags)
    return deserialize_unit(children[0])[1]


async def _to_document(
    memory: TranslationMemory, source_locale: str, target_locale: str, include_tags: bool
) -> BaseStructure:
    async with (
        memory._pools.reader.connection() as connection,
        connection.cursor(row_factory=class_row(UnitFetchRow)) as cursor,
    ):
        await cursor.execute(FETCH_UNITS_QUERY, (source_locale, target_locale))
        rows = await cursor.fetchall()
    children = await memory._children_for_units(rows, include_tags)
    data: dict[str, Data] = {}
    # Rows of one key come oldest first: the newest one is stored last.
    for child in children:
        key, unit = deserialize_unit(child)
        data[key] = unit
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale or None, data=data
    )


async def _to_multilingual_document(
    memory: TranslationMemory,
    source_locale: str,
    target_locales: Iterable[str],
    include_tags: bool,
) -> BaseStructure:
    requested = tuple(target_locales)
    async with (
        memory._pools.reader.connection() as connection,
        connection.cursor(row_factory=class_row(UnitFetchRow)) as cursor,
    ):
        if requested:
            await cursor.execute(
                FETCH_UNITS_BY_SOURCE_TARGETS_QUERY, (source_locale, list(requested))
            )
        else:
            await cursor.execute(FETCH_UNITS_BY_SOURCE_QUERY, (source_locale,))
        rows = await cursor.fetchall()
    children = await memory._children_for_units(rows, include_tags)
    grouped: dict[tuple[str, str, str, str], list[UnitWithChildren]] = {}
    for child in children:
        row = child.unit
        identity = (row.unit_key, row.source_text, row.previous_source, row.next_source)
        grouped.setdefault(identity, []).append(child)
    data: dict[str, Data] = {}
    locales: list[str] = []
    reserved_keys = {child.unit.unit_key for child in children}
    used_keys: set[str] = set()
    next_suffix: dict[str, int] = {}
    for (unit_key, *_), identity_children in grouped.items():
        locale_counts: dict[str, int] = {}
        for child in identity_children:
            locale = child.unit.target_locale
            locale_counts[locale] = locale_counts.get(locale, 0) + 1
        # Two rows of one locale cannot share a unit: every row becomes its own.
        if any(count > 1 for count in locale_counts.values()):
            chunks = [[child] for child in identity_children]
        else:
            chunks = [identity_children]
        for chunk in chunks:
            output_key = _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix)
            data[output_key] = _multilingual_data(chunk, locales)
    return BaseStructure(
        source_locale=source_locale,
        target_locale=None,
        data=data,
        target_locales=tuple(locales),
        target_languages=tuple(_language_of(locale) for locale in locales),
    )


def _language_of(locale: str) -> str:
    """The language of a locale: "pt_BR" and "PT-br" give "pt"."""
    return locale.replace("_", "-").split("-", 1)[0].lower()


def _allocate_multilingual_key(
    unit_key: str, reserved_keys: set[str], used_keys: set[str], next_suffix: dict[str, int]
) -> str:
    """``unit_key`` itself the first time, then ``unit_key#2``, ``#3``, ...

    A suffixed key is never one that ``reserved_keys`` holds, so a stored key
    that looks suffixed keeps its own name.
    """
    if unit_key not in used_keys:
        used_keys.add(unit_key)
        return unit_key
    number = next_suffix.get(unit_key, 2)
    while True:
        candidate = f"{unit_key}#{number}"
        number += 1
        if candidate not in reserved_keys and candidate not in used_keys:
            next_suffix[unit_key] = number
            used_keys.add(candidate)
            return candidate


def _multilingual_data(children: list[UnitWithChildren], locales: list[str]) -> Data:
    """One unit from the rows of one source segment, a target per target locale.

    The source side comes from the first row, the unit-level fields from a
    source-only row; new target locales are appended to ``locales``.
    """
    _, first = deserialize_unit(children[0])
    unit = Data(
        source=first.source,
        tags=_source_tags(first.tags),
        previous_context=first.previous_context,
        next_context=first.next_context,
    )
    for child in children:
        _, stored = deserialize_unit(child)
        locale = child.unit.target_locale
        if locale:
            unit.targets[locale] = TargetData(
                text=stored.target,
                status=stored.status,
                tags=_target_tags(stored.tags),
                plural=stored.plural,
                meta=stored.meta,
                comments=stored.comments,
                extensions=stored.extensions,
            )
            if locale not in locales:
                locales.append(locale)
        else:
            unit.plural = stored.plural
            unit.meta = stored.meta
            unit.status = stored.status
            unit.comments = stored.comments
            unit.extensions = stored.extensions
            if stored.target is not None:
                # A translation stored under the empty target locale (a file that
                # names none) is the unit's own target, with its target markup.
                unit.target = stored.target
                _put_target_tags(unit, stored.tags)
    return unit


def _put_target_tags(unit: Data, tags: Tags | None) -> None:
    """The target side of ``tags`` beside the source side that ``unit`` has."""
    _check_tags(tags)
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return
    if unit.tags is None:
        unit.tags = Tags()
    unit.tags.target_tag_map = dict(tags.target_tag_map)
    unit.tags.target_parts = list(tags.target_parts)


def _check_tags(tags: object) -> None:
    if tags is not None and not isinstance(tags, Tags):
        raise TypeError(f"tags must be Tags or None, not {type(tags).__name__}")


def _source_tags(tags: Tags | None) -> Tags | None:
    """The source side of ``tags`` in new containers; the tag records are shared."""
    _check_tags(tags)
    if tags is None:
        return None
    return Tags(source_tag_map=dict(tags.source_tag_map), source_parts=list(tags.source_parts))


def _target_tags(tags: Tags | None) -> TargetTags | None:
    """The target side of ``tags`` in new containers, or None when it is empty."""
    _check_tags(tags)
    if tags is None or (not tags.target_tag_map and not tags.target_parts):
        return None
    return TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts))


async def _open_stream_cursor(
    connection: Any, source_locale: str, target_locale: str
) -> tuple[Any, Any]:
    """The context and the cursor "movra_stream" of a stream, its statement executed."""
    context = connection.cursor(name="movra_stream", row_factory=class_row(UnitFetchRow))
    cursor = await context.__aenter__()
    try:
        await cursor.execute(FETCH_UNITS_QUERY, (source_locale, target_locale))
    except BaseException:
        # Closed as a normal exit would close it; the original error is the one raised.
        with contextlib.suppress(Exception):
            await context.__aexit__(None, None, None)
        raise
    return context, cursor


async def _stream_batch(
    memory: TranslationMemory, connection: Any, rows: list[UnitFetchRow], include_tags: bool
) -> list[tuple[str, Data]]:
    """One batch of stream rows with their children, as (unit key, ``Data``)."""
    children = await memory._children_for_units(rows, include_tags, connection)
    return [deserialize_unit(child) for child in children]
