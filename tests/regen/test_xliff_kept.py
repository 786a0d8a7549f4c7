"""XLIFF 1.2 regeneration keeps what the source file holds, and its states follow the text."""

from __future__ import annotations

from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.parsers.xliff.extraction import _canonical
from movra.types import TranslationStatus
from tests.public_samples import PUBLIC_SAMPLES
from tests.schema_checks import _xliff_schema, assert_valid_xliff

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
SDL_NS = "http://sdl.com/FileTypes/SdlXliff/1.0"


def xliff(units: str, *, head: str = "", outside: str = "") -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff xmlns:sdl="{SDL_NS}" xmlns="{XLIFF_NS}" version="1.2">{outside}'
        '<file original="f" source-language="en" target-language="fr" datatype="plaintext">'
        f"{head}<body>{units}</body></file></xliff>"
    )


def infoset(path) -> bytes:
    root = etree.parse(str(path)).getroot()
    try:
        return etree.tostring(root, method="c14n", with_comments=True)
    except etree.C14NError:
        # A relative namespace URI, which the canonical writer refuses.
        return _canonical(root).encode()


# (case, document): the document is regenerated from itself, nothing changed.
UNCHANGED = [
    (
        "mrk around text and an isolated bx",
        xliff(
            '<trans-unit id="1"><source>S <bx id="2"/>D</source>'
            '<target><mrk mid="0" mtype="x-q">A <bx id="2"/>D</mrk></target></trans-unit>'
        ),
    ),
    (
        "g around bx, g and ex",
        xliff(
            '<trans-unit id="1"><source><g id="1"><bx id="3"/><g id="2">W</g><ex id="3"/></g>'
            '</source><target><g id="1"><bx id="3"/><g id="2">W</g><ex id="3"/></g></target>'
            "</trans-unit>"
        ),
    ),
    (
        "segmented source and target",
        xliff(
            '<trans-unit id="1"><source>One. Two <g id="1">b</g>.</source><seg-source>'
            '<mrk mtype="seg" mid="1">One.</mrk> <mrk mtype="seg" mid="2">Two <g id="1">b</g>.'
            '</mrk></seg-source><target state="translated"><mrk mtype="seg" mid="1">Un.</mrk> '
            '<mrk mtype="seg" mid="2">Deux <g id="1">b</g>.</mrk></target></trans-unit>'
        ),
    ),
    (
        "CDATA sections and comments",
        xliff(
            '<trans-unit id="1"><source><![CDATA[a < b]]></source>'
            "<target>x <![CDATA[<c>]]> y<!-- kept --></target></trans-unit>"
        ),
    ),
    (
        "CDATA sections of header and group notes",
        xliff(
            '<group id="g"><note from="a&gt;b">x <![CDATA[<g>]]> y</note><trans-unit id="1">'
            "<source>s</source><target>t</target></trans-unit></group>",
            head="<header><note><![CDATA[<h>]]></note></header>",
        ),
    ),
    (
        "prefixes as written",
        xliff(
            '<trans-unit id="1" sdl:k="v"><source>Hi</source><target>Salut</target>'
            '<sdl:seg-defs><sdl:seg id="1" conf="Draft"/></sdl:seg-defs></trans-unit>',
            head='<header><tool-info xmlns="http://sdl.com/FileTypes/SdlXliff/1.0"><value key="k">'
            "v</value></tool-info></header>",
        ),
    ),
    (
        "a relative namespace URI",
        xliff(
            '<trans-unit id="119" xmlns:mq="MQXliff" mq:status="NotStarted">'
            '<source mq:segpart="119"><ph id="1">&lt;mq:ch val=&quot;nbsp&quot; /&gt;</ph>'
            '</source><target><ph id="1">&lt;mq:ch val=&quot;nbsp&quot; /&gt;</ph></target>'
            "</trans-unit>"
        ),
    ),
    (
        "approved seg mrk targets holding x codes",
        xliff(
            '<trans-unit approved="yes" id="1" xml:space="preserve"><source>A<x id="1"/>B'
            '</source><target><mrk mid="0" mtype="seg">C<x id="1"/>D</mrk></target>'
            '</trans-unit><trans-unit approved="yes" id="2" xml:space="preserve"><source>'
            'It works.<x id="1"/>   &lt;br&gt;<x id="2"/>   Tags?</source><seg-source>'
            '<mrk mid="0" mtype="seg">It works. <x id="1"/> &lt;br&gt;<x id="2"/>Tags?</mrk>'
            '</seg-source><target><mrk mid="0" mtype="seg">Ca marche. <x id="1"/> &lt;br&gt;'
            '<x id="2"/>Tags ?</mrk></target></trans-unit>'
        ),
    ),
    (
        "a state the status does not write",
        xliff(
            '<trans-unit id="1"><source>s</source><target state="needs-review-adaptation">t'
            '</target></trans-unit><trans-unit id="2" approved="yes"><source>s</source>'
            '<target state="needs-translation">u</target></trans-unit>'
        ),
    ),
]

ROADS = {
    "whole": movra.parse.file,
    "streamed": movra.stream.xliff,
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("text"), [c[1] for c in UNCHANGED], ids=[c[0] for c in UNCHANGED])
def test_unchanged_document_gives_the_source_again(tmp_path, road, text):
    source = tmp_path / "in.xlf"
    source.write_text(text, encoding="utf-8")
    output = tmp_path / "out.xlf"
    movra.parse.write.regen.xliff(ROADS[road](str(source)), str(source), str(output))
    assert infoset(output) == infoset(source)
    written = output.read_text(encoding="utf-8")
    for marker in ("<![CDATA[", "<sdl:seg ", "<value "):
        assert written.count(marker) == text.count(marker)
    if _xliff_schema().validate(etree.parse(str(source))):
        assert_valid_xliff(output)


def _xliff12_files() -> list:
    root = Path(__file__).resolve().parents[1]
    found = [*root.rglob("*.xlf"), *root.rglob("*.xliff")]
    if PUBLIC_SAMPLES.is_dir():
        found += [*PUBLIC_SAMPLES.rglob("*.xlf"), *PUBLIC_SAMPLES.rglob("*.xliff")]
    return sorted(p for p in found if b'version="1.2"' in p.read_bytes()[:4096])


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("path", _xliff12_files(), ids=str)
def test_unchanged_document_gives_each_sample_file_again(tmp_path, road, path):
    output = tmp_path / "out.xlf"
    movra.parse.write.regen.xliff(ROADS[road](str(path)), str(path), str(output))
    assert infoset(output) == infoset(path)


def _fill(doc, key, text, status):
    unit = doc.data[key]
    if unit.targets:
        for target in unit.targets.values():
            target.text, target.status, target.tags = text, status, None
    else:
        unit.target = text
    unit.tags = None
    unit.status = status


# (case, units, key, new text, status, expected trans-unit)
CHANGED = [
    (
        "a new target goes after the segmented source",
        '<trans-unit id="1"><source>Hi</source>\n<seg-source><mrk mtype="seg" mid="0">Hi</mrk>'
        "</seg-source>\n<note>n</note></trans-unit>",
        "1",
        "Salut",
        TranslationStatus.TRANSLATED,
        '<trans-unit id="1"><source>Hi</source>\n<seg-source><mrk mtype="seg" mid="0">Hi</mrk>'
        '</seg-source>\n<target state="translated">Salut</target><note>n</note></trans-unit>',
    ),
    (
        "a filled needs-translation target is translated",
        '<trans-unit id="1"><source>Bye</source><target state="needs-translation" '
        'xml:lang="fr"></target></trans-unit>',
        "1",
        "Au revoir",
        TranslationStatus.TRANSLATED,
        '<trans-unit id="1"><source>Bye</source><target state="translated" '
        'xml:lang="fr">Au revoir</target></trans-unit>',
    ),
    (
        "an approved unit set back to draft",
        '<trans-unit id="1" approved="yes"><source>Bye</source><target state="final">Salut'
        "</target></trans-unit>",
        "1",
        "Au revoir",
        TranslationStatus.DRAFT,
        '<trans-unit id="1"><source>Bye</source><target state="needs-translation">Au revoir'
        "</target></trans-unit>",
    ),
    (
        "a status that writes no state keeps the target's",
        '<trans-unit id="1"><source>Bye</source><target state="x-mine">Salut</target></trans-unit>',
        "1",
        "Au revoir",
        TranslationStatus.UNKNOWN,
        '<trans-unit id="1"><source>Bye</source><target state="x-mine">Au revoir</target>'
        "</trans-unit>",
    ),
]


@pytest.mark.parametrize(
    ("units", "key", "text", "status", "expected"),
    [c[1:] for c in CHANGED],
    ids=[c[0] for c in CHANGED],
)
def test_changed_target_placed_and_stated(tmp_path, units, key, text, status, expected):
    source = tmp_path / "in.xlf"
    source.write_text(xliff(units), encoding="utf-8")
    doc = movra.parse.file(str(source))
    _fill(doc, key, text, status)
    output = tmp_path / "out.xlf"
    movra.parse.write.regen.xliff(doc, str(source), str(output))
    unit = etree.parse(str(output)).find(f".//{{{XLIFF_NS}}}trans-unit")
    unit.tail = None
    got = etree.tostring(unit, encoding="unicode").replace(f' xmlns:sdl="{SDL_NS}"', "")
    assert got.replace(f' xmlns="{XLIFF_NS}"', "") == expected
    assert_valid_xliff(output)
    if status is not TranslationStatus.UNKNOWN:
        assert movra.parse.file(str(output)).data[key].status is status
