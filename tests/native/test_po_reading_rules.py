"""How the native PO reader reads what real catalogues hold: entries side by side, obsolete
entries, escaped bytes, charsets other than UTF-8, CR line ends, literals on one line."""

from __future__ import annotations

import tempfile
from pathlib import Path

import pytest

from movra._movra_native import PoReader, convert_interchange, materialize_po
from tests.native._po import HEADER, read_units, summary, write

FIXTURES = Path(__file__).resolve().parents[1] / "po" / "fixtures"


def both_readers(path: str, **kwargs: object) -> list[list[tuple]]:
    """The units of the batch reader and of the whole-file load, summarised."""
    loaded = materialize_po(path, **kwargs)  # type: ignore[arg-type]
    return [summary(read_units(path, **kwargs)), summary(list(loaded.data.items()))]


def charset_header(charset: str) -> str:
    return f'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset={charset}\\n"\n\n'


# ---- entries -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            'msgid "a"\nmsgstr "x"\nmsgid "b"\nmsgstr "y"\n',
            [("a", "a", "x", "translated"), ("b", "b", "y", "translated")],
            id="msgid",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "x"\n# note\nmsgid "b"\nmsgstr "y"\n',
            [("a", "a", "x", "translated"), ("b", "b", "y", "translated")],
            id="comment",
        ),
        pytest.param(
            'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgctxt "c"\nmsgid "b"\nmsgstr "y"\n',
            [("a", "a", "x", "translated"), ("po-1", "b", "y", "translated")],
            id="msgctxt-after-msgstr-n",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "x"\n#~ msgid "old"\n#~ msgstr "alt"\n',
            [("a", "a", "x", "translated")],
            id="obsolete-mark-goes-to-the-next-entry",
        ),
        pytest.param(
            'msgctxt "c"\nmsgid "a"\nmsgstr "x"\n"y"\n',
            [("po-0", "a", "xy", "translated")],
            id="a-continuation-stays",
        ),
    ],
)
def test_an_entry_begins_after_a_msgstr_without_a_blank_line(
    tmp_path: Path, body: str, expected: list
) -> None:
    path = write(tmp_path, HEADER + body)
    for units in both_readers(path):
        assert units == expected


def test_comments_before_the_next_entry_are_its_own(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + 'msgid "a"\nmsgstr "x"\n#. for b\nmsgid "b"\nmsgstr "y"\n')
    units = read_units(path)
    assert [[c.context for c in data.comments] for _, data in units] == [[], ["for b"]]


# ---- obsolete entries ------------------------------------------------------------------------

CATALOGUE_WITH_OBSOLETE = (
    HEADER
    + 'msgid "a"\nmsgstr "x"\n\n'
    + '# old note\n#~ msgid "gone"\n#~ msgstr "weg"\n\n'
    + '#~| msgid "was"\n#~ msgid "went"\n#~ msgstr "ging"\n'
    + '#~ msgid "next"\n#~ msgstr  "n\\303\\244chste"\n'
)
OBSOLETE_TEXT = (
    '# old note\n#~ msgid "gone"\n#~ msgstr "weg"\n\n'
    '#~| msgid "was"\n#~ msgid "went"\n#~ msgstr "ging"\n\n'
    '#~ msgid "next"\n#~ msgstr  "n\\303\\244chste"'
)


def test_obsolete_entries_are_kept_as_read(tmp_path: Path) -> None:
    path = write(tmp_path, CATALOGUE_WITH_OBSOLETE)
    assert materialize_po(path).extensions["po_obsolete_entries"] == OBSOLETE_TEXT
    reader = PoReader(path)
    assert reader.read_batch(1) and "po_obsolete_entries" not in reader.extensions
    assert reader.read_batch() == []
    assert reader.extensions["po_obsolete_entries"] == OBSOLETE_TEXT
    # no translation unit of their own, and no TMX unit either: the header carries them
    assert [key for key, _ in read_units(path)] == ["a"]
    target = tmp_path / "out.tmx"
    assert convert_interchange(path, str(target), "po", "tmx", mode="gettext") == 1
    header, body = target.read_text().split("<body>")
    assert "gone" not in body and 'type="x-po-obsolete-entries"' in header


def test_a_catalogue_without_obsolete_entries_has_no_key(tmp_path: Path) -> None:
    assert (
        "po_obsolete_entries"
        not in materialize_po(write(tmp_path, HEADER + 'msgid "a"\n')).extensions
    )


def test_obsolete_entries_past_the_limit_fail(tmp_path: Path) -> None:
    line = "#~ " + "x" * 1000000 + "\n"
    block = '#~ msgid "a"\n' + line * 9 + "\n"
    path = write(tmp_path, HEADER + 'msgid "a"\n\n' + block * 2)
    with pytest.raises(
        ValueError, match=r":2\d: PO obsolete entries exceed the 16777216-byte limit$"
    ):
        materialize_po(path)


def test_obsolete_entries_of_allauth_survive_po_to_po(tmp_path: Path) -> None:
    from movra._movra_native import export_base_po

    source = FIXTURES / "django-allauth" / "hr" / "django.po"
    document = materialize_po(str(source))
    obsolete = document.extensions["po_obsolete_entries"]
    assert obsolete.count("#~ msgid ") >= 2
    target = tmp_path / "out.po"
    export_base_po(document, str(target))
    text = target.read_text(encoding="utf-8")
    assert text.endswith("\n\n" + obsolete + "\n")
    assert materialize_po(str(target)).extensions["po_obsolete_entries"] == obsolete


# ---- literals --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("literal", "text"),
    [
        pytest.param(r'"caf\303\251"', "café", id="utf-8-bytes"),
        pytest.param(r'"caf\xc3\xa9"', "café", id="hexadecimal-bytes"),
        pytest.param(r'"caf\303" "\251"', "café", id="a-run-across-literals"),
        pytest.param(r'"caf\351"', "caf\u00e9", id="not-utf-8-code-points"),
        pytest.param(r'"\303\251\x100"', "é\u0100", id="larger-escape-ends-the-run"),
        pytest.param(r'"\101\102"', "AB", id="ascii"),
        pytest.param('"Hello " "world"', "Hello world", id="two-literals"),
        pytest.param('"a" \t "b"  "c"', "abc", id="three-literals"),
        pytest.param('"say "hi""', 'say "hi"', id="inner-quotes-as-before"),
        pytest.param(r'"a\" "b"', 'a" "b', id="escaped-quote-is-one-literal"),
    ],
)
def test_literals(tmp_path: Path, literal: str, text: str) -> None:
    path = write(tmp_path, HEADER + f'msgid "a"\nmsgstr {literal}\n')
    for units in both_readers(path):
        assert units == [("a", "a", text, "translated")]


def test_two_literals_on_a_continuation_line(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + 'msgid ""\n"Hello " "world"\nmsgstr "x"\n')
    assert summary(read_units(path)) == [("Hello world", "Hello world", "x", "translated")]


# ---- charsets ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("charset", "content", "text"),
    [
        pytest.param("ISO-8859-15", "€ \\244".encode("iso-8859-15"), "€ €", id="latin-9"),
        pytest.param("KOI8-R", "Да \\304".encode("koi8-r"), "Да д", id="koi8-r"),
        pytest.param("ISO-8859-1", "é".encode(), "Ã©", id="utf-8-that-lies"),
        pytest.param("CHARSET", "é".encode(), "é", id="template-charset"),
        pytest.param("no-such-charset", "é".encode(), "é", id="unknown-charset"),
        pytest.param("UTF-16", "é".encode(), "é", id="not-ascii-compatible"),
        pytest.param("idna", b"a.xn--caf-dma", "a.xn--caf-dma", id="idna"),
        pytest.param("raw_unicode_escape", b"\\u00e9", "u00e9", id="raw-unicode-escape"),
        pytest.param("unicode_escape", b"\\u00e9 \\x41", "u00e9 A", id="unicode-escape"),
        pytest.param("windows-1252", b"\x80 \\201", "€ \x81", id="byte-without-character"),
    ],
)
def test_the_declared_charset_decodes(
    tmp_path: Path, charset: str, content: bytes, text: str
) -> None:
    data = charset_header(charset).encode() + b'msgid "a"\nmsgstr "' + content + b'"\n'
    path = write(tmp_path, data)
    for units in both_readers(path):
        assert units == [("a", "a", text, "translated")]


def test_a_byte_order_mark_means_utf_8(tmp_path: Path) -> None:
    data = b"\xef\xbb\xbf" + charset_header("ISO-8859-1").encode() + 'msgid "é"\n'.encode()
    assert [key for key, _ in read_units(write(tmp_path, data))] == ["é"]


def test_an_undecodable_catalogue_fails_naming_its_charset(tmp_path: Path) -> None:
    data = charset_header("windows-1252").encode() + b'msgid "a"\n\nmsgid "\x81"\n'
    path = write(tmp_path, data)
    with pytest.raises(ValueError, match=r"messages\.po:7: PO input is not valid cp1252: "):
        materialize_po(path)


def test_other_charsets_keep_positions_and_leave_no_copy(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    data = charset_header("ISO-8859-1").encode() + 'msgid "é"\nbogus\n'.encode("latin-1")
    path = write(tmp_path, data)
    with pytest.raises(ValueError) as info:
        materialize_po(path)
    assert str(info.value) == f'{path}:6: unsupported PO syntax: "bogus"'
    good = write(tmp_path, charset_header("ISO-8859-1").encode() + b'msgid "\xe9"\n', "ok.po")
    assert [key for key, _ in read_units(good)] == ["é"]
    target = tmp_path / "out.xlf"
    assert convert_interchange(good, str(target), "po", "xliff", mode="gettext") == 1
    assert "<source>é</source>" in target.read_text(encoding="utf-8")
    assert list(scratch.iterdir()) == []


# ---- smaller ------------------------------------------------------------------------------------


@pytest.mark.parametrize("ends", ["\r", "\r\n", "\n"], ids=["cr", "crlf", "lf"])
def test_line_ends(tmp_path: Path, ends: str) -> None:
    body = HEADER + '# note\nmsgid "a"\nmsgstr "x"\n\nmsgid "b"\nmsgstr ""\n"y"\n'
    path = write(tmp_path, body.replace("\n", ends))
    for units in both_readers(path):
        assert units == [("a", "a", "x", "translated"), ("b", "b", "y", "translated")]


def test_an_empty_msgid_with_a_context_is_a_unit(tmp_path: Path) -> None:
    body = HEADER + 'msgctxt "menu"\nmsgid ""\nmsgstr "Menü"\n\nmsgid ""\nmsgstr "dropped"\n'
    path = write(tmp_path, body)
    for units in both_readers(path):
        assert units == [("po-0", "", "Menü", "translated")]
    for output in ("tmx", "xliff"):
        target = tmp_path / f"out.{output}"
        assert convert_interchange(path, str(target), "po", output, mode="gettext") == 1
        assert "Menü" in target.read_text(encoding="utf-8")


def test_a_fuzzy_template_entry_is_a_draft(tmp_path: Path) -> None:
    body = '#, fuzzy\nmsgid "a"\nmsgid_plural "as"\nmsgstr[0] ""\nmsgstr[1] ""\n\nmsgid "b"\n'
    path = write(tmp_path, HEADER + body, "messages.pot")
    assert [data.status.value for _, data in read_units(path)] == ["draft", "draft", "new"]
