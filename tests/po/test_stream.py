"""The PO entry stream: entries, comments, literals, header fields and limits."""

from __future__ import annotations

import contextlib

import pytest

from movra.parsers.po import stream
from movra.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_from_header
from tests.po.conftest import needs_proc_fd, open_descriptors


def read(write_po, content) -> list[PoEntryRecord]:
    return list(iter_po_entries(write_po(content)))


def test_module_exports():
    assert stream.__all__ == ["PoEntryRecord", "iter_po_entries", "metadata_from_header"]


def test_record_fields_and_defaults():
    record = PoEntryRecord()
    assert list(record.__record_fields__) == [
        "obsolete",
        "msgctxt",
        "msgid",
        "msgid_plural",
        "msgstr",
        "msgstr_plural",
        "flags",
        "comment",
        "tcomment",
        "comment_lines",
        "tcomment_lines",
        "occurrences",
        "previous",
    ]
    assert record.msgctxt is None and record.msgstr_plural == {} and record.obsolete == 0
    assert record == PoEntryRecord() and record != PoEntryRecord(msgid="x")


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        pytest.param("", [], id="empty-file"),
        pytest.param("# only\n#. comments\n\n\n#, fuzzy\n", [], id="comments-and-blanks"),
        pytest.param(
            'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "a"\nmsgstr "b"\n',
            [
                PoEntryRecord(msgstr="Language: de\n"),
                PoEntryRecord(msgid="a", msgstr="b"),
            ],
            id="header-comes-out-first",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "b"', [PoEntryRecord(msgid="a", msgstr="b")], id="last-without-eol"
        ),
        pytest.param(
            '# stray\n#: x.c:1\n\nmsgid "a"\nmsgstr ""\n',
            [PoEntryRecord(msgid="a")],
            id="comment-block-before-blank-dropped",
        ),
        pytest.param(
            '# one\n#, fuzzy\nmsgid "a"\nmsgstr "b"\n# two\n#, c-format\nmsgid "c"\nmsgstr "d"\n',
            [
                PoEntryRecord(
                    msgid="a", msgstr="b", flags=["fuzzy"], tcomment="one", tcomment_lines=["one"]
                ),
                PoEntryRecord(
                    msgid="c",
                    msgstr="d",
                    flags=["c-format"],
                    tcomment="two",
                    tcomment_lines=["two"],
                ),
            ],
            id="no-blank-line-comment-starts-next",
        ),
        pytest.param(
            '#~ msgctxt "k"\n#~ msgid "a"\n#~ msgstr ""\n#~ "b"\n',
            [PoEntryRecord(obsolete=1, msgctxt="k", msgid="a", msgstr="b")],
            id="all-obsolete",
        ),
        pytest.param(
            'msgid "a"\n#~ msgstr "b"\n',
            [PoEntryRecord(obsolete=1, msgid="a", msgstr="b")],
            id="one-obsolete-line-marks-entry",
        ),
        pytest.param(
            '#~\nmsgid "a"\nmsgstr ""\n',
            [PoEntryRecord(obsolete=1, msgid="a")],
            id="bare-obsolete-mark",
        ),
        pytest.param(
            '#~ #, fuzzy\nmsgid "a"\nmsgstr ""\n',
            [PoEntryRecord(obsolete=1, msgid="a", flags=["fuzzy"])],
            id="obsolete-flags-line",
        ),
        pytest.param("#~\n#~   \n", [], id="obsolete-marks-alone-give-nothing"),
        pytest.param(
            '#~| msgid "a"\n#~, fuzzy\n#~: a.c:1\n#~. note\n#~ msgid "b"\n#~ msgstr "c"\n',
            [
                PoEntryRecord(
                    obsolete=1,
                    msgid="b",
                    msgstr="c",
                    flags=["fuzzy"],
                    comment="note",
                    comment_lines=["note"],
                    occurrences=[("a.c", "1")],
                    previous=['msgid "a"'],
                )
            ],
            id="obsolete-comment-lines",
        ),
        pytest.param(
            'msgctxt ""\nmsgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n',
            [PoEntryRecord(msgctxt="", msgid="a"), PoEntryRecord(msgid="b")],
            id="empty-context-kept",
        ),
        pytest.param(
            'msgctxt "c"\n"tx"\nmsgid ""\n"a"\n"b"\nmsgid_plural "p"\n"s"\n'
            'msgstr[0] "x"\n"y"\nmsgstr[1] ""\n"z"\n',
            [
                PoEntryRecord(
                    msgctxt="ctx", msgid="ab", msgid_plural="ps", msgstr_plural={0: "xy", 1: "z"}
                )
            ],
            id="continuations-extend-the-current-field",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[1] "one"\nmsgstr[0] "zero"\nmsgstr[1] "again"\nmsgstr[007] "s"\n',
            [PoEntryRecord(msgid="a", msgstr_plural={1: "again", 0: "zero", 7: "s"})],
            id="plural-index-order-and-replacement",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[\u0661] "x"\nmsgstr[\U0001d7d0] "y"\n',
            [PoEntryRecord(msgid="a", msgstr_plural={1: "x", 2: "y"})],
            id="unicode-digit-index",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "1"\nmsgid "b"\nmsgstr "2"\n',
            [PoEntryRecord(msgid="a", msgstr="1"), PoEntryRecord(msgid="b", msgstr="2")],
            id="msgid-after-translation-starts-next",
        ),
        pytest.param(
            'msgid "a"\nmsgid "b"\nmsgstr "2"\n',
            [PoEntryRecord(msgid="b", msgstr="2")],
            id="repeated-keyword-before-translation-replaces",
        ),
        pytest.param(
            'msgid "a"\nmsgstr[0] "1"\nmsgctxt "k"\nmsgid "b"\nmsgstr ""\n'
            '#~ msgid "c"\n#~ msgstr "3"\n',
            [
                PoEntryRecord(msgid="a", msgstr_plural={0: "1"}),
                PoEntryRecord(msgctxt="k", msgid="b"),
                PoEntryRecord(obsolete=1, msgid="c", msgstr="3"),
            ],
            id="obsolete-mark-belongs-to-the-next-entry",
        ),
        pytest.param(
            'msgid "a " \t"b\\"" "\\303\\251"\nmsgstr ""\n',
            [PoEntryRecord(msgid='a b"\u00e9')],
            id="literals-on-one-line-concatenate",
        ),
        pytest.param(
            'msgid "a"b"\nmsgstr ""\n', [PoEntryRecord(msgid='a"b')], id="inner-quote-kept"
        ),
        pytest.param(
            '#\n# t\n#.  e1 \n#.\n#| msgid "old \\n"\n#|\nmsgid "a"\nmsgstr ""\n',
            [
                PoEntryRecord(
                    msgid="a",
                    tcomment="\nt",
                    tcomment_lines=["", "t"],
                    comment="e1\n",
                    comment_lines=["e1", ""],
                    previous=['msgid "old \\n"', ""],
                )
            ],
            id="comment-kinds",
        ),
        pytest.param(
            '#,  fuzzy , ,c-format,\n#, fuzzy\nmsgid "a"\nmsgstr ""\n',
            [PoEntryRecord(msgid="a", flags=["fuzzy", "c-format", "fuzzy"])],
            id="flags-trimmed-empties-skipped-repeats-kept",
        ),
        pytest.param(
            '#: src/a.c:10 b.c C:\\x\\y.c:7\n#:\td.c: :5 e.c:\u0661\u0662\nmsgid "a"\nmsgstr ""\n',
            [
                PoEntryRecord(
                    msgid="a",
                    occurrences=[
                        ("src/a.c", "10"),
                        ("b.c", ""),
                        ("C:\\x\\y.c", "7"),
                        ("d.c:", ""),
                        ("", "5"),
                        ("e.c", "\u0661\u0662"),
                    ],
                )
            ],
            id="references",
        ),
        pytest.param(
            'msgid "a"\r\nmsgstr "b"\r\n\r\nmsgid "c"\r\r\nmsgstr "d"\r\r\n',
            [PoEntryRecord(msgid="a", msgstr="b"), PoEntryRecord(msgid="c", msgstr="d")],
            id="crlf-and-cr-crlf",
        ),
        pytest.param(
            'msgid "a"\rmsgstr "b"\r\rmsgid "c"\rmsgstr "d"',
            [PoEntryRecord(msgid="a", msgstr="b"), PoEntryRecord(msgid="c", msgstr="d")],
            id="cr-only-file-ends-lines-with-cr",
        ),
        pytest.param(
            'msgid "a"\rmsgstr "b"\n',
            [PoEntryRecord(msgid='a"\rmsgstr "b')],
            id="lone-cr-beside-line-feeds-is-one-line",
        ),
        pytest.param(
            '\ufeffmsgid "a"\nmsgstr "b"\n', [PoEntryRecord(msgid="a", msgstr="b")], id="bom"
        ),
        pytest.param(
            'msgid "a"\x1f\u3000\nmsgstr "b"\n\x1c\u2028\x85\nmsgid "c"\nmsgstr ""\n',
            [PoEntryRecord(msgid="a", msgstr="b"), PoEntryRecord(msgid="c")],
            id="unicode-white-space",
        ),
        pytest.param(
            'msgid "a"\nmsgstr ""\n"first "\n\n \n"second"\n\nmsgid ""\n"b"\n\n"c"\nmsgstr ""\n',
            [PoEntryRecord(msgid="a", msgstr="first second"), PoEntryRecord(msgid="bc")],
            id="strings-after-blank-lines-go-on-with-the-field",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "A"\n\n#~ msgid "b"\n#~ msgstr "B"\n',
            [
                PoEntryRecord(msgid="a", msgstr="A"),
                PoEntryRecord(obsolete=1, msgid="b", msgstr="B"),
            ],
            id="blank-line-then-an-entry",
        ),
    ],
)
def test_entries(write_po, content, expected):
    assert read(write_po, content.encode()) == expected


@pytest.mark.parametrize(
    ("content", "line", "message"),
    [
        pytest.param(
            '"abc"\n', 1, "PO continuation appears before a field", id="continuation-first"
        ),
        pytest.param(
            '# c\n"abc"\nmsgid "a"\n',
            2,
            "PO continuation appears before a field",
            id="after-comment",
        ),
        pytest.param(
            '  msgid "a"\n', 1, "Unsupported PO syntax: '  msgid \"a\"'", id="indented-keyword"
        ),
        pytest.param(
            'msgid ""\n\t"a"\n', 2, "Unsupported PO syntax: '\\t\"a\"'", id="indented-continuation"
        ),
        pytest.param(
            'msgid\t"a"\n', 1, "Unsupported PO syntax: 'msgid\\t\"a\"'", id="tab-after-keyword"
        ),
        pytest.param(
            'msgstr[0]"a"\n', 1, "Unsupported PO syntax: 'msgstr[0]\"a\"'", id="plural-no-blank"
        ),
        pytest.param(
            'msgstr[-1] "a"\n', 1, "Unsupported PO syntax: 'msgstr[-1] \"a\"'", id="negative"
        ),
        pytest.param('msgstr[] "a"\n', 1, "Unsupported PO syntax: 'msgstr[] \"a\"'", id="no-index"),
        pytest.param(
            'msgid "a" x\n', 1, "Invalid PO string literal: '\"a\" x'", id="text-after-quote"
        ),
        pytest.param("msgid \n", 1, "Invalid PO string literal: ''", id="no-literal"),
        pytest.param(
            'msgid "a"\n\ufeffmsgid "b"\n',
            2,
            "Unsupported PO syntax: '\\ufeffmsgid \"b\"'",
            id="bom-on-later-line",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "\\x"\n', 2, "PO hexadecimal escape has no digits", id="bad-literal"
        ),
        pytest.param("obsolete\n", 1, "Unsupported PO syntax: 'obsolete'", id="unknown-line"),
    ],
)
def test_entry_failures(write_po, content, line, message):
    # The file and line come first: the line read, or the first of an entry whose string
    # literals fail.
    path = write_po(content.encode())
    with pytest.raises(ValueError) as info:
        list(iter_po_entries(path))
    assert str(info.value) == f"{path}:{line}: {message}"


def test_invalid_utf8_is_the_decoders_error(write_po):
    with pytest.raises(UnicodeDecodeError):
        read(write_po, b'msgid "\xff"\nmsgstr ""\n')


def test_nothing_is_opened_before_the_first_request(tmp_path):
    entries = iter_po_entries(tmp_path / "missing.po")
    with pytest.raises(FileNotFoundError):
        next(entries)


def test_records_before_a_failure_stay_valid(write_po):
    entries = iter_po_entries(write_po(b'msgid "a"\nmsgstr "b"\n\nbad\n'))
    first = next(entries)
    with pytest.raises(ValueError, match="Unsupported PO syntax"):
        next(entries)
    assert first == PoEntryRecord(msgid="a", msgstr="b")
    assert list(entries) == []


@needs_proc_fd
@pytest.mark.parametrize("ending", ["exhausted", "failed", "closed", "dropped"])
def test_file_is_closed_however_the_stream_ends(write_po, ending):
    tail = b"bad\n" if ending == "failed" else b""
    path = write_po(b'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n\n' + tail)
    before = open_descriptors()
    entries = iter_po_entries(path)
    next(entries)
    assert open_descriptors() != before
    if ending == "closed":
        entries.close()
    elif ending == "dropped":
        del entries
    else:
        with pytest.raises(ValueError) if ending == "failed" else contextlib.nullcontext():
            list(entries)
    assert open_descriptors() == before


# ---- limits ----------------------------------------------------------------------

LINE_LIMIT = 1048576


@pytest.mark.parametrize(
    ("line", "accepted"),
    [
        pytest.param(b"#" + b"a" * (LINE_LIMIT - 1) + b"\n", True, id="at-limit"),
        pytest.param(b"#" + b"a" * (LINE_LIMIT - 1) + b"\r\n", True, id="at-limit-crlf"),
        pytest.param(b"#" + b"a" * LINE_LIMIT + b"\n", False, id="one-over"),
        pytest.param(b"#" + b"a" * LINE_LIMIT, False, id="one-over-no-eol"),
        pytest.param(b"#" + b"a" * (3 * LINE_LIMIT) + b"\n", False, id="far-over"),
        pytest.param(b"\xef\xbb\xbf#" + b"a" * (LINE_LIMIT - 4) + b"\n", True, id="bom-counts"),
        pytest.param(b"\xef\xbb\xbf#" + b"a" * (LINE_LIMIT - 3) + b"\n", False, id="bom-over"),
    ],
)
def test_physical_line_limit(write_po, line, accepted):
    path = write_po(line + b'msgid "a"\nmsgstr ""\n')
    if accepted:
        [entry] = iter_po_entries(path)
        assert len(entry.tcomment) == LINE_LIMIT - 1 - (3 if line.startswith(b"\xef") else 0)
    else:
        with pytest.raises(ValueError) as info:
            list(iter_po_entries(path))
        assert (
            str(info.value) == f"{path}:1: PO physical line exceeds the 1048576-byte content limit"
        )


@pytest.mark.parametrize("end", [b"\n", b"\r"])
@pytest.mark.parametrize(
    ("before", "line"),
    [
        pytest.param(b'msgid "a"\nmsgstr ""\n', 3, id="after-an-entry"),
        pytest.param(b'msgid "a"\nmsgstr ""\n\n# c\n', 5, id="within-an-entry"),
        pytest.param(b'msgid "a"\n', 2, id="within-a-field"),
    ],
)
def test_a_line_over_the_limit_is_named_by_its_number(write_po, end, before, line):
    long = b'"' + b"a" * LINE_LIMIT + b'"'
    path = write_po((before + long + b'\nmsgid "b"\n').replace(b"\n", end))
    with pytest.raises(ValueError) as info:
        list(iter_po_entries(path))
    assert str(info.value) == (
        f"{path}:{line}: PO physical line exceeds the 1048576-byte content limit"
    )


@pytest.mark.parametrize(("extra", "accepted"), [(0, True), (1, False)])
def test_entry_line_limit(write_po, extra, accepted):
    # The keyword line and 65535 continuations make 65536 lines.
    lines = 65535 + extra
    path = write_po(b'msgid ""\n' + b'"a"\n' * lines + b'\nmsgid "b"\n')
    if accepted:
        first, second = iter_po_entries(path)
        assert len(first.msgid) == lines and second.msgid == "b"
    else:
        with pytest.raises(ValueError) as info:
            list(iter_po_entries(path))
        assert str(info.value) == f"{path}:65537: PO entry exceeds the 65536-line limit"


@pytest.mark.parametrize(("extra", "accepted"), [(0, True), (1, False)])
def test_entry_byte_limit(write_po, extra, accepted):
    head = b'msgid ""\n'
    piece = b'"' + b"a" * 1048000 + b'"\n'
    body = piece * 16
    rest = 16777216 - len(head) - len(body) + extra
    last = b'"' + b"b" * (rest - 3) + b'"\n'
    content = head + body + last
    assert len(content) == 16777216 + extra
    path = write_po(content + b"\n# blank lines do not count\n\n")
    if accepted:
        [entry] = iter_po_entries(path)
        assert len(entry.msgid) == 16 * 1048000 + rest - 3
    else:
        with pytest.raises(ValueError) as info:
            list(iter_po_entries(path))
        assert str(info.value) == f"{path}:18: PO entry exceeds the 16777216-byte raw-input limit"


def test_line_limit_is_checked_before_the_line_is_read(write_po):
    # The 65537th line fails by its count, even when it is not PO syntax.
    path = write_po(b"#\n" * 65536 + b"not po\n")
    with pytest.raises(ValueError, match="65536-line limit"):
        list(iter_po_entries(path))


@pytest.mark.parametrize(
    ("line", "field_name"),
    [
        pytest.param(b"#, " + b"f," * 65536, "flag", id="flags"),
        pytest.param(b"#: " + b"a.c:1 " * 65536, "reference", id="references"),
    ],
)
def test_repeated_lists_on_one_line(write_po, line, field_name):
    [entry] = iter_po_entries(write_po(line + b'\nmsgid "a"\n'))
    assert len(entry.flags) + len(entry.occurrences) == 65536
    path = write_po(line + b' x\nmsgid "a"\n')
    with pytest.raises(ValueError) as info:
        list(iter_po_entries(path))
    assert str(info.value) == f"{path}:1: PO entry exceeds the 65536-{field_name} limit"


@pytest.mark.parametrize(
    "field_name", ["flag", "reference", "previous-line", "extracted-comment", "translator-comment"]
)
def test_append_bounded(field_name):
    items = ["x"] * 65535
    stream._append_bounded(items, "y", field_name)
    assert len(items) == 65536
    with pytest.raises(ValueError) as info:
        stream._append_bounded(items, "z", field_name)
    assert str(info.value) == f"PO entry exceeds the 65536-{field_name} limit"
    assert len(items) == 65536


@pytest.mark.parametrize(
    ("digits", "index"),
    [
        pytest.param("1" * 4300, int("1" * 4300), id="4300-digits"),
        pytest.param("0" * 5000 + "7", 7, id="leading-zeros-do-not-count"),
        pytest.param("\u0660" * 5000 + "\u0663", 3, id="unicode-leading-zeros"),
        pytest.param("0" * 5000 + "1" * 4300, int("1" * 4300), id="zeros-then-4300"),
    ],
)
def test_long_plural_index_read_exactly(write_po, digits, index):
    [entry] = iter_po_entries(write_po(f'msgid "a"\nmsgstr[{digits}] "x"\n'.encode()))
    assert entry.msgstr_plural == {index: "x"}


def test_plural_index_over_4300_digits_is_refused(write_po):
    path = write_po(f'msgid "a"\nmsgstr[{"1" * 4301}] "x"\n'.encode())
    with pytest.raises(ValueError) as info:
        list(iter_po_entries(path))
    assert str(info.value) == f"{path}:2: PO plural index exceeds the 4300-digit limit"


# ---- string literals -------------------------------------------------------------


@pytest.mark.parametrize(
    ("literal", "text"),
    [
        pytest.param('""', "", id="empty"),
        pytest.param('"a"b"', 'a"b', id="inner-quote"),
        pytest.param('"caf\u00e9"', "caf\u00e9", id="plain-non-ascii"),
        pytest.param('"\\n"', "\n", id="newline"),
        pytest.param('"\\\\"', "\\", id="backslash"),
        pytest.param('"\\""', '"', id="quote"),
        pytest.param('"\\a\\b\\f\\r\\t\\v"', "\a\b\f\r\t\v", id="controls"),
        pytest.param('"\\101"', "A", id="octal"),
        pytest.param('"\\1014"', "A4", id="octal-three-digits-at-most"),
        pytest.param('"\\0"', "\x00", id="octal-zero"),
        pytest.param('"\\377"', "\u00ff", id="octal-is-a-code-point"),
        pytest.param('"\\8\\9"', "89", id="not-octal"),
        pytest.param('"\\x41"', "A", id="hex"),
        pytest.param('"\\x4A\\x4a"', "JJ", id="hex-either-case"),
        pytest.param('"\\x0000000041"', "A", id="hex-any-length"),
        pytest.param('"\\x10FFFF"', "\U0010ffff", id="hex-highest"),
        pytest.param('"\\xd800"', "\ud800", id="hex-surrogate-kept"),
        pytest.param('"\\X41"', "X41", id="upper-x-is-plain"),
        pytest.param('"\\u00e9"', "u00e9", id="no-unicode-escape"),
        pytest.param('"\\\'\\?"', "'?", id="other-escapes"),
        pytest.param('"ab\\\\"', "ab\\", id="ends-in-two-backslashes"),
    ],
)
def test_decode_literal(literal, text):
    assert stream._decode_po_string(literal) == text


@pytest.mark.parametrize(
    ("literal", "message"),
    [
        pytest.param('"', "Invalid PO string literal: '\"'", id="one-quote"),
        pytest.param("", "Invalid PO string literal: ''", id="empty"),
        pytest.param("a", "Invalid PO string literal: 'a'", id="unquoted"),
        pytest.param('"a" x', "Invalid PO string literal: '\"a\" x'", id="text-after"),
        pytest.param("'a'", "Invalid PO string literal: \"'a'\"", id="single-quotes"),
        pytest.param('"\\"', "PO string ends with an escape prefix", id="escaped-closing-quote"),
        pytest.param('"a\\\\\\"', "PO string ends with an escape prefix", id="odd-backslashes"),
        pytest.param('"\\xg"', "PO hexadecimal escape has no digits", id="hex-no-digits"),
        pytest.param('"\\x"', "PO hexadecimal escape has no digits", id="hex-at-end"),
        pytest.param('"\\x110000"', "PO numeric escape '\\\\x110000' is above U+10FFFF", id="big"),
    ],
)
def test_decode_literal_failures(literal, message):
    with pytest.raises(ValueError) as info:
        stream._decode_po_string(literal)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("literals", "text"),
    [
        pytest.param([], "", id="none"),
        pytest.param(['"a"', '"b"', '""'], "ab", id="plain"),
        pytest.param(['"a"', '"\\n"', '"b"'], "a\nb", id="escape-in-a-later-line"),
        pytest.param(['"a"', '"b" "c"'], "abc", id="two-on-a-later-line"),
        pytest.param(['"a"b"', '"c"'], 'a"bc', id="inner-quote"),
        pytest.param(['"caf\\303"', '"\\251"'], "caf\u00e9", id="bytes-across-lines"),
    ],
)
def test_decode_field_of_literals(literals, text):
    assert stream._decode_po_strings(literals) == text


@pytest.mark.parametrize(
    ("literals", "message"),
    [
        pytest.param(['"a"', "b"], "Invalid PO string literal: 'b'", id="unquoted-later"),
        pytest.param(['"a"', '"'], "Invalid PO string literal: '\"'", id="one-quote-later"),
        pytest.param(["a", '"\\x"'], "Invalid PO string literal: 'a'", id="first-failure"),
        pytest.param(['"a"', '"\\x"'], "PO hexadecimal escape has no digits", id="bad-escape"),
    ],
)
def test_decode_field_of_literals_failures(literals, message):
    with pytest.raises(ValueError) as info:
        stream._decode_po_strings(literals)
    assert str(info.value) == message


# ---- header fields ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("msgstr", "fields"),
    [
        pytest.param(
            "Language: de\nPlural-Forms: nplurals=2; plural=(n != 1);\nno colon here\n",
            {"Language": "de", "Plural-Forms": "nplurals=2; plural=(n != 1);"},
            id="fields-in-order",
        ),
        pytest.param(
            "POT-Creation-Date: 2024-05-01 12:30+0000\n",
            {"POT-Creation-Date": "2024-05-01 12:30+0000"},
            id="colon-in-value",
        ),
        pytest.param("A: 1\nB: 2\nA: 3\n", {"A": "3", "B": "2"}, id="repeat-keeps-position"),
        pytest.param(": value\n", {"": "value"}, id="empty-key"),
        pytest.param("", {}, id="empty"),
        pytest.param(
            "A: 1\rB: 2\r\nC: 3\x0bD: 4\x1cE: 5\u2028F: 6\x85G: 7\u2029",
            {k: str(i) for i, k in enumerate("ABCDEFG", 1)},
            id="line-boundaries",
        ),
        pytest.param(" Key\x1f :\u3000value\x1d\n", {"Key": "value"}, id="trimmed"),
        pytest.param("a: b\n\n\nc:\n", {"a": "b", "c": ""}, id="blank-lines-and-empty-value"),
    ],
)
def test_metadata_from_header(msgstr, fields):
    result = metadata_from_header(PoEntryRecord(msgstr=msgstr))
    assert result == fields
    assert list(result) == list(fields)


# ---- charsets, byte escapes and obsolete lines -----------------------------------


def _catalogue(charset: str, body: bytes) -> bytes:
    header = f'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset={charset}\\n"\n\n'
    return header.encode("ascii") + body


@pytest.mark.parametrize(
    ("data", "msgstr"),
    [
        pytest.param(
            _catalogue("ISO-8859-15", b'msgid "a"\nmsgstr "\xa4"\n'), "\u20ac", id="latin9"
        ),
        # A file that lies about its charset reads as it declares, as gettext reads it.
        pytest.param(
            _catalogue("ISO-8859-1", 'msgid "a"\nmsgstr "é"\n'.encode()), "\u00c3\u00a9", id="lie"
        ),
        pytest.param(_catalogue("CHARSET", 'msgid "a"\nmsgstr "é"\n'.encode()), "é", id="template"),
        pytest.param(_catalogue("no-such", 'msgid "a"\nmsgstr "é"\n'.encode()), "é", id="unknown"),
        pytest.param(_catalogue("UTF-16", 'msgid "a"\nmsgstr "é"\n'.encode()), "é", id="not-ascii"),
        # Codecs that read escapes or labels in ASCII text are not ASCII-compatible.
        pytest.param(
            _catalogue("idna", b'msgid "a"\nmsgstr "a.xn--caf-dma"\n'), "a.xn--caf-dma", id="idna"
        ),
        pytest.param(
            _catalogue("raw_unicode_escape", b'msgid "a"\nmsgstr "\\u00e9"\n'),
            "u00e9",
            id="raw-esc",
        ),
        pytest.param(
            _catalogue("unicode_escape", b'msgid "a"\nmsgstr "\\u00e9 \\x41"\n'),
            "u00e9 A",
            id="unicode-esc",
        ),
        pytest.param(
            b"\xef\xbb\xbf" + _catalogue("ISO-8859-1", 'msgid "a"\nmsgstr "é"\n'.encode()),
            "é",
            id="bom-means-utf8",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "é"\n\nmsgid ""\nmsgstr "Content-Type: text/plain; '
            'charset=ISO-8859-1\\n"\n'.encode(),
            "é",
            id="only-the-first-entry-declares",
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "caf\\303\\251"\n'), "café", id="utf8"
        ),
        pytest.param(
            _catalogue("ISO-8859-1", b'msgid "a"\nmsgstr "caf\\303\\251"\n'),
            "caf\u00c3\u00a9",
            id="l1",
        ),
        pytest.param(_catalogue("UTF-8", b'msgid "a"\nmsgstr "\\xc3\\xa9\\101"\n'), "éA", id="hex"),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "\\351t\\351"\n'), "\u00e9t\u00e9", id="bad"
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "\\xc3\\x100\\xa9"\n'),
            "\u00c3\u0100\u00a9",
            id="big",
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "\\\\303\\251"\n'), "\\303\u00a9", id="esc"
        ),
        # Literals on one line are one text: a run of escaped bytes goes on into the next,
        # an escape ends with its literal.
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "caf\\303" "\\251"\n'), "caf\u00e9", id="split"
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "\\x41" "42"\n'), "A42", id="hex-ends"
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "\\1" "01"\n'), "\x0101", id="oct-ends"
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "\\\\" "x41" "\\x100" "\\251"\n'),
            "\\x41\u0100\u00a9",
            id="no-escape-made",
        ),
        pytest.param(
            _catalogue("UTF-8", b'msgid "a"\nmsgstr "caf\\303"\n"\\251"\n'), "caf\u00e9", id="lines"
        ),
    ],
)
def test_charset_and_byte_escapes(write_po, data, msgstr):
    entries = read(write_po, data)
    assert [entry.msgstr for entry in entries if entry.msgid == "a"] == [msgstr]


def test_undecodable_text_names_the_charset(write_po):
    with pytest.raises(UnicodeDecodeError, match="ascii"):
        read(write_po, _catalogue("US-ASCII", 'msgid "a"\nmsgstr "é"\n'.encode()))


def test_obsolete_entries_lines_as_read(write_po):
    content = (
        'msgid "a"\nmsgstr "b"\n\n# note\n#~ msgid "old"\n#~ msgstr "alt"\n'
        '#~ msgid "older"\n#~| msgid "x"\n\n#~\n\nmsgid "c"\nmsgstr ""\n'
    )
    kept: list[str] = []
    entries = list(iter_po_entries(write_po(content), obsolete=kept.append))
    assert [entry.msgid for entry in entries] == ["a", "old", "older", "c"]
    assert kept == ['# note\n#~ msgid "old"\n#~ msgstr "alt"', '#~ msgid "older"\n#~| msgid "x"']
