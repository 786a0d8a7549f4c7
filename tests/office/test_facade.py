"""The Office import road: engine choice, the lazy stream, whole and async imports, extensions."""

from __future__ import annotations

import asyncio
import gc
import hashlib
import io
import tempfile
from pathlib import Path
from typing import Any

import pytest

import movra.office
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.office import _driver, _units, backend
from movra.office.backend import (
    OfficeBackend,
    _base_language,
    _office_data,
    _OfficeUnit,
    _use_worker,
)
from movra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from movra.office.native import NativeOfficeItems
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.office._packages import docx_bytes, word_part, zip_bytes

from .conftest import Worker

FALLBACK = {"office.worker_version": "python-fallback", "office.protocol_version": "1.0"}


@pytest.fixture
def package(tmp_path: Path) -> Path:
    path = tmp_path / "in.docx"
    path.write_bytes(docx_bytes("one", "", "two", word__header1=word_part("head", root="w:hdr")))
    return path


@pytest.fixture
def temp_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """Where temporary copies of sources go during the test."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


@pytest.fixture
def builtin(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def sha(path: Path) -> str:
    return "sha256:" + hashlib.sha256(path.read_bytes()).hexdigest()


def contexts(data: dict[str, Data]) -> list[tuple[str | None, str | None]]:
    return [
        (
            d.previous_context.unit_id if d.previous_context else None,
            d.next_context.unit_id if d.next_context else None,
        )
        for d in data.values()
    ]


# ---------------------------------------------------------------------------
# Engine choice


@pytest.mark.parametrize(
    ("value", "worker_used"),
    [
        ("python", False),
        ("PYTHON", False),
        ("Python", False),
        (" python", True),
        ("pythonx", True),
        (None, True),
    ],
)
def test_engine_choice_with_a_worker(
    env_worker: Worker,
    package: Path,
    monkeypatch: pytest.MonkeyPatch,
    value: str | None,
    worker_used: bool,
) -> None:
    if value is None:
        monkeypatch.delenv("MOVRA_OFFICE_BACKEND", raising=False)
    else:
        monkeypatch.setenv("MOVRA_OFFICE_BACKEND", value)
    assert _use_worker() is worker_used
    document = movra.office.import_docx(package, "en", progress=False)
    assert list(document.data) == ["docx:body:p/0", "docx:body:p/2", "docx:header/1:p/0"]
    assert bool(env_worker.types()) is worker_used


@pytest.mark.parametrize("value", ["python", " python", "pythonx", None])
def test_engine_choice_without_a_worker(
    package: Path, monkeypatch: pytest.MonkeyPatch, value: str | None
) -> None:
    monkeypatch.delenv("MOVRA_OFFICE_WORKER", raising=False)
    if value is None:
        monkeypatch.delenv("MOVRA_OFFICE_BACKEND", raising=False)
    else:
        monkeypatch.setenv("MOVRA_OFFICE_BACKEND", value)
    assert _use_worker() is False
    assert len(movra.office.import_docx(package, progress=False).data) == 3


def test_a_failing_worker_is_not_replaced_by_the_built_in_reader(
    env_worker: Worker, temp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.delenv("MOVRA_OFFICE_BACKEND", raising=False)
    broken = zip_bytes({"[Content_Types].xml": "<Types/>"})
    with pytest.raises(movra.office.OfficeWorkerError):
        movra.office.import_docx(broken, progress=False)
    stream = movra.office.stream_docx(broken)
    with pytest.raises(movra.office.OfficeWorkerError):
        list(stream.items)
    assert list(temp_dir.iterdir()) == []


# ---------------------------------------------------------------------------
# Document extensions and shapes


@pytest.mark.parametrize("kind", ["path", "text", "bytes", "stream"])
@pytest.mark.parametrize("engine", ["builtin", "worker"])
def test_document_extensions(
    runtime: Worker, package: Path, monkeypatch: pytest.MonkeyPatch, kind: str, engine: str
) -> None:
    if engine == "builtin":
        monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    else:
        monkeypatch.delenv("MOVRA_OFFICE_BACKEND", raising=False)
    sources = {
        "path": package,
        "text": str(package),
        "bytes": package.read_bytes(),
        "stream": io.BytesIO(package.read_bytes()),
    }
    runtime_ext = {"office.worker_version": "standin-1", "office.protocol_version": "1.0"}
    whole = movra.office.import_docx(sources[kind], "pt_BR", progress=False)
    expected = {"input_format": "docx", **runtime_ext, "office.source_fingerprint": sha(package)}
    if kind in ("path", "text"):
        expected["source_file"] = str(package)
    assert whole.extensions == expected
    assert list(whole.extensions) == list(expected)
    assert (whole.source_language, whole.target_language) == ("pt", None)
    if kind == "stream":
        sources["stream"] = io.BytesIO(package.read_bytes())
    streamed = movra.office.stream_docx(sources[kind], "pt_BR", "de")
    expected.pop("office.source_fingerprint")
    assert streamed.extensions == expected
    assert (streamed.source_locale, streamed.target_locale) == ("pt_BR", "de")
    assert [uid for uid, _ in streamed.items] == list(whole.data)


def test_fallback_runtime_extensions(builtin: None, package: Path) -> None:
    whole = movra.office.import_docx(package.read_bytes(), progress=False)
    assert whole.extensions == {
        "input_format": "docx",
        **FALLBACK,
        "office.source_fingerprint": sha(package),
    }


def test_worker_context_whole_none_stream_yes(env_worker: Worker, package: Path) -> None:
    whole = movra.office.import_docx(package, progress=False)
    assert contexts(whole.data) == [(None, None)] * 3
    streamed = dict(movra.office.stream_docx(package).items)
    assert contexts(streamed) == [(None, "docx:body:p/2"), ("docx:body:p/0", None), (None, None)]
    assert {d.extensions["office.source_fingerprint"] for d in streamed.values()} == {sha(package)}


def test_builtin_context_in_every_form(builtin: None, package: Path) -> None:
    expected = [(None, "docx:body:p/2"), ("docx:body:p/0", None), (None, None)]
    assert contexts(movra.office.import_docx(package, progress=False).data) == expected
    assert contexts(dict(movra.office.stream_docx(package).items)) == expected

    async def drain() -> dict[str, Data]:
        return {uid: data async for uid, data in movra.office.import_docx_async(package)}

    assert contexts(asyncio.run(drain())) == expected


@pytest.mark.parametrize(
    ("locale", "language"),
    [(None, None), ("", None), ("pt_BR", "pt"), ("zh-Hant-TW", "zh"), ("EN", "en"), ("-x", "")],
)
def test_base_language(locale: str | None, language: str | None) -> None:
    assert _base_language(locale) == language


def test_stream_items_and_progress_wrapper(
    builtin: None, package: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    plain = movra.office.stream_docx(package, inline_placeholders=False)
    assert type(plain) is StreamingStructure and type(plain.items) is NativeOfficeItems
    # The compiled writer takes plain paragraphs only: codes go to the Python writers.
    for coded in ({}, {"include_tags": True}):
        assert type(movra.office.stream_docx(package, **coded).items) is not NativeOfficeItems
    bars: list[tuple[str, bool]] = []
    original = backend._progress_bar

    def progress_bar(file_format: str, progress: bool) -> Any:
        bars.append((file_format, progress))
        return original(file_format, False)

    monkeypatch.setattr(backend, "_progress_bar", progress_bar)
    shown = movra.office.stream_pptx(package, progress=True)
    assert type(shown.items) is not NativeOfficeItems
    assert bars == []  # nothing runs before the first pull
    quiet = movra.office.import_docx(package, progress=False)
    loud = movra.office.import_docx(package)
    assert bars == [("docx", False), ("docx", True)]
    assert quiet.to_dict() == loud.to_dict()


def test_progress_display_labels(monkeypatch: pytest.MonkeyPatch) -> None:
    made: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
    monkeypatch.setattr(_driver, "Progress", lambda *a, **k: made.append((a, k)))
    backend._progress_bar("pptx", False)
    backend._progress_bar("docx", True)
    assert made == [
        ((None,), {"desc": "Parsing PPTX", "unit": "units", "total": None, "disable": True}),
        ((None,), {"desc": "Parsing DOCX", "unit": "units", "total": None, "disable": False}),
    ]


def test_duplicate_ids_keep_the_first_position(
    builtin: None, package: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    def units(path: Any, file_format: str, fingerprint: str, options: Any, **_: Any) -> Any:
        for uid, text in (("a", "1"), ("b", "2"), ("a", "3")):
            yield _OfficeUnit(uid, _office_data(text, "docx", "p", "c", fingerprint), "p", 0)

    monkeypatch.setattr(_driver, "_iter_extract_units", units)
    document = movra.office.import_docx(package, progress=False)
    assert [(uid, d.source) for uid, d in document.data.items()] == [("a", "3"), ("b", "2")]


def test_options_none_equals_default_options(builtin: None, package: Path) -> None:
    assert (
        movra.office.import_docx(package, progress=False).to_dict()
        == movra.office.import_docx(
            package, options=OfficeImportOptions(), progress=False
        ).to_dict()
        == movra.office.import_docx(
            package, options=OfficeExportOptions(), progress=False
        ).to_dict()
    )
    limited = OfficeImportOptions(include_headers_footers=False)
    assert list(dict(movra.office.stream_docx(package, options=limited).items)) == [
        "docx:body:p/0",
        "docx:body:p/2",
    ]


# ---------------------------------------------------------------------------
# Argument checks


BAD_KEYWORDS = [
    {"include_tags": "yes"},
    {"runtime_placeholders": None},
    {"inline_placeholders": 0},
    {"tag_syntax": "native"},
    {"unsupported_tags": "error"},
    {"options": {"max_unit_bytes": 1}},
]


@pytest.mark.parametrize(
    ("entry", "keywords"),
    [
        (entry, k)
        for entry in ("import_docx", "stream_pptx", "import_docx_async")
        for k in BAD_KEYWORDS
    ]
    + [("import_pptx", {"progress": 1}), ("stream_docx", {"progress": "yes"})],
)
def test_argument_type_errors(package: Path, entry: str, keywords: dict[str, Any]) -> None:
    with pytest.raises(TypeError):
        getattr(movra.office, entry)(package, **keywords)


@pytest.mark.parametrize(
    "arguments",
    [(3, "en", None), ("docx", 1, None), ("docx", "en", 5)],
    ids=["file_format", "source_locale", "target_locale"],
)
@pytest.mark.parametrize("operation", ["extract", "stream", "extract_async", "import_document"])
def test_backend_operation_type_errors(
    package: Path, operation: str, arguments: tuple[Any, ...]
) -> None:
    with pytest.raises(TypeError):
        getattr(OfficeBackend(), operation)(package, *arguments)


def test_the_backend_is_looked_up_at_each_call(
    package: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    calls: list[tuple[Any, ...]] = []

    class Recording(OfficeBackend):
        __slots__ = ()

        def import_document(self, *args: Any, **kwargs: Any) -> Any:
            calls.append((args, kwargs))
            return "whole"

        def stream(self, *args: Any, **kwargs: Any) -> Any:
            calls.append((args, kwargs))
            return "streamed"

    monkeypatch.setattr(backend, "_BACKEND", Recording())
    assert movra.office.import_pptx(package, "en", "de", progress=False) == "whole"
    assert movra.office.stream_docx(package) == "streamed"
    assert calls[0][0] == (package, "pptx", "en", "de", None, False)
    assert calls[1][0] == (package, "docx", "", None, None, False)
    assert calls[1][1]["tag_syntax"] is TagSyntax.NATIVE
    assert calls[1][1]["unsupported_tags"] is UnsupportedTagPolicy.ERROR
    monkeypatch.setattr(backend, "_BACKEND", object())
    with pytest.raises(TypeError):
        movra.office.import_docx(package)


# ---------------------------------------------------------------------------
# Laziness, failures and temporary copies


def test_stream_and_async_return_at_once_for_a_missing_file(tmp_path: Path) -> None:
    missing = tmp_path / "missing.docx"
    document = movra.office.stream_docx(missing)
    assert document.extensions["source_file"] == str(missing)
    with pytest.raises(FileNotFoundError):
        next(iter(document.items))
    bridge = movra.office.import_docx_async(missing)
    assert isinstance(bridge, AsyncExtractionBridge)

    async def first() -> Any:
        async with bridge:
            return await bridge.__anext__()

    with pytest.raises(FileNotFoundError):
        asyncio.run(first())


def test_closing_an_unpulled_stream_reads_nothing(
    builtin: None, temp_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    class Unread(io.BytesIO):
        def read(self, *args: Any) -> bytes:
            raise AssertionError("read")

    stream = OfficeBackend().extract(Unread(), "docx", "en", None)
    stream.close()  # type: ignore[attr-defined]
    assert list(stream) == [] and list(temp_dir.iterdir()) == []


@pytest.mark.parametrize("ending", ["exhausted", "closed", "dropped", "failed"])
def test_no_temporary_copy_outlives_a_stream(
    builtin: None, package: Path, temp_dir: Path, ending: str
) -> None:
    data = package.read_bytes()
    if ending == "failed":
        data = docx_bytes("ok", "two", word__header1="<broken")
    document = movra.office.stream_docx(io.BytesIO(data))
    items = document.items
    first = next(items)
    assert first[0] == "docx:body:p/0" and len(list(temp_dir.iterdir())) == 1
    if ending == "exhausted":
        assert len(list(items)) == 2
    elif ending == "closed":
        items.close()
    elif ending == "dropped":
        del items, document
        gc.collect()
    else:
        with pytest.raises(OfficePackageError):
            list(items)
    assert list(temp_dir.iterdir()) == []


def test_closing_the_progress_wrapper_closes_the_stream_at_once(
    builtin: None, package: Path, temp_dir: Path
) -> None:
    document = movra.office.stream_docx(package.read_bytes(), progress=True)
    items = document.items
    next(items)
    assert len(list(temp_dir.iterdir())) == 1
    items.close()
    assert list(temp_dir.iterdir()) == []


@pytest.mark.parametrize("form", ["import_document", "extract"])
def test_unsupported_format_after_materialisation(
    builtin: None, package: Path, temp_dir: Path, monkeypatch: pytest.MonkeyPatch, form: str
) -> None:
    opened: list[Any] = []
    monkeypatch.setattr(_units, "_open_package", lambda *a: opened.append(a))
    with pytest.raises(OfficeUnsupportedPackageError) as caught:
        if form == "import_document":
            OfficeBackend().import_document(package.read_bytes(), "xlsx", "en", None)
        else:
            stream = OfficeBackend().extract(package.read_bytes(), "xlsx", "en", None)
            next(stream)
    assert str(caught.value) == "Unsupported Office format: xlsx"
    assert opened == [] and list(temp_dir.iterdir()) == []


def test_a_pptx_package_asked_for_as_docx(builtin: None, temp_dir: Path) -> None:
    from tests.office._packages import deck

    stream = movra.office.stream_docx(zip_bytes(deck()))
    with pytest.raises(OfficeUnsupportedPackageError) as caught:
        list(stream.items)
    assert str(caught.value) == "Expected DOCX package, detected PPTX"
    assert list(temp_dir.iterdir()) == []


def test_async_import_runs_the_extraction_on_the_bridge(builtin: None, package: Path) -> None:
    bridge = movra.office.import_docx_async(package.read_bytes(), "en")

    async def drain() -> list[str]:
        return [uid async for uid, _ in bridge]

    assert asyncio.run(drain()) == ["docx:body:p/0", "docx:body:p/2", "docx:header/1:p/0"]


def test_whole_import_failure_returns_nothing_and_removes_the_copy(
    builtin: None, temp_dir: Path
) -> None:
    with pytest.raises(OfficePackageError):
        movra.office.import_docx(docx_bytes("a", word__header1="<bad"), progress=False)
    assert list(temp_dir.iterdir()) == []


def test_whole_import_is_a_base_structure(builtin: None, package: Path) -> None:
    document = movra.office.import_docx(package, "en", "fr", progress=False)
    assert type(document) is BaseStructure
    assert (document.target_locales, document.format_version) == ((), "0.1")
    unit = document.data["docx:body:p/0"]
    assert unit.source == "one" and unit.extensions["office.part"] == "word/document.xml"


def test_a_stream_source_is_read_once(builtin: None, package: Path, temp_dir: Path) -> None:
    data = package.read_bytes()

    class Counting(io.BytesIO):
        taken = 0

        def read(self, size: int | None = -1) -> bytes:
            chunk = super().read(size)
            Counting.taken += len(chunk)
            return chunk

    document = movra.office.stream_docx(Counting(data))
    assert Counting.taken == 0
    assert len(list(document.items)) == 3
    assert Counting.taken == len(data)
    assert list(temp_dir.iterdir()) == []
