"""TMX props with a meaning of their own and the header as written, through every TMX road.

A domain, a context key and a status prop whose value names no status are read into
their fields and written back as props; the header's source language and creation
date are written as read. Both writers write the same bytes, every output is valid
against the TMX 1.4 DTD and reads back as the source read.
"""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.exporters.tmx import export_tmx
from movra.parsers.interchange import try_native_base_export
from tests.schema_checks import assert_valid_tmx


def tmx(tu_props: str, header: str = 'srclang="en"') -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header creationtool="t" '
        f'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" {header} '
        'datatype="plaintext"/><body><tu tuid="a">'
        f'{tu_props}<tuv xml:lang="en"><seg>S</seg></tuv><tuv xml:lang="fr"><seg>T</seg></tuv>'
        "</tu></body></tmx>"
    )


PROPS = {
    "domain": ('<prop type="x-domain">Medical</prop>', [("x-domain", "Medical")]),
    "domain, another case": ('<prop type="x-Domain">Legal</prop>', [("x-Domain", "Legal")]),
    "two domains": (
        '<prop type="x-domain">Medical</prop><prop type="x-Domain">Legal</prop>',
        [("x-domain", "Medical"), ("x-Domain", "Legal")],
    ),
    "empty domain": ('<prop type="x-domain"></prop>', [("x-domain", None)]),
    "context": ('<prop type="x-context">menu</prop>', [("x-context", "menu")]),
    "key": ('<prop type="x-key">k</prop><note>n</note>', [("x-context", "k")]),
    "status naming none": ('<prop type="x-status">weird</prop>', [("x-status", "weird")]),
    "status beside one": (
        '<prop type="x-status">final</prop><prop type="x-review-status">odd</prop>',
        [("x-status", "approved"), ("x-review-status", "odd")],
    ),
    "all with others": (
        '<prop type="x-project">P</prop><prop type="x-context">c</prop>'
        '<prop type="x-domain">d</prop><prop type="x-other">O</prop>',
        [("x-project", "P"), ("x-context", "c"), ("x-domain", "d"), ("x-other", "O")],
    ),
}


def _units(document) -> dict[str, str]:
    return {key: repr(unit) for key, unit in dict(document.data).items()}


def _read(path: Path):
    return movra.parse.tmx(str(path), progress=False)


def _roads(source: Path, out: Path) -> dict[str, Path]:
    """Every TMX writing road of ``source``: output path by road."""
    paths = {}

    def road(name: str) -> Path:
        paths[name] = out / f"{name}.tmx"
        return paths[name]

    export_tmx(_read(source), road("python"))
    assert try_native_base_export(_read(source), road("native"), "tmx") is not None, "declined"
    movra.parse.write.tmx(_read(source), str(road("write")))
    asyncio.run(movra.parse.write.async_.tmx(_read(source), str(road("async"))))
    movra.stream.tmx(str(source)).export.tmx(str(road("streamed")))
    movra.convert.tmx_to_tmx(str(source), str(road("convert")))
    return paths


@pytest.mark.parametrize(("props", "written"), PROPS.values(), ids=PROPS.keys())
def test_props_of_their_own_are_written_back(
    tmp_path: Path, props: str, written: list[tuple[str, str | None]]
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(tmx(props), encoding="utf-8")
    read = _units(_read(source))
    paths = _roads(source, tmp_path)
    for road, path in paths.items():
        assert_valid_tmx(path)
        (tu,) = etree.parse(str(path)).iter("tu")
        assert [(p.get("type"), p.text) for p in tu.findall("prop")] == written, road
        assert _units(_read(path)) == read, road
        assert _units(movra.parse.tmx(str(path))) == read, road
    assert paths["native"].read_bytes() == paths["python"].read_bytes()


@pytest.mark.parametrize(
    "header",
    [
        'srclang="EN-US" creationdate="20020523T091200Z"',
        'srclang="en-us" creationdate=""',
        'srclang="*all*"',
    ],
)
def test_header_source_language_and_date_are_written_as_read(tmp_path: Path, header: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(tmx("", header), encoding="utf-8")
    expected = etree.parse(str(source)).find("header").attrib
    paths = _roads(source, tmp_path)
    for road, path in paths.items():
        assert_valid_tmx(path)
        written = etree.parse(str(path)).find("header").attrib
        for name in ("srclang", "creationdate"):
            assert written.get(name) == expected.get(name), (road, name)
    assert paths["native"].read_bytes() == paths["python"].read_bytes()


def test_a_changed_source_locale_and_time_stamp_are_written(tmp_path: Path) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(tmx("", 'srclang="EN-US" creationdate="20020523T091200Z"'), "utf-8")
    document = _read(source)
    document.source_locale = "de"
    document.export_timestamp = "20260101T000000Z"
    out = tmp_path / "out.tmx"
    movra.parse.write.tmx(document, str(out))
    header = etree.parse(str(out)).find("header")
    assert (header.get("srclang"), header.get("creationdate")) == ("de", "20260101T000000Z")
