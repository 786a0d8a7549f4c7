"""Build 1,000,000 units with a Meta and a target, against unchecked __slots__ classes.

Every field is checked as it is stored (the plain classes check nothing), and
the loop builds the containers the units hold and reads every field of every unit
back, for both kinds alike. Times are CPU seconds; the ratio is plain / records
(> 1: the records faster).

Figures (1,000,000 units, built without the read back, best of three, wall time, a
shared 8-core Linux machine):

    plain __slots__ classes                        2.38 s
    records, compiled mechanism (movra._records)   1.24 s   ratio 1.92
    records, generated Python builders (before)    4.62 s

About 0.5 s of every figure is the loop itself and the containers it builds.

Run: .venv/bin/python bench/bench_records.py [count]
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from measure import Clock, ratio, read_unit  # noqa: E402

from movra.data.structure import Data, Meta, TargetData, TranslationStatus  # noqa: E402


class _PlainMeta:
    __slots__ = (
        "usage_count",
        "last_used",
        "first_used",
        "created",
        "updated",
        "max_length",
        "min_length",
        "extensions",
    )

    def __init__(
        self,
        usage_count=None,
        last_used=None,
        first_used=None,
        created=None,
        updated=None,
        max_length=None,
        min_length=None,
        extensions=None,
    ):
        self.usage_count = usage_count
        self.last_used = last_used
        self.first_used = first_used
        self.created = created
        self.updated = updated
        self.max_length = max_length
        self.min_length = min_length
        self.extensions = {} if extensions is None else extensions


class _PlainTarget:
    __slots__ = ("text", "status", "tags", "plural", "meta", "comments", "extensions")

    def __init__(
        self,
        text=None,
        status=TranslationStatus.UNKNOWN,
        tags=None,
        plural=None,
        meta=None,
        comments=None,
        extensions=None,
    ):
        self.text = text
        self.status = status
        self.tags = tags
        self.plural = plural
        self.meta = _PlainMeta() if meta is None else meta
        self.comments = [] if comments is None else comments
        self.extensions = {} if extensions is None else extensions


class _PlainData:
    __slots__ = (
        "source",
        "target",
        "targets",
        "plural",
        "tags",
        "meta",
        "status",
        "comments",
        "previous_context",
        "next_context",
        "extensions",
    )

    def __init__(
        self,
        source,
        target=None,
        targets=None,
        plural=None,
        tags=None,
        meta=None,
        status=TranslationStatus.UNKNOWN,
        comments=None,
        previous_context=None,
        next_context=None,
        extensions=None,
    ):
        self.source = source
        self.target = target
        self.targets = {} if targets is None else targets
        self.plural = plural
        self.tags = tags
        self.meta = _PlainMeta() if meta is None else meta
        self.status = status
        self.comments = [] if comments is None else comments
        self.previous_context = previous_context
        self.next_context = next_context
        self.extensions = {} if extensions is None else extensions


def _run(count: int, data_cls, meta_cls, target_cls) -> float:
    status = TranslationStatus.TRANSLATED
    with Clock() as clock:
        for i in range(count):
            meta = meta_cls(i, None, None, "20240101T000000Z", None, None, None, {})
            target = target_cls("Hallo", status, None, None, meta_cls(), [], {})
            unit = data_cls(
                "Hello", "Hallo", {"de": target}, None, None, meta, status, [], None, None, {}
            )
            read_unit("unit", unit)
    return clock.cpu


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    plain = _run(count, _PlainData, _PlainMeta, _PlainTarget)
    checked = _run(count, Data, Meta, TargetData)
    print(f"units: {count}")
    print(f"plain __slots__: {plain:.3f} s CPU")
    print(f"checked records: {checked:.3f} s CPU")
    print(f"ratio plain / records: {ratio(plain, checked)}")


if __name__ == "__main__":
    main()
