"""Time and peak memory of the DOCX and PPTX export next to python-docx and python-pptx.

Input: the packages of bench_office_read.py: python-docx documents of P paragraphs (default
10,000 and 20,000, two or three runs each, a table, a header) and python-pptx decks of S
slides (default 1,000 and 2,000: a title, a body of three paragraphs, notes; every tenth
slide hidden). Every unit is translated ("T " and its source). Each row runs in its own child process, so that each has its own peak RSS:

  - export whole: `export_docx`/`export_pptx` of a whole document read beforehand (the
    time is the export alone; the read is outside the clock but inside the RSS);
  - export streamed: a streamed read piped into the export (the time is both);
  - export 4 targets: the whole document with four target locales into a directory;
  - python-docx / python-pptx: open the package, set every paragraph's text, save.

Goals: one-target exports at least as fast as the peer libraries; peak RSS flat from
1,000 to 2,000 slides and from 10,000 to 20,000 translations.

Run: PYTHONPATH=src .venv/bin/python bench/bench_office_write.py [--docx P ...] [--pptx S ...]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LOCALES = ("de", "fr", "es", "it")


def generate_docx(path: Path, paragraphs: int) -> None:
    from bench_office_read import make_docx  # the read benchmark's packages

    make_docx(path, paragraphs)


def generate_pptx(path: Path, slides: int) -> None:
    from bench_office_read import make_pptx

    make_pptx(path, slides)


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
    fmt = source.rsplit(".", 1)[1]
    if case == "peer":
        started = time.perf_counter()
        if fmt == "docx":
            import docx

            document = docx.Document(source)
            paragraphs = list(document.paragraphs)
            for table in document.tables:
                for row in table.rows:
                    for cell in row.cells:
                        paragraphs.extend(cell.paragraphs)
            units = 0
            for paragraph in paragraphs:
                if paragraph.text.strip():
                    paragraph.text = "T " + paragraph.text
                    units += 1
        else:
            import pptx

            presentation = pptx.Presentation(source)
            units = 0
            for slide in presentation.slides:
                frames = [s.text_frame for s in slide.shapes if s.has_text_frame]
                if slide.has_notes_slide:
                    frames.append(slide.notes_slide.notes_text_frame)
                for frame in frames:
                    for paragraph in frame.paragraphs:
                        if paragraph.text.strip():
                            paragraph.text = "T " + paragraph.text
                            units += 1
            document = presentation
        document.save(output)
        return {"seconds": time.perf_counter() - started, "units": units}
    import movra.office

    export = getattr(movra.office, "export_" + fmt)
    source_keyword = {"source_" + fmt: source}
    if case == "streamed":
        started = time.perf_counter()
        result = export(translated_stream(source, fmt), output, **source_keyword)
    else:
        locales = LOCALES if case == "targets" else ()
        document = translated_whole(source, fmt, locales)
        if case == "targets":
            output = output.rsplit(".", 1)[0] + "-targets"  # a directory: no suffix
        started = time.perf_counter()
        result = export(document, output, **source_keyword)
    return {"seconds": time.perf_counter() - started, "units": result.units_written}


def peak_mib() -> float:
    """This process's peak RSS. ru_maxrss would keep the parent's peak across exec."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(case: str, source: str, output: str) -> None:
    os.environ["MOVRA_OFFICE_BACKEND"] = "python"
    figures = run_case(case, source, output)
    figures["peak_mib"] = peak_mib()
    print(json.dumps(figures))


# ---- parent side ---------------------------------------------------------------

CASES = (
    ("export whole", "whole"),
    ("export streamed", "streamed"),
    ("export 4 targets", "targets"),
    ("peer", "peer"),
)


def measure(case: str, source: Path, directory: Path) -> dict[str, float]:
    output = directory / f"out-{case}.{source.suffix[1:]}"
    completed = subprocess.run(
        [sys.executable, __file__, "--child", case, str(source), str(output)],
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
    arguments = parser.parse_args()
    if arguments.child:
        child(*arguments.child)
        return
    with tempfile.TemporaryDirectory() as name:
        directory = Path(name)
        inputs = [("docx", count, generate_docx) for count in arguments.docx] + [
            ("pptx", count, generate_pptx) for count in arguments.pptx
        ]
        print(f"{'input':<26}{'case':<20}{'units':>8}{'seconds':>10}{'peak MiB':>10}")
        for fmt, count, generate in inputs:
            source = directory / f"in-{count}.{fmt}"
            generate(source, count)
            label = f"{fmt} {count:,} " + ("paragraphs" if fmt == "docx" else "slides")
            for title, case in CASES:
                figures = measure(case, source, directory)
                shown = f"python-{fmt}" if case == "peer" else title
                print(
                    f"{label:<26}{shown:<20}{figures['units']:>8.0f}"
                    f"{figures['seconds']:>10.2f}{figures['peak_mib']:>10.1f}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
