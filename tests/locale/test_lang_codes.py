import unicodedata

import pytest

from movra.data import lang_codes
from movra.data.lang_codes import Language, Locale


def test_module_defines_only_the_two_enumerations():
    public = {name for name in vars(lang_codes) if not name.startswith("_")}
    assert public - {"StrEnum"} == {"Language", "Locale"}


@pytest.mark.parametrize(
    ("enum", "members", "names"),
    [(Language, 192, 199), (Locale, 249, 249)],
)
def test_member_and_name_counts(enum, members, names):
    assert len(list(enum)) == members
    assert len(enum.__members__) == names


@pytest.mark.parametrize(
    ("alias", "member", "value"),
    [
        ("dv", "div", "Divehi"),
        ("us", "en", "English"),
        ("iw", "he", "Hebrew"),
        ("in_", "id", "Indonesian"),
        ("yi", "ji", "Yiddish"),
        ("jw", "jv", "Javanese"),
        ("sl", "ls", "Slovenian"),
    ],
)
def test_language_aliases_resolve_to_the_first_name(alias, member, value):
    assert Language[alias] is Language[member]
    assert Language[alias].name == member
    assert Language(value) is Language[member]


def test_language_aliases_are_exactly_the_repeated_values():
    aliases = [name for name, member in Language.__members__.items() if member.name != name]
    assert aliases == ["dv", "in_", "iw", "jw", "sl", "us", "yi"]
    assert not [name for name, member in Locale.__members__.items() if member.name != name]


@pytest.mark.parametrize(
    ("enum", "name", "value"),
    [
        (Language, "in_", "Indonesian"),
        (Locale, "in_", "India"),
        (Language, "as_", "Assamese"),
        (Locale, "as_", "American Samoa"),
        (Language, "or_", "Oriya"),
        (Language, "om", "(Afan)/Oromoor/Oriya"),
        (Language, "is_", "Icelandic"),
        (Locale, "is_", "Iceland"),
        (Language, "kz", "Kyrgyz"),
        (Language, "ky", "Kirghiz"),
        (Language, "sg", "Sangro"),
        (Language, "mk", "FYRO Macedonian"),
        (Language, "nb", "Norwegian (Bokmal)"),
        (Language, "syr", "Syriac"),
        (Locale, "cn", "China[c]"),
        (Locale, "um", "United States Minor Outlying Islands[g]"),
        (Locale, "ci", "Côte d'Ivoire"),
        (Locale, "tr", "Türkiye"),
        (Locale, "kp", "Korea, Democratic People's Republic of"),
        (Locale, "gb", "United Kingdom of Great Britain and Northern Ireland"),
    ],
)
def test_values(enum, name, value):
    member = enum[name]
    assert member.value == value
    assert str(member) == value
    assert member == value
    assert enum(value) is member


def test_members_compare_as_their_value_not_their_code():
    assert Locale.de == "Germany"
    assert Locale.de != "de"
    assert {Locale.de: 1}["Germany"] == 1
    assert Language.om is not Language.or_


@pytest.mark.parametrize(
    ("enum", "value"),
    [
        (Locale, "China"),
        (Locale, unicodedata.normalize("NFD", "Côte d'Ivoire")),
        (Locale, "Côte d\u2019Ivoire"),
        (Locale, "germany"),
        (Language, "english"),
        (Language, "en"),
    ],
)
def test_lookup_by_unknown_value_fails(enum, value):
    with pytest.raises(ValueError):
        enum(value)


@pytest.mark.parametrize(("enum", "name"), [(Language, "in"), (Language, "xx"), (Locale, "uk")])
def test_lookup_by_unknown_name_fails(enum, name):
    with pytest.raises(KeyError):
        enum[name]


def test_language_codes_are_in_code_order():
    codes = [name.rstrip("_") for name in Language.__members__]
    assert codes == sorted(codes)
    assert codes.index("div") == codes.index("de") + 1
    assert codes[codes.index("ko") + 1] == "kok"
    assert codes[-1] == "zu"


def test_language_values_are_ascii_and_locale_has_six_non_ascii():
    assert all(member.value.isascii() for member in Language)
    assert sorted(m.value for m in Locale if not m.value.isascii()) == [
        "Curaçao",
        "Côte d'Ivoire",
        "Réunion",
        "Saint Barthélemy",
        "Türkiye",
        "Åland Islands",
    ]
    assert all(unicodedata.is_normalized("NFC", m.value) for m in Locale)


def test_locale_is_ordered_by_value_ignoring_case_and_accents():
    def fold(text):
        decomposed = unicodedata.normalize("NFD", text)
        return "".join(c for c in decomposed if not unicodedata.combining(c)).casefold()

    values = [m.value for m in Locale]
    swapped = values.index("United States of America")
    assert values[swapped + 1] == "United States Minor Outlying Islands[g]"
    rest = values[:swapped] + values[swapped + 2 :]
    assert rest == sorted(rest, key=fold)
    assert values[1] == "Åland Islands"


def test_locale_codes_are_two_letters_and_marks_belong_to_values():
    codes = [name.rstrip("_") for name in Locale.__members__]
    assert all(len(code) == 2 and code.isalpha() and code.islower() for code in codes)
    marked = [m.value for m in Locale if m.value.endswith("]")]
    assert len(marked) == 10
    assert all(" [" not in value for value in marked)


def test_tabular_codes_from_the_name_table():
    codes = {name.rstrip("_").lower() for name in Language.__members__}
    assert len(codes) == 199
    assert {"as", "in", "is", "or", "div", "kok", "syr", "us", "sl"} <= codes
