"""Target payload rendering: plain text, inline-tag structure, and which structure applies."""

from __future__ import annotations

import pytest
from lxml import etree

from movra.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.exporters._xml_rewrite import (
    _replace_xml_payload,
    _target_parts,
    _target_tag_map,
)

NAMESPACES = "movra:xml-namespaces\nx=urn:x"


def tie(key, name=None, text=None, type=TieType.CUSTOM_STANDALONE, pair=None, data="", attrs=None):
    return TieData(
        id=key,
        type=type,
        attributes=attrs or {},
        attribute_data=data,
        pair_id=pair,
        original_name=name,
        original_text=text,
    )


def render(parts, tag_map, value="value"):
    root = etree.fromstring(b'<r><target state="s">old<x/>t<!--c--><?p?></target>after</r>')
    target = root[0]
    _replace_xml_payload(target, value, parts, tag_map)
    return etree.tostring(root, encoding="unicode")


def canonical(text):
    return etree.tostring(etree.fromstring(text), method="c14n")


T, C = TextPart, CodePart
OPEN, CLOSE = TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE

# (case, parts, tag map, expected content of the target)
CASES = [
    ("plain text replaces every child", [], {}, "Hallo"),
    (
        "text, code, text",
        [T("a"), C("1"), T("b")],
        {"1": tie("1", "x", attrs={"id": "1"})},
        'a<x id="1"/>b',
    ),
    ("a code missing from the map joins the texts", [T("a"), C("9"), T("b")], {}, "ab"),
    ("two codes in a row", [C("1"), C("2")], {"1": tie("1", "x"), "2": tie("2", "y")}, "<x/><y/>"),
    ("no element name: a ph", [C("3")], {"3": tie("3", "")}, '<ph id="3"/>'),
    (
        "the code's own text, escaped",
        [C("b")],
        {"b": tie("b", "bpt", "<b>")},
        "<bpt>&lt;b&gt;</bpt>",
    ),
    ("only dropped codes leave it empty", [C("9")], {}, ""),
    (
        "a wrapping pair becomes one element around its text",
        [T("A "), C("o"), T("bold"), C("c"), T(" word")],
        {
            "o": tie("o", "g", "bold", OPEN, "p0", attrs={"id": "1"}),
            "c": tie("c", "g", "bold", CLOSE, "p0", attrs={"id": "1"}),
        },
        'A <g id="1">bold</g> word',
    ),
    (
        "bpt and ept stay two elements",
        [C("o"), T("x"), C("c")],
        {"o": tie("o", "bpt", "<b>", OPEN, "p0"), "c": tie("c", "ept", "</b>", CLOSE, "p0")},
        "<bpt>&lt;b&gt;</bpt>x<ept>&lt;/b&gt;</ept>",
    ),
    (
        "an unclosed opening code stays an element of its own",
        [C("o"), T("x")],
        {"o": tie("o", "g", "x", OPEN, "p0")},
        "<g>x</g>x",
    ),
    (
        "prefixed names through the namespace record",
        [C("1")],
        {"1": tie("1", "x:b", data=NAMESPACES, attrs={"x:a": "1", "xml:lang": "de"})},
        '<x:b xmlns:x="urn:x" x:a="1" xml:lang="de"/>',
    ),
]


@pytest.mark.parametrize(
    ("parts", "tag_map", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES]
)
def test_render(parts, tag_map, expected):
    out = render(parts, tag_map, "Hallo")
    assert canonical(out) == canonical(f'<r><target state="s">{expected}</target>after</r>')


@pytest.mark.parametrize(
    ("parts", "tag_map", "error", "message"),
    [
        (["text"], {}, TypeError, "^movra.data.tag_types.TextPart or CodePart object expected"),
        ([C("1")], {"1": "x"}, TypeError, "^movra.data.tag_types.TieData object expected"),
        (
            [C("1")],
            {"1": tie("1", "y:b", data=NAMESPACES)},
            ValueError,
            "'y:b' uses the prefix 'y'",
        ),
        (
            [C("1")],
            {"1": tie("1", "b", attrs={"q:a": "1"})},
            ValueError,
            "'q:a' uses the prefix 'q'",
        ),
    ],
)
def test_render_refuses(parts, tag_map, error, message):
    with pytest.raises(error, match=message):
        render(parts, tag_map)


TARGET_TIE = {"t": tie("t", "x")}
UNIT_TIE = {"u": tie("u", "y")}
UNIT_TAGS = Tags(target_tag_map=UNIT_TIE, target_parts=[T("unit"), C("u")])


UNIT = (UNIT_TAGS.target_parts, UNIT_TIE)
NONE = ([], {})


# The unit's own structure belongs to its older single target: it is rendered only when
# the text written for the locale is that target's; another plain translation stays plain.
@pytest.mark.parametrize(
    ("targets", "target", "locale", "expected"),
    [
        (
            {"de": TargetData("d", tags=TargetTags(TARGET_TIE, [C("t")]))},
            None,
            "de",
            ([C("t")], TARGET_TIE),
        ),
        ({"de": TargetData("d")}, "d", "de", UNIT),
        ({"de": TargetData("d")}, "old", "de", NONE),
        ({"de": TargetData("d")}, None, "de", NONE),
        (
            {"de-DE": TargetData("d", tags=TargetTags(TARGET_TIE, [C("t")]))},
            "old",
            "de_DE",
            UNIT,
        ),
        (
            {
                "de": TargetData("d", tags=TargetTags(TARGET_TIE, [C("t")])),
                "fr": TargetData("f"),
            },
            "old",
            None,
            UNIT,
        ),
        (
            {"de": TargetData("d", tags=TargetTags(TARGET_TIE, [C("t")]))},
            "old",
            None,
            NONE,
        ),
    ],
)
def test_structure_for_the_locale(targets, target, locale, expected):
    data = Data("s", target, targets=targets, tags=UNIT_TAGS)
    assert (list(_target_parts(data, locale)), _target_tag_map(data, locale)) == expected
    bare = Data("s", target, targets=targets)
    if locale != "de" or targets["de"].tags is None:
        assert (list(_target_parts(bare, locale)), dict(_target_tag_map(bare, locale))) == NONE
    assert (list(_target_parts(None, locale)), dict(_target_tag_map(None, locale))) == NONE
