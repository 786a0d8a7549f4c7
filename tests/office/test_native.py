"""The native XLIFF fast path of streamed Office documents, and when it steps aside."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from lxml import etree

import movra._movra_native as native_module
import movra.office
from movra.data.structure import Data, StreamingStructure
from movra.office.native import NativeOfficeItems, attach_native_office_items
from movra.parsers.interchange import NativeDocumentSnapshot
from tests.office._packages import docx_bytes


class Source:
    def __init__(self, count: int = 3) -> None:
        self._items = iter([(f"u{i}", Data(source=f"s{i}")) for i in range(count)])
        self.pulled = 0
        self.closed = 0

    def __iter__(self) -> Source:
        return self

    def __next__(self) -> tuple[str, Data]:
        self.pulled += 1
        return next(self._items)

    def close(self) -> None:
        self.closed += 1


def document(count: int = 3) -> tuple[StreamingStructure, Source]:
    source = Source(count)
    doc = StreamingStructure(
        source_locale="en", target_locale="de", items=source, extensions={"input_format": "docx"}
    )
    attach_native_office_items(doc)
    return doc, source


@pytest.fixture
def codec(monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """A stand-in native exporter; the test sets what it answers."""
    state: list[Any] = ["count"]

    def export_stream_interchange(doc: Any, path: str, output_format: str) -> Any:
        answer = state[0]
        if answer is None:
            return None
        if isinstance(answer, Exception):
            Path(path).write_bytes(b"partial")
            raise answer
        count = 0
        with open(path, "wb") as stream:
            for unit_id, _ in doc.items:
                stream.write(unit_id.encode() + b"\n")
                count += 1
        return count if answer == "count" else answer

    monkeypatch.setattr(native_module, "export_stream_interchange", export_stream_interchange)
    return state


def leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


@pytest.mark.parametrize("output_format", ["tmx", "XLIFF"])
def test_other_formats_are_not_taken(codec: list[Any], tmp_path: Path, output_format: str) -> None:
    doc, _ = document()
    assert doc.items.export(doc, tmp_path / "o", output_format) is None
    assert not (tmp_path / "o").exists()
    assert [uid for uid, _ in doc.items] == ["u0", "u1", "u2"]


def test_a_started_stream_goes_generic(codec: list[Any], tmp_path: Path) -> None:
    doc, _ = document()
    next(doc.items)
    assert doc.items.export(doc, tmp_path / "o", "xliff") is None
    assert [uid for uid, _ in doc.items] == ["u1", "u2"]


@pytest.mark.parametrize(
    "change",
    [
        lambda d: setattr(d, "target_locale", "fr"),
        lambda d: d.extensions.__setitem__("extra", "x"),
        lambda d: setattr(d, "source_language", "en"),
    ],
    ids=["target-locale", "extension", "language"],
)
def test_changed_metadata_go_generic(codec: list[Any], tmp_path: Path, change: Any) -> None:
    doc, source = document()
    change(doc)
    assert doc.items.export(doc, tmp_path / "o", "xliff") is None
    assert source.pulled == 0


@pytest.mark.parametrize("existing", [False, True])
def test_a_declined_export_touches_nothing(
    codec: list[Any], tmp_path: Path, existing: bool
) -> None:
    codec[0] = None
    target = tmp_path / "o.xlf"
    if existing:
        target.write_bytes(b"before")
    doc, source = document()
    assert doc.items.export(doc, target, "xliff") is None
    assert (target.read_bytes() if existing else target.exists()) == (
        b"before" if existing else False
    )
    assert leftovers(tmp_path) == [] and source.pulled == 0
    assert [uid for uid, _ in doc.items] == ["u0", "u1", "u2"]


@pytest.mark.parametrize("count", [3, 0])
def test_a_completed_export_closes_the_wrapper(
    codec: list[Any], tmp_path: Path, count: int
) -> None:
    target = tmp_path / "o.xlf"
    doc, source = document(count)
    assert doc.items.export(doc, target, "xliff") == count
    assert target.read_bytes() == b"".join(f"u{i}\n".encode() for i in range(count))
    assert source.closed == 1 and leftovers(tmp_path) == []
    assert doc.items.export(doc, target, "xliff") is None
    assert list(doc.items) == []


@pytest.mark.parametrize(
    ("answer", "error"),
    [(OSError("disk full"), OSError), ("three", TypeError), (2.0, TypeError)],
)
def test_a_failing_export_keeps_the_target(
    codec: list[Any], tmp_path: Path, answer: Any, error: type[Exception]
) -> None:
    codec[0] = answer
    target = tmp_path / "o.xlf"
    target.write_bytes(b"before")
    doc, source = document()
    with pytest.raises(error):
        doc.items.export(doc, target, "xliff")
    assert target.read_bytes() == b"before" and leftovers(tmp_path) == []
    assert source.closed == 1 and list(doc.items) == []


def test_close_is_idempotent_and_a_closed_wrapper_pulls_nothing() -> None:
    doc, source = document()
    doc.items.close()
    doc.items.close()
    assert source.closed == 1
    assert list(doc.items) == [] and source.pulled == 0


@pytest.mark.parametrize("bad", [("u", "not data"), ["u", Data(source="x")], "u"])
def test_items_must_be_pairs(bad: Any) -> None:
    class One(Source):
        def __next__(self) -> Any:
            self.pulled += 1
            return bad

    source = One()
    snapshot = NativeDocumentSnapshot.from_document(
        StreamingStructure(source_locale="en", target_locale=None, items=[])
    )
    wrapper = NativeOfficeItems(source, snapshot)
    with pytest.raises(TypeError):
        next(wrapper)
    assert source.closed == 1


def test_the_snapshot_must_be_a_snapshot() -> None:
    with pytest.raises(TypeError):
        NativeOfficeItems(iter([]), object())  # type: ignore[arg-type]


def test_an_export_during_an_export_is_declined(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    inner: list[Any] = []

    def export_stream_interchange(doc: Any, path: str, output_format: str) -> int:
        inner.append(doc.items.export(doc, tmp_path / "inner", "xliff"))
        return sum(1 for _ in doc.items)

    monkeypatch.setattr(native_module, "export_stream_interchange", export_stream_interchange)
    doc, _ = document()
    assert doc.items.export(doc, tmp_path / "o", "xliff") == 3
    assert inner == [None]


# ---------------------------------------------------------------------------
# The real codec through the export proxy


def trans_units(path: Path) -> list[tuple[str, str]]:
    root = etree.parse(str(path)).getroot()
    ns = {"x": "urn:oasis:names:tc:xliff:document:1.2"}
    return [
        (unit.get("id"), "".join(unit.find("x:source", ns).itertext()))
        for unit in root.iterfind(".//x:trans-unit", ns)
    ]


def test_streamed_docx_exports_natively(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    package = tmp_path / "in.docx"
    package.write_bytes(docx_bytes("Hello &amp; &lt;world&gt;", "", "second"))
    calls: list[str] = []
    real = native_module.export_stream_interchange

    def spy(doc: Any, path: str, output_format: str) -> Any:
        calls.append(output_format)
        return real(doc, path, output_format)

    monkeypatch.setattr(native_module, "export_stream_interchange", spy)
    # The plain road: a read that holds its paragraphs' codes goes to the Python writer.
    plain = {"inline_placeholders": False}
    native = tmp_path / "native.xlf"
    movra.office.stream_docx(package, "en", "de", **plain).export.xliff(native)
    generic = tmp_path / "generic.xlf"
    movra.office.stream_docx(package, "en", "de", **plain).export.xliff(
        generic, resolve_placeholders=False
    )
    assert calls == ["xliff"]
    expected = [("docx:body:p/0", "Hello & <world>"), ("docx:body:p/2", "second")]
    assert trans_units(native) == expected
    assert trans_units(generic) == expected
