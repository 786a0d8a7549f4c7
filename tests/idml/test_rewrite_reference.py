"""The story rewrite against the pass it replaced, which followed every element's start and end.

Both apply the same plans with the same paragraph rules; the story bytes and the errors
must be the same, over hand-written stories and generated ones.
"""

from __future__ import annotations

import io
import random

import pytest
from lxml import etree

from movra.exporters import idml
from movra.exporters.idml import _ReplacementPlan as Plan
from movra.parsers.tmx.xml_utils import iterparse_safe, node_bytes, xml_writer
from tests.idml._packages import NO_STYLE, para, run, table

BOLD = "CharacterStyle/Bold"


class Trickle(io.BytesIO):
    """A source that hands out one byte per read."""

    def read(self, size: int | None = -1) -> bytes:
        return super().read(1 if size is None or size < 0 else min(size, 1))


def reference_rewrite(source, target, plans) -> None:
    """The previous pass: every start and end event, the depth below the root counted."""
    events = iterparse_safe(source, ("start", "end", "comment", "pi"))
    root = None
    # Comments and instructions before and after the root, written there.
    before, after = [], []
    for event, node in events:
        if event == "start":
            root = node
            break
        before.append(node)
    if root is None:
        raise ValueError("IDML Story XML has no document element")
    paragraph_index = 0
    closed = False
    root_text_written = False
    pending = None
    depth = 0
    with xml_writer(target) as writer:
        writer.write_declaration()
        for node in before:
            writer.write(node, with_tail=False)
        with writer.element(root.tag, dict(root.attrib), nsmap=dict(root.nsmap)):
            for event, node in events:
                if closed:
                    if event != "end":
                        after.append(node)
                    continue
                if event == "start":
                    depth += 1
                    if depth != 1:
                        continue
                elif event == "end":
                    if depth == 0:
                        closed = True
                        if not root_text_written and root.text:
                            writer.write(root.text)
                            root_text_written = True
                        if pending is not None and pending.tail:
                            writer.write(pending.tail)
                        pending = None
                        continue
                    depth -= 1
                    if depth != 0:
                        continue
                elif depth != 0:
                    continue
                if not root_text_written:
                    if root.text:
                        writer.write(root.text)
                    root_text_written = True
                if pending is not None:
                    if pending.tail:
                        writer.write(pending.tail)
                    pending = None
                if event == "end":
                    paragraph_index = idml._apply_plans(node, paragraph_index, plans)
                    writer.write(node, with_tail=False)
                    idml._clear_written_element(node)
                    pending = node
                elif event != "start":
                    writer.write(node, with_tail=False)
                    pending = node
    if not closed:
        raise ValueError("IDML Story XML ended before its document element closed")
    for node in after:
        target.write(node_bytes(node))


def outcome(rewrite, data: bytes, plans, trickle: bool):
    source = Trickle(data) if trickle else io.BytesIO(data)
    target = io.BytesIO()
    cursor = idml._PlanCursor(iter(plans))
    try:
        rewrite(source, target, cursor)
    except (ValueError, etree.XMLSyntaxError) as error:
        return type(error), str(error)
    unplaced = cursor.unplaced()
    return target.getvalue(), None if unplaced is None else unplaced.paragraph_index


def ours(source, target, plans) -> None:
    idml._stream_rewrite_story(source, target, plans, None)


def plans_for(count: int, seed: int) -> list[Plan]:
    """Plans for some of the paragraphs: plain, tagged with pieces, with line feeds."""
    rng = random.Random(seed)
    plans = []
    for number in range(count):
        kind = rng.randrange(4)
        if kind == 0:
            continue
        if kind == 1:
            plans.append(Plan(number, f"T{number} a\nb", None, None))
        else:
            pieces = ((None, f"T{number} "), (BOLD, "bold", 0), (None, " end\n"))
            plans.append(Plan(number, "".join(p[1] for p in pieces), {BOLD: "bold"}, None, pieces))
    return plans


def story_of(body: str, *, prolog: str = "", epilog: str = "") -> bytes:
    return (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>{prolog}'
        f'<idPkg:Story xmlns:idPkg="{idml._reader.IDML_NS}" DOMVersion="7.5">{body}</idPkg:Story>'
        f"{epilog}"
    ).encode()


STORIES = {
    "one-story-child": story_of(
        '<Story Self="u1">'
        + para(run("Hello "), run("world", BOLD), run(" again", NO_STYLE, "<Br/>"))
        + para(run("Cell outside", inner=table(para(run("in a cell")), para(run("second")))))
        + "</Story>"
    ),
    "text-comments-and-instructions-in-the-root": story_of(
        "lead<!--a--> mid <?pi x?>"
        + para(run("first"))
        + " between <!--b-->"
        + para(run("second"))
        + "<?pi y?> trailing ",
        prolog="<!--prolog--><?pi before?>",
        epilog="<!--epilog--><?pi after?>",
    ),
    "only-root-text": story_of("just text"),
    "empty-root": story_of(""),
    "paragraphs-as-root-children": story_of(
        "".join(para(run(f"p{i} "), run("b", BOLD)) + ("\n" if i % 2 else "") for i in range(40))
    ),
    "nested-structure-and-notes": story_of(
        '<Story><XMLElement Self="x">'
        + para(
            run(
                "a",
                inner="<Footnote><ParagraphStyleRange><CharacterStyleRange><Content>note"
                "</Content></CharacterStyleRange></ParagraphStyleRange></Footnote>",
            ),
            "<XMLElement>" + run("in structure", BOLD) + "</XMLElement>",
            run(None, inner="<HyperlinkTextSource>" + run("link") + "</HyperlinkTextSource>"),
        )
        + "</XMLElement><!--in story--></Story>"
    ),
    "namespaced-elements": story_of(
        '<x:Story xmlns:x="urn:x"><x:ParagraphStyleRange><x:CharacterStyleRange><x:Content>ns'
        "</x:Content></x:CharacterStyleRange></x:ParagraphStyleRange></x:Story>"
    ),
    "unclosed-root": story_of("<Story>").replace(b"</idPkg:Story>", b""),
    "malformed-child": story_of("<Story><A></B></Story>"),
    "junk-after-root": story_of("<Story/>", epilog="junk"),
    "no-root": b"<!-- only a comment -->",
    "empty": b"",
}


@pytest.mark.parametrize("trickle", [True, False], ids=["one-byte-reads", "whole-reads"])
@pytest.mark.parametrize("name", STORIES)
def test_the_rewrite_writes_what_the_previous_pass_wrote(name, trickle):
    data = STORIES[name]
    for seed in range(3):
        plans = plans_for(60, seed)
        assert outcome(ours, data, plans, trickle) == outcome(
            reference_rewrite, data, plans, trickle
        )


def generated_paragraph(rng: random.Random, depth: int) -> str:
    parts = []
    for _ in range(rng.randint(0, 4)):
        choice = rng.random()
        inner = ""
        if depth < 2 and choice < 0.15:
            inner = table(generated_paragraph(rng, depth + 1))
        elif choice < 0.3:
            inner = "<Br/>"
        elif choice < 0.35:
            inner = "<!--c--><?pi p?>"
        style = rng.choice([None, NO_STYLE, BOLD, "CharacterStyle/Italic"])
        text = rng.choice([None, "", " ", "word", " two words ", "caf\u00e9 &amp; co"])
        parts.append(run(text, style, inner))
        if choice > 0.9:
            parts.append("<XMLElement>" + run("x", BOLD) + "</XMLElement>")
    return para(*parts)


@pytest.mark.parametrize("seed", range(40))
def test_generated_stories(seed):
    rng = random.Random(seed)
    children = []
    for _ in range(rng.randint(1, 4)):
        body = "".join(generated_paragraph(rng, 0) for _ in range(rng.randint(0, 8)))
        children.append(rng.choice(["<Story>{}</Story>", "{}", "<XMLElement>{}</XMLElement>"]))
        children[-1] = children[-1].format(body) + rng.choice(["", "\n", "<!--t-->", " tail "])
    data = story_of("".join(children), prolog=rng.choice(["", "<!--p-->"]))
    plans = plans_for(40, seed)
    for trickle in (False, True):
        assert outcome(ours, data, plans, trickle) == outcome(
            reference_rewrite, data, plans, trickle
        )
