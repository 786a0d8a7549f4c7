"""The placeholder engine: detection, projection, canonical and reformed spellings."""

from __future__ import annotations

import sys
from pathlib import Path

from _harness import Entry, main

from movra import placeholders
from movra.data.structure import Data, TargetData

SEEDS = [
    b"Hello %s, you have %d new %(kind)s messages",
    b"{count, plural, one {# file} other {# files}} in {folder}",
    b"Press <b>{0}</b> to continue; ${name} or $(var) or {{ jinja }}",
    b"%1$s of %2$.3f%% \\n %@ %lld %-5.2e {{count}} :name @user",
    b"Use {name:>10} and {0!r} and {{escaped}} and %%",
    b'<x id="1"/>text<g id="2">bold</g>&lt;tag&gt; &amp; {n, select, a {x} other {y}}',
]
TOKENS = [
    b"%s",
    b"%d",
    b"%(x)s",
    b"{0}",
    b"{name}",
    b"{{",
    b"}}",
    b"{n, plural, one {#} other {#}}",
    b"$x",
    b"${x}",
    b"%1$s",
    b"%%",
    b"\\",
    b"'",
    b"{",
    b"}",
    b"%",
    b"\x00",
    b"\xf0\x9f\x98\x80",
]


SYNTAXES = list(placeholders.PlaceholderSyntax)


def check(data: bytes, path: Path) -> None:
    text = data.decode("utf-8", "replace")
    half = text[len(text) // 2 :]
    syntax = SYNTAXES[sum(data[:64]) % len(SYNTAXES)]
    unit = Data(source=text, targets={"de": TargetData(text=half)})
    calls = (
        lambda: placeholders.detect(text),
        lambda: placeholders.detect(text, (syntax,), ("c-format",), auto_detect=False),
        lambda: placeholders.project(text, (syntax,)),
        lambda: placeholders.canonicalize(text),
        lambda: placeholders.reform(text, half, text[::-1]),
        lambda: placeholders.resolve_data(placeholders.project_data(unit)),
        lambda: placeholders.literalize_data(placeholders.project_data(unit, syntaxes=(syntax,))),
    )
    for call in calls:
        try:
            call()
        except ValueError:
            pass


ENTRY = Entry("placeholders", SEEDS, check, ".txt", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
