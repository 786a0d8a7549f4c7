"""IDML translations that come back through an exchange file reach their paragraphs and runs."""

from __future__ import annotations

import pytest
from lxml import etree

from movra import parse, stream
from movra.data.structure import TextPart
from movra.parse import write
from tests.exchange_edits import fill_po, upper_text

from ._packages import NO_STYLE, member, one_story, para, read_units, run, story, write_idml

BOLD = "CharacterStyle/Bold"
EXCHANGES = [("xliff", "xlf"), ("tmx", "tmx"), ("po", "po"), ("movra", "movra")]


def upper_targets(document) -> None:
    """Each unit translated as its upper-cased source, codes kept in place."""
    for unit in document.data.values():
        tags = unit.tags
        if tags is None:
            unit.target = unit.source.upper()
            continue
        tags.target_parts = [
            TextPart(part.value.upper()) if isinstance(part, TextPart) else part
            for part in tags.source_parts
        ]
        tags.target_tag_map = dict(tags.source_tag_map)
        unit.target = "".join(
            part.value
            if isinstance(part, TextPart)
            else tags.target_tag_map[part.ref].attributes["movra.placeholder.token"]
            for part in tags.target_parts
        )


def exchanged(tmp_path, source, reader: str, suffix: str, *, streamed: bool):
    document = parse.idml(
        str(source), source_locale="en", target_locale="de", progress=False, include_tags=True
    )
    upper_targets(document)
    exchange = tmp_path / f"a.{suffix}"
    getattr(write, reader)(document, str(exchange))
    if streamed:
        return getattr(stream, reader)(str(exchange), include_tags=True)
    return getattr(parse, reader)(str(exchange), progress=False, include_tags=True)


def run_texts(path) -> list[tuple[dict, str]]:
    root = etree.fromstring(member(path, "Stories/Story_u1.xml"))
    return [
        (
            dict(node.attrib),
            "".join(text for content in node.iter("Content") for text in content.itertext()),
        )
        for node in root.iter("CharacterStyleRange")
    ]


@pytest.mark.parametrize(("reader", "suffix"), EXCHANGES)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_every_run_gets_its_own_translation(tmp_path, reader, suffix, streamed):
    source = one_story(
        tmp_path / "s.idml",
        para(run("Plain "), run("one", BOLD), run(" and ")),
        para(
            run("A "),
            run("B1 ", BOLD),
            '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold" '
            'Position="Superscript"><Content>sup</Content></CharacterStyleRange>',
            run(" B2", BOLD),
        ),
    )
    back = exchanged(tmp_path, source, reader, suffix, streamed=streamed)
    out = tmp_path / "out.idml"
    write.idml(back, str(out), str(source))
    texts = [text for _attributes, text in run_texts(out)]
    assert texts == ["PLAIN ", "ONE", " AND", "A ", "B1 ", "SUP", " B2"]
    superscript = run_texts(out)[5][0]
    assert superscript == {"AppliedCharacterStyle": BOLD, "Position": "Superscript"}


@pytest.mark.parametrize(
    ("stories", "message"),
    [
        pytest.param(
            {"Stories/Story_u1.xml": story(para(run("only")))},
            "IDML unit 'Story_u1:p1' cannot be placed: story 'Stories/Story_u1.xml' has no "
            "paragraph 1",
            id="paragraph-gone",
        ),
        pytest.param(
            {"Stories/Story_u9.xml": story(para(run("one")), para(run("two")))},
            "IDML unit 'Story_u1:p0' cannot be placed: the source package has no story "
            "'Stories/Story_u1.xml'",
            id="story-gone",
        ),
    ],
)
def test_a_unit_without_its_paragraph_fails_before_writing(tmp_path, stories, message):
    source = one_story(tmp_path / "s.idml", para(run("one")), para(run("two")))
    back = exchanged(tmp_path, source, "xliff", "xlf", streamed=False)
    # Units that name no source of their own, as another tool's file gives them.
    for unit in back.data.values():
        del unit.extensions["source_fingerprint"]
    other = write_idml(tmp_path / "other.idml", stories)
    out = tmp_path / "out.idml"
    with pytest.raises(ValueError) as caught:
        write.idml(back, str(out), str(other))
    assert str(caught.value) == message
    assert not out.exists()


# A question set in the paragraph's own font, bold and light: ranges that differ only in
# their local formatting, each of them with no character style.
LOCAL_FORMAT = para(
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character style]" '
    'FontStyle="Light"><Content>Name. </Content></CharacterStyleRange>',
    # A line separator of its own size: white space alone, in a formatting of its own.
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character style]" '
    'FontStyle="Black" PointSize="11"><Content>\u2028</Content></CharacterStyleRange>',
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character style]" '
    'FontStyle="Bold"><Content>Which goods?</Content></CharacterStyleRange>',
    run(" after", BOLD),
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character style]" '
    'FontStyle="Light"><Properties>\n</Properties><Content> end.</Content></CharacterStyleRange>',
    # Light as the first range, in another font: a formatting of its own.
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character style]" '
    'FontStyle="Light"><Properties>\n<AppliedFont type="string">Helvetica</AppliedFont>\n'
    "</Properties><Content> Sans.</Content></CharacterStyleRange>",
)


ROADS = ["memory", "xliff", "tmx", "po", "po-filled", "movra", "streamed-xliff"]


def translated_through(tmp_path, source, road: str, include_tags: bool, translate):
    """The document read from `source`, each target set to `translate(source text)` (on
    "po-filled", filled in the PO file instead), as it comes back from the road."""
    document = parse.idml(str(source), "en", "de", progress=False, include_tags=include_tags)
    if road != "po-filled":
        # Translations set as text, in the syntax the unit was read in.
        for unit in document.data.values():
            unit.target = translate(unit.source)
    if road == "memory":
        return document
    reader = road.removeprefix("streamed-").removesuffix("-filled")
    exchange = tmp_path / f"a.{reader}"
    getattr(write, reader)(document, str(exchange))
    if road == "po-filled":
        fill_po(exchange)
    if reader == "po":
        return parse.po(str(exchange), "en", "de", progress=False, include_tags=include_tags)
    if road.startswith("streamed-"):
        return getattr(stream, reader)(str(exchange), include_tags=include_tags)
    return getattr(parse, reader)(str(exchange), progress=False, include_tags=include_tags)


def written_back(tmp_path, source, back, *, compiled: bool, monkeypatch) -> list[tuple[dict, str]]:
    if not compiled:
        from movra.exporters import idml

        monkeypatch.setattr(idml, "_native_rewriter", None)
    out = tmp_path / "out.idml"
    write.idml(back, str(out), str(source))
    return run_texts(out)


@pytest.mark.parametrize("include_tags", [False, True], ids=["default", "tags"])
@pytest.mark.parametrize("road", ROADS)
def test_every_range_keeps_its_text_and_formatting(tmp_path, road, include_tags):
    source = one_story(tmp_path / "s.idml", LOCAL_FORMAT, para(run("Plain "), run("one", BOLD)))
    before = run_texts(source)
    back = translated_through(tmp_path, source, road, include_tags, upper_text)
    out = tmp_path / "out.idml"
    write.idml(back, str(out), str(source))
    after = run_texts(out)
    assert [attributes for attributes, _ in after] == [attributes for attributes, _ in before]
    assert [text for _, text in after] == [text.upper() for _, text in before]


# A name split over ranges of one formatting (as an editor leaves it around an accented
# letter), white space alone before it and after it.
SPLIT_NAME = para(
    run(" "), run("Eug"), run("è"), run("ne de Nantes."), run(" ", BOLD), run("Lu", BOLD), run(" ")
)


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "python"])
@pytest.mark.parametrize("include_tags", [False, True], ids=["default", "tags"])
@pytest.mark.parametrize("road", [road for road in ROADS if road != "po-filled"])
def test_an_unchanged_text_leaves_its_ranges_as_they_stand(
    tmp_path, road, include_tags, compiled, monkeypatch
):
    source = one_story(tmp_path / "s.idml", SPLIT_NAME, para(run("Eug"), run("ène")))
    back = translated_through(tmp_path, source, road, include_tags, lambda text: text)
    after = written_back(tmp_path, source, back, compiled=compiled, monkeypatch=monkeypatch)
    assert after == run_texts(source)


def before_the_first_code(text: str) -> str:
    """The text after the unit's code (" end") moved before it, upper-cased."""
    assert text.endswith(" end")
    return "END " + upper_text(text.removesuffix(" end"))


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "python"])
@pytest.mark.parametrize("include_tags", [False, True], ids=["default", "tags"])
@pytest.mark.parametrize("road", [road for road in ROADS if road != "po-filled"])
def test_text_before_the_first_code_gets_a_range_of_its_own(
    tmp_path, road, include_tags, compiled, monkeypatch
):
    light = (
        f'<CharacterStyleRange AppliedCharacterStyle="{NO_STYLE}" FontStyle="Light">'
        "<Content> end</Content></CharacterStyleRange>"
    )
    source = one_story(tmp_path / "s.idml", para(run("Bold.", BOLD), light))
    back = translated_through(tmp_path, source, road, include_tags, before_the_first_code)
    after = written_back(tmp_path, source, back, compiled=compiled, monkeypatch=monkeypatch)
    plain = {"AppliedCharacterStyle": NO_STYLE, "FontStyle": "Light"}
    assert after == [
        (plain, "END "),
        ({"AppliedCharacterStyle": BOLD}, "BOLD."),
        (plain, ""),
    ]


@pytest.mark.parametrize("native", [True, False], ids=["compiled", "python"])
def test_ranges_differing_only_in_local_formatting_are_codes(tmp_path, native, monkeypatch):
    source = one_story(tmp_path / "s.idml", LOCAL_FORMAT)
    if not native:
        from movra.parsers.idml import extraction

        monkeypatch.setattr(extraction, "_native_walk", None)
    unit = read_units(source)["Story_u1:p0"]
    styles = [
        tie.attributes.get("style")
        for tie in unit.tags.source_tag_map.values()
        if tie.type.endswith(".open")
    ]
    # The first plain range's formatting is the paragraph's: ranges like it stay text.
    assert styles == [NO_STYLE, NO_STYLE, BOLD, NO_STYLE]
    assert unit.source == "Name. \u2028Which goods? after end. Sans."
