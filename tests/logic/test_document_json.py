"""The native JSON document as the wrapper writes it."""

from __future__ import annotations

import json
import math
from pathlib import Path

import pytest

import movra.parse
from movra.compat import is_record, record_fields
from movra.data.structure import (
    AdjacentContext,
    Comment,
    Data,
    Meta,
    Plural,
    PluralCategory,
    TargetData,
    TranslationStatus,
)
from movra.export_projection import prepare_export_data
from movra.io.json import load_movra_json
from movra.io.legacy_json_stream import stream_movra_json
from movra.logic import Movra
from tests.logic._docs import document, translated, unit

EMPTY = (
    "{\n"
    '  "source_locale": "en",\n'
    '  "target_locale": null,\n'
    '  "target_locales": [],\n'
    '  "format_version": "0.1",\n'
    '  "export_origin": "",\n'
    '  "export_timestamp": "",\n'
    '  "source_language": null,\n'
    '  "target_language": null,\n'
    '  "target_languages": [],\n'
    '  "extensions": {},\n'
    '  "data": {\n'
    "  }\n"
    "}\n"
)


def plain(value):
    """``value`` as plain JSON data: records as mappings of all their fields, in order."""
    if is_record(value):
        return {name: plain(getattr(value, name)) for name in record_fields(value)}
    if isinstance(value, list | tuple):
        return [plain(item) for item in value]
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value


def whole(doc, resolve: bool) -> str:
    header = {name: plain(getattr(doc, name)) for name in record_fields(doc) if name != "data"}
    units = {
        key: plain(prepare_export_data(data, resolve_placeholders=resolve))
        for key, data in doc.data.items()
    }
    return json.dumps({**header, "data": units}, indent=2, ensure_ascii=False, default=str) + "\n"


def tagged_units(tmp_path: Path) -> dict[str, Data]:
    """Units read with their placeholders as inline tags."""
    source = tmp_path / "tagged.tmx"
    source.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en-US"/>'
        '<body><tu tuid="p"><tuv xml:lang="en-US"><seg>Hello {name}, %d files</seg></tuv>'
        '<tuv xml:lang="de-DE"><seg>Hallo {name}, %d Dateien</seg></tuv></tu></body></tmx>',
        encoding="utf-8",
    )
    units = movra.parse.file(str(source), include_tags=True).data
    assert units["p"].tags is not None
    return dict(units)


def rich(tmp_path: Path):
    units = {
        "größe.überschrift": unit(
            "Größe – „Überschrift“",
            "Größe",
            targets={
                "de-DE": TargetData(
                    "Größe", status=TranslationStatus.REVIEWED, comments=[Comment("geprüft")]
                )
            },
            status=TranslationStatus.TRANSLATED,
            plural=Plural("other", 2, PluralCategory.OTHER),
            meta=Meta(usage_count=3),
            comments=[Comment('line\nbreak "quoted" \\ back')],
            previous_context=AdjacentContext(unit_id="x", source="Before"),
            extensions={"file": Path("/src/a b.txt"), "n": 1.5, "big": 10**20},
        ),
        'say "hi"': unit("\u0001 control", None, status=TranslationStatus.NEW),
        "empty": unit(""),
        **tagged_units(tmp_path),
    }
    return document(
        units,
        target_locale=None,
        target_locales=("de-DE", "fr"),
        source_language="en",
        extensions={
            "input_format": "tmx",
            "source_file": Path("/data/in.tmx"),
            "nested": {"a": [1, None]},
        },
    )


def test_an_empty_document_byte_for_byte(tmp_path):
    target = tmp_path / "empty.json"
    Movra(document(target_locale=None)).output(target)
    assert target.read_bytes() == EMPTY.encode()
    loaded = load_movra_json(target)
    assert loaded.data == {} and loaded.source_locale == "en"


def test_one_unit_is_the_standard_rendering(tmp_path):
    doc = translated(1)
    Movra(doc).output(tmp_path / "one.json")
    assert (tmp_path / "one.json").read_text(encoding="utf-8") == whole(doc, True)


@pytest.mark.parametrize("resolve", [True, False], ids=["resolve", "literal"])
def test_a_rich_document_is_the_standard_rendering_and_reads_back(tmp_path, resolve):
    doc = rich(tmp_path)
    target = tmp_path / "rich.json"
    Movra(doc)._write_document_json(str(target), resolve_placeholders=resolve)
    raw = target.read_bytes()
    assert raw.decode("utf-8") == whole(doc, resolve)
    assert b"\r" not in raw and raw.endswith(b"}\n}\n") and not raw.startswith(b"\xef\xbb\xbf")
    text = raw.decode("utf-8")
    assert '"größe.überschrift": {' in text and '"say \\"hi\\"": {' in text
    assert '"status": "translated"' in text and '"file": "/src/a b.txt"' in text
    assert '"target_locales": [\n    "de-DE",\n    "fr"\n  ]' in text

    expected = {
        key: prepare_export_data(data, resolve_placeholders=resolve)
        for key, data in doc.data.items()
    }
    for loaded in (load_movra_json(target), stream_movra_json(target)):
        units = loaded.data if hasattr(loaded, "data") else dict(loaded.items)
        assert list(units) == list(expected)
        for key, data in expected.items():
            assert units[key].source == data.source
            assert units[key].target == data.target
            assert units[key].status == data.status
            assert units[key].targets.keys() == data.targets.keys()
        assert loaded.target_locales == ("de-DE", "fr")
        assert loaded.extensions["source_file"] == "/data/in.tmx"


def test_placeholders_follow_the_mode_and_untagged_units_do_not(tmp_path):
    doc = rich(tmp_path)
    wrapper = Movra(doc)
    wrapper._write_document_json(tmp_path / "r.json", resolve_placeholders=True)
    wrapper._write_document_json(tmp_path / "l.json", resolve_placeholders=False)
    resolved = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["data"]
    literal = json.loads((tmp_path / "l.json").read_text(encoding="utf-8"))["data"]
    assert resolved["p"] != literal["p"]
    for key in ("größe.überschrift", 'say "hi"', "empty"):
        assert resolved[key] == literal[key]


def test_non_finite_numbers_are_written_as_javascript_does(tmp_path):
    doc = translated(1)
    doc.extensions.update({"nan": math.nan, "up": math.inf})
    doc.data["u0"].extensions["down"] = -math.inf
    Movra(doc).output(tmp_path / "n.json")
    text = (tmp_path / "n.json").read_text(encoding="utf-8")
    assert '"nan": NaN' in text and '"up": Infinity' in text and '"down": -Infinity' in text


def _circular() -> dict:
    loop: dict = {}
    loop["self"] = loop
    return loop


class _Grows:
    """Stands for a value whose text form adds a unit to the document being written."""

    def __init__(self, units: dict) -> None:
        self.units = units

    def __str__(self) -> str:
        self.units["grown"] = Data("late")
        return "grown"


@pytest.mark.parametrize(
    ("spoil", "error", "message"),
    [
        pytest.param(
            lambda units: units.__setitem__("u2", "not a unit"), TypeError, "Data", id="not-data"
        ),
        pytest.param(
            lambda units: units.__setitem__(5, Data("five")),
            TypeError,
            "unit ids must be str",
            id="id-number",
        ),
        pytest.param(
            lambda units: units["u2"].extensions.update(loop=_circular()),
            RecursionError,
            "recursion",
            id="circular",
        ),
        pytest.param(
            lambda units: setattr(units["u2"], "source", "lone \ud800"),
            UnicodeEncodeError,
            "surrogate",
            id="surrogate",
        ),
        pytest.param(
            lambda units: units["u2"].extensions.update(grow=_Grows(units)),
            RuntimeError,
            "dictionary changed size during iteration",
            id="units-added",
        ),
    ],
)
def test_a_failure_at_the_third_unit_keeps_the_old_file(tmp_path, spoil, error, message):
    target = tmp_path / "doc.json"
    target.write_text("previous", encoding="utf-8")
    doc = translated(4)
    if message == "unit ids must be str":
        del doc.data["u2"], doc.data["u3"]
    spoil(doc.data)
    with pytest.raises(error, match=message):
        Movra(doc).output(target)
    assert target.read_text(encoding="utf-8") == "previous"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["doc.json"]


def test_the_flag_is_keyword_only_required_and_boolean(tmp_path):
    wrapper = Movra(translated(1))
    with pytest.raises(TypeError):
        wrapper._write_document_json(tmp_path / "a.json")
    with pytest.raises(TypeError):
        wrapper._write_document_json(tmp_path / "a.json", True)
    with pytest.raises(TypeError, match="bool object expected; got int"):
        wrapper._write_document_json(tmp_path / "a.json", resolve_placeholders=1)
    assert list(tmp_path.iterdir()) == []
