"""Reading stored units back: one unit, bilingual and multilingual documents, child rows."""

import inspect

import psycopg
import pytest
import pytest_asyncio

from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.db import _readback
from movra.db._pool import ConnectionPool, PoolTimeout
from movra.db._readback import _allocate_multilingual_key, _source_tags, _target_tags
from movra.db.connection import WriterReaderPool, connect
from movra.db.models import UnitFetchRow
from movra.db.operations import TranslationMemory


def _doc(units, source_locale="en-US", target_locale="de"):
    return BaseStructure(source_locale, target_locale, dict(units))


async def _load(memory, units, target_locale="de", source_locale="en-US"):
    await memory.load(_doc(units, source_locale, target_locale), progress=False)


def _unopened_memory():
    pool = ConnectionPool("host=h", min_size=1, max_size=1, name="movra-reader", timeout=1)
    return TranslationMemory(WriterReaderPool(pool, pool), True)


def _tags(target=True):
    """Source and target tags of "Hi <b>there</b>"; ``target`` false leaves the target side out."""
    source_map = {"1": TieData("1", TieType.B_OPEN, order=0), "2": TieData("2", TieType.B_CLOSE)}
    target_map = {"1": TieData("1", TieType.B_OPEN), "2": TieData("2", TieType.B_CLOSE)}
    return Tags(
        source_map,
        target_map if target else {},
        [TextPart("Hi "), CodePart("1"), TextPart("there"), CodePart("2")],
        [TextPart("Hallo "), CodePart("1"), TextPart("da"), CodePart("2")] if target else [],
    )


@pytest_asyncio.fixture
async def single(database_uri):
    """A memory whose pools hold one connection each, waited for one second at most."""
    tm = await connect(database_uri, pool_size=1, min_size=1, timeout=1)
    try:
        await tm.setup()
        yield tm
    finally:
        await tm.close()


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        ("unit", (1,), {}, "unit_key must be str, not int"),
        ("unit", ("k",), {"source_locale": None}, "source_locale must be str, not NoneType"),
        ("unit", ("k",), {"target_locale": b"de"}, "target_locale must be str, not bytes"),
        ("unit", ("k",), {"include_tags": 1}, "include_tags must be bool, not int"),
        ("to_document", (), {"source_locale": 1, "target_locale": "de"}, "source_locale must be"),
        ("to_document", (), {"source_locale": "en", "target_locale": None}, "target_locale must"),
        (
            "to_document",
            (),
            {"source_locale": "en", "target_locale": "de", "include_tags": "yes"},
            "include_tags must be bool, not str",
        ),
        ("to_multilingual_document", (), {"source_locale": None}, "source_locale must be str"),
        (
            "to_multilingual_document",
            (),
            {"source_locale": "en", "target_locales": "de"},
            "target_locales must be an iterable of str, not str",
        ),
        (
            "to_multilingual_document",
            (),
            {"source_locale": "en", "include_tags": 0},
            "include_tags must be bool, not int",
        ),
    ],
)
def test_argument_types_are_checked_at_the_call(name, args, kwargs, message):
    memory = _unopened_memory()
    for operation in (getattr(memory, name), getattr(memory, name + "_sync")):
        with pytest.raises(TypeError, match=f"^{message}"):
            operation(*args, **kwargs)


def test_twins_share_their_signatures():
    for name in ("unit", "to_document", "to_multilingual_document"):
        assert inspect.signature(getattr(TranslationMemory, name)).parameters == (
            inspect.signature(getattr(TranslationMemory, name + "_sync")).parameters
        )
    unit = inspect.signature(TranslationMemory.unit).parameters
    assert unit["unit_key"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert (unit["source_locale"].default, unit["target_locale"].default) == ("", "")
    stream = inspect.signature(TranslationMemory.stream).parameters
    assert (stream["include_tags"].default, stream["batch_size"].default) == (True, 1000)


@pytest.mark.asyncio
async def test_twins_refuse_a_running_loop_before_any_database_work():
    # The pool is not open: reaching it would raise PoolClosed instead.
    memory = _unopened_memory()
    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        memory.unit_sync("k")
    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        memory.to_document_sync(source_locale="en", target_locale="de")


# ---------------------------------------------------------------------------
# One unit


@pytest.mark.asyncio
async def test_unit_takes_the_newest_row_within_the_locales(single):
    await _load(single, {"k": Data("Open", "Öffnen")}, "de")
    await _load(single, {"k": Data("Open")}, "")
    await _load(single, {"k": Data("Open", "Ouvrir")}, "fr")
    await _load(single, {"k": Data("Aperto", "Öffnen")}, "de", source_locale="it")
    cases = [
        ({}, ("Aperto", "Öffnen")),
        ({"source_locale": "en-US"}, ("Open", "Ouvrir")),
        ({"target_locale": "de"}, ("Aperto", "Öffnen")),
        ({"source_locale": "en-US", "target_locale": "de"}, ("Open", "Öffnen")),
    ]
    for kwargs, expected in cases:
        data = await single.unit("k", **kwargs)
        assert (data.source, data.target) == expected, kwargs
        assert data.targets == {}


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"source_locale": "fr"}, {"target_locale": "es"}],
    ids=["absent", "other-source", "other-target"],
)
@pytest.mark.asyncio
async def test_unit_missing_raises_the_key_and_frees_the_connection(single, kwargs):
    await _load(single, {"k": Data("Open", "Öffnen")})
    key = "k" if kwargs else "missing"
    with pytest.raises(KeyError) as raised:
        await single.unit(key, **kwargs)
    assert raised.value.args == (key,)
    # With one connection in the pool, a leaked borrowing would time out here.
    assert (await single.unit("k")).target == "Öffnen"


@pytest.mark.asyncio
async def test_unit_round_trip_and_without_tags(single):
    rich = Data(
        "Hi there",
        "Hallo da",
        tags=_tags(),
        meta=Meta(usage_count=4),
        status=TranslationStatus.REVIEWED,
        comments=[Comment("first"), Comment("second")],
        previous_context=AdjacentContext(source="Before"),
        extensions={"a": "1"},
    )
    await _load(single, {"r": rich})
    assert await single.unit("r") == rich
    bare = await single.unit("r", include_tags=False)
    assert bare.tags is None
    assert [c.context for c in bare.comments] == ["first", "second"]
    assert (bare.status, bare.meta, bare.extensions) == (rich.status, rich.meta, rich.extensions)


def test_unit_sync(database_uri):
    from movra.db.connection import connect_sync

    memory = connect_sync(database_uri, pool_size=1, min_size=1)
    try:
        memory.setup_sync()
        memory.load_sync(_doc({"k": Data("Open", "Öffnen")}), progress=False)
        assert memory.unit_sync("k").target == "Öffnen"
        document = memory.to_document_sync(source_locale="en-US", target_locale="de")
        assert list(document.data) == ["k"]
        multilingual = memory.to_multilingual_document_sync(source_locale="en-US")
        assert multilingual.data["k"].targets["de"].text == "Öffnen"
    finally:
        memory.close_sync()


# ---------------------------------------------------------------------------
# Bilingual document


@pytest.mark.asyncio
async def test_document_of_a_locale_pair(single):
    await _load(single, {"b": Data("Bee", "Biene"), "a": Data("Ant", "Ameise")}, "de")
    await _load(single, {"c": Data("Cat", "Chat")}, "fr")
    await _load(single, {"z": Data("Zed"), "y": Data("Why")}, "")
    document = await single.to_document(source_locale="en-US", target_locale="de")
    assert (document.source_locale, document.target_locale) == ("en-US", "de")
    assert [(k, d.source, d.target) for k, d in document.data.items()] == [
        ("a", "Ant", "Ameise"),
        ("b", "Bee", "Biene"),
    ]
    assert document == BaseStructure("en-US", "de", document.data)
    source_only = await single.to_document(source_locale="en-US", target_locale="")
    assert source_only.target_locale is None
    assert [(k, d.target) for k, d in source_only.data.items()] == [("y", None), ("z", None)]


@pytest.mark.asyncio
async def test_document_of_an_empty_pair_reads_no_children(single, monkeypatch):
    await _load(single, {"a": Data("Ant", "Ameise")})
    seen = []

    async def children(units, include_tags, connection):
        seen.append(len(units))
        return []

    monkeypatch.setattr(_readback, "_children_on_connection", children)
    document = await single.to_document(source_locale="en-US", target_locale="es")
    assert document == BaseStructure("en-US", "es", {}) and seen == []


async def _key_stored_twice(memory, sql):
    """Rows "Öffnen" (newer) and "Aufmachen" (older, but stored after it in the table)."""
    await _load(memory, {"k": Data("Open", "Öffnen", comments=[Comment("new")])})
    await _load(memory, {"k": Data("Open", "Aufmachen", comments=[Comment("old")])})
    # The update writes a new row version at the end of the table: a scan in
    # physical order meets the older row last.
    sql(
        "UPDATE translation_units SET updated_at = updated_at - interval '1 day'"
        " WHERE target_text = 'Aufmachen'"
    )


@pytest.mark.asyncio
async def test_document_takes_the_newest_row_of_a_key(single, sql):
    await _key_stored_twice(single, sql)
    document = await single.to_document(source_locale="en-US", target_locale="de")
    assert [(k, d.target, d.comments[0].context) for k, d in document.data.items()] == [
        ("k", "Öffnen", "new")
    ]
    assert (await single.unit("k")).target == "Öffnen"
    async with single.stream(source_locale="en-US", target_locale="de") as stream:
        assert [(k, d.target) async for k, d in stream] == [("k", "Aufmachen"), ("k", "Öffnen")]


# ---------------------------------------------------------------------------
# Multilingual document


@pytest.mark.asyncio
async def test_multilingual_unit_per_segment(single):
    note = [Comment("source note")]
    await _load(
        single,
        {
            "g": Data(
                "Hello", status=TranslationStatus.APPROVED, comments=note, extensions={"x": "1"}
            )
        },
        "",
    )
    await _load(
        single,
        {
            "g": Data("Hello", "Hallo", status=TranslationStatus.TRANSLATED),
            "n": Data("No", "Nein"),
            "z": Data("Zed"),
        },
        "de",
    )
    await _load(single, {"g": Data("Hello", "Bonjour", comments=[Comment("fr note")])}, "fr")
    document = await single.to_multilingual_document(source_locale="en-US")
    assert (document.source_locale, document.target_locale) == ("en-US", None)
    assert list(document.data) == ["g", "n", "z"]
    assert document.target_locales == ("de", "fr")
    assert document.target_languages == ("de", "fr")
    unit = document.data["g"]
    assert (unit.source, unit.target, unit.status) == ("Hello", None, TranslationStatus.APPROVED)
    assert (unit.comments, unit.extensions) == (note, {"x": "1"})
    assert unit.targets == {
        "de": TargetData(text="Hallo", status=TranslationStatus.TRANSLATED),
        "fr": TargetData(
            text="Bonjour", status=TranslationStatus.UNKNOWN, comments=[Comment("fr note")]
        ),
    }
    # No source-only row: the unit-level fields keep their defaults.
    plain = document.data["n"]
    assert (plain.status, plain.comments, plain.extensions) == (TranslationStatus.UNKNOWN, [], {})
    assert document.data["z"].targets == {"de": TargetData(text=None)}


@pytest.mark.asyncio
async def test_multilingual_split_of_a_locale_stored_twice(single):
    await _load(
        single, {"K": Data("Save", status=TranslationStatus.APPROVED, comments=[Comment("c")])}, ""
    )
    await _load(single, {"K": Data("Save", "Speichern")}, "de")
    await _load(single, {"K": Data("Save", "Sichern")}, "de")
    await _load(single, {"K": Data("Save", "Enregistrer")}, "fr")
    document = await single.to_multilingual_document(source_locale="en-US")
    assert list(document.data) == ["K", "K#2", "K#3", "K#4"]
    first = document.data["K"]
    assert first.targets == {} and first.status == TranslationStatus.APPROVED
    assert [c.context for c in first.comments] == ["c"]
    assert [
        [(locale, t.text) for locale, t in document.data[key].targets.items()]
        for key in ("K#2", "K#3", "K#4")
    ] == [[("de", "Sichern")], [("de", "Speichern")], [("fr", "Enregistrer")]]
    assert all(document.data[key].status == TranslationStatus.UNKNOWN for key in ("K#2", "K#4"))


@pytest.mark.asyncio
async def test_multilingual_keys_of_segments_sharing_a_key(single):
    await _load(
        single,
        {
            "K": Data("Alpha", "A"),
            "K#2": Data("Other", "O"),
            "L": Data("Beta", "B", next_context=AdjacentContext(source="x")),
        },
    )
    await _load(
        single,
        {"K": Data("Zulu", "Z"), "L": Data("Beta", "B2", next_context=AdjacentContext(source="y"))},
    )
    document = await single.to_multilingual_document(source_locale="en-US")
    assert [(key, unit.source, unit.targets["de"].text) for key, unit in document.data.items()] == [
        ("K", "Alpha", "A"),
        ("K#3", "Zulu", "Z"),
        ("K#2", "Other", "O"),
        ("L", "Beta", "B"),
        ("L#2", "Beta", "B2"),
    ]
    assert document.data["L#2"].next_context == AdjacentContext(source="y")


@pytest.mark.asyncio
async def test_multilingual_explicit_target_locales(single):
    await _load(single, {"g": Data("Hello", status=TranslationStatus.APPROVED)}, "")
    await _load(single, {"g": Data("Hello", "Hola")}, "es")
    await _load(single, {"g": Data("Hello", "Hallo")}, "de")
    await _load(single, {"g": Data("Hello", "Bonjour")}, "fr")
    document = await single.to_multilingual_document(
        source_locale="en-US", target_locales=iter(["fr", "xx", "de"])
    )
    unit = document.data["g"]
    assert list(unit.targets) == ["de", "fr"]
    assert unit.status == TranslationStatus.UNKNOWN
    assert document.target_locales == ("de", "fr")
    empty = await single.to_multilingual_document(source_locale="en-US", target_locales=["xx"])
    assert (empty.data, empty.target_locales, empty.target_languages) == ({}, (), ())


@pytest.mark.asyncio
async def test_multilingual_target_locales_that_cannot_be_iterated(single):
    coroutine = single.to_multilingual_document(source_locale="en-US", target_locales=5)
    with pytest.raises(TypeError, match="not iterable"):
        await coroutine


@pytest.mark.asyncio
async def test_multilingual_tags_split_by_side(single):
    await _load(single, {"t": Data("Hi there", "Hallo da", tags=_tags())}, "de")
    await _load(single, {"t": Data("Hi there", "Salut", tags=_tags(target=False))}, "fr")
    document = await single.to_multilingual_document(source_locale="en-US")
    unit = document.data["t"]
    expected = _tags()
    assert unit.tags == Tags(expected.source_tag_map, {}, expected.source_parts, [])
    assert unit.targets["de"].tags == TargetTags(expected.target_tag_map, expected.target_parts)
    assert unit.targets["fr"].tags is None
    bare = await single.to_multilingual_document(source_locale="en-US", include_tags=False)
    assert bare.data["t"].tags is None
    assert [target.tags for target in bare.data["t"].targets.values()] == [None, None]


@pytest.mark.asyncio
async def test_multilingual_target_languages(single):
    for locale in ("pt_BR", "zh-Hant-TW", "EN"):
        await _load(single, {"k": Data("Key", f"in {locale}")}, locale)
    document = await single.to_multilingual_document(source_locale="en-US")
    assert document.target_locales == ("EN", "pt_BR", "zh-Hant-TW")
    assert document.target_languages == ("en", "pt", "zh")


@pytest.mark.parametrize(
    ("keys", "reserved", "expected"),
    [
        (["K", "K", "K"], {"K"}, ["K", "K#2", "K#3"]),
        (["K", "K", "K#2"], {"K", "K#2"}, ["K", "K#3", "K#2"]),
        (["K#2", "K", "K"], {"K", "K#2"}, ["K#2", "K", "K#3"]),
        (["K", "K", "K", "K"], {"K", "K#3"}, ["K", "K#2", "K#4", "K#5"]),
        (["a", "b", "a", "b"], {"a", "b"}, ["a", "b", "a#2", "b#2"]),
    ],
)
def test_allocate_multilingual_key(keys, reserved, expected):
    used, suffixes = set(), {}
    assert [_allocate_multilingual_key(k, reserved, used, suffixes) for k in keys] == expected
    assert used == set(expected)
    assert reserved == set(reserved)


def test_multilingual_data_needs_a_row():
    with pytest.raises(IndexError, match="list index out of range"):
        _readback._multilingual_data([], [])


# ---------------------------------------------------------------------------
# Tag split


def test_tag_split_copies_containers_and_shares_records():
    tags = _tags()
    source = _source_tags(tags)
    target = _target_tags(tags)
    assert source == Tags(tags.source_tag_map, {}, tags.source_parts, [])
    assert target == TargetTags(tags.target_tag_map, tags.target_parts)
    for copy, original in [
        (source.source_tag_map, tags.source_tag_map),
        (source.source_parts, tags.source_parts),
        (target.tag_map, tags.target_tag_map),
        (target.parts, tags.target_parts),
    ]:
        assert copy is not original
        assert all(
            a is b
            for a, b in zip(
                copy.values() if isinstance(copy, dict) else copy,
                original.values() if isinstance(original, dict) else original,
                strict=True,
            )
        )
    tags.source_parts.append(TextPart("later"))
    tags.target_tag_map.clear()
    assert len(source.source_parts) == 4 and len(target.tag_map) == 2


@pytest.mark.parametrize(
    ("tags", "source", "target"),
    [
        (None, None, None),
        (Tags(), Tags(), None),
        (_tags(target=False), Tags(_tags().source_tag_map, {}, _tags().source_parts, []), None),
        (
            Tags({}, {"1": TieData("1", TieType.BR)}, [], [CodePart("1")]),
            Tags(),
            TargetTags({"1": TieData("1", TieType.BR)}, [CodePart("1")]),
        ),
        (Tags(target_parts=[TextPart("x")]), Tags(), TargetTags({}, [TextPart("x")])),
        (
            Tags(target_tag_map={"1": TieData("1", TieType.BR)}),
            Tags(),
            TargetTags({"1": TieData("1", TieType.BR)}, []),
        ),
    ],
    ids=["none", "empty", "source-only", "target-only", "parts-only", "map-only"],
)
def test_tag_split_cases(tags, source, target):
    assert _source_tags(tags) == source
    assert _target_tags(tags) == target


@pytest.mark.parametrize("split", [_source_tags, _target_tags])
def test_tag_split_refuses_other_values(split):
    with pytest.raises(TypeError, match="^tags must be Tags or None, not TargetTags$"):
        split(TargetTags())


# ---------------------------------------------------------------------------
# Child rows


class _Recording:
    """A connection that records the statements of the cursors it opens."""

    def __init__(self, connection):
        self.connection = connection
        self.statements = []

    def cursor(self, **kwargs):
        recording = self
        inner = self.connection.cursor(**kwargs)

        class Cursor:
            async def __aenter__(self):
                self.cursor = await inner.__aenter__()
                return self

            async def __aexit__(self, *exc):
                return await inner.__aexit__(*exc)

            async def execute(self, query, params):
                recording.statements.append((query.split("FROM ")[1].split()[0], params))
                return await self.cursor.execute(query, params)

            async def fetchall(self):
                return await self.cursor.fetchall()

        return Cursor()


async def _stored_rows(memory, target_locale="de"):
    async with memory._pools.reader.connection() as connection:
        async with connection.cursor(row_factory=_readback.class_row(UnitFetchRow)) as cursor:
            await cursor.execute(_readback.FETCH_UNITS_QUERY, ("en-US", target_locale))
            return await cursor.fetchall()


@pytest.mark.asyncio
async def test_children_of_units(single):
    await _load(
        single,
        {
            "r": Data("Hi there", "Hallo da", tags=_tags(), comments=[Comment("b"), Comment("a")]),
            "u": Data("Plain", "Einfach"),
        },
    )
    rich, plain = await _stored_rows(single)
    async with single._pools.reader.connection() as connection:
        recording = _Recording(connection)
        units = [rich, plain, rich]
        children = await single._children_for_units(units, True, recording)
        assert [table for table, _ in recording.statements] == [
            "unit_tags",
            "segment_parts",
            "unit_comments",
        ]
        assert recording.statements[0][1] == ([rich.id, plain.id, rich.id],)
        assert [child.unit for child in children] == units
        assert all(child.unit is unit for child, unit in zip(children, units, strict=True))
        first, second, third = children
        assert (first.tags, first.parts, first.comments) == (
            third.tags,
            third.parts,
            third.comments,
        )
        assert first.tags is third.tags and first.comments is third.comments
        assert [(t.is_source, t.tag_id) for t in first.tags] == [
            (True, "1"), (True, "2"), (False, "1"), (False, "2")
        ]  # fmt: skip
        assert [c.context for c in first.comments] == ["b", "a"]
        assert (second.tags, second.parts, second.comments) == ([], [], [])

        recording.statements.clear()
        bare = await single._children_for_units([rich], False, recording)
        assert [table for table, _ in recording.statements] == ["unit_comments"]
        assert (bare[0].tags, bare[0].parts, len(bare[0].comments)) == ([], [], 2)

        recording.statements.clear()
        assert await single._children_for_units_on_connection([], True, recording) == []
        assert [params for _, params in recording.statements] == [([],)] * 3
        # The caller's connection stays open and usable.
        await connection.execute("SELECT 1")


@pytest.mark.asyncio
async def test_children_of_no_units_borrow_nothing():
    memory = _unopened_memory()
    assert await memory._children_for_units([], True) == []
    assert await memory._children_for_units([], False, object()) == []


@pytest.mark.parametrize(
    ("units", "include_tags", "message"),
    [
        ((), True, "units must be list, not tuple"),
        ([{"id": "x"}], True, "units must hold UnitFetchRow, not dict"),
        ([], 1, "include_tags must be bool, not int"),
    ],
)
def test_children_argument_types(units, include_tags, message):
    memory = _unopened_memory()
    for operation in (memory._children_for_units, memory._children_for_units_on_connection):
        with pytest.raises(TypeError, match=f"^{message}$"):
            operation(units, include_tags, None)


@pytest.mark.asyncio
async def test_children_failure_gives_the_connection_back(single, monkeypatch):
    await _load(single, {"u": Data("Plain", "Einfach")})
    rows = await _stored_rows(single)
    failing = "SELECT * FROM nowhere WHERE unit_id = ANY(%s::uuid[])"
    monkeypatch.setattr(_readback, "FETCH_PARTS_FOR_UNITS_QUERY", failing)
    with pytest.raises(psycopg.errors.UndefinedTable):
        await single._children_for_units(rows, True)
    monkeypatch.undo()
    assert len(await single._children_for_units(rows, True)) == 1


@pytest.mark.asyncio
async def test_a_held_reader_makes_others_wait(single):
    await _load(single, {"u": Data("Plain", "Einfach")})
    async with single._pools.reader.connection():
        with pytest.raises(PoolTimeout):
            await single.unit("u")


@pytest.mark.asyncio
async def test_a_translation_under_the_empty_target_locale_is_the_unit_target(memory):
    await memory.setup()
    tags = Tags(
        {"1": TieData("1", TieType.BR)}, {"1": TieData("1", TieType.BR)}, [], [CodePart("1")]
    )
    # As a file without a target language loads: one target, under "".
    units = {"a": Data("Hello", "Hallo", tags=tags, status=TranslationStatus.TRANSLATED),
             "b": Data("Bye")}  # fmt: skip
    await _load(memory, units, target_locale="")
    await _load(memory, {"a": Data("Hello", "Bonjour")}, target_locale="fr")
    single = await memory.to_document(source_locale="en-US", target_locale="")
    assert single.data == units
    multilingual = await memory.to_multilingual_document(source_locale="en-US")
    assert multilingual.target_locales == ("fr",)
    unit = multilingual.data["a"]
    assert (unit.target, unit.status, unit.tags.target_tag_map) == (
        "Hallo",
        TranslationStatus.TRANSLATED,
        tags.target_tag_map,
    )
    assert unit.tags.target_parts == [CodePart("1")] and unit.targets["fr"].text == "Bonjour"
    assert multilingual.data["b"].target is None


@pytest.mark.asyncio
async def test_tmx_metadata_survives_a_load(single, tmp_path):
    from movra import parse
    from tests.export.test_interchange_metadata import TMX

    path = tmp_path / "in.tmx"
    path.write_text(TMX, encoding="utf-8")
    await single.load(parse.tmx(str(path), progress=False), progress=False)
    document = await single.to_document(source_locale="en", target_locale="de")
    unit = document.data["1"]
    # The unit's notes and the translation's own, none dropped.
    assert [c.context for c in unit.comments] == ["Unit note", "Source note", "Target note"]
    for key in ("tmx_props", "tmx_source_tuv", "tmx_tuv", "property.x_custom"):
        assert key in unit.extensions
