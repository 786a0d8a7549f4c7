"""Pausing the cyclic garbage collector while a read or a write builds many objects.

Reads and writes build units by the million and make no reference cycles: each collection
would walk every object built so far for nothing. Pauses nest and may overlap across
threads; the collector runs again when the last one ends, unless it was off before the
first began.
"""

from __future__ import annotations

import gc
import threading
from collections.abc import Iterator
from contextlib import contextmanager

_lock = threading.Lock()
_depth = 0
_resume = False


@contextmanager
def paused_collector() -> Iterator[None]:
    """Keep the cyclic collector off for the block (and any pause overlapping it)."""
    global _depth, _resume
    with _lock:
        if _depth == 0:
            _resume = gc.isenabled()
            gc.disable()
        _depth += 1
    try:
        yield
    finally:
        with _lock:
            _depth -= 1
            if _depth == 0 and _resume:
                gc.enable()
