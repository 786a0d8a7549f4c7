"""XLSX imports, the XLSX and PO multi-target imports and the XLSX to XLIFF conversion."""

from __future__ import annotations

import asyncio
from pathlib import Path

import openpyxl
import pytest
from lxml import etree

from movra import parse
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Meta,
    Plural,
    StreamingStructure,
    TranslationStatus,
)
from movra.importers import (
    _build_xlsx_structure,
    _build_xlsx_structure_for_target,
    convert_xlsx_to_xliff,
    import_po,
    import_po_targets,
    import_xlsx,
    import_xlsx_async,
    import_xlsx_targets,
    stream_xlsx,
    target_unit_as_target,
)
from movra.parsers.xlsx.extraction import XlsxExtractor


def _workbook(path: Path, *rows: list[object], sheets: tuple[str, ...] = ("Sheet",)) -> str:
    workbook = openpyxl.Workbook()
    workbook.active.title = sheets[0]
    for name in sheets[1:]:
        workbook.create_sheet(name).append(["en", "de"])
    for cells in rows:
        workbook.active.append(cells)
    workbook.save(path)
    return str(path)


MULTI = (
    ["id", "en", "de", "fr", "status", "comment"],
    [1, "Hello", "Hallo", "Bonjour", "translated", "greeting"],
    [2, "Bye", None, "Salut", None, None],
)


def test_whole_streamed_and_async_agree(tmp_path):
    path = _workbook(tmp_path / "t.xlsx", *MULTI)
    document = import_xlsx(path, progress=False)
    assert (document.source_locale, document.target_locale) == ("en", None)
    assert document.target_locales == ("de", "fr") and document.extensions == {
        "input_format": "xlsx"
    }
    assert list(document.data) == ["1", "2"]
    assert document.data["1"].targets["fr"].text == "Bonjour"
    assert document.data["1"].status is TranslationStatus.TRANSLATED
    assert document.data["1"].comments == [Comment(context="greeting")]
    streamed = stream_xlsx(path)
    assert type(streamed) is StreamingStructure and streamed.target_locales == ("de", "fr")
    assert dict(streamed.items) == document.data

    async def drain():
        return {key: data async for key, data in import_xlsx_async(path)}

    assert asyncio.run(drain()) == document.data


def test_progress_display_and_sheet_keywords(tmp_path, displays):
    path = _workbook(tmp_path / "t.xlsx", ["en", "de"], ["a", "b"], sheets=("One", "Two"))
    first = import_xlsx(path)
    second = import_xlsx(path, sheet_name="Two")
    assert [d.desc for d in displays] == ["Parsing XLSX", "Parsing XLSX"]
    assert [d.count for d in displays] == [1, 0]
    assert list(first.data) == ["xlsx:0"] and second.data == {}
    with pytest.raises(ValueError) as caught:
        import_xlsx(path, sheet_index=2, progress=False)
    assert str(caught.value) == f"{path}: XLSX sheet index 2 does not resolve"


def test_stream_reads_the_first_row_at_the_call(tmp_path):
    path = _workbook(tmp_path / "t.xlsx", ["en", "fr", "fr"], ["Hi", "a", "b"])
    with pytest.raises(ValueError, match="Duplicate language header"):
        stream_xlsx(path)
    with pytest.raises(FileNotFoundError):
        stream_xlsx(str(tmp_path / "missing.xlsx"))
    bridge = import_xlsx_async(str(tmp_path / "missing.xlsx"))

    async def first():
        return await bridge.__anext__()

    with pytest.raises(FileNotFoundError):
        asyncio.run(first())


@pytest.mark.parametrize(
    ("keywords", "error"),
    [
        ({"sheet_index": "0"}, TypeError),
        ({"sheet_index": True}, TypeError),
        ({"sheet_name": None}, TypeError),
        ({"header_mode": "Present"}, ValueError),
    ],
)
@pytest.mark.parametrize(
    "entry", [import_xlsx, stream_xlsx, import_xlsx_async, import_xlsx_targets]
)
def test_argument_errors_come_before_the_file(tmp_path, monkeypatch, entry, keywords, error):
    monkeypatch.setattr(XlsxExtractor, "_rows", None)  # never reached
    with pytest.raises(error):
        entry(str(tmp_path / "missing.xlsx"), **keywords)


@pytest.mark.parametrize("entry", [import_xlsx, import_xlsx_targets])
def test_progress_none_is_refused(tmp_path, monkeypatch, entry):
    # None once passed as "no progress keyword taken" and the import went on.
    monkeypatch.setattr(XlsxExtractor, "_rows", None)  # never reached
    with pytest.raises(TypeError, match="progress must be bool"):
        entry(str(tmp_path / "missing.xlsx"), progress=None)


def test_an_empty_sheet_gives_the_constructor_locales(tmp_path):
    path = _workbook(tmp_path / "en-de.xlsx")
    document = import_xlsx(path, progress=False)
    assert (document.source_locale, document.target_locale, document.data) == ("en", "de", {})
    assert list(stream_xlsx(path).items) == []
    assert import_xlsx_targets(path, progress=False) == {}


def test_multi_target_documents(tmp_path, displays):
    path = _workbook(tmp_path / "t.xlsx", *MULTI, [1, "Hello again", "", "", "", ""])
    documents = import_xlsx_targets(path)
    assert list(documents) == ["de", "fr"]
    assert [d.count for d in displays] == [3]
    german, french = documents["de"], documents["fr"]
    assert (german.target_locale, german.target_locales, german.target_languages) == (
        "de",
        ("de",),
        ("de",),
    )
    assert german.extensions == {"input_format": "xlsx"}
    assert german.extensions is not french.extensions
    # The repeated id 1 is a unit of its own in every locale's document.
    assert list(german.data) == list(french.data) == ["1", "2", "1#2"]
    assert french.data["1#2"].source == "Hello again"
    assert (french.data["2"].target, german.data["2"].target) == ("Salut", None)


def test_multi_target_header_without_rows(tmp_path):
    documents = import_xlsx_targets(_workbook(tmp_path / "t.xlsx", MULTI[0]), progress=False)
    assert {locale: document.data for locale, document in documents.items()} == {
        "de": {},
        "fr": {},
    }


def test_builders_refuse_another_reader(tmp_path):
    reader = XlsxExtractor(str(tmp_path / "t.xlsx"), "en")
    assert _build_xlsx_structure(reader, {}).extensions is reader.extensions
    built = _build_xlsx_structure_for_target(reader, "pt_BR", {})
    assert (built.target_language, built.extensions is reader.extensions) == ("pt", False)
    with pytest.raises(TypeError):
        _build_xlsx_structure(object(), {})


def _xliff_files(path: Path) -> list[tuple[str | None, list[str]]]:
    root = etree.parse(str(path)).getroot()
    ns = {"x": "urn:oasis:names:tc:xliff:document:1.2"}
    return [
        (file.get("target-language"), [t.text or "" for t in file.iterfind(".//x:target", ns)])
        for file in root.iterfind("x:file", ns)
    ]


def test_conversion_to_xliff(tmp_path):
    multi = _workbook(tmp_path / "multi.xlsx", *MULTI)
    convert_xlsx_to_xliff(multi, str(tmp_path / "multi.xlf"), progress=False)
    assert _xliff_files(tmp_path / "multi.xlf") == [("de", ["Hallo"]), ("fr", ["Bonjour", "Salut"])]
    single = _workbook(tmp_path / "single.xlsx", ["en", "de"], ["Hi", "Hallo"])
    convert_xlsx_to_xliff(single, str(tmp_path / "single.xlf"), progress=False)
    assert _xliff_files(tmp_path / "single.xlf") == [("de", ["Hallo"])]
    with pytest.raises(TypeError):
        convert_xlsx_to_xliff(single, tmp_path / "x.xlf")  # type: ignore[arg-type]


def test_public_entries_reach_the_imports(tmp_path):
    path = _workbook(tmp_path / "t.xlsx", *MULTI)
    assert parse.xlsx(path, progress=False).data == import_xlsx(path, progress=False).data
    assert list(parse.xlsx_targets(path, progress=False)) == ["de", "fr"]


# ---------------------------------------------------------------------------
# PO catalogues, one per target locale


def _po(path: Path, *entries: tuple[str, str], header: str = "") -> str:
    body = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n' + header + "\n"
    for msgid, msgstr in entries:
        body += f'msgid "{msgid}"\nmsgstr "{msgstr}"\n\n'
    path.write_text(body, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("progress", [True, False])
def test_po_targets_join_by_unit_id(tmp_path, progress):
    source = _po(tmp_path / "messages.pot", ("Hello", ""), ("Bye", ""))
    german = _po(tmp_path / "de.po", ("Hello", "Hallo"), ("Extra", "Zusatz"))
    french = _po(tmp_path / "fr.po", ("Bye", "Salut"), ("Extra", "En plus"), ("Other", "Autre"))
    document = import_po_targets(source, {"de": german, "fr_CA": french}, "en", progress=progress)
    base = import_po(source, "en", mode="source", progress=progress)
    assert list(document.data) == [*base.data, *_new_ids(base, german, french, progress=progress)]
    assert (document.target_locale, document.target_language) == (None, None)
    assert document.target_locales == ("de", "fr_CA")
    assert document.target_languages == ("de", "fr")
    assert document.source_locale == base.source_locale
    texts = {
        unit.source: {locale: target.text for locale, target in unit.targets.items()}
        for unit in document.data.values()
    }
    assert texts == {
        "Hello": {"de": "Hallo"},
        "Bye": {"fr_CA": "Salut"},
        "Extra": {"de": "Zusatz", "fr_CA": "En plus"},
        "Other": {"fr_CA": "Autre"},
    }


def _new_ids(base: BaseStructure, *paths: str, progress: bool) -> list[str]:
    seen = list(base.data)
    for path in paths:
        for unit_id in import_po(path, "en", "xx", mode="gettext", progress=progress).data:
            if unit_id not in seen:
                seen.append(unit_id)
    return seen[len(base.data) :]


def test_po_targets_edge_cases(tmp_path):
    source = _po(tmp_path / "messages.pot", ("Hello", ""))
    empty = _po(tmp_path / "empty.po")
    document = import_po_targets(source, {"de": empty}, progress=False)
    assert document.target_locales == ("de",) and not document.data["Hello"].targets
    alone = import_po_targets(source, {}, progress=False)
    assert (alone.target_locales, alone.target_languages, alone.target_locale) == ((), (), None)
    with pytest.raises(TypeError):
        import_po_targets(source, {"de": tmp_path / "de.po"}, progress=False)  # type: ignore[dict-item]
    with pytest.raises(TypeError, match="target_filepaths must be a mapping"):
        import_po_targets(source, [("de", empty)], progress=False)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        import_po_targets(source, {}, progress=1)  # type: ignore[arg-type]
    assert list(parse.po_targets(source, {"de": empty}, progress=False).data) == ["Hello"]


@pytest.mark.parametrize("progress", [True, False])
def test_parse_po_targets_takes_path_objects(tmp_path, progress):
    source = _po(tmp_path / "messages.pot", ("Hello", ""), ("Bye", ""))
    german = _po(tmp_path / "de.po", ("Hello", "Hallo"))
    french = _po(tmp_path / "fr.po", ("Bye", "Salut"))
    document = parse.po_targets(source, {"de": Path(german), "fr": french}, "en", progress=progress)
    assert document.target_locales == ("de", "fr")
    assert {
        unit.source: {locale: target.text for locale, target in unit.targets.items()}
        for unit in document.data.values()
    } == {"Hello": {"de": "Hallo"}, "Bye": {"fr": "Salut"}}
    # What is not a path still reaches the import, which refuses it.
    with pytest.raises(TypeError, match=r"got \(str, int\)"):
        parse.po_targets(source, {"de": 1}, progress=progress)  # type: ignore[dict-item]
    with pytest.raises(TypeError, match="target_filepaths must be a mapping"):
        parse.po_targets(source, [("de", german)], progress=progress)  # type: ignore[arg-type]


def test_target_unit_as_target():
    meta = Meta(usage_count=3)
    unit = Data(
        source="s",
        target=None,
        status=TranslationStatus.REVIEWED,
        plural=Plural("one"),
        meta=meta,
        comments=[Comment(context="c")],
        extensions={"k": "v"},
    )
    target = target_unit_as_target(unit)
    assert (target.text, target.status, target.plural, target.tags) == (
        None,
        TranslationStatus.REVIEWED,
        unit.plural,
        None,
    )
    assert target.meta is meta
    assert target.comments == unit.comments and target.comments is not unit.comments
    assert target.extensions == unit.extensions and target.extensions is not unit.extensions
