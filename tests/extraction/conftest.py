from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path

import pytest

_SRC = str(Path(__file__).resolve().parents[2] / "src")

# Header without a target locale: the targets are only known from the units.
TMX_NO_TARGET = """\
<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header srclang="en" adminlang="en" datatype="plaintext" segtype="sentence"
          o-tmf="tm" creationtool="Tool" creationtoolversion="1"/>
  <body>
    <tu tuid="a"><tuv xml:lang="en"><seg>One</seg></tuv><tuv xml:lang="de"><seg>Eins</seg></tuv></tu>
    <tu tuid="b"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv></tu>
    <tu tuid="c"><tuv xml:lang="en"><seg>Three</seg></tuv></tu>
  </body>
</tmx>
"""

# No target locale in the header, and a second one named by a later unit.
TMX_TWO_TARGETS = TMX_NO_TARGET.replace(
    '<tuv xml:lang="de"><seg>Zwei</seg>', '<tuv xml:lang="fr"><seg>Deux</seg>'
)

XLIFF_TWO_TARGETS = """\
<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="a.txt" datatype="plaintext" source-language="en" target-language="de">
    <body>
      <trans-unit id="one"><source>One</source><target>Eins</target></trans-unit>
      <trans-unit id="two"><source>Two</source><target>Zwei</target></trans-unit>
    </body>
  </file>
  <file original="b.txt" datatype="plaintext" source-language="en" target-language="fr">
    <body>
      <trans-unit id="three"><source>Three</source><target>Trois</target></trans-unit>
    </body>
  </file>
</xliff>
"""


@pytest.fixture
def tmx_path(tmp_path: Path) -> Path:
    path = tmp_path / "source" / "memory.tmx"
    path.parent.mkdir()
    path.write_text(TMX_NO_TARGET, encoding="utf-8")
    return path


@pytest.fixture
def tmx_two_targets_path(tmp_path: Path) -> Path:
    path = tmp_path / "source" / "two.tmx"
    path.parent.mkdir(exist_ok=True)
    path.write_text(TMX_TWO_TARGETS, encoding="utf-8")
    return path


@pytest.fixture
def xliff_path(tmp_path: Path) -> Path:
    path = tmp_path / "source" / "two.xlf"
    path.parent.mkdir(exist_ok=True)
    path.write_text(XLIFF_TWO_TARGETS, encoding="utf-8")
    return path


@pytest.fixture
def run_python() -> Callable[[str], subprocess.CompletedProcess[str]]:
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
