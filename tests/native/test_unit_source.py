"""The conversions' unit source builds each unit as the streamed read hands it out.

The source turns a stream's records into units without host objects; here its units
(plain ones included) are built as `Data` and compared by ``repr`` with the raw items
of the streamed read, for every fixture, public sample and seeded random document. A
source that gives up on a unit ("not handled": the conversion is left to the Python
road) must agree with the streamed read on every unit before it.
"""

from __future__ import annotations

from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.xliff.extraction import XliffExtractor
from tests.interchange._random_docs import (
    random_plural_xliff,
    random_tmx,
    random_xliff,
    random_xliff2,
)
from tests.public_samples import PUBLIC_SAMPLES

_ROOT = Path(__file__).resolve().parents[1]
_SUFFIXES = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff"}
_RAW = {"runtime_placeholders": False, "inline_placeholders": False}
# (source_language, target_language, mode) of the TMX reads.
_TMX_READS = (
    (None, None, "full"),
    (None, None, "text_status"),
    (None, None, "text"),
    ("en", "de-DE", "full"),
    ("en", "de-DE", "text_status"),
)


def _corpus() -> list[Path]:
    files = sorted(p for p in _ROOT.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if PUBLIC_SAMPLES.is_dir():
        files += sorted(p for p in PUBLIC_SAMPLES.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


def _streamed(path: Path, fmt: str, source: str | None, target: str | None, mode: str) -> Any:
    if fmt == "tmx":
        extractor: Any = TmxExtractor(str(path), source, target, mode=TmxParseMode(mode))
    else:
        extractor = XliffExtractor(str(path))
    units: list[str] = []
    error = None
    try:
        for item in extractor.extract(**_RAW):
            units.append(repr(item))
    except Exception as exc:  # the error is part of what is compared
        error = (type(exc), str(exc))
    finally:
        extractor.close()
    return units, error


def _sourced(testkit: ModuleType, path: Path, fmt: str, *args: Any) -> tuple[Any, ...]:
    sink: list[Any] = []
    error = None
    handled = True
    try:
        handled = testkit.source_units(sink, str(path), fmt, *args) is not None
    except Exception as exc:  # the error is part of what is compared
        error = (type(exc), str(exc))
    return [repr(item) for item in sink], error, handled


def _assert_like_stream(testkit: ModuleType, path: Path, fmt: str) -> None:
    reads = _TMX_READS if fmt == "tmx" else ((None, None, "full"),)
    for read in reads:
        units, error, handled = _sourced(testkit, path, fmt, *read)
        expected_units, expected_error = _streamed(path, fmt, *read)
        if handled:
            assert (units, error) == (expected_units, expected_error), read
        else:
            assert units == expected_units[: len(units)], read


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: p.name)
def test_corpus_units_are_the_streamed_reads(
    testkit: ModuleType, tmp_path: Path, path: Path
) -> None:
    source = tmp_path / f"in{path.suffix}"
    source.write_bytes(path.read_bytes())
    units, error, handled = _sourced(testkit, source, _SUFFIXES[path.suffix.lower()])
    # No fixture or public file needs the Python parse.
    assert handled and error is None
    _assert_like_stream(testkit, source, _SUFFIXES[path.suffix.lower()])


def _random_tmx(seed: int) -> str:
    # A usage count past 64 bits is left to the Python parse: without them the rest of
    # the document stays in play.
    return random_tmx(seed, huge_counts=False)


_RANDOM = {
    "tmx": ("tmx", _random_tmx),
    "xliff": ("xlf", random_xliff),
    "plural-xliff": ("xlf", random_plural_xliff),
    "xliff2": ("xlf", random_xliff2),
}


@pytest.mark.parametrize("kind", _RANDOM)
@pytest.mark.parametrize("seed", range(10))
def test_random_units_are_the_streamed_reads(
    testkit: ModuleType, tmp_path: Path, kind: str, seed: int
) -> None:
    suffix, make = _RANDOM[kind]
    source = tmp_path / f"in.{suffix}"
    source.write_text(make(seed), encoding="utf-8")
    _assert_like_stream(testkit, source, "tmx" if suffix == "tmx" else "xliff")


_TU = '<tu{attrs}><tuv xml:lang="{src}"><seg>{text}</seg></tuv>{tuvs}</tu>'


def _tmx(srclang: str, units: list[str], extra: str = "") -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header '
        f'srclang="{srclang}" creationtool="t" creationtoolversion="1" segtype="sentence" '
        f'o-tmf="x" adminlang="en" datatype="plaintext"{extra}/><body>{"".join(units)}</body></tmx>'
    )


def _tu(text: str, tuvs: str = "", attrs: str = "", src: str = "en") -> str:
    return _TU.format(attrs=attrs, src=src, text=text, tuvs=tuvs)


_NOTE = "<note>n</note>"
# Documents whose units depend on what earlier units (and batches) told the reader.
_SPANNING = {
    # The source comes from the units; complex ones select their source tuv by it
    # from the batch after the one that named it.
    "source-from-units": _tmx(
        "*all*",
        [_tu(f"s{n}", '<tuv xml:lang="de"><seg>t</seg></tuv>', f' tuid="p{n}"') for n in range(300)]
        + [
            f'<tu tuid="c"><tuv xml:lang="de"><seg>d</seg></tuv>{_NOTE}'
            '<tuv xml:lang="en"><seg>e</seg></tuv></tu>'
        ],
    ),
    # Target locales registered by complex units across batches.
    "registered-targets": _tmx(
        "en",
        [
            f'<tu tuid="c{n}">{_NOTE}<tuv xml:lang="en"><seg>s</seg></tuv>'
            f'<tuv xml:lang="{("de", "de-AT", "fr")[n % 3]}"><seg>t</seg></tuv></tu>'
            for n in range(520)
        ],
    ),
    # Units without tuid between complex ones.
    "generated-ids": _tmx(
        "en",
        [
            _tu("a"),
            f'<tu>{_NOTE}<tuv xml:lang="en"><seg>b</seg></tuv></tu>',
            _tu("c", attrs=' tuid=""'),
        ]
        * 100,
    ),
    # Gettext plural forms from PO, their groups spread over batches.
    "tmx-plural-groups": _tmx(
        "en",
        [
            f'<tu tuid="g{n % 7}[{n % 3}]"><prop type="x-po-msgid-plural">m{n}</prop>'
            f'<prop type="x-po-plural-index">{n % 3}</prop><tuv xml:lang="en"><seg>f{n}</seg></tuv>'
            f'<tuv xml:lang="de"><seg>t{n}</seg></tuv></tu>'
            + _tu(f"p{n}", attrs=f' tuid="q{n}"')
            * (n % 5)
            for n in range(200)
        ],
    ),
}


@pytest.mark.parametrize("text", _SPANNING.values(), ids=_SPANNING.keys())
def test_rules_across_units_follow_the_streamed_read(
    testkit: ModuleType, tmp_path: Path, text: str
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(text, encoding="utf-8")
    units, error, handled = _sourced(testkit, source, "tmx")
    assert handled and error is None and units
    _assert_like_stream(testkit, source, "tmx")


def test_units_before_a_read_error_come_first(testkit: ModuleType, tmp_path: Path) -> None:
    source = tmp_path / "in.tmx"
    body = [_tu(f"s{n}", '<tuv xml:lang="de"><seg>t</seg></tuv>' + _NOTE) for n in range(300)]
    source.write_text(_tmx("en", body + ['<tu tuid="x"><tuv xml:lang="en"><seg>x</tuv></tu>']))
    units, error, handled = _sourced(testkit, source, "tmx")
    assert handled and len(units) == 300 and error is not None
    _assert_like_stream(testkit, source, "tmx")
