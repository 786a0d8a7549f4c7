"""PO imports: whole document (batch loop or one native call), stream and async iterator."""

from __future__ import annotations

import asyncio
import importlib
import os
from pathlib import Path
from typing import Any

import pytest

import movra._movra_native as native
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.importers import (
    _common,
    _materialize_native_po_with_progress,
    _po,
    import_po,
    import_po_async,
    import_tmx,
    import_xliff,
    stream_po,
)
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.interchange import NativeInterchangeItems
from movra.parsers.po.extraction import PoImportMode
from movra.types.content import TagSyntax, UnsupportedTagPolicy

DJANGO = Path(__file__).resolve().parents[1] / "po" / "fixtures" / "django-humanize"
CATALOGUES = [str(DJANGO / language / "django.po") for language in ("de", "ar", "ja", "cy")]

HEADER = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n"X-Generator: tests\\n"\n'
)
BODY = (
    '\nmsgid "Hello %(name)s"\nmsgstr "Hallo %(name)s"\n'
    '\nmsgctxt "menu"\nmsgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n'
)

OPTIONS = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": True,
    "inline_placeholders": True,
    "placeholder_syntaxes": None,
}


async def drain(bridge: Any) -> list[Any]:
    return [item async for item in bridge]


def write(tmp_path: Path, text: str, name: str = "messages.po") -> str:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.fixture
def catalogue(tmp_path: Path) -> str:
    return write(tmp_path, HEADER + BODY)


@pytest.fixture
def opened(monkeypatch: pytest.MonkeyPatch) -> list[tuple[tuple[Any, ...], Any]]:
    """Every native PO reader the imports open: its arguments and the reader itself."""
    calls: list[tuple[tuple[Any, ...], Any]] = []
    real = _po.open_native_po_reader

    def recording(*args: Any) -> Any:
        reader = real(*args)
        calls.append((args, reader))
        return reader

    monkeypatch.setattr(_po, "open_native_po_reader", recording)
    return calls


@pytest.fixture
def materialized(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    """Calls of the native whole-file PO load; they pass through to the real one."""
    calls: list[tuple[Any, ...]] = []
    real = native.materialize_po

    def recording(*args: Any, **kwargs: Any) -> Any:
        calls.append(args)
        return real(*args, **kwargs)

    monkeypatch.setattr(native, "materialize_po", recording)
    return calls


# ---- the three forms agree ------------------------------------------------------


@pytest.mark.parametrize("path", CATALOGUES, ids=lambda p: Path(p).parent.name)
def test_every_form_reads_the_same_document(path, displays, materialized) -> None:
    whole = import_po(path, progress=False)
    assert materialized and not displays
    batched = import_po(path)
    assert [d.desc for d in displays] == ["Parsing PO"]
    # A file read counts the file's bytes.
    assert displays[0].count == os.path.getsize(path) > 0
    assert batched == whole
    streamed = stream_po(path)
    assert isinstance(streamed, StreamingStructure)
    assert dict(streamed.items) == whole.data
    bridge = import_po_async(path)
    assert isinstance(bridge, AsyncExtractionBridge)
    assert dict(asyncio.run(drain(bridge))) == whole.data
    for field in ("source_locale", "target_locale", "target_locales", "extensions"):
        assert getattr(streamed, field) == getattr(whole, field)


def test_header_and_two_entries(catalogue) -> None:
    document = import_po(catalogue)
    assert document.target_locale == "de"
    assert document.target_locales == ("de",)
    assert document.extensions["input_format"] == "po"
    assert list(document.data) == ["Hello %(name)s", "po-1", "po-1[1]"]
    assert document.data["po-1[1]"].target == "Dateien"
    assert document.data["po-1"].plural.variant == "files"


@pytest.mark.parametrize("progress", [True, False])
def test_header_without_entries(tmp_path, progress) -> None:
    document = import_po(write(tmp_path, HEADER), progress=progress)
    assert document.data == {}
    assert document.target_locale == "de"
    assert "X-Generator" in document.extensions["po_metadata_json"]


# ---- what reaches the native reader ---------------------------------------------


@pytest.mark.parametrize(
    ("mode", "native_mode"),
    [
        ("auto", "auto"),
        (PoImportMode.AUTO, "auto"),
        ("msgid_as_id", "target_as_source"),
        (PoImportMode.MSGID_AS_SOURCE, "gettext"),
        ("source", "source"),
    ],
)
@pytest.mark.parametrize("form", ["import", "stream", "async"])
def test_mode_and_locales_reach_the_reader(catalogue, opened, form, mode, native_mode) -> None:
    if form == "import":
        import_po(catalogue, mode=mode)
    elif form == "stream":
        stream_po(catalogue, mode=mode).items.close()
    else:
        asyncio.run(drain(import_po_async(catalogue, mode=mode)))
    assert opened[0][0] == (catalogue, None, None, native_mode)
    opened.clear()
    if form == "import":
        import_po(catalogue, "en", "fr", mode=mode)
    elif form == "stream":
        stream_po(catalogue, "en", "fr", mode=mode).items.close()
    else:
        asyncio.run(drain(import_po_async(catalogue, "en", "fr", mode=mode)))
    assert opened[0][0] == (catalogue, "en", "fr", native_mode)
    assert opened[0][1].closed


def test_whole_file_path_gets_the_normalised_mode(catalogue, materialized) -> None:
    import_po(catalogue, progress=False, mode="msgid_as_id")
    import_po(catalogue, "en", "fr", progress=False)
    assert materialized == [
        (catalogue, None, None, "target_as_source"),
        (catalogue, "en", "fr", "auto"),
    ]


def test_locales_given_override_the_header(catalogue) -> None:
    document = import_po(catalogue, "en", "fr")
    assert (document.source_locale, document.target_locale) == ("en", "fr")


def test_projection_reads_po_texts_as_html(catalogue, monkeypatch) -> None:
    seen: list[TagSyntax] = []
    real = _po.project_items

    def recording(items: Any, **kwargs: Any) -> Any:
        seen.append(kwargs["native_syntax"])
        return real(items, **kwargs)

    # The reads in batches hand their units to the shared helper; the whole-file native
    # load projects them in the engine as the reader does (test_every_form_reads_the_same_document).
    for module in (_po, _common):
        monkeypatch.setattr(module, "project_items", recording)
    import_po(catalogue)
    list(stream_po(catalogue).items)
    asyncio.run(drain(import_po_async(catalogue)))
    assert seen == [TagSyntax.HTML] * 3
    # Without placeholders the engine has nothing to do: the whole-file load hands the
    # units to the helper.
    import_po(catalogue, progress=False, runtime_placeholders=False, inline_placeholders=False)
    assert seen == [TagSyntax.HTML] * 4


# ---- arguments ------------------------------------------------------------------


@pytest.mark.parametrize("entry", [import_po, stream_po, import_po_async])
@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        ((Path("a.po"),), {"mode": 1}, TypeError, "filepath must be str, got PosixPath"),
        (("a.po", None), {}, TypeError, "source_locale must be str, got NoneType"),
        (("a.po", "", b"de"), {}, TypeError, "target_locale must be str or None, got bytes"),
        (("a.po",), {"mode": None}, TypeError, "mode must be PoImportMode or str, got NoneType"),
        (("a.po",), {"include_tags": 1}, TypeError, "include_tags must be bool, got int"),
        (("a.po",), {"tag_syntax": "html"}, TypeError, "tag_syntax must be TagSyntax, got str"),
        (("a.po",), {"mode": "Gettext"}, ValueError, "'Gettext' is not a valid PoImportMode"),
        # Types are tested before the mode is normalised.
        (("a.po",), {"mode": "x", "inline_placeholders": 0}, TypeError, "inline_placeholders"),
    ],
)
def test_arguments_are_refused_before_the_file_is_opened(
    entry, opened, args, kwargs, error, message
) -> None:
    with pytest.raises(error, match=message):
        entry(*args, **kwargs)
    assert not opened


@pytest.mark.parametrize("progress", [1, None, "yes"])
def test_progress_must_be_a_true_boolean(catalogue, progress) -> None:
    with pytest.raises(TypeError, match="progress must be bool"):
        import_po(catalogue, progress=progress)


# ---- missing files --------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda path: import_po(path),
        lambda path: import_po(path, progress=False),
        lambda path: stream_po(path),
    ],
    ids=["import", "import-whole-file", "stream"],
)
def test_missing_file_fails_at_call_time(tmp_path, call) -> None:
    with pytest.raises(OSError):
        call(str(tmp_path / "missing.po"))


def test_async_missing_file_fails_at_the_first_pull(tmp_path) -> None:
    bridge = import_po_async(str(tmp_path / "missing.po"))
    assert isinstance(bridge, AsyncExtractionBridge)
    with pytest.raises(OSError):
        asyncio.run(drain(bridge))


def test_async_opens_nothing_before_the_first_pull(catalogue, opened) -> None:
    bridge = import_po_async(catalogue)
    assert not opened
    assert len(asyncio.run(drain(bridge))) == 3
    assert len(opened) == 1 and opened[0][1].closed


# ---- the streaming document -----------------------------------------------------


def test_stream_reads_on_demand_and_closes_the_reader(catalogue, opened) -> None:
    document = stream_po(catalogue)
    reader = opened[0][1]
    assert isinstance(document.items, NativeInterchangeItems)
    assert document.target_locale == "de" and not reader.closed
    first = next(iter(document.items))
    assert first[0] == "Hello %(name)s"
    document.items.close()
    assert reader.closed


def test_stream_error_mid_file_closes_the_reader(tmp_path, opened) -> None:
    path = write(tmp_path, HEADER + BODY + '\nmsgid "broken\n')
    document = stream_po(path)
    with pytest.raises(ValueError, match=r"messages\.po:\d+: "):
        list(document.items)
    assert opened[0][1].closed


def test_stream_exports_natively_before_the_first_pull(tmp_path) -> None:
    path = CATALOGUES[0]
    target = tmp_path / "out.xlf"
    stream_po(path).export.xliff(str(target))
    expected = import_po(path, progress=False).data.values()
    read_back = import_xliff(str(target), progress=False).data.values()
    assert sorted((u.source, u.target) for u in read_back) == sorted(
        (u.source, u.target) for u in expected
    )


def test_whole_document_exports_to_tmx(tmp_path) -> None:
    document = import_po(CATALOGUES[0])
    target = tmp_path / "out.tmx"
    document.export.tmx(str(target))
    assert len(import_tmx(str(target)).data) == len(document.data)


def test_public_read_api_reaches_the_po_import(catalogue) -> None:
    assert importlib.import_module("movra.parse").po(catalogue) == import_po(catalogue)


# ---- the batch loop -------------------------------------------------------------


class ScriptedReader:
    """A native PO reader stand-in that hands out scripted batches."""

    def __init__(self, batches: list[Any], log: list[str], **metadata: Any) -> None:
        self.batches = list(batches)
        self.log = log
        self.sizes: list[int] = []
        self.closed = False
        self.source_locale = "en"
        self.target_locale: Any = "de"
        self.target_locales = ["de"]
        self.source_language = "en"
        self.target_language = "de"
        self.target_languages = ["de"]
        self.export_origin = "tests"
        self.export_timestamp = "2024-01-01"
        self.extensions: Any = {"input_format": "po"}
        for name, value in metadata.items():
            setattr(self, name, value)

    def read_batch(self, size: int) -> Any:
        self.sizes.append(size)
        batch = self.batches.pop(0)
        if isinstance(batch, Exception):
            raise batch
        return batch

    def close(self) -> None:
        self.closed = True
        self.log.append("reader closed")


def unit(text: str) -> Data:
    return Data(text, text.upper())


def test_batches_of_2048_and_the_later_unit_wins(displays) -> None:
    batches = [[("a", unit("one")), ("b", unit("two"))], [("a", unit("again"))], []]
    reader = ScriptedReader(batches, displays.log)
    document = _materialize_native_po_with_progress(reader, **OPTIONS)
    assert reader.sizes == [2048, 2048, 2048]
    assert list(document.data) == ["a", "b"]
    assert document.data["a"].source == "again"
    assert displays[0].desc == "Parsing PO" and displays[0].count == 3
    assert displays.log == ["reader closed", "display closed"]
    assert document == BaseStructure(
        source_locale="en",
        target_locale="de",
        data=document.data,
        target_locales=("de",),
        export_origin="tests",
        export_timestamp="2024-01-01",
        source_language="en",
        target_language="de",
        target_languages=("de",),
        extensions={"input_format": "po"},
    )


def test_error_in_the_third_batch_closes_reader_then_display(displays) -> None:
    batches = [[("a", unit("one"))], [("b", unit("two"))], ValueError("m.po:9: broken")]
    reader = ScriptedReader(batches, displays.log)
    with pytest.raises(ValueError, match="broken"):
        _materialize_native_po_with_progress(reader, **OPTIONS)
    assert displays.log == ["reader closed", "display closed"]


@pytest.mark.parametrize(
    ("batches", "metadata", "message"),
    [
        ([("a", unit("one"))], {}, "native batch must be a list, got tuple"),
        ([[]], {"target_locale": 1}, "PO reader target_locale must be str or None, got int"),
        ([[]], {"target_locales": ("de",)}, "PO reader target_locales must be list, got tuple"),
        ([[]], {"extensions": None}, "PO reader extensions must be a mapping, got NoneType"),
        ([[("a", "text")], []], {}, r"extracted item must be a \(str, Data\) pair"),
    ],
    ids=["batch-not-list", "target-locale", "target-locales", "extensions", "record"],
)
def test_unexpected_reader_values(displays, batches, metadata, message) -> None:
    reader = ScriptedReader(batches, displays.log, **metadata)
    with pytest.raises(TypeError, match=message):
        _materialize_native_po_with_progress(reader, **OPTIONS)
    assert reader.closed
