"""TMX usage counts past 64 bits: read with placeholder projection, and written back."""

from __future__ import annotations

from pathlib import Path

import pytest

import movra.parse
import movra.parse.write
from movra import placeholders
from movra.data.structure import Data, Meta, TargetData
from movra.parsers.tmx.extraction import TmxExtractor
from tests.tmx._files import tu, write_tmx

COUNTS = [
    pytest.param(2**63, id="just-past-63-bits"),
    pytest.param(12345678901234567890, id="past-63-bits"),
    pytest.param(10**30, id="past-64-bits"),
]


def _file(directory: Path, count: int) -> str:
    attrs = f' usagecount="{count}"'
    return write_tmx(
        directory,
        tu(
            "tagged",
            ("en-US", 'Hello <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1">&lt;/b&gt;</ept>'),
            ("de", 'Hallo <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1">&lt;/b&gt;</ept>'),
            attrs=attrs,
        )
        + tu("plain", ("en-US", "Plain %d"), ("de", "Schlicht %d"), attrs=attrs),
    )


def _read_paths(path: str) -> dict[str, dict[str, Data]]:
    """The units of every reading path, projected with the defaults."""
    units = {
        f"whole-file progress={progress}": dict(
            movra.parse.tmx(path, "en-US", "de", progress=progress).data
        )
        for progress in (True, False)
    }
    for complex_units in ("native", "python"):
        extractor = TmxExtractor(path, "en-US", "de", complex_units=complex_units)
        units[f"complex_units={complex_units}"] = dict(extractor.extract())
    return units


@pytest.mark.parametrize("count", COUNTS)
def test_projected_read_keeps_the_count_on_every_path(tmp_path, count):
    path = _file(tmp_path, count)
    raw = movra.parse.tmx(
        path, "en-US", "de", runtime_placeholders=False, inline_placeholders=False
    )
    assert [unit.meta.usage_count for unit in raw.data.values()] == [count, count]
    paths = _read_paths(path)
    first = next(iter(paths.values()))
    assert all(units == first for units in paths.values())
    assert {unit_id: unit.meta for unit_id, unit in first.items()} == {
        unit_id: unit.meta for unit_id, unit in raw.data.items()
    }
    # Projected indeed: the placeholders became inline codes.
    assert all(unit.source != raw.data[unit_id].source for unit_id, unit in first.items())


def _written(directory: Path, count: int, output: str, surface: str, flags, resolve) -> str:
    document = movra.parse.tmx(_file(directory, count), "en-US", "de", **flags)
    out = directory / f"out.{output}"
    if surface == "write":
        getattr(movra.parse.write, output)(document, out, resolve_placeholders=resolve)
    else:
        getattr(document.export, output)(out, resolve_placeholders=resolve)
    return out.read_text(encoding="utf-8")


@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("output", ["tmx", "xliff"])
@pytest.mark.parametrize(
    "flags",
    [{}, {"runtime_placeholders": False, "inline_placeholders": False}],
    ids=["projected", "raw"],
)
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
@pytest.mark.parametrize("surface", ["write", "export"])
def test_written_as_a_narrow_count_is(tmp_path, count, output, flags, resolve, surface):
    (tmp_path / "wide").mkdir()
    (tmp_path / "narrow").mkdir()
    wide = _written(tmp_path / "wide", count, output, surface, flags, resolve)
    narrow = _written(tmp_path / "narrow", 7, output, surface, flags, resolve)
    # XLIFF carries the count (and its text as read) as prop text.
    assert wide.replace(f'"{count}"', '"7"').replace(f">{count}<", ">7<") == narrow
    if output == "tmx":
        assert wide.count(f'usagecount="{count}"') == 2
        back = movra.parse.tmx(str(tmp_path / "wide" / "out.tmx"), "en-US", "de")
        assert [unit.meta.usage_count for unit in back.data.values()] == [count, count]


UNIT_CALLS = [
    pytest.param(placeholders.project_data, id="project"),
    pytest.param(placeholders.resolve_data, id="resolve"),
    pytest.param(placeholders.literalize_data, id="literalize"),
]


@pytest.mark.parametrize("call", UNIT_CALLS)
def test_engine_unit_calls_keep_wide_counts(call):
    wide = 2**70
    unit = Data(
        source="%d files",
        meta=Meta(usage_count=wide, created="c"),
        targets={
            "de": TargetData(text="%d Dateien", meta=Meta(usage_count=-wide)),
            "fr": TargetData(text="%d fichiers", meta=Meta(usage_count=3)),
        },
    )
    narrow = Data(
        source="%d files",
        meta=Meta(created="c"),
        targets={
            "de": TargetData(text="%d Dateien"),
            "fr": TargetData(text="%d fichiers", meta=Meta(usage_count=3)),
        },
    )
    result = call(unit)
    expected = call(narrow)
    assert result.meta == Meta(usage_count=wide, created="c")
    assert result.targets["de"].meta == Meta(usage_count=-wide)
    result.meta.usage_count = None
    result.targets["de"].meta.usage_count = None
    assert result == expected
    # The caller's unit is left as it was.
    assert unit.meta.usage_count == wide
    assert unit.targets["de"].meta.usage_count == -wide


@pytest.mark.parametrize("call", UNIT_CALLS)
def test_engine_unit_calls_still_refuse_other_wide_numbers(call):
    with pytest.raises(OverflowError):
        call(Data(source="%d", meta=Meta(usage_count=2**70, max_length=2**70)))
