"""StreamingTargetSplit: spill files, views read back from them, and clean-up on every path."""

from __future__ import annotations

import os
import threading
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import (
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.targets import (
    StreamingTargetSplit,
    _LazyMovraItems,
    _NativeTargetItems,
    _SplitLifetime,
    split_targets,
)
from movra.io.atomic import AsyncExportCancelled
from tests.views._units import METADATA, base_document, code, sample_units, streaming_document

LOCALES = ("de", "fr", "pt_BR")
NO_SOURCE = "^streaming target split has no spooled source$"


class Source:
    """Items of a stream that records whether it was closed, and can act at a pull."""

    def __init__(self, items: Iterable[Any], at_end: Any = None) -> None:
        self._items = iter(items)
        self._at_end = at_end
        self.closed = False

    def __iter__(self) -> Iterator[Any]:
        return self

    def __next__(self) -> Any:
        try:
            return next(self._items)
        except StopIteration:
            if self._at_end is not None:
                self._at_end()
            raise

    def close(self) -> None:
        self.closed = True


def spill_files(split: StreamingTargetSplit) -> list[str]:
    return sorted(os.listdir(split._temporary_directory))


def numbered(count: int) -> tuple[str, ...]:
    return tuple(f"l{i}" for i in range(count))


@pytest.fixture
def tracked_dirs(monkeypatch: pytest.MonkeyPatch) -> list[Path]:
    """Every spill directory created, so that a test can see it is gone."""
    import tempfile

    made: list[Path] = []
    real = tempfile.mkdtemp

    def mkdtemp(*args: Any, **kwargs: Any) -> str:
        path = real(*args, **kwargs)
        made.append(Path(path))
        return path

    monkeypatch.setattr(tempfile, "mkdtemp", mkdtemp)
    return made


# ---------------------------------------------------------------------------
# The two paths


@pytest.mark.parametrize(
    ("requested", "files", "has_source"),
    [
        pytest.param(numbered(32), [f"target-{i}.movra" for i in range(32)], False, id="direct-32"),
        pytest.param(
            numbered(33), ["source.movra", *(f"target-{i}.movra" for i in range(33))], True,
            id="spool-33",
        ),
        pytest.param((), ["source.movra", "target-0.movra", "target-1.movra", "target-2.movra"],
                     True, id="spool-none-requested"),
    ],
)  # fmt: skip
def test_paths_and_their_files(tracked_dirs, requested, files, has_source):
    source = Source(list(sample_units().items()))
    split = StreamingTargetSplit(streaming_document(source), requested)
    with split as views:
        assert sorted(spill_files(split)) == sorted(files)
        assert list(views) == list(requested or LOCALES)
        assert source.closed
        if has_source:
            assert dict(split._source_stream().items) == sample_units()
        else:
            with pytest.raises(RuntimeError, match=NO_SOURCE):
                split._source_stream()
        assert tracked_dirs[0].name.startswith("movra-target-split-")
        assert tracked_dirs[0].stat().st_mode & 0o777 == 0o700
    assert not tracked_dirs[0].exists()


@pytest.mark.parametrize("include_missing", [True, False])
@pytest.mark.parametrize("requested", [LOCALES, ()], ids=["direct", "spool"])
def test_views_equal_the_in_memory_split(requested, include_missing):
    expected = split_targets(base_document(), requested, include_missing=include_missing)
    split = StreamingTargetSplit(streaming_document(), requested, include_missing=include_missing)
    with split as views:
        assert list(views) == list(expected)
        for locale, view in views.items():
            assert type(view) is StreamingStructure
            for name in METADATA:
                assert getattr(view, name) == getattr(expected[locale], name), name
            first = list(view.items)
            assert first == list(expected[locale].data.items())
            assert list(view.items) == first


@pytest.mark.parametrize("include_missing", [True, False])
def test_direct_and_spool_files_are_equal(include_missing):
    # The native fold of the spool path against the Python copy of the direct path.
    units = sample_units()
    tags = TargetTags(tag_map={"t": code("t")}, parts=[CodePart("t"), TextPart("x")])
    units["untagged-unit"] = Data(
        "s", targets={"fr": TargetData("x", TranslationStatus.APPROVED, tags=tags)}
    )
    units["no-text"] = Data(
        "s", target="Alt", targets={"de": TargetData(None, TranslationStatus.NEW)}
    )
    units["empty-text"] = Data("s", comments=[Comment("u")], targets={"fr": TargetData("")})
    contents = []
    for requested in (LOCALES, LOCALES + numbered(30)):
        split = StreamingTargetSplit(
            streaming_document(iter(list(units.items()))),
            requested,
            include_missing=include_missing,
        )
        with split:
            directory = split._temporary_directory
            contents.append([(directory / f"target-{i}.movra").read_bytes() for i in range(3)])
    assert contents[0] == contents[1]


def test_source_view_of_the_spool_path():
    split = StreamingTargetSplit(streaming_document(target_locale="pt_BR", target_locales=()))
    with split as views:
        source = split._source_stream()
        assert list(views) == ["pt_BR", "de", "fr"]
        assert source.target_locale == "pt_BR" and source.target_language == "pt"
        assert source.target_languages == ("pt",) and source.target_locales == ()
    split = StreamingTargetSplit(streaming_document(target_locales=()))
    with split:
        source = split._source_stream()
        assert source.target_language is None and source.target_languages == ()


def test_no_locale_anywhere_gives_no_view_and_the_whole_source():
    units = {"a": Data("x", target="t"), "b": Data("y")}
    split = StreamingTargetSplit(streaming_document(iter(units.items()), target_locales=()))
    with split as views:
        assert views == {}
        assert spill_files(split) == ["source.movra"]
        assert dict(split._source_stream().items) == units


def test_discovered_order_and_legacy_locale():
    units = {
        "old": Data("s", target="Ancien"),
        "fr": Data("s", targets={"fr": TargetData("Salut")}),
        "de": Data("s", targets={"de": TargetData("Hallo")}),
    }
    split = StreamingTargetSplit(streaming_document(iter(units.items()), target_locales=("de",)))
    with split as views:
        assert list(views) == ["de", "fr"]
        assert dict(views["de"].items)["old"].target == "Ancien"
        assert dict(views["fr"].items)["old"].target is None
    split = StreamingTargetSplit(
        streaming_document(iter(units.items()), target_locales=()), ("de",), include_missing=False
    )
    with split as views:
        assert [key for key, _ in views["de"].items] == ["de"]


def test_a_view_without_units_still_has_its_file():
    split = StreamingTargetSplit(streaming_document(), ("it",), include_missing=False)
    with split as views:
        assert list(views["it"].items) == []
        assert spill_files(split) == ["target-0.movra"]


# ---------------------------------------------------------------------------
# Walks and closing


def test_walks_are_independent_and_end_with_the_split(tracked_dirs):
    split = StreamingTargetSplit(streaming_document(), ("fr",))
    views = split.__enter__()
    items = views["fr"].items
    first, second = iter(items), iter(items)
    assert next(first)[0] == next(second)[0] == "rich"
    assert len(split._active_iterators) == 2
    second.close()
    assert len(split._active_iterators) == 1
    assert [key for key, _ in first] == ["fr-only", "legacy-only", "bare", "pt"]
    assert split._active_iterators == set()

    running, unstarted = iter(items), iter(items)
    next(running)
    split.__exit__(None, None, None)
    assert not tracked_dirs[0].exists()
    assert list(running) == []
    with pytest.raises(FileNotFoundError) as info:
        next(unstarted)
    assert info.value.args == (tracked_dirs[0] / "target-0.movra",)
    with pytest.raises(FileNotFoundError):
        list(views["fr"].items)
    assert split._documents == {} and list(views) == ["fr"]


def test_error_inside_the_block_passes_and_cleans_up(tracked_dirs):
    with pytest.raises(KeyError), StreamingTargetSplit(streaming_document(), ("fr",)):
        raise KeyError("inside")
    assert not tracked_dirs[0].exists()


def test_single_use():
    split = StreamingTargetSplit(streaming_document(), ("fr",))
    split.close()
    with split:
        with pytest.raises(RuntimeError, match="^streaming target split is already open$"):
            split.__enter__()
    with pytest.raises(RuntimeError, match="^streaming target split cannot be reused$"):
        split.__enter__()
    split.close()


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        pytest.param((base_document(),), {}, TypeError, None, id="whole-document"),
        pytest.param((streaming_document(), ["fr"]), {}, TypeError, None, id="list"),
        pytest.param((streaming_document(), ("fr", 1)), {}, TypeError, None, id="locale-kind"),
        pytest.param((streaming_document(),), {"include_missing": None}, TypeError, None,
                     id="include-missing"),
        pytest.param((streaming_document(), ("fr", "\t")), {}, ValueError,
                     "^target locales cannot contain an empty value$", id="blank"),
        pytest.param((streaming_document(), numbered(257)), {}, ValueError,
                     "^target split supports at most 256 locales$", id="too-many"),
    ],
)  # fmt: skip
def test_construction_errors(tracked_dirs, args, kwargs, error, message):
    with pytest.raises(error, match=message):
        StreamingTargetSplit(*args, **kwargs)
    assert tracked_dirs == []


@pytest.mark.parametrize("requested", [(), numbered(33)], ids=["none", "33-requested"])
def test_the_257th_discovered_locale(tracked_dirs, requested):
    # The document names 200 locales; units bring 56 more, then the 257th.
    units = [(f"u{i}", Data("s", targets={f"x{i}": TargetData("t")})) for i in range(57)]
    source = Source(units)
    document = streaming_document(source, target_locales=numbered(200))
    split = StreamingTargetSplit(document, requested)
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        split.__enter__()
    assert source.closed and not tracked_dirs[0].exists()
    with pytest.raises(RuntimeError, match="cannot be reused"):
        split.__enter__()
    units.pop()
    with StreamingTargetSplit(streaming_document(iter(units), target_locales=numbered(200))):
        pass


# ---------------------------------------------------------------------------
# Failures while spilling


@pytest.mark.parametrize("requested", [("fr",), ()], ids=["direct", "spool"])
def test_cancelled_before_entering(tracked_dirs, monkeypatch, requested):
    import movra._movra_native as native

    aborted = []
    writer_class = native.MovraWriter

    class Writer:
        def __init__(self, *args: Any) -> None:
            self._writer = writer_class(*args)

        def __getattr__(self, name: str) -> Any:
            return getattr(self._writer, name)

        def abort(self) -> None:
            aborted.append(True)
            self._writer.abort()

    monkeypatch.setattr(native, "MovraWriter", Writer)
    flag = threading.Event()
    flag.set()
    source = Source(list(sample_units().items()))
    split = StreamingTargetSplit(streaming_document(source), requested, _cancellation=flag)
    with pytest.raises(AsyncExportCancelled):
        split.__enter__()
    assert not tracked_dirs[0].exists()
    assert aborted == ([True] if requested else [])
    assert source.closed == bool(requested)


@pytest.mark.parametrize(
    ("requested", "header"),
    [
        pytest.param(("fr",), {}, id="direct"),
        pytest.param((), {"target_locales": ()}, id="spool-without-any-locale"),
        pytest.param((), {}, id="spool"),
    ],
)
def test_cancelled_at_the_end_of_the_stream(tracked_dirs, requested, header):
    flag = threading.Event()
    units = {"a": Data("x"), "b": Data("y")}
    source = Source(list(units.items()), at_end=flag.set)
    split = StreamingTargetSplit(
        streaming_document(source, **header), requested, _cancellation=flag
    )
    with pytest.raises(AsyncExportCancelled):
        split.__enter__()
    assert source.closed and not tracked_dirs[0].exists()


def test_cancelled_while_reading_back_for_a_locale(tracked_dirs, monkeypatch):
    flag = threading.Event()
    calls = []
    real = _NativeTargetItems._iter_items

    def reading(self: _NativeTargetItems) -> Any:
        calls.append(self._locale)
        if len(calls) == 2:
            flag.set()
        return real(self)

    monkeypatch.setattr(_NativeTargetItems, "_iter_items", reading)
    split = StreamingTargetSplit(streaming_document(), _cancellation=flag)
    with pytest.raises(AsyncExportCancelled):
        split.__enter__()
    assert calls == ["de", "fr"] and not tracked_dirs[0].exists()


@pytest.mark.parametrize("requested", [("fr", "de"), ()], ids=["direct", "spool"])
@pytest.mark.parametrize(
    ("bad", "error"),
    [
        pytest.param(("long", Data("a" * (1 << 20))), ValueError, id="over-long-unit"),
        pytest.param(("u", "not a unit"), TypeError, id="not-a-unit"),
        pytest.param(["u", Data("s")], TypeError, id="not-a-pair"),
    ],
)
def test_a_bad_unit_stops_the_spill(tracked_dirs, requested, bad, error):
    source = Source([("ok", Data("s", targets={"fr": TargetData("t")})), bad])
    split = StreamingTargetSplit(streaming_document(source), requested)
    with pytest.raises(error) as info:
        split.__enter__()
    if error is ValueError:
        assert str(info.value).endswith("bytes; maximum is 1048576 bytes")
    assert source.closed and not tracked_dirs[0].exists()


def test_closing_reports_a_reader_that_fails_after_cleaning_up(tracked_dirs):
    split = StreamingTargetSplit(streaming_document(), ("fr",))
    views = split.__enter__()
    walk = iter(views["fr"].items)
    next(walk)

    class Failing:
        def close(self) -> None:
            raise OSError("close failed")

    split._active_iterators.add(Failing())
    with pytest.raises(OSError, match="close failed"):
        split.close()
    assert not tracked_dirs[0].exists() and split._active_iterators == set()
    assert list(walk) == []


# ---------------------------------------------------------------------------
# Item sources on their own


def test_item_sources_check_their_arguments(tmp_path):
    with pytest.raises(TypeError):
        _LazyMovraItems(tmp_path, [], _SplitLifetime())
    with pytest.raises(TypeError):
        _LazyMovraItems(tmp_path, set(), object())
    for args in (
        (1, None, True, None),
        ("fr", 1, True, None),
        ("fr", None, 1, None),
    ):
        with pytest.raises(TypeError):
            _NativeTargetItems(tmp_path, *args)


def test_native_target_items_read_one_locale(tmp_path):
    split = StreamingTargetSplit(streaming_document(), ())
    with split:
        source = split._temporary_directory / "source.movra"
        assert list(_NativeTargetItems(source, "it", None, False, None)) == []
        kept = dict(_NativeTargetItems(source, "de", "de", False, None))
        assert list(kept) == ["rich", "legacy-only"] and kept["legacy-only"].target == "Alt"
        with pytest.raises(FileNotFoundError):
            list(_NativeTargetItems(tmp_path / "missing.movra", "de", None, True, None))
