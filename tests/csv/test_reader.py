"""The CSV reader on byte fixtures: encodings, line ends, quoting, streams and the bridge."""

from __future__ import annotations

import asyncio
import csv
from pathlib import Path

import pytest

from movra.data.structure import Data, TranslationStatus
from movra.parsers._tabular_extraction import _prepend
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.csv.extraction import CsvExtractor
from movra.tabular import build_import_options


def write(directory: Path, content: bytes, name: str = "table.csv") -> str:
    path = directory / name
    path.write_bytes(content)
    return str(path)


def units(reader: CsvExtractor) -> list[tuple[str, str, str | None]]:
    return [(key, data.source, data.target) for key, data in reader.extract()]


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        pytest.param(b"source,target\r\nHi,Salut\r\nBye,Ciao\r\n",
                     [("csv:0", "Hi", "Salut"), ("csv:1", "Bye", "Ciao")], id="crlf"),
        pytest.param(b"source,target\nHi,Salut\nBye,Ciao",
                     [("csv:0", "Hi", "Salut"), ("csv:1", "Bye", "Ciao")], id="lf-no-final-break"),
        pytest.param(b"source,target\rHi,Salut\rBye,Ciao\r",
                     [("csv:0", "Hi", "Salut"), ("csv:1", "Bye", "Ciao")], id="lone-cr"),
        pytest.param(b"\xef\xbb\xbfsource,target\nHi,\xef\xbb\xbfSalut\n",
                     [("csv:0", "Hi", "\ufeffSalut")], id="bom-dropped-only-at-start"),
        pytest.param(b'source,target\n"a\r\nb","say ""hi"", ok"\nnext,x\n',
                     [("csv:0", "a\r\nb", 'say "hi", ok'), ("csv:1", "next", "x")],
                     id="quoted-breaks-and-quotes"),
        pytest.param(b"source,target\nHi,Salut\n\nBye,Ciao\n",
                     [("csv:0", "Hi", "Salut"), ("csv:1", "", None), ("csv:2", "Bye", "Ciao")],
                     id="blank-line-is-a-row"),
        pytest.param(b"source,target,note\nHi\nBye,Ciao,n,extra\n",
                     [("csv:0", "Hi", None), ("csv:1", "Bye", "Ciao")], id="short-and-long-rows"),
        pytest.param(b"source,target\n a , b \n", [("csv:0", " a ", " b ")], id="spaces-kept"),
        pytest.param(b"source,target\n", [], id="header-only"),
        pytest.param(b"", [], id="empty"),
        pytest.param(b"\xef\xbb\xbf", [], id="only-a-bom"),
        pytest.param("source,target\nGrüße,Привет\n".encode(), [("csv:0", "Grüße", "Привет")],
                     id="utf-8"),
    ],
)  # fmt: skip
def test_byte_fixtures(tmp_path, content, expected) -> None:
    assert units(CsvExtractor(write(tmp_path, content))) == expected


def test_reader_matches_the_plain_parser(tmp_path) -> None:
    content = b'id,en,de\r\n1,"x\ny",z\r\n2,,"w,"\r\n\r\n3,a\r\n'
    path = write(tmp_path, content)
    with open(path, encoding="utf-8-sig", newline="") as handle:
        rows = list(csv.reader(handle))[1:]
    read = [(key, data.source, data.target) for key, data in CsvExtractor(path).extract()]
    expected = [
        ((row[0] if row else "") or f"csv:{i}", row[1] if len(row) > 1 else "",
         (row[2] if len(row) > 2 else "") or None)
        for i, row in enumerate(rows)
    ]  # fmt: skip
    assert read == expected


def test_empty_file_keeps_the_constructor_fields(tmp_path) -> None:
    path = write(tmp_path, b"", "en-de.csv")
    reader = CsvExtractor(path, options=build_import_options(header_mode="present"))
    assert list(reader.extract()) == [] and reader.extract_targets() == {}
    assert (reader.layout, reader.source_locale, reader.target_locale) == (None, "en", "de")
    assert (reader.target_locales, reader.source_language, reader.target_language) == (
        (),
        "en",
        "de",
    )


def test_header_only_file_sets_the_fields(tmp_path) -> None:
    reader = CsvExtractor(write(tmp_path, b"id,en,fr,de\n"))
    assert list(reader.extract()) == []
    assert reader.target_locales == ("fr", "de") and reader.target_locale is None
    assert reader.target_languages == ("fr", "de") and reader.source_language == "en"
    assert reader.extract_targets() == {"fr": {}, "de": {}}


def test_a_line_break_alone_is_one_empty_row(tmp_path) -> None:
    reader = CsvExtractor(write(tmp_path, b"\n"))
    assert [key for key, _ in reader.extract()] == ["csv:0"]
    assert reader.layout is not None and reader.layout.has_header is False


@pytest.mark.parametrize(
    ("header_mode", "as_data", "ids"),
    [("auto", False, ["k"]), ("auto", True, ["id", "k"]), ("absent", False, ["csv:0", "csv:1"])],
)
def test_header_rows(tmp_path, header_mode, as_data, ids) -> None:
    path = write(tmp_path, b"id,source\nk,text\n")
    options = build_import_options(header_mode=header_mode, include_header_as_data=as_data)
    assert [key for key, _ in CsvExtractor(path, options=options).extract()] == ids


def test_header_as_data_without_id(tmp_path) -> None:
    path = write(tmp_path, b"source,fr\nHi,Salut\n")
    options = build_import_options(include_header_as_data=True)
    read = [(key, data.source) for key, data in CsvExtractor(path, options=options).extract()]
    assert read == [("csv:0", "source"), ("csv:1", "Hi")]


@pytest.mark.parametrize(
    ("name", "source", "target", "expected"),
    [
        ("en-de.csv", "", "fr", ("en", "fr")),
        ("en-de.csv", "", None, ("en", "de")),
        ("en-de.csv", "", "", ("en", "de")),
        ("en-de.csv", "it", None, ("it", None)),
        ("table.csv", "", None, ("", None)),
    ],
)
def test_constructor_locales(name, source, target, expected) -> None:
    reader = CsvExtractor(name, source, target)
    assert (reader.source_locale, reader.target_locale) == expected
    assert reader.extensions == {"input_format": "csv"} and reader.layout is None
    assert reader._requested_target_locale == target


@pytest.mark.parametrize(
    "args", [(Path("a.csv"),), ("a.csv", None), ("a.csv", "", 3), ("a.csv", "", None, {})]
)
def test_constructor_argument_types(args) -> None:
    with pytest.raises(TypeError):
        CsvExtractor(*args)


def test_requested_target_settles_by_the_layout(tmp_path) -> None:
    path = write(tmp_path, b"en,fr-CA,de\nHi,Salut,Hallo\n")
    reader = CsvExtractor(path, "en", "fr")
    assert [data.target for _, data in reader.extract()] == ["Salut"]
    assert (reader.target_locale, reader.target_locales, reader.target_languages) == (
        "fr",
        ("fr",),
        ("fr",),
    )


def test_missing_file_fails_at_the_first_pull(tmp_path) -> None:
    reader = CsvExtractor(str(tmp_path / "missing.csv"))
    items = reader.extract()
    with pytest.raises(FileNotFoundError):
        next(items)


def test_invalid_utf8_fails_after_the_earlier_units(tmp_path) -> None:
    # Beyond the first read chunk of the text layer, so earlier rows decode first.
    rows = b"".join(b"r%d,t%d\n" % (i, i) for i in range(20000))
    path = write(tmp_path, b"source,target\n" + rows + b"bad,\xff\xfe\n")
    raw = CsvExtractor(path)._extract()
    seen = 0
    with pytest.raises(ValueError) as caught:
        for _ in raw:
            seen += 1
    assert str(caught.value) == f"{path}:20002: CSV input is not valid UTF-8 (byte 257798)"
    assert isinstance(caught.value.__cause__, UnicodeDecodeError)
    assert seen >= 19000
    assert raw.gi_frame is None  # the stream ended and its file is closed


def test_field_size_limit_fails_at_its_row(tmp_path) -> None:
    limit = csv.field_size_limit()
    path = write(tmp_path, b"source\nshort\n" + b"x" * (limit + 1) + b"\n")
    read = []
    with pytest.raises(ValueError) as caught:
        for key, _ in CsvExtractor(path).extract():
            read.append(key)
    assert read == ["csv:0"]
    assert str(caught.value) == (
        f"{path}: CSV field on line 3 is larger than the field size limit ({limit})"
    )
    assert isinstance(caught.value.__cause__, csv.Error)


@pytest.mark.parametrize(
    ("content", "line", "read"),
    [
        pytest.param(b'source\na\n"open\nb\nc\n', 3, ["csv:0"], id="open-after-a-row"),
        pytest.param(b'source,target\nx,"y""\n', 2, [], id="escaped-quote-then-end"),
        pytest.param(b'source,target\n"a\nb","c', 3, [], id="closed-then-open-in-one-record"),
        pytest.param(b'source,target\n"a\nb\nc",x,"d\ne', 4, [], id="opened-on-a-later-line"),
    ],
)
def test_a_quoted_field_open_at_the_end_fails_naming_its_line(tmp_path, content, line, read):
    path = write(tmp_path, content)
    seen = []
    with pytest.raises(ValueError) as caught:
        for key, _ in CsvExtractor(path).extract():
            seen.append(key)
    assert seen == read
    assert str(caught.value) == f"{path}: CSV quoted field opened on line {line} is not closed"


@pytest.mark.parametrize(
    "content", [b'source\n"a"\n', b'source\n"a""b"', b'source\na"b\n', b'source\n"a"x\n']
)
def test_closed_and_stray_quotes_at_the_end_read_as_before(tmp_path, content):
    path = write(tmp_path, content)
    expected = [row[0] for row in csv.reader(content.decode().splitlines()[1:])]
    assert [data.source for _, data in CsvExtractor(path).extract()] == expected


def test_layout_errors_fail_the_first_pull(tmp_path) -> None:
    path = write(tmp_path, b"en,fr,fr\nHi,a,b\n")
    reader = CsvExtractor(path, "de")
    with pytest.raises(ValueError, match="Duplicate language header 'fr' is ambiguous"):
        list(reader.extract())
    assert reader.layout is None and reader.source_locale == "de"


def test_two_streams_at_once(tmp_path) -> None:
    path = write(tmp_path, b"source,target\n" + b"".join(b"s%d,t%d\n" % (i, i) for i in range(50)))
    reader = CsvExtractor(path)
    first, second = reader.extract(), reader.extract()
    pairs = list(zip(first, second, strict=True))
    assert len(pairs) == 50 and all(a == b for a, b in pairs)


def test_closing_the_projected_stream_closes_the_file(tmp_path) -> None:
    path = write(tmp_path, b"source\na\nb\nc\n")
    raw = CsvExtractor(path)._extract()
    next(raw)
    rows = raw.gi_frame.f_locals["rows"]  # the pass's row source holds the handle
    handle = rows.gi_frame.f_locals["handle"]
    raw.close()
    assert handle.closed


def test_target_rows(tmp_path) -> None:
    path = write(tmp_path, b"id,en,fr,de,status\n1,Hi,Salut,,new\n1,Hey,Coucou,Hallo,\n2,Bye\n")
    reader = CsvExtractor(path)
    rows = list(reader.extract_target_rows())
    assert [list(row) for row in rows] == [["fr", "de"]] * 3
    assert rows[0]["fr"] == ("1", Data("Hi", target="Salut", status=TranslationStatus.NEW))
    assert rows[0]["de"][1].target is None
    targets = reader.extract_targets()
    # The repeated id 1 is the row's own unit, under the same id in every locale.
    assert [row["de"][0] for row in rows] == ["1", "1#2", "2"]
    assert list(targets) == ["fr", "de"] and list(targets["fr"]) == ["1", "1#2", "2"]
    assert targets["fr"]["1"].source == "Hi" and targets["de"]["1#2"].target == "Hallo"


def test_target_rows_without_target_columns(tmp_path) -> None:
    path = write(tmp_path, b"hello,world\nmore,text\n")
    reader = CsvExtractor(path)
    assert list(reader.extract_target_rows()) == [{}, {}]
    assert reader.extract_targets() == {}


def test_prepend() -> None:
    assert list(_prepend(["a"], iter([["b"], ["c"]]))) == [["a"], ["b"], ["c"]]


def test_async_bridge(tmp_path) -> None:
    path = write(
        tmp_path, b"id,source,fr\n" + b"".join(b"k%d,s%d,t%d\n" % (i, i, i) for i in range(300))
    )
    reader = CsvExtractor(path)
    bridge = reader.extract_async()
    assert isinstance(bridge, AsyncExtractionBridge) and reader.layout is None

    async def drain() -> list[tuple[str, Data]]:
        return [item async for item in bridge]

    items = asyncio.run(drain())
    assert items == list(CsvExtractor(path).extract())
    assert reader.target_locale == "fr"


def test_async_bridge_reports_a_missing_file_at_the_first_pull(tmp_path) -> None:
    bridge = CsvExtractor(str(tmp_path / "missing.csv")).extract_async()

    async def first() -> object:
        return await bridge.__anext__()

    with pytest.raises(FileNotFoundError):
        asyncio.run(first())
