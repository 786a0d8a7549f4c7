"""DOCX and PPTX read by default: a paragraph's codes are tokens `{MOVRA_P1}`, as HTML and IDML
hold theirs, so a translation keeps its links, bold and italic runs and fields on every road.

Each package is read whole or streamed, translated in memory or through XLIFF, PO or TMX (the
exchange file edited as a translator's tool would, read back whole or streamed), and written
into its source; what the parts hold is counted before and after. The plain road
(`inline_placeholders=False`) still reads the text alone.
"""

from __future__ import annotations

import functools
import re
import shutil
import zipfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

import movra
from tests.office._packages import FIXTURES, rendered_text
from tests.office.test_public_round_trips import rich_docx, rich_pptx

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
NS = {"w": W, "a": A}
_TOKEN = re.compile(r"\{MOVRA_P\d+\}")
PLAIN = {"inline_placeholders": False}


@pytest.fixture(autouse=True)
def built_in(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def fixture(name: str) -> Callable[[Path], Path]:
    return lambda directory: Path(shutil.copy(FIXTURES / name, directory / name))


SOURCES = [
    pytest.param(lambda directory: rich_docx(directory)[0], id="rich.docx"),
    pytest.param(lambda directory: rich_pptx(directory)[0], id="rich.pptx"),
    pytest.param(fixture("par-hyperlinks.docx"), id="par-hyperlinks.docx"),
    pytest.param(fixture("comments-rich-para.docx"), id="comments-rich-para.docx"),
    pytest.param(fixture("txt-text.pptx"), id="txt-text.pptx"),
    pytest.param(fixture("prs-notes.pptx"), id="prs-notes.pptx"),
]


# -- what a package holds ---------------------------------------------------------------------


def _has_text(element: etree._Element, tag: str) -> bool:
    return any((node.text or "").strip() for node in element.iter(tag))


def counts(path: Path) -> dict[str, int]:
    """Links, bold and italic runs holding text, and fields, over the package's parts."""
    found = dict.fromkeys(("links", "bold runs", "italic runs", "fields"), 0)
    with zipfile.ZipFile(path) as package:
        names = [n for n in package.namelist() if n.endswith(".xml")]
        roots = [etree.fromstring(package.read(name)) for name in names]
    for root in roots:
        if path.suffix == ".docx":
            t = f"{{{W}}}t"
            runs = [r for r in root.iter(f"{{{W}}}r") if _has_text(r, t)]
            found["links"] += sum(_has_text(link, t) for link in root.iter(f"{{{W}}}hyperlink"))
            found["bold runs"] += sum(r.find("w:rPr/w:b", NS) is not None for r in runs)
            found["italic runs"] += sum(r.find("w:rPr/w:i", NS) is not None for r in runs)
            found["fields"] += len(
                root.xpath("//w:fldChar[@w:fldCharType='begin']|//w:fldSimple", namespaces=NS)
            )
        else:
            t = f"{{{A}}}t"
            runs = [r for r in root.iter(f"{{{A}}}r") if _has_text(r, t)]
            found["links"] += sum(r.find("a:rPr/a:hlinkClick", NS) is not None for r in runs)
            found["bold runs"] += sum(r.find("a:rPr[@b='1']", NS) is not None for r in runs)
            found["italic runs"] += sum(r.find("a:rPr[@i='1']", NS) is not None for r in runs)
            found["fields"] += len(root.xpath("//a:fld", namespaces=NS))
    return found


def plain_texts(path: Path) -> dict[str, str]:
    document = getattr(movra.parse, path.suffix[1:])(str(path), "en", progress=False, **PLAIN)
    return {key: data.source for key, data in document.data.items()}


# -- translations ---------------------------------------------------------------------------

# Markup, entity and escape sequences of an exchange file stay as they are.
_EDITED = re.compile(r"(<[^>]*>|&#?\w+;|\\.|\{MOVRA_P\d+\})|([a-z])")


def capitals(text: str) -> str:
    """The translation: every ASCII letter of the text in capitals, codes kept."""
    return _EDITED.sub(lambda m: m.group(1) or m.group(2).upper(), text)


def _edited(
    path: Path, pattern: str, target: Callable[[re.Match[str]], str], flags: int = re.S
) -> None:
    path.write_text(
        re.sub(pattern, target, path.read_text(encoding="utf-8"), flags=flags), encoding="utf-8"
    )


def read(path: Path, streamed: bool) -> Any:
    fmt = path.suffix[1:]
    if streamed:
        return getattr(movra.stream, fmt)(str(path), "en", "de")
    return getattr(movra.parse, fmt)(str(path), "en", "de", progress=False)


def in_memory(document: Any, directory: Path, streamed: bool) -> Any:
    if not streamed:
        for data in document.data.values():
            data.target = capitals(data.source)
        return document

    def translated(items: Iterator[tuple[str, Any]]) -> Iterator[tuple[str, Any]]:
        for key, data in items:
            data.target = capitals(data.source)
            yield key, data

    document.items = translated(document.items)
    return document


def wrapped(document: Any, directory: Path, streamed: bool) -> Any:
    """Each whole unit between guillemets, its codes inside."""
    for data in document.data.values():
        data.target = f"«{data.source}»"
    return document


def via_xliff(document: Any, directory: Path, streamed: bool, *, export: bool = False) -> Any:
    path = directory / "exchange.xlf"
    if export:
        document.export.xliff(str(path))
    else:
        movra.write.xliff(document, str(path))
    _edited(
        path,
        r"<source>(.*?)</source>",
        lambda m: f"<source>{m.group(1)}</source><target>{capitals(m.group(1))}</target>",
    )
    return movra.stream.xliff(str(path)) if streamed else movra.parse.xliff(str(path))


def via_po(document: Any, directory: Path, streamed: bool) -> Any:
    path = directory / "exchange.po"
    movra.write.po(document, str(path))
    _edited(
        path,
        r'^msgid ((?:".*"\n)+)msgstr ""\n',
        lambda m: f"msgid {m.group(1)}msgstr {capitals(m.group(1))}",
        re.M,
    )
    return movra.stream.po(str(path), "en", "de") if streamed else movra.parse.po(str(path))


def via_tmx(document: Any, directory: Path, streamed: bool) -> Any:
    path = directory / "exchange.tmx"
    movra.write.tmx(document, str(path))
    _edited(
        path,
        r"<seg>(.*?)</seg>(\s*)</tuv>",
        lambda m: (
            f'<seg>{m.group(1)}</seg></tuv><tuv xml:lang="de"><seg>{capitals(m.group(1))}</seg>'
            f"{m.group(2)}</tuv>"
        ),
    )
    if streamed:
        return movra.stream.tmx(str(path), "en", "de")
    return movra.parse.tmx(str(path), "en", "de", progress=False)


ROADS = [
    pytest.param(in_memory, False, id="memory-whole"),
    pytest.param(in_memory, True, id="memory-streamed"),
    pytest.param(via_xliff, False, id="xliff-whole"),
    pytest.param(via_xliff, True, id="xliff-streamed"),
    # The document's own export: a streamed read's goes past the compiled plain-text writer.
    pytest.param(functools.partial(via_xliff, export=True), True, id="xliff-export-streamed"),
    pytest.param(via_po, False, id="po-whole"),
    pytest.param(via_po, True, id="po-streamed"),
    pytest.param(via_tmx, False, id="tmx-whole"),
    pytest.param(via_tmx, True, id="tmx-streamed"),
]


def translated_package(make: Callable[[Path], Path], road: Any, streamed: bool, tmp: Path):
    source = make(tmp)
    fmt = source.suffix[1:]
    back = road(read(source, streamed), tmp, streamed)
    output = tmp / f"out.{fmt}"
    result = getattr(movra.write, fmt)(back, str(output), str(source), target_locale="de")
    return source, output, result


# -- tests ----------------------------------------------------------------------------------


@pytest.mark.parametrize(("road", "streamed"), ROADS)
@pytest.mark.parametrize("make", SOURCES)
def test_every_road_keeps_links_formatting_and_fields(
    tmp_path: Path, make: Callable[[Path], Path], road: Any, streamed: bool
) -> None:
    source, output, result = translated_package(make, road, streamed, tmp_path)
    assert result.warnings == ()
    before = counts(source)
    assert any(before.values())
    assert counts(output) == before
    # Every unit is placed under its id, translated, codes in place.
    assert plain_texts(output) == {key: capitals(text) for key, text in plain_texts(source).items()}
    document = getattr(movra.parse, source.suffix[1:])(str(source), "en", progress=False)
    again = getattr(movra.parse, source.suffix[1:])(str(output), "en", progress=False)
    assert {key: data.source for key, data in again.data.items()} == {
        key: capitals(data.source) for key, data in document.data.items()
    }


@pytest.mark.parametrize("make", SOURCES)
def test_the_default_road_reads_the_plain_text_with_tokens(
    tmp_path: Path, make: Callable[[Path], Path]
) -> None:
    source = make(tmp_path)
    fmt = source.suffix[1:]
    coded = getattr(movra.parse, fmt)(str(source), "en", progress=False)
    streamed = dict(getattr(movra.stream, fmt)(str(source), "en").items)
    plain = plain_texts(source)
    # The same units under the same ids; only the tokens tell the two roads apart.
    assert {key: _TOKEN.sub("", data.source) for key, data in coded.data.items()} == plain
    assert {key: data.source for key, data in streamed.items()} == {
        key: data.source for key, data in coded.data.items()
    }
    for data in coded.data.values():
        tokens = _TOKEN.findall(data.source)
        codes = data.tags.source_tag_map.values() if data.tags is not None else []
        assert [c.attributes["movra.placeholder.token"] for c in codes] == tokens


@pytest.mark.parametrize(
    ("writer", "reader", "marked"),
    [
        pytest.param("xliff", "xliff", "<bx ", id="xliff"),
        pytest.param("tmx", "tmx", "<bpt ", id="tmx"),
        pytest.param("po", "po", "<run id=", id="po"),
        pytest.param("csv", "csv", "<run id=", id="csv"),
        pytest.param("json_i18n", "json_i18n", "<run id=", id="json"),
    ],
)
def test_exchange_files_carry_the_codes_as_html_pages_do(
    tmp_path: Path, writer: str, reader: str, marked: str
) -> None:
    # XLIFF and TMX hold each code as an element, the text formats as the reader's markup;
    # no token is written out.
    source, _ = rich_docx(tmp_path)
    document = movra.parse.docx(str(source), "en", "de", progress=False)
    path = tmp_path / f"exchange.{writer}"
    getattr(movra.write, writer)(document, str(path))
    written = path.read_text(encoding="utf-8")
    assert marked in written
    assert "MOVRA_P" not in written


@pytest.mark.skipif(
    shutil.which("soffice") is None or shutil.which("pdftotext") is None,
    reason="LibreOffice (soffice) and pdftotext are needed to render a written package",
)
@pytest.mark.parametrize(
    ("make", "road", "words"),
    [
        pytest.param(
            lambda directory: rich_docx(directory)[0],
            via_po,
            # LibreOffice shows the page number it counts, not the field's stored result.
            ["THE QUICK BROWN FOX JUMPS.", "SEE OUR SITE NOW.", "PAGE 1", "FOOTER 1"],
            id="docx-po",
        ),
        pytest.param(
            lambda directory: rich_pptx(directory)[0],
            via_xliff,
            ["BOLD AND PLAIN"],
            id="pptx-xliff",
        ),
        # Text around the codes needs new runs: the package names them in comments.
        pytest.param(
            lambda directory: rich_docx(directory)[0],
            wrapped,
            ["«The quick brown fox jumps.»", "«See our site now.»", "«Page 1»"],
            id="docx-new-runs",
        ),
        pytest.param(
            lambda directory: rich_pptx(directory)[0],
            wrapped,
            ["«bold and plain»", "«Quarterly review»"],
            id="pptx-new-runs",
        ),
    ],
)
def test_libreoffice_renders_a_translation_of_the_default_road(
    tmp_path: Path, make: Callable[[Path], Path], road: Any, words: list[str]
) -> None:
    _, output, _ = translated_package(make, road, False, tmp_path)
    if road is wrapped:
        with zipfile.ZipFile(output) as package:
            assert any(b"<!--movra:added " in package.read(name) for name in package.namelist())
    shown = rendered_text(output)
    assert [w for w in words if w not in shown] == []
