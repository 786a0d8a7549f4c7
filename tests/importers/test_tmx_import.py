"""TMX imports: root check, header rule, native whole-file path, streams, parallel runs."""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import BaseStructure, StreamingStructure
from movra.importers import (
    _peek_xml_root,
    _resolved_target_locale,
    _tmx,
    _validate_xml_root,
    import_tmx,
    import_tmx_async,
    import_tmx_batches_async,
    import_tmx_parallel,
    stream_tmx,
    stream_tmx_parallel,
)
from movra.parsers.interchange import NativeInterchangeItems, try_native_interchange_export
from movra.parsers.tmx import extraction as tmx_extraction
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions
from movra.types.content import TagSyntax
from tests.importers._files import (
    HEADER,
    PO_HEADER,
    PO_UNITS,
    TWO_TARGETS,
    simple_units,
    tmx_text,
    tu,
    write_tmx,
)

ONE_TARGET_HEADER = HEADER.replace('srclang="en"', 'srclang="en" tgtlang="de"')


async def drain(bridge: Any) -> list[Any]:
    return [item async for item in bridge]


def collected(entry: str, path: str) -> dict[str, Any]:
    """The units that one TMX entry point gives for ``path``, as a mapping."""
    if entry == "import_tmx":
        return import_tmx(path).data
    if entry == "import_tmx-native":
        return import_tmx(path, progress=False).data
    if entry == "import_tmx_parallel":
        return import_tmx_parallel(path).data
    if entry == "stream_tmx":
        return dict(stream_tmx(path).items)
    if entry == "stream_tmx_parallel":
        return dict(stream_tmx_parallel(path).items)
    if entry == "import_tmx_async":
        return dict(asyncio.run(drain(import_tmx_async(path))))
    batches = asyncio.run(drain(import_tmx_batches_async(path, batch_size=2)))
    return dict(pair for batch in batches for pair in batch)


ENTRIES = [
    "import_tmx",
    "import_tmx-native",
    "import_tmx_parallel",
    "stream_tmx",
    "stream_tmx_parallel",
    "import_tmx_async",
    "import_tmx_batches_async",
]

CALLS = {
    "import_tmx": lambda p: import_tmx(p),
    "import_tmx-native": lambda p: import_tmx(p, progress=False),
    "import_tmx_parallel": lambda p: import_tmx_parallel(p),
    "stream_tmx": lambda p: stream_tmx(p),
    "stream_tmx_parallel": lambda p: stream_tmx_parallel(p),
    "import_tmx_async": lambda p: import_tmx_async(p),
    "import_tmx_batches_async": lambda p: import_tmx_batches_async(p),
}

LONG_COMMENT = b"<!--" + b"x" * 4100 + b"-->"

ROOTS = [
    pytest.param(b"", "", id="empty"),
    pytest.param(
        b'\xef\xbb\xbf<?xml version="1.0"?><!-- c --><?pi x?><!DOCTYPE tmx><tmx version="1.4">',
        "tmx",
        id="prolog",
    ),
    pytest.param(b"<TMX>", "tmx", id="capitals"),
    pytest.param(b'<t:tmx xmlns:t="urn:x">', "tmx", id="prefix"),
    pytest.param(b"<tmxdata>", "tmxdata", id="longer-name"),
    pytest.param(b'<xliff version="1.2">', "xliff", id="xliff"),
    pytest.param(b"<tmx/>", "tmx", id="self-closed"),
    pytest.param(b"<tmx\n version='1.4'>", "tmx", id="line-feed"),
    pytest.param(b"< tmx>", "", id="space-after-lt"),
    pytest.param(b"</x><tmx>", "", id="closing-tag-first"),
    pytest.param(LONG_COMMENT + b"<tmx>", "", id="past-4096"),
    pytest.param("<tmx>".encode("utf-16"), "tmx", id="utf-16"),
    pytest.param("<?xml version='1.0'?><tmx>".encode("utf-16-be"), "tmx", id="utf-16-no-mark"),
    pytest.param(b"<!-- never closed <tmx>", "", id="open-comment"),
    pytest.param(b"text <", "", id="trailing-lt"),
]


@pytest.mark.parametrize(("head", "root"), ROOTS)
def test_peek_xml_root(head, root) -> None:
    assert _peek_xml_root(head[:4096]) == root


def test_root_name_cut_at_the_peek_limit(tmp_path) -> None:
    path = tmp_path / "cut.tmx"
    path.write_bytes(b"<!--" + b"x" * 4086 + b"--><tmxlong>")
    with pytest.raises(ValueError, match="found 'tm'"):
        _validate_xml_root(str(path), "tmx")


@pytest.mark.parametrize(("head", "root"), [p for p in ROOTS if p.values[1] != "tmx"])
@pytest.mark.parametrize("entry", ENTRIES)
def test_wrong_root_fails_every_entry_at_call_time(tmp_path, entry, head, root) -> None:
    path = tmp_path / "a.xml"
    path.write_bytes(head)
    found = repr(root or "unknown")
    message = f"Expected TMX XML root in {str(path)!r}, found {found}"
    with pytest.raises(ValueError) as info:
        CALLS[entry](str(path))
    assert str(info.value) == message


@pytest.mark.parametrize("entry", ENTRIES)
def test_missing_file_raises_the_io_error(tmp_path, entry) -> None:
    with pytest.raises(FileNotFoundError):
        CALLS[entry](str(tmp_path / "missing.tmx"))


TYPE_ERRORS = [
    pytest.param((Path("x.tmx"),), {}, "filepath must be str, got PosixPath", id="path-object"),
    pytest.param(("x.tmx", 1), {}, "source_language must be str or None, got int", id="source"),
    pytest.param(("x.tmx", None, b"de"), {}, "target_language must be str or None", id="target"),
    pytest.param(("x.tmx",), {"domain": 3}, "domain must be str or None", id="domain"),
    pytest.param(
        ("x.tmx",), {"mode": "full"}, "mode must be TmxParseMode, got str", id="mode-text"
    ),
    pytest.param(
        ("x.tmx",), {"include_tags": 1}, "include_tags must be bool, got int", id="flag-int"
    ),
    pytest.param(
        ("x.tmx",), {"tag_syntax": "html"}, "tag_syntax must be TagSyntax", id="syntax-text"
    ),
    pytest.param(
        ("x.tmx",),
        {"unsupported_tags": "error"},
        "unsupported_tags must be UnsupportedTagPolicy",
        id="policy",
    ),
    pytest.param(
        ("x.tmx",), {"runtime_placeholders": 0}, "runtime_placeholders must be bool", id="runtime"
    ),
    pytest.param(
        ("x.tmx",), {"inline_placeholders": None}, "inline_placeholders must be bool", id="inline"
    ),
    pytest.param(
        (Path("x.tmx"),),
        {"mode": "full", "include_tags": 1},
        "filepath must be str",
        id="first-wins",
    ),
]


@pytest.mark.parametrize(("args", "kwargs", "message"), TYPE_ERRORS)
@pytest.mark.parametrize(
    "entry", [import_tmx, import_tmx_parallel, stream_tmx, stream_tmx_parallel, import_tmx_async]
)
def test_arguments_checked_before_any_work(entry, args, kwargs, message) -> None:
    # x.tmx does not exist: a type error comes before any file is touched.
    with pytest.raises(TypeError, match=message):
        entry(*args, **kwargs)


@pytest.mark.parametrize(
    ("entry", "kwargs", "message"),
    [
        (import_tmx, {"progress": 1}, "progress must be bool, got int"),
        (import_tmx_parallel, {"progress": "yes"}, "progress must be bool, got str"),
        (
            import_tmx_parallel,
            {"options": {"workers": 2}},
            "options must be TmxParallelOptions or None",
        ),
        (stream_tmx_parallel, {"options": 2}, "options must be TmxParallelOptions or None"),
    ],
)
def test_progress_and_options_types(entry, kwargs, message) -> None:
    with pytest.raises(TypeError, match=message):
        entry("x.tmx", **kwargs)


@pytest.mark.parametrize(
    ("target_locale", "target_locales", "native_target", "expected"),
    [
        (None, ("de",), "fr", "de"),
        (None, ("de", "it"), "fr", None),
        ("de", ("de", "it"), "de", None),
        (None, (), "", None),
        (None, (), "fr", "fr"),
        ("", ("de",), "", ""),
        ("pt", (), "fr", "pt"),
    ],
)
def test_resolved_target_locale(target_locale, target_locales, native_target, expected) -> None:
    assert _resolved_target_locale(target_locale, target_locales, native_target) == expected


@pytest.mark.parametrize(
    ("languages", "header_read"),
    [((None, None), True), (("en", ""), True), (("", "de"), True), (("en", "de"), False)],
)
def test_header_rule(tmp_path, languages, header_read) -> None:
    path = write_tmx(tmp_path / "one.tmx", tu("a", "One", ("de", "Eins")), ONE_TARGET_HEADER)
    whole = import_tmx(path, *languages)
    stream = stream_tmx(path, *languages)
    assert (whole.export_origin != "", bool(whole.export_timestamp)) == (header_read, header_read)
    assert ("tool_name" in whole.extensions) is header_read
    assert ("tool_name" in stream.extensions) is header_read
    # Streams never take the origin and time stamp.
    assert (stream.export_origin, stream.export_timestamp) == ("", "")
    assert (whole.source_locale, whole.target_locale) == ("en", "de")
    list(stream.items)


@pytest.fixture
def two_targets(tmp_path) -> str:
    return write_tmx(tmp_path / "two.tmx", TWO_TARGETS)


def test_whole_document_metadata(two_targets) -> None:
    document = import_tmx(two_targets)
    assert isinstance(document, BaseStructure)
    assert (document.source_locale, document.target_locale) == ("en", None)
    assert document.target_locales == ("de", "fr") and document.format_version == "0.1"
    assert document.export_origin == "Tool 1" and document.export_timestamp
    assert list(document.data) == ["a", "b", "c"]


def test_native_path_only_with_progress_off(two_targets, materialize_calls, displays) -> None:
    by_reader = import_tmx(two_targets)
    assert materialize_calls == [] and [d.desc for d in displays] == ["Parsing TMX"]
    native = import_tmx(two_targets, progress=False)
    assert len(materialize_calls) == 1 and len(displays) == 1
    assert materialize_calls[0] == (two_targets, "tmx", None, None, None, "full")
    assert native == by_reader


def test_declined_native_load_takes_the_reader_path_without_display(
    two_targets, declining_materialize, displays
) -> None:
    document = import_tmx(two_targets, "en", None, "d", TmxParseMode.TEXT, progress=False)
    assert declining_materialize == [(two_targets, "tmx", "en", None, "d", "text")]
    assert displays == []
    assert document == import_tmx(two_targets, "en", None, "d", TmxParseMode.TEXT)


@pytest.mark.parametrize("languages", [("", None), (None, ""), ("", "")])
def test_empty_languages_reach_the_native_load_as_none(
    two_targets, materialize_calls, languages
) -> None:
    document = import_tmx(two_targets, *languages, progress=False)
    assert materialize_calls[0][2:4] == (None, None)
    assert document == import_tmx(two_targets, progress=False)
    assert document.data["a"].source == "One" and sorted(document.data["a"].targets) == ["de", "fr"]


def test_native_document_is_projected(tmp_path) -> None:
    path = write_tmx(tmp_path / "p.tmx", tu("a", "Hi %s", ("de", "Hallo %s")))
    raw = import_tmx(path, progress=False, runtime_placeholders=False, inline_placeholders=False)
    projected = import_tmx(path, progress=False)
    assert raw.data["a"].source == "Hi %s"
    assert projected.data["a"].source != "Hi %s"
    assert projected == import_tmx(path)


def test_stream_has_metadata_before_any_pull(tmp_path, monkeypatch) -> None:
    readers: list[Any] = []
    real = tmx_extraction.open_native_reader

    def recording(*args: Any) -> Any:
        reader = real(*args)
        readers.append(reader)
        return reader

    monkeypatch.setattr(tmx_extraction, "open_native_reader", recording)
    path = write_tmx(tmp_path / "one.tmx", simple_units(3, "de"), ONE_TARGET_HEADER)
    document = stream_tmx(path)
    assert isinstance(document, StreamingStructure)
    assert (document.source_locale, document.target_locale, document.target_locales) == (
        "en",
        "de",
        ("de",),
    )
    assert isinstance(document.items, NativeInterchangeItems)
    (reader,) = readers
    assert not reader.closed
    assert [unit_id for unit_id, _ in document.items] == ["u0", "u1", "u2"]
    assert reader.closed
    early = stream_tmx(path)
    next(early.items)
    early.items.close()
    assert readers[-1].closed and len(readers) == 2


def test_stream_units_equal_the_whole_import(two_targets) -> None:
    assert dict(stream_tmx(two_targets).items) == import_tmx(two_targets).data


@pytest.mark.parametrize(
    ("include_tags", "tag_syntax", "mode", "copy"),
    [
        (True, TagSyntax.NATIVE, TmxParseMode.FULL, True),
        (False, TagSyntax.NATIVE, TmxParseMode.FULL, False),
        (True, TagSyntax.HTML, TmxParseMode.FULL, False),
        (True, TagSyntax.NATIVE, TmxParseMode.TEXT, False),
    ],
)
def test_stream_native_items(
    two_targets, monkeypatch, include_tags, tag_syntax, mode, copy
) -> None:
    seen: list[dict[str, Any]] = []
    real = _tmx.attach_native_items

    def recording(document: Any, **kwargs: Any) -> None:
        seen.append(kwargs)
        real(document, **kwargs)

    monkeypatch.setattr(_tmx, "attach_native_items", recording)
    document = stream_tmx(
        two_targets, "", "", None, mode, include_tags=include_tags, tag_syntax=tag_syntax
    )
    (kwargs,) = seen
    assert kwargs["copy_if_same"] is copy and kwargs["mode"] == mode.value
    assert (kwargs["source_path"], kwargs["input_format"]) == (two_targets, "tmx")
    # Empty languages go to the native side as none.
    assert (kwargs["source_language"], kwargs["target_language"]) == (None, None)
    document.items.close()


def test_stream_export_shortcut_keeps_translations_with_empty_target(tmp_path) -> None:
    path = write_tmx(tmp_path / "one.tmx", tu("a", "One", ("de", "Eins")), ONE_TARGET_HEADER)
    document = stream_tmx(path, target_language="")
    target = tmp_path / "out.tmx"
    assert try_native_interchange_export(document, target, "tmx") == 1
    assert "<seg>Eins</seg>" in target.read_text(encoding="utf-8")


PARALLEL_OPTIONS = [
    pytest.param(None, id="default"),
    pytest.param(TmxParallelOptions(workers=1), id="one-worker"),
    pytest.param(TmxParallelOptions(workers=3, batch_units=2), id="three-workers"),
]


@pytest.mark.parametrize("options", PARALLEL_OPTIONS)
@pytest.mark.parametrize(
    ("body", "header"), [(TWO_TARGETS, HEADER), (PO_UNITS, PO_HEADER)], ids=["two-targets", "po"]
)
def test_parallel_import_equals_sequential(tmp_path, options, body, header) -> None:
    path = write_tmx(tmp_path / "p.tmx", body + simple_units(9, "de"), header)
    sequential = import_tmx(path)
    parallel = import_tmx_parallel(path, options=options)
    # The header lists no target: the locales come from the parallel run's own reader.
    assert parallel == sequential
    assert parallel.target_locales == sequential.target_locales != ()
    stream = stream_tmx_parallel(path, options=options)
    assert dict(stream.items) == sequential.data


def test_stream_parallel_keeps_the_header_locales(two_targets) -> None:
    document = stream_tmx_parallel(two_targets)
    assert document.target_locales == () and document.target_locale is None
    assert not isinstance(document.items, NativeInterchangeItems)
    assert [unit_id for unit_id, _ in document.items] == ["a", "b", "c"]


def test_parallel_with_a_requested_target(two_targets) -> None:
    assert import_tmx_parallel(two_targets, "en", "de") == import_tmx(two_targets, "en", "de")


def test_invalid_parallel_options_raise_during_collection(two_targets) -> None:
    with pytest.raises(ValueError, match="batch_units must be at least 1"):
        import_tmx_parallel(two_targets, options=TmxParallelOptions(batch_units=0))


def test_async_import(two_targets) -> None:
    items = asyncio.run(drain(import_tmx_async(two_targets)))
    assert dict(items) == import_tmx(two_targets).data


def test_projection_options_reach_the_reader(tmp_path) -> None:
    path = write_tmx(
        tmp_path / "t.tmx", tu("a", 'A <bpt i="1">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept>')
    )
    plain = import_tmx(path).data["a"].source
    html = import_tmx(path, include_tags=True, tag_syntax=TagSyntax.HTML).data["a"].source
    assert plain != html and "<b>" in html
    native = import_tmx(path, include_tags=True, tag_syntax=TagSyntax.NATIVE).data["a"].source
    assert (
        native == import_tmx(path, include_tags=True, tag_syntax=TagSyntax.TMX_14).data["a"].source
    )


@pytest.mark.parametrize("entry", ENTRIES)
def test_po_style_tmx_keeps_its_plural_groups(tmp_path, entry) -> None:
    path = write_tmx(tmp_path / "po.tmx", PO_UNITS, PO_HEADER)
    units = collected(entry, path)
    first, second = units["po-1[0]"], units["po-1[1]"]
    assert (first.plural.variant, first.plural.extensions) == ("files", {"gettext_index": "0"})
    assert second.plural.extensions == {"gettext_index": "1"}
    assert first.extensions["po_msgid_plural"] == "files"
    assert units["plain"].plural is None


def test_po_header_survives_the_whole_import(tmp_path) -> None:
    path = write_tmx(tmp_path / "po.tmx", PO_UNITS, PO_HEADER)
    for document in (import_tmx(path), import_tmx(path, progress=False), import_tmx_parallel(path)):
        assert document.extensions["po_metadata_json"] == '{"Language": "de"}'


def test_empty_body(tmp_path) -> None:
    path = write_tmx(tmp_path / "e.tmx", "")
    assert import_tmx(path).data == {} == import_tmx(path, progress=False).data
    assert list(stream_tmx(path).items) == []
    assert tmx_text("") in Path(path).read_text(encoding="utf-8")
