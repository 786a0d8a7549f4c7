import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import movra.messages as messages
from movra.messages import gettext_plural, message_format, plural_rules

SRC = str(Path(__file__).resolve().parents[2] / "src")

PLURAL_NAMES = [
    "CLDR_VERSION",
    "DecimalQuantity",
    "PluralType",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "plural_category",
]
GETTEXT_NAMES = ["GettextPluralError", "GettextPluralRule", "parse_gettext_plural_forms"]
MESSAGE_FORMAT_NAMES = [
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


def test_public_name_lists():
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
    assert message_format.__all__ == MESSAGE_FORMAT_NAMES


def test_star_import_binds_every_listed_name():
    namespace: dict[str, object] = {}
    exec("from movra.messages import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(messages.__all__)


@pytest.mark.parametrize(
    ("module", "name"),
    [(plural_rules, name) for name in PLURAL_NAMES]
    + [(gettext_plural, name) for name in GETTEXT_NAMES]
    + [(message_format, name) for name in MESSAGE_FORMAT_NAMES],
)
def test_names_are_the_modules_own(module, name):
    assert getattr(messages, name) is getattr(module, name)


def test_unknown_name():
    with pytest.raises(AttributeError):
        messages.not_a_name  # noqa: B018


def test_loading_the_package_loads_its_modules_in_order():
    code = """
        import sys
        started = []
        sys.addaudithook(lambda event, args: event == "import" and started.append(args[0]))
        import movra.messages
        print(" ".join(name for name in started if name.startswith("movra.messages.")))
    """
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [
        "movra.messages.gettext_plural",
        "movra.messages.message_format",
        "movra.messages.plural_rules",
    ]
