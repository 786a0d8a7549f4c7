"""Walks over DOCX and PPTX parts: positions, texts and the ids the reader and rewriter share."""

from __future__ import annotations

import pytest

from movra.office._walks import (
    DRAWING_NS,
    WORD_NS,
    _docx_alt_texts,
    _docx_container,
    _docx_nodes,
    _docx_paragraph_id,
    _docx_paragraph_text,
    _docx_paragraphs,
    _is_blank,
    _is_pptx_comment_part,
    _is_pptx_metadata_part,
    _office_alt_id,
    _pptx_alt_id,
    _pptx_area,
    _pptx_area_enabled,
    _pptx_comment_id,
    _pptx_container,
    _pptx_metadata_property,
    _pptx_nodes,
    _pptx_paragraph_id,
    _pptx_paragraph_text,
    _pptx_paragraphs,
    _pptx_property_id,
)
from movra.office.backend import _parse_xml, _slide_number
from movra.office.options import OfficeImportOptions

W = f'xmlns:w="{WORD_NS}"'
A = f'xmlns:a="{DRAWING_NS}"'
M = 'xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"'


def word(body: str) -> bytes:
    return f"<w:document {W}><w:body>{body}</w:body></w:document>".encode()


def drawing(body: str) -> bytes:
    a14 = 'xmlns:a14="http://schemas.microsoft.com/office/drawing/2010/main"'
    return f"<a:txBody {A} {a14}>{body}</a:txBody>".encode()


def r(text: str) -> str:
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


# ---------------------------------------------------------------------------
# DOCX


@pytest.mark.parametrize(
    ("paragraph", "text"),
    [
        (f"<w:p>{r('one')}{r(' ')}{r('two')}</w:p>", "one two"),
        (f"<w:p>{r('  pad  ')}</w:p>", "  pad  "),
        ("<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:cr/></w:r></w:p>", "a\tb\n\n"),
        (f"<w:p>{r('x')}<!-- note --><?pi data?>{r('y')}</w:p>", "xy"),
        (
            "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText>"
            "<w:fldChar/><w:sym/><w:t>kept</w:t></w:r></w:p>",
            "kept",
        ),
        (f"<w:p><w:hyperlink>{r('link')}</w:hyperlink><w:ins>{r('+')}</w:ins></w:p>", "link+"),
        (
            "<w:p><w:pPr><w:tabs><w:tab w:val='left' w:pos='720'/><w:tab w:val='right'/>"
            f"</w:tabs></w:pPr>{r('no lead')}</w:p>",
            "no lead",
        ),
        (
            f"<w:p>{r('outer')}<w:r><w:txbxContent><w:p>{r('inner one')}</w:p>"
            f"<w:p>{r('inner two')}</w:p></w:txbxContent></w:r>{r(' end')}</w:p>",
            "outer end",
        ),
        (f"<w:p><w:r><w:txbxContent><w:p>{r('only inner')}</w:p></w:txbxContent></w:r></w:p>", ""),
        # Math stays in place when a translation is written into the w:t.
        (
            f"<w:p>{r('Let ')}<m:oMath {M}><m:r><m:t>y</m:t></m:r></m:oMath>{r(' be')}</w:p>",
            "Let  be",
        ),
        (
            f"<w:p><m:oMathPara {M}><m:oMath><m:r><m:t>x=1</m:t></m:r></m:oMath></m:oMathPara></w:p>",
            "",
        ),
        (
            "<w:p><w:r><w:t>well</w:t><w:noBreakHyphen/><w:t>known</w:t><w:ptab "
            "w:relativeTo='margin' w:alignment='right'/><w:t>3</w:t></w:r></w:p>",
            "well\u2011known\t3",
        ),
        (
            "<w:p><w:r><w:t>a</w:t><w:sym w:font='Symbol' w:char='F0B7'/><w:t>b</w:t></w:r></w:p>",
            "ab",
        ),
    ],
    ids=[
        "runs",
        "spaces-kept",
        "tab-br-cr",
        "comment-pi",
        "non-text",
        "wrappers",
        "tab-stops",
        "nested-excluded",
        "only-nested",
        "inline-math",
        "display-math",
        "hyphen-ptab",
        "symbol",
    ],
)
def test_docx_paragraph_text(paragraph: str, text: str) -> None:
    root = _parse_xml(word(paragraph), "word/document.xml")
    first = next(p for _, p in _docx_paragraphs(root))
    assert _docx_paragraph_text(first) == text


def test_docx_paragraphs_number_outer_before_nested() -> None:
    body = (
        f"<w:p>{r('a')}</w:p><w:p/><w:tbl><w:tr><w:tc><w:p>{r('cell')}</w:p></w:tc></w:tr></w:tbl>"
        f"<w:p>{r('outer')}<w:r><w:txbxContent><w:p>{r('b1')}</w:p><w:p>{r('b2')}</w:p>"
        f"</w:txbxContent></w:r></w:p><w:p>{r('after')}</w:p>"
    )
    root = _parse_xml(word(body), "word/document.xml")
    got = [(n, _docx_paragraph_text(p)) for n, p in _docx_paragraphs(root)]
    assert got == [(0, "a"), (1, ""), (2, "cell"), (3, "outer"), (4, "b1"), (5, "b2"), (6, "after")]


def test_docx_nodes_count_comments_and_pis_not_entities() -> None:
    data = (
        f'<!DOCTYPE w:document [<!ENTITY co "Co">]><w:document {W}><w:body>'
        "<!--c--><w:p><w:r><w:t>&co;</w:t></w:r></w:p><?pi x?>"
        '<wp:docPr xmlns:wp="urn:wp" id="1" descr="picture"/></w:body></w:document>'
    ).encode()
    root = _parse_xml(data, "word/document.xml")
    kinds = [type(node).__name__ for _, node in _docx_nodes(root)]
    assert "_Entity" not in kinds and len(kinds) == 8
    # document, body, comment, p, r, t, pi, docPr
    assert [(j, attr, text) for j, _, attr, text in _docx_alt_texts(root)] == [
        (7, "descr", "picture")
    ]
    # The PPTX walk gives the entity reference a position of its own.
    assert [j for j, node in _pptx_nodes(root) if node.get("descr")] == [8]


@pytest.mark.parametrize(
    ("attributes", "expected"),
    [
        ('descr="d" title="t"', [("descr", "d")]),
        ('descr="" title="t"', [("title", "t")]),
        ('title="t"', [("title", "t")]),
        ('descr=" " title="t"', []),
        ('title="  "', []),
        ("", []),
    ],
)
def test_docx_alt_text_prefers_descr(attributes: str, expected: list[tuple[str, str]]) -> None:
    root = _parse_xml(
        f"<w:document {W}><x {attributes}/></w:document>".encode(), "word/document.xml"
    )
    assert [(attr, text) for _, _, attr, text in _docx_alt_texts(root)] == expected


@pytest.mark.parametrize(
    ("part", "label"),
    [
        ("word/document.xml", "body"),
        ("word/header1.xml", "header/1"),
        ("word/header.xml", "header/default"),
        ("word/footer2.xml", "footer/2"),
        ("word/comments.xml", "comment"),
        ("word/footnotes.xml", "footnotes"),
        ("word/endnotes.xml", "endnotes"),
    ],
)
def test_docx_container(part: str, label: str) -> None:
    assert _docx_container(part) == label


# ---------------------------------------------------------------------------
# PPTX


@pytest.mark.parametrize(
    ("paragraph", "text"),
    [
        (
            '<a:p><a:r><a:t>Word </a:t></a:r><a:fld type="slidenum"><a:t>3</a:t></a:fld></a:p>',
            "Word ",
        ),
        ('<a:p><a:fld type="slidenum"><a:t>3</a:t></a:fld></a:p>', ""),
        ("<a:p><a:r><a:t>one</a:t></a:r><a:br/><a:r><a:t>two</a:t></a:r></a:p>", "one\ntwo"),
        (
            "<a:p><a:r><a:t>a\tb</a:t></a:r><a:pPr><a:tabLst><a:tab/></a:tabLst></a:pPr></a:p>",
            "a\tb",
        ),
        ("<a:p><a:r><a:t>x</a:t></a:r><!--c--><a:r><a:t>y</a:t></a:r></a:p>", "xy"),
        # Math stays beside the runs that a translation replaces.
        (f"<a:p><a14:m><m:oMath {M}><m:r><m:t>E=mc</m:t></m:r></m:oMath></a14:m></a:p>", ""),
        (
            f"<a:p><a:r><a:t>Let </a:t></a:r><a14:m><m:oMath {M}><m:r><m:t>y</m:t></m:r>"
            "</m:oMath></a14:m><a:r><a:t> be</a:t></a:r></a:p>",
            "Let  be",
        ),
    ],
    ids=["field-tail", "only-field", "break", "tab-kept", "comment", "math", "inline-math"],
)
def test_pptx_paragraph_text(paragraph: str, text: str) -> None:
    root = _parse_xml(drawing(paragraph), "ppt/slides/slide1.xml")
    first = next(p for _, p in _pptx_paragraphs(root))
    assert _pptx_paragraph_text(first) == text


def test_pptx_paragraph_under_a_field_ancestor_has_no_text() -> None:
    data = drawing('<x:fld xmlns:x="urn:x"><a:p><a:r><a:t>in field</a:t></a:r></a:p></x:fld>')
    root = _parse_xml(data, "ppt/slides/slide1.xml")
    assert [_pptx_paragraph_text(p) for _, p in _pptx_paragraphs(root)] == [""]


def test_pptx_positions_count_paragraphs_and_every_node() -> None:
    data = drawing("<a:p/><!--c--><a:p><a:r><a:t>t</a:t></a:r></a:p><?pi?><a:p/>")
    root = _parse_xml(data, "ppt/slides/slide1.xml")
    assert [n for n, _ in _pptx_paragraphs(root)] == [0, 1, 2]
    assert [j for j, node in _pptx_nodes(root) if node.tag == f"{{{DRAWING_NS}}}p"] == [1, 3, 7]


@pytest.mark.parametrize(
    ("part", "label", "area"),
    [
        ("ppt/slides/slide12.xml", "slide/12", "slides"),
        ("ppt/notesSlides/notesSlide3.xml", "slide/3:notes", "speaker_notes"),
        ("ppt/slideLayouts/slideLayout2.xml", "layout/slideLayout2", "slide_layouts"),
        ("ppt/slideMasters/slideMaster1.xml", "master/slideMaster1", "slide_masters"),
        ("ppt/notesMasters/notesMaster1.xml", "notes-master/notesMaster1", "notes_masters"),
        (
            "ppt/handoutMasters/handoutMaster1.xml",
            "handout-master/handoutMaster1",
            "handout_masters",
        ),
        ("ppt/comments/comment1.xml", "comment/comment1", "comments"),
        ("ppt/comments/modernComment_1.xml", "comment/modernComment_1", ""),
        ("ppt/charts/chart4.xml", "chart/chart4", "charts"),
        ("ppt/diagrams/data1.xml", "diagram/data1", "diagrams"),
        ("ppt/diagrams/drawing1.xml", "diagram/drawing1", ""),
        ("docProps/core.xml", "metadata/core", "document_metadata"),
        ("docProps/custom.xml", "metadata/custom", "document_metadata"),
        ("ppt/presentation.xml", "presentation", ""),
        ("ppt/slides/slide.xml", "slide/", "slides"),
        # Digits beyond ASCII number the slide as the part list orders it.
        ("ppt/slides/slide\u0661\u0662.xml", "slide/\u0661\u0662", "slides"),
        ("ppt/notesSlides/notesSlide\uff13.xml", "slide/\uff13:notes", "speaker_notes"),
    ],
)
def test_pptx_container_and_area(part: str, label: str, area: str) -> None:
    assert (_pptx_container(part), _pptx_area(part)) == (label, area)
    if area in ("slides", "speaker_notes"):
        notes = ":notes" if area == "speaker_notes" else ""
        assert label == f"slide/{_slide_number(part)}{notes}"
    assert _is_pptx_comment_part(part) == (area == "comments")
    assert _is_pptx_metadata_part(part) == (area == "document_metadata")


@pytest.mark.parametrize(
    ("part", "switches", "enabled"),
    [
        ("ppt/slides/slide1.xml", {}, True),
        ("ppt/slides/slide1.xml", {"include_slides": False}, False),
        ("ppt/notesSlides/notesSlide1.xml", {"include_notes": False}, False),
        ("ppt/notesSlides/notesSlide1.xml", {"include_speaker_notes": False}, False),
        ("ppt/slideLayouts/slideLayout1.xml", {"include_master_layout_content": False}, False),
        ("ppt/slideMasters/slideMaster1.xml", {"include_slide_masters": False}, False),
        ("ppt/presentation.xml", {}, False),
    ],
)
def test_pptx_area_enabled(part: str, switches: dict[str, bool], enabled: bool) -> None:
    options = OfficeImportOptions(**switches)
    assert _pptx_area_enabled(part, options) is enabled


def test_pptx_metadata_property_names() -> None:
    core = _parse_xml(
        b'<cp:coreProperties xmlns:cp="urn:cp" xmlns:dc="urn:dc"><dc:title>T</dc:title>'
        b"<cp:lastModifiedBy>me</cp:lastModifiedBy><x><dc:creator>c</dc:creator></x>"
        b"</cp:coreProperties>",
        "docProps/core.xml",
    )
    assert [
        _pptx_metadata_property(node, "docProps/core.xml") for _, node in _pptx_nodes(core)
    ] == [None, "title", None, None, "creator"]
    custom = _parse_xml(
        b'<Properties xmlns:vt="urn:vt"><property name="Client"><vt:lpwstr>ACME</vt:lpwstr>'
        b'</property><property name=""><vt:bool>true</vt:bool></property>'
        b'<property name="List"><vt:vector><vt:lpwstr>a</vt:lpwstr></vt:vector></property>'
        b"</Properties>",
        "docProps/custom.xml",
    )
    names = [
        _pptx_metadata_property(node, "docProps/custom.xml") for _, node in _pptx_nodes(custom)
    ]
    assert names == [None, None, "Client", None, "bool", None, None, None]


def test_unit_ids_and_blankness() -> None:
    assert _docx_paragraph_id("header/1", 2) == "docx:header/1:p/2"
    assert _office_alt_id("docx", "body", 43) == "docx:body:alt/43"
    assert _pptx_paragraph_id("slide/4:notes", 2) == "pptx:slide/4:notes:p/2"
    assert _pptx_comment_id("comment/comment1", 3) == "pptx:comment/comment1:comment/3"
    assert _pptx_property_id("metadata/core", "title", 1) == "pptx:metadata/core:property/title/1"
    assert _pptx_alt_id("slide/1", 12, "descr") == "pptx:slide/1:alt/12/descr"
    blank = " \t\n\v\f\r\x1c\x1d\x1e\x1f\x85\xa0\u2028\u2029\u3000"
    assert _is_blank(blank) and _is_blank("") and _is_blank(None)
    assert not _is_blank("\u200b")  # a zero-width space is not whitespace
