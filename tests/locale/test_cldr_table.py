import hashlib
import importlib.util
import re
from collections import Counter
from pathlib import Path

import pytest

from movra._data import cldr_plural_rules as table
from movra._data.cldr_plural_rules import CARDINAL_RULES, CLDR_VERSION, ORDINAL_RULES

ROOT = Path(__file__).resolve().parents[2]
CLDR_DIR = Path(__file__).with_name("cldr")
CATEGORY_ORDER = ["zero", "one", "two", "few", "many"]

CARDINAL_KEYS = (
    "af ak am an ar ars as asa ast az bal be bem bez bg bho blo bm bn bo br brx bs ca ce ceb cgg "
    "chr ckb cs csw cv cy da de doi dsb dv dz ee el en eo es et eu fa ff fi fil fo fr fur fy ga "
    "gd gl gsw gu guw gv ha haw he hi hnj hr hsb hu hy ia id ie ig ii in io is it iu iw ja jbo "
    "jgo ji jmc jv jw ka kab kaj kcg kde kea kk kkj kl km kn ko kok kok-latn ks ksb ksh ku kw ky "
    "lag lb lg lij lkt lld ln lo lt lv mas mg mgo mk ml mn mo mr ms mt my nah naq nb nd ne nl nn "
    "nnh no nqo nr nso ny nyn om or os osa pa pap pcm pl prg ps pt pt-pt rm ro rof root ru rwk sah "
    "saq sat sc scn sd sdh se seh ses sg sgs sh shi si sk sl sma smi smj smn sms sn so sq sr ss "
    "ssy st su sv sw syr ta te teo th ti tig tk tl tn to tpi tr ts tzm ug uk ur uz ve vec vi vo "
    "vun wa wae wo xh xog yi yo yue zh zu"
).split()
CARDINAL_EMPTY = (
    "bm bo dz hnj id ig ii in ja jbo jv jw kde kea km ko lkt lo ms my nqo osa root sah ses sg su "
    "th to tpi vi wo yo yue zh"
).split()
ORDINAL_KEYS = (
    "af am an ar as ast az bal be bg blo bn bs ca ce cs cv cy da de dsb el en es et eu fa fi fil "
    "fr fy ga gd gl gsw gu he hi hr hsb hu hy ia id ie in is it iw ja ka kk km kn ko kok kok-latn "
    "kw ky lij lld lo lt lv mk ml mn mo mr ms my nb ne nl no or pa pl prg ps pt ro root ru sc scn "
    "sd sh si sk sl sq sr sv sw ta te th tk tl tpi tr uk ur uz vec vi yue zh zu"
).split()
ORDINAL_EMPTY = (
    "af am an ar ast bg bs ce cs cv da de dsb el es et eu fa fi fy gl gsw he hr hsb ia id ie in "
    "is iw ja km kn ko ky lt lv ml mn my nb nl no pa pl prg ps pt root ru sd sh si sk sl sr sw ta "
    "te th tpi tr ur uz yue zh zu"
).split()
FR_MANY = "e = 0 and i != 0 and i % 1000000 = 0 and v = 0 or e != 0..5"


def test_module_constants():
    assert table.__all__ == [
        "CLDR_VERSION",
        "CARDINAL_SOURCE_SHA256",
        "ORDINAL_SOURCE_SHA256",
        "CARDINAL_RULES",
        "ORDINAL_RULES",
    ]
    assert CLDR_VERSION == "48.2"
    for digest in (table.CARDINAL_SOURCE_SHA256, table.ORDINAL_SOURCE_SHA256):
        assert re.fullmatch(r"[0-9a-f]{64}", digest)
    assert (
        table.CARDINAL_SOURCE_SHA256
        == hashlib.sha256((CLDR_DIR / "plurals.json").read_bytes()).hexdigest()
    )
    assert (
        table.ORDINAL_SOURCE_SHA256
        == hashlib.sha256((CLDR_DIR / "ordinals.json").read_bytes()).hexdigest()
    )


@pytest.mark.parametrize(
    ("rules", "keys", "empty", "pairs", "per_category"),
    [
        (CARDINAL_RULES, CARDINAL_KEYS, CARDINAL_EMPTY, 278, [10, 192, 24, 27, 25]),
        (ORDINAL_RULES, ORDINAL_KEYS, ORDINAL_EMPTY, 82, [2, 32, 13, 17, 18]),
    ],
    ids=["cardinal", "ordinal"],
)
def test_table_shape(rules, keys, empty, pairs, per_category):
    assert list(rules) == keys
    assert [key for key, value in rules.items() if not value] == empty
    counts = Counter(category for value in rules.values() for category, _ in value)
    assert sum(counts.values()) == pairs
    assert [counts[c] for c in CATEGORY_ORDER] == per_category


@pytest.mark.parametrize("rules", [CARDINAL_RULES, ORDINAL_RULES], ids=["cardinal", "ordinal"])
def test_entries_are_well_formed(rules):
    assert list(rules) == sorted(rules)
    for key, value in rules.items():
        assert key and key == key.lower() and "_" not in key
        assert isinstance(value, tuple)
        categories = [category for category, _ in value]
        assert categories == [c for c in CATEGORY_ORDER if c in categories], key
        for _, condition in value:
            assert "@" not in condition and condition == condition.strip(), key
            assert "  " not in condition and ", " not in condition, key
    multi = sorted(key for key in rules if "-" in key)
    assert multi in (["kok-latn", "pt-pt"], ["kok-latn"])


def test_tables_are_read_only():
    with pytest.raises(TypeError):
        CARDINAL_RULES["xx"] = ()  # type: ignore[index]


@pytest.mark.parametrize(
    ("rules", "key", "expected"),
    [
        (CARDINAL_RULES, "af", (("one", "n = 1"),)),
        (
            CARDINAL_RULES,
            "ar",
            (
                ("zero", "n = 0"),
                ("one", "n = 1"),
                ("two", "n = 2"),
                ("few", "n % 100 = 3..10"),
                ("many", "n % 100 = 11..99"),
            ),
        ),
        (CARDINAL_RULES, "fr", (("one", "i = 0,1"), ("many", FR_MANY))),
        (CARDINAL_RULES, "pt", (("one", "i = 0..1"), ("many", FR_MANY))),
        (CARDINAL_RULES, "pt-pt", (("one", "i = 1 and v = 0"), ("many", FR_MANY))),
        (CARDINAL_RULES, "kok-latn", (("one", "i = 0 or n = 1"),)),
        (
            CARDINAL_RULES,
            "lv",
            (
                ("zero", "n % 10 = 0 or n % 100 = 11..19 or v = 2 and f % 100 = 11..19"),
                (
                    "one",
                    "n % 10 = 1 and n % 100 != 11 or v = 2 and f % 10 = 1 and f % 100 != 11 "
                    "or v != 2 and f % 10 = 1",
                ),
            ),
        ),
        (CARDINAL_RULES, "en", (("one", "i = 1 and v = 0"),)),
        (CARDINAL_RULES, "zh", ()),
        (CARDINAL_RULES, "root", ()),
        (CARDINAL_RULES, "bm", ()),
        (
            ORDINAL_RULES,
            "en",
            (
                ("one", "n % 10 = 1 and n % 100 != 11"),
                ("two", "n % 10 = 2 and n % 100 != 12"),
                ("few", "n % 10 = 3 and n % 100 != 13"),
            ),
        ),
        (
            ORDINAL_RULES,
            "cy",
            (
                ("zero", "n = 0,7,8,9"),
                ("one", "n = 1"),
                ("two", "n = 2"),
                ("few", "n = 3,4"),
                ("many", "n = 5,6"),
            ),
        ),
        (ORDINAL_RULES, "it", (("many", "n = 11,8,80,800"),)),
        (ORDINAL_RULES, "be", (("few", "n % 10 = 2,3 and n % 100 != 12,13"),)),
        (ORDINAL_RULES, "kk", (("many", "n % 10 = 6 or n % 10 = 9 or n % 10 = 0 and n != 0"),)),
        (ORDINAL_RULES, "de", ()),
        (ORDINAL_RULES, "ar", ()),
        (ORDINAL_RULES, "root", ()),
    ],
)
def test_telling_rows(rules, key, expected):
    assert rules[key] == expected


@pytest.mark.parametrize(
    ("rules", "first", "second"),
    [
        (CARDINAL_RULES, "ar", "ars"),
        (CARDINAL_RULES, "he", "iw"),
        (CARDINAL_RULES, "ro", "mo"),
        (CARDINAL_RULES, "sr", "sh"),
        (CARDINAL_RULES, "id", "in"),
        (CARDINAL_RULES, "yi", "ji"),
        (ORDINAL_RULES, "ro", "mo"),
        (ORDINAL_RULES, "kok", "kok-latn"),
        (ORDINAL_RULES, "he", "iw"),
    ],
)
def test_rule_groups_share_their_rules(rules, first, second):
    assert rules[first] == rules[second]


def test_only_normalised_keys_are_present():
    assert "pt_PT" not in CARDINAL_RULES
    assert "pt-PT" not in CARDINAL_RULES
    assert "und" not in CARDINAL_RULES and "und" not in ORDINAL_RULES
    assert "ji" not in ORDINAL_RULES and "jw" not in ORDINAL_RULES
    assert CARDINAL_RULES["pt"][0] != CARDINAL_RULES["pt-pt"][0]


def test_distinct_condition_texts():
    texts = {c for rules in (CARDINAL_RULES, ORDINAL_RULES) for v in rules.values() for _, c in v}
    assert len(texts) == 95


def _load_generator():
    spec = importlib.util.spec_from_file_location(
        "gen_cldr_plural_rules", ROOT / "tools" / "gen_cldr_plural_rules.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_table_matches_the_generator_output():
    generator = _load_generator()
    generated = generator.render(CLDR_DIR, "48.2")
    committed = (ROOT / "src" / "movra" / "_data" / "cldr_plural_rules.py").read_text("utf-8")
    assert generated == committed


@pytest.mark.parametrize(
    ("raw", "message"),
    [
        ({"xx": {"pluralRule-count-lots": "n = 1"}}, "unexpected plural category"),
        ({"xx": {"count-one": "n = 1"}}, "unexpected rule name"),
        ({"xx": {"pluralRule-count-one": " @integer 1"}}, "empty condition"),
        ({"x_y": {}, "x-Y": {}}, "duplicate locale key"),
        ({"x y": {}}, "unexpected CLDR locale"),
    ],
)
def test_generator_refuses_unexpected_input(raw, message):
    generator = _load_generator()
    with pytest.raises(ValueError, match=message):
        generator.build_table(raw)


def test_generator_orders_categories_and_adds_deprecated_codes():
    generator = _load_generator()
    built = generator.build_table(
        {
            "he": {
                "pluralRule-count-other": " @integer 3",
                "pluralRule-count-two": "i = 2 and v = 0 @integer 2",
                "pluralRule-count-one": "i = 1 and v = 0 or i = 0 and v != 0 @integer 1",
            },
            "und": {"pluralRule-count-other": " @integer 0~15"},
        }
    )
    assert list(built) == ["he", "iw", "root"]
    assert built["he"] == (
        ("one", "i = 1 and v = 0 or i = 0 and v != 0"),
        ("two", "i = 2 and v = 0"),
    )
    assert built["iw"] == built["he"]
    assert built["root"] == ()
