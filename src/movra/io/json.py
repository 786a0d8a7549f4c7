"""The native JSON document: whole-document loaders and the per-object conversions.

Scalars are coerced (any JSON value for a text field becomes its text form, digits in
text are accepted for integer fields); structure is strict (a value that must be an
object, list, enumeration value or integer and is not one stops the load).
"""

from __future__ import annotations

import json
import os
from collections.abc import Callable, Mapping
from pathlib import Path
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
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType

__all__ = ["load_movra_json", "load_movra_json_bytes"]

type JsonScalar = str | int | float | bool | None
type JsonValue = JsonScalar | list[JsonValue] | dict[str, JsonValue]
type JsonObject = Mapping[str, JsonValue]

_JSON_TYPES = (str, int, float, list, dict, type(None))
# The nesting limit of the streaming reader.
_NESTING_MESSAGE = "JSON nesting exceeds the 256-level safety limit"


def _type_name(value: object) -> str:
    return type(value).__name__


def _check_json(value: object) -> None:
    if not isinstance(value, _JSON_TYPES):
        raise TypeError(
            "expected a decoded JSON value (str, int, float, bool, None, list or dict), "
            f"got {_type_name(value)}"
        )


def _text(value: Any) -> str:
    """Text form of a decoded value: the host's own string conversion."""
    if value.__class__ is str:
        return value  # type: ignore[no-any-return]
    _check_json(value)
    return str(value)


def _as_object(value: Any) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise TypeError(f"Expected JSON object, got {_type_name(value)}")
    return value


def _as_list(value: Any) -> list[Any]:
    if not isinstance(value, list):
        raise TypeError(f"Expected JSON list, got {_type_name(value)}")
    return value


def _optional_str(value: Any) -> str | None:
    if value is None or value.__class__ is str:
        return value  # type: ignore[no-any-return]
    return _text(value)


def _optional_int(value: Any) -> int | None:
    if value is None:
        return None
    if isinstance(value, int):
        return int(value)
    if isinstance(value, str):
        return int(value)
    raise TypeError(f"Expected int-compatible value, got {_type_name(value)}")


def _int_or_default(value: Any, default: int) -> int:
    if not isinstance(default, int):
        raise TypeError(f"default must be int, not {_type_name(default)}")
    result = _optional_int(value)
    return default if result is None else result


def _str_tuple(value: Any) -> tuple[str, ...]:
    if value is None:
        return ()
    return tuple(_text(item) for item in _as_list(value))


def _str_dict(value: Any) -> dict[str, str]:
    if value is None:
        return {}
    result: dict[str, str] = {}
    for key, item in _as_object(value).items():
        if key.__class__ is not str:
            key = _text(key)
        result[key] = item if item.__class__ is str else _text(item)
    return result


# The conversions below are on the path of every unit, so they look keys up once and
# convert the common value kinds inline; every other value goes through the general
# rules above, in the same order, so results and errors are those of the rules.

_ABSENT: Any = object()
_STATUS_BY_VALUE = {member.value: member for member in TranslationStatus}
_CATEGORY_BY_VALUE = {member.value: member for member in PluralCategory}
_TIE_TYPE_BY_VALUE = {member.value: member for member in TieType}
_UNKNOWN_STATUS = TranslationStatus.UNKNOWN.value


def _translation_status(value: Any) -> TranslationStatus:
    """The status member for a "status" value (the unknown status's text when absent)."""
    if value.__class__ is str:
        member = _STATUS_BY_VALUE.get(value)
        if member is not None:
            return member
    return TranslationStatus(_text(value))


def _empty_meta() -> Meta:
    return Meta(
        usage_count=None,
        last_used=None,
        first_used=None,
        created=None,
        updated=None,
        max_length=None,
        min_length=None,
        extensions={},
    )


def _meta_of(value: Any) -> Meta:
    """The meta of a unit or target from its "meta" member (`_ABSENT` when there is none)."""
    if value is _ABSENT:
        return _empty_meta()
    return _parse_meta(value)


def _comments_of(value: Any) -> list[Comment]:
    """The comments from a "comments" member (`_ABSENT` when there is none)."""
    if value is _ABSENT:
        return []
    return [_parse_comment(item) for item in _as_list(value)]


def _parse_base(raw: Any) -> BaseStructure:
    return _build_base(raw, _convert_units)


def _convert_units(units: dict[str, Any]) -> dict[str, Data]:
    return {key: _parse_data(unit) for key, unit in units.items()}


def _convert_owned_units(units: dict[str, Any]) -> dict[str, Data]:
    """`_convert_units` for a tree that the loader owns: each unit's decoded tree is
    dropped once converted, so the whole tree and the whole document are not both held
    (which also spares the collector from tracing both)."""
    pending: list[Any] = list(units.items())
    units.clear()
    data: dict[str, Data] = {}
    for index, (key, unit) in enumerate(pending):
        pending[index] = None
        data[key] = _parse_data(unit)
    return data


def _build_base(
    raw: Any, convert_units: Callable[[dict[str, Any]], dict[str, Data]]
) -> BaseStructure:
    raw = _as_object(raw)
    units = _as_object(raw.get("data", {}))
    source_locale = _text(raw["source_locale"])
    target_locale = _optional_str(raw.get("target_locale"))
    data = convert_units(units)
    return BaseStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        data=data,
        target_locales=_str_tuple(raw.get("target_locales")),
        format_version=_text(raw.get("format_version", "0.1")),
        export_origin=_text(raw.get("export_origin", "")),
        export_timestamp=_text(raw.get("export_timestamp", "")),
        source_language=_optional_str(raw.get("source_language")),
        target_language=_optional_str(raw.get("target_language")),
        target_languages=_str_tuple(raw.get("target_languages")),
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_data(raw: Any) -> Data:
    raw = _as_object(raw)
    get = raw.get
    source = raw["source"]
    if source.__class__ is not str:
        source = _text(source)
    target = get("target")
    if target is not None and target.__class__ is not str:
        target = _text(target)
    targets = get("targets")
    targets = {} if targets is None else _parse_targets(targets)
    plural = get("plural")
    if plural is not None:
        plural = _parse_plural(plural)
    tags = get("tags")
    if tags is not None:
        tags = _parse_tags(tags)
    meta = _meta_of(get("meta", _ABSENT))
    status = _translation_status(get("status", _UNKNOWN_STATUS))
    comments = _comments_of(get("comments", _ABSENT))
    previous_context = get("previous_context")
    if previous_context is not None:
        previous_context = _parse_adjacent_context(previous_context)
    next_context = get("next_context")
    if next_context is not None:
        next_context = _parse_adjacent_context(next_context)
    extensions = get("extensions")
    return Data(
        source=source,
        target=target,
        targets=targets,
        plural=plural,
        tags=tags,
        meta=meta,
        status=status,
        comments=comments,
        previous_context=previous_context,
        next_context=next_context,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_targets(raw: Any) -> dict[str, TargetData]:
    if raw is None:
        return {}
    return {locale: _parse_target_data(target) for locale, target in _as_object(raw).items()}


def _parse_target_data(raw: Any) -> TargetData:
    raw = _as_object(raw)
    get = raw.get
    text = get("text")
    if text is not None and text.__class__ is not str:
        text = _text(text)
    status = _translation_status(get("status", _UNKNOWN_STATUS))
    tags = get("tags")
    if tags is not None:
        tags = _parse_target_tags(tags)
    plural = get("plural")
    if plural is not None:
        plural = _parse_plural(plural)
    meta = _meta_of(get("meta", _ABSENT))
    comments = _comments_of(get("comments", _ABSENT))
    extensions = get("extensions")
    return TargetData(
        text=text,
        status=status,
        tags=tags,
        plural=plural,
        meta=meta,
        comments=comments,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_target_tags(raw: Any) -> TargetTags | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    tag_map = _parse_tag_map(raw.get("tag_map"))
    return TargetTags(tag_map=tag_map, parts=_parse_parts(raw.get("parts")))


def _parse_plural(raw: Any) -> Plural | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    category_value = raw.get("category")
    variant = _text(raw["variant"])
    count = _optional_int(raw.get("count"))
    if category_value is None:
        category = None
    else:
        category = (
            _CATEGORY_BY_VALUE.get(category_value) if category_value.__class__ is str else None
        ) or PluralCategory(_text(category_value))
    return Plural(
        variant=variant,
        count=count,
        category=category,
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_tags(raw: Any) -> Tags | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    source_tag_map = _parse_tag_map(raw.get("source_tag_map"))
    target_tag_map = _parse_tag_map(raw.get("target_tag_map"))
    source_parts = _parse_parts(raw.get("source_parts"))
    return Tags(
        source_tag_map=source_tag_map,
        target_tag_map=target_tag_map,
        source_parts=source_parts,
        target_parts=_parse_parts(raw.get("target_parts")),
    )


def _parse_tag_map(raw: Any) -> dict[str, TieData]:
    if raw.__class__ is not dict:
        _check_json(raw)
        if not raw:
            return {}
        raw = _as_object(raw)
    elif not raw:
        return {}
    return {ref: _parse_tie_data(tie) for ref, tie in raw.items()}


def _parse_tie_data(raw: Any) -> TieData:
    raw = _as_object(raw)
    get = raw.get
    tie_id = raw["id"]
    if tie_id.__class__ is not str:
        tie_id = _text(tie_id)
    tie_type = raw["type"]
    tie_type = (_TIE_TYPE_BY_VALUE.get(tie_type) if tie_type.__class__ is str else None) or TieType(
        _text(tie_type)
    )
    attributes = get("attributes")
    attributes = {} if attributes is None else _str_dict(attributes)
    attribute_data = get("attribute_data", "")
    if attribute_data.__class__ is not str:
        attribute_data = _text(attribute_data)
    position = get("position")
    if position.__class__ is not int:
        position = _int_or_default(position, 0)
    order = get("order")
    if order.__class__ is not int:
        order = _int_or_default(order, 0)
    pair_id = _optional_str(get("pair_id"))
    original_name = _optional_str(get("original_name"))
    return TieData(
        id=tie_id,
        type=tie_type,
        attributes=attributes,
        attribute_data=attribute_data,
        position=position,
        order=order,
        pair_id=pair_id,
        original_name=original_name,
        original_text=_optional_str(get("original_text")),
    )


def _parse_parts(raw: Any) -> list[TextPart | CodePart]:
    if raw.__class__ is not list:
        _check_json(raw)
        if not raw:
            return []
        raw = _as_list(raw)
    elif not raw:
        return []
    parts: list[TextPart | CodePart] = []
    append = parts.append
    for item in raw:
        if item.__class__ is not dict:
            item = _as_object(item)
        ref = item.get("ref", _ABSENT)
        if ref is not _ABSENT:
            append(CodePart(ref=ref if ref.__class__ is str else _text(ref)))
        else:
            value = item.get("value", "")
            append(TextPart(value=value if value.__class__ is str else _text(value)))
    return parts


def _parse_meta(raw: Any) -> Meta:
    raw = _as_object(raw)
    if not raw:
        return _empty_meta()
    get = raw.get
    usage_count = get("usage_count")
    if usage_count is not None and usage_count.__class__ is not int:
        usage_count = _optional_int(usage_count)
    last_used = _optional_str(get("last_used"))
    first_used = _optional_str(get("first_used"))
    created = _optional_str(get("created"))
    updated = _optional_str(get("updated"))
    max_length = get("max_length")
    if max_length is not None and max_length.__class__ is not int:
        max_length = _optional_int(max_length)
    min_length = get("min_length")
    if min_length is not None and min_length.__class__ is not int:
        min_length = _optional_int(min_length)
    extensions = get("extensions")
    return Meta(
        usage_count=usage_count,
        last_used=last_used,
        first_used=first_used,
        created=created,
        updated=updated,
        max_length=max_length,
        min_length=min_length,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_comment(raw: Any) -> Comment:
    raw = _as_object(raw)
    get = raw.get
    context = get("context", "")
    if context.__class__ is not str:
        context = _text(context)
    timestamp = _optional_str(get("timestamp"))
    origin = get("origin")
    if origin is not None:
        origin = _parse_origin(origin)
    context_key = _optional_str(get("context_key"))
    extensions = get("extensions")
    return Comment(
        context=context,
        timestamp=timestamp,
        origin=origin,
        context_key=context_key,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_origin(raw: Any) -> Origin | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    get = raw.get
    system = _optional_str(get("system"))
    project = _optional_str(get("project"))
    creator_id = _optional_str(get("creator_id"))
    extensions = get("extensions")
    return Origin(
        system=system,
        project=project,
        creator_id=creator_id,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _parse_adjacent_context(raw: Any) -> AdjacentContext | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    get = raw.get
    unit_id = _optional_str(get("unit_id"))
    source = _optional_str(get("source"))
    target = _optional_str(get("target"))
    extensions = get("extensions")
    return AdjacentContext(
        unit_id=unit_id,
        source=source,
        target=target,
        extensions={} if extensions is None else _str_dict(extensions),
    )


def _decode_document(text: str) -> dict[str, Any]:
    # The text is released as soon as it is decoded; the tree as it is converted.
    try:
        decoded = json.loads(text)
    except RecursionError:
        # Deeper than the decoder's stack allows, so deeper than the streaming
        # reader's limit too: refused in the same words.
        raise ValueError(_NESTING_MESSAGE) from None
    return _as_object(decoded)


def load_movra_json(filepath: str | os.PathLike[str]) -> BaseStructure:
    """Load a native JSON document file whole."""
    return _build_base(_decode_document(_read_text(Path(filepath))), _convert_owned_units)


def _read_text(path: Path) -> str:
    with open(path, encoding="utf-8", errors="strict", newline="") as stream:
        return stream.read()


def load_movra_json_bytes(data: bytes) -> BaseStructure:
    """Load a native JSON document from UTF-8 bytes (one leading byte-order mark allowed)."""
    if not isinstance(data, bytes):
        raise TypeError(f"expected bytes, got {_type_name(data)}")
    return _build_base(_decode_document(data.decode("utf-8-sig")), _convert_owned_units)
