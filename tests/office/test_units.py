"""Units of a whole package, part by part, and the neighbours each unit gets as context."""

from __future__ import annotations

import gc
import tracemalloc
import zipfile
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import AdjacentContext, Data
from movra.office import backend
from movra.office.backend import (
    _iter_extract_units,
    _office_data,
    _OfficeUnit,
    _open_package,
    _with_adjacent_context,
    _with_adjacent_context_items,
)
from movra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from movra.office.options import OfficeImportOptions
from tests.office._packages import (
    deck,
    docx_bytes,
    docx_content_types,
    empty_entries_zip,
    word_part,
    zip_bytes,
)

FP = "sha256:" + "1" * 64


def write(tmp_path: Path, data: bytes, name: str = "p.docx") -> Path:
    path = tmp_path / name
    path.write_bytes(data)
    return path


def units_of(path: Path, file_format: str = "docx", **options: Any) -> list[tuple[str, str]]:
    iterator = _iter_extract_units(path, file_format, FP, OfficeImportOptions(**options))
    return [(unit.unit_id, unit.data.source) for unit in iterator]


class ArchiveSpy:
    """Records the archives the iteration opens, to see whether they get closed."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self.archives: list[zipfile.ZipFile] = []
        self.reads: list[str] = []
        opener = backend._open_package
        read = backend._read_office_xml

        def open_package(path: Any, options: Any) -> zipfile.ZipFile:
            archive = opener(path, options)
            self.archives.append(archive)
            return archive

        def read_xml(zf: Any, part: str, options: Any) -> Any:
            self.reads.append(part)
            return read(zf, part, options)

        import movra.office._units as units

        monkeypatch.setattr(units, "_open_package", open_package)
        monkeypatch.setattr(units, "_read_office_xml", read_xml)

    @property
    def closed(self) -> bool:
        return all(archive.fp is None for archive in self.archives) and bool(self.archives)


def test_docx_units_come_part_by_part(tmp_path: Path) -> None:
    path = write(
        tmp_path,
        docx_bytes(
            "body one",
            "",
            "body three",
            word__header1=word_part("head", root="w:hdr"),
            word__footer1=word_part("", "foot", root="w:ftr"),
            word__footnotes=word_part("note", root="w:footnotes"),
        ),
    )
    assert units_of(path) == [
        ("docx:body:p/0", "body one"),
        ("docx:body:p/2", "body three"),
        ("docx:footer/1:p/1", "foot"),
        ("docx:header/1:p/0", "head"),
        ("docx:footnotes:p/0", "note"),
    ]
    assert units_of(path, include_headers_footers=False)[-1] == ("docx:footnotes:p/0", "note")


def test_pptx_units_follow_the_part_list(tmp_path: Path) -> None:
    members = deck()
    a = "http://schemas.openxmlformats.org/drawingml/2006/main"
    p = "http://schemas.openxmlformats.org/presentationml/2006/main"
    for n in (1, 2, 3):
        members[f"ppt/slides/slide{n}.xml"] = (
            f'<p:sld xmlns:p="{p}" xmlns:a="{a}"><p:cSld><p:spTree><p:sp><p:txBody>'
            f"<a:p><a:r><a:t>slide {n}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>"
        )
    path = write(tmp_path, zip_bytes(members), "d.pptx")
    got = units_of(path, "pptx")
    assert [uid for uid, _ in got if ":p/" in uid] == [
        "pptx:slide/1:p/0",
        "pptx:slide/2:p/0",
        "pptx:slide/3:p/0",
    ]


def test_creating_the_iteration_opens_nothing(tmp_path: Path) -> None:
    iterator = _iter_extract_units(tmp_path / "missing.docx", "docx", FP, OfficeImportOptions())
    with pytest.raises(FileNotFoundError):
        next(iterator)


@pytest.mark.parametrize(
    ("members", "asked", "message"),
    [
        ("docx", "pptx", "Expected PPTX package, detected DOCX"),
        ("pptx", "docx", "Expected DOCX package, detected PPTX"),
        ("xlsx", "docx", "Expected DOCX package, detected XLSX"),
    ],
)
def test_package_of_another_type(tmp_path: Path, members: str, asked: str, message: str) -> None:
    data = {
        "docx": docx_bytes("x"),
        "pptx": zip_bytes(deck()),
        "xlsx": zip_bytes({"[Content_Types].xml": "<Types/>", "xl/workbook.xml": "<w/>"}),
    }[members]
    with pytest.raises(OfficeUnsupportedPackageError) as caught:
        units_of(write(tmp_path, data), asked)
    assert str(caught.value) == message


def _deck_with_slide_named(name: str) -> bytes:
    """The three-slide deck with slide 3 stored under another name."""
    members = deck()
    members[f"ppt/slides/{name}.xml"] = members.pop("ppt/slides/slide3.xml")
    members[f"ppt/slides/_rels/{name}.xml.rels"] = members.pop("ppt/slides/_rels/slide3.xml.rels")
    rels = "ppt/_rels/presentation.xml.rels"
    members[rels] = members[rels].replace("slides/slide3.xml", f"slides/{name}.xml")
    return zip_bytes(members)


@pytest.mark.parametrize(
    ("data", "file_format", "message"),
    [
        (
            lambda: docx_bytes(
                "x",
                word__header=word_part("one", root="w:hdr"),
                word__headerdefault=word_part("two", root="w:hdr"),
            ),
            "docx",
            "Office parts 'word/header.xml' and 'word/headerdefault.xml' give their units "
            "the same id label 'header/default'",
        ),
        (
            lambda: _deck_with_slide_named("slide1a"),
            "pptx",
            "Office parts 'ppt/slides/slide1.xml' and 'ppt/slides/slide1a.xml' give their "
            "units the same id label 'slide/1'",
        ),
    ],
)
def test_parts_sharing_a_label_are_refused(
    tmp_path: Path, data: Any, file_format: str, message: str
) -> None:
    # Their units would share ids, and one part's units would replace the other's.
    path = write(tmp_path, data(), f"p.{file_format}")
    with pytest.raises(OfficePackageError) as caught:
        units_of(path, file_format)
    assert str(caught.value) == message


def test_a_listed_part_that_is_missing_is_passed_over(tmp_path: Path) -> None:
    data = zip_bytes(
        {
            "[Content_Types].xml": docx_content_types(),
            "word/header1.xml": word_part("only header", root="w:hdr"),
        }
    )
    assert units_of(write(tmp_path, data)) == [("docx:header/1:p/0", "only header")]


def test_part_size_limit(tmp_path: Path) -> None:
    text = "x" * 500  # the main document is the largest part
    with zipfile.ZipFile(write(tmp_path, docx_bytes(text))) as archive:
        size = archive.getinfo("word/document.xml").file_size
    path = tmp_path / "p.docx"
    assert units_of(path, max_unit_bytes=size) == [("docx:body:p/0", text)]
    with pytest.raises(OfficePackageError) as caught:
        units_of(path, max_unit_bytes=size - 1)
    assert str(caught.value) == "Office XML part exceeds max_unit_bytes: word/document.xml"


def test_early_close_closes_the_archive_and_reads_no_further(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    spy = ArchiveSpy(monkeypatch)
    path = write(tmp_path, docx_bytes("a", "b", word__header1=word_part("h", root="w:hdr")))
    iterator = _iter_extract_units(path, "docx", FP, OfficeImportOptions())
    assert next(iterator).unit_id == "docx:body:p/0"
    iterator.close()
    assert spy.closed and spy.reads == ["word/document.xml"]


def test_a_dropped_iteration_closes_its_archive(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    spy = ArchiveSpy(monkeypatch)
    path = write(tmp_path, docx_bytes("a", "b"))
    iterator = _iter_extract_units(path, "docx", FP, OfficeImportOptions())
    next(iterator)
    del iterator
    gc.collect()
    assert spy.closed


def test_a_failing_third_part_keeps_earlier_units(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    spy = ArchiveSpy(monkeypatch)
    path = write(
        tmp_path,
        docx_bytes(
            "body",
            word__footer1=word_part("foot", root="w:ftr"),
            word__header1="<w:hdr><broken",
        ),
    )
    taken: list[str] = []
    with pytest.raises(OfficePackageError) as caught:
        for unit in _iter_extract_units(path, "docx", FP, OfficeImportOptions()):
            taken.append(unit.unit_id)
    assert taken == ["docx:body:p/0", "docx:footer/1:p/0"]
    assert str(caught.value) == "Malformed XML in Office part word/header1.xml"
    assert spy.closed


def test_a_package_without_text_is_opened_checked_and_closed(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    spy = ArchiveSpy(monkeypatch)
    assert units_of(write(tmp_path, docx_bytes("", " "))) == []
    assert spy.closed


@pytest.fixture(scope="module")
def many_entries(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("zip") / "many.docx"
    path.write_bytes(empty_entries_zip(200_000))
    return path


def test_too_many_entries_are_refused_before_zipfile_reads_the_directory(
    many_entries: Path,
) -> None:
    options = OfficeImportOptions()
    tracemalloc.start()
    try:
        with pytest.raises(OfficePackageError) as caught:
            next(_iter_extract_units(many_entries, "docx", FP, options))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert str(caught.value) == "Office package has too many ZIP entries"
    assert peak < 4 * 1024 * 1024


@pytest.mark.parametrize(("limit", "refused"), [(3, False), (2, True)])
def test_open_package_counts_entries_at_the_limit(
    tmp_path: Path, limit: int, refused: bool
) -> None:
    path = write(tmp_path, empty_entries_zip(3), "three.zip")
    options = OfficeImportOptions(max_zip_entries=limit)
    if refused:
        with pytest.raises(OfficePackageError):
            _open_package(path, options)
    else:
        with _open_package(path, options) as archive:
            assert len(archive.infolist()) == 3


def test_a_file_without_an_end_record_is_left_to_zipfile(tmp_path: Path) -> None:
    with pytest.raises(zipfile.BadZipFile):
        _open_package(write(tmp_path, b"not a zip at all"), OfficeImportOptions())


# ---------------------------------------------------------------------------
# Adjacent context


def unit(uid: str, part: str = "X") -> _OfficeUnit:
    return _OfficeUnit(uid, _office_data("src " + uid, "docx", part, "c", FP), part, 0)


class Source:
    """An iterator that records being closed."""

    def __init__(self, items: list[Any]) -> None:
        self._items = iter(items)
        self.closed = 0
        self.pulled = 0

    def __iter__(self) -> Source:
        return self

    def __next__(self) -> Any:
        self.pulled += 1
        return next(self._items)

    def close(self) -> None:
        self.closed += 1


def contexts(pairs: list[tuple[str, Data]]) -> list[tuple[str | None, str | None]]:
    return [
        (
            d.previous_context.unit_id if d.previous_context else None,
            d.next_context.unit_id if d.next_context else None,
        )
        for _, d in pairs
    ]


@pytest.mark.parametrize(
    ("parts", "expected"),
    [
        ([], []),
        (["X"], [(None, None)]),
        (["X", "X", "X"], [(None, "b"), ("a", "c"), ("b", None)]),
        (["X", "Y", "X"], [(None, None)] * 3),
        (["X", "X", "Y"], [(None, "b"), ("a", None), (None, None)]),
    ],
)
def test_context_links_neighbours_of_one_part(
    parts: list[str], expected: list[tuple[str | None, str | None]]
) -> None:
    records = [unit(uid, part) for uid, part in zip("abc", parts, strict=False)]
    source = Source(records)
    out = list(_with_adjacent_context(source))
    assert contexts(out) == expected
    assert [d for _, d in out] == [r.data for r in records]
    assert all(d is r.data for (_, d), r in zip(out, records, strict=True))
    assert source.closed == 1
    for _, d in out:
        for ctx in (d.previous_context, d.next_context):
            if ctx is not None:
                assert (ctx.target, ctx.extensions, type(ctx)) == (None, {}, AdjacentContext)
    if len(out) == 3 and parts[0] == parts[1]:
        assert out[0][1].next_context.source == "src b"  # type: ignore[union-attr]
        assert out[0][1].next_context is not out[1][1].previous_context


def test_context_close_after_first_unit_closes_the_source() -> None:
    source = Source([unit("a"), unit("b"), unit("c")])
    stream = _with_adjacent_context(source)
    assert next(stream)[0] == "a"
    stream.close()
    assert (source.closed, source.pulled) == (1, 2)
    closed_early = Source([unit("a")])
    _with_adjacent_context(closed_early).close()
    assert (closed_early.closed, closed_early.pulled) == (0, 0)


@pytest.mark.parametrize(
    "bad",
    [("a", Data(source="x")), None],
)
def test_context_refuses_what_is_not_a_unit_record(bad: object) -> None:
    source = Source([unit("a"), bad])
    with pytest.raises(TypeError):
        list(_with_adjacent_context(source))
    assert source.closed == 1


def pair(uid: str, part: str | None, fingerprint: object = None) -> tuple[str, Data]:
    extensions: dict[str, object] = {}
    if part is not None:
        extensions["office.part"] = part
    if fingerprint is not None:
        extensions["office.source_fingerprint"] = fingerprint
    return uid, Data(source="s" + uid, extensions=extensions)


def test_item_context_uses_the_part_extension_and_adds_the_fingerprint() -> None:
    items = [pair("a", None), pair("b", None, "sha256:own"), pair("c", "Y")]
    source = Source(items)
    out = list(_with_adjacent_context_items(source, FP))
    assert contexts(out) == [(None, "b"), ("a", None), (None, None)]
    assert [d.extensions["office.source_fingerprint"] for _, d in out] == [FP, "sha256:own", FP]
    assert source.closed == 1


@pytest.mark.parametrize(
    "items",
    [
        [pair("a", "X", 5)],
        [pair("a", "X"), ("b", Data(source="b", extensions={"office.part": 3}))],
        [pair("a", "X"), ["b", Data(source="b")]],
    ],
    ids=["fingerprint-not-text", "part-not-text", "not-a-pair"],
)
def test_item_context_type_errors(items: list[Any]) -> None:
    source = Source(items)
    with pytest.raises(TypeError):
        list(_with_adjacent_context_items(source, FP))
    assert source.closed == 1


def test_a_lone_unit_with_a_bad_part_is_never_compared() -> None:
    out = list(
        _with_adjacent_context_items(
            iter([("a", Data(source="a", extensions={"office.part": 3}))]), FP
        )
    )
    assert contexts(out) == [(None, None)]
