"""PPTX part rewrite: paragraph runs, fields, hidden slides, areas, comments, properties, alt text."""

from __future__ import annotations

import pytest
from lxml import etree

from movra.office._rewrite_pptx import _replace_pptx_paragraph, _rewrite_pptx_part
from movra.office._walks import _pptx_paragraph_text
from movra.office.errors import OfficeReinsertionError
from movra.office.options import MissingTranslationPolicy, OfficeExportOptions
from tests.office._rewrite_helpers import DRAWING, A, Run, slide

SLIDE = "ppt/slides/slide1.xml"
SPACE = "{http://www.w3.org/XML/1998/namespace}space"
WARN = OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.WARN)
ERROR = OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.ERROR)


def paragraph(children: str) -> etree._Element:
    return etree.fromstring(f"<a:p {DRAWING}>{children}</a:p>")


def shape(children: str) -> str:
    """A slide body around a text body."""
    return f"<p:spTree><p:sp><p:txBody>{children}</p:txBody></p:sp></p:spTree>"


def layout(element: etree._Element) -> list[str]:
    """Children as local names, with a run's properties and text: r(b)=Hello, br, fld, # (a
    comment)."""
    shown = []
    for child in element:
        if not isinstance(child.tag, str):
            shown.append("#")
            continue
        name = etree.QName(child).localname
        if name == "r":
            properties = child.find(f"{{{A}}}rPr")
            flags = "".join(sorted(properties.attrib)) if properties is not None else ""
            text = child.find(f"{{{A}}}t")
            assert not text.text or text.get(SPACE) == "preserve"
            shown.append(f"r({flags})={text.text or ''}")
        else:
            shown.append(name)
    return shown


@pytest.mark.parametrize(
    ("children", "text", "expected"),
    [
        (
            "<a:pPr/><a:r><a:rPr b='1'/><a:t>Hello </a:t></a:r><a:r><a:rPr i='1'/><a:t>world"
            "</a:t></a:r><a:endParaRPr/>",
            "Hallo Welt",
            ["pPr", "r(b)=Hallo Welt", "r(i)=", "endParaRPr"],
        ),
        (
            "<a:r><a:t>x</a:t></a:r>",
            "A\n\nB",
            ["r()=A", "br", "r()=", "br", "r()=B"],
        ),
        ("<a:r><a:t>x</a:t></a:r>", "", ["r()="]),
        ("<a:pPr/><a:endParaRPr/>", "neu", ["pPr", "r()=neu", "endParaRPr"]),
        ("<a:pPr/>", "neu", ["pPr", "r()=neu"]),
        (
            "<a:fld id='f'><a:t>1</a:t></a:fld><a:r><a:t>x</a:t></a:r>",
            "neu",
            ["fld", "r()=neu"],
        ),
        (
            "<a:r><a:rPr b='1'/><a:t>x</a:t></a:r><a:fld id='f'><a:t>1</a:t></a:fld>"
            "<a:r><a:t>y</a:t></a:r>",
            "neu",
            ["r(b)=neu", "fld", "r()="],
        ),
        (
            "<a:br><a:rPr sz='9'/></a:br><a:r><a:rPr b='1'/><a:t>x</a:t></a:r>",
            "neu",
            ["r()=", "r(b)=neu"],
        ),
        ("<a:br/><a:br/>", "neu", ["r()=neu", "#", "#"]),
        ("<a:r>\t<a:t>x</a:t></a:r>\n<a:r><a:t>y</a:t></a:r>", "a\rb\tc", ["r()=a\rb\tc", "r()="]),
    ],
)
def test_paragraph_replacement(children: str, text: str, expected: list[str]) -> None:
    element = paragraph(children)
    nodes = sum(1 for _ in element.iter())
    _replace_pptx_paragraph(element, text)
    assert layout(element) == expected
    assert _pptx_paragraph_text(element) == text
    # New nodes only for line feeds past the breaks, or text where no run is.
    if text.count("\n") <= children.count("<a:br") and "<a:r>" in children:
        assert sum(1 for _ in element.iter()) == nodes
    assert all(etree.QName(child).namespace == A for child in element.iterchildren("{*}*"))


EQUATION = (
    "<mc:AlternateContent xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'>"
    "<mc:Choice Requires='a14'><a14:m xmlns:a14='urn:a14'><m:oMath xmlns:m='urn:m'><m:r>"
    "<m:t>x</m:t></m:r></m:oMath></a14:m></mc:Choice><mc:Fallback><a:r><a:t>x</a:t></a:r>"
    "<a:br/></mc:Fallback></mc:AlternateContent>"
)


@pytest.mark.parametrize(
    "children",
    [
        EQUATION + "<a:r><a:t> end</a:t></a:r>",
        "<a:r><a:t>a</a:t></a:r>" + EQUATION,
        "<a:fld id='f' type='slidenum'><a:t>3</a:t></a:fld>" + EQUATION,
    ],
)
@pytest.mark.parametrize("text", ["X\nY", "", "\n", "neu"])
def test_a_paragraph_reads_back_as_its_translation(children: str, text: str) -> None:
    element = paragraph(children)
    _replace_pptx_paragraph(element, text)
    assert _pptx_paragraph_text(etree.fromstring(etree.tostring(element))) == text
    assert len(element.findall(f"{{{A}}}fld")) == children.count("<a:fld")


def test_paragraph_numbering_and_ids() -> None:
    root = slide(
        shape("<a:p/><a:p><a:r><a:t>Text</a:t></a:r></a:p>")
        + "<p:graphicFrame><a:tbl><a:tr><a:tc><a:txBody><a:p><a:r><a:t>c1</a:t></a:r></a:p>"
        "</a:txBody></a:tc><a:tc><a:txBody><a:p><a:r><a:t>c2</a:t></a:r></a:p></a:txBody>"
        "</a:tc></a:tr></a:tbl></p:graphicFrame>"
    )
    run = Run()
    translations = {f"pptx:slide/1:p/{n}": f"T{n}" for n in (1, 2, 3)}
    assert run(_rewrite_pptx_part, root, SLIDE, translations, ERROR) == []
    assert [node.text for node in root.iter(f"{{{A}}}t")] == ["T1", "T2", "T3"]
    notes = slide(shape("<a:p><a:r><a:t>a</a:t></a:r></a:p>" * 2))
    assert (
        Run()(
            _rewrite_pptx_part,
            notes,
            "ppt/notesSlides/notesSlide4.xml",
            {"pptx:slide/4:notes:p/1": "b"},
        )
        == []
    )


@pytest.mark.parametrize(
    ("options", "written"),
    [(OfficeExportOptions(include_hidden_slides=False), False), (ERROR, True)],
)
def test_hidden_slides(options: OfficeExportOptions, written: bool) -> None:
    root = slide(
        shape("<a:p><a:r><a:t>x</a:t></a:r></a:p><a:p><a:r><a:t>y</a:t></a:r></a:p>")
        + "<p:pic><p:nvPicPr><p:cNvPr id='1' name='n' descr='d'/></p:nvPicPr></p:pic>",
        " show='0'",
    )
    position = next(i for i, node in enumerate(root.iter()) if node.get("descr"))
    translations = {
        "pptx:slide/1:p/0": "X",
        "pptx:slide/1:p/1": "Y",
        f"pptx:slide/1:alt/{position}/descr": "D",
    }
    run = Run()
    left = run(_rewrite_pptx_part, root, SLIDE, translations, options)
    assert left == ([] if written else list(translations))
    assert run.warnings == []


def test_a_disabled_area_keeps_its_paragraphs_but_writes_alt_text() -> None:
    root = slide(
        shape("<a:p><a:r><a:t>master text</a:t></a:r></a:p>")
        + "<p:pic><p:nvPicPr><p:cNvPr id='1' name='n' descr='d'/></p:nvPicPr></p:pic>"
    )
    position = next(i for i, node in enumerate(root.iter()) if node.get("descr"))
    part = "ppt/slideMasters/slideMaster1.xml"
    options = OfficeExportOptions(
        include_master_layout_content=False,
        missing_translation_policy=MissingTranslationPolicy.ERROR,
    )
    run = Run()
    alt = f"pptx:master/slideMaster1:alt/{position}/descr"
    assert run(_rewrite_pptx_part, root, part, {alt: "Bild"}, options) == []
    assert [node.text for node in root.iter(f"{{{A}}}t")] == ["master text"]


@pytest.mark.parametrize(
    ("part", "policy_raises"),
    [("ppt/diagrams/data1.xml", True), (SLIDE, False)],
)
def test_blank_paragraphs_count_only_in_diagram_data(part: str, policy_raises: bool) -> None:
    root = slide(shape("<a:p><a:r><a:t>   </a:t></a:r></a:p>"))
    if policy_raises:
        with pytest.raises(OfficeReinsertionError, match="Missing translation for pptx:diagram"):
            Run()(_rewrite_pptx_part, root, part, {}, ERROR)
        run = Run()
        run(_rewrite_pptx_part, slide(shape("<a:p><a:r><a:t> </a:t></a:r></a:p>")), part, {}, WARN)
        assert [w.code for w in run.warnings] == ["office.missing_translation"]
    else:
        Run()(_rewrite_pptx_part, root, part, {}, ERROR)


def test_alt_text_ids_stay_those_of_the_parsed_tree() -> None:
    root = slide(
        shape("<a:p><a:r><a:t>one</a:t></a:r><a:r><a:t>two</a:t></a:r></a:p>")
        + "<p:pic><p:nvPicPr><p:cNvPr id='1' name='n' title='Titel' descr='Beschreibung'/>"
        "</p:nvPicPr></p:pic><p:pic><p:nvPicPr><p:cNvPr id='2' name='m' descr='  '/>"
        "</p:nvPicPr></p:pic>"
    )
    position = next(i for i, node in enumerate(root.iter()) if node.get("title"))
    translations = {
        "pptx:slide/1:p/0": "eins\nzwei\ndrei",  # adds nodes before the picture
        f"pptx:slide/1:alt/{position}/title": "Title",
        f"pptx:slide/1:alt/{position}/descr": "",
    }
    run = Run()
    assert run(_rewrite_pptx_part, root, SLIDE, translations, ERROR) == []
    picture = root.xpath("//*[@id='1']")[0]
    assert (picture.get("title"), picture.get("descr")) == ("Title", "")
    assert run.progress.units_consumed == 3
    run = Run()
    run(_rewrite_pptx_part, slide(shape("") + etree.tostring(picture).decode()), SLIDE, {}, WARN)
    assert [w.unit_id.rsplit("/", 1)[1] for w in run.warnings] == ["title"]


COMMENTS = (
    "<p:cmLst xmlns:p='urn:p'><!-- note --><p:cm authorId='0'><p:pos x='1' y='1'/>"
    "<p:text>first</p:text></p:cm><p:cm authorId='1'><p:pos x='1' y='1'/>"
    "<p:text> </p:text></p:cm></p:cmLst>"
)


def test_comment_texts() -> None:
    root = etree.fromstring(COMMENTS)
    part = "ppt/comments/comment1.xml"
    run = Run()
    assert (
        run(_rewrite_pptx_part, root, part, {"pptx:comment/comment1:comment/4": "erste"}, ERROR)
        == []
    )
    assert [node.text for node in root.iter("{urn:p}text")] == ["erste", " "]
    options = OfficeExportOptions(include_comments=False)
    assert Run()(
        _rewrite_pptx_part,
        etree.fromstring(COMMENTS),
        part,
        {"pptx:comment/comment1:comment/4": "x"},
        options,
    ) == ["pptx:comment/comment1:comment/4"]


CORE = (
    "<cp:coreProperties xmlns:cp='urn:cp' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
    "<dc:title>Titel</dc:title><cp:lastModifiedBy>me</cp:lastModifiedBy>"
    "<cp:revision>3</cp:revision></cp:coreProperties>"
)
CUSTOM = (
    "<Properties xmlns='urn:c' xmlns:vt='urn:vt'><property name='Department'>"
    "<vt:lpwstr>Sales</vt:lpwstr></property><property><vt:lpwstr>anon</vt:lpwstr></property>"
    "</Properties>"
)


@pytest.mark.parametrize(
    ("xml", "part", "translations"),
    [
        (CORE, "docProps/core.xml", {"pptx:metadata/core:property/title/1": "Title"}),
        (
            CUSTOM,
            "docProps/custom.xml",
            {
                "pptx:metadata/custom:property/Department/2": "Vertrieb",
                "pptx:metadata/custom:property/lpwstr/4": "anonym",
            },
        ),
    ],
)
def test_document_properties(xml: str, part: str, translations: dict[str, str]) -> None:
    root = etree.fromstring(xml)
    run = Run()
    assert run(_rewrite_pptx_part, root, part, translations, ERROR) == []
    assert run.progress.units_consumed == len(translations)
    assert set(translations.values()) <= {node.text for node in root.iter()}


def test_comments_and_instructions_take_positions_but_carry_no_alt_text() -> None:
    root = slide(
        "<!-- c --><?pi title='not alt text'?><p:pic><p:nvPicPr><p:cNvPr id='1' name='n' "
        "descr='d'/></p:nvPicPr></p:pic>"
    )
    position = next(i for i, node in enumerate(root.iter()) if node.get("id") == "1")
    run = Run()
    run(_rewrite_pptx_part, root, SLIDE, {}, WARN)
    assert [w.unit_id for w in run.warnings] == [f"pptx:slide/1:alt/{position}/descr"]
