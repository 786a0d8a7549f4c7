"""The compiled walk of an HTML block's unit against the reader's own walk.

Each input is a page. At every unit element's end in the reader's pull parse, and
again over the whole parsed tree, the compiled walk either leaves the element to the
reader's walk or gives the unit that walk gives, field by field.
"""

from __future__ import annotations

import sys
from pathlib import Path

from _harness import Entry, Failure, main, seed_files

from movra.parsers.html import extraction
from movra.parsers.tmx import xml_utils

READER = extraction.HtmlExtractor("unused")
WALKER = extraction._new_walker()
SEEDS = [
    (
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'><title>T</title></head>"
        "<body><h1>Title<a class='headerlink' href='#t'>\u00b6</a></h1>"
        "<p>  Read <b class='k'>bold</b>, <em>it<i>al</i></em> and <code><span>x()</span>"
        "</code>.<img src='a.png' alt='A'> <br> caf\u00e9 &amp; \u3000</p>"
        "<ul><li>item <ul><li>nested <kbd>K</kbd></li></ul> after</li></ul>"
        "<table><tr><td>cell <label>l</label><input disabled x></td></tr></table>"
        "<div>footer <span>s</span><!--c--></div><p>a<?pi x?>b<wbr>\u00a0</p></body></html>"
    ).encode(),
]
TOKENS = [
    b"<p>",
    b"</p>",
    b"<b>",
    b"</b>",
    b"<a href='#x'>",
    b"</a>",
    b"<img src=i alt=A>",
    b"<br>",
    b"<span class=c>",
    b"</span>",
    b"<li>",
    b"<td>",
    b"<div>",
    b"</div>",
    b"<!--c-->",
    b"&nbsp;",
    b"&#12288;",
    b"\xc2\xa0",
    b"\xe3\x80\x80",
    b"<\xe2\x84\xaabd>",
]


def settled(element) -> bool:  # type: ignore[no-untyped-def]
    answer = extraction._native_block(WALKER, element)
    if answer is None:
        return False
    expected = repr(READER._walk_block(element))
    if repr(answer or None) != expected:
        raise Failure(f"compiled walk: {repr(answer)[:300]}\nreader's walk: {expected[:300]}")
    return True


def check(data: bytes, path: Path) -> None:
    try:
        for event, element in extraction.iterparse_html(str(path)):
            if event == "end" and element.tag.lower() in extraction._UNIT_TAGS:
                settled(element)
    except xml_utils.etree.XMLSyntaxError:
        # A page without an element: the pull parse refuses it ("no element found").
        pass
    root = xml_utils.etree.HTML(data)
    if root is None:
        return
    for element in root.iter():
        if isinstance(element.tag, str) and element.tag.lower() in extraction._UNIT_TAGS:
            settled(element)


ENTRY = Entry(
    "html_block",
    SEEDS + [path.read_bytes() for path in seed_files("tests/html/pages/*.html")],
    check,
    ".html",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
