"""Canonical form, placeholder signatures and reform of memory candidates."""

from __future__ import annotations

import pytest

from movra import _movra_native as native

US = "\x1f"


def token(family, slot, role="value", value_type="any"):
    return f"{US}movra:{family}:{slot}:{role}:{value_type}{US}"


@pytest.mark.parametrize(
    ("text", "syntaxes", "canonical", "signature"),
    [
        ("Hello {name}!", None, f"Hello {token('brace', 0)}!", "v1|brace:0:value:any"),
        ("Hello {user}!", None, f"Hello {token('brace', 0)}!", "v1|brace:0:value:any"),
        (
            "{0} of {1}",
            None,
            f"{token('brace', 0)} of {token('brace', 1)}",
            "v1|brace:0:value:any;brace:1:value:any",
        ),
        (
            "{0} of {0}",
            None,
            f"{token('brace', 0)} of {token('brace', 0)}",
            "v1|brace:0:value:any;brace:0:value:any",
        ),
        (
            "{0} {0}",
            ["python-brace", "cxx-std-format"],
            f"{token('brace', 0)} {token('brace', 0)}",
            "v1|brace:0:value:any;brace:0:value:any",
        ),
        (
            "%s {}",
            None,
            f"{token('printf', 0, value_type='string')} {token('brace', 1)}",
            "v1|printf:0:value:string;brace:1:value:any",
        ),
        (
            "{n, plural, one {x} other {y}}",
            ["icu"],
            token("message", 0, "selector", "number"),
            "v1|message:0:selector:number",
        ),
        ("{{#a}}", None, token("mustache", 0, "markup"), "v1|mustache:0:markup:any"),
        ("plain  TEXT", None, "plain  TEXT", "v1|"),
        (f"a{US}b {{x}}", None, f"a{US}{US}b {token('brace', 0)}", "v1|brace:0:value:any"),
        ("", None, "", "v1|"),
    ],
)
def test_canonical_form(text, syntaxes, canonical, signature):
    assert native.canonicalize_placeholders(text, syntaxes) == (canonical, signature)


def test_canonical_errors_and_arguments():
    with pytest.raises(ValueError, match="^placeholder input is 5 bytes; limit is 4$"):
        native.canonicalize_placeholders("hello", max_input_bytes=4)
    with pytest.raises(TypeError):
        native.canonicalize_placeholders(None)
    assert native.canonicalize_placeholders(text="%d", syntaxes=["c"]) == (
        token("printf", 0, value_type="integer"),
        "v1|printf:0:value:integer",
    )


@pytest.mark.parametrize(
    ("cs", "ct", "qs", "syntaxes", "expected"),
    [
        (
            "{0} of {1}",
            "{1} von {0}",
            "{a} of {b}",
            None,
            ("{b} von {a}", True, "v1|brace:0:value:any;brace:1:value:any"),
        ),
        (
            "Hello {name}",
            "Bonjour {name}",
            "Hello {name}",
            None,
            ("Bonjour {name}", False, "v1|brace:0:value:any"),
        ),
        ("Hello {name}", "Bonjour", "Hi {user}", None, ("Bonjour", False, "v1|brace:0:value:any")),
        (
            "%s and %s",
            "%s et %s",
            "%s and %s",
            ["c"],
            ("%s et %s", False, "v1|printf:0:value:string;printf:1:value:string"),
        ),
        ("{x:>10}", "[{x!r:>10}]", "{y:>10}", None, ("[{y!r:>10}]", True, "v1|brace:0:value:any")),
        # the target may repeat, omit or reorder, and use another syntax of the family
        (
            "{a} {b}",
            "{b}{b}",
            "{c} {d}",
            ["python-brace", "rust-format"],
            ("{d}{d}", True, "v1|brace:0:value:any;brace:1:value:any"),
        ),
        ("%1$d", "%1$i", "%1$d", ["c"], ("%1$i", False, "v1|printf:0:value:integer")),
        ("{n:d}", "{n:f}", "{m:d}", None, ("{m:f}", True, "v1|brace:0:value:integer")),
        (
            "Cost {p:.2f}",
            "Prix {p:d}",
            "Total {t:.2f}",
            None,
            ("Prix {t:d}", True, "v1|brace:0:value:number"),
        ),
        ("é{ab}é", "ü{ab}ü", "é{日本}é", None, ("ü{日本}ü", True, "v1|brace:0:value:any")),
    ],
)
def test_reform(cs, ct, qs, syntaxes, expected):
    assert native.reform_placeholders(cs, ct, qs, syntaxes) == expected


@pytest.mark.parametrize(
    ("cs", "ct", "qs", "syntaxes", "message"),
    [
        (
            "%s",
            "%s",
            "%d",
            ["c"],
            "candidate placeholder signature v1|printf:0:value:string is incompatible with query "
            "signature v1|printf:0:value:integer",
        ),
        (
            "{a} {b}",
            "{a}",
            "{a} {a}",
            None,
            "candidate placeholder signature v1|brace:0:value:any;brace:1:value:any is incompatible "
            "with query signature v1|brace:0:value:any;brace:0:value:any",
        ),
        (
            "Hello {name}",
            "Bonjour {other}",
            "Hi {user}",
            None,
            "target placeholder other (python-brace) does not map to the candidate source",
        ),
        (
            "%1$d",
            "%1$s",
            "%1$d",
            ["c"],
            "target placeholder 1 (c-printf) has an incompatible role or value type",
        ),
        (
            "{n, plural, other {x}}",
            "{n}",
            "{m, plural, other {x}}",
            ["icu"],
            "target placeholder n (icu-message-format-1) has an incompatible role or value type",
        ),
        ("{x", "y", "{x", None, None),
    ],
)
def test_reform_failures(cs, ct, qs, syntaxes, message):
    if message is None:
        assert native.reform_placeholders(cs, ct, qs, syntaxes) == ("y", False, "v1|")
        return
    with pytest.raises(ValueError) as err:
        native.reform_placeholders(cs, ct, qs, syntaxes)
    assert str(err.value) == message


@pytest.mark.parametrize(
    ("cs", "ct", "qs", "expected"),
    [
        # empty go index brackets carry the key "@n" but spell no key: nothing of
        # the "@n" form is ever written into the brackets
        ("%[]v %[]v", "%[]v %[]v", "%[]v %[]v", ("%[]v %[]v", False)),
        ("%[]v %[]v", "%[]v %[]v", "%[1]v %[]v", ("%[1]v %[]v", True)),
        ("%[2]v", "%[2]v", "%[]v", ("%[]v", True)),
        ("%[2]v", "<%[2]v>", "%[3]v", ("<%[3]v>", True)),
    ],
)
def test_reform_of_go_index_brackets(cs, ct, qs, expected):
    text, changed, _ = native.reform_placeholders(cs, ct, qs, ["go-format"])
    assert (text, changed) == expected


# One key in two roles or value types: the target fits when any source
# placeholder of its slot fits it.
@pytest.mark.parametrize(
    ("cs", "ct", "qs", "syntaxes", "expected"),
    [
        (
            "{ $n } new: { $n -> [one] one *[other] many }",
            "{ $n } neu: { $n -> [one] eine *[other] viele }",
            "{ $n } new: { $n -> [one] one *[other] many }",
            ["fluent"],
            ("{ $n } neu: { $n -> [one] eine *[other] viele }", False),
        ),
        (
            "{ $n } new: { $n -> [one] one *[other] many }",
            "{ $n -> [one] eine *[other] viele } ({ $n })",
            "{ $count } new: { $count -> [one] one *[other] many }",
            ["fluent"],
            ("{ $count -> [one] eine *[other] viele } ({ $count })", True),
        ),
        (
            "{{#user}}{{user}}{{/user}}",
            "{{#user}}Hallo {{user}}{{/user}}",
            "{{#person}}{{person}}{{/person}}",
            None,
            ("{{#person}}Hallo {{person}}{{/person}}", True),
        ),
        (
            "{n, number} {n, plural, one {x} other {y}}",
            "{n, plural, one {x} other {y}} ({n, number})",
            "{m, number} {m, plural, one {x} other {y}}",
            ["icu"],
            ("{m, plural, one {x} other {y}} ({m, number})", True),
        ),
    ],
)
def test_reform_of_a_key_with_two_roles(cs, ct, qs, syntaxes, expected):
    text, changed, _ = native.reform_placeholders(cs, ct, qs, syntaxes)
    assert (text, changed) == expected


def test_a_key_with_two_roles_still_needs_one_that_fits():
    # the source has n as a date value and as a plural selector; a number value fits neither
    with pytest.raises(ValueError) as err:
        native.reform_placeholders(
            "{n, date} {n, plural, other {x}}",
            "{n, number}",
            "{n, date} {n, plural, other {x}}",
            ["icu"],
        )
    assert str(err.value) == (
        "target placeholder n (icu-message-format-1) has an incompatible role or value type"
    )


# A rewritten key must read back as the same placeholder carrying the query's key.
@pytest.mark.parametrize(
    ("cs", "ct", "qs", "syntaxes", "message"),
    [
        # would read back as "%n", the conversion that writes to memory
        (
            "Copy %1$s",
            "Kopiere %1$s",
            "Copy %(name)s",
            ["c", "python-percent"],
            "target placeholder 1 (c-printf) cannot take the query key name",
        ),
        (
            "%[1]d",
            "%[1]d",
            "%(name)d",
            ["go-format", "python-percent"],
            "target placeholder 1 (go-format) cannot take the query key name",
        ),
        (
            "${a}",
            "$a",
            "${b.c}",
            ["shell-parameter"],
            "target placeholder a (shell-parameter) cannot take the query key b.c",
        ),
        # read in place: after a URL the new key makes a URL escape
        (
            "%1$s",
            "http://x/%1$s",
            "%12$s",
            None,
            "target placeholder 1 (c-printf) cannot take the query key 12",
        ),
    ],
)
def test_reform_refuses_a_broken_placeholder(cs, ct, qs, syntaxes, message):
    with pytest.raises(ValueError) as err:
        native.reform_placeholders(cs, ct, qs, syntaxes)
    assert str(err.value) == message


# A target placeholder written as its source writes it takes the query's form whole;
# one the translator wrote otherwise keeps its own form, with the query's key.
@pytest.mark.parametrize(
    ("cs", "ct", "qs", "syntaxes", "expected"),
    [
        ("V %(value)s", "W %(value)s", "V %(value)r", ["python-percent"], ("W %(value)r", True)),
        ("N %(n)d", "%(n)d N", "N %(count)05d", ["python-percent"], ("%(count)05d N", True)),
        ("Hi %(a)s", "Hey %(a)-5s", "Hi %(a)r", ["python-percent"], ("Hey %(a)-5s", False)),
        ("Hi %(a)s", "Hey %(a)-5s", "Hi %(b)r", ["python-percent"], ("Hey %(b)-5s", True)),
        ("$a", "$a", "${b.c}", ["shell-parameter"], ("${b.c}", True)),
        ("Hello %d", "Hallo %d", "Hello %5d", ["c"], ("Hallo %5d", True)),
        ("Hello %s", "Hallo %s", "Hello %s", ["c"], ("Hallo %s", False)),
    ],
)
def test_reform_gives_the_query_form_of_a_placeholder_written_as_in_the_source(
    cs, ct, qs, syntaxes, expected
):
    text, changed, _ = native.reform_placeholders(cs, ct, qs, syntaxes)
    assert (text, changed) == expected


def test_reform_refuses_a_placeholder_grown_past_the_limit():
    with pytest.raises(ValueError) as err:
        native.reform_placeholders("{a}", "x {a:>5}", "{abcdefgh}", max_placeholder_bytes=10)
    assert (
        str(err.value) == "target placeholder a (python-brace) cannot take the query key abcdefgh"
    )


def test_integer_target_fits_a_float_source():
    assert native.reform_placeholders("%1$f", "%1$d", "%1$f", ["c"]) == (
        "%1$d",
        False,
        "v1|printf:0:value:float",
    )


def test_detection_errors_come_in_text_order():
    long = "{" + "a" * 100
    kwargs = {"max_placeholder_bytes": 10}
    for args, at in [
        ((long, "x", "{" + long), 0),
        (("x", "y", "z" + long), 1),
        (("x", "zz" + long, "x"), 2),
    ]:
        with pytest.raises(
            ValueError, match=f"^placeholder at byte {at} exceeds the 10-byte limit$"
        ):
            native.reform_placeholders(*args, **kwargs)


@pytest.mark.parametrize(
    ("limit", "message"),
    [
        (64, "reformed placeholder output exceeds the 64-byte limit at 71 bytes"),
        (70, "reformed placeholder output exceeds the 70-byte limit at 71 bytes"),
        (71, None),
    ],
)
def test_reform_byte_budget(limit, message):
    ct = "x" * 59 + "{a}"
    qs = "{abcdefghij}"
    if message is None:
        text, changed, _ = native.reform_placeholders("{a}", ct, qs, max_input_bytes=limit)
        assert (len(text), changed) == (71, True)
    else:
        with pytest.raises(ValueError) as err:
            native.reform_placeholders("{a}", ct, qs, max_input_bytes=limit)
        assert str(err.value) == message
