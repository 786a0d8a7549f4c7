"""The native line pass of PO regeneration against the Python one, catalogue by catalogue."""

from __future__ import annotations

import io

import pytest

import movra.exporters.regen as regen
from movra.data.structure import BaseStructure
from movra.exporters._po_rewrite import _NativePoIds, _PoRewriter, _rewrite_lines
from movra.parsers.po.extraction import _PoIdIndex

HEADER = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Plural-Forms: nplurals=3; plural=n%3;\\n"\n\n'
)
MARKER = "#. movra-unit-id-v1:6b6579\n"

CATALOGUES = {
    "header and plain entries": HEADER + 'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr "old"\n',
    "plurals, forms missing and out of order": HEADER
    + 'msgid "f"\nmsgid_plural "fs"\nmsgstr[2] ""\nmsgstr[0] ""\n\n'
    'msgid "g"\nmsgid_plural "gs"\nmsgstr[1] "x"\n\n'
    'msgid "h"\nmsgid_plural ""\nmsgstr[0] ""\nmsgstr[1] ""\n',
    "odd plural indices": 'msgid "f"\nmsgid_plural "fs"\nmsgstr[+1] ""\nmsgstr[01] ""\n'
    'msgstr[4294967296] ""\nmsgstr[4294967295]""\nmsgstr[x] ""\nmsgstr[1]\n',
    "obsolete entries and previous msgids": HEADER
    + '#~ msgid "gone"\n#~ msgstr "parti"\n\n#| msgid "Hi"\n#, fuzzy\nmsgid "Hello"\nmsgstr ""\n'
    '#~| msgid "old"\n#~ msgid "b"\n#~ msgstr ""\n#~\n\n#~ "x"\nmsgid "c"\nmsgstr ""\n',
    "obsolete header": '#~ msgid ""\n#~ msgstr "h"\n\nmsgid ""\nmsgstr ""\n\nmsgid "a"\nmsgstr ""\n',
    "comments of every kind": "# translator\n#. extracted\n#: a.c:1 b.c:2\n#, fuzzy, c-format\n"
    '#| msgctxt "p"\n#\nmsgid "a"\nmsgstr ""\n#: after\n',
    "contexts, empty ones too": 'msgctxt "menu"\nmsgid "Open"\nmsgstr ""\n\n'
    'msgctxt ""\nmsgid "Open"\nmsgstr ""\n\nmsgctxt "c"\nmsgid ""\nmsgstr ""\n',
    "markers, valid and not": MARKER + 'msgid "x"\nmsgstr ""\n\n#. movra-unit-id-v1:zz\n'
    '#. movra-unit-id-v1:6b\n#. movra-unit-id-v1:6c\nmsgid "y"\nmsgstr ""\n\n'
    '#~. movra-unit-id-v1:6d\nmsgid "z"\nmsgstr ""\n\n#.\u3000movra-unit-id-v1:ff\nmsgid "w"\nmsgstr ""\n',
    "repeated ids": 'msgid "a"\nmsgstr ""\n\nmsgid "a"\nmsgstr ""\n\n'
    'msgid "a#2"\nmsgstr ""\n\n' + MARKER + 'msgid "q"\nmsgstr ""\n',
    "crlf": 'msgid ""\r\nmsgstr ""\r\n\r\nmsgid "a"\r\nmsgstr ""\r\n"x"\r\n\r\nmsgid "b"\r\n',
    "lone carriage returns": 'msgid "a"\rmsgstr ""\r\rmsgid "b"\r\r#: c\rmsgid "c"',
    "mixed line ends": 'msgid "a"\r\nmsgstr ""\n\rmsgid "b"\rmsgstr ""\r\n',
    "odd escapes": 'msgid "tab\\there \\"q\\" \\\\ \\303\\251"\nmsgstr ""\n\n'
    'msgid ""\n"caf\\303"\n"\\251"\nmsgstr ""\n\nmsgid "\\x4142"\nmsgstr ""\n\n'
    'msgid "a\\001"\nmsgstr ""\n\nmsgid "one" "two"\nmsgstr ""\n\nmsgid "\\u00e9"\nmsgstr ""\n',
    "multi-line values replaced": 'msgid ""\n"multi "\n"line"\nmsgstr ""\n"old "\n"text"\n'
    '# after\n\nmsgid "p"\nmsgid_plural "ps"\nmsgstr[0] ""\n"a"\nmsgstr[1] "b"\n"c"\n',
    "missing translations and no msgstr": 'msgid "missing"\nmsgstr "kept"\n\n#: a\nmsgid "a"\n\n'
    'msgid "p"\nmsgid_plural "ps"\n\nmsgid "p2"\nmsgid_plural "p2s"\nmsgstr[1] ""',
    "white space of every kind": 'msgid\t"a"\nmsgstr\t""\n\u3000\n\x1c\nmsgid\u3000"b"\n'
    'msgstr\u2028""\n \t\nmsgid\x1c"c"\nmsgstr ""\n  "continued"\n\xa0msgid "d"\nmsgstr ""\n',
    "byte-order mark": '\ufeffmsgid ""\nmsgstr ""\n\n\ufeffmsgid "a"\nmsgstr ""\n',
    "merged entries without blank lines": 'msgid "a"\nmsgstr ""\n#: x\nmsgid "b"\nmsgstr ""\n'
    'msgctxt "c"\nmsgid "c"\nmsgstr ""\nmsgid "d"\nmsgstr ""\n',
    "not quite directives": 'msgidx "a"\nmsgid "a"\nmsgstr ""\nmsgstrx ""\nstray text\n'
    '"orphan"\nmsgstr ""\nmsgid_plural "x"\n',
    "odd escapes in translations, obsolete entries and the header": 'msgid ""\nmsgstr "\\q"\n\n'
    'msgid "k"\nmsgstr "\\q\\x41\\x00000041\\x10FFFF\\377\\\\" "b\\"c"\n"d\\303" "\\251"\n\n'
    '#~ msgctxt "\\x0"\n#~ msgid "o\\x7e"\n#~ msgstr[0] "\\"\\\\"\n',
    "non-ASCII text": 'msgid "Grüße, 世界 \U0001f600"\nmsgstr ""\n\nmsgctxt "é"\nmsgid "ü"\nmsgstr ""\n',
    "blank lines inside entries": HEADER + 'msgctxt "c"\n\nmsgid "a"\n\nmsgstr "x"\n\n\n'
    'msgid "b"\nmsgstr ""\n"one "\n \n"two"\n\nmsgid "p"\n\nmsgid_plural "ps"\n\nmsgstr[0] ""\n'
    '\n"z"\n\nmsgstr[1] ""\n\n#~ msgid "o"\n\n#~ msgstr "O"\n\nmsgid "q"\n\n#~ msgstr "Q"\n\n'
    'msgid "r"\n\nmsgid "s"\nmsgstr "S"\n\n\n',
    "blank lines only": " \n\t\n\n",
    "no final terminator": 'msgid "a"\nmsgstr "x"',
    "empty": "",
}


def translation(unit_id: str) -> str | None:
    if "missing" in unit_id:
        return None
    return f'T {unit_id}\n\x01"\\\t é'


class Units:
    """Every id but the missing ones translated, the lookups counted in order."""

    def __init__(self) -> None:
        self.asked: list[str] = []

    def text(self, unit_id: str, locale: str | None) -> str | None:
        self.asked.append(unit_id)
        return translation(unit_id)


def python_pass(text: str, charset: str = "utf-8") -> tuple[str, list[str]]:
    units = Units()
    out = io.StringIO()
    with _PoIdIndex() as ids:
        rewriter = _PoRewriter(units, BaseStructure("en", "fr", {}), ids, "fr", charset)
        _rewrite_lines(io.StringIO(text, newline=""), out.write, rewriter)
    return out.getvalue(), units.asked


def native_pass(
    text: str, piece: int, monkeypatch, charset: str = "utf-8"
) -> tuple[str, list[str]]:
    monkeypatch.setattr(regen, "_PO_READ_CHARACTERS", piece)
    units = Units()
    out = io.StringIO()
    with _NativePoIds() as ids:
        rewriter = _PoRewriter(units, BaseStructure("en", "fr", {}), ids, "fr", charset)
        regen._rewrite_po_lines(io.StringIO(text, newline=""), out.write, rewriter, None)
    return out.getvalue(), units.asked


@pytest.mark.parametrize("piece", [1, 7, 1 << 20], ids=["by character", "small pieces", "whole"])
@pytest.mark.parametrize("text", CATALOGUES.values(), ids=CATALOGUES)
def test_native_pass_writes_what_the_python_pass_writes(text, piece, monkeypatch):
    expected, asked = python_pass(text)
    assert native_pass(text, piece, monkeypatch) == (expected, asked)


def test_escaped_bytes_decode_in_the_declared_charset(monkeypatch):
    text = 'msgid "caf\\351"\nmsgstr ""\n\nmsgid "\xe9t\xe9"\nmsgstr ""\n'
    expected, asked = python_pass(text, "iso8859-1")
    assert asked == ["café", "été"]
    assert native_pass(text, 1 << 20, monkeypatch, "iso8859-1") == (expected, asked)


@pytest.mark.parametrize(
    "text",
    [
        'msgid "a\nmsgstr ""\n',
        'msgid "a" x\nmsgstr ""\n',
        'msgctxt "c\\q\nmsgid "a"\nmsgstr ""\n',
        'msgid "a"\nmsgid_plural "b\\\nmsgstr[0] ""\n',
        'msgid "a"\nmsgid_plural "b"\nmsgstr[' + "1" * 5000 + '] ""\n',
        'msgid "a"\nmsgstr "\\x"\n',
        'msgid "a"\nmsgstr ""\n"b" x\n',
        'msgid "a"\nmsgid_plural "b"\nmsgstr[0] ""\nmsgstr[1] "\\x110000"\n',
        'msgid ""\nmsgstr "h\\"\n',
        '#~ msgid "a\\xg"\n#~ msgstr ""\n',
    ],
    ids=[
        "unterminated",
        "trailing text",
        "bad escape in context",
        "bad plural",
        "long index",
        "bad escape in a translation",
        "trailing text in a translation's continuation",
        "bad escape in a plural form",
        "bad escape in the header",
        "bad escape in an obsolete entry",
    ],
)
def test_both_passes_refuse_broken_literals_alike(text, monkeypatch):
    with pytest.raises(ValueError) as python_error:
        python_pass(text)
    with pytest.raises(ValueError) as native_error:
        native_pass(text, 1 << 20, monkeypatch)
    assert str(native_error.value) == str(python_error.value)


def test_a_long_block_read_in_small_pieces_is_rewritten_whole(tmp_path, monkeypatch):
    # The block spans many pieces: it is carried on, not cut.
    comments = "".join(f"#: file{i}.c:{i}\n" for i in range(3000))
    text = HEADER + comments + 'msgid "a"\nmsgstr ""\n\n' + comments + 'msgid "b"\nmsgstr ""\n'
    expected, asked = python_pass(text)
    assert native_pass(text, 100, monkeypatch) == (expected, asked)
    assert expected.count('msgstr "T ') == 2


def test_ids_past_the_in_memory_index_are_numbered_alike(monkeypatch):
    # Enough ids for the Python index to spill to its table; repeats of every kind.
    entries = "".join(
        f'msgid "m{i % 2500}"\nmsgstr ""\n\nmsgid "m{i % 2500}#2"\nmsgstr ""\n\n'
        f'msgctxt "c"\nmsgid "x"\nmsgstr ""\n\n'
        for i in range(5000)
    )
    expected, asked = python_pass(HEADER + entries)
    assert "m7#2#2" in asked and "m7#3" in asked
    assert native_pass(HEADER + entries, 1 << 20, monkeypatch) == (expected, asked)
