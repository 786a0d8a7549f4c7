"""The writers' spool: rows held in memory write the same files as rows spilled to the
database, and an input within the budget opens no database."""

from __future__ import annotations

import shutil
import sqlite3
from pathlib import Path

import pytest

import movra
import movra.io.spool as spool
import movra.parse.write.regen as regen
from movra.data.structure import BaseStructure, Data, TargetData

SAMPLES = Path(__file__).parents[2] / "examples" / "samples"


def translated(path: Path, reader: str) -> BaseStructure:
    document = getattr(movra.parse, reader)(str(path), "en", "fr", progress=False)
    for number, unit in enumerate(document.data.values()):
        # Some units untranslated, one repeated text, non-ASCII throughout.
        if number % 3:
            unit.target = f"FR « {unit.source} »"
    return document


def regenerate(sample: str, reader: str):  # type: ignore[no-untyped-def]
    def write(folder: Path, watch) -> Path:  # type: ignore[no-untyped-def]
        source = folder / sample
        shutil.copy(SAMPLES / sample, source)
        target = folder / f"out-{sample}"
        document = translated(source, reader)
        watch()
        getattr(regen, reader)(document, str(source), str(target))
        return target

    return write


def export_json(nested: bool):  # type: ignore[no-untyped-def]
    def write(folder: Path, watch) -> Path:  # type: ignore[no-untyped-def]
        watch()
        keys = ["a.b", "c", "a.d.e", "c.x", "a.d", "f", "a.b", "c.x.y", "g\u00e9.h"]
        units = {
            f"{key}#{number}": Data(
                f"t{number}",
                targets={"de": TargetData(f"d\u00e9 {number}"), "fr": TargetData("")},
                extensions={"json_path": '["' + key.replace(".", '", "') + '"]'},
            )
            for number, key in enumerate(keys)
        }
        document = BaseStructure(
            source_locale="en", target_locale=None, target_locales=("de", "fr"), data=units
        )
        target = folder / "out"
        movra.write.json_i18n(document, str(target), nested)
        return target

    return write


WRITERS = {
    "write.json_i18n nested": export_json(True),
    "write.json_i18n flat": export_json(False),
    "regen.json_i18n": regenerate("app.en.json", "json_i18n"),
    "regen.html": regenerate("page.html", "html"),
    "regen.idml": regenerate("brochure.idml", "idml"),
}


def written(target: Path) -> dict[str, bytes]:
    if target.is_dir():
        return {path.name: path.read_bytes() for path in sorted(target.iterdir())}
    return {target.name: target.read_bytes()}


@pytest.mark.parametrize("write", WRITERS.values(), ids=WRITERS.keys())
def test_spilled_rows_write_what_held_rows_write(tmp_path, monkeypatch, write):
    connect = sqlite3.connect
    opened: list[object] = []

    def counted(*args, **kwargs):  # type: ignore[no-untyped-def]
        opened.append(args[0])
        return connect(*args, **kwargs)

    def watch() -> None:
        # From here on the write: the databases it opens are counted.
        monkeypatch.setattr(sqlite3, "connect", counted)

    (tmp_path / "held").mkdir()
    held = written(write(tmp_path / "held", watch))
    # Within the budget no database is opened.
    assert opened == []
    for budget in (0, 2 * spool.ROW_OVERHEAD_BYTES):
        monkeypatch.setattr(sqlite3, "connect", connect)
        monkeypatch.setattr(spool, "SPOOL_MEMORY_BYTES", budget)
        folder = tmp_path / f"spilled-{budget}"
        folder.mkdir()
        assert written(write(folder, watch)) == held
        assert opened
