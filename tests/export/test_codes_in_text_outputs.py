"""Inline codes written into the texts of CSV, XLSX, PO and JSON i18n files; the native
formats keep them as codes."""

from __future__ import annotations

import csv
from pathlib import Path

import pytest

import movra
import movra.parse.write as parse_write
from movra._movra_native import export_base_po
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.logic import Movra
from movra.parsers.po.extraction import PoExtractor, PoImportMode
from movra.types import TagSyntax

# Paired, nested and isolated codes, an isolated code with no text of its own, and a
# text character that markup escapes.
TMX = (
    '<?xml version="1.0"?><tmx version="1.4"><header creationtool="x" creationtoolversion="1"'
    ' segtype="sentence" o-tmf="x" adminlang="en" srclang="en-US" datatype="plaintext"/>'
    '<body><tu tuid="t1"><tuv xml:lang="en-US"><seg>Hello <bpt i="1">&lt;b&gt;</bpt>big'
    ' <bpt i="2">&lt;i&gt;</bpt>world<ept i="2">&lt;/i&gt;</ept><ept i="1">&lt;/b&gt;</ept>'
    '<ph>&lt;br/&gt;</ph> &amp; you<ph x="9"/></seg></tuv><tuv xml:lang="de-DE"><seg>Hallo'
    ' <bpt i="1">&lt;b&gt;</bpt>große <bpt i="2">&lt;i&gt;</bpt>Welt<ept i="2">&lt;/i&gt;'
    '</ept><ept i="1">&lt;/b&gt;</ept><ph>&lt;br/&gt;</ph> &amp; du<ph x="9"/></seg></tuv>'
    "</tu></body></tmx>"
)
XLIFF = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en-US" target-language="de-DE" datatype="plaintext">'
    '<body><trans-unit id="t1"><source>Hello <g id="1">big <g id="2">world</g></g><x id="3"/>'
    ' &amp; you</source><target>Hallo <g id="1">große <g id="2">Welt</g></g><x id="3"/>'
    " &amp; du</target></trans-unit></body></file></xliff>"
)
HTML = '<html lang="en"><body><p>Hello <b>big <i>world</i></b><br> &amp; you</p></body></html>'

SOURCES = {"tmx": ("a.tmx", TMX), "xliff": ("a.xlf", XLIFF), "html": ("a.html", HTML)}
# Syntaxes that cannot hold these codes fail the read already.
UNREADABLE = {
    "tmx": {TagSyntax.HTML, TagSyntax.DOCX, TagSyntax.PPTX},
    "xliff": {TagSyntax.HTML, TagSyntax.DOCX, TagSyntax.PPTX},
    "html": {TagSyntax.DOCX, TagSyntax.PPTX},
}
READS = [
    pytest.param(kind, syntax, id=f"{kind}-{'default' if syntax is None else syntax.value}")
    for kind in SOURCES
    for syntax in (None, *TagSyntax)
    if syntax not in UNREADABLE[kind]
]


def read(tmp_path: Path, kind: str, syntax: TagSyntax | None, *, streamed: bool = False) -> object:
    name, text = SOURCES[kind]
    path = tmp_path / name
    if not path.exists():
        path.write_text(text, encoding="utf-8")
    options = {} if syntax is None else {"include_tags": True, "tag_syntax": syntax}
    api = movra.stream if streamed else movra.parse
    if not streamed:
        options["progress"] = False
    if kind == "tmx":
        return api.tmx(str(path), target_language="de-DE", **options)
    if kind == "xliff":
        return api.xliff(str(path), **options)
    return api.html(str(path), source_locale="en", target_locale="de", **options)


def shown(tmp_path: Path, kind: str, syntax: TagSyntax | None) -> tuple[str, str | None]:
    """The source and target text a read with tags included gives."""
    (unit,) = read(tmp_path, kind, syntax or TagSyntax.NATIVE).data.values()
    return unit.source, unit.target


def read_back_unit(
    fmt: str, path: Path, include_tags: bool = True, syntax: TagSyntax | None = None, **more
) -> Data:
    """The one unit of a written text file."""
    options = {"include_tags": include_tags, "progress": False, **more}
    if syntax is not None:
        options["tag_syntax"] = syntax
    if not include_tags:
        options.update(runtime_placeholders=False, inline_placeholders=False)
    if fmt == "csv":
        doc = movra.parse.csv(str(path), "en", "de", **options)
    elif fmt == "xlsx":
        doc = movra.parse.xlsx(str(path), "en", "de", **options)
    elif fmt == "po":
        doc = movra.parse.po(str(path), **options)
    else:
        doc = movra.parse.json_i18n(str(path), **options)
    (unit,) = (u for u in doc.data.values() if u.source)
    return unit


def read_back(
    fmt: str, path: Path, include_tags: bool = True, syntax: TagSyntax | None = None
) -> tuple[str, str | None]:
    """The source and target text of the one unit of a written text file."""
    unit = read_back_unit(fmt, path, include_tags, syntax)
    if fmt == "json":
        # A key file holds one text per key: the translation, or the source.
        return unit.source, None
    return unit.source, unit.target or None


def shape(unit: Data) -> list[list[object]]:
    """Each side's parts: a text as it stands, a code as its role and its partner's place."""
    sides = [(unit.tags.source_parts, unit.tags.source_tag_map)]
    if unit.target:
        sides.append((unit.tags.target_parts, unit.tags.target_tag_map))
    shaped = []
    for parts, tag_map in sides:
        codes = [tag_map[part.ref] for part in parts if isinstance(part, CodePart)]
        roles = [str(code.type).rpartition(".")[2] for code in codes]
        side: list[object] = []
        for part in parts:
            if isinstance(part, TextPart):
                side.append(part.value)
                continue
            index = next(i for i, code in enumerate(codes) if code is tag_map[part.ref])
            partner = None
            if roles[index] != "standalone":
                partner = next(
                    i
                    for i, code in enumerate(codes)
                    if i != index
                    and roles[i] != "standalone"
                    and code.pair_id == codes[index].pair_id
                )
            side.append((roles[index], partner))
        shaped.append(side)
    return shaped


TEXT_WRITERS = {
    "csv": (movra.write.csv, "csv"),
    "xlsx": (movra.write.xlsx, "xlsx"),
    "po": (movra.write.po, "po"),
    "json": (movra.write.json, "json"),
    "json_i18n": (movra.write.json_i18n, "json"),
}


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("writer", list(TEXT_WRITERS))
@pytest.mark.parametrize(("kind", "syntax"), READS)
def test_text_outputs_hold_the_codes_as_the_tag_syntax_shows_them(
    tmp_path, kind, syntax, writer, streamed
):
    write, fmt = TEXT_WRITERS[writer]
    source, target = shown(tmp_path, kind, syntax)
    assert "<" in source  # the codes are there to be seen
    path = tmp_path / f"out.{fmt}"
    write(read(tmp_path, kind, syntax, streamed=streamed), str(path))
    # Read back with tags included, in the syntax it was written in: the same texts,
    # and the same codes in the same places.
    got_source, got_target = read_back(fmt, path, syntax=syntax)
    (original,) = read(tmp_path, kind, syntax or TagSyntax.NATIVE).data.values()
    restored = shape(read_back_unit(fmt, path, syntax=syntax))
    if fmt == "json":
        assert got_source == (target if target is not None else source)
        assert restored == shape(original)[-1:]
    else:
        assert (got_source, got_target) == (source, target)
        assert restored == shape(original)


def codes(doc: BaseStructure) -> list[tuple[object, ...]]:
    (unit,) = doc.data.values()
    found = []
    for tag_map, parts in (
        (unit.tags.source_tag_map, unit.tags.source_parts),
        (unit.tags.target_tag_map, unit.tags.target_parts),
    ):
        found.append([(p.value if isinstance(p, TextPart) else p.ref) for p in parts])
        found.append([(k, t.id, t.type, t.pair_id, t.original_text) for k, t in tag_map.items()])
    return found


def native_json(doc: object, path: Path) -> None:
    Movra(doc).output(path)


NATIVE_WRITERS = {
    "movra": (movra.write.movra, "movra", movra.parse.movra),
    "native-json": (native_json, "json", movra.parse.movra_json),
}


@pytest.mark.parametrize("writer", list(NATIVE_WRITERS))
@pytest.mark.parametrize(("kind", "syntax"), READS)
def test_native_formats_keep_the_codes(tmp_path, kind, syntax, writer):
    write, suffix, parse = NATIVE_WRITERS[writer]
    path = tmp_path / f"out.{suffix}"
    write(read(tmp_path, kind, syntax), path)
    shown_syntax = syntax or TagSyntax.NATIVE
    back = parse(str(path), include_tags=True, tag_syntax=shown_syntax, progress=False)
    (unit,) = back.data.values()
    assert (unit.source, unit.target) == shown(tmp_path, kind, syntax)
    assert codes(back) == codes(read(tmp_path, kind, None))


PREVIOUS = "previous contents\n"


def docx_unit_with_a_bare_code() -> BaseStructure:
    """A DOCX unit whose code has no text of its own: no text can show it."""
    code = {"c1": TieData(id="7", type=TieType.CUSTOM_STANDALONE, original_name="ph")}
    return BaseStructure(
        source_locale="en",
        target_locale="de",
        data={
            "ok": Data(source="Plain", target="Schlicht"),
            "u1": Data(
                source="Hello world",
                target="Hallo Welt",
                tags=Tags(
                    source_tag_map=dict(code),
                    target_tag_map=dict(code),
                    source_parts=[TextPart("Hello"), CodePart("c1"), TextPart(" world")],
                    target_parts=[TextPart("Hallo"), CodePart("c1"), TextPart(" Welt")],
                ),
            ),
        },
        extensions={"input_format": "docx"},
    )


@pytest.mark.parametrize("writer", list(TEXT_WRITERS))
def test_a_code_no_text_can_show_fails_the_write(tmp_path, writer):
    write, fmt = TEXT_WRITERS[writer]
    path = tmp_path / f"out.{fmt}"
    path.write_text(PREVIOUS)
    with pytest.raises(movra.types.TagIntegrityError) as caught:
        write(docx_unit_with_a_bare_code(), str(path))
    message = str(caught.value)
    assert str(path) in message and "'u1'" in message and "'7'" in message
    assert path.read_text() == PREVIOUS
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


def test_native_po_writer_leaves_units_with_codes_to_the_main_writer(tmp_path):
    doc = read(tmp_path, "tmx", None)
    assert export_base_po(doc, str(tmp_path / "native.po")) is None
    assert not (tmp_path / "native.po").exists()
    movra.write.po(doc, str(tmp_path / "main.po"))
    assert read_back("po", tmp_path / "main.po") == shown(tmp_path, "tmx", None)


def test_a_translation_with_codes_of_its_own_locale(tmp_path):
    """Per-locale targets carry their own codes."""
    bold = {
        "b": TieData(id="1", type=TieType.B_OPEN, pair_id="p", original_text="<b>"),
        "e": TieData(id="2", type=TieType.B_CLOSE, pair_id="p", original_text="</b>"),
    }
    parts = [CodePart("b"), TextPart("Welt"), CodePart("e")]
    unit = Data(
        source="world",
        targets={
            "de": TargetData(text="Welt", tags=movra.types.TargetTags(tag_map=bold, parts=parts)),
            "fr": TargetData(text="monde"),
        },
    )
    doc = BaseStructure("en", None, {"u": unit}, target_locales=("de", "fr"))
    movra.write.csv(doc, str(tmp_path / "out.csv"))
    rows = (tmp_path / "out.csv").read_text().splitlines()
    assert rows[1] == "u,world,<b>Welt</b>,monde,,"


def tmx_with_a_runtime_placeholder(tmp_path: Path) -> Path:
    path = tmp_path / "name.tmx"
    path.write_text(TMX.replace(" &amp; you", " {name}").replace(" &amp; du", " {name}"))
    return path


@pytest.mark.parametrize(
    "load",
    [
        pytest.param(lambda p, **o: movra.parse.tmx(p, progress=False, **o), id="whole-native"),
        pytest.param(lambda p, **o: movra.parse.tmx(p, progress=True, **o), id="whole-reader"),
        pytest.param(lambda p, **o: dict(movra.stream.tmx(p, **o).items), id="streamed"),
    ],
)
def test_a_tag_the_requested_syntax_cannot_hold_fails_the_read_naming_file_and_unit(tmp_path, load):
    path = tmx_with_a_runtime_placeholder(tmp_path)
    with pytest.raises(movra.types.TagIntegrityError) as caught:
        load(str(path), target_language="de-DE", include_tags=True, tag_syntax=TagSyntax.HTML)
    message = str(caught.value)
    assert message.startswith(f"{path}: unit 't1': ") and "cannot be represented as html" in message


@pytest.mark.parametrize("writer", list(TEXT_WRITERS))
def test_codes_and_runtime_placeholders_are_written_together(tmp_path, writer):
    write, fmt = TEXT_WRITERS[writer]
    path = tmx_with_a_runtime_placeholder(tmp_path)
    out = tmp_path / f"out.{fmt}"
    write(movra.parse.tmx(str(path), target_language="de-DE", progress=False), str(out))
    target = 'Hallo <b>große <i>Welt</i></b><br/> {name}<ph id="9"></ph>'
    # As the file holds it: the text readers take markup for text.
    assert read_back(fmt, out, include_tags=False)[1 if fmt != "json" else 0] == target


@pytest.mark.parametrize("writer", list(TEXT_WRITERS))
def test_codes_and_runtime_placeholders_read_back_together(tmp_path, writer):
    write, fmt = TEXT_WRITERS[writer]
    path = tmx_with_a_runtime_placeholder(tmp_path)
    out = tmp_path / f"out.{fmt}"
    original = movra.parse.tmx(str(path), target_language="de-DE", progress=False)
    write(original, str(out))
    back = read_back_unit(fmt, out)
    (unit,) = movra.parse.tmx(
        str(path), target_language="de-DE", progress=False, include_tags=True
    ).data.values()
    # No escaped markup: the placeholder and the codes are codes again.
    assert "&lt;" not in back.source
    assert shape(back) == (shape(unit)[-1:] if fmt == "json" else shape(unit))


# Texts of a table read with tags included: what the unit shows, and its parts.
MARKUP = [
    pytest.param("plain & text", "plain & text", None, id="no-markup"),
    pytest.param(
        "a < b <b>c</b>",
        "a &lt; b <b>c</b>",
        ["a < b ", ("open", 1), "c", ("close", 0)],
        id="lone-angle-bracket",
    ),
    pytest.param(
        "x <br> y &amp; z",
        "x <br> y &amp; z",
        ["x ", ("standalone", None), " y & z"],
        id="void-tag-and-entity",
    ),
    pytest.param(
        "<b>never closed",
        "<b>never closed",
        [("standalone", None), "never closed"],
        id="unpaired",
    ),
    pytest.param(
        '<b><i class="k">x</b></i>',
        '<b><i class="k">x</b></i>',
        [("open", 2), ("standalone", None), "x", ("close", 0), ("standalone", None)],
        id="crossed",
    ),
    pytest.param(
        'Go <ph id="9">&lt;x/&gt;</ph><bpt i="1">&lt;a&gt;</bpt>on<ept i="1">&lt;/a&gt;</ept>',
        'Go <ph id="9">&lt;x/&gt;</ph><bpt i="1">&lt;a&gt;</bpt>on<ept i="1">&lt;/a&gt;</ept>',
        ["Go ", ("standalone", None), ("open", 2), "on", ("close", 1)],
        id="interchange-elements",
    ),
]


@pytest.mark.parametrize(("text", "shown_text", "parts"), MARKUP)
def test_markup_in_a_table_read_with_tags_included(tmp_path, text, shown_text, parts):
    path = tmp_path / "t.csv"
    with path.open("w", newline="", encoding="utf-8") as stream:
        csv.writer(stream).writerows([["id", "source", "target"], ["u", text, ""]])
    unit = read_back_unit("csv", path)
    assert unit.source == shown_text
    if parts is None:
        assert unit.tags is None
    else:
        assert shape(unit) == [parts]
    # Without tags the text is read as the file holds it.
    plain = read_back_unit("csv", path, include_tags=False)
    assert (plain.source, plain.tags) == (text, None)


def test_po_readers_read_markup_alike(tmp_path):
    path = tmp_path / "m.po"
    path.write_text(
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
        'msgid "Hello <b>{name}</b> &amp; co"\nmsgstr "Hallo <b>{name}</b> &amp; Co"\n\n'
        'msgid "<i>%d</i> file"\nmsgid_plural "<i>%d</i> files"\n'
        'msgstr[0] "<i>%d</i> Datei"\nmsgstr[1] "<i>%d</i> Dateien"\n',
        encoding="utf-8",
    )
    options = {"include_tags": True}
    readings = {
        "native-whole": movra.parse.po(str(path), progress=False, **options).data,
        "native-batches": movra.parse.po(str(path), progress=True, **options).data,
        "native-stream": dict(movra.stream.po(str(path), **options).items),
        "python": dict(PoExtractor(str(path), mode=PoImportMode.GETTEXT).extract(**options)),
    }

    def view(units):
        return {
            key: (unit.source, unit.target, unit.tags) for key, unit in units.items() if unit.source
        }

    views = {name: view(units) for name, units in readings.items()}
    assert all(v == views["python"] for v in views.values()), views
    unit = next(u for u in readings["python"].values() if u.source.startswith("Hello"))
    assert (unit.source, unit.target) == (
        "Hello <b>{name}</b> &amp; co",
        "Hallo <b>{name}</b> &amp; Co",
    )
    assert shape(unit)[0] == ["Hello ", ("open", 2), ("standalone", None), ("close", 0), " & co"]


def original_for_regen(tmp_path: Path, fmt: str) -> Path:
    """A text file with one untranslated unit "u1", "Hello world"."""
    path = tmp_path / f"original.{fmt}"
    if fmt == "csv":
        path.write_text("id,source,target\nu1,Hello world,\n", encoding="utf-8")
    elif fmt == "po":
        path.write_text(
            'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "Hello world"\nmsgstr ""\n',
            encoding="utf-8",
        )
    elif fmt == "json":
        path.write_text('{"u1": "Hello world"}', encoding="utf-8")
    else:
        movra.write.xlsx(BaseStructure("en", "de", {"u1": Data(source="Hello world")}), str(path))
    return path


REGENERATORS = {
    "csv": (lambda p: movra.parse.csv(p, "en", "de", progress=False), "csv"),
    "xlsx": (lambda p: movra.parse.xlsx(p, "en", "de", progress=False), "xlsx"),
    "po": (lambda p: movra.parse.po(p, progress=False), "po"),
    "json": (lambda p: movra.parse.json_i18n(p, "en", "de", progress=False), "json_i18n"),
}
BOLD = {
    "b": TieData(id="1", type=TieType.B_OPEN, pair_id="p", original_text="<b>"),
    "e": TieData(id="2", type=TieType.B_CLOSE, pair_id="p", original_text="</b>"),
}


def translated_with(doc: BaseStructure, tag_map: dict[str, TieData], parts: list) -> BaseStructure:
    (unit,) = (u for u in doc.data.values() if u.source)
    unit.target = "".join(part.value for part in parts if isinstance(part, TextPart))
    unit.tags = Tags(target_tag_map=dict(tag_map), target_parts=parts)
    return doc


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("fmt", list(REGENERATORS))
def test_regeneration_writes_the_codes(tmp_path, fmt, streamed):
    parse, name = REGENERATORS[fmt]
    original = original_for_regen(tmp_path, fmt)
    parts = [TextPart("Hallo "), CodePart("b"), TextPart("Welt"), CodePart("e")]
    doc = translated_with(parse(str(original)), BOLD, parts)
    if streamed:
        doc = StreamingStructure(doc.source_locale, doc.target_locale, iter(doc.data.items()))
    out = tmp_path / f"out.{fmt}"
    getattr(parse_write.regen, name)(doc, str(original), str(out), target_locale="de")
    text = "Hallo <b>Welt</b>"
    assert read_back(fmt, out, include_tags=False)[1 if fmt != "json" else 0] == text
    unit = read_back_unit(fmt, out)
    expected = ["Hallo ", ("open", 1), "Welt", ("close", 0)]
    assert (unit.target if fmt != "json" else unit.source) == text
    assert shape(unit)[-1] == expected


@pytest.mark.parametrize("fmt", list(REGENERATORS))
def test_regeneration_fails_on_a_code_no_text_can_show(tmp_path, fmt):
    parse, name = REGENERATORS[fmt]
    original = original_for_regen(tmp_path, fmt)
    bare = {"c1": TieData(id="7", type=TieType.CUSTOM_STANDALONE, original_name="ph")}
    doc = translated_with(parse(str(original)), bare, [TextPart("Hallo"), CodePart("c1")])
    doc.extensions["input_format"] = "docx"
    out = tmp_path / f"out.{fmt}"
    out.write_text(PREVIOUS)
    with pytest.raises(movra.types.TagIntegrityError) as caught:
        getattr(parse_write.regen, name)(doc, str(original), str(out), target_locale="de")
    message = str(caught.value)
    assert str(out) in message and "'7'" in message
    assert out.read_text() == PREVIOUS
