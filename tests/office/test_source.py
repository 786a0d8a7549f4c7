"""Turning a path, bytes or a stream into a file on disk with its SHA-256 fingerprint."""

from __future__ import annotations

import hashlib
import io
import os
import re
import stat
import tempfile
import threading
from pathlib import Path

import pytest

from movra.io.atomic import AsyncExportCancelled
from movra.office import backend
from movra.office.backend import _materialize_source
from movra.office.errors import OfficePackageError
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from tests.office._packages import FIXTURES

MIB = 1048576
TOO_LARGE = "Office source exceeds max_compressed_bytes"


@pytest.fixture
def temp_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A private temporary directory, so leftovers of these tests can be seen."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


def fingerprint(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


class CancelAfter:
    """A cancellation flag that is set from its `calls`-th query on."""

    def __init__(self, calls: int) -> None:
        self.calls = calls
        self.asked = 0

    def is_set(self) -> bool:
        self.asked += 1
        return self.asked >= self.calls


def sources(kind: str, data: bytes, tmp_path: Path) -> object:
    if kind in ("str", "path"):
        path = tmp_path / "source.docx"
        path.write_bytes(data)
        return str(path) if kind == "str" else path
    if kind == "bytes":
        return data
    return io.BytesIO(data)


KINDS = ["str", "path", "bytes", "stream"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_source_gives_the_same_fingerprint(kind, tmp_path, temp_dir):
    data = (FIXTURES / "prs-notes.pptx").read_bytes()
    with _materialize_source(sources(kind, data, tmp_path), ".pptx", OfficeImportOptions()) as src:
        assert src.fingerprint == fingerprint(data)
        assert re.fullmatch(r"sha256:[0-9a-f]{64}", src.fingerprint)
        assert src.path.read_bytes() == data
        if kind in ("str", "path"):
            assert src.path == tmp_path / "source.docx" and src.cleanup is None
            assert list(temp_dir.iterdir()) == []
        else:
            assert src.cleanup == src.path and src.path.parent == temp_dir
            assert src.path.name.endswith(".pptx")
            assert stat.S_IMODE(src.path.stat().st_mode) == 0o600
    if kind in ("str", "path"):
        assert (tmp_path / "source.docx").read_bytes() == data
    assert list(temp_dir.iterdir()) == []


# A source exactly at the limit passes, one byte more fails; sizes around the
# 1 MiB read size cross the limit in the second read.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    ("size", "limit"), [(10, 10), (11, 10), (MIB + 5, MIB + 5), (MIB + 6, MIB + 5), (0, 0)]
)
def test_the_size_limit(kind, size, limit, tmp_path, temp_dir):
    data = os.urandom(size)
    options = OfficeExportOptions(max_compressed_bytes=limit)
    source = sources(kind, data, tmp_path)
    if size > limit:
        with pytest.raises(OfficePackageError) as caught:
            with _materialize_source(source, ".docx", options):
                pytest.fail("the body must not run")
        named = f"{os.fspath(source)}: " if kind in ("str", "path") else ""
        assert str(caught.value) == named + TOO_LARGE and type(caught.value) is OfficePackageError
        if kind in ("str", "path"):
            assert (tmp_path / "source.docx").read_bytes() == data
    else:
        with _materialize_source(source, ".docx", options) as src:
            assert src.path.read_bytes() == data
            assert src.fingerprint == fingerprint(data)
    assert list(temp_dir.iterdir()) == []


def test_an_oversized_stream_stops_reading_at_the_crossing_chunk(temp_dir):
    stream = io.BytesIO(b"x" * (3 * MIB))
    with pytest.raises(OfficePackageError, match=TOO_LARGE):
        with _materialize_source(stream, ".docx", OfficeImportOptions(max_compressed_bytes=MIB)):
            pass
    assert stream.tell() == 2 * MIB and not stream.closed
    assert list(temp_dir.iterdir()) == []


def test_a_partly_read_stream_is_copied_from_where_it_stands(temp_dir):
    data = (FIXTURES / "tab-stops.docx").read_bytes()
    stream = io.BytesIO(b"HEADER" + data)
    stream.read(6)
    with _materialize_source(stream, ".docx", OfficeImportOptions()) as src:
        assert src.path.read_bytes() == data
        assert src.fingerprint == fingerprint(data)
    assert stream.tell() == len(data) + 6 and not stream.closed


@pytest.mark.parametrize("kind", KINDS)
def test_cancellation_at_entry_touches_nothing(kind, tmp_path, temp_dir):
    flag = threading.Event()
    flag.set()
    source = sources(kind, b"data", tmp_path)
    if kind in ("str", "path"):
        (tmp_path / "source.docx").unlink()  # would fail to open if it were read
    with pytest.raises(AsyncExportCancelled):
        with _materialize_source(source, ".docx", OfficeImportOptions(), flag):
            pytest.fail("the body must not run")
    assert list(temp_dir.iterdir()) == []
    if kind == "stream":
        assert source.tell() == 0  # type: ignore[attr-defined]


@pytest.mark.parametrize(
    ("kind", "calls"),
    [
        ("stream", 2),  # before the first read
        ("stream", 3),  # before the second read
        ("stream", 5),  # after the read that finds the end, before the copy is handed out
        ("bytes", 2),  # after the copy is written
        ("path", 4),  # before the read that finds the end
    ],
)
def test_cancellation_while_copying_or_hashing(kind, calls, tmp_path, temp_dir):
    data = os.urandom(MIB + 1)
    flag = CancelAfter(calls)
    with pytest.raises(AsyncExportCancelled):
        with _materialize_source(
            sources(kind, data, tmp_path), ".docx", OfficeImportOptions(), flag
        ):
            pytest.fail("the body must not run")
    assert flag.asked == calls
    assert list(temp_dir.iterdir()) == []


def test_the_flag_is_polled_before_every_read(temp_dir):
    flag = CancelAfter(10**9)
    data = b"x" * (2 * MIB + 1)
    with _materialize_source(io.BytesIO(data), ".docx", OfficeImportOptions(), flag):
        pass
    # entry, four reads (three chunks and the end), once after the copy
    assert flag.asked == 6


def test_a_failing_body_removes_the_copy_and_keeps_its_error(temp_dir):
    with pytest.raises(KeyError, match="body") as caught:
        with _materialize_source(b"abc", ".docx", OfficeImportOptions()) as src:
            assert src.path.exists()
            raise KeyError("body")
    assert type(caught.value) is KeyError
    assert list(temp_dir.iterdir()) == []


def test_a_body_that_removes_the_copy_is_no_error(temp_dir):
    with _materialize_source(io.BytesIO(b"abc"), ".pptx", OfficeImportOptions()) as src:
        src.path.unlink()
    assert list(temp_dir.iterdir()) == []


def test_the_record_is_immutable_and_outlives_the_scope(temp_dir):
    with _materialize_source(b"", ".docx", OfficeImportOptions()) as src:
        assert src.path.read_bytes() == b""
        assert src.fingerprint == fingerprint(b"")
    assert not src.path.exists()
    with pytest.raises(AttributeError):
        src.fingerprint = "x"  # type: ignore[misc]


class TextStream:
    def read(self, size: int) -> str:
        return "text"


class FailingStream:
    def __init__(self) -> None:
        self.reads = 0

    def read(self, size: int) -> bytes:
        self.reads += 1
        if self.reads > 1:
            raise OSError("device gone")
        return b"first chunk"


@pytest.mark.parametrize(
    ("source", "error", "message"),
    [
        (TextStream(), TypeError, "read\\(\\) must return bytes, not str"),
        (bytearray(b"abc"), TypeError, "path, bytes or a readable binary stream, not bytearray"),
        (42, TypeError, "not int"),
        (FailingStream(), OSError, "device gone"),
    ],
)
def test_bad_sources_fail_and_leave_no_copy(source, error, message, temp_dir):
    with pytest.raises(error, match=message):
        with _materialize_source(source, ".docx", OfficeImportOptions()):
            pytest.fail("the body must not run")
    assert list(temp_dir.iterdir()) == []


def test_a_missing_path_fails_with_the_file_error(tmp_path, temp_dir):
    with pytest.raises(FileNotFoundError):
        with _materialize_source(tmp_path / "absent.docx", ".docx", OfficeImportOptions()):
            pass
    with pytest.raises(IsADirectoryError):
        with _materialize_source(str(tmp_path), ".docx", OfficeImportOptions()):
            pass


def test_hashing_a_file_in_place(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"y" * (MIB + 1))
    assert backend._sha256_file(path, MIB + 1, None) == fingerprint(b"y" * (MIB + 1))
    with pytest.raises(OfficePackageError, match=TOO_LARGE):
        backend._sha256_file(path, MIB, None)
