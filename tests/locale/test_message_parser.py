import dataclasses
import re
import sys
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra.messages import message_format
from movra.messages.message_format import (
    ArgumentNode,
    MessageFormatError,
    MessageOption,
    MessageParser,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    parse_message,
)

PLURAL, SELECT, ORDINAL = SelectorKind.PLURAL, SelectorKind.SELECT, SelectorKind.SELECT_ORDINAL


def plural(name, *options, offset=0, kind=PLURAL):
    return SelectNode(
        name,
        kind,
        Decimal(offset),
        tuple(MessageOption(selector, tuple(message)) for selector, message in options),
    )


def select(name, *options):
    return plural(name, *options, kind=SELECT)


def test_selector_kind_members():
    assert [(kind.name, kind.value, str(kind)) for kind in SelectorKind] == [
        ("SELECT", "select", "select"),
        ("PLURAL", "plural", "plural"),
        ("SELECT_ORDINAL", "selectordinal", "selectordinal"),
    ]
    assert message_format._SELECTOR_VALUES == {"select", "plural", "selectordinal"}


def test_records_are_frozen_hashable_values():
    node = plural("n", ("one", [PoundNode(), TextNode(" item")]), ("other", [TextNode("x")]))
    same = plural("n", ("one", (PoundNode(), TextNode(" item"))), ("other", (TextNode("x"),)))
    assert node == same and hash(node) == hash(same)
    assert type(node.options) is tuple and type(node.options[0].message) is tuple
    assert PoundNode() == PoundNode() and len({PoundNode(), PoundNode()}) == 1
    assert ArgumentNode("x") == ArgumentNode("x", None, None) != ArgumentNode("x", "")
    assert TextNode("a") != ArgumentNode("a")
    assert plural("n", ("other", []), offset="1.50") == plural("n", ("other", []), offset="1.5")
    with pytest.raises(dataclasses.FrozenInstanceError):
        node.name = "m"
    for record in (TextNode("a"), ArgumentNode("a"), PoundNode(), node, node.options[0]):
        assert not hasattr(record, "__dict__")
    assert issubclass(MessageFormatError, ValueError)


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        pytest.param("", (), id="empty"),
        pytest.param("Hello", (TextNode("Hello"),), id="text"),
        pytest.param("{name}", (ArgumentNode("name"),), id="simple"),
        pytest.param("{ name }", (ArgumentNode("name"),), id="trimmed-name"),
        pytest.param("{\u3000na me\u2028}", (ArgumentNode("na me"),), id="inner-blank-kept"),
        pytest.param(
            "{count, number, integer}", (ArgumentNode("count", "number", "integer"),), id="styled"
        ),
        pytest.param("{d, date, {x} y}", (ArgumentNode("d", "date", "{x} y"),), id="balanced"),
        pytest.param("{x,}", (ArgumentNode("x", ""),), id="empty-format-type"),
        pytest.param("{x, number, }", (ArgumentNode("x", "number", ""),), id="empty-style"),
        pytest.param("{x, select}", (ArgumentNode("x", "select"),), id="select-no-options"),
        pytest.param(
            "{x, Select, a {b}}", (ArgumentNode("x", "Select", "a {b}"),), id="case-matters"
        ),
        pytest.param("{it's}", (ArgumentNode("it's"),), id="apostrophe-in-name"),
        pytest.param("{0}", (ArgumentNode("0"),), id="digit-name"),
        pytest.param(
            "{n, plural, one {# item} other {# items}}",
            (
                plural(
                    "n",
                    ("one", [PoundNode(), TextNode(" item")]),
                    ("other", [PoundNode(), TextNode(" items")]),
                ),
            ),
            id="plural",
        ),
        pytest.param(
            "{n, plural, =1{one}other{many}}",
            (plural("n", ("=1", [TextNode("one")]), ("other", [TextNode("many")])),),
            id="no-space-before-brace",
        ),
        pytest.param(
            "{n, plural, offset:1 other {#}}",
            (plural("n", ("other", [PoundNode()]), offset=1),),
            id="offset",
        ),
        pytest.param(
            "{n, plural, offset: 1 other {#}}",
            (plural("n", ("other", [PoundNode()]), offset=1),),
            id="offset-space",
        ),
        pytest.param(
            "{n, selectordinal, offset:-2.50 other {#}}",
            (plural("n", ("other", [PoundNode()]), offset="-2.50", kind=ORDINAL),),
            id="ordinal-negative-fractional-offset",
        ),
        pytest.param(
            "{n, select, offset:1 {a} other {b}}",
            (select("n", ("offset:1", [TextNode("a")]), ("other", [TextNode("b")])),),
            id="select-offset-is-selector",
        ),
        pytest.param(
            "{n, plural, one {a} one {b} other {c}}",
            (
                plural(
                    "n",
                    ("one", [TextNode("a")]),
                    ("one", [TextNode("b")]),
                    ("other", [TextNode("c")]),
                ),
            ),
            id="repeated-selector",
        ),
        pytest.param("# x", (TextNode("# x"),), id="top-level-pound"),
        pytest.param(
            "{g, select, other {#}}",
            (select("g", ("other", [TextNode("#")])),),
            id="pound-in-select",
        ),
        pytest.param(
            "{n, plural, other {{g, select, other {#}}}}",
            (plural("n", ("other", [select("g", ("other", [TextNode("#")]))])),),
            id="pound-in-nested-select",
        ),
        pytest.param(
            "{n, plural, other {'#'}}",
            (plural("n", ("other", [TextNode("#")])),),
            id="quoted-pound",
        ),
        pytest.param("'{'", (TextNode("{"),), id="quoted-brace"),
        pytest.param("'{name}'", (TextNode("{name}"),), id="quoted-argument"),
        pytest.param("''", (TextNode("'"),), id="doubled-apostrophe"),
        pytest.param("it's", (TextNode("it's"),), id="lone-apostrophe"),
        pytest.param("end'", (TextNode("end'"),), id="final-apostrophe"),
        pytest.param("'{unterminated", (TextNode("{unterminated"),), id="unterminated-quote"),
        pytest.param("'{it''s}' ok", (TextNode("{it's} ok"),), id="doubled-inside-quote"),
        pytest.param("'#'", (TextNode("'#'"),), id="pound-not-syntax-at-top"),
        pytest.param(
            "{x, number, 'quoted'}", (ArgumentNode("x", "number", "'quoted'"),), id="quoted-style"
        ),
        pytest.param(
            "Don''t '{'{verb}'}'",
            (TextNode("Don't {"), ArgumentNode("verb"), TextNode("}")),
            id="texts-merge-around-quotes",
        ),
        pytest.param(
            "a{n, plural, other {x#'#'y}}b",
            (
                TextNode("a"),
                plural("n", ("other", [TextNode("x"), PoundNode(), TextNode("#y")])),
                TextNode("b"),
            ),
            id="pound-splits-text",
        ),
    ],
)
def test_parse(pattern, expected):
    assert parse_message(pattern) == expected
    assert MessageParser(pattern).parse() == expected


@pytest.mark.parametrize(
    ("pattern", "message"),
    [
        pytest.param("{}", "Empty argument name at character 1", id="empty-name"),
        pytest.param("ab{ \t,x}", "Empty argument name at character 5", id="blank-name"),
        pytest.param("{ alone", "Unterminated argument", id="unterminated-name"),
        pytest.param("{x, number", "Unterminated argument", id="unterminated-type"),
        pytest.param("{x, number, {a}", "Unterminated argument style", id="unterminated-style"),
        pytest.param("} alone", "Unmatched closing brace at character 0", id="unmatched"),
        pytest.param("a{b}}", "Unmatched closing brace at character 4", id="unmatched-after"),
        pytest.param(
            "{n, plural, offset :1 other {#}}",
            "Expected '{' at character 19",
            id="offset-with-space-is-selector",
        ),
        pytest.param(
            "{n, plural, offset:x other {#}}", "Invalid plural offset 'x'", id="bad-offset"
        ),
        pytest.param(
            "{n, plural, offset:{x} other {#}}",
            "Expected token at character 19",
            id="missing-offset",
        ),
        pytest.param(
            "{g, select, male {he}}",
            "select argument 'g' requires an 'other' option",
            id="no-other",
        ),
        pytest.param(
            "{n, selectordinal, one {#}}",
            "selectordinal argument 'n' requires an 'other' option",
            id="ordinal-no-other",
        ),
        pytest.param(
            "{n, plural, OTHER {#}}",
            "plural argument 'n' requires an 'other' option",
            id="other-is-lower-case",
        ),
        pytest.param(
            "{n, select, {a} other {b}}", "Expected token at character 12", id="missing-selector"
        ),
        pytest.param(
            "{n, plural, other {#}", "Expected token at character 21", id="end-between-options"
        ),
        pytest.param("{n, plural, other {#", "Expected '}' at character 20", id="end-in-option"),
        pytest.param(
            "{n, plural, other x}", "Expected '{' at character 18", id="option-without-message"
        ),
        pytest.param(
            "{n, plural, other {}}}", "Unmatched closing brace at character 21", id="extra-brace"
        ),
        pytest.param(
            "{{value, number}", "Opening brace in argument name at character 1", id="brace-name"
        ),
        pytest.param(
            "x {a{b}", "Opening brace in argument name at character 4", id="brace-inside-name"
        ),
        pytest.param(
            "{n, plural, other {{ {v}}}}",
            "Opening brace in argument name at character 21",
            id="brace-name-in-option",
        ),
    ],
)
def test_parse_errors(pattern, message):
    with pytest.raises(MessageFormatError, match=f"^{re.escape(message)}$") as info:
        parse_message(pattern)
    assert type(info.value) is MessageFormatError
    assert info.value.args == (message,)


@pytest.mark.parametrize(
    "name",
    ["it's", "a\x00b", 'say "hi"', 'it\'s "x"', "tab\there", "é\u200b"],
)
def test_error_names_are_quoted_as_repr(name):
    with pytest.raises(MessageFormatError) as info:
        parse_message("{" + name + ", select, a {b}}")
    assert str(info.value) == f"select argument {name!r} requires an 'other' option"


# Every character that str.isspace accepts, as ranges.
WHITE_SPACE = [
    *range(0x09, 0x0E),
    *range(0x1C, 0x21),
    0x85,
    0xA0,
    0x1680,
    *range(0x2000, 0x200B),
    0x2028,
    0x2029,
    0x202F,
    0x205F,
    0x3000,
]


def test_white_space_is_str_isspace():
    assert [c for c in range(sys.maxunicode + 1) if chr(c).isspace()] == WHITE_SPACE
    for code in WHITE_SPACE:
        space = chr(code)
        pattern = f"{{{space}n{space},{space}select,{space}a{space}{{x}}{space}other{{y}}}}"
        assert parse_message(pattern) == (
            select("n", ("a", [TextNode("x")]), ("other", [TextNode("y")])),
        )
    for code in (0x180E, 0x200B, 0xFEFF):  # not white space: part of the selector
        pattern = f"{{n, select, a{chr(code)} {{x}} other {{y}}}}"
        assert parse_message(pattern)[0].options[0].selector == "a" + chr(code)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("1", Decimal(1)),
        ("-1", Decimal(-1)),
        ("+1.5", Decimal("1.5")),
        ("1.50", Decimal("1.50")),
        (".5", Decimal("0.5")),
        ("5.", Decimal(5)),
        ("1E+3", Decimal("1E+3")),
        ("2e-2", Decimal("0.02")),
        ("Infinity", Decimal("Infinity")),
        ("-INF", Decimal("-Infinity")),
    ],
)
def test_offset_text(text, expected):
    offset = parse_message(f"{{n, plural, offset:{text} other {{#}}}}")[0].offset
    assert offset == expected and str(offset) == str(expected)


@pytest.mark.parametrize("text", ["NaN", "nan12", "sNaN"])
def test_offset_nan(text):
    offset = parse_message(f"{{n, plural, offset:{text} other {{#}}}}")[0].offset
    assert offset.is_nan() and offset.is_snan() == text.startswith("s")


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("1_000", id="underscore"),
        pytest.param("\u0661", id="arabic-indic-digit"),
        pytest.param("\uff11", id="fullwidth-digit"),
        pytest.param("0x10", id="hex"),
        pytest.param("1e", id="bare-exponent"),
        pytest.param("e5", id="no-coefficient"),
        pytest.param("++1", id="two-signs"),
        pytest.param("1.2.3", id="two-points"),
        pytest.param(".", id="point"),
        pytest.param("infinit", id="partial-infinity"),
        pytest.param("\u0130nf", id="dotted-capital-i"),
        pytest.param("1e9999999999999999999", id="exponent-beyond-range"),
    ],
)
def test_offset_text_refused(text):
    with pytest.raises(
        MessageFormatError, match=f"^Invalid plural offset {re.escape(repr(text))}$"
    ):
        parse_message(f"{{n, plural, offset:{text} other {{#}}}}")


def test_length_limit():
    assert parse_message("x" * 10, maximum_length=10) == (TextNode("x" * 10),)
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds 10 characters$"):
        parse_message("x" * 11, maximum_length=10)
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds -1 characters$"):
        parse_message("", maximum_length=-1)
    # Characters are code points.
    assert parse_message("\U0001f600" * 3, maximum_length=3) == (TextNode("\U0001f600" * 3),)
    default = message_format.DEFAULT_MAXIMUM_LENGTH
    assert default == 1_000_000
    assert parse_message("x" * default) == (TextNode("x" * default),)
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds 1000000 characters$"):
        MessageParser("x" * (default + 1))


def nested(depth: int) -> str:
    return "{a, select, other {" * depth + "x" + "}}" * depth


def test_nesting_limit():
    tree = parse_message(nested(64))
    for _ in range(64):
        tree = tree[0].options[0].message
    assert tree == (TextNode("x"),)
    with pytest.raises(MessageFormatError, match="^Message nesting exceeds 64$"):
        parse_message(nested(65))
    assert parse_message(nested(3), maximum_nesting=3)
    with pytest.raises(MessageFormatError, match="^Message nesting exceeds 1$"):
        parse_message(nested(2), maximum_nesting=1)
    # Simple and styled arguments do not count.
    assert parse_message("{a, select, other {{b} {c, number, {d}}}}", maximum_nesting=1)


@pytest.mark.parametrize("nesting", [0, -5])
def test_nesting_below_one_is_refused_after_the_length_check(nesting):
    with pytest.raises(ValueError, match="^maximum_nesting must be at least 1$") as info:
        MessageParser("", maximum_nesting=nesting)
    assert type(info.value) is ValueError
    with pytest.raises(MessageFormatError, match="^Message pattern exceeds 2 characters$"):
        parse_message("abc", maximum_nesting=nesting, maximum_length=2)


def test_nesting_deeper_than_the_stack():
    depth = sys.getrecursionlimit() * 2
    with pytest.raises(MessageFormatError) as info:
        parse_message(nested(depth), maximum_nesting=10**9)
    assert str(info.value) == "Message nesting exceeds the interpreter's recursion limit"
    assert info.value.__cause__ is None and info.value.__suppress_context__


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: parse_message(b"x"), "pattern must be str, not bytes"),
        (lambda: parse_message(None), "pattern must be str, not NoneType"),
        (lambda: MessageParser("x", maximum_nesting=1.0), "maximum_nesting must be int, not float"),
        (lambda: MessageParser("x", maximum_length="9"), "maximum_length must be int, not str"),
        (lambda: parse_message("x", 64), None),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_parser_is_used_once():
    parser = MessageParser("a{b}")
    assert parser.parse() == (TextNode("a"), ArgumentNode("b"))
    assert parser.parse() == ()
    assert MessageParser.__slots__ == ("_pattern", "_position", "_maximum_nesting")


# ---------------------------------------------------------------------------
# Tree invariants over generated patterns

_TEXT = st.text(alphabet="ab #'{}\u00a0", max_size=6)
_NAME = st.sampled_from(["n", " m ", "it's", "0"])
_SELECTOR = st.sampled_from(["=0", "=1", "one", "few", "other", "male", "offset:1"])


@st.composite
def _patterns(draw, depth=0):
    parts = []
    for _ in range(draw(st.integers(0, 4))):
        kind = draw(st.sampled_from(["text", "quote", "arg", "styled", "select"]))
        if kind == "text":
            text = draw(_TEXT).replace("'", "''")
            parts.append(text.replace("{", "'{'").replace("}", "'}'"))
        elif kind == "quote":
            parts.append("'" + draw(st.sampled_from("{}")) + draw(_TEXT).replace("'", "''") + "'")
        elif kind == "arg":
            parts.append("{" + draw(_NAME) + "}")
        elif kind == "styled":
            parts.append("{" + draw(_NAME) + ", number, {x} '}")
        elif depth < 3:
            selector_kind = draw(st.sampled_from(["select", "plural", "selectordinal"]))
            offset = draw(st.sampled_from(["", "offset:1 ", "offset: -0.5 "]))
            if selector_kind == "select":
                offset = ""
            options = [draw(_SELECTOR) for _ in range(draw(st.integers(0, 3)))] + ["other"]
            if selector_kind != "select":  # there a leading "offset:" starts the offset clause
                options = [s for s in options if s != "offset:1"]
            body = " ".join(f"{s} {{{draw(_patterns(depth + 1))}}}" for s in options)
            parts.append("{" + draw(_NAME) + ", " + selector_kind + ", " + offset + body + "}")
    return "".join(parts)


def _check_tree(message, in_plural):
    assert type(message) is tuple
    for before, after in zip(message, message[1:], strict=False):
        assert not (type(before) is TextNode and type(after) is TextNode), message
    for node in message:
        if type(node) is TextNode:
            assert node.value
        elif type(node) is PoundNode:
            assert in_plural
        elif type(node) is SelectNode:
            assert "other" in [option.selector for option in node.options]
            if node.kind is SELECT:
                assert node.offset == 0
            for option in node.options:
                _check_tree(option.message, node.kind is not SELECT)
        else:
            assert type(node) is ArgumentNode
            assert node.name == node.name.strip() and node.name


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(_patterns())
def test_generated_patterns_parse_to_sound_trees(pattern):
    _check_tree(parse_message(pattern), False)


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet="{}#',= aonethrplusec", max_size=40))
def test_arbitrary_text_parses_or_fails_cleanly(pattern):
    try:
        message = parse_message(pattern)
    except MessageFormatError:
        return
    _check_tree(message, False)
