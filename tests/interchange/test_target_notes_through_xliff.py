"""A target ``tuv``'s notes through XLIFF, where they are the trans-unit's notes with
``annotates="target"``: they come back into the ``tuv`` of their language, on the
Python and the native TMX writer, from a whole read and from a stream; a TMX of several
target languages (one XLIFF file element per language) keeps each language's notes."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path

import pytest
from lxml import etree

import movra
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

XLIFF_NS = "{urn:oasis:names:tc:xliff:document:1.2}"


def _tmx(tuvs: str) -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
        'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
        'creationtoolversion="1"/><body>\n'
        f'<tu tuid="a"><prop type="x-p">P</prop><note>tu note</note>{tuvs}</tu>\n'
        '<tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv>'
        '<tuv xml:lang="fr"><note>only fr</note><seg>Deux</seg></tuv></tu>\n'
        "</body></tmx>\n"
    )


_SOURCE_TUV = '<tuv xml:lang="en" creationid="s"><note>en note</note><seg>One</seg></tuv>'

DOCUMENTS = {
    "one target language": _tmx(
        _SOURCE_TUV + '<tuv xml:lang="fr" creationid="f"><prop type="x-f">F</prop>'
        "<note>fr note</note><seg>Un</seg></tuv>"
    ),
    "two target languages": _tmx(
        _SOURCE_TUV + '<tuv xml:lang="de" changedate="20030101T000000Z"><note>de note</note>'
        '<seg>Eins</seg></tuv><tuv xml:lang="fr" creationid="f"><prop type="x-f">F</prop>'
        "<note>fr note</note><note>fr again</note><seg>Un</seg></tuv>"
    ),
}

_Road = Callable[[Path, Path], None]

_TO_XLIFF: dict[str, _Road] = {
    "write": lambda tmx, out: movra.write.xliff(movra.parse.tmx(tmx, progress=False), out),
    "convert": lambda tmx, out: movra.convert.tmx_to_xliff(tmx, out),
}

# XLIFF back to TMX from a whole read: the copies of a unit in the file elements are joined.
_WHOLE: dict[str, _Road] = {
    "write": lambda xlf, out: movra.write.tmx(movra.parse.xliff(xlf), out),
    "export": lambda xlf, out: movra.parse.xliff(xlf, progress=False).export.tmx(out),
    "async": lambda xlf, out: asyncio.run(movra.async_.write.tmx(movra.parse.file(xlf), out)),
}

# From a stream, each file element's copy is a unit of its own.
_STREAMED: dict[str, _Road] = {
    "write": lambda xlf, out: movra.write.tmx(movra.stream.xliff(xlf), out),
    "export": lambda xlf, out: movra.stream.xliff(xlf).export.tmx(out),
    "async": lambda xlf, out: asyncio.run(movra.async_.write.tmx(movra.stream.xliff(xlf), out)),
}


def _notes(path: Path) -> list[tuple[str, str | None, list[str]]]:
    """Per tu, and per tuv by language, its notes, in document order."""
    found = []
    for tu in etree.parse(str(path)).iter("tu"):
        tuid = tu.get("tuid")
        found.append((tuid, None, [n.text for n in tu.findall("note")]))
        for tuv in tu.findall("tuv"):
            language = tuv.get("{http://www.w3.org/XML/1998/namespace}lang")
            found.append((tuid, language, [n.text for n in tuv.findall("note")]))
    return found


def _joined(notes: list[tuple[str, str | None, list[str]]]) -> set[tuple[str, str | None, str]]:
    """Each note with its tu (the id a stream numbers for a copy taken back) and tuv."""
    return {(tuid.split("#")[0], where, note) for tuid, where, texts in notes for note in texts}


@pytest.mark.parametrize("there", sorted(_TO_XLIFF))
@pytest.mark.parametrize("document", sorted(DOCUMENTS))
def test_target_notes_come_back_into_their_tuv(tmp_path: Path, document: str, there: str) -> None:
    source, xliff = tmp_path / "in.tmx", tmp_path / "mid.xlf"
    source.write_text(DOCUMENTS[document], encoding="utf-8")
    direct = tmp_path / "direct.tmx"
    movra.convert.tmx_to_tmx(source, direct)
    _TO_XLIFF[there](source, xliff)
    assert_valid_xliff(xliff)
    for name, road in _WHOLE.items():
        out = tmp_path / f"whole-{name}.tmx"
        road(xliff, out)
        assert_valid_tmx(out)
        assert _notes(out) == _notes(direct), name
    for name, road in _STREAMED.items():
        out = tmp_path / f"streamed-{name}.tmx"
        road(xliff, out)
        assert_valid_tmx(out)
        assert _joined(_notes(out)) == _joined(_notes(direct)), name


def test_each_file_element_holds_its_own_target_notes(tmp_path: Path) -> None:
    source, xliff = tmp_path / "in.tmx", tmp_path / "mid.xlf"
    source.write_text(DOCUMENTS["two target languages"], encoding="utf-8")
    movra.write.xliff(movra.parse.tmx(source), xliff)
    unit = movra.parse.xliff(xliff).data["a"]
    assert [c.context for c in unit.comments] == ["tu note", "en note"]
    assert {locale: [c.context for c in t.comments] for locale, t in unit.targets.items()} == {
        "de": ["de note"],
        "fr": ["fr note", "fr again"],
    }
    again = tmp_path / "again.xlf"
    movra.write.xliff(movra.parse.xliff(xliff), again)
    assert_valid_xliff(again)

    def notes(path: Path) -> list[tuple[str, list[tuple[str | None, str]]]]:
        return [
            (
                file.get("target-language"),
                [(n.get("annotates"), n.text) for n in file.iter(f"{XLIFF_NS}note")],
            )
            for file in etree.parse(str(path)).iter(f"{XLIFF_NS}file")
        ]

    assert notes(again) == notes(xliff)


def test_a_note_on_a_target_without_text_stays_at_the_unit(tmp_path: Path) -> None:
    xliff = tmp_path / "in.xlf"
    xliff.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2"'
        ' version="1.2"><file original="a.txt" source-language="en" target-language="fr"'
        ' datatype="plaintext"><body><trans-unit id="1"><source>One</source>'
        '<note annotates="target">for the translator</note></trans-unit></body></file></xliff>\n',
        encoding="utf-8",
    )
    for name, road in {**_WHOLE, **{f"streamed {k}": v for k, v in _STREAMED.items()}}.items():
        out = tmp_path / "out.tmx"
        road(xliff, out)
        assert_valid_tmx(out)
        assert _notes(out) == [("1", None, ["for the translator"]), ("1", "en", [])], name
