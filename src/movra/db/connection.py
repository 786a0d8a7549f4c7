"""Connecting a translation memory: connection strings, writer and reader pools, checks.

``connect`` opens the writer pool and, given ``reader_uri``, a reader pool,
checks both, decides pipeline mode from the servers' major version and returns
a ``TranslationMemory`` that owns the pools. Connection strings reach log lines
and messages only with every secret masked. A string that does not parse is
refused before anything connects with a message of this module's own, which
holds nothing of the string; the client library's texts about a string that
parses pass through the same mask, since they may quote it. The errors raised
keep no link to the client library's error, whose text is unmasked.
"""

from __future__ import annotations

import functools
import inspect
import os
import re
from collections.abc import Callable, Coroutine
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import psycopg
from psycopg import pq
from psycopg.conninfo import conninfo_to_dict, make_conninfo

from movra.core.logger import logger
from movra.db._calls import (
    check_bool,
    check_int,
    check_number,
    check_optional_str,
    check_str,
    run_to_completion,
)
from movra.db._pool import ConnectionPool

if TYPE_CHECKING:
    from movra.db.operations import TranslationMemory

__all__ = ["Connection", "PasswordFactory", "WriterReaderPool", "connect", "connect_sync"]

PasswordFactory = Callable[[], str]

Connection = psycopg.AsyncConnection[tuple[Any, ...]]

_WRITER_POOL = "movra-writer"
_READER_POOL = "movra-reader"
_PIPELINE_MIN_VERSION = 14
# libpq 16 added sslrootcert=system: the platform's trusted root certificates.
_SYSTEM_ROOT_CERT_LIBPQ = 160000

_MASK = "***"
_INVALID_CONNINFO = "<invalid connection info>"
# Secret keywords that a libpq older than ours may not describe as such.
_KNOWN_SECRETS = frozenset(
    {"password", "sslpassword", "oauth_client_secret", "scram_client_key", "scram_server_key"}
)

_OPEN_FAILED = (
    "Failed to open connection pool '{name}'. Check that the database is reachable and "
    "credentials are valid. Original error: {error}"
)
_HEALTH_FAILED = (
    "Database health check failed for '{name}'. Verify the connection URI, credentials, "
    "network access, and that the database server is running. Original error: {error}"
)
_NO_VERSION = "Could not determine PostgreSQL server version"
_INVALID_STRING = "invalid connection string in {name}: " + _INVALID_CONNINFO
# libpq reads a string as a URI only when it begins so.
_URI_PREFIXES = ("postgresql://", "postgres://")
_AT_IN_USER = (
    "invalid connection string in {name}: more than one '@' before the host;"
    " an '@' in the user name or password of a URI is written %40"
)
_AT_IN_PATH = (
    "invalid connection string in {name}: an '@' after the host;"
    " a '/' in the user name or password of a URI is written %2F, an '@' in its"
    " database name %40"
)
_PLAIN_SSLMODES = frozenset({"disable", "allow", "prefer"})
_SSL_CONFLICT = (
    "ssl=True conflicts with sslmode={mode} in the connection string: "
    "{mode} may connect without TLS"
)
# A URI's scheme wherever it stands: libpq reads a string with blanks before the
# scheme as keyword/value text and quotes it whole.
_URI_SCHEME = re.compile(r"(?i)[a-z][a-z0-9+.-]*://")
_PIPELINE_TOO_OLD = (
    "PostgreSQL {version} detected. Pipeline mode requires PostgreSQL 14+. "
    "Pass pipeline=False to connect without pipeline support."
)


@dataclass(slots=True, eq=False)
class WriterReaderPool:
    """The pools of one memory; ``reader`` is ``writer`` itself without a reader URI."""

    writer: ConnectionPool
    reader: ConnectionPool

    async def close(self) -> None:
        """Close the writer pool, then the reader pool when it is another one."""
        logger.debug("Closing database connection pools")
        await self.writer.close()
        if self.reader is not self.writer:
            await self.reader.close()


def _check_connect_arguments(
    uri: object,
    reader_uri: object,
    pool_size: object,
    min_size: object,
    password: object,
    ssl: object,
    pipeline: object,
    timeout: object,
) -> float:
    check_str("uri", uri)
    check_optional_str("reader_uri", reader_uri)
    check_int("pool_size", pool_size)
    check_int("min_size", min_size)
    check_optional_str("password", password)
    check_bool("ssl", ssl)
    check_bool("pipeline", pipeline)
    return check_number("timeout", timeout)


@inspect.markcoroutinefunction
def connect(
    uri: str,
    *,
    reader_uri: str | None = None,
    pool_size: int = 4,
    min_size: int = 2,
    password: str | None = None,
    password_factory: PasswordFactory | None = None,
    ssl: bool = False,
    pipeline: bool = True,
    timeout: float = 30.0,
) -> Coroutine[Any, Any, TranslationMemory]:
    """Open a translation memory on the database at ``uri``.

    Awaited, it opens a writer pool (and a reader pool for ``reader_uri``), checks that
    each answers, and returns the memory; ``TranslationMemory.setup`` then creates or
    migrates the schema. ``await memory.close()`` (or ``async with``) closes the pools.
    The arguments are checked at the call, before anything is awaited.

    Parameters
    ----------
    uri : str
        The PostgreSQL connection string, a URI (``postgresql://user@host/db``; an "@" in
        the user name or password written %40, a "/" %2F) or keyword/value text. The
        writer pool connects here.
    reader_uri : str or None, default None
        Keyword only: a second database (a read replica) for the reader pool, used by
        matching and reading back; None reads from ``uri`` through the writer pool.
    pool_size : int, default 4
        Keyword only: the most connections of each pool; at least 1.
    min_size : int, default 2
        Keyword only: the connections each pool keeps open (``pool_size`` when larger);
        not negative.
    password : str or None, default None
        Keyword only: the password, kept out of the connection string and of every
        message and log.
    password_factory : callable returning str, or None, default None
        Keyword only: called without arguments when a pool is opened, for the password
        (from a secret store, say); not together with ``password``.
    ssl : bool, default False
        Keyword only: TLS with full verification of the server ("verify-full", with the
        platform's root certificates unless the string names its own), unless the
        string sets an sslmode itself; ``sslmode=require`` there is the explicit opt-out
        of verification.
    pipeline : bool, default True
        Keyword only: send the statements of a load in pipeline mode, which needs
        PostgreSQL 14 or later; False works with older servers.
    timeout : float, default 30.0
        Keyword only: seconds to wait for a connection; greater than 0.

    Returns
    -------
    coroutine of TranslationMemory
        To be awaited: the open memory.

    Raises
    ------
    TypeError
        An argument of the wrong kind, or ``password_factory`` returning no str.
    ValueError
        ``pool_size``, ``min_size`` or ``timeout`` out of range, both ``password`` and
        ``password_factory``, a connection string that does not parse or has an unescaped
        "@" or "/" in its user part, or ``ssl=True`` beside an sslmode that allows plain
        text. No message shows a password.
    ConnectionError
        A pool cannot be opened or its health check fails; the message names the pool
        and holds the driver's error with secrets masked.
    RuntimeError
        ``pipeline=True`` with a server older than PostgreSQL 14.
    """
    seconds = _check_connect_arguments(
        uri, reader_uri, pool_size, min_size, password, ssl, pipeline, timeout
    )
    return _connect(
        uri, reader_uri, pool_size, min_size, password, password_factory, ssl, pipeline, seconds
    )


def connect_sync(
    uri: str,
    *,
    reader_uri: str | None = None,
    pool_size: int = 4,
    min_size: int = 2,
    password: str | None = None,
    password_factory: PasswordFactory | None = None,
    ssl: bool = False,
    pipeline: bool = True,
    timeout: float = 30.0,
) -> TranslationMemory:
    """Blocking twin of ``connect``: runs it on an event loop of its own.

    The memory's ``_sync`` methods work on that loop; ``memory.close_sync()`` (or
    ``with``) closes it.

    Parameters
    ----------
    uri : str
        The PostgreSQL connection string, a URI (``postgresql://user@host/db``; an "@" in
        the user name or password written %40, a "/" %2F) or keyword/value text. The
        writer pool connects here.
    reader_uri : str or None, default None
        Keyword only: a second database (a read replica) for the reader pool, used by
        matching and reading back; None reads from ``uri`` through the writer pool.
    pool_size : int, default 4
        Keyword only: the most connections of each pool; at least 1.
    min_size : int, default 2
        Keyword only: the connections each pool keeps open (``pool_size`` when larger);
        not negative.
    password : str or None, default None
        Keyword only: the password, kept out of the connection string and of every
        message and log.
    password_factory : callable returning str, or None, default None
        Keyword only: called without arguments when a pool is opened, for the password
        (from a secret store, say); not together with ``password``.
    ssl : bool, default False
        Keyword only: TLS with full verification of the server ("verify-full", with the
        platform's root certificates unless the string names its own), unless the
        string sets an sslmode itself; ``sslmode=require`` there is the explicit opt-out
        of verification.
    pipeline : bool, default True
        Keyword only: send the statements of a load in pipeline mode, which needs
        PostgreSQL 14 or later; False works with older servers.
    timeout : float, default 30.0
        Keyword only: seconds to wait for a connection; greater than 0.

    Returns
    -------
    TranslationMemory
        The open memory.

    Raises
    ------
    TypeError
        An argument of the wrong kind, or ``password_factory`` returning no str.
    ValueError
        ``pool_size``, ``min_size`` or ``timeout`` out of range, both ``password`` and
        ``password_factory``, a connection string that does not parse or has an unescaped
        "@" or "/" in its user part, or ``ssl=True`` beside an sslmode that allows plain
        text. No message shows a password.
    ConnectionError
        A pool cannot be opened or its health check fails; the message names the pool
        and holds the driver's error with secrets masked.
    RuntimeError
        ``pipeline=True`` with a server older than PostgreSQL 14.
    """
    return run_to_completion(
        connect(
            uri,
            reader_uri=reader_uri,
            pool_size=pool_size,
            min_size=min_size,
            password=password,
            password_factory=password_factory,
            ssl=ssl,
            pipeline=pipeline,
            timeout=timeout,
        )
    )


async def _connect(
    uri: str,
    reader_uri: str | None,
    pool_size: int,
    min_size: int,
    password: str | None,
    password_factory: PasswordFactory | None,
    ssl: bool,
    pipeline: bool,
    timeout: float,
) -> TranslationMemory:
    from movra.db.operations import TranslationMemory

    if pool_size < 1:
        raise ValueError("pool_size must be at least 1")
    if min_size < 0:
        raise ValueError("min_size cannot be negative")
    if not timeout > 0:
        raise ValueError("timeout must be greater than 0")
    factory = _resolve_password_factory(password, password_factory)
    _check_connection_string("uri", uri, ssl)
    if reader_uri is not None:
        _check_connection_string("reader_uri", reader_uri, ssl)
    minimum = min(min_size, pool_size)
    logger.info(
        "Connecting to database at %s (pool_size=%d, min_size=%d, ssl=%s)",
        _sanitize_uri(uri),
        pool_size,
        minimum,
        ssl,
    )
    settings: dict[str, Any] = {
        "pool_size": pool_size,
        "min_size": minimum,
        "password_factory": factory,
        "ssl": ssl,
        "timeout": timeout,
    }
    writer = await _create_pool(uri, name=_WRITER_POOL, **settings)
    reader = writer
    try:
        if reader_uri is not None:
            logger.info("Connecting reader pool at %s", _sanitize_uri(reader_uri))
            reader = await _create_pool(reader_uri, name=_READER_POOL, **settings)
        await _health_check(writer, "writer")
        if reader is not writer:
            await _health_check(reader, "reader")
        if pipeline:
            version = await _pg_major_version(writer)
            if reader is not writer:
                version = min(version, await _pg_major_version(reader))
            if version < _PIPELINE_MIN_VERSION:
                raise RuntimeError(_PIPELINE_TOO_OLD.format(version=version))
            logger.info("PostgreSQL %d detected; pipeline mode enabled.", version)
        else:
            logger.info("Database pipeline mode disabled.")
        logger.info("Database connection established successfully.")
        return TranslationMemory(WriterReaderPool(writer=writer, reader=reader), pipeline)
    except BaseException:
        # The errors raised here hold masked texts only, and hide what they replace.
        logger.exception("Database connection failed for %s", _sanitize_uri(uri))
        await writer.close()
        if reader is not writer:
            await reader.close()
        raise


def _resolve_password_factory(
    password: str | None, password_factory: PasswordFactory | None
) -> PasswordFactory | None:
    if password is not None and password_factory is not None:
        raise ValueError("Pass either password or password_factory, not both")
    if password is None:
        return password_factory

    def given_password() -> str:
        return password

    return given_password


def _check_connection_string(name: str, uri: str, ssl: bool) -> None:
    """Refuse a string that does not parse, and ``ssl=True`` beside a mode that allows plain text.

    The client library's parse error quotes the string, secrets included: it is
    neither shown nor kept as the refusal's context.
    """
    _check_uri_shape(name, uri)
    given = _parsed(uri)
    if given is None:
        raise ValueError(_INVALID_STRING.format(name=name)) from None
    mode = given.get("sslmode")
    if ssl and isinstance(mode, str) and mode.lower() in _PLAIN_SSLMODES:
        raise ValueError(_SSL_CONFLICT.format(mode=mode))


def _check_uri_shape(name: str, uri: str) -> None:
    """Refuse a URI whose user name or password holds an unescaped '@' or '/'.

    libpq ends the user part at the first '@' before the first '/', so the rest of such a
    secret would be read as the host or the database name, which are shown.
    """
    if not uri.startswith(_URI_PREFIXES):
        return
    rest = uri[uri.index("://") + 3 :]
    authority, _, after = rest.partition("/")
    if authority.count("@") > 1:
        raise ValueError(_AT_IN_USER.format(name=name))
    if "@" in after.partition("?")[0]:
        raise ValueError(_AT_IN_PATH.format(name=name))


def _parsed(conninfo: str) -> dict[str, Any] | None:
    """The keywords of a connection string; none when the client library refuses it."""
    try:
        return conninfo_to_dict(conninfo)
    except Exception:
        return None


def _secret_values(given: dict[str, Any]) -> list[str]:
    """The values of the secret keywords of parsed keywords, longest first.

    What follows a '#' in any value counts as a secret too: libpq reads the '#' as a
    character of the value, where a URI's writer may have meant the start of a fragment.
    """
    secrets = _secret_keywords()
    values = set()
    for key, value in given.items():
        if not isinstance(value, str) or not value:
            continue
        if key in secrets:
            values.add(value)
        elif "#" in value:
            tail = value.partition("#")[2]
            if tail:
                values.add(tail)
    return sorted(values, key=len, reverse=True)


def _without(text: str, values: list[str]) -> str:
    for value in values:
        text = text.replace(value, _MASK)
    return text


def _mask_text(text: str, *conninfos: str) -> str:
    """A client-library message with the secrets of ``conninfos`` masked wherever they stand.

    A URI quoted in the message loses its password and its secret parameters too.
    """
    for conninfo in conninfos:
        given = _parsed(conninfo)
        if given is not None:
            text = _without(text, _secret_values(given))
    uri = _URI_SCHEME.search(text)
    if uri is None:
        return text
    rest = text[uri.end() :]
    at = rest.rfind("@")
    if at >= 0:
        user, colon, _ = rest[:at].partition(":")
        rest = user + (":***" if colon else "") + rest[at:]
    secrets = "|".join(sorted(_secret_keywords(), key=len, reverse=True))
    query = re.compile(rf"(?i)\b({secrets})=[^&]*")
    return text[: uri.end()] + query.sub(r"\1=***", rest)


def _connection_info(uri: str, password_factory: PasswordFactory | None, ssl: bool) -> str:
    """The connection string of one pool: the factory's password and the TLS mode merged in."""
    info = uri
    if password_factory is not None:
        password = password_factory()
        if not isinstance(password, str):
            raise TypeError(f"password_factory must return str, not {type(password).__name__}")
        info = make_conninfo(info, password=password)
    if ssl:
        given = conninfo_to_dict(info)
        if "sslmode" not in given:
            merged = {"sslmode": "verify-full"}
            if (
                "sslrootcert" not in given
                and not os.environ.get("PGSSLROOTCERT")
                and pq.version() >= _SYSTEM_ROOT_CERT_LIBPQ
            ):
                merged["sslrootcert"] = "system"
            info = make_conninfo(info, **merged)
    return info


@functools.cache
def _secret_keywords() -> frozenset[str]:
    # libpq marks the keywords of secrets with the display character "*".
    flagged = {
        option.keyword.decode() for option in pq.Conninfo.get_defaults() if option.dispchar == b"*"
    }
    return frozenset(flagged | _KNOWN_SECRETS)


def _sanitize_uri(uri: str) -> str:
    """``uri`` as it may be logged: keyword/value form, every secret shown as "***".

    A secret's value is masked inside the other values as well: a URI whose
    fragment repeats the password gives a database name holding it.
    """
    params = _parsed(uri)
    if params is None:
        return _INVALID_CONNINFO
    secrets = _secret_keywords()
    values = _secret_values(params)
    masked = {
        key: _MASK if key in secrets else _without(str(value), values)
        for key, value in params.items()
    }
    try:
        return make_conninfo("", **masked)
    except Exception:
        return _INVALID_CONNINFO


async def _create_pool(
    uri: str,
    *,
    pool_size: int,
    min_size: int,
    password_factory: PasswordFactory | None,
    ssl: bool,
    name: str,
    timeout: float,
) -> ConnectionPool:
    conninfo = _connection_info(uri, password_factory, ssl)
    pool = ConnectionPool(
        conninfo, min_size=min_size, max_size=pool_size, open=False, name=name, timeout=timeout
    )
    try:
        await pool.open()
    except Exception as error:
        text = _mask_text(str(error), conninfo)
    except BaseException:
        # Cancelled or interrupted while opening: what did open is closed.
        await pool.close()
        raise
    else:
        return pool
    # Raised outside the handler, so that the unmasked error is not its context.
    await pool.close()
    raise ConnectionError(_OPEN_FAILED.format(name=name, error=text)) from None


async def _health_check(pool: ConnectionPool, name: str) -> None:
    try:
        async with pool.connection() as conn, conn.cursor() as cursor:
            await cursor.execute("SELECT 1")
    except Exception as error:
        text = _mask_text(str(error), pool.conninfo)
    else:
        return
    raise ConnectionError(_HEALTH_FAILED.format(name=name, error=text)) from None


async def _pg_major_version(pool: ConnectionPool) -> int:
    async with pool.connection() as conn, conn.cursor() as cursor:
        await cursor.execute("SHOW server_version_num")
        row = await cursor.fetchone()
    if row is None:
        raise RuntimeError(_NO_VERSION)
    if not isinstance(row, tuple):
        raise TypeError(f"version row must be tuple, not {type(row).__name__}")
    return _major_version(row[0])


def _major_version(version_num: object) -> int:
    """The major version in a server_version_num value: 160004 gives 16, 90624 gives 9."""
    return int(str(version_num), 10) // 10000
