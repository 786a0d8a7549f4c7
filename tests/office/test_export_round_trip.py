"""DOCX and PPTX exports end to end: read, translate every unit, export, read back."""

from __future__ import annotations

import asyncio
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import docx
import pptx
import pytest

import movra.office
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.office import backend
from tests.office._packages import FIXTURES, warning_codes, without_fingerprints

DOCX_FIXTURES = sorted(FIXTURES.glob("*.docx"))
PPTX_FIXTURES = sorted(FIXTURES.glob("*.pptx"))


@pytest.fixture(autouse=True)
def built_in(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def mark(text: str, locale: str = "") -> str:
    return f"«{locale}{text}»"


def fmt_of(path: Path) -> str:
    return path.suffix[1:]


def read(path: Path, **kwargs: Any) -> BaseStructure:
    return getattr(movra.office, "import_" + fmt_of(path))(path, "en", progress=False, **kwargs)


def export(document: Any, output: Any, fmt: str, **kwargs: Any) -> Any:
    return getattr(movra.office, "export_" + fmt)(document, output, **kwargs)


def relaid(text: str) -> str:
    """A translation whose tabs and line feeds stand elsewhere than the source's."""
    return mark(text.replace("\t", "\n")) + "\t"


def translated(path: Path, translate: Any = mark) -> BaseStructure:
    document = read(path)
    for data in document.data.values():
        data.target = translate(data.source)
    return document


def generated_docx(directory: Path) -> Path:
    document = docx.Document()
    document.add_heading("Generated heading", 1)
    document.add_paragraph("First & <second> paragraph")
    table = document.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "cell one"
    table.cell(0, 1).text = "cell two"
    document.sections[0].header.paragraphs[0].text = "header text"
    path = directory / "generated.docx"
    document.save(path)
    return path


def generated_pptx(directory: Path) -> Path:
    presentation = pptx.Presentation()
    slide = presentation.slides.add_slide(presentation.slide_layouts[1])
    slide.shapes.title.text = "Generated title"
    slide.placeholders[1].text = "line one\nline two"
    slide.notes_slide.notes_text_frame.text = "speaker note"
    path = directory / "generated.pptx"
    presentation.save(path)
    return path


def sources() -> list[Any]:
    return [pytest.param(path, id=path.name) for path in DOCX_FIXTURES + PPTX_FIXTURES] + [
        pytest.param(generated_docx, id="python-docx"),
        pytest.param(generated_pptx, id="python-pptx"),
    ]


def docx_texts(path: Path) -> Iterator[str]:
    document = docx.Document(str(path))
    for paragraph in document.paragraphs:
        yield paragraph.text
    for table in document.tables:
        for row in table.rows:
            for cell in row.cells:
                for paragraph in cell.paragraphs:
                    yield paragraph.text
    for section in document.sections:
        for part in (section.header, section.footer):
            for paragraph in part.paragraphs:
                yield paragraph.text


def shape_texts(shapes: Any) -> Iterator[str]:
    for shape in shapes:
        if shape.shape_type == 6:  # a group
            yield from shape_texts(shape.shapes)
        if shape.has_text_frame:
            for paragraph in shape.text_frame.paragraphs:
                yield paragraph.text
        if getattr(shape, "has_table", False) and shape.has_table:
            for row in shape.table.rows:
                for cell in row.cells:
                    for paragraph in cell.text_frame.paragraphs:
                        yield paragraph.text


def pptx_texts(path: Path) -> Iterator[str]:
    for slide in pptx.Presentation(str(path)).slides:
        yield from shape_texts(slide.shapes)


def rewritten_parts(path: Path) -> set[str]:
    options = movra.office.OfficeExportOptions()
    with zipfile.ZipFile(path) as archive:
        names = backend._preflight_zip(archive, options)
        if fmt_of(path) == "docx":
            return set(backend._docx_parts(names, options))
        parts = set(backend._pptx_parts(archive, names, options))
    # a translated diagram's cached drawing shows its translations too
    return parts | {name for name in names if name.startswith("ppt/diagrams/drawing")}


@pytest.mark.parametrize("translate", [mark, relaid], ids=["marked", "relaid"])
@pytest.mark.parametrize("source", sources())
def test_every_unit_round_trips(tmp_path: Path, source: Any, translate: Any) -> None:
    path = source if isinstance(source, Path) else source(tmp_path)
    fmt = fmt_of(path)
    document = translated(path, translate)
    output = tmp_path / f"out.{fmt}"
    result = export(document, output, fmt)
    assert result.output_path == output
    assert warning_codes(result.warnings, document.data) == []
    assert result.units_written == len(document.data)
    assert result.output_bytes == output.stat().st_size
    assert result.source_fingerprint == document.extensions["office.source_fingerprint"]
    back = read(output)
    assert list(back.data) == list(document.data)
    assert [data.source for data in back.data.values()] == [
        data.target for data in document.data.values()
    ]
    texts = docx_texts(output) if fmt == "docx" else pptx_texts(output)
    for text in texts:
        assert not text.strip() or "«" in text, text
    parts = rewritten_parts(path)
    with zipfile.ZipFile(path) as before, zipfile.ZipFile(output) as after:
        assert after.namelist() == before.namelist()
        for name in before.namelist():
            if name not in parts:
                assert after.read(name) == before.read(name), name


def with_targets(document: BaseStructure, locales: tuple[str, ...]) -> BaseStructure:
    for data in document.data.values():
        for locale in locales:
            data.targets[locale] = TargetData(text=mark(data.source, locale))
    document.target_locales = locales
    return document


def streamed(path: Path, locales: tuple[str, ...]) -> StreamingStructure:
    stream = getattr(movra.office, "stream_" + fmt_of(path))(path, "en")

    def items() -> Iterator[tuple[str, Data]]:
        for key, data in stream.items:
            for locale in locales:
                data.targets[locale] = TargetData(text=mark(data.source, locale))
            yield key, data

    return StreamingStructure(
        source_locale="en",
        target_locale=None,
        items=items(),
        target_locales=locales,
        extensions=dict(stream.extensions),
    )


@pytest.mark.parametrize("kind", ["whole", "streamed"])
@pytest.mark.parametrize(
    "path", [FIXTURES / "blk-paras-and-tables.docx", FIXTURES / "shp-shapes.pptx"], ids=fmt_of
)
def test_one_package_per_target_locale(tmp_path: Path, kind: str, path: Path) -> None:
    fmt = fmt_of(path)
    locales = ("de-DE", "fr")
    whole = with_targets(read(path), locales)
    document = whole if kind == "whole" else streamed(path, locales)
    output = tmp_path / "out"
    result = (
        export(document, output, fmt, source_docx=path)
        if fmt == "docx"
        else export(document, output, fmt, source_pptx=path)
    )
    assert sorted(p.name for p in output.iterdir()) == sorted(
        f"{locale}.{fmt}" for locale in locales
    )
    assert [p.name for p in tmp_path.iterdir()] == ["out"]
    assert result.units_written == 2 * len(whole.data)
    assert result.output_bytes == sum(p.stat().st_size for p in output.iterdir())
    for locale in locales:
        back = read(output / f"{locale}.{fmt}")
        assert list(back.data) == list(whole.data)
        assert [d.source for d in back.data.values()] == [
            mark(d.source, locale) for d in whole.data.values()
        ]


def test_a_streamed_document_needs_its_source_named(tmp_path: Path) -> None:
    path = FIXTURES / "par-hyperlinks.docx"
    with pytest.raises(
        movra.office.OfficeReinsertionError,
        match="without .*office.source_fingerprint.* requires source_docx",
    ):
        export(streamed(path, ("de",)), tmp_path / "o.docx", "docx", target_locale="de")
    result = export(
        streamed(path, ("de",)), tmp_path / "o.docx", "docx", source_docx=path, target_locale="de"
    )
    back = read(tmp_path / "o.docx")
    assert result.units_written == len(back.data)
    assert all(data.source.startswith("«de") for data in back.data.values())


def test_asynchronous_export_equals_the_blocking_one(tmp_path: Path) -> None:
    path = FIXTURES / "prs-notes.pptx"
    blocking = export(translated(path), tmp_path / "a.pptx", "pptx")
    awaited = asyncio.run(movra.office.export_pptx_async(translated(path), tmp_path / "b.pptx"))
    assert (tmp_path / "a.pptx").read_bytes() == (tmp_path / "b.pptx").read_bytes()
    assert (awaited.units_written, awaited.warnings, awaited.output_bytes) == (
        blocking.units_written,
        blocking.warnings,
        blocking.output_bytes,
    )


def test_a_whole_document_goes_through_the_worker(
    tmp_path: Path, runtime: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = FIXTURES / "hdr-header-footer.docx"
    document = translated(path)
    monkeypatch.delenv("MOVRA_OFFICE_BACKEND")
    assert backend._use_worker()
    result = export(document, tmp_path / "out.docx", "docx")
    assert 4 in runtime.types()  # the reinsertion request reached the stand-in
    assert result.units_written == len(document.data)
    assert result.source_fingerprint == document.extensions["office.source_fingerprint"]
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")
    back = read(tmp_path / "out.docx")
    assert [d.source for d in back.data.values()] == [d.target for d in document.data.values()]


def with_alt_text(source: Path, target: Path) -> Path:
    """`source` with a paragraph holding a picture described by its alternative text."""
    picture = (
        '<w:p><w:r><w:drawing><wp:inline xmlns:wp="http://schemas.openxmlformats.org/'
        'drawingml/2006/wordprocessingDrawing"><wp:docPr id="90" name="Picture" '
        'descr="A cat on a mat" title="Cat"/></wp:inline></w:drawing></w:r></w:p>'
    )
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(target, "w") as after:
        for info in before.infolist():
            data = before.read(info)
            if info.filename == "word/document.xml":
                data = data.replace(b"<w:body>", b"<w:body>" + picture.encode(), 1)
            after.writestr(info, data)
    return target


def test_docx_alternative_text_is_written_back(tmp_path: Path) -> None:
    path = with_alt_text(FIXTURES / "par-hyperlinks.docx", tmp_path / "in.docx")
    document = translated(path)
    alt = [key for key in document.data if ":alt/" in key]
    assert [document.data[key].source for key in alt] == ["A cat on a mat"]
    options = movra.office.OfficeExportOptions(
        extra_translation_policy=movra.office.ExtraTranslationPolicy.ERROR
    )
    result = export(document, tmp_path / "out.docx", "docx", options=options)
    assert warning_codes(result.warnings, document.data) == []
    assert result.units_written == len(document.data)
    back = read(tmp_path / "out.docx")
    assert back.data[alt[0]].source == "«A cat on a mat»"
    with zipfile.ZipFile(tmp_path / "out.docx") as package:
        body = package.read("word/document.xml").decode()
    assert 'descr="«A cat on a mat»"' in body and 'title="Cat"' in body


def test_a_worker_failure_is_final(
    tmp_path: Path, runtime: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    # The stand-in is handed its script as the source.
    document = without_fingerprints(translated(FIXTURES / "hdr-header-footer.docx"))
    script = runtime.script(reinsert=[{"frame": 21, "payload": {"required": {"message": "no"}}}])
    monkeypatch.delenv("MOVRA_OFFICE_BACKEND")
    output = tmp_path / "out" / "out.docx"
    with pytest.raises(movra.office.OfficeWorkerError, match="no"):
        export(document, output, "docx", source_docx=script)
    assert list((tmp_path / "out").iterdir()) == []
    # A streamed document never goes to the worker.
    stream = streamed(FIXTURES / "hdr-header-footer.docx", ())
    before = len(runtime.frames())
    export(stream, output, "docx", source_docx=FIXTURES / "hdr-header-footer.docx")
    assert all(frame["type"] != 4 for frame in runtime.frames()[before:])
