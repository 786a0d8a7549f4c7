"""Native export shortcuts of in-memory and streamed documents."""

from __future__ import annotations

import os
import sys
import types
from pathlib import Path
from typing import Any

import pytest

from movra import _movra_native as native
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.parsers.interchange import (
    try_native_base_export,
    try_native_base_po_export,
    try_native_base_po_interchange_export,
    try_native_interchange_export,
)

PREVIOUS = b"previous output\n"


class Recorder:
    """A native export stand-in: records its calls, writes a marker, returns a result."""

    def __init__(self, name: str, result: Any, log: list[str] | None = None) -> None:
        self.name = name
        self.result = result
        self.calls: list[tuple[Any, ...]] = []
        self.log = log if log is not None else []

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        assert kwargs == {}
        self.calls.append(args)
        self.log.append(self.name)
        Path(args[1]).write_bytes(self.name.encode())
        return self.result


def document(**extensions: Any) -> BaseStructure:
    data = {
        "u1": Data("One", targets={"de": TargetData("Eins")}),
        "u2": Data("Two", targets={"de": TargetData("Zwei")}),
    }
    return BaseStructure("en", "de", data, ("de",), extensions=dict(extensions))


def leftovers(directory: Path) -> list[str]:
    return [name for name in os.listdir(directory) if name.endswith(".tmp")]


@pytest.fixture
def target(tmp_path: Path) -> Path:
    path = tmp_path / "out.xlf"
    path.write_bytes(PREVIOUS)
    return path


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


@pytest.mark.parametrize("output_format", ["tmx", "xliff"])
def test_base_export_through_the_proxy(tmp_path, generic_writer, output_format):
    doc = document(input_format="tmx")
    target = tmp_path / f"out.{output_format}"
    plain = tmp_path / f"plain.{output_format}"
    getattr(doc.export, output_format)(target)
    assert generic_writer == []
    assert native.export_base_interchange(doc, str(plain), output_format) == 2
    assert target.read_bytes() == plain.read_bytes()
    assert leftovers(tmp_path) == []


def test_base_export_returns_the_count(target):
    assert try_native_base_export(document(), target, "xliff") == 2
    assert target.read_bytes() != PREVIOUS


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(BaseStructure("", "de", {"u": Data("One")}), id="no-source-locale"),
        pytest.param(BaseStructure("en", "de", {"u": Data("One\x01")}), id="control-in-unit"),
    ],
)
def test_native_decline_falls_back_to_the_generic_writer(target, generic_writer, doc):
    assert try_native_base_export(doc, target, "xliff") is None
    assert target.read_bytes() == PREVIOUS and leftovers(target.parent) == []
    doc.export.xliff(target)
    assert generic_writer == [
        ("xliff", (doc,), dict(filepath=target, group_by_resource=None, resolve_placeholders=True))
    ]


def test_native_error_is_not_a_decline(monkeypatch, target, generic_writer):
    doc = document()
    with pytest.raises(ValueError, match="format_name must be"):
        try_native_base_export(doc, target, "po")

    def disk_full(document: Any, path: str, output_format: str, *grouping: bool) -> None:
        Path(path).write_bytes(b"<partial")
        raise OSError("disk full")

    monkeypatch.setattr(native, "export_base_interchange", disk_full)
    with pytest.raises(OSError, match="disk full"):
        doc.export.tmx(target)
    assert generic_writer == []
    assert target.read_bytes() == PREVIOUS and leftovers(target.parent) == []


def test_document_split_per_locale_takes_the_native_writer(target, generic_writer):
    doc = BaseStructure("en", None, {"u": Data("One")}, ("de", "fr"))
    doc.export.xliff(target)
    assert generic_writer == []
    plain = target.parent / "plain.xlf"
    assert native.export_base_interchange(doc, str(plain), "xliff") == 2
    assert target.read_bytes() == plain.read_bytes()


def test_grouped_xliff_takes_a_shortcut_for_documents_only(monkeypatch, target, generic_writer):
    grouped = target.parent / "grouped.xlf"
    assert native.export_base_interchange(document(), str(grouped), "xliff", True) == 2
    document().export.xliff(target, group_by_resource=True)
    assert generic_writer == []
    assert target.read_bytes() == grouped.read_bytes()

    def refuse(*args: Any) -> None:
        raise AssertionError("native side reached")

    monkeypatch.setattr(native, "export_base_interchange", refuse)
    target.write_bytes(PREVIOUS)
    streamed = StreamingStructure("en", "de", iter(()))
    assert try_native_base_export(document(), target, "tmx", group_by_resource=True) is None
    assert try_native_interchange_export(streamed, target, "xliff", group_by_resource=True) is None
    StreamingStructure("en", "de", iter(())).export.xliff(target, group_by_resource=True)
    assert [call[2]["group_by_resource"] for call in generic_writer] == [True]
    assert target.read_bytes() == PREVIOUS


@pytest.mark.parametrize(
    ("input_format", "po_result", "expected", "log"),
    [
        pytest.param("po", 4, 4, ["po"], id="po-written-as-po"),
        pytest.param("po", None, 9, ["po", "base"], id="po-declined-falls-through"),
        pytest.param("PO", 4, 9, ["base"], id="other-case-is-not-po"),
        pytest.param(None, 4, 9, ["base"], id="none"),
        pytest.param("missing", 4, 9, ["base"], id="missing"),
    ],
)
def test_po_derived_documents_go_to_the_po_export_first(
    monkeypatch, target, input_format, po_result, expected, log
):
    calls: list[str] = []
    po = Recorder("po", po_result, calls)
    base = Recorder("base", 9, calls)
    monkeypatch.setattr(native, "export_base_po_interchange", po, raising=False)
    monkeypatch.setattr(native, "export_base_interchange", base)
    doc = document() if input_format == "missing" else document(input_format=input_format)
    assert try_native_base_export(doc, target, "tmx") == expected
    assert calls == log
    assert target.read_bytes() == log[-1].encode()
    assert leftovers(target.parent) == []
    for stand_in in (po, base):
        for args in stand_in.calls:
            assert args[0] is doc and args[2] == "tmx"
            assert Path(args[1]).parent == target.parent and args[1].endswith(".tmp")


@pytest.mark.parametrize("value", [1, b"po", ["po"]])
def test_input_format_must_be_text(monkeypatch, target, value):
    log: list[str] = []
    monkeypatch.setattr(native, "export_base_interchange", Recorder("base", 1, log))
    with pytest.raises(TypeError, match="^extension 'input_format' must be str or None"):
        try_native_base_export(document(input_format=value), target, "xliff")
    assert log == [] and target.read_bytes() == PREVIOUS and leftovers(target.parent) == []


@pytest.mark.parametrize(
    ("call", "native_name", "third"),
    [
        pytest.param(
            lambda doc, path: try_native_base_po_interchange_export(doc, path, "xliff"),
            "export_base_po_interchange",
            "xliff",
            id="po-interchange",
        ),
        pytest.param(
            lambda doc, path: try_native_base_po_export(doc, path),
            "export_base_po",
            "auto",
            id="po-default-mode",
        ),
        pytest.param(
            lambda doc, path: try_native_base_po_export(doc, path, mode="gettext"),
            "export_base_po",
            "gettext",
            id="po-mode",
        ),
    ],
)
@pytest.mark.parametrize("result", [3, None, "3"])
def test_po_exports(monkeypatch, target, call, native_name, third, result):
    stand_in = Recorder(native_name, result)
    monkeypatch.setattr(native, native_name, stand_in, raising=False)
    doc = document(input_format="po")
    if result == "3":
        with pytest.raises(TypeError, match="must return int or None, not str"):
            call(doc, target)
    else:
        assert call(doc, target) == result
    ((got_doc, temporary, got_third, *rest),) = stand_in.calls
    assert got_doc is doc and got_third == third and Path(temporary).parent == target.parent
    # The PO-derived export names the catalogue read, here none: neither the target nor
    # the temporary file.
    assert rest == (["movra", True] if native_name == "export_base_po_interchange" else [])
    assert target.read_bytes() == (native_name.encode() if result == 3 else PREVIOUS)
    assert leftovers(target.parent) == []


@pytest.mark.parametrize("name", ["export_base_po_interchange", "export_base_po"])
def test_po_exports_need_the_native_po_codec(monkeypatch, tmp_path, name):
    monkeypatch.delattr(native, name, raising=False)
    target = tmp_path / "new" / "out.po"
    with pytest.raises(ImportError):
        if name == "export_base_po":
            try_native_base_po_export(document(), target)
        else:
            try_native_base_po_interchange_export(document(), target, "tmx")
    assert not target.parent.exists()


def test_real_po_export(tmp_path):
    target = tmp_path / "out.po"
    assert try_native_base_po_export(document(), target) == 2
    assert 'msgid "One"' in target.read_text()


class OfficeItems:
    def __init__(self, marker: Any, result: Any = 5) -> None:
        if marker is not None:
            self._movra_native_office = marker
        self.result = result
        self.calls: list[tuple[Any, ...]] = []

    def __iter__(self) -> OfficeItems:
        return self

    def __next__(self) -> Any:
        raise StopIteration

    def export(self, *args: Any) -> Any:
        self.calls.append(args)
        return self.result


@pytest.mark.parametrize(
    ("marker", "result", "expected"),
    [
        pytest.param(True, 5, 5, id="marked"),
        pytest.param(True, None, None, id="marked-declines"),
        pytest.param(True, "5", TypeError, id="marked-bad-result"),
        pytest.param(1, 5, None, id="truthy-but-not-true"),
        pytest.param(None, 5, None, id="unmarked"),
    ],
)
def test_office_items_are_exported_only_with_the_true_marker(marker, result, expected):
    items = OfficeItems(marker, result)
    doc = StreamingStructure("en", "de", items)
    if isinstance(expected, type):
        with pytest.raises(expected):
            try_native_interchange_export(doc, "out.xlf", "xliff")
    else:
        assert try_native_interchange_export(doc, "out.xlf", "xliff") == expected
    assert items.calls == ([(doc, "out.xlf", "xliff")] if marker is True else [])


def test_marker_read_errors_reach_the_caller():
    class Broken(OfficeItems):
        @property
        def _movra_native_office(self) -> bool:
            raise RuntimeError("marker")

    with pytest.raises(RuntimeError, match="marker"):
        try_native_interchange_export(StreamingStructure("en", "de", Broken(None)), "o", "xliff")


def test_plain_streamed_items_decline_at_once(tmp_path):
    items = iter([("u", Data("One"))])
    doc = StreamingStructure("en", "de", items)
    assert try_native_interchange_export(doc, tmp_path / "out.xlf", "xliff") is None
    assert os.listdir(tmp_path) == []
    assert list(doc.items) == [("u", Data("One"))]


def test_document_kinds_are_checked():
    streamed = StreamingStructure("en", "de", iter(()))
    with pytest.raises(TypeError, match="^document must be BaseStructure"):
        try_native_base_export(streamed, "out", "tmx")
    with pytest.raises(TypeError, match="^document must be StreamingStructure"):
        try_native_interchange_export(document(), "out", "tmx")
