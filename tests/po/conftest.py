from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Callable
from pathlib import Path

import pytest

import movra.parse
import movra.stream
from movra.data.structure import BaseStructure, Data

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = Path(__file__).resolve().parent / "fixtures"
DJANGO_LANGUAGES = ("ja", "de", "fr", "ru", "cs", "ga", "ar", "cy")
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"

WritePo = Callable[..., str]


def whole_po(path: Path) -> BaseStructure:
    """A whole read of the catalogue at ``path``, en to ru."""
    return movra.parse.po(path, "en", "ru", progress=False)


def streamed_po(path: Path) -> dict[str, Data]:
    """The units of a streamed read of the catalogue at ``path``, en to ru."""
    return dict(movra.stream.po(path, "en", "ru").items)


def django_catalogue(language: str) -> Path:
    return FIXTURES / "django-humanize" / language / "django.po"


@pytest.fixture
def write_po(tmp_path: Path) -> WritePo:
    """Writes a catalogue (text is dedented and encoded as UTF-8) and returns its path."""

    def write(content: str | bytes, name: str = "messages.po") -> str:
        path = tmp_path / name
        data = content if isinstance(content, bytes) else textwrap.dedent(content).encode()
        path.write_bytes(data)
        return str(path)

    return write


@pytest.fixture
def spill_root(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A private temporary location, so that spill directories can be counted."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def spill_directories(root: Path) -> list[Path]:
    return sorted(root.glob("movra-po-ids-*"))


def open_descriptors() -> set[str]:
    return set(os.listdir("/proc/self/fd"))


needs_proc_fd = pytest.mark.skipif(
    not os.path.isdir("/proc/self/fd"), reason="open files are counted through /proc/self/fd"
)


@pytest.fixture(scope="session")
def peers_python() -> Path:
    """The Python of the peers virtualenv (made on first use), with polib installed."""
    if not _peers_ready():
        made = subprocess.run(
            [str(ROOT / "scripts" / "peers-venv")],
            capture_output=True,
            text=True,
            timeout=900,
            check=False,
        )
        if made.returncode != 0 or not _peers_ready():
            detail = (made.stderr or made.stdout).strip().splitlines()[-1:] or ["no output"]
            pytest.skip(f"the peers virtualenv build/peers-venv could not be made: {detail[0]}")
    return PEERS_PYTHON


def _peers_ready() -> bool:
    if not PEERS_PYTHON.exists():
        return False
    probe = subprocess.run(
        [str(PEERS_PYTHON), "-c", "import polib"], capture_output=True, timeout=60, check=False
    )
    return probe.returncode == 0


@pytest.fixture
def run_python() -> Callable[[str], subprocess.CompletedProcess[str]]:
    """Run a snippet in a fresh interpreter that imports this checkout's package."""

    def run(code: str) -> subprocess.CompletedProcess[str]:
        env = dict(os.environ)
        env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
            env=env,
        )

    return run
