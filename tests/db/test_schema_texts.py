import hashlib
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

from movra.database import schema as facade
from movra.db import queries, schema

SCRIPTS = {
    name: getattr(schema, name)
    for name in [
        "CREATE_EXTENSIONS",
        "CREATE_META_TABLE",
        "SCHEMA_V2_PARTITIONED",
        "SCHEMA_V2_FLAT",
        "SCHEMA_V2_SHARED",
        "CREATE_TEMP_UNITS",
        "CREATE_TEMP_TAGS",
        "CREATE_TEMP_PARTS",
        "CREATE_TEMP_COMMENTS",
        "CREATE_TEMP_UNIT_MAP",
        "CREATE_TEMP_STORED",
        "MIGRATION_V2",
        "MIGRATION_V3",
        "MIGRATION_V4",
        "MIGRATION_V6",
        "CREATE_PLACEHOLDER_INDEXES",
    ]
}


def _md5_8(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()[:8]


@pytest.mark.parametrize(
    ("locale", "expected"),
    [
        pytest.param("en-US", "tu_en_us_cce16c45", id="en-US"),
        pytest.param("en_us", "tu_en_us_" + _md5_8("en_us"), id="underscore"),
        pytest.param("EN-us", "tu_en_us_" + _md5_8("EN-us"), id="case-differs"),
        pytest.param("", "tu_empty_d41d8cd9", id="empty"),
        pytest.param("---", "tu_empty_" + _md5_8("---"), id="punctuation-only"),
        pytest.param("zh-Hant-TW", "tu_zh_hant_tw_" + _md5_8("zh-Hant-TW"), id="script"),
        pytest.param("x--y", "tu_x_y_" + _md5_8("x--y"), id="run-of-two"),
        pytest.param("a" * 50, "tu_" + "a" * 36 + "_" + _md5_8("a" * 50), id="fifty-letters"),
        pytest.param(
            "ab-" + "c" * 32 + "-d",
            "tu_ab_" + "c" * 32 + "__" + _md5_8("ab-" + "c" * 32 + "-d"),
            id="cut-leaves-underscore",
        ),
        pytest.param("Ünï", "tu_n_" + _md5_8("Ünï"), id="non-ascii-letters"),
    ],
)
def test_partition_name_for_locale(locale, expected):
    assert schema.partition_name_for_locale(locale) == expected


def test_fifty_letter_locale_gives_the_longest_name():
    assert len(schema.partition_name_for_locale("b" * 50)) == 48


@given(st.text())
def test_partition_names_are_safe_and_never_the_default(locale):
    try:
        name = schema.partition_name_for_locale(locale)
    except UnicodeEncodeError:  # lone surrogates have no UTF-8 form
        return
    assert re.fullmatch(r"tu_[a-z0-9_]{1,37}_[0-9a-f]{8}", name)
    assert len(name) <= 48 and name != "tu_default"


@pytest.mark.parametrize("value", [None, b"en", 1])
def test_partition_name_refuses_other_types(value):
    with pytest.raises(TypeError, match="source_locale must be str"):
        schema.partition_name_for_locale(value)


@pytest.mark.parametrize("value", [1, 0, None, "true"])
def test_schema_for_partitioning_refuses_non_booleans(value):
    with pytest.raises(TypeError, match="partitioned must be bool"):
        schema.schema_for_partitioning(value)


def test_layout_texts():
    partitioned = schema.schema_for_partitioning(True)
    flat = schema.schema_for_partitioning(False)
    assert partitioned == schema.SCHEMA_V2_PARTITIONED + schema.SCHEMA_V2_SHARED
    assert flat == schema.SCHEMA_V2_FLAT + schema.SCHEMA_V2_SHARED
    assert "CREATE TABLE IF NOT EXISTS tu_default PARTITION OF translation_units DEFAULT;" in (
        partitioned
    )
    assert "PARTITION" not in flat.upper()
    assert schema.MIGRATIONS == {
        2: schema.MIGRATION_V2,
        3: schema.MIGRATION_V3,
        4: schema.MIGRATION_V4,
        5: schema.MIGRATION_V5,
        6: schema.MIGRATION_V6,
    }
    assert schema.CURRENT_VERSION == 6 == facade.DATABASE_SCHEMA_VERSION


@pytest.mark.parametrize("name", SCRIPTS)
def test_scripts_cut_into_whole_statements(name):
    text = SCRIPTS[name]
    assert text.startswith("\n") and text.endswith(";\n")
    for statement in facade._split_statements(text):
        code = "\n".join(
            line for line in statement.splitlines() if not line.lstrip().startswith("--")
        )
        # A ";" inside a literal or comment would leave a piece that is no statement.
        assert re.match(r"(CREATE|ALTER|DROP|INSERT) ", code), statement
        assert code.count("'") % 2 == 0 and code.count("(") == code.count(")"), statement


@pytest.mark.parametrize(
    ("partitioned", "extensions", "count", "first"),
    [
        (True, True, 57, "CREATE EXTENSION IF NOT EXISTS pg_trgm;"),
        (True, False, 54, "CREATE TABLE IF NOT EXISTS _movra_meta ("),
        (False, True, 56, "CREATE EXTENSION IF NOT EXISTS pg_trgm;"),
        (False, False, 53, "CREATE TABLE IF NOT EXISTS _movra_meta ("),
    ],
)
def test_database_schema_statements(partitioned, extensions, count, first):
    statements = facade.database_schema_statements(partitioned, extensions)
    assert isinstance(statements, tuple) and len(statements) == count
    assert statements[0].startswith(first)
    assert statements == facade.database_schema_statements(
        partitioned=partitioned, include_extensions=extensions
    )
    layout = "true" if partitioned else "false"
    assert statements[-1] == (
        "INSERT INTO _movra_meta (key, value) VALUES\n('schema_version', '6'),\n"
        f"('created_at', now()::text),\n('partitioned', '{layout}')\n"
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;"
    )
    assert any("tu_default" in s for s in statements) is partitioned
    for statement in statements:
        assert statement.endswith(";") and statement == statement.strip()
        assert statement.count(";") == 1


def test_statement_order_of_the_partitioned_layout():
    statements = facade.database_schema_statements()
    assert statements == facade.database_schema_statements(True, True)
    heads = [
        re.match(r"CREATE (?:UNIQUE )?(?:EXTENSION|TABLE|INDEX) IF NOT EXISTS (\w+)", s)
        for s in statements
    ]
    names = [m.group(1) for m in heads[:-1]]
    assert names == [
        "pg_trgm",
        "pgcrypto",
        "btree_gin",
        "_movra_meta",
        "translation_units",
        "tu_default",
        "idx_tu_source_trgm",
        "idx_tu_source_hash",
        "idx_tu_ice",
        "idx_tu_match_exact",
        "idx_tu_match_ice",
        "idx_tu_placeholder_reindex",
        "idx_tu_locale",
        "idx_tu_project",
        "idx_tu_domain",
        "unit_tags",
        "segment_parts",
        "unit_comments",
        "idx_unit_tags_unit",
        "idx_segment_parts_unit",
        "idx_unit_comments_unit",
        "translation_match_keys",
        "uq_translation_match_keys",
        *(f"idx_tmk_trgm_{low:03d}" for low in schema.MATCH_KEY_BUCKETS),
    ]
    assert heads[-1] is None


def test_placeholder_indexes_are_those_of_the_shared_text():
    for statement in facade._split_statements(schema.CREATE_PLACEHOLDER_INDEXES):
        assert statement in facade._split_statements(schema.SCHEMA_V2_SHARED)
    assert len(facade._split_statements(schema.CREATE_PLACEHOLDER_INDEXES)) == 2 + len(
        schema.MATCH_KEY_BUCKETS
    )


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param("a; ;b", ("a;", "b;"), id="two"),
        pytest.param(";;", (), id="only-semicolons"),
        pytest.param(" \n\t", (), id="white-space"),
        pytest.param("x", ("x;",), id="no-semicolon"),
        pytest.param("\n  SELECT\n  1;\n", ("SELECT\n  1;",), id="inner-space-kept"),
    ],
)
def test_split_statements(sql, expected):
    assert facade._split_statements(sql) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: facade.database_schema_statements(1), "partitioned must be bool"),
        (lambda: facade.database_schema_statements(True, 0), "include_extensions must be bool"),
        (lambda: facade._split_statements(b"x;"), "sql must be str"),
        (lambda: facade._metadata_statement(None), "partitioned must be bool"),
    ],
)
def test_facade_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


QUERY_NAMES = [
    "ICE_MATCH_QUERY",
    "MATCH_QUERY",
    "FUZZY_MATCH_QUERY",
    "FUZZY_MATCH_PARALLEL_QUERY",
    "DELETE_STAGED_IDENTITY_DUPLICATES_QUERY",
    "RECORD_STORED_QUERY",
    "UPSERT_UNITS_QUERY",
    "INSERT_MATCH_KEYS_QUERY",
    "FLUSH_MATCH_KEY_INDEXES_QUERY",
    "UPDATE_EXISTING_UNTRANSLATED_QUERY",
    "MAP_EXISTING_UNTRANSLATED_QUERY",
    "DELETE_MAPPED_STAGED_UNITS_QUERY",
    "MAP_LOADED_UNITS_QUERY",
    "DELETE_MAPPED_TAGS_QUERY",
    "DELETE_MAPPED_PARTS_QUERY",
    "DELETE_MAPPED_COMMENTS_QUERY",
    "INSERT_TAGS_QUERY",
    "INSERT_PARTS_QUERY",
    "INSERT_COMMENTS_QUERY",
    "COUNT_MAPPED_UNITS_QUERY",
    "FETCH_UNIT_BY_KEY_QUERY",
    "FETCH_UNITS_QUERY",
    "FETCH_UNITS_BY_SOURCE_QUERY",
    "FETCH_UNITS_BY_SOURCE_TARGETS_QUERY",
    "FETCH_TAGS_FOR_UNITS_QUERY",
    "FETCH_PARTS_FOR_UNITS_QUERY",
    "FETCH_COMMENTS_FOR_UNITS_QUERY",
    "FETCH_TAG_SIGNATURES_QUERY",
]

PARAMETER_COUNTS = {
    "ICE_MATCH_QUERY": 11,
    "MATCH_QUERY": 12,
    "FUZZY_MATCH_QUERY": 11,
    "FUZZY_MATCH_PARALLEL_QUERY": 11,
    "FETCH_UNIT_BY_KEY_QUERY": 5,
    "FETCH_UNITS_QUERY": 2,
    "FETCH_UNITS_BY_SOURCE_QUERY": 1,
    "FETCH_UNITS_BY_SOURCE_TARGETS_QUERY": 2,
    "FETCH_TAGS_FOR_UNITS_QUERY": 1,
    "FETCH_PARTS_FOR_UNITS_QUERY": 1,
    "FETCH_COMMENTS_FOR_UNITS_QUERY": 1,
    "FETCH_TAG_SIGNATURES_QUERY": 2,
}


def test_statement_list_and_shape():
    assert queries.__all__ == QUERY_NAMES
    for name in QUERY_NAMES:
        text = getattr(queries, name)
        assert text.rstrip().endswith(";") and text.count(";") == 1, name
        markers = text.replace("%%", "").count("%s")
        assert markers == PARAMETER_COUNTS.get(name, 0), name
        assert ("%%" in text) is name.startswith("FUZZY_MATCH"), name
