"""Pausing the cyclic garbage collector while a read or a write builds many objects.

Reads and writes build units by the million and make no reference cycles: each collection
would walk every object built so far for nothing. Pauses nest and may overlap across
threads, and share their count with the compiled readers' own pauses; the collector runs
again when the last one ends, unless it was off before the first began.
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
