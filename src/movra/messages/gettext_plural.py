"""Safe reader and evaluator of gettext ``Plural-Forms`` values.

The expression is tokenized against a fixed token set, parsed by precedence into a small
immutable tree and evaluated on exact integers. Parsing and evaluation keep their own explicit
stacks, so the nesting depth is bounded by the token limit alone, never by the interpreter's
recursion limit.
"""

from __future__ import annotations

import bisect
import decimal
import re
from dataclasses import dataclass, field
from decimal import Decimal
from functools import lru_cache

__all__ = ["GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"]

DEFAULT_MAXIMUM_TOKENS = 512
# Longest Plural-Forms value and longest number literal read; real ones are far shorter, and
# these keep the work of one parse, and what the parse cache holds, bounded.
MAXIMUM_HEADER_LENGTH = 65536
MAXIMUM_LITERAL_DIGITS = 10000
_MIN_NPLURALS = 1
_MAX_NPLURALS = 32
_CACHE_SIZE = 256

_NPLURALS = re.compile(r"(?:^|;)\s*nplurals\s*=\s*(\d+)\s*;")
# The plural clause is "plural", "=", then the shortest text without a line break that a ";"
# ends, that ";" followed by white space up to a line break or the end of the header.
_PLURAL_START = re.compile(r"(?:^|;)\s*plural\s*=")
_NON_BLANK = re.compile(r"\S")
_SEMICOLON = re.compile(r";(\s*)")
_LINE_BREAK = re.compile("\n")
_TOKEN = re.compile(r"\s*(\d+|n|\|\||&&|==|!=|<=|>=|[?:()!%*/+\-<>])")

_PRECEDENCE = {
    "||": 1,
    "&&": 2,
    "==": 3,
    "!=": 3,
    "<": 4,
    "<=": 4,
    ">": 4,
    ">=": 4,
    "+": 5,
    "-": 5,
    "*": 6,
    "/": 6,
    "%": 6,
}
_PREFIX = frozenset({"!", "+", "-"})


# The interpreter refuses decimal text of more than 4,300 digits in ``int()`` and ``str()``;
# longer runs are converted in halves, which also keeps the cost below quadratic.
_PLAIN_DIGITS = 4000
_PLAIN_BITS = 13000  # under 4,000 decimal digits
_EXACT = decimal.Context(
    prec=decimal.MAX_PREC, Emax=decimal.MAX_EMAX, Emin=decimal.MIN_EMIN, traps=[]
)


def _read_digits(digits: str) -> int:
    """The value of a run of decimal digits of any length."""
    if len(digits) <= _PLAIN_DIGITS:
        return int(digits)
    low = len(digits) // 2
    return _read_digits(digits[:-low]) * _power_of_ten(low) + _read_digits(digits[-low:])


@lru_cache(maxsize=64)
def _power_of_ten(exponent: int) -> int:
    return 10**exponent


def _decimal_text(value: int) -> str:
    """The decimal digits of an integer of any size, with "-" in front of a negative one."""
    if value.bit_length() <= _PLAIN_BITS:
        return str(value)
    sign = "-" if value < 0 else ""
    return sign + format(_to_decimal(abs(value), value.bit_length()), "f")


def _to_decimal(value: int, bits: int) -> Decimal:
    """``Decimal(value)`` for a non-negative value below 2**bits, built from its two halves."""
    if bits <= _PLAIN_BITS:
        return Decimal(value)
    low = bits // 2
    high = _to_decimal(value >> low, bits - low)
    rest = _to_decimal(value & ((1 << low) - 1), low)
    return _EXACT.add(_EXACT.multiply(high, _EXACT.power(Decimal(2), low)), rest)


class GettextPluralError(ValueError):
    """A Plural-Forms value that cannot be read or evaluated."""


@dataclass(frozen=True, slots=True)
class _Number:
    value: int


@dataclass(frozen=True, slots=True)
class _Variable:
    pass


@dataclass(frozen=True, slots=True)
class _Unary:
    operator: str
    operand: _Expression


@dataclass(frozen=True, slots=True)
class _Binary:
    operator: str
    left: _Expression
    right: _Expression


@dataclass(frozen=True, slots=True)
class _Conditional:
    condition: _Expression
    when_true: _Expression
    when_false: _Expression


type _Expression = _Number | _Variable | _Unary | _Binary | _Conditional


@dataclass(frozen=True, slots=True)
class GettextPluralRule:
    """A parsed Plural-Forms value: the number of forms and the expression choosing one.

    Made by `parse_gettext_plural_forms`; ``rule.index(n)`` gives the msgstr index for
    a count.
    """

    nplurals: int
    """The number of plural forms, 1 to 32."""
    expression: str
    """The plural expression, in C syntax over ``n``."""
    # The tree follows from the expression; leaving it out of eq and repr keeps both flat.
    _root: _Expression = field(repr=False, compare=False)

    def index(self, value: int) -> int:
        """The msgstr index for the count ``value`` (its sign is ignored).

        Parameters
        ----------
        value : int
            The count, of any size.

        Returns
        -------
        int
            The index, from 0 to ``nplurals - 1``.

        Raises
        ------
        TypeError
            ``value`` is no int.
        GettextPluralError
            The expression divides by zero, or gives an index outside 0 to
            ``nplurals - 1`` for this count (the message names both).
        """
        if not isinstance(value, int):
            raise TypeError(f"plural count must be int, not {type(value).__name__}")
        n = abs(value)
        result = _evaluate(self._root, n)
        if result < 0 or result >= self.nplurals:
            raise GettextPluralError(
                f"Plural expression returned {_decimal_text(result)}, outside 0..{self.nplurals - 1}"
                f" for n={_decimal_text(n)}"
            )
        return result


def _tokenize(expression: str, maximum_tokens: int) -> tuple[str, ...]:
    tokens: list[str] = []
    position = 0
    length = len(expression)
    while position < length:
        match = _TOKEN.match(expression, position)
        if match is None:
            raise GettextPluralError(f"Unsupported token at character {position}")
        token = match.group(1)
        if len(token) > MAXIMUM_LITERAL_DIGITS:  # only a digit run is that long
            raise GettextPluralError(f"Number literal exceeds {MAXIMUM_LITERAL_DIGITS} digits")
        tokens.append(token)
        if len(tokens) > maximum_tokens:
            limit = _decimal_text(maximum_tokens)
            raise GettextPluralError(f"Plural expression exceeds {limit} tokens")
        position = match.end()
    return tuple(tokens)


# Contexts an expression can be parsed in: the whole text, a parenthesis, the branch after "?"
# and the branch after ":".
_TOP, _PAREN, _WHEN_TRUE, _WHEN_FALSE = range(4)


class _Frame:
    """One open context of the parser, with the operators and operands pending inside it."""

    __slots__ = ("kind", "condition", "when_true", "operators", "operands")

    def __init__(
        self,
        kind: int,
        condition: _Expression | None = None,
        when_true: _Expression | None = None,
    ) -> None:
        self.kind = kind
        self.condition = condition
        self.when_true = when_true
        self.operators: list[tuple[str, bool]] = []  # (operator, is_prefix)
        self.operands: list[_Expression] = []

    def reduce(self, minimum_precedence: int) -> None:
        """Apply pending binary operators that bind at least as tightly as the given level."""
        operators, operands = self.operators, self.operands
        while operators and not operators[-1][1]:
            if _PRECEDENCE[operators[-1][0]] < minimum_precedence:
                break
            operator, _ = operators.pop()
            right = operands.pop()
            operands[-1] = _Binary(operator, operands[-1], right)

    def apply_prefixes(self) -> None:
        operators, operands = self.operators, self.operands
        while operators and operators[-1][1]:
            operator, _ = operators.pop()
            operands[-1] = _Unary(operator, operands[-1])


class _Parser:
    """One parse of one expression; left to right with one token of look-ahead.

    The grammar is the usual precedence-climbing one (``_conditional``, ``_binary``,
    ``_unary``, ``_primary``), but nested constructs are kept on an explicit stack of frames
    instead of the call stack.
    """

    __slots__ = ("_tokens", "_position")

    def __init__(self, expression: str, maximum_tokens: int) -> None:
        self._tokens = _tokenize(expression, maximum_tokens)
        self._position = 0

    def parse(self) -> _Expression:
        """The tree of the whole expression."""
        tree = self._conditional()
        token = self._peek()
        if token is not None:
            raise GettextPluralError(f"Unexpected token '{token}'")
        return tree

    def _conditional(self) -> _Expression:
        """A conditional (or any lesser construct) starting at the next token."""
        return self._climb(1, conditional=True)

    def _binary(self, minimum_precedence: int) -> _Expression:
        """A chain of binary operators binding at least as tightly as the given level."""
        return self._climb(minimum_precedence, conditional=False)

    def _unary(self) -> _Expression:
        """Prefix operators applied to a primary."""
        prefixes = []
        while (token := self._peek()) in _PREFIX:
            assert token is not None
            prefixes.append(token)
            self._position += 1
        tree = self._primary()
        for operator in reversed(prefixes):
            tree = _Unary(operator, tree)
        return tree

    def _primary(self) -> _Expression:
        """A number, n, or a parenthesised conditional."""
        token = self._peek()
        if token is None:
            raise GettextPluralError("Unexpected end of plural expression")
        self._position += 1
        if token == "n":
            return _Variable()
        if token.isdigit():
            return _Number(_read_digits(token))
        if token == "(":
            tree = self._conditional()
            self._expect(")")
            return tree
        raise GettextPluralError(f"Expected number, n, or parenthesis; got '{token}'")

    def _climb(self, minimum_precedence: int, *, conditional: bool) -> _Expression:
        # The bottom frame is the construct asked for; frames above it are parentheses and
        # conditional branches opened inside it, where every operator is allowed.
        frames = [_Frame(_TOP)]
        while True:
            frame = frames[-1]
            # An operand is due: prefix operators, then a number, n or a parenthesis.
            token = self._peek()
            while token in _PREFIX:
                frame.operators.append((token, True))  # type: ignore[arg-type]
                self._position += 1
                token = self._peek()
            if token is None:
                raise GettextPluralError("Unexpected end of plural expression")
            self._position += 1
            if token == "(":
                frames.append(_Frame(_PAREN))
                continue
            if token == "n":
                frame.operands.append(_Variable())
            elif token.isdigit():
                frame.operands.append(_Number(_read_digits(token)))
            else:
                raise GettextPluralError(f"Expected number, n, or parenthesis; got '{token}'")

            # An operand is complete: close whatever it completes, then take the next operator.
            while True:
                frame = frames[-1]
                bottom = len(frames) == 1
                frame.apply_prefixes()
                token = self._peek()
                level = None if token is None else _PRECEDENCE.get(token)
                if level is not None and (level >= minimum_precedence or not bottom):
                    frame.reduce(level)
                    frame.operators.append((token, False))  # type: ignore[arg-type]
                    self._position += 1
                    break
                frame.reduce(0)
                if token == "?" and (conditional or not bottom):
                    self._position += 1
                    frames.append(_Frame(_WHEN_TRUE, condition=frame.operands.pop()))
                    break
                value = self._close_conditionals(frames)
                frame = frames[-1]
                if frame.kind == _WHEN_TRUE:
                    self._expect(":")
                    frames[-1] = _Frame(_WHEN_FALSE, frame.condition, value)
                    break
                if frame.kind == _PAREN:
                    self._expect(")")
                    frames.pop()
                    frames[-1].operands.append(value)
                    continue
                return value

    @staticmethod
    def _close_conditionals(frames: list[_Frame]) -> _Expression:
        """End the innermost expression; a finished ":" branch also ends its conditional."""
        value = frames[-1].operands.pop()
        while frames[-1].kind == _WHEN_FALSE:
            frame = frames.pop()
            assert frame.condition is not None and frame.when_true is not None
            value = _Conditional(frame.condition, frame.when_true, value)
        return value

    def _expect(self, expected: str) -> None:
        token = self._peek()
        if token != expected:
            got = "None" if token is None else f"'{token}'"
            raise GettextPluralError(f"Expected '{expected}', got {got}")
        self._position += 1

    def _peek(self) -> str | None:
        if self._position == len(self._tokens):
            return None
        return self._tokens[self._position]


def _evaluate(expression: _Expression, n: int) -> int:
    """The value of the tree for the count ``n``, in exact integers."""
    values: list[int] = []
    # (node, stage): stage 0 enters a node, later stages resume it once an operand is known.
    pending: list[tuple[_Expression, int]] = [(expression, 0)]
    push = pending.append
    while pending:
        node, stage = pending.pop()
        if isinstance(node, _Binary):
            operator = node.operator
            if stage == 0:
                push((node, 1))
                push((node.left, 0))
            elif stage == 1:
                left = values[-1]
                if operator == "&&" and left == 0:
                    values[-1] = 0
                elif operator == "||" and left != 0:
                    values[-1] = 1
                else:
                    push((node, 2))
                    push((node.right, 0))
            else:
                right = values.pop()
                values[-1] = _apply(operator, values[-1], right)
        elif isinstance(node, _Number):
            values.append(node.value)
        elif isinstance(node, _Variable):
            values.append(n)
        elif isinstance(node, _Conditional):
            if stage == 0:
                push((node, 1))
                push((node.condition, 0))
            else:
                push((node.when_true if values.pop() != 0 else node.when_false, 0))
        elif isinstance(node, _Unary):
            if stage == 0:
                push((node, 1))
                push((node.operand, 0))
            elif node.operator == "!":
                values[-1] = 1 if values[-1] == 0 else 0
            elif node.operator == "-":
                values[-1] = -values[-1]
        else:
            raise TypeError(f"not a plural expression node: {type(node).__name__}")
    return values[0]


def _apply(operator: str, left: int, right: int) -> int:
    match operator:
        case "&&" | "||":
            # The left side has already decided unless it left the result to the right side.
            return 1 if right != 0 else 0
        case "==":
            return int(left == right)
        case "!=":
            return int(left != right)
        case "<":
            return int(left < right)
        case "<=":
            return int(left <= right)
        case ">":
            return int(left > right)
        case ">=":
            return int(left >= right)
        case "+":
            return left + right
        case "-":
            return left - right
        case "*":
            return left * right
        case "/":
            if right == 0:
                raise GettextPluralError("Division by zero in plural expression")
            return left // right
        case "%":
            if right == 0:
                raise GettextPluralError("Modulo by zero in plural expression")
            return left % right
    raise GettextPluralError(f"Unsupported operator '{operator}'")


def _holds(positions: list[int], position: int) -> bool:
    slot = bisect.bisect_left(positions, position)
    return slot < len(positions) and positions[slot] == position


def _plural_clause(header: str) -> str | None:
    """The plural expression of the header, trimmed, or None when there is no ended clause.

    Works in one pass over the header: a backtracking search for the clause takes time
    quadratic in the length of a run of blanks inside it.
    """
    # Every ";" that is followed by white space up to a line break or the end, with the start
    # of the blanks that precede it.
    ends: list[int] = []
    end_blanks: list[int] = []
    for match in _SEMICOLON.finditer(header):
        if match.end() == len(header) or "\n" in match.group(1):
            position = match.start()
            start = position
            while start > 0 and header[start - 1].isspace():
                start -= 1
            ends.append(position)
            end_blanks.append(start)
    if not ends:
        return None
    breaks = [match.start() for match in _LINE_BREAK.finditer(header)]
    for match in _PLURAL_START.finditer(header):
        after_equals = match.end()
        non_blank = _NON_BLANK.search(header, after_equals)
        first = len(header) if non_blank is None else non_blank.start()
        # The clause text starts at its first non-blank character and runs to the first
        # ending ";" after it, less the blanks before that ";"; it may not hold a line break.
        slot = bisect.bisect_right(ends, first)
        if first < len(header) and slot < len(ends):
            stop = max(first + 1, end_blanks[slot])
            line_break = bisect.bisect_left(breaks, first)
            if line_break == len(breaks) or breaks[line_break] >= stop:
                return header[first:stop].strip()
        # Otherwise only a clause of blanks is left: an ending ";" right after the "=" and its
        # blanks, with a blank other than a line break among them.
        if (
            first < len(header)
            and header[first] == ";"
            and _holds(ends, first)
            and any(char != "\n" for char in header[after_equals:first])
        ):
            return ""
    return None


def _small_number(digits: str, most_digits: int) -> int | None:
    """The value of a digit run, or None when it has more significant digits than given."""
    start = 0
    while start < len(digits) and int(digits[start]) == 0:
        start += 1
    if len(digits) - start > most_digits:
        return None
    return int(digits[start:] or "0")


_NPLURALS_DIGITS = len(str(_MAX_NPLURALS))


def _parse_header(header: str, maximum_tokens: int) -> GettextPluralRule:
    nplurals_match = _NPLURALS.search(header)
    expression = _plural_clause(header)
    if nplurals_match is None or expression is None:
        raise GettextPluralError(
            "Plural-Forms must contain nplurals and a terminated plural expression"
        )
    nplurals = _small_number(nplurals_match.group(1), _NPLURALS_DIGITS)
    if nplurals is None or nplurals < _MIN_NPLURALS or nplurals > _MAX_NPLURALS:
        raise GettextPluralError(f"nplurals must be between {_MIN_NPLURALS} and {_MAX_NPLURALS}")
    tree = _Parser(expression, maximum_tokens).parse()
    return GettextPluralRule(nplurals, expression, tree)


@lru_cache(maxsize=_CACHE_SIZE)
def _parse_gettext_plural_forms_cached(header: str, maximum_tokens: int) -> GettextPluralRule | str:
    """The rule of the header, or the message of its fault: a faulty header is read once."""
    try:
        return _parse_header(header, maximum_tokens)
    except GettextPluralError as exc:
        return str(exc)


def parse_gettext_plural_forms(
    header: str, *, maximum_tokens: int = DEFAULT_MAXIMUM_TOKENS
) -> GettextPluralRule:
    """Read a Plural-Forms value such as ``nplurals=2; plural=(n != 1);``.

    The expression is read against C's operators on integers (``?:``, ``||``, ``&&``,
    comparisons, ``+ - * / %``, ``!``, parentheses) and ``n``; nothing is evaluated as
    Python. The last 256 values read are kept parsed.

    Parameters
    ----------
    header : str
        The value of the header's Plural-Forms field, at most 65536 characters.
    maximum_tokens : int, default 512
        Keyword only: the most tokens the expression may have.

    Returns
    -------
    GettextPluralRule
        The number of forms and the parsed expression.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    GettextPluralError
        The value is too long, has no valid ``nplurals`` (1 to 32) or ``plural`` clause,
        or its expression has an unsupported token, a number of more than 10000 digits,
        more tokens than ``maximum_tokens``, or does not parse; the message says which.
    """
    if not isinstance(header, str):
        raise TypeError(f"Plural-Forms value must be str, not {type(header).__name__}")
    if not isinstance(maximum_tokens, int):
        raise TypeError(f"maximum_tokens must be int, not {type(maximum_tokens).__name__}")
    if len(header) > MAXIMUM_HEADER_LENGTH:
        raise GettextPluralError(f"Plural-Forms exceeds {MAXIMUM_HEADER_LENGTH} characters")
    outcome = _parse_gettext_plural_forms_cached(header, maximum_tokens)
    if isinstance(outcome, str):
        raise GettextPluralError(outcome)
    return outcome
