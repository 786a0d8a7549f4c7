"""The items of a reader that makes them a list at a time, handed on one by one.

`BatchItems` walks each list in C, with no Python call per item, and closes its lists'
source when it is closed. `peek` reads ahead to the first item without taking it, so
that a stream can look at its first unit and still hand the whole first list on.
"""

from __future__ import annotations

import itertools
from collections.abc import Iterator
from typing import Any, cast

__all__ = ["BatchItems"]


class _Lists:
    """The lists of a source, the one peeked at first; closing it empties the list
    being walked, so that nothing more comes of it, and closes the source once."""

    __slots__ = ("_source", "_current", "_peeked")

    def __init__(self, source: Iterator[list[Any]]) -> None:
        self._source = source
        self._current: list[Any] | None = None
        self._peeked: list[Any] | None = None

    def __iter__(self) -> _Lists:
        return self

    def __next__(self) -> list[Any]:
        batch = self._peeked
        if batch is None:
            try:
                batch = next(self._source)
            except BaseException:
                # Ended or failed: the source is closed once, as on `close`.
                self.close()
                raise
        else:
            self._peeked = None
        self._current = batch
        return batch

    def peek(self) -> list[Any] | None:
        """The first non-empty list, kept to be walked first; None past the last."""
        if self._peeked is None:
            try:
                for batch in self._source:
                    if batch:
                        self._peeked = batch
                        return batch
            except BaseException:
                self.close()
                raise
            self.close()
        return self._peeked

    def close(self) -> None:
        if self._current is not None:
            self._current.clear()
            self._current = None
        self._peeked = None
        source, self._source = self._source, iter(())
        close = getattr(source, "close", None)
        if close is not None:
            close()


class BatchItems(itertools.chain[Any]):
    """The items of the lists of ``source``, in order; nothing is pulled from it before
    the first item is asked for (or peeked at)."""

    __slots__ = ("_lists",)

    _lists: _Lists

    def __new__(cls, source: Iterator[list[Any]]) -> BatchItems:
        lists = _Lists(source)
        items = cast("BatchItems", cls.from_iterable(lists))
        items._lists = lists
        return items

    def peek(self) -> Any:
        """The first item, left to come first; StopIteration when there is none."""
        batch = self._lists.peek()
        if batch is None:
            raise StopIteration
        return batch[0]

    def close(self) -> None:
        """Ends the items and closes their source; later pulls give nothing."""
        self._lists.close()
