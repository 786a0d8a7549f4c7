"""Message formatting next to ICU's MessageFormat.

ICU's texts come from PyICU in the peers virtualenv (build/peers-venv, made by the
bootstrap), computed in one subprocess for the whole corpus.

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

import json
import subprocess
import textwrap
from pathlib import Path

import pytest

from movra.messages import MessageFormatError, format_message, parse_message

ROOT = Path(__file__).resolve().parents[2]
PEERS_PYTHON = ROOT / "build" / "peers-venv" / "bin" / "python"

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
    # Of repeated selectors, the first counts.
    "{n, plural, one {first one} =2 {first two} one {second one} =2 {second two}"
    " other {first other} other {second other}}",
    "{g, select, female {first her} female {second her} other {first} other {second}}",
]


# Integers and whole-valued floats: a float of zero fraction takes the category of the
# digits "#" writes, as an integer does.
VALUES: list[int | float] = [*range(1000), *(float(n) for n in range(1000))]

_ICU_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import icu

    request = json.load(sys.stdin)
    texts = {}
    for locale in request["locales"]:
        where = icu.Locale(locale + "@numbers=latn" if locale == "ar" else locale)
        for index, pattern in enumerate(request["patterns"]):
            peer = icu.MessageFormat(pattern, where)
            texts[f"{index} {locale}"] = [
                peer.format(
                    ["n", "g"],
                    [icu.Formattable(n), icu.Formattable(request["genders"][i % 3])],
                ).replace("\\u200e-", "-")
                for i, n in enumerate(request["values"])
            ]
    json.dump(texts, sys.stdout)
    """
)


@pytest.fixture(scope="module")
def icu_texts() -> dict[str, list[str]]:
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is not there (scripts/peers-venv)")
    request = {"locales": LOCALES, "patterns": CORPUS, "genders": GENDERS, "values": VALUES}
    done = subprocess.run(
        [str(PEERS_PYTHON), "-c", _ICU_SCRIPT],
        input=json.dumps(request),
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert done.returncode == 0, f"PyICU in build/peers-venv failed: {done.stderr[-2000:]}"
    return json.loads(done.stdout)


@pytest.mark.parametrize("locale", LOCALES)
@pytest.mark.parametrize("pattern", CORPUS)
def test_agrees_with_icu(icu_texts, pattern, locale):
    expected_texts = icu_texts[f"{CORPUS.index(pattern)} {locale}"]
    differences = []
    for index, (n, expected) in enumerate(zip(VALUES, expected_texts, strict=True)):
        g = GENDERS[index % 3]
        actual = format_message(pattern, {"n": n, "g": g}, locale=locale)
        if actual != expected:
            differences.append((n, g, actual, expected))
    assert not differences, differences[:5]


_ICU_REFUSES = textwrap.dedent(
    """
    import json, sys
    import icu

    refused = []
    for pattern in json.load(sys.stdin):
        try:
            icu.MessageFormat(pattern, icu.Locale("en"))
        except icu.ICUError:
            refused.append(True)
        else:
            refused.append(False)
    json.dump(refused, sys.stdout)
    """
)

# A brace in an argument's name: ICU refuses the pattern, and so does the parser.
BRACE_NAMES = ["{{value, number}", "x {a{b}", "{n, plural, other {{ {v}}}}", "{{value}"]


def test_brace_in_argument_name_is_refused_as_icu_refuses_it():
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is not there (scripts/peers-venv)")
    done = subprocess.run(
        [str(PEERS_PYTHON), "-c", _ICU_REFUSES],
        input=json.dumps(BRACE_NAMES),
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == [True] * len(BRACE_NAMES)
    for pattern in BRACE_NAMES:
        with pytest.raises(
            MessageFormatError, match="^Opening brace in argument name at character"
        ):
            parse_message(pattern)
