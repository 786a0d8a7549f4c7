"""Time and peak memory of the DOCX and PPTX read and write-back next to python-docx and python-pptx.

Input: the packages of bench_office_read.py: python-docx documents of P paragraphs (default
10,000 and 20,000, two or three runs each, a table, a header) and python-pptx decks of S
slides (default 1,000 and 2,000: a title, a body of three paragraphs, notes; every tenth
slide hidden); and packages of a paragraph mix (`--docx-mix`, default 20,000 paragraphs;
`--pptx-mix`, default 1,000 slides): plain, bold, italic and underlined runs, hyperlinks
around runs, and fields (a complex PAGE field and a simple DATE field in DOCX, a
slide-number field in PPTX) among the text. Every unit is translated ("T " and its
source). Each row runs in its own child process, so that each has its own peak RSS:

  - read + write back: `import_docx`/`import_pptx` whole, every unit translated, then
    `export_docx`/`export_pptx` (the time is both);
  - streamed: a streamed read piped into the export (the time is both);
  - 4 targets: the whole document with four target locales into a directory (the time
    is the export alone; the read is outside the clock but inside the RSS);
  - python-docx / python-pptx: open the package, replace the text of every run of every
    paragraph that has text ("T " before the first run's), save; run by the Python of
    build/peers-venv (scripts/peers-venv), or by this one when there is none.

Times are CPU seconds, imports inside the clock on both sides; a ratio is the peer's
figure over movra's. Goals: one-target read + write back and the streamed road at least
as fast as the peer libraries (time ratio at least 1), peak RSS within 1.5x of theirs
(peak ratio at least 0.67); peak RSS flat from 1,000 to 2,000 slides and from 10,000 to
20,000 translations.

Run: PYTHONPATH=src .venv/bin/python bench/bench_office_write.py [--docx P ...] [--pptx S ...]
    [--docx-mix P ...] [--pptx-mix S ...]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from measure import peak_mib, ratio

ROOT = Path(__file__).resolve().parents[1]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"
LOCALES = ("de", "fr", "es", "it")
TIME_GOAL = 1.0
RSS_GOAL = 1.5
_MAX_PART_BYTES = 64 << 20
_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
_A = "http://schemas.openxmlformats.org/drawingml/2006/main"


def generate_docx(path: Path, paragraphs: int) -> None:
    from bench_office_read import make_docx  # the read benchmark's packages

    make_docx(path, paragraphs)


def generate_pptx(path: Path, slides: int) -> None:
    from bench_office_read import make_pptx

    make_pptx(path, slides)


def _docx_mix_paragraph(index: int, link: str) -> str:
    """One paragraph of the mix, in WordprocessingML: runs, a link or a field among them."""
    w = f'xmlns:w="{_W}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'

    def run(text: str, props: str = "") -> str:
        props = f"<w:rPr>{props}</w:rPr>" if props else ""
        return f'<w:r>{props}<w:t xml:space="preserve">{text}</w:t></w:r>'

    kind = index % 4
    opening = run(f"Paragraph {index} opens with plain words, ")
    if kind == 0:
        body = run("then a bold run", "<w:b/>") + run(" and an italic tail.", "<w:i/>")
    elif kind == 1:
        body = (
            f'<w:hyperlink r:id="{link}">{run("a linked phrase", '<w:u w:val="single"/>')}'
            f"</w:hyperlink>{run(' sends the reader elsewhere.')}"
        )
    elif kind == 2:
        body = (
            run("see page ")
            + '<w:r><w:fldChar w:fldCharType="begin"/></w:r>'
            + '<w:r><w:instrText xml:space="preserve"> PAGE </w:instrText></w:r>'
            + '<w:r><w:fldChar w:fldCharType="separate"/></w:r>'
            + run("7")
            + '<w:r><w:fldChar w:fldCharType="end"/></w:r>'
            + run(" for the rest.", "<w:b/><w:i/>")
        )
    else:
        body = (
            run("dated ")
            + f'<w:fldSimple w:instr=" DATE ">{run("2024-05-01")}</w:fldSimple>'
            + run(", underlined here", '<w:u w:val="single"/>')
            + run(" and plain again.")
        )
    return f"<w:p {w}>{opening}{body}</w:p>"


def generate_docx_mix(path: Path, paragraphs: int) -> None:
    import docx
    from docx.opc.constants import RELATIONSHIP_TYPE
    from docx.oxml import parse_xml

    document = docx.Document()
    document.sections[0].header.paragraphs[0].text = "Running header of the document"
    table = document.add_table(rows=20, cols=3)
    for r, row in enumerate(table.rows):
        for c, cell in enumerate(row.cells):
            cell.text = f"Cell {r}/{c} with a few words"
    link = document.part.relate_to(
        "https://example.org/reference", RELATIONSHIP_TYPE.HYPERLINK, is_external=True
    )
    body = document.element.body
    section = body[-1]  # sectPr stays last
    for index in range(paragraphs):
        section.addprevious(parse_xml(_docx_mix_paragraph(index, link)))
    document.save(str(path))


def generate_pptx_mix(path: Path, slides: int) -> None:
    import pptx
    from lxml import etree

    presentation = pptx.Presentation()
    layout = presentation.slide_layouts[1]
    for index in range(slides):
        slide = presentation.slides.add_slide(layout)
        slide.shapes.title.text = f"Slide {index} title"
        body = slide.placeholders[1].text_frame
        first = body.paragraphs[0]
        first.add_run().text = f"First point of slide {index}, "
        bold = first.add_run()
        bold.text = "with bold words"
        bold.font.bold = True
        second = body.add_paragraph()
        linked = second.add_run()
        linked.text = "A linked phrase"
        linked.hyperlink.address = f"https://example.org/slide/{index}"
        second.add_run().text = " leads elsewhere, "
        italic = second.add_run()
        italic.text = "in italics"
        italic.font.italic = True
        third = body.add_paragraph()
        third.add_run().text = "This is slide "
        field = etree.SubElement(
            third._p, f"{{{_A}}}fld", id="{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}", type="slidenum"
        )
        etree.SubElement(field, f"{{{_A}}}t").text = str(index + 1)
        third.add_run().text = " of the deck."
        slide.notes_slide.notes_text_frame.text = f"Speaker notes for slide {index}"
        if index % 10 == 9:
            slide._element.set("show", "0")
    presentation.save(str(path))


# ---- child side ----------------------------------------------------------------


def translated_whole(source: str, fmt: str, locales: tuple[str, ...] = ()):
    import movra.office
    from movra.data.structure import TargetData

    document = getattr(movra.office, "import_" + fmt)(source, "en", progress=False)
    for data in document.data.values():
        data.target = "T " + data.source
        for locale in locales:
            data.targets[locale] = TargetData(text=f"{locale} {data.source}")
    document.target_locales = locales
    return document


def translated_stream(source: str, fmt: str):
    import movra.office
    from movra.data.structure import StreamingStructure

    stream = getattr(movra.office, "stream_" + fmt)(source, "en")

    def items():
        for key, data in stream.items:
            data.target = "T " + data.source
            yield key, data

    return StreamingStructure(
        source_locale="en", target_locale=None, items=items(), extensions=dict(stream.extensions)
    )


def run_case(case: str, source: str, output: str) -> dict[str, float]:
    """One case's CPU seconds, imports included on both sides."""
    fmt = source.rsplit(".", 1)[1]
    started = time.process_time()
    if case == "peer":
        units = 0

        def replace(runs) -> None:
            nonlocal units
            runs = [run for run in runs if run.text]
            if runs:
                for number, run in enumerate(runs):
                    run.text = ("T " if number == 0 else "") + run.text
                units += 1

        if fmt == "docx":
            import docx
            from docx.text.hyperlink import Hyperlink

            document = docx.Document(source)
            paragraphs = list(document.paragraphs)
            for table in document.tables:
                for row in table.rows:
                    for cell in row.cells:
                        paragraphs.extend(cell.paragraphs)
            for section in document.sections:
                paragraphs.extend(section.header.paragraphs)
            for paragraph in paragraphs:
                runs = []
                for item in paragraph.iter_inner_content():
                    runs.extend(item.runs if isinstance(item, Hyperlink) else (item,))
                replace(runs)
        else:
            import pptx

            document = pptx.Presentation(source)
            for slide in document.slides:
                frames = [s.text_frame for s in slide.shapes if s.has_text_frame]
                if slide.has_notes_slide:
                    frames.append(slide.notes_slide.notes_text_frame)
                for frame in frames:
                    for paragraph in frame.paragraphs:
                        replace(paragraph.runs)
        document.save(output)
        return {"seconds": time.process_time() - started, "units": units}
    import movra.office
    from movra.office.options import OfficeExportOptions

    export = getattr(movra.office, "export_" + fmt)
    # The mix's document part passes the default bound of a rewritten part once translated.
    source_keyword = {
        "source_" + fmt: source,
        "options": OfficeExportOptions(max_unit_bytes=_MAX_PART_BYTES),
    }
    if case == "streamed":
        result = export(translated_stream(source, fmt), output, **source_keyword)
    elif case == "whole":
        result = export(translated_whole(source, fmt), output, **source_keyword)
    else:
        document = translated_whole(source, fmt, LOCALES)
        output = output.rsplit(".", 1)[0] + "-targets"  # a directory: no suffix
        started = time.process_time()
        result = export(document, output, **source_keyword)
    return {"seconds": time.process_time() - started, "units": result.units_written}


def child(case: str, source: str, output: str) -> None:
    os.environ["MOVRA_OFFICE_BACKEND"] = "python"
    figures = run_case(case, source, output)
    figures["peak_mib"] = peak_mib()
    print(json.dumps(figures))


# ---- parent side ---------------------------------------------------------------

CASES = (
    ("peer", "peer"),
    ("read + write back", "whole"),
    ("streamed", "streamed"),
    ("4 targets", "targets"),
)


def measure(case: str, source: Path, directory: Path) -> dict[str, float]:
    output = directory / f"out-{case}.{source.suffix[1:]}"
    python = str(PEERS_PYTHON) if case == "peer" and PEERS_PYTHON.exists() else sys.executable
    completed = subprocess.run(
        [python, __file__, "--child", case, str(source), str(output)],
        capture_output=True,
        text=True,
    )
    if completed.returncode:
        raise SystemExit(completed.stderr)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3)
    parser.add_argument("--docx", type=int, nargs="*", default=[10_000, 20_000])
    parser.add_argument("--pptx", type=int, nargs="*", default=[1_000, 2_000])
    parser.add_argument("--docx-mix", type=int, nargs="*", default=[20_000])
    parser.add_argument("--pptx-mix", type=int, nargs="*", default=[1_000])
    arguments = parser.parse_args()
    if arguments.child:
        child(*arguments.child)
        return
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        inputs = (
            [("docx", "", count, generate_docx) for count in arguments.docx]
            + [("pptx", "", count, generate_pptx) for count in arguments.pptx]
            + [("docx", " mix", count, generate_docx_mix) for count in arguments.docx_mix]
            + [("pptx", " mix", count, generate_pptx_mix) for count in arguments.pptx_mix]
        )
        print(
            f"{'input':<30}{'case':<20}{'units':>8}{'seconds':>10}{'peak MiB':>10}"
            "  ratio peer/movra: time (goal >= 1), peak RSS (goal >= 0.67)"
        )
        for fmt, mix, count, generate in inputs:
            source = directory / f"in-{count}{mix.strip()}.{fmt}"
            generate(source, count)
            label = f"{fmt}{mix} {count:,} " + ("paragraphs" if fmt == "docx" else "slides")
            peer: dict[str, float] = {}
            for title, case in CASES:
                figures = measure(case, source, directory)
                shown = f"python-{fmt}" if case == "peer" else title
                versus = ""
                if case == "peer":
                    peer = figures
                elif case in ("whole", "streamed"):
                    versus = (
                        f"  {ratio(peer['seconds'], figures['seconds'])}, "
                        f"{peer['peak_mib'] / figures['peak_mib']:.2f}"
                    )
                print(
                    f"{label:<30}{shown:<20}{figures['units']:>8.0f}"
                    f"{figures['seconds']:>10.2f}{figures['peak_mib']:>10.1f}{versus}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
