"""XlsxExtractor: the CSV reader's steps over a worksheet, its sheet choice and cell text."""

from __future__ import annotations

import asyncio
import datetime

import pytest

from movra.parsers.xlsx import extraction
from movra.parsers.xlsx.extraction import XlsxExtractor, _cell_str
from movra.tabular import build_import_options
from tests.xlsx._packages import inline, row, sheet_xml, write_package


def _table(*rows: list[str]) -> str:
    return "".join(
        row(*(inline(f"{chr(65 + c)}{n + 1}", text) for c, text in enumerate(cells)))
        for n, cells in enumerate(rows)
    )


@pytest.fixture
def three_sheets(tmp_path) -> str:
    sheets = [
        (name, sheet_xml(_table(["id", "en", "de"], [f"{name}-1", f"{name} en", f"{name} de"])))
        for name in ("One", "Two", "Three")
    ]
    return write_package(tmp_path / "book.xlsx", sheets)


def _ids(reader: XlsxExtractor) -> list[str]:
    return [unit_id for unit_id, _ in reader.extract()]


@pytest.mark.parametrize(
    ("sheet_name", "sheet_index", "ids"),
    [("", 0, ["One-1"]), ("", 1, ["Two-1"]), ("Three", 7, ["Three-1"]), ("Two", -1, ["Two-1"])],
)
def test_sheet_choice(three_sheets, sheet_name, sheet_index, ids):
    options = build_import_options(sheet_name=sheet_name, sheet_index=sheet_index)
    assert _ids(XlsxExtractor(three_sheets, "en", options=options)) == ids


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"sheet_index": 3}, "XLSX sheet index 3 does not resolve"),
        ({"sheet_index": -1}, "XLSX sheet index -1 does not resolve"),
        ({"sheet_name": "two"}, "XLSX sheet 'two' does not resolve"),
    ],
)
def test_sheet_errors_arise_at_the_first_pull(three_sheets, monkeypatch, options, message):
    closed = []
    real = extraction.open_workbook

    def recording(path):
        workbook = real(path)
        close = workbook.close
        workbook.close = lambda: (closed.append(path), close())  # type: ignore[method-assign]
        return workbook

    monkeypatch.setattr(extraction, "open_workbook", recording)
    reader = XlsxExtractor(three_sheets, "en", options=build_import_options(**options))
    stream = reader.extract()
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert str(caught.value) == f"{three_sheets}: {message}"
    assert closed == [three_sheets]
    assert reader.layout is None and reader.target_locales == ()


@pytest.mark.parametrize("options", [{}, {"sheet_name": "x"}, {"sheet_index": 5}])
def test_a_workbook_without_sheets_yields_nothing(tmp_path, options):
    path = write_package(tmp_path / "en_de.xlsx", [])
    reader = XlsxExtractor(path, options=build_import_options(**options))
    assert list(reader.extract()) == []
    assert reader.extract_targets() == {}
    assert (reader.layout, reader.source_locale, reader.target_locale) == (None, "en", "de")


def test_a_sheet_without_rows_yields_nothing(tmp_path):
    path = write_package(tmp_path / "w.xlsx", [("S", sheet_xml(""))])
    assert list(XlsxExtractor(path, "en").extract()) == []


def test_the_preflight_runs_before_the_workbook_is_opened(tmp_path, monkeypatch):
    import zipfile

    path = tmp_path / "w.xlsx"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("/xl/workbook.xml", "<x/>")
    monkeypatch.setattr(extraction, "open_workbook", pytest.fail)
    stream = XlsxExtractor(str(path), "en").extract()
    with pytest.raises(ValueError) as caught:
        next(stream)
    assert str(caught.value) == f"{path}: unsafe XLSX ZIP entry: '/xl/workbook.xml'"
    missing = XlsxExtractor(str(tmp_path / "missing.xlsx"), "en").extract()
    with pytest.raises(FileNotFoundError):
        next(missing)


def test_units_header_and_fallback_ids(tmp_path):
    rows = _table(["en", "de"], ["Hello", "Hallo"]) + row()
    rows += row(inline("A4", "Bye"), inline("B4", "Tschüss"), r="4")
    path = write_package(tmp_path / "w.xlsx", [("S", sheet_xml(rows))])
    reader = XlsxExtractor(path)
    units = list(reader.extract())
    assert [(i, d.source, d.target) for i, d in units] == [
        ("xlsx:0", "Hello", "Hallo"),
        ("xlsx:1", "", None),
        ("xlsx:2", "Bye", "Tschüss"),
    ]
    assert (reader.source_locale, reader.target_locale, reader.extensions) == (
        "en",
        "de",
        {"input_format": "xlsx"},
    )
    as_data = XlsxExtractor(path, options=build_import_options(include_header_as_data=True))
    assert [i for i, _ in as_data.extract()][:2] == ["xlsx:0", "xlsx:1"]


def test_numbers_and_booleans_take_their_string_form_before_the_header_rules(tmp_path):
    rows = row('<c r="A1"><v>7</v></c>', '<c r="B1"><v>3.0</v></c>', '<c r="C1" t="b"><v>1</v></c>')
    path = write_package(tmp_path / "w.xlsx", [("S", sheet_xml(rows))])
    options = build_import_options(
        header_mode="absent", id_column="A", source_column="B", target_column="C"
    )
    reader = XlsxExtractor(path, "en", "de", options=options)
    [(unit_id, data)] = list(reader.extract())
    assert (unit_id, data.source, data.target) == ("7", "3.0", "True")


def test_target_rows_and_targets(tmp_path):
    path = write_package(
        tmp_path / "w.xlsx",
        [("S", sheet_xml(_table(["id", "en", "de", "fr"], ["k", "Hi", "Hallo", "Salut"])))],
    )
    reader = XlsxExtractor(path)
    [target_row] = list(reader.extract_target_rows())
    assert {locale: (i, d.target) for locale, (i, d) in target_row.items()} == {
        "de": ("k", "Hallo"),
        "fr": ("k", "Salut"),
    }
    assert reader.target_locales == ("de", "fr")
    assert {locale: list(units) for locale, units in reader.extract_targets().items()} == {
        "de": ["k"],
        "fr": ["k"],
    }


def test_each_pass_opens_its_own_workbook_and_closing_releases_it(tmp_path, monkeypatch):
    rows = _table(["en", "de"], *[[f"s{i}", f"t{i}"] for i in range(3)])
    path = write_package(tmp_path / "w.xlsx", [("S", sheet_xml(rows))])
    events = []
    real = extraction.open_workbook

    def recording(filepath):
        workbook = real(filepath)
        close = workbook.close
        events.append("open")
        workbook.close = lambda: (events.append("close"), close())  # type: ignore[method-assign]
        return workbook

    monkeypatch.setattr(extraction, "open_workbook", recording)
    reader = XlsxExtractor(path)
    first, second = reader.extract(), reader.extract()
    assert events == []
    next(first)
    next(second)
    assert events == ["open", "open"]
    first.close()
    assert events == ["open", "open", "close"]
    assert len(list(second)) == 2
    assert events == ["open", "open", "close", "close"]


def test_extract_async_reads_in_the_bridge(tmp_path):
    path = write_package(tmp_path / "w.xlsx", [("S", sheet_xml(_table(["en", "de"], ["a", "b"])))])

    async def drain():
        return [unit_id async for unit_id, _ in XlsxExtractor(path).extract_async()]

    assert asyncio.run(drain()) == ["xlsx:0"]


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (None, ""),
        ("", ""),
        (" x ", " x "),
        (7, "7"),
        (-7, "-7"),
        (3.0, "3.0"),
        (1e16, "1e+16"),
        (True, "True"),
        (False, "False"),
        (datetime.date(2024, 5, 1), "2024-05-01"),
        (datetime.datetime(2024, 5, 1, 13, 45), "2024-05-01 13:45:00"),
        (datetime.datetime(2024, 5, 1, 13, 45, 0, 5), "2024-05-01 13:45:00.000005"),
        (datetime.time(13, 45), "13:45:00"),
    ],
)
def test_cell_str(value, text):
    assert _cell_str(value) == text


def test_constructor_checks_and_does_no_io(tmp_path):
    reader = XlsxExtractor(str(tmp_path / "en_fr.xlsx"))
    assert (reader.source_locale, reader.target_locale) == ("en", "fr")
    with pytest.raises(TypeError):
        XlsxExtractor(tmp_path / "a.xlsx")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        XlsxExtractor("a.xlsx", options={})  # type: ignore[arg-type]
    assert not hasattr(reader, "__dict__")


def _with_backslashes(source, target, rename=lambda name: name.replace("/", "\\"), extra=()):
    """A copy of the package whose member names are written by ``rename``."""
    import zipfile

    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for info in old.infolist():
            new.writestr(rename(info.filename), old.read(info))
        for name, text in extra:
            new.writestr(name, text)
    return str(target)


@pytest.mark.parametrize("how", ["whole", "streamed", "regenerated"])
def test_member_names_with_backslashes_read_as_forward_slashes(tmp_path, how):
    from movra import export, parse, stream, write
    from movra.data.structure import BaseStructure, Data

    document = BaseStructure("en", "de", {"k1": Data("Hello", "Hallo"), "k2": Data("Bye")})
    plain = tmp_path / "plain.xlsx"
    write.xlsx(document, plain)
    path = _with_backslashes(plain, tmp_path / "back.xlsx")
    if how == "regenerated":
        translated = BaseStructure("en", "de", {"k2": Data("Bye", "Tschüss")})
        out = tmp_path / "out.xlsx"
        export.regen.xlsx(translated, path, out, target_locale="de")
        path = str(out)
    if how == "streamed":
        units = dict(stream.xlsx(path, "en", "de").items)
    else:
        units = parse.xlsx(path, "en", "de", progress=False).data
    expected = {"k1": "Hallo", "k2": "Tschüss" if how == "regenerated" else None}
    assert {key: unit.target for key, unit in units.items()} == expected


@pytest.mark.parametrize(
    ("rename", "extra", "message"),
    [
        (lambda name: name, [("xl\\..\\..\\evil.xml", "x")], "unsafe XLSX ZIP entry: 'xl/../../evil.xml'"),
        (lambda name: name, [("C:\\evil.xml", "x")], "unsafe XLSX ZIP entry: 'C:/evil.xml'"),
        (lambda name: name, [("xl\\workbook.xml", "x")], "duplicate XLSX ZIP entry: xl/workbook.xml"),
    ],
)  # fmt: skip
def test_backslash_names_that_are_unsafe_or_repeated_are_refused(tmp_path, rename, extra, message):
    from movra import export, parse, write
    from movra.data.structure import BaseStructure, Data

    document = BaseStructure("en", "de", {"k1": Data("Hello")})
    plain = tmp_path / "plain.xlsx"
    write.xlsx(document, plain)
    path = _with_backslashes(plain, tmp_path / "bad.xlsx", rename, extra)
    with pytest.raises(ValueError) as read:
        parse.xlsx(path, "en", "de", progress=False)
    with pytest.raises(ValueError) as regenerated:
        export.regen.xlsx(document, path, tmp_path / "out.xlsx", target_locale="de")
    assert str(read.value) == str(regenerated.value) == f"{path}: {message}"


@pytest.mark.parametrize("how", ["whole", "streamed", "regenerated"])
def test_a_table_with_a_column_at_xfd(tmp_path, how):
    from movra import export, parse, stream
    from movra.data.structure import BaseStructure, Data

    rows = row(inline("A1", "id"), inline("B1", "en"), inline("C1", "de"), inline("XFD1", "note"))
    for n in range(2, 6):
        rows += row(inline(f"A{n}", f"k{n}"), inline(f"B{n}", f"s{n}"), inline(f"XFD{n}", f"n{n}"))
    path = write_package(tmp_path / "wide.xlsx", [("S", sheet_xml(rows))])
    if how == "regenerated":
        document = BaseStructure("en", "de", {f"k{n}": Data(f"s{n}", f"t{n}") for n in range(2, 6)})
        out = tmp_path / "out.xlsx"
        export.regen.xlsx(document, path, out, target_locale="de")
        path = str(out)
    keywords = {"preserve_extra_columns": True}
    if how == "streamed":
        units = dict(stream.xlsx(path, "en", "de", **keywords).items)
    else:
        units = parse.xlsx(path, "en", "de", progress=False, **keywords).data
    assert {k: (u.source, u.target, u.extensions.get("note")) for k, u in units.items()} == {
        f"k{n}": (f"s{n}", f"t{n}" if how == "regenerated" else None, f"n{n}") for n in range(2, 6)
    }
