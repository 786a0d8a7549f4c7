"""A document sent out through an exchange file and written back into its source.

The exchange file names the fingerprint of the source it was made from, so the
translations are refused for a source that changed since, as they are in memory.
"""

from __future__ import annotations

import asyncio
import zipfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import docx
import pptx
import pytest
from lxml import etree

import movra.convert
import movra.parse.async_
from movra import parse, stream, write
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.io.fingerprint import file_fingerprint
from movra.office.errors import OfficeReinsertionError

IDML_SAMPLE = Path(__file__).resolve().parents[1] / "data" / "idml" / "interview.idml"
XLIFF_NS = {"x": "urn:oasis:names:tc:xliff:document:1.2"}


def _docx(path: Path, text: str) -> None:
    document = docx.Document()
    document.add_paragraph(text)
    paragraph = document.add_paragraph("Second ")
    paragraph.add_run("bold").bold = True
    document.save(path)


def _pptx(path: Path, text: str) -> None:
    deck = pptx.Presentation()
    slide = deck.slides.add_slide(deck.slide_layouts[5])
    slide.shapes.title.text = text
    deck.save(path)


def _html(path: Path, text: str) -> None:
    path.write_text(f"<html><body><p>{text}</p><p>Second <b>bold</b></p></body></html>")


def _idml(path: Path, text: str) -> None:
    with zipfile.ZipFile(IDML_SAMPLE) as source, zipfile.ZipFile(path, "w") as out:
        for info in source.infolist():
            data = source.read(info)
            if info.filename.startswith("Stories/"):
                data = data.replace(b"<Content>", f"<Content>{text} ".encode(), 1)
            out.writestr(info, data)


SOURCES: dict[str, Callable[[Path, str], None]] = {
    "docx": _docx,
    "pptx": _pptx,
    "html": _html,
    "idml": _idml,
}


def _translated(items: Any) -> Iterator[tuple[str, Data]]:
    for key, unit in items:
        unit.target = "ZZ " + unit.source
        yield key, unit


def _read_source(fmt: str, path: Path, road: str, include_tags: bool) -> Any:
    if road == "stream":
        document = getattr(stream, fmt)(path, "en", "de", include_tags=include_tags)
        document.items = _translated(document.items)
        return document
    document = getattr(parse, fmt)(path, "en", "de", progress=False, include_tags=include_tags)
    for _key, _unit in _translated(document.data.items()):
        pass
    return document


def _read_exchange(kind: str, path: Path, road: str) -> BaseStructure | StreamingStructure:
    if road == "stream":
        return stream.po(path, "en", "de") if kind == "po" else getattr(stream, kind)(path)
    if road == "async":
        # The asynchronous readers give units only: the fingerprint comes with each.
        async def drained() -> dict[str, Data]:
            read = getattr(movra.parse.async_, kind)
            bridge = read(path, "en", "de") if kind == "po" else read(path)
            try:
                return {key: unit async for key, unit in bridge}
            finally:
                await bridge.aclose()

        return BaseStructure(source_locale="en", target_locale="de", data=asyncio.run(drained()))
    if kind == "po":
        return parse.po(path, "en", "de", progress=False)
    return getattr(parse, kind)(path, progress=False)


def _export(document: Any, path: Path, kind: str, writer: str) -> None:
    if writer == "proxy":
        getattr(document.export, kind)(path)
    else:
        getattr(write, kind)(document, path)


def _write_back(fmt: str, document: Any, output: Path, source: Path) -> None:
    options = {"target_locale": "de"} if fmt in ("docx", "pptx") else {}
    getattr(write, fmt)(document, output, source, **options)


# (exchange format, its writer, how the source is read, how the exchange file is read)
ROADS = [
    pytest.param("xliff", "write", "whole", "whole", id="xliff"),
    pytest.param("xliff", "proxy", "whole", "stream", id="xliff-native-streamed"),
    pytest.param("xliff", "write", "stream", "async", id="xliff-from-stream-async"),
    pytest.param("tmx", "write", "whole", "whole", id="tmx"),
    pytest.param("tmx", "proxy", "whole", "stream", id="tmx-native-streamed"),
    pytest.param("tmx", "write", "stream", "async", id="tmx-from-stream-async"),
    pytest.param("po", "write", "whole", "whole", id="po"),
    pytest.param("po", "write", "stream", "stream", id="po-from-stream-streamed"),
    pytest.param("po", "proxy", "whole", "async", id="po-proxy-async"),
]


@pytest.mark.parametrize("include_tags", [False, True], ids=["default", "tags"])
@pytest.mark.parametrize(("kind", "writer", "source_road", "exchange_road"), ROADS)
@pytest.mark.parametrize("fmt", sorted(SOURCES))
def test_a_changed_source_is_refused_and_the_same_one_written(
    tmp_path: Path,
    fmt: str,
    kind: str,
    writer: str,
    source_road: str,
    exchange_road: str,
    include_tags: bool,
) -> None:
    if fmt == "idml" and not IDML_SAMPLE.exists():
        pytest.skip("no IDML sample")
    original, changed = tmp_path / f"a.{fmt}", tmp_path / f"b.{fmt}"
    SOURCES[fmt](original, "Original text.")
    SOURCES[fmt](changed, "Changed text.")
    exchange = tmp_path / f"sent.{kind}"
    _export(_read_source(fmt, original, source_road, include_tags), exchange, kind, writer)
    assert file_fingerprint(original) in exchange.read_text(encoding="utf-8")

    back = _read_exchange(kind, exchange, exchange_road)
    with pytest.raises((ValueError, OfficeReinsertionError), match=f"b\\.{fmt}"):
        _write_back(fmt, back, tmp_path / f"refused.{fmt}", changed)
    assert not (tmp_path / f"refused.{fmt}").exists()

    output = tmp_path / f"out.{fmt}"
    _write_back(fmt, _read_exchange(kind, exchange, exchange_road), output, original)
    texts = [
        unit.source
        for unit in getattr(parse, fmt)(output, "en", "de", progress=False).data.values()
    ]
    assert texts and all(text.startswith("ZZ ") for text in texts[:1])


def test_the_xliff_header_names_the_fingerprint_on_both_writers(tmp_path: Path) -> None:
    source = tmp_path / "a.docx"
    _docx(source, "Hello")
    document = parse.docx(source, "en", "de", progress=False)
    write.xliff(document, tmp_path / "main.xlf")
    document.export.xliff(tmp_path / "native.xlf")
    main = (tmp_path / "main.xlf").read_bytes()
    assert main == (tmp_path / "native.xlf").read_bytes()
    root = etree.fromstring(main)
    props = root.xpath(
        "//x:file/x:header/x:prop-group[@name='movra']/x:prop[@prop-type='source-fingerprint']",
        namespaces=XLIFF_NS,
    )
    assert [prop.text for prop in props] == [file_fingerprint(source)]


def test_the_fingerprint_passes_from_one_exchange_file_to_another(tmp_path: Path) -> None:
    original, changed = tmp_path / "a.html", tmp_path / "b.html"
    _html(original, "Original text.")
    _html(changed, "Changed text.")
    document = _read_source("html", original, "whole", False)
    write.po(document, tmp_path / "a.po")
    write.tmx(parse.po(tmp_path / "a.po", "en", "de", progress=False), tmp_path / "a.tmx")
    write.xliff(parse.tmx(tmp_path / "a.tmx", progress=False), tmp_path / "a.xlf")
    back = parse.xliff(tmp_path / "a.xlf", progress=False)
    with pytest.raises(ValueError, match=r"b\.html"):
        write.html(back, tmp_path / "out.html", changed)


@pytest.mark.parametrize(
    ("first", "convert"),
    [
        pytest.param("tmx", lambda a, b: movra.convert.tmx_to_xliff(a, b), id="tmx-to-xliff"),
        pytest.param("xliff", lambda a, b: stream.xliff(a).export.tmx(b), id="xliff-to-tmx"),
        pytest.param("tmx", lambda a, b: stream.tmx(a).export.xliff(b), id="tmx-stream-to-xliff"),
    ],
)
def test_a_converted_exchange_file_keeps_the_fingerprint(
    tmp_path: Path, first: str, convert: Callable[[Path, Path], Any]
) -> None:
    original, changed = tmp_path / "a.html", tmp_path / "b.html"
    _html(original, "Original text.")
    _html(changed, "Changed text.")
    sent = tmp_path / f"a.{first}"
    getattr(write, first)(_read_source("html", original, "whole", True), sent)
    second = "xliff" if first == "tmx" else "tmx"
    converted = tmp_path / f"b.{second}"
    convert(sent, converted)
    back = getattr(parse, second)(converted, progress=False)
    with pytest.raises(ValueError, match=r"b\.html"):
        write.html(back, tmp_path / "out.html", changed)


def test_units_of_two_sources_do_not_share_one_exchange_file(tmp_path: Path) -> None:
    first, second = tmp_path / "a.html", tmp_path / "b.html"
    _html(first, "One.")
    _html(second, "Two.")
    one = parse.html(first, "en", "de", progress=False)
    two = parse.html(second, "en", "de", progress=False)
    data = dict(one.data)
    data.update({"other:" + key: unit for key, unit in two.data.items()})
    mixed = BaseStructure(source_locale="en", target_locale="de", data=data)
    for kind in ("xliff", "tmx"):
        with pytest.raises(ValueError, match="other:html:p:0"):
            getattr(write, kind)(mixed, tmp_path / f"mixed.{kind}")
