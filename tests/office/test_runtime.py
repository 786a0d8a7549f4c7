"""Runtime metadata, finding the worker executable and its digest check."""

from __future__ import annotations

import hashlib
import importlib
import importlib.util
import json
from pathlib import Path

import pytest

from movra.office import process
from movra.office import runtime as rt
from movra.office.errors import OfficeProtocolVersionError, OfficeRuntimeUnavailable

from .conftest import Worker


def test_no_runtime_package_in_a_plain_test_process(monkeypatch) -> None:
    # Its presence alone would switch every DOCX/PPTX import to the worker.
    monkeypatch.delenv("MOVRA_OFFICE_WORKER", raising=False)
    assert importlib.util.find_spec("movra_office_runtime") is None
    assert process.worker_available() is False
    assert rt.load_runtime_info() is rt.PYTHON_FALLBACK_RUNTIME
    info = rt.PYTHON_FALLBACK_RUNTIME
    assert (info.worker_version, info.protocol_major, info.protocol_minor, info.sha256) == (
        "python-fallback",
        1,
        0,
        "",
    )
    with pytest.raises(OfficeRuntimeUnavailable) as caught:
        rt.executable_path()
    assert (
        str(caught.value)
        == "Install movra-python[office] to use the external Office worker runtime."
    )


def write_metadata(worker: Worker, text: str) -> None:
    (worker.executable.parent.parent / "runtime.json").write_text(text, encoding="utf-8")


@pytest.mark.parametrize(
    ("metadata", "expected"),
    [
        ({"protocol_major": 1}, ("", 1, 0)),
        ({"protocol_major": "1", "protocol_minor": 7}, ("", 1, 7)),
        ({"protocol_major": " 1 ", "worker_version": 5}, ("5", 1, 0)),
        ({"protocol_major": True, "protocol_minor": None}, ("", 1, 0)),
        ({"protocol_major": 1, "protocol_minor": 2.5, "worker_version": "w"}, ("w", 1, 0)),
    ],
)
def test_metadata_rules(runtime: Worker, metadata: dict, expected: tuple) -> None:
    write_metadata(runtime, json.dumps(metadata))
    info = rt.load_runtime_info()
    assert (info.worker_version, info.protocol_major, info.protocol_minor) == expected
    assert (info.rid, info.build_commit, info.openxml_sdk_version, info.sha256) == ("", "", "", "")


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        ("[]", OfficeRuntimeUnavailable, "Office runtime metadata must be a JSON object"),
        ('"x"', OfficeRuntimeUnavailable, "Office runtime metadata must be a JSON object"),
        (
            "{}",
            OfficeProtocolVersionError,
            "Office runtime protocol 0.0 is incompatible with client protocol 1.0",
        ),
        (
            '{"protocol_major": 1.0}',
            OfficeProtocolVersionError,
            "Office runtime protocol 0.0 is incompatible",
        ),
        (
            '{"protocol_major": 2, "protocol_minor": 3}',
            OfficeProtocolVersionError,
            "Office runtime protocol 2.3 is incompatible with client protocol 1.0",
        ),
        ('{"protocol_major": "1.0"}', ValueError, "invalid literal"),
        ("{", json.JSONDecodeError, ""),
    ],
)
def test_metadata_refusals(runtime: Worker, text: str, error: type, message: str) -> None:
    write_metadata(runtime, text)
    with pytest.raises(error) as caught:
        rt.load_runtime_info()
    assert str(caught.value).startswith(message)


def test_missing_metadata(runtime: Worker) -> None:
    (runtime.executable.parent.parent / "runtime.json").unlink()
    with pytest.raises(OfficeRuntimeUnavailable, match="^Office runtime metadata is missing$"):
        rt.load_runtime_info()


def test_override_wins_and_is_checked_against_the_recorded_digest(
    runtime: Worker, tmp_path: Path, monkeypatch
) -> None:
    assert rt.executable_path() == runtime.executable
    other = tmp_path / "other"
    other.write_bytes(b"not the worker")
    monkeypatch.setenv("MOVRA_OFFICE_WORKER", str(other))
    assert rt.executable_path() == other
    with pytest.raises(OfficeRuntimeUnavailable, match="digest mismatch"):
        process._worker_request(process.OfficeImportOptions()).__enter__()
    monkeypatch.setenv("MOVRA_OFFICE_WORKER", "")
    assert rt.executable_path() == runtime.executable
    missing = tmp_path / "missing"
    monkeypatch.setenv("MOVRA_OFFICE_WORKER", str(missing))
    with pytest.raises(OfficeRuntimeUnavailable) as caught:
        rt.executable_path()
    assert str(caught.value) == f"Office worker executable not found: {missing}"
    assert process.worker_available() is False


def test_packaged_path_without_the_package_operation(runtime: Worker, monkeypatch) -> None:
    module = importlib.import_module("movra_office_runtime")
    monkeypatch.delattr(module, "executable_path")
    assert rt.executable_path() == runtime.executable
    runtime.executable.unlink()
    with pytest.raises(OfficeRuntimeUnavailable, match="^Office worker executable not found: "):
        rt.executable_path()


@pytest.mark.parametrize(
    ("recorded", "passes"),
    [
        (hashlib.sha256(b"abc").hexdigest(), True),
        (hashlib.sha256(b"abc").hexdigest().upper(), True),
        (hashlib.sha256(b"abc").hexdigest() + "\n", False),
        ("sha256:" + hashlib.sha256(b"abc").hexdigest(), False),
        (hashlib.sha256(b"abd").hexdigest(), False),
    ],
)
def test_digest_check(tmp_path: Path, recorded: str, passes: bool) -> None:
    path = tmp_path / "exe"
    path.write_bytes(b"abc")
    if passes:
        rt.validate_executable_digest(path, recorded)
    else:
        with pytest.raises(
            OfficeRuntimeUnavailable, match="^Office worker executable digest mismatch$"
        ):
            rt.validate_executable_digest(path, recorded)


def test_digest_of_empty_and_large_files_and_no_digest(tmp_path: Path) -> None:
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    rt.validate_executable_digest(empty, hashlib.sha256(b"").hexdigest())
    big = tmp_path / "big"
    content = bytes(range(256)) * (5 * 4096 + 3)  # several 1 MiB reads
    big.write_bytes(content)
    rt.validate_executable_digest(big, hashlib.sha256(content).hexdigest())
    rt.validate_executable_digest(tmp_path / "absent", "")  # nothing is opened
    with pytest.raises(FileNotFoundError):
        rt.validate_executable_digest(tmp_path / "absent", "00")
