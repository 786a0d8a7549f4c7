"""A failed write under the incremental XML writer fails the export that made it."""

from __future__ import annotations

import errno
import io
from contextlib import contextmanager

import pytest

import movra.exporters.tmx as tmx
import movra.exporters.xliff as xliff
from movra.data.structure import BaseStructure, Data
from movra.exporters import idml
from movra.exporters._xml_rewrite import _stream_xml_rewrite_stream
from movra.io.atomic import AsyncExportCancelled, atomic_output_path
from movra.parsers.tmx.xml_utils import xml_writer


class FailingWrite:
    """A stream whose write fails once, on the call whose data holds `marker`.

    The writes after it succeed, as after a transient disk error: the failure alone
    must fail the export.
    """

    def __init__(self, stream, marker: bytes, error: BaseException) -> None:
        self._stream = stream
        self._marker = marker
        self._error = error
        self.failed = False

    def write(self, data) -> int:
        if not self.failed and self._marker in bytes(data):
            self.failed = True
            raise self._error
        return self._stream.write(data)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def disk_full() -> OSError:
    return OSError(errno.ENOSPC, "No space left on device")


def failing_atomic_output(monkeypatch, module, marker: bytes) -> list[FailingWrite]:
    streams: list[FailingWrite] = []

    @contextmanager
    def output(path, mode="wb", **kwargs):
        with atomic_output_path(path, mode, **kwargs) as stream:
            streams.append(FailingWrite(stream, marker, disk_full()))
            yield streams[-1]

    monkeypatch.setattr(module, "atomic_output_path", output)
    return streams


def document() -> BaseStructure:
    return BaseStructure("en", "de", {"a": Data(source="one", target="eins")})


EXPORTS = [
    pytest.param(xliff, b"</xliff>", lambda path: xliff.export_xliff(document(), path), id="xliff"),
    pytest.param(
        xliff,
        b"</xliff>",
        lambda path: xliff.export_xliff_targets({"de": document()}, path),
        id="xliff-targets",
    ),
    pytest.param(tmx, b"</tmx>", lambda path: tmx.export_tmx(document(), path), id="tmx"),
]


@pytest.mark.parametrize(("module", "marker", "export"), EXPORTS)
def test_a_failed_last_write_fails_the_export(tmp_path, monkeypatch, module, marker, export):
    streams = failing_atomic_output(monkeypatch, module, marker)
    path = tmp_path / "out.xml"
    path.write_bytes(b"before")
    with pytest.raises(OSError) as raised:
        export(path)
    assert raised.value.errno == errno.ENOSPC
    assert streams and streams[0].failed
    # The target is left as it was.
    assert path.read_bytes() == b"before"


STORY = b"<Root><Story><A>text</A></Story></Root>"


@pytest.mark.parametrize(
    "error", [disk_full(), AsyncExportCancelled(), ValueError("limit")], ids=type
)
@pytest.mark.parametrize(
    "rewrite",
    [
        pytest.param(
            lambda source, target: _stream_xml_rewrite_stream(
                source,
                target,
                record_name="A",
                rewrite_record=lambda record: None,
                on_end=None,
                cancellation=None,
            ),
            id="record-rewrite",
        ),
        pytest.param(
            lambda source, target: idml._stream_rewrite_story(
                source, target, idml._PlanCursor(iter(())), None
            ),
            id="idml-story",
        ),
    ],
)
def test_a_failed_closing_write_fails_the_rewrite(rewrite, error):
    target = FailingWrite(io.BytesIO(), b"</Root>", error)
    with pytest.raises(type(error)):
        rewrite(io.BytesIO(STORY), target)
    assert target.failed


def test_the_writer_raises_the_error_of_its_last_flush_and_refuses_later_writes():
    target = FailingWrite(io.BytesIO(), b"<a>", disk_full())
    with pytest.raises(OSError), xml_writer(target) as writer:
        writer.write_declaration()
        with writer.element("a"):
            writer.write("text")
    assert target.failed


def test_the_writer_passes_every_byte_on():
    target = io.BytesIO()
    with xml_writer(target, buffered=False) as writer:
        writer.write_declaration()
        with writer.element("a", {"k": "v"}):
            writer.write("t&")
    assert target.getvalue() == b"<?xml version='1.0' encoding='UTF-8'?>\n<a k=\"v\">t&amp;</a>"
