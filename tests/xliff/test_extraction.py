"""The XLIFF unit stream: files read by the native Reader, records, metadata and life cycle."""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Any

import pytest

from movra import parse
from movra.data.structure import Comment, Data, TargetData, TranslationStatus
from movra.data.tag_types import TieType
from movra.parsers.xliff import XliffExtractor, extraction
from movra.types.content import TagSyntax
from tests.xliff._files import XLIFF12_NS, XLIFF20_NS, write, xliff12, xliff20

S = TranslationStatus
OFF: dict[str, Any] = {"runtime_placeholders": False, "inline_placeholders": False}
NOTE_KEY = "__movra_native_xliff_unit_note."

UNITS12 = (
    '<trans-unit id="simple"><source>One</source><target state="final">Eins</target></trans-unit>'
    '<trans-unit id="coded"><source>Press <g id="1" ctype="bold">here</g><x id="2"/></source>'
    '<target state="translated">Drück <g id="1" ctype="bold">hier</g><x id="2"/></target>'
    '<note from="po-translator">hint</note></trans-unit>'
    '<trans-unit id="po"><source>File</source><target state="translated">Datei</target>'
    '<context-group><context context-type="x-po-flags">fuzzy</context>'
    '<context context-type="x-po-msgctxt">menu</context></context-group></trans-unit>'
)
UNITS20 = (
    '<unit id="u1"><segment id="s1" state="final"><source>One</source><target>Eins</target>'
    "</segment></unit>"
    '<unit id="u2"><notes><note>First note</note><note>Second note</note></notes>'
    '<segment id="s1" state="Reviewed"><source>Four <pc id="1" type="fmt">big</pc></source>'
    '<target>Vier <pc id="1" type="fmt">groß</pc></target></segment></unit>'
)


def drain(reader: XliffExtractor, **options: Any) -> list[tuple[str, Any]]:
    return list(reader.extract(**{**OFF, **options}))


def record(
    complex_unit: bool = True,
    unit_id: str = "r",
    targets: list[tuple[str, str]] | None = None,
    status: str = "unknown",
    extensions: dict[str, Any] | None = None,
    xml: bytes | None = None,
) -> tuple[Any, ...]:
    return (complex_unit, unit_id, "src", None, targets or [], status, extensions or {}, xml)


def fragment(inner: str, namespace: str = XLIFF12_NS) -> bytes:
    return f'<movra-fragment xmlns="{namespace}">{inner}</movra-fragment>'.encode()


# -- files through the native Reader ---------------------------------------------------


def test_xliff12_simple_and_complex_units(tmp_path: Path) -> None:
    items = dict(drain(XliffExtractor(write(tmp_path, xliff12(UNITS12)))))
    assert list(items) == ["simple", "coded", "po"]

    simple = items["simple"]
    assert simple == Data(
        source="One",
        targets={"de": TargetData(text="Eins", status=S.APPROVED)},
        status=S.APPROVED,
        extensions={
            "resource": "a.po",
            "resource_index": "0",
            "unit_id": "simple",
            "data_type": "po",
        },
    )

    coded = items["coded"]
    assert (coded.source, coded.targets["de"].text) == ("Press here", "Drück hier")
    assert coded.status is S.TRANSLATED
    assert [tie.type for tie in coded.tags.source_tag_map.values()] == [
        TieType.B_OPEN,
        TieType.B_CLOSE,
        TieType.CUSTOM_STANDALONE,
    ]
    assert coded.targets["de"].tags.tag_map == coded.tags.target_tag_map
    assert coded.comments == [Comment(context="hint", extensions={"po_comment_kind": "translator"})]

    po = items["po"]
    # PO flags holding fuzzy make the translation a draft as well as the unit.
    assert (po.status, po.targets["de"].status) == (S.DRAFT, S.DRAFT)
    assert po.extensions == {
        "resource": "a.po",
        "resource_index": "0",
        "unit_id": "po",
        "data_type": "po",
        "flags": "fuzzy",
        "po_msgctxt": "menu",
    }


def test_xliff20_complex_segment_with_native_notes(tmp_path: Path) -> None:
    reader = XliffExtractor(write(tmp_path, xliff20(UNITS20, langs='srcLang="en" trgLang="de-DE"')))
    items = dict(drain(reader))
    assert list(items) == ["u1:s1", "u2:s1"]
    complex_segment = items["u2:s1"]
    assert complex_segment.source == "Four big"
    assert complex_segment.status is S.REVIEWED
    assert complex_segment.targets["de-DE"].text == "Vier groß"
    assert complex_segment.comments == [Comment("First note"), Comment("Second note")]
    # The fragment holds only the segment: the unit id comes from the record.
    assert complex_segment.extensions == {
        "resource": "f1",
        "resource_index": "0",
        "unit_id": "u2",
        "segment_id": "s1",
        "xliff_version": "2.0",
    }
    assert [tie.type for tie in complex_segment.tags.source_tag_map.values()] == [
        TieType.CUSTOM_OPEN,
        TieType.CUSTOM_CLOSE,
    ]
    assert reader.extensions == {"input_format": "xliff", "xliff_version": "2.0"}
    assert reader._native_syntax() is TagSyntax.XLIFF_20


def test_inline_placeholders_turn_codes_into_tokens(tmp_path: Path) -> None:
    reader = XliffExtractor(write(tmp_path, xliff12(UNITS12)))
    coded = dict(reader.extract())["coded"]
    assert coded.source.startswith("Press {MOVRA_P1}here{MOVRA_P2}")
    assert all(
        tie.attributes["movra.placeholder.kind"] == "inline"
        for tie in coded.tags.source_tag_map.values()
    )


def test_metadata_before_and_after_the_stream(tmp_path: Path) -> None:
    text = xliff12(
        '<trans-unit id="a"><source>s</source></trans-unit>',
        file_attrs='original="a" source-language="en" target-language="fr"',
        more_files='<file original="b" source-language="en" target-language="de"><body>'
        '<trans-unit id="b"><source>s</source></trans-unit></body></file>',
    )
    reader = XliffExtractor(write(tmp_path, text))
    assert (reader.version, reader.extensions) == ("1.2", {"input_format": "xliff"})
    items = reader.extract(**OFF)
    assert (reader.source_locale, reader.target_locale, reader.target_locales) == (
        "en",
        "fr",
        ("fr",),
    )
    assert reader.extensions == {"input_format": "xliff", "xliff_version": "1.2"}
    list(items)
    assert (reader.target_locale, reader.target_language) == (None, None)
    assert (reader.target_locales, reader.target_languages) == (("fr", "de"), ("fr", "de"))


def test_two_full_iterations_read_the_file_twice(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    opened: list[str] = []
    real_open = extraction.open_native_reader

    def counting_open(path: str, format_name: str) -> Any:
        opened.append(format_name)
        return real_open(path, format_name)

    monkeypatch.setattr(extraction, "open_native_reader", counting_open)
    reader = XliffExtractor(write(tmp_path, xliff12(UNITS12)))
    first, second = drain(reader), drain(reader)
    assert first == second and len(first) == 3
    assert opened == ["xliff", "xliff"]
    assert reader._native_reader.closed


def test_missing_file_fails_in_extract_and_is_retried(tmp_path: Path) -> None:
    path = tmp_path / "later.xlf"
    reader = XliffExtractor(str(path))
    with pytest.raises(OSError):
        reader.extract()
    assert reader._initialized is False
    path.write_text(xliff12(UNITS12), encoding="utf-8")
    assert len(drain(reader)) == 3


def test_path_must_be_text(tmp_path: Path) -> None:
    with pytest.raises(TypeError, match="filepath must be str, not PosixPath"):
        XliffExtractor(tmp_path / "a.xlf")  # type: ignore[arg-type]


def test_close_at_any_point(tmp_path: Path) -> None:
    reader = XliffExtractor(write(tmp_path, xliff12(UNITS12)))
    reader.close()
    reader.close()

    # Closed after extract, before the first pull: the stream opens a new reader.
    items = reader.extract(**OFF)
    reader.close()
    assert [key for key, _ in items] == ["simple", "coded", "po"]

    # Closing the item stream closes the reader.
    items = reader.extract(**OFF)
    next(items)
    items.close()
    assert reader._native_reader.closed


def test_close_mid_stream(tmp_path: Path) -> None:
    # More units than one native batch, so that the stream needs the closed reader again.
    units = "".join(f'<trans-unit id="u{i}"><source>s</source></trans-unit>' for i in range(300))
    reader = XliffExtractor(write(tmp_path, xliff12(units)))
    items = reader.extract(**OFF)
    assert next(items)[0] == "u0"
    reader.close()
    with pytest.raises(RuntimeError, match="native interchange reader is closed"):
        list(items)
    assert len(drain(reader)) == 300


def test_extract_async_is_lazy(tmp_path: Path) -> None:
    path = tmp_path / "doc.xlf"
    reader = XliffExtractor(str(path))

    async def collect() -> list[tuple[str, Any]]:
        bridge = reader.extract_async(**OFF)
        assert bridge._batch_size == 64
        path.write_text(xliff12(UNITS12), encoding="utf-8")
        async with asyncio.timeout(10):
            return [item async for item in bridge]

    items = asyncio.run(collect())
    assert items == drain(XliffExtractor(str(path)))


def test_extract_async_fails_on_the_first_pull(tmp_path: Path) -> None:
    async def first() -> Any:
        bridge = XliffExtractor(str(tmp_path / "missing.xlf")).extract_async()
        async with asyncio.timeout(10):
            try:
                return await anext(bridge)
            finally:
                await bridge.aclose()

    with pytest.raises(OSError):
        asyncio.run(first())


# -- the native and the Python path agree ----------------------------------------------


@pytest.mark.parametrize(
    "state",
    [
        "final",
        "SIGNED-OFF",
        "translated",
        "needs-review-translation",
        "Needs-Review-L10N",
        "needs-review-adaptation",
        "new",
        "needs-translation",
        "Needs-Translation",
        "needs-l10n",
        " final",
        "",
    ],
)
def test_v1_states_agree_on_both_paths(tmp_path: Path, state: str) -> None:
    target = (
        f'<target state="{state}">t &amp; u</target>' if state else "<target>t &amp; u</target>"
    )
    body = (
        f'<trans-unit id="simple"><source>s &lt; <![CDATA[x]]></source>{target}</trans-unit>'
        f'<trans-unit id="complex" translate="no"><source>s &lt; <![CDATA[x]]></source>{target}</trans-unit>'
    )
    reader = XliffExtractor(write(tmp_path, xliff12(body)))
    (_, simple), (_, complex_) = drain(reader)
    assert simple.status is complex_.status
    assert (simple.source, simple.targets) == (complex_.source, complex_.targets)
    complex_.extensions.pop("translate")
    assert simple.extensions | {"unit_id": ""} == complex_.extensions | {"unit_id": ""}
    # A state the status would not write back is kept where the target is (needs-translation
    # with text is a draft, written back so).
    written = ("final", "translated", "new", "needs-translation")
    kept = {"xliff_state": state} if state and state not in written else {}
    assert simple.targets["de"].extensions == complex_.targets["de"].extensions == kept


@pytest.mark.parametrize("state", ["final", "REVIEWED", "translated", "initial", "other"])
def test_v2_states_agree_on_both_paths(tmp_path: Path, state: str) -> None:
    units = (
        f'<unit id="a"><segment id="s" state="{state}"><source>s</source><target>t</target></segment></unit>'
        f'<unit id="b"><segment id="s" state="{state}" subState="x:y"><source>s</source>'
        "<target>t</target></segment></unit>"
    )
    (_, simple), (_, complex_) = drain(XliffExtractor(write(tmp_path, xliff20(units))))
    assert simple.status is complex_.status
    assert (simple.source, simple.targets) == (complex_.source, complex_.targets)
    assert simple.extensions | {"unit_id": ""} == complex_.extensions | {"unit_id": ""}


# -- native records ------------------------------------------------------------------


def test_simple_record() -> None:
    reader = XliffExtractor("unused.xlf")
    extensions = {f"{NOTE_KEY}2": "two", f"{NOTE_KEY}10": "ten", f"{NOTE_KEY}1": "one", "k": "v"}
    key, data = reader._native_record(
        record(False, "id", [("de", "a"), ("fr", "b"), ("de", "c")], "reviewed", extensions)
    )
    assert key == "id"
    assert data.targets == {
        "de": TargetData(text="c", status=S.REVIEWED),
        "fr": TargetData(text="b", status=S.REVIEWED),
    }
    assert data.comments == [Comment("one"), Comment("two"), Comment("ten")]
    assert data.extensions is extensions and extensions == {"k": "v"}


@pytest.mark.parametrize(
    ("status", "expected"),
    [
        ("translated", S.TRANSLATED),
        ("Translated", S.UNKNOWN),
        ("final", S.UNKNOWN),
        ("", S.UNKNOWN),
    ],
)
def test_native_status(status: str, expected: TranslationStatus) -> None:
    reader = XliffExtractor("unused.xlf")
    assert reader._native_record(record(False, status=status))[1].status is expected


@pytest.mark.parametrize(
    ("version", "source", "syntax"),
    [
        ("1.2", "from-unit", TagSyntax.XLIFF_12),
        ("1.1", "from-unit", TagSyntax.XLIFF_12),
        ("2.0", "from-segment", TagSyntax.XLIFF_20),
        ("2", "from-segment", TagSyntax.XLIFF_20),
        ("2.1", "from-segment", TagSyntax.XLIFF_21),
        ("2.1.1", "from-segment", TagSyntax.XLIFF_21),
        ("3.0", "from-segment", TagSyntax.XLIFF_12),
        ("", "from-segment", TagSyntax.XLIFF_12),
    ],
)
def test_version_chooses_the_unit_element_and_the_dialect(
    version: str, source: str, syntax: TagSyntax
) -> None:
    reader = XliffExtractor("unused.xlf")
    reader.version = version
    xml = fragment(
        '<trans-unit id="t"><source>from-unit</source></trans-unit>'
        '<segment id="s"><source>from-segment</source></segment>'
    )
    key, data = reader._native_record(record(unit_id="kept", xml=xml))
    assert (key, data.source) == ("kept", source)
    assert reader._native_syntax() is syntax


def test_v1_complex_record_ignores_native_notes_and_extensions() -> None:
    reader = XliffExtractor("unused.xlf")
    reader.target_locale = "it"
    extensions = {
        "resource": "r.po",
        "resource_index": "3",
        "data_type": "po",
        "extra": "x",
        f"{NOTE_KEY}0": "native note",
    }
    xml = fragment("<trans-unit><source>s</source><target>t</target></trans-unit>")
    _, data = reader._native_record(record(extensions=extensions, xml=xml))
    assert data.comments == []
    assert data.extensions == {
        "resource": "r.po",
        "resource_index": "3",
        "unit_id": "",
        "data_type": "po",
    }
    assert list(data.targets) == ["it"]


def test_v2_complex_record_appends_notes_and_overlays_extensions() -> None:
    reader = XliffExtractor("unused.xlf")
    reader.version = "2.0"
    extensions = {
        "unit_id": "u9",
        f"{NOTE_KEY}1": "second",
        f"{NOTE_KEY}0": "first",
        "resource": "f",
    }
    xml = fragment(
        '<segment id="s"><source>s</source><target>x</target><note>own</note></segment>',
        namespace=XLIFF20_NS,
    )
    _, data = reader._native_record(record(targets=[("fr", "x")], extensions=extensions, xml=xml))
    assert [c.context for c in data.comments] == ["own", "first", "second"]
    assert data.extensions == {
        "resource": "f",
        "resource_index": "0",
        "unit_id": "u9",
        "segment_id": "s",
        "xliff_version": "2.0",
    }
    assert data.targets == {"fr": TargetData(text="x", status=S.NEW)}


def test_complex_record_without_targets_uses_the_document_target() -> None:
    reader = XliffExtractor("unused.xlf")
    xml = fragment('<trans-unit id="t"><source>s</source><target>t</target></trans-unit>')
    _, data = reader._native_record(record(xml=xml))
    assert (data.target, data.targets, data.extensions["resource_index"]) == ("t", {}, "0")


def test_fragment_with_the_unit_at_its_root() -> None:
    reader = XliffExtractor("unused.xlf")
    xml = f'<trans-unit xmlns="{XLIFF12_NS}" id="t"><source>root</source></trans-unit>'.encode()
    assert reader._native_record(record(xml=xml))[1].source == "root"


@pytest.mark.parametrize(
    ("native", "error", "message"),
    [
        pytest.param(
            record(xml=None),
            ValueError,
            "Native XLIFF parser returned a complex unit without XML",
            id="no-xml",
        ),
        pytest.param(
            record(xml=fragment("<body><trans-unit><source>s</source></trans-unit></body>")),
            ValueError,
            "Native XLIFF parser returned an invalid unit fragment",
            id="nested-too-deep",
        ),
        pytest.param(
            record(xml=fragment("<trans-unit>"), extensions={}),
            ValueError,
            None,
            id="malformed",
        ),
        pytest.param(
            record(xml=fragment("<trans-unit/>"), extensions={"resource_index": "1a"}),
            ValueError,
            "extension 'resource_index' must be a decimal integer, got '1a'",
            id="index-not-decimal",
        ),
        pytest.param(
            record(xml=fragment("<trans-unit/>"), extensions={"resource": 3}),
            TypeError,
            "extension 'resource' must be str, not int",
            id="resource-not-text",
        ),
        pytest.param(
            record(False, extensions={f"{NOTE_KEY}x": "n"}),
            ValueError,
            "native XLIFF unit note key '__movra_native_xliff_unit_note.x' does not end in a decimal number",
            id="note-key",
        ),
        pytest.param(
            record(False, extensions={f"{NOTE_KEY}1": 1}),
            TypeError,
            "extension '__movra_native_xliff_unit_note.1' must be str, not int",
            id="note-value",
        ),
        pytest.param(
            (True, "r"),
            TypeError,
            "native XLIFF record must be a tuple of 8 fields, got tuple",
            id="short-record",
        ),
    ],
)
def test_record_errors(native: Any, error: type[Exception], message: str | None) -> None:
    with pytest.raises(error) as info:
        XliffExtractor("unused.xlf")._native_record(native)
    if message is not None:
        assert str(info.value) == message


def test_conversion_error_ends_the_stream_and_closes_the_reader(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    reader = XliffExtractor(write(tmp_path, xliff12(UNITS12)), complex_units="python")
    items = reader.extract(**OFF)

    def failing(native: Any) -> Any:
        raise LookupError("bad record")

    monkeypatch.setattr(reader, "_native_record", failing)
    reader.version = "changed"
    with pytest.raises(LookupError):
        next(items)
    assert reader._native_reader.closed
    assert reader.version == "1.2"


def test_needs_translation_with_text_reads_as_a_draft_on_both_paths(tmp_path: Path) -> None:
    target = '<target state="needs-translation">{}</target>'
    body = (
        f'<trans-unit id="simple"><source>s</source>{target.format("t")}</trans-unit>'
        f'<trans-unit id="code"><source>a <x id="1"/> b</source>{target.format('c <x id="1"/> d')}'
        "</trans-unit>"
        f'<trans-unit id="alt"><source>s</source>{target.format("t")}'
        '<alt-trans><target state="final">old</target></alt-trans></trans-unit>'
        f'<trans-unit id="empty"><source>s</source>{target.format("")}</trans-unit>'
    )
    units = drain(XliffExtractor(write(tmp_path, xliff12(body))))
    assert [(key, data.status) for key, data in units] == [
        ("simple", TranslationStatus.DRAFT),
        ("code", TranslationStatus.DRAFT),
        ("alt", TranslationStatus.DRAFT),
        ("empty", TranslationStatus.NEW),
    ]


def test_a_fuzzy_po_entry_keeps_its_flag_through_xliff(tmp_path: Path) -> None:
    po = tmp_path / "de.po"
    po.write_text(
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        '#, fuzzy\nmsgid "Open"\nmsgstr "Offen"\n\nmsgid "Close"\nmsgstr "Schliessen"\n',
        encoding="utf-8",
    )
    xliff = tmp_path / "de.xlf"
    parse.write.xliff(parse.po(str(po), source_locale="en"), str(xliff))
    back = tmp_path / "back.po"
    parse.write.po(parse.xliff(str(xliff)), str(back))
    text = back.read_text(encoding="utf-8")
    assert '#, fuzzy\nmsgid "Open"' in text
    assert '#, fuzzy\nmsgid "Close"' not in text
