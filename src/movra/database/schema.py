"""The translation-memory schema as single statements, for outside migration tooling."""

from __future__ import annotations

from movra.db.schema import (
    CREATE_EXTENSIONS,
    CREATE_META_TABLE,
    CURRENT_VERSION,
    schema_for_partitioning,
)

__all__ = ["DATABASE_SCHEMA_VERSION", "database_schema_statements"]

DATABASE_SCHEMA_VERSION: int = CURRENT_VERSION


def database_schema_statements(
    partitioned: bool = True, include_extensions: bool = True
) -> tuple[str, ...]:
    """Every statement that creates the current schema and records it, in execution order.

    For a database administrator who creates the schema by hand (`TranslationMemory.setup`
    runs the same statements, and migrates an older schema).

    Parameters
    ----------
    partitioned : bool, default True
        The layout with one partition of the units per source locale.
    include_extensions : bool, default True
        Begin with the statements that create the ``pg_trgm``, ``pgcrypto`` and
        ``btree_gin`` extensions; False for a database where they exist.

    Returns
    -------
    tuple of str
        The SQL statements, one per entry, each ending in its semicolon.

    Raises
    ------
    TypeError
        An argument is no `bool`.
    """
    _check_bool("partitioned", partitioned)
    _check_bool("include_extensions", include_extensions)
    scripts = [CREATE_EXTENSIONS] if include_extensions else []
    scripts += [
        CREATE_META_TABLE,
        schema_for_partitioning(partitioned),
        _metadata_statement(partitioned),
    ]
    return tuple(statement for script in scripts for statement in _split_statements(script))


def _split_statements(sql: str) -> tuple[str, ...]:
    """Cut a script at every ";" (the schema scripts hold it only at statement ends)."""
    if not isinstance(sql, str):
        raise TypeError(f"sql must be str, not {type(sql).__name__}")
    return tuple(piece.strip() + ";" for piece in sql.split(";") if piece.strip())


def _metadata_statement(partitioned: bool) -> str:
    """Records version, creation time and layout; a later run overwrites all three."""
    _check_bool("partitioned", partitioned)
    layout = "true" if partitioned else "false"
    return (
        "INSERT INTO _movra_meta (key, value) VALUES\n"
        f"('schema_version', '{DATABASE_SCHEMA_VERSION}'),\n"
        "('created_at', now()::text),\n"
        f"('partitioned', '{layout}')\n"
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;"
    )


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise TypeError(f"{name} must be bool, not {type(value).__name__}")
