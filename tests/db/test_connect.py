import asyncio
import inspect
import logging
import socket
import traceback

import pytest
from psycopg import pq
from psycopg.conninfo import conninfo_to_dict, make_conninfo

from movra.db import connection
from movra.db._pool import ConnectionPool
from movra.db.connection import (
    _connection_info,
    _major_version,
    _resolve_password_factory,
    _sanitize_uri,
    connect,
    connect_sync,
)

URI = "postgresql://alice:secret@db.example:5433/tm"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _factory(value):
    return lambda: value


@pytest.mark.parametrize(
    ("uri", "factory", "ssl", "expected"),
    [
        pytest.param(URI, None, False, URI, id="untouched"),
        pytest.param(
            URI,
            _factory("other"),
            False,
            "user=alice password=other dbname=tm host=db.example port=5433",
            id="factory-password-replaces-the-uri-one",
        ),
        pytest.param(
            "host=h dbname=tm",
            None,
            True,
            "host=h dbname=tm sslmode=verify-full sslrootcert=system",
            id="tls-verified-with-system-roots",
        ),
        pytest.param(
            "host=h sslmode=disable", None, True, "host=h sslmode=disable", id="string-mode-stays"
        ),
        pytest.param(
            URI + "?sslmode=require", None, True, URI + "?sslmode=require", id="explicit-opt-out"
        ),
        pytest.param(
            "host=h sslrootcert=/etc/ca.pem",
            None,
            True,
            "host=h sslrootcert=/etc/ca.pem sslmode=verify-full",
            id="own-root-certificate",
        ),
        pytest.param(
            "host=h",
            _factory("x sslmode=disable"),
            True,
            "host=h password='x sslmode=disable' sslmode=verify-full sslrootcert=system",
            id="password-holding-sslmode",
        ),
        pytest.param(
            "host=h application_name='a sslmode=disable'",
            None,
            True,
            "host=h application_name='a sslmode=disable' sslmode=verify-full sslrootcert=system",
            id="application-name-holding-sslmode",
        ),
        pytest.param("host=h", _factory(""), False, "host=h password=''", id="empty-password"),
    ],
)
def test_connection_info(uri, factory, ssl, expected, monkeypatch):
    monkeypatch.delenv("PGSSLROOTCERT", raising=False)
    info = _connection_info(uri, factory, ssl)
    assert conninfo_to_dict(info) == conninfo_to_dict(expected)
    if factory is None and not ssl:
        assert info is uri


def test_system_roots_need_libpq_16(monkeypatch):
    monkeypatch.setattr(pq, "version", lambda: 150000)
    assert conninfo_to_dict(_connection_info("host=h", None, True)) == {
        "host": "h",
        "sslmode": "verify-full",
    }


def test_root_certificate_named_by_the_environment(monkeypatch):
    monkeypatch.setenv("PGSSLROOTCERT", "/etc/ca.pem")
    assert "sslrootcert" not in conninfo_to_dict(_connection_info("host=h", None, True))


def test_factory_must_return_text():
    with pytest.raises(TypeError, match="password_factory must return str, not bytes"):
        _connection_info("host=h", _factory(b"pw"), False)


@pytest.mark.parametrize(
    ("uri", "expected"),
    [
        pytest.param(URI, "user=alice password=*** dbname=tm host=db.example port=5433", id="uri"),
        pytest.param("host=h dbname=tm", "dbname=tm host=h", id="no-password"),
        pytest.param(
            "host=h sslpassword=k oauth_client_secret=s password=p",
            "password=*** host=h sslpassword=*** oauth_client_secret=***",
            id="every-secret",
        ),
        pytest.param(
            "host=h scram_client_key=abc scram_server_key=def",
            "host=h scram_client_key=*** scram_server_key=***",
            id="scram-keys",
        ),
        pytest.param(
            "postgresql://u:pw1@h/tm#pw1",
            "user=u password=*** dbname=tm#*** host=h",
            id="secret-inside-another-value",
        ),
        pytest.param("host=h port", "<invalid connection info>", id="invalid"),
        pytest.param("postgresql://[::1", "<invalid connection info>", id="invalid-uri"),
    ],
)
def test_sanitize_uri(uri, expected):
    assert _sanitize_uri(uri) == expected


def test_libpq_flags_the_masked_secrets():
    flagged = {o.keyword.decode() for o in pq.Conninfo.get_defaults() if o.dispchar == b"*"}
    assert {"password", "sslpassword"} <= flagged <= connection._secret_keywords()


@pytest.mark.parametrize(
    ("value", "expected"),
    [("160004", 16), ("140000", 14), ("139999", 13), ("90624", 9), (160004, 16)],
)
def test_major_version(value, expected):
    assert _major_version(value) == expected


def test_major_version_of_no_number():
    with pytest.raises(ValueError):
        _major_version("16.4")


def test_password_factory_resolution():
    assert _resolve_password_factory(None, None) is None
    factory = _factory("pw")
    assert _resolve_password_factory(None, factory) is factory
    assert _resolve_password_factory("", None)() == ""
    with pytest.raises(ValueError, match="^Pass either password or password_factory, not both$"):
        _resolve_password_factory("", factory)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"uri": b"x"}, "uri must be str, not bytes"),
        ({"reader_uri": 1}, "reader_uri must be str or None, not int"),
        ({"pool_size": "4"}, "pool_size must be int, not str"),
        ({"pool_size": True}, "pool_size must be int, not bool"),
        ({"min_size": 2.0}, "min_size must be int, not float"),
        ({"password": b"pw"}, "password must be str or None, not bytes"),
        ({"ssl": 1}, "ssl must be bool, not int"),
        ({"pipeline": None}, "pipeline must be bool, not NoneType"),
        ({"timeout": "30"}, "timeout must be a number, not str"),
        ({"timeout": None}, "timeout must be a number, not NoneType"),
    ],
)
def test_connect_checks_types_at_the_call(kwargs, message):
    arguments = {"uri": "host=h", **kwargs}
    uri = arguments.pop("uri")
    with pytest.raises(TypeError, match=f"^{message}$"):
        connect(uri, **arguments)
    with pytest.raises(TypeError, match=f"^{message}$"):
        connect_sync(uri, **arguments)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        (
            {"pool_size": 0, "password": "a", "password_factory": _factory("b")},
            "pool_size must be at least 1",
        ),
        ({"min_size": -1}, "min_size cannot be negative"),
        ({"timeout": 0}, "timeout must be greater than 0"),
        ({"timeout": float("nan")}, "timeout must be greater than 0"),
        (
            {"password": "", "password_factory": _factory("b")},
            "Pass either password or password_factory, not both",
        ),
    ],
)
def test_connect_checks_values_when_awaited(kwargs, message, log):
    coroutine = connect("host=h", **kwargs)
    assert inspect.iscoroutine(coroutine)
    with pytest.raises(ValueError, match=f"^{message}$"):
        asyncio.run(coroutine)
    assert log.lines() == []


def test_connect_is_a_coroutine_function():
    assert inspect.iscoroutinefunction(connect)
    assert not inspect.iscoroutinefunction(connect_sync)
    parameters = inspect.signature(connect).parameters
    assert list(parameters) == [
        "uri",
        "reader_uri",
        "pool_size",
        "min_size",
        "password",
        "password_factory",
        "ssl",
        "pipeline",
        "timeout",
    ]
    assert parameters["uri"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in list(parameters.values())[1:])
    assert inspect.signature(connect_sync).parameters == parameters


def _masked(uri: str) -> str:
    return _sanitize_uri(uri)


@pytest.mark.asyncio
async def test_connect_defaults(database_uri, log):
    memory = await connect(database_uri)
    try:
        pools = memory._pools
        assert pools.reader is pools.writer and isinstance(pools.writer, ConnectionPool)
        writer = pools.writer
        assert (writer.name, writer.max_size, writer.min_size, writer.timeout) == (
            "movra-writer",
            4,
            2,
            30.0,
        )
        assert writer.conninfo == database_uri and memory._pipeline is True
        version = await _server_version(writer)
        assert log.lines() == [
            (
                "INFO",
                f"Connecting to database at {_masked(database_uri)} "
                "(pool_size=4, min_size=2, ssl=False)",
            ),
            ("INFO", f"PostgreSQL {version} detected; pipeline mode enabled."),
            ("INFO", "Database connection established successfully."),
        ]
        assert "password=***" in log.lines()[0][1]
        assert conninfo_to_dict(database_uri)["password"] not in str(log.lines())
    finally:
        await memory.close()
    assert writer.closed


async def _server_version(pool) -> int:
    async with pool.connection() as conn:
        cursor = await conn.execute("SHOW server_version_num")
        return int((await cursor.fetchone())[0]) // 10000


@pytest.mark.asyncio
@pytest.mark.parametrize(("pool_size", "min_size", "effective"), [(1, 2, 1), (3, 0, 0)])
async def test_connect_sizes(database_uri, log, pool_size, min_size, effective):
    memory = await connect(database_uri, pool_size=pool_size, min_size=min_size, pipeline=False)
    try:
        writer = memory._pools.writer
        assert (writer.max_size, writer.min_size) == (pool_size, effective)
        assert writer._size == max(effective, 1)  # the health check opened one
        assert f"(pool_size={pool_size}, min_size={effective}, ssl=False)" in log.lines()[0][1]
        assert log.lines()[1] == ("INFO", "Database pipeline mode disabled.")
        assert memory._pipeline is False
    finally:
        await memory.close()


@pytest.mark.asyncio
async def test_reader_pool_with_the_same_uri(database_uri, log):
    calls = []
    real = conninfo_to_dict(database_uri)["password"]
    wrong = make_conninfo(database_uri, password="wrong")

    def factory():
        calls.append(1)
        return real

    memory = await connect(wrong, reader_uri=wrong, password_factory=factory, min_size=1)
    try:
        writer, reader = memory._pools.writer, memory._pools.reader
        assert reader is not writer and (writer.name, reader.name) == (
            "movra-writer",
            "movra-reader",
        )
        assert len(calls) == 2
        assert log.lines()[1] == ("INFO", f"Connecting reader pool at {_masked(wrong)}")
        async with reader.connection() as conn:
            await conn.execute("SELECT 1")
    finally:
        await memory.close()
    assert writer.closed and reader.closed
    assert real not in str(log.lines())


@pytest.mark.asyncio
async def test_password_over_a_wrong_uri_password(database_uri):
    real = conninfo_to_dict(database_uri)["password"]
    wrong = make_conninfo(database_uri, password="wrong")
    with pytest.raises(ConnectionError, match="Failed to open connection pool 'movra-writer'"):
        await connect(wrong, min_size=1)
    calls = []
    memory = await connect(wrong, password=real, min_size=1)
    await memory.close()
    memory = await connect(wrong, password_factory=lambda: calls.append(1) or real, min_size=1)
    await memory.close()
    assert len(calls) == 1


@pytest.mark.asyncio
async def test_refused_port(log):
    uri = f"host=127.0.0.1 port={_free_port()} dbname=x user=u"
    with pytest.raises(ConnectionError) as info:
        await connect(uri)
    message = str(info.value)
    prefix = (
        "Failed to open connection pool 'movra-writer'. Check that the database is reachable "
        "and credentials are valid. Original error: "
    )
    assert message.startswith(prefix) and "refused" in message[len(prefix) :].lower()
    assert info.value.__cause__ is None
    assert info.value.__context__ is None
    assert [level for level, _ in log.lines()] == ["INFO"]


@pytest.mark.asyncio
@pytest.mark.parametrize("which", ["writer", "reader"])
async def test_failed_health_check_closes_every_pool(database_uri, log, which, monkeypatch):
    refused = f"host=127.0.0.1 port={_free_port()} dbname=x user=u"
    closed = []
    real_close = ConnectionPool.close

    async def close(self):
        closed.append(self.name)
        await real_close(self)

    monkeypatch.setattr(ConnectionPool, "close", close)
    uri, reader_uri = (refused, database_uri) if which == "writer" else (database_uri, refused)
    with pytest.raises(ConnectionError) as info:
        await connect(uri, reader_uri=reader_uri, min_size=0)
    assert str(info.value).startswith(
        f"Database health check failed for '{which}'. Verify the connection URI, credentials, "
        "network access, and that the database server is running. Original error: "
    )
    assert closed == ["movra-writer", "movra-reader"]
    failure = [r for r in log.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in failure] == [f"Database connection failed for {_masked(uri)}"]
    assert failure[0].exc_info is not None


@pytest.mark.asyncio
async def test_reader_pool_that_cannot_open_closes_the_writer(database_uri, log):
    refused = f"host=127.0.0.1 port={_free_port()} dbname=x user=u"
    with pytest.raises(ConnectionError, match="Failed to open connection pool 'movra-reader'"):
        await connect(database_uri, reader_uri=refused, min_size=1)
    assert log.lines(logging.ERROR) == [
        ("ERROR", f"Database connection failed for {_masked(database_uri)}")
    ]


@pytest.mark.asyncio
async def test_tls_is_required_with_ssl(database_uri):
    # The test server speaks no TLS: a connection that insists on it fails.
    with pytest.raises(ConnectionError, match="server does not support SSL"):
        await connect(database_uri, ssl=True, min_size=1)
    # Without ssl, libpq's own default (prefer) falls back to plain text.
    memory = await connect(database_uri, min_size=1)
    await memory.close()


@pytest.mark.parametrize("mode", ["disable", "allow", "prefer", "PREFER"])
@pytest.mark.parametrize("where", ["uri", "reader_uri"])
@pytest.mark.asyncio
async def test_ssl_with_a_plain_text_mode_is_refused(database_uri, log, mode, where):
    given = make_conninfo(database_uri, sslmode=mode)
    uris = {"uri": given} if where == "uri" else {"uri": database_uri, "reader_uri": given}
    with pytest.raises(ValueError) as info:
        await connect(**uris, ssl=True, min_size=1)
    assert str(info.value) == (
        f"ssl=True conflicts with sslmode={mode} in the connection string: "
        f"{mode} may connect without TLS"
    )
    assert log.lines(logging.ERROR) == []


def test_connect_sync_and_twins_across_loops_and_threads(database_uri):
    import threading

    memory = connect_sync(database_uri, pool_size=1, min_size=1)
    results = []
    thread = threading.Thread(target=lambda: results.append(memory.reindex_placeholders_sync()))
    memory.setup_sync()
    thread.start()
    thread.join()
    results.append(memory.reindex_placeholders_sync())
    memory.close_sync()
    assert results == [0, 0]


@pytest.mark.asyncio
async def test_connect_sync_in_a_running_loop(log):
    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        connect_sync("host=127.0.0.1 port=1")
    assert log.lines() == []


@pytest.fixture
def silent_server():
    """A port whose listener takes connections into its backlog and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"host=127.0.0.1 port={listener.getsockname()[1]} dbname=x user=u"


@pytest.mark.asyncio
async def test_opening_is_bounded_by_the_pool_time_out(silent_server):
    with pytest.raises(ConnectionError) as info:
        await connect(silent_server, timeout=0.3)
    assert str(info.value).endswith(
        "Original error: the database server did not answer within 0.3 seconds"
        " (connecting the pool 'movra-writer')"
    )


@pytest.mark.asyncio
async def test_cancellation_while_opening_passes_through(silent_server, log):
    task = asyncio.create_task(connect(silent_server))
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert log.lines(logging.ERROR) == []


SECRET = "S3cr3t-pw"

# Strings the client library refuses, the secret after each separator it knows.
_MALFORMED = [
    pytest.param(f"host=127.0.0.1 user=movra password {SECRET}", id="missing-equals"),
    pytest.param(f"host=127.0.0.1 user=movra {SECRET}", id="bare-word"),
    pytest.param(f"host=127.0.0.1 password='{SECRET} x", id="unterminated-quote"),
    pytest.param(f"host=127.0.0.1 passwrd={SECRET}", id="unknown-keyword"),
    pytest.param(f"host=127.0.0.1 password=x\\ {SECRET} dbname='open", id="escaped-blank"),
    pytest.param(f"postgresql://u:{SECRET}%zz@127.0.0.1/db", id="bad-percent-escape"),
    pytest.param(f"postgresql://u:{SECRET}@[::1:5432/db", id="unclosed-bracket"),
    pytest.param(f"postgres ql://u:{SECRET}@127.0.0.1/db", id="blank-in-scheme"),
    pytest.param(f"http://u:{SECRET}@127.0.0.1/db", id="other-scheme"),
    pytest.param(f"  postgresql://u:{SECRET}@127.0.0.1/db", id="blanks-before-the-scheme"),
    pytest.param(f"postgresql://u {SECRET}@127.0.0.1/db", id="blank-in-user"),
    pytest.param(f"postgresql://u:{SECRET}@127.0.0.1/d%b", id="bad-escape-elsewhere"),
    pytest.param(f"postgresql://u@127.0.0.1/db?password={SECRET}%", id="bad-query-escape"),
    pytest.param(f"postgresql://u:{SECRET}@127.0.0.1/db?sslmode=x&{SECRET}", id="after-amp"),
    pytest.param(f"postgresql://u@127.0.0.1/db?passwor={SECRET}", id="unknown-parameter"),
    pytest.param(f"postgresql://u:{SECRET}@127.0.0.1/db?options=-c%20a={SECRET}", id="two-eq"),
]


def _everything_logged(log) -> str:
    formatter = logging.Formatter("%(message)s")
    return "\n".join(formatter.format(record) for record in log.records)


def _everything_reachable(error: BaseException) -> str:
    """The message, the chained errors and the formatted traceback of ``error``."""
    return "\n".join(
        (
            str(error),
            repr(error.__cause__),
            repr(error.__context__),
            "".join(traceback.format_exception(error)),
        )
    )


@pytest.mark.parametrize("given", _MALFORMED)
@pytest.mark.parametrize(("where", "ssl"), [("uri", False), ("uri", True), ("reader_uri", False)])
@pytest.mark.asyncio
async def test_a_malformed_string_is_refused_masked(database_uri, log, given, where, ssl):
    uris = {"uri": given} if where == "uri" else {"uri": database_uri, "reader_uri": given}
    with pytest.raises(ValueError) as info:
        await connect(**uris, ssl=ssl, min_size=1)
    assert str(info.value) == f"invalid connection string in {where}: <invalid connection info>"
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert SECRET not in _everything_reachable(info.value)
    assert SECRET not in _everything_logged(log)


@pytest.mark.parametrize(
    "shape",
    [
        pytest.param("postgresql://{user}:{secret}@{host}:{port}/{db}#{secret}", id="fragment"),
        pytest.param(
            "host={host} port={port} user={user} password= {secret} dbname={db}x", id="kv"
        ),
        pytest.param("postgresql://{user}@{host}:{port}/{db}?password={secret}", id="query"),
    ],
)
@pytest.mark.asyncio
async def test_a_refused_string_that_parses_keeps_its_secret(database_uri, log, shape):
    given = conninfo_to_dict(database_uri)
    uri = shape.format(
        user=given["user"],
        host=given["host"],
        port=given["port"],
        db=given["dbname"],
        secret=SECRET,
    )
    with pytest.raises(ConnectionError) as info:
        await connect(database_uri, reader_uri=uri, min_size=1)
    assert "movra-reader" in str(info.value)
    assert info.value.__cause__ is None and info.value.__context__ is None
    assert SECRET not in _everything_reachable(info.value)
    assert SECRET not in _everything_logged(log)


@pytest.mark.asyncio
async def test_a_refused_password_is_never_echoed(database_uri, log):
    wrong = make_conninfo(database_uri, password=SECRET)
    for uris in ({"uri": wrong}, {"uri": database_uri, "reader_uri": wrong}):
        with pytest.raises(ConnectionError) as info:
            await connect(**uris, min_size=1)
        assert "password authentication failed" in str(info.value)
        assert info.value.__suppress_context__
        assert SECRET not in str(info.value) and SECRET not in _everything_logged(log)


# A password made of two parts around a character that URIs or keyword/value strings
# read as syntax: neither part may be shown anywhere.
_HEAD, _TAIL = "Hd7qX", "S3cr3tTail"
_HOSTILE = ["@", "/", "#", "?", "%", "'", '"', " ", "&", "=", ":", "\\"]


def _hostile_strings(database_uri: str) -> list[tuple[str, str]]:
    """(label, connection string) with a hostile character in every field, the password
    of each made of `_HEAD` and `_TAIL` around one."""
    given = conninfo_to_dict(database_uri)
    user, host, port, db = given["user"], given["host"], given["port"], given["dbname"]
    strings = []
    for c in _HOSTILE:
        secret = _HEAD + c + _TAIL
        strings += [
            (f"uri-password {c!r}", f"postgresql://{user}:{secret}@{host}:{port}/{db}"),
            (f"uri-user {c!r}", f"postgresql://u{c}x:{secret}@{host}:{port}/{db}"),
            (f"uri-host {c!r}", f"postgresql://{user}:{secret}@{host}{c}x:{port}/{db}"),
            (f"uri-db {c!r}", f"postgresql://{user}:{secret}@{host}:{port}/{db}{c}x"),
            (f"uri-query {c!r}", f"postgresql://{user}@{host}:{port}/{db}?password={secret}"),
            (
                f"uri-query-value {c!r}",
                f"postgresql://{user}:{_HEAD}@{host}:{port}/{db}?application_name=a{c}b",
            ),
            (f"kv-raw {c!r}", f"host={host} port={port} user={user} password={secret}"),
            (f"kv-quoted {c!r}", make_conninfo(host=host, port=port, user=user, password=secret)),
        ]
    # What follows a '#' may be a URI's fragment, whatever field libpq reads it into.
    strings += [
        ("uri-fragment", f"postgresql://{user}:{_HEAD}@{host}:{port}/{db}#{_TAIL}"),
        ("uri-query-fragment", f"postgresql://{user}@{host}:{port}/{db}?sslmode=bogus#{_TAIL}"),
        ("kv-hash", f"host={host} port={port} dbname=x#{_TAIL} password={_HEAD}"),
    ]
    return strings


@pytest.mark.asyncio
async def test_no_part_of_a_secret_shows_whatever_the_string(database_uri, log):
    shown = []
    for label, given in _hostile_strings(database_uri):
        for uris in ({"uri": given}, {"uri": database_uri, "reader_uri": given}):
            log.clear()
            try:
                memory = await connect(**uris, min_size=1, timeout=5)
            except (ValueError, ConnectionError) as error:
                texts = _everything_reachable(error) + repr(error)
            else:
                texts = repr(memory)
                await memory.close()
            texts += "\n" + _everything_logged(log)
            for part in (_HEAD, _TAIL):
                if part in texts:
                    shown.append((label, sorted(uris), part))
    assert not shown


@pytest.mark.parametrize(
    ("uri", "message"),
    [
        pytest.param(
            "postgresql://u:ab@cd@127.0.0.1/db",
            "more than one '@' before the host; an '@' in the user name or password of a URI"
            " is written %40",
            id="at-in-password",
        ),
        pytest.param(
            "postgres://u@x:pw@127.0.0.1/db",
            "more than one '@' before the host; an '@' in the user name or password of a URI"
            " is written %40",
            id="at-in-user",
        ),
        pytest.param(
            "postgresql://u:ab/cd@127.0.0.1/db",
            "an '@' after the host; a '/' in the user name or password of a URI is written"
            " %2F, an '@' in its database name %40",
            id="slash-in-password",
        ),
        pytest.param(
            "postgresql://u:pw@127.0.0.1/d@b?x=1",
            "an '@' after the host; a '/' in the user name or password of a URI is written"
            " %2F, an '@' in its database name %40",
            id="at-in-database",
        ),
    ],
)
@pytest.mark.parametrize("where", ["uri", "reader_uri"])
@pytest.mark.asyncio
async def test_an_unescaped_at_or_slash_before_the_host_is_refused(log, uri, message, where):
    uris = {"uri": uri} if where == "uri" else {"uri": "host=127.0.0.1", "reader_uri": uri}
    with pytest.raises(ValueError) as info:
        await connect(**uris)
    assert str(info.value) == f"invalid connection string in {where}: {message}"
    assert info.value.__context__ is None
    assert not log.records


@pytest.mark.parametrize(
    "uri",
    [
        "postgresql://u:ab%40cd@127.0.0.1/db",
        "postgresql://u:ab%2Fcd@127.0.0.1/db",
        "postgresql://u:a?b#c@127.0.0.1/db",
        "postgresql://127.0.0.1/db?user=u@server",
    ],
)
def test_escaped_or_query_characters_pass_the_shape_check(uri):
    connection._check_connection_string("uri", uri, False)
