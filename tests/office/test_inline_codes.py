"""Office paragraphs read with their inline codes, exchanged and written back.

Each construct is read with tags, sent through an exchange format whose target
keeps the codes (every lower-case word upper-cased), read back and written into
the package: the written part holds the same hyperlinks with text, formatted runs
with text and fields, and reads back as the translation.
"""

from __future__ import annotations

import gc
import re
import shutil
import zipfile
from collections.abc import Callable
from pathlib import Path

import pytest
from lxml import etree

import movra
import movra.io.spool
import movra.office
from movra.office.protocol import FrameType
from tests.office._packages import (
    CT_NS,
    DOCX_MAIN,
    PPTX_MAIN,
    rel_type,
    rels_xml,
    rendered_text,
    zip_bytes,
)
from tests.office.test_public_round_trips import WRITERS

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS = {"w": W, "a": A, "p": P, "r": R}
LINK_RELS = (
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
    'relationships/hyperlink" Target="https://example.org/" TargetMode="External"/>'
    "</Relationships>"
)

BOLD = "<w:rPr><w:b/></w:rPr>"
ITALIC = "<w:rPr><w:i/></w:rPr>"


def run(text: str, props: str = "") -> str:
    return f'<w:r>{props}<w:t xml:space="preserve">{text}</w:t></w:r>'


def field(instruction: str, result: str) -> str:
    return (
        '<w:r><w:fldChar w:fldCharType="begin"/></w:r>'
        f'<w:r><w:instrText xml:space="preserve"> {instruction} </w:instrText></w:r>'
        '<w:r><w:fldChar w:fldCharType="separate"/></w:r>'
        f"{run(result)}"
        '<w:r><w:fldChar w:fldCharType="end"/></w:r>'
    )


DRAWING = (
    '<w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/'
    'wordprocessingDrawing"><wp:extent cx="1" cy="1"/><wp:docPr id="1" name="picture"/>'
    "</wp:inline></w:drawing></w:r>"
)

DOCX_CASES = {
    # Text that looks like markup, beside a code.
    "markup-characters": run("use &lt;b&gt; &amp; ")
    + run("bold", BOLD)
    + run(" &lt;i/&gt; &gt;&gt;&lt;&lt; breaks"),
    "hyperlink": run("see ")
    + f'<w:hyperlink r:id="rId9">{run("the site")}</w:hyperlink>'
    + run(" today"),
    "formatting": run("plain ")
    + run("bold", BOLD)
    + run(" and ")
    + run("italic", '<w:rPr><w:i/><w:color w:val="FF0000"/></w:rPr>')
    + run(" words"),
    "nested": run("read ")
    + f'<w:hyperlink r:id="rId9">{run("this ")}{run("strong", BOLD)}{run(" link")}</w:hyperlink>'
    + run(" now"),
    "split-run": run("one spl") + run("it word") + run(" bold", BOLD),
    "complex-fields": run("page ")
    + field("PAGE", "1")
    + run(" of ")
    + field("NUMPAGES", "3")
    + run(" pages"),
    "nested-field": run("see ")
    + '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> IF </w:instrText></w:r>'
    + field("REF mark", "inner")
    + '<w:r><w:fldChar w:fldCharType="separate"/></w:r>'
    + run("result")
    + '<w:r><w:fldChar w:fldCharType="end"/></w:r>'
    + run(" here"),
    "simple-field": run("chapter ")
    + '<w:fldSimple w:instr=" TOC ">'
    + run("contents")
    + "</w:fldSimple>"
    + run(" ends"),
    "tabs-and-breaks": run("left", BOLD)
    + "<w:r><w:tab/></w:r>"
    + run("right")
    + "<w:r><w:br/></w:r>"
    + run("below", ITALIC),
    "footnote-reference": run("claim")
    + '<w:r><w:footnoteReference w:id="1"/></w:r>'
    + run(" stands"),
    "drawing": run("before ") + DRAWING + run(" after", BOLD),
    "symbol": run("tick ")
    + '<w:r><w:sym w:font="Wingdings" w:char="F0FC"/></w:r>'
    + run(" done", ITALIC),
    "rtl-and-cjk": run("hello ") + run("שלום", "<w:rPr><w:rtl/></w:rPr>") + run(" 世界", BOLD),
}


OFFICE_DOCUMENT_REL = (
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument"
)


def docx_package(path: Path, body: str) -> Path:
    document = (
        f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body><w:p>{body}</w:p>'
        f"<w:p>{run('second paragraph')}</w:p></w:body></w:document>"
    )
    content_types = (
        f'<Types xmlns="{CT_NS}"><Default Extension="xml" ContentType="application/xml"/>'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
        'relationships+xml"/>'
        f'<Override PartName="/word/document.xml" ContentType="{DOCX_MAIN}"/></Types>'
    )
    path.write_bytes(
        zip_bytes(
            {
                "[Content_Types].xml": content_types,
                # Without the package's own relationships LibreOffice opens nothing.
                "_rels/.rels": rels_xml(
                    f'<Relationship Id="rId1" Type="{OFFICE_DOCUMENT_REL}" '
                    'Target="word/document.xml"/>'
                ),
                "word/document.xml": document,
                "word/_rels/document.xml.rels": LINK_RELS,
            }
        )
    )
    return path


def pptx_package(path: Path, paragraph: str) -> Path:
    slide = (
        f'<p:sld xmlns:a="{A}" xmlns:p="{P}" xmlns:r="{R}"><p:cSld><p:spTree><p:sp><p:txBody>'
        f"<a:bodyPr/><a:p>{paragraph}</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>"
    )
    presentation = (
        f'<p:presentation xmlns:p="{P}" xmlns:r="{R}"><p:sldIdLst>'
        '<p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>'
    )
    content_types = (
        f'<Types xmlns="{CT_NS}"><Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/ppt/presentation.xml" ContentType="{PPTX_MAIN}"/></Types>'
    )
    path.write_bytes(
        zip_bytes(
            {
                "[Content_Types].xml": content_types,
                "ppt/presentation.xml": presentation,
                "ppt/_rels/presentation.xml.rels": rels_xml(
                    ("rId1", rel_type("slide"), "slides/slide1.xml")
                ),
                "ppt/slides/slide1.xml": slide,
                "ppt/slides/_rels/slide1.xml.rels": LINK_RELS,
            }
        )
    )
    return path


PPTX_PARAGRAPH = (
    '<a:r><a:rPr lang="en-US"/><a:t>plain </a:t></a:r>'
    '<a:r><a:rPr lang="en-US" b="1"/><a:t>bold</a:t></a:r>'
    '<a:r><a:rPr lang="en-US"/><a:t> then &lt;b&gt; &amp; </a:t></a:r>'
    '<a:r><a:rPr lang="en-US"><a:hlinkClick r:id="rId9"/></a:rPr><a:t>linked words</a:t></a:r>'
    '<a:r><a:rPr lang="en-US"/><a:t> slide </a:t></a:r>'
    '<a:fld id="{11111111-2222-3333-4444-555555555555}" type="slidenum">'
    '<a:rPr lang="en-US"/><a:t>7</a:t></a:fld>'
    '<a:br><a:rPr lang="en-US"/></a:br><a:r><a:rPr lang="en-US" i="1"/><a:t>last line</a:t></a:r>'
)


# -- what a written package holds --------------------------------------------------------


def _text(element: etree._Element, tag: str) -> str:
    return "".join(node.text or "" for node in element.iter(tag))


def _letters(element: etree._Element, tag: str) -> int:
    return len("".join(_text(element, tag).split()))


def docx_counts(root: etree._Element) -> dict[str, int]:
    t = f"{{{W}}}t"
    # Characters, not runs: a translation may put a run group's text into one run.
    formatted = 0
    for r in root.iter(f"{{{W}}}r"):
        props = r.find(f"{{{W}}}rPr")
        if props is not None and len(props):
            formatted += _letters(r, t)
    return {
        "links with text": sum(
            1 for link in root.iter(f"{{{W}}}hyperlink") if _text(link, t).strip()
        ),
        "formatted characters": formatted,
        "fields": len(
            root.xpath("//w:fldChar[@w:fldCharType='begin']|//w:fldSimple", namespaces=NS)
        ),
        "instructions": len(root.xpath("//w:instrText", namespaces=NS)),
        "references": len(root.xpath("//w:footnoteReference", namespaces=NS)),
        "drawings": len(root.xpath("//w:drawing", namespaces=NS)),
        "symbols": len(root.xpath("//w:sym", namespaces=NS)),
    }


def pptx_counts(root: etree._Element) -> dict[str, int]:
    t = f"{{{A}}}t"
    runs = list(root.iter(f"{{{A}}}r"))
    return {
        "links with text": sum(
            1 for r in runs if r.find("a:rPr/a:hlinkClick", NS) is not None and _text(r, t).strip()
        ),
        "bold characters": sum(
            _letters(r, t) for r in runs if r.find("a:rPr[@b='1']", NS) is not None
        ),
        "italic characters": sum(
            _letters(r, t) for r in runs if r.find("a:rPr[@i='1']", NS) is not None
        ),
        "fields": len(root.xpath("//a:fld", namespaces=NS)),
    }


def part_root(path: Path, part: str) -> etree._Element:
    with zipfile.ZipFile(path) as package:
        return etree.fromstring(package.read(part))


# -- exchange formats, edited as a translator's tool would ---------------------------------

# A lower-case word outside markup and entity references.
_WORD = re.compile(r"(?<![&#\w])([a-z]{3,})(?![^<]*>)")


def upper(segment: str) -> str:
    return _WORD.sub(lambda match: match.group(1).upper(), segment)


def _edited(
    document: movra.BaseStructure,
    path: Path,
    pattern: str,
    target: Callable[[re.Match[str]], str],
    flags: int,
) -> None:
    """`document` written to `path` by its suffix's writer, each match of `pattern`
    replaced as a translator's tool would add the target."""
    getattr(movra.write, WRITER_OF[path.suffix])(document, str(path))
    text = re.sub(pattern, target, path.read_text(encoding="utf-8"), flags=flags)
    path.write_text(text, encoding="utf-8")


WRITER_OF = {".xlf": "xliff", ".tmx": "tmx", ".po": "po"}


def via_xliff(document: movra.BaseStructure, directory: Path, edit: Callable[[str], str]):
    path = directory / "exchange.xlf"
    _edited(
        document,
        path,
        r"<source>(.*?)</source>",
        lambda m: f"<source>{m.group(1)}</source><target>{edit(m.group(1))}</target>",
        re.S,
    )
    return movra.parse.xliff(str(path), include_tags=True, progress=False)


def via_tmx(document: movra.BaseStructure, directory: Path, edit: Callable[[str], str]):
    path = directory / "exchange.tmx"
    _edited(
        document,
        path,
        r"<seg>(.*?)</seg>(\s*)</tuv>",
        lambda m: (
            f'<seg>{m.group(1)}</seg></tuv><tuv xml:lang="de-DE"><seg>{edit(m.group(1))}</seg>'
            f"{m.group(2)}</tuv>"
        ),
        re.S,
    )
    return movra.parse.tmx(str(path), include_tags=True, progress=False)


def via_po(document: movra.BaseStructure, directory: Path, edit: Callable[[str], str]):
    path = directory / "exchange.po"
    _edited(
        document,
        path,
        r'^msgid (".+")\nmsgstr ""$',
        lambda m: f"msgid {m.group(1)}\nmsgstr {edit(m.group(1))}",
        re.M,
    )
    return movra.parse.po(str(path), include_tags=True)


def via_movra(document: movra.BaseStructure, directory: Path, edit: Callable[[str], str]):
    for unit in document.data.values():
        unit.target = edit(unit.source)
    path = directory / "exchange.movra"
    movra.write.movra(document, str(path))
    return movra.parse.movra(str(path))


EXCHANGES = [
    pytest.param(via_xliff, id="xliff"),
    pytest.param(via_tmx, id="tmx"),
    pytest.param(via_po, id="po"),
    pytest.param(via_movra, id="native"),
]


def read_with_codes(path: Path, fmt: str) -> movra.BaseStructure:
    return getattr(movra.parse, fmt)(
        str(path), source_locale="en-US", target_locale="de-DE", progress=False, include_tags=True
    )


def plain_units(path: Path, fmt: str) -> dict[str, str]:
    document = getattr(movra.parse, fmt)(
        str(path), "en-US", "de-DE", progress=False, inline_placeholders=False
    )
    return {key: unit.source for key, unit in document.data.items()}


# -- tests ---------------------------------------------------------------------------------


@pytest.mark.parametrize("exchange", EXCHANGES)
def test_tag_like_text_of_a_paragraph_without_codes_survives_the_exchange(
    tmp_path: Path, exchange
) -> None:
    text = "use &lt;b&gt; and &lt;i/&gt; here, two page&gt;&gt;&lt;&lt;breaks"
    source = docx_package(tmp_path / "in.docx", run(text))
    document = read_with_codes(source, "docx")
    assert document.data["docx:body:p/0"].tags is None

    def prefixed(segment: str) -> str:
        # "ZZ " before the text, inside a PO string's quotes.
        return '"ZZ ' + segment[1:] if segment.startswith('"') else "ZZ " + segment

    back = exchange(document, tmp_path, prefixed)
    output = tmp_path / "out.docx"
    result = movra.write.docx(back, str(output), str(source), target_locale="de-DE")
    assert result.warnings == ()
    assert plain_units(output, "docx") == {
        "docx:body:p/0": "ZZ use <b> and <i/> here, two page>><<breaks",
        "docx:body:p/1": "ZZ second paragraph",
    }


@pytest.mark.parametrize("exchange", EXCHANGES)
@pytest.mark.parametrize("body", DOCX_CASES.values(), ids=DOCX_CASES.keys())
def test_docx_codes_survive_the_exchange(tmp_path: Path, body: str, exchange) -> None:
    source = docx_package(tmp_path / "in.docx", body)
    before = docx_counts(part_root(source, "word/document.xml"))
    expected = {key: upper(text) for key, text in plain_units(source, "docx").items()}
    document = read_with_codes(source, "docx")
    if body is not DOCX_CASES["split-run"] and "tabs" not in body:
        assert document.data["docx:body:p/0"].tags is not None
    back = exchange(document, tmp_path, upper)
    output = tmp_path / "out.docx"
    result = movra.write.docx(back, str(output), str(source), target_locale="de-DE")
    assert result.warnings == ()
    assert docx_counts(part_root(output, "word/document.xml")) == before
    assert plain_units(output, "docx") == expected


@pytest.mark.parametrize("exchange", EXCHANGES)
def test_pptx_codes_survive_the_exchange(tmp_path: Path, exchange) -> None:
    source = pptx_package(tmp_path / "in.pptx", PPTX_PARAGRAPH)
    before = pptx_counts(part_root(source, "ppt/slides/slide1.xml"))
    expected = {key: upper(text) for key, text in plain_units(source, "pptx").items()}
    document = read_with_codes(source, "pptx")
    assert document.data["pptx:slide/1:p/0"].tags is not None
    back = exchange(document, tmp_path, upper)
    output = tmp_path / "out.pptx"
    result = movra.write.pptx(back, str(output), str(source), target_locale="de-DE")
    assert result.warnings == ()
    assert pptx_counts(part_root(output, "ppt/slides/slide1.xml")) == before
    assert plain_units(output, "pptx") == expected


def test_the_plain_road_reads_a_unit_as_its_plain_text(tmp_path: Path) -> None:
    source = docx_package(tmp_path / "in.docx", DOCX_CASES["complex-fields"])
    document = movra.parse.docx(
        str(source), "en-US", "de-DE", progress=False, inline_placeholders=False
    )
    unit = document.data["docx:body:p/0"]
    assert (unit.source, unit.tags) == ("page  of  pages", None)


def test_the_default_road_holds_the_codes_as_tokens(tmp_path: Path) -> None:
    source = docx_package(tmp_path / "in.docx", DOCX_CASES["complex-fields"])
    document = movra.parse.docx(str(source), "en-US", "de-DE", progress=False)
    unit = document.data["docx:body:p/0"]
    assert unit.source == "page {MOVRA_P1} of {MOVRA_P2} pages"
    assert [
        unit.tags.source_tag_map[ref].attributes["movra.placeholder.token"] for ref in ("t0", "t1")
    ] == ["{MOVRA_P1}", "{MOVRA_P2}"]


def test_spooled_translations_are_written_as_held_ones(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Past the spool's memory budget the translations and their codes go to its database.
    body = DOCX_CASES["hyperlink"] + field("PAGE", "1") + run(" end", BOLD) + "<w:p/>" * 3
    source = docx_package(tmp_path / "in.docx", body)
    document = via_xliff(read_with_codes(source, "docx"), tmp_path, _moved_link_dropped_field_xliff)
    written = {}
    for held in (1 << 20, 0):
        monkeypatch.setattr(movra.io.spool, "SPOOL_MEMORY_BYTES", held)
        output = tmp_path / f"out-{held}.docx"
        result = movra.write.docx(document, str(output), str(source), target_locale="de-DE")
        with zipfile.ZipFile(output) as archive:
            written[held] = (result.warnings, archive.read("word/document.xml"))
    assert written[0] == written[1 << 20]
    assert written[0][0][0].code == "office.inline_codes_dropped"


def _moved_link_dropped_field_xliff(segment: str) -> str:
    found = re.search(r'<bx id="t0".*?<ex id="t1"[^>]*/>', segment)
    if found is None:
        return upper(segment)
    link = found.group(0)
    segment = re.sub(r'<x id="t\d+"/>', "", segment.replace(link, ""), count=1)
    return upper(segment) + " " + upper(link)


def _moved_link_dropped_field_po(segment: str) -> str:
    found = re.search(r'<link id=\\"t0\\">.*?</link>', segment)
    if found is None:
        return upper(segment)
    link = found.group(0)
    segment = re.sub(r'<field id=\\"t\d+\\"/>', "", segment.replace(link, ""), count=1)
    return upper(segment[:-1]) + " " + upper(link) + '"'


@pytest.mark.parametrize(
    ("exchange", "edit"),
    [
        pytest.param(via_xliff, _moved_link_dropped_field_xliff, id="xliff"),
        pytest.param(via_po, _moved_link_dropped_field_po, id="po"),
    ],
)
def test_moved_codes_move_and_dropped_codes_are_kept_and_reported(
    tmp_path: Path, exchange, edit
) -> None:
    body = DOCX_CASES["hyperlink"] + field("PAGE", "1") + run(" end", BOLD)
    source = docx_package(tmp_path / "in.docx", body)
    before = docx_counts(part_root(source, "word/document.xml"))
    back = exchange(read_with_codes(source, "docx"), tmp_path, edit)
    output = tmp_path / "out.docx"
    result = movra.write.docx(back, str(output), str(source), target_locale="de-DE")
    assert [(w.code, w.unit_id) for w in result.warnings] == [
        ("office.inline_codes_dropped", "docx:body:p/0")
    ]
    root = part_root(output, "word/document.xml")
    assert docx_counts(root) == before
    paragraph = root.find(".//w:p", NS)
    link = paragraph.find(".//w:hyperlink", NS)
    assert _text(link, f"{{{W}}}t") == "THE SITE"
    # The link now stands after the text, the field after everything translated.
    written = [
        e
        for e in paragraph.iter(f"{{{W}}}t", f"{{{W}}}fldChar")
        if e.text or e.tag.endswith("fldChar")
    ]
    kinds = ["field" if e.tag.endswith("fldChar") else e.text for e in written]
    assert kinds.index("THE SITE") < kinds.index("field")
    assert kinds[0].startswith("SEE")


def test_a_plain_translation_of_a_coded_unit_is_written_and_reported(tmp_path: Path) -> None:
    source = docx_package(tmp_path / "in.docx", DOCX_CASES["hyperlink"])
    document = read_with_codes(source, "docx")
    document.data["docx:body:p/0"].target = "siehe die Seite heute"
    output = tmp_path / "out.docx"
    result = movra.write.docx(document, str(output), str(source), target_locale="de-DE")
    assert [(w.code, w.unit_id) for w in result.warnings] == [
        ("office.plain_translation", "docx:body:p/0")
    ]
    assert plain_units(output, "docx")["docx:body:p/0"] == "siehe die Seite heute"


def test_a_streamed_document_writes_its_codes_back(tmp_path: Path) -> None:
    source = docx_package(tmp_path / "in.docx", DOCX_CASES["nested"])
    before = docx_counts(part_root(source, "word/document.xml"))
    back = via_xliff(read_with_codes(source, "docx"), tmp_path, upper)
    path = tmp_path / "exchange.xlf"
    streamed = movra.stream.xliff(str(path), include_tags=True)
    output = tmp_path / "out.docx"
    movra.write.docx(streamed, str(output), str(source), target_locale="de-DE")
    assert docx_counts(part_root(output, "word/document.xml")) == before
    assert plain_units(output, "docx") == {
        key: upper(text) for key, text in plain_units(source, "docx").items()
    }
    assert back.data


# -- real packages ---------------------------------------------------------------------------

FIXTURES = Path(__file__).resolve().parent / "fixtures"
PACKAGES = sorted([*FIXTURES.glob("*.docx"), *FIXTURES.glob("*.pptx")])


def package_counts(path: Path) -> dict[str, dict[str, int]]:
    counts = {}
    with zipfile.ZipFile(path) as package:
        for name in package.namelist():
            if not name.endswith(".xml") or not name.startswith(("word/", "ppt/")):
                continue
            root = etree.fromstring(package.read(name))
            counts[name] = docx_counts(root) if path.suffix == ".docx" else pptx_counts(root)
    return counts


def opened_by_peer(path: Path) -> None:
    if path.suffix == ".docx":
        peer = pytest.importorskip("docx")
        peer.Document(str(path))
    else:
        peer = pytest.importorskip("pptx")
        peer.Presentation(str(path))


@pytest.mark.parametrize("path", PACKAGES, ids=lambda path: path.name)
def test_real_packages_keep_links_formatting_and_fields(
    tmp_path: Path, path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    fmt = path.suffix[1:]
    expected = {key: upper(text) for key, text in plain_units(path, fmt).items()}
    back = via_xliff(read_with_codes(path, fmt), tmp_path, upper)
    output = tmp_path / f"out{path.suffix}"
    result = getattr(movra.write, fmt)(back, str(output), str(path), target_locale="de-DE")
    assert result.warnings == ()
    assert package_counts(output) == package_counts(path)
    assert plain_units(output, fmt) == expected
    opened_by_peer(output)


@pytest.mark.parametrize("path", PACKAGES, ids=lambda path: path.name)
def test_both_engines_give_the_same_coded_units(
    env_worker, monkeypatch: pytest.MonkeyPatch, path: Path
) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    read = movra.office.stream_docx if path.suffix == ".docx" else movra.office.stream_pptx

    def units() -> list[tuple[str, str, object]]:
        return [
            (key, unit.source, unit.tags.source_tag_map if unit.tags else {})
            for key, unit in read(path, include_tags=True).items
        ]

    builtin = units()
    monkeypatch.delenv("MOVRA_OFFICE_BACKEND")
    worker = units()
    assert env_worker.types(), "the worker was not asked"
    assert worker == builtin


@pytest.mark.parametrize("writer", WRITERS)
def test_every_write_road_lays_the_codes_back(tmp_path: Path, writer) -> None:
    source = docx_package(tmp_path / "in.docx", DOCX_CASES["nested"] + field("PAGE", "2"))
    before = docx_counts(part_root(source, "word/document.xml"))
    document = read_with_codes(source, "docx")
    for unit in document.data.values():
        unit.target = upper(unit.source)
    output = tmp_path / "out.docx"
    writer("docx", document, source, output)
    assert docx_counts(part_root(output, "word/document.xml")) == before
    assert plain_units(output, "docx") == {
        key: upper(text) for key, text in plain_units(source, "docx").items()
    }


def rendered_deck(path: Path) -> Path:
    """A deck from python-pptx's own template: LibreOffice opens no package without masters."""
    pptx = pytest.importorskip("pptx")
    deck = pptx.Presentation()
    paragraph = deck.slides.add_slide(deck.slide_layouts[5]).shapes.title.text_frame.paragraphs[0]
    for text, bold, link in (
        ("read this ", False, None),
        ("strong", True, None),
        (" link", False, "https://example.org/"),
        (" now", False, None),
    ):
        added = paragraph.add_run()
        added.text = text
        added.font.bold = bold
        if link:
            added.hyperlink.address = link
    deck.save(path)
    return path


@pytest.mark.skipif(
    shutil.which("soffice") is None or shutil.which("pdftotext") is None,
    reason="LibreOffice (soffice) and pdftotext are needed to render a written package",
)
@pytest.mark.parametrize(
    ("fmt", "make", "exchange", "words"),
    [
        pytest.param(
            "docx",
            lambda path: docx_package(path, DOCX_CASES["nested"]),
            via_xliff,
            "READ THIS STRONG LINK NOW",
            id="docx",
        ),
        pytest.param("pptx", rendered_deck, via_xliff, "READ THIS STRONG LINK NOW", id="pptx"),
        # Text that looks like markup, through the tag syntax of a PO file.
        pytest.param(
            "docx",
            lambda path: docx_package(path, DOCX_CASES["markup-characters"]),
            via_po,
            "USE <b> & BOLD <i/> >><< BREAKS",
            id="docx-markup-characters-po",
        ),
    ],
)
def test_libreoffice_renders_the_translated_words(
    tmp_path: Path, fmt: str, make: Callable[[Path], Path], exchange, words: str
) -> None:
    source = make(tmp_path / f"in.{fmt}")
    back = exchange(read_with_codes(source, fmt), tmp_path, upper)
    output = tmp_path / f"out.{fmt}"
    getattr(movra.write, fmt)(back, str(output), str(source), target_locale="de-DE")
    assert words in rendered_text(output)


def _bold_first(segment: str) -> str:
    # "see <link>the site</link> today<run> and more</run>": the run group goes first.
    found = re.search(r'<run id=\\"t\d+\\">.*?</run>', segment)
    if found is None:
        return upper(segment)
    rest = segment.replace(found.group(0), "")
    return '"' + upper(found.group(0)) + " " + upper(rest[1:])


@pytest.mark.parametrize(
    ("edit", "refused"),
    [
        pytest.param(upper, False, id="codes-in-order"),
        pytest.param(_bold_first, True, id="codes-moved"),
    ],
)
def test_the_growth_check_counts_what_a_coded_layout_adds(
    tmp_path: Path, edit: Callable[[str], str], refused: bool
) -> None:
    body = "".join(
        f"<w:p>{DOCX_CASES['hyperlink']}{run(' and more', BOLD)}</w:p>" for _ in range(200)
    )
    source = tmp_path / "in.docx"
    source.write_bytes(
        zip_bytes(
            {
                "[Content_Types].xml": (
                    f'<Types xmlns="{CT_NS}"><Default Extension="xml" '
                    f'ContentType="application/xml"/><Override PartName="/word/document.xml" '
                    f'ContentType="{DOCX_MAIN}"/></Types>'
                ),
                "word/document.xml": (
                    f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>{body}</w:body></w:document>'
                ),
                "word/_rels/document.xml.rels": LINK_RELS,
            },
            compression=zipfile.ZIP_STORED,
        )
    )
    size = len(zipfile.ZipFile(source).read("word/document.xml"))
    back = via_po(read_with_codes(source, "docx"), tmp_path, edit)
    output = tmp_path / "out.docx"
    # Room for the estimate of texts written in place (64 bytes a paragraph), not for
    # 200 paragraphs laid out anew.
    options = movra.office.OfficeExportOptions(max_unit_bytes=size + 200 * 64 + 4096)
    write = lambda: movra.write.docx(  # noqa: E731
        back, str(output), str(source), target_locale="de-DE", options=options
    )
    if refused:
        with pytest.raises(movra.office.OfficeReinsertionError, match="exceeds max_unit_bytes"):
            write()
        assert not output.exists()
    else:
        write()
        assert docx_counts(part_root(output, "word/document.xml")) == docx_counts(
            part_root(source, "word/document.xml")
        )


def test_a_pptx_link_moved_and_a_field_dropped(tmp_path: Path) -> None:
    source = pptx_package(tmp_path / "in.pptx", PPTX_PARAGRAPH)
    before = pptx_counts(part_root(source, "ppt/slides/slide1.xml"))

    def edit(segment: str) -> str:
        link = re.search(r'<link id=\\"t\d+\\">.*?</link>', segment)
        if link is None:
            return upper(segment)
        segment = re.sub(r'<field id=\\"t\d+\\"/>', "", segment.replace(link.group(0), ""))
        return '"' + upper(link.group(0)) + " " + upper(segment[1:])

    back = via_po(read_with_codes(source, "pptx"), tmp_path, edit)
    output = tmp_path / "out.pptx"
    result = movra.write.pptx(back, str(output), str(source), target_locale="de-DE")
    assert [(w.code, w.unit_id) for w in result.warnings] == [
        ("office.inline_codes_dropped", "pptx:slide/1:p/0")
    ]
    root = part_root(output, "ppt/slides/slide1.xml")
    assert pptx_counts(root) == before
    first = root.find(".//a:p/a:r", NS)
    assert first.find("a:rPr/a:hlinkClick", NS) is not None
    assert _text(first, f"{{{A}}}t") == "LINKED WORDS"
    assert plain_units(output, "pptx")["pptx:slide/1:p/0"] == (
        "LINKED WORDS PLAIN BOLD THEN <b> &  SLIDE \nLAST LINE"
    )


# -- a plain translation of a unit read without codes ---------------------------------------

LINKED = f'<w:hyperlink r:id="rId9">{run("the site")}</w:hyperlink>'
PLAIN_ROAD_CASES = [
    # (paragraph, whether a plain translation loses what lies between its runs)
    pytest.param(DOCX_CASES["hyperlink"], True, id="hyperlink"),
    pytest.param(DOCX_CASES["formatting"], True, id="formatting"),
    pytest.param(DOCX_CASES["complex-fields"], True, id="field-between-texts"),
    pytest.param(DOCX_CASES["simple-field"], True, id="simple-field-between-texts"),
    pytest.param(DOCX_CASES["footnote-reference"], True, id="reference-between-texts"),
    pytest.param(DOCX_CASES["symbol"], True, id="symbol-between-texts"),
    pytest.param(run("before ") + DRAWING + run(" after"), True, id="drawing-between-texts"),
    pytest.param(DOCX_CASES["split-run"], True, id="split-run-then-bold"),
    pytest.param(run("one spl") + run("it word"), False, id="split-run"),
    pytest.param(run("left") + "<w:r><w:tab/></w:r>" + run("right"), False, id="tab"),
    pytest.param(LINKED, False, id="all-in-one-link"),
    pytest.param(run("bold alone", BOLD), False, id="one-formatted-run"),
    pytest.param(
        run("claim") + '<w:r><w:footnoteReference w:id="1"/></w:r>', False, id="reference-at-end"
    ),
    pytest.param(field("PAGE", "1") + run(" page"), False, id="field-first"),
    pytest.param(
        run("a", '<w:rPr><w:lang w:val="de-DE"/></w:rPr>') + run("b"), False, id="language-only"
    ),
]


@pytest.mark.parametrize(("body", "loses"), PLAIN_ROAD_CASES)
def test_a_plain_translation_that_loses_structure_is_reported(
    tmp_path: Path, body: str, loses: bool
) -> None:
    source = docx_package(tmp_path / "in.docx", body)
    document = movra.parse.docx(
        str(source), "en-US", "de-DE", progress=False, inline_placeholders=False
    )
    for unit in document.data.values():
        unit.target = unit.source.upper()
    output = tmp_path / "out.docx"
    result = movra.write.docx(document, str(output), str(source), target_locale="de-DE")
    expected = [("office.plain_translation", "docx:body:p/0")] if loses else []
    assert [(w.code, w.unit_id) for w in result.warnings] == expected
    assert all("docx:body:p/0" in w.message for w in result.warnings)
    assert plain_units(output, "docx") == {
        key: text.upper() for key, text in plain_units(source, "docx").items()
    }


@pytest.mark.parametrize(
    ("body", "loses"),
    # A language is no formatting: both runs there read as one text, as on the plain road.
    [case for case in PLAIN_ROAD_CASES if case.id != "language-only"],
)
def test_the_default_road_keeps_what_a_plain_text_would_lose(
    tmp_path: Path, body: str, loses: bool
) -> None:
    # Read by default, the codes are tokens the translation keeps: nothing to report.
    source = docx_package(tmp_path / "in.docx", body)
    document = movra.parse.docx(str(source), "en-US", "de-DE", progress=False)
    for unit in document.data.values():
        unit.target = upper(unit.source)
    output = tmp_path / "out.docx"
    result = movra.write.docx(document, str(output), str(source), target_locale="de-DE")
    assert result.warnings == ()
    assert docx_counts(part_root(output, "word/document.xml")) == docx_counts(
        part_root(source, "word/document.xml")
    )
    assert plain_units(output, "docx") == {
        key: upper(text) for key, text in plain_units(source, "docx").items()
    }


@pytest.mark.parametrize(
    ("paragraph", "loses"),
    [
        pytest.param(PPTX_PARAGRAPH, True, id="formatting-link-field"),
        pytest.param(
            '<a:r><a:rPr lang="en-US"/><a:t>one </a:t></a:r>'
            '<a:r><a:rPr lang="de-DE" dirty="0"/><a:t>look</a:t></a:r>',
            False,
            id="language-only",
        ),
        pytest.param(
            '<a:r><a:rPr><a:hlinkClick r:id="rId9"/></a:rPr><a:t>all linked</a:t></a:r>',
            False,
            id="all-in-one-link",
        ),
    ],
)
def test_a_plain_pptx_translation_that_loses_structure_is_reported(
    tmp_path: Path, paragraph: str, loses: bool
) -> None:
    source = pptx_package(tmp_path / "in.pptx", paragraph)
    document = movra.parse.pptx(
        str(source), "en-US", "de-DE", progress=False, inline_placeholders=False
    )
    for unit in document.data.values():
        unit.target = unit.source.upper()
    output = tmp_path / "out.pptx"
    result = movra.write.pptx(document, str(output), str(source), target_locale="de-DE")
    expected = [("office.plain_translation", "pptx:slide/1:p/0")] if loses else []
    assert [(w.code, w.unit_id) for w in result.warnings] == expected


# A streamed document records no fingerprint: the roads that name no source refuse it.
_NAMED_SOURCE = [w for w in WRITERS if w.id not in ("export-recorded-source", "output")]


@pytest.mark.parametrize(
    ("writer", "streamed"),
    [*((w.values[0], False) for w in WRITERS), *((w.values[0], True) for w in _NAMED_SOURCE)],
    ids=[*(f"whole-{w.id}" for w in WRITERS), *(f"streamed-{w.id}" for w in _NAMED_SOURCE)],
)
def test_every_write_road_reports_a_plain_translation(
    tmp_path: Path, writer, streamed: bool
) -> None:
    source = docx_package(tmp_path / "in.docx", DOCX_CASES["hyperlink"])
    if streamed:
        document = movra.stream.docx(str(source), "en-US", "de-DE", inline_placeholders=False)
        read_items = document.items

        def items():
            for key, data in read_items:
                data.target = data.source.upper()
                yield key, data

        document.items = items()
    else:
        document = movra.parse.docx(
            str(source), "en-US", "de-DE", progress=False, inline_placeholders=False
        )
        for unit in document.data.values():
            unit.target = unit.source.upper()
    result = writer("docx", document, source, tmp_path / "out.docx")
    assert [(w.code, w.unit_id) for w in result.warnings] == [
        ("office.plain_translation", "docx:body:p/0")
    ]


@pytest.mark.parametrize("fmt", ["docx", "pptx"])
def test_the_worker_reports_a_plain_translation_as_the_built_in_rewriter_does(
    env_worker, monkeypatch: pytest.MonkeyPatch, tmp_path: Path, fmt: str
) -> None:
    if fmt == "docx":
        source = docx_package(tmp_path / "in.docx", DOCX_CASES["formatting"])
    else:
        source = pptx_package(tmp_path / "in.pptx", PPTX_PARAGRAPH)

    def written(backend: str | None) -> list[tuple[str, str | None]]:
        if backend is None:
            monkeypatch.delenv("MOVRA_OFFICE_BACKEND", raising=False)
        else:
            monkeypatch.setenv("MOVRA_OFFICE_BACKEND", backend)
        document = getattr(movra.parse, fmt)(
            str(source), "en-US", "de-DE", progress=False, inline_placeholders=False
        )
        for unit in document.data.values():
            unit.target = unit.source.upper()
        output = tmp_path / f"{backend}.{fmt}"
        result = getattr(movra.write, fmt)(document, str(output), str(source))
        return [(w.code, w.unit_id) for w in result.warnings]

    builtin = written("python")
    worker = written(None)
    assert FrameType.REINSERT_REQUEST in env_worker.types(), "the worker wrote nothing"
    assert (
        worker
        == builtin
        == [("office.plain_translation", f"{fmt}:{'body:p' if fmt == 'docx' else 'slide/1:p'}/0")]
    )


@pytest.mark.parametrize("body", DOCX_CASES.values(), ids=DOCX_CASES.keys())
def test_reading_a_paragraph_leaves_no_cycle_holding_its_part(body: str) -> None:
    # A cycle would keep the parsed part alive until a collection, beside its re-parse.
    from movra.office import _inline, _walks

    paragraph = etree.fromstring(f'<w:p xmlns:w="{W}" xmlns:r="{R}">{body}</w:p>')
    text = _walks._docx_paragraph_text(paragraph)
    gc.collect()
    gc.disable()
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        _inline.plain_loses(paragraph, text.upper())
        _inline.docx_inline(paragraph, text)
        gc.collect()
        held = [
            referent
            for garbage in gc.garbage
            for referent in gc.get_referents(garbage)
            if isinstance(referent, etree._Element)
        ]
        assert held == []
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()
