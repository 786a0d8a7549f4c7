"""The compiled IDML story rewrite against the lxml rewrite of the same story.

Each input is a story member; its plans translate every unit the reader finds in it,
plain and tagged (ranges reversed, one dropped), with line feeds and escapes. Where
the compiled rewrite takes the story, the lxml rewrite writes the same bytes and places
every plan; the compiled plan rows are the host's rows, and so are the rows the
compiled spool walk files for the same units.
"""

from __future__ import annotations

import copy
import io
import sys
from pathlib import Path

from _harness import Entry, Failure, main
from idml_story import SEEDS, TOKENS, package_stories
from lxml import etree

from movra.data.structure import CodePart, TextPart
from movra.exporters import idml
from movra.parsers.idml import extraction

STORY = "Stories/Story_u1.xml"
TEXTS = ("T\n", 'a & <b> "c"\r', "", "\U0001f600 x\n\ny")


def rows(data: bytes) -> list[tuple[object, ...]]:
    units = extraction._native_story_units(data, "Story_u1", STORY, "sha256:0") or []
    plans = planned(units)
    walked(units, plans)
    return plans


def walked(units: list[tuple[str, object]], plans: list[tuple[object, ...]]) -> None:
    """The rows the compiled spool walk files for the units: the host's rows."""
    idml._load_plan_maker()
    if idml._native_spooler is None:
        return
    spooler = idml._native_spooler(
        idml._resolved, True, "sha256:0", None, "", None, len(units) + 1, copy.copy
    )
    pending: list[tuple[object, ...]] = []
    items = iter(units)
    while idml._native_spool_units(spooler, items, pending, STORY, len(units) + 1)[1]:
        pass
    by_number = {plan[0]: plan for plan in plans}
    for row in pending:
        if row[:2] != ("", STORY) or row[2:] != by_number.get(row[2]):
            raise Failure(f"spool walk row: {row!r}\nhost plan row: {by_number.get(row[2])!r}")


def planned(units: list[tuple[str, object]]) -> list[tuple[object, ...]]:
    plans = []
    for number, (_key, unit) in enumerate(units):
        text = TEXTS[number % len(TEXTS)]
        tags = unit.tags
        if tags is not None and number % 3:
            codes = [part for part in tags.source_parts if isinstance(part, CodePart)]
            pairs = [codes[i : i + 2] for i in range(0, len(codes), 2)][::-1]
            if number % 3 == 2:
                pairs = pairs[1:]
            target: list[object] = [TextPart(text)]
            for pair in pairs:
                target += [pair[0], TextPart(TEXTS[(number + 1) % len(TEXTS)]), pair[1]]
            tags.target_parts = target
            tags.target_tag_map = dict(tags.source_tag_map)
        unit.target = text or "T"
        row = idml._plan_values(idml._replacement_plan(number, unit))
        # The compiled row where it takes the unit: the same row.
        compiled = idml._plan_row(number, unit)
        if compiled != row:
            raise Failure(f"compiled plan row: {compiled!r}\nhost plan row: {row!r}")
        plans.append(row)
    return plans


def check(data: bytes, path: Path) -> None:  # noqa: ARG001
    spool = rows(data)
    written = idml._native_rewrite(data, spool)
    if written is None:
        return
    plans = (
        idml._ReplacementPlan(i, t, idml._decode_range_texts(r), p, idml._decode_pieces(c))
        for i, t, r, p, c in spool
    )
    cursor = idml._PlanCursor(plans)
    target = io.BytesIO()
    try:
        idml._stream_rewrite_story(io.BytesIO(data), target, cursor, None)
    except (ValueError, etree.XMLSyntaxError) as error:
        raise Failure(f"compiled rewrite took a story the lxml rewrite refuses: {error}") from None
    if cursor.unplaced() is not None:
        raise Failure("compiled rewrite took a plan the lxml rewrite could not place")
    if target.getvalue() != written:
        raise Failure(
            f"compiled rewrite: {written[:300]!r}\nlxml rewrite: {target.getvalue()[:300]!r}"
        )


ENTRY = Entry("idml_rewrite", SEEDS + package_stories(), check, ".xml", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
