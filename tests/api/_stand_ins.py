"""A stand-in import pipeline that records the calls the read entry points make."""

from __future__ import annotations

import sys
import types
from typing import Any

import pytest


class Recorder(types.ModuleType):
    """A module whose every attribute is a function recording (name, args, kwargs)."""

    def __init__(self, module_name: str) -> None:
        super().__init__(module_name)
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self.result: Any = object()

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)

        def record(*args: Any, **kwargs: Any) -> Any:
            self.calls.append((name, args, kwargs))
            return self.result

        record.__name__ = name
        return record


def install(monkeypatch: pytest.MonkeyPatch, module_name: str = "movra.importers") -> Recorder:
    recorder = Recorder(module_name)
    monkeypatch.setitem(sys.modules, module_name, recorder)
    return recorder
