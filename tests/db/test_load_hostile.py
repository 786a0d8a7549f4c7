"""Hostile text through the staging COPY and the partition DDL of a live load."""

import errno
import re

import psycopg
import pytest

from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType

# What the COPY text format gives a meaning to, and what looks like its markers.
_HOSTILE = [
    pytest.param("a\tb", id="tab"),
    pytest.param("a\nb\r\nc\rd", id="line-ends"),
    pytest.param("back\\slash \\t \\n \\\\", id="backslashes"),
    pytest.param("\\N", id="null-marker"),
    pytest.param("\\.", id="end-marker"),
    pytest.param("\\.\n\\N\t", id="markers-and-controls"),
    pytest.param("\b\f\v\x1b\x7f", id="other-controls"),
    pytest.param('{"a": 1}', id="json-looking"),
    pytest.param("'; DROP TABLE translation_units; --", id="sql-looking"),
    pytest.param("😀 ΟΔΟΣ İ \u2028\u2029\ufeff", id="non-ascii"),
]


def _hostile_unit(text):
    tags = Tags(
        {text: TieData(text, TieType.B_OPEN, {text: text}, text, 0, 1, text, text, text)},
        {},
        [TextPart(text), CodePart(text)],
        [TextPart(text)],
    )
    return Data(
        text,
        text,
        plural=Plural(text, 2, None, {text: text}),
        tags=tags,
        meta=Meta(last_used=text, extensions={text: text}),
        comments=[Comment(text, text, Origin(text, text, text), text, {text: text})],
        previous_context=AdjacentContext(text, text, text, {text: text}),
        next_context=AdjacentContext(text, text, text, {text: text}),
        extensions={text: text},
    )


@pytest.mark.parametrize("text", _HOSTILE)
@pytest.mark.asyncio
async def test_hostile_text_comes_back_unchanged(memory, text):
    await memory.setup()
    unit = _hostile_unit(text)
    document = BaseStructure("en", "de", {text: unit})
    stats = await memory.load(document, progress=False)
    assert stats.units_written == 1
    # The comment's project fills the project column, which reads back as an entry.
    unit.extensions["project"] = text
    assert await memory.unit(text) == unit


_UNSTORABLE = [
    pytest.param({"unit_key": "k\x00"}, id="nul-in-a-column"),
    pytest.param({"extensions": {"e": "\x00"}}, id="nul-in-json"),
    pytest.param({"comment": "\x00"}, id="nul-in-a-comment"),
    pytest.param({"source_locale": "en\x00"}, id="nul-in-the-partition-locale"),
    pytest.param({"unit_key": "k\ud800"}, id="lone-surrogate-in-a-column"),
    pytest.param({"extensions": {"\udfff": "e"}}, id="lone-surrogate-in-json"),
    pytest.param({"source_locale": "en\ud800"}, id="lone-surrogate-in-the-partition-locale"),
]


@pytest.mark.parametrize("where", _UNSTORABLE)
@pytest.mark.asyncio
async def test_unstorable_text_fails_the_load_and_leaves_nothing(memory, sql, where):
    await memory.setup()
    good = Data("fine", "gut", comments=[Comment("note")])
    bad = Data(
        "bad",
        "schlecht",
        comments=[Comment(where.get("comment", "note"))],
        extensions=where.get("extensions", {}),
    )
    units = {"a": good, where.get("unit_key", "b"): bad}
    document = BaseStructure(where.get("source_locale", "en"), "de", units)
    with pytest.raises((psycopg.DataError, ValueError)):
        await memory.load(document, batch_size=1, progress=False)
    assert sql("SELECT count(*) FROM translation_units") == [(0,)]
    assert sql("SELECT count(*) FROM unit_comments") == [(0,)]
    # The partition of a storable locale is made, empty, before the load begins.
    made = [] if "source_locale" in where else [("partition:en",)]
    assert sql("SELECT key FROM _movra_meta WHERE key LIKE 'partition:%'") == made
    # The connection went back to the pool clean: the next load works.
    stats = await memory.load(BaseStructure("en", "de", {"a": good}), progress=False)
    assert stats.units_written == 1


_LOCALES = [
    pytest.param('a"b', id="double-quote"),
    pytest.param("x\\y", id="backslash"),
    pytest.param("en'); DROP TABLE _movra_meta; --", id="literal-break-out"),
    pytest.param('en" (x) ; DROP TABLE _movra_meta; --', id="identifier-break-out"),
    pytest.param("É" * 80 + "-" + "z" * 80, id="long-non-ascii"),
]


@pytest.mark.parametrize("locale", _LOCALES)
@pytest.mark.asyncio
async def test_hostile_source_locale_gets_its_own_partition(memory, sql, locale):
    from movra.db.schema import partition_name_for_locale

    await memory.setup()
    document = BaseStructure(locale, "de", {"a": Data("s", "t")})
    await memory.load(document, progress=False)
    name = partition_name_for_locale(locale)
    assert sql("SELECT key, value FROM _movra_meta WHERE key LIKE 'partition:%'") == [
        ("partition:" + locale, name)
    ]
    partitions = sql(
        "SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid"
        " WHERE i.inhparent = 'translation_units'::regclass AND c.relname <> 'tu_default'"
    )
    assert partitions == [(name,)]
    # Rows are routed by exact value: the row shows the partition holds this locale.
    assert sql("SELECT source_locale, tableoid::regclass::text FROM translation_units") == [
        (locale, name)
    ]


_NUL_IN = (
    "translation-memory unit 'bad key' holds a NUL character in {}; the database cannot store it"
)
_SURROGATE_IN = "translation-memory unit 'bad key' holds a lone surrogate (U+{}) in {}, which is not Unicode text"


@pytest.mark.parametrize(
    ("unit", "message"),
    [
        pytest.param(
            Data("s", "t", extensions={"note": "a\x00b"}),
            _NUL_IN.format("an extension"),
            id="nul-extension",
        ),
        pytest.param(
            Data("s", "t", extensions={"a\x00": "b"}),
            _NUL_IN.format("an extension"),
            id="nul-extension-key",
        ),
        pytest.param(Data("s\x00", "t"), _NUL_IN.format("a text"), id="nul-source"),
        pytest.param(Data("s", "t\x00"), _NUL_IN.format("a text"), id="nul-target"),
        pytest.param(
            Data("s", "t", comments=[Comment("c\x00")]), _NUL_IN.format("a comment"), id="nul-note"
        ),
        pytest.param(
            Data("s\ud800", "t"), _SURROGATE_IN.format("D800", "its source"), id="surrogate-source"
        ),
        pytest.param(
            Data("s", "t\udc00"), _SURROGATE_IN.format("DC00", "a text"), id="surrogate-target"
        ),
        pytest.param(
            Data("s", "t", comments=[Comment("é\udfff")]),
            _SURROGATE_IN.format("DFFF", "a comment"),
            id="surrogate-note",
        ),
        pytest.param(
            Data("s", "t", extensions={"k": "é\ud801"}),
            _SURROGATE_IN.format("D801", "an extension"),
            id="surrogate-extension",
        ),
        pytest.param(
            Data("s", "t", extensions={"_movra_meta": "mine"}),
            "translation-memory unit 'bad key' cannot be stored: its extension key"
            " '_movra_meta' is reserved for the memory's own entries",
            id="reserved-extension-key",
        ),
        pytest.param(
            Data("s", "t", extensions={"_movra_tag_ids": "{}"}),
            "translation-memory unit 'bad key' cannot be stored: its extension key"
            " '_movra_tag_ids' is reserved for the memory's own entries",
            id="reserved-tag-ids-key",
        ),
        pytest.param(
            Data("%s " * 20000, "t"),
            "translation-memory unit 'bad key' cannot be stored:"
            " placeholder occurrence limit 4096 exceeded",
            id="many-placeholders",
        ),
    ],
)
@pytest.mark.asyncio
async def test_an_unstorable_unit_is_refused_naming_the_unit(memory, sql, unit, message):
    await memory.setup()
    document = BaseStructure("en", "de", {"fine": Data("a", "b"), "bad key": unit})
    with pytest.raises(ValueError) as info:
        await memory.load(document, progress=False)
    assert str(info.value) == message
    assert sql("SELECT count(*) FROM translation_units") == [(0,)]


@pytest.mark.parametrize(
    ("source_locale", "target_locale", "message"),
    [
        ("en\x00", "de", "source_locale holds a NUL character; the database cannot store it"),
        (
            "en\ud800",
            "de",
            "source_locale holds a lone surrogate (U+D800 at index 2), which is not Unicode text",
        ),
        ("en", "d\x00e", "target_locale holds a NUL character; the database cannot store it"),
        (
            "en",
            "de\udc00",
            "target_locale holds a lone surrogate (U+DC00 at index 2), which is not Unicode text",
        ),
    ],
)
@pytest.mark.asyncio
async def test_an_unstorable_locale_is_refused_by_name(
    memory, sql, source_locale, target_locale, message
):
    await memory.setup()
    document = BaseStructure(source_locale, target_locale, {"a": Data("a", "b")})
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        await memory.load(document, progress=False)
    assert sql("SELECT count(*) FROM _movra_meta WHERE key LIKE 'partition:%%'") == [(0,)]


@pytest.mark.asyncio
async def test_a_full_server_disk_is_an_os_error_naming_the_load(memory, sql):
    await memory.setup()
    await memory.load(BaseStructure("en", "de", {"kept": Data("a", "b")}), progress=False)
    # The server's own error for a full disk, raised where a row would be written.
    sql(
        "CREATE FUNCTION movra_test_disk_full() RETURNS trigger LANGUAGE plpgsql AS $$"
        " BEGIN RAISE EXCEPTION 'could not extend file: No space left on device'"
        " USING ERRCODE = 'disk_full'; END $$"
    )
    sql(
        "CREATE TRIGGER movra_test_disk_full BEFORE INSERT ON translation_units"
        " FOR EACH ROW EXECUTE FUNCTION movra_test_disk_full()"
    )
    document = BaseStructure("en", "de", {"new": Data("c", "d"), "other": Data("e", "f")})
    with pytest.raises(OSError) as info:
        await memory.load(document, progress=False)
    assert info.value.errno == errno.ENOSPC
    assert info.value.strerror == (
        "translation-memory load failed: the database server has no disk space left;"
        " nothing of it was kept. Original error: could not extend file: No space left on device"
    )
    assert isinstance(info.value.__cause__, psycopg.errors.DiskFull)
    sql("DROP TRIGGER movra_test_disk_full ON translation_units")
    assert sql("SELECT unit_key FROM translation_units") == [("kept",)]
    # The memory works on.
    stats = await memory.load(document, progress=False)
    assert stats.units_written == 2
