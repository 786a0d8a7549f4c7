"""Live PostgreSQL for the translation-memory tests.

``scripts/test`` starts a private cluster and exports MOVRA_TEST_PG_URI: a role
with CREATEDB that owns a database holding pg_trgm, pgcrypto and btree_gin. Each test that
asks for ``database_uri`` gets a fresh database cloned from that one, dropped
afterwards. Without the variable the database tests skip.
"""

from __future__ import annotations

import logging
import os
import time
import uuid
from collections.abc import Iterator

import psycopg
import pytest
import pytest_asyncio
from psycopg.conninfo import conninfo_to_dict, make_conninfo

from movra.core.logger import logger

_NO_CLUSTER = (
    "MOVRA_TEST_PG_URI is not set: scripts/test starts a private PostgreSQL cluster "
    "for the database tests"
)


@pytest.fixture(scope="session")
def pg_uri() -> str:
    uri = os.environ.get("MOVRA_TEST_PG_URI")
    if not uri:
        pytest.skip(_NO_CLUSTER)
    return uri


def with_database(uri: str, dbname: str) -> str:
    """``uri`` pointing at another database, in keyword/value form."""
    return make_conninfo(uri, dbname=dbname)


@pytest.fixture
def database_uri(pg_uri: str) -> Iterator[str]:
    """A fresh database with the extensions, dropped after the test."""
    template = conninfo_to_dict(pg_uri)["dbname"]
    name = f"movra_t_{uuid.uuid4().hex[:16]}"
    admin = with_database(pg_uri, "postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}" TEMPLATE "{template}"')
    try:
        yield with_database(pg_uri, name)
    finally:
        drop_database(admin, name)


def drop_database(admin: str, name: str) -> None:
    """Drop a test database; an autovacuum worker on it (which the test role may not
    end) is waited for."""
    with psycopg.connect(admin, autocommit=True) as conn:
        for _ in range(60):
            try:
                conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
                return
            except psycopg.errors.InsufficientPrivilege:
                time.sleep(0.5)
        conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def run_sql(uri: str, query: str, params: tuple[object, ...] | None = None) -> list[tuple]:
    """Run one statement in its own committed transaction; the rows it returns."""
    with psycopg.connect(uri, autocommit=True) as conn:
        cursor = conn.execute(query, params)
        return cursor.fetchall() if cursor.description is not None else []


@pytest.fixture
def sql(database_uri: str):
    def run(query: str, params: tuple[object, ...] | None = None) -> list[tuple]:
        return run_sql(database_uri, query, params)

    return run


@pytest_asyncio.fixture
async def memory(database_uri: str):
    from movra.db.connection import connect

    tm = await connect(database_uri, pool_size=2, min_size=1)
    try:
        yield tm
    finally:
        await tm.close()


class _Records(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def lines(self, minimum: int = logging.DEBUG) -> list[tuple[str, str]]:
        return [(r.levelname, r.getMessage()) for r in self.records if r.levelno >= minimum]

    def clear(self) -> None:
        self.records.clear()


@pytest.fixture
def log() -> Iterator[_Records]:
    """Every record of the package logger during the test, DEBUG included."""
    handler = _Records()
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
