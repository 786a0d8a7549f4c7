"""Story rewriting: the streamed pass, the replacement rules of one paragraph, bounded streams."""

from __future__ import annotations

import io
import threading
from dataclasses import replace

import pytest
from lxml import etree

from movra.data.structure import CodePart, Data, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.exporters import idml
from movra.exporters.idml import _ReplacementPlan as Plan
from movra.io.atomic import AsyncExportCancelled
from tests.idml._packages import NO_STYLE, para, run, table

BOLD = "CharacterStyle/Bold"


class Trickle(io.BytesIO):
    """A source that hands out one byte per read, so no text is parsed ahead of its events."""

    def read(self, size: int | None = -1) -> bytes:
        return super().read(1 if size is None or size < 0 else min(size, 1))


def rewrite(xml: str | bytes, plans=(), *, trickle: bool = True) -> str:
    data = xml.encode() if isinstance(xml, str) else xml
    source = Trickle(data) if trickle else io.BytesIO(data)
    target = io.BytesIO()
    idml._stream_rewrite_story(source, target, idml._PlanCursor(iter(plans)), None)
    return target.getvalue().decode()


HEAD = "<?xml version='1.0' encoding='UTF-8'?>\n"


@pytest.mark.parametrize("trickle", [True, False], ids=["one-byte-reads", "whole-reads"])
@pytest.mark.parametrize(
    ("source", "expected"),
    [
        pytest.param("<Root>just text</Root>", "<Root>just text</Root>", id="root-text-only"),
        pytest.param(
            "<Root>lead<!--c-->mid<A/>after</Root>",
            "<Root>lead<!--c-->mid<A/>after</Root>",
            id="leading-text-once-before-a-comment",
        ),
        pytest.param(
            "<?xml version='1.0' standalone='yes'?><!--before--><?pi before?><Root>"
            "<A>a</A>\n\t<!--between--><?pi between?> <B/>\n</Root><!--after--><?pi after?>",
            "<!--before--><?pi before?><Root><A>a</A>\n\t<!--between--><?pi between?> <B/>\n"
            "</Root><!--after--><?pi after?>",
            id="prolog-and-epilog-kept",
        ),
    ],
)
def test_what_passes_through(source, expected, trickle):
    assert rewrite(source, trickle=trickle) == HEAD + expected


@pytest.mark.parametrize("trickle", [True, False], ids=["one-byte-reads", "whole-reads"])
def test_namespaces_and_attributes_pass_through(trickle):
    source = '<p:Root xmlns:p="urn:p" xmlns="urn:d" a="1" p:b="2"><C x="y">t<p:D/></C> </p:Root>'
    output = rewrite(source, trickle=trickle)
    assert output.startswith(HEAD)
    # Declarations may be repeated on a written subtree; the names, values and text are the same.
    canonical = etree.tostring(etree.fromstring(source.encode()), method="c14n")
    assert etree.tostring(etree.fromstring(output.encode()), method="c14n") == canonical


def story_with(*paragraphs: str) -> str:
    return "<Root><Story>" + "".join(paragraphs) + "</Story>\n</Root>"


def contents(output: str) -> list[str | None]:
    root = etree.fromstring(output.encode())
    return [node.text for node in root.iter("Content")]


@pytest.mark.parametrize(
    ("paragraph", "plan", "expected"),
    [
        pytest.param(
            para(run("a"), run("b", inner="<Br/>"), run("c")),
            Plan(0, "T", None, None),
            ["T", None, None],
            id="untagged-over-three-runs",
        ),
        pytest.param(
            para(
                "<CharacterStyleRange><Content>1</Content><Br/><Content>2</Content></CharacterStyleRange>"
            ),
            Plan(0, "T", None, None),
            ["T", None],
            id="two-contents-of-one-run",
        ),
        pytest.param(
            para("<CharacterStyleRange><Content>abc<?ACE 7?>def</Content></CharacterStyleRange>"),
            Plan(0, "T", None, None),
            ["T"],
            id="pi-in-content",
        ),
        pytest.param(
            para(run(""), run(None, inner="<Br/>"), run("x"), run("y")),
            Plan(0, "T", None, None),
            [None, "T", None],
            id="untagged-to-the-first-run-with-text",
        ),
        pytest.param(
            para(run("a"), run("b", BOLD), run("c", "CharacterStyle/I")),
            Plan(0, "x", {}, None),
            [None, None, None],
            id="tagged-no-plain-text",
        ),
        pytest.param(
            para(run("a"), run("b", NO_STYLE), run("c", BOLD)),
            Plan(0, "x", {BOLD: "B"}, "P"),
            ["P", None, "B"],
            id="tagged-first-plain-run-gets-all",
        ),
        pytest.param(
            para(run("a", BOLD)),
            Plan(0, "x", {}, "P"),
            [None],
            id="plain-text-with-no-plain-run",
        ),
        pytest.param(
            para(run("a", None), run("b")),
            Plan(0, "x", {"": "E"}, "P"),
            ["E", "P"],
            id="style-key-before-plain-text",
        ),
    ],
)
def test_one_paragraph(paragraph, plan, expected):
    output = rewrite(story_with(para(run("before")), paragraph), [replace(plan, paragraph_index=1)])
    assert contents(output) == ["before"] + [text or None for text in expected]


def test_a_paragraph_without_plan_or_runs_is_written_as_parsed():
    source = story_with(
        para(run("keep")), "<ParagraphStyleRange><Rectangle/></ParagraphStyleRange>"
    )
    output = rewrite(source, [Plan(1, "ignored", None, None), Plan(7, "beyond", None, None)])
    assert output == HEAD + source


def test_plans_beyond_the_last_paragraph_are_never_handed_out():
    output = rewrite(
        story_with(para(run("a"))), [Plan(0, "A", None, None), Plan(3, "D", None, None)]
    )
    assert contents(output) == ["A"]


@pytest.mark.parametrize(
    ("source", "message"),
    [
        pytest.param(
            "<!-- only a comment -->", "IDML Story XML has no document element", id="no-root"
        ),
        pytest.param("", "IDML Story XML has no document element", id="empty"),
    ],
)
def test_stories_without_a_root(source, message):
    with pytest.raises((ValueError, etree.XMLSyntaxError)) as caught:
        rewrite(source)
    if isinstance(caught.value, ValueError) and not isinstance(caught.value, etree.XMLSyntaxError):
        assert str(caught.value) == message


@pytest.mark.parametrize(
    "source",
    ["<Root><A/></Root><Bad", "<Root><A/>", "<Root><A/></Root>junk"],
    ids=["malformed-after-root", "unclosed", "text-after-root"],
)
def test_malformed_stories_fail_with_the_parser_error(source):
    with pytest.raises(etree.XMLSyntaxError):
        rewrite(source)


def test_the_output_declaration_drops_standalone():
    output = rewrite('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Root/>')
    assert output.startswith(HEAD) and "standalone" not in output


def test_written_children_are_released():
    seen = []
    real = idml._clear_written_element

    def recording(element):
        real(element)
        seen.append((element.getprevious(), len(element), element.text, element.tail))

    source = "<Root>" + "".join(f"<A>{i}</A> " for i in range(50)) + "</Root>"
    original = idml._clear_written_element
    idml._clear_written_element = recording
    try:
        output = rewrite(source, trickle=False)
    finally:
        idml._clear_written_element = original
    assert output == HEAD + source
    # Each written child is emptied, keeps its trailing text and is first in the root.
    assert seen == [(None, 0, None, " ")] * 50


def test_cancellation_is_polled_per_event():
    flag = threading.Event()
    flag.set()
    with pytest.raises(AsyncExportCancelled):
        idml._stream_rewrite_story(
            io.BytesIO(b"<Root><A/></Root>"), io.BytesIO(), idml._PlanCursor(iter(())), flag
        )


class Recorder(io.BytesIO):
    def __init__(self) -> None:
        super().__init__()
        self.writes: list[int] = []

    def write(self, data) -> int:
        self.writes.append(len(data))
        return super().write(data)


def test_the_bounded_writer():
    stream = Recorder()
    writer = idml._BoundedWriter(stream, 10, "Stories/Story_u1.xml", None)
    assert writer.write(b"12345") == 5 and writer.write(b"") == 0 and writer.write(b"67890") == 5
    with pytest.raises(ValueError, match="^Stories/Story_u1.xml exceeds its output limit$"):
        writer.write(b"x")
    assert stream.getvalue() == b"1234567890" and writer.bytes_written == 10
    assert writer.write(b"") == 0
    flag = threading.Event()
    flag.set()
    cancelled = idml._BoundedWriter(Recorder(), 10, "x", flag)
    with pytest.raises(AsyncExportCancelled):
        cancelled.write(b"")
    with pytest.raises(AsyncExportCancelled):
        idml._BoundedReader(io.BytesIO(b"x"), 10, "x", flag).read(0)


def test_close_iterator():
    idml._close_iterator((1, 2))

    def lazy():
        yield 1
        yield 2

    sequence = lazy()
    next(sequence)
    idml._close_iterator(sequence)
    assert list(sequence) == []


def tie(ref: str, kind: TieType, style: str | None = None) -> TieData:
    return TieData(id=ref, type=kind, attributes={} if style is None else {"style": style})


def test_the_whole_tree_form_applies_units_to_their_paragraphs():
    root = etree.fromstring(
        story_with(
            para(run("blank", inner="")).replace("blank", " "),
            para(run("Hello "), run("world", BOLD), run(" again")),
            para(run("plain")),
            para(run("cell host", inner=table(para(run("cell"))))),
        ).encode()
    )
    tags = Tags(
        target_tag_map={
            "a": tie("a", TieType.CUSTOM_OPEN, BOLD),
            "b": tie("b", TieType.CUSTOM_CLOSE),
        },
        target_parts=[
            TextPart("Hallo "),
            CodePart("a"),
            TextPart("Welt"),
            CodePart("b"),
            TextPart(" wieder"),
        ],
    )
    units = {
        "Story_u1:p0": Data("s", target="Hallo Welt wieder", tags=tags),
        "Story_u1:p1": Data("s", target="schlicht"),
        "Story_u1:p2": Data("s", target="Zelle"),
        "Story_u1:p3": Data("s", target=""),
    }
    idml._apply_translations(root, units, resolve_placeholders=False)
    assert [node.text for node in root.iter("Content")] == [
        " ",
        "Hallo ",
        "Welt",
        " wieder",
        "schlicht",
        "cell host",
        "Zelle",
    ]


class StubSource:
    def __init__(self, data: bytes) -> None:
        self.data = data

    def open(self, info, mode="r"):
        return io.BytesIO(self.data)


class OneStory:
    """A plan store holding one untagged plan for paragraph 0."""

    def iter_story(self, locale, story):
        yield Plan(0, "T", None, None)


STORY_XML = story_with(para(run("a"))).encode()


@pytest.mark.parametrize(
    ("declared", "message"),
    [
        pytest.param(
            len(STORY_XML) - 1, "Stories/Story_u1.xml exceeds its decompression limit", id="longer"
        ),
        pytest.param(
            len(STORY_XML) + 1,
            "IDML Story size does not match its directory record: Stories/Story_u1.xml",
            id="shorter",
        ),
        pytest.param(len(STORY_XML), None, id="exact"),
    ],
)
def test_a_rewritten_story_must_match_its_declared_size(declared, message):
    import zipfile

    info = zipfile.ZipInfo("Stories/Story_u1.xml")
    info.file_size = declared
    with zipfile.ZipFile(io.BytesIO(), "w") as target:
        call = lambda: idml._rewrite_story_member(  # noqa: E731
            StubSource(STORY_XML), target, info, OneStory(), "", None
        )
        if message is None:
            call()
            assert contents(target.read("Stories/Story_u1.xml").decode()) == ["T"]
            return
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message


def test_a_rewritten_story_is_held_to_its_output_limit(monkeypatch):
    import zipfile

    info = zipfile.ZipInfo("Stories/Story_u1.xml")
    info.file_size = len(STORY_XML)
    monkeypatch.setattr(idml, "_MAX_OUTPUT_STORY_BYTES", 20)
    with zipfile.ZipFile(io.BytesIO(), "w") as target:
        with pytest.raises(ValueError, match="^Stories/Story_u1.xml exceeds its output limit$"):
            idml._rewrite_story_member(StubSource(STORY_XML), target, info, OneStory(), "", None)


class Failing(io.BytesIO):
    def write(self, data) -> int:
        raise OSError(28, "No space left on device")


def test_a_failing_output_stream_fails_the_rewrite():
    # The incremental XML writer drops errors of its output; the rewrite must not.
    with pytest.raises(OSError, match="No space left"):
        idml._stream_rewrite_story(
            io.BytesIO(STORY_XML), Failing(), idml._PlanCursor(iter(())), None
        )
    flag = threading.Event()
    flag.set()
    with pytest.raises(AsyncExportCancelled):
        idml._stream_rewrite_story(
            io.BytesIO(STORY_XML),
            idml._BoundedWriter(io.BytesIO(), 10**6, "s", flag),
            idml._PlanCursor(iter(())),
            None,
        )
