"""Test runtime package of the Office worker: the stand-in worker in "bin"."""

from __future__ import annotations

import os
from importlib.resources import as_file, files
from pathlib import Path


def _executable_name() -> str:
    return "movra-office.exe" if os.name == "nt" else "movra-office"


def executable_path() -> Path:
    with as_file(files(__name__).joinpath("bin", _executable_name())) as path:
        return Path(path)
