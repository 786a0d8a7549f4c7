import threading

import pytest

from movra.db import _setup
from movra.db._setup import _bounded_reindex_keys, _canonicalize_reindex_batch
from movra.db.matching import canonical_match_text

LIMIT = 67108864


@pytest.mark.parametrize(
    ("sizes", "budget", "taken"),
    [
        pytest.param([10, 10], 20, 2, id="equal-total-fits"),
        pytest.param([10, 11], 20, 1, id="over-budget-stops"),
        pytest.param([30, 1], 20, 1, id="first-row-always"),
        pytest.param([5, 0, 0, 0, 9], 5, 4, id="empty-sources-add-nothing"),
        pytest.param([LIMIT], 1, 1, id="limit-alone"),
        pytest.param(["7", 3], 10, 2, id="size-as-text"),
        pytest.param([], 10, 0, id="none"),
    ],
)
def test_bounded_reindex_keys(sizes, budget, taken):
    rows = [(f"id{i}", f"loc{i}", size) for i, size in enumerate(sizes)]
    ids, locales = _bounded_reindex_keys(rows, budget)
    assert ids == [f"id{i}" for i in range(taken)]
    assert locales == [f"loc{i}" for i in range(taken)]


@pytest.mark.parametrize("sizes", [[LIMIT + 1], [20, LIMIT + 1]])
def test_source_over_the_limit(sizes):
    rows = [(f"id{i}", "en", size) for i, size in enumerate(sizes)]
    with pytest.raises(ValueError) as info:
        _bounded_reindex_keys(rows, 20)
    unit_id = f"id{len(sizes) - 1}"
    assert str(info.value) == (
        f"translation-memory source '{unit_id}' is 67108865 bytes; "
        "the placeholder index limit is 67108864"
    )


def test_canonicalize_reindex_batch():
    rows = [("a", "en", "Hello {name}"), ("b", "fr", "  Hello {name} ")]
    ids, locales, texts, signatures = _canonicalize_reindex_batch(rows)
    assert (ids, locales) == (["a", "b"], ["en", "fr"])
    key = canonical_match_text("Hello {name}")
    assert texts == [key.text] * 2 and signatures == [key.signature] * 2


def _stale(sql, count, locale="en", *, source="'Item %%s No ' || g"):
    sql(
        "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
        " placeholder_signature, placeholder_index_version, target_text, source_locale,"
        f" target_locale, usage_count) SELECT 'k' || g, {source}, '', '', 0, 'T' || g, %s,"
        " 'de', g FROM generate_series(1, %s) g",
        (locale, count),
    )


@pytest.fixture
def batches(monkeypatch):
    """The unit ids of every batch that the re-index took, and the threads it keyed them on."""
    seen = {"ids": [], "threads": set()}
    bounded, canonicalize = _setup._bounded_reindex_keys, _setup._canonicalize_reindex_batch

    def record_bounded(rows, budget):
        ids, locales = bounded(rows, budget)
        seen["ids"].append(ids)
        return ids, locales

    def record_canonicalize(rows):
        seen["threads"].add(threading.current_thread())
        return canonicalize(rows)

    monkeypatch.setattr(_setup, "_bounded_reindex_keys", record_bounded)
    monkeypatch.setattr(_setup, "_canonicalize_reindex_batch", record_canonicalize)
    return seen


@pytest.mark.asyncio
async def test_nothing_stale(memory, log, batches):
    await memory.setup()
    log.clear()
    assert await memory.reindex_placeholders() == 0
    assert log.lines() == [] and batches["ids"] == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"batch_size": 0}, "batch_size must be at least 1"),
        ({"max_batch_bytes": 0}, "max_batch_bytes must be at least 1"),
        ({"batch_size": 0, "max_batch_bytes": -1}, "batch_size must be at least 1"),
    ],
)
async def test_value_checks_come_before_any_connection(memory, kwargs, message):
    await memory.close()
    with pytest.raises(ValueError, match=f"^{message}$"):
        await memory.reindex_placeholders(**kwargs)


@pytest.mark.asyncio
async def test_default_batches(memory, sql, log, batches):
    await memory.setup(False)
    _stale(sql, 2500)
    before = sql("SELECT id, usage_count, updated_at, target_text FROM translation_units")
    log.clear()
    assert await memory.reindex_placeholders() == 2500
    assert [len(ids) for ids in batches["ids"]] == [1000, 1000, 500]
    assert threading.main_thread() not in batches["threads"]
    assert log.lines() == [("INFO", "Reindexed 2500 translation-memory placeholder sources")]
    rows = sql(
        "SELECT source_text, source_match_text, placeholder_signature, placeholder_index_version"
        " FROM translation_units"
    )
    for source, match_text, signature, version in rows:
        key = canonical_match_text(source)
        assert (match_text, signature, version) == (key.text, key.signature, 3)
    after = sql("SELECT id, usage_count, updated_at, target_text FROM translation_units")
    assert sorted(after) == sorted(before)


@pytest.mark.asyncio
async def test_order_and_byte_budget(memory, sql, batches):
    await memory.setup()
    _stale(sql, 3, "fr")
    _stale(sql, 3, "de")
    _stale(sql, 2, "es", source="''")
    expected = [
        str(i)
        for (i,) in sql(
            "SELECT id FROM translation_units WHERE source_text <> '' ORDER BY source_locale, id"
        )
    ]
    assert await memory.reindex_placeholders(batch_size=3, max_batch_bytes=1) == 8
    # The two empty sources fit one batch under any budget; the others go one by one.
    sizes = [len(ids) for ids in batches["ids"]]
    assert sizes == [1, 1, 1, 2, 1, 1, 1]
    flat = [i for ids in batches["ids"] for i in ids if len(ids) == 1]
    assert flat == expected


@pytest.mark.asyncio
async def test_batch_size_one_takes_the_smallest_pair(memory, sql, batches):
    await memory.setup()
    _stale(sql, 2, "b")
    _stale(sql, 2, "a")
    expected = [
        [str(i)] for (i,) in sql("SELECT id FROM translation_units ORDER BY source_locale, id")
    ]
    assert await memory.reindex_placeholders(batch_size=1) == 4
    assert batches["ids"] == expected


def test_sync_twin_counts_the_same(database_uri, sql):
    from movra.db.connection import connect_sync

    memory = connect_sync(database_uri, pool_size=1, min_size=1)
    try:
        memory.setup_sync()
        _stale(sql, 5)
        assert memory.reindex_placeholders_sync(batch_size=2) == 5
        assert memory.reindex_placeholders_sync() == 0
    finally:
        memory.close_sync()


def test_a_source_at_the_limit_has_a_key():
    # The engine's own input limit is the same 64 MiB.
    assert canonical_match_text("A" * LIMIT).text == "a" * LIMIT


@pytest.mark.asyncio
async def test_source_size_limit_stops_the_run(memory, sql, monkeypatch):
    # The limit's figures are tested above; here the run, with a small limit.
    monkeypatch.setattr(_setup, "_MAX_REINDEX_SOURCE_BYTES", 1000)
    await memory.setup()
    for locale, size in [("a", 1000), ("b", 1000), ("c", 1001), ("d", 10)]:
        sql(
            "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
            " placeholder_signature, placeholder_index_version, target_text, source_locale)"
            " VALUES ('big', repeat('A', %s), '', '', 0, 't', %s)",
            (size, locale),
        )
    over = sql("SELECT id FROM translation_units WHERE source_locale = 'c'")[0][0]
    for _ in range(2):  # a later run stops at the same row
        with pytest.raises(ValueError) as info:
            await memory.reindex_placeholders(batch_size=1)
        assert str(info.value) == (
            f"translation-memory source '{over}' is 1001 bytes; the placeholder index limit is 1000"
        )
    rows = sql(
        "SELECT source_locale, placeholder_index_version FROM translation_units"
        " ORDER BY source_locale"
    )
    assert rows == [("a", 3), ("b", 3), ("c", 0), ("d", 0)]
