"""The translation memory's asynchronous entry: `connect` and `TranslationMemory`.

Both are the objects of `movra.database`, which is imported at the first access of
either name, so that importing the asynchronous namespace opens no database stack.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from movra.database import TranslationMemory, connect

__all__ = ["TranslationMemory", "connect"]


def __getattr__(name: str) -> Any:
    if name not in __all__:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module("movra.database"), name)
    globals()[name] = value
    return value
