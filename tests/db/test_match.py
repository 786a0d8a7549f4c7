"""Matching against a live, loaded translation memory: tiers, paging, tags, batches."""

import asyncio
import inspect
import math
import uuid
from pathlib import Path

import psycopg
import pytest
import pytest_asyncio
from psycopg.conninfo import conninfo_to_dict

import movra
from movra import _progress
from movra.data.structure import AdjacentContext, BaseStructure, Data, Tags
from movra.data.tag_types import TieData, TieType
from movra.db._match import _trigram_setting
from movra.db._pool import ConnectionPool
from movra.db.connection import WriterReaderPool, connect, connect_sync
from movra.db.matching import canonical_match_text
from movra.db.models import MatchRow
from movra.db.operations import TranslationMemory
from movra.db.queries import (
    FUZZY_MATCH_PARALLEL_QUERY,
    FUZZY_MATCH_QUERY,
    ICE_MATCH_QUERY,
    MATCH_QUERY,
)

TIERS = {
    ICE_MATCH_QUERY: "ice",
    MATCH_QUERY: "exact",
    FUZZY_MATCH_QUERY: "fuzzy",
    FUZZY_MATCH_PARALLEL_QUERY: "fuzzy",
}
BOLD = Tags({"1": TieData("1", TieType.B_OPEN, order=0, pair_id="p"),
             "2": TieData("2", TieType.B_CLOSE, order=1, pair_id="p")})  # fmt: skip
BREAK = Tags({"1": TieData("1", TieType.BR)})


def _unit(source, target, previous="", next_="", tags=None):
    return Data(
        source,
        target,
        previous_context=AdjacentContext(source=previous) if previous else None,
        next_context=AdjacentContext(source=next_) if next_ else None,
        tags=tags,
    )


UNITS = {
    "in-context": _unit("Save file", "Datei speichern", "Open the menu", "Quit"),
    "next-only": _unit("Save file", "Speichere Datei", "", "Quit"),
    "elsewhere": _unit("Save file", "Datei sichern", "Print", "Close"),
    "fuzzy": _unit("Save files", "Dateien speichern"),
    "greeting": _unit("Hello {name}", "Hallo {name}"),
    "bold": _unit("Bold text", "Fetter Text", tags=BOLD),
    "unrelated": _unit("Completely different words", "Ganz andere Wörter"),
}


async def _loaded(memory, units=UNITS, target_locale="de-DE"):
    await memory.setup()
    await memory.load(BaseStructure("en-US", target_locale, dict(units)), progress=False)
    return memory


@pytest.fixture
def pages(monkeypatch):
    """Every page fetched: (tier, parameters, rows)."""
    seen = []
    real = TranslationMemory._fetch_match_page

    async def fetch(self, conn, query, params):
        rows = await real(self, conn, query, params)
        seen.append((TIERS[query], params, rows))
        return rows

    monkeypatch.setattr(TranslationMemory, "_fetch_match_page", fetch)
    return seen


def _match(memory, source, **kwargs):
    return memory.match(source=source, source_locale="en-US", target_locale="de-DE", **kwargs)


def _kinds(results):
    return [(r.unit_id, r.kind, r.score) for r in results]


def _unopened_memory():
    pool = ConnectionPool("host=h", min_size=1, max_size=1, name="movra-reader", timeout=1)
    return TranslationMemory(WriterReaderPool(pool, pool), True)


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"source": 1}, "source must be str, not int"),
        ({"next_source": None}, "next_source must be str, not NoneType"),
        ({"limit": 1.0}, "limit must be int, not float"),
        ({"limit": True}, "limit must be int, not bool"),
        ({"threshold": "0.5"}, "threshold must be a number, not str"),
        ({"source_tags": {}}, "source_tags must be Tags or None, not dict"),
        ({"tag_signature": [("br", None)]}, "tag_signature must be tuple or None, not list"),
        ({"require_tags": 1}, "require_tags must be bool, not int"),
    ],
)
def test_match_argument_types_at_the_call(kwargs, message):
    memory = _unopened_memory()
    arguments = {"source": "s", "source_locale": "en", "target_locale": "de", **kwargs}
    for operation in (memory.match, memory.match_sync):
        with pytest.raises(TypeError, match=f"^{message}$"):
            operation(**arguments)


@pytest.mark.parametrize(
    ("limit", "threshold", "message"),
    [
        (0, 0.5, "limit must be at least 1"),
        (-3, 2.0, "limit must be at least 1"),
        (1, -0.01, "threshold must be between 0.0 and 1.0"),
        (1, 1.01, "threshold must be between 0.0 and 1.0"),
        (1, math.nan, "threshold must be between 0.0 and 1.0"),
        (0, math.nan, "limit must be at least 1"),
    ],
)
@pytest.mark.asyncio
async def test_value_checks_come_first_when_awaited(log, limit, threshold, message):
    memory = _unopened_memory()
    single = _match(memory, "s", limit=limit, threshold=threshold)
    batch = memory.match_batch(iter([{}]), limit=limit, threshold=threshold)
    for coroutine in (single, batch):
        assert inspect.iscoroutine(coroutine)
        # The pool was never opened: borrowing would fail with another error.
        with pytest.raises(ValueError, match=f"^{message}$"):
            await coroutine
    assert log.lines() == []


def test_signatures_of_match_and_its_twin():
    match = inspect.signature(TranslationMemory.match).parameters
    assert match == inspect.signature(TranslationMemory.match_sync).parameters
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for n, p in match.items() if n != "self")
    batch = inspect.signature(TranslationMemory.match_batch).parameters
    assert batch == inspect.signature(TranslationMemory.match_batch_sync).parameters
    assert [(n, p.default) for n, p in batch.items()][2:] == [
        ("limit", 5),
        ("threshold", 0.5),
        ("progress", True),
    ]


# ---------------------------------------------------------------------------
# Tiers


@pytest.mark.parametrize(
    ("context", "tiers", "kinds"),
    [
        pytest.param(
            {},
            [("exact", False), ("fuzzy", None)],
            {"elsewhere": "exact", "in-context": "exact", "next-only": "exact", "fuzzy": "fuzzy"},
            id="no-context-no-in-context-statement",
        ),
        pytest.param(
            {"previous_source": "open THE menu", "next_source": "quit"},
            [("ice", None), ("exact", True), ("fuzzy", None)],
            {"in-context": "ice", "elsewhere": "exact", "next-only": "exact", "fuzzy": "fuzzy"},
            id="context-exact-tier-excludes-it",
        ),
        pytest.param(
            {"next_source": "Quit"},
            [("ice", None), ("exact", True), ("fuzzy", None)],
            {"next-only": "ice", "elsewhere": "exact", "in-context": "exact", "fuzzy": "fuzzy"},
            id="only-a-next-source",
        ),
        pytest.param(
            {"previous_source": " "},
            [("ice", None), ("exact", True), ("fuzzy", None)],
            {"elsewhere": "exact", "in-context": "exact", "next-only": "exact", "fuzzy": "fuzzy"},
            id="a-blank-is-context",
        ),
    ],
)
@pytest.mark.asyncio
async def test_three_tiers_and_their_statements(memory, pages, log, context, tiers, kinds):
    await _loaded(memory)
    log.clear()
    results = await _match(memory, "SAVE   file", threshold=0.3, **context)
    sent = [(tier, params[7] if tier == "exact" else None) for tier, params, _ in pages]
    # The fuzzy tier tries 0.5 first; four results do not fill the collector.
    assert sent == [*tiers, ("fuzzy", None)]
    assert [params[5] for tier, params, _ in pages if tier == "fuzzy"] == [0.5, 0.3]
    assert {r.unit_id: r.kind for r in results} == kinds
    # Ranked: in-context and exact (score 1.0) before fuzzy; the in-context tier first.
    assert [r.kind for r in results] == sorted(kinds.values(), key=["ice", "exact", "fuzzy"].index)
    assert [r.score for r in results] == [1.0, 1.0, 1.0, 0.75] and all(r.can_apply for r in results)
    assert log.lines() == [
        ("DEBUG", "Matching source_locale=en-US target_locale=de-DE limit=5 threshold=0.30"),
        ("DEBUG", "Match returned 4 results"),
    ]


@pytest.mark.asyncio
async def test_full_collector_skips_later_tiers(memory, pages):
    await _loaded(memory)
    results = await _match(memory, "Save file", previous_source="Open the menu",
                           next_source="quit", limit=1)  # fmt: skip
    assert _kinds(results) == [("in-context", "ice", 1.0)]
    assert [tier for tier, _, _ in pages] == ["ice"]
    pages.clear()
    results = await _match(memory, "Save file", limit=3)
    assert [tier for tier, _, _ in pages] == ["exact"] and len(results) == 3


@pytest.mark.asyncio
async def test_fuzzy_tier_never_returns_an_exact_row(memory, pages):
    await _loaded(memory)
    results = await _match(memory, "save FILE", threshold=0.0)
    fuzzy_rows = [row for tier, _, rows in pages if tier == "fuzzy" for row in rows]
    assert fuzzy_rows and all(row.source_match_text != "save file" for row in fuzzy_rows)
    assert sorted(r.unit_id for r in results if r.kind == "exact") == [
        "elsewhere", "in-context", "next-only"
    ]  # fmt: skip


@pytest.mark.asyncio
async def test_placeholders_are_reformed_and_thresholds_bound(memory, pages):
    await _loaded(memory)
    results = await _match(memory, "Hello {user}", threshold=1.0)
    assert [(r.unit_id, r.kind, r.translation, r.placeholders_reformed) for r in results] == [
        ("greeting", "exact", "Hallo {user}", True)
    ]
    assert [params[5] for tier, params, _ in pages if tier == "fuzzy"] == [1.0]
    assert await _match(memory, "Nothing like it at all") == []


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        pytest.param({"source_tags": BOLD, "require_tags": True}, ("ice", True), id="equal-tags"),
        pytest.param({"source_tags": BREAK, "require_tags": True}, ("exact", False), id="other"),
        pytest.param({"require_tags": True}, ("exact", False), id="query-without-tags"),
        pytest.param(
            {
                "source_tags": BREAK,
                "tag_signature": (("b.open", "p"), ("b.close", "p")),
                "require_tags": True,
            },
            ("ice", True),
            id="signature-wins-over-tags",
        ),  # fmt: skip
        pytest.param(
            {"source_tags": BOLD, "tag_signature": (), "require_tags": True},
            ("ice", True),
            id="empty-signature-reads-the-tags",
        ),
        pytest.param({"source_tags": BREAK}, ("exact", True), id="tags-not-required"),
    ],
)
@pytest.mark.asyncio
async def test_tags_against_stored_source_tags(memory, monkeypatch, kwargs, expected):
    await _loaded(memory)
    lookups = []
    real = TranslationMemory._candidate_tag_signatures_on_connection

    def spy(self, rows, source_locale, conn):
        lookups.append(len(rows))
        return real(self, rows, source_locale, conn)

    monkeypatch.setattr(TranslationMemory, "_candidate_tag_signatures_on_connection", spy)
    results = await _match(memory, "bold TEXT", **kwargs)
    assert [(r.kind, r.can_apply) for r in results] == [expected]
    assert results[0].tags_equal is expected[1]
    # One lookup per non-empty page, only when tags are required.
    assert lookups == ([1] if kwargs.get("require_tags") else [])


@pytest.mark.asyncio
async def test_candidate_tag_signatures(memory, sql):
    await _loaded(memory)
    ids = dict(sql("SELECT unit_key, id::text FROM translation_units"))
    # Stored out of order on purpose; the lookup orders by tag_order.
    sql("UPDATE unit_tags SET tag_order = 5 - tag_order WHERE unit_id = %s", (ids["bold"],))

    def row(key):
        return MatchRow(ids[key], key, "s", "t", "translated", "", "", 1.0, "exact")

    rows = [row("fuzzy"), row("bold"), row("fuzzy")]
    assert await memory._candidate_tag_signatures(rows, "en-US") == {
        ids["fuzzy"]: (),
        ids["bold"]: (("b.close", "p"), ("b.open", "p")),
    }
    assert await memory._candidate_tag_signatures(rows, "fr-FR") == {
        ids["fuzzy"]: (),
        ids["bold"]: (),
    }
    assert await memory._candidate_tag_signatures([], "en-US") == {}
    with pytest.raises(TypeError, match="source_locale must be str"):
        memory._candidate_tag_signatures(rows, None)
    with pytest.raises(TypeError, match="match row must be MatchRow, not tuple"):
        await memory._candidate_tag_signatures([(ids["bold"],)], "en-US")
    broken = MatchRow("not-a-uuid", "k", "s", "t", "translated", "", "", 1.0, "exact")
    for _ in range(3):  # more failures than the pool has connections
        with pytest.raises(Exception, match="uuid"):
            await memory._candidate_tag_signatures([broken], "en-US")
    assert len(await memory._candidate_tag_signatures([row("bold")], "en-US")) == 1


# ---------------------------------------------------------------------------
# Paging


async def _ties(memory, sql, count, source="Tie"):
    units = {f"tie-{i:02d}": _unit(source, f"Gleich {i}") for i in range(count)}
    await _loaded(memory, units)
    sql(
        "UPDATE translation_units SET usage_count = 7, updated_at = '2024-05-06 07:08:09.123456+02'"
    )
    return [r[0] for r in sql("SELECT id::text FROM translation_units ORDER BY id DESC")]


@pytest.mark.asyncio
async def test_exact_pages_over_ties_read_each_row_once(memory, sql, pages):
    ids = await _ties(memory, sql, 40)
    # Tags required that no row has: nothing is applicable, every page is read.
    results = await _match(memory, "tie", limit=1, source_tags=BREAK, require_tags=True)
    exact = [(params, rows) for tier, params, rows in pages if tier == "exact"]
    assert [len(rows) for _, rows in exact] == [17, 17, 6]
    assert [row.id for _, rows in exact for row in rows] == ids
    assert [params[-1] for params, _ in exact] == [17, 17, 17]
    assert exact[0][0][8:11] == (None, None, None)
    last = exact[0][1][-1]
    assert exact[1][0][8:11] == (7, last.page_updated_at, last.id)
    assert last.page_updated_at.microsecond == 123456
    assert [tier for tier, _, _ in pages] == ["exact"] * 3 + ["fuzzy"]
    assert len(results) == 1 and not results[0].can_apply


@pytest.mark.asyncio
async def test_fuzzy_pages_over_equal_scores(memory, sql, pages):
    ids = await _ties(memory, sql, 30, source="Tie!")
    results = await _match(memory, "tie", limit=1, source_tags=BREAK, require_tags=True)
    from movra.db._match import MAX_TIER_PAGES

    # One run of the statement reads the pages a tier may use; they are ranked in order.
    fuzzy = [(params, rows) for tier, params, rows in pages if tier == "fuzzy"]
    assert [len(rows) for _, rows in fuzzy] == [30]
    assert [row.id for _, rows in fuzzy for row in rows] == ids
    assert fuzzy[0][0][6:11] == (None, None, None, None, 17 * MAX_TIER_PAGES)
    assert results[0].kind == "fuzzy" and results[0].score == 1.0


@pytest.mark.asyncio
async def test_page_of_exactly_page_size_asks_once_more(memory, sql, pages):
    await _ties(memory, sql, 17)
    await _match(memory, "tie", limit=1, source_tags=BREAK, require_tags=True)
    assert [(tier, len(rows)) for tier, _, rows in pages] == [("exact", 17), ("exact", 0),
                                                             ("fuzzy", 0)]  # fmt: skip


@pytest.mark.parametrize(
    "setting",
    [
        pytest.param("extra_float_digits = 0", id="floats-rounded-down"),
        pytest.param("extra_float_digits = -15", id="floats-rounded-up"),
        pytest.param("DateStyle = 'SQL, DMY'", id="timestamps-not-iso"),
    ],
)
@pytest.mark.asyncio
async def test_keyset_values_exact_whatever_the_output_settings(
    database_uri, sql, monkeypatch, setting
):
    # Settings of the server's text output that a database may carry.
    sql(f'ALTER DATABASE "{conninfo_to_dict(database_uri)["dbname"]}" SET {setting}')
    read = []
    real = TranslationMemory._fetch_match_page

    async def fetch(self, conn, query, params):
        rows = await real(self, conn, query, params)
        if query is MATCH_QUERY:
            # A cursor that lost precision repeats its page.
            assert not {row.id for row in rows} & {row.id for row in read[-1][1]}, "page again"
        if query is not ICE_MATCH_QUERY:
            read.append((TIERS[query], rows))
        return rows

    tm = await connect(database_uri, pool_size=1, min_size=1)
    try:
        ids = await _ties(tm, sql, 40, source="Save the file now")
        monkeypatch.setattr(TranslationMemory, "_fetch_match_page", fetch)
        # The similarity 0.7777777910232544 has more digits than a rounded output.
        for query, tier in (("Save the file now", "exact"), ("Save the file", "fuzzy")):
            read[:] = [(None, [])]
            await _match(tm, query, limit=1, threshold=0.1, source_tags=BREAK, require_tags=True)
            if tier == "exact":
                rows = [row for name, page in read if name == tier for row in page]
            else:
                # The fuzzy tier reads every row in one run of each step it tries.
                *_, (_, rows) = read
            assert [row.id for row in rows] == ids, tier
    finally:
        await tm.close()
    assert {row.score for row in rows} == {0.7777777910232544}


@pytest.mark.parametrize(
    ("source", "message"),
    [
        ("tie", "database exact-match page is missing its ordering timestamp"),
        # The fuzzy tier reads its pages in one run: it asks for no next page.
        ("tie?", None),
    ],
)
@pytest.mark.asyncio
async def test_full_page_without_timestamp(memory, sql, monkeypatch, source, message):
    await _ties(memory, sql, 20)
    real = TranslationMemory._fetch_match_page

    async def fetch(self, conn, query, params):
        rows = await real(self, conn, query, params)
        for row in rows:
            row.page_updated_at = None
        return rows

    monkeypatch.setattr(TranslationMemory, "_fetch_match_page", fetch)
    if message is None:
        assert len(await _match(memory, source, limit=1, source_tags=BREAK, require_tags=True)) == 1
    else:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            await _match(memory, source, limit=1, source_tags=BREAK, require_tags=True)
    # A short page raises nothing.
    assert len(await _match(memory, source, limit=5, source_tags=BREAK, require_tags=True)) == 5


@pytest.mark.asyncio
async def test_concurrent_matches_keep_their_thresholds(database_uri, monkeypatch):
    tm = await connect(database_uri, pool_size=2, min_size=2)
    try:
        await _loaded(tm)
        seen = {}
        held = []
        barrier = asyncio.Barrier(2)
        real = TranslationMemory._fetch_match_page

        async def fetch(self, conn, query, params):
            if query is FUZZY_MATCH_QUERY:
                # Both matches hold their transactions at their first fuzzy run.
                first = not any(seen_conn is conn for seen_conn in held)
                held.append(conn)
                if first:
                    await barrier.wait()
                async with conn.cursor() as cursor:
                    await cursor.execute("SHOW pg_trgm.similarity_threshold")
                    seen[params[5]] = (await cursor.fetchone())[0]
                if first:
                    await barrier.wait()
            return await real(self, conn, query, params)

        monkeypatch.setattr(TranslationMemory, "_fetch_match_page", fetch)
        low, high = await asyncio.gather(
            _match(tm, "Save files", threshold=0.25), _match(tm, "Save files", threshold=0.8)
        )
    finally:
        await tm.close()
    # The low match's run steps down from 0.5, each step under its own trigram setting.
    key = canonical_match_text("Save files")
    assert seen == {step: _trigram_setting(key, step) for step in (0.5, 0.3, 0.25, 0.8)}
    assert len(set(seen.values())) == 4
    assert [r.kind for r in low] == ["exact", "fuzzy", "fuzzy", "fuzzy"]
    assert [r.kind for r in high] == ["exact"]


@pytest.mark.asyncio
async def test_failure_gives_the_connection_back(database_uri, monkeypatch):
    tm = await connect(database_uri, pool_size=1, min_size=1, timeout=2)
    try:
        await _loaded(tm)
        real = TranslationMemory._fetch_match_page

        async def fetch(self, conn, query, params):
            if query is FUZZY_MATCH_QUERY:
                async with conn.cursor() as cursor:
                    await cursor.execute("SELECT 1/0")
            return await real(self, conn, query, params)

        monkeypatch.setattr(TranslationMemory, "_fetch_match_page", fetch)
        with pytest.raises(Exception, match="division by zero"):
            await _match(tm, "Save file", threshold=0.3)
        monkeypatch.setattr(TranslationMemory, "_fetch_match_page", real)
        assert len(await _match(tm, "Save file", threshold=0.3)) == 4
    finally:
        await tm.close()


def test_match_sync_equals_match(database_uri):
    tm = connect_sync(database_uri, pool_size=1, min_size=1)
    try:
        tm.setup_sync()
        tm.load_sync(BaseStructure("en-US", "de-DE", dict(UNITS)), progress=False)
        kwargs = {"source": "Save files", "source_locale": "en-US", "target_locale": "de-DE"}
        synced = tm.match_sync(**kwargs, threshold=0.3)
        assert synced == asyncio.run(_fresh_match(database_uri, kwargs))
        assert [r.kind for r in synced] == ["exact", "fuzzy", "fuzzy", "fuzzy"]
    finally:
        tm.close_sync()


async def _fresh_match(uri, kwargs):
    tm = await connect(uri, pool_size=1, min_size=1)
    try:
        return await tm.match(**kwargs, threshold=0.3)
    finally:
        await tm.close()


# ---------------------------------------------------------------------------
# Batches


class _Inputs:
    """A one-pass input sequence that cannot tell its length; counts the draws."""

    def __init__(self, items):
        self._items = iter(items)
        self.drawn = 0

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._items)
        self.drawn += 1
        return item


def _input(source, **extra):
    return {"source": source, "source_locale": "en-US", "target_locale": "de-DE", **extra}


BATCH = [
    _input("Save file", next_source="Quit"),
    _input("Nothing stored like this"),
    _input("Hello {user}", project="ignored", source_tags=BOLD),
    _input("Save file", next_source="Quit"),
    _input("Bold text"),
]


@pytest_asyncio.fixture(params=[True, False], ids=["pipelined", "plain"])
async def batch_memory(request, database_uri):
    tm = await connect(database_uri, pool_size=1, min_size=1, pipeline=request.param, timeout=2)
    try:
        await _loaded(tm)
        yield tm
    finally:
        await tm.close()


@pytest.mark.asyncio
async def test_batch_equals_single_matches_in_order(batch_memory, log, capsys, monkeypatch):
    monkeypatch.setattr(_progress, "DELAY_SECONDS", 0)  # show the display however quick
    monkeypatch.setenv("TQDM_DISABLE", "0")  # drawn on the captured stream too
    expected = []
    for item in BATCH:
        context = {k: item[k] for k in ("previous_source", "next_source") if k in item}
        expected.append(await _match(batch_memory, item["source"], threshold=0.3, **context))
    log.clear()
    results = await batch_memory.match_batch(BATCH, threshold=0.3)
    assert results == expected
    assert [len(r) for r in results] == [4, 0, 1, 4, 1]
    assert results[0][0].kind == "ice" and results[2][0].translation == "Hallo {user}"
    assert results[4][0].kind == "exact"
    lines = [message for _, message in log.lines()]
    assert lines[0] == "Running batch match for 5 queries"
    # Only the plain path goes through match, with its two lines per input.
    per_input = [line.split(" ")[0] for line in lines[1:]]
    assert per_input == ([] if batch_memory._pipeline else ["Matching", "Match"] * 5)
    display = capsys.readouterr().err
    assert "Matching" in display and "5/5" in display and "queries" in display


@pytest.mark.parametrize(
    ("inputs", "line", "count"),
    [
        pytest.param(lambda: [], "Running batch match", 0, id="empty-list"),
        pytest.param(lambda: _Inputs([]), "Running batch match", 0, id="empty-one-pass"),
        pytest.param(lambda: _Inputs(BATCH[:3]), "Running batch match", 3, id="one-pass"),
        pytest.param(lambda: BATCH[:3], "Running batch match for 3 queries", 3, id="list"),
    ],
)
@pytest.mark.asyncio
async def test_batch_log_forms(batch_memory, log, capsys, inputs, line, count):
    log.clear()
    results = await batch_memory.match_batch(inputs(), progress=False)
    assert len(results) == count
    assert log.lines()[0] == ("DEBUG", line)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    ("bad", "error", "message"),
    [
        ({"source": "a", "target_locale": "de"}, ValueError, "match input is missing 'source_locale'"),
        ({**_input("a"), "source": None}, ValueError, "match input is missing 'source'"),
        ({"source_locale": "en-US"}, ValueError, "match input is missing 'source'"),
        ({**_input("a"), "target_locale": 3}, ValueError, "match input is missing 'target_locale'"),
        (_input("a", previous_source=None), TypeError, "match input 'previous_source' must be str"),
        (_input("a", next_source=b"x"), TypeError, "match input 'next_source' must be str"),
        (["source", "a"], TypeError, "match input must be a mapping, not list"),
    ],
)  # fmt: skip
@pytest.mark.asyncio
async def test_batch_failure_leaves_later_inputs_undrawn(batch_memory, bad, error, message):
    inputs = _Inputs([BATCH[0], BATCH[1], bad, BATCH[3], BATCH[4]])
    with pytest.raises(error, match=f"^{message}"):
        await batch_memory.match_batch(inputs, progress=False)
    assert inputs.drawn == 3
    # The one reader connection is back: a match gets it within the pool's timeout.
    assert len(await _match(batch_memory, "Save file")) == 4


@pytest.mark.asyncio
async def test_batch_database_failure(batch_memory, monkeypatch):
    real = TranslationMemory._fetch_match_page
    calls = []

    async def fetch(self, conn, query, params):
        calls.append(query)
        if len(calls) == 3:
            async with conn.cursor() as cursor:
                await cursor.execute("SELECT 1/0")
                await cursor.fetchall()
        return await real(self, conn, query, params)

    monkeypatch.setattr(TranslationMemory, "_fetch_match_page", fetch)
    inputs = _Inputs(BATCH[1:])
    with pytest.raises(psycopg.errors.DivisionByZero):
        await batch_memory.match_batch(inputs, progress=False)
    assert inputs.drawn == 2
    monkeypatch.setattr(TranslationMemory, "_fetch_match_page", real)
    assert await batch_memory.match_batch([BATCH[1]], progress=False) == [[]]


@pytest.mark.asyncio
async def test_batch_inputs_must_be_iterable(batch_memory, log):
    log.clear()
    with pytest.raises(TypeError):
        await batch_memory.match_batch(5)
    assert log.lines() == []


def test_batch_sync(database_uri):
    tm = connect_sync(database_uri, pool_size=1, min_size=1)
    try:
        tm.setup_sync()
        tm.load_sync(BaseStructure("en-US", "de-DE", dict(UNITS)), progress=False)
        results = tm.match_batch_sync([_input("Save file"), _input(str(uuid.uuid4()))])
        assert [len(r) for r in results] == [4, 0]
    finally:
        tm.close_sync()


@pytest.mark.asyncio
async def test_blocking_twins_refuse_a_running_loop(log, recwarn):
    memory = _unopened_memory()
    with pytest.raises(RuntimeError, match="running event loop"):
        memory.match_sync(source="s", source_locale="en", target_locale="de")
    with pytest.raises(RuntimeError, match="running event loop"):
        memory.match_batch_sync([_input("s")])
    assert log.lines() == [] and not [w for w in recwarn if "never awaited" in str(w.message)]


# ---------------------------------------------------------------------------
# Placeholders in the fuzzy tier, the threshold's precision, the candidate bound


@pytest.mark.asyncio
async def test_placeholders_add_nothing_to_a_fuzzy_score(memory, sql):
    # Same placeholders in the same order, no word in common.
    units = {
        "other": _unit("Nach %s von {count}", "x"),
        "near": _unit("Hello %s, you have {count} messages", "y"),
    }
    await _loaded(memory, units)
    results = await _match(memory, "Hello %s, you have {count} new messages")
    assert [(r.unit_id, r.kind) for r in results] == [("near", "fuzzy")]
    stored = sql("SELECT source_match_text FROM translation_units WHERE unit_key = 'other'")
    assert sql("SELECT show_trgm(%s)", (stored[0][0],)) == [
        (sorted(sql("SELECT show_trgm('nach von')")[0][0]),)
    ]


# (stored source, stored target, query, kind found, how the caller fills the translation)
_FILLED = [
    pytest.param(
        "Successfully deleted %(count)d %(items)s.",
        "%(count)d %(items)s erfolgreich gelöscht.",
        "Successfully deleted %(number)d %(things)s.",
        "exact",
        lambda text: text % {"number": 3, "things": "Dateien"},
        id="python-percent",
    ),
    pytest.param(
        "Deleted {count} {items}.",
        "{count} {items} gelöscht.",
        "Deleted {number} {things}.",
        "exact",
        lambda text: text.format(number=3, things="Dateien"),
        id="brace",
    ),
    pytest.param(
        "Deleted %d of %s.",
        "%d von %s gelöscht.",
        "Deleted %i of %s.",
        "exact",
        lambda text: text % (3, "Dateien"),
        id="printf",
    ),
    pytest.param(
        "Click <b>here</b> to save the file",
        "Klicken Sie <b>hier</b>, um die Datei zu speichern",
        "Click <i>here</i> to save the files",
        "fuzzy",
        str,
        id="html-tags",
    ),
    pytest.param(
        '<bpt id="1">&lt;b&gt;</bpt>Save the file<ept id="1">&lt;/b&gt;</ept>',
        '<bpt id="1">&lt;b&gt;</bpt>Datei speichern<ept id="1">&lt;/b&gt;</ept>',
        '<bpt id="4" rid="r">&lt;i&gt;</bpt>save the  file<ept id="5" rid="r">&lt;/i&gt;</ept>',
        "exact",
        str,
        id="xliff-codes-with-native-code",
    ),
]


@pytest.mark.parametrize(("stored", "target", "query", "kind", "fill"), _FILLED)
@pytest.mark.asyncio
async def test_tags_and_placeholders_matched_and_reformed(
    memory, stored, target, query, kind, fill
):
    await _loaded(memory, {"u": _unit(stored, target)})
    (found,) = await _match(memory, query, threshold=0.3)
    assert (found.unit_id, found.kind, found.can_apply) == ("u", kind, True)
    assert "%(count)" not in fill(found.translation) and "{count}" not in found.translation


@pytest.mark.parametrize(
    ("stored", "query"),
    [
        pytest.param(
            '<ph id="1" rid="p0"></ph> Relent', '<ph id="1" rid="p0"></ph> Doped', id="ph"
        ),
        pytest.param('<x id="1"/> Relent', '<x id="1"/> Doped', id="x"),
        pytest.param("<b>Relent</b>", "<b>Doped</b>", id="html"),
        pytest.param(
            '<pc id="1">Relent</pc> <sc id="2"/>', '<pc id="1">Doped</pc> <sc id="2"/>', id="pc"
        ),
    ],
)
@pytest.mark.asyncio
async def test_shared_markup_alone_is_no_fuzzy_match(memory, stored, query):
    await _loaded(memory, {"u": _unit(stored, "x")})
    for require_tags in (False, True):
        assert await _match(memory, query, threshold=0.1, require_tags=require_tags) == []


# (stored source, stored target, query, kind found, translation offered or None)
_TAGGED = [
    pytest.param("<b>Save</b>", "<b>Sichern</b>", "<i>Save</i>", "exact", "<i>Sichern</i>", id="html"),
    pytest.param(
        '<bpt id="1">&lt;b&gt;</bpt>Save the file<ept id="1">&lt;/b&gt;</ept>',
        '<bpt id="1">&lt;b&gt;</bpt>Datei speichern<ept id="1">&lt;/b&gt;</ept>',
        '<bpt id="4" rid="r">&lt;i&gt;</bpt>save the  file<ept id="5" rid="r">&lt;/i&gt;</ept>',
        "exact",
        '<bpt id="4" rid="r">&lt;i&gt;</bpt>Datei speichern<ept id="5" rid="r">&lt;/i&gt;</ept>',
        id="xliff-codes",
    ),
    pytest.param(
        "<b>Save</b> the <i>file</i>", "Die <i>Datei</i> <b>sichern</b>",
        "<u>Save</u> the <em>file</em>", "exact", "Die <em>Datei</em> <u>sichern</u>",
        id="target-in-another-order",
    ),
    pytest.param(
        '<a href="{url}">Open</a>', '<a href="{url}">Öffnen</a>', '<a href="{link}">Open</a>',
        "exact", '<a href="{link}">Öffnen</a>', id="placeholder-in-a-tag",
    ),
    pytest.param(
        "Click <b>here</b> to save the file", "Klicken Sie <b>hier</b>, um die Datei zu speichern",
        "Click here to save the file", "fuzzy", None, id="query-without-the-tags",
    ),
    pytest.param(
        "<b>A</b> and <b>B</b>", "<b>A</b> und <b>B</b>", "<b>A</b> and <i>B</i>",
        "exact", None, id="one-stored-tag-two-forms",
    ),
]  # fmt: skip


@pytest.mark.parametrize(("stored", "target", "query", "kind", "translation"), _TAGGED)
@pytest.mark.asyncio
async def test_a_translation_offered_holds_the_query_tags(
    memory, stored, target, query, kind, translation
):
    await _loaded(memory, {"u": _unit(stored, target)})
    (found,) = await _match(memory, query, threshold=0.3)
    assert (found.kind, found.translation, found.can_apply) == (
        kind,
        translation,
        translation is not None,
    )
    assert found.placeholders_reformed == (translation is not None)


@pytest.mark.parametrize("count", [700])
@pytest.mark.asyncio
async def test_a_source_with_many_placeholders_loads_and_matches(memory, count):
    source = " ".join(f"{{p{i}}} %s" for i in range(count))
    await _loaded(memory, {"many": _unit(source, source), "few": _unit("{p0} %s", "x")})
    results = await _match(memory, source)
    assert [(r.unit_id, r.kind, r.can_apply) for r in results] == [("many", "exact", True)]
    again = await _match(memory, source, previous_source="p", next_source="n")
    assert [r.unit_id for r in again] == ["many"]


@pytest.mark.asyncio
async def test_a_candidate_exactly_at_the_threshold_is_found(memory, sql):
    stored, query = "abcdefg", "abcdefgh"
    # 7 of 10 trigrams in common: the server's single-precision 0.7.
    assert sql("SELECT similarity(%s, %s) = 0.7::real", (stored, query)) == [(True,)]
    await _loaded(memory, {"seven": _unit(stored, "x")})
    results = await _match(memory, query, threshold=0.7)
    assert [(r.unit_id, r.kind) for r in results] == [("seven", "fuzzy")]
    assert math.isclose(results[0].score, 0.7, rel_tol=1e-6)
    assert await _match(memory, query, threshold=0.71) == []


@pytest.mark.asyncio
async def test_each_tier_examines_a_bounded_number_of_candidates(memory, pages):
    from movra.db._match import MAX_TIER_PAGES

    # Many fuzzy and exact candidates, none with the tags asked for.
    units = {f"f{i}": _unit(f"Save the file number {i}", f"t{i}") for i in range(150)}
    units.update({f"e{i}": _unit("Save the file", f"Datei {i}") for i in range(150)})
    await _loaded(memory, units)
    results = await _match(memory, "Save the file", limit=1, source_tags=BOLD, require_tags=True)
    tiers = [tier for tier, _, _ in pages]
    # The fuzzy tier reads its pages from one run of its statement.
    assert tiers.count("exact") == MAX_TIER_PAGES and tiers.count("fuzzy") == 1
    (fuzzy_rows,) = [rows for tier, _, rows in pages if tier == "fuzzy"]
    assert len(fuzzy_rows) == MAX_TIER_PAGES * 17
    assert len(results) == 1 and not results[0].can_apply


@pytest.mark.parametrize("threshold", [0.1, 0.5])
@pytest.mark.asyncio
async def test_a_require_tags_miss_scores_the_candidates_once(memory, monkeypatch, threshold):
    from movra.db._match import MAX_TIER_PAGES
    from movra.db.queries import FETCH_TAG_SIGNATURES_QUERY

    units = {f"f{i}": _unit(f"Save the file number {i}", f"t{i}") for i in range(150)}
    await _loaded(memory, units)
    sent = []
    real = psycopg.AsyncCursor.execute

    async def execute(self, query, params=None, **kwargs):
        sent.append(TIERS.get(query, "tags" if query is FETCH_TAG_SIGNATURES_QUERY else "other"))
        return await real(self, query, params, **kwargs)

    monkeypatch.setattr(psycopg.AsyncCursor, "execute", execute)
    results = await _match(
        memory, "Save the file", limit=1, threshold=threshold, source_tags=BOLD, require_tags=True
    )
    # The settings, one empty exact page, the fuzzy scan's own setting and the scan, the
    # tags of its pages. Below 0.5 the scan is the step at 0.5, whose rows fill every page.
    assert sent == ["other", "exact", "other", "fuzzy"] + ["tags"] * MAX_TIER_PAGES
    assert len(results) == 1 and not results[0].can_apply


_REFUSED = [
    pytest.param({"source": "a\x00b"}, "source holds a NUL character; the database cannot store it", id="nul-source"),
    pytest.param({"source_locale": "en\x00"}, "source_locale holds a NUL character; the database cannot store it", id="nul-source-locale"),
    pytest.param({"target_locale": "\x00"}, "target_locale holds a NUL character; the database cannot store it", id="nul-target-locale"),
    pytest.param({"next_source": "n\x00"}, "next_source holds a NUL character; the database cannot store it", id="nul-next"),
    pytest.param({"source": "ab\ud800"}, "source holds a lone surrogate (U+D800 at index 2), which is not Unicode text", id="surrogate-source"),
    pytest.param({"previous_source": "\udfff"}, "previous_source holds a lone surrogate (U+DFFF at index 0), which is not Unicode text", id="surrogate-previous"),
    pytest.param({"source": "%s " * 20000}, "source cannot be matched: placeholder occurrence limit 4096 exceeded", id="many-placeholders"),
    pytest.param({"source": "é" * 32769}, "source is 65538 bytes in UTF-8; a match source is at most 65536 bytes", id="long-source"),
]  # fmt: skip


@pytest.mark.parametrize(("kwargs", "message"), _REFUSED)
@pytest.mark.asyncio
async def test_unmatchable_texts_are_refused_by_name(memory, pages, kwargs, message):
    await _loaded(memory)
    query = {"source": "Save file", "source_locale": "en-US", "target_locale": "de-DE", **kwargs}
    with pytest.raises(ValueError) as info:
        await memory.match(**query)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        await memory.match_batch([query])
    assert str(info.value) == message
    assert pages == []


@pytest.mark.asyncio
async def test_a_source_at_the_length_limit_is_matched(memory):
    from movra.db._match import MAX_MATCH_SOURCE_BYTES

    await _loaded(memory)
    assert await _match(memory, "x" * MAX_MATCH_SOURCE_BYTES) == []


_HUMANIZE_DE = (
    Path(__file__).parents[1] / "po" / "fixtures" / "django-humanize" / "de" / "django.po"
)
_OKAPI_XLIFF = Path(__file__).parents[1] / "data" / "okapi" / "test1_es.xlf"
# Shapes met in real files: a target wrapped in a code its source lacks, and a plural
# form that names the count its singular source does not.
_TARGET_ONLY = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f"
 source-language="en" target-language="de" datatype="plaintext"><body>
<trans-unit id="1"><source>Segment one</source><target><g id="1">Segment eins</g></target>
</trans-unit></body></file></xliff>"""


def _self_match_documents(tmp_path):
    xliff = tmp_path / "target-only.xlf"
    xliff.write_text(_TARGET_ONLY, encoding="utf-8")
    for tags in (False, True):
        yield movra.parse.xliff(str(xliff), progress=False, include_tags=tags)
        yield movra.parse.xliff(str(_OKAPI_XLIFF), progress=False, include_tags=tags)
    yield movra.parse.po(str(_HUMANIZE_DE), "en", "de", progress=False)
    yield movra.parse.po(str(_HUMANIZE_DE), "en", "de", progress=False, include_tags=True)


@pytest.mark.asyncio
async def test_every_unit_matched_by_its_own_source_gets_its_own_translation(memory, tmp_path):
    await memory.setup()
    wrong = []
    # Plural forms share their source: any of their translations is the unit's own.
    own: dict[str, set[str]] = {}
    for document in _self_match_documents(tmp_path):
        await memory.load(document, progress=False)
        units = [unit for unit in document.data.values() if unit.target]
        for unit in units:
            own.setdefault(unit.source, set()).add(unit.target)
        for unit in units:
            results = await memory.match(
                source=unit.source,
                source_locale=document.source_locale,
                target_locale=document.target_locale or "de",
                limit=1,
            )
            top = results[0] if results else None
            if top is None or not top.can_apply or top.translation not in own[unit.source]:
                wrong.append((unit.source, unit.target, top))
    assert not wrong


_PYTHON_FORMAT_PO = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"

#, python-format
msgid "Successfully deleted %(count)d %(items)s."
msgstr "%(count)d %(items)s erfolgreich gelöscht."

#, python-format
msgid "Value %(value)s"
msgstr "Wert %(value)s"
"""


@pytest.mark.parametrize("placeholders", ["tokens", "as-written"])
@pytest.mark.parametrize(
    ("query", "expected"),
    [
        pytest.param(
            "Successfully deleted %(count)d %(items)s.",
            "%(count)d %(items)s erfolgreich gelöscht.",
            id="own-msgid",
        ),
        pytest.param(
            "Successfully deleted %(n)d %(things)s.",
            "%(n)d %(things)s erfolgreich gelöscht.",
            id="other-names",
        ),
        pytest.param("Value %(value)r", "Wert %(value)r", id="other-conversion"),
        pytest.param("Value %(value)s", "Wert %(value)s", id="same"),
    ],
)
@pytest.mark.asyncio
async def test_a_query_in_its_own_placeholders_gets_them_back(
    memory, tmp_path, placeholders, query, expected
):
    po = tmp_path / "django.po"
    po.write_text(_PYTHON_FORMAT_PO, encoding="utf-8")
    document = movra.parse.po(
        str(po), "en", "de", progress=False, runtime_placeholders=placeholders == "tokens"
    )
    await memory.setup()
    await memory.load(document, progress=False)
    results = await memory.match(source=query, source_locale="en", target_locale="de", limit=1)
    assert [(r.kind, r.translation, r.can_apply) for r in results] == [("exact", expected, True)]
    stored = {unit.target for unit in document.data.values()}
    assert results[0].placeholders_reformed is (expected not in stored)
