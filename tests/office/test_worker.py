"""The client against the stand-in worker over real pipes."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import Data, TargetData
from movra.io.atomic import AsyncExportCancelled
from movra.office import process
from movra.office.errors import (
    OfficeProtocolError,
    OfficeReinsertionError,
    OfficeRuntimeUnavailable,
    OfficeTimeoutError,
    OfficeWorkerError,
)
from movra.office.models import OfficeWarning
from movra.office.options import OfficeExportOptions, OfficeImportOptions

from .conftest import HERE, Worker, kill_holders, sha256_of, write_executable

DONE = {"frame": 22}


def unit(unit_id: str, source: str = "s") -> dict[str, Any]:
    return {"frame": 17, "payload": {"required": {"unit_id": unit_id, "source": source}}}


def fingerprint(text: str) -> dict[str, Any]:
    return {"frame": 16, "payload": {"required": {"source_fingerprint": text}}}


def extract(worker: Worker, steps: list[Any], **options: Any) -> tuple[str, list[Any]]:
    script = worker.script(extract=steps)
    return process.extract_with_worker(script, "docx", "en", None, OfficeImportOptions(**options))


def hellos(worker: Worker) -> int:
    return worker.types().count(1)


def test_first_request_starts_one_worker_and_later_ones_reuse_it(runtime: Worker) -> None:
    assert extract(runtime, [DONE]) == ("", [])
    pid = process._persistent_worker_pid()
    assert pid is not None
    steps = [fingerprint("A"), unit("p1", "Hello"), {"frame": 18, "payload": {"required": {
        "code": "w", "message": "m"}}}, unit("p1", "again"), fingerprint("B"), DONE]  # fmt: skip
    found, units = extract(runtime, steps)
    assert found == "B"
    assert [(uid, data.source) for uid, data in units] == [("p1", "Hello"), ("p1", "again")]
    assert process._persistent_worker_pid() == pid
    frames = runtime.frames()
    assert [f["type"] for f in frames] == [1, 3, 3]
    assert frames[0]["size"] == 160 and frames[0]["flags"] == 1
    request = frames[1]["payload"]["required"]
    assert list(request) == ["format", "source_path", "source_locale", "target_locale", "options"]
    assert request["target_locale"] is None and len(request["options"]) == 22


def test_worker_named_by_the_environment_only(env_worker: Worker) -> None:
    # no runtime package: no recorded digest, the operator's own setting runs as it is
    assert process.worker_available()
    assert extract(env_worker, [unit("a"), DONE])[1][0][0] == "a"


def test_fingerprint_without_member_is_empty(runtime: Worker) -> None:
    assert extract(runtime, [{"frame": 16, "payload": {"required": {}}}, DONE])[0] == ""
    assert (
        extract(runtime, [{"frame": 16, "payload": {"required": {"source_fingerprint": 5}}}, DONE])[
            0
        ]
        == "5"
    )


FAILURES = [
    ([{"frame": 21, "payload": {"required": {"message": "disk full"}}}], OfficeWorkerError, "disk full"),
    ([{"frame": 21, "payload": {}}], OfficeWorkerError, "Office worker error"),
    ([{"frame": 21, "payload": {"required": {"message": "x"}}, "request_id": "other"}],
     OfficeProtocolError, "Office worker request ID mismatch"),
    ([{"frame": 19}], OfficeProtocolError, "Unexpected Office worker frame: 19"),
    ([{"frame": 20}], OfficeProtocolError, "Unexpected Office worker frame: 20"),
    ([{"frame": 16, "payload": {}}], OfficeProtocolError, "Office worker frame is missing required object"),
    ([{"frame": 18, "payload": {"required": {"message": "m"}}}],
     OfficeProtocolError, "Office worker warning is missing code or message"),
    ([{"frame": 17, "payload": {"optional": {}}}],
     OfficeProtocolError, "Office unit payload is missing required fields"),
    ([{"frame": 22, "major": 2}], OfficeProtocolError, "Unsupported Office protocol major version: 2"),
    ([{"frame": 17, "declare_length": 1025}, {"sleep": 30}],
     OfficeProtocolError, "Office protocol frame exceeds max_frame_bytes"),
    ([{"stderr": "fatal: broken\n"}, {"exit_mid_header": True}],
     OfficeWorkerError, "Office worker ended unexpectedly: fatal: broken\n"),
    ([{"exit": 3}], OfficeWorkerError, "Office worker ended unexpectedly: "),
    ([unit("a"), {"sleep": 30}], OfficeTimeoutError, "Office worker idle timeout"),
]  # fmt: skip


@pytest.mark.parametrize(("steps", "error", "message"), FAILURES)
def test_failed_extraction_discards_the_worker(
    runtime: Worker, steps: list[Any], error: type, message: str
) -> None:
    options = {"idle_timeout_seconds": 0.5, "max_frame_bytes": 1024}
    with pytest.raises(error) as caught:
        extract(runtime, steps, **options)
    assert str(caught.value) == message
    assert process._persistent_worker_pid() is None
    assert extract(runtime, [DONE]) == ("", [])
    assert hellos(runtime) == 2


@pytest.mark.parametrize("steps", [f[0] for f in FAILURES[:4]])
def test_failed_stream_discards_the_worker(runtime: Worker, steps: list[Any]) -> None:
    stream = process.extract_with_worker_iter(
        runtime.script(extract=[unit("a"), *steps]), "pptx", "en", "de", OfficeImportOptions()
    )
    assert next(stream)[0] == "a"
    with pytest.raises((OfficeWorkerError, OfficeProtocolError)):
        next(stream)
    assert next(stream, None) is None
    assert process._persistent_worker_pid() is None


def test_stream_skips_document_start_and_hands_out_units_lazily(runtime: Worker) -> None:
    steps = [{"frame": 16, "payload": {}}, unit("a"), unit("b"), DONE]
    stream = process.extract_with_worker_iter(
        runtime.script(extract=steps), "docx", "en", None, OfficeImportOptions()
    )
    assert runtime.frames() == []  # nothing before the first pull
    assert [uid for uid, _ in stream] == ["a", "b"]
    pid = process._persistent_worker_pid()
    assert pid is not None
    assert extract(runtime, [DONE]) == ("", []) and process._persistent_worker_pid() == pid


def test_stream_closed_after_three_units_discards_the_worker(runtime: Worker) -> None:
    steps = [unit(str(n)) for n in range(10)] + [DONE]
    stream = process.extract_with_worker_iter(
        runtime.script(extract=steps), "docx", "en", None, OfficeImportOptions()
    )
    assert [next(stream)[0] for _ in range(3)] == ["0", "1", "2"]
    first = process._WORKER_LOCK.locked() and process._PERSISTENT_WORKER.process.pid
    stream.close()
    assert not process._WORKER_LOCK.locked()
    assert process._persistent_worker_pid() is None
    assert extract(runtime, [DONE]) == ("", [])
    assert process._persistent_worker_pid() not in (None, first)
    assert 7 not in runtime.types()  # no CANCEL, ever
    unpulled = process.extract_with_worker_iter("x", "docx", "en", None, OfficeImportOptions())
    unpulled.close()
    assert hellos(runtime) == 2


def test_stream_consumer_slower_than_the_total_time_out(runtime: Worker) -> None:
    stream = process.extract_with_worker_iter(
        runtime.script(extract=[unit("a"), unit("b"), DONE]),
        "docx", "en", None, OfficeImportOptions(timeout_seconds=0.6),
    )  # fmt: skip
    next(stream)
    time.sleep(0.7)
    with pytest.raises(OfficeTimeoutError, match="^Office worker total timeout$"):
        next(stream)
    assert process._persistent_worker_pid() is None


def test_a_request_from_the_thread_driving_a_stream_fails_at_once(runtime: Worker) -> None:
    stream = process.extract_with_worker_iter(
        runtime.script(extract=[unit("a"), unit("b"), DONE]),
        "docx",
        "en",
        None,
        OfficeImportOptions(),
    )
    next(stream)
    with pytest.raises(OfficeWorkerError, match="already open on this thread .stream of .*script"):
        extract(runtime, [DONE])
    assert [uid for uid, _ in stream] == ["b"]
    assert extract(runtime, [DONE]) == ("", [])


def test_two_threads_and_a_cancelled_waiter(runtime: Worker) -> None:
    stream = process.extract_with_worker_iter(
        runtime.script(extract=[unit("a"), unit("b"), DONE]),
        "docx",
        "en",
        None,
        OfficeImportOptions(),
    )
    next(stream)  # holds the lock between pulls
    flag = threading.Event()
    outcome: list[Any] = []

    def second() -> None:
        started = time.monotonic()
        try:
            process.reinsert_with_worker("s", "o", "docx", {}, None, OfficeExportOptions(), flag)
        except BaseException as exc:  # noqa: BLE001
            outcome.append((exc, time.monotonic() - started))

    waiter = threading.Thread(target=second)
    waiter.start()
    time.sleep(0.2)
    assert waiter.is_alive()
    flag.set()
    waiter.join(2)
    assert isinstance(outcome[0][0], AsyncExportCancelled) and outcome[0][1] < 0.6
    assert [uid for uid, _ in stream] == ["b"]  # the first request goes on undisturbed
    assert hellos(runtime) == 1 and process._persistent_worker_pid() is not None
    with pytest.raises(AsyncExportCancelled):  # set before: the lock is not touched
        process.reinsert_with_worker("s", "o", "docx", {}, None, OfficeExportOptions(), flag)


def test_a_waiter_gets_the_worker_when_the_stream_ends(runtime: Worker) -> None:
    stream = process.extract_with_worker_iter(
        runtime.script(extract=[unit("a"), DONE]), "docx", "en", None, OfficeImportOptions()
    )
    next(stream)
    results: list[Any] = []
    waiter = threading.Thread(target=lambda: results.append(extract(runtime, [unit("w"), DONE])))
    waiter.start()
    time.sleep(0.2)
    assert not results
    assert list(stream) == []
    waiter.join(10)
    assert results[0][1][0][0] == "w" and hellos(runtime) == 1


@pytest.mark.parametrize(
    ("knob", "options", "error", "message"),
    [
        ("silent", {"startup_timeout_seconds": 0.4}, OfficeTimeoutError, "Office worker startup timeout"),
        ("silent", {"startup_timeout_seconds": 5, "timeout_seconds": 0.4}, OfficeTimeoutError,
         "Office worker total timeout"),
        ("error", {}, OfficeProtocolError, "Expected Office worker frame 2, got 21"),
        ("wrong-id", {}, OfficeProtocolError, "Office worker request ID mismatch"),
    ],
)  # fmt: skip
def test_failed_handshake(
    runtime: Worker, knob: str, options: dict, error: type, message: str
) -> None:
    runtime.knob("STANDIN_HELLO", knob)
    started = time.monotonic()
    with pytest.raises(error) as caught:
        extract(runtime, [DONE], **options)
    assert str(caught.value) == message
    assert time.monotonic() - started < 5
    assert process._PERSISTENT_WORKER is None and not process._WORKER_LOCK.locked()
    assert runtime.types() == [1]


def test_digest_mismatch_starts_nothing(runtime: Worker) -> None:
    metadata = runtime.executable.parent.parent / "runtime.json"
    metadata.write_text(metadata.read_text().replace(sha256_of(runtime.executable), "0" * 64))
    with pytest.raises(
        OfficeRuntimeUnavailable, match="^Office worker executable digest mismatch$"
    ):
        extract(runtime, [DONE])
    assert runtime.frames() == [] and process._PERSISTENT_WORKER is None


def test_identity_change_and_exit_replace_the_worker(
    runtime: Worker, tmp_path: Path, monkeypatch
) -> None:
    extract(runtime, [DONE])
    first = process._PERSISTENT_WORKER
    assert first is not None
    copy = write_executable(tmp_path / "copy" / "movra-office")  # same digest, another path
    monkeypatch.setenv("MOVRA_OFFICE_WORKER", str(copy))
    extract(runtime, [DONE])
    assert first.process.poll() is not None and process._PERSISTENT_WORKER is not first
    second = process._PERSISTENT_WORKER
    extract(runtime, [DONE, {"exit": 0}])
    second.process.wait(5)
    extract(runtime, [DONE])
    assert process._PERSISTENT_WORKER is not second and hellos(runtime) == 3


def test_failure_computing_the_identity_keeps_the_worker(runtime: Worker) -> None:
    extract(runtime, [DONE])
    pid = process._persistent_worker_pid()
    (runtime.executable.parent.parent / "runtime.json").unlink()
    with pytest.raises(OfficeRuntimeUnavailable, match="metadata is missing"):
        extract(runtime, [DONE])
    assert process._persistent_worker_pid() == pid


# ---------------------------------------------------------------------------
# Reinsertion


@pytest.fixture
def sent(monkeypatch) -> list[int]:
    """The frame types the client writes, in order."""
    types: list[int] = []
    write = process._WorkerSession.write_frame

    def recording(self, frame, *args, **kwargs):  # type: ignore[no-untyped-def]
        write(self, frame, *args, **kwargs)
        types.append(frame.frame_type)

    monkeypatch.setattr(process._WorkerSession, "write_frame", recording)
    return types


class closing:  # noqa: N801 - reads as a call at its use
    """An iterator over ``pairs`` that notes its close; sets ``flag`` before pair ``cancel_after``."""

    def __init__(self, pairs: list[tuple[str, Data]], closed: list[bool],
                 flag: threading.Event | None = None, cancel_after: int = -1) -> None:  # fmt: skip
        self._pairs, self._closed, self._flag, self._cancel_after = (
            iter(pairs),
            closed,
            flag,
            cancel_after,
        )
        self._number = 0

    def __iter__(self) -> closing:
        return self

    def __next__(self) -> tuple[str, Data]:
        if self._number == self._cancel_after and self._flag is not None:
            self._flag.set()
        self._number += 1
        return next(self._pairs)

    def close(self) -> None:
        self._closed.append(True)


def test_reinsertion_streams_translations_and_returns_the_result(runtime: Worker) -> None:
    steps = [
        {"frame": 18, "payload": {"required": {"code": "w1", "message": "one"}}},
        {"frame": 20, "payload": {"required": {"units_written": 1}}},
        {"frame": 18, "payload": {"required": {"code": "w2", "message": "two"},
                                  "optional": {"unit_id": "a", "extensions": {"k": "v"}}}},
        {"frame": 20, "payload": {"required": {"units_written": "12", "source_fingerprint": "sha256:f"}}},
        DONE,
    ]  # fmt: skip
    script = runtime.script(reinsert=steps)
    units = {
        "a": Data(source="é", target="Hi", targets={"de": TargetData(text="Hallo")}),
        "b": Data(source="x"),
    }
    result = process.reinsert_with_worker(
        script, Path("out.docx"), "docx", units, "de", OfficeExportOptions()
    )
    assert (
        result.output_path,
        result.units_written,
        result.source_fingerprint,
        result.output_bytes,
    ) == (Path("out.docx"), 12, "sha256:f", 0)
    assert result.warnings == (
        OfficeWarning("w1", "one"),
        OfficeWarning("w2", "two", "a", None, {"k": "v"}),
    )
    frames = runtime.frames()
    assert [f["type"] for f in frames] == [1, 4, 5, 5, 6]
    assert list(frames[1]["payload"]) == ["required"]
    assert list(frames[1]["payload"]["required"]) == [
        "format", "source_path", "output_path", "target_locale", "options"
    ]  # fmt: skip
    assert len(frames[1]["payload"]["required"]["options"]) == 26
    assert [f["payload"]["required"]["target"] for f in frames[2:4]] == ["Hallo", ""]
    assert frames[4]["size"] == 47
    empty = process.reinsert_with_worker("absent", "o", "pptx", [], None, OfficeExportOptions())
    assert empty.units_written == 0 and runtime.types()[-2:] == [4, 6]
    assert hellos(runtime) == 1


@pytest.mark.parametrize(
    ("steps", "error", "message"),
    [
        ([DONE], OfficeProtocolError, "Office worker completed reinsertion without a result frame"),
        ([{"frame": 19}], OfficeProtocolError, "Unexpected Office worker frame: 19"),
        ([{"frame": 17}], OfficeProtocolError, "Unexpected Office worker frame: 17"),
        (
            [{"frame": 20, "payload": {"x": 1}}],
            OfficeProtocolError,
            "Office worker frame is missing required object",
        ),
        ([{"frame": 21, "payload": {"required": {}}}], OfficeWorkerError, "Office worker error"),
    ],
)
def test_failed_reinsertion_discards_the_worker(runtime: Worker, steps, error, message) -> None:
    closed: list[bool] = []
    with pytest.raises(error) as caught:
        process.reinsert_with_worker(
            runtime.script(reinsert=steps), "o", "docx", closing([("a", Data("s"))], closed), None,
            OfficeExportOptions(),
        )  # fmt: skip
    assert str(caught.value) == message and closed == [True]
    assert process._persistent_worker_pid() is None


@pytest.mark.parametrize(
    ("options", "pairs", "message", "count"),
    [
        ({"max_translation_units": 2}, [("a", Data("s"))] * 3,
         "Office translations exceed max_translation_units (2)", 2),
        ({"max_text_unit_chars": 2}, [("a", Data("s", target="\U0001f600x")), ("b", Data("s", target="xyz"))],
         "Office translation exceeds max_text_unit_chars", 1),
        ({"max_translation_bytes": 3}, [("a", Data("é")), ("b", Data(""))],
         "Office translations exceed max_translation_bytes (3)", 1),
        ({"max_translation_bytes": 4}, [("a", Data("é")), ("b", Data("")), ("c", Data(""))],
         "Office translations exceed max_translation_bytes (4)", 2),
    ],
)  # fmt: skip
def test_translation_limits(
    runtime: Worker, sent: list[int], options, pairs, message, count
) -> None:
    closed: list[bool] = []
    call = lambda: process.reinsert_with_worker(  # noqa: E731
        "absent", "o", "docx", closing(pairs, closed), None, OfficeExportOptions(**options)
    )
    with pytest.raises(OfficeReinsertionError) as caught:
        call()
    assert str(caught.value) == message and closed == [True]
    assert sent == [1, 4] + [5] * count
    assert process._persistent_worker_pid() is None


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (
            {"max_text_unit_chars": 0, "max_translation_units": 0},
            "max_text_unit_chars must be at least 1",
        ),
        ({"max_translation_units": 0}, "max_translation_units must be at least 1"),
        ({"max_translation_bytes": -1}, "max_translation_bytes must be at least 1"),
    ],
)
def test_limit_options_below_one_start_nothing(runtime: Worker, options, message) -> None:
    closed: list[bool] = []
    with pytest.raises(OfficeReinsertionError, match=f"^{message}$"):
        process.reinsert_with_worker(
            "s", "o", "docx", closing([], closed), None, OfficeExportOptions(**options)
        )
    assert closed == [True] and runtime.frames() == []


def test_cancellation_while_sending(runtime: Worker, sent: list[int]) -> None:
    flag = threading.Event()
    closed: list[bool] = []
    pairs = [(str(n), Data("s")) for n in range(5)]
    with pytest.raises(AsyncExportCancelled):
        process.reinsert_with_worker(
            "absent", "o", "docx", closing(pairs, closed, flag, cancel_after=2), None,
            OfficeExportOptions(), flag,
        )  # fmt: skip
    assert closed == [True] and sent == [1, 4, 5, 5]
    assert process._persistent_worker_pid() is None


def test_a_frame_larger_than_the_pipe_goes_to_a_slow_reader(runtime: Worker) -> None:
    runtime.knob("STANDIN_SLOW_READER", "0.0005")
    big = "x" * 300_000
    result = process.reinsert_with_worker(
        "absent", "o", "docx", [("a", Data("s", target=big))], None, OfficeExportOptions()
    )
    assert result.units_written == 1
    assert runtime.frames()[2]["payload"]["required"]["target"] == big


# ---------------------------------------------------------------------------
# Shutdown, exit, fork and the pipes a descendant keeps open


def test_shutdown_closes_the_input_of_an_idle_worker(runtime: Worker) -> None:
    extract(runtime, [DONE])
    session = process._PERSISTENT_WORKER
    process._shutdown_worker()
    assert session.process.returncode == 0 and process._PERSISTENT_WORKER is None
    assert runtime.types() == [1, 3]


@pytest.mark.parametrize("ending", ["shutdown", "discarded"])
def test_an_ended_worker_leaves_no_pipe_open(runtime: Worker, ending: str) -> None:
    extract(runtime, [DONE])
    session = process._PERSISTENT_WORKER
    if ending == "shutdown":
        process._shutdown_worker()
    else:
        with pytest.raises(OfficeWorkerError):
            extract(runtime, [{"exit": 3}])
        assert process._persistent_worker_pid() is None
    pipes = (session.process.stdin, session.process.stdout, session.process.stderr)
    assert all(pipe.closed for pipe in pipes)


def test_shutdown_terminates_a_worker_that_ignores_end_of_input(runtime: Worker) -> None:
    runtime.knob("STANDIN_IGNORE_EOF", "1")
    extract(runtime, [DONE])
    session = process._PERSISTENT_WORKER
    started = time.monotonic()
    process._shutdown_worker()
    assert 0.9 < time.monotonic() - started < 4
    assert session.process.returncode == -15


def test_shutdown_leaves_a_busy_worker_alone(runtime: Worker) -> None:
    stream = process.extract_with_worker_iter(
        runtime.script(extract=[unit("a"), DONE]), "docx", "en", None, OfficeImportOptions()
    )
    next(stream)
    done = threading.Event()
    threading.Thread(target=lambda: (process._shutdown_worker(), done.set())).start()
    assert done.wait(3)
    assert (
        process._PERSISTENT_WORKER is not None and process._PERSISTENT_WORKER.process.poll() is None
    )
    assert list(stream) == []


def test_kill_after_a_worker_ignores_the_terminate_signal(runtime: Worker) -> None:
    runtime.knob("STANDIN_IGNORE_SIGTERM", "1")
    with pytest.raises(OfficeWorkerError, match="disk full"):
        extract(runtime, [{"frame": 21, "payload": {"required": {"message": "disk full"}}}])
    worker_pids = runtime.frames()  # the worker answered, then was killed
    assert worker_pids and process._PERSISTENT_WORKER is None


def test_a_descendant_holding_the_pipes_does_not_hang_the_discard(
    runtime: Worker, monkeypatch
) -> None:
    runtime.knob("STANDIN_HOLDER", "1")
    try:
        started = time.monotonic()
        with pytest.raises(OfficeTimeoutError, match="^Office worker idle timeout$"):
            extract(runtime, [{"sleep": 30}], idle_timeout_seconds=0.3)
        assert time.monotonic() - started < 15
        assert not process._WORKER_LOCK.locked()
        monkeypatch.delenv("STANDIN_HOLDER")
        assert extract(runtime, [unit("after"), DONE])[1][0][0] == "after"
    finally:
        kill_holders(runtime)


def run_script(code: str, runtime: Worker) -> subprocess.CompletedProcess[str]:
    site = str(runtime.executable.parent.parent.parent)
    src = str(HERE.parents[1] / "src")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([src, site])}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=env, timeout=40,
    )  # fmt: skip


def test_fork_forgets_the_worker_in_the_child(runtime: Worker) -> None:
    script = runtime.script(extract=[DONE])
    result = run_script(
        f"""
        import os, sys
        from movra.office import process
        from movra.office.options import OfficeImportOptions
        def extract():
            return process.extract_with_worker({str(script)!r}, "docx", "en", None, OfficeImportOptions())
        extract()
        parent_worker = process._persistent_worker_pid()
        child = os.fork()
        if child == 0:
            code = 0
            if process._persistent_worker_pid() is not None:
                code = 3
            extract()
            if process._persistent_worker_pid() in (None, parent_worker):
                code = 4
            process._shutdown_worker()
            os._exit(code)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0, status
        extract()
        assert process._persistent_worker_pid() == parent_worker
        print(parent_worker)
        """,
        runtime,
    )
    assert result.returncode == 0, result.stderr
    assert hellos(runtime) == 2  # the parent's worker and the child's own


def test_exit_closes_the_worker(runtime: Worker) -> None:
    script = runtime.script(extract=[DONE])
    result = run_script(
        f"""
        from movra.office import process
        from movra.office.options import OfficeImportOptions
        process.extract_with_worker({str(script)!r}, "docx", "en", None, OfficeImportOptions())
        print(process._persistent_worker_pid())
        """,
        runtime,
    )
    assert result.returncode == 0, result.stderr
    pid = int(result.stdout)
    deadline = time.monotonic() + 5
    while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not Path(f"/proc/{pid}").exists()
    assert runtime.types() == [1, 3]


def swap_after_check(worker: Worker, monkeypatch: pytest.MonkeyPatch) -> Path:
    """Replace the executable by another file right after its digest passes."""
    marker = worker.root / "swapped-in-ran"
    check = process.validate_executable_digest

    def check_then_swap(path: Any, expected: str) -> None:
        check(path, expected)
        other = worker.executable.with_name("other")
        other.write_text(f"#!/bin/sh\ntouch '{marker}'\n", encoding="utf-8")
        other.chmod(0o755)
        os.replace(other, worker.executable)

    monkeypatch.setattr(process, "validate_executable_digest", check_then_swap)
    return marker


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="no descriptor paths")
def test_the_checked_file_is_the_one_started(runtime: Worker, monkeypatch) -> None:
    marker = swap_after_check(runtime, monkeypatch)
    assert extract(runtime, [DONE]) == ("", [])
    assert not marker.exists()
