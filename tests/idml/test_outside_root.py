"""Comments and instructions before and after a story's root survive the rewrite."""

from __future__ import annotations

import asyncio
from contextlib import contextmanager

import pytest

import movra.stream
from movra.data.structure import BaseStructure, StreamingStructure
from movra.exporters import idml
from movra.exporters.idml import export_idml, export_idml_async
from movra.exporters.regen import regen_idml
from tests.idml._packages import DECLARATION, PKG_NS, member, para, read_units, run, write_idml

STORY = "Stories/Story_u1.xml"
ROOT = (
    f'<idPkg:Story xmlns:idPkg="{PKG_NS}" DOMVersion="7.5"><Story Self="u1">'
    + para(run("first"))
    + para(run("second"))
    + "</Story></idPkg:Story>"
)

# (prolog, epilog, what the rewrite writes before the root, after it)
POSITIONS = {
    "before the root": (
        "<!-- note --><?app keep  this?>\n",
        "",
        b"<!-- note --><?app keep  this?>",
        b"",
    ),
    "after the root": ("", "\n<!--end-->\n<?tail?>", b"", b"<!--end--><?tail?>"),
    "both": ("<?a?>\n", "<!--z\u00e9-->", b"<?a?>", "<!--z\u00e9-->".encode()),
    "between the declaration and the root": (
        DECLARATION + "\n<!--first-->",
        "",
        b"<!--first-->",
        b"",
    ),
    "with the declaration, both sides": (
        DECLARATION + "<!--a--><?b c?>",
        "<!--d-->",
        b"<!--a--><?b c?>",
        b"<!--d-->",
    ),
}


def package(tmp_path, prolog: str, epilog: str):
    return write_idml(tmp_path / "source.idml", {STORY: (prolog + ROOT + epilog).encode()})


def translated(source) -> dict:
    units = read_units(source)
    for data in units.values():
        data.target = data.source.upper()
    return units


def whole(source, out):
    export_idml(BaseStructure("en", None, translated(source)), out, source)


def streamed(source, out):
    streaming = movra.stream.idml(str(source), "en")

    def items():
        for key, data in streaming.items:
            data.target = data.source.upper()
            yield key, data

    export_idml(StreamingStructure("en", None, items()), out, source)


def regenerated(source, out):
    regen_idml(BaseStructure("en", None, translated(source)), source, out)


def in_the_background(source, out):
    asyncio.run(export_idml_async(BaseStructure("en", None, translated(source)), out, source))


ROADS = [whole, streamed, regenerated, in_the_background]


@pytest.fixture(params=["compiled", "lxml"])
def rewrite(request, monkeypatch):
    if request.param == "lxml":
        monkeypatch.setattr(idml, "_native_rewriter", None)
    return request.param


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("road", ROADS, ids=lambda road: road.__name__)
def test_nodes_outside_the_root_stay_in_place(tmp_path, position, road, rewrite):
    prolog, epilog, before, after = POSITIONS[position]
    source = package(tmp_path, prolog, epilog)
    road(source, tmp_path / "out.idml")
    written = member(tmp_path / "out.idml", STORY)
    declaration = b"<?xml version='1.0' encoding='UTF-8'?>\n"
    assert written.startswith(declaration + before + b"<idPkg:Story ")
    assert written.endswith(b"</idPkg:Story>" + after)
    assert b"<Content>FIRST</Content>" in written
    assert b"<Content>SECOND</Content>" in written


@pytest.mark.parametrize("position", POSITIONS)
def test_both_rewrites_write_the_same_bytes(tmp_path, position, monkeypatch):
    prolog, epilog, _, _ = POSITIONS[position]
    source = package(tmp_path, prolog, epilog)
    assert idml._native_rewrite(member(source, STORY), []) is not None
    whole(source, tmp_path / "compiled.idml")
    monkeypatch.setattr(idml, "_native_rewriter", None)
    whole(source, tmp_path / "lxml.idml")
    assert member(tmp_path / "compiled.idml", STORY) == member(tmp_path / "lxml.idml", STORY)


def test_nodes_outside_the_root_are_serialised_apart_from_the_story(tmp_path, monkeypatch):
    # lxml serialises a node beside the root in time of the root's siblings: handed
    # those nodes, the rewrite of a story with many of them would be quadratic.
    handed = []

    class Recording:
        def __init__(self, writer):
            self._writer = writer

        def write(self, node, *args, **kwargs):
            handed.append(node)
            return self._writer.write(node, *args, **kwargs)

        def __getattr__(self, name):
            return getattr(self._writer, name)

    opened = idml.xml_writer

    @contextmanager
    def recording_writer(*args, **kwargs):
        with opened(*args, **kwargs) as writer:
            yield Recording(writer)

    serialised = idml.node_bytes

    def recording_bytes(node):
        handed.append(node)
        return serialised(node)

    monkeypatch.setattr(idml, "xml_writer", recording_writer)
    monkeypatch.setattr(idml, "node_bytes", recording_bytes)
    monkeypatch.setattr(idml, "_native_rewriter", None)
    source = package(tmp_path, "<!--a--><?b?>" * 50, "<?c d?><!--e-->" * 50)
    whole(source, tmp_path / "out.idml")
    outside = [node for node in handed if not isinstance(node, str) and node.getparent() is None]
    assert len(outside) == 200
    assert all(node.getprevious() is None and node.getnext() is None for node in outside)
    written = member(tmp_path / "out.idml", STORY)
    assert written.count(b"<!--a--><?b?>") == 50
    assert written.endswith(b"</idPkg:Story>" + b"<?c d?><!--e-->" * 50)
