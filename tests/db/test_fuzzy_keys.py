"""The match keys of the fuzzy tier: kept by migrations, loads and the re-index."""

from __future__ import annotations

from pathlib import Path

import psycopg
import pytest

from movra.data.structure import BaseStructure, Data
from movra.db._match import _set_threshold
from movra.db.matching import canonical_match_text

from .fuzzy_reference import MISSING_KEYS, reference_rows, statement_pages

DATA = Path(__file__).parent / "data"

# (unit key, source, target): near keys, one key under two unit keys and two
# spellings, placeholders, an untranslated unit, a second target locale.
ROWS = [
    ("a", "Save the file", "Datei speichern", "de"),
    ("b", "Save the files", "Dateien speichern", "de"),
    ("c", "SAVE  the file", "Die Datei speichern", "de"),
    ("d", "Save the file", "Sichere die Datei", "de"),
    ("e", "Hello %s, save the file", "Hallo %s, Datei speichern", "de"),
    ("f", "Hello %s, save the files", "Hallo %s, Dateien speichern", "de"),
    ("g", "Open the file", None, "de"),
    ("h", "Open the files", "Dateien öffnen", "de"),
    ("i", "Save the file", "Enregistrer le fichier", "fr"),
    ("j", "Print the page", "Seite drucken", "de"),
]
QUERIES = ["Save the file", "save a file", "Hello %d, save the file", "Open a file", "the"]


def _stored_database(sql, version: int, partitioned: bool) -> None:
    """A database as an earlier version set it up and filled it: match keys in the
    form of that version (version 2 used the old placeholder mark, so its rows are
    re-keyed by the migration; version 3 rows are current)."""
    from movra.db.matching import _normalize_canonical_text
    from movra.placeholders import canonicalize

    layout = "partitioned" if partitioned else "flat"
    sql((DATA / f"schema_v{version}_{layout}.sql").read_text())
    if partitioned:
        sql("CREATE TABLE tu_en_us_cce16c45 PARTITION OF translation_units FOR VALUES IN ('en-US')")
        sql("INSERT INTO _movra_meta VALUES ('partition:en-US', 'tu_en_us_cce16c45')")
    for key, source, target, locale in ROWS:
        if version == 2:
            engine = canonicalize(source)
            match_text, signature, index_version = (
                _normalize_canonical_text(engine.text),
                engine.signature,
                1,
            )
        else:
            match = canonical_match_text(source)
            match_text, signature, index_version = match.text, match.signature, 2
        sql(
            "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
            " placeholder_signature, placeholder_index_version, target_text, source_locale,"
            " target_locale) VALUES (%s, %s, %s, %s, %s, %s, 'en-US', %s)",
            (key, source, match_text, signature, index_version, target, locale),
        )


async def _fuzzy_pages_equal_the_scan(memory, threshold: float) -> int:
    """Every query's fuzzy pages against the scan, in both locales; the rows compared."""
    compared = 0
    for query in QUERIES:
        key = canonical_match_text(query)
        for target_locale in ("de", "fr"):
            async with memory._pools.reader.connection() as conn:
                async with conn.cursor() as cursor:
                    await _set_threshold(cursor, key, threshold)
                pages = await statement_pages(
                    memory, conn, key, "en-US", target_locale, threshold, 2
                )
                expected = await reference_rows(conn, key, "en-US", target_locale, threshold)
            rows = [row for page in pages for row in page]
            assert rows == expected, (query, target_locale)
            compared += len(rows)
    return compared


@pytest.mark.parametrize("partitioned", [True, False], ids=["partitioned", "flat"])
@pytest.mark.parametrize("version", [2, 3, 4])
@pytest.mark.asyncio
async def test_migration_fills_the_keys_and_keeps_every_match(memory, sql, version, partitioned):
    _stored_database(sql, version, partitioned)
    await memory.setup(partitioned)
    assert sql("SELECT value FROM _movra_meta WHERE key = 'schema_version'") == [("6",)]
    assert sql(MISSING_KEYS) == []
    # One key per locale pair, signature and match text of translated rows only.
    keys = sql(
        "SELECT target_locale, match_key, trigram_count FROM translation_match_keys ORDER BY 1, 2"
    )
    hello = canonical_match_text("Hello %s, save the file").text
    assert [(locale, key) for locale, key, _ in keys] == sorted(
        [
            ("de", "save the file"),
            ("de", "save the files"),
            ("de", hello),
            ("de", hello + "s"),
            ("de", "open the files"),
            ("de", "print the page"),
            ("fr", "save the file"),
        ]
    )
    counts = dict(
        sql("SELECT match_key, cardinality(show_trgm(match_key)) FROM translation_match_keys")
    )
    assert all(count == counts[key] for _, key, count in keys)
    assert await _fuzzy_pages_equal_the_scan(memory, 0.3) > 0
    assert await _fuzzy_pages_equal_the_scan(memory, 0.0) > 0
    results = await memory.match(source="Save a file", source_locale="en-US", target_locale="de")
    assert {r.kind for r in results} == {"fuzzy"}
    assert {r.unit_id for r in results} >= {"a", "c", "d"}
    # A load after the migration: new keys join, known ones stay single.
    later = {
        "k": Data("Close the window", "Fenster schließen"),
        "l": Data("Save the file", "Datei sichern"),
        "m": Data("Open the file", "Datei öffnen"),
        "n": Data("Close the windows", None),
    }
    await memory.load(BaseStructure("en-US", "de", later), progress=False)
    assert sql(MISSING_KEYS) == []
    assert sql("SELECT count(*) FROM translation_match_keys WHERE match_key = 'save the file'") == [
        (2,)
    ]
    assert sql(
        "SELECT count(*) FROM translation_match_keys WHERE match_key = 'close the windows'"
    ) == [(0,)]
    assert await _fuzzy_pages_equal_the_scan(memory, 0.3) > 0
    results = await memory.match(
        source="Close the windows", source_locale="en-US", target_locale="de"
    )
    assert [(r.unit_id, r.kind) for r in results] == [("k", "fuzzy")]


def _version_4_key(source: str) -> tuple[str, str]:
    """The match key as versions 3 and 4 stored it: tags and Python directives as text."""
    from movra.db.matching import _ESCAPE_OR_TOKEN, _mark_placeholder, _normalize_canonical_text
    from movra.placeholders import canonicalize

    engine = canonicalize(source)
    text = _ESCAPE_OR_TOKEN.sub(_mark_placeholder, _normalize_canonical_text(engine.text))
    return text, engine.signature


# Sources whose keys changed: tags and Python named directives became tokens.
REKEYED = [
    ("t", '<ph id="1" rid="p0"></ph> Relent', '<ph id="1" rid="p0"></ph> Nachgeben'),
    ("p", "Deleted %(count)d %(items)s.", "%(count)d %(items)s gelöscht."),
    ("h", "Click <b>here</b> to save", "Klicken Sie <b>hier</b> zum Speichern"),
]


@pytest.mark.parametrize("partitioned", [True, False], ids=["partitioned", "flat"])
@pytest.mark.parametrize("version", [3, 4])
@pytest.mark.asyncio
async def test_migration_rekeys_tags_and_python_directives(memory, sql, version, partitioned):
    layout = "partitioned" if partitioned else "flat"
    sql((DATA / f"schema_v{version}_{layout}.sql").read_text())
    if partitioned:
        sql("CREATE TABLE tu_en_us_cce16c45 PARTITION OF translation_units FOR VALUES IN ('en-US')")
        sql("INSERT INTO _movra_meta VALUES ('partition:en-US', 'tu_en_us_cce16c45')")
    for key, source, target in REKEYED:
        text, signature = _version_4_key(source)
        sql(
            "INSERT INTO translation_units (unit_key, source_text, source_match_text,"
            " placeholder_signature, placeholder_index_version, target_text, source_locale,"
            " target_locale) VALUES (%s, %s, %s, %s, 2, %s, 'en-US', 'de')",
            (key, source, text, signature, target),
        )
    if version == 4:
        sql(
            "INSERT INTO translation_match_keys (source_locale, target_locale,"
            " signature_digest, match_key)"
            " SELECT source_locale, target_locale, md5(placeholder_signature), source_match_text"
            " FROM translation_units"
        )
    await memory.setup(partitioned)
    assert sql("SELECT value FROM _movra_meta WHERE key = 'schema_version'") == [("6",)]
    stored = sql(
        "SELECT unit_key, source_match_text, placeholder_signature, placeholder_index_version"
        " FROM translation_units ORDER BY 1"
    )
    expected = []
    for key, source, _ in sorted(REKEYED):
        match = canonical_match_text(source)
        expected.append((key, match.text, match.signature, 3))
    assert stored == expected
    assert sql(MISSING_KEYS) == []
    assert sql("SELECT count(*) FROM translation_match_keys WHERE match_key LIKE '%%<%%'") == [(0,)]
    # A query sharing only the tag finds nothing; the directives match exactly and re-form.
    found = await memory.match(
        source='<ph id="1" rid="p0"></ph> Doped', source_locale="en-US", target_locale="de"
    )
    assert found == []
    (found,) = await memory.match(
        source="Deleted %(number)d %(things)s.", source_locale="en-US", target_locale="de"
    )
    assert (found.unit_id, found.kind, found.can_apply) == ("p", "exact", True)
    assert found.translation % {"number": 2, "things": "Dateien"} == "2 Dateien gelöscht."


@pytest.mark.asyncio
async def test_reindex_adds_the_recomputed_keys(memory, sql):
    await memory.setup()
    units = {key: Data(source, target) for key, source, target, locale in ROWS if locale == "de"}
    await memory.load(BaseStructure("en-US", "de", units), progress=False)
    # Rows that another client stored with stale keys, under keys nobody knows.
    sql(
        "UPDATE translation_units SET placeholder_index_version = 0,"
        " source_match_text = 'stale ' || unit_key WHERE unit_key IN ('a', 'b', 'e', 'g')"
    )
    sql("DELETE FROM translation_match_keys")
    assert len(sql(MISSING_KEYS)) == len(units) - 1
    assert await memory.reindex_placeholders() == 4
    # The keys of the re-keyed rows, which rows "c" and "d" share with "a".
    assert [key for key, _ in sql(MISSING_KEYS)] == ["f", "h", "j"]
    sql("DELETE FROM translation_match_keys")
    sql("UPDATE translation_units SET placeholder_index_version = 0")
    assert await memory.reindex_placeholders(batch_size=3) == len(units)
    assert sql(MISSING_KEYS) == []
    assert await _fuzzy_pages_equal_the_scan(memory, 0.3) > 0


# What the key indexes still hold in their pending lists: cleaning them again
# moves that many pages, none once a load or re-index has moved its keys.
_PENDING_PAGES = """
SELECT c.relname, gin_clean_pending_list(c.oid)
FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
WHERE i.indrelid = 'translation_match_keys'::regclass AND c.relname LIKE 'idx_tmk_trgm_%'
ORDER BY 1
"""


@pytest.mark.asyncio
async def test_loads_and_reindex_leave_no_pending_keys(memory, sql):
    await memory.setup()
    units = {
        f"u{index}": Data(f"{ROWS[index % len(ROWS)][1]} number {index}", f"T {index}")
        for index in range(300)
    }
    await memory.load(BaseStructure("en-US", "de", units), progress=False)
    pending = sql(_PENDING_PAGES)
    assert len(pending) > 10
    assert [pages for _, pages in pending if pages] == []
    # The same keys again add nothing; new keys of a re-index are moved as well.
    await memory.load(BaseStructure("en-US", "de", units), progress=False)
    sql("DELETE FROM translation_match_keys")
    sql("UPDATE translation_units SET placeholder_index_version = 0")
    assert await memory.reindex_placeholders(batch_size=50) == len(units)
    assert [pages for _, pages in sql(_PENDING_PAGES) if pages] == []
    assert sql(MISSING_KEYS) == []


@pytest.mark.asyncio
async def test_setup_creates_every_extension_it_needs(pg_uri):
    """On a database made from the bare template, which holds no extension."""
    import uuid

    from psycopg.conninfo import make_conninfo

    from movra.db.connection import connect

    from .conftest import drop_database

    name = f"movra_t_{uuid.uuid4().hex[:16]}"
    admin = make_conninfo(pg_uri, dbname="postgres")
    with psycopg.connect(admin, autocommit=True) as conn:
        conn.execute(f"CREATE DATABASE \"{name}\" TEMPLATE template0 ENCODING 'UTF8'")
    uri = make_conninfo(pg_uri, dbname=name)
    try:
        async with await connect(uri, min_size=1) as memory:
            await memory.setup()
            await memory.load(BaseStructure("en-US", "de", {"a": Data("Save", "Sichern")}))
            results = await memory.match(source="Saved", source_locale="en-US", target_locale="de")
        with psycopg.connect(uri) as conn:
            extensions = conn.execute("SELECT extname FROM pg_extension ORDER BY 1").fetchall()
        assert [name for (name,) in extensions] == ["btree_gin", "pg_trgm", "pgcrypto", "plpgsql"]
        assert [(r.unit_id, r.kind) for r in results] == [("a", "fuzzy")]
    finally:
        drop_database(admin, name)


@pytest.mark.parametrize(
    ("source", "parallel"),
    [
        pytest.param("Relent", False, id="one-word"),
        pytest.param(
            "Hello {name}, you have %d new messages", False, id="placeholders-no-trigrams"
        ),
        pytest.param("Bathed the mirrored rumple of the gauging fritz bushel", True, id="sentence"),
    ],
)
def test_long_queries_plan_with_parallel_workers(source, parallel):
    from movra.db._match import _fuzzy_statement, _set_threshold_params
    from movra.db.queries import FUZZY_MATCH_PARALLEL_QUERY, FUZZY_MATCH_QUERY

    key = canonical_match_text(source)
    statement, params = _set_threshold_params(key, 0.7)
    assert _fuzzy_statement(key) is (FUZZY_MATCH_PARALLEL_QUERY if parallel else FUZZY_MATCH_QUERY)
    # The workers are set with the threshold, in the transaction the statement runs in.
    assert "max_parallel_workers_per_gather" in statement
    assert params[1:] == ("force_generic_plan", "4" if parallel else "0")
    # The trigram setting is at most the threshold (the statement pads for a lower one).
    assert 0 < float(params[0]) <= 0.7
    assert FUZZY_MATCH_PARALLEL_QUERY.endswith(FUZZY_MATCH_QUERY)
