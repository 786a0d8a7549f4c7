"""What the benches share: a process's own peak memory, its CPU clock, the ratio they print,
and the reads of every field of what each side builds.

Each side of a comparison runs in a process of its own (a fresh interpreter, not a fork), does
the whole job inside a ``Clock``, reading every field it builds (``read_items`` for movra's
units, ``read_po_entries`` and ``read_toolkit_units`` for the peers'), and reports
``Clock.cpu`` and ``peak_mib()``. The parent prints ``ratio(peer_cpu, movra_cpu)``: peer CPU
time / movra CPU time, above 1 when movra is faster.

Scripts run as ``python bench/NAME.py`` find this module beside them; a child started with
``-c`` needs the bench folder on its ``PYTHONPATH``. The module imports the standard library
only, so the peers' interpreters load it too.
"""

from __future__ import annotations

import os
import resource
import sys
import time
from collections.abc import Iterable
from types import TracebackType
from typing import Any

RATIO_LEGEND = "ratio = peer CPU / movra CPU (> 1: movra faster)"


def peak_mib() -> float:
    """This process's own peak resident memory in MiB.

    VmHWM belongs to the process image; ``ru_maxrss`` carries the parent's peak over exec
    and a forked child starts at its parent's.
    """
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    # Without /proc (macOS): ru_maxrss counts bytes there, KiB elsewhere.
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak / 2**20 if sys.platform == "darwin" else peak / 1024


def current_mib() -> float:
    """This process's resident memory now, in MiB."""
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


class Clock:
    """CPU and wall seconds of the block it wraps; CPU counts every thread of the process."""

    cpu: float
    wall: float

    def __enter__(self) -> Clock:
        self.cpu = self.wall = 0.0
        self._cpu = time.process_time()
        self._wall = time.perf_counter()
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        self.wall = time.perf_counter() - self._wall
        self.cpu = time.process_time() - self._cpu


def ratio(peer_cpu: float, movra_cpu: float) -> str:
    """Peer CPU seconds over movra's, as printed: above 1 when movra is faster."""
    if movra_cpu <= 0 or peer_cpu <= 0:
        return "   n/a"
    return f"{peer_cpu / movra_cpu:5.2f}x"


def _read_ties(tag_map: dict, parts: list) -> int:
    n = len(parts)
    for key, tie in tag_map.items():
        n += len(key) + len(tie.id) + len(tie.attributes) + len(tie.attribute_data)
        n += tie.position + len(tie.pair_id or "") + len(tie.original_text or "")
        n += len(tie.original_name or "") + len(tie.type)
    return n


def _read_comments(comments: list) -> int:
    n = 0
    for comment in comments:
        n += len(comment.context) + len(comment.timestamp or "") + len(comment.extensions)
        n += len(comment.context_key or "") + (comment.origin is not None)
    return n


def read_unit(key: str, unit: object) -> int:
    """Reads every field of a movra unit (a ``Data``), as a caller walking a document does.

    Records are built lazily on first read; a bench that only counts units times less than a
    caller pays. Returns a figure that depends on every field read.
    """
    u: Any = unit
    n = len(key) + len(u.source) + len(u.target or "") + len(u.status)
    n += len(u.extensions) + len(u.meta.extensions) + _read_comments(u.comments)
    for locale, target in u.targets.items():
        n += len(locale) + len(target.text or "") + len(target.status) + len(target.extensions)
        n += _read_comments(target.comments) + (target.plural is not None)
        if target.tags is not None:
            n += _read_ties(target.tags.tag_map, target.tags.parts)
    if u.plural is not None:
        n += len(u.plural.variant) + len(u.plural.extensions)
    tags = u.tags
    if tags is not None:
        n += _read_ties(tags.source_tag_map, tags.source_parts)
        n += _read_ties(tags.target_tag_map, tags.target_parts)
    for context in (u.previous_context, u.next_context):
        if context is not None:
            n += len(context.source or "") + len(context.target or "") + len(context.extensions)
    return n


def read_items(items: Iterable[tuple[str, object]]) -> tuple[int, int]:
    """Reads every field of every ``(key, unit)`` pair: (units, the figure of the reads)."""
    units = figure = 0
    for key, unit in items:
        units += 1
        figure += read_unit(key, unit)
    return units, figure


def read_po_entries(catalogue: Iterable[Any]) -> int:
    """Reads every field of every polib entry (and the catalogue's metadata, when it has one)."""
    n = 0
    for e in catalogue:
        n += len(e.msgid) + len(e.msgstr) + len(e.msgid_plural or "") + len(e.msgctxt or "")
        for index, text in e.msgstr_plural.items():
            n += index + len(text)
        n += len(e.comment) + len(e.tcomment) + e.obsolete + e.fuzzy
        for path, line in e.occurrences:
            n += len(path) + len(line)
        for flag in e.flags:
            n += len(flag)
        n += len(e.previous_msgctxt or "") + len(e.previous_msgid or "")
        n += len(e.previous_msgid_plural or "")
    return n + len(getattr(catalogue, "metadata", ()))


def read_toolkit_units(units: Iterable[Any]) -> int:
    """Reads what a translate-toolkit unit offers of every field: texts, notes, places, context."""
    n = 0
    for unit in units:
        n += len(str(unit.source or "")) + len(str(unit.target or "")) + len(unit.getid() or "")
        n += len(unit.getnotes() or "") + len(unit.getlocations()) + len(unit.getcontext() or "")
        n += unit.isfuzzy()
    return n
