"""Units to translation-memory rows and back.

A unit row has a column for the texts, locales, status, neighbours, usage and
plural of a unit; everything else it carries travels in the row's JSONB
``extensions`` object: the unit's own extension entries (text to text) and at
most six reserved entries under the keys below. ``serialize_unit`` writes that
payload, ``deserialize_unit`` reads it back, tolerantly: a missing or
mistyped stored value takes a fixed fall-back.

An absent optional text is stored as the empty text and read back as absent;
a tag's present but empty original text is listed in the presence entry.
"""

from __future__ import annotations

import json
import os
from collections.abc import Generator, Mapping
from typing import Any

from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text
from movra.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    JsonValue,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)

__all__ = [
    "META_KEY",
    "PLURAL_EXTENSIONS_KEY",
    "PLURAL_PRESENT_KEY",
    "PREVIOUS_CONTEXT_KEY",
    "NEXT_CONTEXT_KEY",
    "TAG_IDS_KEY",
    "RESERVED_EXTENSION_KEYS",
    "TAG_ORIGINAL_TEXT_PRESENCE_KEY",
    "Structure",
    "deserialize_unit",
    "iter_serialized_units",
    "serialize_unit",
]

META_KEY = "_movra_meta"
PLURAL_EXTENSIONS_KEY = "_movra_plural_extensions"
PLURAL_PRESENT_KEY = "_movra_plural_present"
PREVIOUS_CONTEXT_KEY = "_movra_previous_context"
NEXT_CONTEXT_KEY = "_movra_next_context"
TAG_ORIGINAL_TEXT_PRESENCE_KEY = "_movra_tag_original_text_presence"
# The ids of inline codes that differ from their tag-map key (container ends share one).
TAG_IDS_KEY = "_movra_tag_ids"
# The entries that the row mechanism keeps in extensions; the others are the unit's own.
RESERVED_EXTENSION_KEYS = frozenset(
    {
        META_KEY,
        PLURAL_EXTENSIONS_KEY,
        PLURAL_PRESENT_KEY,
        PREVIOUS_CONTEXT_KEY,
        NEXT_CONTEXT_KEY,
        TAG_ORIGINAL_TEXT_PRESENCE_KEY,
        TAG_IDS_KEY,
    }
)

Structure = BaseStructure | StreamingStructure

# Text form of stored values where text is expected but something else is stored.
_TEXT_FORM = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))


def _kind(value: object) -> str:
    return type(value).__name__


# ---------------------------------------------------------------------------
# Serialization

UNIT_SURROGATE = (
    "translation-memory unit {unit_key!r} holds a lone surrogate (U+{code:04X}) in {where},"
    " which is not Unicode text"
)


_RESERVED_EXTENSION = (
    "translation-memory unit {unit_key!r} cannot be stored: its extension key {key!r}"
    " is reserved for the memory's own entries"
)


def serialize_unit(
    unit_key: str,
    data: Data,
    source_locale: str,
    target_locale: str,
    project: str = "",
    domain: str = "",
) -> SerializedUnit:
    """The unit row of ``data`` for one target locale, with its tag, part and comment rows.

    What `TranslationMemory.load` stores for a unit; the unit's ``targets`` are not
    read (`iter_serialized_units` makes one row per target).

    Parameters
    ----------
    unit_key : str
        The unit's key in its document.
    data : Data
        The unit; its ``target`` is the translation stored.
    source_locale : str
        The document's source locale.
    target_locale : str
        The locale of ``data.target``.
    project : str, default ""
        The project; "" takes the unit's "project" extension, else the project of one
        of its notes' origins.
    domain : str, default ""
        The domain; "" takes the unit's "domain" extension.

    Returns
    -------
    SerializedUnit
        The unit row, with fresh random ids, and its child rows.

    Raises
    ------
    TypeError
        An argument of the wrong kind, or a part, note or tag of the wrong kind in the
        unit.
    ValueError
        The unit uses an extension key the memory reserves ("_movra_..."), or its
        source cannot be given a match key (a lone surrogate); the message names the
        unit.
    """
    for name, value in (
        ("unit_key", unit_key),
        ("source_locale", source_locale),
        ("target_locale", target_locale),
        ("project", project),
        ("domain", domain),
    ):
        if not isinstance(value, str):
            raise TypeError(f"{name} must be str, not {_kind(value)}")
    if not isinstance(data, Data):
        raise TypeError(f"data must be Data, not {_kind(data)}")
    load_id, unit_id = _uuid4_pair()
    extensions = data.extensions
    for name in extensions:
        if name in RESERVED_EXTENSION_KEYS:
            raise ValueError(_RESERVED_EXTENSION.format(unit_key=unit_key, key=name))
    if not project:
        project = _extension_text(extensions, "project")
        if not project:
            project = _comment_project(data.comments)
    if not domain:
        domain = _extension_text(extensions, "domain")
    key = _unit_match_key(unit_key, data.source)
    usage_count = data.meta.usage_count
    plural = data.plural
    if plural is None:
        plural_variant, plural_count, plural_category = "", None, ""
    else:
        plural_variant = plural.variant
        plural_count = plural.count
        plural_category = "" if plural.category is None else plural.category.value
    row = UnitInsertRow(
        load_id=load_id,
        id=unit_id,
        unit_key=unit_key,
        source_text=data.source,
        target_text=data.target,
        source_locale=source_locale,
        target_locale=target_locale,
        status=data.status.value,
        previous_source=_context_source(data.previous_context),
        next_source=_context_source(data.next_context),
        project=project,
        domain=domain,
        usage_count=0 if usage_count is None else usage_count,
        plural_variant=plural_variant,
        plural_count=plural_count,
        plural_category=plural_category,
        extensions=_data_extensions(data),
        source_match_text=key.text,
        placeholder_signature=key.signature,
        placeholder_index_version=PLACEHOLDER_INDEX_VERSION,
    )
    tags, parts = _serialize_tags(load_id, source_locale, data.tags)
    comments = _serialize_comments(load_id, source_locale, data.comments)
    return SerializedUnit(unit=row, tags=tags, parts=parts, comments=comments)


def _uuid4_pair() -> tuple[str, str]:
    """Two random version-4 UUIDs in canonical text form, as ``str(uuid.uuid4())`` gives."""
    digits = os.urandom(32).hex()
    return _uuid4_text(digits[:32]), _uuid4_text(digits[32:])


def _uuid4_text(h: str) -> str:
    variant = "89ab"[int(h[16], 16) & 3]
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-{variant}{h[17:20]}-{h[20:]}"


def _extension_text(extensions: Mapping[str, Any], key: str) -> str:
    value = extensions.get(key)
    if value is None:
        return ""
    if not isinstance(value, str):
        raise TypeError(f"the {key!r} extension must be str, not {_kind(value)}")
    return value


def _data_extensions(data: Data) -> JsonDict:
    """The stored payload: the unit's own entries, then the reserved ones in a fixed order."""
    payload: JsonDict = _str_dict_json(data.extensions)
    meta = _meta_payload(data.meta)
    if meta:
        payload[META_KEY] = meta
    plural = data.plural
    if plural is not None:
        payload[PLURAL_PRESENT_KEY] = True
        if plural.extensions:
            payload[PLURAL_EXTENSIONS_KEY] = _str_dict_json(plural.extensions)
    previous = _context_payload(data.previous_context)
    if previous:
        payload[PREVIOUS_CONTEXT_KEY] = previous
    following = _context_payload(data.next_context)
    if following:
        payload[NEXT_CONTEXT_KEY] = following
    presence = _tag_original_text_presence(data.tags)
    if presence:
        payload[TAG_ORIGINAL_TEXT_PRESENCE_KEY] = presence
    tag_ids = _tag_ids(data.tags)
    if tag_ids:
        payload[TAG_IDS_KEY] = tag_ids
    return payload


def _tag_ids(tags: Tags | None) -> JsonDict:
    """Per side, key to id of the codes whose id is not their key."""
    if tags is None:
        return {}
    payload: JsonDict = {}
    for side, tag_map in (("source", tags.source_tag_map), ("target", tags.target_tag_map)):
        ids: JsonDict = {key: tag.id for key, tag in tag_map.items() if tag.id != key}
        if ids:
            payload[side] = ids
    return payload


def _meta_payload(meta: Meta) -> JsonDict:
    """Every present field of ``meta``, 0 and the empty text included."""
    payload: JsonDict = {}
    _put_optional_int(payload, "usage_count", meta.usage_count)
    _put_optional_str(payload, "last_used", meta.last_used)
    _put_optional_str(payload, "first_used", meta.first_used)
    _put_optional_str(payload, "created", meta.created)
    _put_optional_str(payload, "updated", meta.updated)
    _put_optional_int(payload, "max_length", meta.max_length)
    _put_optional_int(payload, "min_length", meta.min_length)
    if meta.extensions:
        payload["extensions"] = _str_dict_json(meta.extensions)
    return payload


def _context_payload(context: AdjacentContext | None) -> JsonDict:
    """A neighbour without its source, which has a column of its own."""
    payload: JsonDict = {}
    if context is None:
        return payload
    _put_optional_str(payload, "unit_id", context.unit_id)
    _put_optional_str(payload, "target", context.target)
    if context.extensions:
        payload["extensions"] = _str_dict_json(context.extensions)
    return payload


def _tag_original_text_presence(tags: Tags | None) -> JsonDict:
    """The keys, per side, of the tags whose original text is present and empty."""
    payload: JsonDict = {}
    if tags is None:
        return payload
    for side, tag_map in (("source", tags.source_tag_map), ("target", tags.target_tag_map)):
        present: list[JsonValue] = []
        for tag_id, tag in tag_map.items():
            _check_tag_entry(tag_id, tag)
            if tag.original_text == "":
                present.append(tag_id)
        if present:
            payload[side] = present
    return payload


def _str_dict_json(values: Mapping[str, Any]) -> JsonDict:
    """A copy of a mapping of text to text, in its order; anything else is a type error."""
    if not isinstance(values, Mapping):
        raise TypeError(f"a stored mapping must be a mapping, not {_kind(values)}")
    copy: JsonDict = {}
    for key, value in values.items():
        if not isinstance(key, str):
            raise TypeError(f"a stored mapping key must be str, not {_kind(key)}")
        if not isinstance(value, str):
            raise TypeError(f"the stored mapping value of {key!r} must be str, not {_kind(value)}")
        copy[key] = value
    return copy


def _put_optional_int(payload: JsonDict, key: str, value: int | None) -> None:
    if value is None:
        return
    if not isinstance(value, int) or value.__class__ is bool:
        raise TypeError(f"meta {key} must be int, not {_kind(value)}")
    payload[key] = value


def _put_optional_str(payload: JsonDict, key: str, value: str | None) -> None:
    if value is None:
        return
    if not isinstance(value, str):
        raise TypeError(f"{key} must be str, not {_kind(value)}")
    payload[key] = value


def _check_tag_entry(tag_id: object, tag: object) -> None:
    if not isinstance(tag_id, str):
        raise TypeError(f"a tag map key must be str, not {_kind(tag_id)}")
    if not isinstance(tag, TieData):
        raise TypeError(f"the tag {tag_id!r} must be TieData, not {_kind(tag)}")


def _serialize_tags(
    load_id: str, source_locale: str, tags: Tags | None
) -> tuple[list[TagInsertRow], list[PartInsertRow]]:
    if tags is None:
        return [], []
    tag_rows = []
    for is_source, tag_map in ((True, tags.source_tag_map), (False, tags.target_tag_map)):
        for tag_id, tag in tag_map.items():
            _check_tag_entry(tag_id, tag)
            tag_rows.append(_serialize_tag(load_id, source_locale, tag_id, tag, is_source))
    part_rows = _serialize_parts(load_id, source_locale, tags.source_parts, True)
    part_rows += _serialize_parts(load_id, source_locale, tags.target_parts, False)
    return tag_rows, part_rows


def _serialize_tag(
    load_id: str, source_locale: str, tag_id: str, tag: TieData, is_source: bool
) -> TagInsertRow:
    return TagInsertRow(
        load_id=load_id,
        source_locale=source_locale,
        tag_id=tag_id,
        tag_type=tag.type.value,
        position=tag.position,
        tag_order=tag.order,
        attribute_data=tag.attribute_data,
        pair_id=tag.pair_id or "",
        original_name=tag.original_name or "",
        original_text=tag.original_text or "",
        attributes=_str_dict_json(tag.attributes),
        is_source=is_source,
    )


def _serialize_parts(
    load_id: str, source_locale: str, parts: list[Any], is_source: bool
) -> list[PartInsertRow]:
    rows = []
    for position, part in enumerate(parts):
        if part.__class__ is TextPart:
            part_type, value = "text", part.value
        elif part.__class__ is CodePart:
            part_type, value = "code", part.ref
        else:
            raise TypeError(f"a segment part must be TextPart or CodePart, not {_kind(part)}")
        rows.append(
            PartInsertRow(
                load_id=load_id,
                source_locale=source_locale,
                is_source=is_source,
                position=position,
                part_type=part_type,
                value=value,
            )
        )
    return rows


def _serialize_comments(
    load_id: str, source_locale: str, comments: list[Comment]
) -> list[CommentInsertRow]:
    rows = []
    for comment in comments:
        _check_comment(comment)
        origin = comment.origin
        rows.append(
            CommentInsertRow(
                load_id=load_id,
                source_locale=source_locale,
                context=comment.context,
                timestamp=comment.timestamp or "",
                context_key=comment.context_key or "",
                system="" if origin is None else origin.system or "",
                project="" if origin is None else origin.project or "",
                creator_id="" if origin is None else origin.creator_id or "",
                extensions=_str_dict_json(comment.extensions),
            )
        )
    return rows


def _check_comment(comment: object) -> None:
    if comment.__class__ is not Comment:
        raise TypeError(f"a comment must be Comment, not {_kind(comment)}")


def _context_source(context: AdjacentContext | None) -> str:
    if context is None or context.source is None:
        return ""
    return context.source


def _comment_project(comments: list[Comment]) -> str:
    """The project of the first comment whose origin names one, even an empty one."""
    for comment in comments:
        _check_comment(comment)
        origin = comment.origin
        if origin is not None and origin.project is not None:
            return origin.project
    return ""


# ---------------------------------------------------------------------------
# Document iteration


def _unit_match_key(unit_key: str, source: str) -> Any:
    """The match key of a unit's source; a source the key rules refuse names the unit."""
    try:
        return canonical_match_text(source)
    except UnicodeEncodeError as error:
        message = UNIT_SURROGATE.format(
            unit_key=unit_key, code=ord(source[error.start]), where="its source"
        )
    except ValueError as error:
        message = f"translation-memory unit {unit_key!r} cannot be stored: {error}"
    raise ValueError(message) from None


def iter_serialized_units(
    document: Structure, *, project: str = "", domain: str = ""
) -> Generator[SerializedUnit, None, None]:
    """One serialized unit per unit and target locale of ``document``, made lazily.

    Nothing is read before the first unit is requested. Once it has been, the
    end of the sequence (exhausted, failed or closed) closes the document's
    item iterator when that has a ``close``.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document. A unit with ``targets`` gives one row per target locale, each
        seeing that target as its translation (with the unit's notes, metadata and
        extensions under the target's own); a unit without gives one row for the
        document's ``target_locale`` ("" when it has none).
    project : str, default ""
        Keyword only: as for `serialize_unit`.
    domain : str, default ""
        Keyword only: as for `serialize_unit`.

    Returns
    -------
    generator of SerializedUnit
        The rows, in document order.

    Raises
    ------
    TypeError
        At the call: an argument of the wrong kind. While iterating: a document item
        that is no ``(str, Data)`` pair, or a ``targets`` entry that is no
        ``(str, TargetData)`` pair.
    ValueError
        While iterating: as for `serialize_unit`.
    """
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise TypeError(
            f"document must be BaseStructure or StreamingStructure, not {_kind(document)}"
        )
    if not isinstance(project, str):
        raise TypeError(f"project must be str, not {_kind(project)}")
    if not isinstance(domain, str):
        raise TypeError(f"domain must be str, not {_kind(domain)}")
    return _serialized_units(document, project, domain)


def _serialized_units(
    document: Structure, project: str, domain: str
) -> Generator[SerializedUnit, None, None]:
    source_locale = document.source_locale
    fallback_locale = document.target_locale or ""
    items = _iter_document(document)
    try:
        for item in items:
            if not (isinstance(item, tuple) and len(item) == 2):
                raise TypeError(f"a document item must be a (str, Data) pair, not {_kind(item)}")
            unit_key, data = item
            if not isinstance(unit_key, str) or not isinstance(data, Data):
                raise TypeError(
                    f"a document item must be a (str, Data) pair, not "
                    f"({_kind(unit_key)}, {_kind(data)})"
                )
            if data.targets:
                for locale, target in data.targets.items():
                    if not isinstance(locale, str) or not isinstance(target, TargetData):
                        raise TypeError(
                            f"a targets entry must be (str, TargetData), not "
                            f"({_kind(locale)}, {_kind(target)})"
                        )
                    yield serialize_unit(
                        unit_key,
                        _data_for_target(data, target),
                        source_locale,
                        locale,
                        project,
                        domain,
                    )
            else:
                yield serialize_unit(
                    unit_key, data, source_locale, fallback_locale, project, domain
                )
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()


def _iter_document(document: Structure) -> Any:
    if document.__class__ is BaseStructure:
        return document.data.items()  # type: ignore[union-attr]
    return document.items  # type: ignore[union-attr]


def _data_for_target(data: Data, target: TargetData) -> Data:
    """``data`` seen with ``target`` as its one translation."""
    return Data(
        source=data.source,
        target=target.text,
        plural=data.plural if target.plural is None else target.plural,
        tags=_tags_for_target(data.tags, target),
        meta=_merge_meta(data.meta, target.meta),
        status=data.status if target.status is TranslationStatus.UNKNOWN else target.status,
        # The unit's notes and the translation's own (a TMX tuv's notes, say) both apply.
        comments=[*data.comments, *target.comments] if target.comments else data.comments,
        previous_context=data.previous_context,
        next_context=data.next_context,
        extensions={**data.extensions, **target.extensions},
    )


def _tags_for_target(base: Tags | None, target: TargetData) -> Tags | None:
    own = target.tags
    if base is None and own is None:
        return None
    return Tags(
        source_tag_map={} if base is None else dict(base.source_tag_map),
        target_tag_map={} if own is None else dict(own.tag_map),
        source_parts=[] if base is None else list(base.source_parts),
        target_parts=[] if own is None else list(own.parts),
    )


def _merge_meta(base: Meta, target: Meta) -> Meta:
    """``target``'s present fields over ``base``; ``base`` itself when ``target`` has none."""
    if (
        target.usage_count is None
        and target.last_used is None
        and target.first_used is None
        and target.created is None
        and target.updated is None
        and target.max_length is None
        and target.min_length is None
        and not target.extensions
    ):
        return base
    return Meta(
        usage_count=base.usage_count if target.usage_count is None else target.usage_count,
        last_used=base.last_used if target.last_used is None else target.last_used,
        first_used=base.first_used if target.first_used is None else target.first_used,
        created=base.created if target.created is None else target.created,
        updated=base.updated if target.updated is None else target.updated,
        max_length=base.max_length if target.max_length is None else target.max_length,
        min_length=base.min_length if target.min_length is None else target.min_length,
        extensions={**base.extensions, **target.extensions},
    )


# ---------------------------------------------------------------------------
# Deserialization


def deserialize_unit(children: UnitWithChildren) -> tuple[str, Data]:
    """The unit key and a new ``Data`` of one stored unit and its child rows.

    The reverse of `serialize_unit`: a stored value that is missing or of the wrong kind
    takes a fixed fall-back rather than failing.

    Parameters
    ----------
    children : UnitWithChildren
        The unit row and the tag, part and note rows fetched for it.

    Returns
    -------
    tuple of (str, Data)
        The unit key and the unit, its ``target`` the stored translation.

    Raises
    ------
    TypeError
        ``children`` is no `UnitWithChildren`, or holds child rows of the wrong kind.
    """
    if children.__class__ is not UnitWithChildren:
        raise TypeError(f"children must be UnitWithChildren, not {_kind(children)}")
    row = children.unit
    extensions = row.extensions
    tags = _deserialize_tags(children.tags, children.parts, extensions)
    plural = _deserialize_plural(row)
    meta = _deserialize_meta(row)
    status = _translation_status(row.status)
    comments = _deserialize_comments(children.comments)
    previous_context = _deserialize_context(row.previous_source, extensions, PREVIOUS_CONTEXT_KEY)
    next_context = _deserialize_context(row.next_source, extensions, NEXT_CONTEXT_KEY)
    data_extensions = _deserialize_data_extensions(extensions, row.project, row.domain)
    data = Data(
        source=row.source_text,
        target=row.target_text,
        plural=plural,
        tags=tags,
        meta=meta,
        status=status,
        comments=comments,
        previous_context=previous_context,
        next_context=next_context,
        extensions=data_extensions,
    )
    return row.unit_key, data


def _check_rows(rows: list[Any], cls: type, name: str) -> None:
    for row in rows:
        if row.__class__ is not cls:
            raise TypeError(f"{name} must hold {cls.__name__} rows, not {_kind(row)}")


def _deserialize_tags(
    tag_rows: list[TagFetchRow], part_rows: list[PartFetchRow], extensions: JsonDict
) -> Tags | None:
    _check_rows(tag_rows, TagFetchRow, "tags")
    _check_rows(part_rows, PartFetchRow, "parts")
    if not tag_rows and not part_rows:
        return None
    presence = _json_dict(extensions.get(TAG_ORIGINAL_TEXT_PRESENCE_KEY))
    source_present = _json_str_set(presence.get("source"))
    target_present = _json_str_set(presence.get("target"))
    tag_ids = _json_dict(extensions.get(TAG_IDS_KEY))
    source_ids = _json_str_dict(tag_ids.get("source"))
    target_ids = _json_str_dict(tag_ids.get("target"))
    source_map: dict[str, TieData] = {}
    target_map: dict[str, TieData] = {}
    for row in tag_rows:
        original_text: str | None = row.original_text
        if not original_text:
            present = source_present if row.is_source else target_present
            original_text = "" if row.tag_id in present else None
        own_ids = source_ids if row.is_source else target_ids
        tag = TieData(
            id=own_ids.get(row.tag_id, row.tag_id),
            type=_tie_type(row.tag_type),
            attributes=_json_str_dict(row.attributes),
            attribute_data=row.attribute_data,
            position=row.position,
            order=row.tag_order,
            pair_id=row.pair_id or None,
            original_name=row.original_name or None,
            original_text=original_text,
        )
        (source_map if row.is_source else target_map)[row.tag_id] = tag
    return Tags(
        source_tag_map=source_map,
        target_tag_map=target_map,
        source_parts=_deserialize_parts(part_rows, True),
        target_parts=_deserialize_parts(part_rows, False),
    )


def _deserialize_parts(rows: list[PartFetchRow], is_source: bool) -> list[TextPart | CodePart]:
    parts: list[TextPart | CodePart] = []
    for row in rows:
        if row.is_source is is_source:
            parts.append(
                CodePart(ref=row.value) if row.part_type == "code" else TextPart(row.value)
            )
    return parts


def _deserialize_plural(row: UnitFetchRow) -> Plural | None:
    present = _json_bool(row.extensions.get(PLURAL_PRESENT_KEY))
    if (
        not present
        and row.plural_variant == ""
        and row.plural_count is None
        and row.plural_category == ""
    ):
        return None
    return Plural(
        variant=row.plural_variant,
        count=row.plural_count,
        category=_plural_category(row.plural_category) if row.plural_category else None,
        extensions=_json_str_dict(row.extensions.get(PLURAL_EXTENSIONS_KEY)),
    )


def _deserialize_meta(row: UnitFetchRow) -> Meta:
    payload = _json_dict(row.extensions.get(META_KEY))
    stored_usage = _json_int(payload.get("usage_count"))
    return Meta(
        usage_count=row.usage_count if row.usage_count != 0 else stored_usage,
        last_used=_json_str_or_none(payload.get("last_used")),
        first_used=_json_str_or_none(payload.get("first_used")),
        created=_json_str_or_none(payload.get("created")),
        updated=_json_str_or_none(payload.get("updated")),
        max_length=_json_int(payload.get("max_length")),
        min_length=_json_int(payload.get("min_length")),
        extensions=_json_str_dict(payload.get("extensions")),
    )


def _deserialize_comments(rows: list[CommentFetchRow]) -> list[Comment]:
    _check_rows(rows, CommentFetchRow, "comments")
    comments = []
    for row in rows:
        if row.system or row.project or row.creator_id:
            origin: Origin | None = Origin(
                system=row.system or None,
                project=row.project or None,
                creator_id=row.creator_id or None,
            )
        else:
            origin = None
        comments.append(
            Comment(
                context=row.context,
                timestamp=row.timestamp or None,
                origin=origin,
                context_key=row.context_key or None,
                extensions=_json_str_dict(row.extensions),
            )
        )
    return comments


def _deserialize_context(source: str, extensions: JsonDict, key: str) -> AdjacentContext | None:
    payload = _json_dict(extensions.get(key))
    if not source and not payload:
        return None
    return AdjacentContext(
        unit_id=_json_str_or_none(payload.get("unit_id")),
        source=source or None,
        target=_json_str_or_none(payload.get("target")),
        extensions=_json_str_dict(payload.get("extensions")),
    )


def _deserialize_data_extensions(extensions: JsonDict, project: str, domain: str) -> dict[str, str]:
    result = {
        key: _json_str(value)
        for key, value in extensions.items()
        if key not in RESERVED_EXTENSION_KEYS
    }
    if project:
        result["project"] = project
    if domain:
        result["domain"] = domain
    return result


def _translation_status(value: str) -> TranslationStatus:
    try:
        return TranslationStatus(value)
    except ValueError:
        return TranslationStatus.UNKNOWN


def _plural_category(value: str) -> PluralCategory | None:
    try:
        return PluralCategory(value)
    except ValueError:
        return None


def _tie_type(value: str) -> TieType:
    try:
        return TieType(value)
    except ValueError:
        return TieType.CUSTOM_STANDALONE


# JSON readers: each turns a missing (null) or mistyped stored value into a fall-back.


def _json_dict(value: JsonValue) -> JsonDict:
    return value if isinstance(value, dict) else {}


def _json_int(value: JsonValue) -> int | None:
    """An integer, a boolean as 1 or 0, or a text that spells a decimal integer.

    A non-empty text that spells none is an invalid value.
    """
    if isinstance(value, bool):
        return 1 if value else 0
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        if not value:
            return None
        try:
            return int(value, 10)
        except ValueError:
            raise ValueError(f"stored integer expected; got {value!r}") from None
    return None


def _json_str(value: JsonValue) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return _TEXT_FORM.encode(value)


def _json_str_or_none(value: JsonValue) -> str | None:
    return None if value is None else _json_str(value)


def _json_str_dict(value: JsonValue) -> dict[str, str]:
    if not isinstance(value, dict):
        return {}
    return {key: _json_str(item) for key, item in value.items()}


def _json_bool(value: JsonValue) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, str):
        return value.lower() == "true"
    return False


def _json_str_set(value: JsonValue) -> set[str]:
    if not isinstance(value, list):
        return set()
    return {item for item in value if isinstance(item, str)}
