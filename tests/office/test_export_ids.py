"""An exported DOCX or PPTX package reads back under its source's unit ids.

Alternative texts, comments and properties are named by node positions in their
part, so a rewrite that changes the nodes before one would rename it.
"""

from __future__ import annotations

import copy
import io
import random
import re
import struct
import zlib
from collections.abc import Callable
from pathlib import Path
from typing import Any
from xml.sax.saxutils import escape

import docx
import pptx
import pytest
from docx.enum.text import WD_BREAK
from lxml import etree
from pptx.util import Inches

import movra.office
from movra.office._extract import _extract_docx_part, _extract_pptx_part
from movra.office._rewrite_docx import _rewrite_docx_part
from movra.office._rewrite_pptx import _rewrite_pptx_part
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from tests.office._packages import warning_codes
from tests.office._rewrite_helpers import DRAWING, WORD, A, Run, W

WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"


@pytest.fixture(autouse=True)
def built_in(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def png() -> bytes:
    """A one-pixel PNG image."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        crc = zlib.crc32(kind + data) & 0xFFFFFFFF
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00"))
        + chunk(b"IEND", b"")
    )


# ---------------------------------------------------------------------------
# Translations


def mark(text: str) -> str:
    return f"«{text}»"


def flatten(text: str) -> str:
    """No tab or line feed left: the source's become surplus."""
    return mark(text.replace("\t", " ").replace("\n", " "))


def swap(text: str) -> str:
    """Tabs and line feeds change places, so their kinds follow another order."""
    return mark(text.translate({9: 10, 10: 9}))


def gathered(text: str) -> str:
    """The separators all moved behind the text."""
    separators = "".join(re.findall("[\t\n]", text))
    return mark(re.sub("[\t\n]", "", text)) + separators


def first_line(text: str) -> str:
    return mark(text.split("\n")[0])


TRANSLATIONS = [mark, flatten, swap, gathered]
PPTX_TRANSLATIONS = [mark, flatten, first_line]

_TOKEN = re.compile(r"(\{MOVRA_P\d+\})")

# The plain road reads a paragraph as its text; the default one holds its codes as
# tokens, and a translation there changes each text between codes and separators,
# keeping the codes in place.
ROADS = {"plain": {"inline_placeholders": False}, "codes": {}, "whole": {}}


def between_codes(translate: Callable[[str], str]) -> Callable[[str], str]:
    """Each text between two codes, tabs and line feeds marked, the separators of each
    text between two codes changed as `translate` changes a text's."""
    separators: Callable[[str], str] = {
        flatten: lambda t: t.replace("\t", " ").replace("\n", " "),
        swap: lambda t: t.translate({9: 10, 10: 9}),
        first_line: lambda t: t.split("\n")[0],
    }.get(translate, lambda t: t)

    def translated(source: str) -> str:
        out = []
        for piece in _TOKEN.split(source):
            if _TOKEN.fullmatch(piece):
                out.append(piece)
                continue
            texts = re.split("([\t\n])", piece)
            out.append(separators("".join(t if t in ("\t", "\n", "") else mark(t) for t in texts)))
        return "".join(out)

    return translated


def round_trip(path: Path, translate: Callable[[str], str], road: str = "plain") -> tuple[Any, Any]:
    fmt = path.suffix[1:]
    read = getattr(movra.office, "import_" + fmt)
    document = read(path, "en", progress=False, **ROADS[road])
    if road == "codes":
        translate = between_codes(translate)
    for data in document.data.values():
        data.target = translate(data.source)
    output = path.with_name("out." + fmt)
    result = getattr(movra.office, "export_" + fmt)(document, output)
    assert warning_codes(result.warnings, document.data) == []
    back = read(output, "en", progress=False, **ROADS[road])
    return document, back


def assert_same_ids(document: Any, back: Any) -> None:
    assert list(back.data) == list(document.data)
    assert [d.source for d in back.data.values()] == [d.target for d in document.data.values()]


# ---------------------------------------------------------------------------
# DOCX built with python-docx


def docx_runs(document: Any) -> None:
    paragraph = document.add_paragraph()
    paragraph.add_run("Bold ").bold = True
    paragraph.add_run("italic").italic = True
    paragraph.add_run(" plain")


def docx_breaks(document: Any) -> None:
    run = document.add_paragraph().add_run("one")
    run.add_break()
    run.add_text("two")
    run.add_break(WD_BREAK.PAGE)
    run.add_text("three")


def docx_tabs(document: Any) -> None:
    paragraph = document.add_paragraph()
    paragraph.add_run("a\tb").bold = True
    paragraph.add_run("\tc\nd")


def docx_field(document: Any) -> None:
    paragraph = document.add_paragraph("Page ")
    field = etree.SubElement(paragraph._p, f"{{{W}}}fldSimple", {f"{{{W}}}instr": "PAGE"})
    etree.SubElement(etree.SubElement(field, f"{{{W}}}r"), f"{{{W}}}t").text = "1"
    paragraph.add_run("\tof many")


def docx_table(document: Any) -> None:
    table = document.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "cell\tone"
    table.cell(0, 1).paragraphs[0].add_run("cell").bold = True
    table.cell(0, 1).paragraphs[0].add_run("\ntwo")


def docx_picture_in_text(document: Any) -> None:
    paragraph = document.add_paragraph("before\t")
    paragraph.add_run().add_picture(io.BytesIO(png()), width=Inches(0.1))
    paragraph.add_run("\nafter")


def build_docx(directory: Path, layout: Callable[[Any], None]) -> Path:
    document = docx.Document()
    document.add_paragraph("Intro\twith a tab")
    layout(document)
    document.add_paragraph().add_run().add_picture(io.BytesIO(png()), width=Inches(0.1))
    closing = document.add_paragraph("Closing\nline")
    document.add_comment(closing.runs, text="A comment\twith a tab", author="me")
    layout(document)
    document.add_paragraph().add_run().add_picture(io.BytesIO(png()), width=Inches(0.1))
    document.sections[0].header.paragraphs[0].text = "Header\tright"
    for n, shape in enumerate(document.inline_shapes):
        shape._inline.docPr.set("descr", f"Picture {n}")
        shape._inline.docPr.set("title", f"Title {n}")
    path = directory / "in.docx"
    document.save(str(path))
    return path


DOCX_LAYOUTS = [docx_runs, docx_breaks, docx_tabs, docx_field, docx_table, docx_picture_in_text]


@pytest.mark.parametrize("road", ["plain", "codes"])
@pytest.mark.parametrize("translate", TRANSLATIONS)
@pytest.mark.parametrize("layout", DOCX_LAYOUTS)
def test_docx_reads_back_under_the_same_ids(
    tmp_path: Path, layout: Callable[[Any], None], translate: Callable[[str], str], road: str
) -> None:
    document, back = round_trip(build_docx(tmp_path, layout), translate, road)
    assert sum(":alt/" in key for key in document.data) >= 2
    assert_same_ids(document, back)
    docx.Document(str(tmp_path / "out.docx"))


# ---------------------------------------------------------------------------
# PPTX built with python-pptx


def pptx_runs(frame: Any) -> None:
    paragraph = frame.add_paragraph()
    for text, bold in (("Bold ", True), ("plain ", False), ("again", True)):
        run = paragraph.add_run()
        run.text = text
        run.font.bold = bold


def pptx_breaks(frame: Any) -> None:
    frame.add_paragraph().text = "one\ntwo\vthree"


def pptx_styled_breaks(frame: Any) -> None:
    """Breaks with run properties, as PowerPoint writes them."""
    paragraph = frame.add_paragraph()
    paragraph.text = "one\ntwo"
    for line_break in paragraph._p.findall(f"{{{A}}}br"):
        etree.SubElement(line_break, f"{{{A}}}rPr", {"lang": "en-US"})
    paragraph.add_run().text = " more"


def pptx_field(frame: Any) -> None:
    paragraph = frame.add_paragraph()
    paragraph.add_run().text = "Slide "
    field = etree.SubElement(paragraph._p, f"{{{A}}}fld", {"id": "{1}", "type": "slidenum"})
    etree.SubElement(field, f"{{{A}}}t").text = "1"
    paragraph.add_run().text = "\tof many"


PPTX_LAYOUTS = [pptx_runs, pptx_breaks, pptx_styled_breaks, pptx_field]


def build_pptx(directory: Path, layout: Callable[[Any], None]) -> Path:
    presentation = pptx.Presentation()
    presentation.core_properties.title = "Deck title"
    presentation.core_properties.subject = "Deck subject"
    slide = presentation.slides.add_slide(presentation.slide_layouts[6])
    image = directory / "pixel.png"
    image.write_bytes(png())
    for n in range(2):
        frame = slide.shapes.add_textbox(0, 0, Inches(2), Inches(1)).text_frame
        frame.text = f"Box {n}"
        layout(frame)
        picture = slide.shapes.add_picture(str(image), 0, 0)
        picture._element.nvPicPr.cNvPr.set("descr", f"Picture {n}")
        picture._element.nvPicPr.cNvPr.set("title", f"Title {n}")
    table = slide.shapes.add_table(1, 2, 0, 0, Inches(2), Inches(1)).table
    table.cell(0, 0).text = "cell\none"
    layout(table.cell(0, 1).text_frame)
    layout(slide.notes_slide.notes_text_frame)
    path = directory / "in.pptx"
    presentation.save(str(path))
    return path


@pytest.mark.parametrize("road", ["plain", "codes"])
@pytest.mark.parametrize("translate", PPTX_TRANSLATIONS)
@pytest.mark.parametrize("layout", PPTX_LAYOUTS)
def test_pptx_reads_back_under_the_same_ids(
    tmp_path: Path, layout: Callable[[Any], None], translate: Callable[[str], str], road: str
) -> None:
    document, back = round_trip(build_pptx(tmp_path, layout), translate, road)
    assert sum(":alt/" in key for key in document.data) >= 4
    assert any(":property/" in key for key in document.data)
    assert_same_ids(document, back)
    pptx.Presentation(str(tmp_path / "out.pptx"))


@pytest.mark.parametrize(
    ("build", "translate"),
    [
        (lambda d: build_docx(d, docx_runs), lambda text: mark(text) + "\t\n"),
        (lambda d: build_pptx(d, pptx_runs), lambda text: mark(text) + "\nmore"),
    ],
    ids=["docx", "pptx"],
)
@pytest.mark.parametrize("road", ["plain", "whole"])
def test_a_translation_needing_new_elements_keeps_the_ids(
    tmp_path: Path, build: Callable[[Path], Path], translate: Callable[[str], str], road: str
) -> None:
    # A comment after the new elements names their count, so the alternative texts after
    # such a paragraph keep their ids too. On the default road the translation wraps
    # the codes as well, so the text around them needs runs of its own.
    document, back = round_trip(build(tmp_path), translate, road)
    assert_same_ids(document, back)


# ---------------------------------------------------------------------------
# Generated parts, rewritten and read back


def random_text(rng: random.Random) -> str:
    return "".join(rng.choice("abc xyz&<é") for _ in range(rng.randint(1, 6))).strip() or "w"


def reshuffled(source: str, rng: random.Random) -> str:
    """A translation from the source's own pieces: texts replaced, separators dropped,
    moved or changed in kind, never more pieces than the source has."""
    tokens = [token for token in re.split("([\t\n])", source) if token]
    tokens = [token if token in "\t\n" else random_text(rng) for token in tokens]
    tokens = [token for token in tokens if token not in "\t\n" or rng.random() < 0.7]
    for i, token in enumerate(tokens):
        if token in "\t\n" and rng.random() < 0.3:
            tokens[i] = "\t" if token == "\n" else "\n"
    rng.shuffle(tokens)
    text = "".join(tokens)
    return text if text.strip() else random_text(rng) + text


def docx_body(rng: random.Random) -> str:
    """Paragraphs of runs holding texts, tabs and breaks, pictures between and in them."""
    pieces = ["<w:t>{}</w:t>", "<w:tab/>", "<w:br/>", "<w:cr/>", "<w:br w:type='page'/>"]
    blocks = []
    for n in range(rng.randint(2, 6)):
        runs = []
        for _ in range(rng.randint(1, 4)):
            inner = "".join(
                rng.choice(pieces).format(escape(random_text(rng)))
                for _ in range(rng.randint(1, 4))
            )
            properties = rng.choice(["", "<w:rPr><w:b/></w:rPr>"])
            text = escape(random_text(rng))
            runs.append(f"<w:r>{properties}<w:t>{text}</w:t>{inner}</w:r>")
            if rng.random() < 0.3:
                runs.append(
                    f"<w:r><w:drawing><wp:inline xmlns:wp='{WP}'><wp:docPr id='{n}' "
                    f"name='p' descr='in {n}'/></wp:inline></w:drawing></w:r>"
                )
        blocks.append(f"<w:p>{''.join(runs)}</w:p>")
        blocks.append(
            f"<w:p><w:r><w:drawing><wp:inline xmlns:wp='{WP}'><wp:docPr id='{n}' name='p' "
            f"descr='after {n}'/></wp:inline></w:drawing></w:r></w:p>"
        )
    return "".join(blocks)


def pptx_body(rng: random.Random) -> str:
    """Text boxes of paragraphs (runs, breaks, fields), each box followed by a picture."""
    shapes = []
    for n in range(rng.randint(2, 5)):
        paragraphs = []
        for _ in range(rng.randint(1, 3)):
            children = []
            for line in range(rng.randint(1, 4)):
                if line:
                    children.append(rng.choice(["<a:br/>", "<a:br><a:rPr lang='en'/></a:br>"]))
                for _ in range(rng.randint(1, 3)):
                    properties = rng.choice(
                        ["", "<a:rPr b='1'/>", "<a:rPr i='1'><a:latin/></a:rPr>"]
                    )
                    text = escape(random_text(rng))
                    children.append(f"<a:r>{properties}<a:t>{text}</a:t></a:r>")
                if rng.random() < 0.2:
                    children.append("<a:fld id='f' type='slidenum'><a:t>3</a:t></a:fld>")
            paragraphs.append(f"<a:p>{''.join(children)}<a:endParaRPr/></a:p>")
        shapes.append(f"<p:sp><p:txBody>{''.join(paragraphs)}</p:txBody></p:sp>")
        shapes.append(
            f"<p:pic><p:nvPicPr><p:cNvPr id='{n}' name='p' descr='pic {n}'/></p:nvPicPr></p:pic>"
        )
    return f"<p:cSld><p:spTree>{''.join(shapes)}</p:spTree></p:cSld>"


def fewer_lines(source: str, rng: random.Random) -> str:
    """A translation of at most the source's lines, each with text or empty."""
    lines = source.split("\n")[: rng.randint(1, source.count("\n") + 1)]
    text = "\n".join(random_text(rng) if rng.random() < 0.8 else "" for _ in lines)
    return text if text.strip() else random_text(rng) + text


GENERATED = [
    (
        "docx",
        "word/document.xml",
        lambda rng: f"<w:document {WORD}><w:body>{docx_body(rng)}</w:body></w:document>",
        _extract_docx_part,
        _rewrite_docx_part,
        reshuffled,
    ),
    (
        "pptx",
        "ppt/slides/slide1.xml",
        lambda rng: f"<p:sld {DRAWING}>{pptx_body(rng)}</p:sld>",
        _extract_pptx_part,
        _rewrite_pptx_part,
        fewer_lines,
    ),
]


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize(
    ("part", "make", "extract", "rewrite", "translate"),
    [case[1:] for case in GENERATED],
    ids=[case[0] for case in GENERATED],
)
def test_generated_parts_read_back_under_the_same_ids(
    seed: int, part: str, make: Any, extract: Any, rewrite: Any, translate: Any
) -> None:
    rng = random.Random(seed)
    root = etree.fromstring(make(rng))
    units = extract(copy.deepcopy(root), part, "fingerprint", OfficeImportOptions())
    translations = {unit.unit_id: translate(unit.data.source, rng) for unit in units}
    paragraphs = sum(1 for _ in root.iter("{*}p"))
    run = Run()
    assert run(rewrite, root, part, translations, OfficeExportOptions()) == []
    back = extract(etree.fromstring(etree.tostring(root)), part, "f", OfficeImportOptions())
    assert [unit.unit_id for unit in back] == list(translations)
    assert [unit.data.source for unit in back] == list(translations.values())
    assert sum(1 for _ in root.iter("{*}p")) == paragraphs


def grown(source: str, rng: random.Random) -> str:
    """A translation with more line feeds and tabs than its source."""
    return "\n".join(random_text(rng) + "\t" for _ in range(source.count("\n") + 3))


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize(
    ("part", "make", "extract", "rewrite"),
    [case[1:5] for case in GENERATED],
    ids=[case[0] for case in GENERATED],
)
def test_generated_parts_keep_their_ids_when_elements_are_made(
    seed: int, part: str, make: Any, extract: Any, rewrite: Any
) -> None:
    rng = random.Random(seed)
    root = etree.fromstring(make(rng))
    units = extract(copy.deepcopy(root), part, "fingerprint", OfficeImportOptions())
    translations = {
        unit.unit_id: grown(unit.data.source, rng) if ":p/" in unit.unit_id else "alt"
        for unit in units
    }
    paragraphs = sum(1 for _ in root.iter("{*}p"))
    assert Run()(rewrite, root, part, translations, OfficeExportOptions()) == []
    back = extract(etree.fromstring(etree.tostring(root)), part, "f", OfficeImportOptions())
    assert {unit.unit_id: unit.data.source for unit in back} == translations
    assert sum(1 for _ in root.iter("{*}p")) == paragraphs


_MARKUP = re.compile(r"(<[^>]+>)")


def recoded(source: str, rng: random.Random) -> str:
    """A translation in the tag syntax: texts replaced, separators added, dropped or
    changed, a whole code pair or code moved to another place between the others."""
    pieces = [piece for piece in _MARKUP.split(source) if piece]
    out = []
    for piece in pieces:
        if _MARKUP.fullmatch(piece):
            out.append(piece)
            continue
        out.append(
            "".join(
                token if token in "\t\n" and rng.random() < 0.7 else escape(random_text(rng))
                for token in re.split("([\t\n])", piece)
                if token
            )
            + rng.choice(["", "", "\t", "\n"])
        )
    text = "".join(out)
    found = re.search(r'<(run|link) id="t\d+">.*?</\1>|<\w+ id="t\d+"/>', text, re.S)
    if found is not None and rng.random() < 0.5:
        text = text[: found.start()] + text[found.end() :]
        at = rng.choice([m.start() for m in re.finditer(r"<|$", text)])
        text = text[:at] + found.group(0) + " " + text[at:]
    return text if text.strip() else random_text(rng)


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize(
    ("part", "make", "extract", "rewrite", "syntax"),
    [(*case[1:5], syntax) for case, syntax in zip(GENERATED, ["docx", "pptx"], strict=True)],
    ids=[case[0] for case in GENERATED],
)
def test_generated_parts_keep_their_ids_under_translations_with_codes(
    seed: int, part: str, make: Any, extract: Any, rewrite: Any, syntax: str
) -> None:
    # The default road's codes, laid out again however a translation moves them.
    from movra.parsers.projection import project_items
    from movra.types.content import TagSyntax, UnsupportedTagPolicy

    rng = random.Random(seed)
    root = etree.fromstring(make(rng))
    units = extract(copy.deepcopy(root), part, "f", OfficeImportOptions(), codes=True)
    marked = project_items(
        [(unit.unit_id, unit.data) for unit in units],
        include_tags=True,
        tag_syntax=TagSyntax.NATIVE,
        native_syntax=TagSyntax(syntax),
        unsupported_tags=UnsupportedTagPolicy.ERROR,
    )
    translations = {
        key: recoded(data.source, rng) if ":p/" in key else f"alt of {key}" for key, data in marked
    }
    paragraphs = sum(1 for _ in root.iter("{*}p"))
    Run()(rewrite, root, part, translations, OfficeExportOptions())
    back = extract(etree.fromstring(etree.tostring(root)), part, "f", OfficeImportOptions())
    # A drawing moved before another reads back second: its id, not its order, stays.
    assert {unit.unit_id for unit in back} == set(translations)
    alt = {unit.unit_id: unit.data.source for unit in back if ":p/" not in unit.unit_id}
    assert alt == {key: text for key, text in translations.items() if ":p/" not in key}
    assert sum(1 for _ in root.iter("{*}p")) == paragraphs
