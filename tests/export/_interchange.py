"""Helpers of the TMX and XLIFF exporter tests."""

from __future__ import annotations

import threading
from collections.abc import Iterable
from pathlib import Path
from typing import Any

from movra.data.structure import StreamingStructure
from movra.parsers.tmx.xml_utils import _parse_fragment

DECLARATION = "<?xml version='1.0' encoding='UTF-8'?>\n"
XLIFF_ROOT = '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'


class SourceError(Exception):
    pass


class Source:
    """An item iterator that counts pulls and closes; it can fail or wait at one pull."""

    def __init__(
        self,
        items: Iterable[Any],
        *,
        fail_at: int | None = None,
        gate_at: int | None = None,
    ) -> None:
        self._items = iter(items)
        self.fail_at = fail_at
        self.gate_at = gate_at
        self.waiting = threading.Event()
        self.gate = threading.Event()
        self.pulled = 0
        self.closes = 0

    def __iter__(self) -> Source:
        return self

    def __next__(self) -> Any:
        self.pulled += 1
        if self.pulled == self.gate_at:
            self.waiting.set()
            assert self.gate.wait(10.0), "the gate was never opened"
        if self.pulled == self.fail_at:
            raise SourceError
        return next(self._items)

    def close(self) -> None:
        self.closes += 1


def streamed(items: Any, **fields: Any) -> StreamingStructure:
    fields.setdefault("source_locale", "en")
    fields.setdefault("target_locale", "de")
    return StreamingStructure(items=items, **fields)


def leftovers(directory: Path) -> list[str]:
    """Temporary files of the atomic output left in ``directory``."""
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


def parse(path: Path) -> Any:
    return _parse_fragment(path.read_bytes())


def tree(element: Any, *, drop: frozenset[str] = frozenset()) -> tuple[Any, ...]:
    """A comparable form of an element: name, attributes in order, text and children.

    Whitespace between elements is dropped and an empty text counts as none; ``drop`` names attributes left out.
    """
    children = [child for child in element if isinstance(child.tag, str)]
    text = element.text or None
    if children and text is not None and not text.strip():
        text = None
    parts: list[Any] = [
        element.tag,
        [(k, v) for k, v in element.attrib.items() if k not in drop],
        text,
    ]
    for child in children:
        tail = child.tail or None
        if tail is not None and not tail.strip():
            tail = None
        parts.append((tree(child, drop=drop), tail))
    return tuple(parts)
