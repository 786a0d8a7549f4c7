"""Mistakes a new user makes: each is refused with the library's error naming what is wrong."""

from __future__ import annotations

import asyncio
import json

import pytest

import movra
from movra import Movra

PO = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "Hi"\nmsgstr "Hallo"\n'
TMX = (
    '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext" '
    'segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/><body>'
    '<tu tuid="a"><tuv xml:lang="en"><seg>Hi</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv>'
    '<tuv xml:lang="fr"><seg>Salut</seg></tuv></tu></body></tmx>'
)


async def _drain(items):
    return [item async for item in items]


@pytest.fixture
def files(tmp_path):
    (tmp_path / "ok.po").write_text(PO, encoding="utf-8")
    (tmp_path / "two.tmx").write_text(TMX, encoding="utf-8")
    (tmp_path / "ok.json").write_text('{"a": "b"}', encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("root", ['["a", "b"]', '"text"', "12", "null"])
@pytest.mark.parametrize(
    "road",
    ["parse", "parse-progress", "stream", "async", "regen"],
)
def test_a_json_root_that_is_no_object_names_the_file(files, root, road):
    path = files / "root.json"
    path.write_text(root, encoding="utf-8")
    document = movra.parse.json_i18n(files / "ok.json", "en", progress=False)
    calls = {
        "parse": lambda: movra.parse.json_i18n(path, "en", progress=False),
        "parse-progress": lambda: movra.parse.json_i18n(path, "en"),
        "stream": lambda: list(movra.stream.json_i18n(path, "en").items),
        "async": lambda: asyncio.run(_drain(movra.async_.parse.json_i18n(path, "en"))),
        "regen": lambda: movra.export.regen.json_i18n(document, path, files / "out.json"),
    }
    with pytest.raises(ValueError, match="is not a JSON object at its root") as info:
        calls[road]()
    assert not isinstance(info.value, json.JSONDecodeError)
    assert str(path) in str(info.value)
    assert not (files / "out.json").exists()


@pytest.mark.parametrize(
    ("text", "message"),
    [("", "input is empty"), ('{"a": ', "Expected a JSON value"), ("\ufeff{} x", "Extra data")],
    ids=["empty", "truncated", "trailing"],
)
def test_a_damaged_regeneration_source_is_named(files, text, message):
    path = files / "bad.json"
    path.write_text(text, encoding="utf-8")
    document = movra.parse.json_i18n(files / "ok.json", "en", progress=False)
    with pytest.raises(ValueError, match=message) as info:
        movra.export.regen.json_i18n(document, path, files / "out.json")
    assert str(info.value).startswith(str(path))


@pytest.mark.parametrize(
    ("call", "name", "value"),
    [
        (lambda p: movra.parse.po(p / "ok.po", "english", "de", progress=False), "source_locale", "english"),
        (lambda p: movra.parse.po(p / "ok.po", "en", "german"), "target_locale", "german"),
        (lambda p: movra.stream.po(p / "ok.po", "en", "Deutsch"), "target_locale", "Deutsch"),
        (lambda p: movra.parse.json_i18n(p / "ok.json", "en us"), "source_locale", "en us"),
        (
            lambda p: asyncio.run(_drain(movra.async_.parse.po(p / "ok.po", "en", "de-"))),
            "target_locale",
            "de-",
        ),
        (lambda p: movra.parse.tmx(p / "two.tmx", target_language="french"), "target_language", "french"),
    ],
    ids=["source", "target", "stream", "space", "async-trailing-dash", "tmx"],
)
def test_a_locale_that_is_no_language_tag_is_refused_naming_it(files, call, name, value):
    with pytest.raises(ValueError, match="is not a language tag") as info:
        call(files)
    assert f"{name} {value!r}" in str(info.value)


@pytest.mark.parametrize(
    "tag", ["de", "pt-BR", "pt_BR", "sr@latin", "sr_RS.UTF-8@latin", "zh-Hant-TW", "gsw", "x-pseudo", "de-1996"]
)
def test_language_tags_and_posix_locales_are_taken(files, tag):
    document = movra.parse.po(files / "ok.po", "en", tag, progress=False)
    assert document.target_locale == tag


def test_a_missing_file_gives_its_errno_once(files):
    for call in (
        lambda: movra.parse.po(files / "nope.po", "en", "de", progress=False),
        lambda: movra.parse.po(files / "nope.po", "en", "de"),
        lambda: asyncio.run(_drain(movra.async_.parse.po(files / "nope.po", "en", "de"))),
    ):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert info.value.errno == 2 and info.value.filename == str(files / "nope.po")
        assert "os error" not in str(info.value)


@pytest.mark.parametrize("suffix", [".po", ".html"])
def test_one_file_of_a_document_with_two_target_locales_says_how_to_choose(files, suffix):
    document = Movra.parse(files / "two.tmx")
    out = files / f"x{suffix}"
    with pytest.raises(ValueError, match="needs a selected target locale") as info:
        document.output(out)
    text = str(info.value)
    assert str(out) in text and "'de', 'fr'" in text and "target_locale=" in text
    assert not out.exists()
