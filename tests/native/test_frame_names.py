"""Status, plural-category and tag-type name tables."""

import pytest

from movra.data.structure import PluralCategory, TranslationStatus
from movra.data.tag_types import TieType

TABLES = {
    "status": [m.value for m in TranslationStatus],
    "category": [m.value for m in PluralCategory],
    "tie": [m.value for m in TieType],
}


@pytest.mark.parametrize("table", sorted(TABLES))
def test_codes_follow_the_host_enumeration_order(testkit, table):
    words = TABLES[table]
    for code, word in enumerate(words):
        assert testkit.parse_name(table, word) == code
        assert testkit.code_name(table, code) == word


def test_table_sizes(testkit):
    assert testkit.tag_type_count() == 61
    assert len(TABLES["tie"]) == 61
    assert TABLES["status"] == [
        "new",
        "draft",
        "translated",
        "reviewed",
        "approved",
        "rejected",
        "unknown",
    ]
    assert TABLES["category"] == ["generic", "zero", "one", "two", "few", "many", "other"]


@pytest.mark.parametrize(
    ("table", "word", "code"),
    [
        ("status", "unknown", 6),
        ("category", "generic", 0),
        ("tie", "a.open", 0),
        ("tie", "b.open", 4),
        ("tie", "br.standalone", 10),
        ("tie", "custom.standalone", 59),
        ("tie", "placeholder.standalone", 60),
    ],
)
def test_known_codes(testkit, table, word, code):
    assert testkit.parse_name(table, word) == code


@pytest.mark.parametrize(
    ("table", "word"),
    [
        ("status", "Approved"),
        ("status", "APPROVED"),
        ("status", " approved"),
        ("status", "approved "),
        ("status", ""),
        ("category", ""),
        ("category", "others"),
        ("category", "other "),
        ("tie", ""),
        ("tie", "b.opens"),
        ("tie", "b.ope"),
        ("tie", "custom"),
    ],
)
def test_words_outside_the_tables(testkit, table, word):
    assert testkit.parse_name(table, word) is None
