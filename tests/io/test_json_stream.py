import json
import re
from pathlib import Path

import pytest

from movra.data.structure import StreamingStructure
from movra.io import legacy_json_stream, load_movra_json
from movra.io.legacy_json_stream import (
    _iter_data,
    _iter_data_object,
    _JsonStreamReader,
    stream_movra_json,
)

HEADER_FIELDS = (
    "source_locale",
    "target_locale",
    "target_locales",
    "format_version",
    "export_origin",
    "export_timestamp",
    "source_language",
    "target_language",
    "target_languages",
    "extensions",
)


@pytest.fixture
def opened(monkeypatch):
    """Record every file the reader opens."""
    streams = []
    real_open = legacy_json_stream._open_document

    def tracking_open(path):
        stream = real_open(path)
        streams.append(stream)
        return stream

    monkeypatch.setattr(legacy_json_stream, "_open_document", tracking_open)
    return streams


@pytest.fixture
def write(tmp_path: Path):
    def write(text: str | bytes, name: str = "doc.json") -> Path:
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return path

    return write


def offset_error(call) -> tuple[str, int]:
    with pytest.raises(json.JSONDecodeError) as caught:
        call()
    found = re.fullmatch(r"(.*) at character offset (\d+)", caught.value.msg, re.S)
    assert found, caught.value.msg
    return found.group(1), int(found.group(2))


RICH = {
    "export_origin": "tool",
    "source_locale": "en",
    "target_locale": "fr",
    "data": {
        "a": {
            "source": "Hello <b>x</b>",
            "targets": {"de": {"text": "Hallo", "status": "reviewed", "meta": {"usage_count": 2}}},
            "tags": {
                "source_tag_map": {"1": {"id": "1", "type": "b.open", "position": "4"}},
                "source_parts": [{"value": "Hello "}, {"ref": "1"}],
            },
            "comments": [{"context": "c", "origin": {"system": "s"}}],
            "plural": {"variant": "one", "count": 1, "category": "one"},
            "status": "translated",
            "extensions": {"n": 1.50},
        },
        "b": {"source": "\u00e9\\u00e9\\n", "target": None, "previous_context": {"unit_id": "a"}},
        "c": {"source": "", "meta": {}, "targets": None},
    },
    "target_locales": ["fr", "de"],
    "extensions": {"input_format": "json"},
    "format_version": 3,
}


@pytest.mark.parametrize("chunk", [1, 5, 65536])
@pytest.mark.parametrize("indent", [None, 2])
def test_same_result_as_whole_loader(write, monkeypatch, chunk, indent):
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", chunk)
    path = write(json.dumps(RICH, indent=indent, ensure_ascii=False))
    loaded = load_movra_json(path)
    streamed = stream_movra_json(str(path))
    assert isinstance(streamed, StreamingStructure)
    for field in HEADER_FIELDS:
        assert getattr(streamed, field) == getattr(loaded, field), field
    assert list(streamed.items) == list(loaded.data.items())


def test_no_data_member_opens_file_once(write, opened):
    document = stream_movra_json(write('{"source_locale": "en", "target_locale": "fr"}'))
    assert document.target_locale == "fr"
    assert list(document.items) == []
    assert len(opened) == 1 and opened[0].closed


def test_empty_data_runs_second_pass(write, opened):
    document = stream_movra_json(write('{"source_locale": "en", "data": {}}'))
    assert len(opened) == 1
    assert list(document.items) == []
    assert len(opened) == 2 and all(stream.closed for stream in opened)


def test_items_are_lazy_and_once_only(write, opened):
    document = stream_movra_json(write(json.dumps(RICH)))
    assert len(opened) == 1 and opened[0].closed
    items = document.items
    assert len(opened) == 1
    assert [key for key, _ in items] == ["a", "b", "c"]
    assert list(items) == []


def test_last_data_member_is_streamed(write):
    text = (
        '{"data": {"x": {"source": "first"}}, "source_locale": "en",'
        ' "data": {"y": {"source": "second"}, "z": {"source": "third"}}}'
    )
    items = list(stream_movra_json(write(text)).items)
    assert [(key, data.source) for key, data in items] == [("y", "second"), ("z", "third")]


@pytest.mark.parametrize(
    ("text", "name"),
    [
        pytest.param('{"source_locale": "en", "data": []}', "list", id="array"),
        pytest.param('{"source_locale": "en", "data": "x"}', "str", id="text"),
        pytest.param('{"source_locale": "en", "data": null}', "NoneType", id="null"),
        pytest.param(
            '{"source_locale": "en", "data": {"x": {"source": "a"}}, "data": [1]}',
            "list",
            id="later-array-wins",
        ),
    ],
)
def test_non_object_data_fails_at_once(write, text, name):
    with pytest.raises(TypeError) as caught:
        stream_movra_json(write(text))
    assert str(caught.value) == f"Expected JSON object, got {name}"


def test_earlier_non_object_data_is_harmless(write):
    text = '{"source_locale": "en", "data": [1, 2], "data": {"k": {"source": "a"}}}'
    assert [key for key, _ in stream_movra_json(write(text)).items] == ["k"]


def test_non_object_unit_fails_on_its_pull(write):
    text = '{"source_locale": "en", "data": {"a": {"source": "x"}, "b": [1], "c": {"source": "z"}}}'
    items = stream_movra_json(write(text)).items
    assert next(items)[0] == "a"
    with pytest.raises(TypeError) as caught:
        next(items)
    assert str(caught.value) == "Expected JSON object, got list"
    assert list(items) == []


def test_unit_conversion_error_surfaces_on_pull(write, opened):
    text = '{"source_locale": "en", "data": {"a": {"source": "x"}, "b": {"status": "bogus"}}}'
    items = stream_movra_json(write(text)).items
    next(items)
    with pytest.raises(KeyError):
        next(items)
    assert opened[-1].closed


def test_repeated_unit_keys_yield_each_pair(write):
    text = '{"source_locale": "en", "data": {"k": {"source": "1"}, "k": {"source": "2"}}}'
    items = list(stream_movra_json(write(text)).items)
    assert [(key, data.source) for key, data in items] == [("k", "1"), ("k", "2")]


def test_header_rules(write):
    text = (
        '{"source_locale": "en", "unknown": {"deep": [1, {"x": null}]}, "source_locale": "de",'
        ' "format_version": null, "target_locales": ["fr", 2]}'
    )
    document = stream_movra_json(write(text))
    assert document.source_locale == "de"
    assert document.format_version == "None"
    assert document.target_locales == ("fr", "2")
    assert document.extensions == {}


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        pytest.param("{}", KeyError, "'source_locale'", id="empty-object"),
        pytest.param(
            '{"source_locale": "en", "target_locales": "fr"}',
            TypeError,
            "Expected JSON list, got str",
            id="header-rule",
        ),
    ],
)
def test_header_errors(write, text, error, message):
    with pytest.raises(error) as caught:
        stream_movra_json(write(text))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("text", "message", "at"),
    [
        pytest.param(
            '{"source_locale": "en"} x',
            "Extra data after the top-level JSON object",
            24,
            id="extra-data",
        ),
        pytest.param(
            '{"source_locale": "en" "data": {}}',
            "Expected ',' or '}' in top-level JSON object",
            24,
            id="top-separator",
        ),
        pytest.param(
            '{"source_locale": "en", "data": {"k": {"source": "\\q"}}}',
            "Invalid JSON escape",
            52,
            id="bad-escape-in-unit",
        ),
        pytest.param(
            '{"source_locale": "en", "other": [1 2]}',
            "Expected ',' or ']' in JSON array",
            37,
            id="syntax-in-unknown-member",
        ),
        pytest.param(
            '{"source_locale": "en", "data": {"k": {"source": NaN}}}',
            "Unexpected JSON character 'N'",
            49,
            id="nan-in-data",
        ),
        pytest.param(
            '{"source_locale": "en", "skip": NaN}',
            "Unexpected JSON character 'N'",
            32,
            id="nan-in-unknown-member",
        ),
        pytest.param('[{"source_locale": "en"}]', "Expected '{', got '['", 1, id="top-array"),
        pytest.param("", "Unexpected end of JSON input", 0, id="empty-file"),
        pytest.param(
            '{"source_locale": "en", 1: 2}',
            "Expected a JSON object member name",
            24,
            id="number-name",
        ),
        pytest.param(
            '{"source_locale": "en", "data": {"k": {"source": "a"}}',
            "Unexpected end of JSON input",
            54,
            id="cut-off",
        ),
    ],
)
def test_first_pass_syntax_errors(write, text, message, at):
    path = write(text)
    assert offset_error(lambda: stream_movra_json(path)) == (message, at)


@pytest.mark.parametrize(
    ("text", "token", "message"),
    [
        pytest.param(
            '{"source_locale": "en", "extensions": {"x": NaN}, "data": {"k": {"source": "a"}}}',
            "NaN",
            "Unexpected JSON character 'N'",
            id="nan-before-data",
        ),
        pytest.param(
            '{"source_locale": "en", "data": {"k": {"source": "a"}}, "export_origin": Infinity}',
            "Infinity",
            "Unexpected JSON character 'I'",
            id="infinity-after-data",
        ),
        pytest.param(
            '{"source_locale": "en", "target_locales": ["fr", -Infinity], "data": {}}',
            "Infinity",
            "Invalid JSON number",
            id="negative-infinity-in-list",
        ),
        pytest.param(
            '{"source_locale": "en", "data": [NaN], "data": {"k": {"source": "a"}}}',
            "NaN",
            "Unexpected JSON character 'N'",
            id="earlier-non-object-data",
        ),
        pytest.param(
            '{"format_version":\n NaN, "source_locale": "en", "data": {}}',
            "NaN",
            "Unexpected JSON character 'N'",
            id="nan-at-top",
        ),
    ],
)
@pytest.mark.parametrize("chunk", [3, 65536])
def test_non_finite_words_outside_units_fail_at_open(
    write, monkeypatch, chunk, text, token, message
):
    # Pulling the units skips these values, and skipping refuses the words.
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", chunk)
    path = write(text)
    assert offset_error(lambda: stream_movra_json(path)) == (message, text.index(token))


def test_huge_numbers_outside_units_pass_both_passes(write):
    text = '{"source_locale": "en", "extensions": {"x": 1e400}, "data": {"k": {"source": "a"}}}'
    document = stream_movra_json(write(text))
    assert [key for key, _ in document.items] == ["k"]


def test_loader_and_stream_differ_on_accepted_files(write):
    bom = write(b'\xef\xbb\xbf{"source_locale": "en", "data": {"k": {"source": "a"}}}', "bom")
    assert [key for key, _ in stream_movra_json(bom).items] == ["k"]
    with pytest.raises(json.JSONDecodeError):
        load_movra_json(bom)
    nbsp = write('{"source_locale": "en",\u00a0"data": {}}', "nbsp")
    assert list(stream_movra_json(nbsp).items) == []
    with pytest.raises(json.JSONDecodeError):
        load_movra_json(nbsp)
    nan = write('{"source_locale": "en", "data": {"k": {"source": NaN}}}', "nan")
    assert load_movra_json(nan).data["k"].source == "nan"
    with pytest.raises(json.JSONDecodeError):
        stream_movra_json(nan)


def test_offsets_do_not_count_byte_order_mark(write):
    path = write(b'\xef\xbb\xbf{"source_locale": "en"} x')
    assert offset_error(lambda: stream_movra_json(path)) == (
        "Extra data after the top-level JSON object",
        24,
    )


def test_decoder_refusal_inside_unit_surfaces_on_pull(write):
    # The first pass takes a no-break space between tokens; the decoder does not.
    text = '{"source_locale": "en", "data": {"a": {"source": "x"}, "b": {"source":\u00a0"y"}}}'
    items = stream_movra_json(write(text)).items
    assert next(items)[0] == "a"
    with pytest.raises(json.JSONDecodeError) as caught:
        next(items)
    assert caught.value.doc == '{"source":\u00a0"y"}'
    assert "at character offset" not in caught.value.msg


def test_oversized_unit_fails_on_pull(write, monkeypatch):
    monkeypatch.setattr(legacy_json_stream, "_MAX_CAPTURE_BYTES", 40)
    text = (
        '{"source_locale": "en", "data": {"a": {"source": "x"}, "b": {"source": "'
        + "y" * 60
        + '"}}}'
    )
    items = stream_movra_json(write(text)).items
    assert next(items)[0] == "a"
    message, _ = offset_error(lambda: next(items))
    assert message == "JSON value exceeds the 40-byte safety limit"


def test_error_after_last_unit_surfaces_on_following_pull(write, tmp_path):
    path = write('{"source_locale": "en", "data": {"k": {"source": "a"}}, "tail": 1}')
    items = stream_movra_json(path).items
    # Change the file between the passes: the second pass reads what is there now.
    path.write_text('{"source_locale": "en", "data": {"k": {"source": "b"}}, "tail": tru}')
    key, data = next(items)
    assert data.source == "b"
    message, _ = offset_error(lambda: next(items))
    assert message == "Invalid JSON literal; expected 'true'"


def test_bad_unit_separator_in_second_pass(write):
    path = write('{"source_locale": "en", "data": {"a": {"source": "x"}, "b": {"source": "y"}}}')
    items = stream_movra_json(path).items
    path.write_text('{"source_locale": "en", "data": {"a": {"source": "x"} "b": {"source": "y"}}}')
    next(items)
    assert offset_error(lambda: next(items)) == ("Expected ',' or '}' in JSON data object", 55)


def test_fewer_data_members_in_second_pass_yield_nothing(write):
    path = write('{"data": {}, "source_locale": "en", "data": {"k": {"source": "a"}}}')
    items = stream_movra_json(path).items
    path.write_text('{"source_locale": "en", "data": {"k": {"source": "a"}}}')
    assert list(items) == []


def test_closing_items_early_closes_file(write, opened):
    text = json.dumps(RICH)
    items = stream_movra_json(write(text)).items
    next(items)
    second_pass = opened[-1]
    assert not second_pass.closed
    items.close()
    assert second_pass.closed
    assert list(items) == []


def test_discarding_items_releases_file(write, opened):
    items = stream_movra_json(write(json.dumps(RICH))).items
    next(items)
    second_pass = opened[-1]
    del items
    assert second_pass.closed


def test_file_errors(tmp_path, write):
    with pytest.raises(FileNotFoundError):
        stream_movra_json(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        stream_movra_json(3.5)
    with pytest.raises(UnicodeDecodeError):
        stream_movra_json(write(b'{"source_locale": "\xff"}'))


def test_file_removed_between_passes(write):
    path = write(json.dumps(RICH))
    items = stream_movra_json(path).items
    path.unlink()
    with pytest.raises(FileNotFoundError):
        next(items)


@pytest.mark.parametrize("selected", ["1", 1.0, True])
def test_iter_data_requires_int_or_none(tmp_path, selected):
    with pytest.raises(TypeError, match="int or None"):
        _iter_data(tmp_path / "x.json", selected)


def test_iter_data_object():
    import io

    reader = _JsonStreamReader(io.StringIO(' {"k": {"source": "a"}} rest'))
    assert [key for key, _ in _iter_data_object(reader)] == ["k"]
    with pytest.raises(TypeError):
        _iter_data_object(io.StringIO("{}"))
