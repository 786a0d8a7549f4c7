import io
import os
import threading
import time

import pytest
from lxml import etree

from movra.parsers.tmx.xml_utils import (
    _parse_fragment,
    clear_element,
    element_children,
    feed_parser_safe,
    find_child,
    is_tag,
    iterparse_safe,
    local_name,
    qualified_name,
    xml_namespace_data,
)

RECORD = "movra:xml-namespaces\n"


def _element(xml: str, path: str = "."):
    root = etree.fromstring(xml.encode())
    return root if path == "." else root.find(path)


@pytest.mark.parametrize(
    ("tag", "expected"),
    [
        pytest.param("{urn:a}tu", "tu", id="namespaced"),
        pytest.param("tu", "tu", id="plain"),
        pytest.param("", "", id="empty"),
        pytest.param("{urn:a}", "", id="namespace-only"),
        pytest.param("{urn:a", "{urn:a", id="no-closing-brace"),
        pytest.param("{a}b}c", "c", id="last-brace-wins"),
        pytest.param(etree.Comment, "", id="comment"),
        pytest.param(etree.PI, "", id="processing-instruction"),
        pytest.param(etree.Entity, "", id="entity"),
    ],
)
def test_local_name(tag, expected):
    assert local_name(tag) == expected


@pytest.mark.parametrize(
    ("tag", "expected"),
    [
        ("tu", True),
        ("{urn:a}tu", True),
        ("{urn:a}xtu", False),
        ("TU", False),
        ("xtu", False),
    ],
)
def test_is_tag(tag, expected):
    assert is_tag(etree.Element(tag), "tu") is expected


@pytest.mark.parametrize(
    "node",
    [
        pytest.param(etree.Comment("c"), id="comment"),
        pytest.param(etree.PI("pi", "x"), id="processing-instruction"),
    ],
)
def test_name_functions_refuse_non_elements(node):
    with pytest.raises(TypeError):
        is_tag(node, "tu")
    with pytest.raises(TypeError):
        qualified_name(node)


@pytest.mark.parametrize(
    ("xml", "path", "expected"),
    [
        pytest.param('<r xmlns:x="urn:x"><x:seg/></r>', "{urn:x}seg", "x:seg", id="prefixed"),
        pytest.param('<seg xmlns="urn:d"/>', ".", "seg", id="default-namespace"),
        pytest.param("<seg/>", ".", "seg", id="no-namespace"),
    ],
)
def test_qualified_name(xml, path, expected):
    assert qualified_name(_element(xml, path)) == expected


@pytest.mark.parametrize(
    ("xml", "path", "expected"),
    [
        pytest.param("<ph/>", ".", "", id="nothing-namespaced"),
        pytest.param('<x:ph xmlns:x="urn:a"/>', ".", RECORD + "x=urn:a", id="element-prefix"),
        pytest.param(
            '<ph xmlns:y="urn:b" y:id="1"/>', ".", RECORD + "y=urn:b", id="attribute-prefix"
        ),
        pytest.param('<ph xml:lang="fr"/>', ".", "", id="xml-namespace-adds-nothing"),
        pytest.param(
            '<ph xmlns:a="urn:x" xmlns:b="urn:x" b:k="1"/>',
            ".",
            RECORD + "a=urn:x",
            id="two-prefixes-one-uri-first-wins",
        ),
        pytest.param(
            '<r xmlns:x="urn:outer"><x:ph xmlns:x="urn:inner"/></r>',
            "{urn:inner}ph",
            RECORD + "x=urn:inner",
            id="rebinding-on-parent",
        ),
        pytest.param(
            '<r xmlns:u="urn:unused" xmlns:y="urn:y"><x:ph xmlns:x="urn:x" y:k="1"/></r>',
            "{urn:x}ph",
            RECORD + "x=urn:x\ny=urn:y",
            id="own-declarations-first-unused-left-out",
        ),
        pytest.param(
            '<ph xmlns="urn:d" xmlns:y="urn:y" y:k="1"/>',
            ".",
            RECORD + "y=urn:y",
            id="default-namespace-never-listed",
        ),
    ],
)
def test_xml_namespace_data(xml, path, expected):
    assert xml_namespace_data(_element(xml, path)) == expected


TU = '<tu xmlns:n="urn:n"><!-- note --><tuv>one</tuv><?pi x?><n:tuv>two</n:tuv><tuvx/><TUV/></tu>'


def test_element_children():
    tu = _element(TU)
    named = list(element_children(tu, "tuv"))
    assert [child.text for child in named] == ["one", "two"]
    every = list(element_children(tu))
    assert len(every) == 6
    assert every[0].tag is etree.Comment and every[2].tag is etree.PI
    assert list(element_children(tu, "")) == []


@pytest.mark.parametrize(
    ("name", "expected"),
    [("tuv", "one"), ("TUV", None), ("tuvx", None), ("prop", None)],
)
def test_find_child(name, expected):
    found = find_child(_element(TU), name)
    if name == "tuvx":
        assert found is not None and found.tag == "tuvx"
    else:
        assert (found.text if found is not None else None) == expected


BODY = (
    b"<tmx><body><!--c--><tu>1</tu>t1<tu>2</tu><?pi x?>"
    b'<tu a="1">3<x/></tu>tail<tu>4</tu></body></tmx>'
)


def test_clear_element_at_an_end_event():
    seen = []
    for _event, element in iterparse_safe(io.BytesIO(BODY), ("end",), tag="{*}tu"):
        seen.append(element.text)
        if len(seen) == 3:
            body = element.getparent()
            clear_element(element)
            assert body[0] is element and element.getprevious() is None
            assert (element.attrib, len(element), element.text, element.tail) == ({}, 0, None, None)
            assert [child.text for child in body] == [None, "4"]
            break
    assert seen == ["1", "2", "3"]


def test_clear_element_on_the_root_only_clears():
    root = None
    for _event, element in iterparse_safe(io.BytesIO(BODY), ("end",)):
        root = element
    clear_element(root)
    assert root.tag == "tmx" and len(root) == 0 and root.getparent() is None


def test_clear_element_keeps_a_pull_scan_small():
    units = b"".join(b"<tu>%d</tu>" % i for i in range(20000))
    widest = 0
    for _event, element in iterparse_safe(
        io.BytesIO(b"<r><body>" + units + b"</body></r>"), ("end",), tag="{*}tu"
    ):
        widest = max(widest, len(element.getparent()))
        clear_element(element)
    assert widest < 5000


def test_iterparse_filters_by_local_name_in_any_namespace():
    doc = b'<r xmlns:a="urn:a"><tu/><a:tu/><tuv/><x xmlns="urn:d"><tu/></x></r>'
    tags = [el.tag for _e, el in iterparse_safe(io.BytesIO(doc), ("start",), tag="{*}tu")]
    assert tags == ["tu", "{urn:a}tu", "{urn:d}tu"]


def test_iterparse_opens_a_path_at_the_call(tmp_path):
    with pytest.raises(FileNotFoundError):
        iterparse_safe(str(tmp_path / "missing.tmx"), ("start",))


def test_iterparse_reports_events_read_before_a_syntax_error():
    # The fault lies well past the parser's first read, so the events before it come first.
    data = b"<a>" + b"<b/>" * 50000 + b"<c></a>"
    seen = []
    with pytest.raises(etree.XMLSyntaxError):
        for _event, element in iterparse_safe(io.BytesIO(data), ("start",)):
            seen.append(element.tag)
    assert seen[:2] == ["a", "b"]


class _Events:
    """A feed-parser target that records the start tags it is given."""

    def __init__(self):
        self.tags = []

    def start(self, tag, attrib):
        self.tags.append(tag)

    def end(self, tag):
        pass

    def data(self, text):
        pass

    def close(self):
        return self.tags


def _feed_in_chunks(data: bytes):
    parser = feed_parser_safe(_Events())
    for offset in range(0, len(data), 100):
        parser.feed(data[offset : offset + 100])
    return parser.close()


def _pull_all(data: bytes):
    return [element.tag for _event, element in iterparse_safe(io.BytesIO(data), ("start",))]


@pytest.mark.parametrize(
    "parse",
    [
        pytest.param(_pull_all, id="pull-parse"),
        pytest.param(_parse_fragment, id="fragment-parse"),
        pytest.param(_feed_in_chunks, id="feed-parse"),
    ],
)
def test_parser_limits_stay_on(parse):
    # 256 levels is libxml2's nesting limit without huge-tree, for every parse alike; a
    # fragment past it gets movra's own message.
    parse(b"<a>" * 256 + b"</a>" * 256)
    deep = b"<a>" * 257 + b"</a>" * 257
    if parse is _parse_fragment:
        with pytest.raises(ValueError, match="^XML nesting exceeds the 256-level limit$"):
            parse(deep)
        return
    with pytest.raises(etree.XMLSyntaxError, match="Excessive depth in document: 256"):
        parse(deep)


def test_feed_parse_of_deep_nesting_fails_without_holding_it():
    # Only a tree build applies libxml2's depth limit; a target parse must fail fast too.
    parser = feed_parser_safe(_Events())
    with pytest.raises(etree.XMLSyntaxError):
        for _ in range(1000):
            parser.feed(b"<a>" * 10000)


def test_cdata_is_text_and_comments_stay():
    root = _parse_fragment(b"<seg>a<![CDATA[<b>]]><!--c--></seg>")
    assert root.text == "a<b>" and root[0].tag is etree.Comment


def _pull_root(data: bytes):
    root = None
    for _event, element in iterparse_safe(io.BytesIO(data), ("end",)):
        root = element
    return root


PARSES = [
    pytest.param(_pull_root, id="pull-parse"),
    pytest.param(_parse_fragment, id="fragment-parse"),
]


@pytest.mark.parametrize("parse", PARSES)
def test_internal_entity_left_unsubstituted(parse):
    root = parse(b'<!DOCTYPE r [<!ENTITY e "SECRET">]><r>a&e;b</r>')
    assert root.text == "a"
    assert root[0].tag is etree.Entity and root[0].text == "&e;" and root[0].tail == "b"
    assert b"SECRET" not in etree.tostring(root)


@pytest.fixture
def watched_pipe(tmp_path):
    """A named pipe and a flag that turns true if anything opens it for reading."""
    pipe = tmp_path / "secret"
    os.mkfifo(pipe)
    opened = threading.Event()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            try:
                fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                time.sleep(0.001)
                continue
            opened.set()
            os.write(fd, b"LEAK")
            os.close(fd)
            return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    yield pipe, opened
    stop.set()
    watcher.join()


@pytest.mark.parametrize("parse", PARSES)
@pytest.mark.parametrize(
    "template",
    [
        pytest.param('<!DOCTYPE r [<!ENTITY e SYSTEM "file://{}">]><r>a&e;b</r>', id="entity"),
        pytest.param('<!DOCTYPE r SYSTEM "file://{}"><r>a</r>', id="dtd"),
    ],
)
def test_external_resources_never_read(parse, template, watched_pipe):
    pipe, opened = watched_pipe
    root = parse(template.format(pipe).encode())
    assert b"LEAK" not in etree.tostring(root)
    time.sleep(0.02)
    assert not opened.is_set()


def test_external_entity_of_a_file_path_never_read(tmp_path, watched_pipe):
    pipe, opened = watched_pipe
    document = tmp_path / "doc.xml"
    document.write_text(f'<!DOCTYPE r [<!ENTITY e SYSTEM "{pipe.name}">]><r>a&e;b</r>')
    tags = [element.tag for _e, element in iterparse_safe(str(document), ("end",))]
    assert tags == ["r"]
    time.sleep(0.02)
    assert not opened.is_set()


@pytest.mark.parametrize(
    "template",
    [
        pytest.param('<!DOCTYPE r [<!ENTITY e "SECRET">]><r>a&e;b</r>', id="internal-entity"),
        pytest.param('<!DOCTYPE r [<!ENTITY e SYSTEM "file://{}">]><r>a&e;b</r>', id="entity"),
        pytest.param('<!DOCTYPE r SYSTEM "file://{}"><r>a</r>', id="dtd"),
        pytest.param('<!DOCTYPE r [<!ENTITY % p SYSTEM "file://{}"> %p;]><r/>', id="parameter"),
    ],
)
def test_feed_parse_refuses_a_document_type(template, watched_pipe):
    pipe, opened = watched_pipe
    with pytest.raises(ValueError, match="^XML document type declarations are not accepted here$"):
        _feed_in_chunks(template.format(pipe).encode())
    time.sleep(0.02)
    assert not opened.is_set()
