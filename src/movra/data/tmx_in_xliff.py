"""The TMX data of a document and its units as XLIFF 1.2 ``prop-group`` elements.

A document read from TMX keeps data that XLIFF has no place for: the header's
attributes, props and notes, and of each unit its dates, ids, usage count, props,
the attributes and props of its ``tuv`` elements and the origins of its notes. The
XLIFF writers put them in a ``prop-group`` named "movra-tmx" (in the file header for
the document, in the ``trans-unit`` for a unit), one ``prop`` per value; the XLIFF
readers read them back into the same fields, so that TMX -> XLIFF -> TMX writes what
TMX -> TMX writes.

Prop types: a document or unit extension by its key; "meta.FIELD" and
"meta.extensions.KEY" for the unit's `Meta`; "comment.N.FIELD" for the N-th note
written in the unit (timestamp, creator_id, project, system, context_key,
tmx_attributes); "previous.FIELD" and "next.FIELD" for its adjacent contexts;
"tmx_source_codes" and "tmx_target_codes" for the TMX elements the codes of the source
and of the target written were read from (see `code_forms`).
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from movra.data.interchange_meta import (
    TMX_ATTRIBUTES_KEY,
    TMX_CONTENT_KEY,
    TMX_DOMAIN_TYPE_KEY,
    TMX_HEADER_KEY,
    TMX_HEADER_NOTES_KEY,
    TMX_HEADER_PROPS_KEY,
    TMX_PROPS_KEY,
    TMX_SOURCE_TUV_KEY,
    TMX_TU_KEY,
    TMX_TUV_KEY,
    dump_json,
)
from movra.data.structure import AdjacentContext, CodePart, Comment, Meta, Origin
from movra.data.tag_types import TieData, TieType

__all__ = [
    "TMX_PROP_GROUP",
    "TMX_SOURCE_CODES_KEY",
    "TMX_TARGET_CODES_KEY",
    "code_forms",
    "document_props",
    "is_tmx_document",
    "read_document_props",
    "read_unit_props",
    "restore_code_forms",
    "unit_props",
]

TMX_PROP_GROUP = "movra-tmx"

# Document extensions of a TMX header, written in this order; "property." ones follow.
_DOCUMENT_KEYS = (
    "admin_locale",
    "data_type",
    "segmentation",
    "translation_memory_format",
    "tool_name",
    "tool_version",
    TMX_HEADER_KEY,
    TMX_HEADER_PROPS_KEY,
    TMX_HEADER_NOTES_KEY,
)
_PROPERTY_PREFIX = "property."
# Unit extensions, in this order; the tuv of the written target's follows the source's.
_UNIT_KEYS = (TMX_TU_KEY, TMX_SOURCE_TUV_KEY)
_UNIT_AFTER_TUV_KEYS = (TMX_PROPS_KEY, "domain", TMX_DOMAIN_TYPE_KEY)
_META_TEXTS = ("last_used", "first_used", "created", "updated")
_META_NUMBERS = ("usage_count", "max_length", "min_length")
_META_FIELDS = ("usage_count", "last_used", "first_used", "created", "updated", "max_length", "min_length")  # fmt: skip
_META_PREFIX = "meta."
_META_EXTENSIONS_PREFIX = "meta.extensions."
_COMMENT_PREFIX = "comment."
_ORIGIN_FIELDS = ("creator_id", "project", "system")
_CONTEXT_FIELDS = ("unit_id", "source", "target")
_CONTEXT_SIDES = ("previous", "next")

TMX_SOURCE_CODES_KEY = "tmx_source_codes"
TMX_TARGET_CODES_KEY = "tmx_target_codes"
# A TMX inline element and the XLIFF elements its code may be written as.
_XLIFF_FORMS = {
    "bpt": ("bpt",),
    "ept": ("ept",),
    "it": ("it",),
    "ph": ("ph",),
    "ut": ("ph",),
    "hi": ("g", "bx", "ex"),
}
# Attributes of the TMX codes XLIFF gives back as they were, and the types it keeps.
_RETURNING_ATTRIBUTES = {
    "bpt": ("i", "x", "type"),
    "ept": ("i",),
    "ph": ("x", "type", "assoc"),
    "it": ("pos", "x", "type"),
}
_RETURNING_TYPES = {
    "bpt": ("bold", "italic", "ulined", "link"),
    "it": ("bold", "italic", "ulined", "link"),
    "ph": ("image", "pb", "lb"),
}
_TYPE_CHARACTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-")
# Pair ids of codes with no TMX form, apart from the restored codes' own.
_OTHER_PAIR_PREFIX = "x"

_BAD_PROP = "XLIFF prop-group {group!r} holds a malformed prop {type!r}: {value!r}"


def is_tmx_document(extensions: Mapping[str, Any]) -> bool:
    """Whether the document extensions are those of a TMX file (read from one, or from
    XLIFF written from one)."""
    return extensions.get("input_format") == "tmx" or TMX_HEADER_KEY in extensions


def document_props(extensions: Mapping[str, Any]) -> list[tuple[str, str]]:
    """The props of a document read from TMX (none for any other)."""
    if not is_tmx_document(extensions):
        return []
    props = [(key, extensions[key]) for key in _DOCUMENT_KEYS if isinstance(extensions.get(key), str)]
    props.extend(
        (key, value)
        for key, value in extensions.items()
        if isinstance(key, str) and key.startswith(_PROPERTY_PREFIX) and isinstance(value, str)
    )
    return props


def read_document_props(props: Iterable[tuple[str, str]], extensions: dict[str, Any]) -> None:
    """The document extensions the props of a header's "movra-tmx" prop-group hold."""
    for prop_type, value in props:
        if prop_type in _DOCUMENT_KEYS or prop_type.startswith(_PROPERTY_PREFIX):
            extensions[prop_type] = value


def unit_props(
    extensions: Mapping[str, Any],
    meta: Meta,
    comments: Sequence[Comment],
    previous: AdjacentContext | None,
    following: AdjacentContext | None,
    tuv: object,
    tmx_document: bool,
) -> list[tuple[str, str]]:
    """The props of a unit: its TMX extensions, its ``tuv`` data (``tuv``, of the target
    written), its meta, the origins of ``comments`` (the notes written, in order) and
    its adjacent contexts."""
    props: list[tuple[str, str]] = []
    if tmx_document and extensions.get("unit_id") == "":
        # Read without a tuid: the trans-unit's id is none of its own.
        props.append(("unit_id", ""))
    props.extend(_texts(extensions, _UNIT_KEYS))
    if isinstance(tuv, str):
        props.append((TMX_TUV_KEY, tuv))
    props.extend(_texts(extensions, _UNIT_AFTER_TUV_KEYS))
    props.extend(
        (key, value)
        for key, value in extensions.items()
        if isinstance(key, str) and key.startswith(_PROPERTY_PREFIX) and isinstance(value, str)
    )
    for name in _META_FIELDS:
        value = getattr(meta, name)
        if value is not None and not isinstance(value, bool):
            props.append((_META_PREFIX + name, str(value)))
    for key, value in (meta.extensions or {}).items():
        if isinstance(key, str) and isinstance(value, str):
            props.append((_META_EXTENSIONS_PREFIX + key, value))
    for index, comment in enumerate(comments):
        prefix = f"{_COMMENT_PREFIX}{index}."
        if comment.timestamp is not None:
            props.append((prefix + "timestamp", comment.timestamp))
        origin = comment.origin
        if origin is not None:
            for name in _ORIGIN_FIELDS:
                value = getattr(origin, name)
                if value is not None:
                    props.append((prefix + name, value))
        if comment.context_key is not None:
            props.append((prefix + "context_key", comment.context_key))
        stored = comment.extensions.get(TMX_ATTRIBUTES_KEY) if comment.extensions else None
        if isinstance(stored, str):
            props.append((prefix + TMX_ATTRIBUTES_KEY, stored))
    for side, context in zip(_CONTEXT_SIDES, (previous, following), strict=True):
        if context is not None:
            for name in _CONTEXT_FIELDS:
                value = getattr(context, name)
                if value is not None:
                    props.append((f"{side}.{name}", value))
    return props


def _texts(extensions: Mapping[str, Any], keys: Sequence[str]) -> list[tuple[str, str]]:
    return [(key, extensions[key]) for key in keys if isinstance(extensions.get(key), str)]


def read_unit_props(
    props: Iterable[tuple[str, str]],
    extensions: dict[str, Any],
    tuv_holder: dict[str, Any],
    comments: Sequence[Comment],
) -> tuple[Meta | None, AdjacentContext | None, AdjacentContext | None]:
    """Read the props of a unit's "movra-tmx" prop-group back: extensions into
    ``extensions`` (the target tuv's into ``tuv_holder``), origins into ``comments``
    (the unit's notes as read); the meta and adjacent contexts they hold are returned."""
    meta: Meta | None = None
    contexts: dict[str, AdjacentContext] = {}
    for prop_type, value in props:
        if prop_type.startswith(_META_PREFIX):
            meta = meta or Meta()
            _read_meta(meta, prop_type, value)
        elif prop_type.startswith(_COMMENT_PREFIX):
            _read_comment(comments, prop_type, value)
        elif prop_type.partition(".")[0] in _CONTEXT_SIDES:
            side, _, name = prop_type.partition(".")
            if name not in _CONTEXT_FIELDS:
                raise ValueError(_bad(prop_type, value))
            setattr(contexts.setdefault(side, AdjacentContext()), name, value)
        elif prop_type == TMX_TUV_KEY:
            tuv_holder[prop_type] = value
        elif prop_type == "unit_id" or prop_type in _UNIT_KEYS or prop_type in _UNIT_AFTER_TUV_KEYS:
            extensions[prop_type] = value
        elif prop_type.startswith(_PROPERTY_PREFIX):
            extensions[prop_type] = value
    return meta, contexts.get("previous"), contexts.get("next")


def _bad(prop_type: str, value: str) -> str:
    return _BAD_PROP.format(group=TMX_PROP_GROUP, type=prop_type, value=value)


def _read_meta(meta: Meta, prop_type: str, value: str) -> None:
    if prop_type.startswith(_META_EXTENSIONS_PREFIX):
        meta.extensions[prop_type[len(_META_EXTENSIONS_PREFIX) :]] = value
        return
    name = prop_type[len(_META_PREFIX) :]
    if name in _META_TEXTS:
        setattr(meta, name, value)
    elif name in _META_NUMBERS:
        digits = value[1:] if value[:1] == "-" else value
        if not (digits.isascii() and digits.isdigit()) or len(digits) > 4000:
            raise ValueError(_bad(prop_type, value))
        setattr(meta, name, int(value))
    else:
        raise ValueError(_bad(prop_type, value))


def _read_comment(comments: Sequence[Comment], prop_type: str, value: str) -> None:
    index, _, name = prop_type[len(_COMMENT_PREFIX) :].partition(".")
    if not (index.isascii() and index.isdigit()) or int(index) >= len(comments):
        # The notes were edited since: the origin has no note to go with.
        return
    comment = comments[int(index)]
    if name == "timestamp":
        comment.timestamp = value
    elif name == "context_key":
        comment.context_key = value
    elif name in _ORIGIN_FIELDS:
        if comment.origin is None:
            comment.origin = Origin()
        setattr(comment.origin, name, value)
    elif name == TMX_ATTRIBUTES_KEY:
        comment.extensions[TMX_ATTRIBUTES_KEY] = value
    else:
        raise ValueError(_bad(prop_type, value))


def code_forms(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> str | None:
    """The prop text naming the TMX element each code of a side was read from: for each
    code in order, [element, tag type, id, attributes as read (its content with sub
    elements too)] and its pair id when it has one, or [] for a code not read from TMX
    (a form without null, as the native reader reads it). None where XLIFF gives every
    code of the side back as it was (or none was read from TMX); else every code read
    from TMX is named, so that its pair and the labels of its segment's pairs come back
    whole. The caller writes the side's codes (its parts spell its text)."""
    forms: list[Any] = []
    returning = True
    for part in parts:
        code = tag_map.get(part.ref) if isinstance(part, CodePart) else None
        if code is None:
            continue
        name = code.original_name
        # TMX inline elements have no id attribute; every XLIFF one has.
        if name not in _XLIFF_FORMS or "id" in code.attributes:
            forms.append([])
            continue
        own = {
            key: value
            for key, value in code.attributes.items()
            if not key.startswith("movra.") or key == TMX_CONTENT_KEY
        }
        returning = returning and _comes_back(name, code.id, own)
        form: list[Any] = [name, str.__str__(code.type), code.id, own]
        if code.pair_id is not None:
            form.append(code.pair_id)
        forms.append(form)
    if returning:
        return None
    return dump_json(forms)


def _comes_back(name: str, code_id: str, own: Mapping[str, str]) -> bool:
    """Whether XLIFF gives a TMX code back as it was: its XLIFF element is its namesake,
    its ``x`` and ``i`` are the XLIFF ``id``, its type a ``ctype`` read back the same."""
    allowed = _RETURNING_ATTRIBUTES.get(name)
    if allowed is None or any(key not in allowed for key in own):
        return False
    if name == "ept":
        return own.get("i") == code_id
    if own.get("x") != code_id or (name == "bpt" and own.get("i") != code_id):
        return False
    if name == "it" and own.get("pos") not in ("begin", "end"):
        return False
    if name == "ph" and own.get("assoc", "p") not in ("p", "f", "b"):
        return False
    kind = own.get("type")
    return (
        kind is None
        or kind in _RETURNING_TYPES[name]
        or (kind.startswith("x-") and len(kind) > 2 and all(c in _TYPE_CHARACTERS for c in kind))
    )


def restore_code_forms(value: str, parts: Sequence[Any], tag_map: dict[str, TieData]) -> None:
    """The codes of a side (``parts`` and ``tag_map``, changed in place) back as the TMX
    elements the prop text ``value`` of `code_forms` names; left as read when the prop is
    malformed or no longer fits the side's codes (edited since). A code's content is the
    one read unless only its markup differs from the kept one: a sub's text edited in the
    XLIFF stays as edited."""
    try:
        forms = json.loads(value)
    except (ValueError, RecursionError):
        return
    refs = [part.ref for part in parts if isinstance(part, CodePart) and part.ref in tag_map]
    if not isinstance(forms, list) or len(forms) != len(refs):
        return
    restored: dict[str, TieData] = {}
    renamed: list[str] = []
    for ref, form in zip(refs, forms, strict=True):
        code = tag_map[ref]
        if form == []:
            renamed.append(ref)
            continue
        built = _restored_code(code, form)
        if built is None:
            return
        restored[ref] = built
    tag_map.update(restored)
    for ref in renamed:
        code = tag_map[ref]
        if code.pair_id is not None:
            code.pair_id = _OTHER_PAIR_PREFIX + code.pair_id


def _restored_code(code: TieData, form: object) -> TieData | None:
    if not (isinstance(form, list) and len(form) in (4, 5)):
        return None
    name, kind, code_id, own = form[:4]
    pair_id = form[4] if len(form) == 5 else None
    local = (code.original_name or "").rpartition(":")[2]
    if (
        not isinstance(name, str)
        or local not in _XLIFF_FORMS.get(name, ())
        or not isinstance(kind, str)
        or not isinstance(code_id, str)
        or not (pair_id is None or isinstance(pair_id, str))
        or not isinstance(own, dict)
        or not all(isinstance(v, str) for v in own.values())
    ):
        return None
    try:
        tie_type = TieType(kind)
    except ValueError:
        return None
    read = code.attributes.get(TMX_CONTENT_KEY)
    kept = own.get(TMX_CONTENT_KEY)
    attributes = {key: value for key, value in own.items() if key != TMX_CONTENT_KEY}
    if kept is None or _content_text(kept) != _content_text(read, code.original_text):
        # None kept, or the content was edited since: the content read.
        kept = read
    if kept is not None:
        attributes[TMX_CONTENT_KEY] = kept
    attributes.update(
        (key, value)
        for key, value in code.attributes.items()
        if key.startswith("movra.") and key != TMX_CONTENT_KEY
    )
    return TieData(
        id=code_id,
        type=tie_type,
        attributes=attributes,
        attribute_data=code.attribute_data,
        position=code.position,
        order=code.order,
        pair_id=pair_id,
        original_name=name,
        original_text=code.original_text,
    )


def _content_text(content: str | None, plain: str | None = None) -> str | None:
    """The text of a code's content kept as XML (its subs' text too), ``plain`` when it
    has none; None for content that is no XML."""
    if content is None:
        return plain or ""
    from movra.parsers.tmx.xml_utils import _parse_fragment, etree

    try:
        return "".join(_parse_fragment(f"<c>{content}</c>".encode()).itertext())
    except (etree.XMLSyntaxError, ValueError):
        return None
