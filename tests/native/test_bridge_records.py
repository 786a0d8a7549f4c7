"""Host document objects read into native unit records and built back."""

import copy
import gc
import pickle
import sys
from types import SimpleNamespace

import pytest

from movra.compat import is_record, record_fields
from movra.data import structure as s
from movra.data import tag_types as t
from movra.export_projection import prepared_target_text

FIELDS = {
    "Data": (
        "source",
        "target",
        "targets",
        "plural",
        "tags",
        "meta",
        "status",
        "comments",
        "previous_context",
        "next_context",
        "extensions",
    ),
    "TargetData": ("text", "status", "tags", "plural", "meta", "comments", "extensions"),
    "Plural": ("variant", "count", "category", "extensions"),
    "Meta": (
        "usage_count",
        "last_used",
        "first_used",
        "created",
        "updated",
        "max_length",
        "min_length",
        "extensions",
    ),
    "Comment": ("context", "timestamp", "origin", "context_key", "extensions"),
    "Origin": ("system", "project", "creator_id", "extensions"),
    "AdjacentContext": ("unit_id", "source", "target", "extensions"),
    "Tags": ("source_tag_map", "target_tag_map", "source_parts", "target_parts"),
    "TargetTags": ("tag_map", "parts"),
    "TieData": (
        "id",
        "type",
        "attributes",
        "attribute_data",
        "position",
        "order",
        "pair_id",
        "original_name",
        "original_text",
    ),
}


def duck(obj, **overrides):
    """A plain object with the same attributes as a record, some replaced."""
    values = {name: getattr(obj, name) for name in FIELDS[type(obj).__name__]}
    values.update(overrides)
    return SimpleNamespace(**values)


def tie(id_, type_, **kw):
    return t.TieData(id_, t.TieType(type_), **kw)


FULL_META = s.Meta(3, "2024-01-01", "2023-01-01", "2022-01-01", "2024-02-02", 80, 2, {"m": "1"})
COMMENT = s.Comment(
    "note", "2024-01-01T00:00:00Z", s.Origin("tms", "proj", "u1", {"o": "x"}), "ctx", {"c": "y"}
)

SOURCE_TAGS = s.Tags(
    {
        "1": tie(
            "1",
            "b.open",
            attributes={"class": "x"},
            attribute_data='class="x"',
            position=0,
            order=1,
            pair_id="p1",
        ),
        "2": tie("2", "b.close", position=5, order=2, pair_id="p1"),
    },
    {"1": tie("1", "custom.standalone", original_name="x:ph", original_text="<x:ph/>")},
    [s.TextPart("Hello "), s.CodePart("1"), s.TextPart("world"), s.CodePart("2")],
    [s.CodePart("1"), s.TextPart("Hallo")],
)
TARGET = s.TargetData(
    "Hallo",
    s.TranslationStatus.APPROVED,
    s.TargetTags({"9": tie("9", "placeholder.standalone")}, [s.TextPart("a"), s.CodePart("9")]),
    s.Plural("other", 2, s.PluralCategory.OTHER, {"p": "q"}),
    FULL_META,
    [COMMENT],
    {"t": "u"},
)

UNITS = [
    pytest.param(s.Data("only source"), id="minimal"),
    pytest.param(
        s.Data("src", "legacy target", status=s.TranslationStatus.DRAFT), id="legacy-target"
    ),
    pytest.param(s.Data("src", None, {"de": TARGET, "fr": s.TargetData("Bonjour")}), id="targets"),
    pytest.param(s.Data("src", plural=s.Plural("one", 1, s.PluralCategory.ONE)), id="plural"),
    pytest.param(s.Data("src", plural=s.Plural("v", None, None)), id="plural-without-category"),
    pytest.param(
        s.Data("src", plural=s.Plural("g", None, s.PluralCategory.GENERIC)), id="generic-category"
    ),
    pytest.param(s.Data("Hello world", tags=SOURCE_TAGS), id="tags-both-part-kinds"),
    pytest.param(s.Data("src", meta=FULL_META), id="meta"),
    pytest.param(s.Data("src", meta=s.Meta(created="")), id="meta-empty-text"),
    pytest.param(s.Data("src", comments=[COMMENT, s.Comment("bare")]), id="comments"),
    pytest.param(
        s.Data(
            "src",
            previous_context=s.AdjacentContext("u0", "before", None, {"k": "v"}),
            next_context=s.AdjacentContext(None, None, "after"),
        ),
        id="contexts",
    ),
    pytest.param(
        s.Data("src", extensions={"data_type": "html", "property.x": "1", "": "empty key"}),
        id="extensions",
    ),
    pytest.param(
        s.Data(
            "src",
            meta=s.Meta(usage_count=-1, max_length=-5, min_length=-9),
            tags=s.Tags(
                {"1": tie("1", "a.open", position=-3, order=-4)},
                {},
                [s.CodePart("missing-ref")],
                [],
            ),
        ),
        id="negative-integers-and-dangling-ref",
    ),
    pytest.param(s.Data("é ü 😀 \x00"), id="non-ascii"),
    pytest.param(
        s.Data(
            "src",
            meta=s.Meta(
                usage_count=2**63, extensions={"usage_count_raw": "0009223372036854775808"}
            ),
            targets={"de": s.TargetData("d", meta=s.Meta(usage_count=-(10**30)))},
        ),
        id="usage-counts-past-64-bits",
    ),
]


@pytest.mark.parametrize("unit", UNITS)
def test_round_trip(testkit, unit):
    back = testkit.round_trip(unit)
    assert back == unit
    assert type(back) is s.Data
    assert back is not unit
    assert back.status is unit.status


def _records_within(value):
    """Every record reachable from `value` through records, dicts and lists."""
    if is_record(value):
        yield value
        for name in record_fields(value):
            yield from _records_within(getattr(value, name))
    elif isinstance(value, dict):
        for item in value.values():
            yield from _records_within(item)
    elif isinstance(value, list):
        for item in value:
            yield from _records_within(item)


@pytest.mark.parametrize("unit", UNITS)
def test_built_records_are_those_the_classes_build(testkit, unit):
    # The codec hands its own values to the record classes unchecked: each
    # record must be the one its class builds from the same values.
    back = testkit.round_trip(unit)
    for record in _records_within(back):
        values = [getattr(record, name) for name in record_fields(record)]
        rebuilt = type(record)(*values)
        assert rebuilt == record
        assert gc.is_tracked(rebuilt) == gc.is_tracked(record)
        for name, value in zip(record_fields(record), values, strict=True):
            setattr(record, name, value)


@pytest.mark.parametrize("unit", UNITS)
def test_round_trip_of_a_lookalike_object(testkit, unit):
    assert testkit.round_trip(duck(unit)) == unit


def test_built_parts_have_the_host_types(testkit):
    back = testkit.round_trip(
        s.Data("src", None, {"de": TARGET}, tags=SOURCE_TAGS, comments=[COMMENT])
    )
    target = back.targets["de"]
    assert type(target) is s.TargetData and target.status is s.TranslationStatus.APPROVED
    assert type(target.tags) is s.TargetTags
    assert type(target.plural.category) is s.PluralCategory
    assert [type(p) for p in back.tags.source_parts] == [
        s.TextPart,
        s.CodePart,
        s.TextPart,
        s.CodePart,
    ]
    assert type(back.tags.source_tag_map["1"]) is t.TieData
    assert back.tags.source_tag_map["1"].type is t.TieType("b.open")
    assert type(back.comments[0].origin) is s.Origin
    assert type(back.meta) is s.Meta
    assert back.meta.extensions == {}
    assert isinstance(back.comments, list)


def test_plain_strings_for_enumerations(testkit):
    unit = duck(s.Data("src"), status="approved")
    assert testkit.round_trip(unit).status is s.TranslationStatus.APPROVED
    tied = duck(
        s.Data("src"),
        tags=duck(s.Tags(), source_tag_map={"1": duck(tie("1", "b.open"), type="b.open")}),
    )
    assert testkit.round_trip(tied).tags.source_tag_map["1"].type is t.TieType.B_OPEN


def test_plural_category_absent_stays_absent(testkit):
    assert testkit.plural_category_code(s.Data("x", plural=s.Plural("v"))) == 255
    assert (
        testkit.plural_category_code(
            s.Data("x", plural=s.Plural("v", category=s.PluralCategory.GENERIC))
        )
        == 0
    )


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        pytest.param(s.Meta(), s.Meta(), True, id="defaults"),
        pytest.param(s.Meta(created=""), s.Meta(), False, id="empty-text-is-not-absent"),
        pytest.param(
            s.Meta(extensions={"a": "1", "b": "2"}),
            s.Meta(extensions={"b": "2", "a": "1"}),
            False,
            id="extension-order-counts",
        ),
        pytest.param(
            FULL_META,
            s.Meta(3, "2024-01-01", "2023-01-01", "2022-01-01", "2024-02-02", 80, 2, {"m": "1"}),
            True,
            id="full",
        ),
        pytest.param(s.Meta(max_length=1), s.Meta(min_length=1), False, id="field-positions"),
    ],
)
def test_meta_equal(testkit, a, b, equal):
    assert testkit.meta_equal(s.Data("x", meta=a), s.Data("x", meta=b)) is equal


def test_default_meta(testkit):
    assert testkit.is_default_meta(s.Data("x"))
    assert not testkit.is_default_meta(s.Data("x", meta=s.Meta(extensions={"k": "v"})))


@pytest.mark.parametrize(
    ("extensions", "expected"),
    [({}, "plaintext"), ({"data_type": "html"}, "html"), ({"x": "1", "data_type": "xml"}, "xml")],
)
def test_unit_data_type(testkit, extensions, expected):
    assert testkit.unit_data_type(s.Data("x", extensions=extensions)) == expected


# ---- reading errors ----

BASE = s.Data(
    "src",
    None,
    {"de": TARGET},
    tags=SOURCE_TAGS,
    comments=[COMMENT],
    plural=s.Plural("one", 1, s.PluralCategory.ONE),
)


def _target(**kw):
    return duck(BASE, targets={"de": duck(TARGET, **kw)})


def _tie(**kw):
    return duck(
        BASE,
        tags=duck(SOURCE_TAGS, source_tag_map={"1": duck(SOURCE_TAGS.source_tag_map["1"], **kw)}),
    )


READ_ERRORS = [
    pytest.param(
        duck(BASE, source=3), TypeError, "'int' object is not an instance of 'str'", id="source-int"
    ),
    pytest.param(
        duck(BASE, source=None), TypeError, "'None' is not an instance of 'str'", id="source-none"
    ),
    pytest.param(
        duck(BASE, target=b"x"),
        TypeError,
        "'bytes' object is not an instance of 'str'",
        id="target-bytes",
    ),
    pytest.param(
        duck(BASE, targets=[("de", TARGET)]),
        ValueError,
        "targets must be a dict",
        id="targets-list",
    ),
    pytest.param(
        duck(BASE, status="Approved"),
        ValueError,
        "invalid translation status: Approved",
        id="status-capitalised",
    ),
    pytest.param(
        duck(BASE, status=None), TypeError, "'None' is not an instance of 'str'", id="status-none"
    ),
    pytest.param(
        duck(BASE, status="new\x00x"),
        ValueError,
        "invalid translation status: new\x00x",
        id="status-with-nul-kept-whole",
    ),
    pytest.param(
        duck(BASE, extensions={"k": 3}),
        TypeError,
        "'int' object is not an instance of 'str'",
        id="extension-int",
    ),
    pytest.param(
        duck(BASE, extensions={1: "v"}),
        TypeError,
        "'int' object is not an instance of 'str'",
        id="extension-key-int",
    ),
    pytest.param(
        duck(BASE, extensions=[("k", "v")]),
        ValueError,
        "extensions must be a dict",
        id="extensions-list",
    ),
    pytest.param(
        duck(BASE, plural=duck(BASE.plural, category="plural")),
        ValueError,
        "invalid plural category: plural",
        id="category-unknown",
    ),
    pytest.param(
        duck(BASE, plural=duck(BASE.plural, category="plural", variant=3)),
        ValueError,
        "invalid plural category: plural",
        id="category-before-variant",
    ),
    pytest.param(
        duck(BASE, plural=duck(BASE.plural, count="1")), TypeError, None, id="count-not-int"
    ),
    pytest.param(
        duck(BASE, tags=duck(SOURCE_TAGS, source_tag_map=None)),
        ValueError,
        "source_tag_map must be a dict",
        id="source-tag-map-none",
    ),
    pytest.param(
        duck(BASE, tags=duck(SOURCE_TAGS, target_tag_map=())),
        ValueError,
        "target_tag_map must be a dict",
        id="target-tag-map-tuple",
    ),
    pytest.param(
        duck(BASE, tags=duck(SOURCE_TAGS, source_parts=["text"])),
        ValueError,
        "segment part must be a TextPart or CodePart",
        id="part-plain-string",
    ),
    pytest.param(
        duck(BASE, tags=duck(SOURCE_TAGS, target_parts=None)), TypeError, None, id="parts-none"
    ),
    pytest.param(_tie(type="bold"), ValueError, "invalid tie type: bold", id="tie-type-unknown"),
    pytest.param(_tie(position=None), TypeError, None, id="position-none"),
    pytest.param(
        _tie(attribute_data=None),
        TypeError,
        "'None' is not an instance of 'str'",
        id="attribute-data-none",
    ),
    pytest.param(
        _tie(attributes={"a": 1}),
        TypeError,
        "'int' object is not an instance of 'str'",
        id="attribute-value-int",
    ),
    pytest.param(
        _tie(attributes=None), ValueError, "attributes must be a dict", id="attributes-none"
    ),
    pytest.param(
        _target(status="done"), ValueError, "invalid translation status: done", id="target-status"
    ),
    pytest.param(
        _target(tags=duck(TARGET.tags, tag_map=[])),
        ValueError,
        "tag_map must be a dict",
        id="target-tag-map",
    ),
    pytest.param(
        _target(extensions={"x": None}),
        TypeError,
        "'None' is not an instance of 'str'",
        id="target-extension-none",
    ),
    pytest.param(duck(BASE, meta=None), AttributeError, None, id="meta-none"),
    pytest.param(duck(BASE, comments=5), TypeError, None, id="comments-not-iterable"),
    pytest.param(
        duck(BASE, comments=[duck(COMMENT, origin=duck(COMMENT.origin, system=1))]),
        TypeError,
        "'int' object is not an instance of 'str'",
        id="origin-system",
    ),
    pytest.param(
        duck(BASE, previous_context=duck(s.AdjacentContext(), extensions=None)),
        ValueError,
        "extensions must be a dict",
        id="context-extensions",
    ),
    pytest.param(duck(BASE, source="\ud800"), UnicodeEncodeError, None, id="lone-surrogate"),
]


@pytest.mark.parametrize(("obj", "exc", "message"), READ_ERRORS)
def test_read_errors(testkit, obj, exc, message):
    with pytest.raises(exc) as info:
        testkit.extract(obj)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_missing_attribute_is_the_host_error(testkit):
    obj = duck(BASE)
    del obj.next_context
    with pytest.raises(AttributeError, match="next_context"):
        testkit.extract(obj)


def test_generator_comments_and_part_with_both_attributes(testkit):
    both = SimpleNamespace(value="text wins", ref="r")
    obj = duck(BASE, comments=(c for c in [COMMENT]), tags=duck(SOURCE_TAGS, source_parts=[both]))
    back = testkit.round_trip(obj)
    assert back.comments == [COMMENT]
    assert back.tags.source_parts == [s.TextPart("text wins")]


def test_dict_changed_during_reading(testkit):
    targets = {}

    class Sneaky:
        def __getattr__(self, name):
            if name == "text":
                targets["zz"] = TARGET
            return getattr(TARGET, name)

    targets["de"] = Sneaky()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        testkit.extract(duck(BASE, targets=targets))


def test_reading_does_not_change_the_object(testkit):
    obj = duck(BASE)
    before = dict(vars(obj))
    testkit.extract(obj)
    assert vars(obj) == before


@pytest.mark.parametrize(
    ("value", "ok"),
    [
        pytest.param(("a", "b"), ["a", "b"], id="tuple"),
        pytest.param(["a"], ["a"], id="list"),
        pytest.param([], [], id="empty"),
    ],
)
def test_string_sequence(testkit, value, ok):
    assert testkit.string_sequence(value) == ok


@pytest.mark.parametrize(
    ("value", "message"),
    [
        pytest.param("ab", None, id="str"),
        pytest.param({"a"}, "'set' object is not an instance of 'Sequence'", id="set"),
        pytest.param({"a": 1}, "'dict' object is not an instance of 'Sequence'", id="dict"),
        pytest.param(
            (x for x in "a"), "'generator' object is not an instance of 'Sequence'", id="generator"
        ),
        pytest.param(["a", None], "'None' is not an instance of 'str'", id="none-element"),
    ],
)
def test_string_sequence_errors(testkit, value, message):
    with pytest.raises(TypeError) as info:
        testkit.string_sequence(value)
    if message is not None:
        assert str(info.value) == message


def test_document_data_must_be_a_dict(testkit):
    with pytest.raises(ValueError, match="^BaseStructure.data must be a dict$"):
        testkit.document_data(SimpleNamespace(data=[("a", BASE)]))
    data = {"a": BASE}
    assert testkit.document_data(SimpleNamespace(data=data)) is data


# ---- building ----


def test_later_duplicates_replace_at_the_first_position(testkit):
    unit = testkit.build_duplicates()
    assert list(unit.targets) == ["de", "fr"]
    assert unit.targets["de"].text == "second"
    assert unit.tags.source_tag_map["x"].id == "2"
    assert list(unit.extensions.items()) == [("k", "3"), ("j", "2")]
    assert unit.status is s.TranslationStatus.UNKNOWN


def test_classes_are_looked_up_on_every_call(testkit, monkeypatch):
    built = []

    real = s.Data

    def Recorder(*args):  # noqa: N802 - stands in for the class
        built.append(args)
        return real(*args)

    unit = s.Data("b")
    assert testkit.round_trip(unit) == unit
    monkeypatch.setattr(s, "Data", Recorder)
    assert testkit.round_trip(unit) == unit
    assert built == [
        ("b", None, {}, None, None, s.Meta(), s.TranslationStatus.UNKNOWN, [], None, None, {})
    ]


def test_host_enumeration_errors_fail_the_call(testkit, monkeypatch):
    def refuse(name):
        raise ValueError(f"{name!r} is not a valid TieType")

    monkeypatch.setattr(t, "TieType", refuse)
    with pytest.raises(ValueError, match="'b.open' is not a valid TieType"):
        testkit.round_trip(s.Data("x", tags=SOURCE_TAGS))


def test_missing_model_module_fails_the_call(testkit, monkeypatch):
    monkeypatch.setitem(sys.modules, "movra.data.tag_types", None)
    with pytest.raises(ImportError):
        testkit.round_trip(s.Data("x"))


def test_missing_model_class_fails_the_call(testkit, monkeypatch):
    monkeypatch.delattr(s, "TextPart")
    with pytest.raises(AttributeError, match="TextPart"):
        testkit.round_trip(s.Data("x"))


def test_no_references_leak(testkit):
    unit = s.Data(
        "src",
        None,
        {"de": TARGET},
        tags=SOURCE_TAGS,
        comments=[COMMENT],
        plural=s.Plural("one", 1, s.PluralCategory.ONE),
    )
    bad = duck(BASE, extensions={"k": 3})
    watched = [
        unit,
        TARGET,
        COMMENT,
        s.Data,
        s.Meta,
        t.TieData,
        t.TieType,
        s.TranslationStatus.APPROVED,
        s.TranslationStatus.UNKNOWN,
        s.PluralCategory.ONE,
        bad,
    ]
    for _ in range(10):
        testkit.round_trip(unit)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        testkit.round_trip(unit)
        with pytest.raises(TypeError):
            testkit.extract(bad)
        testkit.build_duplicates()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_record_fields_are_read_from_each_instance(testkit):
    # Record fields are read from the instance at hand on every call, records
    # and look-alike objects mixed in one unit.
    unit = s.Data("first", targets={"de": TARGET}, comments=[COMMENT])
    assert testkit.round_trip(unit) == unit
    unit.source = "second"
    unit.comments = [duck(COMMENT, context="from a look-alike")]
    back = testkit.round_trip(unit)
    assert back.source == "second"
    assert back.comments == [
        s.Comment(
            "from a look-alike",
            COMMENT.timestamp,
            COMMENT.origin,
            COMMENT.context_key,
            COMMENT.extensions,
        )
    ]
    assert testkit.round_trip(duck(unit, targets={"de": duck(TARGET)})).targets == {"de": TARGET}


def _shape(value):
    """What the collector sees of `value`: records, dicts and lists, with defaults not made
    yet left out, as nested (type name, parts)."""
    kind = type(value)
    if not (is_record(value) or kind in (dict, list)):
        return kind.__name__
    return kind.__name__, sorted(
        (_shape(r) for r in gc.get_referents(value) if not isinstance(r, type)), key=repr
    )


# Units built in Python with only their non-default fields given.
PYTHON_BUILT = [
    pytest.param(lambda: s.Data("only source"), id="minimal"),
    pytest.param(
        lambda: s.Data("src", None, {"de": s.TargetData("Hallo"), "fr": s.TargetData("x")}),
        id="targets",
    ),
    pytest.param(
        lambda: s.Data(
            "src",
            targets={"de": s.TargetData("Hallo", tags=s.TargetTags(parts=[s.TextPart("Hallo")]))},
            tags=s.Tags({"1": tie("1", "a.open")}, source_parts=[s.CodePart("1")]),
        ),
        id="partial-tags",
    ),
    pytest.param(lambda: s.Data("src", plural=s.Plural("one", 1)), id="plural"),
    pytest.param(lambda: s.Data("src", meta=s.Meta(created="2020")), id="meta"),
    pytest.param(
        lambda: s.Data("src", comments=[s.Comment("c", origin=s.Origin("sys"))]), id="comments"
    ),
    pytest.param(
        lambda: s.Data("src", previous_context=s.AdjacentContext("u0"), extensions={"k": "v"}),
        id="context-and-extensions",
    ),
]


@pytest.mark.parametrize("make", PYTHON_BUILT)
def test_built_units_leave_defaults_unmade_as_the_classes_do(testkit, make):
    unit = make()
    back = testkit.round_trip(make())
    assert _shape(back) == _shape(unit)
    # reads make each default once; the unit then behaves as the one built in Python
    for name in ("meta", "comments", "extensions", "targets"):
        assert getattr(back, name) is getattr(back, name)
    assert back == unit and unit == back
    assert pickle.loads(pickle.dumps(back)) == unit
    assert copy.copy(back) == unit and copy.deepcopy(back) == unit
    assert _shape(back) == _shape(unit)


def test_unmade_defaults_of_built_units_join_the_collector_once_made(testkit):
    back = testkit.round_trip(s.Data("src", tags=s.Tags(source_parts=[s.TextPart("src")])))
    gc.collect()
    assert all(type(r) is not object for r in gc.get_referents(back))
    back.extensions["self"] = back
    assert gc.is_tracked(back)
    del back
    assert gc.collect() >= 2  # the unit and its extensions


class _Sentinel:
    freed = False

    def __del__(self) -> None:
        _Sentinel.freed = True


def _handed_extensions(unit):
    return unit.extensions


def _copied_extensions(unit):
    return copy.copy(unit).extensions


def _reduced_extensions(unit):
    return unit.__reduce__()[1][FIELDS["Data"].index("extensions")]


def _target_extensions(unit):
    return unit.targets["de"].extensions


def _tag_attributes(unit):
    return unit.tags.source_tag_map["1"].attributes


def _parts(unit):
    return unit.tags.source_parts


def _deep_copied_original(unit):
    # The memo keeps what it copied alive, the unit's own containers among them.
    memo: dict = {}
    copy.deepcopy(unit, memo)
    return next(v for v in memo[id(memo)] if isinstance(v, dict) and "k" in v)


def _set_extensions(unit):
    unit.extensions = held = {"k": "v"}
    return held


@pytest.mark.parametrize(
    "hand_out",
    [
        _handed_extensions,
        _copied_extensions,
        _reduced_extensions,
        _target_extensions,
        _tag_attributes,
        _parts,
        _deep_copied_original,
        _set_extensions,
    ],
)
def test_a_cycle_through_what_a_built_unit_hands_out_is_collected(testkit, hand_out):
    # A built unit owns its containers untracked until one leaves through a
    # read: a cycle made through it from then on must be found by the collector.
    unit = testkit.round_trip(
        s.Data(
            "src",
            targets={"de": s.TargetData("Hallo", extensions={"k": "v"})},
            tags=s.Tags(
                {"1": tie("1", "a.open", attributes={"x": "y"})},
                source_parts=[s.CodePart("1")],
            ),
            extensions={"k": "v"},
        )
    )
    gc.collect()
    assert not gc.is_tracked(unit)
    held = hand_out(unit)
    sentinel = _Sentinel()
    if isinstance(held, list):
        held.append([unit, sentinel])
    else:
        held["cycle"] = [unit, sentinel]
    _Sentinel.freed = False
    del unit, held, sentinel
    gc.collect()
    assert _Sentinel.freed, "a cycle through a built unit was not collected"


class _Capturing:
    # Keeps whatever it is compared with.
    seen: list = []

    def __eq__(self, other):
        _Capturing.seen.append(other)
        return False

    __hash__ = None


class _CapturingDict(_Capturing, dict):
    pass


class _CapturingList(_Capturing, list):
    pass


def _other_unit(field):
    made = {
        "targets": {"de": s.TargetData("Hallo", extensions={"k": "v"})},
        "meta": s.Meta(usage_count=1),
        "comments": [s.Comment("c")],
    }
    made[field] = _CapturingDict() if field == "targets" else _CapturingList()
    return s.Data("src", **made)


@pytest.mark.parametrize("field", ["targets", "comments"])
@pytest.mark.parametrize("reflected", [False, True], ids=["other-first", "unit-first"])
def test_a_cycle_through_what_a_comparison_hands_out_is_collected(testkit, field, reflected):
    # Every field made, so the comparison itself makes no default: what the
    # other side's container is compared with leaves the unit all the same.
    unit = testkit.round_trip(
        s.Data(
            "src",
            targets={"de": s.TargetData("Hallo", extensions={"k": "v"})},
            meta=s.Meta(usage_count=1),
            comments=[s.Comment("c")],
            extensions={"k": "v"},
        )
    )
    assert not gc.is_tracked(unit)
    other = _other_unit(field)
    _Capturing.seen = []
    assert (unit == other if reflected else other == unit) is False
    held = _Capturing.seen.pop()
    sentinel = _Sentinel()
    if isinstance(held, list):
        held.append([unit, sentinel])
    else:
        held["cycle"] = [unit, sentinel]
    _Sentinel.freed = False
    del unit, held, sentinel, other
    gc.collect()
    assert _Sentinel.freed, "a cycle through a compared unit was not collected"


def test_a_cycle_through_a_projected_copy_of_a_built_unit_is_collected(testkit):
    # The projection's copy of a unit it leaves unchanged shares its containers.
    from movra.parsers.projection import _unchanged_by_projection

    unit = testkit.round_trip(
        s.Data("src", targets={"de": s.TargetData("Hallo")}, extensions={"k": "v"})
    )
    assert not gc.is_tracked(unit)
    pair = _unchanged_by_projection(("a", unit))
    assert pair is not None and pair[1] is not unit
    held = pair[1].extensions
    sentinel = _Sentinel()
    held["cycle"] = [unit, sentinel]
    _Sentinel.freed = False
    del unit, held, sentinel, pair
    gc.collect()
    assert _Sentinel.freed, "a cycle through a projected unit was not collected"


def test_built_units_of_plain_values_stay_untracked_until_read(testkit):
    unit = testkit.round_trip(
        s.Data("src", targets={"de": s.TargetData("Hallo")}, extensions={"k": "v"})
    )
    assert not gc.is_tracked(unit)
    assert unit.source == "src" and unit.status is s.TranslationStatus.UNKNOWN
    assert not gc.is_tracked(unit)
    targets = unit.targets
    assert gc.is_tracked(unit) and gc.is_tracked(targets)
    # the target itself holds plain values only
    assert not gc.is_tracked(targets["de"])


def test_units_read_from_tmx_leave_defaults_unmade(tmp_path):
    from movra.importers import import_tmx

    path = tmp_path / "small.tmx"
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"'
        ' adminlang="en" datatype="plaintext" segtype="sentence" o-tmf="t" creationtool="t"'
        ' creationtoolversion="1"/><body>'
        '<tu tuid="a"><tuv xml:lang="en"><seg>Open</seg></tuv>'
        '<tuv xml:lang="de"><seg>Offnen</seg></tuv></tu>'
        "</body></tmx>",
        encoding="utf-8",
    )
    for progress in (False, True):
        unit = import_tmx(str(path), progress=progress).data["a"]
        target = unit.targets["de"]
        unmade = [unit, target]
        assert not any(isinstance(r, s.Meta | list) for o in unmade for r in gc.get_referents(o))
        expected = s.Data(unit.source, targets={"de": s.TargetData(target.text, target.status)})
        expected.status = unit.status
        expected.extensions.update(unit.extensions)
        expected.targets["de"].extensions.update(target.extensions)
        assert unit == expected and pickle.loads(pickle.dumps(unit)) == expected
        assert target.meta is target.meta and target.meta == s.Meta()


def test_short_texts_are_shared_between_built_units(testkit):
    def unit():
        ties = {"1": tie("1", "a.open", attributes={"kind": "runtime"}, original_text="%s")}
        return s.Data("a", targets={"de": s.TargetData("b")}, tags=s.Tags(ties))

    a, b = testkit.round_trip(unit()), testkit.round_trip(unit())
    assert a == b == unit()
    tie_a, tie_b = a.tags.source_tag_map["1"], b.tags.source_tag_map["1"]
    assert tie_a.attributes["kind"] is tie_b.attributes["kind"]
    assert tie_a.original_text is tie_b.original_text
    assert next(iter(a.targets)) is next(iter(b.targets))


@pytest.mark.parametrize("read", ["parse", "stream"])
def test_recurring_tag_attributes_are_each_units_own(tmp_path, read):
    import movra

    segments = [
        "%s of %d",
        "{name} and %s",
        "%s of %d",
        "Press <bpt i='1'>&lt;b&gt;</bpt>x<ept i='1'>&lt;/b&gt;</ept>",
    ]
    units = "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>{text}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{text}</seg></tuv></tu>'
        for i, text in enumerate(segments * 3)
    )
    path = tmp_path / "recurring.tmx"
    path.write_text(
        f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"'
        f' adminlang="en" datatype="plaintext" segtype="sentence" o-tmf="t" creationtool="t"'
        f' creationtoolversion="1"/><body>{units}</body></tmx>',
        encoding="utf-8",
    )

    def load():
        if read == "parse":
            return list(movra.parse.tmx(str(path), progress=False).data.values())
        return [data for _, data in movra.stream.tmx(str(path)).items]

    def ties(unit):
        maps = [
            unit.tags.source_tag_map,
            *(target.tags.tag_map for target in unit.targets.values()),
        ]
        return [tie for tag_map in maps for tie in tag_map.values()]

    first = load()
    every = [tie for unit in first for tie in ties(unit)]
    assert every and all(tie.attributes for tie in every)
    before = [dict(tie.attributes) for tie in every]
    assert len({id(tie.attributes) for tie in every}) == len(every)
    for tie in every[::2]:
        tie.attributes["changed"] = "yes"
        tie.attributes.pop(next(iter(tie.attributes)))
    assert [dict(tie.attributes) for tie in every[1::2]] == before[1::2]
    again = [dict(tie.attributes) for unit in load() for tie in ties(unit)]
    assert again == before


def _placeholder_file(tmp_path):
    segments = [
        "%s of %d",
        "{name} and %s",
        "%s of %d",
        'a <x id="1"/> <g id="2" ctype="bold">b</g>',
    ]
    units = "".join(
        f'<trans-unit id="u{i}"><source>{text}</source><target>{text}</target></trans-unit>'
        for i, text in enumerate(segments)
    )
    path = tmp_path / "placeholders.xlf"
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2"'
        ' xmlns="urn:oasis:names:tc:xliff:document:1.2"><file source-language="en"'
        f' target-language="de" original="f" datatype="plaintext"><body>{units}</body></file>'
        "</xliff>",
        encoding="utf-8",
    )
    return path


def _every_tie(unit):
    return [*unit.tags.source_tag_map.values(), *unit.tags.target_tag_map.values()]


# Each reads a unit whose tag attributes were not read yet (the built unit leaves
# them to their first read) and answers what a caller sees.
LOOKS = {
    "repr": repr,
    "pickle": lambda unit: pickle.loads(pickle.dumps(unit)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "fields": lambda unit: [
        (tie.id, tie.attributes, type(tie.attributes)) for tie in _every_tie(unit)
    ],
    "native read": None,  # the native bridge reads it back (testkit.round_trip)
    # the export's target text, read by the native module without making anything
    "target text": lambda unit: [
        prepared_target_text(unit, None, resolve_placeholders=resolve) for resolve in (True, False)
    ],
    # the projection step over a unit read: codes without placeholders take its shortcut,
    # which never meets the syntax the engine would refuse
    "projection": None,
}


@pytest.mark.parametrize("look", LOOKS)
@pytest.mark.parametrize("read", ["parse", "stream"])
def test_tag_attributes_not_read_yet_answer_as_read_ones(tmp_path, testkit, look, read):
    import movra
    from movra.parsers import projection

    path = _placeholder_file(tmp_path)

    # Codes of the file's markup keep their own attributes, placeholders get theirs.
    def load():
        if read == "parse":
            document = movra.parse.xliff(str(path), progress=False, inline_placeholders=False)
            return list(document.data.values())
        return [data for _, data in movra.stream.xliff(str(path), inline_placeholders=False).items]

    def answer(unit):
        if look == "native read":
            return testkit.round_trip(unit)
        if look == "projection":
            try:
                projected = projection.project_one(
                    ("u", unit), projection.TagSyntax.NATIVE, True, False, ("no-such-syntax",)
                )[1]
            except ValueError as error:
                return str(error)
            return projected, [dict(tie.attributes) for tie in _every_tie(projected)]
        return LOOKS[look](unit)

    fresh = [answer(unit) for unit in load()]
    read_first = load()
    for unit in read_first:
        for tie in _every_tie(unit):
            assert type(tie.attributes) is dict and tie.attributes
    assert fresh == [answer(unit) for unit in read_first]
    assert load() == read_first


def _all_ties(unit):
    """Every tag of a unit: its source's, its older target's and each target's."""
    targets = [t.tags.tag_map.values() for t in unit.targets.values() if t.tags]
    return [*_every_tie(unit), *(tie for ties in targets for tie in ties)]


def _set_item(d):
    d["changed"] = "yes"


def _update(d):
    d.update({"changed": "yes", "id": "other"})


def _delete(d):
    del d[next(iter(d))]


def _pop_all(d):
    d.clear()


# Each changes the attributes of one tag, the first thing done to it or after a read.
EDITS = {"set item": _set_item, "update": _update, "del": _delete, "clear": _pop_all}


def _load_units(path, read):
    import movra

    if read == "parse":
        document = movra.parse.xliff(str(path), progress=False, inline_placeholders=False)
        return list(document.data.values())
    return [data for _, data in movra.stream.xliff(str(path), inline_placeholders=False).items]


@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "read"])
@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("read", ["parse", "stream"])
def test_editing_one_tags_attributes_leaves_every_other_tag_alone(tmp_path, read, edit, read_first):
    path = _placeholder_file(tmp_path)
    expected = [[dict(tie.attributes) for tie in _all_ties(u)] for u in _load_units(path, read)]
    units = _load_units(path, read)
    ties = [tie for unit in units for tie in _all_ties(unit)]
    if read_first:
        assert all(isinstance(tie.attributes, dict) for tie in ties)
    # the first unit's tags recur, attribute set for attribute set, in the third
    edited = _all_ties(units[0])[0]
    EDITS[edit](edited.attributes)
    changed = dict(edited.attributes)
    assert changed != expected[0][0]
    for i, unit in enumerate(units):
        for j, tie in enumerate(_all_ties(unit)):
            if tie is not edited:
                assert tie.attributes == expected[i][j], (i, j)
    # a copy of the unit made now, and a document read later, see the edit only where made
    assert copy.deepcopy(units[0]).tags.source_tag_map[edited.id].attributes == changed
    assert pickle.loads(pickle.dumps(units[2])) == _load_units(path, read)[2]
    again = [[dict(tie.attributes) for tie in _all_ties(u)] for u in _load_units(path, read)]
    assert again == expected


@pytest.mark.parametrize("read", ["parse", "stream"])
def test_a_new_attributes_dict_set_on_an_unread_tag_is_its_own(tmp_path, read):
    path = _placeholder_file(tmp_path)
    units = _load_units(path, read)
    first, third = _all_ties(units[0])[0], _all_ties(units[2])[0]
    assert first.attributes is not third.attributes or first.attributes == {}
    mine = {"only": "here"}
    first.attributes = mine
    mine["later"] = "too"
    assert first.attributes is mine
    assert "only" not in third.attributes
    third.attributes["x"] = "y"
    assert first.attributes == {"only": "here", "later": "too"}


@pytest.mark.parametrize("look", ["copy", "deepcopy", "eq", "repr", "reduce"])
def test_reading_an_unread_tag_any_way_gives_it_a_dict_of_its_own(tmp_path, look):
    path = _placeholder_file(tmp_path)
    units = _load_units(path, "parse")
    ties = [_all_ties(units[0])[0], _all_ties(units[2])[0]]
    looks = {
        "copy": copy.copy,
        "eq": lambda tie: tie == ties[1],
        "deepcopy": copy.deepcopy,
        "repr": repr,
        "reduce": lambda tie: tie.__reduce__(),
    }
    for tie in ties:
        looks[look](tie)
    ties[0].attributes["changed"] = "yes"
    assert "changed" not in ties[1].attributes
    assert ties[0].attributes is not ties[1].attributes


def test_threads_reading_one_units_tags_at_once_see_one_dict_per_tag(tmp_path):
    import threading

    path = _placeholder_file(tmp_path)
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(20):
            units = _load_units(path, "parse")
            ties = [tie for unit in units for tie in _all_ties(unit)]
            start = threading.Barrier(6)
            seen: list[list[int]] = []

            def read_all(start=start, seen=seen, ties=ties):
                start.wait()
                seen.append([id(tie.attributes) for tie in ties])

            threads = [threading.Thread(target=read_all) for _ in range(6)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            assert all(ids == seen[0] for ids in seen)
            assert len(set(seen[0])) == len(ties)
    finally:
        sys.setswitchinterval(before)


@pytest.mark.parametrize("read", ["parse", "stream"])
def test_units_written_before_their_tags_are_read_write_as_read_ones(tmp_path, read):
    import movra

    path = _placeholder_file(tmp_path)

    def write(units, name):
        out = tmp_path / name
        document = movra.parse.xliff(str(path), progress=False, inline_placeholders=False)
        document.data.clear()
        for i, unit in enumerate(units):
            document.data[f"u{i}"] = unit
        movra.write.xliff(document, str(out))
        return out.read_bytes()

    unread = write(_load_units(path, read), "unread.xlf")
    units = _load_units(path, read)
    assert all(isinstance(tie.attributes, dict) for unit in units for tie in _all_ties(unit))
    assert unread == write(units, "read.xlf")
    # an edit to the target's opening tag reaches its markup only, not the source's
    # tag of the same attributes
    units = _load_units(path, read)
    unit = units[3]
    target_map = unit.targets["de"].tags.tag_map if unit.targets else unit.tags.target_tag_map
    target_map["c1"].attributes["ctype"] = "italic"
    edited = write(units, "edited.xlf")
    assert edited.count(b'ctype="italic"') == 1
    assert edited.count(b'ctype="bold"') == 1
    assert write(_load_units(path, read), "again.xlf") == unread


@pytest.mark.parametrize(
    ("make", "untagged"),
    [
        pytest.param(lambda: s.Data("a"), True, id="bare"),
        pytest.param(lambda: s.Data("a", targets={"de": s.TargetData("b")}), True, id="targets"),
        pytest.param(lambda: s.Data("a", tags=s.Tags()), False, id="empty-tags"),
        pytest.param(
            lambda: s.Data(
                "a", targets={"de": s.TargetData("b"), "fr": s.TargetData("c", tags=s.TargetTags())}
            ),
            False,
            id="target-tags",
        ),
        pytest.param(lambda: ("a", s.Data("a")), False, id="not-a-unit"),
        pytest.param(lambda: None, False, id="none"),
    ],
)
def test_untagged_tells_units_without_tags(make, untagged):
    from movra.parsers.projection import _unchanged_by_projection

    assert _unchanged_by_projection.untagged(make()) is untagged


def test_projected_json_units_leave_their_targets_unmade(tmp_path):
    # Counting a read's placeholders makes no empty targets for units without tags.
    from movra.importers import import_json_i18n, stream_json_i18n

    source = tmp_path / "en.json"
    source.write_text('{"a": "Open {name}", "b": "Close", "c": "<b>Save</b>"}', encoding="utf-8")
    (tmp_path / "de.json").write_text('{"a": "Offnen {name}", "b": "Zu"}', encoding="utf-8")
    target = str(tmp_path / "de.json")
    held = import_json_i18n(str(source), "en", "de", target, progress=False).data
    streamed = dict(stream_json_i18n(str(source), "en", "de", target).items)
    for units in (held, streamed):
        assert [key for key, unit in units.items() if unit.tags is not None] == ["a"]
        for unit in (units["b"], units["c"]):
            made = [r for r in gc.get_referents(unit) if isinstance(r, dict)]
            assert made == [unit.extensions]
            assert unit.targets == {}
