"""Reads resumed on other threads, over the formats: a read pulled on a thread that has
parsed with lxml itself (an event loop's pool, a writer's worker) must not abort."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from tests.idml._packages import para, run, story, write_idml
from tests.office._packages import (
    PRESENTATION_NS,
    docx_bytes,
    pptx_content_types,
    presentation_xml,
    rels_xml,
    zip_bytes,
)
from tests.xlsx._packages import inline, row, sheet_xml, write_package

PARAGRAPH = "Paragraph {i} of a story long enough to need several reads of the parser, " * 6


def _idml_large_story(path: Path) -> None:
    # Past what the compiled walk holds whole: the XML parser reads it as it inflates.
    paragraphs = [
        para(run(PARAGRAPH.format(i=i)), run("bold", style="CharacterStyle/Bold"))
        for i in range(9000)
    ]
    write_idml(path, {"Stories/Story_u1.xml": story(*paragraphs)})


def _idml_utf16_story(path: Path) -> None:
    # Not UTF-8: the compiled walk leaves it to the XML parser.
    paragraphs = [para(run(PARAGRAPH.format(i=i))) for i in range(3000)]
    text = story(*paragraphs, prolog='<?xml version="1.0" encoding="UTF-16"?>')
    write_idml(path, {"Stories/Story_u1.xml": text.encode("utf-16")})


def _idml_plain(path: Path) -> None:
    stories = {
        f"Stories/Story_u{s}.xml": story(
            *(para(run(f"Story {s} paragraph {i}")) for i in range(100))
        )
        for s in range(30)
    }
    write_idml(path, stories)


def _idml_mixed_stories(path: Path) -> None:
    # The XML parser's stories (UTF-16, then one too large to hold whole) between the
    # compiled walk's: the read starts in a parsed story.
    utf16 = story(
        *(para(run(PARAGRAPH.format(i=i))) for i in range(600)),
        prolog='<?xml version="1.0" encoding="UTF-16"?>',
    )
    large = [para(run(PARAGRAPH.format(i=i))) for i in range(9000)]
    plain = [
        para(run(f"Plain paragraph {i}"), run("bold", style="CharacterStyle/Bold"))
        for i in range(300)
    ]
    stories = {
        "Stories/Story_u0.xml": utf16.encode("utf-16"),
        "Stories/Story_u1.xml": story(*plain),
        "Stories/Story_u2.xml": story(*large),
        "Stories/Story_u3.xml": story(*plain),
    }
    write_idml(path, stories)


def _docx(path: Path) -> None:
    path.write_bytes(docx_bytes(*(f"Paragraph {i} of the document" for i in range(3000))))


def _pptx(path: Path) -> None:
    drawing = "http://schemas.openxmlformats.org/drawingml/2006/main"
    paragraphs = "".join(
        f"<a:p><a:r><a:t>Paragraph {i} of the slide</a:t></a:r></a:p>" for i in range(100)
    )
    slide = (
        f'<p:sld xmlns:p="{PRESENTATION_NS}" xmlns:a="{drawing}"><p:cSld><p:spTree><p:sp>'
        f"<p:txBody>{paragraphs}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>"
    )
    slides = range(1, 31)
    members = {
        "[Content_Types].xml": pptx_content_types(),
        "_rels/.rels": rels_xml(("rId1", "/officeDocument", "ppt/presentation.xml")),
        "ppt/presentation.xml": presentation_xml(*(f"rId{n}" for n in slides)),
        "ppt/_rels/presentation.xml.rels": rels_xml(
            *((f"rId{n}", "/slide", f"slides/slide{n}.xml") for n in slides)
        ),
        **{f"ppt/slides/slide{n}.xml": slide for n in slides},
    }
    path.write_bytes(zip_bytes(members))


def _xlsx(path: Path, encoding: str = "utf-8") -> None:
    rows = "".join(
        row(inline(f"A{i}", f"key{i}"), inline(f"B{i}", f"Source text {i}")) for i in range(1, 5001)
    )
    xml = sheet_xml(rows)
    if encoding != "utf-8":
        xml = xml.replace('encoding="UTF-8"', f'encoding="{encoding.upper()}"')
    write_package(path, [("Sheet1", xml.encode(encoding))])  # type: ignore[list-item]


def _tmx(path: Path) -> None:
    units = "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>Text {i} with <bpt i="1">&lt;b&gt;</bpt>tags'
        f'<ept i="1">&lt;/b&gt;</ept></seg></tuv><tuv xml:lang="de"><seg>Text {i} de</seg></tuv></tu>'
        for i in range(5000)
    )
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header creationtool="t" '
        'creationtoolversion="1" segtype="sentence" o-tmf="t" adminlang="en" srclang="en" '
        f'datatype="plaintext"/><body>{units}</body></tmx>',
        encoding="utf-8",
    )


def _xliff(path: Path) -> None:
    units = "".join(
        f'<trans-unit id="u{i}"><source>Text {i} with <g id="1">tags</g></source>'
        f"<target>Text {i} de</target></trans-unit>"
        for i in range(5000)
    )
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2" '
        'xmlns="urn:oasis:names:tc:xliff:document:1.2"><file original="f" source-language="en" '
        f'target-language="de" datatype="plaintext"><body>{units}</body></file></xliff>',
        encoding="utf-8",
    )


def _html(path: Path) -> None:
    # Many of the parser's reads long, its units both taken by the compiled walk and not.
    sections = "".join(
        f'<section id="s{i}"><h2>Part {i}</h2><p>Text of <a href="#s{i}">part</a> {i}.</p>'
        f"<dl><dt><code>name{i}</code></dt><dd><p>About <em>it</em>.</p><ul><li>one</li></ul>"
        f"</dd></dl><table><tr><td>{i}<p>mixed</p> tail</td></tr></table></section>"
        for i in range(2000)
    )
    path.write_text(
        f'<html lang="en"><head><title>Page</title></head><body><main>{sections}</main></body></html>',
        encoding="utf-8",
    )


IDML_WRITE = "export_idml_async(document, OUT, PATH)"
XLSX_WRITE = "regen_xlsx_async(document, PATH, OUT)"

# format: (the file, its suffix, the async writer's call over the streamed document)
FORMATS = {
    "idml-large-story": (_idml_large_story, "idml", IDML_WRITE),
    "idml-utf16-story": (_idml_utf16_story, "idml", IDML_WRITE),
    "idml-compiled-walk": (_idml_plain, "idml", IDML_WRITE),
    "idml-mixed-stories": (_idml_mixed_stories, "idml", IDML_WRITE),
    "docx": (_docx, "docx", "export_docx_async(document, OUT, PATH)"),
    "pptx": (_pptx, "pptx", "export_pptx_async(document, OUT, PATH)"),
    "html": (_html, "html", "export_html_async(document, OUT, PATH)"),
    "xlsx": (_xlsx, "xlsx", XLSX_WRITE),
    "xlsx-utf16-sheet": (lambda path: _xlsx(path, "utf-16"), "xlsx", XLSX_WRITE),
    "tmx": (_tmx, "tmx", "regen_tmx_async(document, PATH, OUT)"),
    "xliff": (_xliff, "xlf", "regen_xliff_async(document, PATH, OUT)"),
}
# The arguments of a read after its path.
LOCALES = {"tmx": (), "xliff": ()}

PRELUDE = """
    import asyncio, io, threading
    import movra.parse.async_, movra.stream
    from lxml import etree
    from movra.exporters import *

    def parse_with_lxml(seed=0):
        # Fills this thread's parser dictionary with names of its own.
        for i in range(50):
            names = "".join(f"<k{seed}_{j} v{j}='y'>t</k{seed}_{j}>" for j in range(40))
            etree.fromstring(f"<r{seed}_{i}>{names}</r{seed}_{i}>".encode())
        list(etree.iterparse(io.BytesIO(b"<q><w/><e/></q>")))

    def streamed():
        return getattr(movra.stream, READER)(PATH, *ARGUMENTS)

    async def primed_pool():
        loop = asyncio.get_running_loop()
        await asyncio.gather(*(loop.run_in_executor(None, parse_with_lxml, i) for i in range(20)))

    UNITS = sum(1 for _ in streamed().items)
    assert UNITS > 1000, UNITS
"""

ROADS = {
    # Started here, read on by a thread that has parsed with lxml.
    "resumed-on-a-thread-that-parsed": """
        units = iter(streamed().items)
        keys = [next(units)[0]]
        parse_with_lxml()
        def read_on():
            parse_with_lxml(1)
            keys.extend(key for key, _ in units)
        thread = threading.Thread(target=read_on)
        thread.start()
        thread.join()
        assert len(keys) == UNITS, len(keys)
    """,
    # Reads side by side in one loop: their windows land on pool threads that parsed.
    "async-reads-side-by-side": """
        async def one():
            reads = getattr(movra.parse.async_, READER)(PATH, *ARGUMENTS)
            return len([key async for key, _ in reads])
        async def main():
            await primed_pool()
            for _ in range(3):
                assert await asyncio.gather(one(), one(), one()) == [UNITS] * 3
        asyncio.run(main())
    """,
    # A pass left open when the program ends: its thread is stopped before the pass is
    # collected.
    "pass-open-at-exit": """
        units = iter(streamed().items)
        next(units)
    """,
    # A streamed document written by the async writer, read on on its worker thread.
    "streamed-document-async-write": """
        async def main():
            await primed_pool()
            document = streamed()
            await WRITE
        asyncio.run(main())
    """,
}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("name", list(FORMATS))
def test_a_read_resumed_on_another_thread_does_not_abort(tmp_path, name, road):
    make, suffix, write = FORMATS[name]
    source = tmp_path / f"source.{suffix}"
    make(source)
    reader = name.split("-")[0]
    code = (
        f"READER = {reader!r}\nPATH = {str(source)!r}\nOUT = {str(tmp_path / f'out.{suffix}')!r}\n"
        f"ARGUMENTS = {LOCALES.get(reader, ('en', 'de'))!r}\n"
        + textwrap.dedent(PRELUDE)
        + textwrap.dedent(ROADS[road]).replace("WRITE", write)
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
