"""Loading documents into a live translation memory."""

import importlib
import inspect
import re

import psycopg
import pytest
from psycopg.rows import class_row

from movra import _progress
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.db import _load
from movra.db._pool import ConnectionPool, PoolClosed
from movra.db.connection import WriterReaderPool
from movra.db.models import CommentFetchRow, LoadStats
from movra.db.operations import TranslationMemory
from movra.db.queries import FETCH_COMMENTS_FOR_UNITS_QUERY
from movra.db.schema import partition_name_for_locale
from movra.parsers.tmx.extraction import TmxExtractor

STAGING = ("tmp_movra_units", "tmp_movra_tags", "tmp_movra_parts", "tmp_movra_comments")

UNITS = "SELECT unit_key, source_text, target_text, usage_count FROM translation_units"


def _doc(units, source_locale="en-US", target_locale="de", **fields):
    return BaseStructure(source_locale, target_locale, dict(units), **fields)


class _Items:
    """A once-only item iterator that records being pulled and closed."""

    def __init__(self, items):
        self._items = iter(items)
        self.pulled = 0
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._items)
        self.pulled += 1
        return item

    def close(self):
        self.closed += 1


def _unopened_memory():
    pool = ConnectionPool("host=h", min_size=1, max_size=1, name="movra-writer", timeout=1)
    return TranslationMemory(WriterReaderPool(pool, pool), True)


def _rows(sql, query=UNITS + " ORDER BY unit_key, target_text NULLS FIRST"):
    return sql(query)


def _partitions(sql):
    return sql(
        "SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i"
        " JOIN pg_class c ON c.oid = i.inhrelid"
        " WHERE i.inhparent = 'translation_units'::regclass AND c.relname <> 'tu_default'"
        " ORDER BY c.relname"
    )


def _meta(sql):
    return sql("SELECT key, value FROM _movra_meta WHERE key LIKE 'partition:%' ORDER BY key")


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"document": {"a": Data("s")}}, "document must be BaseStructure or StreamingStructure"),
        ({"batch_size": "1"}, "batch_size must be int, not str"),
        ({"batch_size": True}, "batch_size must be int, not bool"),
        ({"max_batch_bytes": 1.0}, "max_batch_bytes must be int, not float"),
        ({"project": None}, "project must be str, not NoneType"),
        ({"domain": 1}, "domain must be str, not int"),
        ({"progress": 1}, "progress must be bool, not int"),
    ],
)
def test_argument_types_are_checked_at_the_call(kwargs, message):
    memory = _unopened_memory()
    arguments = {"document": _doc({}), **kwargs}
    for operation in (memory.load, memory.load_sync):
        with pytest.raises(TypeError, match=f"^{message}"):
            operation(**arguments)


@pytest.mark.parametrize(
    ("batch_size", "max_batch_bytes", "message"),
    [
        (0, 1, "batch_size must be at least 1"),
        (-5, 10, "batch_size must be at least 1"),
        (1, 0, "max_batch_bytes must be at least 1"),
        (0, 0, "batch_size must be at least 1"),
    ],
)
@pytest.mark.asyncio
async def test_limits_are_checked_when_awaited(log, batch_size, max_batch_bytes, message):
    memory = _unopened_memory()
    feed = _Items([("a", Data("s"))])
    load = memory.load(
        StreamingStructure("en", "de", feed), batch_size=batch_size, max_batch_bytes=max_batch_bytes
    )
    with pytest.raises(ValueError, match=f"^{message}$"):
        await load
    assert log.lines() == [] and (feed.pulled, feed.closed) == (0, 0)


def test_twin_shares_the_defaults():
    load = inspect.signature(TranslationMemory.load).parameters
    assert load == inspect.signature(TranslationMemory.load_sync).parameters
    assert (load["batch_size"].default, load["max_batch_bytes"].default) == (5000, 16777216)
    assert (load["project"].default, load["domain"].default, load["progress"].default) == (
        "",
        "",
        True,
    )
    assert load["document"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert load["batch_size"].kind is inspect.Parameter.KEYWORD_ONLY


# ---------------------------------------------------------------------------
# Partition, statistics, progress and log lines


@pytest.mark.asyncio
async def test_empty_document_still_makes_its_partition(memory, sql, log):
    await memory.setup()
    log.clear()
    document = _doc({}, target_locale=None, target_locales=("de", "fr"))
    stats = await memory.load(document, progress=False)
    assert (stats.units_read, stats.units_written) == (0, 0) and stats.seconds > 0
    assert _partitions(sql) == [("tu_en_us_cce16c45", "FOR VALUES IN ('en-US')")]
    assert _meta(sql) == [("partition:en-US", "tu_en_us_cce16c45")]
    assert log.lines() == [
        ("INFO", "Loading data (source_locale=en-US, target_locale=de,fr)"),
        ("DEBUG", "Creating partition tu_en_us_cce16c45 for source_locale=en-US"),
        ("INFO", f"Loaded 0 units (0 written) in {stats.seconds:.2f}s"),
    ]


@pytest.mark.asyncio
async def test_partition_per_source_locale(memory, sql):
    await memory.setup()
    for locale in ("en-US", "en-us", "", "x'y"):
        await memory.load(_doc({"a": Data("s", "t")}, source_locale=locale), progress=False)
    await memory.load(_doc({"b": Data("other", "t")}), progress=False)
    assert _partitions(sql) == [
        ("tu_empty_d41d8cd9", "FOR VALUES IN ('')"),
        ("tu_en_us_40d70447", "FOR VALUES IN ('en-us')"),
        ("tu_en_us_cce16c45", "FOR VALUES IN ('en-US')"),
        (partition_name_for_locale("x'y"), "FOR VALUES IN ('x''y')"),
    ]
    assert [key for key, _ in _meta(sql)] == [
        "partition:",
        "partition:en-US",
        "partition:en-us",
        "partition:x'y",
    ]
    located = sql("SELECT source_locale, tableoid::regclass::text FROM translation_units")
    assert sorted(located) == [
        ("", "tu_empty_d41d8cd9"),
        ("en-US", "tu_en_us_cce16c45"),
        ("en-US", "tu_en_us_cce16c45"),
        ("en-us", "tu_en_us_40d70447"),
        ("x'y", partition_name_for_locale("x'y")),
    ]


@pytest.mark.asyncio
async def test_flat_schema_takes_no_partition(memory, sql, log):
    await memory.setup(partitioned=False)
    log.clear()
    stats = await memory.load(_doc({"a": Data("s", "t")}), progress=False)
    assert stats.units_written == 1
    assert not [line for line in log.lines() if "partition" in line[1]]
    assert _meta(sql) == []


@pytest.mark.asyncio
async def test_partition_flag_on_a_flat_table_fails(memory, sql):
    await memory.setup(partitioned=False)
    memory._partitioned = True
    feed = _Items([("a", Data("s", "t"))])
    with pytest.raises(psycopg.errors.InvalidObjectDefinition, match="is not partitioned"):
        await memory.load(StreamingStructure("en", "de", feed), progress=False)
    assert _rows(sql) == [] and (feed.pulled, feed.closed) == (0, 0)


@pytest.mark.asyncio
async def test_counts_debug_lines_and_targets(memory, sql, log):
    await memory.setup()
    log.clear()
    units = {
        "a": Data("One", targets={"de": TargetData("Eins"), "fr": TargetData("Un")}),
        "b": Data("one", targets={"de": TargetData("Eins")}),
        "c": Data("Two"),
    }
    stats = await memory.load(_doc(units, target_locale="it"), batch_size=3, progress=False)
    assert (stats.units_read, stats.units_written) == (4, 4)
    assert [line for line in log.lines() if line[1].startswith("Flushing")] == [
        ("DEBUG", "Flushing batch of 3 units"),
        ("DEBUG", "Flushing batch of 1 units"),
    ]
    # "One" and "one" are two units: the identity is the exact source.
    assert sql(
        "SELECT unit_key, target_locale, target_text FROM translation_units ORDER BY 1, 2"
    ) == [
        ("a", "de", "Eins"),
        ("a", "fr", "Un"),
        ("b", "de", "Eins"),
        ("c", "it", None),
    ]


@pytest.mark.parametrize(
    ("progress", "delay", "shown"),
    [(True, 0, True), (True, None, False), (False, 0, False)],
    ids=["shown", "quick-load-silent", "off"],
)
@pytest.mark.asyncio
async def test_progress_display(memory, capsys, monkeypatch, progress, delay, shown):
    if delay is not None:
        monkeypatch.setattr(_progress, "DELAY_SECONDS", delay)
    monkeypatch.setenv("TQDM_DISABLE", "0")  # drawn on the captured stream too
    await memory.setup()
    document = _doc({"a": Data("s", targets={"de": TargetData("t"), "fr": TargetData("u")})})
    stats = await memory.load(document, progress=progress)
    streamed = StreamingStructure("en", "de", _Items([("b", Data("x", "y"))]))
    again = await memory.load(streamed, progress=progress)
    assert (stats.units_read, stats.units_written, again.units_written) == (2, 2, 1)
    display = capsys.readouterr().err
    if shown:
        # A whole document has its row count (a row per target) as the total; a stream none.
        assert re.search(r"Loading TM: 100%.* 2/2 ", display), display
        assert re.search(r"Loading TM: 1units ", display), display
    else:
        assert display == ""


def test_sync_twin(database_uri, sql):
    from movra.db.connection import connect_sync

    memory = connect_sync(database_uri, min_size=1)
    try:
        memory.setup_sync()
        stats = memory.load_sync(_doc({"a": Data("s", "t")}), progress=False, project="P")
    finally:
        memory.close_sync()
    assert isinstance(stats, LoadStats) and stats.units_written == 1
    assert sql("SELECT project FROM translation_units") == [("P",)]


@pytest.mark.asyncio
async def test_sync_twin_in_a_running_loop_runs_nothing(memory, log, recwarn):
    feed = _Items([("a", Data("s", "t"))])
    log.clear()
    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        memory.load_sync(StreamingStructure("en", "de", feed))
    assert log.lines() == [] and (feed.pulled, feed.closed) == (0, 0)
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


# ---------------------------------------------------------------------------
# Failures


@pytest.mark.asyncio
async def test_unit_over_the_byte_limit_rolls_everything_back(memory, sql):
    await memory.setup()
    units = {"a": Data("short", "t"), "b": Data("short", "u"), "c": Data("long " * 50, "t")}
    with pytest.raises(ValueError, match="^translation-memory unit 'c' requires"):
        await memory.load(_doc(units), batch_size=1, max_batch_bytes=200, progress=False)
    # The partition was made, empty, in a transaction of its own before the load.
    assert _rows(sql) == [] and _partitions(sql) == [
        ("tu_en_us_cce16c45", "FOR VALUES IN ('en-US')")
    ]


@pytest.mark.asyncio
async def test_failing_third_batch(memory, sql, monkeypatch):
    await memory.setup()
    flushed = []
    real = TranslationMemory._flush_batch

    async def flush(self, conn, batch):
        flushed.append(len(batch))
        if len(flushed) == 3:
            raise OSError("third batch")
        return await real(self, conn, batch)

    monkeypatch.setattr(TranslationMemory, "_flush_batch", flush)
    feed = _Items([(f"k{i}", Data(f"s{i}", "t")) for i in range(7)])
    with pytest.raises(OSError, match="^third batch$"):
        await memory.load(StreamingStructure("en", "de", feed), batch_size=2, progress=False)
    assert flushed == [2, 2, 2] and _rows(sql) == [] and len(_partitions(sql)) == 1
    assert (feed.pulled, feed.closed) == (7, 1)
    async with memory._pools.writer.connection() as conn:
        cursor = await conn.execute(
            "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tmp_movra_%'"
        )
        assert await cursor.fetchone() == (0,)


@pytest.mark.asyncio
async def test_streamed_document_is_closed(memory, sql):
    await memory.setup()
    feed = _Items([("a", Data("s", "t"))])
    stats = await memory.load(StreamingStructure("en", "de", feed), progress=False)
    assert stats.units_read == 1 and (feed.pulled, feed.closed) == (1, 1)
    await memory.close()
    feed = _Items([("a", Data("s", "t"))])
    with pytest.raises(PoolClosed):
        await memory.load(StreamingStructure("en", "de", feed), progress=False)
    assert (feed.pulled, feed.closed) == (0, 0)


@pytest.mark.parametrize("items_fail", [False, True])
@pytest.mark.asyncio
async def test_close_errors_replace_the_error_in_flight(memory, monkeypatch, items_fail):
    await memory.setup()

    class _Display:
        def __init__(self, iterable, **options):
            self.iterable = iterable

        def __iter__(self):
            return iter(self.iterable)

        def close(self):
            raise KeyError("display")

    class _Feed(_Items):
        def close(self):
            super().close()
            if items_fail:
                raise LookupError("items")

    async def flush(self, conn, batch):
        raise OSError("flush")

    monkeypatch.setattr(_load, "Progress", _Display)
    monkeypatch.setattr(TranslationMemory, "_flush_batch", flush)
    feed = _Feed([(key, Data(key, "t")) for key in "abc"])
    with pytest.raises(LookupError if items_fail else KeyError) as info:
        await memory.load(StreamingStructure("en", "de", feed), batch_size=1)
    assert feed.closed == 1
    if not items_fail:
        assert isinstance(info.value.__context__, OSError)


@pytest.mark.asyncio
async def test_staging_copies_only_what_the_batch_has(memory, monkeypatch):
    await memory.setup()
    statements = []
    real = psycopg.AsyncCursor.copy

    def copy(self, statement, *args, **kwargs):
        statements.append(statement.split(" (")[0])
        return real(self, statement, *args, **kwargs)

    monkeypatch.setattr(psycopg.AsyncCursor, "copy", copy)
    units = {"a": Data("a", "t"), "b": Data("b", "t", comments=[Comment("only")])}
    await memory.load(_doc(units), progress=False)
    assert statements == ["COPY tmp_movra_units", "COPY tmp_movra_comments"]
    statements.clear()
    tie = TieData("1", TieType.BR, position=2**40)
    broken = Data("c", "t", tags=Tags({"1": tie}, {}, [CodePart("1")]), comments=[Comment("c")])
    with pytest.raises(psycopg.errors.NumericValueOutOfRange):
        await memory.load(_doc({"c": broken}), progress=False)
    assert statements == ["COPY tmp_movra_units", "COPY tmp_movra_tags"]


@pytest.mark.asyncio
async def test_staging_tables_twice_in_one_transaction(memory):
    await memory.setup()
    async with memory._pools.writer.connection() as conn, conn.transaction():
        await memory._create_temp_tables(conn)
        with pytest.raises(psycopg.errors.DuplicateTable):
            await memory._create_temp_tables(conn)


def _analyses(monkeypatch):
    """The tables that the load analyzes, with the rows stored when it does."""
    seen = []
    real = psycopg.AsyncCursor.execute

    async def execute(self, query, *args, **kwargs):
        if isinstance(query, psycopg.sql.Composable):
            text = query.as_string(self.connection)
            if text.startswith("ANALYZE"):
                await real(self, "SELECT count(*) FROM translation_units")
                seen.append((text, (await self.fetchone())[0]))
        return await real(self, query, *args, **kwargs)

    monkeypatch.setattr(psycopg.AsyncCursor, "execute", execute)
    return seen


@pytest.mark.parametrize("partitioned", [True, False])
@pytest.mark.asyncio
async def test_load_keeps_planner_statistics(memory, sql, monkeypatch, partitioned):
    await memory.setup(partitioned=partitioned)
    monkeypatch.setattr(_load, "_ANALYZE_MIN_ROWS", 4)
    seen = _analyses(monkeypatch)
    units = {f"k{i}": Data(f"source {i}", "t") for i in range(20)}
    await memory.load(_doc(units), batch_size=2, progress=False)
    table = '"tu_en_us_cce16c45"' if partitioned else '"translation_units"'
    assert seen == [(f"ANALYZE {table}", rows) for rows in (4, 8, 16)]
    name = table.strip('"')
    assert sql("SELECT reltuples FROM pg_class WHERE relname = %s", (name,)) == [(16,)]
    seen.clear()
    await memory.load(_doc({"x": Data("x", "t")}), progress=False)
    assert seen == []
    # Rows stored since the last statistics, which autovacuum would analyze in time.
    sql(f"ALTER TABLE {table} SET (autovacuum_enabled = false)")
    sql(
        "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
        " placeholder_signature, target_text, source_locale, target_locale)"
        " SELECT 'g' || g, 'generated ' || g, '', '', 't', 'en-US', 'de'"
        " FROM generate_series(1, 2000) g"
    )
    await memory.load(_doc({"y": Data("y", "t")}), progress=False)
    assert seen == [(f"ANALYZE {table}", 2021)]
    async with memory._pools.writer.connection() as conn:
        cursor = await conn.execute("SHOW enable_hashjoin")
        assert await cursor.fetchone() == ("on",)


# ---------------------------------------------------------------------------
# Merge


def _rich(comment="note"):
    tags = Tags(
        {"1": TieData("1", TieType.B_OPEN), "2": TieData("2", TieType.B_CLOSE)},
        {"1": TieData("1", TieType.B_OPEN)},
        [TextPart("Hi "), CodePart("1"), CodePart("2")],
        [CodePart("1")],
    )
    return Data(
        "Hi there",
        "Hallo",
        tags=tags,
        meta=Meta(usage_count=4),
        comments=[Comment(comment, origin=Origin(project="P"))],
        extensions={"a": "1", "b": "2"},
    )


def _children(sql):
    return sql(
        "SELECT (SELECT count(*) FROM unit_tags), (SELECT count(*) FROM segment_parts),"
        " (SELECT count(*) FROM unit_comments)"
    )[0]


@pytest.mark.asyncio
async def test_same_document_twice(memory, sql):
    await memory.setup()
    document = _doc({"r": _rich(), "u": Data("Plain")})
    first = await memory.load(document, progress=False)
    ids = sql("SELECT id FROM translation_units ORDER BY unit_key")
    comment_ids = sql("SELECT id FROM unit_comments")
    second = await memory.load(document, progress=False)
    assert (first.units_written, second.units_written) == (2, 2)
    assert sql("SELECT id FROM translation_units ORDER BY unit_key") == ids
    assert _rows(sql) == [("r", "Hi there", "Hallo", 5), ("u", "Plain", None, 1)]
    assert _children(sql) == (3, 4, 1)
    assert sql("SELECT id FROM unit_comments") != comment_ids


@pytest.mark.asyncio
async def test_merge_cases(memory, sql):
    await memory.setup()

    async def load(units, **kwargs):
        return await memory.load(_doc(units), progress=False, **kwargs)

    await load(
        {
            "u": Data("Save", previous_context=AdjacentContext(source="A")),
            "t": _rich(),
            "x": Data("Exit", "Beenden", extensions={"old": "1", "a": "1"}),
        }
    )
    stats = await load(
        {
            "u": Data("SAVE", previous_context=AdjacentContext(source="a")),
            "v": Data("Save", previous_context=AdjacentContext(source="A")),
            "t": Data("Hi there", "Hallo!"),
            "y": Data("Exit", "Beenden", extensions={"a": "2"}),
        }
    )
    assert stats.units_written == 4
    assert sql(
        "SELECT unit_key, source_text, target_text, previous_source, usage_count, extensions"
        " FROM translation_units ORDER BY unit_key, target_text, source_text"
    ) == [
        ("t", "Hi there", "Hallo", "", 4, {"a": "1", "b": "2", "_movra_meta": {"usage_count": 4}}),
        ("t", "Hi there", "Hallo!", "", 0, {}),
        ("u", "SAVE", None, "a", 0, {}),
        ("u", "Save", None, "A", 0, {}),
        ("v", "Save", None, "A", 0, {}),
        ("y", "Exit", "Beenden", "", 1, {"a": "2", "old": "1"}),
    ]
    # The row with the old translation keeps its children.
    assert _children(sql) == (3, 4, 1)


@pytest.mark.asyncio
async def test_translation_gained_and_lost(memory, sql):
    await memory.setup()
    await memory.load(_doc({"k": Data("Open")}), progress=False)
    await memory.load(_doc({"k": Data("Open", "Öffnen")}), progress=False)
    await memory.load(_doc({"k": Data("Open", "Öffnen")}), progress=False)
    await memory.load(_doc({"k": Data("Open")}), progress=False)
    assert _rows(sql) == [("k", "Open", None, 1), ("k", "Open", "Öffnen", 1)]


@pytest.mark.asyncio
async def test_several_untranslated_rows_match_one_unit(memory, sql):
    await memory.setup()
    await memory.load(_doc({"k": Data("Open")}), progress=False)
    sql(
        "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
        " placeholder_signature, source_locale, target_locale)"
        " VALUES ('k', 'Open', 'open', '', 'en-US', 'de')"
    )
    stats = await memory.load(_doc({"k": Data("Open", comments=[Comment("c")])}), progress=False)
    assert stats.units_written == 1
    assert sorted(sql("SELECT usage_count FROM translation_units")) == [(1,), (1,)]
    assert _children(sql) == (0, 0, 1)


@pytest.mark.asyncio
async def test_reload_without_children_drops_them(memory, sql):
    await memory.setup()
    await memory.load(_doc({"r": _rich()}), progress=False)
    await memory.load(_doc({"r": Data("Hi there", "Hallo")}), progress=False)
    assert _children(sql) == (0, 0, 0)


# ---------------------------------------------------------------------------
# Mends


@pytest.mark.parametrize("batch_size", [1, 5000])
@pytest.mark.asyncio
async def test_untranslated_units_of_other_keys_are_all_stored(memory, sql, batch_size):
    await memory.setup()
    units = {"a": Data("OK"), "b": Data("OK"), "c": Data("ok")}
    stats = await memory.load(_doc(units), batch_size=batch_size, progress=False)
    assert stats.units_written == 3
    assert _rows(sql) == [("a", "OK", None, 0), ("b", "OK", None, 0), ("c", "ok", None, 0)]


def _neighbours(source, previous, following, target="t"):
    return Data(
        source,
        target,
        previous_context=AdjacentContext(source=previous),
        next_context=AdjacentContext(source=following),
        comments=[Comment(source + previous)],
    )


_KEPT_APART = [
    pytest.param(Data("May", "Mai"), Data("may", "Mai"), id="source-case"),
    pytest.param(Data("İstanbul", "x"), Data("istanbul", "x"), id="dotted-capital-i"),
    pytest.param(Data("ΟΔΟΣ", "x"), Data("οδοσ", "x"), id="final-sigma"),
    pytest.param(_neighbours("s", "a|b", "c"), _neighbours("s", "a", "b|c"), id="joined-context"),
    pytest.param(
        Data("May", "Mai", extensions={"po_msgctxt": "abbrev. month"}),
        Data("May", "Mai"),
        id="po-context",
    ),
    pytest.param(
        Data("May", "Mai", extensions={"po_msgctxt": ""}), Data("May", "Mai"), id="empty-po-context"
    ),
    pytest.param(
        Data("%d files", "x", plural=Plural("%d files", extensions={"gettext_index": "2"})),
        Data("%d files", "x", plural=Plural("%d files", extensions={"gettext_index": "3"})),
        id="plural-forms",
    ),
    pytest.param(Data("OK"), Data("ok"), id="untranslated-source-case"),
]


@pytest.mark.parametrize(("first", "second"), _KEPT_APART)
@pytest.mark.parametrize("batch_size", [1, 5000])
@pytest.mark.asyncio
async def test_units_of_other_identities_are_kept_apart(memory, first, second, batch_size):
    await memory.setup()
    units = {"a": first, "b": second}
    stats = await memory.load(_doc(units), batch_size=batch_size, progress=False)
    assert (stats.units_read, stats.units_written) == (2, 2)
    document = await memory.to_document(source_locale="en-US", target_locale="de")
    assert document.data == units


@pytest.mark.parametrize("batch_size", [1, 5000])
@pytest.mark.asyncio
async def test_the_later_unit_of_one_identity_wins_keeping_earlier_notes(memory, sql, batch_size):
    await memory.setup()
    first = Data(
        "May",
        "Mai",
        extensions={"first": "1", "both": "first"},
        comments=[Comment("first"), Comment("shared")],
        meta=Meta(created="2020"),
    )
    second = Data("May", "Mai", extensions={"second": "2"}, comments=[Comment("second")])
    later = Data(
        "May",
        "Mai",
        extensions={"both": "later"},
        meta=Meta(created="2024"),
        comments=[Comment("shared"), Comment("later"), Comment("later")],
    )
    stats = await memory.load(
        _doc({"a": first, "b": second, "c": later}), batch_size=batch_size, progress=False
    )
    assert (stats.units_read, stats.units_written) == (3, 3 if batch_size == 1 else 1)
    document = await memory.to_document(source_locale="en-US", target_locale="de")
    # Key, texts and meta of the later unit; the notes and own entries of all, in load order.
    assert document.data == {
        "c": Data(
            "May",
            "Mai",
            extensions={"first": "1", "second": "2", "both": "later"},
            meta=Meta(created="2024"),
            comments=[
                Comment("first"),
                Comment("shared"),
                Comment("second"),
                Comment("later"),
                Comment("later"),
            ],
        )
    }
    assert sql("SELECT count(*) FROM translation_units") == [(1,)]


@pytest.mark.parametrize("target", ["Mai", None])
@pytest.mark.parametrize("batch_size", [1, 5000])
@pytest.mark.asyncio
async def test_the_later_unit_merges_with_what_an_earlier_load_stored(
    memory, sql, batch_size, target
):
    await memory.setup()
    stored = Data("May", target, extensions={"kept": "yes", "own": "stored"})
    await memory.load(_doc({"k": stored}), progress=False)
    items = [
        ("k", Data("May", target, extensions={"own": "first", "first": "1"})),
        ("k", Data("May", target, extensions={"own": "second"})),
    ]
    streamed = StreamingStructure("en-US", "de", _Items(items))
    await memory.load(streamed, batch_size=batch_size, progress=False)
    # The later unit of the load wins over the first, keeping the entry it lacks, and
    # the earlier load's entry stays.
    unit = await memory.unit("k", source_locale="en-US", target_locale="de")
    assert unit == Data(
        "May",
        target,
        meta=Meta(usage_count=1),
        extensions={"kept": "yes", "own": "second", "first": "1"},
    )
    assert sql("SELECT count(*) FROM translation_units") == [(1,)]


@pytest.mark.asyncio
async def test_a_reload_replaces_the_reserved_entries(memory):
    await memory.setup()
    # A plural without variant or index: the same identity as no plural at all.
    plural = Plural("", extensions={"origin": "po"})
    rich = Data(
        "May",
        "Mai",
        plural=plural,
        meta=Meta(created="2020", updated="2021"),
        next_context=AdjacentContext(source="June", target="Juni"),
        extensions={"own": "old", "kept": "yes"},
    )
    await memory.load(_doc({"k": rich}), progress=False)
    bare = Data(
        "May", "Mai", next_context=AdjacentContext(source="June"), extensions={"own": "new"}
    )
    await memory.load(_doc({"k": bare}), progress=False)
    stored = await memory.unit("k", source_locale="en-US", target_locale="de")
    # Absent means absent for what the memory itself keeps; the caller's own entries merge.
    assert stored == Data(
        "May",
        "Mai",
        meta=Meta(usage_count=1),
        next_context=AdjacentContext(source="June"),
        extensions={"own": "new", "kept": "yes"},
    )


@pytest.mark.asyncio
async def test_a_reload_replaces_the_ids_of_inline_codes(memory):
    await memory.setup()

    def unit(code_id: str) -> Data:
        code = {"c0": TieData(code_id, TieType.BR)}
        parts = [TextPart("May"), CodePart("c0")]
        return Data("May", "Mai", tags=Tags(code, dict(code), parts, list(parts)))

    await memory.load(_doc({"k": unit("7")}), progress=False)
    # The codes' ids are now their keys: nothing of the earlier ids may stay.
    await memory.load(_doc({"k": unit("c0")}), progress=False)
    stored = await memory.unit("k", source_locale="en-US", target_locale="de")
    assert stored.tags.source_tag_map["c0"].id == "c0"
    assert stored.tags.target_tag_map["c0"].id == "c0"


@pytest.mark.parametrize("dropped", [False, True])
@pytest.mark.asyncio
async def test_duplicates_that_reach_the_server_keep_the_later_one(
    memory, sql, monkeypatch, dropped
):
    await memory.setup()
    # The client's de-duplication off: the server's identity statement is the net.
    monkeypatch.setattr(_load, "_deduplicate_batch", lambda batch: batch)
    if dropped:
        monkeypatch.setattr(_load, "_MERGE_STATEMENTS", _load._MERGE_STATEMENTS[1:])
    units = {"a": _neighbours("s", "p", "n"), "b": _neighbours("s", "p", "n")}
    if dropped:
        with pytest.raises(psycopg.errors.CardinalityViolation):
            await memory.load(_doc(units), progress=False)
        return
    stats = await memory.load(_doc(units), progress=False)
    assert (stats.units_read, stats.units_written) == (2, 1)
    assert _rows(sql) == [("b", "s", "t", 0)]
    assert sql("SELECT context FROM unit_comments") == [("sp",)]


@pytest.mark.asyncio
async def test_untranslated_units_of_one_key_and_other_sources(memory, sql):
    await memory.setup()
    tags = Tags({"1": TieData("1", TieType.BR)}, {}, [CodePart("1")], [])
    items = [("k", Data("İstanbul", tags=tags)), ("k", Data("istanbul", tags=tags))]
    for _ in range(2):
        streamed = StreamingStructure("en-US", "de", _Items(items))
        stats = await memory.load(streamed, progress=False)
        assert (stats.units_read, stats.units_written) == (2, 2)
    assert sorted(_rows(sql)) == [("k", "istanbul", None, 1), ("k", "İstanbul", None, 1)]
    assert _children(sql) == (2, 2, 0)


@pytest.mark.asyncio
async def test_comments_come_back_in_load_order(memory, database_uri):
    await memory.setup()
    notes = [Comment(f"note {i}") for i in range(12)]
    units = {"a": Data("A", "t", comments=notes), "b": Data("B", "t", comments=notes[::-1])}
    await memory.load(_doc(units), progress=False)
    await memory.load(_doc(units), batch_size=1, progress=False)
    with psycopg.connect(database_uri) as conn:
        ids = conn.execute("SELECT id::text, unit_key FROM translation_units").fetchall()
        keys = {unit_id: key for unit_id, key in ids}
        with conn.cursor(row_factory=class_row(CommentFetchRow)) as cursor:
            cursor.execute(FETCH_COMMENTS_FOR_UNITS_QUERY, (list(keys),))
            rows = cursor.fetchall()
    by_unit = {}
    for row in rows:
        by_unit.setdefault(keys[row.unit_id], []).append(row.context)
    assert by_unit == {
        "a": [n.context for n in notes],
        "b": [n.context for n in notes[::-1]],
    }


# ---------------------------------------------------------------------------
# End to end


_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en-US" creationtool="T" segtype="sentence"
adminlang="en" datatype="plaintext" o-tmf="t" creationtoolversion="1"/><body>
<tu tuid="hello"><note>greeting</note>
<tuv xml:lang="en-US"><seg>Hello <bpt i="1">&lt;b&gt;</bpt>world<ept i="1">&lt;/b&gt;</ept></seg></tuv>
<tuv xml:lang="de-DE"><seg>Hallo <bpt i="1">&lt;b&gt;</bpt>Welt<ept i="1">&lt;/b&gt;</ept></seg></tuv>
<tuv xml:lang="fr-FR"><seg>Bonjour le monde</seg></tuv></tu>
<tu tuid="bye"><tuv xml:lang="en-US"><seg>Goodbye</seg></tuv>
<tuv xml:lang="de-DE"><seg>Tschüss</seg></tuv></tu>
<tu tuid="lonely"><tuv xml:lang="en-US"><seg>Alone</seg></tuv></tu>
</body></tmx>
"""

_TMX_ROWS = [
    ("bye", "de-DE", "Tschüss"),
    ("hello", "de-DE", "Hallo <b>Welt</b>"),
    ("hello", "fr-FR", "Bonjour le monde"),
    ("lonely", "", None),
]


def _tmx_rows(sql):
    return sql(
        "SELECT unit_key, target_locale, target_text FROM translation_units"
        " ORDER BY unit_key, target_locale"
    )


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.asyncio
async def test_tmx_fixture(memory, sql, tmp_path, streamed):
    path = tmp_path / "doc.tmx"
    path.write_text(_TMX, encoding="utf-8")
    await memory.setup()
    extractor = TmxExtractor(str(path), source_language="en-US")
    items = extractor.extract(include_tags=True)
    if streamed:
        document = StreamingStructure("en-US", None, items)
    else:
        document = BaseStructure("en-US", None, dict(items))
    stats = await memory.load(document, progress=False)
    assert (stats.units_read, stats.units_written) == (4, 4)
    assert _tmx_rows(sql) == _TMX_ROWS
    assert sql("SELECT context FROM unit_comments") == [("greeting",), ("greeting",)]
    assert sql("SELECT count(*) FROM unit_tags WHERE is_source") != [(0,)]


@pytest.mark.parametrize("entry", ["parse", "stream"])
@pytest.mark.asyncio
async def test_tmx_through_the_public_read_api(memory, sql, tmp_path, entry):
    path = tmp_path / "doc.tmx"
    path.write_text(_TMX, encoding="utf-8")
    await memory.setup()
    document = importlib.import_module(f"movra.{entry}").tmx(str(path))
    stats = await memory.load(document, progress=False)
    assert stats.units_read == 4 and stats.units_written == 4
    # The public entries project inline codes into placeholders by default.
    assert [(key, locale, text is None) for key, locale, text in _tmx_rows(sql)] == [
        (key, locale, text is None) for key, locale, text in _TMX_ROWS
    ]
    assert sql("SELECT context FROM unit_comments") == [("greeting",), ("greeting",)]


@pytest.mark.parametrize("at", [1, 5])
@pytest.mark.asyncio
async def test_cancelled_load_leaves_nothing(memory, sql, at):
    import asyncio

    await memory.setup()

    class _Cancelling(_Items):
        def __next__(self):
            item = super().__next__()
            if self.pulled == at:
                # Delivered at the load's next wait: the flush of this batch.
                asyncio.current_task().cancel()
            return item

    feed = _Cancelling([(f"k{i}", Data(f"s{i}", "t", comments=[Comment("c")])) for i in range(8)])
    with pytest.raises(asyncio.CancelledError):
        await memory.load(StreamingStructure("en", "de", feed), batch_size=2, progress=False)
    assert feed.closed == 1
    assert _rows(sql) == [] and len(_partitions(sql)) == 1
    stats = await memory.load(_doc({"a": Data("s", "t")}), progress=False)
    assert stats.units_written == 1


@pytest.mark.asyncio
async def test_concurrent_first_loads_of_a_source_locale(memory, sql, database_uri, monkeypatch):
    import asyncio

    await memory.setup()
    real = TranslationMemory._create_temp_tables
    calls = []

    async def create_temp_tables(self, conn):
        calls.append(conn)
        if len(calls) == 1:
            # Hold the new partition uncommitted until the other load waits for it.
            async with await psycopg.AsyncConnection.connect(database_uri) as watcher:
                while True:
                    cursor = await watcher.execute(
                        "SELECT count(*) FROM pg_locks WHERE NOT granted"
                    )
                    if (await cursor.fetchone())[0]:
                        break
                    await asyncio.sleep(0.01)
        await real(self, conn)

    monkeypatch.setattr(TranslationMemory, "_create_temp_tables", create_temp_tables)
    first, second = await asyncio.wait_for(
        asyncio.gather(
            memory.load(_doc({"a": Data("one", "eins")}), progress=False),
            memory.load(_doc({"b": Data("two", "zwei")}), progress=False),
        ),
        timeout=30,
    )
    assert (first.units_written, second.units_written) == (1, 1)
    assert _partitions(sql) == [("tu_en_us_cce16c45", "FOR VALUES IN ('en-US')")]
    assert _meta(sql) == [("partition:en-US", "tu_en_us_cce16c45")]
    assert [key for key, *_ in _rows(sql)] == ["a", "b"]


@pytest.mark.parametrize("target", ["t", None], ids=["translated", "untranslated"])
@pytest.mark.asyncio
async def test_reload_at_the_largest_usage_count(memory, sql, target):
    await memory.setup()
    largest = 2**31 - 1
    document = _doc({"k": Data("s", target, meta=Meta(usage_count=largest))})
    for _ in range(2):
        stats = await memory.load(document, progress=False)
        assert stats.units_written == 1
    assert _rows(sql) == [("k", "s", target, largest)]
    await memory.load(_doc({"k": Data("s", target, meta=Meta(usage_count=5))}), progress=False)
    assert _rows(sql) == [("k", "s", target, largest)]
