"""XLIFF imports: root check, native whole-file path, identity merge, single-target collapse."""

from __future__ import annotations

import asyncio
from typing import Any

import pytest

from movra.data.structure import BaseStructure, StreamingStructure
from movra.importers import (
    _xliff,
    _xliff_native_syntax,
    import_file,
    import_file_async,
    import_xliff,
    import_xliff_async,
    stream_file,
    stream_xliff,
)
from movra.parsers.interchange import NativeInterchangeItems
from movra.parsers.xliff.extraction import XliffExtractor
from movra.types.content import TagSyntax
from tests.importers._files import trans_unit, write_tmx, xliff_text

PO_HEADER = (
    '<header><prop-group><prop prop-type="x-po-metadata-json">{"Language": "de"}</prop>'
    "</prop-group></header>"
)
PLURAL_BODY = (
    trans_unit("po-1[0]", "file", "Datei")
    + trans_unit("po-1[1]", "files", "Dateien")
    + trans_unit("plain", "Hello", "Hallo")
)


async def drain(bridge: Any) -> list[Any]:
    return [item async for item in bridge]


def write(tmp_path, name: str, text: str) -> str:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


@pytest.fixture
def one_target(tmp_path) -> str:
    body = trans_unit("u1", "One", "Eins") + trans_unit("u2", "Two %s", "Zwei %s")
    return write(tmp_path, "one.xlf", xliff_text(("a.txt", "de", body)))


@pytest.fixture
def two_targets(tmp_path) -> str:
    return write(
        tmp_path,
        "two.xlf",
        xliff_text(
            ("a.txt", "de", trans_unit("u1", "One", "Eins") + trans_unit("u2", "Two", "Zwei")),
            ("a.txt", "fr", trans_unit("u1", "One", "Un") + trans_unit("u3", "Three", "Trois")),
        ),
    )


@pytest.fixture
def plural_ids(tmp_path) -> str:
    return write(tmp_path, "ids.xlf", xliff_text(("a.po", "de", PLURAL_BODY)))


@pytest.fixture
def po_header_only(tmp_path) -> str:
    text = xliff_text(("a.po", "de", trans_unit("plain", "Hello", "Hallo")))
    return write(tmp_path, "header.xlf", text.replace("<body>", PO_HEADER + "<body>"))


ENTRIES = {
    "import_xliff": lambda p: import_xliff(p),
    "import_xliff-native": lambda p: import_xliff(p, progress=False),
    "stream_xliff": lambda p: stream_xliff(p),
    "import_xliff_async": lambda p: import_xliff_async(p),
}


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_wrong_root_fails_every_entry_at_call_time(tmp_path, entry) -> None:
    path = write_tmx(tmp_path / "m.xlf", "")
    with pytest.raises(ValueError) as info:
        ENTRIES[entry](path)
    assert str(info.value) == f"Expected XLIFF XML root in {path!r}, found 'tmx'"


@pytest.mark.parametrize(
    ("extensions", "syntax"),
    [
        ({}, TagSyntax.XLIFF_12),
        ({"xliff_version": "1.2"}, TagSyntax.XLIFF_12),
        ({"xliff_version": "2.0"}, TagSyntax.XLIFF_20),
        ({"xliff_version": "2"}, TagSyntax.XLIFF_20),
        ({"xliff_version": "2.1"}, TagSyntax.XLIFF_21),
        ({"xliff_version": "2.15"}, TagSyntax.XLIFF_21),
        ({"xliff_version": ""}, TagSyntax.XLIFF_12),
    ],
)
def test_native_syntax(extensions, syntax) -> None:
    assert _xliff_native_syntax(extensions) is syntax


def test_native_syntax_refuses_a_non_text_version() -> None:
    with pytest.raises(TypeError, match="extension 'xliff_version' must be str, got float"):
        _xliff_native_syntax({"xliff_version": 1.2})


@pytest.fixture
def merges(monkeypatch) -> list[str]:
    """Which of the identity merge and the collapse ran."""
    seen: list[str] = []
    merge = _xliff._merge_xliff_identities
    collapse = _xliff._collapse_single_target

    def recording_merge(data: Any) -> Any:
        seen.append("merge")
        return merge(data)

    def recording_collapse(data: Any, locale: str) -> None:
        seen.append(f"collapse {locale}")
        collapse(data, locale)

    monkeypatch.setattr(_xliff, "_merge_xliff_identities", recording_merge)
    monkeypatch.setattr(_xliff, "_collapse_single_target", recording_collapse)
    return seen


def test_one_target_locale_is_collapsed(one_target, merges, displays) -> None:
    document = import_xliff(one_target)
    assert isinstance(document, BaseStructure) and merges == ["collapse de"]
    assert (document.target_locale, document.target_locales) == ("de", ("de",))
    assert document.data["u1"].target == "Eins" and document.data["u1"].targets == {}
    assert [d.desc for d in displays] == ["Parsing XLIFF"]


def test_two_target_locales_are_merged(two_targets, merges) -> None:
    document = import_xliff(two_targets)
    assert merges == ["merge"]
    assert document.target_locale is None and document.target_locales == ("de", "fr")
    assert list(document.data) == ["u1", "u2", "u3"]
    assert {locale: t.text for locale, t in document.data["u1"].targets.items()} == {
        "de": "Eins",
        "fr": "Un",
    }
    streamed = [unit_id for unit_id, _ in stream_xliff(two_targets).items]
    assert len(streamed) == 4


def test_native_path_only_with_progress_off(one_target, materialize_calls, displays) -> None:
    by_reader = import_xliff(one_target)
    assert materialize_calls == []
    native = import_xliff(one_target, progress=False)
    assert materialize_calls == [(one_target, "xliff", None, None, None, "full")]
    assert len(displays) == 1
    assert native.extensions["xliff_version"] == "1.2"
    assert native.data["u2"].source == by_reader.data["u2"].source != "Two %s"


def test_declined_native_load_takes_the_reader_path(
    two_targets, declining_materialize, displays
) -> None:
    document = import_xliff(two_targets, progress=False)
    assert len(declining_materialize) == 1 and displays == []
    assert document == import_xliff(two_targets)


def test_native_document_kept_without_gettext_data(
    one_target, monkeypatch, materialize_calls
) -> None:
    extracted: list[Any] = []
    real = XliffExtractor.extract

    def recording(self: Any, **kwargs: Any) -> Any:
        extracted.append(self)
        return real(self, **kwargs)

    monkeypatch.setattr(XliffExtractor, "extract", recording)
    import_xliff(one_target, progress=False)
    assert len(materialize_calls) == 1 and extracted == []


@pytest.mark.parametrize("fixture", ["plural_ids", "po_header_only"])
def test_gettext_data_takes_the_reader_path_with_progress_off(request, fixture, displays) -> None:
    path = request.getfixturevalue(fixture)
    assert import_xliff(path, progress=False) == import_xliff(path)
    assert len(displays) == 1


def test_po_header_survives_progress_off(po_header_only) -> None:
    assert import_xliff(po_header_only, progress=False).extensions["po_metadata_json"] == (
        '{"Language": "de"}'
    )


UNIT_SOURCES = {
    "import_xliff": lambda p: import_xliff(p).data,
    "import_xliff-native": lambda p: import_xliff(p, progress=False).data,
    "stream_xliff": lambda p: dict(stream_xliff(p).items),
    "import_xliff_async": lambda p: dict(asyncio.run(drain(import_xliff_async(p)))),
    "import_file": lambda p: import_file(p).data,
    "stream_file": lambda p: dict(stream_file(p).items),
    "import_file_async": lambda p: dict(asyncio.run(drain(import_file_async(p)))),
}


@pytest.mark.parametrize("entry", list(UNIT_SOURCES))
def test_po_style_xliff_keeps_its_plural_groups(plural_ids, entry) -> None:
    units = UNIT_SOURCES[entry](plural_ids)
    first, second = units["po-1[0]"], units["po-1[1]"]
    assert (first.plural.variant, first.plural.extensions) == ("files", {"gettext_index": "0"})
    assert (second.plural.variant, second.plural.extensions) == ("files", {"gettext_index": "1"})
    assert first.extensions["po_msgid_plural"] == "files"
    assert units["plain"].plural is None


def test_stream_has_metadata_before_any_pull(two_targets) -> None:
    document = stream_xliff(two_targets)
    assert isinstance(document, StreamingStructure)
    assert isinstance(document.items, NativeInterchangeItems)
    assert document.source_locale == "en" and document.extensions["xliff_version"] == "1.2"
    extractor = document.items._close_source.__self__
    reader = extractor._native_reader
    assert not reader.closed
    next(document.items)
    document.items.close()
    assert reader.closed


@pytest.mark.parametrize(
    ("include_tags", "tag_syntax", "copy"),
    [
        (True, TagSyntax.NATIVE, True),
        (False, TagSyntax.NATIVE, False),
        (True, TagSyntax.HTML, False),
    ],
)
def test_stream_native_items(one_target, monkeypatch, include_tags, tag_syntax, copy) -> None:
    seen: list[dict[str, Any]] = []
    real = _xliff.attach_native_items

    def recording(document: Any, **kwargs: Any) -> None:
        seen.append(kwargs)
        real(document, **kwargs)

    monkeypatch.setattr(_xliff, "attach_native_items", recording)
    stream_xliff(one_target, include_tags=include_tags, tag_syntax=tag_syntax).items.close()
    (kwargs,) = seen
    assert kwargs["copy_if_same"] is copy
    assert (kwargs["input_format"], kwargs["mode"]) == ("xliff", "full")
    assert (kwargs["source_language"], kwargs["target_language"]) == (None, None)


def test_async_units_as_read(two_targets) -> None:
    bridge = import_xliff_async(two_targets)
    assert [unit_id for unit_id, _ in asyncio.run(drain(bridge))] == [
        unit_id for unit_id, _ in stream_xliff(two_targets).items
    ]


def test_dispatch_same_as_the_entry_point(two_targets) -> None:
    assert import_file(two_targets) == import_xliff(two_targets)


@pytest.mark.parametrize("entry", [import_xliff, stream_xliff, import_xliff_async])
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((b"a.xlf",), {}, "filepath must be str, got bytes"),
        (("a.xlf",), {"include_tags": 1}, "include_tags must be bool, got int"),
        (
            ("a.xlf",),
            {"unsupported_tags": "error"},
            "unsupported_tags must be UnsupportedTagPolicy",
        ),
    ],
)
def test_argument_types(entry, args, kwargs, message) -> None:
    with pytest.raises(TypeError, match=message):
        entry(*args, **kwargs)


def test_progress_type() -> None:
    with pytest.raises(TypeError, match="progress must be bool, got NoneType"):
        import_xliff("a.xlf", progress=None)
