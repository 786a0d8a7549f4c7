"""TMX output: exact bytes of the header, units and inline content; errors."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.exporters import tmx
from movra.exporters.tmx import export_tmx, export_tmx_from_json
from tests.export._interchange import DECLARATION, leftovers, parse, streamed, tree

HEADER_DEFAULTS = (
    'creationtool="movra" creationtoolversion="0.1" segtype="sentence" o-tmf="movra" '
    'adminlang="en" srclang="en" datatype="text"'
)


def document(data: dict[str, Data] | None = None, **fields: Any) -> BaseStructure:
    fields.setdefault("source_locale", "en")
    fields.setdefault("target_locale", None)
    return BaseStructure(data=data or {}, **fields)


def written(tmp_path: Path, doc: Any, **options: Any) -> str:
    path = tmp_path / "out.tmx"
    export_tmx(doc, path, **options)
    return path.read_text(encoding="utf-8")


def tmx_file(header: str, body: str = "") -> str:
    return f'{DECLARATION}<tmx version="1.4">\n  {header}\n  <body>{body}\n  </body>\n</tmx>\n'


def body_of(text: str) -> str:
    return text[text.index("<body>") + len("<body>") : text.index("\n  </body>")]


def tu(*lines: str) -> str:
    """One ``tu`` as the writer lays it out: its start tag, children, end tag."""
    return "".join(f"\n    {line}" for line in lines)


def tuv(locale: str, seg: str) -> tuple[str, str, str]:
    return (f'  <tuv xml:lang="{locale}">', f"    <seg>{seg}</seg>", "  </tuv>")


# ---------------------------------------------------------------------------
# Header


@pytest.mark.parametrize(
    ("fields", "header"),
    [
        pytest.param({}, f"<header {HEADER_DEFAULTS}/>", id="defaults"),
        pytest.param(
            {"source_locale": ""},
            '<header creationtool="movra" creationtoolversion="0.1" segtype="sentence" '
            'o-tmf="movra" adminlang="und" srclang="und" datatype="text"/>',
            id="empty-source-locale",
        ),
        pytest.param(
            {
                "extensions": {
                    "data_type": "html",
                    "admin_locale": "fr",
                    "tool_name": "",
                    "tool_version": "9",
                    "segmentation": "paragraph",
                    "translation_memory_format": "x",
                    "input_format": "tmx",
                },
                "export_timestamp": "2024-01-02 03:04",
            },
            '<header creationtool="" creationtoolversion="9" segtype="paragraph" o-tmf="x" '
            'adminlang="fr" srclang="en" datatype="html" creationdate="2024-01-02 03:04"/>',
            id="extensions-and-timestamp",
        ),
        pytest.param(
            {"extensions": {"property.z": "1", "input_format": "tmx", "property.": "e"}},
            f"<header {HEADER_DEFAULTS}>\n"
            '    <prop type="z">1</prop>\n'
            '    <prop type="">e</prop>\n'
            "  </header>",
            id="properties-in-extension-order",
        ),
        pytest.param(
            {"target_locale": "de", "target_locales": ("de", "fr")},
            f"<header {HEADER_DEFAULTS}/>",
            id="target-locales-not-in-header",
        ),
    ],
)
def test_header_and_empty_body(tmp_path: Path, fields: dict[str, Any], header: str):
    assert written(tmp_path, document(**fields)) == tmx_file(header)


def test_header_extensions_must_be_text(tmp_path: Path):
    with pytest.raises(TypeError, match="document extensions must map str to str"):
        written(tmp_path, document(extensions={"note": 3}))
    assert not (tmp_path / "out.tmx").exists()
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------------------
# Translation units


def origin(**fields: Any) -> Comment:
    return Comment(context=fields.pop("text", "n"), origin=Origin(**fields))


UNITS = [
    pytest.param(
        "k",
        Data(source="Hello"),
        {},
        tu('<tu tuid="k">', *tuv("en", "Hello"), "</tu>"),
        id="bare",
    ),
    pytest.param(
        "",
        Data(source=""),
        {},
        tu('<tu tuid="">', *tuv("en", ""), "</tu>"),
        id="empty-key-and-text",
    ),
    pytest.param(
        "k",
        Data(source="s", extensions={"unit_id": "U1"}),
        {},
        tu('<tu tuid="U1">', *tuv("en", "s"), "</tu>"),
        id="unit-id-extension",
    ),
    pytest.param(
        "k",
        Data(source="s", extensions={"unit_id": ""}),
        {},
        tu("<tu>", *tuv("en", "s"), "</tu>"),
        id="empty-unit-id-extension",
    ),
    pytest.param(
        "k",
        Data(
            source="s",
            meta=Meta(
                created="c1",
                updated="u1",
                usage_count=0,
                extensions={"change_id": "ch"},
            ),
        ),
        {},
        tu(
            '<tu tuid="k" creationdate="c1" changedate="u1" changeid="ch" usagecount="0">',
            *tuv("en", "s"),
            "</tu>",
        ),
        id="meta-attributes",
    ),
    pytest.param(
        "k",
        Data(source="s", meta=Meta(created="", updated="", extensions={"change_id": ""})),
        {},
        tu('<tu tuid="k">', *tuv("en", "s"), "</tu>"),
        id="empty-meta-values",
    ),
    pytest.param(
        "k",
        Data(
            source="s",
            comments=[
                origin(creator_id="A", text=""),
                origin(project="P", system="S"),
                origin(creator_id="B", project="Q", text="second"),
            ],
        ),
        {},
        tu(
            '<tu tuid="k" creationid="A">',
            '  <prop type="x-project">P</prop>',
            '  <prop type="x-system">S</prop>',
            "  <note>n</note>",
            "  <note>second</note>",
            *tuv("en", "s"),
            "</tu>",
        ),
        id="comment-origins-and-notes",
    ),
    pytest.param(
        "k",
        Data(
            source="s",
            status=TranslationStatus.APPROVED,
            previous_context=AdjacentContext(unit_id="p", source="ps", target=""),
            next_context=AdjacentContext(),
            extensions={
                "property.domain": "legal",
                "property.x": "",
                "input_format": "tmx",
                "property.x-status": "again",
            },
        ),
        {},
        tu(
            '<tu tuid="k">',
            '  <prop type="x-status">approved</prop>',
            '  <prop type="x-previous-id">p</prop>',
            '  <prop type="x-previous-source-text">ps</prop>',
            '  <prop type="domain">legal</prop>',
            '  <prop type="x-status">again</prop>',
            *tuv("en", "s"),
            "</tu>",
        ),
        id="properties-in-order",
    ),
    pytest.param(
        "k",
        Data(source="s", target=""),
        {"target_locale": "de"},
        tu('<tu tuid="k">', *tuv("en", "s"), *tuv("de", ""), "</tu>"),
        id="empty-single-target",
    ),
    pytest.param(
        "k",
        Data(
            source="s",
            target="T",
            targets={
                "fr": TargetData(text=None),
                "it": TargetData(text=""),
                "de": TargetData(text="D", status=TranslationStatus.NEW),
            },
        ),
        {"target_locale": "de"},
        # One de translation: the entry stands, the single target beside it goes.
        tu(
            '<tu tuid="k">',
            *tuv("en", "s"),
            *tuv("it", ""),
            *tuv("de", "D"),
            "</tu>",
        ),
        id="single-target-over-its-locale-entry",
    ),
]


@pytest.mark.parametrize(("key", "unit", "fields", "expected"), UNITS)
def test_translation_units(
    tmp_path: Path, key: str, unit: Data, fields: dict[str, Any], expected: str
):
    assert body_of(written(tmp_path, document({key: unit}, **fields))) == expected


def test_units_in_item_order_keys_not_merged(tmp_path: Path):
    items = [("b", Data(source="1")), ("a", Data(source="2")), ("b", Data(source="3"))]
    text = written(tmp_path, streamed(iter(items), target_locale=None))
    expected = "".join(tu(f'<tu tuid="{k}">', *tuv("en", d.source), "</tu>") for k, d in items)
    assert body_of(text) == expected


def test_element_twin_builds_the_streamed_unit(tmp_path: Path):
    doc = document({"k": UNITS[6].values[1], "t": UNITS[9].values[1]}, target_locale="de")
    written(tmp_path, doc)
    streamed_units = parse(tmp_path / "out.tmx").findall("body/tu")
    built = [tmx._build_tu(key, data, doc) for key, data in doc.data.items()]
    reparsed = [etree.fromstring(etree.tostring(element)) for element in built]
    assert [tree(e) for e in streamed_units] == [tree(e) for e in reparsed]


# ---------------------------------------------------------------------------
# Inline content


def tie(ref: str, kind: TieType, **fields: Any) -> TieData:
    return TieData(id=fields.pop("id", ref), type=kind, **fields)


def seg(text: str, parts: list[Any], codes: list[TieData]) -> str:
    tag_map = {code.id: code for code in codes}
    return etree.tostring(tmx._build_seg(text, parts, tag_map), encoding="unicode")


BOLD = [
    tie("1", TieType.B_OPEN, pair_id="p", order=1),
    tie("2", TieType.B_CLOSE, pair_id="p", order=2),
]


@pytest.mark.parametrize(
    ("text", "parts", "codes", "expected"),
    [
        pytest.param("plain", [], BOLD, "<seg>plain</seg>", id="no-parts"),
        pytest.param("", [], [], "<seg></seg>", id="empty"),
        pytest.param(
            "x",
            [TextPart("y"), CodePart("1")],
            BOLD,
            "<seg>x</seg>",
            id="parts-not-reproducing-text",
        ),
        pytest.param(
            "a b",
            [TextPart("a"), CodePart("1"), TextPart(" b"), CodePart("2"), TextPart("")],
            BOLD,
            '<seg>a<bpt i="1" x="1" type="bold"/> b<ept i="1"/></seg>',
            id="generated-pair-named-by-its-opening-id",
        ),
        pytest.param(
            "ab",
            [CodePart("1"), TextPart("a"), CodePart("2"), CodePart("3"), TextPart("b")],
            [
                tie("1", TieType.I_OPEN, order=4),
                tie("2", TieType.I_CLOSE, order=6),
                tie("3", TieType.BR, order=4),
            ],
            '<seg><bpt i="4" x="1" type="italic"/>a<ept i="6"/><ph x="3"/>b</seg>',
            id="unpaired-codes-number-by-order",
        ),
        pytest.param(
            "",
            [CodePart("p5"), CodePart("q2"), CodePart("p9"), CodePart("q3")],
            [
                tie("p5", TieType.B_OPEN, pair_id="p", order=5),
                tie("q2", TieType.U_OPEN, pair_id="q", order=2),
                tie("p9", TieType.B_CLOSE, pair_id="p", order=9),
                tie("q3", TieType.U_CLOSE, pair_id="q", order=3),
            ],
            '<seg><bpt i="p5" x="p5" type="bold"/><bpt i="q2" x="q2" type="ulined"/>'
            '<ept i="p5"/><ept i="q2"/></seg>',
            id="pairs-named-by-their-opening-ids",
        ),
        pytest.param(
            "",
            [CodePart("a"), CodePart("b")],
            [
                tie(
                    "a",
                    TieType.B_OPEN,
                    original_name="bpt",
                    pair_id="p",
                    attributes={"x": "9", "i": "7"},
                    original_text="<b>",
                ),
                tie(
                    "b",
                    TieType.B_CLOSE,
                    original_name="ept",
                    attributes={"i": "7"},
                    original_text="</b>",
                ),
            ],
            '<seg><bpt i="7" x="a" type="bold">&lt;b&gt;</bpt><ept i="7">&lt;/b&gt;</ept></seg>',
            id="kept-elements-keep-their-i",
        ),
        pytest.param(
            "",
            [CodePart("h"), CodePart("s"), CodePart("u")],
            [
                tie("h", TieType.BR, original_name="hi", original_text="t"),
                tie("s", TieType.BR, original_name="sub", order=3),
                tie("u", TieType.CUSTOM_STANDALONE, original_name="ut"),
            ],
            # Read without x: no x is made up.
            "<seg><hi>t</hi><ph/><ut/></seg>",
            id="standalone-hi-kept-sub-generated",
        ),
        pytest.param(
            "a b c d",
            [
                TextPart("a"),
                CodePart("h1"),
                TextPart(" b"),
                CodePart("s1"),
                TextPart(" c"),
                CodePart("s2"),
                CodePart("h2"),
                TextPart(" d"),
            ],
            [
                tie(
                    "h1",
                    TieType.B_OPEN,
                    original_name="hi",
                    pair_id="h",
                    attributes={"type": "bold", "i": "5"},
                ),
                tie("s1", TieType.SUB_OPEN, original_name="sub", pair_id="s"),
                tie("s2", TieType.SUB_CLOSE, original_name="sub", pair_id="s"),
                tie("h2", TieType.B_CLOSE, original_name="hi", pair_id="h"),
            ],
            '<seg>a<hi type="bold"> b<bpt i="s1">&lt;sub&gt;</bpt> c<ept i="s1">&lt;/sub&gt;</ept>'
            "</hi> d</seg>",
            id="nested-hi-sub-as-a-pair",
        ),
        pytest.param(
            "a",
            [TextPart("a"), CodePart("missing"), CodePart("ph")],
            [
                tie(
                    "ph", TieType.PLACEHOLDER_STANDALONE, attributes={"movra.placeholder.token": ""}
                ),
            ],
            '<seg>a<ph x="ph"/></seg>',
            id="missing-entry-skipped-placeholder-generated",
        ),
    ],
)
def test_segments(text: str, parts: list[Any], codes: list[TieData], expected: str):
    assert seg(text, parts, codes) == expected


@pytest.mark.parametrize(
    ("parts", "codes", "message"),
    [
        pytest.param(
            [CodePart("c")],
            [tie("c", TieType.B_CLOSE, original_name="hi", pair_id="p1")],
            "TMX inline pair 'p1' is not properly nested",
            id="close-without-open",
        ),
        pytest.param(
            [CodePart("o1"), CodePart("o2"), CodePart("c1")],
            [
                tie("o1", TieType.B_OPEN, original_name="hi", pair_id="a"),
                tie("o2", TieType.I_OPEN, original_name="hi", pair_id="b"),
                tie("c1", TieType.B_CLOSE, original_name="hi", pair_id="a"),
            ],
            "TMX inline pair 'a' is not properly nested",
            id="closes-an-outer-pair",
        ),
        pytest.param(
            [CodePart("o1"), CodePart("o2")],
            [
                tie("o1", TieType.B_OPEN, original_name="hi", pair_id="it's"),
                tie("o2", TieType.I_OPEN, original_name="hi"),
            ],
            "TMX inline pair 'o2' is not closed",
            id="innermost-left-open",
        ),
    ],
)
def test_nesting_errors(parts: list[Any], codes: list[TieData], message: str):
    with pytest.raises(ValueError) as info:
        seg("", parts, codes)
    assert str(info.value) == message


def test_target_inline_content_and_nesting_error_ends_the_export(tmp_path: Path):
    codes = {"b": tie("b", TieType.BR)}
    unit = Data(
        source="s",
        targets={
            "fr": TargetData(
                text="t", tags=TargetTags(tag_map=codes, parts=[TextPart("t"), CodePart("b")])
            )
        },
    )
    assert '<seg>t<ph x="b"/>' in written(tmp_path, document({"k": unit}))
    (tmp_path / "out.tmx").write_text("old")
    bad = Data(
        source="",
        tags=Tags(
            source_tag_map={"c": tie("c", TieType.B_CLOSE, original_name="hi")},
            source_parts=[CodePart("c")],
        ),
    )
    with pytest.raises(ValueError, match="is not properly nested"):
        written(tmp_path, document({"k": unit, "bad": bad}))
    assert (tmp_path / "out.tmx").read_text() == "old"
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------------------
# Errors and the JSON entry point


@pytest.mark.parametrize(
    ("unit", "error", "message"),
    [
        pytest.param(
            Data(source="a\x01b"),
            ValueError,
            "^cannot write the translation unit 'bad unit' to '.*out.tmx': "
            "it holds U[+]0001, a character XML 1.0 cannot hold$",
            id="control-in-text",
        ),
        pytest.param(
            Data(source="a", extensions={"property.p": "\x0b"}),
            ValueError,
            "^cannot write the translation unit 'bad unit' to '.*out.tmx': "
            "it holds U[+]000B, a character XML 1.0 cannot hold$",
            id="control-in-property",
        ),
        pytest.param(
            Data(source="a", extensions={"unit_id": 5}),
            TypeError,
            "extension 'unit_id' must be str",
            id="unit-id-not-text",
        ),
        pytest.param(
            Data(source="a", extensions={"property.p": 1}),
            TypeError,
            "property 'p' must be str",
            id="property-not-text",
        ),
        pytest.param(
            Data(source="s", target="t"),
            ValueError,
            "^cannot write the translation unit 'bad unit' to '.*out.tmx': "
            "document has translations but no target language; give a target locale$",
            id="single-target-without-target-locale",
        ),
    ],
)
def test_unit_errors_leave_the_target(
    tmp_path: Path, unit: Data, error: type[Exception], message: str
):
    target = tmp_path / "out.tmx"
    target.write_text("old")
    with pytest.raises(error, match=message):
        export_tmx(document({"good": Data(source="g"), "bad unit": unit}), target)
    assert target.read_text() == "old"
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize(
    ("call", "message"),
    [
        pytest.param(lambda p: export_tmx({}, p), "document must be BaseStructure or", id="doc"),
        pytest.param(
            lambda p: export_tmx(document(), p, resolve_placeholders=1),
            "resolve_placeholders must be bool, got int",
            id="flag",
        ),
        pytest.param(
            lambda p: export_tmx(streamed([("k", "not a unit")]), p),
            r"document item must be a \(str, Data\) pair",
            id="item",
        ),
    ],
)
def test_argument_errors(tmp_path: Path, call: Any, message: str):
    with pytest.raises(TypeError, match=message):
        call(tmp_path / "out.tmx")
    assert not (tmp_path / "out.tmx").exists()
    assert leftovers(tmp_path) == []


def test_from_native_json(tmp_path: Path):
    units = {"a": Data(source="A", target="B"), "b": Data(source="C")}
    whole = document(units, target_locale="fr")
    export_tmx(whole, tmp_path / "whole.tmx")
    native = tmp_path / "doc.json"
    native.write_text(
        '{"source_locale": "en", "target_locale": "fr", "data": {'
        '"a": {"source": "A", "target": "B"}, "b": {"source": "C"}}}'
    )
    export_tmx_from_json(native, tmp_path / "json.tmx")
    assert (tmp_path / "json.tmx").read_bytes() == (tmp_path / "whole.tmx").read_bytes()
    with pytest.raises(FileNotFoundError):
        export_tmx_from_json(tmp_path / "missing.json", tmp_path / "never.tmx")
    assert not (tmp_path / "never.tmx").exists()


@pytest.mark.parametrize(
    ("input_format", "what"),
    [("po", "PO catalogue"), ("xliff", "XLIFF document"), (None, "document")],
)
def test_a_translation_without_a_language_is_refused_naming_what_was_read(
    tmp_path, input_format, what
):
    extensions = {"input_format": input_format} if input_format else {}
    doc = BaseStructure(
        source_locale="en",
        target_locale=None,
        data={"u": Data("Hi", target="Hallo")},
        extensions=extensions,
    )
    with pytest.raises(ValueError, match=f"(^|: ){what} has translations but no target language"):
        export_tmx(doc, tmp_path / "out.tmx")
