"""Language codes, header records and the header scan of the TMX parser."""

from __future__ import annotations

import logging
from collections.abc import Iterator
from pathlib import Path

import pytest

from movra.parsers.tmx.base import TmxParser
from movra.parsers.tmx.header import TmxHeaderParser
from movra.parsers.tmx.models import HeaderData, TmxParseMode
from tests.tmx._files import tree, tu, write_tmx


def parser(**kwargs: object) -> TmxParser:
    return TmxParser("missing.tmx", **kwargs)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("code", "language", "locale"),
    [
        pytest.param("EN_us", "en", "en-US", id="underscore-and-case"),
        pytest.param("zh-hant-tw", "zh", "zh-Hant-TW", id="script"),
        pytest.param("es-419", "es", "es-419", id="region-digits"),
        pytest.param("en--gb", "en", "en--GB", id="empty-piece-kept"),
        pytest.param("-US", "", "-US", id="empty-language"),
        pytest.param("sr_latn_rs", "sr", "sr-Latn-RS", id="script-and-region"),
        pytest.param("EN", "en", "en", id="language-only"),
        pytest.param("en-POSIX", "en", "en-POSIX", id="long-subtag"),
        pytest.param("de-CH-1901", "de", "de-CH-1901", id="variant-digits"),
        pytest.param("x-abcd", "x", "x-Abcd", id="four-letters"),
        pytest.param("ca-es-valencia", "ca", "ca-ES-valencia", id="variant"),
        pytest.param("ru-кирл", "ru", "ru-Кирл", id="non-latin-letters"),
        pytest.param("en-u1", "en", "en-u1", id="letter-and-digit"),
    ],
)
def test_locale_canonicalisation(code: str, language: str, locale: str) -> None:
    p = parser()
    assert p._parse_locale_string(code) == (language, locale)
    assert p._canonical_locale(code) == locale
    assert p._locale_cache == {code: locale}


def test_empty_code_fails_and_caches_nothing() -> None:
    p = parser()
    for operation in (p._parse_locale_string, p._canonical_locale):
        with pytest.raises(ValueError, match="^Cannot parse empty language string$"):
            operation("")
    assert p._locale_cache == {}


@pytest.mark.parametrize(
    ("code", "base"),
    [("pt_BR", "pt"), ("DE-de", "de"), ("-US", ""), ("", ""), ("FR", "fr")],
)
def test_base_language(code: str, base: str) -> None:
    p = parser()
    assert p._base_lang(code) == base
    assert p._cached_base_lang(code) == base
    assert p._lang_base_cache == {code: base}


@pytest.mark.parametrize(
    ("first", "second", "equal"),
    [("en-US", "en_GB", True), ("en", "", False), ("", "", False), ("de", "fr", False)],
)
def test_base_comparison(first: str, second: str, equal: bool) -> None:
    assert parser()._compare_base_lang(first, second) is equal


@pytest.mark.parametrize(
    ("call", "args"),
    [
        pytest.param(TmxParser, (Path("a.tmx"),), id="path-object"),
        pytest.param(TmxParser, ("a.tmx", 1), id="source-int"),
        pytest.param(TmxParser, ("a.tmx", None, None, None, 1), id="parse-header-int"),
        pytest.param(lambda *a: parser()._parse_locale_string(*a), (1,), id="locale-int"),
        pytest.param(lambda *a: parser()._base_lang(*a), (None,), id="base-none"),
    ],
)
def test_argument_types(call: object, args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError):
        call(*args)  # type: ignore[operator]


def test_construction_without_header_settles_given_codes() -> None:
    p = parser(source_language="en_us", target_language="DE-de", parse_header=False)
    assert (p.source_language, p.source_locale) == ("en", "en-US")
    assert (p.target_language, p.target_locale) == ("de", "de-DE")
    assert (p.target_locales, p.target_languages) == (("de-DE",), ("de",))
    assert p._header_initialized is True
    assert (p.native_source_base, p.native_target_base) == ("en", "de")


def test_construction_without_header_and_target() -> None:
    p = parser(source_language="en", parse_header=False)
    assert (p.source_language, p.source_locale) == ("en", "en")
    assert (p.target_language, p.target_locale) == (None, None)
    assert (p.target_locales, p.target_languages) == ((), ())


@pytest.mark.parametrize(
    ("target", "requested"),
    [
        pytest.param(None, False, id="none"),
        # An empty target selects nothing, so it requests nothing either.
        pytest.param("", False, id="empty"),
        pytest.param("fr", True, id="given"),
    ],
)
def test_requested_target_language(target: str | None, requested: bool) -> None:
    p = parser(source_language="", target_language=target, domain="")
    assert (p.native_source, p.native_target, p.domain) == ("", target or "", "")
    assert p._requested_target_language is requested
    assert p._header_initialized is False


def test_parse_modes() -> None:
    assert [(m.name, str(m)) for m in TmxParseMode] == [
        ("FULL", "full"),
        ("TEXT", "text"),
        ("TEXT_WITH_STATUS", "text_status"),
    ]


@pytest.mark.parametrize(
    ("xml", "expected"),
    [
        pytest.param(
            "<header/>",
            HeaderData(
                origin="unknown_origin",
                timestamp="",
                srclang="",
                tgtlang="",
                extensions={"input_format": "tmx", "tool_name": "unknown_origin"},
            ),
            id="bare",
        ),
        pytest.param(
            '<header creationtool="Tool" creationtoolversion="2.1" creationdate="20240101T000000Z"'
            ' srclang="*all*" tgtlang="*all*" o-tmf="tm" segtype="sentence" datatype="plaintext"'
            ' adminlang="en"/>',
            HeaderData(
                origin="Tool 2.1",
                timestamp="20240101T000000Z",
                srclang="",
                tgtlang="*all*",
                extensions={
                    "input_format": "tmx",
                    "admin_locale": "en",
                    "data_type": "plaintext",
                    "segmentation": "sentence",
                    "translation_memory_format": "tm",
                    "tool_name": "Tool",
                    "tool_version": "2.1",
                    "tmx_header": '{"attributes":{"srclang":"*all*",'
                    '"creationdate":"20240101T000000Z"},"ude":[]}',
                },
            ),
            id="attributes-in-order",
        ),
        pytest.param(
            '<header creationtoolversion=" 3 " srclang="en"/>',
            HeaderData(
                origin="unknown_origin  3",
                timestamp="",
                srclang="en",
                tgtlang="",
                extensions={
                    "input_format": "tmx",
                    "tool_name": "unknown_origin",
                    "tool_version": " 3 ",
                    # The source language as written, for writing it back so.
                    "tmx_header": '{"attributes":{"srclang":"en"},"ude":[]}',
                },
            ),
            id="version-without-tool",
        ),
        pytest.param(
            '<header><prop type="x-Client Name">ACME</prop><prop/>'
            '<prop type="x-a">1</prop><prop type="X A">2</prop>'
            "<note>n<!-- c -->m</note><note/><!-- c --><?pi data?><ude> <map/></ude>"
            '<prop type="split">a<?pi x?>b</prop></header>',
            HeaderData(
                origin="unknown_origin",
                timestamp="",
                srclang="",
                tgtlang="",
                extensions={
                    "input_format": "tmx",
                    "tool_name": "unknown_origin",
                    "property.x_client_name": "ACME",
                    "property.unknown": "",
                    "property.x_a": "2",
                    "property.note": "nm",
                    "property.split": "ab",
                    "tmx_header_props": '[["x-Client Name","ACME"],["unknown",""],["x-a","1"],'
                    '["X A","2"],["split","ab"]]',
                    "tmx_header_notes": '["nm",""]',
                    # The ude element is kept as it is, not read as a prop.
                    "tmx_header": '{"attributes":{},"ude":[{"attributes":{},"maps":[{}]}]}',
                },
            ),
            id="children",
        ),
        pytest.param(
            '<t:header xmlns:t="urn:t"><t:prop type="k">v</t:prop></t:header>',
            HeaderData(
                origin="unknown_origin",
                timestamp="",
                srclang="",
                tgtlang="",
                extensions={
                    "input_format": "tmx",
                    "tool_name": "unknown_origin",
                    "property.k": "v",
                    "tmx_header_props": '[["k","v"]]',
                },
            ),
            id="namespaced",
        ),
    ],
)
def test_header_parser(xml: str, expected: HeaderData) -> None:
    header = TmxHeaderParser().parse(tree(xml))
    assert header == expected
    assert list(header.extensions) == list(expected.extensions)


@pytest.fixture
def warnings() -> Iterator[list[str]]:
    """Warnings of the package logger, caught by a handler of its own."""
    records: list[str] = []

    class Collect(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            records.append(record.getMessage())

    log = logging.getLogger("movra")
    handler = Collect(logging.WARNING)
    log.addHandler(handler)
    try:
        yield records
    finally:
        log.removeHandler(handler)


@pytest.mark.parametrize(
    ("given", "header", "expected", "logged"),
    [
        pytest.param(
            {"source_language": "en-GB"}, '<header srclang="en-US"/>', "en-GB", [], id="same-base"
        ),
        pytest.param(
            {"source_language": "fr"},
            '<header srclang="en"/>',
            "fr",
            ["Provided source 'fr' mismatches header 'en'"],
            id="source-mismatch",
        ),
        pytest.param({}, '<header srclang="de"/>', "de", [], id="taken-from-header"),
    ],
)
def test_header_element_source(
    warnings: list[str], given: dict[str, str], header: str, expected: str, logged: list[str]
) -> None:
    p = parser(**given)
    p.initialize_from_header_element(tree(header))
    assert p.native_source == expected
    assert warnings == logged


def test_header_element_target_mismatch_and_settling(warnings: list[str]) -> None:
    p = parser(target_language="es")
    p.extensions["kept"] = "yes"
    p.extensions["tool_name"] = "old"
    p.initialize_from_header_element(
        tree('<header srclang="en" tgtlang="de" creationtool="T" creationdate="d"/>')
    )
    assert warnings == ["Provided target 'es' mismatches header 'de'"]
    assert (p.export_origin, p.export_timestamp) == ("T", "d")
    assert list(p.extensions.items()) == [
        ("kept", "yes"),
        ("tool_name", "T"),
        ("input_format", "tmx"),
        ("tmx_header", '{"attributes":{"srclang":"en","creationdate":"d"},"ude":[]}'),
    ]
    assert (p.source_locale, p.target_locale, p._header_initialized) == ("en", "es", True)
    # Settled: later elements change nothing.
    p.initialize_from_header_element(tree('<header srclang="fr" creationtool="U"/>'))
    p.initialize_from_tu_element(tree(tu("a", ("it", "x"))))
    assert (p.native_source, p.export_origin) == ("en", "T")


@pytest.mark.parametrize(
    ("xml", "language"),
    [
        pytest.param('<tuv xml:lang="de" lang="fr"/>', "de", id="xml-lang-first"),
        pytest.param('<tuv xml:lang="" lang="fr"/>', "fr", id="empty-xml-lang"),
        pytest.param("<tuv/>", "", id="neither"),
        pytest.param('<tuv lang=""/>', "", id="empty-lang"),
    ],
)
def test_language_attribute(xml: str, language: str) -> None:
    assert parser()._get_xml_lang(tree(xml)) == language


@pytest.mark.parametrize(
    ("header", "units", "source", "target", "settled"),
    [
        pytest.param(
            '<header srclang="*all*"/>',
            [tu("a", ("en-US", "x"), ("fr-FR", "y")), tu("b", ("de", "z"))],
            "en-US",
            "fr-FR",
            True,
            id="all-languages-from-first-unit",
        ),
        pytest.param(
            '<header srclang="en"/>',
            [tu("a", ("en-US", "x"), ("en-GB", "y")), tu("b", ("en", "x"), ("it", "y"))],
            "en",
            "it",
            True,
            id="same-base-unit-passed-over",
        ),
        pytest.param(
            "<header/>",
            [
                '<tu><tuv><seg>x</seg></tuv><tuv lang="de_AT"><seg>y</seg></tuv></tu>',
                tu("b", ("de", "x"), ("fr", "y")),
            ],
            "de_AT",
            "fr",
            True,
            id="source-is-first-language",
        ),
        pytest.param(
            '<header srclang="en"/>',
            [tu("a", ("en", "x"))],
            "en",
            "",
            False,
            id="never-settled",
        ),
    ],
)
def test_header_scan(
    tmp_path: Path, header: str, units: list[str], source: str, target: str, settled: bool
) -> None:
    p = TmxParser(write_tmx(tmp_path, "".join(units), header=header))
    p._initialize_from_file()
    assert (p.native_source, p.native_target) == (source, target)
    assert p._header_initialized is settled
    if settled:
        assert p.source_locale == p._parse_locale_string(source)[1]
        assert p.target_locales == (p._parse_locale_string(target)[1],)
    else:
        assert (p.source_locale, p.target_locale) == (None, None)


def test_header_scan_stops_once_settled(tmp_path: Path) -> None:
    # The malformed tail, far past the header, is never read.
    path = tmp_path / "doc.tmx"
    padding = "<tu/>" * 20_000
    path.write_text(f'<tmx><header srclang="en" tgtlang="fr"/><body>{padding}<tu><oops></body>')
    p = TmxParser(str(path))
    p._initialize_from_file()
    assert (p.source_locale, p.target_locale) == ("en", "fr")


def test_header_scan_errors_pass_and_leave_the_parser_unsettled(tmp_path: Path) -> None:
    path = tmp_path / "doc.tmx"
    padding = "<tu/>" * 20_000
    path.write_text(f'<tmx><header srclang="en"/><body>{padding}<tu><oops></body>')
    p = TmxParser(str(path))
    with pytest.raises(ValueError, match="^invalid XML: Opening and ending tag mismatch"):
        p._initialize_from_file()
    assert (p.native_source, p._header_initialized) == ("en", False)
    with pytest.raises(OSError):
        TmxParser(str(tmp_path / "missing.tmx"))._initialize_from_file()


def test_header_scan_does_not_substitute_entities(tmp_path: Path) -> None:
    path = tmp_path / "doc.tmx"
    path.write_text(
        '<!DOCTYPE tmx [<!ENTITY lang "de">]><tmx><header srclang="en"/><body>'
        '<tu><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="fr"><seg>&lang;</seg></tuv></tu>'
        "</body></tmx>"
    )
    p = TmxParser(str(path))
    p._initialize_from_file()
    assert (p.native_source, p.native_target) == ("en", "fr")
