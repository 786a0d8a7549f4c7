"""TMX props, notes and usage attributes read by TmxProps."""

from __future__ import annotations

import pytest

from movra.data.structure import AdjacentContext, Comment, Meta, Origin, TranslationStatus
from movra.parsers.tmx.props import ParsedTmxProps, TmxProps
from tests.tmx._files import tree

PROPS = TmxProps()
EMPTY = ParsedTmxProps(
    meta=Meta(),
    comments=[],
    previous_context=None,
    next_context=None,
    status=TranslationStatus.UNKNOWN,
    extensions={},
)


def parse(xml: str) -> ParsedTmxProps:
    return PROPS.parse_all(tree(xml))


def test_known_props_are_fixed() -> None:
    assert len(PROPS._known_props) == 21
    assert isinstance(PROPS._known_props, frozenset)


@pytest.mark.parametrize(
    "xml",
    [
        pytest.param("<tu/>", id="bare"),
        pytest.param(
            '<tu tuid="x" srclang="en"><note/><!-- c --><?p i?></tu>', id="nothing-to-read"
        ),
        pytest.param('<tu usagecount="" changeid="" creationid=""/>', id="empty-valued-attributes"),
    ],
)
def test_nothing_to_read(xml: str) -> None:
    assert parse(xml) == EMPTY


@pytest.mark.parametrize(
    ("attrs", "meta"),
    [
        pytest.param(
            'usagecount="007" changeid="bob" creationdate="c" changedate="u" lastusagedate="l"',
            Meta(
                usage_count=7,
                last_used="l",
                created="c",
                updated="u",
                extensions={"change_id": "bob", "usage_count_raw": "007"},
            ),
            id="all",
        ),
        pytest.param(
            'usagecount="12a"', Meta(extensions={"usage_count_raw": "12a"}), id="not-digits"
        ),
        pytest.param(
            'usagecount="\u00b2"', Meta(extensions={"usage_count_raw": "\u00b2"}), id="superscript"
        ),
        pytest.param(
            'usagecount="\u0663\u0664"',
            Meta(usage_count=34, extensions={"usage_count_raw": "\u0663\u0664"}),
            id="arabic-indic-digits",
        ),
        pytest.param(
            'usagecount=" 7"', Meta(extensions={"usage_count_raw": " 7"}), id="leading-blank"
        ),
        pytest.param(
            'creationdate="" lastusagedate="" changedate=""',
            Meta(created=None, last_used="", updated=""),
            id="empty-dates",
        ),
    ],
)
def test_meta_attributes(attrs: str, meta: Meta) -> None:
    element = tree(f"<tu {attrs}/>")
    assert PROPS.parse_meta(element) == meta
    assert parse(f"<tu {attrs}/>").meta == meta
    assert list(PROPS.parse_meta(element).extensions) == list(meta.extensions)


@pytest.mark.parametrize("digits", [4300, 4301, 5000])
def test_usage_count_of_many_digits(digits: int) -> None:
    value = "9" * digits
    meta = PROPS.parse_meta(tree(f'<tu usagecount="{value}"/>'))
    assert meta.usage_count == (int(value) if digits <= 4300 else None)
    assert meta.extensions == {"usage_count_raw": value}


@pytest.mark.parametrize(
    ("xml", "comments"),
    [
        pytest.param(
            '<tu creationid="ann"/>',
            [Comment(context="", origin=Origin(creator_id="ann"))],
            id="creator-only",
        ),
        pytest.param(
            '<tu><prop type="x-context">ctx</prop></tu>',
            [Comment(context="", context_key="ctx")],
            id="context-key-only",
        ),
        pytest.param(
            '<tu changedate="d"><note> a </note><prop type="comment">b</prop><note>c</note></tu>',
            [
                Comment(context="a", timestamp="d"),
                Comment(context="b", timestamp="d"),
                Comment(context="c", timestamp="d"),
            ],
            id="document-order",
        ),
        pytest.param(
            '<tu><note>  </note><note/><prop type="note"/></tu>',
            [Comment(context=""), Comment(context="")],
            id="blank-and-empty-notes",
        ),
        pytest.param(
            '<tu creationid="" changedate="d"><prop type="x-project">P</prop>'
            '<prop type="X-System">S</prop><prop type="x-key">k1</prop>'
            '<prop type="x-context">k2</prop><n:note xmlns:n="urn:n">x</n:note></tu>',
            [
                Comment(
                    context="x",
                    timestamp="d",
                    origin=Origin(system="S", project="P"),
                    context_key="k2",
                )
            ],
            id="origin-and-last-context-key",
        ),
    ],
)
def test_comments(xml: str, comments: list[Comment]) -> None:
    assert parse(xml).comments == comments
    assert PROPS.parse_comments(tree(xml)) == comments


def test_comments_of_one_element_get_equal_origins_of_their_own() -> None:
    first, second = parse('<tu creationid="ann"><note>a</note><note>b</note></tu>').comments
    assert first.origin == second.origin == Origin(creator_id="ann")
    assert first.origin is not second.origin


@pytest.mark.parametrize(
    ("props", "status"),
    [
        pytest.param(
            '<prop type="x-status">translated</prop><prop type="status">whatever</prop>',
            TranslationStatus.TRANSLATED,
            id="unrecognised-later-value-keeps-earlier",
        ),
        pytest.param(
            '<prop type="status">  APPROVED </prop>', TranslationStatus.APPROVED, id="trim-and-case"
        ),
        pytest.param(
            '<prop type="X-STATUS">signed-off</prop>', TranslationStatus.APPROVED, id="type-case"
        ),
        pytest.param(
            '<prop type="x-review-status">rejected</prop><prop type="x-status">new</prop>',
            TranslationStatus.NEW,
            id="last-recognised-wins",
        ),
        pytest.param(
            '<prop type="x-statusx">final</prop>', TranslationStatus.UNKNOWN, id="no-suffix"
        ),
        pytest.param('<prop type="status"/>', TranslationStatus.UNKNOWN, id="empty"),
        pytest.param(
            '<prop type="status">not-approved</prop>', TranslationStatus.DRAFT, id="draft-word"
        ),
    ],
)
def test_status(props: str, status: TranslationStatus) -> None:
    xml = f"<tu>{props}</tu>"
    assert parse(xml).status is status
    assert PROPS.parse_status(tree(xml)) is status


@pytest.mark.parametrize(
    ("values", "status"),
    [
        ([], TranslationStatus.UNKNOWN),
        (["review", "bogus"], TranslationStatus.REVIEWED),
        (["final", "complete"], TranslationStatus.TRANSLATED),
        ([" approved"], TranslationStatus.UNKNOWN),
        (["Approved"], TranslationStatus.UNKNOWN),
    ],
)
def test_status_from_values_takes_values_unchanged(
    values: list[str], status: TranslationStatus
) -> None:
    assert PROPS.status_from_values(values) is status


@pytest.mark.parametrize(
    ("prop_type", "is_status"),
    [
        ("status", True),
        ("x-status", True),
        ("x-review-status", True),
        ("X-STATUS", False),
        ("x-statuses", False),
        ("status-x", False),
    ],
)
def test_is_status_prop_compares_exactly(prop_type: str, is_status: bool) -> None:
    assert PROPS.is_status_prop(prop_type) is is_status


def test_extensions() -> None:
    xml = (
        "<tu><prop>no type</prop><prop type=''>empty type</prop>"
        '<prop type="x-po-metadata-json">{}</prop><prop type="x-a b">1</prop>'
        '<prop type="x-a-b"> 2 </prop><prop type="x-domain">dom</prop>'
        '<prop type="x-status">final</prop><prop type="x-other-status">x</prop>'
        '<prop type="Note">n</prop><prop type="a.b:c"/></tu>'
    )
    assert list(parse(xml).extensions.items()) == [
        ("property.unknown", "empty type"),
        ("property.x_po_metadata_json", "{}"),
        ("property.x_a_b", " 2 "),
        ("domain", "dom"),
        # A status prop whose value names no status is a prop of its own.
        ("property.x_other_status", "x"),
        ("property.a.b:c", ""),
        # Every prop that lands under a "property." key, with its type as written.
        (
            "tmx_props",
            '[["unknown","no type"],["","empty type"],["x-po-metadata-json","{}"],'
            '["x-a b","1"],["x-a-b"," 2 "],["x-other-status","x"],["a.b:c",""]]',
        ),
    ]
    assert list(PROPS.parse_extensions(tree(xml)).items()) == [
        ("property.unknown", "empty type"),
        ("property.x_po_metadata_json", "{}"),
        ("property.x_a_b", " 2 "),
        ("property.x_other_status", "x"),
        ("property.a.b:c", ""),
    ]


@pytest.mark.parametrize(
    ("props", "previous", "next_"),
    [
        pytest.param(
            '<prop type="x-previous-id"/><prop type="x-previous-source">s</prop>',
            AdjacentContext(unit_id="", source="s"),
            None,
            id="empty-id-kept",
        ),
        pytest.param(
            '<prop type="x-previous-id"/><prop type="x-previous-target"/>',
            None,
            None,
            id="all-empty",
        ),
        pytest.param(
            '<prop type="x-next-source">a</prop><prop type="x-next-source-text">b</prop>'
            '<prop type="x-next-target-text">t</prop><prop type="x-next-id">n</prop>',
            None,
            AdjacentContext(unit_id="n", source="b", target="t"),
            id="text-twin-shares-slot",
        ),
    ],
)
def test_adjacent_context(
    props: str, previous: AdjacentContext | None, next_: AdjacentContext | None
) -> None:
    xml = f"<tu>{props}</tu>"
    parsed = parse(xml)
    assert (parsed.previous_context, parsed.next_context) == (previous, next_)
    assert PROPS.parse_adjacent_context(tree(xml)) == (previous, next_)
    assert parsed.extensions == {}


def test_comment_nodes_change_nothing() -> None:
    plain = '<tu changedate="d"><prop type="x-status">final</prop><note>a</note><prop>v</prop></tu>'
    commented = plain.replace("<note>", "<!-- c --><?pi x?><note>").replace(
        "</tu>", "<!--z--></tu>"
    )
    assert parse(commented) == parse(plain)
    assert parse(plain).status is TranslationStatus.APPROVED


def test_comment_nodes_inside_a_prop_or_note_keep_the_text_after_them() -> None:
    xml = (
        '<tu><prop type="x-status">tran<!-- c -->slated</prop><note>a<?pi x?>b<x/>c</note>'
        '<prop type="x-previous-id">p<!--1-->q</prop><prop type="k">v<!--2-->w</prop></tu>'
    )
    parsed = parse(xml)
    assert parsed.status is TranslationStatus.TRANSLATED
    assert [c.context for c in parsed.comments] == ["ab"]
    assert parsed.previous_context == AdjacentContext(unit_id="pq")
    assert parsed.extensions == {"property.k": "vw", "tmx_props": '[["k","vw"]]'}
    element = tree(xml)
    assert PROPS.parse_status(element) is TranslationStatus.TRANSLATED
    assert [c.context for c in PROPS.parse_comments(element)] == ["ab"]
    assert PROPS.parse_adjacent_context(element)[0] == AdjacentContext(unit_id="pq")
    assert PROPS.parse_extensions(element) == {"property.k": "vw"}


def test_meta_extensions_from_attrs() -> None:
    assert list(
        PROPS.parse_meta_extensions_from_attrs({"usagecount": "3", "changeid": "c", "x": "y"})
    ) == ["change_id", "usage_count_raw"]
