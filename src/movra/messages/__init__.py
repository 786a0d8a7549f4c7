"""Plural rules, gettext plural expressions and the message format."""

from __future__ import annotations

import importlib
import importlib.util
from typing import Any

from movra.messages.gettext_plural import GettextPluralError as GettextPluralError
from movra.messages.gettext_plural import GettextPluralRule as GettextPluralRule
from movra.messages.gettext_plural import parse_gettext_plural_forms as parse_gettext_plural_forms
from movra.messages.plural_rules import CLDR_VERSION as CLDR_VERSION
from movra.messages.plural_rules import DecimalQuantity as DecimalQuantity
from movra.messages.plural_rules import PluralType as PluralType
from movra.messages.plural_rules import gettext_category_indexes as gettext_category_indexes
from movra.messages.plural_rules import gettext_plural_forms as gettext_plural_forms
from movra.messages.plural_rules import plural_category as plural_category

# Names of the message format, bound from its module on first access.
_MESSAGE_FORMAT_MODULE = "movra.messages.message_format"
_MESSAGE_FORMAT_NAMES = frozenset(
    {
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
    }
)


_PUBLIC_NAMES = (
    "CLDR_VERSION",
    "ArgumentNode",
    "DecimalQuantity",
    "GettextPluralError",
    "GettextPluralRule",
    "Message",
    "MessageFormatError",
    "MessageNode",
    "MessageOption",
    "MessageParser",
    "MessageValue",
    "PluralType",
    "PoundNode",
    "SelectNode",
    "SelectorKind",
    "TextNode",
    "format_message",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "parse_gettext_plural_forms",
    "parse_message",
    "plural_category",
)

# A star import takes the message format's names only once its module is there.
_HAVE_MESSAGE_FORMAT = importlib.util.find_spec(_MESSAGE_FORMAT_MODULE) is not None
__all__ = [
    name for name in _PUBLIC_NAMES if _HAVE_MESSAGE_FORMAT or name not in _MESSAGE_FORMAT_NAMES
]


def __getattr__(name: str) -> Any:
    if name not in _MESSAGE_FORMAT_NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        module = importlib.import_module(_MESSAGE_FORMAT_MODULE)
    except ModuleNotFoundError as exc:
        if exc.name != _MESSAGE_FORMAT_MODULE:
            raise
        raise AttributeError(
            f"module {__name__!r} has no attribute {name!r} (the message format is not installed)"
        ) from exc
    value = getattr(module, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
