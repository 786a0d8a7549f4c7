"""The translation memory's public names: the objects of the ``movra.db`` modules."""

from __future__ import annotations

from movra._api import namespace_dir
from movra.database.schema import DATABASE_SCHEMA_VERSION, database_schema_statements
from movra.db.connection import connect, connect_sync
from movra.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    JsonDict,
    JsonScalar,
    JsonValue,
    LoadStats,
    MatchInput,
    MatchRow,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)
from movra.db.operations import TranslationMemory, TranslationMemoryStream
from movra.db.serialization import deserialize_unit, iter_serialized_units, serialize_unit

__all__ = [
    "DATABASE_SCHEMA_VERSION",
    "CommentFetchRow",
    "CommentInsertRow",
    "JsonDict",
    "JsonScalar",
    "JsonValue",
    "LoadStats",
    "MatchInput",
    "MatchRow",
    "PartFetchRow",
    "PartInsertRow",
    "SerializedUnit",
    "TagFetchRow",
    "TagInsertRow",
    "TranslationMemory",
    "TranslationMemoryStream",
    "UnitFetchRow",
    "UnitInsertRow",
    "UnitWithChildren",
    "connect",
    "connect_sync",
    "database_schema_statements",
    "deserialize_unit",
    "iter_serialized_units",
    "serialize_unit",
]

__dir__ = namespace_dir(__all__)
