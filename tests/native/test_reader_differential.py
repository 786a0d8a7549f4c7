"""The native Reader against lxml on random valid TMX, XLIFF 1.2 and XLIFF 2.0
documents: unit ids, sources and targets agree in every mode, a TMX unit that
carries PO data is complex in every mode, and the fragment of a complex unit
holds the unit as the document has it.

The documents mix what real files carry around their units: namespaces
declared on elements that close before the units, prefixed attributes of other
vocabularies, CDATA, comments, processing instructions, character and entity
references, CR LF line ends, and the encodings UTF-8, UTF-16 and Latin-1.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from lxml import etree

from movra._movra_native import Reader

MODES = ["full", "text", "text_status"]
XLIFF12_NS = "urn:oasis:names:tc:xliff:document:1.2"
XLIFF20_NS = "urn:oasis:names:tc:xliff:document:2.0"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

# Spellings of four languages; the first language is the source.
LANGUAGES = [
    ["en-US", "en_us", "EN-us"],
    ["fr", "FR"],
    ["de-DE", "de_de"],
    ["pt-BR", "PT_br"],
]
ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "utf-16-be", "latin-1"]
DECLARED = {
    "utf-8": "UTF-8",
    "utf-8-sig": "UTF-8",
    "utf-16": "UTF-16",
    "utf-16-be": "UTF-16",
    "latin-1": "ISO-8859-1",
}
IDS = st.sampled_from([None, "", "a", "b", "a#2", "auto_0", "0", "x y"])

XML_CHAR = st.one_of(
    st.sampled_from("\t\n\r\r\n<>&'\" ]-?"),
    st.characters(min_codepoint=0x20, max_codepoint=0xFF),
    st.characters(min_codepoint=0x100, max_codepoint=0xD7FF),
    st.characters(min_codepoint=0xE000, max_codepoint=0xFFFD),
    st.characters(min_codepoint=0x10000, max_codepoint=0x10FFFF),
)
RUN = st.text(alphabet=XML_CHAR, max_size=12)
PIECE = st.one_of(
    st.tuples(st.just("chars"), RUN),
    st.tuples(st.just("cdata"), RUN),
    st.tuples(st.just("comment"), RUN),
    st.tuples(st.just("pi"), RUN),
    st.tuples(
        st.just("charref"), st.sampled_from([0x9, 0xA, 0xD, 0x26, 0x3C, 0xE9, 0x20AC, 0x1F600])
    ),
    st.tuples(st.just("entity"), st.sampled_from(["lt", "gt", "amp", "apos", "quot"])),
)
TEXT = st.lists(PIECE, max_size=5)


@dataclass
class Writer:
    """Serialises text pieces for one encoding."""

    codec: str

    def fits(self, ch: str) -> bool:
        return self.codec != "latin-1" or ord(ch) <= 0xFF

    def raw(self, run: str) -> str:
        return "".join(ch for ch in run if self.fits(ch))

    def chars(self, run: str) -> str:
        out = []
        for ch in run:
            if ch == "&":
                out.append("&amp;")
            elif ch == "<":
                out.append("&lt;")
            elif ch == ">":
                out.append("&gt;")
            elif self.fits(ch):
                out.append(ch)
            else:
                out.append(f"&#x{ord(ch):X};")
        return "".join(out)

    def text(self, pieces: list[tuple[str, object]]) -> str:
        out = []
        for kind, value in pieces:
            if kind == "chars":
                out.append(self.chars(value))
            elif kind == "cdata":
                out.append("<![CDATA[" + self.raw(value).replace("]]>", "]]") + "]]>")
            elif kind == "comment":
                out.append("<!--" + self.raw(value).replace("-", "") + "-->")
            elif kind == "pi":
                out.append("<?pi " + self.raw(value).replace("?", "") + "?>")
            elif kind == "charref":
                out.append(f"&#x{value:X};" if value % 2 else f"&#{value};")
            else:
                out.append(f"&{value};")
        return "".join(out)


def attr(name: str, value: str | None) -> str:
    return "" if value is None else f' {name}="{value}"'


# ---- documents -------------------------------------------------------------------


@st.composite
def tmx_documents(draw: st.DrawFn, w: Writer, nl: str) -> str:
    srclang = draw(st.sampled_from([*LANGUAGES[0], "*all*"]))
    foreign = ' q:srclang="zz"' if draw(st.booleans()) else ""
    closed = draw(
        st.sampled_from(
            [
                "",
                '<prop type="x" xmlns="urn:other">v</prop>',
                '<note xmlns:q="urn:wrong"/>',
                '<ude xmlns="urn:other" name="u"/>',
            ]
        )
    )
    parts = [
        f'<tmx version="1.4" xmlns:q="urn:q"><header{foreign} srclang="{srclang}" '
        f'creationtool="t">{closed}</header>{nl}<body>{nl}'
    ]
    for _ in range(draw(st.integers(0, 4))):
        tuid = draw(IDS)
        extra = draw(st.sampled_from(["", ' q:tuid="zz"', ' usagecount="2"']))
        inner = draw(
            st.sampled_from(
                [
                    "",
                    "<note>n</note>",
                    '<prop type="x-a">p</prop>',
                    '<prop type="x-po-flags">f</prop>',
                ]
            )
        )
        if draw(st.booleans()):
            parts.append('<ext xmlns="urn:other" xmlns:q="urn:wrong"/>')
        chosen = draw(st.lists(st.integers(1, 3), unique=True, max_size=3))
        langs = [0, *chosen]
        order = draw(st.permutations(langs))
        tuvs = []
        for index in order:
            lang = draw(st.sampled_from(LANGUAGES[index]))
            lattr = draw(st.sampled_from(["xml:lang", "lang"]))
            foreign_lang = ' q:lang="zz"' if draw(st.booleans()) else ""
            tuvs.append(
                f'<tuv{foreign_lang} {lattr}="{lang}"><seg>{w.text(draw(TEXT))}</seg></tuv>'
            )
        parts.append(f"<tu{attr('tuid', tuid)}{extra}>{inner}{nl.join(tuvs)}</tu>{nl}")
    parts.append("</body></tmx>")
    return "".join(parts)


@st.composite
def xliff12_documents(draw: st.DrawFn, w: Writer, nl: str) -> str:
    its = (
        ' xmlns:its="http://www.w3.org/2005/11/its" its:version="2.0"'
        if draw(st.booleans())
        else ""
    )
    parts = [f'<xliff{its} version="1.2" xmlns="{XLIFF12_NS}" xmlns:q="urn:q">{nl}']
    for _ in range(draw(st.integers(1, 2))):
        src = draw(st.sampled_from(LANGUAGES[0]))
        tgt = draw(st.sampled_from([None, "", *LANGUAGES[2]]))
        foreign = ' q:target-language="zz"' if draw(st.booleans()) else ""
        header = draw(
            st.sampled_from(
                [
                    "",
                    '<header><tool tool-id="t" xmlns="urn:other"/></header>',
                    '<header><note xmlns:q="urn:wrong">n</note></header>',
                ]
            )
        )
        parts.append(
            f'<file original="f" datatype="plaintext"{foreign} source-language="{src}"'
            f"{attr('target-language', tgt)}>{header}<body>{nl}"
        )
        group = draw(st.sampled_from(["", "open", "closed"]))
        if group == "open":
            parts.append('<group xmlns:g="urn:g">')
        elif group == "closed":
            parts.append('<group xmlns="urn:other"/>')
        for _ in range(draw(st.integers(0, 3))):
            uid = draw(IDS)
            extra = draw(
                st.sampled_from(["", ' q:id="zz"', ' translate="no"', ' xml:space="preserve"'])
            )
            source = f"<source>{w.text(draw(TEXT))}</source>"
            target = "" if draw(st.booleans()) else f"<target>{w.text(draw(TEXT))}</target>"
            note = draw(st.sampled_from(["", "<note>n</note>"]))
            parts.append(
                f"<trans-unit{attr('id', uid)}{extra}>{source}{target}{note}</trans-unit>{nl}"
            )
        if group == "open":
            parts.append("</group>")
        parts.append(f"</body></file>{nl}")
    parts.append("</xliff>")
    return "".join(parts)


@st.composite
def xliff20_documents(draw: st.DrawFn, w: Writer, nl: str) -> str:
    src = draw(st.sampled_from(LANGUAGES[0]))
    tgt = draw(st.sampled_from([None, *LANGUAGES[2]]))
    foreign = ' q:trgLang="zz"' if draw(st.booleans()) else ""
    parts = [
        f'<xliff xmlns="{XLIFF20_NS}" xmlns:q="urn:q" version="2.0"{foreign} srcLang="{src}"'
        f"{attr('trgLang', tgt)}>{nl}"
    ]
    for f in range(draw(st.integers(1, 2))):
        parts.append(f'<file id="f{f}">{nl}')
        if draw(st.booleans()):
            parts.append('<skeleton xmlns="urn:other" href="s"/>')
        for _ in range(draw(st.integers(0, 3))):
            parts.append(f"<unit{attr('id', draw(IDS))}>")
            if draw(st.booleans()):
                parts.append("<notes><note>n</note></notes>")
            for _ in range(draw(st.integers(1, 2))):
                sid = draw(IDS)
                extra = draw(st.sampled_from(["", ' q:id="zz"', ' state="final"']))
                source = f"<source>{w.text(draw(TEXT))}</source>"
                target = "" if draw(st.booleans()) else f"<target>{w.text(draw(TEXT))}</target>"
                parts.append(f"<segment{attr('id', sid)}{extra}>{source}{target}</segment>{nl}")
                if draw(st.booleans()):
                    parts.append("<ignorable><source> </source></ignorable>")
            parts.append(f"</unit>{nl}")
        parts.append(f"</file>{nl}")
    parts.append("</xliff>")
    return "".join(parts)


@st.composite
def documents(draw: st.DrawFn) -> tuple[str, bytes]:
    fmt = draw(st.sampled_from(["tmx", "xliff12", "xliff20"]))
    codec = draw(st.sampled_from(ENCODINGS))
    nl = draw(st.sampled_from(["\n", "\r\n"]))
    w = Writer(codec)
    body = draw(
        {"tmx": tmx_documents, "xliff12": xliff12_documents, "xliff20": xliff20_documents}[fmt](
            w, nl
        )
    )
    declaration = f'<?xml version="1.0" encoding="{DECLARED[codec]}"?>{nl}'
    if codec.startswith("utf-8") and draw(st.booleans()):
        declaration = ""
    data = (declaration + body).encode(codec)
    if codec == "utf-16-be":
        data = b"\xfe\xff" + data
    return fmt, data


# ---- the reference reading, over lxml --------------------------------------------


def normalize(tag: str) -> str:
    parts = tag.replace("_", "-").split("-")
    out = [parts[0].lower()]
    for sub in parts[1:]:
        if len(sub) == 2 and sub.isascii() and sub.isalpha():
            out.append(sub.upper())
        elif len(sub) == 4 and sub.isascii() and sub.isalpha():
            out.append(sub[0].upper() + sub[1:].lower())
        else:
            out.append(sub)
    return "-".join(out)


def same_language(a: str, b: str) -> bool:
    return a.replace("_", "-").lower() == b.replace("_", "-").lower()


class Ids:
    """Unit ids as the reader hands them out: repeats get "#2", "#3", ..."""

    def __init__(self) -> None:
        self.next_suffix: dict[str, int] = {}

    def register(self, base: str) -> str:
        if base not in self.next_suffix:
            self.next_suffix[base] = 2
            return base
        while True:
            n = self.next_suffix[base]
            self.next_suffix[base] = n + 1
            candidate = f"{base}#{n}"
            if candidate not in self.next_suffix:
                self.next_suffix[candidate] = 2
                return candidate


def local(element: etree._Element) -> str:
    return etree.QName(element).localname


def children(element: etree._Element, name: str) -> list[etree._Element]:
    return [c for c in element if isinstance(c.tag, str) and local(c) == name]


def text_of(element: etree._Element) -> str:
    return "".join(element.xpath("text()"))


def parse(data: bytes) -> etree._Element:
    parser = etree.XMLParser(resolve_entities=False, no_network=True, remove_blank_text=False)
    return etree.fromstring(data, parser)


def tmx_reference(root: etree._Element, target_language: str | None) -> list[tuple]:
    (header,) = children(root, "header")
    srclang = header.get("srclang")
    source = normalize(srclang) if srclang and srclang != "*all*" else None
    ids, auto, units = Ids(), 0, []
    for tu in root.iter("{*}tu", "tu"):
        tuid = tu.get("tuid")
        if not tuid:
            tuid = f"auto_{auto}"
            auto += 1
        tuvs = []
        for tuv in children(tu, "tuv"):
            lang = tuv.get(XML_LANG) or tuv.get("lang")
            if source is None:
                source = normalize(lang)
            (seg,) = children(tuv, "seg")
            tuvs.append((normalize(lang), text_of(seg)))
        src = next((t for lang, t in tuvs if same_language(lang, source)), "")
        others = [(lang, t) for lang, t in tuvs if not same_language(lang, source)]
        if target_language is None:
            target, variants = None, others
        else:
            wanted = normalize(target_language)
            target = next((t for lang, t in others if same_language(lang, wanted)), None)
            variants = []
        units.append((tu, ids.register(tuid), src, target, variants))
    return units


def xliff12_reference(root: etree._Element) -> list[tuple]:
    ids, units = Ids(), []
    for index, file in enumerate(children(root, "file")):
        declared = file.get("target-language")
        # A file without a target language has none of another file's.
        language = normalize(declared) if declared else None
        for unit in file.iter("{*}trans-unit"):
            (source,) = children(unit, "source")
            targets = children(unit, "target")
            target, variants = None, []
            if targets:
                text = text_of(targets[0])
                if language is None:
                    target = text
                else:
                    variants = [(language, text)]
            uid = ids.register(unit.get("id") or str(index))
            units.append((unit, uid, text_of(source), target, variants))
    return units


def xliff20_reference(root: etree._Element) -> list[tuple]:
    trg = root.get("trgLang")
    language = normalize(trg) if trg else None
    ids, units = Ids(), []
    for index, file in enumerate(children(root, "file")):
        for unit in children(file, "unit"):
            u = unit.get("id") or ""
            for segment in children(unit, "segment"):
                s = segment.get("id") or ""
                base = f"{u}:{s}" if u and s else u or s or str(index)
                (source,) = children(segment, "source")
                targets = children(segment, "target")
                target, variants = None, []
                if targets:
                    text = text_of(targets[0])
                    if language is None:
                        target = text
                    else:
                        variants = [(language, text)]
                units.append((segment, ids.register(base), text_of(source), target, variants))
    return units


def read_records(path: Path, fmt: str, **kwargs: str | None) -> list[tuple]:
    reader = Reader(str(path), fmt, **kwargs)
    records: list[tuple] = []
    while batch := reader.read_batch(3):
        records.extend(batch)
    reader.close()
    return records


def c14n(element: etree._Element) -> bytes:
    return etree.tostring(element, method="c14n")


@settings(
    max_examples=80,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(document=documents(), target_language=st.sampled_from([None, "fr", "DE_de"]))
def test_reader_agrees_with_lxml(
    tmp_path: Path, document: tuple[str, bytes], target_language: str | None
) -> None:
    fmt, data = document
    path = tmp_path / "doc.xml"
    path.write_bytes(data)
    root = parse(data)
    if fmt == "tmx":
        expected = tmx_reference(root, target_language)
        languages = {"target_language": target_language}
    else:
        expected = xliff12_reference(root) if fmt == "xliff12" else xliff20_reference(root)
        languages = {}
    for mode in MODES:
        records = read_records(path, "tmx" if fmt == "tmx" else "xliff", mode=mode, **languages)
        assert [r[1:5] for r in records] == [e[1:] for e in expected], mode
        for record, (element, *_rest) in zip(records, expected, strict=True):
            if fmt == "tmx" and any(
                p.get("type") == "x-po-flags" for p in children(element, "prop")
            ):
                # PO data is read from the fragment, whatever the mode.
                assert record[0], mode
            if record[0]:
                # The unit as the document has it, with every namespace in scope.
                # Its groups may come around it.
                copy = next(parse(record[7]).iter(element.tag))
                assert c14n(copy) == c14n(element), mode
            else:
                assert record[7] is None
