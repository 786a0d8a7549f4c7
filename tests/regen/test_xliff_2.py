"""XLIFF 2.0 and 2.1 regeneration: the segments' targets written in the file's own version."""

from __future__ import annotations

import asyncio

import pytest
from lxml import etree

import movra
import movra.parse.write as pw
from movra.data.targets import target_text
from movra.types import TranslationStatus

X2_NS = "urn:oasis:names:tc:xliff:document:2.0"


def xliff2(segments: tuple[str, ...], *, version: str = "2.0") -> str:
    """A file of two units and a group; ``segments`` fills the four segments' ends."""
    one, two, three, four = segments
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff xmlns="{X2_NS}" version="{version}" srcLang="en" trgLang="fr">\n'
        ' <file id="f" original="a.txt">\n'
        '  <unit id="u1">\n'
        "   <notes><note>n</note></notes>\n"
        '   <originalData><data id="d1">&lt;br/&gt;</data></originalData>\n'
        f'   <segment id="1"{one}\n'
        "   <ignorable><source> </source></ignorable>\n"
        f'   <segment id="2"{two}\n'
        "  </unit>\n"
        f'  <unit id="u2"><segment{three}</unit>\n'
        f'  <group id="g"><unit><segment{four}</unit></group>\n'
        " </file>\n</xliff>\n"
    )


# A character XML 1.0 cannot hold stands as a `cp` code.
CODED = (
    'A <pc id="1">b</pc> <ph id="2" dataRef="d1"/> <sc id="3"/>c<ec startRef="3"/><cp hex="0001"/>'
)
CODED_FR = (
    'Le <pc id="1">b</pc> <ph id="2" dataRef="d1"/> <sc id="3"/>c<ec startRef="3"/><cp hex="0001"/>'
)
MARKED = 'Mark <mrk id="m" type="term">t</mrk>.'
MARKED_FR = 'Marque <mrk id="m" type="term">t</mrk>.'

SOURCE = (
    f"><source>{CODED}</source></segment>",
    f"><source>{MARKED}</source></segment>",
    "><source>Plain</source></segment>",
    "><source>Grouped</source></segment>",
)
TRANSLATED = (
    f' state="translated"><source>{CODED}</source><target>{CODED_FR}</target></segment>',
    f' state="final"><source>{MARKED}</source><target>{MARKED_FR}</target></segment>',
    ' state="reviewed"><source>Plain</source><target>Simple</target></segment>',
    ' state="translated"><source>Grouped</source><target>Groupé</target></segment>',
)
KEYS = ["u1:1", "u1:2", "u2", "0"]


def infoset(path) -> bytes:
    return etree.tostring(etree.parse(str(path)), method="c14n")


READS = {"whole": movra.parse.file, "streamed": movra.stream.xliff}


def regenerate(entry: str, doc, source, output) -> None:
    if entry == "write.regen":
        pw.regen.xliff(doc, source, output)
    elif entry == "doc.regen":
        doc.regen.xliff(source, output)
    else:
        asyncio.run(pw.regen.xliff_async(doc, source, output))


ENTRIES = ["write.regen", "doc.regen", "write.regen async"]


def fields(doc) -> dict:
    """Each unit's source, translation, status and target codes, as read."""
    out = {}
    for key, unit in doc.data.items():
        tags = unit.tags
        out[key] = (
            unit.source,
            target_text(unit, "fr"),
            unit.status,
            None if tags is None else [(p, tags.target_tag_map) for p in tags.target_parts],
        )
    return out


@pytest.mark.parametrize("version", ["2.0", "2.1"])
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("read", READS)
def test_unchanged_document_gives_the_source_again(tmp_path, read, entry, version):
    source = tmp_path / "in.xlf"
    source.write_text(xliff2(TRANSLATED, version=version), encoding="utf-8")
    output = tmp_path / "out.xlf"
    regenerate(entry, READS[read](str(source)), source, output)
    assert infoset(output) == infoset(source)


@pytest.mark.parametrize("version", ["2.0", "2.1"])
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("read", READS)
def test_translations_of_another_copy_fill_the_source(tmp_path, read, entry, version):
    source = tmp_path / "source.xlf"
    source.write_text(xliff2(SOURCE, version=version), encoding="utf-8")
    translated = tmp_path / "translated.xlf"
    translated.write_text(xliff2(TRANSLATED, version=version), encoding="utf-8")
    output = tmp_path / "out.xlf"
    regenerate(entry, READS[read](str(translated)), source, output)
    # Targets, codes and states as the translated copy has them, in the source's file.
    assert infoset(output) == infoset(translated)
    back = movra.parse.file(str(output))
    assert list(back.data) == KEYS
    assert back.extensions["xliff_version"] == version
    assert fields(back) == fields(movra.parse.file(str(translated)))


# (status set with the new text, state written on the segment)
STATES = [
    (TranslationStatus.TRANSLATED, "translated"),
    (TranslationStatus.REVIEWED, "reviewed"),
    (TranslationStatus.APPROVED, "final"),
    (TranslationStatus.NEW, "initial"),
    (TranslationStatus.UNKNOWN, "reviewed"),  # a status with no state keeps the segment's
]


@pytest.mark.parametrize(("status", "state"), STATES, ids=[s[0].value for s in STATES])
def test_a_changed_target_carries_the_status(tmp_path, status, state):
    source = tmp_path / "in.xlf"
    source.write_text(xliff2(TRANSLATED), encoding="utf-8")
    doc = movra.parse.file(str(source))
    unit = doc.data["u2"]
    unit.target, unit.status = "Nouveau", status
    output = tmp_path / "out.xlf"
    pw.regen.xliff(doc, source, output)
    segment = etree.parse(str(output)).find(f".//{{{X2_NS}}}unit[@id='u2']/{{{X2_NS}}}segment")
    assert segment.get("state") == state
    back = movra.parse.file(str(output)).data
    assert target_text(back["u2"], "fr") == "Nouveau"
    if status is not TranslationStatus.UNKNOWN:
        assert back["u2"].status is status
    # The other segments as they were.
    assert [target_text(back[key], "fr") for key in ("u1:2", "0")] == [
        "Marque {MOVRA_P1}t{MOVRA_P2}.",
        "Groupé",
    ]


@pytest.mark.parametrize("read", READS)
def test_a_new_text_over_a_target_read_with_code_points(tmp_path, read):
    # The target read holds a character only a `cp` writes, and no code: its text parts
    # belong to the old text, and the new one is written with its own `cp`.
    source = tmp_path / "in.xlf"
    three = (
        ' state="reviewed"><source>Plain</source><target>Simple<cp hex="0001"/></target></segment>'
    )
    source.write_text(xliff2((*TRANSLATED[:2], three, TRANSLATED[3])), encoding="utf-8")
    doc = READS[read](str(source))
    if read == "whole":
        doc.data["u2"].target = "Neuf\x02"
    else:
        items = doc.items

        def filled():
            for key, unit in items:
                if key == "u2":
                    unit.targets["fr"].text = "Neuf\x02"
                yield key, unit

        doc = movra.StreamingStructure(doc.source_locale, doc.target_locale, filled())
    output = tmp_path / "out.xlf"
    pw.regen.xliff(doc, source, output)
    assert '<target>Neuf<cp hex="0002"/></target>' in output.read_text(encoding="utf-8")
    assert target_text(movra.parse.file(str(output)).data["u2"], "fr") == "Neuf\x02"
