"""Plural rules, gettext plural expressions and the message format."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from movra.messages.gettext_plural import (
        GettextPluralError,
        GettextPluralRule,
        parse_gettext_plural_forms,
    )
    from movra.messages.message_format import (
        ArgumentNode,
        Message,
        MessageFormatError,
        MessageNode,
        MessageOption,
        MessageParser,
        MessageValue,
        PoundNode,
        SelectNode,
        SelectorKind,
        TextNode,
        format_message,
        parse_message,
    )
    from movra.messages.plural_rules import (
        CLDR_VERSION,
        DecimalQuantity,
        PluralType,
        gettext_category_indexes,
        gettext_plural_forms,
        plural_category,
    )

__all__ = [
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
]

# The names load with their module at first access: a reader that needs only the gettext
# plural expressions does not pay for the message format and the CLDR rule tables.
_HOMES = {
    "ArgumentNode": "movra.messages.message_format",
    "CLDR_VERSION": "movra.messages.plural_rules",
    "DecimalQuantity": "movra.messages.plural_rules",
    "GettextPluralError": "movra.messages.gettext_plural",
    "GettextPluralRule": "movra.messages.gettext_plural",
    "Message": "movra.messages.message_format",
    "MessageFormatError": "movra.messages.message_format",
    "MessageNode": "movra.messages.message_format",
    "MessageOption": "movra.messages.message_format",
    "MessageParser": "movra.messages.message_format",
    "MessageValue": "movra.messages.message_format",
    "PluralType": "movra.messages.plural_rules",
    "PoundNode": "movra.messages.message_format",
    "SelectNode": "movra.messages.message_format",
    "SelectorKind": "movra.messages.message_format",
    "TextNode": "movra.messages.message_format",
    "format_message": "movra.messages.message_format",
    "gettext_category_indexes": "movra.messages.plural_rules",
    "gettext_plural_forms": "movra.messages.plural_rules",
    "parse_gettext_plural_forms": "movra.messages.gettext_plural",
    "parse_message": "movra.messages.message_format",
    "plural_category": "movra.messages.plural_rules",
}


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(home), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
