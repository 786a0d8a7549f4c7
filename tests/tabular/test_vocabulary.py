"""Header words, language headers, status words and base languages of tables."""

from __future__ import annotations

import threading

import pytest

from movra.data.structure import TranslationStatus as T
from movra.tabular import (
    _LANGUAGE_CODES,
    _METADATA_ALIASES,
    ColumnSelectorMode,
    HeaderMode,
    _canonical_locale,
    _normalize_header_cells,
    _parse_status_cached,
    normalize_language_header,
    parse_base_lang,
    parse_status,
)


@pytest.mark.parametrize(
    ("cell", "expected"),
    [
        ("en", "en"),
        ("EN_us", "en-US"),
        ("fr-CA", "fr-CA"),
        ("zh_hant_tw", "zh-Hant-TW"),
        ("sr-LATN", "sr-Latn"),
        ("es-419", "es-419"),
        ("de-1996", "de-1996"),
        ("en-GB-OXENDICT", "en-GB-oxendict"),
        ("pt-br", "pt-BR"),
        ("ZH-hans", "zh-Hans"),
        ("en-ZZ", "en-ZZ"),
        ("en_US-x1", "en-US-x1"),
        ("iw", "iw"),
        ("kok", "kok"),
        ("syr", "syr"),
        ("as", "as"),
        ("in", "in"),
        ("is", "is"),
        ("or", "or"),
        ("  en\t", "en"),
        ("\ufeffen", "en"),
        (" \ufeffen", "en"),
        ("\ufeff en", ""),
        ("English", ""),
        ("eng", ""),
        ("xx-YY", ""),
        ("en--US", ""),
        ("en-", ""),
        ("e", ""),
        ("", ""),
        ("en-a", ""),
        ("source", ""),
    ],
)
def test_language_headers(cell, expected) -> None:
    assert normalize_language_header(cell) == expected


def test_language_codes_come_from_the_language_names() -> None:
    assert len(_LANGUAGE_CODES) == 199
    assert {"div", "kok", "syr", "as", "in", "is", "or", "us", "jw"} <= _LANGUAGE_CODES
    assert not any(code.endswith("_") for code in _LANGUAGE_CODES)


@pytest.mark.parametrize(
    ("cells", "expected"),
    [
        ([], []),
        (["\ufeffid", " en ", "fr"], ["id", "en", "fr"]),
        ([" \ufeffid"], ["id"]),
        (["\ufeff id"], [" id"]),
        (["id", "\ufeffen"], ["id", "\ufeffen"]),
    ],
)
def test_header_cells(cells, expected) -> None:
    original = list(cells)
    assert _normalize_header_cells(cells) == expected
    assert cells == original


@pytest.mark.parametrize(
    ("word", "expected"),
    [
        ("", T.UNKNOWN),
        ("   ", T.UNKNOWN),
        (" APPROVED ", T.APPROVED),
        ("Translated ", T.TRANSLATED),
        ("draft", T.DRAFT),
        ("new", T.NEW),
        ("reviewed", T.REVIEWED),
        ("REJECTED", T.REJECTED),
        ("unknown", T.UNKNOWN),
        ("done", T.UNKNOWN),
    ],
)
def test_status_words(word, expected) -> None:
    assert parse_status(word) is expected


def test_status_memo_keys_the_cell_as_it_arrives() -> None:
    _parse_status_cached.cache_clear()
    assert parse_status("Draft") is parse_status("draft") is T.DRAFT
    parse_status("")
    info = _parse_status_cached.cache_info()
    assert info.currsize == 2 and info.maxsize == 64


def test_status_memo_under_threads() -> None:
    words = [f"{w}{' ' * (i % 5)}" for i, w in enumerate(["new", "Draft", "done"] * 60)]
    errors: list[BaseException] = []

    def work() -> None:
        try:
            for word in words:
                assert parse_status(word) is {"new": T.NEW, "draft": T.DRAFT}.get(
                    word.strip().lower(), T.UNKNOWN
                )
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


@pytest.mark.parametrize(
    ("locale", "expected"),
    [("zh_Hant_TW", "zh"), ("EN", "en"), ("", ""), ("-de", ""), ("pt_BR", "pt"), (" x", " x")],
)
def test_base_languages(locale, expected) -> None:
    assert parse_base_lang(locale) == expected


@pytest.mark.parametrize(
    ("locale", "expected"), [("EN-us", "en-US"), ("Klingon ", "Klingon "), ("xx", "xx")]
)
def test_canonical_locale_keeps_what_it_does_not_know(locale, expected) -> None:
    assert _canonical_locale(locale) == expected


def test_metadata_words_and_enumerations() -> None:
    assert dict(_METADATA_ALIASES) == {
        w: w for w in ("id", "source", "target", "status", "comment")
    }
    with pytest.raises(TypeError):
        _METADATA_ALIASES["note"] = "comment"  # type: ignore[index]
    assert [m.value for m in HeaderMode] == ["auto", "present", "absent"]
    assert [m.value for m in ColumnSelectorMode] == ["auto", "name", "index", "absent"]
    assert str(HeaderMode.PRESENT) == "present"


@pytest.mark.parametrize(
    "call",
    [
        lambda: normalize_language_header(b"en"),
        lambda: parse_status(None),
        lambda: parse_base_lang(1),
        lambda: _normalize_header_cells(["id", 3]),
    ],
)
def test_non_text_is_a_type_error(call) -> None:
    with pytest.raises(TypeError):
        call()
