import unicodedata

import pytest

from movra.io.filenames import (
    MAX_LOCALE_OUTPUTS,
    LocaleFilenameError,
    locale_output_names,
)

E_ACUTE_NFC = "\u00e9"
E_ACUTE_NFD = "e\u0301"


@pytest.mark.parametrize(
    ("locales", "kwargs", "expected"),
    [
        pytest.param([], {"suffix": ".po"}, (), id="empty"),
        pytest.param(
            ["fr", "de"], {"suffix": ".po"}, (("fr", "fr.po"), ("de", "de.po")), id="order-kept"
        ),
        pytest.param(
            ("fr", "de", "fr"),
            {"suffix": ".po"},
            (("fr", "fr.po"), ("de", "de.po")),
            id="repeat-skipped",
        ),
        pytest.param(
            iter(["pt-BR"]),
            {"prefix": "messages_", "suffix": ".json"},
            (("pt-BR", "messages_pt-BR.json"),),
            id="prefix-and-iterator",
        ),
        pytest.param(
            [f"x{E_ACUTE_NFD}"],
            {"suffix": ".po"},
            ((f"x{E_ACUTE_NFD}", f"x{E_ACUTE_NFC}.po"),),
            id="name-uses-nfc-form",
        ),
        pytest.param(
            ["com0", "aux-us", "sr-Latn"],
            {"suffix": ""},
            (("com0", "com0"), ("aux-us", "aux-us"), ("sr-Latn", "sr-Latn")),
            id="near-reserved-accepted",
        ),
    ],
)
def test_names(locales, kwargs, expected):
    assert locale_output_names(locales, **kwargs) == expected


def _refusal(locales, **kwargs) -> LocaleFilenameError:
    kwargs.setdefault("suffix", ".po")
    with pytest.raises(LocaleFilenameError) as caught:
        locale_output_names(locales, **kwargs)
    error = caught.value
    assert isinstance(error, ValueError)
    assert str(error) == error.reason and error.args == (error.reason,)
    return error


@pytest.mark.parametrize(
    "locale",
    [
        "en/US",
        "en\\US",
        "en US",
        "en\tUS",
        ".hidden",
        "fr.",
        "fr ",
        ".",
        "..",
        "",
        "a:b",
        'a"b',
        "a<b",
        "a>b",
        "a|b",
        "a?b",
        "a*b",
        "en\u00a0US",
        "en\u200bUS",
        "en\u2028US",
        "en\x00",
        "en\ue000",
        "en\U0010ffff",
        "en\ud800",
    ],
)
def test_unsafe_locale(locale):
    error = _refusal(["ok", locale])
    assert (error.reason, error.locale, error.filename) == ("unsafe", locale, None)


@pytest.mark.parametrize(
    "locale",
    [
        "CON",
        "con",
        "con.x",
        "Com1",
        "COM\u00b9",
        "lpt\u00b3",
        "nul.txt",
        "Aux.x.y",
        "Clock$",
        "CONIN$",
        "conout$",
        "PRN",
    ],
)
def test_reserved_locale(locale):
    error = _refusal([locale])
    assert (error.reason, error.locale, error.filename) == ("reserved", locale, None)


def test_reserved_check_comes_after_character_checks():
    assert _refusal(["con:"]).reason == "unsafe"


@pytest.mark.parametrize(
    ("first", "second"),
    [
        pytest.param("pt-BR", "pt-br", id="case"),
        pytest.param(f"x{E_ACUTE_NFC}", f"x{E_ACUTE_NFD}", id="nfc-nfd"),
        pytest.param("stra\u00dfe", "STRASSE", id="full-case-folding"),
        pytest.param("\u212b", "\u00e5", id="angstrom-sign"),
    ],
)
def test_collision(first, second):
    error = _refusal([first, second], prefix="m_")
    assert error.reason == "collision"
    assert error.locale == second
    assert error.filename == "m_" + unicodedata.normalize("NFC", second) + ".po"


def test_collision_is_checked_against_earlier_names_only():
    # A repeat of the first spelling is skipped before it could collide.
    assert locale_output_names(["pt-BR", "pt-BR"], suffix="") == (("pt-BR", "pt-BR"),)


def test_too_many_counts_repeats():
    locales = [f"l{i}" for i in range(MAX_LOCALE_OUTPUTS)]
    assert len(locale_output_names(locales, suffix=".po")) == MAX_LOCALE_OUTPUTS
    assert len(locale_output_names(["fr"] * MAX_LOCALE_OUTPUTS, suffix=".po")) == 1
    error = _refusal(locales + ["l0"])
    assert (error.reason, error.locale, error.filename) == ("too_many", None, None)


def test_too_many_comes_before_other_checks():
    locales = [f"l{i}" for i in range(MAX_LOCALE_OUTPUTS)] + ["bad/locale"]
    assert _refusal(locales).reason == "too_many"


@pytest.mark.parametrize(
    ("prefix", "suffix"),
    [pytest.param("p" * 200, "s" * 56, id="sum"), pytest.param("", "s" * 256, id="suffix")],
)
def test_prefix_and_suffix_too_long(prefix, suffix):
    error = _refusal([], prefix=prefix, suffix=suffix)
    assert (error.reason, error.locale, error.filename) == ("too_long", None, prefix + suffix)


def test_length_precheck_counts_code_points_before_other_checks():
    # 252 code points + ".po" passes the pre-check; one more fails it, even when unsafe.
    long_bad = "/" * 253
    error = _refusal([long_bad])
    assert (error.reason, error.locale, error.filename) == ("too_long", long_bad, None)
    assert _refusal(["/" * 252]).reason == "unsafe"


@pytest.mark.parametrize(
    ("locale", "suffix", "ok"),
    [
        pytest.param("a" * 252, ".po", True, id="255-bytes"),
        pytest.param("\u00e9" * 126, ".po", False, id="nfc-fits-utf8-does-not"),
        pytest.param("\u00e9" * 85, ".po", False, id="nfd-longer-than-255"),
        pytest.param("\u00e9" * 84, ".po", True, id="nfd-exactly-255"),
        pytest.param("\U00010400" * 63, ".po", True, id="astral-252-bytes-126-units"),
        pytest.param("\U00010400" * 64, "", False, id="astral-256-bytes"),
    ],
)
def test_size_limits(locale, suffix, ok):
    if ok:
        ((_, name),) = locale_output_names([locale], suffix=suffix)
        assert len(name.encode()) <= 255
    else:
        error = _refusal([locale], suffix=suffix)
        assert (error.reason, error.locale) == ("too_long", locale)
        assert error.filename == locale + suffix


@pytest.mark.parametrize(
    ("prefix", "locale", "suffix", "reason"),
    [
        pytest.param("c", "on", ".po", "reserved", id="reserved-across-prefix"),
        pytest.param("", "nu", "l.po", "reserved", id="reserved-across-suffix"),
        pytest.param("Com", "\u00b9", ".x", "reserved", id="reserved-superscript"),
        pytest.param("aux.", "fr", ".po", "reserved", id="reserved-prefix-stem"),
        pytest.param("../", "fr", ".po", "unsafe", id="parent-directory-prefix"),
        pytest.param("..\\", "fr", ".po", "unsafe", id="backslash-prefix"),
        pytest.param("out/", "fr", ".po", "unsafe", id="directory-prefix"),
        pytest.param("", "fr", ".po\x00", "unsafe", id="nul-suffix"),
        pytest.param("", "fr", ".po:stream", "unsafe", id="colon-suffix"),
        pytest.param("m\u200b", "fr", ".po", "unsafe", id="invisible-prefix"),
        pytest.param("my ", "fr", ".po", "unsafe", id="space-prefix"),
    ],
)
def test_built_name_is_checked(prefix, locale, suffix, reason):
    error = _refusal([locale], prefix=prefix, suffix=suffix)
    assert (error.reason, error.locale, error.filename) == (
        reason,
        locale,
        prefix + locale + suffix,
    )


@pytest.mark.parametrize(
    ("prefix", "suffix"),
    [("con-", ".po"), ("messages.", ".po"), ("", ".con"), ("lpt", ".po")],
)
def test_near_reserved_built_names_pass(prefix, suffix):
    assert locale_output_names(["fr"], prefix=prefix, suffix=suffix) == (
        ("fr", prefix + "fr" + suffix),
    )


def test_unencodable_suffix_is_unsafe():
    error = _refusal(["fr"], suffix="\udc80")
    assert (error.reason, error.locale, error.filename) == ("unsafe", "fr", "fr\udc80")


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((["fr"],), {}, id="missing-suffix"),
        pytest.param((["fr", 1],), {"suffix": ".po"}, id="non-text-locale"),
        pytest.param((["fr"],), {"suffix": b".po"}, id="bytes-suffix"),
        pytest.param((["fr"],), {"prefix": None, "suffix": ".po"}, id="none-prefix"),
        pytest.param(("fr",), {"suffix": ".po"}, id="bare-str-locales"),
        pytest.param(("",), {"suffix": ".po"}, id="empty-str-locales"),
    ],
)
def test_argument_types(args, kwargs):
    with pytest.raises(TypeError):
        locale_output_names(*args, **kwargs)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((1,), {}, id="reason-int"),
        pytest.param(("unsafe",), {"locale": 1}, id="locale-int"),
        pytest.param(("unsafe",), {"filename": b"x"}, id="filename-bytes"),
    ],
)
def test_error_constructor_types(args, kwargs):
    with pytest.raises(TypeError):
        LocaleFilenameError(*args, **kwargs)


def test_error_attributes():
    error = LocaleFilenameError("collision", locale="pt-br", filename="pt-br.po")
    assert (error.reason, error.locale, error.filename) == ("collision", "pt-br", "pt-br.po")
    assert str(error) == "collision"
