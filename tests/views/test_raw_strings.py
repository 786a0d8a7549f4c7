"""Raw row strings: inline codes written back as the input format's markup."""

from __future__ import annotations

import pytest

from movra.data.dict_projection import (
    _attribute_name,
    _raw_source,
    _raw_target,
    _render_attributes,
    _render_native_code,
    _render_native_fragment,
    _xml_namespaces,
)
from movra.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.types import TagIntegrityError

XML = "http://www.w3.org/XML/1998/namespace"
OTHER = "movra:xml-namespaces\nx=urn:example:other\n"
XLIFF_NS = "movra:xml-namespaces\nx=urn:oasis:names:tc:xliff:document:2.0\n"


def tie(name, kind=TieType.B_OPEN, text=None, data="", **attributes):
    return TieData(id="7", type=kind, attributes=attributes, attribute_data=data,
                   original_name=name, original_text=text)  # fmt: skip


@pytest.mark.parametrize(
    ("input_format", "code", "expected"),
    [
        pytest.param("xliff", tie("g", id="1"), '<g id="1">', id="xliff-g-open"),
        pytest.param("xliff", tie("g", TieType.B_CLOSE), "</g>", id="xliff-g-close"),
        pytest.param("tmx", tie("bpt", text="<b>", i="1"), '<bpt i="1">&lt;b&gt;</bpt>',
                     id="tmx-bpt"),
        pytest.param("tmx", tie("hi"), "<hi>", id="tmx-hi-open"),
        pytest.param("tmx", tie("hi", TieType.B_CLOSE), "</hi>", id="tmx-hi-close"),
        pytest.param("tmx", tie("g"), "<g>", id="tmx-other-element-open"),
        pytest.param("tmx", tie("g", TieType.B_CLOSE), "</g>", id="tmx-other-element-close"),
        pytest.param("tmx", tie("g", TieType.CUSTOM_STANDALONE), "<g/>", id="tmx-other-empty"),
        pytest.param(
            "tmx", tie("ph", TieType.CUSTOM_OPEN, text="a&b"), "<ph>a&amp;b</ph>", id="tmx-ph-text"
        ),
        pytest.param("html", tie("b"), "<b>", id="html-open"),
        pytest.param("html", tie("b", TieType.B_CLOSE), "</b>", id="html-close"),
        pytest.param("html", tie("br", TieType.BR), "<br/>", id="html-standalone"),
        pytest.param("idml", tie("g"), "<g>", id="generic-container"),
        pytest.param("", tie("ph", TieType.PLACEHOLDER_STANDALONE), "<ph/>", id="generic-other"),
        pytest.param("xliff", tie("ph", TieType.PLACEHOLDER_STANDALONE, text="{0}"),
                     "<ph>{0}</ph>", id="xliff-ph-with-text"),
        pytest.param("xliff", tie("ph", TieType.PLACEHOLDER_STANDALONE), "<ph/>", id="xliff-ph"),
        pytest.param("xliff", tie("bpt", text="<b>"), "<bpt>&lt;b&gt;</bpt>", id="xliff-code-open"),
        pytest.param("xliff", tie("span"), "<span>", id="xliff-other-name-open"),
        pytest.param("xliff", tie("x:foo", data=OTHER), "<x:foo>", id="foreign-open"),
        pytest.param("xliff", tie("x:foo", TieType.B_CLOSE, data=OTHER), "</x:foo>",
                     id="foreign-close"),
        pytest.param("xliff", tie("x:foo", TieType.CUSTOM_STANDALONE, data=OTHER), "<x:foo/>",
                     id="foreign-standalone"),
        pytest.param("xliff", tie("x:ph", data=XLIFF_NS), "<x:ph/>", id="xliff-namespace-code"),
        pytest.param("xliff", tie("x:ph", data=OTHER), "<x:ph>", id="foreign-ph"),
        pytest.param("xliff", tie("x:ph"), "<x:ph/>", id="unbound-prefix"),
        pytest.param("tmx", tie(None, text="<raw & kept>"), "<raw & kept>", id="no-name"),
        pytest.param("tmx", tie("", text="t"), "t", id="empty-name"),
    ],
)  # fmt: skip
def test_codes(input_format, code, expected):
    assert _render_native_code(code, input_format) == expected


def test_xliff_pair_with_text_and_attribute_escaping():
    tag_map = {
        "c1": tie("g", id="1", title="a \"q\" & 'b' <c>"),
        "c2": tie("g", TieType.B_CLOSE),
    }
    parts = [TextPart('say "hi" & '), CodePart("c1"), TextPart("<go>"), CodePart("c2")]
    text = 'say "hi" & <go>'
    assert _render_native_fragment(text, parts, tag_map, "xliff") == (
        'say "hi" &amp; <g id="1" title="a &quot;q&quot; &amp; &#x27;b&#x27; &lt;c&gt;">'
        "&lt;go&gt;</g>"
    )


def test_placeholder_tokens_spell_the_text():
    token = tie("ph", TieType.PLACEHOLDER_STANDALONE, text="%s",
                **{"movra.placeholder.token": "\ue000", "movra.placeholder.kind": "runtime"})  # fmt: skip
    out = _render_native_fragment("a\ue000", [TextPart("a"), CodePart("p")], {"p": token}, "xliff")
    assert out == "a<ph>%s</ph>"


@pytest.mark.parametrize(
    ("name", "namespaces", "expected"),
    [
        ("{urn:a}name", {"p": "urn:b", "q": "urn:a", "r": "urn:a"}, "q:name"),
        ("{urn:a}name", {"p": "urn:b"}, "name"),
        ("{" + XML + "}lang", {}, "xml:lang"),
        ("{" + XML + "}lang", {"x": XML}, "xml:lang"),
        ("plain", {"p": "urn:a"}, "plain"),
        ("{unclosed", {}, "{unclosed"),
    ],
)
def test_attribute_names(name, namespaces, expected):
    assert _attribute_name(name, namespaces) == expected


def test_attributes():
    attributes = {"id": "1", "movra.placeholder.kind": "runtime", "{urn:a}k": 'v"'}
    assert _render_attributes(attributes, {"a": "urn:a"}) == ' id="1" a:k="v&quot;"'
    assert _render_attributes({}, {}) == ""


@pytest.mark.parametrize(
    ("block", "expected"),
    [
        (OTHER, {"x": "urn:example:other"}),
        ("movra:xml-namespaces\na=1\r\nb=2\u2028c=3\x1cd=4\x85a=5", {"a": "5", "b": "2", "c": "3",
                                                                 "d": "4"}),
        ("movra:xml-namespaces\nnoequals\n=urn\np=\nq=r=s", {"q": "r=s"}),
        ("movra:xml-namespaces \nx=urn", {}),
        ("movra:xml-namespaces", {}),
        ("", {}),
    ],
)  # fmt: skip
def test_namespace_blocks(block, expected):
    assert _xml_namespaces(block) == expected


# ---------------------------------------------------------------------------
# What is rendered


def test_source_without_tags_is_unchanged():
    assert _raw_source(Data("a < b & c"), "xliff") == "a < b & c"
    assert _raw_source(Data("a<b", tags=Tags(source_parts=[TextPart("a<b")])), "xliff") == "a<b"
    tagged = Data("a<b", tags=Tags(source_tag_map={"c": tie("x")},
                                   source_parts=[TextPart("a<b"), CodePart("c")]))  # fmt: skip
    assert _raw_source(tagged, "xliff") == "a&lt;b<x/>"


def test_target_selection():
    older_tags = Tags(target_tag_map={"c": tie("b")}, target_parts=[CodePart("c"), TextPart("old")])
    unit = Data("s", target="old", tags=older_tags)
    assert _raw_target(unit, TargetData("new"), "new", "html") == "new"
    assert _raw_target(unit, None, "old", "html") == "<b>old"
    with pytest.raises(TagIntegrityError, match="^raw strings require current inline-code parts$"):
        _raw_target(unit, None, "edited", "html")
    selected = TargetData("x", tags=TargetTags(tag_map={"c": tie("i")}, parts=[CodePart("c"), TextPart("x")]))  # fmt: skip
    assert _raw_target(unit, selected, "x", "html") == "<i>x"


class Stray:
    value = "x"


@pytest.mark.parametrize(
    ("text", "parts", "tag_map", "message"),
    [
        pytest.param("x", [], {"c": tie("b")}, "raw strings require current inline-code parts",
                     id="no-parts"),
        pytest.param("y", [TextPart("x")], {"c": tie("b")},
                     "raw strings require current inline-code parts", id="stale-parts"),
        pytest.param("x", [TextPart("x"), CodePart("c1")], {"c": tie("b")},
                     "raw string contains dangling inline code 'c1'", id="dangling"),
        pytest.param("x", [TextPart("x"), Stray()], {"c": tie("b")},
                     "raw strings contain an unsupported segment part", id="unsupported-part"),
        pytest.param("x", [CodePart("c"), TextPart("x")], {"c": tie(None)},
                     "inline code '7' has no native tag name", id="no-tag-name"),
    ],
)  # fmt: skip
def test_integrity_errors(text, parts, tag_map, message):
    with pytest.raises(TagIntegrityError) as info:
        _render_native_fragment(text, parts, tag_map, "xliff")
    assert str(info.value) == message
    assert isinstance(info.value, ValueError)


def test_wrong_kinds_in_the_model():
    with pytest.raises(TypeError):
        _render_native_fragment("x", [CodePart("c"), TextPart("x")], {"c": "not a code"}, "tmx")
    with pytest.raises(TypeError):
        _render_attributes({"a": 1}, {})
