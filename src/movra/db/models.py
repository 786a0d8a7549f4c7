"""Row records of the translation memory and the JSON payload aliases.

Insert rows are what serialization produces and the load stages, tied
together by ``load_id``; fetch rows are what the read-back builds from result
rows by column name (``psycopg.rows.class_row``), tied together by the stored
``unit_id``. Records are mutable, compare equal only to a record of the same
kind with equal fields, and have no hash.
"""

from typing import NotRequired, TypedDict

from movra.compat import field, record

__all__ = [
    "JsonScalar",
    "JsonValue",
    "JsonDict",
    "MatchInput",
    "LoadStats",
    "UnitInsertRow",
    "TagInsertRow",
    "PartInsertRow",
    "CommentInsertRow",
    "SerializedUnit",
    "MatchRow",
    "UnitFetchRow",
    "TagFetchRow",
    "PartFetchRow",
    "CommentFetchRow",
    "UnitWithChildren",
]

type JsonScalar = str | int | float | bool | None
"""A JSON scalar as Python holds it: text, number, boolean or None (null)."""
type JsonValue = JsonScalar | list[JsonValue] | dict[str, JsonValue]
"""A JSON value: a scalar, a list of values or an object of text keys to values."""
# A plain alias, so that record fields can be annotated with it.
JsonDict = dict[str, JsonValue]


class MatchInput(TypedDict):
    """One input of the batch match; a missing neighbour reads as the empty text."""

    source: str
    """The source text to match."""
    source_locale: str
    """The source locale of the units to match against."""
    target_locale: str
    """The target locale whose translations are wanted."""
    previous_source: NotRequired[str]
    """The source of the unit before, for in-context matches; "" when absent."""
    next_source: NotRequired[str]
    """The source of the unit after; "" when absent."""


@record
class LoadStats:
    """What one load did: units taken from the document, units placed, elapsed seconds."""

    units_read: int
    """The units taken from the document."""
    units_written: int
    """The unit rows placed in the memory, one per unit and target locale."""
    seconds: float
    """The time the load took, in seconds."""


@record
class UnitInsertRow:
    """One unit for one target locale, ready to be staged."""

    load_id: str
    """A random UUID that ties the tag, part and comment rows to this row while staged."""
    id: str
    """A random UUID, the stored row's identity."""
    unit_key: str
    """The unit's key in its document."""
    source_text: str
    """The unit's source text."""
    target_text: str | None
    """Its translation into ``target_locale``, or None."""
    source_locale: str
    """The document's source locale."""
    target_locale: str
    """The locale of ``target_text``."""
    status: str
    """The value of the unit's `TranslationStatus`."""
    previous_source: str
    """The source of the unit before, "" when none."""
    next_source: str
    """The source of the unit after, "" when none."""
    project: str
    """The project, the one given to the load or else the unit's "project" extension,
    else that of a note's origin, else ""."""
    domain: str
    """The domain, the one given to the load or else the unit's "domain" extension,
    else ""."""
    usage_count: int
    """The unit's `Meta.usage_count`, 0 when absent."""
    plural_variant: str
    """The unit's `Plural.variant`, "" without a plural."""
    plural_count: int | None
    """The unit's `Plural.count`, or None."""
    plural_category: str
    """The value of the unit's `Plural.category`, "" when absent."""
    extensions: JsonDict = field(default_factory=dict)
    """The unit's extensions, and what has no column of its own (metadata, plural
    extensions, contexts, tag ids) under reserved "_movra_" keys."""
    source_match_text: str = ""
    """The source in the canonical, placeholder-insensitive form matched on."""
    placeholder_signature: str = ""
    """The placeholder signature of the source."""
    placeholder_index_version: int = 0
    """The version of the rules that made the two fields above."""


@record
class TagInsertRow:
    """One inline tag of the source or the target side of a staged unit."""

    load_id: str
    """The ``load_id`` of the unit row it belongs to."""
    source_locale: str
    """The unit's source locale."""
    tag_id: str
    """The tag's key in its tag map."""
    tag_type: str
    """The value of the tag's `TieType`."""
    position: int
    """The tag's `TieData.position`."""
    tag_order: int
    """The tag's `TieData.order`."""
    attribute_data: str
    """The tag's `TieData.attribute_data`."""
    pair_id: str
    """The tag's `TieData.pair_id`, "" when absent."""
    original_name: str
    """The tag's `TieData.original_name`, "" when absent."""
    original_text: str
    """The tag's `TieData.original_text`, "" when absent."""
    attributes: JsonDict
    """The tag's attributes."""
    is_source: bool
    """True for a tag of the source side, False for the target side."""


@record
class PartInsertRow:
    """One text run or code reference of one side of a staged unit."""

    load_id: str
    """The ``load_id`` of the unit row it belongs to."""
    source_locale: str
    """The unit's source locale."""
    is_source: bool
    """True for a part of the source side, False for the target side."""
    position: int
    """The part's index among the parts of its side, from 0."""
    part_type: str
    """"text" for a `TextPart`, "code" for a `CodePart`."""
    value: str
    """The text of a text part, the tag key of a code part."""


@record
class CommentInsertRow:
    """One note of a staged unit."""

    load_id: str
    """The ``load_id`` of the unit row it belongs to."""
    source_locale: str
    """The unit's source locale."""
    context: str
    """The note's text (`Comment.context`)."""
    timestamp: str
    """The note's timestamp, "" when absent."""
    context_key: str
    """The note's `Comment.context_key`, "" when absent."""
    system: str
    """The system of the note's origin, "" when absent."""
    project: str
    """The project of the note's origin, "" when absent."""
    creator_id: str
    """The creator of the note's origin, "" when absent."""
    extensions: JsonDict
    """The note's extensions."""


@record
class SerializedUnit:
    """A unit row with its tag, part and comment rows."""

    unit: UnitInsertRow
    """The unit row."""
    tags: list[TagInsertRow]
    """Its tag rows, the source side's first."""
    parts: list[PartInsertRow]
    """Its part rows, the source side's first."""
    comments: list[CommentInsertRow]
    """Its note rows, in order."""


@record
class MatchRow:
    """One candidate row of the match statements."""

    id: str
    """The stored row's identity."""
    unit_key: str
    """The matched unit's key."""
    source_text: str
    """The stored source."""
    target_text: str
    """The stored translation."""
    status: str
    """The stored status value."""
    previous_source: str
    """The stored source of the unit before."""
    next_source: str
    """The stored source of the unit after."""
    score: float
    """The similarity to the query, from 0.0 to 1.0."""
    kind: str
    """The tier the statement found it in, "ice", "exact" or "fuzzy"."""
    source_match_text: str = ""
    """The stored canonical source, matched on."""
    placeholder_signature: str = ""
    """The stored placeholder signature of the source."""


@record
class UnitFetchRow:
    """One stored unit row as the read-back selects it."""

    id: str
    """The stored row's identity."""
    unit_key: str
    """The unit's key in its document."""
    source_text: str
    """The source text."""
    target_text: str | None
    """The translation, or None."""
    source_locale: str
    """The source locale."""
    target_locale: str
    """The target locale of the translation."""
    status: str
    """The stored status value."""
    previous_source: str
    """The source of the unit before, "" when none."""
    next_source: str
    """The source of the unit after, "" when none."""
    usage_count: int
    """The stored usage count."""
    plural_variant: str
    """The stored plural variant, "" without a plural."""
    plural_count: int | None
    """The stored plural count, or None."""
    plural_category: str
    """The stored plural category value, "" when none."""
    extensions: JsonDict
    """The stored extensions, the reserved "_movra_" entries included."""
    project: str = ""
    """The stored project."""
    domain: str = ""
    """The stored domain."""


@record
class TagFetchRow:
    """One stored inline tag."""

    unit_id: str
    """The ``id`` of the unit row it belongs to."""
    source_locale: str
    """The unit's source locale."""
    tag_id: str
    """The tag's key in its tag map."""
    tag_type: str
    """The value of the tag's `TieType`."""
    position: int
    """The tag's position."""
    tag_order: int
    """The tag's order."""
    attribute_data: str
    """The tag's attribute data."""
    pair_id: str
    """The tag's pair id, "" when absent."""
    original_name: str
    """The tag's original name, "" when absent."""
    original_text: str
    """The tag's original text, "" when absent."""
    attributes: JsonDict
    """The tag's attributes."""
    is_source: bool
    """True for a tag of the source side."""


@record
class PartFetchRow:
    """One stored segment part."""

    unit_id: str
    """The ``id`` of the unit row it belongs to."""
    source_locale: str
    """The unit's source locale."""
    is_source: bool
    """True for a part of the source side."""
    position: int
    """The part's index among the parts of its side."""
    part_type: str
    """"text" or "code"."""
    value: str
    """The text of a text part, the tag key of a code part."""


@record
class CommentFetchRow:
    """One stored note."""

    unit_id: str
    """The ``id`` of the unit row it belongs to."""
    source_locale: str
    """The unit's source locale."""
    context: str
    """The note's text."""
    timestamp: str
    """The note's timestamp, "" when absent."""
    context_key: str
    """The note's context key, "" when absent."""
    system: str
    """The system of the note's origin, "" when absent."""
    project: str
    """The project of the note's origin, "" when absent."""
    creator_id: str
    """The creator of the note's origin, "" when absent."""
    extensions: JsonDict
    """The note's extensions."""


@record
class UnitWithChildren:
    """A stored unit row with the child rows fetched for it, in fetch order."""

    unit: UnitFetchRow
    """The unit row."""
    tags: list[TagFetchRow]
    """Its tag rows."""
    parts: list[PartFetchRow]
    """Its part rows."""
    comments: list[CommentFetchRow]
    """Its note rows."""
