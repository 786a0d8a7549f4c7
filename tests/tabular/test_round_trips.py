"""Tables read, written and read again, whole and streamed, keep their columns."""

from __future__ import annotations

import csv
from pathlib import Path

import pytest

from movra import convert, parse, stream
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData

FORMATS = ["csv", "xlsx"]


def _write_table(path: Path, rows: list[list[str]]) -> str:
    if path.suffix == ".csv":
        with open(path, "w", encoding="utf-8", newline="") as handle:
            csv.writer(handle).writerows(rows)
    else:
        import openpyxl

        workbook = openpyxl.Workbook()
        for row in rows:
            workbook.active.append(row)
        workbook.save(path)
    return str(path)


def _header(path: Path) -> list[str]:
    if path.suffix == ".csv":
        with open(path, encoding="utf-8", newline="") as handle:
            return next(csv.reader(handle))
    import openpyxl

    sheet = openpyxl.load_workbook(path).active
    return [cell.value or "" for cell in next(sheet.iter_rows())]


def _read(fmt: str, path: Path, **keywords):
    if fmt == "csv":
        return parse.csv(str(path), progress=False, **keywords)
    return parse.xlsx(str(path), progress=False, **keywords)


def _stream(fmt: str, path: Path) -> StreamingStructure:
    return stream.csv(str(path)) if fmt == "csv" else stream.xlsx(str(path))


def _write(fmt: str, document, path: Path) -> None:
    (parse.write.csv if fmt == "csv" else parse.write.xlsx)(document, str(path))


def _view(document: BaseStructure) -> dict[str, tuple]:
    return {
        key: (
            unit.source,
            unit.target,
            {locale: target.text for locale, target in unit.targets.items()},
            dict(unit.extensions),
        )
        for key, unit in document.data.items()
    }


def _texts(document: BaseStructure, key: str) -> dict[str, str | None]:
    """The unit's target texts by locale, its own target under the document's locale."""
    unit = document.data[key]
    if document.target_locale is not None:
        return {document.target_locale: unit.target}
    return {locale: target.text for locale, target in unit.targets.items()}


TABLES = {
    "multi-target": [["id", "source", "de", "fr"], ["a", "Open", "Offen", "Ouvrir"], ["b", "Close", "", "Fermer"]],
    "extra-columns": [["id", "en", "de", "context", "Notes"], ["a", "Open", "Offen", "menu", "n1"], ["b", "Close", "Zu", "", "n2"]],
    "plain-target": [["id", "source", "target"], ["a", "Open", "Offen"], ["b", "Close", ""]],
}  # fmt: skip


@pytest.mark.parametrize("table", list(TABLES))
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_a_table_survives_two_round_trips(tmp_path, fmt, streamed, table):
    original = _write_table(tmp_path / f"in.{fmt}", TABLES[table])
    first = _read(fmt, Path(original))
    paths = [tmp_path / f"once.{fmt}", tmp_path / f"twice.{fmt}"]
    source: Path = Path(original)
    for path in paths:
        _write(fmt, _stream(fmt, source) if streamed else _read(fmt, source), path)
        source = path
    assert _view(_read(fmt, paths[0])) == _view(first)
    assert _view(_read(fmt, paths[1])) == _view(first)
    if table == "extra-columns":
        assert _header(paths[1])[-2:] == ["context", "Notes"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_target_headers_name_their_locale(tmp_path, fmt):
    rows = [["id", "source", "target_de", "Target_pt-BR"], ["a", "Open", "Offen", "Abrir"]]
    document = _read(fmt, Path(_write_table(tmp_path / f"t.{fmt}", rows)))
    assert document.target_locales == ("de", "pt-BR")
    assert _view(document)["a"][:3] == ("Open", None, {"de": "Offen", "pt-BR": "Abrir"})


@pytest.mark.parametrize(
    ("header", "message"),
    [
        (["source", "de", "target_de"], "Duplicate language header 'de' is ambiguous"),
        (["source", "TARGET_fr", "target_FR"], "Duplicate language header 'fr' is ambiguous"),
    ],
)
def test_a_target_header_counts_in_the_duplicate_check(tmp_path, header, message):
    with pytest.raises(ValueError) as caught:
        _read("csv", Path(_write_table(tmp_path / "t.csv", [header, ["a", "b", "c"]])))
    assert str(caught.value) == message


def test_a_target_header_is_never_the_source(tmp_path):
    rows = [["target_de", "en", "fr"], ["Offen", "Open", "Ouvrir"]]
    document = _read("csv", Path(_write_table(tmp_path / "t.csv", rows)), source_locale="en")
    unit = document.data["csv:0"]
    assert unit.source == "Open"
    assert {locale: target.text for locale, target in unit.targets.items()} == {
        "de": "Offen",
        "fr": "Ouvrir",
    }


@pytest.mark.parametrize(
    ("name", "rows", "source", "targets"),
    [
        pytest.param("id_en_de_fr.csv", [["id", "en", "de-DE", "fr"], ["a", "A", "B", "C"]], "en",
                     {"de-DE": "B", "fr": "C"}, id="guess-names-no-column"),
        pytest.param("en-de.csv", [["id", "en", "de", "fr"], ["a", "A", "B", "C"]], "en",
                     {"de": "B"}, id="guess-names-a-column"),
        pytest.param("en-it.csv", [["id", "en", "de"], ["a", "A", "B"]], "en",
                     {"de": "B"}, id="guessed-target-has-no-column"),
    ],
)  # fmt: skip
def test_locales_guessed_from_the_file_name_never_relabel_columns(
    tmp_path, name, rows, source, targets
):
    document = _read("csv", Path(_write_table(tmp_path / name, rows)))
    assert document.source_locale == source
    assert _texts(document, "a") == targets


def test_a_guess_without_language_columns_is_kept(tmp_path):
    path = _write_table(tmp_path / "en-de.csv", [["source", "target"], ["A", "B"]])
    document = _read("csv", Path(path))
    assert (document.source_locale, document.target_locale) == ("en", "de")
    assert _texts(document, "csv:0") == {"de": "B"}


def _targets_only(streamed: bool):
    units = [
        ("a", Data(source="Open", targets={"de": TargetData(text="Offen"), "fr": TargetData(text="Ouvrir")})),
        ("b", Data(source="Close", targets={"de": TargetData(text="Zu")})),
    ]  # fmt: skip
    if streamed:
        return StreamingStructure(source_locale="en", target_locale=None, items=iter(units))
    return BaseStructure(source_locale="en", target_locale=None, data=dict(units))


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("fmt", FORMATS)
def test_targets_of_a_document_without_target_locale_are_written(tmp_path, fmt, streamed):
    path = tmp_path / f"out.{fmt}"
    _write(fmt, _targets_only(streamed), path)
    assert _header(path)[:4] == ["id", "source", "target_de", "target_fr"]
    back = _view(_read(fmt, path))
    assert back["a"][2] == {"de": "Offen", "fr": "Ouvrir"}
    assert back["b"][2] == {"de": "Zu", "fr": None}


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_later_target_without_a_column_fails_before_the_file_is_replaced(tmp_path, fmt):
    units = [
        ("a", Data(source="Open", targets={"de": TargetData(text="Offen")})),
        ("b", Data(source="Close", targets={"fr": TargetData(text="Fermer")})),
    ]
    document = StreamingStructure(source_locale="en", target_locale=None, items=iter(units))
    path = tmp_path / f"out.{fmt}"
    path.write_bytes(b"previous")
    with pytest.raises(ValueError) as caught:
        _write(fmt, document, path)
    assert str(caught.value) == "unit 'b' has a target in 'fr', which has no column in this export"
    assert path.read_bytes() == b"previous"


def test_a_bilingual_tmx_converts_to_csv_with_its_targets(tmp_path):
    tmx = tmp_path / "m.tmx"
    tmx.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" '
        'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
        'creationtoolversion="1"/><body>'
        '<tu tuid="a"><tuv xml:lang="en"><seg>Open</seg></tuv><tuv xml:lang="de"><seg>Offen</seg></tuv></tu>'
        '<tu tuid="b"><tuv xml:lang="en"><seg>Close</seg></tuv><tuv xml:lang="de"><seg>Zu</seg></tuv></tu>'
        "</body></tmx>",
        encoding="utf-8",
    )
    out = tmp_path / "m.csv"
    stats = convert.tmx_to_csv(str(tmx), str(out))
    assert stats.units_written == 2
    with open(out, encoding="utf-8", newline="") as handle:
        rows = list(csv.reader(handle))
    assert rows[0][:3] == ["id", "source", "target"]
    assert [row[:3] for row in rows[1:]] == [["a", "Open", "Offen"], ["b", "Close", "Zu"]]


@pytest.mark.parametrize("fmt", FORMATS)
def test_a_read_records_its_extra_and_target_columns(tmp_path, fmt):
    rows = [["id", "source", "target", "context", "", "Notes"], ["a", "A", "B", "c", "x", "n"]]
    document = _read(fmt, Path(_write_table(tmp_path / f"t.{fmt}", rows)))
    assert document.extensions["tabular_extra_columns"] == '["context", "column_4", "Notes"]'
    assert document.extensions["tabular_target_column"] == "true"
    path = tmp_path / f"out.{fmt}"
    _write(fmt, document, path)
    assert _header(path) == [
        "id",
        "source",
        "target",
        "status",
        "comment",
        "context",
        "column_4",
        "Notes",
    ]
