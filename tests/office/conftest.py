"""Stand-in Office worker fixtures, and a bound on every test here: a faulty build may hang."""

from __future__ import annotations

import hashlib
import json
import os
import shutil
import signal
import stat
import sys
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from movra.office import process

HERE = Path(__file__).resolve().parent
STANDIN = HERE / "movra_office_standin.py"
RUNTIME_SOURCE = HERE / "runtime" / "movra_office_runtime"
TEST_BOUND_SECONDS = 60.0


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool:
    function = pyfuncitem.obj
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    failures: list[BaseException] = []

    def run() -> None:
        try:
            function(**arguments)
        except BaseException as exc:  # noqa: BLE001 - re-raised on the test's thread
            failures.append(exc)

    runner = threading.Thread(target=run, name="office-test", daemon=True)
    runner.start()
    runner.join(TEST_BOUND_SECONDS)
    if runner.is_alive():
        pytest.fail(f"still running after {TEST_BOUND_SECONDS} s")
    if failures:
        raise failures[0]
    return True


def write_executable(path: Path) -> Path:
    """The stand-in as an executable with a shebang to this interpreter."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!{sys.executable}\n" + STANDIN.read_text("utf-8"), encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def sha256_of(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Worker:
    """One test's stand-in: its executable, frame log and scripts."""

    def __init__(self, root: Path, executable: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        self.root = root
        self.executable = executable
        self.log = root / "frames.jsonl"
        self._monkeypatch = monkeypatch
        self._scripts = 0
        monkeypatch.setenv("STANDIN_LOG", str(self.log))

    def script(self, extract: list[Any] | None = None, reinsert: list[Any] | None = None) -> Path:
        self._scripts += 1
        path = self.root / f"script-{self._scripts}.json"
        body: dict[str, Any] = {}
        if extract is not None:
            body["extract"] = extract
        if reinsert is not None:
            body["reinsert"] = reinsert
        path.write_text(json.dumps(body), encoding="utf-8")
        return path

    def entries(self) -> list[dict[str, Any]]:
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text("utf-8").splitlines()]

    def frames(self) -> list[dict[str, Any]]:
        return [entry for entry in self.entries() if "type" in entry]

    def types(self) -> list[int]:
        return [entry["type"] for entry in self.frames()]

    def knob(self, name: str, value: str) -> None:
        self._monkeypatch.setenv(name, value)


@pytest.fixture
def runtime(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Worker]:
    """A runtime package of this test on sys.path: the stand-in and its recorded digest."""
    root = tmp_path / "site"
    package = root / "movra_office_runtime"
    shutil.copytree(RUNTIME_SOURCE, package)
    executable = write_executable(package / "bin" / "movra-office")
    metadata = {
        "worker_version": "standin-1",
        "protocol_major": 1,
        "protocol_minor": 0,
        "sha256": sha256_of(executable),
    }
    (package / "runtime.json").write_text(json.dumps(metadata), encoding="utf-8")
    monkeypatch.delenv("MOVRA_OFFICE_WORKER", raising=False)
    monkeypatch.syspath_prepend(str(root))
    monkeypatch.delitem(sys.modules, "movra_office_runtime", raising=False)
    worker = Worker(tmp_path, executable, monkeypatch)
    yield worker
    sys.modules.pop("movra_office_runtime", None)


@pytest.fixture
def env_worker(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Worker:
    """Only ``MOVRA_OFFICE_WORKER`` names the stand-in; no runtime package."""
    executable = write_executable(tmp_path / "bin" / "movra-office")
    monkeypatch.setenv("MOVRA_OFFICE_WORKER", str(executable))
    return Worker(tmp_path, executable, monkeypatch)


@pytest.fixture(autouse=True)
def _no_worker_left() -> Iterator[None]:
    yield
    with process._WORKER_LOCK:
        session, process._PERSISTENT_WORKER = process._PERSISTENT_WORKER, None
        if session is not None:
            session.terminate()


def kill_holders(worker: Worker) -> None:
    for entry in worker.entries():
        if "holder" in entry:
            try:
                os.kill(entry["holder"], signal.SIGKILL)
            except ProcessLookupError:
                pass
