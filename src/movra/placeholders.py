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
from movra.compat import BOOL, DICT, INT, LIST, STR, Field, StrEnum, exact, make_record, optional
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
    """A placeholder or format-string dialect, by the name the engine knows it by."""

    C_PRINTF = "c-printf"
    OBJECTIVE_C_PRINTF = "objective-c-printf"
    CXX_PRINTF = "cxx-printf"
    CXX_STD_FORMAT = "cxx-std-format"
    PYTHON_PERCENT = "python-percent"
    PYTHON_BRACE = "python-brace"
    JAVA_MESSAGE_FORMAT = "java-message-format"
    JAVA_FORMATTER = "java-formatter"
    ICU_MESSAGE_FORMAT_1 = "icu-message-format-1"
    UNICODE_MESSAGE_FORMAT_2 = "unicode-message-format-2"
    DOTNET_COMPOSITE = "dotnet-composite"
    JAVASCRIPT_PRINTF = "javascript-printf"
    ECMASCRIPT_TEMPLATE = "ecmascript-template"
    RUST_FORMAT = "rust-format"
    GO_FORMAT = "go-format"
    RUBY_FORMAT = "ruby-format"
    PHP_PRINTF = "php-printf"
    SHELL_PRINTF = "shell-printf"
    AWK_PRINTF = "awk-printf"
    LUA_PRINTF = "lua-printf"
    OBJECT_PASCAL = "object-pascal"
    MODULA2_PRINTF = "modula2-printf"
    D_FORMAT = "d-format"
    OCAML_PRINTF = "ocaml-printf"
    QT_ARG = "qt-arg"
    QT_PLURAL = "qt-plural"
    KDE = "kde"
    KDE_KUIT = "kde-kuit"
    BOOST = "boost"
    TCL_PRINTF = "tcl-printf"
    PERL_PRINTF = "perl-printf"
    PERL_BRACE = "perl-brace"
    SCHEME = "scheme"
    LISP = "lisp"
    ELISP = "elisp"
    LIBREP = "librep"
    SMALLTALK = "smalltalk"
    FLUENT = "fluent"
    MUSTACHE = "mustache"
    HANDLEBARS = "handlebars"
    SHELL_PARAMETER = "shell-parameter"
    SWIFT_INTERPOLATION = "swift-interpolation"
    GCC_INTERNAL = "gcc-internal"
    GFC_INTERNAL = "gfc-internal"
    YCP = "ycp"


class PlaceholderRole(StrEnum):
    """The part a placeholder plays in its format."""

    VALUE = "value"
    WIDTH = "width"
    PRECISION = "precision"
    SELECTOR = "selector"
    MARKUP = "markup"


class PlaceholderValueType(StrEnum):
    """The kind of value a placeholder expects."""

    ANY = "any"
    STRING = "string"
    INTEGER = "integer"
    NUMBER = "number"
    FLOAT = "float"
    CHARACTER = "character"
    DATE = "date"
    TIME = "time"
    POINTER = "pointer"
    COUNT = "count"


_M = __name__
_NATIVE = "movra._movra_native"

PlaceholderOccurrence = make_record(
    "PlaceholderOccurrence",
    _M,
    [
        Field("syntax", exact(PlaceholderSyntax)),
        Field("role", exact(PlaceholderRole)),
        Field("value_type", exact(PlaceholderValueType)),
        Field("key", STR),
        Field("start_byte", INT),
        Field("end_byte", INT),
        Field("key_start_byte", optional(INT)),
        Field("key_end_byte", optional(INT)),
        Field("original_text", STR),
    ],
    frozen=True,
    doc="One placeholder found in a text; offsets count bytes of its UTF-8 form.",
)

PlaceholderProjection = make_record(
    "PlaceholderProjection",
    _M,
    [
        Field("text", STR),
        Field("tag_map", DICT),
        Field("parts", LIST),
        Field("token_prefix", STR),
    ],
    frozen=True,
    doc="A text whose placeholders stand as inline codes.",
)

CanonicalPlaceholderText = make_record(
    "CanonicalPlaceholderText",
    _M,
    [Field("text", STR), Field("signature", STR)],
    frozen=True,
    doc="A text in placeholder-insensitive form, with the signature of its placeholders.",
)

ReformedTarget = make_record(
    "ReformedTarget",
    _M,
    [Field("text", STR), Field("changed", BOOL), Field("signature", STR)],
    frozen=True,
    doc="A stored translation with its placeholders rewritten for a new source.",
)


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
    """The placeholders of ``text``, in text order."""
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
    """``text`` with its placeholders turned into inline codes."""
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
    """``text`` in placeholder-insensitive form, with its placeholder signature."""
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
    """``candidate_target`` with its placeholders rewritten to fit ``query_source``."""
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
    """A new unit with the placeholders of its source (and targets) as inline codes."""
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
    """A new unit with its projected placeholders turned back into their original text."""
    _check_data(data)
    from movra._movra_native import resolve_data_placeholders

    return _unit_call(
        data,
        lambda unit: _data_result("resolve_data_placeholders", resolve_data_placeholders(unit)),
    )


def literalize_data(data: Any) -> Any:
    """A new unit with its projected placeholders turned into literal text."""
    _check_data(data)
    from movra._movra_native import literalize_data_placeholders

    return _unit_call(
        data,
        lambda unit: _data_result(
            "literalize_data_placeholders", literalize_data_placeholders(unit)
        ),
    )


__dir__ = namespace_dir(__all__)
