"""XLIFF 1.2 to TMX and back: ``g``, ``x``, ``bx`` and ``ex``, which TMX writes as its own
``bpt``, ``ept`` and ``ph``, come back as what they were, on every chain of writers and
readers, and the XLIFF written back is as valid as the one read (a segment marker inside
a ``g`` stays inside it, as the kept ``seg-source`` has it)."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path

import pytest
from lxml import etree

import movra
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

_NS = "urn:oasis:names:tc:xliff:document:1.2"
_CODES = ("g", "x", "bx", "ex", "bpt", "ept", "ph", "it", "mrk")
_XLIFF_ONLY = ("g", "x", "bx", "ex", "mrk")


def _xliff(body: str) -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff xmlns="{_NS}" version="1.2">\n'
        ' <file original="a.txt" source-language="en" target-language="fr" '
        'datatype="plaintext"><body>\n'
        f"{body}\n </body></file>\n</xliff>\n"
    )


_UNITS = {
    "g around a segment": (
        '<trans-unit id="1"><source><g id="1">Home</g></source>'
        '<seg-source><g id="1"><mrk mtype="seg" mid="7">Home</mrk></g></seg-source>'
        '<target><g id="1"><mrk mtype="seg" mid="7">Accueil</mrk></g></target></trans-unit>'
    ),
    "g and x": (
        '<trans-unit id="2"><source>A <g id="1" ctype="bold">b</g> <x id="2" ctype="lb"/>c'
        '</source><target>A <g id="1" ctype="bold">B</g> <x id="2" ctype="lb"/>C</target>'
        "</trans-unit>"
    ),
    "nested g": (
        '<trans-unit id="3"><source><g id="1">a<g id="2">b</g></g></source>'
        '<target><g id="1">A<g id="2">B</g></g></target></trans-unit>'
    ),
    "bx and ex": (
        '<trans-unit id="4"><source><bx id="1"/>a<ex id="2"/></source>'
        '<target><bx id="1"/>A<ex id="2"/></target></trans-unit>'
    ),
    "ph and bpt": (
        '<trans-unit id="5"><source><bpt id="1">&lt;b&gt;</bpt>a<ept id="1">&lt;/b&gt;</ept>'
        '<ph id="2">&lt;br/&gt;</ph></source><target><bpt id="1">&lt;b&gt;</bpt>A'
        '<ept id="1">&lt;/b&gt;</ept><ph id="2">&lt;br/&gt;</ph></target></trans-unit>'
    ),
}

_Write = Callable[[movra.types.BaseStructure | movra.types.StreamingStructure, Path], None]

# XLIFF file to TMX file.
_TO_TMX: dict[str, Callable[[Path, Path], None]] = {
    "parse.write": lambda src, out: movra.write.tmx(movra.parse.xliff(src), out),
    "parse.export": lambda src, out: movra.parse.xliff(src).export.tmx(out),
    "stream.write": lambda src, out: movra.write.tmx(movra.stream.xliff(src), out),
    "async": lambda src, out: asyncio.run(
        movra.parse.write.async_.tmx(movra.parse.xliff(src), out)
    ),
}

# TMX file to XLIFF file.
_TO_XLIFF: dict[str, Callable[[Path, Path], None]] = {
    "parse.write": lambda src, out: movra.write.xliff(movra.parse.tmx(src), out),
    "parse.export": lambda src, out: movra.parse.tmx(src).export.xliff(out),
    "stream.write": lambda src, out: movra.write.xliff(movra.stream.tmx(src), out),
    "convert": lambda src, out: movra.convert.tmx_to_xliff(src, out, target_language="fr"),
}


def _codes(
    path: Path, *, side: str | None = None
) -> list[tuple[str, list[tuple[str, dict[str, str] | None]]]]:
    """Per source and target of each unit (or ``side`` alone), its inline elements with
    the attributes of those TMX has not."""
    root = etree.parse(str(path)).getroot()
    found = []
    names = ("source", "target") if side is None else (side,)
    # The unit's own sides: alternatives do not go to TMX.
    sides = [
        element
        for unit in root.iter(f"{{{_NS}}}trans-unit")
        for element in unit
        if etree.QName(element).localname in names
    ]
    for side in sides:
        found.append(
            (
                etree.QName(side).localname,
                [
                    # TMX's own elements come back with their pair's ``rid`` too.
                    (name, dict(e.attrib) if name in _XLIFF_ONLY else None)
                    for e in side.iter()
                    if e is not side and (name := etree.QName(e).localname) in _CODES
                ],
            )
        )
    return found


def _texts(path: Path) -> list[tuple[str, str | None]]:
    return [(unit.source, unit.target) for unit in movra.parse.xliff(path).data.values()]


@pytest.mark.parametrize("back", sorted(_TO_XLIFF))
@pytest.mark.parametrize("there", sorted(_TO_TMX))
def test_xliff_codes_come_back_from_tmx(tmp_path, there, back):
    src, tmx, out = tmp_path / "in.xlf", tmp_path / "mid.tmx", tmp_path / "back.xlf"
    src.write_text(_xliff("\n".join(_UNITS.values())), encoding="utf-8")
    assert_valid_xliff(src)
    _TO_TMX[there](src, tmx)
    assert_valid_tmx(tmx)
    _TO_XLIFF[back](tmx, out)
    assert_valid_xliff(out)
    assert _codes(out) == _codes(src)
    assert _texts(out) == _texts(src)


@pytest.mark.parametrize(
    "again",
    [
        lambda tmx, out: movra.write.tmx(movra.parse.tmx(tmx), out),
        lambda tmx, out: movra.convert.tmx_to_tmx(tmx, out),
    ],
    ids=["parse.write", "convert"],
)
def test_tmx_to_tmx_keeps_the_forms(tmp_path, again):
    src, tmx, second = tmp_path / "in.xlf", tmp_path / "a.tmx", tmp_path / "b.tmx"
    src.write_text(_xliff("\n".join(_UNITS.values())), encoding="utf-8")
    movra.write.tmx(movra.parse.xliff(src), tmx)
    again(tmx, second)
    assert_valid_tmx(second)
    back = tmp_path / "back.xlf"
    movra.write.xliff(movra.parse.tmx(second), back)
    assert _codes(back) == _codes(src)


def test_forms_that_do_not_count_the_codes_are_let_go(tmp_path):
    # A prop edited out of step with its segment: the codes stay TMX's own.
    tmx = tmp_path / "a.tmx"
    tmx.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
        'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
        'creationtoolversion="1"/><body><tu tuid="1"><tuv xml:lang="en">'
        '<prop type="x-xliff-codes">[["g", {"id": "1"}]]</prop>'
        '<seg><bpt i="1" x="1"/>a<ept i="1"/></seg></tuv></tu></body></tmx>\n',
        encoding="utf-8",
    )
    out = tmp_path / "back.xlf"
    movra.write.xliff(movra.parse.tmx(tmx), out)
    assert [name for _, codes in _codes(out) for name, _ in codes] == ["bpt", "ept"]


def test_the_public_sample_comes_back_the_same(tmp_path):
    sample = Path(__file__).parents[1] / "data" / "okapi" / "test1_es.xlf"
    direct, tmx, back = tmp_path / "direct.xlf", tmp_path / "mid.tmx", tmp_path / "back.xlf"
    movra.write.xliff(movra.parse.xliff(sample), direct)
    movra.write.tmx(movra.parse.xliff(sample), tmx)
    assert_valid_tmx(tmx)
    movra.write.xliff(movra.parse.tmx(tmx), back)
    assert_valid_xliff(back)
    # A target of white space alone has no tuv in TMX: the targets compared are the others.
    assert _codes(back, side="source") == _codes(direct, side="source")
    assert [c for c in _codes(back, side="target") if c[1]] == [
        c for c in _codes(direct, side="target") if c[1]
    ]
    kept = [(s, t) for s, t in _texts(direct) if t and t.strip()]
    assert [(s, t) for s, t in _texts(back) if t] == kept


FORMS = {
    "g and x": '[["g",{"id":"1","ctype":"x-b"}],["g",{"id":"1","ctype":"x-b"}],["x",{"id":"2"}]]',
    "a TMX code among them": '[["g",{"id":"1"}],["g",{"id":"1"}],null]',
    "not counting the codes": '[["g",{"id":"1"}]]',
    "of no XLIFF-only element": '[["ph",{"id":"2"}],null,null]',
    "not a list": '{"g":"1"}',
    "a duplicate attribute": '[["g",{"id":"1","id":"3"}],null,null]',
}


@pytest.mark.parametrize("forms", FORMS.values(), ids=FORMS.keys())
def test_native_decoding_reads_the_code_forms_as_the_python_one(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, forms: str
) -> None:
    from movra.parsers.tmx import extraction

    tmx = tmp_path / "a.tmx"
    tmx.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
        'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
        'creationtoolversion="1"/><body><tu tuid="1"><tuv xml:lang="en">'
        f'<prop type="x-xliff-codes">{forms}</prop><prop type="x-other">o</prop>'
        '<seg><bpt i="1" x="1"/>a<ept i="1"/> <ph x="2"/></seg></tuv><tuv xml:lang="de">'
        '<seg><bpt i="1" x="1"/>b<ept i="1"/></seg></tuv></tu></body></tmx>\n',
        encoding="utf-8",
    )
    python = dict(extraction.TmxExtractor(str(tmx), complex_units="python").extract())
    handed_back = []
    parse = extraction.parse_unit_fragment

    def recorded(xml, path):
        handed_back.append(xml)
        return parse(xml, path)

    monkeypatch.setattr(extraction, "parse_unit_fragment", recorded)
    native = dict(extraction.TmxExtractor(str(tmx), complex_units="native").extract())
    assert native == python
    # Forms the native decoding cannot tell (a repeated attribute) are the Python parse's.
    assert bool(handed_back) == ('"id":"3"' in forms)
