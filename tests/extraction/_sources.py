"""Blocking item sources that record how they are driven."""

from __future__ import annotations

import threading
from collections.abc import Iterable, Iterator
from typing import Any


class SourceError(Exception):
    pass


class RecordingSource:
    """A blocking iterator with a close operation.

    It records every pull and close with the thread that made it, refuses to be
    pulled after it was closed or from two threads at once, can raise after a
    number of items, and can hold a pull until a gate opens.
    """

    def __init__(
        self,
        items: Iterable[Any],
        *,
        fail_after: int | None = None,
        gate_at: int | None = None,
    ) -> None:
        self._items = iter(items)
        self.fail_after = fail_after
        self.gate_at = gate_at
        self.gate = threading.Event()
        self.waiting = threading.Event()
        self.pulled = 0
        self.closes = 0
        self.threads: set[int] = set()
        self.faults: list[str] = []
        self._busy = threading.Lock()

    def __iter__(self) -> RecordingSource:
        return self

    def __next__(self) -> Any:
        self.threads.add(threading.get_ident())
        if not self._busy.acquire(blocking=False):
            self.faults.append("pulled from two threads at once")
        try:
            if self.closes:
                self.faults.append("pulled after close")
            if self.gate_at is not None and self.pulled == self.gate_at:
                self.waiting.set()
                self.gate.wait(10)
            if self.fail_after is not None and self.pulled == self.fail_after:
                raise SourceError(f"failed after {self.pulled}")
            item = next(self._items)
            self.pulled += 1
            return item
        finally:
            self._busy.release()

    def close(self) -> None:
        self.threads.add(threading.get_ident())
        if self._busy.locked():
            self.faults.append("closed while being pulled")
        self.closes += 1


class Factory:
    """A zero-argument factory that counts its calls."""

    def __init__(self, source: Iterator[Any] | None = None, error: BaseException | None = None):
        self.source = source
        self.error = error
        self.calls = 0
        self.threads: set[int] = set()

    def __call__(self) -> Iterator[Any]:
        self.calls += 1
        self.threads.add(threading.get_ident())
        if self.error is not None:
            raise self.error
        assert self.source is not None
        return self.source


class RecordingIterable:
    """An iterable that counts how often an iterator was taken from it."""

    def __init__(self, source: RecordingSource) -> None:
        self.source = source
        self.opens = 0

    def __iter__(self) -> RecordingSource:
        self.opens += 1
        return self.source
