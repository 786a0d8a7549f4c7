"""The interchange document header read from host documents."""

from types import SimpleNamespace

import pytest

from movra.data import structure as s

HEADER_FIELDS = (
    "source_locale",
    "target_locale",
    "target_locales",
    "format_version",
    "export_origin",
    "export_timestamp",
    "source_language",
    "target_language",
    "target_languages",
    "extensions",
)


def document(**overrides):
    base = s.BaseStructure(
        "en-US",
        "de-DE",
        {"u1": s.Data("x")},
        ("de-DE", "fr-FR"),
        "1.4",
        "tool",
        "2024-01-01",
        "en",
        "de",
        ("de", "fr"),
        {"input_format": "tmx"},
    )
    values = {name: getattr(base, name) for name in (*HEADER_FIELDS, "data")}
    values.update(overrides)
    return SimpleNamespace(**values)


def test_read_header(testkit):
    assert testkit.read_header(document()) == {
        "source_locale": "en-US",
        "target_locale": "de-DE",
        "target_locales": ["de-DE", "fr-FR"],
        "format_version": "1.4",
        "export_origin": "tool",
        "export_timestamp": "2024-01-01",
        "source_language": "en",
        "target_language": "de",
        "target_languages": ["de", "fr"],
        "extensions": {"input_format": "tmx"},
    }


def test_empty_and_none_values(testkit):
    header = testkit.read_header(
        document(source_locale="", target_locale=None, source_language=None, target_languages=[])
    )
    assert header["source_locale"] is None
    assert header["target_locale"] is None
    assert header["source_language"] is None
    assert header["target_languages"] == []


@pytest.mark.parametrize(
    ("overrides", "exc", "message"),
    [
        pytest.param(
            {"export_origin": None, "export_timestamp": 5},
            TypeError,
            "'None' is not an instance of 'str'",
            id="origin-none-first",
        ),
        pytest.param(
            {"source_locale": None},
            TypeError,
            "'None' is not an instance of 'str'",
            id="source-locale-none",
        ),
        pytest.param(
            {"format_version": 1},
            TypeError,
            "'int' object is not an instance of 'str'",
            id="version-int",
        ),
        pytest.param({"target_locales": "de"}, TypeError, None, id="locales-str"),
        pytest.param(
            {"target_languages": {"de"}},
            TypeError,
            "'set' object is not an instance of 'Sequence'",
            id="languages-set",
        ),
        pytest.param(
            {"extensions": [("k", "v")]},
            ValueError,
            "extensions must be a dict",
            id="extensions-list",
        ),
        pytest.param(
            {"extensions": {"k": 1}},
            TypeError,
            "'int' object is not an instance of 'str'",
            id="extension-int",
        ),
    ],
)
def test_read_header_errors(testkit, overrides, exc, message):
    with pytest.raises(exc) as info:
        testkit.read_header(document(**overrides))
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_missing_header_attribute(testkit):
    doc = document()
    del doc.export_timestamp
    with pytest.raises(AttributeError, match="export_timestamp"):
        testkit.read_header(doc)


@pytest.mark.parametrize(
    ("extensions", "office"),
    [
        ({"input_format": "docx"}, True),
        ({"input_format": "pptx"}, True),
        ({"input_format": "DOCX"}, False),
        ({"input_format": "xlsx"}, False),
        ({}, False),
    ],
)
def test_office_input_format(testkit, extensions, office):
    assert testkit.header_checks(document(extensions=extensions))[0] is office


@pytest.mark.parametrize(
    ("overrides", "safe"),
    [
        pytest.param({}, True, id="plain"),
        pytest.param({"export_origin": "a\x01"}, False, id="origin-control"),
        pytest.param(
            {"source_language": "a\x01", "target_language": "\x02", "target_languages": ["\x03"]},
            True,
            id="languages-not-checked",
        ),
        pytest.param({"format_version": "\ufffe"}, False, id="fffe"),
        pytest.param({"export_timestamp": "\U00010000\t\n\r"}, True, id="astral-and-whitespace"),
        pytest.param({"target_locales": ["de", "\x0b"]}, False, id="locale-list"),
        pytest.param({"target_locale": "\x00"}, False, id="target-locale"),
        pytest.param({"extensions": {"k\x01": "v"}}, False, id="extension-key"),
        pytest.param({"extensions": {"k": "v\x01"}}, False, id="extension-value"),
    ],
)
def test_header_xml_safety(testkit, overrides, safe):
    assert testkit.header_checks(document(**overrides))[1] is safe


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        pytest.param(
            {
                "a": s.Data("x", extensions={"data_type": "html"}),
                "b": s.Data("y", extensions={"data_type": "xml"}),
            },
            "html",
            id="first-unit-decides",
        ),
        pytest.param(
            {"a": s.Data("x"), "b": s.Data("y", extensions={"data_type": "xml"})},
            "plaintext",
            id="first-without-key",
        ),
        pytest.param({}, "plaintext", id="empty"),
    ],
)
def test_document_data_type(testkit, data, expected):
    assert testkit.document_data_type(document(data=data)) == expected


def test_document_data_type_errors(testkit):
    with pytest.raises(ValueError, match="^BaseStructure.data must be a dict$"):
        testkit.document_data_type(document(data=[]))
    bad = SimpleNamespace(extensions={"data_type": 1})
    with pytest.raises(TypeError):
        testkit.document_data_type(document(data={"a": bad}))


def test_materialised_header(testkit):
    doc = testkit.materialize_header(document(source_locale="", extensions={"a": "1", "b": "2"}))
    assert type(doc) is s.BaseStructure
    assert doc.source_locale == ""
    assert doc.format_version == "0.1"
    assert doc.target_locale == "de-DE"
    assert doc.target_locales == ("de-DE", "fr-FR")
    assert doc.target_languages == ("de", "fr")
    assert (doc.export_origin, doc.export_timestamp) == ("tool", "2024-01-01")
    assert (doc.source_language, doc.target_language) == ("en", "de")
    assert doc.extensions == {"a": "1", "b": "2"}
    assert doc.data == {}
    empty = testkit.materialize_header(
        document(target_locales=(), target_languages=[], target_locale=None)
    )
    assert empty.target_locales == ()
    assert empty.target_languages == ()
    assert empty.target_locale is None
