"""A whole read is bounded by its input's size, not by a count of placeholders: a file dense
with placeholders reads within a bounded multiple of its bytes (XLIFF, and a PO catalogue on
each of its reader roads), and input that makes many units of one text (a PO plural's source
repeated for each form) is refused past one placeholder per two bytes."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PEAK_MIB = 250

CHILD = """
import json, sys
import movra
from movra.parsers.po.extraction import PoExtractor
path, road = sys.argv[1], sys.argv[2]
ROADS = {
    "whole": lambda: len((movra.parse.po if path.endswith(".po") else movra.parse.xliff)(
        path, progress=False).data),
    "stream": lambda: len(list(movra.stream.po(path).items)),
    "lines": lambda: len(list(PoExtractor(path).extract())),
}
try:
    units = ROADS[road]()
    error = None
except ValueError as failure:
    units, error = 0, str(failure)
# The high-water mark of this process's own memory (ru_maxrss may carry its parent's).
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
print(json.dumps({"units": units, "error": error, "peak_mib": peak}))
"""


def _read_whole(path: Path, road: str = "whole") -> dict:
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src")}
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(path), road],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
        check=True,
    )
    return json.loads(done.stdout)


def _dense_xliff(path: Path) -> int:
    """0.97 MB of 120 units of 2,000 placeholders a side: 480,000 in all."""
    units = "".join(
        f'<trans-unit id="u{i}"><source>{"%s" * 2000}</source><target>{"%d" * 2000}</target>'
        "</trans-unit>\n"
        for i in range(120)
    )
    path.write_text(
        '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="f" source-language="en" target-language="de" datatype="plaintext">'
        f"<body>{units}</body></file></xliff>\n"
    )
    return 120


def _dense_po(path: Path) -> None:
    entries = "".join(f'msgid "{i} {"%s" * 2000}"\nmsgstr "{"%d" * 2000}"\n\n' for i in range(120))
    path.write_text(
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        + entries
    )


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="peak memory read from /proc")
def test_a_file_dense_with_placeholders_reads_whole_within_its_bound(tmp_path: Path):
    path = tmp_path / "dense.xlf"
    units = _dense_xliff(path)
    assert 0.9e6 < path.stat().st_size < 1.0e6
    result = _read_whole(path)
    assert (result["units"], result["error"]) == (units, None)
    assert result["peak_mib"] <= PEAK_MIB


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="peak memory read from /proc")
@pytest.mark.parametrize("road", ["whole", "stream", "lines"])
def test_a_catalogue_dense_with_placeholders_reads_within_its_bound(tmp_path: Path, road: str):
    # Each unit holds 4,000 placeholders: its projected records are built before the next
    # unit's are made, whatever the batch.
    path = tmp_path / "dense.po"
    _dense_po(path)
    assert 0.9e6 < path.stat().st_size < 1.0e6
    result = _read_whole(path, road)
    assert (result["units"], result["error"]) == (120, None)
    assert result["peak_mib"] <= PEAK_MIB


def test_a_plural_source_repeated_for_many_forms_is_refused(tmp_path: Path):
    # Every form is a unit whose source is the msgid_plural: 2,000 placeholders each,
    # from some twenty bytes of input.
    path = tmp_path / "forms.po"
    forms = "".join(f'msgstr[{n}] ""\n' for n in range(20000))
    path.write_text(
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        f'msgid "one"\nmsgid_plural "{"%s" * 2000}"\n{forms}'
    )
    result = _read_whole(path)
    assert result["error"].startswith(f"document placeholder limit {path.stat().st_size // 2} ")
    assert str(path) in result["error"]
