"""_atomic_native_path and the module's own cancellation tests."""

from __future__ import annotations

import errno
import os
import re
import stat
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from movra.exporters import movra as native_export
from movra.exporters.movra import (
    _AsyncExportCancelled,
    _atomic_native_path,
    _cancel_requested,
    _raise_if_cancelled,
)
from movra.io import atomic
from tests.native_files._files import leftovers

TEMPORARY_NAME = re.compile(r"\.out\.movra\.[0-9a-f]{16}\.tmp")


class Boom(Exception):
    pass


class Flag:
    def __init__(self, answer: Any) -> None:
        self.answer = answer

    def is_set(self) -> Any:
        return self.answer


@pytest.fixture
def umask() -> Iterator[Any]:
    """Sets the process's file-creation mask for one test."""
    previous = os.umask(0o022)
    try:
        yield os.umask
    finally:
        os.umask(previous)


def mode_of(path: Path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def test_protocol_is_apart_from_the_shared_one():
    assert native_export._AsyncExportCancelled is not atomic.AsyncExportCancelled
    assert not issubclass(_AsyncExportCancelled, atomic.AsyncExportCancelled)
    assert native_export._raise_if_cancelled is not atomic.raise_if_cancelled


@pytest.mark.parametrize(
    ("flag", "expected"),
    [
        pytest.param(None, False, id="none"),
        pytest.param(threading.Event(), False, id="clear"),
        pytest.param(Flag(True), True, id="set"),
    ],
)
def test_cancel_requested(flag: Any, expected: bool):
    assert _cancel_requested(flag) is expected
    if expected:
        with pytest.raises(_AsyncExportCancelled) as first:
            _raise_if_cancelled(flag)
        with pytest.raises(_AsyncExportCancelled) as second:
            _raise_if_cancelled(flag)
        assert first.value is not second.value
        assert first.value.args == ()
    else:
        assert _raise_if_cancelled(flag) is None


@pytest.mark.parametrize("answer", [1, None, "yes"])
def test_a_flag_must_answer_a_bool(answer: Any):
    with pytest.raises(TypeError, match="must return bool"):
        _cancel_requested(Flag(answer))
    with pytest.raises(TypeError, match="must return bool"):
        _raise_if_cancelled(Flag(answer))


def test_commit_with_name_pattern_and_the_target_mode(tmp_path: Path, umask: Any):
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    target.chmod(0o640)
    umask(0o077)
    with _atomic_native_path(target, None) as temporary:
        assert isinstance(temporary, Path)
        assert temporary.parent == tmp_path
        assert TEMPORARY_NAME.fullmatch(temporary.name)
        assert temporary.read_bytes() == b""
        assert mode_of(temporary) == 0o640
        temporary.write_bytes(b"new")
        assert target.read_bytes() == b"old"
    assert target.read_bytes() == b"new"
    assert mode_of(target) == 0o640
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(("mask", "expected"), [(0o022, 0o644), (0o077, 0o600), (0o027, 0o640)])
def test_new_target_in_new_directories_takes_the_live_umask(
    tmp_path: Path, umask: Any, mask: int, expected: int
):
    target = tmp_path / "a" / "b" / "out.movra"
    umask(mask)
    with _atomic_native_path(target, None) as temporary:
        assert mode_of(temporary) == expected
        temporary.write_bytes(b"new")
    assert target.read_bytes() == b"new"


def test_special_mode_bits_are_not_copied(tmp_path: Path):
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    target.chmod(0o4755)
    if mode_of(target) != 0o4755:
        pytest.skip("set-user-ID cannot be set here")
    with _atomic_native_path(target, None) as temporary:
        assert mode_of(temporary) == 0o755


def test_mode_follows_a_symbolic_link_and_the_link_is_replaced(tmp_path: Path):
    real = tmp_path / "real.movra"
    real.write_bytes(b"old")
    real.chmod(0o600)
    target = tmp_path / "out.movra"
    target.symlink_to(real)
    with _atomic_native_path(target, None) as temporary:
        assert mode_of(temporary) == 0o600
        temporary.write_bytes(b"new")
    assert not target.is_symlink()
    assert target.read_bytes() == b"new"
    assert real.read_bytes() == b"old"


@pytest.mark.parametrize("when", ["before-entry", "inside-block"])
def test_a_set_flag_abandons_quietly(tmp_path: Path, when: str):
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    flag = threading.Event()
    if when == "before-entry":
        flag.set()
    with _atomic_native_path(target, flag) as temporary:
        assert temporary.exists()
        temporary.write_bytes(b"new")
        flag.set()
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_a_flag_set_during_the_file_flush_stops_the_rename(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
):
    target = tmp_path / "out.movra"
    flag = threading.Event()
    real_fsync = native_export._fsync_file

    def fsync_then_cancel(path: Path) -> None:
        real_fsync(path)
        flag.set()

    monkeypatch.setattr(native_export, "_fsync_file", fsync_then_cancel)
    with _atomic_native_path(target, flag) as temporary:
        temporary.write_bytes(b"new")
    assert list(tmp_path.iterdir()) == []


def test_the_callers_exception_passes(tmp_path: Path):
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    error = Boom()
    with pytest.raises(Boom) as raised:
        with _atomic_native_path(target, None) as temporary:
            temporary.write_bytes(b"new")
            raise error
    assert raised.value is error
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_a_failing_flag_abandons(tmp_path: Path):
    with pytest.raises(TypeError):
        with _atomic_native_path(tmp_path / "out.movra", Flag(1)):
            pass
    assert list(tmp_path.iterdir()) == []


def test_temporary_file_removed_by_someone_else(tmp_path: Path):
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    with pytest.raises(FileNotFoundError):
        with _atomic_native_path(target, None) as temporary:
            temporary.unlink()
    assert target.read_bytes() == b"old"


def test_a_directory_as_target_is_left_alone(tmp_path: Path):
    target = tmp_path / "out.movra"
    target.mkdir()
    (target / "inside").write_bytes(b"kept")
    with pytest.raises(OSError):
        with _atomic_native_path(target, None) as temporary:
            temporary.write_bytes(b"new")
    assert (target / "inside").read_bytes() == b"kept"
    assert leftovers(tmp_path) == []


def test_without_a_directory_flag_the_commit_ends_at_the_rename(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
):
    monkeypatch.delattr(os, "O_DIRECTORY")
    target = tmp_path / "out.movra"
    with _atomic_native_path(target, None) as temporary:
        temporary.write_bytes(b"new")
    assert target.read_bytes() == b"new"


def test_a_failing_directory_flush_is_reported_after_the_commit(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
):
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    real_fsync = os.fsync

    def fsync(descriptor: int) -> None:
        if stat.S_ISDIR(os.fstat(descriptor).st_mode):
            raise OSError(errno.EIO, "directory flush failed")
        real_fsync(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    with pytest.raises(OSError, match="directory flush failed"):
        with _atomic_native_path(target, None) as temporary:
            temporary.write_bytes(b"new")
    assert target.read_bytes() == b"new"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("existing", [False, True])
def test_without_a_mode_setter(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, existing: bool):
    monkeypatch.setattr(native_export, "_FILE_MODE_SETTER", None)
    target = tmp_path / "out.movra"
    if not existing:
        with _atomic_native_path(target, None) as temporary:
            temporary.write_bytes(b"new")
        assert target.read_bytes() == b"new"
        return
    target.write_bytes(b"old")
    with pytest.raises(
        OSError, match="^descriptor mode preservation is unavailable on this platform$"
    ):
        with _atomic_native_path(target, None):
            pytest.fail("the block must not run")
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_the_mode_setter_is_read_at_each_use(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    calls = []
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    target.chmod(0o640)

    def setter(descriptor: int, mode: int) -> None:
        calls.append(mode)
        os.fchmod(descriptor, mode)

    monkeypatch.setattr(native_export, "_FILE_MODE_SETTER", setter)
    with _atomic_native_path(target, None):
        pass
    assert calls == [0o640]


def test_a_failing_mode_setter_leaves_no_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    def setter(descriptor: int, mode: int) -> None:
        raise Boom

    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    monkeypatch.setattr(native_export, "_FILE_MODE_SETTER", setter)
    with pytest.raises(Boom):
        with _atomic_native_path(target, None):
            pytest.fail("the block must not run")
    assert leftovers(tmp_path) == []


def test_a_failing_close_after_creation_leaves_no_file(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
):
    # The hook closes the descriptor, so the module's own close fails.
    target = tmp_path / "out.movra"
    target.write_bytes(b"old")
    monkeypatch.setattr(
        native_export, "_FILE_MODE_SETTER", lambda descriptor, mode: os.close(descriptor)
    )
    with pytest.raises(OSError) as raised:
        with _atomic_native_path(target, None):
            pytest.fail("the block must not run")
    assert raised.value.errno == errno.EBADF
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_128_collisions(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    monkeypatch.chdir(tmp_path)
    draws: list[int] = []

    def token_hex(nbytes: int) -> str:
        draws.append(nbytes)
        return "0123456789abcdef"

    (tmp_path / ".out.movra.0123456789abcdef.tmp").write_bytes(b"someone else's")
    monkeypatch.setattr(native_export.secrets, "token_hex", token_hex)
    with pytest.raises(FileExistsError) as raised:
        with _atomic_native_path("out.movra", None):
            pytest.fail("the block must not run")
    assert str(raised.value) == "could not allocate a temporary output beside out.movra"
    assert draws == [8] * 128
    assert sorted(p.name for p in tmp_path.iterdir()) == [".out.movra.0123456789abcdef.tmp"]


def test_a_collision_takes_the_next_name(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    names = iter(["0" * 16, "0" * 16, "1" * 16])
    monkeypatch.setattr(native_export.secrets, "token_hex", lambda nbytes: next(names))
    (tmp_path / f".out.movra.{'0' * 16}.tmp").write_bytes(b"")
    with _atomic_native_path(tmp_path / "out.movra", None) as temporary:
        assert temporary.name == f".out.movra.{'1' * 16}.tmp"


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("a" * 240 + ".movra", id="ascii-246-bytes"),
        pytest.param("é" * 120 + ".movra", id="two-byte-characters-246-bytes"),
        pytest.param("語" * 83 + ".movra", id="three-byte-characters-255-bytes"),
    ],
)
def test_long_target_names_get_a_shortened_temporary_name(tmp_path: Path, name: str):
    target = tmp_path / name
    assert len(os.fsencode(name)) <= 255
    with _atomic_native_path(target, None) as temporary:
        encoded = os.fsencode(temporary.name)
        assert len(encoded) <= 255
        assert re.fullmatch(r"\.(.+)\.[0-9a-f]{16}\.tmp", temporary.name)
        stem = temporary.name[1:-21]
        assert name.startswith(stem) and len(os.fsencode(stem)) > 255 - 22 - 3
        temporary.write_bytes(b"new")
    assert target.read_bytes() == b"new"
    assert leftovers(tmp_path) == []


def test_a_name_too_long_for_the_file_system_fails_once(tmp_path: Path):
    target = tmp_path / ("a" * 256)
    with pytest.raises(OSError) as raised:
        with _atomic_native_path(target, None):
            pytest.fail("the block must not run")
    assert raised.value.errno == errno.ENAMETOOLONG
    assert list(tmp_path.iterdir()) == []


def test_a_parent_that_is_a_file(tmp_path: Path):
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(OSError):
        with _atomic_native_path(tmp_path / "file" / "out.movra", None):
            pytest.fail("the block must not run")
