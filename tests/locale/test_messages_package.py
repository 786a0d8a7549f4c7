import importlib
import importlib.util
import sys

import pytest

import movra.messages as messages
from movra.messages import gettext_plural, plural_rules

PLURAL_NAMES = [
    "CLDR_VERSION",
    "DecimalQuantity",
    "PluralType",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "plural_category",
]
GETTEXT_NAMES = ["GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"]


def test_public_name_list():
    assert messages.__all__ == [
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


@pytest.mark.parametrize(
    ("module", "name"),
    [(plural_rules, name) for name in PLURAL_NAMES]
    + [(gettext_plural, name) for name in GETTEXT_NAMES],
)
def test_names_are_the_modules_own(module, name):
    assert getattr(messages, name) is getattr(module, name)


def test_unknown_name():
    with pytest.raises(AttributeError):
        messages.not_a_name  # noqa: B018


@pytest.mark.skipif(
    importlib.util.find_spec("movra.messages.message_format") is not None,
    reason="the message format is installed",
)
def test_message_format_names_resolve_on_first_access_only():
    assert "movra.messages.message_format" not in sys.modules
    assert not hasattr(messages, "format_message")


@pytest.mark.skipif(
    importlib.util.find_spec("movra.messages.message_format") is None,
    reason="the message format is not installed yet",
)
def test_message_format_names_come_from_their_module():
    module = importlib.import_module("movra.messages.message_format")
    assert messages.format_message is module.format_message
    assert messages.MessageFormatError is module.MessageFormatError
