"""Whole documents written as TMX natively: the bytes of the Python TMX exporter.

`export_base_interchange(doc, path, "tmx")` writes every unit the Python exporter
writes (tags, notes, props, meta, kept tuv data, header props and notes) and the
file must be byte-identical to `export_tmx`'s. It declines only where the Python
exporter refuses the document, which then raises its own error.
"""

from __future__ import annotations

import importlib.util
import json
import random
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from movra import parse
from movra._movra_native import export_base_interchange, project_data_placeholders
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.export_projection import prepare_export_document
from movra.exporters import tmx as tmx_exporter
from movra.exporters._inline_codes import html_markup
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff
from movra.parsers.tmx.models import TmxParseMode
from movra.types.content import legacy_parts_match_text
from tests.interchange._random_docs import (
    random_plural_xliff,
    random_tmx,
    random_xliff,
    random_xliff2,
)
from tests.public_samples import PUBLIC_SAMPLES

_ROOT = Path(__file__).resolve().parents[1]
_SUFFIXES = {".tmx": "tmx", ".xlf": "xliff", ".xliff": "xliff", ".po": "po"}


def _python_bytes(document: BaseStructure, path: Path) -> bytes | BaseException:
    try:
        # The Python writer itself: `export_tmx` gives a document read from PO to the
        # native PO writer.
        prepared = prepare_export_document(document, resolve_placeholders=True)
        tmx_exporter._export_tmx(prepared, path, None)
    except (TypeError, ValueError, OverflowError) as exc:
        return exc
    return path.read_bytes()


def _native_bytes(document: BaseStructure, path: Path) -> bytes | BaseException | None:
    try:
        count = export_base_interchange(document, str(path), "tmx")
    except (TypeError, ValueError, OverflowError) as exc:
        return exc
    if count is None:
        return None
    assert count == len(document.data)
    return path.read_bytes()


def _compare(document: BaseStructure, tmp_path: Path) -> str:
    """The outcome: "written" (byte-identical), "refused" (both writers refuse alike) or
    "declined" (the Python writer writes it, the native one does not); fails otherwise."""
    python = _python_bytes(document, tmp_path / "python.tmx")
    native = _native_bytes(document, tmp_path / "native.tmx")
    if isinstance(python, BaseException):
        # The host writer raises: the native writer declines (the public call then
        # raises the host's error) or raises the same error itself.
        if isinstance(native, BaseException):
            assert (type(native), str(native)) == (type(python), str(python))
        else:
            assert native is None
        return "refused"
    if native is None:
        return "declined"
    assert not isinstance(native, BaseException), native
    assert native == python
    return "written"


# ---------------------------------------------------------------------------
# Table of units


def _code(
    id_: str,
    type_: str,
    *,
    order: int = 0,
    pair: str | None = None,
    name: str | None = None,
    text: str | None = None,
    **attributes: str,
) -> TieData:
    return TieData(
        id=id_,
        type=TieType(type_),
        attributes=attributes,
        order=order,
        pair_id=pair,
        original_name=name,
        original_text=text,
    )


def _tagged(parts: list[Any], codes: dict[str, TieData], text: str) -> Data:
    return Data(source=text, tags=Tags(source_tag_map=codes, source_parts=parts))


_PAIR_FROM_TMX = _tagged(
    [TextPart("a "), CodePart("b"), TextPart("bold"), CodePart("e"), TextPart(" c")],
    {
        "b": _code("1", "b.open", order=0, pair="p", name="bpt", text="<b>", i="7"),
        "e": _code("2", "b.close", order=1, pair="p", name="ept", text="</b>", i="7"),
    },
    "a bold c",
)
_PAIR_FROM_HTML = _tagged(
    [CodePart("o"), TextPart("x"), CodePart("c"), CodePart("br")],
    {
        "o": _code("s1", "b.open", order=0, pair="q", name="b"),
        "c": _code("s1", "b.close", order=1, pair="q", name="b"),
        "br": _code("s2", "br.standalone", order=2, name="br"),
    },
    "x",
)
_XLIFF_CODES = _tagged(
    [CodePart("g1"), TextPart("in g"), CodePart("g2"), CodePart("x"), CodePart("bx")],
    {
        "g1": _code("1", "custom.open", order=0, pair="g", name="g", id="1", ctype="x-g"),
        "g2": _code("1", "custom.close", order=1, pair="g", name="g", id="1"),
        "x": _code("2", "placeholder.standalone", order=2, name="x", id="2", assoc="both"),
        "bx": _code("3", "custom.open", order=3, name="bx", id="3", rid="9"),
    },
    "in g",
)
# Attributes whose JSON and XML both escape: the tuv's prop names them as they are.
_XLIFF_CODE_ESCAPES = _tagged(
    [TextPart("a"), CodePart("x")],
    {"x": _code("2", "placeholder.standalone", order=0, name="x", id="2", equiv='"q"\\\n\té<&')},
    "a",
)
_NESTED_HI = _tagged(
    [TextPart("a"), CodePart("h1"), TextPart("b"), CodePart("h2"), CodePart("h3"), TextPart("c")],
    {
        "h1": _code("1", "custom.open", order=0, pair="h", name="hi", x="1", type="em"),
        "h2": _code("1", "custom.close", order=1, pair="h", name="hi"),
        "h3": _code("it1", "custom.open", order=2, name="it", text="<i>", pos="begin"),
    },
    "abc",
)
_EMPTY_HI = _tagged(
    [CodePart("h1"), CodePart("h2"), CodePart("missing")],
    {
        "h1": _code("1", "custom.open", order=0, pair="h", name="hi"),
        "h2": _code("1", "custom.close", order=1, pair="h", name="hi"),
    },
    "",
)
# Pairs whose own labels collide: the later one takes a number that is free.
_LABELS_COLLIDE = _tagged(
    [CodePart("a"), CodePart("b"), CodePart("c"), CodePart("d"), CodePart("e")],
    {
        "a": _code("1", "custom.open", order=0, pair="p1", name="bpt", i="1"),
        "b": _code("1", "custom.close", order=1, pair="p1", name="ept", i="1"),
        "c": _code("1", "custom.open", order=2, pair="p2", name="bpt", i="1"),
        "d": _code("5", "custom.close", order=3, pair="p2", name="ept", i="1"),
        "e": _code("9", "custom.close", order=4, name="it", pos="close"),
    },
    "",
)

_NOTES_AND_META = Data(
    source="S",
    target="T",
    meta=Meta(
        created="20200101T000000Z",
        updated="20200202T000000Z",
        usage_count=3,
        extensions={"change_id": "bob"},
    ),
    comments=[
        Comment(context="tu note", origin=Origin(creator_id="", project="proj")),
        Comment(context="", origin=Origin(creator_id="ann", system="sys")),
        Comment(context="on source", extensions={"annotates": "source"}),
        Comment(context="on target", extensions={"annotates": "target"}),
        Comment(context="elsewhere", extensions={"annotates": "other"}),
    ],
    status=TranslationStatus.REVIEWED,
    previous_context=AdjacentContext(unit_id="p", source="", target="pt"),
    next_context=AdjacentContext(source="ns"),
)
_TARGET_NOTE_WITHOUT_OWN_TARGET = Data(
    source="S",
    comments=[Comment(context="on target", extensions={"annotates": "target"})],
    targets={
        "fr": TargetData(
            text="F",
            comments=[Comment(context="fr note")],
            extensions={"tmx_tuv": '{"attributes": {"creationid": "x"}, "props": [["p", "v"]]}'},
        )
    },
)
_KEPT_PROPS = Data(
    source="S",
    extensions={
        "tmx_props": '[["Domain", "old"], ["x-Gone", "g"], ["domain", "older"], ["x-empty", ""]]',
        "property.domain": "now",
        "property.x_empty": "",
        "property.extra": "e",
        "property.blank": "",
    },
)
_KEPT_TUVS = Data(
    source="S",
    target="T",
    extensions={
        "tmx_source_tuv": (
            '{"attributes": {"xml:lang": "xx", "xml:space": "preserve", "o-encoding": "a\\"b\\t"},'
            ' "props": [["tp", ""], ["tq", "\\u00e9\\ud83d\\ude00"]], "other": {}}'
        ),
        "tmx_tuv": '{"props": []}',
        "resource_source_locale": "en-GB",
    },
)
_ESCAPES = Data(
    source="a<b & \"c\" 'd'> \r\n\t]]>",
    target="x",
    extensions={"unit_id": "id<&\"'\t\n\r>", "tmx_props": "[]", "property.q": "v'\"<>&\r\n"},
)
_TWO_TEXTS_OF_ONE_LANGUAGE = Data(
    source="A", target="B", targets={"de_DE": TargetData(text="C"), "EN": TargetData(text="")}
)
_IGNORED_FIELDS = Data(
    source="x",
    plural=Plural(variant="one"),
    meta=Meta(last_used="2020", max_length=3),
    targets={
        "fr": TargetData(
            text=None,
            status=TranslationStatus.NEW,
            plural=Plural(variant="few"),
            meta=Meta(usage_count=1),
        ),
        "it": TargetData(text="", status=TranslationStatus.APPROVED),
    },
    extensions={"unit_id": "", "other": "\ufffe kept out"},
)

_UNITS = {
    "pair-read-from-tmx": _PAIR_FROM_TMX,
    "xliff-codes": _XLIFF_CODES,
    "xliff-code-escapes": _XLIFF_CODE_ESCAPES,
    "nested-hi-and-it": _NESTED_HI,
    "empty-hi-and-missing-code": _EMPTY_HI,
    "pair-labels-collide": _LABELS_COLLIDE,
    "notes-meta-contexts": _NOTES_AND_META,
    "target-note-without-own-target": _TARGET_NOTE_WITHOUT_OWN_TARGET,
    "kept-props": _KEPT_PROPS,
    "kept-tuvs": _KEPT_TUVS,
    "escapes": _ESCAPES,
    "two-texts-of-one-language": _TWO_TEXTS_OF_ONE_LANGUAGE,
    "ignored-fields": _IGNORED_FIELDS,
}


@pytest.mark.parametrize("unit", _UNITS.values(), ids=_UNITS.keys())
def test_units_are_written_as_the_python_writer_writes_them(tmp_path: Path, unit: Data) -> None:
    document = BaseStructure(
        data={"first": Data(source="first"), "u": unit}, source_locale="en", target_locale="de"
    )
    assert _compare(document, tmp_path) == "written"


def test_html_element_codes_are_left_to_the_python_writer(tmp_path: Path) -> None:
    # Their tags travel as the codes' content, which only the Python writer writes.
    document = BaseStructure(
        data={"first": Data(source="first"), "u": _PAIR_FROM_HTML},
        source_locale="en",
        target_locale="de",
    )
    assert _compare(document, tmp_path) == "declined"
    seg = (tmp_path / "python.tmx").read_text(encoding="utf-8")
    assert '<bpt i="s1" x="s1" type="bold">&lt;b&gt;</bpt>x<ept i="s1">&lt;/b&gt;</ept>' in seg
    assert '<ph x="s2">&lt;br&gt;</ph>' in seg


_HEADERS = {
    "defaults": ({}, {}),
    "no-source-locale": ({"source_locale": ""}, {}),
    "several-target-locales": ({"target_locales": ("de", "fr")}, {}),
    "extensions-in-dict-order": (
        {"export_timestamp": "20240101T000000Z"},
        {
            "property.b": "2",
            "tool_name": "tool",
            "property.a": "1",
            "tool_version": "",
            "admin_locale": "fr",
            "data_type": "html",
            "property.": "",
            "other": "x",
        },
    ),
    "kept-props-and-notes": (
        {},
        {
            "tmx_header_props": '[["Note", "stored"], ["x-Client", "c"], ["x-gone", "g"]]',
            "tmx_header_notes": '["first", "", "a<b\\r"]',
            "property.note": "replaced by the notes",
            "property.x_client": "current",
            "property.extra": "",
        },
    ),
    "empty-kept-notes": ({}, {"tmx_header_notes": "[]"}),
}


@pytest.mark.parametrize(("fields", "extensions"), _HEADERS.values(), ids=_HEADERS.keys())
def test_headers_are_written_as_the_python_writer_writes_them(
    tmp_path: Path, fields: dict[str, Any], extensions: dict[str, str]
) -> None:
    fields = {"source_locale": "en", "target_locale": "de", **fields}
    document = BaseStructure(
        data={"u": Data(source="S", target="T")}, extensions=extensions, **fields
    )
    assert _compare(document, tmp_path) == "written"
    empty = BaseStructure(data={}, extensions=extensions, **fields)
    assert _compare(empty, tmp_path) == "written"


_REFUSED = {
    "translation-without-locale": (Data(source="S", target="T"), None, {}),
    "malformed-tmx-props": (Data(source="S", extensions={"tmx_props": '{"a": 1}'}), "de", {}),
    "tmx-props-entry-not-a-pair": (
        Data(source="S", extensions={"tmx_props": '[["a"]]', "property.a": "1"}),
        "de",
        {},
    ),
    "malformed-tuv-data": (Data(source="S", extensions={"tmx_source_tuv": "[1]"}), "de", {}),
    "hi-not-nested": (
        _tagged(
            [CodePart("a"), CodePart("b"), CodePart("c")],
            {
                "a": _code("1", "custom.open", pair="x", name="hi"),
                "b": _code("2", "custom.open", order=1, pair="y", name="hi"),
                "c": _code("1", "custom.close", order=2, pair="x", name="hi"),
            },
            "",
        ),
        "de",
        {},
    ),
    # An empty pair id does not pair: the ends are told apart by their ids.
    "hi-ends-of-empty-pair-id": (
        _tagged(
            [CodePart("a"), CodePart("b")],
            {
                "a": _code("1", "custom.open", pair="", name="hi"),
                "b": _code("2", "custom.close", order=1, pair="", name="hi"),
            },
            "",
        ),
        "de",
        {},
    ),
    "hi-not-closed": (
        _tagged([CodePart("a")], {"a": _code("1", "custom.open", pair="x", name="hi")}, ""),
        "de",
        {},
    ),
    "malformed-header-notes": (Data(source="S"), "de", {"tmx_header_notes": '"x"'}),
    "header-note-not-text": (Data(source="S"), "de", {"tmx_header_notes": "[1]"}),
}


@pytest.mark.parametrize(("unit", "target_locale", "extensions"), _REFUSED.values(), ids=_REFUSED)
def test_what_the_python_writer_refuses_is_declined(
    tmp_path: Path, unit: Data, target_locale: str | None, extensions: dict[str, str]
) -> None:
    document = BaseStructure(
        data={"first": Data(source="first"), "u": unit},
        source_locale="en",
        target_locale=target_locale,
        extensions=extensions,
    )
    assert _compare(document, tmp_path) == "refused"
    assert export_base_interchange(document, str(tmp_path / "out.tmx"), "tmx") is None


# Texts their parts do not spell: the Python writer writes the parts of a text that
# is their rendering in a tag syntax (a read with tags included), the text otherwise.
_UNSPELLED = {
    "parts-differ": _tagged([TextPart("other")], {}, "the text"),
    "rendered-code": _tagged(
        [TextPart("Hello "), CodePart("c0"), TextPart("world")],
        {"c0": _code("1", "custom.standalone", name="ph", x="1")},
        'Hello <ph id="1"></ph>world',
    ),
    "rendered-pair-in-target": Data(
        source="a",
        target="<b>x</b>",
        tags=Tags(
            target_tag_map={
                "o": _code("s1", "b.open", order=0, pair="q", name="b"),
                "c": _code("s1", "b.close", order=1, pair="q", name="b"),
            },
            target_parts=[CodePart("o"), TextPart("x"), CodePart("c")],
        ),
    ),
}


@pytest.mark.parametrize("unit", _UNSPELLED.values(), ids=_UNSPELLED)
def test_texts_their_parts_do_not_spell_are_left_to_the_python_writer(
    tmp_path: Path, unit: Data
) -> None:
    document = BaseStructure(
        data={"first": Data(source="first"), "u": unit}, source_locale="en", target_locale="de"
    )
    assert _compare(document, tmp_path) == "declined"
    public = tmp_path / "public.tmx"
    document.export.tmx(public)
    assert public.read_bytes() == (tmp_path / "python.tmx").read_bytes()


# Fields the writers do not write may hold anything; those they write are theirs to
# refuse with their own errors.
_ODD_FIELDS = {
    "extension-not-text": ({"u": Data(source="S", extensions={"count": 1})}, {}),
    "extension-none": ({"u": Data(source="S", extensions={"gone": None})}, {}),
    "target-extension-not-text": (
        {"u": Data(source="S", targets={"fr": TargetData(text="F", extensions={"n": 2})})},
        {},
    ),
    "lone-surrogate-in-unwritten-extension": (
        {"u": Data(source="S", extensions={"other": "a\ud800"})},
        {},
    ),
    # last_used is written (lastusagedate); first_used is not.
    "lone-surrogate-in-unwritten-meta": (
        {"u": Data(source="S", meta=Meta(first_used="\udc00"))},
        {},
    ),
    "lone-surrogate-in-empty-comment": (
        {"u": Data(source="S", comments=[Comment(context="", extensions={"x": "\ud800"})])},
        {},
    ),
    "lone-surrogate-in-key-replaced-by-kept-id": (
        {"\ud800": Data(source="S", extensions={"unit_id": "kept"})},
        {},
    ),
    "lone-surrogate-in-unwritten-header-extension": ({"u": Data(source="S")}, {"x": "\ud800"}),
    "prop-not-text": ({"u": Data(source="S", extensions={"property.x": 1})}, {}),
    "change-id-not-text": ({"u": Data(source="S", meta=Meta(extensions={"change_id": 5}))}, {}),
    "target-not-target-data": ({"u": Data(source="S", targets={"fr": "F"})}, {}),
}


def _outcome(write: Callable[[Path], None], path: Path) -> bytes | tuple[type, str]:
    try:
        write(path)
    except (TypeError, ValueError) as exc:
        # The message names the output, which differs between the calls compared.
        return type(exc), str(exc).replace(str(path), "OUTPUT")
    return path.read_bytes()


@pytest.mark.parametrize("first", [True, False], ids=["second-unit", "first-unit"])
@pytest.mark.parametrize(("data", "extensions"), _ODD_FIELDS.values(), ids=_ODD_FIELDS)
def test_odd_field_values_are_left_to_the_python_writer(
    tmp_path: Path, data: dict[str, Data], extensions: dict[str, Any], first: bool
) -> None:
    document = BaseStructure(
        data={"first": Data(source="first"), **data} if first else data,
        source_locale="en",
        target_locale="de",
        extensions=extensions,
    )
    assert _compare(document, tmp_path) in ("declined", "refused")
    # The public calls, XLIFF too (whose data type is read from the first unit).
    assert _outcome(document.export.tmx, tmp_path / "public.tmx") == _outcome(
        lambda path: export_tmx(document, path), tmp_path / "python.tmx"
    )
    assert _outcome(document.export.xliff, tmp_path / "public.xlf") == _outcome(
        lambda path: export_xliff(document, path), tmp_path / "python.xlf"
    )


@pytest.mark.parametrize(
    "unit",
    [
        pytest.param(Data(source="x\x08"), id="text-not-xml"),
        pytest.param(
            Data(source="S", extensions={"tmx_source_tuv": '{"attributes": {"a:b": "1"}}'}),
            id="prefixed-tuv-attribute",
        ),
        pytest.param(
            Data(source="S", extensions={"tmx_source_tuv": '{"attributes": {"xmlns": "u"}}'}),
            id="namespace-declaration-as-tuv-attribute",
        ),
    ],
)
def test_declined_units_leave_nothing_of_themselves(tmp_path: Path, unit: Data) -> None:
    document = BaseStructure(
        data={"first": Data(source="first"), "u": unit, "after": Data(source="after")},
        source_locale="en",
        target_locale=None,
    )
    path = tmp_path / "out.tmx"
    assert export_base_interchange(document, str(path), "tmx") is None
    text = path.read_text(encoding="utf-8")
    assert ">first<" in text and "<seg>S" not in text and "after" not in text


def test_projected_placeholders_are_restored_with_their_tags(tmp_path: Path) -> None:
    unit = project_data_placeholders(Data(source="Hi {name}, %s", target="Hallo {name}, %s"))
    document = BaseStructure(data={"u": unit}, source_locale="en", target_locale="de")
    assert _compare(document, tmp_path) == "written"
    assert "<seg>Hi {name}, %s</seg>" in (tmp_path / "native.tmx").read_text(encoding="utf-8")


def test_public_export_takes_the_native_writer(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    source = tmp_path / "in.tmx"
    source.write_text(random_tmx(5, units=30), encoding="utf-8")
    expected = tmp_path / "python.tmx"
    export_tmx(parse.tmx(str(source)), expected)

    def refuse(*args: Any) -> None:
        raise AssertionError("the Python TMX writer was used")

    monkeypatch.setattr(tmx_exporter, "_export_tmx", refuse)
    document = parse.tmx(str(source))
    target = tmp_path / "native.tmx"
    document.export.tmx(target)
    assert target.read_bytes() == expected.read_bytes()


# ---------------------------------------------------------------------------
# Corpus sweep


def _corpus_files() -> list[Path]:
    files = sorted(p for p in _ROOT.rglob("*") if p.suffix.lower() in _SUFFIXES)
    if PUBLIC_SAMPLES.is_dir():
        files += sorted(p for p in PUBLIC_SAMPLES.rglob("*") if p.suffix.lower() in _SUFFIXES)
    return files


_GENERATED: dict[str, Callable[[int], str]] = {
    "tmx": lambda seed: random_tmx(seed, units=8),
    "xliff": lambda seed: random_xliff(seed, units=8),
    "xliff2": lambda seed: random_xliff2(seed, units=8),
    "plural-xliff": lambda seed: random_plural_xliff(seed, units=20),
}
_SEEDS = range(40)

_READS: dict[str, dict[str, Any]] = {
    "default": {},
    "whole-file": {"progress": False},
    "raw": {"runtime_placeholders": False, "inline_placeholders": False},
    "tags": {"include_tags": True},
    "tags-raw": {"include_tags": True, "runtime_placeholders": False, "inline_placeholders": False},
}
_TMX_READS: dict[str, dict[str, Any]] = {
    "text-status": {"mode": TmxParseMode.TEXT_WITH_STATUS},
    "text-with-target": {"mode": TmxParseMode.TEXT, "target_language": "fr"},
    "target-language": {"target_language": "de"},
}

# Outcome of each sweep read, checked whole once the sweep has run.
_SWEEP: dict[str, str] = {}


def _sweep_reads(fmt: str) -> dict[str, dict[str, Any]]:
    if fmt == "po":
        return {name: _READS[name] for name in ("default", "whole-file")}
    return {**_READS, **(_TMX_READS if fmt == "tmx" else {})}


def _sweep(tmp_path: Path, name: str, fmt: str, path: Path) -> None:
    reader = getattr(parse, fmt)
    for read_name, options in _sweep_reads(fmt).items():
        try:
            document = reader(str(path), **options)
        except (TypeError, ValueError, OverflowError):
            continue
        outcome = _compare(document, tmp_path)
        if outcome == "declined" and _holds_number_past_64_bits(document):
            outcome = "declined: a number past 64 bits"
        if outcome == "declined" and _holds_unspelled_text(document):
            outcome = "declined: a text its parts do not spell"
        _SWEEP[f"{name} [{read_name}]"] = outcome


def _holds_number_past_64_bits(document: BaseStructure) -> bool:
    # The native unit records hold 64-bit numbers; such a unit is the host writer's.
    counts = (unit.meta.usage_count for unit in document.data.values())
    return any(count is not None and not -(2**63) <= count < 2**63 for count in counts)


def _holds_unspelled_text(document: BaseStructure) -> bool:
    # A text rendered in a tag syntax: the Python writer rebuilds it from its parts.
    for unit in document.data.values():
        sides = []
        if unit.tags is not None:
            tags = unit.tags
            sides.append((unit.source, tags.source_parts, tags.source_tag_map))
            if unit.target is not None:
                sides.append((unit.target, tags.target_parts, tags.target_tag_map))
        for target in unit.targets.values():
            if target.tags is not None and target.text is not None:
                sides.append((target.text, target.tags.parts, target.tags.tag_map))
        for text, parts, tag_map in sides:
            if parts and not legacy_parts_match_text(text, parts, tag_map):
                return True
    return False


@pytest.mark.parametrize("path", _corpus_files(), ids=lambda p: p.name)
def test_corpus_files_are_written_alike(tmp_path: Path, path: Path) -> None:
    _sweep(tmp_path, str(path), _SUFFIXES[path.suffix.lower()], path)


@pytest.mark.parametrize("seed", _SEEDS)
@pytest.mark.parametrize("kind", _GENERATED)
def test_random_documents_are_written_alike(tmp_path: Path, kind: str, seed: int) -> None:
    fmt = "tmx" if kind == "tmx" else "xliff"
    source = tmp_path / f"in.{fmt}"
    source.write_text(_GENERATED[kind](seed), encoding="utf-8")
    _sweep(tmp_path, f"{kind}:{seed}", fmt, source)


def _bench_module() -> Any:
    path = _ROOT.parent / "bench" / "bench_interchange_complex.py"
    spec = importlib.util.spec_from_file_location("bench_interchange_complex", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_bench_documents_are_written_alike(tmp_path: Path) -> None:
    # The mixed files of the benchmark: plain units, placeholders, codes, notes, props.
    tmx, xliff = _bench_module().generate(tmp_path, 400)
    _sweep(tmp_path, "bench mixed tmx", "tmx", tmx)
    _sweep(tmp_path, "bench mixed xliff", "xliff", xliff)


def test_no_corpus_document_was_declined() -> None:
    # Runs after the sweep cases above (file order).
    if not _SWEEP:
        pytest.skip("the sweep did not run in this session")
    declined = sorted(name for name, outcome in _SWEEP.items() if outcome == "declined")
    assert not declined, f"{len(declined)} corpus reads declined: {declined}"
    assert "written" in _SWEEP.values()


# ---------------------------------------------------------------------------
# Seeded random units: every field the writer reads, in odd combinations

_NAMES = (
    None,
    "",
    "bpt",
    "ept",
    "it",
    "ph",
    "hi",
    "ut",
    "x",
    "g",
    "bx",
    "ex",
    "sc",
    "ec",
    "sub",
    "mrk",
    "b",
    "span",
    "x:hi",
    "ns:ph",
)
_KINDS = (
    "b.open",
    "b.close",
    "i.open",
    "a.close",
    "u.open",
    "custom.open",
    "custom.close",
    "custom.standalone",
    "placeholder.standalone",
    "br.standalone",
    "span.open",
)
_ATTRIBUTE_VALUES = (
    "",
    "1",
    "2",
    "x",
    "begin",
    "end",
    "open",
    "close",
    "preceding",
    "both",
    "f",
    "bold",
    "a<&\"'b",
)
_TEXTS = ("", "a", "b c", "<&>", "\"'", "é😀", "\r\n\t", "]]>", " ")


def _random_code(rng: Any, index: int, pairs: list[str]) -> TieData:
    attributes = {
        name: rng.choice(_ATTRIBUTE_VALUES)
        for name in ("i", "x", "id", "pos", "assoc", "type", "ctype")
        if rng.random() < 0.25
    }
    return TieData(
        id=rng.choice(("", str(index), "1", "s" + str(index))),
        type=TieType(rng.choice(_KINDS)),
        attributes=attributes,
        order=rng.randint(0, 4),
        pair_id=rng.choice(pairs + [None]),
        original_name=rng.choice(_NAMES),
        original_text=rng.choice((None, "", "<b>", "{1}", "&x;")),
    )


def _random_side(rng: Any) -> tuple[str, list[Any], dict[str, TieData]]:
    # Each code referenced once and texts that spell the side: what the placeholder
    # step before the writers accepts.
    pairs = [f"p{n}" for n in range(rng.randint(0, 2))] + [""]
    codes = {f"r{n}": _random_code(rng, n, pairs) for n in range(rng.randint(0, 5))}
    parts: list[Any] = [CodePart(ref) for ref in codes]
    for _ in range(rng.randint(0, 4)):
        parts.insert(rng.randint(0, len(parts)), TextPart(rng.choice(_TEXTS)))
    text = "".join(p.value for p in parts if isinstance(p, TextPart))
    return text, parts, codes


def _random_json_props(rng: Any) -> str:
    props = [
        [rng.choice(("Domain", "x-a", "", "x a", "note")), rng.choice(_TEXTS)]
        for _ in range(rng.randint(0, 3))
    ]
    return json.dumps(props, ensure_ascii=rng.random() < 0.5)


def _random_tuv_data(rng: Any) -> str:
    attributes = {
        name: rng.choice(_TEXTS)
        for name in ("xml:lang", "xml:space", "creationid", "o-encoding", "usagecount")
        if rng.random() < 0.4
    }
    value: dict[str, Any] = {"attributes": attributes, "props": json.loads(_random_json_props(rng))}
    return json.dumps(value, indent=rng.choice((None, 1)))


def _random_comment(rng: Any) -> Comment:
    origin = None
    if rng.random() < 0.5:
        origin = Origin(
            creator_id=rng.choice((None, "", "ann")),
            project=rng.choice((None, "", "p")),
            system=rng.choice((None, "", "s")),
        )
    side = rng.choice((None, "source", "target", "x"))
    return Comment(
        context=rng.choice(_TEXTS),
        origin=origin,
        extensions={} if side is None else {"annotates": side},
    )


def _random_unit(rng: Any) -> Data:
    source, source_parts, source_codes = _random_side(rng)
    target, target_parts, target_codes = _random_side(rng)
    extensions: dict[str, str] = {}
    for key in (
        "unit_id",
        "tmx_props",
        "tmx_source_tuv",
        "tmx_tuv",
        "resource_source_locale",
        "property.domain",
        "property.x_a",
        "property.unknown",
        "property.note",
    ):
        if rng.random() < 0.3:
            extensions[key] = {
                "tmx_props": _random_json_props,
                "tmx_source_tuv": _random_tuv_data,
                "tmx_tuv": _random_tuv_data,
            }.get(key, lambda r: r.choice(("", "en", "fr-CA", "v<&>")))(rng)
    targets = {}
    for locale in rng.sample(("fr", "de", "EN", "it"), rng.randint(0, 2)):
        text, parts, codes = _random_side(rng)
        targets[locale] = TargetData(
            text=rng.choice((None, text)),
            tags=TargetTags(tag_map=codes, parts=parts) if rng.random() < 0.5 else None,
            comments=[_random_comment(rng) for _ in range(rng.randint(0, 2))],
            extensions={"tmx_tuv": _random_tuv_data(rng)} if rng.random() < 0.3 else {},
        )
    context = lambda: AdjacentContext(  # noqa: E731
        unit_id=rng.choice((None, "", "i")),
        source=rng.choice((None, "s")),
        target=rng.choice((None, "", "t")),
    )
    return Data(
        source=source,
        target=rng.choice((None, target)),
        targets=targets,
        tags=Tags(
            source_tag_map=source_codes,
            target_tag_map=target_codes,
            source_parts=source_parts,
            target_parts=target_parts,
        )
        if rng.random() < 0.8
        else None,
        meta=Meta(
            created=rng.choice((None, "", "20200101T000000Z")),
            updated=rng.choice((None, "20210101T000000Z")),
            usage_count=rng.choice((None, 0, 7, -1)),
            extensions={"change_id": rng.choice(("", "bob"))} if rng.random() < 0.3 else {},
        ),
        status=rng.choice(list(TranslationStatus)),
        comments=[_random_comment(rng) for _ in range(rng.randint(0, 3))],
        previous_context=context() if rng.random() < 0.3 else None,
        next_context=context() if rng.random() < 0.3 else None,
        extensions=extensions,
    )


@pytest.mark.parametrize("seed", range(100))
def test_random_units_are_written_as_the_python_writer_writes_them(
    tmp_path: Path, seed: int
) -> None:
    rng = random.Random(seed)
    header = {}
    if rng.random() < 0.5:
        header["tmx_header_props"] = _random_json_props(rng)
    if rng.random() < 0.3:
        header["tmx_header_notes"] = json.dumps([rng.choice(_TEXTS) for _ in range(2)])
    document = BaseStructure(
        data={f"u{n}": _random_unit(rng) for n in range(3)},
        source_locale=rng.choice(("en", "")),
        target_locale="de",
        extensions=header,
    )
    # Written byte for byte, or refused alike (codes that are not nested, say); codes of
    # HTML elements, whose tags only the Python writer writes, are declined.
    outcome = _compare(document, tmp_path)
    if outcome == "declined" and _holds_html_element(document):
        return
    assert outcome in ("written", "refused")


def _holds_html_element(document: BaseStructure) -> bool:
    for unit in document.data.values():
        codes = [code for target in unit.targets.values() if target.tags is not None
                 for code in target.tags.tag_map.values()]  # fmt: skip
        if unit.tags is not None:
            codes += [*unit.tags.source_tag_map.values(), *unit.tags.target_tag_map.values()]
        if any(html_markup(code) is not None for code in codes):
            return True
    return False
