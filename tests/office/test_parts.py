"""Which parts of a DOCX or PPTX package hold text, and in which order they are read."""

from __future__ import annotations

import io

import pytest

from movra.office.backend import (
    _docx_parts,
    _extend_distinct,
    _is_hidden_slide,
    _kept_members,
    _matching_pptx_parts,
    _OfficeArchive,
    _parse_xml,
    _pptx_numeric_part_key,
    _pptx_parts,
    _preflight_zip,
    _read_relationships,
    _relationship_part,
    _resolve_relationship_target,
    _slide_number,
)
from movra.office.errors import OfficePackageError
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from tests.office._packages import (
    PRESENTATION_NS,
    REL_NS,
    deck,
    open_zip,
    presentation_xml,
    recording_zip,
    rel_type,
    rels_xml,
    slide_xml,
    zip_bytes,
)

# ---------------------------------------------------------------------------
# DOCX

WORD_FULL = {
    "[Content_Types].xml",
    "word/document.xml",
    "word/header1.xml",
    "word/header2.xml",
    "word/footer1.xml",
    "word/footer2.xml",
    "word/footer10.xml",
    "word/comments.xml",
    "word/footnotes.xml",
    "word/endnotes.xml",
    "word/styles.xml",
    "word/_rels/header1.xml.rels",
    "word/header3.XML",
}

SWITCHES_OFF = {"include_headers_footers": False, "include_comments": False}
ALL_OFF = {
    name: False for name in OfficeImportOptions.__record_fields__ if name.startswith("include_")
}  # type: ignore[attr-defined]

DOCX_CASES = [
    (
        "every-switch-on",
        WORD_FULL,
        {},
        [
            "word/document.xml",
            "word/footer1.xml",
            "word/footer10.xml",
            "word/footer2.xml",
            "word/header1.xml",
            "word/header2.xml",
            "word/comments.xml",
            "word/footnotes.xml",
            "word/endnotes.xml",
        ],
    ),
    (
        "headers-and-comments-off",
        WORD_FULL,
        SWITCHES_OFF,
        ["word/document.xml", "word/footnotes.xml", "word/endnotes.xml"],
    ),
    (
        "every-switch-off",
        WORD_FULL,
        ALL_OFF,
        ["word/document.xml", "word/footnotes.xml", "word/endnotes.xml"],
    ),
    (
        "no-main-document",
        {"word/header1.xml", "word/comments.xml"},
        {},
        ["word/document.xml", "word/header1.xml", "word/comments.xml"],
    ),
    (
        "endnotes-without-footnotes",
        {"word/document.xml", "word/endnotes.xml"},
        {},
        ["word/document.xml", "word/endnotes.xml"],
    ),
    (
        "names-compared-exactly",
        {"Word/header1.xml", "word/Comments.xml", "word/footnotes.XML"},
        {},
        ["word/document.xml"],
    ),
]


@pytest.mark.parametrize(
    ("names", "options", "expected"), [pytest.param(*row[1:], id=row[0]) for row in DOCX_CASES]
)
def test_docx_parts(names, options, expected):
    assert _docx_parts(set(names), OfficeExportOptions(**options)) == expected


# ---------------------------------------------------------------------------
# PPTX helpers


@pytest.mark.parametrize(
    ("source", "relationships"),
    [
        ("ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels"),
        ("ppt/presentation.xml", "ppt/_rels/presentation.xml.rels"),
        ("x.xml", "_rels/x.xml.rels"),
        ("", "_rels/.rels"),
    ],
)
def test_relationship_parts(source, relationships):
    assert _relationship_part(source) == relationships


@pytest.mark.parametrize(
    ("source", "target", "resolved"),
    [
        (
            "ppt/slides/slide1.xml",
            "../slideLayouts/slideLayout1.xml",
            "ppt/slideLayouts/slideLayout1.xml",
        ),
        (
            "ppt/slides/slide1.xml",
            "/ppt/slideLayouts/slideLayout1.xml",
            "ppt/slideLayouts/slideLayout1.xml",
        ),
        ("ppt/slides/slide1.xml", "/ppt/./slides/slide1.xml", "ppt/./slides/slide1.xml"),
        ("ppt/slides/slide1.xml", "//ppt/x/../y.xml", "ppt/x/../y.xml"),
        ("ppt/presentation.xml", "slides/slide2.xml", "ppt/slides/slide2.xml"),
        ("ppt/presentation.xml", "./slides//a/../slide2.xml", "ppt/slides/slide2.xml"),
        ("ppt/presentation.xml", "..", "."),
        ("x.xml", "y.xml", "y.xml"),
        ("ppt/slides/slide1.xml", "../media/image%201.png#frag", "ppt/media/image%201.png#frag"),
        ("ppt/slides/slide1.xml", "../Slides/S.XML", "ppt/Slides/S.XML"),
    ],
)
def test_relationship_targets(source, target, resolved):
    assert _resolve_relationship_target(source, target) == resolved


@pytest.mark.parametrize(
    ("source", "target"),
    [
        ("ppt/slides/slide1.xml", "../../../x.xml"),
        ("ppt/slides/slide1.xml", "../../.."),
        ("x.xml", "../y.xml"),
        ("ppt/presentation.xml", "a/../../../y.xml"),
        # an absolute target is not normalised, but its result is checked all the same
        ("ppt/slides/slide1.xml", "/../x.xml"),
        ("ppt/slides/slide1.xml", "//../../x.xml"),
        ("ppt/slides/slide1.xml", "/.."),
    ],
)
def test_targets_that_leave_the_package(source, target):
    with pytest.raises(OfficePackageError) as caught:
        _resolve_relationship_target(source, target)
    assert str(caught.value) == "Relationship target escapes package: " + target


@pytest.mark.parametrize(
    ("part", "number"),
    [
        ("ppt/slides/slide12.xml", "12"),
        ("ppt/charts/chart3b1.xml", "31"),
        ("ppt/slideLayouts/slideLayout.xml", ""),
        ("ppt/slides/slide7", "7"),
        ("ppt/v2/slide.4.xml", "4"),
        ("ppt/v2/slide4.", "4"),
        ("ppt/slides/slide\u0661\u0662.xml", "\u0661\u0662"),
    ],
)
def test_slide_numbers(part, number):
    assert _slide_number(part) == number


def test_numeric_order():
    names = {
        "ppt/slides/slide10.xml",
        "ppt/slides/slide2.xml",
        "ppt/slides/slide1.xml",
        "ppt/slides/slide01.xml",
        "ppt/slides/slide.xml",
        "ppt/slides/slide\u0663.xml",  # Arabic-Indic three
        "ppt/slides/slide9" + "0" * 40 + ".xml",
        "ppt/slides/slide" + "9" * 40 + ".xml",
    }
    assert _matching_pptx_parts(names, "ppt/slides/slide", numeric=True) == [
        "ppt/slides/slide.xml",
        "ppt/slides/slide01.xml",
        "ppt/slides/slide1.xml",
        "ppt/slides/slide2.xml",
        "ppt/slides/slide\u0663.xml",
        "ppt/slides/slide10.xml",
        "ppt/slides/slide" + "9" * 40 + ".xml",
        "ppt/slides/slide9" + "0" * 40 + ".xml",
    ]


def test_a_five_thousand_digit_run_compares_by_value():
    huge = "ppt/slides/slide" + "1" + "0" * 4999 + ".xml"
    huger = "ppt/slides/slide" + "2" + "0" * 4999 + ".xml"
    padded = "ppt/slides/slide" + "0" * 6000 + "3.xml"
    names = {huger, huge, padded, "ppt/slides/slide4.xml"}
    assert _matching_pptx_parts(names, "ppt/slides/slide", numeric=True) == [
        padded,
        "ppt/slides/slide4.xml",
        huge,
        huger,
    ]
    assert _pptx_numeric_part_key(huge) < _pptx_numeric_part_key(huger)
    assert _pptx_numeric_part_key("ppt/slides/slide03.xml") < _pptx_numeric_part_key(
        "ppt/slides/slide3.xml"
    )


def test_name_patterns():
    names = {
        "docProps/core.xml",
        "docProps/core2.xml",
        "docProps/custom.xml",
        "docProps/app.xml",
        "ppt/comments/comment2.xml",
        "ppt/comments/comment10.xml",
        "ppt/comments/_rels/comment1.xml.rels",
        "ppt/comments/comment3.XML",
        "ppt/commentAuthors.xml",
    }
    assert _matching_pptx_parts(names, "docProps/core") == [
        "docProps/core.xml",
        "docProps/core2.xml",
    ]
    assert _matching_pptx_parts(names, "ppt/comments/comment") == [
        "ppt/comments/comment10.xml",
        "ppt/comments/comment2.xml",
    ]


def test_extend_distinct_keeps_the_first_place():
    parts = ["a", "b"]
    _extend_distinct(parts, ["c", "a", "c", "d"])
    assert parts == ["a", "b", "c", "d"]


@pytest.mark.parametrize(
    ("part", "show", "hidden"),
    [
        ("ppt/slides/slide1.xml", "0", True),
        ("ppt/slides/slide1.xml", "no", True),
        ("ppt/slides/slide1.xml", "OFF", True),
        ("ppt/slides/slide1.xml", " \tFalse\n ", True),
        ("ppt/slides/slide1.xml", "1", False),
        ("ppt/slides/slide1.xml", "true", False),
        ("ppt/slides/slide1.xml", "", False),
        ("ppt/slides/slide1.xml", "00", False),
        ("ppt/slides/slide1.xml", None, False),
        ("ppt/slideLayouts/slideLayout1.xml", "0", False),
        ("ppt/notesSlides/notesSlide1.xml", "0", False),
    ],
)
def test_hidden_slides(part, show, hidden):
    assert _is_hidden_slide(_parse_xml(slide_xml(show).encode(), part), part) is hidden


def test_a_show_attribute_in_a_namespace_does_not_hide():
    root = _parse_xml(f'<p:sld xmlns:p="{PRESENTATION_NS}" p:show="0"/>'.encode(), "p")
    assert _is_hidden_slide(root, "ppt/slides/slide1.xml") is False


def test_relationship_maps():
    part = rels_xml(
        ("rId1", "/slide", "slides/slide1.xml"),
        ("rId2", "/hyperlink", "https://example.com", "External"),
        ("rId3", "/hyperlink", "slides/x.xml", "external"),
        ("", "/slide", "slides/empty-id.xml"),
        ("rId4", "/slide", ""),
        ("rId1", "/slide", "slides/slide9.xml"),
        '<Relationship Target="slides/no-id.xml"/>',
        '<Relationship Id="rId5"/>',
        '<Relationship xmlns="urn:other" Id="rId6" Target="slides/other.xml"/>',
    )
    data = zip_bytes({"[Content_Types].xml": "<T/>", "ppt/_rels/presentation.xml.rels": part})
    with open_zip(data) as zf:
        mapping = _read_relationships(zf, "ppt/_rels/presentation.xml.rels", OfficeImportOptions())
    assert mapping == {"rId1": "slides/slide9.xml", "rId3": "slides/x.xml"}


def test_relationships_kept_from_a_read_stand_in_only_for_the_same_entries() -> None:
    members = deck()
    changed = dict(members)
    changed["ppt/slides/_rels/slide3.xml.rels"] = rels_xml(
        ("rId1", "/slideLayout", "../slideLayouts/slideLayout3.xml"),
    )
    kept = _kept_members("sha256:" + "5" * 64)
    lists = []
    for package in (members, members, changed):
        with _OfficeArchive(io.BytesIO(zip_bytes(package))) as zf:
            zf.kept = kept
            names = _preflight_zip(zf, OfficeImportOptions())
            lists.append(_pptx_parts(zf, names, OfficeImportOptions()))
    assert lists[0] == lists[1] == pptx_parts(members)
    # A relationships part changed since it was read is read again.
    assert lists[2] == pptx_parts(changed) != lists[0]
    assert "ppt/slideLayouts/slideLayout3.xml" in lists[2]


# ---------------------------------------------------------------------------
# PPTX part lists


def pptx_parts(members, **options):
    with open_zip(zip_bytes(members)) as zf:
        names = _preflight_zip(zf, OfficeImportOptions())
        return _pptx_parts(zf, names, OfficeImportOptions(**options))


def p(*names: str) -> list[str]:
    return [f"ppt/{name}.xml" for name in names]


PROPERTIES = ["docProps/core.xml", "docProps/custom.xml"]

FULL = [
    *p("slides/slide1", "slides/slide2", "slides/slide3"),
    *p("notesSlides/notesSlide1", "notesSlides/notesSlide2"),
    *p("slideLayouts/slideLayout1", "slideLayouts/slideLayout2", "slideMasters/slideMaster1"),
    *p("notesMasters/notesMaster1", "handoutMasters/handoutMaster1"),
    *p("comments/comment1", "comments/comment2", "charts/chart1", "charts/chart2"),
    *p("diagrams/data1", "diagrams/data2"),
    *PROPERTIES,
]

WITHOUT_SLIDE2 = [
    *p("slides/slide1", "slides/slide3", "notesSlides/notesSlide1"),
    *p("slideLayouts/slideLayout1", "slideMasters/slideMaster1", "notesMasters/notesMaster1"),
    *p("handoutMasters/handoutMaster1", "comments/comment1", "charts/chart1", "diagrams/data1"),
    *PROPERTIES,
]

ALT_ONLY = {**ALL_OFF, "include_alt_text": True}

DECK_CASES = [
    ("defaults", deck(), {}, FULL),
    ("defaults-with-a-hidden-slide", deck(hidden=[2]), {}, FULL),
    ("hidden-slide-excluded", deck(hidden=[2]), {"include_hidden_slides": False}, WITHOUT_SLIDE2),
    (
        "every-slide-hidden",
        deck(hidden=[1, 2, 3]),
        {"include_hidden_slides": False},
        [*p("handoutMasters/handoutMaster1"), *PROPERTIES],
    ),
    (
        "presentation-order",
        deck(order=[3, 1, 2]),
        {**ALL_OFF, "include_slides": True},
        p("slides/slide3", "slides/slide1", "slides/slide2"),
    ),
    (
        "alternative-text-only",
        deck(),
        ALT_ONLY,
        FULL[:10],  # slides to handout masters
    ),
    (
        "layouts-need-the-common-switch",
        deck(),
        {**ALL_OFF, "include_slide_layouts": True, "include_slide_masters": True},
        [],
    ),
    (
        "layouts-with-the-common-switch",
        deck(),
        {**ALL_OFF, "include_slide_layouts": True, "include_master_layout_content": True},
        p("slideLayouts/slideLayout1", "slideLayouts/slideLayout2"),
    ),
    (
        "notes-need-both-switches",
        deck(),
        {**ALL_OFF, "include_speaker_notes": True, "include_notes_masters": True},
        p("notesMasters/notesMaster1"),
    ),
    (
        "properties-only",
        deck(hidden=[1]),
        {**ALL_OFF, "include_document_metadata": True},
        PROPERTIES,
    ),
    (
        "comments-charts-diagrams-of-visible-slides",
        deck(hidden=[1]),
        {**ALL_OFF, "include_comments": True, "include_charts": True, "include_diagrams": True},
        p("comments/comment2", "charts/chart2", "diagrams/data2"),
    ),
]


@pytest.mark.parametrize(
    ("members", "options", "expected"), [pytest.param(*row[1:], id=row[0]) for row in DECK_CASES]
)
def test_pptx_part_lists(members, options, expected):
    assert pptx_parts(members, **options) == expected


def slides_only(**extra: bool) -> dict[str, bool]:
    return {**ALL_OFF, "include_slides": True, **extra}


def test_without_presentation_relationships_slides_come_by_number():
    members = {
        "[Content_Types].xml": "<T/>",
        "ppt/presentation.xml": presentation_xml("rId1"),
        **{f"ppt/slides/slide{n}.xml": slide_xml() for n in (10, 2, 1)},
    }
    assert pptx_parts(members, **slides_only()) == p(
        "slides/slide1", "slides/slide2", "slides/slide10"
    )


@pytest.mark.parametrize(
    ("targets", "expected"),
    [
        (
            ["slides/absent1.xml", "slides/absent2.xml"],
            p("slides/slide1", "slides/slide2", "slides/slide3"),
        ),
        (
            ["slides/slide3.xml", "slides/absent.xml", "slides/slide1.xml"],
            p("slides/slide3", "slides/slide1"),
        ),
        (
            ["slides/slide2.xml", "./slides/slide2.xml", "/ppt/slides/slide2.xml"],
            p("slides/slide2"),
        ),
    ],
    ids=["all-missing-falls-back", "some-missing-no-fallback", "one-target-listed-once"],
)
def test_presentation_entries(targets, expected):
    members = deck()
    members["ppt/_rels/presentation.xml.rels"] = rels_xml(
        *((f"rId{i}", "/slide", target) for i, target in enumerate(targets, 1))
    )
    members["ppt/presentation.xml"] = presentation_xml(
        *(f"rId{i}" for i in range(1, len(targets) + 1))
    )
    assert pptx_parts(members, **slides_only()) == expected


def test_slide_entries_match_by_namespace_and_any_relationship_type():
    members = deck()
    members["ppt/_rels/presentation.xml.rels"] = rels_xml(
        ("rId1", "/slideMaster", "slides/slide2.xml"),  # the type is not checked
        ("rId2", "/slide", "slides/slide1.xml"),
        ("rId3", "/slide", "slides/slide3.xml", "External"),
    )
    members["ppt/presentation.xml"] = (
        f'<p:presentation xmlns:p="{PRESENTATION_NS}" xmlns:r="{rel_type("")}" xmlns:o="urn:o">'
        '<p:sldIdLst><o:sldId r:id="rId2"/><p:sldId r:id="rId9"/><p:sldId id="1"/>'
        '<p:sldId o:id="rId2"/><p:sldId r:id="rId3"/>'
        '<p:x><p:sldId r:id="rId1"/></p:x></p:sldIdLst></p:presentation>'
    )
    assert pptx_parts(members, **slides_only()) == p("slides/slide2")


def test_layouts_fall_back_to_names_only_with_hidden_slides_included():
    members = deck()
    for n in (1, 2, 3):
        del members[f"ppt/slides/_rels/slide{n}.xml.rels"]
    members["ppt/slideLayouts/slideLayout10.xml"] = "<l/>"
    layouts = {**ALL_OFF, "include_slide_layouts": True, "include_master_layout_content": True}
    assert pptx_parts(members, **{**layouts, "include_hidden_slides": True}) == p(
        "slideLayouts/slideLayout1",
        "slideLayouts/slideLayout10",
        "slideLayouts/slideLayout2",
        "slideLayouts/slideLayout3",
    )
    assert pptx_parts(members, **layouts) == []


def test_masters_and_notes_masters_fall_back_to_names():
    members = deck()
    del members["ppt/slideLayouts/_rels/slideLayout1.xml.rels"]
    del members["ppt/slideLayouts/_rels/slideLayout2.xml.rels"]
    del members["ppt/notesSlides/_rels/notesSlide1.xml.rels"]
    del members["ppt/notesSlides/_rels/notesSlide2.xml.rels"]
    options = {
        **ALL_OFF,
        "include_slide_masters": True,
        "include_master_layout_content": True,
        "include_notes_masters": True,
    }
    assert pptx_parts(members, **{**options, "include_hidden_slides": True}) == p(
        "slideMasters/slideMaster1", "slideMasters/slideMaster2", "notesMasters/notesMaster1"
    )
    assert pptx_parts(members, **options) == []


def test_a_layout_used_only_by_hidden_slides_is_left_out_and_shared_ones_listed_once():
    layouts = {**ALL_OFF, "include_slide_layouts": True, "include_master_layout_content": True}
    members = deck(hidden=[2])
    assert pptx_parts(members, **layouts) == p("slideLayouts/slideLayout1")
    members = deck(hidden=[1, 3], order=[3, 2, 1])
    assert pptx_parts(members, **layouts) == p("slideLayouts/slideLayout2")
    assert pptx_parts(members, **{**layouts, "include_hidden_slides": True}) == p(
        "slideLayouts/slideLayout1", "slideLayouts/slideLayout2"
    )


def test_relationships_of_slides():
    members = deck()
    members["ppt/slides/_rels/slide1.xml.rels"] = rels_xml(
        ("rId1", "/slideLayout", "/ppt/slideLayouts/slideLayout3.xml"),
        ("rId2", "/slideLayout", "https://example.com/layout.xml", "External"),
        ("rId3", "/slideLayout", "../slideLayouts/slideLayout2.xml", "external"),
        ("rId4", "/slideLayout", "../../../escapes.xml", "External"),  # never resolved
        ("rId5", "/image", "../../../escapes.png"),  # never resolved: another type
        ("rId6", "/slideLayout", "/ppt/./slideLayouts/slideLayout1.xml"),  # no such member
        ("rId7", "/slideLayout", "../slideLayouts/absent.xml"),
        '<Relationship Type="urn:other/slideLayout" Target="../slideLayouts/slideLayout1.xml"/>',
        f'<Relationship Type="{rel_type("/slideLayoutX")}" Target="../slideMasters/slideMaster2.xml"/>',
        f'<o:Relationship xmlns:o="urn:o" Type="{rel_type("/slideLayout")}" Target="../slideMasters/slideMaster2.xml"/>',
    )
    layouts = {**ALL_OFF, "include_slide_layouts": True, "include_master_layout_content": True}
    # "external" in lower case is resolved as a path and found; the other-namespace type
    # ending in the same suffix is followed too
    assert pptx_parts(members, **layouts) == p(
        "slideLayouts/slideLayout3", "slideLayouts/slideLayout2", "slideLayouts/slideLayout1"
    )


@pytest.mark.parametrize("target", ["../../../x.xml", "/../x.xml"])
def test_an_escaping_target_ends_the_selection(target):
    members = deck()
    members["ppt/slides/_rels/slide3.xml.rels"] = rels_xml(("rId1", "/slideLayout", target))
    with pytest.raises(OfficePackageError) as caught:
        pptx_parts(members, **ALL_OFF)
    assert str(caught.value) == "Relationship target escapes package: " + target


def read_order(members, **options) -> list[str]:
    with recording_zip(members) as zf:
        names = _preflight_zip(zf, OfficeImportOptions())
        _pptx_parts(zf, names, OfficeImportOptions(**options))
        return zf.opened


def test_the_members_read_while_selecting_and_their_order():
    slide_rels = [f"ppt/slides/_rels/slide{n}.xml.rels" for n in (1, 3)]
    expected = [
        "ppt/_rels/presentation.xml.rels",
        "ppt/presentation.xml",
        *p("slides/slide1", "slides/slide2", "slides/slide3"),
        *slide_rels,  # notes slides
        *slide_rels,  # layouts
        "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
        "ppt/notesSlides/_rels/notesSlide1.xml.rels",
        *slide_rels,  # comments
        *slide_rels,  # charts
        *slide_rels,  # diagram data
    ]
    assert read_order(deck(hidden=[2]), include_hidden_slides=False) == expected
    # the reads of the candidate lists do not depend on the switches of their kinds
    only_properties = {**ALL_OFF, "include_document_metadata": True}
    assert read_order(deck(hidden=[2]), **only_properties) == expected[:-6]
    # with hidden slides included no slide is parsed, and the notes slides come by name
    with_hidden = {**only_properties, "include_hidden_slides": True}
    assert read_order(deck(hidden=[2]), **with_hidden) == [
        "ppt/_rels/presentation.xml.rels",
        "ppt/presentation.xml",
        *(f"ppt/slides/_rels/slide{n}.xml.rels" for n in (1, 2, 3)),
        "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
        "ppt/slideLayouts/_rels/slideLayout2.xml.rels",
        "ppt/notesSlides/_rels/notesSlide1.xml.rels",
        "ppt/notesSlides/_rels/notesSlide2.xml.rels",
    ]


@pytest.mark.parametrize(
    ("member", "hidden_included"),
    [
        ("ppt/_rels/presentation.xml.rels", True),
        ("ppt/presentation.xml", True),
        ("ppt/slides/slide3.xml", False),
        ("ppt/slides/_rels/slide2.xml.rels", True),
        ("ppt/slideLayouts/_rels/slideLayout2.xml.rels", True),
        ("ppt/notesSlides/_rels/notesSlide2.xml.rels", True),
    ],
)
def test_a_malformed_member_read_in_the_first_phase_fails_the_selection(member, hidden_included):
    members = deck()
    members[member] = "<broken>"
    options = {
        **ALL_OFF,
        "include_document_metadata": True,
        "include_hidden_slides": hidden_included,
    }
    with pytest.raises(OfficePackageError) as caught:
        pptx_parts(members, **options)
    assert str(caught.value) == "Malformed XML in Office part " + member


def test_a_member_over_max_unit_bytes_fails_the_selection():
    members = deck()
    members["ppt/slides/_rels/slide1.xml.rels"] += " " * 5000
    with open_zip(zip_bytes(members)) as zf:
        names = _preflight_zip(zf, OfficeImportOptions())
        with pytest.raises(OfficePackageError) as caught:
            _pptx_parts(zf, names, OfficeImportOptions(max_unit_bytes=4000))
    assert (
        str(caught.value)
        == "Office XML part exceeds max_unit_bytes: ppt/slides/_rels/slide1.xml.rels"
    )


def test_relationships_outside_the_relationships_namespace_are_not_followed():
    members = deck()
    members["ppt/slides/_rels/slide1.xml.rels"] = (
        '<Relationships xmlns="urn:other">'
        f'<Relationship Id="rId1" Type="{rel_type("/slideLayout")}" Target="../slideLayouts/slideLayout3.xml"/>'
        "</Relationships>"
    )
    assert REL_NS not in members["ppt/slides/_rels/slide1.xml.rels"]
    layouts = {**ALL_OFF, "include_slide_layouts": True, "include_master_layout_content": True}
    assert pptx_parts(members, **layouts) == p(
        "slideLayouts/slideLayout2", "slideLayouts/slideLayout1"
    )
