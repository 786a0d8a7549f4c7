import contextlib
import io
import json
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra import format_detection
from movra.format_detection import (
    _is_movra_json_stream,
    _JsonProbeError,
    _JsonTokenReader,
    _probe_movra_data,
    _skip_json_value,
)

UNIT = '{"source": "Hello"}'
LOCALE = '"source_locale": "en"'


def _doc(*members: str) -> str:
    return "{" + ", ".join(members) + "}"


def _nested(count: int) -> str:
    return "[" * count + "1" + "]" * count


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(_doc(LOCALE, f'"data": {{"u": {UNIT}}}'), True, id="locale-then-data"),
        pytest.param(_doc(f'"data": {{"u": {UNIT}}}', LOCALE), True, id="data-then-locale"),
        pytest.param(
            _doc('"a": [1, {"b": null}]', LOCALE, '"c": 2', f'"data": {{"u": {UNIT}}}', '"d": {}'),
            True,
            id="members-around",
        ),
        pytest.param(_doc(LOCALE, '"data": {}'), True, id="empty-data"),
        pytest.param(_doc('"data": {}', LOCALE), True, id="empty-data-first"),
        pytest.param(
            _doc(LOCALE, '"data": {"u": {"id": 1, "source": ""}}'), True, id="source-later"
        ),
        pytest.param("{}", False, id="empty-object"),
        pytest.param(f"[{UNIT}]", False, id="array"),
        pytest.param('"source_locale"', False, id="string"),
        pytest.param(_doc(f'"data": {{"u": {UNIT}}}'), False, id="no-locale"),
        pytest.param(_doc(LOCALE), False, id="no-data"),
        pytest.param(_doc('"source_locale": 1', '"data": {}'), False, id="locale-number"),
        pytest.param(_doc('"data": {}', '"source_locale": null'), False, id="locale-null-after"),
        pytest.param(_doc(LOCALE, '"data": []'), False, id="data-array"),
        pytest.param(_doc(LOCALE, '"data": {"u": "Hello"}'), False, id="unit-not-object"),
        pytest.param(_doc(LOCALE, '"data": {"u": {}}'), False, id="unit-empty"),
        pytest.param(_doc(LOCALE, '"data": {"u": {"target": "x"}}'), False, id="unit-no-source"),
        pytest.param(_doc(LOCALE, '"data": {"u": {"source": null}}'), False, id="source-null"),
        pytest.param(
            _doc(LOCALE, '"data": {"u": {"Source": "x"}}'), False, id="names-case-sensitive"
        ),
        pytest.param(
            _doc(LOCALE, f'"data": {{"u": {UNIT}, "v": 5, "w": [}}'),
            True,
            id="later-units-unread-after-locale",
        ),
        pytest.param(
            _doc(f'"data": {{"u": {UNIT}, "v": 5, "w": [1]}}', LOCALE),
            True,
            id="later-units-any-shape",
        ),
        pytest.param(
            _doc(f'"data": {{"u": {UNIT}, "v": [1,]}}', LOCALE),
            False,
            id="later-unit-malformed-when-data-first",
        ),
        pytest.param(
            _doc(LOCALE, '"data": {"u": {"source": "x", "source": 1}}'),
            True,
            id="first-source-decides-after-locale",
        ),
        pytest.param(
            _doc('"data": {"u": {"source": "x", "source": 1}}', LOCALE),
            False,
            id="last-source-decides-when-data-first",
        ),
        pytest.param('{"source_locale": "en", "data": {"u": {"source": "x"', True, id="truncated"),
        pytest.param('{"data": {"u": {"source": "x"', False, id="truncated-data-first"),
        pytest.param(
            _doc('"source_lo\\u0063ale": "en"', '"d\\u0061ta": {}'), True, id="escaped-names"
        ),
        pytest.param(
            _doc('"' + "k" * 300 + '": {"a": [1]}', LOCALE, '"data": {}'),
            True,
            id="long-name-skipped",
        ),
        pytest.param(
            '{\u00a0"source_locale"\u3000:\x0c"en",\u2028"data":\x1c{}\u0085}',
            True,
            id="unicode-whitespace",
        ),
        pytest.param('{"source_locale": "en",\ufeff"data": {}}', False, id="inner-bom"),
        pytest.param(_doc('"x": tru', '"y": 1.2.3', LOCALE, '"data": {}'), True, id="primitives"),
        pytest.param(
            _doc('"x": [-Infinity, 1e5]', LOCALE, '"data": {}'), True, id="minus-infinity"
        ),
        pytest.param(_doc('"x": [NaN]', LOCALE, '"data": {}'), False, id="nan"),
        pytest.param(_doc('"x": +1', LOCALE, '"data": {}'), False, id="plus-sign"),
        pytest.param(_doc('"x": True', LOCALE, '"data": {}'), False, id="capital-letter"),
        pytest.param(_doc(f'"x": {_nested(127)}', LOCALE, '"data": {}'), True, id="depth-127"),
        pytest.param(_doc(f'"x": {_nested(128)}', LOCALE, '"data": {}'), False, id="depth-128"),
        pytest.param(
            _doc(f'"data": {{"u": {UNIT}, "v": {_nested(126)}}}', LOCALE), True, id="unit-depth-126"
        ),
        pytest.param(
            _doc(f'"data": {{"u": {UNIT}, "v": {_nested(127)}}}', LOCALE),
            False,
            id="unit-depth-127",
        ),
        pytest.param(
            _doc('"x": [[], {"a": {}}, []]', LOCALE, '"data": {}'), True, id="empty-containers"
        ),
        pytest.param(_doc(f'"x": {_nested(5000)}', LOCALE, '"data": {}'), False, id="very-deep"),
        pytest.param(_doc('"x": "a\tb"', LOCALE, '"data": {}'), False, id="tab-in-short-string"),
        pytest.param(
            _doc('"x": "' + "a" * 300 + '\tb"', LOCALE, '"data": {}'),
            True,
            id="tab-in-long-string",
        ),
        pytest.param(
            _doc('"x": ["' + "a" * 300 + '\tb"]', LOCALE, '"data": {}'),
            True,
            id="tab-in-long-string-in-array",
        ),
        pytest.param(
            _doc('"x": "' + "a" * 253 + '\t"', LOCALE, '"data": {}'),
            False,
            id="tab-in-string-of-256-raw-characters",
        ),
        pytest.param(
            _doc('"x": "' + "a" * 254 + '\t"', LOCALE, '"data": {}'),
            True,
            id="tab-in-string-of-257-raw-characters",
        ),
        pytest.param(
            _doc(LOCALE, '"data": {"u": {"source": "\\x"}}'), False, id="bad-escape-in-source"
        ),
        pytest.param(
            _doc(f'"data": {{"u": {UNIT}, "v": {{"t": "{"x" * 200000}"}}}}', LOCALE),
            True,
            id="unit-larger-than-the-window",
        ),
        pytest.param(
            _doc(f'"data": {{"u": {UNIT}, "v": {{"t": ["{"x" * 200000}",]}}}}', LOCALE),
            False,
            id="malformed-unit-larger-than-the-window",
        ),
        pytest.param(
            _doc(
                '"data": {'
                + ", ".join(f'"u{i}": {{"source": "s{i}", "n": [{i}, null]}}' for i in range(5000))
                + "}",
                LOCALE,
            ),
            True,
            id="many-units",
        ),
        pytest.param(
            _doc(
                '"data": {'
                + ", ".join(f'"u{i}": {{"source": "s{i}"}}' for i in range(5000))
                + ', "bad": {"a" 1}}',
                LOCALE,
            ),
            False,
            id="many-units-last-malformed",
        ),
    ],
)
def test_native_shape(text, expected):
    assert _is_movra_json_stream(io.StringIO(text)) is expected


def _tokens_then_skip(text: str) -> None:
    reader = _JsonTokenReader(io.StringIO(text))
    _skip_json_value(reader, reader.next_token(), 1)


def _data(text: str) -> None:
    reader = _JsonTokenReader(io.StringIO(text))
    _probe_movra_data(reader, reader.next_token(), consume_all=True)


@pytest.mark.parametrize(
    ("probe", "text", "message"),
    [
        (_tokens_then_skip, "  ", "Unexpected end of JSON input"),
        (_tokens_then_skip, "+1", "Unexpected JSON character: '+'"),
        (_tokens_then_skip, "\x00", "Unexpected JSON character: '\\x00'"),
        (_tokens_then_skip, '"abc', "Unterminated JSON string"),
        (_tokens_then_skip, '"abc\\', "Unterminated JSON escape"),
        (_tokens_then_skip, '"\\u12', "Unterminated JSON unicode escape"),
        (_tokens_then_skip, '"a\tb"', "Invalid JSON string"),
        (_tokens_then_skip, '"\\x"', "Invalid JSON string"),
        (_tokens_then_skip, '{"a" 1}', "Expected JSON token ':'"),
        (_tokens_then_skip, "{1: 2}", "Expected a JSON object key"),
        (_tokens_then_skip, '{"a": 1,}', "Expected a JSON object key"),
        (_tokens_then_skip, '{"a": 1 "b": 2}', "Expected a JSON object separator"),
        (_tokens_then_skip, "[1 2]", "Expected a JSON array separator"),
        (_tokens_then_skip, "[1,]", "Expected a JSON value"),
        (_tokens_then_skip, ":", "Expected a JSON value"),
        (_tokens_then_skip, _nested(128), "JSON probe nesting limit exceeded"),
        (_data, "{1: {}}", "Expected a Movra unit identifier"),
        (_data, '{"a": {"source": "x"}, 5: {}}', "Expected a Movra unit identifier"),
        (_data, '{"a": {"source": "x"} "b": {}}', "Expected the end of the Movra data object"),
        (_data, '{"a": {1: 2}}', "Expected a Movra unit field"),
        (_data, '{"a": {"source": "x" "t": 1}}', "Expected a Movra unit field separator"),
    ],
)
def test_probe_errors(probe, text, message):
    with pytest.raises(_JsonProbeError) as caught:
        probe(text)
    assert str(caught.value) == message


class _BytesStream:
    def read(self, count: int) -> bytes:
        return b'{"data": {}}'


def test_stream_must_yield_text():
    with pytest.raises(TypeError):
        _is_movra_json_stream(_BytesStream())


class _FailingStream:
    def __init__(self, error: Exception) -> None:
        self._error = error

    def read(self, count: int) -> str:
        raise self._error


@pytest.mark.parametrize(
    "error",
    [OSError("gone"), UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")],
)
def test_stream_errors_mean_not_native(error):
    assert _is_movra_json_stream(_FailingStream(error)) is False


# The token walk and its bulk shortcuts (whitespace and string runs, skipped containers
# handed whole to the C decoder) must agree, whatever the chunk and window sizes.

# Pairs with one chunk size, bulk shortcuts on and off: a stream that fails at its n-th
# read fails at the same place within a pair.
_CONFIGURATIONS = [
    {},
    {"bulk": False},
    {"chunk": 1, "window": 64, "low_water": 16},
    {"chunk": 1, "bulk": False},
    {"chunk": 3, "window": 40, "low_water": 10},
    {"chunk": 3, "bulk": False},
    {"chunk": 7, "window": 700, "low_water": 300},
    {"chunk": 7, "bulk": False},
]


@contextlib.contextmanager
def _configured(chunk=8192, window=65536, low_water=16384, bulk=True):
    with contextlib.ExitStack() as stack:
        stack.enter_context(mock.patch.object(format_detection, "_JSON_PROBE_CHUNK_CHARS", chunk))
        stack.enter_context(mock.patch.object(format_detection, "_BULK_WINDOW_CHARS", window))
        stack.enter_context(mock.patch.object(format_detection, "_BULK_LOW_WATER_CHARS", low_water))
        if not bulk:
            stack.enter_context(
                mock.patch.object(_JsonTokenReader, "_skip_container", lambda self, depth: False)
            )
        yield


class _BreakingStream:
    """A text stream whose read number `fails_at` (from 1) fails, as a bad byte would."""

    def __init__(self, text: str, fails_at: int | None) -> None:
        self._stream = io.StringIO(text)
        self._reads = 0
        self._fails_at = fails_at

    def read(self, count: int) -> str:
        self._reads += 1
        if self._reads == self._fails_at:
            raise UnicodeDecodeError("utf-8", b"\xff", 0, 1, "invalid start byte")
        return self._stream.read(count)


def _verdicts(text: str, fails_at: int | None = None) -> list[bool]:
    verdicts = []
    for configuration in _CONFIGURATIONS:
        with _configured(**configuration):
            verdicts.append(_is_movra_json_stream(_BreakingStream(text, fails_at)))
    return verdicts


_scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=4)
    | st.text(st.sampled_from('ab"\\\t\u00e9'), min_size=250, max_size=262)
)
_values = st.recursive(
    _scalars,
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner, max_size=3)
    ),
    max_leaves=12,
)
_fields = st.dictionaries(st.sampled_from(["target", "x", "source"]), _values, max_size=3)


@st.composite
def _native_units(draw) -> dict:
    """A unit with a text source among other fields (itself possibly "source" again)."""
    fields = list(draw(_fields).items())
    fields.insert(draw(st.integers(0, len(fields))), ("source", draw(st.text(max_size=5))))
    return dict(fields)


_units = _values | _fields | _native_units()
_data_values = _values | st.dictionaries(st.text(max_size=5), _units, max_size=4)
_other_keys = st.text(max_size=6).filter(lambda key: key not in ("source_locale", "data"))


@st.composite
def _documents(draw) -> dict:
    members = draw(st.lists(st.tuples(_other_keys, _values), max_size=3, unique_by=lambda m: m[0]))
    locale = draw(st.text(max_size=3) | st.text(max_size=3) | _values)
    data = draw(_data_values | st.dictionaries(st.text(max_size=5), _native_units(), max_size=3))
    for name, value in (("source_locale", locale), ("data", data)):
        if draw(st.integers(0, 5)):
            members.insert(draw(st.integers(0, len(members))), (name, value))
    return dict(members)


def _expected(document: dict) -> bool:
    if not isinstance(document.get("source_locale"), str) or "data" not in document:
        return False
    data = document["data"]
    if not isinstance(data, dict):
        return False
    if not data:
        return True
    first = next(iter(data.values()))
    return isinstance(first, dict) and isinstance(first.get("source"), str)


def _serialise(document: dict, style: int) -> str:
    if style == 0:
        return json.dumps(document)
    if style == 1:
        return json.dumps(document, ensure_ascii=False, separators=(",", ":"))
    # Raw line feeds only come from indentation: swap some for other Unicode whitespace.
    return json.dumps(document, indent=1).replace("\n", "\n\u00a0\u3000")


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(_documents(), st.integers(0, 2))
def test_well_formed_documents(document, style):
    text = _serialise(document, style)
    assert _verdicts(text) == [_expected(document)] * len(_CONFIGURATIONS)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    _documents(),
    st.integers(0, 2),
    st.integers(0, 10**6),
    st.sampled_from(["truncate", "delete", "insert"]),
    st.sampled_from(list('{}[]:,"\\ x1-\u00a0\t')),
    st.none() | st.integers(1, 40),
)
def test_damaged_documents_agree(document, style, where, edit, character, fails_at):
    text = _serialise(document, style)
    at = where % (len(text) + 1)
    if edit == "truncate":
        text = text[:at]
    elif edit == "delete":
        text = text[:at] + text[at + 1 :]
    else:
        text = text[:at] + character + text[at:]
    verdicts = _verdicts(text, fails_at)
    if fails_at is None:
        assert verdicts == [verdicts[0]] * len(verdicts)
    else:
        assert verdicts[0::2] == verdicts[1::2]


class _ScriptedStream:
    """A text stream that returns its reads as scripted, then the end of input."""

    def __init__(self, reads: list) -> None:
        self._reads = list(reads)

    def read(self, count: int):
        return self._reads.pop(0) if self._reads else ""


def _outcome(reads: list):
    try:
        return _is_movra_json_stream(_ScriptedStream(reads))
    except TypeError:
        return TypeError


@pytest.mark.parametrize(
    ("reads", "expected"),
    [
        pytest.param(
            ['{"source_locale": "en", "x": [12', "", '3], "data": {}}'],
            False,
            id="end-of-input-splits-a-primitive",
        ),
        pytest.param(
            ['{"source_locale": "en", "x": ["ab', "", 'c"], "data": {}}'],
            False,
            id="end-of-input-inside-a-string",
        ),
        pytest.param(
            ['{"source_locale": "en", "x": [1', "", '], "data": {}}'],
            True,
            id="reads-go-on-after-an-empty-one",
        ),
        pytest.param(
            ['{"source_locale": "en", "x": [1], "data": {"u": {"source": "a"}}}', b"{}"],
            True,
            id="bytes-after-the-verdict-never-read",
        ),
        pytest.param(['{"source_locale": "en", "x": [1', b"]}"], TypeError, id="bytes-in-a-value"),
    ],
)
def test_bulk_window_keeps_the_walk_reads(reads, expected):
    # Read-ahead holds back the read that ends its window until the walk gets there.
    outcomes = []
    for configuration in _CONFIGURATIONS:
        with _configured(**configuration):
            outcomes.append(_outcome(reads))
    assert outcomes == [expected] * len(_CONFIGURATIONS)
