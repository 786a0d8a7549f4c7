"""HTML pages whose units come back through an exchange file keep their inline markup."""

from __future__ import annotations

import asyncio
import warnings

import pytest
from lxml import html as lxml_html

from movra import Movra, parse, stream
from movra.data.structure import StreamingStructure, TextPart
from movra.exporters.html import export_html_async
from movra.parse import write
from tests.exchange_edits import fill_po, upper_text
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

PAGE = (
    '<html><body><p>Read <a href="/doc" class="ref">the docs</a>, call <code>f()</code>, '
    '<b>now</b> or <i>later</i> <img src="i.png" alt="An icon"> done.</p></body></html>'
)
EXCHANGES = [("xliff", "xlf"), ("tmx", "tmx"), ("po", "po"), ("movra", "movra")]


def translate(document) -> None:
    """Each unit's text upper-cased, its codes kept."""
    for unit in document.data.values():
        translate_unit(unit)


def translate_unit(unit) -> None:
    tags = unit.tags
    if tags is None:
        unit.target = unit.source.upper()
    else:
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


def through(
    tmp_path, reader, suffix, *, streamed, edit=None, into_source=True, include_tags=True, page=PAGE
):
    """The page read, translated, written to an exchange file (`edit` changes that file's
    text, as a translator would), read back and written into the page (or, without
    `into_source`, as a new page)."""
    source = tmp_path / "p.html"
    source.write_text(page)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    exchange = tmp_path / f"a.{suffix}"
    getattr(write, reader)(document, str(exchange))
    if edit is not None:
        exchange.write_text(edit(exchange.read_text(encoding="utf-8")), encoding="utf-8")
    if streamed:
        back = getattr(stream, reader)(str(exchange), include_tags=include_tags)
        back = StreamingStructure("en", "de", iter(list(back.items)))
    else:
        back = getattr(parse, reader)(str(exchange), progress=False, include_tags=include_tags)
    out = tmp_path / "o.html"
    write.html(back, str(out), str(source) if into_source else None)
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


@pytest.mark.parametrize(("reader", "suffix"), EXCHANGES)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_new_page_gets_the_elements_the_exchange_file_holds(tmp_path, reader, suffix, streamed):
    source, out = through(tmp_path, reader, suffix, streamed=streamed, into_source=False)
    # The new page holds each of the paragraph's elements with its attributes; the
    # image keeps the alt its code holds (a new page has no place for the alt unit).
    assert elements(out) == elements(source)
    paragraph = lxml_html.parse(str(out)).getroot().find("body/p")
    assert paragraph.text_content() == "READ THE DOCS, CALL F(), NOW OR LATER  DONE."
    assert "MOVRA_P" not in out.read_text()


def without_alt(found: list[tuple[str, dict]]) -> list[tuple[str, dict]]:
    return [(tag, {k: v for k, v in attributes.items() if k != "alt"}) for tag, attributes in found]


@pytest.mark.parametrize(("reader", "suffix"), [("po", "po"), ("csv", "csv"), ("xlsx", "xlsx")])
# Read without tags, a text is plain text; only the page says the tags in it were its
# elements.
@pytest.mark.parametrize(
    ("into_source", "include_tags"),
    [(True, True), (True, False), (False, True)],
    ids=["into-source", "into-source-read-without-tags", "new-page"],
)
def test_tags_in_text_formats_become_the_elements_again(
    tmp_path, reader, suffix, include_tags, into_source
):
    source, out = through(
        tmp_path,
        reader,
        suffix,
        streamed=False,
        into_source=into_source,
        include_tags=include_tags,
    )
    assert without_alt(elements(out)) == without_alt(elements(source))
    paragraph = lxml_html.parse(str(out)).getroot().find("body/p")
    assert paragraph.text_content() == "READ THE DOCS, CALL F(), NOW OR LATER  DONE."


def test_exchange_files_hold_each_elements_tag_and_pass_their_schemas(tmp_path):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    for writer, check in ((write.xliff, assert_valid_xliff), (write.tmx, assert_valid_tmx)):
        path = tmp_path / f"a.{writer.__name__}"
        writer(document, str(path))
        check(path)
        text = path.read_text(encoding="utf-8")
        for tag in ('&lt;a href="/doc" class="ref"&gt;', "&lt;/a&gt;", "&lt;code&gt;",
                    '&lt;img src="i.png" alt="An icon"&gt;', "&lt;i&gt;"):  # fmt: skip
            assert text.count(tag) == 2, (writer.__name__, tag)


def _xliff_by_write(document, path):
    write.xliff(document, str(path))


def _xliff_by_export(document, path):
    document.export.xliff(str(path))


def _html_by_write(document, path):
    write.html(document, str(path))


def _html_by_export(document, path):
    document.export.html(str(path))


def _html_async(document, path):
    asyncio.run(export_html_async(document, str(path)))


@pytest.mark.parametrize(
    ("to_xliff", "to_html"),
    [
        pytest.param(_xliff_by_write, _html_by_write, id="write"),
        pytest.param(_xliff_by_export, _html_by_export, id="export"),
        pytest.param(_xliff_by_export, _html_async, id="async"),
    ],
)
def test_every_road_builds_the_new_page_from_xliff(tmp_path, to_xliff, to_html):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    exchange = tmp_path / "a.xlf"
    to_xliff(document, exchange)
    assert_valid_xliff(exchange)
    out = tmp_path / "o.html"
    to_html(parse.xliff(str(exchange), progress=False, include_tags=True), out)
    assert elements(out) == elements(source)


@pytest.mark.parametrize(
    "into_source",
    [
        pytest.param(lambda d, source, out: write.html(d, str(out), str(source)), id="write"),
        pytest.param(lambda d, source, out: write.regen.html(d, str(source), str(out)), id="regen"),
        pytest.param(
            lambda d, source, out: asyncio.run(write.regen.html_async(d, str(source), str(out))),
            id="regen-async",
        ),
        pytest.param(lambda d, source, out: d.export.html(str(out), str(source)), id="export"),
    ],
)
def test_every_road_writes_xliff_codes_into_the_source(tmp_path, into_source):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    document = parse.html(str(source), target_locale="de", progress=False, include_tags=True)
    translate(document)
    exchange = tmp_path / "a.xlf"
    document.export.xliff(str(exchange))
    out = tmp_path / "o.html"
    into_source(parse.xliff(str(exchange), progress=False, include_tags=True), source, out)
    written = dict(elements(out))
    assert [tag for tag, _ in elements(out)] == [tag for tag, _ in elements(source)]
    assert written["a"] == {"href": "/doc", "class": "ref"}
    assert written["img"] == {"src": "i.png", "alt": "AN ICON"}


def test_the_facade_writes_a_page_from_its_own_xliff(tmp_path):
    source = tmp_path / "p.html"
    source.write_text(PAGE)
    first = Movra.parse(str(source))
    for unit_id in first.ids():
        first.unit(unit_id).target = "ZZ " + first.unit(unit_id).source
    first.output(str(tmp_path / "a.xlf"))
    back = Movra.parse(str(tmp_path / "a.xlf"))
    back.output(str(tmp_path / "o.html"))
    assert elements(tmp_path / "o.html") == elements(source)


LINK = '<a href=\\"/doc\\" class=\\"ref\\">THE DOCS</a>'
CODE = "<code>F()</code>"


def swap_in_msgstr(text: str) -> str:
    """The link and the code element trade places in the translation."""
    head, msgstr, tail = text.partition('msgstr "READ')
    assert LINK in tail and CODE in tail
    swapped = tail.replace(LINK, "\0").replace(CODE, LINK).replace("\0", CODE)
    return head + msgstr + swapped


XLIFF_LINK = (
    '<bpt id="t0" rid="t0" ctype="link">&lt;a href="/doc" class="ref"&gt;</bpt>THE DOCS'
    '<ept id="t1" rid="t0">&lt;/a&gt;</ept>'
)
XLIFF_CODE = '<bpt id="t2" rid="t2">&lt;code&gt;</bpt>F()<ept id="t3" rid="t2">&lt;/code&gt;</ept>'
XLIFF_BOLD = (
    '<bpt id="t4" rid="t4" ctype="bold">&lt;b&gt;</bpt>NOW<ept id="t5" rid="t4">&lt;/b&gt;</ept>'
)


def swap_in_target(text: str) -> str:
    head, target, tail = text.partition("<target>READ")
    assert XLIFF_LINK in tail and XLIFF_CODE in tail
    swapped = tail.replace(XLIFF_LINK, "\0").replace(XLIFF_CODE, XLIFF_LINK)
    return head + target + swapped.replace("\0", XLIFF_CODE)


@pytest.mark.parametrize(
    ("reader", "suffix", "edit"),
    [("po", "po", swap_in_msgstr), ("xliff", "xlf", swap_in_target)],
    ids=["po", "xliff"],
)
@pytest.mark.parametrize("into_source", [True, False], ids=["into-source", "new-page"])
def test_reordered_codes_keep_their_elements(tmp_path, reader, suffix, edit, into_source):
    _source, out = through(
        tmp_path, reader, suffix, streamed=False, edit=edit, into_source=into_source
    )
    paragraph = lxml_html.parse(str(out)).getroot().find("body/p")
    assert [(node.tag, node.text) for node in paragraph][:2] == [("code", "F()"), ("a", "THE DOCS")]
    assert paragraph[1].attrib == {"href": "/doc", "class": "ref"}


def drop_bold(text: str) -> str:
    head, msgstr, tail = text.partition('msgstr "READ')
    return head + msgstr + tail.replace("<b>NOW</b>", "NOW", 1)


def drop_bold_in_target(text: str) -> str:
    head, target, tail = text.partition("<target>READ")
    return head + target + tail.replace(XLIFF_BOLD, "NOW", 1)


@pytest.mark.parametrize(
    ("reader", "suffix", "edit"),
    [("po", "po", drop_bold), ("xliff", "xlf", drop_bold_in_target)],
    ids=["po", "xliff"],
)
def test_a_dropped_code_is_appended_with_a_warning(tmp_path, reader, suffix, edit):
    with pytest.warns(UserWarning, match="HTML unit 'html:p:0': its translation drops"):
        _source, out = through(tmp_path, reader, suffix, streamed=False, edit=edit)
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


FORM_PAGE = (
    '<html><body><p>Send <button formaction="/send" class="go">it</button> or '
    '<q cite="/said">quote</q> <img src="i.png" srcset="i2.png 2x" alt="Icon"></p></body></html>'
)


def script_urls(text: str) -> str:
    for url in ("/send", "/said", "i2.png 2x"):
        text = text.replace(url, "javascript:alert(1)")
    return text


@pytest.mark.parametrize(("reader", "suffix"), EXCHANGES)
@pytest.mark.parametrize(
    ("into_source", "button", "q"),
    [
        (True, {"formaction": "/send", "class": "go"}, {"cite": "/said"}),
        (False, {"class": "go"}, {}),
    ],
    ids=["into-source", "new-page"],
)
def test_script_urls_an_exchange_file_brings_stay_off_the_page(
    tmp_path, reader, suffix, into_source, button, q
):
    _source, out = through(
        tmp_path,
        reader,
        suffix,
        streamed=False,
        edit=script_urls,
        into_source=into_source,
        page=FORM_PAGE,
    )
    written = dict(elements(out))
    assert written["button"] == button
    assert written["q"] == q
    assert "srcset" not in written["img"] or written["img"]["srcset"] == "i2.png 2x"
    assert "javascript" not in out.read_text()


# Text that reads as markup, in elements whose text holds no element.
ANGLE_BRACKETS = (
    '<html><body><p>Use &lt;match target="font"&gt; here</p>'
    "<p>Not &lt;b&gt;bold&lt;/b&gt; nor &lt;script&gt;x()&lt;/script&gt;</p>"
    "<div>Run &lt;i&gt;x&lt;/i&gt;<p>After</p></div></body></html>"
)


@pytest.mark.parametrize(("reader", "suffix"), EXCHANGES)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_angle_brackets_in_text_stay_text(tmp_path, reader, suffix, streamed):
    source, out = through(tmp_path, reader, suffix, streamed=streamed, page=ANGLE_BRACKETS)
    assert elements(out) == elements(source)
    body = lxml_html.parse(str(out)).getroot().find("body")
    assert [node.text_content() for node in body] == [
        'USE <MATCH TARGET="FONT"> HERE',
        "NOT <B>BOLD</B> NOR <SCRIPT>X()</SCRIPT>",
        "RUN <I>X</I>AFTER",
    ]


# Blocks whose text holds placeholder-like runs next to their inline elements.
PLACEHOLDER_PAGE = (
    "<html><body><p>Plain <code>name</code> here.</p>"
    "<p>The key <code>%s</code> is <b>replaced</b> &amp; kept.</p>"
    '<p>A dict <code>{1: 2}</code> in <a href="/x">a link</a>.</p></body></html>'
)


def _elements(page: str) -> list[tuple[str, dict, str]]:
    body = lxml_html.fromstring(page).find("body")
    return [(node.tag, dict(node.attrib), node.text_content()) for node in body.iter()]


@pytest.mark.parametrize("include_tags", [False, True], ids=["default", "tags"])
@pytest.mark.parametrize(
    "road", ["memory", "xliff", "tmx", "po", "po-filled", "movra", "streamed-xliff", "streamed-po"]
)
def test_a_target_in_the_units_syntax_gets_its_elements(tmp_path, road, include_tags):
    source = tmp_path / "p.html"
    source.write_text(PLACEHOLDER_PAGE)
    document = parse.html(
        str(source), target_locale="de", progress=False, include_tags=include_tags
    )
    if road != "po-filled":
        # Translations set as text, in the syntax the unit was read in.
        for unit in document.data.values():
            unit.target = upper_text(unit.source)
    if road == "memory":
        back = document
    else:
        reader = road.removeprefix("streamed-").removesuffix("-filled")
        exchange = tmp_path / f"a.{reader}"
        getattr(write, reader)(document, str(exchange))
        if road == "po-filled":
            fill_po(exchange)
        if road.startswith("streamed-"):
            back = getattr(stream, reader)(str(exchange), include_tags=include_tags)
        elif reader == "po":
            back = parse.po(str(exchange), "en", "de", progress=False, include_tags=include_tags)
        else:
            back = getattr(parse, reader)(str(exchange), progress=False, include_tags=include_tags)
    out = tmp_path / "out.html"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        write.html(back, str(out), str(source))
    written = out.read_text()
    assert "&lt;" not in written
    expected, got = _elements(PLACEHOLDER_PAGE), _elements(written)
    # Every element with its attributes, in its place; every text translated.
    assert [(tag, attributes) for tag, attributes, _ in got] == [
        (tag, attributes) for tag, attributes, _ in expected
    ]
    assert [text.upper() for _, _, text in got] == [text.upper() for _, _, text in expected]
    assert [text for tag, _, text in got if tag in ("b", "a")] == ["REPLACED", "A LINK"]
