"""PO catalogues: the native reader (whole-file and streamed), the PO writer and the
conversions of a read catalogue to XLIFF and TMX.

The whole-file and the streamed read give the same units, or both refuse the input, with
tags rendered and with placeholders projected as each unit is read.
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

import movra.parse
import movra.stream
import movra.write

TOKENS = [
    b'msgid "',
    b'msgstr "',
    b'msgctxt "',
    b'msgid_plural "',
    b'msgstr[0] "',
    b'msgstr[1] "',
    b"#~ ",
    b"#| ",
    b"#, fuzzy, c-format",
    b"#: a.c:1",
    b'"\n',
    b'\\"',
    b"\\n",
    b"\\x41",
    b"\\101",
    b'"Content-Type: text/plain; charset=ISO-8859-1\\n"\n',
    b'"Plural-Forms: nplurals=2; plural=n!=1;\\n"\n',
]


def check(data: bytes, path: Path) -> None:
    try:
        document = movra.parse.po(str(path), "en", "de", progress=False, include_tags=True)
    except ValueError:
        document = None
    try:
        streamed = list(movra.stream.po(str(path), "en", "de", include_tags=True).items)
    except ValueError:
        streamed = None
    if (document is None) != (streamed is None):
        raise Failure(
            f"whole-file read: {'refused' if document is None else 'read'}, "
            f"streamed read: {'refused' if streamed is None else 'read'}"
        )
    if document is None:
        return
    if [unit_id for unit_id, _ in streamed or ()] != list(document.data):
        raise Failure("the whole-file and the streamed read give other unit ids")
    _compare_projected(path)
    for write, suffix in (
        (movra.write.po, ".out.po"),
        (movra.write.xliff, ".out.xlf"),
        (movra.write.tmx, ".out.tmx"),
    ):
        try:
            write(document, path.with_name(path.name + suffix))
        except ValueError:
            pass


def _compare_projected(path: Path) -> None:
    """With placeholders projected as each unit is read, both reads give the same units."""
    try:
        whole: dict | None = dict(movra.parse.po(str(path), "en", "de", progress=False).data)
    except ValueError:
        whole = None
    try:
        streamed: dict | None = dict(movra.stream.po(str(path), "en", "de").items)
    except ValueError:
        streamed = None
    if (whole is None) != (streamed is None):
        raise Failure(
            f"projected whole-file read: {'refused' if whole is None else 'read'}, "
            f"streamed read: {'refused' if streamed is None else 'read'}"
        )
    if whole != streamed:
        raise Failure("the projected whole-file and streamed reads give other units")


ENTRY = Entry("po", _seeds.read_all(_seeds.PO, 1 << 14), check, ".po", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
