"""Every public write entry point writes what its format's exporter writes."""

from __future__ import annotations

import asyncio
import importlib
import importlib.util
import json
import threading
import zipfile
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import pytest

import movra.export
import movra.export.async_
import movra.exporters
import movra.parse.write
import movra.write
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData

pw = movra.parse.write
facade = movra.exporters

LIMIT = 10.0  # every wait is bounded, so a broken protocol fails instead of hanging

HEADER: dict[str, Any] = {
    "source_locale": "en",
    "target_locale": "de",
    "target_locales": ("de",),
    "extensions": {"tool_name": "tests"},
}


def units() -> list[tuple[str, Data]]:
    return [
        (
            f"u{index}",
            Data(
                f"Source {index} & <more>",
                targets={"de": TargetData(f"Ziel {index}")},
                extensions={"resource": f"file{index % 2}.txt"},
            ),
        )
        for index in range(4)
    ]


def base() -> BaseStructure:
    return BaseStructure(data=dict(units()), **HEADER)


def streaming() -> StreamingStructure:
    return StreamingStructure(items=iter(units()), **HEADER)


def available(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def needs(*modules: str) -> pytest.MarkDecorator:
    missing = [module for module in modules if not available(module)]
    return pytest.mark.skipif(
        bool(missing), reason="not part of this build yet: " + ", ".join(missing)
    )


def workbook(path: Path) -> dict[str, bytes]:
    # Document properties carry the time of writing.
    with zipfile.ZipFile(path) as archive:
        return {
            name: archive.read(name)
            for name in archive.namelist()
            if not name.startswith("docProps/")
        }


def exporter(module: str, name: str) -> Callable[..., Any]:
    return getattr(importlib.import_module(module), name)


# (format, exporter module, suffix, keywords, how the output is compared)
FORMATS = [
    pytest.param("movra", "movra.exporters.movra", ".movra", {}, Path.read_bytes, id="movra"),
    pytest.param(
        "movra",
        "movra.exporters.movra",
        ".movra",
        {"resolve_placeholders": False},
        Path.read_bytes,
        id="movra-literal",
    ),
    pytest.param(
        "tmx",
        "movra.exporters.tmx",
        ".tmx",
        {},
        Path.read_bytes,
        id="tmx",
        marks=needs("movra.exporters.tmx"),
    ),
    pytest.param(
        "xliff",
        "movra.exporters.xliff",
        ".xlf",
        {},
        Path.read_bytes,
        id="xliff",
        marks=needs("movra.exporters.xliff"),
    ),
    pytest.param(
        "xliff",
        "movra.exporters.xliff",
        ".xlf",
        {"group_by_resource": True, "resolve_placeholders": False},
        Path.read_bytes,
        id="xliff-grouped",
        marks=needs("movra.exporters.xliff"),
    ),
    pytest.param(
        "po",
        "movra.exporters.po",
        ".po",
        {},
        Path.read_bytes,
        id="po",
        marks=needs("movra.exporters.po"),
    ),
    pytest.param(
        "csv",
        "movra.exporters.csv",
        ".csv",
        {"include_status": False, "column_order": ("id", "source", "target")},
        Path.read_bytes,
        id="csv",
    ),
    pytest.param(
        "xlsx",
        "movra.exporters.xlsx",
        ".xlsx",
        {},
        workbook,
        id="xlsx",
        marks=needs("movra.exporters.xlsx"),
    ),
    pytest.param(
        "json",
        "movra.exporters.json_i18n",
        ".json",
        {},
        Path.read_bytes,
        id="json",
        marks=needs("movra.exporters.json_i18n"),
    ),
    pytest.param(
        "json_i18n",
        "movra.exporters.json_i18n",
        ".json",
        {"resolve_placeholders": False},
        Path.read_bytes,
        id="json_i18n",
        marks=needs("movra.exporters.json_i18n"),
    ),
    pytest.param(
        "html",
        "movra.exporters.html",
        ".html",
        {},
        Path.read_bytes,
        id="html",
        marks=needs("movra.exporters.html"),
    ),
]


def exporter_name(fmt: str) -> str:
    return "export_json_i18n" if fmt == "json" else f"export_{fmt}"


def blocking_entries(fmt: str) -> list[Callable[..., Any]]:
    entries = [
        getattr(pw, fmt),
        getattr(movra.write, fmt),
        getattr(movra.export, fmt),
        getattr(facade.write, fmt),
    ]
    if fmt not in ("tmx", "xliff"):  # the proxies try the native codec first for these
        entries.append(
            lambda document, *args, **kwargs: getattr(document.export, fmt)(*args, **kwargs)
        )
    return entries


def async_entries(fmt: str) -> list[Callable[..., Any]]:
    return [getattr(pw.async_, fmt), getattr(movra.export.async_, fmt), getattr(facade.async_, fmt)]


@pytest.mark.parametrize("make", [base, streaming], ids=["whole", "streamed"])
@pytest.mark.parametrize(("fmt", "module", "suffix", "kwargs", "read"), FORMATS)
def test_blocking_entries(tmp_path, make, fmt, module, suffix, kwargs, read):
    reference = tmp_path / ("reference" + suffix)
    exporter(module, exporter_name(fmt))(make(), reference, **kwargs)
    for index, entry in enumerate(blocking_entries(fmt)):
        target = tmp_path / f"{index}{suffix}"
        assert entry(make(), target, **kwargs) is None
        assert read(target) == read(reference), index


@pytest.mark.asyncio
@pytest.mark.parametrize("make", [base, streaming], ids=["whole", "streamed"])
@pytest.mark.parametrize(("fmt", "module", "suffix", "kwargs", "read"), FORMATS)
async def test_awaited_entries(tmp_path, make, fmt, module, suffix, kwargs, read):
    reference = tmp_path / ("reference" + suffix)
    exporter(module, exporter_name(fmt))(make(), reference, **kwargs)
    for index, entry in enumerate(async_entries(fmt)):
        target = tmp_path / f"{index}{suffix}"
        async with asyncio.timeout(LIMIT):
            assert await entry(make(), target, **kwargs) is None
        assert read(target) == read(reference), index


@needs("movra.exporters.json_i18n")
def test_json_and_json_i18n_write_the_same_file(tmp_path):
    for nested in (True, False):
        pw.json(base(), tmp_path / "a.json", nested)
        facade.write.json_i18n(base(), tmp_path / "b.json", nested)
        assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def refuse_the_native_codec(monkeypatch: pytest.MonkeyPatch) -> None:
    interchange = importlib.import_module("movra.parsers.interchange")

    def refused(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError("a write entry point tried the native export")

    for name in vars(interchange):
        if name.startswith("try_native_"):
            monkeypatch.setattr(interchange, name, refused)


@needs("movra.exporters.tmx", "movra.exporters.xliff")
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_entries_never_take_the_native_shortcut(monkeypatch, tmp_path, fmt):
    refuse_the_native_codec(monkeypatch)
    for index, entry in enumerate(blocking_entries(fmt)):
        entry(base(), tmp_path / f"{index}.out")
    for index, entry in enumerate(async_entries(fmt)):
        asyncio.run(entry(base(), tmp_path / f"a{index}.out"))
    assert len(list(tmp_path.iterdir())) == 7


@pytest.mark.asyncio
@needs("movra.exporters.xliff")
async def test_xliff_targets(tmp_path):
    def documents() -> dict[str, BaseStructure]:
        return {
            locale: BaseStructure(
                "en",
                locale,
                {"u1": Data("Hello", targets={locale: TargetData(f"Hello-{locale}")})},
                target_locales=(locale,),
            )
            for locale in ("de", "fr")
        }

    export = exporter("movra.exporters.xliff", "export_xliff_targets")
    export(documents(), tmp_path / "reference.xlf", group_by_resource=True)
    facade.write.xliff_targets(documents(), tmp_path / "a.xlf", group_by_resource=True)
    async with asyncio.timeout(LIMIT):
        await facade.async_.xliff_targets(documents(), tmp_path / "b.xlf", group_by_resource=True)
    reference = (tmp_path / "reference.xlf").read_bytes()
    assert (tmp_path / "a.xlf").read_bytes() == reference == (tmp_path / "b.xlf").read_bytes()


@needs("movra.exporters.xliff")
def test_xliff_targets_refuses_a_streamed_entry_before_writing(tmp_path):
    with pytest.raises(TypeError):
        facade.write.xliff_targets({"de": streaming()}, tmp_path / "out.xlf")
    with pytest.raises(TypeError):
        asyncio.run(facade.async_.xliff_targets({"de": streaming()}, tmp_path / "out.xlf"))
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def native_json(tmp_path: Path) -> Path:
    document = {
        "source_locale": "en",
        "target_locale": "de",
        "target_locales": ["de"],
        "data": {
            unit_id: {
                "source": data.source,
                "targets": {"de": {"text": data.targets["de"].text}},
                "extensions": data.extensions,
            }
            for unit_id, data in units()
        },
    }
    path = tmp_path / "document.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    return path


@pytest.mark.asyncio
@needs("movra.exporters.tmx", "movra.exporters.xliff")
async def test_from_json(tmp_path, native_json):
    output = tmp_path / "out"
    exporter("movra.exporters.tmx", "export_tmx_from_json")(native_json, output / "ref.tmx")
    export_xliff = exporter("movra.exporters.xliff", "export_xliff_from_json")
    export_xliff(native_json, output / "ref.xlf", resolve_placeholders=False)
    assert facade.from_json.tmx(native_json, output / "a.tmx") is None
    assert facade.from_json.xliff(native_json, output / "a.xlf", resolve_placeholders=False) is None
    async with asyncio.timeout(LIMIT):
        awaited = facade.from_json.xliff_async(
            native_json, output / "b.xlf", resolve_placeholders=False
        )
        assert await awaited is None
    assert (output / "a.tmx").read_bytes() == (output / "ref.tmx").read_bytes()
    reference = (output / "ref.xlf").read_bytes()
    assert (output / "a.xlf").read_bytes() == reference == (output / "b.xlf").read_bytes()
    # Two resources among the units, but one file element: never grouped.
    assert reference.count(b"<file ") == 1


# ---------------------------------------------------------------------------
# Cancellation while the writer runs


class GatedSource:
    """A streamed source whose pull number ``gate_at`` waits until the gate opens."""

    def __init__(self, items: Iterable[Any], gate_at: int) -> None:
        self._items = iter(items)
        self.gate_at = gate_at
        self.pulled = 0
        self.waiting = threading.Event()
        self.gate = threading.Event()
        self.closed = threading.Event()

    def __iter__(self) -> GatedSource:
        return self

    def __next__(self) -> Any:
        self.pulled += 1
        if self.pulled == self.gate_at:
            self.waiting.set()
            assert self.gate.wait(LIMIT), "the gate was never opened"
        return next(self._items)

    def close(self) -> None:
        self.closed.set()


async def cancel_while_writing(entry: Callable[..., Any], target: Path) -> GatedSource:
    source = GatedSource(units(), gate_at=2)
    task = asyncio.create_task(entry(StreamingStructure(items=source, **HEADER), target))
    assert await asyncio.to_thread(source.waiting.wait, LIMIT)
    task.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not task.done()  # waits for the worker, which is held at the gate
    source.gate.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The worker had finished and closed the items before the cancellation came back.
    assert source.closed.is_set()
    return source


@pytest.mark.asyncio
@pytest.mark.parametrize(
    ("fmt", "suffix"),
    [
        pytest.param("movra", ".movra", id="movra"),
        pytest.param("tmx", ".tmx", id="tmx", marks=needs("movra.exporters.tmx")),
        pytest.param("xliff", ".xlf", id="xliff", marks=needs("movra.exporters.xliff")),
    ],
)
@pytest.mark.parametrize("namespace", ["parse.write.async_", "exporters.async_"])
async def test_cancelling_a_write_in_progress(tmp_path, fmt, suffix, namespace):
    target = tmp_path / ("out" + suffix)
    target.write_bytes(b"previous content")
    entry = getattr(pw.async_ if namespace == "parse.write.async_" else facade.async_, fmt)
    async with asyncio.timeout(LIMIT):
        await cancel_while_writing(entry, target)
    assert target.read_bytes() == b"previous content"
    assert [path.name for path in tmp_path.iterdir()] == [target.name]


# ---------------------------------------------------------------------------
# DOCX and PPTX: written into a copy of the source package

OFFICE_FIXTURES = Path(__file__).resolve().parents[1] / "office" / "fixtures"
OFFICE_SOURCES = [
    pytest.param("docx", OFFICE_FIXTURES / "blk-paras-and-tables.docx", id="docx"),
    pytest.param("pptx", OFFICE_FIXTURES / "txt-text.pptx", id="pptx"),
]


def office_document(fmt: str, source: Path, streamed: bool) -> BaseStructure | StreamingStructure:
    office = importlib.import_module("movra.office")
    read = getattr(office, ("stream_" if streamed else "import_") + fmt)
    document = read(source, "en", "de") if streamed else read(source, "en", "de", progress=False)
    pairs = document.items if streamed else document.data.items()

    def translated() -> Iterable[tuple[str, Data]]:
        for key, data in pairs:
            data.targets["de"] = TargetData("DE " + data.source)
            yield key, data

    if streamed:
        return StreamingStructure(
            source_locale="en",
            target_locale="de",
            items=translated(),
            target_locales=("de",),
            extensions=dict(document.extensions),
        )
    document.data = dict(translated())
    return document


def office_sources(path: Path, fmt: str) -> list[str]:
    office = importlib.import_module("movra.office")
    document = getattr(office, "import_" + fmt)(path, "de", None, progress=False)
    return [data.source for data in document.data.values()]


@pytest.fixture
def python_office_backend(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


@pytest.mark.usefixtures("python_office_backend")
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize(("fmt", "source"), OFFICE_SOURCES)
def test_office_blocking_entries(tmp_path, fmt, source, streamed):
    entries = [
        getattr(pw, fmt),
        getattr(movra.write, fmt),
        getattr(movra.export, fmt),
        getattr(facade.write, fmt),
        lambda document, *args, **kwargs: getattr(document.export, fmt)(*args, **kwargs),
    ]
    expected = ["DE " + text for text in office_sources(source, fmt)]
    for index, entry in enumerate(entries):
        target = tmp_path / f"{index}.{fmt}"
        result = entry(office_document(fmt, source, streamed), target, source)
        assert (result.output_path, result.units_written) == (target, len(expected))
        assert office_sources(target, fmt) == expected, index


@pytest.mark.asyncio
@pytest.mark.usefixtures("python_office_backend")
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize(("fmt", "source"), OFFICE_SOURCES)
async def test_office_awaited_entries(tmp_path, fmt, source, streamed):
    expected = ["DE " + text for text in office_sources(source, fmt)]
    for index, entry in enumerate(async_entries(fmt)):
        target = tmp_path / f"{index}.{fmt}"
        async with asyncio.timeout(LIMIT):
            result = await entry(office_document(fmt, source, streamed), target, source)
        assert result.units_written == len(expected)
        assert office_sources(target, fmt) == expected, index
