import asyncio
import json
import math
import threading
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movra.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.io import atomic, stream_json
from movra.io.stream_json import (
    DEFAULT_JSON_CONTEXT,
    MovraJsonContext,
    _encode_record,
    _normalize_context,
    _resolve_output_path,
    _tmx_mode,
    write_movra_json_stream,
)
from movra.parsers.tmx.models import TmxParseMode
from movra.types.content import TagSyntax
from tests.tmx._files import tu, write_tmx

C = MovraJsonContext
_WAIT = 10.0


def _leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.rglob("*.tmp"))


def _units_tmx(directory: Path, count: int, name: str = "units.tmx") -> str:
    body = "".join(
        tu(f"u{i}", ("en-US", f"source {i}"), ("de-DE", f"Ziel {i}")) for i in range(count)
    )
    return write_tmx(directory, body, name=name)


def _lines(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


# ---------------------------------------------------------------------------
# Context


@pytest.mark.parametrize(
    ("context", "expected"),
    [
        pytest.param(None, (C.SOURCE, C.TARGET), id="none-is-default"),
        pytest.param([], (), id="empty"),
        pytest.param("", (), id="empty-text"),
        pytest.param(["target", C.SOURCE], (C.TARGET, C.SOURCE), id="text-and-member"),
        pytest.param(("source", "source"), (C.SOURCE, C.SOURCE), id="repeats-kept"),
        pytest.param(iter(["meta", "status"]), (C.META, C.STATUS), id="one-shot-iterator"),
    ],
)
def test_normalize_context(context, expected):
    selected = _normalize_context(context)
    assert selected == expected and type(selected) is tuple
    assert all(type(key) is MovraJsonContext for key in selected)


@pytest.mark.parametrize(
    ("context", "error", "message"),
    [
        pytest.param(["SOURCE"], ValueError, "'SOURCE' is not a valid MovraJsonContext", id="case"),
        pytest.param("source", ValueError, "'s' is not a valid", id="text-alone"),
        pytest.param(
            ["source", 1],
            TypeError,
            "union[movra.io.stream_json.MovraJsonContext, str] object expected; got int",
            id="not-text",
        ),
        pytest.param(3, TypeError, "not iterable", id="not-iterable"),
    ],
)
def test_normalize_context_errors(context, error, message):
    with pytest.raises(error, match=message.replace("[", r"\[").replace("]", r"\]")):
        _normalize_context(context)


def test_enumeration_and_default():
    assert [m.value for m in MovraJsonContext] == [
        "source",
        "target",
        "plural",
        "tags",
        "meta",
        "status",
        "comments",
        "previous_context",
        "next_context",
        "extensions",
    ]
    assert DEFAULT_JSON_CONTEXT == (C.SOURCE, C.TARGET)
    assert str(C.NEXT_CONTEXT) == "next_context"


# ---------------------------------------------------------------------------
# Records


def _rich_unit() -> Data:
    return Data(
        "Hallo <b>Welt</b> öß",
        "Hello world",
        plural=Plural("one", 1, PluralCategory.ONE),
        tags=Tags(
            source_tag_map={"1": TieData("1", TieType.B_OPEN, {"class": "x"}, pair_id="p")},
            source_parts=[TextPart("Hallo "), CodePart("1")],
        ),
        meta=Meta(usage_count=2, max_length=40),
        status=TranslationStatus.TRANSLATED,
        comments=[Comment("note", origin=Origin(system="pm"))],
        previous_context=AdjacentContext("u0", "before"),
        extensions={"k": "v", 7: "seven", "nested": {"n": [1.5, math.nan]}, "obj": object},
    )


@pytest.mark.parametrize(
    ("unit", "context", "line"),
    [
        pytest.param(Data("a", "b"), None, '{"id":"u","source":"a","target":"b"}\n', id="default"),
        pytest.param(Data("a"), None, '{"id":"u","source":"a","target":null}\n', id="no-target"),
        # A streamed bilingual unit holds its translation under its locale only.
        pytest.param(
            Data("a", targets={"de": TargetData("b")}),
            None,
            '{"id":"u","source":"a","target":"b"}\n',
            id="only-locale-target",
        ),
        pytest.param(
            Data("a", targets={"de": TargetData("b")}),
            ["target"],
            '{"id":"u","target":"b"}\n',
            id="only-locale-target-map-route",
        ),
        pytest.param(
            Data("a", "c", targets={"de": TargetData("b")}),
            None,
            '{"id":"u","source":"a","target":"c"}\n',
            id="single-target-first",
        ),
        pytest.param(
            Data("a", targets={"de": TargetData("b"), "fr": TargetData("d")}),
            None,
            '{"id":"u","source":"a","target":null}\n',
            id="several-locales",
        ),
        pytest.param(
            Data("a", "b"),
            ["target", "source"],
            '{"id":"u","target":"b","source":"a"}\n',
            id="target-first",
        ),
        pytest.param(Data("a"), ["source", "source"], '{"id":"u","source":"a"}\n', id="twice"),
        pytest.param(Data("a"), [], '{"id":"u"}\n', id="empty-context"),
        pytest.param(Data("a"), ["status"], '{"id":"u","status":"unknown"}\n', id="status"),
        pytest.param(Data("a"), ["comments"], '{"id":"u","comments":[]}\n', id="no-comments"),
        pytest.param(
            Data("a"), ["plural", "tags"], '{"id":"u","plural":null,"tags":null}\n', id="nulls"
        ),
        pytest.param(
            Data('q"\\\n\x01'),
            None,
            '{"id":"u","source":"q\\"\\\\\\n\\u0001","target":null}\n',
            id="escapes",
        ),
        pytest.param(
            Data("ö ß ✓"), ["source"], '{"id":"u","source":"ö ß ✓"}\n', id="non-ascii-as-is"
        ),
        pytest.param(
            Data("a", extensions={1: "x", None: "y", "f": math.inf}),
            ["extensions"],
            '{"id":"u","extensions":{"1":"x","None":"y","f":Infinity}}\n',
            id="extension-keys-as-text",
        ),
    ],
)
def test_encode_record(unit, context, line):
    assert _encode_record("u", unit, _normalize_context(context)) == line


def test_encode_every_field():
    selected = tuple(MovraJsonContext)
    record = json.loads(_encode_record("id-1", _rich_unit(), selected))
    assert list(record) == ["id", *(key.value for key in selected)]
    assert record["plural"] == {"variant": "one", "count": 1, "category": "one", "extensions": {}}
    assert record["tags"]["source_tag_map"]["1"] == {
        "id": "1",
        "type": "b.open",
        "attributes": {"class": "x"},
        "attribute_data": "",
        "position": 0,
        "order": 0,
        "pair_id": "p",
        "original_name": None,
        "original_text": None,
    }
    assert record["tags"]["source_parts"] == [{"value": "Hallo "}, {"ref": "1"}]
    assert record["meta"]["usage_count"] == 2 and list(record["meta"])[-1] == "extensions"
    assert record["status"] == "translated"
    assert record["comments"] == [
        {
            "context": "note",
            "timestamp": None,
            "origin": {"system": "pm", "project": None, "creator_id": None, "extensions": {}},
            "context_key": None,
            "extensions": {},
        }
    ]
    assert record["previous_context"] == {
        "unit_id": "u0",
        "source": "before",
        "target": None,
        "extensions": {},
    }
    assert record["next_context"] is None
    extensions = record["extensions"]
    assert extensions["7"] == "seven" and extensions["obj"] == str(object)
    assert math.isnan(extensions["nested"]["n"][1])
    assert "Infinity" not in _encode_record("u", Data("a"), selected)


def test_record_map_with_a_key_json_cannot_write_fails():
    unit = Data("a", plural=Plural("one", extensions={(1, 2): "pair"}))
    with pytest.raises(TypeError):
        _encode_record("u", unit, (C.PLURAL,))


_TEXT = st.text(st.characters(exclude_categories=("Cs",)), max_size=40)


@settings(max_examples=200, deadline=None)
@given(unit_id=_TEXT, source=_TEXT, target=st.none() | _TEXT)
def test_default_route_matches_the_map_route(unit_id, source, target):
    unit = Data(source, target)
    concatenated = _encode_record(unit_id, unit, DEFAULT_JSON_CONTEXT)
    # A repeated field keeps one key: the same record, built through the map.
    mapped = _encode_record(unit_id, unit, (C.SOURCE, C.TARGET, C.SOURCE))
    assert concatenated == mapped
    assert json.loads(concatenated) == {"id": unit_id, "source": source, "target": target}


# ---------------------------------------------------------------------------
# Paths and parse modes


@pytest.mark.parametrize(
    ("input_path", "output", "expected"),
    [
        pytest.param("/data/app.de.tmx", "out", "out/app.de.jsonl", id="directory"),
        pytest.param("a.tmx", "result.json", "result.json", id="file-any-suffix"),
        pytest.param("a.tmx", "exports.final", "exports.final", id="dotted-name-is-a-file"),
        pytest.param("a.tmx", "x/.hidden", "x/.hidden/a.jsonl", id="leading-dot-no-suffix"),
        pytest.param("a.tmx", "trailing.", "trailing./a.jsonl", id="trailing-dot-no-suffix"),
        pytest.param(".profile", "out", "out/.profile.jsonl", id="stem-of-dot-name"),
        pytest.param("noext", "out", "out/noext.jsonl", id="input-without-suffix"),
    ],
)
def test_resolve_output_path(input_path, output, expected):
    assert _resolve_output_path(Path(input_path), Path(output)) == Path(expected)


@pytest.mark.parametrize(
    ("context", "mode"),
    [
        pytest.param(None, TmxParseMode.TEXT, id="default"),
        pytest.param([], TmxParseMode.TEXT, id="empty"),
        pytest.param(["source", "target", "status"], TmxParseMode.TEXT_WITH_STATUS, id="status"),
        pytest.param(["status", "meta"], TmxParseMode.FULL, id="meta"),
        pytest.param(["next_context"], TmxParseMode.FULL, id="context"),
    ],
)
def test_tmx_mode(context, mode):
    assert _tmx_mode(_normalize_context(context)) is mode


# ---------------------------------------------------------------------------
# Driver


class _Spy:
    """Records the batch sizes of the writes, optionally holding one write."""

    def __init__(self, monkeypatch, hold_at: int | None = None):
        self.sizes: list[int] = []
        self.hold_at = hold_at
        self.started = threading.Event()
        self.release = threading.Event()
        self.finished = threading.Event()
        real = stream_json._write_batch

        def write(stream, lines):
            self.sizes.append(len(lines))
            if len(self.sizes) == self.hold_at:
                self.started.set()
                assert self.release.wait(_WAIT)
            real(stream, lines)
            if len(self.sizes) == self.hold_at:
                self.finished.set()

        monkeypatch.setattr(stream_json, "_write_batch", write)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("count", "sizes"),
    [
        pytest.param(0, [], id="no-units"),
        pytest.param(256, [256], id="one-batch"),
        pytest.param(257, [256, 1], id="batch-and-one"),
    ],
)
async def test_tmx_to_lines_in_batches(tmp_path, monkeypatch, count, sizes):
    spy = _Spy(monkeypatch)
    source = _units_tmx(tmp_path, count)
    written = await write_movra_json_stream(source, str(tmp_path / "out"), target_language="de-DE")
    assert written == tmp_path / "out" / "units.jsonl" and isinstance(written, Path)
    assert spy.sizes == sizes
    lines = _lines(written)
    assert len(lines) == count
    if count:
        assert lines[0] == {"id": "u0", "source": "source 0", "target": "Ziel 0"}
        assert lines[-1]["id"] == f"u{count - 1}"
    assert written.read_bytes().count(b"\n") == count
    assert _leftovers(tmp_path) == []


@pytest.mark.asyncio
async def test_tmx_languages_and_context(tmp_path):
    body = tu("a", ("en-US", "one"), ("de-DE", "eins"), ("fr-FR", "un"))
    source = write_tmx(tmp_path, body)
    written = await write_movra_json_stream(
        Path(source),
        tmp_path / "r.jsonl",
        ["target", "status"],
        target_language="fr-FR",
    )
    assert written == tmp_path / "r.jsonl"
    assert _lines(written) == [{"id": "a", "target": "un", "status": "unknown"}]


@pytest.mark.asyncio
async def test_tmx_without_a_target_language_writes_the_translation(tmp_path):
    body = tu("a", ("en-US", "one"), ("fr-FR", "un")) + tu("b", ("en-US", "two"))
    written = await write_movra_json_stream(write_tmx(tmp_path, body), tmp_path / "r.jsonl")
    assert _lines(written) == [
        {"id": "a", "source": "one", "target": "un"},
        {"id": "b", "source": "two", "target": None},
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        pytest.param({"include_tags": 1}, "bool object expected; got int", id="flag-int"),
        pytest.param(
            {"tag_syntax": "native"},
            "movra.types.content.TagSyntax object expected; got str",
            id="syntax-text",
        ),
        pytest.param(
            {"unsupported_tags": TagSyntax.NATIVE},
            "movra.types.content.UnsupportedTagPolicy object expected; "
            "got movra.types.content.TagSyntax",
            id="policy-other-enum",
        ),
        pytest.param({"source_language": 1}, "str or None object expected; got int", id="lang"),
        pytest.param(
            {"inline_placeholders": None}, "bool object expected; got None", id="flag-none"
        ),
    ],
)
async def test_argument_types(tmp_path, keywords, message):
    with pytest.raises(TypeError, match=message):
        await write_movra_json_stream(tmp_path / "missing.tmx", tmp_path / "out", **keywords)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("name", "content", "context", "error", "message"),
    [
        pytest.param("a.tmx", None, ["SOURCE"], ValueError, "SOURCE", id="bad-context-first"),
        pytest.param("a.tmx", None, "source", ValueError, "'s'", id="context-text-alone"),
        pytest.param(
            "a.dat",
            "plain words",
            None,
            ValueError,
            "Could not detect input format for file: ",
            id="undetected",
        ),
    ],
)
async def test_failures_before_any_output(tmp_path, name, content, context, error, message):
    source = tmp_path / name
    if content is not None:
        source.write_text(content)
    out = tmp_path / "out" / "deep"
    with pytest.raises(error, match=message):
        await write_movra_json_stream(source, out, context)
    assert not (tmp_path / "out").exists()


@pytest.mark.asyncio
async def test_output_that_is_a_file_without_suffix(tmp_path):
    source = _units_tmx(tmp_path, 3)
    blocker = tmp_path / "out"
    blocker.write_text("keep")
    with pytest.raises(OSError):
        await write_movra_json_stream(source, blocker)
    assert blocker.read_text() == "keep" and _leftovers(tmp_path) == []


class _Units:
    """A unit stream of ``good`` units, then ``tail`` (an exception or a bad item)."""

    def __init__(self, good: int, tail: object):
        self.good = good
        self.tail = tail
        self.sent = 0
        self.closed = 0

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.sent < self.good:
            self.sent += 1
            return f"u{self.sent}", Data(f"s{self.sent}")
        if isinstance(self.tail, BaseException):
            raise self.tail
        if self.tail is None:
            raise StopAsyncIteration
        self.sent += 1
        return self.tail

    async def aclose(self):
        self.closed += 1


def _use_units(monkeypatch, units: _Units) -> None:
    monkeypatch.setattr(stream_json, "_stream_units", lambda *args: units)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("tail", "error", "message"),
    [
        pytest.param(OSError("disk gone"), OSError, "disk gone", id="reader-error"),
        pytest.param(("u", "not data"), TypeError, r"got \(str, str\)", id="unit-not-data"),
        pytest.param((1, Data("x")), TypeError, r"got \(int, ", id="id-not-text"),
        pytest.param(["u", Data("x")], TypeError, "got list", id="not-a-tuple"),
    ],
)
async def test_failure_mid_stream_leaves_no_file(tmp_path, monkeypatch, tail, error, message):
    spy = _Spy(monkeypatch)
    source = _units_tmx(tmp_path, 1)
    target = tmp_path / "keep.jsonl"
    target.write_text("previous\n")
    units = _Units(600, tail)
    _use_units(monkeypatch, units)
    with pytest.raises(error, match=message):
        await write_movra_json_stream(source, target)
    assert spy.sizes == [256, 256]
    assert units.closed == 1
    assert target.read_text() == "previous\n" and _leftovers(tmp_path) == []


@pytest.mark.asyncio
async def test_aclose_error_takes_the_place_of_the_error(tmp_path, monkeypatch):
    units = _Units(3, OSError("read"))

    async def aclose():
        raise RuntimeError("close")

    units.aclose = aclose
    _use_units(monkeypatch, units)
    with pytest.raises(RuntimeError, match="close"):
        await write_movra_json_stream(_units_tmx(tmp_path, 1), tmp_path / "o.jsonl")
    assert not (tmp_path / "o.jsonl").exists()


@pytest.mark.asyncio
async def test_stream_without_aclose(tmp_path, monkeypatch):
    async def units():
        yield "a", Data("x")

    generator = units()
    monkeypatch.setattr(stream_json, "_stream_units", lambda *args: _NoClose(generator))
    written = await write_movra_json_stream(_units_tmx(tmp_path, 1), tmp_path / "o.jsonl")
    assert _lines(written) == [{"id": "a", "source": "x", "target": None}]


class _NoClose:
    def __init__(self, inner):
        self._inner = inner

    def __aiter__(self):
        return self

    def __anext__(self):
        return self._inner.__anext__()


@pytest.mark.asyncio
async def test_cancel_during_a_batch_write(tmp_path, monkeypatch):
    spy = _Spy(monkeypatch, hold_at=2)
    source = _units_tmx(tmp_path, 700)
    target = tmp_path / "out.jsonl"
    task = asyncio.create_task(write_movra_json_stream(source, target))
    assert await asyncio.to_thread(spy.started.wait, _WAIT)
    task.cancel()
    await asyncio.sleep(0.05)
    # The batch being written holds the cancellation back until it is done.
    assert not task.done()
    spy.release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert spy.finished.is_set()
    assert spy.sizes == [256, 256]
    assert not target.exists() and _leftovers(tmp_path) == []


@pytest.mark.asyncio
async def test_cancel_during_the_commit_publishes_nothing(tmp_path, monkeypatch):
    started = threading.Event()
    release = threading.Event()
    real_fsync = atomic.os.fsync

    def slow_fsync(descriptor):
        started.set()
        assert release.wait(_WAIT)
        real_fsync(descriptor)

    monkeypatch.setattr(atomic.os, "fsync", slow_fsync)
    target = tmp_path / "out.jsonl"
    task = asyncio.create_task(write_movra_json_stream(_units_tmx(tmp_path, 5), target))
    assert await asyncio.to_thread(started.wait, _WAIT)
    # The loop stays free while the file is synced.
    await asyncio.sleep(0)
    task.cancel()
    await asyncio.sleep(0.05)
    assert not task.done()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not target.exists() and _leftovers(tmp_path) == []


@pytest.mark.asyncio
async def test_other_formats_through_the_import_pipeline(tmp_path):
    from tests.xliff._files import write, xliff12

    body = '<trans-unit id="t1"><source>Hi</source><target>Hallo</target></trans-unit>'
    source = write(
        tmp_path, xliff12(body, file_attrs='original="a" source-language="en" target-language="de"')
    )
    # The languages select nothing outside TMX.
    written = await write_movra_json_stream(source, tmp_path, source_language="xx")
    assert written == tmp_path / "doc.jsonl"
    [record] = _lines(written)
    assert record == {"id": "t1", "source": "Hi", "target": "Hallo"}
