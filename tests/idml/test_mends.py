"""Read, translate, export, read again: paragraphs that a naive rewrite gets wrong."""

from __future__ import annotations

import zipfile

import pytest
from lxml import etree

from movra.data.structure import BaseStructure, CodePart, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.exporters import idml
from movra.exporters.idml import export_idml
from movra.parsers.idml import IdmlExtractor, extraction
from tests.idml._packages import member, one_story, para, read_units, run, sources, table
from tests.xlsx._packages import Entry, write_raw_zip

BOLD = "CharacterStyle/Bold"


def export_translated(tmp_path, source, translate) -> dict[str, str]:
    units = read_units(source)
    for key, data in units.items():
        translate(key, data)
    export_idml(BaseStructure("en", None, units), tmp_path / "out.idml", source)
    return sources(tmp_path / "out.idml")


def upper(key, data) -> None:
    data.target = data.source.upper()


# (paragraph markup, the sources read back after every unit is upper-cased)
ROUND_TRIPS = [
    pytest.param(
        [para(run(None, inner="<Br/>")), para(run("first")), para(run("second"))],
        {"Story_u1:p0": "FIRST", "Story_u1:p1": "SECOND"},
        id="story-beginning-with-a-blank-paragraph",
    ),
    pytest.param(
        [
            para(run("host ", inner=table(para(run("cell a")), para(run("cell b")))), run("after")),
            para(run("next")),
        ],
        {
            "Story_u1:p0": "CELL A",
            "Story_u1:p1": "CELL B",
            "Story_u1:p2": "HOST AFTER",
            "Story_u1:p3": "NEXT",
        },
        id="paragraph-anchoring-a-table",
    ),
    pytest.param(
        [para(run(None, inner="<Br/>"), run("text after a break"))],
        {"Story_u1:p0": "TEXT AFTER A BREAK"},
        id="first-run-holds-only-a-break",
    ),
    pytest.param(
        [
            para(
                "<XMLElement MarkupTag='XMLTag/a'>"
                + run("tagged ")
                + "<XMLElement>"
                + run("deeper", BOLD)
                + "</XMLElement></XMLElement>",
                run(" end"),
            )
        ],
        {"Story_u1:p0": "TAGGED DEEPER END"},
        id="runs-inside-structure-tags",
    ),
    pytest.param(
        [para(run("&lt;")), para(run("&amp; \u00e9\U0001f600"))],
        {"Story_u1:p0": "<", "Story_u1:p1": "& \u00c9\U0001f600"},
        id="escaped-and-astral-text",
    ),
]


@pytest.mark.parametrize(("paragraphs", "expected"), ROUND_TRIPS)
def test_every_translation_reaches_its_own_paragraph(tmp_path, paragraphs, expected):
    source = one_story(tmp_path / "in.idml", *paragraphs)
    assert export_translated(tmp_path, source, upper) == expected


def test_a_cell_without_a_translation_keeps_its_text(tmp_path):
    source = one_story(
        tmp_path / "in.idml", para(run("host", inner=table(para(run("cell"))))), para(run("tail"))
    )

    def host_only(key, data):
        if data.source != "cell":
            data.target = "T:" + data.source

    assert export_translated(tmp_path, source, host_only) == {
        "Story_u1:p0": "cell",
        "Story_u1:p1": "T:host",
        "Story_u1:p2": "T:tail",
    }


def tie(ref, kind, style=None):
    return TieData(id=ref, type=kind, attributes={} if style is None else {"style": style})


@pytest.mark.parametrize(
    ("runs", "parts", "expected"),
    [
        pytest.param(
            [run("Hello "), run("world", BOLD), run(" again")],
            ["Hallo ", ("o", BOLD), "Welt", ("c",), " wieder"],
            ["Hallo ", "Welt", " wieder"],
            id="order-kept",
        ),
        pytest.param(
            [run("Hello "), run("world", BOLD), run(" again")],
            [("o", BOLD), "Welt", ("c",), " hallo wieder"],
            ["", "Welt", " hallo wieder"],
            id="styled-range-moved-first",
        ),
        pytest.param(
            [run("a "), run("b", BOLD), run(" c")],
            ["x ", ("o", "CharacterStyle/Gone"), "y", ("c",), " z"],
            ["x y z", "", ""],
            id="unknown-style-joins-the-last-run-filled",
        ),
        pytest.param(
            [run("", BOLD), run("B", BOLD), run(" rest")],
            ["«", ("o", BOLD), "b", ("c",), " rest»"],
            # The text before the first code gets a range of the paragraph's plain text.
            ["", "«", "b", " rest»"],
            id="translation-beginning-before-a-styled-run",
        ),
        pytest.param(
            [run(None, inner="<Br/>"), run("b", BOLD), run(" c")],
            [("o", BOLD), "B", ("c",), " C"],
            [None, "B", " C"],
            id="run-without-content-skipped",
        ),
    ],
)
def test_tagged_translations_keep_their_order(tmp_path, runs, parts, expected):
    source = one_story(tmp_path / "in.idml", para(*runs))
    tag_map, built = {}, []
    for number, part in enumerate(parts):
        if isinstance(part, str):
            built.append(TextPart(part))
        else:
            ref = f"t{number}"
            kind = TieType.CUSTOM_OPEN if part[0] == "o" else TieType.CUSTOM_CLOSE
            tag_map[ref] = tie(ref, kind, part[1] if part[0] == "o" else None)
            built.append(CodePart(ref))

    def tagged(key, data):
        data.target = "".join(p for p in parts if isinstance(p, str))
        data.tags = Tags(
            source_tag_map=data.tags.source_tag_map,
            source_parts=data.tags.source_parts,
            target_tag_map=tag_map,
            target_parts=built,
        )

    export_translated(tmp_path, source, tagged)
    root = etree.fromstring(member(tmp_path / "out.idml", "Stories/Story_u1.xml"))
    texts = [next(iter(r.iter("Content")), None) for r in root.iter("CharacterStyleRange")]
    assert [None if c is None else (c.text or "") for c in texts] == expected


def test_the_real_packages_give_the_structure_tagged_paragraphs(monkeypatch):
    from tests.idml._packages import REAL_PACKAGES

    counts = {path.name: len(sources(path)) for path in REAL_PACKAGES}
    assert counts == {
        "article-1photo_imported-nested-xml.idml": 2,
        "interview.idml": 9,
        "magazineA-courrier-des-lecteurs.idml": 17,
    }

    # Without runs inside structure tags (an element name that never occurs), on the
    # parser's walk:
    monkeypatch.setattr(extraction, "_native_walk", None)
    monkeypatch.setattr(extraction, "_STRUCTURE", "NoSuchElement")
    direct = {path.name: len(sources(path)) for path in REAL_PACKAGES}
    assert direct["interview.idml"] < 9 and direct["article-1photo_imported-nested-xml.idml"] < 2


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    path = tmp_path_factory.mktemp("crowded") / "many.idml"
    return write_raw_zip(path, [Entry(f"e{i}") for i in range(100001)])


def test_too_many_entries_are_refused_before_zipfile_reads_the_directory(
    crowded, tmp_path, monkeypatch
):
    def refuse(*args, **kwargs):
        raise AssertionError("zipfile opened the package")

    monkeypatch.setattr(extraction.zipfile, "ZipFile", refuse)
    with pytest.raises(ValueError, match="^IDML package has more than 100000 ZIP entries$"):
        list(IdmlExtractor(crowded)._extract())
    monkeypatch.setattr(idml.zipfile, "ZipFile", refuse)
    with pytest.raises(ValueError, match="^IDML package has more than 100000 ZIP entries$"):
        export_idml(BaseStructure("en", None, {}), tmp_path / "out.idml", crowded)
    assert not (tmp_path / "out.idml").exists()


def test_a_file_without_end_records_is_left_to_zipfile(tmp_path):
    path = tmp_path / "plain.idml"
    path.write_bytes(b"PK\x03\x04 not really")
    with pytest.raises(zipfile.BadZipFile):
        list(IdmlExtractor(str(path))._extract())
    with pytest.raises(zipfile.BadZipFile):
        export_idml(BaseStructure("en", None, {}), tmp_path / "out.idml", path)
