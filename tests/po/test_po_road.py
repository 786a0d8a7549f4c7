"""PO catalogues through the Python reader, the Python writer and the TMX/XLIFF roads."""

from __future__ import annotations

import textwrap
from pathlib import Path

import pytest

import movra.parse
import movra.parse.write
import movra.stream
from movra._movra_native import export_base_po
from movra.data.structure import (
    BaseStructure,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TranslationStatus,
)
from movra.exporters import po
from movra.parsers.po.extraction import PoExtractor, PoImportMode
from movra.parsers.po.stream import iter_po_entries, metadata_from_header
from tests.po.conftest import FIXTURES

RAW = {"include_tags": False, "runtime_placeholders": False, "inline_placeholders": False}
HR = FIXTURES / "django-allauth" / "hr" / "django.po"
ES_JS = FIXTURES / "django-admin" / "es" / "djangojs.po"
DRAFT = TranslationStatus.DRAFT


def write(tmp_path: Path, text: str, name: str = "messages.po") -> Path:
    path = tmp_path / name
    path.write_text(textwrap.dedent(text).lstrip(), encoding="utf-8")
    return path


def read(
    path: Path, mode: PoImportMode = PoImportMode.GETTEXT, target_locale: str | None = None
) -> BaseStructure:
    extractor = PoExtractor(str(path), "en", target_locale, mode)
    data = dict(extractor.extract(**RAW))
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=data,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        export_origin=extractor.export_origin,
        extensions=dict(extractor.extensions),
    )


def live(path: Path) -> list[tuple]:
    return [
        (e.msgctxt, e.msgid, e.msgid_plural, e.msgstr, e.msgstr_plural, sorted(e.flags))
        for e in iter_po_entries(path)
        if not e.obsolete and (e.msgid or e.msgctxt is not None)
    ]


def header(path: Path) -> dict[str, str]:
    return metadata_from_header(next(iter_po_entries(path)))


# ---- obsolete entries --------------------------------------------------------------


def test_obsolete_entries_are_kept_and_written_after_the_last_entry(tmp_path):
    document = read(HR)
    kept = document.extensions["po_obsolete_entries"]
    obsolete = [entry for entry in iter_po_entries(HR) if entry.obsolete]
    assert len(obsolete) == 16
    assert kept.count("\n\n") == len(obsolete) - 1
    assert all(
        not unit.extensions.get("po_msgid", "").startswith("#~") for unit in document.data.values()
    )
    written = tmp_path / "hr.po"
    po.export_po(document, written)
    text = written.read_text(encoding="utf-8")
    assert text.endswith("\n\n" + kept + "\n")
    assert [entry for entry in iter_po_entries(written) if entry.obsolete] == obsolete
    assert live(written) == live(HR)


def test_obsolete_entries_over_the_limit_are_refused(tmp_path):
    path = tmp_path / "big.po"
    body = '#~ "' + "x" * 1000000 + '"\n'
    path.write_text(
        'msgid "a"\nmsgstr ""\n\n' + ('#~ msgid "o"\n' + body * 8 + "\n") * 3, encoding="utf-8"
    )
    with pytest.raises(ValueError, match="PO obsolete entries exceed the 16777216-byte limit"):
        read(path)


# ---- writer items --------------------------------------------------------------


def test_translated_forms_past_nplurals_are_written(tmp_path):
    written = tmp_path / "es.po"
    po.export_po(read(ES_JS), written)
    assert live(written) == live(ES_JS)
    extra = [e for e in iter_po_entries(ES_JS) if 2 in e.msgstr_plural and e.msgstr_plural[2]]
    assert len(extra) == 4


def test_a_catalogue_without_plural_forms_is_written_without_one(tmp_path):
    path = write(
        tmp_path,
        r"""
        msgid ""
        msgstr ""
        "Language: fr\n"

        msgid "a"
        msgid_plural "as"
        msgstr[0] "un"
        msgstr[1] "des"
        """,
    )
    written = tmp_path / "out.po"
    po.export_po(read(path), written)
    assert "Plural-Forms" not in header(written)
    assert live(written) == live(path)


@pytest.mark.parametrize(
    ("mode", "text"),
    [
        pytest.param(
            PoImportMode.TARGET_AS_SOURCE, '#, fuzzy\nmsgid "a"\nmsgstr "b"\n', id="as-source"
        ),
        pytest.param(PoImportMode.SOURCE, '#, fuzzy\nmsgid "a"\nmsgstr ""\n', id="template-fuzzy"),
        pytest.param(
            PoImportMode.TARGET_AS_SOURCE,
            'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "b"\nmsgstr[1] ""\n',
            id="as-source-plural",
        ),
        pytest.param(
            PoImportMode.TARGET_AS_SOURCE, 'msgid "OK"\nmsgstr "OK"\n', id="as-source-equal"
        ),
        pytest.param(
            PoImportMode.TARGET_AS_SOURCE,
            'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "b"\nmsgstr[1] "bs"\n',
            id="as-source-later-forms",
        ),
        pytest.param(PoImportMode.GETTEXT, '#: a,b.c:3 d.c:4\nmsgid "a"\nmsgstr "b"\n', id="refs"),
    ],
)
def test_po_to_po_gives_the_file_back(tmp_path, mode, text):
    path = write(tmp_path, 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\n' + text)
    written = tmp_path / "out.po"
    po.export_po(read(path, mode), written)
    assert live(written) == live(path)
    assert [e.occurrences for e in iter_po_entries(written)] == [
        e.occurrences for e in iter_po_entries(path)
    ]


def _plural(target: str | None = None, later: str | None = None) -> dict[str, Data]:
    return {
        "e": Data(source="", target=target, plural=Plural("es", category=PluralCategory.ONE)),
        "e[1]": Data(source="es", target=later, plural=Plural("es", category=PluralCategory.OTHER)),
    }


def _native_writer(document: BaseStructure, path: Path) -> None:
    assert export_base_po(document, str(path)) is not None


@pytest.mark.parametrize("writer", [po.export_po, _native_writer], ids=["main", "native"])
@pytest.mark.parametrize(
    ("units", "message"),
    [
        pytest.param({"e": Data(source="")}, None, id="untranslated-left-out"),
        pytest.param(
            {"e": Data(source="", target="t")},
            "PO cannot hold a unit with an empty source and no context: e",
            id="translated-refused",
        ),
        pytest.param(_plural(), None, id="plural-untranslated-left-out"),
        pytest.param(
            _plural("t"),
            "PO cannot hold a unit with an empty source and no context: e",
            id="plural-translated-refused",
        ),
        pytest.param(
            _plural(later="ts"),
            "PO cannot hold a unit with an empty source and no context: e",
            id="plural-later-form-translated-refused",
        ),
    ],
)
def test_a_unit_with_an_empty_source_and_no_context(tmp_path, units, message, writer):
    document = BaseStructure(
        source_locale="en", data={"k": Data(source="kept", target="x"), **units}, target_locale="de"
    )
    written = tmp_path / "out.po"
    if message is None:
        writer(document, written)
        assert [e.msgid for e in iter_po_entries(written)] == ["", "kept"]
    else:
        with pytest.raises(ValueError) as info:
            writer(document, written)
        assert str(info.value) == message
        assert not written.exists()


# ---- PO to TMX and XLIFF and back ----------------------------------------------------

FUZZY = r"""
msgid ""
msgstr ""
"Language: de\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

#, fuzzy, c-format
msgid "Hello %s"
msgstr "Hallo %s"

#, fuzzy
msgid "a"
msgid_plural "as"
msgstr[0] "x"
msgstr[1] "y"
"""


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_fuzzy_survives_tmx_and_xliff(tmp_path, output):
    path = write(tmp_path, FUZZY)
    middle = tmp_path / f"middle.{output}"
    getattr(movra.parse.po(str(path)).export, output)(middle)
    document = getattr(movra.parse, output)(str(middle))
    written = tmp_path / "back.po"
    movra.parse.write.po(document, written)
    assert [sorted(e.flags) for e in iter_po_entries(written)][1:] == [
        ["c-format", "fuzzy"],
        ["fuzzy"],
    ]


def test_xliff_target_only_placeholder_keeps_its_text(tmp_path):
    path = tmp_path / "k.xlf"
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" '
        'version="1.2"><file original="a.po" datatype="gettext" source-language="en" '
        'target-language="ko"><body><trans-unit id="p1"><source>Delete page</source>'
        '<target state="translated">%s 페이지 삭제</target></trans-unit></body></file></xliff>',
        encoding="utf-8",
    )
    document = movra.parse.xliff(str(path))
    written = tmp_path / "k.po"
    movra.parse.write.po(document, written)
    assert [e.msgstr for e in iter_po_entries(written)][1:] == ["%s 페이지 삭제"]


def test_tmx_of_a_catalogue_without_language(tmp_path):
    # The Python TMX writer: no target locale is known, yet the catalogue holds translations.
    document = read(HR)
    document.extensions["input_format"] = "po"
    target = tmp_path / "hr.tmx"
    with pytest.raises(ValueError, match="PO catalogue has translations but no target language"):
        movra.parse.write.tmx(document, target)
    assert not target.exists()
    movra.parse.write.tmx(read(HR, target_locale="hr"), target)
    assert target.read_text(encoding="utf-8").count('xml:lang="hr"') == sum(
        1 for unit in document.data.values() if unit.target
    )


def test_tmx_takes_the_stored_language(tmp_path):
    path = write(tmp_path, 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "a"\nmsgstr "b"\n')
    document = read(path, PoImportMode.GETTEXT)
    document.target_locale = None
    document.extensions["input_format"] = "po"
    target = tmp_path / "de.tmx"
    movra.parse.write.tmx(document, target)
    assert '<tuv xml:lang="de">' in target.read_text(encoding="utf-8")


def test_a_template_converts_without_a_target_language(tmp_path):
    path = write(tmp_path, 'msgid ""\nmsgstr ""\n\nmsgid "a"\nmsgstr ""\n', "t.pot")
    document = read(path, PoImportMode.SOURCE)
    document.extensions["input_format"] = "po"
    movra.parse.write.tmx(document, tmp_path / "t.tmx")
    assert (tmp_path / "t.tmx").exists()


def test_a_streamed_catalogue_gives_its_obsolete_entries_once_exhausted(tmp_path):
    extractor = PoExtractor(str(HR), "en", None, PoImportMode.GETTEXT)
    extensions: dict = {}

    def items():
        yield from extractor.extract(**RAW)
        extensions["po_obsolete_entries"] = extractor.extensions["po_obsolete_entries"]

    document = StreamingStructure(
        source_locale="en", target_locale=None, items=items(), extensions=extensions
    )
    written = tmp_path / "hr.po"
    movra.parse.write.po(document, written)
    assert [e for e in iter_po_entries(written) if e.obsolete] == [
        e for e in iter_po_entries(HR) if e.obsolete
    ]


def test_plural_categories_follow_the_catalogues_own_rule():
    # Latvian in Django humanize: form 0 is "one" (1, 21, ...), form 2 is n == 0 ("zero"),
    # form 1 mixes "zero" (10, 11, ...) and "other" (2, 3, ...), so it has none.
    document = read(FIXTURES / "django-humanize" / "lv" / "django.po")
    categories = {
        unit.extensions["gettext_index"]: unit.plural.category
        for unit in document.data.values()
        if unit.plural is not None
    }
    assert categories == {"0": "one", "1": None, "2": "zero"}


def _async_po(path: str) -> list[object]:
    import asyncio

    async def collect() -> list[object]:
        return [item async for item in movra.parse.async_.po(path, "en", "fr")]

    return asyncio.run(collect())


@pytest.mark.parametrize(
    "road",
    [
        lambda path: movra.parse.po(path, "en", "fr", progress=False),
        lambda path: list(movra.stream.po(path, "en", "fr").items),
        _async_po,
    ],
    ids=["whole", "streamed", "async"],
)
def test_a_placeholder_past_the_nesting_limit_names_the_unit_and_file(tmp_path, road):

    nested = "{a, select, x {" * 70 + "z" + "}}" * 70
    path = write(tmp_path, f'msgid ""\nmsgstr ""\n\nmsgid "{nested}"\nmsgstr ""\n')
    with pytest.raises(
        ValueError, match="exceeds the nesting limit 64 in the translation unit"
    ) as raised:
        road(str(path))
    assert str(raised.value).endswith(f"' of {path}")
