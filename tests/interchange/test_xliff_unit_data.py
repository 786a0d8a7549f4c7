"""An XLIFF 1.2 unit's segmentation and data of other namespaces, through every XLIFF road."""

from __future__ import annotations

from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.exporters.xliff import export_xliff
from movra.parsers.interchange import try_native_base_export
from tests.schema_checks import assert_valid_xliff

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"


def xliff(units: str, header: str = "") -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="{XLIFF_NS}" '
        'xmlns:o="urn:other" version="1.2"><file original="f" source-language="en" '
        f'target-language="fr" datatype="plaintext">{header}<body>{units}</body></file></xliff>'
    )


DOCUMENTS = {
    "segments with codes": xliff(
        '<trans-unit id="1"><source>One. Two <g id="1">b</g> <ph id="2">&lt;br/&gt;</ph></source>'
        '<seg-source><mrk mtype="seg" mid="1">One.</mrk> <mrk mtype="seg" mid="2">Two <g id="1">'
        'b</g> <ph id="2">&lt;br/&gt;</ph></mrk></seg-source><target state="translated">'
        '<mrk mtype="seg" mid="1">Un.</mrk> <mrk mtype="seg" mid="2">Deux <g id="1">b</g> '
        '<ph id="2">&lt;br/&gt;</ph></mrk></target></trans-unit>'
    ),
    "segments without a target": xliff(
        '<trans-unit id="1"><source>Hi</source><seg-source><mrk mtype="seg" mid="0">Hi</mrk>'
        "</seg-source><note>n</note></trans-unit>"
    ),
    "attributes and elements of other namespaces": xliff(
        '<trans-unit id="1" o:a="1" translate="no" o:b="x &amp; y"><source>A</source>'
        '<target>B</target><note>n</note><o:defs><o:seg id="1" conf="Draft"/></o:defs>'
        '<o:more xmlns:p="urn:p" p:q="2">t</o:more></trans-unit>'
        '<trans-unit id="2"><source>C</source></trans-unit>'
    ),
    "notes with their white space": xliff(
        '<trans-unit id="1"><source>A</source><target>B</target><note>  spaced  </note>'
        '<note from="x">\n\tlines\n</note><note> </note><note>tight</note></trans-unit>'
    ),
    "group and header notes with their white space": xliff(
        '<group id="g"><note> in group\n</note><trans-unit id="1"><source>A</source>'
        "</trans-unit></group>",
        header="<header><note>\theader </note></header>",
    ),
    "all of them in a group": xliff(
        '<group id="g" o:g="1"><trans-unit id="1" o:a="2"><source>Hi</source><seg-source>'
        '<mrk mtype="seg" mid="0">Hi</mrk></seg-source><target><mrk mtype="seg" mid="0">Salut'
        "</mrk></target><o:x/></trans-unit></group>"
    ),
}


def _units(document) -> dict[str, str]:
    return {key: repr(unit) for key, unit in document.data.items()}


def _python(document, path: Path) -> None:
    export_xliff(document, path)


def _native(document, path: Path) -> None:
    assert try_native_base_export(document, path, "xliff") is not None, "declined"


def _streamed(source: Path, path: Path) -> None:
    movra.stream.xliff(str(source)).export.xliff(str(path))


@pytest.mark.parametrize("text", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_written_xliff_reads_back_as_read(tmp_path: Path, text: str) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(text, encoding="utf-8")
    assert_valid_xliff(source)
    read = movra.parse.xliff(str(source), progress=False)
    outputs = {}
    for road, write in {"python": _python, "native": _native}.items():
        outputs[road] = tmp_path / f"{road}.xlf"
        write(movra.parse.xliff(str(source), progress=False), outputs[road])
    outputs["streamed"] = tmp_path / "streamed.xlf"
    _streamed(source, outputs["streamed"])
    notes = [note.text for note in etree.parse(str(source)).iter(f"{{{XLIFF_NS}}}note")]
    for road, path in outputs.items():
        assert_valid_xliff(path)
        written = [note.text for note in etree.parse(str(path)).iter(f"{{{XLIFF_NS}}}note")]
        assert written == notes, road
        assert _units(movra.parse.xliff(str(path), progress=False)) == _units(read), road
    assert outputs["native"].read_bytes() == outputs["python"].read_bytes()


def _segmented_document(tmp_path: Path):
    source = tmp_path / "in.xlf"
    source.write_text(DOCUMENTS["segments with codes"], encoding="utf-8")
    return movra.parse.xliff(str(source), progress=False)


@pytest.mark.parametrize("new_source", ["Other", "One. Two b  "], ids=["new", "one more"])
def test_a_changed_source_drops_its_segmentation(tmp_path: Path, new_source: str) -> None:
    written = {}
    for road, write in {"python": _python, "native": _native}.items():
        document = _segmented_document(tmp_path)
        unit = document.data["1"]
        unit.source = new_source
        unit.tags.source_parts, unit.tags.source_tag_map = [], {}
        written[road] = tmp_path / f"{road}.xlf"
        write(document, written[road])
        assert_valid_xliff(written[road])
    assert written["native"].read_bytes() == written["python"].read_bytes()
    tree = etree.parse(str(written["python"]))
    assert tree.find(f".//{{{XLIFF_NS}}}seg-source") is None
    assert tree.find(f".//{{{XLIFF_NS}}}mrk") is None
    assert len(tree.findall(f".//{{{XLIFF_NS}}}target/{{{XLIFF_NS}}}g")) == 1
    raw = {"runtime_placeholders": False, "inline_placeholders": False}
    back = movra.parse.xliff(str(written["python"]), progress=False, **raw).data["1"]
    assert (back.source, back.target) == (new_source, "Un. Deux b ")
    assert "xliff_seg_source" not in back.extensions


def test_alternatives_of_dropped_segments_lose_their_mid(tmp_path: Path) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(
        xliff(
            '<trans-unit id="1"><source>A. B.</source><seg-source><mrk mtype="seg" mid="1">A.'
            '</mrk> <mrk mtype="seg" mid="2">B.</mrk></seg-source><target>C. D.</target>'
            '<alt-trans mid="2" match-quality="80"><target>E.</target></alt-trans></trans-unit>'
        ),
        encoding="utf-8",
    )
    assert_valid_xliff(source)
    document = movra.parse.xliff(str(source), progress=False)
    document.data["1"].source = "A. B. C."
    output = tmp_path / "out.xlf"
    # The native writer leaves such a unit to the Python writer.
    assert try_native_base_export(document, output, "xliff") is None
    _python(document, output)
    assert_valid_xliff(output)
    alternative = etree.parse(str(output)).find(f".//{{{XLIFF_NS}}}alt-trans")
    assert dict(alternative.attrib) == {"match-quality": "80"}
    assert alternative.findtext(f"{{{XLIFF_NS}}}target") == "E."
