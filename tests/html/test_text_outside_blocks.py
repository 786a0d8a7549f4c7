"""Visible text outside blocks (a footer's own text, links, spans, buttons, text beside
block children and loose text in body) is translated in place; code in `pre` stays as
it is."""

from __future__ import annotations

import io
import re
import warnings

import pytest
from lxml import html as lxml_html

from movra import parse, stream
from movra.data.structure import StreamingStructure
from movra.parse import write
from movra.parsers.html.extraction import HtmlExtractor
from tests.html.test_exchange_files import EXCHANGES, through, translate, translate_unit

PAGE = (
    "<html><body><div class='nav'><a href='/next'>Next</a> | <a href='/up'>Up</a></div>"
    "<p>Para</p><div class='highlight'><pre>x = 1  # keep</pre></div>"
    "<section>Intro <span class='k'>kept</span><p>Inner</p> outro</section>"
    "<div class='tools'><button type='button'>Copy</button> <data value='7'>seven</data></div>"
    "<footer><div class='footer'>&copy; 2024 Example. Built with <a href='/s'>S</a>.</div></footer>"
    "</body></html>"
)
UNITS = [
    ("html:div:0", "Next | Up"),
    ("html:p:1", "Para"),
    ("html:section:2", "Intro kept"),
    ("html:p:3", "Inner"),
    ("html:section:4", "outro"),
    ("html:div:5", "Copy seven"),
    ("html:div:6", "© 2024 Example. Built with S."),
]
TOKEN = re.compile(r"\{MOVRA_P\d+\}")
INLINE = ("a", "span", "button", "data", "pre")

# Runs of text beside block children: in a container, in body, around inline elements,
# an image and blocks that are no units (a list, `pre`), with white space at their ends.
RUNS = (
    "<html><body>Loose <b class='k'>bold</b> start"
    "<div id='d'>Before <a href='/x'>link</a> words <p class='p'>Para</p> after <i>it</i>"
    "<ul><li>Item</li></ul>  last words  </div>"
    "<pre>keep  this</pre> end <img src='i.png' alt='Pic'> text<p>Last</p>\n</body></html>"
)
RUN_UNITS = [
    ("html:body:0", "Loose bold start"),
    ("html:div:1", "Before link words"),
    ("html:p:2", "Para"),
    ("html:div:3", "after it"),
    ("html:li:4", "Item"),
    ("html:div:5", "last words"),
    ("html:body:6", "end  text"),
    ("html:img.alt:7", "Pic"),
    ("html:p:8", "Last"),
]


def units(path) -> list[tuple[str, str]]:
    document = parse.html(str(path), progress=False)
    return [(key, TOKEN.sub("", unit.source)) for key, unit in document.data.items()]


@pytest.mark.parametrize(("page", "expected"), [(PAGE, UNITS), (RUNS, RUN_UNITS)])
def test_text_outside_blocks_is_read_in_document_order(tmp_path, page, expected):
    source = tmp_path / "p.html"
    source.write_text(page)
    assert units(source) == expected


@pytest.mark.parametrize("exchange", [None, "xliff", "po"])
def test_text_outside_blocks_is_written_in_place(tmp_path, exchange):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    if exchange is not None:
        path = tmp_path / f"a.{exchange}"
        getattr(write, exchange)(document, str(path))
        document = getattr(parse, exchange)(str(path), progress=False, include_tags=True)
    out = tmp_path / "o.html"
    write.html(document, str(out), str(source))
    before, after = lxml_html.parse(str(source)).getroot(), lxml_html.parse(str(out)).getroot()
    # Every element and attribute of the source is in the page, in its order.
    assert [(e.tag, dict(e.attrib)) for e in after.iter(*INLINE)] == [
        (e.tag, dict(e.attrib)) for e in before.iter(*INLINE)
    ]

    def text(path: str) -> str:
        return after.xpath(path)[0].text_content()

    assert text("//div[@class='nav']") == "NEXT | UP"
    assert text("//div[@class='footer']") == "© 2024 EXAMPLE. BUILT WITH S."
    assert text("//div[@class='tools']") == "COPY SEVEN"
    assert text("//pre") == "x = 1  # keep"
    assert text("//section") == "INTRO KEPTINNER OUTRO"
    assert units(out) == [(key, value.upper()) for key, value in UNITS]


def texts(path) -> list[tuple[str, str | None, str | None]]:
    """Each element of body with its text and tail: where every piece of text stands."""
    body = lxml_html.parse(str(path)).getroot().find("body")
    return [(body.tag, body.text, None)] + [
        (node.tag, node.text, node.tail) for node in body.iter() if node is not body
    ]


def attributes(path) -> list[tuple[str, dict]]:
    body = lxml_html.parse(str(path)).getroot().find("body")
    return [(node.tag, dict(node.attrib)) for node in body.iter() if node is not body]


RUNS_WRITTEN = [
    ("body", "LOOSE ", None),
    ("b", "BOLD", " START"),
    ("div", "BEFORE ", None),
    ("a", "LINK", " WORDS "),
    ("p", "PARA", " AFTER "),
    ("i", "IT", None),
    ("ul", None, "  LAST WORDS  "),
    ("li", "ITEM", None),
    ("pre", "keep  this", " END "),
    ("img", None, " TEXT"),
    ("p", "LAST", "\n"),
]


ROADS = [
    pytest.param(None, None, False, id="in-memory"),
    pytest.param(None, None, True, id="streamed-page"),
] + [
    pytest.param(reader, suffix, streamed, id=f"{reader}-{'streamed' if streamed else 'whole'}")
    for reader, suffix in EXCHANGES
    for streamed in (False, True)
]


@pytest.mark.parametrize(("reader", "suffix", "streamed"), ROADS)
def test_runs_beside_blocks_are_written_where_they_stand(tmp_path, reader, suffix, streamed):
    if reader is None:
        source = tmp_path / "p.html"
        source.write_text(RUNS)
        out = tmp_path / "o.html"
        if streamed:
            # The page's units translated as they are read, and written into it.
            document = stream.html(str(source), "en", "de", include_tags=True)

            def translated():
                for key, unit in document.items:
                    translate_unit(unit)
                    yield key, unit

            write.html(StreamingStructure("en", "de", translated()), str(out), str(source))
        else:
            document = parse.html(
                str(source), target_locale="de", progress=False, include_tags=True
            )
            translate(document)
            write.html(document, str(out), str(source))
    else:
        source, out = through(tmp_path, reader, suffix, streamed=streamed, page=RUNS)
    written = attributes(out)
    assert written == [
        (tag, {**found, "alt": "PIC"} if tag == "img" else found)
        for tag, found in attributes(source)
    ]
    assert texts(out) == RUNS_WRITTEN
    assert "MOVRA_P" not in out.read_text()
    assert units(out) == [(key, value.upper()) for key, value in RUN_UNITS]


def test_runs_without_a_translation_stay_as_they_are(tmp_path):
    source = tmp_path / "p.html"
    source.write_text(RUNS)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    for key in ("html:body:0", "html:div:3", "html:body:6"):
        document.data[key].target = None
        document.data[key].tags.target_parts = []
    out = tmp_path / "o.html"
    write.html(document, str(out), str(source))
    found = dict((tag + str(n), (text, tail)) for n, (tag, text, tail) in enumerate(texts(out)))
    assert found["body0"] == ("Loose ", None) and found["b1"] == ("bold", " start")
    assert found["p4"] == ("PARA", " after ") and found["i5"] == ("it", None)
    assert found["pre8"] == ("keep  this", " end ") and found["img9"] == (None, " text")
    assert found["div2"] == ("BEFORE ", None) and found["ul6"][1] == "  LAST WORDS  "


@pytest.mark.parametrize("page", [PAGE, RUNS], ids=["containers", "runs"])
def test_the_spool_path_reads_runs_as_the_direct_path(page, monkeypatch):
    from movra.parsers.html import extraction

    def read() -> list[tuple[str, str]]:
        return [
            (key, data.source) for key, data in HtmlExtractor(io.BytesIO(page.encode()))._extract()
        ]

    direct = read()
    monkeypatch.setattr(extraction, "_DIRECT_HANDOUT", False)
    monkeypatch.setattr(extraction, "_HELD_UNITS", 0)
    assert read() == direct


class _CountingPage(io.BytesIO):
    def read(self, size: int = -1) -> bytes:
        chunk = super().read(size)
        self.consumed = self.tell()
        return chunk


def test_units_in_a_wrapper_leave_before_the_wrapper_ends():
    # A page's blocks inside one wrapper element, as most pages hold them.
    blocks = "".join(f"<p>Paragraph {n} with <b>bold</b> words.</p>\n" for n in range(20000))
    page = _CountingPage(f"<html><body><div class='document'>{blocks}</div></body></html>".encode())
    units = HtmlExtractor(page)._extract()
    assert next(units)[0] == "html:p:0"
    assert page.consumed < len(page.getvalue()) // 4
    assert sum(1 for _ in units) == 19999


def placed(path) -> list[tuple[str, str, dict]]:
    """Each element of body with where it stands and its attributes (an image's alt
    left out: it is translated)."""
    body = lxml_html.parse(str(path)).getroot().find("body")
    tree = body.getroottree()
    return [
        (node.tag, tree.getpath(node), {k: v for k, v in node.attrib.items() if k != "alt"})
        for node in body.iter()
        if node is not body
    ]


# Blocks inside inline elements, in a block's unit and in a run beside block children.
BLOCKS_IN_CODES = [
    "<p>Text <a href='x'><div>Block</div></a> more</p>",
    "<p>A <a href='x'>in <div>One</div></a> mid <em class='e'><div>Two</div></em> end</p>",
    "<p>Text <a href='x'><img src='i' alt='Alt'><div>Block</div></a> more</p>",
    "<div>Run <a href='y'><div>Inner</div></a> end</div>",
    "<div>Run <span class='s'><p>Inner</p></span> end</div>",
    "<div>Run <a href='/x'><h2>Head</h2></a> more</div>",
    "<div>Run <a href='x'>l <div>One</div></a> mid<p>P</p> x <b><div>T</div></b></div>",
]


# Runs beside what is no unit, nested holders and the parser's own repairs.
RUNS_BESIDE = [
    "top <div>mid <div>inner <p>P</p> inner tail</div> mid tail</div> top tail",
    "<div>one <script>var a = '<p>';</script> two <style>p {}</style><p>P</p> three"
    " <template><p>T</p></template> four <noscript>N</noscript></div>",
    "<div>&nbsp;<p>P</p>a&nbsp;&amp;&lt;b <img src='i' alt='Alt'><br> c<p>Q</p>&copy;</div>",
    "<div>  \n <p>P</p>\n\t <!-- c --> <p>Q</p>  </div>",
    "<pre>code\n  x</pre>after pre <p>P</p>",
    "<table>in table<tr>in row<td>Cell</td></tr></table><div>lead<table><tr><td>C</td></tr>"
    "</table>tail</div>",
    "<div>Before <form action='/x'><input name='a'> label <p>P</p></form> after</div>"
    "<fieldset><legend>L</legend>Text <p>P</p> end</fieldset>",
    "<ul>loose<li>I</li>more</ul><a href='/n'>Next</a> | <span>S</span><button>B</button>",
]


@pytest.mark.parametrize(("reader", "suffix", "streamed"), ROADS)
@pytest.mark.parametrize("body", BLOCKS_IN_CODES + RUNS_BESIDE)
def test_every_element_and_run_stays_where_it_stands(tmp_path, reader, suffix, streamed, body):
    page = f"<html><body>{body}</body></html>"
    if reader is None:
        source = tmp_path / "p.html"
        source.write_text(page)
        if streamed:
            document = stream.html(str(source), "en", "de", include_tags=True)
            items = list(document.items)
            for _key, unit in items:
                translate_unit(unit)
            document = StreamingStructure("en", "de", iter(items))
        else:
            document = parse.html(
                str(source), target_locale="de", progress=False, include_tags=True
            )
            translate(document)
        out = tmp_path / "o.html"
        write.html(document, str(out), str(source))
    else:
        source, out = through(tmp_path, reader, suffix, streamed=streamed, page=page)
    assert placed(out) == placed(source)
    assert units(out) == [(key, value.upper()) for key, value in units(source)]


LINK_IN_PO = '<a href=\\"x\\">IN </a>'


def reorder_link_first(text: str) -> str:
    """The link and its words moved to the start of the translation."""
    head, msgstr, tail = text.partition('msgstr "<b>TEXT</b> ')
    assert LINK_IN_PO in tail
    return head + 'msgstr "' + LINK_IN_PO + "<b>TEXT</b> " + tail.replace(LINK_IN_PO, "", 1)


def drop_link(text: str) -> str:
    head, msgstr, tail = text.partition('msgstr "<b>TEXT</b> ')
    assert LINK_IN_PO in tail
    return head + msgstr + tail.replace(LINK_IN_PO, "IN ", 1)


@pytest.mark.parametrize(
    ("edit", "written"),
    [
        (reorder_link_first, '<p><a href="x">IN <div>BLOCK</div></a><b>TEXT</b>  MORE</p>'),
        # The dropped link comes back at the end, with its block still inside it.
        (drop_link, '<p><b>TEXT</b> IN  MORE<a href="x"><div>BLOCK</div></a></p>'),
    ],
    ids=["reordered", "dropped"],
)
def test_a_block_inside_a_code_follows_its_code_in_the_translation(tmp_path, edit, written):
    page = "<html><body><p><b>Text</b> <a href='x'>in <div>Block</div></a> more</p></body></html>"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _source, out = through(tmp_path, "po", "po", streamed=False, edit=edit, page=page)
    assert out.read_text().endswith(f"<body>{written}</body></html>")
    assert any("html:p:0" in str(w.message) for w in caught) == (edit is drop_link)


@pytest.mark.parametrize(
    "body",
    [
        "<p><img src='i' alt='Alt'> text</p>",
        "<p>Text <img src='i' alt='Alt'></p>",
        "<p><br> after a break <b>b</b></p>",
        "<div>Run <img src='i' alt='Alt'><p>P</p> <img src='j' alt='J'> run</div>",
    ],
)
@pytest.mark.parametrize(("reader", "suffix"), [("po", "po"), ("xliff", "xlf")])
def test_white_space_beside_an_image_at_a_units_end_stays(tmp_path, reader, suffix, body):
    page = f"<html><body>{body}</body></html>"
    source, out = through(tmp_path, reader, suffix, streamed=False, page=page)
    assert texts(out) == [
        (tag, text and text.upper(), tail and tail.upper()) for tag, text, tail in texts(source)
    ]


@pytest.mark.parametrize(
    ("between", "units"),
    [
        pytest.param("x\x0by", ["a", "x\x0by", "b"], id="vertical-tab-in-text"),
        pytest.param("\x01", ["a", "\x01", "b"], id="control-character-alone"),
    ],
)
@pytest.mark.parametrize("road", ["parse", "stream"])
def test_a_control_character_between_blocks_reads_as_inside_one(tmp_path, between, units, road):
    # The HTML parser keeps such characters; the tree's setters refuse them (a mutated page).
    page = tmp_path / "page.html"
    page.write_bytes(f"<html><body><div><p>a</p>{between}<p>b</p></div></body></html>".encode())
    if road == "parse":
        document = parse.html(str(page), "en", "fr", progress=False)
        items = list(document.data.items())
    else:
        document = stream.html(str(page), "en", "fr")
        items = list(document.items)
    assert [unit.source for _, unit in items] == units
    inside = tmp_path / "inside.html"
    inside.write_bytes(f"<html><body><p>{between}</p></body></html>".encode())
    assert [u.source for u in parse.html(str(inside), "en", progress=False).data.values()] == [
        between
    ]


@pytest.mark.parametrize("road", ["parse", "stream"])
def test_an_internal_subset_ends_the_document_type_at_its_first_close(tmp_path, road):
    # As an HTML parser (and a browser) reads it, the document type ends at the first ">"
    # of its internal subset; the "]>" after it is the page's own visible text.
    page = tmp_path / "page.html"
    page.write_text('<!DOCTYPE html [<!ENTITY e "x">]>\n<html><body><p>One</p></body></html>')
    if road == "parse":
        items = list(parse.html(str(page), "en", "fr", progress=False).data.items())
    else:
        items = list(stream.html(str(page), "en", "fr").items)
    assert [(key, unit.source) for key, unit in items] == [
        ("html:body:0", "]>"),
        ("html:p:1", "One"),
    ]
