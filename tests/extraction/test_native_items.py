"""Streamed documents with native items: iteration, the native export and its declines."""

from __future__ import annotations

import os
import sys
import types
from pathlib import Path
from typing import Any

import pytest

from movra import _movra_native as native
from movra.data.structure import Data, StreamingStructure, TargetData
from movra.parsers import interchange
from movra.parsers.interchange import (
    NativeDocumentSnapshot,
    NativeInterchangeItems,
    attach_native_items,
    iter_native_records,
    open_native_reader,
    try_native_interchange_export,
)


class Counter:
    def __init__(self, action: Any = None) -> None:
        self.calls = 0
        self.action = action

    def __call__(self) -> None:
        self.calls += 1
        if self.action is not None:
            self.action()


def unit(record: Any) -> tuple[str, Data]:
    targets = {locale: TargetData(text) for locale, text in record[4]}
    return record[1], Data(record[2], record[3], targets)


def stream(
    path: Path,
    fmt: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    copy_if_same: bool = False,
    format_version: str = "0.1",
    extra_extensions: dict[str, str] | None = None,
) -> tuple[StreamingStructure, Counter]:
    """A streamed document built from a native reader's header, as the importers build it."""
    reader = open_native_reader(str(path), fmt, source_language, target_language)
    document = StreamingStructure(
        source_locale=reader.source_locale or "",
        target_locale=reader.target_locale,
        items=(unit(record) for record in iter_native_records(reader)),
        target_locales=tuple(reader.target_locales),
        format_version=format_version,
        export_origin=reader.export_origin,
        export_timestamp=reader.export_timestamp,
        source_language=reader.source_language,
        target_language=reader.target_language,
        target_languages=tuple(reader.target_languages),
        extensions={**reader.extensions, **(extra_extensions or {})},
    )
    close_source = Counter(reader.close)
    attach_native_items(
        document,
        source_path=str(path),
        input_format=fmt,
        source_language=source_language,
        target_language=target_language,
        mode="full",
        copy_if_same=copy_if_same,
        close_source=close_source,
    )
    return document, close_source


def no_temporary_files(directory: Path) -> bool:
    return not any(name.endswith(".tmp") for name in os.listdir(directory))


@pytest.fixture
def generic_writer(monkeypatch):
    """Stands in for the public write API: the generic path the proxy falls back to."""
    calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []

    def writer(name: str) -> Any:
        def write(*args: Any, **kwargs: Any) -> None:
            calls.append((name, args, kwargs))

        return write

    module = types.SimpleNamespace(tmx=writer("tmx"), xliff=writer("xliff"))
    monkeypatch.setitem(sys.modules, "movra.parse.write", module)
    return calls


def test_untouched_stream_is_written_by_the_native_conversion(tmx_path, tmp_path, generic_writer):
    document, close_source = stream(tmx_path, "tmx", source_language="en", target_language="de")
    items = document.items
    target = tmp_path / "out.xlf"
    plain = tmp_path / "plain.xlf"
    document.export.xliff(target)
    assert generic_writer == []
    assert native.convert_interchange(str(tmx_path), str(plain), "tmx", "xliff", "en", "de") == 3
    assert target.read_bytes() == plain.read_bytes()
    assert close_source.calls == 1
    assert list(items) == [] and document.items is items
    assert no_temporary_files(tmp_path)


@pytest.mark.parametrize(
    ("output_format", "languages", "copy_if_same"),
    [
        pytest.param("xliff", ("en", "de"), False, id="xliff"),
        pytest.param("tmx", (None, "de"), True, id="tmx-one-language-never-copies"),
        pytest.param("tmx", (None, None), True, id="tmx-copied"),
    ],
)
def test_export_returns_the_native_count(
    tmx_path, tmp_path, output_format, languages, copy_if_same
):
    source_language, target_language = languages
    document, close_source = stream(
        tmx_path,
        "tmx",
        source_language=source_language,
        target_language=target_language,
        copy_if_same=copy_if_same,
    )
    target = tmp_path / f"out.{output_format}"
    assert try_native_interchange_export(document, target, output_format) == 3
    assert close_source.calls == 1
    copied = target.read_bytes() == tmx_path.read_bytes()
    assert copied == (languages == (None, None))


@pytest.mark.parametrize(
    ("attached", "output_format", "passed"),
    [(True, "tmx", True), (True, "xliff", False), (False, "tmx", False)],
)
def test_copy_only_into_the_same_format(monkeypatch, tmx_path, attached, output_format, passed):
    calls = []

    def convert(*args: Any, **kwargs: Any) -> int:
        calls.append((args, kwargs))
        return 0

    monkeypatch.setattr(interchange, "convert_native_path", convert)
    document, close_source = stream(tmx_path, "tmx", target_language="de", copy_if_same=attached)
    assert document.items.export(document, "out", output_format) == 0
    assert calls == [
        (
            (str(tmx_path), "out", "tmx", output_format),
            dict(
                source_language=None,
                target_language="de",
                mode="full",
                copy_if_same=passed,
                read_projection=None,
            ),
        )
    ]
    assert close_source.calls == 1 and list(document.items) == []


def pull_one(document: StreamingStructure) -> None:
    next(document.items)


def set_field(name: str, value: Any) -> Any:
    return lambda document: setattr(document, name, value)


ALL = ["a", "b", "c"]


@pytest.mark.parametrize(
    ("change", "remaining"),
    [
        pytest.param(pull_one, ["b", "c"], id="one-item-pulled"),
        pytest.param(lambda document: document.items.close(), [], id="closed"),
        pytest.param(set_field("target_locale", "fr"), ALL, id="target-locale"),
        pytest.param(set_field("format_version", "2"), ALL, id="format-version"),
        pytest.param(set_field("target_locales", ("de", "fr")), ALL, id="target-locales"),
        pytest.param(lambda document: document.extensions.update(x="1"), ALL, id="extension"),
    ],
)
def test_started_closed_or_changed_documents_decline_without_touching_files(
    monkeypatch, tmx_path, tmp_path, change, remaining
):
    def refuse(*args: Any, **kwargs: Any) -> None:
        raise AssertionError("native side reached")

    document, close_source = stream(tmx_path, "tmx", target_language="de")
    change(document)
    snapshot = NativeDocumentSnapshot.from_document(document)
    monkeypatch.setattr(native, "convert_interchange", refuse)
    monkeypatch.setattr(native, "Reader", refuse)
    target = tmp_path / "out.xlf"
    assert try_native_interchange_export(document, target, "xliff") is None
    assert not target.exists()
    assert NativeDocumentSnapshot.from_document(document) == snapshot
    monkeypatch.undo()
    assert [unit_id for unit_id, _ in document.items] == remaining


def test_export_under_way_declines_a_second_one(monkeypatch, tmx_path):
    document, _ = stream(tmx_path, "tmx", target_language="de")
    inner = []

    def convert(*args: Any, **kwargs: Any) -> int:
        inner.append(document.items.export(document, "other", "xliff"))
        return 5

    monkeypatch.setattr(interchange, "convert_native_path", convert)
    assert document.items.export(document, "out", "xliff") == 5
    assert inner == [None]


def complete_read(path: Path, fmt: str) -> dict[str, Any]:
    reader = native.Reader(str(path), fmt)
    while reader.read_batch(256):
        pass
    extensions = dict(reader.extensions)
    if fmt == "xliff":
        extensions["xliff_version"] = reader.version
    metadata = dict(
        source_locale=reader.source_locale or "",
        target_locale=reader.target_locale,
        target_locales=tuple(reader.target_locales),
        export_origin=reader.export_origin,
        export_timestamp=reader.export_timestamp,
        source_language=reader.source_language,
        target_language=reader.target_language,
        target_languages=tuple(reader.target_languages),
        extensions=extensions,
    )
    reader.close()
    return metadata


@pytest.mark.parametrize(
    ("source", "fmt", "output_format", "first_ids"),
    [
        pytest.param("xliff_path", "xliff", "tmx", ["one", "two", "three"], id="xliff-two-targets"),
        pytest.param(
            "tmx_two_targets_path", "tmx", "xliff", ["a", "b", "c"], id="tmx-two-target-locales"
        ),
    ],
)
def test_decline_refreshes_the_metadata_and_keeps_the_items(
    request, tmp_path, source, fmt, output_format, first_ids
):
    path = request.getfixturevalue(source)
    document, close_source = stream(
        path, fmt, format_version="9.9", extra_extensions={"stale": "x"}
    )
    extensions = document.extensions
    target = tmp_path / "out"
    assert try_native_interchange_export(document, target, output_format) is None
    assert not target.exists() and no_temporary_files(tmp_path)
    expected = complete_read(path, fmt)
    got = {name: getattr(document, name) for name in expected}
    assert got == expected
    assert document.extensions is extensions and "stale" not in extensions
    assert ("xliff_version" in extensions) == (fmt == "xliff")
    assert document.format_version == "9.9"
    assert close_source.calls == 0
    assert [unit_id for unit_id, _ in document.items] == first_ids
    assert close_source.calls == 1


def test_xliff_refresh_takes_the_version_from_the_reader(monkeypatch, xliff_path):
    class Reader:
        version = "2.1"
        source_locale = None
        target_locale = "de"
        target_locales = ["de"]
        export_origin = "tool"
        export_timestamp = "now"
        source_language = None
        target_language = "de"
        target_languages = ["de"]
        extensions = {"xliff_version": "1.2", "input_format": "xliff"}
        closes = 0

        def __init__(self, *args: Any) -> None:
            self.batches = [[(False, "u")], []]

        def read_batch(self, batch_size: int) -> list[Any]:
            assert batch_size == 256
            return self.batches.pop(0)

        def close(self) -> None:
            Reader.closes += 1

    document, _ = stream(xliff_path, "xliff")
    monkeypatch.setattr(interchange, "convert_native_path", lambda *a, **k: None)
    monkeypatch.setattr(native, "Reader", Reader)
    assert document.items.export(document, "out", "tmx") is None
    assert document.source_locale == ""
    assert document.extensions == {"xliff_version": "2.1", "input_format": "xliff"}
    assert document.export_origin == "tool" and Reader.closes == 1


def test_failed_refresh_closes_the_reader_and_the_items(monkeypatch, xliff_path):
    opened = []

    class Reader:
        def __init__(self, *args: Any) -> None:
            opened.append(self)
            self.closes = 0

        def read_batch(self, batch_size: int) -> Any:
            return ("not", "a list")

        def close(self) -> None:
            self.closes += 1

    document, close_source = stream(xliff_path, "xliff")
    monkeypatch.setattr(interchange, "convert_native_path", lambda *a, **k: None)
    monkeypatch.setattr(native, "Reader", Reader)
    with pytest.raises(TypeError, match="must return a list"):
        document.items.export(document, "out", "tmx")
    assert opened[0].closes == 1 and close_source.calls == 1
    assert list(document.items) == []


def test_po_refresh_copies_the_po_reader_metadata(monkeypatch):
    class PoReader:
        source_locale = "en"
        target_locale = None
        target_locales = ["de", "fr"]
        export_origin = "po-tool"
        export_timestamp = "2024"
        source_language = "en"
        target_language = None
        target_languages = ["de", "fr"]
        extensions = {"input_format": "po", "po_import_mode": "gettext"}
        opened: list[tuple[Any, ...]] = []

        def __init__(self, *args: Any) -> None:
            PoReader.opened.append(args)
            self.batches = [[("u", Data("One"))], []]
            self.closed = False

        def read_batch(self, batch_size: int) -> list[Any]:
            return self.batches.pop(0)

        def close(self) -> None:
            self.closed = True

    monkeypatch.setattr(native, "PoReader", PoReader, raising=False)
    monkeypatch.setattr(interchange, "convert_native_path", lambda *a, **k: None)
    extensions = {"input_format": "po", "old": "1"}
    document = StreamingStructure("", "de", iter([("u", Data("One"))]), extensions=extensions)
    attach_native_items(
        document,
        source_path="a.po",
        input_format="po",
        source_language=None,
        target_language="de",
        mode="gettext",
        copy_if_same=False,
        close_source=Counter(),
    )
    assert document.items.export(document, "out", "xliff") is None
    assert PoReader.opened == [("a.po", None, "de", "gettext")]
    assert document.source_locale == "en" and document.target_locale is None
    assert document.target_locales == ("de", "fr") and document.target_languages == ("de", "fr")
    assert document.export_origin == "po-tool" and document.export_timestamp == "2024"
    assert document.extensions is extensions
    assert extensions == {"input_format": "po", "po_import_mode": "gettext"}
    assert [unit_id for unit_id, _ in document.items] == ["u"]


def test_native_conversion_error_closes_the_items(tmx_path, tmp_path):
    document, close_source = stream(tmx_path, "tmx", target_language="de")
    with pytest.raises(ValueError, match="format_name must be"):
        try_native_interchange_export(document, tmp_path / "out", "bogus")
    assert close_source.calls == 1 and list(document.items) == []
    assert no_temporary_files(tmp_path)


def test_close_error_after_a_count_reaches_the_caller(monkeypatch):
    def failing() -> None:
        raise OSError("close failed")

    document = StreamingStructure("en", "de", ())
    document.items = native_items(iter(()), Counter(failing), document)
    monkeypatch.setattr(interchange, "convert_native_path", lambda *a, **k: 3)
    with pytest.raises(OSError, match="close failed"):
        document.items.export(document, "out", "xliff")
    assert document.items.export(document, "out", "xliff") is None


def failing_items(fail_at: int):
    for index in range(fail_at):
        yield (f"u{index}", Data(f"unit {index}"))
    raise OSError("bad unit")


def native_items(
    items: Any, close_source: Any = None, document: StreamingStructure | None = None
) -> NativeInterchangeItems:
    document = document or StreamingStructure("en", "de", ())
    return NativeInterchangeItems(
        items,
        "a.tmx",
        "tmx",
        None,
        None,
        "full",
        False,
        NativeDocumentSnapshot.from_document(document),
        close_source or Counter(),
    )


def test_reader_failing_at_the_third_unit():
    close_source = Counter()
    items = native_items(failing_items(2), close_source)
    assert [next(items)[0], next(items)[0]] == ["u0", "u1"]
    with pytest.raises(OSError, match="bad unit"):
        next(items)
    assert close_source.calls == 1
    with pytest.raises(StopIteration):
        next(items)


def test_empty_source_closes_at_the_first_pull():
    close_source = Counter()
    document = StreamingStructure("en", "de", ())
    items = native_items(iter(()), close_source, document)
    document.items = items
    with pytest.raises(StopIteration):
        next(items)
    assert close_source.calls == 1
    assert items.export(document, "out", "xliff") is None


@pytest.mark.parametrize(
    "item",
    [
        pytest.param(["u", Data("x")], id="list"),
        pytest.param(("u", "x"), id="not-data"),
        pytest.param((1, Data("x")), id="id-not-text"),
        pytest.param(("u", Data("x"), None), id="triple"),
    ],
)
def test_items_must_be_unit_pairs(item):
    close_source = Counter()
    items = native_items(iter([item]), close_source)
    with pytest.raises(TypeError, match="must be a \\(str, Data\\) pair"):
        next(items)
    assert close_source.calls == 1


def test_close_releases_the_source_even_when_the_items_fail_to_close():
    class Items:
        def __next__(self) -> Any:
            raise AssertionError

        def close(self) -> None:
            raise RuntimeError("items")

    def source_fails() -> None:
        raise OSError("source")

    for close_source, calls in ((Counter(), 1), (Counter(source_fails), 1)):
        items = native_items(Items(), close_source)
        with pytest.raises(RuntimeError, match="items"):
            items.close()
        assert close_source.calls == calls
        items.close()
        assert close_source.calls == calls


def test_snapshot_ignores_extension_order_but_not_locale_order():
    document = StreamingStructure(
        "en", "de", (), target_locales=("de", "fr"), extensions={"b": "2", "a": "1"}
    )
    snapshot = NativeDocumentSnapshot.from_document(document)
    assert snapshot.extensions == (("a", "1"), ("b", "2"))
    document.extensions = {"a": "1", "b": "2"}
    assert snapshot.matches(document)
    document.extensions["a"] = "changed"
    assert not snapshot.matches(document)
    assert snapshot.extensions == (("a", "1"), ("b", "2"))
    document.extensions["a"] = "1"
    document.target_locales = ("fr", "de")
    assert not snapshot.matches(document)


def test_snapshot_is_an_immutable_record():
    document = StreamingStructure("en", None, ())
    snapshot = NativeDocumentSnapshot.from_document(document)
    assert snapshot == NativeDocumentSnapshot("en", None, (), "0.1", "", "", None, None, (), ())
    assert hash(snapshot) == hash(NativeDocumentSnapshot.from_document(document))
    with pytest.raises(AttributeError):
        snapshot.source_locale = "fr"


ATTACH = dict(
    source_path="a.tmx",
    input_format="tmx",
    source_language=None,
    target_language=None,
    mode="full",
    copy_if_same=False,
    close_source=lambda: None,
)


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("source_path", Path("a.tmx")),
        ("input_format", None),
        ("source_language", 1),
        ("target_language", b"de"),
        ("mode", 0),
        ("copy_if_same", 1),
        ("close_source", "close"),
    ],
)
def test_attach_argument_kinds(name, value):
    document = StreamingStructure("en", None, iter(()))
    items = document.items
    with pytest.raises(TypeError, match=f"^{name} must be"):
        attach_native_items(document, **{**ATTACH, name: value})
    assert document.items is items


def test_attach_needs_a_streaming_document():
    from movra.data.structure import BaseStructure

    with pytest.raises(TypeError, match="^document must be StreamingStructure"):
        attach_native_items(BaseStructure("en", None, {}), **ATTACH)
