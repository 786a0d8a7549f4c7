"""PO catalogues: the native reader (whole-file and streamed), the PO writer and the
conversions of a read catalogue to XLIFF and TMX."""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, main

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
        for _ in movra.stream.po(str(path), "en", "de").items:
            pass
    except ValueError:
        pass
    if document is None:
        return
    for write, suffix in (
        (movra.write.po, ".out.po"),
        (movra.write.xliff, ".out.xlf"),
        (movra.write.tmx, ".out.tmx"),
    ):
        try:
            write(document, path.with_name(path.name + suffix))
        except ValueError:
            pass


ENTRY = Entry("po", _seeds.read_all(_seeds.PO, 1 << 14), check, ".po", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
