"""The HTML reader: the walk's order and ids, block rules, inline tags, languages."""

from __future__ import annotations

import asyncio
import io
import subprocess
import sys
from typing import Any

import pytest

from movra.data.structure import CodePart, Data, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers import html as html_package
from movra.parsers.html import extraction
from movra.parsers.html.extraction import HtmlExtractor
from movra.types.content import TagSyntax

EXAMPLE = (
    '<html lang="de_AT"><head><title>Start</title><meta name="Keywords" content=" a, b ">'
    '<meta name="viewport" content="width=device-width"></head><body><p>Hello <b>world</b></p>'
    '<img alt=" Logo "><ul><li>One<ul><li>Two</li></ul></li></ul><div>Loose</div></body></html>'
)


class OneByteReader:
    """Hands the parser one byte per read, so no tail is parsed before its element ends."""

    def __init__(self, data: bytes) -> None:
        self._data = data
        self._at = 0

    def read(self, size: int = -1) -> bytes:
        chunk = self._data[self._at : self._at + 1]
        self._at += 1
        return chunk


def raw(html: str | bytes, **kwargs: Any) -> list[tuple[str, Data]]:
    data = html.encode() if isinstance(html, str) else html
    return list(HtmlExtractor(io.BytesIO(data), **kwargs)._extract())


def sources(html: str) -> list[tuple[str, str]]:
    return [(key, data.source) for key, data in raw(html)]


def test_the_example_page_in_order_with_its_languages():
    reader = HtmlExtractor(io.BytesIO(EXAMPLE.encode()))
    units = list(reader._extract())
    assert [(key, data.source) for key, data in units] == [
        ("html:meta.keywords:0", "a, b"),
        ("html:title:1", "Start"),
        ("html:p:2", "Hello world"),
        ("html:img.alt:3", "Logo"),
        ("html:li:4", "One"),
        ("html:li:5", "Two"),
        ("html:div:6", "Loose"),
    ]
    assert units[0][1].extensions == {"meta_name": "keywords"}
    bold = units[2][1].tags
    assert [tie.type for tie in bold.source_tag_map.values()] == [TieType.B_OPEN, TieType.B_CLOSE]
    assert all(data.tags is None for key, data in units if key != "html:p:2")
    assert (reader.source_locale, reader.source_language) == ("de_AT", "de")
    assert reader.target_language is None


@pytest.mark.parametrize(
    ("source_locale", "target_locale", "html", "expected"),
    [
        ("fr-CA", "pt_BR", EXAMPLE, ("fr-CA", "fr", "pt")),
        ("", None, '<html lang=""><body><p>x</p></body></html>', ("", None, None)),
        ("", "EN-us", "<html><body><p>x</p></body></html>", ("", None, "en")),
        ("zh-Hant-TW", None, '<html lang="de"><p>x</p></html>', ("zh-Hant-TW", "zh", None)),
    ],
)
def test_languages_from_the_root_and_the_given_locales(
    source_locale, target_locale, html, expected
):
    reader = HtmlExtractor(io.BytesIO(html.encode()), source_locale, target_locale)
    list(reader._extract())
    assert (reader.source_locale, reader.source_language, reader.target_language) == expected


@pytest.mark.parametrize(
    ("locale", "base"),
    [("EN-us", "en"), ("zh-Hant-TW", "zh"), ("pt_BR", "pt"), ("", ""), ("-x", ""), ("_x", "")],
)
def test_base_language(locale, base):
    assert HtmlExtractor("x")._base_language(locale) == base


@pytest.mark.parametrize(
    ("html", "expected"),
    [
        pytest.param(
            "<body><p>  </p><p>Next</p></body>", [("html:p:0", "Next")], id="blank-uses-no-number"
        ),
        pytest.param(
            "<table><tr><td><div>x</div></td></tr></table>",
            [("html:div:0", "x")],
            id="td-text-in-div",
        ),
        pytest.param(
            '<body><p>Text <img alt="Pic"> more</p></body>',
            [("html:p:0", "Text  more"), ("html:img.alt:1", "Pic")],
            id="image-after-its-block",
        ),
        pytest.param(
            '<body><meta name="description" content="D"><p>x</p></body>',
            [("html:p:0", "x")],
            id="meta-in-body",
        ),
        pytest.param(
            '<head><meta name="description" content="D"><title>T</title></head><body></body>',
            [("html:meta.description:0", "D"), ("html:title:1", "T")],
            id="head-and-empty-body",
        ),
        pytest.param(
            "<ul><li>Outer <ul><li>Inner</li></ul> tail</li></ul>",
            [("html:li:0", "Outer  tail"), ("html:li:1", "Inner")],
            id="nested-item-after-outer",
        ),
        pytest.param("<p>Text<video>x</video></p>", [("html:p:0", "Text")], id="element-released"),
        pytest.param(
            "<body><span>Loose</span> text<div>d</div></body>",
            [("html:body:0", "Loose text"), ("html:div:1", "d")],
            id="outside-blocks",
        ),
        pytest.param("<p>A <video>x</video> B</p>", [("html:p:0", "A  B")], id="video-not-inline"),
        pytest.param("<p>Total<video>x</video>: 5</p>", [("html:p:0", "Total: 5")], id="tail-kept"),
        pytest.param(
            '<img alt="a"><img alt="  "><img alt=""><img alt="b">',
            [("html:img.alt:0", "a"), ("html:img.alt:1", "b")],
            id="images-outside-blocks",
        ),
        pytest.param(
            "<P>Upper</P><Li>Mixed</Li>", [("html:p:0", "Upper"), ("html:li:1", "Mixed")], id="case"
        ),
        pytest.param("<p>&nbsp;&#x3000;</p>", [], id="non-breaking-spaces"),
        # A comment is no element: the text after it stays with the block.
        pytest.param(
            "<p>Hi <b>x</b><!--c--> more</p>", [("html:p:0", "Hi x more")], id="comment-in-tags"
        ),
        pytest.param("<p>Hi<!--c--> more</p>", [("html:p:0", "Hi more")], id="comment-in-text"),
        pytest.param(
            "<p>Hi <b>x</b><?pi data?> more</p>", [("html:p:0", "Hi x more")], id="pi-as-comment"
        ),
    ],
)
def test_release_and_order_rules(html, expected):
    assert sources(html) == expected


@pytest.mark.parametrize(
    ("html", "name", "content", "expected"),
    [
        ('<meta name="Description" content="  A page  ">', "description", "A page", True),
        ('<meta name=" description" content="A">', None, None, False),
        ('<meta name="og:description" content="A">', None, None, False),
        ('<meta name="keywords" content="   ">', None, None, False),
        ('<meta content="A">', None, None, False),
    ],
)
def test_head_meta_elements(html, name, content, expected):
    units = raw(f"<html><head>{html}</head></html>")
    if not expected:
        assert units == []
        return
    [(key, data)] = units
    assert key == f"html:meta.{name}:0"
    assert (data.source, data.extensions) == (content, {"meta_name": name})


def tie(index: int, kind: TieType, pair: int | None, name: str, **attributes: str) -> TieData:
    return TieData(
        id=f"t{index}",
        type=kind,
        attributes=attributes,
        position=index,
        order=index,
        pair_id=None if pair is None else f"pair{pair}",
        original_name=name,
    )


@pytest.mark.parametrize(
    ("html", "parts", "ties", "source"),
    [
        pytest.param(
            "<p>Hello <b>bold</b> world</p>",
            ["Hello ", "t0", "bold", "t1", " world"],
            [tie(0, TieType.B_OPEN, 0, "b"), tie(1, TieType.B_CLOSE, 0, "b")],
            "Hello bold world",
            id="bold",
        ),
        pytest.param(
            '<p><a href="x">see <em>this</em></a>!</p>',
            ["t0", "see ", "t1", "this", "t2", "t3", "!"],
            [
                tie(0, TieType.A_OPEN, 0, "a", href="x"),
                tie(1, TieType.EM_OPEN, 1, "em"),
                tie(2, TieType.EM_CLOSE, 1, "em"),
                tie(3, TieType.A_CLOSE, 0, "a"),
            ],
            "see this!",
            id="nested-pairs",
        ),
        pytest.param(
            "<p>Line<br>next</p>",
            ["Line", "t0", "next"],
            [tie(0, TieType.BR, None, "br")],
            "Linenext",
            id="standalone",
        ),
        pytest.param(
            "<p>  <B> x </B>  </p>",
            ["t0", " x ", "t1"],
            [tie(0, TieType.B_OPEN, 0, "b"), tie(1, TieType.B_CLOSE, 0, "b")],
            " x ",
            id="trimmed-ends-upper-case",
        ),
    ],
)
def test_inline_tags_and_pair_ids(html, parts, ties, source):
    [(key, data)] = raw(html)
    assert key == "html:p:0" and data.source == source
    assert [p.value if isinstance(p, TextPart) else p.ref for p in data.tags.source_parts] == parts
    assert list(data.tags.source_tag_map.values()) == ties
    assert data.tags.target_tag_map == {} and data.tags.target_parts == []


def test_ids_restart_in_every_block_and_a_lone_image_gives_no_block_unit():
    units = raw('<p><b>a</b></p><p><i>b</i></p><p><img alt="x"></p>')
    assert [key for key, _ in units] == ["html:p:0", "html:p:1", "html:img.alt:2"]
    for _, data in units[:2]:
        assert list(data.tags.source_tag_map) == ["t0", "t1"]
        assert {t.pair_id for t in data.tags.source_tag_map.values()} == {"pair0"}


def test_a_block_tail_never_joins_its_unit():
    assert sources("<div><p>In <b>b</b></p> after</div><div><p>Plain</p> after</div>") == [
        ("html:p:0", "In b"),
        ("html:div:1", "after"),
        ("html:p:2", "Plain"),
        ("html:div:3", "after"),
    ]


def test_release_keeps_the_trailing_text_of_removed_elements():
    from lxml import etree

    reader = HtmlExtractor("x")
    block = etree.fromstring("<p><div>d</div> tail<b>x</b></p>")
    div, bold = block[0], block[1]
    reader._release_element(div, "div", block)
    assert block.text == " tail" and list(block) == [bold]
    reader._release_element(bold, "b", block)
    assert list(block) == [bold]


@pytest.mark.parametrize(
    ("filepath", "name"),
    [("page.html", "page.html"), (io.BytesIO(b""), "<stream>"), (3, "<stream>")],
)
def test_source_names(filepath, name):
    reader = HtmlExtractor(filepath)
    assert reader.extensions == {"input_format": "html", "source_file": name, "source_html": name}
    assert (reader.export_origin, reader.export_timestamp) == ("", "")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (("p", None), "source_locale must be str"),
        (("p", "", 5), "target_locale must be str or None"),
    ],
)
def test_constructor_checks(args, message):
    with pytest.raises(TypeError, match=message):
        HtmlExtractor(*args)


def test_option_checks():
    reader = HtmlExtractor("x")
    with pytest.raises(TypeError, match="include_tags"):
        reader.extract(include_tags=1)
    with pytest.raises(TypeError, match="tag_syntax"):
        reader.extract_async(tag_syntax="html")


PAGES = [
    EXAMPLE,
    "<ul><li>Outer<ul><li>Inner</li></ul> tail &lt; more text and more</li></ul>",
    "<p>a<b>x</b> y<font>d</font> z &amp; more text here</p>",
    "<p><b>x</b> yyyy<font>dd</font> z < q " + "w" * 3000 + "</p>",
    "<table><tr><td>A<span>b</span><div>c</div> d</td><td><p>e</p> f</td></tr></table>",
    '<p>x<img alt="i"> y<br>z</p><h1>H <code>c</code></h1><dl><dt>T</dt><dd>D<p>in</p></dd></dl>',
]


@pytest.mark.parametrize("page", PAGES)
def test_one_byte_reads_give_the_same_units(page):
    data = page.encode()
    whole = list(HtmlExtractor(io.BytesIO(data))._extract())
    assert list(HtmlExtractor(OneByteReader(data))._extract()) == whole


@pytest.mark.parametrize("page", PAGES)
def test_handing_out_through_the_spool_gives_the_same_units(monkeypatch, page):
    direct = raw(page)
    monkeypatch.setattr(extraction, "_DIRECT_HANDOUT", False)
    assert raw(page) == direct


def test_extract_projects_with_html_as_the_native_syntax(tmp_path):
    path = tmp_path / "p.html"
    path.write_text("<p>Hello <b>world</b> &amp; more</p>", encoding="utf-8")
    [(key, plain)] = HtmlExtractor(str(path)).extract()
    [(_, tagged)] = HtmlExtractor(str(path)).extract(include_tags=True, tag_syntax=TagSyntax.HTML)
    assert key == "html:p:0" and "<b>" not in plain.source
    assert tagged.source == "Hello <b>world</b> &amp; more"


def test_async_reads_the_same_units(tmp_path):
    path = tmp_path / "p.html"
    path.write_text(EXAMPLE, encoding="utf-8")

    async def drain() -> list[Any]:
        return [item async for item in HtmlExtractor(str(path)).extract_async()]

    assert asyncio.run(drain()) == list(HtmlExtractor(str(path)).extract())


def test_the_package_exports_the_reader_only():
    assert html_package.__all__ == ["HtmlExtractor"]
    assert html_package.HtmlExtractor is HtmlExtractor
    import movra.parsers

    assert movra.parsers.HtmlExtractor is HtmlExtractor


def test_units_of_a_block_with_inline_codes_in_the_reader_stay_parts():
    [(_, data)] = raw("<p>a<i>b</i></p>")
    assert isinstance(data.tags.source_parts[1], CodePart)


# The Python walk alone, as in a build without the compiled walk (or an element it declines).
_PYTHON_WALK = (
    "import sys\n"
    "from movra.parsers.html import extraction\n"
    "extraction.HtmlExtractor._loaded_walker = lambda self: False\n"
    "print([data.source for _, data in extraction.HtmlExtractor(sys.argv[1]).extract()])\n"
)


@pytest.mark.parametrize(
    "page",
    [
        # The stray "<" is text the parser flushes at the end, after the nav's release.
        "<section><nav></nav>\ntextété<été",
        "<div><p>one</p><section><nav>in</nav>\ntail words<= more <i>x</i></section>",
        "<ul><li>item<div>block</div>\nafter<1</li></ul>",
    ],
)
def test_text_after_a_released_block_is_read_whole(tmp_path, page):
    # The walk releases an ended block while the parser may still add to the text after it;
    # it waits for the next event, so the text comes whole, as the compiled walk reads it.
    path = tmp_path / "page.html"
    path.write_bytes(page.encode())
    expected = repr([data.source for _, data in HtmlExtractor(str(path)).extract()])
    for _ in range(3):
        run = subprocess.run(
            [sys.executable, "-c", _PYTHON_WALK, str(path)], capture_output=True, text=True
        )
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == expected
