"""What a killed writer leaves behind is recognisable, and stale leftovers go at the next write."""

from __future__ import annotations

import os
import re
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

import movra.write
from movra.data.structure import BaseStructure, Data
from movra.io import leftovers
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


@pytest.mark.parametrize(("write", "target"), [(movra.write.tmx, "out.tmx"), (movra.write.xlsx, "out.xlsx")])
def test_a_write_removes_the_stale_leftovers_of_the_library_only(tmp_path, write, target):
    stale = [
        _aged(tmp_path / ".old.tmx.movra-abcdefgh.tmp"),
        _aged(tmp_path / ".x.xlf.movra-12345678.tmp"),
    ]
    kept = [
        tmp_path / ".fresh.tmx.movra-abcdefgh.tmp",  # a write running now
        _aged(tmp_path / ".old.tmx.abcdefgh.tmp"),  # not the library's naming
        _aged(tmp_path / "old.tmx.movra-abcdefgh.tmp"),
        _aged(tmp_path / ".dir.tmx.movra-abcdefgh.tmp", directory=True),
        _aged(tmp_path / ".notes.movra-my_backup.tmp"),  # a user's name, not a random part
        tmp_path / ".link.tmx.movra-abcdefgh.tmp",
    ]
    kept[0].write_bytes(b"")
    elsewhere = _aged(tmp_path / "elsewhere.tmx")
    kept[-1].symlink_to(elsewhere)
    os.utime(kept[-1], (_TWO_DAYS_AGO, _TWO_DAYS_AGO), follow_symlinks=False)
    document = BaseStructure(
        source_locale="en", target_locale="de", data={"k": Data(source="a", target="b")}
    )
    write(document, str(tmp_path / target))
    assert not any(path.exists() for path in stale)
    assert all(path.is_symlink() or path.exists() for path in kept)
    assert elsewhere.read_bytes() == b"partial"
    assert (tmp_path / target).exists()


def test_a_new_spool_removes_stale_spools_of_its_kind(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    stale = tmp_path / "movra-html-export-abc12_xy"
    stale.mkdir()
    _aged(stale / "export.sqlite3")
    os.utime(stale, (_TWO_DAYS_AGO, _TWO_DAYS_AGO))
    in_use = tmp_path / "movra-html-export-in_use00"
    in_use.mkdir()
    (in_use / "export.sqlite3").write_bytes(b"written now")
    os.utime(in_use, (_TWO_DAYS_AGO, _TWO_DAYS_AGO))
    outside = tmp_path / "outside"
    outside.mkdir()
    _aged(outside / "data.txt")
    os.utime(outside, (_TWO_DAYS_AGO, _TWO_DAYS_AGO))
    kept = [
        in_use,
        tmp_path / "movra-html-export-running",
        _aged(tmp_path / "movra-html-import-abc12345", directory=True),  # another kind
        _aged(tmp_path / "movra-html-export-filefile"),  # not a folder
        _aged(tmp_path / "movra-html-export-my-notes", directory=True),  # not a random part
        tmp_path / "movra-html-export-linklink",  # a link to a folder elsewhere
    ]
    kept[1].mkdir()
    kept[-1].symlink_to(outside)
    os.utime(kept[-1], (_TWO_DAYS_AGO, _TWO_DAYS_AGO), follow_symlinks=False)
    created = Path(spool_directory("movra-html-export-"))
    assert created.parent == tmp_path and created.name.startswith("movra-html-export-")
    assert not stale.exists()
    assert all(path.exists() for path in kept)
    assert (outside / "data.txt").read_bytes() == b"partial"


def test_a_spool_kind_leaves_the_kinds_its_name_begins(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    longer = _aged(tmp_path / "movra-json-i18n-regen-abcdefgh", directory=True)
    spool_directory("movra-json-i18n-")
    assert longer.exists()


def test_each_kind_sweeps_every_location_it_spools_in(tmp_path, monkeypatch):
    # One process, several kinds and locations: each kind's first spool in a location
    # removes that kind's stale folders there, whichever kind listed the location first.
    kinds = ("movra-po-export-", "movra-idml-export-")
    locations = [tmp_path / "a", tmp_path / "b"]
    stale = {}
    for location in locations:
        location.mkdir()
        for kind in kinds:
            folder = _aged(location / f"{kind}old00000", directory=True)
            stale[location, kind] = folder
    for location in locations:
        monkeypatch.setattr(tempfile, "tempdir", str(location))
        for kind in kinds:
            assert stale[location, kind].exists()
            spool_directory(kind)
            assert not stale[location, kind].exists()


def test_a_kind_first_spooling_a_day_later_sweeps_what_came_since(tmp_path, monkeypatch):
    # A long-running process: one kind lists the location, a spool of another kind is
    # killed after that, and a day on the other kind's first spool finds it stale.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    spool_directory("movra-po-export-")
    late = tmp_path / "movra-idml-export-late0000"
    late.mkdir()
    (late / "plans.sqlite3").write_bytes(b"partial")
    later = time.time() + 2 * 24 * 60 * 60
    monkeypatch.setattr(leftovers, "time", SimpleNamespace(time=lambda: later))
    spool_directory("movra-idml-export-")
    assert not late.exists()


@pytest.mark.parametrize("prefix", ["movra-html-export-", "movra-po-export-"])
def test_spools_are_private_folders(tmp_path, monkeypatch, prefix):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    created = Path(spool_directory(prefix))
    assert created.is_dir() and (created.stat().st_mode & 0o777) == 0o700
