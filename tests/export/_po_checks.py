"""Outside checks of written PO files: msgfmt (Debian gettext) and polib (peers virtualenv)."""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
POLIB_DUMP = ROOT / "tests" / "po" / "_polib_dump.py"


def msgfmt_check(path: Path) -> None:
    """``msgfmt --check-header`` accepts the file (warnings about missing fields aside)."""
    msgfmt = shutil.which("msgfmt")
    if msgfmt is None:
        pytest.skip("msgfmt (Debian gettext) is not installed")
    result = subprocess.run(
        [msgfmt, "--check-header", "-o", "/dev/null", str(path)],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr


def polib_read(*paths: Path) -> dict[str, dict]:
    """What polib reads from each file, through the peers virtualenv's Python."""
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is missing")
    result = subprocess.run(
        [str(PEERS_PYTHON), str(POLIB_DUMP), *map(str, paths)],
        capture_output=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr.decode("utf-8", "replace")
    dumped = json.loads(result.stdout.decode("utf-8"))
    return {Path(name).name: value for name, value in dumped.items()}
