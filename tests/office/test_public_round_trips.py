"""DOCX and PPTX through the public entry points, as a localization engineer uses them.

Generated packages hold the constructs met in real documents (tables in tables, headers,
footers, comments, hyperlinks, fields, text boxes, tabs and breaks, formatted runs inside a
sentence, right-to-left and non-BMP text, pictures with alternative text, group shapes,
charts, notes and hidden slides); the committed fixtures are real packages. Each is read,
exchanged through XLIFF (its targets edited with lxml), PO, TMX or the native format, and
written back into the source package.
"""

from __future__ import annotations

import asyncio
import copy
import io
import re
import shutil
import struct
import zipfile
import zlib
from collections.abc import Callable
from pathlib import Path
from typing import Any

import docx
import openpyxl
import pptx
import pytest
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from docx.shared import Inches
from lxml import etree
from pptx.chart.data import CategoryChartData
from pptx.enum.chart import XL_CHART_TYPE
from pptx.util import Inches as SlideInches

import movra
import movra.convert
import movra.office
import movra.parse.async_
import movra.parse.write.async_
import movra.parse.write.regen
import movra.stream.async_
import movra.write
from movra.data.structure import BaseStructure
from movra.office import (
    OfficeExportOptions,
    OfficeImportOptions,
    OfficePackageError,
    OfficeReinsertionError,
    OfficeUnsupportedPackageError,
)
from movra.office.options import ExtraTranslationPolicy, MissingTranslationPolicy
from tests.office._packages import FIXTURES, warning_codes, without_fingerprints

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"


@pytest.fixture(autouse=True)
def built_in(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def png() -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        crc = struct.pack(">I", zlib.crc32(kind + data))
        return struct.pack(">I", len(data)) + kind + data + crc

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00"))
        + chunk(b"IEND", b"")
    )


# -- generated packages --------------------------------------------------------------------


def add_field(paragraph: Any, instruction: str, shown: str) -> None:
    def char(kind: str) -> Any:
        run = OxmlElement("w:r")
        field = OxmlElement("w:fldChar")
        field.set(qn("w:fldCharType"), kind)
        run.append(field)
        return run

    code = OxmlElement("w:r")
    text = OxmlElement("w:instrText")
    text.set(qn("xml:space"), "preserve")
    text.text = instruction
    code.append(text)
    result = OxmlElement("w:r")
    result_text = OxmlElement("w:t")
    result_text.text = shown
    result.append(result_text)
    for element in (char("begin"), code, char("separate"), result, char("end")):
        paragraph._p.append(element)


def add_hyperlink(paragraph: Any, url: str, shown: str) -> None:
    relation = paragraph.part.relate_to(
        url,
        "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink",
        is_external=True,
    )
    link = OxmlElement("w:hyperlink")
    link.set(qn("r:id"), relation)
    run = OxmlElement("w:r")
    text = OxmlElement("w:t")
    text.text = shown
    run.append(text)
    link.append(run)
    paragraph._p.append(link)


def add_text_box(paragraph: Any, shown: str) -> None:
    paragraph._p.append(
        etree.fromstring(
            '<w:r xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
            ' xmlns:v="urn:schemas-microsoft-com:vml"><w:pict>'
            '<v:shape style="width:100pt;height:40pt"><v:textbox><w:txbxContent>'
            f"<w:p><w:r><w:t>{shown}</w:t></w:r></w:p>"
            "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>"
        )
    )


def rich_docx(directory: Path) -> tuple[Path, list[str]]:
    """A DOCX of every common construct, and the texts a reader sees in it."""
    document = docx.Document()
    document.add_heading("Annual report", 1)
    toc = document.add_paragraph()
    add_field(toc, ' TOC \\o "1-3" \\h ', "Contents entry")
    sentence = document.add_paragraph("The ")
    sentence.add_run("quick").bold = True
    sentence.add_run(" brown ")
    sentence.add_run("fox").italic = True
    sentence.add_run(" jumps.")
    document.add_paragraph("")
    document.add_paragraph("Name\tValue")
    lines = document.add_paragraph("line one")
    lines.add_run().add_break()
    lines.add_run("line two")
    document.add_paragraph("مرحبا بالعالم")
    document.add_paragraph("Emoji 😀 and 𝔘𝔫𝔦")
    link = document.add_paragraph("See ")
    add_hyperlink(link, "https://example.com/", "our site")
    link.add_run(" now.")
    page = document.add_paragraph("Page ")
    add_field(page, " PAGE ", "7")
    boxed = document.add_paragraph("Box: ")
    add_text_box(boxed, "boxed text")
    table = document.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "cell A"
    table.cell(0, 1).text = "cell B"
    table.cell(1, 0).text = "cell C"
    inner = table.cell(1, 1).add_table(rows=1, cols=2)
    inner.cell(0, 0).text = "inner one"
    inner.cell(0, 1).text = "inner two"
    document.add_paragraph().add_run().add_picture(io.BytesIO(png()), width=Inches(0.5))
    document.element.body.findall(".//" + qn("wp:docPr"))[-1].set("descr", "A tiny red dot")
    commented = document.add_paragraph("Commented sentence.")
    document.add_comment(commented.runs, text="Please check", author="QA")
    section = document.sections[0]
    section.header.paragraphs[0].text = "Header text"
    footer = section.footer.paragraphs[0]
    footer.text = "Footer "
    add_field(footer, " PAGE ", "1")
    path = directory / "rich.docx"
    document.save(path)
    # Field results are no unit text: the contents paragraph holds only its field.
    visible = [
        "Annual report",
        "The quick brown fox jumps.",
        "Name\tValue",
        "line one\nline two",
        "مرحبا بالعالم",
        "Emoji 😀 and 𝔘𝔫𝔦",
        "See our site now.",
        "Page ",
        "Box: ",
        "boxed text",
        "cell A",
        "cell B",
        "cell C",
        "inner one",
        "inner two",
        "A tiny red dot",
        "Commented sentence.",
        "Please check",
        "Header text",
        "Footer ",
    ]
    return path, visible


def rich_pptx(directory: Path) -> tuple[Path, list[str]]:
    """A PPTX of every common construct, and the texts of its slides, notes and charts."""
    presentation = pptx.Presentation()
    first = presentation.slides.add_slide(presentation.slide_layouts[1])
    first.shapes.title.text = "Quarterly review"
    frame = first.placeholders[1].text_frame
    frame.text = "first bullet"
    runs = frame.add_paragraph()
    bold = runs.add_run()
    bold.text = "bold "
    bold.font.bold = True
    runs.add_run().text = "and plain"
    first.notes_slide.notes_text_frame.text = "Say hello"
    second = presentation.slides.add_slide(presentation.slide_layouts[6])
    box = second.shapes.add_textbox(SlideInches(1), SlideInches(1), SlideInches(3), SlideInches(1))
    box.text_frame.text = "שלום עולם"
    box.text_frame.add_paragraph().text = "Music 𝄞 note"
    group = second.shapes.add_group_shape()
    for number, left in (("one", 1), ("two", 3)):
        shape = group.shapes.add_textbox(
            SlideInches(left), SlideInches(3), SlideInches(2), SlideInches(1)
        )
        shape.text_frame.text = f"grouped {number}"
    table = second.shapes.add_table(
        2, 2, SlideInches(1), SlideInches(4), SlideInches(4), SlideInches(1)
    ).table
    for row, column in ((0, 0), (0, 1), (1, 0), (1, 1)):
        table.cell(row, column).text = f"cell {row}{column}"
    picture = second.shapes.add_picture(io.BytesIO(png()), SlideInches(5), SlideInches(1))
    picture._element.nvPicPr.cNvPr.set("descr", "Company logo")
    values = CategoryChartData()
    values.categories = ["North", "South"]
    values.add_series("Sales", (1, 2))
    chart = second.shapes.add_chart(
        XL_CHART_TYPE.COLUMN_CLUSTERED,
        SlideInches(5),
        SlideInches(3),
        SlideInches(3),
        SlideInches(2),
        values,
    ).chart
    chart.has_title = True
    chart.chart_title.text_frame.text = "Sales by region"
    hidden = presentation.slides.add_slide(presentation.slide_layouts[5])
    hidden.shapes.title.text = "Hidden slide title"
    hidden._element.set("show", "0")
    path = directory / "rich.pptx"
    presentation.save(path)
    visible = [
        "Quarterly review",
        "first bullet",
        "bold and plain",
        "Say hello",
        "שלום עולם",
        "Music 𝄞 note",
        "grouped one",
        "grouped two",
        "cell 00",
        "cell 01",
        "cell 10",
        "cell 11",
        "Company logo",
        "Sales by region",
        "Hidden slide title",
    ]
    return path, visible


def fixture(name: str) -> Callable[[Path], Path]:
    def copied(directory: Path) -> Path:
        return Path(shutil.copy(FIXTURES / name, directory / name))

    return copied


def generated(make: Callable[[Path], tuple[Path, list[str]]]) -> Callable[[Path], Path]:
    return lambda directory: make(directory)[0]


SOURCES = [
    pytest.param(generated(rich_docx), id="rich.docx"),
    pytest.param(generated(rich_pptx), id="rich.pptx"),
    *(
        pytest.param(fixture(path.name), id=path.name)
        for path in sorted(FIXTURES.glob("*.docx")) + sorted(FIXTURES.glob("*.pptx"))
    ),
]


# -- helpers -------------------------------------------------------------------------------


def fmt_of(path: Path) -> str:
    return path.suffix[1:]


def translate(text: str) -> str:
    return f"«{text}»"


def read(path: Any, fmt: str, **road: bool) -> BaseStructure:
    return getattr(movra.parse, fmt)(path, "en", progress=False, **road)


def read_streamed(path: Any, fmt: str) -> BaseStructure:
    """A stream pulled to its end, as a document of its units."""
    stream = getattr(movra.stream, fmt)(path, "en")
    return BaseStructure(
        source_locale="en", target_locale=None, data=dict(stream.items), extensions={}
    )


def read_async(path: Any, fmt: str) -> BaseStructure:
    async def pulled() -> dict[str, Any]:
        return {key: data async for key, data in getattr(movra.parse.async_, fmt)(path, "en")}

    return BaseStructure(
        source_locale="en", target_locale=None, data=asyncio.run(pulled()), extensions={}
    )


def units(document: BaseStructure) -> dict[str, str]:
    return {key: data.source for key, data in document.data.items()}


_TOKEN = re.compile(r"\{MOVRA_P\d+\}")

# The default road holds a paragraph's codes as tokens; the plain one reads its text alone.
ROADS = {"default": {}, "plain": {"inline_placeholders": False}}


def plain(texts: dict[str, str]) -> dict[str, str]:
    """The texts without their code tokens: what the plain road reads."""
    return {key: _TOKEN.sub("", text) for key, text in texts.items()}


def translated_whole(path: Path, locale: str = "de", **road: bool) -> BaseStructure:
    document = getattr(movra.parse, fmt_of(path))(str(path), "en", locale, progress=False, **road)
    for data in document.data.values():
        data.target = translate(data.source)
    return document


def fill_target(unit: Any) -> None:
    """The trans-unit's target set to its marked source, its inline codes where the
    source has them, as a translation tool does."""
    source = unit.find(f"{{{XLIFF_NS}}}source")
    target = unit.find(f"{{{XLIFF_NS}}}target")
    if target is None:
        target = etree.Element(f"{{{XLIFF_NS}}}target")
        source.addnext(target)
    for child in list(target):
        target.remove(child)
    target.text = "«" + (source.text or "")
    target.extend(copy.deepcopy(child) for child in source)
    if len(target):
        target[-1].tail = (target[-1].tail or "") + "»"
    else:
        target.text += "»"


def translate_xliff(path: Path) -> int:
    """Every trans-unit's target set to the marked source, as a translation tool does."""
    tree = etree.parse(str(path))
    found = tree.findall(f".//{{{XLIFF_NS}}}trans-unit")
    for unit in found:
        fill_target(unit)
    tree.write(str(path), xml_declaration=True, encoding="UTF-8")
    return len(found)


def opens(path: Path) -> None:
    if fmt_of(path) == "docx":
        document = docx.Document(str(path))
        assert document.paragraphs is not None
    else:
        presentation = pptx.Presentation(str(path))
        assert presentation.slide_layouts is not None


def assert_translated(output: Path, expected: dict[str, str], **road: bool) -> None:
    """The written package reads back as the translations under the same ids."""
    back = units(read(str(output), fmt_of(output), **road))
    assert list(back) == list(expected)
    assert back == {key: translate(text) for key, text in expected.items()}
    opens(output)


# -- every visible text is one unit --------------------------------------------------------

READERS = [
    pytest.param(lambda path, fmt: read(str(path), fmt), id="parse-str"),
    pytest.param(lambda path, fmt: read(path, fmt), id="parse-path"),
    pytest.param(lambda path, fmt: read(path.read_bytes(), fmt), id="parse-bytes"),
    pytest.param(lambda path, fmt: read_streamed(str(path), fmt), id="stream-str"),
    pytest.param(lambda path, fmt: read_streamed(path, fmt), id="stream-path"),
    pytest.param(lambda path, fmt: read_streamed(path.read_bytes(), fmt), id="stream-bytes"),
    pytest.param(lambda path, fmt: read_async(str(path), fmt), id="async-str"),
    pytest.param(lambda path, fmt: read_async(path, fmt), id="async-path"),
]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("make", [rich_docx, rich_pptx], ids=["docx", "pptx"])
def test_every_visible_text_is_one_unit(tmp_path: Path, make: Any, reader: Any) -> None:
    path, visible = make(tmp_path)
    found = units(reader(path, fmt_of(path)))
    # Read by default: the visible texts with their codes as tokens, as the plain road
    # reads them without.
    assert plain(found) == units(read(str(path), fmt_of(path), **ROADS["plain"]))
    texts = list(plain(found).values())
    assert {text: texts.count(text) for text in visible} == dict.fromkeys(visible, 1)
    assert all(text.strip() for text in texts)
    assert found == units(read(str(path), fmt_of(path)))


def test_hidden_slides_left_out_stay_untouched(tmp_path: Path) -> None:
    path, _ = rich_pptx(tmp_path)
    options = OfficeImportOptions(include_hidden_slides=False)
    document = movra.parse.pptx(str(path), "en", "de", options=options, progress=False)
    assert "Hidden slide title" not in units(document).values()
    for data in document.data.values():
        data.target = translate(data.source)
    output = tmp_path / "out.pptx"
    movra.write.pptx(document, str(output), str(path))
    # The hidden slide and the layout only it uses keep their texts.
    source = units(read(str(path), "pptx"))
    left_out = {key: text for key, text in source.items() if key not in document.data}
    assert left_out == {
        "pptx:slide/3:p/0": "Hidden slide title",
        "pptx:layout/slideLayout6:p/0": "Click to edit Master title style",
    }
    translated = {key: translate(text) for key, text in units(document).items()}
    assert units(read(str(output), "pptx")) == {
        key: translated.get(key, text) for key, text in source.items()
    }


# -- exchange and write back ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("reader", "read_back"), [("parse", "parse"), ("stream", "parse"), ("stream", "stream")]
)
@pytest.mark.parametrize("make", SOURCES)
def test_xliff_translated_by_a_tool_writes_back(
    tmp_path: Path, make: Any, reader: str, read_back: str
) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    expected = units(read(str(path), fmt))
    if reader == "parse":
        document = getattr(movra.parse, fmt)(str(path), "en", "de", progress=False)
    else:
        document = getattr(movra.stream, fmt)(str(path), "en", "de")
    exchange = tmp_path / "exchange.xlf"
    movra.write.xliff(document, str(exchange))
    assert translate_xliff(exchange) == len(expected)
    if read_back == "parse":
        back = movra.parse.xliff(str(exchange), progress=False)
        assert list(back.data) == list(expected)
    else:
        back = movra.stream.xliff(str(exchange))
    output = tmp_path / f"out.{fmt}"
    result = getattr(movra.write, fmt)(back, str(output), str(path))
    assert (result.output_path, result.units_written) == (output, len(expected))
    assert warning_codes(result.warnings, expected) == []
    assert_translated(output, expected)


def through(writer: str, suffix: str) -> Callable[[BaseStructure, Path], BaseStructure]:
    def exchanged(document: BaseStructure, directory: Path) -> BaseStructure:
        exchange = directory / f"exchange{suffix}"
        getattr(movra.write, writer)(document, str(exchange))
        return getattr(movra.parse, writer)(str(exchange))

    return exchanged


def json_converted_to_xliff(document: BaseStructure, directory: Path) -> BaseStructure:
    movra.Movra(document).output(str(directory / "exchange.json"))
    movra.convert.xliff_from_json(str(directory / "exchange.json"), str(directory / "x.xlf"))
    return movra.parse.xliff(str(directory / "x.xlf"), progress=False)


def tmx_converted_to_xliff(document: BaseStructure, directory: Path) -> BaseStructure:
    movra.write.tmx(document, str(directory / "exchange.tmx"))
    movra.convert.tmx_to_xliff(str(directory / "exchange.tmx"), str(directory / "x.xlf"))
    return movra.parse.xliff(str(directory / "x.xlf"), progress=False)


@pytest.mark.parametrize(
    "exchange",
    [
        pytest.param(through("po", ".po"), id="po"),
        pytest.param(through("tmx", ".tmx"), id="tmx"),
        pytest.param(through("movra", ".movra"), id="movra"),
        pytest.param(json_converted_to_xliff, id="json-converted-to-xliff"),
        pytest.param(tmx_converted_to_xliff, id="tmx-converted-to-xliff"),
    ],
)
@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_other_exchange_formats_write_back(tmp_path: Path, make: Any, exchange: Any) -> None:
    path = make(tmp_path)
    document = translated_whole(path)
    expected = units(document)
    back = exchange(document, tmp_path)
    output = tmp_path / f"out{path.suffix}"
    getattr(movra.write, fmt_of(path))(back, str(output), str(path))
    assert_translated(output, expected)


def write_streamed(fmt: str, path: Path, output: Path) -> None:
    getattr(movra.write, fmt)(streamed(fmt, path), str(output), str(path))


WRITERS = [
    pytest.param(
        lambda fmt, d, src, out: getattr(movra.write, fmt)(d, str(out), str(src)), id="write"
    ),
    pytest.param(lambda fmt, d, src, out: getattr(movra.write, fmt)(d, out, src), id="write-paths"),
    pytest.param(
        lambda fmt, d, src, out: getattr(movra.write, fmt)(d, str(out), src.read_bytes()),
        id="write-source-bytes",
    ),
    pytest.param(
        lambda fmt, d, src, out: getattr(movra.write, fmt)(
            d, str(out), io.BytesIO(src.read_bytes())
        ),
        id="write-source-stream",
    ),
    pytest.param(
        lambda fmt, d, src, out: getattr(d.export, fmt)(str(out)), id="export-recorded-source"
    ),
    pytest.param(lambda fmt, d, src, out: getattr(d.export, fmt)(str(out), str(src)), id="export"),
    pytest.param(lambda fmt, d, src, out: movra.Movra(d).output(str(out)), id="output"),
    pytest.param(
        lambda fmt, d, src, out: getattr(movra.parse.write.regen, fmt)(d, str(src), str(out)),
        id="regen",
    ),
    pytest.param(
        lambda fmt, d, src, out: asyncio.run(
            getattr(movra.parse.write.async_, fmt)(d, str(out), str(src))
        ),
        id="write-async",
    ),
    pytest.param(
        lambda fmt, d, src, out: asyncio.run(
            getattr(movra.parse.write.regen, fmt + "_async")(d, str(src), str(out))
        ),
        id="regen-async",
    ),
]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_every_write_entry_point_gives_the_translations(
    tmp_path: Path, make: Any, writer: Any
) -> None:
    path = make(tmp_path)
    document = translated_whole(path)
    output = tmp_path / f"out{path.suffix}"
    writer(fmt_of(path), document, path, output)
    assert_translated(output, units(read(str(path), fmt_of(path))))


@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_a_translated_stream_writes_back(tmp_path: Path, make: Any) -> None:
    path = make(tmp_path)
    output = tmp_path / f"out{path.suffix}"
    write_streamed(fmt_of(path), path, output)
    assert_translated(output, units(read(str(path), fmt_of(path))))


# -- bad input -----------------------------------------------------------------------------


def truncated(path: Path, other: Path, directory: Path) -> Path:
    data = path.read_bytes()
    target = directory / f"truncated{path.suffix}"
    target.write_bytes(data[: len(data) // 2])
    return target


def renamed(path: Path, other: Path, directory: Path) -> Path:
    """The other kind of package under this one's suffix."""
    return Path(shutil.copy(other, directory / f"renamed{path.suffix}"))


def missing(path: Path, other: Path, directory: Path) -> Path:
    return directory / f"missing{path.suffix}"


def empty(path: Path, other: Path, directory: Path) -> Path:
    target = directory / f"empty{path.suffix}"
    target.write_bytes(b"")
    return target


def with_macros(path: Path, other: Path, directory: Path) -> Path:
    target = directory / f"macros{path.suffix}"
    folder = "word" if path.suffix == ".docx" else "ppt"
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(target, "w") as archive:
        for info in source.infolist():
            archive.writestr(info, source.read(info))
        archive.writestr(f"{folder}/vbaProject.bin", b"\0" * 16)
    return target


def workbook(path: Path, other: Path, directory: Path) -> Path:
    target = directory / f"workbook{path.suffix}"
    book = openpyxl.Workbook()
    book.active["A1"] = "cell"
    book.save(target)
    return target


def garbled(path: Path, member: str, directory: Path) -> Path:
    """The package with the compressed bytes of one member scrambled."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(member)
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    for offset in range(start, start + info.compress_size):
        data[offset] = (data[offset] * 7 + 3) % 256
    target = directory / f"garbled{path.suffix}"
    target.write_bytes(bytes(data))
    return target


MAIN_PARTS = {".docx": "word/document.xml", ".pptx": "ppt/slides/slide1.xml"}


def corrupt_text_part(path: Path, other: Path, directory: Path) -> Path:
    return garbled(path, MAIN_PARTS[path.suffix], directory)


BAD_PACKAGES = [
    pytest.param(corrupt_text_part, OfficePackageError, "member .* is corrupt", id="corrupt-part"),
    pytest.param(with_macros, OfficeUnsupportedPackageError, "Macro-enabled", id="macros"),
    pytest.param(workbook, OfficeUnsupportedPackageError, "detected XLSX", id="workbook"),
    pytest.param(truncated, OfficePackageError, "not a readable ZIP archive", id="truncated"),
    pytest.param(empty, OfficePackageError, "not a readable ZIP archive", id="empty"),
    pytest.param(renamed, OfficeUnsupportedPackageError, "detected", id="other-kind"),
    pytest.param(missing, FileNotFoundError, "No such file", id="missing"),
]


@pytest.mark.parametrize(
    "road", ["parse", "stream", "parse-async", "source-of-write", "source-of-async-write"]
)
@pytest.mark.parametrize(("spoil", "error", "message"), BAD_PACKAGES)
@pytest.mark.parametrize("fmt", ["docx", "pptx"])
def test_bad_packages_are_refused(
    tmp_path: Path, fmt: str, spoil: Any, error: type, message: str, road: str
) -> None:
    packages = {"docx": rich_docx(tmp_path)[0], "pptx": rich_pptx(tmp_path)[0]}
    good = packages.pop(fmt)
    bad = spoil(good, packages.popitem()[1], tmp_path)
    output = tmp_path / f"out.{fmt}"
    with pytest.raises(error, match=message) as caught:
        if road == "parse":
            read(str(bad), fmt)
        elif road == "stream":
            list(getattr(movra.stream, fmt)(str(bad), "en").items)
        elif road == "parse-async":
            read_async(str(bad), fmt)
        elif road == "source-of-write":
            document = without_fingerprints(translated_whole(good))
            getattr(movra.write, fmt)(document, str(output), str(bad))
        else:
            writing = getattr(movra.parse.write.async_, fmt)
            document = without_fingerprints(translated_whole(good))
            asyncio.run(writing(document, str(output), str(bad)))
    assert not output.exists()
    if issubclass(error, OfficePackageError):
        assert str(caught.value).startswith(f"{bad}: ")


@pytest.mark.parametrize(
    "character", ["\x00", "\x01", "\x0b", "\x1f", "\ufffe", "\ud800", "\udfff"]
)
@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_a_translation_xml_cannot_carry_is_refused(
    tmp_path: Path, make: Any, character: str
) -> None:
    path = make(tmp_path)
    document = translated_whole(path)
    first = next(iter(document.data))
    document.data[first].target = f"bad{character}text"
    output = tmp_path / f"out{path.suffix}"
    with pytest.raises(OfficeReinsertionError, match=f"translation for {first} contains"):
        getattr(movra.write, fmt_of(path))(document, str(output), str(path))
    assert not output.exists()


@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_an_exchanged_document_needs_its_source(tmp_path: Path, make: Any) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    exchange = tmp_path / "exchange.xlf"
    movra.write.xliff(translated_whole(path), str(exchange))
    back = movra.parse.xliff(str(exchange), progress=False)
    output = tmp_path / f"out.{fmt}"
    for write in (
        lambda: getattr(movra.write, fmt)(back, str(output)),
        lambda: movra.Movra(back).output(str(output)),
    ):
        with pytest.raises(OfficeReinsertionError, match=f"requires source_{fmt}"):
            write()
    assert not output.exists()


# -- word-processing constructs ------------------------------------------------------------

W_NS = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def body_docx(directory: Path, xml: str) -> Path:
    """A DOCX whose body holds "first", the given block and "last"."""
    document = docx.Document()
    document.add_paragraph("first")
    body = document.element.body
    body.insert(len(body) - 1, etree.fromstring(xml))
    document.add_paragraph("last")
    path = directory / "block.docx"
    document.save(path)
    return path


def run(text: str) -> str:
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


BLOCKS = [
    pytest.param(
        f"<w:sdt {W_NS}><w:sdtPr/><w:sdtContent><w:p>{run('in a control')}</w:p>"
        "</w:sdtContent></w:sdt>",
        "in a control",
        id="block-content-control",
    ),
    pytest.param(
        f"<w:p {W_NS}>{run('before ')}<w:sdt><w:sdtPr/><w:sdtContent>{run('inline')}"
        f"</w:sdtContent></w:sdt>{run(' after')}</w:p>",
        "before inline after",
        id="inline-content-control",
    ),
    pytest.param(
        f'<w:p {W_NS}>{run("kept ")}<w:ins w:id="1" w:author="a">{run("inserted")}</w:ins>'
        '<w:del w:id="2" w:author="a"><w:r><w:delText>deleted</w:delText></w:r></w:del></w:p>',
        "kept inserted",
        id="tracked-changes",
    ),
    pytest.param(
        f'<w:p {W_NS}>{run("Page ")}<w:fldSimple w:instr=" PAGE ">{run("3")}</w:fldSimple></w:p>',
        "Page ",
        id="simple-field",
    ),
    pytest.param(
        f'<w:p {W_NS}><w:smartTag w:uri="u" w:element="place">{run("Paris")}</w:smartTag>'
        f"{run(' is nice')}</w:p>",
        "Paris is nice",
        id="smart-tag",
    ),
    pytest.param(
        f"<w:p {W_NS}><w:r><w:t>one</w:t><w:cr/><w:t>two</w:t></w:r></w:p>",
        "one\ntwo",
        id="carriage-return",
    ),
    pytest.param(
        f'<w:p {W_NS}><w:bookmarkStart w:id="0" w:name="b"/>{run("marked")}'
        '<w:bookmarkEnd w:id="0"/></w:p>',
        "marked",
        id="bookmark",
    ),
    *(
        pytest.param(
            f"<w:p {W_NS}>{run('well')}<w:r>{element}</w:r>{run('known')}</w:p>",
            f"well{shown}known",
            id=name,
        )
        for name, element, shown in (
            ("non-breaking-hyphen", "<w:noBreakHyphen/>", "\u2011"),
            ("positional-tab", '<w:ptab w:relativeTo="margin" w:alignment="right"/>', "\t"),
            # A symbol font's glyph is no text to translate; it stays in place.
            ("symbol", '<w:sym w:font="Symbol" w:char="F0B7"/>', ""),
        )
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("xml", "text"), BLOCKS)
def test_docx_constructs_read_and_write_back(
    tmp_path: Path, xml: str, text: str, road: str
) -> None:
    path = body_docx(tmp_path, xml)
    document = translated_whole(path, **ROADS[road])
    assert plain(units(document)) == {
        "docx:body:p/0": "first",
        "docx:body:p/1": text,
        "docx:body:p/2": "last",
    }
    output = tmp_path / "out.docx"
    movra.write.docx(document, str(output), str(path))
    assert_translated(output, units(document), **ROADS[road])


# -- partial translations ------------------------------------------------------------------


def half_translated_xliff(document: Any, path: Path, extra_id: str) -> BaseStructure:
    """Every other unit translated, plus one unit the package does not have."""
    movra.write.xliff(document, str(path))
    tree = etree.parse(str(path))
    found = tree.findall(f".//{{{XLIFF_NS}}}trans-unit")
    for unit in found[::2]:
        fill_target(unit)
    extra = etree.fromstring(etree.tostring(found[0]))
    extra.set("id", extra_id)
    found[0].addnext(extra)
    tree.write(str(path))
    return movra.parse.xliff(str(path), progress=False)


@pytest.mark.parametrize(
    ("policy", "error"),
    [
        pytest.param({}, None, id="defaults"),
        pytest.param(
            {"missing_translation_policy": MissingTranslationPolicy.ERROR},
            "Missing translation for",
            id="missing",
        ),
        pytest.param(
            {"extra_translation_policy": ExtraTranslationPolicy.ERROR}, "did not match", id="extra"
        ),
    ],
)
@pytest.mark.parametrize(
    ("make", "extra_id"),
    [
        pytest.param(generated(rich_docx), "docx:body:p/999", id="docx"),
        pytest.param(generated(rich_pptx), "pptx:slide/9:p/0", id="pptx"),
    ],
)
def test_a_half_translated_xliff(
    tmp_path: Path, make: Any, extra_id: str, policy: dict[str, str], error: str | None
) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    source = units(read(str(path), fmt))
    document = getattr(movra.parse, fmt)(str(path), "en", "de", progress=False)
    back = half_translated_xliff(document, tmp_path / "half.xlf", extra_id)
    output = tmp_path / f"out.{fmt}"
    options = movra.office.OfficeExportOptions(**policy)
    if error is not None:
        with pytest.raises(OfficeReinsertionError, match=error):
            getattr(movra.write, fmt)(back, str(output), str(path), options=options)
        assert not output.exists()
        return
    result = getattr(movra.write, fmt)(back, str(output), str(path), options=options)
    assert warning_codes(result.warnings, source) == ["office.extra_translation"]
    # Untranslated paragraphs keep their source text; nothing is lost.
    assert units(read(str(output), fmt)) == {
        key: translate(text) if number % 2 == 0 else text
        for number, (key, text) in enumerate(source.items())
    }


@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_an_exchanged_document_given_its_source_by_extension(tmp_path: Path, make: Any) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    exchange = tmp_path / "exchange.xlf"
    movra.write.xliff(translated_whole(path), str(exchange))
    back = movra.parse.xliff(str(exchange), progress=False)
    back.extensions[f"source_{fmt}"] = str(path)
    output = tmp_path / f"out.{fmt}"
    movra.Movra(back).output(str(output))
    assert_translated(output, units(read(str(path), fmt)))


# -- where the package comes from and goes to ----------------------------------------------


def in_place(fmt: str, path: Path, directory: Path) -> Path:
    copy = Path(shutil.copy(path, directory / f"copy.{fmt}"))
    document = translated_whole(copy)
    getattr(movra.write, fmt)(document, str(copy), str(copy))
    return copy


def over_recorded_source(fmt: str, path: Path, directory: Path) -> Path:
    copy = Path(shutil.copy(path, directory / f"copy.{fmt}"))
    movra.Movra(translated_whole(copy)).output(str(copy))
    return copy


def into_a_stream(fmt: str, path: Path, directory: Path) -> Path:
    buffer = io.BytesIO()
    getattr(movra.write, fmt)(translated_whole(path), buffer, str(path))
    output = directory / f"streamed.{fmt}"
    output.write_bytes(buffer.getvalue())
    return output


def into_a_new_directory(fmt: str, path: Path, directory: Path) -> Path:
    output = directory / "new" / "deeper" / f"out.{fmt}"
    getattr(movra.write, fmt)(translated_whole(path), str(output), str(path))
    return output


@pytest.mark.parametrize(
    "write", [in_place, over_recorded_source, into_a_stream, into_a_new_directory]
)
@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_outputs_wherever_they_go(tmp_path: Path, make: Any, write: Any) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    expected = units(read(str(path), fmt))
    assert_translated(write(fmt, path, tmp_path), expected)


def changed_after_reading(fmt: str, path: Path) -> Any:
    document = translated_whole(path)
    with open(path, "ab") as stream:
        stream.write(b"\0")
    return document


def read_from_bytes(fmt: str, path: Path) -> Any:
    document = getattr(movra.parse, fmt)(path.read_bytes(), "en", "de", progress=False)
    for data in document.data.values():
        data.target = translate(data.source)
    return document


def streamed(fmt: str, path: Path) -> Any:
    stream = getattr(movra.stream, fmt)(str(path), "en", "de")
    read_items = stream.items

    def items() -> Any:
        for key, data in read_items:
            data.target = translate(data.source)
            yield key, data

    stream.items = items()
    return stream


@pytest.mark.parametrize(
    ("prepare", "message"),
    [
        pytest.param(changed_after_reading, "does not match", id="source-changed"),
        pytest.param(read_from_bytes, "requires source_", id="no-recorded-source"),
        # A stream records its source's name but has no fingerprint to check it by.
        pytest.param(
            streamed, "without .*office.source_fingerprint.* requires source_", id="stream"
        ),
    ],
)
@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_a_recorded_source_that_cannot_serve(
    tmp_path: Path, make: Any, prepare: Any, message: str
) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    document = prepare(fmt, path)
    output = tmp_path / f"out.{fmt}"
    with pytest.raises(OfficeReinsertionError, match=message):
        getattr(document.export, fmt)(str(output))
    assert not output.exists()


MC_NS = (
    'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
    'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" '
    'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
    'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
    'xmlns:v="urn:schemas-microsoft-com:vml"'
)
# A text box as word processors save it: the shape, and a picture copy of it for readers
# that do not know shapes, both holding the same text.
ALTERNATE_TEXT_BOX = (
    f"<w:p {W_NS} {MC_NS}>{run('Anchor ')}<w:r><mc:AlternateContent>"
    '<mc:Choice Requires="wps"><w:drawing><wp:anchor><wp:docPr id="5" name="Text Box 5"/>'
    "<a:graphic><a:graphicData"
    ' uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape">'
    f"<wps:wsp><wps:txbx><w:txbxContent><w:p>{run('Shape text')}</w:p></w:txbxContent>"
    "</wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></mc:Choice>"
    "<mc:Fallback><w:pict><v:shape><v:textbox><w:txbxContent>"
    f"<w:p>{run('Shape text')}</w:p></w:txbxContent></v:textbox></v:shape></w:pict>"
    "</mc:Fallback></mc:AlternateContent></w:r></w:p>"
)


@pytest.mark.xfail(
    strict=True,
    reason="the fallback copy of a text box is read as a second unit; leaving it out needs "
    "the DOCX rewriter to write the shape's translation into the copy",
)
def test_a_text_box_with_its_fallback_copy_is_one_unit(tmp_path: Path) -> None:
    path = body_docx(tmp_path, ALTERNATE_TEXT_BOX)
    document = translated_whole(path)
    assert list(units(document).values()) == ["first", "Anchor ", "Shape text", "last"]
    output = tmp_path / "out.docx"
    movra.write.docx(document, str(output), str(path))
    with zipfile.ZipFile(output) as archive:
        body = archive.read("word/document.xml").decode()
    assert body.count(translate("Shape text")) == 2
    assert "Shape text<" not in body.replace(translate("Shape text"), "")


# -- the native one-pass exchange against the document's own -------------------------------


@pytest.mark.parametrize("exchange", ["xliff", "tmx"])
@pytest.mark.parametrize("make", SOURCES)
def test_a_stream_exchanges_as_the_whole_document_does(
    tmp_path: Path, make: Any, exchange: str
) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    whole = tmp_path / "whole.out"
    streamed = tmp_path / "streamed.out"
    getattr(movra.write, exchange)(
        getattr(movra.parse, fmt)(str(path), "en", "de", progress=False), str(whole)
    )
    getattr(movra.write, exchange)(getattr(movra.stream, fmt)(str(path), "en", "de"), str(streamed))
    assert streamed.read_bytes() == whole.read_bytes()


@pytest.mark.parametrize("make", [generated(rich_docx), generated(rich_pptx)], ids=["docx", "pptx"])
def test_a_corrupt_picture_fails_the_copy_by_name(tmp_path: Path, make: Any) -> None:
    path = make(tmp_path)
    fmt = fmt_of(path)
    with zipfile.ZipFile(path) as archive:
        (picture,) = [name for name in archive.namelist() if name.endswith(".png")]
    bad = garbled(path, picture, tmp_path)
    output = tmp_path / f"out.{fmt}"
    with pytest.raises(OfficePackageError, match=f"^{bad}: .*member {picture} is corrupt"):
        getattr(movra.write, fmt)(
            without_fingerprints(translated_whole(path)), str(output), str(bad)
        )
    assert not output.exists()


def test_relationships_parts_reach_the_written_presentation_as_read(tmp_path: Path) -> None:
    path = generated(rich_pptx)(tmp_path)
    output = tmp_path / "out.pptx"
    movra.write.pptx(without_fingerprints(translated_whole(path)), str(output), str(path))
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(output) as written:
        relationships = [name for name in source.namelist() if name.endswith(".rels")]
        assert any(name.startswith("ppt/slides/_rels/") for name in relationships)
        for name in relationships:
            assert written.read(name) == source.read(name), name


@pytest.mark.parametrize(
    "member", ["ppt/slides/_rels/slide1.xml.rels", "ppt/notesSlides/_rels/notesSlide1.xml.rels"]
)
def test_a_corrupt_relationships_part_fails_the_presentation_by_name(
    tmp_path: Path, member: str
) -> None:
    path = generated(rich_pptx)(tmp_path)
    bad = garbled(path, member, tmp_path)
    output = tmp_path / "out.pptx"
    with pytest.raises(OfficePackageError, match=f"^{bad}: .*member {member} is corrupt"):
        movra.write.pptx(without_fingerprints(translated_whole(path)), str(output), str(bad))
    assert not output.exists()


# -- presentation constructs ---------------------------------------------------------------

A_NS = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
SLIDE_ONLY = {
    "include_slide_layouts": False,
    "include_slide_masters": False,
    "include_notes_masters": False,
    "include_document_metadata": False,
}


def text_run(text: str, properties: str = "") -> str:
    return f"<a:r>{properties}<a:t>{text}</a:t></a:r>"


PARAGRAPHS = [
    pytest.param(
        f"<a:p {A_NS}>{text_run('Slide ')}"
        '<a:fld id="{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}" type="slidenum"><a:t>3</a:t></a:fld>'
        f"{text_run(' of 9')}</a:p>",
        "Slide  of 9",
        id="slide-number-field",
    ),
    pytest.param(
        f"<a:p {A_NS}>{text_run('up')}<a:br/>{text_run('down')}</a:p>", "up\ndown", id="break"
    ),
    pytest.param(f"<a:p {A_NS}>{text_run('a\tb')}</a:p>", "a\tb", id="tab"),
    pytest.param(
        f"<a:p {A_NS}>{text_run('one ', '<a:rPr b="1"/>')}{text_run('two ', '<a:rPr i="1"/>')}"
        f"{text_run('three')}</a:p>",
        "one two three",
        id="formatted-runs",
    ),
    pytest.param(
        f"<a:p {A_NS}>{text_run('go ')}"
        + text_run(
            "there",
            '<a:rPr><a:hlinkClick xmlns:r="http://schemas.openxmlformats.org/officeDocument/'
            '2006/relationships" r:id=""/></a:rPr>',
        )
        + "</a:p>",
        "go there",
        id="hyperlink-run",
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("xml", "text"), PARAGRAPHS)
def test_pptx_constructs_read_and_write_back(
    tmp_path: Path, xml: str, text: str, road: str
) -> None:
    presentation = pptx.Presentation()
    slide = presentation.slides.add_slide(presentation.slide_layouts[6])
    box = slide.shapes.add_textbox(SlideInches(1), SlideInches(1), SlideInches(3), SlideInches(1))
    box.text_frame.text = "first"
    box.text_frame._txBody.append(etree.fromstring(xml))
    path = tmp_path / "paragraph.pptx"
    presentation.save(path)
    read_options = OfficeImportOptions(**SLIDE_ONLY)
    document = movra.parse.pptx(
        str(path), "en", "de", options=read_options, progress=False, **ROADS[road]
    )
    assert plain(units(document)) == {"pptx:slide/1:p/0": "first", "pptx:slide/1:p/1": text}
    for data in document.data.values():
        data.target = translate(data.source)
    output = tmp_path / "out.pptx"
    movra.write.pptx(document, str(output), str(path), options=OfficeExportOptions(**SLIDE_ONLY))
    back = movra.parse.pptx(str(output), "en", options=read_options, progress=False, **ROADS[road])
    assert units(back) == {key: translate(value) for key, value in units(document).items()}

    def shown(package: Path) -> list[str]:
        frame = pptx.Presentation(str(package)).slides[0].shapes[0].text_frame
        return [p.text for p in frame.paragraphs]

    assert shown(output)[0] == translate("first")
    if road == "plain":
        # The text goes into the first run; what the paragraph held besides follows it.
        assert shown(output)[1].startswith(translate(text).replace("\n", "\x0b"))
    else:
        assert shown(output)[1] == translate(shown(path)[1])
