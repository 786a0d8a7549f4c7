"""One-call TMX conversions: native where the codec takes the file, else streamed into an exporter."""

from __future__ import annotations

import importlib.util
import os
from typing import Any

import pytest

import movra._movra_native as native
from movra.data.structure import ConversionStats, StreamingStructure
from movra.data.targets import target_text
from movra.importers import (
    _convert_tmx,
    _convert_tmx_to,
    convert_tmx_to_csv,
    convert_tmx_to_tmx,
    convert_tmx_to_xliff,
    import_csv,
    import_tmx,
)
from movra.io.atomic import AsyncExportCancelled
from movra.parsers.tmx import extraction as tmx_extraction
from tests.importers._files import HEADER, TWO_TARGETS, simple_units, tu, write_tmx

ONE_TARGET_HEADER = HEADER.replace('srclang="en"', 'srclang="en" tgtlang="de"')


def available(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def needs(module: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(not available(module), reason=f"waits for {module}")


@pytest.fixture
def converter_calls(monkeypatch) -> list[tuple[Any, ...]]:
    calls: list[tuple[Any, ...]] = []
    real = native.convert_interchange

    def recording(*args: Any) -> Any:
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(native, "convert_interchange", recording)
    return calls


@pytest.fixture
def declining_converter(monkeypatch) -> list[tuple[Any, ...]]:
    calls: list[tuple[Any, ...]] = []

    def declining(*args: Any) -> None:
        calls.append(args)
        return None

    monkeypatch.setattr(native, "convert_interchange", declining)
    return calls


class LineExporter:
    """Writes one line per unit it pulls; records what it was given."""

    def __init__(self, stop_after: int | None = None, write: bool = True) -> None:
        self.documents: list[StreamingStructure] = []
        self.stop_after = stop_after
        self.write = write

    def __call__(self, document: StreamingStructure, path: str) -> str:
        self.documents.append(document)
        lines = []
        for unit_id, data in document.items:
            lines.append(f"{unit_id}\t{data.source}\t{sorted(data.targets)}\t{data.target}\n")
            if self.stop_after is not None and len(lines) == self.stop_after:
                break
        if self.write:
            with open(path, "w", encoding="utf-8") as stream:
                stream.write("header\n" + "".join(lines))
        return "ignored"


@pytest.fixture
def one_target(tmp_path) -> str:
    return write_tmx(tmp_path / "one.tmx", simple_units(4, "de"), ONE_TARGET_HEADER)


def test_native_conversion(tmp_path, one_target, converter_calls) -> None:
    target = tmp_path / "out" / "one.tmx"
    exporter = LineExporter()
    stats = _convert_tmx(one_target, str(target), "tmx", exporter, None, None)
    assert isinstance(stats, ConversionStats)
    assert (stats.units_read, stats.units_written) == (4, 4)
    assert stats.input_bytes == os.path.getsize(one_target)
    assert stats.output_bytes == os.path.getsize(target) > 0
    assert stats.seconds >= 0 and exporter.documents == []
    (call,) = converter_calls
    # The conversion refuses the units the default read of the stream refuses.
    assert call[0] == one_target and call[2:] == (
        "tmx", "tmx", None, None, "full", False, False, True, True, None
    )  # fmt: skip


@pytest.mark.parametrize("entry", [convert_tmx_to_tmx, convert_tmx_to_xliff])
def test_empty_target_language_keeps_the_translations(
    tmp_path, one_target, converter_calls, entry
) -> None:
    target = tmp_path / "out.xml"
    stats = entry(one_target, str(target), source_language="", target_language="")
    assert stats.units_read == 4
    assert converter_calls[0][4:6] == (None, None)
    assert "de 0" in target.read_text(encoding="utf-8")


def test_declined_native_conversion_takes_the_counting_path(
    tmp_path, one_target, declining_converter, monkeypatch
) -> None:
    readers: list[Any] = []
    real = tmx_extraction.open_native_reader

    def recording(*args: Any) -> Any:
        readers.append(real(*args))
        return readers[-1]

    monkeypatch.setattr(tmx_extraction, "open_native_reader", recording)
    target = tmp_path / "out.txt"
    target.write_text("old", encoding="utf-8")
    exporter = LineExporter()
    stats = _convert_tmx(one_target, str(target), "xliff", exporter, "en", "")
    assert len(declining_converter) == 1 and declining_converter[0][4:6] == ("en", None)
    (document,) = exporter.documents
    assert isinstance(document, StreamingStructure) and document.target_locale == "de"
    assert (stats.units_read, stats.units_written) == (4, 4)
    assert stats.output_bytes == os.path.getsize(target) and stats.seconds >= 0
    assert target.read_text(encoding="utf-8").count("\n") == 5
    assert all(reader.closed for reader in readers)


def test_no_output_format_never_asks_the_native_converter(
    tmp_path, one_target, converter_calls
) -> None:
    stats = _convert_tmx(one_target, str(tmp_path / "o.txt"), None, LineExporter(), None, None)
    assert converter_calls == [] and stats.units_read == 4


def test_exporter_that_stops_early_or_writes_nothing(tmp_path, one_target) -> None:
    target = tmp_path / "none.txt"
    stats = _convert_tmx(
        one_target, str(target), None, LineExporter(stop_after=2, write=False), None, None
    )
    assert (stats.units_read, stats.units_written, stats.output_bytes) == (2, 2, 0)


def test_empty_tmx_on_the_generic_path(tmp_path) -> None:
    path = write_tmx(tmp_path / "e.tmx", "")
    target = tmp_path / "e.txt"
    stats = _convert_tmx(path, str(target), None, LineExporter(), None, None)
    assert (stats.units_read, stats.units_written) == (0, 0)
    assert stats.output_bytes == len("header\n")


def test_generic_path_sees_the_same_units_as_the_import(tmp_path, declining_converter) -> None:
    path = write_tmx(tmp_path / "two.tmx", TWO_TARGETS)
    seen: list[Any] = []

    def keeping(document: StreamingStructure, target: str) -> None:
        seen.extend(document.items)

    _convert_tmx(path, str(tmp_path / "x"), "tmx", keeping, None, None)
    assert dict(seen) == import_tmx(path).data


def test_errors_propagate_and_leave_the_target(tmp_path, declining_converter) -> None:
    bad = tmp_path / "bad.tmx"
    bad.write_text('<xliff version="1.2"/>', encoding="utf-8")
    target = tmp_path / "out.tmx"
    with pytest.raises(ValueError, match="Expected TMX XML root"):
        convert_tmx_to_tmx(str(bad), str(target))
    assert not target.exists()

    def failing(document: StreamingStructure, path: str) -> None:
        raise RuntimeError("exporter failed")

    good = write_tmx(tmp_path / "g.tmx", tu("a", "A", ("de", "B")))
    with pytest.raises(RuntimeError, match="exporter failed"):
        _convert_tmx(good, str(target), "tmx", failing, None, None)


@pytest.mark.parametrize("entry", [convert_tmx_to_tmx, convert_tmx_to_xliff, convert_tmx_to_csv])
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((b"a.tmx", "b"), {}, "source_path must be str, got bytes"),
        (("a.tmx", None), {}, "target_path must be str, got NoneType"),
        (("a.tmx", "b"), {"source_language": 1}, "source_language must be str or None"),
        (("a.tmx", "b"), {"target_language": b"de"}, "target_language must be str or None"),
    ],
)
def test_argument_types(entry, args, kwargs, message) -> None:
    with pytest.raises(TypeError, match=message):
        entry(*args, **kwargs)


@needs("movra.exporters.tmx")
@pytest.mark.parametrize(
    ("entry", "root"), [(convert_tmx_to_tmx, "<tmx"), (convert_tmx_to_xliff, "<xliff")]
)
def test_declined_conversion_writes_through_the_exporter(
    tmp_path, entry, root, declining_converter
) -> None:
    path = write_tmx(tmp_path / "two.tmx", TWO_TARGETS)
    target = tmp_path / "out.xml"
    stats = entry(path, str(target))
    assert len(declining_converter) == 1
    assert stats.units_read == stats.units_written == 3
    assert stats.output_bytes == os.path.getsize(target)
    text = target.read_text(encoding="utf-8")
    assert root in text and "Trois" in text


def test_tmx_to_csv(tmp_path, converter_calls) -> None:
    path = write_tmx(tmp_path / "one.tmx", simple_units(3, "de"), ONE_TARGET_HEADER)
    target = tmp_path / "one.csv"
    stats = convert_tmx_to_csv(path, str(target))
    assert converter_calls == [] and stats.units_read == 3
    assert stats.output_bytes == os.path.getsize(target)
    lines = target.read_bytes().split(b"\r\n")
    assert lines[0] == b"id,source,target,status,comment" and len(lines) == 5
    read_back = import_csv(str(target), progress=False)
    assert read_back.target_locale is None
    # Header "target" without a locale: the translations come back as each unit's target.
    assert [unit.target for unit in read_back.data.values()] == [
        target_text(unit, "de") for unit in import_tmx(path).data.values()
    ]


@pytest.mark.parametrize("unset", [0, 1, 2], ids=["at-once", "after-one-check", "after-two"])
def test_a_set_flag_leaves_the_csv_target(tmp_path, unset) -> None:
    path = write_tmx(tmp_path / "one.tmx", simple_units(3, "de"), ONE_TARGET_HEADER)
    target = tmp_path / "out.csv"
    target.write_text("old", encoding="utf-8")
    with pytest.raises(AsyncExportCancelled):
        _convert_tmx_to("csv", path, str(target), None, None, cancellation=_Flag(unset))
    assert target.read_text(encoding="utf-8") == "old"
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


class _Flag:
    """A cancellation flag that turns set after ``unset`` answers."""

    def __init__(self, unset: int) -> None:
        self.unset = unset

    def is_set(self) -> bool:
        self.unset -= 1
        return self.unset < 0


@needs("movra.exporters.xliff")
@pytest.mark.parametrize("unset", [0, 1, 2], ids=["at-once", "after-one-check", "after-two"])
@pytest.mark.parametrize("declined", [False, True], ids=["native", "generic"])
def test_a_set_flag_leaves_the_target(tmp_path, one_target, monkeypatch, unset, declined) -> None:
    if declined:
        monkeypatch.setattr(native, "convert_interchange", lambda *args: None)
    target = tmp_path / "out.xlf"
    target.write_text("old", encoding="utf-8")
    with pytest.raises(AsyncExportCancelled):
        _convert_tmx_to("xliff", one_target, str(target), None, None, cancellation=_Flag(unset))
    assert target.read_text(encoding="utf-8") == "old"
    assert [p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp")] == []


@needs("movra.exporters.xliff")
@pytest.mark.parametrize("declined", [False, True], ids=["native", "generic"])
def test_an_unset_flag_changes_nothing(tmp_path, one_target, monkeypatch, declined) -> None:
    if declined:
        monkeypatch.setattr(native, "convert_interchange", lambda *args: None)
    flagged, plain = tmp_path / "flagged.xlf", tmp_path / "plain.xlf"
    stats = _convert_tmx_to("xliff", one_target, str(flagged), None, None, cancellation=_Flag(99))
    assert stats.units_written == convert_tmx_to_xliff(one_target, str(plain)).units_written == 4
    assert flagged.read_bytes() == plain.read_bytes()


@pytest.mark.parametrize("entry", [convert_tmx_to_tmx, convert_tmx_to_xliff, convert_tmx_to_csv])
def test_a_malformed_xml_declaration_is_refused_on_every_road(tmp_path, entry) -> None:
    # The native conversion reads no declaration: it is refused before, as the stream does.
    source = tmp_path / "bad.tmx"
    good = write_tmx(tmp_path / "good.tmx", simple_units(2, "de"), ONE_TARGET_HEADER)
    text = open(good, encoding="utf-8").read()
    source.write_text(text.replace('version="1.0"', 'version=<x/>"1.0"', 1), encoding="utf-8")
    assert 'version=<x/>"1.0"' in source.read_text(encoding="utf-8")
    target = tmp_path / "out"
    with pytest.raises(ValueError, match="bad.tmx.*not well-formed"):
        entry(str(source), str(target))
    assert not target.exists()
