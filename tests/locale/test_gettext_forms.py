import os
import re
import shutil
import subprocess
from collections import Counter
from decimal import Decimal

import pytest

from movra._data.cldr_plural_rules import CARDINAL_RULES
from movra.data.structure import PluralCategory
from movra.messages import (
    gettext_category_indexes,
    gettext_plural_forms,
    parse_gettext_plural_forms,
    plural_category,
)
from movra.messages.gettext_plural import _tokenize
from movra.messages.plural_rules import (
    PluralType,
    _decimal_literal,
    _gettext_categories,
    _parse_relation,
    _parse_rule,
    _raw_locale_rules,
    _rule_condition,
)

C = PluralCategory
EN = "nplurals=2; plural=(n == 1 ? 0 : 1);"
FR = "nplurals=3; plural=((n == 0 || n == 1) ? 0 : (n != 0 && n % 1000000 == 0) ? 1 : 2);"
RU = (
    "nplurals=3; plural=((n % 10 == 1 && n % 100 != 11) ? 0 : "
    "(n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14)) ? 1 : 2);"
)
CS = "nplurals=3; plural=(n == 1 ? 0 : (n >= 2 && n <= 4) ? 1 : 2);"
SINGLE = "nplurals=1; plural=0;"
SAMPLES = (*range(2001), 10000, 100000, 1000000, 2000000, 10000000)


@pytest.mark.parametrize(
    ("locale", "value", "indexes"),
    [
        ("en", EN, {C.ONE: 0, C.OTHER: 1}),
        ("en_US", EN, {C.ONE: 0, C.OTHER: 1}),
        ("EN-us", EN, {C.ONE: 0, C.OTHER: 1}),
        ("de", EN, {C.ONE: 0, C.OTHER: 1}),
        ("fr", FR, {C.ONE: 0, C.MANY: 1, C.OTHER: 2}),
        ("ru", RU, {C.ONE: 0, C.FEW: 1, C.MANY: 2}),
        ("cs", CS, {C.ONE: 0, C.FEW: 1, C.OTHER: 2}),
        ("ja", SINGLE, {C.OTHER: 0}),
        ("zh_Hant_TW", SINGLE, {C.OTHER: 0}),
        ("xx", SINGLE, {C.OTHER: 0}),
        ("", SINGLE, {C.OTHER: 0}),
    ],
)
def test_worked_examples(locale, value, indexes):
    assert gettext_plural_forms(locale) == value
    result = gettext_category_indexes(locale)
    assert result == indexes
    assert list(result) == list(indexes)
    assert list(result.values()) == list(range(len(result)))


@pytest.mark.parametrize(
    ("locale", "categories"),
    [
        ("ar", ["zero", "one", "two", "few", "many", "other"]),
        ("cs", ["one", "few", "other"]),
        ("sk", ["one", "few", "other"]),
        ("lt", ["one", "few", "other"]),
        ("gv", ["one", "two", "few", "other"]),
        ("sgs", ["one", "two", "few", "other"]),
        ("ru", ["one", "few", "many"]),
        ("uk", ["one", "few", "many"]),
        ("be", ["one", "few", "many"]),
        ("pl", ["one", "few", "many"]),
        ("fr", ["one", "many", "other"]),
        ("pt_PT", ["one", "many", "other"]),
        ("cy", ["zero", "one", "two", "few", "many", "other"]),
        ("lv", ["zero", "one", "other"]),
        ("ja", ["other"]),
    ],
)
def test_reachable_categories(locale, categories):
    assert _gettext_categories(locale, _raw_locale_rules(locale, PluralType.CARDINAL)) == (
        categories
    )


def test_categories_come_from_the_rule_list_given():
    # Only the named rules decide which categories appear and in which order.
    assert _gettext_categories("ar", [("few", "n % 100 = 3..10"), ("zero", "n = 0")]) == [
        "few",
        "zero",
        "other",
    ]
    assert _gettext_categories("ja", []) == ["other"]


@pytest.mark.parametrize(
    "raw",
    [None, "one", [("one",)], [("one", 1)], [["one", b"n = 1"]], [None]],
)
def test_categories_refuse_malformed_rule_lists(raw):
    with pytest.raises(TypeError):
        _gettext_categories("en", raw)


@pytest.mark.parametrize("locale", [None, 1, b"en"])
def test_locale_must_be_text(locale):
    with pytest.raises(TypeError):
        gettext_plural_forms(locale)
    with pytest.raises(TypeError):
        gettext_category_indexes(locale)


def test_french_many_needs_the_million_samples():
    reached = {plural_category("fr", n) for n in range(2001)}
    assert C.MANY not in reached
    assert "many" in _gettext_categories("fr", _raw_locale_rules("fr", PluralType.CARDINAL))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("n = 1", "(((n == 1)))"),
        ("v = 2 and f % 10 = 1 and f % 100 != 11", "(((0 == 2) && (0 == 1) && !(0 == 11)))"),
        ("i % 100 = 2..4,7", "(((((n % 100) >= 2 && (n % 100) <= 4) || (n % 100) == 7)))"),
        ("n = 0 or n != 1..2", "(((n == 0)) || (!((n >= 1 && n <= 2))))"),
        ("e % 5 = 1", "(((0 == 1)))"),
    ],
)
def test_rule_conditions(text, expected):
    assert _parse_rule(text).gettext_expression() == expected


@pytest.mark.parametrize(
    ("text", "folded"),
    [
        ("n = 1", "n == 1"),
        ("n = 1 and v = 0", "n == 1"),
        ("v = 2 and f % 10 = 1", False),
        ("n = 0 or v != 0", "n == 0"),
        ("e = 0 or e != 0..5", True),
        ("i % 100 = 2..4,7", ("||", (("&&", ("n % 100 >= 2", "n % 100 <= 4")), "n % 100 == 7"))),
        ("n != 1", "n != 1"),
        ("n != 1..2", ("!", (("&&", ("n >= 1", "n <= 2")),))),
    ],
)
def test_conditions_on_integer_counts_are_folded(text, folded):
    assert _rule_condition(_parse_rule(text)) == folded


@pytest.mark.parametrize(
    ("value", "literal"),
    [
        (Decimal("1E+6"), "1000000"),
        (Decimal("1000000.0"), "1000000"),
        (Decimal("7"), "7"),
        (Decimal("-3"), "-3"),
        (Decimal("1.50"), "1.50"),
        (Decimal("1E-7"), "0.0000001"),
        (Decimal("0.5"), "0.5"),
    ],
)
def test_decimal_literals(value, literal):
    assert _decimal_literal(value) == literal


def test_fractional_bounds_are_written_in_fixed_point():
    relation = _parse_relation("n = 1.5..2E+1")
    assert relation.gettext_expression() == "((n >= 1.5 && n <= 20))"


def test_forms_per_locale_over_the_whole_table():
    counts = Counter(len(gettext_category_indexes(locale)) for locale in CARDINAL_RULES)
    assert dict(sorted(counts.items())) == {1: 35, 2: 139, 3: 40, 4: 6, 5: 3, 6: 4}


def test_longest_value():
    values = {locale: gettext_plural_forms(locale) for locale in CARDINAL_RULES}
    longest = max(values, key=lambda locale: len(values[locale]))
    assert longest == "kw"
    assert len(values["kw"]) == 502
    expression = re.fullmatch(r"nplurals=6; plural=(.*);", values["kw"]).group(1)
    assert len(_tokenize(expression, 512)) == 177


# What the operands that are 0 for every count leave behind when they are not folded.
_UNFOLDED = re.compile(r"\(0 |\b0 (==|>=|<=)|!\(\w+ == \d+\)")


@pytest.mark.parametrize("locale", sorted(CARDINAL_RULES))
def test_values_hold_no_constant_conditions(locale):
    value = gettext_plural_forms(locale)
    assert not _UNFOLDED.search(value), value


@pytest.mark.skipif(shutil.which("msgfmt") is None, reason="msgfmt is not installed")
def test_msgfmt_accepts_the_value_of_every_locale(tmp_path):
    # One catalogue per locale, each with a plural entry of its number of forms.
    for locale in sorted(CARDINAL_RULES):
        value = gettext_plural_forms(locale)
        count = len(gettext_category_indexes(locale))
        forms = "".join(f'msgstr[{i}] "f{i}"\n' for i in range(count))
        path = tmp_path / f"{locale}.po"
        path.write_text(
            'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
            f'"Language: {locale}\\n"\n"Plural-Forms: {value}\\n"\n\n'
            f'msgid "one"\nmsgid_plural "many"\n{forms}',
            encoding="utf-8",
        )
    for path in sorted(tmp_path.glob("*.po")):
        result = subprocess.run(
            ["msgfmt", "-c", "-o", os.devnull, str(path)],
            capture_output=True,
            text=True,
            check=False,
        )
        assert result.returncode == 0, (path.name, result.stderr)


@pytest.mark.parametrize("locale", sorted(CARDINAL_RULES))
def test_value_reads_back_to_the_category_indexes(locale):
    value = gettext_plural_forms(locale)
    indexes = gettext_category_indexes(locale)
    rule = parse_gettext_plural_forms(value)
    assert rule.nplurals == len(indexes)
    for n in SAMPLES:
        assert rule.index(n) == indexes[plural_category(locale, n)], n
