"""The defaults a reference entry states are the defaults its callable takes."""

import enum
import importlib
import inspect
import re

import pytest

MODULES = [
    "movra",
    "movra.parse",
    "movra.parse.async_",
    "movra.stream",
    "movra.parse.write",
    "movra.parse.write.regen",
    "movra.parse.write.async_",
    "movra.quick_parse",
    "movra.quick_parse.async_",
    "movra.database",
    "movra.messages",
    "movra.placeholders",
    "movra.office",
    "movra.core.logger",
]

_DEFAULT = re.compile(r"^(\w+) : .*?, default (.+)$")


def _callables(module):
    names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    for name in names:
        obj = getattr(module, name)
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if callable(value) and not member.startswith("_"):
                    yield f"{name}.{member}", value
        elif callable(obj):
            yield name, obj


def _spellings(module, value):
    shown = {repr(value), str(value)}
    if isinstance(value, str):
        shown.add(f'"{value}"')
    if isinstance(value, enum.Enum):
        shown |= {f"{type(value).__name__}.{value.name}", f'"{value.value}"', repr(value.value)}
    # A default may be named by the module constant that holds it.
    shown |= {name for name, held in vars(module).items() if held is value and name.isupper()}
    return shown


@pytest.mark.parametrize("module_name", MODULES)
def test_documented_defaults_are_the_signatures(module_name):
    module = importlib.import_module(module_name)
    wrong = []
    for name, obj in _callables(module):
        try:
            parameters = inspect.signature(obj).parameters
        except (TypeError, ValueError):
            continue
        for line in (inspect.getdoc(obj) or "").splitlines():
            match = _DEFAULT.match(line)
            if match is None or match[1] not in parameters:
                continue
            default = parameters[match[1]].default
            if default is inspect.Parameter.empty:
                wrong.append((name, match[1], match[2], "required"))
            elif match[2].strip("`") not in _spellings(module, default):
                wrong.append((name, match[1], match[2], repr(default)))
    assert wrong == []
