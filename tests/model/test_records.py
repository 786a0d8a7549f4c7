import copy
import pickle

import pytest

from movra.compat import StrEnum, is_record, record_fields, record_to_dict
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    ConversionStats,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    SegmentPart,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType

# Field names in the positional order the native codec relies on.
FIELD_ORDER = [
    (Plural, ("variant", "count", "category", "extensions")),
    (
        Meta,
        (
            "usage_count",
            "last_used",
            "first_used",
            "created",
            "updated",
            "max_length",
            "min_length",
            "extensions",
        ),
    ),
    (Origin, ("system", "project", "creator_id", "extensions")),
    (Comment, ("context", "timestamp", "origin", "context_key", "extensions")),
    (TextPart, ("value",)),
    (CodePart, ("ref",)),
    (Tags, ("source_tag_map", "target_tag_map", "source_parts", "target_parts")),
    (TargetTags, ("tag_map", "parts")),
    (TargetData, ("text", "status", "tags", "plural", "meta", "comments", "extensions")),
    (AdjacentContext, ("unit_id", "source", "target", "extensions")),
    (
        Data,
        (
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
    ),
    (
        BaseStructure,
        (
            "source_locale",
            "target_locale",
            "data",
            "target_locales",
            "format_version",
            "export_origin",
            "export_timestamp",
            "source_language",
            "target_language",
            "target_languages",
            "extensions",
        ),
    ),
    (
        StreamingStructure,
        (
            "source_locale",
            "target_locale",
            "items",
            "target_locales",
            "format_version",
            "export_origin",
            "export_timestamp",
            "source_language",
            "target_language",
            "target_languages",
            "extensions",
        ),
    ),
    (
        ConversionStats,
        ("units_read", "units_written", "input_bytes", "output_bytes", "seconds"),
    ),
]


def _full_args(cls):
    """A valid value for every field, positionally, as the native codec passes them."""
    meta = Meta(3, "a", "b", "c", "d", 10, 1, {"k": "v"})
    values = {
        Plural: ("many", 5, PluralCategory.MANY, {"x": 1}),
        Meta: (3, "a", "b", "c", "d", 10, 1, {"k": "v"}),
        Origin: ("sys", "proj", "me", {}),
        Comment: ("note", "2024", Origin(), "k1", {}),
        TextPart: ("t",),
        CodePart: ("r",),
        Tags: ({"1": TieData("1", TieType.BR)}, {}, [CodePart("1")], []),
        TargetTags: ({}, [TextPart("x")]),
        TargetData: (
            "Hallo",
            TranslationStatus.TRANSLATED,
            TargetTags(),
            Plural("p"),
            meta,
            [],
            {},
        ),
        AdjacentContext: ("u0", "prev", "vorher", {}),
        Data: (
            "Hello",
            "Hallo",
            {"de": TargetData("Hallo")},
            Plural("p"),
            Tags(),
            meta,
            TranslationStatus.NEW,
            [Comment("c")],
            AdjacentContext(),
            AdjacentContext(unit_id="n"),
            {"e": 1},
        ),
        BaseStructure: ("en", "de", {}, ("de",), "0.2", "tool", "now", "en", "de", ("de",), {}),
        StreamingStructure: ("en", None, iter(()), (), "0.1", "", "", None, None, (), {}),
        ConversionStats: (1, 2, 3, 4, 0.5),
    }
    return values[cls]


@pytest.mark.parametrize(("cls", "names"), FIELD_ORDER, ids=lambda v: getattr(v, "__name__", ""))
def test_positional_construction_fills_fields_in_declared_order(cls, names):
    args = _full_args(cls)
    assert len(args) == len(names)
    record = cls(*args)
    assert record_fields(record) == names
    assert record_fields(cls) == names
    for name, value in zip(names, args, strict=True):
        assert getattr(record, name) is value or (name == "seconds" and record.seconds == value)
    # The same record by name compares equal.
    assert cls(**dict(zip(names, args, strict=True))) == record
    assert not hasattr(record, "__dict__")


def test_unit_from_source_alone_has_every_default():
    unit = Data("Hello")
    assert unit.target is None
    assert unit.targets == {}
    assert unit.plural is None and unit.tags is None
    assert unit.meta == Meta()
    assert unit.meta.extensions == {}
    assert all(getattr(unit.meta, n) is None for n in record_fields(Meta) if n != "extensions")
    assert unit.status is TranslationStatus.UNKNOWN
    assert unit.comments == []
    assert unit.previous_context is None and unit.next_context is None
    assert unit.extensions == {}


def test_container_defaults_are_fresh_per_record():
    a, b = Data("x"), Data("x")
    assert a == b
    for name in ("meta", "targets", "comments", "extensions"):
        assert getattr(a, name) is not getattr(b, name)
    a.targets["de"] = TargetData("y")
    a.meta.extensions["k"] = "v"
    assert b.targets == {} and b.meta.extensions == {}
    assert a != b
    t1, t2 = TieData("1", TieType.B_OPEN), TieData("1", TieType.B_OPEN)
    t1.attributes["x"] = "y"
    assert t2.attributes == {}


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda unit: None, id="unread"),
        pytest.param(repr, id="repr"),
        pytest.param(lambda unit: unit == Data("x"), id="eq"),
        pytest.param(pickle.dumps, id="pickle"),
    ],
)
def test_defaults_made_on_first_read_behave_as_made_at_construction(read):
    # Container and record defaults are made when first read; every way of
    # looking at a unit sees one stable object per field.
    unit = Data("x", targets={"de": TargetData("y")})
    read(unit)

    def fields():
        return unit.meta, unit.comments, unit.extensions, unit.targets["de"].meta

    first = fields()
    assert first == (Meta(), [], {}, Meta())
    assert all(a is b for a, b in zip(first, fields(), strict=True))
    shallow = copy.copy(unit)
    assert shallow.comments is unit.comments and shallow.meta is unit.meta
    deep = copy.deepcopy(unit)
    assert deep == unit and deep.comments is not unit.comments
    unit.comments.append(Comment("note"))
    assert shallow.comments == [Comment("note")] and deep.comments == []
    assert pickle.loads(pickle.dumps(unit)) == unit


def test_defaults_not_yet_made_stay_out_of_sight():
    import gc

    unit = Data("x")
    referents = gc.get_referents(unit)
    assert all(type(r) is not object for r in referents)
    # A record made of plain fields is left to the reference counts until a
    # default that can hold a cycle is made: then the collector sees it.
    gc.collect()
    comment = Comment("c")
    assert not gc.is_tracked(comment)
    comment.extensions["self"] = comment
    assert gc.is_tracked(comment)
    del comment
    assert gc.collect() >= 2  # the comment and its extensions


def test_engine_reads_defaults_not_yet_made():
    from movra import placeholders

    unit = Data("%s files", targets={"de": TargetData("%s Dateien")})
    projected = placeholders.project_data(unit)
    assert projected.source != unit.source
    assert projected.meta == Meta() and projected.comments == [] and projected.extensions == {}
    assert projected.targets["de"].meta == Meta() and projected.targets["de"].comments == []


def test_passed_containers_are_stored_not_copied():
    targets = {}
    unit = Data("x", targets=targets)
    assert unit.targets is targets


def test_document_defaults_and_required_target_locale():
    doc = BaseStructure("en", None, {})
    assert doc.format_version == "0.1"
    assert doc.export_origin == "" and doc.export_timestamp == ""
    assert doc.target_locales == () and doc.target_languages == ()
    assert doc.source_language is None and doc.target_language is None
    assert doc.extensions == {}
    with pytest.raises(TypeError):
        BaseStructure("en", data={})
    with pytest.raises(TypeError):
        BaseStructure("en")


@pytest.mark.parametrize(
    "cls", [TargetData, Meta, Origin, AdjacentContext, Tags, TargetTags], ids=lambda c: c.__name__
)
def test_records_buildable_without_arguments(cls):
    assert cls() == cls()


@pytest.mark.parametrize(
    "cls",
    [Plural, Comment, TextPart, CodePart, Data, BaseStructure, StreamingStructure, ConversionStats],
    ids=lambda c: c.__name__,
)
def test_records_with_required_fields_refuse_no_arguments(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    ("call", "fragment"),
    [
        (lambda: TextPart("a", "b"), "positional"),
        (lambda: TextPart("a", value="b"), "multiple values"),
        (lambda: TextPart(val="a"), "unexpected keyword"),
        (lambda: Data(), "missing"),
    ],
)
def test_argument_binding_errors(call, fragment):
    with pytest.raises(TypeError, match=fragment) as info:
        call()
    # The message names the record class, not the machinery that builds it.
    assert str(info.value).startswith(("TextPart.__init__()", "Data.__init__()"))


STRUCT = "movra.data.structure"

KIND_ERRORS = [
    # (record factory, field, bad value, message)
    (lambda: Data("x"), "source", None, "str object expected; got None"),
    (lambda: Data("x"), "source", 5, "str object expected; got int"),
    (lambda: Data("x"), "target", 1.5, "str or None object expected; got float"),
    (lambda: Data("x"), "targets", [], "dict object expected; got list"),
    (lambda: Data("x"), "comments", (), "list object expected; got tuple[]"),
    (
        lambda: Data("x"),
        "meta",
        None,
        f"{STRUCT}.Meta object expected; got None",
    ),
    (
        lambda: Data("x"),
        "status",
        "new",
        f"{STRUCT}.TranslationStatus object expected; got str",
    ),
    (
        lambda: Data("x"),
        "previous_context",
        Meta(),
        f"{STRUCT}.AdjacentContext or None object expected; got {STRUCT}.Meta",
    ),
    (
        lambda: Data("x"),
        "tags",
        TargetTags(),
        f"{STRUCT}.Tags or None object expected; got {STRUCT}.TargetTags",
    ),
    (lambda: Meta(), "usage_count", "3", "int or None object expected; got str"),
    (lambda: Meta(), "usage_count", 2.0, "int or None object expected; got float"),
    (
        lambda: Plural("v"),
        "category",
        "one",
        f"{STRUCT}.PluralCategory or None object expected; got str",
    ),
    (
        lambda: BaseStructure("en", None, {}),
        "target_locales",
        ["de"],
        "tuple object expected; got list",
    ),
    (
        lambda: BaseStructure("en", None, {}),
        "format_version",
        (1, "a", None),
        "str object expected; got tuple[int, str, None]",
    ),
    (
        lambda: BaseStructure("en", None, {}),
        "export_origin",
        tuple(range(11)),
        "str object expected; got tuple[<11 items>]",
    ),
    (
        lambda: BaseStructure("en", None, {}),
        "export_origin",
        tuple(range(10)),
        "str object expected; got tuple[" + ", ".join(["int"] * 10) + "]",
    ),
    (
        lambda: BaseStructure("en", None, {}),
        "data",
        ((1, 2),),
        "dict object expected; got tuple[tuple[int, int]]",
    ),
    (
        lambda: ConversionStats(1, 2, 3, 4, 5.0),
        "seconds",
        "5",
        "float object expected; got str",
    ),
    (lambda: Comment("c"), "origin", Origin, f"{STRUCT}.Origin or None object expected; got type"),
]


@pytest.mark.parametrize(("make", "field", "value", "message"), KIND_ERRORS)
def test_wrong_kind_on_assignment_and_construction(make, field, value, message):
    record = make()
    before = getattr(record, field)
    with pytest.raises(TypeError) as info:
        setattr(record, field, value)
    assert str(info.value) == message
    assert getattr(record, field) is before
    cls = type(record)
    args = {name: getattr(record, name) for name in record_fields(cls)}
    args[field] = value
    with pytest.raises(TypeError) as info:
        cls(**args)
    assert str(info.value) == message


def test_first_bad_field_in_declared_order_is_reported():
    with pytest.raises(TypeError, match="^str or None object expected; got int$"):
        Data("x", 1, [], 2)


def test_type_name_of_host_class_is_qualified():
    class Local:
        pass

    with pytest.raises(TypeError) as info:
        TextPart(Local())
    assert str(info.value) == (f"str object expected; got {Local.__module__}.{Local.__qualname__}")


@pytest.mark.parametrize(
    ("field", "value"),
    [
        ("source", TranslationStatus.NEW),  # a text field keeps an enum member as is
        ("extensions", type("D", (dict,), {})()),  # dict subclass
        ("comments", type("L", (list,), {})()),  # list subclass
        ("target", type("S", (str,), {})("x")),  # str subclass
    ],
)
def test_container_and_text_fields_accept_subclasses(field, value):
    unit = Data("x")
    setattr(unit, field, value)
    assert getattr(unit, field) is value


@pytest.mark.parametrize("value", [True, 2**80, -1])
def test_integer_fields_take_any_int_including_bool(value):
    meta = Meta(usage_count=value)
    assert meta.usage_count is value
    tie = TieData("1", TieType.BR, position=value)
    assert tie.position is value


def test_enum_and_record_fields_take_exact_class_only():
    class OtherStatus(StrEnum):
        NEW = "new"

    with pytest.raises(TypeError):
        Data("x", status=OtherStatus.NEW)
    with pytest.raises(TypeError):
        Data("x", meta=Meta)
    unit = Data("x")
    unit.status = TranslationStatus("new")
    assert unit.status is TranslationStatus.NEW
    unit.plural = None
    assert unit.plural is None


@pytest.mark.parametrize(("given", "stored"), [(3, 3.0), (True, 1.0), (2.5, 2.5)])
def test_conversion_seconds_are_stored_as_float(given, stored):
    stats = ConversionStats(1, 1, 1, 1, given)
    assert type(stats.seconds) is float and stats.seconds == stored
    stats.seconds = given
    assert type(stats.seconds) is float


def test_seconds_too_large_for_a_float_is_an_overflow_not_a_kind_error():
    stats = ConversionStats(1, 1, 1, 1, 1.0)
    with pytest.raises(OverflowError):
        stats.seconds = 10**400
    assert stats.seconds == 1.0
    with pytest.raises(OverflowError):
        ConversionStats(1, 1, 1, 1, 10**400)


def test_deletion_is_refused_and_field_kept():
    unit = Data("x")
    with pytest.raises(
        AttributeError, match="^'Data' object attribute 'source' cannot be deleted$"
    ):
        del unit.source
    assert unit.source == "x"
    plural = Plural("v")
    with pytest.raises(
        AttributeError, match="^'Plural' object attribute 'variant' cannot be deleted$"
    ):
        del plural.variant


def test_unknown_attributes_fail():
    unit = Data("x")
    with pytest.raises(AttributeError):
        unit.nope = 1
    with pytest.raises(AttributeError):
        unit.nope  # noqa: B018
    with pytest.raises(AttributeError):
        del unit.nope


def test_records_are_unhashable():
    for record in (Data("x"), Meta(), TextPart("a"), TieData("1", TieType.BR)):
        with pytest.raises(TypeError):
            hash(record)
        with pytest.raises(TypeError):
            {record: 1}  # noqa: B018
        with pytest.raises(TypeError):
            {record}  # noqa: B018


def test_equality_is_per_class_and_by_field():
    assert TextPart("a") == TextPart("a")
    assert TextPart("a") != CodePart("a")
    assert TextPart("a") != "a"
    assert Data("x") != Data("y")
    assert Data("x", targets={"de": TargetData("a")}) == Data("x", targets={"de": TargetData("a")})
    assert Data("x", targets={"de": TargetData("a")}) != Data("x", targets={"de": TargetData("b")})


def test_host_subclasses_cannot_be_instantiated():
    class MyData(Data):
        pass

    with pytest.raises(TypeError):
        MyData("x")

    class Sneaky(TextPart):
        def __new__(cls, *args):
            return object.__new__(cls)

    with pytest.raises(TypeError):
        Sneaky("x")


def test_streaming_items_accept_any_object():
    pairs = [("u1", Data("a"))]
    doc = StreamingStructure("en", None, pairs)
    assert list(doc.items) == list(doc.items) == pairs
    lazy = StreamingStructure("en", None, iter(pairs))
    assert list(lazy.items) == pairs and list(lazy.items) == []
    assert StreamingStructure("en", None, 42).items == 42


def test_text_form_lists_fields_in_order():
    assert repr(TextPart("a")) == "TextPart(value='a')"
    assert repr(Plural("v", 2)) == "Plural(variant='v', count=2, category=None, extensions={})"
    looped = Data("x")
    looped.extensions["self"] = looped
    assert "..." in repr(looped)


def test_segment_part_names_both_part_kinds():
    assert isinstance(TextPart("a"), SegmentPart)
    assert isinstance(CodePart("a"), SegmentPart)
    assert not isinstance("a", SegmentPart)


def test_record_to_dict_recurses_and_keeps_enum_members():
    tie = TieData("1", TieType.B_OPEN, {"k": "v"})
    unit = Data(
        "Hi",
        targets={"de": TargetData("Hallo", TranslationStatus.APPROVED)},
        tags=Tags(source_tag_map={"1": tie}, source_parts=[CodePart("1"), TextPart("Hi")]),
        comments=[Comment("c", origin=Origin(system="s"))],
    )
    out = record_to_dict(unit)
    assert list(out) == list(record_fields(Data))
    assert out["targets"]["de"]["status"] is TranslationStatus.APPROVED
    assert out["targets"]["de"]["meta"]["extensions"] == {}
    assert out["tags"]["source_tag_map"]["1"]["type"] is TieType.B_OPEN
    assert out["tags"]["source_parts"] == [{"ref": "1"}, {"value": "Hi"}]
    assert out["comments"][0]["origin"]["system"] == "s"
    assert is_record(unit) and not is_record(Data) and not is_record({})
    with pytest.raises(TypeError):
        record_to_dict({"a": 1})


def test_copy_and_pickle_round_trip():
    unit = Data("x", targets={"de": TargetData("y")}, status=TranslationStatus.DRAFT)
    assert copy.deepcopy(unit) == unit
    assert copy.deepcopy(unit).targets is not unit.targets
    assert pickle.loads(pickle.dumps(unit)) == unit


def test_declared_records_reject_unsupported_layouts():
    from movra.compat import field, record

    with pytest.raises(TypeError, match="unsupported field annotation"):

        @record
        class Bad:
            value: set[str]

    with pytest.raises(ValueError, match="required field"):

        @record
        class Misordered:
            a: str = ""
            b: str

    with pytest.raises(ValueError, match="mutable default"):

        @record
        class Shared:
            items: list[str] = []

    @record
    class Fine:
        a: str
        b: list[str] = field(default_factory=list)

    assert Fine("x") == Fine("x", []) and Fine("x").b is not Fine("x").b


def test_a_record_class_extends_one_record_class():
    from movra.compat import field, record

    @record(frozen=True)
    class Base:
        a: str
        b: float = 1.0

        def twice(self) -> float:
            return self.b * 2

    @record(frozen=True)
    class Extended(Base):
        c: list[str] = field(default_factory=list)
        d: bool = False

    assert record_fields(Extended) == ("a", "b", "c", "d")
    made = Extended("x", 2, ["y"], d=True)
    assert isinstance(made, Base) and made.twice() == 4.0 and made.b.__class__ is float
    assert (made.a, made.c, made.d) == ("x", ["y"], True)
    assert Extended("x").c is not Extended("x").c
    assert Extended("x") == Extended("x") and Extended("x") != Base("x")
    assert copy.deepcopy(made) == made
    with pytest.raises(TypeError, match="bool object expected"):
        Extended("x", d=1)
    with pytest.raises(TypeError):
        Extended(3)
    with pytest.raises(AttributeError):
        made.a = "z"  # type: ignore[misc]

    class Plain(Extended):
        pass

    with pytest.raises(TypeError, match="extends a sealed record class"):
        Plain("x")
    with pytest.raises(ValueError, match="duplicate field"):

        @record(frozen=True)
        class Again(Base):
            a: str = ""

    with pytest.raises(ValueError, match="both be frozen or neither"):

        @record
        class Thawed(Base):
            e: int = 0

    with pytest.raises(ValueError, match="required field"):

        @record(frozen=True)
        class Required(Base):
            e: int


@pytest.mark.parametrize(
    "name", ["class", "not an identifier", "_cls", "isinstance", "_L0", "_F12"]
)
def test_field_names_that_would_break_the_constructor_are_refused(name):
    from movra.compat import STR, Field, make_record

    with pytest.raises(ValueError, match="cannot be used"):
        make_record("Odd", __name__, [Field(name, STR)])


def test_builtin_names_remain_usable_as_fields():
    # TieData has "id" and "type"; a record may shadow other builtins too.
    from movra.compat import INT, STR, Field, make_record

    cls = make_record("Named", __name__, [Field("type", STR), Field("len", INT), Field("str", STR)])
    assert cls("a", 1, "b").len == 1
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        cls("a", 1, 2)
