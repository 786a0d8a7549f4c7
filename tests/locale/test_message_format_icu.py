"""Message formatting next to ICU's MessageFormat (PyICU), where PyICU is installed.

Known differences, kept out of the corpus or normalised below:
- ICU writes numbers in the locale's own way: digit grouping (1,000 in en, 1 000 in fr and
  ru), native digits (Arabic-Indic digits in ar) and a left-to-right mark before the minus sign
  in ar. Values stay below 1000, ar is formatted with Latin digits ("ar@numbers=latn") and the
  mark is dropped from ICU's text.
- ICU reads an argument named by digits, such as {0}, as a positional argument; here every
  argument is looked up by its name, so the corpus names all arguments by words.
- ICU has no boolean values: true is the number 1 there, "true" and the select key "True" here;
  the corpus has no booleans.
"""

import pytest

from movra.messages import format_message

icu = pytest.importorskip("icu")

LOCALES = ["en", "fr", "ru", "ar", "cy", "ja"]
GENDERS = ["female", "male", "other"]

CORPUS = [
    "{n, plural, zero {Z#} one {O#} two {T#} few {F#} many {M#} other {X#}}",
    "{n, plural, =0 {none} =1 {single} one {one #} other {# items}}",
    "{n, plural, offset:1 =0 {nobody} =1 {only you} zero {you and # (zero)} one {you and # other}"
    " two {you and # (two)} few {you and # (few)} many {you and # (many)} other {you and # others}}",
    "{n, plural, offset:2 =2 {a pair} one {#one} other {#other}}",
    "{n, selectordinal, zero {#z} one {#st} two {#nd} few {#rd} many {#m} other {#th}}",
    "{n, selectordinal, offset:1 =1 {first} one {#st} two {#nd} few {#rd} many {#m} other {#th}}",
    "{g, select, female {{n, plural, one {she has # cat} other {she has # cats}}}"
    " male {{n, plural, one {he has # cat} other {he has # cats}}}"
    " other {{n, plural, =0 {they have none} other {they have # cats}}}}",
    "{g, select, female {her} male {his} other {their}} {n, selectordinal, one {#st} other {#th}}",
    "It''s '{'{n, plural, one {# '#' '{x}'} other {# '}''' it''s}}'}' '#' don't"
    " {n, plural, other {{g, select, other {#}}}}",
]


def icu_locale(locale: str):
    return icu.Locale(locale + "@numbers=latn" if locale == "ar" else locale)


@pytest.mark.parametrize("locale", LOCALES)
@pytest.mark.parametrize("pattern", CORPUS)
def test_agrees_with_icu(pattern, locale):
    peer = icu.MessageFormat(pattern, icu_locale(locale))
    differences = []
    for n in range(1000):
        g = GENDERS[n % 3]
        expected = peer.format(["n", "g"], [icu.Formattable(n), icu.Formattable(g)])
        expected = expected.replace("\u200e-", "-")
        actual = format_message(pattern, {"n": n, "g": g}, locale=locale)
        if actual != expected:
            differences.append((n, g, actual, expected))
    assert not differences, differences[:5]
