"""Units of one parsed DOCX or PPTX part: ids, texts, limits, switches and extensions."""

from __future__ import annotations

import pytest

from movra.data.structure import Data, Meta, TranslationStatus
from movra.office.backend import (
    DRAWING_NS,
    WORD_NS,
    _extract_docx_part,
    _extract_pptx_part,
    _office_data,
    _OfficeUnit,
    _parse_xml,
)
from movra.office.errors import OfficePackageError
from movra.office.options import OfficeExportOptions, OfficeImportOptions

W = f'xmlns:w="{WORD_NS}"'
A = f'xmlns:a="{DRAWING_NS}"'
P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
FP = "sha256:" + "0" * 64


def r(text: str) -> str:
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


def docx(body: str, part: str = "word/document.xml", **options: object) -> list[_OfficeUnit]:
    data = f"<w:document {W}><w:body>{body}</w:body></w:document>".encode()
    return _extract_docx_part(_parse_xml(data, part), part, FP, OfficeImportOptions(**options))


def pptx(body: str, part: str = "ppt/slides/slide1.xml", **options: object) -> list[_OfficeUnit]:
    data = f"<p:sld {A} {P}><p:cSld><p:spTree>{body}</p:spTree></p:cSld></p:sld>".encode()
    return _extract_pptx_part(_parse_xml(data, part), part, FP, OfficeImportOptions(**options))


def raw(data: str, part: str, **options: object) -> list[_OfficeUnit]:
    return _extract_pptx_part(
        _parse_xml(data.encode(), part), part, FP, OfficeImportOptions(**options)
    )


def ids(units: list[_OfficeUnit]) -> list[tuple[str, str]]:
    return [(unit.unit_id, unit.data.source) for unit in units]


def sp(paragraphs: str, cnv: str = 'id="2" name="Shape"') -> str:
    return f"<p:sp><p:nvSpPr><p:cNvPr {cnv}/></p:nvSpPr><p:txBody>{paragraphs}</p:txBody></p:sp>"


def ap(*runs: str) -> str:
    return "<a:p>" + "".join(f"<a:r><a:t>{run}</a:t></a:r>" for run in runs) + "</a:p>"


# ---------------------------------------------------------------------------
# DOCX


@pytest.mark.parametrize(
    ("body", "part", "expected"),
    [
        (
            f"<w:p>{r('a')}</w:p><w:p/><w:p>{r('c')}</w:p>",
            "word/document.xml",
            [("docx:body:p/0", "a"), ("docx:body:p/2", "c")],
        ),
        (
            "<w:p><w:r><w:t> </w:t><w:tab/><w:br/><w:t>\u00a0</w:t></w:r></w:p>",
            "word/document.xml",
            [],
        ),
        (f"<w:p>{r('one')}</w:p>", "word/header.xml", [("docx:header/default:p/0", "one")]),
        (f"<w:p/><w:p>{r('n')}</w:p>", "word/footnotes.xml", [("docx:footnotes:p/1", "n")]),
        (f"<w:p>{r('c')}</w:p>", "word/comments.xml", [("docx:comment:p/0", "c")]),
        (
            f"<w:p/><w:p/><w:p/><w:p>{r('outer')}<w:r><w:txbxContent><w:p>{r('box one')}</w:p>"
            f"<w:p>{r('box two')}</w:p></w:txbxContent></w:r></w:p>",
            "word/document.xml",
            [
                ("docx:body:p/3", "outer"),
                ("docx:body:p/4", "box one"),
                ("docx:body:p/5", "box two"),
            ],
        ),
        (
            f"<w:p><w:r><w:txbxContent><w:p>{r('only box')}</w:p></w:txbxContent></w:r></w:p>",
            "word/document.xml",
            [("docx:body:p/1", "only box")],
        ),
        (
            '<w:p><m:oMathPara xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math">'
            f"<m:oMath><m:r><m:t>x=1</m:t></m:r></m:oMath></m:oMathPara></w:p><w:p>{r('after')}</w:p>",
            "word/document.xml",
            [("docx:body:p/1", "after")],
        ),
    ],
    ids=[
        "blank-numbered",
        "whitespace-only",
        "header-default",
        "footnotes",
        "comments",
        "text-box-apart",
        "outer-blank",
        "display-math",
    ],
)
def test_docx_paragraph_units(body: str, part: str, expected: list[tuple[str, str]]) -> None:
    assert ids(docx(body, part)) == expected


def test_docx_unit_record_and_extensions() -> None:
    (unit,) = docx(f"<w:p/><w:p>{r('x')}</w:p>", "word/header2.xml")
    assert (unit.part, unit.paragraph_index) == ("word/header2.xml", 1)
    assert list(unit.data.extensions.items()) == [
        ("input_format", "docx"),
        ("office.format", "docx"),
        ("office.part", "word/header2.xml"),
        ("office.container", "header/2"),
        ("office.source_fingerprint", FP),
    ]
    assert unit.data.status is TranslationStatus.UNKNOWN
    assert (unit.data.previous_context, unit.data.next_context, unit.data.target) == (None,) * 3
    with pytest.raises(AttributeError):
        unit.part = "other"  # type: ignore[misc]


@pytest.mark.parametrize(("extra", "fails"), [(0, False), (1, True)])
def test_docx_text_limit(extra: int, fails: bool) -> None:
    text = "\u00e9" * (10 + extra)  # code points, not bytes
    body = f"<w:p>{r(text)}</w:p>"
    blank = f"<w:p>{r(' ' * 50)}</w:p>"
    if fails:
        with pytest.raises(OfficePackageError) as caught:
            docx(body, max_text_unit_chars=10)
        assert str(caught.value) == "DOCX text unit exceeds max_text_unit_chars"
    else:
        assert ids(docx(body + blank, max_text_unit_chars=10)) == [("docx:body:p/0", text)]


def test_docx_alt_text_ids_offset_by_paragraph_units() -> None:
    # Three paragraph units, then nodes up to walk position 40 with the only descr.
    paragraphs = "".join(f"<w:p>{r(str(i))}</w:p>" for i in range(3))  # nodes 2..10
    filler = "<!--c-->" * 29  # positions 11..39
    body = paragraphs + filler + '<wp:docPr xmlns:wp="urn:wp" id="1" title="t" descr="Chart"/>'
    units = docx(body)
    alt = units[-1]
    assert (alt.unit_id, alt.data.source, alt.paragraph_index) == ("docx:body:alt/43", "Chart", -1)
    assert alt.data.extensions["office.alt_text"] == "true"
    assert list(alt.data.extensions)[-1] == "office.alt_text"
    assert ids(docx(body, include_alt_text=False)) == ids(units[:3])


def test_docx_part_without_paragraphs_numbers_alt_text_from_zero() -> None:
    units = docx('<x title="only"/>')
    assert ids(units) == [("docx:body:alt/2", "only")]


def test_office_data_builds_a_fresh_unit() -> None:
    first = _office_data(" t ", "pptx", "p", "c", FP)
    second = _office_data(" t ", "pptx", "p", "c", FP)
    assert first.source == " t " and first.meta == Meta() and first.meta is not second.meta
    assert first.extensions is not second.extensions
    assert type(first) is Data


# ---------------------------------------------------------------------------
# PPTX


@pytest.mark.parametrize(
    ("body", "part", "expected"),
    [
        (
            sp(ap("a") + "<a:p/>" + ap("c")),
            "ppt/slides/slide1.xml",
            [("pptx:slide/1:p/0", "a"), ("pptx:slide/1:p/2", "c")],
        ),
        (
            sp(
                '<a:p><a:r><a:t>Page </a:t></a:r><a:fld id="x" type="slidenum"><a:t>4</a:t></a:fld>'
                '</a:p><a:p><a:fld id="y" type="slidenum"><a:t>4</a:t></a:fld></a:p>'
            ),
            "ppt/slides/slide1.xml",
            [("pptx:slide/1:p/0", "Page ")],
        ),
        (
            sp(ap("x") + "<a:p><a:br/></a:p>" + ap("   ")),
            "ppt/slides/slide1.xml",
            [("pptx:slide/1:p/0", "x")],
        ),
        (
            sp("<a:p><a:r><a:t>one</a:t></a:r><a:br/><a:r><a:t>two</a:t></a:r></a:p>"),
            "ppt/notesSlides/notesSlide2.xml",
            [("pptx:slide/2:notes:p/0", "one\ntwo")],
        ),
    ],
    ids=["blank-numbered", "fields", "blank-skipped", "notes"],
)
def test_pptx_paragraph_units(body: str, part: str, expected: list[tuple[str, str]]) -> None:
    assert ids(pptx(body, part, include_alt_text=False)) == expected


def test_pptx_diagram_keeps_whitespace_paragraphs() -> None:
    data = (
        f"<dgm:dataModel xmlns:dgm='urn:dgm' {A}><a:p><a:br/></a:p><a:p/>{ap(' ')}</dgm:dataModel>"
    )
    units = raw(data, "ppt/diagrams/data1.xml")
    assert ids(units) == [("pptx:diagram/data1:p/0", "\n"), ("pptx:diagram/data1:p/2", " ")]
    assert units[0].data.extensions["office.area"] == "diagrams"
    assert "office.slide_number" not in units[0].data.extensions


def test_pptx_paragraph_extensions() -> None:
    (unit,) = pptx(sp(ap("x")), "ppt/slides/slide12.xml", include_alt_text=False)
    assert list(unit.data.extensions.items())[3:] == [
        ("office.container", "slide/12"),
        ("office.source_fingerprint", FP),
        ("office.area", "slides"),
        ("office.slide_number", "12"),
    ]
    assert unit.paragraph_index == 0


@pytest.mark.parametrize(
    ("part", "switches"),
    [
        ("ppt/notesSlides/notesSlide1.xml", {"include_notes": False}),
        ("ppt/slideLayouts/slideLayout1.xml", {"include_master_layout_content": False}),
        ("ppt/slideMasters/slideMaster1.xml", {"include_slide_masters": False}),
        ("ppt/slides/slide1.xml", {"include_slides": False}),
        ("ppt/presentation.xml", {}),
    ],
)
def test_pptx_switched_off_area_keeps_alt_text(part: str, switches: dict[str, bool]) -> None:
    body = sp(ap("text"), 'id="2" name="S" descr="Alt"')
    units = pptx(body, part, **switches)
    assert [unit.data.extensions["office.area"] for unit in units] == ["alt_text"]
    assert pptx(body, part, include_alt_text=False, **switches) == []


@pytest.mark.parametrize("include_hidden", [True, False])
def test_pptx_hidden_slide(include_hidden: bool) -> None:
    data = (
        f'<p:sld {A} {P} show="0"><p:cSld><p:spTree>{sp(ap("x"), "id='1' descr='d'")}'
        "</p:spTree></p:cSld></p:sld>"
    )
    units = raw(data, "ppt/slides/slide3.xml", include_hidden_slides=include_hidden)
    assert len(units) == (2 if include_hidden else 0)


def test_pptx_alt_text_title_before_descr_by_node_position() -> None:
    body = sp(ap("x"), 'id="2" name="S" title="Title" descr="Description"')
    units = pptx(body)
    # sld 0, cSld 1, spTree 2, sp 3, nvSpPr 4, cNvPr 5
    assert ids(units)[1:] == [
        ("pptx:slide/1:alt/5/title", "Title"),
        ("pptx:slide/1:alt/5/descr", "Description"),
    ]
    assert [u.paragraph_index for u in units[1:]] == [5, 5]
    assert list(units[1].data.extensions.items())[5:] == [
        ("office.area", "alt_text"),
        ("office.alt_text", "true"),
        ("office.attribute", "title"),
    ]
    assert ids(pptx(sp(ap("x"), 'id="2" title=" "')))[1:] == []


def test_pptx_comments_numbered_by_node_position() -> None:
    data = (
        '<p:cmLst xmlns:p="urn:p"><p:cm><p:pos x="1"/><p:text>First</p:text></p:cm>'
        "<p:cm><p:pos/><p:text>Second</p:text></p:cm><p:cm><p:pos/><p:text>  </p:text></p:cm>"
        "<!--shift--><p:cm><p:pos/><p:text>Fourth</p:text></p:cm></p:cmLst>"
    )
    units = raw(data, "ppt/comments/comment1.xml")
    assert ids(units) == [
        ("pptx:comment/comment1:comment/3", "First"),
        ("pptx:comment/comment1:comment/6", "Second"),
        ("pptx:comment/comment1:comment/13", "Fourth"),
    ]
    assert units[0].data.extensions["office.node_kind"] == "comment"
    assert raw(data, "ppt/comments/comment1.xml", include_comments=False) == []
    assert raw(data, "ppt/comments/modernComment_1.xml") == []


def test_pptx_core_and_custom_properties() -> None:
    core = (
        '<cp:coreProperties xmlns:cp="urn:cp" xmlns:dc="urn:dc"><dc:title>Deck</dc:title>'
        "<!--shift--><dc:creator>Ann</dc:creator><cp:lastModifiedBy>Bob</cp:lastModifiedBy>"
        "<cp:keywords>k1</cp:keywords><dc:subject> </dc:subject><cp:revision>3</cp:revision>"
        "</cp:coreProperties>"
    )
    units = raw(core, "docProps/core.xml")
    assert ids(units) == [
        ("pptx:metadata/core:property/title/1", "Deck"),
        ("pptx:metadata/core:property/creator/3", "Ann"),
        ("pptx:metadata/core:property/keywords/5", "k1"),
    ]
    assert list(units[0].data.extensions.items())[5:] == [
        ("office.area", "document_metadata"),
        ("office.node_kind", "metadata"),
        ("office.property", "title"),
    ]
    custom = (
        '<Properties xmlns:vt="urn:vt"><property name="Client"><vt:lpwstr>ACME</vt:lpwstr>'
        "</property><property><vt:bool>true</vt:bool></property>"
        '<property name="V"><vt:vector><vt:lpwstr>no</vt:lpwstr></vt:vector></property></Properties>'
    )
    assert ids(raw(custom, "docProps/custom.xml")) == [
        ("pptx:metadata/custom:property/Client/2", "ACME"),
        ("pptx:metadata/custom:property/bool/4", "true"),
    ]
    assert raw(custom, "docProps/custom.xml", include_document_metadata=False) == []


@pytest.mark.parametrize(
    "body",
    [
        sp(ap("\u00e9" * 11)),
        sp(ap("x"), 'id="2" title="' + "t" * 11 + '"'),
    ],
    ids=["paragraph", "title"],
)
def test_pptx_text_limit(body: str) -> None:
    with pytest.raises(OfficePackageError) as caught:
        pptx(body, max_text_unit_chars=10)
    assert str(caught.value) == "PPTX text unit exceeds max_text_unit_chars"
    assert pptx(body, max_text_unit_chars=11)
    assert pptx(sp(ap(" " * 50)), max_text_unit_chars=10) == []


def test_export_options_are_accepted() -> None:
    part = "word/document.xml"
    data = f"<w:document {W}><w:body><w:p>{r('x')}</w:p></w:body></w:document>".encode()
    units = _extract_docx_part(_parse_xml(data, part), part, FP, OfficeExportOptions())
    assert ids(units) == [("docx:body:p/0", "x")]
