"""export_movra and _export_movra: what reaches the target, and what is cleaned up."""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import pytest

from movra import _movra_native
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.exporters import movra as native_export
from movra.exporters.movra import _export_movra, export_movra
from movra.parsers.movra import MovraExtractor
from movra.placeholders import literalize_data, project_data, resolve_data
from tests.native_files._files import HEADER, leftovers, unit, units, write_movra

OLD = units(1)


class Source:
    """A streamed item source that records its pulls and closes."""

    def __init__(self, items: Iterable[Any], on_pull: Callable[[int], None] | None = None) -> None:
        self._items = iter(items)
        self._on_pull = on_pull
        self.pulled = 0
        self.closes = 0

    def __iter__(self) -> Source:
        return self

    def __next__(self) -> Any:
        self.pulled += 1
        if self._on_pull is not None:
            self._on_pull(self.pulled)
        return next(self._items)

    def close(self) -> None:
        self.closes += 1


def whole(items: Iterable[tuple[str, Data]], **header: Any) -> BaseStructure:
    return BaseStructure(data=dict(items), **{**HEADER, **header})


def streamed(source: Any, **header: Any) -> StreamingStructure:
    return StreamingStructure(items=source, **{**HEADER, **header})


def read_back(path: Path) -> tuple[dict[str, Any], list[tuple[str, Data]]]:
    extractor = MovraExtractor(str(path))
    items = list(extractor.extract())
    return {name: getattr(extractor, name) for name in HEADER}, items


@pytest.fixture
def target(tmp_path: Path) -> Path:
    """An existing target holding an older document."""
    return write_movra(tmp_path / "out.movra", OLD)


def assert_untouched(target: Path) -> None:
    assert read_back(target)[1] == OLD
    assert leftovers(target.parent) == []


@pytest.mark.parametrize("shape", ["whole", "streamed"])
def test_round_trip_of_metadata_and_unit_order(tmp_path: Path, shape: str):
    written = [unit(7), unit(2), unit(5)]
    path = tmp_path / "out.movra"
    if shape == "whole":
        export_movra(whole(written), path)
    else:
        source = Source(written)
        export_movra(streamed(source), str(path))
        assert source.closes == 1
    assert read_back(path) == (HEADER, written)
    assert leftovers(tmp_path) == []


def test_no_units_gives_a_header_only_file(target: Path):
    _export_movra(whole([]), target, None)
    assert read_back(target) == (HEADER, [])
    assert target.read_text().startswith("@movra 1\ndocument {\n")


@pytest.mark.parametrize("resolve", [True, False])
def test_tagged_units_go_through_the_projection(tmp_path: Path, resolve: bool):
    tagged = project_data(Data(source="Hello %s", target="Bonjour %s"))
    path = tmp_path / "out.movra"
    export_movra(whole([("t", tagged), unit(1)]), path, resolve_placeholders=resolve)
    expected = resolve_data(tagged) if resolve else literalize_data(tagged)
    assert read_back(path)[1] == [("t", expected), unit(1)]


@pytest.mark.parametrize(
    ("document", "resolve"),
    [
        pytest.param({"u0": unit(0)[1]}, True, id="plain-mapping"),
        pytest.param(None, True, id="none"),
        pytest.param(whole(OLD), 1, id="resolve-int"),
        pytest.param(whole(OLD), None, id="resolve-none"),
    ],
)
def test_wrong_kinds_are_refused_before_anything_is_created(
    tmp_path: Path, document: Any, resolve: Any
):
    path = tmp_path / "missing-dir" / "out.movra"
    with pytest.raises(TypeError):
        export_movra(document, path, resolve_placeholders=resolve)
    if resolve is True:
        with pytest.raises(TypeError):
            _export_movra(document, path, None)
    assert list(tmp_path.iterdir()) == []


def test_a_filepath_that_is_no_path_is_refused_before_the_items_are_taken(tmp_path: Path):
    source = Source(OLD)
    with pytest.raises(TypeError):
        _export_movra(streamed(source), 3, None)
    assert (source.pulled, source.closes) == (0, 0)


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param(("u1", {"source": "x"}), id="unit-is-a-dict"),
        pytest.param(["u1", unit(1)[1]], id="list-pair"),
        pytest.param(("u1", unit(1)[1], None), id="triple"),
        pytest.param((1, unit(1)[1]), id="key-not-text"),
    ],
)
def test_a_failing_unit_keeps_the_old_target(target: Path, bad: Any):
    source = Source([unit(0), bad, unit(2)])
    with pytest.raises(TypeError, match=r"\(str, Data\) pair"):
        _export_movra(streamed(source), target, None)
    assert_untouched(target)
    assert (source.pulled, source.closes) == (2, 1)


class SourceError(Exception):
    pass


def test_a_failing_source_keeps_the_old_target(target: Path):
    def fail(pull: int) -> None:
        if pull == 3:
            raise SourceError

    source = Source(units(5), fail)
    with pytest.raises(SourceError):
        export_movra(streamed(source), target)
    assert_untouched(target)
    assert source.closes == 1


def test_a_repeated_id_gives_up_the_document(target: Path):
    source = Source([unit(0), unit(1), unit(0)])
    with pytest.raises(ValueError, match="duplicate key"):
        _export_movra(streamed(source), target, None)
    assert_untouched(target)
    assert source.closes == 1


class FlaggingWriter:
    """The native writer, setting a flag once it has closed the file."""

    flag: threading.Event

    def __init__(self, *args: Any) -> None:
        self._writer = NATIVE_WRITER(*args)

    def write(self, unit_id: str, data: Data) -> None:
        self._writer.write(unit_id, data)

    def close(self) -> None:
        self._writer.close()
        self.flag.set()

    def abort(self) -> None:
        self._writer.abort()


NATIVE_WRITER = _movra_native.MovraWriter


@pytest.mark.parametrize("when", ["before", "third-pull", "after-close"])
@pytest.mark.parametrize("existing", [True, False])
def test_a_set_flag_publishes_nothing_and_returns_none(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, when: str, existing: bool
):
    path = tmp_path / "out.movra"
    if existing:
        write_movra(path, OLD)
    flag = threading.Event()
    if when == "before":
        flag.set()
    if when == "after-close":
        FlaggingWriter.flag = flag
        monkeypatch.setattr(_movra_native, "MovraWriter", FlaggingWriter)

    def on_pull(pull: int) -> None:
        if when == "third-pull" and pull == 3:
            flag.set()

    source = Source(units(5), on_pull)
    assert _export_movra(streamed(source), path, flag) is None
    if existing:
        assert_untouched(path)
    else:
        assert list(tmp_path.iterdir()) == []
    assert source.closes == 1
    if when == "before":
        assert source.pulled == 1


def test_closing_the_source_fails_after_the_scope(target: Path):
    class Failing(Source):
        def close(self) -> None:
            super().close()
            raise SourceError("close")

    with pytest.raises(SourceError, match="close"):
        _export_movra(streamed(Failing(units(2))), target, None)
    # The scope was left before the source was closed: the document is in place.
    assert read_back(target)[1] == units(2)


def test_iter_items_and_close_iterator():
    document = whole(units(2))
    assert list(native_export._iter_items(document)) == units(2)
    source = Source(OLD)
    assert native_export._iter_items(streamed(source)) is source
    with pytest.raises(TypeError):
        native_export._iter_items(object())  # type: ignore[arg-type]
    native_export._close_iterator(iter([]))
    native_export._close_iterator(source)
    assert source.closes == 1
