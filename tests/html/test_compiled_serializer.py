"""The compiled serializer of the rewrite against the Python one: the same text written for
the same events and rows, the same errors, and the Python one wherever it is not sure."""

from __future__ import annotations

import io
import random
import warnings
from collections.abc import Mapping
from pathlib import Path

import pytest

from movra import parse
from movra.data.structure import CodePart, TextPart
from movra.exporters import _html_serializer as serializer_module
from movra.exporters._html_index import (
    _KIND_BLOCK_DIRECT,
    _KIND_BLOCK_INLINE,
    _KIND_BLOCK_TEXT,
    _KIND_IMAGE,
    _KIND_META,
    _KIND_RUN,
)
from movra.exporters.html import (
    _HtmlExportSpool,
    export_html,
)
from movra.parsers.tmx.xml_utils import html_feed_parser

PAGES = Path(__file__).parent / "pages"

pytestmark = pytest.mark.skipif(
    serializer_module._compiled_serializer(io.StringIO(), iter(()), None, None) is None,
    reason="the compiled module is not built",
)


def serialize(html: bytes, rows, *, compiled: bool, locale: str | None = "de-DE", step: int = 0):
    """The page written from ``rows``, or the error's class and message."""
    out = io.StringIO()
    try:
        if compiled:
            serializer = serializer_module._compiled_serializer(out, iter(rows), None, locale)
            assert serializer is not None
        else:
            serializer = serializer_module._StreamingHtmlSerializer(
                out, iter(rows), cancellation=None, target_locale=locale
            )
        parser = html_feed_parser(serializer)
        for at in range(0, len(html), step or len(html) or 1):
            parser.feed(html[at : at + (step or len(html))])
        parser.close()
        serializer.verify_complete()
    except Exception as error:  # noqa: BLE001 - compared by class and message
        return type(error), str(error)
    return out.getvalue()


def same_both_ways(html: bytes, rows=(), **options) -> str:
    expected = serialize(html, rows, compiled=False, **options)
    for step in (0, 1, 7):
        assert serialize(html, rows, compiled=True, step=step, **options) == expected, step
    return expected


PLACE = 1 / 4096

# Pages and rows written by hand: normalisations, translations of every kind, and rows
# whose rendered text carries code marks.
CASES = [
    (b"<p>x</p>", []),
    (b"", []),
    (
        b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN"><html lang="en" dir="ltr">'
        b"<head><title>T</title></head></html>",
        [],
    ),
    (
        b'<html><head><meta charset="ISO-8859-1"><meta http-equiv=" Content-TYPE " '
        b'CONTENT="text/html; charset=ISO-8859-1"><meta http-equiv="refresh" content="5">'
        b'<META HTTP-EQUIV="content-type"></head></html>',
        [],
    ),
    (b'<html><head><title>T</title><meta id="m" charset="latin1"></head></html>', []),
    (
        b'<p>1 &lt; 2 &amp;&amp; 3 &gt; 2 "q"</p><script>if (a < b && c) {}</script>'
        b"<style>a>b{}</style><noframes>a &amp;<b></noframes><xmp>a &amp;<b></xmp>"
        b"<plaintext>a &amp;<b>",
        [],
    ),
    (
        b'<P TITLE="say &quot;hi&quot; &amp; bye" Data-X=\'<>\'>x</P><br/><img src="a.png"'
        b' alt="Logo"><input disabled><hr><wbr>',
        [],
    ),
    (b"<!--a--b--><!--x---><!----><!--->", []),
    (b"<p>a<?pi x?>b<?x?>c</p>", []),
    (b"<body><Stra\xc3\x9fe>x</Stra\xc3\x9fe><\xc3\x84b>y</\xc3\x84b></body>", []),
    (b"<p>a\x00b \xc2\xa0\xe2\x80\x83</p>", []),
    (
        b'<p class="c">Hello</p>',
        [(3, _KIND_BLOCK_TEXT, "p", 'Hallo & "Tsch\u00fcss" <x>', None)],
    ),
    (
        b"<p>Hello <b>big</b> <video>f<!--c--></video> world</p>",
        [
            (3, _KIND_BLOCK_INLINE, "p", "x", "\x000\x00Hallo <b>\x001\x00gross</b>\x002\x00"),
            (4, 0, "b", None, None),
        ],
    ),
    (
        # A mark in another script's digits, one past an int64, and none for a code.
        b"<p>a <a href=x>b <div>c</div> d</a> e <span>f</span></p>",
        [
            (
                3,
                _KIND_BLOCK_INLINE,
                "p",
                "x",
                "A \x00\u0661\x00<a>B\x0099999999999999999999\x00 D</a>\x00x\x00 E \x004\x00"
                "<span>F</span>",
            ),
        ],
    ),
    (
        b"<li>Outer<ul><li>Inner</li></ul> tail</li>",
        [
            (3, _KIND_BLOCK_DIRECT, "li", "Aussen", None),
            (5, _KIND_BLOCK_TEXT, "li", "Innen", None),
        ],
    ),
    (
        b'<img src="a.png" alt="Logo"><img src="b.png"><img alt=x alt=y>',
        [(3, _KIND_IMAGE, "img", "Signet", None), (4, _KIND_IMAGE, "img", "Neu", None)],
    ),
    (
        b'<html><head><meta name="d" content="D"></head><body><p>x</p></body></html>',
        [(3, _KIND_META, "meta", "Beschreibung", None)],
    ),
    (b"<p>Keep <i>me</i><!--c--></p>", [(3, _KIND_BLOCK_INLINE, "p", None, None)]),
    (
        # Runs of body's text: before a block, with inline codes, and after it.
        b"<body>  lead <b>bold</b> text  <p>para</p> tail <i>it</i>\n</body>",
        [
            (
                2 + PLACE,
                _KIND_RUN,
                "body",
                "x",
                "\x000\x00LEAD <b>\x001\x00BOLD</b>\x002\x00 TEXT",
            ),
            (5, _KIND_BLOCK_TEXT, "p", "PARA", None),
            (5 + 2 * PLACE, _KIND_RUN, "body", "TAIL", None),
        ],
    ),
    (
        b"<div>run <b>b</b><h2>Head</h2> run two <p>p</p></div>",
        [
            (3, _KIND_BLOCK_TEXT, "div", None, None),
            (3 + PLACE, _KIND_RUN, "div", "x", "RUN <b>B</b>"),
            (5, _KIND_BLOCK_TEXT, "h2", "HEAD", None),
            (5 + 2 * PLACE, _KIND_RUN, "div", "RUN TWO", None),
        ],
    ),
]


@pytest.mark.parametrize(("html", "rows"), CASES)
@pytest.mark.parametrize("locale", [None, "", "de-DE", 'x"<&'])
def test_the_same_text_for_the_same_events(html, rows, locale):
    same_both_ways(html, rows, locale=locale)


@pytest.mark.parametrize(
    ("html", "rows"),
    [
        (b"<p>x</p>", [(9, _KIND_BLOCK_TEXT, "p", "y", None)]),
        (b"<p>x</p>", [(3, _KIND_BLOCK_TEXT, "li", "y", None)]),
        (b"<p>x</p><p>y</p>", [(3, 2, "p", "a", None), (3, 2, "p", "a", None)]),
        (b"<p>x</p>", [(3, 2, "p")]),
        (b"<p>x</p>", [("3", 2, "p", "a", None)]),
        (b"<p>x</p>", [(3, True, "p", "a", None)]),
        (b"<p>x</p>", [(3, 2, "p", b"a", None)]),
        (b"<p>x</p>", [(3, 2, "p", "a", None, 0)]),
        (b"<p>x</p>", [(3.0, 2, "p", "a", None)]),
        (b"<p>x</p>", [(2**70, 2, "p", "a", None)]),
        (b"<p>x</p>", [(-(2**70), 2, "p", "a", None)]),
        (b"<p>x</p>", [(float("nan"), 2, "p", "a", None)]),
        (b"<p>x</p>", [(3, 2**70, "p", "a", None)]),
        (b"<p>x</p>", [(3, -1, "p", "a", None)]),
        (b"<p>x y</p>", [(3 + PLACE, _KIND_RUN, "div", "a", None)]),
        (b"<p>x</p>", [7]),
    ],
)
def test_rows_the_page_does_not_meet(html, rows):
    same_both_ways(html, rows)


def test_events_out_of_balance():
    for make in (
        lambda out: serializer_module._StreamingHtmlSerializer(
            out, iter(()), cancellation=None, target_locale=None
        ),
        lambda out: serializer_module._compiled_serializer(out, iter(()), None, None),
    ):
        serializer = make(io.StringIO())
        with pytest.raises(
            RuntimeError, match="^HTML parser returned an unbalanced element stream$"
        ):
            serializer.end("p")
        serializer.start("p", {})
        with pytest.raises(RuntimeError, match="unbalanced"):
            serializer.end("div")
        # A failed event: closing does not hide it behind another error.
        serializer.close()
        serializer = make(io.StringIO())
        serializer.start("p", {})
        with pytest.raises(RuntimeError, match="unbalanced"):
            serializer.close()


def test_events_with_bytes_and_odd_values():
    written = []
    for make in (
        lambda out: serializer_module._StreamingHtmlSerializer(
            out, iter(()), cancellation=None, target_locale="de"
        ),
        lambda out: serializer_module._compiled_serializer(out, iter(()), None, "de"),
    ):
        out = io.StringIO()
        serializer = make(out)
        serializer.start(b"HTML", {b"Lang": b"en", "x": None})
        serializer.data(b"a & \xc3\xa9")
        serializer.pi("x?>y", "a ?> b")
        serializer.pi("t", None)
        serializer.comment(b"c--")
        serializer.doctype(None, None, None)
        with pytest.raises(UnicodeDecodeError) as raised:
            serializer.data(b"\xff")
        serializer.end("html")
        serializer.close()
        serializer.verify_complete()
        written.append((out.getvalue(), str(raised.value)))
    assert written[0] == written[1]


def test_attributes_of_any_mapping_are_read_at_every_element():
    # The parser's own empty mapping goes unread; mappings that fill up between elements,
    # one named as the parser's, are read each time.
    class _ImmutableMapping(dict):
        pass

    class Growing(Mapping):
        def __init__(self):
            self.values = {}

        def __getitem__(self, key):
            return self.values[key]

        def __iter__(self):
            return iter(self.values)

        def __len__(self):
            return len(self.values)

    written = []
    for make in (
        lambda out: serializer_module._StreamingHtmlSerializer(
            out, iter(()), cancellation=None, target_locale=None
        ),
        lambda out: serializer_module._compiled_serializer(out, iter(()), None, None),
    ):
        out = io.StringIO()
        growing, look_alike = Growing(), _ImmutableMapping()
        serializer = make(out)
        parser = html_feed_parser(serializer)
        parser.feed(b"<div><br><hr></div>")
        for number in range(4):
            serializer.start("p", look_alike if number % 2 else growing)
            serializer.end("p")
            growing.values[f"n{number}"] = look_alike[f"a{number}"] = "v"
        parser.close()
        serializer.verify_complete()
        written.append(out.getvalue())
    assert written[0] == written[1]
    assert '<hr></div><p></p><p a0="v"></p><p n0="v" n1="v"></p><p a0="v" a1="v" a2="v"></p>' in (
        written[0]
    )


def test_what_it_leaves_to_the_python_serializer(monkeypatch):
    class Locale(str):
        pass

    assert serializer_module._compiled_serializer(io.StringIO(), iter(()), None, Locale("de")) is None
    assert serializer_module._compiled_serializer(io.StringIO(), iter(()), None, "\ud800") is None
    monkeypatch.setattr(serializer_module._StreamingHtmlSerializer, "data", lambda self, data: None)
    assert serializer_module._compiled_serializer(io.StringIO(), iter(()), None, "de") is None


def translated(path: Path, style: str):
    """A page's units translated: plain texts, codes kept, reordered or one dropped."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        document = parse.html(
            str(path), target_locale="de", progress=False, include_tags=style != "plain"
        )
    rng = random.Random(path.name + style)
    for data in document.data.values():
        if style == "some" and rng.random() < 0.3:
            continue
        tags = data.tags
        if tags is None or not tags.source_parts:
            data.target = "\u00dc <&> " + data.source.upper() + "  "
            continue
        parts = [
            TextPart("\u00dc " + part.value.upper()) if isinstance(part, TextPart) else part
            for part in tags.source_parts
        ]
        codes = [i for i, part in enumerate(parts) if isinstance(part, CodePart)]
        if style == "reordered" and len(codes) >= 2:
            a, b = codes[0], codes[-1]
            parts[a], parts[b] = parts[b], parts[a]
        elif style == "dropped" and codes:
            del parts[codes[0]]
        tags.target_parts = parts
        tags.target_tag_map = dict(tags.source_tag_map)
        data.target = "".join(
            part.value
            if isinstance(part, TextPart)
            else tags.target_tag_map[part.ref].attributes.get("movra.placeholder.token", "")
            for part in parts
        )
    return document


def generated_page(tmp_path: Path, seed: int) -> Path:
    rng = random.Random(seed)
    pieces = [
        "<p>a <b>b</b> c</p>",
        "<div>run <em>e</em><p>p <a href='#x'>l</a></p> tail <i>i</i></div>",
        "<ul><li>x<ul><li>y</li></ul> z</li></ul>",
        "<p>img <img src=i.png alt='Alt'> and <code>c</code></p>",
        "body text <span>s</span> ",
        "<table><tr><td>c <b>b</b></td></tr></table>",
        "<!--c--><?pi x?>",
        "<p>a<div>block in p</div>b</p>",
        "<a href=x><p>block in link</p></a>",
        "<pre>keep  <b>this</b></pre>",
        "<label>l</label><button>b</button>",
        "&amp; &lt; \u00e9 \u00a0",
        "<p>unclosed <b>bold <i>both</p>",
    ]
    body = "".join(rng.choice(pieces) for _ in range(rng.randrange(5, 40)))
    path = tmp_path / f"g{seed}.html"
    path.write_text(
        "<!DOCTYPE html><html><head><meta charset='latin1'><title>T</title>"
        f"<meta name='description' content='D'></head><body>{body}</body></html>",
        encoding="utf-8",
    )
    return path


def rewritten(path: Path, document, compiled: bool, monkeypatch, output: Path) -> object:
    monkeypatch.setattr(serializer_module, "_serializer", serializer_module._loaded_serializer() if compiled else None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            export_html(document, output, path)
        except Exception as error:  # noqa: BLE001 - compared by class and message
            return type(error), str(error)
    return output.read_bytes(), [str(w.message) for w in caught]


@pytest.mark.parametrize("style", ["plain", "some", "kept", "reordered", "dropped"])
def test_rewrites_of_pages_are_the_same_bytes(tmp_path, monkeypatch, style):
    paths = sorted(PAGES.glob("*.html")) + [generated_page(tmp_path, seed) for seed in range(12)]
    for path in paths:
        document = translated(path, style)
        output = tmp_path / "out.html"
        expected = rewritten(path, document, False, monkeypatch, output)
        assert rewritten(path, document, True, monkeypatch, output) == expected, path.name


def test_rows_of_a_spool_give_the_same_text(tmp_path):
    # A large page: the output leaves in several pieces.
    path = tmp_path / "large.html"
    path.write_text(
        "<html><body>" + "<p>para <b>bold</b> &amp; more</p>\n" * 12000 + "</body></html>",
        encoding="utf-8",
    )
    document = translated(path, "kept")
    with _HtmlExportSpool(None) as spool:
        spool.index_source(path)
        spool.add_units(document)
        texts = []
        for compiled in (False, True):
            rows = list(spool._mappings())
            texts.append(serialize(path.read_bytes(), rows, compiled=compiled, step=65536))
    assert texts[0] == texts[1]
    assert texts[0].count("<b>") == 12000
