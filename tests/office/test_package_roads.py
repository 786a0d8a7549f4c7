"""Packages as real tools write them, and sources that are not what the document was read from."""

from __future__ import annotations

import asyncio
import re
import zipfile
from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.office import OfficePackageError, OfficeReinsertionError
from tests.office._packages import (
    PRESENTATION_NS,
    deck,
    docx_bytes,
    docx_content_types,
    with_symbolic_link,
    without_fingerprints,
    word_part,
    zip_bytes,
)


@pytest.fixture(autouse=True)
def _builtin(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def translated(path: Path, **road: bool) -> movra.BaseStructure:
    document = movra.parse.docx(str(path), "en", progress=False, **road)
    for unit in document.data.values():
        unit.target = "ZZ " + unit.source
    return document


def test_folder_entries_are_read_and_copied(tmp_path: Path) -> None:
    source = tmp_path / "folders.docx"
    source.write_bytes(
        zip_bytes(
            [
                ("[Content_Types].xml", docx_content_types()),
                ("_rels/", b""),
                ("word/", b""),
                ("word/document.xml", word_part("Hello world")),
            ]
        )
    )
    output = tmp_path / "out.docx"
    movra.write.docx(translated(source), str(output), str(source))
    with zipfile.ZipFile(output) as archive:
        assert archive.namelist() == ["[Content_Types].xml", "_rels/", "word/", "word/document.xml"]
        assert archive.read("word/") == b""
    back = movra.parse.docx(str(output), "en", progress=False)
    assert [unit.source for unit in back.data.values()] == ["ZZ Hello world"]


@pytest.mark.parametrize("road", ["parse", "stream", "source-of-write"])
def test_a_symbolic_link_entry_is_refused_by_name(tmp_path: Path, road: str) -> None:
    good = tmp_path / "good.docx"
    good.write_bytes(docx_bytes("Hello"))
    bad = tmp_path / "link.docx"
    bad.write_bytes(with_symbolic_link(docx_bytes("Hello"), "word/media/x.png"))
    output = tmp_path / "out.docx"
    message = f"^{bad}: symbolic-link Office ZIP entry is not supported: word/media/x.png$"
    with pytest.raises(OfficePackageError, match=message):
        if road == "parse":
            movra.parse.docx(str(bad), "en", progress=False)
        elif road == "stream":
            list(movra.stream.docx(str(bad), "en").items)
        else:
            movra.write.docx(without_fingerprints(translated(good)), str(output), str(bad))
    assert not output.exists()


@pytest.mark.parametrize(
    ("content", "message"),
    [
        pytest.param(b"PK\x03\x04" + bytes(range(256)) * 8, "not a readable ZIP", id="not-a-zip"),
        pytest.param(docx_bytes("Hello")[:300], "not a readable ZIP", id="truncated"),
        pytest.param(zip_bytes([("word/document.xml", word_part("x"))]), "missing", id="preflight"),
    ],
)
def test_a_refused_package_is_named(tmp_path: Path, content: bytes, message: str) -> None:
    bad = tmp_path / "refused.docx"
    bad.write_bytes(content)
    with pytest.raises(OfficePackageError, match=f"^{bad}: .*{message}"):
        movra.parse.docx(str(bad), "en", progress=False)
    # bytes have no name: the message stands alone
    with pytest.raises(OfficePackageError, match=f"^Office package .*{message}|^{message}"):
        movra.office.import_docx(content, progress=False)


DOCTYPE = '<!DOCTYPE w:document [<!ENTITY e "X"> <!-- a "quoted" ] note -->]>'
WORD = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def entity_docx(path: Path, doctype: str, *texts: str) -> Path:
    body = "".join(f"<w:p><w:r><w:t>{text}</w:t></w:r></w:p>" for text in texts)
    part = f'<?xml version="1.0"?>{doctype}<w:document {WORD}><w:body>{body}</w:body></w:document>'
    path.write_bytes(docx_bytes("unused", word__document=part))
    return path


@pytest.mark.parametrize(
    ("text", "read"),
    [
        pytest.param("First &e; paragraph", "First  paragraph", id="middle"),
        pytest.param("&e;First paragraph", "First paragraph", id="start"),
        pytest.param("First&e;", "First", id="end"),
        pytest.param("a&e;b&e;c", "abc", id="two"),
    ],
)
def test_text_around_an_entity_reference_is_read_and_rewritten(
    tmp_path: Path, text: str, read: str
) -> None:
    source = entity_docx(tmp_path / "entity.docx", DOCTYPE, text, "Second")
    document = translated(source)
    assert [unit.source for unit in document.data.values()] == [read, "Second"]
    output = tmp_path / "out.docx"
    movra.write.docx(document, str(output), str(source))
    with zipfile.ZipFile(output) as archive:
        part = archive.read("word/document.xml")
    tree = etree.fromstring(part, etree.XMLParser(resolve_entities=False)).getroottree()
    assert tree.docinfo.internalDTD is not None and DOCTYPE.encode() in part
    assert b"&e;" in part
    back = movra.parse.docx(str(output), "en", progress=False)
    assert [unit.source for unit in back.data.values()] == ["ZZ " + read, "ZZ Second"]


def test_an_external_entity_stays_unexpanded(tmp_path: Path) -> None:
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET", encoding="utf-8")
    doctype = f'<!DOCTYPE w:document [<!ENTITY x SYSTEM "{secret.as_uri()}">]>'
    source = entity_docx(tmp_path / "external.docx", doctype, "Hello &x; world")
    document = translated(source)
    assert [unit.source for unit in document.data.values()] == ["Hello  world"]
    output = tmp_path / "out.docx"
    movra.write.docx(document, str(output), str(source))
    with zipfile.ZipFile(output) as archive:
        part = archive.read("word/document.xml")
    assert b"SECRET" not in part and b"&x;" in part


def test_a_part_that_would_not_read_back_is_never_written(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from movra.office import _rewrite_package

    source = entity_docx(tmp_path / "entity.docx", DOCTYPE, "First &e; paragraph")
    document = translated(source)
    output = tmp_path / "out.docx"
    # as if the declaration were lost on the way
    monkeypatch.setattr(_rewrite_package, "_document_type", lambda xml: None)
    with pytest.raises(OfficeReinsertionError, match="would not read back: word/document.xml"):
        movra.write.docx(document, str(output), str(source))
    assert not output.exists()


def changed(path: Path) -> None:
    """The package at `path` with one word of its text changed."""
    with zipfile.ZipFile(path) as archive:
        members = [(info.filename, archive.read(info)) for info in archive.infolist()]
    path.write_bytes(
        zip_bytes([(name, data.replace(b"Hello", b"Hallo")) for name, data in members])
    )


@pytest.mark.parametrize("road", ["whole", "streamed", "async", "facade"])
def test_a_changed_source_is_refused_on_every_road(tmp_path: Path, road: str) -> None:
    source = tmp_path / "a.docx"
    source.write_bytes(docx_bytes("Hello world", "Second"))
    if road == "streamed":
        document = movra.stream.docx(str(source), "en")
        items = [(uid, unit) for uid, unit in document.items]
        for _, unit in items:
            unit.target = "ZZ " + unit.source
        document = movra.StreamingStructure(
            source_locale="en", target_locale=None, items=iter(items), extensions={}
        )
    else:
        document = translated(source)
    changed(source)
    output = tmp_path / "out.docx"
    with pytest.raises(OfficeReinsertionError, match="does not match .*office.source_fingerprint"):
        if road == "async":
            asyncio.run(movra.parse.write.async_.docx(document, str(output), str(source)))
        elif road == "facade":
            movra.Movra(document).output(str(output))
        else:
            movra.write.docx(document, str(output), str(source))
    assert not output.exists()


def r(text: str) -> str:
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


def complex_field(instruction: str, result: str) -> str:
    return (
        '<w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        f'<w:r><w:instrText xml:space="preserve">{instruction}</w:instrText></w:r>'
        '<w:r><w:fldChar w:fldCharType="separate"/></w:r>'
        f"{result}"
        '<w:r><w:fldChar w:fldCharType="end"/></w:r>'
    )


PAGE = complex_field(" PAGE ", r("1"))
NUMPAGES = complex_field(" NUMPAGES ", r("3"))
W_NS = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"


@pytest.mark.parametrize(
    ("paragraph", "text"),
    [
        pytest.param(
            f"<w:r><w:tab/></w:r>{r('Page ')}{PAGE}{r(' of ')}{NUMPAGES}",
            "\tPage  of ",
            id="page-of-pages",
        ),
        pytest.param(
            f'{r("See ")}<w:fldSimple w:instr=" REF x ">{r("2.1")}</w:fldSimple>',
            "See ",
            id="simple",
        ),
        pytest.param(
            r("Total ")
            + complex_field(" = ", complex_field(" PAGE ", r("4")) + r(" + 1"))
            + r(" pages"),
            "Total  pages",
            id="nested",
        ),
        pytest.param(
            '<w:r><w:fldChar w:fldCharType="begin"/><w:instrText> TIME </w:instrText>'
            '<w:fldChar w:fldCharType="separate"/><w:t>10:00</w:t>'
            '<w:fldChar w:fldCharType="end"/><w:t xml:space="preserve"> now</w:t></w:r>',
            " now",
            id="one-run",
        ),
    ],
)
@pytest.mark.parametrize("tokens", [False, True], ids=["plain", "default"])
def test_a_field_is_no_unit_text_and_is_written_back_whole(
    tmp_path: Path, paragraph: str, text: str, tokens: bool
) -> None:
    fields_only = f"<w:p>{r(' ')}{PAGE}</w:p>"
    part = f"<w:document {WORD}><w:body><w:p>{paragraph}</w:p>{fields_only}</w:body></w:document>"
    source = tmp_path / "fields.docx"
    source.write_bytes(docx_bytes("unused", word__document=part))
    road = {} if tokens else {"inline_placeholders": False}
    document = translated(source, **road)
    # a paragraph holding only fields and white space is blank; on the default road
    # each field is a token, never its result
    sources = [unit.source for unit in document.data.values()]
    assert [re.sub(r"\{MOVRA_P\d+\}", "", s) for s in sources] == [text]
    assert ("{MOVRA_P1}" in sources[0]) is tokens
    output = tmp_path / "out.docx"
    movra.write.docx(document, str(output), str(source))
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(output) as after:
        old, new = (
            etree.fromstring(archive.read("word/document.xml")) for archive in (before, after)
        )

    def fields(root: etree._Element) -> list[bytes]:
        tags = (f"{W_NS}fldChar", f"{W_NS}instrText", f"{W_NS}fldSimple")
        return [etree.tostring(element, with_tail=False) for element in root.iter(tags)]

    field_results = ("1", "3", "2.1", "4", " + 1", "10:00")
    results = [t.text for t in old.iter(f"{W_NS}t") if t.text in field_results]
    assert fields(new) == fields(old)
    assert [t.text for t in new.iter(f"{W_NS}t") if t.text in results] == results
    back = movra.parse.docx(str(output), "en", progress=False, **road)
    assert [unit.source for unit in back.data.values()] == ["ZZ " + sources[0]]


SHAPES = Path(__file__).resolve().parent / "fixtures" / "shp-shapes.pptx"
DRAWING = "ppt/diagrams/drawing1.xml"


def drawn_texts(path: Path) -> list[str]:
    with zipfile.ZipFile(path) as archive:
        root = etree.fromstring(archive.read(DRAWING))
    return [t.text for t in root.iter("{http://schemas.openxmlformats.org/drawingml/2006/main}t")]


def respoiled(path: Path, target: Path, old: bytes, new: bytes) -> Path:
    with zipfile.ZipFile(path) as archive:
        members = [(info.filename, archive.read(info)) for info in archive.infolist()]
    target.write_bytes(
        zip_bytes([(n, d.replace(old, new) if n == DRAWING else d) for n, d in members])
    )
    return target


@pytest.mark.parametrize("matched", [True, False], ids=["matched", "unmatched"])
def test_a_diagram_drawing_shows_the_translation(tmp_path: Path, matched: bool) -> None:
    source = SHAPES
    if not matched:
        # a drawn shape that names no point of the data
        source = respoiled(SHAPES, tmp_path / "spoiled.pptx", b"{5A183679", b"{00000000")
    document = movra.parse.pptx(str(source), "en", progress=False)
    for unit in document.data.values():
        unit.target = "ZZ " + unit.source
    output = tmp_path / "out.pptx"
    result = movra.write.pptx(document, str(output), str(source))
    diagram = [u.source for k, u in document.data.items() if k.startswith("pptx:diagram/")]
    if matched:
        assert drawn_texts(output) == ["ZZ " + text for text in diagram]
        assert result.warnings == ()
    else:
        assert drawn_texts(output) == drawn_texts(source)
        assert [w.code for w in result.warnings] == ["office.diagram_drawing_unmatched"]
        assert result.warnings[0].part == DRAWING
    back = movra.parse.pptx(str(output), "en", progress=False)
    assert [u.source for k, u in back.data.items() if k.startswith("pptx:diagram/")] == [
        "ZZ " + text for text in diagram
    ]


def test_a_slide_text_around_an_entity_reference_is_read_and_rewritten(tmp_path: Path) -> None:
    members = deck()
    members["ppt/slides/slide2.xml"] = (
        '<?xml version="1.0"?><!DOCTYPE p:sld [<!ENTITY e "X">]>'
        f'<p:sld xmlns:p="{PRESENTATION_NS}" xmlns:a="{A_NS}"><p:cSld><p:spTree><p:sp>'
        "<p:txBody><a:p><a:r><a:t>Before &e;after</a:t></a:r></a:p></p:txBody>"
        "</p:sp></p:spTree></p:cSld></p:sld>"
    )
    source = tmp_path / "entity.pptx"
    source.write_bytes(zip_bytes(members))
    document = movra.parse.pptx(str(source), "en", progress=False)
    assert document.data["pptx:slide/2:p/0"].source == "Before after"
    for unit in document.data.values():
        unit.target = "ZZ " + unit.source
    output = tmp_path / "out.pptx"
    movra.write.pptx(document, str(output), str(source))
    with zipfile.ZipFile(output) as archive:
        part = archive.read("ppt/slides/slide2.xml")
    assert b'<!DOCTYPE p:sld [<!ENTITY e "X">]>' in part and b"&e;" in part
    back = movra.parse.pptx(str(output), "en", progress=False)
    assert back.data["pptx:slide/2:p/0"].source == "ZZ Before after"
