"""The wrapper object: its fields, construction, and parsing of files and byte strings."""

from __future__ import annotations

import os
import tempfile
from pathlib import Path

import pytest

import movra
import movra.parse
import movra.types
from movra.data.structure import BaseStructure, StreamingStructure
from movra.format_detection import MovraInputFormat, detect_format_from_bytes
from movra.logic import MatchResult, Movra
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.detection._archives import (
    DOCX_TYPE,
    PPTX_TYPE,
    content_types,
    zip_bytes,
)
from tests.logic._docs import document, translated, unit
from tests.tmx._files import tu, write_tmx

OKAPI = Path(__file__).resolve().parents[1] / "data" / "okapi"
OFFICE = Path(__file__).resolve().parents[1] / "office" / "fixtures"

CACHES = (
    "_ids",
    "_positions",
    "_source_index",
    "_normalized_sources",
    "_token_index",
    "_match_source_snapshot",
)

DEFAULTS = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": True,
    "inline_placeholders": True,
    "placeholder_syntaxes": None,
}

DOCUMENT_EXPECTED = "movra.data.structure.BaseStructure object expected; got "


def streaming() -> StreamingStructure:
    return StreamingStructure(source_locale="en", target_locale="de", items=iter(()))


class Recorder:
    """Stands in for `parse.file`: records its calls and answers with one document."""

    def __init__(self) -> None:
        self.calls: list[tuple[tuple, dict]] = []
        self.seen: list[tuple[str, bytes]] = []
        self.result = document({"a": unit("A")})

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        path = args[0]
        self.seen.append((path, Path(path).read_bytes() if os.path.exists(path) else b""))
        return self.result


@pytest.fixture
def recorder(monkeypatch):
    stand_in = Recorder()
    monkeypatch.setattr(movra.parse, "file", stand_in)
    return stand_in


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    """The system's temporary location, moved to a directory of the test's own."""
    root = tmp_path / "tmp-root"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def leftovers(root: Path) -> list[str]:
    return sorted(p.name for p in root.iterdir() if p.name.startswith("movra-parse-bytes-"))


# ---------------------------------------------------------------------------
# The object


def test_a_new_object_holds_the_document_itself_and_no_cache():
    doc = translated(2)
    wrapper = Movra(doc)
    assert wrapper.document is doc
    assert [getattr(wrapper, name) for name in CACHES] == [None] * 6
    # The caller's document stays shared: a change is seen through the wrapper.
    doc.data["u9"] = unit("late")
    assert wrapper.ids() == ["u0", "u1", "u9"]


def test_the_document_is_replaced_only_by_another_whole_document():
    wrapper = Movra(translated(1))
    other = translated(3)
    wrapper.document = other
    assert wrapper.document is other
    for wrong, name in [
        (streaming(), "movra.data.structure.StreamingStructure"),
        ({}, "dict"),
        (None, "None"),
    ]:
        with pytest.raises(TypeError) as caught:
            wrapper.document = wrong
        assert str(caught.value) == DOCUMENT_EXPECTED + name
    assert wrapper.document is other
    with pytest.raises(AttributeError):
        del wrapper.document
    assert wrapper.document is other


@pytest.mark.parametrize(
    "build", [Movra, Movra.from_document], ids=["constructor", "from_document"]
)
@pytest.mark.parametrize(
    "wrong", [streaming(), "doc.tmx", translated(1).data], ids=["stream", "text", "mapping"]
)
def test_construction_refuses_anything_but_a_whole_document(build, wrong):
    with pytest.raises(TypeError, match="BaseStructure object expected"):
        build(wrong)


def test_equality_covers_the_document_and_every_cache():
    doc = translated(3)
    first, second = Movra(doc), Movra.from_document(doc)
    assert first == second
    assert Movra(doc) == Movra(translated(3))  # equal documents, not the same one
    assert Movra(doc) != Movra(translated(2))
    first.ids()
    assert first != second  # the id cache is filled in one of them only
    second.ids()
    assert first == second
    assert first.__eq__(doc) is NotImplemented
    with pytest.raises(TypeError):
        hash(first)


def test_class_operations_build_the_class_they_are_called_on(tmp_path, recorder):
    class Wrapper(Movra):
        pass

    assert type(Wrapper.from_document(translated(1))) is Wrapper
    assert type(Wrapper.parse("any.tmx")) is Wrapper
    assert type(Wrapper.parse_bytes(b"<tmx version='1.4'/>")) is Wrapper


def test_the_package_root_serves_the_wrapper_and_its_match_record():
    assert movra.Movra is Movra
    assert MatchResult is movra.types.MatchResult


def test_regen_is_a_new_front_over_the_current_document():
    wrapper = Movra(translated(1))
    first, second = wrapper.regen, wrapper.regen
    assert first is not second
    assert first._document is second._document is wrapper.document
    other = translated(2)
    wrapper.document = other
    assert wrapper.regen._document is other


# ---------------------------------------------------------------------------
# parse


def test_parse_of_a_path_object_and_of_its_text_read_the_same_document():
    path = OKAPI / "ImportTest2A.tmx"
    from_path, from_text = Movra.parse(path), Movra.parse(str(path))
    assert from_path == from_text
    assert from_path.document == movra.parse.file(str(path))
    assert len(from_path.document.data) > 0


def test_parse_hands_the_text_path_and_the_six_options_to_parse_file(recorder):
    wrapper = Movra.parse(Path("dir") / "a.tmx")
    assert recorder.calls == [((str(Path("dir") / "a.tmx"),), DEFAULTS)]
    assert wrapper.document is recorder.result
    given = {
        "include_tags": True,
        "tag_syntax": TagSyntax.NATIVE,
        "unsupported_tags": UnsupportedTagPolicy.ERROR,
        "runtime_placeholders": False,
        "inline_placeholders": False,
        "placeholder_syntaxes": ["printf"],
    }
    Movra.parse("b.xlf", **given)
    assert recorder.calls[1] == (("b.xlf",), given)


@pytest.mark.parametrize(
    ("args", "keywords", "message"),
    [
        pytest.param((5,), {}, "str or os.PathLike object expected; got int", id="path-number"),
        pytest.param(
            (b"a.tmx",), {}, "str or os.PathLike object expected; got bytes", id="path-bytes"
        ),
        pytest.param(
            ("a.tmx",), {"include_tags": 1}, "bool object expected; got int", id="flag-int"
        ),
        pytest.param(
            ("a.tmx",),
            {"tag_syntax": "native"},
            "movra.types.content.TagSyntax object expected; got str",
            id="tag-syntax-text",
        ),
        pytest.param(
            ("a.tmx",),
            {"unsupported_tags": "error"},
            "movra.types.content.UnsupportedTagPolicy object expected; got str",
            id="policy-text",
        ),
        pytest.param(
            ("a.tmx",),
            {"inline_placeholders": None},
            "bool object expected; got None",
            id="flag-none",
        ),
    ],
)
def test_parse_refuses_wrong_types_before_reading(recorder, args, keywords, message):
    with pytest.raises(TypeError) as caught:
        Movra.parse(*args, **keywords)
    assert str(caught.value) == message
    assert recorder.calls == []


def test_parse_errors_propagate(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing.tmx"):
        Movra.parse(tmp_path / "missing.tmx")
    (tmp_path / "prose.txt").write_text("nothing to detect here")
    with pytest.raises(ValueError):
        Movra.parse(tmp_path / "prose.txt")


# ---------------------------------------------------------------------------
# parse_bytes


def _native_json(tmp_path: Path) -> Path:
    path = tmp_path / "native.json"
    Movra(translated(3)).output(path)
    return path


TMX_BODY = tu("greet", ("en-US", "Hello <ph x='1'>{name}</ph>"), ("de-DE", "Hallo")) + tu(
    "bye", ("en-US", "Goodbye"), ("de-DE", "Tschüss")
)


def _header_and_units(doc: BaseStructure) -> tuple:
    extensions = {k: v for k, v in doc.extensions.items() if k != "source_file"}
    return doc.source_locale, doc.target_locale, doc.target_locales, extensions, doc.data


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(lambda tmp: Path(write_tmx(tmp, TMX_BODY)), id="tmx"),
        pytest.param(lambda tmp: OKAPI / "test1_es.xlf", id="xliff"),
        pytest.param(_native_json, id="native-json"),
        pytest.param(lambda tmp: OFFICE / "blk-paras-and-tables.docx", id="docx"),
        pytest.param(lambda tmp: OFFICE / "txt-text.pptx", id="pptx"),
    ],
)
def test_parse_bytes_reads_what_parse_reads(tmp_path, temp_root, source):
    path = source(tmp_path)
    from_bytes = Movra.parse_bytes(path.read_bytes())
    from_file = Movra.parse(path)
    assert _header_and_units(from_bytes.document) == _header_and_units(from_file.document)
    assert len(from_bytes.document.data) > 0
    assert leftovers(temp_root) == []


def _utf16_xliff(tmp: Path, order: str) -> Path:
    text = (OKAPI / "test1_es.xlf").read_text(encoding="utf-8")
    text = text.replace('encoding="utf-8"', 'encoding="UTF-16"', 1)
    path = tmp / f"utf16-{order}.xlf"
    path.write_bytes({"le": b"\xff\xfe", "be": b"\xfe\xff"}[order] + text.encode(f"utf-16-{order}"))
    return path


def _utf16_be_tmx(tmp: Path) -> Path:
    text = (OKAPI / "ImportTest2B.tmx").read_bytes().decode("utf-16")
    path = tmp / "utf16-be.tmx"
    path.write_bytes(b"\xfe\xff" + text.encode("utf-16-be"))
    return path


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(lambda tmp: OKAPI / "ImportTest2A.tmx", id="okapi-tmx-2a"),
        pytest.param(lambda tmp: OKAPI / "html_test.tmx", id="okapi-tmx-html"),
        pytest.param(_utf16_be_tmx, id="tmx-be"),
        pytest.param(lambda tmp: _utf16_xliff(tmp, "le"), id="xliff-le"),
        pytest.param(lambda tmp: _utf16_xliff(tmp, "be"), id="xliff-be"),
    ],
)
def test_parse_bytes_of_utf16_markup_reads_what_parse_reads(tmp_path, temp_root, source):
    path = source(tmp_path)
    from_bytes = Movra.parse_bytes(path.read_bytes())
    from_file = Movra.parse(path)
    assert from_bytes.document.extensions.get("input_format") == from_file.document.extensions.get(
        "input_format"
    )
    assert _header_and_units(from_bytes.document) == _header_and_units(from_file.document)
    assert len(from_bytes.document.data) > 0
    assert leftovers(temp_root) == []


def test_parse_bytes_of_a_key_file_reads_json_i18n(temp_root):
    wrapper = Movra.parse_bytes(b'{"greeting": {"hello": "Hallo"}}')
    assert wrapper.document.extensions["input_format"] == "json_i18n"
    assert [d.source for d in wrapper.document.data.values()] == ["Hallo"]
    assert leftovers(temp_root) == []


ZIP_STORY = ("Stories/Story_u1.xml", b"<Story/>")

PAYLOADS = [
    pytest.param(b"@movra 1\n", MovraInputFormat.MOVRA, ".movra", id="movra"),
    pytest.param(b"<tmx version='1.4'/>", MovraInputFormat.TMX, ".tmx", id="tmx"),
    pytest.param(b"<xliff version='1.2'/>", MovraInputFormat.XLIFF, ".xliff", id="xliff"),
    pytest.param(
        b'{"source_locale": "en", "data": {"u1": {"source": "Hi"}}}',
        MovraInputFormat.MOVRA_JSON,
        ".json",
        id="movra-json",
    ),
    pytest.param(b"source,target\na,b\n", MovraInputFormat.CSV, ".csv", id="csv"),
    pytest.param(zip_bytes([("xl/workbook.xml", b"")]), MovraInputFormat.XLSX, ".xlsx", id="xlsx"),
    pytest.param(zip_bytes([content_types(DOCX_TYPE)]), MovraInputFormat.DOCX, ".docx", id="docx"),
    pytest.param(zip_bytes([content_types(PPTX_TYPE)]), MovraInputFormat.PPTX, ".pptx", id="pptx"),
    pytest.param(
        b"<!DOCTYPE html><html><p>Hi</p></html>", MovraInputFormat.HTML, ".html", id="html"
    ),
    pytest.param(b'msgid "a"\nmsgstr "b"\n', MovraInputFormat.PO, ".po", id="po"),
    pytest.param(b'{"greeting": "Hi"}', MovraInputFormat.JSON_I18N, ".json", id="json-i18n"),
    pytest.param(
        zip_bytes([("mimetype", b"x"), ZIP_STORY]), MovraInputFormat.IDML, ".idml", id="idml"
    ),
]


def test_the_payload_table_covers_every_detected_format():
    assert {param.values[1] for param in PAYLOADS} == set(MovraInputFormat)


@pytest.mark.parametrize(("data", "detected", "suffix"), PAYLOADS)
def test_parse_bytes_writes_the_payload_under_its_format_suffix(
    recorder, temp_root, data, detected, suffix
):
    assert detect_format_from_bytes(data) is detected
    wrapper = Movra.parse_bytes(data, include_tags=True)
    (((path,), keywords),) = recorder.calls
    assert keywords == {**DEFAULTS, "include_tags": True}
    assert Path(path).name == "payload" + suffix
    assert Path(path).parent.parent == temp_root
    assert Path(path).parent.name.startswith("movra-parse-bytes-")
    assert recorder.seen == [(path, data)]  # byte for byte
    assert wrapper.document is recorder.result
    assert leftovers(temp_root) == []


def test_parse_bytes_removes_its_directory_when_parsing_fails(temp_root):
    with pytest.raises(Exception) as caught:
        Movra.parse_bytes(b"<tmx version='1.4'><header srclang='en'/><body><tu>")
    assert not isinstance(caught.value, TypeError)
    assert leftovers(temp_root) == []


def test_parse_bytes_removes_its_directory_when_the_reader_raises(monkeypatch, temp_root):
    def failing(path, **keywords):
        assert os.path.exists(path)
        raise RuntimeError("reader failed")

    monkeypatch.setattr(movra.parse, "file", failing)
    with pytest.raises(RuntimeError, match="reader failed"):
        Movra.parse_bytes(b"<tmx version='1.4'/>")
    assert leftovers(temp_root) == []


@pytest.mark.parametrize(
    ("data", "error", "message"),
    [
        pytest.param(
            b"", ValueError, "Could not detect input format for empty byte input", id="empty"
        ),
        pytest.param(
            b"   \n", ValueError, "Could not detect input format for empty byte input", id="blank"
        ),
        pytest.param(
            b"plain prose", ValueError, "Could not detect input format for byte input", id="prose"
        ),
        pytest.param(
            bytearray(b"<tmx/>"), TypeError, "bytes object expected; got bytearray", id="bytearray"
        ),
        pytest.param(
            memoryview(b"<tmx/>"),
            TypeError,
            "bytes object expected; got memoryview",
            id="memoryview",
        ),
        pytest.param("<tmx/>", TypeError, "bytes object expected; got str", id="text"),
    ],
)
def test_parse_bytes_refusals_write_nothing(recorder, temp_root, data, error, message):
    with pytest.raises(error) as caught:
        Movra.parse_bytes(data)
    assert str(caught.value) == message
    assert recorder.calls == []
    assert list(temp_root.iterdir()) == []


def test_parse_bytes_checks_the_options_before_detecting(recorder, temp_root):
    with pytest.raises(TypeError, match="bool object expected; got int"):
        Movra.parse_bytes(b"", runtime_placeholders=0)
    assert list(temp_root.iterdir()) == []


def test_a_document_from_bytes_no_longer_depends_on_the_payload(tmp_path, temp_root):
    source = Path(write_tmx(tmp_path, tu("u1", ("en-US", "Hello"), ("de-DE", "Hallo"))))
    wrapper = Movra.parse_bytes(source.read_bytes())
    assert leftovers(temp_root) == []
    wrapper.output(tmp_path / "copy.tmx")
    assert Movra.parse(tmp_path / "copy.tmx").document.data == wrapper.document.data
