"""Placeholder detection in the native engine: recognizers, scan order, options, limits."""

from __future__ import annotations

import gc
import threading
import time

import pytest

from movra import _movra_native as native
from movra.data.structure import Data


def detect(text, syntaxes=None, **kw):
    return native.detect_placeholders(text, syntaxes, **kw)


def summary(text, syntaxes=None, **kw):
    """(syntax, role, value type, key, original text) per occurrence."""
    return [(o[0], o[1], o[2], o[3], o[8]) for o in detect(text, syntaxes, **kw)]


# ---- recognizers, one table per family ---------------------------------------

PERCENT = [
    (["c"], "%5.2f", [("c-printf", "value", "float", "@0", "%5.2f")]),
    (["c"], "%1$s", [("c-printf", "value", "string", "1", "%1$s")]),
    (["c"], "%-*d", [("c-printf", "value", "integer", "@0", "%-*d")]),
    (
        ["c"],
        "%lld and %zu",
        [
            ("c-printf", "value", "integer", "@0", "%lld"),
            ("c-printf", "value", "integer", "@1", "%zu"),
        ],
    ),
    (["c"], "%n", [("c-printf", "value", "pointer", "@0", "%n")]),
    (["c"], "% d", [("c-printf", "value", "integer", "@0", "% d")]),
    (["python-percent"], "%(name)s", [("python-percent", "value", "string", "name", "%(name)s")]),
    (["python-percent"], "%(na me)s", []),
    (["python-percent"], "%(name", []),
    (["ruby-format"], "%{name}", [("ruby-format", "value", "any", "name", "%{name}")]),
    (["ruby-format"], "%{na me}", []),
    (["ruby-format"], "%<n>.2f", [("ruby-format", "value", "float", "n", "%<n>.2f")]),
    (["go-format"], "%[2]d", [("go-format", "value", "integer", "2", "%[2]d")]),
    (["go-format"], "%[x]d", []),
    (
        ["go-format"],
        "%v %T",
        [("go-format", "value", "any", "@0", "%v"), ("go-format", "value", "date", "@1", "%T")],
    ),
    (["java-formatter"], "%tY", [("java-formatter", "value", "date", "@0", "%tY")]),
    (["java-formatter"], "%<s", [("java-formatter", "value", "string", "@0", "%<s")]),
    (["objc"], "%@", [("objective-c-printf", "value", "string", "@0", "%@")]),
    (["c"], "%@", []),
    (["lua-printf"], "%q", [("lua-printf", "value", "string", "@0", "%q")]),
    (["modula2-printf"], "%f", []),
    (["d-format"], "%y", [("d-format", "value", "any", "@0", "%y")]),
    (["javascript-printf"], "%b %i", [("javascript-printf", "value", "any", "@0", "%b")]),
]

# Conversions that PO files of Python and C programs use beyond the common set.
PERCENT_CATALOGUES = [
    (
        ["python-percent"],
        "%r %(name)r %a %(x)a",
        [
            ("python-percent", "value", "string", "@0", "%r"),
            ("python-percent", "value", "string", "name", "%(name)r"),
            ("python-percent", "value", "string", "@1", "%a"),
            ("python-percent", "value", "string", "x", "%(x)a"),
        ],
    ),
    # %a stays a hexadecimal float in C; %r is no C conversion
    (["c"], "%a %r", [("c-printf", "value", "float", "@0", "%a")]),
    (
        ["c"],
        "%<PRId64> %5<PRIuMAX> %1$<PRIxLEAST8>",
        [
            ("c-printf", "value", "integer", "@0", "%<PRId64>"),
            ("c-printf", "value", "integer", "@1", "%5<PRIuMAX>"),
            ("c-printf", "value", "integer", "1", "%1$<PRIxLEAST8>"),
        ],
    ),
    (
        ["cxx-printf"],
        "%<PRIXFAST16>%<PRIoPTR>%<PRIi32>",
        [
            ("cxx-printf", "value", "integer", "@0", "%<PRIXFAST16>"),
            ("cxx-printf", "value", "integer", "@1", "%<PRIoPTR>"),
            ("cxx-printf", "value", "integer", "@2", "%<PRIi32>"),
        ],
    ),
    (None, "%<PRIu64> files", [("c-printf", "value", "integer", "@0", "%<PRIu64>")]),
    (["c"], "%<PRId65> %<PRIs64> %<PRId64 %<PRIdLEAST> %<SCNd64> %<PRIMAX>", []),
    (["python-percent"], "%<PRId64>", []),
    (
        ["c"],
        "%m: %s",
        [("c-printf", "value", "any", "@0", "%m"), ("c-printf", "value", "string", "@1", "%s")],
    ),
    (["cxx-printf"], "%m", [("cxx-printf", "value", "any", "@0", "%m")]),
    (None, "100%more", []),
]

NUMBERED = [
    (["qt-arg"], "%L1", [("qt-arg", "value", "any", "1", "%L1")]),
    (["qt-arg"], "%n", []),
    (["qt-plural"], "%n", [("qt-plural", "selector", "count", "n", "%n")]),
    (["kde"], "%10", [("kde", "value", "any", "10", "%10")]),
    (["smalltalk"], "%10", [("smalltalk", "value", "any", "1", "%1")]),
    (["ycp"], "%0", []),
    (["boost"], "%1%", [("boost", "value", "any", "1", "%1%")]),
    (["boost"], "%1", []),
    (["object-pascal"], "%0:s", [("object-pascal", "value", "string", "0", "%0:s")]),
    (["object-pascal"], "%-10.2f", [("object-pascal", "value", "float", "@0", "%-10.2f")]),
    (
        ["object-pascal"],
        "%p %m",
        [
            ("object-pascal", "value", "pointer", "@0", "%p"),
            ("object-pascal", "value", "any", "@1", "%m"),
        ],
    ),
    (["gcc-internal"], "%<", [("gcc-internal", "markup", "any", "@0", "%<")]),
    (["gcc-internal"], "%qE", [("gcc-internal", "value", "float", "@0", "%qE")]),
    (["gcc-internal"], "%.*s", [("gcc-internal", "value", "string", "@0", "%.*s")]),
    (["gfc-internal"], "%ld", [("gfc-internal", "value", "integer", "@0", "%ld")]),
    (["gfc-internal"], "%f", []),
]

TILDE_AND_SIGILS = [
    (["lisp"], "~a", [("lisp", "value", "string", "@0", "~a")]),
    (["lisp"], "~3,'0d", [("lisp", "value", "integer", "@0", "~3,'0d")]),
    (["scheme"], "~{", [("scheme", "value", "any", "@0", "~{")]),
    (["librep"], "~%", []),
    (["lisp"], "~~a", []),
    (
        ["ecmascript-template"],
        "${user.name}",
        [("ecmascript-template", "value", "any", "user.name", "${user.name}")],
    ),
    (["ecmascript-template"], "${a + b}", []),
    (["ecmascript-template"], "${ }", []),
    (
        ["shell-parameter"],
        "${HOME:-x}",
        [("shell-parameter", "value", "any", "HOME", "${HOME:-x}")],
    ),
    (["shell-parameter"], "$HOME_2 $1", [("shell-parameter", "value", "any", "HOME_2", "$HOME_2")]),
    (
        ["swift"],
        "\\(user.name)",
        [("swift-interpolation", "value", "any", "user.name", "\\(user.name)")],
    ),
    (["swift"], "\\( )", []),
]

BRACES = [
    (["python-brace"], "{}", [("python-brace", "value", "any", "@0", "{}")]),
    (["dotnet"], "{}", []),
    (["perl-brace"], "{}", []),
    (["dotnet"], "{0,10:X}", [("dotnet-composite", "value", "integer", "0", "{0,10:X}")]),
    (["python-brace"], "{name!s}", [("python-brace", "value", "string", "name", "{name!s}")]),
    (["python-brace"], "{0:.2f}", [("python-brace", "value", "number", "0", "{0:.2f}")]),
    (["python-brace"], "{ name }", [("python-brace", "value", "any", "name", "{ name }")]),
    (["python-brace"], "{a b}", []),
    (["python-brace"], "{a[:]}", [("python-brace", "value", "any", "a[:]", "{a[:]}")]),
    (["python-brace"], "{x:{w}}", [("python-brace", "value", "any", "x", "{x:{w}}")]),
    (["python-brace"], "{'}'}", []),
    (
        ["icu"],
        "{count, plural, one {# item} other {# items}}",
        [
            (
                "icu-message-format-1",
                "selector",
                "number",
                "count",
                "{count, plural, one {# item} other {# items}}",
            )
        ],
    ),
    (
        ["icu"],
        "{g, select, a {x} other {y}}",
        [("icu-message-format-1", "selector", "any", "g", "{g, select, a {x} other {y}}")],
    ),
    (
        ["java-format"],
        "{d, date, short}",
        [("java-message-format", "value", "date", "d", "{d, date, short}")],
    ),
    (["icu"], "{t, time}", [("icu-message-format-1", "value", "time", "t", "{t, time}")]),
    (["icu"], "{n, number}", [("icu-message-format-1", "value", "number", "n", "{n, number}")]),
    (["icu"], "{a b}", []),
    (["icu"], "{}", []),
    (["mf2"], "{#bold}", [("unicode-message-format-2", "markup", "any", "bold", "{#bold}")]),
    (["mf2"], "{/bold}", [("unicode-message-format-2", "markup", "any", "bold", "{/bold}")]),
    (["mf2"], "{$x :number}", [("unicode-message-format-2", "value", "any", "x", "{$x :number}")]),
    (["mf2"], "{$x}", [("unicode-message-format-2", "value", "any", "x", "{$x}")]),
    (["mf2"], "{$}", []),
    (
        ["fluent"],
        "{ $n -> [one] x *[other] y }",
        [("fluent", "selector", "any", "n", "{ $n -> [one] x *[other] y }")],
    ),
    (["fluent"], "{ $user }", [("fluent", "value", "any", "user", "{ $user }")]),
    (["fluent"], "{ -term }", []),
    (["mustache"], "{{#items}}", [("mustache", "markup", "any", "items", "{{#items}}")]),
    (["mustache"], "{{! note }}", []),
    (["mustache"], "{{{raw}}}", [("mustache", "value", "any", "raw", "{{{raw}}}")]),
    (["mustache"], "{{& raw }}", [("mustache", "value", "any", "raw", "{{& raw }}")]),
    (["mustache"], "{{#if cond}}", []),
    (
        ["handlebars"],
        "{{ user.name }}",
        [("handlebars", "value", "any", "user.name", "{{ user.name }}")],
    ),
]


@pytest.mark.parametrize(
    ("syntaxes", "text", "expected"),
    PERCENT + PERCENT_CATALOGUES + NUMBERED + TILDE_AND_SIGILS + BRACES,
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_recognizers(syntaxes, text, expected):
    assert summary(text, syntaxes) == expected


def test_occurrence_tuple_fields_and_key_spans():
    # (syntax, role, value type, key, start, end, key start, key end, text)
    assert detect("Hello {name}, you have %d messages") == [
        ("python-brace", "value", "any", "name", 6, 12, 7, 11, "{name}"),
        ("c-printf", "value", "integer", "@0", 23, 25, None, None, "%d"),
    ]
    # an empty go index keeps its span but takes a positional key
    assert detect("%[]d", ["go-format"]) == [
        ("go-format", "value", "integer", "@0", 0, 4, 2, 2, "%[]d")
    ]
    # offsets are UTF-8 bytes
    assert detect("é %d")[0][4:6] == (3, 5)
    assert detect("日本 {名前}", ["python-brace"])[0][3:8] == ("名前", 7, 15, 8, 14)


# ---- scan order, escapes and positional keys -----------------------------------


@pytest.mark.parametrize(
    ("text", "syntaxes", "expected"),
    [
        ("%s and %s", ["c"], [("c-printf", "@0"), ("c-printf", "@1")]),
        ("%s {}", None, [("c-printf", "@0"), ("python-brace", "@0")]),
        ("%2$s %s", ["c"], [("c-printf", "2"), ("c-printf", "@0")]),
        ("%%d", ["c"], []),
        ("%d%%", ["c"], [("c-printf", "@0")]),
        ("50%% off", ["c"], []),
        ("{{name}}", ["python-brace"], []),
        ("{{name}}", ["mustache"], [("mustache", "name")]),
        ("{{{name}}", ["python-brace"], [("python-brace", "name")]),
        ("${name}", ["python-brace"], []),
        ("${{name}}", ["mustache", "python-brace"], [("python-brace", "name")]),
        ("{{x y}}", ["mustache", "python-brace"], []),
        ("{{ {x} }}", ["mustache", "python-brace"], [("python-brace", "x")]),
        ("{}", ["rust-format", "python-brace"], [("rust-format", "@0")]),
        ("{}", ["dotnet-composite", "python-brace"], [("python-brace", "@0")]),
        ("{0}", ["dotnet-composite", "python-brace"], [("dotnet-composite", "0")]),
        ("{ $x }", ["python-brace", "fluent"], [("fluent", "x")]),
        ("{$x}", ["fluent", "mf2"], [("unicode-message-format-2", "x")]),
        ("{a}", ["python-brace", "icu"], [("icu-message-format-1", "a")]),
        ("%1", ["c", "qt-arg"], [("qt-arg", "1")]),
        ("%1$s %1", ["qt-arg", "c"], [("c-printf", "1"), ("qt-arg", "1")]),
        ("%d", ["gcc-internal", "c"], [("c-printf", "@0")]),
        ("%1%", ["boost", "qt-arg"], [("boost", "1")]),
        ("%1%", ["qt-arg", "boost"], [("boost", "1")]),
        ("${x}", ["shell", "ecmascript-template"], [("ecmascript-template", "x")]),
        ("${x:-y}", ["shell", "ecmascript-template"], [("shell-parameter", "x")]),
        ("~~a ~a", ["lisp"], [("lisp", "@0")]),
        ("%s ~a %s", ["c", "lisp"], [("c-printf", "@0"), ("lisp", "@0"), ("c-printf", "@1")]),
    ],
)
def test_scan_order_escapes_and_keys(text, syntaxes, expected):
    assert [(o[0], o[3]) for o in detect(text, syntaxes)] == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("see /docs/a%20b", []),
        ("page?q=%20", []),
        ("x#%41", []),
        ("http://h/%41", []),
        ('("/p%20s', []),
        ("%20s", ["%20s"]),
        ("a %20s", ["%20s"]),
        ('("%20s', ["%20s"]),
        ("é%20s", ["%20s"]),
        ("/a b%20s", ["%20s"]),
    ],
)
def test_url_escapes_under_auto_detection(text, expected):
    assert [o[8] for o in detect(text)] == expected


def test_url_escapes_only_under_auto_detection():
    assert [o[8] for o in detect("/a%20s", ["c"])] == ["%20s"]


def test_auto_detection_uses_the_fixed_set():
    text = "%1$s %1 {a} ${b} { $c } {{d}} %(e)s {0,number} ~a $f \\(g)"
    assert sorted({o[0] for o in detect(text)}) == [
        "c-printf",
        "ecmascript-template",
        "fluent",
        "mustache",
        "python-brace",
        "qt-arg",
    ]
    assert detect(text, auto_detect=False) == []
    assert detect("", ["c"]) == []


# ---- options ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("syntaxes", "flags", "text", "expected"),
    [
        (["PYTHON_BRACE", " c "], None, "{a} %s", ["python-brace", "c-printf"]),
        (["python-brace", "python_brace"], None, "{a}", ["python-brace"]),
        (None, ["go-format"], "%v", ["go-format"]),
        (None, ["c-format, no-python-format"], "%s {a}", ["c-printf"]),
        (None, ["no-c-format"], "%s {a}", ["python-brace"]),
        (["c-printf"], ["no-c-format"], "%s {a}", ["python-brace"]),
        (None, ["no-c-format c-format"], "%s {a}", []),
        (None, ["c-format no-c-format"], "%s {a}", ["python-brace"]),
        (
            None,
            ["possible-c-format", "pass-python-format"],
            "%s %(a)s",
            ["c-printf", "python-percent"],
        ),
        (None, ["fuzzy", "c-forma"], "%s {a}", ["c-printf", "python-brace"]),
        (None, ["sh-format"], "$HOME %s", ["shell-parameter"]),
        (None, ["sh-printf-format"], "$HOME %s", ["shell-printf"]),
        (None, ["python"], "%(a)s", ["python-percent"]),
        (None, ["C-Format\tqt-format"], "%s %1", ["c-printf", "qt-arg"]),
        (None, ["python_format"], "%s {a}", ["c-printf", "python-brace"]),
    ],
)
def test_syntaxes_and_gettext_flags(syntaxes, flags, text, expected):
    assert [o[0] for o in detect(text, syntaxes, gettext_flags=flags)] == expected


def test_auto_detection_is_off_once_a_syntax_is_enabled():
    # with c-printf enabled, the python-brace field is not tried
    assert [o[0] for o in detect("%s {a}", gettext_flags=["c-format"])] == ["c-printf"]
    # the flag-enabled auto syntax still follows its own conversion set
    assert [o[8] for o in detect("%n", gettext_flags=["c-format"])] == ["%n"]


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("go", 'unknown placeholder syntax "go"'),
        ('x"y\\z', 'unknown placeholder syntax "x\\"y\\\\z"'),
        (" tab\t", 'unknown placeholder syntax " tab\\t"'),
        ("line\n", 'unknown placeholder syntax "line\\n"'),
        ("nul\x00", 'unknown placeholder syntax "nul\\0"'),
        ("bell\x07 del\x7f c1\x85", 'unknown placeholder syntax "bell\\u{7} del\\u{7f} c1\\u{85}"'),
        ("\u00e9t\u00e9", 'unknown placeholder syntax "\u00e9t\u00e9"'),
    ],
)
def test_unknown_syntax_names(name, message):
    with pytest.raises(ValueError) as err:
        detect("x", ["c", name, "also-unknown"])
    assert str(err.value) == message


@pytest.mark.parametrize(
    "limit", ["max_input_bytes", "max_occurrences", "max_placeholder_bytes", "max_nesting"]
)
def test_zero_limits_are_refused(limit):
    with pytest.raises(ValueError, match=f"^{limit} must be greater than zero$"):
        detect("x", **{limit: 0})


def test_the_first_zero_limit_is_reported():
    with pytest.raises(ValueError, match="^max_occurrences must be greater than zero$"):
        detect("x", max_nesting=0, max_occurrences=0)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"syntaxes": "c"}, TypeError),
        ({"syntaxes": [1]}, TypeError),
        ({"gettext_flags": "c-format"}, TypeError),
        ({"auto_detect": 1}, TypeError),
        ({"auto_detect": None}, TypeError),
        ({"max_nesting": -1}, OverflowError),
        ({"max_nesting": 2**64}, OverflowError),
        ({"max_nesting": "3"}, TypeError),
        ({"unknown": 1}, TypeError),
    ],
)
def test_argument_errors(kwargs, error):
    with pytest.raises(error):
        native.detect_placeholders("x", **kwargs)
    with pytest.raises(TypeError):
        native.detect_placeholders(b"x")


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda v: native.detect_placeholders("x", auto_detect=v), "auto_detect"),
        (lambda v: native.project_placeholders("x", auto_detect=v), "auto_detect"),
        (lambda v: native.canonicalize_placeholders("x", auto_detect=v), "auto_detect"),
        (lambda v: native.reform_placeholders("x", "y", "x", auto_detect=v), "auto_detect"),
        (lambda v: native.project_data_placeholders(Data("x"), v), "runtime_placeholders"),
        (lambda v: native.project_data_placeholders(Data("x"), True, v), "inline_placeholders"),
        (
            lambda v: native.project_data_placeholders(Data("x"), project_targets=v),
            "project_targets",
        ),
        (lambda v: native.project_data_placeholders(Data("x"), auto_detect=v), "auto_detect"),
    ],
)
def test_switches_take_only_bools(call, name):
    # a default of True, not None: None is a value of the wrong kind
    with pytest.raises(TypeError) as err:
        call(None)
    assert str(err.value) == "'None' is not an instance of 'bool'"
    assert err.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError) as err:
        call(0)
    assert str(err.value) == "'int' object is not an instance of 'bool'"
    call(False)


def test_arguments_by_position_and_keyword():
    by_pos = native.detect_placeholders("%s {a}", ["c"], None, True, 100, 10, 10, 10)
    by_kw = native.detect_placeholders(
        text="%s {a}",
        syntaxes=["c"],
        max_input_bytes=100,
        max_occurrences=10,
        max_placeholder_bytes=10,
        max_nesting=10,
    )
    assert by_pos == by_kw == detect("%s", ["c"])


# ---- limits ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "syntaxes", "kwargs", "message"),
    [
        (
            "hello world",
            None,
            {"max_input_bytes": 10},
            "placeholder input is 11 bytes; limit is 10",
        ),
        ("%s %s", ["c"], {"max_occurrences": 1}, "placeholder occurrence limit 1 exceeded"),
        ("x{" + "a" * 70000, None, {}, "placeholder at byte 1 exceeds the 65536-byte limit"),
        (
            "{abcdefgh}",
            None,
            {"max_placeholder_bytes": 5},
            "placeholder at byte 0 exceeds the 5-byte limit",
        ),
        (
            "%-----------d",
            ["c"],
            {"max_placeholder_bytes": 5},
            "placeholder at byte 0 exceeds the 5-byte limit",
        ),
        (
            "{{abcdefgh}}",
            ["mustache"],
            {"max_placeholder_bytes": 5},
            "placeholder at byte 0 exceeds the 5-byte limit",
        ),
        (
            "ab{x{y{z}}}",
            ["python-brace"],
            {"max_nesting": 2},
            "placeholder at byte 2 exceeds the nesting limit 2",
        ),
        (
            "\\(((()))",
            ["swift"],
            {"max_nesting": 3},
            "placeholder at byte 1 exceeds the nesting limit 3",
        ),
        (
            "${{{x}}}",
            ["ecmascript-template"],
            {"max_nesting": 2},
            "placeholder at byte 1 exceeds the nesting limit 2",
        ),
        # the nesting limit is hit before the byte limit runs out
        (
            "{a{b{c{d" + "a" * 100,
            ["python-brace"],
            {"max_nesting": 3, "max_placeholder_bytes": 50},
            "placeholder at byte 0 exceeds the nesting limit 3",
        ),
        # and the byte limit before a deeper nesting further on
        (
            "{" + "a" * 60 + "{{{{",
            ["python-brace"],
            {"max_nesting": 3, "max_placeholder_bytes": 50},
            "placeholder at byte 0 exceeds the 50-byte limit",
        ),
    ],
)
def test_limits(text, syntaxes, kwargs, message):
    with pytest.raises(ValueError) as err:
        detect(text, syntaxes, **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    ("text", "kwargs", "count"),
    [
        ("%s", {"max_occurrences": 1}, 1),
        ("0123456789", {"max_input_bytes": 10}, 0),
        ("{abcd}", {"max_placeholder_bytes": 6}, 1),
        ("{a{b}}", {"max_nesting": 2}, 1),
        # an unclosed brace near the end is ignored when the rest of the text fits the limit
        ("{" + "a" * 49, {"max_placeholder_bytes": 50}, 0),
        # the outer field ends exactly at the limit; only the innermost "{}" is a placeholder
        ("x{" + "\\{" * 20 + "}", {"max_placeholder_bytes": 41}, 1),
    ],
)
def test_limits_that_are_not_exceeded(text, kwargs, count):
    assert len(detect(text, ["python-brace", "c"], **kwargs)) == count


@pytest.mark.parametrize(
    ("text", "syntaxes", "limit", "expected"),
    [
        ('{ $x "}" }', ["fluent"], 10, ['{ $x "}" }']),
        ("{ $x 'a\\'}' }", ["fluent"], 14, ["{ $x 'a\\'}' }"]),
        ("{ $x \\} }", ["fluent"], 10, ["{ $x \\} }"]),
        ('\\("a)")', ["swift"], 10, ['\\("a)")']),
        ("{n, select, a {'}'} other {b}}", ["icu"], 40, ["{n, select, a {'}'} other {b}}"]),
        # scanning from inside an escaped or quoted span starts afresh
        ("\\{a}", ["python-brace"], 3, ["{a}"]),
        ("'{a}", ["python-brace"], 3, ["{a}"]),
        ('{"{a}', ["python-brace"], 10, ["{a}"]),
        ('{"{a}', ["python-brace"], 3, "placeholder at byte 0 exceeds the 3-byte limit"),
    ],
)
def test_bracket_matching_with_quotes_and_escapes(text, syntaxes, limit, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            detect(text, syntaxes, max_placeholder_bytes=limit)
    else:
        assert [o[8] for o in detect(text, syntaxes, max_placeholder_bytes=limit)] == expected


# ---- linear time on hostile input -------------------------------------------------

MiB = 1 << 20


def _repeat(unit: str, size: int) -> str:
    return (unit * (size // len(unit) + 1))[:size]


# Each case builds a hostile segment of about the given size.
HOSTILE = [
    ("balanced braces", None, lambda n: _repeat("{" + "\\{" * 30000 + "}", n)),
    (
        "balanced braces, quoted",
        ["python-brace"],
        lambda n: _repeat("{'" + "{" * 100 + "'" + "\\{" * 30000 + "}", n),
    ),
    ("nested braces", ["python-brace"], lambda n: _repeat("{a" * 16000 + "}" * 16000, n)),
    ("dollar braces", ["ecmascript-template"], lambda n: _repeat("${" + "\\{" * 30000 + "}", n)),
    ("swift parentheses", ["swift"], lambda n: _repeat("\\(" + "\\\\(" * 20000 + ")", n)),
    ("mustache closers", ["mustache"], lambda n: _repeat("{{a ", n)),
    ("triple mustache closers", ["mustache"], lambda n: _repeat("{{{a b}}", n)),
    ("url words", None, lambda n: _repeat("?x%41", n)),
    (
        "url words with leading brackets",
        None,
        lambda n: "(" * (n // 4) + "/" + _repeat("%41", 3 * n // 4),
    ),
    ("ruby closers", ["ruby-format"], lambda n: _repeat("%{a.%<b.", n)),
    ("python closers", ["python-percent"], lambda n: _repeat("%(a.", n)),
    ("go closers", ["go-format"], lambda n: _repeat("%[1", n)),
    ("c integer macros", ["c"], lambda n: _repeat("%<PRIdLEAST6", n)),
    ("brace names", ["python-brace"], lambda n: "{" + "a" * (n // 4) + " " * (3 * n // 4) + "b}"),
    ("mustache names", ["mustache"], lambda n: _repeat("{{a" + " " * 1000, n) + "}}"),
]


def _scan_seconds(text: str, syntaxes) -> float:
    # This thread's CPU time: other processes on the machine do not count.
    best = float("inf")
    for _ in range(3):
        started = time.thread_time()
        try:
            detect(text, syntaxes, max_occurrences=1 << 40, max_nesting=1 << 40)
        except ValueError as err:
            assert "exceeds" in str(err)
        best = min(best, time.thread_time() - started)
    return best


@pytest.mark.parametrize(("kind", "syntaxes", "build"), HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_segments_are_scanned_in_linear_time(kind, syntaxes, build):
    # Four times the input must cost about four times the time, not sixteen;
    # a ratio of the same machine's timings holds on a loaded or sanitized build.
    small = _scan_seconds(build(MiB), syntaxes)
    large = _scan_seconds(build(4 * MiB), syntaxes)
    assert large < 8 * small + 0.05, (small, large)
    # and a quadratic cost inside one repeated block would take minutes
    assert large < 20.0, large


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_state_is_restored(enabled):
    calls = [
        lambda: native.detect_placeholders("%s {x}"),
        lambda: native.project_placeholders("%s {x}"),
        lambda: native.project_data_placeholders(Data("%s {x}")),
        lambda: native.resolve_data_placeholders(Data("x")),
        lambda: native.detect_placeholders("{" * 70000),
    ]
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        for call in calls:
            try:
                call()
            except ValueError:
                pass
            assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_scan_runs_without_the_interpreter_lock():
    text = _repeat("{" + "\\{" * 30000 + "}", 16 * MiB)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        for _ in range(3):
            detect(text, max_occurrences=1 << 40)
    finally:
        done.set()
        t.join()
    # with the lock held for the scan the ticker could only run between calls
    assert len(ticks) > 100
