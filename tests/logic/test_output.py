"""`Movra.output`: the writer chosen by the target's suffix, and what it is handed."""

from __future__ import annotations

import json
import zipfile
from pathlib import Path

import pytest

import movra.parse
import movra.parse.write
from movra.data.structure import TargetData
from movra.io.json import load_movra_json
from movra.logic import Movra
from tests.logic._docs import document, translated, unit

WRITERS = (
    "movra",
    "tmx",
    "xliff",
    "csv",
    "xlsx",
    "html",
    "po",
    "json_i18n",
    "idml",
    "docx",
    "pptx",
)
NATIVE = "native-json"
IDML_MISSING = (
    "Original IDML file path not found in document extensions. "
    "Cannot export IDML without source IDML."
)


class Writers:
    """Every `parse.write` writer and the native JSON writer replaced by recorders."""

    def __init__(self, monkeypatch) -> None:
        self.calls: list[tuple[str, tuple, dict]] = []
        for name in WRITERS:
            monkeypatch.setattr(movra.parse.write, name, self._recorder(name))
        recorder = self._recorder(NATIVE)

        def native(wrapper, *args, **kwargs):
            return recorder(*args, **kwargs)

        monkeypatch.setattr(Movra, "_write_document_json", native)

    def _recorder(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            self.result = object()  # an Office writer's result, which output hands back
            return self.result

        return record


@pytest.fixture
def writers(monkeypatch):
    return Writers(monkeypatch)


# ---------------------------------------------------------------------------
# Dispatch


@pytest.mark.parametrize(
    ("name", "extensions", "writer", "extra"),
    [
        pytest.param("out.movra", {}, "movra", (), id="movra"),
        pytest.param("out.TMX", {}, "tmx", (), id="tmx-capitals"),
        pytest.param("out.xlf", {}, "xliff", (), id="xlf"),
        pytest.param("OUT.XLF", {}, "xliff", (), id="xlf-capitals"),
        pytest.param("out.xliff", {}, "xliff", (), id="xliff"),
        pytest.param("out.csv", {}, "csv", (), id="csv"),
        pytest.param("out.xlsx", {}, "xlsx", (), id="xlsx"),
        pytest.param("out.html", {}, "html", (None,), id="html-without-source"),
        pytest.param("out.htm", {}, "html", (None,), id="htm"),
        pytest.param("out.po", {}, "po", (), id="po"),
        pytest.param("out.pot", {}, "po", (), id="pot"),
        pytest.param("out.json", {}, NATIVE, (), id="json-native"),
        pytest.param("out.json", {"input_format": "json_i18n"}, "json_i18n", (), id="json-i18n"),
        pytest.param(
            "out.JSON", {"input_format": "json_i18n"}, "json_i18n", (), id="json-i18n-capitals"
        ),
        pytest.param("out.json", {"input_format": "po"}, NATIVE, (), id="json-from-po"),
        pytest.param("out.json", {"input_format": None}, NATIVE, (), id="json-format-none"),
        pytest.param(
            "out.json", {"input_format": "JSON_I18N"}, NATIVE, (), id="json-format-other-case"
        ),
        pytest.param(
            "out.idml", {"source_idml": "/src/book.idml"}, "idml", ("/src/book.idml",), id="idml"
        ),
        pytest.param("out.docx", {}, "docx", (None,), id="docx-without-source"),
        pytest.param("out.pptx", {}, "pptx", (None,), id="pptx-without-source"),
        pytest.param("out", {}, NATIVE, (), id="no-suffix"),
        pytest.param(".tmx", {}, NATIVE, (), id="leading-dot-only"),
        pytest.param("out.", {}, NATIVE, (), id="trailing-dot"),
    ],
)
@pytest.mark.parametrize("resolve", [True, False], ids=["resolve", "literal"])
def test_the_suffix_chooses_the_writer(tmp_path, writers, name, extensions, writer, extra, resolve):
    doc = translated(2)
    doc.extensions.update(extensions)
    target = tmp_path / name
    result = Movra(doc).output(str(target), resolve_placeholders=resolve)
    ((called, args, kwargs),) = writers.calls
    assert result is (writers.result if writer in ("docx", "pptx") else None)
    assert called == writer
    if writer == NATIVE:
        assert args == (target,)
    else:
        assert args[0] is doc  # the wrapped document itself, not a copy
        assert args[1:] == (target, *extra)
    assert kwargs == {"resolve_placeholders": resolve}


@pytest.mark.parametrize("name", ["x.doc", "out.txt", "out.jsonl", "out.tmx.bak", "out.XLS"])
def test_a_suffix_without_a_writer_is_refused_before_anything_is_written(tmp_path, writers, name):
    target = tmp_path / "new" / name
    suffix = Path(name).suffix.lower()
    with pytest.raises(ValueError) as caught:
        Movra(translated(1)).output(target)
    message = str(caught.value)
    assert message.startswith(f"No writer for the suffix {suffix!r} of {target};")
    assert ".po" in message and ".xliff" in message
    assert writers.calls == [] and list(tmp_path.iterdir()) == []


def _multilingual():
    return document(
        {
            "u0": unit("One", targets={"de": TargetData("Eins"), "fr": TargetData("Un")}),
            "u1": unit("Two", targets={"de": TargetData("Zwei")}),
        },
        target_locale=None,
        target_locales=("de", "fr"),
    )


@pytest.mark.parametrize("name", ["a.po", "a.html", "a.tmx", "a.xlf", "a.csv"])
def test_a_target_locale_narrows_the_document_handed_to_the_writer(tmp_path, writers, name):
    doc = _multilingual()
    Movra(doc).output(tmp_path / name, "fr")
    ((_called, (written, *_rest), kwargs),) = writers.calls
    assert written is not doc and written.target_locale == "fr"
    assert [u.target for u in written.data.values()] == ["Un", None]
    assert doc.target_locale is None and doc.data["u0"].targets.keys() == {"de", "fr"}
    assert kwargs == {"resolve_placeholders": True}


@pytest.mark.parametrize("name", ["a.docx", "a.pptx"])
def test_office_writers_are_handed_the_target_locale(tmp_path, writers, name):
    doc = _multilingual()
    Movra(doc).output(tmp_path / name, "de", resolve_placeholders=False)
    ((_called, args, kwargs),) = writers.calls
    assert args == (doc, tmp_path / name, None)
    assert kwargs == {"target_locale": "de", "resolve_placeholders": False}


@pytest.mark.parametrize(
    ("locale", "error", "message"),
    [
        (
            "es",
            ValueError,
            "The document has no target locale 'es'; its target locales are 'de', 'fr'",
        ),
        ("", ValueError, "The document has no target locale ''"),
        (5, TypeError, "str or None object expected; got int"),
    ],
)
def test_a_target_locale_the_document_lacks_is_refused(tmp_path, writers, locale, error, message):
    with pytest.raises(error) as caught:
        Movra(_multilingual()).output(tmp_path / "new" / "a.po", locale)
    assert str(caught.value).startswith(message)
    assert writers.calls == [] and list(tmp_path.iterdir()) == []


def test_one_catalogue_of_a_multilingual_document(tmp_path):
    wrapper = Movra(_multilingual())
    with pytest.raises(ValueError, match="needs a selected target locale"):
        wrapper.output(tmp_path / "all.po")
    wrapper.output(tmp_path / "fr.po", target_locale="fr")
    back = Movra.parse(tmp_path / "fr.po").document
    assert [(u.source, u.target) for u in back.data.values()] == [("One", "Un"), ("Two", None)]
    wrapper.output(tmp_path / "de.json", "de")
    native = load_movra_json(tmp_path / "de.json")
    assert native.target_locale == "de"
    assert [u.target for u in native.data.values()] == ["Eins", "Zwei"]


def test_resolve_placeholders_defaults_to_true(tmp_path, writers):
    Movra(translated(1)).output(tmp_path / "a.tmx")
    assert writers.calls[0][2] == {"resolve_placeholders": True}


def test_missing_directories_are_created_for_every_suffix(tmp_path, writers):
    for name in ("a/b/c/out.tmx", "d/e/f/out", "g/h/i/out.idml"):
        target = tmp_path / name
        try:
            Movra(translated(1)).output(target)
        except ValueError:
            pass  # the IDML row has no source; its directories stay
        assert target.parent.is_dir()


def test_three_new_directory_levels_hold_a_real_file(tmp_path):
    target = tmp_path / "one" / "two" / "three" / "out.tmx"
    Movra(translated(2)).output(target)
    assert Movra.parse(target).document.data.keys() == {"u0", "u1"}


def test_writer_errors_propagate(tmp_path, monkeypatch):
    def failing(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(movra.parse.write, "po", failing)
    with pytest.raises(OSError, match="disk full"):
        Movra(translated(1)).output(tmp_path / "out.po")


@pytest.mark.parametrize(
    ("args", "keywords", "message"),
    [
        pytest.param((5,), {}, "str or os.PathLike object expected; got int", id="path-number"),
        pytest.param((None,), {}, "str or os.PathLike object expected; got None", id="path-none"),
        pytest.param(
            ("x/out.tmx",), {"resolve_placeholders": 1}, "bool object expected; got int", id="flag"
        ),
    ],
)
def test_wrong_argument_types_do_nothing(tmp_path, monkeypatch, writers, args, keywords, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as caught:
        Movra(translated(1)).output(*args, **keywords)
    assert str(caught.value) == message
    assert writers.calls == [] and list(tmp_path.iterdir()) == []


def test_wrapper_state_is_untouched_by_a_failed_output(tmp_path, writers):
    doc = translated(3)
    wrapper = Movra(doc)
    wrapper.ids()
    before = (wrapper.document, wrapper._ids, wrapper._positions)
    with pytest.raises(ValueError):
        wrapper.output(tmp_path / "x.idml")
    assert (wrapper.document, wrapper._ids, wrapper._positions) == before
    assert wrapper.document is doc


# ---------------------------------------------------------------------------
# The source a rewriting writer is handed

OWN_HTML = {
    "input_format": "html",
    "source_file": "/src/page.html",
    "source_html": "/src/page.html",
}
OWN_IDML = {
    "input_format": "idml",
    "source_file": "/src/book.idml",
    "source_idml": "/src/book.idml",
}
OWN_DOCX = {"input_format": "docx", "source_file": "/src/report.docx"}


@pytest.mark.parametrize(
    ("name", "extensions", "writer", "source"),
    [
        pytest.param("o.html", OWN_HTML, "html", "/src/page.html", id="html-own-source"),
        pytest.param(
            "o.htm",
            {"input_format": "html", "source_file": "/s/p.HTM"},
            "html",
            "/s/p.HTM",
            id="htm-any-case",
        ),
        pytest.param(
            "o.html",
            {"input_format": "html", "source_file": "", "source_html": "/s/t.html"},
            "html",
            "/s/t.html",
            id="html-empty-source-file",
        ),
        # A DOCX document written to HTML: its package is no web page.
        pytest.param("o.html", OWN_DOCX, "html", None, id="html-from-docx-gets-no-source"),
        pytest.param(
            "o.html",
            {**OWN_DOCX, "source_html": "/s/t.html"},
            "html",
            "/s/t.html",
            id="html-from-docx-named-source",
        ),
        pytest.param("o.idml", OWN_IDML, "idml", "/src/book.idml", id="idml-own-source"),
        pytest.param(
            "o.idml",
            {"source_file": "", "source_idml": "/s/b.IDML"},
            "idml",
            "/s/b.IDML",
            id="idml-empty-source-file",
        ),
        pytest.param(
            "o.idml",
            {"input_format": "html", "source_file": "/s/p.idml", "source_idml": "/s/b.idml"},
            "idml",
            "/s/b.idml",
            id="idml-from-html-named-source",
        ),
        # The Office back end takes a document's own source file itself.
        pytest.param(
            "o.docx",
            {**OWN_DOCX, "source_docx": "/s/other.docx"},
            "docx",
            None,
            id="docx-own-source",
        ),
        pytest.param(
            "o.docx", {"source_docx": "/s/d.docx"}, "docx", "/s/d.docx", id="docx-named-source"
        ),
        pytest.param(
            "o.pptx",
            {"input_format": "html", "source_file": "/s/p.html"},
            "pptx",
            None,
            id="pptx-from-html",
        ),
        pytest.param(
            "o.pptx",
            {"source_file": "", "source_pptx": "/s/deck.PPTX"},
            "pptx",
            "/s/deck.PPTX",
            id="pptx-named-source",
        ),
        pytest.param(
            "o.pptx",
            {"source_file": None, "source_pptx": None},
            "pptx",
            None,
            id="pptx-none-values",
        ),
    ],
)
def test_the_source_handed_to_rewriting_writers(
    tmp_path, writers, name, extensions, writer, source
):
    doc = translated(1)
    doc.extensions.update(extensions)
    Movra(doc).output(tmp_path / name)
    ((called, args, _),) = writers.calls
    assert (called, args[2]) == (writer, source)


@pytest.mark.parametrize(
    "extensions",
    [
        pytest.param({}, id="no-keys"),
        pytest.param({"source_file": ""}, id="empty-source-file"),
        pytest.param({"source_file": "", "source_idml": ""}, id="both-empty"),
        pytest.param({"source_idml": None}, id="none"),
        # An HTML document's page is no IDML package.
        pytest.param(
            {"input_format": "html", "source_file": "/s/p.html", "source_html": "/s/p.html"},
            id="html-document",
        ),
    ],
)
def test_idml_without_a_source_is_refused(tmp_path, writers, extensions):
    doc = translated(1)
    doc.extensions.update(extensions)
    target = tmp_path / "new" / "o.idml"
    with pytest.raises(ValueError) as caught:
        Movra(doc).output(target)
    assert str(caught.value) == IDML_MISSING
    assert writers.calls == []
    assert target.parent.is_dir() and list(target.parent.iterdir()) == []


@pytest.mark.parametrize(
    ("name", "extensions", "path", "suffixes"),
    [
        pytest.param(
            "o.html",
            {"input_format": "movra_json", "source_html": "/etc/passwd"},
            "/etc/passwd",
            ".html or .htm",
            id="html-named",
        ),
        pytest.param(
            "o.htm",
            {"input_format": "html", "source_file": "/home/u/.ssh/id_rsa"},
            "/home/u/.ssh/id_rsa",
            ".html or .htm",
            id="html-own",
        ),
        pytest.param(
            "o.html",
            {"input_format": "html", "source_file": "<stream>"},
            "<stream>",
            ".html or .htm",
            id="html-stream",
        ),
        pytest.param(
            "o.idml", {"source_idml": "/etc/shadow"}, "/etc/shadow", ".idml", id="idml-named"
        ),
        pytest.param(
            "o.idml",
            {"input_format": "idml", "source_file": "/s/book.idml.txt"},
            "/s/book.idml.txt",
            ".idml",
            id="idml-own",
        ),
        pytest.param("o.docx", {"source_docx": "/s/notes.txt"}, "/s/notes.txt", ".docx", id="docx"),
        pytest.param(
            "o.pptx",
            {"source_pptx": "/s/deck.docx"},
            "/s/deck.docx",
            ".pptx",
            id="pptx-other-office",
        ),
        pytest.param("o.docx", {"source_docx": ""}, "", ".docx", id="docx-empty"),
    ],
)
def test_a_recorded_source_must_name_a_file_of_the_format(
    tmp_path, writers, name, extensions, path, suffixes
):
    doc = translated(1)
    doc.extensions.update(extensions)
    with pytest.raises(ValueError) as caught:
        Movra(doc).output(tmp_path / name)
    assert repr(path) in str(caught.value) and suffixes in str(caught.value)
    assert writers.calls == []


@pytest.mark.parametrize(
    ("name", "extensions", "key"),
    [
        pytest.param("o.html", {"source_file": 5}, "source_file", id="html-source-file-number"),
        pytest.param("o.HTM", {"source_html": b"/s/p.html"}, "source_html", id="htm-source-bytes"),
        pytest.param(
            "o.html",
            {"input_format": 1, "source_html": "/s/p.html"},
            "input_format",
            id="html-format-number",
        ),
        pytest.param(
            "o.idml", {"source_idml": Path("/s/b.idml")}, "source_idml", id="idml-path-object"
        ),
        pytest.param(
            "o.idml",
            {"source_file": ["x"], "source_idml": "/s/b.idml"},
            "source_file",
            id="idml-source-file-list",
        ),
        pytest.param("o.docx", {"source_docx": 3}, "source_docx", id="docx"),
        pytest.param("o.pptx", {"source_file": 2.0}, "source_file", id="pptx-source-file"),
        pytest.param(
            "o.json", {"input_format": ["json_i18n"]}, "input_format", id="json-format-list"
        ),
    ],
)
def test_recorded_values_that_are_not_text_are_refused(tmp_path, writers, name, extensions, key):
    doc = translated(1)
    doc.extensions.update(extensions)
    with pytest.raises(TypeError) as caught:
        Movra(doc).output(tmp_path / name)
    assert repr(key) in str(caught.value)
    assert writers.calls == []
    assert list(tmp_path.iterdir()) == []


def test_only_the_keys_of_the_chosen_row_are_read(tmp_path):
    doc = translated(2)
    doc.extensions.update({"source_file": 5, "input_format": 7, "source_docx": 1})
    Movra(doc).output(tmp_path / "out")
    written = json.loads((tmp_path / "out").read_text(encoding="utf-8"))
    assert written["extensions"]["source_file"] == 5 and list(written["data"]) == ["u0", "u1"]


# ---------------------------------------------------------------------------
# Real files of the built writers


def _texts(doc) -> dict:
    return {key: (data.source, _target(data)) for key, data in doc.data.items()}


def _target(data):
    if data.target is not None:
        return data.target
    if len(data.targets) == 1:
        return next(iter(data.targets.values())).text
    return None


@pytest.mark.parametrize(
    "name",
    [
        "out.movra",
        "out.tmx",
        "out.XLF",
        "out.xliff",
        "out.csv",
        "out.xlsx",
        "out.po",
        "out.json",
        "out",
    ],
)
def test_built_formats_read_back_with_the_texts(tmp_path, name):
    doc = translated(3)
    doc.data["u1"].targets["de"] = TargetData("Ziel „eins“ & <b>")
    doc.data["u1"].target = "Ziel „eins“ & <b>"
    target = tmp_path / name
    Movra(doc).output(target)
    # A native JSON document without a suffix is not detected by name; its loader reads it.
    read = load_movra_json(target) if name == "out" else Movra.parse(target).document
    assert _texts(read) == _texts(doc)


def test_the_writers_own_files_are_written(tmp_path):
    doc = translated(2)
    Movra(doc).output(tmp_path / "a.movra")
    movra.parse.write.movra(doc, tmp_path / "b.movra")
    assert (tmp_path / "a.movra").read_bytes() == (tmp_path / "b.movra").read_bytes()


def test_json_i18n_documents_are_written_as_nested_key_files(tmp_path):
    doc = document(
        {
            "app.title": unit("Title", targets={"de": TargetData("Titel")}),
            "app.ok": unit("OK", targets={"de": TargetData("Gut")}),
        },
        target_locales=("de",),
        extensions={"input_format": "json_i18n"},
    )
    Movra(doc).output(tmp_path / "de.json")
    movra.parse.write.json_i18n(doc, tmp_path / "direct.json")
    written = (tmp_path / "de.json").read_bytes()
    assert written == (tmp_path / "direct.json").read_bytes()
    assert isinstance(json.loads(written)["app"], dict)


# ---------------------------------------------------------------------------
# End-to-end runs through the real writers


def test_html_without_a_source_is_a_new_page(tmp_path):
    Movra(translated(2)).output(tmp_path / "page.html")
    text = (tmp_path / "page.html").read_text(encoding="utf-8")
    assert "Ziel 0" in text and "Ziel 1" in text


def test_an_html_page_is_rewritten_from_its_own_source(tmp_path):
    page = tmp_path / "page.html"
    page.write_text(
        '<!DOCTYPE html><html lang="en"><head><title>Hi</title></head>'
        "<body><p>Hello world</p><p>Second line</p></body></html>",
        encoding="utf-8",
    )
    wrapper = Movra.parse(page)
    wrapper.document.target_locale = "de"
    for data in wrapper.document.data.values():
        data.targets["de"] = TargetData("DE " + data.source)
    wrapper.output(tmp_path / "out" / "page.HTM")
    written = (tmp_path / "out" / "page.HTM").read_text(encoding="utf-8")
    assert "<p>DE Hello world</p><p>DE Second line</p>" in written
    assert "<title>DE Hi</title>" in written
    # Written as IDML, the page is no source package.
    with pytest.raises(ValueError, match="Original IDML file path not found"):
        wrapper.output(tmp_path / "out" / "page.idml")


def test_html_from_bytes_misses_its_removed_source(tmp_path):
    wrapper = Movra.parse_bytes(b"<!DOCTYPE html><html><body><p>Hello</p></body></html>")
    assert wrapper.document.extensions["source_file"].endswith("payload.html")
    with pytest.raises(OSError):
        wrapper.output(tmp_path / "page.html")


def _idml_package(path: Path) -> Path:
    story = (
        '<?xml version="1.0" encoding="UTF-8"?><idPkg:Story xmlns:idPkg="http://ns.adobe.com/'
        'AdobeInDesign/idml/1.0/packaging"><Story Self="u1"><ParagraphStyleRange>'
        "<CharacterStyleRange><Content>Hello</Content></CharacterStyleRange>"
        "</ParagraphStyleRange></Story></idPkg:Story>"
    )
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        archive.writestr("designmap.xml", '<?xml version="1.0"?><Document/>')
        archive.writestr("Stories/Story_u1.xml", story)
    return path


def test_idml_is_written_into_a_copy_of_its_source(tmp_path):
    source = _idml_package(tmp_path / "book.idml")
    wrapper = Movra.parse(source)
    wrapper.output(tmp_path / "out" / "book.idml")
    with zipfile.ZipFile(tmp_path / "out" / "book.idml") as archive:
        assert "Stories/Story_u1.xml" in archive.namelist()


def _docx_package(path: Path) -> Path:
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(
            "[Content_Types].xml",
            '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
            'content-types"><Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
            'officedocument.wordprocessingml.document.main+xml"/></Types>',
        )
        archive.writestr(
            "word/document.xml",
            '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
            'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p>'
            "</w:body></w:document>",
        )
    return path


def test_docx_is_written_into_a_copy_of_its_source(tmp_path):
    wrapper = Movra.parse(_docx_package(tmp_path / "report.docx"))
    wrapper.output(tmp_path / "out.docx")
    with zipfile.ZipFile(tmp_path / "out.docx") as archive:
        assert "word/document.xml" in archive.namelist()


def test_pptx_without_any_source_fails_in_the_writer(tmp_path):
    with pytest.raises(Exception):  # noqa: B017 - which error is the back end's
        Movra(translated(1)).output(tmp_path / "deck.pptx")
    assert not (tmp_path / "deck.pptx").exists()
