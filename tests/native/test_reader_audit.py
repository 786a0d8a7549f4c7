"""Reader behaviour at the seams: read-buffer boundaries, encodings, ids, references, headers."""

from __future__ import annotations

from pathlib import Path

import pytest
from lxml import etree

from movra._movra_native import Reader

MODES = ["full", "text", "text_status"]


def write(tmp_path: Path, data: str | bytes, name: str = "doc.tmx") -> Path:
    path = tmp_path / name
    path.write_bytes(data.encode("utf-8") if isinstance(data, str) else data)
    return path


def read_all(path: Path, fmt: str = "tmx", batch_size: int = 256, **kwargs: object) -> list[tuple]:
    reader = Reader(str(path), fmt, **kwargs)
    records: list[tuple] = []
    while batch := reader.read_batch(batch_size):
        records.extend(batch)
    return records


def tmx(body: str, header: str = '<header srclang="en"/>') -> str:
    return f"<tmx>{header}<body>{body}</body></tmx>"


def seg_unit(text: str) -> str:
    return f'<tu tuid="a"><tuv xml:lang="en"><seg>{text}</seg></tuv></tu>'


# ---- byte offsets and text across read-buffer boundaries ---------------------


def noted_units(count: int, astral: bool) -> list[str]:
    extra = "\U0001f600\u20ac" if astral else ""
    return [
        f'<tu tuid="u{i}"><note>{("\u00e9" + extra) * (i % 50)}</note>'
        f'<tuv xml:lang="en"><seg>{"\u00e4" * (i % 37)}x{i}</seg></tuv></tu>'
        for i in range(count)
    ]


@pytest.mark.parametrize(
    ("declared", "codec", "bom", "astral"),
    [
        pytest.param("UTF-8", "utf-8", b"", True, id="utf-8"),
        pytest.param("UTF-16", "utf-16-le", b"\xff\xfe", True, id="utf-16-le-bom"),
        pytest.param("UTF-16", "utf-16-be", b"\xfe\xff", True, id="utf-16-be-bom"),
        pytest.param("UTF-16", "utf-16-le", b"", True, id="utf-16-le-no-bom"),
        pytest.param("ISO-8859-1", "latin-1", b"", False, id="latin-1"),
    ],
)
def test_fragments_stay_exact_far_past_the_first_read_buffer(
    tmp_path: Path, declared: str, codec: str, bom: bytes, astral: bool
) -> None:
    # Several hundred KiB of multi-byte text: every fragment is re-read by its
    # file byte range, so a drifting offset shows as a shifted fragment.
    units = noted_units(3000, astral)
    doc = f'<?xml version="1.0" encoding="{declared}"?>' + tmx("\n".join(units))
    records = read_all(write(tmp_path, bom + doc.encode(codec)), batch_size=7)
    assert [r[1] for r in records] == [f"u{i}" for i in range(3000)]
    wrong = [
        r[1]
        for r, unit in zip(records, units, strict=True)
        if r[7] != f"<movra-fragment>{unit}</movra-fragment>".encode()
    ]
    assert wrong == []
    assert records[-1][2] == "\u00e4" * (2999 % 37) + "x2999"


@pytest.mark.parametrize(
    ("codec", "bom"),
    [pytest.param("utf-8", b"", id="utf-8"), pytest.param("utf-16-le", b"\xff\xfe", id="utf-16")],
)
def test_line_ends_in_a_text_longer_than_the_read_buffer(
    tmp_path: Path, codec: str, bom: bytes
) -> None:
    text = "a\r\nb\rc\n" * 30000
    (record,) = read_all(write(tmp_path, bom + tmx(seg_unit(text)).encode(codec)))
    assert record[2] == "a\nb\nc\n" * 30000


def test_markup_split_across_reads(tmp_path: Path) -> None:
    pad = "p" * 65530
    body = seg_unit(f"{pad}<![CDATA[q]]]]><![CDATA[>z]]>&#x263A;&amp;")
    (record,) = read_all(write(tmp_path, tmx(body)))
    assert record[2] == pad + "q]]>z\u263a&"


# ---- unit ids -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("tuids", "ids"),
    [
        pytest.param(["a", "a", "a#2"], ["a", "a#2", "a#2#2"], id="written-suffix-meets-given"),
        pytest.param(["a", "a#2", "a"], ["a", "a#2", "a#3"], id="given-suffix-is-skipped"),
        pytest.param(
            [None, "auto_0", None, "auto_1"],
            ["auto_0", "auto_0#2", "auto_1", "auto_1#2"],
            id="counter-counts-generated-ids-only",
        ),
    ],
)
def test_repeated_ids(tmp_path: Path, tuids: list[str | None], ids: list[str]) -> None:
    body = "".join("<tu/>" if t is None else f'<tu tuid="{t}"/>' for t in tuids)
    records = read_all(write(tmp_path, tmx(body)))
    assert [r[1] for r in records] == ids
    assert [r[6]["unit_id"] for r in records] == [t or "" for t in tuids]


def test_xliff_file_index_as_id_meets_a_given_id(tmp_path: Path) -> None:
    doc = (
        '<xliff version="1.2"><file original="a"><body>'
        '<trans-unit id="1"><source>s</source></trans-unit></body></file>'
        '<file original="b"><body><trans-unit><source>t</source></trans-unit></body></file></xliff>'
    )
    records = read_all(write(tmp_path, doc, "doc.xlf"), "xliff")
    assert [(r[1], r[6]["resource_index"], r[6]["unit_id"]) for r in records] == [
        ("1", "0", "1"),
        ("1#2", "1", ""),
    ]


# ---- references and attribute values ----------------------------------------


def test_references_in_text(tmp_path: Path) -> None:
    body = seg_unit("&#x41;&#65;&lt;&gt;&amp;&apos;&quot;&#x1F600;&#0000066;")
    (record,) = read_all(write(tmp_path, tmx(body)))
    assert record[2] == "AA<>&'\"\U0001f600B"


@pytest.mark.parametrize(
    ("reference", "message"),
    [
        pytest.param("&#X41;", "invalid XML character reference: #X41", id="capital-x"),
        pytest.param(
            "&#x110000;", "invalid XML character reference: #x110000", id="beyond-unicode"
        ),
        pytest.param("&#;", "invalid XML character reference: #", id="no-digits"),
        pytest.param("&#x;", "invalid XML character reference: #x", id="no-hex-digits"),
        pytest.param(
            "&#xFFFE;",
            "XML character reference contains character U+FFFE, which is not permitted in XML 1.0",
            id="non-character",
        ),
        pytest.param(
            "&#0;",
            "XML character reference contains character U+0000, which is not permitted in XML 1.0",
            id="nul",
        ),
    ],
)
def test_bad_character_references(tmp_path: Path, reference: str, message: str) -> None:
    path = write(tmp_path, tmx(seg_unit(reference)))
    with pytest.raises(ValueError) as info:
        read_all(path)
    assert str(info.value) == f"{message} in {path}"


def test_internal_doctype_entities_are_never_expanded(tmp_path: Path) -> None:
    doc = '<!DOCTYPE tmx [<!ENTITY e "X">]>' + tmx(seg_unit("&e;"))
    with pytest.raises(ValueError) as info:
        read_all(write(tmp_path, doc))
    assert str(info.value) == f"unresolved XML entity reference: &e; in {tmp_path / 'doc.tmx'}"


def test_attribute_values_are_normalised_and_unescaped(tmp_path: Path) -> None:
    body = '<tu tuid="a&amp;b&#x41;&#10;c\nd\te\r\nf"><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    (record,) = read_all(write(tmp_path, tmx(body)))
    assert record[1] == record[6]["unit_id"] == "a&bA\nc d e f"


def test_quotes_and_angle_brackets_inside_attribute_values(tmp_path: Path) -> None:
    unit = '<tu tuid="a>b" x=\'c"d\'><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    (record,) = read_all(write(tmp_path, tmx(unit)))
    assert record[:3] == (True, "a>b", "x")
    assert record[7] == f"<movra-fragment>{unit}</movra-fragment>".encode()


# ---- header ------------------------------------------------------------------


def test_header_captures_and_tool_fields(tmp_path: Path) -> None:
    header = (
        '<header srclang="en_us" tgtlang="de_de" creationtool=" Tool " creationtoolversion="">'
        'loose text<prop type="X PO-Flags"><b>in</b>ner</prop><prop type="p">a&amp;b<![CDATA[c]]></prop>'
        "<note>first</note><note>second</note><note></note>"
        '<ude name="x"><map unicode="#xF8FF"/></ude><prop>u</prop></header>'
    )
    reader = Reader(str(write(tmp_path, tmx("", header))), "tmx")
    assert reader.export_origin == "Tool"
    assert reader.extensions == {
        "input_format": "tmx",
        "tool_name": " Tool ",
        "property.x_po_flags": "inner",
        "property.p": "a&bc",
        "property.note": "second",
        "property.unknown": "u",
        "tmx_header_props": '[["X PO-Flags","inner"],["p","a&bc"],["unknown","u"]]',
        "tmx_header_notes": '["first","second",""]',
        "tmx_header": '{"attributes":{"srclang":"en_us"},"ude":[{"attributes":{"name":"x"},'
        '"maps":[{"unicode":"#xF8FF"}]}]}',
    }
    assert (reader.source_locale, reader.source_language) == ("en-US", "en")
    assert (reader.target_locales, reader.target_locale, reader.target_language) == (
        ["de-DE"],
        "de-DE",
        "de",
    )


def test_requested_source_keeps_header_target_and_fields(tmp_path: Path) -> None:
    header = '<header srclang="en" tgtlang="de" creationtool="T" creationdate="20200101T000000Z"/>'
    reader = Reader(str(write(tmp_path, tmx("", header))), "tmx", source_language="FR")
    assert (reader.source_locale, reader.target_locales) == ("fr", ["de"])
    assert (reader.export_origin, reader.export_timestamp) == ("T", "20200101T000000Z")


@pytest.mark.parametrize(
    ("file_tag", "outcome"),
    [
        pytest.param('<file id="a&nbsp;">', "", id="bad-id-counts-as-absent"),
        pytest.param('<file original="o" id="a&nbsp;">', "o", id="original-wins-over-bad-id"),
        pytest.param('<file original="a&nbsp;">', None, id="bad-original-fails"),
    ],
)
def test_xliff_resource_name_attribute_errors(
    tmp_path: Path, file_tag: str, outcome: str | None
) -> None:
    doc = (
        f'<xliff version="1.2">{file_tag}<body><trans-unit id="1"><source>s</source>'
        "</trans-unit></body></file></xliff>"
    )
    path = write(tmp_path, doc, "doc.xlf")
    if outcome is None:
        with pytest.raises(ValueError, match="^invalid XML: "):
            read_all(path, "xliff")
    else:
        (record,) = read_all(path, "xliff")
        assert record[6]["resource"] == outcome


# ---- units -------------------------------------------------------------------


@pytest.mark.parametrize("mode", MODES)
def test_alternatives_before_and_after_the_own_target(tmp_path: Path, mode: str) -> None:
    units = [
        '<trans-unit id="b"><source>q</source><alt-trans><target state="final">z</target>'
        '</alt-trans><target state="translated">real</target></trans-unit>',
        '<trans-unit id="c"><source>q</source><target>r</target><alt-trans/></trans-unit>',
    ]
    doc = (
        '<xliff version="1.2"><file target-language="de"><body>'
        + "".join(units)
        + "</body></file></xliff>"
    )
    records = read_all(write(tmp_path, doc, "doc.xlf"), "xliff", mode=mode)
    assert [(r[2], r[3], r[4]) for r in records] == [
        ("q", None, [("de", "real")]),
        ("q", None, [("de", "r")]),
    ]
    assert [r[5] for r in records] == (
        ["unknown", "unknown"] if mode == "text" else ["translated", "unknown"]
    )
    assert [r[0] for r in records] == [mode == "full"] * 2


def test_empty_target_tuv_gives_an_empty_variant(tmp_path: Path) -> None:
    body = '<tu tuid="a"><tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="fr"/></tu>'
    (record,) = read_all(write(tmp_path, tmx(body)))
    assert record[2:5] == ("s", None, [("fr", "")])


def test_xliff2_unit_notes_are_trimmed_and_empty_ones_dropped(tmp_path: Path) -> None:
    doc = (
        '<xliff version="2.0" srcLang="en"><file id="f"><unit id="u">'
        "<notes><note>\u00a0 first \n</note><note></note><note/><note> </note></notes>"
        '<segment id="s"><source>a</source></segment></unit>'
        '<unit id="v"><segment><source>b</source></segment></unit></file></xliff>'
    )
    first, second = read_all(write(tmp_path, doc, "doc.xlf"), "xliff")
    notes = {k: v for k, v in first[6].items() if k.startswith("__movra_native_xliff_unit_note.")}
    assert notes == {
        "__movra_native_xliff_unit_note.0": "first",
        "__movra_native_xliff_unit_note.1": "",
    }
    assert first[0] is True
    # Notes belong to their unit only.
    assert second[0] is False
    assert not any(k.startswith("__movra_native_xliff_unit_note.") for k in second[6])


def test_error_after_good_units_with_single_record_batches(tmp_path: Path) -> None:
    body = "".join(f'<tu tuid="{i}"><tuv xml:lang="en"><seg>x</seg></tuv></tu>' for i in range(3))
    reader = Reader(str(write(tmp_path, tmx(body + "<tu>&nbsp;</tu>"))), "tmx")
    for i in range(3):
        assert [r[1] for r in reader.read_batch(1)] == [str(i)]
        assert reader.closed is False
    with pytest.raises(ValueError) as info:
        reader.read_batch(1)
    assert str(info.value) == f"unresolved XML entity reference: &nbsp; in {tmp_path / 'doc.tmx'}"
    assert reader.closed is True
    with pytest.raises(RuntimeError, match="^native interchange reader is closed$"):
        reader.read_batch(1)


# ---- fragment wrapper --------------------------------------------------------


@pytest.mark.parametrize(
    ("declaration", "encoding", "expected"),
    [
        pytest.param("xmlns:q='a&apos;b'", "utf-8", "a'b", id="apostrophe-under-apostrophes"),
        pytest.param("xmlns:q='a&amp;b&apos;c'", "utf-8", "a&b'c", id="references"),
        pytest.param('xmlns:q="x\'y"', "utf-8", "x'y", id="apostrophe"),
        pytest.param("xmlns='d&#x27;e'", "iso-8859-1", "d'e", id="latin-1-default"),
    ],
)
def test_namespace_values_keep_the_fragment_well_formed(
    tmp_path: Path, declaration: str, encoding: str, expected: str
) -> None:
    unit = '<tu tuid="a"><note/><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    doc = (
        f'<?xml version="1.0" encoding="{encoding}"?>'
        f'<tmx {declaration}><header srclang="en"/><body>{unit}</body></tmx>'
    )
    (record,) = read_all(write(tmp_path, doc.encode(encoding)))
    # Values like these are no valid URIs; the parser warns about that and
    # goes on, but nothing else may go wrong.
    parser = etree.XMLParser(recover=True)
    fragment = etree.fromstring(record[7], parser)
    assert [e.type_name for e in parser.error_log if not e.type_name.startswith("WAR_NS_URI")] == []
    assert etree.QName(fragment).localname == "movra-fragment"
    assert list(fragment.nsmap.values()) == [expected]
    assert [child.get("tuid") for child in fragment] == ["a"]


@pytest.mark.parametrize(
    "declaration",
    [
        "xmlns:q='a\"b'",
        'xmlns:q="a&quot;b"',
        "xmlns:q='a&lt;b'",
        'xmlns:q=""',
        'xmlns="urn:a b"',
        'xmlns:q="a%zz"',
        'xmlns:q="a#b#c"',
        'xmlns:q="d\u00e9"',
    ],
)
def test_namespace_values_that_are_no_uri_are_refused(tmp_path: Path, declaration: str) -> None:
    unit = '<tu tuid="a"><note/><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    doc = f'<?xml version="1.0"?><tmx {declaration}><header srclang="en"/><body>{unit}</body></tmx>'
    with pytest.raises(etree.XMLSyntaxError):
        etree.fromstring(doc.encode())
    name = declaration.split("=")[0]
    with pytest.raises(ValueError, match=f"^invalid XML: invalid namespace URI in {name} at byte 21 in "):
        read_all(write(tmp_path, doc.encode()))


# ---- declared encodings -------------------------------------------------------


def declared(encoding: str, text: str, codec: str) -> bytes:
    unit = f'<tu tuid="a"><note/><tuv xml:lang="xx"><seg>{text}</seg></tuv></tu>'
    doc = f'<?xml version="1.0" encoding="{encoding}"?>' + tmx(unit)
    return doc.encode(codec)


# JIS rows whose second byte is '<' or '&' under the escape sequence.
JIS_MARKUP = b"\x1b$B$<$&\x1b(B".decode("iso-2022-jp")


@pytest.mark.parametrize(
    ("encoding", "data"),
    [
        pytest.param(
            "ISO-2022-JP", declared("ISO-2022-JP", JIS_MARKUP, "iso-2022-jp"), id="iso-2022-jp"
        ),
        pytest.param("iso-2022-kr", declared("iso-2022-kr", "x", "ascii"), id="iso-2022-kr"),
        pytest.param("UTF-7", declared("UTF-7", "a<b", "utf-7"), id="utf-7"),
        pytest.param("UTF-32", declared("UTF-32", "x", "ascii"), id="utf-32"),
        pytest.param("IBM037", declared("IBM037", "x", "ascii"), id="ebcdic"),
    ],
)
def test_encodings_that_reuse_ascii_bytes_are_refused(
    tmp_path: Path, encoding: str, data: bytes
) -> None:
    with pytest.raises(ValueError) as info:
        read_all(write(tmp_path, data))
    assert (
        str(info.value)
        == f'invalid XML: unsupported encoding "{encoding}" in {tmp_path / "doc.tmx"}'
    )


@pytest.mark.parametrize(
    ("encoding", "codec", "text"),
    [
        # Trail bytes 0x5C and 0x7B-0x7D are ASCII values, but never markup ones.
        pytest.param(
            "Shift_JIS", "shift_jis", "\u8868\u793a\u30bd\u30d5\u30c8\u672c", id="shift-jis"
        ),
        pytest.param("Big5", "big5", "\u8a31\u529f\u84cb", id="big5"),
        pytest.param("GBK", "gbk", "\u4e2d\u6587\u4e02\u4e90", id="gbk"),
        pytest.param("EUC-JP", "euc-jp", "\u65e5\u672c\u8a9e", id="euc-jp"),
        pytest.param(
            "windows-1251", "cp1251", "\u041f\u0440\u0438\u0432\u0435\u0442", id="windows-1251"
        ),
    ],
)
def test_ascii_compatible_encodings_are_read(
    tmp_path: Path, encoding: str, codec: str, text: str
) -> None:
    (record,) = read_all(write(tmp_path, declared(encoding, text, codec)))
    assert record[4] == [("xx", text)]
    unit = f'<tu tuid="a"><note/><tuv xml:lang="xx"><seg>{text}</seg></tuv></tu>'
    assert record[7] == f"<movra-fragment>{unit}</movra-fragment>".encode()


@pytest.mark.parametrize(
    "encoding", ["ISO-8859-1", "Shift_JIS", "UTF-16", "IBM037"], ids=lambda e: e.lower()
)
def test_utf8_byte_order_mark_wins_over_the_declaration(tmp_path: Path, encoding: str) -> None:
    text = "caf\u00e9 \u20ac \U0001f600"
    data = b"\xef\xbb\xbf" + declared(encoding, text, "utf-8")
    (record,) = read_all(write(tmp_path, data))
    assert record[4] == [("xx", text)]
    assert text.encode() in record[7]


@pytest.mark.parametrize(
    ("start", "name"),
    [
        pytest.param(b"\xff\xfe\x00\x00", "UTF-32LE", id="le-mark"),
        pytest.param(b"\x00\x00\xfe\xff", "UTF-32BE", id="be-mark"),
        pytest.param(b"", "UTF-32LE", id="le-no-mark"),
    ],
)
def test_utf32_is_refused_as_an_unsupported_encoding(
    tmp_path: Path, start: bytes, name: str
) -> None:
    codec = "utf-32-be" if name.endswith("BE") else "utf-32-le"
    data = start + '<?xml version="1.0"?>'.encode(codec) + tmx(seg_unit("x")).encode(codec)
    with pytest.raises(ValueError) as info:
        read_all(write(tmp_path, data))
    assert (
        str(info.value) == f'invalid XML: unsupported encoding "{name}" in {tmp_path / "doc.tmx"}'
    )


# ---- long character data ------------------------------------------------------


@pytest.mark.parametrize(
    ("encoding", "codec", "piece"),
    [
        pytest.param("UTF-8", "utf-8", "a\u00e9\u20ac\U0001f600\r\n]]", id="utf-8"),
        pytest.param("UTF-16", "utf-16", "a\u00e9\u20ac\U0001f600\r\n]]", id="utf-16"),
        pytest.param("ISO-8859-1", "latin-1", "a\u00e9\u00ff\r\n]]", id="latin-1"),
        pytest.param("Shift_JIS", "shift_jis", "\u8868\u793a\u30bd\r\n]]", id="shift-jis"),
    ],
)
@pytest.mark.parametrize("cdata", [False, True], ids=["text", "cdata"])
def test_long_character_data_reads_whole(
    tmp_path: Path, encoding: str, codec: str, piece: str, cdata: bool
) -> None:
    # Several read buffers of it: handed on in parts, cut after whole characters
    # and never between CR and LF, dropped or kept.
    text = "".join(piece[: 1 + i % len(piece)] for i in range(30000))
    if not cdata:
        text = text.replace("]", "")
    written = f"<![CDATA[{text}]]>" if cdata else text
    note = f"<note>{written}</note>"
    body = f'<tu tuid="a">{note}<tuv xml:lang="en"><seg>{written}</seg></tuv></tu>'
    doc = f'<?xml version="1.0" encoding="{encoding}"?>' + tmx(body)
    (record,) = read_all(write(tmp_path, doc.encode(codec)), mode="text")
    assert record[2] == text.replace("\r\n", "\n").replace("\r", "\n")
