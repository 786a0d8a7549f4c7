import io
import json
import math
import re
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra.io import legacy_json_stream
from movra.io.legacy_json_stream import _JsonStreamReader

# Every scanner test runs with tiny chunks too, so that each token, escape and
# value straddles chunk boundaries somewhere.
CHUNK_SIZES = [1, 2, 3, 7, 65536]

ALL_SPACES = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())


@pytest.fixture(params=CHUNK_SIZES, ids=lambda n: f"chunk{n}")
def chunk(request, monkeypatch):
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", request.param)
    return request.param


def reader(text: str) -> _JsonStreamReader:
    return _JsonStreamReader(io.StringIO(text))


def offset(r: _JsonStreamReader) -> int:
    return r._buffer_start + r._position


def failure(action, text: str) -> tuple[str, int]:
    """Run `action` on a reader over `text`; return (message, offset) of its error."""
    with pytest.raises(json.JSONDecodeError) as caught:
        action(reader(text))
    found = re.fullmatch(r"(.*) at character offset (\d+)", caught.value.msg, re.S)
    assert found, caught.value.msg
    return found.group(1), int(found.group(2))


def test_empty_stream(chunk):
    r = reader("")
    assert r.peek() is None
    r.skip_whitespace()
    r.ensure_finished()
    assert failure(lambda r: r.take(), "") == ("Unexpected end of JSON input", 0)


def test_expect_reports_quoted_characters(chunk):
    assert failure(lambda r: r.expect(":"), "  ,") == ("Expected ':', got ','", 3)
    assert failure(lambda r: r.expect("'"), "x") == ("Expected \"'\", got 'x'", 1)
    assert failure(lambda r: r.expect(":"), " \x01") == ("Expected ':', got '\\x01'", 2)
    assert failure(lambda r: r.expect(":"), "   ") == ("Unexpected end of JSON input", 3)
    r = reader(" \n:x")
    r.expect(":")
    assert r.take() == "x"


@pytest.mark.parametrize(
    ("text", "name"),
    [('"a\\u0041"', "aA"), (' \t"k\\"ey" :', 'k"ey'), ('""', ""), ('"\\ud83d\\ude00"', "😀")],
)
def test_read_member_name(chunk, text, name):
    assert reader(text).read_member_name() == name


@pytest.mark.parametrize(("text", "at"), [("12", 0), ("  {", 2), ("", 0)])
def test_read_member_name_requires_a_string(chunk, text, at):
    assert failure(lambda r: r.read_member_name(), text) == (
        "Expected a JSON object member name",
        at,
    )


VALID_VALUES = [
    pytest.param('{"a": [1, 2.5e-3, -0, true, null, "\\u00e9\\n"]}', id="mixed-object"),
    pytest.param("[]", id="empty-array"),
    pytest.param("{}", id="empty-object"),
    pytest.param('{ "a" : { "b" : [ [ ] , { } ] } }', id="spaced-nesting"),
    pytest.param('"\\"\\\\\\/\\b\\f\\n\\r\\t"', id="all-simple-escapes"),
    pytest.param('"\\uABCD\\uabcd"', id="hex-both-cases"),
    pytest.param('"\\ud800"', id="lone-surrogate-escape"),
    pytest.param("-12.340E+10", id="number-full"),
    pytest.param("0", id="zero"),
    pytest.param("1e5", id="exponent-no-sign"),
    pytest.param("false", id="false"),
    pytest.param('"d\u00e9j\u00e0 \U0001f600"', id="non-ascii-string"),
    pytest.param("[1,\u00a02,\u30003]", id="unicode-whitespace-between-tokens"),
]


@pytest.mark.parametrize("text", VALID_VALUES)
def test_skip_value_accepts(chunk, text):
    r = reader(text + " ,rest")
    r.skip_value()
    assert offset(r) == len(text)
    r.expect(",")


@pytest.mark.parametrize(
    ("text", "value"),
    [
        pytest.param("1\u00b2", None, id="superscript-digit"),
        pytest.param("-3.1\u0663", None, id="arabic-indic-digit"),
        pytest.param("1e\u0663", None, id="exponent-other-digit"),
    ],
)
def test_skip_number_uses_unicode_digit_test(chunk, text, value):
    r = reader(text)
    r.skip_value()
    assert r.peek() is None


INVALID_SKIPS = [
    pytest.param("01", "Leading zero in JSON number", 1, id="leading-zero"),
    pytest.param("0\u00b2", "Leading zero in JSON number", 1, id="leading-zero-superscript"),
    pytest.param("1.", "Expected digit after JSON decimal point", 2, id="bare-point"),
    pytest.param("1.e5", "Expected digit after JSON decimal point", 2, id="point-then-exp"),
    pytest.param("1e", "Expected digit in JSON exponent", 2, id="bare-exponent"),
    pytest.param("1e+", "Expected digit in JSON exponent", 3, id="signed-bare-exponent"),
    pytest.param("-", "Invalid JSON number", 1, id="lone-minus"),
    pytest.param("-a", "Invalid JSON number", 1, id="minus-letter"),
    pytest.param("-\u0663", "Invalid JSON number", 1, id="minus-other-digit"),
    pytest.param("tru", "Unexpected end of JSON input", 3, id="cut-literal"),
    pytest.param("trux", "Invalid JSON literal; expected 'true'", 4, id="bad-true"),
    pytest.param("nul1", "Invalid JSON literal; expected 'null'", 4, id="bad-null"),
    pytest.param("fals", "Unexpected end of JSON input", 4, id="cut-false"),
    pytest.param("truex", "Invalid character after JSON value", 4, id="literal-run-on"),
    pytest.param("12a", "Invalid character after JSON value", 2, id="number-run-on"),
    pytest.param('"\\x"', "Invalid JSON escape", 3, id="bad-escape"),
    pytest.param('"\\u12g4"', "Invalid JSON unicode escape", 6, id="bad-unicode-escape"),
    pytest.param('"\\u12', "Unexpected end of JSON input", 5, id="cut-unicode-escape"),
    pytest.param('"\\', "Unexpected end of JSON input", 2, id="cut-escape"),
    pytest.param('"a\tb"', "Unescaped control character in JSON string", 3, id="raw-tab"),
    pytest.param('"abc', "Unterminated JSON string", 4, id="unterminated-string"),
    pytest.param("[1 2]", "Expected ',' or ']' in JSON array", 4, id="array-no-comma"),
    pytest.param("[1,]", "Unexpected JSON character ']'", 3, id="array-trailing-comma"),
    pytest.param('{"a" 1}', "Expected ':', got '1'", 6, id="object-no-colon"),
    pytest.param("{1: 2}", "Expected a JSON string", 2, id="number-member-name"),
    pytest.param('{"a": 1 "b": 2}', "Expected ',' or '}' in JSON object", 9, id="object-no-comma"),
    pytest.param('{"a": 1,}', "Expected a JSON string", 9, id="object-trailing-comma"),
    pytest.param('{"a": }', "Unexpected JSON character '}'", 6, id="object-no-value"),
    pytest.param("[", "Expected a JSON value", 1, id="open-array"),
    pytest.param('{"a": 1', "Unexpected end of JSON input", 7, id="open-object"),
    pytest.param("NaN", "Unexpected JSON character 'N'", 0, id="nan"),
    pytest.param("  ", "Expected a JSON value", 2, id="blank"),
    pytest.param("\u200b1", "Unexpected JSON character '\\u200b'", 0, id="zero-width-space"),
]


@pytest.mark.parametrize(("text", "message", "at"), INVALID_SKIPS)
def test_skip_value_rejects(chunk, text, message, at):
    assert failure(lambda r: r.skip_value(), text) == (message, at)


NESTED_INVALID_SKIPS = [
    pytest.param("[[1,]]", "Unexpected JSON character ']'", 4, id="inner-trailing-comma"),
    pytest.param('{"a": {"b": 1,}}', "Expected a JSON string", 15, id="inner-object-comma"),
    pytest.param("[[01]]", "Leading zero in JSON number", 3, id="inner-leading-zero"),
    pytest.param("[[1.]]", "Expected digit after JSON decimal point", 4, id="inner-point"),
    pytest.param("[[-]]", "Invalid JSON number", 3, id="inner-minus"),
    pytest.param("[[tru]]", "Invalid JSON literal; expected 'true'", 6, id="inner-literal"),
    pytest.param("[[NaN]]", "Unexpected JSON character 'N'", 2, id="inner-nan"),
    pytest.param("[[1 2]]", "Expected ',' or ']' in JSON array", 5, id="inner-no-comma"),
    pytest.param('[{"a" 1}]', "Expected ':', got '1'", 7, id="inner-no-colon"),
    pytest.param('[{"a":1 "b":2}]', "Expected ',' or '}' in JSON object", 9, id="inner-obj-comma"),
    pytest.param("[{1:2}]", "Expected a JSON string", 3, id="inner-number-name"),
    pytest.param('[["\\x"]]', "Invalid JSON escape", 5, id="inner-bad-escape"),
    pytest.param('[["a\tb"]]', "Unescaped control character in JSON string", 5, id="inner-tab"),
    pytest.param("[[1}]", "Expected ',' or ']' in JSON array", 4, id="inner-mismatch"),
    pytest.param("[[1]}", "Expected ',' or ']' in JSON array", 5, id="outer-mismatch"),
    pytest.param(
        '{"a": [true false]}', "Expected ',' or ']' in JSON array", 13, id="inner-literals"
    ),
    pytest.param("[[1\u00a0,2]]", None, None, id="nbsp-ok"),
]


@pytest.mark.parametrize(("text", "message", "at"), NESTED_INVALID_SKIPS)
def test_skip_value_checks_nested_values(chunk, text, message, at):
    if message is None:
        reader(text).skip_value()
    else:
        assert failure(lambda r: r.skip_value(), text) == (message, at)


def _nested(levels: int, inner: str = "") -> str:
    return "[" * levels + inner + "]" * levels


def test_skip_depth_rule(chunk):
    # Values may sit at depths 0 to 256: the 257th array may exist only when empty.
    reader(_nested(257)).skip_value()
    assert failure(lambda r: r.skip_value(), _nested(257, "1")) == (
        "JSON nesting exceeds the 256-level safety limit",
        257,
    )
    assert failure(lambda r: r.skip_value(257), " 1") == (
        "JSON nesting exceeds the 256-level safety limit",
        0,
    )
    reader("1").skip_value(256)
    deep_objects = '{"a":' * 257 + "{}" + "}" * 257
    assert failure(lambda r: r.skip_value(), deep_objects)[0].startswith("JSON nesting")


def test_capture_depth_rule(chunk):
    assert reader(_nested(256, "1")).read_value() == json.loads(_nested(256, "1"))
    assert failure(lambda r: r.read_raw_value(), _nested(257)) == (
        "JSON nesting exceeds the 256-level safety limit",
        257,
    )
    # Brackets inside strings do not count.
    text = '["' + "[" * 300 + '"]'
    assert reader(text).read_raw_value() == text


CAPTURES = [
    pytest.param('"a\\"b"', 'a"b', id="escaped-quote"),
    pytest.param('"\\\\"', "\\", id="escaped-backslash"),
    pytest.param(
        '{"k": "}\\"]", "l": [1, {"m": null}]}',
        {"k": '}"]', "l": [1, {"m": None}]},
        id="brackets-in-strings",
    ),
    pytest.param("12", 12, id="number-at-end"),
    pytest.param("-1.5e3", -1500.0, id="float"),
    pytest.param("true", True, id="true"),
    pytest.param('"\U0001f600\u00e9"', "\U0001f600\u00e9", id="non-ascii"),
    pytest.param("[]", [], id="empty"),
]


@pytest.mark.parametrize(("text", "value"), CAPTURES)
def test_capture_round_trip(chunk, text, value):
    assert reader("  " + text).read_raw_value() == text
    assert reader(" \n" + text).read_value() == value


@pytest.mark.parametrize(
    ("text", "raw", "rest"),
    [("12,", "12", ","), ("7 ]", "7", " "), ("1\u00a0}", "1", "\u00a0"), ("x}", "x", "}")],
)
def test_primitive_capture_stops_at_terminator(chunk, text, raw, rest):
    r = reader(text)
    assert r.read_raw_value() == raw
    assert r.peek() == rest


def test_capture_leaves_syntax_to_decoder(chunk):
    # Capturing only finds the end; the decoder judges the inside.
    assert reader('"a\tb"').read_raw_value() == '"a\tb"'
    with pytest.raises(json.JSONDecodeError) as caught:
        reader('"a\tb"').read_value()
    assert caught.value.msg == "Invalid control character at"
    assert caught.value.doc == '"a\tb"' and caught.value.pos == 2
    with pytest.raises(json.JSONDecodeError) as caught:
        reader("  12a").read_value()
    assert caught.value.doc == "12a" and caught.value.pos == 2
    assert "at character offset" not in caught.value.msg
    assert math.isnan(reader("NaN").read_value())
    with pytest.raises(json.JSONDecodeError):
        reader("[1,\u00a02]").read_value()


@pytest.mark.parametrize(
    ("text", "message", "at"),
    [
        pytest.param("[1}", "Mismatched JSON delimiter", 3, id="mismatch"),
        pytest.param("[1, 2", "Unterminated JSON value", 5, id="cut-array"),
        pytest.param('{"a": "}', "Unterminated JSON value", 8, id="cut-in-string"),
        pytest.param('"abc', "Unterminated JSON string", 4, id="cut-string"),
        pytest.param('"ab\\', "Unterminated JSON string", 4, id="cut-after-backslash"),
        pytest.param("", "Expected a JSON value", 0, id="nothing"),
    ],
)
def test_capture_errors(chunk, text, message, at):
    assert failure(lambda r: r.read_raw_value(), text) == (message, at)


def test_escape_split_at_real_chunk_boundary():
    # Backslash is the last character of the first 65536-character chunk.
    head = " " * 65534 + '"'
    assert len(head) + 1 == 65536
    text = head + '\\"tail"'
    r = reader(text)
    assert r.read_value() == '"tail'
    r = reader(text)
    r.skip_value()
    assert r.peek() is None
    number = " " * 65533 + "123.5e1"
    assert reader(number).read_value() == 1235.0


def test_offsets_are_absolute_line_and_column_are_per_chunk():
    text = " " * 65545 + "x"
    with pytest.raises(json.JSONDecodeError) as caught:
        reader(text).skip_value()
    assert caught.value.msg == "Unexpected JSON character 'x' at character offset 65545"
    assert caught.value.pos == 9 and caught.value.colno == 10 and caught.value.lineno == 1


def test_whitespace_is_the_host_unicode_class(chunk):
    r = reader(ALL_SPACES + "x")
    r.skip_whitespace()
    assert r.peek() == "x" and offset(r) == len(ALL_SPACES)
    for not_space in ["\u200b", "\ufeff", "\u180e"]:
        r = reader(not_space)
        r.skip_whitespace()
        assert r.peek() == not_space
    r = reader("1" + ALL_SPACES)
    r.skip_value()
    r.ensure_finished()


def test_ensure_finished(chunk):
    reader(" \n\u2003").ensure_finished()
    assert failure(lambda r: (r.skip_value(), r.ensure_finished()), "{} x") == (
        "Extra data after the top-level JSON object",
        3,
    )


def test_capture_limit():
    limit = legacy_json_stream._MAX_CAPTURE_BYTES
    exact = '"' + "a" * (limit - 2) + '"'
    assert len(reader(exact).read_raw_value()) == limit
    over = '"' + "a" * (limit - 1) + '"'
    message, at = failure(lambda r: r.read_raw_value(), over)
    assert message == "JSON value exceeds the 67108864-byte safety limit"
    assert at == limit + 1


def test_capture_limit_counts_utf8_bytes(monkeypatch):
    monkeypatch.setattr(legacy_json_stream, "_MAX_CAPTURE_BYTES", 10)
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", 4)
    assert reader('"\u00e9\u00e9\u00e9\u00e9"').read_raw_value() == '"\u00e9\u00e9\u00e9\u00e9"'
    message, _ = failure(lambda r: r.read_raw_value(), '"\u00e9\u00e9\u00e9\u00e9\u00e9"')
    assert message == "JSON value exceeds the 10-byte safety limit"
    message, _ = failure(lambda r: r.read_raw_value(), "[" + "1," * 5 + "1]")
    assert message.startswith("JSON value exceeds")
    message, _ = failure(lambda r: r.read_raw_value(), "12345678901")
    assert message.startswith("JSON value exceeds")


def test_skipping_holds_nothing(monkeypatch):
    monkeypatch.setattr(legacy_json_stream, "_READ_CHUNK_CHARS", 16)
    text = json.dumps({"k": ["x" * 1000] * 50})
    r = reader(text)
    r.skip_value()
    assert len(r._buffer) <= 16


class _BytesStream:
    def read(self, size):
        return b"{}"


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda r: r.expect(b":"), id="expect-bytes"),
        pytest.param(lambda r: r.skip_value("0"), id="depth-text"),
        pytest.param(lambda r: r.fail(1), id="message-int"),
        pytest.param(lambda r: r._skip_literal(None), id="literal-none"),
        pytest.param(lambda r: r._capture((), "x", 0), id="parts-tuple"),
        pytest.param(lambda r: r._capture([], b"x", 0), id="fragment-bytes"),
        pytest.param(lambda r: r._capture([], "x", "0"), id="size-text"),
        pytest.param(lambda r: r._skip_object(None), id="object-depth-none"),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call(reader("{}"))


def test_stream_must_give_text():
    with pytest.raises(TypeError):
        _JsonStreamReader(_BytesStream()).peek()


def test_stream_errors_pass_through():
    class Broken:
        def read(self, size):
            raise OSError("device gone")

    with pytest.raises(OSError, match="device gone"):
        _JsonStreamReader(Broken()).skip_value()


# -- properties --------------------------------------------------------------------------

_json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(), inner, max_size=4),
    max_leaves=20,
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    value=_json_values,
    ascii_only=st.booleans(),
    indent=st.sampled_from([None, 0, 2]),
    size=st.sampled_from(CHUNK_SIZES),
)
def test_valid_json_is_skipped_and_captured(value, ascii_only, indent, size):
    text = json.dumps(value, ensure_ascii=ascii_only, indent=indent)
    original = legacy_json_stream._READ_CHUNK_CHARS
    legacy_json_stream._READ_CHUNK_CHARS = size
    try:
        r = reader(text)
        r.skip_value()
        r.ensure_finished()
        assert reader(text).read_raw_value() == text
        assert reader(text).read_value() == value
    finally:
        legacy_json_stream._READ_CHUNK_CHARS = original


def _outcome(text: str, size: int, action) -> str:
    original = legacy_json_stream._READ_CHUNK_CHARS
    legacy_json_stream._READ_CHUNK_CHARS = size
    try:
        r = reader(text)
        action(r)
        return f"ok {offset(r)}"
    except json.JSONDecodeError as error:
        return error.msg
    finally:
        legacy_json_stream._READ_CHUNK_CHARS = original


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet='{}[]",:\\ \t\u00a0-+.eE0123456789\u00b2truefalsn\x01ux', max_size=40))
def test_outcome_does_not_depend_on_chunking(text):
    for action in (lambda r: r.skip_value(), lambda r: r.read_raw_value()):
        outcomes = {_outcome(text, size, action) for size in (1, 3, 65536)}
        assert len(outcomes) == 1, outcomes
        (outcome,) = outcomes
        if not outcome.startswith("ok"):
            at = int(outcome.rsplit(" ", 1)[1])
            assert 0 <= at <= len(text)


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet='{}[]",:\\ -.e0123456789truefalsn', max_size=30))
def test_skip_agrees_with_decoder_on_json_alphabet(text):
    # On JSON's own characters the skipper accepts exactly what the decoder accepts.
    try:
        json.loads(text)
        decoded = True
    except json.JSONDecodeError:
        decoded = False
    r = reader(text)
    try:
        r.skip_value()
        r.ensure_finished()
        skipped = True
    except json.JSONDecodeError:
        skipped = False
    assert skipped == decoded


@st.composite
def _mutated_json(draw):
    text = json.dumps(draw(_json_values), ensure_ascii=draw(st.booleans()))
    for _ in range(draw(st.integers(0, 2))):
        at = draw(st.integers(0, len(text)))
        edit = draw(st.sampled_from(["insert", "delete"]))
        if edit == "insert":
            text = (
                text[:at] + draw(st.sampled_from(list('{}[]",:\\ \u00a0\t0-.eu\x01x'))) + text[at:]
            )
        elif at < len(text):
            text = text[:at] + text[at + 1 :]
    return text


@settings(max_examples=400, deadline=None)
@given(_mutated_json())
def test_bulk_and_stepwise_scans_agree(text):
    # One-character chunks leave the bulk matches nothing to work on, so they run the
    # stepwise path; full chunks take the bulk path wherever it applies.
    for action in (lambda r: r.skip_value(), lambda r: r.read_raw_value()):
        assert _outcome(text, 1, action) == _outcome(text, 65536, action)


def _decoded_outcome(text: str, size: int) -> tuple:
    original = legacy_json_stream._READ_CHUNK_CHARS
    legacy_json_stream._READ_CHUNK_CHARS = size
    try:
        r = reader(text)
        value = r.read_value()
        return ("ok", repr(value), offset(r))
    except json.JSONDecodeError as error:
        if "at character offset" in error.msg:
            return ("scanner", error.msg)
        return ("decoder", error.msg, error.doc, error.pos)
    finally:
        legacy_json_stream._READ_CHUNK_CHARS = original


@settings(max_examples=400, deadline=None)
@given(_mutated_json())
def test_decoding_in_one_chunk_agrees_with_capturing(text):
    # Full chunks let a value that lies whole in the chunk be decoded in place;
    # one-character chunks always capture first. Value, end and error must agree.
    assert _decoded_outcome(text, 65536) == _decoded_outcome(text, 1)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("12a", id="number-into-letter"),
        pytest.param("nullx]", id="literal-into-letter"),
        pytest.param("01,", id="leading-zero"),
        pytest.param("1\u0663 ", id="number-into-other-digit"),
        pytest.param('1"x" ', id="number-into-quote"),
        pytest.param("-Infinity,", id="infinity"),
        pytest.param("NaN]", id="not-a-number"),
        pytest.param("7\u00a0", id="number-before-unicode-space"),
        pytest.param("[1,]", id="trailing-comma"),
        pytest.param('"a\tb"', id="raw-tab"),
        pytest.param('"\\ud800"', id="lone-surrogate-escape"),
        pytest.param('{"a": 1, "a": 2}', id="repeated-name"),
        pytest.param('["' + "[{" * 200 + '"]', id="brackets-in-string"),
        pytest.param("[" * 256 + "]" * 256, id="deepest-capture"),
        pytest.param("[" * 257 + "]" * 257, id="too-deep"),
        pytest.param("[" * 5000 + "]" * 5000, id="far-too-deep"),
        pytest.param('{"a": [1, 2}', id="mismatch"),
    ],
)
def test_decoding_in_one_chunk_hands_over_where_capturing_differs(text):
    assert _decoded_outcome(text, 65536) == _decoded_outcome(text, 1)


def test_far_too_deep_value_reports_the_nesting_limit():
    text = "[" * 5000 + "]" * 5000
    assert failure(lambda r: r.read_value(), text) == (
        "JSON nesting exceeds the 256-level safety limit",
        257,
    )


@pytest.mark.parametrize(
    "operation",
    [
        name
        for name, member in vars(_JsonStreamReader).items()
        if callable(member) and not name.startswith("__") or name == "__init__"
    ],
)
def test_operations_require_a_reader(operation):
    method = getattr(_JsonStreamReader, operation)
    arguments = {
        "__init__": (io.StringIO("1"),),
        "expect": (":",),
        "fail": ("x",),
        "_capture": ([], "x", 0),
        "_skip_object": (0,),
        "_skip_array": (0,),
        "_skip_literal": ("true",),
        "_skip_nested": (["]"], 0),
        "_skip_step": (0, ["]"], 0),
    }.get(operation, ())
    with pytest.raises(TypeError, match="a _JsonStreamReader is required, not object"):
        method(object(), *arguments)
