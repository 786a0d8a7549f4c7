"""Line breaks of translated paragraphs: each line feed of the translation on a Br."""

from __future__ import annotations

import io

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st
from lxml import etree

from movra.data.structure import BaseStructure, CodePart, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.exporters import idml
from movra.exporters.idml import export_idml
from movra.parsers.idml import extraction
from tests.idml._packages import NO_STYLE, member, one_story, para, read_units, run, sources

BOLD = "CharacterStyle/Bold"
ITALIC = "CharacterStyle/Italic"
STORY = "Stories/Story_u1.xml"


def br(text: str | None = None) -> str:
    return "<Br/>" if text is None else f"<Br/><Content>{text}</Content>"


def export_with(tmp_path, paragraph: str, target: str):
    source = one_story(tmp_path / "in.idml", paragraph)
    units = read_units(source)
    (data,) = units.values()
    data.target = target
    export_idml(BaseStructure("en", None, units), tmp_path / "out.idml", source)
    root = etree.fromstring(member(tmp_path / "out.idml", STORY))
    layout = ["|" if node.tag == "Br" else node.text or "" for node in root.iter("Content", "Br")]
    return sources(tmp_path / "out.idml"), layout


# (paragraph, translation, Content texts and Br ("|") of the output in document order)
CASES = [
    pytest.param(
        para(run("one", inner=br("two"))), "eins\nzwei", ["eins", "|", "zwei"], id="one-run"
    ),
    pytest.param(
        para(run("a", inner=br("b") + br("c"))),
        "A\nB\nC",
        ["A", "|", "B", "|", "C"],
        id="two-breaks",
    ),
    pytest.param(
        para(run("one", inner="<Br/>"), run("two", inner="<Br/>")),
        "eins\nzwei",
        ["eins", "|", "zwei", "|"],
        id="break-across-runs-and-closing-break-kept",
    ),
    pytest.param(
        para(run("a", inner=br() + br("b"))),
        "A\n\nB",
        ["A", "|", "|", "B"],
        id="empty-line-between-two-breaks",
    ),
    pytest.param(
        para(run("a", inner=br() + br("b"))),
        "A\nX\nB",
        ["A", "|", "X", "|", "B"],
        id="text-between-two-breaks-without-content",
    ),
    pytest.param(
        para(run(None, inner=br("lead") + br()), run("tail", inner="<Br/>")),
        "vorn\nhinten",
        ["|", "vorn", "|", "hinten", "|"],
        id="leading-and-trailing-breaks-stay",
    ),
    pytest.param(
        para(run("one", inner=br("two"))), "eins zwei", ["eins zwei", ""], id="fewer-feeds"
    ),
    pytest.param(para(run("one")), "eins\nzwei", ["eins", "|", "zwei"], id="more-feeds"),
    pytest.param(
        para(run("a", inner=br("b"))),
        "A\nB\nC",
        ["A", "|", "B", "|", "C"],
        id="more-feeds-than-breaks",
    ),
]


@pytest.mark.parametrize(("paragraph", "target", "layout"), CASES)
def test_translation_reads_back_whole(tmp_path, paragraph, target, layout):
    texts, written = export_with(tmp_path, paragraph, target)
    assert texts == {"Story_u1:p0": target}
    assert written == layout


# Styled paragraphs: the translation's pieces go to the runs of their style.
TAGGED = [
    pytest.param(
        para(run("Hello", inner=br("world")), run("bold", BOLD)),
        ["Hallo\nWelt", ("o", BOLD), "fett", ("c",)],
        id="break-in-the-plain-run",
    ),
    pytest.param(
        para(run("Hello", inner="<Br/>"), run("bold", BOLD)),
        ["Hallo\n", ("o", BOLD), "fett", ("c",)],
        id="break-closing-a-run",
    ),
    pytest.param(
        para(run("Hello", inner="<Br/>"), run("bold", BOLD)),
        ["Hallo ", ("o", BOLD), "fett", ("c",)],
        id="break-dropped-by-the-translation",
    ),
    pytest.param(
        para(run("Hello"), run("bold", BOLD, inner=br("more"))),
        ["Hallo\n", ("o", BOLD), "fett mehr", ("c",)],
        id="feed-in-another-run-than-the-break",
    ),
    pytest.param(
        para(run("Hello", inner="<Br/>"), run("bold", BOLD, inner="<Br/>"), run("end")),
        [("o", BOLD), "fett\n", ("c",), "Hallo\nEnde"],
        id="runs-reordered",
    ),
    pytest.param(
        para(run("bold", BOLD), run(" Hello", inner="<Br/>"), run("", BOLD)),
        [("o", BOLD), "fett", ("c",), " Hallo ", ("o", BOLD), "mehr", ("c",)],
        id="closing-break-followed-by-new-text",
    ),
]


@pytest.mark.parametrize(("paragraph", "parts"), TAGGED)
def test_styled_translation_reads_back_whole(tmp_path, paragraph, parts):
    source = one_story(tmp_path / "in.idml", paragraph)
    units = read_units(source)
    (data,) = units.values()
    tag_map, built = {}, []
    for number, part in enumerate(parts):
        if isinstance(part, str):
            built.append(TextPart(part))
            continue
        ref = f"t{number}"
        kind = TieType.CUSTOM_OPEN if part[0] == "o" else TieType.CUSTOM_CLOSE
        attributes = {"style": part[1]} if part[0] == "o" else {}
        tag_map[ref] = TieData(id=ref, type=kind, attributes=attributes)
        built.append(CodePart(ref))
    expected = "".join(part for part in parts if isinstance(part, str))
    data.target = expected
    data.tags = Tags(
        source_tag_map=data.tags.source_tag_map,
        source_parts=data.tags.source_parts,
        target_tag_map=tag_map,
        target_parts=built,
    )
    export_idml(BaseStructure("en", None, units), tmp_path / "out.idml", source)
    assert sources(tmp_path / "out.idml") == {"Story_u1:p0": expected.strip()}


# Any paragraph of runs, Content and Br, and any translation with line feeds, reads
# back as the translation once rewritten.
_TEXT = st.text(alphabet="ab \t", max_size=4)
_NODE = st.one_of(st.just(None), _TEXT)
_RUN = st.tuples(st.sampled_from([NO_STYLE, BOLD, ITALIC]), st.lists(_NODE, max_size=4))
_PIECE_TEXT = st.text(alphabet="xy \n", max_size=6)


def markup(runs) -> str:
    return para(
        *(
            run(
                None,
                style,
                "".join(
                    "<Br/>" if node is None else f"<Content>{node}</Content>" for node in nodes
                ),
            )
            for style, nodes in runs
        )
    )


def story_with(paragraph: str) -> bytes:
    return f"<Root><Story>{paragraph}</Story></Root>".encode()


def rewrite_story(data: bytes, plans) -> bytes:
    target = io.BytesIO()
    idml._stream_rewrite_story(io.BytesIO(data), target, idml._PlanCursor(iter(plans)), None)
    return target.getvalue()


def rewritten_reads_as(paragraph: str, plan) -> str:
    output = rewrite_story(story_with(paragraph), [plan])
    root = etree.fromstring(output)
    (psr,) = root.iter("ParagraphStyleRange")
    return "".join(r.text for r in extraction._paragraphs(psr)[-1].runs).strip()


def yields_unit(paragraph: str) -> bool:
    return extraction._paragraphs(etree.fromstring(paragraph))[-1].yields_unit()


@settings(max_examples=300, deadline=None)
@given(runs=st.lists(_RUN, min_size=1, max_size=4), target=_PIECE_TEXT)
def test_any_untagged_translation_reads_back(runs, target):
    paragraph = markup(runs)
    assume(yields_unit(paragraph))
    plan = idml._ReplacementPlan(0, target, None, None)
    assert rewritten_reads_as(paragraph, plan) == target.strip()


@settings(max_examples=300, deadline=None)
@given(
    runs=st.lists(_RUN, min_size=1, max_size=4),
    pieces=st.lists(
        st.tuples(st.sampled_from([None, BOLD, ITALIC, "CharacterStyle/Gone"]), _PIECE_TEXT),
        min_size=1,
        max_size=4,
    ),
)
def test_any_tagged_translation_reads_back(runs, pieces):
    paragraph = markup(runs)
    assume(yields_unit(paragraph))
    target = "".join(text for _, text in pieces)
    plan = idml._ReplacementPlan(0, target, {}, None, tuple(pieces))
    assert rewritten_reads_as(paragraph, plan) == target.strip()
