"""Parser and formatter of message patterns with select, plural and selectordinal arguments.

A pattern is read once, left to right, by a recursive-descent parser into an immutable tree of
small frozen records; a message is a tuple of nodes. Formatting walks the tree with a mapping
of argument values, choosing plural branches by an exact value or by the locale's CLDR plural
category. Numbers are decimal numbers throughout, and every number whose text would need more
than ``_MAXIMUM_NUMBER_DIGITS`` digits is refused before its text is built.
"""

from __future__ import annotations

import decimal
import functools
import re
from collections.abc import Mapping
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

from movra.compat import StrEnum
from movra.messages.plural_rules import PluralType, plural_category

__all__ = [
    "ArgumentNode",
    "Message",
    "MessageFormatError",
    "MessageNode",
    "MessageOption",
    "MessageParser",
    "MessageValue",
    "PoundNode",
    "SelectNode",
    "SelectorKind",
    "TextNode",
    "format_message",
    "parse_message",
]

DEFAULT_MAXIMUM_NESTING = 64
DEFAULT_MAXIMUM_LENGTH = 1_000_000
_DEFAULT_CACHE_SIZE = 1024

# The most digits the text of one number may need: the interpreter's own limit on integer text.
_MAXIMUM_NUMBER_DIGITS = 4300
_INTEGER_BOUND = 10**_MAXIMUM_NUMBER_DIGITS

_PATTERN_TOO_LONG = "Message pattern exceeds {:d} characters"
_NESTING_TOO_SMALL = "maximum_nesting must be at least 1"
_NESTING_TOO_DEEP = "Message nesting exceeds {:d}"
_STACK_TOO_DEEP = "Message nesting exceeds the interpreter's recursion limit"
_UNMATCHED_BRACE = "Unmatched closing brace at character {}"
_EMPTY_NAME = "Empty argument name at character {}"
_BRACE_IN_NAME = "Opening brace in argument name at character {}"
_UNTERMINATED_ARGUMENT = "Unterminated argument"
_UNTERMINATED_STYLE = "Unterminated argument style"
_EXPECTED_TOKEN = "Expected token at character {}"
_EXPECTED = "Expected {!r} at character {}"
_INVALID_OFFSET = "Invalid plural offset {!r}"
_NO_OTHER = "{} argument {!r} requires an 'other' option"
_MISSING_ARGUMENT = "Missing message argument {!r}"
_NOT_NUMERIC = "Plural argument {!r} must be numeric"
_NOT_FINITE = "must be a finite number"
_TOO_MANY_DIGITS = f"exceeds {_MAXIMUM_NUMBER_DIGITS} digits"
_ARGUMENT = "Message argument {!r}"
_PLURAL_ARGUMENT = "Plural argument {!r}"
_OFFSET = "Plural offset of argument {!r}"
_ADJUSTED = "Plural argument {!r} less its offset"

_TEXT_RUN = re.compile(r"[^{}']+")
_PLURAL_TEXT_RUN = re.compile(r"[^{}'#]+")
# In patterns of text, \s is exactly the set of str.isspace.
_SPACE = re.compile(r"\s*")
_BRACE = re.compile(r"[{}]")
_NAME_DELIMITERS = frozenset(",}")
# The number syntax of the General Decimal Arithmetic specification: ASCII digits only, no
# blanks and no digit separators.
_DECIMAL_TEXT = re.compile(
    r"[+-]?(?:(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:e[+-]?[0-9]+)?|inf|infinity|s?nan[0-9]*)",
    re.IGNORECASE | re.ASCII,
)
# Conversion of number text only signals; it never rounds.
_CONVERSION = decimal.Context(traps=[decimal.InvalidOperation])
_ZERO = Decimal(0)
# The offset subtraction runs at the host's precision and rounding with every trap off; this
# is that context for the host's default settings.
_QUIET_DEFAULT = decimal.Context(traps=[])
_DEFAULT_SETTINGS = (
    _QUIET_DEFAULT.prec,
    _QUIET_DEFAULT.rounding,
    _QUIET_DEFAULT.Emin,
    _QUIET_DEFAULT.Emax,
    _QUIET_DEFAULT.clamp,
)


class MessageFormatError(ValueError):
    """A message pattern that does not parse, or values that do not fit its arguments."""


class SelectorKind(StrEnum):
    """The kinds of selecting argument."""

    SELECT = "select"
    """``{name, select, ...}``; the branch whose selector is the value's text, else "other"."""
    PLURAL = "plural"
    """``{name, plural, ...}``; an "=N" branch for the exact value, else the value's cardinal
    plural category in the locale."""
    SELECT_ORDINAL = "selectordinal"
    """``{name, selectordinal, ...}``; as `PLURAL`, with the ordinal categories."""


_SELECTOR_VALUES = frozenset(kind.value for kind in SelectorKind)


@dataclass(frozen=True, slots=True)
class TextNode:
    """A run of literal text."""

    value: str
    """The text, its quoting already undone (``''`` is one apostrophe)."""


@dataclass(frozen=True, slots=True)
class ArgumentNode:
    """A simple, typed or styled argument."""

    name: str
    """The argument's name, the key of its value in the arguments mapping."""
    format_type: str | None = None
    """The type after the first comma (``number`` of ``{n, number}``), or None; kept but
    not applied when formatting."""
    style: str | None = None
    """The style after the second comma (``integer`` of ``{n, number, integer}``), or None;
    kept but not applied."""


@dataclass(frozen=True, slots=True)
class PoundNode:
    """The number of the enclosing plural or selectordinal argument."""


@dataclass(frozen=True, slots=True)
class MessageOption:
    """One branch of a selecting argument."""

    selector: str
    """The branch's selector, a select keyword, a plural category ("one", "other"), or
    "=N" for an exact value."""
    message: Message
    """The branch's message; a list given is kept as a tuple."""

    def __post_init__(self) -> None:
        if type(self.message) is not tuple:
            object.__setattr__(self, "message", tuple(self.message))


@dataclass(frozen=True, slots=True)
class SelectNode:
    """A select, plural or selectordinal argument with its options in pattern order."""

    name: str
    """The argument's name."""
    kind: SelectorKind
    """Which kind of selecting argument this is."""
    offset: Decimal
    """The plural ``offset:`` subtracted from the value before its category is chosen and
    ``#`` written; 0 without one (and always for select)."""
    options: tuple[MessageOption, ...]
    """The branches in pattern order; one has the selector "other". Of repeated selectors
    the first counts."""

    def __post_init__(self) -> None:
        if type(self.options) is not tuple:
            object.__setattr__(self, "options", tuple(self.options))


MessageNode = TextNode | ArgumentNode | PoundNode | SelectNode
Message = tuple[MessageNode, ...]
MessageValue = str | int | float | Decimal | bool


def _type_error(what: str, expected: str, value: object) -> TypeError:
    return TypeError(f"{what} must be {expected}, not {type(value).__name__}")


def _to_decimal(text: str) -> Decimal | None:
    """The decimal number that ``text`` writes, or None when it is no number."""
    if _DECIMAL_TEXT.fullmatch(text) is None:
        return None
    try:
        return Decimal(text, _CONVERSION)
    except decimal.InvalidOperation:  # an exponent beyond the host's range
        return None


@functools.lru_cache(maxsize=16)
def _until(delimiters: frozenset[str]) -> re.Pattern[str]:
    return re.compile("[^" + re.escape("".join(sorted(delimiters))) + "]*")


@functools.lru_cache(maxsize=16)
def _until_space_or(delimiter: str) -> re.Pattern[str]:
    return re.compile(r"[^\s" + re.escape(delimiter) + "]*")


class MessageParser:
    """One parse of one pattern; `parse_message` makes one and calls `parse`.

    Parameters
    ----------
    pattern : str
        The message pattern.
    maximum_nesting : int, default 64
        Keyword only: the deepest nesting of arguments within arguments; at least 1.
    maximum_length : int, default 1000000
        Keyword only: the longest pattern, in characters.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    MessageFormatError
        ``pattern`` is longer than ``maximum_length``.
    ValueError
        ``maximum_nesting`` is below 1.
    """

    __slots__ = ("_pattern", "_position", "_maximum_nesting")

    def __init__(
        self,
        pattern: str,
        *,
        maximum_nesting: int = DEFAULT_MAXIMUM_NESTING,
        maximum_length: int = DEFAULT_MAXIMUM_LENGTH,
    ) -> None:
        if not isinstance(pattern, str):
            raise _type_error("pattern", "str", pattern)
        if not isinstance(maximum_nesting, int):
            raise _type_error("maximum_nesting", "int", maximum_nesting)
        if not isinstance(maximum_length, int):
            raise _type_error("maximum_length", "int", maximum_length)
        if len(pattern) > maximum_length:
            raise MessageFormatError(_PATTERN_TOO_LONG.format(maximum_length))
        if maximum_nesting < 1:
            raise ValueError(_NESTING_TOO_SMALL)
        self._pattern = pattern
        self._position = 0
        self._maximum_nesting = maximum_nesting

    def parse(self) -> Message:
        """The message of the whole pattern.

        Returns
        -------
        Message
            The pattern's nodes in order: `TextNode`, `ArgumentNode`, `SelectNode` and,
            inside plural branches, `PoundNode`.

        Raises
        ------
        MessageFormatError
            The pattern does not parse (an unmatched brace, an empty argument name, an
            unterminated argument or style, an invalid plural offset, a selecting argument
            without an "other" branch, nesting past the limit); the message names the
            character position where it can.
        """
        try:
            return self._parse_message(0, False, None)
        except RecursionError:
            raise MessageFormatError(_STACK_TOO_DEEP) from None

    def _parse_message(self, depth: int, in_plural: bool, terminator: str | None) -> Message:
        if depth > self._maximum_nesting:
            raise MessageFormatError(_NESTING_TOO_DEEP.format(self._maximum_nesting))
        nodes: list[MessageNode] = []
        text: list[str] = []
        pattern = self._pattern
        end = len(pattern)
        text_run = (_PLURAL_TEXT_RUN if in_plural else _TEXT_RUN).match
        while self._position < end:
            c = pattern[self._position]
            if c == terminator:
                break
            if c == "{":
                self._flush_text(nodes, text)
                nodes.append(self._parse_argument(depth + 1))
            elif c == "}" and terminator is None:
                raise MessageFormatError(_UNMATCHED_BRACE.format(self._position))
            elif c == "#" and in_plural:
                self._flush_text(nodes, text)
                nodes.append(PoundNode())
                self._position += 1
            elif c == "'":
                text.append(self._parse_apostrophe(in_plural))
            else:
                run = text_run(pattern, self._position)
                if run is None:  # a "}" that is not the terminator
                    text.append(c)
                    self._position += 1
                else:
                    text.append(run.group())
                    self._position = run.end()
        self._flush_text(nodes, text)
        return tuple(nodes)

    def _parse_argument(self, depth: int) -> MessageNode:
        self._expect("{")
        start = self._position
        name = self._read_until(_NAME_DELIMITERS).strip()
        brace = self._pattern.find("{", start, self._position)
        if brace >= 0:
            raise MessageFormatError(_BRACE_IN_NAME.format(brace))
        if not name:
            raise MessageFormatError(_EMPTY_NAME.format(self._position))
        if self._peek() == "}":
            self._position += 1
            return ArgumentNode(name)
        self._expect(",")
        format_type = self._read_until(_NAME_DELIMITERS).strip()
        if self._peek() == "}":
            self._position += 1
            return ArgumentNode(name, format_type)
        self._expect(",")
        if format_type in _SELECTOR_VALUES:
            return self._parse_select(name, SelectorKind(format_type), depth)
        style = self._read_balanced_style().strip()
        return ArgumentNode(name, format_type, style)

    def _parse_select(self, name: str, kind: SelectorKind, depth: int) -> SelectNode:
        self._skip_space()
        offset = _ZERO
        if kind is not SelectorKind.SELECT and self._pattern.startswith("offset:", self._position):
            self._position += 7
            self._skip_space()
            text = self._read_until_space_or("{")
            value = _to_decimal(text)
            if value is None:
                raise MessageFormatError(_INVALID_OFFSET.format(text))
            offset = value
        in_plural = kind is not SelectorKind.SELECT
        options: list[MessageOption] = []
        while True:
            self._skip_space()
            if self._peek() == "}":
                self._position += 1
                if any(option.selector == "other" for option in options):
                    return SelectNode(name, kind, offset, tuple(options))
                raise MessageFormatError(_NO_OTHER.format(kind.value, name))
            selector = self._read_until_space_or("{")
            self._skip_space()
            self._expect("{")
            message = self._parse_message(depth, in_plural, "}")
            self._expect("}")
            options.append(MessageOption(selector, message))

    def _parse_apostrophe(self, in_plural: bool) -> str:
        self._position += 1
        following = self._peek()
        if following == "'":
            self._position += 1
            return "'"
        if following is None or not (
            following == "{" or following == "}" or (in_plural and following == "#")
        ):
            return "'"
        pattern = self._pattern
        taken: list[str] = []
        start = self._position
        while True:
            quote = pattern.find("'", start)
            if quote < 0:  # an unterminated quotation runs to the end
                taken.append(pattern[start:])
                self._position = len(pattern)
                return "".join(taken)
            taken.append(pattern[start:quote])
            if pattern.startswith("'", quote + 1):
                taken.append("'")
                start = quote + 2
            else:
                self._position = quote + 1
                return "".join(taken)

    def _read_balanced_style(self) -> str:
        start = self._position
        level = 0
        for brace in _BRACE.finditer(self._pattern, start):
            if brace.group() == "{":
                level += 1
            elif level:
                level -= 1
            else:
                self._position = brace.end()
                return self._pattern[start : brace.start()]
        raise MessageFormatError(_UNTERMINATED_STYLE)

    def _read_until(self, delimiters: frozenset[str]) -> str:
        start = self._position
        stop = _until(delimiters).match(self._pattern, start).end()  # type: ignore[union-attr]
        if stop == len(self._pattern):
            raise MessageFormatError(_UNTERMINATED_ARGUMENT)
        self._position = stop
        return self._pattern[start:stop]

    def _read_until_space_or(self, delimiter: str) -> str:
        start = self._position
        stop = _until_space_or(delimiter).match(self._pattern, start).end()  # type: ignore[union-attr]
        if stop == start:
            raise MessageFormatError(_EXPECTED_TOKEN.format(start))
        self._position = stop
        return self._pattern[start:stop]

    def _expect(self, value: str) -> None:
        if self._peek() != value:
            raise MessageFormatError(_EXPECTED.format(value, self._position))
        self._position += 1

    def _peek(self) -> str | None:
        if self._position < len(self._pattern):
            return self._pattern[self._position]
        return None

    def _skip_space(self) -> None:
        self._position = _SPACE.match(self._pattern, self._position).end()  # type: ignore[union-attr]

    def _flush_text(self, nodes: list[MessageNode], text: list[str]) -> None:
        if text:
            nodes.append(TextNode("".join(text)))
            text.clear()


def parse_message(
    pattern: str,
    *,
    maximum_nesting: int = DEFAULT_MAXIMUM_NESTING,
    maximum_length: int = DEFAULT_MAXIMUM_LENGTH,
) -> Message:
    """Parse a message pattern into its syntax tree; nothing is cached.

    The pattern syntax is that of ICU message format: ``{name}``, ``{name, type}``,
    ``{name, type, style}``, ``{name, select, key {...} other {...}}``, ``{name, plural,
    offset:N =0 {...} one {# item} other {# items}}`` and ``selectordinal``; an
    apostrophe quotes a brace or ``#`` (``''`` is one apostrophe).

    Parameters
    ----------
    pattern : str
        The message pattern.
    maximum_nesting : int, default 64
        Keyword only: the deepest nesting of arguments within arguments; at least 1.
    maximum_length : int, default 1000000
        Keyword only: the longest pattern, in characters.

    Returns
    -------
    Message
        The tuple of the pattern's nodes.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        ``maximum_nesting`` is below 1.
    MessageFormatError
        The pattern is too long or does not parse, as `MessageParser.parse` says.
    """
    return MessageParser(
        pattern, maximum_nesting=maximum_nesting, maximum_length=maximum_length
    ).parse()


# ---------------------------------------------------------------------------
# Formatting


def format_message(message: str | Message, arguments: Mapping[str, Any], *, locale: str) -> str:
    """Write ``message`` with the argument values; plural branches follow ``locale``'s rules.

    An argument is written as its value's text (``True`` as "true", a number in plain
    digits), whatever its type and style; a plural branch's ``#`` as the value less the
    offset.

    Parameters
    ----------
    message : str or Message
        A pattern (parsed with the default limits; the last 1024 patterns are kept
        parsed) or a message from `parse_message`.
    arguments : mapping of str to str, int, float, Decimal or bool
        The value of each argument, by name; a plural argument needs a number or a
        numeric text.
    locale : str
        Keyword only: the locale whose CLDR plural rules choose plural and selectordinal
        branches (such as "en", "pt-BR"); a locale without rules gives "other".

    Returns
    -------
    str
        The formatted message.

    Raises
    ------
    TypeError
        ``message`` or ``locale`` of the wrong kind, or a value of an unsupported type.
    MessageFormatError
        A pattern that does not parse, an argument missing from ``arguments``, a plural
        value that is no finite number, or a number whose text would pass 4300 digits.
    """
    is_pattern = isinstance(message, str)
    if not is_pattern and not isinstance(message, tuple):
        raise _type_error("message", "str or Message", message)
    if not isinstance(locale, str):
        raise _type_error("locale", "str", locale)
    if is_pattern:
        message = _parse_default_message(message)
    return _format_nodes(message, arguments, locale, None)  # type: ignore[arg-type]


@functools.lru_cache(maxsize=_DEFAULT_CACHE_SIZE)
def _parse_default_message(pattern: str) -> Message:
    return MessageParser(pattern).parse()


def _format_nodes(
    message: Message, arguments: Mapping[str, Any], locale: str, pound_value: Decimal | None
) -> str:
    parts: list[str] = []
    for node in message:
        kind = type(node)
        if kind is TextNode:
            parts.append(node.value)  # type: ignore[union-attr]
        elif kind is ArgumentNode:
            name = node.name  # type: ignore[union-attr]
            value = _argument(arguments, name)
            if type(value) is not str:
                _check_simple_value(value, name)
                value = _format_value(value)
            parts.append(value)
        elif kind is SelectNode:
            parts.append(_format_select(node, arguments, locale))  # type: ignore[arg-type]
        elif kind is PoundNode:
            parts.append("#" if pound_value is None else _format_decimal(pound_value))
        else:
            raise TypeError(
                "message nodes must be TextNode, ArgumentNode, PoundNode or SelectNode, "
                f"not {kind.__name__}"
            )
    return "".join(parts)


def _format_select(node: SelectNode, arguments: Mapping[str, Any], locale: str) -> str:
    value = _argument(arguments, node.name)
    # Of repeated selectors the first counts, as in ICU.
    table: dict[str, Message] = {}
    for option in node.options:
        table.setdefault(option.selector, option.message)
    if node.kind == SelectorKind.SELECT:
        other = table["other"]
        chosen = table.get(_select_key(value, node.name), other)
        return _format_nodes(chosen, arguments, locale, None)
    number = _number(value, node.name)
    exact = table.get("=" + _format_decimal(number))
    adjusted = _less_offset(number, node.offset, node.name)
    if exact is not None:
        chosen = exact
    else:
        plural_type = (
            PluralType.ORDINAL if node.kind == SelectorKind.SELECT_ORDINAL else PluralType.CARDINAL
        )
        # The category of the digits "#" writes: 1.0 is "1", so it is one, not a fraction.
        category = plural_category(locale, Decimal(_format_decimal(adjusted)), plural_type)
        other = table["other"]
        chosen = table.get(category.value, other)
    return _format_nodes(chosen, arguments, locale, adjusted)


def _argument(arguments: Mapping[str, Any], name: str) -> Any:
    try:
        return arguments[name]
    except KeyError:
        raise MessageFormatError(_MISSING_ARGUMENT.format(name)) from None


def _number(value: object, name: str) -> Decimal:
    if type(value) is int and -_INTEGER_BOUND < value < _INTEGER_BOUND:
        return Decimal(value)
    if isinstance(value, bool):
        raise MessageFormatError(_NOT_NUMERIC.format(name))
    if isinstance(value, int):
        if not -_INTEGER_BOUND < value < _INTEGER_BOUND:
            raise MessageFormatError(f"{_PLURAL_ARGUMENT.format(name)} {_TOO_MANY_DIGITS}")
        return Decimal(value)
    if isinstance(value, float):
        number = Decimal(float.__repr__(value))
    elif isinstance(value, Decimal):
        number = value
    elif isinstance(value, str):
        converted = _to_decimal(value)
        if converted is None:
            raise MessageFormatError(_NOT_NUMERIC.format(name))
        number = converted
    else:
        raise MessageFormatError(_NOT_NUMERIC.format(name))
    fault = _decimal_fault(number)
    if fault is not None:
        raise MessageFormatError(f"{_PLURAL_ARGUMENT.format(name)} {fault}")
    return number


def _less_offset(number: Decimal, offset: Decimal, name: str) -> Decimal:
    """``number - offset`` at the host's precision and rounding, without raising a signal."""
    fault = _decimal_fault(offset)
    if fault is not None:
        raise MessageFormatError(f"{_OFFSET.format(name)} {fault}")
    host = decimal.getcontext()
    settings = (host.prec, host.rounding, host.Emin, host.Emax, host.clamp)
    if settings == _DEFAULT_SETTINGS:
        context = _QUIET_DEFAULT
    else:
        context = host.copy()
        context.clear_traps()
    adjusted = context.subtract(number, offset)
    fault = _decimal_fault(adjusted)
    if fault is not None:
        raise MessageFormatError(f"{_ADJUSTED.format(name)} {fault}")
    return adjusted


def _decimal_fault(value: Decimal) -> str | None:
    """Why the decimal text of ``value`` cannot be written, or None when it can."""
    if not value.is_finite():
        return _NOT_FINITE
    if not value:
        return None
    whole = value.adjusted() + 1
    if whole > _MAXIMUM_NUMBER_DIGITS:
        return _TOO_MANY_DIGITS
    if value == value.to_integral_value():
        return None
    exponent = value.as_tuple().exponent
    assert isinstance(exponent, int)
    return _TOO_MANY_DIGITS if max(whole, 1) - exponent > _MAXIMUM_NUMBER_DIGITS else None


def _check_simple_value(value: object, name: str) -> None:
    if isinstance(value, Decimal):
        fault = _decimal_fault(value)
        if fault is not None:
            raise MessageFormatError(f"{_ARGUMENT.format(name)} {fault}")
    elif isinstance(value, int) and not isinstance(value, bool):
        if not -_INTEGER_BOUND < value < _INTEGER_BOUND:
            raise MessageFormatError(f"{_ARGUMENT.format(name)} {_TOO_MANY_DIGITS}")


def _select_key(value: object, name: str) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        if not -_INTEGER_BOUND < value < _INTEGER_BOUND:
            raise MessageFormatError(f"{_ARGUMENT.format(name)} {_TOO_MANY_DIGITS}")
        return int.__repr__(value)
    if isinstance(value, float):
        return float.__repr__(value)
    return str(value)


def _format_value(value: object) -> str:
    if isinstance(value, Decimal):
        return _format_decimal(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return value
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        return float.__repr__(value)
    raise _type_error("message argument values", "str, int, float, Decimal or bool", value)


def _format_decimal(value: Decimal) -> str:
    """Integer digits for an integral value, else fixed point with the value's own exponent."""
    text = str(value)
    if text.isdigit() or text[0] == "-" and text[1:].isdigit():  # exponent 0
        return "0" if text == "-0" else text
    if not value:  # zero of any exponent
        return "0"
    sign, digits, exponent = value.as_tuple()
    assert isinstance(exponent, int)
    coefficient = "".join(map(str, digits))
    if exponent >= 0:
        whole = coefficient.lstrip("0")
        text = whole + "0" * exponent if whole else "0"
    else:
        point = len(coefficient) + exponent
        if point > 0:
            whole, fraction = coefficient[:point].lstrip("0") or "0", coefficient[point:]
        else:
            whole, fraction = "0", "0" * -point + coefficient
        text = whole if fraction.strip("0") == "" else whole + "." + fraction
    return "-" + text if sign and text != "0" else text
