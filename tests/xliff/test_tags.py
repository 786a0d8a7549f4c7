"""XLIFF content elements parsed into text, tag map and parts."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

import movra
from movra.data.structure import CodePart, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers.xliff.tags import XliffTagParser
from movra.types.content import TagSyntax
from tests.xliff._files import XLIFF12_NS, XLIFF20_NS, tree, write, xliff12, xliff20

PARSER = XliffTagParser()
OPEN, CLOSE, ALONE = TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE, TieType.CUSTOM_STANDALONE


def source(inner: str, namespace: str = XLIFF12_NS, extra: str = "") -> Any:
    return tree(f'<source xmlns="{namespace}"{extra}>{inner}</source>')


def parse(inner: str, **kwargs: Any) -> tuple[str, dict[str, TieData], list[Any]]:
    return PARSER.parse_fast(source(inner, **kwargs))


def codes(tag_map: dict[str, TieData], *fields: str) -> list[tuple[Any, ...]]:
    return [tuple(getattr(tie, f) for f in fields) for tie in tag_map.values()]


def test_worked_example() -> None:
    text, tag_map, parts = parse('T1<g id="1" ctype="bold">T2</g><x id="2"/>T3')
    assert text == "T1T2T3"
    assert parts == [
        TextPart("T1"),
        CodePart("c0"),
        TextPart("T2"),
        CodePart("c1"),
        CodePart("c2"),
        TextPart("T3"),
    ]
    assert list(tag_map) == ["c0", "c1", "c2"]
    assert codes(
        tag_map, "type", "position", "order", "pair_id", "original_name", "original_text"
    ) == [
        (TieType.B_OPEN, 2, 0, "p0", "g", "T2"),
        (TieType.B_CLOSE, 4, 1, "p0", "g", "T2"),
        (ALONE, 4, 2, "p1", "x", None),
    ]
    assert tag_map["c0"] == TieData(
        id="1",
        type=TieType.B_OPEN,
        attributes={"id": "1", "ctype": "bold"},
        attribute_data="",
        position=2,
        order=0,
        pair_id="p0",
        original_name="g",
        original_text="T2",
    )


@pytest.mark.parametrize(
    ("inner", "ids", "namespace"),
    [
        pytest.param('<g id="7">a</g><x id="9"/><x/>', ["7", "7", "9", "c3"], XLIFF12_NS, id="1.2"),
        pytest.param('<pc id="p1">a</pc><ph id="2"/>', ["p1", "p1", "2"], XLIFF20_NS, id="2.0"),
    ],
)
def test_codes_keep_their_own_id(inner: str, ids: list[str], namespace: str) -> None:
    # The tag map stays keyed by order; the id is the one written in the file.
    _, tag_map, _ = parse(inner, namespace=namespace)
    assert list(tag_map) == [f"c{n}" for n in range(len(ids))]
    assert [tie.id for tie in tag_map.values()] == ids


@pytest.mark.parametrize(
    ("inner", "fast", "walked"),
    [
        pytest.param("plain", ("plain", {}, []), ("plain", {}, [TextPart("plain")]), id="text"),
        pytest.param("", ("", {}, []), ("", {}, []), id="empty"),
    ],
)
def test_text_only(inner: str, fast: tuple[Any, ...], walked: tuple[Any, ...]) -> None:
    element = source(inner)
    assert PARSER.parse_fast(element) == fast
    assert PARSER.parse(element) == walked


@pytest.mark.parametrize(
    ("inner", "text", "parts"),
    [
        pytest.param("a<!-- c -->b", "ab", ["a", "b"], id="comment"),
        pytest.param("<?pi data?>b", "b", ["b"], id="processing-instruction"),
        pytest.param(
            'a<g id="1">b<!-- c -->c</g>d',
            "abcd",
            ["a", "c0", "b", "c", "c1", "d"],
            id="in-container",
        ),
    ],
)
def test_comments_and_processing_instructions_are_passed_over(
    inner: str, text: str, parts: list[str]
) -> None:
    got_text, tag_map, got_parts = parse(inner)
    assert got_text == text
    assert [p.value if isinstance(p, TextPart) else p.ref for p in got_parts] == parts
    assert all(tie.original_name == "g" for tie in tag_map.values())


def test_empty_container_gives_two_codes_at_one_position() -> None:
    _, tag_map, parts = parse('ab<g id="7"/>')
    assert codes(tag_map, "type", "position", "order", "pair_id", "original_text") == [
        (OPEN, 2, 0, "p0", None),
        (CLOSE, 2, 1, "p0", None),
    ]
    assert parts == [TextPart("ab"), CodePart("c0"), CodePart("c1")]


@pytest.mark.parametrize(
    ("attrs", "expected"),
    [
        pytest.param('ctype="BOLD"', (TieType.B_OPEN, TieType.B_CLOSE), id="bold-capitals"),
        pytest.param('ctype=" bold"', (OPEN, CLOSE), id="leading-blank"),
        pytest.param(
            'ctype="" type="strong"', (TieType.STRONG_OPEN, TieType.STRONG_CLOSE), id="type"
        ),
        pytest.param('ctype="x-italic"', (TieType.I_OPEN, TieType.I_CLOSE), id="x-italic"),
        pytest.param(
            'ctype="italic" type="bold"', (TieType.I_OPEN, TieType.I_CLOSE), id="ctype-first"
        ),
        pytest.param('type="fmt:emphasis"', (TieType.EM_OPEN, TieType.EM_CLOSE), id="emphasis"),
        pytest.param('ctype="x-link"', (OPEN, CLOSE), id="outside-groups"),
    ],
)
def test_semantic_types_of_containers(attrs: str, expected: tuple[TieType, TieType]) -> None:
    _, tag_map, _ = parse(f"<g {attrs}>t</g>")
    assert tuple(tie.type for tie in tag_map.values()) == expected


@pytest.mark.parametrize(
    ("inner", "types"),
    [
        pytest.param('<pc id="1" type="fmt">t</pc>', [OPEN, CLOSE], id="pc-type-fmt"),
        pytest.param(
            '<mrk mtype="x" type="strong">t</mrk>',
            [TieType.STRONG_OPEN, TieType.STRONG_CLOSE],
            id="mrk",
        ),
        pytest.param('<mrk mtype="term">t</mrk>', [OPEN, CLOSE], id="mrk-custom"),
        pytest.param('<it pos="open"/><it pos="close"/>', [ALONE, ALONE], id="it-any-pos"),
        pytest.param("<sm/><em/>", [ALONE, ALONE], id="markers"),
        pytest.param("<bx/><ex/><sc/><ec/>", [OPEN, CLOSE, OPEN, CLOSE], id="open-close"),
        pytest.param("<bpt>{</bpt><ept>}</ept>", [OPEN, CLOSE], id="bpt-ept"),
    ],
)
def test_code_types(inner: str, types: list[TieType]) -> None:
    _, tag_map, _ = parse(inner)
    assert [tie.type for tie in tag_map.values()] == types


@pytest.mark.parametrize(
    ("inner", "pair_ids"),
    [
        pytest.param('<bx id="1" rid="r"/><ex id="2" rid="r"/>', ["p0", "p0"], id="rid-first"),
        pytest.param('<g id="1">a</g><x id="1"/>', ["p0", "p0", "p0"], id="same-id"),
        pytest.param('<x id="" xid="7"/><x xid="7"/>', ["p0", "p0"], id="xid"),
        pytest.param('<sc id="1"/><ec startRef="1"/>', ["p0", "p0"], id="ec-by-start-ref"),
        pytest.param('<x ctype="image"/><x ctype="image"/>', ["p0", "p0"], id="same-ctype"),
        pytest.param('<x ctype=""/><x id="5"/>', ["p0", "p1"], id="empty-ctype"),
        # The ends of one container are a pair even when it names none.
        pytest.param("<g>a</g><x/>", ["p0", "p0", None], id="no-source"),
        pytest.param(
            '<g>a</g><g id="1">b</g><mrk mtype="x">c</mrk>',
            ["p0", "p0", "p1", "p1", "p2", "p2"],
            id="several",
        ),
    ],
)
def test_pair_ids(inner: str, pair_ids: list[str | None]) -> None:
    _, tag_map, _ = parse(inner)
    assert [tie.pair_id for tie in tag_map.values()] == pair_ids


@pytest.mark.parametrize(
    ("inner", "text", "types"),
    [
        pytest.param(
            '<f:g xmlns:f="urn:other"/>', "", [OPEN, CLOSE], id="structural-foreign-empty"
        ),
        pytest.param('<f:ph xmlns:f="urn:other">t</f:ph>', "t", [OPEN, CLOSE], id="foreign-text"),
        pytest.param(
            '<f:ph xmlns:f="urn:other"><f:i/></f:ph>', "", [OPEN, ALONE, CLOSE], id="foreign-child"
        ),
        pytest.param('<f:b xmlns:f="urn:other"/>', "", [ALONE], id="foreign-empty"),
        pytest.param("<ph>t</ph>", "", [ALONE], id="atomic-with-text"),
        pytest.param('<span xmlns="">t</span>', "t", [OPEN, CLOSE], id="no-namespace-text"),
        pytest.param('<span xmlns=""/>', "", [ALONE], id="no-namespace-empty"),
        pytest.param("<other><x/></other>", "", [OPEN, ALONE, CLOSE], id="xliff-unknown-child"),
        pytest.param("a<sub>b</sub>c", "abc", [OPEN, CLOSE], id="sub-container"),
    ],
)
def test_container_test(inner: str, text: str, types: list[TieType]) -> None:
    got_text, tag_map, _ = parse(inner)
    assert got_text == text
    assert [tie.type for tie in tag_map.values()] == types


def test_sub_inside_an_atomic_code_is_not_visited() -> None:
    text, tag_map, _ = parse('a<ph id="1">{b <sub>note</sub> c}</ph>d')
    assert text == "ad"
    assert codes(tag_map, "type", "position", "original_text") == [(ALONE, 1, "{b ")]


def test_foreign_code_keeps_its_namespace_record() -> None:
    _, tag_map, _ = parse('<f:ph xmlns:f="urn:other" f:k="1"/>')
    (tie,) = tag_map.values()
    assert (tie.original_name, tie.attributes) == ("f:ph", {"f:k": "1"})
    assert tie.attribute_data == "movra:xml-namespaces\nf=urn:other"


@pytest.mark.parametrize(
    ("attribute", "record"),
    [
        pytest.param('y:k="1"', "movra:xml-namespaces\ny=urn:b", id="prefixed-attribute"),
        pytest.param('xml:lang="de"', "", id="xml-attribute"),
        pytest.param('k="1"', "", id="plain"),
    ],
)
def test_namespace_record_of_an_unprefixed_code(attribute: str, record: str) -> None:
    _, tag_map, _ = parse(f'<x xmlns:y="urn:b" {attribute}/>')
    (tie,) = tag_map.values()
    assert tie.attribute_data == record


@pytest.mark.parametrize(
    ("inner", "text", "codes_left"),
    [
        pytest.param('a<cp hex="1F600"/>b', "a\U0001f600b", [], id="joins-the-text"),
        pytest.param('<cp hex="0003"/>', "\x03", [], id="control-character"),
        pytest.param('a<cp hex="D800"/>', "a", [{"hex": "D800"}], id="surrogate-stays-a-code"),
        pytest.param('a<cp hex="zz"/>', "a", [{"hex": "zz"}], id="bad-hex-stays-a-code"),
    ],
)
def test_code_point_joins_the_text(inner: str, text: str, codes_left: list[Any]) -> None:
    got_text, tag_map, parts = parse(inner, namespace=XLIFF20_NS)
    assert got_text == text
    assert [tie.attributes for tie in tag_map.values()] == codes_left
    assert "".join(p.value for p in parts if isinstance(p, TextPart)) == text


def test_positions_count_code_points() -> None:
    _, tag_map, _ = parse('\U0001f600\U0001f601<x id="1"/>\u00e9<x id="2"/>')
    assert [tie.position for tie in tag_map.values()] == [2, 3]


@pytest.mark.parametrize(
    ("declarations", "attribute", "expected"),
    [
        pytest.param("", 'xml:lang="v"', "xml:lang", id="xml"),
        pytest.param('xmlns:p="urn:a"', 'p:k="v"', "p:k", id="one-prefix"),
        pytest.param('xmlns:p="urn:a" xmlns:q="urn:a"', 'q:k="v"', "q:k", id="two-prefixes"),
        pytest.param('xmlns:p="urn:a" xmlns:q="urn:a"', 'p:k="v"', "p:k", id="two-prefixes-first"),
        pytest.param("", 'k="v"', "k", id="no-namespace"),
    ],
)
def test_qualified_attribute_names(declarations: str, attribute: str, expected: str) -> None:
    # The attribute comes second, so the name lookup by position is checked too.
    _, tag_map, _ = parse(f'<x {declarations} id="1" {attribute}/>')
    (tie,) = tag_map.values()
    assert tie.attributes == {"id": "1", expected: "v"}


def test_qualified_attribute_name_by_position_falls_back_to_the_local_name() -> None:
    element = tree('<x xmlns:p="urn:a" xmlns:q="urn:a" p:k="v"/>')
    # No attribute at that position: the spelled name is empty.
    assert PARSER._qualified_attribute_name(element, "{urn:a}k", 5) == "k"
    assert PARSER._qualified_attribute_name(element, "{urn:a}k", 1) == "p:k"
    assert PARSER._qualified_attribute_name(element, "{urn:b}k", 1) == "k"


def test_one_parser_serves_interleaved_parses() -> None:
    first = source('<x id="a"/><x id="b"/>')
    second = source('<x id="b"/>')
    assert [t.pair_id for t in PARSER.parse(second)[1].values()] == ["p0"]
    assert [t.pair_id for t in PARSER.parse(first)[1].values()] == ["p0", "p1"]


@pytest.mark.parametrize(
    "syntax", [TagSyntax.NATIVE, TagSyntax.XLIFF_12, TagSyntax.TMX_14, TagSyntax.XLIFF_20]
)
@pytest.mark.parametrize(
    ("version", "inner", "code_text"),
    [
        pytest.param("1.2", 'Say <g id="1" ctype="bold">hello</g> now', None, id="g"),
        pytest.param("1.2", 'Say <mrk mtype="term">hello</mrk> now', None, id="mrk"),
        pytest.param("1.2", 'Say <h:b xmlns:h="urn:example:h">hello</h:b> now', None, id="foreign"),
        pytest.param(
            "1.2", 'Say <h:ph xmlns:h="urn:example:h">hello</h:ph> now', None, id="foreign-ph"
        ),
        pytest.param("2.0", 'Say <pc id="1">hello</pc> now', None, id="pc"),
        # An element of the XLIFF namespace with content that is not an inline-code name.
        pytest.param("1.2", "Say <span>hello</span> now", None, id="other-element"),
        # A paired code's content is its own markup, not segment text.
        pytest.param(
            "1.2",
            'Say <bpt id="1">&lt;b&gt;</bpt>hello<ept id="1">&lt;/b&gt;</ept> now',
            "<b>",
            id="bpt",
        ),
    ],
)
def test_container_text_is_projected_once(
    tmp_path: Path, version: str, inner: str, code_text: str | None, syntax: TagSyntax
) -> None:
    unit = (
        f'<trans-unit id="u"><source>{inner}</source></trans-unit>'
        if version == "1.2"
        else f'<unit id="u"><segment><source>{inner}</source></segment></unit>'
    )
    path = write(tmp_path, xliff12(unit) if version == "1.2" else xliff20(unit))
    document = movra.parse.xliff(path, progress=False, include_tags=True, tag_syntax=syntax)
    (data,) = document.data.values()
    assert data.source.count("hello") == 1
    if code_text is not None and syntax in (TagSyntax.NATIVE, TagSyntax.XLIFF_12):
        # The reader's own dialect: the paired codes come back as they were read.
        assert data.source == f"Say {code_text}hello{code_text.replace('<', '</')} now"
