"""Document records: documents, units, targets, notes, plural forms and inline markup."""

from __future__ import annotations

from typing import Any, TypeAlias

from movra.compat import (
    ANY,
    DICT,
    FLOAT,
    INT,
    LIST,
    STR,
    TUPLE,
    Field,
    StrEnum,
    exact,
    factory,
    make_record,
    optional,
)

__all__ = [
    "TranslationStatus",
    "PluralCategory",
    "Plural",
    "Meta",
    "Origin",
    "Comment",
    "TextPart",
    "CodePart",
    "SegmentPart",
    "Tags",
    "TargetTags",
    "TargetData",
    "AdjacentContext",
    "Data",
    "ExportProxy",
    "RegenProxy",
    "BaseStructure",
    "StreamingStructure",
    "ConversionStats",
]


class TranslationStatus(StrEnum):
    """Workflow state of a unit or of one of its translations."""

    NEW = "new"
    DRAFT = "draft"
    TRANSLATED = "translated"
    REVIEWED = "reviewed"
    APPROVED = "approved"
    REJECTED = "rejected"
    UNKNOWN = "unknown"


class PluralCategory(StrEnum):
    """Plural category of one plural form."""

    GENERIC = "generic"
    ZERO = "zero"
    ONE = "one"
    TWO = "two"
    FEW = "few"
    MANY = "many"
    OTHER = "other"


_M = __name__
_OPT_STR = optional(STR)
_OPT_INT = optional(INT)

Plural = make_record(
    "Plural",
    _M,
    [
        Field("variant", STR),
        Field("count", _OPT_INT, None),
        Field("category", optional(exact(PluralCategory)), None),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="One plural form of a unit or of a translation.",
)

Meta = make_record(
    "Meta",
    _M,
    [
        Field("usage_count", _OPT_INT, None),
        Field("last_used", _OPT_STR, None),
        Field("first_used", _OPT_STR, None),
        Field("created", _OPT_STR, None),
        Field("updated", _OPT_STR, None),
        Field("max_length", _OPT_INT, None),
        Field("min_length", _OPT_INT, None),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="Usage, date and length metadata of a unit or of a translation.",
)

Origin = make_record(
    "Origin",
    _M,
    [
        Field("system", _OPT_STR, None),
        Field("project", _OPT_STR, None),
        Field("creator_id", _OPT_STR, None),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="Where a note comes from.",
)

Comment = make_record(
    "Comment",
    _M,
    [
        Field("context", STR),
        Field("timestamp", _OPT_STR, None),
        Field("origin", optional(exact(Origin)), None),
        Field("context_key", _OPT_STR, None),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="A note attached to a unit or to a translation.",
)

TextPart = make_record(
    "TextPart",
    _M,
    [Field("value", STR)],
    doc="A run of plain text in a parts list.",
)

CodePart = make_record(
    "CodePart",
    _M,
    [Field("ref", STR)],
    doc="An inline code in a parts list; ``ref`` is a key of the side's tag map.",
)

SegmentPart: TypeAlias = "TextPart | CodePart"  # type: ignore[valid-type]

Tags = make_record(
    "Tags",
    _M,
    [
        Field("source_tag_map", DICT, factory(dict)),
        Field("target_tag_map", DICT, factory(dict)),
        Field("source_parts", LIST, factory(list)),
        Field("target_parts", LIST, factory(list)),
    ],
    doc="Inline markup of a unit's source and of its single target.",
)

TargetTags = make_record(
    "TargetTags",
    _M,
    [
        Field("tag_map", DICT, factory(dict)),
        Field("parts", LIST, factory(list)),
    ],
    doc="Inline markup of one translation.",
)

TargetData = make_record(
    "TargetData",
    _M,
    [
        Field("text", _OPT_STR, None),
        Field("status", exact(TranslationStatus), TranslationStatus.UNKNOWN),
        Field("tags", optional(exact(TargetTags)), None),
        Field("plural", optional(exact(Plural)), None),
        Field("meta", exact(Meta), factory(Meta)),
        Field("comments", LIST, factory(list)),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="One locale's translation of a unit.",
)

AdjacentContext = make_record(
    "AdjacentContext",
    _M,
    [
        Field("unit_id", _OPT_STR, None),
        Field("source", _OPT_STR, None),
        Field("target", _OPT_STR, None),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="The unit before or after a unit, held as its context.",
)

_OPT_CONTEXT = optional(exact(AdjacentContext))

Data = make_record(
    "Data",
    _M,
    [
        Field("source", STR),
        Field("target", _OPT_STR, None),
        Field("targets", DICT, factory(dict)),
        Field("plural", optional(exact(Plural)), None),
        Field("tags", optional(exact(Tags)), None),
        Field("meta", exact(Meta), factory(Meta)),
        Field("status", exact(TranslationStatus), TranslationStatus.UNKNOWN),
        Field("comments", LIST, factory(list)),
        Field("previous_context", _OPT_CONTEXT, None),
        Field("next_context", _OPT_CONTEXT, None),
        Field("extensions", DICT, factory(dict)),
    ],
    doc="One translation unit.",
)


class ExportProxy:
    """Placeholder replaced below by the export proxy."""


class RegenProxy:
    """Placeholder replaced below by the regeneration proxy."""


def _header_fields(third: Field) -> list[Field]:
    return [
        Field("source_locale", STR),
        Field("target_locale", _OPT_STR),
        third,
        Field("target_locales", TUPLE, ()),
        Field("format_version", STR, "0.1"),
        Field("export_origin", STR, ""),
        Field("export_timestamp", STR, ""),
        Field("source_language", _OPT_STR, None),
        Field("target_language", _OPT_STR, None),
        Field("target_languages", TUPLE, ()),
        Field("extensions", DICT, factory(dict)),
    ]


def _document_operations() -> dict[str, Any]:
    return {}


BaseStructure = make_record(
    "BaseStructure",
    _M,
    _header_fields(Field("data", DICT)),
    doc="A whole document in memory.",
    namespace=_document_operations(),
)

StreamingStructure = make_record(
    "StreamingStructure",
    _M,
    _header_fields(Field("items", ANY)),
    doc="A document whose units are produced lazily.",
    namespace=_document_operations(),
)

ConversionStats = make_record(
    "ConversionStats",
    _M,
    [
        Field("units_read", INT),
        Field("units_written", INT),
        Field("input_bytes", INT),
        Field("output_bytes", INT),
        Field("seconds", FLOAT),
    ],
    doc="Counters of one one-call conversion.",
)
