"""Seeded random TMX and XLIFF documents that mix plain and complex units."""

from __future__ import annotations

import random
from xml.sax.saxutils import escape, quoteattr

_WORDS = (
    "alpha",
    "Beta",
    "gamma",
    "Ünïcode",
    "日本語",
    "a&b",
    "x<y",
    'quote"s',
    "tab\there",
    "€",
    "%s",
    "%1$d",
    "{name}",
    "{0}",
    "{{count}}",
    "%(user)s",
    "😀 𝄞",
    "\u00a0nbsp\u2003",
)
_LANGS = ("de", "de-DE", "de_de", "fr", "FR-ca", "ja")
_STATUSES = ("final", "Draft", " reviewed ", "translated", "bogus", "approved", "")
_PROP_TYPES = (
    "status",
    "x-status",
    "x-Review-Status",
    "x-project",
    "x-system",
    "x-domain",
    "x-context",
    "x-key",
    "note",
    "x-comment",
    "x-previous-id",
    "x-previous-source",
    "x-next-target-text",
    "Last Modified",
    "custom-type",
    "x-po-msgctxt",
    "x-po-flags",
    "x-po-references",
    "x-po-previous",
    "x-po-translator-comment",
    "x-po-extracted-comment",
    None,
)


def _text(rng: random.Random) -> str:
    words = [rng.choice(_WORDS) for _ in range(rng.randint(0, 3))]
    text = " ".join(words)
    if rng.random() < 0.1:
        text = text + "\r\n" + rng.choice(_WORDS)
    return text


def _chars(rng: random.Random) -> str:
    """Character data as written: escaped text, CDATA, references and comments."""
    pieces = []
    for _ in range(rng.randint(0, 3)):
        roll = rng.random()
        if roll < 0.6:
            pieces.append(escape(_text(rng)))
        elif roll < 0.7:
            pieces.append(f"<![CDATA[{rng.choice(_WORDS)} <raw>]]>")
        elif roll < 0.8:
            pieces.append(rng.choice(("&#233;", "&#x1F600;", "&amp;", "&apos;", "&quot;")))
        elif roll < 0.85:
            pieces.append("<!-- a comment -->")
        elif roll < 0.9:
            pieces.append("<?pi some data?>")
        else:
            pieces.append(rng.choice(("   ", "\r\n", "&#13;&#10;", "&#9;")))
    return "".join(pieces)


def _tmx_codes(rng: random.Random, depth: int = 0) -> str:
    """Segment content with inline codes, nested up to two levels."""
    out = [_chars(rng)]
    for _ in range(rng.randint(0, 3)):
        roll = rng.random()
        i = rng.randint(1, 3)
        if roll < 0.25:
            out.append(f'<bpt i="{i}" type="bold">{_code_text(rng)}</bpt>{_chars(rng)}<ept i="{i}">&lt;/b&gt;</ept>')
        elif roll < 0.45:
            attrs = rng.choice(('x="1"', 'type="image"', 'x="2" assoc="p"', "", _ODD_ATTRIBUTE))
            out.append(f"<ph {attrs}>{escape(rng.choice(_WORDS))}</ph>")
        elif roll < 0.55:
            out.append(f'<it pos="{rng.choice(("begin", "End", "middle"))}">code</it>')
        elif roll < 0.6:
            out.append('<ut xml:lang="en">u</ut>')
        elif roll < 0.7:
            out.append("<ph/>")
        elif depth < 2 and roll < 0.85:
            ident = rng.choice(("", f' x="{i}"', f' i="{i}"', ' i=""'))
            out.append(f"<hi{ident} type=\"b\">{_tmx_codes(rng, depth + 1)}</hi>")
        elif depth < 2:
            inner = _tmx_codes(rng, depth + 1) if rng.random() < 0.5 else _chars(rng)
            out.append(f'<bpt i="{i}">{{<sub>{inner}</sub>}}{_chars(rng)}</bpt>')
        out.append(_chars(rng))
    return "".join(out)


# An attribute value with references, a tab, a line end and a non-BMP character.
_ODD_ATTRIBUTE = 'x="a&amp;b&#10;c\td\r\ne &#x1F600;😀" type="&lt;&quot;&apos;"'


def _code_text(rng: random.Random) -> str:
    """The native code inside a paired code: escaped, as CDATA, or with a comment."""
    return rng.choice((
        "&lt;b&gt;",
        "<![CDATA[<b class=\"x\">]]>",
        "&lt;b<!-- c -->&gt;",
        "&lt;b<?pi x?> id='1'&gt;",
        "",
        "  ",
    ))


def _tmx_note(rng: random.Random) -> str:
    return f"<note>{rng.choice(('', '  ', _chars(rng), ' spaced note '))}</note>"


def _tmx_prop(rng: random.Random) -> str:
    prop_type = rng.choice(_PROP_TYPES)
    attr = "" if prop_type is None else f" type={quoteattr(prop_type)}"
    if prop_type and "status" in prop_type.lower():
        value = rng.choice(_STATUSES)
    elif prop_type == "x-po-flags":
        value = rng.choice(("fuzzy", "c-format, fuzzy", "python-format"))
    else:
        value = _chars(rng)
    return f"<prop{attr}>{value}</prop>"


def _tmx_tuv(rng: random.Random, lang: str, complex_unit: bool) -> str:
    attrs = f"xml:lang={quoteattr(lang)}" if rng.random() < 0.9 else f"lang={quoteattr(lang)}"
    inner = []
    if complex_unit and rng.random() < 0.3:
        attrs += rng.choice((' creationid="me"', ' changedate="20200101T000000Z"', ' xml:space="preserve"'))
    if complex_unit and rng.random() < 0.3:
        inner.append(_tmx_prop(rng))
    if complex_unit and rng.random() < 0.3:
        inner.append(_tmx_note(rng))
    content = _tmx_codes(rng) if complex_unit and rng.random() < 0.6 else escape(_text(rng))
    if rng.random() < 0.05:
        inner.append("<seg/>")
    else:
        inner.append(f"<seg>{content}</seg>")
    return f"<tuv {attrs}>{''.join(inner)}</tuv>"


def random_tmx(seed: int, units: int = 60, *, huge_counts: bool = True) -> str:
    """A TMX document; about half of its units are complex. Without ``huge_counts`` no
    usage count is past 64 bits (the native decoder leaves such a unit to the Python
    parse)."""
    rng = random.Random(seed)
    header_target = rng.choice(("", ' tgtlang="de-DE"', ' tgtlang="fr"'))
    header_extra = rng.choice(("", '<prop type="x-po-metadata-json">{}</prop>', "<note>header note</note>"))
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<tmx version="1.4"><header creationtool="gen" creationtoolversion="1" '
        f'srclang={quoteattr(rng.choice(("en", "en-US", "EN")))}{header_target} '
        f'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x">{header_extra}</header><body>',
    ]
    ids = [f"id{n}" for n in range(units)]
    for n in range(units):
        complex_unit = rng.random() < 0.5
        attrs = []
        roll = rng.random()
        if roll < 0.8:
            attrs.append(f'tuid="{ids[n] if rng.random() < 0.9 else rng.choice(ids[: n + 1])}"')
        elif roll < 0.9:
            attrs.append('tuid=""')
        if complex_unit:
            for name, value in (
                ("usagecount", rng.choice(("3", "0", "x", "12345678901234567890" if huge_counts else "7"))),
                ("changedate", "20210101T101010Z"),
                ("creationdate", rng.choice(("20200101T000000Z", ""))),
                ("creationid", rng.choice(("alice", ""))),
                ("changeid", "bob"),
                ("lastusagedate", "20220101T000000Z"),
                ("srclang", rng.choice(("fr", "en", "*all*"))),
            ):
                if rng.random() < 0.2:
                    attrs.append(f"{name}={quoteattr(value)}")
        inner = []
        if complex_unit:
            for _ in range(rng.randint(0, 3)):
                inner.append(_tmx_prop(rng) if rng.random() < 0.6 else _tmx_note(rng))
            if rng.random() < 0.05:
                inner.append('<prop type="x-po-plural-index">1</prop>')
        langs = ["en", *rng.sample(_LANGS, rng.randint(0, 3))]
        if rng.random() < 0.1:
            langs.append(rng.choice(_LANGS))
        rng.shuffle(langs)
        for lang in langs:
            inner.append(_tmx_tuv(rng, lang, complex_unit))
        out.append(f"<tu {' '.join(attrs)}>{''.join(inner)}</tu>")
    out.append("</body></tmx>")
    return "\n".join(out)


def _xliff_codes(rng: random.Random, depth: int = 0) -> str:
    out = [_chars(rng)]
    for n in range(rng.randint(0, 2)):
        roll = rng.random()
        if roll < 0.3:
            out.append(f'<x id="x{n}" ctype="image"/>')
        elif roll < 0.5:
            out.append(f'<bpt id="b{n}" ctype="bold">&lt;b&gt;</bpt>x<ept id="b{n}">&lt;/b&gt;</ept>')
        elif roll < 0.6:
            out.append(f'<ph id="p{n}">{rng.choice(("{0}", "<![CDATA[<br/>]]>", "a<!--c-->b", ""))}</ph>')
        elif roll < 0.65:
            out.append(f'<ph id="s{n}">&lt;a title="<sub>{_chars(rng)}<x id="sx{n}"/></sub>"&gt;</ph>')
        elif roll < 0.7:
            out.append(f'<x id="o{n}" {rng.choice((_ODD_ATTRIBUTE, "xml:lang=\"de\"", "ctype=\"\""))}/>')
        elif depth < 2:
            out.append(f'<g id="g{n}" ctype="bold">{_xliff_codes(rng, depth + 1)}</g>')
        out.append(_chars(rng))
    return "".join(out)


def random_xliff(seed: int, units: int = 50) -> str:
    """An XLIFF 1.2 document with several files, groups, plural groups, notes and states."""
    rng = random.Random(seed)
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">',
    ]
    counter = 0
    for file_index in range(rng.randint(1, 3)):
        target = rng.choice((' target-language="de"', ' target-language="fr-FR"', ""))
        original = rng.choice((f' original="f{file_index}.po"', ""))
        datatype = rng.choice((' datatype="po"', ' datatype="plaintext"', ""))
        out.append(f'<file source-language="en"{target}{original}{datatype}><header>')
        if rng.random() < 0.3:
            out.append("<note>file note</note>")
        out.append("</header><body>")
        while counter < units * (file_index + 1) // 3 + 1:
            counter += 1
            roll = rng.random()
            if roll < 0.1:
                out.append(f'<group id="pl{counter}" restype="x-gettext-plurals">')
                for form in range(2):
                    out.append(
                        f'<trans-unit id="pl{counter}[{form}]"><source>{escape(_text(rng))}</source>'
                        f"<target>{escape(_text(rng))}</target></trans-unit>"
                    )
                out.append("</group>")
                continue
            grouped = roll < 0.2
            if grouped:
                out.append(f'<group id="g{counter}" resname="grp">')
            attrs = rng.choice(
                (f'id="u{counter}"', "", f'id="u{counter}" translate="no"', f'id="u{counter}" resname="r"',
                 f'id="u{counter}" xml:space="preserve"', f'id="u{counter}" approved="yes"')
            )
            complex_unit = rng.random() < 0.5
            source = _xliff_codes(rng) if complex_unit else escape(_text(rng))
            parts = [f"<source>{source}</source>"]
            if rng.random() < 0.8:
                state = rng.choice(("", ' state="translated"', ' state="needs-translation"', ' state="final"',
                                    ' state="needs-review-translation"', ' state="signed-off"',
                                    ' state=""', ' state="Bogus"', ' state="NEW"'))
                target_text = _xliff_codes(rng) if complex_unit else escape(_text(rng))
                parts.append(f"<target{state}>{target_text}</target>")
            if complex_unit and rng.random() < 0.4:
                parts.append(rng.choice((
                    '<note from="po-translator">translator</note>',
                    '<note priority="2" annotates="source"> spaced </note>',
                    "<note>plain</note>",
                )))
            if complex_unit and rng.random() < 0.2:
                parts.append(
                    '<context-group name="po"><context context-type="x-po-msgctxt">ctx</context>'
                    '<context context-type="x-po-flags">fuzzy</context></context-group>'
                )
            if complex_unit and rng.random() < 0.1:
                parts.append('<alt-trans><target xml:lang="de">alt</target></alt-trans>')
            out.append(f"<trans-unit {attrs}>{''.join(parts)}</trans-unit>")
            if grouped:
                out.append("</group>")
        out.append("</body></file>")
    out.append("</xliff>")
    return "\n".join(out)


def random_xliff2(seed: int, units: int = 40) -> str:
    """An XLIFF 2.0 document with notes, several segments and codes."""
    rng = random.Random(seed)
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0" srcLang="en" trgLang="de">',
        '<file id="f1">',
    ]
    for n in range(units):
        out.append(f'<unit id="u{n}">')
        if rng.random() < 0.3:
            out.append('<notes><note category="c" priority="1">unit note</note></notes>')
        for s in range(rng.randint(1, 2)):
            state = rng.choice(("", ' state="final"', ' state="translated"', ' state="initial"'))
            seg_id = rng.choice((f' id="s{s}"', ""))
            source = escape(_text(rng))
            if rng.random() < 0.3:
                source += f'<ph id="ph{s}"/><pc id="pc{s}">{escape(_text(rng))}</pc>'
            if rng.random() < 0.3:
                source += _xliff2_codes(rng)
            out.append(f"<segment{seg_id}{state}><source>{source}</source>")
            if rng.random() < 0.8:
                out.append(f"<target>{escape(_text(rng))}</target>")
            out.append("</segment>")
        out.append("</unit>")
    out.append("</file></xliff>")
    return "\n".join(out)


def _xliff2_codes(rng: random.Random, depth: int = 0) -> str:
    """XLIFF 2 inline content: nested pc, cp, sc/ec, sm/em, mrk, with markup between."""
    out = [_chars(rng)]
    for n in range(rng.randint(1, 3)):
        roll = rng.random()
        if roll < 0.2:
            out.append(f'<cp hex="{rng.choice(("1F600", "9", "41", "D800", "zz", ""))}"/>')
        elif roll < 0.4:
            out.append(f'<sc id="c{depth}{n}" type="fmt" subType="xlf:b"/>{_chars(rng)}<ec startRef="c{depth}{n}"/>')
        elif roll < 0.5:
            out.append(f'<sm id="m{depth}{n}" type="comment"/>{_chars(rng)}<em startRef="m{depth}{n}"/>')
        elif roll < 0.6:
            out.append(f'<ph id="o{depth}{n}" {_ODD_ATTRIBUTE}/>')
        elif depth < 2:
            name = rng.choice(("pc", "mrk"))
            out.append(f'<{name} id="n{depth}{n}">{_xliff2_codes(rng, depth + 1)}</{name}>')
        out.append(_chars(rng))
    return "".join(out)


def random_plural_xliff(seed: int, units: int = 600) -> str:
    """An XLIFF 1.2 file made as from PO: gettext plural forms by "[n]" ids and in plural
    groups, out of order, split over batches, keys used again, empty sources, states the
    status does not write back, notes and context groups, alternatives and codes."""
    rng = random.Random(seed)
    out = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file '
        'source-language="en" target-language="de" datatype="po" original="a.po"><body>',
    ]
    roots = [f"r{n}" for n in range(8)]

    def form(unit_id: str) -> str:
        roll = rng.random()
        source = "" if roll < 0.15 else _xliff_codes(rng) if roll < 0.5 else escape(_text(rng))
        extra = rng.choice(
            ("", "", "<note>n</note>", "<alt-trans><target>alt</target></alt-trans>")
        )
        state = rng.choice(("", ' state="signed-off"', ' state="needs-review-translation"'))
        target = f"<target{state}>{escape(_text(rng))}</target>" if rng.random() < 0.7 else ""
        attrs = f' id="{unit_id}"' if unit_id else ""
        return f"<trans-unit{attrs}><source>{source}</source>{target}{extra}</trans-unit>"

    count = 0
    while count < units:
        roll = rng.random()
        root = rng.choice(roots)
        if roll < 0.3:
            out.append(form(f"{root}[{rng.randint(0, 2)}]"))
            count += 1
        elif roll < 0.4:
            notes = rng.choice(
                (
                    "",
                    "<note>group note</note>",
                    '<context-group name="po-entry" purpose="information"><context '
                    'context-type="x-po-autocomment"> auto </context><context '
                    'context-type="x-po-references">a.c:1</context></context-group>',
                )
            )
            out.append(f'<group id="{root}" restype="x-gettext-plurals">{notes}')
            for index in range(rng.randint(1, 3)):
                out.append(form(rng.choice((f"{root}[{index}]", ""))))
                count += 1
            out.append("</group>")
        else:
            # Plain units between the forms move them over the batch boundaries.
            for _ in range(rng.choice((1, 1, 40, 130))):
                out.append(f'<trans-unit id="u{count}"><source>s {count}</source></trans-unit>')
                count += 1
    out.append("</body></file></xliff>")
    return "\n".join(out)
