"""Inline codes written into the texts of CSV, XLSX, PO and JSON i18n files; the native
formats keep them as codes."""

from __future__ import annotations

from pathlib import Path

import pytest

import movra
from movra._movra_native import export_base_po
from movra.data.structure import BaseStructure, CodePart, Data, Tags, TargetData, TextPart
from movra.data.tag_types import TieData, TieType
from movra.logic import Movra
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


def read_back(fmt: str, path: Path, include_tags: bool = True) -> tuple[str, str | None]:
    """The source and target text of the one unit of a written text file."""
    options = {"include_tags": include_tags, "progress": False}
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
    if fmt == "json":
        # A key file holds one text per key: the translation, or the source.
        return unit.source, None
    return unit.source, unit.target or None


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
    got_source, got_target = read_back(fmt, path)
    if fmt == "json":
        assert got_source == (target if target is not None else source)
    else:
        assert (got_source, got_target) == (source, target)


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
