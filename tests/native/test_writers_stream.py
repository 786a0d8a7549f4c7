"""Native XLIFF export of streamed Office documents, pulling items one at a time."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import export_stream_interchange
from movra.data.structure import Data, Plural, StreamingStructure, TargetData, TranslationStatus
from movra.exporters.xliff import export_xliff
from tests.native._host_layout import host_xliff


class Pulls:
    """An item iterator that counts how many items were taken."""

    def __init__(self, items: Iterable[Any]) -> None:
        self._items = iter(items)
        self.pulled = 0

    def __iter__(self) -> Iterator[Any]:
        return self

    def __next__(self) -> Any:
        item = next(self._items)
        self.pulled += 1
        return item


def office_doc(items: Any, **fields: Any) -> StreamingStructure:
    fields.setdefault("source_locale", "en")
    fields.setdefault("target_locale", "de")
    fields.setdefault("extensions", {"input_format": "docx"})
    return StreamingStructure(items=items, **fields)


def xliff_doc(
    body: str,
    datatype: str = "plaintext",
    languages: str = 'source-language="en" target-language="de"',
) -> str:
    """Whole units are laid out as the Python writer lays them out."""
    return host_xliff(body, f'original="movra" datatype="{datatype}" {languages}')


def run(document: StreamingStructure, tmp_path: Path, fmt: str = "xliff") -> tuple[Any, Path]:
    path = tmp_path / "out.xlf"
    return export_stream_interchange(document, str(path), fmt), path


def test_items_written_in_order_with_first_data_type(tmp_path: Path) -> None:
    items = Pulls(
        [
            (
                "p1",
                Data(
                    source="Title",
                    target="Titel",
                    status=TranslationStatus.APPROVED,
                    extensions={"data_type": "html"},
                ),
            ),
            (
                "p2",
                Data(
                    source="Body & more",
                    targets={"de": TargetData(text="Text")},
                    extensions={"data_type": "plaintext"},
                ),
            ),
        ]
    )
    count, path = run(office_doc(items), tmp_path)
    assert count == 2 and items.pulled == 2
    assert path.read_bytes().decode() == xliff_doc(
        '<trans-unit id="p1" approved="yes"><source>Title</source><target state="final">Titel</target>'
        '</trans-unit><trans-unit id="p2"><source>Body &amp; more</source>'
        "<target>Text</target></trans-unit>",
        datatype="html",
    )


def test_empty_stream_without_target_locale(tmp_path: Path) -> None:
    count, path = run(office_doc(iter(()), target_locale=None), tmp_path)
    assert count == 0
    assert path.read_bytes().decode() == xliff_doc("", languages='source-language="en"')


@pytest.mark.parametrize(
    ("fmt", "fields"),
    [
        pytest.param("tmx", {}, id="tmx-output"),
        pytest.param("xliff", {"extensions": {}}, id="no-input-format"),
        pytest.param("xliff", {"extensions": {"input_format": "xlsx"}}, id="not-office"),
        pytest.param("xliff", {"extensions": {"input_format": "DOCX"}}, id="office-name-is-exact"),
        pytest.param("xliff", {"source_locale": ""}, id="no-source-locale"),
        pytest.param("xliff", {"target_locales": ("de", "fr")}, id="two-target-locales"),
        pytest.param(
            "xliff",
            {"target_locale": None, "target_locales": ("de",)},
            id="target-locales-without-target-locale",
        ),
        pytest.param("xliff", {"export_timestamp": "\x07"}, id="header-not-xml"),
    ],
)
def test_none_without_pulling_or_writing(tmp_path: Path, fmt: str, fields: dict) -> None:
    items = Pulls([("a", Data(source="x"))])
    count, path = run(office_doc(items, **fields), tmp_path, fmt)
    assert count is None
    assert items.pulled == 0
    assert not path.exists()


@pytest.mark.parametrize(
    ("items", "message"),
    [
        pytest.param(
            [["a", Data(source="x")]],
            "Office stream items must be (unit_id, Data) tuples",
            id="list-item",
        ),
        pytest.param(
            [("a", Data(source="x"), 1)],
            "Office stream items must be (unit_id, Data) tuples",
            id="three-tuple",
        ),
        pytest.param(
            [("a", Data(source="x")), ("b\n", Data(source="y", extensions={"xliff_groups": "{}"}))],
            'Office unit "b\\n" cannot be represented by the native XLIFF exporter',
            id="groups-not-a-list",
        ),
        pytest.param(
            [("a", Data(source="x")), ("b\x01", Data(source="y"))],
            'Office unit "b\\u{1}" contains a character not permitted in XML 1.0',
            id="id-not-xml",
        ),
    ],
)
def test_unit_errors(tmp_path: Path, items: list, message: str) -> None:
    path = tmp_path / "out.xlf"
    with pytest.raises(ValueError) as info:
        export_stream_interchange(office_doc(iter(items)), str(path), "xliff")
    assert str(info.value) == message
    if len(items) > 1:
        assert '<trans-unit id="a">\n        <source>x</source>' in path.read_text()


@pytest.mark.parametrize(
    "unit",
    [
        pytest.param(Data(source="y", plural=Plural("one")), id="plural"),
        pytest.param(
            Data(
                source="y",
                targets={
                    "de": TargetData(text="z", status=TranslationStatus.NEW, extensions={"k": "v"})
                },
            ),
            id="target-extensions",
        ),
        pytest.param(
            Data(source="y", targets={"DE": TargetData("2"), "de": TargetData("1")}),
            id="two-targets-of-the-target-locale",
        ),
    ],
)
def test_units_written_as_the_python_writer_writes_them(tmp_path: Path, unit: Data) -> None:
    items = [("a", Data(source="x")), ("b", unit)]
    count, path = run(office_doc(iter(items)), tmp_path)
    assert count == 2
    export_xliff(office_doc(iter(items)), tmp_path / "python.xlf")
    assert path.read_bytes() == (tmp_path / "python.xlf").read_bytes()


def test_units_with_targets_need_a_target_locale(tmp_path: Path) -> None:
    items = [("a", Data(source="x", targets={"fr": TargetData(text="y")}))]
    with pytest.raises(ValueError, match="cannot be represented"):
        run(office_doc(iter(items), target_locale=None), tmp_path)


def test_target_of_another_locale_is_not_written_as_the_target(tmp_path: Path) -> None:
    items = [
        ("fr-only", Data(source="Hi", targets={"fr": TargetData(text="Salut")})),
        ("de", Data(source="Yes", targets={"fr": TargetData(text="Oui"), "de": TargetData("Ja")})),
    ]
    count, path = run(office_doc(iter(items)), tmp_path)
    assert count == 2
    assert path.read_bytes().decode() == xliff_doc(
        '<trans-unit id="fr-only"><source>Hi</source></trans-unit>'
        '<trans-unit id="de"><source>Yes</source><target>Ja</target></trans-unit>'
    )


def test_first_unit_not_xml_fails_before_the_file(tmp_path: Path) -> None:
    # The data type is an extension of the unit, so the unit check reports it first.
    items = [("a", Data(source="x", extensions={"data_type": "\x01"}))]
    path = tmp_path / "out.xlf"
    with pytest.raises(ValueError) as info:
        export_stream_interchange(office_doc(iter(items)), str(path), "xliff")
    assert str(info.value) == 'Office unit "a" contains a character not permitted in XML 1.0'
    assert not path.exists()


def test_iterator_error_propagates_and_stops(tmp_path: Path) -> None:
    def items() -> Iterator[tuple[str, Data]]:
        yield "a", Data(source="x")
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        run(office_doc(items()), tmp_path)


def test_header_error_raised_even_for_tmx(tmp_path: Path) -> None:
    class Loose:
        source_locale = "en"
        format_version = 3

    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        export_stream_interchange(Loose(), str(tmp_path / "x"), "tmx")


def test_ids_unique_across_the_stream(tmp_path: Path) -> None:
    items = [
        ("a", Data(source="1")),
        ("a", Data(source="2")),
        ("b", Data(source="3", extensions={"unit_id": "a"})),
    ]
    count, path = run(office_doc(iter(items)), tmp_path)
    assert count == 3
    text = path.read_text()
    assert [text.count(f'id="{i}"') for i in ("a", "a#2", "a#3")] == [1, 1, 0]
    assert '<trans-unit id="b">\n        <source>3</source>' in text


@pytest.mark.skipif(not Path("/dev/full").exists(), reason="needs /dev/full")
def test_write_failure_raises_oserror() -> None:
    items = [("a", Data(source="x"))]
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        export_stream_interchange(office_doc(iter(items)), "/dev/full", "xliff")
