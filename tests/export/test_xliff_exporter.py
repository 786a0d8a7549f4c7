"""XLIFF output: exact bytes of files and units, the translation chosen, ids, inline codes."""

from __future__ import annotations

import importlib
import tempfile
import threading
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.exporters import xliff
from movra.exporters.xliff import export_xliff, export_xliff_from_json, export_xliff_targets
from movra.io import spool as spool_module
from tests.export._interchange import (
    DECLARATION,
    XLIFF_ROOT,
    Source,
    leftovers,
    streamed,
)
from tests.schema_checks import assert_valid_xliff

S = TranslationStatus


def document(data: dict[str, Data] | None = None, **fields: Any) -> BaseStructure:
    fields.setdefault("source_locale", "en")
    fields.setdefault("target_locale", "de")
    return BaseStructure(data=data or {}, **fields)


def read(path: Path) -> str:
    return path.read_text(encoding="utf-8")


def xliff_file(*files: str) -> str:
    return f"{DECLARATION}{XLIFF_ROOT}{''.join(files)}\n</xliff>\n"


def file_element(units: str = "", *, attributes: str = "") -> str:
    attributes = attributes or (
        'original="movra" datatype="plaintext" source-language="en" target-language="de"'
    )
    return f"\n  <file {attributes}>\n    <header/>\n    <body>{units}\n    </body>\n  </file>"


def unit_element(start: str, *children: str) -> str:
    inner = "".join(f"\n        {child}" for child in children)
    return f"\n      {start}{inner}\n      </trans-unit>"


def single(tmp_path: Path, doc: Any, *, grouped: bool = False) -> str:
    """The file written for ``doc`` as one document, whatever its target locale."""
    path = tmp_path / "out.xlf"
    xliff._export_xliff_single(doc, path, grouped, None)
    return read(path)


def units_of(text: str) -> str:
    return text[text.index("<body>") + len("<body>") : text.index("\n    </body>")]


# ---------------------------------------------------------------------------
# File level


def test_one_file_element_with_a_unit(tmp_path: Path):
    doc = document(
        {
            "k": Data(
                source="Hello",
                target="Hallo",
                status=S.APPROVED,
                comments=[Comment("first"), Comment(""), Comment("second")],
                extensions={"data_type": "html", "space": "preserve"},
            )
        }
    )
    export_xliff(doc, tmp_path / "out.xlf")
    unit = unit_element(
        '<trans-unit id="k" xml:space="preserve" approved="yes">',
        "<source>Hello</source>",
        '<target state="final">Hallo</target>',
        "<note>first</note>",
        "<note/>",
        "<note>second</note>",
    )
    attributes = 'original="movra" datatype="html" source-language="en" target-language="de"'
    assert read(tmp_path / "out.xlf") == xliff_file(file_element(unit, attributes=attributes))


@pytest.mark.parametrize("grouped", [False, True])
def test_document_without_units(tmp_path: Path, grouped: bool):
    expected = xliff_file(
        file_element(attributes='original="movra" datatype="plaintext" source-language="en"')
    )
    assert single(tmp_path, document(target_locale=None), grouped=grouped) == expected


def test_empty_target_locale_is_written(tmp_path: Path):
    export_xliff(document(target_locale=""), tmp_path / "out.xlf")
    attributes = 'original="movra" datatype="plaintext" source-language="en" target-language=""'
    assert read(tmp_path / "out.xlf") == xliff_file(file_element(attributes=attributes))


def test_empty_per_target_mapping(tmp_path: Path):
    export_xliff_targets({}, tmp_path / "out.xlf")
    assert read(tmp_path / "out.xlf") == f"{DECLARATION}{XLIFF_ROOT}\n</xliff>\n"


def test_per_target_mapping_languages_come_from_each_document(tmp_path: Path):
    documents = {
        "fr": document({"a": Data(source="A", target="D")}, target_locale="de"),
        "x": document({"b": Data(source="B")}, target_locale="it", source_locale="en-GB"),
    }
    export_xliff_targets(documents, tmp_path / "out.xlf")
    first = file_element(
        unit_element('<trans-unit id="a">', "<source>A</source>", "<target>D</target>")
    )
    second = file_element(
        unit_element('<trans-unit id="b">', "<source>B</source>"),
        attributes='original="movra" datatype="plaintext" source-language="en-GB" '
        'target-language="it"',
    )
    assert read(tmp_path / "out.xlf") == xliff_file(first, second)


@pytest.mark.parametrize(
    "documents",
    [
        pytest.param({"de": streamed([])}, id="streaming-value"),
        pytest.param({1: document()}, id="key-not-text"),
        pytest.param([("de", document())], id="not-a-mapping"),
    ],
)
def test_per_target_entries_are_checked(tmp_path: Path, documents: Any):
    with pytest.raises(TypeError):
        export_xliff_targets(documents, tmp_path / "out.xlf")
    assert list(tmp_path.iterdir()) == []


def resource_unit(index: int, resource: str | None) -> tuple[str, Data]:
    extensions = {} if resource is None else {"resource": resource}
    return (f"u{index}", Data(source=str(index), extensions=extensions))


def originals(text: str) -> list[tuple[str, list[str]]]:
    root = etree.fromstring(text.encode())
    ns = {"x": xliff.XLIFF_NS}
    return [
        (f.get("original"), [u.get("id") for u in f.iterfind("x:body/x:trans-unit", ns)])
        for f in root.iterfind("x:file", ns)
    ]


@pytest.mark.parametrize(
    ("resources", "expected"),
    [
        pytest.param(
            ["a", "a", "b", None, "a"],
            [("a", ["u0", "u1"]), ("b", ["u2"]), ("movra", ["u3"]), ("a", ["u4"])],
            id="runs-not-merged",
        ),
        pytest.param(
            ["", None], [("movra", ["u0"]), ("movra", ["u1"])], id="empty-key-is-its-own-run"
        ),
        pytest.param([], [("movra", [])], id="no-units"),
    ],
)
def test_resource_runs(tmp_path: Path, resources: list[str | None], expected: list[Any]):
    items = [resource_unit(i, r) for i, r in enumerate(resources)]
    source = Source(items)
    export_xliff(streamed(source), tmp_path / "out.xlf", group_by_resource=True)
    assert originals(read(tmp_path / "out.xlf")) == expected
    assert source.closes == 1


def test_resource_runs_per_target_locale(tmp_path: Path):
    def per_target(locale: str) -> BaseStructure:
        return document(
            dict(resource_unit(i, r) for i, r in enumerate("aabb")), target_locale=locale
        )

    export_xliff_targets(
        {"de": per_target("de"), "fr": per_target("fr")},
        tmp_path / "out.xlf",
        group_by_resource=True,
    )
    root = etree.fromstring((tmp_path / "out.xlf").read_bytes())
    files = [(f.get("target-language"), f.get("original")) for f in root]
    assert files == [("de", "a"), ("de", "b"), ("fr", "a"), ("fr", "b")]


def test_resource_must_be_text(tmp_path: Path):
    items = [resource_unit(0, "a"), ("u1", Data(source="x", extensions={"resource": 1}))]
    source = Source(items)
    with pytest.raises(TypeError, match="unit extension 'resource' must be str, got int"):
        export_xliff(streamed(source), tmp_path / "out.xlf", group_by_resource=True)
    assert list(tmp_path.iterdir()) == []
    assert source.closes == 1


def test_datatype_from_the_first_unit_of_each_file(tmp_path: Path):
    items = [
        ("a", Data(source="a", extensions={"resource": "r1"})),
        ("b", Data(source="b", extensions={"resource": "r1", "data_type": "html"})),
        ("c", Data(source="c", extensions={"resource": "r2", "data_type": ""})),
    ]
    export_xliff(streamed(iter(items)), tmp_path / "out.xlf", group_by_resource=True)
    root = etree.fromstring((tmp_path / "out.xlf").read_bytes())
    assert [f.get("datatype") for f in root] == ["plaintext", ""]


# ---------------------------------------------------------------------------
# Translation units


@pytest.mark.parametrize(
    ("status", "target"),
    [
        (S.APPROVED, '<target state="final">t</target>'),
        (S.REVIEWED, '<target state="needs-review-l10n">t</target>'),
        (S.TRANSLATED, '<target state="translated">t</target>'),
        (S.NEW, '<target state="new">t</target>'),
        (S.DRAFT, '<target state="needs-translation">t</target>'),
        (S.REJECTED, '<target state="needs-translation">t</target>'),
        (S.UNKNOWN, "<target>t</target>"),
    ],
)
def test_state_of_the_target(tmp_path: Path, status: TranslationStatus, target: str):
    text = single(tmp_path, document({"k": Data(source="s", target="t", status=status)}))
    opening = (
        '<trans-unit id="k" approved="yes">' if 'state="final"' in target else '<trans-unit id="k">'
    )
    assert units_of(text) == unit_element(opening, "<source>s</source>", target)


@pytest.mark.parametrize(
    ("target_locale", "unit", "target"),
    [
        pytest.param(
            None,
            Data(source="s", targets={"fr": TargetData(text="f", status=S.NEW)}),
            '<target state="new">f</target>',
            id="no-target-locale-lone-translation",
        ),
        pytest.param(
            None,
            Data(source="s", targets={"fr": TargetData(text="f"), "it": TargetData(text="i")}),
            None,
            id="no-target-locale-two-translations",
        ),
        pytest.param(
            "de",
            Data(source="s", targets={"fr": TargetData(text="f", status=S.NEW)}),
            None,
            id="other-language-not-under-target-language",
        ),
        pytest.param(
            "de-DE",
            Data(source="s", targets={"de_de": TargetData(text="d", status=S.TRANSLATED)}),
            '<target state="translated">d</target>',
            id="locale-matched-as-language-tag",
        ),
        pytest.param(
            "de",
            Data(source="s", targets={"de-CH": TargetData(text="d")}),
            None,
            id="regional-variant-is-another-locale",
        ),
        pytest.param(
            "de",
            Data(source="s", target="t", targets={"de": TargetData(text=None)}),
            None,
            id="requested-locale-without-text",
        ),
        pytest.param(
            "de",
            Data(source="s", target="t", status=S.APPROVED, targets={"de": TargetData(text="d")}),
            '<target state="final">d</target>',
            id="unknown-target-status-takes-the-unit-status",
        ),
        pytest.param(
            "de",
            Data(source="s", target="t", status=S.NEW, targets={"fr": TargetData(text="f")}),
            '<target state="new">t</target>',
            id="single-target-when-locale-missing",
        ),
        pytest.param(
            "de",
            Data(source="s", target=""),
            "<target></target>",
            id="empty-text",
        ),
        pytest.param(
            "",
            Data(source="s", targets={"": TargetData(text="e")}),
            "<target>e</target>",
            id="empty-locale-is-a-locale",
        ),
    ],
)
def test_translation_choice(
    tmp_path: Path, target_locale: str | None, unit: Data, target: str | None
):
    text = units_of(single(tmp_path, document({"k": unit}, target_locale=target_locale)))
    children = ["<source>s</source>"] + ([target] if target else [])
    final = any('state="final"' in child for child in children)
    opening = '<trans-unit id="k" approved="yes">' if final else '<trans-unit id="k">'
    assert text == unit_element(opening, *children)


@pytest.mark.parametrize(
    ("units", "ids"),
    [
        pytest.param([("a", None), ("b", None)], ["a", "b"], id="keys"),
        pytest.param([("a", "x"), ("b", "x"), ("c", "")], ["x", "b", "c"], id="extension-first"),
        pytest.param([("", None), ("", "")], ["#2", "#3"], id="empty-key"),
        pytest.param(
            [("k1", "a"), ("k2", "a"), ("a", None), ("k3", "a#2"), ("a", None)],
            ["a", "k2", "a#2", "k3", "a#3"],
            id="numbered-past-taken-ids",
        ),
        pytest.param(
            [("a", None), ("a", None), ("a#2", None)],
            ["a", "a#2", "a#2#2"],
            id="numbered-ids-have-their-own-counter",
        ),
    ],
)
@pytest.mark.parametrize("budget", ["memory", "spool", "spool-without-json", "crowded-filter"])
def test_ids_unique_in_a_file(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    units: list[tuple[str, str | None]],
    ids: list[str],
    budget: str,
):
    if budget != "memory":
        # One id held at a time: each new one moves the one before into the database.
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", spool_module.ROW_OVERHEAD_BYTES + 2)
    if budget == "spool-without-json":
        monkeypatch.setattr(xliff, "_has_json", lambda connection: False)
    if budget == "crowded-filter":
        # Every new id passes the filter and is looked up in the spool.
        monkeypatch.setattr(xliff, "_UNIT_ID_FILTER_BITS", 8)
        monkeypatch.setattr(xliff, "_FILTER_MASK", 0)
    items = [
        (key, Data(source="s", extensions={} if ext is None else {"unit_id": ext}))
        for key, ext in units
    ]
    export_xliff(streamed(iter(items)), tmp_path / "out.xlf")
    root = etree.fromstring((tmp_path / "out.xlf").read_bytes())
    assert [u.get("id") for u in root.iter(f"{{{xliff.XLIFF_NS}}}trans-unit")] == ids


def test_ids_are_unique_per_file_element(tmp_path: Path):
    items = [resource_unit(0, "a"), resource_unit(0, "b"), resource_unit(0, "b")]
    export_xliff(streamed(iter(items)), tmp_path / "out.xlf", group_by_resource=True)
    assert originals(read(tmp_path / "out.xlf")) == [("a", ["u0"]), ("b", ["u0", "u0#2"])]


ROW = spool_module.ROW_OVERHEAD_BYTES


@pytest.mark.parametrize(
    ("held", "spills"),
    # Five ids of 11 UTF-8 bytes in all: "a", "é", "a#2", "bb", "a#3"; each is charged
    # its bytes and the row overhead.
    [(5 * ROW + 11, False), (5 * ROW + 10, True), (0, True)],
)
def test_id_registry_spills_past_its_budget(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    held: int,
    spills: bool,
):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", held)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with xliff._UnitIdRegistry() as ids:
        chosen = [ids.unit_id(key, Data(source="")) for key in ("a", "é", "a", "bb", "a")]
        assert chosen == ["a", "é", "a#2", "bb", "a#3"]
        spool = sorted(p.name for p in tmp_path.iterdir())
        assert [name.startswith("movra-xliff-ids-") for name in spool] == ([True] if spills else [])
        assert ids.unit_id("é", Data(source="")) == "é#2"
    assert list(tmp_path.iterdir()) == []


def test_space_extension(tmp_path: Path):
    items = {
        "a": Data(source="s", extensions={"space": ""}),
        "b": Data(source="s", extensions={"space": None}),
        "c": Data(source="s", extensions={"space": "default", "unit_id": "C"}),
    }
    text = units_of(single(tmp_path, document(items)))
    starts = [line.strip() for line in text.splitlines() if "<trans-unit" in line]
    assert starts == [
        '<trans-unit id="a">',
        '<trans-unit id="b">',
        '<trans-unit id="C" xml:space="default">',
    ]
    root = etree.fromstring((tmp_path / "out.xlf").read_bytes())
    space = "{http://www.w3.org/XML/1998/namespace}space"
    assert [u.get(space) for u in root.iter(f"{{{xliff.XLIFF_NS}}}trans-unit")] == [
        None,
        None,
        "default",
    ]


@pytest.mark.parametrize(
    ("unit", "message"),
    [
        pytest.param(
            Data(source="s", extensions={"space": 1}), "'space' must be str or None", id="space"
        ),
        pytest.param(
            Data(source="s", extensions={"unit_id": None}), "'unit_id' must be str", id="unit-id"
        ),
        pytest.param(
            Data(source="s", extensions={"data_type": 2}), "'data_type' must be str", id="datatype"
        ),
    ],
)
def test_extension_kinds(tmp_path: Path, unit: Data, message: str):
    with pytest.raises(TypeError, match=message):
        export_xliff(document({"k": unit}), tmp_path / "out.xlf")
    assert list(tmp_path.iterdir()) == []


def test_helpers_of_the_unit_writer():
    units = [
        ("a", Data(source="")),
        ("b", Data(source="", extensions={"k": None})),
        ("c", Data(source="", extensions={"k": ""})),
        ("d", Data(source="", extensions={"k": "x"})),
    ]
    assert xliff._first_extension(units, "k", "fb") == "x"
    assert xliff._first_extension(units[:1], "k", "fb") == "fb"
    assert xliff._target_attributes(S.UNKNOWN) is None
    with pytest.raises(TypeError):
        xliff._target_attributes("approved")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        xliff._first_extension(tuple(units), "k", "fb")  # type: ignore[arg-type]


# ---------------------------------------------------------------------------
# Inline content


def tie(ref: str, kind: TieType, **fields: Any) -> TieData:
    return TieData(id=fields.pop("id", ref), type=kind, **fields)


CODES = {
    "o": tie("o", TieType.B_OPEN, pair_id="p"),
    "c": tie("c", TieType.B_CLOSE, pair_id="p"),
    "x": tie("x", TieType.IMG, pair_id=""),
    "lone": tie("lone", TieType.I_CLOSE, pair_id="q"),
    "ph": tie("ph", TieType.PLACEHOLDER_STANDALONE, attributes={"movra.placeholder.token": "{T}"}),
    # As read from XLIFF 1.2.
    "g1": tie(
        "1",
        TieType.B_OPEN,
        pair_id="g",
        original_name="g",
        original_text="in",
        attributes={"id": "1", "ctype": "bold"},
    ),
    "g2": tie(
        "1",
        TieType.B_CLOSE,
        pair_id="g",
        original_name="g",
        original_text="in",
        attributes={"id": "1", "ctype": "bold"},
    ),
    "bpt": tie(
        "2",
        TieType.CUSTOM_OPEN,
        pair_id="b",
        original_name="bpt",
        original_text="<i>",
        attributes={"id": "2", "ctype": "italic"},
    ),
    "ept": tie(
        "2",
        TieType.CUSTOM_CLOSE,
        pair_id="b",
        original_name="ept",
        original_text="</i>",
        attributes={"id": "2"},
    ),
    "xph": tie(
        "3",
        TieType.CUSTOM_STANDALONE,
        original_name="ph",
        original_text="<br/>",
        attributes={"id": "3", "ctype": "x-br", "other": "kept"},
    ),
    # As read from TMX.
    "tbpt": tie(
        "7",
        TieType.CUSTOM_OPEN,
        pair_id="t",
        original_name="bpt",
        original_text="<u>",
        attributes={"i": "1", "x": "7", "type": "ulined"},
    ),
    "tept": tie(
        "1",
        TieType.CUSTOM_CLOSE,
        pair_id="t",
        original_name="ept",
        original_text="</u>",
        attributes={"i": "1"},
    ),
    "tit": tie(
        "8",
        TieType.CUSTOM_OPEN,
        original_name="it",
        original_text="<a>",
        attributes={"pos": "begin", "x": "8", "type": "link"},
    ),
    "tph": tie(
        "9",
        TieType.CUSTOM_STANDALONE,
        original_name="ph",
        original_text="{0}",
        attributes={"x": "9", "assoc": "p", "type": "index"},
    ),
}


@pytest.mark.parametrize(
    ("text", "parts", "content"),
    [
        pytest.param("plain", [], "plain", id="no-parts"),
        pytest.param("", [], "", id="empty"),
        pytest.param(
            "a<b",
            [TextPart("a"), CodePart("o"), TextPart("b")],
            "a&lt;b",
            id="parts-not-reproducing-text",
        ),
        pytest.param(
            "a b",
            [
                TextPart("a"),
                CodePart("o"),
                TextPart(" "),
                CodePart("c"),
                TextPart("b"),
                CodePart("gone"),
                CodePart("x"),
                CodePart("lone"),
                TextPart(""),
            ],
            'a<bx id="o" rid="o" ctype="bold"/> <ex id="c" rid="o"/>b<x id="x"/><ex id="lone"/>',
            id="generated-pair-standalone-and-orphan-end",
        ),
        pytest.param("{T}!", [CodePart("ph"), TextPart("!")], '<x id="ph"/>!', id="placeholder"),
        pytest.param(
            "in c",
            [
                CodePart("g1"),
                TextPart("in"),
                CodePart("g2"),
                TextPart(" "),
                CodePart("bpt"),
                TextPart("c"),
                CodePart("ept"),
                CodePart("xph"),
            ],
            '<g id="1" ctype="bold">in</g> <bpt id="2" ctype="italic">&lt;i&gt;</bpt>c'
            '<ept id="2">&lt;/i&gt;</ept><ph id="3" ctype="x-br" other="kept">&lt;br/&gt;</ph>',
            id="xliff-elements-written-back",
        ),
        pytest.param(
            "u",
            [CodePart("tbpt"), TextPart("u"), CodePart("tept"), CodePart("tit"), CodePart("tph")],
            '<bpt id="7" rid="1" ctype="underlined">&lt;u&gt;</bpt>u<ept id="1" rid="1">&lt;/u&gt;'
            '</ept><it id="8" pos="open" ctype="link">&lt;a&gt;</it>'
            '<ph id="9" assoc="preceding" ctype="x-index">{0}</ph>',
            id="tmx-elements-as-namesakes",
        ),
    ],
)
def test_segment_content(tmp_path: Path, text: str, parts: list[Any], content: str):
    unit = Data(
        source=text,
        tags=Tags(source_tag_map=CODES, source_parts=parts),
        targets={"de": TargetData(text=text, tags=TargetTags(tag_map=CODES, parts=parts))},
    )
    written = units_of(single(tmp_path, document({"k": unit})))
    expected = unit_element(
        '<trans-unit id="k">', f"<source>{content}</source>", f"<target>{content}</target>"
    )
    assert written == expected
    assert_valid_xliff(tmp_path / "out.xlf")


# ---------------------------------------------------------------------------
# Cancellation and failure of the drivers


class SetFlag:
    def __init__(self, set_at: int = 0) -> None:
        self.calls = 0
        self.set_at = set_at

    def is_set(self) -> bool:
        self.calls += 1
        return self.calls > self.set_at


def test_flag_set_before_single_writing(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    source = Source([("a", Data(source="a"))])
    opened: list[Any] = []
    monkeypatch.setattr(xliff, "atomic_output_path", lambda *a, **k: opened.append(a))
    path = tmp_path / "out.xlf"
    assert xliff._export_xliff_single(streamed(source), path, False, SetFlag()) is None
    assert opened == []
    assert list(tmp_path.iterdir()) == []
    assert (source.pulled, source.closes) == (0, 1)


def test_flag_set_during_the_second_per_target_document(tmp_path: Path):
    flag = threading.Event()
    sources = [Source([("a", Data(source="a"))]) for _ in range(3)]

    class Setting(Source):
        def __next__(self) -> Any:
            item = super().__next__()
            if self.pulled == 2:
                flag.set()
            return item

    sources[1] = Setting([("b", Data(source="b")), ("c", Data(source="c"))])
    (tmp_path / "out.xlf").write_text("old")
    documents = {str(i): streamed(s) for i, s in enumerate(sources)}
    assert xliff._export_xliff_targets(documents, tmp_path / "out.xlf", False, flag) is None
    assert read(tmp_path / "out.xlf") == "old"
    assert leftovers(tmp_path) == []
    assert [(s.pulled, s.closes) for s in sources] == [(2, 1), (2, 1), (0, 0)]


def test_from_native_json(tmp_path: Path):
    native = tmp_path / "doc.json"
    native.write_text(
        '{"source_locale": "en", "target_locale": "de", "data": {"a": {"source": "A"}}}'
    )
    export_xliff_from_json(native, tmp_path / "json.xlf")
    export_xliff(document({"a": Data(source="A")}), tmp_path / "whole.xlf")
    assert (tmp_path / "json.xlf").read_bytes() == (tmp_path / "whole.xlf").read_bytes()
    with pytest.raises(TypeError, match="resolve_placeholders must be bool"):
        export_xliff_from_json(native, tmp_path / "x.xlf", resolve_placeholders=None)  # type: ignore[arg-type]


# ---------------------------------------------------------------------------
# One file element per target locale


@pytest.fixture
def split_views() -> Any:
    return importlib.import_module("movra.data.targets")


def files_of(path: Path) -> list[tuple[str | None, list[tuple[str | None, str | None]]]]:
    """Per ``file``: its target language and, per unit, its id and target text."""
    ns = {"x": xliff.XLIFF_NS}
    root = etree.fromstring(path.read_bytes())
    return [
        (
            f.get("target-language"),
            [
                (u.get("id"), u.findtext("x:target", namespaces=ns))
                for u in f.iterfind(".//x:trans-unit", ns)
            ],
        )
        for f in root.iterfind("x:file", ns)
    ]


def multilingual(**fields: Any) -> BaseStructure:
    return document(
        {
            "a": Data(source="A", targets={"de": TargetData(text="A-de")}),
            "b": Data(
                source="B", targets={"fr": TargetData(text="B-fr"), "de": TargetData(text="B-de")}
            ),
        },
        **{"target_locale": None, **fields},
    )


@pytest.mark.parametrize("shape", ["whole", "streamed"])
@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        pytest.param(
            {},
            [("de", [("a", "A-de"), ("b", "B-de")]), ("fr", [("a", None), ("b", "B-fr")])],
            id="locales-in-unit-order",
        ),
        pytest.param(
            {"target_locales": ("fr",)},
            [("fr", [("a", None), ("b", "B-fr")]), ("de", [("a", "A-de"), ("b", "B-de")])],
            id="declared-locales-first",
        ),
    ],
)
def test_split_per_target_locale(
    tmp_path: Path, split_views: Any, shape: str, fields: dict[str, Any], expected: list[Any]
):
    whole = multilingual(**fields)
    doc = (
        whole
        if shape == "whole"
        else streamed(Source(whole.data.items()), **{"target_locale": None, **fields})
    )
    export_xliff(doc, tmp_path / "out.xlf")
    assert files_of(tmp_path / "out.xlf") == expected
    assert leftovers(tmp_path) == []


def test_streamed_split_matches_the_whole_split(
    tmp_path: Path, split_views: Any, monkeypatch: pytest.MonkeyPatch
):
    whole = multilingual()
    export_xliff(whole, tmp_path / "whole.xlf", group_by_resource=True)
    spools = tmp_path / "spools"
    spools.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spools))
    source = Source(list(whole.data.items()))
    export_xliff(
        streamed(source, target_locale=None), tmp_path / "streamed.xlf", group_by_resource=True
    )
    assert (tmp_path / "streamed.xlf").read_bytes() == (tmp_path / "whole.xlf").read_bytes()
    assert source.closes == 1
    assert list(spools.iterdir()) == []


@pytest.mark.parametrize("shape", ["whole", "streamed"])
def test_no_target_locale_anywhere(tmp_path: Path, split_views: Any, shape: str):
    data = {"a": Data(source="A"), "b": Data(source="B", target="T")}
    whole = document(data, target_locale=None)
    doc = whole if shape == "whole" else streamed(iter(data.items()), target_locale=None)
    export_xliff(doc, tmp_path / "out.xlf")
    assert files_of(tmp_path / "out.xlf") == [(None, [("a", None), ("b", "T")])]


def test_split_grouped_by_resource(tmp_path: Path, split_views: Any):
    data = {
        f"u{i}": Data(
            source=str(i),
            extensions={"resource": r},
            targets={"de": TargetData(text="d"), "fr": TargetData(text="f")},
        )
        for i, r in enumerate("aabb")
    }
    export_xliff(document(data, target_locale=None), tmp_path / "out.xlf", group_by_resource=True)
    root = etree.fromstring((tmp_path / "out.xlf").read_bytes())
    assert [(f.get("target-language"), f.get("original")) for f in root] == [
        ("de", "a"),
        ("de", "b"),
        ("fr", "a"),
        ("fr", "b"),
    ]


def test_flag_set_while_the_streamed_split_spools(tmp_path: Path, split_views: Any):
    flag = threading.Event()

    class Setting(Source):
        def __next__(self) -> Any:
            flag.set()
            return super().__next__()

    (tmp_path / "out.xlf").write_text("old")
    source = Setting(list(multilingual().data.items()))
    doc = streamed(source, target_locale=None)
    assert xliff._export_xliff(doc, tmp_path / "out.xlf", False, flag) is None
    assert read(tmp_path / "out.xlf") == "old"
    assert leftovers(tmp_path) == []
