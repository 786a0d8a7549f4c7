import json
from pathlib import Path

import pytest

from movra import parse, stream
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.io import json as native_json
from movra.io import load_movra_json, load_movra_json_bytes


def load(document) -> BaseStructure:
    text = document if isinstance(document, str) else json.dumps(document)
    return load_movra_json_bytes(text.encode())


def unit(**fields) -> dict:
    """A one-unit document whose unit has `fields` (source "s" unless given)."""
    fields.setdefault("source", "s")
    return {"source_locale": "en", "data": {"k": fields}}


def only_unit(**fields) -> Data:
    return load(unit(**fields)).data["k"]


EMPTY_META = Meta(
    usage_count=None,
    last_used=None,
    first_used=None,
    created=None,
    updated=None,
    max_length=None,
    min_length=None,
    extensions={},
)


def test_minimal_document_defaults():
    document = load({"source_locale": "en"})
    assert document == BaseStructure(
        source_locale="en",
        target_locale=None,
        data={},
        target_locales=(),
        format_version="0.1",
        export_origin="",
        export_timestamp="",
        source_language=None,
        target_language=None,
        target_languages=(),
        extensions={},
    )


def test_full_document():
    tie = {
        "id": "1",
        "type": "b.open",
        "attributes": {"class": "x", "n": 2},
        "attribute_data": "class=x",
        "position": 3,
        "order": 1,
        "pair_id": "p1",
        "original_name": "b",
        "original_text": "<b>",
    }
    meta = {
        "usage_count": 4,
        "last_used": "2024-01-02",
        "first_used": "2023",
        "created": "c",
        "updated": "u",
        "max_length": 80,
        "min_length": "2",
        "extensions": {"m": "1"},
    }
    comment = {
        "context": "note",
        "timestamp": "t",
        "origin": {"system": "tms", "project": "p", "creator_id": "7", "extensions": {}},
        "context_key": "ck",
        "extensions": {"c": "d"},
    }
    document = {
        "source_locale": "en-US",
        "target_locale": "fr",
        "target_locales": ["fr", "de"],
        "format_version": "0.2",
        "export_origin": "tool",
        "export_timestamp": "yesterday",
        "source_language": "en",
        "target_language": "fr",
        "target_languages": ["fr", "de"],
        "extensions": {"input_format": "tmx"},
        "data": {
            "u1": {
                "source": "Hello <b>world</b>",
                "target": "Bonjour",
                "targets": {
                    "de": {
                        "text": "Hallo",
                        "status": "reviewed",
                        "tags": {"tag_map": {"1": tie}, "parts": [{"ref": "1"}]},
                        "plural": {"variant": "one", "count": 1, "category": "one"},
                        "meta": meta,
                        "comments": [comment],
                        "extensions": {"t": "x"},
                    }
                },
                "plural": {"variant": "other", "category": "other", "extensions": {"p": "q"}},
                "tags": {
                    "source_tag_map": {"1": tie},
                    "target_tag_map": {},
                    "source_parts": [{"value": "Hello "}, {"ref": "1"}],
                    "target_parts": [],
                },
                "meta": meta,
                "status": "approved",
                "comments": [comment],
                "previous_context": {"unit_id": "u0", "source": "a", "target": "b"},
                "next_context": None,
                "extensions": {"resource": "r.json"},
            }
        },
    }
    expected_tie = TieData(
        id="1",
        type=TieType.B_OPEN,
        attributes={"class": "x", "n": "2"},
        attribute_data="class=x",
        position=3,
        order=1,
        pair_id="p1",
        original_name="b",
        original_text="<b>",
    )
    expected_meta = Meta(
        usage_count=4,
        last_used="2024-01-02",
        first_used="2023",
        created="c",
        updated="u",
        max_length=80,
        min_length=2,
        extensions={"m": "1"},
    )
    expected_comment = Comment(
        context="note",
        timestamp="t",
        origin=Origin(system="tms", project="p", creator_id="7", extensions={}),
        context_key="ck",
        extensions={"c": "d"},
    )
    expected = BaseStructure(
        source_locale="en-US",
        target_locale="fr",
        data={
            "u1": Data(
                source="Hello <b>world</b>",
                target="Bonjour",
                targets={
                    "de": TargetData(
                        text="Hallo",
                        status=TranslationStatus.REVIEWED,
                        tags=TargetTags(tag_map={"1": expected_tie}, parts=[CodePart(ref="1")]),
                        plural=Plural(
                            variant="one", count=1, category=PluralCategory.ONE, extensions={}
                        ),
                        meta=expected_meta,
                        comments=[expected_comment],
                        extensions={"t": "x"},
                    )
                },
                plural=Plural(
                    variant="other",
                    count=None,
                    category=PluralCategory.OTHER,
                    extensions={"p": "q"},
                ),
                tags=Tags(
                    source_tag_map={"1": expected_tie},
                    target_tag_map={},
                    source_parts=[TextPart(value="Hello "), CodePart(ref="1")],
                    target_parts=[],
                ),
                meta=expected_meta,
                status=TranslationStatus.APPROVED,
                comments=[expected_comment],
                previous_context=AdjacentContext(
                    unit_id="u0", source="a", target="b", extensions={}
                ),
                next_context=None,
                extensions={"resource": "r.json"},
            )
        },
        target_locales=("fr", "de"),
        format_version="0.2",
        export_origin="tool",
        export_timestamp="yesterday",
        source_language="en",
        target_language="fr",
        target_languages=("fr", "de"),
        extensions={"input_format": "tmx"},
    )
    assert load(document) == expected


@pytest.mark.parametrize(
    ("fields", "attribute", "expected"),
    [
        pytest.param({"format_version": 2}, "format_version", "2", id="int-to-text"),
        pytest.param({"format_version": None}, "format_version", "None", id="null-to-text"),
        pytest.param({"export_origin": 2.50}, "export_origin", "2.5", id="double-to-text"),
        pytest.param({"export_origin": False}, "export_origin", "False", id="false-to-text"),
        pytest.param({"source_locale": True}, "source_locale", "True", id="bool-locale"),
        pytest.param({"target_locale": 5}, "target_locale", "5", id="optional-int"),
        pytest.param({"target_locale": None}, "target_locale", None, id="optional-null"),
        pytest.param(
            {"target_locales": ["fr", 1, None]}, "target_locales", ("fr", "1", "None"), id="list"
        ),
        pytest.param({"target_languages": None}, "target_languages", (), id="null-list"),
        pytest.param(
            {"extensions": {"a": 1, "b": None, "c": {"x": [1]}, "d": [True]}},
            "extensions",
            {"a": "1", "b": "None", "c": "{'x': [1]}", "d": "[True]"},
            id="text-map-display-forms",
        ),
        pytest.param({"extensions": None}, "extensions", {}, id="null-map"),
        pytest.param(
            {"export_timestamp": "not a date"},
            "export_timestamp",
            "not a date",
            id="free-text-timestamp",
        ),
        pytest.param({"undefined_key": [1, {}]}, "extensions", {}, id="unknown-key-ignored"),
    ],
)
def test_header_value_rules(fields, attribute, expected):
    document = {"source_locale": "en", **fields}
    assert getattr(load(document), attribute) == expected


@pytest.mark.parametrize(
    ("fields", "attribute", "expected"),
    [
        pytest.param({}, "meta", EMPTY_META, id="meta-absent"),
        pytest.param({}, "status", TranslationStatus.UNKNOWN, id="status-absent"),
        pytest.param({"status": "translated"}, "status", TranslationStatus.TRANSLATED, id="status"),
        pytest.param({"comments": []}, "comments", [], id="comments-empty"),
        pytest.param(
            {"comments": [{}]},
            "comments",
            [Comment(context="", timestamp=None, origin=None, context_key=None, extensions={})],
            id="comment-defaults",
        ),
        pytest.param({"targets": None}, "targets", {}, id="targets-null"),
        pytest.param({"plural": None, "tags": None}, "plural", None, id="plural-null"),
        pytest.param({"target": 12}, "target", "12", id="target-coerced"),
        pytest.param({"source": None}, "source", "None", id="source-null"),
        pytest.param({"previous_context": None}, "previous_context", None, id="context-null"),
        pytest.param({"extra": {"deep": []}}, "extensions", {}, id="unknown-key-ignored"),
    ],
)
def test_unit_value_rules(fields, attribute, expected):
    assert getattr(only_unit(**fields), attribute) == expected


@pytest.mark.parametrize(
    ("tags", "expected"),
    [
        pytest.param(
            {"source_tag_map": [], "target_tag_map": 0, "source_parts": {}, "target_parts": ""},
            Tags(source_tag_map={}, target_tag_map={}, source_parts=[], target_parts=[]),
            id="false-values-empty",
        ),
        pytest.param(
            {"source_parts": [{"ref": None}, {"ref": "1", "value": "x"}, {}, {"value": None}]},
            Tags(
                source_tag_map={},
                target_tag_map={},
                source_parts=[
                    CodePart(ref="None"),
                    CodePart(ref="1"),
                    TextPart(value=""),
                    TextPart(value="None"),
                ],
                target_parts=[],
            ),
            id="part-kinds",
        ),
    ],
)
def test_tags(tags, expected):
    assert only_unit(tags=tags).tags == expected


@pytest.mark.parametrize(
    ("tie", "attribute", "expected"),
    [
        pytest.param({}, "position", 0, id="position-absent"),
        pytest.param({"position": None, "order": None}, "order", 0, id="order-null"),
        pytest.param({"position": "7"}, "position", 7, id="position-text"),
        pytest.param({"attribute_data": None}, "attribute_data", "None", id="attr-data-null"),
        pytest.param({"pair_id": 3}, "pair_id", "3", id="pair-id-coerced"),
    ],
)
def test_tie_value_rules(tie, attribute, expected):
    tie = {"id": "1", "type": "custom.open", **tie}
    data = only_unit(tags={"source_tag_map": {"1": tie}})
    assert getattr(data.tags.source_tag_map["1"], attribute) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param("12", 12, id="text"),
        pytest.param(True, 1, id="true"),
        pytest.param(False, 0, id="false"),
        pytest.param(-5, -5, id="negative"),
        pytest.param(10**30, 10**30, id="thirty-digits"),
        pytest.param(None, None, id="null"),
    ],
)
def test_integer_rule(value, expected):
    plural = only_unit(plural={"variant": "one", "count": value}).plural
    assert plural.count == expected and type(plural.count) is type(expected)


def test_thirty_digit_integer_from_text_is_exact():
    text = '{"source_locale": "en", "data": {"k": {"source": "s", "meta": {"usage_count": ' + (
        "123456789012345678901234567890}}}}"
    )
    assert load(text).data["k"].meta.usage_count == 123456789012345678901234567890


@pytest.mark.parametrize(
    ("document", "error", "message"),
    [
        pytest.param([], TypeError, "Expected JSON object, got list", id="top-array"),
        pytest.param(None, TypeError, "Expected JSON object, got NoneType", id="top-null"),
        pytest.param({}, KeyError, "'source_locale'", id="no-source-locale"),
        pytest.param(
            {"data": [], "target_locale": "fr"},
            TypeError,
            "Expected JSON object, got list",
            id="data-array-before-missing-locale",
        ),
        pytest.param(
            {"source_locale": "en", "data": None},
            TypeError,
            "Expected JSON object, got NoneType",
            id="data-null",
        ),
        pytest.param(
            {"source_locale": "en", "target_locales": "fr"},
            TypeError,
            "Expected JSON list, got str",
            id="target-locales-text",
        ),
        pytest.param(
            {"source_locale": "en", "extensions": []},
            TypeError,
            "Expected JSON object, got list",
            id="extensions-array",
        ),
        pytest.param(
            {"source_locale": "en", "data": {"k": {}}, "target_locales": "x"},
            KeyError,
            "'source'",
            id="units-before-target-locales",
        ),
        pytest.param(
            {"source_locale": "en", "data": {"k": "s"}},
            TypeError,
            "Expected JSON object, got str",
            id="unit-text",
        ),
    ],
)
def test_document_errors(document, error, message):
    with pytest.raises(error) as caught:
        load(json.dumps(document))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("fields", "error", "message"),
    [
        pytest.param(
            {"meta": None},
            TypeError,
            "Expected JSON object, got NoneType",
            id="meta-null",
        ),
        pytest.param({"status": "Translated"}, ValueError, None, id="status-capitalised"),
        pytest.param({"status": None}, ValueError, None, id="status-null"),
        pytest.param(
            {"comments": None}, TypeError, "Expected JSON list, got NoneType", id="comments-null"
        ),
        pytest.param(
            {"comments": ["x"]}, TypeError, "Expected JSON object, got str", id="comment-text"
        ),
        pytest.param(
            {"targets": []}, TypeError, "Expected JSON object, got list", id="targets-array"
        ),
        pytest.param(
            {"targets": {"fr": "x"}}, TypeError, "Expected JSON object, got str", id="target-text"
        ),
        pytest.param(
            {"targets": {"fr": {"meta": None}}},
            TypeError,
            "Expected JSON object, got NoneType",
            id="target-meta-null",
        ),
        pytest.param(
            {"tags": {"source_parts": {"value": "x"}}},
            TypeError,
            "Expected JSON list, got dict",
            id="parts-object",
        ),
        pytest.param(
            {"tags": {"source_parts": ["x"]}},
            TypeError,
            "Expected JSON object, got str",
            id="part-text",
        ),
        pytest.param(
            {"tags": {"source_tag_map": [1]}},
            TypeError,
            "Expected JSON object, got list",
            id="tag-map-array",
        ),
        pytest.param(
            {"tags": {"source_tag_map": {"1": "x"}}},
            TypeError,
            "Expected JSON object, got str",
            id="tie-text",
        ),
        pytest.param(
            {"tags": {"source_tag_map": {"1": {"id": "1"}}}}, KeyError, "'type'", id="tie-no-type"
        ),
        pytest.param(
            {"tags": {"source_tag_map": {"1": {"type": "b.open"}}}},
            KeyError,
            "'id'",
            id="tie-no-id",
        ),
        pytest.param(
            {"tags": {"source_tag_map": {"1": {"id": "1", "type": "B.OPEN"}}}},
            ValueError,
            None,
            id="tie-type-capitals",
        ),
        pytest.param(
            {"tags": {"source_tag_map": {"1": {"id": "1", "type": None}}}},
            ValueError,
            None,
            id="tie-type-null",
        ),
        pytest.param({"tags": []}, TypeError, "Expected JSON object, got list", id="tags-array"),
        pytest.param(
            {"tags": {"target_tag_map": {"1": {"id": "1", "type": "b.open", "position": 1.0}}}},
            TypeError,
            "Expected int-compatible value, got float",
            id="position-float",
        ),
        pytest.param({"plural": {"count": 1}}, KeyError, "'variant'", id="plural-no-variant"),
        pytest.param(
            {"plural": "one"}, TypeError, "Expected JSON object, got str", id="plural-text"
        ),
        pytest.param(
            {"plural": {"variant": "a", "count": 3.0}},
            TypeError,
            "Expected int-compatible value, got float",
            id="count-float",
        ),
        pytest.param(
            {"plural": {"variant": "a", "count": [1]}},
            TypeError,
            "Expected int-compatible value, got list",
            id="count-array",
        ),
        pytest.param(
            {"plural": {"variant": "a", "count": "many"}}, ValueError, None, id="count-word"
        ),
        pytest.param(
            {"plural": {"variant": "a", "category": "lots"}},
            ValueError,
            None,
            id="category-unknown",
        ),
        pytest.param(
            {"plural": {"category": "lots"}},
            KeyError,
            "'variant'",
            id="variant-read-before-category-converted",
        ),
        pytest.param(
            {"plural": {"variant": "a", "count": 1.5, "category": "lots"}},
            TypeError,
            "Expected int-compatible value, got float",
            id="count-read-before-category-converted",
        ),
        pytest.param(
            {"meta": {"max_length": {}}},
            TypeError,
            "Expected int-compatible value, got dict",
            id="meta-int-object",
        ),
        pytest.param(
            {"comments": [{"origin": "x"}]},
            TypeError,
            "Expected JSON object, got str",
            id="origin-text",
        ),
        pytest.param(
            {"next_context": 1}, TypeError, "Expected JSON object, got int", id="context-int"
        ),
        pytest.param(
            {"extensions": "x"},
            TypeError,
            "Expected JSON object, got str",
            id="unit-extensions-text",
        ),
    ],
)
def test_unit_errors(fields, error, message):
    with pytest.raises(error) as caught:
        load(unit(**fields))
    if message is not None:
        assert str(caught.value) == message


def test_missing_unit_source():
    with pytest.raises(KeyError) as caught:
        load({"source_locale": "en", "data": {"k": {"target": "t"}}})
    assert caught.value.args == ("source",)


def test_odd_unit_keys_and_repeated_sources():
    document = load({"source_locale": "en", "data": {"": {"source": "a"}, "b": {"source": "a"}}})
    assert list(document.data) == ["", "b"]


def test_units_keep_member_order():
    keys = [f"k{i}" for i in (3, 1, 2, 10)]
    document = load({"source_locale": "en", "data": {k: {"source": k} for k in keys}})
    assert list(document.data) == keys


BOM = b"\xef\xbb\xbf"


def test_bytes_loader_drops_one_byte_order_mark():
    assert load_movra_json_bytes(BOM + b'{"source_locale": "en"}').source_locale == "en"
    with pytest.raises(json.JSONDecodeError):
        load_movra_json_bytes(BOM + BOM + b'{"source_locale": "en"}')


@pytest.mark.parametrize(
    "data", [bytearray(b'{"source_locale": "en"}'), memoryview(b"{}"), '{"source_locale": "en"}']
)
def test_bytes_loader_requires_bytes(data):
    with pytest.raises(TypeError, match="bytes"):
        load_movra_json_bytes(data)


def test_bytes_loader_refuses_malformed_utf8():
    with pytest.raises(UnicodeDecodeError):
        load_movra_json_bytes(b'{"source_locale": "\xff"}')


def test_file_loader(tmp_path: Path):
    path = tmp_path / "doc.json"
    path.write_bytes(b'{"source_locale": "en", "data": {"k": {"source": "a\\r\\nb"}}}')
    for argument in (path, str(path)):
        assert load_movra_json(argument).data["k"].source == "a\r\nb"


def test_file_loader_keeps_byte_order_mark(tmp_path: Path):
    path = tmp_path / "bom.json"
    path.write_bytes(BOM + b'{"source_locale": "en"}')
    with pytest.raises(json.JSONDecodeError):
        load_movra_json(path)


@pytest.mark.parametrize(
    ("content", "error"),
    [
        pytest.param(b'{"source_locale": "\xc3"}', UnicodeDecodeError, id="malformed-utf8"),
        pytest.param(b'{"source_locale": "en",}', json.JSONDecodeError, id="bad-json"),
        pytest.param(b"", json.JSONDecodeError, id="empty-file"),
    ],
)
def test_file_loader_errors(tmp_path: Path, content, error):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(error):
        load_movra_json(path)


def test_file_loader_path_errors(tmp_path: Path):
    with pytest.raises(FileNotFoundError):
        load_movra_json(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        load_movra_json(42)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: native_json._parse_data({"source": ("a",)}), id="tuple-for-text"),
        pytest.param(lambda: native_json._optional_int(()), id="tuple-for-int"),
        pytest.param(lambda: native_json._parse_parts(()), id="tuple-for-parts"),
        pytest.param(lambda: native_json._parse_tag_map(set()), id="set-for-tag-map"),
        pytest.param(lambda: native_json._str_dict({"a": object()}), id="object-in-map"),
    ],
)
def test_conversions_refuse_non_json_values(call):
    with pytest.raises(TypeError):
        call()


def test_result_shares_nothing_with_input():
    raw = {"source_locale": "en", "data": {"k": {"source": "s", "extensions": {"a": "b"}}}}
    document = native_json._parse_base(raw)
    raw["data"]["k"]["extensions"]["a"] = "changed"
    assert document.data["k"].extensions == {"a": "b"}


def test_converting_leaves_the_callers_mapping_intact():
    units = {"a": {"source": "x"}, "b": {"source": "y", "status": "new"}}
    raw = {"source_locale": "en", "data": units}
    snapshot = json.loads(json.dumps(raw))
    document = native_json._parse_base(raw)
    assert raw == snapshot and raw["data"] is units
    assert list(document.data) == ["a", "b"]
    assert native_json._parse_base(raw) == document == load(snapshot)


@pytest.mark.parametrize(
    ("document", "member"),
    [
        pytest.param({"data": {}}, "source_locale", id="document-without-source-locale"),
        pytest.param(
            {"source_locale": "en", "data": {"k": {"target": "x"}}},
            "source",
            id="unit-without-source",
        ),
    ],
)
@pytest.mark.parametrize("road", ["whole", "streamed"])
def test_a_missing_member_is_named_with_the_file(tmp_path, document, member, road):
    path = tmp_path / "doc.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    with pytest.raises(ValueError) as caught:
        if road == "whole":
            parse.movra_json(str(path), progress=False)
        else:
            list(stream.movra_json(str(path)).items)
    assert str(caught.value) == f"{path}: Movra JSON input lacks the required member {member!r}"
    # Callers that caught the lookup's KeyError still do.
    assert isinstance(caught.value, KeyError)
