"""Phrasing elements inside a block are inline codes: their text is in the unit, and the
element comes back by its own name, in its place, around its translated text."""

from __future__ import annotations

import pytest
from lxml import html as lxml_html

from movra import parse
from movra.parse import write
from tests.html.test_exchange_files import translate

PHRASING = (
    "b i em strong a span code sub sup small mark q cite kbd var samp dfn abbr time del ins s u "
    "tt font big bdi bdo data label button strike meter progress"
).split()


@pytest.mark.parametrize("name", PHRASING)
def test_a_phrasing_element_is_translated_in_place(tmp_path, name):
    source = tmp_path / "p.html"
    source.write_text(
        f'<html><body><p>Alpha <{name} title="t">xyz</{name}> omega.</p></body></html>'
    )
    document = parse.html(str(source), target_locale="de", progress=False)
    (unit,) = document.data.values()
    assert "xyz" in unit.source
    unit.target = unit.source.replace("Alpha", "ALPHA").replace("xyz", "XYZ")
    unit.tags.target_parts = [
        type(part)(part.value.replace("Alpha", "ALPHA").replace("xyz", "XYZ"))
        if hasattr(part, "value")
        else part
        for part in unit.tags.source_parts
    ]
    unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
    out = tmp_path / "o.html"
    write.html(document, str(out), str(source))
    (paragraph,) = lxml_html.parse(str(out)).getroot().iter("p")
    (element,) = paragraph
    assert (element.tag, element.get("title"), element.text) == (name, "t", "XYZ")
    assert paragraph.text == "ALPHA " and element.tail == " omega."


# The parser gives some of these the text that follows them as their content.
@pytest.mark.parametrize(
    "markup",
    ['<input type="text" value="v">', '<img src="i.png">', "<wbr>", "<br>", '<embed src="e.swf">'],
)
@pytest.mark.parametrize("into_source", [True, False], ids=["into-source", "new-page"])
def test_an_empty_phrasing_element_keeps_its_place(tmp_path, markup, into_source):
    source = tmp_path / "p.html"
    source.write_text(f"<html><body><p>Alpha {markup} omega <b>bold</b>.</p></body></html>")
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    out = tmp_path / "o.html"
    write.html(document, str(out), str(source) if into_source else None)
    assert f"<p>ALPHA {markup} OMEGA <b>BOLD</b>.</p>" in out.read_text()


def test_a_label_outside_blocks_stays_a_unit(tmp_path):
    source = tmp_path / "f.html"
    source.write_text("<html><body><form><label>Name</label></form></body></html>")
    document = parse.html(str(source), progress=False)
    assert [unit.source for unit in document.data.values()] == ["Name"]
