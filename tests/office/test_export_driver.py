"""The reinsertion driver and per-target outputs: sources, outputs, commit, cancellation."""

from __future__ import annotations

import asyncio
import io
import os
import shutil
import stat
import tempfile
import threading
from pathlib import Path
from typing import Any

import pytest

import movra.office
from movra.data.structure import BaseStructure, Data, TargetData
from movra.io.atomic import AsyncExportCancelled, raise_if_cancelled
from movra.logic import Movra
from movra.office import _outputs, backend
from movra.office.errors import OfficeReinsertionError, OfficeValidationError
from movra.office.options import OfficeExportOptions
from tests.office._packages import FIXTURES

SOURCE = FIXTURES / "par-hyperlinks.docx"


@pytest.fixture(autouse=True)
def built_in(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("MOVRA_OFFICE_BACKEND", "python")


def read(path: Path = SOURCE) -> BaseStructure:
    return movra.office.import_docx(path, "en", progress=False)


def translated(path: Path = SOURCE, locales: tuple[str, ...] = ()) -> BaseStructure:
    document = read(path)
    for data in document.data.values():
        data.target = "T " + data.source
        for locale in locales:
            data.targets[locale] = TargetData(text=f"{locale} {data.source}")
    document.target_locales = locales
    return document


def leftovers(directory: Path) -> list[str]:
    """Temporary packages and staging directories left in `directory`."""
    return sorted(p.name for p in directory.iterdir() if p.name.startswith("."))


def current_umask() -> int:
    return _outputs._current_umask()


# ---------------------------------------------------------------------------
# Arguments and sources


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"options": movra.office.OfficeImportOptions()}, "options must be OfficeExportOptions"),
        ({"target_locale": 5}, "target_locale must be str or None"),
        ({"resolve_placeholders": 1}, "resolve_placeholders must be bool"),
    ],
)
def test_argument_types_are_checked_before_any_file(
    tmp_path: Path, kwargs: dict[str, Any], message: str
) -> None:
    with pytest.raises(TypeError, match=message):
        movra.office.export_docx(translated(), tmp_path / "o.docx", **kwargs)
    with pytest.raises(TypeError, match=message):
        asyncio.run(movra.office.export_docx_async(translated(), tmp_path / "o.docx", **kwargs))
    with pytest.raises(TypeError, match="document must be"):
        movra.office.export_pptx({}, tmp_path / "o.pptx")  # type: ignore[arg-type]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("named", [None, ""])
def test_a_missing_source_names_the_format(tmp_path: Path, named: str | None) -> None:
    document = BaseStructure(source_locale="en", target_locale=None, data={})
    document.extensions["source_file"] = named
    with pytest.raises(
        OfficeReinsertionError,
        match=r"^PPTX export requires source_pptx or document.extensions\['source_file'\]$",
    ):
        movra.office.export_pptx(document, tmp_path / "o.pptx")
    document.extensions["source_file"] = 5
    with pytest.raises(TypeError, match="source_file"):
        movra.office.export_pptx(document, tmp_path / "o.pptx")


@pytest.mark.parametrize("empty", ["", b""])
def test_an_empty_source_falls_back_to_the_document(tmp_path: Path, empty: Any) -> None:
    result = movra.office.export_docx(translated(), tmp_path / "o.docx", source_docx=empty)
    assert result.units_written == len(read().data)


def test_a_source_given_by_the_caller_is_used_as_given(tmp_path: Path) -> None:
    document = translated()
    del document.extensions["office.source_fingerprint"]
    document.extensions["source_file"] = str(tmp_path / "nothing-here")
    data = SOURCE.read_bytes()
    for given in (SOURCE, str(SOURCE), data, io.BytesIO(data)):
        result = movra.office.export_docx(document, tmp_path / "o.docx", source_docx=given)
        assert result.source_fingerprint == read().extensions["office.source_fingerprint"]


def named_source_cases(tmp_path: Path) -> list[tuple[str, Any]]:
    changed = tmp_path / "changed.docx"
    shutil.copyfile(SOURCE, changed)
    directory = tmp_path / "a-directory"
    directory.mkdir()
    fifo = tmp_path / "a-fifo"
    os.mkfifo(fifo)
    return [
        (str(directory), "is not a regular file"),
        (str(fifo), "is not a regular file"),
        (str(FIXTURES / "blk-paras-and-tables.docx"), "does not match"),
    ]


def test_a_source_named_by_the_document_must_be_the_one_it_was_read_from(tmp_path: Path) -> None:
    for named, problem in named_source_cases(tmp_path):
        document = translated()
        document.extensions["source_file"] = named
        output = tmp_path / "out.docx"
        with pytest.raises(OfficeReinsertionError) as raised:
            movra.office.export_docx(document, output)
        assert str(raised.value) == (
            "DOCX source in document.extensions['source_file'] "
            + (
                "is not a regular file"
                if problem == "is not a regular file"
                else "does not match document.extensions['office.source_fingerprint']"
            )
        )
        assert not output.exists() and leftovers(tmp_path) == []


def test_the_wrapper_output_checks_the_named_source(tmp_path: Path) -> None:
    source = tmp_path / "in.docx"
    shutil.copyfile(SOURCE, source)
    document = translated(source)
    Movra(document).output(tmp_path / "first.docx")
    assert read(tmp_path / "first.docx").data
    shutil.copyfile(FIXTURES / "tab-stops.docx", source)  # the file changed since it was read
    with pytest.raises(OfficeReinsertionError, match="does not match"):
        Movra(document).output(tmp_path / "second.docx")
    assert not (tmp_path / "second.docx").exists()


# ---------------------------------------------------------------------------
# One output: path, stream, modes


def test_a_document_with_several_targets_needs_one_for_a_file_path(tmp_path: Path) -> None:
    document = translated(locales=("de", "fr"))
    with pytest.raises(
        OfficeReinsertionError,
        match="^DOCX export needs a selected target locale for a single output path: .*out.docx' "
        r"\(target locales 'de', 'fr'\); pass target_locale=",
    ):
        movra.office.export_docx(document, tmp_path / "out.docx")
    result = movra.office.export_docx(document, tmp_path / "out.docx", target_locale="fr")
    back = read(tmp_path / "out.docx")
    assert all(data.source.startswith("fr ") for data in back.data.values())
    document.target_locale = "de"  # its own target locale: one package, in German
    movra.office.export_docx(document, tmp_path / "own")
    assert (tmp_path / "own").is_file()
    assert all(data.source.startswith("de ") for data in read(tmp_path / "own").data.values())
    assert result.units_written == len(back.data)


class Sink:
    def __init__(self, accept: Any) -> None:
        self.data = bytearray()
        self.accept = accept

    def write(self, chunk: bytes) -> Any:
        assert type(chunk) is bytes
        count = self.accept(len(chunk))
        if isinstance(count, int) and count > 0:
            self.data += bytes(chunk[:count])
        return count


@pytest.mark.parametrize("accept", [lambda n: n, lambda n: min(n, 3), lambda n: min(n, 1000)])
def test_a_stream_receives_every_byte(tmp_path: Path, accept: Any) -> None:
    sink = Sink(accept)
    result = movra.office.export_docx(translated(), sink)
    assert result.output_path is None
    assert result.output_bytes == len(sink.data)
    target = tmp_path / "streamed.docx"
    target.write_bytes(bytes(sink.data))
    assert [d.source for d in read(target).data.values()] == [
        d.target for d in translated().data.values()
    ]


@pytest.mark.parametrize(
    ("sink", "error"),
    [
        (Sink(lambda n: 0), OfficeReinsertionError),
        (Sink(lambda n: None), OfficeReinsertionError),
        (Sink(lambda n: -1), OfficeReinsertionError),
        (Sink(lambda n: "3"), TypeError),
        (object(), AssertionError),
    ],
)
def test_a_stream_that_fails(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, sink: Any, error: type[BaseException]
) -> None:
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(error) as raised:
        movra.office.export_docx(translated(), sink)
    if error is OfficeReinsertionError:
        assert str(raised.value) == "Office output sink stopped accepting data"
    if error is AssertionError:
        assert str(raised.value) == ""
    assert leftovers(tmp_path) == []


def test_temporary_package_names(tmp_path: Path) -> None:
    made = _outputs._temporary_output_path(tmp_path / "new" / "report.docx", ".docx")
    assert made.parent == tmp_path / "new"
    assert made.name.startswith(".report.docx.") and made.name.endswith(".docx.tmp")
    assert stat.S_IMODE(made.stat().st_mode) == 0o600 and made.stat().st_size == 0
    streamed = _outputs._temporary_output_path(None, ".docx")
    try:
        assert streamed.name.startswith(".office-output.")
    finally:
        streamed.unlink()


@pytest.mark.parametrize(
    ("existing", "expected"),
    [(None, None), (0o640, 0o640), (0o4755, 0o755), (0o1600, 0o600)],
)
def test_the_committed_package_takes_the_target_mode(
    tmp_path: Path, existing: int | None, expected: int | None
) -> None:
    output = tmp_path / "out.docx"
    if existing is not None:
        output.write_bytes(b"old")
        os.chmod(output, existing)
    movra.office.export_docx(translated(), output)
    mode = stat.S_IMODE(output.stat().st_mode)
    assert mode == (0o666 & ~current_umask() if expected is None else expected)


def test_validation_failure_leaves_the_target(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    output = tmp_path / "out.docx"
    output.write_bytes(b"old")

    def refuse(*args: Any) -> None:
        raise OfficeValidationError("Output package is not DOCX")

    monkeypatch.setattr(_outputs, "_validate_written_package", refuse)
    with pytest.raises(OfficeValidationError):
        movra.office.export_docx(translated(), output)
    assert output.read_bytes() == b"old" and leftovers(tmp_path) == []


class CountingFlag:
    """A cancellation flag that becomes set at its n-th question."""

    def __init__(self, after: int) -> None:
        self.after = after
        self.asked = 0

    def is_set(self) -> bool:
        self.asked += 1
        return self.asked > self.after


@pytest.mark.parametrize("after", [0, 1, 3, 10, 30, 100, 300])
def test_cancellation_at_any_check_leaves_old_or_new(tmp_path: Path, after: int) -> None:
    output = tmp_path / "out.docx"
    output.write_bytes(b"old")
    flag = CountingFlag(after)
    try:
        backend._BACKEND.reinsert(translated(), output, "docx", _cancellation=flag)
    except AsyncExportCancelled:
        assert output.read_bytes() == b"old"
    else:
        assert read(output).data
    assert leftovers(tmp_path) == []


def test_cancelling_the_await_stops_the_export(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    output = tmp_path / "out.docx"
    output.write_bytes(b"old")
    started = threading.Event()
    real = _outputs._validate_written_package

    def slow(path: Any, file_format: str, options: Any, cancellation: Any) -> None:
        started.set()
        while not cancellation.is_set():
            threading.Event().wait(0.01)
        raise_if_cancelled(cancellation)
        real(path, file_format, options, cancellation)

    monkeypatch.setattr(_outputs, "_validate_written_package", slow)

    async def main() -> None:
        task = asyncio.create_task(movra.office.export_docx_async(translated(), output))
        while not started.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert output.read_bytes() == b"old" and leftovers(tmp_path) == []


# ---------------------------------------------------------------------------
# One package per target locale


def test_targets_into_a_new_directory(tmp_path: Path) -> None:
    result = movra.office.export_docx(translated(locales=("de-DE", "fr")), tmp_path / "out")
    assert sorted(os.listdir(tmp_path / "out")) == ["de-DE.docx", "fr.docx"]
    assert stat.S_IMODE((tmp_path / "out").stat().st_mode) == 0o777 & ~current_umask()
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "out") == []
    assert result.output_path == tmp_path / "out"


def test_targets_into_an_existing_directory(tmp_path: Path) -> None:
    output = tmp_path / "out"
    output.mkdir()
    (output / "notes.txt").write_text("keep")
    (output / "fr.docx").write_bytes(b"old")
    movra.office.export_docx(translated(locales=("de", "fr")), output)
    assert sorted(os.listdir(output)) == ["de.docx", "fr.docx", "notes.txt"]
    assert (output / "notes.txt").read_text() == "keep"
    assert all(d.source.startswith("fr ") for d in read(output / "fr.docx").data.values())
    assert leftovers(tmp_path) == [] and leftovers(output) == []


@pytest.mark.parametrize("kind", ["directory", "symlink"])
def test_a_target_that_is_no_regular_file(tmp_path: Path, kind: str) -> None:
    output = tmp_path / "out"
    output.mkdir()
    (output / "fr.docx").write_bytes(b"old")
    if kind == "directory":
        (output / "de.docx").mkdir()
    else:
        (output / "de.docx").symlink_to(output / "fr.docx")
    with pytest.raises(
        OfficeReinsertionError, match="^Office target output is not a regular file: de.docx$"
    ):
        movra.office.export_docx(translated(locales=("de", "fr")), output)
    assert (output / "fr.docx").read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_a_failed_replacement_rolls_back(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    output = tmp_path / "out"
    output.mkdir()
    (output / "de.docx").write_bytes(b"old de")
    real = os.replace
    moves: list[tuple[str, str]] = []

    def replace(source: Any, destination: Any) -> None:
        moves.append((Path(source).name, Path(destination).name))
        if Path(destination) == output / "fr.docx":
            raise OSError("disk full")
        real(source, destination)

    monkeypatch.setattr(_outputs.os, "replace", replace)
    with pytest.raises(OSError, match="disk full"):
        movra.office.export_docx(translated(locales=("de", "fr")), output)
    assert sorted(os.listdir(output)) == ["de.docx"]
    assert (output / "de.docx").read_bytes() == b"old de"
    monkeypatch.undo()
    assert leftovers(tmp_path) == []


def test_cancellation_after_the_first_replacement(tmp_path: Path) -> None:
    output = tmp_path / "out"
    output.mkdir()
    (output / "fr.docx").write_bytes(b"old fr")

    class AfterFirst:
        def is_set(self) -> bool:
            return (output / "de.docx").exists()

    with pytest.raises(AsyncExportCancelled):
        backend._BACKEND.reinsert(
            translated(locales=("de", "fr")), output, "docx", _cancellation=AfterFirst()
        )
    assert sorted(os.listdir(output)) == ["fr.docx"]
    assert (output / "fr.docx").read_bytes() == b"old fr"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    ("locales", "message"),
    [
        (
            ("de", "DE"),
            "Office target locales produce colliding Unicode/case-insensitive filenames",
        ),
        (("\u00e9", "e\u0301"), "Office target locales produce colliding Unicode/case-insensitive"),
        (tuple(f"x{n}" for n in range(257)), "Office export supports at most 256 target locales"),
        (("de/../x",), "Unsafe Office target locale filename: 'de/../x'"),
        (("CON",), "Reserved Office target locale filename: 'CON'"),
    ],
)
def test_target_locale_names(tmp_path: Path, locales: tuple[str, ...], message: str) -> None:
    with pytest.raises(OfficeReinsertionError) as raised:
        movra.office.export_docx(translated(locales=locales), tmp_path / "out")
    assert str(raised.value).startswith(message)
    assert list(tmp_path.iterdir()) == []


def test_256_target_names_are_accepted() -> None:
    names = _outputs._target_output_names(tuple(f"x{n}" for n in range(256)), "pptx")
    assert len(names) == 256 and names[0] == ("x0", "x0.pptx")


def test_a_file_where_the_directory_should_be(tmp_path: Path) -> None:
    (tmp_path / "out").write_bytes(b"file")
    with pytest.raises(
        OfficeReinsertionError, match="^Multi-target Office output path must be a directory$"
    ):
        movra.office.export_docx(translated(locales=("de", "fr")), tmp_path / "out")


def test_results_are_summed_in_target_order(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    warning = movra.office.OfficeWarning
    answers = iter([(3, 1000, [warning("a", "first")]), (4, 2000, [warning("b", "second")])])

    def write_output(document: Any, output: Path, *args: Any) -> Any:
        units, size, warnings = next(answers)
        output.write_bytes(b"x")
        return movra.office.OfficeExportResult(
            output_path=output, units_written=units, warnings=tuple(warnings), output_bytes=size
        )

    monkeypatch.setattr(_outputs, "_write_output", write_output)
    source = backend._SourceFile(SOURCE, "sha256:abc")
    targets = (("de", "de.docx"), ("fr", "fr.docx"))
    result = _outputs._write_target_outputs(
        translated(locales=("de", "fr")),
        tmp_path / "out",
        targets,
        "docx",
        source,
        OfficeExportOptions(),
        None,
        True,
    )
    assert (result.units_written, result.output_bytes) == (7, 3000)
    assert [w.code for w in result.warnings] == ["a", "b"]
    assert result.source_fingerprint == "sha256:abc"
    empty = _outputs._write_target_outputs(
        translated(), tmp_path / "empty", (), "docx", source, OfficeExportOptions(), None, True
    )
    assert (empty.units_written, empty.output_bytes, os.listdir(tmp_path / "empty")) == (0, 0, [])


def test_a_package_where_nothing_matched_is_still_written(tmp_path: Path) -> None:
    document = read()
    document.data = {"nowhere": Data(source="x", target="y")}
    result = movra.office.export_docx(document, tmp_path / "out.docx")
    assert result.units_written == 0
    assert [w.code for w in result.warnings] == ["office.extra_translation"]
    written = read(tmp_path / "out.docx")
    assert [(k, d.source) for k, d in written.data.items()] == [
        (k, d.source) for k, d in read().data.items()
    ]
