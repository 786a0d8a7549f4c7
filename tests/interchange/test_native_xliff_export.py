"""XLIFF exports of whole units: the native writer against the Python writer.

A document is written by `try_native_base_export` and by `export_xliff` with the same
grouping (by default: by resource for XLIFF read files); a document without a target
locale is split per locale by both. The native writer must take it, and the two files
must be the same bytes and read back as the same units and document metadata.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from movra import parse
from movra.data.structure import (
    BaseStructure,
    Data,
    Meta,
    Plural,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.exporters.xliff import export_xliff
from movra.parsers.interchange import try_native_base_export
from tests.interchange._random_docs import random_tmx, random_xliff, random_xliff2
from tests.public_samples import PUBLIC_SAMPLES

_ROOT = Path(__file__).resolve().parents[1]
_SUFFIXES = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff"}
_READ = {"tmx": parse.tmx, "xliff": parse.xliff}
_METADATA = ("source_locale", "target_locale", "target_locales", "export_origin",
             "export_timestamp", "extensions")  # fmt: skip
_NS = 'xmlns="urn:oasis:names:tc:xliff:document:1.2"'


def _corpus() -> list[Path]:
    files = sorted(p for p in _ROOT.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if PUBLIC_SAMPLES.is_dir():
        files += sorted(p for p in PUBLIC_SAMPLES.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


def _read_back(path: Path) -> tuple[Any, ...]:
    try:
        document = parse.xliff(str(path))
    except Exception as exc:  # the error is part of what is compared
        return (type(exc), str(exc))
    return ("ok", repr(document), *(repr(getattr(document, name)) for name in _METADATA))


def _single_target(document: BaseStructure) -> BaseStructure:
    """The document under one target locale: without one, both writers split it per locale."""
    if document.target_locale is None and document.target_locales:
        document.target_locale = document.target_locales[0]
    return document


_RAW = {"runtime_placeholders": False, "inline_placeholders": False}


def _assert_written_alike(
    tmp_path: Path,
    source: Path,
    fmt: str,
    group: bool | None = None,
    single: bool = False,
    options: dict[str, Any] | None = None,
) -> None:
    def read() -> BaseStructure:
        document = _READ[fmt](str(source), **(options or {}))
        return _single_target(document) if single else document

    try:
        document = read()
    except Exception:
        return  # unreadable inputs are the readers' tests
    # Usage counts past 64 bits are written natively too. Both write the same path, which
    # a document read back from PO names as the file's original.
    native, python = tmp_path / "written.xlf", tmp_path / "python.xlf"
    try:
        export_xliff(read(), native, group_by_resource=group)
        native.rename(python)
    except ValueError as exc:
        with pytest.raises(ValueError):
            try_native_base_export(document, native, "xliff", group_by_resource=group)
        pytest.skip(f"the Python writer refuses the document: {exc}")
    count = try_native_base_export(document, native, "xliff", group_by_resource=group)
    assert count is not None, "declined"
    assert native.read_text(encoding="utf-8") == python.read_text(encoding="utf-8")
    assert _read_back(native) == _read_back(python)


_GROUPINGS = {"default": None, "grouped": True, "one-file": False}

# Catalogues with two, three and six plural forms, written as TMX and XLIFF first.
_PO_CATALOGUES = ("de", "ru", "ar")


@pytest.fixture(scope="module")
def from_po(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("from-po")
    for name in _PO_CATALOGUES:
        po = _ROOT / "po" / "fixtures" / "django-humanize" / name / "django.po"
        document = parse.po(str(po), progress=False)
        document.export.tmx(str(folder / f"{name}.tmx"))
        document.export.xliff(str(folder / f"{name}.xlf"))
    return folder


@pytest.mark.parametrize("suffix", [".tmx", ".xlf"])
@pytest.mark.parametrize("name", _PO_CATALOGUES)
def test_files_from_po_are_written_natively_alike(
    tmp_path: Path, from_po: Path, name: str, suffix: str
) -> None:
    _assert_written_alike(tmp_path, from_po / f"{name}{suffix}", _SUFFIXES[suffix])


@pytest.mark.parametrize("group", _GROUPINGS.values(), ids=_GROUPINGS.keys())
@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_corpus_is_written_natively_as_the_python_writer_writes_it(
    tmp_path: Path, path: Path, group: bool | None
) -> None:
    _assert_written_alike(tmp_path, path, _SUFFIXES[path.suffix.lower()], group)


@pytest.mark.parametrize("path", _corpus(), ids=lambda p: str(p.relative_to(p.parents[2])))
def test_corpus_read_raw_is_written_natively_alike(tmp_path: Path, path: Path) -> None:
    # Codes as read, without the placeholders the default read projects.
    _assert_written_alike(tmp_path, path, _SUFFIXES[path.suffix.lower()], options=_RAW)


@pytest.mark.parametrize("single", [False, True], ids=["as-read", "one-target-locale"])
@pytest.mark.parametrize("group", _GROUPINGS.values(), ids=_GROUPINGS.keys())
@pytest.mark.parametrize("seed", range(30))
@pytest.mark.parametrize(
    ("generate", "fmt"), [(random_tmx, "tmx"), (random_xliff, "xliff"), (random_xliff2, "xliff")]
)
def test_random_documents_are_written_natively_alike(
    tmp_path: Path, seed: int, generate: Any, fmt: str, group: bool | None, single: bool
) -> None:
    source = tmp_path / f"in.{fmt}"
    source.write_text(generate(seed, units=8), encoding="utf-8")
    _assert_written_alike(tmp_path, source, fmt, group, single)


def _xliff(body: str, *, file: str = "", header: str = "") -> str:
    attributes = (
        file or 'original="f" datatype="plaintext" source-language="en" target-language="de"'
    )
    return (
        f'<xliff version="1.2" {_NS}><file {attributes}>{header}<body>{body}</body></file></xliff>'
    )


def _tmx(body: str) -> str:
    return (
        '<tmx version="1.4"><header srclang="en" creationtool="t" tgtlang="de" datatype="x"/>'
        f"<body>{body}</body></tmx>"
    )


def _tu(source: str, target: str) -> str:
    return (
        f'<tu tuid="t"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>'
    )


_CASES = {
    "states-and-approval": _xliff(
        '<trans-unit id="a"><source>A</source><target state="signed-off">B</target></trans-unit>'
        '<trans-unit id="b" approved="yes"><source>A</source><target state="translated">B'
        '</target></trans-unit><trans-unit id="c"><source>A</source><target state="Needs-L10N">'
        'B</target></trans-unit><trans-unit id="d"><source>A</source><target state="x-mine">B'
        "</target></trans-unit>"
    ),
    "unit-attributes-and-duplicate-ids": _xliff(
        '<trans-unit id="a" xml:space="preserve" translate="no" resname="r &amp; s">'
        '<source> A </source></trans-unit><trans-unit id="a"><source>B</source></trans-unit>'
        '<trans-unit id="a"><source>C</source></trans-unit>'
    ),
    "notes": _xliff(
        '<trans-unit id="a"><source>A</source><target>B</target><note from="dev" priority="2">'
        'one\ttab</note><note annotates="target">two</note><note/><note from="x" '
        'annotates="general">three &lt;</note></trans-unit>'
    ),
    "po-contexts": _xliff(
        '<trans-unit id="a"><source>A</source><target>B</target><context-group name="po">'
        '<context context-type="x-po-msgctxt">menu</context><context context-type="x-po-flags">'
        'c-format, fuzzy</context><context context-type="x-po-references">a.c:1</context>'
        '<context context-type="x-po-previous">old</context></context-group></trans-unit>',
        file='original="f" datatype="po" source-language="en" target-language="de"',
    ),
    "alternatives": _xliff(
        '<trans-unit id="a"><source>A</source><target>B</target><alt-trans match-quality="90">'
        '<source>A2</source><target xml:lang="de">B2 <g id="1">x</g></target><!-- kept -->'
        '</alt-trans><alt-trans origin="tm" xmlns:o="urn:other"><target o:q="1">B3</target>'
        "<o:extra/></alt-trans></trans-unit>"
    ),
    "segmented-source": _xliff(
        '<trans-unit id="a"><source>A. <g id="1">B</g></source><seg-source><mrk mtype="seg" '
        'mid="1">A.</mrk> <mrk mtype="seg" mid="2"><g id="1">B</g></mrk></seg-source><target>'
        '<mrk mtype="seg" mid="1">C.</mrk> <mrk mtype="seg" mid="2"><g id="1">D</g></mrk>'
        '</target></trans-unit><trans-unit id="b"><source>E</source><seg-source><mrk '
        'mtype="seg" mid="0">E</mrk></seg-source></trans-unit>'
    ),
    "unit-data-of-other-namespaces": _xliff(
        '<group id="g" xmlns:a="urn:a" a:x="1"><trans-unit id="u" a:y="2" xmlns:b="urn:b" '
        'b:z="3" approved="yes"><source>A</source><target>B</target><a:defs><b:seg id="1"/>'
        '</a:defs></trans-unit></group><trans-unit id="v" xmlns:c="urn:c" c:w="4"><source>C'
        "</source><c:e>t</c:e></trans-unit>"
    ),
    "nested-groups-and-header-notes": _xliff(
        '<group id="g1" restype="x-menu" xml:space="preserve"><note xml:lang="en" from="a">'
        'group note</note><group id="g2" resname="inner"><trans-unit id="a"><source>A</source>'
        '</trans-unit></group><trans-unit id="b"><source>B</source></trans-unit></group>'
        '<trans-unit id="c"><source>C</source></trans-unit><group id="g3"><trans-unit id="d">'
        "<source>D</source></trans-unit></group>",
        header='<header><note xml:lang="en" priority="1">file note</note><note>two</note></header>',
    ),
    "groups-with-attributes-of-other-namespaces": _xliff(
        '<group id="g1" xmlns:a="urn:a" a:x="1"><group id="g2" xmlns:b="urn:b" b:y="2" a:z="3">'
        '<trans-unit id="u1"><source>A</source></trans-unit></group></group>'
        '<group id="g3" xmlns:c="urn:c" c:w="4"><trans-unit id="u2"><source>B</source>'
        "</trans-unit></group>"
    ),
    "several-files": (
        f'<xliff version="1.2" {_NS}>'
        '<file original="one.txt" datatype="html" source-language="en" target-language="de">'
        '<body><trans-unit id="a"><source>A</source><target>B</target></trans-unit></body></file>'
        '<file original="two.txt" datatype="plaintext" source-language="en-GB" '
        'target-language="fr"><header><note>second</note></header><body><trans-unit id="a">'
        "<source>C</source><target>D</target></trans-unit></body></file>"
        '<file original="one.txt" datatype="html" source-language="en" target-language="de">'
        '<body><trans-unit id="a"><source>E</source></trans-unit></body></file></xliff>'
    ),
    "xliff-inline-codes": _xliff(
        '<trans-unit id="a"><source>a <g id="1" ctype="bold">b <x id="2"/> c</g> '
        '<bx id="3" rid="r"/>d<ex id="4" rid="r"/> <ph id="5" ctype="image">&lt;img/&gt;</ph> '
        '<bpt id="6">&lt;b&gt;</bpt>e<ept id="6">&lt;/b&gt;</ept> <it id="7" pos="open">&lt;i&gt;'
        '</it> <mrk mtype="term" comment="c">f</mrk> <g id="8" xml:lang="fr" '
        'xmlns:o="urn:o" o:a="1">g</g></source><target>A <g id="1" ctype="bold">B <x id="2"/>'
        '</g> <ph id="5">&lt;img/&gt;</ph></target></trans-unit>'
    ),
    "crossed-codes": _xliff(
        '<trans-unit id="a"><source><bx id="1"/>a<g id="2">b<ex id="1"/>c</g></source>'
        '<target><ex id="1"/>z<bx id="1"/></target></trans-unit>'
    ),
    "tmx-inline-codes": _tmx(
        _tu(
            'a <bpt i="1" type="bold">&lt;b&gt;</bpt>b<ept i="1">&lt;/b&gt;</ept> '
            '<ph type="image" assoc="p">&lt;img/&gt;</ph> <hi type="ulined">c</hi> '
            '<it pos="begin">&lt;i&gt;</it> <ut>&lt;u/&gt;</ut> {0} %s',
            'A <bpt i="1" type="bold">&lt;b&gt;</bpt>B<ept i="1">&lt;/b&gt;</ept> '
            '<ph type="x-my type">&lt;img/&gt;</ph> {0} %s',
        )
    ),
    "tmx-notes-and-props": _tmx(
        '<tu tuid="t"><note>n1</note><prop type="x-context">ctx</prop><tuv xml:lang="en">'
        '<seg>A</seg></tuv><tuv xml:lang="de"><note>tn</note><seg>B</seg></tuv></tu>'
    ),
    "tmx-per-locale-with-target-notes": (
        '<tmx version="1.4"><header srclang="en" creationtool="t" datatype="x"/><body>'
        '<tu tuid="a"><note>unit</note><tuv xml:lang="en"><seg>A</seg></tuv><tuv xml:lang="de">'
        '<note>de note</note><prop type="x-status">final</prop><seg>A-de</seg></tuv>'
        '<tuv xml:lang="fr"><seg>A-fr</seg></tuv></tu><tu tuid="b"><tuv xml:lang="en">'
        '<seg>B</seg></tuv><tuv xml:lang="fr-CA"><seg>B-fr</seg></tuv></tu>'
        '<tu tuid="c"><tuv xml:lang="en"><seg>C</seg></tuv></tu></body></tmx>'
    ),
    "xliff-per-locale-runs": (
        f'<xliff version="1.2" {_NS}>'
        '<file original="one" datatype="plaintext" source-language="en" target-language="de">'
        '<body><trans-unit id="a"><source>A</source><target>A-de</target></trans-unit></body>'
        '</file><file original="two" datatype="plaintext" source-language="en">'
        '<body><trans-unit id="b"><source>B</source></trans-unit></body></file>'
        '<file original="three" datatype="plaintext" source-language="en" target-language="fr">'
        '<body><trans-unit id="c"><source>C</source><target state="new">C-fr</target>'
        "<note>n</note></trans-unit></body></file></xliff>"
    ),
}


@pytest.mark.parametrize("single", [False, True], ids=["as-read", "one-target-locale"])
@pytest.mark.parametrize("text", _CASES.values(), ids=_CASES.keys())
def test_complex_units_are_written_natively_alike(tmp_path: Path, text: str, single: bool) -> None:
    fmt = "tmx" if text.startswith("<tmx") else "xliff"
    source = tmp_path / f"in.{fmt}"
    source.write_text(text, encoding="utf-8")
    _assert_written_alike(tmp_path, source, fmt, single=single)


def _one_unit_document(unit: Data) -> BaseStructure:
    return BaseStructure(source_locale="en", target_locale="de", data={"u": unit})


_DECLINED = {
    "character-outside-xml": (
        Data(source="bad \x01 text"),
        "^cannot write the translation unit 'u' to '.*p.xlf': "
        "it holds U[+]0001, a character XML 1.0 cannot hold$",
    ),
    "groups-not-a-list": (
        Data(source="a", extensions={"xliff_groups": '{"attributes": {}}'}),
        "must hold a JSON list",
    ),
    "group-attribute-not-text": (
        Data(source="a", extensions={"xliff_groups": '[{"attributes": {"id": ["x"]}}]'}),
        "malformed entry",
    ),
    "header-note-without-text": (
        Data(source="a", extensions={"xliff_header_notes": '[{"attributes": {}}]'}),
        "malformed entry",
    ),
    **{
        f"{key}-not-well-formed": (
            Data(source="a", extensions={key: "<alt-trans><target>t</x:y></alt-trans>"}),
            f"unit extension '{key}' holds a malformed entry",
        )
        for key in ("xliff_alt_trans", "xliff_unit_elements", "xliff_seg_source")
    },
}


@pytest.mark.parametrize(("unit", "message"), _DECLINED.values(), ids=_DECLINED.keys())
def test_units_the_python_writer_refuses_are_declined(
    tmp_path: Path, unit: Data, message: str
) -> None:
    assert try_native_base_export(_one_unit_document(unit), tmp_path / "n.xlf", "xliff") is None
    with pytest.raises(ValueError, match=message):
        export_xliff(_one_unit_document(unit), tmp_path / "p.xlf")


def test_empty_document_is_written_natively_alike(tmp_path: Path) -> None:
    document = BaseStructure(source_locale="en", target_locale="de", data={})
    assert try_native_base_export(document, tmp_path / "n.xlf", "xliff") == 0
    export_xliff(BaseStructure(source_locale="en", target_locale="de", data={}), tmp_path / "p.xlf")
    assert (tmp_path / "n.xlf").read_bytes() == (tmp_path / "p.xlf").read_bytes()


@pytest.mark.parametrize(
    "case", ["nested-groups-and-header-notes", "tmx-per-locale-with-target-notes"]
)
def test_export_proxy_reaches_the_native_writer(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, case: str
) -> None:
    fmt = "tmx" if _CASES[case].startswith("<tmx") else "xliff"
    source = tmp_path / f"in.{fmt}"
    source.write_text(_CASES[case], encoding="utf-8")
    expected = tmp_path / "python.xlf"
    export_xliff(_READ[fmt](str(source)), expected)

    def refuse(*args: object, **kwargs: object) -> None:
        raise AssertionError("the Python writer was used")

    monkeypatch.setattr("movra.exporters.xliff._export_xliff", refuse)
    written = tmp_path / "native.xlf"
    _READ[fmt](str(source)).export.xliff(written)
    assert written.read_bytes() == expected.read_bytes()


_XML_ATTRIBUTES = _xliff(
    '<group id="g" xml:space="preserve"><note xml:lang="de">g</note><trans-unit id="a">'
    '<source>S <g id="1" xml:lang="fr">in</g></source></trans-unit></group>',
    header='<header><note xml:lang="en">h</note></header>',
)


def test_python_writer_keeps_xml_attributes_readable(tmp_path: Path) -> None:
    source, written = tmp_path / "in.xlf", tmp_path / "out.xlf"
    source.write_text(_XML_ATTRIBUTES, encoding="utf-8")
    document = parse.xliff(str(source))
    export_xliff(document, written)
    assert repr(parse.xliff(str(written))) == repr(document)


_HOST_VALUES = {
    "unit-id-not-text": {"unit_id": 1},
    "space-not-text": {"space": 3},
    "groups-not-text": {"xliff_groups": 5},
    "unused-extension-not-text": {"other": 5},
}


@pytest.mark.parametrize("first", [True, False], ids=["first-unit", "later-unit"])
@pytest.mark.parametrize("extensions", _HOST_VALUES.values(), ids=_HOST_VALUES.keys())
def test_values_the_native_side_cannot_read_go_to_the_python_writer(
    tmp_path: Path, extensions: dict[str, Any], first: bool
) -> None:
    # The Python writer reads only what it writes: its error, or its file.
    def document() -> BaseStructure:
        odd = Data(source="odd", extensions=dict(extensions))
        data = (
            {"odd": odd, "plain": Data("plain")} if first else {"plain": Data("plain"), "odd": odd}
        )
        return BaseStructure(source_locale="en", target_locale="de", data=data)

    def outcome(write: Any, path: Path) -> tuple[Any, ...]:
        try:
            write(path)
        except (TypeError, ValueError) as exc:
            return (type(exc), str(exc).replace(str(path), "<out>"))
        return ("ok", path.read_bytes())

    assert try_native_base_export(document(), tmp_path / "n.xlf", "xliff") is None
    native = outcome(document().export.xliff, tmp_path / "proxy.xlf")
    python = outcome(lambda path: export_xliff(document(), path), tmp_path / "python.xlf")
    assert native == python


# The fields, and whether the native writer takes them: a usage count past 64 bits
# rides along as its decimal text.
_PAST_64_BITS = {
    "usage-count": ({"meta": Meta(usage_count=10**30)}, True),
    "max-length": ({"meta": Meta(max_length=-(10**30))}, False),
    "plural-count": ({"plural": Plural("one", count=10**30)}, False),
}


@pytest.mark.parametrize("target_locale", ["de", None], ids=["one-target", "per-locale"])
@pytest.mark.parametrize("fields", _PAST_64_BITS.values(), ids=_PAST_64_BITS.keys())
def test_numbers_past_64_bits_go_to_the_python_writer(
    tmp_path: Path, fields: tuple[dict[str, Any], bool], target_locale: str | None
) -> None:
    fields, native_takes = fields

    def document() -> BaseStructure:
        unit = Data(source="odd", targets={"fr": TargetData("f")}, **fields)
        return BaseStructure(source_locale="en", target_locale=target_locale, data={"u": unit})

    def outcome(write: Any, path: Path) -> tuple[Any, ...]:
        try:
            write(path)
        except (OverflowError, TypeError, ValueError) as exc:
            return (type(exc), str(exc))
        return ("ok", path.read_bytes())

    taken = try_native_base_export(document(), tmp_path / "n.xlf", "xliff") is not None
    assert taken == native_takes
    native = outcome(document().export.xliff, tmp_path / "proxy.xlf")
    python = outcome(lambda path: export_xliff(document(), path), tmp_path / "python.xlf")
    assert native == python


_UNDER_NO_LOCALE = {
    "beside-a-locale": {"": TargetData("lost"), "fr": TargetData("f")},
    "alone": {"": TargetData("lost")},
    "without-text": {"": TargetData(status=TranslationStatus.APPROVED), "fr": TargetData("f")},
}


@pytest.mark.parametrize("streamed", [False, True], ids=["in-memory", "streamed"])
@pytest.mark.parametrize("targets", _UNDER_NO_LOCALE.values(), ids=_UNDER_NO_LOCALE.keys())
def test_translation_under_an_empty_locale_is_refused_not_dropped(
    tmp_path: Path, targets: dict[str, TargetData], streamed: bool
) -> None:
    # Split per locale, it would be in no file: an error instead of a silent loss.
    def units() -> dict[str, Data]:
        return {"a": Data(source="x"), "b": Data(source="y", targets=dict(targets))}

    def document() -> BaseStructure | StreamingStructure:
        if streamed:
            return StreamingStructure("en", None, items=iter(units().items()))
        return BaseStructure(source_locale="en", target_locale=None, data=units())

    for write in (document().export.xliff, lambda path: export_xliff(document(), path)):
        with pytest.raises(ValueError, match="'b' has a translation under an empty locale"):
            write(tmp_path / "out.xlf")
        assert list(tmp_path.iterdir()) == []


def test_runs_of_one_resource_apart_stay_apart_in_a_locale_copy(tmp_path: Path) -> None:
    # The French copy leaves out the middle run: the runs beside it are two files.
    def document() -> BaseStructure:
        fr = {"de": TargetData("a-de"), "fr": TargetData("a-fr")}
        data = {
            "a": Data(source="a", targets=fr),
            "b": Data(source="b", extensions={"resource": "b.txt"}),
            "c": Data(source="c", targets={"fr": TargetData("c-fr")}),
        }
        return BaseStructure(source_locale="en", target_locale=None, data=data)

    native, python = tmp_path / "native.xlf", tmp_path / "python.xlf"
    assert try_native_base_export(document(), native, "xliff", group_by_resource=True) == 4
    export_xliff(document(), python, group_by_resource=True)
    assert native.read_text(encoding="utf-8") == python.read_text(encoding="utf-8")
    assert native.read_text(encoding="utf-8").count("<file ") == 4


def test_group_attribute_in_the_xml_namespace_is_written_readably(tmp_path: Path) -> None:
    # Given by the namespace's URI, it is written by its literal xml: name.
    groups = '[{"attributes": {"id": "g", "{http://www.w3.org/XML/1998/namespace}space": "keep"}}]'
    unit = Data(source="a", extensions={"xliff_groups": groups})
    document = BaseStructure(source_locale="en", target_locale="de", data={"u": unit})
    written = tmp_path / "out.xlf"
    document.export.xliff(written)
    assert '<group id="g" xml:space="keep">' in written.read_text(encoding="utf-8")
    assert parse.xliff(str(written)).data["u"].source == "a"
