"""TMX segments parsed into text, tag map and parts."""

from __future__ import annotations

from typing import Any

import pytest

from movra.data.structure import CodePart, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers.tmx.helpers import TMX_TAG_MAP
from movra.parsers.tmx.tags import TmxTagParser
from tests.tmx._files import XML_NS, tree

PARSER = TmxTagParser()
OPEN, CLOSE, ALONE = TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE, TieType.CUSTOM_STANDALONE


def parse(inner: str, root: str = "<seg>") -> tuple[str, dict[str, TieData], list[Any]]:
    return PARSER.parse(tree(f"{root}{inner}</seg>"))


def codes(tag_map: dict[str, TieData], *fields: str) -> list[tuple[Any, ...]]:
    return [tuple(getattr(tie, f) for f in fields) for tie in tag_map.values()]


def test_tag_map_constant() -> None:
    assert list(TMX_TAG_MAP.items()) == [
        ("bpt", OPEN),
        ("ept", CLOSE),
        ("ph", ALONE),
        ("it", ALONE),
        ("ut", ALONE),
        ("x", ALONE),
    ]


def test_worked_example() -> None:
    text, tag_map, parts = parse('T1<bpt i="1">B</bpt>T2<ept i="1"/><hi>T3</hi>')
    assert text == "T1T2T3"
    assert parts == [
        TextPart("T1"),
        CodePart("c0"),
        TextPart("T2"),
        CodePart("c1"),
        CodePart("c2"),
        TextPart("T3"),
        CodePart("c3"),
    ]
    assert list(tag_map) == ["c0", "c1", "c2", "c3"]
    assert codes(
        tag_map, "id", "type", "position", "order", "pair_id", "original_name", "original_text"
    ) == [
        ("1", OPEN, 2, 0, "p0", "bpt", "B"),
        ("1", CLOSE, 4, 1, "p0", "ept", None),
        ("c2", OPEN, 4, 2, "p1", "hi", None),
        ("c2", CLOSE, 6, 3, "p1", "hi", None),
    ]
    assert tag_map["c0"] == TieData(
        id="1",
        type=OPEN,
        attributes={"i": "1"},
        attribute_data="",
        position=2,
        order=0,
        pair_id="p0",
        original_name="bpt",
        original_text="B",
    )


@pytest.mark.parametrize(
    ("inner", "ids"),
    [
        pytest.param('<bpt i="1" x="7"/>a<ept i="1"/>', ["7", "1"], id="x-before-i"),
        pytest.param('<ph x="3"/><ph/><it pos="begin"/>', ["3", "c1", "c2"], id="order-without"),
        pytest.param('<hi x="4">a</hi>', ["4", "4"], id="container-ends-share-it"),
    ],
)
def test_codes_keep_their_own_id(inner: str, ids: list[str]) -> None:
    _, tag_map, _ = parse(inner)
    assert [tie.id for tie in tag_map.values()] == ids


@pytest.mark.parametrize(
    ("xml", "expected"),
    [
        pytest.param("<seg>plain</seg>", ("plain", None, None), id="text-only"),
        pytest.param("<seg/>", ("", None, None), id="empty"),
        pytest.param(
            "<seg>a<!-- c -->b</seg>", ("ab", {}, [TextPart("a"), TextPart("b")]), id="comment"
        ),
    ],
)
def test_parse_fast(xml: str, expected: tuple[Any, ...]) -> None:
    assert PARSER.parse_fast(tree(xml)) == expected


@pytest.mark.parametrize(
    ("xml", "parts"),
    [("<seg>plain</seg>", [TextPart("plain")]), ("<seg/>", [])],
)
def test_parse_always_builds_map_and_parts(xml: str, parts: list[Any]) -> None:
    text, tag_map, got = PARSER.parse(tree(xml))
    assert (tag_map, got) == ({}, parts)


@pytest.mark.parametrize(
    ("pos", "tie_type"),
    [
        pytest.param('pos="begin"', OPEN, id="begin"),
        pytest.param('pos="BEGIN"', OPEN, id="begin-capitals"),
        pytest.param('pos="End"', CLOSE, id="end"),
        pytest.param('pos=" begin"', ALONE, id="leading-blank"),
        pytest.param("", ALONE, id="no-pos"),
        pytest.param('pos="middle"', ALONE, id="other"),
    ],
)
def test_isolated_tag_position(pos: str, tie_type: TieType) -> None:
    _, tag_map, _ = parse(f"<it {pos}/>")
    assert tag_map["c0"].type is tie_type


@pytest.mark.parametrize(
    ("inner", "pair_ids"),
    [
        pytest.param(
            '<bpt i="1"/><bpt i="2"/><ept i="1"/><ept i="2"/>',
            ["p0", "p1", "p0", "p1"],
            id="two-pairs",
        ),
        pytest.param('<bpt i="" id="5"/><ept id="5"/>', ["p0", "p0"], id="empty-i-uses-id"),
        pytest.param('<bpt i=""/>', [None], id="empty-i-no-id"),
        pytest.param('<bpt id=""/><ept i="" id=""/>', ["p0", "p0"], id="empty-id-is-a-source"),
        pytest.param(
            '<hi/><hi/><bpt i="7"/>', ["p0", "p0", "p1", "p1", "p2"], id="generated-then-source"
        ),
        pytest.param(
            '<hi/><bpt i="__generated_0"/>', ["p0", "p0", "p0"], id="source-equal-to-generated"
        ),
        pytest.param('<ph x="1"/><it x="2"/><ut x="3"/>', [None, None, None], id="x-never-pairs"),
        pytest.param('<hi i="3"/><ept i="3"/>', ["p0", "p0", "p0"], id="container-by-i"),
    ],
)
def test_pair_ids(inner: str, pair_ids: list[str | None]) -> None:
    _, tag_map, _ = parse(inner)
    assert codes(tag_map, "pair_id") == [(p,) for p in pair_ids]


def test_nested_containers() -> None:
    text, tag_map, parts = parse("a<hi>b<sub>c</sub>d</hi><hi/>e")
    assert text == "abcde"
    assert [p.ref if isinstance(p, CodePart) else p.value for p in parts] == [
        "a",
        "c0",
        "b",
        "c1",
        "c",
        "c2",
        "d",
        "c3",
        "c4",
        "c5",
        "e",
    ]
    assert codes(tag_map, "type", "position", "order") == [
        (OPEN, 1, 0),
        (OPEN, 2, 1),
        (CLOSE, 3, 2),
        (CLOSE, 4, 3),
        (OPEN, 4, 4),
        (CLOSE, 4, 5),
    ]
    positions = [tag_map[p.ref].position for p in parts if isinstance(p, CodePart)]
    assert positions == sorted(positions)


def test_code_content_stays_out_of_the_text() -> None:
    text, tag_map, parts = parse('a<bpt i="1">{\\b <sub>s</sub> x}</bpt>b<foo>kept</foo>c<bar/>')
    assert text == "abkeptc"
    assert [(t.original_name, t.original_text, t.type) for t in tag_map.values()] == [
        ("bpt", "{\\b ", OPEN),
        ("foo", None, OPEN),
        ("foo", None, CLOSE),
        ("bar", None, ALONE),
    ]
    assert parts == [
        TextPart("a"),
        CodePart("c0"),
        TextPart("b"),
        CodePart("c1"),
        TextPart("kept"),
        CodePart("c2"),
        TextPart("c"),
        CodePart("c3"),
    ]


def test_sub_in_segment_is_a_container() -> None:
    text, tag_map, _ = parse("a<sub>b</sub>")
    assert text == "ab"
    assert codes(tag_map, "type", "original_name", "original_text") == [
        (OPEN, "sub", None),
        (CLOSE, "sub", None),
    ]


def test_namespaced_names_and_attributes() -> None:
    _, tag_map, _ = parse(
        '<x:ph y:id="9" xml:lang="de" type="t"/><ph xml:space="preserve"/><hi y:k="v"/>',
        root='<seg xmlns:x="urn:a" xmlns:y="urn:b">',
    )
    first, second, third, _ = tag_map.values()
    assert first.original_name == "x:ph"
    assert first.attributes == {"{urn:b}id": "9", f"{{{XML_NS}}}lang": "de", "type": "t"}
    assert first.attribute_data == "movra:xml-namespaces\nx=urn:a\ny=urn:b"
    assert (second.attributes, second.attribute_data) == ({f"{{{XML_NS}}}space": "preserve"}, "")
    assert (third.original_name, third.attribute_data) == ("hi", "movra:xml-namespaces\ny=urn:b")


def test_positions_count_code_points() -> None:
    text, tag_map, _ = parse("\U0001f600a\u00e9<ph/>\U00010348<ph/>")
    assert text == "\U0001f600a\u00e9\U00010348"
    assert codes(tag_map, "position") == [(3,), (4,)]


@pytest.mark.parametrize(
    "inner",
    [
        pytest.param("a<!-- note -->b<ph/>c", id="comment"),
        pytest.param("a<?pi data?>b<ph/>c", id="processing-instruction"),
        pytest.param("a<hi><!-- x -->b</hi><ph/>c", id="inside-container"),
    ],
)
def test_comment_nodes_are_passed_over_keeping_their_tail(inner: str) -> None:
    text, tag_map, parts = parse(inner)
    assert text == "abc"
    assert [t.original_name for t in tag_map.values() if t.original_name == "ph"] == ["ph"]
    assert tag_map[[p.ref for p in parts if isinstance(p, CodePart)][-1]].position == 2
    assert "".join(p.value for p in parts if isinstance(p, TextPart)) == "abc"
