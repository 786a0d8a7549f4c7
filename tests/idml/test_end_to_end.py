"""Real IDML packages through the public read, write, export and regeneration entries."""

from __future__ import annotations

import asyncio
import zipfile
from pathlib import Path

import pytest

import movra.exporters as facade
import movra.parse
import movra.parse.write as pw
import movra.stream
from movra.data.dict_projection import _open_streaming_document, iter_file_rows
from movra.data.interchange_types import DEFAULT_DICT_FIELDS, StringMode
from movra.data.structure import BaseStructure, StreamingStructure, TargetData
from movra.importers import import_file
from movra.types.content import TagSyntax
from tests.idml._packages import REAL_PACKAGES, sources

IDS = [path.name for path in REAL_PACKAGES]


def translation(text: str) -> str:
    return f"«{text}»"


def contents(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as package:
        return {info.filename: package.read(info) for info in package.infolist()}


@pytest.mark.parametrize("source", REAL_PACKAGES, ids=IDS)
def test_every_unit_translated_reads_back_translated(tmp_path, source):
    doc = movra.parse.idml(str(source), "en", "de", progress=False)
    assert doc.data
    for data in doc.data.values():
        # Styled runs show as placeholder tokens, which the writer puts back as runs.
        data.target = translation(data.source)
    output = tmp_path / "out.idml"
    pw.idml(doc, output, source)
    assert sources(output) == {key: translation(text) for key, text in sources(source).items()}
    before, after = contents(source), contents(output)
    assert list(after) == list(before)
    stories = {data.extensions["story"] for data in doc.data.values()}
    for name in before:
        if name not in stories:
            assert after[name] == before[name], name


@pytest.mark.parametrize("source", REAL_PACKAGES, ids=IDS)
def test_per_locale_packages_from_a_streamed_document(tmp_path, source):
    streamed = movra.stream.idml(str(source), "en")
    assert type(streamed) is StreamingStructure
    expected = sources(source)

    def items():
        for key, data in streamed.items:
            for locale in ("de", "fr"):
                data.targets[locale] = TargetData(text=f"{locale} {data.source}")
            yield key, data

    document = StreamingStructure("en", None, items(), target_locales=("de", "fr"))
    asyncio.run(pw.async_.idml(document, tmp_path / "out", source))
    for locale in ("de", "fr"):
        assert sources(tmp_path / "out" / f"{locale}.idml") == {
            key: f"{locale} {text}" for key, text in expected.items()
        }


SOURCE = REAL_PACKAGES[0]


def translated_document() -> BaseStructure:
    doc = import_file(str(SOURCE))
    assert doc.extensions == {
        "input_format": "idml",
        "source_file": str(SOURCE),
        "source_idml": str(SOURCE),
    }
    for data in doc.data.values():
        data.target = "T " + data.source
    return doc


WRITERS = [
    pytest.param(lambda doc, out: pw.idml(doc, out, SOURCE), id="parse.write"),
    pytest.param(
        lambda doc, out: asyncio.run(pw.async_.idml(doc, out, SOURCE)), id="parse.write.async_"
    ),
    pytest.param(lambda doc, out: movra.write.idml(doc, out, SOURCE), id="write"),
    pytest.param(lambda doc, out: facade.write.idml(doc, out, SOURCE), id="facade"),
    pytest.param(
        lambda doc, out: asyncio.run(facade.async_.idml(doc, out, SOURCE)), id="facade.async_"
    ),
    pytest.param(lambda doc, out: facade.export_idml(doc, out, SOURCE), id="export_idml"),
    pytest.param(lambda doc, out: doc.export.idml(out, SOURCE), id="document-export"),
    pytest.param(lambda doc, out: doc.regen.idml(SOURCE, out), id="document-regen"),
    pytest.param(lambda doc, out: pw.regen.idml(doc, SOURCE, out), id="parse.write.regen"),
    pytest.param(
        lambda doc, out: asyncio.run(pw.regen.idml_async(doc, SOURCE, out)),
        id="parse.write.regen-async",
    ),
    pytest.param(lambda doc, out: facade.regen_idml(doc, SOURCE, out), id="regen_idml"),
]


@pytest.mark.parametrize("write", WRITERS)
def test_every_write_road_reaches_the_writer(tmp_path, write):
    doc = translated_document()
    write(doc, tmp_path / "out.idml")
    assert sources(tmp_path / "out.idml") == {
        key: "T " + text for key, text in sources(SOURCE).items()
    }


def test_the_read_roads_agree(tmp_path):
    whole = movra.parse.idml(str(SOURCE), "en", "de", progress=False)
    expected = {key: data.source for key, data in whole.data.items()}
    assert (whole.source_language, whole.target_language) == ("en", "de")
    assert {k: d.source for k, d in import_file(str(SOURCE)).data.items()} == expected
    assert {k: d.source for k, d in movra.parse.file(str(SOURCE)).data.items()} == expected
    assert {k: d.source for k, d in movra.stream.idml(str(SOURCE)).items} == expected

    async def collect():
        async with movra.parse.async_.idml(str(SOURCE)) as bridge:
            return {key: data.source async for key, data in bridge}

    assert asyncio.run(collect()) == expected
    # Rows are made of translations; a package read holds none, and its stream is closed.
    rows = iter_file_rows(str(SOURCE), "en", "de", "d", DEFAULT_DICT_FIELDS, StringMode.SANITIZED)
    assert list(rows) == []
    opened = _open_streaming_document(
        str(SOURCE),
        "en",
        "de",
        "d",
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    )
    assert opened.source_locale == "en"
    assert {key: data.source for key, data in opened.items} == expected


def test_styled_runs_render_as_idml_tags(tmp_path):
    doc = movra.parse.idml(
        str(SOURCE), include_tags=True, tag_syntax=TagSyntax.IDML, progress=False
    )
    styled = [data.source for data in doc.data.values() if "<CharacterStyleRange" in data.source]
    assert styled and all("</CharacterStyleRange>" in text for text in styled)
