"""Plural rules, gettext plural expressions and the message format."""

from __future__ import annotations

from movra._api import namespace_dir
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

__dir__ = namespace_dir(__all__)
