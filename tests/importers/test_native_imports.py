"""Native text-format files and native JSON documents as documents, streams and async iterators."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest

from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.format_detection import MovraInputFormat, detect_format
from movra.importers import (
    _build_movra_structure,
    _native,
    _native_syntax_for_extensions,
    import_movra,
    import_movra_async,
    import_movra_json,
    import_movra_json_async,
    stream_movra,
    stream_movra_json,
)
from movra.io import legacy_json_stream
from movra.parsers.movra.extraction import MovraExtractor
from movra.types.content import TagSyntax
from tests.importers._files import write_native_json
from tests.native_files._files import HEADER, units, write_movra

FIELDS = (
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


async def drain(bridge: Any) -> list[Any]:
    return [item async for item in bridge]


def placeholder_units(count: int) -> list[tuple[str, Data]]:
    return [(f"u{i}", Data(source=f"Value {i}: %s")) for i in range(count)]


@pytest.fixture
def movra_file(tmp_path) -> str:
    return str(write_movra(tmp_path / "doc.movra", units(5)))


@pytest.mark.parametrize(
    ("extensions", "syntax"),
    [
        ({"input_format": "tmx"}, TagSyntax.TMX_14),
        ({"input_format": "xliff", "xliff_version": "2.1"}, TagSyntax.XLIFF_21),
        ({"input_format": "xliff", "xliff_version": "2.1.3"}, TagSyntax.XLIFF_21),
        ({"input_format": "xliff", "xliff_version": "2.0"}, TagSyntax.XLIFF_20),
        ({"input_format": "xliff"}, TagSyntax.XLIFF_12),
        ({"input_format": "idml"}, TagSyntax.IDML),
        ({"input_format": "docx"}, TagSyntax.DOCX),
        ({"input_format": "pptx"}, TagSyntax.PPTX),
        ({"input_format": "TMX"}, TagSyntax.HTML),
        ({"input_format": "json_i18n"}, TagSyntax.HTML),
        ({"input_format": "csv"}, TagSyntax.HTML),
        ({"input_format": ""}, TagSyntax.HTML),
        ({}, TagSyntax.HTML),
    ],
)
def test_native_syntax_for_extensions(extensions, syntax) -> None:
    assert _native_syntax_for_extensions(extensions) is syntax


@pytest.mark.parametrize(
    ("extensions", "message"),
    [
        ({"input_format": 1}, "extension 'input_format' must be str, got int"),
        ({"input_format": "xliff", "xliff_version": 2.0}, "extension 'xliff_version' must be str"),
    ],
)
def test_native_syntax_errors(extensions, message) -> None:
    with pytest.raises(TypeError, match=message):
        _native_syntax_for_extensions(extensions)


@pytest.fixture
def syntaxes(monkeypatch) -> list[TagSyntax]:
    """The native dialects handed to the projection step."""
    seen: list[TagSyntax] = []
    real = _native.project_items

    def recording(items: Any, **kwargs: Any) -> Any:
        seen.append(kwargs["native_syntax"])
        return real(items, **kwargs)

    monkeypatch.setattr(_native, "project_items", recording)
    return seen


@pytest.mark.parametrize(
    ("extensions", "syntax"),
    [
        ({"input_format": "xliff", "xliff_version": "2.1"}, TagSyntax.XLIFF_21),
        ({"input_format": "xliff"}, TagSyntax.XLIFF_12),
        ({"input_format": "TMX"}, TagSyntax.HTML),
    ],
)
def test_file_dialect_reaches_every_form(tmp_path, syntaxes, extensions, syntax) -> None:
    path = str(write_movra(tmp_path / "d.movra", units(2), extensions=extensions))
    json_path = write_native_json(tmp_path / "d.json", 2, extensions=extensions)
    import_movra(path)
    list(stream_movra(path).items)
    asyncio.run(drain(import_movra_async(path)))
    import_movra_json(json_path)
    asyncio.run(drain(import_movra_json_async(json_path)))
    assert syntaxes == [syntax] * len(syntaxes) and len(syntaxes) == 5


def test_import_movra_takes_every_field(movra_file, displays) -> None:
    document = import_movra(movra_file)
    assert isinstance(document, BaseStructure)
    assert {name: getattr(document, name) for name in FIELDS} == {
        **HEADER,
        "target_locales": tuple(HEADER["target_locales"]),
        "target_languages": tuple(HEADER["target_languages"]),
    }
    assert document.data == dict(units(5))
    assert [d.desc for d in displays] == ["Parsing Movra"] and displays[0].count == 5
    assert import_movra(movra_file, progress=False) == document and len(displays) == 1


def test_whole_documents_hold_their_own_extensions(movra_file, tmp_path) -> None:
    extractor = MovraExtractor(movra_file)
    document = _build_movra_structure(extractor, {})
    document.extensions["added"] = "x"
    assert "added" not in extractor.extensions
    json_path = write_native_json(tmp_path / "d.json", 1, extensions={"k": "v"})
    stream = stream_movra_json(json_path)
    whole = import_movra_json(json_path)
    whole.extensions["added"] = "x"
    assert stream.extensions == {"k": "v"}
    assert stream_movra(movra_file).extensions is not MovraExtractor(movra_file).extensions


def test_units_are_projected(tmp_path) -> None:
    path = str(write_movra(tmp_path / "p.movra", placeholder_units(2)))
    raw = import_movra(path, runtime_placeholders=False, inline_placeholders=False)
    projected = import_movra(path)
    assert raw.data["u0"].source == "Value 0: %s" != projected.data["u0"].source
    assert dict(stream_movra(path).items) == projected.data
    assert dict(asyncio.run(drain(import_movra_async(path)))) == projected.data


def test_stream_movra_reads_metadata_now_and_units_later(movra_file) -> None:
    document = stream_movra(movra_file)
    assert isinstance(document, StreamingStructure)
    assert document.source_locale == "en" and document.target_locales == ("fr", "de")
    assert [unit_id for unit_id, _ in document.items] == [f"u{i}" for i in range(5)]


def test_async_native_import_in_batches(tmp_path, monkeypatch) -> None:
    path = str(write_movra(tmp_path / "big.movra", units(600)))
    sizes: list[int] = []
    real = _native._project_movra_batches

    def recording(*args: Any, **kwargs: Any) -> Any:
        for batch in real(*args, **kwargs):
            sizes.append(len(batch))
            yield batch

    monkeypatch.setattr(_native, "_project_movra_batches", recording)
    items = asyncio.run(drain(import_movra_async(path)))
    assert [unit_id for unit_id, _ in items] == [f"u{i}" for i in range(600)]
    assert sum(sizes) == 600 and max(sizes) <= 256


def test_async_imports_of_missing_files_fail_on_the_first_pull(tmp_path) -> None:
    for entry in (import_movra_async, import_movra_json_async):
        bridge = entry(str(tmp_path / "missing"))
        with pytest.raises(FileNotFoundError):
            asyncio.run(drain(bridge))


def test_reader_errors_surface_at_call_time(tmp_path) -> None:
    path = tmp_path / "bad.movra"
    path.write_text("@movra 9\n", encoding="utf-8")
    with pytest.raises(Exception) as whole:
        import_movra(str(path))
    with pytest.raises(type(whole.value)):
        stream_movra(str(path))
    bad_json = tmp_path / "bad.json"
    bad_json.write_text('{"source_locale": "en", "data": {}', encoding="utf-8")
    with pytest.raises(Exception) as json_error:
        stream_movra_json(str(bad_json))
    with pytest.raises(type(json_error.value)):
        import_movra_json(str(bad_json))


def test_native_json_whole_and_streamed(tmp_path, displays, monkeypatch) -> None:
    path = write_native_json(tmp_path / "d.json", 4, extensions={"input_format": "tmx"})
    assert detect_format(path) is MovraInputFormat.MOVRA_JSON
    returned: list[StreamingStructure] = []
    real = legacy_json_stream.stream_movra_json

    def recording(filepath: Any) -> StreamingStructure:
        returned.append(real(filepath))
        return returned[-1]

    monkeypatch.setattr(legacy_json_stream, "stream_movra_json", recording)
    stream = stream_movra_json(path)
    assert stream is returned[0]
    streamed = dict(stream.items)
    document = import_movra_json(path)
    assert document.data == streamed and list(document.data) == [f"u{i}" for i in range(4)]
    assert [d.desc for d in displays] == ["Parsing Movra JSON"]
    assert (document.export_origin, document.target_locales) == ("tests", ("fr",))
    assert document.data["u0"].source != "Source 0 %s"
    assert import_movra_json(path, progress=False) == document and len(displays) == 1


def test_async_native_json_over_600_units(tmp_path) -> None:
    path = write_native_json(tmp_path / "big.json", 600)
    items = asyncio.run(drain(import_movra_json_async(path)))
    assert dict(items) == import_movra_json(path).data and len(items) == 600


@pytest.mark.parametrize(
    "entry",
    [
        import_movra,
        stream_movra,
        import_movra_async,
        import_movra_json,
        stream_movra_json,
        import_movra_json_async,
    ],
)
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((b"x",), {}, "filepath must be str, got bytes"),
        (("x",), {"include_tags": 1}, "include_tags must be bool, got int"),
        (("x",), {"tag_syntax": "html"}, "tag_syntax must be TagSyntax, got str"),
        (("x",), {"inline_placeholders": 0}, "inline_placeholders must be bool"),
    ],
)
def test_argument_types(entry, args, kwargs, message) -> None:
    with pytest.raises(TypeError, match=message):
        entry(*args, **kwargs)


@pytest.mark.parametrize("entry", [import_movra, import_movra_json])
def test_progress_must_be_a_bool(entry) -> None:
    with pytest.raises(TypeError, match="progress must be bool, got int"):
        entry("missing", progress=1)
