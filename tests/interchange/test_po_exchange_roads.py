"""PO catalogues through every XLIFF and TMX road and back to PO.

Each road writes the catalogue as XLIFF or TMX (checked against the schema or DTD),
reads it back and writes PO again; what polib reads from that PO must be what it reads
from the original, field by field and in order, and msgfmt must accept it.
"""

from __future__ import annotations

import json
import subprocess
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from movra import convert, parse, stream, write
from movra.parsers.interchange import convert_native_path
from tests.export._po_checks import PEERS_PYTHON, msgfmt_check, polib_read
from tests.po.conftest import DJANGO_LANGUAGES, django_catalogue
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

HEADER = (
    'msgid ""\nmsgstr ""\n"Project-Id-Version: app 1.0\\n"\n"Language: {language}\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n"Plural-Forms: {plural}\\n"\n\n'
)
DE = HEADER.format(language="de", plural="nplurals=2; plural=(n != 1);")
AR = HEADER.format(
    language="ar_DZ",
    plural="nplurals=6; plural=n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 "
    ": n%100>=11 ? 4 : 5;",
)
JA = HEADER.format(language="ja", plural="nplurals=1; plural=0;")

CATALOGUES = {
    "plurals-de": DE + '#| msgid "%d old file"\nmsgctxt "list"\nmsgid "%d file"\n'
    'msgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] "%d Dateien"\n',
    "plurals-ar": AR
    + 'msgid "%d day"\nmsgid_plural "%d days"\n'
    + "".join(f'msgstr[{n}] "ar{n} %d"\n' for n in range(6)),
    "plurals-ja": JA + 'msgid "%d item"\nmsgid_plural "%d items"\nmsgstr[0] "%d 個"\n',
    "empty-and-absent-context": DE + 'msgctxt ""\nmsgid "a"\nmsgstr "A"\n\n'
    'msgid "a"\nmsgstr "A2"\n',
    "references-with-commas": DE + "#: a.py:1 spaces, b.py:2\n#: c,d.py:3 last,\n"
    'msgid "a"\nmsgstr "A"\n',
    "repeated-comments": DE + '# t1\n# t2\n# t1\n#. a\n#. b\n#. a\n#. t1\n#. ""\n#. ""\n'
    'msgid "a"\nmsgstr "A"\n',
    "obsolete-with-previous": DE + 'msgid "x"\nmsgstr "X"\n\n'
    '#~| msgid "older"\n#~ msgid "gone"\n#~ msgstr "weg"\n\n#~ msgid "also"\n#~ msgstr "auch"\n',
    "significant-white-space": DE + 'msgid "a  b\\n"\nmsgstr "A  B\\n"\n\n'
    'msgid " lead"\nmsgstr "trail "\n\n#, fuzzy\nmsgid "tab\\there"\nmsgstr "Tab\\there"\n',
    "header-as-written": "# Header comment\n# second line\n#, fuzzy\n"
    'msgid ""\nmsgstr ""\n"X-Custom: 1\\n"\n"Language: ar_DZ\\n"\n"MIME-Version: 1.0\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n"Project-Id-Version: p\\n"\n\n'
    'msgid "a"\nmsgstr "A"\n',
    "blank-line-in-a-continuation": DE + 'msgid "a"\nmsgstr ""\n"first part "\n\n"second part"\n',
    "plurals-without-placeholders": DE + '#: list.py:3\n#, fuzzy\nmsgctxt "list"\n'
    'msgid "one file"\nmsgid_plural "many files"\nmsgstr[0] "eine Datei"\nmsgstr[1] "Dateien"\n\n'
    '#~ msgid "gone"\n#~ msgstr "weg"\n',
    "blank-lines-between-keywords": DE + 'msgctxt "c"\n\nmsgid "a"\n\nmsgstr "A"\n\n'
    'msgid "%d file"\n\nmsgid_plural "%d files"\n\nmsgstr[0] "%d Datei"\n\nmsgstr[1] "%d Dateien"\n',
}
LATIN_1 = (
    'msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n\n'
    'msgid "caf\xe9"\nmsgstr "caf\xe9 cr\xe8me"\n'
).encode("latin-1")


def _xliff_back(written: Path, po: Path) -> None:
    write.po(parse.xliff(str(written), progress=False), str(po))


def _tmx_back(written: Path, po: Path) -> None:
    write.po(parse.tmx(str(written), progress=False), str(po))


def _convert_back(fmt: str) -> Callable[[Path, Path], None]:
    def back(written: Path, po: Path) -> None:
        convert_native_path(str(written), str(po), fmt, "po")

    return back


def _edited_stream(source: Path, unresolved: bool = False) -> Any:
    """The catalogue streamed, its items passed through a generator as an edit does."""
    document = stream.po(str(source))
    items = document.items
    document.items = ((key, unit) for key, unit in items)
    return document


def _writer(out: Path) -> Callable[..., None]:
    return write.xliff if out.suffix == ".xlf" else write.tmx


_OUT: dict[str, Callable[[Path, Path], None]] = {
    "write": lambda source, out: (write.xliff if out.suffix == ".xlf" else write.tmx)(
        parse.po(str(source), progress=False), str(out)
    ),
    "export": lambda source, out: getattr(
        parse.po(str(source), progress=False).export, "xliff" if out.suffix == ".xlf" else "tmx"
    )(str(out)),
    "stream": lambda source, out: getattr(
        stream.po(str(source)).export, "xliff" if out.suffix == ".xlf" else "tmx"
    )(str(out)),
    "convert": lambda source, out: convert_native_path(
        str(source), str(out), "po", "xliff" if out.suffix == ".xlf" else "tmx", mode="auto"
    ),
    "stream-write": lambda source, out: _writer(out)(stream.po(str(source)), str(out)),
    "edited-stream": lambda source, out: _writer(out)(_edited_stream(source), str(out)),
    "edited-stream-export": lambda source, out: getattr(
        _edited_stream(source).export, "xliff" if out.suffix == ".xlf" else "tmx"
    )(str(out)),
}
# With placeholders left unresolved their tokens are written as literal text, so these
# roads are checked on catalogues without placeholders.
_UNRESOLVED: dict[str, Callable[[Path, Path], None]] = {
    "whole": lambda source, out: _writer(out)(
        parse.po(str(source), progress=False), str(out), resolve_placeholders=False
    ),
    "streamed": lambda source, out: _writer(out)(
        stream.po(str(source)), str(out), resolve_placeholders=False
    ),
    "edited-stream": lambda source, out: _writer(out)(
        _edited_stream(source), str(out), resolve_placeholders=False
    ),
}
ROADS = [
    pytest.param(out, suffix, back, id=f"{suffix[1:]}-{out}-{back_name}")
    for suffix in (".xlf", ".tmx")
    for out in _OUT
    for back_name, back in (
        ("read", _xliff_back if suffix == ".xlf" else _tmx_back),
        ("convert", _convert_back("xliff" if suffix == ".xlf" else "tmx")),
    )
]


def _through(
    source: Path,
    out: str,
    suffix: str,
    back: Callable[[Path, Path], None],
    roads: dict[str, Callable[[Path, Path], None]] = _OUT,
) -> Path:
    written = source.with_name("written" + suffix)
    roads[out](source, written)
    (assert_valid_xliff if suffix == ".xlf" else assert_valid_tmx)(written)
    result = source.with_name("back.po")
    back(written, result)
    msgfmt_check(result)
    return result


def _polib_view(reading: dict[str, Any]) -> dict[str, Any]:
    # The output is UTF-8 whatever the charset read.
    metadata = [
        (key, "text/plain; charset=UTF-8" if key == "Content-Type" else value)
        for key, value in reading["metadata"]
    ]
    return {**reading, "metadata": metadata}


def _assert_same_catalogue(original: Path, result: Path) -> None:
    readings = polib_read(original, result)
    assert _polib_view(readings[result.name]) == _polib_view(readings[original.name])


@pytest.mark.parametrize(("out", "suffix", "back"), ROADS)
@pytest.mark.parametrize("name", CATALOGUES)
def test_small_catalogues_come_back_whole(
    tmp_path: Path, name: str, out: str, suffix: str, back: Callable[[Path, Path], None]
) -> None:
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES[name], encoding="utf-8")
    _assert_same_catalogue(source, _through(source, out, suffix, back))


PLACEHOLDER_FREE = [name for name, text in CATALOGUES.items() if "%" not in text[len(DE) :]]


@pytest.mark.parametrize("road", _UNRESOLVED)
@pytest.mark.parametrize("suffix", [".xlf", ".tmx"])
@pytest.mark.parametrize("name", PLACEHOLDER_FREE)
def test_catalogues_come_back_whole_with_placeholders_unresolved(
    tmp_path: Path, name: str, suffix: str, road: str
) -> None:
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES[name], encoding="utf-8")
    back = _xliff_back if suffix == ".xlf" else _tmx_back
    _assert_same_catalogue(source, _through(source, road, suffix, back, _UNRESOLVED))


@pytest.mark.parametrize("road", _UNRESOLVED)
@pytest.mark.parametrize("suffix", [".xlf", ".tmx"])
def test_unresolved_placeholders_are_written_as_their_tokens(
    tmp_path: Path, suffix: str, road: str
) -> None:
    # The PO-aware writer takes the document: the msgid stays the catalogue's, the plural
    # entry one entry, and the translations keep the tokens they were read with.
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES["plurals-de"], encoding="utf-8")
    result = _through(
        source, road, suffix, _xliff_back if suffix == ".xlf" else _tmx_back, _UNRESOLVED
    )
    (entry,) = polib_read(result)[result.name]["entries"]
    assert (entry["msgctxt"], entry["msgid"], entry["msgid_plural"]) == (
        "list",
        "%d file",
        "%d files",
    )
    assert [text for _form, text in entry["msgstr_plural"]] == [
        "{MOVRA_P1} Datei",
        "{MOVRA_P1} Dateien",
    ]


@pytest.mark.parametrize("suffix", [".xlf", ".tmx"])
def test_a_stream_repeating_a_unit_id_is_refused_before_the_file_is_written(
    tmp_path: Path, suffix: str
) -> None:
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES["plurals-without-placeholders"], encoding="utf-8")
    document = stream.po(str(source))
    items = list(document.items)
    document.items = iter(items + items[:1])
    out = tmp_path / ("written" + suffix)
    out.write_text("kept", encoding="utf-8")
    with pytest.raises(ValueError, match="unit id 'po-0' comes twice"):
        _writer(out)(document, str(out))
    assert out.read_text(encoding="utf-8") == "kept"


@pytest.mark.parametrize("suffix", [".xlf", ".tmx"])
def test_a_catalogue_the_po_aware_writer_declines_is_refused(tmp_path: Path, suffix: str) -> None:
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES["plurals-without-placeholders"], encoding="utf-8")
    document = parse.po(str(source), progress=False)
    document.target_locale = None
    document.target_locales = ("de", "fr")
    out = tmp_path / ("written" + suffix)
    with pytest.raises(ValueError, match="PO-aware writer.* declines the document"):
        _writer(out)(document, str(out))
    assert not out.exists()


@pytest.mark.parametrize(("out", "suffix", "back"), ROADS)
def test_a_latin_1_catalogue_comes_back_in_utf_8(
    tmp_path: Path, out: str, suffix: str, back: Callable[[Path, Path], None]
) -> None:
    source = tmp_path / "original.po"
    source.write_bytes(LATIN_1)
    result = _through(source, out, suffix, back)
    assert 'msgstr "café crème"' in result.read_text(encoding="utf-8")
    _assert_same_catalogue(source, result)


@pytest.mark.parametrize(("out", "suffix", "back"), ROADS)
@pytest.mark.parametrize("language", DJANGO_LANGUAGES)
def test_django_catalogues_come_back_whole(
    tmp_path: Path, language: str, out: str, suffix: str, back: Callable[[Path, Path], None]
) -> None:
    source = tmp_path / "original.po"
    source.write_bytes(django_catalogue(language).read_bytes())
    _assert_same_catalogue(source, _through(source, out, suffix, back))


@pytest.mark.parametrize("out", ["write", "export", "stream", "convert"])
def test_every_road_writes_one_xliff(tmp_path: Path, out: str) -> None:
    # The same document, whatever the road; only the original file named differs.
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES["plurals-de"] + CATALOGUES["obsolete-with-previous"][len(DE) :])
    reference, written = tmp_path / "reference.xlf", tmp_path / "written.xlf"
    _OUT["export"](source, reference)
    _OUT[out](source, written)

    def body(path: Path) -> str:
        text = path.read_text(encoding="utf-8")
        return text[text.index("datatype=") :]

    assert body(written) == body(reference)


_PEER_READ = """
import json, sys
from translate.storage import poxliff
units = poxliff.PoXliffFile.parsefile(sys.argv[1]).units
print(json.dumps([[str(u.source), str(u.target), u.isfuzzy()] for u in units if u.source]))
"""


def test_translate_toolkit_reads_the_texts_and_fuzzy_flags(tmp_path: Path) -> None:
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is missing")
    source = tmp_path / "original.po"
    source.write_text(CATALOGUES["significant-white-space"], encoding="utf-8")
    written = tmp_path / "written.xlf"
    write.xliff(parse.po(str(source), progress=False), str(written))
    entries = polib_read(source)["original.po"]["entries"]
    expected = [[e["msgid"], e["msgstr"], "fuzzy" in e["flags"]] for e in entries]
    assert _peer_read(_PEER_READ, written) == expected


def _peer_read(code: str, written: Path) -> Any:
    """What translate-toolkit's ``code`` prints of ``written``, as JSON."""
    result = subprocess.run(
        [str(PEERS_PYTHON), "-c", code, str(written)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    if "No module named 'translate'" in result.stderr:
        pytest.skip("translate-toolkit is not in the peers virtualenv")
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


REWRITTEN = (
    "# Header comment\n# second line\n"
    'msgid ""\nmsgstr ""\n"X-Custom: 1\\n"\n"Language: de\\n"\n"Project-Id-Version: p\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    'msgid "x"\nmsgstr "X"\n\n#~| msgid "older"\n#~ msgid "gone"\n#~ msgstr "weg"\n'
)
_READ = {".xlf": parse.xliff, ".tmx": parse.tmx}
_STREAM = {".xlf": stream.xliff, ".tmx": stream.tmx}
_FORMAT = {".xlf": "xliff", ".tmx": "tmx"}


def _write_with(call: str, document: Any, suffix: str, path: Path) -> None:
    if call == "write":
        (write.xliff if suffix == ".xlf" else write.tmx)(document, str(path))
    else:
        getattr(document.export, _FORMAT[suffix])(str(path))


def _written_from_po(tmp_path: Path, suffix: str) -> tuple[Path, Path]:
    """The catalogue as PO, and written from PO as XLIFF or TMX."""
    source = tmp_path / "original.po"
    source.write_text(REWRITTEN, encoding="utf-8")
    written = tmp_path / ("first" + suffix)
    (write.xliff if suffix == ".xlf" else write.tmx)(
        parse.po(str(source), progress=False), str(written)
    )
    return source, written


@pytest.mark.parametrize("call", ["write", "export"])
@pytest.mark.parametrize(
    ("first", "second"), [(".xlf", ".xlf"), (".tmx", ".xlf"), (".xlf", ".tmx"), (".tmx", ".tmx")]
)
def test_a_document_read_back_from_po_is_written_again_with_its_header(
    tmp_path: Path, call: str, first: str, second: str
) -> None:
    source, written = _written_from_po(tmp_path, first)
    again = tmp_path / ("again" + second)
    _write_with(call, _READ[first](str(written), progress=False), second, again)
    (assert_valid_xliff if second == ".xlf" else assert_valid_tmx)(again)
    result = tmp_path / "back.po"
    write.po(_READ[second](str(again), progress=False), str(result))
    msgfmt_check(result)
    _assert_same_catalogue(source, result)


_REFUSING = {
    "stream-write": lambda document, suffix, path: _write_with("write", document, suffix, path),
    "stream-export": lambda document, suffix, path: _write_with("export", document, suffix, path),
    "placeholders-kept": lambda document, suffix, path: (
        write.xliff if suffix == ".xlf" else write.tmx
    )(document, str(path), resolve_placeholders=False),
}


@pytest.mark.parametrize("road", _REFUSING)
@pytest.mark.parametrize(
    ("first", "second"), [(".xlf", ".xlf"), (".tmx", ".xlf"), (".xlf", ".tmx")]
)
def test_a_road_that_cannot_keep_the_header_refuses(
    tmp_path: Path, road: str, first: str, second: str
) -> None:
    source, written = _written_from_po(tmp_path, first)
    read = _STREAM[first] if road.startswith("stream") else _READ[first]
    document = (
        read(str(written)) if road.startswith("stream") else read(str(written), progress=False)
    )
    again = tmp_path / ("again" + second)
    with pytest.raises(ValueError, match="PO catalogue header and obsolete entries"):
        _REFUSING[road](document, second, again)
    assert not again.exists()


def test_a_streamed_tmx_is_written_to_tmx_with_its_header(tmp_path: Path) -> None:
    source = tmp_path / "original.po"
    source.write_text(REWRITTEN, encoding="utf-8")
    written, again = tmp_path / "first.tmx", tmp_path / "again.tmx"
    write.tmx(parse.po(str(source), progress=False), str(written))
    write.tmx(stream.tmx(str(written)), str(again))
    assert_valid_tmx(again)
    result = tmp_path / "back.po"
    write.po(parse.tmx(str(again), progress=False), str(result))
    _assert_same_catalogue(source, result)


@pytest.mark.parametrize(
    ("second", "convert_call"),
    [(".xlf", convert.tmx_to_xliff), (".tmx", convert.tmx_to_tmx)],
    ids=["tmx_to_xliff", "tmx_to_tmx"],
)
def test_one_call_conversions_keep_a_tmx_catalogue_header(
    tmp_path: Path, second: str, convert_call: Callable[..., Any]
) -> None:
    source, written = _written_from_po(tmp_path, ".tmx")
    again = tmp_path / ("again" + second)
    stats = convert_call(written, again)
    assert stats.units_written == 1
    (assert_valid_xliff if second == ".xlf" else assert_valid_tmx)(again)
    result = tmp_path / "back.po"
    write.po(_READ[second](str(again), progress=False), str(result))
    msgfmt_check(result)
    _assert_same_catalogue(source, result)


LANGUAGE_TAGS = {
    "sr@latin": "sr-Latn",
    "sr_RS@latin": "sr-Latn-RS",
    "uz@cyrillic": "uz-Cyrl",
    "zh_CN.GB2312": "zh-CN",
    "de_DE.UTF-8@euro": "de-DE-x-euro",
    "ca@valencia": "ca-valencia",
    "ar_DZ": "ar-DZ",
}
_XLIFF_OUT = {
    "write": _OUT["write"],
    "stream-write": _OUT["stream-write"],
    "convert": _OUT["convert"],
}
_PO_BACK = {
    "read": _xliff_back,
    "stream": lambda written, po: write.po(stream.xliff(str(written)), str(po)),
    "convert": _convert_back("xliff"),
}


@pytest.mark.parametrize("back", _PO_BACK)
@pytest.mark.parametrize("out", _XLIFF_OUT)
@pytest.mark.parametrize(("language", "tag"), LANGUAGE_TAGS.items())
def test_gettext_locale_names_are_written_as_language_tags(
    tmp_path: Path, language: str, tag: str, out: str, back: str
) -> None:
    source = tmp_path / "original.po"
    source.write_text(
        HEADER.format(language=language, plural="nplurals=2; plural=(n != 1);")
        + 'msgid "a"\nmsgstr "A"\n',
        encoding="utf-8",
    )
    written = tmp_path / "written.xlf"
    _XLIFF_OUT[out](source, written)
    assert_valid_xliff(written)
    assert f'target-language="{tag}"' in written.read_text(encoding="utf-8")
    result = tmp_path / "back.po"
    _PO_BACK[back](written, result)
    assert f'"Language: {language}\\n"' in result.read_text(encoding="utf-8")


_PEER_LOCATIONS = """
import json, sys
from translate.storage import xliff
# The generic XLIFF store, as the factory would open the file were its datatype not po.
store = xliff.Xliff1File()
with open(sys.argv[1], "rb") as handle:
    store.parse(handle.read())
print(json.dumps([[str(u.source), u.getlocations()] for u in store.units]))
"""


@pytest.mark.parametrize("out", ["write", "stream-write", "edited-stream", "convert"])
def test_translate_toolkit_reads_the_references(tmp_path: Path, out: str) -> None:
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is missing")
    source = tmp_path / "original.po"
    source.write_text(
        DE + "#: a.py:1 spaces, b.py:2\n#: c,d.py:3 last,\n#: lib/x.c\n"
        'msgid "a"\nmsgstr "A"\n\n#: app/files.py:3\nmsgid "%d file"\n'
        'msgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] "%d Dateien"\n',
        encoding="utf-8",
    )
    written = tmp_path / "written.xlf"
    _OUT[out](source, written)
    assert_valid_xliff(written)
    entries = polib_read(source)["original.po"]["entries"]
    references = [[":".join(filter(None, o)) for o in e["occurrences"]] for e in entries]
    # Each form of the plural is a unit of its own to the generic store.
    expected = [
        ["a", references[0]],
        ["%d file", references[1]],
        ["%d files", references[1]],
    ]
    assert references[0] and _peer_read(_PEER_LOCATIONS, written) == expected


_PEER_PLURALS = """
import json, sys
from translate.storage import poxliff
units = poxliff.PoXliffFile.parsefile(sys.argv[1]).units
print(json.dumps([[str(u.source), u.hasplural(), u.isfuzzy()] for u in units if u.source]))
"""


@pytest.mark.parametrize("out", ["write", "stream-write", "convert"])
def test_translate_toolkit_reads_translated_plurals_as_translated(tmp_path: Path, out: str):
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is missing")
    source = tmp_path / "original.po"
    source.write_text(
        DE + 'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\n'
        'msgstr[1] "%d Dateien"\n\n#, fuzzy\nmsgid "%d day"\nmsgid_plural "%d days"\n'
        'msgstr[0] "%d Tag"\nmsgstr[1] "%d Tage"\n\nmsgid "%d hour"\nmsgid_plural "%d hours"\n'
        'msgstr[0] "%d Stunde"\nmsgstr[1] ""\n',
        encoding="utf-8",
    )
    written = tmp_path / "written.xlf"
    _OUT[out](source, written)
    assert_valid_xliff(written)
    assert _peer_read(_PEER_PLURALS, written) == [
        ["%d file", True, False],
        ["%d day", True, True],
        ["%d hour", True, True],
    ]
    back = tmp_path / "back.po"
    _xliff_back(written, back)
    _assert_same_catalogue(source, back)
