"""Gettext data in XLIFF: the PO header pass and the plural groups of simple and complex units."""

from __future__ import annotations

import asyncio
import io
from pathlib import Path
from typing import Any

import pytest
from lxml import etree

from movra.data.structure import Plural
from movra.parsers.xliff import extraction
from movra.parsers.xliff.extraction import XliffExtractor, XliffFileContext
from tests.xliff._files import XLIFF12_NS, tree, write, xliff12, xliff20

CONTEXT = XliffFileContext(
    index=0, original="a.po", source_locale="en", target_locale="de", data_type=""
)

PO_HEADER = (
    "<header><prop-group>"
    '<prop prop-type="x-po-metadata-json">{"Language": "de"}</prop>'
    '<prop prop-type="x-po-header-translator-comments"> Translators\nof this </prop>'
    '<prop prop-type="x-po-header-extracted-comments"></prop>'
    '<prop prop-type="x-po-header-flags">fuzzy</prop>'
    '<prop prop-type="x-po-header-previous">old</prop>'
    '<prop prop-type="x-po-other">ignored</prop>'
    "</prop-group></header>"
)
PO_KEYS = {
    "po_metadata_json": '{"Language": "de"}',
    "po_header_translator_comments": " Translators\nof this ",
    "po_header_extracted_comments": "",
    "po_header_flags": "fuzzy",
    "po_header_previous": "old",
}
UNIT = '<trans-unit id="a"><source>s</source></trans-unit>'


def header_pass(tmp_path: Path, text: str) -> dict[str, Any]:
    reader = XliffExtractor(write(tmp_path, text))
    reader._read_po_header_extensions()
    return {k: v for k, v in reader.extensions.items() if k != "input_format"}


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        pytest.param(xliff12(UNIT, header=PO_HEADER), PO_KEYS, id="five-keys"),
        pytest.param(
            xliff12(UNIT, header=PO_HEADER.replace("x-po-header-flags", "x-po-header-flags-2")),
            {k: v for k, v in PO_KEYS.items() if k != "po_header_flags"},
            id="other-type-ignored",
        ),
        pytest.param(
            xliff12(
                UNIT,
                header='<header><prop prop-type="x-po-header-flags">a</prop>'
                '<prop prop-type="x-po-header-flags">b</prop></header>',
            ),
            {"po_header_flags": "b"},
            id="last-of-a-type",
        ),
        pytest.param(
            xliff12(
                UNIT,
                more_files=f"<file original='b'>{PO_HEADER}<body/></file>",
            ),
            {},
            id="second-file",
        ),
        pytest.param(
            xliff12(
                "",
                header="<header/>",
                more_files=f"<file original='b'>{PO_HEADER}<body/></file>",
            ),
            {},
            id="first-header-only",
        ),
        pytest.param(
            xliff12(UNIT + f"<group>{PO_HEADER}</group>"),
            {},
            id="after-first-unit",
        ),
        pytest.param(xliff12(UNIT), {}, id="no-header"),
    ],
)
def test_header_pass(tmp_path: Path, text: str, expected: dict[str, str]) -> None:
    assert header_pass(tmp_path, text) == expected


def test_header_pass_substitutes_no_entity(tmp_path: Path) -> None:
    text = xliff12(
        UNIT, header='<header><prop prop-type="x-po-header-flags">a&e;b</prop></header>'
    ).replace("<xliff ", '<!DOCTYPE xliff [<!ENTITY e "SECRET">]>\n<xliff ', 1)
    assert header_pass(tmp_path, text) == {"po_header_flags": "a"}


def test_header_pass_stops_at_the_first_segment(tmp_path: Path) -> None:
    # Broken XML far behind the first segment is never read by the pass.
    units = "".join(
        f'<unit id="u{i}"><segment><source>s{i}</source></segment></unit>' for i in range(5000)
    )
    path = write(tmp_path, xliff20(units + "<unit><broken></unit>"))
    reader = XliffExtractor(path)
    items = reader.extract(runtime_placeholders=False, inline_placeholders=False)
    with pytest.raises(ValueError):
        list(items)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(xliff12('<trans-unit id="a"><source>{}</source></trans-unit>'), id="1.2"),
        pytest.param(
            xliff20('<unit id="u"><segment><source>{}</source></segment></unit>'), id="2.0"
        ),
    ],
)
def test_header_pass_reads_no_unit_content(tmp_path: Path, text: str) -> None:
    # A text node past the parser's size limit in the first unit: the native reader takes it,
    # and the pass, which stops where that unit starts, never meets it.
    big = "a" * 10_000_001
    reader = XliffExtractor(write(tmp_path, text.format(big)))
    items = list(reader.extract(runtime_placeholders=False, inline_placeholders=False))
    assert [len(data.source) for _, data in items] == [len(big)]


@pytest.mark.parametrize("broken", [False, True])
def test_header_pass_closes_its_file(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, broken: bool
) -> None:
    text = "<xliff><file><header><prop>" if broken else xliff12(UNIT, header=PO_HEADER)
    opened: list[io.BufferedReader] = []

    def recording_open(path: str, mode: str) -> io.BufferedReader:
        stream = open(path, mode)  # noqa: SIM115
        opened.append(stream)
        return stream

    monkeypatch.setattr(extraction, "open", recording_open, raising=False)
    reader = XliffExtractor(write(tmp_path, text))
    if broken:
        with pytest.raises(ValueError, match="^invalid XML: ") as caught:
            reader._read_po_header_extensions()
        assert isinstance(caught.value.__cause__, etree.XMLSyntaxError)
    else:
        reader._read_po_header_extensions()
    assert [stream.closed for stream in opened] == [True]


# -- plural forms of simple records ------------------------------------------------


def native_forms(reader: XliffExtractor, *records: tuple[str, str]) -> list[tuple[Any, dict]]:
    results = []
    for unit_id, source in records:
        extensions: dict[str, Any] = {}
        results.append((reader._native_gettext_plural(unit_id, source, extensions), extensions))
    return results


def plural(variant: str, index: str) -> Plural:
    return Plural(variant=variant, extensions={"gettext_index": index})


def test_native_plural_worked_example() -> None:
    reader = XliffExtractor("unused.xlf")
    (p0, e0), (p1, e1), (p2, e2) = native_forms(
        reader, ("R[0]", "S0"), ("R[1]", "S1"), ("R[2]", "S2")
    )
    # The first form is completed in place by the second.
    assert (p0, e0) == (
        plural("S1", "0"),
        {"po_msgid": "S0", "gettext_index": "0", "po_entry_index": "R", "po_msgid_plural": "S1"},
    )
    assert (p1, e1) == (
        plural("S1", "1"),
        {"po_msgid": "S0", "po_msgid_plural": "S1", "gettext_index": "1", "po_entry_index": "R"},
    )
    assert (p2, e2) == (
        plural("S2", "2"),
        {"po_msgid": "S0", "po_msgid_plural": "S2", "gettext_index": "2", "po_entry_index": "R"},
    )
    assert reader._gettext_plural_roots["R"] == ("S0", p0, e0)
    assert reader._gettext_plural_roots["R"][1] is p0


@pytest.mark.parametrize(
    ("records", "plurals", "entries"),
    [
        pytest.param([("[0]", "a")], [plural("", "0")], [""], id="empty-root"),
        pytest.param(
            [("m[0]", "a"), ("m[00]", "b")],
            [plural("b", "0"), plural("b", "00")],
            ["m", "m"],
            id="00-joins",
        ),
        pytest.param([("m[00]", "b")], [plural("b", "00")], ["m"], id="00-opens"),
        pytest.param(
            [("m[2]", "two"), ("m[3]", "three")],
            [plural("two", "2"), plural("three", "3")],
            ["m", "m"],
            id="opened-by-2",
        ),
        pytest.param(
            [("m[0]", "a"), ("m[1]", "b"), ("m[0]", "c")],
            [plural("b", "0"), plural("b", "1"), plural("", "0")],
            ["m", "m", "m"],
            id="second-zero-opens-fresh",
        ),
        pytest.param([("a[b][3]", "x")], [plural("x", "3")], ["a[b]"], id="last-bracket"),
    ],
)
def test_native_plural_groups(
    records: list[tuple[str, str]], plurals: list[Plural], entries: list[str]
) -> None:
    results = native_forms(XliffExtractor("unused.xlf"), *records)
    assert [p for p, _ in results] == plurals
    assert [e["po_entry_index"] for _, e in results] == entries


def test_native_plural_group_opened_by_index_2() -> None:
    (_, first), (_, later) = native_forms(
        XliffExtractor("unused.xlf"), ("m[2]", "two"), ("m[3]", "three")
    )
    assert first == {
        "po_msgid": "two",
        "po_msgid_plural": "two",
        "gettext_index": "2",
        "po_entry_index": "m",
    }
    assert later["po_msgid"] == "two" and later["po_msgid_plural"] == "three"


@pytest.mark.parametrize(
    "unit_id", ["plain", "a[1]x", "a[]", "a[b]", "a[1", "a]", "a[\u0661]", "a[1 ]"]
)
def test_ids_that_are_no_plural_forms(unit_id: str) -> None:
    ((result, extensions),) = native_forms(XliffExtractor("unused.xlf"), (unit_id, "s"))
    assert (result, extensions) == (None, {})


def test_native_plural_keeps_existing_keys() -> None:
    reader = XliffExtractor("unused.xlf")
    extensions: dict[str, Any] = {"po_msgid": "given", "gettext_index": ""}
    reader._native_gettext_plural("m[1]", "s", extensions)
    assert extensions == {
        "po_msgid": "given",
        "gettext_index": "",
        "po_msgid_plural": "s",
        "po_entry_index": "m",
    }
    with pytest.raises(TypeError, match="'po_entry_index' must be str, not int"):
        reader._native_gettext_plural("m[2]", "s", {"po_entry_index": 3})


# -- plural groups of complex units --------------------------------------------------


def group(*units: str, attrs: str = 'id="g1" restype="x-gettext-plurals"') -> Any:
    return tree(f'<group xmlns="{XLIFF12_NS}" {attrs}>{"".join(units)}</group>')


def unit(unit_id: str | None, source: str, contexts: str = "") -> str:
    id_attr = "" if unit_id is None else f' id="{unit_id}"'
    group_xml = f"<context-group>{contexts}</context-group>" if contexts else ""
    return f"<trans-unit{id_attr}><source>{source}</source>{group_xml}</trans-unit>"


def parse_all(reader: XliffExtractor, root: Any) -> list[Any]:
    return [reader._parse_unit(element, CONTEXT)[1] for element in root.iter("{*}trans-unit")]


def test_plural_group_worked_example() -> None:
    first, second = parse_all(
        XliffExtractor("unused.xlf"), group(unit("m[0]", "apple"), unit("m[1]", "apples"))
    )
    assert first.plural == plural("apples", "0")
    assert first.extensions["po_msgid_plural"] == "apples"
    assert {k: first.extensions[k] for k in ("po_msgid", "gettext_index", "po_entry_index")} == {
        "po_msgid": "apple",
        "gettext_index": "0",
        "po_entry_index": "g1",
    }
    assert second.plural == plural("apples", "1")
    assert {k: v for k, v in second.extensions.items() if k.startswith(("po_", "gettext"))} == {
        "po_msgid": "apple",
        "po_msgid_plural": "apples",
        "gettext_index": "1",
        "po_entry_index": "g1",
    }


def test_plural_first_form_before_completion() -> None:
    reader = XliffExtractor("unused.xlf")
    (first,) = parse_all(reader, group(unit("m[0]", "apple")))
    assert first.plural == plural("", "0")
    assert "po_msgid_plural" not in first.extensions


@pytest.mark.parametrize(
    ("root", "entries", "indexes", "variants"),
    [
        pytest.param(
            tree(
                f'<body xmlns="{XLIFF12_NS}">{unit("m[0]", "apple")}{unit("m[1]", "apples")}</body>'
            ),
            ["m", "m"],
            ["0", "1"],
            ["apples", "apples"],
            id="no-group",
        ),
        pytest.param(
            tree(
                f'<body xmlns="{XLIFF12_NS}">{unit("abc[2]", "two")}{unit("abc[3]", "three")}</body>'
            ),
            ["abc", "abc"],
            ["2", "3"],
            ["two", "three"],
            id="opened-by-2",
        ),
        pytest.param(
            group(unit("m[0]", "a"), unit("x", "b"), unit("m[1]", "c")),
            ["g1", "g1", "g1"],
            ["0", "0", "1"],
            ["", "c", "c"],
            id="member-without-index-replaces",
        ),
        pytest.param(
            group(unit("m[0]", "a"), unit("m[02]", "b"), unit("m[0]", "c")),
            ["g1", "g1", "g1"],
            ["0", "02", "0"],
            ["b", "b", ""],
            id="02-joins-0-opens",
        ),
        pytest.param(
            group(unit("m[0]", "a"), unit("m[1]", "b"), attrs='restype="x-gettext-plurals"'),
            ["m[0]", "m[1]"],
            ["0", "1"],
            ["", "b"],
            id="group-without-id",
        ),
        pytest.param(
            group(unit(None, "a"), unit(None, "b"), attrs='id="" restype="x-gettext-plurals"'),
            ["", ""],
            ["0", "0"],
            ["", ""],
            id="empty-group-id",
        ),
        pytest.param(
            group(unit("m[0]", "a"), unit("m[1]", "b"), attrs='id="g1" restype="other"'),
            ["m", "m"],
            ["0", "1"],
            ["b", "b"],
            id="other-group",
        ),
    ],
)
def test_plural_groups(
    root: Any, entries: list[str], indexes: list[str], variants: list[str]
) -> None:
    units = parse_all(XliffExtractor("unused.xlf"), root)
    assert [u.extensions["po_entry_index"] for u in units] == entries
    assert [u.extensions["gettext_index"] for u in units] == indexes
    assert [u.plural.extensions for u in units] == [{"gettext_index": i} for i in indexes]
    assert [u.plural.variant for u in units] == variants


@pytest.mark.parametrize("unit_id", ["a[b]", "x[]", "plain", "a[1]x"])
def test_complex_units_that_are_no_plural_forms(unit_id: str) -> None:
    (data,) = parse_all(
        XliffExtractor("unused.xlf"),
        tree(f'<body xmlns="{XLIFF12_NS}">{unit(unit_id, "s")}</body>'),
    )
    assert data.plural is None
    assert data.extensions == {"resource": "a.po", "resource_index": "0", "unit_id": unit_id}


def test_plural_contexts_of_the_unit_win_in_its_extensions() -> None:
    contexts = (
        '<context context-type="x-po-plural-index">5</context>'
        '<context context-type="x-po-msgid">given</context>'
    )
    first, second = parse_all(
        XliffExtractor("unused.xlf"), group(unit("m[0]", "a"), unit("m[1]", "b", contexts))
    )
    assert second.extensions["gettext_index"] == "5"
    assert second.plural == plural("b", "1")
    assert second.extensions["po_msgid"] == "given"
    assert first.extensions["po_msgid"] == "a"


def test_plural_text_given_on_the_first_form() -> None:
    given = '<context context-type="x-po-msgid-plural">apples (given)</context>'
    first, second = parse_all(
        XliffExtractor("unused.xlf"), group(unit("m[0]", "apple", given), unit("m[1]", "apples"))
    )
    assert first.plural == plural("apples (given)", "0")
    assert first.extensions["po_msgid_plural"] == "apples (given)"
    assert second.plural == plural("apples", "1")


def test_plural_source_text_takes_all_character_data() -> None:
    (_, second) = parse_all(
        XliffExtractor("unused.xlf"),
        group(unit("m[0]", "a"), unit("m[1]", '%d <g id="1">app<x id="2"/>les</g><!-- no -->!')),
    )
    assert second.plural.variant == "%d apples!"


@pytest.mark.parametrize(
    "first_simple", [True, False], ids=["simple-then-complex", "complex-then-simple"]
)
def test_simple_and_complex_forms_share_one_table(first_simple: bool) -> None:
    reader = XliffExtractor("unused.xlf")
    complex_root = tree(
        f'<body xmlns="{XLIFF12_NS}">{unit("m[0]" if not first_simple else "m[1]", "c")}</body>'
    )
    if first_simple:
        ((first_plural, first_extensions),) = native_forms(reader, ("m[0]", "s"))
        (later,) = parse_all(reader, complex_root)
        later_plural = later.plural
    else:
        (first,) = parse_all(reader, complex_root)
        first_plural, first_extensions = first.plural, first.extensions
        ((later_plural, _),) = native_forms(reader, ("m[1]", "s"))
    assert first_plural.variant == later_plural.variant != ""
    assert first_extensions["po_msgid_plural"] == later_plural.variant


# -- plural groups end to end ----------------------------------------------------------

FORMS = {
    "simple": '<trans-unit id="m[{i}]"><source>{s}</source><target>{t}</target></trans-unit>',
    "complex": (
        '<trans-unit id="m[{i}]"><source>{s}</source><target>{t}</target>'
        '<note from="po-translator">form {i}</note></trans-unit>'
    ),
}


@pytest.mark.parametrize(
    ("first", "second"),
    [
        pytest.param("simple", "simple", id="simple-forms"),
        pytest.param("complex", "complex", id="complex-forms"),
        pytest.param("simple", "complex", id="simple-opens-complex-joins"),
        pytest.param("complex", "simple", id="complex-opens-simple-joins"),
    ],
)
@pytest.mark.parametrize(
    "options",
    [
        pytest.param({"runtime_placeholders": False, "inline_placeholders": False}, id="off"),
        pytest.param({}, id="default-options"),
    ],
)
def test_plural_groups_are_completed_end_to_end(
    tmp_path: Path, first: str, second: str, options: dict[str, Any]
) -> None:
    body = FORMS[first].format(i=0, s="apple", t="Apfel") + FORMS[second].format(
        i=1, s="apples", t="Äpfel"
    )
    items = dict(XliffExtractor(write(tmp_path, xliff12(body))).extract(**options))
    one, other = items["m[0]"], items["m[1]"]
    assert one.plural == plural("apples", "0")
    assert other.plural == plural("apples", "1")
    assert one.extensions["po_msgid_plural"] == other.extensions["po_msgid_plural"] == "apples"
    assert one.extensions["po_msgid"] == other.extensions["po_msgid"] == "apple"
    assert [one.extensions["po_entry_index"], other.extensions["gettext_index"]] == ["m", "1"]
    assert (one.targets["de"].text, other.targets["de"].text) == ("Apfel", "Äpfel")


def test_plural_group_is_completed_through_the_async_bridge(tmp_path: Path) -> None:
    body = FORMS["complex"].format(i=0, s="apple", t="Apfel") + FORMS["simple"].format(
        i=1, s="apples", t="Äpfel"
    )
    reader = XliffExtractor(write(tmp_path, xliff12(body)))

    async def collect() -> dict[str, Any]:
        async with asyncio.timeout(10):
            return {key: data async for key, data in reader.extract_async()}

    items = asyncio.run(collect())
    assert items["m[0]"].plural == plural("apples", "0")
    assert items["m[0]"].extensions["po_msgid_plural"] == "apples"
