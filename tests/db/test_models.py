import psycopg
import pytest
from psycopg.rows import class_row

from movra.compat import record_fields
from movra.db import models
from movra.db.models import (
    CommentFetchRow,
    CommentInsertRow,
    LoadStats,
    MatchRow,
    PartFetchRow,
    PartInsertRow,
    SerializedUnit,
    TagFetchRow,
    TagInsertRow,
    UnitFetchRow,
    UnitInsertRow,
    UnitWithChildren,
)

UNIT_SIXTEEN = dict(
    load_id="l",
    id="i",
    unit_key="k",
    source_text="s",
    target_text=None,
    source_locale="en",
    target_locale="de",
    status="new",
    previous_source="",
    next_source="",
    project="",
    domain="",
    usage_count=0,
    plural_variant="",
    plural_count=None,
    plural_category="",
)

FETCH_UNIT = dict(
    id="i",
    unit_key="k",
    source_text="s",
    target_text="t",
    source_locale="en",
    target_locale="de",
    status="new",
    previous_source="",
    next_source="",
    usage_count=0,
    plural_variant="",
    plural_count=None,
    plural_category="",
    extensions={},
)

TAG_VALUES = ("en", "t1", "b.open", 0, 1, "", "", "", "", {}, True)


def test_module_order_and_contents():
    assert models.__all__ == [
        "JsonScalar",
        "JsonValue",
        "JsonDict",
        "MatchInput",
        "LoadStats",
        "UnitInsertRow",
        "TagInsertRow",
        "PartInsertRow",
        "CommentInsertRow",
        "SerializedUnit",
        "MatchRow",
        "UnitFetchRow",
        "TagFetchRow",
        "PartFetchRow",
        "CommentFetchRow",
        "UnitWithChildren",
    ]
    assert list(models.MatchInput.__annotations__) == [
        "source",
        "source_locale",
        "target_locale",
        "previous_source",
        "next_source",
    ]
    assert models.MatchInput.__required_keys__ == {"source", "source_locale", "target_locale"}


def test_field_orders():
    assert record_fields(UnitInsertRow)[-4:] == (
        "extensions",
        "source_match_text",
        "placeholder_signature",
        "placeholder_index_version",
    )
    assert record_fields(UnitFetchRow)[-3:] == ("extensions", "project", "domain")
    for insert, fetch in [
        (TagInsertRow, TagFetchRow),
        (PartInsertRow, PartFetchRow),
        (CommentInsertRow, CommentFetchRow),
    ]:
        assert record_fields(fetch) == ("unit_id", *record_fields(insert)[1:])
    assert record_fields(MatchRow)[-2:] == ("source_match_text", "placeholder_signature")


def test_unit_insert_row_defaults_are_fresh():
    first = UnitInsertRow(*UNIT_SIXTEEN.values())
    second = UnitInsertRow(**UNIT_SIXTEEN)
    assert (first.source_match_text, first.placeholder_signature) == ("", "")
    assert first.placeholder_index_version == 0
    assert first.extensions == {} and first.extensions is not second.extensions
    first.extensions["a"] = "b"
    assert second.extensions == {}


def test_fetch_row_defaults():
    row = UnitFetchRow(**FETCH_UNIT)
    assert (row.project, row.domain) == ("", "")
    assert MatchRow("i", "k", "s", "t", "new", "", "", 1, "exact").score == 1.0


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda: CommentInsertRow("l", "en", "c", "", "", "", "", ""), "extensions"),
        (lambda: UnitFetchRow(**{**FETCH_UNIT, "extensions": "{}"}), "dict object expected"),
        (
            lambda: UnitFetchRow(**{k: v for k, v in FETCH_UNIT.items() if k != "extensions"}),
            "extensions",
        ),
        (
            lambda: UnitInsertRow(**{**UNIT_SIXTEEN, "usage_count": None}),
            "int object expected; got None",
        ),
        (lambda: UnitInsertRow(**{**UNIT_SIXTEEN, "status": 1}), "str object expected; got int"),
        (
            lambda: MatchRow("i", "k", "s", None, "new", "", "", 1.0, "exact"),
            "str object expected; got None",
        ),
        (lambda: PartInsertRow("l", "en", True, "0", "text", "v"), "int object expected; got str"),
        (lambda: TagInsertRow("l", *TAG_VALUES[:-2], [], True), "dict object expected; got list"),
        (lambda: SerializedUnit(None, [], [], []), "UnitInsertRow object expected"),
        (lambda: UnitWithChildren(UnitFetchRow(**FETCH_UNIT), (), [], []), "list object expected"),
        (lambda: LoadStats(1, 2, "3"), "float object expected; got str"),
        (lambda: PartInsertRow("l", "en", True, 0, "text", "v", "extra"), "positional argument"),
        (lambda: UnitFetchRow(**FETCH_UNIT, bogus=1), "unexpected keyword argument 'bogus'"),
    ],
)
def test_type_errors_on_build(build, message):
    with pytest.raises(TypeError, match=message):
        build()


@pytest.mark.parametrize(
    ("field", "value", "accepted"),
    [
        ("target_text", None, True),
        ("plural_count", None, True),
        ("plural_count", 3, True),
        ("usage_count", None, False),
        ("usage_count", "1", False),
        ("extensions", [], False),
        ("unit_key", None, False),
    ],
)
def test_assignment_is_checked(field, value, accepted):
    row = UnitInsertRow(**UNIT_SIXTEEN)
    if accepted:
        setattr(row, field, value)
        assert getattr(row, field) == value
        return
    with pytest.raises(TypeError, match="object expected"):
        setattr(row, field, value)


def test_no_field_can_be_added():
    with pytest.raises(AttributeError):
        UnitInsertRow(**UNIT_SIXTEEN).not_a_field = 1


def test_equality_within_a_kind_only_and_no_hash():
    first = UnitInsertRow(**UNIT_SIXTEEN, extensions={"a": "1"})
    assert first == UnitInsertRow(**UNIT_SIXTEEN, extensions={"a": "1"})
    assert first != UnitInsertRow(**UNIT_SIXTEEN, extensions={"a": "2"})
    assert TagInsertRow("x", *TAG_VALUES) != TagFetchRow("x", *TAG_VALUES)
    assert PartInsertRow("x", "en", True, 0, "text", "v") != PartFetchRow(
        "x", "en", True, 0, "text", "v"
    )
    for row in (first, TagFetchRow("x", *TAG_VALUES), LoadStats(1, 1, 1.0)):
        with pytest.raises(TypeError, match="unhashable"):
            hash(row)
        with pytest.raises(TypeError):
            row < row  # noqa: B015


_SELECTS = [
    pytest.param(
        UnitFetchRow,
        "SELECT 'i'::text AS id, 'k' AS unit_key, 's' AS source_text, NULL::text AS target_text,"
        " 'en' AS source_locale, 'de' AS target_locale, 'new' AS status,"
        " '' AS previous_source, '' AS next_source, 3 AS usage_count, '' AS plural_variant,"
        " NULL::int AS plural_count, '' AS plural_category,"
        ' \'{"a": "b"}\'::jsonb AS extensions',
        id="unit-without-project-and-domain",
    ),
    pytest.param(
        TagFetchRow,
        "SELECT 'u' AS unit_id, 'en' AS source_locale, 't1' AS tag_id, 'b.open' AS tag_type,"
        " 0 AS position, 1 AS tag_order, '' AS attribute_data, '' AS pair_id,"
        " '' AS original_name, '' AS original_text, '{}'::jsonb AS attributes,"
        " true AS is_source",
        id="tag",
    ),
]


@pytest.mark.parametrize(("cls", "query"), _SELECTS)
def test_built_by_column_name(database_uri, cls, query):
    with psycopg.connect(database_uri) as conn, conn.cursor(row_factory=class_row(cls)) as cur:
        row = cur.execute(query).fetchone()
    assert row.__class__ is cls
    if cls is UnitFetchRow:
        assert (row.extensions, row.project, row.usage_count) == ({"a": "b"}, "", 3)
        assert row.target_text is None
    with psycopg.connect(database_uri) as conn, conn.cursor(row_factory=class_row(cls)) as cur:
        with pytest.raises(TypeError, match="unexpected keyword argument 'surplus'"):
            cur.execute(query + ", 1 AS surplus").fetchone()
