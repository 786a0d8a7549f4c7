"""A workbook part declaring a namespace name that is no URI is refused on every road: read
whole, streamed and asynchronously, by the compiled scanner and the Python reader, and
regenerated, each naming the workbook and the part in the parser's words. A sheet whose
root namespace is such a name would otherwise read as no rows at all (mutated workbooks
found it)."""

from __future__ import annotations

import asyncio
from pathlib import Path

import pytest

import movra.parse
import movra.parse.write.regen as regen
import movra.stream
from movra.data.structure import BaseStructure, Data
from movra.parsers.xlsx import _scan
from tests.xlsx._packages import SHEET_NS, inline, row, sheet_xml, write_package

SHEET = "xl/worksheets/sheet1.xml"
SHARED = "xl/sharedStrings.xml"
HEADER = row(inline("A1", "id"), inline("B1", "en"), inline("C1", "fr"), r="1")
UNIT = row(inline("A2", "k"), inline("B2", "Hello"), r="2")


def _sheet_root(namespace: str) -> str:
    return sheet_xml(HEADER + UNIT, namespace=namespace)


def _on_a_row(declaration: str) -> str:
    return sheet_xml(HEADER + UNIT.replace("<row ", f"<row {declaration} ", 1))


def _shared(declaration: str) -> tuple[str, str]:
    cells = row(inline("A2", "k"), '<c r="B2" t="s"><v>0</v></c>', r="2")
    return sheet_xml(
        HEADER + cells
    ), f'<sst xmlns="{SHEET_NS}"><si {declaration}><t>Hello</t></si></sst>'


# (sheet, shared strings or None, the part refused, the parser's words)
REFUSED = {
    "sheet root": (
        _sheet_root("http://schemas.openxmlformats.org/spreadshee]]>tml/2006/main"),
        None,
        SHEET,
        "xmlns: 'http://schemas.openxmlformats.org/spreadshee]]>tml/2006/main' is not a valid URI",
    ),
    "on a later row": (_on_a_row('xmlns:q=":bad"'), None, SHEET, "xmlns:q: ':bad' is not a valid URI"),
    "a space": (_on_a_row('xmlns:q="a b"'), None, SHEET, "xmlns:q: 'a b' is not a valid URI"),
    "past ASCII": (_on_a_row('xmlns:q="urn:\u00e9"'), None, SHEET, "xmlns:q: 'urn:\u00e9' is not a valid URI"),
    "a shared string": (*_shared('xmlns:q="%zz"'), SHARED, "xmlns:q: '%zz' is not a valid URI"),
}  # fmt: skip


async def _drain(path: str) -> list[object]:
    return [item async for item in movra.parse.async_.xlsx(path, "en", "fr")]


READS = {
    "whole": lambda path: list(movra.parse.xlsx(path, "en", "fr", progress=False).data.items()),
    "streamed": lambda path: list(movra.stream.xlsx(path, "en", "fr").items),
    "async": lambda path: asyncio.run(_drain(path)),
}


def _book(tmp_path: Path, sheet: str, shared: str | None) -> str:
    extra = {} if shared is None else {"shared": shared}
    return write_package(tmp_path / "book.xlsx", [("S", sheet)], **extra)


@pytest.fixture(params=["compiled", "python"])
def scanner(request, monkeypatch):
    if request.param == "python":
        monkeypatch.setattr(_scan, "_native_scanner", None)
    elif not _scan.available():
        pytest.skip("the native module has no scanner")
    return request.param


@pytest.mark.parametrize("read", READS.values(), ids=READS)
@pytest.mark.parametrize(("sheet", "shared", "part", "words"), REFUSED.values(), ids=REFUSED)
def test_a_namespace_name_that_is_no_uri_is_refused_on_every_read(
    tmp_path, scanner, read, sheet, shared, part, words
):
    path = _book(tmp_path, sheet, shared)
    with pytest.raises(ValueError) as caught:
        read(path)
    assert str(caught.value) == f"{path}: XLSX part {part} cannot be read: {words}"


@pytest.mark.parametrize(("sheet", "shared", "part", "words"), REFUSED.values(), ids=REFUSED)
def test_regeneration_refuses_it_alike(tmp_path, sheet, shared, part, words):
    path = _book(tmp_path, sheet, shared)
    output = tmp_path / "out.xlsx"
    document = BaseStructure("en", "fr", {"k": Data(source="Hello", target="Bonjour")})
    with pytest.raises(ValueError) as caught:
        regen.xlsx(document, path, output, target_locale="fr")
    # The same words, with the place the tree parse found it.
    assert str(caught.value).startswith(f"{path}: XLSX part {part} cannot be read: {words}, line ")
    assert not output.exists()


@pytest.mark.parametrize("read", READS.values(), ids=READS)
@pytest.mark.parametrize(
    "namespace", ["http://user@example.com/a:b", "http://[::1]/x", "rel/ative", "urn:a"]
)
def test_names_the_parser_takes_as_uris_read_and_regenerate(tmp_path, scanner, read, namespace):
    # Names the scanner cannot tell at a glance are judged by the parser.
    path = _book(tmp_path, _on_a_row(f'xmlns:q="{namespace}"'), None)
    assert [key for key, _unit in read(path)] == ["k"]
    output = tmp_path / "out.xlsx"
    document = BaseStructure("en", "fr", {"k": Data(source="Hello", target="Bonjour")})
    regen.xlsx(document, path, output, target_locale="fr")
    back = movra.parse.xlsx(str(output), "en", "fr", progress=False)
    assert back.data["k"].target == "Bonjour"
