"""The native PO parser: entry boundaries, keywords, literals, comments, positioned errors, limits."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra.parsers.po.stream import iter_po_entries
from tests.native._po import HEADER, error_text, read_units, summary, write

MAX_LINE = 1048576
MAX_ENTRY = 16777216


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param("", [], id="empty-file"),
        pytest.param("# a\n\n#. b\n#: c.c:1\n\n\n", [], id="comments-and-blank-lines"),
        pytest.param(
            'msgid "a"\nmsgstr "b"', [("a", "a", "b", "translated")], id="no-final-newline"
        ),
        pytest.param(
            'msgctxt "c"\nmsgstr "x"\n\nmsgid "a"\nmsgstr ""\n',
            [("a", "a", None, "new")],
            id="block-without-msgid-at-blank-line",
        ),
        pytest.param(
            'msgid "a"\nmsgstr ""\n\nmsgctxt "c"\nmsgid_plural "p"\nmsgstr "x"',
            [("a", "a", None, "new")],
            id="block-without-msgid-at-end",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "x"\nmsgid "b"\nmsgstr "y"\n',
            [("a", "a", "x", "translated"), ("b", "b", "y", "translated")],
            id="msgid-after-msgstr-begins-an-entry",
        ),
        pytest.param(
            'msgid\t"a"\nmsgstr\u00a0"b"\n', [("a", "a", "b", "translated")], id="tab-nbsp"
        ),
        pytest.param(
            'msgid ""\n  "a"  \nmsgstr "b"\n',
            [("a", "a", "b", "translated")],
            id="indented-continuation",
        ),
        pytest.param(
            '#~   msgid "gone"\n#~ msgstr "weg"\n\nmsgid "a"\nmsgstr ""\n',
            [("a", "a", None, "new")],
            id="obsolete-indented-keyword",
        ),
        pytest.param(
            '#~| msgid "old"\n#~ msgid "gone"\n\nmsgid "a"\nmsgstr ""\n',
            [("a", "a", None, "new")],
            id="obsolete-previous-msgid",
        ),
        pytest.param('#~ any text at all\nmsgid "a"\nmsgstr ""\n', [], id="obsolete-unknown-line"),
        pytest.param('#~\nmsgid "a"\nmsgstr ""\n', [], id="obsolete-marker-alone"),
        pytest.param(
            'msgid "a"\nmsgid_plural "as"\nmsgstr[0]"x"\nmsgstr[+1] \t"y"\n',
            [("a", "a", "x", "translated"), ("a[1]", "as", "y", "translated")],
            id="plural-keyword-forms",
        ),
        pytest.param(
            'msgid "a"\nmsgid_plural "as"\nmsgstr[1] "y"\nmsgstr[0] "x"\nmsgstr[0] "z"\n"!"\n',
            [("a", "a", "z!", "translated"), ("a[1]", "as", "y", "translated")],
            id="plural-order-and-replacement",
        ),
        pytest.param(
            'msgid "a"\nmsgid_plural "as"\nmsgstr[0004294967295] "y"\n',
            [("a", "a", None, "new"), ("a[4294967295]", "as", "y", "translated")],
            id="largest-plural-index",
        ),
        pytest.param(
            '\ufeffmsgid "a"\nmsgstr ""\n', [("a", "a", None, "new")], id="byte-order-mark"
        ),
        pytest.param('msgid "a"b"\nmsgstr ""\n', [('a"b', 'a"b', None, "new")], id="inner-quote"),
        pytest.param(
            'msgid "a"\r\nmsgstr ""\r\n"b"\r\r\n',
            [("a", "a", "b", "translated")],
            id="cr-before-crlf",
        ),
        pytest.param(
            ' \t\u3000\nmsgid "a"\nmsgstr ""\n\u2028\n',
            [("a", "a", None, "new")],
            id="unicode-blank-lines",
        ),
    ],
)
def test_entries(tmp_path: Path, body: str, expected: list) -> None:
    assert summary(read_units(write(tmp_path, body))) == expected


def test_line_ends_do_not_change_entries(tmp_path: Path) -> None:
    text = HEADER + '# note\nmsgctxt "c"\nmsgid ""\n"a"\nmsgstr "b"\n\nmsgid "d"\nmsgstr "e"\n'
    lf = read_units(write(tmp_path, text, "lf.po"))
    crlf = read_units(write(tmp_path, text.replace("\n", "\r\n"), "crlf.po"))
    assert lf == crlf and len(lf) == 2


def test_comments_flags_references_and_previous(tmp_path: Path) -> None:
    body = (
        "# translator  \n"
        "#\n"
        "#.\t extracted \n"
        "#: src/a.c:10 b.c C:\\x\\y.c:7 d.c: :5\n"
        "#: e.c:\u00a0f.c:8\n"
        "#, fuzzy, , c-format,\n"
        "#,Fuzzy\n"
        '#| msgid "old\\n"\n'
        "# a block lost at the blank line\n"
        'msgid "a"\nmsgstr "b"\n'
    )
    ((key, data),) = read_units(write(tmp_path, HEADER + body))
    assert key == "a"
    assert [(c.context, c.context_key, c.extensions) for c in data.comments] == [
        ("translator  ", None, {"po_comment_kind": "translator"}),
        ("", None, {"po_comment_kind": "translator"}),
        ("a block lost at the blank line", None, {"po_comment_kind": "translator"}),
        ("extracted ", None, {"po_comment_kind": "extracted"}),
    ]
    assert data.extensions == {
        "po_msgid": "a",
        "po_entry_index": "0",
        "flags": "c-format, Fuzzy",
        "references": "src/a.c:10, b.c, C:\\x\\y.c:7, d.c, :5, e.c, f.c:8",
        "po_previous": 'msgid "old\\n"',
    }
    assert data.status.value == "draft"


def test_comment_block_before_a_blank_line_is_dropped(tmp_path: Path) -> None:
    ((_, data),) = read_units(write(tmp_path, '# lost\n#, fuzzy\n\nmsgid "a"\nmsgstr "b"\n'))
    assert data.comments == [] and data.status.value == "translated"


@pytest.mark.parametrize(
    ("escape", "text"),
    [
        (r"\n\t\r\a\b\f\v", "\n\t\r\a\b\f\v"),
        (r"\\\"", '\\"'),
        (r"\x41BC", "\u41bc"),
        (r"\x0000000041", "A"),
        (r"\x7", "\x07"),
        (r"\x10FFFF", "\U0010ffff"),
        (r"\101", "A"),
        (r"\1014", "A4"),
        (r"\0", "\x00"),
        (r"\777", "\u01ff"),
        (r"\8\9", "89"),
        (r"\X41\u0041\'\?", "X41u0041'?"),
        ("\\\u00e9\\\U0001f600", "\u00e9\U0001f600"),
    ],
)
def test_escapes(tmp_path: Path, escape: str, text: str) -> None:
    ((_, data),) = read_units(write(tmp_path, f'msgid "k"\nmsgstr "{escape}"\n'))
    assert data.target == text


@pytest.mark.parametrize(
    ("body", "line", "detail"),
    [
        pytest.param(
            'msgid "a" \n', 1, 'invalid PO string literal: "\\"a\\" "', id="blank-after-literal"
        ),
        pytest.param(
            'msgid "a"\r\r\n', 1, 'invalid PO string literal: "\\"a\\"\\r"', id="cr-after-literal"
        ),
        pytest.param("msgid a\n", 1, 'invalid PO string literal: "a"', id="unquoted"),
        pytest.param('msgid "\n', 1, 'invalid PO string literal: "\\""', id="one-quote"),
        pytest.param('  msgid "a"\n', 1, 'unsupported PO syntax: "  msgid \\"a\\""', id="indented"),
        pytest.param(
            'msgid "a"\nfoo\t\x01\u200b\n',
            2,
            'unsupported PO syntax: "foo\\t\\u{1}\\u{200b}"',
            id="debug-string",
        ),
        pytest.param(
            'msgid "a"\n\ufeffmsgstr ""\n',
            2,
            'unsupported PO syntax: "\\u{feff}msgstr \\"\\""',
            id="later-byte-order-mark",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[4294967296] "x"\n',
            2,
            'unsupported PO syntax: "msgstr[4294967296] \\"x\\""',
            id="index-past-32-bits",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[-1] "x"\n',
            2,
            'unsupported PO syntax: "msgstr[-1] \\"x\\""',
            id="negative-index",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[+] "x"\n',
            2,
            'unsupported PO syntax: "msgstr[+] \\"x\\""',
            id="lone-sign",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[] "x"\n',
            2,
            'unsupported PO syntax: "msgstr[] \\"x\\""',
            id="empty-index",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[1]\n',
            2,
            'unsupported PO syntax: "msgstr[1]"',
            id="index-without-literal",
        ),
        pytest.param(
            'msgid "a"\nmsgstr\n', 2, 'unsupported PO syntax: "msgstr"', id="keyword-alone"
        ),
        pytest.param(
            'msgid "\\"\n', 1, "PO string ends with an escape prefix", id="escaped-closing-quote"
        ),
        pytest.param('msgid "\\x"\n', 1, "PO hexadecimal escape has no digits", id="hex-at-end"),
        pytest.param('msgid "\\xg"\n', 1, "PO hexadecimal escape has no digits", id="hex-no-digit"),
        pytest.param(
            'msgid "\\x100000000"\n',
            1,
            "invalid PO escape: number too large to fit in target type",
            id="hex-past-32-bits",
        ),
        pytest.param(
            'msgid "\\xFFFFFFFF"\n',
            1,
            "PO escape does not encode a Unicode scalar value: U+FFFFFFFF",
            id="hex-32-bits",
        ),
        pytest.param(
            'msgid "\\x110000"\n',
            1,
            "PO escape does not encode a Unicode scalar value: U+110000",
            id="past-unicode",
        ),
        pytest.param(
            'msgid "\\xD800"\n',
            1,
            "PO escape does not encode a Unicode scalar value: U+D800",
            id="surrogate-escape",
        ),
        pytest.param(
            'msgid "a"\nmsgstr ""\n\n# c\n\nmsgid "b"\n"\\xdfff"\n',
            7,
            "PO escape does not encode a Unicode scalar value: U+DFFF",
            id="line-number",
        ),
    ],
)
def test_positioned_errors(tmp_path: Path, body: str, line: int, detail: str) -> None:
    path = write(tmp_path, body)
    assert error_text(path) == f"{path}:{line}: {detail}"


@pytest.mark.parametrize(
    ("raw", "detail"),
    [
        pytest.param(
            b'msgid "\xc0\xaf"', "invalid utf-8 sequence of 1 bytes from index 7", id="overlong-2"
        ),
        pytest.param(
            b'msgid "\xe0\x80\xaf"',
            "invalid utf-8 sequence of 1 bytes from index 7",
            id="overlong-3",
        ),
        pytest.param(
            b'msgid "\xf0\x80\x80\xaf"',
            "invalid utf-8 sequence of 1 bytes from index 7",
            id="overlong-4",
        ),
        pytest.param(
            b'msgid "\xed\xa0\x80"',
            "invalid utf-8 sequence of 1 bytes from index 7",
            id="surrogate",
        ),
        pytest.param(
            b'msgid "\xf4\x90\x80\x80"',
            "invalid utf-8 sequence of 1 bytes from index 7",
            id="past-unicode",
        ),
        pytest.param(
            b'msgid "\x80"', "invalid utf-8 sequence of 1 bytes from index 7", id="continuation"
        ),
        pytest.param(
            b'msgid "\xf5\x80"', "invalid utf-8 sequence of 1 bytes from index 7", id="lead-f5"
        ),
        pytest.param(
            b'msgid "\xe2\x82"', "invalid utf-8 sequence of 2 bytes from index 7", id="short-3"
        ),
        pytest.param(
            b'msgid "\xf0\x9f\x98"', "invalid utf-8 sequence of 3 bytes from index 7", id="short-4"
        ),
        pytest.param(
            b'msgid "ok\xc3\xa9\xe2\x82',
            "incomplete utf-8 byte sequence from index 11",
            id="truncated-at-line-end",
        ),
        pytest.param(
            b'msgid "\xf0\x9f', "incomplete utf-8 byte sequence from index 7", id="truncated-4"
        ),
    ],
)
def test_utf8_errors(tmp_path: Path, raw: bytes, detail: str) -> None:
    path = write(tmp_path, b'msgid "a"\nmsgstr ""\n\n' + raw + b'\nmsgstr ""\n')
    assert error_text(path) == f"{path}:4: PO input is not valid UTF-8: {detail}"


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            'msgid "a"\nmsgstr ""\n"first "\n\n \n"second"\n\nmsgid "b"\nmsgstr "B"\n',
            [("a", "first second"), ("b", "B")],
            id="msgstr-across-blank-lines",
        ),
        pytest.param(
            'msgid ""\n"a"\n\n"b"\nmsgstr "AB"\n', [("ab", "AB")], id="msgid-across-a-blank-line"
        ),
        pytest.param(
            'msgid "a"\nmsgstr "A"\n\n# c\nmsgid "b"\nmsgstr "B"\n',
            [("a", "A"), ("b", "B")],
            id="a-comment-after-the-blank-line-begins-an-entry",
        ),
    ],
)
def test_strings_after_blank_lines_go_on_with_the_field(
    tmp_path: Path, body: str, expected: list[tuple[str, str]]
) -> None:
    # As gettext reads them (msgcat joins them too); the Python reader agrees.
    path = write(tmp_path, HEADER + body)
    units = read_units(path)
    assert [(data.source, data.target) for _, data in units] == expected
    python = [(e.msgid, e.msgstr) for e in iter_po_entries(path) if e.msgid]
    assert python == expected


def test_continuation_before_a_field_names_its_line(tmp_path: Path) -> None:
    path = write(tmp_path, '# c\n"a"\n')
    assert error_text(path) == f"{path}:2: PO continuation appears before a field"


@pytest.mark.parametrize("bom", [False, True], ids=["plain", "after-byte-order-mark"])
@pytest.mark.parametrize("extra", [0, 1], ids=["at-limit", "past-limit"])
def test_line_length_limit(tmp_path: Path, bom: bool, extra: int) -> None:
    first = ("\ufeff" if bom else "") + "#" + "a" * (MAX_LINE - 1 + extra) + "\r\n"
    later = 'msgid "' + "b" * (MAX_LINE - 8 + extra) + '"\n'
    for name, text, line in [("first", first, 1), ("later", "# c\n" + later, 2)]:
        path = write(tmp_path, text + 'msgid "z"\nmsgstr ""\n', f"{name}.po")
        if extra:
            assert error_text(path) == (
                f"{path}:{line}: PO physical line exceeds the {MAX_LINE}-byte content limit"
            )
        else:
            assert read_units(path)


@pytest.mark.parametrize("extra", [0, 1], ids=["at-limit", "past-limit"])
def test_entry_byte_limit(tmp_path: Path, extra: int) -> None:
    # Sixteen comment lines of 1048575 raw bytes, the msgid line and a short last line that
    # brings the raw size of the entry (its terminators included) to the limit.
    big = "#" + "a" * 1048573 + "\n"
    last = "#" + "b" * (5 - 1 + extra) + "\n"
    entry = big * 16 + 'msgid "k"\n' + last
    assert len(entry) == MAX_ENTRY + extra
    path = write(tmp_path, HEADER + entry)
    if extra:
        assert error_text(path) == (
            f"{path}:22: PO entry starting on line 5 exceeds the {MAX_ENTRY}-byte cumulative "
            "raw-input limit"
        )
    else:
        ((key, data),) = read_units(path)
        assert key == "k" and len(data.comments) == 17
