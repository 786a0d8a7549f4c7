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


HAVE_MESSAGE_FORMAT = importlib.util.find_spec("movra.messages.message_format") is not None


def test_public_name_list():
    assert list(messages._PUBLIC_NAMES) == [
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
    if HAVE_MESSAGE_FORMAT:
        assert messages.__all__ == list(messages._PUBLIC_NAMES)
    else:
        assert messages.__all__ == [
            "CLDR_VERSION",
            "DecimalQuantity",
            "GettextPluralError",
            "GettextPluralRule",
            "PluralType",
            "gettext_category_indexes",
            "gettext_plural_forms",
            "parse_gettext_plural_forms",
            "plural_category",
        ]


def test_star_import_binds_every_listed_name():
    namespace: dict[str, object] = {}
    exec("from movra.messages import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == set(messages.__all__)
    assert set(PLURAL_NAMES + GETTEXT_NAMES) <= names
    assert namespace["plural_category"] is plural_rules.plural_category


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
