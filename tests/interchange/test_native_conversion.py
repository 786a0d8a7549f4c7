"""One-call TMX conversions: the native road's output reads back as the Python road's.

The native codec converts a TMX file whose header names no target locale once the
first batch of units has named exactly one; the Python road (streamed read and the
exporters) is the reference for what the output holds.
"""

from __future__ import annotations

import random
from pathlib import Path
from typing import Any

import pytest

from movra import parse
from movra._movra_native import convert_interchange
from movra.importers import _tmx
from tests.interchange._random_docs import random_tmx

_EXPORTERS = {"tmx": _tmx._export_tmx_items, "xliff": _tmx._export_xliff_items}
_HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="{src}" '
    'creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" '
    'datatype="plaintext"{extra}/><body>{body}</body></tmx>'
)


def _tu(source: str, targets: list[tuple[str, str]], attrs: str = "", lang: str = "en") -> str:
    tuvs = "".join(f'<tuv xml:lang="{code}"><seg>{text}</seg></tuv>' for code, text in targets)
    return f'<tu{attrs}><tuv xml:lang="{lang}"><seg>{source}</seg></tuv>{tuvs}</tu>'


def _plain_tmx(seed: int) -> str:
    """Plain units (no codes, notes or metadata) in one target locale, spelt several ways."""
    rng = random.Random(seed)
    spellings = rng.choice((("de",), ("de-DE", "de_DE", "DE-de"), ("fr-CA",)))
    source = rng.choice(("en", "en-US"))
    units = []
    for n in range(rng.randint(1, 600)):
        targets = (
            []
            if rng.random() < 0.2
            else [(rng.choice(spellings), rng.choice(("T", "", "a &amp; b")))]
        )
        attrs = rng.choice((f' tuid="u{n}"', "", ' tuid=""'))
        units.append(_tu(rng.choice(("S", "x &lt; y", " spaced ")), targets, attrs, source))
    return _HEADER.format(src=source, extra="", body="".join(units))


def _converted(source: Path, fmt: str, native: bool, languages: dict[str, Any]) -> tuple[Any, ...]:
    out = source.with_name(f"{'native' if native else 'python'}.{fmt}")
    try:
        stats = _tmx._convert_tmx(
            str(source),
            str(out),
            fmt if native else None,
            _EXPORTERS[fmt],
            languages.get("source_language"),
            languages.get("target_language"),
        )
    except Exception as exc:  # the error is part of what is compared
        return type(exc), str(exc)
    read = parse.xliff if fmt == "xliff" else parse.tmx
    return stats.units_written, repr(read(str(out)))


def _assert_alike(source: Path, languages: dict[str, Any]) -> None:
    for fmt in ("tmx", "xliff"):
        assert _converted(source, fmt, True, languages) == _converted(source, fmt, False, languages)


def _tmx_corpus() -> list[Path]:
    root = Path(__file__).resolve().parents[1]
    files = sorted(p for p in root.rglob("*") if p.suffix.lower() == ".tmx")
    public = Path("/work/shared/data/public-samples")
    if public.is_dir():
        files += sorted(p for p in public.rglob("*") if p.suffix.lower() == ".tmx")
    return files


@pytest.mark.parametrize("path", _tmx_corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_tmx_files_convert_alike(tmp_path: Path, path: Path) -> None:
    source = tmp_path / "in.tmx"
    source.write_bytes(path.read_bytes())
    _assert_alike(source, {})


@pytest.mark.parametrize("seed", range(12))
def test_plain_tmx_without_target_locale_converts_natively(tmp_path: Path, seed: int) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(_plain_tmx(seed), encoding="utf-8")
    assert convert_interchange(str(source), str(tmp_path / "probe.xlf"), "tmx", "xliff") is not None
    _assert_alike(source, {})
    _assert_alike(source, {"target_language": "de-DE"})


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("languages", [{}, {"source_language": "en", "target_language": "de-DE"}])
def test_random_tmx_converts_alike(tmp_path: Path, seed: int, languages: dict[str, Any]) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(random_tmx(seed, units=8), encoding="utf-8")
    _assert_alike(source, languages)


_TWO_TARGETS = {
    "in-the-first-batch": _HEADER.format(
        src="en", extra="", body=_tu("A", [("de", "B")]) + _tu("C", [("fr", "D")])
    ),
    "in-a-later-batch": _HEADER.format(
        src="en",
        extra="",
        body="".join(_tu("A", [("de", "B")]) for _ in range(300)) + _tu("C", [("fr", "D")]),
    ),
}


@pytest.mark.parametrize("text", _TWO_TARGETS.values(), ids=_TWO_TARGETS.keys())
def test_a_second_target_locale_leaves_it_to_the_python_road(tmp_path: Path, text: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(text, encoding="utf-8")
    assert convert_interchange(str(source), str(tmp_path / "probe.xlf"), "tmx", "xliff") is None
    # The Python road writes what it writes; the one-call conversion gives the same.
    assert _converted(source, "xliff", True, {}) == _converted(source, "xliff", False, {})


# A unit the Python road reads first, whose fragment it cannot parse, before a unit
# that breaks the file: the error is the one the Python road meets first.
_COMPLEX_THEN_BROKEN = (
    _tu("A", [("de", "B")])
    + '<tu tuid="c"><tuv xml:lang="en"><seg>s<q:ph/></seg></tuv></tu>'
    + '<tu tuid="d"><tuv xml:lang="en"><seg>x</tuv></tu>'
)


@pytest.mark.parametrize(
    "text",
    [
        _HEADER.format(src="en", extra="", body=_COMPLEX_THEN_BROKEN),
        _HEADER.format(src="en", extra=' tgtlang="de"', body=_COMPLEX_THEN_BROKEN),
        _HEADER.format(
            src="en",
            extra=' tgtlang="de"',
            body="".join(_tu("A", [("de", "B")]) for _ in range(300)) + _COMPLEX_THEN_BROKEN,
        ),
    ],
    ids=["first-batch", "header-target", "later-batch"],
)
def test_an_error_after_a_complex_unit_is_the_python_roads(tmp_path: Path, text: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(text, encoding="utf-8")
    assert convert_interchange(str(source), str(tmp_path / "probe.xlf"), "tmx", "xliff") is None
    native = _converted(source, "xliff", True, {})
    assert native == _converted(source, "xliff", False, {})
    assert native[1].startswith("Namespace prefix q on ph is not defined")
