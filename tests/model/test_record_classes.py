"""Every record class of the model against one table: errors, text form, equality, hashing."""

import copy
import dataclasses
import gc
import importlib
import pickle
from typing import Any, NamedTuple

import pytest

from movra.compat import Record, record_fields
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
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.parsers.interchange import NativeDocumentSnapshot
from movra.placeholders import (
    CanonicalPlaceholderText,
    PlaceholderOccurrence,
    PlaceholderProjection,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    ReformedTarget,
)
from movra.types.content import (
    ConversionDiagnostic,
    ConversionOutcome,
    ConversionReport,
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagSyntax,
)
from movra.types.match import MatchResult

MODEL_MODULES = (
    "movra.data.structure",
    "movra.data.tag_types",
    "movra.types.content",
    "movra.types.match",
    "movra.placeholders",
    "movra.parsers.interchange",
)

S = "movra.data.structure"
C = "movra.types.content"
P = "movra.placeholders"
OPT = " or None"
ANY = None  # a field that takes any object

META_TEXT = (
    "Meta(usage_count=None, last_used=None, first_used=None, created=None, updated=None, "
    "max_length=None, min_length=None, extensions={})"
)
HTML_B = (
    "NativeCode(syntax=<TagSyntax.HTML: 'html'>, name='b', namespace=None, attributes=(), "
    "payload=None, equivalent_text=None)"
)


class Case(NamedTuple):
    cls: type
    args: tuple[Any, ...]
    text: str  # repr of cls(*args)
    bare: str | None  # error of cls(); None when it builds
    extra: str  # error of one positional argument too many
    kinds: tuple[str | None, ...]  # expected kind of each field, in declared order
    other: Any  # a valid first field that makes the record unequal
    unhashable: str | None  # error of hash(); None when hashable by field values


def _missing(cls: str, *names: str) -> str:
    quoted = [repr(n) for n in names]
    if len(quoted) == 1:
        listed = quoted[0]
    elif len(quoted) == 2:
        listed = f"{quoted[0]} and {quoted[1]}"
    else:
        listed = ", ".join(quoted[:-1]) + ", and " + quoted[-1]
    plural = "s" if len(names) > 1 else ""
    return f"{cls}.__init__() missing {len(names)} required positional argument{plural}: {listed}"


CASES = [
    Case(
        Plural,
        ("many", 5, PluralCategory.MANY, {"x": "1"}),
        "Plural(variant='many', count=5, category=<PluralCategory.MANY: 'many'>, "
        "extensions={'x': '1'})",
        _missing("Plural", "variant"),
        "Plural.__init__() takes from 2 to 5 positional arguments but 6 were given",
        ("str", "int" + OPT, f"{S}.PluralCategory" + OPT, "dict"),
        "few",
        "unhashable type: 'Plural'",
    ),
    Case(
        Meta,
        (3, "a", "b", "c", "d", 10, 1, {"k": "v"}),
        "Meta(usage_count=3, last_used='a', first_used='b', created='c', updated='d', "
        "max_length=10, min_length=1, extensions={'k': 'v'})",
        None,
        "Meta.__init__() takes from 1 to 9 positional arguments but 10 were given",
        ("int" + OPT,) + ("str" + OPT,) * 4 + ("int" + OPT,) * 2 + ("dict",),
        None,
        "unhashable type: 'Meta'",
    ),
    Case(
        Origin,
        ("sys", "proj", "me", {}),
        "Origin(system='sys', project='proj', creator_id='me', extensions={})",
        None,
        "Origin.__init__() takes from 1 to 5 positional arguments but 6 were given",
        ("str" + OPT,) * 3 + ("dict",),
        "other",
        "unhashable type: 'Origin'",
    ),
    Case(
        Comment,
        ("note", "2024", Origin(), "k1", {}),
        "Comment(context='note', timestamp='2024', origin=Origin(system=None, project=None, "
        "creator_id=None, extensions={}), context_key='k1', extensions={})",
        _missing("Comment", "context"),
        "Comment.__init__() takes from 2 to 6 positional arguments but 7 were given",
        ("str", "str" + OPT, f"{S}.Origin" + OPT, "str" + OPT, "dict"),
        "other",
        "unhashable type: 'Comment'",
    ),
    Case(
        TextPart,
        ("t",),
        "TextPart(value='t')",
        _missing("TextPart", "value"),
        "TextPart.__init__() takes 2 positional arguments but 3 were given",
        ("str",),
        "u",
        "unhashable type: 'TextPart'",
    ),
    Case(
        CodePart,
        ("r",),
        "CodePart(ref='r')",
        _missing("CodePart", "ref"),
        "CodePart.__init__() takes 2 positional arguments but 3 were given",
        ("str",),
        "s",
        "unhashable type: 'CodePart'",
    ),
    Case(
        Tags,
        ({"1": TieData("1", TieType.BR)}, {}, [CodePart("1")], []),
        "Tags(source_tag_map={'1': TieData(id='1', type=<TieType.BR: 'br.standalone'>, "
        "attributes={}, attribute_data='', position=0, order=0, pair_id=None, "
        "original_name=None, original_text=None)}, target_tag_map={}, "
        "source_parts=[CodePart(ref='1')], target_parts=[])",
        None,
        "Tags.__init__() takes from 1 to 5 positional arguments but 6 were given",
        ("dict", "dict", "list", "list"),
        {},
        "unhashable type: 'Tags'",
    ),
    Case(
        TargetTags,
        ({}, [TextPart("x")]),
        "TargetTags(tag_map={}, parts=[TextPart(value='x')])",
        None,
        "TargetTags.__init__() takes from 1 to 3 positional arguments but 4 were given",
        ("dict", "list"),
        {"1": TieData("1", TieType.BR)},
        "unhashable type: 'TargetTags'",
    ),
    Case(
        TargetData,
        ("Hallo", TranslationStatus.TRANSLATED, TargetTags(), Plural("p"), Meta(), [], {}),
        "TargetData(text='Hallo', status=<TranslationStatus.TRANSLATED: 'translated'>, "
        "tags=TargetTags(tag_map={}, parts=[]), plural=Plural(variant='p', count=None, "
        f"category=None, extensions={{}}), meta={META_TEXT}, comments=[], extensions={{}})",
        None,
        "TargetData.__init__() takes from 1 to 8 positional arguments but 9 were given",
        (
            "str" + OPT,
            f"{S}.TranslationStatus",
            f"{S}.TargetTags" + OPT,
            f"{S}.Plural" + OPT,
            f"{S}.Meta",
            "list",
            "dict",
        ),
        None,
        "unhashable type: 'TargetData'",
    ),
    Case(
        AdjacentContext,
        ("u0", "prev", "vorher", {}),
        "AdjacentContext(unit_id='u0', source='prev', target='vorher', extensions={})",
        None,
        "AdjacentContext.__init__() takes from 1 to 5 positional arguments but 6 were given",
        ("str" + OPT,) * 3 + ("dict",),
        "u1",
        "unhashable type: 'AdjacentContext'",
    ),
    Case(
        Data,
        (
            "Hello",
            "Hallo",
            {"de": TargetData("Hallo")},
            None,
            None,
            Meta(),
            TranslationStatus.NEW,
            [Comment("c")],
            AdjacentContext(),
            None,
            {"e": "1"},
        ),
        "Data(source='Hello', target='Hallo', targets={'de': TargetData(text='Hallo', "
        f"status=<TranslationStatus.UNKNOWN: 'unknown'>, tags=None, plural=None, meta={META_TEXT}, "
        f"comments=[], extensions={{}})}}, plural=None, tags=None, meta={META_TEXT}, "
        "status=<TranslationStatus.NEW: 'new'>, comments=[Comment(context='c', timestamp=None, "
        "origin=None, context_key=None, extensions={})], previous_context=AdjacentContext("
        "unit_id=None, source=None, target=None, extensions={}), next_context=None, "
        "extensions={'e': '1'})",
        _missing("Data", "source"),
        "Data.__init__() takes from 2 to 12 positional arguments but 13 were given",
        (
            "str",
            "str" + OPT,
            "dict",
            f"{S}.Plural" + OPT,
            f"{S}.Tags" + OPT,
            f"{S}.Meta",
            f"{S}.TranslationStatus",
            "list",
            f"{S}.AdjacentContext" + OPT,
            f"{S}.AdjacentContext" + OPT,
            "dict",
        ),
        "Hello!",
        "unhashable type: 'Data'",
    ),
    Case(
        BaseStructure,
        ("en", "de", {}, ("de",), "0.2", "tool", "now", "en", "de", ("de",), {}),
        "BaseStructure(source_locale='en', target_locale='de', data={}, target_locales=('de',), "
        "format_version='0.2', export_origin='tool', export_timestamp='now', "
        "source_language='en', target_language='de', target_languages=('de',), extensions={})",
        _missing("BaseStructure", "source_locale", "target_locale", "data"),
        "BaseStructure.__init__() takes from 4 to 12 positional arguments but 13 were given",
        ("str", "str" + OPT, "dict", "tuple", "str", "str", "str")
        + ("str" + OPT,) * 2
        + ("tuple", "dict"),
        "fr",
        "unhashable type: 'BaseStructure'",
    ),
    Case(
        StreamingStructure,
        ("en", None, [], (), "0.1", "", "", None, None, (), {}),
        "StreamingStructure(source_locale='en', target_locale=None, items=[], target_locales=(), "
        "format_version='0.1', export_origin='', export_timestamp='', source_language=None, "
        "target_language=None, target_languages=(), extensions={})",
        _missing("StreamingStructure", "source_locale", "target_locale", "items"),
        "StreamingStructure.__init__() takes from 4 to 12 positional arguments but 13 were given",
        ("str", "str" + OPT, ANY, "tuple", "str", "str", "str")
        + ("str" + OPT,) * 2
        + ("tuple", "dict"),
        "fr",
        "unhashable type: 'StreamingStructure'",
    ),
    Case(
        ConversionStats,
        (1, 2, 3, 4, 0.5),
        "ConversionStats(units_read=1, units_written=2, input_bytes=3, output_bytes=4, "
        "seconds=0.5)",
        _missing(
            "ConversionStats",
            "units_read",
            "units_written",
            "input_bytes",
            "output_bytes",
            "seconds",
        ),
        "ConversionStats.__init__() takes 6 positional arguments but 7 were given",
        ("int",) * 4 + ("float",),
        7,
        "unhashable type: 'ConversionStats'",
    ),
    Case(
        TieData,
        ("1", TieType.B_OPEN, {"k": "v"}, "", 3, 0, "p1", "b", "<b>"),
        "TieData(id='1', type=<TieType.B_OPEN: 'b.open'>, attributes={'k': 'v'}, "
        "attribute_data='', position=3, order=0, pair_id='p1', original_name='b', "
        "original_text='<b>')",
        _missing("TieData", "id", "type"),
        "TieData.__init__() takes from 3 to 10 positional arguments but 11 were given",
        ("str", "movra.data.tag_types.TieType", "dict", "str", "int", "int") + ("str" + OPT,) * 3,
        "2",
        "unhashable type: 'TieData'",
    ),
    Case(
        TagAttribute,
        (None, "href", "x"),
        "TagAttribute(namespace=None, name='href', value='x')",
        _missing("TagAttribute", "namespace", "name", "value"),
        "TagAttribute.__init__() takes 4 positional arguments but 5 were given",
        ("str" + OPT, "str", "str"),
        "urn:x",
        None,
    ),
    Case(
        NativeCode,
        (TagSyntax.HTML, "b", None, (), None, None),
        HTML_B,
        _missing("NativeCode", "syntax", "name"),
        "NativeCode.__init__() takes from 3 to 7 positional arguments but 8 were given",
        (f"{C}.TagSyntax", "str", "str" + OPT, "tuple", "str" + OPT, "str" + OPT),
        TagSyntax.TMX_14,
        None,
    ),
    Case(
        InlineCode,
        (
            "1",
            InlineCodeKind.OPEN,
            InlineSemantic.STRONG,
            "p1",
            None,
            0,
            0,
            NativeCode(TagSyntax.HTML, "b"),
        ),
        "InlineCode(id='1', kind=<InlineCodeKind.OPEN: 'open'>, semantic=<InlineSemantic.STRONG: "
        f"'strong'>, pair_id='p1', alignment_id=None, text_offset=0, order=0, native={HTML_B})",
        _missing(
            "InlineCode",
            "id",
            "kind",
            "semantic",
            "pair_id",
            "alignment_id",
            "text_offset",
            "order",
            "native",
        ),
        "InlineCode.__init__() takes 9 positional arguments but 10 were given",
        (
            "str",
            f"{C}.InlineCodeKind",
            f"{C}.InlineSemantic",
            "str" + OPT,
            "str" + OPT,
            "int",
            "int",
            f"{C}.NativeCode",
        ),
        "2",
        None,
    ),
    Case(
        ConversionDiagnostic,
        ("1", TagSyntax.HTML, TagSyntax.XLIFF_12, ConversionOutcome.EXACT, "ok"),
        "ConversionDiagnostic(code_id='1', source_syntax=<TagSyntax.HTML: 'html'>, "
        "destination_syntax=<TagSyntax.XLIFF_12: 'xliff-1.2'>, outcome=<ConversionOutcome.EXACT: "
        "'exact'>, message='ok')",
        _missing(
            "ConversionDiagnostic",
            "code_id",
            "source_syntax",
            "destination_syntax",
            "outcome",
            "message",
        ),
        "ConversionDiagnostic.__init__() takes 6 positional arguments but 7 were given",
        ("str", f"{C}.TagSyntax", f"{C}.TagSyntax", f"{C}.ConversionOutcome", "str"),
        "2",
        None,
    ),
    Case(
        ConversionReport,
        ((),),
        "ConversionReport(diagnostics=())",
        None,
        "ConversionReport.__init__() takes from 1 to 2 positional arguments but 3 were given",
        ("tuple",),
        (None,),
        None,
    ),
    Case(
        Segment,
        ([TextPart("a")], {}),
        "Segment(parts=[TextPart(value='a')], codes={})",
        None,
        "Segment.__init__() takes from 1 to 3 positional arguments but 4 were given",
        ("list", "dict"),
        [],
        "unhashable type: 'Segment'",
    ),
    Case(
        MatchResult,
        ("u1", 0.9, "fuzzy", True, False, False, False, "x", False, True),
        "MatchResult(unit_id='u1', score=0.9, kind='fuzzy', source_equal=True, tags_equal=False, "
        "previous_equal=False, next_equal=False, translation='x', placeholders_reformed=False, "
        "can_apply=True)",
        _missing(
            "MatchResult",
            "unit_id",
            "score",
            "kind",
            "source_equal",
            "tags_equal",
            "previous_equal",
            "next_equal",
        ),
        "MatchResult.__init__() takes from 8 to 11 positional arguments but 12 were given",
        ("str", "float", "str", "bool", "bool", "bool", "bool", "str" + OPT, "bool", "bool"),
        "u2",
        "unhashable type: 'MatchResult'",
    ),
    Case(
        PlaceholderOccurrence,
        (
            PlaceholderSyntax.C_PRINTF,
            PlaceholderRole.VALUE,
            PlaceholderValueType.STRING,
            "1",
            0,
            2,
            None,
            None,
            "%s",
        ),
        "PlaceholderOccurrence(syntax=<PlaceholderSyntax.C_PRINTF: 'c-printf'>, "
        "role=<PlaceholderRole.VALUE: 'value'>, value_type=<PlaceholderValueType.STRING: "
        "'string'>, key='1', start_byte=0, end_byte=2, key_start_byte=None, key_end_byte=None, "
        "original_text='%s')",
        _missing(
            "PlaceholderOccurrence",
            "syntax",
            "role",
            "value_type",
            "key",
            "start_byte",
            "end_byte",
            "key_start_byte",
            "key_end_byte",
            "original_text",
        ),
        "PlaceholderOccurrence.__init__() takes 10 positional arguments but 11 were given",
        (
            f"{P}.PlaceholderSyntax",
            f"{P}.PlaceholderRole",
            f"{P}.PlaceholderValueType",
            "str",
            "int",
            "int",
            "int" + OPT,
            "int" + OPT,
            "str",
        ),
        PlaceholderSyntax.PYTHON_PERCENT,
        None,
    ),
    Case(
        PlaceholderProjection,
        ("{MOVRA_P1}", {}, [], "MOVRA"),
        "PlaceholderProjection(text='{MOVRA_P1}', tag_map={}, parts=[], token_prefix='MOVRA')",
        _missing("PlaceholderProjection", "text", "tag_map", "parts", "token_prefix"),
        "PlaceholderProjection.__init__() takes 5 positional arguments but 6 were given",
        ("str", "dict", "list", "str"),
        "{MOVRA_P2}",
        "unhashable type: 'dict'",
    ),
    Case(
        CanonicalPlaceholderText,
        ("x", "sig"),
        "CanonicalPlaceholderText(text='x', signature='sig')",
        _missing("CanonicalPlaceholderText", "text", "signature"),
        "CanonicalPlaceholderText.__init__() takes 3 positional arguments but 4 were given",
        ("str", "str"),
        "y",
        None,
    ),
    Case(
        ReformedTarget,
        ("x", True, "sig"),
        "ReformedTarget(text='x', changed=True, signature='sig')",
        _missing("ReformedTarget", "text", "changed", "signature"),
        "ReformedTarget.__init__() takes 4 positional arguments but 5 were given",
        ("str", "bool", "str"),
        "y",
        None,
    ),
    Case(
        NativeDocumentSnapshot,
        ("en", None, (), "0.1", "", "", None, None, (), (("k", "v"),)),
        "NativeDocumentSnapshot(source_locale='en', target_locale=None, target_locales=(), "
        "format_version='0.1', export_origin='', export_timestamp='', source_language=None, "
        "target_language=None, target_languages=(), extensions=(('k', 'v'),))",
        _missing(
            "NativeDocumentSnapshot",
            "source_locale",
            "target_locale",
            "target_locales",
            "format_version",
            "export_origin",
            "export_timestamp",
            "source_language",
            "target_language",
            "target_languages",
            "extensions",
        ),
        "NativeDocumentSnapshot.__init__() takes 11 positional arguments but 12 were given",
        ("str", "str" + OPT, "tuple", "str", "str", "str", "str" + OPT, "str" + OPT, "tuple")
        + ("tuple",),
        "fr",
        None,
    ),
]

CASE_IDS = [case.cls.__name__ for case in CASES]


class Stranger:
    """A value no field kind accepts."""


STRANGER = f"{Stranger.__module__}.{Stranger.__qualname__}"


def _frozen(case: Case) -> bool:
    # Mutable records refuse hashing by their own name.
    return case.unhashable != f"unhashable type: '{case.cls.__name__}'"


def _model_record_classes() -> set[type]:
    found = set()
    for name in MODEL_MODULES:
        for value in vars(importlib.import_module(name)).values():
            if isinstance(value, type) and issubclass(value, Record) and value.__module__ == name:
                found.add(value)
    return found


def test_the_table_covers_every_record_class_of_the_model():
    assert _model_record_classes() == {case.cls for case in CASES}


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_construction_errors(case):
    if case.bare is None:
        assert case.cls() == case.cls()
    else:
        with pytest.raises(TypeError) as info:
            case.cls()
        assert str(info.value) == case.bare
    with pytest.raises(TypeError) as info:
        case.cls(*case.args, None)
    assert str(info.value) == case.extra
    name = case.cls.__name__
    with pytest.raises(TypeError) as info:
        case.cls(*case.args, no_such_field=1)
    assert (
        str(info.value) == f"{name}.__init__() got an unexpected keyword argument 'no_such_field'"
    )
    first = record_fields(case.cls)[0]
    with pytest.raises(TypeError) as info:
        case.cls(*case.args, **{first: case.args[0]})
    assert str(info.value) == f"{name}.__init__() got multiple values for argument '{first}'"


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_every_field_checks_its_kind_at_construction_and_assignment(case):
    names = record_fields(case.cls)
    assert len(names) == len(case.kinds) == len(case.args)
    for i, (name, kind) in enumerate(zip(names, case.kinds, strict=True)):
        args = list(case.args)
        args[i] = Stranger()
        if kind is ANY:
            assert getattr(case.cls(*args), name) is args[i]
            continue
        message = f"{kind} object expected; got {STRANGER}"
        with pytest.raises(TypeError) as info:
            case.cls(*args)
        assert str(info.value) == message
        record = case.cls(*case.args)
        if _frozen(case):
            continue
        before = getattr(record, name)
        with pytest.raises(TypeError) as info:
            setattr(record, name, Stranger())
        assert str(info.value) == message
        assert getattr(record, name) is before


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_text_form(case):
    assert repr(case.cls(*case.args)) == case.text


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_equality_and_hashing(case):
    record = case.cls(*case.args)
    twin = case.cls(*case.args)
    assert record == twin and not (record != twin)
    assert record.__eq__(object()) is NotImplemented
    assert record != case.args
    if case.other is not None:
        changed = case.cls(case.other, *case.args[1:])
        assert record != changed and not (record == changed)
    if case.unhashable is None:
        values = tuple(getattr(record, name) for name in record_fields(record))
        assert hash(record) == hash(twin) == hash(values)
    else:
        with pytest.raises(TypeError) as info:
            hash(record)
        assert str(info.value) == case.unhashable


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_assignment_and_deletion_of_fields(case):
    record = case.cls(*case.args)
    first = record_fields(record)[0]
    name = case.cls.__name__
    if _frozen(case):
        with pytest.raises(dataclasses.FrozenInstanceError) as info:
            setattr(record, first, case.args[0])
        assert str(info.value) == f"cannot assign to field {first!r}"
        with pytest.raises(dataclasses.FrozenInstanceError) as info:
            delattr(record, first)
        assert str(info.value) == f"cannot delete field {first!r}"
        return
    with pytest.raises(AttributeError) as info:
        delattr(record, first)
    assert str(info.value) == f"'{name}' object attribute {first!r} cannot be deleted"
    with pytest.raises(AttributeError) as info:
        record.no_such_field = 1
    assert str(info.value) == f"'{name}' object has no attribute 'no_such_field'"
    assert getattr(record, first) is case.args[0]


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_copies_and_pickles_compare_equal(case):
    record = case.cls(*case.args)
    shallow = copy.copy(record)
    assert shallow == record and shallow is not record
    assert all(getattr(shallow, name) is getattr(record, name) for name in record_fields(record))
    assert copy.deepcopy(record) == record
    assert pickle.loads(pickle.dumps(record)) == record


@pytest.mark.parametrize("case", CASES, ids=CASE_IDS)
def test_match_arguments_are_the_fields_in_declared_order(case):
    assert case.cls.__match_args__ == record_fields(case.cls)


def test_positional_patterns_match_fields():
    match Data("Hello", "Hallo"):
        case Data("Hello", target, status=TranslationStatus.UNKNOWN):
            assert target == "Hallo"
        case _:
            pytest.fail("no match")
    match TextPart("a"):
        case CodePart(_):
            pytest.fail("matched another class")
        case TextPart(value):
            assert value == "a"


def test_fields_are_not_written_around_their_check():
    unit = Data("x")
    descriptor = vars(Data)["source"]
    with pytest.raises(AttributeError):
        descriptor.__set__(unit, 5)
    with pytest.raises(AttributeError):
        descriptor.__delete__(unit)
    with pytest.raises(TypeError):
        object.__setattr__(unit, "source", 5)
    assert unit.source == "x"
    assert descriptor.__get__(unit) == "x"


def test_deep_copy_of_a_record_that_holds_itself():
    unit = Data("x", targets={"de": TargetData("y")})
    unit.extensions["self"] = unit
    copied = copy.deepcopy(unit)
    assert copied.extensions["self"] is copied
    assert copied.targets["de"] is not unit.targets["de"]
    assert copied.targets["de"].text == "y"


def test_records_of_plain_values_are_tracked_once_they_hold_a_container():
    from movra.compat import ANY, Field, make_record

    class Sentinel:
        freed = False

        def __del__(self) -> None:
            Sentinel.freed = True

    box_class = make_record("Box", __name__, [Field("value", ANY)])
    box = box_class("text")
    assert not gc.is_tracked(box) and not gc.is_tracked(TextPart("a"))
    box.value = [box, Sentinel()]
    assert gc.is_tracked(box)
    del box
    gc.collect()
    assert Sentinel.freed, "a cycle through a record was not collected"
    assert gc.is_tracked(copy.deepcopy(box_class([1])))
    # A status is an enum member, which its class holds for good: a unit of plain
    # values is left to the reference counts.
    assert not gc.is_tracked(Data("x"))


def test_a_field_cannot_be_redefined_by_the_class_body():
    from movra.compat import STR, Field, make_record

    with pytest.raises(ValueError, match="'value' is a field of Odd"):
        make_record("Odd", __name__, [Field("value", STR)], namespace={"value": property(len)})
