"""Complex XLIFF units parsed from element trees: states, keys, targets, notes, extensions."""

from __future__ import annotations

from typing import Any

import pytest

from movra.data.structure import Comment, TargetTags, TextPart, TranslationStatus
from movra.parsers.xliff.extraction import XliffExtractor, XliffFileContext
from tests.xliff._files import XLIFF12_NS, XLIFF20_NS, tree

S = TranslationStatus


def extractor() -> XliffExtractor:
    return XliffExtractor("unused.xlf")


def context(
    target_locale: str | None = "de", index: int = 0, data_type: str = ""
) -> XliffFileContext:
    return XliffFileContext(
        index=index,
        original="a.po",
        source_locale="en",
        target_locale=target_locale,
        data_type=data_type,
    )


def unit12(inner: str, attrs: str = 'id="u"') -> Any:
    return tree(f'<trans-unit xmlns="{XLIFF12_NS}" {attrs}>{inner}</trans-unit>')


def segment20(segment: str, unit_attrs: str | None = 'id="u1"', notes: str = "") -> Any:
    """The segment element, inside a unit when ``unit_attrs`` is given."""
    if unit_attrs is None:
        return tree(f'<file xmlns="{XLIFF20_NS}">{segment}</file>')[0]
    return tree(f'<unit xmlns="{XLIFF20_NS}" {unit_attrs}>{notes}{segment}</unit>').find(
        "{*}segment"
    )


def note(text: str, kind: str) -> Comment:
    return Comment(context=text, extensions={"po_comment_kind": kind})


@pytest.mark.parametrize(
    ("target", "status"),
    [
        pytest.param(None, S.NEW, id="no-target"),
        pytest.param("<target>t</target>", S.UNKNOWN, id="no-state"),
        pytest.param('<target state="SiGnEd-OfF">t</target>', S.APPROVED, id="signed-off-case"),
        pytest.param('<target state="final">t</target>', S.APPROVED, id="final"),
        pytest.param('<target state="needs-review-l10n">t</target>', S.REVIEWED, id="review-l10n"),
        pytest.param(
            '<target state="needs-review-adaptation">t</target>', S.REVIEWED, id="review-adapt"
        ),
        pytest.param(
            '<target state="needs-review-translation">t</target>', S.REVIEWED, id="review-tr"
        ),
        pytest.param('<target state="needs-translation">t</target>', S.DRAFT, id="needs-tr-text"),
        pytest.param('<target state="Needs-Translation">t</target>', S.DRAFT, id="needs-tr-case"),
        pytest.param('<target state="needs-translation"/>', S.NEW, id="needs-tr-empty"),
        pytest.param('<target state="needs-l10n">t</target>', S.NEW, id="needs-l10n"),
        pytest.param('<target state="needs-adaptation">t</target>', S.NEW, id="needs-adapt"),
        pytest.param('<target state=" final">t</target>', S.UNKNOWN, id="not-trimmed"),
    ],
)
def test_v1_states(target: str | None, status: TranslationStatus) -> None:
    element = unit12(f"<source>s</source>{target or ''}")
    assert extractor()._parse_unit(element, context())[1].status is status


@pytest.mark.parametrize(
    ("attrs", "status"),
    [
        pytest.param("", S.NEW, id="no-state"),
        pytest.param('state=""', S.NEW, id="empty-state"),
        pytest.param('state="REVIEWED"', S.REVIEWED, id="reviewed-capitals"),
        pytest.param('state="final"', S.APPROVED, id="final"),
        pytest.param('state="translated"', S.TRANSLATED, id="translated"),
        pytest.param('state="needs-review-l10n"', S.UNKNOWN, id="outside-table"),
        pytest.param('state=" initial"', S.UNKNOWN, id="not-trimmed"),
    ],
)
def test_v2_states(attrs: str, status: TranslationStatus) -> None:
    element = segment20(f'<segment id="s" {attrs}><source>s</source></segment>')
    assert extractor()._parse_v2_segment(element, context())[1].status is status


@pytest.mark.parametrize(
    ("flags", "status"),
    [
        pytest.param("c-format , fuzzy", S.DRAFT, id="fuzzy"),
        pytest.param("fuzzy", S.DRAFT, id="fuzzy-alone"),
        pytest.param("c-format, Fuzzy", S.TRANSLATED, id="capital"),
        pytest.param("fuzzy-ish", S.TRANSLATED, id="suffix"),
    ],
)
def test_fuzzy_flag_makes_the_unit_and_its_target_draft(
    flags: str, status: TranslationStatus
) -> None:
    element = unit12(
        '<source>s</source><target state="translated">t</target>'
        f'<context-group><context context-type="x-po-flags">{flags}</context></context-group>'
    )
    data = extractor()._parse_unit(element, context())[1]
    assert data.status is status
    assert data.targets["de"].status is status
    assert data.extensions["flags"] == flags


def test_unit_without_id_takes_the_file_index() -> None:
    key, data = extractor()._parse_unit(unit12("<source>s</source>", attrs=""), context(index=2))
    assert key == "2"
    assert data.extensions == {"resource": "a.po", "resource_index": "2", "unit_id": ""}


@pytest.mark.parametrize("parse", ["v1", "v2"])
def test_target_lands_under_the_context_target_locale(parse: str) -> None:
    inner = "<source>s</source><target>t</target>"
    if parse == "v1":
        element, run = unit12(inner), extractor()._parse_unit
    else:
        element, run = segment20(f"<segment>{inner}</segment>"), extractor()._parse_v2_segment
    with_locale = run(element, context("fr"))[1]
    assert (with_locale.target, list(with_locale.targets)) == (None, ["fr"])
    assert (with_locale.targets["fr"].text, with_locale.targets["fr"].tags) == ("t", None)
    without = run(element, context(None))[1]
    assert (without.target, without.targets) == ("t", {})


def test_no_source_and_no_target() -> None:
    data = extractor()._parse_unit(unit12(""), context())[1]
    assert (data.source, data.target, data.targets, data.tags) == ("", None, {}, None)
    assert data.status is S.NEW


def test_tags_of_source_and_target() -> None:
    coded = extractor()._parse_unit(
        unit12('<source>a<x id="1"/>b</source><target>plain</target>'), context()
    )[1]
    assert coded.tags is not None
    assert list(coded.tags.source_tag_map) == ["c0"]
    assert (coded.tags.target_tag_map, coded.tags.target_parts) == ({}, [])
    assert len(coded.tags.source_parts) == 3
    assert coded.targets["de"].tags is None

    # Parts without codes make no Tags, but the target keeps them.
    parts_only = extractor()._parse_unit(
        unit12("<source>s</source><target>a<!-- c -->b</target>"), context()
    )[1]
    assert parts_only.tags is None
    assert parts_only.targets["de"].tags == TargetTags(
        tag_map={}, parts=[TextPart("a"), TextPart("b")]
    )
    assert parts_only.targets["de"].text == "ab"


@pytest.mark.parametrize(
    ("unit_attrs", "segment_attrs", "key", "unit_id", "segment_id"),
    [
        pytest.param('id="u1"', 'id="s2"', "u1:s2", "u1", "s2", id="both"),
        pytest.param('id="u1"', "", "u1", "u1", None, id="no-segment-id"),
        pytest.param("", 'id="s2"', "s2", "", "s2", id="no-unit-id"),
        pytest.param("", "", "3", "", None, id="neither"),
        pytest.param(None, 'id="s2"', "s2", "", "s2", id="no-unit"),
    ],
)
def test_v2_keys(
    unit_attrs: str | None, segment_attrs: str, key: str, unit_id: str, segment_id: str | None
) -> None:
    element = segment20(f"<segment {segment_attrs}><source>s</source></segment>", unit_attrs)
    got_key, data = extractor()._parse_v2_segment(element, context(index=3))
    assert got_key == key
    assert data.extensions["unit_id"] == unit_id
    assert data.extensions.get("segment_id") == segment_id
    assert data.extensions["xliff_version"] == "1.2"
    assert data.plural is None


def test_extensions() -> None:
    element = unit12(
        '<source>s</source><context-group name="po">'
        '<context context-type="x-po-msgctxt">menu</context>'
        '<context context-type="x-po-previous">old 1</context>'
        '<context context-type="x-po-previous">old 2</context>'
        '<context context-type="x-po-flags">first</context>'
        '<context context-type="x-po-flags">c-format</context>'
        '<context context-type="x-po-references"> a.c:1 </context>'
        '<context context-type="x-po-entry-index"/>'
        '<context context-type="sourcefile">x.c</context>'
        "</context-group>",
        attrs='id="u" xml:space="preserve" restype="x-gettext-domain-header"',
    )
    extensions = extractor()._parse_unit(element, context(data_type="po"))[1].extensions
    assert extensions == {
        "resource": "a.po",
        "resource_index": "0",
        "unit_id": "u",
        "data_type": "po",
        "space": "preserve",
        "xliff_restype": "x-gettext-domain-header",
        "po_msgctxt": "menu",
        "po_previous": "old 1\nold 2",
        "flags": "c-format",
        "references": " a.c:1 ",
    }


def test_notes_become_comments() -> None:
    element = unit12(
        '<source>s</source><!-- between --><target>t</target><note from="po-translator"> mine </note>'
        '<note from="developer">dev</note><note/><?pi x?>'
    )
    comments = extractor()._parse_unit(element, context())[1].comments
    developer = Comment("dev", extensions={"po_comment_kind": "extracted", "from": "developer"})
    # The trimmed text is the comment; the note's white space stays for writing it back.
    mine = Comment(
        "mine", extensions={"po_comment_kind": "translator", "xliff_note_text": " mine "}
    )
    assert comments == [mine, developer, note("", "extracted")]


GROUP = (
    '<group xmlns="{ns}" id="g1" restype="{restype}">'
    '<note from="po-translator"> group note </note><note/>'
    '<context-group><!-- c --><context context-type="x-po-autocomment"> auto </context>'
    '<context context-type="x-po-autocomment"/>'
    '<context context-type="sourcefile">x.c</context></context-group>'
    '<trans-unit id="m[0]"><source>apple</source><note>own</note></trans-unit>'
    '<trans-unit id="m[1]"><source>apples</source></trans-unit>'
    '<trans-unit id="m"><source>plain</source></trans-unit>'
    "</group>"
)


@pytest.mark.parametrize(
    ("restype", "unit_id", "expected"),
    [
        pytest.param(
            "x-gettext-plurals",
            "m[0]",
            [note("own", "extracted"), note("group note", "extracted"), note("auto", "extracted")],
            id="first-form",
        ),
        pytest.param("x-gettext-plurals", "m[1]", [], id="later-form"),
        pytest.param("x-gettext-plurals", "m", [], id="no-index"),
        pytest.param("other", "m[0]", [note("own", "extracted")], id="other-group"),
    ],
)
def test_group_entries_go_to_the_first_form(
    restype: str, unit_id: str, expected: list[Comment]
) -> None:
    group = tree(GROUP.format(ns=XLIFF12_NS, restype=restype))
    (element,) = [u for u in group.iterfind("{*}trans-unit") if u.get("id") == unit_id]
    assert extractor()._comments(element) == expected


def test_v2_comments_come_from_the_enclosing_unit() -> None:
    element = segment20(
        "<segment><source>s</source></segment>",
        notes="<note>direct</note><notes><note>listed</note></notes>",
    )
    assert extractor()._parse_v2_segment(element, context())[1].comments == [Comment("direct")]


@pytest.mark.parametrize(
    ("attrs", "document", "expected"),
    [
        pytest.param(
            'original="a.po" id="f" source-language="fr" target-language="it" datatype="po"',
            ("en", "de"),
            ("a.po", "fr", "it", "po"),
            id="own-attributes",
        ),
        pytest.param('original="" id="f"', ("en", "de"), ("f", "en", "de", ""), id="document"),
        pytest.param(
            'source-language="" target-language=""', (None, None), ("", "", None, ""), id="none"
        ),
        pytest.param("", ("", None), ("", "", None, ""), id="empty-source"),
    ],
)
def test_file_context(
    attrs: str, document: tuple[str | None, str | None], expected: tuple[Any, ...]
) -> None:
    reader = extractor()
    reader.source_locale, reader.target_locale = document
    got = reader._file_context(tree(f"<file {attrs}/>"), 4)
    assert got == XliffFileContext(4, *expected)
    assert (got.tool_name, got.tool_version) == (None, None)


def test_set_document_languages() -> None:
    reader = extractor()
    reader._set_document_languages(XliffFileContext(0, "", "en_US", "de-DE", ""))
    assert (reader.source_locale, reader.source_language) == ("en_US", "en")
    assert (reader.target_locale, reader.target_language) == ("de-DE", "de")
    assert (reader.target_locales, reader.target_languages) == (("de-DE",), ("de",))
    reader._set_document_languages(XliffFileContext(1, "", "it", "fr", ""))
    reader._set_document_languages(XliffFileContext(2, "", "", "de-DE", ""))
    reader._set_document_languages(XliffFileContext(3, "", "", "de-AT", ""))
    assert (reader.source_locale, reader.source_language) == ("en_US", "en")
    assert reader.target_locales == ("de-DE", "fr", "de-AT")
    assert reader.target_languages == ("de", "fr", "de")
    assert (reader.target_locale, reader.target_language) == (None, None)


@pytest.mark.parametrize(
    ("locale", "language"),
    [("pt_BR", "pt"), ("DE-de", "de"), ("", ""), ("FR", "fr"), ("zh_Hant-TW", "zh")],
)
def test_base_language(locale: str, language: str) -> None:
    assert extractor()._base_language(locale) == language


@pytest.mark.parametrize(
    ("attrs", "expected"),
    [
        pytest.param(
            'srcLang="en-US" trgLang="de_DE"',
            ("en-US", "en", "de_DE", "de", ("de_DE",), ("de",)),
            id="both",
        ),
        pytest.param('srcLang="" trgLang=""', (None, None, None, None, (), ()), id="empty"),
        pytest.param('srcLang="fr"', ("fr", "fr", None, None, (), ()), id="source-only"),
    ],
)
def test_set_root_languages(attrs: str, expected: tuple[Any, ...]) -> None:
    reader = extractor()
    reader._set_root_languages(tree(f'<xliff xmlns="{XLIFF20_NS}" version="2.0" {attrs}/>'))
    assert (
        reader.source_locale,
        reader.source_language,
        reader.target_locale,
        reader.target_language,
        reader.target_locales,
        reader.target_languages,
    ) == expected
