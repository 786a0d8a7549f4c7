"""The PO exporter's driver and header: output shapes, clean failure, cancellation, wiring."""

from __future__ import annotations

import asyncio
import json
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import movra.exporters as facade
import movra.parse
import movra.parse.write as parse_write
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.exporters import _po_header, po
from movra.io.filenames import LocaleFilenameError
from movra.messages.plural_rules import gettext_plural_forms
from movra.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_from_header
from tests.export._po_checks import msgfmt_check

LIMIT = 30.0
DRAFT = TranslationStatus.DRAFT


def document(
    units: dict[str, Data] | None = None,
    *,
    target_locale: str | None = "de",
    target_locales: tuple[str, ...] = (),
    extensions: dict[str, Any] | None = None,
    export_origin: str = "",
) -> BaseStructure:
    return BaseStructure(
        source_locale="en",
        target_locale=target_locale,
        data=dict(units or {}),
        target_locales=target_locales,
        export_origin=export_origin,
        extensions=dict(extensions or {}),
    )


def streaming(items: Any, **fields: Any) -> StreamingStructure:
    base = document(**fields)
    return StreamingStructure(
        source_locale=base.source_locale,
        target_locale=base.target_locale,
        items=items,
        target_locales=base.target_locales,
        export_origin=base.export_origin,
        extensions=base.extensions,
    )


def read(path: Path) -> list[PoEntryRecord]:
    return list(iter_po_entries(path))


def header_fields(path: Path) -> list[tuple[str, str]]:
    return list(metadata_from_header(read(path)[0]).items())


def header_unit(text: str, **fields: Any) -> Data:
    extensions = {"xliff_restype": "x-gettext-domain-header", **fields.pop("extensions", {})}
    return Data(source="", target=text, extensions=extensions, **fields)


@pytest.fixture
def spool_root(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A private temporary location, so that spool directories can be counted."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def assert_clean(root: Path, *directories: Path) -> None:
    assert not list(root.glob("movra-po-export-*"))
    for directory in directories:
        if directory.exists():
            assert not list(directory.glob(".*.tmp"))


SIMPLE = {"Hello": Data(source="Hello", target="Hallo", status=TranslationStatus.TRANSLATED)}


# ---------------------------------------------------------------------------
# Output shapes


@pytest.mark.parametrize("name", ["out.po", "file.txt", "noext"])
def test_a_selected_locale_writes_one_file_whatever_the_name(tmp_path, spool_root, name):
    target = tmp_path / "out" / name
    po.export_po(document(SIMPLE, target_locales=("de", "fr")), target)
    entries = read(target)
    assert [(entry.msgid, entry.msgstr) for entry in entries[1:]] == [("Hello", "Hallo")]
    assert ("Language", "de") in header_fields(target)
    msgfmt_check(target)
    assert_clean(spool_root, target.parent)


def test_no_locale_at_all_writes_one_file_without_language(tmp_path):
    target = tmp_path / "out.po"
    po.export_po(document(SIMPLE, target_locale=None), target)
    assert header_fields(target) == [
        ("Content-Type", "text/plain; charset=UTF-8"),
        ("Content-Transfer-Encoding", "8bit"),
        ("X-Movra-Unit-Ids", "msgctxt"),
    ]


def test_directory_mode_writes_one_catalogue_per_locale(tmp_path, spool_root):
    units = {
        "Hello": Data(
            source="Hello",
            targets={
                "de": TargetData(text="Hallo", status=TranslationStatus.TRANSLATED),
                "fr": TargetData(text="Bonjour", status=DRAFT),
            },
        )
    }
    target = tmp_path / "exports" / "out"
    target.mkdir(parents=True)  # an existing directory is reused
    po.export_po(document(units, target_locale=None, target_locales=("de", "fr")), target)
    assert sorted(path.name for path in target.iterdir()) == ["de.po", "fr.po"]
    for locale, text, flags in (("de", "Hallo", []), ("fr", "Bonjour", ["fuzzy"])):
        path = target / f"{locale}.po"
        header, entry = read(path)
        assert metadata_from_header(header)["Language"] == locale
        assert (entry.msgstr, entry.flags) == (text, flags)
        msgfmt_check(path)
    assert_clean(spool_root, target)


def test_a_leading_dot_alone_is_no_suffix(tmp_path):
    target = tmp_path / ".cache"
    po.export_po(document(SIMPLE, target_locale=None, target_locales=("de", "fr")), target)
    assert sorted(path.name for path in target.iterdir()) == ["de.po", "fr.po"]


@pytest.mark.parametrize("name", ["out.po", "out.txt", "a.b"])
def test_several_locales_and_a_file_name_fail_before_anything_exists(tmp_path, spool_root, name):
    target = tmp_path / "sub" / name
    with pytest.raises(ValueError) as info:
        po.export_po(document(SIMPLE, target_locale=None, target_locales=("de", "fr")), target)
    assert str(info.value) == (
        "PO export needs a selected target locale for a single .po path: "
        f"{str(target)!r} (target locales 'de', 'fr'); pass target_locale= one of them, "
        "or a path without a suffix for one file per locale"
    )
    assert not (tmp_path / "sub").exists()
    assert_clean(spool_root)


@pytest.mark.parametrize(
    ("locales", "message"),
    [
        pytest.param(
            ("de-DE", "de-de"), "Target locales produce colliding PO output filenames", id="case"
        ),
        pytest.param(
            tuple(f"x{index}" for index in range(257)),
            "PO export supports at most 256 target locales",
            id="257",
        ),
        pytest.param(
            ("de", "a/b"), "Unsafe target locale for PO output filename: 'a/b'", id="slash"
        ),
        pytest.param(("de", "con"), "Unsafe target locale for PO output filename: 'con'", id="con"),
    ],
)
def test_locale_file_names_are_checked_before_the_directory_exists(
    tmp_path, spool_root, locales, message
):
    target = tmp_path / "out"
    with pytest.raises(ValueError) as info:
        po.export_po(document(SIMPLE, target_locale=None, target_locales=locales), target)
    assert str(info.value) == message
    # Raised while the name error is handled: context, not cause.
    assert isinstance(info.value.__context__, LocaleFilenameError)
    assert info.value.__cause__ is None
    assert not target.exists()
    assert_clean(spool_root)


def test_256_locales_are_accepted(tmp_path):
    locales = tuple(f"x{index}" for index in range(256))
    po.export_po(document({}, target_locale=None, target_locales=locales), tmp_path / "out")
    assert len(list((tmp_path / "out").iterdir())) == 256


def test_a_locale_met_only_in_the_units_gets_its_own_catalogue(tmp_path, spool_root):
    # Listed: de. The unit also holds fr, which the split adds after the listed ones.
    units = {
        "Hello": Data(
            source="Hello", targets={"de": TargetData(text="Hallo"), "fr": TargetData(text="Salut")}
        )
    }
    target = tmp_path / "out"
    po.export_po(document(units, target_locale=None, target_locales=("de",)), target)
    assert sorted(path.name for path in target.iterdir()) == ["de.po", "fr.po"]
    assert read(target / "fr.po")[1].msgstr == "Salut"
    assert_clean(spool_root, target)


@pytest.mark.parametrize(
    ("found", "message"),
    [
        ("a/b", "Unsafe target locale for PO output filename: 'a/b'"),
        ("DE", "Target locales produce colliding PO output filenames"),
    ],
)
def test_a_bad_locale_met_in_the_units_fails_before_any_catalogue(
    tmp_path, spool_root, found, message
):
    units = {"Hello": Data(source="Hello", targets={found: TargetData(text="x")})}
    target = tmp_path / "out"
    with pytest.raises(ValueError, match="^" + message.replace("/", ".") + "$"):
        po.export_po(document(units, target_locale=None, target_locales=("de",)), target)
    assert list(target.iterdir()) == []
    assert_clean(spool_root)
    assert not list(spool_root.iterdir())  # the split's own directory is gone too


def test_an_empty_document_holds_exactly_the_header(tmp_path):
    target = tmp_path / "out.po"
    po.export_po(document({}, target_locale=None), target)
    assert target.read_bytes() == (
        b'msgid ""\nmsgstr ""\n'
        b'"Content-Type: text/plain; charset=UTF-8\\n"\n'
        b'"Content-Transfer-Encoding: 8bit\\n"\n'
    )


def test_file_layout_between_entries(tmp_path):
    target = tmp_path / "out.po"
    units = {"a": Data(source="a", target="b"), "c": Data(source="c", target="")}
    po.export_po(document(units, target_locale=None), target)
    text = target.read_text("utf-8")
    assert text.endswith('\n\nmsgid "a"\nmsgstr "b"\n\nmsgid "c"\nmsgstr ""\n')
    assert not text.startswith("\ufeff")


def test_a_header_unit_anywhere_reaches_the_top_and_makes_no_entry(tmp_path):
    units = {
        "a": Data(source="a", target="A"),
        "header": header_unit("Language: pt\nX-Custom: 1\n", status=DRAFT),
        "b": Data(source="b", target="B"),
    }
    target = tmp_path / "out.po"
    po.export_po(document(units), target)
    header, *entries = read(target)
    assert [entry.msgid for entry in entries] == ["a", "b"]
    fields = metadata_from_header(header)
    assert list(fields)[:3] == ["Content-Type", "Content-Transfer-Encoding", "Language"]
    assert (fields["Language"], fields["X-Custom"]) == ("pt", "1")
    assert header.flags == ["fuzzy"]


@pytest.mark.parametrize(
    ("entry_index", "msgid"),
    [(None, "msg"), ("3", "msg")],
)
def test_plural_units_join_their_group(tmp_path, entry_index, msgid):
    extensions = {} if entry_index is None else {"po_entry_index": entry_index}
    units = {
        "msg[0]": Data(
            source="msg",
            target="eins",
            plural=Plural("msgs", category=PluralCategory.ONE),
            extensions=dict(extensions),
        ),
        "msg[1]": Data(
            source="msgs",
            target="viele",
            plural=Plural("msgs", category=PluralCategory.OTHER),
            extensions=dict(extensions),
        ),
    }
    target = tmp_path / "out.po"
    po.export_po(document(units), target)
    _, entry = read(target)
    assert (entry.msgid, entry.msgid_plural, entry.msgstr_plural) == (
        msgid,
        "msgs",
        {0: "eins", 1: "viele"},
    )
    msgfmt_check(target)


def test_group_ids_follow_the_entry_index(tmp_path):
    # Both forms carry "po_entry_index" 3: one group "po-entry-3" whatever their ids.
    units = {
        "x": Data(source="x", plural=Plural("xs"), extensions={"po_entry_index": "3"}),
        "y": Data(source="y", plural=Plural("xs"), extensions={"po_entry_index": "3"}),
    }
    target = tmp_path / "out.po"
    po.export_po(document(units, target_locale=None), target)
    _, entry = read(target)  # one entry
    # Its msgid (the first unit's source) gives the first unit's id back: no marker.
    assert (entry.msgid, entry.comment) == ("x", "")


# ---------------------------------------------------------------------------
# Failures leave nothing behind


class Source:
    """A streamed item source that records whether it was closed."""

    def __init__(self, items: list[Any]) -> None:
        self._items = iter(items)
        self.closed = False

    def __iter__(self) -> Source:
        return self

    def __next__(self) -> Any:
        return next(self._items)

    def close(self) -> None:
        self.closed = True


@pytest.mark.parametrize(
    ("bad", "error", "message"),
    [
        pytest.param(("x",), TypeError, "document item must be", id="not-a-pair"),
        pytest.param(
            ("x", Data(source="x", extensions={"flags": 3})), TypeError, "'flags'", id="flag-type"
        ),
        pytest.param(
            ("x", Data(source="x", extensions={"gettext_index": "two"}, plural=Plural("xs"))),
            ValueError,
            "Invalid gettext plural index: 'two'",
            id="index",
        ),
        pytest.param(
            # The bracket index is read first, even beside an unusable entry index.
            (
                "x[4294967296]",
                Data(source="x", extensions={"po_entry_index": 3}, plural=Plural("xs")),
            ),
            ValueError,
            "must not exceed 4294967295, got 4294967296",
            id="suffix-before-entry-index",
        ),
    ],
)
def test_a_failing_unit_leaves_the_old_file_and_closes_the_source(
    tmp_path, spool_root, bad, error, message
):
    target = tmp_path / "out.po"
    target.write_bytes(b"old")
    source = Source([("a", Data(source="a")), bad])
    with pytest.raises(error, match=message):
        po.export_po(streaming(source), target)
    assert source.closed
    assert target.read_bytes() == b"old"
    assert_clean(spool_root, tmp_path)


def test_an_error_of_the_item_source_is_the_result(tmp_path, spool_root):
    class Broken(Source):
        def __next__(self) -> Any:
            raise RuntimeError("source broke")

    source = Broken([])
    with pytest.raises(RuntimeError, match="source broke"):
        po._export_po(streaming(source), tmp_path / "out.po", None)
    assert source.closed
    assert not (tmp_path / "out.po").exists()
    assert_clean(spool_root, tmp_path)


def test_a_write_stage_failure_removes_the_temporary_file(tmp_path, spool_root):
    # 257 plural indexes fail while the entries are written.
    units = {
        f"x[{index}]": Data(source="x", target=str(index), plural=Plural("xs"))
        for index in range(257)
    }
    target = tmp_path / "out.po"
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match="256-form in-memory rendering limit"):
        po.export_po(document(units, target_locale=None), target)
    assert target.read_bytes() == b"old"
    assert_clean(spool_root, tmp_path)


# ---------------------------------------------------------------------------
# Cancellation


class TemporaryFileFlag:
    """Set once the atomic output's temporary file exists: cancels while entries are written."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory

    def is_set(self) -> bool:
        return bool(list(self.directory.glob(".*.tmp")))


def test_cancelled_while_writing_returns_and_keeps_the_old_file(tmp_path, spool_root):
    target = tmp_path / "out.po"
    target.write_bytes(b"old")
    units = {f"u{index}": Data(source=f"u{index}") for index in range(3)}
    assert po._export_po(document(units), target, TemporaryFileFlag(tmp_path)) is None
    assert target.read_bytes() == b"old"
    assert_clean(spool_root, tmp_path)


def test_entries_stop_between_two_entries(tmp_path):
    flag = threading.Event()
    with po._PoExportSpool(None) as spool:
        for name in ("a", "b"):
            spool.add_singular(name, Data(source=name))
        spool.finish()
        stream = spool.entries(
            None, preserve_gettext_indexes=False, nplurals=None, cancellation=flag
        )
        assert next(stream).msgid == "a"
        flag.set()
        with pytest.raises(po.AsyncExportCancelled):
            next(stream)


class GatedSource(Source):
    """Blocks on its second item until the gate opens."""

    def __init__(self, items: list[Any]) -> None:
        super().__init__(items)
        self.pulled = 0
        self.waiting = threading.Event()
        self.gate = threading.Event()

    def __next__(self) -> Any:
        self.pulled += 1
        if self.pulled == 2:
            self.waiting.set()
            assert self.gate.wait(LIMIT), "the gate was never opened"
        return super().__next__()


@pytest.mark.asyncio
async def test_async_cancellation_while_units_are_spooled(tmp_path, spool_root):
    target = tmp_path / "out.po"
    target.write_bytes(b"old")
    source = GatedSource([(f"u{index}", Data(source=f"u{index}")) for index in range(5)])
    task = asyncio.create_task(po.export_po_async(streaming(source), target))
    assert await asyncio.to_thread(source.waiting.wait, LIMIT)
    task.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    assert not task.done()  # waits for the worker held in the source
    source.gate.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert source.closed
    assert source.pulled == 2  # stopped at the next check
    assert target.read_bytes() == b"old"
    assert_clean(spool_root, tmp_path)


@pytest.mark.asyncio
async def test_async_export_writes_what_the_blocking_one_writes(tmp_path):
    po.export_po(document(SIMPLE), tmp_path / "a.po")
    assert await po.export_po_async(document(SIMPLE), tmp_path / "b.po") is None
    assert (tmp_path / "a.po").read_bytes() == (tmp_path / "b.po").read_bytes()


def test_the_async_worker_prepares_the_document_off_the_loop_thread(tmp_path, monkeypatch):
    threads: list[int] = []
    prepare = po.prepare_export_document

    def recording(*args: Any, **kwargs: Any) -> Any:
        threads.append(threading.get_ident())
        return prepare(*args, **kwargs)

    monkeypatch.setattr(po, "prepare_export_document", recording)
    asyncio.run(po.export_po_async(document(SIMPLE), tmp_path / "out.po"))
    assert threads and threads[0] != threading.get_ident()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((object(), "x.po"), "document must be BaseStructure or StreamingStructure"),
        ((document(), "x.po", "yes"), "resolve_placeholders must be bool"),
    ],
)
def test_argument_types(args, message):
    document_, path, *resolve = args
    kwargs = {"resolve_placeholders": resolve[0]} if resolve else {}
    with pytest.raises(TypeError, match=message):
        po.export_po(document_, path, **kwargs)
    with pytest.raises(TypeError, match=message):
        po.export_po_async(document_, path, **kwargs)


# ---------------------------------------------------------------------------
# Writing in pieces


class Recorder:
    def __init__(self) -> None:
        self.writes: list[bytes] = []

    def write(self, data: bytes) -> None:
        self.writes.append(data)


@pytest.mark.parametrize(
    ("value", "sizes"),
    [
        ("", []),
        ("a" * 65536, [65536]),
        ("a" * 65536 + "\U0001f600", [65536, 4]),  # one character, four bytes
        ("é" * 131073, [131072, 131072, 2]),
    ],
)
def test_write_utf8_writes_65536_characters_at_a_time(value, sizes):
    output = Recorder()
    po._write_utf8(output, value)
    assert [len(chunk) for chunk in output.writes] == sizes
    assert b"".join(output.writes).decode("utf-8") == value


# ---------------------------------------------------------------------------
# Header


@pytest.mark.parametrize(
    ("extensions", "origin", "expected", "preserve"),
    [
        pytest.param(
            {},
            "X",
            [
                ("Content-Type", "text/plain; charset=UTF-8"),
                ("Content-Transfer-Encoding", "8bit"),
                ("Language", "de"),
                ("Plural-Forms", gettext_plural_forms("de")),
                ("X-Generator", "X"),
            ],
            False,
            id="computed",
        ),
        pytest.param(
            {"po_metadata_json": json.dumps({"Project-Id-Version": "1", "Language": "fr"})},
            "X",
            [
                ("Project-Id-Version", "1"),
                ("Language", "de"),
                ("Content-Type", "text/plain; charset=UTF-8"),
            ],
            True,
            id="stored-order-kept-no-generator",
        ),
        pytest.param(
            {"property.x_po_metadata_json": json.dumps({"Plural-Forms": "nplurals=1; plural=0;"})},
            "",
            [
                ("Plural-Forms", "nplurals=1; plural=0;"),
                ("Content-Type", "text/plain; charset=UTF-8"),
                ("Language", "de"),
            ],
            True,
            id="stored-plural-forms-wins",
        ),
        pytest.param(
            {"po_metadata_json": json.dumps({"A": "1", "N": 2, "B": None, "C": "3"})},
            "",
            [
                ("A", "1"),
                ("C", "3"),
                ("Content-Type", "text/plain; charset=UTF-8"),
                ("Language", "de"),
            ],
            True,
            id="non-text-members-skipped",
        ),
    ],
)
def test_header_fields_from_the_document(extensions, origin, expected, preserve):
    state = po._HeaderState.from_document(document(extensions=extensions, export_origin=origin))
    assert list(state.metadata.items()) == expected
    assert state.preserve_gettext_indexes is preserve


@pytest.mark.parametrize(
    "raw",
    ["{", "[1, 2]", '"text"', "[" * 100000 + "]" * 100000, '{"a": ' * 100000 + "1"],
    ids=["truncated", "array", "string", "deep-array", "deep-object"],
)
def test_unusable_stored_metadata_counts_as_none(raw):
    state = po._HeaderState.from_document(
        document(target_locale=None, extensions={"po_metadata_json": raw}, export_origin="X")
    )
    assert list(state.metadata) == ["Content-Type", "Content-Transfer-Encoding", "X-Generator"]


def test_header_blocks_come_from_the_first_present_key():
    state = po._HeaderState.from_document(
        document(
            extensions={
                "po_header_translator_comments": "",
                "property.x_po_header_translator_comments": "ignored",
                "property.x_po_header_extracted_comments": "ex",
                "po_header_flags": "fuzzy",
                "po_header_previous": 'msgid "old"',
            }
        )
    )
    assert (state.translator_comments, state.extracted_comments) == ("", "ex")
    assert (state.flags, state.previous) == ("fuzzy", 'msgid "old"')


def test_merging_header_units():
    state = po._HeaderState.from_document(
        document(extensions={"po_metadata_json": json.dumps({"Language": "fr", "Keep": "k"})})
    )
    state.merge_gettext_header(
        header_unit(
            "Language: pt\nno colon here\nA: b: c\n X-Custom :  1 \n",
            status=DRAFT,
            comments=[
                Comment("by hand", extensions={"po_comment_kind": "translator"}),
                Comment("tool"),
            ],
            extensions={"flags": "c-format", "po_previous": 'msgid "p"'},
        ),
        "de",
    )
    assert state.metadata["Language"] == "pt"
    assert list(state.metadata)[:2] == ["Language", "Keep"]
    assert list(state.metadata)[-2:] == ["A", "X-Custom"]
    assert (state.metadata["A"], state.metadata["X-Custom"]) == ("b: c", "1")
    assert (state.translator_comments, state.extracted_comments) == ("by hand", "tool")
    assert state.flags == "fuzzy\nc-format"
    assert state.previous == 'msgid "p"'
    # A stored header keeps the indexes read, with or without Plural-Forms.
    assert state.preserve_gettext_indexes is True
    computed = po._HeaderState.from_document(document())
    assert computed.preserve_gettext_indexes is False
    computed.merge_gettext_header(header_unit("Plural-Forms: nplurals=1; plural=0;"), "de")
    assert computed.preserve_gettext_indexes is True


def test_a_header_unit_without_translation_is_read_from_its_source():
    state = po._HeaderState.from_document(document())
    unit = header_unit("")
    unit.source = "X-From-Source: yes"
    state.merge_gettext_header(unit, "de")
    assert state.metadata["X-From-Source"] == "yes"


@pytest.mark.parametrize(
    ("block", "flags"),
    [
        ("", []),
        ("fuzzy\n\n  c-format  ", ["fuzzy", "c-format"]),
        ("fuzzy, c-format\nfuzzy", ["fuzzy, c-format", "fuzzy"]),
    ],
)
def test_header_flag_blocks(block, flags):
    assert _po_header._header_flags(block) == flags


@pytest.mark.parametrize(
    ("value", "count"),
    [
        (None, None),
        ("", None),
        ("nplurals=2; plural=(n != 1);", 2),
        ("plural=(n != 1); nplurals = 2;", 2),
        ("nplurals=two; plural=0;", None),
        ("nplurals=3x; plural=0;", None),
        ("nplurals=" + "9" * 5000 + ";", 10**19),
    ],
)
def test_gettext_nplurals(value, count):
    assert po._gettext_nplurals(value) == count


def test_rendered_header_with_comments_flags_and_previous(tmp_path):
    extensions = {
        "po_metadata_json": json.dumps({"Project-Id-Version": "demo"}),
        "po_header_translator_comments": "Title\n\nTranslators:",
        "po_header_extracted_comments": "tool",
        "po_header_flags": "fuzzy",
        "po_header_previous": 'msgid "old"',
    }
    target = tmp_path / "out.po"
    po.export_po(document(extensions=extensions), target)
    assert target.read_text("utf-8").startswith(
        '# Title\n# \n# Translators:\n#. tool\n#, fuzzy\n#| msgid "old"\nmsgid ""\nmsgstr ""\n'
        '"Project-Id-Version: demo\\n"\n'
    )
    msgfmt_check(target)


# ---- header limits and line breaks ---------------------------------------------------


def test_stored_metadata_over_the_byte_limit_fails_before_any_spool(tmp_path, spool_root):
    raw = '{"a": "' + "x" * (16777216 - 9) + '"}'
    assert len(_po_header._metadata_from_extensions({"po_metadata_json": raw})["a"]) == 16777207
    raw = raw.replace("xx", "xxx", 1)
    with pytest.raises(ValueError, match="^PO metadata exceeds the 16777216-byte limit$"):
        po.export_po(document(extensions={"po_metadata_json": raw}), tmp_path / "out.po")
    assert not list(spool_root.iterdir())


@pytest.mark.parametrize(
    ("members", "fails"),
    [
        ({f"F{index}": "v" for index in range(4097)}, True),
        # 4096 fields pass the copy; the added fields raise the count.
        ({f"F{index}": "v" for index in range(4096)}, True),
        ({"Content-Type": "x", **{f"F{index}": "v" for index in range(4093)}}, False),
    ],
    ids=["4097", "4096-plus-added", "fits"],
)
def test_stored_metadata_field_limit(members, fails):
    extensions = {"po_metadata_json": json.dumps(members)}
    if fails:
        with pytest.raises(ValueError, match="^PO metadata exceeds the 4096-field limit$"):
            po._HeaderState.from_document(document(target_locale=None, extensions=extensions))
    else:
        po._HeaderState.from_document(document(target_locale=None, extensions=extensions))


def test_a_header_unit_over_the_field_limit_fails_in_the_unit_loop(tmp_path, spool_root):
    text = "".join(f"K{index}: v\n" for index in range(4097))
    target = tmp_path / "out.po"
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match="^PO metadata exceeds the 4096-field limit$"):
        po.export_po(document({"h": header_unit(text)}), target)
    assert target.read_bytes() == b"old"
    assert_clean(spool_root, tmp_path)


def test_header_flags_over_the_limit_fail_after_the_units_are_spooled(tmp_path, spool_root):
    flags = "\n".join(f"f{index}" for index in range(65537))
    target = tmp_path / "out.po"
    target.write_bytes(b"old")
    seen: list[str] = []

    def items() -> Iterator[tuple[str, Data]]:
        for name in ("a", "b"):
            seen.append(name)
            yield name, Data(source=name)

    with pytest.raises(ValueError, match="^PO header exceeds the 65536-flag limit$"):
        po.export_po(streaming(items(), extensions={"po_header_flags": flags}), target)
    assert seen == ["a", "b"]
    assert target.read_bytes() == b"old"
    assert_clean(spool_root, tmp_path)


@pytest.mark.parametrize(
    ("metadata", "message"),
    [
        (
            {"X-Note": "a\nPlural-Forms: nplurals=9; plural=0;"},
            "PO header field value must not contain a line break: "
            "'a\\nPlural-Forms: nplurals=9; plural=0;'",
        ),
        ({"X\nY": "1"}, "PO header field name must not contain a line break: 'X\\nY'"),
    ],
)
def test_header_fields_with_line_breaks_are_refused_before_writing(
    tmp_path, spool_root, metadata, message
):
    target = tmp_path / "out.po"
    with pytest.raises(ValueError) as info:
        po.export_po(document(extensions={"po_metadata_json": json.dumps(metadata)}), target)
    assert str(info.value) == message
    assert not target.exists()
    assert_clean(spool_root, tmp_path)


def test_a_header_value_with_a_carriage_return_is_written_escaped(tmp_path):
    # A carriage return in an escaped header text adds no line: it reads back in its value.
    target = tmp_path / "out.po"
    po.export_po(document({"h": header_unit("X-A: 1\rmsgid\n")}), target)
    assert b"\r" not in target.read_bytes()
    back = movra.parse.po(str(target), "en", progress=False)
    assert json.loads(back.extensions["po_metadata_json"])["X-A"] == "1\rmsgid"


# ---------------------------------------------------------------------------
# Wiring: every public road reaches this writer


def test_every_public_write_road_writes_the_same_catalogue(tmp_path):
    doc = document(SIMPLE)
    po.export_po(doc, tmp_path / "ref.po")
    parse_write.po(doc, tmp_path / "parse.po")
    facade.write.po(doc, tmp_path / "facade-write.po")
    facade.export_po(doc, tmp_path / "facade.po")
    doc.export.po(tmp_path / "proxy.po")
    asyncio.run(parse_write.async_.po(doc, tmp_path / "parse-async.po"))
    asyncio.run(facade.async_.po(doc, tmp_path / "facade-async.po"))
    asyncio.run(facade.export_po_async(doc, tmp_path / "facade-export-async.po"))
    reference = (tmp_path / "ref.po").read_bytes()
    for path in tmp_path.glob("*.po"):
        assert path.read_bytes() == reference, path.name
