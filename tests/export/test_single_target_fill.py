"""A unit's own ``target`` and its entry of ``targets`` for the document's target locale
are one translation: every writer and regenerator writes the ``target`` set last by the
README's fill, once, and refuses the unit only where the two cannot be told apart."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from pathlib import Path

import pytest

import movra
from movra.data.targets import fold_target
from movra.types import (
    BaseStructure,
    Data,
    Plural,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from tests.schema_checks import assert_valid_tmx, assert_valid_xliff

_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
    'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
    'creationtoolversion="1"/><body>\n'
    '<tu tuid="t1"><tuv xml:lang="en"><seg>Save</seg></tuv>'
    '<tuv xml:lang="de"><prop type="x-kept">k</prop><seg>Sichern</seg></tuv></tu>\n'
    '<tu tuid="t2"><tuv xml:lang="en"><seg>Open</seg></tuv>'
    '<tuv xml:lang="de"><seg>Öffnen</seg></tuv></tu>\n'
    "</body></tmx>\n"
)


def _filled(tmp_path: Path) -> BaseStructure:
    """The TMX read with its target language inferred, then filled as the README fills."""
    (tmp_path / "tm.tmx").write_text(_TMX, encoding="utf-8")
    document = movra.parse.tmx(tmp_path / "tm.tmx", progress=False)
    unit = document.data["t1"]
    assert (document.target_locale, unit.target, list(unit.targets)) == ("de", None, ["de"])
    unit.target = "Speichern"
    unit.status = TranslationStatus.TRANSLATED
    return document


def _streamed(document: BaseStructure) -> StreamingStructure:
    return StreamingStructure(
        source_locale=document.source_locale,
        target_locale=document.target_locale,
        items=(pair for pair in list(document.data.items())),
        target_locales=document.target_locales,
        extensions=dict(document.extensions),
    )


def _whole(document: BaseStructure) -> BaseStructure:
    return document


Write = Callable[[BaseStructure | StreamingStructure, Path], None]

_WRITERS: dict[str, tuple[str, Write]] = {
    "write.tmx": ("tmx", lambda d, p: movra.write.tmx(d, p)),
    "write.xliff": ("xliff", lambda d, p: movra.write.xliff(d, p)),
    "write.po": ("po", lambda d, p: movra.write.po(d, p)),
    "async.tmx": ("tmx", lambda d, p: asyncio.run(movra.parse.write.async_.tmx(d, p))),
    "async.xliff": ("xliff", lambda d, p: asyncio.run(movra.parse.write.async_.xliff(d, p))),
    "async.po": ("po", lambda d, p: asyncio.run(movra.parse.write.async_.po(d, p))),
}

# The proxies of an in-memory document take the native writers first.
_NATIVE: dict[str, tuple[str, Write]] = {
    "export.tmx": ("tmx", lambda d, p: d.export.tmx(p)),
    "export.xliff": ("xliff", lambda d, p: d.export.xliff(p)),
}


def _translations(path: Path) -> dict[str, list[str | None]]:
    back = movra.parse.file(path)
    found = {}
    for key, unit in back.data.items():
        texts = [t.text for t in unit.targets.values()]
        found[unit.extensions.get("unit_id", key)] = texts or [unit.target]
    return found


def _check(path: Path, output: str) -> None:
    if output == "tmx":
        assert_valid_tmx(path)
        assert path.read_text(encoding="utf-8").count('xml:lang="de"') == 2
    elif output == "xliff":
        assert_valid_xliff(path)
    translations = _translations(path)
    if output == "po":
        translations = {unit: texts for unit, texts in translations.items()}
        assert sorted(translations.values()) == [["Speichern"], ["Öffnen"]]
    else:
        assert translations == {"t1": ["Speichern"], "t2": ["Öffnen"]}


@pytest.mark.parametrize("road", [_whole, _streamed], ids=["whole", "streamed"])
@pytest.mark.parametrize("name", sorted(_WRITERS))
def test_every_writer_writes_the_filled_target_once(tmp_path, name, road):
    output, write = _WRITERS[name]
    out = tmp_path / f"out.{output}"
    write(road(_filled(tmp_path)), out)
    _check(out, output)


@pytest.mark.parametrize("name", sorted(_NATIVE))
def test_the_native_writers_agree(tmp_path, name):
    output, write = _NATIVE[name]
    native, python = tmp_path / f"native.{output}", tmp_path / f"python.{output}"
    document = _filled(tmp_path)
    write(document, native)
    _check(native, output)
    _WRITERS[f"write.{output}"][1](document, python)
    assert native.read_bytes() == python.read_bytes()


def test_the_kept_tuv_data_stays_with_the_new_text(tmp_path):
    out = tmp_path / "out.tmx"
    movra.write.tmx(_filled(tmp_path), out)
    text = out.read_text(encoding="utf-8")
    assert '<prop type="x-kept">k</prop>' in text
    assert "Sichern" not in text


_REGEN: dict[str, Callable[..., None]] = {
    "tmx": movra.export.regen.tmx,
    "xliff": movra.export.regen.xliff,
    "po": movra.export.regen.po,
}


@pytest.mark.parametrize("road", [_whole, _streamed], ids=["whole", "streamed"])
@pytest.mark.parametrize("asynchronous", [False, True], ids=["blocking", "async"])
@pytest.mark.parametrize("output", ["tmx", "xliff", "po"])
def test_regeneration_writes_the_filled_target(tmp_path, road, asynchronous, output):
    document = road(_filled(tmp_path))
    # The TMX itself, or the XLIFF or PO written from it before the fill.
    original = tmp_path / "tm.tmx"
    if output != "tmx":
        original = tmp_path / f"before.{output}"
        _WRITERS[f"write.{output}"][1](movra.parse.tmx(tmp_path / "tm.tmx"), original)
    out = tmp_path / f"regen.{output}"
    if asynchronous:
        regenerate = getattr(movra.parse.write.regen, f"{output}_async")
        asyncio.run(regenerate(document, original, out))
    else:
        _REGEN[output](document, original, out)
    _check(out, output)


def _xliff_units(document: BaseStructure | StreamingStructure) -> list[tuple[str, Data]]:
    return list(document.data.items() if type(document) is BaseStructure else document.items)


@pytest.mark.parametrize(
    ("read", "edit", "expected"),
    [
        # Streamed, XLIFF gives the translation in targets: the target set later wins.
        (movra.stream.xliff, lambda unit: setattr(unit, "target", "Neu"), "Neu"),
        # Read whole, XLIFF gives it in target: the entry set later wins.
        (
            movra.parse.xliff,
            lambda unit: unit.targets.__setitem__("de", TargetData(text="Neu")),
            "Neu",
        ),
    ],
    ids=["streamed-target", "whole-entry"],
)
def test_xliff_regeneration_writes_the_later_translation(tmp_path, read, edit, expected):
    xliff = tmp_path / "tm.xlf"
    movra.write.xliff(_filled(tmp_path), xliff)
    document = read(xliff)
    units = _xliff_units(document)
    for _key, unit in units:
        assert (unit.target is None) is (read is movra.stream.xliff)
        edit(unit)
    if type(document) is StreamingStructure:
        document = StreamingStructure(
            source_locale=document.source_locale,
            target_locale=document.target_locale,
            items=iter(units),
            extensions=document.extensions,
        )
    out = tmp_path / "regen.xlf"
    movra.export.regen.xliff(document, xliff, out)
    assert_valid_xliff(out)
    assert _translations(out) == {"t1": [expected], "t2": [expected]}


@pytest.mark.parametrize(
    ("entry", "expected"),
    [
        # Same text: one translation, the entry's status kept when the unit's is unknown.
        (TargetData(text="A", status=TranslationStatus.REVIEWED), ("A", "reviewed")),
        # Another text: the target wins, with the unit's status.
        (TargetData(text="B", status=TranslationStatus.REVIEWED), ("A", "translated")),
        # No text in the entry: the target is its text.
        (TargetData(status=TranslationStatus.NEW), ("A", "translated")),
    ],
)
def test_fold_target(entry, expected):
    status = TranslationStatus.UNKNOWN if entry.text == "A" else TranslationStatus.TRANSLATED
    unit = Data(source="s", target="A", status=status, targets={"de": entry, "fr": TargetData("C")})
    folded = fold_target(unit, "de")
    assert folded.target is None
    assert list(folded.targets) == ["de", "fr"]
    assert (folded.targets["de"].text, folded.targets["de"].status.value) == expected
    # Read with its translation in ``target``, a document's entry set later stands.
    kept = fold_target(unit, "de", target_wins=False)
    assert kept.target is None
    assert kept.targets["de"].text == (entry.text or "A")
    # The unit itself is left as it was.
    assert (unit.target, unit.targets["de"]) == ("A", entry)
    assert fold_target(unit, "it") is unit
    assert fold_target(unit, None) is unit


def test_a_plural_entry_with_another_text_is_refused_naming_the_unit(tmp_path):
    plural = Plural(variant="olds", count=2)
    unit = Data(source="s", target="new", targets={"de": TargetData(text="old", plural=plural)})
    document = BaseStructure(
        source_locale="en",
        target_locale="de",
        data={"k1": unit},
        extensions={"input_format": "tmx"},
    )
    out = tmp_path / "out.tmx"
    for write in (movra.write.tmx, lambda d, p: d.export.tmx(p)):
        with pytest.raises(ValueError, match="'k1'.*plural forms"):
            write(document, out)
        assert not out.exists()


_SOURCE_ONLY = _TMX.replace('<tuv xml:lang="de"><seg>Öffnen</seg></tuv>', "")


@pytest.mark.parametrize("road", [_whole, _streamed], ids=["whole", "streamed"])
@pytest.mark.parametrize("asynchronous", [False, True], ids=["blocking", "async"])
def test_tmx_regeneration_adds_the_target_a_tu_lacks(tmp_path, road, asynchronous):
    # "t2" has no German variant: the fill's translation is added after its last one.
    source = tmp_path / "tm.tmx"
    source.write_text(_SOURCE_ONLY, encoding="utf-8")
    document = movra.parse.tmx(source, target_language="de", progress=False)
    document.data["t2"].target = "Öffnen"
    out = tmp_path / "regen.tmx"
    if asynchronous:
        asyncio.run(movra.parse.write.regen.tmx_async(road(document), source, out))
    else:
        movra.export.regen.tmx(road(document), source, out)
    assert_valid_tmx(out)
    assert _translations(out) == {"t1": ["Sichern"], "t2": ["Öffnen"]}
    assert out.read_text(encoding="utf-8").count('xml:lang="de"') == 2


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_a_refused_translation_names_the_unit_and_the_output(tmp_path, output):
    source = tmp_path / "tm.tmx"
    source.write_text(_TMX.replace("Save", "Save %s"), encoding="utf-8")
    original = source
    if output == "xliff":
        original = tmp_path / "tm.xlf"
        movra.write.xliff(movra.parse.tmx(source), original)
    document = movra.parse.file(original)
    document.data["t1"].target = "Speichern {MOVRA_P9}"
    out = tmp_path / f"regen.{output}"
    with pytest.raises(ValueError, match=r"^cannot write the translation unit 't1' to '.*regen"):
        _REGEN[output](document, original, out)
    assert not out.exists()
