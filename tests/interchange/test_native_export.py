"""Document exports: a file the native writer wrote reads back as the Python writer's file.

Each document is exported through its proxy (`doc.export.tmx` / `.xliff`, native first)
and through the Python exporters; where the native writer took the document, both files
must read back as the same document.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from movra import parse
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff
from movra.parsers.interchange import try_native_base_export
from tests.interchange._random_docs import random_tmx, random_xliff, random_xliff2
from tests.public_samples import PUBLIC_SAMPLES

_ROOT = Path(__file__).resolve().parents[1]
_PUBLIC = PUBLIC_SAMPLES
_SUFFIXES = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff"}
_READ = {"tmx": parse.tmx, "xliff": parse.xliff}
_PYTHON = {"tmx": export_tmx, "xliff": export_xliff}


def _corpus() -> list[Path]:
    files = sorted(p for p in _ROOT.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if _PUBLIC.is_dir():
        files += sorted(p for p in _PUBLIC.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


def _read_back(fmt: str, path: Path) -> tuple[Any, ...]:
    try:
        return ("ok", repr(_READ[fmt](str(path))))
    except Exception as exc:  # the error is part of what is compared
        return (type(exc), str(exc))


def _assert_exports_alike(tmp_path: Path, source: Path, fmt: str) -> bool:
    """Whether the native writer took the document in one of the two formats."""
    taken = False
    for output in ("tmx", "xliff"):
        try:
            document = _READ[fmt](str(source))
        except Exception:
            return taken
        native, python = tmp_path / f"native.{output}", tmp_path / f"python.{output}"
        try:
            count = try_native_base_export(document, native, output)
        except ValueError:
            continue
        if count is None:
            continue
        taken = True
        _PYTHON[output](_READ[fmt](str(source)), python)
        assert _read_back(output, native) == _read_back(output, python), output
    return taken


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_corpus_exports_read_back_alike(tmp_path: Path, path: Path) -> None:
    _assert_exports_alike(tmp_path, path, _SUFFIXES[path.suffix.lower()])


@pytest.mark.parametrize("seed", range(30))
@pytest.mark.parametrize(
    ("generate", "fmt"), [(random_tmx, "tmx"), (random_xliff, "xliff"), (random_xliff2, "xliff")]
)
def test_random_exports_read_back_alike(tmp_path: Path, seed: int, generate: Any, fmt: str) -> None:
    source = tmp_path / f"in.{fmt}"
    source.write_text(generate(seed, units=4), encoding="utf-8")
    _assert_exports_alike(tmp_path, source, fmt)


_PLAIN = {
    "tmx-one-target": (
        "tmx",
        '<tmx version="1.4"><header srclang="en" creationtool="t" tgtlang="de"/><body>'
        '<tu tuid="a"><tuv xml:lang="en"><seg>A &amp; b</seg></tuv><tuv xml:lang="de"><seg>B'
        '</seg></tuv></tu><tu tuid="b"><tuv xml:lang="en"><seg>C</seg></tuv>'
        '<tuv xml:lang="de"><seg></seg></tuv></tu><tu><tuv xml:lang="en"><seg>D</seg></tuv></tu>'
        "</body></tmx>",
    ),
    "xliff-states": (
        "xliff",
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="movra" '
        'datatype="plaintext" source-language="en" target-language="de"><body>'
        '<trans-unit id="a"><source>S</source><target state="final">T</target></trans-unit>'
        '<trans-unit id="b"><source>S2</source><target></target></trans-unit>'
        '<trans-unit id="c"><source>S3</source></trans-unit></body></file></xliff>',
    ),
}


@pytest.mark.parametrize(("fmt", "text"), _PLAIN.values(), ids=_PLAIN.keys())
def test_plain_documents_are_written_natively_alike(tmp_path: Path, fmt: str, text: str) -> None:
    source = tmp_path / f"in.{fmt}"
    source.write_text(text, encoding="utf-8")
    assert _assert_exports_alike(tmp_path, source, fmt)
