import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import movra

_SRC = str(Path(movra.__file__).resolve().parent.parent)


@pytest.fixture
def run_python():
    """Run a snippet in a fresh interpreter that imports this checkout's package."""

    def run(code: str) -> subprocess.CompletedProcess[str]:
        env = dict(os.environ)
        env["PYTHONPATH"] = _SRC + os.pathsep + env.get("PYTHONPATH", "")
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
            env=env,
        )

    return run
