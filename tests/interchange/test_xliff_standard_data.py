"""XLIFF 1.2 standard attributes of units, sources and targets, through every XLIFF road."""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.exporters.xliff import export_xliff
from movra.parsers.interchange import try_native_base_export
from movra.parsers.xliff.extraction import XliffExtractor
from tests.schema_checks import assert_valid_xliff

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
X = f"{{{XLIFF_NS}}}"


def xliff(units: str, header: str = "") -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="{XLIFF_NS}" '
        'xmlns:o="urn:other" version="1.2"><file original="a.rc" source-language="en" '
        f'target-language="fr" datatype="winres">{header}<body>{units}</body></file></xliff>'
    )


PHASES = '<header><phase-group><phase phase-name="p1" process-name="translation"/></phase-group></header>'

DOCUMENTS = {
    "unit attributes": xliff(
        '<trans-unit id="1" datatype="x-text/html" help-id="2032" phase-name="p1" maxwidth="55"'
        ' minwidth="10" size-unit="char" coord="#;#;300;22" font="MS Shell Dlg;8;0" style="0x10"'
        ' ts="0" extradata="e" menu="m" menu-option="mo" menu-name="mn" reformat="no"'
        ' o:a="1" css-style="c" exstyle="1" extype="t" maxbytes="9" minbytes="1" maxheight="4"'
        ' minheight="2" charclass="cc"><source>Hello</source></trans-unit>',
        PHASES,
    ),
    "target attributes": xliff(
        '<trans-unit id="1"><source>Hello</source><target state="translated"'
        ' state-qualifier="x-numeric" phase-name="p1" resname="r" coord="1;2;3;4" font="f"'
        ' style="s" css-style="c" exstyle="e" ts="t" equiv-trans="no" xml:lang="fr-CA">'
        "Bonjour</target></trans-unit>"
        '<trans-unit id="2"><source>Bye</source><target state-qualifier="exact-match">'
        "Salut</target></trans-unit>",
        PHASES,
    ),
    "source attributes": xliff(
        '<trans-unit id="1"><source xml:lang="en-GB" ts="x">Hello</source><target>B</target>'
        '</trans-unit><trans-unit id="2"><source>Hi</source></trans-unit>'
    ),
    # The native writer leaves these to the Python writer.
    "source and target attributes of other namespaces": xliff(
        '<trans-unit id="1"><source o:s="2">Hi</source><target o:t="3">Salut</target>'
        "</trans-unit>"
    ),
    "header": xliff(
        '<trans-unit id="1" phase-name="p2"><source>Hello</source><target>Bonjour</target>'
        '<alt-trans><source>Hello</source><target phase-name="p1">Salut</target></alt-trans>'
        "</trans-unit>",
        '<header><skl><external-file href="a.skl"/></skl><phase-group><phase phase-name="p1"'
        ' process-name="translation"><note>phase note</note></phase><phase phase-name="p2"'
        ' process-name="review" tool-id="t1"/></phase-group><glossary><external-file'
        ' href="g.tbx"/></glossary><note>header note</note><reference><internal-file>r'
        '</internal-file></reference><count-group name="c"><count count-type="total">3</count>'
        '</count-group><prop-group name="p"><prop prop-type="x">y</prop></prop-group>'
        '<tool tool-id="t1" tool-name="T"/><o:own a="1"/></header>',
    ),
    # Read into a field, the fingerprint's prop-group is written once.
    "header with a source fingerprint": xliff(
        '<trans-unit id="1" phase-name="p1"><source>Hello</source></trans-unit>',
        '<header><phase-group><phase phase-name="p1" process-name="translation"/></phase-group>'
        '<prop-group name="movra"><prop prop-type="source-fingerprint">sha256:0a1b</prop>'
        "</prop-group><tool tool-id=\"t1\" tool-name=\"T\"/></header>",
    ),
}


def _units(document) -> dict[str, str]:
    return {key: repr(unit) for key, unit in dict(document.data).items()}


def _read(path: Path):
    return movra.parse.xliff(str(path), progress=False)


def _extracted(path: Path, complex_units: str) -> list[str]:
    extractor = XliffExtractor(str(path), complex_units=complex_units)
    try:
        return [repr(item) for item in extractor.extract()]
    finally:
        extractor.close()


def _header(tree) -> tuple[list, list]:
    """The header's elements (each with its attributes and text) and its notes; the
    fingerprint's prop-group is written after the header's own elements."""
    header = tree.find(f"{X}file/{X}header")
    if header is None:
        return [], []
    children = [child for child in header if isinstance(child.tag, str)]
    notes = [note.text for note in children if note.tag == X + "note"]
    elements = [
        [(e.tag, dict(e.attrib), (e.text or "").strip()) for e in child.iter()]
        for child in children
        if child.tag != X + "note"
    ]
    return sorted(elements, key=repr), notes


@pytest.mark.parametrize("text", DOCUMENTS.values(), ids=DOCUMENTS.keys())
def test_written_xliff_keeps_the_standard_attributes(tmp_path: Path, text: str) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(text, encoding="utf-8")
    assert_valid_xliff(source)
    assert _extracted(source, "native") == _extracted(source, "python")
    read = _units(_read(source))
    outputs = {road: tmp_path / f"{road}.xlf" for road in ("python", "native", "write")}
    export_xliff(_read(source), outputs["python"])
    native = try_native_base_export(_read(source), outputs["native"], "xliff")
    if "o:s" in text:
        assert native is None
        del outputs["native"]
    else:
        assert native is not None
    movra.parse.write.xliff(_read(source), str(outputs["write"]))
    outputs["streamed"] = tmp_path / "streamed.xlf"
    movra.stream.xliff(str(source)).export.xliff(str(outputs["streamed"]))
    outputs["async"] = tmp_path / "async.xlf"
    asyncio.run(movra.parse.write.async_.xliff(_read(source), str(outputs["async"])))
    original = etree.parse(str(source))
    for road, path in outputs.items():
        assert_valid_xliff(path)
        written = etree.parse(str(path))
        for tag in ("trans-unit", "source", "target"):
            before = [dict(e.attrib) for e in original.iter(X + tag)]
            after = [dict(e.attrib) for e in written.iter(X + tag)]
            if tag == "target":
                # A state the status writes is added; nothing else changes.
                pairs = zip(after, before, strict=True)
                after = [{k: v for k, v in a.items() if k in b} for a, b in pairs]
            assert after == before, (road, tag)
        assert _units(_read(path)) == read, road
        assert _header(written) == _header(original), road
    if "native" in outputs:
        assert outputs["native"].read_bytes() == outputs["python"].read_bytes()


def test_a_new_translation_keeps_the_target_attributes(tmp_path: Path) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(DOCUMENTS["target attributes"], encoding="utf-8")
    document = _read(source)
    document.data["2"].target = "Au revoir"
    out = tmp_path / "out.xlf"
    movra.parse.write.xliff(document, str(out))
    assert_valid_xliff(out)
    targets = list(etree.parse(str(out)).iter(X + "target"))
    assert (targets[1].text, targets[1].get("state-qualifier")) == ("Au revoir", "exact-match")
