"""The compiled rendering of a translated HTML block against the rewrite's own.

Each input is a page. Every unit the reader gives with codes is translated several
ways (codes kept, moved, dropped, renamed, their ids or markup changed, texts with
markup characters), and for each the compiled rendering either leaves the block to
the Python rendering or gives its markup and its dropped-code report.
"""

from __future__ import annotations

import hashlib
import random
import sys
import warnings
from pathlib import Path
from types import SimpleNamespace

from _harness import Entry, Failure, main, seed_files
from html_block import SEEDS, TOKENS

from movra.data.structure import CodePart, TextPart
from movra.data.tag_types import TieData
from movra.exporters import html as writer
from movra.parsers.html.extraction import _INLINE_TAGS, HtmlExtractor

MARKUP = writer._loaded_block_markup()


def page_codes(tags):  # type: ignore[no-untyped-def]
    codes = []
    for part in tags.source_parts:
        if isinstance(part, CodePart):
            tie = tags.source_tag_map[part.ref]
            codes.append((tie.original_name or "", writer._code_kind(tie), dict(tie.attributes)))
    return codes


def translation(tags, rng: random.Random):  # type: ignore[no-untyped-def]
    parts = list(tags.source_parts)
    if rng.random() < 0.4:
        rng.shuffle(parts)
    if parts and rng.random() < 0.4:
        parts.pop(rng.randrange(len(parts)))
    rename = rng.random() < 0.3
    tag_map, out = {}, []
    for part in parts:
        if isinstance(part, TextPart):
            out.append(TextPart(rng.choice(["", "DE ", "<&>", '"x"']) + part.value))
            continue
        old = tags.source_tag_map[part.ref]
        ref = "g" + part.ref if rename else part.ref
        tag_map[ref] = TieData(
            id=rng.choice([old.id, old.id, "", "zz"]),
            type=old.type,
            attributes=rng.choice([{}, {"alt": "neu & <alt>"}, dict(old.attributes)]),
            pair_id=old.pair_id,
            original_name=old.original_name,
            original_text=rng.choice([None, old.original_text, f"<{old.original_name}>"]),
        )
        out.append(CodePart(ref))
    text = "".join(
        p.value
        if isinstance(p, TextPart)
        else tag_map[p.ref].attributes.get("movra.placeholder.token", "")
        for p in out
    )
    if rng.random() < 0.1:
        text += "x"
    return text, out, tag_map


def python_road(text, parts, tag_map, tags, codes):  # type: ignore[no-untyped-def]
    view = SimpleNamespace(source_parts=tags.source_parts, source_tag_map=tags.source_tag_map)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            made = writer._rendered_inline(text, view, parts, tag_map, codes, "u", True, False)
        except Exception as error:  # noqa: BLE001 - any error the compiled side settled
            return f"{type(error).__name__}: {error}"
    return made, bool(caught)


def check(data: bytes, path: Path) -> None:
    rng = random.Random(hashlib.sha256(data).digest())
    try:
        units = list(HtmlExtractor(str(path)).extract())
    except Exception:  # noqa: BLE001 - a page the reader refuses has no block to render
        return
    for _, unit in units:
        tags = unit.tags
        if tags is None:
            continue
        codes = page_codes(tags)
        for _ in range(4):
            text, parts, tag_map = translation(tags, rng)
            answer = MARKUP(
                text,
                parts,
                tag_map,
                tags.source_parts,
                tags.source_tag_map,
                codes,
                _INLINE_TAGS,
                True,
            )
            if answer is None:
                continue
            expected = python_road(text, parts, tag_map, tags, codes)
            if answer != expected:
                raise Failure(f"compiled: {answer!r:.300}\nPython: {expected!r:.300}")


ENTRY = Entry(
    "html_markup",
    SEEDS + [path.read_bytes() for path in seed_files("tests/html/pages/*.html")],
    check,
    ".html",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
