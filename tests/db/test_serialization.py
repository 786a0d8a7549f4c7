"""Units to rows and back, and the walk of a document into serialized units."""

import re

import pytest

import movra.database.serialization as public
from movra.compat import record_fields
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.db import models, serialization
from movra.db.matching import canonical_match_text
from movra.db.models import (
    CommentFetchRow,
    PartFetchRow,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)
from movra.db.serialization import (
    _data_for_target,
    deserialize_unit,
    iter_serialized_units,
    serialize_unit,
)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

META = "_movra_meta"
PRESENT = "_movra_plural_present"
PLURAL_EXT = "_movra_plural_extensions"
PREVIOUS = "_movra_previous_context"
NEXT = "_movra_next_context"
PRESENCE = "_movra_tag_original_text_presence"
TAG_IDS = "_movra_tag_ids"


def _unit(data, *args, **kwargs):
    return serialize_unit("k", data, "en", "de", *args, **kwargs).unit


# ---------------------------------------------------------------------------
# serialize_unit


@pytest.mark.parametrize("key", sorted(serialization.RESERVED_EXTENSION_KEYS))
@pytest.mark.parametrize("meta", [Meta(), Meta(max_length=3)])
def test_an_extension_under_a_reserved_key_is_refused_naming_it(key, meta):
    unit = Data("s", meta=meta, extensions={"own": "1", key: "mine"})
    with pytest.raises(ValueError) as info:
        serialization.serialize_unit("u-7", unit, "en", "de")
    assert str(info.value) == (
        f"translation-memory unit 'u-7' cannot be stored: its extension key {key!r}"
        " is reserved for the memory's own entries"
    )


def test_reserved_keys():
    assert (
        serialization.META_KEY,
        serialization.PLURAL_EXTENSIONS_KEY,
        serialization.PLURAL_PRESENT_KEY,
        serialization.PREVIOUS_CONTEXT_KEY,
        serialization.NEXT_CONTEXT_KEY,
        serialization.TAG_ORIGINAL_TEXT_PRESENCE_KEY,
    ) == (META, PLURAL_EXT, PRESENT, PREVIOUS, NEXT, PRESENCE)
    # The merge of a load replaces the same entries in the client and in the server.
    from movra.db import queries

    listed = queries._RESERVED_EXTENSIONS.removeprefix("ARRAY[").removesuffix("]")
    assert {key.strip(" '") for key in listed.split(",")} == serialization.RESERVED_EXTENSION_KEYS


def test_bare_unit_row():
    item = serialize_unit("", Data(source="Hello {name}"), "", "")
    row = item.unit
    assert UUID4.match(row.load_id) and UUID4.match(row.id) and row.load_id != row.id
    key = canonical_match_text("Hello {name}")
    assert (row.source_match_text, row.placeholder_signature) == (key.text, key.signature)
    assert row.placeholder_index_version == 3
    assert (row.unit_key, row.source_locale, row.target_locale) == ("", "", "")
    assert (row.target_text, row.status, row.usage_count) == (None, "unknown", 0)
    assert (row.plural_variant, row.plural_count, row.plural_category) == ("", None, "")
    assert (row.previous_source, row.next_source, row.project, row.domain) == ("", "", "", "")
    assert row.extensions == {}
    assert (item.tags, item.parts, item.comments) == ([], [], [])


@pytest.mark.parametrize(
    ("data", "args", "columns", "payload"),
    [
        pytest.param(
            Data("s", target="t", status=TranslationStatus.APPROVED),
            (),
            {"target_text": "t", "status": "approved"},
            {},
            id="target-and-status",
        ),
        pytest.param(
            Data("s", plural=Plural("one")),
            (),
            {"plural_variant": "one", "plural_count": None, "plural_category": ""},
            {PRESENT: True},
            id="plural-without-category",
        ),
        pytest.param(
            Data("s", plural=Plural("v", 2, PluralCategory.FEW, {"x": "y"})),
            (),
            {"plural_variant": "v", "plural_count": 2, "plural_category": "few"},
            {PRESENT: True, PLURAL_EXT: {"x": "y"}},
            id="plural-full",
        ),
        pytest.param(
            Data("s", meta=Meta()),
            (),
            {"usage_count": 0},
            {},
            id="meta-absent",
        ),
        pytest.param(
            Data("s", meta=Meta(usage_count=0)),
            (),
            {"usage_count": 0},
            {META: {"usage_count": 0}},
            id="meta-zero-is-present",
        ),
        pytest.param(
            Data("s", meta=Meta(7, "", "f", "c", "u", 0, 1, {"e": "1"})),
            (),
            {"usage_count": 7},
            {
                META: {
                    "usage_count": 7,
                    "last_used": "",
                    "first_used": "f",
                    "created": "c",
                    "updated": "u",
                    "max_length": 0,
                    "min_length": 1,
                    "extensions": {"e": "1"},
                }
            },
            id="meta-full",
        ),
        pytest.param(
            Data(
                "s",
                previous_context=AdjacentContext(source="p"),
                next_context=AdjacentContext(unit_id="", target="t", extensions={"a": "b"}),
            ),
            (),
            {"previous_source": "p", "next_source": ""},
            {NEXT: {"unit_id": "", "target": "t", "extensions": {"a": "b"}}},
            id="contexts",
        ),
        pytest.param(
            Data("s", extensions={"project": "P", "domain": "D"}),
            (),
            {"project": "P", "domain": "D"},
            {"project": "P", "domain": "D"},
            id="project-and-domain-from-extensions",
        ),
        pytest.param(
            Data("s", extensions={"project": "P", "domain": "D"}),
            ("Q", "E"),
            {"project": "Q", "domain": "E"},
            {"project": "P", "domain": "D"},
            id="arguments-win",
        ),
        pytest.param(
            Data(
                "s",
                comments=[
                    Comment("a"),
                    Comment("b", origin=Origin(system="x")),
                    Comment("c", origin=Origin(project="")),
                    Comment("d", origin=Origin(project="X")),
                ],
                extensions={"project": ""},
            ),
            (),
            {"project": ""},
            {"project": ""},
            id="first-comment-project-even-empty",
        ),
        pytest.param(
            Data("s", comments=[Comment("a"), Comment("b", origin=Origin(project="X"))]),
            (),
            {"project": "X", "domain": ""},
            {},
            id="comment-project",
        ),
    ],
)
def test_unit_rows(data, args, columns, payload):
    row = _unit(data, *args)
    for name, value in columns.items():
        assert getattr(row, name) == value, name
    assert row.extensions == payload


def test_payload_entry_order():
    tie = TieData("1", TieType.B_OPEN, original_text="")
    data = Data(
        "s",
        plural=Plural("v", extensions={"p": "1"}),
        tags=Tags(source_tag_map={"1": tie}, target_tag_map={"2": tie}),
        meta=Meta(usage_count=1),
        previous_context=AdjacentContext(unit_id="a"),
        next_context=AdjacentContext(unit_id="b"),
        extensions={"z": "1", "a": "2"},
    )
    payload = _unit(data).extensions
    assert list(payload) == ["z", "a", META, PRESENT, PLURAL_EXT, PREVIOUS, NEXT, PRESENCE, TAG_IDS]
    assert payload[PRESENCE] == {"source": ["1"], "target": ["2"]}
    # An id that is not its key is kept beside the rows, which are keyed.
    assert payload[TAG_IDS] == {"target": {"2": "1"}}


def test_tag_part_and_comment_rows():
    tags = Tags(
        source_tag_map={
            "t1": TieData("x1", TieType.B_OPEN, {"class": "c"}, "a", 1, 2, "p", "b", ""),
            "t2": TieData("t2", TieType.B_CLOSE, original_text=None, original_name=""),
        },
        target_tag_map={"t1": TieData("t1", TieType.BR, original_text="<br/>")},
        source_parts=[TextPart("A"), CodePart("t1"), TextPart("B")],
        target_parts=[CodePart("t1")],
    )
    comments = [
        Comment("plain"),
        Comment(
            "full",
            timestamp="2024",
            origin=Origin("sys", "proj", "me", {"dropped": "x"}),
            context_key="ck",
            extensions={"e": "1"},
        ),
    ]
    item = serialize_unit("k", Data("s", tags=tags, comments=comments), "en", "de")
    load_id = item.unit.load_id
    tag_rows = [
        (t.tag_id, t.tag_type, t.position, t.tag_order, t.attribute_data, t.pair_id)
        + (t.original_name, t.original_text, t.attributes, t.is_source)
        for t in item.tags
    ]
    assert tag_rows == [
        ("t1", "b.open", 1, 2, "a", "p", "b", "", {"class": "c"}, True),
        ("t2", "b.close", 0, 0, "", "", "", "", {}, True),
        ("t1", "br.standalone", 0, 0, "", "", "", "<br/>", {}, False),
    ]
    assert item.tags[0].attributes is not tags.source_tag_map["t1"].attributes
    assert [(p.is_source, p.position, p.part_type, p.value) for p in item.parts] == [
        (True, 0, "text", "A"),
        (True, 1, "code", "t1"),
        (True, 2, "text", "B"),
        (False, 0, "code", "t1"),
    ]
    assert item.unit.extensions == {
        PRESENCE: {"source": ["t1"]},
        TAG_IDS: {"source": {"t1": "x1"}},
    }

    assert [
        (c.context, c.timestamp, c.context_key, c.system, c.project, c.creator_id, c.extensions)
        for c in item.comments
    ] == [
        ("plain", "", "", "", "", "", {}),
        ("full", "2024", "ck", "sys", "proj", "me", {"e": "1"}),
    ]
    children = [*item.tags, *item.parts, *item.comments]
    assert {(c.load_id, c.source_locale) for c in children} == {(load_id, "en")}


def test_two_calls_differ_only_in_the_ids():
    data = Data("s", target="t", comments=[Comment("c")], extensions={"a": "b"})
    first, second = (serialize_unit("k", data, "en", "de") for _ in range(2))
    assert first.unit.id != second.unit.id and first.unit.load_id != second.unit.load_id
    for row in (first.unit, *first.comments):
        row.load_id = second.unit.load_id
    first.unit.id = second.unit.id
    assert first == second


class _NotText:
    pass


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: serialize_unit(1, Data("s"), "en", "de"), "unit_key must be str, not int"),
        (lambda: serialize_unit("k", "s", "en", "de"), "data must be Data, not str"),
        (lambda: serialize_unit("k", Data("s"), None, "de"), "source_locale must be str"),
        (lambda: serialize_unit("k", Data("s"), "en", "de", None), "project must be str"),
        (lambda: serialize_unit("k", Data("s"), "en", "de", "", 1), "domain must be str"),
        (lambda: _unit(Data("s", extensions={"n": 1})), "value of 'n' must be str, not int"),
        (lambda: _unit(Data("s", extensions={"n": {"x": "y"}})), "must be str, not dict"),
        (lambda: _unit(Data("s", extensions={"n": True})), "must be str, not bool"),
        (lambda: _unit(Data("s", extensions={1: "x"})), "key must be str, not int"),
        (lambda: _unit(Data("s", extensions={"project": 5})), "'project' extension"),
        (lambda: _unit(Data("s", extensions={"domain": ["d"]})), "'domain' extension"),
        (lambda: _unit(Data("s", plural=Plural("v", extensions={"a": 1}))), "must be str"),
        (lambda: _unit(Data("s", meta=Meta(extensions={"a": None}))), "must be str"),
        (lambda: _unit(Data("s", meta=Meta(usage_count=True))), "usage_count must be int"),
        (
            lambda: _unit(Data("s", next_context=AdjacentContext(extensions={"a": 1}))),
            "must be str",
        ),
        (lambda: _unit(Data("s", comments=[Comment("c", extensions={"a": 1})])), "must be str"),
        (lambda: _unit(Data("s", comments=["c"])), "a comment must be Comment, not str"),
        (
            lambda: _unit(Data("s", tags=Tags(source_tag_map={"t": "x"}))),
            "the tag 't' must be TieData, not str",
        ),
        (
            lambda: _unit(Data("s", tags=Tags(target_tag_map={2: TieData("2", TieType.BR)}))),
            "a tag map key must be str, not int",
        ),
        (
            lambda: _unit(
                Data("s", tags=Tags(source_tag_map={"t": TieData("t", TieType.BR, {"a": 1})}))
            ),
            "must be str",
        ),
        (
            lambda: _unit(Data("s", tags=Tags(source_parts=[TextPart("a"), "b"]))),
            "a segment part must be TextPart or CodePart, not str",
        ),
    ],
)
def test_serialize_type_errors(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


# ---------------------------------------------------------------------------
# iter_serialized_units


class _Items:
    """A once-only item iterator that records being closed."""

    def __init__(self, items):
        self._items = iter(items)
        self.pulled = 0
        self.closed = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.pulled += 1
        return next(self._items)

    def close(self):
        self.closed += 1


def _streamed(items, target_locale="de"):
    feed = _Items(items)
    return StreamingStructure("en", target_locale, feed), feed


def test_one_unit_per_target_in_order():
    data = Data("s", target="own", targets={"de": TargetData("d"), "fr": TargetData(None)})
    document = BaseStructure("en", "it", {"a": data, "b": Data("t", target="x")})
    rows = [item.unit for item in iter_serialized_units(document, project="P", domain="D")]
    assert [(r.unit_key, r.target_locale, r.target_text) for r in rows] == [
        ("a", "de", "d"),
        ("a", "fr", None),
        ("b", "it", "x"),
    ]
    assert {(r.source_locale, r.project, r.domain) for r in rows} == {("en", "P", "D")}


@pytest.mark.parametrize("target_locale", [None, ""])
def test_fallback_target_locale_is_empty(target_locale):
    document = BaseStructure("en", target_locale, {"a": Data("s")}, target_locales=("de",))
    assert [item.unit.target_locale for item in iter_serialized_units(document)] == [""]


def test_single_target_view():
    tie = TieData("1", TieType.B_OPEN)
    unit = Data(
        "s",
        target="own",
        plural=Plural("unit"),
        tags=Tags({"1": tie}, {"9": tie}, [CodePart("1")], [CodePart("9")]),
        meta=Meta(usage_count=4, created="c", extensions={"m": "1", "n": "2"}),
        status=TranslationStatus.TRANSLATED,
        comments=[Comment("unit")],
        previous_context=AdjacentContext(source="p"),
        extensions={"a": "1", "b": "2"},
    )
    bare = _data_for_target(unit, TargetData("t"))
    assert (bare.target, bare.targets, bare.status) == ("t", {}, TranslationStatus.TRANSLATED)
    assert bare.meta is unit.meta and bare.plural is unit.plural
    assert bare.comments == [Comment("unit")] and bare.previous_context is unit.previous_context
    assert bare.tags == Tags({"1": tie}, {}, [CodePart("1")], [])
    assert bare.tags.source_tag_map is not unit.tags.source_tag_map
    rich = _data_for_target(
        unit,
        TargetData(
            None,
            TranslationStatus.DRAFT,
            TargetTags({"2": tie}, [TextPart("x")]),
            Plural("target"),
            Meta(usage_count=0, extensions={"n": "3", "o": "4"}),
            [Comment("target")],
            {"b": "3", "c": "4"},
        ),
    )
    assert (rich.target, rich.status, rich.plural) == (
        None,
        TranslationStatus.DRAFT,
        Plural("target"),
    )
    assert rich.meta == Meta(usage_count=0, created="c", extensions={"m": "1", "n": "3", "o": "4"})
    assert rich.comments == [Comment("unit"), Comment("target")]
    assert rich.tags == Tags({"1": tie}, {"2": tie}, [CodePart("1")], [TextPart("x")])
    assert list(rich.extensions.items()) == [("a", "1"), ("b", "3"), ("c", "4")]
    assert _data_for_target(Data("s"), TargetData("t")).tags is None


def test_items_closed_only_after_the_first_pull():
    document, feed = _streamed([("a", Data("s"))])
    iter_serialized_units(document).close()
    assert (feed.pulled, feed.closed) == (0, 0)
    units = iter_serialized_units(document)
    next(units)
    units.close()
    assert (feed.pulled, feed.closed) == (1, 1)
    document, feed = _streamed([("a", Data("s")), ("b", Data("t"))])
    assert len(list(iter_serialized_units(document))) == 2
    assert feed.closed == 1
    document, feed = _streamed([])
    assert list(iter_serialized_units(document)) == [] and feed.closed == 1


@pytest.mark.parametrize(
    ("item", "message"),
    [
        (("a", "s"), "a document item must be a (str, Data) pair, not (str, str)"),
        (("a", Data("s"), 1), "a document item must be a (str, Data) pair, not tuple"),
        ((1, Data("s")), "not (int, Data)"),
        (("a", Data("s", targets={"de": "x"})), "a targets entry must be (str, TargetData)"),
        (("a", Data("s", extensions={"x": 1})), "must be str, not int"),
    ],
)
def test_bad_items_fail_and_close(item, message):
    document, feed = _streamed([("ok", Data("s")), item])
    units = iter_serialized_units(document)
    next(units)
    with pytest.raises(TypeError, match=re.escape(message)):
        next(units)
    assert feed.closed == 1


def test_targets_changed_between_requests():
    data = Data("s", targets={"de": TargetData("d"), "fr": TargetData("f")})
    document, feed = _streamed([("a", data)])
    units = iter_serialized_units(document)
    next(units)
    data.targets["it"] = TargetData("i")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        next(units)
    assert feed.closed == 1


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: iter_serialized_units({"a": Data("s")}), "document must be BaseStructure or"),
        (
            lambda: iter_serialized_units(BaseStructure("en", "de", {}), project=None),
            "project must be str, not NoneType",
        ),
        (
            lambda: iter_serialized_units(BaseStructure("en", "de", {}), domain=1),
            "domain must be str, not int",
        ),
    ],
)
def test_iteration_type_errors_at_the_call(call, message):
    with pytest.raises(TypeError, match=message):
        call()


# ---------------------------------------------------------------------------
# deserialize_unit


def _children(
    *,
    tags=(),
    parts=(),
    comments=(),
    extensions=None,
    usage_count=0,
    project="",
    domain="",
    **columns,
):
    values = dict(
        id="u",
        unit_key="k",
        source_text="s",
        target_text=None,
        source_locale="en",
        target_locale="de",
        status="new",
        previous_source="",
        next_source="",
        usage_count=usage_count,
        plural_variant="",
        plural_count=None,
        plural_category="",
        extensions={} if extensions is None else extensions,
        project=project,
        domain=domain,
    )
    values.update(columns)
    return UnitWithChildren(UnitFetchRow(**values), list(tags), list(parts), list(comments))


def _read(**kwargs):
    return deserialize_unit(_children(**kwargs))[1]


def _tag(tag_id, is_source=True, **values):
    fields = dict(tag_type="b.open", position=0, tag_order=0, attribute_data="", pair_id="")
    fields.update(original_name="", original_text="", attributes={})
    fields.update(values)
    return TagFetchRow("u", "en", tag_id, **{**fields, "is_source": is_source})


def _part(value, is_source=True, part_type="text", position=0):
    return PartFetchRow("u", "en", is_source, position, part_type, value)


def test_code_ids_come_back_from_the_payload():
    data = _read(
        tags=[_tag("t1"), _tag("t1", is_source=False)],
        parts=[_part("t1", part_type="code"), _part("t1", False, "code")],
        extensions={TAG_IDS: {"source": {"t1": "x1"}}, "a": "b"},
    )
    assert data.tags.source_tag_map["t1"].id == "x1"
    assert data.tags.target_tag_map["t1"].id == "t1"
    assert data.extensions == {"a": "b"}


def test_bare_row():
    key, data = deserialize_unit(_children())
    assert key == "k"
    assert data == Data("s", status=TranslationStatus.NEW)
    assert _read(project="P").extensions == {"project": "P"}
    assert _read(target_text="").target == ""


@pytest.mark.parametrize(
    ("payload", "usage_count", "expected"),
    [
        pytest.param({}, 0, None, id="missing"),
        pytest.param({"usage_count": 5}, 3, 3, id="column-wins"),
        pytest.param({"usage_count": 5}, 0, 5, id="payload-at-zero"),
        pytest.param({"usage_count": True}, 0, 1, id="true"),
        pytest.param({"usage_count": False}, 0, 0, id="false"),
        pytest.param({"usage_count": " -12 "}, 0, -12, id="signed-text"),
        pytest.param({"usage_count": ""}, 0, None, id="empty-text"),
        pytest.param({"usage_count": 1.5}, 0, None, id="float"),
        pytest.param({"usage_count": [1]}, 0, None, id="list"),
        pytest.param({"usage_count": None}, 0, None, id="null"),
    ],
)
def test_meta_usage_count(payload, usage_count, expected):
    assert _read(extensions={META: payload}, usage_count=usage_count).meta.usage_count == expected


def test_meta_fields():
    payload = {
        "last_used": "l",
        "first_used": None,
        "created": 5,
        "updated": False,
        "max_length": "7",
        "min_length": 2.0,
        "extensions": {"a": 1, "b": None},
    }
    assert _read(extensions={META: payload}).meta == Meta(
        None, "l", None, "5", "false", 7, None, {"a": "1", "b": ""}
    )
    assert _read(extensions={META: ["x"]}, usage_count=2).meta == Meta(usage_count=2)


@pytest.mark.parametrize("bad", ["abc", "  ", "1.5"])
@pytest.mark.parametrize("field", ["usage_count", "max_length", "min_length"])
def test_meta_integer_text_that_is_no_integer_fails(field, bad):
    with pytest.raises(ValueError, match="stored integer expected"):
        _read(extensions={META: {field: bad}}, usage_count=4)


@pytest.mark.parametrize(
    ("present", "columns", "expected"),
    [
        pytest.param(True, {}, Plural(""), id="flag"),
        pytest.param("TRUE", {}, Plural(""), id="flag-text"),
        pytest.param(1, {}, None, id="flag-integer"),
        pytest.param(..., {}, None, id="no-flag"),
        pytest.param(
            ...,
            {"plural_variant": "v", "plural_count": 2, "plural_category": "few"},
            Plural("v", 2, PluralCategory.FEW),
            id="columns-without-flag",
        ),
        pytest.param(True, {"plural_category": "Few"}, Plural(""), id="unknown-category"),
    ],
)
def test_plural(present, columns, expected):
    extensions = {} if present is ... else {PRESENT: present}
    assert _read(extensions=extensions, **columns).plural == expected
    if expected is not None:
        extended = _read(extensions={**extensions, PLURAL_EXT: {"x": 1}}, **columns).plural
        assert extended.extensions == {"x": "1"}


@pytest.mark.parametrize(
    ("column", "value", "expected"),
    [
        ("status", "translated", TranslationStatus.TRANSLATED),
        ("status", "Translated", TranslationStatus.UNKNOWN),
        ("status", "", TranslationStatus.UNKNOWN),
    ],
)
def test_status_fall_back(column, value, expected):
    assert _read(**{column: value}).status == expected


def test_tags():
    presence = {"source": ["a", 3], "target": ["b"]}
    data = _read(
        extensions={PRESENCE: presence},
        tags=[
            _tag("a", tag_type="b.open", pair_id="p", original_name="n", attributes={"k": 1}),
            _tag("z", tag_type="nonsense", position=4, tag_order=-1, original_text="<z>"),
            _tag("a", tag_type="br.standalone"),
            _tag("b", is_source=True),
            _tag("a", is_source=False),
            _tag("b", is_source=False),
        ],
        parts=[
            _part("x"),
            _part("a", part_type="code"),
            _part("y", part_type="Code"),
            _part("w", part_type=""),
            _part("missing", is_source=False, part_type="code"),
        ],
    )
    source, target = data.tags.source_tag_map, data.tags.target_tag_map
    assert list(source) == ["a", "z", "b"] and list(target) == ["a", "b"]
    assert source["a"] == TieData("a", TieType.BR, original_text="")
    assert source["z"] == TieData("z", TieType.CUSTOM_STANDALONE, {}, "", 4, -1, None, None, "<z>")
    assert source["b"].original_text is None
    assert target["a"].original_text is None and target["b"].original_text == ""
    assert data.tags.source_parts == [TextPart("x"), CodePart("a"), TextPart("y"), TextPart("w")]
    assert data.tags.target_parts == [CodePart("missing")]
    first = _read(tags=[_tag("a", pair_id="p", original_name="n", attributes={"k": 1})])
    tie = first.tags.source_tag_map["a"]
    assert (tie.pair_id, tie.original_name, tie.attributes) == ("p", "n", {"k": "1"})
    assert first.tags.source_parts == [] and first.tags.target_parts == []
    assert (
        _read(extensions={PRESENCE: {"source": "a"}}, tags=[_tag("a")])
        .tags.source_tag_map["a"]
        .original_text
        is None
    )
    only_parts = _read(parts=[_part("x")]).tags
    assert only_parts == Tags({}, {}, [TextPart("x")], [])


def test_comments():
    rows = [
        CommentFetchRow("u", "en", "c1", "", "", "", "", "", {}),
        CommentFetchRow("u", "en", "c2", "t", "ck", "", "p", "", {"a": None, "b": 2}),
        CommentFetchRow("u", "en", "c3", "", "", "s", "", "me", {}),
    ]
    assert _read(comments=rows, tags=[]).comments == [
        Comment("c1"),
        Comment("c2", "t", Origin(project="p"), "ck", {"a": "", "b": "2"}),
        Comment("c3", origin=Origin(system="s", creator_id="me")),
    ]


@pytest.mark.parametrize(
    ("source", "payload", "expected"),
    [
        pytest.param("", None, None, id="nothing"),
        pytest.param("", {"unit_id": None}, AdjacentContext(), id="payload-with-a-null"),
        pytest.param("p", None, AdjacentContext(source="p"), id="source-only"),
        pytest.param("", ["x"], None, id="payload-not-an-object"),
        pytest.param(
            "p",
            {"unit_id": "u", "target": 1, "extensions": ["x"]},
            AdjacentContext("u", "p", "1"),
            id="mistyped-extensions",
        ),
    ],
)
def test_contexts(source, payload, expected):
    extensions = {} if payload is None else {PREVIOUS: payload, NEXT: payload}
    data = _read(previous_source=source, next_source=source, extensions=extensions)
    assert data.previous_context == expected and data.next_context == expected


def test_unit_extensions():
    stored = {"t": "x", "domain": "old", "n": 3, "z": None, META: "mine", PRESENT: True}
    data = _read(extensions=stored, project="P", domain="D")
    assert list(data.extensions.items()) == [
        ("t", "x"),
        ("domain", "D"),
        ("n", "3"),
        ("z", ""),
        ("project", "P"),
    ]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: deserialize_unit("x"), "children must be UnitWithChildren, not str"),
        (
            lambda: deserialize_unit(_children(tags=[_part("x")])),
            "tags must hold TagFetchRow rows, not PartFetchRow",
        ),
        (
            lambda: deserialize_unit(_children(comments=[_tag("a")])),
            "comments must hold CommentFetchRow rows",
        ),
    ],
)
def test_deserialize_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def _fetched(item):
    """The rows the read-back would fetch for a serialized unit."""
    unit = item.unit
    row = UnitFetchRow(**{name: getattr(unit, name) for name in record_fields(UnitFetchRow)})
    tags = [
        TagFetchRow(unit.id, *(getattr(t, n) for n in record_fields(TagFetchRow)[1:]))
        for t in item.tags
    ]
    parts = [
        PartFetchRow(unit.id, *(getattr(p, n) for n in record_fields(PartFetchRow)[1:]))
        for p in item.parts
    ]
    comments = [
        CommentFetchRow(unit.id, *(getattr(c, n) for n in record_fields(CommentFetchRow)[1:]))
        for c in item.comments
    ]
    return UnitWithChildren(row, tags, parts, comments)


def test_round_trip():
    data = Data(
        source="Hello <b>{name}</b>",
        target="",
        plural=Plural("v", None, None, {"p": "1"}),
        tags=Tags(
            {"1": TieData("1", TieType.B_OPEN, {"a": "b"}, "d", 1, 1, "p1", "b", "")},
            {"1": TieData("1", TieType.B_OPEN, pair_id="p1")},
            [TextPart("Hello "), CodePart("1")],
            [CodePart("1")],
        ),
        meta=Meta(0, "l", "f", "c", "u", 10, 1, {"m": "1"}),
        status=TranslationStatus.REVIEWED,
        comments=[Comment("n", "t", Origin("s", "proj", "me"), "ck", {"e": "1"})],
        previous_context=AdjacentContext("p", "Before", "Davor", {"x": "1"}),
        next_context=AdjacentContext(source="After"),
        extensions={"project": "proj", "k": "v"},
    )
    key, back = deserialize_unit(_fetched(serialize_unit("key", data, "en", "de")))
    assert (key, back) == ("key", data)


def test_public_module():
    assert public.__all__ == [
        "CommentFetchRow",
        "CommentInsertRow",
        "JsonDict",
        "JsonScalar",
        "JsonValue",
        "PartFetchRow",
        "PartInsertRow",
        "SerializedUnit",
        "TagFetchRow",
        "TagInsertRow",
        "UnitFetchRow",
        "UnitInsertRow",
        "UnitWithChildren",
        "deserialize_unit",
        "iter_serialized_units",
        "serialize_unit",
    ]
    for name in public.__all__:
        home = serialization if name[0].islower() else models
        assert getattr(public, name) is getattr(home, name), name
    for name in ("LoadStats", "MatchRow", "MatchInput", "models", "serialization"):
        assert not hasattr(public, name), name
