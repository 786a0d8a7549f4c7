"""Texts through the native Reader's fast paths: string widths, line ends and
attribute values at every position of a word, tags across the read buffer."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra._movra_native import Reader

READ_BUFFER = 65536


def read_all(path: Path, fmt: str = "tmx", mode: str = "full") -> list[tuple]:
    reader = Reader(str(path), fmt, mode=mode)
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    reader.close()
    return records


def write(tmp_path: Path, text: str, name: str = "doc.tmx") -> Path:
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return path


def tmx(body: str, pad: str = "") -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"/>'
        f"{pad}<body>{body}</body></tmx>\n"
    )


def unit(tuid: str, source: str, target: str) -> str:
    return (
        f'<tu tuid="{tuid}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>'
    )


# Texts of each string width, short and past the eight-byte word, with the
# widest character first, last and in the middle.
WIDTHS = [
    "",
    "plain",
    "plain ascii text longer than a word",
    "\u00e9",
    "caf\u00e9 au lait, long enough to pass a word",
    "\u00ffy\u00e0",
    "\u0100",
    "price in \u20ac and \u00a3 and more words",
    "\u20ac" * 9,
    "\U0001f600",
    "smile \U0001f600 with \u00e9 and \u20ac mixed",
    "\U0010fffd end",
    "\ud7ff\ue000\ufffd",
]


@pytest.mark.parametrize("text", WIDTHS)
def test_texts_of_every_width_come_back_as_equal_strings(tmp_path: Path, text: str) -> None:
    tuid = text or "empty"
    path = write(tmp_path, tmx(unit(tuid, text, text[::-1])))
    [rec] = read_all(path)
    assert rec[1] == tuid
    assert rec[2] == text
    assert rec[4] == [("de", text[::-1])]
    assert rec[6] == {"unit_id": tuid}
    # Equal strings hash alike and find each other as keys: same width, same length.
    assert {text: 1}[rec[2]] == 1
    assert [len(rec[2]), rec[2].isascii()] == [len(text), text.isascii()]


def positioned(special: str) -> list[str]:
    """`special` at each place of a text that spans two words."""
    base = "abcdefghijklmnopq"
    return [base[:i] + special + base[i:] for i in range(0, 17, 3)]


@pytest.mark.parametrize(
    ("written", "read"),
    [
        *[(t, t.replace("\r\n", "\n").replace("\r", "\n")) for t in positioned("\r\n")],
        *[(t, t.replace("\r", "\n")) for t in positioned("\r")],
        *[(t, t) for t in positioned("\t")],
        *[(t, t) for t in positioned("\n")],
        *[(t, t) for t in positioned("\x7f")],
        *[(t, t) for t in positioned("\ufffd")],
        *[(t, t.replace("&amp;", "&")) for t in positioned("&amp;")],
        ("\r\r\n\n\r", "\n\n\n\n"),
    ],
)
def test_segment_text_line_ends_and_characters(tmp_path: Path, written: str, read: str) -> None:
    path = write(tmp_path, tmx(unit("u", written, "x")))
    [rec] = read_all(path)
    assert rec[2] == read


@pytest.mark.parametrize(
    ("written", "read"),
    [
        *[(t, t.replace("\t", " ")) for t in positioned("\t")],
        *[(t, t.replace("\n", " ")) for t in positioned("\n")],
        *[(t, t.replace("\r\n", " ")) for t in positioned("\r\n")],
        *[(t, t.replace("&amp;", "&")) for t in positioned("&amp;")],
        *[(t, t.replace("&#x263a;", "\u263a")) for t in positioned("&#x263a;")],
        *[(t, t) for t in positioned("\x7f")],
        *[(t, t) for t in positioned("\u20ac")],
        *[(t, t) for t in positioned("\ufffd")],
    ],
)
def test_attribute_values_are_normalised_at_every_position(
    tmp_path: Path, written: str, read: str
) -> None:
    path = write(tmp_path, tmx(unit(written, "s", "t")))
    [rec] = read_all(path)
    assert rec[1] == read
    assert rec[6] == {"unit_id": read}


@pytest.mark.parametrize(
    ("tag", "message"),
    [
        ('<tu tuid="a" b>', "invalid XML: attribute without a value"),
        ('<tu tuid="a"b="1">', "invalid XML: attributes must be separated by whitespace"),
        ('<tu b="<" tuid="a">', "invalid XML: '<' is not allowed in an attribute value"),
        ('<tu tuid="a" 1b="2">', "invalid XML: invalid attribute name"),
        ("<tu tuid=a>", "invalid XML: attribute value must be quoted"),
    ],
)
def test_malformed_unit_attributes_fail_with_the_walker_message(
    tmp_path: Path, tag: str, message: str
) -> None:
    body = tag + '<tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    path = write(tmp_path, tmx(body))
    with pytest.raises(ValueError) as info:
        read_all(path)
    assert str(info.value) == f"{message} in {path}"


def test_attribute_before_a_malformed_one_is_still_found_on_a_child(tmp_path: Path) -> None:
    # The language comes before the fault; the other attributes make the unit complex
    # (the host reads them from its bytes) and the fault fails no read here.
    body = '<tu tuid="a"><tuv xml:lang="en" x="1"y="2"><seg>x</seg></tuv></tu>'
    path = write(tmp_path, tmx(body))
    assert read_all(path) == [
        (
            True,
            "a",
            "x",
            None,
            [],
            "unknown",
            {"unit_id": "a"},
            f"<movra-fragment>{body}</movra-fragment>".encode(),
        )
    ]
    assert read_all(path, mode="text") == [
        (False, "a", "x", None, [], "unknown", {"unit_id": "a"}, None)
    ]


@pytest.mark.parametrize("shift", [-40, -23, -17, -16, -9, -5, -1, 0, 1, 7, 15, 16, 33])
def test_tags_across_the_read_buffer_boundary(tmp_path: Path, shift: int) -> None:
    head = tmx("")
    before_body = head.index("<body>")
    # Padding places the second unit's tags around the end of the first buffer.
    first = unit("first", "one", "eins")
    pad = " " * (READ_BUFFER + shift - before_body - len("<body>") - len(first))
    body = first + unit("second", 'a "quoted" text', "zwei") + unit("third", "drei", "three")
    path = write(tmp_path, tmx(body, pad))
    ids = [(r[1], r[2], r[4]) for r in read_all(path)]
    assert ids == [
        ("first", "one", [("de", "eins")]),
        ("second", 'a "quoted" text', [("de", "zwei")]),
        ("third", "drei", [("de", "three")]),
    ]


@pytest.mark.parametrize(
    "tag",
    [
        '<tu tuid="a>b" x=\'c>"d\'>',
        '<tu x="' + "y" * (READ_BUFFER + 100) + '" tuid="a>b">',
    ],
)
def test_quoted_greater_than_signs_stay_inside_the_tag(tmp_path: Path, tag: str) -> None:
    body = tag + '<tuv xml:lang="en"><seg>s</seg></tuv></tu>'
    path = write(tmp_path, tmx(body))
    [rec] = read_all(path)
    assert rec[:3] == (True, "a>b", "s")
    assert rec[7].endswith(b"</tu></movra-fragment>")


# More languages than are kept normalised at once, as written and as read.
LANGUAGES = [
    ("de", "de"),
    ("fr_FR", "fr-FR"),
    ("IT-it", "it-IT"),
    ("es", "es"),
    ("pt-br", "pt-BR"),
    ("nl", "nl"),
    ("sv", "sv"),
    ("da", "da"),
    ("fi", "fi"),
    ("nb", "nb"),
    ("DE", "de"),
    ("fr-fr", "fr-FR"),
]


def test_many_languages_keep_their_own_forms_unit_after_unit(tmp_path: Path) -> None:
    tuvs = "".join(f'<tuv xml:lang="{w}"><seg>{w}</seg></tuv>' for w, _ in LANGUAGES)
    body = f'<tu tuid="a"><tuv xml:lang="en"><seg>s</seg></tuv>{tuvs}</tu>' * 3
    path = write(tmp_path, tmx(body))
    reader = Reader(str(path), "tmx")
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    expected = [(norm, written) for written, norm in LANGUAGES]
    assert [r[4] for r in records] == [expected] * 3
    assert reader.target_locales == list(dict.fromkeys(n for _, n in LANGUAGES))


def test_extension_values_follow_each_record_when_they_repeat_and_change(tmp_path: Path) -> None:
    originals = ["a", "a", "r" * 70, "r" * 70, "b", "a", "\u00e9", "\u00e9"]
    files = "".join(
        f'<file id="f{i}" original="{o}"><unit id="u{i}"><segment id="{"s" if i % 3 else "t"}">'
        f"<source>x</source></segment></unit></file>"
        for i, o in enumerate(originals)
    )
    doc = (
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en">'
        f"{files}</xliff>"
    )
    path = write(tmp_path, doc, "doc.xlf")
    for batch_size in (1, 3, 256):
        reader = Reader(str(path), "xliff")
        records: list[tuple] = []
        while batch := reader.read_batch(batch_size):
            records.extend(batch)
        got = [(r[6]["resource"], r[6]["resource_index"], r[6]["segment_id"]) for r in records]
        assert got == [(o, str(i), "s" if i % 3 else "t") for i, o in enumerate(originals)], (
            batch_size
        )
