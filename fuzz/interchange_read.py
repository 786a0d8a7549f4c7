"""TMX and XLIFF read by the native reader, whole-file and streamed, with and without tags.

Both roads read the same input: both read it, or both refuse it with the library's
error. A file with two faults may be refused for a different one on each road (the
whole-file read meets a late syntax error before it renders an early unit's tags).
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

import movra.parse
import movra.stream


def _outcome(call) -> str:
    try:
        call()
    except ValueError:
        return "refused"
    return "read"


def _streamed(reader, path: Path, include_tags: bool) -> None:
    items = reader(str(path), include_tags=include_tags).items
    try:
        for _ in items:
            pass
    finally:
        getattr(items, "close", lambda: None)()


def check(data: bytes, path: Path) -> None:
    tmx = _seeds.is_tmx(data)
    whole = movra.parse.tmx if tmx else movra.parse.xliff
    streamed = movra.stream.tmx if tmx else movra.stream.xliff
    for include_tags in (False, True):
        read = _outcome(
            lambda tags=include_tags: whole(str(path), progress=False, include_tags=tags)
        )
        stream = _outcome(lambda tags=include_tags: _streamed(streamed, path, tags))
        if read != stream:
            raise Failure(
                f"whole-file read: {read}, streamed read: {stream} (include_tags={include_tags})"
            )


# With the inputs kept in fuzz/found: namespace names below the root that once read
# natively and were refused by lxml, or the other way round.
SEEDS = _seeds.read_all((*_seeds.INTERCHANGE, "fuzz/found/interchange_read/*"))
ENTRY = Entry("interchange_read", SEEDS, check, ".xml")

if __name__ == "__main__":
    sys.exit(main(ENTRY))
