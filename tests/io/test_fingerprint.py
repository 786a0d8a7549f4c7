"""A file's fingerprint, and the one taken again only when the file may have changed."""

from __future__ import annotations

import hashlib
import os
import types

import pytest

from movra.io import fingerprint as fp


def _digest(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


@pytest.fixture
def hashes(monkeypatch):
    """Counts the digests taken; the last settled file is forgotten before and after."""
    count = []

    def sha256():
        count.append(1)
        return hashlib.sha256()

    monkeypatch.setattr(fp, "hashlib", types.SimpleNamespace(sha256=sha256))
    monkeypatch.setattr(fp, "_last_settled", None)
    return count


def test_a_fresh_file_is_hashed_each_time(tmp_path, hashes):
    # Written just now: a change within the same clock tick may leave its status as it was.
    path = tmp_path / "page.html"
    path.write_bytes(b"<p>one</p>")
    assert fp.file_fingerprint(path) == _digest(b"<p>one</p>")
    path.write_bytes(b"<p>two</p>")
    assert fp.known_fingerprint(path) == _digest(b"<p>two</p>")
    assert fp.known_fingerprint(path) == _digest(b"<p>two</p>")
    assert len(hashes) == 3


def _append(path):
    with open(path, "ab") as stream:
        stream.write(b"!")


def _replace(path):
    other = path.with_suffix(".new")
    other.write_bytes(path.read_bytes().upper())
    status = path.stat()
    os.utime(other, ns=(status.st_atime_ns, status.st_mtime_ns))
    os.replace(other, path)


def _retime(path):
    data = path.read_bytes()
    path.write_bytes(data.upper())
    os.utime(path, ns=(1, 1))


@pytest.mark.parametrize("change", [_append, _replace, _retime])
def test_a_settled_file_is_hashed_again_once_changed(tmp_path, hashes, monkeypatch, change):
    monkeypatch.setattr(fp, "_SETTLED_NS", -(1 << 62))
    path = tmp_path / "page.html"
    path.write_bytes(b"<p>one</p>")
    first = fp.file_fingerprint(path)
    assert fp.known_fingerprint(path) == first
    assert len(hashes) == 1
    change(path)
    assert fp.known_fingerprint(path) == _digest(path.read_bytes()) != first
    assert len(hashes) == 2


def test_only_the_settled_file_last_hashed_is_known(tmp_path, hashes, monkeypatch):
    monkeypatch.setattr(fp, "_SETTLED_NS", -(1 << 62))
    one, two = tmp_path / "one.html", tmp_path / "two.html"
    one.write_bytes(b"<p>same</p>")
    two.write_bytes(b"<p>same</p>")
    fp.file_fingerprint(one)
    fp.file_fingerprint(two)
    assert fp.known_fingerprint(two) == fp.known_fingerprint(one) == _digest(b"<p>same</p>")
    assert len(hashes) == 3
