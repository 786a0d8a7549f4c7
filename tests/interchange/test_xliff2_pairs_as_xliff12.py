"""XLIFF 2 paired codes written as XLIFF 1.2: an ``sc`` whose ``ec`` names it by
``startRef`` and a ``pc`` come out as a ``bx``/``ex`` pair joined by ``rid``, a lone
``sc`` as a ``bx`` joined to nothing; every road reads back the same units, codes and
pairing, and the native and Python writers write the same bytes."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import movra
from movra.data.structure import CodePart
from movra.exporters.xliff import export_xliff
from tests.schema_checks import assert_valid_xliff

X2 = "urn:oasis:names:tc:xliff:document:2.0"

# (unit content, what the source's codes must read back as: element, pair number or None)
CASES = {
    "sc and ec": (
        '<segment><source>A <sc id="1"/>bold<ec startRef="1"/> word</source>'
        '<target>Ein <sc id="1"/>fettes<ec startRef="1"/> Wort</target></segment>',
        [("bx", 0), ("ex", 0)],
    ),
    "pc": (
        '<segment><source>A <pc id="2">bold</pc> word</source>'
        '<target>Ein <pc id="2">fettes</pc> Wort</target></segment>',
        [("bx", 0), ("ex", 0)],
    ),
    "two sc and ec pairs": (
        '<segment><source><sc id="1"/>a<sc id="2"/>b<ec startRef="1"/>c<ec startRef="2"/>'
        "</source></segment>",
        [("bx", 0), ("bx", 1), ("ex", 0), ("ex", 1)],
    ),
    "lone sc": (
        '<segment><source>A <sc id="3" isolated="yes"/>open</source></segment>',
        [("bx", None)],
    ),
}


def _xliff2(unit: str) -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff xmlns="{X2}" version="2.0" srcLang="en" trgLang="de"><file id="f">'
        f'<unit id="u">{unit}</unit></file></xliff>\n'
    )


def _codes(parts: list[Any], tag_map: dict[str, Any]) -> list[tuple[Any, ...]]:
    """Each code in order: its id, type and the number of the whole pair it closes or opens."""
    ties = [tag_map[part.ref] for part in parts if isinstance(part, CodePart)]
    kinds: dict[str, set[str]] = {}
    for tie in ties:
        if tie.pair_id is not None:
            kinds.setdefault(tie.pair_id, set()).add(tie.type.value.rpartition(".")[2])
    whole = [pair for pair, seen in kinds.items() if {"open", "close"} <= seen]
    return [
        (tie.id, tie.type, whole.index(tie.pair_id) if tie.pair_id in whole else None)
        for tie in ties
    ]


def _fields(document: movra.types.BaseStructure) -> list[tuple[Any, ...]]:
    return [
        (
            unit.source,
            unit.target,
            unit.status,
            _codes(unit.tags.source_parts, unit.tags.source_tag_map),
            _codes(unit.tags.target_parts, unit.tags.target_tag_map),
        )
        for unit in document.data.values()
    ]


_Write = Callable[[Path, Path], None]

_ROADS: dict[str, _Write] = {
    "parse + write": lambda src, out: export_xliff(movra.parse.xliff(src), out),
    "stream + write": lambda src, out: movra.write.xliff(movra.stream.xliff(src), out),
    "parse + write async": lambda src, out: asyncio.run(
        movra.parse.write.async_.xliff(movra.parse.xliff(src), out)
    ),
    "parse + native writer": lambda src, out: movra.parse.xliff(src).export.xliff(out),
    "stream + native writer": lambda src, out: movra.stream.xliff(src).export.xliff(out),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_pairs_read_back_paired_on_every_road(tmp_path: Path, case: str) -> None:
    unit, expected = CASES[case]
    source = tmp_path / "in.xlf"
    source.write_text(_xliff2(unit), encoding="utf-8")
    read = _fields(movra.parse.xliff(source))
    written: dict[str, bytes] = {}
    for road, write in _ROADS.items():
        out = tmp_path / f"{len(written)}.xlf"
        write(source, out)
        assert_valid_xliff(out)
        back = movra.parse.xliff(out)
        assert _fields(back) == read, road
        (unit_back,) = back.data.values()
        tags = unit_back.tags
        names = [
            (tags.source_tag_map[p.ref].original_name, pair)
            for p, (_id, _type, pair) in zip(
                [p for p in tags.source_parts if isinstance(p, CodePart)],
                _codes(tags.source_parts, tags.source_tag_map),
                strict=True,
            )
        ]
        assert names == expected, road
        written[road] = out.read_bytes()
    assert len(set(written.values())) == 1, sorted(written)
