import decimal
import json
import os
import subprocess
import sys
import textwrap
import threading
from collections import UserDict
from decimal import Decimal
from pathlib import Path

import pytest

from movra.messages import message_format
from movra.messages.message_format import (
    ArgumentNode,
    MessageFormatError,
    MessageOption,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    format_message,
    parse_message,
)

SRC = str(Path(__file__).resolve().parents[2] / "src")


def fmt(pattern, locale="en", **arguments):
    return format_message(pattern, arguments, locale=locale)


PLURAL_ITEMS = "{n, plural, =0 {none} one {# item} other {# items}}"
OFFSET = "{n, plural, offset:1 =1 {only you} one {you and # other} other {you and # others}}"
ORDINAL = "{n, selectordinal, one {#st} two {#nd} few {#rd} other {#th}}"
GENDER = "{g, select, female {she} male {he} other {they}}"


@pytest.mark.parametrize(
    ("pattern", "arguments", "locale", "expected"),
    [
        pytest.param("Hello {name}", {"name": "World"}, "en", "Hello World", id="hello"),
        pytest.param("", {}, "en", "", id="empty"),
        pytest.param("Don''t '{'{verb}'}'", {"verb": "go"}, "en", "Don't {go}", id="quoting"),
        pytest.param("{x, number, percent}", {"x": 0.5}, "en", "0.5", id="style-ignored"),
        pytest.param("{0} {1}", {"0": "a", "1": "b"}, "en", "a b", id="names-not-positions"),
        pytest.param(PLURAL_ITEMS, {"n": 0}, "en", "none", id="exact-wins"),
        pytest.param(PLURAL_ITEMS, {"n": 1}, "en", "1 item", id="plural-one"),
        pytest.param(PLURAL_ITEMS, {"n": 5}, "en", "5 items", id="plural-other"),
        pytest.param(OFFSET, {"n": 1}, "en", "only you", id="offset-exact"),
        pytest.param(OFFSET, {"n": 2}, "en", "you and 1 other", id="offset-one"),
        pytest.param(OFFSET, {"n": 3}, "en", "you and 2 others", id="offset-other"),
        *(
            pytest.param(ORDINAL, {"n": n}, "en", text, id=f"ordinal-{n}")
            for n, text in [(1, "1st"), (2, "2nd"), (3, "3rd"), (11, "11th"), (22, "22nd")]
        ),
        pytest.param(
            "{n, plural, one {one} other {other}}", {"n": 1}, "xx", "other", id="no-rules"
        ),
        pytest.param(
            "{n, plural, one {one} few {few} other {other}}",
            {"n": 3},
            "ru_RU",
            "few",
            id="locale-with-region",
        ),
        *(
            pytest.param(
                "{n, plural, =1 {one} other {#}}", {"n": n}, "en", "one", id=f"exact-{n!r}"
            )
            for n in (1, 1.0, Decimal("1.00"), "1")
        ),
        *(
            pytest.param("{n, plural, =1.0 {a} =01 {b} other {#}}", {"n": n}, "en", text, id=key)
            for n, text, key in [
                (1, "1", "exact-1.0-never"),
                (Decimal("1.0"), "1", "exact-01-never"),
            ]
        ),
        pytest.param("{n, plural, =1.5 {x} other {#}}", {"n": 1.5}, "en", "x", id="exact-float"),
        pytest.param(
            "{n, plural, =1.5 {x} other {#}}", {"n": Decimal("1.50")}, "en", "1.50", id="exact-1.50"
        ),
        pytest.param("{n, plural, other {#}}", {"n": "3"}, "en", "3", id="numeric-text"),
        *(
            pytest.param(
                "{n, plural, one {# one} few {# few} many {# many} other {# other}}",
                {"n": n},
                locale,
                text,
                id=f"category-of-the-written-digits-{locale}-{n!r}",
            )
            for locale, n, text in [
                ("en", 1.0, "1 one"),
                ("en", Decimal("1.00"), "1 one"),
                ("en", "1.0", "1 one"),
                ("en", 1.5, "1.5 other"),
                ("ru", 1.0, "1 one"),
                ("ru", 5.0, "5 many"),
                ("ru", "2.0", "2 few"),
                ("ru", Decimal("2.50"), "2.50 other"),
                ("pl", 2.0, "2 few"),
                ("pl", Decimal("5.000"), "5 many"),
                ("pl", "22.0", "22 few"),
            ]
        ),
        pytest.param(GENDER, {"g": "female"}, "en", "she", id="select"),
        pytest.param(GENDER, {"g": "x"}, "en", "they", id="select-other"),
        pytest.param(
            "{b, select, true {yes} True {Yes} other {no}}", {"b": True}, "en", "Yes", id="bool-key"
        ),
        pytest.param(
            "{n, select, 1 {one} other {many}}", {"n": 1}, "en", "one", id="select-int-key"
        ),
        pytest.param(
            "{n, select, 1 {one} other {many}}",
            {"n": Decimal("1.0")},
            "en",
            "many",
            id="select-decimal-key",
        ),
        pytest.param(
            "{n, select, 1E+3 {sci} other {#}}",
            {"n": Decimal("1E+3")},
            "en",
            "sci",
            id="select-scientific-key",
        ),
        pytest.param(
            "{n, select, 2.0 {float} other {x}}", {"n": 2.0}, "en", "float", id="select-float-key"
        ),
        pytest.param(
            "{n, select, None {none} other {x}}", {"n": None}, "en", "none", id="select-none-key"
        ),
        pytest.param(
            "{n, plural, one {# {m, plural, other {# more}}} other {x}}",
            {"n": 1, "m": 4},
            "en",
            "1 4 more",
            id="nested-plurals",
        ),
        pytest.param(
            "{n, plural, offset:1 other {# {g, select, other {#}} {m, plural, offset:2 other {#}}}}",
            {"n": 5, "g": "x", "m": 5},
            "en",
            "4 # 3",
            id="each-plural-writes-its-own-number",
        ),
        pytest.param(
            "{n, plural, one {a} one {b} other {c}}", {"n": 1}, "en", "a", id="first-repeat-counts"
        ),
        pytest.param(
            "{n, plural, male {m} other {o}}", {"n": 1}, "en", "o", id="unknown-selector-never"
        ),
        pytest.param(
            "{g, select, a {{x}} other {y}}", {"g": "b"}, "en", "y", id="unreached-missing"
        ),
        pytest.param("{x}", {"x": "a", "unused": object()}, "en", "a", id="unused-ignored"),
    ],
)
def test_format(pattern, arguments, locale, expected):
    assert format_message(pattern, arguments, locale=locale) == expected
    assert format_message(parse_message(pattern), arguments, locale=locale) == expected


@pytest.mark.parametrize(
    ("value", "text", "key"),
    [
        pytest.param(2.0, "2.0", "2.0", id="float-2.0"),
        pytest.param(1e16, "1e+16", "1e+16", id="float-1e16"),
        pytest.param(1.5e16, "1.5e+16", "1.5e+16", id="float-1.5e16"),
        pytest.param(1e15, "1000000000000000.0", "1000000000000000.0", id="float-1e15"),
        pytest.param(0.0001, "0.0001", "0.0001", id="float-0.0001"),
        pytest.param(1e-05, "1e-05", "1e-05", id="float-1e-05"),
        pytest.param(-0.0, "-0.0", "-0.0", id="float-negative-zero"),
        pytest.param(0.1, "0.1", "0.1", id="float-0.1"),
        pytest.param(float("inf"), "inf", "inf", id="float-inf"),
        pytest.param(float("-inf"), "-inf", "-inf", id="float-negative-inf"),
        pytest.param(float("nan"), "nan", "nan", id="float-nan"),
        pytest.param(Decimal("1E+3"), "1000", "1E+3", id="decimal-1E+3"),
        pytest.param(Decimal("2.0"), "2", "2.0", id="decimal-2.0"),
        pytest.param(Decimal("2.50"), "2.50", "2.50", id="decimal-2.50"),
        pytest.param(Decimal("1E-7"), "0.0000001", "1E-7", id="decimal-1E-7"),
        pytest.param(Decimal("-0"), "0", "-0", id="decimal-negative-zero"),
        pytest.param(Decimal("-0.00"), "0", "-0.00", id="decimal-negative-zero-fraction"),
        pytest.param(Decimal("-2.25"), "-2.25", "-2.25", id="decimal-negative"),
        pytest.param(Decimal("-0.5"), "-0.5", "-0.5", id="decimal-negative-fraction"),
        pytest.param(Decimal("0.000001"), "0.000001", "0.000001", id="decimal-small"),
        pytest.param(Decimal("12.340E+1"), "123.40", "123.40", id="decimal-exponent-fraction"),
        pytest.param(Decimal("-12E+2"), "-1200", "-1.2E+3", id="decimal-negative-exponent"),
        pytest.param(True, "true", "True", id="true"),
        pytest.param(False, "false", "False", id="false"),
        pytest.param(-42, "-42", "-42", id="int"),
        pytest.param("x", "x", "x", id="text"),
    ],
)
def test_text_forms(value, text, key):
    assert fmt("{x}", x=value) == text
    assert fmt("{x, select, other {" + "{x}}}", x=value) == text
    assert fmt("{x, select, " + key + " {match} other {no}}", x=value) == "match"


def test_text_forms_of_subclasses_are_the_base_forms():
    class Count(int):
        def __str__(self):
            return "many"

    class Ratio(float):
        def __repr__(self):
            return "half"

    assert (
        fmt("{x} {y} {x, select, 3 {three} other {?}}", x=Count(3), y=Ratio(0.5)) == "3 0.5 three"
    )
    assert fmt("{k}", k=SelectorKind.PLURAL) == "plural"


@pytest.mark.parametrize(
    ("pattern", "n", "expected"),
    [
        # Exact selectors see the number before the offset, categories and "#" after it.
        pytest.param(
            "{n, plural, offset:2 =2 {exact #} =0 {never} one {one #} other {other #}}",
            2,
            "exact 0",
            id="exact-before-offset",
        ),
        pytest.param(
            "{n, plural, offset:2 =2 {exact #} =1 {never} one {one #} other {other #}}",
            3,
            "one 1",
            id="category-after-offset",
        ),
        pytest.param("{n, plural, offset:-1 one {one #} other {other #}}", 0, "one 1", id="neg"),
        pytest.param(
            "{n, plural, offset:0.5 one {one #} other {other #}}",
            Decimal("1.5"),
            "one 1",
            id="category-of-the-digits-written",
        ),
        pytest.param(
            "{n, plural, offset:1 one {one #} other {other #}}", 0, "one -1", id="below-zero"
        ),
        pytest.param(
            "{n, selectordinal, offset:1 one {#st} two {#nd} other {#th}}", 3, "2nd", id="ordinal"
        ),
        pytest.param("{n, plural, offset:1.00 one {one} other {#}}", 3, "2", id="integral-result"),
    ],
)
def test_offsets(pattern, n, expected):
    assert fmt(pattern, n=n) == expected


def test_offset_uses_the_host_precision_and_leaves_its_flags_and_traps_alone():
    with decimal.localcontext(prec=3, traps=[decimal.Inexact, decimal.Rounded]) as context:
        assert fmt("{n, plural, offset:1 other {#}}", n=12346) == "12300"
        assert not context.flags[decimal.Inexact] and not context.flags[decimal.Rounded]
    with decimal.localcontext(Emax=3, Emin=-3):
        with pytest.raises(MessageFormatError) as info:
            fmt("{n, plural, offset:-1 other {#}}", n=9999)
    assert str(info.value) == "Plural argument 'n' less its offset must be a finite number"
    with decimal.localcontext(prec=10000):
        assert len(fmt("{n, plural, offset:0.5 other {#}}", n=10**4299)) == 4301
        with pytest.raises(MessageFormatError) as info:
            fmt("{n, plural, offset:0.5 other {#}}", n=2 * 10**4299)
    assert str(info.value) == "Plural argument 'n' less its offset exceeds 4300 digits"


@pytest.mark.parametrize(
    ("pattern", "arguments", "message"),
    [
        pytest.param("{a}", {}, "Missing message argument 'a'", id="simple"),
        pytest.param("x{n, plural, other {#}}", {}, "Missing message argument 'n'", id="plural"),
        pytest.param(
            "{g, select, a {{x}} other {y}}",
            {"g": "a"},
            "Missing message argument 'x'",
            id="nested",
        ),
        pytest.param("{it's}", {"its": 1}, 'Missing message argument "it\'s"', id="quoted-name"),
        pytest.param(
            "{n, plural, other {#}}", {"n": "abc"}, "Plural argument 'n' must be numeric", id="text"
        ),
        pytest.param(
            "{n, plural, other {#}}", {"n": True}, "Plural argument 'n' must be numeric", id="bool"
        ),
        pytest.param(
            "{n, plural, other {#}}", {"n": None}, "Plural argument 'n' must be numeric", id="none"
        ),
        pytest.param(
            "{n, plural, other {#}}", {"n": [1]}, "Plural argument 'n' must be numeric", id="list"
        ),
        pytest.param(
            "{n, selectordinal, other {#}}",
            {"n": " 3 "},
            "Plural argument 'n' must be numeric",
            id="blanks-refused",
        ),
        pytest.param(
            "{n, plural, other {#}}",
            {"n": "1_000"},
            "Plural argument 'n' must be numeric",
            id="underscore-refused",
        ),
        pytest.param(
            "{n, plural, other {#}}",
            {"n": "\u0663"},
            "Plural argument 'n' must be numeric",
            id="non-ascii-digit-refused",
        ),
    ],
)
def test_format_errors(pattern, arguments, message):
    with pytest.raises(MessageFormatError) as info:
        format_message(pattern, arguments, locale="en")
    assert type(info.value) is MessageFormatError and str(info.value) == message
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    ("pattern", "value", "message"),
    [
        *(
            pytest.param(
                "{n, plural, other {#}}",
                value,
                "Plural argument 'n' must be a finite number",
                id=f"plural-{value!r}",
            )
            for value in (
                float("inf"),
                float("nan"),
                Decimal("-Infinity"),
                Decimal("NaN"),
                Decimal("sNaN"),
                "Infinity",
                "nan",
                "sNaN",
            )
        ),
        pytest.param(
            "{n, selectordinal, =1 {one} other {x}}",
            float("-inf"),
            "Plural argument 'n' must be a finite number",
            id="ordinal-inf",
        ),
        *(
            pytest.param(
                "{n}", value, "Message argument 'n' must be a finite number", id=f"simple-{value!r}"
            )
            for value in (Decimal("Infinity"), Decimal("NaN"), Decimal("-sNaN"))
        ),
        *(
            pytest.param(
                f"{{n, plural, offset:{offset} =1 {{one}} other {{x}}}}",
                1,
                "Plural offset of argument 'n' must be a finite number",
                id=f"offset-{offset}",
            )
            for offset in ("Infinity", "-inf", "NaN", "sNaN")
        ),
    ],
)
def test_infinite_and_nan_numbers(pattern, value, message):
    with pytest.raises(MessageFormatError) as info:
        fmt(pattern, n=value)
    assert str(info.value) == message


def test_type_errors():
    with pytest.raises(TypeError, match="^message must be str or Message, not list$"):
        format_message([TextNode("a")], {}, locale="en")
    with pytest.raises(TypeError, match="^locale must be str, not NoneType$"):
        format_message("a", {}, locale=None)
    with pytest.raises(TypeError):
        format_message("a", {}, "en")
    with pytest.raises(
        TypeError,
        match="^message nodes must be TextNode, ArgumentNode, PoundNode or SelectNode, not str$",
    ):
        format_message((TextNode("a"), "b"), {}, locale="en")
    with pytest.raises(
        TypeError, match="^message argument values must be str, int, float, Decimal or bool"
    ):
        fmt("{x}", x=None)
    with pytest.raises(TypeError, match="not bytes$"):
        fmt("{x}", x=b"x")
    # The mapping is only read by key; its own failures pass through.
    with pytest.raises(TypeError):
        format_message("{x}", None, locale="en")
    assert format_message("{x}", UserDict(x="y"), locale="en") == "y"
    assert format_message("no arguments", None, locale="en") == "no arguments"


def test_failed_look_up_passes_through():
    class Broken(dict):
        def __getitem__(self, key):
            raise LookupError(key)

    with pytest.raises(LookupError):
        format_message("{x}", Broken(), locale="en")


def test_hand_built_messages():
    assert format_message((TextNode("n="), PoundNode()), {}, locale="en") == "n=#"
    assert format_message((), {}, locale="en") == ""
    no_other = SelectNode("n", SelectorKind.PLURAL, Decimal(0), (MessageOption("=1", ()),))
    assert format_message((no_other,), {"n": 1}, locale="en") == ""
    with pytest.raises(KeyError, match="other"):
        format_message((no_other,), {"n": 2}, locale="en")
    select = SelectNode("g", SelectorKind.SELECT, Decimal(0), (MessageOption("a", ()),))
    with pytest.raises(KeyError, match="other"):  # the select path always needs "other"
        format_message((select,), {"g": "a"}, locale="en")
    with pytest.raises(MessageFormatError, match="^Missing message argument 'g'$"):
        format_message((select,), {}, locale="en")
    argument = ArgumentNode("x", "number", "integer")
    assert format_message((argument,), {"x": 7}, locale="en") == "7"


def test_plural_category_errors_pass_through(monkeypatch):
    def fail(locale, value, plural_type):
        raise LookupError("rules")

    monkeypatch.setattr(message_format, "plural_category", fail)
    with pytest.raises(LookupError, match="rules"):
        fmt("{n, plural, other {#}}", n=2)
    assert fmt("{n, plural, =2 {two} other {#}}", n=2) == "two"  # no rules needed


def test_cache_keeps_successful_parses_only():
    cache = message_format._parse_default_message
    assert cache.cache_parameters()["maxsize"] == 1024
    cache.cache_clear()
    for _ in range(3):
        assert fmt("{n, plural, other {# cached}}", n=2) == "2 cached"
        with pytest.raises(MessageFormatError, match="^Unmatched closing brace at character 0$"):
            fmt("}")
    info = cache.cache_info()
    assert (info.hits, info.currsize) == (2, 1)
    assert cache("{a}") is cache("{a}")


def test_cache_under_threads():
    message_format._parse_default_message.cache_clear()
    patterns = [f"{{n, plural, one {{# a{i}}} other {{# b{i}}}}}" for i in range(1500)]
    errors: list[BaseException] = []
    start = threading.Barrier(8)

    def work(seed: int) -> None:
        start.wait()
        try:
            for step in range(3000):
                i = (seed * 7919 + step * 31) % len(patterns)
                n = step % 3
                expected = f"{n} a{i}" if n == 1 else f"{n} b{i}"
                assert format_message(patterns[i], {"n": n}, locale="en") == expected
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors[0]
    info = message_format._parse_default_message.cache_info()
    assert info.currsize == 1024 and info.hits > 0


# ---------------------------------------------------------------------------
# Numbers whose text would be very long

_LONG_NUMBERS = r"""
import json, sys
from decimal import Decimal
from movra.messages import format_message, MessageFormatError

cases = [
    ("{n}", Decimal("1E+999999999")),
    ("{n}", Decimal("-1E-999999999")),
    ("{n}", Decimal("1" * 5000 + "E-10")),
    ("{n}", Decimal("1E+4300")),
    ("{n}", Decimal("1E-4300")),
    ("{n}", 10**4300),
    ("{n}", -(10**4300)),
    ("{n, select, other {x}}", 10**4300),
    ("{n, plural, other {#}}", Decimal("1E+999999999")),
    ("{n, plural, =1 {one} other {x}}", Decimal("1E+999999999")),
    ("{n, plural, other {#}}", "1e999999999"),
    ("{n, selectordinal, other {#}}", "-1E-999999999"),
    ("{n, plural, other {#}}", "0." + "0" * 4299 + "1"),
    ("{n, plural, other {#}}", 10**4300),
    ("{n, plural, other {#}}", 10**100000),
    ("{n, plural, offset:1E+999999999 other {#}}", 1),
    ("{n, plural, offset:1E+999999 =1 {one} other {#}}", 1),
    ("{n, plural, offset:-1E-999999999 other {#}}", 1),
    ("{n, plural, offset:1E+999999999999999999 other {#}}", 1),
    # At the limit: 4300 digits are written.
    ("{n}", 10**4299),
    ("{n}", Decimal("1E+4299")),
    ("{n}", Decimal("1E-4299")),
    ("{n}", Decimal("2." + "0" * 9000)),
    ("{n, plural, other {#}}", "1e4299"),
    ("{n, plural, offset:1E+4299 other {#}}", 0),
    ("{n}", Decimal("0E+999999999")),
    ("{n, plural, other {#}}", Decimal("-0E-999999999")),
]
results = []
for pattern, value in cases:
    try:
        text = format_message(pattern, {"n": value}, locale="en")
        results.append(["ok", len(text)])
    except MessageFormatError as error:
        results.append(["error", str(error)])
    except BaseException as error:
        results.append(["leak", f"{type(error).__module__}.{type(error).__qualname__}"])
print(json.dumps(results))
"""


def test_long_numbers_are_refused_before_their_text_is_built():
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_LONG_NUMBERS)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    simple = ["error", "Message argument 'n' exceeds 4300 digits"]
    plural = ["error", "Plural argument 'n' exceeds 4300 digits"]
    offset = ["error", "Plural offset of argument 'n' exceeds 4300 digits"]
    assert json.loads(result.stdout) == [
        simple,
        simple,
        simple,
        simple,
        simple,
        simple,
        simple,
        simple,
        plural,
        plural,
        plural,
        plural,
        plural,
        plural,
        plural,
        offset,
        offset,
        offset,
        offset,
        ["ok", 4300],
        ["ok", 4300],
        ["ok", 4301],
        ["ok", 1],
        ["ok", 4300],
        ["ok", 4301],
        ["ok", 1],
        ["ok", 1],
    ]
