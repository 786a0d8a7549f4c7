"""What a killed writer leaves behind is recognisable, and stale leftovers go at the next write."""

from __future__ import annotations

import os
import re
import tempfile
import time
from pathlib import Path

import pytest

import movra.write
from movra.data.structure import BaseStructure, Data
from movra.io.atomic import atomic_output_path
from movra.io.leftovers import spool_directory

_TWO_DAYS_AGO = time.time() - 2 * 24 * 60 * 60


def _aged(path: Path, *, directory: bool = False) -> Path:
    if directory:
        path.mkdir()
    else:
        path.write_bytes(b"partial")
    os.utime(path, (_TWO_DAYS_AGO, _TWO_DAYS_AGO))
    return path


def test_an_atomic_output_is_named_as_the_librarys(tmp_path):
    with atomic_output_path(tmp_path / "out.tmx", "wb") as stream:
        assert re.fullmatch(r"\.out\.tmx\.movra-[a-z0-9_]{8}\.tmp", Path(stream.name).name)


def test_a_write_removes_the_stale_leftovers_of_the_library_only(tmp_path):
    stale = [
        _aged(tmp_path / ".old.tmx.movra-abcdefgh.tmp"),
        _aged(tmp_path / ".x.xlf.movra-12345678.tmp"),
    ]
    kept = [
        tmp_path / ".fresh.tmx.movra-abcdefgh.tmp",  # a write running now
        _aged(tmp_path / ".old.tmx.abcdefgh.tmp"),  # not the library's naming
        _aged(tmp_path / "old.tmx.movra-abcdefgh.tmp"),
        _aged(tmp_path / ".dir.tmx.movra-abcdefgh.tmp", directory=True),
    ]
    kept[0].write_bytes(b"")
    document = BaseStructure(
        source_locale="en", target_locale="de", data={"k": Data(source="a", target="b")}
    )
    movra.write.tmx(document, str(tmp_path / "out.tmx"))
    assert not any(path.exists() for path in stale)
    assert all(path.exists() for path in kept)
    assert (tmp_path / "out.tmx").exists()


def test_a_new_spool_removes_stale_spools_of_its_kind(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    stale = tmp_path / "movra-html-export-abc123"
    stale.mkdir()
    _aged(stale / "export.sqlite3")
    os.utime(stale, (_TWO_DAYS_AGO, _TWO_DAYS_AGO))
    in_use = tmp_path / "movra-html-export-in-use"
    in_use.mkdir()
    (in_use / "export.sqlite3").write_bytes(b"written now")
    os.utime(in_use, (_TWO_DAYS_AGO, _TWO_DAYS_AGO))
    kept = [
        in_use,
        tmp_path / "movra-html-export-running",
        _aged(tmp_path / "movra-html-import-abc123", directory=True),  # another kind
        _aged(tmp_path / "movra-html-export-file"),  # not a folder
    ]
    kept[1].mkdir()
    created = Path(spool_directory("movra-html-export-"))
    assert created.parent == tmp_path and created.name.startswith("movra-html-export-")
    assert not stale.exists()
    assert all(path.exists() for path in kept)


@pytest.mark.parametrize("prefix", ["movra-html-export-", "movra-po-export-"])
def test_spools_are_private_folders(tmp_path, monkeypatch, prefix):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    created = Path(spool_directory(prefix))
    assert created.is_dir() and (created.stat().st_mode & 0o777) == 0o700
