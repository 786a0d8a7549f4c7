"""What TMX and XLIFF files carry besides their texts, kept on every road.

Unit metadata, file structure, states, props, notes and variant data are read by
every entry, written back by both writers (``parse.write`` and ``doc.export``) and
read again unchanged; the output is valid against the XLIFF 1.2 transitional schema
and the TMX 1.4 DTD. The native readers, exports and conversions decline what they
would drop.
"""

from __future__ import annotations

import asyncio
import json
import shutil
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra import parse, stream
from movra._movra_native import convert_interchange, materialize_interchange
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff, export_xliff_targets
from movra.parsers.interchange import try_native_base_export

DATA = Path(__file__).parents[1] / "data"
SCHEMAS = DATA / "interchange-schemas"
XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"
X = f"{{{XLIFF_NS}}}"
S = TranslationStatus

STATES = [
    "final",
    "needs-adaptation",
    "needs-l10n",
    "needs-review-adaptation",
    "needs-review-l10n",
    "needs-review-translation",
    "needs-translation",
    "new",
    "signed-off",
    "translated",
]
STATE_UNITS = "".join(
    f'<trans-unit id="s{i}"><source>S{i}</source><target state="{state}">T{i}</target></trans-unit>'
    for i, state in enumerate(STATES)
)

XLIFF12 = f"""<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="{XLIFF_NS}" xmlns:m="urn:mine">
  <file original="a.txt" datatype="plaintext" source-language="en" target-language="de">
    <header><note from="pm" priority="2">File note</note></header>
    <body>
      <group id="g1" restype="x-menu" m:tag="t"><note annotates="general">Group note</note>
        <group id="g2">
          <trans-unit id="1" translate="no" resname="r1" approved="yes">
            <source>One</source><target state="translated">Eins</target>
            <note from="dev" priority="3" annotates="source">N1</note>
            <note from="po-translator">N2</note>
            <alt-trans origin="tm" match-quality="90"><source>One!</source><target>Eins!</target></alt-trans>
          </trans-unit>
        </group>
        <trans-unit id="2"><source>Two</source><target state="needs-l10n">Zwei</target></trans-unit>
      </group>
      {STATE_UNITS}
      <trans-unit id="x"><source>Custom</source><target state="x-mine">Eigen</target></trans-unit>
    </body>
  </file>
  <file original="b.txt" datatype="html" source-language="fr" target-language="de">
    <body><trans-unit id="4"><source>Quatre</source><target>Vier</target></trans-unit></body>
  </file>
</xliff>
"""

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header creationtool="t" creationtoolversion="1" segtype="sentence" o-tmf="x"
          adminlang="en" srclang="en" datatype="plaintext">
    <note>Header note</note>
    <prop type="x-Client Name">ACME</prop>
  </header>
  <body>
    <tu tuid="1">
      <prop type="x-po-msgctxt">menu</prop>
      <prop type="x-Custom">a</prop>
      <prop type="x-Custom">b</prop>
      <note>Unit note</note>
      <tuv xml:lang="en" creationid="me"><prop type="x-src">p</prop><note>Source note</note><seg>Open</seg></tuv>
      <tuv xml:lang="de" changedate="20200101T000000Z"><note>Target note</note><prop type="x-tgt">q</prop><seg>Öffnen</seg></tuv>
      <tuv xml:lang="fr"><seg>Ouvrir</seg></tuv>
    </tu>
  </body>
</tmx>
"""


def xliff_schema() -> etree.XMLSchema:
    return etree.XMLSchema(etree.parse(str(SCHEMAS / "xliff-core-1.2-transitional.xsd")))


def assert_valid_xliff(path: Path) -> None:
    schema = xliff_schema()
    assert schema.validate(etree.parse(str(path))), schema.error_log


def assert_valid_tmx(path: Path) -> None:
    dtd = etree.DTD(str(SCHEMAS / "tmx14.dtd"))
    assert dtd.validate(etree.parse(str(path))), dtd.error_log


def write(tmp_path: Path, name: str, text: str) -> Path:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def units(document: BaseStructure) -> dict[str, Data]:
    return dict(document.data)


def drain(document: StreamingStructure) -> dict[str, Data]:
    items = dict(document.items)
    close = getattr(document.items, "close", None)
    if close is not None:
        close()
    return items


async def drain_async(path: Path) -> dict[str, Data]:
    bridge = parse.async_.xliff(str(path))
    try:
        return {key: data async for key, data in bridge}
    finally:
        await bridge.aclose()


XLIFF_READS = [
    pytest.param(lambda p: units(parse.xliff(str(p), progress=False)), id="parse"),
    pytest.param(lambda p: drain(stream.xliff(str(p))), id="stream"),
    pytest.param(lambda p: asyncio.run(drain_async(p)), id="async"),
]
XLIFF_WRITES = [
    pytest.param(lambda doc, p: parse.write.xliff(doc, str(p)), id="write"),
    pytest.param(lambda doc, p: doc.export.xliff(str(p)), id="export"),
]


# ---------------------------------------------------------------------------
# XLIFF 1.2 read


def test_xliff_unit_metadata_is_read(tmp_path: Path) -> None:
    path = write(tmp_path, "in.xlf", XLIFF12)
    got = units(parse.xliff(str(path), progress=False))
    one = got["1"]
    assert one.status is S.APPROVED
    assert (one.extensions["translate"], one.extensions["resname"]) == ("no", "r1")
    # Approval with another state: the state is kept, it would not write back.
    assert one.extensions["xliff_state"] == "translated"
    assert one.comments == [
        Comment(
            "N1",
            extensions={
                "po_comment_kind": "extracted",
                "from": "dev",
                "priority": "3",
                "annotates": "source",
            },
        ),
        Comment("N2", extensions={"po_comment_kind": "translator"}),
    ]
    alternative = etree.fromstring(one.extensions["xliff_alt_trans"])
    assert (alternative.tag, alternative.get("match-quality")) == (f"{X}alt-trans", "90")
    groups = json.loads(one.extensions["xliff_groups"])
    assert [g["attributes"]["id"] for g in groups] == ["g1", "g2"]
    assert groups[0]["attributes"]["{urn:mine}tag"] == "t"
    assert groups[0]["notes"] == [{"text": "Group note", "attributes": {"annotates": "general"}}]
    assert json.loads(one.extensions["xliff_header_notes"]) == [
        {"text": "File note", "attributes": {"from": "pm", "priority": "2"}}
    ]
    assert json.loads(got["2"].extensions["xliff_groups"]) == groups[:1]
    assert "xliff_groups" not in got["s0"].extensions
    # The second file: its own resource and source language.
    four = got["4"].extensions
    assert (four["resource"], four["resource_index"], four["resource_source_locale"]) == (
        "b.txt",
        "1",
        "fr",
    )
    assert "xliff_header_notes" not in four


@pytest.mark.parametrize(
    ("state", "status", "kept"),
    [
        ("final", S.APPROVED, False),
        ("signed-off", S.APPROVED, True),
        ("translated", S.TRANSLATED, False),
        ("needs-review-l10n", S.REVIEWED, False),
        ("needs-review-adaptation", S.REVIEWED, True),
        ("needs-review-translation", S.REVIEWED, True),
        ("new", S.NEW, False),
        ("needs-translation", S.DRAFT, False),
        ("needs-adaptation", S.NEW, True),
        ("needs-l10n", S.NEW, True),
    ],
)
def test_states_read_alike_on_every_path(
    tmp_path: Path, state: str, status: TranslationStatus, kept: bool
) -> None:
    body = f'<trans-unit id="a"><source>s</source><target state="{state}">t</target></trans-unit>'
    doc = (
        f'<xliff version="1.2" xmlns="{XLIFF_NS}"><file original="f" source-language="en" '
        f'target-language="de" datatype="plaintext"><body>{body}</body></file></xliff>'
    )
    path = write(tmp_path, "in.xlf", doc)
    data = units(parse.xliff(str(path)))["a"]
    assert data.status is status
    assert ("xliff_state" in data.extensions) is kept
    # The native whole-file reader keeps every state as the streamed read does.
    native = materialize_interchange(str(path), "xliff")
    assert repr(native.data["a"]) == repr(data)
    assert units(parse.xliff(str(path), progress=False)) == units(parse.xliff(str(path)))


def test_xliff2_notes_and_structure(tmp_path: Path) -> None:
    doc = (
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" '
        'trgLang="de"><file id="f1"><notes><note>File note</note></notes>'
        '<group id="g" name="n"><notes><note priority="2">Group note</note></notes>'
        '<unit id="u"><notes><note priority="1" appliesTo="target" category="c">Unit note'
        "</note></notes>"
        '<segment id="a"><source>A</source><target>B</target></segment>'
        '<segment id="b"><source>C</source><target>D</target></segment>'
        "</unit></group></file></xliff>"
    )
    path = write(tmp_path, "in.xlf", doc)
    got = units(parse.xliff(str(path), progress=False))
    first, second = got["u:a"], got["u:b"]
    # Unit notes go with the first segment only.
    assert first.comments == [
        Comment("Unit note", extensions={"priority": "1", "annotates": "target", "category": "c"})
    ]
    assert second.comments == []
    groups = json.loads(first.extensions["xliff_groups"])
    assert groups == [
        {
            "attributes": {"id": "g", "name": "n"},
            "notes": [{"text": "Group note", "attributes": {"priority": "2"}}],
        }
    ]
    assert json.loads(first.extensions["xliff_header_notes"])[0]["text"] == "File note"
    out = tmp_path / "out.xlf"
    parse.write.xliff(parse.xliff(str(path), progress=False), str(out))
    assert_valid_xliff(out)
    tree = etree.parse(str(out))
    assert [n.text for n in tree.iter(f"{X}note")] == ["File note", "Group note", "Unit note"]
    # Only the attributes a 1.2 group allows.
    assert tree.find(f".//{X}group").attrib == {"id": "g"}


def test_xliff2_file_and_group_notes_write_as_12_notes(tmp_path: Path) -> None:
    doc = (
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" '
        'trgLang="de"><file id="f1"><notes><note id="n1" category="c" priority="2">File note'
        '</note></notes><group id="g"><notes><note id="n2" appliesTo="source">Group note</note>'
        '</notes><unit id="u"><segment><source>A</source><target>B</target></segment></unit>'
        "</group></file></xliff>"
    )
    path = write(tmp_path, "in.xlf", doc)
    out = tmp_path / "out.xlf"
    parse.write.xliff(parse.xliff(str(path), progress=False), str(out))
    # XLIFF 1.2 notes have no id or category; appliesTo is their annotates.
    assert_valid_xliff(out)
    notes = [(n.text, dict(n.attrib)) for n in etree.parse(str(out)).iter(f"{X}note")]
    assert notes == [("File note", {"priority": "2"}), ("Group note", {"annotates": "source"})]


# ---------------------------------------------------------------------------
# XLIFF round trips


@pytest.mark.parametrize("read", XLIFF_READS)
@pytest.mark.parametrize("write_", XLIFF_WRITES)
def test_xliff_round_trip_keeps_everything(tmp_path: Path, read: Any, write_: Any) -> None:
    path = write(tmp_path, "in.xlf", XLIFF12)
    first = read(path)
    out = tmp_path / "out.xlf"
    write_(parse.xliff(str(path), progress=False), out)
    assert_valid_xliff(out)
    assert read(out) == first
    tree = etree.parse(str(out))
    files = tree.findall(f"{X}file")
    assert [(f.get("original"), f.get("source-language"), f.get("datatype")) for f in files] == [
        ("a.txt", "en", "plaintext"),
        ("b.txt", "fr", "html"),
    ]
    states = [unit.find(f"{X}target").get("state") for unit in tree.iter(f"{X}trans-unit")]
    assert states[2 : 2 + len(STATES)] == STATES
    group = tree.find(f".//{X}group")
    assert group.attrib == {"id": "g1", "restype": "x-menu", "{urn:mine}tag": "t"}
    assert len(list(tree.iter(f"{X}alt-trans"))) == 1


TWO_LANGUAGES = f"""<xliff version="1.2" xmlns="{XLIFF_NS}">
  <file original="a" source-language="en" target-language="de" datatype="plaintext"><body>
    <trans-unit id="1"><source>One</source><target>Eins</target></trans-unit>
    <trans-unit id="2"><source>Two</source></trans-unit></body></file>
  <file original="b" source-language="en" target-language="fr" datatype="plaintext"><body>
    <trans-unit id="3"><source>Three</source><target>Trois</target></trans-unit></body></file>
</xliff>
"""


def _streamed(document: BaseStructure) -> StreamingStructure:
    return StreamingStructure(
        source_locale=document.source_locale,
        target_locale=document.target_locale,
        items=iter(list(document.data.items())),
        target_locales=document.target_locales,
        extensions=dict(document.extensions),
    )


@pytest.mark.parametrize("read", XLIFF_READS)
@pytest.mark.parametrize(
    "write_",
    [
        *XLIFF_WRITES,
        pytest.param(lambda doc, p: parse.write.xliff(_streamed(doc), str(p)), id="streamed"),
    ],
)
def test_files_in_other_target_languages_are_written_once(
    tmp_path: Path, read: Any, write_: Any
) -> None:
    path = write(tmp_path, "in.xlf", TWO_LANGUAGES)
    out = tmp_path / "out.xlf"
    write_(parse.xliff(str(path), progress=False), out)
    assert_valid_xliff(out)
    files = etree.parse(str(out)).findall(f"{X}file")
    assert [
        (
            f.get("original"),
            f.get("target-language"),
            [u.get("id") for u in f.iter(f"{X}trans-unit")],
        )
        for f in files
    ] == [("a", "de", ["1", "2"]), ("b", "fr", ["3"])]
    assert read(out) == read(path)


@pytest.mark.parametrize(
    "write_",
    [
        pytest.param(lambda doc, p: parse.write.xliff(doc, str(p)), id="write"),
        pytest.param(lambda doc, p: doc.export.xliff(str(p)), id="export"),
        pytest.param(lambda doc, p: asyncio.run(parse.write.async_.xliff(doc, str(p))), id="async"),
    ],
)
def test_streamed_files_keep_their_target_languages(tmp_path: Path, write_: Any) -> None:
    path = write(tmp_path, "in.xlf", TWO_LANGUAGES)
    out = tmp_path / "out.xlf"
    # The stream names the first file's target language before it reads the second file.
    write_(stream.xliff(str(path)), out)
    assert_valid_xliff(out)
    files = etree.parse(str(out)).findall(f"{X}file")
    assert [(f.get("original"), f.get("target-language")) for f in files] == [
        ("a", "de"),
        ("b", "fr"),
    ]
    assert units(parse.xliff(str(out), progress=False)) == units(
        parse.xliff(str(path), progress=False)
    )


def test_grouping_choices(tmp_path: Path) -> None:
    path = write(tmp_path, "in.xlf", XLIFF12)
    document = parse.xliff(str(path), progress=False)
    out = tmp_path / "flat.xlf"
    parse.write.xliff(document, str(out), group_by_resource=False)
    assert [f.get("original") for f in etree.parse(str(out)).iter(f"{X}file")] == ["movra"]
    # A document from elsewhere is not grouped unless asked.
    made = BaseStructure(
        source_locale="en",
        target_locale="de",
        data={"a": Data("A", extensions={"resource": "r"}), "b": Data("B")},
    )
    parse.write.xliff(made, str(out))
    assert [f.get("original") for f in etree.parse(str(out)).iter(f"{X}file")] == ["movra"]
    parse.write.xliff(made, str(out), group_by_resource=True)
    assert [f.get("original") for f in etree.parse(str(out)).iter(f"{X}file")] == ["r", "movra"]


@pytest.mark.parametrize(("grouped", "languages"), [(False, ["en"]), (True, ["fr", "en"])])
def test_file_of_several_resources_is_in_the_document_language(
    tmp_path: Path, grouped: bool, languages: list[str]
) -> None:
    french = {"resource": "b.txt", "resource_index": "1", "resource_source_locale": "fr"}
    document = BaseStructure(
        source_locale="en",
        target_locale="de",
        data={"4": Data("Quatre", extensions=french), "1": Data("One")},
    )
    out = tmp_path / "out.xlf"
    parse.write.xliff(document, str(out), group_by_resource=grouped)
    files = etree.parse(str(out)).findall(f"{X}file")
    assert [f.get("source-language") for f in files] == languages


def test_native_paths_decline_what_they_would_drop(tmp_path: Path) -> None:
    path = write(tmp_path, "in.xlf", XLIFF12)
    assert materialize_interchange(str(path), "xliff") is None
    assert convert_interchange(str(path), str(tmp_path / "c.xlf"), "xliff", "xliff") is None
    assert convert_interchange(str(path), str(tmp_path / "c.tmx"), "xliff", "tmx") is None
    document = parse.xliff(str(path), progress=False)
    for name, unit in document.data.items():
        one = BaseStructure(source_locale="en", target_locale="de", data={name: unit})
        for output in ("xliff", "tmx"):
            count = try_native_base_export(
                one, tmp_path / f"n.{output}", output, group_by_resource=False
            )
            # The native TMX and XLIFF writers write each unit as the Python writers do.
            if output == "tmx":
                assert count == 1, name
                export_tmx(one, tmp_path / "p.tmx")
                assert (tmp_path / "n.tmx").read_bytes() == (tmp_path / "p.tmx").read_bytes()
            if output == "xliff":
                assert count == 1, name
                export_xliff(one, tmp_path / "p.xlf", group_by_resource=False)
                assert (tmp_path / "n.xliff").read_bytes() == (tmp_path / "p.xlf").read_bytes()


def test_public_file_keeps_its_alternatives_and_files(tmp_path: Path) -> None:
    source = tmp_path / "test1_es.xlf"
    shutil.copy(DATA / "okapi" / "test1_es.xlf", source)
    original = etree.parse(str(source))
    out = tmp_path / "out.xlf"
    parse.write.xliff(parse.xliff(str(source), progress=False), str(out))
    written = etree.parse(str(out))
    for tag in ("alt-trans", "trans-unit"):
        assert len(list(written.iter(f"{X}{tag}"))) == len(list(original.iter(f"{X}{tag}")))
    assert [f.get("original") for f in written.iter(f"{X}file")] == [
        f.get("original") for f in original.iter(f"{X}file")
    ]


# ---------------------------------------------------------------------------
# TMX


TMX_READS = [
    pytest.param(lambda p: units(parse.tmx(str(p), progress=False)), id="parse"),
    pytest.param(lambda p: drain(stream.tmx(str(p))), id="stream"),
    pytest.param(lambda p: units(parse.tmx_parallel(str(p), progress=False)), id="parallel"),
]
TMX_WRITES = [
    pytest.param(lambda doc, p: parse.write.tmx(doc, str(p)), id="write"),
    pytest.param(lambda doc, p: doc.export.tmx(str(p)), id="export"),
]


@pytest.mark.parametrize("read", TMX_READS)
def test_tmx_metadata_is_read(tmp_path: Path, read: Any) -> None:
    unit = read(write(tmp_path, "in.tmx", TMX))["1"]
    assert json.loads(unit.extensions["tmx_props"]) == [
        ["x-po-msgctxt", "menu"],
        ["x-Custom", "a"],
        ["x-Custom", "b"],
    ]
    assert (unit.extensions["property.x_custom"], unit.extensions["po_msgctxt"]) == ("b", "menu")
    assert unit.comments == [
        Comment("Unit note"),
        Comment("Source note", extensions={"annotates": "source"}),
    ]
    assert json.loads(unit.extensions["tmx_source_tuv"]) == {
        "attributes": {"creationid": "me"},
        "props": [["x-src", "p"]],
    }
    german = unit.targets["de"]
    assert german.comments == [Comment("Target note")]
    assert json.loads(german.extensions["tmx_tuv"]) == {
        "attributes": {"changedate": "20200101T000000Z"},
        "props": [["x-tgt", "q"]],
    }
    assert unit.targets["fr"].extensions == {}


@pytest.mark.parametrize("write_", TMX_WRITES)
def test_tmx_round_trip_keeps_everything(tmp_path: Path, write_: Any) -> None:
    path = write(tmp_path, "in.tmx", TMX)
    document = parse.tmx(str(path), progress=False)
    out = tmp_path / "out.tmx"
    write_(document, out)
    assert_valid_tmx(out)
    again = parse.tmx(str(out), progress=False)
    assert units(again) == units(document)
    for key in ("tmx_header_props", "tmx_header_notes", "property.x_client_name"):
        assert again.extensions[key] == document.extensions[key]
    tree = etree.parse(str(out))
    header = tree.find("header")
    assert [(p.get("type"), p.text) for p in header.iter("prop")] == [("x-Client Name", "ACME")]
    assert [n.text for n in header.iter("note")] == ["Header note"]
    (tu,) = tree.iter("tu")
    assert [(p.get("type"), p.text) for p in tu.findall("prop")] == [
        ("x-po-msgctxt", "menu"),
        ("x-Custom", "a"),
        ("x-Custom", "b"),
    ]


@pytest.mark.parametrize(
    "header",
    [
        pytest.param('<note>N</note><prop type="note">P</prop>', id="prop-after-note"),
        pytest.param('<prop type="note">P</prop><note>N</note>', id="prop-before-note"),
    ],
)
def test_tmx_header_prop_named_note_beside_notes(tmp_path: Path, header: str) -> None:
    text = TMX.replace("<note>Header note</note>", header)
    document = parse.tmx(str(write(tmp_path, "in.tmx", text)), progress=False)
    out = tmp_path / "out.tmx"
    parse.write.tmx(document, str(out))
    assert_valid_tmx(out)
    written = etree.parse(str(out)).find("header")
    assert [(p.get("type"), p.text) for p in written.iter("prop")] == [
        ("note", "P"),
        ("x-Client Name", "ACME"),
    ]
    assert [n.text for n in written.iter("note")] == ["N"]


@pytest.mark.parametrize("read", TMX_READS)
@pytest.mark.parametrize("write_", TMX_WRITES)
def test_source_in_another_language_reads_back_as_the_source(
    tmp_path: Path, read: Any, write_: Any
) -> None:
    path = write(tmp_path, "in.xlf", XLIFF12)
    out = tmp_path / "out.tmx"
    write_(parse.xliff(str(path), progress=False), out)
    assert_valid_tmx(out)
    (tu,) = [tu for tu in etree.parse(str(out)).iter("tu") if tu.get("tuid") == "4"]
    assert tu.get("srclang") == "fr"
    four = read(out)["4"]
    assert (four.source, {k: t.text for k, t in four.targets.items()}) == ("Quatre", {"de": "Vier"})
    assert four.extensions["resource_source_locale"] == "fr"
    assert parse.tmx(str(out), progress=False).target_locales == ("de",)


def test_tmx_props_follow_edits(tmp_path: Path) -> None:
    document = parse.tmx(str(write(tmp_path, "in.tmx", TMX)), progress=False)
    unit = document.data["1"]
    unit.extensions["property.x_custom"] = "edited"
    del unit.extensions["property.x_po_msgctxt"]
    unit.extensions["property.added"] = "new"
    out = tmp_path / "out.tmx"
    parse.write.tmx(document, str(out))
    (tu,) = etree.parse(str(out)).iter("tu")
    # The last prop of a key carries its value; removed keys go; new keys follow.
    assert [(p.get("type"), p.text) for p in tu.findall("prop")] == [
        ("x-Custom", "a"),
        ("x-Custom", "edited"),
        ("added", "new"),
    ]


def test_tmx_to_xliff_writes_tuv_notes(tmp_path: Path) -> None:
    document = parse.tmx(str(write(tmp_path, "in.tmx", TMX)), target_language="de", progress=False)
    out = tmp_path / "out.xlf"
    parse.write.xliff(document, str(out))
    assert_valid_xliff(out)
    notes = [(n.get("annotates"), n.text) for n in etree.parse(str(out)).iter(f"{X}note")]
    assert notes == [(None, "Unit note"), ("source", "Source note"), ("target", "Target note")]
    # Without a requested language, the chosen translation's notes.
    document = parse.tmx(str(write(tmp_path, "in.tmx", TMX)), progress=False)
    export_xliff_targets({"de": _only(document, "de")}, str(out))
    notes = [(n.get("annotates"), n.text) for n in etree.parse(str(out)).iter(f"{X}note")]
    assert ("target", "Target note") in notes


@pytest.mark.parametrize(
    "write_",
    [
        pytest.param(
            lambda p, out: parse.write.xliff(parse.tmx(str(p), progress=False), out), id="write"
        ),
        pytest.param(
            lambda p, out: parse.tmx(str(p), progress=False).export.xliff(out), id="export"
        ),
        pytest.param(lambda p, out: parse.write.xliff(stream.tmx(str(p)), out), id="stream"),
    ],
)
def test_tmx_to_xliff_per_locale_keeps_unit_and_tuv_notes(tmp_path: Path, write_: Any) -> None:
    path = write(tmp_path, "in.tmx", TMX)
    document = parse.tmx(str(path), progress=False)
    before = units(document)
    out = tmp_path / "out.xlf"
    write_(path, str(out))
    assert_valid_xliff(out)
    files = etree.parse(str(out)).findall(f"{X}file")
    notes = {
        f.get("target-language"): [(n.get("annotates"), n.text) for n in f.iter(f"{X}note")]
        for f in files
    }
    # One file per locale: the unit's and the source's notes in each, the target's where it has one.
    assert notes == {
        "de": [(None, "Unit note"), ("source", "Source note"), ("target", "Target note")],
        "fr": [(None, "Unit note"), ("source", "Source note")],
    }
    assert units(document) == before


def test_tmx_to_po_per_locale_keeps_unit_and_tuv_notes(tmp_path: Path) -> None:
    out = tmp_path / "po"
    parse.write.po(parse.tmx(str(write(tmp_path, "in.tmx", TMX)), progress=False), str(out))
    comments = {
        path.name: [line[3:] for line in path.read_text().splitlines() if line.startswith("#. ")]
        for path in out.iterdir()
    }
    assert {name: lines[:-1] for name, lines in comments.items()} == {
        "de.po": ["Unit note", "Source note", "Target note"],
        "fr.po": ["Unit note", "Source note"],
    }


def _only(document: BaseStructure, locale: str) -> BaseStructure:
    data = {
        key: Data(
            unit.source,
            targets={locale: unit.targets[locale]},
            comments=unit.comments,
            extensions=unit.extensions,
        )
        for key, unit in document.data.items()
    }
    return BaseStructure(source_locale=document.source_locale, target_locale=locale, data=data)


def test_tmx_native_paths_keep_or_decline_what_they_would_drop(tmp_path: Path) -> None:
    path = write(tmp_path, "in.tmx", TMX)
    whole = materialize_interchange(str(path), "tmx")
    assert whole is not None
    assert repr(units(parse.tmx(str(path), progress=False))) == repr(units(parse.tmx(str(path))))
    assert convert_interchange(str(path), str(tmp_path / "c.tmx"), "tmx", "tmx") is None
    document = parse.tmx(str(path), progress=False)
    document.data["1"].comments.clear()
    # The native export keeps the header props and notes and the tuv data.
    assert try_native_base_export(document, tmp_path / "n.tmx", "tmx") == 1
    export_tmx(document, tmp_path / "p.tmx")
    assert (tmp_path / "n.tmx").read_bytes() == (tmp_path / "p.tmx").read_bytes()


# ---------------------------------------------------------------------------
# Documents without locales


def catalogue(**unit: Any) -> BaseStructure:
    """A document as a PO catalogue read with the defaults gives it: no locales."""
    return BaseStructure(source_locale="", target_locale=None, data={"a": Data("Hello", **unit)})


TMX_WRITES_OF_DOCUMENTS = [
    pytest.param(lambda doc, p: parse.write.tmx(doc, str(p)), id="write"),
    pytest.param(lambda doc, p: doc.export.tmx(str(p)), id="export"),
    pytest.param(lambda doc, p: asyncio.run(parse.write.async_.tmx(doc, str(p))), id="async"),
]


@pytest.mark.parametrize("write_", TMX_WRITES_OF_DOCUMENTS)
def test_document_without_locales(tmp_path: Path, write_: Any) -> None:
    out = tmp_path / "out.tmx"
    targets = {"de": TargetData("Hallo"), "fr": TargetData("Salut")}
    write_(catalogue(targets=targets), out)
    assert_valid_tmx(out)
    tree = etree.parse(str(out))
    assert tree.find("header").get("srclang") == "und"
    lang = "{http://www.w3.org/XML/1998/namespace}lang"
    assert [(t.get(lang), t.findtext("seg")) for t in tree.iter("tuv")] == [
        ("und", "Hello"),
        ("de", "Hallo"),
        ("fr", "Salut"),
    ]
    back = parse.tmx(str(out), progress=False)
    unit = back.data["a"]
    assert (unit.source, {k: t.text for k, t in unit.targets.items()}) == (
        "Hello",
        {"de": "Hallo", "fr": "Salut"},
    )


@pytest.mark.parametrize("write_", TMX_WRITES_OF_DOCUMENTS)
def test_legacy_target_without_a_locale_is_refused(tmp_path: Path, write_: Any) -> None:
    out = tmp_path / "out.tmx"
    with pytest.raises(
        ValueError,
        match=(
            "^cannot write the translation unit 'a' to '.*out.tmx': "
            "document has translations but no target language; give a target locale$"
        ),
    ):
        write_(catalogue(target="Hallo"), out)
    assert not out.exists()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("files", "source"),
    [
        pytest.param(
            '<file original="e" source-language="fr"><body/></file>'
            '<file original="u" source-language="en" target-language="de"><body>'
            '<trans-unit id="a"><source>A</source><target>B</target></trans-unit></body></file>',
            "en",
            id="empty-first-file",
        ),
        pytest.param('<file original="e" source-language="fr"><body/></file>', "fr", id="no-unit"),
    ],
)
def test_source_locale_from_the_first_file_holding_a_unit(
    tmp_path: Path, files: str, source: str
) -> None:
    path = write(tmp_path, "in.xlf", f'<xliff version="1.2" xmlns="{XLIFF_NS}">{files}</xliff>')
    for document in (parse.xliff(str(path), progress=False), stream.xliff(str(path))):
        assert document.source_locale == source
        for _key, unit in document.items if isinstance(document, StreamingStructure) else ():
            assert "resource_source_locale" not in unit.extensions
