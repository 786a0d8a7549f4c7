"""Written files read back through the TMX and XLIFF readers; units read with tags rendered."""

from __future__ import annotations

import copy
import importlib.util
from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import export_base_interchange
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.export_projection import prepare_export_data
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff
from movra.parsers.projection import project_items
from movra.types.content import TagSyntax, UnsupportedTagPolicy

BOLD = {
    "b1": TieData(
        id="1",
        type=TieType.B_OPEN,
        pair_id="1",
        original_name="bpt",
        attributes={"i": "1"},
        original_text="<b>",
    ),
    "b2": TieData(
        id="2",
        type=TieType.B_CLOSE,
        pair_id="1",
        original_name="ept",
        attributes={"i": "1"},
        original_text="</b>",
    ),
}


def raw_unit() -> Data:
    """A unit as a reader hands it over: plain text, parts with the codes."""
    parts = [TextPart("Hello {name} & "), CodePart("b1"), TextPart("you"), CodePart("b2")]
    return Data(
        source="Hello {name} & you",
        tags=Tags(source_tag_map=copy.deepcopy(BOLD), source_parts=parts),
        targets={
            "de": TargetData(
                text="Hallo {name} & du",
                tags=TargetTags(
                    tag_map=copy.deepcopy(BOLD),
                    parts=[
                        TextPart("Hallo {name} & "),
                        CodePart("b1"),
                        TextPart("du"),
                        CodePart("b2"),
                    ],
                ),
            ),
            "fr": TargetData(text="Salut {name}"),
        },
    )


def projected(include_tags: bool, tag_syntax: TagSyntax, native: TagSyntax) -> Data:
    ((_key, unit),) = project_items(
        [("k", raw_unit())],
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native,
        unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER,
    )
    return unit  # type: ignore[no-any-return]


DIALECTS = [
    pytest.param(TagSyntax.NATIVE, TagSyntax.TMX_14, id="native-tmx"),
    pytest.param(TagSyntax.NATIVE, TagSyntax.XLIFF_12, id="native-xliff"),
    pytest.param(TagSyntax.HTML, TagSyntax.TMX_14, id="html"),
    pytest.param(TagSyntax.XLIFF_20, TagSyntax.XLIFF_12, id="xliff-2"),
    pytest.param(TagSyntax.DOCX, TagSyntax.TMX_14, id="unsupported-as-placeholder"),
]


@pytest.mark.parametrize(("tag_syntax", "native"), DIALECTS)
@pytest.mark.parametrize("resolve", [True, False])
def test_rendered_units_prepare_like_unrendered_ones(
    tag_syntax: TagSyntax, native: TagSyntax, resolve: bool
):
    rendered = projected(True, tag_syntax, native)
    assert rendered.source != projected(False, tag_syntax, native).source
    before = copy.deepcopy(rendered)
    prepared = prepare_export_data(rendered, resolve_placeholders=resolve)
    expected = prepare_export_data(
        projected(False, tag_syntax, native), resolve_placeholders=resolve
    )
    assert prepared == expected
    assert rendered == before


def test_an_edited_rendered_text_is_not_replaced():
    unit = projected(True, TagSyntax.NATIVE, TagSyntax.TMX_14)
    unit.source = unit.source.replace("you", "all of you")
    with pytest.raises(ValueError, match="text parts do not reproduce the associated plain text"):
        prepare_export_data(unit, resolve_placeholders=True)


@pytest.mark.parametrize("export", [export_tmx, export_xliff])
@pytest.mark.parametrize(("tag_syntax", "native"), DIALECTS)
def test_rendered_units_write_the_same_file(
    tmp_path: Path, export: Any, tag_syntax: TagSyntax, native: TagSyntax
):
    def written(include_tags: bool) -> bytes:
        path = tmp_path / f"{include_tags}.out"
        unit = projected(include_tags, tag_syntax, native)
        export(BaseStructure(source_locale="en", target_locale="de", data={"k": unit}), path)
        return path.read_bytes()

    assert written(True) == written(False)
    assert b"<bpt" in written(True) or b"<bx" in written(True)


# ---------------------------------------------------------------------------
# Through the readers


def _reader(module: str, name: str) -> Any:
    try:
        found = importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        found = False
    assert found, module
    return getattr(importlib.import_module(module), name)


TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header creationtool="t" creationtoolversion="1" segtype="sentence"
o-tmf="t" adminlang="en" srclang="en" datatype="text"/><body>
<tu tuid="k1"><tuv xml:lang="en"><seg>Hello {name} &amp; <bpt i="1">&lt;b&gt;</bpt>you<ept i="1">&lt;/b&gt;</ept></seg></tuv>
<tuv xml:lang="de"><seg>Hallo {name} &amp; <bpt i="1">&lt;b&gt;</bpt>du<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>
<tu tuid="k2"><tuv xml:lang="en"><seg>%s of %d <ph x="1">&lt;br/&gt;</ph>files</seg></tuv></tu>
</body></tmx>
"""

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">
<file original="f" datatype="plaintext" source-language="en" target-language="de"><body>
<trans-unit id="k1"><source>Hello {name} &amp; <bx id="1" rid="p"/>you<ex id="2" rid="p"/></source>
<target state="translated">Hallo {name} &amp; <bx id="1" rid="p"/>du<ex id="2" rid="p"/></target></trans-unit>
<trans-unit id="k2"><source>%s of %d <x id="3"/>files</source></trans-unit>
</body></file></xliff>
"""

READERS = [
    pytest.param("movra.parsers.tmx.extraction", "TmxExtractor", TMX, export_tmx, id="tmx"),
    pytest.param(
        "movra.parsers.xliff.extraction", "XliffExtractor", XLIFF, export_xliff, id="xliff"
    ),
]


def read_units(reader: Any, path: Path, include_tags: bool) -> dict[str, Data]:
    items = reader(str(path)).extract(include_tags=include_tags)
    try:
        return dict(items)
    finally:
        items.close()


def texts_and_codes(units: dict[str, Data]) -> dict[str, Any]:
    def side(text: str | None, tags: Any, parts: str, tag_map: str) -> Any:
        if tags is None:
            return text, None
        codes = {
            ref: (code.type, code.pair_id, code.original_name, code.original_text)
            for ref, code in getattr(tags, tag_map).items()
        }
        return text, [type(p).__name__ for p in getattr(tags, parts)], codes

    return {
        key: (
            side(unit.source, unit.tags, "source_parts", "source_tag_map"),
            side(unit.target, unit.tags, "target_parts", "target_tag_map"),
            {
                locale: side(t.text, t.tags, "parts", "tag_map")
                for locale, t in unit.targets.items()
            },
        )
        for key, unit in units.items()
    }


@pytest.mark.parametrize(("module", "name", "content", "export"), READERS)
@pytest.mark.parametrize("include_tags", [False, True])
def test_parse_write_parse(
    tmp_path: Path, module: str, name: str, content: str, export: Any, include_tags: bool
):
    reader = _reader(module, name)
    original = tmp_path / "original"
    original.write_text(content, encoding="utf-8")
    first = read_units(reader, original, include_tags)
    written = tmp_path / "written"
    export(BaseStructure(source_locale="en", target_locale="de", data=first), written)
    again = read_units(reader, written, include_tags)
    assert texts_and_codes(again) == texts_and_codes(first)


def rendered_document(tmp_path: Path, reader: Any, content: str) -> BaseStructure:
    original = tmp_path / "original"
    original.write_text(content, encoding="utf-8")
    return BaseStructure(
        source_locale="en", target_locale="de", data=read_units(reader, original, True)
    )


@pytest.mark.parametrize(("module", "name", "content", "export"), READERS)
def test_rendered_units_through_the_export_proxy(
    tmp_path: Path, module: str, name: str, content: str, export: Any
):
    reader = _reader(module, name)
    document = rendered_document(tmp_path, reader, content)
    fmt = "xliff" if export is export_xliff else "tmx"
    # The native writer leaves these units to the exporter, file and all.
    assert export_base_interchange(document, str(tmp_path / "native"), fmt) is None
    assert not (tmp_path / "native").exists()

    expected = tmp_path / "expected"
    export(document, expected)
    proxied = tmp_path / "proxied"
    getattr(document.export, fmt)(proxied)
    assert proxied.read_bytes() == expected.read_bytes()
    assert texts_and_codes(read_units(reader, proxied, True)) == texts_and_codes(document.data)


@pytest.mark.parametrize(("module", "name", "content", "export"), READERS)
def test_an_edited_rendered_text_fails_through_the_export_proxy(
    tmp_path: Path, module: str, name: str, content: str, export: Any
):
    document = rendered_document(tmp_path, _reader(module, name), content)
    unit = document.data["k1"]
    unit.source = unit.source.replace("you", "all of you")
    fmt = "xliff" if export is export_xliff else "tmx"
    with pytest.raises(
        ValueError,
        match="^cannot write the translation unit 'k1' to '.*out': "
        "text parts do not reproduce the associated plain text$",
    ):
        getattr(document.export, fmt)(tmp_path / "out")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(("module", "name", "content", "export"), READERS)
def test_writing_onto_the_streamed_source(
    tmp_path: Path, module: str, name: str, content: str, export: Any
):
    from movra.data.structure import StreamingStructure

    reader = _reader(module, name)
    path = tmp_path / "file"
    path.write_text(content, encoding="utf-8")
    whole = BaseStructure(
        source_locale="en", target_locale="de", data=read_units(reader, path, False)
    )
    export(whole, tmp_path / "expected")
    # The target is replaced only after the last unit was read from it.
    items = reader(str(path)).extract()
    export(StreamingStructure(source_locale="en", target_locale="de", items=items), path)
    assert path.read_bytes() == (tmp_path / "expected").read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["expected", "file"]


def reading(units: dict[str, Data], *, space: bool) -> dict[str, Any]:
    """Per unit: source, translations by locale, statuses, notes and (XLIFF) the space mode."""
    view = {}
    for key, unit in units.items():
        translations = {locale: t.text for locale, t in unit.targets.items()}
        if unit.target is not None:
            translations["de"] = unit.target
        statuses = {unit.status, *(t.status for t in unit.targets.values())}
        statuses.discard(TranslationStatus.UNKNOWN)
        notes = [comment.context for comment in unit.comments]
        mode = unit.extensions.get("space") if space else None
        view[key] = (unit.source, translations, statuses, notes, mode)
    return view


READ_BACK = {
    "plain": Data(source="Hello", target="Hallo", status=TranslationStatus.TRANSLATED),
    "markup": Data(source="a & b <c> \"d\" 'e'\tf", target="x\ny", comments=[Comment("n1")]),
    "approved": Data(source="é 😀", target="ü", status=TranslationStatus.APPROVED),
    "spaced": Data(source=" two  spaces ", extensions={"space": "preserve"}),
}


@pytest.mark.parametrize(("module", "name", "content", "export"), READERS)
def test_read_back(tmp_path: Path, module: str, name: str, content: str, export: Any):
    reader = _reader(module, name)
    path = tmp_path / "out"
    export(BaseStructure(source_locale="en", target_locale="de", data=READ_BACK), path)
    space = export is export_xliff  # TMX units carry no xml:space
    assert reading(read_units(reader, path, False), space=space) == reading(READ_BACK, space=space)
