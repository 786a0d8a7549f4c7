"""A table whose id column repeats: every row its own unit, and regeneration fills each row."""

from __future__ import annotations

import csv
from pathlib import Path

import pytest

from movra import export, parse, stream, write
from movra.data.structure import BaseStructure, Data

ROWS = [
    ["id", "en", "de"],
    ["b", "World", ""],
    ["a", "Hi", ""],
    ["b", "Earth", ""],
    ["b", "Mars", ""],
]
EXPECTED = [("b", "World"), ("a", "Hi"), ("b#2", "Earth"), ("b#3", "Mars")]


def _table(tmp_path: Path, fmt: str, rows: list[list[str]] = ROWS) -> str:
    if fmt == "csv":
        path = tmp_path / "t.csv"
        with open(path, "w", encoding="utf-8", newline="") as handle:
            csv.writer(handle).writerows(rows)
        return str(path)
    import openpyxl

    path = tmp_path / "t.xlsx"
    workbook = openpyxl.Workbook()
    for row in rows:
        workbook.active.append(row)
    workbook.save(path)
    return str(path)


def _target_cells(fmt: str, path: Path) -> list[str]:
    if fmt == "csv":
        with open(path, encoding="utf-8", newline="") as handle:
            return [row[2] for row in csv.reader(handle)][1:]
    import openpyxl

    sheet = openpyxl.load_workbook(path).active
    return [row[2].value for row in sheet.iter_rows(min_row=2)]


@pytest.mark.parametrize("fmt", ["csv", "xlsx"])
def test_repeated_ids_read_whole_streamed_and_by_target(tmp_path, fmt):
    path = _table(tmp_path, fmt)
    whole = getattr(parse, fmt)(path, "en", "de", progress=False)
    assert [(k, d.source) for k, d in whole.data.items()] == EXPECTED
    streamed = getattr(stream, fmt)(path, "en", "de")
    assert [(k, d.source) for k, d in streamed.items] == EXPECTED
    by_locale = getattr(parse, fmt + "_targets")(path, "en", progress=False)
    assert [(k, d.source) for k, d in by_locale["de"].data.items()] == EXPECTED


@pytest.mark.parametrize("fmt", ["csv", "xlsx"])
def test_repeats_past_the_id_index_memory_tier_read_alike_whole_and_streamed(tmp_path, fmt):
    # More ids than the index holds in memory: the repeats, "b#2" given in the table
    # among them, are numbered on its disk tier, which a whole read keeps resident.
    ids = [f"u{i}" for i in range(5000)] + ["b", "b#2", "u7", "b", "u7", "b"]
    path = _table(
        tmp_path, fmt, [["id", "en", "de"]] + [[i, f"s {n}", ""] for n, i in enumerate(ids)]
    )
    expected = [f"u{i}" for i in range(5000)] + ["b", "b#2", "u7#2", "b#3", "u7#3", "b#4"]
    whole = getattr(parse, fmt)(path, "en", "de", progress=False)
    assert list(whole.data) == expected
    assert [k for k, _ in getattr(stream, fmt)(path, "en", "de").items] == expected
    by_locale = getattr(parse, fmt + "_targets")(path, "en", progress=False)
    assert list(by_locale["de"].data) == expected
    assert whole.data["b#4"].source == by_locale["de"].data["b#4"].source == "s 5005"


@pytest.mark.parametrize("fmt", ["csv", "xlsx"])
@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_regeneration_fills_each_repeated_row_with_its_own_translation(tmp_path, fmt, how):
    path = _table(tmp_path, fmt)
    if how == "whole":
        read = getattr(parse, fmt)(path, "en", "de", progress=False)
        items = list(read.data.items())
    else:
        items = list(getattr(stream, fmt)(path, "en", "de").items)
    document = BaseStructure("en", "de", {k: Data(d.source, "DE " + d.source) for k, d in items})
    out = tmp_path / ("out." + fmt)
    getattr(export.regen, fmt)(document, path, out, target_locale="de")
    assert _target_cells(fmt, out) == ["DE World", "DE Hi", "DE Earth", "DE Mars"]
    # Written by the table writer and read again, the ids stay as they are.
    again = tmp_path / ("again." + fmt)
    getattr(write, fmt)(document, again)
    back = getattr(parse, fmt)(str(again), "en", "de", progress=False)
    assert [(k, d.target) for k, d in back.data.items()] == [(k, "DE " + s) for k, s in EXPECTED]
