"""The translation spool: which text counts, the limits, lookups, marks and clean-up."""

from __future__ import annotations

import glob
import os
import tempfile
import threading
from collections.abc import Iterator

import pytest

from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.io import spool as spool_module
from movra.io.atomic import AsyncExportCancelled
from movra.office._spool import _translation_items_for, _translation_text, _TranslationSpool
from movra.office.errors import OfficeReinsertionError
from movra.office.options import OfficeExportOptions


def unit(target: str | None = None, **targets: str | None) -> Data:
    return Data(
        source="s",
        target=target,
        targets={locale: TargetData(text=text) for locale, text in targets.items()},
    )


def spool_directories() -> set[str]:
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "movra-office-translations-*")))


class ClosingItems:
    """An item stream that records whether it was closed."""

    def __init__(self, items: list[tuple[str, Data]], cancel_after: int | None = None) -> None:
        self._items = iter(items)
        self.closed = False
        self.flag = threading.Event()
        self._left = cancel_after

    def __iter__(self) -> Iterator[tuple[str, Data]]:
        return self

    def __next__(self) -> tuple[str, Data]:
        if self._left is not None:
            if self._left == 0:
                self.flag.set()
            self._left -= 1
        return next(self._items)

    def close(self) -> None:
        self.closed = True


@pytest.mark.parametrize(
    ("data", "locale", "expected"),
    [
        (unit("old"), None, "old"),
        (unit("old"), "", "old"),
        (unit("old", de="neu"), "de", "neu"),
        (unit("old", de=None), "de", None),  # the locale's entry wins, even without text
        (unit("old", de="neu"), "fr", "old"),
        (unit(None), None, None),
        (unit(""), None, ""),
    ],
)
def test_translation_text_of_a_unit(data: Data, locale: str | None, expected: str | None) -> None:
    assert _translation_text(data, locale) == expected


def test_lookup_consume_and_extra_count() -> None:
    items = [(f"u{index}", unit(f"t{index}")) for index in range(5)] + [("empty", unit(""))]
    spool = _TranslationSpool(items, None, OfficeExportOptions())
    try:
        assert spool.lookup("u0") == "t0"
        assert spool.lookup("empty") == ""
        assert spool.extra_count() == 6
        assert spool.consume("u1") == "t1"
        assert spool.consume("u1") == "t1"
        assert spool.consume("empty") == ""
        assert spool.consume("u2") == "t2"
        assert spool.consume("unknown") is None
        assert spool.lookup("unknown") is None
        assert spool.extra_count() == 3
    finally:
        spool.close()
        spool.close()


@pytest.mark.parametrize("held", [1 << 20, 0], ids=["in-memory", "in-the-database"])
def test_held_and_spooled_translations_answer_alike(
    monkeypatch: pytest.MonkeyPatch, held: int
) -> None:
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", held)
    before = spool_directories()
    items = [("a", unit("one")), ("b", unit("two")), ("a", unit("three")), ("c", unit(""))]
    spool = _TranslationSpool(items, None, OfficeExportOptions())
    try:
        assert (spool_directories() != before) is (held == 0)
        assert spool.lookup("a") == "three"
        assert spool.codes("a") is None
        assert spool.consume("a") == "three"
        assert spool.consume("a") == "three"
        assert spool.consume("c") == ""
        assert (spool.lookup("zz"), spool.consume("zz"), spool.codes("zz")) == (None, None, None)
        assert spool.lookup("b") == "two"
        assert spool.extra_count() == 1
    finally:
        spool.close()
    assert spool_directories() == before


@pytest.mark.parametrize("held", [1 << 20, 0], ids=["in-memory", "in-the-database"])
def test_a_unit_id_the_database_cannot_store_is_refused_in_memory_too(
    monkeypatch: pytest.MonkeyPatch, held: int
) -> None:
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", held)
    before = spool_directories()
    stream = ClosingItems([("a", unit("one")), ("b\ud800", unit("two"))])
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        _TranslationSpool(stream, None, OfficeExportOptions())
    assert stream.closed
    assert spool_directories() == before


def test_a_repeated_unit_id_keeps_the_last_text_and_is_unconsumed_again() -> None:
    options = OfficeExportOptions(max_translation_units=2)
    spool = _TranslationSpool([("a", unit("one")), ("a", unit("two"))], None, options)
    try:
        assert spool.lookup("a") == "two"
        assert spool.extra_count() == 1
    finally:
        spool.close()
    with pytest.raises(OfficeReinsertionError, match=r"max_translation_units \(1\)"):
        _TranslationSpool(
            [("a", unit("one")), ("a", unit("two"))],
            None,
            OfficeExportOptions(max_translation_units=1),
        )


@pytest.mark.parametrize(
    ("options", "items", "message"),
    [
        (
            OfficeExportOptions(max_text_unit_chars=3),
            [("a", unit("\U0001f600" * 3))],
            None,
        ),
        (
            OfficeExportOptions(max_text_unit_chars=3),
            [("a", unit("abcd"))],
            "Office translation exceeds max_text_unit_chars",
        ),
        (
            OfficeExportOptions(max_translation_units=2),
            [("a", unit("x")), ("skip", unit(None)), ("b", unit("y"))],
            None,
        ),
        (
            OfficeExportOptions(max_translation_units=2),
            [("a", unit("x")), ("b", unit("y")), ("c", unit("z"))],
            "Office translations exceed max_translation_units (2)",
        ),
        # 1 + 12 bytes: the id counts, and a 4-byte character counts 4.
        (OfficeExportOptions(max_translation_bytes=13), [("a", unit("\U0001f600" * 3))], None),
        (
            OfficeExportOptions(max_translation_bytes=12),
            [("a", unit("\U0001f600" * 3))],
            "Office translations exceed max_translation_bytes (12)",
        ),
        (OfficeExportOptions(max_text_unit_chars=0), [], "max_text_unit_chars must be at least 1"),
        (
            OfficeExportOptions(max_translation_units=0),
            [],
            "max_translation_units must be at least 1",
        ),
        (
            OfficeExportOptions(max_translation_bytes=0),
            [],
            "max_translation_bytes must be at least 1",
        ),
    ],
)
def test_limits(options: OfficeExportOptions, items: list, message: str | None) -> None:
    before = spool_directories()
    stream = ClosingItems(items)
    if message is None:
        _TranslationSpool(stream, None, options).close()
    else:
        with pytest.raises(OfficeReinsertionError) as raised:
            _TranslationSpool(stream, None, options)
        assert str(raised.value) == message
    assert stream.closed
    assert spool_directories() == before


def test_cancelling_the_load_closes_the_stream_and_leaves_nothing() -> None:
    before = spool_directories()
    stream = ClosingItems([(f"u{index}", unit("t")) for index in range(5)], cancel_after=2)
    with pytest.raises(AsyncExportCancelled):
        _TranslationSpool(stream, None, OfficeExportOptions(), stream.flag)
    assert stream.closed
    assert spool_directories() == before


@pytest.mark.parametrize("item", [("a",), ("a", "text"), (1, unit("x")), "ab"])
def test_a_pair_of_the_wrong_shape_is_a_type_error(item: object) -> None:
    before = spool_directories()
    with pytest.raises(TypeError):
        _TranslationSpool([item], None, OfficeExportOptions())  # type: ignore[list-item]
    assert spool_directories() == before


def test_items_for_whole_and_streaming_documents_skip_units_without_translation() -> None:
    data = {"a": unit("A"), "b": unit(None), "c": unit("C", de="D")}
    whole = BaseStructure(source_locale="en", target_locale=None, data=data)
    assert [key for key, _ in _translation_items_for(whole, None)] == ["a", "c"]
    assert [key for key, _ in _translation_items_for(whole, "de")] == ["a", "c"]
    stream = ClosingItems(list(data.items()))
    streaming = StreamingStructure(source_locale="en", target_locale=None, items=stream)
    items = _translation_items_for(streaming, "de")
    assert not stream.closed  # nothing is read before the first pull
    assert [(key, _translation_text(value, "de")) for key, value in items] == [
        ("a", "A"),
        ("c", "D"),
    ]
    assert stream.closed
