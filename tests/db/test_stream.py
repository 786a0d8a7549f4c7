"""The unit stream over a server-side cursor, and the TMX round trip through the memory."""

import pytest
import pytest_asyncio

import movra.parse
from movra.data.structure import BaseStructure, CodePart, Comment, Data, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.db._pool import ConnectionPool, PoolTimeout
from movra.db.connection import WriterReaderPool, connect
from movra.db.operations import TranslationMemory, TranslationMemoryStream


def _doc(units, target_locale="de"):
    return BaseStructure("en-US", target_locale, dict(units))


def _unopened_memory():
    pool = ConnectionPool("host=h", min_size=1, max_size=1, name="movra-reader", timeout=1)
    return TranslationMemory(WriterReaderPool(pool, pool), True)


FIVE = {
    f"k{i}": Data(f"Source {i}", f"Ziel {i}", comments=[Comment(f"n{i}")]) for i in (3, 1, 4, 0, 2)
}


@pytest_asyncio.fixture
async def single(database_uri):
    """One connection per pool, waited for one second at most: a held one shows."""
    tm = await connect(database_uri, pool_size=1, min_size=1, timeout=1)
    try:
        await tm.setup()
        await tm.load(_doc(FIVE), progress=False)
        yield tm
    finally:
        await tm.close()


async def _reader_is_free(memory):
    async with memory._pools.reader.connection() as connection:
        await connection.execute("SELECT 1")


@pytest.fixture
def refills(monkeypatch):
    """The number of unit rows of every child-row load, and the connection it ran on."""
    seen = []
    real = TranslationMemory._children_for_units

    def recording(self, units, include_tags, connection=None):
        seen.append((len(units), connection))
        return real(self, units, include_tags, connection)

    monkeypatch.setattr(TranslationMemory, "_children_for_units", recording)
    return seen


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"batch_size": 0}, ValueError, "batch_size must be at least 1"),
        ({"batch_size": -3}, ValueError, "batch_size must be at least 1"),
        ({"batch_size": 2.0}, TypeError, "batch_size must be int, not float"),
        ({"batch_size": True}, TypeError, "batch_size must be int, not bool"),
        ({"source_locale": None}, TypeError, "source_locale must be str, not NoneType"),
        ({"target_locale": 1}, TypeError, "target_locale must be str, not int"),
        ({"include_tags": 1}, TypeError, "include_tags must be bool, not int"),
    ],
)
def test_stream_arguments(kwargs, error, message):
    arguments = {"source_locale": "en-US", "target_locale": "de", **kwargs}
    with pytest.raises(error, match=f"^{message}$"):
        _unopened_memory().stream(**arguments)


def test_constructor_checks_types_but_not_the_batch_size():
    memory = _unopened_memory()
    arguments = {"source_locale": "en", "target_locale": "de", "include_tags": True}
    with pytest.raises(TypeError, match="^memory must be TranslationMemory, not str$"):
        TranslationMemoryStream("memory", batch_size=1, **arguments)
    with pytest.raises(TypeError, match="^batch_size must be int, not str$"):
        TranslationMemoryStream(memory, batch_size="1", **arguments)
    stream = TranslationMemoryStream(memory, batch_size=0, **arguments)
    assert (stream._batch_size, stream._closed, stream._cursor, list(stream._pending)) == (
        0,
        False,
        None,
        [],
    )


@pytest.mark.asyncio
async def test_stream_made_and_closed_borrows_nothing():
    # The pool was never opened: any borrowing would raise.
    stream = _unopened_memory().stream(source_locale="en", target_locale="de")
    assert stream.__aiter__() is stream
    async with stream as entered:
        assert entered is stream
    await stream.aclose()
    with pytest.raises(StopAsyncIteration):
        await anext(stream)


# ---------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize(("batch_size", "sizes"), [(1, [1, 1, 1, 1, 1]), (2, [2, 2, 1]), (5, [5])])
@pytest.mark.asyncio
async def test_batches_over_five_rows(single, refills, batch_size, sizes):
    stream = single.stream(source_locale="en-US", target_locale="de", batch_size=batch_size)
    assert stream._connection_context is None
    # Not opened yet: the one connection is still free.
    await _reader_is_free(single)
    items = [item async for item in stream]
    assert [key for key, _ in items] == ["k0", "k1", "k2", "k3", "k4"]
    assert items[4][1] == FIVE["k4"]
    assert [size for size, _ in refills] == sizes
    # Every refill ran on the stream's one connection.
    assert len({id(connection) for _, connection in refills}) == 1
    assert refills[0][1] is not None
    assert stream._closed and stream._connection is None and stream._cursor_context is None
    for _ in range(2):
        with pytest.raises(StopAsyncIteration):
            await anext(stream)
    assert len(refills) == len(sizes)
    await _reader_is_free(single)


@pytest.mark.asyncio
async def test_an_open_stream_holds_its_connection(single):
    stream = single.stream(source_locale="en-US", target_locale="de", batch_size=2)
    assert (await anext(stream))[0] == "k0"
    with pytest.raises(PoolTimeout):
        await single.unit("k0")
    await stream.aclose()
    await stream.aclose()
    assert (await single.unit("k0")).target == "Ziel 0"
    # Items queued when the stream was closed are never handed out.
    with pytest.raises(StopAsyncIteration):
        await anext(stream)


@pytest.mark.parametrize(
    ("target_locale", "units", "expected"),
    [
        ("es", {}, []),
        ("", {"s": Data("Only source"), "t": Data("Also")}, ["s", "t"]),
    ],
    ids=["empty-pair", "source-only"],
)
@pytest.mark.asyncio
async def test_other_locale_pairs(single, target_locale, units, expected):
    await single.load(_doc(units, target_locale), progress=False)
    stream = single.stream(source_locale="en-US", target_locale=target_locale)
    items = [item async for item in stream]
    assert [key for key, _ in items] == expected
    assert all(data.target is None for _, data in items)
    assert stream._closed
    await _reader_is_free(single)


@pytest.mark.asyncio
async def test_without_tags_comments_stay(single):
    tags = Tags({"1": TieData("1", TieType.BR)}, {}, [TextPart("a"), CodePart("1")], [])
    await single.load(
        _doc({"k9": Data("a", "b", tags=tags, comments=[Comment("c")])}), progress=False
    )
    for include_tags, expected in ((True, tags), (False, None)):
        async with single.stream(
            source_locale="en-US", target_locale="de", include_tags=include_tags
        ) as stream:
            units = dict([item async for item in stream])
        assert units["k9"].tags == expected
        assert [c.context for c in units["k9"].comments] == ["c"]


@pytest.mark.asyncio
async def test_errors_leave_the_stream_open(single, monkeypatch):
    real = TranslationMemory._children_for_units
    calls = []

    def failing_once(self, units, include_tags, connection=None):
        calls.append(len(units))
        if len(calls) == 1:
            raise RuntimeError("child rows failed")
        return real(self, units, include_tags, connection)

    monkeypatch.setattr(TranslationMemory, "_children_for_units", failing_once)
    stream = single.stream(source_locale="en-US", target_locale="de", batch_size=2)
    with pytest.raises(RuntimeError, match="child rows failed"):
        await anext(stream)
    assert not stream._closed and stream._cursor is not None
    # The failed page is lost; reading goes on from where the cursor stands.
    assert [key async for key, _ in stream] == ["k2", "k3", "k4"]
    await _reader_is_free(single)


@pytest.mark.asyncio
async def test_a_failed_opening_runs_again(single):
    stream = single.stream(source_locale="en-US", target_locale="de")
    async with single._pools.reader.connection():
        with pytest.raises(PoolTimeout):
            await anext(stream)
    assert not stream._closed and stream._connection_context is not None
    assert stream._connection is None and stream._cursor is None
    assert [key async for key, _ in stream] == ["k0", "k1", "k2", "k3", "k4"]
    await _reader_is_free(single)


class _FailingExit:
    def __init__(self, context):
        self.context = context

    async def __aexit__(self, *exc):
        await self.context.__aexit__(*exc)
        raise OSError("cursor close failed")


@pytest.mark.asyncio
async def test_a_failing_cursor_close_still_gives_the_connection_back(single):
    stream = single.stream(source_locale="en-US", target_locale="de", batch_size=2)
    await anext(stream)
    stream._cursor_context = _FailingExit(stream._cursor_context)
    with pytest.raises(OSError, match="cursor close failed"):
        await stream.aclose()
    assert stream._closed and stream._connection_context is None
    await stream.aclose()
    await _reader_is_free(single)


@pytest.mark.asyncio
async def test_the_context_closes_the_stream_and_lets_the_error_through(single):
    with pytest.raises(LookupError, match="stop"):
        async with single.stream(source_locale="en-US", target_locale="de") as stream:
            async for key, _ in stream:
                if key == "k1":
                    raise LookupError("stop")
    assert stream._closed and stream._connection_context is None
    await _reader_is_free(single)


@pytest.mark.asyncio
async def test_streams_run_side_by_side(database_uri):
    tm = await connect(database_uri, pool_size=2, min_size=1)
    try:
        await tm.setup()
        await tm.load(_doc(FIVE), progress=False)
        first = tm.stream(source_locale="en-US", target_locale="de", batch_size=1)
        second = tm.stream(source_locale="en-US", target_locale="de", batch_size=3)
        async with first, second:
            pairs = [(a[0], b[0]) async for a, b in _zip(first, second)]
        assert pairs == [(f"k{i}", f"k{i}") for i in range(5)]
    finally:
        await tm.close()


async def _zip(first, second):
    while True:
        try:
            a = await anext(first)
            b = await anext(second)
        except StopAsyncIteration:
            return
        yield a, b


# ---------------------------------------------------------------------------
# End to end: a TMX file through the public parse API, the memory and back

# Made for this test: notes out of alphabetical order, paired and standalone
# inline codes, a unit without a translation into German.
_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en-US" creationtool="T" segtype="sentence"
adminlang="en" datatype="plaintext" o-tmf="t" creationtoolversion="1"/><body>
<tu tuid="hello"><note>zeta</note><note>alpha</note><note>mid</note>
<tuv xml:lang="en-US"><seg>Hello <bpt i="1">&lt;b&gt;</bpt>world<ept i="1">&lt;/b&gt;</ept><ph x="2">{x}</ph></seg></tuv>
<tuv xml:lang="de-DE"><seg>Hallo <bpt i="1">&lt;b&gt;</bpt>Welt<ept i="1">&lt;/b&gt;</ept><ph x="2">{x}</ph></seg></tuv></tu>
<tu tuid="bye"><note>only</note><tuv xml:lang="en-US"><seg>Goodbye</seg></tuv>
<tuv xml:lang="de-DE"><seg>Tschüss</seg></tuv></tu>
<tu tuid="again"><note>b</note><note>a</note><tuv xml:lang="en-US"><seg>See you <ph x="1">&lt;br/&gt;</ph>soon</seg></tuv>
<tuv xml:lang="de-DE"><seg>Bis <ph x="1">&lt;br/&gt;</ph>bald</seg></tuv></tu>
</body></tmx>
"""


def _essentials(data):
    return (data.source, data.target, [c.context for c in data.comments], data.tags)


@pytest.mark.parametrize("include_tags", [False, True])
@pytest.mark.asyncio
async def test_tmx_round_trip(memory, tmp_path, include_tags):
    path = tmp_path / "notes.tmx"
    path.write_text(_TMX, encoding="utf-8")
    parsed = movra.parse.tmx(
        str(path), target_language="de-DE", progress=False, include_tags=include_tags
    )
    assert parsed.data["hello"].tags is not None
    assert [c.context for c in parsed.data["hello"].comments] == ["zeta", "alpha", "mid"]
    await memory.setup()
    await memory.load(parsed, progress=False)
    expected = {key: _essentials(data) for key, data in sorted(parsed.data.items())}
    document = await memory.to_document(source_locale="en-US", target_locale="de-DE")
    assert list(document.data) == list(expected)
    assert {key: _essentials(data) for key, data in document.data.items()} == expected
    async with memory.stream(source_locale="en-US", target_locale="de-DE", batch_size=2) as units:
        streamed = [item async for item in units]
    assert [(key, _essentials(data)) for key, data in streamed] == list(expected.items())
    assert [data for _, data in streamed] == list(document.data.values())
