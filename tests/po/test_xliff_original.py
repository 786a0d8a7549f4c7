"""An XLIFF file written from a PO catalogue names, in ``<file original>``, the catalogue it
was read from (relative, as the caller named it; an absolute path by its file name), never
the XLIFF file's own path, on every road."""

from __future__ import annotations

import asyncio
import os
from collections.abc import Callable
from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.types import BaseStructure, Data, StreamingStructure
from tests.schema_checks import assert_valid_xliff

_PO = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    'msgid "Hi"\nmsgstr "Hallo"\n'
)


def _generator(path: str) -> StreamingStructure:
    streamed = movra.stream.po(path, "en", "de")
    items = list(streamed.items)
    return StreamingStructure(
        source_locale="en",
        target_locale="de",
        items=(pair for pair in items),
        extensions=streamed.extensions,
    )


_ROADS: dict[str, Callable[[str, Path], None]] = {
    "parse.write": lambda src, out: movra.write.xliff(movra.parse.po(src, "en", "de"), out),
    "parse.export": lambda src, out: movra.parse.po(src, "en", "de").export.xliff(out),
    "no progress": lambda src, out: movra.write.xliff(
        movra.parse.po(src, "en", "de", progress=False), out
    ),
    "stream.write": lambda src, out: movra.write.xliff(movra.stream.po(src, "en", "de"), out),
    "generator": lambda src, out: movra.write.xliff(_generator(src), out),
    "async": lambda src, out: asyncio.run(
        movra.async_.write.xliff(movra.parse.po(src, "en", "de"), out)
    ),
    "async stream": lambda src, out: asyncio.run(
        movra.async_.write.xliff(movra.stream.po(src, "en", "de"), out)
    ),
}


def _original(path: Path) -> str:
    root = etree.parse(str(path)).getroot()
    (file,) = root.findall("{urn:oasis:names:tc:xliff:document:1.2}file")
    return file.get("original")


@pytest.mark.parametrize("road", sorted(_ROADS))
@pytest.mark.parametrize(
    ("given", "expected"),
    [("l10n/app.po", "l10n/app.po"), ("app.po", "app.po"), ("<absolute>", "app.po")],
)
def test_original_names_the_catalogue_read(tmp_path, monkeypatch, road, given, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "l10n").mkdir()
    for folder in (tmp_path, tmp_path / "l10n"):
        (folder / "app.po").write_text(_PO, encoding="utf-8")
    source = str(tmp_path / "app.po") if given == "<absolute>" else given
    out = tmp_path / "out" / "app.de.xlf"
    out.parent.mkdir()
    _ROADS[road](source, out.resolve())
    assert_valid_xliff(out)
    assert _original(out) == expected
    assert os.fspath(tmp_path) not in out.read_text(encoding="utf-8")
    back = movra.parse.xliff(out)
    assert [unit.target for unit in back.data.values()] == ["Hallo"]


def test_a_catalogue_of_no_known_file_is_the_default_resource(tmp_path):
    document = BaseStructure(
        source_locale="en",
        target_locale="de",
        data={"Hi": Data(source="Hi", target="Hallo", extensions={"po_msgid": "Hi"})},
        extensions={"input_format": "po"},
    )
    out = tmp_path / "app.de.xlf"
    movra.write.xliff(document, out)
    assert _original(out) == "movra"
