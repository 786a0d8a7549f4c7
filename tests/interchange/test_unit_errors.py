"""A unit that cannot be written stops every TMX and XLIFF road with one clear error.

The error is the library's ValueError naming the unit, the file and the cause (never the
XML library's own, which names nothing), wherever the unit stands in the file (inside a
group too), and the target file is left as it was.
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra import convert, parse, stream, write
from tests.schema_checks import assert_valid_tmx

X2_HEAD = (
    '<?xml version="1.0"?><xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0"'
    ' srcLang="en" trgLang="fr"><file id="f1">'
)
X2_UNITS = (
    '<unit id="u1"><segment><source>ok</source><target>bien</target></segment></unit>'
    '<unit id="u2"><segment><source>a<cp hex="{hex}"/>b</source><target>c</target>'
    "</segment></unit>"
)
X12_HEAD = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" {target}datatype="plaintext"><body>'
)
X12_TAIL = "</body></file></xliff>"
CODED = (
    '<trans-unit id="u1"><source>plain</source><target>schlicht</target></trans-unit>'
    '<trans-unit id="u2"><source>a <g id="1">b</g> c</source>'
    '<target>x <g id="1">y</g> z</target></trans-unit>'
)

LAYOUTS = {
    "flat": "{units}",
    "in-group": '<group id="g1">{units}</group>',
    "nested-groups": '<group id="g1"><group id="g2">{units}</group></group>',
}

# Every road that writes a file from a document (a whole one or a streamed one).
ROADS: dict[str, Callable[[Path, Path], Any]] = {
    "write.xliff": lambda src, out: parse.write.xliff(parse.file(str(src)), str(out)),
    "export.xliff": lambda src, out: parse.file(str(src)).export.xliff(str(out)),
    "write.tmx": lambda src, out: parse.write.tmx(parse.file(str(src)), str(out)),
    "export.tmx": lambda src, out: parse.file(str(src)).export.tmx(str(out)),
    "async write.xliff": lambda src, out: asyncio.run(
        parse.write.async_.xliff(parse.file(str(src)), str(out))
    ),
    "stream export.xliff": lambda src, out: stream.file(str(src)).export.xliff(str(out)),
    "stream export.xliff ungrouped": lambda src, out: stream.file(str(src)).export.xliff(
        str(out), group_by_resource=False
    ),
    "stream export.tmx": lambda src, out: stream.file(str(src)).export.tmx(str(out)),
}


def _fails_cleanly(tmp_path: Path, source: Path, road: str, cause: str, unit: str) -> None:
    out = tmp_path / "out.file"
    out.write_text("as it was")
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(ValueError) as info:
        ROADS[road](source, out)
    assert type(info.value) is ValueError
    assert str(info.value) == f"cannot write the translation unit {unit!r} to {str(out)!r}: {cause}"
    assert out.read_text() == "as it was"
    assert sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize(
    ("hex_value", "shown"), [("0001", "0001"), ("001F", "001F"), ("FFFE", "FFFE")]
)
def test_a_character_xml_cannot_hold(
    tmp_path: Path, road: str, layout: str, hex_value: str, shown: str
) -> None:
    source = tmp_path / "in.xlf"
    units = X2_UNITS.format(hex=hex_value)
    source.write_text(X2_HEAD + layout.format(units=units) + "</file></xliff>")
    cause = f"it holds U+{shown}, a character XML 1.0 cannot hold"
    _fails_cleanly(tmp_path, source, road, cause, "u2")


# Parts that no longer spell their text: the caller changed a coded source.
WHOLE_ROADS = {
    "write.xliff": lambda doc, out: parse.write.xliff(doc, str(out)),
    "export.xliff": lambda doc, out: doc.export.xliff(str(out)),
    "write.tmx": lambda doc, out: parse.write.tmx(doc, str(out)),
    "export.tmx": lambda doc, out: doc.export.tmx(str(out)),
    "async write.tmx": lambda doc, out: asyncio.run(parse.write.async_.tmx(doc, str(out))),
}


@pytest.mark.parametrize("road", WHOLE_ROADS.values(), ids=WHOLE_ROADS.keys())
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_parts_that_no_longer_spell_the_text(tmp_path: Path, road: Any, layout: str) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(
        X12_HEAD.format(target='target-language="de" ') + layout.format(units=CODED) + X12_TAIL
    )
    document = parse.file(str(source))
    document.data["u2"].source = "changed"
    out = tmp_path / "out.file"
    out.write_text("as it was")
    with pytest.raises(ValueError) as info:
        road(document, out)
    assert str(info.value) == (
        f"cannot write the translation unit 'u2' to {str(out)!r}: "
        "text parts do not reproduce the associated plain text"
    )
    assert out.read_text() == "as it was"


TMX_HEAD = (
    '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext"'
    ' segtype="sentence" o-tmf="x" adminlang="en" creationtool="x" creationtoolversion="1"/>'
    "<body>"
)
NO_TARGET = "{what} has translations but no target language; give a target locale"


@pytest.mark.parametrize("road", ["write.tmx", "export.tmx", "stream export.tmx"])
def test_xliff_without_a_target_language_is_named_as_xliff(tmp_path: Path, road: str) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(
        X12_HEAD.format(target="")
        + '<trans-unit id="u1"><source>a</source><target>b</target></trans-unit>'
        + X12_TAIL
    )
    message = (
        "XLIFF document has translations but no target language in the unit's file 'f'; "
        "give a target locale"
    )
    _fails_cleanly(tmp_path, source, road, message, "u1")


@pytest.mark.parametrize("road", ["write.tmx", "export.tmx", "async write.tmx"])
def test_tmx_with_a_target_under_no_language_is_named_as_tmx(tmp_path: Path, road: str) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(
        TMX_HEAD + '<tu tuid="t1"><tuv xml:lang="en"><seg>A</seg></tuv></tu></body></tmx>'
    )
    document = parse.file(str(source))
    document.data["t1"].target = "B"
    out = tmp_path / "out.tmx"
    with pytest.raises(ValueError) as info:
        WHOLE_ROADS[road](document, out)
    assert str(info.value) == (
        f"cannot write the translation unit 't1' to {str(out)!r}: "
        + NO_TARGET.format(what="TMX document")
    )
    assert not out.exists()


# A unit past the placeholder occurrence limit (4,096 per side): as many inline codes,
# or as many runtime placeholders in plain text, as the reader refuses.
def _xliff_codes(count: int) -> str:
    pairs = "".join(f'<g id="{i}">a</g>' for i in range(count))
    return (
        X12_HEAD.format(target='target-language="de" ')
        + '<trans-unit id="ok"><source>fine</source></trans-unit>'
        + f'<trans-unit id="big"><source>{pairs}</source><target>{pairs}</target></trans-unit>'
        + X12_TAIL
    )


def _tmx_segment(seg: str) -> str:
    return (
        TMX_HEAD + '<tu tuid="ok"><tuv xml:lang="en"><seg>fine</seg></tuv></tu>'
        f'<tu tuid="big"><tuv xml:lang="en"><seg>{seg}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{seg}</seg></tuv></tu></body></tmx>'
    )


LIMIT_FILES = {
    "xliff codes": ("in.xlf", _xliff_codes(2049)),
    "tmx codes": ("in.tmx", _tmx_segment('a<ph x="1">&lt;br/&gt;</ph>' * 4097)),
    "tmx placeholders": ("in.tmx", _tmx_segment("%s " * 4097)),
}
UNDER_LIMIT = {
    "xliff codes": ("in.xlf", _xliff_codes(2048)),
    "tmx placeholders": ("in.tmx", _tmx_segment("%s " * 4096)),
}

LIMIT_ROADS: dict[str, Callable[[Path, Path], Any]] = {
    "parse.file": lambda src, out: parse.file(str(src)),
    "stream items": lambda src, out: list(stream.file(str(src)).items),
    "stream export.tmx": lambda src, out: stream.file(str(src)).export.tmx(str(out)),
    "stream export.xliff": lambda src, out: stream.file(str(src)).export.xliff(str(out)),
    "stream export.xliff ungrouped": lambda src, out: stream.file(str(src)).export.xliff(
        str(out), group_by_resource=False
    ),
    "tmx_to_tmx": lambda src, out: convert.tmx_to_tmx(str(src), str(out)),
    "tmx_to_xliff": lambda src, out: convert.tmx_to_xliff(str(src), str(out)),
    "tmx_parallel": lambda src, out: parse.tmx_parallel(str(src), progress=False),
    "tmx_parallel in batches": lambda src, out: parse.tmx_parallel(
        str(src), options=parse.TmxParallelOptions(workers=2, batch_units=1), progress=False
    ),
}


def _limit_roads(name: str) -> list[str]:
    tmx = LIMIT_FILES[name][0].endswith(".tmx")
    return [road for road in LIMIT_ROADS if tmx or not road.startswith("tmx_")]


@pytest.mark.parametrize(
    ("name", "road"), [(name, road) for name in LIMIT_FILES for road in _limit_roads(name)]
)
def test_every_road_refuses_a_unit_past_the_placeholder_limit(
    tmp_path: Path, name: str, road: str
) -> None:
    file_name, text = LIMIT_FILES[name]
    source = tmp_path / file_name
    source.write_text(text)
    out = tmp_path / "out.file"
    out.write_text("as it was")
    with pytest.raises(ValueError) as info:
        LIMIT_ROADS[road](source, out)
    assert str(info.value) == (
        f"placeholder occurrence limit 4096 exceeded in the translation unit 'big' of {source}"
    )
    assert out.read_text() == "as it was"


@pytest.mark.parametrize("name", UNDER_LIMIT)
@pytest.mark.parametrize("road", ["stream export.tmx", "stream export.xliff ungrouped"])
def test_a_unit_at_the_limit_is_written_and_read_back(tmp_path: Path, name: str, road: str) -> None:
    file_name, text = UNDER_LIMIT[name]
    source = tmp_path / file_name
    source.write_text(text)
    out = tmp_path / ("out.tmx" if road.endswith("tmx") else "out.xlf")
    LIMIT_ROADS[road](source, out)
    assert parse.file(str(out)).data["big"].source == parse.file(str(source)).data["big"].source


def test_a_read_without_projection_is_not_limited(tmp_path: Path) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(LIMIT_FILES["tmx codes"][1])
    out = tmp_path / "out.tmx"
    document = stream.file(str(source), runtime_placeholders=False, inline_placeholders=False)
    document.export.tmx(str(out))
    assert len(parse.file(str(out), inline_placeholders=False).data["big"].tags.source_parts) > 4096


# One unit split across the per-locale files of an XLIFF document.
SPLIT = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    + "".join(
        f'<file original="a" source-language="en" target-language="{locale}"'
        f' datatype="plaintext"><body>'
        f'<trans-unit id="u1"><source>Hello</source><target>{hello}</target></trans-unit>'
        f'<trans-unit id="u2"><source>Bye</source><target>{bye}</target></trans-unit>'
        "</body></file>"
        for locale, hello, bye in (("de", "Hallo", "Tschuess"), ("fr", "Salut", "Au revoir"))
    )
    + "</xliff>"
)


@pytest.mark.parametrize(
    "road",
    [
        pytest.param(lambda src, out: stream.file(str(src)).export.tmx(str(out)), id="stream"),
        pytest.param(
            lambda src, out: parse.write.tmx(stream.file(str(src)), str(out)), id="stream-write"
        ),
        pytest.param(lambda src, out: parse.file(str(src)).export.tmx(str(out)), id="whole"),
    ],
)
def test_a_unit_split_across_files_keeps_its_tuids_apart(tmp_path: Path, road: Any) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(SPLIT)
    out = tmp_path / "out.tmx"
    road(source, out)
    assert_valid_tmx(out)
    tuids = [tu.get("tuid") for tu in etree.parse(str(out)).iter("tu")]
    assert len(tuids) == len(set(tuids))
    translations = {
        (unit.source, locale, target.text)
        for unit in parse.file(str(out)).data.values()
        for locale, target in unit.targets.items()
    }
    assert translations == {
        ("Hello", "de", "Hallo"),
        ("Hello", "fr", "Salut"),
        ("Bye", "de", "Tschuess"),
        ("Bye", "fr", "Au revoir"),
    }


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize(
    "regen",
    [
        pytest.param(lambda doc, src, out: doc.regen.xliff(str(src), str(out)), id="proxy"),
        pytest.param(
            lambda doc, src, out: asyncio.run(parse.write.regen.xliff(doc, str(src), str(out))),
            id="async",
        ),
    ],
)
def test_regeneration_names_a_unit_it_cannot_write(tmp_path: Path, layout: str, regen: Any) -> None:
    source = tmp_path / "in.xlf"
    units = (
        '<trans-unit id="u1"><source>a</source><target>b</target></trans-unit>'
        '<trans-unit id="u2"><source>c</source></trans-unit>'
    )
    source.write_text(
        X12_HEAD.format(target='target-language="de" ') + layout.format(units=units) + X12_TAIL
    )
    document = parse.file(str(source))
    document.data["u2"].target = "x\x01y"
    out = tmp_path / "out.xlf"
    out.write_text("as it was")
    with pytest.raises(ValueError) as info:
        regen(document, source, out)
    assert str(info.value) == (
        f"cannot write the translation unit 'u2' to {str(out)!r}: "
        "it holds U+0001, a character XML 1.0 cannot hold"
    )
    assert out.read_text() == "as it was"


@pytest.mark.parametrize(
    "road",
    [
        pytest.param(lambda src, out: convert.tmx_to_tmx(str(src), str(out)), id="tmx_to_tmx"),
        pytest.param(lambda src, out: stream.file(str(src)).export.tmx(str(out)), id="stream"),
        pytest.param(
            lambda src, out: parse.write.tmx(stream.file(str(src)), str(out)), id="stream-write"
        ),
        pytest.param(lambda src, out: parse.file(str(src)).export.tmx(str(out)), id="whole"),
    ],
)
def test_repeated_tmx_tuids_are_written_as_the_file_gave_them(tmp_path: Path, road: Any) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(
        TMX_HEAD
        + "".join(
            f'<tu tuid="t1"><tuv xml:lang="en"><seg>A{n}</seg></tuv>'
            f'<tuv xml:lang="de"><seg>B{n}</seg></tuv></tu>'
            for n in range(2)
        )
        + "</body></tmx>"
    )
    out = tmp_path / "out.tmx"
    road(source, out)
    assert [tu.get("tuid") for tu in etree.parse(str(out)).iter("tu")] == ["t1", "t1"]
    assert {key: unit.targets["de"].text for key, unit in parse.file(str(out)).data.items()} == {
        "t1": "B0",
        "t1#2": "B1",
    }


def _x12_file(unit: str, target: str | None, text: str) -> str:
    language = "" if target is None else f' target-language="{target}"'
    return (
        f'<file original="{unit}.txt" source-language="en"{language} datatype="plaintext"><body>'
        f'<trans-unit id="{unit}"><source>s</source><target>{text}</target></trans-unit>'
        "</body></file>"
    )


_TO_TMX_ROADS: dict[str, Callable[[Path, Path], Any]] = {
    "parse export": lambda s, o: parse.xliff(str(s), progress=False).export.tmx(o),
    "write parse": lambda s, o: write.tmx(parse.xliff(str(s), progress=False), o),
    "stream export": lambda s, o: stream.xliff(str(s)).export.tmx(o),
    "write stream": lambda s, o: write.tmx(stream.xliff(str(s)), o),
}


@pytest.mark.parametrize("road", _TO_TMX_ROADS.values(), ids=_TO_TMX_ROADS.keys())
@pytest.mark.parametrize(
    ("files", "refused"),
    [
        # A unit's target language is its own file's: never another file's.
        ([("u1", None), ("u2", "de")], "u1"),
        ([("u1", "de"), ("u2", None)], "u2"),
        ([("u1", "de"), ("u2", "fr"), ("u3", None)], "u3"),
        ([("u1", "de"), ("u2", "fr")], None),
        ([("u1", "de"), ("u2", "de")], None),
    ],
)
def test_files_of_one_xliff_keep_their_own_target_language(
    tmp_path: Path, road: Any, files: list[tuple[str, str | None]], refused: str | None
) -> None:
    source = tmp_path / "in.xlf"
    source.write_text(
        '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        + "".join(_x12_file(unit, target, f"t-{unit}") for unit, target in files)
        + "</xliff>"
    )
    out = tmp_path / "out.tmx"
    if refused is not None:
        with pytest.raises(ValueError) as info:
            road(source, out)
        assert str(info.value) == (
            f"cannot write the translation unit {refused!r} to {str(out)!r}: XLIFF document has "
            f"translations but no target language in the unit's file '{refused}.txt'; "
            "give a target locale"
        )
        assert not out.exists()
        return
    road(source, out)
    back = parse.tmx(str(out), progress=False)
    written = {
        k: {lang: t.text for lang, t in v.targets.items()} or v.target for k, v in back.data.items()
    }
    assert written == {unit: {target: f"t-{unit}"} for unit, target in files}
