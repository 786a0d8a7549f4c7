"""PO files converted natively into TMX and XLIFF that keep every gettext detail."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from lxml import etree

from movra._movra_native import convert_interchange
from tests.native._po import write

DECL = '<?xml version="1.0" encoding="UTF-8"?>'

CATALOGUE = (
    "# header note\n#, fuzzy\n"
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Language: de_AT\\n"\n\n'
    "# translator\n#. extracted\n#. movra-unit-id-v1:6162\n#: src/a:12 src/b\n"
    '#, fuzzy, c-format\n#| msgid "old"\n'
    'msgctxt "menu"\nmsgid "File"\nmsgstr "Datei"\n\n'
    '#~ msgid "gone"\n#~ msgstr "weg"\n\n'
    "#. dev\n"
    'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] ""\n'
)

# The fields in the header's order, a repeated one at its first place with its last value.
METADATA = (
    "{&quot;Language&quot;:&quot;de_AT&quot;,&quot;Content-Type&quot;:"
    "&quot;text/plain; charset=UTF-8&quot;}"
)
OBSOLETE = "#~ msgid &quot;gone&quot;\n#~ msgstr &quot;weg&quot;"


def convert(source: str, target: Path, output: str, mode: str = "gettext", **kw: object) -> object:
    return convert_interchange(source, str(target), "po", output, mode=mode, **kw)


def test_tmx_carriers(tmp_path: Path) -> None:
    target = tmp_path / "out.tmx"
    assert convert(write(tmp_path, CATALOGUE), target, "tmx", target_language="fr") == 3
    assert target.read_text() == (
        DECL + '<tmx version="1.4"><header creationtool="movra" creationtoolversion="0.5.3" '
        'segtype="sentence" o-tmf="movra-gettext" adminlang="und" srclang="und" datatype="text">'
        f'<prop type="x-po-metadata-json">{METADATA}</prop>'
        '<prop type="x-po-header-translator-comments">header note</prop>'
        '<prop type="x-po-header-flags">fuzzy</prop>'
        f'<prop type="x-po-obsolete-entries">{OBSOLETE}</prop></header><body>'
        '<tu tuid="po-0"><prop type="x-movra-unit-id">ab</prop>'
        '<prop type="x-po-msgid">File</prop><prop type="x-po-msgctxt">menu</prop>'
        '<prop type="x-po-flags">fuzzy, c-format</prop>'
        '<prop type="x-po-references">src/a:12, src/b</prop>'
        '<prop type="x-po-translator-comment">translator</prop>'
        '<prop type="x-po-extracted-comment">extracted</prop>'
        '<prop type="x-po-previous">msgid &quot;old&quot;</prop>'
        "<note>translator</note><note>extracted</note>"
        '<tuv xml:lang="und"><seg>File</seg></tuv><tuv xml:lang="fr"><seg>Datei</seg></tuv></tu>'
        '<tu tuid="po-1[0]"><prop type="x-po-msgid">%d file</prop>'
        '<prop type="x-po-msgid-plural">%d files</prop><prop type="x-po-plural-index">0</prop>'
        '<prop type="x-po-entry-index">1</prop><prop type="x-po-extracted-comment">dev</prop>'
        "<note>dev</note>"
        '<tuv xml:lang="und"><seg>%d file</seg></tuv><tuv xml:lang="fr"><seg>%d Datei</seg></tuv>'
        "</tu>"
        '<tu tuid="po-1[1]"><prop type="x-po-msgid">%d file</prop>'
        '<prop type="x-po-msgid-plural">%d files</prop><prop type="x-po-plural-index">1</prop>'
        '<prop type="x-po-entry-index">1</prop><prop type="x-po-extracted-comment">dev</prop>'
        '<tuv xml:lang="und"><seg>%d files</seg></tuv></tu>'
        "</body></tmx>\n"
    )


def test_xliff_carriers(tmp_path: Path) -> None:
    source = write(tmp_path, CATALOGUE)
    target = tmp_path / "out.xlf"
    assert convert(source, target, "xliff", source_language="en") == 3
    assert target.read_text() == (
        DECL + '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
        f'<file original="{Path(source).name}" datatype="po" source-language="en" '
        'target-language="de"><header><prop-group name="movra-gettext-header">'
        f'<prop prop-type="x-po-metadata-json">{METADATA}</prop>'
        '<prop prop-type="x-po-header-translator-comments">header note</prop>'
        '<prop prop-type="x-po-header-flags">fuzzy</prop>'
        f'<prop prop-type="x-po-obsolete-entries">{OBSOLETE}</prop></prop-group></header><body>'
        '<trans-unit id="po-0"><source>File</source>'
        '<target state="needs-translation">Datei</target>'
        '<context-group name="po-entry-po-0" purpose="information">'
        '<context context-type="x-po-msgid">File</context>'
        '<context context-type="x-movra-unit-id">ab</context>'
        '<context context-type="x-po-msgctxt">menu</context>'
        '<context context-type="x-po-flags">fuzzy, c-format</context>'
        '<context context-type="x-po-previous">msgid &quot;old&quot;</context></context-group>'
        '<context-group name="po-reference-po-0-1" purpose="location">'
        '<context context-type="sourcefile">src/a</context>'
        '<context context-type="linenumber">12</context></context-group>'
        '<context-group name="po-reference-po-0-2" purpose="location">'
        '<context context-type="sourcefile">src/b</context></context-group>'
        '<note from="po-translator">translator</note><note from="developer">extracted</note>'
        "</trans-unit>"
        '<group id="po-1" restype="x-gettext-plurals">'
        '<trans-unit id="po-1[0]" approved="yes"><source>%d file</source>'
        '<target state="translated">%d Datei</target>'
        '<context-group name="po-entry-po-1[0]" purpose="information">'
        '<context context-type="x-po-msgid">%d file</context>'
        '<context context-type="x-po-msgid-plural">%d files</context>'
        '<context context-type="x-po-plural-index">0</context>'
        '<context context-type="x-po-entry-index">1</context></context-group>'
        '<note from="developer">dev</note></trans-unit>'
        '<trans-unit id="po-1[1]"><source>%d files</source>'
        '<context-group name="po-entry-po-1[1]" purpose="information">'
        '<context context-type="x-po-msgid">%d file</context>'
        '<context context-type="x-po-msgid-plural">%d files</context>'
        '<context context-type="x-po-plural-index">1</context>'
        '<context context-type="x-po-entry-index">1</context></context-group></trans-unit>'
        "</group></body></file></xliff>\n"
    )


@pytest.mark.parametrize(
    ("mode", "arguments", "source_texts", "target_texts"),
    [
        pytest.param("gettext", {}, ["a", "b", "bs"], ["A", "B0"], id="gettext"),
        pytest.param("source", {"target_language": "fr"}, ["a", "b", "bs"], [], id="source"),
        pytest.param("target_as_source", {}, ["A", "B0", "bs"], [], id="target-as-source"),
        pytest.param(
            "gettext", {"target_language": "fr"}, ["a", "b", "bs"], ["A", "B0"], id="given-target"
        ),
    ],
)
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_texts_by_mode(
    tmp_path: Path, output: str, mode: str, arguments: dict, source_texts: list, target_texts: list
) -> None:
    body = (
        'msgid ""\nmsgstr "Language: de\\n"\n\nmsgid "a"\nmsgstr "A"\n\n'
        'msgid "b"\nmsgid_plural "bs"\nmsgstr[0] "B0"\nmsgstr[1] ""\n'
    )
    target = tmp_path / "out"
    assert convert(write(tmp_path, body), target, output, mode, **arguments) == 3
    root = etree.fromstring(target.read_bytes())
    ns = {"x": "urn:oasis:names:tc:xliff:document:1.2"}
    if output == "tmx":
        units = root.findall("body/tu")
        sources = [tu.findall("tuv")[0].findtext("seg") or "" for tu in units]
        targets = [
            tu.findall("tuv")[1].findtext("seg") for tu in units if len(tu.findall("tuv")) > 1
        ]
        expected_target = arguments.get("target_language", "de")
        assert {
            tuv.get("{http://www.w3.org/XML/1998/namespace}lang")
            for tu in units
            for tuv in tu.findall("tuv")[1:]
        } == ({expected_target} if target_texts else set())
    else:
        units = root.findall(".//x:trans-unit", ns)
        sources = [tu.findtext("x:source", namespaces=ns) for tu in units]
        targets = [
            tu.findtext("x:target", namespaces=ns)
            for tu in units
            if tu.find("x:target", ns) is not None
        ]
        language = root.find("x:file", ns).get("target-language")
        assert language == (arguments.get("target_language", "de") if mode == "gettext" else None)
    assert sources == source_texts
    assert targets == target_texts


def test_count_skips_obsolete_and_empty_msgid_entries_without_context(tmp_path: Path) -> None:
    body = (
        'msgid "one"\nmsgstr ""\n\n'
        'msgid "two"\nmsgid_plural "twos"\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
        '#~ msgid "gone"\n#~ msgstr ""\n\n'
        'msgid ""\nmsgstr "x"\n\n'
        'msgctxt "c"\nmsgid ""\nmsgstr "y"\n'
    )
    target = tmp_path / "out.tmx"
    assert convert(write(tmp_path, body), target, "tmx", mode="auto", target_language="de") == 4
    units = list(etree.fromstring(target.read_bytes()).iter("tu"))
    assert [tu.get("tuid") for tu in units] == ["po-0", "po-1[0]", "po-1[1]", "po-2"]
    assert [s.text for s in units[3].iter("seg")] == [None, "y"]


@pytest.mark.parametrize(
    ("header", "arguments", "message"),
    [
        pytest.param('msgstr "A: x\\x01\\n"', {}, "PO metadata value contains U+0001", id="value"),
        pytest.param('msgstr "a\\001b: x\\n"', {}, "PO metadata key contains U+0001", id="key"),
        pytest.param('msgstr ""', {}, "PO header comment contains U+001B", id="comment", marks=[]),
        pytest.param(
            'msgstr ""',
            {"source_language": "e\x02n"},
            "PO source locale contains U+0002",
            id="source-locale",
        ),
        pytest.param(
            'msgstr "Language: d\\014e\\n"', {}, "PO metadata value contains U+000C", id="language"
        ),
        pytest.param(
            'msgstr ""',
            {"target_language": "d\x0ce"},
            "PO target locale contains U+000C",
            id="target-locale",
        ),
    ],
)
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_header_checks_come_before_the_target(
    tmp_path: Path, output: str, header: str, arguments: dict, message: str
) -> None:
    comment = "#. \x7f\x1b\n" if "comment" in message else ""
    source = write(tmp_path, f'{comment}msgid ""\n{header}\n\nmsgid "a"\n')
    target = tmp_path / "out"
    with pytest.raises(ValueError) as info:
        convert(source, target, output, **arguments)
    assert str(info.value) == message + ", which is not permitted in XML 1.0"
    assert not target.exists()


def test_source_path_outside_xml_refused_for_xliff(tmp_path: Path) -> None:
    """The source path is written as the XLIFF file's original attribute."""
    source = tmp_path / "s\x01.po"
    source.write_text('msgid "a"\nmsgstr ""\n', encoding="utf-8")
    target = tmp_path / "out"
    with pytest.raises(ValueError) as info:
        convert(str(source), target, "xliff")
    assert str(info.value) == (
        "XLIFF original path contains U+0001, which is not permitted in XML 1.0"
    )
    assert not target.exists()
    assert convert(str(source), target, "tmx") == 1


@pytest.mark.parametrize(
    ("entry", "message", "msgid"),
    [
        ('msgid "a\\x08"', "PO msgid contains U+0008", "aU+0008"),
        ('msgid "a"\nmsgid_plural "\\x01"', "PO msgid_plural contains U+0001", "a"),
        ('msgid "a"\nmsgstr "\\b"', "PO msgstr contains U+0008", "a"),
        ('msgctxt "\\x1f"\nmsgid "a"', "PO msgctxt contains U+001F", "a"),
        ('msgid "a"\nmsgid_plural "b"\nmsgstr[3] "\\xFFFE"', "PO msgstr[3] contains U+FFFE", "a"),
        ('#, \x01\nmsgid "a"', "PO flag contains U+0001", "a"),
        ('#: a\x02b\nmsgid "a"', "PO reference path contains U+0002", "a"),
        ('#: a:1 b\nmsgid "a\\v"', "PO msgid contains U+000B", "aU+000B"),
    ],
)
def test_entry_checks(tmp_path: Path, entry: str, message: str, msgid: str) -> None:
    source = write(tmp_path, 'msgid "ok"\nmsgstr ""\n\n' + entry + "\n")
    with pytest.raises(ValueError) as info:
        convert(source, tmp_path / "out.tmx", "tmx")
    named = f' in the PO entry with msgid "{msgid}"'
    assert str(info.value) == message + ", which is not permitted in XML 1.0" + named


def test_marker_carriers(tmp_path: Path) -> None:
    body = (
        "#. movra-unit-id-v1:6G\n#. movra-unit-id-v1:616\n#. movra-unit-id-v1:01\n"
        "#. movra-unit-id-v1:7a\n#. movra-unit-id-v1:79\n"
        'msgid "a"\n'
    )
    target = tmp_path / "out.tmx"
    convert(write(tmp_path, body), target, "tmx")
    tu = etree.fromstring(target.read_bytes()).find("body/tu")
    assert [(p.get("type"), p.text) for p in tu.findall("prop")] == [
        ("x-movra-unit-id", "z"),
        ("x-po-msgid", "a"),
        ("x-po-extracted-comment", "movra-unit-id-v1:6G"),
        ("x-po-extracted-comment", "movra-unit-id-v1:616"),
        ("x-po-extracted-comment", "movra-unit-id-v1:01"),
    ]
    assert [note.text for note in tu.findall("note")] == [
        "movra-unit-id-v1:6G",
        "movra-unit-id-v1:616",
        "movra-unit-id-v1:01",
    ]


def test_header_without_fields_or_comments(tmp_path: Path) -> None:
    for output, prefix in [("tmx", "<header "), ("xliff", "<header></header><body>")]:
        target = tmp_path / f"out.{output}"
        convert(write(tmp_path, 'msgid "a"\n'), target, output, "auto")
        text = target.read_text()
        assert "x-po-metadata-json" not in text and "prop-group" not in text and prefix in text


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_parse_errors_and_missing_sources(tmp_path: Path, output: str) -> None:
    source = write(tmp_path, 'msgid "a"\nmsgstr ""\n\nbogus\n')
    with pytest.raises(ValueError, match=r'messages\.po:4: unsupported PO syntax: "bogus"$'):
        convert(source, tmp_path / "out", output)
    missing = str(tmp_path / "missing.po")
    with pytest.raises(FileNotFoundError) as info:
        convert(missing, tmp_path / "out2", output)
    assert (info.value.errno, info.value.filename) == (2, missing)
    assert not (tmp_path / "out2").exists()


@pytest.mark.parametrize("link", [False, True], ids=["same-path", "hard-link"])
@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_conversion_onto_its_own_source_is_refused(tmp_path: Path, output: str, link: bool) -> None:
    source = write(tmp_path, 'msgid "a"\nmsgstr "b"\n')
    target = tmp_path / "linked.po"
    if link:
        os.link(source, target)
    else:
        target = Path(source)
    with pytest.raises(ValueError, match="^source_path and target_path refer to the same file$"):
        convert(source, target, output)
    assert Path(source).read_text() == 'msgid "a"\nmsgstr "b"\n'


def test_mode_is_checked_before_any_file(tmp_path: Path) -> None:
    with pytest.raises(ValueError) as info:
        convert_interchange(str(tmp_path / "missing.po"), str(tmp_path / "out"), "po", "tmx")
    assert str(info.value) == (
        "PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got \"full\""
    )
