"""Files that once lost or joined translations: the record, the materialised
document and the conversion output of each, side by side."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import pytest
from lxml import etree

from movra._movra_native import Reader, convert_interchange, materialize_interchange
from movra.importers import import_tmx, import_xliff
from movra.parsers.tmx.models import TmxParseMode

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"


def xliff(files: str, root: str = f'<xliff version="1.2" xmlns="{XLIFF_NS}">') -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?>{root}{files}</xliff>'


def xfile(units: str, attrs: str = 'source-language="en" target-language="de"') -> str:
    return f'<file original="f" datatype="plaintext" {attrs}><body>{units}</body></file>'


def unit(uid: str, source: str, target: str | None = None, attrs: str = "") -> str:
    tgt = "" if target is None else f"<target>{target}</target>"
    return f'<trans-unit id="{uid}"{attrs}><source>{source}</source>{tgt}</trans-unit>'


def tmx(body: str, header: str = '<header srclang="en" creationtool="t"/>') -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4">{header}<body>{body}</body></tmx>'


def tuv(lang: str, text: str, attr: str = "xml:lang") -> str:
    return f'<tuv {attr}="{lang}"><seg>{text}</seg></tuv>'


@dataclass
class Case:
    fmt: str
    text: str
    # Record fields (complex, unit id, source, target, variants) of every unit.
    records: list[tuple]
    # Unit id -> (source, target, {locale: text}) of the materialised document; None: not handled.
    document: dict[str, tuple] | None
    # (output format, [(source, target, variants)] read back from the output); None: not handled.
    converted: tuple[str, list[tuple]] | None
    languages: dict[str, str] = field(default_factory=dict)


CASES = {
    "foreign-version-attribute-on-xliff-1.2": Case(
        "xliff",
        xliff(
            xfile(unit("1", "Hi", "Hallo")),
            root=f'<xliff xmlns="{XLIFF_NS}" xmlns:its="http://www.w3.org/2005/11/its" '
            'its:version="2.0" version="1.2">',
        ),
        [(False, "1", "Hi", None, [("de", "Hallo")])],
        {"1": ("Hi", "Hallo", {})},
        # The host writers give the file its own original: not handled.
        None,
    ),
    "foreign-lang-attribute-on-tuv": Case(
        "tmx",
        tmx(
            '<tu tuid="a">'
            + tuv("en", "Hi")
            + '<tuv xmlns:q="urn:q" q:lang="zz" xml:lang="fr"><seg>Salut</seg></tuv></tu>'
        ),
        [(False, "a", "Hi", None, [("fr", "Salut")])],
        {"a": ("Hi", None, {"fr": "Salut"})},
        ("tmx", [("Hi", None, [("fr", "Salut")])]),
    ),
    "empty-target-language-is-absent": Case(
        "xliff",
        xliff(xfile(unit("1", "Hi", "Hallo"), 'source-language="en" target-language=""')),
        [(False, "1", "Hi", "Hallo", [])],
        {"1": ("Hi", "Hallo", {})},
        None,
    ),
    "empty-tuv-language-is-absent": Case(
        "tmx",
        tmx('<tu tuid="a">' + tuv("en", "Hi") + tuv("", "Salut") + tuv("fr", "Bonjour") + "</tu>"),
        [(True, "a", "Hi", None, [("fr", "Bonjour")])],
        None,
        # Converted as the streamed read builds the unit, as the Python road writes it.
        ("tmx", [("Hi", None, [("fr", "Bonjour")])]),
    ),
    "two-target-tuvs-of-one-language": Case(
        "tmx",
        tmx(
            '<tu tuid="a">' + tuv("en", "Hi") + tuv("fr", "Salut") + tuv("FR", "Bonjour") + "</tu>"
        ),
        [(True, "a", "Hi", None, [("fr", "Salut"), ("fr", "Bonjour")])],
        None,
        ("tmx", [("Hi", None, [("fr", "Bonjour")])]),
    ),
    "two-requested-target-tuvs": Case(
        "tmx",
        tmx(
            '<tu tuid="a">' + tuv("en", "Hi") + tuv("fr", "Salut") + tuv("fr", "Bonjour") + "</tu>"
        ),
        [(True, "a", "Hi", "Salut", [])],
        None,
        ("tmx", [("Hi", None, [("fr", "Bonjour")])]),
        {"target_language": "fr"},
    ),
    "two-source-tuvs": Case(
        "tmx",
        tmx('<tu tuid="a">' + tuv("en", "Hello") + tuv("EN", "Hi") + tuv("fr", "Salut") + "</tu>"),
        [(True, "a", "Hello", None, [("fr", "Salut")])],
        None,
        ("tmx", [("Hi", None, [("fr", "Salut")])]),
    ),
    "po-data-in-unit-properties": Case(
        "tmx",
        tmx(
            '<tu tuid="a"><prop type="x-po-msgid">Hi</prop><prop type="x-po-flags">fuzzy</prop>'
            + tuv("en", "Hi")
            + tuv("fr", "Salut")
            + "</tu>"
        ),
        [(True, "a", "Hi", None, [("fr", "Salut")])],
        None,
        ("tmx", [("Hi", None, [("fr", "Salut")])]),
    ),
    "two-targets-in-a-trans-unit": Case(
        "xliff",
        xliff(
            xfile(
                '<trans-unit id="1"><source>Hi</source><target>A</target><target>B</target></trans-unit>'
            )
        ),
        [(True, "1", "Hi", None, [("de", "A")])],
        None,
        None,
    ),
    "files-in-two-source-languages": Case(
        "xliff",
        xliff(
            xfile(unit("1", "Hi", "Hallo"))
            + xfile(unit("2", "Salut", "Hallo"), 'source-language="fr" target-language="de"')
        ),
        [
            (False, "1", "Hi", None, [("de", "Hallo")]),
            (False, "2", "Salut", None, [("de", "Hallo")]),
        ],
        None,
        None,
    ),
    "files-in-two-spellings-of-one-source-language": Case(
        "xliff",
        xliff(
            xfile(unit("1", "Hi", "Hallo"), 'source-language="en-us" target-language="de"')
            + xfile(unit("2", "Yo", "Na"), 'source-language="EN_US" target-language="de"')
        ),
        [(False, "1", "Hi", None, [("de", "Hallo")]), (False, "2", "Yo", None, [("de", "Na")])],
        {"1": ("Hi", "Hallo", {}), "2": ("Yo", "Na", {})},
        None,
    ),
}


def streamed_units(path: Path, fmt: str, languages: dict[str, str]) -> dict:
    raw = {"runtime_placeholders": False, "inline_placeholders": False}
    if fmt == "tmx":
        target = languages.get("target_language")
        document = import_tmx(str(path), target_language=target, mode=TmxParseMode.TEXT, **raw)
    else:
        document = import_xliff(str(path), **raw)
    return document.data


def read_records(path: Path, fmt: str, **kwargs: str) -> list[tuple]:
    reader = Reader(str(path), fmt, **kwargs)
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    reader.close()
    return records


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_record_document_and_conversion(tmp_path: Path, case: Case) -> None:
    source = tmp_path / f"in.{case.fmt}"
    source.write_text(case.text, encoding="utf-8")
    for mode in ("full", "text"):
        records = read_records(source, case.fmt, mode=mode, **case.languages)
        assert [r[1:5] for r in records] == [c[1:] for c in case.records], mode
        if mode == "text":
            assert [r[0] for r in records] == [c[0] for c in case.records]
        else:
            # Metadata that the records do not carry makes more units complex in "full".
            assert all(r[0] for r, c in zip(records, case.records, strict=True) if c[0])

    document = materialize_interchange(
        str(source),
        case.fmt,
        None,
        case.languages.get("target_language"),
        mode="text",
    )
    if case.document is None:
        # Taken whole only as the streamed read builds it.
        if document is not None:
            assert repr(document.data) == repr(streamed_units(source, case.fmt, case.languages))
    else:
        got = {
            key: (data.source, data.target, {k: t.text for k, t in data.targets.items()})
            for key, data in document.data.items()
        }
        assert got == case.document

    output_fmt = case.converted[0] if case.converted else case.fmt
    target = tmp_path / f"out.{output_fmt}"
    count = convert_interchange(
        str(source), str(target), case.fmt, output_fmt, mode="text", **case.languages
    )
    if case.converted is None:
        assert count is None
    else:
        back = [r[2:5] for r in read_records(target, output_fmt, mode="text")]
        assert (count, back) == (len(case.converted[1]), case.converted[1])


def test_repeated_languages_stay_whole_in_the_fragment(tmp_path: Path) -> None:
    body = '<tu tuid="a">' + tuv("en", "Hi") + tuv("fr", "Salut") + tuv("fr", "Bonjour") + "</tu>"
    source = tmp_path / "in.tmx"
    source.write_text(tmx(body), encoding="utf-8")
    for languages in ({}, {"target_language": "fr"}):
        (record,) = read_records(source, "tmx", mode="text", **languages)
        fragment = etree.fromstring(record[7])
        assert [seg.text for seg in fragment.iter("seg")] == ["Hi", "Salut", "Bonjour"]


def test_namespace_of_a_closed_header_element_stays_out_of_later_units(tmp_path: Path) -> None:
    # As written by a widespread CAT tool: a default namespace on a header element.
    complex_unit = unit("1", "Hi", "Hallo", ' translate="no"')
    text = xliff(
        '<file original="f" source-language="en" target-language="de"><header>'
        '<tool tool-id="t"><doc-info xmlns="urn:other"/></tool></header>'
        f"<body>{complex_unit}</body></file>"
    )
    source = tmp_path / "in.xlf"
    source.write_text(text, encoding="utf-8")
    (record,) = read_records(source, "xliff")
    # The header's tool goes around the unit with its file, its namespace in it.
    (tool,) = etree.fromstring(record[7]).iter(f"{{{XLIFF_NS}}}tool")
    assert [child.tag for child in tool] == ["{urn:other}doc-info"]
    (element,) = etree.fromstring(record[7]).iter(f"{{{XLIFF_NS}}}trans-unit")
    assert element.nsmap == {None: XLIFF_NS}
    assert [child.tag for child in element] == [f"{{{XLIFF_NS}}}source", f"{{{XLIFF_NS}}}target"]
    document = materialize_interchange(str(source), "xliff")
    assert document is not None
    assert repr(document.data) == repr(streamed_units(source, "xliff", {}))
    assert convert_interchange(str(source), str(tmp_path / "out.xlf"), "xliff", "xliff") is None
