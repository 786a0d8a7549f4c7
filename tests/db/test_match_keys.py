import re
import threading
import unicodedata

import pytest
from hypothesis import given
from hypothesis import strategies as st

from movra.data.structure import Data, Tags
from movra.data.tag_types import TieData, TieType
from movra.db import matching, schema
from movra.db.matching import (
    _normalize_canonical_text,
    canonical_match_text,
    normalize_text,
    tag_rows_signature,
    tags_signature,
    tags_signature_from_tags,
)
from movra.placeholders import CanonicalPlaceholderText, canonicalize

WHITESPACE = [*range(0x09, 0x0E), *range(0x1C, 0x21), 0x85, 0xA0, 0x1680]
WHITESPACE += [*range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]


def test_interpreter_tables():
    assert unicodedata.unidata_version == "15.0.0"
    assert len(WHITESPACE) == 29
    assert matching.PLACEHOLDER_INDEX_VERSION == 3
    # The schema's re-index bound follows the rules' version.
    assert schema._INDEX_VERSION == matching.PLACEHOLDER_INDEX_VERSION


def test_whitespace_set_is_the_29_code_points():
    collapsing = [c for c in range(0x110000) if normalize_text(f"a{chr(c)}b") == "a b"]
    assert collapsing == WHITESPACE


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param("Hello\tWORLD\n", "hello world", id="case-tab-newline"),
        pytest.param("a\u00a0\u00a0b\u3000c", "a b c", id="no-break-ideographic"),
        pytest.param(" \r\n ", "", id="white-space-only"),
        pytest.param("", "", id="empty"),
        pytest.param("a\u200bb\u2060c\ufeff", "a\u200bb\u2060c\ufeff", id="zero-width-kept"),
        pytest.param("a\x1c\x1d\x1e\x1fb", "a b", id="separators-collapse"),
        pytest.param("Straße", "strasse", id="sharp-s"),
        pytest.param("ΟΔΟΣ ὈΔΌΣ", "οδοσ ὀδόσ", id="final-sigma"),
        pytest.param("\u212a", "k", id="kelvin"),
        pytest.param("İ", "i\u0307", id="dotted-capital-i"),
    ],
)
def test_normalize_text(value, expected):
    assert normalize_text(value) == expected


_CANONICAL_WS = "".join(chr(c) for c in WHITESPACE if c != 0x1F)
_CANONICAL_RUN = re.compile(f"[{re.escape(_CANONICAL_WS)}]+")


def _reference(value: str) -> str:
    """Folded, runs of white space other than U+001F as one blank, ends trimmed."""
    collapsed = _CANONICAL_RUN.sub(" ", value.casefold())
    return collapsed.strip(" ")


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param("A \x1f B", "a \x1f b", id="blank-each-side"),
        pytest.param("a  \t\x1f\n\n b", "a \x1f b", id="runs-each-side"),
        pytest.param("a\x1f\x1fb", "a\x1f\x1fb", id="adjacent"),
        pytest.param("  \x1fa\x1f  ", "\x1fa\x1f", id="at-the-ends"),
        pytest.param("\x1f \x1f", "\x1f \x1f", id="blank-between"),
        pytest.param("A\x1c\x1d\x1eB", "a b", id="other-separators"),
        pytest.param(
            "\ufdd0MOVRA0\ufdef x\x1fy", "\ufdd0movra0\ufdef x\x1fy", id="sentinel-in-text"
        ),
        pytest.param(
            "\ufdd0movra0\ufdef\ufdd0MoVrA1\ufdef \x1f ",
            "\ufdd0movra0\ufdef\ufdd0movra1\ufdef \x1f",
            id="two-sentinels-in-text",
        ),
        pytest.param("Straße\x1f", "strasse\x1f", id="folding-changes-length"),
    ],
)
def test_normalize_canonical_text(value, expected):
    assert _normalize_canonical_text(value) == expected


_PIECES = st.sampled_from(
    [
        " ",
        "\t",
        "\x1f",
        "\x1c",
        "\u3000",
        "\u00a0",
        "a",
        "B",
        "ß",
        "\ufdd0",
        "\ufdef",
        "MOVRA0",
        "movra1",
        "\ufdd0MOVRA0\ufdef",
        "\ufdd0movra1\ufdef",
        "İ",
        "Σ",
        "{x}",
    ]
)


@given(st.lists(_PIECES, max_size=12).map("".join))
def test_normalize_canonical_text_matches_its_description(value):
    result = _normalize_canonical_text(value)
    assert result == _reference(value)
    assert result.count("\x1f") == value.count("\x1f")


@pytest.mark.parametrize(
    ("first", "second"),
    [
        pytest.param("Hello {name}!", "hello   {user}!", id="placeholder-name-case-spacing"),
        pytest.param("Straße %s", "STRASSE %s", id="sharp-s"),
        pytest.param("\tTab\u3000and space %d ", "tab and space %d", id="white-space"),
        pytest.param("Deleted %(count)d", "deleted %(n)i", id="python-named-directive"),
        pytest.param('<ph id="1" rid="p0"></ph> Save', '<x id="7"/> save', id="code-elements"),
        pytest.param('<g id="1">Save</g> it', "<b class='a'>save</b> it", id="open-and-close"),
    ],
)
def test_equal_keys(first, second):
    assert canonical_match_text(first) == canonical_match_text(second)


def test_key_parts():
    key = canonical_match_text("  Hello   {name}!  ")
    engine = canonicalize("  Hello   {name}!  ")
    assert isinstance(key, CanonicalPlaceholderText)
    assert key.signature == engine.signature
    assert _normalize_canonical_text(engine.text) == "hello \x1fmovra:brace:0:value:any\x1f!"
    # A placeholder is one mark without letters or digits: no trigrams of its own.
    assert key.text == "hello \x1f\x1e!"
    assert canonical_match_text("").text == canonical_match_text(" \n ").text == ""


@pytest.mark.parametrize(
    ("value", "text"),
    [
        pytest.param(
            '<bpt id="1">&lt;b&gt;</bpt>Bold<ept id="1">&lt;/b&gt;</ept>', "\ufdd1bold\ufdd1"
        ),
        pytest.param('Save <ph id="1">{0}</ph>', "save \ufdd1", id="code-holding-a-brace"),
        pytest.param('&lt;movra-code id="3"/&gt; Save', "\ufdd1 save", id="unsupported-code"),
        pytest.param("a < b and c > d", "a < b and c > d", id="comparison-is-no-tag"),
        pytest.param("50% off", "50% off", id="percent-without-python-directive"),
    ],
)
def test_markup_is_one_mark(value, text):
    assert canonical_match_text(value).text == text


def test_signature_keeps_keys_apart():
    string, integer = canonical_match_text("Value %s"), canonical_match_text("Value %d")
    assert string.signature != integer.signature


def test_engine_errors_reach_the_caller():
    with pytest.raises(TypeError):
        canonical_match_text(b"bytes")


def test_keys_on_worker_threads_equal_the_main_thread():
    texts = [f"Item {i}: {{name}} has %d of {i % 7} ß" for i in range(200)]
    expected = [canonical_match_text(t) for t in texts]
    results: list = [None] * 4

    def work(slot):
        results[slot] = [canonical_match_text(t) for t in texts]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(result == expected for result in results)


def _tag(type_, order=0, pair_id=None, id_="t"):
    return TieData(id=id_, type=type_, order=order, pair_id=pair_id)


@pytest.mark.parametrize(
    ("source_tags", "expected"),
    [
        pytest.param({}, (), id="empty-map"),
        pytest.param(
            {"a": _tag(TieType.B_OPEN, 2, "p1"), "b": _tag(TieType.B_CLOSE, 1, "p1")},
            (("b.close", "p1"), ("b.open", "p1")),
            id="sorted-by-order",
        ),
        pytest.param(
            {"x": _tag(TieType.B_CLOSE, 0), "y": _tag(TieType.B_OPEN, 0)},
            (("b.close", None), ("b.open", None)),
            id="ties-keep-map-order",
        ),
        pytest.param(
            {"x": _tag(TieType.B_OPEN, 0, "")}, (("b.open", ""),), id="empty-pair-id-kept"
        ),
    ],
)
def test_tags_signature_from_tags(source_tags, expected):
    tags = Tags(source_tag_map=source_tags, target_tag_map={"z": _tag(TieType.B_OPEN, 9, "q")})
    assert tags_signature_from_tags(tags) == expected
    assert tags_signature(Data(source="s", tags=tags)) == expected


def test_unit_without_tags_has_the_empty_signature():
    assert tags_signature(Data(source="s")) == ()


def test_source_tag_of_another_type():
    tags = Tags()
    tags.source_tag_map["a"] = "not a tag"
    with pytest.raises(TypeError, match="source tag must be TieData"):
        tags_signature_from_tags(tags)


@pytest.mark.parametrize(
    ("rows", "expected"),
    [
        pytest.param([], (), id="none"),
        pytest.param(
            [("b.open", "p1"), ("x.standalone", ""), ("b.close", "p1")],
            (("b.open", "p1"), ("x.standalone", None), ("b.close", "p1")),
            id="order-kept-empty-pair-absent",
        ),
    ],
)
def test_tag_rows_signature(rows, expected):
    assert tag_rows_signature(rows) == expected


@pytest.mark.parametrize(
    "row",
    [("b.open",), ("b.open", None), ["b.open", "p"], ("b.open", "p", "x"), (1, "p")],
)
def test_tag_rows_signature_refuses_other_rows(row):
    with pytest.raises(TypeError, match=re.escape("tuple[str, str]")):
        tag_rows_signature([row])


def test_stored_rows_rebuild_the_unit_signature():
    source = {
        "1": _tag(TieType.B_OPEN, 0, "p"),
        "2": _tag(TieType.B_CLOSE, 1, "p"),
        "3": _tag(TieType.B_OPEN, 2),
    }
    rows = [(t.type.value, t.pair_id or "") for t in source.values()]
    assert tag_rows_signature(rows) == tags_signature_from_tags(Tags(source_tag_map=source))
    # An empty pair id on the unit is not the absent one a stored row reads back as.
    with_empty = {"1": _tag(TieType.B_OPEN, 0, "")}
    assert tag_rows_signature([("b.open", "")]) != tags_signature_from_tags(
        Tags(source_tag_map=with_empty)
    )
