"""prepared_target_text: the translation of a prepared unit, read natively where it can be,
against the projection itself."""

from __future__ import annotations

import copy
import gc
from pathlib import Path

import pytest

import movra.parse
from movra.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.data.targets import target_text
from movra.export_projection import (
    _DECLINED,
    prepare_export_data,
    prepared_target_text,
    text_output_for,
)
from movra.placeholders import project_data

CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Plural-Forms: nplurals=2; plural=n!=1;\\n"\n\n'
    '#. note\n#, python-format\nmsgid "%(n)d file in %(dir)s"\nmsgid_plural "%(n)d files"\n'
    'msgstr[0] ""\nmsgstr[1] ""\n\n#, c-format\nmsgid "Hello %s, %d new"\nmsgstr ""\n\n'
    'msgid "Plain"\nmsgstr ""\n'
)
XLIFF = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" source-language="en" target-language="fr" datatype="plaintext"><body>'
    '<trans-unit id="t1"><source>Hello <g id="1">big</g><x id="2"/></source>'
    '<target>Salut <g id="1">grand</g><x id="2"/></target></trans-unit></body></file></xliff>'
)


def po_units(tmp_path: Path) -> list[Data]:
    path = tmp_path / "in.po"
    path.write_text(CATALOGUE)
    return list(movra.parse.po(str(path), "en", "fr", progress=False).data.values())


def with_targets(unit: Data, **texts: str | None) -> Data:
    unit = copy.deepcopy(unit)
    unit.targets = {locale: TargetData(text=text) for locale, text in texts.items()}
    return unit


def code_unit() -> Data:
    tie = TieData(id="c1", type=TieType.PLACEHOLDER_STANDALONE, original_text="<br/>")
    return Data(
        source="Line<br/>",
        tags=Tags(source_tag_map={"c1": tie}, source_parts=[TextPart("Line"), CodePart("c1")]),
        targets={
            "fr": TargetData(
                text="Ligne",
                tags=TargetTags(tag_map={"c1": tie}, parts=[TextPart("Ligne"), CodePart("c1")]),
            )
        },
    )


def cases(tmp_path: Path) -> dict[str, Data]:
    plural, other, singular, plain = po_units(tmp_path)
    first, second = (part.split("}")[0] + "}" for part in singular.source.split("{")[1:])
    projected = project_data(Data(source="Hello %s", target="Bonjour %s"))
    xliff = tmp_path / "in.xlf"
    xliff.write_text(XLIFF)
    (codes,) = movra.parse.xliff(str(xliff), include_tags=True).data.values()
    return {
        "po plural form": with_targets(plural, fr="Fr " + plural.source),
        "po second form": with_targets(other, fr="Fr " + other.source),
        "po tokens reordered": with_targets(singular, fr=f"{second} nouveaux, {first}"),
        "po target without tokens": with_targets(singular, fr="Bonjour"),
        "po target missing": with_targets(singular, de="Hallo"),
        "po target text None": with_targets(singular, fr=None),
        "po unit untagged": with_targets(plain, fr="Simple"),
        "unknown token": with_targets(plural, fr="{MOVRA_P9} x"),
        "repeated token": with_targets(singular, fr=f"{first} {first} {second}"),
        "projected older target": projected,
        "projected, two targets": with_targets(projected, fr="a", de="b"),
        "empty tags": Data(source="Hello %s", tags=Tags(), targets={"fr": TargetData(text="Hi")}),
        "code kept as a code": code_unit(),
        "xliff codes": codes,
    }


@pytest.mark.parametrize("locale", ["fr", None])
@pytest.mark.parametrize("resolve", [True, False])
@pytest.mark.parametrize("as_text", [False, True], ids=["data", "text output"])
def test_the_text_is_the_prepared_units(tmp_path, locale, resolve, as_text):
    output = text_output_for(tmp_path / "out.po", {}) if as_text else None
    for name, unit in cases(tmp_path).items():
        before = copy.deepcopy(unit)
        try:
            prepared = prepare_export_data(
                unit, resolve_placeholders=resolve, text_output=output, key="k"
            )
        except Exception as error:  # noqa: BLE001 - the same failure is expected
            with pytest.raises(type(error)) as raised:
                prepared_target_text(
                    unit, locale, resolve_placeholders=resolve, text_output=output, key="k"
                )
            assert str(raised.value) == str(error), name
        else:
            expected = target_text(prepared, locale)
            got = prepared_target_text(
                unit, locale, resolve_placeholders=resolve, text_output=output, key="k"
            )
            assert got == expected, name
        assert unit == before, name


def test_catalogue_units_are_read_natively(tmp_path):
    from movra._movra_native import prepared_target_text as native

    units = cases(tmp_path)
    for name in ("po plural form", "po second form", "po tokens reordered"):
        unit = units[name]
        expected = target_text(prepare_export_data(unit, resolve_placeholders=True), "fr")
        assert native(unit, "fr", True, _DECLINED) == expected
    # A code that stays one is written as text by the projection.
    assert native(units["code kept as a code"], "fr", True, _DECLINED) is _DECLINED
    assert native(units["unknown token"], "fr", True, _DECLINED) is _DECLINED


def test_reading_a_catalogue_makes_nothing_per_unit(tmp_path):
    # The fields a translation does not need (meta, comments, ...) are not made, so
    # regenerating from a parsed document does not grow it.
    entries = "".join(
        f'#. note {i}\n#, python-format\nmsgid "%(n)d file {i}"\nmsgid_plural "%(n)d files {i}"\n'
        'msgstr[0] ""\nmsgstr[1] ""\n\n'
        for i in range(300)
    )
    path = tmp_path / "many.po"
    path.write_text(
        'msgid ""\nmsgstr ""\n"Plural-Forms: nplurals=2; plural=n!=1;\\n"\n\n' + entries
    )
    units = list(movra.parse.po(str(path), "en", "fr", progress=False).data.values())
    for unit in units:
        unit.targets["fr"] = TargetData(text="F " + unit.source)
    gc.collect()
    before = len(gc.get_objects())
    texts = [prepared_target_text(unit, "fr", resolve_placeholders=True) for unit in units]
    gc.collect()
    assert len(gc.get_objects()) - before < len(units) // 10
    assert texts[0] == "F %(n)d file 0"
