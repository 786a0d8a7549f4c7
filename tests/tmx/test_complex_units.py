"""Complex TMX units: one ``tu`` tree to a unit id and ``Data``, in the three parse modes."""

from __future__ import annotations

import pytest

from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Origin,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from tests.tmx._files import tree, tu

FULL, TEXT, TEXT_STATUS = TmxParseMode.FULL, TmxParseMode.TEXT, TmxParseMode.TEXT_WITH_STATUS


def extractor(
    target: str | None = None, mode: TmxParseMode = FULL, domain: str | None = None
) -> TmxExtractor:
    # Languages given and the header not parsed: the locales are settled without a file.
    return TmxExtractor("unused.tmx", "en-US", target, domain, False, mode)


def element(x: TmxExtractor, xml: str) -> tuple[str, Data]:
    return x.extract_element(tree(xml))


def test_plain_unit() -> None:
    x = extractor()
    unit_id, data = element(x, tu("a", ("en-US", "Hello"), ("fr-FR", "Salut"), ("de", "")))
    assert unit_id == "a"
    assert data == Data(
        source="Hello",
        targets={"fr-FR": TargetData(text="Salut"), "de": TargetData(text=None)},
        extensions={"unit_id": "a"},
    )
    assert (x.target_locales, x.target_languages) == (("fr-FR", "de"), ("fr", "de"))
    assert (x.target_locale, x.target_language) == (None, None)


@pytest.mark.parametrize(
    ("attrs", "unit_ids", "unit_id_extension"),
    [
        pytest.param("", ["auto_0", "auto_1"], "", id="missing"),
        pytest.param(' tuid=""', ["auto_0", "auto_1"], "", id="empty"),
        pytest.param(' tuid=" a "', [" a ", " a "], " a ", id="spaces-kept"),
    ],
)
def test_unit_ids(attrs: str, unit_ids: list[str], unit_id_extension: str) -> None:
    x = extractor()
    xml = f'<tu{attrs}><tuv xml:lang="en-US"><seg>s</seg></tuv></tu>'
    results = [element(x, xml) for _ in unit_ids]
    assert [unit_id for unit_id, _ in results] == unit_ids
    assert {data.extensions["unit_id"] for _, data in results} == {unit_id_extension}


@pytest.mark.parametrize(
    ("xml", "source", "targets"),
    [
        pytest.param(tu("a", ("fr", "f")), "", {"fr": "f"}, id="targets-only"),
        pytest.param(
            tu("a", ("en-US", "one"), ("en_us", "two"), ("fr", "x"), ("FR", "y")),
            "two",
            {"fr": "y"},
            id="later-tuv-wins",
        ),
        pytest.param(
            '<tu><tuv xml:lang="de"/><tuv xml:lang="it"><seg>i</seg></tuv></tu>',
            "",
            {"it": "i"},
            id="tuv-without-seg",
        ),
        pytest.param(
            '<tu><tuv xml:lang="" lang="fr"><seg>f</seg></tuv><tuv><seg>kept</seg></tuv></tu>',
            "",
            {"fr": "f", "": "kept"},
            id="lang-attribute-and-no-language",
        ),
        pytest.param(
            '<tu><tuv xml:lang="en-US"><note>n</note><seg>s</seg><seg>t</seg></tuv></tu>',
            "s",
            {},
            id="first-seg",
        ),
        pytest.param(
            '<tu><!-- c --><?pi x?><tuv xml:lang="en-US"><!-- c --><seg>s</seg></tuv>'
            '<tuv xml:lang="fr"><?pi y?><seg>f</seg></tuv><!-- end --></tu>',
            "s",
            {"fr": "f"},
            id="comments-change-nothing",
        ),
        pytest.param(
            '<t:tu xmlns:t="urn:t"><t:tuv xml:lang="en-US"><t:seg>s</t:seg></t:tuv></t:tu>',
            "s",
            {},
            id="namespaced",
        ),
    ],
)
def test_tuv_selection(xml: str, source: str, targets: dict[str, str]) -> None:
    x = extractor()
    _, data = element(x, xml)
    assert data.source == source
    assert {locale: t.text for locale, t in data.targets.items()} == targets
    # A tuv without a language names no target locale of the document.
    assert x.target_locales == tuple(locale for locale in targets if locale)


@pytest.mark.parametrize(
    ("tuvs", "target"),
    [
        pytest.param([("en-US", "s"), ("fr-FR", "f"), ("de", "d")], "f", id="selected"),
        pytest.param([("en-US", "s"), ("fr_fr", "a"), ("fr-FR", "b")], "b", id="later-wins"),
        pytest.param([("en-US", "s"), ("fr-FR", "")], None, id="empty"),
        pytest.param([("en-US", "s"), ("de", "d")], None, id="absent"),
    ],
)
def test_requested_target(tuvs: list[tuple[str, str]], target: str | None) -> None:
    x = extractor("fr-FR")
    _, data = element(x, tu("a", *tuvs))
    assert (data.source, data.target, data.targets) == ("s", target, {})
    assert x.target_locales == ("fr-FR",)


def test_requested_target_skips_other_tuvs_unread() -> None:
    # The Italian tuv is skipped before its segment is looked at.
    x = extractor("fr")
    xml = '<tu><tuv xml:lang="it"/><tuv lang=""><seg>x</seg></tuv><tuv xml:lang="fr"><seg>f</seg></tuv></tu>'
    assert element(x, xml)[1].target == "f"


def test_tags() -> None:
    x = extractor("fr")
    _, data = element(x, tu("a", ("en-US", "a<ph/>"), ("fr", "plain")))
    assert data.tags is not None
    assert (list(data.tags.source_tag_map), data.tags.source_parts[0]) == (["c0"], TextPart("a"))
    assert (data.tags.target_tag_map, data.tags.target_parts) == ({}, [])
    _, data = element(extractor(), tu("a", ("en-US", "plain"), ("de", "<ph/>d"), ("it", "i")))
    assert data.tags is None
    assert data.targets["it"].tags is None
    assert isinstance(data.targets["de"].tags, TargetTags)
    assert list(data.targets["de"].tags.tag_map) == ["c0"]


NOISY = (
    '<tu tuid="a" changedate="d" creationid="me">'
    '<prop type="STATUS"> Approved </prop><prop type="x-domain">dom</prop><note>n</note>'
    '<note>tc</note><prop type="x-po-translator-comment">tc</prop><prop type="x-custom">v</prop>'
    '<tuv xml:lang="en-US"><seg>s</seg></tuv></tu>'
)
PO_COMMENT = Comment(context="tc", extensions={"po_comment_kind": "translator"})


@pytest.mark.parametrize(
    ("mode", "status", "meta", "comments", "extensions"),
    [
        pytest.param(
            FULL,
            TranslationStatus.APPROVED,
            Meta(updated="d"),
            # The note of the same text gives way to the PO comment, which goes last.
            [Comment(context="n", timestamp="d", origin=Origin(creator_id="me")), PO_COMMENT],
            {
                "domain": "dom",
                "property.x_po_translator_comment": "tc",
                "property.x_custom": "v",
                "tmx_props": '[["x-po-translator-comment","tc"],["x-custom","v"]]',
                "unit_id": "a",
            },
            id="full",
        ),
        pytest.param(
            TEXT_STATUS,
            TranslationStatus.APPROVED,
            Meta(),
            [PO_COMMENT],
            {"unit_id": "a"},
            id="text-status",
        ),
        pytest.param(
            TEXT, TranslationStatus.UNKNOWN, Meta(), [PO_COMMENT], {"unit_id": "a"}, id="text"
        ),
    ],
)
def test_modes(
    mode: TmxParseMode,
    status: TranslationStatus,
    meta: Meta,
    comments: list[Comment],
    extensions: dict[str, str],
) -> None:
    _, data = element(extractor(mode=mode), NOISY)
    assert data.status is status
    assert data.meta == meta
    assert list(data.extensions.items()) == list(extensions.items())
    assert data.comments == comments


def test_full_mode_without_metadata_parses_no_props() -> None:
    _, data = element(extractor(), tu("a", ("en-US", "s")))
    assert (data.meta, data.comments, data.previous_context, data.next_context) == (
        Meta(),
        [],
        None,
        None,
    )


def test_full_mode_contexts_and_meta() -> None:
    xml = (
        '<tu tuid="a" usagecount="2"><prop type="x-previous-id">p</prop>'
        '<prop type="x-next-source">n</prop><tuv xml:lang="en-US"><seg>s</seg></tuv></tu>'
    )
    _, data = element(extractor(), xml)
    assert (data.previous_context.unit_id, data.next_context.source) == ("p", "n")  # type: ignore[union-attr]
    assert data.meta == Meta(usage_count=2, extensions={"usage_count_raw": "2"})


@pytest.mark.parametrize("mode", list(TmxParseMode))
def test_fuzzy_flag_makes_a_draft_in_every_mode(mode: TmxParseMode) -> None:
    xml = (
        '<tu tuid="a"><prop type="x-status">approved</prop>'
        '<prop type="x-po-flags">c-format, fuzzy</prop><tuv xml:lang="en-US"><seg>s</seg></tuv>'
        '<tuv xml:lang="de"><seg>t</seg></tuv><tuv xml:lang="fr"><seg>u</seg></tuv></tu>'
    )
    _, data = element(extractor(mode=mode), xml)
    assert data.status is TranslationStatus.DRAFT
    # Each translation is a draft as well: the PO writer reads the target's status.
    assert {locale: target.status for locale, target in data.targets.items()} == {
        "de": TranslationStatus.DRAFT,
        "fr": TranslationStatus.DRAFT,
    }
    assert data.extensions["flags"] == "c-format, fuzzy"


def test_domain_replaces_the_unit_domain_and_comes_last() -> None:
    xml = (
        '<tu tuid="a"><prop type="x-domain">own</prop><prop type="x-po-msgid">m</prop>'
        '<prop type="x-a">1</prop><tuv xml:lang="en-US"><seg>s</seg></tuv></tu>'
    )
    _, data = element(extractor(domain="given"), xml)
    assert list(data.extensions.items()) == [
        ("domain", "given"),
        ("property.x_po_msgid", "m"),
        ("property.x_a", "1"),
        ("tmx_props", '[["x-po-msgid","m"],["x-a","1"]]'),
        ("unit_id", "a"),
        ("po_msgid", "m"),
    ]
    _, data = element(extractor(domain="given"), tu("b", ("en-US", "s")))
    assert list(data.extensions.items()) == [("unit_id", "b"), ("domain", "given")]


def test_source_and_target_locale_tests() -> None:
    x = extractor("fr-FR")
    assert [x._is_source_locale(c) for c in ("", "en-US", "en", "en-GB")] == [
        False,
        True,
        False,
        False,
    ]
    assert [x._is_requested_target_locale(c) for c in ("", "fr-FR", "fr")] == [False, True, False]
    # Without settled locales, the base languages of the given codes decide.
    loose = TmxExtractor("unused.tmx", "en", "fr")
    assert [loose._is_source_locale(c) for c in ("en-GB", "", "de")] == [True, False, False]
    assert [loose._is_requested_target_locale(c) for c in ("fr-CA", "")] == [True, False]


def test_register_target_locale() -> None:
    x = TmxExtractor("unused.tmx")
    x._register_target_locale("de-DE")
    x._register_target_locale("de-DE")
    assert (x.target_locales, x.target_locale, x.target_language) == (("de-DE",), "de-DE", "de")
    x._register_target_locale("fr-FR")
    x._register_target_locale("fr-CA")
    assert x.target_locales == ("de-DE", "fr-FR", "fr-CA")
    assert x.target_languages == ("de", "fr", "fr")
    assert (x.target_locale, x.target_language) == (None, None)


@pytest.mark.parametrize(
    ("attrs", "has"),
    [
        ("", False),
        (' tuid="a" srclang="en" datatype="x"', False),
        (' changedate=""', True),
        (' usagecount="1"', True),
        (' creationid="x"', True),
    ],
)
def test_metadata_attributes(attrs: str, has: bool) -> None:
    assert extractor()._has_metadata_attrs(tree(f"<tu{attrs}/>")) is has


def test_generated_ids_count_per_extractor() -> None:
    x = extractor()
    assert [x._next_generated_unit_id() for _ in range(3)] == ["auto_0", "auto_1", "auto_2"]
    assert extractor()._next_generated_unit_id() == "auto_0"


def test_construction_opens_nothing_and_checks_the_mode() -> None:
    x = TmxExtractor("/no/such/dir/file.tmx")
    assert (x._native_reader, x.mode, x.namespace) == (
        None,
        FULL,
        "{http://www.w3.org/XML/1998/namespace}",
    )
    x.close()
    with pytest.raises(TypeError):
        TmxExtractor("a.tmx", mode="full")  # type: ignore[arg-type]
