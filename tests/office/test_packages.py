"""Real packages: the committed python-docx and python-pptx files, their templates, and
packages built with their APIs pass the checks and list their text parts in reading order."""

from __future__ import annotations

import io
import struct
import zipfile
import zlib
from pathlib import Path

import docx
import pptx
import pytest
from pptx.util import Inches

from movra.office.backend import (
    _detect_ooxml_format,
    _docx_parts,
    _materialize_source,
    _pptx_parts,
    _preflight_zip,
)
from movra.office.options import OfficeImportOptions
from tests.office._packages import FIXTURES

DEFAULTS = OfficeImportOptions()
NO_HIDDEN = OfficeImportOptions(include_hidden_slides=False)

DOCX_TEMPLATE = Path(docx.__file__).parent / "templates" / "default.docx"
PPTX_TEMPLATE = Path(pptx.__file__).parent / "templates" / "default.pptx"


def w(*names: str) -> list[str]:
    return [f"word/{name}.xml" for name in names]


def p(*names: str) -> list[str]:
    return [f"ppt/{name}.xml" for name in names]


CORE = ["docProps/core.xml"]
ONE_SLIDE_FRAME = p("slideLayouts/slideLayout1", "slideMasters/slideMaster1")

# (package, format, parts with the defaults, parts with hidden slides excluded)
PACKAGES = [
    (
        FIXTURES / "hdr-header-footer.docx",
        "docx",
        w("document", "footer1", "footer2", "footer3", "header1", "header2", "header3")
        + w("footnotes", "endnotes"),
        None,
    ),
    (
        FIXTURES / "blk-paras-and-tables.docx",
        "docx",
        w("document", "footer1", "header1", "footnotes", "endnotes"),
        None,
    ),
    (FIXTURES / "comments-rich-para.docx", "docx", w("document", "comments"), None),
    (FIXTURES / "tab-stops.docx", "docx", w("document"), None),
    (FIXTURES / "par-hyperlinks.docx", "docx", w("document"), None),
    (FIXTURES / "shp-inline-shape-access.docx", "docx", w("document"), None),
    (DOCX_TEMPLATE, "docx", w("document"), None),
    (
        FIXTURES / "prs-notes.pptx",
        "pptx",
        p("slides/slide1", "notesSlides/notesSlide1")
        + ONE_SLIDE_FRAME
        + p("notesMasters/notesMaster1")
        + CORE,
        "same",
    ),
    (
        FIXTURES / "shp-shapes.pptx",
        "pptx",
        p("slides/slide1", "slides/slide2")
        + ONE_SLIDE_FRAME
        + p("charts/chart1", "diagrams/data1")
        + CORE,
        "same",
    ),
    (FIXTURES / "shp-groupshape.pptx", "pptx", p("slides/slide1") + ONE_SLIDE_FRAME + CORE, "same"),
    (
        FIXTURES / "tbl-cell.pptx",
        "pptx",
        p("slides/slide1", "slides/slide2", "slides/slide3") + ONE_SLIDE_FRAME + CORE,
        "same",
    ),
    (
        FIXTURES / "txt-text.pptx",
        "pptx",
        p("slides/slide1", "slides/slide2") + ONE_SLIDE_FRAME + CORE,
        "same",
    ),
    # No slides: with hidden slides included, layouts come by name and their master
    # through them; excluded, only the handout master and the properties remain.
    (
        FIXTURES / "mst-slide-layouts.pptx",
        "pptx",
        p("slideLayouts/slideLayout1", "slideLayouts/slideLayout2", "slideMasters/slideMaster1")
        + p("handoutMasters/handoutMaster1")
        + CORE,
        p("handoutMasters/handoutMaster1") + CORE,
    ),
    (
        PPTX_TEMPLATE,
        "pptx",
        p(*(f"slideLayouts/slideLayout{n}" for n in (1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9)))
        + p("slideMasters/slideMaster1")
        + CORE,
        CORE,
    ),
]


def part_lists(zf: zipfile.ZipFile) -> tuple[str, list[str], list[str] | None]:
    names = _preflight_zip(zf, DEFAULTS)
    assert names == set(zf.namelist())
    found = _detect_ooxml_format(zf, names, DEFAULTS)
    if found == "docx":
        return found, _docx_parts(names, DEFAULTS), None
    return found, _pptx_parts(zf, names, DEFAULTS), _pptx_parts(zf, names, NO_HIDDEN)


@pytest.mark.parametrize(
    ("path", "file_format", "parts", "without_hidden"),
    PACKAGES,
    ids=[
        row[0].name if row[0].parent == FIXTURES else "template-" + row[0].name for row in PACKAGES
    ],
)
def test_real_packages(path, file_format, parts, without_hidden):
    with _materialize_source(path.read_bytes(), "." + file_format, DEFAULTS) as source:
        with zipfile.ZipFile(source.path) as zf:
            found, listed, listed_without_hidden = part_lists(zf)
    assert found == file_format
    assert listed == parts
    assert listed_without_hidden == (parts if without_hidden == "same" else without_hidden)


def test_the_fixture_files_are_documented():
    readme = (FIXTURES / "README.md").read_text()
    packages = sorted(f.name for f in FIXTURES.iterdir() if f.suffix in (".docx", ".pptx"))
    assert packages and all(f"`{name}`" in readme for name in packages)
    assert {row[0].name for row in PACKAGES if row[0].parent == FIXTURES} == set(packages)
    for licence in ("LICENSE-python-docx", "LICENSE-python-pptx"):
        assert "Permission is hereby granted" in (FIXTURES / licence).read_text()


def tiny_png() -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xff\x00\x00")
    return (
        b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")
    )


def test_a_document_built_with_python_docx():
    document = docx.Document()
    paragraph = document.add_paragraph("Hello ")
    paragraph.add_run("bold").bold = True
    document.add_table(rows=1, cols=2).cell(0, 0).text = "cell"
    section = document.sections[0]
    section.header.paragraphs[0].text = "Head"
    section.footer.paragraphs[0].text = "Foot"
    section.different_first_page_header_footer = True
    section.first_page_header.paragraphs[0].text = "First"
    document.add_picture(io.BytesIO(tiny_png()))
    document.core_properties.title = "Title"
    buffer = io.BytesIO()
    document.save(buffer)
    buffer.seek(0)
    with _materialize_source(buffer, ".docx", DEFAULTS) as source:
        with zipfile.ZipFile(source.path) as zf:
            found, listed, _ = part_lists(zf)
    assert found == "docx"
    assert listed == w("document", "footer1", "header1", "header2")


def test_a_presentation_built_with_python_pptx_with_a_hidden_slide():
    presentation = pptx.Presentation()
    for index in range(3):
        slide = presentation.slides.add_slide(presentation.slide_layouts[index])
        slide.shapes.title.text = f"Slide {index}"
        slide.notes_slide.notes_text_frame.text = f"Note {index}"
        picture = slide.shapes.add_picture(io.BytesIO(tiny_png()), Inches(1), Inches(1))
        picture._element.nvPicPr.cNvPr.set("descr", f"Picture {index}")
    presentation.slides[1]._element.set("show", "0")
    presentation.core_properties.title = "Deck"
    buffer = io.BytesIO()
    presentation.save(buffer)
    with zipfile.ZipFile(io.BytesIO(buffer.getvalue())) as zf:
        found, listed, without_hidden = part_lists(zf)
    assert found == "pptx"
    frame = p("slideMasters/slideMaster1", "notesMasters/notesMaster1") + CORE
    assert listed == (
        p("slides/slide1", "slides/slide2", "slides/slide3")
        + p("notesSlides/notesSlide1", "notesSlides/notesSlide2", "notesSlides/notesSlide3")
        + p("slideLayouts/slideLayout1", "slideLayouts/slideLayout2", "slideLayouts/slideLayout3")
        + frame
    )
    assert without_hidden == (
        p("slides/slide1", "slides/slide3", "notesSlides/notesSlide1", "notesSlides/notesSlide3")
        + p("slideLayouts/slideLayout1", "slideLayouts/slideLayout3")
        + frame
    )
