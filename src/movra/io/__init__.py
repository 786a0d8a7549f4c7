"""Native JSON document I/O, atomic output and per-locale file names."""

from __future__ import annotations

from typing import Any

__all__ = ["load_movra_json", "load_movra_json_bytes"]


def __getattr__(name: str) -> Any:
    # The loaders need the document model; bind them on first use.
    if name in __all__:
        from movra.io import json as _json

        value = getattr(_json, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
