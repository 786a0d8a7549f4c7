"""The rewrite's indexer with the compiled walk of a unit element's subtree against its
own event walk.

Where the compiled walk takes an element's events, the indexer must file the same unit
places, ids, kinds, page codes and image codes as its event walk, and the page must be
written back byte for byte the same; where the walk is not sure it hands the events
back and the indexer walks them as they came, errors of the parse included.
"""

from __future__ import annotations

import random
import tempfile
from pathlib import Path

import pytest

from movra import importers
from movra.data.structure import TargetData
from movra.exporters import _html_index as index
from movra.exporters import html as writer
from movra.exporters.html import _HtmlExportSpool, export_html
from movra.parsers.html import extraction
from movra.parsers.tmx.xml_utils import etree
from tests.html.spool_tables import spool_tables
from tests.html.test_subtree_walk import DECLINED, PAGES, TAKEN, Counting, page, random_body

pytestmark = pytest.mark.skipif(
    extraction._native_block is None, reason="the compiled module is not built"
)
WALK = index._loaded_subtree_index()


@pytest.fixture(autouse=True)
def private_temp(monkeypatch, tmp_path):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))


def tables(source: Path) -> list:
    with _HtmlExportSpool(None) as spool:
        found = spool.index_source(source)
        held = spool_tables(spool)
        return [found, held["mappings"], held["block_codes"], held["images"]]


def rewritten(source: Path, output: Path) -> bytes:
    document = importers.import_html(str(source), "en", "de", progress=False)
    for data in document.data.values():
        data.targets["de"] = TargetData("DE " + data.source)
    export_html(document, output, source)
    return output.read_bytes()


def indexed(monkeypatch, source: Path, compiled: bool) -> tuple[list, bytes, Counting]:
    counting = Counting(WALK)
    monkeypatch.setattr(index, "_subtree_index", counting if compiled else None)
    try:
        found = tables(source)
    except ValueError as error:
        found = [type(error), str(error)]
    written = rewritten(source, source.with_suffix(".out.html")) if found[0] is True else b""
    return found, written, counting


def check_same(monkeypatch, tmp_path: Path, html: bytes) -> Counting:
    source = tmp_path / "src.html"
    source.write_bytes(html)
    compiled = indexed(monkeypatch, source, True)
    assert compiled[:2] == indexed(monkeypatch, source, False)[:2]
    return compiled[2]


MANY_A = " ".join(f"a{n}='{n}'" for n in range(20))
MANY_B = " ".join(f"b{n}=v" for n in range(18))
INDEXED = [
    # image codes of blocks and runs, with and without units of their own
    "<p>a <img src=i alt='one'> b <a href='#'><img alt='two'><img alt=' '></a> c</p>",
    "<div>run <img alt='in run'> x<p>p <img alt='in p'></p> tail <b><img alt='b'></b></div>",
    "<li>a <p>x <img alt='e'></p> <img alt='after'> end</li>",
    "<p>a <br><img alt='after break'> <input><wbr> z</p>",
    # every waiting unit leaves where all open unit elements are read in runs, some with none
    "<div>a<div>b<p></p>c<div><p> </p></div></div>d<p>z</p></div>",
    "<div><div>a<p>x <img alt='e'></p><li>l<div>in li<p>q</p></div>m</li>b</div>c<p>z</p></div>",
    "<section>s <div>d <h2></h2> <p>p</p></div> <div><div><p>q</p></div></div> t</section>",
    # page codes marshalled by the compiled walk: names and values past ASCII, no
    # attributes, a repeated name, and more attributes than a short scan takes
    "<p>x <a href='#é' title='日本'>a</a> <b>b</b> <span c=1 c=2 d=3>s</span> y</p>",
    f"<p>x <span {MANY_A} a0='again'>s</span> <img alt='i' {MANY_B}></p>",
    # codes around no text but white space, or around text the unit leaves out: no unit
    "<p> <b> </b> \u00a0</p><p><video>only</video> <i>\u2003</i><br></p>",
    "<div><span> </span><p>x</p> <b></b> <img alt='i'> </div><li><b>\u3000</b><ul><li>y</li></ul></li>",
    # kinds: text alone, text beside other elements, codes
    "<p>Text<video>x</video></p><p>Text</p><div><span>x</span></div><div><pre>x</pre></div>",
    "<td>A<span>b</span><div>c</div> d</td><td><table><tr><td>in</td></tr></table></td>",
]


@pytest.mark.parametrize("body", TAKEN + INDEXED)
def test_taken_elements_are_indexed_as_the_event_walk_indexes_them(monkeypatch, tmp_path, body):
    counting = check_same(monkeypatch, tmp_path, page(body))
    assert counting.taken and not counting.declined


@pytest.mark.parametrize("body", DECLINED)
def test_declined_elements_are_indexed_by_the_event_walk(monkeypatch, tmp_path, body):
    assert check_same(monkeypatch, tmp_path, page(body)).declined


@pytest.mark.parametrize(
    "html",
    [
        # outside the compiled walk: head, body's runs and the units inside them
        page(
            "text <b>b</b> <div>div <p>p</p></div> more <span><div>in a run</div></span>",
            head="<title>T <b>x</b></title><meta name=description content=d>",
        ),
        page("<span>run <p>in body's run</p> tail</span> after <img alt='i'><div>d <p>q</p></div>"),
        # no head or body in the page
        (TAKEN[0] + TAKEN[8] + INDEXED[1]).encode(),
    ],
)
@pytest.mark.parametrize("direct", [True, False])
def test_units_around_taken_elements_keep_their_places(monkeypatch, tmp_path, html, direct):
    monkeypatch.setattr(index, "_DIRECT_EMISSION", direct)
    assert check_same(monkeypatch, tmp_path, html).taken


def test_an_element_past_the_event_bound_is_indexed_by_the_event_walk(monkeypatch, tmp_path):
    body = "".join(TAKEN + INDEXED)
    monkeypatch.setattr(index, "_SUBTREE_EVENTS", 5)
    counting = check_same(monkeypatch, tmp_path, page(f"<div>{body}</div><p>small <b>b</b></p>"))
    assert counting.taken and counting.declined


@pytest.mark.parametrize("seed", range(6))
def test_generated_pages(monkeypatch, tmp_path, seed):
    rnd = random.Random(seed)
    taken = 0
    for _ in range(30):
        taken += check_same(monkeypatch, tmp_path, page(random_body(rnd))).taken
    assert taken


@pytest.mark.parametrize("name", sorted(path.name for path in PAGES.glob("*.html")))
def test_real_pages(monkeypatch, tmp_path, name):
    assert check_same(monkeypatch, tmp_path, (PAGES / name).read_bytes()).taken


def test_a_long_page_parsed_in_pieces(monkeypatch, tmp_path):
    bodies = TAKEN + INDEXED
    body = "".join(f"<div id=s{n}>{bodies[n % len(bodies)]}</div>\n" for n in range(3000))
    assert check_same(monkeypatch, tmp_path, page(body)).taken > 1000


@pytest.mark.parametrize("batch", [1, 3])
def test_rows_written_in_small_batches_fill_the_same_tables(monkeypatch, tmp_path, batch):
    # Waiting units spill into their table and every kind of row is written mid-walk.
    bodies = TAKEN + INDEXED
    source = tmp_path / "src.html"
    body = "".join(f"<div id=s{n}>{bodies[n % len(bodies)]}</div>\n" for n in range(60))
    source.write_bytes(page(body + "loose <img alt='x'> text"))
    whole = tables(source), rewritten(source, tmp_path / "whole.html")
    monkeypatch.setattr(writer, "_BATCH_ROWS", batch)
    assert (tables(source), rewritten(source, tmp_path / "small.html")) == whole


def test_units_numbered_by_the_walk_fill_the_tables_the_spool_fills(monkeypatch, tmp_path):
    # With nothing waiting, the walk numbers an outermost element's units itself; handed
    # back unnumbered, the spool numbers them: the same rows either way.
    bodies = TAKEN + INDEXED
    source = tmp_path / "src.html"
    body = "".join(f"<div id=s{n}>{bodies[n % len(bodies)]}</div>\n" for n in range(90))
    source.write_bytes(page("<b>lead</b> " + body + "<span>run <p>p</p></span> z"))
    numbered = Counting(WALK)
    monkeypatch.setattr(index, "_subtree_index", numbered)
    expected = tables(source)
    calls = []

    def unnumbered(*args):
        calls.append(args[6])
        return WALK(*args[:6])

    monkeypatch.setattr(index, "_subtree_index", unnumbered)
    assert tables(source) == expected
    assert numbered.taken > 80 and sum(number is not None for number in calls) > 80


def test_a_parse_error_inside_a_unit_element_is_raised_after_its_events(monkeypatch, tmp_path):
    # The error ends the events the compiled walk pulled: the indexer walks them, then
    # raises it, as it does without the walk.
    source = tmp_path / "src.html"
    source.write_bytes(page("<div><p>a</p><p>b</p></div>"))
    real = index.iterparse_html

    def failing(reader):
        events = real(reader)
        for number, event in enumerate(events):
            if number == 10:  # inside the div
                raise OSError("the disk went away")
            yield event

    monkeypatch.setattr(index, "iterparse_html", failing)
    found = []
    for compiled in (True, False):
        counting = Counting(WALK)
        monkeypatch.setattr(index, "_subtree_index", counting if compiled else None)
        with _HtmlExportSpool(None) as spool:
            with pytest.raises(OSError, match="went away"):
                spool.index_source(source)
            spool._flush()
            found.append(spool_tables(spool)["mappings"])
        if compiled:
            assert counting.declined == 1
    assert found[0] == found[1]


def test_arguments_it_does_not_take_hand_back_no_events():
    walk = WALK
    walker = extraction._loaded_block_walk()[1]()
    events = iter([("end", object())])
    assert walk(walker, events, object(), 1, True, 10) == []
    assert next(events)[0] == "end"  # nothing was pulled
    element = etree.HTML("<p>x</p>").find(".//p")
    for number in ("1", 1.0, -1, 2**61):
        events = iter([("end", element)])
        assert walk(walker, events, element, 1, True, 10, number) == []
        assert next(events)[0] == "end"
