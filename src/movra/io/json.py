"""The native JSON document: whole-document loaders and the per-object conversions.

Scalars are coerced (any JSON value for a text field becomes its text form, digits in
text are accepted for integer fields); structure is strict (a value that must be an
object, list, enumeration value or integer and is not one stops the load).
"""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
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
    if value is None:
        return None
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
    return {_text(key): _text(item) for key, item in _as_object(value).items()}


def _translation_status(raw: dict[str, Any]) -> TranslationStatus:
    return TranslationStatus(_text(raw.get("status", TranslationStatus.UNKNOWN.value)))


def _meta_of(raw: dict[str, Any]) -> Meta:
    if "meta" not in raw:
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
    return _parse_meta(_as_object(raw["meta"]))


def _comments_of(raw: dict[str, Any]) -> list[Comment]:
    if "comments" not in raw:
        return []
    return [_parse_comment(_as_object(item)) for item in _as_list(raw["comments"])]


def _parse_base(raw: Any) -> BaseStructure:
    raw = _as_object(raw)
    units = _as_object(raw.get("data", {}))
    source_locale = _text(raw["source_locale"])
    target_locale = _optional_str(raw.get("target_locale"))
    data = {key: _parse_data(_as_object(unit)) for key, unit in units.items()}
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
    source = _text(raw["source"])
    target = _optional_str(raw.get("target"))
    targets = _parse_targets(raw.get("targets"))
    plural = _parse_plural(raw.get("plural"))
    tags = _parse_tags(raw.get("tags"))
    meta = _meta_of(raw)
    status = _translation_status(raw)
    comments = _comments_of(raw)
    previous_context = _parse_adjacent_context(raw.get("previous_context"))
    next_context = _parse_adjacent_context(raw.get("next_context"))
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
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_targets(raw: Any) -> dict[str, TargetData]:
    if raw is None:
        return {}
    return {
        locale: _parse_target_data(_as_object(target)) for locale, target in _as_object(raw).items()
    }


def _parse_target_data(raw: Any) -> TargetData:
    raw = _as_object(raw)
    text = _optional_str(raw.get("text"))
    status = _translation_status(raw)
    tags = _parse_target_tags(raw.get("tags"))
    plural = _parse_plural(raw.get("plural"))
    meta = _meta_of(raw)
    comments = _comments_of(raw)
    return TargetData(
        text=text,
        status=status,
        tags=tags,
        plural=plural,
        meta=meta,
        comments=comments,
        extensions=_str_dict(raw.get("extensions")),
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
    category = None if category_value is None else PluralCategory(_text(category_value))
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
    _check_json(raw)
    if not raw:
        return {}
    return {ref: _parse_tie_data(_as_object(tie)) for ref, tie in _as_object(raw).items()}


def _parse_tie_data(raw: Any) -> TieData:
    raw = _as_object(raw)
    tie_id = _text(raw["id"])
    tie_type = TieType(_text(raw["type"]))
    attributes = _str_dict(raw.get("attributes"))
    attribute_data = _text(raw.get("attribute_data", ""))
    position = _int_or_default(raw.get("position"), 0)
    order = _int_or_default(raw.get("order"), 0)
    pair_id = _optional_str(raw.get("pair_id"))
    original_name = _optional_str(raw.get("original_name"))
    return TieData(
        id=tie_id,
        type=tie_type,
        attributes=attributes,
        attribute_data=attribute_data,
        position=position,
        order=order,
        pair_id=pair_id,
        original_name=original_name,
        original_text=_optional_str(raw.get("original_text")),
    )


def _parse_parts(raw: Any) -> list[TextPart | CodePart]:
    _check_json(raw)
    if not raw:
        return []
    parts: list[TextPart | CodePart] = []
    for item in _as_list(raw):
        item = _as_object(item)
        if "ref" in item:
            parts.append(CodePart(ref=_text(item["ref"])))
        else:
            parts.append(TextPart(value=_text(item["value"]) if "value" in item else ""))
    return parts


def _parse_meta(raw: Any) -> Meta:
    raw = _as_object(raw)
    usage_count = _optional_int(raw.get("usage_count"))
    last_used = _optional_str(raw.get("last_used"))
    first_used = _optional_str(raw.get("first_used"))
    created = _optional_str(raw.get("created"))
    updated = _optional_str(raw.get("updated"))
    max_length = _optional_int(raw.get("max_length"))
    min_length = _optional_int(raw.get("min_length"))
    return Meta(
        usage_count=usage_count,
        last_used=last_used,
        first_used=first_used,
        created=created,
        updated=updated,
        max_length=max_length,
        min_length=min_length,
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_comment(raw: Any) -> Comment:
    raw = _as_object(raw)
    context = _text(raw.get("context", ""))
    timestamp = _optional_str(raw.get("timestamp"))
    origin = _parse_origin(raw.get("origin"))
    context_key = _optional_str(raw.get("context_key"))
    return Comment(
        context=context,
        timestamp=timestamp,
        origin=origin,
        context_key=context_key,
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_origin(raw: Any) -> Origin | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    system = _optional_str(raw.get("system"))
    project = _optional_str(raw.get("project"))
    creator_id = _optional_str(raw.get("creator_id"))
    return Origin(
        system=system,
        project=project,
        creator_id=creator_id,
        extensions=_str_dict(raw.get("extensions")),
    )


def _parse_adjacent_context(raw: Any) -> AdjacentContext | None:
    if raw is None:
        return None
    raw = _as_object(raw)
    unit_id = _optional_str(raw.get("unit_id"))
    source = _optional_str(raw.get("source"))
    target = _optional_str(raw.get("target"))
    return AdjacentContext(
        unit_id=unit_id,
        source=source,
        target=target,
        extensions=_str_dict(raw.get("extensions")),
    )


def _load_text(text: str) -> BaseStructure:
    return _parse_base(_as_object(json.loads(text)))


def load_movra_json(filepath: str | os.PathLike[str]) -> BaseStructure:
    """Load a native JSON document file whole."""
    path = Path(filepath)
    with open(path, encoding="utf-8", errors="strict", newline="") as stream:
        text = stream.read()
    return _load_text(text)


def load_movra_json_bytes(data: bytes) -> BaseStructure:
    """Load a native JSON document from UTF-8 bytes (one leading byte-order mark allowed)."""
    if not isinstance(data, bytes):
        raise TypeError(f"expected bytes, got {_type_name(data)}")
    return _load_text(data.decode("utf-8-sig"))
