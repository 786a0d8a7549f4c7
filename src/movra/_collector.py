"""Pausing the cyclic garbage collector while a read or a write builds many objects.

Reads and writes build units by the million and make no reference cycles: each collection
would walk every object built so far for nothing. Pauses nest and may overlap across
threads, sharing one count; the collector runs again when the last one ends, unless it
was off before the first began. A compiled reader's own pause nests with them on one
thread (it leaves the collector as it found it), but it keeps no count of its own: one
ending on another thread during a pause can turn the collector on early.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

import movra._records as _records


@contextmanager
def paused_collector() -> Iterator[None]:
    """Keep the cyclic collector off for the block (and any pause overlapping it)."""
    _records.pause_collector()
    try:
        yield
    finally:
        _records.resume_collector()
