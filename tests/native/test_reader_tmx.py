"""TMX units through the native Reader: records per mode, header, ids, languages, status."""

from __future__ import annotations

from pathlib import Path

import pytest
from lxml import etree

from movra._movra_native import Reader, materialize_interchange
from movra.parsers.tmx.header import TmxHeaderParser

FIXTURES = Path(__file__).parent / "fixtures"
SAMPLE = FIXTURES / "sample.tmx"
SAMPLE_BYTES = SAMPLE.read_bytes()


def read_all(path: Path | str, fmt: str = "tmx", **kwargs: str) -> list[tuple]:
    reader = Reader(str(path), fmt, **kwargs)
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    reader.close()
    return records


def unit_bytes(tuid_occurrence: bytes, nth: int = 0) -> bytes:
    """The exact bytes of a <tu> element of the sample, from its start tag to </tu> or '/>'."""
    start = -1
    for _ in range(nth + 1):
        start = SAMPLE_BYTES.index(tuid_occurrence, start + 1)
    if SAMPLE_BYTES[start:].split(b">", 1)[0].endswith(b"/"):
        return SAMPLE_BYTES[start : SAMPLE_BYTES.index(b"/>", start) + 2]
    return SAMPLE_BYTES[start : SAMPLE_BYTES.index(b"</tu>", start) + 5]


def wrapped(body: bytes) -> bytes:
    return b'<movra-fragment xmlns:x="urn:example:x">' + body + b"</movra-fragment>"


HELLO = ("hello", "Hello", None, [("fr-FR", "Bonjour"), ("de-DE", "Hallo")], {"unit_id": "hello"})
AGAIN = ("hello#2", "Hello again", None, [("fr-FR", "Rebonjour")], {"unit_id": "hello"})
AUTO = ("auto_0", "Tom & Jerry \u263a\n", None, [], {"unit_id": ""})
INLINE = ("inline", "Hello world", None, [], {"unit_id": "inline"})
NOTED = ("noted", "Noted", None, [], {"unit_id": "noted"})
EMPTY = ("empty", "", None, [], {"unit_id": "empty"})


def record(fields: tuple, complex_: bool, status: str, xml: bytes | None) -> tuple:
    unit_id, source, target, variants, ext = fields
    return (complex_, unit_id, source, target, variants, status, ext, xml)


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        pytest.param(
            "full",
            [
                record(HELLO, False, "unknown", None),
                record(AGAIN, True, "approved", wrapped(unit_bytes(b'<tu tuid="hello">', 1))),
                record(AUTO, False, "unknown", None),
                record(INLINE, True, "unknown", wrapped(unit_bytes(b'<tu tuid="inline">'))),
                record(NOTED, True, "unknown", wrapped(unit_bytes(b'<tu tuid="noted">'))),
                record(EMPTY, True, "unknown", wrapped(b'<tu tuid="empty" usagecount="3"/>')),
            ],
            id="full",
        ),
        pytest.param(
            "text",
            [
                record(HELLO, False, "unknown", None),
                record(AGAIN, False, "unknown", None),
                record(AUTO, False, "unknown", None),
                record(INLINE, True, "unknown", wrapped(unit_bytes(b'<tu tuid="inline">'))),
                record(NOTED, False, "unknown", None),
                record(EMPTY, False, "unknown", None),
            ],
            id="text",
        ),
        pytest.param(
            "text_status",
            [
                record(HELLO, False, "unknown", None),
                record(AGAIN, False, "approved", None),
                record(AUTO, False, "unknown", None),
                record(INLINE, True, "unknown", wrapped(unit_bytes(b'<tu tuid="inline">'))),
                record(NOTED, False, "unknown", None),
                record(EMPTY, False, "unknown", None),
            ],
            id="text-status",
        ),
    ],
)
def test_sample_records_per_mode(mode: str, expected: list[tuple]) -> None:
    assert read_all(SAMPLE, mode=mode) == expected


def test_requested_target_language_fills_target_and_drops_other_languages() -> None:
    records = read_all(SAMPLE, target_language="fr_fr", mode="text")
    assert [(r[1], r[3], r[4]) for r in records] == [
        ("hello", "Bonjour", []),
        ("hello#2", "Rebonjour", []),
        ("auto_0", None, []),
        ("inline", None, []),
        ("noted", None, []),
        ("empty", None, []),
    ]


def test_header_properties() -> None:
    reader = Reader(str(SAMPLE), "tmx")
    assert reader.version == "1.4"
    assert reader.source_locale == "en-US"
    assert reader.source_language == "en"
    assert reader.export_origin == "Tool 2.1"
    assert reader.export_timestamp == "20240101T000000Z"
    assert reader.extensions == {
        "input_format": "tmx",
        "admin_locale": "en",
        "data_type": "plaintext",
        "segmentation": "sentence",
        "translation_memory_format": "tm",
        "tool_name": "Tool",
        "tool_version": "2.1",
        "property.last_modified": "yesterday",
        "property.a": "",
        "property.note": "header note",
        # Props and notes as written, in order, beside their keys.
        "tmx_header_props": '[["Last Modified","yesterday"],["a",""]]',
        "tmx_header_notes": '["","header note"]',
        # The source language and creation date as written, for writing them back so.
        "tmx_header": '{"attributes":{"srclang":"en-US","creationdate":"20240101T000000Z"},'
        '"ude":[]}',
    }
    # Target languages are learnt from the units as they are read.
    assert reader.target_locales == []
    while reader.read_batch():
        pass
    assert reader.target_locales == ["fr-FR", "de-DE"]
    assert reader.target_languages == ["fr", "de"]
    assert reader.target_locale is None and reader.target_language is None
    before = (reader.version, reader.source_locale, reader.target_locales, reader.extensions)
    reader.close()
    assert (
        reader.version,
        reader.source_locale,
        reader.target_locales,
        reader.extensions,
    ) == before


def write(tmp_path: Path, text: str, name: str = "doc.tmx") -> Path:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def tmx(body: str, header: str = '<header srclang="en"/>', root: str = "<tmx>") -> str:
    return f"{root}{header}<body>{body}</body></tmx>"


def test_header_without_tool_and_with_both_languages_requested(tmp_path: Path) -> None:
    path = write(tmp_path, tmx("", header='<header srclang="en"><prop type="x">v</prop></header>'))
    bare = Reader(str(path), "tmx")
    assert (bare.export_origin, bare.extensions) == (
        "unknown_origin",
        {
            "input_format": "tmx",
            "tool_name": "unknown_origin",
            "property.x": "v",
            "tmx_header_props": '[["x","v"]]',
            "tmx_header": '{"attributes":{"srclang":"en"},"ude":[]}',
        },
    )
    both = Reader(str(path), "tmx", "de", "fr")
    assert (both.export_origin, both.extensions) == ("", {})
    assert (both.source_locale, both.target_locales, both.target_locale) == ("de", ["fr"], "fr")


def test_header_extensions_keep_document_order(tmp_path: Path) -> None:
    header = (
        '<header srclang="en" creationtool="T" creationtoolversion="2" adminlang="en" '
        'datatype="xml" segtype="block" o-tmf="f"><prop type="z">1</prop>'
        '<prop type="">e</prop><prop type="m">2</prop><note>n</note><prop>u</prop>'
        '<prop type="b">3</prop><prop type="Z">4</prop><prop type="x-po-flags">k</prop></header>'
    )
    path = write(tmp_path, tmx("", header))
    expected = [
        ("input_format", "tmx"),
        ("admin_locale", "en"),
        ("data_type", "xml"),
        ("segmentation", "block"),
        ("translation_memory_format", "f"),
        ("tool_name", "T"),
        ("tool_version", "2"),
        # A repeated key keeps its first place; a missing or empty type is "unknown".
        ("property.z", "4"),
        ("property.unknown", "u"),
        ("property.m", "2"),
        ("property.note", "n"),
        ("property.b", "3"),
        ("property.x_po_flags", "k"),
        (
            "tmx_header_props",
            '[["z","1"],["unknown","e"],["m","2"],["unknown","u"],["b","3"],["Z","4"],'
            '["x-po-flags","k"]]',
        ),
        ("tmx_header_notes", '["n"]'),
        ("tmx_header", '{"attributes":{"srclang":"en"},"ude":[]}'),
    ]
    assert list(Reader(str(path), "tmx").extensions.items()) == expected
    assert list(materialize_interchange(str(path), "tmx").extensions.items()) == expected
    # The host's own header reading gives the same keys in the same order.
    element = etree.fromstring(header.encode())
    assert list(TmxHeaderParser().parse(element).extensions.items()) == expected


@pytest.mark.parametrize(
    ("root", "version"),
    [
        pytest.param("<tmx>", "1.4", id="default"),
        pytest.param('<tmx version="1.1">', "1.1", id="given"),
    ],
)
def test_version_of_root(tmp_path: Path, root: str, version: str) -> None:
    reader = Reader(str(write(tmp_path, tmx("", root=root))), "tmx")
    assert reader.version == version
    assert reader.closed is True
    assert reader.read_batch() == []
    assert reader.read_batch() == []


@pytest.mark.parametrize(
    ("body", "ids"),
    [
        pytest.param("<tu/><tu/><tu/>", ["auto_0", "auto_1", "auto_2"], id="auto-ids"),
        pytest.param('<tu tuid=""/><tu/>', ["auto_0", "auto_1"], id="empty-tuid-is-auto"),
        pytest.param(
            '<tu tuid="a"/><tu tuid="a"/><tu tuid="a"/>', ["a", "a#2", "a#3"], id="repeats"
        ),
        pytest.param(
            '<tu tuid="a#2"/><tu tuid="a"/><tu tuid="a"/>',
            ["a#2", "a", "a#3"],
            id="skips-taken-suffix",
        ),
        pytest.param('<tu tuid="auto_0"/><tu/>', ["auto_0", "auto_0#2"], id="auto-meets-given"),
    ],
)
def test_unit_ids(tmp_path: Path, body: str, ids: list[str]) -> None:
    records = read_all(write(tmp_path, tmx(body)), mode="text")
    assert [r[1] for r in records] == ids


def test_unit_id_extension_keeps_tuid_as_written(tmp_path: Path) -> None:
    records = read_all(write(tmp_path, tmx('<tu tuid="a"/><tu tuid="a"/><tu/>')), mode="text")
    assert [r[6] for r in records] == [{"unit_id": "a"}, {"unit_id": "a"}, {"unit_id": ""}]


def test_all_languages_header_takes_source_from_first_tuv(tmp_path: Path) -> None:
    body = (
        '<tu><tuv xml:lang="de-DE"><seg>Hallo</seg></tuv><tuv xml:lang="en"><seg>Hi</seg></tuv></tu>'
        '<tu><tuv xml:lang="en"><seg>Yo</seg></tuv><tuv xml:lang="DE_de"><seg>Na</seg></tuv></tu>'
    )
    path = write(tmp_path, tmx(body, header='<header srclang="*all*"/>'))
    reader = Reader(str(path), "tmx", mode="text")
    assert reader.source_locale is None
    records = reader.read_batch()
    assert reader.source_locale == "de-DE"
    assert [(r[2], r[4]) for r in records] == [("Hallo", [("en", "Hi")]), ("Na", [("en", "Yo")])]


def test_requested_target_never_joins_several_tuvs(tmp_path: Path) -> None:
    body = (
        '<tu><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="fr"><seg>b</seg></tuv>'
        '<tuv lang="FR"><seg>c</seg></tuv><tuv xml:lang="de"><seg>d</seg></tuv></tu>'
    )
    records = read_all(write(tmp_path, tmx(body)), target_language="fr", mode="text")
    # The second fr text is not glued to the first: the unit goes to the host whole.
    assert [(r[0], r[2], r[3], r[4]) for r in records] == [(True, "a", "b", [])]
    assert b'<tuv lang="FR"><seg>c</seg></tuv>' in records[0][7]


def test_requested_source_wins_over_header(tmp_path: Path) -> None:
    body = '<tu><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="fr"><seg>b</seg></tuv></tu>'
    reader = Reader(str(write(tmp_path, tmx(body))), "tmx", source_language="FR")
    assert reader.source_locale == "fr"
    assert [(r[2], r[4]) for r in reader.read_batch()] == [("b", [("en", "a")])]


@pytest.mark.parametrize("mode", ["full", "text", "text_status"])
def test_tuv_without_language_is_complex_in_every_mode(tmp_path: Path, mode: str) -> None:
    body = '<tu tuid="a"><tuv><seg>x</seg></tuv><tuv xml:lang="en"><seg>y</seg></tuv></tu>'
    (record_,) = read_all(write(tmp_path, tmx(body)), mode=mode)
    assert record_[0] is True
    # Without a language the text is neither source nor a variant.
    assert (record_[2], record_[4]) == ("y", [])


@pytest.mark.parametrize("mode", ["full", "text"])
def test_no_source_language_anywhere(tmp_path: Path, mode: str) -> None:
    # Neither the header nor the first <tuv> names a language: the text with
    # the empty language is the source.
    body = '<tu tuid="a"><tuv><seg>x</seg></tuv></tu>'
    (record_,) = read_all(write(tmp_path, tmx(body, header="<header/>")), mode=mode)
    assert record_[:5] == (True, "a", "x", None, [])


@pytest.mark.parametrize(
    ("prop", "full", "text_status"),
    [
        pytest.param('<prop type="x-status"> Final </prop>', "approved", "approved", id="trimmed"),
        pytest.param('<prop type="STATUS">review</prop>', "reviewed", "reviewed", id="type-case"),
        pytest.param(
            '<prop type="x-review-status">signed-off</prop>',
            "approved",
            "approved",
            id="x-any-status",
        ),
        pytest.param('<prop type="status-x">final</prop>', "unknown", "unknown", id="not-a-status"),
        pytest.param(
            '<prop type="status">draft</prop><prop type="status">complete</prop>',
            "translated",
            "translated",
            id="last-wins",
        ),
        pytest.param('<prop type="status">bogus</prop>', "unknown", "unknown", id="unknown-word"),
    ],
)
def test_status_properties(tmp_path: Path, prop: str, full: str, text_status: str) -> None:
    path = write(tmp_path, tmx(f'<tu tuid="a">{prop}<tuv xml:lang="en"><seg>x</seg></tuv></tu>'))
    assert [r[5] for r in read_all(path, mode="full")] == [full]
    assert [r[5] for r in read_all(path, mode="text_status")] == [text_status]
    assert [r[5] for r in read_all(path, mode="text")] == ["unknown"]


@pytest.mark.parametrize("mode", ["full", "text", "text_status"])
@pytest.mark.parametrize(
    ("prop_type", "po_data"),
    [
        pytest.param("x-po-msgid", True, id="msgid"),
        pytest.param("X-PO-Flags", True, id="flags-in-capitals"),
        pytest.param("x-po-extracted-comment", True, id="extracted-comment"),
        pytest.param("x-po-metadata-json", False, id="header-only-type"),
        pytest.param("x-client", False, id="other"),
    ],
)
def test_po_properties_make_the_unit_complex_in_every_mode(
    tmp_path: Path, mode: str, prop_type: str, po_data: bool
) -> None:
    # The host reads PO data only from a complex unit's XML.
    body = (
        f'<tu tuid="a"><prop type="{prop_type}">v</prop><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    )
    (record_,) = read_all(write(tmp_path, tmx(body)), mode=mode)
    assert record_[0] is (po_data or mode == "full")
    assert (record_[7] is not None) is record_[0]


def test_status_property_text_does_not_leak_into_segments(tmp_path: Path) -> None:
    body = '<tu><prop type="status">final</prop><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    (record_,) = read_all(write(tmp_path, tmx(body)), mode="text_status")
    assert (record_[2], record_[5]) == ("x", "approved")


def test_unit_attributes_other_than_tuid_are_complex_in_full_mode(tmp_path: Path) -> None:
    body = (
        '<tu tuid="a" xmlns:y="urn:y"/><tu tuid="b" y:foo="1" xmlns:y="urn:y"/><tu srclang="en"/>'
    )
    path = write(tmp_path, tmx(body))
    assert [r[0] for r in read_all(path, mode="full")] == [False, True, True]
    assert [r[0] for r in read_all(path, mode="text")] == [False, False, False]


def test_repeats_are_found_beyond_the_in_memory_registry(tmp_path: Path) -> None:
    # More ids than the registry keeps in memory, with repeats of early ids at the end.
    body = (
        "".join(f'<tu tuid="u{i}"/>' for i in range(20000)) + '<tu tuid="u5"/><tu tuid="u5"/><tu/>'
    )
    ids = [r[1] for r in read_all(write(tmp_path, tmx(body)), mode="text")]
    assert ids[:3] == ["u0", "u1", "u2"]
    assert ids[-3:] == ["u5#2", "u5#3", "auto_0"]
    assert len(set(ids)) == len(ids) == 20003
