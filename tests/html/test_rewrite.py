"""The source-preserving rewrite: indexer, spool, serializer, changed sources, cancellation."""

from __future__ import annotations

import asyncio
import gc
import io
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra import importers
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.exporters import _html_index as index
from movra.exporters import _html_serializer as serializer_module
from movra.exporters import html as writer
from movra.exporters._html_index import (
    _KIND_BLOCK_DIRECT,
    _KIND_BLOCK_INLINE,
    _KIND_BLOCK_TEXT,
    _KIND_IMAGE,
    _KIND_META,
)
from movra.exporters.html import (
    _HtmlExportSpool,
    export_html,
    export_html_async,
)
from movra.io import spool as spool_module
from movra.io.atomic import AsyncExportCancelled
from movra.parsers.html.extraction import HtmlExtractor
from movra.parsers.tmx.xml_utils import html_feed_parser, iterparse_html
from tests.html.spool_tables import spool_tables

LIMIT = 10.0

WORKED = (
    b'<html><head><title>T</title><meta name="description" content="D"></head>'
    b'<body><ul><li>Item<p>Para</p>tail</li></ul><img alt="Logo"></body></html>'
)


@pytest.fixture(autouse=True)
def private_temp(monkeypatch, tmp_path):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def spools(root: Path) -> list[str]:
    return [p.name for p in root.iterdir() if p.name.startswith("movra-html-")]


def indexed(tmp_path: Path, html: bytes) -> tuple[bool, list[tuple]]:
    source = tmp_path / "src.html"
    source.write_bytes(html)
    with _HtmlExportSpool(None) as spool:
        found = spool.index_source(source)
        held = spool_tables(spool)
        assert held["pending"] == []
    return found, held["mappings"]


def reader_ids(html: bytes) -> list[str]:
    return [key for key, _ in HtmlExtractor(io.BytesIO(html))._extract()]


def test_the_worked_example(tmp_path):
    found, rows = indexed(tmp_path, WORKED)
    assert found
    assert rows == [
        (3, "html:title:1", _KIND_BLOCK_TEXT, "title"),
        (4, "html:meta.description:0", _KIND_META, "meta"),
        (7, "html:li:2", _KIND_BLOCK_DIRECT, "li"),
        (8, "html:p:3", _KIND_BLOCK_TEXT, "p"),
        (9, "html:img.alt:4", _KIND_IMAGE, "img"),
    ]


PAGES = [
    WORKED,
    b"<p>Hello <b>world</b>!</p><p>Text<video>x</video></p><td></td><p>after</p>",
    b"<ul><li>a<ul><li>b<img alt='i'></li></ul></li></ul><img alt='o'><p><img alt='in'>t</p>",
    b"<body><p>no head</p></body>",
    b"<title>T</title><p>neither head end nor body start</p>",
    b'<head><meta name="keywords" content="k"><img alt="h"><title>T</title></head><body>'
    b'<meta name="description" content="body"><dl><dt>t</dt><dd>d<p>in</p></dd></dl></body>',
    b"<table><caption>C</caption><tr><th>h</th><td>A<span>b</span><div>c</div> d</td></tr></table>",
    # Runs of text beside blocks, in containers and in body, with images among their codes.
    b"<body>Loose <img alt='a'> x<div>A<div>B<p>x</p>C <img alt='b'></div>D</div>tail</body>",
    b"<body><span>a<div>in span</div>b</span><p>q</p> z<label>L</label> <img alt='c'> w</body>",
    b"<body><img alt='lone'><div><img alt='d'><p>p</p><label>n</label>t</div></body>",
    # Units inside wrappers leave as soon as the units before them are known.
    b"<div><div>a<p>x <img alt='e'></p><li>l<div>in li<p>q</p></div>m</li>b</div>c<p>z</p></div>",
]


@pytest.mark.parametrize("page", PAGES)
def test_the_indexer_numbers_units_as_the_reader_does(tmp_path, monkeypatch, page):
    ids = [
        row[1]
        for row in sorted(indexed(tmp_path, page)[1], key=lambda r: int(r[1].rsplit(":", 1)[1]))
    ]
    assert ids == reader_ids(page)
    monkeypatch.setattr(index, "_DIRECT_EMISSION", False)
    assert indexed(tmp_path, page)[1] == indexed(tmp_path, page)[1]
    slow = indexed(tmp_path, page)[1]
    monkeypatch.setattr(index, "_DIRECT_EMISSION", True)
    assert indexed(tmp_path, page)[1] == slow


@pytest.mark.parametrize(
    ("html", "rows"),
    [
        (b"<p>Hello <b>world</b>!</p>", [(3, "html:p:0", _KIND_BLOCK_INLINE, "p")]),
        (b"<p>Text<video>x</video></p>", [(3, "html:p:0", _KIND_BLOCK_DIRECT, "p")]),
        (b"<p>Text</p>", [(3, "html:p:0", _KIND_BLOCK_TEXT, "p")]),
        (b"<div><span>x</span></div>", [(3, "html:div:0", _KIND_BLOCK_INLINE, "div")]),
        (b"<div><pre>x = 1</pre></div>", []),
    ],
)
def test_block_kinds(tmp_path, html, rows):
    assert indexed(tmp_path, html) == (True, rows)


def test_an_empty_source_has_no_element(tmp_path):
    assert indexed(tmp_path, b"") == (False, [])


@pytest.fixture(params=["held", "spilled"])
def budget(request, monkeypatch):
    """The spool's rows held in memory, or all of them in its database."""
    if request.param == "spilled":
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    return request.param


def test_pending_emission_order_and_ids(tmp_path, budget):
    with _HtmlExportSpool(None) as spool:
        spool.record_pending(3, "html:title", _KIND_BLOCK_TEXT, "title", head_category=1)
        spool.record_pending(4, "html:meta.description", _KIND_META, "meta", head_category=0)
        spool.emit_head()
        for ordinal in (9, 7, 8):
            spool.record_pending(ordinal, "html:li", _KIND_BLOCK_TEXT, "li", owner=6)
        spool.record_pending(10, "html:p", _KIND_BLOCK_TEXT, "p", head_category=1)
        spool.emit_owner(6)
        spool.emit_owner(99)
        assert spool._unit_index == 5
        spool._flush()
        spool._store_pending()
        held = spool_tables(spool)
        rows, left = held["mappings"], held["pending"]
    assert rows == [
        (3, "html:title:1", _KIND_BLOCK_TEXT, "title"),
        (4, "html:meta.description:0", _KIND_META, "meta"),
        (7, "html:li:2", _KIND_BLOCK_TEXT, "li"),
        (8, "html:li:3", _KIND_BLOCK_TEXT, "li"),
        (9, "html:li:4", _KIND_BLOCK_TEXT, "li"),
    ]
    assert left == [10]


def test_stored_translations(tmp_path, budget):
    tagged = Tags(target_tag_map={"t0": TieData(id="t0", type=TieType.B_OPEN)})
    units = [
        ("html:p:3", Data(source="a", target="Bonjour")),
        ("html:p:3", Data(source="a")),
        ("html:p:4", Data(source="b", target="")),
        ("html:p:5", Data(source="c", target="C", tags=tagged)),
        ("html:p:6", Data(source="d", targets={"de": TargetData("D")})),
    ]
    document = StreamingStructure(source_locale="en", target_locale="de", items=iter(units))
    with _HtmlExportSpool(None) as spool:
        spool.add_units(document)
        rows = spool_tables(spool)["replacements"]
        connection = spool._connection
        assert (connection is None) == (budget == "held")
        if connection is not None:
            assert (
                connection.execute("PRAGMA max_page_count").fetchone()[0]
                * int(connection.execute("PRAGMA page_size").fetchone()[0])
                == 4294967296
            )
    assert rows == [
        ("html:p:4", "", None, 0),
        ("html:p:5", "C", None, 0),
        ("html:p:6", "D", None, 0),
    ]


@pytest.mark.parametrize(
    "count", [writer._ROWS_PER_STATEMENT - 1, 2 * writer._ROWS_PER_STATEMENT + 3]
)
def test_translations_filed_again_or_removed_within_one_statement(count, budget):
    # Units are filed again, removed, and filed after their removal, near enough that
    # both filings fall into one statement of many rows: the last one wins.
    units = []
    for n in range(count):
        key = f"html:p:{n % 23}"
        units.append((key, Data(source="s", target=None if n % 97 == 3 else f"T{n}")))
    document = StreamingStructure(source_locale="en", target_locale="de", items=iter(units))
    expected = {}
    for key, data in units:
        if data.target is None:
            expected.pop(key, None)
        else:
            expected[key] = (key, data.target, None, 0)
    with _HtmlExportSpool(None) as spool:
        spool.add_units(document)
        rows = spool_tables(spool)["replacements"]
    assert rows == sorted(expected.values())


def spill_page(tmp_path: Path) -> Path:
    from tests.html.test_subtree_index import INDEXED
    from tests.html.test_subtree_walk import TAKEN, page

    bodies = TAKEN + INDEXED
    body = "".join(f"<div id=s{n}>{bodies[n % len(bodies)]}</div>\n" for n in range(150))
    head = "<title>T</title><meta name='description' content='D'><img alt='head image'>"
    source = tmp_path / "spill.html"
    source.write_bytes(page(body + "loose <img alt='x'> <span>run <p>p</p></span> end", head))
    return source


@pytest.mark.parametrize("style", ["kept", "some", "plain"])
def test_held_and_spilled_rows_write_the_same_page(tmp_path, monkeypatch, style):
    # Spilled at the first row, while the page is indexed, while translations are filed,
    # or never: the same bytes, the same warnings.
    from tests.html.test_compiled_serializer import translated

    source = spill_page(tmp_path)
    monkeypatch.setattr(writer, "_BATCH_ROWS", 64)
    spills: list[bool] = []
    held_after_index: list[int] = []
    real_spill, real_index = _HtmlExportSpool._spill, _HtmlExportSpool.index_source

    def spill(self):
        spills.append(self._indexed)
        real_spill(self)

    def index_source(self, path):
        found = real_index(self, path)
        held_after_index.append(self._spool.held)
        return found

    monkeypatch.setattr(_HtmlExportSpool, "_spill", spill)
    monkeypatch.setattr(_HtmlExportSpool, "index_source", index_source)

    def written(budget: int | None) -> tuple[bytes, list[str]]:
        if budget is not None:
            monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
        output = tmp_path / "out.html"
        document = translated(source, style)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            export_html(document, output, source)
        return output.read_bytes(), [str(warning.message) for warning in caught]

    held = written(None)
    assert spills == [] and held[0].count(b"<p") > 150
    indexed_bytes = held_after_index[-1]
    for budget, spilled_indexed in [(0, False), (indexed_bytes // 3, False), (indexed_bytes, True)]:
        spills.clear()
        assert written(budget) == held
        assert spills == [spilled_indexed]
    assert spools(tmp_path / "tmp") == []


def serialize(html: bytes, rows=(), target_locale: str | None = "de-DE") -> str:
    out = io.StringIO()
    serializer = serializer_module._StreamingHtmlSerializer(
        out, iter(rows), cancellation=None, target_locale=target_locale
    )
    parser = html_feed_parser(serializer)
    parser.feed(html)
    parser.close()
    serializer.verify_complete()
    return out.getvalue()


HEAD = '<head><meta charset="utf-8"></head>'


@pytest.mark.parametrize(
    ("html", "expected"),
    [
        (b"<p>x</p>", f'<!DOCTYPE html><html lang="de-DE">{HEAD}<body><p>x</p></body></html>'),
        (
            b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">'
            b'<html lang="en" dir="ltr"><head><title>T</title></head></html>',
            '<!DOCTYPE html><html lang="de-DE" dir="ltr"><head><meta charset="utf-8">'
            "<title>T</title></head></html>",
        ),
        (
            b'<html><head><meta charset="ISO-8859-1"><meta http-equiv=" Content-TYPE " '
            b'CONTENT="text/html; charset=ISO-8859-1"><meta http-equiv="refresh" content="5">'
            b"</head></html>",
            # One declaration of the encoding the page is written in, whatever the source had.
            '<!DOCTYPE html><html lang="de-DE"><head><meta charset="utf-8">'
            '<meta http-equiv="refresh" content="5"></head></html>',
        ),
        (
            b'<html><head><title>T</title><meta id="m" charset="latin1"></head></html>',
            '<!DOCTYPE html><html lang="de-DE"><head><meta charset="utf-8"><title>T</title>'
            '<meta id="m"></head></html>',
        ),
        (
            b"<p>1 &lt; 2 &amp;&amp; 3 &gt; 2</p><script>if (a < b && c) {}</script><style>a>b{}</style>",
            f'<!DOCTYPE html><html lang="de-DE">{HEAD}<body><p>1 &lt; 2 &amp;&amp; 3 &gt; 2</p>'
            "<script>if (a < b && c) {}</script><style>a>b{}</style></body></html>",
        ),
        (
            b'<p title="say &quot;hi&quot; &amp; bye">x</p><br/><img src="a.png" alt="Logo"><input disabled>',
            f'<!DOCTYPE html><html lang="de-DE">{HEAD}<body><p title="say &quot;hi&quot; &amp; bye">'
            'x</p><br><img src="a.png" alt="Logo"><input disabled=""></body></html>',
        ),
        (b"<!--a--b--><!--x--->", "<!--a- -b--><!--x- -->"),
        # Raw text is written as the parser handed it over, never escaped again.
        (
            b"<noframes>a &amp;<b></noframes><body><xmp>a &amp;<b></xmp><iframe>a &amp;<b></iframe>"
            b"<noembed>a &amp;<b></noembed><plaintext>a &amp;<b>",
            '<!DOCTYPE html><html lang="de-DE"><noframes>a &amp;<b></noframes>'
            f"{HEAD}<body><xmp>a &amp;<b></xmp><iframe>a &amp;<b></iframe>"
            "<noembed>a &amp;<b></noembed><plaintext>a &amp;<b></plaintext></body></html>",
        ),
    ],
)
def test_normalisations(html, expected):
    assert serialize(html) == expected


@pytest.mark.parametrize(
    ("target_locale", "html", "start"),
    [
        (None, b'<html lang="en"><p>x</p></html>', '<html lang="en">'),
        ("", b'<html lang="en"><p>x</p></html>', '<html lang="en">'),
        ("fr", b'<html class="c"><p>x</p></html>', '<html class="c" lang="fr">'),
    ],
)
def test_the_lang_attribute(target_locale, html, start):
    assert start in serialize(html, target_locale=target_locale)


def test_processing_instruction_markers_are_broken_up():
    out = io.StringIO()
    serializer = serializer_module._StreamingHtmlSerializer(
        out, iter(()), cancellation=None, target_locale=None
    )
    serializer.pi("x?>y", "a ?> b")
    assert out.getvalue() == "<?x? >y a ? > b?>"


@pytest.mark.parametrize(
    ("html", "rows", "body"),
    [
        (
            b'<p class="c">Hello</p>',
            [(3, _KIND_BLOCK_TEXT, "p", 'Hallo & "Tschüss"', None)],
            '<p class="c">Hallo &amp; &quot;Tschüss&quot;</p>',
        ),
        (
            b"<p>Hello <b>big</b> <video>f</video> world</p>",
            [
                (3, _KIND_BLOCK_INLINE, "p", "x", "Hallo <strong>gross</strong>"),
                (4, 0, "b", None, None),
            ],
            "<p>Hallo <strong>gross</strong><video>f</video></p>",
        ),
        (
            b"<li>Outer<ul><li>Inner</li></ul> tail</li>",
            [
                (3, _KIND_BLOCK_DIRECT, "li", "Aussen", None),
                (5, _KIND_BLOCK_TEXT, "li", "Innen", None),
            ],
            "<li>Aussen<ul><li>Innen</li></ul></li>",
        ),
        (
            b'<img src="a.png" alt="Logo"><img src="b.png">',
            [(3, _KIND_IMAGE, "img", "Signet", None), (4, _KIND_IMAGE, "img", "Neu", None)],
            '<img src="a.png" alt="Signet"><img src="b.png" alt="Neu">',
        ),
        (
            b"<p>Keep <i>me</i><!--c--></p>",
            [(3, _KIND_BLOCK_INLINE, "p", None, None)],
            "<p>Keep <i>me</i><!--c--></p>",
        ),
    ],
)
def test_translations_in_place(html, rows, body):
    text = serialize(html, rows, target_locale=None)
    assert text.endswith(f"<body>{body}</body></html>")


@pytest.mark.parametrize(
    ("html", "rows", "message"),
    [
        (b"<p>x</p>", [(9, _KIND_BLOCK_TEXT, "p", "y", None)], "changed between indexing"),
        (b"<p>x</p>", [(3, _KIND_BLOCK_TEXT, "li", "y", None)], "changed between indexing"),
        (
            b"<p>x</p><p>y</p>",
            [(3, 2, "p", "a", None), (3, 2, "p", "a", None)],
            "changed between",
        ),
        (b"<p>x</p>", [(3, 2, "p")], "invalid mapping row"),
        (b"<p>x</p>", [("3", 2, "p", "a", None)], "invalid mapping row"),
    ],
)
def test_rows_the_second_pass_does_not_meet(html, rows, message):
    with pytest.raises(RuntimeError, match=message):
        serialize(html, rows)


def test_unbalanced_event_streams():
    serializer = serializer_module._StreamingHtmlSerializer(
        io.StringIO(), iter(()), cancellation=None, target_locale=None
    )
    with pytest.raises(RuntimeError, match="^HTML parser returned an unbalanced element stream$"):
        serializer.end("p")
    serializer.start("p", {})
    with pytest.raises(RuntimeError, match="unbalanced"):
        serializer.end("div")
    serializer = serializer_module._StreamingHtmlSerializer(
        io.StringIO(), iter(()), cancellation=None, target_locale=None
    )
    serializer.start("p", {})
    with pytest.raises(RuntimeError, match="unbalanced"):
        serializer.close()


MALFORMED = [
    b"<p>unclosed <b>bold <i>both</p> after",
    b"</p></div>stray ends<p>x",
    b"<table><td>cell<tr>row</table>trailing",
    b"<ul><li>a<li>b</ul><li>orphan",
    b"<p>a<div>block in p</div>b</p>",
    b"<html><body>x</body></html><p>after html</p>",
    b"<head><p>body content in head</p><title>late</title>",
    b'<img src="x" alt="a"<b>broken attribute</b>',
    b"<select><option>1<option>2</select><label>l</label>",
    b"<!-- unclosed comment <p>x</p>",
    b"<p>x<?pi y?>z<![CDATA[c]]>w</p>",
    b"<h1>a<h2>b</h1>c</h2>",
    b"<xmp><p>raw</p></xmp><iframe><b>raw</b></iframe><p>after</p>",
    b"<dl><dt>a<dd>b<dt>c</dl>",
    b"\xef\xbb\xbf<p>bom</p>",
    b"<form><input><p>in form</form></p>",
    b"<a href='x'><p>block in link</p></a>",
    b"<frameset><frame></frameset><noframes><p>nf</p></noframes>",
    b"<math><mi>x</mi></math><svg><circle/></svg>",
    b"text only, no tags at all &amp; more",
    b"<body><body><p>two bodies</p></body></body>",
    b"<p>a\x00b</p>",
    b"<style>p{}</style></head><p>x",
    b"<li>" * 50 + b"deep",
]


class Recorder:
    def __init__(self) -> None:
        self.events: list[tuple[str, str]] = []

    def start(self, tag, attributes):
        self.events.append(("start", tag))

    def end(self, tag):
        self.events.append(("end", tag))

    def data(self, data):
        pass

    def comment(self, text):
        pass

    def doctype(self, *args):
        pass

    def pi(self, *args):
        pass

    def close(self):
        return self.events


def pulled(html: bytes, step: int) -> list[tuple[str, str]]:
    class Chunks:
        def __init__(self) -> None:
            self.at = 0

        def read(self, size=-1):
            chunk = html[self.at : self.at + step]
            self.at += step
            return chunk

    return [(event, element.tag) for event, element in iterparse_html(Chunks())]


def pushed(html: bytes, step: int) -> list[tuple[str, str]]:
    parser = html_feed_parser(Recorder())
    for at in range(0, len(html), step):
        parser.feed(html[at : at + step])
    return parser.close()


@pytest.mark.parametrize("html", MALFORMED)
def test_both_parses_report_the_same_element_events(html):
    expected = pulled(html, 1 << 20)
    for step in (1, 3, 64, 1 << 20):
        assert pulled(html, step) == expected
        assert pushed(html, step) == expected


def rewrite(tmp_path: Path, html: bytes, translate=lambda text: "DE " + text, target_locale="de"):
    source = tmp_path / "src.html"
    source.write_bytes(html)
    document = importers.import_html(str(source), "en", target_locale, progress=False)
    for data in document.data.values():
        data.targets[target_locale] = TargetData(translate(data.source))
    output = tmp_path / "out.html"
    export_html(document, output, source)
    return document, output


_REWRITE = (
    "import sys\n"
    "from movra import importers\n"
    "from movra.data.structure import TargetData\n"
    "from movra.exporters.html import export_html\n"
    "document = importers.import_html(sys.argv[1], 'en', 'de', progress=False)\n"
    "for data in document.data.values():\n"
    "    data.targets['de'] = TargetData('DE ' + data.source)\n"
    "export_html(document, sys.argv[2], sys.argv[1])\n"
)


@pytest.mark.parametrize(
    "page",
    [
        # The stray "<" is text the parser flushes at the end, after the nav has ended.
        "<section><nav></nav>\ntextété<été",
        "<div><p>one</p><section><nav>in</nav>\ntail words<= more <i>x</i></section>",
        "<ul><li>item<div>block</div>\nafter<1</li></ul>",
    ],
)
def test_text_after_a_released_block_is_indexed_whole(tmp_path, page):
    # The indexer releases an ended block while the parser may still add to the text after
    # it; it waits for the next event, so the run is whole and the process survives.
    source = tmp_path / "src.html"
    source.write_bytes(page.encode())
    output = tmp_path / "out.html"
    units = list(HtmlExtractor(str(source)).extract())
    for _ in range(3):
        run = subprocess.run(
            [sys.executable, "-c", _REWRITE, str(source), str(output)],
            capture_output=True,
            text=True,
        )
        assert run.returncode == 0, run.stderr
        back = [data.source for _, data in HtmlExtractor(str(output)).extract()]
        assert back == ["DE " + data.source for _, data in units]


@pytest.mark.parametrize("html", MALFORMED + PAGES)
def test_rewritten_pages_read_back_with_the_same_ids(tmp_path, html):
    document, output = rewrite(tmp_path, html)
    back = importers.import_html(str(output), progress=False)
    assert list(back.data) == list(document.data)
    assert [d.source for d in back.data.values()] == [
        "DE " + d.source for d in document.data.values()
    ]


IMAGES_IN_CODES = (
    b'<p>See <a href="#"><img src="a.png" alt="Logo"></a> and <img alt="Map"> '
    b'<img src="c.png"> <b><img alt="Pin"></b></p>'
)


@pytest.mark.parametrize(
    ("translations", "body"),
    [
        (
            {"html:img.alt:1": "Signet", "html:img.alt:2": "Karte", "html:img.alt:3": "Nadel"},
            '<p>DE See <a href="#"><img src="a.png" alt="Signet"></a> and <img alt="Karte"> '
            '<img src="c.png"> <b><img alt="Nadel"></b></p>',
        ),
        # An image without a translation keeps its alt, and the space before an image at
        # the block's end stays. (A bold code stays b.)
        (
            {"html:img.alt:2": "Karte"},
            '<p>DE See <a href="#"><img src="a.png" alt="Logo"></a> and <img alt="Karte"> '
            '<img src="c.png"> <b><img alt="Pin"></b></p>',
        ),
        (
            {},
            '<p>DE See <a href="#"><img src="a.png" alt="Logo"></a> and <img alt="Map"> '
            '<img src="c.png"> <b><img alt="Pin"></b></p>',
        ),
    ],
)
# No warning either: a unit with all its codes has nothing to warn about.
@pytest.mark.filterwarnings("error")
def test_images_written_by_a_block_translation_get_their_own_alt(tmp_path, translations, body):
    source = tmp_path / "src.html"
    source.write_bytes(IMAGES_IN_CODES)
    document = importers.import_html(str(source), "en", "de", progress=False)
    assert list(document.data) == ["html:p:0", "html:img.alt:1", "html:img.alt:2", "html:img.alt:3"]
    document.data["html:p:0"].targets["de"] = TargetData("DE " + document.data["html:p:0"].source)
    for key, text in translations.items():
        document.data[key].targets["de"] = TargetData(text)
    output = tmp_path / "out.html"
    export_html(document, output, source)
    assert output.read_text(encoding="utf-8").endswith(f"<body>{body}</body></html>")


@pytest.mark.filterwarnings("error")
def test_images_in_codes_on_each_locale_page(tmp_path):
    # Each page's block and image alts are that locale's own translations.
    source = tmp_path / "src.html"
    source.write_bytes(IMAGES_IN_CODES)
    document = importers.import_html(str(source), "en", progress=False)
    block = document.data["html:p:0"]
    for locale in ("de", "fr"):
        block.targets[locale] = TargetData(f"{locale.upper()} {block.source}")
        document.data["html:img.alt:2"].targets[locale] = TargetData(f"Karte-{locale}")
    document.data["html:img.alt:1"].targets["de"] = TargetData("Signet")
    document.target_locales = ("de", "fr")
    export_html(document, tmp_path / "site", source)
    for locale, logo in (("de", "Signet"), ("fr", "Logo")):
        text = (tmp_path / "site" / f"index.{locale}.html").read_text(encoding="utf-8")
        assert text.endswith(
            f'<body><p>{locale.upper()} See <a href="#"><img src="a.png" alt="{logo}"></a> and '
            f'<img alt="Karte-{locale}"> <img src="c.png"> <b><img alt="Pin"></b></p></body></html>'
        )


def test_translations_filed_out_of_order_over_many_lookups(tmp_path):
    # Blocks with codes and images, more than several lookups hold; every unit is
    # streamed in reverse, images before their blocks; some blocks have no translation,
    # some are filed twice and the second wins.
    count = 2 * writer._LOOKUP_ROWS + 7
    source = tmp_path / "src.html"
    source.write_bytes(
        b"".join(b'<p>Para %d <b>bold</b><img alt="Alt %d"></p>' % (n, n) for n in range(count))
    )
    read = importers.import_html(str(source), "en", "de", progress=False)
    items = list(read.data.items())
    assert [key for key, _ in items[:2]] == ["html:p:0", "html:img.alt:1"]
    for number, (key, data) in enumerate(items):
        block = number // 2
        if key.startswith("html:img.alt:") and block % 3:
            data.targets["de"] = TargetData(f"Bild {block}")
        elif key.startswith("html:p:") and block % 5:
            data.targets["de"] = TargetData("DE " + data.source)
    again = [
        (key, Data(source=data.source, extensions=data.extensions, tags=data.tags))
        for key, data in items[::14]
        if key.startswith("html:p:")
    ]
    for key, data in again:
        data.targets["de"] = TargetData("Again " + read.data[key].source)
    document = StreamingStructure(
        source_locale="en", target_locale="de", items=iter(items[::-1] + again)
    )
    output = tmp_path / "out.html"
    export_html(document, output, source)

    filed_again = {int(key.rpartition(":")[2]) // 2 for key, _ in again}
    expected = []
    for n in range(count):
        alt = f"Bild {n}" if n % 3 else f"Alt {n}"
        text = "Again " if n in filed_again else "DE " if n % 5 else ""
        expected.append(f'<p>{text}Para {n} <b>bold</b><img alt="{alt}"></p>')
    assert output.read_text(encoding="utf-8").endswith(f"<body>{''.join(expected)}</body></html>")


@pytest.mark.parametrize(
    ("second", "body"),
    [
        # Filed again without any code: the image's translated alt has no code to go in.
        ("DE plain", "<p>DE plain</p>"),
        # Filed again with its codes: rendered again with the image's translation.
        (None, '<p>Again See <img alt="Signet"> here</p>'),
    ],
)
def test_an_image_block_filed_again_is_written_as_filed_last(tmp_path, second, body):
    source = tmp_path / "src.html"
    source.write_bytes(b'<p>See <img alt="Logo"> here</p>')
    read = importers.import_html(str(source), "en", "de", progress=False)
    (block_key, block), (image_key, image) = read.data.items()
    block.targets["de"] = TargetData("DE " + block.source)
    image.targets["de"] = TargetData("Signet")
    again = Data(source=block.source, extensions=block.extensions, tags=block.tags)
    again.targets["de"] = TargetData(second or "Again " + block.source)
    document = StreamingStructure(
        source_locale="en",
        target_locale="de",
        items=iter([(block_key, block), (image_key, image), (block_key, again)]),
    )
    output = tmp_path / "out.html"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        export_html(document, output, source)
    assert output.read_text(encoding="utf-8").endswith(f"<body>{body}</body></html>")
    assert [str(w.message) for w in caught] == (
        [writer._PLAIN_TRANSLATION.format(unit_id=block_key)] if second else []
    )


def raising_items():
    raise ValueError("the items failed")
    yield  # a generator


@pytest.mark.parametrize(
    ("after", "error"),
    [
        (raising_items(), ValueError),
        (iter([("html:p:2", "not a unit")]), TypeError),
        # A key the spool cannot bind.
        (iter([("html:p:\ud800", Data(source="x", target="y"))]), UnicodeEncodeError),
    ],
)
def test_units_before_a_failing_item_are_filed_first(tmp_path, after, error):
    source = tmp_path / "src.html"
    source.write_bytes(b"<p>Para <b>bold</b></p><p>two</p>")
    read = importers.import_html(str(source), "en", "de", progress=False)
    unit = read.data["html:p:0"]
    unit.targets["de"] = TargetData("plain")

    def items():
        yield "html:p:0", unit
        yield from after

    document = StreamingStructure(source_locale="en", target_locale="de", items=items())
    with pytest.warns(UserWarning, match="holds none of its inline codes"), pytest.raises(error):
        export_html(document, tmp_path / "out.html", source)
    # Units are filed with the collector paused: it runs again once the filing fails.
    assert gc.isenabled()


@pytest.mark.parametrize("enabled", [True, False])
def test_filing_leaves_the_collector_as_found(tmp_path, enabled):
    count = 2 * writer._LOOKUP_ROWS + 3
    source = tmp_path / "src.html"
    source.write_bytes(b"".join(b"<p>Para %d <b>bold</b></p>" % n for n in range(count)))
    read = importers.import_html(str(source), "en", "de", progress=False)
    for data in read.data.values():
        data.targets["de"] = TargetData("DE " + data.source)
    if not enabled:
        gc.disable()
    try:
        export_html(read, tmp_path / "out.html", source)
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
    assert (tmp_path / "out.html").read_text(encoding="utf-8").count("DE Para") == count


@pytest.mark.parametrize(
    ("html", "body"),
    [
        # A block nested in a code's element keeps its unit and translation, inside
        # that element.
        (
            b"<table><tr><td>x <span><p>y</p> z</span></td></tr></table>",
            "<table><tr><td>DE x <span> z<p>DE y</p></span></td></tr></table>",
        ),
        # Content the block's unit leaves out stays on the page, inside its parent.
        (
            b"<ul><li>Item <a href='#'><div>Card <img alt='Pic'></div></a></li></ul>",
            '<ul><li>DE Item<a href="#"><div>DE Card <img alt="DE Pic"></div></a></li></ul>',
        ),
        (
            b"<p>Hello <b>w<video>x</video>!</b></p>",
            "<p>DE Hello <b>w!<video>x</video></b></p>",
        ),
    ],
)
def test_elements_inside_codes_that_are_not_codes(tmp_path, html, body):
    document, output = rewrite(tmp_path, html)
    assert output.read_text(encoding="utf-8").endswith(f"<body>{body}</body></html>")
    back = importers.import_html(str(output), progress=False)
    assert list(back.data) == list(document.data)


def test_without_elements_the_minimal_page_is_written(tmp_path):
    source = tmp_path / "empty.html"
    source.write_bytes(b"")
    document = BaseStructure(
        source_locale="en", target_locale="de", data={"html:p:0": Data(source="x", target="y")}
    )
    export_html(document, tmp_path / "a.html", source)
    export_html(document, tmp_path / "b.html")
    assert (tmp_path / "a.html").read_bytes() == (tmp_path / "b.html").read_bytes()


def test_untranslated_units_keep_their_content(tmp_path):
    html = b'<html lang="en"><body><p>One <b>b</b></p><p>Two</p></body></html>'
    document, output = rewrite(tmp_path, html, translate=lambda text: text)
    for data in document.data.values():
        data.targets.clear()
    export_html(document, output, tmp_path / "src.html")
    assert output.read_text(encoding="utf-8") == (
        '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"></head>'
        "<body><p>One <b>b</b></p><p>Two</p></body></html>"
    )


def test_the_page_as_its_events_give_it_and_codes_as_its_tree_holds_them(tmp_path):
    # The serializer writes the parser's events: a bare boolean attribute is empty and the
    # white space after the page's end stays. A block's codes are the elements of the
    # reader's tree, where the same bare attribute holds its own name.
    html = (
        b'<html><head><script src="a.js" defer></script></head><body>'
        b'<p>Tick <input type="checkbox" checked> done</p><input checked></body></html>\n'
    )
    source = tmp_path / "src.html"
    source.write_bytes(html)
    document = importers.import_html(str(source), "en", "de", progress=False)
    for data in document.data.values():
        tags = data.tags
        assert tags is not None
        data.targets["de"] = TargetData(
            "DE " + data.source,
            tags=TargetTags(
                tag_map=dict(tags.source_tag_map), parts=[TextPart("DE "), *tags.source_parts]
            ),
        )
    output = tmp_path / "out.html"
    export_html(document, output, source)
    assert output.read_text(encoding="utf-8") == (
        '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8">'
        '<script src="a.js" defer=""></script></head><body>'
        '<p>DE Tick <input type="checkbox" checked="checked"> done</p>'
        '<input checked=""></body></html>\n'
    )


# ---------------------------------------------------------------------------
# A source that changes during the export


def rewrite_in_place(source: Path) -> None:
    data = source.read_bytes()
    os.utime(source, ns=(1, 1))
    source.write_bytes(data)


def new_inode(source: Path) -> None:
    status = source.stat()
    copy = source.with_suffix(".copy")
    shutil.copy2(source, copy)
    os.utime(copy, ns=(status.st_atime_ns, status.st_mtime_ns))
    os.replace(copy, source)


def chmod(source: Path) -> None:
    source.chmod(0o600 if source.stat().st_mode & 0o077 else 0o644)


@pytest.mark.parametrize("change", [rewrite_in_place, new_inode, chmod])
@pytest.mark.parametrize("stage", ["index_source", "write_document"])
def test_a_changed_source_leaves_the_output_untouched(
    tmp_path, private_temp, monkeypatch, change, stage
):
    source = tmp_path / "src.html"
    source.write_bytes(b"<p>Hello</p><p>Bye</p>")
    output = tmp_path / "out.html"
    output.write_text("old", encoding="utf-8")
    document = importers.import_html(str(source), "en", "de", progress=False)
    real = getattr(_HtmlExportSpool, stage)

    def changing(self, *args, **kwargs):
        result = real(self, *args, **kwargs)
        change(source)
        return result

    monkeypatch.setattr(_HtmlExportSpool, stage, changing)
    with pytest.raises(RuntimeError, match="^source HTML changed while it was being exported$"):
        export_html(document, output, source)
    assert output.read_text(encoding="utf-8") == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.html", "src.html", "tmp"]
    assert spools(private_temp) == []


def test_a_source_that_differs_between_the_passes(tmp_path, monkeypatch):
    source = tmp_path / "src.html"
    source.write_bytes(b"<p>Hello</p><p>Bye</p>")
    document = importers.import_html(str(source), "en", "de", progress=False)
    real_open = open

    def swapped(path, mode="r", *args, **kwargs):
        if mode == "rb" and Path(path) == source and swapped.calls:
            return io.BytesIO(b"<div><p>Hello</p></div>")
        swapped.calls += 1
        return real_open(path, mode, *args, **kwargs)

    swapped.calls = 0
    monkeypatch.setattr("builtins.open", swapped)
    with pytest.raises(
        RuntimeError, match="^HTML source changed between indexing and serialization$"
    ):
        export_html(document, tmp_path / "out.html", source)
    monkeypatch.undo()
    assert not (tmp_path / "out.html").exists()


# ---------------------------------------------------------------------------
# Cancellation


class CountingFlag:
    """Set from its `trip`-th question on; counts how often it was asked."""

    def __init__(self, trip: int | None) -> None:
        self.trip = trip
        self.asked = 0

    def is_set(self) -> bool:
        self.asked += 1
        return self.trip is not None and self.asked >= self.trip


def test_cancellation_at_every_polling_point(tmp_path, private_temp):
    source = tmp_path / "src.html"
    source.write_bytes(
        b'<html><head><title>T</title></head><body><p>a <b>b</b></p><img alt="i"></body></html>'
    )
    document = importers.import_html(str(source), "en", "de", progress=False)
    for data in document.data.values():
        data.targets["de"] = TargetData("X")
    output = tmp_path / "out.html"
    output.write_text("old", encoding="utf-8")
    counter = CountingFlag(None)
    writer._export_html(
        document, tmp_path / "ref.html", source, resolve_placeholders=True, cancellation=counter
    )
    assert counter.asked > 20
    for trip in range(1, counter.asked + 1):
        with pytest.raises(AsyncExportCancelled):
            writer._export_html(
                document, output, source, resolve_placeholders=True, cancellation=CountingFlag(trip)
            )
        assert output.read_text(encoding="utf-8") == "old", trip
        assert sorted(p.name for p in tmp_path.iterdir()) == [
            "out.html",
            "ref.html",
            "src.html",
            "tmp",
        ]
        assert spools(private_temp) == [], trip


@pytest.mark.asyncio
async def test_cancelling_the_async_rewrite_while_it_serializes(
    tmp_path, private_temp, monkeypatch
):
    source = tmp_path / "src.html"
    source.write_bytes(b"<p>a</p><p>b</p>")
    document = importers.import_html(str(source), "en", "de", progress=False)
    loop = asyncio.get_running_loop()
    started = asyncio.Event()
    real_start = serializer_module._StreamingHtmlSerializer.start

    def waiting_start(self, tag, attributes):
        if tag == "p":
            loop.call_soon_threadsafe(started.set)
            assert self._cancellation.wait(LIMIT)
        real_start(self, tag, attributes)

    monkeypatch.setattr(serializer_module._StreamingHtmlSerializer, "start", waiting_start)
    task = asyncio.ensure_future(export_html_async(document, tmp_path / "out.html", source))
    async with asyncio.timeout(LIMIT):
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert sorted(p.name for p in tmp_path.iterdir()) == ["src.html", "tmp"]
    assert spools(private_temp) == []


def test_a_parse_error_after_elements_propagates(tmp_path, monkeypatch):
    source = tmp_path / "src.html"
    source.write_bytes(b"<p>x</p>")

    def failing(reader):
        yield "start", etree.Element("p")
        raise etree.XMLSyntaxError("broken", 0, 1, 1)

    monkeypatch.setattr(index, "iterparse_html", failing)
    with _HtmlExportSpool(None) as spool, pytest.raises(etree.XMLSyntaxError):
        spool.index_source(source)


def test_one_rewritten_page_per_locale(tmp_path):
    source = tmp_path / "src.html"
    source.write_bytes(b'<html lang="en"><body><p>Hello</p><p>Bye</p></body></html>')
    document = importers.import_html(str(source), "en", progress=False)
    for data in document.data.values():
        data.targets["de"] = TargetData("DE " + data.source)
        data.targets["fr"] = TargetData("FR " + data.source)
    document.target_locales = ("de", "fr")
    export_html(document, tmp_path / "site", source)
    for locale in ("de", "fr"):
        text = (tmp_path / "site" / f"index.{locale}.html").read_text(encoding="utf-8")
        assert text == (
            f'<!DOCTYPE html><html lang="{locale}"><head><meta charset="utf-8"></head><body>'
            f"<p>{locale.upper()} Hello</p><p>{locale.upper()} Bye</p></body></html>"
        )


def _tie(ref, kind, **fields):
    return TieData(id=ref, type=kind, **fields)


_LINK = _tie("t0", TieType.A_OPEN, attributes={"href": "/a"}, pair_id="pair0", original_name="a")
_LINK_END = _tie("t1", TieType.A_CLOSE, pair_id="pair0", original_name="a", position=1, order=1)
_IMAGE = _tie("t2", TieType.IMG, attributes={"alt": "Icon", "src": "i.png"}, original_name="img")


@pytest.mark.parametrize(
    ("source", "target", "tags"),
    [
        ("Plain", "Schlicht", None),
        ("Plain", None, Tags()),
        (
            "Go {MOVRA_P1}",
            "Los {MOVRA_P1}",
            Tags(
                source_tag_map={"t2": _IMAGE},
                source_parts=[TextPart("Go "), CodePart("t2")],
            ),
        ),
        (
            "Read the docs",
            "Lies die Doku",
            Tags(
                source_tag_map={"t0": _LINK, "t1": _LINK_END, "t2": _IMAGE},
                source_parts=[
                    TextPart("Read "),
                    CodePart("t0"),
                    TextPart("the docs"),
                    CodePart("t1"),
                    CodePart("t2"),
                ],
                target_tag_map={
                    "t1": _LINK_END,
                    "t0": _tie(
                        "t0",
                        TieType.A_OPEN,
                        attributes={"href": "/b"},
                        attribute_data="x=1",
                        pair_id="pair0",
                        original_name="a",
                        original_text='<a href="/b">',
                    ),
                    "t2": _IMAGE,
                },
                target_parts=[
                    CodePart("t2"),
                    TextPart("Lies "),
                    CodePart("t0"),
                    TextPart("die Doku"),
                    CodePart("t1"),
                ],
            ),
        ),
    ],
    ids=["no-tags", "empty-tags", "source-codes", "both-sides"],
)
def test_kept_blocks_come_back_as_a_pickled_unit_does(source, target, tags):
    import pickle

    kept = writer._kept_unit(writer._kept_payload(source, target, tags))
    pickled = pickle.loads(pickle.dumps(Data(source=source, target=target, tags=tags)))
    assert kept == pickled
    assert [type(part) for part in (kept.tags.source_parts if kept.tags else [])] == [
        type(part) for part in (tags.source_parts if tags else [])
    ]


def _read_translated(source: Path, streamed: bool) -> Any:
    if streamed:
        document = importers.stream_html(str(source), "en", "de")
        items = ((key, _translated_de(data)) for key, data in document.items)
        return StreamingStructure(source_locale="en", target_locale="de", items=items)
    document = importers.import_html(str(source), "en", "de", progress=False)
    for data in document.data.values():
        _translated_de(data)
    return document


def _translated_de(data: Data) -> Data:
    data.targets["de"] = TargetData("DE " + data.source)
    return data


def _replaced(source: Path, data: bytes) -> None:
    changed = source.with_suffix(".new")
    changed.write_bytes(data)
    os.replace(changed, source)


def _mapped_over(source: Path, data: bytes) -> None:
    # Written through a shared mapping: the file's status may stay as the read saw it.
    import mmap

    with open(source, "r+b") as stream, mmap.mmap(stream.fileno(), 0) as mapping:
        mapping[: len(data)] = data


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("change", [_replaced, _mapped_over], ids=["replaced", "mapped"])
def test_a_page_changed_after_its_read_is_refused(tmp_path, streamed, change):
    source = tmp_path / "src.html"
    source.write_bytes(b"<p>Hello <b>you</b></p><p>Bye</p>")
    output = tmp_path / "out.html"
    export_html(_read_translated(source, streamed), output, source)
    assert output.read_bytes() == (
        b'<!DOCTYPE html><html lang="de"><head><meta charset="utf-8"></head><body>'
        b"<p>DE Hello <b>you</b></p><p>DE Bye</p></body></html>"
    )

    # Read, then changed (same size): the units are of another page.
    document = _read_translated(source, streamed)
    if streamed:
        items = iter(document.items)
        first = next(items)
        change(source, b"<p>Howdy <b>you</b></p><p>Bye</p>")
        document = StreamingStructure(
            source_locale="en", target_locale="de", items=itertools.chain([first], items)
        )
    else:
        change(source, b"<p>Howdy <b>you</b></p><p>Bye</p>")
    with pytest.raises(ValueError, match="was read from a different source"):
        export_html(document, output, source)
