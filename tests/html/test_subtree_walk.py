"""The compiled walk of a unit element's subtree against the reader's own walk.

Where the compiled walk takes an element's events it must give the units, ids and
order the reader's event walk gives for them; where it is not sure it hands the
events back, and the reader walks them as they came, errors of the parse included.
"""

from __future__ import annotations

import io
import random
from pathlib import Path

import pytest

from movra.parsers.html import extraction

pytestmark = pytest.mark.skipif(
    extraction._native_block is None, reason="the compiled module is not built"
)

PAGES = Path(__file__).parent / "pages"


class Counting:
    """The compiled subtree walk, counting the elements it takes and hands back."""

    def __init__(self, walk):
        self.walk = walk
        self.taken = 0
        self.declined = 0

    def __call__(self, *args):
        answer = self.walk(*args)
        if answer.__class__ is list:
            self.declined += 1
        else:
            self.taken += 1
        return answer


def unit_repr(key, data):
    tags = data.tags
    parts = None
    if tags is not None:
        parts = (repr(tags.source_parts), repr(sorted(tags.source_tag_map.items())))
    return repr((key, data.source, parts, sorted(data.extensions.items()), data.status))


def read(source, compiled: bool, **options):
    """The units of a page (a path, or bytes read as a stream), and the subtree walk's
    counts; ``compiled`` false walks every event in the reader."""
    reader = extraction.HtmlExtractor(source if isinstance(source, str) else io.BytesIO(source))
    walker = reader._loaded_walker()
    counting = Counting(walker[2])
    reader._walker = (walker[0], walker[1], counting if compiled else None)
    units = []
    try:
        for key, data in reader.extract(**options):
            units.append(unit_repr(key, data))
    except ValueError as error:
        units.append((type(error), str(error)))
    return units, counting


def check_same(source, **options) -> Counting:
    compiled, counting = read(source, True, **options)
    assert compiled == read(source, False, **options)[0]
    return counting


def page(body: str, head: str = "<title>T</title>") -> bytes:
    return (
        f"<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>{head}</head>"
        f"<body>{body}</body></html>"
    ).encode()


TAKEN = [
    # blocks and their inline codes
    "<p>  Read <b class='k'>bold</b>, <em>it<i>al</i></em> and <code><span>x()</span></code>.</p>",
    "<h2>Title<a class='headerlink' href='#t' title='Link'>\u00b6</a></h2><p>after</p>",
    "<p> <img src='a.png' alt=' A picture '> leading image, trailing break <br> </p>",
    "<p>a <label for=x>label</label> b <time datetime='2020'>now</time> <input value=v></p>",
    # a block's released children leave their tails in place
    "<ul><li>item <ul><li>nested <kbd>K</kbd></li></ul> after <b>b</b></li></ul>",
    "<li>a <table><tr><td>cell</td></tr></table> tail <i>i</i> end</li>",
    "<li><p>first</p> between <p>second <b>x</b></p> last</li>",
    "<td><span>in span <div>block in inline</div> span tail</span> cell tail</td>",
    # containers: text beside block children is read in runs, one unit each
    "<div class='section'>run one <b>b</b><h2>Head</h2> run two <p>para</p> run three</div>",
    "<div><h2>H</h2><ul><li>one</li><li>two</li></ul> after list <a href='#'>link</a></div>",
    "<div>only text <span>and inline</span> in a container</div>",
    "<section><div>inner <p>p</p> inner tail</div> outer tail <img alt='pic'> end</section>",
    "<div><label>a label of a container</label> text <span><label>deep</label> x</span></div>",
    "<div>   <p>x</p>   <p>y</p>   </div>",
    "<div><p>p</p><img src=i alt='alt text'><table><tr><th>h</th><td>d</td></tr></table></div>",
    "<div><span><p>a block inside an inline element</p> tail</span> more</div>",
    "<blockquote>quote <p>para</p> <div>nested <p>deep</p> dtail</div> qtail</blockquote>",
    "<div><details><summary>Sum <b>b</b></summary>detail text <p>p</p></details></div>",
    "<figure><img src=f alt='Fig'><figcaption>Caption <em>e</em></figcaption></figure>",
    # attributes, entities, wide characters and white space
    "<p title='\u00e9t\u00e9' data-x=''>caf\u00e9 &amp; &lt;x&gt; \U0001f600 <a href='/?a=1&amp;b'>q</a></p>",
    "<p>\u3000\u00a0wide space\u2003<wbr>\u00a0</p><p> \t\n </p><p></p><div> </div>",
    "<div><img alt></div><div><img alt=''><img alt='  '></div>",
    "<dl><dt>term <b>b</b></dt><dd>definition <p>p</p> dd tail</dd></dl>",
    "<select><option>one</option><option>two <b>b</b></option></select>",
]

DECLINED = [
    # what the compiled walk leaves to the reader
    "<div>a <!-- a comment --> b <p>p</p></div>",
    "<p>a<?pi x?>b</p>",
    "<div>" + "<span>" * 80 + "deep" + "</span>" * 80 + "</div>",
    "<div><p>x</p><\u212abd>odd name</\u212abd></div>",
    # the reader cannot set a tail with a control character again, and says so
    "<div><li>a <ul><li>b</li></ul>\x0c tail</li></div>",
]


@pytest.mark.parametrize("body", TAKEN)
def test_taken_elements_give_the_readers_units(body):
    counting = check_same(page(body))
    assert counting.taken and not counting.declined


@pytest.mark.parametrize("body", DECLINED)
def test_declined_elements_are_walked_by_the_reader(body):
    counting = check_same(page(body))
    assert counting.declined


@pytest.mark.parametrize(
    "body",
    [
        # outside the compiled walk: text of body's runs, head, units in body's runs
        "text of body <b>b</b> <div>div <p>p</p></div> more <span><div>in a run</div></span>",
        "<span>run <p>a block in body's run</p> tail</span> after",
    ],
)
def test_units_outside_the_compiled_walk_keep_their_order(body):
    check_same(page(body, head="<title>T <b>x</b></title><meta name=description content=d>"))


def test_include_tags_and_the_whole_page_without_head_or_body():
    body = TAKEN[0] + TAKEN[8]
    check_same(page(body), include_tags=True)
    check_same(body.encode())


def test_an_element_past_the_event_bound_is_walked_by_the_reader(monkeypatch):
    body = "".join(TAKEN)
    monkeypatch.setattr(extraction, "_SUBTREE_EVENTS", 5)
    counting = check_same(page(f"<div>{body}</div><p>small <b>b</b></p>"))
    assert counting.taken and counting.declined


def random_body(rnd: random.Random, depth: int = 0) -> str:
    names = (
        "p div span b i a li ul td tr table section label img br h2 pre code em button "
        "blockquote figure caption nav form time font title meta option dl dt dd summary "
        "details input sup wbr"
    ).split()
    out = []
    for _ in range(rnd.randint(0, 5)):
        if depth > 6 or rnd.random() < 0.35:
            out.append(rnd.choice(["text", " ", " more words ", "\n", "x&amp;y", "\u00e9t\u00e9"]))
            continue
        name = rnd.choice(names)
        attributes = rnd.choice(["", " class='c'", " alt='pic'", " alt=' '", " href='#x'"])
        close = "" if rnd.random() < 0.15 else f"</{name}>"
        opening = name.upper() if rnd.random() < 0.1 else name
        out.append(f"<{opening}{attributes}>{random_body(rnd, depth + 1)}{close}")
    return "".join(out)


NAMES = sorted(
    extraction._INLINE_TAGS
    | extraction._UNIT_TAGS
    | {"blink", "h7", "x-note", "table", "ul", "pre", "Span", "LABEL"}
)


@pytest.mark.parametrize("name", NAMES)
def test_every_name_is_told_as_the_reader_tells_it(name):
    # Each name where the walks decide by it: in a block, beside a container's block
    # children, in body's run and inside an inline code.
    element = f"<{name} title='t'>in {name}</{name}>"
    body = (
        f"<p>a {element} b</p><div>run {element} c<p>p</p>{element} d</div>"
        f"text {element} e<section><li>x <b>{element}</b> y</li></section>"
    )
    units, counting = read(page(body), True)
    assert counting.taken
    reader = extraction.HtmlExtractor(io.BytesIO(page(body)))
    reader._walker = False  # every step in the reader
    assert units == [unit_repr(key, data) for key, data in reader.extract()]


@pytest.mark.parametrize("seed", range(6))
def test_generated_pages(seed):
    rnd = random.Random(seed)
    taken = 0
    for _ in range(40):
        taken += check_same(page(random_body(rnd))).taken
    assert taken


@pytest.mark.parametrize("name", sorted(path.name for path in PAGES.glob("*.html")))
def test_real_pages_read_and_streamed(name):
    path = PAGES / name
    assert check_same(str(path)).taken
    check_same(path.read_bytes())


def test_a_long_page_parsed_in_pieces():
    # Far past the parser's read size, so that events come in many pieces.
    body = "".join(f"<div id=s{n}>{TAKEN[n % len(TAKEN)]}</div>\n" for n in range(3000))
    assert check_same(page(body)).taken > 1000


@pytest.mark.parametrize("options", [{}, {"runtime_placeholders": False}], ids=repr)
def test_subtrees_of_every_size_one_after_another(options):
    # One walker for them all: none, few and far more units than it keeps room
    # for between subtrees, in runs between blocks and in the blocks themselves.
    sizes = [1, 0, 90, 2, 17, 0, 65, 3, 130, 1, 40, 0]
    body = "".join(
        f"<div>run {n} %s <b>b</b>"
        + "".join(f"<p>p{n}.{i} <i>{{{i}}}</i></p> tail {i} " for i in range(n))
        + f"<section>{n} <p>last</p> end</section></div>"
        for n in sizes
    )
    assert check_same(page(body), **options).taken >= len(sizes)


class FailingStream:
    """A page that fails to read after its first pieces."""

    def __init__(self, data: bytes, pieces: int):
        self.stream = io.BytesIO(data)
        self.pieces = pieces

    def read(self, size: int) -> bytes:
        if not self.pieces:
            raise OSError("the disk went away")
        self.pieces -= 1
        return self.stream.read(min(size, 700))


def read_until_error(compiled: bool):
    reader = extraction.HtmlExtractor(FailingStream(page("".join(TAKEN) * 3), 4))
    walker = reader._loaded_walker()
    reader._walker = (walker[0], walker[1], walker[2] if compiled else None)
    units = []
    with pytest.raises(OSError) as caught:
        for key, data in reader.extract():
            units.append(unit_repr(key, data))
    return units, str(caught.value)


def test_a_failing_parse_raises_its_error_after_the_same_units():
    assert read_until_error(True) == read_until_error(False)


def test_arguments_it_does_not_take_hand_back_no_events():
    walk = extraction._loaded_block_walk()
    walker = walk[1]()
    events = iter([("end", object())])
    assert walk[2](walker, events, object(), 1, None, True, 10) == []
    assert next(events)[0] == "end"  # nothing was pulled
