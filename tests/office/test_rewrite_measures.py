"""Byte measures, growth estimates, the bounded writer and part serialisation."""

from __future__ import annotations

import pytest
from lxml import etree

from movra.office._rewrite_docx import _docx_rewrite_growth
from movra.office._rewrite_package import (
    _BoundedXmlWriter,
    _preflight_xml_rewrite,
    _rewrite_xml_part,
    _RewriteProgress,
    _serialize_xml_bounded,
    _serialized_upper_bytes,
    _serialized_xml_size,
    _utf8_text_bytes,
    _write_xml,
    _xml_escaped_upper_bytes,
)
from movra.office._rewrite_pptx import _pptx_rewrite_growth
from movra.office.backend import _parse_xml
from movra.office.errors import OfficeReinsertionError
from movra.office.options import OfficeExportOptions
from tests.office._rewrite_helpers import DRAWING, WORD, A, slide, spool, word

DOCUMENT = "word/document.xml"
SLIDE = "ppt/slides/slide1.xml"
TOO_LARGE = "Office rewritten XML part exceeds max_unit_bytes: "


@pytest.mark.parametrize(
    ("text", "utf8", "content", "attribute"),
    [
        ("a\u00e9\u20ac\U0001f600", 10, 10, 10),
        ('&<>\r"\t\n', 7, 21, 34),
        ("it's", 4, 4, 4),
        ("", 0, 0, 0),
        ("\ud800", 3, 3, 3),
    ],
)
def test_byte_measures(text: str, utf8: int, content: int, attribute: int) -> None:
    assert _utf8_text_bytes(text) == utf8
    assert _xml_escaped_upper_bytes(text) == content
    assert _xml_escaped_upper_bytes(text, attribute=True) == attribute


@pytest.mark.parametrize(
    ("body", "translation", "growth"),
    [
        ("<w:p><w:r><w:t>a&amp;b</w:t></w:r></w:p>", "x<y", 67),
        ("<w:p/>", "Hi", 258),
        # Each tab or line feed may become an element and a text element after it.
        ("<w:p><w:r><w:t>a</w:t></w:r></w:p>", "x\ty\nz", 5 + 64 + 2 * 64 - 1),
        ("<w:p><w:r><w:t>" + "long " * 20 + "</w:t></w:r></w:p>", "x", 0),
        # The text box's texts belong to its own paragraph, not to the outer one.
        (
            "<w:p><w:r><w:t>ab</w:t></w:r><w:r><w:pict><w:txbx><w:p><w:r><w:t>inner text"
            "</w:t></w:r></w:p></w:txbx></w:pict></w:r></w:p>",
            "abcd",
            4 + 64 - 2,
        ),
    ],
)
def test_docx_paragraph_growth(body: str, translation: str, growth: int) -> None:
    with spool({"docx:body:p/0": translation}) as store:
        assert list(_docx_rewrite_growth(word(body), DOCUMENT, store, None)) == [growth]


def test_docx_growth_counts_every_paragraph_and_the_alternative_texts() -> None:
    root = word(
        "<w:p/><w:p><w:r><w:t>one</w:t></w:r></w:p><w:p><w:r><w:drawing><wp:docPr "
        'xmlns:wp="urn:wp" id="1" descr="abc"/></w:drawing></w:r></w:p>'
    )
    # One paragraph unit; docPr is node 8 (document, body, p, p, r, t, p, r, drawing...).
    position = next(
        index for index, node in enumerate(root.iter()) if node.get("descr") is not None
    )
    alt = f"docx:body:alt/{1 + position}"
    with spool({"docx:body:p/2": "", alt: 'say "hi"'}) as store:
        assert list(_docx_rewrite_growth(root, DOCUMENT, store, None, OfficeExportOptions())) == [
            0 + 256 - 0,
            15,
        ]
        options = OfficeExportOptions(include_alt_text=False)
        assert list(_docx_rewrite_growth(root, DOCUMENT, store, None, options)) == [256]


@pytest.mark.parametrize(
    ("paragraph", "translation", "growth"),
    [
        ("<a:p><a:r><a:t>ab</a:t></a:r></a:p>", "A\nB", 449),
        ("<a:p><a:pPr/><a:endParaRPr/></a:p>", "xy", 194),
        ("<a:p><a:r><a:t>" + "long " * 100 + "</a:t></a:r></a:p>", "x", 0),
        # A field's text is not removed by the replacement.
        (
            "<a:p><a:fld id='f'><a:t>123</a:t></a:fld><a:r><a:t>ab</a:t></a:r></a:p>",
            "ab",
            2 + 192 - 2,
        ),
    ],
)
def test_pptx_paragraph_growth(paragraph: str, translation: str, growth: int) -> None:
    root = slide(f"<p:spTree><p:sp><p:txBody>{paragraph}</p:txBody></p:sp></p:spTree>")
    with spool({"pptx:slide/1:p/0": translation}) as store:
        assert list(_pptx_rewrite_growth(root, SLIDE, store, OfficeExportOptions(), None)) == [
            growth
        ]


def test_pptx_growth_adds_the_run_properties_once_per_line(monkeypatch: pytest.MonkeyPatch) -> None:
    from movra.office import _rewrite_pptx

    measured: list[str] = []

    def size_of(element: etree._Element, limit: int, part: str) -> int:
        measured.append(etree.QName(element).localname)
        return 100

    monkeypatch.setattr(_rewrite_pptx, "_serialized_xml_size", size_of)
    root = slide("<a:p><a:r><a:rPr b='1'/><a:t>Hello</a:t></a:r></a:p>")
    with spool({"pptx:slide/1:p/0": "abcdefg"}) as store:
        assert list(_pptx_rewrite_growth(root, SLIDE, store, OfficeExportOptions(), None)) == [294]
    assert measured == ["rPr"]
    monkeypatch.undo()
    properties = next(root.iter(f"{{{A}}}rPr"))
    size = _serialized_xml_size(properties, 10_000, SLIDE)
    assert b"<a:rPr" in _serialize_xml_bounded(properties, 10_000, SLIDE)
    with spool({"pptx:slide/1:p/0": "ab\ncd"}) as store:
        assert list(_pptx_rewrite_growth(root, SLIDE, store, OfficeExportOptions(), None)) == [
            5 + 2 * (size + 192) + 64 - 5
        ]


def test_pptx_attribute_and_property_growth() -> None:
    root = slide(
        "<p:spTree><p:pic><p:nvPicPr><p:cNvPr id='2' name='n' descr='abc'/></p:nvPicPr></p:pic></p:spTree>"
    )
    position = next(index for index, node in enumerate(root.iter()) if node.get("descr"))
    with spool({f"pptx:slide/1:alt/{position}/descr": 'say "hi"'}) as store:
        assert list(_pptx_rewrite_growth(root, SLIDE, store, OfficeExportOptions(), None)) == [15]
    core = etree.fromstring(
        '<cp:coreProperties xmlns:cp="urn:cp" xmlns:dc="http://purl.org/dc/elements/1.1/">'
        "<dc:title>abcd</dc:title><cp:revision>3</cp:revision></cp:coreProperties>"
    )
    with spool(
        {"pptx:metadata/core:property/title/1": "abcdefghijk\u00e4", "pptx:slide/1:p/0": "x"}
    ) as store:
        options = OfficeExportOptions()
        assert list(_pptx_rewrite_growth(core, "docProps/core.xml", store, options, None)) == [9]


def test_pptx_growth_is_empty_for_a_hidden_slide_left_out() -> None:
    root = slide("<p:spTree><a:p><a:r><a:t>x</a:t></a:r></a:p></p:spTree>", " show='0'")
    with spool({"pptx:slide/1:p/0": "much longer"}) as store:
        options = OfficeExportOptions(include_hidden_slides=False)
        assert list(_pptx_rewrite_growth(root, SLIDE, store, options, None)) == []


def test_bounded_writer() -> None:
    writer = _BoundedXmlWriter(5, "part.xml", retain=True)
    assert writer.write(b"abc") == 3
    assert writer.write(b"de") == 2
    assert writer.write(b"") == 0
    with pytest.raises(OfficeReinsertionError, match=f"^{TOO_LARGE}part.xml$"):
        writer.write(b"f")
    assert writer.value() == b"abcde"
    assert writer.bytes_written == 5
    counting = _BoundedXmlWriter(5, "part.xml", retain=False)
    counting.write(b"abc")
    counting.flush()
    with pytest.raises(OfficeReinsertionError, match="not configured to retain output"):
        counting.value()


def test_serialisation_limit_is_inclusive_and_sizes_agree() -> None:
    root = word("<w:p><w:r><w:t>text</w:t></w:r></w:p>")
    data = _serialize_xml_bounded(root, 100_000, DOCUMENT)
    assert data.startswith(b"<?xml version='1.0' encoding='UTF-8'?>\n")
    assert _serialized_xml_size(root, 100_000, DOCUMENT) == len(data)
    assert _serialize_xml_bounded(root, len(data), DOCUMENT) == data
    with pytest.raises(OfficeReinsertionError, match=f"^{TOO_LARGE}{DOCUMENT}$"):
        _serialize_xml_bounded(root, len(data) - 1, DOCUMENT)


@pytest.mark.parametrize(
    "document",
    [
        f"<a:r {DRAWING}><a:rPr b='1'/><a:t>x</a:t></a:r>",
        f"<a:r {DRAWING}><a:rPr lang='\u00e9&amp;&quot;'>in<a:latin typeface='\U0001f600'/>"
        "<!-- c --><?pi x?></a:rPr>tail \u00e9</a:r>",
        f"<p:x {DRAWING} xmlns:q='urn:q' xmlns='urn:d'><a:r><a:rPr q:k='a\tb\nc'><e/></a:rPr>"
        "</a:r></p:x>",
        f"<!DOCTYPE a:r [<!ENTITY e 'X'>]><a:r {DRAWING}><a:rPr>&e;x</a:rPr>&e;</a:r>",
    ],
)
def test_an_element_within_a_part_measures_as_the_writer_writes_it(document: str) -> None:
    root = _parse_xml(document.encode(), SLIDE)
    properties = next(root.iter(f"{{{A}}}rPr"))
    writer = _BoundedXmlWriter(1 << 20, SLIDE, retain=True)
    _write_xml(properties, writer, SLIDE)
    size = _serialized_xml_size(properties, 1 << 20, SLIDE)
    assert size == writer.bytes_written == len(writer.value())
    assert _serialized_xml_size(properties, size, SLIDE) == size
    with pytest.raises(OfficeReinsertionError, match=f"^{TOO_LARGE}{SLIDE}$"):
        _serialized_xml_size(properties, size - 1, SLIDE)


SOURCE = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<!-- kept -->'
    f"<w:document {WORD}><w:body><w:p><w:r><w:t>one</w:t></w:r></w:p></w:body></w:document>"
).encode()


@pytest.mark.parametrize(
    ("xml", "translations", "expected_start"),
    [
        (SOURCE, {}, SOURCE),
        (SOURCE, {"docx:other:p/0": "x"}, SOURCE),
        (
            SOURCE,
            {"docx:body:p/0": "uno"},
            b"<?xml version='1.0' encoding='UTF-8'?>\n<!-- kept -->",
        ),
        (
            SOURCE.decode().replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16"),
            {"docx:body:p/0": "\u00fcno"},
            b"<?xml version='1.0' encoding='UTF-8'?>\n",
        ),
    ],
)
def test_rewrite_xml_part_keeps_untouched_bytes(
    xml: bytes, translations: dict[str, str], expected_start: bytes
) -> None:
    progress = _RewriteProgress()
    with spool(translations) as store:
        data = _rewrite_xml_part(
            xml, DOCUMENT, "docx", store, progress, OfficeExportOptions(), [], None
        )
    assert data.startswith(expected_start)
    assert progress.units_consumed == (1 if translations.get("docx:body:p/0") else 0)
    if progress.units_consumed:
        assert translations["docx:body:p/0"] in data.decode("utf-8")


def test_preflight_passes_at_the_limit_and_fails_one_byte_above() -> None:
    root = word("<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:t>b</w:t></w:r></w:p>")
    size = _serialized_xml_size(root, 100_000, DOCUMENT)
    translations = {"docx:body:p/0": "xy", "docx:body:p/1": "zw"}
    predicted = size + 2 * (2 + 64 - 1)
    with spool(translations) as store:
        options = OfficeExportOptions(max_unit_bytes=predicted)
        _preflight_xml_rewrite(root, DOCUMENT, "docx", store, options, None)
        options = OfficeExportOptions(max_unit_bytes=predicted - 1)
        with pytest.raises(OfficeReinsertionError, match=f"^{TOO_LARGE}{DOCUMENT}$"):
            _preflight_xml_rewrite(root, DOCUMENT, "docx", store, options, None)
        assert store.extra_count() == 2  # nothing consumed


def test_a_part_without_translations_is_not_measured() -> None:
    root = word("<w:p><w:r><w:t>" + "x" * 1000 + "</w:t></w:r></w:p>")
    with spool({"docx:body:p/5": "x"}) as store:
        _preflight_xml_rewrite(
            root, DOCUMENT, "docx", store, OfficeExportOptions(max_unit_bytes=10), None
        )


@pytest.mark.parametrize(
    ("paragraph", "translation"),
    [
        # New lines copy the properties of the run they follow, the largest here.
        (
            "<a:p><a:r><a:t>a</a:t></a:r><a:br/><a:r><a:rPr lang='en-US' b='1'>"
            f"<a:latin typeface='{'Arial' * 80}'/></a:rPr><a:t>b</a:t></a:r></a:p>",
            "x\ny\nz\nw",
        ),
        # Breaks passed over become comments, one per node.
        ("<a:p xmlns='urn:b'><a:r><a:t>a</a:t></a:r>" + "<br/>" * 150 + "</a:p>", "x"),
        ("<a:p><a:r><a:t>a</a:t></a:r>" + "<a:br/>" * 40 + "</a:p>", "x"),
        (
            "<a:p><a:r><a:t>a</a:t></a:r>"
            + "<a:br><a:rPr><a:b/><a:c/><a:d/></a:rPr></a:br>" * 20
            + "</a:p>",
            "x\ny",
        ),
    ],
)
def test_pptx_growth_bounds_the_rewrite(paragraph: str, translation: str) -> None:
    from movra.office._rewrite_pptx import _replace_pptx_paragraph

    root = slide(f"<p:spTree><p:sp><p:txBody>{paragraph}</p:txBody></p:sp></p:spTree>")
    before = len(etree.tostring(root))
    with spool({"pptx:slide/1:p/0": translation}) as store:
        (growth,) = _pptx_rewrite_growth(root, SLIDE, store, OfficeExportOptions(), None)
    _replace_pptx_paragraph(next(root.iter(f"{{{A}}}p")), translation)
    assert len(etree.tostring(root)) - before <= growth


@pytest.mark.parametrize(
    "xml",
    [
        b"<a x='" + b'"' * 200 + b"'/>",
        b"<a>" + b">" * 200 + b"</a>",
        b"<a><![CDATA[" + b"&" * 200 + b"]]></a>",
        b'<?xml version="1.0" encoding="windows-1252"?><a x=\''
        + b'"' * 100
        + b"'>"
        + "\u20ac".encode("cp1252") * 100
        + b"</a>",
        ("<a x='" + '"' * 100 + "'>" + ">" * 100 + "</a>").encode("utf-16"),
    ],
)
def test_a_part_never_serialises_past_the_bound_of_its_size(xml: bytes) -> None:
    root = etree.fromstring(xml)
    assert _serialized_xml_size(root, 10**6, "part.xml") <= _serialized_upper_bytes(len(xml))


def test_the_size_bound_leaves_the_preflight_limits_where_they_were() -> None:
    xml = _serialize_xml_bounded(
        word("<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:t>b</w:t></w:r></w:p>"),
        100_000,
        DOCUMENT,
    )
    root = etree.fromstring(xml)
    predicted = len(xml) + 2 * (2 + 64 - 1)
    with spool({"docx:body:p/0": "xy", "docx:body:p/1": "zw"}) as store:
        for limit, fits in ((predicted, True), (predicted - 1, False), (10 * len(xml), True)):
            options = OfficeExportOptions(max_unit_bytes=limit)
            if fits:
                _preflight_xml_rewrite(root, DOCUMENT, "docx", store, options, None, None, len(xml))
            else:
                with pytest.raises(OfficeReinsertionError, match=f"^{TOO_LARGE}{DOCUMENT}$"):
                    _preflight_xml_rewrite(
                        root, DOCUMENT, "docx", store, options, None, None, len(xml)
                    )
