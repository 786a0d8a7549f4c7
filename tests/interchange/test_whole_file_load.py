"""The whole-file load (``progress=False``) builds the document the streamed read builds.

Each file is read both ways through the public entries; the documents must have the
same ``repr`` (every unit and every document field, in order), or both reads the same
error. Files whose complex units the native decoders take are loaded whole natively.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from movra import parse, stream
from movra._movra_native import materialize_interchange
from movra.parsers.tmx.models import TmxParseMode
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
_RAW = {"runtime_placeholders": False, "inline_placeholders": False}

# Projected as by default, with chosen syntaxes, inline placeholders only, and with a
# syntax the engine does not know (the same error both ways).
_PROJECTIONS = (
    {},
    {"placeholder_syntaxes": ["python-brace", "c-printf"]},
    {"runtime_placeholders": False},
    {"placeholder_syntaxes": ["no-such-syntax"]},
)
_TMX_OPTIONS = (
    *_PROJECTIONS,
    _RAW,
    {"include_tags": True},
    {"mode": TmxParseMode.TEXT_WITH_STATUS, **_RAW},
    {"mode": TmxParseMode.TEXT},
    {"target_language": "de-DE", "domain": "dom", **_RAW},
    {"source_language": "en-US", "target_language": "fr", **_RAW},
)
_XLIFF_OPTIONS = (*_PROJECTIONS, _RAW, {"include_tags": True})


def _corpus() -> list[Path]:
    files = sorted(p for p in _ROOT.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if _PUBLIC.is_dir():
        files += sorted(p for p in _PUBLIC.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


def _load(fmt: str, path: str, progress: bool, options: dict[str, Any]) -> tuple[str, Any]:
    read = parse.tmx if fmt == "tmx" else parse.xliff
    try:
        return repr(read(path, progress=progress, **options)), None
    except Exception as exc:  # the error is part of what is compared
        return "", (type(exc), str(exc))


def _assert_alike(fmt: str, path: str) -> None:
    for options in _TMX_OPTIONS if fmt == "tmx" else _XLIFF_OPTIONS:
        assert _load(fmt, path, False, options) == _load(fmt, path, True, options), options


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_files_load_whole_as_streamed(path: Path) -> None:
    _assert_alike(_SUFFIXES[path.suffix.lower()], str(path))


# Small documents: most of them hold only units the native decoders take, so the
# whole-file load builds them natively.
@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize(
    ("generate", "fmt"), [(random_tmx, "tmx"), (random_xliff, "xliff"), (random_xliff2, "xliff")]
)
def test_random_documents_load_whole_as_streamed(
    tmp_path: Path, seed: int, generate: Any, fmt: str
) -> None:
    path = tmp_path / f"doc.{fmt}"
    path.write_text(generate(seed, units=6), encoding="utf-8")
    _assert_alike(fmt, str(path))


# Plural groups whose forms fall into several batches, keys used again: loaded whole.
@pytest.mark.parametrize("seed", range(6))
def test_plural_documents_load_whole_as_streamed(tmp_path: Path, seed: int) -> None:
    path = tmp_path / "plural.xlf"
    path.write_text(random_plural_xliff(seed), encoding="utf-8")
    assert materialize_interchange(str(path), "xliff") is not None
    _assert_alike("xliff", str(path))


_TMX_HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" '
    'creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" '
    'datatype="plaintext"{extra}>{props}</header><body>{body}</body></tmx>'
)
_XLIFF = (
    '<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2" '
    'xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>'
)


def _xfile(body: str, target: str = "de", original: str = "a.txt") -> str:
    return (
        f'<file original="{original}" datatype="plaintext" source-language="en" '
        f'target-language="{target}"><body>{body}</body></file>'
    )


_TAKEN = {
    "tmx-codes-notes-props-usage": (
        "tmx",
        _TMX_HEADER.format(
            extra="",
            props="<note>header note</note>",
            body='<tu tuid="a" usagecount="3" changedate="20210101T101010Z">'
            '<prop type="x-project">p</prop><note>n</note>'
            '<tuv xml:lang="en"><seg>Hi <ph x="1">&lt;br/&gt;</ph></seg></tuv>'
            '<tuv xml:lang="de"><note>tn</note><prop type="x-Review">ok</prop>'
            '<seg>Hallo <bpt i="1">&lt;b&gt;</bpt>x<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>'
            '<tu><tuv xml:lang="en"><seg>plain</seg></tuv><tuv xml:lang="fr"><seg>simple</seg>'
            "</tuv></tu>",
        ),
    ),
    "tmx-target-locale-learnt-from-a-complex-unit": (
        "tmx",
        _TMX_HEADER.format(
            extra="",
            props="",
            body='<tu tuid="a"><note>n</note><tuv xml:lang="en"><seg>A</seg></tuv>'
            '<tuv xml:lang="de-DE"><seg>B</seg></tuv></tu>'
            '<tu tuid="b"><tuv xml:lang="en"><seg>C</seg></tuv><tuv xml:lang="de-DE"><seg>D'
            "</seg></tuv></tu>",
        ),
    ),
    "tmx-codes-only-target": (
        "tmx",
        _TMX_HEADER.format(
            extra=' tgtlang="de"',
            props="",
            body='<tu tuid="a"><tuv xml:lang="en"><seg>x<ph x="1">&lt;br/&gt;</ph></seg></tuv>'
            '<tuv xml:lang="de"><seg><ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>',
        ),
    ),
    "xliff-states-notes-codes-several-files": (
        "xliff",
        _XLIFF.format(
            files=_xfile(
                '<trans-unit id="u1" resname="r" translate="no"><source>Hi <bpt id="1" '
                'ctype="bold">&lt;b&gt;</bpt>x<ept id="1">&lt;/b&gt;</ept></source>'
                '<target state="signed-off">Hallo <g id="2">y</g></target>'
                '<note from="me" priority="2">n</note></trans-unit>'
                '<group id="g" resname="grp"><trans-unit id="u2" approved="yes"><source>p</source>'
                '<target state="needs-l10n">q</target></trans-unit></group>'
            )
            + _xfile(
                '<trans-unit id="u3"><source>s</source><target>t</target></trans-unit>',
                original="b.txt",
            )
        ),
    ),
    # Forms of a gettext plural group by their "root[index]" ids, in any order, one of
    # them completed from a later batch.
    "xliff-gettext-plural-ids": (
        "xliff",
        _XLIFF.format(
            files=_xfile(
                '<trans-unit id="p[0]"><source>one %d file</source><target>eine</target>'
                "</trans-unit>"
                + "".join(
                    f'<trans-unit id="f{n}"><source>s {n}</source></trans-unit>' for n in range(300)
                )
                + '<trans-unit id="p[1]"><source>%d files</source><target>%d Dateien</target>'
                '</trans-unit><trans-unit id="q[1]"><source>late</source></trans-unit>'
                '<trans-unit id="q[0]"><source>first</source></trans-unit>'
                '<trans-unit id="q[2]"><source>third</source></trans-unit>'
                '<trans-unit id="x]"><source>odd</source></trans-unit>'
                '<trans-unit id="y[a]"><source>odd too</source></trans-unit>'
            )
        ),
    ),
    # A form with an empty source leaves its group's first form open: the next form
    # completes it, by plain ids and in a plural group of decoded units.
    "xliff-gettext-plural-empty-form": (
        "xliff",
        _XLIFF.format(
            files=_xfile(
                '<trans-unit id="p[0]"><source>one</source></trans-unit>'
                '<trans-unit id="p[1]"><source></source></trans-unit>'
                '<trans-unit id="p[2]"><source>many</source></trans-unit>'
                '<group id="g" restype="x-gettext-plurals">'
                '<trans-unit id="g[0]"><source>one</source><note>n</note></trans-unit>'
                '<trans-unit id="g[1]"><source/><note>n</note></trans-unit>'
                '<trans-unit id="g[2]"><source>many</source><note>n</note></trans-unit></group>'
            )
        ),
    ),
    # A group's first form completed from the next batch by a form that a new first
    # form of the same key follows in that batch.
    "xliff-gettext-plural-group-started-again": (
        "xliff",
        _XLIFF.format(
            files=_xfile(
                '<trans-unit id="p[0]"><source>one</source></trans-unit>'
                + "".join(
                    f'<trans-unit id="f{n}"><source>s {n}</source></trans-unit>' for n in range(300)
                )
                + '<trans-unit id="p[1]"><source>many</source></trans-unit>'
                '<group id="p" restype="x-gettext-plurals"><trans-unit><source>again</source>'
                "<note>n</note></trans-unit></group>"
            )
        ),
    ),
    # A first form whose target keeps its written state, completed by the next form.
    "xliff-gettext-plural-first-form-with-a-state": (
        "xliff",
        _XLIFF.format(
            files=_xfile(
                '<trans-unit id="s[0]"><source>one<x id="1"/></source>'
                '<target state="signed-off">t</target></trans-unit>'
                '<trans-unit id="s[1]"><source>many</source></trans-unit>'
            )
        ),
    ),
    "xliff2-notes-and-codes": (
        "xliff",
        '<?xml version="1.0"?><xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" '
        'srcLang="en" trgLang="de"><file id="f1"><notes><note>file note</note></notes><unit id="u1">'
        '<notes><note category="c">n</note></notes><segment><source>Hi <ph id="1"/><pc id="2">b'
        "</pc></source><target>Hallo</target></segment><segment><source>two</source></segment>"
        '</unit><unit id="u2"><segment state="final"><source>plain</source><target>x</target>'
        "</segment></unit></file></xliff>",
    ),
}


@pytest.mark.parametrize(("fmt", "text"), _TAKEN.values(), ids=_TAKEN.keys())
def test_complex_documents_are_taken_whole(tmp_path: Path, fmt: str, text: str) -> None:
    path = tmp_path / f"doc.{fmt}"
    path.write_text(text, encoding="utf-8")
    assert materialize_interchange(str(path), fmt) is not None
    _assert_alike(fmt, str(path))


def test_xliff_from_po_is_taken_whole_with_its_header_data_and_plurals(tmp_path: Path) -> None:
    catalogue = tmp_path / "a.po"
    catalogue.write_text(
        '# Translator comment\nmsgid ""\nmsgstr ""\n"Language: de\\n"\n'
        '"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        '#. extracted\n#: file.c:1\n#, c-format\nmsgctxt "menu"\nmsgid "Open %s"\n'
        'msgstr "Öffnen %s"\n\nmsgid "Plain"\nmsgstr "Einfach"\n\n'
        '#, c-format\nmsgid "one file"\nmsgid_plural "%d files"\n'
        'msgstr[0] "eine Datei"\nmsgstr[1] "%d Dateien"\n',
        encoding="utf-8",
    )
    path = tmp_path / "a.xlf"
    parse.po(str(catalogue), source_locale="en", progress=False).export.xliff(str(path))
    assert materialize_interchange(str(path), "xliff") is not None
    _assert_alike("xliff", str(path))
    whole = parse.xliff(str(path), progress=False)
    assert whole.extensions["po_header_translator_comments"] == "Translator comment"
    assert whole.data["po-0"].extensions["po_msgctxt"] == "menu"
    first = whole.data["po-2[0]"]
    assert (first.plural.variant, first.extensions["po_msgid_plural"]) == ("%d files",) * 2


def _streamed(fmt: str, path: str) -> None:
    items = (stream.tmx if fmt == "tmx" else stream.xliff)(path).items
    try:
        for _ in items:
            pass
    finally:
        items.close()


_MALFORMED = {
    "xliff-mismatched-end-tag": (
        "xliff",
        _XLIFF.format(files=_xfile('<trans-unit id="1"><source>a</sourc></trans-unit>')),
    ),
    "xliff2-broken-attribute": (
        "xliff",
        '<?xml version="1.0" encoding="UTF-8"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" '
        'version="2.0" srcLang="en" trgLang="de"><file id="f"><unit id="u">\n<segment <"1">'
        "<source>a</source></segment></unit></file></xliff>",
    ),
    "xliff-undeclared-prefix-in-a-unit": (
        "xliff",
        _XLIFF.format(files=_xfile('<trans-unit id="1"><source>a<q:x/></source></trans-unit>')),
    ),
    "tmx-mismatched-end-tag": (
        "tmx",
        _TMX_HEADER.format(
            extra="", props="", body='<tu><tuv xml:lang="en"><seg>a</sg></tuv></tu>'
        ),
    ),
}


@pytest.mark.parametrize("name", sorted(_MALFORMED))
def test_malformed_files_are_the_librarys_error_on_every_road(tmp_path: Path, name: str) -> None:
    fmt, text = _MALFORMED[name]
    path = tmp_path / f"bad.{fmt}"
    path.write_text(text, encoding="utf-8")
    read = parse.tmx if fmt == "tmx" else parse.xliff
    roads = {
        "whole": lambda: read(str(path), progress=False),
        "progress": lambda: read(str(path)),
        "streamed": lambda: _streamed(fmt, str(path)),
    }
    for road, call in roads.items():
        with pytest.raises(ValueError) as caught:
            call()
        assert type(caught.value) is ValueError, road
        assert str(caught.value).startswith("invalid XML: "), road
        assert str(caught.value).endswith(f" in {path}"), road
