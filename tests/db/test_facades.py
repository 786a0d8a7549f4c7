import importlib
import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import movra
import movra.database
import movra.database.schema
from movra.db import connection, models, operations, schema, serialization

NAMES = [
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


def _available(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def test_public_names():
    assert movra.database.__all__ == NAMES
    assert movra.database.schema.__all__ == [
        "DATABASE_SCHEMA_VERSION",
        "database_schema_statements",
    ]
    assert movra.database is importlib.import_module("movra").database


@pytest.mark.parametrize(
    ("name", "home"),
    [
        ("DATABASE_SCHEMA_VERSION", movra.database.schema),
        ("database_schema_statements", movra.database.schema),
        ("connect", connection),
        ("connect_sync", connection),
        ("TranslationMemory", operations),
        ("TranslationMemoryStream", operations),
        *[(name, models) for name in models.__all__],
        *[
            (name, serialization)
            for name in ("deserialize_unit", "iter_serialized_units", "serialize_unit")
        ],
    ],
)
def test_bound_names_are_the_home_objects(name, home):
    assert getattr(movra.database, name) is getattr(home, name)


def test_unknown_name():
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        movra.database.nothing  # noqa: B018


def test_schema_facade_binds_the_schema_objects():
    facade = movra.database.schema
    for name in (
        "CREATE_EXTENSIONS",
        "CREATE_META_TABLE",
        "CURRENT_VERSION",
        "schema_for_partitioning",
    ):
        assert getattr(facade, name) is getattr(schema, name)
    assert facade.DATABASE_SCHEMA_VERSION == 6 and type(facade.DATABASE_SCHEMA_VERSION) is int


def test_import_binds_every_name_eagerly_without_io():
    code = textwrap.dedent(
        """
        import sys
        events = []
        def hook(event, args):
            if event in ("socket.connect", "subprocess.Popen"):
                events.append(event)
        sys.addaudithook(hook)
        import movra.database
        assert "movra.database.serialization" not in sys.modules
        assert not events, events
        import importlib
        order = ["movra.database.schema", "movra.db.connection", "movra.db.models",
                 "movra.db.operations", "movra.db.serialization"]
        homes = [importlib.import_module(name) for name in order]
        bound = [name for name in vars(movra.database) if name in movra.database.__all__]
        assert sorted(bound) == sorted(movra.database.__all__), bound
        # Bound at import, module by module in this order.
        rank = [next(i for i, home in enumerate(homes) if name in home.__all__) for name in bound]
        assert rank == sorted(rank), list(zip(bound, rank))
        assert "__getattr__" not in vars(movra.database)
        """
    )
    env = dict(os.environ)
    src = str(Path(movra.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = src + os.pathsep + env.get("PYTHONPATH", "")
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr


def test_async_database_namespace():
    module = importlib.import_module("movra.async_.database")
    assert module.__all__ == ["TranslationMemory", "connect"]
    assert module.TranslationMemory is movra.database.TranslationMemory
    assert module.connect is movra.database.connect
