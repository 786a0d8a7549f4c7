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
type JsonValue = JsonScalar | list[JsonValue] | dict[str, JsonValue]
# A plain alias, so that record fields can be annotated with it.
JsonDict = dict[str, JsonValue]


class MatchInput(TypedDict):
    """One input of the batch match; a missing neighbour reads as the empty text."""

    source: str
    source_locale: str
    target_locale: str
    previous_source: NotRequired[str]
    next_source: NotRequired[str]


@record
class LoadStats:
    """What one load did: units taken from the document, units placed, elapsed seconds."""

    units_read: int
    units_written: int
    seconds: float


@record
class UnitInsertRow:
    """One unit for one target locale, ready to be staged."""

    load_id: str
    id: str
    unit_key: str
    source_text: str
    target_text: str | None
    source_locale: str
    target_locale: str
    status: str
    previous_source: str
    next_source: str
    project: str
    domain: str
    usage_count: int
    plural_variant: str
    plural_count: int | None
    plural_category: str
    extensions: JsonDict = field(default_factory=dict)
    source_match_text: str = ""
    placeholder_signature: str = ""
    placeholder_index_version: int = 0


@record
class TagInsertRow:
    """One inline tag of the source or the target side of a staged unit."""

    load_id: str
    source_locale: str
    tag_id: str
    tag_type: str
    position: int
    tag_order: int
    attribute_data: str
    pair_id: str
    original_name: str
    original_text: str
    attributes: JsonDict
    is_source: bool


@record
class PartInsertRow:
    """One text run or code reference of one side of a staged unit."""

    load_id: str
    source_locale: str
    is_source: bool
    position: int
    part_type: str
    value: str


@record
class CommentInsertRow:
    """One note of a staged unit."""

    load_id: str
    source_locale: str
    context: str
    timestamp: str
    context_key: str
    system: str
    project: str
    creator_id: str
    extensions: JsonDict


@record
class SerializedUnit:
    """A unit row with its tag, part and comment rows."""

    unit: UnitInsertRow
    tags: list[TagInsertRow]
    parts: list[PartInsertRow]
    comments: list[CommentInsertRow]


@record
class MatchRow:
    """One candidate row of the match statements."""

    id: str
    unit_key: str
    source_text: str
    target_text: str
    status: str
    previous_source: str
    next_source: str
    score: float
    kind: str
    source_match_text: str = ""
    placeholder_signature: str = ""


@record
class UnitFetchRow:
    """One stored unit row as the read-back selects it."""

    id: str
    unit_key: str
    source_text: str
    target_text: str | None
    source_locale: str
    target_locale: str
    status: str
    previous_source: str
    next_source: str
    usage_count: int
    plural_variant: str
    plural_count: int | None
    plural_category: str
    extensions: JsonDict
    project: str = ""
    domain: str = ""


@record
class TagFetchRow:
    """One stored inline tag."""

    unit_id: str
    source_locale: str
    tag_id: str
    tag_type: str
    position: int
    tag_order: int
    attribute_data: str
    pair_id: str
    original_name: str
    original_text: str
    attributes: JsonDict
    is_source: bool


@record
class PartFetchRow:
    """One stored segment part."""

    unit_id: str
    source_locale: str
    is_source: bool
    position: int
    part_type: str
    value: str


@record
class CommentFetchRow:
    """One stored note."""

    unit_id: str
    source_locale: str
    context: str
    timestamp: str
    context_key: str
    system: str
    project: str
    creator_id: str
    extensions: JsonDict


@record
class UnitWithChildren:
    """A stored unit row with the child rows fetched for it, in fetch order."""

    unit: UnitFetchRow
    tags: list[TagFetchRow]
    parts: list[PartFetchRow]
    comments: list[CommentFetchRow]
