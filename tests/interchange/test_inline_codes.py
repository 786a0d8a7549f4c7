"""Inline codes through every TMX and XLIFF entry and both writers.

Each case reads a small file, writes it as XLIFF 1.2 and as TMX 1.4, validates what was
written against the published schemas and reads it back: the codes keep their ids on
both sides, their content and their types.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra import parse, quick_parse, stream
from movra.data.structure import BaseStructure, CodePart
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
NS = {"x": XLIFF_NS}

# A target that reorders the source's codes: pairing by position would mix them up.
XLIFF_UNIT = (
    '<trans-unit id="u1">'
    '<source>A <g id="1" ctype="bold">b</g> <bpt id="2" ctype="italic">&lt;i&gt;</bpt>c'
    '<ept id="2">&lt;/i&gt;</ept> <x id="3" ctype="image"/> <ph id="4">&lt;br/&gt;</ph> '
    '<bx id="5" rid="9"/>d<ex id="6" rid="9"/></source>'
    '<target><ph id="4">&lt;br/&gt;</ph> <x id="3" ctype="image"/> <bx id="5" rid="9"/>D'
    '<ex id="6" rid="9"/> <g id="1" ctype="bold">B</g> <bpt id="2" ctype="italic">&lt;i&gt;'
    '</bpt>C<ept id="2">&lt;/i&gt;</ept> A</target></trans-unit>'
)


def xliff_file(directory: Path, units: str = XLIFF_UNIT, name: str = "in.xlf") -> str:
    path = directory / name
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>'
        f'<xliff version="1.2" xmlns="{XLIFF_NS}">'
        '<file original="f" datatype="plaintext" source-language="en" target-language="fr">'
        f"<body>{units}</body></file></xliff>",
        encoding="utf-8",
    )
    return str(path)


TMX_UNIT = (
    '<tu tuid="u1"><tuv xml:lang="en"><seg>A <bpt i="1" x="1" type="bold">&lt;b&gt;</bpt>b'
    '<ept i="1">&lt;/b&gt;</ept> <ph x="2" type="x-var">{0}</ph> <it pos="begin" x="3">'
    "&lt;a&gt;</it>c</seg></tuv>"
    '<tuv xml:lang="fr"><seg><ph x="2" type="x-var">{0}</ph> <it pos="begin" x="3">&lt;a&gt;'
    '</it>C <bpt i="1" x="1" type="bold">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept> A</seg>'
    "</tuv></tu>"
    # A target made only of codes.
    '<tu tuid="u2"><tuv xml:lang="en"><seg>x<ph x="1">&lt;br/&gt;</ph></seg></tuv>'
    '<tuv xml:lang="fr"><seg><ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>'
)


def tmx_file(directory: Path, units: str = TMX_UNIT, name: str = "in.tmx") -> str:
    path = directory / name
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4">'
        '<header srclang="en" creationtool="t" creationtoolversion="1" segtype="sentence" '
        'o-tmf="t" adminlang="en" datatype="plaintext"/>'
        f"<body>{units}</body></tmx>",
        encoding="utf-8",
    )
    return str(path)


def _async_read(read: Callable[..., Any]) -> Callable[[str], Any]:
    async def gather(path: str) -> dict[str, Any]:
        return {key: unit async for key, unit in read(path)}

    def document(path: str) -> BaseStructure:
        data = asyncio.run(gather(path))
        locales = {locale for unit in data.values() for locale in unit.targets}
        target = "fr" if any(unit.target is not None for unit in data.values()) else None
        return BaseStructure(
            source_locale="en", target_locale=target, target_locales=tuple(locales), data=data
        )

    return document


XLIFF_READS = {
    "parse": parse.xliff,
    "parse-native": lambda path: parse.xliff(path, progress=False),
    "stream": stream.xliff,
    "parse-async": _async_read(parse.async_.xliff),
}
TMX_READS = {
    "parse": parse.tmx,
    "parse-native": lambda path: parse.tmx(path, progress=False),
    "stream": stream.tmx,
    "parse-async": _async_read(parse.async_.tmx),
}


def write_xliff(document: Any, path: Path) -> None:
    document.export.xliff(str(path))


def write_tmx(document: Any, path: Path) -> None:
    parse.write.tmx(document, str(path))


def codes_in(element: Any) -> list[tuple[str, dict[str, str], str]]:
    """(local name, attributes, text) of each inline element, in document order."""
    found = []
    for child in element.iter():
        if child is element or not isinstance(child.tag, str):
            continue
        found.append((etree.QName(child).localname, dict(child.attrib), child.text or ""))
    return found


def xliff_segments(path: Path) -> list[list[tuple[str, dict[str, str], str]]]:
    tree = etree.parse(str(path))
    return [codes_in(e) for e in tree.iterfind(".//x:source", NS)] + [
        codes_in(e) for e in tree.iterfind(".//x:target", NS)
    ]


def tmx_segments(path: Path) -> list[list[tuple[str, dict[str, str], str]]]:
    return [codes_in(seg) for seg in etree.parse(str(path)).iterfind(".//seg")]


def unit_codes(document: Any) -> dict[str, tuple[list[str], list[str]]]:
    """Per unit: the ids of the source codes and of the target codes, in reading order."""
    out = {}
    items = document.data.items() if hasattr(document, "data") else iter(document.items)
    for key, unit in items:
        tags = unit.tags
        source_ids = [
            tags.source_tag_map[p.ref].id for p in tags.source_parts if isinstance(p, CodePart)
        ]
        target_map, target_parts = tags.target_tag_map, tags.target_parts
        if not target_parts and unit.targets:
            target = next(iter(unit.targets.values()))
            target_map, target_parts = target.tags.tag_map, target.tags.parts
        target_ids = [target_map[p.ref].id for p in target_parts if isinstance(p, CodePart)]
        out[key] = (source_ids, target_ids)
    return out


XLIFF_IDS = {
    "u1": (["1", "1", "2", "2", "3", "4", "5", "6"], ["4", "3", "5", "6", "1", "1", "2", "2"])
}


@pytest.mark.parametrize("read", XLIFF_READS.values(), ids=XLIFF_READS.keys())
def test_xliff_codes_through_both_writers(tmp_path: Path, read: Callable[[str], Any]) -> None:
    source = xliff_file(tmp_path)
    assert unit_codes(parse.xliff(source, include_tags=True)) == XLIFF_IDS

    write_xliff(read(source), tmp_path / "out.xlf")
    assert_valid_xliff(tmp_path / "out.xlf")
    # Written back as read: every element, attribute and content.
    assert xliff_segments(tmp_path / "out.xlf") == xliff_segments(Path(source))
    assert unit_codes(parse.xliff(str(tmp_path / "out.xlf"), include_tags=True)) == XLIFF_IDS

    write_tmx(read(source), tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    source_seg = tmx_segments(tmp_path / "out.tmx")[0]
    assert source_seg == [
        ("bpt", {"i": "1", "x": "1", "type": "bold"}, ""),
        ("ept", {"i": "1"}, ""),
        ("bpt", {"i": "2", "x": "2", "type": "italic"}, "<i>"),
        ("ept", {"i": "2"}, "</i>"),
        ("ph", {"x": "3", "type": "image"}, ""),
        ("ph", {"x": "4"}, "<br/>"),
        ("bpt", {"i": "5", "x": "5"}, ""),
        ("ept", {"i": "5"}, ""),
    ]
    back = parse.tmx(str(tmp_path / "out.tmx"), include_tags=True)
    # TMX has no id on an ept, but the tuv's prop names the ex it was: its own id is back.
    assert unit_codes(back) == XLIFF_IDS


@pytest.mark.parametrize("read", TMX_READS.values(), ids=TMX_READS.keys())
def test_tmx_codes_through_both_writers(tmp_path: Path, read: Callable[[str], Any]) -> None:
    source = tmx_file(tmp_path)
    document = read(source)
    write_tmx(document, tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    assert tmx_segments(tmp_path / "out.tmx") == tmx_segments(Path(source))

    write_xliff(read(source), tmp_path / "out.xlf")
    assert_valid_xliff(tmp_path / "out.xlf")
    assert xliff_segments(tmp_path / "out.xlf")[0] == [
        ("bpt", {"id": "1", "rid": "1", "ctype": "bold"}, "<b>"),
        ("ept", {"id": "1", "rid": "1"}, "</b>"),
        ("ph", {"id": "2", "ctype": "x-var"}, "{0}"),
        ("it", {"id": "3", "pos": "open"}, "<a>"),
    ]
    back = parse.xliff(str(tmp_path / "out.xlf"), include_tags=True)
    assert unit_codes(back)["u1"] == (["1", "1", "2", "3"], ["2", "3", "1", "1"])


@pytest.mark.parametrize("read", TMX_READS.values(), ids=TMX_READS.keys())
def test_target_of_codes_alone_is_read_and_written(
    tmp_path: Path, read: Callable[[str], Any]
) -> None:
    document = read(tmx_file(tmp_path))
    items = dict(document.data.items() if hasattr(document, "data") else document.items)
    assert items["u2"].targets["fr"].text is not None
    write_xliff(read(str(tmp_path / "in.tmx")), tmp_path / "out.xlf")
    assert xliff_segments(tmp_path / "out.xlf")[-1] == [("ph", {"id": "1"}, "<br/>")]


@pytest.mark.parametrize("target", [None, "fr"])
def test_segment_of_codes_alone_has_empty_text(target: str | None) -> None:
    from movra.parsers.tmx.extraction import TmxExtractor
    from tests.tmx._files import tree

    extractor = TmxExtractor("unused.tmx", "en", target, None, False)
    _, unit = extractor.extract_element(
        tree(
            '<tu><tuv xml:lang="en"><seg>x</seg></tuv>'
            '<tuv xml:lang="fr"><seg><ph x="1">&lt;br/&gt;</ph></seg></tuv></tu>'
        )
    )
    if target is None:
        assert unit.targets["fr"].text == ""
        assert [type(p) for p in unit.targets["fr"].tags.parts] == [CodePart]
    else:
        assert unit.target == ""
        assert [type(p) for p in unit.tags.target_parts] == [CodePart]
    # An empty segment is still no text.
    _, empty = extractor.extract_element(
        tree('<tu><tuv xml:lang="en"><seg>x</seg></tuv><tuv xml:lang="fr"><seg/></tuv></tu>')
    )
    assert (empty.target if target else empty.targets["fr"].text) is None


@pytest.mark.parametrize(
    ("convert", "name"),
    [(quick_parse.tmx_to_xliff, "out.xlf"), (quick_parse.tmx_to_tmx, "out.tmx")],
    ids=["tmx-to-xliff", "tmx-to-tmx"],
)
def test_conversions_keep_codes(tmp_path: Path, convert: Callable[..., Any], name: str) -> None:
    target = tmp_path / name
    convert(tmx_file(tmp_path), str(target))
    if name.endswith(".xlf"):
        assert_valid_xliff(target)
        assert ("ph", {"id": "1"}, "<br/>") in xliff_segments(target)[-1]
    else:
        assert_valid_tmx(target)
        assert tmx_segments(target) == tmx_segments(tmp_path / "in.tmx")


def test_foreign_attributes_never_reach_tmx(tmp_path: Path) -> None:
    # An XLIFF 2 code with a namespaced attribute, and XLIFF-only attributes.
    unit = (
        '<unit id="u"><segment><source>a<ph id="1" fs:fs="b" disp="x"/>'
        '<pc id="2" type="fmt" subType="xlf:b">b</pc></source></segment></unit>'
    )
    path = tmp_path / "in.xlf"
    path.write_text(
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" '
        f'xmlns:fs="urn:oasis:names:tc:xliff:fs:2.0"><file id="f">{unit}</file></xliff>',
        encoding="utf-8",
    )
    write_tmx(parse.xliff(str(path)), tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    assert tmx_segments(tmp_path / "out.tmx")[0] == [
        ("ph", {"x": "1"}, ""),
        ("bpt", {"i": "2", "x": "2", "type": "fmt"}, ""),
        ("ept", {"i": "2"}, ""),
    ]
    write_xliff(parse.xliff(str(path)), tmp_path / "out.xlf")
    assert_valid_xliff(tmp_path / "out.xlf")


@pytest.mark.parametrize("read", XLIFF_READS.values(), ids=XLIFF_READS.keys())
def test_xliff2_code_point_joins_the_text(tmp_path: Path, read: Callable[[str], Any]) -> None:
    path = tmp_path / "in.xlf"
    path.write_text(
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en">'
        '<file id="f"><unit id="u"><segment><source>a<cp hex="00E9"/>b<cp hex="0003"/>'
        "</source></segment></unit></file></xliff>",
        encoding="utf-8",
    )
    document = read(str(path))
    items = dict(document.data.items() if hasattr(document, "data") else document.items)
    (unit,) = items.values()
    assert unit.source == "a\u00e9b\x03"
    assert unit.tags is None or not unit.tags.source_tag_map
    # A character XML 1.0 cannot hold is refused by both writers.
    for write, name in ((write_xliff, "out.xlf"), (write_tmx, "out.tmx")):
        with pytest.raises(ValueError):
            write(read(str(path)), tmp_path / name)
        assert not (tmp_path / name).exists()


def test_public_xliff_to_tmx_and_back(tmp_path: Path) -> None:
    source = Path(__file__).parents[1] / "data" / "okapi" / "test1_es.xlf"
    document = parse.xliff(str(source), include_tags=True)
    write_tmx(parse.xliff(str(source)), tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    back = parse.tmx(str(tmp_path / "out.tmx"), include_tags=True)
    assert len(back.data) == len(document.data)
    for key, unit in document.data.items():
        again = back.data[key]
        assert again.source == unit.source
        written = again.targets.get("es") if again.targets else None
        # An empty target is an empty segment in TMX, which reads as no target.
        assert (written.text if written else again.target) == (unit.target or None)
    quick_parse.tmx_to_xliff(str(tmp_path / "out.tmx"), str(tmp_path / "out.xlf"))
    assert_valid_xliff(tmp_path / "out.xlf")


def test_text_parts_only_stay_text(tmp_path: Path) -> None:
    # Parts of plain text: no inline element in either output.
    document = parse.xliff(
        xliff_file(tmp_path, '<trans-unit id="t"><source>plain</source></trans-unit>')
    )
    write_tmx(document, tmp_path / "out.tmx")
    write_xliff(document, tmp_path / "out.xlf")
    assert tmx_segments(tmp_path / "out.tmx") == [[]]
    assert xliff_segments(tmp_path / "out.xlf") == [[]]


def test_xliff_markers_and_foreign_attributes_written_back(tmp_path: Path) -> None:
    unit = (
        '<trans-unit id="m" xmlns:okp="okapi-framework:xliff-extensions">'
        '<source>a <mrk mtype="protected">b</mrk> <ph id="1" okp:equiv="x">{0}</ph>'
        '<it id="2" pos="close">&lt;/a&gt;</it></source></trans-unit>'
    )
    source = xliff_file(tmp_path, unit)
    write_xliff(parse.xliff(source), tmp_path / "out.xlf")
    assert_valid_xliff(tmp_path / "out.xlf")
    assert xliff_segments(tmp_path / "out.xlf") == xliff_segments(Path(source))
    write_tmx(parse.xliff(source), tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    assert tmx_segments(tmp_path / "out.tmx") == [
        [
            # An id the reader made up for the mrk is no x.
            ("bpt", {"i": "c0"}, ""),
            ("ept", {"i": "c0"}, ""),
            ("ph", {"x": "1"}, "{0}"),
            ("it", {"pos": "end", "x": "2"}, "</a>"),
        ]
    ]


def tuv_codes(path: Path) -> dict[tuple[str, str], list[tuple[str, str | None, str]]]:
    """(unit id, language) to the (name, type, content) of each inline element of its segment."""
    lang = "{http://www.w3.org/XML/1998/namespace}lang"
    found = {}
    for number, tu in enumerate(etree.parse(str(path)).iterfind(".//tu")):
        for tuv in tu.iterfind("tuv"):
            codes = codes_in(tuv.find("seg"))
            key = (tu.get("tuid") or str(number), tuv.get(lang).lower())
            found[key] = [(name, attrs.get("type"), text) for name, attrs, text in codes]
    return found


@pytest.mark.parametrize("name", ["ImportTest2A.tmx", "ImportTest2B.tmx", "html_test.tmx"])
def test_public_tmx_codes_through_both_writers(tmp_path: Path, name: str) -> None:
    source = Path(__file__).parents[1] / "data" / "okapi" / name
    write_tmx(parse.tmx(str(source)), tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    assert tuv_codes(tmp_path / "out.tmx") == tuv_codes(source)
    write_xliff(parse.tmx(str(source)), tmp_path / "out.xlf")
    assert_valid_xliff(tmp_path / "out.xlf")


# TMX ends whose other end is in the other segment, or missing.
ORPHAN_TMX_UNITS = (
    '<tu tuid="o1"><tuv xml:lang="en"><seg>a<ept i="3">&lt;/b&gt;</ept></seg></tuv>'
    '<tuv xml:lang="fr"><seg><bpt i="3">&lt;b&gt;</bpt>A</seg></tuv></tu>'
    '<tu tuid="o2"><tuv xml:lang="en"><seg><bpt i="1">&lt;b&gt;</bpt>a<ept i="2">&lt;/i&gt;</ept>'
    '</seg></tuv><tuv xml:lang="fr"><seg><bpt i="1">&lt;b&gt;</bpt>A<ept i="1">&lt;/b&gt;</ept>'
    "</seg></tuv></tu>"
)


@pytest.mark.parametrize("read", TMX_READS.values(), ids=TMX_READS.keys())
def test_orphan_tmx_ends_carry_no_rid_in_xliff(tmp_path: Path, read: Callable[[str], Any]) -> None:
    source = tmx_file(tmp_path, ORPHAN_TMX_UNITS)
    write_xliff(read(source), tmp_path / "out.xlf")
    assert_valid_xliff(tmp_path / "out.xlf")
    o1_source, o2_source, o1_target, o2_target = xliff_segments(tmp_path / "out.xlf")
    assert o1_source == [("ept", {"id": "3"}, "</b>")]
    assert o1_target == [("bpt", {"id": "3"}, "<b>")]
    assert o2_source == [("bpt", {"id": "1"}, "<b>"), ("ept", {"id": "2"}, "</i>")]
    assert o2_target == [
        ("bpt", {"id": "1", "rid": "1"}, "<b>"),
        ("ept", {"id": "1", "rid": "1"}, "</b>"),
    ]


# TMX codes without x: the ids the reader gives them are not written as x.
TMX_WITHOUT_X = (
    '<tu tuid="n1"><tuv xml:lang="en"><seg>a<it pos="end">&lt;/b&gt;</it><ut>&lt;u&gt;</ut>'
    '<bpt i="2">&lt;i&gt;</bpt>b<ept i="2">&lt;/i&gt;</ept><ph type="x-t">{0}</ph>'
    '<hi type="x">c</hi></seg></tuv><tuv xml:lang="fr"><seg><ph type="x-t">{0}</ph>'
    '<bpt i="2">&lt;i&gt;</bpt>B<ept i="2">&lt;/i&gt;</ept><it pos="begin">&lt;b&gt;</it>A'
    "</seg></tuv></tu>"
)


@pytest.mark.parametrize("read", TMX_READS.values(), ids=TMX_READS.keys())
def test_tmx_codes_without_x_written_back_as_read(
    tmp_path: Path, read: Callable[[str], Any]
) -> None:
    source = tmx_file(tmp_path, TMX_WITHOUT_X)
    write_tmx(read(source), tmp_path / "out.tmx")
    assert_valid_tmx(tmp_path / "out.tmx")
    assert tmx_segments(tmp_path / "out.tmx") == tmx_segments(Path(source))


@pytest.mark.parametrize("assoc", [("preceding", "p"), ("following", "f"), ("both", "b")])
def test_placeholder_assoc_between_xliff_and_tmx(tmp_path: Path, assoc: tuple[str, str]) -> None:
    xliff_value, tmx_value = assoc
    unit = f'<trans-unit id="a"><source>a<ph id="1" assoc="{xliff_value}">{{0}}</ph></source></trans-unit>'
    write_tmx(parse.xliff(xliff_file(tmp_path, unit)), tmp_path / "out.tmx")
    assert tmx_segments(tmp_path / "out.tmx") == [[("ph", {"x": "1", "assoc": tmx_value}, "{0}")]]
    quick_parse.tmx_to_xliff(str(tmp_path / "out.tmx"), str(tmp_path / "back.xlf"))
    assert_valid_xliff(tmp_path / "back.xlf")
    assert xliff_segments(tmp_path / "back.xlf") == [
        [("ph", {"id": "1", "assoc": xliff_value}, "{0}")]
    ]
