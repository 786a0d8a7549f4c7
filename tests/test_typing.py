"""The package type-checks clean under mypy with the project's configuration."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

import movra

ROOT = Path(__file__).resolve().parents[1]

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="mypy is not installed"
)

# Scripts written as a user writes them, and the examples beside the package.
USER_SCRIPTS = sorted((ROOT / "tests" / "typing").glob("*.py")) + sorted(
    (ROOT / "examples").rglob("*.py")
)


@needs_mypy
def test_package_type_checks() -> None:
    # The incremental cache keeps repeated runs to a fraction of a second.
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(ROOT / "pyproject.toml"),
            "--cache-dir",
            str(ROOT / "build" / "mypy-cache"),
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_user_scripts_type_check_strictly() -> None:
    # As a user's own project sees the package: no configuration of ours, every strict
    # check on the scripts, and errors inside the package itself not reported.
    env = dict(os.environ, PYTHONPATH=str(Path(movra.__path__[0]).parent))
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file=",
            "--strict",
            "--follow-imports=silent",
            "--cache-dir",
            str(ROOT / "build" / "mypy-cache-strict"),
            *map(str, USER_SCRIPTS),
        ],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
