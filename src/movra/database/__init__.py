"""The translation memory's public names.

The unit stream resolves at first access while this build does not have it.
"""

from __future__ import annotations

import importlib
from typing import Any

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
from movra.db.operations import TranslationMemory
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

_LATER: dict[str, str] = {
    "TranslationMemoryStream": "movra.db.operations",
}


def __getattr__(name: str) -> Any:
    home = _LATER.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        module = importlib.import_module(home)
    except ModuleNotFoundError as error:
        if error.name != home:
            raise
        raise AttributeError(f"{name} is not available: {home} is not part of this build") from None
    try:
        value = getattr(module, name)
    except AttributeError:
        raise AttributeError(f"{name} is not available: {home} does not define it") from None
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
