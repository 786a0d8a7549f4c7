"""One-call conversions: the native road's output reads back as the Python road's.

The native codec converts a TMX file whose header names no target locale once the
first batch of units has named exactly one, and converts complex units (codes, notes,
props, PO data) as the streamed read builds them; the Python road (streamed read and
the exporters) is the reference for what the output holds.
"""

from __future__ import annotations

import importlib.util
import random
from pathlib import Path
from typing import Any

import pytest

from movra import parse, stream
from movra._movra_native import convert_interchange
from movra.importers import _tmx
from movra.parsers.interchange import convert_native_path
from movra.parsers.tmx.models import TmxParseMode
from tests.interchange._random_docs import (
    random_plural_xliff,
    random_tmx,
    random_xliff,
    random_xliff2,
)
from tests.public_samples import PUBLIC_SAMPLES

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
    public = PUBLIC_SAMPLES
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
    "in-complex-units": _HEADER.format(
        src="en",
        extra="",
        body=_tu("A", [("de", "B")], ' tuid="a"').replace("</tu>", "<note>n</note></tu>")
        + _tu("C", [("fr", "D<ph>x</ph>")], ' tuid="c"'),
    ),
    "in-a-complex-unit-of-a-later-batch": _HEADER.format(
        src="en",
        extra="",
        body="".join(_tu("A", [("de", "B")]) for _ in range(300))
        + _tu("C", [("fr", "D<ph>x</ph>")], ' tuid="c"'),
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
    + '<tu tuid="c"><tuv xml:lang="en"><seg>s<ph a="1" a="2"/></seg></tuv></tu>'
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
    assert native[0] is ValueError
    assert native[1].startswith("invalid XML: Attribute a redefined")


# ---------------------------------------------------------------------------
# Both roads, TMX and XLIFF input, with requested languages and modes


def _read_back(path: Path, fmt: str) -> str:
    read = parse.xliff if fmt == "xliff" else parse.tmx
    return repr(read(str(path), progress=False))


class _Counted:
    """The items of a streamed document, counted as the exporter pulls them."""

    def __init__(self, items: Any) -> None:
        self.items = items
        self.count = 0

    def __iter__(self) -> Any:
        for item in self.items:
            self.count += 1
            yield item


def _python_road(source: Path, fmt: str, out_fmt: str, read: tuple[Any, ...]) -> tuple[Any, ...]:
    source_language, target_language, mode = read
    out = source.with_name(f"python.{out_fmt}")
    try:
        if fmt == "tmx":
            document = stream.tmx(
                str(source), source_language, target_language, mode=TmxParseMode(mode)
            )
        else:
            document = stream.xliff(str(source))
        counted = _Counted(document.items)
        document.items = counted
        _EXPORTERS[out_fmt](document, str(out))
    except Exception as exc:  # the error is part of what is compared
        return type(exc), str(exc)
    return counted.count, _read_back(out, out_fmt)


def _native_road(
    source: Path, fmt: str, out_fmt: str, read: tuple[Any, ...]
) -> tuple[Any, ...] | None:
    source_language, target_language, mode = read
    out = source.with_name(f"native.{out_fmt}")
    try:
        count = convert_native_path(
            str(source),
            str(out),
            fmt,
            out_fmt,
            source_language=source_language,
            target_language=target_language,
            mode=mode,
            keep_timestamp=False,
        )
    except Exception as exc:  # the error is part of what is compared
        return type(exc), str(exc)
    if count is None:
        return None
    return count, _read_back(out, out_fmt)


# (source_language, target_language, mode) of the reads.
_TMX_READS = (
    (None, None, "full"),
    (None, None, "text"),
    (None, None, "text_status"),
    ("en", "de-DE", "full"),
    ("en", "de-DE", "text_status"),
)
_XLIFF_READS = ((None, None, "full"),)


def _conversions(fmt: str) -> list[tuple[str, tuple[Any, ...]]]:
    reads = _TMX_READS if fmt == "tmx" else _XLIFF_READS
    return [(out_fmt, read) for read in reads for out_fmt in ("tmx", "xliff")]


def _assert_roads_agree(source: Path, fmt: str) -> list[tuple[str, tuple[Any, ...]]]:
    """Every conversion the native road takes reads back as the Python road's; returns
    those it declined."""
    declined = []
    for out_fmt, read in _conversions(fmt):
        native = _native_road(source, fmt, out_fmt, read)
        if native is None:
            declined.append((out_fmt, read))
            continue
        assert native == _python_road(source, fmt, out_fmt, read), (out_fmt, read)
    return declined


_SUFFIXES = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff"}


def _corpus() -> list[Path]:
    root = Path(__file__).resolve().parents[1]
    files = sorted(p for p in root.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if PUBLIC_SAMPLES.is_dir():
        files += sorted(p for p in PUBLIC_SAMPLES.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_corpus_converts_as_the_python_road(tmp_path: Path, path: Path) -> None:
    source = tmp_path / f"in{path.suffix}"
    source.write_bytes(path.read_bytes())
    _assert_roads_agree(source, _SUFFIXES[path.suffix.lower()])


_RANDOM = {
    "tmx": ("tmx", random_tmx),
    "decodable-tmx": ("tmx", lambda seed: random_tmx(seed, huge_counts=False)),
    "xliff": ("xlf", random_xliff),
    "plural-xliff": ("xlf", random_plural_xliff),
    "xliff2": ("xlf", random_xliff2),
}


@pytest.mark.parametrize("kind", _RANDOM)
@pytest.mark.parametrize("seed", range(8))
def test_random_documents_convert_as_the_python_road(tmp_path: Path, kind: str, seed: int) -> None:
    suffix, make = _RANDOM[kind]
    source = tmp_path / f"in.{suffix}"
    source.write_text(make(seed), encoding="utf-8")
    _assert_roads_agree(source, "tmx" if suffix == "tmx" else "xliff")


def _bench_files(folder: Path, units: int) -> tuple[Path, Path]:
    bench = Path(__file__).resolve().parents[2] / "bench" / "bench_interchange_complex.py"
    spec = importlib.util.spec_from_file_location("bench_interchange_complex", bench)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.generate(folder, units)  # type: ignore[no-any-return]


def test_mixed_bench_files_convert_as_the_python_road(tmp_path: Path) -> None:
    # Over two batches: a quarter of the units have placeholders, codes, notes or props.
    tmx, xliff = _bench_files(tmp_path, 600)
    _assert_roads_agree(tmx, "tmx")
    _assert_roads_agree(xliff, "xliff")


def _native_cases() -> list[Any]:
    """Conversions of single-target files the native road must take: every TMX read
    into both formats, XLIFF into TMX (the one XLIFF <file> written holds no other)."""
    cases = []
    for path in _corpus():
        fmt = _SUFFIXES[path.suffix.lower()]
        for out_fmt, read in _conversions(fmt):
            if fmt == "xliff" and out_fmt == "xliff":
                continue
            cases.append(pytest.param(path, out_fmt, read, id=f"{path.name}-{out_fmt}-{read}"))
    return cases


def _single_target(path: Path, fmt: str) -> bool:
    read = parse.xliff if fmt == "xliff" else parse.tmx
    document = read(str(path), progress=False)
    # An XLIFF file without a target language leaves its units' translations without one.
    return len(document.target_locales) == 1 and (
        fmt == "tmx" or document.target_locale is not None
    )


@pytest.mark.parametrize(("path", "out_fmt", "read"), _native_cases())
def test_single_target_corpus_converts_natively(
    tmp_path: Path, path: Path, out_fmt: str, read: tuple[Any, ...]
) -> None:
    fmt = _SUFFIXES[path.suffix.lower()]
    source = tmp_path / f"in{path.suffix}"
    source.write_bytes(path.read_bytes())
    if not _single_target(source, fmt):
        pytest.skip(
            "several target locales, or translations without one: the Python road takes them"
        )
    assert _native_road(source, fmt, out_fmt, read) is not None


@pytest.mark.parametrize(("fmt", "out_fmt"), [("tmx", "xliff"), ("tmx", "tmx"), ("xliff", "tmx")])
def test_mixed_bench_files_convert_natively(tmp_path: Path, fmt: str, out_fmt: str) -> None:
    tmx, xliff = _bench_files(tmp_path, 600)
    source = tmx if fmt == "tmx" else xliff
    assert _native_road(source, fmt, out_fmt, (None, None, "full")) is not None


_STAMPED_BODIES = {
    "plain": _tu("A", [("de", "B")]),
    "complex": _tu("A", [("de", "B")])
    + '<tu tuid="n"><note>x</note><tuv xml:lang="en"><seg>C</seg></tuv></tu>',
}


@pytest.mark.parametrize("body", _STAMPED_BODIES.values(), ids=_STAMPED_BODIES.keys())
def test_header_time_stamp_is_the_python_roads(tmp_path: Path, body: str) -> None:
    # The streamed TMX document the Python writers take has no time stamp.
    source = tmp_path / "in.tmx"
    source.write_text(_HEADER.format(src="en", extra=' creationdate="20200101T000000Z"', body=body))
    for out_fmt in ("tmx", "xliff"):
        native = _native_road(source, "tmx", out_fmt, (None, None, "full"))
        assert native is not None
        assert native == _python_road(source, "tmx", out_fmt, (None, None, "full"))


# The last body holds a prop type the native decoder leaves to the Python parse, so
# the export falls back to the Python writer.
_STAMPED_EXPORT_BODIES = {
    **_STAMPED_BODIES,
    "declined": _tu("A", [("de", "B")])
    + '<tu tuid="h"><prop type="größe">x</prop><tuv xml:lang="en"><seg>C</seg></tuv></tu>',
}


@pytest.mark.parametrize("body", _STAMPED_EXPORT_BODIES.values(), ids=_STAMPED_EXPORT_BODIES.keys())
def test_a_streamed_documents_export_keeps_the_header_time_stamp(tmp_path: Path, body: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(_HEADER.format(src="en", extra=' creationdate="20200101T000000Z"', body=body))
    out = tmp_path / "out.tmx"
    stream.tmx(str(source)).export.tmx(str(out))
    assert parse.tmx(str(out), progress=False).export_timestamp == "20200101T000000Z"


# Units the native road decodes, then a unit that breaks the file: both roads hand out
# the units before it and stop with the reader's error.
_DECODED_THEN_BROKEN = {
    "first-batch": _HEADER.format(
        src="en",
        extra="",
        body='<tu tuid="c"><note>n</note><tuv xml:lang="en"><seg>s</seg></tuv>'
        '<tuv xml:lang="de"><seg>t</seg></tuv></tu>'
        '<tu tuid="d"><tuv xml:lang="en"><seg>x</tuv></tu>',
    ),
    "later-batch": _HEADER.format(
        src="en",
        extra=' tgtlang="de"',
        body="".join(_tu("A", [("de", "B")], f' tuid="n{n}"') for n in range(300))
        + '<tu tuid="c"><note>n</note><tuv xml:lang="en"><seg>s</seg></tuv></tu>'
        '<tu tuid="d"><tuv xml:lang="en"><seg>x</tuv></tu>',
    ),
}


@pytest.mark.parametrize("text", _DECODED_THEN_BROKEN.values(), ids=_DECODED_THEN_BROKEN.keys())
@pytest.mark.parametrize("out_fmt", ["tmx", "xliff"])
def test_a_read_error_after_decoded_units_is_raised_natively(
    tmp_path: Path, text: str, out_fmt: str
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(text, encoding="utf-8")
    native = _native_road(source, "tmx", out_fmt, (None, None, "full"))
    assert native is not None and isinstance(native[0], type)
    assert native == _python_road(source, "tmx", out_fmt, (None, None, "full"))
