"""The string-leaf walk and the locale roots of JSON i18n files."""

from __future__ import annotations

import json
import re
from collections.abc import Iterator

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra.io import legacy_json_stream
from movra.io.legacy_json_stream import _PLAIN_AT_MEMBER, _JsonStreamReader
from movra.parsers.json_i18n import streaming
from movra.parsers.json_i18n.streaming import (
    LocaleRoot,
    inspect_locale_roots,
    iter_selected_root_leaves,
    iter_string_leaves,
)

CHUNK_SIZES = [1, 3, 65536]


@pytest.fixture(params=CHUNK_SIZES, ids=lambda n: f"chunk{n}")
def chunk(request, monkeypatch):
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", request.param)
    return request.param


@pytest.fixture
def write(tmp_path):
    def write(text: str, name: str = "en.json") -> str:
        path = tmp_path / name
        path.write_bytes(text.encode("utf-8"))
        return str(path)

    return write


def decode_error(caught: pytest.ExceptionInfo[json.JSONDecodeError]) -> tuple[str, int]:
    found = re.fullmatch(r"(.*) at character offset (\d+)", caught.value.msg, re.S)
    assert found, caught.value.msg
    return found.group(1), int(found.group(2))


def leaves_then_error(items: Iterator[object]) -> tuple[list[object], object]:
    """The items an iterator gives, then what it fails with (None when it ends)."""
    got: list[object] = []
    try:
        for item in items:
            got.append(item)
    except json.JSONDecodeError as error:
        found = re.fullmatch(r"(.*) at character offset (\d+)", error.msg, re.S)
        return got, (found.group(1), int(found.group(2))) if found else error.msg
    except (TypeError, UnicodeDecodeError) as error:
        return got, (type(error).__name__, str(error))
    return got, None


def no_fast_path(monkeypatch) -> None:
    def nothing(self):
        return [], _PLAIN_AT_MEMBER, ""

    monkeypatch.setattr(_JsonStreamReader, "_read_plain_members", nothing)


NESTED_256 = '{"a": ' * 255 + '{"k": "v"}' + "}" * 255
NESTED_257 = '{"a": ' * 256 + '{"k": "v"}' + "}" * 256


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param("{}", [], id="empty"),
        pytest.param(" \r\n {\n } \n", [], id="empty-with-space"),
        pytest.param(
            '{"a": {"b": "x"}, "e": "y"}', [(("a", "b"), "x"), (("e",), "y")], id="nested-then-flat"
        ),
        pytest.param(
            '{"n": 1, "t": true, "f": false, "z": null, "l": ["x", {"b": "y"}], "o": {}}',
            [],
            id="non-strings-skipped",
        ),
        pytest.param('{"a": "x", "a": "y"}', [(("a",), "x"), (("a",), "y")], id="repeated-name"),
        pytest.param('{"a.b": "x", "": "y"}', [(("a.b",), "x"), (("",), "y")], id="dot-and-empty"),
        pytest.param(
            '{"\\u00e9\\"\\n": "t\\u00e8\\\\xt"}',
            [(('é"\n',), "tè\\xt")],
            id="escaped-name-and-text",
        ),
        pytest.param('\ufeff{"a": "x"}', [(("a",), "x")], id="byte-order-mark"),
        pytest.param('{\u00a0"a"\u00a0:\u3000"x"\u2028}', [(("a",), "x")], id="unicode-spaces"),
        pytest.param(
            '{"a": {"b": {"c": "x"}, "d": "y"}, "e": {"f": "z"}}',
            [(("a", "b", "c"), "x"), (("a", "d"), "y"), (("e", "f"), "z")],
            id="depth-first",
        ),
        pytest.param(NESTED_256, [(("a",) * 255 + ("k",), "v")], id="256-levels"),
        pytest.param(
            '{"a": ' * 255 + '{"n": 1, "l": [], "k": "v"}' + "}" * 255,
            [(("a",) * 255 + ("k",), "v")],
            id="depth-255-number-and-empty-array",
        ),
    ],
)
def test_leaves(chunk, write, text, expected):
    assert list(iter_string_leaves(write(text))) == expected


ROOT_ERROR = ("TypeError", "Expected JSON object at translation root")


@pytest.mark.parametrize(
    ("text", "leaves", "error"),
    [
        pytest.param("", [], ROOT_ERROR, id="empty-file"),
        pytest.param(" \n ", [], ROOT_ERROR, id="whitespace-only"),
        pytest.param('["a"]', [], ROOT_ERROR, id="array"),
        pytest.param('"a"', [], ROOT_ERROR, id="string"),
        pytest.param("12", [], ROOT_ERROR, id="number"),
        pytest.param("null", [], ROOT_ERROR, id="literal"),
        pytest.param(
            NESTED_257,
            [],
            ("JSON nesting exceeds the 256-level safety limit", 6 * 256),
            id="257-levels-at-the-brace",
        ),
        pytest.param(
            '{"a": ' * 255 + '{"l": ["x"]}' + "}" * 255,
            [],
            ("JSON nesting exceeds the 256-level safety limit", 6 * 255 + 7),
            id="depth-255-array",
        ),
        pytest.param('{"a" "x"}', [], ("Expected ':', got '\"'", 6), id="missing-colon"),
        pytest.param(
            '{"a": "x" "b": "y"}',
            [(("a",), "x")],
            ("Expected ',' or '}' in JSON object", 11),
            id="missing-separator",
        ),
        pytest.param(
            '{"a": "x",}',
            [(("a",), "x")],
            ("Expected a JSON object member name", 10),
            id="trailing-comma",
        ),
        pytest.param(
            '{"a": "x"} z',
            [(("a",), "x")],
            ("Extra data after the top-level JSON object", 11),
            id="extra-data",
        ),
        pytest.param(
            '{\r\n"a": "x",\r\n"b": "y" z}',
            [(("a",), "x"), (("b",), "y")],
            ("Expected ',' or '}' in JSON object", 24),
            id="crlf-counts-two",
        ),
        pytest.param(
            '\ufeff{"a": "x"} z',
            [(("a",), "x")],
            ("Extra data after the top-level JSON object", 11),
            id="offset-after-byte-order-mark",
        ),
        pytest.param('{"a": "x', [], ("Unterminated JSON string", 8), id="unterminated"),
        pytest.param('{"a": ', [], ("Expected a JSON value", 6), id="value-due"),
        pytest.param('{"a": "x"', [(("a",), "x")], ("Unexpected end of JSON input", 9), id="end"),
        pytest.param('{"a": 01}', [], ("Leading zero in JSON number", 7), id="skipped-number"),
        pytest.param('{"a": x}', [], ("Unexpected JSON character 'x'", 6), id="bad-character"),
        pytest.param(
            '{1: "x"}', [], ("Expected a JSON object member name", 1), id="name-not-string"
        ),
    ],
)
def test_walk_errors(chunk, write, text, leaves, error):
    assert leaves_then_error(iter_string_leaves(write(text))) == (leaves, error)


def test_bytes_that_are_not_utf8(tmp_path):
    path = tmp_path / "en.json"
    path.write_bytes(b'{"a": "x", "b": "\xff"}')
    leaves = iter_string_leaves(str(path))
    with pytest.raises(UnicodeDecodeError):
        next(leaves)


def test_decoder_errors_keep_the_decoders_message(write):
    with pytest.raises(json.JSONDecodeError) as caught:
        list(iter_string_leaves(write('{"a": "x\\q"}')))
    assert caught.value.msg == "Invalid \\escape"


def test_walk_is_lazy_and_closes_its_file(tmp_path, write, monkeypatch):
    missing = iter_string_leaves(str(tmp_path / "missing.json"))
    with pytest.raises(FileNotFoundError):
        next(missing)
    with pytest.raises(TypeError, match="filepath must be str"):
        iter_string_leaves(tmp_path / "en.json")  # type: ignore[arg-type]

    opened = []
    real_open = streaming._open

    def recording_open(filepath):
        stream = real_open(filepath)
        opened.append(stream)
        return stream

    monkeypatch.setattr(streaming, "_open", recording_open)
    path = write('{"a": {"b": "x", "c": "y"}, "d": "z"}')
    leaves = iter_string_leaves(path)
    assert not opened
    assert next(leaves) == (("a", "b"), "x")
    assert not opened[0].closed
    leaves.close()
    assert opened[0].closed
    assert list(leaves) == []

    failing = iter_string_leaves(write('{"a": "x"} z', "bad.json"))
    with pytest.raises(json.JSONDecodeError):
        list(failing)
    assert opened[1].closed
    assert list(iter_string_leaves(path)) and opened[2].closed


def dict_leaves(value: dict, path: tuple[str, ...] = ()) -> Iterator[tuple[tuple[str, ...], str]]:
    for name, item in value.items():
        if isinstance(item, dict):
            yield from dict_leaves(item, (*path, name))
        elif isinstance(item, str):
            yield (*path, name), item


scalars = st.one_of(
    st.text(max_size=8),
    st.integers(),
    st.floats(allow_nan=False, allow_infinity=False),
    st.booleans(),
    st.none(),
)
documents = st.recursive(
    st.dictionaries(st.text(max_size=6), scalars, max_size=4),
    lambda inner: st.dictionaries(
        st.text(max_size=6), st.one_of(inner, scalars, st.lists(scalars, max_size=3)), max_size=4
    ),
    max_leaves=30,
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    document=documents,
    indent=st.sampled_from([None, 0, 2, "\t"]),
    ascii_only=st.booleans(),
    chunk_size=st.sampled_from([1, 5, 64, 65536]),
)
def test_walk_gives_the_dict_walks_leaves(
    tmp_path_factory, document, indent, ascii_only, chunk_size
):
    path = tmp_path_factory.mktemp("walk") / "doc.json"
    path.write_text(json.dumps(document, indent=indent, ensure_ascii=ascii_only), "utf-8")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", chunk_size)
        assert list(iter_string_leaves(str(path))) == list(dict_leaves(document))


# Texts the fast step reads (plain and escaped members in ASCII space) and texts it
# must hand back (other spaces, bad escapes, broken punctuation), cut and damaged.
FRAGMENTS = st.sampled_from(
    [
        '{"a": "x"}',
        '{"a":"x","b":"y"}',
        '{ "a" : { "b" : "x" } , "c" : "y" }',
        '{"\\u00e9": "\\"q\\"\\n", "k": "\\ud800"}',
        '{"a": "\\x"}',
        '{"a": "\\u12"}',
        '{"a":\u00a0"x"}',
        '{"a": "x" "b": "y"}',
        '{"a": "x",}',
        '{"a": "x\x01"}',
        '{"a": 1, "b": [1, "x"], "c": "y"}',
        '{"a": "x"} z',
        '{"\\ud83d\\ude00": "\\ud83d\\ude00\u2028", "\\ude00": "\\ud83d"}',
        '{"a":\ufeff"x", "\ufeff": "y\ufeff"}',
    ]
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    parts=st.lists(FRAGMENTS, min_size=1, max_size=3),
    cut=st.integers(min_value=0, max_value=200),
    damage=st.sampled_from(["", "}", ",", '"', ":", "\\", " ", "\ufeff"]),
    chunk_size=st.sampled_from([1, 2, 7, 65536]),
)
def test_fast_step_agrees_with_the_exact_operations(
    tmp_path_factory, parts, cut, damage, chunk_size
):
    # Nest the fragments so that plain members, groups and separators meet in every order.
    text = parts[0]
    for part in parts[1:]:
        text = part[:-1] + ', "n": ' + text + "}" if part.endswith("}") else text
    text = text[:cut] + damage + text[cut:]
    path = tmp_path_factory.mktemp("fast") / "doc.json"
    path.write_text(text, "utf-8")
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", chunk_size)
        fast = leaves_then_error(iter_string_leaves(str(path)))
        no_fast_path(patch)
        exact = leaves_then_error(iter_string_leaves(str(path)))
    assert fast == exact


# -- locale roots ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "roots"),
    [
        pytest.param(
            '{"en": {"a": "x"}, "de": {"a": "y"}}',
            [("en", "en", 1), ("de", "de", 1)],
            id="two-roots",
        ),
        pytest.param('{"en_us": {}}', [("en-US", "en_us", 1)], id="normalised-locale"),
        pytest.param('{"en": "x"}', [], id="string-member"),
        pytest.param("{}", [], id="empty"),
        pytest.param('{"greeting": {"a": "x"}}', [], id="no-language-names"),
        pytest.param('{"en": {"a": "x"}, "en": {"a": "y"}}', [("en", "en", 2)], id="repeated-name"),
        pytest.param('{"en": {"a": "x"}, "en": "y"}', [], id="last-occurrence-decides"),
        pytest.param('{"en": {}, "EN": {}}', [("en", "EN", 1)], id="same-locale-later-name"),
        pytest.param(
            '{"de": {}, "en": {}, "de": {}}',
            [("de", "de", 2), ("en", "en", 1)],
            id="order-of-first-appearance",
        ),
        pytest.param(
            '{"title": "x", "fr": {"a": "y"}, "n": [1]}', [("fr", "fr", 1)], id="others-skipped"
        ),
    ],
)
def test_inspect_locale_roots(chunk, write, text, roots):
    assert inspect_locale_roots(write(text)) == tuple(LocaleRoot(*root) for root in roots)


@pytest.mark.parametrize(
    ("text", "selections", "leaves", "error"),
    [
        pytest.param(
            '{"en": {"a": "x"}, "de": {"a": "y"}}',
            {("de", 1): "de"},
            [("de", ("a",), "y")],
            None,
            id="one-root",
        ),
        pytest.param(
            '{"en": {"a": "x"}, "en": {"a": "y"}}',
            {("en", 2): "en"},
            [("en", ("a",), "y")],
            None,
            id="second-occurrence",
        ),
        pytest.param(
            '{"en": {"a": "x"}, "en": {"a": "y"}}',
            {("en", 1): "en"},
            [("en", ("a",), "x")],
            None,
            id="first-occurrence",
        ),
        pytest.param(
            '{"en": {"a": {"b": "x"}}, "fr": {"a": "y"}}',
            {("en", 1): "en", ("fr", 1): "fr-FR"},
            [("en", ("a", "b"), "x"), ("fr-FR", ("a",), "y")],
            None,
            id="locale-as-given",
        ),
        pytest.param(
            '{"en": "x"}',
            {("en", 1): "en"},
            [],
            ("Selected locale root is not a JSON object", 7),
            id="root-not-an-object",
        ),
        pytest.param(
            '{"en": {"a": "x"}, "de": [1, }',
            {("xx", 1): "xx"},
            [],
            ("Unexpected JSON character '}'", 29),
            id="unselected-values-validated",
        ),
        pytest.param(
            '{"en": {"a": "x"}} z',
            {("en", 1): "en"},
            [("en", ("a",), "x")],
            ("Extra data after the top-level JSON object", 19),
            id="extra-data-after-leaves",
        ),
        pytest.param(
            '{"en": {"a": "x"} "de": {}}',
            {("en", 1): "en"},
            [("en", ("a",), "x")],
            ("Expected ',' or '}' in top-level JSON object", 19),
            id="missing-top-level-separator",
        ),
        pytest.param('[{"en": {}}]', {("en", 1): "en"}, [], ROOT_ERROR, id="root-is-an-array"),
    ],
)
def test_selected_root_leaves(chunk, write, text, selections, leaves, error):
    assert leaves_then_error(iter_selected_root_leaves(write(text), selections)) == (leaves, error)


@pytest.mark.parametrize(
    ("text", "error"),
    [
        pytest.param(
            '{"en": {"a": "x"}} z', ("Extra data after the top-level JSON object", 19), id="extra"
        ),
        pytest.param(
            '{"en": {"a": "x"} "de": {}}',
            ("Expected ',' or '}' in top-level JSON object", 19),
            id="separator",
        ),
    ],
)
def test_inspect_errors(write, text, error):
    with pytest.raises(json.JSONDecodeError) as caught:
        inspect_locale_roots(write(text))
    assert decode_error(caught) == error


def test_selection_is_read_at_the_first_pull(write):
    leaves = iter_selected_root_leaves(write('{"en": {"a": "x"}}'), {("en", "1"): "en"})  # type: ignore[dict-item]
    with pytest.raises(TypeError, match="selection key"):
        next(leaves)
