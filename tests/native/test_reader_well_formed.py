"""What XML 1.0 does not allow in characters, names, comments, processing instructions
and tags is refused on every road that reads TMX or XLIFF: the whole-file and the streamed
read, both complex-unit decoders and the native conversion. The refusal is a ValueError
naming the file and the byte; a document lxml reads is read on every road."""

from __future__ import annotations

import random
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

import movra
from movra import stream
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor

_TMX_HEAD = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
    b'creationtoolversion="1" srclang="en" datatype="plaintext" segtype="sentence" '
    b'adminlang="en" o-tmf="x"/><body>\n'
)
_XLIFF_HEAD = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" '
    b'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file source-language="en" '
    b'target-language="fr" original="a.txt" datatype="plaintext"><body>\n'
)
# Marks where a case puts its bytes.
_AT = b"@@"


def _tmx(unit: bytes) -> bytes:
    return (
        _TMX_HEAD
        + b'<tu tuid="s"><tuv xml:lang="en"><seg>simple</seg></tuv></tu>\n'
        + unit
        + b"\n</body></tmx>\n"
    )


def _xliff(unit: bytes) -> bytes:
    return _XLIFF_HEAD + unit + b"\n</body></file></xliff>\n"


_SIMPLE_TU = b'<tu tuid="a"%s><tuv xml:lang="en"><seg>one</seg></tuv><tuv xml:lang="fr"><seg>un</seg></tuv></tu>'
_COMPLEX_TU = (
    b'<tu tuid="a"><tuv xml:lang="en"><seg>one <ph x="1"%s>p</ph></seg></tuv>'
    b'<tuv xml:lang="fr"><seg>un <ph x="1">p</ph></seg></tuv></tu>'
)

CASES = [
    # A control character in a unit's start tag: a read attribute, then one nobody reads.
    ("unit-attr-value", _tmx(_SIMPLE_TU % b' changedate="2002@@0523T091200Z"'), b"\x18"),
    ("unit-unknown-attr", _tmx(_SIMPLE_TU % b' x-any="a@@b"'), b"\x01"),
    ("unit-attr-not-utf8", _tmx(_SIMPLE_TU % b' x-any="a@@b"'), b"\xc3\x28"),
    ("unit-attr-noncharacter", _tmx(_SIMPLE_TU % b' x-any="a@@b"'), "\ufffe".encode()),
    ("unit-tag-control", _tmx(_SIMPLE_TU % b"@@"), b"\x0b"),
    ("code-attr-control", _tmx(_COMPLEX_TU % b' type="@@"'), b"\x02"),
    ("code-attr-name", _tmx(_COMPLEX_TU % b' ty@@pe="x"'), "\u202e".encode()),
    # A character reference to what XML forbids, in an inline code's or a unit's attribute.
    ("code-attr-reference", _tmx(_COMPLEX_TU % b' type="a@@b"'), b"&#x2;"),
    (
        "bpt-attr-reference",
        _tmx(_COMPLEX_TU % b"").replace(
            b'one <ph x="1">p</ph>', b'one <bpt i="1" type="@@">a</bpt>b<ept i="1">c</ept>'
        ),
        b"&#1;",
    ),
    ("code-attr-bad-reference", _tmx(_COMPLEX_TU % b' type="a@@b"'), b"&#xFFFE;"),
    ("unit-attr-reference", _tmx(_SIMPLE_TU % b' x-any="a@@b"'), b"&#x1F;"),
    (
        "xliff-code-attr-reference",
        _xliff(b'<trans-unit id="a"><source>s <g id="1" ctype="@@">b</g></source></trans-unit>'),
        b"&#x2;",
    ),
    (
        "element-name",
        _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <x@@ a='1'/>"),
        "\u202e".encode(),
    ),
    ("header-attr", _tmx(_SIMPLE_TU % b"").replace(b'o-tmf="x"', b'o-tmf="x@@"'), b"\x1f\x7f"),
    ("comment-in-seg", _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <!-- @@ -->"), b"\x04"),
    ("pi-in-seg", _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <?pi d@@?>"), b"\x9f\x18"),
    ("text", _tmx(_SIMPLE_TU % b"").replace(b">un<", b">u@@n<"), b"\x1b"),
    ("declaration", _tmx(_SIMPLE_TU % b"").replace(b'version="1.0"', b'version="1@@.0"'), b"\xb2"),
    (
        "xliff-unit-attr",
        _xliff(b'<trans-unit id="a" resname="r@@"><source>s</source></trans-unit>'),
        b"\x01",
    ),
    # A qualified name with more than one colon, or a colon at an end.
    ("qname-attribute", _tmx(_COMPLEX_TU % b' xmlns:a="urn:a" a:b@@c="1"'), b":"),
    ("qname-element", _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <x@@/>"), b":"),
    # A part of a qualified name that does not start as a name does.
    ("qname-local-start", _tmx(_COMPLEX_TU % b' xmlns:a="urn:a" a:@@b="1"'), b"-"),
    (
        "qname-local-start-non-ascii",
        _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <a:@@x xmlns:a='urn:a'/>"),
        "\u00b7".encode(),
    ),
    ("declared-prefix-start", _tmx(_SIMPLE_TU % b' xmlns:@@a="urn:a"'), b"1"),
    ("xml-prefix-local-start", _tmx(_SIMPLE_TU % b' xml:@@x="1"'), b"."),
    # Outside ASCII in the other names: a PI target, a prefix, a closing tag.
    ("pi-target", _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <?p@@ d?>"), "\u202e".encode()),
    ("prefix", _tmx(_SIMPLE_TU % b' xmlns:a@@="urn:a"'), "\u202e".encode()),
    ("closing-tag", _tmx(_COMPLEX_TU % b"").replace(b"p</ph>", b"p</ph@@>", 1), "\u202e".encode()),
    (
        "xliff-closing-tag",
        _xliff(b'<trans-unit id="a"><source>s <g id="1">b</g@@></source></trans-unit>'),
        "\u202e".encode(),
    ),
    # An attribute named twice outside the units.
    (
        "header-attr-twice",
        _tmx(_SIMPLE_TU % b"").replace(b'o-tmf="x"', b'o-tmf="x@@"'),
        b'" o-tmf="y',
    ),
    ("root-attr-twice", _tmx(_SIMPLE_TU % b"").replace(b'"1.4"', b'"1.4@@"'), b'" version="1.4'),
    (
        "xliff-file-attr-twice",
        _xliff(b'<trans-unit id="a"><source>s</source></trans-unit>').replace(
            b'"a.txt"', b'"a.txt@@"'
        ),
        b'" original="b',
    ),
    # "]]>" in character data, in a unit's text and between elements.
    ("cdata-end-in-seg", _tmx(_SIMPLE_TU % b"").replace(b"<seg>un", b"<seg>u@@n"), b"]]>"),
    ("cdata-end-in-body", _tmx(_SIMPLE_TU % b"").replace(b"<body>\n", b"<body>\n@@"), b"]]>"),
    (
        "cdata-end-in-code",
        _tmx(_COMPLEX_TU % b"").replace(b">p</ph></seg></tuv>", b">p@@</ph></seg></tuv>", 1),
        b"]]>",
    ),
    (
        "xliff-cdata-end",
        _xliff(b'<trans-unit id="a"><source>s@@</source></trans-unit>'),
        b"]]>",
    ),
    # What no URI holds, in a namespace declaration.
    ("namespace-uri", _tmx(_SIMPLE_TU % b' xmlns:x="urn:a@@b"'), b">"),
    (
        "xliff-namespace-uri",
        _xliff(b'<trans-unit id="a"><source>s</source></trans-unit>').replace(
            b"document:1.2", b"document@@:1.2"
        ),
        b" >",
    ),
    (
        "xliff-note-attr",
        _xliff(b'<trans-unit id="a"><source>s</source><note from="@@">n</note></trans-unit>'),
        b"\x08",
    ),
]


def _read_roads(path: Path, tmx: bool) -> dict[str, Callable[[], Any]]:
    def extract(complex_units: str) -> Any:
        kind = TmxExtractor if tmx else XliffExtractor
        extractor = kind(str(path), complex_units=complex_units)
        try:
            return list(extractor.extract())
        finally:
            extractor.close()

    def streamed() -> Any:
        items = (stream.tmx if tmx else stream.xliff)(str(path)).items
        try:
            return list(items)
        finally:
            getattr(items, "close", lambda: None)()

    roads: dict[str, Callable[[], Any]] = {
        "whole": lambda: (movra.parse.tmx if tmx else movra.parse.xliff)(str(path), progress=False),
        "streamed": streamed,
        "native decoder": lambda: extract("native"),
        "python decoder": lambda: extract("python"),
    }
    if tmx:
        roads["convert"] = lambda: movra.convert.tmx_to_xliff(path, path.with_suffix(".xlf"))
    return roads


@pytest.mark.parametrize(("name", "template", "bad"), CASES, ids=[c[0] for c in CASES])
def test_refused_on_every_road_naming_file_and_byte(
    tmp_path: Path, name: str, template: bytes, bad: bytes
) -> None:
    data = template.replace(_AT, bad)
    at = template.index(_AT)
    with pytest.raises(etree.XMLSyntaxError):
        etree.fromstring(data)
    path = tmp_path / f"{name}.xml"
    path.write_bytes(data)
    for road, read in _read_roads(path, b"<tmx" in template).items():
        with pytest.raises(ValueError) as caught:
            read()
        message = str(caught.value)
        assert str(path) in message, (road, message)
        # The byte of the character itself where the reader sees it, else its tag's; or,
        # from the XML parser of the header, the line.
        if " at byte " in message:
            byte = int(message.split(" at byte ")[1].split()[0])
            assert byte == at or data.rfind(b"<", 0, at) <= byte < at, (road, message)
        else:
            line = int(message.split(", line ")[1].split(",")[0])
            assert line == data.count(b"\n", 0, at) + 1, (road, message)


_E = "\u00e9".encode()
WELL_FORMED = [
    # "]]" and ">" apart, or "]]>" inside an attribute value, a comment or a CDATA section.
    (
        "brackets-apart",
        _tmx(_SIMPLE_TU % b' x-any="a]]>b"').replace(
            b"<seg>un", b"<seg>]]&gt; ]] > ]&#93;> <!-- ]]> --><![CDATA[]]]]><![CDATA[>]]>un"
        ),
    ),
    ("pi-target", _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <?p" + _E + b" d?>")),
    ("attribute-name", _tmx(_SIMPLE_TU % (b" x-" + _E + b'="1"'))),
    ("prefix", _tmx(_SIMPLE_TU % (b" xmlns:" + _E + b'="urn:a" ' + _E + b':b="1"'))),
    ("xml-prefix", _tmx(_SIMPLE_TU % (b" xml:" + _E + b'="1"'))),
    (
        "element-prefix",
        _tmx(_COMPLEX_TU % b"").replace(b"one ", b"one <" + _E + b":x xmlns:" + _E + b'="urn:a"/>'),
    ),
    # the closing tag closes the element whatever its prefix is bound to inside
    (
        "closing-in-redeclared-namespace",
        _tmx(_COMPLEX_TU % b"").replace(
            b"one ", b'one <p:x xmlns:p="urn:a"><y xmlns:p="urn:b"><p:z/></y></p:x>'
        ),
    ),
    (
        "xliff-element",
        _xliff(b'<trans-unit id="a"><source>s <' + _E + b"x/></source></trans-unit>"),
    ),
    # References to characters XML allows, in a code's attribute.
    ("code-attr-references", _tmx(_COMPLEX_TU % b' type="&#x41;&#233;&#x1F600;&#9;&amp;"')),
]


@pytest.mark.parametrize(("name", "data"), WELL_FORMED, ids=[c[0] for c in WELL_FORMED])
def test_names_outside_ascii_read_on_every_road(tmp_path: Path, name: str, data: bytes) -> None:
    etree.fromstring(data)
    path = tmp_path / f"{name}.xml"
    path.write_bytes(data)
    for read in _read_roads(path, b"<tmx" in data).values():
        read()


_INSERTS = [
    b"\x01",
    b"\x0b",
    b"\x1f",
    b"\x7f",
    b"\xff",
    b"\xc0\x80",
    b"\xed\xa0\x80",
    "\ufffe".encode(),
    "\u202e".encode(),
    "\u00e9".encode(),
    b"\t",
    b"\r\n",
    b"&#x2;",
    b"&#xE9;",
]
_DOCUMENT = _tmx(
    _SIMPLE_TU
    % b' changedate="20020523T091200Z" x-any="v"'
    + b'<tu tuid="c"><prop type="x-p">v</prop><note>n<!-- c --></note><tuv xml:lang="en">'
    b'<seg>a <bpt i="1" x="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept><?pi d?></seg></tuv>'
    b'<tuv xml:lang="fr"><seg>a <ph x="2" type="t">p</ph></seg></tuv></tu>'
)


@pytest.mark.parametrize("seed", range(6))
def test_mutated_documents_read_alike(tmp_path: Path, seed: int) -> None:
    """Characters put anywhere in a document: every road reads it when lxml does, and
    every road refuses it when lxml does."""
    rng = random.Random(seed)
    for number in range(40):
        data = _DOCUMENT
        for _ in range(rng.choice((1, 1, 2))):
            at = rng.randrange(len(_TMX_HEAD) - 10, len(data))
            data = data[:at] + rng.choice(_INSERTS) + data[at:]
        path = tmp_path / f"m{seed}-{number}.tmx"
        path.write_bytes(data)
        try:
            etree.fromstring(data)
            expected = "read"
        except etree.XMLSyntaxError:
            expected = "refused"
        outcomes = {}
        for road, read in _read_roads(path, True).items():
            try:
                read()
                outcomes[road] = "read"
            except ValueError:
                outcomes[road] = "refused"
        # The library refuses more than XML does (a unit it cannot use); XML's refusals
        # it always makes.
        if expected == "refused":
            assert set(outcomes.values()) == {"refused"}, (data, outcomes)
        else:
            assert len(set(outcomes.values())) == 1, (data, outcomes)
