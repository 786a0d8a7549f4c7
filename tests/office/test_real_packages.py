"""Real DOCX and PPTX packages: the built-in reader against python-docx and python-pptx, and
the built-in reader against the worker road (the stand-in worker reads with the same reader)."""

from __future__ import annotations

from pathlib import Path

import pytest

import movra.office

from .conftest import Worker

docx = pytest.importorskip("docx")
pptx = pytest.importorskip("pptx")

from docx.oxml.ns import qn  # noqa: E402
from docx.text.paragraph import Paragraph  # noqa: E402

FIXTURES = Path(__file__).resolve().parent / "fixtures"
DOCX_FIXTURES = sorted(FIXTURES.glob("*.docx"))
PPTX_FIXTURES = sorted(FIXTURES.glob("*.pptx"))
A_FLD = "{http://schemas.openxmlformats.org/drawingml/2006/main}fld"


@pytest.fixture(autouse=True)
def _builtin(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def paragraphs_by_part(path: Path) -> dict[str, list[str]]:
    read = movra.office.import_docx if path.suffix == ".docx" else movra.office.import_pptx
    found: dict[str, list[str]] = {}
    # The plain road: python-docx and python-pptx read a paragraph's text alone.
    for unit_id, unit in read(path, progress=False, inline_placeholders=False).data.items():
        if ":p/" in unit_id:
            found.setdefault(unit.extensions["office.part"], []).append(unit.source)
    return found


def nonblank(texts: list[str]) -> list[str]:
    return [text for text in texts if text.strip()]


def python_docx_paragraphs(path: Path) -> dict[str, list[str]]:
    document = docx.Document(str(path))
    parts = {"word/document.xml": document.element}
    for section in document.sections:
        for story in (
            section.header,
            section.footer,
            section.first_page_header,
            section.first_page_footer,
            section.even_page_header,
            section.even_page_footer,
        ):
            if not story.is_linked_to_previous:
                parts[str(story.part.partname).lstrip("/")] = story._element
    return {
        name: nonblank([Paragraph(p, None).text for p in element.iter(qn("w:p"))])
        for name, element in parts.items()
    }


def python_pptx_paragraphs(path: Path) -> dict[str, list[str]]:
    presentation = pptx.Presentation(str(path))
    found: dict[str, list[str]] = {}

    def frames(shapes: object) -> list[object]:
        out: list[object] = []
        for shape in shapes:  # type: ignore[attr-defined]
            if shape.shape_type == pptx.enum.shapes.MSO_SHAPE_TYPE.GROUP:
                out.extend(frames(shape.shapes))
            if shape.has_text_frame:
                out.append(shape.text_frame)
            if getattr(shape, "has_table", False):
                out.extend(cell.text_frame for row in shape.table.rows for cell in row.cells)
        return out

    def texts(part_element: object, shapes: object) -> list[str]:
        # Field results are not text of the document; python-pptx reads them, so drop them.
        for field in list(part_element.iter(A_FLD)):  # type: ignore[attr-defined]
            field.getparent().remove(field)
        return nonblank(
            [p.text.replace("\v", "\n") for frame in frames(shapes) for p in frame.paragraphs]
        )

    for slide in presentation.slides:
        found[str(slide.part.partname).lstrip("/")] = texts(slide._element, slide.shapes)
        if slide.has_notes_slide:
            notes = slide.notes_slide
            found[str(notes.part.partname).lstrip("/")] = texts(notes._element, notes.shapes)
    return found


def make_docx(path: Path) -> Path:
    document = docx.Document()
    document.add_heading("Title line", 0)
    paragraph = document.add_paragraph("Plain ")
    paragraph.add_run("bold").bold = True
    paragraph.add_run(" tail\twith tab")
    document.add_paragraph("")
    table = document.add_table(rows=2, cols=2)
    for r, row in enumerate(table.rows):
        for c, cell in enumerate(row.cells):
            cell.text = f"cell {r}{c}"
    run = document.add_paragraph("line one").add_run()
    run.add_break()
    run.add_text("line two")
    document.sections[0].header.paragraphs[0].text = "Running header"
    document.sections[0].footer.paragraphs[0].text = "Running footer"
    document.core_properties.title = "not read from a DOCX"
    document.save(str(path))
    return path


def make_pptx(path: Path) -> Path:
    presentation = pptx.Presentation()
    for number in (1, 2):
        slide = presentation.slides.add_slide(presentation.slide_layouts[1])
        slide.shapes.title.text = f"Slide {number}"
        body = slide.placeholders[1].text_frame
        body.text = "first point"
        body.add_paragraph().text = "second point"
        slide.notes_slide.notes_text_frame.text = f"notes {number}"
    presentation.save(str(path))
    return path


@pytest.mark.parametrize("path", DOCX_FIXTURES, ids=lambda p: p.name)
def test_docx_fixture_texts_match_python_docx(path: Path) -> None:
    ours = paragraphs_by_part(path)
    for part, texts in python_docx_paragraphs(path).items():
        assert ours.get(part, []) == texts, part


@pytest.mark.parametrize("path", PPTX_FIXTURES, ids=lambda p: p.name)
def test_pptx_fixture_texts_match_python_pptx(path: Path) -> None:
    ours = paragraphs_by_part(path)
    for part, texts in python_pptx_paragraphs(path).items():
        assert ours.get(part, []) == texts, part


def test_generated_docx_matches_python_docx(tmp_path: Path) -> None:
    path = make_docx(tmp_path / "made.docx")
    ours = paragraphs_by_part(path)
    assert ours == {part: t for part, t in python_docx_paragraphs(path).items() if t}
    assert "Plain bold tail\twith tab" in ours["word/document.xml"]
    assert "line one\nline two" in ours["word/document.xml"]


def test_generated_pptx_matches_python_pptx(tmp_path: Path) -> None:
    path = make_pptx(tmp_path / "made.pptx")
    ours = paragraphs_by_part(path)
    for part, texts in python_pptx_paragraphs(path).items():
        assert ours[part] == texts
    document = movra.office.import_pptx(path, progress=False)
    assert document.data["pptx:slide/2:p/0"].source == "Slide 2"
    notes = [uid for uid in document.data if uid.startswith("pptx:slide/2:notes:")]
    assert [document.data[uid].source for uid in notes] == ["notes 2"]


@pytest.mark.parametrize("path", DOCX_FIXTURES + PPTX_FIXTURES, ids=lambda p: p.name)
def test_both_engines_give_the_same_units(
    env_worker: Worker, monkeypatch: pytest.MonkeyPatch, path: Path
) -> None:
    read = movra.office.stream_docx if path.suffix == ".docx" else movra.office.stream_pptx
    builtin = [(uid, d.source) for uid, d in read(path).items]
    monkeypatch.delenv("MOVRA_OFFICE_BACKEND")
    worker = [(uid, d.source) for uid, d in read(path).items]
    assert env_worker.types(), "the worker was not asked"
    assert worker == builtin


def test_tab_stop_definitions_give_no_leading_tabs() -> None:
    document = movra.office.import_docx(FIXTURES / "tab-stops.docx", progress=False)
    sources = [unit.source for unit in document.data.values()]
    assert sources[:2] == ["Default\t\ttab\tstops", "Assigned\tLeft\tcenter\tright"]
