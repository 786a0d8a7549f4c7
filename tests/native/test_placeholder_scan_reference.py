"""Detection of brace fields agrees with a direct, byte-by-byte reading of the rules.

The engine matches brackets from precomputed tables and reads names forward with
early exits; this checks it against the plain algorithm on random texts built
from the characters that matter, with small limits so that windows, limit
errors and nesting errors are all reached.
"""

from __future__ import annotations

from hypothesis import given, settings
from hypothesis import strategies as st

from movra import _movra_native as native

NAME_CHARS = set("abc_019\"'-./:[]")


def balanced(text, o, max_bytes, max_nesting, open_="{", close="}"):
    depth, esc, quote = 0, False, None
    for i in range(o, len(text)):
        if i - o > max_bytes:
            raise ValueError(f"placeholder at byte {o} exceeds the {max_bytes}-byte limit")
        c = text[i]
        if esc:
            esc = False
            continue
        if c == "\\":
            esc = True
            continue
        if quote:
            if c == quote:
                quote = None
            continue
        if c in "\"'":
            quote = c
        elif c == open_:
            depth += 1
            if depth > max_nesting:
                raise ValueError(f"placeholder at byte {o} exceeds the nesting limit {max_nesting}")
        elif c == close:
            depth -= 1
            if depth == 0:
                return i
    return None


def top_level(field, seps):
    depth = {"(": 0, "[": 0, "{": 0}
    pairs = {")": "(", "]": "[", "}": "{"}
    esc, quote = False, None
    for i, c in enumerate(field):
        if esc:
            esc = False
            continue
        if c == "\\":
            esc = True
            continue
        if quote:
            if c == quote:
                quote = None
            continue
        if c in "\"'":
            quote = c
        elif c in depth:
            depth[c] += 1
        elif c in pairs:
            depth[pairs[c]] = max(0, depth[pairs[c]] - 1)
        elif c in seps and not any(depth.values()):
            return i
    return len(field)


def reference(text, max_bytes, max_nesting):
    out, p, counter = [], 0, 0
    while p < len(text):
        c = text[p]
        if c == "{" and text[p + 1 : p + 2] == "{":
            p += 2
            continue
        if c == "{" and not (p > 0 and text[p - 1] == "$"):
            m = balanced(text, p, max_bytes, max_nesting)
            if m is not None:
                field = text[p + 1 : m]
                cut = top_level(field, "!:,")
                name = field[:cut].strip()
                if not name or all(ch in NAME_CHARS for ch in name):
                    if m + 1 - p > max_bytes:
                        raise ValueError(
                            f"placeholder at byte {p} exceeds the {max_bytes}-byte limit"
                        )
                    if name:
                        key = name
                    else:
                        key, counter = f"@{counter}", counter + 1
                    out.append((p, m + 1, key))
                    p = m + 1
                    continue
        p += 1
    return out


def engine(text, max_bytes, max_nesting):
    found = native.detect_placeholders(
        text,
        ["python-brace"],
        max_placeholder_bytes=max_bytes,
        max_nesting=max_nesting,
        max_occurrences=1 << 30,
    )
    return [(o[4], o[5], o[3]) for o in found]


def outcome(f, *args):
    try:
        return f(*args)
    except ValueError as err:
        return str(err)


texts = st.text(alphabet="{}\\'\" a:[]!$", max_size=60)


@settings(max_examples=3000, deadline=None)
@given(texts, st.integers(1, 12), st.integers(1, 4))
def test_brace_fields_match_the_direct_reading(text, max_bytes, max_nesting):
    assert outcome(engine, text, max_bytes, max_nesting) == outcome(
        reference, text, max_bytes, max_nesting
    )


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["{", "}", "\\", "'", '"', "a", " ", "{a}", "\\{"]), max_size=400))
def test_long_texts_across_windows(pieces):
    text = "".join(pieces)
    assert outcome(engine, text, 16, 64) == outcome(reference, text, 16, 64)


# Sixteen nested fields: every "{" is scanned up to its partner, so a few of them
# walk more bytes than a linear budget allows and the rest of the text is
# matched from the precomputed tables.
NESTED = "{a" * 16 + "}" * 16
TABLE_PREFIX = NESTED * 40


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["{", "}", "\\", "'", '"', "a", " ", "{a}", "\\{"]), max_size=400))
def test_long_texts_after_many_nested_fields(pieces):
    text = TABLE_PREFIX + "".join(pieces)
    assert outcome(engine, text, 64, 64) == outcome(reference, text, 64, 64)
    assert outcome(engine, text, 64, 16) == outcome(reference, text, 64, 16)


# ---- percent signs under auto-detection ------------------------------------------------

FLAGS = set("#'+-0I$*.Lhjlzt0123456789")
AUTO_CONVERSIONS = set("ACEFGSXacdefgiopsux")
INTEGER_MACROS = {
    f"<PRI{c}{size}>"
    for c in "diouxX"
    for size in ["8", "16", "32", "64"]
    + [f"{w}{n}" for w in ("LEAST", "FAST") for n in (8, 16, 32, 64)]
    + ["MAX", "PTR"]
}


def looks_like_url(word):
    stripped = word.lstrip("\"'(<")
    if "://" in stripped:
        return True
    return bool(stripped) and (stripped.startswith("/") or "?" in stripped or "#" in stripped)


def reference_percent(text):
    """c-printf and qt-arg under auto-detection, for texts without other start characters."""
    out, p = [], 0
    while p < len(text):
        if text[p] != "%":
            p += 1
            continue
        nxt = text[p + 1 : p + 3]
        if nxt[:1] == "%":
            p += 2
            continue
        if len(nxt) == 2 and all(c in "0123456789abcdefABCDEF" for c in nxt):
            word = ""
            for c in reversed(text[:p]):
                if c.isspace() and c not in "\x1c\x1d\x1e\x1f":
                    break
                word = c + word
            if looks_like_url(word):
                p += 1
                continue
        i = p + 1
        while i < len(text) and text[i] in FLAGS:
            i += 1
        if i < len(text) and text[i] in AUTO_CONVERSIONS:
            out.append(("c-printf", text[p : i + 1]))
            p = i + 1
            continue
        close = text.find(">", i)
        if text[i : i + 1] == "<" and text[i : close + 1] in INTEGER_MACROS:
            out.append(("c-printf", text[p : close + 1]))
            p = close + 1
            continue
        i = p + 1 + (text[p + 1 : p + 2] == "L")
        j = i
        while j < len(text) and text[j].isdigit() and text[j].isascii():
            j += 1
        if j > i and text[i : i + 1] != "n":
            out.append(("qt-arg", text[p:j]))
            p = j
            continue
        p += 1
    return out


percent_texts = st.lists(
    st.sampled_from(
        [
            "%41",
            "%4f",
            "%%",
            "%",
            "%L2",
            "<PRId64>",
            "<PRIXLEAST8>",
            "<PRIuMAX",
            "<PRIs32>",
            ">",
            " ",
            "\u00a0",
            "\u200b",
            "/",
            "?",
            "#",
            "://",
            ":",
            "(",
            '"',
            "'",
            "<",
            "a",
            "é",
            "x",
            "s",
            "1",
        ]
    ),
    max_size=30,
).map("".join)


@settings(max_examples=3000, deadline=None)
@given(percent_texts)
def test_percent_signs_match_the_direct_reading(text):
    found = [(o[0], o[8]) for o in native.detect_placeholders(text)]
    assert found == reference_percent(text)
