"""Native record readers: opening, draining in batches and closing."""

from __future__ import annotations

import gc
import re
from pathlib import Path
from typing import Any

import pytest

from movra import _movra_native as native
from movra.data.structure import Data
from movra.parsers.interchange import (
    iter_native_po_records,
    iter_native_records,
    native_backend_version,
    open_native_po_reader,
    open_native_reader,
)


class ScriptedReader:
    """A reader stand-in that serves scripted batches and records every call."""

    def __init__(self, batches: list[Any], close_result: Any = None) -> None:
        self.batches = list(batches)
        self.reads: list[tuple[Any, ...]] = []
        self.closes = 0
        self.close_result = close_result

    def read_batch(self, *args: Any) -> Any:
        self.reads.append(args)
        step = self.batches.pop(0) if self.batches else []
        if isinstance(step, BaseException):
            raise step
        return step

    def close(self) -> Any:
        self.closes += 1
        if isinstance(self.close_result, BaseException):
            raise self.close_result
        return self.close_result


class Recorder:
    def __init__(self, result: Any = None) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.result = result

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        return self.result


def raw_records(path: Path, fmt: str) -> list[Any]:
    reader = native.Reader(str(path), fmt)
    records = []
    while batch := reader.read_batch(256):
        records.extend(batch)
    reader.close()
    return records


@pytest.mark.parametrize("batch_size", [1, 2, 256])
@pytest.mark.parametrize("fixture", ["tmx_path", "xliff_path"])
def test_records_pass_through_unchanged(request, fixture, batch_size):
    path = request.getfixturevalue(fixture)
    fmt = "tmx" if fixture == "tmx_path" else "xliff"
    reader = open_native_reader(str(path), fmt)
    records = list(iter_native_records(reader, batch_size))
    assert records == raw_records(path, fmt)
    assert reader.closed


@pytest.mark.parametrize(
    ("batches", "batch_size", "expected", "reads"),
    [
        pytest.param([[]], 256, [], 1, id="no-units"),
        pytest.param([list(range(256)), []], 256, list(range(256)), 2, id="exactly-one-batch"),
        pytest.param([[1], [2, 3], []], 3, [1, 2, 3], 3, id="short-batches-go-on"),
    ],
)
def test_drained_until_the_empty_batch_then_closed(batches, batch_size, expected, reads):
    reader = ScriptedReader(batches)
    assert list(iter_native_records(reader, batch_size)) == expected
    assert reader.reads == [(batch_size,)] * reads
    assert reader.closes == 1


def test_default_batch_size_is_passed_positionally():
    reader = ScriptedReader([[("x",)], []])
    list(iter_native_records(reader))
    assert reader.reads == [(256,), (256,)]


def test_unpulled_sequence_touches_nothing():
    reader = ScriptedReader([[1]])
    sequence = iter_native_records(reader)
    del sequence
    gc.collect()
    assert reader.reads == [] and reader.closes == 0


@pytest.mark.parametrize("how", ["close", "discard"])
def test_consumer_leaving_early_closes_the_reader_at_once(how):
    reader = ScriptedReader([[1, 2, 3], [4], []])
    sequence = iter_native_records(reader, 3)
    assert next(sequence) == 1
    if how == "close":
        sequence.close()
    else:
        del sequence
        gc.collect()
    assert reader.closes == 1
    assert len(reader.reads) == 1


def test_closed_real_reader_is_released(tmx_path):
    reader = open_native_reader(str(tmx_path), "tmx")
    sequence = iter_native_records(reader, 1)
    assert next(sequence)[1] == "a"
    sequence.close()
    assert reader.closed
    assert list(sequence) == []


@pytest.mark.parametrize("batch_size", [0, -1])
def test_batch_size_below_one_fails_at_the_first_pull_with_the_reader_open(batch_size):
    reader = ScriptedReader([[1]])
    sequence = iter_native_records(reader, batch_size)
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        next(sequence)
    assert reader.reads == [] and reader.closes == 0


@pytest.mark.parametrize(
    ("batches", "close_result", "error", "message"),
    [
        pytest.param([[1, 2], OSError("disk")], None, OSError, "disk", id="second-read-fails"),
        pytest.param([(1, 2)], None, TypeError, "must return a list, not tuple", id="not-a-list"),
        pytest.param([[]], "done", TypeError, "close() must return None, not str", id="close-res"),
        pytest.param(
            [OSError("read")], RuntimeError("close"), RuntimeError, "close", id="close-error-wins"
        ),
    ],
)
def test_failures_close_the_reader_and_reach_the_consumer(batches, close_result, error, message):
    reader = ScriptedReader(batches, close_result)
    got = []
    with pytest.raises(error, match=re.escape(message)):
        for record in iter_native_records(reader, 2):
            got.append(record)
    assert got == ([1, 2] if batches[0] == [1, 2] else [])
    assert reader.closes == 1


def test_native_errors_close_the_real_reader(tmx_path):
    reader = open_native_reader(str(tmx_path), "tmx")
    with pytest.raises(ValueError, match="^batch_size must be between 1 and 16384$"):
        next(iter_native_records(reader, 16385))
    assert reader.closed


def test_reader_closed_by_its_owner_while_drained(tmx_path):
    reader = open_native_reader(str(tmx_path), "tmx")
    sequence = iter_native_records(reader, 1)
    next(sequence)
    reader.close()
    with pytest.raises(RuntimeError, match="^native interchange reader is closed$"):
        next(sequence)
    assert list(sequence) == []


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((Path("a.tmx"), "tmx"), id="path-object"),
        pytest.param(("a.tmx", b"tmx"), id="format-bytes"),
        pytest.param(("a.tmx", "tmx", 1), id="source-language"),
        pytest.param(("a.tmx", "tmx", None, ["de"]), id="target-language"),
        pytest.param(("a.tmx", "tmx", None, None, None), id="mode"),
    ],
)
def test_open_reader_argument_kinds(monkeypatch, args):
    opened = Recorder()
    monkeypatch.setattr(native, "Reader", opened)
    with pytest.raises(TypeError):
        open_native_reader(*args)
    assert opened.calls == []


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((Path("a.po"),), id="path-object"),
        pytest.param(("a.po", 1), id="source-locale"),
        pytest.param(("a.po", None, 1), id="target-locale"),
        pytest.param(("a.po", None, None, None), id="mode"),
    ],
)
def test_open_po_reader_argument_kinds(monkeypatch, args):
    opened = Recorder()
    monkeypatch.setattr(native, "PoReader", opened, raising=False)
    with pytest.raises(TypeError):
        open_native_po_reader(*args)
    assert opened.calls == []


@pytest.mark.parametrize("batch_size", ["2", 2.0, True, None])
@pytest.mark.parametrize("drain", [iter_native_records, iter_native_po_records])
def test_batch_size_must_be_an_integer(drain, batch_size):
    reader = ScriptedReader([[1]])
    with pytest.raises(TypeError, match="^batch_size must be int"):
        drain(reader, batch_size)
    assert reader.reads == []


def test_open_functions_pass_their_defaults_positionally(monkeypatch):
    reader, po_reader = Recorder("reader"), Recorder("po reader")
    monkeypatch.setattr(native, "Reader", reader)
    monkeypatch.setattr(native, "PoReader", po_reader, raising=False)
    assert open_native_reader("a.xlf", "xliff") == "reader"
    assert open_native_po_reader("a.po") == "po reader"
    open_native_reader("a.tmx", "tmx", "en", "de", "text")
    open_native_po_reader("a.po", "en", "de", "gettext")
    assert reader.calls == [
        (("a.xlf", "xliff", None, None, "full"), {}),
        (("a.tmx", "tmx", "en", "de", "text"), {}),
    ]
    assert po_reader.calls == [
        (("a.po", None, None, "auto"), {}),
        (("a.po", "en", "de", "gettext"), {}),
    ]


@pytest.mark.parametrize(
    ("args", "error"),
    [
        pytest.param(("missing.tmx", "tmx"), OSError, id="missing-file"),
        pytest.param((None, "po"), ValueError, id="format"),
        pytest.param((None, "tmx", None, None, "fast"), ValueError, id="mode"),
    ],
)
def test_native_constructor_errors_reach_the_caller(tmx_path, args, error):
    path = args[0] if args[0] is not None else str(tmx_path)
    with pytest.raises(error):
        open_native_reader(path, *args[1:])


def test_po_reader_needs_the_native_po_codec(monkeypatch):
    monkeypatch.delattr(native, "PoReader", raising=False)
    with pytest.raises(ImportError):
        open_native_po_reader("a.po")


def test_po_batches_are_delivered_as_they_come():
    pairs = [("u1", Data("One")), ("u2", Data("Two"))]
    reader = ScriptedReader([pairs[:1], pairs[1:], []])
    got = list(iter_native_po_records(reader, 1))
    assert got == pairs and got[0] is pairs[0]
    assert reader.closes == 1


def test_real_po_reader_round_trip(tmp_path):
    path = tmp_path / "a.po"
    path.write_text('msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "One"\nmsgstr "Eins"\n')
    reader = open_native_po_reader(str(path), "en", "de")
    items = list(iter_native_po_records(reader))
    assert [data.source for _, data in items] == ["One"]
    assert reader.closed


def test_backend_version(monkeypatch):
    assert native_backend_version() == native.backend_version()
    monkeypatch.setattr(native, "backend_version", Recorder(53))
    with pytest.raises(TypeError, match="^backend_version\\(\\) must return str, not int$"):
        native_backend_version()
