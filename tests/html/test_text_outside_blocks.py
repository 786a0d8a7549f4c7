"""Visible text outside blocks (a footer's own text, links, spans, buttons) is translated
in place; code in `pre` stays as it is, and so does text beside blocks in a container."""

from __future__ import annotations

import re

import pytest
from lxml import html as lxml_html

from movra import parse
from movra.parse import write
from tests.html.test_exchange_files import translate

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
    ("html:p:2", "Inner"),
    ("html:div:3", "Copy seven"),
    ("html:div:4", "© 2024 Example. Built with S."),
]
TOKEN = re.compile(r"\{MOVRA_P\d+\}")
INLINE = ("a", "span", "button", "data", "pre")


def units(path) -> list[tuple[str, str]]:
    document = parse.html(str(path), progress=False)
    return [(key, TOKEN.sub("", unit.source)) for key, unit in document.data.items()]


def test_text_outside_blocks_is_read_in_document_order(tmp_path):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    assert units(source) == UNITS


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
    assert text("//section") == "Intro keptINNER outro"
    assert units(out) == [(key, value.upper()) for key, value in UNITS]
