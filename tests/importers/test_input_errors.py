"""Undecodable text inputs are refused naming the file and the place."""

from __future__ import annotations

import asyncio
import json

import pytest

import movra.convert
import movra.parse
import movra.stream
from movra.io.input_errors import _invalid_utf8
from movra.parse import async_ as parse_async
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.xliff.extraction import XliffExtractor
from movra.stream import async_ as stream_async

LONG_PREFIX = "x" * 65535 + "é"  # a two-byte letter across the first read boundary


def _json(path):
    return movra.parse.json_i18n(str(path), progress=False)


def _csv(path):
    return movra.parse.csv(str(path), progress=False)


@pytest.mark.parametrize(
    ("read", "name", "content", "error", "message"),
    [
        (_json, "empty.json", b"", ValueError, "{path}: JSON i18n input is empty"),
        (_json, "blank.json", b" \n\t\n", ValueError, "{path}: JSON i18n input is empty"),
        (
            _json,
            "cut.json",
            b'{"a": {"b": "x", "c": ',
            json.JSONDecodeError,
            "{path}: Expected a JSON value: line 1 column 23 (char 22)",
        ),
        (
            _json,
            "cut-lines.json",
            b'{\n  "a": "x",\n  "b": ',
            json.JSONDecodeError,
            "{path}: Expected a JSON value: line 3 column 8 (char 21)",
        ),
        (
            _json,
            "latin1.json",
            '{"a": "Grüße"}'.encode("latin-1"),
            ValueError,
            "{path}:1: JSON i18n input is not valid UTF-8 (byte 9)",
        ),
        (
            _csv,
            "latin1.csv",
            "id,en,de\nk1,Hi,Grüße\n".encode("latin-1"),
            ValueError,
            "{path}:2: CSV input is not valid UTF-8 (byte 17)",
        ),
        (
            movra.parse.file,
            "latin1.csv",
            "source,target\nHi,Grüße\n".encode("latin-1"),
            ValueError,
            "{path}:2: CSV input is not valid UTF-8 (byte 19)",
        ),
    ],
)
def test_the_error_names_the_file_and_place(tmp_path, read, name, content, error, message):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(error) as caught:
        read(path)
    assert str(caught.value).startswith(message.format(path=path))


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        (b"ok\n\xff", (2, 3)),
        (LONG_PREFIX.encode() + b"\n\n\xfe", (3, 65539)),
        ((LONG_PREFIX + "y" * 70000).encode() + b"\xc3(", (1, 135537)),
        (LONG_PREFIX.encode() + b"\n", None),
    ],
)
def test_the_first_undecodable_byte_is_found_across_reads(tmp_path, content, expected):
    path = tmp_path / "big.txt"
    path.write_bytes(content)
    found = _invalid_utf8(str(path))
    assert found == expected
    if expected is not None:
        with pytest.raises(UnicodeDecodeError) as caught:
            content.decode("utf-8")
        assert caught.value.start == expected[1]


async def _drain(items):
    return [item async for item in items]


# Every road a file of one format can be read by: whole, streamed, and their async twins.
ROADS = {
    "parse": lambda fmt, path: getattr(movra.parse, fmt)(path, progress=False),
    "stream": lambda fmt, path: list(getattr(movra.stream, fmt)(path).items),
    "parse-async": lambda fmt, path: asyncio.run(_drain(getattr(parse_async, fmt)(path))),
    "stream-async": lambda fmt, path: asyncio.run(_drain(getattr(stream_async, fmt)(path))),
}

TMX_CUT = (
    b'<?xml version="1.0"?><tmx version="1.4"><header srclang="en"/><body>'
    b'<tu tuid="a"><tuv xml:lang="en"><seg>Hi</seg></tuv></tu>'
    b'<tu tuid="b"><tuv xml:lang="en"><seg>Th'
)
XLIFF_CUT = (
    b'<?xml version="1.0"?><xliff version="1.2" '
    b'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file source-language="en" '
    b'target-language="de" original="x" datatype="plaintext"><body>'
    b'<trans-unit id="u1"><source>Hi <g id="1">b</g></source></trans-unit>'
    b'<trans-unit id="u2"><source>Th <g id="2">x'
)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    ("fmt", "name", "content", "error", "message"),
    [
        ("json_i18n", "empty.json", b"", ValueError, "{path}: JSON i18n input is empty"),
        (
            "json_i18n",
            "cut.json",
            b'{"a": {"b": "x", "c": ',
            json.JSONDecodeError,
            "{path}: Expected a JSON value: line 1 column 23 (char 22)",
        ),
        (
            "json_i18n",
            "latin1.json",
            '{"a": "Grüße"}'.encode("latin-1"),
            ValueError,
            "{path}:1: JSON i18n input is not valid UTF-8 (byte 9)",
        ),
        (
            "csv",
            "latin1.csv",
            "id,en,de\nk1,Hi,Grüße\n".encode("latin-1"),
            ValueError,
            "{path}:2: CSV input is not valid UTF-8 (byte 17)",
        ),
        (
            "csv",
            "open.csv",
            b'id,en,de\nk1,"Hi,de\n',
            ValueError,
            "{path}: CSV quoted field opened on line 2 is not closed",
        ),
        (
            "xlsx",
            "text.xlsx",
            b"not a zip",
            ValueError,
            "{path}: XLSX package cannot be read: File is not a zip file",
        ),
        (
            "tmx",
            "cut.tmx",
            TMX_CUT,
            ValueError,
            "XML document ended inside a translation unit (id 'b', from byte 124) in {path}",
        ),
        (
            "xliff",
            "cut.xlf",
            XLIFF_CUT,
            ValueError,
            "XML document ended inside a translation unit (id 'u2', from byte 244) in {path}",
        ),
    ],
)
def test_every_road_names_the_file_and_place(tmp_path, road, fmt, name, content, error, message):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(error) as caught:
        ROADS[road](fmt, str(path))
    assert str(caught.value).startswith(message.format(path=path))


def test_the_cut_unit_offset_is_where_its_element_opens():
    assert TMX_CUT.index(b'<tu tuid="b"') == 124
    assert XLIFF_CUT.index(b'<trans-unit id="u2"') == 244


@pytest.mark.parametrize(
    ("extractor", "content", "unit"),
    [
        (TmxExtractor, TMX_CUT, "'b', from byte 124"),
        (XliffExtractor, XLIFF_CUT, "'u2', from byte 244"),
    ],
)
def test_a_cut_file_is_told_alike_when_complex_units_are_read_in_python(
    tmp_path, extractor, content, unit
):
    path = tmp_path / "cut.xml"
    path.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        list(extractor(str(path), complex_units="python").extract(include_tags=True))
    assert str(caught.value) == (
        f"XML document ended inside a translation unit (id {unit}) in {path}"
    )


@pytest.mark.parametrize("road", ["parse", "stream"])
def test_an_undecodable_target_file_is_the_one_named(tmp_path, road):
    source = tmp_path / "en.json"
    source.write_text('{"a": "Hello"}', encoding="utf-8")
    target = tmp_path / "de.json"
    target.write_bytes('{"a": "Grüße"}'.encode("latin-1"))
    read = {
        "parse": lambda: movra.parse.json_i18n(
            str(source), "en", "de", target_filepath=str(target), progress=False
        ),
        "stream": lambda: list(
            movra.stream.json_i18n(str(source), "en", "de", target_filepath=str(target)).items
        ),
    }[road]
    with pytest.raises(ValueError) as caught:
        read()
    assert str(caught.value) == f"{target}:1: JSON i18n input is not valid UTF-8 (byte 9)"


# The native JSON document on every road that reads one, conversions included.
MOVRA_JSON_ROADS = {
    "parse": lambda path, out: movra.parse.movra_json(path, progress=False),
    "parse-progress": lambda path, out: movra.parse.movra_json(path),
    "stream": lambda path, out: list(movra.stream.movra_json(path).items),
    "parse-async": lambda path, out: asyncio.run(_drain(parse_async.movra_json(path))),
    "to-xliff": lambda path, out: movra.convert.xliff_from_json(path, out / "o.xlf"),
    "to-tmx": lambda path, out: movra.convert.tmx_from_json(path, out / "o.tmx"),
}
MOVRA_JSON = '{\n  "source_locale": "en",\n  "data": {"a": {"source": "Grüße"}}\n}\n'


@pytest.mark.parametrize("road", MOVRA_JSON_ROADS)
@pytest.mark.parametrize(
    ("content", "error", "message"),
    [
        (b"", json.JSONDecodeError, "{path}: Unexpected end of JSON input: line 1 column 1"),
        (
            MOVRA_JSON[:44].encode(),
            json.JSONDecodeError,
            "{path}: Unexpected end of JSON input: line 3 column 18 (char 44)",
        ),
        (
            MOVRA_JSON.encode("latin-1"),
            ValueError,
            "{path}:3: Movra JSON input is not valid UTF-8 (byte 57)",
        ),
    ],
)
def test_a_native_json_document_is_named_with_the_place(tmp_path, road, content, error, message):
    path = tmp_path / "doc.json"
    path.write_bytes(content)
    with pytest.raises(error) as caught:
        MOVRA_JSON_ROADS[road](path, tmp_path)
    assert str(caught.value).startswith(message.format(path=path))
    assert not (tmp_path / "o.xlf").exists() and not (tmp_path / "o.tmx").exists()
