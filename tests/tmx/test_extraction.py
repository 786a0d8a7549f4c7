"""The TMX unit stream over the native reader: records, metadata, reopening, async form."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from lxml.etree import XMLSyntaxError

from movra.data.structure import Data, Meta, Plural, TargetData, TranslationStatus
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from tests.tmx._files import tu, write_tmx

OFF = {"runtime_placeholders": False, "inline_placeholders": False}
SAMPLE = str(Path(__file__).parents[1] / "native" / "fixtures" / "sample.tmx")


def drain(x: TmxExtractor, **options: Any) -> list[tuple[str, Data]]:
    return list(x.extract(**{**OFF, **options}))


def record(
    unit_id: str = "u",
    *,
    complex_: bool = False,
    source: str = "s",
    target: str | None = None,
    targets: list[tuple[str, str]] | None = None,
    status: str = "unknown",
    extensions: dict[str, str] | None = None,
    xml: bytes | None = None,
) -> tuple[Any, ...]:
    return (
        complex_,
        unit_id,
        source,
        target,
        targets or [],
        status,
        {"unit_id": unit_id} if extensions is None else extensions,
        xml,
    )


def test_simple_units(tmp_path: Path) -> None:
    body = tu("a", ("en-US", "A"), ("fr-FR", "Af"), ("de", "")) + tu(None, ("en-US", "B"))
    x = TmxExtractor(write_tmx(tmp_path, body))
    assert drain(x) == [
        (
            "a",
            Data(
                source="A",
                targets={"fr-FR": TargetData(text="Af"), "de": TargetData(text=None)},
                extensions={"unit_id": "a"},
            ),
        ),
        ("auto_0", Data(source="B", extensions={"unit_id": ""})),
    ]


@pytest.mark.parametrize(
    ("status", "expected"),
    [
        *[(s.value, s) for s in TranslationStatus],
        ("Translated", TranslationStatus.UNKNOWN),
        ("", TranslationStatus.UNKNOWN),
        ("final", TranslationStatus.UNKNOWN),
    ],
)
def test_native_status(status: str, expected: TranslationStatus) -> None:
    assert TmxExtractor("unused.tmx")._native_status(status) is expected


@pytest.mark.parametrize(
    ("rec", "domain", "unit_id", "expected"),
    [
        pytest.param(
            record("r", extensions={"unit_id": "given"}),
            None,
            "r",
            Data(source="s", extensions={"unit_id": "given"}),
            id="unit-id-kept",
        ),
        pytest.param(
            record("r", extensions={}, status="approved"),
            None,
            "r",
            Data(source="s", status=TranslationStatus.APPROVED, extensions={"unit_id": "r"}),
            id="unit-id-set",
        ),
        pytest.param(
            record("r", extensions={"unit_id": "r", "domain": "own"}),
            "",
            "r",
            Data(source="s", extensions={"unit_id": "r", "domain": "own"}),
            id="empty-domain-keeps-reader-value",
        ),
        pytest.param(
            record("r", extensions={"unit_id": "r", "domain": "own"}),
            "given",
            "r",
            Data(source="s", extensions={"unit_id": "r", "domain": "given"}),
            id="domain-replaces",
        ),
        pytest.param(
            record("r", target="t", targets=[("fr", "a"), ("de", "d"), ("fr", "b")], xml=b"<x/>"),
            None,
            "r",
            Data(
                source="s",
                target="t",
                targets={"fr": TargetData(text="b"), "de": TargetData(text="d")},
                extensions={"unit_id": "r"},
            ),
            id="repeated-locale-and-ignored-xml",
        ),
        pytest.param(
            record("rec", complex_=True, xml=b'<tu><tuv xml:lang="en"><seg>c</seg></tuv></tu>'),
            None,
            "rec",
            Data(source="c", extensions={"unit_id": ""}),
            id="complex-root-is-tu",
        ),
        pytest.param(
            record(
                "rec",
                complex_=True,
                xml=b'<w xmlns:x="urn:x"><other/><x:tu tuid="own">'
                b'<tuv xml:lang="en"><seg>c</seg></tuv></x:tu></w>',
            ),
            None,
            "rec",
            Data(source="c", extensions={"unit_id": "own"}),
            id="complex-tu-second-child",
        ),
    ],
)
def test_native_record(
    rec: tuple[Any, ...], domain: str | None, unit_id: str, expected: Data
) -> None:
    x = TmxExtractor("unused.tmx", "en", None, domain, False)
    got_id, data = x._native_record(rec)
    assert (got_id, data) == (unit_id, expected)
    assert data.meta == Meta() and data.meta is not Meta()
    if not rec[0]:
        assert data.extensions is rec[6]


@pytest.mark.parametrize(
    ("xml", "error", "message"),
    [
        pytest.param(None, ValueError, "Native TMX parser returned a complex unit without XML"),
        pytest.param(
            b"<w><x/></w>", ValueError, "Native TMX parser returned an invalid unit fragment"
        ),
        pytest.param(b"<w><tu>", ValueError, None),
        pytest.param(b'<!DOCTYPE w [<!ENTITY e "x">]><w><tu>&e;</tu></w>', None, None),
    ],
)
def test_complex_record_failures(
    xml: bytes | None, error: type | None, message: str | None
) -> None:
    x = TmxExtractor("unused.tmx", "en", None, None, False)
    rec = record(complex_=True, xml=xml)
    if error is None:
        # Entities are not substituted: the reference stays out of the text.
        assert x._native_record(rec)[1].source == ""
        return
    with pytest.raises(error) as info:
        x._native_record(rec)
    if message is not None:
        assert str(info.value) == message
    else:
        # The parser's message and position, with the parser's error as the cause.
        assert isinstance(info.value.__cause__, XMLSyntaxError)
        assert str(info.value) == f"invalid XML: {info.value.__cause__.msg} in unused.tmx"


def test_complex_unit_keeps_the_record_id(tmp_path: Path) -> None:
    body = "<tu/>" + "<tu><note>n</note><tuv xml:lang='en-US'><seg>c</seg></tuv></tu>"
    x = TmxExtractor(write_tmx(tmp_path, body))
    items = drain(x)
    assert [unit_id for unit_id, _ in items] == ["auto_0", "auto_1"]
    assert items[1][1].comments[0].context == "n"
    # Complex-unit parsing made an id of its own, which is not used.
    assert x._next_generated_unit_id() == "auto_1"


def test_sample_file_in_the_three_modes() -> None:
    results = {mode: drain(TmxExtractor(SAMPLE, mode=mode)) for mode in TmxParseMode}
    for items in results.values():
        assert [u for u, _ in items] == ["hello", "hello#2", "auto_0", "inline", "noted", "empty"]
    full = dict(results[TmxParseMode.FULL])
    assert full["hello#2"].status is TranslationStatus.APPROVED
    assert full["noted"].comments[0].context == "A note"
    assert full["empty"].meta.usage_count == 3
    assert full["inline"].tags is not None
    text = dict(results[TmxParseMode.TEXT])
    assert (text["hello#2"].status, text["noted"].comments) == (TranslationStatus.UNKNOWN, [])
    assert (
        dict(results[TmxParseMode.TEXT_WITH_STATUS])["hello#2"].status is TranslationStatus.APPROVED
    )


def test_metadata(tmp_path: Path) -> None:
    x = TmxExtractor(SAMPLE)
    assert x._native_reader is None
    items = x.extract(**OFF)
    first = next(items)
    assert first[0] == "hello"
    assert (x.source_locale, x.source_language, x.native_source) == ("en-US", "en", "en-US")
    assert (x.export_origin, x.export_timestamp) == ("Tool 2.1", "20240101T000000Z")
    assert x.extensions["property.note"] == "header note"
    assert x._header_initialized is True
    rest = list(items)
    assert len(rest) == 5
    # Learnt while the units were read, copied when the stream ended. The complex second
    # unit registered fr-FR as the one target; with two targets that no longer holds.
    assert (x.target_locales, x.target_languages) == (("fr-FR", "de-DE"), ("fr", "de"))
    assert (x.target_locale, x.target_language) == (None, None)
    assert x._native_reader.closed


def test_metadata_with_both_languages_given(tmp_path: Path) -> None:
    x = TmxExtractor(SAMPLE, "de", "fr", None, False)
    x.extensions["mine"] = "kept"
    drain(x)
    assert (x.export_origin, x.export_timestamp, x.extensions) == ("", "", {"mine": "kept"})
    assert (x.source_locale, x.target_locale, x.target_locales) == ("de", "fr", ("fr",))


def test_initialize_reads_the_header_once(tmp_path: Path) -> None:
    x = TmxExtractor(SAMPLE)
    x._initialize_from_file()
    reader = x._native_reader
    assert (x.source_locale, x._header_initialized) == ("en-US", True)
    assert len(drain(x)) == 6
    assert x._native_reader is reader and reader.closed
    # A new stream reads the file again with a new reader.
    assert len(drain(x)) == 6
    assert x._native_reader is not reader


def test_early_close_and_restart() -> None:
    x = TmxExtractor(SAMPLE)
    items = x.extract(**OFF)
    assert next(items)[0] == "hello"
    x.target_locales = ("stale",)
    items.close()
    # Copied again when the stream stopped (the first batch holds the whole file).
    assert x.target_locales == ("fr-FR", "de-DE")
    x.close()
    assert x._native_reader.closed
    x.close()
    assert [u for u, _ in drain(x)][:2] == ["hello", "hello#2"]


def test_two_streams_share_one_reader(tmp_path: Path) -> None:
    x = TmxExtractor(write_tmx(tmp_path, "".join(tu(f"u{i}", ("en-US", "s")) for i in range(600))))
    first, second = x.extract(**OFF), x.extract(**OFF)
    # Each stream takes its own batches of the one reader.
    assert [next(first)[0], next(second)[0], next(first)[0]] == ["u0", "u256", "u1"]
    first.close()
    second.close()
    x.close()


def test_stream_closed_before_its_first_pull_opens_nothing() -> None:
    x = TmxExtractor("/no/such/file.tmx")
    x.extract().close()
    x._extract().close()
    assert (x._native_reader, x._header_initialized, x.source_locale) == (None, False, None)


def test_open_failure_reaches_the_first_pull(tmp_path: Path) -> None:
    x = TmxExtractor(str(tmp_path / "missing.tmx"))
    items = x.extract(**OFF)
    with pytest.raises(OSError):
        next(items)
    assert (x._native_reader, x._header_initialized) == (None, False)
    bad_root = tmp_path / "bad.tmx"
    bad_root.write_text("<xliff/>")
    with pytest.raises(ValueError):
        next(TmxExtractor(str(bad_root)).extract())


def test_error_while_reading_copies_metadata_and_keeps_earlier_pairs(tmp_path: Path) -> None:
    body = tu("a", ("en-US", "A"), ("fr", "f")) * 300 + "<tu><broken></tu>"
    x = TmxExtractor(write_tmx(tmp_path, body, header="<header/>"))
    items = x.extract(**OFF)
    got = []
    with pytest.raises(ValueError):
        for item in items:
            got.append(item)
    assert [u for u, _ in got] == ["a"] + [f"a#{i}" for i in range(2, 301)]
    assert got[0][1].source == "A"
    assert (x.source_locale, x.target_locales) == ("en-US", ("fr",))
    x.close()
    assert x._native_reader.closed


def test_generated_ids_are_never_reset(tmp_path: Path) -> None:
    x = TmxExtractor(SAMPLE)
    assert [x._next_generated_unit_id() for _ in range(3)] == ["auto_0", "auto_1", "auto_2"]
    drain(x)
    x.close()
    assert x._next_generated_unit_id() == "auto_3"


@pytest.mark.parametrize("mode", list(TmxParseMode))
@pytest.mark.parametrize("target", [None, "fr-FR"])
@pytest.mark.parametrize(
    "unit",
    [
        pytest.param(
            tu("a", ("en-US", "Tom &amp; <![CDATA[<Jerry>]]>&#x263A;"), ("fr-FR", " b ")), id="text"
        ),
        pytest.param(
            '<tu><tuv lang="en_us"><seg>a</seg></tuv><tuv xml:lang="fr-FR"><seg/></tuv>'
            '<tuv xml:lang="de"><seg>\n d \n</seg></tuv></tu>',
            id="languages",
        ),
        pytest.param(
            '<tu><prop type="x-status"> Final </prop><tuv xml:lang="en-US"><seg>a</seg></tuv>'
            '<tuv xml:lang="fr-FR"><seg>f</seg></tuv></tu>',
            id="status",
        ),
        pytest.param(
            '<tu><prop type="x-status">tran<!-- c -->slated</prop><tuv xml:lang="en-US"><seg>a'
            '</seg></tuv><tuv xml:lang="fr-FR"><seg>f</seg></tuv></tu>',
            id="status-around-a-comment",
        ),
        pytest.param(
            '<tu><tuv xml:lang="en-US"><seg>a<!-- c -->b<?p i?>c</seg></tuv></tu>', id="comments"
        ),
    ],
)
def test_native_and_python_paths_agree(
    tmp_path: Path, unit: str, target: str | None, mode: TmxParseMode
) -> None:
    # A tuv without a language makes the same unit complex in every mode.
    forced = unit.replace("</tu>", "<tuv><seg>z</seg></tuv></tu>")
    x = TmxExtractor(write_tmx(tmp_path, unit + forced), target_language=target, mode=mode)
    (_, simple), (_, parsed) = drain(x)
    # An empty requested target is "" in a native record and none in a parsed unit.
    assert (simple.source, simple.target or None, simple.status) == (
        parsed.source,
        parsed.target,
        parsed.status,
    )
    # The forcing tuv itself is kept under "" unless a target language was asked for.
    kept = parsed.targets.pop("", None)
    assert (kept.text if kept is not None else None) == (None if target else "z")
    assert {k: v.text for k, v in simple.targets.items()} == {
        k: v.text for k, v in parsed.targets.items()
    }


@pytest.mark.parametrize(
    ("source", "target", "expected"),
    [
        # Case and "_" do not matter; a region does: en is not en-US.
        pytest.param("EN_us", "FR-fr", ("A", "Af"), id="case-and-underscore"),
        pytest.param("en", "fr-FR", ("", "Af"), id="language-without-region"),
        pytest.param("en-US", "fr", ("A", None), id="target-without-region"),
    ],
)
def test_requested_languages_match_alike_on_both_paths(
    tmp_path: Path, source: str, target: str, expected: tuple[str, str | None]
) -> None:
    unit = tu("a", ("en-US", "A"), ("fr-FR", "Af"))
    # A tuv without a language sends the second unit through the parsed path.
    forced = unit.replace("</tu>", "<tuv><seg>z</seg></tuv></tu>")
    x = TmxExtractor(write_tmx(tmp_path, unit + forced), source, target)
    (_, simple), (_, parsed) = drain(x)
    assert (simple.source, simple.target or None) == (parsed.source, parsed.target) == expected


@pytest.mark.parametrize("mode", [TmxParseMode.TEXT, TmxParseMode.TEXT_WITH_STATUS])
@pytest.mark.parametrize("seg", ["plain", 'with <ph x="1"/>code'])
def test_po_data_is_read_in_the_text_modes(tmp_path: Path, mode: TmxParseMode, seg: str) -> None:
    # As a PO-to-TMX conversion writes a fuzzy plural form; the inline code must not matter.
    unit = (
        '<tu tuid="po-1[1]"><prop type="x-status">approved</prop>'
        '<prop type="x-po-msgid">file</prop><prop type="x-po-msgid-plural">files</prop>'
        '<prop type="x-po-plural-index">1</prop><prop type="x-po-flags">fuzzy, c-format</prop>'
        '<prop type="x-po-translator-comment">tc</prop>'
        f'<tuv xml:lang="en-US"><seg>{seg}</seg></tuv><tuv xml:lang="fr-FR"><seg>f</seg></tuv></tu>'
    )
    ((unit_id, data),) = drain(TmxExtractor(write_tmx(tmp_path, unit), mode=mode))
    assert unit_id == "po-1[1]"
    assert data.status is TranslationStatus.DRAFT
    assert data.extensions == {
        "unit_id": "po-1[1]",
        "po_msgid": "file",
        "po_msgid_plural": "files",
        "gettext_index": "1",
        "flags": "fuzzy, c-format",
        "po_entry_index": "po-1",
    }
    assert data.plural == Plural(variant="files", extensions={"gettext_index": "1"})
    assert [(c.context, c.extensions) for c in data.comments] == [
        ("tc", {"po_comment_kind": "translator"})
    ]


@pytest.mark.parametrize("target", [None, ""])
def test_empty_target_language_selects_like_none(tmp_path: Path, target: str | None) -> None:
    body = tu("s", ("en-US", "simple"), ("fr", "f")) + tu(
        "c", ("en-US", "complex"), ("fr", "g"), extra="<note>n</note>"
    )
    x = TmxExtractor(write_tmx(tmp_path, body), target_language=target)
    assert x._requested_target_language is False
    items = dict(drain(x))
    assert {k: v.text for k, v in items["s"].targets.items()} == {"fr": "f"}
    assert {k: v.text for k, v in items["c"].targets.items()} == {"fr": "g"}
    assert items["c"].target is None


def test_usage_count_past_the_conversion_limit_does_not_end_the_import(tmp_path: Path) -> None:
    digits = "1" * 5000
    body = tu("big", ("en-US", "a"), attrs=f' usagecount="{digits}"') + tu("next", ("en-US", "b"))
    items = dict(drain(TmxExtractor(write_tmx(tmp_path, body))))
    assert items["big"].meta == Meta(extensions={"usage_count_raw": digits})
    assert items["next"].source == "b"


PO_BODY = (
    '<tu tuid="po-1[0]"><prop type="x-po-msgid">file</prop><prop type="x-po-plural-index">0</prop>'
    '<tuv xml:lang="en-US"><seg>%d file</seg></tuv><tuv xml:lang="fr"><seg>%d fichier</seg></tuv></tu>'
    + "".join(tu(f"pad{i}", ("en-US", f"pad %s {i}")) for i in range(5))
    + '<tu tuid="po-1[1]"><prop type="x-po-msgid-plural">files</prop>'
    '<prop type="x-po-plural-index">1</prop><prop type="x-po-flags">c-format</prop>'
    '<tuv xml:lang="en-US"><seg>%d files</seg></tuv><tuv xml:lang="fr"><seg>%d fichiers</seg></tuv></tu>'
)


def assert_plural_completed(items: list[tuple[str, Data]]) -> None:
    units = dict(items)
    first = units["po-1[0]"]
    assert first.plural is not None and first.plural.variant == "files"
    assert first.extensions["po_msgid_plural"] == "files"
    assert units["po-1[1]"].extensions["po_msgid"] == "file"
    # Placeholders were projected all the same.
    assert units["pad0"].source != "pad %s 0"


def test_plural_completion_survives_default_projection(tmp_path: Path) -> None:
    x = TmxExtractor(write_tmx(tmp_path, PO_BODY))
    assert_plural_completed(list(x.extract()))


@pytest.mark.asyncio
async def test_async_form(tmp_path: Path) -> None:
    x = TmxExtractor(write_tmx(tmp_path, PO_BODY))
    bridge = x.extract_async()
    assert x._native_reader is None
    items = [item async for item in bridge]
    assert [u for u, _ in items] == [u for u, _ in TmxExtractor(x.filepath).extract()]
    assert_plural_completed(items)
    assert x.source_locale == "en-US"
    assert bridge._batch_size == 512


@pytest.mark.asyncio
async def test_async_form_passes_options(tmp_path: Path) -> None:
    x = TmxExtractor(SAMPLE)
    items = [item async for item in x.extract_async(include_tags=True, **OFF)]
    sync = list(TmxExtractor(SAMPLE).extract(include_tags=True, **OFF))
    assert items == sync
    assert dict(items)["inline"].source != "Hello world"


def test_text_node_past_the_parser_limit_fails_only_in_a_python_parsed_unit(
    tmp_path: Path,
) -> None:
    # Complex units parsed on the Python side have libxml2's size limits in force; the
    # native reader, which decodes them by default, has its own.
    text = "a" * 10_000_001
    simple = TmxExtractor(write_tmx(tmp_path, tu("a", ("en-US", text)), name="simple.tmx"))
    assert drain(simple)[0][1].source == text
    body = tu("a", ("en-US", text), extra="<note>n</note>")
    path = write_tmx(tmp_path, body, name="complex.tmx")
    assert drain(TmxExtractor(path))[0][1].source == text
    with pytest.raises(ValueError) as info:
        drain(TmxExtractor(path, complex_units="python"))
    assert str(info.value) == f"XML translation unit exceeds the parser's size limits in {path}"


def test_reading_the_file_again_yields_the_same_units(tmp_path: Path) -> None:
    # The header names one target; units hold two. A second stream reopens the file with the
    # languages the caller gave, not with the target learnt from the header.
    body = tu("s", ("en-US", "E"), ("fr-FR", "F"), ("de-DE", "D")) + tu(
        "c", ("en-US", "E"), ("fr-FR", "F"), ("de-DE", "D"), extra="<note>n</note>"
    )
    header = '<header srclang="en-US" tgtlang="fr-FR"/>'
    x = TmxExtractor(write_tmx(tmp_path, body, header=header))
    first = drain(x)
    metadata = (x.target_locale, x.target_locales)
    assert {k: v.text for k, v in dict(first)["s"].targets.items()} == {"fr-FR": "F", "de-DE": "D"}
    assert drain(x) == first
    assert (x.target_locale, x.target_locales) == metadata


@pytest.mark.parametrize("header", ["<header/>", '<header srclang="*all*"/>'])
@pytest.mark.parametrize("complex_first", [False, True])
def test_complex_units_see_the_source_learnt_from_the_units(
    tmp_path: Path, header: str, complex_first: bool
) -> None:
    # Without a header source the reader takes the first unit's first language; complex
    # units read in the same stream must take it too.
    simple = tu("s", ("en-US", "E"), ("de-DE", "D"))
    complex_ = tu("c", ("de-DE", "D"), ("en-US", "E"), extra="<note>n</note>")
    first, second = (complex_, simple) if complex_first else (simple, complex_)
    body = tu("lead", ("en-US", "L"), ("fr", "f")) + first + second
    items = dict(drain(TmxExtractor(write_tmx(tmp_path, body, header=header))))
    for unit_id in ("s", "c"):
        data = items[unit_id]
        assert (data.source, {k: v.text for k, v in data.targets.items()}) == ("E", {"de-DE": "D"})
