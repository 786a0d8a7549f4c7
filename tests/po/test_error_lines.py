"""Every PO reader names the line that holds the fault, not the first line of its entry."""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import movra.parse
import movra.stream
from movra.parsers.po import stream
from movra.parsers.po.extraction import PoExtractor

HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'

# (catalogue, the faulty line)
FAULTS = {
    "unterminated msgstr": (HEADER + 'msgid "a"\nmsgstr "A\n', 6),
    "hexadecimal escape without digits in a continuation": (
        HEADER + 'msgid "a"\nmsgstr ""\n"one "\n"two \\x"\n"three"\n',
        8,
    ),
    "escape at the end of a msgid continuation": (
        HEADER + '#: a.py:1\nmsgid ""\n"ok"\n"bad \\"\nmsgstr "A"\n',
        8,
    ),
    "unterminated string after a blank line": (HEADER + 'msgid "a"\n\nmsgstr "A\n', 7),
    "escape above U+10FFFF in a plural form": (
        HEADER + 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "A"\nmsgstr[1] "\\x110000"\n',
        8,
    ),
}

READERS: dict[str, Callable[[str], Any]] = {
    "parse.po": lambda path: movra.parse.po(path, progress=False),
    "parse.po with progress": lambda path: movra.parse.po(path),
    "stream.po": lambda path: list(movra.stream.po(path).items),
    "PoExtractor": lambda path: list(PoExtractor(path).extract()),
}


@pytest.mark.parametrize(
    ("reader", "lines"),
    [*((reader, "native") for reader in READERS), ("PoExtractor", "python")],
)
@pytest.mark.parametrize("fault", FAULTS)
def test_the_error_names_the_faulty_line(
    tmp_path: Path, monkeypatch, fault: str, reader: str, lines: str
) -> None:
    if lines == "python":
        monkeypatch.setattr(stream, "_native_lines", None)
    text, line = FAULTS[fault]
    path = tmp_path / "broken.po"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as raised:
        READERS[reader](str(path))
    assert str(raised.value).startswith(f"{path}:{line}: ")
