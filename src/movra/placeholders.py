"""Placeholders: typed access to the native placeholder engine.

The engine alone decides what a placeholder is; these functions check their
arguments, hand them to the engine, and turn its tuples into records. The native
module is imported by every call, never at import time.
"""

from __future__ import annotations

import copy
import importlib
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import Any

from movra._api import namespace_dir
from movra.compat import StrEnum, record
from movra.data.structure import Data

__all__ = [
    "CanonicalPlaceholderText",
    "PlaceholderOccurrence",
    "PlaceholderProjection",
    "PlaceholderRole",
    "PlaceholderSyntax",
    "PlaceholderValueType",
    "ReformedTarget",
    "canonicalize",
    "detect",
    "literalize_data",
    "project",
    "project_data",
    "reform",
    "resolve_data",
]

_ARG_TYPE = "{name} must be {expected}, got {got}"
_SYNTAX_TYPE = "{name} must hold PlaceholderSyntax members or str, got {got}"
_ONE_SYNTAX = "{name} must be an iterable of syntaxes, got {got}; put a single syntax in a list"
_LIMIT_LOW = "{name} must be greater than zero"
_LIMIT_HIGH = "{name} must be at most {most}"
_LIMIT_BOOL = "{name} must be an int from 1 to {most}, got bool"
# The engine counts every limit in an unsigned 64-bit integer.
_LIMIT_MAX = 2**64 - 1
_RESULT_SHAPE = "{function} returned {got}; expected {expected}"


class PlaceholderSyntax(StrEnum):
    """A placeholder or format-string dialect, by the name the engine knows it by.

    A ``syntaxes`` argument takes members or names: a member's value or one of the other
    names it lists, with case, surrounding blanks and "_" for "-" not mattering. A
    gettext flag word selects the member that lists it, bare or with "-format" (so "c"
    and "c-format" both select `C_PRINTF`).
    """

    C_PRINTF = "c-printf"
    """C ``printf`` directives (``%d``, ``%-5.2f``, ``%2$s``). Also named "c", "printf",
    "c-format". Selected by the gettext flag "c" (or with "-format"). Tried by
    auto-detection."""
    OBJECTIVE_C_PRINTF = "objective-c-printf"
    """Objective-C ``printf`` directives, ``%@`` among them. Also named "objc",
    "objc-format", "objective-c". Selected by the gettext flag "objc" (or with "-format")."""
    CXX_PRINTF = "cxx-printf"
    """C++ ``printf`` directives."""
    CXX_STD_FORMAT = "cxx-std-format"
    """C++ ``std::format`` fields (``{}``, ``{0}``, ``{:>8}``). Also named "c++-brace",
    "c++-format", "cxx-format", "std-format". Selected by the gettext flag "c++" (or with
    "-format")."""
    PYTHON_PERCENT = "python-percent"
    """Python ``%`` formatting (``%s``, ``%(name)s``). Also named "python-format". Selected
    by the gettext flag "python" (or with "-format")."""
    PYTHON_BRACE = "python-brace"
    """Python ``str.format`` fields (``{}``, ``{0}``, ``{name!r:>10}``). Also named
    "python-brace-format". Selected by the gettext flag "python-brace" (or with "-format").
    Tried by auto-detection."""
    JAVA_MESSAGE_FORMAT = "java-message-format"
    """Java ``MessageFormat`` arguments (``{0}``, ``{0,number,integer}``). Also named
    "java-format". Selected by the gettext flag "java" (or with "-format")."""
    JAVA_FORMATTER = "java-formatter"
    """Java ``Formatter`` directives (``%s``, ``%1$tY``). Also named "java-printf-format".
    Selected by the gettext flag "java-printf" (or with "-format")."""
    ICU_MESSAGE_FORMAT_1 = "icu-message-format-1"
    """ICU MessageFormat arguments, plural and select among them (``{count, plural, ...}``).
    Also named "icu", "icu-message-format"."""
    UNICODE_MESSAGE_FORMAT_2 = "unicode-message-format-2"
    """MessageFormat 2 expressions and markup (``{$name}``, ``{#b}``, ``{/b}``). Also named
    "mf2", "message-format-2"."""
    DOTNET_COMPOSITE = "dotnet-composite"
    """.NET composite format items (``{0}``, ``{0,-10:N2}``). Also named "dotnet",
    "csharp-format". Selected by the gettext flag "csharp" (or with "-format")."""
    JAVASCRIPT_PRINTF = "javascript-printf"
    """JavaScript ``printf``-style directives. Also named "javascript-format". Selected by
    the gettext flag "javascript" (or with "-format")."""
    ECMASCRIPT_TEMPLATE = "ecmascript-template"
    """JavaScript template substitutions (``${name}``). Also named "javascript-template".
    Tried by auto-detection."""
    RUST_FORMAT = "rust-format"
    """Rust ``format!`` fields (``{}``, ``{0}``, ``{name:?}``). Selected by the gettext flag
    "rust" (or with "-format")."""
    GO_FORMAT = "go-format"
    """Go ``fmt`` verbs (``%v``, ``%[1]d``). Selected by the gettext flag "go" (or with
    "-format")."""
    RUBY_FORMAT = "ruby-format"
    """Ruby format directives (``%s``, ``%{name}``, ``%<name>d``). Selected by the gettext
    flag "ruby" (or with "-format")."""
    PHP_PRINTF = "php-printf"
    """PHP ``printf`` directives. Also named "php-format". Selected by the gettext flag
    "php" (or with "-format")."""
    SHELL_PRINTF = "shell-printf"
    """Shell ``printf`` directives. Also named "sh-printf-format". Selected by the gettext
    flag "sh-printf" (or with "-format")."""
    AWK_PRINTF = "awk-printf"
    """awk ``printf`` directives. Also named "awk-format". Selected by the gettext flag
    "awk" (or with "-format")."""
    LUA_PRINTF = "lua-printf"
    """Lua ``string.format`` directives. Also named "lua-format". Selected by the gettext
    flag "lua" (or with "-format")."""
    OBJECT_PASCAL = "object-pascal"
    """Object Pascal ``Format`` directives (``%s``, ``%0:d``). Also named
    "object-pascal-format". Selected by the gettext flag "object-pascal" (or with
    "-format")."""
    MODULA2_PRINTF = "modula2-printf"
    """Modula-2 ``printf`` directives. Also named "modula2-format", "modula-2-format".
    Selected by the gettext flag "modula2", "modula-2" (or with "-format")."""
    D_FORMAT = "d-format"
    """D ``format`` directives. Selected by the gettext flag "d" (or with "-format")."""
    OCAML_PRINTF = "ocaml-printf"
    """OCaml ``Printf`` directives. Also named "ocaml-format". Selected by the gettext flag
    "ocaml" (or with "-format")."""
    QT_ARG = "qt-arg"
    """Qt ``QString::arg`` markers (``%1``, ``%L1``). Also named "qt-format". Selected by
    the gettext flag "qt" (or with "-format"). Tried by auto-detection."""
    QT_PLURAL = "qt-plural"
    """Qt plural markers, ``%1``, ``%L1`` and the count ``%n``. Also named
    "qt-plural-format". Selected by the gettext flag "qt-plural" (or with "-format")."""
    KDE = "kde"
    """KDE ``i18n`` markers (``%1``). Also named "kde-format". Selected by the gettext flag
    "kde" (or with "-format")."""
    KDE_KUIT = "kde-kuit"
    """KDE KUIT markers (``%1``). Also named "kuit", "kde-kuit-format". Selected by the
    gettext flag "kde-kuit", "kuit" (or with "-format")."""
    BOOST = "boost"
    """Boost.Format directives (``%1%``). Also named "boost-format". Selected by the gettext
    flag "boost" (or with "-format")."""
    TCL_PRINTF = "tcl-printf"
    """Tcl ``format`` directives. Also named "tcl-format". Selected by the gettext flag
    "tcl" (or with "-format")."""
    PERL_PRINTF = "perl-printf"
    """Perl ``printf`` directives. Also named "perl-format". Selected by the gettext flag
    "perl" (or with "-format")."""
    PERL_BRACE = "perl-brace"
    """Perl brace fields (``{name}``). Also named "perl-brace-format". Selected by the
    gettext flag "perl-brace" (or with "-format")."""
    SCHEME = "scheme"
    """Scheme ``format`` tilde directives (``~a``). Also named "scheme-format". Selected by
    the gettext flag "scheme" (or with "-format")."""
    LISP = "lisp"
    """Common Lisp ``format`` tilde directives (``~a``, ``~d``). Also named "lisp-format".
    Selected by the gettext flag "lisp" (or with "-format")."""
    ELISP = "elisp"
    """Emacs Lisp ``format`` directives (``%s``). Also named "elisp-format". Selected by the
    gettext flag "elisp" (or with "-format")."""
    LIBREP = "librep"
    """librep ``format`` tilde directives. Also named "librep-format". Selected by the
    gettext flag "librep" (or with "-format")."""
    SMALLTALK = "smalltalk"
    """Smalltalk markers ``%1`` to ``%9``. Also named "smalltalk-format". Selected by the
    gettext flag "smalltalk" (or with "-format")."""
    FLUENT = "fluent"
    """Fluent placeables (``{ $name }``), selectors among them. Tried by auto-detection."""
    MUSTACHE = "mustache"
    """Mustache tags (``{{name}}``, ``{{{name}}}``, sections). Tried by auto-detection."""
    HANDLEBARS = "handlebars"
    """Handlebars tags (``{{name}}``, ``{{{name}}}``)."""
    SHELL_PARAMETER = "shell-parameter"
    """Shell parameter expansions (``$name``, ``${name}``). Also named "shell", "sh-format".
    Selected by the gettext flag "sh" (or with "-format")."""
    SWIFT_INTERPOLATION = "swift-interpolation"
    """Swift string interpolations (``\\(expression)``). Also named "swift"."""
    GCC_INTERNAL = "gcc-internal"
    """GCC diagnostic directives, quoting and colour among them (``%qs``, ``%<``). Also
    named "gcc-internal-format". Selected by the gettext flag "gcc-internal" (or with
    "-format")."""
    GFC_INTERNAL = "gfc-internal"
    """GFortran diagnostic directives. Also named "gfc-internal-format". Selected by the
    gettext flag "gfc-internal" (or with "-format")."""
    YCP = "ycp"
    """YCP markers ``%1`` to ``%9``. Also named "ycp-format". Selected by the gettext flag
    "ycp" (or with "-format")."""


class PlaceholderRole(StrEnum):
    """The part a placeholder plays in its format."""

    VALUE = "value"
    """A value to insert; what most placeholders are."""
    WIDTH = "width"
    """A field width; never assigned by detection."""
    PRECISION = "precision"
    """A precision; never assigned by detection."""
    SELECTOR = "selector"
    """A value that chooses between variants (plural and select arguments, Fluent
    selectors, the Qt plural count)."""
    MARKUP = "markup"
    """Opens, closes or stands for markup rather than a value (mustache sections,
    MessageFormat 2 markup, GCC quoting and colour directives)."""


class PlaceholderValueType(StrEnum):
    """The kind of value a placeholder expects."""

    ANY = "any"
    """Any value; what a placeholder without a typed conversion takes."""
    STRING = "string"
    """A string (``%s``, ``%@``)."""
    INTEGER = "integer"
    """An integer (``%d``, ``%x``)."""
    NUMBER = "number"
    """A number of any kind (a ``number``, ``plural`` or ``selectordinal`` argument of a
    message format)."""
    FLOAT = "float"
    """A floating-point number (``%f``, ``%g``)."""
    CHARACTER = "character"
    """A single character (``%c``)."""
    DATE = "date"
    """A date (a ``date`` argument; a ``%t`` or ``%T`` conversion)."""
    TIME = "time"
    """A time (a ``time`` argument)."""
    POINTER = "pointer"
    """A pointer (``%p``, ``%n``)."""
    COUNT = "count"
    """The count of a Qt plural message (its ``%n``)."""


_NATIVE = "movra._movra_native"


@record(frozen=True)
class PlaceholderOccurrence:
    """One placeholder found in a text; offsets count bytes of its UTF-8 form."""

    syntax: PlaceholderSyntax
    """The syntax whose grammar matched."""
    role: PlaceholderRole
    """The part the placeholder plays."""
    value_type: PlaceholderValueType
    """The kind of value the placeholder expects."""
    key: str
    """The placeholder's key, never empty; its explicit name or number in the text
    (``name`` of ``{name}``, ``1`` of ``%1$s``), or "@0", "@1", ... in text order for the
    placeholders without one, counted per group of syntaxes that share positions."""
    start_byte: int
    """The byte offset of the placeholder's first byte in the text's UTF-8 form."""
    end_byte: int
    """The byte offset just after its last byte."""
    key_start_byte: int | None
    """The byte offset where the explicit key starts, or None for a key "@n"."""
    key_end_byte: int | None
    """The byte offset just after the explicit key, or None for a key "@n"."""
    original_text: str
    """The placeholder exactly as it stands in the text."""


@record(frozen=True)
class PlaceholderProjection:
    """A text whose placeholders stand as inline codes."""

    text: str
    """The text with a token such as ``{MOVRA_P1}`` in place of each placeholder,
    numbered from 1 in text order."""
    tag_map: dict
    """One `TieData` per placeholder, of type "placeholder.standalone", keyed by its id
    (first choice "movra-ph-1", "movra-ph-2", ...); its ``original_text`` is the
    placeholder and its attributes "movra.placeholder.kind" ("runtime"), ".syntax",
    ".key", ".role", ".value_type", ".sequence" and ".token" describe it."""
    parts: list
    """The `TextPart` and `CodePart` values of ``text``, a code part per placeholder
    naming its key in ``tag_map``."""
    token_prefix: str
    """The prefix of the tokens, "MOVRA" unless the text already holds "{MOVRA_P"."""


@record(frozen=True)
class CanonicalPlaceholderText:
    """A text in placeholder-insensitive form, with the signature of its placeholders."""

    text: str
    """The text with each placeholder replaced by a canonical token that tells its group
    of syntaxes, its slot, its role and its value type but not its key (U+001F, then
    ``movra:brace:0:value:any``, then U+001F for the ``{name}`` of ``Hello {name}!``);
    a U+001F of the text itself is written twice. Texts that differ only in the keys of
    their placeholders give the same text."""
    signature: str
    """The text "v1|" and those four facts for every placeholder in text order, separated by ";"
    (``v1|brace:0:value:any``); "v1|" for a text without placeholders."""


@record(frozen=True)
class ReformedTarget:
    """A stored translation with its placeholders rewritten for a new source."""

    text: str
    """The translation with the keys of its placeholders replaced by those the new
    source uses at the same slots."""
    changed: bool
    """Whether ``text`` differs from the translation given."""
    signature: str
    """The placeholder signature the two sources share."""


def _syntax_values(
    syntaxes: Iterable[PlaceholderSyntax | str] | None, name: str = "syntaxes"
) -> tuple[str, ...] | None:
    """The syntax selection as the engine takes it; none keeps the engine's default."""
    if syntaxes is None:
        return None
    # A text is iterable too, but as its characters.
    if isinstance(syntaxes, str):
        raise TypeError(_ONE_SYNTAX.format(name=name, got=type(syntaxes).__name__))
    values: list[str] = []
    for syntax in syntaxes:
        if isinstance(syntax, PlaceholderSyntax):
            values.append(syntax.value)
        elif isinstance(syntax, str):
            values.append(syntax)
        else:
            raise TypeError(_SYNTAX_TYPE.format(name=name, got=type(syntax).__name__))
    return tuple(values)


# Argument checks


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _type_error(name, "str", value)


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _type_error(name, "bool", value)


def _check_limit(name: str, value: object) -> None:
    if value is None:
        return
    if isinstance(value, bool):
        # A flag is no count: refused by value, with the range it should be in.
        raise ValueError(_LIMIT_BOOL.format(name=name, most=_LIMIT_MAX))
    if not isinstance(value, int):
        raise _type_error(name, "int or None", value)
    if value < 1:
        raise ValueError(_LIMIT_LOW.format(name=name))
    if value > _LIMIT_MAX:
        raise ValueError(_LIMIT_HIGH.format(name=name, most=_LIMIT_MAX))


def _check_flags(value: object) -> None:
    if value is None:
        return
    if not isinstance(value, Sequence) or isinstance(value, str | bytes | bytearray):
        raise _type_error("gettext_flags", "a sequence of str or None", value)
    for flag in value:
        if not isinstance(flag, str):
            raise _type_error("gettext_flags", "a sequence of str or None", flag)


def _check_data(value: object) -> None:
    if value.__class__ is not Data:
        raise _type_error("data", "Data", value)


def _check_options(
    gettext_flags: object,
    auto_detect: object,
    max_input_bytes: object,
    max_occurrences: object,
    max_placeholder_bytes: object,
    max_nesting: object,
) -> None:
    _check_flags(gettext_flags)
    _check_bool("auto_detect", auto_detect)
    _check_limit("max_input_bytes", max_input_bytes)
    _check_limit("max_occurrences", max_occurrences)
    _check_limit("max_placeholder_bytes", max_placeholder_bytes)
    _check_limit("max_nesting", max_nesting)


# Result checks


def _call_engine(
    function: str,
    leading: tuple[Any, ...],
    syntaxes: Iterable[PlaceholderSyntax | str] | None,
    gettext_flags: Sequence[str] | None,
    auto_detect: bool,
    max_input_bytes: int | None,
    max_occurrences: int | None,
    max_placeholder_bytes: int | None,
    max_nesting: int | None,
) -> Any:
    """Checks the shared options, then calls the engine's ``function`` with them."""
    _check_options(
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )
    # Imported at every call; a loaded module is answered by the module table.
    native = sys.modules.get(_NATIVE) or importlib.import_module(_NATIVE)
    try:
        engine = getattr(native, function)
    except AttributeError:
        raise ImportError(
            f"cannot import name {function!r} from 'movra._movra_native'", name=function
        ) from None
    return engine(
        *leading,
        _syntax_values(syntaxes),
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )


def _shape_error(function: str, expected: str, value: object) -> TypeError:
    return TypeError(
        _RESULT_SHAPE.format(function=function, got=type(value).__name__, expected=expected)
    )


def _text_tuple(
    function: str, value: object, kinds: tuple[type, ...], expected: str
) -> tuple[Any, ...]:
    if not isinstance(value, tuple) or len(value) != len(kinds):
        raise _shape_error(function, expected, value)
    for item, kind in zip(value, kinds, strict=True):
        ok = item.__class__ is bool if kind is bool else isinstance(item, kind)
        if not ok:
            raise _shape_error(function, expected, value)
    return value


_OCCURRENCE_EXPECTED = "a sequence of 9-item tuples"
_OCCURRENCE_KINDS: tuple[tuple[type, ...], ...] = (
    (str,),
    (str,),
    (str,),
    (str,),
    (int,),
    (int,),
    (int, type(None)),
    (int, type(None)),
    (str,),
)


def _occurrence(item: object) -> Any:
    if not isinstance(item, tuple) or len(item) != len(_OCCURRENCE_KINDS):
        raise _shape_error("detect_placeholders", _OCCURRENCE_EXPECTED, item)
    for value, kinds in zip(item, _OCCURRENCE_KINDS, strict=True):
        if not isinstance(value, kinds):
            raise _shape_error("detect_placeholders", _OCCURRENCE_EXPECTED, item)
    syntax, role, value_type, key, start, end, key_start, key_end, original = item
    return PlaceholderOccurrence(
        PlaceholderSyntax(syntax),
        PlaceholderRole(role),
        PlaceholderValueType(value_type),
        key,
        start,
        end,
        key_start,
        key_end,
        original,
    )


def _data_result(function: str, value: object) -> Any:
    if value.__class__ is not Data:
        raise _shape_error(function, "a Data unit", value)
    return value


# Usage counts past 64 bits. The engine holds counts in 64 bits; a unit with a wider
# one (a valid TMX usagecount, say) goes through with the count set aside, and the
# new unit gets it back.

_COUNT_LOW = -(2**63)
_COUNT_HIGH = 2**63 - 1

_WideCounts = tuple[int | None, dict[Any, int]]


def _is_wide(value: object) -> bool:
    return (
        isinstance(value, int)
        and not isinstance(value, bool)
        and not _COUNT_LOW <= value <= _COUNT_HIGH
    )


def _with_count(owner: Any, count: int | None) -> Any:
    """A shallow copy of ``owner`` whose meta is its own copy holding ``count``."""
    owner = copy.copy(owner)
    meta = copy.copy(owner.meta)
    meta.usage_count = count
    owner.meta = meta
    return owner


def _set_wide_counts_aside(data: Any) -> tuple[Any, _WideCounts] | None:
    """``data`` without its wide usage counts, and those counts; None when it has none."""
    meta = getattr(data, "meta", None)
    unit_count = getattr(meta, "usage_count", None)
    targets = getattr(data, "targets", None)
    target_counts: dict[Any, int] = {}
    if isinstance(targets, dict):
        for locale, target in targets.items():
            count: Any = getattr(getattr(target, "meta", None), "usage_count", None)
            if _is_wide(count):
                target_counts[locale] = count
    if not _is_wide(unit_count) and not target_counts:
        return None
    stand_in = copy.copy(data)
    if _is_wide(unit_count):
        stand_in = _with_count(stand_in, None)
    else:
        unit_count = None
    if target_counts:
        stand_in.targets = {
            locale: _with_count(target, None) if locale in target_counts else target
            for locale, target in targets.items()  # type: ignore[union-attr]
        }
    return stand_in, (unit_count, target_counts)


def _put_wide_counts_back(unit: Any, counts: _WideCounts) -> Any:
    unit_count, target_counts = counts
    if unit_count is not None:
        unit.meta = _with_count(unit, unit_count).meta
    for locale, count in target_counts.items():
        target = unit.targets.get(locale)
        if target is not None:
            unit.targets[locale] = _with_count(target, count)
    return unit


def _unit_call(data: Any, call: Callable[[Any], Any]) -> Any:
    """``call(data)``, with usage counts past 64 bits kept out of the engine."""
    try:
        return call(data)
    except OverflowError:
        aside = _set_wide_counts_aside(data)
        if aside is None:
            raise
    stand_in, counts = aside
    return _put_wide_counts_back(call(stand_in), counts)


# Operations


def detect(
    text: str,
    syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: Sequence[str] | None = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> tuple[Any, ...]:
    """The placeholders of ``text``, in text order.

    At every character that can start a placeholder the selected syntaxes are tried and
    the first match is kept; placeholders never overlap.

    Parameters
    ----------
    text : str
        The text to scan.
    syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        The syntaxes to try, members or their names (also the other names each member
        lists; case, surrounding blanks and "_" for "-" do not matter); where several can
        start at one character, the first listed wins. None or empty leaves the choice to
        ``gettext_flags`` and ``auto_detect``.
    gettext_flags : sequence of str or None, default None
        gettext flag texts (an entry's "#," line, such as "c-format,
        no-python-format"): each "X-format" word (also "possible-" and "pass-" ones)
        adds a syntax, each "no-X-format" word excludes one; other words are ignored.
    auto_detect : bool, default True
        Keyword only: when no syntax is selected, try the six auto-detected ones
        (c-printf, python-brace, ecmascript-template, qt-arg, fluent, mustache);
        with False and no syntax selected, nothing is detected.
    max_input_bytes : int or None, default None
        Keyword only: the largest text, in UTF-8 bytes; None is 67108864 (64 MiB).
    max_occurrences : int or None, default None
        Keyword only: the most placeholders in one text; None is 4096.
    max_placeholder_bytes : int or None, default None
        Keyword only: the longest placeholder, in bytes; None is 65536.
    max_nesting : int or None, default None
        Keyword only: the deepest bracket nesting inside one placeholder; None is 64.

    Returns
    -------
    tuple of PlaceholderOccurrence
        One occurrence per placeholder, in text order; () for a text without any.

    Raises
    ------
    TypeError
        An argument of the wrong kind (a single str for ``syntaxes`` among them), before
        anything is detected.
    ValueError
        An unknown syntax name ("unknown placeholder syntax ..."), a limit below 1 or
        above 2**64 - 1, or a text past a limit (larger than ``max_input_bytes``, more
        placeholders than ``max_occurrences``, a placeholder longer than
        ``max_placeholder_bytes`` or nested deeper than ``max_nesting``).
    """
    _check_text("text", text)
    result = _call_engine(
        "detect_placeholders",
        (text,),
        syntaxes,
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )
    # The engine hands back a list; any sequence of occurrence tuples is taken.
    if not isinstance(result, Sequence) or isinstance(result, str | bytes | bytearray):
        raise _shape_error("detect_placeholders", _OCCURRENCE_EXPECTED, result)
    return tuple(_occurrence(item) for item in result)


def project(
    text: str,
    syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: Sequence[str] | None = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> Any:
    """``text`` with its placeholders turned into inline codes.

    Parameters
    ----------
    text : str
        The text whose placeholders are projected.
    syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        The syntaxes to try, members or their names (also the other names each member
        lists; case, surrounding blanks and "_" for "-" do not matter); where several can
        start at one character, the first listed wins. None or empty leaves the choice to
        ``gettext_flags`` and ``auto_detect``.
    gettext_flags : sequence of str or None, default None
        gettext flag texts (an entry's "#," line, such as "c-format,
        no-python-format"): each "X-format" word (also "possible-" and "pass-" ones)
        adds a syntax, each "no-X-format" word excludes one; other words are ignored.
    auto_detect : bool, default True
        Keyword only: when no syntax is selected, try the six auto-detected ones
        (c-printf, python-brace, ecmascript-template, qt-arg, fluent, mustache);
        with False and no syntax selected, nothing is detected.
    max_input_bytes : int or None, default None
        Keyword only: the largest text, in UTF-8 bytes; None is 67108864 (64 MiB).
    max_occurrences : int or None, default None
        Keyword only: the most placeholders in one text; None is 4096.
    max_placeholder_bytes : int or None, default None
        Keyword only: the longest placeholder, in bytes; None is 65536.
    max_nesting : int or None, default None
        Keyword only: the deepest bracket nesting inside one placeholder; None is 64.

    Returns
    -------
    PlaceholderProjection
        The text with a token per placeholder, its parts and its tag map.

    Raises
    ------
    TypeError
        An argument of the wrong kind (a single str for ``syntaxes`` among them), before
        anything is detected.
    ValueError
        An unknown syntax name ("unknown placeholder syntax ..."), a limit below 1 or
        above 2**64 - 1, or a text past a limit (larger than ``max_input_bytes``, more
        placeholders than ``max_occurrences``, a placeholder longer than
        ``max_placeholder_bytes`` or nested deeper than ``max_nesting``).
    """
    _check_text("text", text)
    result = _call_engine(
        "project_placeholders",
        (text,),
        syntaxes,
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )
    projected, tag_map, parts, prefix = _text_tuple(
        "project_placeholders",
        result,
        (str, dict, list, str),
        "tuple[str, dict, list, str]",
    )
    return PlaceholderProjection(projected, tag_map, parts, prefix)


def canonicalize(
    text: str,
    syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: Sequence[str] | None = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> Any:
    """``text`` in placeholder-insensitive form, with its placeholder signature.

    ``Hello {name}!`` and ``Hello {user}!`` give the same result; the translation memory
    matches on this form.

    Parameters
    ----------
    text : str
        The text to write in canonical form.
    syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        The syntaxes to try, members or their names (also the other names each member
        lists; case, surrounding blanks and "_" for "-" do not matter); where several can
        start at one character, the first listed wins. None or empty leaves the choice to
        ``gettext_flags`` and ``auto_detect``.
    gettext_flags : sequence of str or None, default None
        gettext flag texts (an entry's "#," line, such as "c-format,
        no-python-format"): each "X-format" word (also "possible-" and "pass-" ones)
        adds a syntax, each "no-X-format" word excludes one; other words are ignored.
    auto_detect : bool, default True
        Keyword only: when no syntax is selected, try the six auto-detected ones
        (c-printf, python-brace, ecmascript-template, qt-arg, fluent, mustache);
        with False and no syntax selected, nothing is detected.
    max_input_bytes : int or None, default None
        Keyword only: the largest text, in UTF-8 bytes; None is 67108864 (64 MiB).
    max_occurrences : int or None, default None
        Keyword only: the most placeholders in one text; None is 4096.
    max_placeholder_bytes : int or None, default None
        Keyword only: the longest placeholder, in bytes; None is 65536.
    max_nesting : int or None, default None
        Keyword only: the deepest bracket nesting inside one placeholder; None is 64.

    Returns
    -------
    CanonicalPlaceholderText
        The canonical text and the signature of its placeholders.

    Raises
    ------
    TypeError
        An argument of the wrong kind (a single str for ``syntaxes`` among them), before
        anything is detected.
    ValueError
        An unknown syntax name ("unknown placeholder syntax ..."), a limit below 1 or
        above 2**64 - 1, or a text past a limit (larger than ``max_input_bytes``, more
        placeholders than ``max_occurrences``, a placeholder longer than
        ``max_placeholder_bytes`` or nested deeper than ``max_nesting``).
    """
    _check_text("text", text)
    result = _call_engine(
        "canonicalize_placeholders",
        (text,),
        syntaxes,
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )
    canonical, signature = _text_tuple(
        "canonicalize_placeholders", result, (str, str), "tuple[str, str]"
    )
    return CanonicalPlaceholderText(canonical, signature)


def reform(
    candidate_source: str,
    candidate_target: str,
    query_source: str,
    syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: Sequence[str] | None = None,
    *,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> Any:
    """``candidate_target`` with its placeholders rewritten to fit ``query_source``.

    For a stored translation whose source matched a query: each placeholder of the
    translation is related to the one of ``candidate_source`` at the same key, and takes
    the key the query uses at that slot (``Hallo {name}`` for a candidate ``Hello
    {name}`` and a query ``Hello {user}`` becomes ``Hallo {user}``).

    Parameters
    ----------
    candidate_source : str
        The stored source that matched.
    candidate_target : str
        Its stored translation.
    query_source : str
        The source the translation is wanted for.
    syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        The syntaxes to try, members or their names (also the other names each member
        lists; case, surrounding blanks and "_" for "-" do not matter); where several can
        start at one character, the first listed wins. None or empty leaves the choice to
        ``gettext_flags`` and ``auto_detect``.
    gettext_flags : sequence of str or None, default None
        gettext flag texts (an entry's "#," line, such as "c-format,
        no-python-format"): each "X-format" word (also "possible-" and "pass-" ones)
        adds a syntax, each "no-X-format" word excludes one; other words are ignored.
    auto_detect : bool, default True
        Keyword only: when no syntax is selected, try the six auto-detected ones
        (c-printf, python-brace, ecmascript-template, qt-arg, fluent, mustache);
        with False and no syntax selected, nothing is detected.
    max_input_bytes : int or None, default None
        Keyword only: the largest text, in UTF-8 bytes, read or written; None is 67108864 (64 MiB).
    max_occurrences : int or None, default None
        Keyword only: the most placeholders in one text; None is 4096.
    max_placeholder_bytes : int or None, default None
        Keyword only: the longest placeholder, in bytes; None is 65536.
    max_nesting : int or None, default None
        Keyword only: the deepest bracket nesting inside one placeholder; None is 64.

    Returns
    -------
    ReformedTarget
        The rewritten translation, whether it changed, and the shared signature.

    Raises
    ------
    TypeError
        An argument of the wrong kind (a single str for ``syntaxes`` among them), before
        anything is detected.
    ValueError
        An unknown syntax name ("unknown placeholder syntax ..."), a limit below 1 or
        above 2**64 - 1, or a text past a limit (larger than ``max_input_bytes``, more
        placeholders than ``max_occurrences``, a placeholder longer than
        ``max_placeholder_bytes`` or nested deeper than ``max_nesting``).
    ValueError
        Also: the two sources' signatures differ (number, groups, slots, roles or value
        types of their placeholders), or a placeholder of the translation has no
        counterpart in ``candidate_source`` or another role or an incompatible value
        type.
    """
    _check_text("candidate_source", candidate_source)
    _check_text("candidate_target", candidate_target)
    _check_text("query_source", query_source)
    result = _call_engine(
        "reform_placeholders",
        (candidate_source, candidate_target, query_source),
        syntaxes,
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )
    text, changed, signature = _text_tuple(
        "reform_placeholders", result, (str, bool, str), "tuple[str, bool, str]"
    )
    return ReformedTarget(text, changed, signature)


def project_data(
    data: Any,
    *,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    project_targets: bool = True,
    syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    gettext_flags: Sequence[str] | None = None,
    auto_detect: bool = True,
    max_input_bytes: int | None = None,
    max_occurrences: int | None = None,
    max_placeholder_bytes: int | None = None,
    max_nesting: int | None = None,
) -> Any:
    """A new unit with the placeholders of its source (and targets) as inline codes.

    Each side (the source, the single ``target``, each entry of ``targets``) is projected
    with its own parts and tag map, as `project` projects a text; a side projected
    before is first brought back to its original form, so projecting twice gives what
    projecting once gives. Plural forms, notes, contexts, metadata and extensions come
    back as they were. Every reader projects its units this way. Every argument but
    ``data`` is keyword only.

    Parameters
    ----------
    data : Data
        The unit; it is not changed.
    runtime_placeholders : bool, default True
        Turn the placeholders detected in the text (``%s``, ``{0}``) into
        inline codes with tokens.
    inline_placeholders : bool, default True
        Give the unit's existing inline codes (tags a reader found) tokens
        in the text too.
    project_targets : bool, default True
        Project the targets as well as the source.
    syntaxes : iterable of PlaceholderSyntax or str, or None, default None
        The syntaxes to try, members or their names (also the other names each
        member lists; case, surrounding blanks and "_" for "-" do not matter); where several can
        start at one character, the first listed wins. None or empty leaves the choice to
        ``gettext_flags`` and ``auto_detect``.
    gettext_flags : sequence of str or None, default None
        Gettext flag texts (an entry's "#," line, such as "c-format, no-python-format"):
        each "X-format" word (also "possible-" and "pass-" ones) adds a syntax, each
        "no-X-format" word excludes one; other words are ignored.
    auto_detect : bool, default True
        When no syntax is selected, try the six auto-detected ones
        (c-printf, python-brace, ecmascript-template, qt-arg, fluent, mustache);
        with False and no syntax selected, nothing is detected.
    max_input_bytes : int or None, default None
        The largest text, in UTF-8 bytes; None is 67108864 (64 MiB).
    max_occurrences : int or None, default None
        The most placeholders in one text; None is 4096.
    max_placeholder_bytes : int or None, default None
        The longest placeholder, in bytes; None is 65536.
    max_nesting : int or None, default None
        The deepest bracket nesting inside one placeholder; None is 64.

    Returns
    -------
    Data
        A new unit whose sides hold tokens such as ``{MOVRA_P1}`` in their text, code
        parts in their parts and the placeholders in their tag maps.

    Raises
    ------
    TypeError
        An argument of the wrong kind, ``data`` no `Data` among them.
    ValueError
        As for `detect`; or a side's parts and tag map disagree (a code part naming no
        tag, a tag no part names, parts that do not reproduce the text).
    """
    _check_data(data)
    _check_bool("runtime_placeholders", runtime_placeholders)
    _check_bool("inline_placeholders", inline_placeholders)
    _check_bool("project_targets", project_targets)

    def call(unit: Any) -> Any:
        result = _call_engine(
            "project_data_placeholders",
            (unit, runtime_placeholders, inline_placeholders, project_targets),
            syntaxes,
            gettext_flags,
            auto_detect,
            max_input_bytes,
            max_occurrences,
            max_placeholder_bytes,
            max_nesting,
        )
        return _data_result("project_data_placeholders", result)

    return _unit_call(data, call)


def _project_checked_data(
    data: Any,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    syntaxes: tuple[str, ...] | None,
    gettext_flags: tuple[str, ...] | None,
) -> Any:
    """`project_data` of a reader's unit, its arguments checked by the caller already:
    ``data`` a `Data`, the syntaxes as `_syntax_values` gives them, the flags texts."""
    native = sys.modules.get(_NATIVE) or importlib.import_module(_NATIVE)
    try:
        engine = native.project_data_placeholders
    except AttributeError:
        raise ImportError(
            "cannot import name 'project_data_placeholders' from 'movra._movra_native'",
            name="project_data_placeholders",
        ) from None

    def call(unit: Any) -> Any:
        result = engine(
            unit,
            runtime_placeholders,
            inline_placeholders,
            True,
            syntaxes,
            gettext_flags,
            True,
            None,
            None,
            None,
            None,
        )
        return _data_result("project_data_placeholders", result)

    return _unit_call(data, call)


def resolve_data(data: Any) -> Any:
    """A new unit with its projected placeholders turned back into their original text.

    Undoes `project_data`: each projected placeholder gets its original text back and
    each projected inline code becomes a plain inline code again, so each side reads as
    before projection. A translation that holds the source's tokens in plain text (as
    a translator returned it, without tags of its own) has each token checked against
    the source and replaced. The writers do this to every unit unless asked not to
    (``resolve_placeholders=False``).

    Parameters
    ----------
    data : Data
        The unit; it is not changed.

    Returns
    -------
    Data
        A new unit without projection tokens.

    Raises
    ------
    TypeError
        ``data`` is no `Data`.
    ValueError
        The projection is damaged (a side's parts and tag map disagree, a token out of
        sequence) or a plain translation holds a token the source has not, holds one
        twice, lacks one, or closes an inline pair before opening it; the message names
        the token.
    """
    _check_data(data)
    from movra._movra_native import resolve_data_placeholders

    return _unit_call(
        data,
        lambda unit: _data_result("resolve_data_placeholders", resolve_data_placeholders(unit)),
    )


def literalize_data(data: Any) -> Any:
    """A new unit with its projected placeholders turned into literal text.

    The tokens (``{MOVRA_P1}``) stay in the text as characters; the code parts and tag
    map entries of projected placeholders go, each such code part becoming text that
    holds its token. The writers do this with ``resolve_placeholders=False``.

    Parameters
    ----------
    data : Data
        The unit; it is not changed.

    Returns
    -------
    Data
        A new unit whose texts hold the tokens as text.

    Raises
    ------
    TypeError
        ``data`` is no `Data`.
    ValueError
        A side's parts and tag map disagree.
    """
    _check_data(data)
    from movra._movra_native import literalize_data_placeholders

    return _unit_call(
        data,
        lambda unit: _data_result(
            "literalize_data_placeholders", literalize_data_placeholders(unit)
        ),
    )


__dir__ = namespace_dir(__all__)
