"""The native and the Python decoding of complex TMX and XLIFF units give the same units.

Each file is read twice, ``complex_units="native"`` and ``"python"``; the units (by
``repr``), the extractor metadata after the read and the error that ends it must match.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.xliff.extraction import XliffExtractor
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.interchange._random_docs import (
    random_plural_xliff,
    random_tmx,
    random_xliff,
    random_xliff2,
)
from tests.public_samples import PUBLIC_SAMPLES

_ROOT = Path(__file__).resolve().parents[1]
_PUBLIC = PUBLIC_SAMPLES
_SUFFIXES = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff"}

_METADATA = (
    "source_locale",
    "target_locale",
    "target_locales",
    "export_origin",
    "export_timestamp",
    "extensions",
)

_RAW = {"runtime_placeholders": False, "inline_placeholders": False}
# Projected as by default, with chosen syntaxes, inline placeholders only, and with a
# syntax the engine does not know (the error comes at the same unit on both paths).
_PROJECTIONS = (
    {},
    {"placeholder_syntaxes": ["python-brace", "c-printf"]},
    {"runtime_placeholders": False},
    {"placeholder_syntaxes": ["no-such-syntax"]},
    # Tags rendered after the projection, in the file's own syntax and in others; a code
    # HTML cannot show is an error at the same unit on both paths, or a placeholder.
    {"include_tags": True},
    {"include_tags": True, "tag_syntax": TagSyntax.HTML, "placeholder_syntaxes": ["c-printf"]},
    {"include_tags": True, "tag_syntax": TagSyntax.HTML,
     "unsupported_tags": UnsupportedTagPolicy.PLACEHOLDER},
    {"include_tags": True, "tag_syntax": TagSyntax.XLIFF_20, "runtime_placeholders": False},
)


def _corpus() -> list[Path]:
    files = sorted(p for p in _ROOT.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if _PUBLIC.is_dir():
        files += sorted(p for p in _PUBLIC.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


def _read(extractor: Any, options: dict[str, Any]) -> tuple[list[str], tuple[Any, ...], Any]:
    units: list[str] = []
    error = None
    try:
        for key, data in extractor.extract(**options):
            units.append(repr((key, data)))
    except Exception as exc:  # the error is part of what is compared
        error = (type(exc), str(exc))
    finally:
        extractor.close()
    metadata = tuple(repr(getattr(extractor, name)) for name in _METADATA)
    version = getattr(extractor, "version", None)
    return units, (*metadata, version), error


def _assert_same(make: Any, options: dict[str, Any]) -> None:
    native = _read(make("native"), options)
    python = _read(make("python"), options)
    assert native[2] == python[2]
    assert len(native[0]) == len(python[0])
    for a, b in zip(native[0], python[0], strict=True):
        assert a == b
    assert native[1] == python[1]


def _tmx_targets(path: str) -> list[str | None]:
    extractor = TmxExtractor(path, complex_units="python")
    try:
        for _ in extractor.extract(**_RAW):
            pass
    except Exception:
        pass
    finally:
        extractor.close()
    return [None, *extractor.target_locales[:1], "xx"]


def _check_tmx(path: str) -> None:
    for target in _tmx_targets(path):
        for mode in (TmxParseMode.FULL, TmxParseMode.TEXT_WITH_STATUS, TmxParseMode.TEXT):
            projections = _PROJECTIONS if mode is TmxParseMode.FULL else _PROJECTIONS[:1]
            for options in (_RAW, *projections):
                _assert_same(
                    lambda complex_units, target=target, mode=mode: TmxExtractor(
                        path, None, target, "dom" if target else None, mode=mode,
                        complex_units=complex_units,
                    ),
                    options,
                )


def _check_xliff(path: str) -> None:
    for options in (_RAW, *_PROJECTIONS):
        _assert_same(lambda complex_units: XliffExtractor(path, complex_units=complex_units), options)


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_files_read_alike(path: Path) -> None:
    if _SUFFIXES[path.suffix.lower()] == "tmx":
        _check_tmx(str(path))
    else:
        _check_xliff(str(path))


@pytest.mark.parametrize("seed", range(12))
def test_random_tmx_reads_alike(tmp_path: Path, seed: int) -> None:
    path = tmp_path / "doc.tmx"
    path.write_text(random_tmx(seed), encoding="utf-8")
    _check_tmx(str(path))


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("generate", [random_xliff, random_xliff2])
def test_random_xliff_reads_alike(tmp_path: Path, seed: int, generate: Any) -> None:
    path = tmp_path / "doc.xlf"
    path.write_text(generate(seed), encoding="utf-8")
    _check_xliff(str(path))


@pytest.mark.parametrize(
    ("generate", "make"),
    [(random_tmx, TmxExtractor), (random_xliff, XliffExtractor), (random_xliff2, XliffExtractor)],
)
def test_documents_of_many_batches_read_alike(tmp_path: Path, generate: Any, make: Any) -> None:
    # Plain and complex units over several batches, each read into the storage of the one
    # before, and complex units decoded one after another in one thread's fragment tree.
    path = tmp_path / "doc.xml"
    path.write_text(generate(7, units=900), encoding="utf-8")
    for options in (_RAW, {}):
        _assert_same(lambda complex_units: make(str(path), complex_units=complex_units), options)


@pytest.mark.parametrize("seed", range(4))
def test_random_plural_xliff_reads_alike(tmp_path: Path, seed: int) -> None:
    path = tmp_path / "plural.xlf"
    path.write_text(random_plural_xliff(seed), encoding="utf-8")
    _check_xliff(str(path))


@pytest.mark.parametrize(
    ("name", "body"),
    [
        # The error of a broken unit comes after the units before it, on both paths.
        ("broken.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>ok</seg></tuv></tu><tu tuid="b"><note>x</tu>'),
        # Nesting past the host parser's depth: the same error on both paths.
        ("deep.tmx", '<tu tuid="d"><tuv xml:lang="en"><seg>' + "<hi>" * 300 + "x" + "</hi>" * 300 + "</seg></tuv></tu>"),
        # "]]>" in the character data of a complex unit is not well-formed: an error on both paths.
        ("close-seg.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>a]]>b<ph>p</ph></seg></tuv></tu>'),
        ("close-bpt.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg><bpt i="1">]]></bpt></seg></tuv></tu>'),
        ("close-note.tmx", '<tu tuid="a"><note>x]]>y</note><tuv xml:lang="en"><seg>a</seg></tuv></tu>'),
        # What XML refuses in comments and names outside ASCII: an error on both paths;
        # name characters outside ASCII read on both.
        ("comment-hyphens.tmx", '<tu tuid="a"><!-- a -- b --><tuv xml:lang="en"><seg>a<ph>p</ph></seg></tuv></tu>'),
        ("comment-dash-end.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>a<ph>p<!-- c ---></ph></seg></tuv></tu>'),
        ("comment-control.tmx", '<tu tuid="a"><!-- a \x01 b --><tuv xml:lang="en"><seg>a<ph>p</ph></seg></tuv></tu>'),
        ("attribute-private-use.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>a<ph x="1" t\ue000="v">p</ph></seg></tuv></tu>'),
        ("element-times.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>a<ph>p<q\u00d7/></ph></seg></tuv></tu>'),
        ("attribute-combining-first.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>a<ph \u0300x="1">p</ph></seg></tuv></tu>'),
        ("names-outside-ascii.tmx", '<tu tuid="a"><tuv xml:lang="en"><seg>a<ph t\u00e9\u00b7\u0300="v" \u4f1b\U00010000="w">p<\u00e9l\u203f/></ph></seg></tuv></tu>'),
        # Markup inside codes, several tuvs of one language, unknown elements, odd attributes.
        (
            "codes.tmx",
            '<tu tuid="a"><tuv xml:lang="en"><seg><?pi x?>a<bpt i="1"><![CDATA[<b>]]><!--c--></bpt>'
            '<ph x="&amp;&#10;\t&#x1F600;">&lt;x <sub>s<bpt i="2">b<sub>deep</sub></bpt></sub>&gt;</ph>'
            '<foo>f</foo>\r\n&#13;😀</seg></tuv><tuv xml:lang="de"><seg>  </seg></tuv>'
            '<tuv xml:lang="de"><seg>d<ph/></seg></tuv><tuv xml:lang="de-AT"><seg/></tuv></tu>'
            '<tu tuid="a"><bar/><note>dup</note><tuv xml:lang="en"><seg>two</seg><seg>segs</seg></tuv></tu>',
        ),
        # Codes of another vocabulary: prefixed names read by their local name, one prefix,
        # two prefixes, one namespace under two prefixes, a prefix bound again.
        (
            "prefixed.tmx",
            '<tu tuid="a" xmlns:q="urn:q"><tuv xml:lang="en"><seg>a<q:ph x="1">p</q:ph>'
            '<q:hi q:t="b">h<bpt i="2" q:k="&lt;">b</bpt></q:hi><q:zz/></seg></tuv></tu>'
            '<tu tuid="b" xmlns:q="urn:q" xmlns:r="urn:r"><tuv xml:lang="en"><seg>'
            '<ph q:k="1" r:k="2">p</ph></seg></tuv></tu>'
            '<tu tuid="c" xmlns:q="urn:q" xmlns:s="urn:q"><tuv xml:lang="en"><seg><ph q:k="1"/>'
            '</seg></tuv></tu>'
            '<tu tuid="d" xmlns:q="urn:q"><tuv xml:lang="en"><seg xmlns:q="urn:n">'
            '<ph q:k="1"/></seg></tuv></tu>',
        ),
        # Markup of another vocabulary in a segment and a plural group.
        (
            "foreign.tmx",
            '<tu tuid="a" xmlns:q="urn:q"><tuv xml:lang="en"><seg>a<ph q:k="v">p</ph></seg></tuv></tu>'
            '<tu tuid="p[0]"><prop type="x-po-plural-index">0</prop><tuv xml:lang="en"><seg>one</seg></tuv></tu>'
            '<tu tuid="p[1]"><prop type="x-po-plural-index">1</prop><prop type="x-po-msgid-plural">n</prop>'
            '<tuv xml:lang="en"><seg>many</seg></tuv></tu>',
        ),
        # Plural forms: msgid from the group's first form, the group key from the entry
        # index or the tuid, a form before the first, a form without tuid, fuzzy flags.
        (
            "plural.tmx",
            '<tu tuid="e[1]"><prop type="x-po-entry-index">7</prop><prop type="x-po-plural-index">1'
            '</prop><prop type="x-po-msgid-plural">ps %s</prop><note>n</note><tuv xml:lang="en">'
            '<seg>%s s</seg></tuv></tu>'
            '<tu tuid="e[0]"><prop type="x-po-entry-index">7</prop><prop type="x-po-msgid">m %s'
            '</prop><prop type="x-po-plural-index">0</prop><prop type="x-po-flags">fuzzy, c-format'
            '</prop><tuv xml:lang="en"><seg>%s<ph>x</ph></seg></tuv><tuv xml:lang="de"><seg>d %s'
            '</seg></tuv></tu>'
            '<tu tuid="e[2]"><prop type="x-po-entry-index">7</prop><prop type="x-po-plural-index">2'
            '</prop><prop type="x-po-msgid-plural">late</prop><tuv xml:lang="en"><seg>%d</seg></tuv></tu>'
            '<tu tuid="k"><prop type="x-po-msgid-plural"></prop><prop type="x-po-plural-index"></prop>'
            '<note>n</note><tuv xml:lang="en"><seg>k</seg></tuv></tu>'
            '<tu><prop type="x-po-plural-index">1</prop><note>n</note><tuv xml:lang="en"><seg>g</seg>'
            '</tuv></tu>',
        ),
    ],
)
def test_tmx_edge_documents(tmp_path: Path, name: str, body: str) -> None:
    path = tmp_path / name
    path.write_text(
        '<tmx version="1.4"><header srclang="en" creationtool="t" creationtoolversion="1"/>'
        f"<body>{body}</body></tmx>",
        encoding="utf-8",
    )
    _check_tmx(str(path))


@pytest.mark.parametrize("header", ["<header/>", '<header srclang="*all*"/>'])
def test_tmx_source_learnt_from_the_units(tmp_path: Path, header: str) -> None:
    # Without a source in the header the first tuv names it; complex units select their
    # source by it, and a unit's own srclang is read against it.
    body = (
        '<tu tuid="a"><note>n</note><tuv xml:lang="fr"><seg>F<ph/></seg></tuv>'
        '<tuv xml:lang="en"><seg>E</seg></tuv></tu>'
        '<tu tuid="b"><tuv xml:lang="fr-FR"><seg>plain</seg></tuv></tu>'
        '<tu srclang="en"><prop type="x-status">final</prop><tuv xml:lang="en"><seg>S</seg></tuv>'
        '<tuv xml:lang="fr"><seg>T</seg></tuv></tu>'
    )
    path = tmp_path / "learnt.tmx"
    path.write_text(f'<tmx version="1.4">{header}<body>{body}</body></tmx>', encoding="utf-8")
    _check_tmx(str(path))
    for source in ("en", "fr"):
        _assert_same(
            lambda complex_units, source=source: TmxExtractor(
                str(path), source, complex_units=complex_units
            ),
            _RAW,
        )


@pytest.mark.parametrize(
    "body",
    [
        # Markup inside codes and sources, attributes in the xml namespace, odd attribute values.
        '<trans-unit id="a&#9;b" resname="&lt;&#x1F600;"><source><?pi x?>a<ph id="1"><![CDATA[<br/>]]>'
        '</ph><g id="2" xml:space="preserve">x<!--c-->y</g><x id="3" ctype="a&amp;b&#10;c"/>'
        '<ph id="4">&lt;a t="<sub>s<x id="5"/></sub>"&gt;</ph>\r\n😀</source>'
        '<target xml:lang="de">t<g id="2" xml:lang="de"/></target><target>second</target>'
        '<foo>unknown</foo><note>n<![CDATA[c]]>&amp;</note></trans-unit>',
        # Empty and whitespace-only sources and targets, duplicate ids.
        '<trans-unit id="u"><source/><target/><note>n</note></trans-unit>'
        '<trans-unit id="u"><source>   </source><target> </target><note>m</note></trans-unit>'
        '<trans-unit id="u"><source>a<x id="1"/></source></trans-unit>',
        # "]]>" in the character data of a complex unit.
        '<trans-unit id="a"><source>ok<x id="1"/></source></trans-unit>'
        '<trans-unit id="b"><source>a]]>b<x id="1"/></source></trans-unit>',
        # Alternatives kept in canonical form: namespaces, attribute order and escapes,
        # comments, processing instructions, empty elements, text escapes.
        '<trans-unit id="alt" xmlns:q="urn:q" q:k="v"><source>s</source><target>t</target>'
        '<q:meta q:z="1" a="2"><q:inner/></q:meta>'
        '<alt-trans z="&#9;&#10;&#13;" a="&quot;&lt;&gt;&amp;" q:b="x" xml:lang="de" match-quality="9">'
        '<!-- c\r\nd --><?proc  data  here ?><?bare?><source>a&amp;b&lt;c&gt;&#13;\r\n</source>'
        '<target/><q:x xmlns:r="urn:r" r:y="1"><r:z xmlns="urn:d"><w/></r:z></q:x>'
        '<note xmlns="urn:oasis:names:tc:xliff:document:1.2">n</note></alt-trans>\n  '
        '<alt-trans><source><![CDATA[<b>]]></source></alt-trans></trans-unit>',
        # Segments with markup of another vocabulary (one prefix, two, one namespace under two
        # prefixes, a prefix bound again inside); groups and notes with foreign attributes.
        '<group id="g" xmlns:q="urn:q" q:a="1"><note q:n="2">gn</note>'
        '<trans-unit id="f"><source>a<q:b>b</q:b></source><q:note>not a note</q:note></trans-unit>'
        '<trans-unit id="h"><source>a<x id="1" q:k="v"/></source><note q:w="1">n</note></trans-unit>'
        '<trans-unit id="i"><source>a<q:e/><mrk mtype="x" xml:lang="de" q:k="1">m<q:c id="7">c'
        '</q:c></mrk><ph id="2" q:k="&amp;">p</ph></source><target>t<q:e q:z=""/></target>'
        '</trans-unit>'
        '<trans-unit id="j" xmlns:r="urn:r"><source>a<ph id="1" q:k="v" r:z="w">p</ph></source>'
        '</trans-unit>'
        '<trans-unit id="k" xmlns:s="urn:q"><source>a<x id="1" q:k="v"/></source></trans-unit>'
        '<trans-unit id="l"><source xmlns:q="urn:other">a<q:x id="1" q:k="v"/></source></trans-unit>'
        '</group>',
        # Gettext plural forms: in a plural group, by a numbered id, without msgid data (the
        # source and the group's first form give it), the first form completed in place,
        # a form before its group's first, placeholders to project.
        '<group id="pg" restype="x-gettext-plurals"><trans-unit id="pg[0]"><source>one %d</source>'
        '<target>ein %d</target><note>n</note></trans-unit><trans-unit id="pg[1]"><source>many %d'
        '<x id="1"/></source><target>viele %d</target></trans-unit></group>'
        '<group restype="x-gettext-plurals"><trans-unit><source>a<g id="1">b</g><!--c-->c</source>'
        '</trans-unit><trans-unit id="q[1]"><source>as</source></trans-unit></group>'
        '<trans-unit id="n[2]"><source>two {x}</source><context-group><context context-type='
        '"x-po-msgid">m</context></context-group><note>k</note></trans-unit>'
        '<trans-unit id="n[0]"><source>zero</source><context-group><context context-type='
        '"x-po-msgid-plural">zp</context></context-group><note>k</note></trans-unit>'
        '<trans-unit id="n[1]"><source>one</source><note>k</note></trans-unit>'
        '<trans-unit id="z[x]"><source>not numbered</source><note>k</note></trans-unit>',
        # The notes of a plural group are its first form's extracted comments.
        '<group id="gn" restype="x-gettext-plurals"><note> group note </note><note/>'
        '<note>a<!--c-->b</note><note>  </note><trans-unit id="gn[0]"><source>one</source>'
        '<note>own</note></trans-unit><trans-unit id="gn[1]"><source>many</source><note>m</note>'
        '</trans-unit></group>',
        # The context groups of a plural group: autocomments go to its first form; empty,
        # nested, prefixed and late ones, comments inside, other context types.
        '<group id="gc" restype="x-gettext-plurals"><context-group name="po-entry">'
        '<context context-type="x-po-autocomment"> auto &amp; more </context><context '
        'context-type="x-po-autocomment"/><context context-type="x-po-autocomment">  </context>'
        '<!--c--><context context-type="x-po-references">a.c:1</context><context '
        'context-type="x-po-autocomment">a<!--c-->b<sub>s</sub></context><note>in group</note>'
        '<other><context context-type="x-po-autocomment">deep</context></other></context-group>'
        '<context-group/><context-group><context>untyped</context></context-group>'
        '<x:context-group xmlns:x="urn:oasis:names:tc:xliff:document:1.2"><x:context '
        'context-type="x-po-autocomment">prefixed</x:context></x:context-group><note>gn</note>'
        '<trans-unit id="gc[0]"><source>one</source></trans-unit><trans-unit id="gc[1]">'
        '<source>many</source></trans-unit><context-group><context context-type='
        '"x-po-autocomment">late</context></context-group></group>'
        '<group id="gd" restype="x-gettext-plurals"><context-group><context context-type='
        '"x-po-autocomment">d</context></context-group><trans-unit id="gd[1]"><source>s</source>'
        '</trans-unit><trans-unit id="gd"><source>no index</source></trans-unit></group>'
        '<group id="ge"><context-group><context context-type="x-po-autocomment">e</context>'
        '</context-group><trans-unit id="ge[0]"><source>not plural</source></trans-unit></group>',
        # Segmented sources: with codes, prefixed, without a target, two of them.
        '<trans-unit id="s"><source>A. <g id="1">B</g></source><seg-source><mrk mtype="seg" '
        'mid="1">A.</mrk> <mrk mtype="seg" mid="2"><g id="1">B</g></mrk><!--c--></seg-source>'
        '<target><mrk mtype="seg" mid="1">C.</mrk></target><note> n\t</note><note>\n</note>'
        "</trans-unit>"
        '<trans-unit id="t" xmlns:x="urn:oasis:names:tc:xliff:document:1.2"><source>E</source>'
        '<x:seg-source><x:mrk mtype="seg" mid="0">E</x:mrk></x:seg-source><seg-source/>'
        "</trans-unit>",
        # Group notes with white space around their text.
        '<group id="w"><note> spaced\t</note><note>\n</note><trans-unit id="w1"><source>s'
        "</source></trans-unit></group>",
        # An unbound prefix is an error at that unit on both paths.
        '<trans-unit id="a"><source>ok<x id="1"/></source></trans-unit>'
        '<trans-unit id="b"><source>s</source><u:x/></trans-unit>',
        # Namespace names that are relative or not URIs at all, in alternatives and units.
        '<trans-unit id="r" xmlns:x="someNamespace" xmlns:q="urn:q"><source>One.</source>'
        '<alt-trans x:attr="v" q:b="1" a="2"><source>The one.</source><x:e x:k="1">&amp;</x:e>'
        '<!-- c --><target>La une.</target></alt-trans></trans-unit>'
        '<trans-unit id="g" xmlns:tos="GMAPS: https://example.com/x"><source>a<x id="1"/></source>'
        '<alt-trans><source>b</source></alt-trans><note>City</note></trans-unit>',
    ],
)
def test_xliff_edge_documents(tmp_path: Path, body: str) -> None:
    path = tmp_path / "edge.xlf"
    path.write_text(
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file '
        'source-language="en" target-language="de" datatype="plaintext" original="o"><body>'
        f"{body}</body></file></xliff>",
        encoding="utf-8",
    )
    _check_xliff(str(path))


_EXTRACTED = {"po_comment_kind": "extracted"}


@pytest.mark.parametrize("complex_units", ["native", "python"])
@pytest.mark.parametrize(
    ("group_data", "comments"),
    [
        ("<note> first </note><note>second</note>", [("first", _EXTRACTED), ("second", _EXTRACTED)]),
        # As tools that make XLIFF from PO write a plural entry's comments and references.
        (
            '<context-group name="po-reference" purpose="location"><context context-type='
            '"sourcefile">a.c</context><context context-type="linenumber">7</context>'
            '</context-group><context-group name="po-entry" purpose="information"><context '
            'context-type="x-po-autocomment"> first </context><context context-type='
            '"x-po-trancomment">kept out</context></context-group><note>second</note>',
            [("first", _EXTRACTED), ("second", _EXTRACTED)],
        ),
    ],
    ids=["notes", "context-groups"],
)
def test_plural_group_data_reaches_its_first_form(
    tmp_path: Path, complex_units: str, group_data: str, comments: list[tuple[str, Any]]
) -> None:
    # Forms that are plain otherwise: the group's data is not dropped with them.
    path = tmp_path / "group-data.xlf"
    path.write_text(
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file '
        'source-language="en" target-language="de" datatype="po" original="o"><body>'
        f'<group id="g" restype="x-gettext-plurals">{group_data}'
        '<trans-unit id="g[0]"><source>one</source><target>eins</target></trans-unit>'
        '<trans-unit id="g[1]"><source>many</source></trans-unit></group>'
        "</body></file></xliff>",
        encoding="utf-8",
    )
    extractor = XliffExtractor(str(path), complex_units=complex_units)
    units = dict(extractor.extract(**_RAW))
    extractor.close()
    assert [(c.context, c.extensions) for c in units["g[0]"].comments] == comments
    assert units["g[1]"].comments == []
    assert units["g[1]"].extensions["po_msgid"] == "one"
    _check_xliff(str(path))


def test_xliff2_files_and_notes(tmp_path: Path) -> None:
    path = tmp_path / "two.xlf"
    path.write_text(
        '<xliff version="2.1" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" '
        'trgLang="de"><file id="f1"><notes><note>file note</note></notes>'
        '<group id="g"><unit id="u1"><notes><note appliesTo="target">n</note></notes>'
        '<segment id="s1" state="reviewed"><source>a<cp hex="1F"/>b<sc id="1"/>c</source>'
        '<target xml:space="preserve">x<ec startRef="1"/></target></segment>'
        '<segment><source>second</source></segment></unit></group></file>'
        '<file id="f2"><unit id="u2"><segment><source><pc id="p" type="fmt:bold">bold</pc>'
        "</source></segment></unit></file></xliff>",
        encoding="utf-8",
    )
    _check_xliff(str(path))


# Catalogues with plural forms (two, three and six forms), written as TMX and XLIFF.
_PO_FIXTURES = ("django-humanize/de", "django-humanize/ru", "django-humanize/ar")


@pytest.fixture(scope="module")
def converted_po(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    import movra.parse

    out = tmp_path_factory.mktemp("from-po")
    written = {}
    for name in _PO_FIXTURES:
        doc = movra.parse.po(str(_ROOT / "po" / "fixtures" / name / "django.po"), progress=False)
        stem = name.replace("/", "-")
        for suffix, export in ((".tmx", doc.export.tmx), (".xlf", doc.export.xliff)):
            path = out / (stem + suffix)
            export(str(path))
            written[stem + suffix] = path
    return written


_CONVERTED = [name.replace("/", "-") + s for name in _PO_FIXTURES for s in (".tmx", ".xlf")]


@pytest.mark.parametrize("name", _CONVERTED)
def test_files_from_po_read_alike(converted_po: dict[str, Path], name: str) -> None:
    path = converted_po[name]
    if path.suffix == ".tmx":
        _check_tmx(str(path))
    else:
        _check_xliff(str(path))


@pytest.mark.parametrize("name", _CONVERTED)
def test_files_from_po_need_no_fragment_parse(
    converted_po: dict[str, Path], name: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    _read_without_fragment_parse(converted_po[name], monkeypatch)


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_files_need_no_fragment_parse(path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    _read_without_fragment_parse(path, monkeypatch)


def _read_without_fragment_parse(path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # Every unit of the file is decoded by the reader: none is parsed again here.
    tmx = _SUFFIXES[path.suffix.lower()] == "tmx"
    make = TmxExtractor if tmx else XliffExtractor
    parse = make._native_record

    def host_parse(self: Any, record: Any) -> Any:
        assert not record[0], f"unit {record[1]!r} left to the fragment parse"
        return parse(self, record)

    monkeypatch.setattr(make, "_native_record", host_parse)
    for options in (_RAW, {}):
        extractor = make(str(path))
        try:
            for _ in extractor.extract(**options):
                pass
        finally:
            extractor.close()


@pytest.mark.parametrize("make", [TmxExtractor, XliffExtractor])
@pytest.mark.parametrize("value", ["Native", "", None, 1])
def test_complex_units_value_is_checked(make: Any, value: Any) -> None:
    with pytest.raises(ValueError, match="^complex_units must be 'native' or 'python'$"):
        make("file.tmx", complex_units=value)
