"""A regeneration whose original is of another format fails before anything is written."""

from __future__ import annotations

import asyncio

import pytest

import movra.export
import movra.parse
import movra.parse.write as pw
from movra.data.structure import BaseStructure, Data, TargetData

TMX = (
    '<?xml version="1.0"?><tmx version="1.4"><header srclang="en"/><body>'
    '<tu tuid="a"><tuv xml:lang="en"><seg>Hi</seg></tuv></tu></body></tmx>'
)
PO = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "Hi"\nmsgstr ""\n'
XLIFF = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file source-language="en" datatype="plaintext" original="x"><body>'
    '<trans-unit id="a"><source>Hi</source></trans-unit></body></file></xliff>'
)


def _document() -> BaseStructure:
    return BaseStructure(source_locale="en", target_locale="de", data={"a": Data("Hi", "Hallo")})


ROADS = {
    "write.regen": lambda fmt, doc, original, out: getattr(pw.regen, fmt)(doc, original, out),
    "export.regen": lambda fmt, doc, original, out: getattr(movra.export.regen, fmt)(
        doc, original, out
    ),
    "doc.regen": lambda fmt, doc, original, out: getattr(doc.regen, fmt)(original, out),
    "async": lambda fmt, doc, original, out: asyncio.run(
        getattr(pw.regen, fmt + "_async")(doc, original, out)
    ),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    ("fmt", "name", "content", "message"),
    [
        ("po", "tm.tmx", TMX, "tm.tmx is a TMX file, not PO"),
        ("xliff", "messages.po", PO, "messages.po is a PO file, not XLIFF"),
        ("tmx", "file.xlf", XLIFF, "file.xlf is an XLIFF file, not TMX"),
        ("csv", "tm.tmx", TMX, "tm.tmx is a TMX file, not CSV"),
        ("json_i18n", "messages.po", PO, "messages.po is a PO file, not JSON i18n"),
    ],
)
def test_an_original_of_another_format_is_refused(tmp_path, road, fmt, name, content, message):
    original = tmp_path / name
    original.write_text(content, encoding="utf-8")
    out = tmp_path / "out" / "regenerated"
    with pytest.raises(ValueError) as caught:
        ROADS[road](fmt, _document(), original, out)
    assert str(caught.value) == f"{tmp_path}/{message}"
    assert list(tmp_path.iterdir()) == [original]


def test_an_original_of_the_format_asked_is_regenerated(tmp_path):
    original = tmp_path / "messages.po"
    original.write_text(PO, encoding="utf-8")
    doc = movra.parse.po(str(original), "en", "de", progress=False)
    doc.data["Hi"].targets["de"] = TargetData("Hallo")
    pw.regen.po(doc, original, tmp_path / "out.po")
    assert 'msgstr "Hallo"' in (tmp_path / "out.po").read_text(encoding="utf-8")
