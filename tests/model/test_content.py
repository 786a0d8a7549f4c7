import dataclasses

import pytest

from movra.data.structure import CodePart, TextPart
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
    TagIntegrityError,
    TagSyntax,
)

K = InlineCodeKind


def code(id="c", kind=K.STANDALONE, pair_id=None, equiv=None, payload=None, name="x"):
    native = NativeCode(TagSyntax.HTML, name, payload=payload, equivalent_text=equiv)
    return InlineCode(id, kind, InlineSemantic.GENERIC, pair_id, None, 0, 0, native)


def test_frozen_records_refuse_assignment_and_hash_by_value():
    a = NativeCode(TagSyntax.TMX_14, "bpt", attributes=(TagAttribute(None, "i", "1"),))
    b = NativeCode(TagSyntax.TMX_14, "bpt", attributes=(TagAttribute(None, "i", "1"),))
    assert a == b and hash(a) == hash(b)
    assert len({a, b, code(), code()}) == 2
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "ept"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del a.name
    assert a.name == "bpt"
    assert NativeCode(TagSyntax.TMX_14, "bpt") != NativeCode(TagSyntax.XLIFF_12, "bpt")


def test_native_code_defaults():
    native = NativeCode(TagSyntax.IDML, "CharacterStyleRange")
    assert (native.namespace, native.attributes, native.payload, native.equivalent_text) == (
        None,
        (),
        None,
        None,
    )


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: NativeCode("html", "b"), "movra.types.content.TagSyntax object expected; got str"),
        (
            lambda: NativeCode(TagSyntax.HTML, "b", attributes=[]),
            "tuple object expected; got list",
        ),
        (lambda: TagAttribute(1, "n", "v"), "str or None object expected; got int"),
        (
            lambda: InlineCode("1", K.OPEN, InlineSemantic.LINK, None, None, "0", 0, code().native),
            "int object expected; got str",
        ),
        (
            lambda: InlineCode("1", K.OPEN, InlineSemantic.LINK, None, None, 0, 0, None),
            "movra.types.content.NativeCode object expected; got None",
        ),
        (lambda: ConversionReport([]), "tuple object expected; got list"),
        (lambda: Segment(()), "list object expected; got tuple[]"),
        (lambda: Segment([], []), "dict object expected; got list"),
    ],
)
def test_field_kinds_are_checked(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


def test_inline_code_has_no_defaults():
    with pytest.raises(TypeError):
        InlineCode("1", K.OPEN, InlineSemantic.LINK, None, None, 0, 0)


def test_segment_is_mutable_and_unhashable():
    seg = Segment()
    assert Segment() is not seg and seg.parts is not Segment().parts
    seg.parts.append(TextPart("a"))
    seg.codes = {}
    with pytest.raises(TypeError):
        seg.parts = None
    with pytest.raises(TypeError):
        {seg}  # noqa: B018
    assert seg == Segment([TextPart("a")])


def test_report_is_exact_only_when_empty():
    assert ConversionReport().is_exact is True
    diag = ConversionDiagnostic(
        "1", TagSyntax.HTML, TagSyntax.DOCX, ConversionOutcome.EXACT, "kept"
    )
    assert ConversionReport((diag,)).is_exact is False
    with pytest.raises(AttributeError):
        ConversionReport().is_exact = True


@pytest.mark.parametrize(
    ("equiv", "expected"),
    [("x", "AxB"), (None, "AB"), ("", "AB")],
)
def test_plain_text_uses_equivalent_text(equiv, expected):
    seg = Segment(
        [TextPart("A"), CodePart("b1"), TextPart("B"), CodePart("missing")],
        {"b1": code("b1", equiv=equiv)},
    )
    assert seg.plain_text == expected


def test_empty_segment():
    assert Segment().plain_text == ""
    Segment().validate()


VALIDATION = [
    # parts, codes, message (None: valid)
    ([CodePart("a"), CodePart("a")], {"a": code()}, "Inline code 'a' is referenced more than once"),
    ([CodePart("z"), CodePart("z")], {}, "Inline code reference 'z' is dangling"),
    ([CodePart("it's")], {}, 'Inline code reference "it\'s" is dangling'),
    (
        [TextPart("t")],
        {"c2": code(), "c1": code()},
        "Inline codes are not referenced by parts: c1, c2",
    ),
    ([CodePart("d")], {"u": code()}, "Inline code reference 'd' is dangling"),
    (
        [CodePart("o1"), CodePart("o2")],
        {"o1": code(kind=K.OPEN, pair_id="p"), "o2": code(kind=K.OPEN, pair_id="p")},
        "Inline pair 'p' is incomplete",
    ),
    ([CodePart("c")], {"c": code(kind=K.CLOSE, pair_id="q\n")}, "Inline pair 'q\\n' is incomplete"),
    (
        [CodePart("o"), CodePart("c")],
        {"o": code(kind=K.OPEN, pair_id="p"), "c": code(kind=K.CLOSE, pair_id="p")},
        None,
    ),
    (
        [CodePart("o"), CodePart("s")],
        {"o": code(kind=K.OPEN, pair_id="p"), "s": code(kind=K.STANDALONE, pair_id="p")},
        None,
    ),
    ([CodePart("i")], {"i": code(kind=K.ISOLATED_OPEN, pair_id="p")}, None),
    ([CodePart("o")], {"o": code(kind=K.OPEN)}, None),
    (
        [CodePart("b"), CodePart("a")],
        {"a": code(kind=K.OPEN, pair_id="first"), "b": code(kind=K.CLOSE, pair_id="second")},
        "Inline pair 'second' is incomplete",
    ),
    (
        [CodePart("o")],
        {"o": code(kind=K.OPEN, pair_id="p"), "c": code(kind=K.OPEN, pair_id="q")},
        "Inline codes are not referenced by parts: c",
    ),
]


@pytest.mark.parametrize(("parts", "codes", "message"), VALIDATION)
def test_validate(parts, codes, message):
    seg = Segment(parts, codes)
    before = (list(seg.parts), dict(seg.codes))
    if message is None:
        assert seg.validate() is None
    else:
        with pytest.raises(TagIntegrityError) as info:
            seg.validate()
        assert str(info.value) == message
    assert (seg.parts, seg.codes) == before


def test_tag_integrity_error_is_a_value_error():
    assert issubclass(TagIntegrityError, ValueError)
    assert str(TagIntegrityError("m")) == "m"
