"""The compiled PO line reader under the streaming reader, against the Python line rules.

Both roads give the same entries (every field), the same obsolete lines and the same
failure (class and message), with the compiled reader's batches of one and of many; and
the extractor gives the same units (every field, nested types included) whether the
compiled reader builds and projects them or its Python code and the projection step do,
also at a small placeholder limit.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any

import _seeds
from _harness import Entry, Failure, main

from movra.compat import Record, record_fields
from movra.parsers import projection
from movra.parsers.po import stream
from movra.parsers.po.extraction import PoExtractor

FIELDS = record_fields(stream.PoEntryRecord)
TOKENS = [
    b'msgid "',
    b'msgstr "',
    b'msgctxt "',
    b'msgid_plural "',
    b'msgstr[0] "',
    b'msgstr[1] "',
    b"#~ ",
    b"#~| ",
    b"#. ",
    b"#, fuzzy, c-format",
    b"#: a.c:1 b.c",
    b'"\n',
    b'\\"',
    b"\\n",
    b"\\x41",
    b"\\xc3\\xa9",
    b"\\303\\251",
    b"\\777",
    b"\r\n",
    b"\x1f",
    b"\xc2\xa0",
    b"\xef\xbb\xbf",
    b"%s",
    b"%(n)d",
    b"{0}",
    b"${x}",
    b"<b>",
    b"#, python-format",
    b"#, no-c-format",
]


def read(path: Path, native: Any, batch: int) -> tuple[object, ...]:
    saved = stream._native_lines, stream._NATIVE_BATCH
    stream._native_lines, stream._NATIVE_BATCH = native, batch
    kept: list[str] = []
    entries: list[list[object]] = []
    error = None
    try:
        for entry in stream.iter_po_entries(path, obsolete=kept.append):
            view = [getattr(entry, name) for name in FIELDS]
            view[FIELDS.index("msgstr_plural")] = list(entry.msgstr_plural.items())
            entries.append(view)
    except ValueError as exc:
        error = (type(exc).__name__, str(exc))
    finally:
        stream._native_lines, stream._NATIVE_BATCH = saved
    return entries, kept, error


def view(value: object) -> object:
    if isinstance(value, Record):
        return (type(value), [(n, view(getattr(value, n))) for n in record_fields(value)])
    if isinstance(value, dict):
        return (dict, [(view(k), view(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value), [view(v) for v in value])
    return (type(value), value)


def units(path: Path, native: Any, batch: int, limit: int) -> tuple[object, ...]:
    saved = stream._native_lines, stream._NATIVE_BATCH, projection.document_placeholder_limit
    stream._native_lines, stream._NATIVE_BATCH = native, batch
    projection.document_placeholder_limit = lambda path: limit
    extractor = PoExtractor(str(path), "en")
    items: list[object] = []
    error = None
    try:
        for item in extractor.extract():
            items.append(view(item))
    except ValueError as exc:
        error = (type(exc).__name__, str(exc))
    finally:
        stream._native_lines, stream._NATIVE_BATCH, projection.document_placeholder_limit = saved
    return items, error, view(extractor.extensions), extractor.target_locale


def check(data: bytes, path: Path) -> None:
    from movra._movra_native import po_line_entries, po_line_reader

    expected = read(path, None, 1)
    for batch in (1, 64):
        if read(path, (po_line_reader, po_line_entries), batch) != expected:
            raise Failure(f"the compiled line reader (batches of {batch}) reads otherwise")
    for limit in (800_000, 2):
        expected = units(path, None, 1, limit)
        for batch in (1, 64):
            if units(path, (po_line_reader, po_line_entries), batch, limit) != expected:
                raise Failure(
                    f"the compiled unit builder (batches of {batch}, placeholder limit "
                    f"{limit}) builds otherwise"
                )


ENTRY = Entry("po_lines", _seeds.read_all(_seeds.PO, 1 << 14), check, ".po", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
