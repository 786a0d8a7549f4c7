"""What a TMX file holds comes back out of every TMX writing road as it went in.

Each document is written by the Python writer, the native writer, the one-call
conversion and the streamed export; every file written must hold the header and the
units of the input, attribute for attribute and element for element (the layout
whitespace aside), and stay valid against tmx14.dtd.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

import movra
from movra import parse, stream
from movra._movra_native import export_base_interchange
from movra.exporters.tmx import export_tmx, export_tmx_async
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

_HEADER = (
    'creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en-US"'
    ' srclang="en-US" datatype="plaintext"'
)


def _tmx(body: str, header: str = f"<header {_HEADER}/>") -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">{header}<body>{body}</body></tmx>'


def _tu(attributes: str = 'tuid="t1"', inner: str = "", target: str = "B", lang: str = "de") -> str:
    return (
        f'<tu {attributes}>{inner}<tuv xml:lang="en-US"><seg>A</seg></tuv>'
        f'<tuv xml:lang="{lang}"><seg>{target}</seg></tuv></tu>'
    )


# Documents whose every attribute and element the writers write back; the third item
# says whether the native writer writes them itself (else it leaves them to Python).
_KEPT: dict[str, tuple[str, bool]] = {
    "tu-attributes": (
        _tmx(
            _tu(
                'tuid="t1" o-encoding="iso-8859-1" datatype="html" usagecount="100"'
                ' lastusagedate="20020523T091200Z" creationtool="tool" creationtoolversion="v10"'
                ' creationdate="20020523T091200Z" creationid="ys" changedate="20020524T091200Z"'
                ' segtype="block" changeid="zz" o-tmf="tm" srclang="en-US"'
            )
        ),
        True,
    ),
    "empty-dates-and-ids": (
        _tmx(_tu('tuid="t1" creationdate="" changeid="" usagecount="" lastusagedate=""')),
        True,
    ),
    "header-attributes": (
        _tmx(
            _tu(),
            f'<header {_HEADER} o-encoding="utf-8" creationid="ys" changedate="20020523T091200Z"'
            ' changeid="zz"/>',
        ),
        True,
    ),
    "header-ude": (
        _tmx(
            _tu(),
            f'<header {_HEADER}><ude name="MacRoman" base="Macintosh">'
            '<map unicode="#xF8FF" code="#xF0" ent="AppleLogo" subst="[Apple]"/>'
            '<map unicode="#x2022" code="#xA5"/></ude></header>',
        ),
        False,
    ),
    "header-note-and-prop-languages": (
        _tmx(
            _tu(),
            f'<header {_HEADER}><prop type="x-p" xml:lang="en-US" o-encoding="utf-8">Data</prop>'
            '<note xml:lang="fr">Une note</note></header>',
        ),
        False,
    ),
    "unit-note-languages": (
        _tmx(
            _tu(inner='<note xml:lang="en-US" o-encoding="utf-8">Tu note</note><note>plain</note>')
        ),
        True,
    ),
    "unit-prop-languages": (
        _tmx(_tu(inner='<prop type="x-p" xml:lang="en-US">v</prop>')),
        False,
    ),
    "tuv-notes-and-props": (
        _tmx(
            '<tu tuid="t1"><tuv xml:lang="en-US"><note xml:lang="en">src</note><seg>A</seg></tuv>'
            '<tuv xml:lang="de" creationid="c"><prop type="x-q" xml:lang="de">p</prop>'
            '<note xml:lang="de">tgt</note><seg>B</seg></tuv></tu>'
        ),
        False,
    ),
    "sub-in-codes": (
        _tmx(
            _tu(
                target='Click <ph x="3" type="image">&lt;IMG ALT="<sub>Start <hi type="b">here</hi>'
                '</sub>"&gt;</ph> <bpt i="1" x="1">&lt;a title="<sub type="x" datatype="html">'
                'T</sub>" &gt;</bpt>now<ept i="1">&lt;/a&gt;</ept> <it pos="begin" x="2">&lt;b '
                'c="<sub>s<!-- c -->t</sub>"&gt;</it>!'
            )
        ),
        True,
    ),
    "usage-count-past-64-bits": (_tmx(_tu('tuid="t1" usagecount="18446744073709551616"')), True),
    "usage-count-leading-zeros": (_tmx(_tu('tuid="t1" usagecount="0007"')), True),
    "usage-count-negative": (_tmx(_tu('tuid="t1" usagecount="-1"')), True),
    "usage-count-exponent": (_tmx(_tu('tuid="t1" usagecount="1e5"')), True),
    "usage-count-spaced": (_tmx(_tu('tuid="t1" usagecount=" 7 "')), True),
    "target-without-language": (_tmx(_tu(lang="")), True),
    "header-without-source-language": (
        _tmx(_tu(), _HEADER.replace('srclang="en-US"', 'srclang=""').join(("<header ", "/>"))),
        True,
    ),
    "header-source-all": (
        _tmx(_tu(), _HEADER.replace('srclang="en-US"', 'srclang="*all*"').join(("<header ", "/>"))),
        True,
    ),
}


def _python(source: Path, target: Path) -> None:
    export_tmx(parse.tmx(str(source), progress=False), target)


def _native(source: Path, target: Path) -> None:
    parse.tmx(str(source), progress=False).export.tmx(target)


def _python_parse(source: Path, target: Path) -> None:
    from movra.data.structure import BaseStructure
    from movra.parsers.tmx.extraction import TmxExtractor

    extractor = TmxExtractor(str(source), complex_units="python")
    data = dict(extractor.extract())
    document = BaseStructure(
        data=data,
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        extensions=dict(extractor.extensions),
    )
    export_tmx(document, target)


def _convert(source: Path, target: Path) -> None:
    movra.convert.tmx_to_tmx(str(source), str(target))


def _streamed(source: Path, target: Path) -> None:
    stream.tmx(str(source)).export.tmx(target)


def _asynchronous(source: Path, target: Path) -> None:
    asyncio.run(export_tmx_async(parse.tmx(str(source), progress=False), target))


def _through_movra(source: Path, target: Path) -> None:
    middle = target.with_suffix(".movra")
    movra.write.movra(parse.tmx(str(source), progress=False), middle)
    export_tmx(parse.movra(str(middle)), target)


_ROADS: dict[str, Callable[[Path, Path], None]] = {
    "python-writer": _python,
    "native-writer": _native,
    "python-parse": _python_parse,
    "convert": _convert,
    "streamed": _streamed,
    "through-native-format": _through_movra,
}


def _shape(element: Any) -> Any:
    """The element as a comparable value: name, attributes, text and children, the
    whitespace between elements aside."""
    children = [_shape(child) for child in element if isinstance(child.tag, str)]
    text = element.text or ""
    tails = [(child.tail or "") for child in element]
    if len(element) and not text.strip() and not any(t.strip() for t in tails):
        text, tails = "", []
    return (element.tag, dict(element.attrib), text, tails, children)


def _comparable(path: Path, *, timestamp: bool = True) -> Any:
    root = etree.parse(str(path)).getroot()
    header = root.find("header")
    attributes = dict(header.attrib)
    if not timestamp:
        attributes.pop("creationdate", None)
    return attributes, [_shape(c) for c in header], [_shape(tu) for tu in root.find("body")]


@pytest.mark.parametrize("road", _ROADS.values(), ids=_ROADS.keys())
@pytest.mark.parametrize("document", [d for d, _ in _KEPT.values()], ids=_KEPT.keys())
def test_tmx_comes_back_as_it_went_in(tmp_path: Path, document: str, road: Any) -> None:
    source, target = tmp_path / "in.tmx", tmp_path / "out.tmx"
    source.write_text(document, encoding="utf-8")
    road(source, target)
    assert_valid_tmx(target)
    assert _comparable(target) == _comparable(source)


@pytest.mark.parametrize(("document", "native"), _KEPT.values(), ids=_KEPT.keys())
def test_the_native_writer_writes_the_python_bytes(
    tmp_path: Path, document: str, native: bool
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(document, encoding="utf-8")
    _python(source, tmp_path / "python.tmx")
    count = export_base_interchange(
        parse.tmx(str(source), progress=False), str(tmp_path / "native.tmx"), "tmx"
    )
    # Declined only for what it does not write itself: ude elements and props with
    # attributes of their own.
    assert (count is not None) == native
    if count is not None:
        assert (tmp_path / "native.tmx").read_bytes() == (tmp_path / "python.tmx").read_bytes()


def test_asynchronous_roads_keep_the_data(tmp_path: Path) -> None:
    source, target = tmp_path / "in.tmx", tmp_path / "out.tmx"
    source.write_text(_KEPT["tu-attributes"][0], encoding="utf-8")
    _asynchronous(source, target)
    assert _comparable(target) == _comparable(source)


@pytest.mark.parametrize(
    "count",
    ["9223372036854775808", "18446744073709551616", "9" * 40],
    ids=["2^63", "2^64", "40-digits"],
)
def test_wide_usage_counts_convert_to_xliff_and_read_whole(tmp_path: Path, count: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(_tmx(_tu(f'tuid="t1" usagecount="{count}"')), encoding="utf-8")
    assert parse.tmx(str(source), progress=False).data["t1"].meta.usage_count == int(count)
    movra.convert.tmx_to_xliff(str(source), str(tmp_path / "out.xlf"))
    assert_valid_xliff(tmp_path / "out.xlf")
    middle = tmp_path / "doc.movra"
    movra.write.movra(parse.tmx(str(source), progress=False), middle)
    assert parse.movra(str(middle)).data["t1"].meta.usage_count == int(count)


# A target tuv with an empty language and one with none at all.
_NO_LANGUAGE = {
    "empty": _tmx(_tu(lang="")),
    "absent": _tmx(_tu(lang="").replace('<tuv xml:lang="">', "<tuv>")),
}


@pytest.mark.parametrize("document", _NO_LANGUAGE.values(), ids=_NO_LANGUAGE.keys())
def test_a_target_without_language_is_read_under_the_empty_locale(
    tmp_path: Path, document: str
) -> None:
    from movra.parsers.tmx.extraction import TmxExtractor

    source = tmp_path / "in.tmx"
    source.write_text(document, encoding="utf-8")
    document_read = parse.tmx(str(source), progress=False)
    unit = document_read.data["t1"]
    assert {k: t.text for k, t in unit.targets.items()} == {"": "B"}
    # It names no target locale of the document.
    assert "" not in document_read.target_locales
    (python_unit,) = dict(TmxExtractor(str(source), complex_units="python").extract()).values()
    assert {k: t.text for k, t in python_unit.targets.items()} == {"": "B"}


@pytest.mark.parametrize("road", _ROADS.values(), ids=_ROADS.keys())
def test_a_target_with_no_language_is_written_under_the_empty_one(
    tmp_path: Path, road: Any
) -> None:
    # tmx14.dtd requires xml:lang on a tuv: "" says, as its absence did, that none is known.
    source, target = tmp_path / "in.tmx", tmp_path / "out.tmx"
    source.write_text(_NO_LANGUAGE["absent"], encoding="utf-8")
    road(source, target)
    assert_valid_tmx(target)
    expected = tmp_path / "expected.tmx"
    expected.write_text(_NO_LANGUAGE["empty"], encoding="utf-8")
    assert _comparable(target) == _comparable(expected)


_XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"


def _xliff(units: str) -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{_XLIFF_NS}">'
        '<file original="f" source-language="en" target-language="fr" datatype="plaintext">'
        f"<body>{units}</body></file></xliff>"
    )


# XLIFF units whose attributes must come back after a trip through TMX.
_FLAGGED = {
    "all-flags": '<trans-unit id="1" translate="no" resname="btn.ok" restype="x-button"'
    ' xml:space="preserve"><source>OK  </source><target state="translated">OK  </target>'
    "</trans-unit>",
    "empty-resname": '<trans-unit id="2" resname=""><source>A</source>'
    '<target state="translated">B</target></trans-unit>',
    "translatable": '<trans-unit id="3" translate="yes" restype="string"><source>A</source>'
    '<target state="translated">B</target></trans-unit>',
    "segment-markers": '<trans-unit id="4"><source>Hello world. Bye</source><seg-source>'
    '<mrk mtype="seg" mid="0">Hello world.</mrk> <mrk mtype="seg" mid="1">Bye</mrk></seg-source>'
    '<target state="translated"><mrk mtype="seg" mid="0">Bonjour <ph id="p0">{0}</ph>le monde.</mrk>'
    ' <mrk mtype="seg" mid="1"><ph id="p1">{1}</ph>Salut</mrk></target></trans-unit>',
    "segment-markers-at-the-edges": '<trans-unit id="5"><source>A</source><seg-source>'
    '<mrk mtype="seg" mid="0">A</mrk></seg-source><target state="translated">'
    '<ph id="p0">a</ph><mrk mtype="seg" mid="0"><ph id="p1">b</ph></mrk><ph id="p2">c</ph>'
    "</target></trans-unit>",
}


def _via_document(source: Path, tmx: Path, back: Path) -> None:
    parse.xliff(str(source), progress=False).export.tmx(tmx)
    parse.tmx(str(tmx), progress=False).export.xliff(back)


def _via_python_writers(source: Path, tmx: Path, back: Path) -> None:
    from movra.exporters.xliff import export_xliff

    export_tmx(parse.xliff(str(source), progress=False), tmx)
    export_xliff(parse.tmx(str(tmx), progress=False), back)


def _via_conversions(source: Path, tmx: Path, back: Path) -> None:
    stream.xliff(str(source)).export.tmx(tmx)
    movra.convert.tmx_to_xliff(str(tmx), str(back))


_TRIPS = {
    "document": _via_document,
    "python-writers": _via_python_writers,
    "one-call": _via_conversions,
}


def _unit_attributes(path: Path) -> list[dict[str, str]]:
    root = etree.parse(str(path)).getroot()
    return [dict(unit.attrib) for unit in root.iter(f"{{{_XLIFF_NS}}}trans-unit")]


def _unit_children(path: Path) -> list[Any]:
    root = etree.parse(str(path)).getroot()
    return [
        [_shape(child) for child in unit if isinstance(child.tag, str)]
        for unit in root.iter(f"{{{_XLIFF_NS}}}trans-unit")
    ]


def _valid_trip(tmp_path: Path, unit: str, trip: Any) -> tuple[Path, Path, Path]:
    """The unit's XLIFF file, the TMX and the XLIFF the trip writes, both valid."""
    source, tmx, back = tmp_path / "in.xlf", tmp_path / "mid.tmx", tmp_path / "back.xlf"
    source.write_text(_xliff(unit), encoding="utf-8")
    trip(source, tmx, back)
    assert_valid_tmx(tmx)
    assert_valid_xliff(back)
    return source, tmx, back


@pytest.mark.parametrize("trip", _TRIPS.values(), ids=_TRIPS.keys())
@pytest.mark.parametrize("unit", _FLAGGED.values(), ids=_FLAGGED.keys())
def test_xliff_unit_attributes_come_back_through_tmx(tmp_path: Path, unit: str, trip: Any) -> None:
    source, tmx, back = _valid_trip(tmp_path, unit, trip)
    assert _unit_attributes(back) == _unit_attributes(source)
    assert _unit_children(back) == _unit_children(source)
    # TMX has no segment markers: the segments hold their content.
    assert not list(etree.parse(str(tmx)).iter("bpt", "ept"))
    (written,) = parse.xliff(str(back), progress=False).data.values()
    (read,) = parse.xliff(str(source), progress=False).data.values()
    assert (written.source, written.target) == (read.source, read.target)


# XLIFF units whose codes TMX holds as its own; the XLIFF written back must be valid.
_CODED = {
    "g-and-x": '<trans-unit id="1"><source>A <g id="1" ctype="bold">b</g> <x id="2"/></source>'
    '<target state="translated">X <g id="1" ctype="bold">y</g> <x id="2"/></target></trans-unit>',
    "g-in-a-segment": '<trans-unit id="1"><source>A b</source><seg-source>'
    '<mrk mtype="seg" mid="0">A <g id="1">b</g></mrk></seg-source><target state="translated">'
    '<mrk mtype="seg" mid="0">X <g id="1">y</g></mrk></target></trans-unit>',
    "g-in-two-segments": '<trans-unit id="1"><source>A. B</source><seg-source>'
    '<mrk mtype="seg" mid="0">A.</mrk> <mrk mtype="seg" mid="1"><g id="1">B</g></mrk></seg-source>'
    '<target state="translated"><mrk mtype="seg" mid="0"><g id="1">X.</g></mrk> '
    '<mrk mtype="seg" mid="1"><g id="2">Y<x id="3"/></g></mrk></target></trans-unit>',
}


def _target_segments(root: Any) -> list[tuple[str | None, str]]:
    return [
        (m.get("mid"), "".join(m.itertext()))
        for m in root.iter(f"{{{_XLIFF_NS}}}mrk")
        if m.getparent().tag == f"{{{_XLIFF_NS}}}target"
    ]


@pytest.mark.parametrize("trip", _TRIPS.values(), ids=_TRIPS.keys())
@pytest.mark.parametrize("unit", _CODED.values(), ids=_CODED.keys())
def test_xliff_codes_through_tmx_give_valid_xliff(tmp_path: Path, unit: str, trip: Any) -> None:
    source, tmx, back = _valid_trip(tmp_path, unit, trip)
    # The target's segment markers come back where they stood.
    assert _target_segments(etree.parse(str(back)).getroot()) == _target_segments(
        etree.fromstring(_xliff(unit).encode())
    )
    (written,) = parse.xliff(str(back), progress=False).data.values()
    (read,) = parse.xliff(str(source), progress=False).data.values()
    assert written.source == read.source


@pytest.mark.parametrize("trip", ["python", "native"])
def test_tmx_code_types_come_back_through_xliff(tmp_path: Path, trip: str) -> None:
    from movra.exporters.xliff import export_xliff

    source, xliff, back = tmp_path / "in.tmx", tmp_path / "mid.xlf", tmp_path / "back.tmx"
    source.write_text(
        _tmx(
            _tu(
                target='<bpt i="1" type="ulined">&lt;u&gt;</bpt>B<ept i="1">&lt;/u&gt;</ept>'
                ' <ph x="2" type="image">img</ph>'
            )
        ),
        encoding="utf-8",
    )
    if trip == "python":
        export_xliff(parse.tmx(str(source), progress=False), xliff)
        export_tmx(parse.xliff(str(xliff), progress=False), back)
    else:
        movra.convert.tmx_to_xliff(str(source), str(xliff))
        parse.xliff(str(xliff), progress=False).export.tmx(back)
    assert_valid_xliff(xliff)
    assert_valid_tmx(back)
    types = [code.get("type") for code in etree.parse(str(back)).iter("bpt", "ph")]
    assert types == ["ulined", "image"]


@pytest.mark.parametrize(
    "document", [_KEPT["sub-in-codes"][0], _KEPT["tu-attributes"][0]], ids=["sub", "attributes"]
)
def test_regeneration_with_the_unchanged_document_gives_the_source(
    tmp_path: Path, document: str
) -> None:
    from movra.exporters.regen import regen_tmx

    source, target = tmp_path / "in.tmx", tmp_path / "out.tmx"
    source.write_text(document, encoding="utf-8")
    regen_tmx(parse.tmx(str(source), progress=False), source, target)
    assert_valid_tmx(target)
    assert _comparable(target) == _comparable(source)


# Beside a target of a named locale, which alone names the document's target locale;
# a plain segment, then one with codes.
_NO_LANGUAGE_BESIDE = {
    "plain": _tu().replace("</tu>", "<tuv><seg>C</seg></tuv></tu>"),
    "codes": _tu(target='<ph x="1">p</ph>B').replace(
        "</tu>", '<tuv><seg><ph x="1">p</ph>C</seg></tuv></tu>'
    ),
}
_REFUSED_BY_XLIFF = {
    **_NO_LANGUAGE,
    **{
        f"beside-{name}": _tmx(_tu('tuid="t0"') + unit)
        for name, unit in _NO_LANGUAGE_BESIDE.items()
    },
}


@pytest.mark.parametrize("document", _REFUSED_BY_XLIFF.values(), ids=_REFUSED_BY_XLIFF.keys())
def test_a_target_without_language_is_refused_by_xliff_naming_its_unit(
    tmp_path: Path, document: str
) -> None:
    source, target = tmp_path / "in.tmx", tmp_path / "out.xlf"
    source.write_text(document, encoding="utf-8")
    # XLIFF has no place for it: the conversion fails before the file exists.
    with pytest.raises(ValueError, match="'t1' has a translation under an empty locale"):
        movra.convert.tmx_to_xliff(str(source), str(target))
    assert not target.exists()
