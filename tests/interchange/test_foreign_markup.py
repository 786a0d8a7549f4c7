"""Elements of other vocabularies in TMX and XLIFF files.

An element of no TMX code name inside a ``seg`` keeps its text as the segment's: it is
a pair of codes around it, on the native and the Python reading paths alike, and the
text survives every conversion. A namespace prefix that nothing declares is refused on
every road, naming the file and the prefix.
"""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Any

import pytest

from movra import convert, parse, stream
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

TMX_HEAD = (
    '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext"'
    ' segtype="sentence" o-tmf="x" adminlang="en" creationtool="x" creationtoolversion="1"/>'
    "<body>"
)
ODD = 'xmlns:o="urn:odd"'


def _tmx(seg: str, target: str | None = None) -> str:
    target = seg if target is None else target
    return (
        TMX_HEAD + f'<tu tuid="t1"><tuv xml:lang="en"><seg>{seg}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu></body></tmx>'
    )


def _extract(reader: type, path: Path, complex_units: str) -> dict[str, Any]:
    extractor = reader(str(path), complex_units=complex_units)
    try:
        return dict(extractor.extract(runtime_placeholders=False, inline_placeholders=False))
    finally:
        extractor.close()


def _codes(unit: Any) -> list[tuple[str, str | None, str | None]]:
    tags = unit.tags
    return [
        (
            str(tags.source_tag_map[part.ref].type),
            tags.source_tag_map[part.ref].original_name,
            tags.source_tag_map[part.ref].pair_id,
        )
        for part in tags.source_parts
        if hasattr(part, "ref")
    ]


# seg content, the text read, the codes read (type, element, pair) in order.
SEGMENTS = {
    "word": (
        f"A <o:b {ODD}>bold</o:b> Z",
        "A bold Z",
        [("custom.open", "o:b", "p0"), ("custom.close", "o:b", "p0")],
    ),
    "nested": (
        f"A <o:b {ODD}>bold <o:i>it</o:i></o:b> Z",
        "A bold it Z",
        [
            ("custom.open", "o:b", "p0"),
            ("custom.open", "o:i", "p1"),
            ("custom.close", "o:i", "p1"),
            ("custom.close", "o:b", "p0"),
        ],
    ),
    "inside-hi": (
        f'A <hi x="1"><o:b {ODD}>bold</o:b></hi> Z',
        "A bold Z",
        [
            ("custom.open", "hi", "p0"),
            ("custom.open", "o:b", "p1"),
            ("custom.close", "o:b", "p1"),
            ("custom.close", "hi", "p0"),
        ],
    ),
    "around-a-code": (
        f'A <o:b {ODD}>x<ph x="1">&lt;br/&gt;</ph>y</o:b> Z',
        "A xy Z",
        [
            ("custom.open", "o:b", "p0"),
            ("custom.standalone", "ph", None),
            ("custom.close", "o:b", "p0"),
        ],
    ),
    "empty": (f"A <o:br {ODD}/> Z", "A  Z", [("custom.standalone", "o:br", None)]),
}


@pytest.mark.parametrize(("seg", "text", "codes"), SEGMENTS.values(), ids=SEGMENTS.keys())
def test_foreign_elements_are_code_pairs_around_their_text(
    tmp_path: Path, seg: str, text: str, codes: list[Any]
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(_tmx(seg))
    native = _extract(TmxExtractor, source, "native")
    python = _extract(TmxExtractor, source, "python")
    assert native == python
    unit = native["t1"]
    assert unit.source == text
    assert unit.targets["de"].text == text
    assert _codes(unit) == codes


def _written_text(path: Path) -> tuple[str, str]:
    unit = parse.file(str(path), runtime_placeholders=False, inline_placeholders=False).data
    (only,) = unit.values()
    target = only.target if only.target is not None else next(iter(only.targets.values())).text
    return only.source, target


ROADS = {
    "tmx_to_tmx": lambda src, out: convert.tmx_to_tmx(str(src), str(out)),
    "tmx_to_xliff": lambda src, out: convert.tmx_to_xliff(str(src), str(out)),
    "write.tmx": lambda src, out: parse.write.tmx(parse.file(str(src)), str(out)),
    "export.xliff": lambda src, out: parse.file(str(src)).export.xliff(str(out)),
    "async write.xliff": lambda src, out: asyncio.run(
        parse.write.async_.xliff(parse.file(str(src)), str(out))
    ),
    "stream export.tmx": lambda src, out: stream.file(str(src)).export.tmx(str(out)),
}


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("seg", "text"), [(s, t) for s, t, _ in SEGMENTS.values()], ids=SEGMENTS)
def test_the_text_of_a_foreign_element_survives_conversion(
    tmp_path: Path, road: str, seg: str, text: str
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(_tmx(seg))
    out = tmp_path / ("out.xlf" if "xliff" in road else "out.tmx")
    ROADS[road](source, out)
    (assert_valid_xliff if out.suffix == ".xlf" else assert_valid_tmx)(out)
    assert _written_text(out) == (text, text)


XLIFF_HEAD = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" target-language="de" datatype="plaintext">'
    "<body>"
)
XLIFF_TAIL = "</body></file></xliff>"

# A document, the prefix nothing declares and where it stands.
UNDECLARED = {
    "tmx seg element": (_tmx("A <o:b>bold</o:b> Z", "B"), "tmx", "'o' on element o:b"),
    "tmx tu attribute": (
        TMX_HEAD.replace("<body>", '<body><tu tuid="t1" o:k="v">')
        + '<tuv xml:lang="en"><seg>A</seg></tuv></tu></body></tmx>',
        "tmx",
        "'o' on attribute o:k of element tu",
    ),
    "tmx header attribute": (
        TMX_HEAD.replace("<header ", '<header o:k="v" ') + "</body></tmx>",
        "tmx",
        "'o' on attribute o:k of element header",
    ),
    "tmx declared on a sibling": (
        TMX_HEAD + f'<tu tuid="t1" {ODD}><tuv xml:lang="en"><seg>A</seg></tuv></tu>'
        '<tu tuid="t2"><tuv xml:lang="en"><seg><o:b>B</o:b></seg></tuv></tu></body></tmx>',
        "tmx",
        "'o' on element o:b",
    ),
    "xliff unit attribute": (
        XLIFF_HEAD + '<trans-unit id="u1" x:k="v"><source>a</source></trans-unit>' + XLIFF_TAIL,
        "xliff",
        "'x' on attribute x:k of element trans-unit",
    ),
    "xliff inline element": (
        XLIFF_HEAD + '<trans-unit id="u1"><source>a <x:b/></source></trans-unit>' + XLIFF_TAIL,
        "xliff",
        "'x' on element x:b",
    ),
    "xliff file attribute": (
        XLIFF_HEAD.replace("<file ", '<file x:k="v" ')
        + '<trans-unit id="u1"><source>a</source></trans-unit>'
        + XLIFF_TAIL,
        "xliff",
        "'x' on attribute x:k of element file",
    ),
}

READ_ROADS = {
    "parse.file": lambda path: parse.file(str(path)),
    "parse async": lambda path: asyncio.run(_collect(parse.async_.file(str(path)))),
    "stream": lambda path: list(stream.file(str(path)).items),
    "native reader": lambda path: _extract(_READERS[path.suffix], path, "native"),
    "python reader": lambda path: _extract(_READERS[path.suffix], path, "python"),
    "stream export.tmx": lambda path: stream.file(str(path)).export.tmx(str(path) + ".out"),
    "stream export.xliff": lambda path: stream.file(str(path)).export.xliff(str(path) + ".out"),
}
_READERS = {".tmx": TmxExtractor, ".xlf": XliffExtractor}


async def _collect(items: Any) -> list[Any]:
    return [item async for item in items]


@pytest.mark.parametrize("road", READ_ROADS)
@pytest.mark.parametrize(("text", "fmt", "where"), UNDECLARED.values(), ids=UNDECLARED.keys())
def test_an_undeclared_prefix_is_refused(
    tmp_path: Path, road: str, text: str, fmt: str, where: str
) -> None:
    source = tmp_path / ("in.tmx" if fmt == "tmx" else "in.xlf")
    source.write_text(text)
    with pytest.raises(ValueError) as info:
        READ_ROADS[road](source)
    message = str(info.value)
    assert f"undeclared namespace prefix {where}" in message
    assert message.endswith(f" in {source}")
    assert not Path(str(source) + ".out").exists()


@pytest.mark.parametrize(
    "text",
    [
        _tmx(f"A <o:b {ODD}>bold</o:b> Z"),
        TMX_HEAD.replace("<tmx ", f"<tmx {ODD} ")
        + '<tu tuid="t1" o:k="v"><tuv xml:lang="en"><seg>A <o:b>x</o:b></seg></tuv></tu>'
        "</body></tmx>",
    ],
    ids=["declared-on-the-element", "declared-on-the-root"],
)
def test_declared_prefixes_are_read(tmp_path: Path, text: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(text)
    assert list(parse.file(str(source)).data) == ["t1"]
