"""A kept ``seg-source`` still segments its ``source`` when only the white space around its
``mrk``s differs (a pretty-printed file): every XLIFF road writes it again, with the
target's segment markers; a changed source lets both go."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.parsers.xliff.extraction import XliffExtractor
from movra.types import BaseStructure
from tests.schema_checks import assert_valid_xliff

_NS = {"x": "urn:oasis:names:tc:xliff:document:1.2"}


def _xliff(source: str, segmented: str, target: str, space: str = "") -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">\n'
        ' <file original="a.txt" source-language="en" target-language="fr" '
        'datatype="plaintext"><body>\n'
        f'  <trans-unit id="1"{space}>\n'
        f"   <source>{source}</source>\n"
        f"   <seg-source>{segmented}</seg-source>\n"
        f"   <target>{target}</target>\n"
        "  </trans-unit>\n </body></file>\n</xliff>\n"
    )


_PRETTY = (
    '\n     <mrk mid="0" mtype="seg">Hello world.</mrk>\n'
    '     <mrk mid="1" mtype="seg">Bye.</mrk>\n   '
)
_PRETTY_TARGET = '\n     <mrk mid="0" mtype="seg">Bonjour.</mrk>\n     <mrk mid="1" mtype="seg">Salut.</mrk>\n   '

# (source, seg-source, target, trans-unit attributes, kept)
_CASES = {
    "preserved space": (
        "Hello world. Bye.",
        _PRETTY,
        _PRETTY_TARGET,
        ' xml:space="preserve"',
        True,
    ),
    "default space": ("Hello world. Bye.", _PRETTY, _PRETTY_TARGET, "", True),
    "no space between": ("Hello world.Bye.", _PRETTY, _PRETTY_TARGET, "", True),
    "inside a g": (
        '<g id="1">Hello world.</g> Bye.',
        '\n <g id="1"><mrk mid="0" mtype="seg">Hello world.</mrk></g>\n'
        ' <mrk mid="1" mtype="seg">Bye.</mrk>\n',
        '<g id="1"><mrk mid="0" mtype="seg">Bonjour.</mrk></g> <mrk mid="1" mtype="seg">Salut.</mrk>',
        "",
        True,
    ),
    # Text, not white space, that the source has not: the segmentation is stale.
    "changed source": ("Hello world, bye.", _PRETTY, _PRETTY_TARGET, "", False),
    "text between": (
        "Hello world. Bye.",
        '<mrk mid="0" mtype="seg">Hello world.</mrk> and <mrk mid="1" mtype="seg">Bye.</mrk>',
        _PRETTY_TARGET,
        "",
        False,
    ),
}

_Write = Callable[[Path, Path], None]


def _python_units(src: Path) -> BaseStructure:
    """The document as the Python parse of every complex unit reads it."""
    extractor = XliffExtractor(str(src), complex_units="python")
    data = dict(extractor.extract())
    return BaseStructure(
        source_locale=extractor.source_locale or "",
        target_locale=extractor.target_locale,
        data=data,
        extensions=dict(extractor.extensions),
    )


async def _read_async(src: Path) -> BaseStructure:
    read = movra.parse.xliff(src)
    read.data = {key: unit async for key, unit in movra.async_.parse.xliff(src)}
    return read


_ROADS: dict[str, _Write] = {
    "parse.write": lambda src, out: movra.parse.write.xliff(movra.parse.xliff(src), out),
    "export (native)": lambda src, out: movra.parse.xliff(src).export.xliff(out),
    "stream.write": lambda src, out: movra.parse.write.xliff(movra.stream.xliff(src), out),
    "async": lambda src, out: asyncio.run(
        movra.parse.write.async_.xliff(movra.parse.xliff(src), out)
    ),
    "async read": lambda src, out: movra.write.xliff(asyncio.run(_read_async(src)), out),
    "python decoder": lambda src, out: movra.write.xliff(_python_units(src), out),
    "python decoder (native)": lambda src, out: _python_units(src).export.xliff(out),
}


@pytest.mark.parametrize("road", sorted(_ROADS))
@pytest.mark.parametrize("case", sorted(_CASES))
def test_seg_source_kept_while_it_segments_the_source(tmp_path, case, road):
    source, segmented, target, space, kept = _CASES[case]
    src, out = tmp_path / "in.xlf", tmp_path / "out.xlf"
    src.write_text(_xliff(source, segmented, target, space), encoding="utf-8")
    if kept:
        assert_valid_xliff(src)
    _ROADS[road](src, out)
    assert_valid_xliff(out)
    written = etree.parse(str(out))
    mids = written.xpath("//x:target//x:mrk[@mtype='seg']/@mid", namespaces=_NS)
    assert bool(written.xpath("//x:seg-source", namespaces=_NS)) is kept
    assert mids == (["0", "1"] if kept else [])
    unit = next(iter(movra.parse.xliff(out).data.values()))
    assert "Bonjour." in (unit.target or "")
