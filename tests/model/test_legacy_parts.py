import pytest

from movra.data.structure import CodePart, TextPart
from movra.data.tag_types import TieData, TieType
from movra.types.content import (
    InlineCodeKind,
    InlineSemantic,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    _checked_legacy_parts,
    _default_name,
    _inline_code,
    _kind,
    _semantic,
    legacy_parts_match_text,
    segment_from_legacy,
)

TOKEN = "movra.placeholder.token"
ABR = [TextPart("a"), CodePart("r1"), TextPart("b")]


def test_empty_parts_give_plain_text_even_with_tags():
    seg = segment_from_legacy("Hello", [], {"x": TieData("x", TieType.BR)}, syntax=TagSyntax.HTML)
    assert seg.parts == [TextPart("Hello")] and seg.codes == {}
    empty = segment_from_legacy("", [], {}, syntax=TagSyntax.HTML)
    assert empty.parts == [] and empty.codes == {}


def test_matching_parts_are_converted():
    tie = TieData("r1", TieType.BR)
    seg = segment_from_legacy("ab", ABR, {"r1": tie}, syntax=TagSyntax.TMX_14)
    assert seg.parts == ABR and seg.parts is not ABR
    assert seg.parts[0] is ABR[0]
    (only,) = seg.codes.values()
    assert only.kind is InlineCodeKind.STANDALONE
    assert only.semantic is InlineSemantic.LINE_BREAK
    assert only.native.syntax is TagSyntax.TMX_14 and only.native.name == "br"


def test_stale_parts_fall_back_to_plain_text():
    seg = segment_from_legacy("aXb", ABR, {"r1": TieData("r1", TieType.BR)}, syntax=TagSyntax.HTML)
    assert seg.parts == [TextPart("aXb")] and seg.codes == {}


def test_unreferenced_entry_is_still_converted_and_rejected():
    ties = {"r1": TieData("r1", TieType.BR), "r2": TieData("r2", TieType.BR)}
    with pytest.raises(TagIntegrityError, match="^Inline codes are not referenced by parts: r2$"):
        segment_from_legacy("ab", ABR, ties, syntax=TagSyntax.HTML)


def test_dangling_reference_that_still_matches_is_rejected():
    with pytest.raises(TagIntegrityError, match="^Inline code reference 'r1' is dangling$"):
        segment_from_legacy("ab", ABR, {}, syntax=TagSyntax.HTML)


def test_unpaired_open_tag_is_rejected():
    parts = [CodePart("o"), TextPart("x")]
    ties = {"o": TieData("o", TieType.B_OPEN, pair_id="1")}
    with pytest.raises(TagIntegrityError, match="^Inline pair '1' is incomplete$"):
        segment_from_legacy("x", parts, ties, syntax=TagSyntax.HTML)


def test_placeholder_token_stands_in_the_text():
    tie = TieData(
        "p1",
        TieType.PLACEHOLDER_STANDALONE,
        {TOKEN: "{name}", "movra.placeholder.kind": "brace", "equiv-text": "{name}"},
    )
    parts = [TextPart("Hi "), CodePart("p1"), TextPart("!")]
    assert legacy_parts_match_text("Hi {name}!", parts, {"p1": tie})
    assert not legacy_parts_match_text("Hi {name}!", parts)
    assert legacy_parts_match_text("Hi !", parts, None)
    seg = segment_from_legacy("Hi {name}!", parts, {"p1": tie}, syntax=TagSyntax.NATIVE)
    assert seg.parts == parts
    native = seg.codes["p1"].native
    assert native.attributes == (TagAttribute(None, "equiv-text", "{name}"),)
    assert native.equivalent_text == "{name}"
    assert native.name == "placeholder"


def test_all_code_parts_without_tokens_match_empty_text():
    parts = [CodePart("o"), CodePart("c")]
    ties = {
        "o": TieData("o", TieType.SPAN_OPEN, pair_id="1"),
        "c": TieData("c", TieType.SPAN_CLOSE, pair_id="1"),
    }
    seg = segment_from_legacy("", parts, ties, syntax=TagSyntax.HTML)
    assert list(seg.codes) == ["o", "c"]


def test_match_is_exact():
    parts = [TextPart("Hello")]
    assert legacy_parts_match_text("Hello", parts)
    assert not legacy_parts_match_text("hello", parts)
    assert not legacy_parts_match_text("Hello ", parts)
    assert legacy_parts_match_text("", [])


def test_unknown_reference_adds_nothing():
    parts = [TextPart("a"), CodePart("zz")]
    assert legacy_parts_match_text("a", parts, {})


@pytest.mark.parametrize(
    ("attributes", "alignment"),
    [({"xid": "", "i": "3"}, "3"), ({"xid": "7", "i": "3"}, "7"), ({}, None), ({"i": ""}, "")],
)
def test_alignment_id(attributes, alignment):
    tie = TieData("t", TieType.BR, dict(attributes))
    seg = segment_from_legacy("", [CodePart("t")], {"t": tie}, syntax=TagSyntax.XLIFF_12)
    assert seg.codes["t"].alignment_id == alignment


def test_every_tie_field_carried_over():
    tie = TieData(
        "id-1", TieType.A_OPEN, {"href": "x", "xid": "9"}, "ns-data", 4, 2, "p", "", "<a href='x'>"
    )
    close = TieData("id-2", TieType.A_CLOSE, pair_id="p", original_name="A", original_text="</a>")
    seg = segment_from_legacy(
        "", [CodePart("k1"), CodePart("k2")], {"k1": tie, "k2": close}, syntax=TagSyntax.HTML
    )
    code = seg.codes["k1"]
    assert (code.id, code.kind, code.semantic, code.pair_id) == (
        "id-1",
        InlineCodeKind.OPEN,
        InlineSemantic.LINK,
        "p",
    )
    assert (code.alignment_id, code.text_offset, code.order) == ("9", 4, 2)
    assert code.native.name == "a"  # empty original name falls back
    assert code.native.namespace is None
    assert code.native.payload == "<a href='x'>"
    assert code.native.attributes == (
        TagAttribute(None, "href", "x"),
        TagAttribute(None, "xid", "9"),
    )
    assert seg.codes["k2"].native.name == "A"
    assert seg.codes["k2"].id == "id-2"


SEMANTICS = {
    InlineSemantic.STRONG: {"b", "strong"},
    InlineSemantic.EMPHASIS: {"i", "em"},
    InlineSemantic.LINK: {"a"},
    InlineSemantic.LINE_BREAK: {"br"},
    InlineSemantic.IMAGE: {"img"},
    InlineSemantic.VARIABLE: {"var"},
}


@pytest.mark.parametrize("tie_type", list(TieType), ids=lambda t: t.value)
def test_kind_semantic_and_name_of_every_tag_kind(tie_type):
    tag, role = tie_type.value.split(".")
    expected_kind = {"open": InlineCodeKind.OPEN, "close": InlineCodeKind.CLOSE}.get(
        role, InlineCodeKind.STANDALONE
    )
    assert _kind(tie_type) is expected_kind
    expected_semantic = next(
        (sem for sem, tags in SEMANTICS.items() if tag in tags), InlineSemantic.GENERIC
    )
    assert _semantic(tie_type) is expected_semantic
    assert _default_name(tie_type) == tag


@pytest.mark.parametrize(
    ("call", "fragment"),
    [
        # A wrong syntax must fail even when the result would be plain text.
        (lambda: segment_from_legacy("a", [], {}, syntax="html"), "syntax"),
        (lambda: segment_from_legacy("a", ABR, {}, syntax=None), "syntax"),
        # None as text would otherwise give an empty segment and lose the side.
        (lambda: segment_from_legacy(None, [], {}, syntax=TagSyntax.HTML), "text"),
        (lambda: segment_from_legacy(b"ab", ABR, {}, syntax=TagSyntax.HTML), "text"),
        (lambda: segment_from_legacy("ab", ABR, None, syntax=TagSyntax.HTML), "tag_map"),
        (lambda: segment_from_legacy("ab", ABR, [("r1", None)], syntax=TagSyntax.HTML), "tag_map"),
        (lambda: legacy_parts_match_text(None, []), "text"),
        (lambda: legacy_parts_match_text("ab", ABR, []), "tag_map"),
    ],
)
def test_argument_kinds_checked_on_entry(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


def test_tag_map_may_be_any_mapping():
    from types import MappingProxyType

    tie = TieData("r1", TieType.BR)
    view = MappingProxyType({"r1": tie})
    assert legacy_parts_match_text("ab", ABR, view)
    seg = segment_from_legacy("ab", ABR, view, syntax=TagSyntax.TMX_14)
    assert list(seg.codes) == ["r1"]


@pytest.mark.parametrize(
    ("syntax", "name", "tie_type", "payload"),
    [
        # An XLIFF container's code keeps the element's leading text, which is segment text.
        pytest.param(TagSyntax.XLIFF_12, "g", TieType.B_OPEN, None, id="g"),
        pytest.param(TagSyntax.XLIFF_20, "pc", TieType.CUSTOM_OPEN, None, id="pc"),
        pytest.param(TagSyntax.XLIFF_12, "bpt", TieType.CUSTOM_OPEN, "a", id="bpt"),
        pytest.param(TagSyntax.XLIFF_12, "ph", TieType.CUSTOM_STANDALONE, "a", id="ph"),
        pytest.param(TagSyntax.TMX_14, "g", TieType.B_OPEN, "a", id="tmx-g"),
    ],
)
def test_payload_of_xliff_container_codes(syntax, name, tie_type, payload):
    closing = TieType.B_CLOSE if tie_type is TieType.B_OPEN else TieType.CUSTOM_CLOSE
    ties = {
        "o": TieData("o", tie_type, pair_id="p", original_name=name, original_text="a"),
        "c": TieData("c", closing, pair_id="p", original_name=name, original_text="a"),
    }
    parts = [CodePart("o"), TextPart("a"), CodePart("c")]
    if tie_type is TieType.CUSTOM_STANDALONE:
        ties = {"o": ties["o"]}
        parts = [CodePart("o"), TextPart("a")]
    seg = segment_from_legacy("a", parts, ties, syntax=syntax)
    assert {code.native.payload for code in seg.codes.values()} == {payload}


def _validated(text, parts, ties):
    """What the whole segment says of the parts: its parts, or the error its check raises."""
    if not parts or not legacy_parts_match_text(text, parts, ties):
        return None
    codes = {ref: _inline_code(tie, TagSyntax.HTML) for ref, tie in ties.items()}
    whole = Segment(list(parts), codes)
    try:
        whole.validate()
    except TagIntegrityError as error:
        return ("error", str(error))
    return whole.parts


OPEN = TieData("o", TieType.B_OPEN, pair_id="p")
CLOSE = TieData("c", TieType.B_CLOSE, pair_id="p")


@pytest.mark.parametrize(
    ("text", "parts", "ties"),
    [
        ("ab", ABR, {"r1": TieData("r1", TieType.BR)}),
        ("aXb", ABR, {"r1": TieData("r1", TieType.BR)}),
        ("ab", [], {"r1": TieData("r1", TieType.BR)}),
        ("ab", ABR, {}),
        ("ab", ABR, {"r1": TieData("r1", TieType.BR), "r2": TieData("r2", TieType.BR)}),
        ("ab", [*ABR, CodePart("r1")], {"r1": TieData("r1", TieType.BR)}),
        ("x", [CodePart("o"), TextPart("x"), CodePart("c")], {"o": OPEN, "c": CLOSE}),
        ("x", [CodePart("c"), TextPart("x"), CodePart("o")], {"o": OPEN, "c": CLOSE}),
        ("x", [CodePart("o"), TextPart("x")], {"o": OPEN}),
        ("x", [TextPart("x"), CodePart("c")], {"c": CLOSE}),
        ("x", [CodePart("o"), TextPart("x"), CodePart("c")], {"o": OPEN}),
        (
            "a{T}b",
            [TextPart("a"), CodePart("r1"), TextPart("b")],
            {"r1": TieData("r1", TieType.IMG, attributes={TOKEN: "{T}"})},
        ),
    ],
)
def test_checked_parts_agree_with_the_whole_segment(text, parts, ties):
    expected = _validated(text, parts, ties)
    try:
        checked = _checked_legacy_parts(text, parts, ties)
    except TagIntegrityError as error:
        checked = ("error", str(error))
    assert checked == expected
    if isinstance(expected, list):
        assert segment_from_legacy(text, parts, ties, syntax=TagSyntax.HTML).parts == expected
