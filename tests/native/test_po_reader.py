"""PoReader and materialize_po: arguments, states, batches, locales and modes, locking."""

from __future__ import annotations

import errno
import os
import pathlib
import threading
import time
from pathlib import Path

import pytest

from movra._movra_native import PoReader, materialize_po
from movra.data.structure import BaseStructure
from tests.native._po import HEADER, read_units, write


def entries(n: int, start: int = 0) -> str:
    return "".join(f'msgid "m{i}"\nmsgstr "t{i}"\n\n' for i in range(start, start + n))


# ---- arguments ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "parameter"),
    [
        pytest.param({"path": pathlib.Path("a.po")}, "path", id="path-like"),
        pytest.param({"path": b"a.po"}, "path", id="path-bytes"),
        pytest.param({"source_locale": 1}, "source_locale", id="source-locale"),
        pytest.param({"target_locale": b"de"}, "target_locale", id="target-locale"),
        pytest.param({"mode": None}, "mode", id="mode-none"),
    ],
)
@pytest.mark.parametrize("call", [PoReader, materialize_po], ids=["class", "materialize"])
def test_argument_type_errors_name_the_argument(
    tmp_path: Path, call: object, kwargs: dict, parameter: str
) -> None:
    arguments = {"path": write(tmp_path, HEADER), **kwargs}
    with pytest.raises(TypeError) as info:
        call(**arguments)  # type: ignore[operator]
    assert f"while processing '{parameter}'" in info.value.__notes__


@pytest.mark.parametrize("call", [PoReader, materialize_po], ids=["class", "materialize"])
def test_mode_is_checked_before_the_file(call: object) -> None:
    with pytest.raises(ValueError) as info:
        call("/no/such/file.po", mode="Gettext")  # type: ignore[operator]
    assert str(info.value) == (
        "PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got \"Gettext\""
    )


@pytest.mark.parametrize("call", [PoReader, materialize_po], ids=["class", "materialize"])
def test_missing_file_is_file_not_found(tmp_path: Path, call: object) -> None:
    missing = str(tmp_path / "missing.po")
    with pytest.raises(FileNotFoundError) as info:
        call(missing)  # type: ignore[operator]
    assert info.value.errno == errno.ENOENT
    assert info.value.strerror == os.strerror(errno.ENOENT)
    assert info.value.filename == missing


def test_nul_in_the_path(tmp_path: Path) -> None:
    with pytest.raises(OSError) as info:
        PoReader(str(tmp_path) + "/a\0b.po")
    assert type(info.value) is OSError
    assert str(info.value) == "file name contained an unexpected NUL byte"


def test_arguments_by_keyword_match_positional(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + entries(2))
    by_position = PoReader(path, "en", "fr", "source")
    by_keyword = PoReader(mode="source", target_locale="fr", source_locale="en", path=path)
    assert by_position.read_batch() == by_keyword.read_batch()
    assert by_position.extensions == by_keyword.extensions
    with pytest.raises(TypeError):
        PoReader()


@pytest.mark.parametrize(
    ("size", "error"),
    [
        pytest.param(0, ValueError, id="zero"),
        pytest.param(16385, ValueError, id="above-limit"),
        pytest.param(-1, OverflowError, id="negative"),
        pytest.param("10", TypeError, id="string"),
    ],
)
def test_refused_batch_sizes(tmp_path: Path, size: object, error: type[Exception]) -> None:
    reader = PoReader(write(tmp_path, HEADER + entries(3)))
    with pytest.raises(error) as info:
        reader.read_batch(size)
    if error is ValueError:
        assert str(info.value) == "batch_size must be between 1 and 16384"
    assert len(reader.read_batch()) == 3  # a refused call reads nothing


@pytest.mark.parametrize(("size", "first"), [(None, 256), (1, 1), (16384, 16384), (300, 300)])
def test_batch_sizes(tmp_path: Path, size: int | None, first: int) -> None:
    reader = PoReader(write(tmp_path, HEADER + entries(16400)))
    batch = reader.read_batch() if size is None else reader.read_batch(batch_size=size)
    assert len(batch) == first
    assert [key for key, _ in batch[:2]] == ["m0", "m1"][:first]


# ---- states ---------------------------------------------------------------------


def test_four_records_then_the_kept_error(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + entries(4) + 'msgid "bad" x\n')
    reader = PoReader(path)
    assert [key for key, _ in reader.read_batch()] == ["m0", "m1", "m2", "m3"]
    assert reader.closed
    with pytest.raises(ValueError) as info:
        reader.read_batch()
    assert str(info.value) == f'{path}:17: invalid PO string literal: "\\"bad\\" x"'
    with pytest.raises(RuntimeError, match="^native PO reader is closed$"):
        reader.read_batch()
    # The metadata outlives the stream.
    assert reader.target_locale == "de"


def test_error_in_the_first_entry_of_a_batch_is_raised_at_once(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + entries(2) + "bogus\n")
    reader = PoReader(path)
    assert len(reader.read_batch(2)) == 2
    assert not reader.closed
    with pytest.raises(ValueError, match=r":11: unsupported PO syntax: \"bogus\"$"):
        reader.read_batch()
    assert reader.closed
    with pytest.raises(RuntimeError, match="^native PO reader is closed$"):
        reader.read_batch()


@pytest.mark.parametrize("call", [PoReader, materialize_po], ids=["class", "materialize"])
def test_header_failure_at_construction(tmp_path: Path, call: object) -> None:
    path = write(tmp_path, 'msgid ""\nmsgstr "\\x"\n\n' + entries(1))
    with pytest.raises(ValueError) as info:
        call(path)  # type: ignore[operator]
    assert str(info.value) == f"{path}:2: PO hexadecimal escape has no digits"


def test_header_ending_the_file_is_exhausted_at_construction(tmp_path: Path) -> None:
    reader = PoReader(write(tmp_path, HEADER.rstrip("\n") + "\n"))
    assert reader.closed
    assert reader.read_batch() == [] and reader.read_batch() == []
    assert reader.target_locale == "de"
    assert reader.close() is None
    with pytest.raises(RuntimeError, match="^native PO reader is closed$"):
        reader.read_batch()


def test_header_with_a_trailing_blank_line_is_read_to_the_end(tmp_path: Path) -> None:
    # After the blank line, the header's msgstr could still go on: reading on to see
    # that it does not meets the end of the file.
    reader = PoReader(write(tmp_path, HEADER))
    assert reader.closed
    assert reader.read_batch() == []
    assert reader.read_batch() == []


def test_header_with_a_line_after_its_blank_line_stays_open(tmp_path: Path) -> None:
    reader = PoReader(write(tmp_path, HEADER + "# c\n"))
    assert not reader.closed
    assert reader.read_batch() == []
    assert reader.closed


def test_close_is_repeatable_and_ends_the_reader(tmp_path: Path) -> None:
    reader = PoReader(write(tmp_path, HEADER + entries(3)))
    assert len(reader.read_batch(1)) == 1
    assert reader.close() is None and reader.close() is None
    assert reader.closed
    assert reader.extensions["input_format"] == "po"
    with pytest.raises(RuntimeError, match="^native PO reader is closed$"):
        reader.read_batch()


def test_properties_are_new_objects(tmp_path: Path) -> None:
    reader = PoReader(write(tmp_path, HEADER + entries(1)))
    assert reader.target_locales == ["de"] and reader.target_locales is not reader.target_locales
    reader.extensions["input_format"] = "x"
    assert reader.extensions["input_format"] == "po"


def test_plural_entry_over_batches_of_one(tmp_path: Path) -> None:
    body = (
        'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\nmsgstr[2] "z"\n\n' + entries(1)
    )
    reader = PoReader(write(tmp_path, HEADER + body))
    batches = [reader.read_batch(1) for _ in range(5)]
    assert [[key for key, _ in batch] for batch in batches] == [
        ["a"],
        ["a[1]"],
        ["a[2]"],
        ["m0"],
        [],
    ]
    assert [data.plural.extensions for batch in batches[:3] for _, data in batch] == [
        {"gettext_index": "0"},
        {"gettext_index": "1"},
        {"gettext_index": "2"},
    ]


# ---- locales and modes ----------------------------------------------------------

LANGUAGE_HEADER = 'msgid ""\nmsgstr ""\n"Language: de_AT\\n"\n"Language: fr\\n"\n\n'
DE_AT = ("de_AT", "de", ["de_AT"], ["de"])
NO_TARGET = (None, None, [], [])


@pytest.mark.parametrize(
    ("name", "arguments", "source", "target", "mode"),
    [
        pytest.param("a.po", {}, ("", None), DE_AT, "gettext", id="gettext-from-header"),
        pytest.param(
            "a.po",
            {"target_locale": ""},
            ("", None),
            ("", "", [""], [""]),
            "gettext",
            id="gettext-empty-target",
        ),
        pytest.param(
            "a.po",
            {"source_locale": "en_US", "target_locale": "pt-BR"},
            ("en_US", "en"),
            ("pt-BR", "pt", ["pt-BR"], ["pt"]),
            "gettext",
            id="gettext-given",
        ),
        pytest.param(
            "a.po",
            {"mode": "msgid_as_source"},
            ("", None),
            DE_AT,
            "gettext",
            id="alias-msgid-as-source",
        ),
        pytest.param("A.POT", {}, ("", None), NO_TARGET, "source", id="pot-in-capitals"),
        pytest.param(
            "a.pOt",
            {"target_locale": "fr"},
            ("", None),
            NO_TARGET,
            "source",
            id="pot-ignores-the-target",
        ),
        pytest.param(".pot", {}, ("", None), DE_AT, "gettext", id="dot-pot-alone"),
        pytest.param("a.pot.po", {}, ("", None), DE_AT, "gettext", id="pot-not-last"),
        pytest.param(
            "a.po",
            {"mode": "source", "source_locale": "en"},
            ("en", "en"),
            NO_TARGET,
            "source",
            id="source",
        ),
        pytest.param(
            "a.po",
            {"mode": "target_as_source"},
            ("de_AT", "de"),
            NO_TARGET,
            "target_as_source",
            id="target-as-source-from-header",
        ),
        pytest.param(
            "a.po",
            {"mode": "msgid_as_id", "source_locale": ""},
            ("", None),
            NO_TARGET,
            "target_as_source",
            id="target-as-source-empty-source",
        ),
        pytest.param(
            "a.po",
            {"mode": "target_as_source", "target_locale": "fr"},
            ("de_AT", "de"),
            NO_TARGET,
            "target_as_source",
            id="target-as-source-ignores-the-target",
        ),
    ],
)
def test_locales_and_modes(
    tmp_path: Path, name: str, arguments: dict, source: tuple, target: tuple, mode: str
) -> None:
    reader = PoReader(write(tmp_path, LANGUAGE_HEADER + entries(1), name), **arguments)
    assert (reader.source_locale, reader.source_language) == source
    assert (
        reader.target_locale,
        reader.target_language,
        reader.target_locales,
        reader.target_languages,
    ) == target
    assert reader.extensions["po_import_mode"] == mode
    # The first Language field gives the locale; the metadata keeps the last value.
    assert reader.extensions["po_metadata_json"] == '{"Language":"fr"}'


def test_header_fields_and_comments_reach_the_extensions(tmp_path: Path) -> None:
    header = (
        '# first\n# second\n#. extracted\n#, fuzzy, c-format\n#| msgid "x"\n'
        'msgid ""\nmsgstr ""\n"X-Generator: gen 1\\n"\n"no colon\\n"\n" : empty key \\r\\n"'
        '\n"X-Generator: gen 2"\n\n'
    )
    reader = PoReader(write(tmp_path, header + entries(1)))
    assert reader.export_origin == "gen 1"
    assert reader.export_timestamp == ""
    assert reader.extensions == {
        "input_format": "po",
        "po_import_mode": "gettext",
        "po_metadata_json": '{"X-Generator":"gen 2","":"empty key"}',
        "po_header_translator_comments": "first\nsecond",
        "po_header_extracted_comments": "extracted",
        "po_header_flags": "fuzzy\nc-format",
        "po_header_previous": 'msgid "x"',
    }


@pytest.mark.parametrize(
    "content",
    [pytest.param("", id="empty"), pytest.param("# only a comment\n", id="comment")],
)
def test_materialize_without_header_or_entries(tmp_path: Path, content: str) -> None:
    document = materialize_po(write(tmp_path, content))
    assert type(document) is BaseStructure
    assert document.data == {}
    assert document.source_locale == ""
    assert document.target_locale is None and document.target_locales == ()
    assert document.format_version == "0.1"
    assert document.extensions == {"input_format": "po", "po_import_mode": "gettext"}


def test_materialize_matches_the_reader(tmp_path: Path) -> None:
    body = entries(600) + 'msgid "m1"\nmsgid_plural "p"\nmsgstr[0] "x"\nmsgstr[1] "y"\n'
    path = write(tmp_path, HEADER + body)
    document = materialize_po(path, "en", mode="gettext")
    units = read_units(path, "en")
    assert list(document.data.items()) == units
    assert list(document.data)[-2:] == ["m1#2", "m1#2[1]"]
    reader = PoReader(path, "en")
    assert (document.source_locale, document.target_locale, document.source_language) == (
        reader.source_locale,
        reader.target_locale,
        reader.source_language,
    )
    assert document.target_locales == tuple(reader.target_locales)
    assert document.extensions == reader.extensions


def test_a_later_failure_fails_the_whole_load(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + entries(300) + "bogus\n")
    with pytest.raises(ValueError, match=r":905: unsupported PO syntax: \"bogus\"$"):
        materialize_po(path)


# ---- the interpreter lock and the borrow flag -----------------------------------------


def test_borrow_conflicts_and_progress_while_a_batch_reads(tmp_path: Path) -> None:
    # The batch waits on a pipe with the lock released: this thread keeps running,
    # and its calls on the same reader are refused without disturbing the batch.
    fifo = tmp_path / "pipe.po"
    os.mkfifo(fifo)
    pipe: list = []

    def feed_header() -> None:
        writer = open(fifo, "w")  # noqa: SIM115 - closed at the end of the test
        # The header ends at the first line after it that does not continue its msgstr.
        writer.write(HEADER + "# next\n")
        writer.flush()
        pipe.append(writer)

    feeder = threading.Thread(target=feed_header)
    feeder.start()
    reader = PoReader(str(fifo))
    feeder.join()
    result: list = []
    batch_thread = threading.Thread(target=lambda: result.append(reader.read_batch(16)))
    batch_thread.start()
    seen: list[str] = []
    deadline = time.monotonic() + 10
    while not seen and time.monotonic() < deadline:
        try:
            _ = reader.closed
        except RuntimeError as exc:
            seen.append(str(exc))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        reader.close()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        reader.read_batch()
    assert seen == ["Already mutably borrowed"]
    # Still inside the batch: this thread goes on working meanwhile.
    assert sum(range(100000)) == 4999950000
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        _ = reader.extensions
    pipe[0].write(entries(3))
    pipe[0].close()
    batch_thread.join(10)
    assert [key for key, _ in result[0]] == ["m0", "m1", "m2"]
    assert reader.closed


# ---- a reader whose units are all kept ---------------------------------------------


def test_keep_units_is_taken_only_before_the_first_batch(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + entries(3))
    fresh = PoReader(path)
    assert fresh.keep_units() is True
    assert fresh.keep_units() is True  # nothing registered yet
    assert [key for key, _ in fresh.read_batch(10)] == ["m0", "m1", "m2"]
    started = PoReader(path)
    started.read_batch(1)
    assert started.keep_units() is False
    started.close()
    assert started.keep_units() is False
    with pytest.raises(TypeError):
        PoReader(path).keep_units(True)


def test_a_reader_keeping_its_units_reads_as_another_past_the_registry_budget(
    tmp_path: Path,
) -> None:
    # Repeats far apart past the registry's in-memory budget, read in batches.
    body = "".join(
        f'msgid "m{i % 9000}"\nmsgstr ""\n\n'
        + (f'msgctxt "c"\nmsgid "m{i % 5}"\nmsgstr ""\n\n' if i % 17 == 0 else "")
        for i in range(20000)
    )
    path = write(tmp_path, HEADER + body)
    kept = PoReader(path)
    assert kept.keep_units()
    units = []
    while batch := kept.read_batch(2048):
        units.extend(batch)
    assert units == read_units(path)
    assert len({key for key, _ in units}) == len(units) > 16384


def _kept_reader_units(path: str) -> list:
    reader = PoReader(path)
    assert reader.keep_units()
    units = []
    while batch := reader.read_batch(2048):
        units.extend(batch)
    return units


@pytest.mark.parametrize(
    "whole_read",
    [
        pytest.param(lambda path: list(materialize_po(path).data.items()), id="materialize"),
        pytest.param(_kept_reader_units, id="kept-reader"),
    ],
)
def test_a_read_keeping_its_units_keeps_their_ids_in_memory(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, whole_read
) -> None:
    # Past the registry's in-memory budget a stream spills its ids to temporary files;
    # a read holding every unit holds their ids too, and needs none.
    body = "".join(f'msgid "m{i % 9000}"\nmsgstr ""\n\n' for i in range(20000))
    path = write(tmp_path, HEADER + body)
    expected = read_units(path)
    assert len({key for key, _ in expected}) == len(expected) > 16384
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    with pytest.raises(OSError):
        read_units(path)  # the stream does spill
    assert whole_read(path) == expected


_SPILLING_FILES = {
    "po": HEADER + "".join(f'msgid "m{i}"\nmsgstr "t{i}"\n\n' for i in range(17000)),
    "xliff": (
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="a" source-language="en" target-language="de" datatype="plaintext">'
        "<body>"
        + "".join(
            f'<trans-unit id="u{i}"><source>m{i}</source><target>t{i}</target></trans-unit>'
            for i in range(17000)
        )
        + "</body></file></xliff>"
    ),
}


@pytest.mark.parametrize("fmt", sorted(_SPILLING_FILES))
def test_a_stream_spilling_its_ids_into_an_unusable_folder_names_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, fmt: str
) -> None:
    import movra

    path = tmp_path / f"big.{fmt}"
    path.write_text(_SPILLING_FILES[fmt], encoding="utf-8")
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    with pytest.raises(FileNotFoundError) as caught:
        for _ in getattr(movra.stream, fmt)(str(path)).items:
            pass
    assert caught.value.filename == str(missing)
    assert caught.value.errno == errno.ENOENT
