"""The read, stream and convert entry points over real TMX and XLIFF files."""

from __future__ import annotations

import asyncio
import gc
import importlib.util
import inspect
import json
import threading
import warnings
from pathlib import Path

import pytest

import movra.parse
import movra.parse.async_
import movra.quick_parse
import movra.quick_parse.async_
import movra.stream
import movra.stream.async_
from movra.data.structure import BaseStructure, ConversionStats, Data
from tests.tmx._files import tu, write_tmx

parse = movra.parse
stream = movra.stream
parse_async = movra.parse.async_
stream_async = movra.stream.async_
quick = movra.quick_parse
quick_async = movra.quick_parse.async_

_WAIT = 10.0


def _tmx(directory: Path, count: int, name: str = "a.tmx", target: bool = True) -> Path:
    body = "".join(
        tu(f"u{i}", ("en-US", f"source {i}"), *((("de-DE", f"Ziel {i}"),) if target else ()))
        for i in range(count)
    )
    return Path(write_tmx(directory, body, name=name))


def _leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.rglob("*.tmp"))


def _records(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


# ---------------------------------------------------------------------------
# JSON Lines


@pytest.mark.parametrize(
    ("output", "written"),
    [
        pytest.param("out", "out/a.jsonl", id="directory"),
        pytest.param("b.jsonl", "b.jsonl", id="file"),
    ],
)
@pytest.mark.parametrize("as_path", [False, True], ids=["text", "path-object"])
def test_write_jsonl_path_rule(tmp_path, output, written, as_path):
    source = _tmx(tmp_path, 3)
    target = tmp_path / output
    result = stream.write_jsonl(
        source if as_path else str(source), target if as_path else str(target)
    )
    assert result == tmp_path / written
    assert [r["id"] for r in _records(result)] == ["u0", "u1", "u2"]
    assert list(_records(result)[0]) == ["id", "source", "target"]


@pytest.mark.asyncio
async def test_async_write_jsonl_with_a_context(tmp_path):
    source = _tmx(tmp_path, 2)
    coroutine = stream_async.write_jsonl(source, tmp_path / "out", ["status", "source"])
    assert not (tmp_path / "out").exists()
    result = await coroutine
    assert result == tmp_path / "out" / "a.jsonl"
    assert _records(result)[1] == {"id": "u1", "status": "unknown", "source": "source 1"}
    assert await stream_async.write_jsonl(source, tmp_path / "d.jsonl") == tmp_path / "d.jsonl"


@pytest.mark.parametrize("convert", [quick.tmx_to_json, quick_async.tmx_to_json])
def test_tmx_to_json_languages(tmp_path, convert):
    body = tu("x", ("en-US", "one"), ("de-DE", "eins"), ("fr-FR", "un"))
    source = Path(write_tmx(tmp_path, body, name="m.tmx"))
    call = convert(source, tmp_path / "out", target_language="fr-FR")
    result = asyncio.run(call) if inspect.iscoroutine(call) else call
    assert result == tmp_path / "out" / "m.jsonl"
    assert _records(result) == [{"id": "x", "source": "one", "target": "un"}]


def _refused(call, *args) -> BaseException:
    try:
        call(*args)
    except RuntimeError as error:
        return error
    raise AssertionError("the call ran inside the event loop")


@pytest.mark.asyncio
@pytest.mark.parametrize("call", [stream.write_jsonl, quick.tmx_to_json])
async def test_blocking_jsonl_inside_a_running_loop(tmp_path, call):
    source = _tmx(tmp_path, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        error = _refused(call, source, tmp_path / "out")
        assert "running event loop" in str(error)
        del error
        gc.collect()
    assert not [w for w in caught if "never awaited" in str(w.message)]
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------------------
# Parse, stream and the bridges


def test_file_reads_as_the_format_entry_point(tmp_path):
    source = str(_tmx(tmp_path, 4))
    document = parse.file(source)
    assert type(document) is BaseStructure
    assert document == parse.tmx(source)
    assert list(document.data) == ["u0", "u1", "u2", "u3"]


@pytest.mark.asyncio
async def test_xliff_through_every_shape(tmp_path):
    from tests.xliff._files import write, xliff12

    body = "".join(
        f'<trans-unit id="t{i}"><source>Hi {i}</source><target>Hallo {i}</target></trans-unit>'
        for i in range(3)
    )
    source = write(tmp_path, xliff12(body))
    document = parse.xliff(source)
    assert parse.file(source) == document
    assert [unit.target for unit in document.data.values()] == ["Hallo 0", "Hallo 1", "Hallo 2"]
    streamed = stream.xliff(source)
    assert [key for key, _ in streamed.items] == list(document.data)
    assert [key async for key, _ in parse_async.xliff(source)] == list(document.data)
    written = await stream_async.write_jsonl(source, tmp_path / "out")
    assert [r["source"] for r in _records(written)] == ["Hi 0", "Hi 1", "Hi 2"]


def test_files_with_path_objects(tmp_path):
    first = _tmx(tmp_path, 2, "one.tmx")
    second = _tmx(tmp_path, 3, "two.tmx")
    documents = parse.files([first, str(second)])
    assert [len(d.data) for d in documents] == [2, 3]
    assert documents[0] == parse.tmx(str(first))


def test_stream_items_are_read_as_pulled(tmp_path):
    document = stream.tmx(str(_tmx(tmp_path, 3)), target_language="de-DE")
    items = iter(document.items)
    unit_id, unit = next(items)
    assert unit_id == "u0" and unit.target == "Ziel 0"
    assert [key for key, _ in items] == ["u1", "u2"]


@pytest.mark.asyncio
async def test_bridges(tmp_path):
    source = str(_tmx(tmp_path, 5))
    bridge = parse_async.tmx(source)
    assert not inspect.isawaitable(bridge)
    pairs = [pair async for pair in bridge]
    assert [key for key, _ in pairs] == ["u0", "u1", "u2", "u3", "u4"]
    assert all(type(unit) is Data for _, unit in pairs)
    async with stream_async.file(source) as units:
        first = await units.__anext__()
    assert first[0] == "u0"
    with pytest.raises(FileNotFoundError):
        parse_async.tmx(str(tmp_path / "missing.tmx"))
    later = parse_async.movra(str(tmp_path / "missing.movra"))
    with pytest.raises(OSError):
        await later.__anext__()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("count", "sizes"),
    [(2500, [1000, 1000, 500]), (1000, [1000]), (0, [])],
)
async def test_tmx_batches(tmp_path, count, sizes):
    bridge = stream_async.tmx_batches(str(_tmx(tmp_path, count)), batch_size=1000)
    batches = [batch async for batch in bridge]
    assert [len(batch) for batch in batches] == sizes
    assert [key for batch in batches for key, _ in batch] == [f"u{i}" for i in range(count)]


@pytest.mark.asyncio
async def test_tmx_batches_size_is_checked_by_the_first_step(tmp_path):
    bridge = stream_async.tmx_batches(str(_tmx(tmp_path, 3)), batch_size=0)
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        await bridge.__anext__()


@pytest.mark.asyncio
async def test_to_dict_rows(tmp_path):
    source = _tmx(tmp_path, 3)
    rows = parse.to_dict(source, target_language="de-DE")
    assert [row["source"] for row in rows] == ["source 0", "source 1", "source 2"]
    assert set(rows[0]) == {"source_language", "target_language", "source", "target", "domain"}
    assert await parse_async.to_dict(source, target_language="de-DE") == rows
    assert list(stream.to_dict(source, target_language="de-DE")) == rows
    missing = stream.to_dict(tmp_path / "missing.tmx")
    with pytest.raises(ValueError, match="duplicate dictionary field: source"):
        stream.to_dict(tmp_path / "missing.tmx", fields=["source", "source"])
    with pytest.raises((OSError, ValueError)):
        next(missing)


@pytest.mark.parametrize(
    ("module", "name", "callee"),
    [
        (module, name, template.format(name))
        for module, template in (
            ("movra.parse", "import_{}"),
            ("movra.stream", "stream_{}"),
            ("movra.parse.async_", "import_{}_async"),
            ("movra.stream.async_", "import_{}_async"),
        )
        for name in importlib.import_module(module).__all__
        if name[0].islower() and name not in ("async_", "write", "files", "to_dict", "write_jsonl")
    ],
)
def test_parameter_lists_are_those_of_the_import_functions(module, name, callee):
    import movra.importers as importers

    callee = "import_tmx_batches_async" if name == "tmx_batches" else callee
    assert hasattr(importers, callee), callee
    entry = inspect.signature(getattr(importlib.import_module(module), name))
    imported = inspect.signature(getattr(importers, callee))

    def shape(signature):
        return [(p.name, p.kind, p.default) for p in signature.parameters.values()]

    assert shape(entry) == shape(imported)


# ---------------------------------------------------------------------------
# One-call conversions


@pytest.mark.parametrize("convert", [quick.tmx_to_xliff, quick_async.tmx_to_xliff])
def test_conversion_stats_on_the_native_path(tmp_path, convert):
    source = _tmx(tmp_path, 4)
    target = tmp_path / "out.xlf"
    call = convert(str(source), str(target), source_language="en-US", target_language="de-DE")
    stats = asyncio.run(call) if inspect.iscoroutine(call) else call
    assert type(stats) is ConversionStats
    assert (stats.units_read, stats.units_written) == (4, 4)
    assert stats.input_bytes == source.stat().st_size
    assert stats.output_bytes == target.stat().st_size > 0
    assert stats.seconds >= 0


def test_conversion_stats_on_the_generic_path(tmp_path, monkeypatch):
    from movra import _movra_native

    declined = []

    def decline(*args):
        declined.append(args)

    monkeypatch.setattr(_movra_native, "convert_interchange", decline)
    source = _tmx(tmp_path, 3)
    target = tmp_path / "out.xlf"
    stats = quick.tmx_to_xliff(str(source), str(target), target_language="de-DE")
    assert declined
    assert (stats.units_read, stats.units_written) == (3, 3)
    assert stats.output_bytes == target.stat().st_size
    assert len(parse.xliff(str(target)).data) == 3


@pytest.mark.parametrize("native", [True, False], ids=["native", "generic"])
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_converting_a_file_onto_itself(tmp_path, monkeypatch, native, output):
    from movra import _movra_native

    if not native:
        monkeypatch.setattr(_movra_native, "convert_interchange", lambda *args: None)
    source = _tmx(tmp_path, 600)
    size = source.stat().st_size
    convert = quick.tmx_to_tmx if output == "tmx" else quick.tmx_to_xliff
    stats = convert(str(source), str(source), source_language="en-US", target_language="de-DE")
    assert stats.units_read == 600 and stats.input_bytes == size
    reread = parse.tmx(str(source)) if output == "tmx" else parse.xliff(str(source))
    assert len(reread.data) == 600
    assert _leftovers(tmp_path) == []


class _Blocking:
    """Stands in for the native conversion: holds its worker until released."""

    def __init__(self, real, decline: bool = False):
        self.real = real
        self.decline = decline
        self.started = threading.Event()
        self.release = threading.Event()
        self.finished = threading.Event()

    def __call__(self, *args):
        self.started.set()
        try:
            assert self.release.wait(_WAIT)
            return None if self.decline else self.real(*args)
        finally:
            self.finished.set()


@pytest.mark.asyncio
@pytest.mark.parametrize("decline", [False, True], ids=["native", "generic"])
async def test_cancelled_conversion_waits_and_leaves_the_target(tmp_path, monkeypatch, decline):
    from movra import _movra_native

    blocking = _Blocking(_movra_native.convert_interchange, decline)
    monkeypatch.setattr(_movra_native, "convert_interchange", blocking)
    source = _tmx(tmp_path, 50)
    target = tmp_path / "out.xlf"
    target.write_text("previous")
    languages = {"source_language": "en-US", "target_language": "de-DE"}
    task = asyncio.create_task(quick_async.tmx_to_xliff(str(source), str(target), **languages))
    assert await asyncio.to_thread(blocking.started.wait, _WAIT)
    task.cancel()
    await asyncio.sleep(0.05)
    assert not task.done()
    blocking.release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The await ended only after the worker stopped, and it published nothing.
    assert blocking.finished.is_set()
    assert target.read_text() == "previous" and _leftovers(tmp_path) == []

    # A retry into the same path keeps its own output.
    monkeypatch.undo()
    stats = await quick_async.tmx_to_xliff(str(source), str(target), **languages)
    assert stats.units_written == 50
    assert len(parse.xliff(str(target)).data) == 50


def _native_json(path: Path, count: int) -> Path:
    body = ", ".join(f'"u{i}": {{"source": "S{i}", "target": "T{i}"}}' for i in range(count))
    path.write_text(f'{{"source_locale": "en", "target_locale": "de", "data": {{{body}}}}}')
    return path


@pytest.mark.asyncio
async def test_json_conversions(tmp_path):
    source = _native_json(tmp_path / "doc.json", 3)
    assert quick.tmx_from_json(source, tmp_path / "a.tmx") is None
    assert quick.xliff_from_json(str(source), str(tmp_path / "a.xlf")) is None
    assert await quick_async.tmx_from_json(source, tmp_path / "b.tmx") is None
    assert await quick_async.xliff_from_json(source, tmp_path / "b.xlf") is None
    assert (tmp_path / "a.tmx").read_bytes() == (tmp_path / "b.tmx").read_bytes()
    assert (tmp_path / "a.xlf").read_bytes() == (tmp_path / "b.xlf").read_bytes()
    assert (tmp_path / "a.tmx").read_text(encoding="utf-8").count("<tu ") == 3


@pytest.mark.asyncio
async def test_cancelled_tmx_from_json_waits_and_leaves_the_target(tmp_path, monkeypatch):
    from movra.exporters import tmx as tmx_exporter

    started, release, finished = threading.Event(), threading.Event(), threading.Event()
    real = tmx_exporter.open_movra_json

    def slow_open(path):
        started.set()
        assert release.wait(_WAIT)
        try:
            return real(path)
        finally:
            finished.set()

    monkeypatch.setattr(tmx_exporter, "open_movra_json", slow_open)
    source = _native_json(tmp_path / "doc.json", 5)
    target = tmp_path / "out.tmx"
    target.write_text("previous")
    task = asyncio.create_task(quick_async.tmx_from_json(source, target))
    assert await asyncio.to_thread(started.wait, _WAIT)
    task.cancel()
    await asyncio.sleep(0.05)
    assert not task.done()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert finished.is_set()
    assert target.read_text() == "previous" and _leftovers(tmp_path) == []


_PO = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    'msgid "Hello"\nmsgstr "Hallo"\n\nmsgctxt "menu"\nmsgid "File"\nmsgstr "Datei"\n'
)


@pytest.mark.asyncio
async def test_po_through_every_shape(tmp_path):
    source = tmp_path / "de.po"
    source.write_text(_PO, encoding="utf-8")
    document = parse.po(str(source))
    assert sorted(unit.source for unit in document.data.values()) == ["File", "Hello"]
    assert parse.po(str(source), mode="gettext") == document == parse.file(str(source))
    assert [key for key, _ in stream.po(str(source)).items] == list(document.data)
    assert [key async for key, _ in parse_async.po(str(source))] == list(document.data)
    with pytest.raises(ValueError):
        parse_async.po(str(source), mode="no-such-mode")
