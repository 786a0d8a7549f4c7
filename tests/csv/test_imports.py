"""CSV imports, the multi-target import and the CSV to XLIFF conversion."""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from lxml import etree

from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.importers import (
    _build_csv_structure,
    _build_csv_structure_for_target,
    _collect_target_rows,
    _common,
    convert_csv_to_xliff,
    import_csv,
    import_csv_async,
    import_csv_targets,
    stream_csv,
)
from movra.parsers.csv.extraction import CsvExtractor

MULTI = b"id,en,de,fr,status,comment\n1,Hello,Hallo,Bonjour,translated,greeting\n2,Bye,,Salut,,\n"


def write(directory: Path, content: bytes, name: str = "table.csv") -> str:
    path = directory / name
    path.write_bytes(content)
    return str(path)


def test_whole_streamed_and_async_agree(tmp_path) -> None:
    path = write(tmp_path, MULTI)
    document = import_csv(path, progress=False)
    assert (document.source_locale, document.target_locale) == ("en", None)
    assert document.target_locales == ("de", "fr") and document.target_languages == ("de", "fr")
    assert document.extensions == {"input_format": "csv"}
    assert document.data["1"].targets["fr"].text == "Bonjour"
    streamed = stream_csv(path)
    assert type(streamed) is StreamingStructure and streamed.target_locales == ("de", "fr")
    assert dict(streamed.items) == document.data

    async def drain() -> dict[str, Data]:
        return {key: data async for key, data in import_csv_async(path)}

    assert asyncio.run(drain()) == document.data


def test_a_repeated_id_is_a_unit_of_its_own_whole_and_streamed(tmp_path) -> None:
    path = write(tmp_path, b"id,source,target\n1,a,\n1,b,x\n")
    assert [(k, d.source, d.target) for k, d in import_csv(path, "en", "de").data.items()] == [
        ("1", "a", None),
        ("1#2", "b", "x"),
    ]
    assert [k for k, _ in stream_csv(path, "en", "de").items] == ["1", "1#2"]


def test_an_empty_file_gives_the_constructor_locales(tmp_path) -> None:
    path = write(tmp_path, b"", "en-de.csv")
    document = import_csv(path, progress=False)
    assert (document.source_locale, document.target_locale, document.data) == ("en", "de", {})
    assert document.target_locales == ()
    assert list(stream_csv(path).items) == []
    assert import_csv_targets(path, progress=False) == {}


def test_stream_reads_the_first_row_at_the_call(tmp_path) -> None:
    path = write(tmp_path, b"en,fr,fr\nHi,a,b\n")
    with pytest.raises(ValueError, match="Duplicate language header"):
        stream_csv(path)
    with pytest.raises(FileNotFoundError):
        stream_csv(str(tmp_path / "missing.csv"))


@pytest.mark.parametrize("entry", [import_csv, stream_csv, import_csv_async, import_csv_targets])
def test_option_errors_come_before_the_file(tmp_path, entry, monkeypatch) -> None:
    monkeypatch.setattr(CsvExtractor, "__init__", None)  # never reached
    with pytest.raises(ValueError):
        entry(str(tmp_path / "missing.csv"), header_mode="Present")
    with pytest.raises(TypeError, match="include_header_as_data must be bool"):
        entry("a.csv", include_header_as_data=1)
    with pytest.raises(TypeError, match="target_columns"):
        entry("a.csv", target_columns=["de"])


def test_argument_types() -> None:
    with pytest.raises(TypeError, match="filepath must be str"):
        import_csv(Path("a.csv"))  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="progress must be bool"):
        import_csv("a.csv", progress=None)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match="target_locale must be str or None"):
        stream_csv("a.csv", "en", 3)  # type: ignore[arg-type]


def test_targets_give_one_document_per_locale(tmp_path) -> None:
    path = write(tmp_path, MULTI)
    documents = import_csv_targets(path, progress=False)
    assert list(documents) == ["de", "fr"]
    de, fr = documents["de"], documents["fr"]
    assert (de.target_locale, de.target_locales, de.target_language) == ("de", ("de",), "de")
    assert {k: u.target for k, u in fr.data.items()} == {"1": "Bonjour", "2": "Salut"}
    assert de.data["2"].target is None and de.data["1"].comments[0].context == "greeting"
    assert de.extensions == fr.extensions == {"input_format": "csv"}
    assert de.extensions is not fr.extensions


def test_targets_of_a_header_without_rows(tmp_path) -> None:
    documents = import_csv_targets(write(tmp_path, b"id,en,de,fr,it\n"), progress=False)
    assert [(k, d.data) for k, d in documents.items()] == [("de", {}), ("fr", {}), ("it", {})]


def test_collect_target_rows_merges_and_counts_rows(monkeypatch) -> None:
    monkeypatch.setenv("TQDM_DISABLE", "0")  # counted on the captured stream too
    displays = []
    real = _common._progress_display

    def recording(items, desc):
        display = real(items, desc)
        displays.append(display)
        return display

    monkeypatch.setattr(_common, "_progress_display", recording)
    first = Data("a")
    rows = [
        {"de": ("1", first), "fr": ("1", Data("a"))},
        {"de": ("1", Data("", target="x")), "fr": ("2", Data("b"))},
    ]
    result = _collect_target_rows(iter(rows), "Parsing CSV", True)
    assert list(result) == ["de", "fr"] and list(result["fr"]) == ["1", "2"]
    assert result["de"]["1"] is first and first.target == "x"
    assert [display.n for display in displays] == [2]


@pytest.mark.parametrize("bad", [["row"], [{"de": ("1", "x")}], [{3: ("1", Data("a"))}]])
def test_collect_target_rows_refuses_bad_rows_and_closes(bad) -> None:
    closed = []

    def rows():
        try:
            yield from bad
        finally:
            closed.append(True)

    with pytest.raises(TypeError):
        _collect_target_rows(rows(), "Parsing CSV", False)
    assert closed == [True]


def test_builders_check_the_reader(tmp_path) -> None:
    reader = CsvExtractor("en-de.csv")
    document = _build_csv_structure(reader, {})
    assert type(document) is BaseStructure and document.extensions is reader.extensions
    per_target = _build_csv_structure_for_target(reader, "pt_BR", {})
    assert per_target.target_languages == ("pt",) and per_target.extensions is not reader.extensions
    with pytest.raises(TypeError):
        _build_csv_structure(object(), {})


def xliff_files(path: Path) -> list[tuple[str | None, list[str]]]:
    root = etree.parse(str(path)).getroot()
    ns = {"x": "urn:oasis:names:tc:xliff:document:1.2"}
    return [
        (f.get("target-language"), [t.text or "" for t in f.iterfind(".//x:target", ns)])
        for f in root.iterfind("x:file", ns)
    ]


@pytest.mark.parametrize(
    ("content", "keywords", "files"),
    [
        (MULTI, {}, [("de", ["Hallo"]), ("fr", ["Bonjour", "Salut"])]),
        (MULTI, {"target_locale": "fr"}, [("fr", ["Bonjour", "Salut"])]),
        (b"source,target\nHi,Salut\n", {"source_locale": "en"}, [(None, ["Salut"])]),
    ],
    ids=["two-targets-one-file", "single-target", "unnamed-target"],
)
def test_csv_to_xliff(tmp_path, content, keywords, files) -> None:
    target = tmp_path / "out.xlf"
    convert_csv_to_xliff(write(tmp_path, content), str(target), progress=False, **keywords)
    assert xliff_files(target) == files


def test_header_mode_absent_reads_the_first_row_as_data(tmp_path) -> None:
    path = write(tmp_path, b"no,no\nit,si\n")
    document = import_csv(path, "en", "it", header_mode="absent", progress=False)
    assert [(u.source, u.target) for u in document.data.values()] == [("no", None), ("it", None)]
    assert document.source_locale == "en"
