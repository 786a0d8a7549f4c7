"""A spool database that cannot grow (its file system full) fails its writer with the
OSError of a full disk naming the spool, and the target stays as it was."""

from __future__ import annotations

import asyncio
import errno
import json
import shutil
import sqlite3
from pathlib import Path

import pytest

import movra
import movra.exporters.html as html_writer
import movra.exporters.idml as idml_writer
import movra.io.spool as spool
import movra.parse.write.async_ as write_async
import movra.parse.write.regen as regen
from movra.data.structure import BaseStructure, Data

SAMPLES = Path(__file__).parents[2] / "examples" / "samples"
MANY = BaseStructure(
    source_locale="en",
    target_locale="fr",
    data={
        f"k{i}": Data(source=f"Hello {i} " + "x" * 60, target=f"Bonjour {i}") for i in range(3000)
    },
)


def translated(path: Path, reader: str) -> BaseStructure:
    document = getattr(movra.parse, reader)(str(path), "en", "fr", progress=False)
    for unit in document.data.values():
        unit.target = "FR " + unit.source
    return document


def write_json(tmp_path: Path, target: Path, full) -> None:  # type: ignore[no-untyped-def]
    full()
    movra.write.json_i18n(MANY, str(target))


def write_json_async(tmp_path: Path, target: Path, full) -> None:  # type: ignore[no-untyped-def]
    full()
    asyncio.run(write_async.json_i18n(MANY, str(target)))


def many_keys(path: Path) -> None:
    path.write_text(json.dumps({f"k{i}": f"Hello {i} " + "x" * 60 for i in range(3000)}))


def many_paragraphs(path: Path) -> None:
    paragraphs = "".join(f"<p>Hello {i} {'x' * 60}</p>" for i in range(3000))
    path.write_text(f"<html><body>{paragraphs}</body></html>")


def regen_from(sample: str, reader: str, make=None):  # type: ignore[no-untyped-def]
    def regenerate(tmp_path: Path, target: Path, full) -> None:  # type: ignore[no-untyped-def]
        source = tmp_path / sample
        if make is None:
            shutil.copy(SAMPLES / sample, source)
        else:
            make(source)
        document = translated(source, reader)
        full()
        getattr(regen, reader)(document, str(source), str(target))

    return regenerate


WRITERS = {
    "write.json_i18n": (write_json, "out.json"),
    "async json_i18n": (write_json_async, "out.json"),
    "regen.json_i18n": (regen_from("keys.json", "json_i18n", many_keys), "out.json"),
    "regen.html": (regen_from("page.html", "html", many_paragraphs), "out.html"),
    "regen.idml": (regen_from("brochure.idml", "idml"), "out.idml"),
}


@pytest.mark.parametrize(("write", "name"), WRITERS.values(), ids=WRITERS.keys())
def test_a_full_spool_is_a_full_disk_naming_the_spool(tmp_path, monkeypatch, write, name):
    target = tmp_path / name
    target.write_bytes(b"old")
    connect = sqlite3.connect

    def small(*args, **kwargs):  # type: ignore[no-untyped-def]
        # As on a file system with room for a few pages only.
        connection = connect(*args, **kwargs)
        connection.execute("PRAGMA max_page_count = 3")
        return connection

    def full() -> None:
        monkeypatch.setattr(sqlite3, "connect", small)
        # Rows go to the database from the first on, as past the memory budget.
        monkeypatch.setattr(spool, "SPOOL_MEMORY_BYTES", 0)
        # The spools that bound their own size set the bound after connecting.
        for module in (html_writer, idml_writer):
            monkeypatch.setattr(module, "_MAX_SPOOL_BYTES", 1)

    with pytest.raises(OSError) as raised:
        write(tmp_path, target, full)
    assert raised.value.errno == errno.ENOSPC
    assert "movra-" in raised.value.filename
    assert not Path(raised.value.filename).exists()
    assert target.read_bytes() == b"old"
