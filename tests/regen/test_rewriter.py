"""The streaming record rewriter and the output of passed-through nodes."""

from __future__ import annotations

import io
import random
import re
import threading

import pytest
from lxml import etree

import movra.exporters._xml_rewrite as regen
from movra.exporters._xml_rewrite import (
    _RecordSerializer,
    _stream_xml_rewrite,
    _stream_xml_rewrite_stream,
    _write_element_without_tail,
)
from movra.io.atomic import AsyncExportCancelled

DECLARATION = b"<?xml version='1.0' encoding='UTF-8'?>\n"


def rewrite(xml, record="tu", callback=None, *, on_start=None, on_end=None, cancellation=None):
    data = xml.encode("utf-8") if isinstance(xml, str) else xml
    seen = []

    def rewrite_record(element):
        seen.append(element.get("id"))
        if callback is not None:
            callback(element)

    output = io.BytesIO()
    _stream_xml_rewrite_stream(
        io.BytesIO(data),
        output,
        record_name=record,
        rewrite_record=rewrite_record,
        on_start=on_start,
        on_end=on_end,
        cancellation=cancellation,
    )
    return output.getvalue(), seen


def body(output: bytes) -> str:
    assert output.startswith(DECLARATION)
    return output[len(DECLARATION) :].decode("utf-8")


def canonical(data: bytes) -> bytes:
    return etree.tostring(etree.fromstring(data), method="c14n")


def mark(element):
    element.set("done", "1")


# (case, input, record name, expected output after the declaration)
PASSING = [
    (
        "no record",
        "<r a='1'><x>t</x>tail<!--c--><?p d?></r>",
        "tu",
        '<r a="1"><x>t</x>tail<!--c--><?p d?></r>',
    ),
    (
        "records rewritten in place",
        "<r>\n <tu id='1'>a</tu>\n <tu id='2'>b</tu>\n</r>",
        "tu",
        '<r>\n <tu id="1" done="1">a</tu>\n <tu id="2" done="1">b</tu>\n</r>',
    ),
    (
        "record in a namespace",
        "<r xmlns='urn:x'><tu id='1'/></r>",
        "tu",
        '<r xmlns="urn:x"><tu id="1" done="1"/></r>',
    ),
    (
        "nested record names belong to the outer one",
        "<r><tu id='o'><tu id='i'/></tu></r>",
        "tu",
        '<r><tu id="o" done="1"><tu id="i"/></tu></r>',
    ),
    (
        "comment before the doctype",
        "<!--lead--><!DOCTYPE r SYSTEM 'r.dtd'><r/>",
        "tu",
        '<!--lead--><!DOCTYPE r SYSTEM "r.dtd">\n<r></r>',
    ),
    (
        "xml:lang without a declaration",
        "<r xml:lang='de'><x xml:lang='fr'/></r>",
        "tu",
        '<r xml:lang="de"><x xml:lang="fr"></x></r>',
    ),
    (
        "declarations only where they change",
        "<r xmlns='urn:a' xmlns:p='urn:p'><x><y xmlns='urn:b'><p:z/></y></x></r>",
        "tu",
        '<r xmlns="urn:a" xmlns:p="urn:p"><x><y xmlns="urn:b"><p:z></p:z></y></x></r>',
    ),
    (
        "record keeps only its own declarations",
        "<r xmlns='urn:a' xmlns:p='urn:p'><tu id='1' xmlns:q='urn:q'><q:s p:a='v'/></tu></r>",
        "tu",
        '<r xmlns="urn:a" xmlns:p="urn:p"><tu xmlns:q="urn:q" id="1" done="1"><q:s p:a="v"/></tu></r>',
    ),
    (
        "records of one parent, alike and not",
        "<r xmlns='urn:a'><tu id='1'/><tu id='2' xmlns:q='urn:q'/><tu id='3' xmlns='urn:a'/>"
        "<tu id='4' xmlns='urn:b'/><tu id='5'/></r>",
        "tu",
        '<r xmlns="urn:a"><tu id="1" done="1"/><tu xmlns:q="urn:q" id="2" done="1"/>'
        '<tu id="3" done="1"/><tu xmlns="urn:b" id="4" done="1"/><tu id="5" done="1"/></r>',
    ),
    (
        "comment between record children",
        "<r><tu id='1'><a/>x<!--c-->y<b/></tu>z</r>",
        "tu",
        '<r><tu id="1" done="1"><a/>x<!--c-->y<b/></tu>z</r>',
    ),
    ("processing instruction without data", "<r><?target?></r>", "tu", "<r><?target?></r>"),
    ("epilog after the root", "<r/><!--e1--><?p q?>", "tu", "<r></r><!--e1--><?p q?>"),
    ("empty text written as nothing", "<r><x></x></r>", "tu", "<r><x></x></r>"),
]


@pytest.mark.parametrize(
    ("xml", "record", "expected"), [c[1:] for c in PASSING], ids=[c[0] for c in PASSING]
)
def test_rewrite_output(xml, record, expected):
    output, _ = rewrite(xml, record, mark)
    assert body(output) == expected


def test_input_in_another_encoding_is_written_as_utf8():
    xml = '<?xml version="1.0" encoding="ISO-8859-1"?><r>caf\xe9<tu id="1">\xfc</tu></r>'
    output, _ = rewrite(xml.encode("iso-8859-1"))
    assert output == DECLARATION + '<r>café<tu id="1">ü</tu></r>'.encode()


def test_records_are_handed_over_whole_and_freed_one_by_one():
    states = []

    def callback(element):
        before = list(element.itersiblings(preceding=True))
        states.append((len(element), [(len(b), dict(b.attrib)) for b in before]))

    xml = "<r>lead<tu id='1'><s>a</s><s>b</s></tu><tu id='2'><s>c</s></tu><tu id='3'/></r>"
    output, seen = rewrite(xml, "tu", callback)
    assert seen == ["1", "2", "3"]
    # Each record is complete; before it the parent holds at most the cleared one.
    assert [children for children, _ in states] == [2, 1, 0]
    assert [before for _, before in states] == [[], [(0, {})], [(0, {})]]
    assert body(output).startswith("<r>lead<tu")


def test_callbacks_see_passed_through_elements():
    events = []

    def on_start(element):
        events.append(("start", element.tag))
        if element.tag == "f":
            element.set("seen", "yes")

    def on_end(element):
        events.append(("end", element.tag, element.get("seen")))

    output, _ = rewrite(
        "<r><f><tu id='1'><x/></tu></f></r>", "tu", on_start=on_start, on_end=on_end
    )
    assert body(output) == '<r><f seen="yes"><tu id="1"><x/></tu></f></r>'
    assert events == [("start", "r"), ("start", "f"), ("end", "f", "yes"), ("end", "r", None)]


def test_element_scopes_and_whole_records_write_the_same_bytes():
    xml = (
        "<r xmlns='urn:a' xmlns:p='urn:p'>\n"
        " <tu id='1' p:x='&quot;q&quot; &amp; &lt;'><a>t&amp;</a>tail<p:b/><!--c--><?pi d?>"
        "<c xmlns='urn:c'><d xml:lang='de'>x</d></c></tu>\n"
        " <tu id='2' xmlns:n='urn:n'><n:e>\u00e9\U0001f600</n:e></tu>\n"
        "</r>"
    )
    root = etree.fromstring(xml.encode())
    expected = io.BytesIO()
    with etree.xmlfile(expected, encoding="UTF-8", buffered=False) as writer:
        writer.write_declaration()
        _write_element_without_tail(writer, root)
    output, _ = rewrite(xml)
    # The writer spells an empty element with an end tag, the serialiser without one.
    empty = re.compile(rb"<([^\s>/]+)([^>]*)/>")
    assert empty.sub(rb"<\1\2></\1>", output) == expected.getvalue()


def test_serializer_drops_only_the_declarations_the_parent_makes():
    root = etree.fromstring(b"<r xmlns='urn:a' xmlns:p='urn:p'><tu xmlns:p='urn:other'/></r>")
    assert _RecordSerializer()(root[0]) == b'<tu xmlns:p="urn:other"/>'


@pytest.mark.parametrize("record_first", [False, True])
def test_texts_and_tails_across_read_boundaries(record_first):
    rng = random.Random(7)
    pieces = ["<r>"]
    for index in range(3000):
        text = "t" * rng.randrange(0, 90) + "&amp;"
        tail = "\n" + "x" * rng.randrange(0, 140)
        name = "tu" if (index % 3 == 0) == record_first else "e"
        pieces.append(
            f"<{name} id='{index}'>{text}<i>{'y' * rng.randrange(0, 40)}</i>"
            f"{'z' * rng.randrange(0, 40)}</{name}>{tail}"
        )
    pieces.append("</r>")
    xml = "".join(pieces).encode()
    assert len(xml) > 8 * 65536
    output, _ = rewrite(xml)
    assert canonical(output) == canonical(xml)


def test_long_text_node_beside_records():
    xml = (
        "<r>"
        + "a" * 200000
        + '<tu id="1">'
        + "b" * 150000
        + "</tu>"
        + "c" * 300000
        + "<x>"
        + "d" * 70000
        + "</x></r>"
    ).encode()
    output, _ = rewrite(xml)
    assert output == DECLARATION + xml


def record_with(count: int) -> str:
    # The record element, then count - 1 nodes: elements, a comment and an instruction.
    inner = ["<!--c-->", "<?p?>"] + ["<a/>"] * (count - 3)
    return "<r><tu id='1'>" + "".join(inner) + "</tu></r>"


def test_record_node_limit_at_and_past_its_bound():
    limit = regen._MAX_XML_RECORD_ELEMENTS
    rewrite(record_with(limit))
    with pytest.raises(ValueError) as info:
        rewrite(record_with(limit + 1))
    assert str(info.value) == "XML record has more than 250000 elements"


# <tu a="bc">de<x/>fg<!--hi--><?p jk?>lm</tu>: 3 + 2 + 2 + 2 + 2 + 2 characters, 4 nodes
COUNTED = "<r><tu a='bc'>de<x/>fg<!--hi--><?p jk?>lm</tu></r>"


@pytest.mark.parametrize(
    ("limit_name", "bound", "message"),
    [
        ("_MAX_XML_RECORD_CHARACTERS", 13, "XML record exceeds its regeneration text limit"),
        ("_MAX_XML_RECORD_ELEMENTS", 4, "XML record has more than 3 elements"),
    ],
)
def test_record_limits_are_read_at_each_check(monkeypatch, limit_name, bound, message):
    monkeypatch.setattr(regen, limit_name, bound)
    calls = []
    rewrite(COUNTED, "tu", calls.append)
    assert len(calls) == 1
    monkeypatch.setattr(regen, limit_name, bound - 1)
    with pytest.raises(ValueError) as info:
        rewrite(COUNTED, "tu", calls.append)
    assert str(info.value) == message
    assert len(calls) == 1  # the oversized record never reaches the callback


def test_epilog_limit(monkeypatch):
    xml = "<r/><!--ab--><?p q?>"  # 9 and 7 bytes after the root
    monkeypatch.setattr(regen, "_MAX_XML_EPILOG_BYTES", 16)
    assert body(rewrite(xml)[0]) == "<r></r><!--ab--><?p q?>"
    monkeypatch.setattr(regen, "_MAX_XML_EPILOG_BYTES", 15)
    with pytest.raises(ValueError, match="^XML epilog exceeds its regeneration size limit$"):
        rewrite(xml)


@pytest.mark.parametrize(
    ("xml", "error", "message"),
    [
        ("<tu id='1'/>", ValueError, "^XML document does not contain a root element$"),
        ("<r><a></r>", etree.XMLSyntaxError, None),
        ("<r/><r/>", etree.XMLSyntaxError, None),
        ("", etree.XMLSyntaxError, None),
        (
            "<!DOCTYPE r [<!ENTITY e 'x'>]><r>a&e;b</r>",
            ValueError,
            "^unresolved XML entity reference: &e;$",
        ),
        (
            "<!DOCTYPE r [<!ENTITY e 'x'>]><r><tu>&e;</tu></r>",
            ValueError,
            "^unresolved XML entity reference: &e;$",
        ),
        (
            "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;tail<x/></r>",
            ValueError,
            "^unresolved XML entity reference: &e;$",
        ),
    ],
)
def test_rewrite_failures(xml, error, message):
    with pytest.raises(error, match=message):
        rewrite(xml)


def test_record_name_must_be_text(tmp_path):
    with pytest.raises(TypeError, match="^str object expected; got int$"):
        _stream_xml_rewrite(
            tmp_path / "missing", tmp_path / "out", record_name=1, rewrite_record=print
        )
    assert list(tmp_path.iterdir()) == []


def test_missing_source_leaves_the_target_untouched(tmp_path):
    target = tmp_path / "out.xml"
    target.write_bytes(b"old")
    with pytest.raises(FileNotFoundError):
        _stream_xml_rewrite(
            tmp_path / "missing.xml", target, record_name="tu", rewrite_record=print
        )
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.xml"]


@pytest.mark.parametrize("exists", [False, True])
def test_cancellation_before_the_first_event(tmp_path, exists):
    source = tmp_path / "in.xml"
    source.write_bytes(b"<r><tu/></r>")
    target = tmp_path / "out.xml"
    if exists:
        target.write_bytes(b"old")
    flag = threading.Event()
    flag.set()
    with pytest.raises(AsyncExportCancelled):
        _stream_xml_rewrite(
            source, target, record_name="tu", rewrite_record=print, cancellation=flag
        )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xml"] + (
        ["out.xml"] if exists else []
    )
    if exists:
        assert target.read_bytes() == b"old"


def test_output_may_be_the_source(tmp_path):
    source = tmp_path / "in.xml"
    source.write_bytes(b"<r><tu id='1'>a</tu></r>")
    _stream_xml_rewrite(source, source, record_name="tu", rewrite_record=mark)
    assert source.read_bytes() == DECLARATION + b'<r><tu id="1" done="1">a</tu></r>'
    assert [p.name for p in tmp_path.iterdir()] == ["in.xml"]
