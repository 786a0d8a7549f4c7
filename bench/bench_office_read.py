"""The built-in DOCX and PPTX reader beside python-docx and python-pptx.

Files are generated with python-docx (paragraphs of two or three runs, a table, a header) and
python-pptx (slides with a title, a three-paragraph body and notes). Each case runs in a fresh
interpreter and reports CPU and wall time, units per second and its own peak memory (VmHWM);
imports stay outside every clock:

- movra ``import_*`` (built-in reader, progress off) and ``stream_*`` drained, every field of
  every unit read; the PPTX also with ``include_hidden_slides=False``;
- python-docx ``Document`` reading every paragraph of the body, the tables and the headers;
  python-pptx ``Presentation`` reading every text frame and the notes.

Each movra line ends with ratio = peer CPU / movra CPU (> 1: movra faster). The peers read
paragraph texts only; movra builds units with their codes and context, so the ratio favours the
peer.

    .venv/bin/python bench/bench_office_read.py [--paragraphs 10000 20000] [--slides 1000 2000]
        [--split]

``--split`` adds the time split of the built-in whole import (parse, walk, units,
projection, context). Goals: whole imports at least as fast as the peer reads; the drained
PPTX stream's peak RSS flat from the smaller to the larger deck (within 10%); the DOCX
stream's peak within a small multiple of word/document.xml.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from measure import RATIO_LEGEND, Clock, peak_mib, ratio, read_items

ROOT = Path(__file__).resolve().parent.parent


# ---------------------------------------------------------------------------
# Files


def make_docx(path: Path, paragraphs: int) -> None:
    import docx

    document = docx.Document()
    document.sections[0].header.paragraphs[0].text = "Running header of the document"
    table = document.add_table(rows=20, cols=3)
    for r, row in enumerate(table.rows):
        for c, cell in enumerate(row.cells):
            cell.text = f"Cell {r}/{c} with a few words"
    for index in range(paragraphs):
        paragraph = document.add_paragraph(f"Paragraph {index} opens with plain words, ")
        paragraph.add_run("then a bold run").bold = True
        if index % 2:
            paragraph.add_run(" and an italic tail.").italic = True
    document.save(str(path))


def make_pptx(path: Path, slides: int) -> None:
    import pptx

    presentation = pptx.Presentation()
    layout = presentation.slide_layouts[1]
    for index in range(slides):
        slide = presentation.slides.add_slide(layout)
        slide.shapes.title.text = f"Slide {index} title"
        body = slide.placeholders[1].text_frame
        body.text = f"First point of slide {index}"
        body.add_paragraph().text = "Second point with more words"
        body.add_paragraph().text = "Third point closes the body"
        slide.notes_slide.notes_text_frame.text = f"Speaker notes for slide {index}"
        if index % 10 == 9:
            slide._element.set("show", "0")
    presentation.save(str(path))


# ---------------------------------------------------------------------------
# Child measurements


def child(side: str, path: str) -> dict:
    os.environ["MOVRA_OFFICE_BACKEND"] = "python"
    # Imports are not timed, on either side.
    if side.startswith(("import_", "stream_")):
        import movra.office
        import movra.office.native
        import movra.office.options  # noqa: F401
    elif side == "python-docx":
        import docx  # noqa: F401
    elif side == "python-pptx":
        import pptx  # noqa: F401
    if side == "split":
        return split(path)
    if side.startswith("make-"):
        # "make-docx:N" or "make-pptx:N": generated in a child of its own.
        kind, _, size = side.partition(":")
        (make_docx if kind == "make-docx" else make_pptx)(Path(path), int(size))
        return {"made": path}
    with Clock() as clock:
        count = _read(side, path)
    return {"seconds": clock.wall, "cpu": clock.cpu, "units": count, "peak_rss_mib": peak_mib()}


def _read(side: str, path: str) -> int:
    import movra.office

    if side in ("import_docx", "import_pptx"):
        data = getattr(movra.office, side)(path, "en", progress=False).data
        return read_items(data.items())[0]
    if side in ("stream_docx", "stream_pptx", "stream_pptx_visible"):
        from movra.office.options import OfficeImportOptions

        options = OfficeImportOptions(include_hidden_slides=side != "stream_pptx_visible")
        entry = movra.office.stream_docx if side == "stream_docx" else movra.office.stream_pptx
        return read_items(entry(path, "en", options=options).items)[0]
    if side == "python-docx":
        import docx

        document = docx.Document(path)
        texts = [p.text for p in document.paragraphs]
        for table in document.tables:
            for row in table.rows:
                for cell in row.cells:
                    texts.extend(p.text for p in cell.paragraphs)
        for section in document.sections:
            texts.extend(p.text for p in section.header.paragraphs)
            texts.extend(p.text for p in section.footer.paragraphs)
        return sum(1 for text in texts if text.strip())
    if side == "python-pptx":
        import pptx

        presentation = pptx.Presentation(path)
        texts: list[str] = []
        for slide in presentation.slides:
            for shape in slide.shapes:
                if shape.has_text_frame:
                    texts.extend(p.text for p in shape.text_frame.paragraphs)
            if slide.has_notes_slide:
                texts.extend(p.text for p in slide.notes_slide.notes_text_frame.paragraphs)
        return sum(1 for text in texts if text.strip())
    raise ValueError(f"unknown side {side!r}")


def split(path: str) -> dict:
    """Where a built-in whole import spends its time."""
    from movra.office import backend
    from movra.office._driver import _project_office_items
    from movra.office._units import _open_package, _with_adjacent_context
    from movra.office.options import OfficeImportOptions
    from movra.types.content import TagSyntax, UnsupportedTagPolicy

    file_format = path.rsplit(".", 1)[1]
    options = OfficeImportOptions()
    times = dict.fromkeys(("open", "parse", "walk+units", "context", "projection"), 0.0)
    mark = time.perf_counter()
    archive = _open_package(path, options)
    names = backend._preflight_zip(archive, options)
    backend._detect_ooxml_format(archive, names, options)
    if file_format == "docx":
        parts = backend._docx_parts(names, options)
        extract = backend._extract_docx_part
    else:
        parts = backend._pptx_parts(archive, names, options)
        extract = backend._extract_pptx_part
    times["open"] = time.perf_counter() - mark
    units = []
    for part in parts:
        if part not in names:
            continue
        mark = time.perf_counter()
        root = backend._read_office_xml(archive, part, options)
        times["parse"] += time.perf_counter() - mark
        mark = time.perf_counter()
        units.extend(extract(root, part, "sha256:", options))
        times["walk+units"] += time.perf_counter() - mark
    mark = time.perf_counter()
    items = list(_with_adjacent_context(units))
    times["context"] = time.perf_counter() - mark
    mark = time.perf_counter()
    projected = _project_office_items(
        items,
        file_format=file_format,
        include_tags=False,
        tag_syntax=TagSyntax.NATIVE,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    )
    count = sum(1 for _ in projected)
    times["projection"] = time.perf_counter() - mark
    return {"split": times, "units": count, "peak_rss_mib": peak_mib()}


def run_child(side: str, path: Path) -> dict:
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src")}
    out = subprocess.run(
        [sys.executable, __file__, "--child", side, str(path)],
        capture_output=True,
        text=True,
        check=True,
        env=env,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def report(label: str, result: dict, peer: dict | None = None) -> None:
    rate = result["units"] / result["cpu"] if result["cpu"] else 0.0
    line = (
        f"  {label:<22} cpu {result['cpu']:>7.2f} s  wall {result['seconds']:>7.2f} s"
        f"  {result['units']:>7} units  {rate:>9.0f} units/s"
        f"  peak {result['peak_rss_mib']:>7.1f} MiB"
    )
    if peer is not None:
        line += f"  ratio {ratio(peer['cpu'], result['cpu'])}"
    print(line)


def compare(path: Path, sides: tuple[str, ...], peer_side: str) -> None:
    peer = run_child(peer_side, path)
    for side in sides:
        report(side, run_child(side, path), peer)
    report(peer_side, peer)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--paragraphs", type=int, nargs="+", default=[10_000, 20_000])
    parser.add_argument("--slides", type=int, nargs="+", default=[1_000, 2_000])
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return
    print(RATIO_LEGEND)
    with tempfile.TemporaryDirectory(prefix="bench-office-read-") as directory:
        work = Path(directory)
        for count in args.paragraphs:
            path = work / f"p{count}.docx"
            run_child(f"make-docx:{count}", path)
            with zipfile.ZipFile(path) as archive:
                xml_mib = archive.getinfo("word/document.xml").file_size / 2**20
            print(
                f"DOCX {count} paragraphs ({path.stat().st_size / 2**20:.1f} MiB,"
                f" document.xml {xml_mib:.1f} MiB)"
            )
            compare(path, ("import_docx", "stream_docx"), "python-docx")
            if args.split:
                print("   split:", run_child("split", path)["split"])
        for count in args.slides:
            path = work / f"s{count}.pptx"
            run_child(f"make-pptx:{count}", path)
            print(f"PPTX {count} slides ({path.stat().st_size / 2**20:.1f} MiB)")
            compare(path, ("import_pptx", "stream_pptx", "stream_pptx_visible"), "python-pptx")
            if args.split:
                print("   split:", run_child("split", path)["split"])


if __name__ == "__main__":
    main()
