"""Units the compiled subtree walk projects itself against the projection step's.

With placeholders projected and tags not rendered, the compiled walk projects the units
of the elements it takes; the read must give what the projection step gives for the
walk's raw units: the same units, ids and order, the same placeholder budget and the
same errors, after the same units.
"""

from __future__ import annotations

import asyncio
import io

import pytest

from movra.parsers import projection
from movra.parsers.html import extraction
from movra.types.content import TagSyntax, UnsupportedTagPolicy

pytestmark = pytest.mark.skipif(
    extraction._native_block is None, reason="the compiled module is not built"
)

MANY = " %s" * 5000  # past the engine's occurrences of one text


def page(body: str) -> bytes:
    return (
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'><title>T %s</title>"
        f"<meta name=description content='about {{0}}'></head><body>{body}</body></html>"
    ).encode()


def outcome(items) -> list:
    out: list = []
    try:
        for key, data in items:
            out.append((key, repr(data)))
    except ValueError as error:
        out.append((type(error), str(error)))
    return out


def projection_step(source, **options) -> list:
    """The walk's raw units through the projection step, as the reader projected them
    before its compiled walk did."""
    reader = extraction.HtmlExtractor(source)
    return outcome(
        projection.project_items(
            reader._extract(),
            include_tags=options.get("include_tags", False),
            tag_syntax=TagSyntax.NATIVE,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
            runtime_placeholders=options.get("runtime_placeholders", True),
            inline_placeholders=options.get("inline_placeholders", True),
            placeholder_syntaxes=options.get("placeholder_syntaxes"),
            source_path=source if isinstance(source, str) else None,
        )
    )


def projected_by_the_walk(source) -> int:
    """The units the compiled walk projected, each with the count of its codes."""
    projected = 0
    for item in extraction.HtmlExtractor(source)._extract((True, True, None)):
        if len(item) == 3:
            tags = item[1].tags
            assert item[2] == (0 if tags is None else len(tags.source_tag_map))
            projected += 1
    return projected


BODIES = [
    # containers read in runs, blocks with codes, image text
    "<div class='s'>run %d <b>b</b><h2>T {name}<a href='#t'>\u00b6</a></h2> run two"
    " <p>Print %s and {0} <em>now</em></p><p><img src=i alt='Pic %s'> after</p></div>",
    "<ul><li>$HOME <code>%(x)s</code> items <ul><li>nested {{var}}</li></ul></li></ul>",
    "<table><tr><td>{0} cell <span>%1$s</span></td><td>plain</td></tr></table>",
    "<div><section><p>a %s</p>mid {0}<p>b <i>{1}</i></p></section> tail %d</div>",
    # body's own runs and blocks beside taken elements
    "text of body %s <b>b</b><div>div {0} <p>p</p></div> more <span>s %d</span>",
]
OPTIONS = [
    {},
    {"runtime_placeholders": False},
    {"inline_placeholders": False},
    {"placeholder_syntaxes": ["printf"]},
    {"placeholder_syntaxes": ("python-brace", "printf")},
]


@pytest.mark.parametrize("options", OPTIONS, ids=repr)
@pytest.mark.parametrize("body", BODIES)
def test_the_walks_projection_is_the_projection_steps(body, options):
    data = page(body)
    assert projected_by_the_walk(io.BytesIO(data))
    read = outcome(extraction.HtmlExtractor(io.BytesIO(data)).extract(**options))
    assert read == projection_step(io.BytesIO(data), **options)


@pytest.mark.parametrize("bound", [3, 6, 9])
def test_elements_taken_inside_one_past_the_event_bound(monkeypatch, bound):
    # The outer element's first events are walked by the reader; the elements inside it
    # that start after them are taken, and their units wait for the outer one's end.
    monkeypatch.setattr(extraction, "_SUBTREE_EVENTS", bound)
    marked = 0
    for body in BODIES:
        data = page(f"<blockquote>{body}{body}</blockquote><div>{body}</div>")
        marked += projected_by_the_walk(io.BytesIO(data))
        read = outcome(extraction.HtmlExtractor(io.BytesIO(data)).extract())
        assert read == projection_step(io.BytesIO(data))
    assert marked


@pytest.mark.parametrize(
    "body",
    [
        f"<div><p>first {{0}}</p><p>{MANY}</p><p>after</p></div><p>later</p>",
        f"<div>run <b>b</b> {MANY}<p>block</p> tail</div>",
        f"<section><div>r1 <p>a</p> r2<div><h2>x</h2><p><b>{MANY}</b></p></div></div></section>",
        f"<div><p>x<img alt='{MANY}'>y</p></div>",
        "<div><p>" + "<b>x</b>" * 3000 + "</p></div>",
    ],
    ids=["block", "run", "nested", "image", "codes"],
)
def test_a_unit_the_engine_refuses_fails_after_the_same_units(tmp_path, body):
    path = tmp_path / "page.html"
    path.write_bytes(page(body))
    read = outcome(extraction.HtmlExtractor(str(path)).extract())
    assert read == projection_step(str(path))
    assert read[-1][0] is ValueError and str(path) in read[-1][1]


@pytest.mark.parametrize("limit", [0, 1, 4, 9, 30])
def test_the_budget_stops_at_the_same_unit(monkeypatch, limit):
    data = page("".join(BODIES))
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=limit: limit)
    read = outcome(extraction.HtmlExtractor(io.BytesIO(data)).extract())
    assert read == projection_step(io.BytesIO(data))
    assert read[-1][0] is ValueError


def test_projected_units_keep_their_mark_through_the_spools_database(monkeypatch):
    inner = "".join(f"<p>unit {n} %s <b>{{{n}}}</b></p>" for n in range(40))
    data = page(f"<blockquote>{inner} tail</blockquote>")
    stored = []
    insert = extraction._HtmlPendingSpool._insert

    def counted(spool, ordinal, category, item):
        stored.append(len(item))
        insert(spool, ordinal, category, item)

    monkeypatch.setattr(extraction, "_SUBTREE_EVENTS", 6)
    held = projected_by_the_walk(io.BytesIO(data))
    monkeypatch.setattr(extraction, "_HELD_UNITS", 3)
    monkeypatch.setattr(extraction._HtmlPendingSpool, "_insert", counted)
    assert projected_by_the_walk(io.BytesIO(data)) == held == stored.count(3)
    read = outcome(extraction.HtmlExtractor(io.BytesIO(data)).extract())
    assert read == projection_step(io.BytesIO(data))


def test_path_stream_and_async_reads_agree(tmp_path):
    path = tmp_path / "page.html"
    path.write_bytes(page("".join(BODIES)))
    read = outcome(extraction.HtmlExtractor(str(path)).extract())
    assert read == projection_step(str(path))

    async def drained():
        return [
            (key, repr(data))
            async for key, data in extraction.HtmlExtractor(str(path)).extract_async()
        ]

    assert asyncio.run(drained()) == read
    streamed = outcome(extraction.HtmlExtractor(io.BytesIO(path.read_bytes())).extract())
    assert streamed == projection_step(io.BytesIO(path.read_bytes()))


def test_tags_rendered_or_nothing_projected_is_the_projection_steps_road():
    data = page("".join(BODIES))
    for options in (
        {"include_tags": True},
        {"runtime_placeholders": False, "inline_placeholders": False},
    ):
        read = outcome(extraction.HtmlExtractor(io.BytesIO(data)).extract(**options))
        assert read == projection_step(io.BytesIO(data), **options)


def test_options_the_engine_refuses_hand_the_events_back():
    walk = extraction._loaded_block_walk()
    reader = extraction.HtmlExtractor(io.BytesIO(page("<div><p>a %s</p></div>")))
    events = extraction.iterparse_html(reader.filepath)
    for event, element in events:
        if event == "start" and element.tag == "div":
            break
    answer = walk[2](walk[1](), events, element, 4, 5, True, 100, True, True, True, ["nonesuch"])
    assert answer == []
    # Taken with options the engine takes, the same events give the projected units.
    answer = walk[2](walk[1](), events, element, 4, 5, True, 100, True, True, True, None)
    assert answer.__class__ is tuple
