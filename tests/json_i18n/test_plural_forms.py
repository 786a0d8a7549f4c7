"""Plural forms that only a target language has (i18next "_few", "_many", ...) are read,
written and regenerated as units of their own."""

from __future__ import annotations

import json

import pytest

import movra
from movra.data.structure import PluralCategory

EN = {"title": "Files", "g": {"files_one": "{{count}} file", "files_other": "{{count}} files"}}
PL = {
    "title": "Pliki",
    "g": {
        "files_one": "{{count}} plik",
        "files_few": "{{count}} pliki",
        "files_many": "{{count}} plików",
        "files_other": "{{count}} pliku",
        "nope_few": "not a form of a source key",
    },
    "extra": "no source key",
}
AR = {"g": {"files_zero": "لا ملفات", "files_two": "ملفان", "files_few": "{{count}} ملفات"}}
OFF = {"runtime_placeholders": False, "inline_placeholders": False}


def _write(tmp_path, name, content):
    path = tmp_path / name
    path.write_text(json.dumps(content, ensure_ascii=False), encoding="utf-8")
    return str(path)


def _units(how, *args, **keywords):
    if how == "streamed":
        return dict(movra.stream.json_i18n(*args, **keywords, **OFF).items)
    return movra.parse.json_i18n(*args, progress=False, **keywords, **OFF).data


@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_target_only_forms_are_units_of_that_form(tmp_path, how):
    en, pl = _write(tmp_path, "en.json", EN), _write(tmp_path, "pl.json", PL)
    units = _units(how, en, "en", "pl", target_filepath=pl)
    assert {key: unit.target for key, unit in units.items()} == {
        "title": "Pliki",
        "g.files_one": "{{count}} plik",
        "g.files_other": "{{count}} pliku",
        "g.files_few": "{{count}} pliki",
        "g.files_many": "{{count}} plików",
    }
    few = units["g.files_few"]
    assert few.source == "{{count}} files"
    assert few.plural.category is PluralCategory.FEW
    assert json.loads(few.extensions["json_path"]) == ["g", "files_few"]
    assert units["g.files_one"].plural is None


@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_each_target_locale_gets_its_own_forms(tmp_path, how):
    en = _write(tmp_path, "en.json", EN)
    files = {"pl": _write(tmp_path, "pl.json", PL), "ar": _write(tmp_path, "ar.json", AR)}
    units = _units(how, en, "en", target_filepaths=files)
    forms = {
        key: {locale: target.text for locale, target in unit.targets.items() if target.text}
        for key, unit in units.items()
        if key.startswith("g.files_") and key not in ("g.files_one", "g.files_other")
    }
    assert forms == {
        "g.files_zero": {"ar": "لا ملفات"},
        "g.files_two": {"ar": "ملفان"},
        "g.files_few": {"pl": "{{count}} pliki", "ar": "{{count}} ملفات"},
        "g.files_many": {"pl": "{{count}} plików"},
    }
    assert units["g.files_two"].targets["ar"].plural.category is PluralCategory.TWO


@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_regenerated_and_written_files_keep_every_form(tmp_path, how):
    en, pl = _write(tmp_path, "en.json", EN), _write(tmp_path, "pl.json", PL)
    if how == "whole":
        document = movra.parse.json_i18n(en, "en", "pl", target_filepath=pl, progress=False, **OFF)
        written = tmp_path / "written.json"
        movra.write.json_i18n(document, written)
        assert json.loads(written.read_text(encoding="utf-8"))["g"] == {
            k: v for k, v in PL["g"].items() if k != "nope_few"
        }
    else:
        document = movra.stream.json_i18n(en, "en", "pl", target_filepath=pl, **OFF)
    out = tmp_path / "out.json"
    movra.export.regen.json_i18n(document, en, out, target_locale="pl")
    regenerated = json.loads(out.read_text(encoding="utf-8"))
    assert regenerated == {
        "title": "Pliki",
        "g": {k: v for k, v in PL["g"].items() if k != "nope_few"},
    }
    # Read again against the source, nothing more is added.
    again = movra.parse.json_i18n(en, "en", "pl", target_filepath=str(out), progress=False, **OFF)
    assert {k: u.target for k, u in again.data.items()} == {
        k: u.target
        for k, u in movra.parse.json_i18n(
            en, "en", "pl", target_filepath=pl, progress=False, **OFF
        ).data.items()
    }


def test_a_multilingual_file_keeps_the_forms_of_each_root(tmp_path):
    path = _write(tmp_path, "m.json", {"en": EN, "pl": {"title": PL["title"], "g": PL["g"]}})
    document = movra.parse.json_i18n(path, "en", progress=False, **OFF)
    assert document.data["g.files_many"].targets["pl"].text == "{{count}} plików"
    out = tmp_path / "out.json"
    movra.export.regen.json_i18n(document, path, out, target_locale="pl")
    assert json.loads(out.read_text(encoding="utf-8"))["pl"]["g"] == PL["g"]
