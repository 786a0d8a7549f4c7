"""TMX -> XLIFF -> TMX keeps what TMX -> TMX keeps.

The header's attributes, props and notes, and each unit's dates, ids, usage count,
props and the attributes and props of its tuvs travel in "movra-tmx" prop-groups of
the XLIFF. Every road that writes the XLIFF (the whole document's writer, the native
conversion) and every road that reads it back (whole, streamed, asynchronous; native
and Python units) gives the TMX the direct conversion writes. Every XLIFF written is
valid against the 1.2 schema, every TMX against the TMX 1.4 DTD.
"""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from lxml import etree

import movra
from movra.data.structure import TextPart
from movra.parsers.xliff.extraction import XliffExtractor
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

DATA = Path(__file__).parent.parent / "data"

# Invented to hold every kind of TMX data a tu, a tuv and the header carry.
RICH = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
 <header creationtool="myTool" creationtoolversion="v10" segtype="block" o-tmf="Text"
  adminlang="en-us" srclang="en-us" datatype="html" creationdate="20020523T091200Z"
  creationid="ys" changedate="20020523T091200Z" changeid="ys">
  <prop type="x-p">Data</prop>
  <note>header note</note>
 </header>
 <body>
  <tu tuid="tu001" usagecount="0100" lastusagedate="20020523T091200Z"
   creationdate="20020523T091200Z" creationid="ys" changedate="20020524T091200Z" changeid="zz"
   datatype="html" o-encoding="utf-8">
   <prop type="x-domain">Medical</prop>
   <prop type="x-Domain">Legal</prop>
   <prop type="x-project">P</prop>
   <prop type="x-context">menu</prop>
   <prop type="x-status">weird</prop>
   <prop type="x-other">O</prop>
   <prop type="x-previous-id">tu000</prop>
   <prop type="x-next-source-text">Next one.</prop>
   <note xml:lang="en">tu note</note>
   <tuv xml:lang="en-us" creationid="ys"><prop type="x-s">s</prop><seg>Click now.</seg></tuv>
   <tuv xml:lang="fr" changedate="20030101T000000Z"><prop type="x-q">ok</prop><note>tuv note</note><seg>Cliquez.</seg></tuv>
  </tu>
  <tu creationid="only"><tuv xml:lang="en-us"><seg>No tuid</seg></tuv><tuv xml:lang="fr"><seg>Sans</seg></tuv></tu>
  <tu tuid="plain"><tuv xml:lang="en-us"><seg>Plain</seg></tuv><tuv xml:lang="fr"><seg>Simple</seg></tuv></tu>
 </body>
</tmx>
"""


def _sources(tmp_path: Path) -> list[Path]:
    rich = tmp_path / "rich.tmx"
    rich.write_text(RICH, encoding="utf-8")
    return [rich, *sorted(DATA.rglob("*.tmx"))]


def _canonical(path: Path) -> str:
    """The TMX as it reads: its data and its segments with their inline codes."""
    root = etree.parse(str(path), etree.XMLParser(remove_blank_text=True)).getroot()
    return etree.tostring(root, encoding="unicode", pretty_print=True)


def _to_xliff(source: Path, out: Path) -> dict[str, Path]:
    """The XLIFF of ``source`` on every writing road."""
    paths = {"write": out / "write.xlf", "convert": out / "convert.xlf", "async": out / "async.xlf"}
    movra.parse.write.xliff(movra.parse.tmx(str(source), progress=False), str(paths["write"]))
    movra.convert.tmx_to_xliff(str(source), str(paths["convert"]))
    asyncio.run(
        movra.parse.write.async_.xliff(movra.stream.tmx(str(source)), str(paths["async"]))
    )
    return paths


def _back_to_tmx(xliff: Path, out: Path) -> dict[str, Path]:
    """The TMX of ``xliff`` on every reading road."""
    paths = {name: out / f"{xliff.stem}-{name}.tmx" for name in ("whole", "progress", "stream")}
    movra.parse.write.tmx(movra.parse.xliff(str(xliff), progress=False), str(paths["whole"]))
    movra.parse.write.tmx(movra.parse.file(str(xliff)), str(paths["progress"]))
    movra.stream.xliff(str(xliff)).export.tmx(str(paths["stream"]))
    return paths


async def _async_units(xliff: Path) -> dict[str, movra.Data]:
    bridge = movra.parse.async_.xliff(str(xliff))
    try:
        return {key: unit async for key, unit in bridge}
    finally:
        await bridge.aclose()


def test_tmx_through_xliff_writes_the_direct_conversion(tmp_path: Path) -> None:
    for source in _sources(tmp_path):
        out = tmp_path / source.stem
        out.mkdir()
        direct = out / "direct.tmx"
        movra.convert.tmx_to_tmx(str(source), str(direct))
        expected = _canonical(direct)
        xliffs = _to_xliff(source, out)
        for road, xliff in xliffs.items():
            assert_valid_xliff(xliff)
            for back, tmx in _back_to_tmx(xliff, out).items():
                assert_valid_tmx(tmx)
                assert _canonical(tmx) == expected, (source.name, road, back)


def test_both_xliff_writers_write_the_same_bytes(tmp_path: Path) -> None:
    for source in _sources(tmp_path)[1:]:
        out = tmp_path / source.stem
        out.mkdir()
        xliffs = _to_xliff(source, out)
        assert xliffs["convert"].read_bytes() == xliffs["write"].read_bytes(), source.name
        assert xliffs["async"].read_bytes() == xliffs["write"].read_bytes(), source.name


def test_native_and_python_units_read_the_tmx_data_alike(tmp_path: Path) -> None:
    source = _sources(tmp_path)[0]
    xliff = _to_xliff(source, tmp_path)["write"]
    native = dict(XliffExtractor(str(xliff), complex_units="native").extract())
    python = dict(XliffExtractor(str(xliff), complex_units="python").extract())
    assert native == python
    assert asyncio.run(_async_units(xliff)) == dict(movra.stream.xliff(str(xliff)).items)
    unit = python["tu001"]
    assert unit.meta.usage_count == 100
    assert unit.meta.extensions == {"change_id": "zz", "usage_count_raw": "0100"}
    assert unit.comments[0].origin.creator_id == "ys"
    assert unit.comments[0].origin.project == "P"
    assert unit.comments[0].context_key == "menu"
    assert unit.previous_context.unit_id == "tu000"
    assert unit.next_context.source == "Next one."
    assert python["auto_0"].extensions["unit_id"] == ""


def test_xliff_written_again_keeps_its_tmx_data_once(tmp_path: Path) -> None:
    source = _sources(tmp_path)[0]
    first = _to_xliff(source, tmp_path)["write"]
    again = tmp_path / "again.xlf"
    movra.parse.write.xliff(movra.parse.xliff(str(first), progress=False), str(again))
    assert_valid_xliff(again)
    assert again.read_bytes() == first.read_bytes()


@pytest.mark.parametrize(
    ("prop", "value"),
    [("meta.usage_count", "many"), ("meta.colour", "red"), ("comment.0.mood", "glad")],
)
def test_a_malformed_prop_is_refused_naming_the_file(tmp_path: Path, prop: str, value: str) -> None:
    source = _sources(tmp_path)[0]
    xliff = _to_xliff(source, tmp_path)["write"]
    text = xliff.read_text(encoding="utf-8")
    broken = tmp_path / "broken.xlf"
    broken.write_text(
        text.replace(
            '<prop prop-type="meta.usage_count">100</prop>',
            f'<prop prop-type="{prop}">{value}</prop>',
        ),
        encoding="utf-8",
    )
    with pytest.raises(ValueError, match="broken.xlf"):
        movra.parse.xliff(str(broken), progress=False)


# After a public test file's unit (Okapi's a_small_test2.tmx): a ph holding a sub.
WITH_SUB = (
    '<?xml version="1.0"?><tmx version="1.4"><header creationtool="x" creationtoolversion="1" '
    'segtype="sentence" o-tmf="x" adminlang="en" srclang="en" datatype="html"/><body><tu tuid="1">'
    '<tuv xml:lang="en"><seg>Click <ph x="3" type="image">&lt;IMG SRC="here.png" ALT="'
    '<sub>Start Here!</sub>"&gt;</ph> now</seg></tuv><tuv xml:lang="fr"><seg>Cliquez '
    '<ph x="3" type="image">&lt;IMG ALT="<sub type="link">Commencez <hi>ici</hi></sub>"&gt;</ph>'
    "</seg></tuv></tu></body></tmx>"
)


def test_a_code_keeps_its_sub_text_in_xliff(tmp_path: Path) -> None:
    source = tmp_path / "sub.tmx"
    source.write_text(WITH_SUB, encoding="utf-8")
    for road, xliff in _to_xliff(source, tmp_path).items():
        assert_valid_xliff(xliff)
        unit = etree.parse(str(xliff)).find(".//{*}trans-unit")
        source_ph, target_ph = (unit.find(f"{{*}}{side}/{{*}}ph") for side in ("source", "target"))
        assert "".join(source_ph.itertext()) == '<IMG SRC="here.png" ALT="Start Here!">', road
        assert source_ph.find("{*}sub").text == "Start Here!", road
        assert "".join(target_ph.itertext()) == '<IMG ALT="Commencez ici">', road
        assert target_ph.find("{*}sub").get("ctype") == "link", road


def test_sub_text_comes_back_through_xliff(tmp_path: Path) -> None:
    """TMX -> XLIFF -> TMX gives every sub back with its codes, XLIFF -> XLIFF with its
    text whole, on the native and Python roads alike."""
    source = tmp_path / "sub.tmx"
    source.write_text(WITH_SUB, encoding="utf-8")
    expected = _seg_texts(source)
    for road, xliff in _to_xliff(source, tmp_path).items():
        for back, tmx in _back_to_tmx(xliff, tmp_path).items():
            assert_valid_tmx(tmx)
            assert _seg_texts(tmx) == expected, (road, back)
        again = tmp_path / f"{road}-again.xlf"
        movra.parse.write.xliff(movra.parse.xliff(str(xliff), progress=False), str(again))
        streamed = tmp_path / f"{road}-streamed.xlf"
        movra.stream.xliff(str(xliff)).export.xliff(str(streamed))
        native = dict(XliffExtractor(str(xliff), complex_units="native").extract())
        python = dict(XliffExtractor(str(xliff), complex_units="python").extract())
        assert native == python, road
        assert asyncio.run(_async_units(xliff)) == dict(movra.stream.xliff(str(xliff)).items)
        for written in (again, streamed):
            assert_valid_xliff(written)
            assert _ph_markup(written) == _ph_markup(xliff), (road, written.name)


def _seg_texts(tmx: Path) -> list[str]:
    return [
        etree.tostring(seg, encoding="unicode", with_tail=False)
        for seg in etree.parse(str(tmx)).iter("seg")
    ]


def _ph_markup(xliff: Path) -> list[str]:
    return [
        etree.tostring(ph, encoding="unicode", with_tail=False)
        for ph in etree.parse(str(xliff)).iter("{*}ph")
    ]


# Invented: codes holding subs in XLIFF 1.2, one with a code inside its sub.
XLIFF_WITH_SUB = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="a.html"
 source-language="en" target-language="fr" datatype="html"><body>
<trans-unit id="1"><source>Click <ph id="1" ctype="x-image">&lt;IMG ALT="<sub ctype="link"
 datatype="html">Start <x id="9"/>here</sub>" TITLE="<sub>Go</sub>"&gt;</ph> now</source>
<target>Cliquez <ph id="1" ctype="x-image">&lt;IMG ALT="<sub ctype="link" datatype="html"
>Commencez ici</sub>" TITLE="<sub>Allez</sub>"&gt;</ph></target></trans-unit>
</body></file></xliff>"""


def _subs(xliff: Path) -> list[tuple[str, str | None, str | None]]:
    return [
        ("".join(sub.itertext()), sub.get("ctype"), sub.get("datatype"))
        for sub in etree.parse(str(xliff)).iter("{*}sub")
    ]


def test_xliff_subs_come_back_on_every_xliff_writer(tmp_path: Path) -> None:
    source = tmp_path / "sub.xlf"
    source.write_text(XLIFF_WITH_SUB, encoding="utf-8")
    expected = _subs(source)
    document = movra.parse.xliff(str(source), progress=False)
    written = {name: tmp_path / f"{name}.xlf" for name in ("write", "stream", "regen", "async")}
    movra.parse.write.xliff(document, str(written["write"]))
    movra.stream.xliff(str(source)).export.xliff(str(written["stream"]))
    movra.export.regen.xliff(document, str(source), str(written["regen"]))
    asyncio.run(
        movra.parse.write.async_.xliff(movra.stream.xliff(str(source)), str(written["async"]))
    )
    for name, path in written.items():
        assert_valid_xliff(path)
        assert _subs(path) == expected, name
    # The target changed: regeneration writes its codes again from the units.
    unit = next(iter(document.data.values()))
    unit.target = "Cliquez vite " + unit.target[len("Cliquez ") :]
    unit.tags.target_parts = [TextPart("Cliquez vite "), *unit.tags.target_parts[1:]]
    movra.export.regen.xliff(document, str(source), str(written["regen"]))
    assert_valid_xliff(written["regen"])
    assert _subs(written["regen"]) == expected


def test_xliff_subs_come_back_in_tmx(tmp_path: Path) -> None:
    source = tmp_path / "sub.xlf"
    source.write_text(XLIFF_WITH_SUB, encoding="utf-8")
    native = dict(XliffExtractor(str(source), complex_units="native").extract())
    python = dict(XliffExtractor(str(source), complex_units="python").extract())
    assert native == python
    for back, tmx in _back_to_tmx(source, tmp_path).items():
        assert_valid_tmx(tmx)
        subs = [
            ("".join(sub.itertext()), sub.get("type"), sub.get("datatype"))
            for sub in etree.parse(str(tmx)).iter("sub")
        ]
        assert subs == [
            ("Start here", "link", "html"),
            ("Go", None, None),
            ("Commencez ici", "link", "html"),
            ("Allez", None, None),
        ], back
