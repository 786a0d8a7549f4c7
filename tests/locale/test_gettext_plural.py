import decimal
import re
import sys
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movra.messages import gettext_plural
from movra.messages.gettext_plural import (
    GettextPluralError,
    GettextPluralRule,
    _Binary,
    _Conditional,
    _evaluate,
    _Number,
    _Parser,
    _plural_clause,
    _tokenize,
    _Unary,
    _Variable,
    parse_gettext_plural_forms,
)

N = _Variable()


def _rule(expression, nplurals=32, **kwargs):
    return parse_gettext_plural_forms(f"nplurals={nplurals}; plural={expression};", **kwargs)


def _value(expression, n):
    return _evaluate(_Parser(expression, 10**6).parse(), n)


def _error(header, **kwargs):
    with pytest.raises(GettextPluralError) as caught:
        parse_gettext_plural_forms(header, **kwargs)
    return str(caught.value)


def test_public_names():
    assert gettext_plural.__all__ == [
        "GettextPluralError",
        "GettextPluralRule",
        "parse_gettext_plural_forms",
    ]
    assert issubclass(GettextPluralError, ValueError)


# ---------------------------------------------------------------------------
# Reading the header


@pytest.mark.parametrize(
    ("header", "nplurals", "expression"),
    [
        ("nplurals=2; plural=(n != 1);", 2, "(n != 1)"),
        ("nplurals=2; plural= (n != 1) ;", 2, "(n != 1)"),
        (
            "  nplurals = 3 ;plural = n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2 ;\n",
            3,
            "n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2",
        ),
        ("nplurals=2; plural=n != 1;\nX-Other: value", 2, "n != 1"),
        ("nplurals=2; plural=n!=1\n;", 2, "n!=1"),
        ("plural=n!=1;\nnplurals=2;", 2, "n!=1"),
        ("nplurals=32; plural=0;", 32, "0"),
        ("nplurals=02; plural=0;", 2, "0"),
        ("nplurals=\u0662; plural=n != \u0661;", 2, "n != \u0661"),
        ("nplurals=2;\u00a0plural=\u00a0n != 1\u00a0;", 2, "n != 1"),
        ("nplurals=1; plural=0;", 1, "0"),
    ],
)
def test_headers_that_parse(header, nplurals, expression):
    rule = parse_gettext_plural_forms(header)
    assert isinstance(rule, GettextPluralRule)
    assert (rule.nplurals, rule.expression) == (nplurals, expression)


MISSING = "Plural-Forms must contain nplurals and a terminated plural expression"
RANGE = "nplurals must be between 1 and 32"


@pytest.mark.parametrize(
    ("header", "message"),
    [
        ("nplurals=2; plural=n != 1", MISSING),
        ("NPLURALS=2; PLURAL=n!=1;", MISSING),
        ("plural=n!=1;", MISSING),
        ("nplurals=2;", MISSING),
        ("nplurals=-1; plural=0;", MISSING),
        ("nplurals=2 plural=n;", MISSING),
        ("xnplurals=2; plural=n;", MISSING),
        ("", MISSING),
        ("nplurals=0; plural=0;", RANGE),
        ("nplurals=33; plural=0;", RANGE),
        ("nplurals=0; plural=n n;", RANGE),
        ("plural=n!=1; nplurals=2;", "Unsupported token at character 4"),
        ("nplurals=2; plural= ;", "Unexpected end of plural expression"),
    ],
)
def test_header_errors(header, message):
    assert _error(header) == message


# The plural clause as a backtracking pattern states it; the reader must find the same text.
PLURAL_CLAUSE = re.compile(r"(?:^|;)\s*plural\s*=\s*(.+?)\s*;\s*(?:$|\n)")
HEADER_PIECES = [
    "n",
    "x",
    ";",
    "=",
    " ",
    "\t",
    "\n",
    "\r",
    "\u00a0",
    "\u2028",
    ";\n",
    "plural",
    "plural=",
    " plural = ",
    "nplurals=2",
]


@settings(max_examples=3000, deadline=None)
@given(st.lists(st.sampled_from(HEADER_PIECES), max_size=12).map("".join))
def test_plural_clause_is_the_shortest_ended_one(header):
    match = PLURAL_CLAUSE.search(header)
    assert _plural_clause(header) == (None if match is None else match.group(1).strip())


@pytest.mark.parametrize(
    ("header", "expression"),
    [
        ("nplurals=2; plural=n" + " " * 100000 + ";", "n"),
        ("nplurals=2; plural=" + " " * 100000 + "n != 1;", "n != 1"),
        ("nplurals=2; plural=n" + " " * 100000 + "x", None),
        ("nplurals=2" + "; plural=n" * 10000 + " x", None),
        ("nplurals=2; plural=\t\n;", ""),
        ("nplurals=2; plural=\n;", None),
        ("nplurals=2; plural=;", None),
        ("nplurals=2; plural= ; ;", ";"),
        ("nplurals=2; plural=\n n != 1 ;\r\n", "n != 1"),
    ],
    ids=lambda value: repr(value if value is None or len(value) < 40 else value[:20] + "..."),
)
def test_plural_clause(header, expression):
    assert _plural_clause(header) == expression


def test_type_checks():
    with pytest.raises(TypeError):
        parse_gettext_plural_forms(b"nplurals=1; plural=0;")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        parse_gettext_plural_forms("nplurals=1; plural=0;", maximum_tokens="5")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        parse_gettext_plural_forms("nplurals=1; plural=0;", 512)  # type: ignore[misc]
    with pytest.raises(TypeError):
        _rule("n", 2).index(1.0)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------
# Tokens and grammar


@pytest.mark.parametrize(
    ("expression", "tokens"),
    [
        ("n<=1", ("n", "<=", "1")),
        ("n>=1||n&&0", ("n", ">=", "1", "||", "n", "&&", "0")),
        (" ( n % 10 )", ("(", "n", "%", "10", ")")),
        ("n\n&&\u2003n", ("n", "&&", "n")),
        ("n <= 1", ("n", "<=", "1")),
        ("-+!n", ("-", "+", "!", "n")),
        ("010", ("010",)),
        ("a ? b", None),
        ("n < = 1", None),
        ("n ", None),
    ],
)
def test_tokens(expression, tokens):
    if tokens is None:
        with pytest.raises(GettextPluralError):
            _tokenize(expression, 512)
    else:
        assert _tokenize(expression, 512) == tokens


@pytest.mark.parametrize(
    ("expression", "message"),
    [
        ("n=1", "Unsupported token at character 1"),
        ("n # 1", "Unsupported token at character 1"),
        ("0x10", "Unsupported token at character 1"),
        ("n & 1", "Unsupported token at character 1"),
        ("n | 1", "Unsupported token at character 1"),
        ("N", "Unsupported token at character 0"),
        ("n != 1 ? 0 : 1.5", "Unsupported token at character 14"),
        ("nn", "Unexpected token 'n'"),
        ("n)", "Unexpected token ')'"),
        ("1 2", "Unexpected token '2'"),
        ("n ? 1 : 0 : 2", "Unexpected token ':'"),
        ("n ? 1", "Expected ':', got None"),
        ("n ? 1 ) 2", "Expected ':', got ')'"),
        ("(n", "Expected ')', got None"),
        ("(n n)", "Expected ')', got 'n'"),
        ("(n ? 1 : 2 : 3)", "Expected ')', got ':'"),
        ("n +", "Unexpected end of plural expression"),
        ("!", "Unexpected end of plural expression"),
        ("(", "Unexpected end of plural expression"),
        ("n ? 1 :", "Unexpected end of plural expression"),
        ("n + * 2", "Expected number, n, or parenthesis; got '*'"),
        ("()", "Expected number, n, or parenthesis; got ')'"),
        (":", "Expected number, n, or parenthesis; got ':'"),
        ("n ? : 1", "Expected number, n, or parenthesis; got ':'"),
        ("n == ? 1 : 0", "Expected number, n, or parenthesis; got '?'"),
    ],
)
def test_grammar_errors(expression, message):
    assert _error(f"nplurals=2; plural={expression};") == message


def test_the_first_fault_from_the_left_is_reported():
    # Tokenizing runs over the whole text before the grammar is checked.
    # The position is where the failed match began: right after the previous token.
    assert _error("nplurals=2; plural=n n # 1;") == "Unsupported token at character 3"
    assert _error("nplurals=2; plural=n n n;", maximum_tokens=2) == (
        "Plural expression exceeds 2 tokens"
    )
    assert _error("nplurals=2; plural=n n #;", maximum_tokens=2) == (
        "Unsupported token at character 3"
    )
    assert _error("nplurals=2; plural=n n n #;", maximum_tokens=2) == (
        "Plural expression exceeds 2 tokens"
    )
    assert _error("nplurals=2; plural=n #;", maximum_tokens=1) == (
        "Unsupported token at character 1"
    )


@pytest.mark.parametrize(
    ("expression", "tree"),
    [
        ("1 + 2 * 3", _Binary("+", _Number(1), _Binary("*", _Number(2), _Number(3)))),
        ("10 - 3 - 2", _Binary("-", _Binary("-", _Number(10), _Number(3)), _Number(2))),
        ("1 < 2 < 3", _Binary("<", _Binary("<", _Number(1), _Number(2)), _Number(3))),
        ("1 == 2 < 3", _Binary("==", _Number(1), _Binary("<", _Number(2), _Number(3)))),
        ("-n % 3", _Binary("%", _Unary("-", N), _Number(3))),
        ("- -n", _Unary("-", _Unary("-", N))),
        ("-+n", _Unary("-", _Unary("+", N))),
        ("!n == 0", _Binary("==", _Unary("!", N), _Number(0))),
        ("2 * -(n)", _Binary("*", _Number(2), _Unary("-", N))),
        (
            "n || n && n",
            _Binary("||", N, _Binary("&&", N, N)),
        ),
        ("((n))", N),
        ("010", _Number(10)),
        ("\u0661\u0660", _Number(10)),
        (
            "1 ? 2 : 3 ? 4 : 5",
            _Conditional(_Number(1), _Number(2), _Conditional(_Number(3), _Number(4), _Number(5))),
        ),
        (
            "1 ? 2 ? 3 : 4 : 5",
            _Conditional(_Number(1), _Conditional(_Number(2), _Number(3), _Number(4)), _Number(5)),
        ),
        (
            "(1 ? 2 : 3) ? 4 : 5",
            _Conditional(_Conditional(_Number(1), _Number(2), _Number(3)), _Number(4), _Number(5)),
        ),
        (
            "n == 1 || n == 2 ? 0 : 1",
            _Conditional(
                _Binary("||", _Binary("==", N, _Number(1)), _Binary("==", N, _Number(2))),
                _Number(0),
                _Number(1),
            ),
        ),
    ],
)
def test_parse_trees(expression, tree):
    assert _Parser(expression, 512).parse() == tree


@pytest.mark.parametrize(
    ("expression", "method", "args", "tree", "next_token"),
    [
        ("1 + 2 == 3", "_binary", (4,), _Binary("+", _Number(1), _Number(2)), "=="),
        ("1 + 2 == 3", "_binary", (6,), _Number(1), "+"),
        ("n * 2 ? 1 : 0", "_binary", (1,), _Binary("*", N, _Number(2)), "?"),
        ("(n ? 1 : 0) + 1 && n", "_binary", (3,), None, "&&"),
        ("-!n + 1", "_unary", (), _Unary("-", _Unary("!", N)), "+"),
        ("(n) + 1", "_primary", (), N, "+"),
        ("n ? 1 : 2 ) 3", "_conditional", (), _Conditional(N, _Number(1), _Number(2)), ")"),
    ],
)
def test_parser_constructs_stop_before_what_they_cannot_take(
    expression, method, args, tree, next_token
):
    parser = _Parser(expression, 512)
    result = getattr(parser, method)(*args)
    if tree is not None:
        assert result == tree
    assert parser._peek() == next_token


def test_primary_refuses_a_prefix_operator():
    with pytest.raises(GettextPluralError) as caught:
        _Parser("-n", 512)._primary()
    assert str(caught.value) == "Expected number, n, or parenthesis; got '-'"


@pytest.mark.parametrize(
    ("expression", "n", "expected"),
    [
        ("1 + 2 * 3", 0, 7),
        ("10 - 3 - 2", 0, 5),
        ("1 == 2 < 3", 0, 1),
        ("n == 1 || n == 2 && n == 3", 1, 1),
        ("n == 1 || n == 2 && n == 3", 2, 0),
        ("-n % 3", 1, 2),
        ("!n", 0, 1),
        ("!n", 7, 0),
        ("!!5", 0, 1),
        ("- -n", 4, 4),
        ("+n", 4, 4),
        ("(0 - 7) / 2", 0, -4),
        ("(0 - 7) % 2", 0, 1),
        ("7 / (0 - 2)", 0, -4),
        ("7 % (0 - 2)", 0, -1),
        ("7 / 2", 0, 3),
        ("n >= 2 && n <= 4", 3, 1),
        ("n > 2", 2, 0),
        ("n < 2", 1, 1),
        ("n != 1", 1, 0),
        ("3 && 4", 0, 1),
        ("0 || 4", 0, 1),
        ("n == 0 || 1 / n", 0, 1),
        ("n ? 1 / n : 0", 0, 0),
        ("n && 1 / n", 0, 0),
        ("n && 1 / n", 2, 0),
        ("n && 1 / n", 1, 1),
        ("n == 1 ? 0 : n == 2 ? 1 : 2", 1, 0),
        ("n == 1 ? 0 : n == 2 ? 1 : 2", 2, 1),
        ("n == 1 ? 0 : n == 2 ? 1 : 2", 3, 2),
        ("n ? n == 1 ? 0 : 1 : 2", 0, 2),
        ("n ? n == 1 ? 0 : 1 : 2", 1, 0),
        ("n ? n == 1 ? 0 : 1 : 2", 5, 1),
        ("n * n * n * n / n / n / n == n", 1000000, 1),
        ("n * n * n * n * n", 10**20, 10**100),
    ],
)
def test_evaluation(expression, n, expected):
    assert _value(expression, n) == expected


@pytest.mark.parametrize(
    ("expression", "message"),
    [
        ("n / 0", "Division by zero in plural expression"),
        ("n % (n - n)", "Modulo by zero in plural expression"),
        ("0 || n / 0", "Division by zero in plural expression"),
        ("n ? 0 : n % 0", "Modulo by zero in plural expression"),
    ],
)
def test_zero_divisors_fail_only_when_evaluated(expression, message):
    rule = _rule(expression, 2)
    for value in (0, 1, 5):
        if expression.startswith("n ?") and value:
            assert rule.index(value) == 0
            continue
        with pytest.raises(GettextPluralError) as caught:
            rule.index(value)
        assert str(caught.value) == message


def test_unknown_operator_in_a_hand_built_tree():
    with pytest.raises(GettextPluralError) as caught:
        _evaluate(_Binary("**", _Number(2), _Number(3)), 0)
    assert str(caught.value) == "Unsupported operator '**'"


# ---------------------------------------------------------------------------
# Plural index


def test_index():
    rule = parse_gettext_plural_forms("nplurals=2; plural=(n != 1);")
    assert [rule.index(v) for v in (1, 0, 2, -1, -2, 10**40)] == [0, 1, 1, 0, 1, 1]
    single = parse_gettext_plural_forms("nplurals=1; plural=0;")
    assert {single.index(v) for v in (0, 1, -5, 10**30)} == {0}


@pytest.mark.parametrize(
    ("header", "value", "message"),
    [
        ("nplurals=2; plural=n;", 5, "Plural expression returned 5, outside 0..1 for n=5"),
        ("nplurals=2; plural=n;", 2, "Plural expression returned 2, outside 0..1 for n=2"),
        ("nplurals=2; plural=n;", -3, "Plural expression returned 3, outside 0..1 for n=3"),
        ("nplurals=2; plural=0 - 1;", 0, "Plural expression returned -1, outside 0..1 for n=0"),
        ("nplurals=3; plural=n - 1;", 0, "Plural expression returned -1, outside 0..2 for n=0"),
    ],
)
def test_index_out_of_range(header, value, message):
    with pytest.raises(GettextPluralError) as caught:
        parse_gettext_plural_forms(header).index(value)
    assert str(caught.value) == message


# ---------------------------------------------------------------------------
# Numbers longer than the interpreter's 4,300-digit text limit

BIG = 7 * 10**5000 + 123456789  # 5,001 digits
BIG_TEXT = "7" + "0" * 4991 + "123456789"
# Its square, worked out in decimal arithmetic.
BIG_SQUARE_TEXT = format(
    decimal.Context(prec=20000).multiply(decimal.Decimal(BIG_TEXT), decimal.Decimal(BIG_TEXT)),
    "f",
)


def test_long_literals_are_read_exactly():
    rule = _rule(f"n == {BIG_TEXT} ? 1 : 0", 2)
    assert rule.index(BIG) == 1
    assert rule.index(BIG - 1) == 0
    assert _value(f"{BIG_TEXT} % 1000000000", 0) == 123456789
    # Leading zeros and digits of another script, at length.
    assert _value("0" * 6000 + "12", 0) == 12
    assert _value("\u0663" * 5000 + " == " + "3" * 5000, 0) == 1


@pytest.mark.parametrize(
    ("nplurals_text", "outcome"),
    [
        ("0" * 5000 + "2", 2),
        ("9" * 5000, "nplurals must be between 1 and 32"),
        ("0" * 5000, "nplurals must be between 1 and 32"),
    ],
)
def test_long_nplurals(nplurals_text, outcome):
    header = f"nplurals={nplurals_text}; plural=0;"
    if isinstance(outcome, int):
        assert parse_gettext_plural_forms(header).nplurals == outcome
    else:
        assert _error(header) == outcome


def test_nplurals_is_decided_from_its_digits(monkeypatch):
    # However long the run, only its significant digits are read, and a third one is refused.
    read = []
    read_digits = gettext_plural._read_digits
    monkeypatch.setattr(
        gettext_plural, "_read_digits", lambda digits: read.append(digits) or read_digits(digits)
    )
    assert _error(f"nplurals={'9' * 60000}; plural=0;") == "nplurals must be between 1 and 32"
    assert _error(f"nplurals=1{'0' * 60000}; plural=0;") == "nplurals must be between 1 and 32"
    assert _error("nplurals=100; plural=0;") == "nplurals must be between 1 and 32"
    assert parse_gettext_plural_forms(f"nplurals={'\u0660' * 60000}32; plural=0;").nplurals == 32
    assert all(len(digits) <= 2 for digits in read)


LONG_HEADER = "Plural-Forms exceeds 65536 characters"
LONG_LITERAL = "Number literal exceeds 10000 digits"


def _padded(expression, length):
    header = f"nplurals=2; plural={expression};"
    return header[:-1] + " " * (length - len(header)) + ";"


@pytest.mark.parametrize(
    ("header", "outcome"),
    [
        (_padded("n != 1", 65536), "n != 1"),
        (_padded("n != 1", 65537), LONG_HEADER),
        ("nplurals=" + "9" * 10_000_000 + "; plural=0;", LONG_HEADER),
        (f"nplurals=2; plural=n != {'1' * 10000};", f"n != {'1' * 10000}"),
        (f"nplurals=2; plural=n != {'0' * 10001};", LONG_LITERAL),
        (f"nplurals=2; plural=n != {'1' * 10001} ? (;", LONG_LITERAL),
        (f"nplurals=2; plural=n # {'1' * 10001};", "Unsupported token at character 1"),
    ],
    ids=[
        "longest",
        "one more",
        "ten million digits",
        "longest literal",
        "one more digit",
        "literal first",
        "token first",
    ],
)
def test_length_limits(header, outcome):
    assert gettext_plural.MAXIMUM_HEADER_LENGTH == 65536
    assert gettext_plural.MAXIMUM_LITERAL_DIGITS == 10000
    if outcome in (LONG_HEADER, LONG_LITERAL) or outcome.startswith("Unsupported"):
        assert _error(header) == outcome
    else:
        assert parse_gettext_plural_forms(header).expression == outcome


@pytest.mark.parametrize(
    ("expression", "value", "result", "n"),
    [
        ("n", BIG, BIG_TEXT, BIG_TEXT),
        ("n", -BIG, BIG_TEXT, BIG_TEXT),
        ("0 - n", BIG, "-" + BIG_TEXT, BIG_TEXT),
        (f"{BIG_TEXT} * {BIG_TEXT}", 3, BIG_SQUARE_TEXT, "3"),
    ],
    ids=["n", "negative count", "negative result", "long product"],
)
def test_range_message_with_long_numbers(expression, value, result, n):
    with pytest.raises(GettextPluralError) as caught:
        _rule(expression, 2).index(value)
    assert str(caught.value) == f"Plural expression returned {result}, outside 0..1 for n={n}"


def test_long_negative_limit_in_the_message():
    limit = -(10**5000)
    assert _error("nplurals=2; plural=n;", maximum_tokens=limit) == (
        f"Plural expression exceeds -1{'0' * 5000} tokens"
    )


# ---------------------------------------------------------------------------
# Limits and nesting


NESTED_511 = "(" * 255 + "n" + ")" * 255


def test_exactly_the_limit_passes():
    expression = "!" + NESTED_511
    assert len(_tokenize(expression, 512)) == 512
    assert _rule(expression, 2).index(0) == 1
    assert _error(f"nplurals=2; plural=!{expression};") == "Plural expression exceeds 512 tokens"
    # The limit is met first even when an unsupported character follows.
    assert _error(f"nplurals=2; plural=!{expression} #;") == "Plural expression exceeds 512 tokens"


@pytest.mark.parametrize(
    ("limit", "expression", "ok"),
    [
        (3, "n != 1", True),
        (3, "(n != 1)", False),
        (0, "n", False),
        (-1, "n", False),
        (1, "n", True),
    ],
)
def test_caller_limits(limit, expression, ok):
    header = f"nplurals=2; plural={expression};"
    if ok:
        assert parse_gettext_plural_forms(header, maximum_tokens=limit).expression == expression
    else:
        assert _error(header, maximum_tokens=limit) == f"Plural expression exceeds {limit} tokens"


@pytest.mark.parametrize(
    ("expression", "n", "expected"),
    [
        ("(" * 255 + "n" + ")" * 255, 1, 1),
        ("(" * 127 + "n" + " + 1)" * 127, 0, 127),
        ("-" * 510 + "n", 3, 3),
        ("!" * 511 + "n", 0, 1),
        ("!" * 510 + "n", 0, 0),
        ("n ? " * 127 + "1" + " : 0" * 127, 4, 1),
        ("n == 0 ? 0 : " * 85 + "1", 5, 1),
        ("(n ? " * 85 + "1" + " : 0)" * 85, 0, 0),
        ("n + (" * 127 + "n" + ")" * 127, 2, 256),
    ],
)
def test_deep_nesting_within_the_default_limit(expression, n, expected):
    assert 500 <= len(_tokenize(expression, 512)) <= 512
    rule = _rule(expression)
    assert _evaluate(rule._root, n) == expected


def test_nesting_is_bounded_by_the_token_limit_only():
    depth = sys.getrecursionlimit() * 10
    expression = "(" * depth + "n?" * depth + "1" + ":0" * depth + ")" * depth
    rule = _rule(expression, 2, maximum_tokens=10**6)
    assert rule.index(1) == 1
    assert rule.index(0) == 0
    # Equality and repr of rules stay flat, whatever the depth of the tree.
    assert rule == _rule(expression, 2, maximum_tokens=10**6 + 1)
    assert "nplurals=2" in repr(rule)


# ---------------------------------------------------------------------------
# Cache


def test_cache_returns_the_same_rule():
    header = "nplurals=2; plural=n % 7 != 1;"
    assert parse_gettext_plural_forms(header) is parse_gettext_plural_forms(header)
    assert parse_gettext_plural_forms(header) is not parse_gettext_plural_forms(
        header, maximum_tokens=100
    )
    assert parse_gettext_plural_forms(header) is not parse_gettext_plural_forms(header + " ")
    assert gettext_plural._parse_gettext_plural_forms_cached.cache_info().maxsize == 256


def test_a_faulty_header_is_read_once(monkeypatch):
    reads = []
    parse_header = gettext_plural._parse_header
    monkeypatch.setattr(
        gettext_plural, "_parse_header", lambda *args: reads.append(args) or parse_header(*args)
    )
    header = "nplurals=3; plural=n ? 1 : 0 ?;"
    errors = set()
    for _ in range(3):
        with pytest.raises(GettextPluralError) as caught:
            parse_gettext_plural_forms(header)
        errors.add(caught.value)
        assert str(caught.value) == "Unexpected end of plural expression"
    # Each call raises its own error object, from one reading of the header.
    assert len(errors) == 3
    assert len(reads) == 1


def test_rules_are_immutable_and_shared_across_threads():
    rule = _rule("n % 10 == 1 && n % 100 != 11 ? 0 : n != 0 ? 1 : 2", 3)
    with pytest.raises(AttributeError):
        rule.nplurals = 4  # type: ignore[misc]
    results = []

    def work():
        results.append([rule.index(v) for v in range(300)])

    threads = [threading.Thread(target=work) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 6 and all(r == results[0] for r in results)
    assert results[0][:12] == [2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]
    assert results[0][21] == 0 and results[0][111] == 1


# ---------------------------------------------------------------------------
# Printing a random tree with the fewest parentheses that precedence allows must parse back to
# the same tree and value.

_LEVELS = {"||": 1, "&&": 2, "==": 3, "!=": 3, "<": 4, "<=": 4, ">": 4, ">=": 4}
_LEVELS.update({"+": 5, "-": 5, "*": 6, "/": 6, "%": 6})


def _trees():
    leaves = st.one_of(st.just(N), st.integers(0, 12).map(_Number))

    def extend(children):
        return st.one_of(
            st.builds(_Unary, st.sampled_from(["!", "+", "-"]), children),
            st.builds(_Binary, st.sampled_from(sorted(_LEVELS)), children, children),
            st.builds(_Conditional, children, children, children),
        )

    return st.recursive(leaves, extend, max_leaves=25)


def _print(node, context=0):
    """Source of ``node``, bracketed only where an operator of ``context`` level would bind it."""
    if isinstance(node, _Number):
        return str(node.value)
    if isinstance(node, _Variable):
        return "n"
    if isinstance(node, _Unary):
        return node.operator + " " + _print(node.operand, 99)
    if isinstance(node, _Binary):
        level = _LEVELS[node.operator]
        text = f"{_print(node.left, level)} {node.operator} {_print(node.right, level + 1)}"
        return f"({text})" if level < context else text
    text = (
        f"{_print(node.condition, 1)} ? {_print(node.when_true, 0)} : {_print(node.when_false, 0)}"
    )
    return f"({text})" if context > 0 else text


def _reference(node, n):
    if isinstance(node, _Number):
        return node.value
    if isinstance(node, _Variable):
        return n
    if isinstance(node, _Unary):
        value = _reference(node.operand, n)
        return {"!": int(value == 0), "-": -value, "+": value}[node.operator]
    if isinstance(node, _Conditional):
        branch = node.when_true if _reference(node.condition, n) else node.when_false
        return _reference(branch, n)
    left = _reference(node.left, n)
    if node.operator == "&&":
        return int(bool(left) and bool(_reference(node.right, n)))
    if node.operator == "||":
        return int(bool(left) or bool(_reference(node.right, n)))
    right = _reference(node.right, n)
    if node.operator in ("/", "%") and right == 0:
        raise ZeroDivisionError
    return int(
        {
            "==": lambda: left == right,
            "!=": lambda: left != right,
            "<": lambda: left < right,
            "<=": lambda: left <= right,
            ">": lambda: left > right,
            ">=": lambda: left >= right,
            "+": lambda: left + right,
            "-": lambda: left - right,
            "*": lambda: left * right,
            "/": lambda: left // right,
            "%": lambda: left % right,
        }[node.operator]()
    )


@settings(max_examples=300, deadline=None)
@given(_trees(), st.integers(0, 30))
def test_printed_trees_parse_back(tree, n):
    source = _print(tree)
    assert _Parser(source, 10**4).parse() == tree
    try:
        expected = _reference(tree, n)
    except ZeroDivisionError:
        with pytest.raises(GettextPluralError):
            _evaluate(tree, n)
    else:
        assert _evaluate(tree, n) == expected
