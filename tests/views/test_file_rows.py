"""File rows: detection, the importer dispatch, laziness and closing."""

from __future__ import annotations

import importlib
import sys
import types
from pathlib import Path
from typing import Any

import pytest

from movra import format_detection
from movra.data.dict_projection import _open_streaming_document, iter_file_rows
from movra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.format_detection import MovraInputFormat
from tests.views._units import Items

FMT = MovraInputFormat
SANITIZED = StringMode.SANITIZED
OPTIONS = {
    "runtime_placeholders": False,
    "inline_placeholders": True,
    "placeholder_syntaxes": ("x",),
}
IMPORTERS = {
    FMT.MOVRA: "stream_movra",
    FMT.MOVRA_JSON: "stream_movra_json",
    FMT.TMX: "stream_tmx",
    FMT.XLIFF: "stream_xliff",
    FMT.CSV: "stream_csv",
    FMT.XLSX: "stream_xlsx",
    FMT.DOCX: "stream_docx",
    FMT.PPTX: "stream_pptx",
    FMT.HTML: "stream_html",
    FMT.PO: "stream_po",
    FMT.JSON_I18N: "stream_json_i18n",
    FMT.IDML: "stream_idml",
}
LANGUAGE_TAKERS = [f for f in IMPORTERS if f not in (FMT.MOVRA, FMT.MOVRA_JSON, FMT.TMX, FMT.XLIFF)]


class StandIn(types.ModuleType):
    """An importers module whose stream functions record their calls."""

    def __init__(self, result: Any = None) -> None:
        super().__init__("movra.importers")
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self.documents: list[StreamingStructure] = []
        self.result = result
        for name in IMPORTERS.values():
            setattr(self, name, self._importer(name))

    def _importer(self, name: str) -> Any:
        def stream(*args: Any, **kwargs: Any) -> Any:
            self.calls.append((name, args, kwargs))
            if self.result is not None:
                return self.result
            units = [("u1", Data("one", targets={"fr": TargetData("un"), "de": TargetData("eins")})),
                     ("u2", Data("two", targets={"fr": TargetData("deux")}))]  # fmt: skip
            document = StreamingStructure("en", None, Items(units))
            self.documents.append(document)
            return document

        return stream


@pytest.fixture
def detected(monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """The format that detection reports; the paths it was given."""
    state: list[Any] = [FMT.MOVRA]

    def detect(filepath: Any) -> Any:
        state.append(filepath)
        return state[0]

    monkeypatch.setattr(format_detection, "detect_format", detect)
    return state


@pytest.fixture
def importers(monkeypatch: pytest.MonkeyPatch) -> StandIn:
    module = StandIn()
    monkeypatch.setitem(sys.modules, "movra.importers", module)
    monkeypatch.setattr(sys.modules["movra"], "importers", module, raising=False)
    return module


def open_document(path: Any, source: str, target: str, domain: str) -> StreamingStructure:
    return _open_streaming_document(path, source, target, domain, **OPTIONS)


@pytest.mark.parametrize("source", ["", "en_US"])
@pytest.mark.parametrize("target", ["", "fr"])
@pytest.mark.parametrize("input_format", list(IMPORTERS), ids=lambda f: f.value)
def test_dispatch(detected, importers, input_format, source, target):
    detected[0] = input_format
    document = open_document(Path("in.file"), source, target, "web")
    assert document is importers.documents[0]
    [(name, args, kwargs)] = importers.calls
    assert name == IMPORTERS[input_format]
    assert args[0] == "in.file" and type(args[0]) is str
    assert detected[1] == Path("in.file")
    if input_format is FMT.TMX:
        assert args == ("in.file",)
        assert kwargs == {"source_language": source or None, "target_language": None,
                          "domain": "web", **OPTIONS}  # fmt: skip
    elif input_format in LANGUAGE_TAKERS:
        assert args == ("in.file", source, target or None) and kwargs == OPTIONS
    else:
        assert args == ("in.file",) and kwargs == OPTIONS
    assert list(kwargs)[-3:] == list(OPTIONS)


def test_tmx_without_domain(detected, importers):
    detected[0] = FMT.TMX
    open_document("in.tmx", "", "fr", "")
    assert importers.calls[0][2]["domain"] is None


@pytest.mark.parametrize(
    "result",
    [BaseStructure("en", None, {}), iter(()), "document"],
    ids=["whole", "iterator", "text"],
)
def test_importer_result_must_be_a_stream(detected, monkeypatch, result):
    stand_in = StandIn(result)
    monkeypatch.setitem(sys.modules, "movra.importers", stand_in)
    # Once the real module was imported, the package attribute names it.
    monkeypatch.setattr(sys.modules["movra"], "importers", stand_in, raising=False)
    with pytest.raises(TypeError):
        open_document("in.movra", "", "", "")


def test_unknown_format(detected, importers):
    class Other:
        value = "other"

    detected[0] = Other()
    with pytest.raises(ValueError) as info:
        open_document("in.x", "", "", "")
    assert str(info.value) == "Unsupported input format for dictionary projection: other"
    assert importers.calls == []


def test_rows_of_a_file(detected, importers):
    sequence = iter_file_rows("in.movra", "", "fr", "", (DictField.SOURCE, DictField.TARGET),
                              SANITIZED)  # fmt: skip
    assert importers.calls == [] and len(detected) == 1
    assert next(sequence) == {"source": "one", "target": "un"}
    items = importers.documents[0].items
    assert items.pulled == 1 and not items.closed
    sequence.close()
    assert items.closed
    assert list(sequence) == []
    rows = list(iter_file_rows(Path("in.movra"), "", "", "", DEFAULT_DICT_FIELDS, SANITIZED))
    assert [row["target"] for row in rows] == ["un", "eins", "deux"]
    assert importers.documents[1].items.closed


def test_closing_before_the_first_pull_opens_nothing(detected, importers):
    iter_file_rows("in.movra", "", "", "", (), SANITIZED).close()
    assert importers.calls == [] and len(detected) == 1


def test_a_document_failing_before_its_items_is_still_closed(detected, importers):
    original = importers.stream_movra

    def broken(*args: Any, **kwargs: Any) -> Any:
        document = original(*args, **kwargs)
        document.extensions["input_format"] = 1
        return document

    importers.stream_movra = broken
    with pytest.raises(TypeError):
        list(iter_file_rows("in.movra", "", "", "", DEFAULT_DICT_FIELDS, SANITIZED))
    assert importers.documents[0].items.closed


def test_detection_errors_come_at_the_first_pull(tmp_path):
    # Detection runs before the importers are loaded: its errors need no pipeline.
    path = tmp_path / "notes.bin"
    path.write_bytes(b"no format here\n")
    sequence = iter_file_rows(path, "", "", "", DEFAULT_DICT_FIELDS, SANITIZED)
    with pytest.raises(ValueError, match="^Could not detect input format for file: "):
        next(sequence)
    assert list(sequence) == []
    iter_file_rows(tmp_path / "missing.bin", "", "", "", DEFAULT_DICT_FIELDS, SANITIZED)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((None, "", "", DEFAULT_DICT_FIELDS, SANITIZED), {}, id="source-language"),
        pytest.param(("", 1, "", DEFAULT_DICT_FIELDS, SANITIZED), {}, id="target-language"),
        pytest.param(("", "", b"", DEFAULT_DICT_FIELDS, SANITIZED), {}, id="domain"),
        pytest.param(("", "", "", list(DEFAULT_DICT_FIELDS), SANITIZED), {}, id="fields"),
        pytest.param(("", "", "", DEFAULT_DICT_FIELDS, "sanitized"), {}, id="strings"),
        pytest.param(("", "", "", DEFAULT_DICT_FIELDS, SANITIZED),
                     {"runtime_placeholders": 1}, id="runtime"),
        pytest.param(("", "", "", DEFAULT_DICT_FIELDS, SANITIZED),
                     {"inline_placeholders": None}, id="inline"),
    ],
)  # fmt: skip
def test_argument_kinds(detected, args, kwargs):
    with pytest.raises(TypeError):
        iter_file_rows("in.movra", *args, **kwargs)
    assert len(detected) == 1


# ---------------------------------------------------------------------------
# End to end, through the real importers


def _importers_missing(*names: str) -> bool:
    try:
        module = importlib.import_module("movra.importers")
    except ModuleNotFoundError as exc:
        if exc.name != "movra.importers":
            raise
        return True
    return not all(hasattr(module, name) for name in names)


def needs_importers(*names: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(
        _importers_missing(*names), reason="waits for movra.importers." + ", ".join(names)
    )


@needs_importers("stream_movra")
def test_native_file_end_to_end(tmp_path):
    from movra.exporters.movra import export_movra

    document = BaseStructure(
        "en-US",
        None,
        {
            "a": Data("One", targets={"fr": TargetData("Un"), "de": TargetData("Eins")}),
            "b": Data("Two", extensions={"domain": "ui"}),
        },
    )
    path = tmp_path / "doc.movra"
    export_movra(document, path, resolve_placeholders=False)
    fields = (DictField.UNIT_ID, DictField.TARGET_LOCALE, DictField.TARGET, DictField.DOMAIN)
    expected = document.to_dict(fields=fields)
    assert list(iter_file_rows(path, "", "", "", fields, SANITIZED)) == expected
    assert list(iter_file_rows(str(path), "", "", "", fields, SANITIZED)) == expected
    assert [row["target"] for row in iter_file_rows(path, "", "fr", "", fields, SANITIZED)] == [
        "Un"
    ]


# The reader compares a requested source language with the tuv languages exactly: the
# file's source is "en", as the rows ask for.
TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence"
 adminlang="en" o-tmf="t" creationtool="t" creationtoolversion="1"/><body>
<tu tuid="1"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="fr-FR"><seg>Bonjour</seg></tuv>
<tuv xml:lang="de-DE"><seg>Hallo</seg></tuv></tu>
<tu tuid="2"><tuv xml:lang="en"><seg>Bye</seg></tuv><tuv xml:lang="fr-FR"><seg>Salut</seg></tuv></tu>
</body></tmx>
"""

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file source-language="en-US" target-language="fr-FR" datatype="plaintext" original="x"><body>
<trans-unit id="1"><source>Hello</source><target>Bonjour</target></trans-unit>
<trans-unit id="2"><source>Bye</source><target>Salut</target></trans-unit>
</body></file></xliff>
"""


@needs_importers("stream_tmx")
def test_tmx_file_end_to_end(tmp_path):
    path = tmp_path / "doc.tmx"
    path.write_text(TMX, encoding="utf-8")
    rows = list(iter_file_rows(path, "en", "fr", "web", DEFAULT_DICT_FIELDS, SANITIZED))
    assert rows == [
        {"source_language": "en", "target_language": "fr", "source": "Hello",
         "target": "Bonjour", "domain": "web"},
        {"source_language": "en", "target_language": "fr", "source": "Bye",
         "target": "Salut", "domain": "web"},
    ]  # fmt: skip


@needs_importers("stream_xliff")
def test_xliff_file_end_to_end(tmp_path):
    path = tmp_path / "doc.xlf"
    path.write_text(XLIFF, encoding="utf-8")
    fields = (DictField.SOURCE, DictField.TARGET, DictField.TARGET_LANGUAGE)
    rows = list(iter_file_rows(path, "", "", "", fields, SANITIZED))
    assert rows == [
        {"source": "Hello", "target": "Bonjour", "target_language": "fr"},
        {"source": "Bye", "target": "Salut", "target_language": "fr"},
    ]
    sequence = iter_file_rows(str(path), "", "", "", fields, SANITIZED)
    assert next(sequence) == rows[0]
    sequence.close()
    assert list(sequence) == []


def test_docx_file_end_to_end(tmp_path, monkeypatch):
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    source = Path(__file__).resolve().parents[1] / "office" / "fixtures" / "par-hyperlinks.docx"
    path = tmp_path / "doc.docx"
    path.write_bytes(source.read_bytes())
    fields = (DictField.UNIT_ID, DictField.SOURCE, DictField.SOURCE_LANGUAGE, DictField.DOMAIN)
    rows = list(iter_file_rows(path, "en-US", "", "docs", fields, SANITIZED))
    assert [row["unit_id"] for row in rows] == ["docx:body:p/0", "docx:body:p/1", "docx:body:p/2"]
    assert rows[0] == {
        "unit_id": "docx:body:p/0",
        "source": "No hyperlinks",
        "source_language": "en",
        "domain": "docs",
    }
    sequence = iter_file_rows(str(path), "", "", "", fields, SANITIZED)
    assert next(sequence)["source"] == "No hyperlinks"
    sequence.close()
