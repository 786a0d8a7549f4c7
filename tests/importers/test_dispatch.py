"""Import, stream and async import of any file by its detected format."""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Any

import pytest

from movra import importers
from movra.importers import import_file, import_file_async, stream_file
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.importers._files import PO_HEADER, PO_UNITS, TWO_TARGETS, write_native_json, write_tmx
from tests.native_files._files import units, write_movra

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


@pytest.fixture
def files(tmp_path) -> dict[str, str]:
    return {
        # Detected by its root element, whatever the suffix.
        "tmx": write_tmx(tmp_path / "memory.xml", TWO_TARGETS),
        "movra": str(write_movra(tmp_path / "doc.movra", units(3))),
        "movra_json": write_native_json(tmp_path / "doc.json", 3),
    }


@pytest.mark.parametrize("fmt", ["tmx", "movra", "movra_json"])
def test_same_result_as_the_entry_point(files, displays, fmt) -> None:
    path = files[fmt]
    assert import_file(path) == getattr(importers, f"import_{fmt}")(path)
    assert [d.desc for d in displays][0] == [d.desc for d in displays][1]
    assert dict(stream_file(path).items) == dict(getattr(importers, f"stream_{fmt}")(path).items)
    bridge = import_file_async(path)
    assert isinstance(bridge, AsyncExtractionBridge)
    assert dict(asyncio.run(drain(bridge))) == import_file(path).data


@pytest.mark.parametrize("family", ["import", "stream", "async"])
def test_all_six_options_are_passed_on(files, monkeypatch, family) -> None:
    calls: list[tuple[Any, dict[str, Any]]] = []
    name = {"import": "import_tmx", "stream": "stream_tmx", "async": "import_tmx_async"}[family]

    def recording(filepath: Any, **kwargs: Any) -> str:
        calls.append((filepath, kwargs))
        return "result"

    monkeypatch.setattr(importers, name, recording)
    dispatcher = {"import": import_file, "stream": stream_file, "async": import_file_async}[family]
    path = files["tmx"]
    assert dispatcher(path) == "result"
    assert calls == [(path, OPTIONS)]
    syntaxes = ("printf",)
    dispatcher(path, include_tags=True, tag_syntax=TagSyntax.HTML, placeholder_syntaxes=syntaxes)
    assert calls[1][1]["placeholder_syntaxes"] is syntaxes and calls[1][1]["include_tags"] is True


def test_po_style_tmx_through_the_dispatchers(tmp_path) -> None:
    path = write_tmx(tmp_path / "po.tmx", PO_UNITS, PO_HEADER)
    for units_ in (
        import_file(path).data,
        dict(stream_file(path).items),
        dict(asyncio.run(drain(import_file_async(path)))),
    ):
        assert units_["po-1[0]"].plural.variant == "files"
        assert units_["po-1[1]"].plural.extensions == {"gettext_index": "1"}


@pytest.mark.parametrize("dispatcher", [import_file, stream_file, import_file_async])
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((Path("a.tmx"),), {}, "filepath must be str, got PosixPath"),
        (("a.tmx",), {"include_tags": 1}, "include_tags must be bool, got int"),
        (("a.tmx",), {"tag_syntax": "html"}, "tag_syntax must be TagSyntax, got str"),
        (("a.tmx",), {"unsupported_tags": None}, "unsupported_tags must be UnsupportedTagPolicy"),
        (("a.tmx",), {"runtime_placeholders": 0}, "runtime_placeholders must be bool"),
    ],
)
def test_argument_types(dispatcher, args, kwargs, message) -> None:
    with pytest.raises(TypeError, match=message):
        dispatcher(*args, **kwargs)


@pytest.mark.parametrize("dispatcher", [import_file, stream_file, import_file_async])
def test_detection_errors_at_call_time(tmp_path, dispatcher) -> None:
    path = tmp_path / "notes.txt"
    path.write_text("plain text", encoding="utf-8")
    with pytest.raises(ValueError, match="Could not detect input format for file"):
        dispatcher(str(path))


@pytest.mark.parametrize("dispatcher", [import_file, stream_file, import_file_async])
@pytest.mark.parametrize("name", ["gone.xlf", "gone.po", "gone.json", "gone", "dir/gone.tmx"])
def test_a_missing_file_is_not_found_by_its_path(tmp_path, dispatcher, name) -> None:
    path = str(tmp_path / name)
    with pytest.raises(FileNotFoundError) as caught:
        dispatcher(path)
    assert caught.value.filename == path and path in str(caught.value)


@pytest.mark.parametrize("dispatcher", [import_file, stream_file, import_file_async])
@pytest.mark.parametrize("name", ["units.tmx", "folder"])
def test_a_directory_is_named_as_one(tmp_path, dispatcher, name) -> None:
    (tmp_path / name).mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        dispatcher(str(tmp_path / name))
    assert str(tmp_path / name) in str(caught.value)


def test_a_dangling_link_is_a_missing_file(tmp_path) -> None:
    (tmp_path / "link.tmx").symlink_to(tmp_path / "gone.tmx")
    with pytest.raises(FileNotFoundError, match="link.tmx"):
        import_file(str(tmp_path / "link.tmx"))


def test_csv_through_the_dispatchers(tmp_path) -> None:
    path = tmp_path / "t.csv"
    path.write_text("source,target\nHello,Hallo\n", encoding="utf-8")
    document = import_file(str(path))
    assert document == importers.import_csv(str(path))
    assert document.data["csv:0"].target == "Hallo"
    assert dict(stream_file(str(path)).items) == document.data
    assert dict(asyncio.run(drain(import_file_async(str(path))))) == document.data


def test_po_through_the_dispatchers(tmp_path, displays) -> None:
    path = tmp_path / "m.po"
    path.write_text('msgid "Hello"\nmsgstr "Hallo"\n', encoding="utf-8")
    document = import_file(str(path))
    assert document == importers.import_po(str(path))
    # The default progress on: the batch loop and its display, not the whole-file load.
    assert [d.desc for d in displays] == ["Parsing PO", "Parsing PO"]
    assert list(document.data) == ["Hello"]
    assert dict(stream_file(str(path)).items) == document.data
    assert dict(asyncio.run(drain(import_file_async(str(path))))) == document.data


OFFICE = Path(__file__).resolve().parents[1] / "office" / "fixtures"


@pytest.mark.parametrize(
    ("name", "fmt", "first"),
    [
        ("par-hyperlinks.docx", "docx", "docx:body:p/0"),
        ("txt-text.pptx", "pptx", "pptx:slide/1:p/0"),
    ],
)
def test_office_through_the_dispatchers(tmp_path, monkeypatch, name, fmt, first) -> None:
    import movra.parse
    import movra.stream

    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    path = tmp_path / name
    path.write_bytes((OFFICE / name).read_bytes())
    document = import_file(str(path))
    assert document == getattr(importers, f"import_{fmt}")(str(path), progress=False)
    assert next(iter(document.data)) == first
    assert document.extensions["input_format"] == fmt
    assert dict(stream_file(str(path)).items) == document.data
    assert dict(asyncio.run(drain(import_file_async(str(path))))) == document.data
    assert getattr(movra.parse, fmt)(str(path), "en", progress=False).data == document.data
    streamed = getattr(movra.stream, fmt)(str(path), "en")
    assert streamed.source_language == "en"
    assert dict(streamed.items) == document.data
