"""Row records and unit serialization of the translation memory, for callers."""

from __future__ import annotations

from movra.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    JsonScalar,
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
from movra.db.serialization import deserialize_unit, iter_serialized_units, serialize_unit

__all__ = [
    "CommentFetchRow",
    "CommentInsertRow",
    "JsonDict",
    "JsonScalar",
    "JsonValue",
    "PartFetchRow",
    "PartInsertRow",
    "SerializedUnit",
    "TagFetchRow",
    "TagInsertRow",
    "UnitFetchRow",
    "UnitInsertRow",
    "UnitWithChildren",
    "deserialize_unit",
    "iter_serialized_units",
    "serialize_unit",
]
