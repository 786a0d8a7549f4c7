"""The README's fill over a source holding isolated codes (an XLIFF 1.2 ``bx``/``ex`` of two
pairs, an XLIFF 2 ``sc`` whose ``ec`` names it by ``startRef``): a translation that places
the codes as the source does is written by every writer and regenerator, in the file's own
elements."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path

import pytest

import movra
from movra.data.targets import target_text
from movra.types import StreamingStructure, TranslationStatus
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

X12 = "urn:oasis:names:tc:xliff:document:1.2"
X2 = "urn:oasis:names:tc:xliff:document:2.0"

FILES = {
    "1.2 bx and ex": (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff xmlns="{X12}" version="1.2"><file original="a.txt" source-language="en" '
        'target-language="fr" datatype="plaintext"><body><trans-unit id="1">'
        '<source>A <bx id="1"/>b<ex id="2"/> c</source></trans-unit></body></file></xliff>\n',
        '<target state="translated">Le A <bx id="1"/>b<ex id="2"/> c</target>',
    ),
    "2.0 sc and ec": (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff xmlns="{X2}" version="2.0" srcLang="en" trgLang="fr"><file id="f">'
        '<unit id="u"><segment><source>A <sc id="1"/>b<ec startRef="1"/> c</source></segment>'
        "</unit></file></xliff>\n",
        '<target>Le A <sc id="1"/>b<ec startRef="1"/> c</target>',
    ),
}


def _filled(path: Path, streamed: bool) -> movra.types.BaseStructure | StreamingStructure:
    """The file read, each unit given its source with "Le " before it, codes in place."""
    if not streamed:
        document = movra.parse.xliff(path)
        for unit in document.data.values():
            unit.target, unit.status = "Le " + unit.source, TranslationStatus.TRANSLATED
        return document
    stream = movra.stream.xliff(path)

    def filled():
        for key, unit in stream.items:
            unit.target, unit.status = "Le " + unit.source, TranslationStatus.TRANSLATED
            yield key, unit

    return StreamingStructure(stream.source_locale, "fr", filled())


_Write = Callable[[movra.types.BaseStructure | StreamingStructure, Path, Path], None]

_ROADS: dict[str, _Write] = {
    "regen": lambda doc, src, out: movra.export.regen.xliff(doc, src, out),
    "regen async": lambda doc, src, out: asyncio.run(movra.export.regen.xliff_async(doc, src, out)),
    "write.xliff": lambda doc, src, out: movra.write.xliff(doc, out),
    "write.tmx": lambda doc, src, out: movra.write.tmx(doc, out),
}


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("road", sorted(_ROADS))
@pytest.mark.parametrize("name", sorted(FILES))
def test_a_fill_keeping_isolated_codes_is_written(tmp_path, name, road, streamed):
    text, target = FILES[name]
    source = tmp_path / "in.xlf"
    source.write_text(text, encoding="utf-8")
    out = tmp_path / ("out.tmx" if road == "write.tmx" else "out.xlf")
    _ROADS[road](_filled(source, streamed), source, out)
    if road == "write.tmx":
        assert_valid_tmx(out)
    elif "1.2" in name or road == "write.xliff":
        assert_valid_xliff(out)
    if road.startswith("regen"):
        # The file's own elements, where the source has them.
        assert target in out.read_text(encoding="utf-8")
    expected = "Le " + next(iter(movra.parse.xliff(source).data.values())).source
    (unit,) = movra.parse.file(out).data.values()
    assert target_text(unit, "fr") == expected
