"""PO regeneration: the line pass's own unit lookup against the provider's, entry by entry.

Each catalogue is regenerated from a whole and a streamed document of its own unit ids
(translations of several shapes: escapes, other locales, tags): both roads write the same
bytes, or both fail with the same error.
"""

from __future__ import annotations

import io
import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main

from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData, TargetTags
from movra.exporters import regen
from movra.exporters._po_rewrite import _PoRewriter, _rewrite_lines
from movra.parsers.po.extraction import _PoIdIndex
from movra.parsers.po.stream import _declared_charset
from po import TOKENS

SHAPES = (
    lambda key: Data("s", targets={"de": TargetData(text='T \x01"\\\t\n' + key)}),
    lambda key: Data("s", "older " + key),
    lambda key: Data("s", targets={"fr": TargetData(text="F")}),
    lambda key: Data("s", targets={"de": TargetData(text="tagged", tags=TargetTags())}),
    lambda key: Data("s", targets={"de": TargetData(text=None)}),
)


class _Asked:
    def __init__(self) -> None:
        self.ids: list[str] = []

    def text(self, unit_id: str, locale: str | None) -> None:
        self.ids.append(unit_id)


def _asked_ids(path: Path) -> list[str]:
    asked = _Asked()
    try:
        charset = _declared_charset(path)
        with _PoIdIndex() as ids, open(path, encoding=charset, newline="") as source:
            rewriter = _PoRewriter(asked, BaseStructure("en", "de", {}), ids, "de", charset)
            _rewrite_lines(source, io.StringIO().write, rewriter)
    except (ValueError, LookupError):
        pass
    return asked.ids


def _regenerate(path: Path, units: dict[str, Data], streamed: bool, native: bool) -> object:
    document: BaseStructure | StreamingStructure = (
        StreamingStructure("en", "de", iter(list(units.items())))
        if streamed
        else BaseStructure("en", "de", dict(units))
    )
    out = path.with_name(path.name + (".native.po" if native else ".provider.po"))
    saved = _PoRewriter.native_lookup
    if not native:
        _PoRewriter.native_lookup = lambda self: None  # type: ignore[method-assign]
    try:
        regen.regen_po(document, path, out)
    except (ValueError, TypeError, LookupError) as error:
        return type(error).__name__, str(error).replace(str(out), "OUT")
    finally:
        _PoRewriter.native_lookup = saved  # type: ignore[method-assign]
    return out.read_bytes()


def check(data: bytes, path: Path) -> None:
    ids = _asked_ids(path)
    units = {key: SHAPES[index % len(SHAPES)](key) for index, key in enumerate(ids)}
    for streamed in (False, True):
        expected = _regenerate(path, units, streamed, native=False)
        got = _regenerate(path, units, streamed, native=True)
        if got != expected:
            road = "streamed" if streamed else "whole"
            raise Failure(f"{road}: the lookup wrote {got!r:.300}, the provider {expected!r:.300}")


ENTRY = Entry(
    "po_regen",
    _seeds.read_all(_seeds.PO, 1 << 14),
    check,
    ".po",
    extra_tokens=[*TOKENS, b"#. movra-unit-id-v1:6b6579\n", b"#~. movra-unit-id-v1:", b"\r\n"],
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
