"""Small documents for the wrapper tests."""

from __future__ import annotations

from typing import Any

from movra.data.structure import BaseStructure, Data, TargetData


def unit(source: str, target: str | None = None, **fields: Any) -> Data:
    return Data(source=source, target=target, **fields)


def document(units: dict[str, Data] | None = None, **header: Any) -> BaseStructure:
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", "de")
    return BaseStructure(data=dict(units or {}), **header)


def translated(count: int) -> BaseStructure:
    """``count`` units u0, u1, ... with a German target each."""
    return document(
        {
            f"u{index}": Data(
                source=f"Source {index}",
                target=f"Ziel {index}",
                targets={"de": TargetData(f"Ziel {index}")},
            )
            for index in range(count)
        },
        target_locales=("de",),
    )
