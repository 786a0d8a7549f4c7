"""XML text primitives: character rules, attributes, language tags, status maps."""

import pytest


@pytest.mark.parametrize(
    ("text", "ok"),
    [
        pytest.param("plain text", True, id="ascii"),
        pytest.param("\t\n\r", True, id="allowed-controls"),
        pytest.param("\U0001f600", True, id="astral"),
        pytest.param("\U00010000", True, id="first-astral"),
        pytest.param("\ud7ff\ue000\ufffd", True, id="bmp-edges"),
        pytest.param("a\x01b", False, id="control"),
        pytest.param("\x00", False, id="nul"),
        pytest.param("\ufffe", False, id="fffe"),
        pytest.param("\uffff", False, id="ffff"),
        pytest.param("", True, id="empty"),
    ],
)
def test_is_xml_text(testkit, text, ok):
    assert testkit.is_xml_text(text) is ok


@pytest.mark.parametrize(
    ("text", "label", "message"),
    [
        (
            "a\x01",
            "XML text",
            "XML text contains character U+0001, which is not permitted in XML 1.0",
        ),
        (
            "x\ufffe",
            "XML attribute value",
            "XML attribute value contains character U+FFFE, which is not permitted in XML 1.0",
        ),
        (
            "\x1f\x02",
            "XML comment",
            "XML comment contains character U+001F, which is not permitted in XML 1.0",
        ),
    ],
)
def test_check_xml_chars_messages(testkit, text, label, message):
    with pytest.raises(ValueError) as info:
        testkit.check_xml_chars(text, label)
    assert str(info.value) == message


def test_check_xml_chars_accepts_astral(testkit):
    assert testkit.check_xml_chars("ok \U0001f600", "XML text") is None


@pytest.mark.parametrize(
    ("cp", "ok"),
    [
        (0x41, True),
        (0x9, True),
        (0x10FFFF, True),
        (0x0, False),
        (0xB, False),
        (0xFFFF, False),
        (0x110000, False),
    ],
)
def test_check_xml_char_reference(testkit, cp, ok):
    if ok:
        assert testkit.check_xml_char_reference(cp) is None
    else:
        with pytest.raises(ValueError, match=r"^XML character reference contains character U\+"):
            testkit.check_xml_char_reference(cp)


@pytest.mark.parametrize(
    ("tag", "name", "expected"),
    [
        pytest.param('tuv xml:lang="de"', "lang", "de", id="xml-lang"),
        pytest.param('tu xml:space="preserve"', "space", "preserve", id="xml-space"),
        pytest.param(
            'xliff its:version="2.0" version="1.2"', "version", "1.2", id="foreign-prefix"
        ),
        pytest.param('tu a:id="1" b:id="2"', "id", None, id="prefixed-only"),
        pytest.param('tu xml:id="1"', "id", None, id="other-xml-attribute"),
        pytest.param('tu id="1" id="2"', "id", "1", id="first-wins"),
        pytest.param('tu id="a&#10;b"', "id", "a\nb", id="char-reference-kept"),
        pytest.param('tu id="a\nb\tc\r\nd"', "id", "a b c d", id="whitespace-normalised"),
        pytest.param('tu id="&lt;&amp;&gt;&quot;&apos;"', "id", "<&>\"'", id="predefined-entities"),
        pytest.param('tu id=""', "id", "", id="empty-value"),
        pytest.param('tu tuid="x"', "id", None, id="absent"),
        pytest.param('tu xmlns:id="u"', "id", None, id="declaration-is-prefixed"),
    ],
)
def test_xml_attribute_value(testkit, tag, name, expected):
    assert testkit.xml_attribute_value(tag, name) == expected


@pytest.mark.parametrize(
    "tag",
    [
        pytest.param('tu id="&nbsp;"', id="unknown-entity"),
        pytest.param('tu id="x', id="unterminated"),
    ],
)
def test_xml_attribute_value_errors(testkit, tag):
    with pytest.raises(ValueError, match="^invalid XML: "):
        testkit.xml_attribute_value(tag, "id")


def test_xml_attribute_value_checks_characters(testkit):
    with pytest.raises(ValueError) as info:
        testkit.xml_attribute_value('tu id="&#1;"', "id")
    assert "U+0001" in str(info.value)


@pytest.mark.parametrize(
    ("tag", "names", "expected"),
    [
        ('tu tuid="1" xmlns:x="urn:x"', ["tuid"], False),
        ('tu tuid="1" xmlns:x="urn:x" x:foo="2"', ["tuid"], True),
        ('tu xmlns="urn:y" srclang="en"', ["tuid", "srclang"], False),
        ('tu x:tuid="1"', ["tuid"], True),
        ('trans-unit id="1" xml:space="default"', ["id", "space"], False),
        ("tu", [], False),
        ('tu tuid="1', ["tuid"], True),
    ],
)
def test_has_unlisted_attribute(testkit, tag, names, expected):
    assert testkit.has_unlisted_attribute(tag, names) is expected


def test_check_start_tag(testkit):
    assert testkit.check_start_tag('tu tuid="1" xml:lang="en"') is None
    with pytest.raises(ValueError, match="^XML attribute value contains character U\\+0001"):
        testkit.check_start_tag('tu tuid="&#1;"')
    with pytest.raises(ValueError, match="^invalid XML: "):
        testkit.check_start_tag('tu tuid="&bogus;"')
    with pytest.raises(ValueError, match="^cannot decode XML element name: "):
        testkit.check_start_tag(b"t\xff tuid='1'")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("EN_us", "en-US"),
        ("zh-hant-tw", "zh-Hant-TW"),
        ("sr_LATN", "sr-Latn"),
        ("es-419", "es-419"),
        ("en-us-POSIX", "en-US-POSIX"),
        ("x-klingon", "x-klingon"),
        ("", ""),
        ("EN", "en"),
        ("en_", "en-"),
        ("en--us", "en--US"),
        ("zh-HANS", "zh-Hans"),
        ("de-DE-1996", "de-DE-1996"),
        (" en", " en"),
        ("fr-é1", "fr-é1"),
    ],
)
def test_normalize_language_tag(testkit, text, expected):
    assert testkit.normalize_language_tag(text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [("EN-us", "en"), ("Zh_Hant", "zh"), ("DE", "de"), ("-us", ""), ("", "")],
)
def test_primary_language_subtag(testkit, text, expected):
    assert testkit.primary_language_subtag(text) == expected


@pytest.mark.parametrize(
    ("a", "b", "equal"),
    [
        ("en_US", "EN-us", True),
        ("en", "en-US", False),
        ("de-DE", "de-DE", True),
        ("de_de", "de-AT", False),
        ("", "", True),
    ],
)
def test_language_tags_equal(testkit, a, b, equal):
    assert testkit.language_tags_equal(a, b) is equal


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("new", "new"),
        ("draft", "draft"),
        ("FINAL", "approved"),
        ("review", "reviewed"),
        ("approved", "approved"),
        ("reviewed", "reviewed"),
        ("complete", "translated"),
        ("rejected", "rejected"),
        ("Signed-Off", "approved"),
        ("translated", "translated"),
        ("unapproved", "draft"),
        ("notapproved", "draft"),
        ("not-approved", "draft"),
        (" final", "unknown"),
        ("", "unknown"),
        ("something-much-longer-than-any-status", "unknown"),
    ],
)
def test_map_tmx_status(testkit, text, expected):
    assert testkit.map_tmx_status(text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("new", "new"),
        ("final", "approved"),
        ("signed-off", "approved"),
        ("translated", "translated"),
        ("needs-translation", "new"),
        ("Needs-Review-L10N", "reviewed"),
        ("needs-review-adaptation", "reviewed"),
        ("needs-review-translation", "reviewed"),
        ("needs-adaptation", "new"),
        ("needs-l10n", "new"),
        ("", "unknown"),
    ],
)
def test_map_xliff_state(testkit, text, expected):
    assert testkit.map_xliff_state(text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("status", True),
        ("x-status", True),
        ("x-review-status", True),
        ("X-Status", False),
        ("status-x", False),
        ("x-statu", False),
    ],
)
def test_is_status_property(testkit, text, expected):
    assert testkit.is_status_property(text) is expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [("X PO-Flags", "x_po_flags"), ("x-po-metadata-json", "x_po_metadata_json"), ("", "")],
)
def test_property_key_text(testkit, text, expected):
    assert testkit.property_key_text(text) == expected
