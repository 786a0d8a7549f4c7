import decimal
import json
import re
import sys
import threading
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import pytest

from movra.data.structure import PluralCategory
from movra.messages import plural_rules
from movra.messages.plural_rules import (
    CLDR_VERSION,
    DecimalQuantity,
    PluralType,
    _locale_rules,
    _parse_relation,
    _parse_rule,
    _Range,
    _raw_locale_rules,
    _Relation,
    plural_category,
)

CLDR_DIR = Path(__file__).with_name("cldr")
ZERO, ONE, TWO, FEW, MANY, OTHER = (
    PluralCategory.ZERO,
    PluralCategory.ONE,
    PluralCategory.TWO,
    PluralCategory.FEW,
    PluralCategory.MANY,
    PluralCategory.OTHER,
)
ORDINAL = PluralType.ORDINAL


def test_plural_type_members():
    assert [(m.name, m.value) for m in PluralType] == [
        ("CARDINAL", "cardinal"),
        ("ORDINAL", "ordinal"),
    ]
    assert str(PluralType.ORDINAL) == "ordinal"


def test_public_names():
    assert plural_rules.__all__ == [
        "CLDR_VERSION",
        "DecimalQuantity",
        "PluralType",
        "gettext_category_indexes",
        "gettext_plural_forms",
        "plural_category",
    ]
    assert CLDR_VERSION == "48.2"


# ---------------------------------------------------------------------------
# Operands


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("1.50", (Decimal("1.50"), 1, 2, 1, 50, 5, 0, 0)),
        ("-1.230", (Decimal("1.230"), 1, 3, 2, 230, 23, 0, 0)),
        # The fraction digits are those left after the exponent has moved the point.
        ("1.2e3", (Decimal("1.2E+3"), 1200, 0, 0, 0, 0, 0, 3)),
        ("1E-3", (Decimal("0.001"), 0, 3, 3, 1, 1, 0, -3)),
        ("1.5e+3", (Decimal("1.5E+3"), 1500, 0, 0, 0, 0, 0, 3)),
        ("1.2345e2", (Decimal("123.45"), 123, 2, 2, 45, 45, 0, 2)),
        (5, (Decimal(5), 5, 0, 0, 0, 0, 0, 0)),
        (-7, (Decimal(7), 7, 0, 0, 0, 0, 0, 0)),
        (Decimal("1E+3"), (Decimal("1E+3"), 1000, 0, 0, 0, 0, 0, 3)),
        (Decimal("1.50"), (Decimal("1.50"), 1, 2, 1, 50, 5, 0, 0)),
        (1.0, (Decimal("1.0"), 1, 1, 0, 0, 0, 0, 0)),
        (0.5, (Decimal("0.5"), 0, 1, 1, 5, 5, 0, 0)),
        (1e-05, (Decimal("0.00001"), 0, 5, 5, 1, 1, 0, -5)),
        (1e16, (Decimal("1E+16"), 10**16, 0, 0, 0, 0, 0, 16)),
        ("0.00", (Decimal("0.00"), 0, 2, 0, 0, 0, 0, 0)),
        # Blanks around the number count nowhere.
        ("1e3 ", (Decimal("1E+3"), 1000, 0, 0, 0, 0, 0, 3)),
        (" 12 ", (Decimal(12), 12, 0, 0, 0, 0, 0, 0)),
        ("1_000", (Decimal(1000), 1000, 0, 0, 0, 0, 0, 0)),
        ("\u0661\u0662.\u0665", (Decimal("12.5"), 12, 1, 1, 5, 5, 0, 0)),
    ],
)
def test_operands(value, expected):
    assert DecimalQuantity.from_value(value) == DecimalQuantity(*expected)


# CLDR's operand examples ("c" written as "e"), and numbers whose operands once came out rounded
# or taken from the digits before the exponent. Each row: value, (n, i, v, w, f, t, e), and the
# operands the row is about; the category is checked in every locale whose rules read one of them.
OPERAND_EXAMPLES = [
    ("1", ("1", 1, 0, 0, 0, 0, 0), "iv"),
    ("1.0", ("1.0", 1, 1, 0, 0, 0, 0), "vft"),
    ("1.00", ("1.00", 1, 2, 0, 0, 0, 0), "vft"),
    ("1.3", ("1.3", 1, 1, 1, 3, 3, 0), "nvft"),
    ("1.30", ("1.30", 1, 2, 1, 30, 3, 0), "nvft"),
    ("1.03", ("1.03", 1, 2, 2, 3, 3, 0), "vft"),
    ("1.230", ("1.230", 1, 3, 2, 230, 23, 0), "vft"),
    ("1200000", ("1200000", 1200000, 0, 0, 0, 0, 0), "nie"),
    ("1.2e6", ("1200000", 1200000, 0, 0, 0, 0, 6), "vfte"),
    ("123e6", ("123000000", 123000000, 0, 0, 0, 0, 6), "ie"),
    ("123e5", ("12300000", 12300000, 0, 0, 0, 0, 5), "ie"),
    ("1200.50", ("1200.50", 1200, 2, 1, 50, 5, 0), "vft"),
    ("1.20050e3", ("1200.50", 1200, 2, 1, 50, 5, 3), "vfte"),
    ("1.1e3", ("1100", 1100, 0, 0, 0, 0, 3), "vfte"),
    ("1.5e-3", ("0.0015", 0, 4, 4, 15, 15, -3), "nvfte"),
    (" 0.11 ", ("0.11", 0, 2, 2, 11, 11, 0), "vft"),
    ("0.1_1", ("0.11", 0, 2, 2, 11, 11, 0), "vft"),
    ("0.0_0", ("0.00", 0, 2, 0, 0, 0, 0), "vft"),
    (10**28 + 1, (str(10**28 + 1), 10**28 + 1, 0, 0, 0, 0, 0), "ni"),
    (10**29, (str(10**29), 10**29, 0, 0, 0, 0, 0), "ni"),
    (10**30 + 3, (str(10**30 + 3), 10**30 + 3, 0, 0, 0, 0, 0), "ni"),
    ("1" * 40 + ".5", ("1" * 40 + ".5", int("1" * 40), 1, 1, 5, 5, 0), "nivft"),
    (
        Decimal(0.1),
        (str(Decimal(0.1)), 0, 55, 55, int(str(Decimal(0.1))[2:]), int(str(Decimal(0.1))[2:]), 0),
        "nvft",
    ),
]


def _example_id(value):
    text = value if isinstance(value, str) else str(value)
    if len(text) > 16:
        text = f"{text[:6]}...{text[-4:]}"
    return repr(text) if isinstance(value, str) else f"{type(value).__name__}({text})"


_EXAMPLE_IDS = [_example_id(value) for value, _, _ in OPERAND_EXAMPLES]


def _quantity(n, i, v, w, f, t, e):
    return DecimalQuantity(Decimal(n), i, v, w, f, t, 0, e)


@pytest.mark.parametrize(("value", "operands", "reads"), OPERAND_EXAMPLES, ids=_EXAMPLE_IDS)
def test_operand_examples(value, operands, reads):
    assert DecimalQuantity.from_value(value) == _quantity(*operands)


def _cldr_conditions():
    """{(plural type, locale): [(category, condition)]} as the CLDR files write them."""
    conditions = {}
    for name, section, plural_type in [
        ("plurals.json", "plurals-type-cardinal", PluralType.CARDINAL),
        ("ordinals.json", "plurals-type-ordinal", ORDINAL),
    ]:
        data = json.loads((CLDR_DIR / name).read_text("utf-8"))["supplemental"][section]
        for locale, rules in data.items():
            conditions[plural_type, locale] = [
                (key.removeprefix("pluralRule-count-"), text.partition("@")[0].strip())
                for key, text in rules.items()
            ]
    return conditions


CLDR_CONDITIONS = _cldr_conditions()
_READ_OPERAND = re.compile(r"\b([nivwftce])\s*(?:%|!?=)")
_REFERENCE_RELATION = re.compile(r"([nivwftce])\s*(?:%\s*(\d+))?\s*(!?=)\s*(.+)")


def _reference_category(conditions, operands):
    """The category by a plain reading of the rules, on exact fractions."""
    n, i, v, w, f, t, e = operands
    values = {"n": Fraction(Decimal(n)), "i": i, "v": v, "w": w, "f": f, "t": t, "e": e, "c": e}

    def holds(relation):
        letter, modulus, operator, ranges = _REFERENCE_RELATION.fullmatch(relation).groups()
        x = Fraction(values[letter])
        if modulus:
            x %= int(modulus)
        found = False
        for item in ranges.split(","):
            low, _, high = item.partition("..")
            if high:
                found |= x.denominator == 1 and int(low) <= x <= int(high)
            else:
                found |= x == int(low)
        return found == (operator == "=")

    for category, condition in conditions:
        if condition and any(
            all(holds(relation.strip()) for relation in alternative.split(" and "))
            for alternative in condition.split(" or ")
        ):
            return category
    return "other"


@pytest.mark.parametrize(("value", "operands", "reads"), OPERAND_EXAMPLES, ids=_EXAMPLE_IDS)
def test_operand_examples_in_every_locale_that_reads_them(value, operands, reads):
    checked, wrong = 0, []
    for (plural_type, locale), conditions in CLDR_CONDITIONS.items():
        if not any(set(_READ_OPERAND.findall(text)) & set(reads) for _, text in conditions):
            continue
        checked += 1
        expected = _reference_category(conditions, operands)
        if plural_category(locale, value, plural_type).value != expected:
            wrong.append((plural_type.value, locale, expected))
    assert checked
    assert not wrong


def test_operands_of_huge_numbers_are_exact():
    thirty = 123456789012345678901234567891
    for value in (thirty, str(thirty), Decimal(thirty)):
        quantity = DecimalQuantity.from_value(value)
        assert quantity.value == Decimal(thirty)
        assert quantity.i == thirty
    # Digit runs longer than the interpreter's int text limit still read exactly.
    long_fraction = "0." + "1" * 5000
    quantity = DecimalQuantity.from_value(long_fraction)
    assert quantity.v == quantity.w == 5000
    assert quantity.f == quantity.t == sum(10**k for k in range(5000))
    assert DecimalQuantity.from_value(10**5000).i == int(Decimal("1E+5000"))


@pytest.mark.parametrize(
    ("value", "i", "e"),
    [
        ("1e100000", 10**100000, 100000),
        ("-2.5E+60000", 25 * 10**59999, 60000),
        ("1_0e50000", 10**50001, 50000),
        (7 * 10**30000 + 1, 7 * 10**30000 + 1, 0),
        (-(10**30000) - 1, 10**30000 + 1, 0),
        (Decimal("3E+20000"), 3 * 10**20000, 20000),
        ("0e70000", 0, 70000),
        ("4.5e-70000", 0, -70000),
    ],
    ids=[
        "exponent",
        "negative fraction",
        "underscore",
        "long int",
        "negative long int",
        "decimal",
        "zero",
        "tiny",
    ],
)
def test_integer_part_of_large_exponents(value, i, e):
    quantity = DecimalQuantity.from_value(value)
    assert (quantity.i, quantity.e) == (i, e)
    assert quantity.operand("i") == Decimal(i)


def _exact_int(digits):
    return int(Decimal(digits))


@pytest.mark.parametrize(
    ("text", "f", "t"),
    [
        ("1." + "3" * 20000 + "00", _exact_int("3" * 20000 + "00"), _exact_int("3" * 20000)),
        ("0." + "0" * 9000 + "9_1", 91, 91),
        ("-5." + "12" * 6000, _exact_int("12" * 6000), _exact_int("12" * 6000)),
    ],
    ids=["trailing zeros", "underscore", "negative"],
)
def test_long_fractions_are_read_exactly(text, f, t):
    quantity = DecimalQuantity.from_value(text)
    assert (quantity.f, quantity.t) == (f, t)
    assert quantity.operand("f") == Decimal(f)
    assert quantity.operand("t") == Decimal(t)


@pytest.mark.parametrize(
    ("locale", "value", "expected"),
    [
        ("fr", "1e100000", MANY),
        ("en", "1e100000", OTHER),
        ("lv", "0." + "0" * 9000 + "1", ONE),
        ("lv", "10." + "0" * 9000, ZERO),
        ("lv", "0." + "0" * 9000 + "2", OTHER),
    ],
    ids=["fr exponent", "en exponent", "lv one", "lv zero", "lv other"],
)
def test_categories_of_long_numbers(locale, value, expected):
    assert plural_category(locale, value) is expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (10**100000, MANY),
        (10**100000 + 10**6, MANY),
        (10**100000 + 1, OTHER),
        ("1" + "0" * 50000 + ".5", OTHER),
    ],
    ids=["power", "million", "plus one", "fraction"],
)
def test_remainders_of_long_numbers_are_exact(value, expected):
    # "fr" reads i % 1000000, whose quotient here has thousands of digits.
    assert plural_category("fr", value) is expected


def test_operand_lookup():
    quantity = DecimalQuantity.from_value("1.20050e3")
    assert [quantity.operand(name) for name in "nivwftce"] == [
        Decimal("1200.50"),
        1200,
        2,
        1,
        50,
        5,
        0,
        3,
    ]
    assert all(isinstance(quantity.operand(name), Decimal) for name in "nivwftce")


@pytest.mark.parametrize("name", ["x", "N", "", "nn", " n"])
def test_unknown_operand(name):
    with pytest.raises(ValueError) as caught:
        DecimalQuantity.from_value(1).operand(name)
    assert str(caught.value) == f"Unknown CLDR plural operand {name!r}"


def test_construction_keeps_values_unchecked():
    quantity = DecimalQuantity(Decimal(3), 9, 1, 2, 3, 4)
    assert (quantity.c, quantity.e) == (0, 0)
    assert quantity.i == 9
    with pytest.raises(AttributeError):
        quantity.i = 1  # type: ignore[misc]


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ("abc", "Invalid plural number 'abc'"),
        ("", "Invalid plural number ''"),
        (True, "Invalid plural number True"),
        (False, "Invalid plural number False"),
        ("sNaN", "Invalid plural number 'sNaN'"),
        ("1..2", "Invalid plural number '1..2'"),
        ("it's", 'Invalid plural number "it\'s"'),
        (None, "Invalid plural number None"),
    ],
)
def test_invalid_values(value, text):
    with pytest.raises(ValueError) as caught:
        DecimalQuantity.from_value(value)
    assert str(caught.value) == text
    # The value is checked before the locale is looked at.
    with pytest.raises(ValueError):
        plural_category("xx-unknown", value)


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (float("inf"), OverflowError),
        ("-Infinity", OverflowError),
        (float("nan"), ValueError),
        ("NaN", ValueError),
        ("1e1000000", decimal.Overflow),
    ],
)
def test_values_that_fail_in_the_number_facility(value, error):
    with pytest.raises(error):
        DecimalQuantity.from_value(value)


# ---------------------------------------------------------------------------
# Categories


@pytest.mark.parametrize(
    ("locale", "value", "expected"),
    [
        ("en", 1, ONE),
        ("en", -1, ONE),
        ("en", "1", ONE),
        ("en", 0, OTHER),
        ("en", 2, OTHER),
        ("en", 1.0, OTHER),
        ("en", "1.0", OTHER),
        ("en_US", 1, ONE),
        ("EN", 1, ONE),
        ("en-GB", 2, OTHER),
        ("fr", 0, ONE),
        ("fr", 1.5, ONE),
        ("fr", 2, OTHER),
        ("fr", 1e-05, ONE),
        ("fr", 1000000, MANY),
        ("fr", "1e6", MANY),
        ("fr", "1.2e3", OTHER),
        ("fr", 1e16, MANY),
        ("fr", 2000001, OTHER),
        ("pt", 0, ONE),
        ("pt", 1.5, ONE),
        ("pt_BR", 0, ONE),
        ("pt_PT", 0, OTHER),
        ("pt-pt", 1, ONE),
        ("pt_PT", "1.0", OTHER),
        ("ar", 0, ZERO),
        ("ar", 1, ONE),
        ("ar", 2, TWO),
        ("ar", 3, FEW),
        ("ar", 103, FEW),
        ("ar", 11, MANY),
        ("ar", 199, MANY),
        ("ar", 100, OTHER),
        ("ar", "3.0", FEW),
        ("ar", "3.5", OTHER),
        ("ar", "0.0", ZERO),
        ("ak", "0.5", OTHER),
        ("ak", "1.0", ONE),
        ("ak", "0.0", ONE),
        ("ru", 1, ONE),
        ("ru", 21, ONE),
        ("ru", 11, MANY),
        ("ru", 2, FEW),
        ("ru", 24, FEW),
        ("ru", 12, MANY),
        ("ru", 5, MANY),
        ("ru", "1.5", OTHER),
        ("ru", 10**28, MANY),
        ("ru", 10**28 + 1, ONE),
        ("ru", 10**29, MANY),
        ("ru", 10**29 + 2, FEW),
        ("ru", "1.1e3", MANY),
        ("ru", "1.5e-3", OTHER),
        ("ar", 10**30, OTHER),
        ("ar", 10**30 + 3, FEW),
        ("lv", Decimal(0.1), OTHER),
        ("lv", " 0.11 ", ZERO),
        ("lv", "0.1_1", ZERO),
        ("pl", 1, ONE),
        ("pl", 22, FEW),
        ("pl", 21, MANY),
        ("pl", 0, MANY),
        ("pl", "0.5", OTHER),
        ("lv", 0, ZERO),
        ("lv", 10, ZERO),
        ("lv", 11, ZERO),
        ("lv", 1, ONE),
        ("lv", 21, ONE),
        ("lv", 2, OTHER),
        ("lv", "0.1", ONE),
        ("lv", "0.11", ZERO),
        ("lv", "0.21", ONE),
        ("lv", "0.2", OTHER),
        ("cy", 0, ZERO),
        ("cy", 1, ONE),
        ("cy", 2, TWO),
        ("cy", 3, FEW),
        ("cy", 6, MANY),
        ("cy", 4, OTHER),
        ("cy", "1.0", ONE),
        ("cy", "1.5", OTHER),
        ("ja", 1, OTHER),
        ("ja", 0, OTHER),
        ("zh_Hant_TW", 1, OTHER),
        ("root", 1, OTHER),
        ("xx", 1, OTHER),
        ("", 1, OTHER),
        ("-", 1, OTHER),
        ("kok_Latn", "0.5", ONE),
        ("kok_Latn_IN", 2, OTHER),
    ],
)
def test_cardinal_categories(locale, value, expected):
    assert plural_category(locale, value) is expected


@pytest.mark.parametrize(
    ("locale", "value", "expected"),
    [
        ("en", 1, ONE),
        ("en", 21, ONE),
        ("en", 101, ONE),
        ("en", 2, TWO),
        ("en", 22, TWO),
        ("en", 3, FEW),
        ("en", 23, FEW),
        ("en", 11, OTHER),
        ("en", 12, OTHER),
        ("en", 13, OTHER),
        ("en", 111, OTHER),
        ("en", 4, OTHER),
        ("en_US", 2, TWO),
        ("cy", 0, ZERO),
        ("cy", 7, ZERO),
        ("cy", 5, MANY),
        ("cy", 10, OTHER),
        ("it", 8, MANY),
        ("it", 800, MANY),
        ("it", 9, OTHER),
        ("kk", 6, MANY),
        ("kk", 10, MANY),
        ("kk", 0, OTHER),
        ("de", 1, OTHER),
        ("ru", 1, OTHER),
        ("ja", 1, OTHER),
    ],
)
def test_ordinal_categories(locale, value, expected):
    assert plural_category(locale, value, ORDINAL) is expected


@pytest.mark.parametrize(
    ("locale", "plural_type", "key"),
    [
        ("pt_PT", PluralType.CARDINAL, "pt-pt"),
        ("pt_BR", PluralType.CARDINAL, "pt"),
        ("zh_Hant_TW", PluralType.CARDINAL, "zh"),
        ("EN", PluralType.CARDINAL, "en"),
        ("kok-LATN-IN", PluralType.CARDINAL, "kok-latn"),
        ("sr_Latn_RS", PluralType.CARDINAL, "sr"),
        ("de_DE_x", PluralType.CARDINAL, "de"),
        ("en_US", ORDINAL, "en"),
        ("pt_PT", ORDINAL, "pt"),
    ],
)
def test_locale_fallback(locale, plural_type, key):
    table = (
        plural_rules.CARDINAL_RULES
        if plural_type is PluralType.CARDINAL
        else (plural_rules.ORDINAL_RULES)
    )
    assert _raw_locale_rules(locale, plural_type) == table[key]


@pytest.mark.parametrize("locale", ["", "xx", "xx_YY", "zz-Latn", "_", "-"])
def test_unknown_locales_have_no_rules(locale):
    assert tuple(_raw_locale_rules(locale, PluralType.CARDINAL)) == ()
    assert tuple(_raw_locale_rules(locale, ORDINAL)) == ()


@pytest.mark.parametrize(
    ("locale", "looked_up", "key"),
    [
        ("ru" + "-x" * 100000, ["ru-x", "ru"], "ru"),
        ("pt_PT_" + "y" * 100000, ["pt-pt"], "pt-pt"),
        ("kok-Latn" + "-IN" * 100000, ["kok-latn"], "kok-latn"),
        ("x" * 100000 + "-ru", [], None),
        ("ru-" + "x" * 100000, ["ru"], "ru"),
    ],
    ids=["many subtags", "long last subtag", "two-subtag key", "long first subtag", "long second"],
)
def test_locale_lookup_reads_only_keys_that_can_match(monkeypatch, locale, looked_up, key):
    seen = []

    class Table(dict):
        def get(self, name, default=None):
            seen.append(name)
            return super().get(name, default)

    table = Table(plural_rules.CARDINAL_RULES)
    monkeypatch.setattr(plural_rules, "CARDINAL_RULES", table)
    expected = () if key is None else table[key]
    assert _raw_locale_rules(locale, PluralType.CARDINAL) == expected
    assert seen == looked_up


def test_locale_cache_keeps_no_caller_text():
    for locale in ("ru-" + "x" * 100000, "ru" + "-x" * 1000, "de_CH"):
        before = sys.getrefcount(locale)
        assert plural_category(locale, 1) is ONE
        assert plural_category(locale, 1, ORDINAL) is OTHER
        assert sys.getrefcount(locale) == before


def test_an_empty_entry_ends_the_search():
    # "zh-hant" is absent and "zh" is present but empty: no rules, not a further fallback.
    assert _raw_locale_rules("zh_Hant", PluralType.CARDINAL) == ()
    assert _raw_locale_rules("root", ORDINAL) == ()


@pytest.mark.parametrize(
    ("locale", "value", "plural_type"),
    [
        (None, 1, PluralType.CARDINAL),
        (b"en", 1, PluralType.CARDINAL),
        ("en", 1, "ordinal"),
        ("en", 1, None),
    ],
)
def test_argument_types(locale, value, plural_type):
    with pytest.raises(TypeError):
        plural_category(locale, value, plural_type)


def test_other_values_are_taken_by_their_string_form():
    class Count:
        def __str__(self):
            return "1"

    assert plural_category("en", Count()) is ONE


def test_table_order_decides():
    # 1e-05 meets both the "one" (i = 0) and the "many" (e != 0..5) conditions of French.
    quantity = DecimalQuantity.from_value(1e-05)
    rules = dict(_locale_rules("fr", PluralType.CARDINAL))
    assert rules["one"].matches(quantity) and rules["many"].matches(quantity)
    assert plural_category("fr", 1e-05) is ONE


# ---------------------------------------------------------------------------
# Conditions


def test_parse_rule_structure():
    rule = _parse_rule("n % 10 = 1 and n % 100 != 11 or n = 0")
    assert rule.alternatives == (
        (
            _Relation("n", 10, False, (_Range(Decimal(1), Decimal(1)),)),
            _Relation("n", 100, True, (_Range(Decimal(11), Decimal(11)),)),
        ),
        (_Relation("n", None, False, (_Range(Decimal(0), Decimal(0)),)),),
    )


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("n%10=1", _Relation("n", 10, False, (_Range(Decimal(1), Decimal(1)),))),
        (
            "i = 0..1, 5",
            _Relation(
                "i", None, False, (_Range(Decimal(0), Decimal(1)), _Range(Decimal(5), Decimal(5)))
            ),
        ),
        (
            "  v != 0 .. 2 ,7  ",
            _Relation(
                "v", None, True, (_Range(Decimal(0), Decimal(2)), _Range(Decimal(7), Decimal(7)))
            ),
        ),
        ("e % 0 = 1", _Relation("e", 0, False, (_Range(Decimal(1), Decimal(1)),))),
        ("n = 5..2", _Relation("n", None, False, (_Range(Decimal(5), Decimal(2)),))),
        ("n = 1.5", _Relation("n", None, False, (_Range(Decimal("1.5"), Decimal("1.5")),))),
    ],
)
def test_parse_relation(text, expected):
    assert _parse_relation(text) == expected


def test_modulus_beyond_the_interpreters_text_limit():
    relation = _parse_relation("i % 1" + "0" * 5000 + " = 0")
    assert relation.modulus == 10**5000
    assert relation.matches(DecimalQuantity.from_value(10**5000))
    assert not relation.matches(DecimalQuantity.from_value(10**4999))


@pytest.mark.parametrize(
    "text",
    [
        "n is 1",
        "n within 0..2",
        "n in 1..2",
        "N = 1",
        "x = 1",
        "n mod 10 = 1",
        "",
        "n = ",
        "n = 1\n2",
        "n = 1 and\nv = 0",
    ],
)
def test_unsupported_relations(text):
    with pytest.raises(ValueError) as caught:
        _parse_rule.__wrapped__(text)
    # The message quotes the relation text that failed; for these it is the whole text.
    assert str(caught.value).startswith(f"Unsupported CLDR {CLDR_VERSION} plural relation: ")


def test_unsupported_relation_message():
    with pytest.raises(ValueError) as caught:
        _parse_rule("n is 1")
    assert str(caught.value) == "Unsupported CLDR 48.2 plural relation: 'n is 1'"
    with pytest.raises(ValueError) as caught:
        _parse_rule("n = 1 or i is 2 and v = 0")
    assert str(caught.value) == "Unsupported CLDR 48.2 plural relation: 'i is 2'"


@pytest.mark.parametrize(
    "text",
    [
        "n = 1 @integer 1",
        "n = 1..",
        "n = 1..2..3",
        "n = 1,,2",
        "n = a",
        # Only " or " and " and " separate; other spacing leaves the word in the range list.
        "n = 1 orn = 2",
        "n = 1\tor n = 2",
    ],
)
def test_bad_range_items(text):
    with pytest.raises(decimal.InvalidOperation):
        _parse_rule(text)


def test_failed_parse_is_not_cached():
    before = _parse_rule.cache_info().currsize
    for _ in range(2):
        with pytest.raises(ValueError):
            _parse_rule("n is 2")
    assert _parse_rule.cache_info().currsize == before


def test_parsed_rules_are_shared():
    assert _parse_rule("n = 1") is _parse_rule("n = 1")
    first = _locale_rules("pt_BR", PluralType.CARDINAL)
    second = _locale_rules("pt-br", PluralType.CARDINAL)
    assert first == second
    assert all(a[1] is b[1] for a, b in zip(first, second, strict=True))
    assert _locale_rules("pt_BR", PluralType.CARDINAL) is first


@pytest.mark.parametrize(
    ("relation", "value", "expected"),
    [
        ("n % 10 = 1", "21.5", False),
        ("n % 10 = 1", "21.0", True),
        ("n % 10 = 1.5", "21.5", True),
        ("n = 3..10", "3.5", False),
        ("n = 3..10", "10.0", True),
        ("n = 0..1", "1.0", True),
        ("n = 0..1", "0.5", False),
        ("n != 3..10", "3.5", True),
        ("n = 1", "1.00", True),
        ("n = 5..2", "3", False),
        ("e = 0..5", "1e-3", False),
        ("e % 10 = 7", "1e-3", False),
    ],
)
def test_relation_matching(relation, value, expected):
    assert _parse_relation(relation).matches(DecimalQuantity.from_value(value)) is expected


def test_remainder_keeps_the_sign_of_the_operand():
    relation = _parse_relation("e % 10 = 3")
    # The decimal remainder of -13 by 10 is -3.
    assert not relation.matches(DecimalQuantity.from_value("1e-13"))
    assert _parse_relation("e % 10 = 3").matches(DecimalQuantity.from_value("1e13"))


def test_modulus_zero_fails_when_evaluated():
    relation = _parse_relation("n % 0 = 1")
    with pytest.raises(decimal.InvalidOperation):
        relation.matches(DecimalQuantity.from_value(3))


def test_concurrent_callers_agree():
    results = []

    def work():
        results.append(
            [plural_category(loc, n) for loc in ("ar", "ru", "cy_GB") for n in range(50)]
        )

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 8 and all(r == results[0] for r in results)


# ---------------------------------------------------------------------------
# Every sample that CLDR lists with a rule must fall in that rule's category.

_SAMPLE_SPLIT = re.compile(r"@(integer|decimal)")


def _expand(item):
    """One sample list item as texts: "1c6" is 1e6, "a~b" runs at the precision of a."""
    item = item.replace("c", "e")
    if "~" not in item:
        return [item]
    start, end = item.split("~")
    places = len(start.partition(".")[2])
    step = Decimal(1).scaleb(-places)
    value, last, texts = Decimal(start), Decimal(end), []
    assert len(end.partition(".")[2]) == places, item
    while value <= last:
        texts.append(f"{value:.{places}f}")
        value += step
    return texts


def _cldr_samples():
    cases = []
    for name, section, plural_type in [
        ("plurals.json", "plurals-type-cardinal", PluralType.CARDINAL),
        ("ordinals.json", "plurals-type-ordinal", ORDINAL),
    ]:
        data = json.loads((CLDR_DIR / name).read_text("utf-8"))["supplemental"][section]
        for locale, rules in data.items():
            samples = []
            for rule_name, rule in rules.items():
                category = rule_name.removeprefix("pluralRule-count-")
                pieces = _SAMPLE_SPLIT.split(rule)[1:]
                for kind, sample_list in zip(pieces[::2], pieces[1::2], strict=True):
                    for item in sample_list.split(","):
                        item = item.strip()
                        if item in ("…", ""):
                            continue
                        for text in _expand(item):
                            samples.append((text, kind, category))
            cases.append(pytest.param(locale, plural_type, samples, id=f"{plural_type}-{locale}"))
    return cases


def test_sample_expansion():
    assert _expand("0.00~0.04") == ["0.00", "0.01", "0.02", "0.03", "0.04"]
    assert _expand("2~4") == ["2", "3", "4"]
    assert _expand("1.9~2.1") == ["1.9", "2.0", "2.1"]
    assert _expand("1.1c6") == ["1.1e6"]


@pytest.mark.parametrize(("locale", "plural_type", "samples"), _cldr_samples())
def test_cldr_samples(locale, plural_type, samples):
    assert samples
    wrong = []
    for text, kind, category in samples:
        if plural_category(locale, text, plural_type).value != category:
            wrong.append((text, category))
        if kind == "integer" and "e" not in text:
            if plural_category(locale, int(text), plural_type).value != category:
                wrong.append((int(text), category))
    assert not wrong
