"""Small helpers for the native PO codec tests: catalogues on disk and their units."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from movra._movra_native import PoReader, materialize_po
from movra.data.structure import Data

HEADER = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\n'


def write(tmp_path: Path, content: str | bytes, name: str = "messages.po") -> str:
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return str(path)


def read_units(
    path: str, *args: Any, batch_size: int = 16384, **kwargs: Any
) -> list[tuple[str, Data]]:
    reader = PoReader(path, *args, **kwargs)
    units: list[tuple[str, Data]] = []
    while batch := reader.read_batch(batch_size):
        units.extend(batch)
    assert reader.closed
    return units


def summary(units: list[tuple[str, Data]]) -> list[tuple[str, str, str | None, str]]:
    return [(key, data.source, data.target, data.status.value) for key, data in units]


def error_text(path: str) -> str:
    """The message the whole-file load fails with."""
    try:
        materialize_po(path)
    except (ValueError, OSError) as exc:
        return str(exc)
    raise AssertionError("the catalogue was read without error")
