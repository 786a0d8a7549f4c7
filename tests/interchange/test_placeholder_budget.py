"""Every whole TMX and XLIFF read counts the placeholders and inline codes it projects over
the document and refuses the unit that passes its bound (one per two bytes of its input),
naming the file and the limit, before the document's objects are all built; a stream counts
none."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from movra import convert, parse, stream
from movra.parsers import projection
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor

# Three units of 10 runtime placeholders a side, source and target: 60 in the document.
TOTAL = 60
SIDE = "a%sb" * 10
TARGET = "c%dd" * 10


def _xliff() -> str:
    units = "".join(
        f'<trans-unit id="u{i}"><source>{SIDE}</source><target>{TARGET}</target></trans-unit>'
        for i in (1, 2, 3)
    )
    return (
        '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="f" source-language="en" target-language="de" datatype="plaintext">'
        f"<body>{units}</body></file></xliff>"
    )


def _tmx() -> str:
    units = "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>{SIDE}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{TARGET}</seg></tuv></tu>'
        for i in (1, 2, 3)
    )
    return (
        '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext"'
        ' segtype="sentence" o-tmf="x" adminlang="en" creationtool="x" creationtoolversion="1"/>'
        f"<body>{units}</body></tmx>"
    )


async def _drained(items: Any) -> list[Any]:
    return [item async for item in items]


Road = Callable[[Path, Path], Any]

ROADS: dict[str, Road] = {
    "parse.file": lambda src, out: parse.file(str(src)),
    "parse with tags": lambda src, out: parse.file(str(src), include_tags=True),
    "stream items": lambda src, out: list(stream.file(str(src)).items),
    "stream items with tags": lambda src, out: list(stream.file(str(src), include_tags=True).items),
    "async": lambda src, out: asyncio.run(
        _drained((parse.async_.tmx if src.suffix == ".tmx" else parse.async_.xliff)(str(src)))
    ),
    "python reader": lambda src, out: list(
        (TmxExtractor if src.suffix == ".tmx" else XliffExtractor)(
            str(src), complex_units="python"
        ).extract()
    ),
}
TMX_ROADS: dict[str, Road] = {
    "tmx_parallel": lambda src, out: parse.tmx_parallel(str(src), progress=False),
    "tmx_parallel in batches": lambda src, out: parse.tmx_parallel(
        str(src), options=parse.TmxParallelOptions(workers=2, batch_units=1), progress=False
    ),
    "tmx_to_csv": lambda src, out: convert.tmx_to_csv(str(src), str(out)),
}
CASES = [("in.xlf", road) for road in ROADS] + [("in.tmx", road) for road in {**ROADS, **TMX_ROADS}]
ALL_ROADS = {**ROADS, **TMX_ROADS}
# A stream holds one unit at a time: it counts no placeholders over the document.
STREAMED = {"stream items", "stream items with tags", "tmx_to_csv"}
WHOLE_CASES = [(name, road) for name, road in CASES if road not in STREAMED]
STREAMED_CASES = [(name, road) for name, road in CASES if road in STREAMED]


def _source(tmp_path: Path, name: str) -> Path:
    source = tmp_path / name
    source.write_text(_tmx() if name.endswith(".tmx") else _xliff())
    return source


@pytest.mark.parametrize(("name", "road"), WHOLE_CASES)
def test_a_road_refuses_the_unit_past_the_document_budget(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, road: str
) -> None:
    source = _source(tmp_path, name)
    monkeypatch.setattr(
        projection, "document_placeholder_limit", lambda path, limit=TOTAL - 1: limit
    )
    with pytest.raises(ValueError) as info:
        ALL_ROADS[road](source, tmp_path / "out.file")
    assert str(info.value) == (
        f"document placeholder limit {TOTAL - 1} exceeded in the translation unit 'u3' of {source}"
    )


@pytest.mark.parametrize(("name", "road"), STREAMED_CASES)
def test_a_stream_reads_past_any_document_bound(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, road: str
) -> None:
    source = _source(tmp_path, name)
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path: 1)
    ALL_ROADS[road](source, tmp_path / "out.file")


def test_a_whole_read_is_bounded_by_its_input_size(tmp_path: Path) -> None:
    # One placeholder per input byte: past one per two bytes, a unit's worth in.
    source = tmp_path / "dense.xlf"
    units = "".join(
        f'<trans-unit id="u{i}"><source>{"%s" * 2000}</source><target>{"%s" * 2000}</target>'
        "</trans-unit>"
        for i in range(8)
    )
    source.write_text(
        '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="f" source-language="en" target-language="de" datatype="plaintext">'
        f"<body>{units}</body></file></xliff>"
    )
    assert projection.document_placeholder_limit(source) == max(
        2 * 4096, source.stat().st_size // projection.INPUT_BYTES_PER_PLACEHOLDER
    )
    assert len(parse.xliff(str(source), progress=False).data) == 8
    assert projection.document_placeholder_limit(None) == projection.UNBOUNDED_PLACEHOLDERS


@pytest.mark.parametrize(("name", "road"), CASES)
def test_a_document_at_the_budget_reads(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str, road: str
) -> None:
    source = _source(tmp_path, name)
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=TOTAL: limit)
    ALL_ROADS[road](source, tmp_path / "out.file")


@pytest.mark.parametrize("name", ["in.xlf", "in.tmx"])
def test_the_budget_counts_each_stream_from_zero(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    source = _source(tmp_path, name)
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=TOTAL: limit)
    for _ in range(2):
        units = dict(stream.file(str(source)).items)
        assert list(units) == ["u1", "u2", "u3"]
        assert all(len(unit.tags.source_tag_map) == 10 for unit in units.values())


def test_a_read_without_projection_is_not_counted(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    source = _source(tmp_path, "in.xlf")
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=1: limit)
    document = parse.xliff(
        str(source), progress=False, runtime_placeholders=False, inline_placeholders=False
    )
    assert document.data["u3"].source == SIDE


# Whole reads build each unit right after projecting it: the unit past the budget is
# still refused before the malformed markup that follows it in the same file.
BROKEN_TAIL = {
    "in.xlf": '<trans-unit id="u4"><source>x</sourc></trans-unit>',
    "in.tmx": '<tu tuid="u4"><tuv xml:lang="en"><seg>x</sag></tuv></tu>',
}
WHOLE_READS: dict[str, Callable[[Path], Any]] = {
    "in.xlf": lambda src: parse.xliff(str(src), progress=False),
    "in.tmx": lambda src: parse.tmx(str(src), progress=False),
}


@pytest.mark.parametrize("name", ["in.xlf", "in.tmx"])
def test_the_budget_is_refused_before_a_later_read_error(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, name: str
) -> None:
    source = _source(tmp_path, name)
    source.write_text(source.read_text().replace("</body>", BROKEN_TAIL[name] + "</body>"))
    monkeypatch.setattr(
        projection, "document_placeholder_limit", lambda path, limit=TOTAL - 1: limit
    )
    with pytest.raises(ValueError) as info:
        WHOLE_READS[name](source)
    assert str(info.value) == (
        f"document placeholder limit {TOTAL - 1} exceeded in the translation unit 'u3' of {source}"
    )
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=TOTAL: limit)
    with pytest.raises(ValueError, match="invalid XML"):
        WHOLE_READS[name](source)
