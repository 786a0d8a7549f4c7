"""The compiled rendering of a translated block's markup against the rewrite's own.

Where the compiled rendering settles a block it must give the markup the Python
rendering gives, byte for byte, and say whether the translation dropped codes (the
Python rendering warns then); for what it is not sure of it answers None, so that
the Python rendering runs and raises its own errors.
"""

from __future__ import annotations

import copy
import json
import random
import re
import warnings
from pathlib import Path
from types import SimpleNamespace

import pytest

from movra.data.structure import CodePart, Data, TextPart
from movra.data.tag_types import TieData, TieType
from movra.exporters import html as writer
from movra.parsers.html.extraction import _INLINE_TAGS, HtmlExtractor
from movra.types.content import TagIntegrityError

markup = writer._loaded_block_markup()

pytestmark = pytest.mark.skipif(markup is None, reason="the compiled module is not built")

PAGES = Path(__file__).parent / "pages"


def page_codes(unit: Data) -> list:
    """The page's elements behind the unit's codes, as the spool hands them back."""
    tags = unit.tags
    codes = []
    for part in tags.source_parts:
        if isinstance(part, CodePart):
            tie = tags.source_tag_map[part.ref]
            codes.append([tie.original_name or "", writer._code_kind(tie), tie.attributes])
    return [tuple(code) for code in json.loads(json.dumps(codes))]


def python_road(text, parts, tag_map, source_parts, source_map, codes, marked=True):
    """The Python rendering: its markup and whether it warned, or the error it raised."""
    # What the rendering reads of the unit's tags.
    tags = SimpleNamespace(source_parts=source_parts, source_tag_map=source_map)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            made = writer._rendered_inline(text, tags, parts, tag_map, codes, "u", marked, False)
        except (TagIntegrityError, TypeError, AttributeError, ValueError) as error:
            return error
    return made, bool(caught)


def compiled(text, parts, tag_map, source_parts, source_map, codes, marked=True):
    return markup(text, parts, tag_map, source_parts, source_map, codes, _INLINE_TAGS, marked)


def check_same(text, parts, tag_map, source_parts, source_map, codes, marked=True) -> bool:
    """Whether the compiled rendering settled the block; if it did, as the Python one."""
    answer = compiled(text, parts, tag_map, source_parts, source_map, codes, marked)
    if answer is not None:
        assert answer == python_road(text, parts, tag_map, source_parts, source_map, codes, marked)
    return answer is not None


def read_units(markup_text: str, tmp_path: Path) -> list[Data]:
    page = tmp_path / "page.html"
    page.write_text(
        f"<html><head><meta charset='utf-8'></head><body>{markup_text}</body></html>",
        encoding="utf-8",
    )
    return [unit for _, unit in HtmlExtractor(str(page)).extract() if unit.tags is not None]


def text_of(parts) -> str:
    return "".join(part.value for part in parts if isinstance(part, TextPart))


def target_side(unit: Data, change) -> tuple[str, list, dict]:
    """A translation of the unit: its parts changed by ``change``, texts prefixed."""
    tags = unit.tags
    parts = [
        TextPart("DE <" + part.value + "> & co") if isinstance(part, TextPart) else part
        for part in tags.source_parts
    ]
    parts = change(parts)
    refs = {part.ref for part in parts if isinstance(part, CodePart)}
    tag_map = {ref: tie for ref, tie in tags.source_tag_map.items() if ref in refs}
    return text_of(parts), parts, tag_map


def kept(parts):
    return parts


def reversed_codes(parts):
    codes = [part for part in parts if isinstance(part, CodePart)]
    codes.reverse()
    it = iter(codes)
    return [next(it) if isinstance(part, CodePart) else part for part in parts]


def without_codes(parts):
    return [part for part in parts if isinstance(part, TextPart)]


def dropping_first_code(unit: Data):
    """The change that drops the unit's first code and, for a pair, its other half."""
    tags = unit.tags

    def change(parts):
        first = next((part for part in parts if isinstance(part, CodePart)), None)
        if first is None:
            return parts
        pair = tags.source_tag_map[first.ref].pair_id
        dropped = {
            ref
            for ref, tie in tags.source_tag_map.items()
            if ref == first.ref or (pair is not None and tie.pair_id == pair)
        }
        return [p for p in parts if not (isinstance(p, CodePart) and p.ref in dropped)]

    return change


BLOCKS = [
    "<p>Read <b class='k' id=z>bold</b> and <em>it<i>al</i></em>.</p>",
    "<h2>Title<a class='headerlink' href='#t' title='Link \"x\" &amp; y'>\u00b6</a></h2>",
    "<td><code class='x'><span class='pre'>parse()</span></code></td>",
    "<p><img src='a.png' alt='A'> leading image and a break <br> here</p>",
    "<p>caf\u00e9 &amp; &lt;tags&gt; \U0001f600 <kbd>Ctrl</kbd>+<kbd>C</kbd></p>",
    "<p title='\u00e9t\u00e9'>attrs <a href='/x?a=1&amp;b=2' data-movra.x='k' rel=''>q</a></p>",
    "<p>a <label for=x>label</label> b <time datetime='2020'>now</time> <wbr> c</p>",
    "<p>" + "".join(f"<b>{n}</b> " for n in range(300)) + "</p>",
]


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize("change", [kept, reversed_codes, without_codes, dropping_first_code])
@pytest.mark.parametrize("marked", [True, False])
def test_blocks_the_compiled_rendering_settles(tmp_path, block, change, marked) -> None:
    (unit,) = read_units(block, tmp_path)
    if change is dropping_first_code:
        change = dropping_first_code(unit)
    text, parts, tag_map = target_side(unit, change)
    tags = unit.tags
    codes = page_codes(unit)
    assert check_same(text, parts, tag_map, tags.source_parts, tags.source_tag_map, codes, marked)


def tie(ref_id: str, kind: str, **fields) -> TieData:
    return TieData(id=ref_id, type=TieType(kind), **fields)


SOURCE_PARTS = [TextPart("a "), CodePart("t0"), TextPart("b"), CodePart("t1"), TextPart(" c")]
SOURCE_MAP = {"t0": tie("t0", "b.open", pair_id="p0"), "t1": tie("t1", "b.close", pair_id="p0")}
CODES = [("b", "open", {"class": "k"}), ("b", "close", {})]


@pytest.mark.parametrize(
    "text, parts, tag_map, source_map, codes",
    [
        # Codes read back from an exchange file: other keys, the same ids.
        (
            "x y",
            [TextPart("x "), CodePart("g1"), TextPart("y"), CodePart("g2")],
            {"g1": tie("t0", "b.open", pair_id="q"), "g2": tie("t1", "b.close", pair_id="q")},
            SOURCE_MAP,
            CODES,
        ),
        # Codes a text format read from the page's tags: matched by that markup.
        (
            "y",
            [CodePart("m1"), TextPart("y"), CodePart("m0")],
            {
                "m0": tie("m0", "b.close", original_text="</b>"),
                "m1": tie("m1", "b.open", original_text="<b class='k'>"),
            },
            {
                "t0": tie("t0", "b.open", pair_id="p0", original_text="<b class='k'>"),
                "t1": tie("t1", "b.close", pair_id="p0", original_text="</b>"),
            },
            CODES,
        ),
        # The same markup twice: each code takes the first place not taken yet.
        (
            "y",
            [CodePart("x"), TextPart("y"), CodePart("z")],
            {
                "x": tie("x", "br.standalone", original_text="<br>"),
                "z": tie("z", "br.standalone", original_text="<br>"),
            },
            {
                "t0": tie("t0", "br.standalone", original_text="<br>"),
                "t1": tie("t1", "br.standalone", original_text="<br>"),
            },
            [("br", "standalone", {}), ("br", "standalone", {})],
        ),
        # An image code brings its translated alt, in the alt's place or after the rest.
        (
            "see  and ",
            [TextPart("see "), CodePart("t0"), TextPart(" and "), CodePart("t1")],
            {
                "t0": tie("t0", "img.standalone", attributes={"alt": 'Bild <1> & "2"'}),
                "t1": tie("t1", "img.standalone", attributes={"alt": "neu"}),
            },
            {"t0": tie("t0", "img.standalone"), "t1": tie("t1", "img.standalone")},
            [
                ("img", "standalone", {"alt": "A", "src": "a.png"}),
                ("img", "standalone", {"src": "b"}),
            ],
        ),
        # A placeholder token stands in the text for its code.
        (
            "x {1}y",
            [TextPart("x "), CodePart("t0"), TextPart("y"), CodePart("t1")],
            {
                "t0": tie(
                    "t0", "b.open", pair_id="p0", attributes={"movra.placeholder.token": "{1}"}
                ),
                "t1": tie("t1", "b.close", pair_id="p0"),
            },
            SOURCE_MAP,
            [("b", "open", {"class": "k", "movra.placeholder.token": "{1}"}), ("b", "close", {})],
        ),
        # Parts that no longer give the text: the text alone, escaped.
        ("differs & <more>", [TextPart("other <text>")], {}, SOURCE_MAP, CODES),
        ("no parts <at> all", [], {}, SOURCE_MAP, CODES),
        # No code in the translation and none in its map: nothing is appended.
        ("plain", [TextPart("plain")], {}, SOURCE_MAP, CODES),
    ],
)
def test_codes_matched_to_the_page(text, parts, tag_map, source_map, codes) -> None:
    assert check_same(text, parts, tag_map, SOURCE_PARTS, source_map, codes)


def test_a_dropped_code_is_appended_and_reported() -> None:
    parts = [TextPart("nur "), CodePart("t0"), TextPart("fett"), CodePart("t1")]
    tag_map = {"t0": SOURCE_MAP["t0"], "t1": SOURCE_MAP["t1"]}
    codes = [*CODES, ("a", "open", {"href": "/x"}), ("a", "close", {}), ("p", "open", {})]
    made = compiled("nur fett", parts, tag_map, SOURCE_PARTS, SOURCE_MAP, codes)
    assert made == (
        'nur \x000\x00<b class="k">fett\x001\x00</b>\x002\x00<a href="/x">\x003\x00</a>',
        True,
    )
    assert check_same("nur fett", parts, tag_map, SOURCE_PARTS, SOURCE_MAP, codes)


def test_ties_copied_or_changed_after_they_were_made() -> None:
    # Fields of records copied, or set and changed after the records were made, are
    # read as they stand now.
    image = copy.copy(tie("t2", "img.standalone", attributes={"alt": "alt"}))
    image.attributes["alt"] = "neu"
    closing = tie("t1", "b.close")
    closing.pair_id = "p0"
    opening = copy.copy(SOURCE_MAP["t0"])
    opening.id = "t9"
    tag_map = {"t0": opening, "t1": closing, "t2": image}
    parts = [TextPart("x "), CodePart("t0"), TextPart("y"), CodePart("t1"), CodePart("t2")]
    source_map = {key: copy.copy(value) for key, value in SOURCE_MAP.items()}
    source_map["t2"] = tie("t2", "img.standalone")
    source_parts = [*SOURCE_PARTS, CodePart("t2")]
    codes = [*CODES, ("img", "standalone", {"src": "i.png"})]
    made = compiled("x y", parts, tag_map, source_parts, source_map, codes)
    assert made is not None
    assert 'alt="neu"' in made[0]
    assert check_same("x y", parts, tag_map, source_parts, source_map, codes)


class Text(str):
    pass


BAD_PAIR = {"t0": tie("t0", "b.open", pair_id="p0")}


@pytest.mark.parametrize(
    "text, parts, tag_map, source_map, codes, error",
    [
        # What the Python rendering refuses.
        (
            "ab",
            [CodePart("t0"), TextPart("ab"), CodePart("t0")],
            SOURCE_MAP,
            SOURCE_MAP,
            CODES,
            TagIntegrityError,
        ),
        ("ab", [CodePart("t9"), TextPart("ab")], SOURCE_MAP, SOURCE_MAP, CODES, TagIntegrityError),
        ("ab", [CodePart("t0"), TextPart("ab")], SOURCE_MAP, SOURCE_MAP, CODES, TagIntegrityError),
        ("ab", [CodePart("t0"), TextPart("ab")], BAD_PAIR, SOURCE_MAP, CODES, TagIntegrityError),
        (b"ab", [TextPart("ab")], {}, SOURCE_MAP, CODES, TypeError),
        # What the Python rendering writes otherwise.
        (
            "ab",
            [CodePart("t0"), TextPart("ab"), CodePart("t1")],
            SOURCE_MAP,
            SOURCE_MAP,
            [("p", "open", {}), ("b", "close", {})],
            None,
        ),
        (
            "ab",
            [CodePart("t0"), TextPart("ab"), CodePart("t1")],
            SOURCE_MAP,
            SOURCE_MAP,
            CODES[:1],
            None,
        ),
        (
            "ab",
            [CodePart("x0"), TextPart("ab"), CodePart("x1")],
            {"x0": tie("", "b.open", pair_id="q"), "x1": tie("", "b.close", pair_id="q")},
            SOURCE_MAP,
            CODES,
            None,
        ),
        # Kinds it does not expect.
        (Text("ab"), [TextPart("ab")], {}, SOURCE_MAP, CODES, None),
        ("a\ud800", [TextPart("a\ud800")], {}, SOURCE_MAP, CODES, None),
        (
            "ab",
            (CodePart("t0"), TextPart("ab"), CodePart("t1")),
            SOURCE_MAP,
            SOURCE_MAP,
            [list(code) for code in CODES],
            None,
        ),
        (
            "ab",
            [CodePart("t0"), TextPart("ab"), CodePart("t1")],
            SOURCE_MAP,
            SOURCE_MAP,
            [("b", "open", {"k": 1})] + CODES[1:],
            AttributeError,
        ),
        (
            "ab",
            [CodePart("t0"), TextPart("ab"), CodePart("t1")],
            SOURCE_MAP,
            SOURCE_MAP,
            [("b", "open", {1: "v"}), CODES[1]],
            None,
        ),
    ],
)
def test_blocks_left_to_the_python_rendering(
    text, parts, tag_map, source_map, codes, error
) -> None:
    assert compiled(text, parts, tag_map, SOURCE_PARTS, source_map, codes) is None
    answer = python_road(text, parts, tag_map, SOURCE_PARTS, source_map, codes)
    if error is not None:
        assert isinstance(answer, error)


def test_other_arguments_are_left_to_the_python_rendering() -> None:
    args = ["ab", [TextPart("ab")], {}, SOURCE_PARTS, SOURCE_MAP, CODES, _INLINE_TAGS, True]
    for at, other in [(2, None), (4, []), (6, set(_INLINE_TAGS)), (7, 1), (5, tuple(CODES))]:
        changed = list(args)
        changed[at] = other
        assert markup(*changed) is None
    with pytest.raises(TypeError):
        markup(*args[:7])


def random_case(rng: random.Random):
    """A block of random codes and texts, and a translation that moves, drops, renames
    and re-marks them."""
    names = ["b", "a", "img", "br", "span", "p", "code"]
    source_parts, source_map, codes = [], {}, []
    for n in range(rng.randrange(0, 7)):
        if rng.random() < 0.7:
            source_parts.append(TextPart(rng.choice(["x", " & ", "<y>", "\u00e9", '"q"'])))
        name = rng.choice(names)
        text = rng.choice([None, None, f"<{name}>", "<br>"])
        paired = name not in ("img", "br")
        ref = f"t{len(codes)}"
        kind = f"{name}.open" if paired and name in ("b", "a", "span", "code") else "custom.open"
        if paired:
            source_map[ref] = tie(ref, kind, pair_id=f"p{n}", original_text=text)
            close = f"t{len(codes) + 1}"
            source_map[close] = tie(close, kind.replace("open", "close"), pair_id=f"p{n}")
            source_parts += [CodePart(ref), TextPart("in"), CodePart(close)]
            attributes = rng.choice([{}, {"class": "k"}, {"href": "/a?b&c", "movra.id": "1"}])
            codes += [(name, "open", attributes), (name, "close", {})]
        else:
            source_map[ref] = tie(
                ref, "img.standalone" if name == "img" else "br.standalone", original_text=text
            )
            source_parts.append(CodePart(ref))
            codes.append((name, "standalone", rng.choice([{}, {"alt": "A", "src": "s"}])))
    parts = list(source_parts)
    rng.shuffle(parts)
    if parts and rng.random() < 0.3:
        parts.pop(rng.randrange(len(parts)))
    renamed = rng.random() < 0.3
    tag_map = {}
    target_parts = []
    for part in parts:
        if isinstance(part, CodePart):
            old = source_map[part.ref]
            ref = "g" + part.ref if renamed else part.ref
            attributes = {"alt": "neu"} if rng.random() < 0.2 else {}
            tag_map[ref] = TieData(
                id=rng.choice([old.id, old.id, "", "zz"]),
                type=old.type,
                attributes=attributes,
                pair_id=old.pair_id,
                original_text=rng.choice([old.original_text, None]),
            )
            part = CodePart(ref)
        target_parts.append(part)
    if rng.random() < 0.2:
        rng.shuffle(codes)
    return text_of(target_parts), target_parts, tag_map, source_parts, source_map, codes


def test_generated_blocks() -> None:
    rng = random.Random(20261219)
    settled = 0
    for _ in range(3000):
        text, parts, tag_map, source_parts, source_map, codes = random_case(rng)
        settled += check_same(text, parts, tag_map, source_parts, source_map, codes)
    assert settled > 1000  # the table must reach the compiled rendering


@pytest.mark.parametrize("page", sorted(PAGES.glob("*.html")), ids=lambda path: path.name)
@pytest.mark.parametrize("change", [kept, reversed_codes, dropping_first_code])
def test_every_block_of_the_real_pages(page, change) -> None:
    settled = 0
    for _, unit in HtmlExtractor(str(page)).extract():
        if unit.tags is None:
            continue
        text, parts, tag_map = target_side(
            unit, dropping_first_code(unit) if change is dropping_first_code else change
        )
        tags = unit.tags
        settled += check_same(
            text, parts, tag_map, tags.source_parts, tags.source_tag_map, page_codes(unit)
        )
    assert settled


def po_translated(page: Path, tmp_path: Path) -> Path:
    """The page through PO: every msgstr its msgid prefixed, every other one without
    its first tag, so that blocks move their codes and drop some."""
    from movra import parse
    from movra.parse import write

    document = parse.html(
        str(page), source_locale="en-US", target_locale="de-DE", progress=False, include_tags=True
    )
    written = tmp_path / "a.po"
    write.po(document, str(written))
    count = 0

    def translated(match) -> str:
        nonlocal count
        count += 1
        text = match[1]
        if count % 2:
            text = re.sub(r"<[^<>]+>", "", text, count=1)
        return f'msgid "{match[1]}"\nmsgstr "ZZ {text}"'

    back = tmp_path / "zz.po"
    back.write_text(
        re.sub(r'msgid "(.+)"\nmsgstr ""', translated, written.read_text(encoding="utf-8")),
        encoding="utf-8",
    )
    return back


@pytest.mark.parametrize("page", sorted(PAGES.glob("*.html")), ids=lambda path: path.name)
def test_rewritten_pages_are_the_python_renderings(page, tmp_path, monkeypatch) -> None:
    from movra import parse
    from movra.parse import write

    back = po_translated(page, tmp_path)
    results = []
    settled = []

    def counted(*args):
        made = markup(*args)
        settled.append(made is not None)
        return made

    for rendering in (counted, None):
        monkeypatch.setattr(writer, "_block_markup", rendering)
        out = tmp_path / "out.html"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            write.html(parse.po(str(back), progress=False, include_tags=True), str(out), str(page))
        results.append((out.read_bytes(), [str(w.message) for w in caught]))
    assert results[0] == results[1]
    assert any(settled)
    assert any("drops inline codes" in message for message in results[0][1])
