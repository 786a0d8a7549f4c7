"""HTML pages whose units come back through an exchange file keep their inline markup."""

from __future__ import annotations

import pytest
from lxml import html as lxml_html

from movra import parse, stream
from movra.data.structure import StreamingStructure, TextPart
from movra.parse import write

PAGE = (
    '<html><body><p>Read <a href="/doc" class="ref">the docs</a>, call <code>f()</code>, '
    '<b>now</b> or <i>later</i> <img src="i.png" alt="An icon"> done.</p></body></html>'
)
EXCHANGES = [("xliff", "xlf"), ("tmx", "tmx"), ("po", "po"), ("movra", "movra")]


def translate(document) -> None:
    """Each unit's text upper-cased, its codes kept."""
    for unit in document.data.values():
        tags = unit.tags
        if tags is None:
            unit.target = unit.source.upper()
            continue
        parts = [
            TextPart(part.value.upper()) if isinstance(part, TextPart) else part
            for part in tags.source_parts
        ]
        tags.target_parts = parts
        tags.target_tag_map = dict(tags.source_tag_map)
        unit.target = "".join(
            part.value
            if isinstance(part, TextPart)
            else tags.target_tag_map[part.ref].attributes["movra.placeholder.token"]
            for part in tags.target_parts
        )


def through(tmp_path, reader, suffix, *, streamed, edit=None):
    """The page read, translated, written to an exchange file (`edit` changes that file's
    text, as a translator would), read back and written into the page."""
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    exchange = tmp_path / f"a.{suffix}"
    getattr(write, reader)(document, str(exchange))
    if edit is not None:
        exchange.write_text(edit(exchange.read_text(encoding="utf-8")), encoding="utf-8")
    if streamed:
        back = getattr(stream, reader)(str(exchange), include_tags=True)
        back = StreamingStructure("en", "de", iter(list(back.items)))
    else:
        back = getattr(parse, reader)(str(exchange), progress=False, include_tags=True)
    out = tmp_path / "o.html"
    write.html(back, str(out), str(source))
    return source, out


def elements(path) -> list[tuple[str, dict]]:
    body = lxml_html.parse(str(path)).getroot().find("body")
    return [(node.tag, dict(node.attrib)) for node in body.iter() if node is not body]


@pytest.mark.parametrize(("reader", "suffix"), EXCHANGES)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_every_element_and_attribute_comes_back(tmp_path, reader, suffix, streamed):
    source, out = through(tmp_path, reader, suffix, streamed=streamed)
    assert [tag for tag, _ in elements(out)] == [tag for tag, _ in elements(source)]
    written = dict(elements(out))
    assert written["a"] == {"href": "/doc", "class": "ref"}
    assert written["img"] == {"src": "i.png", "alt": "AN ICON"}
    paragraph = lxml_html.parse(str(out)).getroot().find("body/p")
    assert paragraph.text_content() == "READ THE DOCS, CALL F(), NOW OR LATER  DONE."
    assert "MOVRA_P" not in out.read_text()


LINK = '<a href=\\"/doc\\" class=\\"ref\\">THE DOCS</a>'
CODE = "<code>F()</code>"


def swap_in_msgstr(text: str) -> str:
    """The link and the code element trade places in the translation."""
    head, msgstr, tail = text.partition('msgstr "READ')
    assert LINK in tail and CODE in tail
    swapped = tail.replace(LINK, "\0").replace(CODE, LINK).replace("\0", CODE)
    return head + msgstr + swapped


def test_reordered_codes_keep_their_elements(tmp_path):
    _source, out = through(tmp_path, "po", "po", streamed=False, edit=swap_in_msgstr)
    paragraph = lxml_html.parse(str(out)).getroot().find("body/p")
    assert [(node.tag, node.text) for node in paragraph][:2] == [("code", "F()"), ("a", "THE DOCS")]
    assert paragraph[1].attrib == {"href": "/doc", "class": "ref"}


def drop_bold(text: str) -> str:
    head, msgstr, tail = text.partition("msgstr \"READ")
    return head + msgstr + tail.replace("<b>NOW</b>", "NOW", 1)


def test_a_dropped_code_is_appended_with_a_warning(tmp_path):
    with pytest.warns(UserWarning, match="HTML unit 'html:p:0': its translation drops"):
        _source, out = through(tmp_path, "po", "po", streamed=False, edit=drop_bold)
    paragraph = lxml_html.parse(str(out)).getroot().find("body/p")
    assert paragraph[-1].tag == "b" and "NOW" in paragraph.text_content()


def test_a_plain_text_translation_warns(tmp_path):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    document = parse.html(str(source), target_locale="de", progress=False)
    for unit in document.data.values():
        unit.target = "Nur Text"
        if unit.tags is not None:
            unit.tags.target_parts = []
    with pytest.warns(UserWarning, match="HTML unit 'html:p:0': its translation holds none"):
        write.html(document, str(tmp_path / "o.html"), str(source))
