"""PO import modes and the unit-id index of one reading pass."""

from __future__ import annotations

import contextlib
import gc
import os
import sqlite3
import tempfile
import threading
from pathlib import Path

import pytest

from movra.parsers.po import extraction
from movra.parsers.po.extraction import (
    PoExtractor,
    PoImportMode,
    _is_xml_1_0,
    _PoIdIndex,
    normalize_po_import_mode,
)
from tests.po.conftest import needs_proc_fd, open_descriptors, spill_directories


def test_mode_members():
    assert [(m.name, m.value) for m in PoImportMode] == [
        ("AUTO", "auto"),
        ("GETTEXT", "gettext"),
        ("MSGID_AS_SOURCE", "msgid_as_source"),
        ("SOURCE", "source"),
        ("TARGET_AS_SOURCE", "target_as_source"),
        ("MSGID_AS_ID", "msgid_as_id"),
    ]
    assert str(PoImportMode.GETTEXT) == "gettext"
    assert PoImportMode("source") is PoImportMode.SOURCE


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        ("msgid_as_id", PoImportMode.TARGET_AS_SOURCE),
        (PoImportMode.MSGID_AS_ID, PoImportMode.TARGET_AS_SOURCE),
        ("msgid_as_source", PoImportMode.GETTEXT),
        (PoImportMode.MSGID_AS_SOURCE, PoImportMode.GETTEXT),
        ("auto", PoImportMode.AUTO),
        ("gettext", PoImportMode.GETTEXT),
        ("source", PoImportMode.SOURCE),
        ("target_as_source", PoImportMode.TARGET_AS_SOURCE),
        (PoImportMode.SOURCE, PoImportMode.SOURCE),
    ],
)
def test_normalize_mode(mode, expected):
    assert normalize_po_import_mode(mode) is expected


@pytest.mark.parametrize("text", ["GETTEXT", " gettext", "gettext ", "", "fuzzy"])
def test_normalize_mode_refuses_unknown_text(text):
    with pytest.raises(ValueError) as info:
        normalize_po_import_mode(text)
    assert str(info.value) == (
        f"{text!r} is not a valid PoImportMode; valid values: 'auto', 'gettext',"
        " 'msgid_as_source', 'source', 'target_as_source', 'msgid_as_id'"
    )


@pytest.mark.parametrize("value", [None, 1, b"gettext", ["gettext"]])
def test_normalize_mode_refuses_other_types(value):
    with pytest.raises(TypeError, match="mode must be PoImportMode or str"):
        normalize_po_import_mode(value)


@pytest.mark.parametrize(
    ("path", "mode", "resolved"),
    [
        ("DE.POT", PoImportMode.AUTO, PoImportMode.SOURCE),
        ("messages.pot", PoImportMode.AUTO, PoImportMode.SOURCE),
        ("de.pot.po", PoImportMode.AUTO, PoImportMode.GETTEXT),
        ("messages.po", PoImportMode.AUTO, PoImportMode.GETTEXT),
        ("no-suffix", PoImportMode.AUTO, PoImportMode.GETTEXT),
        ("messages.pot", PoImportMode.GETTEXT, PoImportMode.GETTEXT),
        ("messages.po", PoImportMode.MSGID_AS_ID, PoImportMode.MSGID_AS_ID),
    ],
)
def test_auto_resolution(path, mode, resolved):
    # Only the path's text counts: none of these files exists.
    assert PoExtractor(path, mode=mode).mode is resolved


@pytest.mark.parametrize(
    ("value", "allowed"),
    [
        ("", True),
        ("plain text", True),
        ("\t\n\r", True),
        ("\x7f\x85\u00a0", True),
        ("\ud7ff\ue000\ufffd", True),
        ("\U00010000\U0010ffff", True),
        ("a\x00", False),
        ("\x01", False),
        ("\x1f", False),
        ("\x0b", False),
        ("\ud800", False),
        ("x\udfff", False),
        ("\ufffe", False),
        ("\uffff", False),
    ],
)
def test_is_xml_1_0(value, allowed):
    assert _is_xml_1_0(value) is allowed


# ---- unique ids ------------------------------------------------------------------


def spilled_index() -> _PoIdIndex:
    index = _PoIdIndex()
    for number in range(4097):
        index.unique(f"filler-{number}")
    assert index._connection is not None
    return index


@pytest.mark.parametrize("spilled", [False, True], ids=["memory", "spilled"])
@pytest.mark.parametrize(
    ("calls", "results"),
    [
        (["a", "a", "a"], ["a", "a#2", "a#3"]),
        (["a", "a#2", "a", "a"], ["a", "a#2", "a#3", "a#4"]),
        (["a", "a", "a#2"], ["a", "a#2", "a#2#2"]),
        (["", ""], ["", "#2"]),
        (["b", "b#3", "b", "b", "b"], ["b", "b#3", "b#2", "b#4", "b#5"]),
    ],
)
def test_unique_sequences(spill_root, calls, results, spilled):
    with spilled_index() if spilled else _PoIdIndex() as index:
        assert [index.unique(value) for value in calls] == results


def plainly_unique(calls: list[str]) -> list[str]:
    """What a plain registry in memory gives for ``calls``."""
    seen: set[str] = set()
    expected = []
    for value in calls:
        candidate, suffix = value, 2
        while candidate in seen:
            candidate, suffix = f"{value}#{suffix}", suffix + 1
        seen.add(candidate)
        expected.append(candidate)
    return expected


@pytest.mark.parametrize("filter_bits", [8, 1 << 24], ids=["crowded-filter", "sparse-filter"])
def test_spilled_ids_match_a_plain_registry(spill_root, monkeypatch, filter_bits):
    # A crowded filter takes most new ids for possible repeats; a batch of new ids is
    # written before any repeat or suffix is looked up.
    monkeypatch.setattr(extraction, "_PO_ID_FILTER_BITS", filter_bits)
    monkeypatch.setattr(extraction, "_PO_ID_INSERT_BATCH", 7)
    calls = [f"k{n % 50}" if n % 3 else f"k{n}" for n in range(600)] + ["k1#2", "k1", "k3"]
    expected = plainly_unique(calls)
    with spilled_index() as index:
        assert [index.unique(value) for value in calls] == expected


@pytest.mark.parametrize(
    ("batch", "held_chars"), [(7, 1 << 21), (1 << 12, 40)], ids=["by-count", "by-characters"]
)
def test_ids_held_in_memory_once_spilled_are_written_back(
    spill_root, monkeypatch, batch, held_chars
):
    # Repeats are claimed again and held with their counters; a write of the held ids
    # (new and taken alike) keeps the counters the table goes on from.
    monkeypatch.setattr(extraction, "_PO_ID_INSERT_BATCH", batch)
    monkeypatch.setattr(extraction, "_PO_ID_HELD_CHARS", held_chars)
    calls = [f"{'long-' * (n % 4)}k{n % 23}" for n in range(400)] + ["k1#2", "k1"]
    expected = plainly_unique(calls)
    with spilled_index() as index:
        assert [index.unique(value) for value in calls] == expected
        index._insert_new(index._connection)
        stored = dict(index._connection.execute("SELECT value, next_suffix FROM ids"))
        assert stored["k1"] == 1 + sum(1 for value in calls if value == "k1")


def test_spill_at_the_4097th_id(spill_root):
    with _PoIdIndex() as index:
        assert index.unique("id-0") == "id-0"
        assert index.unique("id-0") == "id-0#2"
        for number in range(1, 4095):
            index.unique(f"id-{number}")
        # 4096 ids held; a repeated one is refused without a spill.
        assert index._insert("id-5") is False
        assert spill_directories(spill_root) == []
        assert index.unique("new") == "new"
        [directory] = spill_directories(spill_root)
        assert [p.name for p in directory.iterdir()] == ["ids.sqlite3"]
        assert index.unique("id-5") == "id-5#2"
        assert index.unique("id-0") == "id-0#3"
        assert index.unique("new") == "new#2"
    assert spill_directories(spill_root) == []


@pytest.mark.parametrize(
    ("ids", "spills"),
    [
        pytest.param(["a" * 2097151, "b"], False, id="ascii-at-budget"),
        pytest.param(["a" * 2097151, "bc"], True, id="ascii-one-over"),
        pytest.param(["\u00e9" * 1048576], False, id="utf8-at-budget"),
        pytest.param(["\u00e9" * 1048576, "x"], True, id="utf8-one-over"),
        pytest.param(["\U0001f600" * 524288, "x"], True, id="four-byte-chars"),
        pytest.param(["a" * 2097153], True, id="first-id-too-long"),
    ],
)
def test_spill_at_the_byte_budget(spill_root, ids, spills):
    with _PoIdIndex() as index:
        for value in ids:
            assert index.unique(value) == value
        assert bool(spill_directories(spill_root)) is spills
        for value in ids:
            assert index.unique(value) == value + "#2"
    assert spill_directories(spill_root) == []


def test_spool_settings(spill_root):
    with spilled_index() as index:
        connection = index._connection
        assert connection.in_transaction
        pragmas = [
            connection.execute(f"PRAGMA {name}").fetchone()[0]
            for name in ("journal_mode", "synchronous", "temp_store", "cache_size")
        ]
        assert pragmas == ["off", 0, 1, -2048]
        [sql] = connection.execute("SELECT sql FROM sqlite_master").fetchone()
        assert sql == (
            "CREATE TABLE ids (value TEXT PRIMARY KEY, next_suffix INTEGER NOT NULL) WITHOUT ROWID"
        )
        assert connection.execute("SELECT count(*) FROM ids").fetchone() == (4097,)


def test_exit_without_spill_touches_no_file(spill_root):
    with _PoIdIndex() as index:
        index.unique("a")
    assert list(spill_root.iterdir()) == []


def test_exit_never_suppresses_the_error(spill_root):
    with pytest.raises(KeyError), spilled_index():
        raise KeyError("x")
    assert spill_directories(spill_root) == []


def test_dropped_index_releases_its_spill(spill_root):
    index = spilled_index()
    assert spill_directories(spill_root)
    del index
    gc.collect()
    assert spill_directories(spill_root) == []


def test_failed_spill_leaves_nothing_and_keeps_the_registry(spill_root, monkeypatch):
    def refuse(*args, **kwargs):
        raise sqlite3.OperationalError("unable to open database file")

    with _PoIdIndex() as index:
        for number in range(4096):
            index.unique(f"id-{number}")
        with monkeypatch.context() as patch:
            patch.setattr(extraction.sqlite3, "connect", refuse)
            with pytest.raises(sqlite3.OperationalError, match="unable to open"):
                index.unique("new")
        assert spill_directories(spill_root) == []
        assert index._connection is None
        assert index.unique("id-7") == "id-7#2"
        assert index.unique("new") == "new"
        assert len(spill_directories(spill_root)) == 1
    assert spill_directories(spill_root) == []


def test_spill_connection_serves_another_thread(spill_root):
    results = []
    with spilled_index() as index:
        worker = threading.Thread(target=lambda: results.append(index.unique("filler-1")))
        worker.start()
        worker.join()
        assert results == ["filler-1#2"]
        assert index.unique("filler-1") == "filler-1#3"


@pytest.mark.parametrize("spilled", [False, True], ids=["memory", "spilled"])
def test_lost_base_entry(spill_root, spilled):
    with spilled_index() if spilled else _PoIdIndex() as index:
        with pytest.raises(RuntimeError) as info:
            index._next_suffix("never-registered")
        assert str(info.value) == "PO unit ID registry lost its base entry"


# ---- the compiled registry -------------------------------------------------------

needs_registry = pytest.mark.skipif(
    extraction._native_registry() is None, reason="a build without the compiled registry"
)


def registry_index() -> extraction._RegistryIdIndex:
    return extraction._RegistryIdIndex(extraction._native_registry())


def spilled_registry() -> extraction._RegistryIdIndex:
    index = registry_index()
    for number in range(4097):
        index.unique(f"filler-{number}")
    return index


def files_in(directory: Path) -> list[str]:
    """The open files of this process made in ``directory`` (unlinked ones included)."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            target = os.readlink(f"/proc/self/fd/{fd}")
            if target.startswith(f"{directory}/"):
                found.append(target)
    return found


@needs_registry
@pytest.mark.parametrize("spilled", [False, True], ids=["memory", "spilled"])
@pytest.mark.parametrize(
    ("calls", "results"),
    [
        (["a", "a", "a"], ["a", "a#2", "a#3"]),
        (["a", "a#2", "a", "a"], ["a", "a#2", "a#3", "a#4"]),
        (["a", "a", "a#2"], ["a", "a#2", "a#2#2"]),
        (["", ""], ["", "#2"]),
        (["b", "b#3", "b", "b", "b"], ["b", "b#3", "b#2", "b#4", "b#5"]),
    ],
)
def test_registry_numbers_as_the_sqlite_index(spill_root, calls, results, spilled):
    with spilled_registry() if spilled else registry_index() as index:
        assert [index.unique(value) for value in calls] == results


@needs_registry
def test_registry_matches_a_plain_registry_across_its_spill(spill_root):
    calls = [f"k{n % 700}" if n % 3 else f"k{n}" for n in range(9000)] + ["k1#2", "k1", "k3"]
    with registry_index() as index:
        assert [index.unique(value) for value in calls] == plainly_unique(calls)


@needs_registry
@needs_proc_fd
def test_registry_spills_into_its_directory_at_the_4097th_id(spill_root):
    before = open_descriptors()
    with registry_index() as index:
        for number in range(4096):
            index.unique(f"id-{number}")
        assert spill_directories(spill_root) == []
        assert index.unique("id-5") == "id-5#2"
        [directory] = spill_directories(spill_root)
        assert index.unique("id-0") == "id-0#2"
        # The disk tier's files are made there, unlinked at once.
        assert files_in(directory) and list(directory.iterdir()) == []
    assert spill_directories(spill_root) == []
    assert open_descriptors() == before


@needs_registry
@pytest.mark.parametrize(
    ("ids", "spills"),
    [
        pytest.param(["a" * 1048576, "b"], False, id="ascii-below-budget"),
        pytest.param(["a" * 2097140, "b"], True, id="ascii-near-budget"),
        pytest.param(["\u00e9" * 1048576, "x"], True, id="utf8-at-budget"),
    ],
)
def test_registry_spills_before_the_byte_budget(spill_root, ids, spills):
    with registry_index() as index:
        for value in ids:
            assert index.unique(value) == value
        assert bool(spill_directories(spill_root)) is spills
        for value in ids:
            assert index.unique(value) == value + "#2"
    assert spill_directories(spill_root) == []


@needs_registry
@needs_proc_fd
@pytest.mark.parametrize("name", ["temp \u00e9\u4e2d", "temp-\udcff"])
def test_registry_spills_in_any_directory_python_names(tmp_path, monkeypatch, name):
    # A name that is not UTF-8 on disk reaches Python as a surrogate escape.
    root = tmp_path / name
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    with spilled_registry() as index:
        [directory] = spill_directories(root)
        assert index.unique("filler-7") == "filler-7#2"
        assert files_in(directory)
    assert os.listdir(root) == []
