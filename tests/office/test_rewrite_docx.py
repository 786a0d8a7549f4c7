"""DOCX part rewrite: numbering, text placement, nested paragraphs, alt text, policies."""

from __future__ import annotations

import pytest
from lxml import etree

from movra.office._rewrite_docx import _rewrite_docx_part
from movra.office._rewrite_package import _handle_missing_office_translation
from movra.office._walks import _docx_paragraph_text
from movra.office.errors import OfficeReinsertionError
from movra.office.options import MissingTranslationPolicy, OfficeExportOptions
from tests.office._rewrite_helpers import Run, W, texts, word

DOCUMENT = "word/document.xml"
SPACE = "{http://www.w3.org/XML/1998/namespace}space"
WARN = OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.WARN)
ERROR = OfficeExportOptions(missing_translation_policy=MissingTranslationPolicy.ERROR)


def run_texts(root: etree._Element) -> list[list[str | None]]:
    return [texts(paragraph) for paragraph in root.iter(f"{{{W}}}p")]


@pytest.mark.parametrize(
    ("part", "index", "unit_id"),
    [
        ("word/document.xml", 0, "docx:body:p/0"),
        ("word/header2.xml", 2, "docx:header/2:p/2"),
        ("word/footer.xml", 1, "docx:footer/default:p/1"),
        ("word/comments.xml", 0, "docx:comment:p/0"),
        ("word/footnotes.xml", 0, "docx:footnotes:p/0"),
    ],
)
def test_unit_ids_by_part(part: str, index: int, unit_id: str) -> None:
    root = word("<w:p><w:r><w:t>x</w:t></w:r></w:p>" * 3)
    run = Run()
    assert run(_rewrite_docx_part, root, part, {unit_id: "T"}) == []
    assert texts(root)[index] == "T"
    assert run.progress.units_consumed == 1


def test_blank_and_table_paragraphs_take_numbers() -> None:
    root = word(
        "<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p/>"
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    )
    run = Run()
    run(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/2": "Zelle"}, WARN)
    assert run_texts(root) == [["one"], [], ["Zelle"]]
    assert [w.unit_id for w in run.warnings] == ["docx:body:p/0"]  # the empty one never warns


def test_runs_keep_their_properties_and_only_the_first_text_carries_the_space() -> None:
    root = word(
        "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>A</w:t></w:r><w:r><w:t xml:space='preserve'>B"
        "</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>C</w:t></w:r></w:p>"
    )
    Run()(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/0": "X"})
    nodes = list(root.iter(f"{{{W}}}t"))
    assert [node.text for node in nodes] == ["X", "", ""]
    assert nodes[0].get(SPACE) == "preserve"
    assert len(root.findall(f".//{{{W}}}rPr")) == 2


@pytest.mark.parametrize(
    "body",
    ["<w:p><w:pPr><w:jc w:val='center'/></w:pPr></w:p>", "<w:p><w:r><w:drawing/></w:r></w:p>"],
)
def test_a_paragraph_without_text_gets_a_run_at_its_end(body: str) -> None:
    root = word(body)
    paragraph = root.find(f".//{{{W}}}p")
    before = [child.tag for child in paragraph]
    Run()(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/0": "neu"})
    # A comment after the new run names its two nodes: the nodes after keep their positions.
    assert [child.tag for child in paragraph] == [*before, f"{{{W}}}r", etree.Comment]
    added, comment = paragraph[-2:]
    assert [(c.tag, c.text, c.get(SPACE)) for c in added] == [(f"{{{W}}}t", "neu", "preserve")]
    assert comment.text == "movra:added 2"


PTAB = "<w:ptab w:relativeTo='margin' w:alignment='right' w:leader='none'/>"
SYM = "<w:sym w:font='Symbol' w:char='F0B7'/>"


def layout(paragraph: etree._Element) -> list[str]:
    """The paragraph's text, tab and break elements, a text element as "t:" + its text."""
    names = {
        "tab": "tab",
        "br": "br",
        "cr": "cr",
        "ptab": "ptab",
        "noBreakHyphen": "nbh",
        "sym": "sym",
    }
    return [
        f"t:{node.text or ''}" if local == "t" else names[local]
        for node in paragraph.iter()
        if isinstance(node.tag, str)
        for local in [etree.QName(node).localname]
        if local in ("t", *names) and etree.QName(node.getparent()).localname != "tabs"
    ]


@pytest.mark.parametrize(
    ("runs", "translation", "expected"),
    [
        # Same layout: every tab and break takes its character, texts between them.
        (
            "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>",
            "x\ty\nz",
            ["t:x", "tab", "t:y", "br", "t:z"],
        ),
        # No tab or line feed in the translation: the elements become empty texts.
        ("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/></w:r>", "xyz", ["t:xyz", "t:", "t:", "t:"]),
        # More of them than the source has: new ones after the text they follow.
        (
            "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r>",
            "x\t\ty\nz",
            ["t:x", "tab", "t:", "tab", "t:y", "br", "t:z"],
        ),
        # Another order: the elements take the pieces one by one, changed to them.
        (
            "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r>",
            "x\ny\tz",
            ["t:x", "br", "t:y", "tab", "t:z"],
        ),
        # Another order with too few elements for that: a new tab after the break.
        (
            "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/></w:r>",
            "x\ny\tz",
            ["t:x", "t:", "t:", "br", "t:y", "tab", "t:z"],
        ),
        ("<w:r><w:t>a</w:t><w:cr/><w:t>b</w:t></w:r>", "x\ny", ["t:x", "cr", "t:y"]),
        # Breaks before or after all text, and a paragraph of breaks only.
        ("<w:r><w:br/><w:t>a</w:t></w:r>", "\nx", ["br", "t:x"]),
        # Text before a break where the source has none: the two change places.
        ("<w:r><w:br/><w:t>a</w:t></w:r>", "x\n", ["t:x", "br"]),
        ("<w:r><w:br/></w:r><w:r><w:br/></w:r>", "x\ny\n", ["t:x", "br", "t:y", "br"]),
        # Texts in other runs between two breaks: the first takes the text, the others empty.
        (
            "<w:r><w:t>a</w:t></w:r><w:r><w:br/></w:r><w:r><w:t>b</w:t></w:r>"
            "<w:r><w:t>c</w:t></w:r>",
            "x\nyz",
            ["t:x", "br", "t:yz", "t:"],
        ),
        ("<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/></w:r>", "", ["t:", "t:", "t:", "t:"]),
        # Equation text is read too, so it is emptied; a w:t takes the text first.
        (
            "<m:oMath xmlns:m='urn:m'><m:r><m:t>x</m:t></m:r></m:oMath><w:r><w:t>a</w:t></w:r>",
            "y = x",
            ["t:", "t:y = x"],
        ),
        # Tab-stop definitions are no tabs: they stay, and the tab is a new one.
        (
            "<w:pPr><w:tabs><w:tab w:val='left' w:pos='720'/></w:tabs></w:pPr>"
            "<w:r><w:t>a</w:t></w:r>",
            "x\ty",
            ["t:x", "tab", "t:y"],
        ),
        # A positional tab takes a tab as a tab element does, or becomes an empty text.
        (f"<w:r><w:t>a</w:t>{PTAB}<w:t>b</w:t></w:r>", "x\ty", ["t:x", "ptab", "t:y"]),
        (f"<w:r><w:t>a</w:t>{PTAB}<w:t>b</w:t></w:r>", "xy", ["t:xy", "t:", "t:"]),
        (
            f"<w:r><w:t>a</w:t>{PTAB}<w:t>b</w:t><w:br/><w:t>c</w:t></w:r>",
            "x\ty\tz",
            ["t:x", "ptab", "t:y", "tab", "t:z"],
        ),
        # A hyphen element becomes an empty text; its character is the
        # translation's, written as text.
        (
            "<w:r><w:t>well</w:t><w:noBreakHyphen/><w:t>known</w:t></w:r>",
            "gut\u2011bekannt",
            ["t:gut\u2011bekannt", "t:", "t:"],
        ),
        # A symbol reads as nothing and stays where it is.
        (
            f"<w:r><w:t>a</w:t></w:r><w:r>{SYM}</w:r><w:r><w:tab/><w:t>b</w:t></w:r>",
            "x\ty",
            ["t:x", "sym", "tab", "t:y"],
        ),
    ],
)
def test_tabs_and_line_feeds_go_onto_tab_and_break_elements(
    runs: str, translation: str, expected: list[str]
) -> None:
    root = word(f"<w:p>{runs}</w:p><w:p><w:r><w:t>next</w:t></w:r></w:p>")
    source = next(root.iter(f"{{{W}}}p"))
    nodes, elements = sum(1 for _ in source.iter()), len(layout(source))
    run = Run()
    run(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/0": translation})
    back = etree.fromstring(etree.tostring(root))
    first, second = back.iter(f"{{{W}}}p")
    assert _docx_paragraph_text(first) == translation
    assert layout(first) == expected
    # No element is made, nor lost, where the paragraph had enough of them.
    assert (sum(1 for _ in first.iter()) == nodes) == (len(expected) == elements)
    assert _docx_paragraph_text(second) == "next"
    assert len(back.findall(f".//{{{W}}}tabs/{{{W}}}tab")) == runs.count("<w:tabs>")
    assert run.progress.units_consumed == 1
    assert run.warnings == []


def test_a_text_box_keeps_its_breaks_when_the_outer_paragraph_loses_its_own() -> None:
    root = word(
        "<w:p><w:r><w:t>a</w:t><w:br/></w:r><w:r><w:pict><w:txbx><w:p><w:r><w:t>in</w:t>"
        "<w:br/><w:t>side</w:t></w:r></w:p></w:txbx></w:pict></w:r><w:r><w:t>b</w:t></w:r></w:p>"
    )
    Run()(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/0": "AB"})
    outer, inner = root.iter(f"{{{W}}}p")
    assert (_docx_paragraph_text(outer), _docx_paragraph_text(inner)) == ("AB", "in\nside")


def test_nested_paragraphs_keep_their_own_translations() -> None:
    root = word(
        "<w:p><w:r><w:pict><w:txbx><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbx></w:pict>"
        "</w:r><w:r><w:t>outer</w:t></w:r><w:r><w:t> end</w:t></w:r></w:p>"
    )
    run = Run()
    run(
        _rewrite_docx_part,
        root,
        DOCUMENT,
        {"docx:body:p/0": "AUSSEN", "docx:body:p/1": "INNEN"},
    )
    assert texts(root) == ["INNEN", "AUSSEN", ""]
    assert run.progress.units_consumed == 2


def test_an_outer_paragraph_with_only_a_text_box_is_blank() -> None:
    root = word(
        "<w:p><w:r><w:pict><w:txbx><w:p><w:r><w:t>inner</w:t></w:r></w:p></w:txbx></w:pict>"
        "</w:r></w:p>"
    )
    run = Run()
    run(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/1": "INNEN"}, ERROR)
    assert texts(root) == ["INNEN"]


def test_policies_for_paragraphs_without_translation() -> None:
    body = "<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:t> </w:t></w:r></w:p>" * 2
    preserved = word(body)
    run = Run()
    run(_rewrite_docx_part, preserved, DOCUMENT, {})
    assert run.warnings == [] and texts(preserved) == ["one", " ", "one", " "]
    run = Run()
    run(_rewrite_docx_part, word(body), DOCUMENT, {}, WARN)
    assert [(w.code, w.unit_id, w.part) for w in run.warnings] == [
        ("office.missing_translation", "docx:body:p/0", DOCUMENT),
        ("office.missing_translation", "docx:body:p/2", DOCUMENT),
    ]
    assert run.warnings[0].message == "Missing translation for docx:body:p/0"
    with pytest.raises(OfficeReinsertionError, match="^Missing translation for docx:body:p/2$"):
        Run()(_rewrite_docx_part, word(body), DOCUMENT, {"docx:body:p/0": "x"}, ERROR)


@pytest.mark.parametrize(
    ("source", "preserve", "warned"),
    [
        ("", False, False),
        ("", True, False),
        ("  ", False, False),
        ("  ", True, True),
        ("a", False, True),
    ],
)
def test_missing_translation_handler(source: str, preserve: bool, warned: bool) -> None:
    warnings: list = []
    _handle_missing_office_translation(
        "u", source, "p", WARN, warnings, preserve_whitespace=preserve
    )
    assert bool(warnings) == warned


ALT_BODY = (
    "<w:p><w:r><w:t>one</w:t></w:r></w:p><!-- a comment --><w:p/>"
    "<w:p><w:r><w:drawing><wp:docPr xmlns:wp='urn:wp' id='1' descr='Bild' title='T'/>"
    "<wp:docPr xmlns:wp='urn:wp' id='2' descr='' title='Nur Titel'/>"
    "<wp:docPr xmlns:wp='urn:wp' id='3' descr=' ' title='hidden'/></w:drawing></w:r></w:p>"
)


def alt_ids(root: etree._Element) -> dict[str, tuple[etree._Element, str]]:
    units = 1  # one non-blank paragraph
    found = {}
    for position, node in enumerate(
        root.iter(etree.Element, etree.Comment, etree.ProcessingInstruction)
    ):
        if isinstance(node.tag, str) and node.get("id") in ("1", "2"):
            attribute = "descr" if node.get("descr") else "title"
            found[f"docx:body:alt/{units + position}"] = (node, attribute)
    return found


def test_alternative_texts_are_written_back() -> None:
    root = word(ALT_BODY)
    ids = alt_ids(root)
    translations = {"docx:body:p/0": "eins"} | {unit_id: "ALT" for unit_id in ids}
    run = Run()
    assert run(_rewrite_docx_part, root, DOCUMENT, translations, ERROR) == []
    assert [node.get(attribute) for node, attribute in ids.values()] == ["ALT", "ALT"]
    assert [node.get("title") for node, _ in ids.values()] == ["T", "ALT"]
    assert run.progress.units_consumed == 3
    hidden = root.xpath("//*[@id='3']")[0]
    assert (hidden.get("descr"), hidden.get("title")) == (" ", "hidden")


def test_alternative_texts_follow_the_policy_and_the_option() -> None:
    root = word(ALT_BODY)
    ids = list(alt_ids(root))
    run = Run()
    run(_rewrite_docx_part, root, DOCUMENT, {"docx:body:p/0": "eins"}, WARN)
    assert [w.unit_id for w in run.warnings] == ids
    options = OfficeExportOptions(include_alt_text=False)
    run = Run()
    left = run(_rewrite_docx_part, word(ALT_BODY), DOCUMENT, {ids[0]: "ALT"}, options)
    assert left == [ids[0]]


def test_a_character_xml_cannot_carry_is_refused() -> None:
    with pytest.raises(
        OfficeReinsertionError,
        match="^Office translation for docx:body:p/0 contains a character not permitted in XML 1.0$",
    ):
        Run()(_rewrite_docx_part, word("<w:p/>"), DOCUMENT, {"docx:body:p/0": "a\x01b"})
