"""HTML through the public roads: detection and dispatch, parse, stream and file rows."""

from __future__ import annotations

import asyncio

import pytest

import movra.parse
import movra.parse.async_
import movra.stream
import movra.stream.async_
from movra import importers
from movra.data.dict_projection import iter_file_rows
from movra.data.interchange_types import DictField, StringMode

PAGE = (
    '<!DOCTYPE html><html lang="en"><head><title>Title</title>'
    '<meta name="description" content="About"></head>'
    '<body><h1>Hello <b>world</b></h1><p>Good bye</p><img alt="Logo"></body></html>'
)
IDS = ["html:meta.description:0", "html:title:1", "html:h1:2", "html:p:3", "html:img.alt:4"]


@pytest.fixture
def page(tmp_path):
    path = tmp_path / "page.html"
    path.write_text(PAGE, encoding="utf-8")
    return path


def test_import_file_and_stream_file_detect_html(page):
    document = importers.import_file(str(page))
    assert list(document.data) == IDS
    assert document.extensions == {
        "input_format": "html",
        "source_file": str(page),
        "source_html": str(page),
    }
    streamed = importers.stream_file(str(page))
    assert streamed.source_locale == "en"
    assert [key for key, _ in streamed.items] == IDS


def test_import_file_async(page):
    async def drain():
        return [key async for key, _ in importers.import_file_async(str(page))]

    assert asyncio.run(drain()) == IDS


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda p: list(movra.parse.html(str(p), progress=False).data), IDS),
        (lambda p: [k for k, _ in movra.stream.html(str(p), "en", "de").items], IDS),
        (lambda p: movra.parse.html(str(p), "fr", "de", progress=False).target_locale, "de"),
        (lambda p: movra.parse.html(str(p), progress=False).source_language, "en"),
        (
            lambda p: (
                movra.parse.html(str(p), progress=False, include_tags=True).data["html:h1:2"].source
            ),
            "Hello <b>world</b>",
        ),
    ],
)
def test_parse_and_stream(page, call, expected):
    assert call(page) == expected


def test_the_async_forms(page):
    async def both():
        parsed = [key async for key, _ in movra.parse.async_.html(str(page))]
        streamed = [key async for key, _ in movra.stream.async_.html(str(page))]
        return parsed, streamed

    assert asyncio.run(both()) == (IDS, IDS)


def test_file_rows_of_a_page(page):
    fields = (DictField.UNIT_ID, DictField.SOURCE, DictField.SOURCE_LANGUAGE)
    rows = list(iter_file_rows(page, "en", "", "", fields, StringMode.SANITIZED))
    assert [row["unit_id"] for row in rows] == IDS
    assert rows[3]["source"] == "Good bye" and rows[3]["source_language"] == "en"
    raw = list(iter_file_rows(page, "en", "", "", (DictField.SOURCE,), StringMode.RAW))
    assert raw[2]["source"] == "Hello <b>world</b>"


def _read_roads(path):
    async def parsed():
        return [key async for key, _ in movra.parse.async_.html(str(path))]

    async def streamed():
        return [key async for key, _ in movra.stream.async_.html(str(path))]

    return {
        "parse": list(movra.parse.html(str(path), progress=False).data),
        "stream": [key for key, _ in movra.stream.html(str(path)).items],
        "async parse": asyncio.run(parsed()),
        "async stream": asyncio.run(streamed()),
    }


def _exported(path, out):
    from movra.exporters import export_html, export_html_async, regen_html

    outputs = []
    for write in (
        lambda d: export_html(d, out, path),
        lambda d: regen_html(d, path, out),
        lambda d: asyncio.run(export_html_async(d, out, path)),
    ):
        write(movra.stream.html(str(path)))
        outputs.append(out.read_bytes())
    return outputs


@pytest.mark.parametrize(
    "content",
    [b"", b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff", b"\xef\xbb\xbf \n"],
    ids=["no bytes", "utf-8 mark", "utf-16le mark", "utf-16be mark", "mark and white space"],
)
def test_a_page_of_nothing_reads_and_writes_as_a_blank_page(tmp_path, content):
    # As a page of white space: no units on any road, the same page written from it.
    blank = tmp_path / "blank.html"
    blank.write_bytes(b" \n")
    path = tmp_path / "page.html"
    path.write_bytes(content)
    roads = _read_roads(path)
    assert roads == dict.fromkeys(roads, [])
    assert _exported(path, tmp_path / "out.html") == _exported(blank, tmp_path / "out.html")
