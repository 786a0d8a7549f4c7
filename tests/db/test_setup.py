import asyncio
import logging
import random

import psycopg
import psycopg.types.json
import pytest

from movra.data.structure import AdjacentContext, BaseStructure, Data
from movra.database.schema import database_schema_statements
from movra.db import queries, schema
from movra.db.connection import connect
from movra.db.matching import canonical_match_text

UNIT_COLUMNS = [
    "id",
    "unit_key",
    "source_text",
    "source_match_text",
    "placeholder_signature",
    "placeholder_index_version",
    "target_text",
    "source_locale",
    "target_locale",
    "status",
    "previous_source",
    "next_source",
    "source_hash",
    "context_hash",
    "project",
    "domain",
    "usage_count",
    "created_at",
    "updated_at",
    "plural_variant",
    "plural_count",
    "plural_category",
    "extensions",
    "target_hash",
    "identity_hash",
]
MATCH_INDEXES = {"idx_tu_match_exact", "idx_tu_match_ice"}
KEY_INDEXES = {
    "uq_translation_match_keys",
    *(f"idx_tmk_trgm_{low:03d}" for low in schema.MATCH_KEY_BUCKETS),
}
UNIT_INDEXES = {
    "idx_tu_source_trgm",
    "idx_tu_source_hash",
    "idx_tu_ice",
    "idx_tu_placeholder_reindex",
    "idx_tu_locale",
    "idx_tu_project",
    "idx_tu_domain",
    *MATCH_INDEXES,
}


def _meta(sql) -> dict[str, str]:
    return dict(sql("SELECT key, value FROM _movra_meta"))


def _unit_indexes(sql) -> set[str]:
    rows = sql("SELECT indexname FROM pg_indexes WHERE tablename = 'translation_units'")
    return {name for (name,) in rows} & UNIT_INDEXES


def _key_indexes(sql) -> set[str]:
    rows = sql("SELECT indexname FROM pg_indexes WHERE tablename = 'translation_match_keys'")
    return {name for (name,) in rows}


def _dedup_definition(sql) -> str:
    return sql(
        "SELECT pg_get_constraintdef(oid) FROM pg_constraint "
        "WHERE conname = 'uq_translation_units_dedup' AND conrelid = 'translation_units'::regclass"
    )[0][0]


@pytest.mark.parametrize("partitioned", [True, False])
@pytest.mark.asyncio
async def test_fresh_database(memory, sql, log, partitioned):
    memory._partitioned = not partitioned
    log.clear()
    await memory.setup(partitioned)
    assert memory._partitioned is partitioned
    meta = _meta(sql)
    assert meta.pop("schema_version") == "6" and meta.pop("created_at")
    assert meta == {"partitioned": "true" if partitioned else "false"}
    kind = sql("SELECT relkind FROM pg_class WHERE relname = 'translation_units'")[0][0]
    assert kind == ("p" if partitioned else "r")
    default = sql("SELECT count(*) FROM pg_class WHERE relname = 'tu_default'")[0][0]
    assert default == (1 if partitioned else 0)
    columns = sql(
        "SELECT column_name, column_default, is_generated FROM information_schema.columns"
        " WHERE table_name = 'translation_units' ORDER BY ordinal_position"
    )
    assert [c[0] for c in columns] == UNIT_COLUMNS
    by_name = {name: (default, generated) for name, default, generated in columns}
    assert by_name["source_match_text"] == (None, "NEVER")
    assert by_name["placeholder_index_version"] == ("3", "NEVER")
    assert by_name["target_hash"][1] == by_name["identity_hash"][1] == "ALWAYS"
    assert _unit_indexes(sql) == UNIT_INDEXES
    assert _key_indexes(sql) == KEY_INDEXES
    suffix = "target_hash, source_locale, target_locale"
    assert _dedup_definition(sql) == f"UNIQUE (identity_hash, {suffix})"
    assert log.lines() == [
        ("INFO", f"Setting up database schema (partitioned={partitioned})"),
        ("DEBUG", "Creating database extensions"),
        ("DEBUG", "Checking movra schema metadata"),
        ("INFO", "Creating movra database schema version 6"),
        ("INFO", "Database schema ready (version 6)"),
    ]


@pytest.mark.asyncio
async def test_repeat_changes_nothing(memory, sql, log):
    await memory.setup(False)
    before = _meta(sql)
    log.clear()
    await memory.setup(False)
    assert _meta(sql) == before
    assert log.lines(logging.INFO) == [
        ("INFO", "Setting up database schema (partitioned=False)"),
        ("INFO", "Database schema ready (version 6)"),
    ]


@pytest.mark.asyncio
async def test_layout_conflict(memory, sql, database_uri):
    await memory.setup(False)
    before = _meta(sql)
    with pytest.raises(RuntimeError) as info:
        await memory.setup(True)
    assert str(info.value) == (
        "translation_units already exists with different partitioning. "
        "Use the existing setup or create a fresh database."
    )
    assert memory._partitioned is False and _meta(sql) == before
    async with await connect(database_uri, min_size=1) as other:
        with pytest.raises(RuntimeError, match="different partitioning"):
            await other.setup()
        assert other._partitioned is True


@pytest.mark.parametrize(
    ("stored", "error", "message"),
    [
        (
            "7",
            RuntimeError,
            "Database schema is newer than this movra version. "
            "Upgrade movra before using this translation memory.",
        ),
        ("0", RuntimeError, "No database migration is available for version 1"),
        ("-1", RuntimeError, "No database migration is available for version 0"),
        ("2.0", ValueError, "invalid literal for int() with base 10: '2.0'"),
        ("two", ValueError, "invalid literal for int() with base 10: 'two'"),
    ],
)
@pytest.mark.asyncio
async def test_stored_versions_that_stop_setup(memory, sql, stored, error, message):
    sql(schema.CREATE_META_TABLE)
    sql("INSERT INTO _movra_meta VALUES ('schema_version', %s)", (stored,))
    with pytest.raises(error) as info:
        await memory.setup()
    assert str(info.value) == message
    assert _meta(sql) == {"schema_version": stored}
    assert sql("SELECT to_regclass('translation_units')") == [(None,)]


@pytest.mark.parametrize(("partitioned", "succeeds"), [(True, False), (False, True)])
@pytest.mark.asyncio
async def test_partitioned_flag_in_capitals_means_flat(memory, sql, partitioned, succeeds):
    await memory.setup(False)
    sql("UPDATE _movra_meta SET value = 'TRUE' WHERE key = 'partitioned'")
    if succeeds:
        await memory.setup(partitioned)
    else:
        with pytest.raises(RuntimeError, match="different partitioning"):
            await memory.setup(partitioned)


@pytest.mark.asyncio
async def test_meta_rows_emptied_by_hand_take_the_creation_path(memory, sql, log):
    await memory.setup(True)
    sql("DELETE FROM _movra_meta")
    log.clear()
    await memory.setup(False)
    assert ("INFO", "Creating movra database schema version 6") in log.lines()
    assert _meta(sql)["partitioned"] == "false" and memory._partitioned is False
    kind = sql("SELECT relkind FROM pg_class WHERE relname = 'translation_units'")[0][0]
    assert kind == "p"  # the existing table stays as it is


@pytest.mark.asyncio
async def test_version_without_tables_fails_in_the_reindex(memory, sql):
    sql(schema.CREATE_META_TABLE)
    sql("INSERT INTO _movra_meta VALUES ('schema_version', '2')")
    with pytest.raises(psycopg.errors.UndefinedTable):
        await memory.setup()


def _make_version_1(sql):
    """A version-2 database taken back: the three match columns and the hash dropped."""
    sql(
        "ALTER TABLE translation_units DROP COLUMN source_match_text,"
        " DROP COLUMN placeholder_signature, DROP COLUMN placeholder_index_version,"
        " DROP COLUMN target_hash"
    )
    sql(
        "ALTER TABLE translation_units ADD CONSTRAINT uq_translation_units_dedup UNIQUE"
        " (source_hash, target_text, source_locale, target_locale, context_hash)"
    )
    sql("UPDATE _movra_meta SET value = '1' WHERE key = 'schema_version'")
    sql("DELETE FROM _movra_meta WHERE key IN ('partitioned', 'created_at')")
    sql(
        "INSERT INTO translation_units (unit_key, source_text, target_text, source_locale,"
        " target_locale) VALUES ('a', 'Hello {name}', 'Hallo {name}', 'en', 'de'),"
        " ('b', 'Value %d here', NULL, 'fr', 'de'), ('c', '  Spaced   TEXT ', 'x', 'en', 'de')"
    )


def _long_cjk(seed: int) -> str:
    rng = random.Random(seed)
    return "".join(chr(rng.randrange(0x4E00, 0x9FA0)) for _ in range(1200))


def _insert_long_translation(sql, text):
    sql(
        "INSERT INTO translation_units (unit_key, source_text, target_text, source_locale,"
        " target_locale) VALUES ('long', 'Long', %s, 'en', 'de')",
        (text,),
    )


@pytest.mark.asyncio
async def test_version_1_is_migrated_reindexed_and_indexed(memory, sql, log, database_uri):
    await memory.setup(True)
    _make_version_1(sql)
    assert not _unit_indexes(sql) & MATCH_INDEXES
    with pytest.raises(psycopg.errors.ProgramLimitExceeded, match="index row size"):
        _insert_long_translation(sql, _long_cjk(1))

    async with await connect(database_uri, min_size=1) as other:
        with pytest.raises(RuntimeError, match="different partitioning"):
            await other.setup(False)
        assert _meta(sql) == {"schema_version": "1"}
        log.clear()
        await other.setup(True)
        lines = log.lines(logging.INFO)
    assert lines == [
        ("INFO", "Setting up database schema (partitioned=True)"),
        ("INFO", "Migrating movra database schema to version 2"),
        ("INFO", "Migrating movra database schema to version 3"),
        ("INFO", "Migrating movra database schema to version 4"),
        ("INFO", "Migrating movra database schema to version 5"),
        ("INFO", "Migrating movra database schema to version 6"),
        ("INFO", "Reindexed 3 translation-memory placeholder sources"),
        ("INFO", "Database schema ready (version 6)"),
    ]
    assert _meta(sql) == {"schema_version": "6"}
    rows = sql(
        "SELECT source_text, source_match_text, placeholder_signature,"
        " placeholder_index_version FROM translation_units"
    )
    for source, match_text, signature, version in rows:
        key = canonical_match_text(source)
        assert (match_text, signature, version) == (key.text, key.signature, 3)
    defaults = dict(
        sql(
            "SELECT column_name, column_default FROM information_schema.columns"
            " WHERE table_name = 'translation_units' AND column_name IN"
            " ('source_match_text', 'placeholder_signature', 'placeholder_index_version')"
        )
    )
    assert defaults == {
        "source_match_text": "''::text",
        "placeholder_signature": "''::text",
        "placeholder_index_version": "0",
    }
    assert _unit_indexes(sql) == UNIT_INDEXES
    assert _key_indexes(sql) == KEY_INDEXES
    assert "target_hash" in _dedup_definition(sql)
    _insert_long_translation(sql, _long_cjk(1))
    assert sql(
        "SELECT md5(target_text) = target_hash FROM translation_units WHERE unit_key = 'long'"
    ) == [(True,)]


_BUCKET_PREDICATES = """
SELECT c.relname, pg_get_expr(i.indpred, i.indrelid)
FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
WHERE i.indrelid = 'translation_match_keys'::regclass AND c.relname LIKE 'idx_tmk_trgm_%'
"""


def _bucket_predicates(buckets) -> dict[str, str]:
    """The index predicates that set-up writes for ``buckets``, by index name."""
    highs = [*buckets[1:], None]
    return {
        f"idx_tmk_trgm_{low:03d}": (
            f"(trigram_count >= {low})"
            if high is None
            else f"((trigram_count >= {low}) AND (trigram_count < {high}))"
        )
        for low, high in zip(buckets, highs, strict=True)
    }


@pytest.mark.asyncio
async def test_a_version_5_database_gets_the_buckets_of_version_6(memory, sql, log):
    await memory.setup(True)
    sources = ["Open", "Open the file", "Print the page of the document now", "Save " * 30]
    units = {f"u{i}": Data(source, f"T{i}") for i, source in enumerate(sources)}
    await memory.load(BaseStructure("en-US", "de", units), progress=False)
    # Taken back to version 5: its buckets, some of whose names version 6 keeps with
    # other bounds (idx_tmk_trgm_012 held 12 and 13 trigrams, now 12 alone).
    for name in _bucket_predicates(schema.MATCH_KEY_BUCKETS):
        sql(f"DROP INDEX {name}")
    for name, predicate in _bucket_predicates(schema._MATCH_KEY_BUCKETS_V5).items():
        sql(
            f"CREATE INDEX {name} ON translation_match_keys"
            f" USING gin (match_scope, match_key gin_trgm_ops) WHERE {predicate}"
        )
    sql("UPDATE _movra_meta SET value = '5' WHERE key = 'schema_version'")
    assert dict(sql(_BUCKET_PREDICATES))["idx_tmk_trgm_012"] == (
        "((trigram_count >= 12) AND (trigram_count < 14))"
    )
    log.clear()
    await memory.setup(True)
    assert log.lines(logging.INFO) == [
        ("INFO", "Setting up database schema (partitioned=True)"),
        ("INFO", "Migrating movra database schema to version 6"),
        ("INFO", "Database schema ready (version 6)"),
    ]
    assert dict(sql(_BUCKET_PREDICATES)) == _bucket_predicates(schema.MATCH_KEY_BUCKETS)
    found = await memory.match(
        source="Print the pages of the document now", source_locale="en-US", target_locale="de"
    )
    assert [(r.unit_id, r.kind) for r in found] == [("u2", "fuzzy")]


@pytest.mark.asyncio
async def test_long_translations_are_stored_and_deduplicated(memory, sql):
    await memory.setup()
    text = _long_cjk(2)
    assert len(text.encode()) > 2704
    statement = (
        "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
        " placeholder_signature, target_text, source_locale) VALUES (%s, 'Long', '', '', %s, 'en')"
        " ON CONFLICT ON CONSTRAINT uq_translation_units_dedup DO NOTHING"
    )
    for key, target in [("a", text), ("b", text), ("c", None), ("d", None)]:
        sql(statement, (key, target))
    rows = sql("SELECT unit_key, target_hash FROM translation_units ORDER BY unit_key")
    assert [key for key, _ in rows] == ["a", "c", "d"]  # null translations never collide
    assert rows[1][1] is None


def test_facade_statements_run_twice(database_uri, sql):
    for statement in database_schema_statements() * 2:
        before = _meta(sql) if statement.startswith("INSERT") else None
        sql(statement)
        if before:
            after = _meta(sql)
            assert after.pop("created_at") != before.pop("created_at")
            assert after == before
    assert _unit_indexes(sql) == UNIT_INDEXES
    assert _key_indexes(sql) == KEY_INDEXES


def _sample_parameters(text: str) -> tuple | None:
    """Values of the right type for every marker of a statement, by its casts."""
    samples = {
        "%s::text[]": ["de"],
        "%s::uuid[]": ["00000000-0000-0000-0000-000000000001"],
        "%s::text": "x",
        "%s::integer": 1,
        "%s::timestamptz": None,
        "%s::uuid": None,
        "%s::boolean": True,
        "%s::float": 0.5,
        "%s::real": 0.5,
    }
    values = []
    rest = text.replace("%%", "")
    position = rest.find("%s")
    while position != -1:
        cast = next((c for c in samples if rest.startswith(c, position)), None)
        values.append(samples[cast] if cast else "en")
        position = rest.find("%s", position + 2)
    return tuple(values) if values else None


@pytest.mark.parametrize("name", queries.__all__)
@pytest.mark.asyncio
async def test_every_statement_plans_on_a_set_up_database(memory, database_uri, name):
    await memory.setup()
    text = getattr(queries, name)
    with psycopg.connect(database_uri) as conn:
        for create in (
            schema.CREATE_TEMP_UNITS,
            schema.CREATE_TEMP_TAGS,
            schema.CREATE_TEMP_PARTS,
            schema.CREATE_TEMP_COMMENTS,
            schema.CREATE_TEMP_UNIT_MAP,
            schema.CREATE_TEMP_STORED,
        ):
            conn.execute(create)
        plan = conn.execute("EXPLAIN " + text, _sample_parameters(text)).fetchall()
        assert plan


def _v2_database(sql, partitioned):
    """A database as version 2 set it up and loaded it (texts in its stored form)."""
    from pathlib import Path

    from movra.db.matching import _normalize_canonical_text
    from movra.placeholders import canonicalize

    name = "partitioned" if partitioned else "flat"
    sql((Path(__file__).parent / "data" / f"schema_v2_{name}.sql").read_text())
    if partitioned:
        sql("CREATE TABLE tu_en_us_cce16c45 PARTITION OF translation_units FOR VALUES IN ('en-US')")
        sql("INSERT INTO _movra_meta VALUES ('partition:en-US', 'tu_en_us_cce16c45')")
    # Rows that the old identity kept apart: one translation pair each.
    rows = [
        ("a", "Save", "Speichern", "", "Open", {}),
        ("b", "Save", "Sichern", "", "Open", {}),
        ("c", "Open", None, "", "", {}),
        ("d", "Open", None, "", "", {}),
        ("e", "Hello %s", "Hallo %s", "", "", {}),
        ("f", "Cancel", "Abbrechen", "", "", {"po_msgctxt": "button"}),
    ]
    for key, source, target, previous, following, extensions in rows:
        engine = canonicalize(source)
        sql(
            "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
            " placeholder_signature, placeholder_index_version, target_text, source_locale,"
            " target_locale, previous_source, next_source, extensions)"
            " VALUES (%s, %s, %s, %s, 1, %s, 'en-US', 'de', %s, %s, %s)",
            (
                key,
                source,
                _normalize_canonical_text(engine.text),
                engine.signature,
                target,
                previous,
                following,
                psycopg.types.json.Jsonb(extensions),
            ),
        )
    sql(
        "INSERT INTO unit_comments (unit_id, source_locale, context)"
        " SELECT id, source_locale, 'note' FROM translation_units WHERE unit_key = 'a'"
    )
    return {key: (source, target, extensions) for key, source, target, _, _, extensions in rows}


@pytest.mark.parametrize("partitioned", [True, False])
@pytest.mark.asyncio
async def test_a_version_2_database_is_migrated_and_reads_back(memory, sql, log, partitioned):
    stored = _v2_database(sql, partitioned)
    log.clear()
    await memory.setup(partitioned)
    assert log.lines(logging.INFO) == [
        ("INFO", f"Setting up database schema (partitioned={partitioned})"),
        ("INFO", "Migrating movra database schema to version 3"),
        ("INFO", "Migrating movra database schema to version 4"),
        ("INFO", "Migrating movra database schema to version 5"),
        ("INFO", "Migrating movra database schema to version 6"),
        ("INFO", "Reindexed 6 translation-memory placeholder sources"),
        ("INFO", "Database schema ready (version 6)"),
    ]
    assert _meta(sql)["schema_version"] == "6"
    assert _unit_indexes(sql) == UNIT_INDEXES
    assert _key_indexes(sql) == KEY_INDEXES
    assert _dedup_definition(sql) == (
        "UNIQUE (identity_hash, target_hash, source_locale, target_locale)"
    )
    document = await memory.to_document(source_locale="en-US", target_locale="de")
    assert {
        key: (unit.source, unit.target, unit.extensions) for key, unit in document.data.items()
    } == stored
    assert [c.context for c in document.data["a"].comments] == ["note"]
    found = await memory.match(source="Hello %d", source_locale="en-US", target_locale="de")
    assert found == []
    found = await memory.match(source="hello  %s", source_locale="en-US", target_locale="de")
    assert [(r.unit_id, r.kind) for r in found] == [("e", "exact")]
    # A load after the migration meets the migrated rows in their identity.
    again = BaseStructure(
        "en-US",
        "de",
        {
            "a": Data("Save", "Speichern", next_context=AdjacentContext(source="Open")),
            "f": Data("Cancel", "Abbrechen", extensions={"po_msgctxt": "button"}),
            "c": Data("Open"),
        },
    )
    await memory.load(again, progress=False)
    assert sql("SELECT count(*) FROM translation_units") == [(6,)]
    assert sql(
        "SELECT unit_key, usage_count FROM translation_units WHERE usage_count > 0 ORDER BY 1"
    ) == [("a", 1), ("c", 1), ("f", 1)]


@pytest.mark.parametrize("stored", ["none", "version 2"])
@pytest.mark.parametrize("partitioned", [True, False])
@pytest.mark.asyncio
async def test_set_ups_at_once_end_as_one(database_uri, sql, partitioned, stored):
    if stored == "version 2":
        _v2_database(sql, partitioned)
    first = await connect(database_uri, pool_size=2, min_size=1)
    second = await connect(database_uri, pool_size=2, min_size=1)
    try:
        await asyncio.gather(first.setup(partitioned), second.setup(partitioned))
    finally:
        await first.close()
        await second.close()
    assert _meta(sql)["schema_version"] == "6"
    assert _unit_indexes(sql) == UNIT_INDEXES
    assert _key_indexes(sql) == KEY_INDEXES
    assert _dedup_definition(sql) == (
        "UNIQUE (identity_hash, target_hash, source_locale, target_locale)"
    )
    rows = 6 if stored == "version 2" else 0
    assert sql("SELECT count(*) FROM translation_units") == [(rows,)]
