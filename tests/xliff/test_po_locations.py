"""PO references in XLIFF 1.2: one `context-group purpose="location"` per reference (its
"sourcefile", and "linenumber" when it has one), as peers read them; the whole text in an
"x-po-references" context, as files of earlier versions hold it. Every reader road reads
both to the same `references` text, and a PO written from it carries the same `#:` line."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path

import pytest

from movra import parse, stream, write
from movra.exporters.xliff import export_xliff
from movra.parsers.interchange import convert_native_path
from movra.parsers.xliff.extraction import XliffExtractor
from tests.schema_checks import assert_valid_xliff
from tests.xliff._files import XLIFF12_NS


def _location(path: str, line: str | None = None, name: str = "po-reference") -> str:
    contexts = f'<context context-type="sourcefile">{path}</context>'
    if line is not None:
        contexts += f'<context context-type="linenumber">{line}</context>'
    return f'<context-group name="{name}" purpose="location">{contexts}</context-group>'


def _file(unit: str) -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?><xliff xmlns="{XLIFF12_NS}" version="1.2">'
        '<file original="a.po" datatype="po" source-language="en" target-language="de">'
        f'<body><trans-unit id="u"><source>A</source><target>B</target>{unit}</trans-unit>'
        "</body></file></xliff>"
    )


_INFORMATION = '<context-group name="e" purpose="information">{}</context-group>'
CASES = {
    "location-groups": (
        _location("a.c", "1", "r1") + _location("b,", name="r2") + _location("c:d", "30", "r3"),
        "a.c:1, b,, c:d:30",
        "#: a.c:1 b, c:d:30",
    ),
    "old-context": (
        _INFORMATION.format('<context context-type="x-po-references">a.c:1, b.c</context>'),
        "a.c:1, b.c",
        "#: a.c:1 b.c",
    ),
    # The context is movra's own carrier: it holds what the groups could not.
    "context-before-groups": (
        _INFORMATION.format('<context context-type="x-po-references">a.c:1,  b.c</context>')
        + _location("z.c", "9"),
        "a.c:1,  b.c",
        "#: a.c:1 b.c",
    ),
    # Groups of one name, as translate-toolkit writes them (the schema refuses that); a group
    # without a file, one of another purpose and one in an alternative say nothing.
    "peer-groups": (
        _location("a.c", "1")
        + _location("b.c", "")
        + '<context-group name="x" purpose="location"><context context-type="linenumber">4'
        '</context></context-group><context-group name="y" purpose="information"><context '
        'context-type="sourcefile">i.c</context></context-group><alt-trans><target>C</target>'
        + _location("alt.c", "2", "z")
        + "</alt-trans>",
        "a.c:1, b.c",
        "#: a.c:1 b.c",
    ),
}


def _native(path: Path) -> dict[str, object]:
    return dict(parse.xliff(str(path), progress=False).data)


def _python_units(path: Path) -> dict[str, object]:
    return dict(XliffExtractor(str(path), complex_units="python").extract())


def _streamed(path: Path) -> dict[str, object]:
    return dict(stream.xliff(str(path)).items)


def _async(path: Path) -> dict[str, object]:
    async def drained() -> dict[str, object]:
        return {key: unit async for key, unit in parse.async_.xliff(str(path))}

    return asyncio.run(drained())


READERS: dict[str, Callable[[Path], dict[str, object]]] = {
    "parse": _native,
    "python-units": _python_units,
    "stream": _streamed,
    "async": _async,
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", CASES)
def test_every_reader_reads_the_references(tmp_path: Path, case: str, reader: str) -> None:
    unit, references, _ = CASES[case]
    path = tmp_path / "a.xlf"
    path.write_text(_file(unit), encoding="utf-8")
    (data,) = READERS[reader](path).values()
    assert data.extensions.get("references") == references  # type: ignore[attr-defined]


@pytest.mark.parametrize("road", ["read", "convert"])
@pytest.mark.parametrize("case", CASES)
def test_references_reach_the_po_written_from_xliff(tmp_path: Path, case: str, road: str):
    unit, _, line = CASES[case]
    path = tmp_path / "a.xlf"
    path.write_text(_file(unit), encoding="utf-8")
    po = tmp_path / "a.po"
    if road == "read":
        write.po(parse.xliff(str(path), progress=False), str(po))
    else:
        convert_native_path(str(path), str(po), "xliff", "po")
    assert [x for x in po.read_text(encoding="utf-8").splitlines() if x.startswith("#:")] == [line]


@pytest.mark.parametrize(
    ("references", "groups"),
    [
        pytest.param("a.c:1, b,, c:d:30", 3, id="paths-and-lines"),
        pytest.param("a.c:1,b.c:2", 1, id="one-item-without-space"),
        pytest.param(":12, x:, d:1a", 3, id="no-line-to-take"),
        pytest.param("a.c, , b.c", 0, id="empty-item"),
        pytest.param(", a.c", 0, id="empty-first-item"),
        pytest.param("a.c:1, ", 0, id="empty-last-item"),
    ],
)
@pytest.mark.parametrize("writer", ["native", "python"])
def test_written_references_read_back_as_they_were(
    tmp_path: Path, references: str, groups: int, writer: str
) -> None:
    source = tmp_path / "in.xlf"
    unit = _INFORMATION.format(f'<context context-type="x-po-references">{references}</context>')
    source.write_text(_file(unit), encoding="utf-8")
    document = parse.xliff(str(source), progress=False)
    written = tmp_path / "out.xlf"
    (write.xliff if writer == "native" else export_xliff)(document, str(written))
    assert_valid_xliff(written)
    text = written.read_text(encoding="utf-8")
    assert text.count('purpose="location"') == groups
    assert ('context-type="x-po-references"' in text) == (groups == 0)
    for read in READERS.values():
        (data,) = read(written).values()
        assert data.extensions["references"] == references  # type: ignore[attr-defined]
