"""The JSON i18n read entries end to end: imports, dispatchers, public API and rows."""

from __future__ import annotations

import asyncio
import json

import pytest

import movra.parse
import movra.parse.async_
import movra.parsers
import movra.stream
import movra.stream.async_
from movra import importers
from movra.data.structure import BaseStructure, StreamingStructure, TargetData, TranslationStatus

TRANSLATED = TranslationStatus.TRANSLATED
NEW = TranslationStatus.NEW

SOURCE = {"app": {"title": "Movies", "menu": {"open": "Open", "quit": "Quit"}}, "hello": "Hi"}
GERMAN = {"app": {"title": "Filme", "menu": {"open": "\u00d6ffnen"}}}
FRENCH = {"hello": "Salut", "app": {"menu": {"quit": "Quitter"}}}
KEYS = ["app.title", "app.menu.open", "app.menu.quit", "hello"]


@pytest.fixture
def key_files(tmp_path):
    paths = {}
    for name, content in (("en", SOURCE), ("de", GERMAN), ("fr", FRENCH)):
        path = tmp_path / f"{name}.json"
        path.write_text(json.dumps(content, ensure_ascii=False, indent=2), encoding="utf-8")
        paths[name] = str(path)
    multilingual = tmp_path / "all.json"
    multilingual.write_text(json.dumps({"en": SOURCE, "de": GERMAN}), encoding="utf-8")
    paths["all"] = str(multilingual)
    return paths


def units(document) -> list[tuple[str, object, dict[str, str | None]]]:
    items = document.data.items() if isinstance(document, BaseStructure) else document.items
    return [
        (key, data.target, {locale: t.text for locale, t in data.targets.items()})
        for key, data in items
    ]


async def drained(bridge) -> list:
    return [item async for item in bridge]


ONE_TARGET = [
    ("app.title", "Filme", {}),
    ("app.menu.open", "\u00d6ffnen", {}),
    ("app.menu.quit", None, {}),
    ("hello", None, {}),
]


def test_one_target_file(key_files):
    document = importers.import_json_i18n(
        key_files["en"], "", None, key_files["de"], progress=False
    )
    assert units(document) == ONE_TARGET
    assert (document.source_locale, document.target_locale) == ("en", "de")
    assert (document.target_locales, document.target_languages) == (("de",), ("de",))
    assert (document.source_language, document.target_language) == ("en", "de")
    assert document.extensions == {"input_format": "json_i18n"}
    assert document.export_timestamp == ""
    assert document.data["app.menu.open"].extensions == {
        "input_format": "json_i18n",
        "json_path": '["app", "menu", "open"]',
    }

    streamed = importers.stream_json_i18n(key_files["en"], target_filepath=key_files["de"])
    assert streamed.__class__ is StreamingStructure
    assert streamed.target_locales == ("de",)
    assert units(streamed) == ONE_TARGET

    bridge = importers.import_json_i18n_async(key_files["en"], "en", None, key_files["de"])
    blocking = list(document.data.items())
    assert asyncio.run(drained(bridge)) == blocking


def test_several_target_files(key_files):
    files = {"de": key_files["de"], "fr": key_files["fr"]}
    document = importers.import_json_i18n(key_files["en"], target_filepaths=files, progress=False)
    assert units(document) == [
        ("app.title", None, {"de": "Filme", "fr": None}),
        ("app.menu.open", None, {"de": "\u00d6ffnen", "fr": None}),
        ("app.menu.quit", None, {"de": None, "fr": "Quitter"}),
        ("hello", None, {"de": None, "fr": "Salut"}),
    ]
    assert document.data["hello"].targets["fr"] == TargetData(text="Salut", status=TRANSLATED)
    assert document.data["hello"].targets["de"] == TargetData(text=None, status=NEW)
    assert (document.target_locale, document.target_locales) == (None, ("de", "fr"))
    assert document.target_languages == ("de", "fr")

    public = movra.parse.json_i18n(key_files["en"], target_filepaths=files, progress=False)
    assert units(public) == units(document)
    streamed = movra.stream.json_i18n(key_files["en"], target_filepaths=files)
    assert units(streamed) == units(document)
    for twin in (movra.parse.async_.json_i18n, movra.stream.async_.json_i18n):
        items = asyncio.run(drained(twin(key_files["en"], target_filepaths=files)))
        assert items == list(document.data.items())


MULTILINGUAL = [
    ("app.title", None, {"de": "Filme"}),
    ("app.menu.open", None, {"de": "\u00d6ffnen"}),
    ("app.menu.quit", None, {"de": None}),
    ("hello", None, {"de": None}),
]


def test_multilingual_file(key_files):
    # The target file arguments play no part in a multilingual file.
    document = importers.import_json_i18n(
        key_files["all"], "", None, key_files["fr"], progress=False
    )
    assert units(document) == MULTILINGUAL
    assert (document.source_locale, document.target_locales) == ("en", ("de",))

    assert units(importers.import_file(key_files["all"])) == MULTILINGUAL
    assert units(importers.stream_file(key_files["all"])) == MULTILINGUAL
    items = asyncio.run(drained(importers.import_file_async(key_files["all"])))
    assert items == list(document.data.items())
    assert units(movra.parse.file(key_files["all"])) == MULTILINGUAL


def test_dispatchers_read_no_target_files(key_files):
    document = importers.import_file(key_files["en"])
    assert [key for key, _, _ in units(document)] == KEYS
    assert (document.source_locale, document.target_locales) == ("en", ())
    assert all(data.target is None and not data.targets for data in document.data.values())


def test_rows_of_a_key_file(key_files):
    rows = movra.parse.to_dict(key_files["all"])
    assert [(row["source"], row["target"]) for row in rows] == [
        ("Movies", "Filme"),
        ("Open", "\u00d6ffnen"),
        ("Quit", ""),
        ("Hi", ""),
    ]
    assert {(row["source_language"], row["target_language"]) for row in rows} == {("en", "de")}
    assert list(movra.stream.to_dict(key_files["all"])) == rows
    plain = movra.parse.to_dict(key_files["en"])
    assert [row["source"] for row in plain] == ["Movies", "Open", "Quit", "Hi"]


def test_stream_reads_the_first_unit_at_the_call(tmp_path):
    broken = tmp_path / "en.json"
    broken.write_text('{"a": "x",}', encoding="utf-8")
    with pytest.raises(json.JSONDecodeError, match="Expected a JSON object member name"):
        importers.stream_json_i18n(str(broken))
    with pytest.raises(FileNotFoundError):
        movra.stream.json_i18n(str(tmp_path / "missing.json"))
    late = tmp_path / "late.json"
    late.write_text('{"a": "x", "b": "y"} z', encoding="utf-8")
    with pytest.raises(json.JSONDecodeError, match="Extra data after the top-level JSON object"):
        importers.stream_json_i18n(str(late))


def test_registry_name_resolves_to_the_reader():
    from movra.parsers.json_i18n import JsonI18nExtractor

    assert movra.parsers.JsonI18nExtractor is JsonI18nExtractor
    assert JsonI18nExtractor.__module__ == "movra.parsers.json_i18n.extraction"
    import movra.parsers.json_i18n as package

    assert package.__all__ == ["JsonI18nExtractor"]
