"""Regeneration end to end: files read, translated, regenerated through the public entries, read back."""

from __future__ import annotations

import asyncio
import importlib
import importlib.util
import re
import shutil
import sys
import threading
import time
from pathlib import Path

import pytest

import movra.exporters as facade
import movra.exporters.regen as regen
import movra.parse
import movra.parse.write as pw
import movra.stream
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.data.targets import target_text
from tests.export._stand_ins import StandIn, install
from tests.regen._docs import Items, document, tmx, unit, write, xliff

FIXTURES = Path(__file__).parent / "fixtures"
JSON_I18N_REGEN = "movra.exporters.json_i18n_regen"


def available(module: str) -> bool:
    """Whether `module` is built; "module:name" also asks for the name in it."""
    module, _, name = module.partition(":")
    try:
        if importlib.util.find_spec(module) is None:
            return False
    except ModuleNotFoundError:
        return False
    return not name or hasattr(importlib.import_module(module), name)


def translation(key: str, data: Data) -> str:
    return f"«{data.source}»"


def translate_in_memory(doc: BaseStructure, locale: str, fmt: str) -> dict[str, str]:
    for key, data in doc.data.items():
        data.targets[locale] = TargetData(text=translation(key, data))
    return expected_texts(doc.data.items(), locale, fmt)


def expected_texts(pairs, locale, fmt):
    # An XLIFF target and a TMX segment both get the translation with its inline codes,
    # which read back as the same placeholders.
    return {key: target_text(data, locale) for key, data in pairs}


def translated_stream(
    streaming: StreamingStructure, locale: str, seen: dict, fmt: str = "xliff"
) -> StreamingStructure:
    def items():
        source = iter(streaming.items)
        try:
            for key, data in source:
                data.targets[locale] = TargetData(text=translation(key, data))
                seen.update(expected_texts([(key, data)], locale, fmt))
                yield key, data
        finally:
            close = getattr(source, "close", None)
            if close is not None:
                close()

    return StreamingStructure(streaming.source_locale, streaming.target_locale, items())


READERS = {
    "xliff": (movra.parse.xliff, movra.stream.xliff),
    "tmx": (movra.parse.tmx, movra.stream.tmx),
}

# (fixture read, file regenerated, format)
ROUND_TRIPS = [
    ("test1_es.xlf", "test1_es.xlf", "xliff"),
    ("html_test.tmx", "html_test.tmx", "tmx"),
    ("ImportTest2A.utf8.tmx", "ImportTest2A.tmx", "tmx"),  # a UTF-16 source
]


@pytest.mark.parametrize("streamed", [False, True], ids=["parsed", "streamed"])
@pytest.mark.parametrize("entry", ["write.regen", "doc.regen", "write.regen async"])
@pytest.mark.parametrize(("read", "source", "fmt"), ROUND_TRIPS, ids=[r[1] for r in ROUND_TRIPS])
def test_round_trip(tmp_path, read, source, fmt, entry, streamed):
    parse, stream = READERS[fmt]
    reference = parse(str(FIXTURES / read), progress=False)
    locale = reference.target_locales[0]
    if streamed:
        expected: dict[str, str] = {}
        doc = translated_stream(stream(str(FIXTURES / read)), locale, expected, fmt)
    else:
        doc = parse(str(FIXTURES / read), progress=False)
        expected = translate_in_memory(doc, locale, fmt)
    output = tmp_path / f"out.{fmt}"
    if entry == "doc.regen":
        getattr(doc.regen, fmt)(FIXTURES / source, output, target_locale=locale)
    elif entry == "write.regen":
        getattr(pw.regen, fmt)(doc, FIXTURES / source, output, target_locale=locale)
    else:
        asyncio.run(
            getattr(pw.regen, fmt + "_async")(doc, FIXTURES / source, output, target_locale=locale)
        )
    back = parse(str(output), progress=False)
    assert list(back.data) == list(reference.data)
    assert len(expected) == len(reference.data)
    assert {key: target_text(data, locale) for key, data in back.data.items()} == expected
    assert {k: d.source for k, d in back.data.items()} == {
        k: d.source for k, d in reference.data.items()
    }
    assert output.read_bytes().startswith(b"<?xml version='1.0' encoding='UTF-8'?>")


def test_untranslated_document_leaves_the_content(tmp_path):
    source = FIXTURES / "test1_es.xlf"
    doc = movra.parse.xliff(str(source), progress=False)
    for data in doc.data.values():
        data.targets.clear()
        data.target = None
    output = tmp_path / "out.xlf"
    regen.regen_xliff(doc, source, output)
    from lxml import etree

    def canonical(path):
        return etree.tostring(etree.parse(str(path)), method="c14n")

    assert canonical(output) == canonical(source)


def test_output_on_the_source_path_from_a_stream_of_that_file(tmp_path):
    path = tmp_path / "doc.xlf"
    shutil.copy(FIXTURES / "test1_es.xlf", path)
    expected: dict[str, str] = {}
    doc = translated_stream(movra.stream.xliff(str(path)), "es", expected)
    doc.regen.xliff(path, path)
    back = movra.parse.xliff(str(path), progress=False)
    assert {key: target_text(data, "es") for key, data in back.data.items()} == expected
    assert [p.name for p in tmp_path.iterdir()] == ["doc.xlf"]


def test_xliff_ids_match_the_reader(tmp_path):
    # Every id rule at once: repeats, empty and missing ids, an id spelled like a repeat.
    body = "".join(
        f"<trans-unit{attr}><source>{n}</source></trans-unit>"
        for n, attr in enumerate(
            ["", ' id=""', ' id="0"', ' id="a"', ' id="a#2"', ' id="a"', ' id="a"', ""]
        )
    )
    source = write(tmp_path, xliff(("de", body), ("de", body)), "in.xlf")
    doc = movra.parse.xliff(str(source), progress=False)
    assert len(doc.data) == 16
    for key, data in doc.data.items():
        data.targets["de"] = TargetData(text=key)
    output = tmp_path / "out.xlf"
    pw.regen.xliff(doc, source, output)
    back = movra.parse.xliff(str(output), progress=False)
    assert {key: target_text(data, "de") for key, data in back.data.items()} == {
        key: key for key in doc.data
    }


CODED_TARGET = (
    '<trans-unit id="a"><source>A <g id="1">b</g> <ph id="2">{0}</ph></source>'
    '<target>tA <g id="1">tb</g> <ph id="2">{0}</ph></target></trans-unit>'
)


@pytest.mark.parametrize("resolve", [True, False])
@pytest.mark.parametrize("streamed", [False, True], ids=["parsed", "streamed"])
def test_a_plain_translation_replaces_a_target_read_with_codes(tmp_path, resolve, streamed):
    # The read target's codes belong to the old text: a new plain translation is written
    # as it is, not dropped for the old target.
    source = write(tmp_path, xliff(("de", CODED_TARGET)), "in.xlf")
    seen: dict[str, str] = {}
    if streamed:
        doc = translated_stream(movra.stream.xliff(str(source)), "de", seen)
    else:
        doc = movra.parse.xliff(str(source), progress=False)
        assert doc.data["a"].tags is not None
        doc.data["a"].targets["de"] = TargetData(text=translation("a", doc.data["a"]))
    output = tmp_path / "out.xlf"
    pw.regen.xliff(doc, source, output, resolve_placeholders=resolve)
    target = re.search(r"<target>(.*?)</target>", output.read_text(encoding="utf-8")).group(1)
    assert target.startswith("«A ")
    assert "tA" not in target


CODED_SEGMENTS = (
    'eins <bpt i="1" x="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept> <ph x="2">{0}</ph>',
    'eins <hi x="3">hi <ph x="4">&lt;br/&gt;</ph></hi>',
)


@pytest.mark.parametrize("streamed", [False, True], ids=["parsed", "streamed"])
@pytest.mark.parametrize("segment", CODED_SEGMENTS, ids=["bpt-ept-ph", "hi-nested"])
def test_tmx_target_codes_survive_regeneration(tmp_path, segment, streamed):
    # A translation read with its inline codes is written back with them (new translations
    # with placeholders: test_round_trip).
    tus = (
        '<tu tuid="a"><tuv xml:lang="en"><seg>one</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{segment}</seg></tuv></tu>'
    )
    source = write(tmp_path, tmx(tus), "in.tmx")
    output = tmp_path / "out.tmx"
    if streamed:
        doc = movra.stream.tmx(str(source))
    else:
        doc = movra.parse.tmx(str(source), progress=False)
    pw.regen.tmx(doc, source, output)
    assert f"<seg>{segment}</seg>" in output.read_text(encoding="utf-8")


SPELLED_LANGUAGES = [
    (
        "xliff",
        xliff(
            ("de_de", '<trans-unit id="a"><source>one</source><target>eins</target></trans-unit>')
        ),
        "<target>neu</target>",
    ),
    (
        "tmx",
        tmx(
            '<tu tuid="a"><tuv xml:lang="en"><seg>one</seg></tuv>'
            '<tuv xml:lang="DE_de"><seg>eins</seg></tuv></tu>'
        ),
        "<seg>neu</seg>",
    ),
]


@pytest.mark.parametrize(("fmt", "text", "written"), SPELLED_LANGUAGES, ids=["xliff", "tmx"])
def test_a_language_spelled_unlike_its_tag_finds_the_translation(tmp_path, fmt, text, written):
    # The reader keys the translation by the normalised tag (de-DE); the file's spelling
    # must still find it when no target locale is given.
    source = write(tmp_path, text, f"in.{fmt}")
    doc = READERS[fmt][0](str(source), progress=False)
    assert doc.target_locales == ("de-DE",)
    data = doc.data["a"]
    data.target = None
    data.targets.clear()
    data.targets["de-DE"] = TargetData(text="neu")
    output = tmp_path / f"out.{fmt}"
    getattr(pw.regen, fmt)(doc, source, output)
    assert written in output.read_text(encoding="utf-8")


def test_tmx_ids_match_the_reader(tmp_path):
    tus = "".join(
        f'<tu{attr}><tuv xml:lang="en"><seg>{n}</seg></tuv><tuv xml:lang="de"><seg>x</seg></tuv>'
        "</tu>"
        for n, attr in enumerate(
            [
                "",
                ' tuid=""',
                ' tuid="auto_1"',
                ' tuid="k"',
                ' tuid="k"',
                ' tuid="k#2"',
                "",
                ' tuid=""',
            ]
        )
    )
    source = write(tmp_path, tmx(tus), "in.tmx")
    doc = movra.parse.tmx(str(source), progress=False)
    assert len(doc.data) == 8
    for key, data in doc.data.items():
        data.targets["de"] = TargetData(text=key)
    output = tmp_path / "out.tmx"
    pw.regen.tmx(doc, source, output)
    back = movra.parse.tmx(str(output), progress=False)
    assert {key: target_text(data, "de") for key, data in back.data.items()} == {
        key: key for key in doc.data
    }


# ---------------------------------------------------------------------------
# Argument checks, at the call

D = document({})
ARGUMENT_ERRORS = [
    ("regen_xliff", (D, "i", "o"), {"resolve_placeholders": 1}, "bool object expected; got int"),
    (
        "regen_xliff_async",
        (D, "i", "o"),
        {"resolve_placeholders": 1},
        "bool object expected; got int",
    ),
    ("regen_tmx", ({}, "i", "o"), {}, "StreamingStructure] object expected; got dict"),
    (
        "regen_tmx_async",
        (D, "i", "o"),
        {"target_locale": 1},
        "str or None object expected; got int",
    ),
    ("regen_json_i18n", (D, "i", "o"), {"indent": "2"}, "int object expected; got str"),
    ("regen_json_i18n_async", (D, "i", "o"), {"indent": None}, "int object expected; got None"),
    ("regen_html", (D, "i", "o"), {"resolve_placeholders": None}, "bool object expected"),
    ("regen_idml_async", ([], "i", "o"), {}, "object expected; got list"),
    ("regen_docx", (D, "i", "o"), {"target_locale": b"de"}, "str or None object expected"),
    ("regen_pptx_async", (D, "i", "o"), {"options": object()}, "OfficeExportOptions or None"),
]


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"), ARGUMENT_ERRORS, ids=[e[0] for e in ARGUMENT_ERRORS]
)
def test_argument_errors_at_the_call(tmp_path, name, args, kwargs, message):
    args = (args[0], tmp_path / "missing", tmp_path / "out")
    with pytest.raises(TypeError, match=message):
        getattr(regen, name)(*args, **kwargs)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("name", "kwargs", "message"),
    [
        ("regen_docx", {"options": None}, "unexpected keyword argument 'options'"),
        ("regen_html", {"target_locale": "de"}, "unexpected keyword argument 'target_locale'"),
        ("regen_idml_async", {"target_locale": "de"}, "unexpected keyword argument"),
        ("regen_tmx", {"indent": 2}, "unexpected keyword argument 'indent'"),
    ],
)
def test_keywords_an_entry_does_not_have(name, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(regen, name)(D, "i", "o", **kwargs)


def test_positional_keywords_are_refused():
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        regen.regen_xliff(D, "i", "o", "de")


@pytest.mark.parametrize("name", ["regen_xliff", "regen_tmx"])
def test_missing_source(tmp_path, name):
    target = write(tmp_path, "old", "out.xml")
    for call in (
        lambda: getattr(regen, name)(D, tmp_path / "missing", target),
        lambda: asyncio.run(getattr(regen, name + "_async")(D, tmp_path / "missing", target)),
    ):
        with pytest.raises(FileNotFoundError):
            call()
        assert target.read_text() == "old"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["out.xml"]


def test_an_awaitable_never_awaited_opens_nothing(tmp_path, monkeypatch):
    opened = []
    monkeypatch.setattr(regen, "_stream_xml_rewrite", lambda *a, **k: opened.append(a))
    for name in ("regen_xliff_async", "regen_tmx_async"):
        coroutine = getattr(regen, name)(D, tmp_path / "in", tmp_path / "out")
        assert asyncio.iscoroutine(coroutine)
        coroutine.close()
    assert opened == [] and list(tmp_path.iterdir()) == []


def test_cancelling_regen_xliff_async_mid_run(tmp_path):
    units = {f"u{n}": unit(de=f"T{n}") for n in range(3000)}
    body = "".join(f'<trans-unit id="u{n}"><source>s</source></trans-unit>' for n in range(3000))
    source = write(tmp_path, xliff(("de", body)), "in.xlf")
    target = write(tmp_path, "old", "out.xlf")
    started = threading.Event()
    worker = {}

    class SlowItems(Items):
        def __next__(self):
            worker["thread"] = threading.current_thread()
            started.set()
            time.sleep(0.002)
            return super().__next__()

    items = SlowItems(list(units.items()))
    doc = StreamingStructure("en", None, items)

    async def main():
        task = asyncio.ensure_future(regen.regen_xliff_async(doc, source, target))
        while not started.is_set():
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return len(items.pulled)

    pulled = asyncio.run(main())
    assert 0 < pulled < 3000
    assert len(items.pulled) == pulled  # the worker had stopped when the await ended
    assert worker["thread"] is not threading.main_thread()
    assert items.closed == 1
    assert target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xlf", "out.xlf"]


# ---------------------------------------------------------------------------
# Rows handed to other writers


def test_json_i18n_forwards_a_prepared_document(monkeypatch):
    stand_in = install(
        monkeypatch, JSON_I18N_REGEN, ("regenerate_json_i18n", "regenerate_json_i18n_async")
    )
    doc = document({"a": unit("A", de="x")}, target_locale="de")
    assert regen.regen_json_i18n(doc, "in.json", "out.json") is None
    asyncio.run(
        regen.regen_json_i18n_async(
            doc, "in.json", "out.json", target_locale="fr", indent=33, resolve_placeholders=False
        )
    )
    assert [(name, args[1:], kwargs) for name, args, kwargs in stand_in.calls] == [
        ("regenerate_json_i18n", ("in.json", "out.json"), {"target_locale": None, "indent": 2}),
        (
            "regenerate_json_i18n_async",
            ("in.json", "out.json"),
            {"target_locale": "fr", "indent": 33},
        ),
    ]
    for _, args, _ in stand_in.calls:
        prepared = args[0]
        assert type(prepared) is StreamingStructure and prepared.target_locale == "de"
        assert [key for key, _ in prepared.items] == ["a"]


def test_json_i18n_end_to_end(tmp_path):
    source = write(tmp_path, '{"greeting": "Hello", "nested": {"bye": "Bye"}}', "en.json")
    doc = movra.parse.json_i18n(str(source), progress=False)
    for data in doc.data.values():
        data.targets["de"] = TargetData(text="DE " + data.source)
    with pytest.raises(ValueError, match="^JSON indentation exceeds the 32-space safety limit$"):
        pw.regen.json(doc, source, tmp_path / "de.json", target_locale="de", indent=33)
    assert not (tmp_path / "de.json").exists()
    doc.regen.json_i18n(source, tmp_path / "de.json", target_locale="de")
    asyncio.run(pw.regen.json_i18n_async(doc, source, tmp_path / "de2.json", target_locale="de"))
    for name in ("de.json", "de2.json"):
        back = movra.parse.json_i18n(str(tmp_path / name), progress=False)
        assert sorted(d.source for d in back.data.values()) == ["DE Bye", "DE Hello"]


@pytest.mark.parametrize(
    ("name", "module", "writer", "kwargs", "expected"),
    [
        ("regen_html", "movra.exporters.html", "export_html", {}, {"resolve_placeholders": True}),
        (
            "regen_idml",
            "movra.exporters.idml",
            "export_idml",
            {"resolve_placeholders": False},
            {"resolve_placeholders": False},
        ),
    ],
)
def test_html_and_idml_take_the_output_first(monkeypatch, name, module, writer, kwargs, expected):
    # The regeneration module holds the writer modules it loaded: replace their functions.
    stand_in = StandIn(module, (writer, writer + "_async"))
    for function in (writer, writer + "_async"):
        monkeypatch.setattr(importlib.import_module(module), function, getattr(stand_in, function))
    doc = document({})
    getattr(regen, name)(doc, "source", "output", **kwargs)
    asyncio.run(getattr(regen, name + "_async")(doc, "source", "output", **kwargs))
    assert stand_in.calls == [
        (writer, (doc, "output", "source"), expected),
        (writer + "_async", (doc, "output", "source"), expected),
    ]


@pytest.mark.parametrize(
    ("name", "writer", "kwargs", "expected"),
    [
        (
            "regen_docx",
            "export_docx",
            {"target_locale": "de"},
            {"source_docx": "source", "target_locale": "de", "resolve_placeholders": True},
        ),
        (
            "regen_pptx",
            "export_pptx",
            {},
            {
                "source_pptx": "source",
                "target_locale": None,
                "options": None,
                "resolve_placeholders": True,
            },
        ),
    ],
)
def test_docx_and_pptx_go_through_their_writers(monkeypatch, name, writer, kwargs, expected):
    result = object()
    calls = []

    def blocking(*args, **keywords):
        calls.append((writer, args, keywords))
        return result

    async def awaited(*args, **keywords):
        calls.append((writer + "_async", args, keywords))
        return result

    module = importlib.import_module("movra.exporters." + name.removeprefix("regen_"))
    monkeypatch.setattr(module, writer, blocking)
    monkeypatch.setattr(module, writer + "_async", awaited)
    doc = document({})
    assert getattr(regen, name)(doc, "source", "output", **kwargs) is result
    assert asyncio.run(getattr(regen, name + "_async")(doc, "source", "output", **kwargs)) is result
    assert calls == [
        (writer, (doc, "output"), expected),
        (writer + "_async", (doc, "output"), expected),
    ]


def html_source(directory: Path) -> Path:
    return write(directory, "<html><body><p>Hello</p><p>Good bye</p></body></html>", "in.html")


def docx_source(directory: Path) -> Path:
    import zipfile

    path = directory / "in.docx"
    main = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
    word = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    relation = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
    with zipfile.ZipFile(path, "w") as package:
        package.writestr(
            "[Content_Types].xml",
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType='
            '"application/vnd.openxmlformats-package.relationships+xml"/>'
            f'<Override PartName="/word/document.xml" ContentType="{main}"/></Types>',
        )
        package.writestr(
            "_rels/.rels",
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="r1" Type="{relation}" Target="word/document.xml"/>'
            "</Relationships>",
        )
        package.writestr(
            "word/document.xml",
            f'<w:document xmlns:w="{word}"><w:body><w:p><w:r><w:t>Hello</w:t></w:r></w:p>'
            "<w:p><w:r><w:t>Good bye</w:t></w:r></w:p></w:body></w:document>",
        )
    return path


def pptx_source(directory: Path) -> Path:
    from tests.office._packages import pptx_content_types, presentation_xml, rels_xml, zip_bytes

    drawing = "http://schemas.openxmlformats.org/drawingml/2006/main"
    slide = (
        '<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
        f'xmlns:a="{drawing}"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Hello</a:t>'
        "</a:r></a:p><a:p><a:r><a:t>Good bye</a:t></a:r></a:p></p:txBody></p:sp></p:spTree>"
        "</p:cSld></p:sld>"
    )
    members = {
        "[Content_Types].xml": pptx_content_types(),
        "_rels/.rels": rels_xml(("rId1", "/officeDocument", "ppt/presentation.xml")),
        "ppt/presentation.xml": presentation_xml("rId1"),
        "ppt/_rels/presentation.xml.rels": rels_xml(("rId1", "/slide", "slides/slide1.xml")),
        "ppt/slides/slide1.xml": slide,
    }
    path = directory / "in.pptx"
    path.write_bytes(zip_bytes(members))
    return path


def idml_source(directory: Path) -> Path:
    import zipfile

    path = directory / "in.idml"
    story = (
        '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging">'
        "<Story><ParagraphStyleRange><CharacterStyleRange><Content>Hello</Content>"
        "</CharacterStyleRange></ParagraphStyleRange><ParagraphStyleRange>"
        "<CharacterStyleRange><Content>Good bye</Content></CharacterStyleRange>"
        "</ParagraphStyleRange></Story></idPkg:Story>"
    )
    with zipfile.ZipFile(path, "w") as package:
        package.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        package.writestr("Stories/Story_u1.xml", story)
    return path


# (format, module the test needs, source builder)
WRITERS = [
    ("html", "movra.exporters.html", html_source),
    ("idml", "movra.exporters.idml", idml_source),
    ("docx", "movra.office.backend:export_docx", docx_source),
    ("pptx", "movra.office.backend:export_pptx", pptx_source),
]


@pytest.mark.parametrize(("fmt", "module", "build"), WRITERS, ids=[w[0] for w in WRITERS])
def test_regeneration_through_a_document_writer(tmp_path, fmt, module, build):
    assert available(module), module
    source = build(tmp_path)
    parse = getattr(movra.parse, fmt)
    doc = parse(str(source), "en", "de", progress=False)
    for data in doc.data.values():
        data.targets["de"] = TargetData(text="DE " + data.source)
    output = tmp_path / f"out.{fmt}"
    getattr(pw.regen, fmt)(doc, source, output)
    back = parse(str(output), "de", None, progress=False)
    assert sorted(data.source for data in back.data.values()) == ["DE Good bye", "DE Hello"]


def test_every_regeneration_name_is_bound():
    for name in regen.__all__:
        assert getattr(facade, name) is getattr(regen, name), name
    assert len(regen.__all__) == 20
    assert "movra.exporters.regen" in sys.modules
