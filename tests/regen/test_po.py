"""PO regeneration: entries found under the import's ids, msgstr lines replaced, the rest kept."""

from __future__ import annotations

import asyncio
import json
import subprocess
from pathlib import Path

import pytest

import movra.exporters.regen as regen
import movra.parse
import movra.parse.write as pw
import movra.stream
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.exporters._po_rewrite import _MAX_PO_BLOCK_CHARACTERS, _po_quote
from movra.io.atomic import AsyncExportCancelled
from movra.parsers.po import stream as po_stream
from movra.parsers.po.extraction import PoExtractor
from tests.regen._docs import document, streamed, unit

ROOT = Path(__file__).resolve().parents[2]
POLIB_DUMP = ROOT / "tests" / "po" / "_polib_dump.py"

HEADER = 'msgid ""\nmsgstr ""\n"Language: fr\\n"\n"Plural-Forms: nplurals=3; plural=n%3;\\n"\n\n'


def regenerate(tmp_path: Path, source: str, translations: dict[str, str], **kwargs) -> str:
    path = tmp_path / "in.po"
    path.write_bytes(source.encode("utf-8"))
    doc = document({key: unit(fr=text) for key, text in translations.items()}, target_locale="fr")
    out = tmp_path / "out.po"
    regen.regen_po(doc, path, out, **kwargs)
    return out.read_bytes().decode("utf-8")


CASES = {
    "header and fuzzy entry": (
        HEADER + '# note\n#, fuzzy\n#: a.c:1\n#| msgid "Hi"\nmsgid "Hello"\nmsgstr "old"\n',
        {"Hello": "Bonjour"},
        HEADER + '# note\n#, fuzzy\n#: a.c:1\n#| msgid "Hi"\nmsgid "Hello"\nmsgstr "Bonjour"\n',
    ),
    "multi-line msgstr becomes one line": (
        'msgid "a"\nmsgstr ""\n"x"\n"y"\n# after\n',
        {"a": "l1\nl2"},
        'msgid "a"\nmsgstr "l1\\nl2"\n# after\n',
    ),
    "crlf kept on copied lines": (
        'msgid "a"\r\nmsgstr ""\r\n\r\nmsgid "b"\r\nmsgstr ""\r\n',
        {"a": "A"},
        'msgid "a"\r\nmsgstr "A"\n\r\nmsgid "b"\r\nmsgstr ""\r\n',
    ),
    "lone carriage returns stay the line ends": (
        'msgid "a"\rmsgstr ""\r\rmsgid "b"\r',
        {"a": "A", "b": "B"},
        'msgid "a"\rmsgstr "A"\r\rmsgid "b"\rmsgstr "B"\r',
    ),
    "no final terminator": ('msgid "a"\nmsgstr "x"', {"a": "A"}, 'msgid "a"\nmsgstr "A"\n'),
    "appended msgstr after an unterminated last line": (
        'msgid "a"',
        {"a": "A"},
        'msgid "a"\nmsgstr "A"\n',
    ),
    "byte-order mark kept, first directive still seen": (
        '\ufeffmsgid "a"\nmsgstr ""\n',
        {"a": "A"},
        '\ufeffmsgid "a"\nmsgstr "A"\n',
    ),
    "obsolete entry passes through": (
        '#~ msgid "a"\n#~ msgstr ""\n',
        {"a": "A"},
        '#~ msgid "a"\n#~ msgstr ""\n',
    ),
    "obsolete entry after a live one in the same block": (
        'msgid "a"\nmsgstr ""\n#~ msgid "b"\n#~ msgstr ""\n',
        {"a": "A", "b": "B"},
        'msgid "a"\nmsgstr "A"\n#~ msgid "b"\n#~ msgstr ""\n',
    ),
    "merged blocks are two entries": (
        'msgid "a"\nmsgstr ""\n#: x\nmsgid "b"\nmsgstr ""\n',
        {"a": "A", "b": "B"},
        'msgid "a"\nmsgstr "A"\n#: x\nmsgid "b"\nmsgstr "B"\n',
    ),
    "plural forms by index": (
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] "two"\n',
        {"f": "F0", "f[1]": "F1"},
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "F0"\nmsgstr[1] "F1"\nmsgstr[2] "two"\n',
    ),
    "appended msgstr[0]": (
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[1] ""\n',
        {"f": "F0", "f[1]": "F1"},
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[1] "F1"\nmsgstr[0] "F0"\n',
    ),
    "appended msgstr": ('#: a\nmsgid "a"\n', {"a": "A"}, '#: a\nmsgid "a"\nmsgstr "A"\n'),
    "empty translation is written": (
        'msgid "a"\nmsgstr "x"\n',
        {"a": ""},
        'msgid "a"\nmsgstr ""\n',
    ),
    "entry without unit kept": ('msgid "a"\nmsgstr "x"\n', {"b": "B"}, 'msgid "a"\nmsgstr "x"\n'),
    "control characters in octal": (
        'msgid "a"\nmsgstr ""\n',
        {"a": 'x\x01y\t"\\\x7f'},
        'msgid "a"\nmsgstr "x\\001y\\t\\"\\\\\x7f"\n',
    ),
    "context entry keyed by its index": (
        HEADER + 'msgctxt "menu"\nmsgid "Open"\nmsgstr ""\n',
        {"po-0": "Ouvrir"},
        HEADER + 'msgctxt "menu"\nmsgid "Open"\nmsgstr "Ouvrir"\n',
    ),
    "empty context counts as a context": (
        'msgid "x"\nmsgstr ""\n\nmsgctxt ""\nmsgid "Open"\nmsgstr ""\n',
        {"x": "X", "po-1": "Ouvrir", "Open": "wrong"},
        'msgid "x"\nmsgstr "X"\n\nmsgctxt ""\nmsgid "Open"\nmsgstr "Ouvrir"\n',
    ),
    "gettext-keyed document with a context": (
        'msgctxt "menu"\nmsgid "Open"\nmsgstr ""\n',
        {"menu\x04Open": "Ouvrir"},
        'msgctxt "menu"\nmsgid "Open"\nmsgstr "Ouvrir"\n',
    ),
    "msgid outside XML 1.0 keyed by its index": (
        'msgid "a\\001"\nmsgstr ""\n',
        {"po-0": "A"},
        'msgid "a\\001"\nmsgstr "A"\n',
    ),
    "tab after a keyword": ('msgid\t"a"\nmsgstr\t""\n', {"a": "A"}, 'msgid\t"a"\nmsgstr "A"\n'),
    "hex escape takes every digit": (
        'msgid "\\x4142"\nmsgstr ""\n',
        {"\u4142": "A"},
        'msgid "\\x4142"\nmsgstr "A"\n',
    ),
    "escaped bytes run on across lines": (
        'msgid ""\n"caf\\303"\n"\\251"\nmsgstr ""\n',
        {"café": "C"},
        'msgid ""\n"caf\\303"\n"\\251"\nmsgstr "C"\n',
    ),
    "repeated msgid numbered": (
        'msgid "a"\nmsgstr ""\n\nmsgid "a"\nmsgstr ""\n',
        {"a": "1", "a#2": "2"},
        'msgid "a"\nmsgstr "1"\n\nmsgid "a"\nmsgstr "2"\n',
    ),
    "marker gives the id, a repeated one id#2": (
        '#. movra-unit-id-v1:6b6579\nmsgid "x"\nmsgstr ""\n\n'
        '#. movra-unit-id-v1:6b6579\nmsgid "y"\nmsgstr ""\n',
        {"key": "K", "key#2": "K2", "x": "wrong"},
        '#. movra-unit-id-v1:6b6579\nmsgid "x"\nmsgstr "K"\n\n'
        '#. movra-unit-id-v1:6b6579\nmsgid "y"\nmsgstr "K2"\n',
    ),
    "header takes no index": (
        HEADER + 'msgctxt "c"\nmsgid "a"\nmsgstr ""\n',
        {"po-0": "A"},
        HEADER + 'msgctxt "c"\nmsgid "a"\nmsgstr "A"\n',
    ),
    "after the header an empty msgid is a unit only with a context": (
        HEADER + 'msgid ""\nmsgstr ""\n\nmsgctxt "c"\nmsgid ""\nmsgstr ""\n\n'
        'msgctxt "d"\nmsgid "a"\nmsgstr ""\n',
        {"po-0": "C", "po-1": "A", "": "wrong"},
        HEADER + 'msgid ""\nmsgstr ""\n\nmsgctxt "c"\nmsgid ""\nmsgstr "C"\n\n'
        'msgctxt "d"\nmsgid "a"\nmsgstr "A"\n',
    ),
    "a first entry with a msgid is not a header": (
        'msgid "a"\nmsgstr ""\n\nmsgid ""\nmsgstr ""\n',
        {"a": "A", "": "wrong"},
        'msgid "a"\nmsgstr "A"\n\nmsgid ""\nmsgstr ""\n',
    ),
    "blank lines only": (" \n\t\n\n", {"a": "A"}, " \n\t\n\n"),
    "empty source": ("", {"a": "A"}, ""),
}


@pytest.mark.parametrize(("source", "translations", "expected"), CASES.values(), ids=CASES)
def test_regenerated_text(tmp_path, source, translations, expected):
    assert regenerate(tmp_path, source, translations) == expected


def test_undecodable_msgid_ends_the_run(tmp_path):
    out = tmp_path / "out.po"
    out.write_text("kept")
    source = tmp_path / "in.po"
    source.write_text('msgid "a\nmsgstr ""\n')
    with pytest.raises(ValueError):
        regen.regen_po(document({"a": unit(fr="A")}), source, out)
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


def test_the_quoted_form_reads_back():
    value = "".join(map(chr, range(0x30))) + "é€\U0001f600"
    assert po_stream._decode_po_string(_po_quote(value)) == value


def test_block_limit_counts_characters(tmp_path):
    source = tmp_path / "in.po"
    # Lines within the readers' line limit, together exactly at the block limit.
    line = "#" + "x" * 999_998 + "\n"
    whole, rest = divmod(_MAX_PO_BLOCK_CHARACTERS, len(line))
    block = line * whole + "#" + "x" * (rest - 2) + "\n"
    assert len(block) == _MAX_PO_BLOCK_CHARACTERS
    source.write_text(block + "\n" + block)
    out = tmp_path / "out.po"
    regen.regen_po(document({}), source, out)
    assert out.stat().st_size == 2 * _MAX_PO_BLOCK_CHARACTERS + 1
    out.unlink()
    source.write_text(block + "#")
    with pytest.raises(ValueError, match="PO entry exceeds its regeneration size limit"):
        regen.regen_po(document({}), source, out)
    assert not out.exists()


def test_output_may_be_the_source(tmp_path):
    source = tmp_path / "in.po"
    source.write_text('msgid "a"\nmsgstr ""\n\n' * 3000)
    regen.regen_po(document({"a": unit(fr="A")}, target_locale="fr"), source, source)
    assert source.read_text().startswith('msgid "a"\nmsgstr "A"\n\nmsgid "a"\nmsgstr ""\n')


class CancelAfter:
    def __init__(self, polls: int) -> None:
        self.polls = polls

    def is_set(self) -> bool:
        self.polls -= 1
        return self.polls < 0


def test_cancellation_between_lines(tmp_path):
    source = tmp_path / "in.po"
    source.write_text('msgid "a"\nmsgstr ""\n\n' * 10)
    out = tmp_path / "out.po"
    out.write_text("kept")
    flag = CancelAfter(5)
    with pytest.raises(AsyncExportCancelled):
        regen._regen_po(
            document({"a": unit(fr="A")}),
            source,
            out,
            target_locale="fr",
            resolve_placeholders=True,
            cancellation=flag,
        )
    assert flag.polls == -1
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


def test_cancellation_while_the_stream_is_read_to_its_end(tmp_path):
    # The document holds more than the catalogue: what follows its last unit is read
    # on, and a cancellation stops that read at the next unit.
    source = tmp_path / "in.po"
    source.write_text('msgid "a"\nmsgstr ""\n')
    flag = CancelAfter(10**9)
    drawn = []

    def items():
        yield "a", unit(fr="A")
        flag.polls = 0
        for i in range(1000):
            drawn.append(i)
            yield f"x{i}", unit(fr="X")

    out = tmp_path / "out.po"
    out.write_text("kept")
    with pytest.raises(AsyncExportCancelled):
        regen._regen_po(
            StreamingStructure("en", "fr", items()),
            source,
            out,
            target_locale="fr",
            resolve_placeholders=True,
            cancellation=flag,
        )
    assert drawn == [0]
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


def test_async_missing_source_raises_as_blocking(tmp_path):
    doc = document({})
    with pytest.raises(FileNotFoundError) as blocking:
        regen.regen_po(doc, tmp_path / "missing.po", tmp_path / "out.po")
    with pytest.raises(FileNotFoundError) as awaited:
        asyncio.run(regen.regen_po_async(doc, tmp_path / "missing.po", tmp_path / "out.po"))
    assert str(awaited.value) == str(blocking.value)
    assert not (tmp_path / "out.po").exists()


def test_streamed_document_is_read_in_source_order(tmp_path):
    source = tmp_path / "in.po"
    source.write_text(
        'msgid "a"\nmsgstr ""\n\nmsgctxt "c"\nmsgid "b"\nmsgstr ""\n\n'
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] ""\nmsgstr[1] ""\n'
    )
    units = {"a": unit(fr="A"), "po-1": unit(fr="B"), "f": unit(fr="F0"), "f[1]": unit(fr="F1")}
    doc, items = streamed(units, target_locale="fr")
    out = tmp_path / "out.po"
    regen.regen_po(doc, source, out)
    assert out.read_text() == (
        'msgid "a"\nmsgstr "A"\n\nmsgctxt "c"\nmsgid "b"\nmsgstr "B"\n\n'
        'msgid "f"\nmsgid_plural "fs"\nmsgstr[0] "F0"\nmsgstr[1] "F1"\n'
    )
    assert items.pulled == ["a", "po-1", "f", "f[1]"]
    assert items.closed == 1


def test_declared_charset_is_read_and_written(tmp_path):
    source = tmp_path / "in.po"
    text = (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n\n'
        '# café\nmsgid "caf\xe9"\nmsgstr ""\n'
    )
    source.write_bytes(text.encode("latin-1"))
    doc = movra.parse.po(str(source), "en", "fr", progress=False)
    assert list(doc.data) == ["café"]
    doc.data["café"].targets["fr"] = TargetData(text="été")
    out = tmp_path / "out.po"
    regen.regen_po(doc, source, out)
    expected = text[: -len('msgstr ""\n')] + 'msgstr "été"\n'
    assert out.read_bytes() == expected.encode("latin-1")
    doc.data["café"].targets["fr"] = TargetData(text="€")
    with pytest.raises(ValueError, match="charset iso8859-1"):
        regen.regen_po(doc, source, tmp_path / "other.po")
    assert not (tmp_path / "other.po").exists()


@pytest.mark.parametrize(
    ("source", "ending"),
    [
        # The header's charset after a line longer than the readers' line limit.
        (
            "#" * 2_000_000
            + '\nmsgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n',
            "\n",
        ),
        (
            'msgid ""\n'
            + "#" * 2_000_000
            + '\nmsgstr ""\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n',
            "\r",
        ),
        # A long first entry of a catalogue without a header.
        ("#" * 2_000_000 + '\nmsgid "a"\nmsgstr "\xe9"\n', "\n"),
    ],
)
def test_charset_probe_takes_no_line_limit(tmp_path, source, ending):
    path = tmp_path / "in.po"
    charset = "latin-1" if "ISO-8859-1" in source else "utf-8"
    data = (
        source.replace("\n", ending) + f'{ending}msgid "caf\xe9"{ending}msgstr ""{ending}'
    ).encode(charset)
    path.write_bytes(data)
    out = tmp_path / "out.po"
    regen.regen_po(document({}, target_locale="fr"), path, out)
    assert out.read_bytes() == data
    with pytest.raises(ValueError, match="PO physical line exceeds the 1048576-byte content limit"):
        list(po_stream.iter_po_entries(path))


# ---------------------------------------------------------------------------
# Round trips through the importers

CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: ru\\n"\n'
    '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : '
    'n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\\n"\n\n'
    '#: a.c:1\nmsgid "Open"\nmsgstr ""\n\n'
    'msgctxt "menu"\nmsgid "Open"\nmsgstr ""\n\n'
    'msgctxt "verb"\nmsgid "Open"\nmsgstr ""\n\n'
    'msgid "Open"\nmsgstr ""\n\n'
    '#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] ""\nmsgstr[1] ""\n'
    'msgstr[2] ""\n\n'
    'msgctxt "ctx"\nmsgid "%d dir"\nmsgid_plural "%d dirs"\nmsgstr[0] ""\nmsgstr[1] ""\n'
    'msgstr[2] ""\n\n'
    'msgid "tab\\there \\"q\\" \\\\ \\303\\251"\nmsgstr ""\n\n'
    'msgid ""\n"multi "\n"line"\nmsgstr ""\n"old "\n"text"\n\n'
    '#~ msgid "gone"\n#~ msgstr "parti"\n'
)


def translate(data: Data, number: int) -> None:
    data.targets["ru"] = TargetData(text=f"RU {number}\n\x01")


def imported(path: Path, how: str):
    if how == "parse":
        return movra.parse.po(str(path), "en", "ru", progress=False)
    return movra.stream.po(str(path), "en", "ru")


def translated_stream(doc: StreamingStructure, seen: list[str]) -> StreamingStructure:
    def items():
        for key, data in doc.items:
            translate(data, len(seen))
            seen.append(key)
            yield key, data

    return StreamingStructure(doc.source_locale, doc.target_locale, items())


def exported_catalogue(path: Path) -> None:
    # The PO exporter marks entries whose ids the reader would not derive.
    units = {
        "k/open": Data("Open"),
        "k/menu": Data("Open", extensions={"po_msgctxt": "menu"}),
        "k/again": Data("Open"),
        "Save": Data("Save"),
        "k/tab": Data("tab\tand \x01"),
    }
    pw.po(BaseStructure("en", None, units), str(path))


@pytest.mark.parametrize("how", ["parse", "stream"])
@pytest.mark.parametrize("marked", [False, True], ids=["plain", "markers"])
def test_round_trip(tmp_path, how, marked, peers_python):
    source = tmp_path / "in.po"
    if marked:
        exported_catalogue(source)
        assert source.read_text().count("movra-unit-id-v1:") == 4
    else:
        source.write_text(CATALOGUE)
    expected_keys = list(movra.parse.po(str(source), "en", "ru", progress=False).data)
    if marked:
        assert expected_keys == ["k/open", "k/menu", "k/again", "Save", "k/tab"]
    else:
        # The Python reader keys this catalogue as the native one does.
        python_keys = [key for key, _data in PoExtractor(str(source), "en", "ru")._extract()]
        assert python_keys == expected_keys
    doc = imported(source, how)
    seen: list[str] = []
    if how == "parse":
        for key, data in doc.data.items():
            translate(data, len(seen))
            seen.append(key)
    else:
        doc = translated_stream(doc, seen)
    out = tmp_path / "out.po"
    pw.regen.po(doc, source, out)
    assert seen == expected_keys
    back = movra.parse.po(str(out), "en", "ru", progress=False)
    assert list(back.data) == expected_keys
    assert [data.target for data in back.data.values()] == [
        f"RU {number}\n\x01" for number in range(len(expected_keys))
    ]
    if not marked:
        assert '#~ msgid "gone"' in out.read_text()
    dumped = subprocess.run(
        [str(peers_python), str(POLIB_DUMP), str(out)],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    )
    entries = json.loads(dumped.stdout)[str(out)]["entries"]
    texts = [entry["msgstr"] for entry in entries if not entry["obsolete"] and entry["msgstr"]]
    texts += [form for entry in entries for _index, form in entry["msgstr_plural"]]
    assert len(texts) == len(expected_keys)
    assert all(text.startswith("RU ") for text in texts)


def test_whole_and_streamed_documents_regenerate_alike_past_the_registry_budget(tmp_path):
    # More ids than the registry holds in memory, repeats far apart: the whole
    # document's pass keeps its table resident, the streamed one's drops pages.
    entries = []
    for i in range(20000):
        entries.append(f'msgid "m{i % 8000}"\nmsgstr ""\n\n')
        if i % 9 == 0:
            entries.append(f'msgid "m{i % 8000}#2"\nmsgstr ""\n\n')
        if i % 13 == 0:
            entries.append(
                f'msgctxt "c"\nmsgid "%d n{i % 4}"\nmsgid_plural "%d p"\n'
                'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
            )
    source = tmp_path / "in.po"
    source.write_text(HEADER + "".join(entries), encoding="utf-8")
    outputs = []
    for how in ("parse", "stream"):
        doc = imported(source, how)
        seen: list[str] = []
        if how == "parse":
            for key, data in doc.data.items():
                translate(data, len(seen))
                seen.append(key)
        else:
            doc = translated_stream(doc, seen)
        out = tmp_path / f"{how}.po"
        pw.regen.po(doc, source, out)
        outputs.append((seen, out.read_bytes()))
    assert outputs[0] == outputs[1]
    keys = outputs[0][0]
    assert len(keys) > 16384 and {"m0#2", "m0#4", "po-2[2]"} <= set(keys)
    back = movra.parse.po(str(tmp_path / "parse.po"), "en", "ru", progress=False)
    assert list(back.data) == keys
    assert [data.target for data in back.data.values()] == [
        f"RU {number}\n\x01" for number in range(len(keys))
    ]


DJANGO = ROOT / "tests" / "po" / "fixtures" / "django-humanize"


@pytest.mark.parametrize("entry", ["write.regen", "export.regen", "doc.regen", "async"])
@pytest.mark.parametrize("language", ["ru", "ar", "ja"])
def test_public_entries_regenerate_real_catalogues(tmp_path, entry, language):
    import movra.export

    source = DJANGO / language / "django.po"
    doc = movra.parse.po(str(source), progress=False)
    locale = doc.target_locale
    for number, data in enumerate(doc.data.values()):
        data.targets[locale] = TargetData(text=f"T{number} «{data.source}»")
    out = tmp_path / "django.po"
    if entry == "write.regen":
        pw.regen.po(doc, source, out)
    elif entry == "export.regen":
        movra.export.regen.po(doc, source, out)
    elif entry == "doc.regen":
        doc.regen.po(source, out)
    else:
        asyncio.run(pw.regen.po_async(doc, source, out))
    back = movra.parse.po(str(out), progress=False)
    assert list(back.data) == list(doc.data)
    assert [data.target for data in back.data.values()] == [
        data.targets[locale].text for data in doc.data.values()
    ]
    # Only msgstr lines changed: every other line of the source is still there, in order.
    kept = [line for line in out.read_text().splitlines() if not line.startswith("msgstr")]
    original = source.read_text().splitlines()
    position = 0
    for line in kept:
        position = original.index(line, position) + 1


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param(None, None, id="none-is-no-unit"),
        pytest.param("text", "data must be Data, got str", id="a-str"),
        pytest.param(
            TargetData(text="t"), "data must be Data, got TargetData", id="another-record"
        ),
        pytest.param({"text": "t"}, "data must be Data, got dict", id="a-dict"),
    ],
)
def test_a_document_value_that_is_not_a_unit(tmp_path: Path, value: object, expected: str | None):
    # A value the document holds under an asked id but that is no unit: None leaves the
    # entry as it stands, anything else is refused as the projection refuses it.
    path = tmp_path / "in.po"
    path.write_bytes((HEADER + 'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr "old"\n').encode())
    doc = document({"a": unit(fr="A")}, target_locale="fr")
    doc.data["b"] = value  # type: ignore[assignment]
    out = tmp_path / "out.po"
    if expected is not None:
        with pytest.raises(TypeError, match=expected):
            regen.regen_po(doc, path, out)
        return
    regen.regen_po(doc, path, out)
    written = out.read_text(encoding="utf-8")
    assert written == HEADER + 'msgid "a"\nmsgstr "A"\n\nmsgid "b"\nmsgstr "old"\n'


_ESCAPE_HEADER = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'


@pytest.mark.parametrize("escape", ["\\", "\\x", "\\xg", "\\x110000", "\\xd800", "\\xDFFF"])
@pytest.mark.parametrize(
    "entries",
    [
        pytest.param('msgid "b{e}"\nmsgstr ""\n', id="msgid"),
        pytest.param('msgctxt "c{e}"\nmsgid "b"\nmsgstr ""\n', id="msgctxt"),
        pytest.param('msgid "b"\nmsgid_plural "p{e}"\nmsgstr[0] ""\n', id="msgid-plural"),
        pytest.param('msgid ""\n"b"\n"c{e}"\nmsgstr ""\n', id="continuation"),
        pytest.param('msgid "b"\nmsgstr "{e}"\n\nmsgid "c"\nmsgstr ""\n', id="msgstr"),
        pytest.param('msgid "b"\nmsgstr ""\n"x{e}"\n', id="msgstr-continuation"),
        pytest.param('msgid "b"\nmsgstr "x"\n\n"{e}"\n', id="continued-past-a-blank-line"),
        pytest.param(
            'msgid "b"\nmsgid_plural "p"\nmsgstr[0] ""\nmsgstr[1] "{e}"\n', id="msgstr-form"
        ),
        pytest.param('#~ msgid "b{e}"\n#~ msgstr ""\n', id="obsolete-msgid"),
        pytest.param('#~ msgid "b"\n#~ msgstr "{e}"\n', id="obsolete-msgstr"),
    ],
)
@pytest.mark.parametrize("road", ["whole", "streamed", "async"])
def test_a_bad_escape_is_named_where_the_import_names_it(tmp_path, escape, entries, road):
    source = tmp_path / "in.po"
    source.write_text(_ESCAPE_HEADER + 'msgid "a"\nmsgstr ""\n\n' + entries.format(e=escape))
    with pytest.raises(ValueError) as imported:
        movra.parse.po(source)
    out = tmp_path / "out.po"
    out.write_text("kept")
    if road == "whole":
        doc = document({"a": unit(fr="A")}, target_locale="fr")
    else:
        doc = movra.stream.po(source, target_locale="fr")
    with pytest.raises(ValueError) as regenerated:
        if road == "async":
            asyncio.run(regen.regen_po_async(doc, source, out))
        else:
            regen.regen_po(doc, source, out)
    assert str(regenerated.value) == str(imported.value)
    assert str(imported.value).startswith(f"{source}:")
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


@pytest.mark.parametrize("road", ["streamed", "async"])
def test_a_bad_escape_past_the_id_registry_budget_is_named_where_the_import_names_it(
    tmp_path, road
):
    # More entries than the registry holds in memory: the place is found on a read that
    # spills, as the import's does.
    entries = "".join(f'msgid "m{i}"\nmsgstr ""\n\n' for i in range(20000))
    source = tmp_path / "in.po"
    source.write_text(_ESCAPE_HEADER + entries + 'msgid "b\\x"\nmsgstr ""\n')
    with pytest.raises(ValueError) as imported:
        movra.parse.po(source, progress=False)
    out = tmp_path / "out.po"
    doc = movra.stream.po(source, target_locale="fr")
    with pytest.raises(ValueError) as regenerated:
        if road == "async":
            asyncio.run(regen.regen_po_async(doc, source, out))
        else:
            regen.regen_po(doc, source, out)
    expected = f"{source}:60005: PO hexadecimal escape has no digits"
    assert str(regenerated.value) == str(imported.value) == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po"]


def _regen_road(doc, source: Path, out: Path, road: str) -> None:
    if road == "async":
        asyncio.run(regen.regen_po_async(doc, source, out))
    else:
        regen.regen_po(doc, source, out)


def _road_document(source: Path, road: str):
    if road == "whole":
        return document({"a": unit(fr="A")}, target_locale="fr")
    return movra.stream.po(source, target_locale="fr")


@pytest.mark.parametrize(
    ("tail", "line"),
    [
        pytest.param('#~ msgid "b\\x"\n#~ msgstr ""\n', 8, id="obsolete-msgid"),
        pytest.param('#~ msgid "b"\n#~ msgstr "\\x110000"\n', 9, id="obsolete-msgstr"),
        pytest.param('msgfoo "\\x"\n', 8, id="unknown-keyword-block"),
        pytest.param('msgid_foo "b"\n', 8, id="unknown-keyword"),
        pytest.param('"\\x"\n', 8, id="stray-continuation"),
    ],
)
@pytest.mark.parametrize("road", ["streamed", "async"])
def test_a_fault_past_the_last_unit_is_named_where_the_import_names_it(tmp_path, tail, line, road):
    # Nothing the document holds comes after it: the read goes on to the end all the same.
    source = tmp_path / "in.po"
    source.write_text(_ESCAPE_HEADER + 'msgid "a"\nmsgstr ""\n\n' + tail)
    with pytest.raises(ValueError) as imported:
        movra.parse.po(source)
    out = tmp_path / "out.po"
    out.write_text("kept")
    with pytest.raises(ValueError) as regenerated:
        _regen_road(movra.stream.po(source, target_locale="fr"), source, out, road)
    assert str(regenerated.value) == str(imported.value)
    assert str(imported.value).startswith(f"{source}:{line}: ")
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


@pytest.mark.parametrize("road", ["whole", "streamed", "async"])
def test_a_trailing_obsolete_entry_the_import_reads_is_kept(tmp_path, road):
    # Obsolete entries may hold lines no live entry may: the import reads past them.
    tail = '#~ msgid "b"\n#~ msgfoo "\\x"\n#~ msgstr "x"\n'
    source = tmp_path / "in.po"
    source.write_text(_ESCAPE_HEADER + 'msgid "a"\nmsgstr ""\n\n' + tail)
    movra.parse.po(source)
    out = tmp_path / "out.po"
    _regen_road(_road_document(source, road), source, out, road)
    assert out.read_text().endswith('msgstr ""\n\n' + tail) is (road != "whole")
    assert out.read_text().endswith('msgstr "A"\n\n' + tail) is (road == "whole")


@pytest.mark.parametrize(
    ("charset", "bad"), [("UTF-8", b"\xff"), ("CHARSET", b"\xc3"), ("shift_jis", b"\x81\x20")]
)
@pytest.mark.parametrize(
    "place",
    [
        pytest.param(b'msgid "b{bad}"\nmsgstr ""\n', id="msgid"),
        pytest.param(b'# note{bad}\nmsgid "b"\nmsgstr ""\n', id="comment"),
        pytest.param(b'#~ msgid "b{bad}"\n', id="trailing-obsolete"),
    ],
)
@pytest.mark.parametrize("road", ["whole", "streamed", "async"])
def test_text_that_does_not_decode_is_named_where_the_import_names_it(
    tmp_path, charset, bad, place, road
):
    header = f'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset={charset}\\n"\n\n'
    source = tmp_path / "in.po"
    entries = b'msgid "a"\nmsgstr ""\n\n' + place.replace(b"{bad}", bad)
    # Past the first piece the line pass reads.
    source.write_bytes(header.encode() + b"# padding\n" * 30000 + entries)
    with pytest.raises(ValueError) as imported:
        movra.parse.po(source, progress=False)
    out = tmp_path / "out.po"
    out.write_text("kept")
    with pytest.raises(ValueError) as regenerated:
        _regen_road(_road_document(source, road), source, out, road)
    assert type(regenerated.value) is type(imported.value)
    assert str(regenerated.value) == str(imported.value)
    assert str(imported.value).startswith(f"{source}:30008: ")
    assert out.read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.po", "out.po"]


# A carriage return alone inside a literal of a catalogue with line feeds is a character
# of its line: the readers read it, msgfmt takes it (a mutated public catalogue found it).
BARE_CR = {
    "in the header": (
        b'msgid ""\nmsgstr ""\n"POT-Creation-Date: 2\r026-07-22\\n"\n'
        b'"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "Hello"\nmsgstr ""\n'
    ),
    "in a msgid": (
        b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        b'msgid "Hel\rlo"\nmsgstr ""\n'
    ),
    "in a msgstr, lines ended by CR LF": (
        b'msgid ""\r\nmsgstr ""\r\n"Content-Type: text/plain; charset=UTF-8\\n"\r\n\r\n'
        b'msgid "Hello"\r\nmsgstr "o\rld"\r\n'
    ),
}


@pytest.mark.parametrize("data", BARE_CR.values(), ids=BARE_CR.keys())
@pytest.mark.parametrize("native", [True, False], ids=["native", "python"])
def test_a_bare_carriage_return_reads_regenerates_and_writes_back(tmp_path, data, native):
    from tests.export._po_checks import msgfmt_check

    source = tmp_path / "in.po"
    source.write_bytes(data)
    msgfmt_check(source)
    read = movra.parse.po(str(source), "en", "fr", progress=not native)
    translated = document({key: unit(fr="Bonjour") for key in read.data}, target_locale="fr")
    out = tmp_path / "regen.po"
    regen.regen_po(translated, source, out)
    again = movra.parse.po(str(out), "en", "fr", progress=False)
    assert [(u.source, u.target) for u in again.data.values()] == [
        (u.source, "Bonjour") for u in read.data.values()
    ]
    # Each read names the catalogue it read.
    assert again.extensions == {**read.extensions, "po_source_file": str(out)}
    written = tmp_path / "written.po"
    pw.po(read, str(written))
    msgfmt_check(written)
    back = movra.parse.po(str(written), "en", "fr", progress=False)
    fields = json.loads(read.extensions["po_metadata_json"])
    assert json.loads(back.extensions["po_metadata_json"]).items() >= fields.items()
    assert [u.source for u in back.data.values()] == [u.source for u in read.data.values()]
