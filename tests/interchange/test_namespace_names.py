"""A namespace declaration below the root: every read road takes what lxml takes and
refuses, naming the file, what lxml refuses (the native reader asks lxml's judge about
each name that is not plainly a URI)."""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest
from lxml import etree

import movra.parse
import movra.parse.async_
import movra.quick_parse
import movra.stream

TMX = (
    '<?xml version="1.0"?>\n<tmx version="1.4"><header srclang="en" datatype="plaintext"'
    ' segtype="sentence" adminlang="en" creationtool="t" creationtoolversion="1" o-tmf="x"/>'
    '<body>\n<tu{tu}><tuv xml:lang="en"{tuv}><seg{seg}>Hello <ph x="1"{code}>x</ph></seg></tuv>'
    '<tuv xml:lang="de"><seg>Hallo</seg></tuv></tu>\n</body></tmx>\n'
)
XLIFF = (
    '<?xml version="1.0"?>\n<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="a" source-language="en" target-language="de" datatype="plaintext"><body>\n'
    '<trans-unit id="1"{tu}><source{seg}>Hello <x id="1"{code}/></source><target>Hallo</target>'
    "</trans-unit>\n</body></file></xliff>\n"
)
PLACES = {"tmx": ("tu", "tuv", "seg", "code"), "xliff": ("tu", "seg", "code")}
REFUSED = [":bad", "http://a b", "a|b", "#a#b"]
TAKEN = ["MQXliff", "../rel/a", "urn:x:y", "http://[::1]/a", "//host/x", "a:b:c", "x?y=1"]
CASES = [
    pytest.param(
        kind, place, f"xmlns{prefix}", uri, uri in TAKEN, id=f"{kind}-{place}-xmlns{prefix}={uri}"
    )
    for kind, places in PLACES.items()
    for place in places
    for prefix in (":q", "")
    for uri in REFUSED + TAKEN
    # A default namespace on a TMX or XLIFF element moves it out of its format.
    if prefix or uri in REFUSED
]


def _file(tmp_path: Path, kind: str, place: str, name: str, uri: str) -> Path:
    fields = dict.fromkeys(PLACES["tmx"], "")
    fields[place] = f' {name}="{uri}"'
    path = tmp_path / f"doc.{kind}"
    path.write_text((TMX if kind == "tmx" else XLIFF).format(**fields), encoding="utf-8")
    return path


def _streamed(kind: str, path: Path) -> None:
    items = getattr(movra.stream, kind)(str(path)).items
    for _ in items:
        pass


def _async(kind: str, path: Path) -> None:
    async def read() -> None:
        async for _ in getattr(movra.parse.async_, kind)(str(path)):
            pass

    asyncio.run(read())


def _roads(kind: str, path: Path, tmp_path: Path) -> dict:
    roads = {
        "whole": lambda: getattr(movra.parse, kind)(str(path), progress=False),
        "whole with tags": lambda: getattr(movra.parse, kind)(str(path), include_tags=True),
        "streamed": lambda: _streamed(kind, path),
        "async": lambda: _async(kind, path),
    }
    if kind == "tmx":
        roads["to tmx"] = lambda: movra.quick_parse.tmx_to_tmx(path, tmp_path / "out.tmx")
        roads["to xliff"] = lambda: movra.quick_parse.tmx_to_xliff(path, tmp_path / "out.xlf")
    return roads


@pytest.mark.parametrize(("kind", "place", "name", "uri", "taken"), CASES)
def test_every_read_road_judges_a_namespace_name_below_the_root_as_lxml(
    tmp_path: Path, kind: str, place: str, name: str, uri: str, taken: bool
) -> None:
    path = _file(tmp_path, kind, place, name, uri)
    if taken:
        etree.parse(str(path))
    else:
        with pytest.raises(etree.XMLSyntaxError, match="is not a valid URI"):
            etree.parse(str(path))
    for road, read in _roads(kind, path, tmp_path).items():
        if taken:
            read()
            continue
        with pytest.raises(ValueError) as caught:
            read()
        message = str(caught.value)
        assert f"invalid namespace URI in {name} at byte " in message, road
        assert str(path) in message, road
