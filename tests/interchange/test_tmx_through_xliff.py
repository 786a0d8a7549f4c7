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
import re
from pathlib import Path
from typing import Any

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


# Invented: the inline code forms of TMX, one unit for each that XLIFF writes in a form
# of its own or with attributes of its own, and one whose codes XLIFF gives back as read.
_CODE_UNITS = {
    "hi": '<hi x="1" type="special-part">a part</hi> and <hi>plain</hi>',
    "nested hi": '<hi type="bold">a <hi x="2">b <ph x="3">c</ph></hi></hi>',
    "bpt without x": '<bpt i="1" type="bold">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept>',
    "i apart from x": '<bpt i="1" x="5">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept>',
    "ph without x": '<ph type="x-foo" assoc="f">&lt;br/&gt;</ph> <ph>{0}</ph>',
    "types XLIFF has not": '<bpt i="1" x="1" type="foo">[</bpt>b<ept i="1">]</ept> <ph x="2" type="bold">*</ph>',
    "ut and it": '<ut x="1">{\\b</ut>b<ut>}</ut> <it pos="begin">&lt;i&gt;</it>c <it pos="end" x="9">&lt;/i&gt;</it>',
    "sub with codes": (
        '<ph x="3" type="image">&lt;IMG ALT="<sub type="x-foo" datatype="html">Start '
        '<bpt i="7" x="8">&lt;b&gt;</bpt>here<ept i="7">&lt;/b&gt;</ept></sub>" TITLE="'
        '<sub type="foo">Go <hi>now</hi></sub>"&gt;</ph>'
    ),
    "a plain code beside a hi": '<bpt i="2" x="2">&lt;b&gt;</bpt>b<ept i="2">&lt;/b&gt;</ept> <hi x="2">h</hi>',
    "as XLIFF gives back": '<bpt i="1" x="1" type="link">&lt;a&gt;</bpt>l<ept i="1">&lt;/a&gt;</ept> <ph x="2" type="x-y" assoc="p">*</ph> <it pos="end" x="3" type="italic">&lt;/i&gt;</it>',
}
CODES = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
    'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" srclang="en" '
    'datatype="html"/><body>'
    + "".join(
        f'<tu tuid="{name}"><tuv xml:lang="en"><seg>Source {seg}.</seg></tuv>'
        f'<tuv xml:lang="fr"><seg>Cible {seg}!</seg></tuv></tu>'
        for name, seg in _CODE_UNITS.items()
    )
    + "</body></tmx>\n"
)


def _sources(tmp_path: Path) -> list[Path]:
    rich = tmp_path / "rich.tmx"
    rich.write_text(RICH, encoding="utf-8")
    codes = tmp_path / "codes.tmx"
    codes.write_text(CODES, encoding="utf-8")
    return [rich, codes, *sorted(DATA.rglob("*.tmx"))]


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
    for source in _sources(tmp_path)[:2]:
        out = tmp_path / source.stem
        out.mkdir()
        first = _to_xliff(source, out)["write"]
        again, streamed = out / "again.xlf", out / "streamed.xlf"
        movra.parse.write.xliff(movra.parse.xliff(str(first), progress=False), str(again))
        movra.stream.xliff(str(first)).export.xliff(str(streamed))
        for written in (again, streamed):
            assert_valid_xliff(written)
            assert written.read_bytes() == first.read_bytes(), (source.name, written.name)


def test_native_and_python_units_read_the_code_forms_alike(tmp_path: Path) -> None:
    xliff = _to_xliff(_sources(tmp_path)[1], tmp_path)["convert"]
    native = dict(XliffExtractor(str(xliff), complex_units="native").extract())
    python = dict(XliffExtractor(str(xliff), complex_units="python").extract())
    assert native == python
    assert asyncio.run(_async_units(xliff)) == dict(movra.stream.xliff(str(xliff)).items)
    assert [code.original_name for code in python["ut and it"].tags.source_tag_map.values()] == [
        "ut",
        "ut",
        "it",
        "it",
    ]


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


# Invented: a hi and a ph whose sub holds a code, in source and target.
_EDITED_SEG = (
    '<hi x="1">{word}</hi> <ph x="2" type="image">&lt;img alt="<sub type="x-alt">Start '
    '<bpt i="7">&lt;b&gt;</bpt>here<ept i="7">&lt;/b&gt;</ept></sub>"&gt;</ph>'
)
EDITED = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
    'creationtoolversion="1" segtype="sentence" o-tmf="x" adminlang="en" srclang="en" '
    'datatype="html"/><body><tu tuid="1">'
    f'<tuv xml:lang="en"><seg>See {_EDITED_SEG.format(word="this")}</seg></tuv>'
    f'<tuv xml:lang="fr"><seg>Voir {_EDITED_SEG.format(word="ceci")}</seg></tuv>'
    "</tu></body></tmx>\n"
)
_TARGET_FORMS = re.compile(r'(<prop prop-type="tmx_target_codes">)[^<]*(</prop>)')

# An edit of the target in the XLIFF, and the inline elements of the target's TMX seg.
_EDITS = {
    "none": (lambda text: text, ["hi", "ph", "sub", "bpt", "ept"]),
    # The translated sub stays translated; its codes were written as its text.
    "a sub translated": (
        lambda text: text.replace('<sub ctype="x-alt">Start ', '<sub ctype="x-alt">Commencez ', 2)
        .replace('<sub ctype="x-alt">Commencez ', '<sub ctype="x-alt">Start ', 1),
        ["hi", "ph", "sub"],
    ),
    # The forms no longer count the codes: the codes are XLIFF's.
    "a code gone": (
        lambda text: text.replace('<g id="1">ceci</g>', "ceci"),
        ["ph", "sub"],
    ),
    "forms not JSON": (
        lambda text: _TARGET_FORMS.sub(r"\1[\2", text),
        ["bpt", "ept", "ph", "sub"],
    ),
    "an element a hi is never written as": (
        lambda text: text.replace('<g id="1">ceci</g>', '<x id="1"/>ceci<x id="9"/>'),
        ["ph", "ph", "ph", "sub"],
    ),
}


@pytest.mark.parametrize(("edit", "elements"), _EDITS.values(), ids=_EDITS.keys())
def test_codes_edited_in_the_xliff_come_back_as_edited(
    tmp_path: Path, edit: Any, elements: list[str]
) -> None:
    source = tmp_path / "edited.tmx"
    source.write_text(EDITED, encoding="utf-8")
    written = _to_xliff(source, tmp_path)["write"]
    xliff = tmp_path / "in.xlf"
    xliff.write_text(edit(written.read_text(encoding="utf-8")), encoding="utf-8")
    assert_valid_xliff(xliff)
    native = dict(XliffExtractor(str(xliff), complex_units="native").extract())
    python = dict(XliffExtractor(str(xliff), complex_units="python").extract())
    assert native == python
    for back, tmx in _back_to_tmx(xliff, tmp_path).items():
        assert_valid_tmx(tmx)
        target_seg = list(etree.parse(str(tmx)).iter("seg"))[1]
        # The source is as TMX read it, the target as edited.
        assert _seg_texts(tmx)[0] == f"<seg>See {_EDITED_SEG.format(word='this')}</seg>", back
        assert [e.tag for e in target_seg.iter() if e is not target_seg] == elements, back
        words = "".join(target_seg.itertext())
        assert ("Commencez" in words) == (edit is _EDITS["a sub translated"][0]), back
        assert words.startswith("Voir ceci "), back


def _forms_unit(forms: str, twice: bool) -> str:
    props = f'<prop prop-type="tmx_target_codes">{forms}</prop>' * (2 if twice else 1)
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="urn:oasis:names:tc:xliff:'
        'document:1.2" version="1.2"><file original="a" source-language="en" '
        'target-language="fr" datatype="plaintext"><body><trans-unit id="1">'
        '<source>A <g id="1">b</g> <ph id="c3">p</ph></source>'
        '<target>A <g id="1">B</g> <ph id="c3">p</ph></target>'
        f'<prop-group name="movra-tmx">{props}</prop-group></trans-unit></body></file></xliff>\n'
    )


_HI = '["hi","custom.open","1",{"x":"1"},"p0"],["hi","custom.close","1",{"x":"1"},"p0"]'
_UT = '["ut","custom.standalone","c3",{}]'
_AS_READ = ["g", "g", "ph"]
# Forms of the target's codes and whether the prop is written twice; the elements of the
# target's codes as read; whether the native reader leaves the unit to the Python parse.
FORM_PROPS = {
    "every code": (f"[{_HI},{_UT}]", False, ["hi", "hi", "ut"], False),
    "codes not from TMX": (f"[[],[],{_UT}]", False, ["g", "g", "ut"], False),
    "not counting the codes": (f"[{_HI}]", False, _AS_READ, False),
    "an element a hi is never": (f'[{_HI.replace("hi", "bpt")},{_UT}]', False, _AS_READ, False),
    "a tag type of no kind": (f'[{_HI},["ut","custom.middle","c3",{{}}]]', False, _AS_READ, False),
    "no TMX element": (f'[{_HI},["x","custom.standalone","c3",{{}}]]', False, _AS_READ, False),
    "not JSON": ("[", False, _AS_READ, True),
    "null for a code": (f"[null,null,{_UT}]", False, _AS_READ, True),
    "a kept content": (
        '[[],[],["ph","custom.standalone","c3",{"movra.tmx.content":"p"}]]',
        False,
        _AS_READ,
        True,
    ),
    "a repeated attribute": (
        f'[{_HI},["ut","custom.standalone","c3",{{"x":"1","x":"2"}}]]',
        False,
        ["hi", "hi", "ut"],
        True,
    ),
    # The first gives the codes back; the second no longer fits them.
    "two props": (f"[{_HI},{_UT}]", True, ["hi", "hi", "ut"], True),
}


@pytest.mark.parametrize(
    ("forms", "twice", "names", "handed"), FORM_PROPS.values(), ids=FORM_PROPS.keys()
)
def test_native_reading_of_code_forms_is_the_python_one(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    forms: str,
    twice: bool,
    names: list[str],
    handed: bool,
) -> None:
    xliff = tmp_path / "forms.xlf"
    xliff.write_text(_forms_unit(forms, twice), encoding="utf-8")
    python = dict(XliffExtractor(str(xliff), complex_units="python").extract())
    handed_back = []
    parse = XliffExtractor._native_record

    def recorded(self: XliffExtractor, item: Any) -> Any:
        handed_back.append(item)
        return parse(self, item)

    monkeypatch.setattr(XliffExtractor, "_native_record", recorded)
    native = dict(XliffExtractor(str(xliff), complex_units="native").extract())
    assert native == python
    assert bool(handed_back) == handed
    (unit,) = python.values()
    assert [code.original_name for code in unit.tags.target_tag_map.values()] == names
    assert [code.original_name for code in unit.targets["fr"].tags.tag_map.values()] == names


@pytest.mark.parametrize("read", ["xliff", "tmx"])
def test_regeneration_writes_tmx_codes_in_xliff_forms(tmp_path: Path, read: str) -> None:
    """Regenerating the XLIFF written from TMX, with the document read from it or from the
    TMX: an unchanged target is the file's own, a new one holds XLIFF codes."""
    source = _sources(tmp_path)[1]
    xliff = _to_xliff(source, tmp_path)["write"]
    document = movra.parse.xliff(str(xliff)) if read == "xliff" else movra.parse.tmx(str(source))
    out = tmp_path / "regen.xlf"
    movra.export.regen.xliff(document, str(xliff), str(out))
    assert_valid_xliff(out)
    assert _seg_markup(out) == _seg_markup(xliff)
    for unit in document.data.values():
        if unit.targets:
            target = unit.targets["fr"]
            target.text = target.text.replace("Cible", "Autre")
            parts = target.tags.parts
        else:
            unit.target = unit.target.replace("Cible", "Autre")
            parts = unit.tags.target_parts
        parts[0] = TextPart(parts[0].value.replace("Cible", "Autre"))
    movra.export.regen.xliff(document, str(xliff), str(out))
    assert_valid_xliff(out)
    assert _seg_markup(out) == [m.replace(">Cible ", ">Autre ") for m in _seg_markup(xliff)]


def _seg_markup(xliff: Path) -> list[str]:
    return [
        etree.tostring(target, encoding="unicode", with_tail=False)
        for target in etree.parse(str(xliff)).iter("{*}target")
    ]
