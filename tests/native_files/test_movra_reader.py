"""MovraExtractor over files written by the native writer."""

from __future__ import annotations

import threading
from pathlib import Path
from typing import Any

import pytest

import movra.parsers.movra
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.movra import MovraExtractor, extraction
from tests.native_files._files import HEADER, units, write_movra

INITIAL = {
    "source_locale": "",
    "target_locale": None,
    "target_locales": (),
    "format_version": "0.1",
    "export_origin": "",
    "export_timestamp": "",
    "source_language": None,
    "target_language": None,
    "target_languages": (),
    "extensions": {},
}
FIELDS = list(INITIAL)


def metadata(extractor: MovraExtractor) -> dict[str, Any]:
    return {name: getattr(extractor, name) for name in FIELDS}


class RecordingReader:
    """Delegates to a native reader and records the sizes of what it returns."""

    def __init__(self, reader: Any, log: list[int]) -> None:
        self._reader = reader
        self._log = log

    def __getattr__(self, name: str) -> Any:
        return getattr(self._reader, name)

    def read_batch(self, batch_size: int = 256) -> list[Any]:
        batch = self._reader.read_batch(batch_size)
        self._log.append(len(batch))
        return batch


@pytest.fixture
def recording(monkeypatch: pytest.MonkeyPatch) -> dict[str, Any]:
    """Every reader the extractors open, with the thread that opened it."""
    log: dict[str, Any] = {"opened": [], "threads": [], "batches": []}
    native_open = MovraExtractor._open_reader

    def open_reader(self: MovraExtractor) -> Any:
        reader = native_open(self)
        log["opened"].append(reader)
        log["threads"].append(threading.get_ident())
        return RecordingReader(reader, log["batches"])

    monkeypatch.setattr(MovraExtractor, "_open_reader", open_reader)
    return log


# What the extractor's fields hold after copying a FakeReader's header.
FAKE_HEADER = {**HEADER, "target_locales": ("fr", "de"), "target_languages": ("French",)}


class FakeReader:
    """A reader that exposes plain Python values, for the header copy."""

    def __init__(self, **overrides: Any) -> None:
        values = {
            **HEADER,
            "target_locales": ["fr", "de"],
            "target_languages": ["French"],
            "extensions": dict(HEADER["extensions"]),
        }
        values.update(overrides)
        for name, value in values.items():
            setattr(self, name, value)
        self.closed = False
        self.batches: list[Any] = []

    def read_batch(self, batch_size: int = 256) -> Any:
        return self.batches.pop(0) if self.batches else []

    def close(self) -> Any:
        self.closed = True


def test_package_exports_only_the_extractor():
    assert movra.parsers.movra.__all__ == ["MovraExtractor"]
    assert movra.parsers.movra.MovraExtractor is extraction.MovraExtractor
    assert extraction._NATIVE_BATCH_SIZE == extraction._ASYNC_BATCH_SIZE == 256


def test_header_is_copied_into_the_fields(tmp_path: Path):
    path = write_movra(tmp_path / "doc.movra", units(2))
    extractor = MovraExtractor(str(path))
    assert metadata(extractor) == HEADER
    assert type(extractor.target_locales) is tuple
    assert type(extractor.target_languages) is tuple


def test_header_copy_is_independent_of_the_reader():
    extractor = MovraExtractor("unused", eager=False)
    reader = FakeReader()
    extractor._sync_metadata(reader)
    reader.target_locales.append("it")
    reader.target_languages.append("Italian")
    reader.extensions["project"] = "changed"
    assert extractor.target_locales == ("fr", "de")
    assert extractor.target_languages == ("French",)
    assert extractor.extensions == HEADER["extensions"]
    assert extractor.extensions is not reader.extensions


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("source_locale", None),
        ("target_locale", 3),
        ("target_locales", ("fr",)),
        ("format_version", b"0.2"),
        ("target_languages", "French"),
        ("extensions", [("k", "v")]),
    ],
)
def test_wrong_header_kind_stops_the_copy_at_that_field(name: str, value: Any):
    extractor = MovraExtractor("unused", eager=False)
    with pytest.raises(TypeError, match=f"MovraReader.{name} must be"):
        extractor._sync_metadata(FakeReader(**{name: value}))
    position = FIELDS.index(name)
    assert metadata(extractor) == {
        field: (FAKE_HEADER if index < position else INITIAL)[field]
        for index, field in enumerate(FIELDS)
    }


def test_missing_header_property_raises_attribute_error():
    extractor = MovraExtractor("unused", eager=False)
    reader = FakeReader()
    del reader.export_origin
    with pytest.raises(AttributeError):
        extractor._sync_metadata(reader)
    assert extractor.format_version == "0.2"
    assert extractor.export_origin == ""


def test_batches_of_256_256_and_88(tmp_path: Path, recording: dict[str, Any]):
    path = write_movra(tmp_path / "doc.movra", units(600))
    extractor = MovraExtractor(str(path), eager=False)
    batches = list(extractor.extract_batches())
    assert [len(b) for b in batches] == [256, 256, 88]
    assert [uid for batch in batches for uid, _ in batch] == [f"u{i}" for i in range(600)]
    assert recording["batches"] == [256, 256, 88, 0]
    assert recording["opened"][0].closed


def test_extract_yields_every_unit_in_file_order(tmp_path: Path, recording: dict[str, Any]):
    written = units(600)
    path = write_movra(tmp_path / "doc.movra", written)
    assert list(MovraExtractor(str(path)).extract()) == written
    assert recording["batches"] == [256, 256, 88, 0]
    assert recording["opened"][0].closed


def test_header_only_file(tmp_path: Path):
    path = write_movra(tmp_path / "doc.movra", [])
    extractor = MovraExtractor(str(path))
    assert list(extractor.extract()) == []
    assert extractor._reader is not None and extractor._reader.closed
    assert metadata(extractor) == HEADER


def test_early_close_then_reopen(tmp_path: Path, recording: dict[str, Any]):
    written = units(5)
    path = write_movra(tmp_path / "doc.movra", written)
    extractor = MovraExtractor(str(path))
    first = extractor.extract()
    assert next(first) == written[0]
    first.close()
    assert recording["opened"][0].closed
    assert list(extractor.extract()) == written
    assert len(recording["opened"]) == 2


def test_second_pass_reads_the_file_as_it_is_then(tmp_path: Path):
    path = write_movra(tmp_path / "doc.movra", units(3))
    extractor = MovraExtractor(str(path))
    assert list(extractor.extract()) == units(3)
    write_movra(path, units(4)[1:], source_locale="de", extensions={})
    assert list(extractor.extract()) == units(4)[1:]
    assert extractor.source_locale == "de"
    assert extractor.extensions == {}


def test_eager_opens_once_at_construction(tmp_path: Path, recording: dict[str, Any]):
    path = write_movra(tmp_path / "doc.movra", units(3))
    extractor = MovraExtractor(str(path))
    assert len(recording["opened"]) == 1
    assert metadata(extractor) == HEADER
    assert list(extractor.extract()) == units(3)
    assert len(recording["opened"]) == 1


def test_lazy_opens_at_the_first_pull(tmp_path: Path, recording: dict[str, Any]):
    path = write_movra(tmp_path / "doc.movra", units(3))
    extractor = MovraExtractor(str(path), eager=False)
    items = extractor.extract()
    assert recording["opened"] == []
    assert metadata(extractor) == INITIAL
    assert next(items) == units(1)[0]
    assert metadata(extractor) == HEADER
    items.close()


def test_unpulled_generator_opens_and_closes_nothing(tmp_path: Path, recording: dict[str, Any]):
    path = write_movra(tmp_path / "doc.movra", units(3))
    extractor = MovraExtractor(str(path), eager=False)
    extractor.extract().close()
    extractor.extract_batches().close()
    assert recording["opened"] == []


def test_missing_file(tmp_path: Path):
    missing = str(tmp_path / "missing.movra")
    with pytest.raises(FileNotFoundError):
        MovraExtractor(missing)
    lazy = MovraExtractor(missing, eager=False)
    items = lazy.extract()
    with pytest.raises(FileNotFoundError):
        next(items)


@pytest.mark.parametrize(
    ("first_line", "message"),
    [("@tmx 1", "expected magic line"), ("@movra 99", "unsupported Movra schema version")],
)
def test_not_a_native_file(tmp_path: Path, first_line: str, message: str):
    path = tmp_path / "doc.movra"
    path.write_text(first_line + '\ndocument {\n  source_locale = "en"\n}\n')
    with pytest.raises(ValueError, match=message):
        MovraExtractor(str(path))


def test_malformed_unit_after_good_ones(tmp_path: Path, recording: dict[str, Any]):
    path = write_movra(tmp_path / "doc.movra", units(2))
    with path.open("a") as stream:
        stream.write('\nunit "broken" {\n  nonsense\n')
    received = []
    with pytest.raises(ValueError):
        for item in MovraExtractor(str(path)).extract():
            received.append(item)
    assert received == units(2)
    assert recording["opened"][0].closed


def test_iterations_share_the_open_reader(tmp_path: Path):
    written = units(300)
    path = write_movra(tmp_path / "doc.movra", written)
    extractor = MovraExtractor(str(path))
    first, second = extractor.extract(), extractor.extract()
    assert next(first) == written[0]
    # The second draws from the same position: the first holds the first batch.
    assert next(second) == written[256]
    first.close()
    received = []
    with pytest.raises(RuntimeError, match="^Movra reader is closed$"):
        for item in second:
            received.append(item)
    assert received == written[257:]


@pytest.mark.parametrize(
    ("filepath", "eager"),
    [
        pytest.param(Path("doc.movra"), True, id="path-object"),
        pytest.param(b"doc.movra", True, id="bytes"),
        pytest.param(None, True, id="none"),
        pytest.param("doc.movra", 1, id="eager-int"),
        pytest.param("doc.movra", None, id="eager-none"),
    ],
)
def test_refused_arguments(filepath: Any, eager: Any, recording: dict[str, Any]):
    with pytest.raises(TypeError):
        MovraExtractor(filepath, eager=eager)
    assert recording["opened"] == []


@pytest.mark.parametrize(
    ("attribute", "value", "message"),
    [
        ("batches", [[("u0", None)]], None),
        ("read_batch", lambda batch_size=256: ("u0",), "read_batch"),
        ("close", lambda: False, "close"),
    ],
)
def test_reader_breaking_its_contract(attribute: str, value: Any, message: str | None):
    extractor = MovraExtractor("unused", eager=False)
    reader = FakeReader()
    setattr(reader, attribute, value)
    extractor._open_reader = lambda: reader  # type: ignore[method-assign]
    if message is None:
        # Items are handed on as the reader made them.
        assert list(extractor.extract()) == [("u0", None)]
        return
    with pytest.raises(TypeError, match=message):
        list(extractor.extract())


def test_closed_must_be_a_bool():
    extractor = MovraExtractor("unused", eager=False)
    reader = FakeReader()
    extractor._reader = reader  # type: ignore[assignment]
    reader.closed = 0  # type: ignore[assignment]
    with pytest.raises(TypeError, match="closed"):
        extractor._ensure_reader()


@pytest.mark.asyncio
async def test_extract_async_reads_on_the_bridge_thread(tmp_path: Path, recording: dict[str, Any]):
    written = units(600)
    path = write_movra(tmp_path / "doc.movra", written)
    extractor = MovraExtractor(str(path), eager=False)
    bridge = extractor.extract_async()
    assert isinstance(bridge, AsyncExtractionBridge)
    assert recording["opened"] == []
    received = [item async for item in bridge]
    assert received == written
    assert recording["threads"] != [threading.get_ident()]
    assert recording["opened"][0].closed
