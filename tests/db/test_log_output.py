"""The library's log lines stay off the caller's standard output."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from psycopg.conninfo import conninfo_to_dict

import movra

_SRC = str(Path(movra.__file__).resolve().parent.parent)

_SESSION = """
    import json, sys
    from movra.core.logger import setup_logger
    from movra.data.structure import BaseStructure, Data
    from movra.db.connection import connect_sync

    if sys.argv[2] == "opted-in":
        setup_logger()
    memory = connect_sync(sys.argv[1], pool_size=1, min_size=1)
    try:
        memory.setup_sync()
        memory.load_sync(BaseStructure("en-US", "de-DE", {"a": Data("Save", "Speichern")}))
        found = memory.match_sync(source="Save", source_locale="en-US", target_locale="de-DE")
    finally:
        memory.close_sync()
    print(json.dumps([m.translation for m in found]))
"""


@pytest.mark.parametrize("logging_", ["unconfigured", "opted-in"])
def test_memory_session_prints_only_what_the_caller_prints(database_uri, logging_):
    env = dict(os.environ)
    env["PYTHONPATH"] = _SRC + os.pathsep + env.get("PYTHONPATH", "")
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_SESSION), database_uri, logging_],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == '["Speichern"]\n'
    if logging_ == "unconfigured":
        # A library prints nothing of its own unless the application asks.
        assert result.stderr == ""
        return
    assert " - movra - INFO - Connecting" in result.stderr
    password = conninfo_to_dict(database_uri).get("password")
    if password:
        assert password not in result.stderr
