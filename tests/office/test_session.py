"""Session pieces without a worker: tail, windows, runner, fake pipes, request and answer checks."""

from __future__ import annotations

import threading
import time
import uuid
from typing import Any

import pytest

from movra.io.atomic import AsyncExportCancelled
from movra.office import process
from movra.office.errors import OfficeProtocolError, OfficeTimeoutError, OfficeWorkerError
from movra.office.models import OfficeWarning
from movra.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
    TagMismatchPolicy,
)
from movra.office.protocol import FrameType, ProtocolFrame, encode_frame

RID = uuid.UUID("00000000-0000-4000-8000-000000000001")


@pytest.mark.parametrize(
    ("appends", "held"),
    [
        ([b"ab", b"cd", b"ef"], b"cdef"),
        ([b"abc", b"de"], b"bcde"),
        ([b"abcdef"], b"cdef"),
        ([b"ab", b"", b"c"], b"abc"),
        ([b"a", b"bcdefg", b"h"], b"efgh"),
    ],
)
def test_tail_keeps_the_last_bytes(appends: list[bytes], held: bytes) -> None:
    tail = process._BoundedByteTail(4)
    for data in appends:
        tail.append(data)
    assert tail.text() == held.decode()
    assert tail._size == len(held) == sum(map(len, tail._chunks))


def test_tail_limits_and_cut_characters() -> None:
    for bad in (0, -1):
        with pytest.raises(ValueError, match="^max_bytes must be positive$"):
            process._BoundedByteTail(bad)
    tail = process._BoundedByteTail(2)
    tail.append("xé!".encode())  # the first byte of é is cut
    assert tail.text() == "\ufffd!"
    assert process._BoundedByteTail()._max_bytes == 65536


class FakeProcess:
    def __init__(self, stdin: Any = None, stdout: Any = None) -> None:
        self.stdin, self.stdout, self.stderr = stdin, stdout, None
        self.terminated = 0

    def poll(self) -> int | None:
        return 0

    def terminate(self) -> None:
        self.terminated += 1


class FakeDrainer:
    def __init__(self, text: str = "") -> None:
        self._text = text
        self.finished = 0

    def text(self, *, wait_for_eof: bool = False) -> str:
        return self._text

    def finish(self) -> None:
        self.finished += 1


def session(now: float, *, total: float, startup: float, idle: float) -> process._WorkerSession:
    return process._WorkerSession(
        FakeProcess(), process._OperationRunner(), FakeDrainer(), ("x", ""), 1,
        now + total, now + startup, idle,
    )  # fmt: skip


@pytest.mark.parametrize(
    ("total", "startup", "idle", "is_startup", "label", "window"),
    [
        (20.0, 10.0, 30.0, False, "total", 20.0),
        (30.0, 10.0, 30.0, False, "total", 30.0),
        (100.0, 10.0, 30.0, False, "idle", 30.0),
        (100.0, 4.0, 30.0, True, "startup", 4.0),
        (3.0, 4.0, 30.0, True, "total", 3.0),
    ],
)
def test_timeout_windows(total, startup, idle, is_startup, label, window) -> None:
    now = time.monotonic()
    worker = session(now, total=total, startup=startup, idle=idle)
    got_window, got_label = worker._timeout_window(startup=is_startup)
    assert got_label == label
    assert window - 0.5 < got_window <= window
    worker.terminate()


@pytest.mark.parametrize("is_startup", [False, True])
def test_used_up_window_terminates_before_queueing(is_startup: bool) -> None:
    worker = session(time.monotonic(), total=-1.0, startup=5.0, idle=30.0)
    with pytest.raises(OfficeTimeoutError, match="^Office worker total timeout$"):
        worker.read_frame(100, startup=is_startup)
    assert worker.runner._closed and worker.stderr_drainer.finished == 1
    # closed runner, window still used up: the time-out comes first
    with pytest.raises(OfficeTimeoutError):
        worker.read_frame(100)
    worker.total_deadline = time.monotonic() + 10
    with pytest.raises(OfficeWorkerError, match="^Office worker I/O runner is closed$"):
        worker.read_frame(100)


def test_runner_returns_and_raises_the_same_objects() -> None:
    runner = process._OperationRunner()
    value, error = object(), OfficeProtocolError("x")
    assert runner.execute(lambda: value, 1.0) is value

    def fail() -> None:
        raise error

    with pytest.raises(OfficeProtocolError) as caught:
        runner.execute(fail, 1.0)
    assert caught.value is error
    started = time.monotonic()
    with pytest.raises(process._TimedOperationExpired):
        runner.execute(lambda: time.sleep(0.5), 0.1)
    assert time.monotonic() - started < 0.4
    runner.close()
    runner.close()
    assert not runner.is_running()


def test_runner_sees_cancellation_within_a_poll() -> None:
    runner = process._OperationRunner()
    flag = threading.Event()
    threading.Timer(0.1, flag.set).start()
    started = time.monotonic()
    with pytest.raises(AsyncExportCancelled):
        runner.execute(lambda: time.sleep(1.0), 10.0, flag)
    assert time.monotonic() - started < 0.5
    with pytest.raises(AsyncExportCancelled):  # set before: nothing queued
        runner.execute(lambda: pytest.fail("ran"), 10.0, flag)
    runner.close()


class SlowPipe:
    """Takes at most ``step`` bytes a write; or reads out ``data`` in pieces."""

    def __init__(self, step: int = 0, data: bytes = b"", pieces: int = 1) -> None:
        self.step, self.data, self.pieces = step, data, pieces
        self.written = bytearray()
        self.writes = 0
        self.reads: list[int] = []

    def write(self, view: memoryview) -> int:
        self.writes += 1
        taken = bytes(view[: self.step])
        self.written += taken
        return len(taken)

    def flush(self) -> None:
        pass

    def read(self, size: int) -> bytes:
        self.reads.append(size)
        chunk, self.data = self.data[: min(size, self.pieces)], self.data[min(size, self.pieces) :]
        return chunk


def test_partial_writes_go_on_where_the_last_stopped() -> None:
    frame = ProtocolFrame(FrameType.UNIT, RID, {"required": {"source": "x" * 100}})
    pipe = SlowPipe(step=7)
    process._write_frame(FakeProcess(stdin=pipe), frame, 1000)  # type: ignore[arg-type]
    assert bytes(pipe.written) == encode_frame(frame)
    assert pipe.writes == -(-len(pipe.written) // 7)
    with pytest.raises(OfficeWorkerError, match="^Office worker stdin ended unexpectedly$"):
        process._write_frame(FakeProcess(stdin=SlowPipe(step=0)), frame, 1000)  # type: ignore[arg-type]
    with pytest.raises(OfficeWorkerError, match="^Office worker stdin is unavailable$"):
        process._write_frame(FakeProcess(), frame, 1000)  # type: ignore[arg-type]
    with pytest.raises(OfficeProtocolError, match="exceeds max_frame_bytes"):
        process._write_frame(FakeProcess(stdin=pipe), frame, 10)  # type: ignore[arg-type]


def test_short_reads_ask_for_what_is_missing() -> None:
    frame = ProtocolFrame(FrameType.UNIT, RID, {"required": {"source": "é" * 20}})
    data = encode_frame(frame)
    pipe = SlowPipe(data=data, pieces=10)
    read = process._read_frame(FakeProcess(stdout=pipe), FakeDrainer(), 1000)  # type: ignore[arg-type]
    assert read == frame
    assert pipe.reads[:4] == [32, 22, 12, 2]


class DribblePipe:
    """Hands out one byte per read."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def read(self, size: int) -> bytes:
        chunk = self.data[self.at : self.at + 1]
        self.at += len(chunk)
        return chunk


def test_a_payload_read_a_byte_at_a_time_is_held_in_one_buffer() -> None:
    import tracemalloc

    length = 200_000
    pipe = DribblePipe(b"x" * length)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        read = process._read_exact(FakeProcess(stdout=pipe), FakeDrainer(), length)  # type: ignore[arg-type]
        peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert bytes(read) == b"x" * length
    assert peak < 2 * length


@pytest.mark.parametrize(
    ("data", "error", "message"),
    [
        (b"MOV1\x00\x01", OfficeWorkerError, "^Office worker ended unexpectedly: boom$"),
        (b"", OfficeWorkerError, "^Office worker ended unexpectedly: boom$"),
    ],
)
def test_end_of_file_inside_a_frame(data: bytes, error: type, message: str) -> None:
    with pytest.raises(error, match=message):
        process._read_frame(
            FakeProcess(stdout=SlowPipe(data=data, pieces=4)), FakeDrainer("boom"), 10
        )  # type: ignore[arg-type]


def test_oversized_header_reads_no_payload_and_zero_length_reads_nothing() -> None:
    frame = ProtocolFrame(FrameType.UNIT, RID, {"required": {}})
    data = bytearray(encode_frame(frame))
    data[28:32] = (11).to_bytes(4, "big")
    pipe = SlowPipe(data=bytes(data), pieces=1000)
    with pytest.raises(
        OfficeProtocolError, match="^Office protocol frame exceeds max_frame_bytes$"
    ):
        process._read_frame(FakeProcess(stdout=pipe), FakeDrainer(), 10)  # type: ignore[arg-type]
    assert pipe.reads == [32]
    data[28:32] = bytes(4)
    pipe = SlowPipe(data=bytes(data[:32]), pieces=1000)
    with pytest.raises(ValueError):  # an empty text is not JSON
        process._read_frame(FakeProcess(stdout=pipe), FakeDrainer(), 10)  # type: ignore[arg-type]
    assert pipe.reads == [32]
    with pytest.raises(OfficeWorkerError, match="^Office worker stdout is unavailable$"):
        process._read_frame(FakeProcess(), FakeDrainer(), 10)  # type: ignore[arg-type]


IMPORT_KEYS = [
    "max_frame_bytes", "max_unit_bytes", "max_zip_entries", "max_compressed_bytes",
    "max_uncompressed_bytes", "max_compression_ratio", "max_text_unit_chars",
    "include_headers_footers", "include_comments", "include_slides", "include_speaker_notes",
    "include_notes", "include_slide_masters", "include_slide_layouts", "include_notes_masters",
    "include_handout_masters", "include_master_layout_content", "include_alt_text",
    "include_charts", "include_diagrams", "include_document_metadata", "include_hidden_slides",
]  # fmt: skip


def test_options_payload() -> None:
    payload = process._options_payload(OfficeImportOptions())
    assert list(payload) == IMPORT_KEYS
    assert (
        payload["max_uncompressed_bytes"] == 4294967296
        and payload["max_compression_ratio"] == 100.0
    )
    exported = process._options_payload(OfficeExportOptions())
    assert list(exported) == [
        *IMPORT_KEYS,
        "max_translation_units",
        "max_translation_bytes",
        "missing_translation_policy",
        "extra_translation_policy",
    ]
    assert exported["missing_translation_policy"] == "preserve"
    assert type(exported["missing_translation_policy"]) is str
    assert exported["extra_translation_policy"] == "warn"
    changed = OfficeExportOptions(
        timeout_seconds=1,
        idle_timeout_seconds=2,
        startup_timeout_seconds=3,
        validation_mode=OfficeValidationMode.OFF,
        tag_mismatch_policy=TagMismatchPolicy.WARN,
    )
    assert process._options_payload(changed) == exported
    other = OfficeExportOptions(
        missing_translation_policy=MissingTranslationPolicy.ERROR,
        extra_translation_policy=ExtraTranslationPolicy.ERROR,
    )
    assert process._options_payload(other)["extra_translation_policy"] == "error"


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ({"required": {"message": ""}}, ""),
        ({"required": {"message": "disk full"}}, "disk full"),
        ({"required": {"message": 3}}, "Office worker error"),
        ({"required": []}, "Office worker error"),
        ({}, "Office worker error"),
    ],
)
def test_error_message(payload: dict, message: str) -> None:
    assert process._error_message(payload) == message


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ({}, "Office worker frame is missing required object"),
        ({"required": None}, "Office worker frame is missing required object"),
        ({"required": {"code": "c", "message": None}, "optional": []},
         "Office worker warning is missing code or message"),
        ({"required": {"code": "c", "message": "m"}, "optional": []},
         "Office worker warning optional value is not an object"),
        ({"required": {"code": "c", "message": "m"}, "optional": {"extensions": {"a": "b", "n": 1}}},
         "Office worker warning extension is not a string pair"),
        ({"required": {"code": "c", "message": "m"}, "optional": {"extensions": []}},
         "Office worker warning extensions value is not an object"),
        ({"required": {"code": "c", "message": "m"}, "optional": {"unit_id": 7}},
         "Office worker optional field is not a string: unit_id"),
        ({"required": {"code": "c", "message": "m"}, "optional": {"unit_id": "u", "part": False}},
         "Office worker optional field is not a string: part"),
    ],
)  # fmt: skip
def test_warning_refusals(payload: dict, message: str) -> None:
    with pytest.raises(OfficeProtocolError) as caught:
        process._warning_from_payload(payload)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("optional", "expected"),
    [
        (None, OfficeWarning("c", "m")),
        ({}, OfficeWarning("c", "m")),
        ({"unit_id": "u", "part": "p", "extensions": {"b": "1", "a": "2"}},
         OfficeWarning("c", "m", "u", "p", {"b": "1", "a": "2"})),
    ],
)  # fmt: skip
def test_warnings(optional: dict | None, expected: OfficeWarning) -> None:
    payload: dict[str, Any] = {"required": {"code": "c", "message": "m"}}
    if optional is not None:
        payload["optional"] = optional
    warning = process._warning_from_payload(payload)
    assert warning == expected and list(warning.extensions) == list(expected.extensions)
    assert process._warning_from_payload({**payload, "optional": None}).extensions == {}


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (12, 12),
        ("12", 12),
        (" -3 ", -3),
        (True, 1),
        (False, 0),
        (None, 0),
        (2.5, 0),
        (2.0, 0),
        ({}, 0),
        ([1], 0),
    ],
)
def test_int_value(value: object, expected: int) -> None:
    assert process._int_value(value) == expected


def test_int_value_refuses_text_that_is_no_integer() -> None:
    with pytest.raises(ValueError):
        process._int_value("1x")


def test_validate_request() -> None:
    frame = ProtocolFrame(FrameType.DONE, RID, {})
    process._validate_request(frame, RID)
    with pytest.raises(OfficeProtocolError, match="^Office worker request ID mismatch$"):
        process._validate_request(frame, uuid.UUID(int=RID.int ^ 1))


def test_hello_frame_is_160_bytes() -> None:
    frame = process._hello_frame(RID)
    data = encode_frame(frame)
    assert len(data) == 160 and data[8:10] == b"\x00\x01"
    assert frame.payload == {
        "required": {
            "client": "movra-python",
            "client_version": "0.5.3",
            "protocol_major": 1,
            "protocol_minor": 0,
        },
        "optional": {"debug": False},
    }
