"""The compiled walk of a block's unit against the reader's own walk of the same element.

Where the compiled walk settles a block it must give the unit the reader's walk gives,
field by field; for what it is not sure of it must answer None, so that the reader's
walk runs (and raises its own errors).
"""

from __future__ import annotations

import pickle
import random
from pathlib import Path

import pytest
from lxml import etree, html

from movra.parsers.html import extraction

pytestmark = pytest.mark.skipif(
    extraction._native_block is None, reason="the compiled module is not built"
)

PAGES = Path(__file__).parent / "pages"
_READER = extraction.HtmlExtractor("unused")
_WALKER = extraction._new_walker() if extraction._new_walker is not None else None


def native(element):
    return extraction._native_block(_WALKER, element)


def block(markup: str):
    """The first element in the body of a page holding ``markup``."""
    page = f"<html><head><meta charset='utf-8'></head><body>{markup}</body></html>"
    return etree.HTML(page.encode())[1][0]


def walked(element):
    """The reader's own walk of the element, by its representation."""
    return repr(_READER._walk_block(element))


def compiled(element):
    """The compiled walk's answer: its unit by representation, None when it declines."""
    answer = native(element)
    if answer is None:
        return None
    return repr(answer or None)


def check_same(element) -> bool:
    """Whether the compiled walk settled the element; if it did, with the reader's unit."""
    answer = compiled(element)
    if answer is not None:
        assert answer == walked(element)
    return answer is not None


@pytest.mark.parametrize(
    "markup",
    [
        "<p>  Plain text,\n two lines.  </p>",
        "<p> \t\n </p>",
        "<p></p>",
        "<li>item <ul><li>nested</li></ul> after</li>",
        "<p>  Read <b class='k' id=z>bold</b> and <em>it<i>al</i></em>.  </p>",
        "<h2>Title<a class='headerlink' href='#t' title='Link'>\u00b6</a></h2>",
        "<td><code class='x'><span class='pre'>parse()</span></code></td>",
        "<p> <img src='a.png' alt='A'> leading image and trailing break <br> </p>",
        "<p>\u3000\u00a0wide space\u2003<wbr>\u00a0</p>",
        "<p><b>  </b></p>",
        "<p> <i></i> </p>",
        "<p><span> inner only </span></p>",
        "<p>x<br>y<br></p>",
        "<p><br>  after a break <b>x</b>  <img src=i>  </p>",
        "<p>text <table><tr><td>cell</td></tr></table> tail left out <b>b</b></p>",
        "<p>a <label for=x>label</label> b <time datetime='2020'>now</time></p>",
        "<p>a <INPUT TYPE=text VALUE='v'> b <embed src=e> c</p>",
        "<p>caf\u00e9 &amp; &lt;tags&gt; \U0001f600 <kbd>Ctrl</kbd>+<kbd>C</kbd></p>",
        "<p title='\u00e9t\u00e9' data-x=''>attrs <a href='/x?a=1&amp;b=2' rel=''>q</a></p>",
        "<div>footer text <span>with span</span></div>",
        "<dd>" + "<span>" * 40 + "deep" + "</span>" * 40 + "</dd>",
        "<p>" + "".join(f"<b>{n}</b> " for n in range(300)) + "</p>",
    ],
)
def test_blocks_the_compiled_walk_settles(markup: str) -> None:
    assert check_same(block(markup))


def test_an_image_with_the_text_the_parser_gave_it() -> None:
    # A standalone code can hold content when the tree is built so.
    p = block("<p>a <img src=i> b</p>")
    image = p[0]
    image.text = " inside "
    etree.SubElement(image, "b").text = "x"
    assert check_same(p)


def _comment(p):
    p.insert(0, etree.Comment("c"))


def _instruction(p):
    p.append(etree.ProcessingInstruction("pi", "x"))


def _entity(p):
    p[0].append(etree.Entity("nbsp"))


def _namespaced(p):
    etree.SubElement(p, "{urn:x}b").text = "x"


def _non_ascii_name(p):
    # KELVIN SIGN lowers to "k": as "kbd" the reader's walk would make it a code.
    etree.SubElement(p, "\u212abd").text = "x"


def _too_deep(p):
    node = p[0]
    for _ in range(100):
        node = etree.SubElement(node, "span")
    node.text = "deep"


def _many_attributes(p):
    for n in range(200):
        p[0].set(f"a{n}", "v")


def _comment_in_code(p):
    p[0].append(etree.Comment("c"))


@pytest.mark.parametrize(
    "change",
    [
        _comment,
        _instruction,
        _entity,
        _namespaced,
        _non_ascii_name,
        _too_deep,
        _many_attributes,
        _comment_in_code,
    ],
)
def test_blocks_left_to_the_reader(change) -> None:
    p = block("<p>a <b>bold</b> c</p>")
    change(p)
    assert compiled(p) is None
    walked(p)  # the reader's walk still reads it


@pytest.mark.parametrize(
    "element",
    [
        html.fromstring("<p>a <b>bold</b></p>"),  # another element class
        etree.Comment("c"),
        etree.Element("{urn:x}p"),
        etree.Element("P\u212a"),
    ],
)
def test_elements_left_to_the_reader(element) -> None:
    assert native(element) is None


def test_other_objects_are_left_to_the_reader() -> None:
    assert native("p") is None
    with pytest.raises(AttributeError):
        _READER._extract_block("p")
    with pytest.raises(TypeError):
        extraction._native_block(_WALKER)
    with pytest.raises(ValueError):
        extraction._native_block(object(), block("<p>x</p>"))


def test_boolean_attributes_give_what_the_reader_reads() -> None:
    # The parser gives a known boolean attribute its name as value, another none.
    p = block("<p>a <input disabled checked=checked readonly=''> <b DIS>b</b></p>")
    assert check_same(p)
    ties = native(p)[1].tags.source_tag_map
    assert ties["t0"].attributes == {"disabled": "disabled", "checked": "checked", "readonly": ""}
    assert ties["t1"].attributes == {"dis": ""}


def test_each_unit_is_its_own_and_travels_through_the_spool() -> None:
    p = block("<p>a <b class='k'>bold</b> c</p>")
    first = native(p)
    second = native(p)
    first[1].extensions["source_fingerprint"] = "x"
    first[1].tags.source_tag_map["t0"].attributes["class"] = "changed"
    assert second[1].extensions == {}
    assert second[1].tags.source_tag_map["t0"].attributes == {"class": "k"}
    stored = pickle.loads(pickle.dumps(extraction._encoded(second), protocol=5))
    assert repr(extraction._decoded(stored)) == repr(second) == walked(p)
    assert extraction._held_size(second[1]) == len("a bold c") + 1


_NAMES = ["b", "i", "em", "a", "code", "span", "img", "br", "label", "time", "ul", "div", "table"]
_TEXTS = ["", " ", "word", "  two words ", "\u00a0", "\u3000x", "caf\u00e9", "\n", "&amp;"]


def _random_markup(rng: random.Random, depth: int) -> str:
    pieces = []
    for _ in range(rng.randint(0, 4)):
        pieces.append(rng.choice(_TEXTS))
        if depth < 4 and rng.random() < 0.6:
            name = rng.choice(_NAMES)
            attributes = rng.choice(["", " class='c'", " href='#x' title=\"t\"", " alt=''"])
            pieces.append(f"<{name}{attributes}>{_random_markup(rng, depth + 1)}</{name}>")
    return "".join(pieces)


def test_generated_blocks() -> None:
    rng = random.Random(67)
    settled = 0
    for _ in range(1500):
        tag = rng.choice(["p", "li", "td", "h3", "div", "dd"])
        settled += check_same(block(f"<{tag}>{_random_markup(rng, 0)}</{tag}>"))
    assert settled


@pytest.mark.parametrize("page", sorted(PAGES.glob("*.html")), ids=lambda path: path.name)
def test_every_unit_element_of_the_test_pages(page: Path) -> None:
    root = etree.HTML(page.read_bytes())
    settled = 0
    for element in root.iter():
        if isinstance(element.tag, str) and element.tag.lower() in extraction._UNIT_TAGS:
            settled += check_same(element)
    assert settled


def test_blocks_as_the_streamed_read_leaves_them() -> None:
    # At a block's end the reader has released its children but the inline ones.
    for page in sorted(PAGES.glob("*.html")):
        seen = 0
        for event, element in extraction.iterparse_html(str(page)):
            if event == "end" and element.tag.lower() in extraction._BLOCK_TAGS:
                seen += check_same(element)
        assert seen, page.name


def test_a_changed_layout_fails_the_import(monkeypatch) -> None:
    element_class, probe = extraction.html_element_probe()
    monkeypatch.setattr(extraction, "html_element_probe", lambda: (element_class, probe[0]))
    with pytest.raises(ImportError, match="layout differs"):
        extraction._load_block_walk()
    monkeypatch.setattr(extraction, "html_element_probe", lambda: (html.HtmlElement, probe))
    with pytest.raises(ImportError, match="layout differs"):
        extraction._load_block_walk()
