import errno
import importlib.util
import os
import stat
import threading
from pathlib import Path

import pytest

from movra.io import atomic
from movra.io.atomic import AsyncExportCancelled, atomic_output_path, raise_if_cancelled


def _leftovers(directory: Path) -> list[str]:
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))


class _Flag:
    """A flag whose answers are scripted."""

    def __init__(self, answers):
        self._answers = list(answers)

    def is_set(self):
        return self._answers.pop(0) if self._answers else False


@pytest.fixture
def target(tmp_path: Path) -> Path:
    path = tmp_path / "out.xlf"
    path.write_bytes(b"old")
    return path


@pytest.mark.parametrize(
    ("mode", "kwargs", "payload", "expected"),
    [
        pytest.param("wb", {}, b"\x00bytes\r\n", b"\x00bytes\r\n", id="binary"),
        pytest.param("w+b", {}, b"rw", b"rw", id="binary-read-write"),
        pytest.param(
            "w",
            {"encoding": "utf-8", "newline": ""},
            "déjà\r\nvu\n",
            "déjà\r\nvu\n".encode(),
            id="text-untranslated",
        ),
        pytest.param(
            "w", {"encoding": "utf-8", "newline": "\n"}, "a\nb\n", b"a\nb\n", id="text-lf"
        ),
    ],
)
def test_commit_publishes_content(tmp_path, mode, kwargs, payload, expected):
    path = tmp_path / "nested" / "deeper" / "out.po"
    with atomic_output_path(path, mode, **kwargs) as stream:
        stream.write(payload)
        temporary = Path(stream.name)
        assert temporary.parent == path.parent
        assert temporary.name.startswith(".out.po.") and temporary.name.endswith(".tmp")
        assert temporary.exists() and not path.exists()
    assert path.read_bytes() == expected
    assert _leftovers(path.parent) == []


def test_text_and_binary_streams(tmp_path):
    with atomic_output_path(tmp_path / "a", "w+b") as stream:
        stream.write(b"abc")
        stream.seek(0)
        assert stream.read() == b"abc"
    with atomic_output_path(tmp_path / "b", "w", encoding="utf-8") as stream:
        with pytest.raises(TypeError):
            stream.write(b"bytes into text")


@pytest.fixture
def umask():
    """Sets the process umask for one test, as a host may at any time."""
    saved = os.umask(0o022)
    os.umask(saved)
    yield os.umask
    os.umask(saved)


@pytest.mark.parametrize("mask", [0o077, 0o022, 0o027, 0o002], ids=oct)
def test_new_file_mode_follows_the_umask_in_force(tmp_path, umask, mask):
    umask(mask)
    path = tmp_path / "fresh.tmx"
    with atomic_output_path(path) as stream:
        stream.write(b"x")
        assert stat.S_IMODE(os.fstat(stream.fileno()).st_mode) == 0o666 & ~mask
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~mask


def test_umask_is_never_changed(tmp_path, monkeypatch):
    # Setting the mask to read it would change it for every other thread meanwhile.
    def forbidden(mask):
        raise AssertionError("the process umask was changed")

    spec = importlib.util.find_spec("movra.io.atomic")
    fresh = importlib.util.module_from_spec(spec)
    monkeypatch.setattr(os, "umask", forbidden)
    spec.loader.exec_module(fresh)
    with fresh.atomic_output_path(tmp_path / "out.po") as stream:
        stream.write(b"x")
    assert (tmp_path / "out.po").read_bytes() == b"x"


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        (0o640, 0o640),
        (0o604, 0o604),
        (0o755, 0o755),
        (0o600, 0o600),
        (0o4755, 0o755),
        (0o2750, 0o750),
        (0o1644, 0o644),
        (0o7777, 0o777),
    ],
    ids=oct,
)
def test_existing_target_keeps_its_permission_bits(target, umask, mode, expected):
    umask(0o077)
    target.chmod(mode)
    if stat.S_IMODE(target.stat().st_mode) != mode:
        pytest.skip(f"this file system does not keep mode {mode:o}")
    with atomic_output_path(target) as stream:
        stream.write(b"new")
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(target.stat().st_mode) == expected


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("a" * 238 + ".po", id="ascii-241"),
        pytest.param("a" * 239 + ".po", id="ascii-242"),
        pytest.param("a" * 252 + ".po", id="ascii-255"),
        pytest.param("\u00e9" * 126 + ".po", id="two-byte-255"),
        pytest.param("e\u0301" * 84 + ".po", id="combining-255"),
        pytest.param("\U0001f600" * 63 + ".p", id="four-byte-254"),
        pytest.param("\u4e2d" * 84 + ".po", id="three-byte-255"),
    ],
)
def test_longest_names_can_be_written(tmp_path, name):
    path = tmp_path / name
    with atomic_output_path(path) as stream:
        temporary = os.path.basename(stream.name)
        encoded = os.fsencode(temporary)
        assert len(encoded) <= 255
        # Cut between characters: the name still decodes, and keeps the target's start.
        stem = encoded.decode("utf-8")[1:].rsplit(".", 2)[0]
        assert stem and name.startswith(stem) and temporary.endswith(".tmp")
        stream.write(b"long")
    assert path.read_bytes() == b"long"
    assert _leftovers(tmp_path) == []


def test_name_too_long_for_the_target_fails_at_commit_and_leaves_nothing(tmp_path):
    with pytest.raises(OSError) as caught:
        with atomic_output_path(tmp_path / ("a" * 256)) as stream:
            stream.write(b"x")
    assert caught.value.errno == errno.ENAMETOOLONG
    assert list(tmp_path.iterdir()) == []


def test_second_enter_is_refused_and_leaks_nothing(target):
    writer = atomic_output_path(target)
    with writer as stream:
        with pytest.raises(RuntimeError):
            writer.__enter__()
        stream.write(b"new")
    assert target.read_bytes() == b"new"
    assert _leftovers(target.parent) == []


def test_symlink_target_is_replaced_by_a_file(tmp_path):
    pointee = tmp_path / "real.txt"
    pointee.write_bytes(b"pointee")
    link = tmp_path / "link.txt"
    link.symlink_to(pointee)
    with atomic_output_path(link) as stream:
        stream.write(b"new")
    assert not link.is_symlink()
    assert link.read_bytes() == b"new"
    assert pointee.read_bytes() == b"pointee"


def test_exception_in_scope_leaves_target_and_no_temporary(target):
    failure = RuntimeError("writer failed")
    with pytest.raises(RuntimeError) as caught:
        with atomic_output_path(target) as stream:
            stream.write(b"partial")
            raise failure
    assert caught.value is failure
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


def test_commit_steps_run_in_order(target, monkeypatch):
    # Each step is recognised by what it finds: the flag checks and the syncs record
    # whether the stream is closed and how much of the data has reached the file.
    log: list[tuple[str, bool, int]] = []
    state = {}
    real_fsync, real_replace = os.fsync, os.replace

    def snapshot(step):
        stream = state["stream"]
        log.append((step, stream.closed, os.path.getsize(stream.name)))

    class Flag:
        def is_set(self):
            snapshot("check")
            return False

    def fsync(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            log.append(("fsync-dir", True, -1))
        else:
            snapshot("fsync")
        real_fsync(fd)

    def replace(src, dst):
        snapshot("replace")
        real_replace(src, dst)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    with atomic_output_path(target, cancellation=Flag()) as stream:
        state["stream"] = stream
        stream.write(b"new")
    assert log == [
        ("check", False, 0),
        ("fsync", False, 3),
        ("check", True, 3),
        ("replace", True, 3),
        ("fsync-dir", True, -1),
    ]
    assert target.read_bytes() == b"new"


def test_stream_is_a_real_file_object(tmp_path):
    import io

    with atomic_output_path(tmp_path / "a.bin") as binary:
        assert isinstance(binary, io.BufferedIOBase)
        assert os.path.isabs(binary.name)
    with atomic_output_path(tmp_path / "a.txt", "w", encoding="utf-8", newline="") as text:
        assert isinstance(text, io.TextIOBase)
        assert text.name == text.buffer.name


def test_unusable_mode_leaves_nothing(tmp_path):
    with pytest.raises(LookupError):
        with atomic_output_path(tmp_path / "out.txt", "w", encoding="no-such-codec"):
            pass
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "answers",
    [pytest.param([True], id="first-check"), pytest.param([False, True], id="second-check")],
)
def test_cancellation_at_commit_abandons(target, answers):
    with pytest.raises(AsyncExportCancelled):
        with atomic_output_path(target, cancellation=_Flag(answers)) as stream:
            stream.write(b"new")
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


def test_flag_set_after_commit_has_no_effect(target):
    flag = threading.Event()
    with atomic_output_path(target, cancellation=flag) as stream:
        stream.write(b"new")
    flag.set()
    assert target.read_bytes() == b"new"


def test_flag_answer_must_be_boolean(target):
    with pytest.raises(TypeError):
        with atomic_output_path(target, cancellation=_Flag([1])) as stream:
            stream.write(b"new")
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


def test_file_written_by_name_is_committed(target):
    with atomic_output_path(target) as stream:
        Path(stream.name).write_bytes(b"written by another component")
    assert target.read_bytes() == b"written by another component"


def test_stream_closed_by_caller_fails_commit(target):
    with pytest.raises(ValueError):
        with atomic_output_path(target) as stream:
            stream.write(b"new")
            stream.close()
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


def test_fsync_failure_removes_temporary(target, monkeypatch):
    def fsync(fd):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "fsync", fsync)
    with pytest.raises(OSError) as caught:
        with atomic_output_path(target) as stream:
            stream.write(b"new")
    assert caught.value.errno == errno.ENOSPC
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


def test_directory_target_fails_rename(tmp_path):
    target = tmp_path / "dir"
    target.mkdir()
    with pytest.raises(OSError):
        with atomic_output_path(target) as stream:
            stream.write(b"new")
    assert target.is_dir()
    assert _leftovers(tmp_path) == []


def test_directory_sync_failure_keeps_replaced_target(target, monkeypatch):
    def fail(path):
        raise OSError(errno.EIO, "I/O error")

    monkeypatch.setattr(atomic, "_fsync_directory", fail)
    with pytest.raises(OSError):
        with atomic_output_path(target) as stream:
            stream.write(b"new")
    assert target.read_bytes() == b"new"
    assert _leftovers(target.parent) == []


def test_removal_failure_replaces_error_in_flight(target, monkeypatch):
    def remove(path):
        raise PermissionError(errno.EACCES, "denied", path)

    with pytest.raises(PermissionError):
        with atomic_output_path(target):
            monkeypatch.setattr(os, "remove", remove)
            raise RuntimeError("writer failed")


def test_platform_without_directory_flag_skips_directory_sync(target, monkeypatch):
    monkeypatch.delattr(os, "O_DIRECTORY")
    with atomic_output_path(target) as stream:
        stream.write(b"new")
    assert target.read_bytes() == b"new"


def test_enter_failure_leaves_nothing(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(OSError):
        with atomic_output_path(blocker / "out.tmx"):
            pass
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def test_exit_is_idempotent_and_harmless_without_enter(target):
    writer = atomic_output_path(target)
    assert writer.__exit__(None, None, None) is None
    with writer as stream:
        stream.write(b"new")
    assert writer.__exit__(None, None, None) is None
    assert writer.__exit__(RuntimeError, RuntimeError("x"), None) is None
    assert target.read_bytes() == b"new"


def test_exit_does_not_suppress(target):
    writer = atomic_output_path(target)
    writer.__enter__()
    assert not writer.__exit__(KeyError, KeyError("k"), None)
    assert target.read_bytes() == b"old"
    assert _leftovers(target.parent) == []


def test_concurrent_writers_use_distinct_temporary_files(target):
    with atomic_output_path(target) as first, atomic_output_path(target) as second:
        assert first.name != second.name
        first.write(b"first")
        second.write(b"second")
    assert target.read_bytes() == b"first"
    assert _leftovers(target.parent) == []


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"mode": b"wb"}, id="mode-bytes"),
        pytest.param({"mode": "w", "encoding": 8}, id="encoding-int"),
        pytest.param({"mode": "w", "newline": b"\n"}, id="newline-bytes"),
    ],
)
def test_argument_types(tmp_path, kwargs):
    with pytest.raises(TypeError):
        atomic_output_path(tmp_path / "x", **kwargs)
    assert list(tmp_path.iterdir()) == []


def test_raise_if_cancelled():
    raise_if_cancelled(None)
    flag = threading.Event()
    raise_if_cancelled(flag)
    flag.set()
    with pytest.raises(AsyncExportCancelled) as caught:
        raise_if_cancelled(flag)
    assert str(caught.value) == "" and caught.value.args == ()
    with pytest.raises(TypeError):
        raise_if_cancelled(_Flag(["yes"]))


def test_construction_touches_nothing(tmp_path):
    atomic_output_path(tmp_path / "new" / "out.po", "w", encoding="utf-8", newline="\n")
    assert list(tmp_path.iterdir()) == []


def test_directory_sync_errors_propagate(tmp_path):
    atomic._fsync_directory(tmp_path)
    with pytest.raises(FileNotFoundError):
        atomic._fsync_directory(tmp_path / "missing")


@pytest.mark.parametrize(
    ("mode", "encoding"),
    [
        pytest.param("w", "no-such-codec", id="stream-built-then-failed"),
        pytest.param("wx+q", None, id="mode-refused-before-opening"),
    ],
)
def test_failed_open_closes_the_descriptor_exactly_once(tmp_path, monkeypatch, mode, encoding):
    # Closing a descriptor that is already closed may close another thread's file
    # that was given the same number in between.
    stale = []
    real_close = os.close

    def checked_close(descriptor):
        try:
            os.fstat(descriptor)
        except OSError:
            stale.append(descriptor)
        real_close(descriptor)

    monkeypatch.setattr(atomic.os, "close", checked_close)
    before = set(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else None
    with pytest.raises((LookupError, ValueError)):
        with atomic_output_path(tmp_path / "out.txt", mode, encoding=encoding):
            pass
    assert stale == []
    assert list(tmp_path.iterdir()) == []
    if before is not None:
        assert set(os.listdir("/proc/self/fd")) <= before
