"""CLDR plural categories of numbers, and gettext Plural-Forms values derived from them.

A number becomes its CLDR plural operands (:class:`DecimalQuantity`); the locale's condition
texts are parsed once into small immutable rule records and tried in table order. Operands and
range ends are decimal numbers, never floats.
"""

from __future__ import annotations

import decimal
import re
from collections.abc import Sequence
from dataclasses import dataclass
from decimal import Decimal
from functools import lru_cache

from movra._data.cldr_plural_rules import CARDINAL_RULES, CLDR_VERSION, ORDINAL_RULES
from movra.compat import StrEnum
from movra.data.structure import PluralCategory
from movra.messages.gettext_plural import _read_digits, _to_decimal

__all__ = [
    "CLDR_VERSION",
    "DecimalQuantity",
    "PluralType",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "plural_category",
]

_LOCALE_CACHE_SIZE = 512
_RULE_CACHE_SIZE = 1024

# Operands are exact at any number of digits; only the power of ten a value may reach is bounded,
# since its integer part is built digit for digit.
_MAX_EXPONENT = 999999

_EXPONENT = re.compile(r"[eE]([+-]?\d+(?:_\d+)*)$")
_RELATION = re.compile(r"([nivwftce])(?:\s*%\s*(\d+))?\s*(!=|=)\s*(.+)")
_PLAIN_INTEGER = re.compile(r"\s*[+-]?\d+(?:_\d+)*\s*")

# Above this length ``int()`` refuses decimal text; longer digit runs are read in halves.
_INT_TEXT_LIMIT = 4000
# Integers above this size are converted to and from Decimal in halves, in subquadratic time.
_PLAIN_BITS = 13000

# Scaling a remainder back by its exponent, with no rounding.
_EXACT = decimal.Context(
    prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[]
)

# No table key has more subtags, or longer ones, than these; nothing longer can match.
_TABLE_KEYS = (*CARDINAL_RULES, *ORDINAL_RULES)
_KEY_SUBTAGS = max(key.count("-") for key in _TABLE_KEYS) + 1
_SUBTAG_LENGTH = max(len(subtag) for key in _TABLE_KEYS for subtag in key.split("-"))
_SEPARATORS = re.compile(r"[-_]")


class PluralType(StrEnum):
    """Which CLDR rule set applies: counting things or ranking them."""

    CARDINAL = "cardinal"
    """Counting rules ("1 file", "2 files"), the default."""
    ORDINAL = "ordinal"
    """Ranking rules ("1st", "2nd", "3rd")."""


def _read_integer(text: str) -> int:
    """``int(text)`` for digit runs of any length."""
    if len(text) <= _INT_TEXT_LIMIT:
        return int(text)
    if _PLAIN_INTEGER.fullmatch(text) is None:
        raise ValueError(f"invalid literal for int() with base 10: {text!r}")
    digits = text.strip().replace("_", "")
    if digits[0] in "+-":
        value = _read_digits(digits[1:])
        return -value if digits[0] == "-" else value
    return _read_digits(digits)


def _exact_decimal(value: int) -> Decimal:
    """``Decimal(value)`` without its quadratic cost for very long integers."""
    if value.bit_length() <= _PLAIN_BITS:
        return Decimal(value)
    magnitude = _to_decimal(abs(value), value.bit_length())
    return magnitude.copy_negate() if value < 0 else magnitude


def _digits(n: Decimal) -> tuple[str, int]:
    """The coefficient digits and the exponent of a finite decimal number."""
    _, digits, exponent = n.as_tuple()
    assert isinstance(exponent, int)
    return "".join(map(str, digits)), exponent


def _check_exponent(n: Decimal) -> None:
    if n and n.adjusted() > _MAX_EXPONENT:
        raise decimal.Overflow(f"plural number exceeds 1E+{_MAX_EXPONENT + 1}")


def _text_form(value: object) -> str:
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, Decimal):
        return str(value)
    if isinstance(value, str):
        return value
    return str(value)


def _invalid_number(value: object) -> ValueError:
    return ValueError(f"Invalid plural number {value!r}")


@dataclass(frozen=True, slots=True)
class DecimalQuantity:
    """The CLDR plural operands of one number."""

    value: Decimal
    """n, the absolute value of the number."""
    i: int
    """The integer digits of n."""
    v: int
    """The number of visible fraction digits, trailing zeros included ("1.50" has 2)."""
    w: int
    """The number of visible fraction digits without trailing zeros ("1.50" has 1)."""
    f: int
    """The visible fraction digits as an integer, trailing zeros included ("1.50" gives 50)."""
    t: int
    """The visible fraction digits as an integer without trailing zeros ("1.50" gives 5)."""
    c: int = 0
    """The compact decimal exponent; always 0 here."""
    e: int = 0
    """The exponent written in a numeric text ("1.2e3" gives 3), else 0."""

    @classmethod
    def from_value(cls, value: object) -> DecimalQuantity:
        """Operands of an integer, float, decimal number or numeric text.

        Parameters
        ----------
        value : int, float, Decimal or str
            The number; a float counts as the digits of its ``repr``, a text as written
            ("1.50" keeps its trailing zero, "1.2e3" is 1200 with ``e`` 3). The sign is
            dropped.

        Returns
        -------
        DecimalQuantity
            The operands.

        Raises
        ------
        ValueError
            ``value`` is no number (the message names it) or a NaN.
        OverflowError
            ``value`` is an infinity, or reaches 1E+1000000.
        """
        if isinstance(value, int) and not isinstance(value, bool):
            # Same operands as the digit text, without the interpreter's limit on int text.
            n = _exact_decimal(abs(value))
            _check_exponent(n)
            return cls(n, abs(value), 0, 0, 0, 0)
        text = _text_form(value)
        try:
            parsed = Decimal(text)
        except (decimal.InvalidOperation, ValueError):
            raise _invalid_number(value) from None
        if parsed.is_snan():
            raise _invalid_number(value)
        n = parsed.copy_abs()
        if not n.is_finite():
            int(n)  # the number facility's own error for an infinity or a NaN
        _check_exponent(n)
        # The digits after the point once the exponent is applied: "1.20050e3" is 1200.50.
        digits, exponent = _digits(n)
        if exponent >= 0:
            i = _read_digits(digits) * 10**exponent if n else 0
            v = w = f = t = 0
        else:
            v = -exponent
            fraction = digits[-v:]
            i = _read_digits(digits[:-v]) if len(digits) > v else 0
            trimmed = fraction.rstrip("0")
            w = v - (len(fraction) - len(trimmed)) if trimmed else 0
            f = _read_digits(fraction)
            t = _read_digits(trimmed) if trimmed else 0
        exponent_match = _EXPONENT.search(text.strip())
        e = _read_integer(exponent_match.group(1)) if exponent_match else 0
        return cls(n, i, v, w, f, t, 0, e)

    def operand(self, name: str) -> Decimal:
        """One operand by its CLDR letter.

        Parameters
        ----------
        name : str
            "n", "i", "v", "w", "f", "t", "c" or "e".

        Returns
        -------
        Decimal
            The operand's value.

        Raises
        ------
        ValueError
            ``name`` is no operand letter.
        """
        if name == "n":
            return self.value
        if name == "i":
            return _exact_decimal(self.i)
        if name == "v":
            return Decimal(self.v)
        if name == "w":
            return Decimal(self.w)
        if name == "f":
            return _exact_decimal(self.f)
        if name == "t":
            return _exact_decimal(self.t)
        if name == "c":
            return Decimal(self.c)
        if name == "e":
            return Decimal(self.e)
        raise ValueError(f"Unknown CLDR plural operand {name!r}")


def _decimal_literal(value: Decimal) -> str:
    """A decimal number as a C number literal: integers plainly, others in fixed point."""
    if value == value.to_integral_value():
        return str(int(value))
    return format(value, "f")


def _remainder(quantity: DecimalQuantity, name: str, modulus: int) -> Decimal:
    """Operand ``name`` modulo ``modulus``, exact; the quotient is truncated, as in decimal."""
    if modulus == 0:
        raise decimal.InvalidOperation(f"plural operand {name} modulo 0")
    raw = quantity.value if name == "n" else getattr(quantity, name, None)
    if isinstance(raw, int):
        rest = abs(raw) % modulus
        return Decimal(-rest if raw < 0 else rest)
    value = quantity.operand(name)
    if not value.is_finite():
        raise decimal.InvalidOperation(f"plural operand {name} is not finite")
    digits, exponent = _digits(value)
    if exponent >= 0:
        rest = _read_digits(digits) * pow(10, exponent, modulus) % modulus
        result = Decimal(rest)
    elif len(digits) <= -exponent:
        # Below 1, so below every modulus.
        result = value.copy_abs()
    else:
        rest = _read_digits(digits) % (modulus * 10**-exponent)
        result = _exact_decimal(rest).scaleb(exponent, _EXACT)
    return result.copy_negate() if value.is_signed() and result else result


@dataclass(frozen=True, slots=True)
class _Range:
    start: Decimal
    end: Decimal

    def contains(self, value: Decimal) -> bool:
        if self.start == self.end:
            return value == self.start
        # A range stands for the integers it spans: 3.5 is not in 3..10, 1.0 is in 0..1.
        return self.start <= value <= self.end and value == value.to_integral_value()


@dataclass(frozen=True, slots=True)
class _Relation:
    operand: str
    modulus: int | None
    negated: bool
    ranges: tuple[_Range, ...]

    def matches(self, quantity: DecimalQuantity) -> bool:
        if self.modulus is None:
            value = quantity.operand(self.operand)
        else:
            value = _remainder(quantity, self.operand, self.modulus)
        for r in self.ranges:
            if r.contains(value):
                return not self.negated
        return self.negated

    def gettext_expression(self) -> str:
        if self.operand in ("n", "i"):
            subject = "n" if self.modulus is None else f"(n % {self.modulus})"
        else:
            # v, w, f, t, c and e are 0 for every integer count.
            subject = "0"
        parts = []
        for r in self.ranges:
            start = _decimal_literal(r.start)
            if r.start == r.end:
                parts.append(f"{subject} == {start}")
            else:
                end = _decimal_literal(r.end)
                parts.append(f"({subject} >= {start} && {subject} <= {end})")
        joined = " || ".join(parts)
        return f"!({joined})" if self.negated else f"({joined})"


@dataclass(frozen=True, slots=True)
class _Rule:
    alternatives: tuple[tuple[_Relation, ...], ...]

    def matches(self, quantity: DecimalQuantity) -> bool:
        for alternative in self.alternatives:
            for relation in alternative:
                if not relation.matches(quantity):
                    break
            else:
                return True
        return False

    def gettext_expression(self) -> str:
        alternatives = (
            "(" + " && ".join(relation.gettext_expression() for relation in alternative) + ")"
            for alternative in self.alternatives
        )
        return "(" + " || ".join(alternatives) + ")"


def _parse_relation(expression: str) -> _Relation:
    match = _RELATION.fullmatch(expression.strip())
    if match is None:
        raise ValueError(f"Unsupported CLDR {CLDR_VERSION} plural relation: {expression!r}")
    operand, modulus, operator, range_list = match.groups()
    ranges = []
    for item in range_list.split(","):
        bounds = item.strip().split("..", 1)
        start = Decimal(bounds[0])
        end = Decimal(bounds[1]) if len(bounds) == 2 else start
        ranges.append(_Range(start, end))
    return _Relation(
        operand,
        None if modulus is None else _read_integer(modulus),
        operator == "!=",
        tuple(ranges),
    )


@lru_cache(maxsize=_RULE_CACHE_SIZE)
def _parse_rule(expression: str) -> _Rule:
    return _Rule(
        tuple(
            tuple(_parse_relation(relation) for relation in alternative.split(" and "))
            for alternative in expression.split(" or ")
        )
    )


def _lookup_subtags(locale: str) -> tuple[str, ...]:
    """The leading subtags of the locale, lower-cased, as far as a table key can hold them."""
    subtags: list[str] = []
    for subtag in _SEPARATORS.split(locale, _KEY_SUBTAGS)[:_KEY_SUBTAGS]:
        if len(subtag) > _SUBTAG_LENGTH:
            break
        subtags.append(subtag.lower())
    return tuple(subtags)


def _table_entry(subtags: tuple[str, ...], plural_type: PluralType) -> Sequence[tuple[str, str]]:
    table = CARDINAL_RULES if plural_type is PluralType.CARDINAL else ORDINAL_RULES
    for count in range(len(subtags), 0, -1):
        rules = table.get("-".join(subtags[:count]))
        if rules is not None:
            return rules
    return ()


def _raw_locale_rules(locale: str, plural_type: PluralType) -> Sequence[tuple[str, str]]:
    return _table_entry(_lookup_subtags(locale), plural_type)


@lru_cache(maxsize=_LOCALE_CACHE_SIZE)
def _entry_rules(
    subtags: tuple[str, ...], plural_type: PluralType
) -> tuple[tuple[str, _Rule], ...]:
    return tuple(
        (category, _parse_rule(condition))
        for category, condition in _table_entry(subtags, plural_type)
    )


def _locale_rules(locale: str, plural_type: PluralType) -> tuple[tuple[str, _Rule], ...]:
    # Cached by the part of the locale that the lookup reads, so that the cache keeps short
    # texts only and spellings of one locale share an entry.
    return _entry_rules(_lookup_subtags(locale), plural_type)


def _check_locale(locale: object) -> None:
    if not isinstance(locale, str):
        raise TypeError(f"locale must be str, not {type(locale).__name__}")


def plural_category(
    locale: str, value: object, plural_type: PluralType = PluralType.CARDINAL
) -> PluralCategory:
    """The CLDR plural category of ``value`` in ``locale``; ``OTHER`` when no rule holds.

    Parameters
    ----------
    locale : str
        A language tag ("en", "pt-BR", "sr_Latn"); its longest leading subtags that have
        rules are used ("pt-PT" has rules of its own, "de-AT" takes "de"), and a locale
        without rules gives `PluralCategory.OTHER` for every number.
    value : int, float, Decimal or str
        The number, read as `DecimalQuantity.from_value` reads it: visible fraction digits
        count, so "1" is "one" in English and "1.0" is "other".
    plural_type : PluralType, default PluralType.CARDINAL
        Cardinal (counting) or ordinal (ranking) rules.

    Returns
    -------
    PluralCategory
        One of the six CLDR categories.

    Raises
    ------
    TypeError
        ``locale`` is no str or ``plural_type`` no `PluralType`.
    ValueError
        ``value`` is no number or a NaN.
    OverflowError
        ``value`` is an infinity, or reaches 1E+1000000.
    """
    _check_locale(locale)
    if not isinstance(plural_type, PluralType):
        raise TypeError(f"plural_type must be PluralType, not {type(plural_type).__name__}")
    quantity = DecimalQuantity.from_value(value)
    for category, rule in _locale_rules(locale, plural_type):
        if rule.matches(quantity):
            return PluralCategory(category)
    return PluralCategory.OTHER


# Every count from 0 to 2000, and the large counts where rules on millions begin to hold.
_GETTEXT_SAMPLES = (*range(2001), 10000, 100000, 1000000, 2000000, 10000000)


def _gettext_categories(locale: str, raw_rules: Sequence[tuple[str, str]]) -> list[str]:
    """The categories that integer counts reach, in table order, "other" last."""
    _check_locale(locale)
    if isinstance(raw_rules, str | bytes) or not isinstance(raw_rules, Sequence):
        raise TypeError(f"rule list must be a sequence, not {type(raw_rules).__name__}")
    for pair in raw_rules:
        if (
            not isinstance(pair, tuple | list)
            or len(pair) != 2
            or not all(isinstance(part, str) for part in pair)
        ):
            raise TypeError(f"rule list entries must be pairs of str, not {pair!r}")
    observed = {plural_category(locale, sample).value for sample in _GETTEXT_SAMPLES}
    categories = [category for category, _ in raw_rules if category in observed]
    if "other" in observed:
        categories.append("other")
    return categories or ["other"]


# A folded condition: True or False, an atom ("n % 10 == 1"), or ("&&" | "||" | "!", parts).
_Condition = bool | str | tuple[str, tuple["_Condition", ...]]


def _join(operator: str, parts: Sequence[_Condition]) -> _Condition:
    """``parts`` joined by ``&&`` or ``||``, constants folded and nested joins flattened."""
    absorbing = operator == "||"
    kept: list[_Condition] = []
    for part in parts:
        if part is absorbing:
            return absorbing
        if part is (not absorbing):
            continue
        if isinstance(part, tuple) and part[0] == operator:
            kept.extend(part[1])
        else:
            kept.append(part)
    if not kept:
        return not absorbing
    return kept[0] if len(kept) == 1 else (operator, tuple(kept))


def _relation_condition(relation: _Relation) -> _Condition:
    if relation.operand not in ("n", "i"):
        # v, w, f, t, c and e are 0 for every integer count.
        return relation.matches(DecimalQuantity.from_value(0))
    subject = "n" if relation.modulus is None else f"n % {relation.modulus}"
    if relation.negated and len(relation.ranges) == 1 and relation.ranges[0].start == (
        relation.ranges[0].end
    ):
        return f"{subject} != {_decimal_literal(relation.ranges[0].start)}"
    ranges: list[_Condition] = []
    for r in relation.ranges:
        start = _decimal_literal(r.start)
        if r.start == r.end:
            ranges.append(f"{subject} == {start}")
        else:
            end = _decimal_literal(r.end)
            ranges.append(("&&", (f"{subject} >= {start}", f"{subject} <= {end}")))
    joined = _join("||", ranges)
    return ("!", (joined,)) if relation.negated else joined


def _rule_condition(rule: _Rule) -> _Condition:
    return _join(
        "||",
        [_join("&&", [_relation_condition(r) for r in alternative]) for alternative in rule.alternatives],
    )


def _render(condition: _Condition, within: str = "") -> str:
    """C text of a folded condition; ``within`` is the operator around it, if any."""
    if isinstance(condition, str):
        return condition
    if isinstance(condition, bool):
        return "1" if condition else "0"
    operator, parts = condition
    if operator == "!":
        return f"!({_render(parts[0])})"
    text = f" {operator} ".join(_render(part, operator) for part in parts)
    # An "&&" inside an "||" is bracketed too, for the reader, though C would not need it.
    return f"({text})" if within else text


def gettext_plural_forms(locale: str) -> str:
    """The gettext Plural-Forms value that the locale's CLDR cardinal rules give.

    Conditions on the operands that are 0 for every integer count are folded
    away, so the value reads like gettext's own tables
    ("nplurals=2; plural=(n == 1 ? 0 : 1);" for "en").

    Parameters
    ----------
    locale : str
        A language tag, looked up as `plural_category` looks it up; a locale without
        rules gives "nplurals=1; plural=0;".

    Returns
    -------
    str
        The value, its forms numbered as `gettext_category_indexes` numbers them.

    Raises
    ------
    TypeError
        ``locale`` is no str.
    """
    _check_locale(locale)
    raw_rules = _raw_locale_rules(locale, PluralType.CARDINAL)
    categories = _gettext_categories(locale, raw_rules)
    conditions = dict(raw_rules)
    count = len(categories)
    chain: list[tuple[_Condition, int]] = []
    for index in range(count - 1):
        condition = _rule_condition(_parse_rule(conditions[categories[index]]))
        if condition is False:
            continue
        chain.append((condition, index))
        if condition is True:
            break
    if chain and chain[-1][0] is True:
        fallback = chain.pop()[1]
    else:
        fallback = count - 1
    if not chain:
        return f"nplurals={count}; plural={fallback};"
    branches = " : ".join(
        f"{_render(condition, '?')} ? {index}" for condition, index in chain
    )
    return f"nplurals={count}; plural=({branches} : {fallback});"


def gettext_category_indexes(locale: str) -> dict[PluralCategory, int]:
    """The msgstr index of each category in :func:`gettext_plural_forms` of the locale.

    Parameters
    ----------
    locale : str
        A language tag, looked up as `plural_category` looks it up.

    Returns
    -------
    dict of PluralCategory to int
        The categories integer counts reach, in the locale's rule order with
        `PluralCategory.OTHER` last, numbered from 0 (``{ONE: 0, OTHER: 1}`` for "en",
        ``{OTHER: 0}`` for a locale without rules).

    Raises
    ------
    TypeError
        ``locale`` is no str.
    """
    _check_locale(locale)
    raw_rules = _raw_locale_rules(locale, PluralType.CARDINAL)
    categories = _gettext_categories(locale, raw_rules)
    return {PluralCategory(category): index for index, category in enumerate(categories)}
