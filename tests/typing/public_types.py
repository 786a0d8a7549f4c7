"""The types a type checker sees through the public names; checked by the typing tests."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import assert_type

import movra
from movra.data.structure import BaseStructure, ConversionStats, Data, StreamingStructure
from movra.data.targets import StreamingTargetSplit
from movra.database import LoadStats, TranslationMemory
from movra.logic import Movra
from movra.office import OfficeExportOptions, OfficeExportResult


def documents(path: Path, document: BaseStructure, streamed: StreamingStructure) -> None:
    assert_type(movra.parse.po(path), BaseStructure)
    assert_type(movra.parse.file(path), BaseStructure)
    assert_type(movra.parse.docx(path.read_bytes()), BaseStructure)
    assert_type(movra.stream.tmx(path), StreamingStructure)
    assert_type(streamed.items, Iterable[tuple[str, Data]])
    assert_type(document.data["id"].extensions, dict[str, str])
    assert_type(document.data["id"].targets["de"].extensions, dict[str, str])
    assert_type(document.extensions, dict[str, str])
    assert_type(streamed.extensions, dict[str, str])
    assert_type(document.split_targets(), dict[str, BaseStructure])
    assert_type(streamed.split_targets(), StreamingTargetSplit)
    assert_type(document.to_dict(), list[dict[str, str]])
    assert_type(streamed.to_dict(), Iterator[dict[str, str]])
    assert_type(movra.convert.tmx_to_xliff(path, path), ConversionStats)
    assert_type(movra.quick_parse.tmx_to_csv(path, path), ConversionStats)


def root_names() -> None:
    assert_type(movra.Movra, type[Movra])
    assert_type(movra.Data, type[Data])
    assert_type(movra.BaseStructure, type[BaseStructure])
    assert_type(movra.types.Data, type[Data])
    assert_type(movra.messages.format_message("{n}", {"n": 1}, locale="en"), str)


def office(path: Path, document: BaseStructure) -> None:
    options = OfficeExportOptions()
    assert_type(movra.write.docx(document, path, path, options=options), OfficeExportResult)
    assert_type(movra.write.pptx(document, path.open("wb"), path.read_bytes()), OfficeExportResult)
    assert_type(movra.export.docx(document, path), OfficeExportResult)
    assert_type(movra.export.regen.docx(document, path, path), OfficeExportResult)
    assert_type(movra.export.regen.pptx(document, path, path, options=options), OfficeExportResult)
    assert_type(document.export.docx(path, path), OfficeExportResult)
    assert_type(document.regen.pptx(path, path), OfficeExportResult)
    assert_type(movra.exporters.export_docx(document, path), OfficeExportResult)
    assert_type(movra.exporters.regen_pptx(document, path, path), OfficeExportResult)


async def office_async(path: Path, document: BaseStructure) -> None:
    assert_type(await movra.async_.write.docx(document, path), OfficeExportResult)
    assert_type(await movra.export.async_.pptx(document, path, path), OfficeExportResult)
    assert_type(await movra.export.regen.docx_async(document, path, path), OfficeExportResult)


def wrapper_and_memory(path: Path, uri: str, document: BaseStructure) -> None:
    m = movra.Movra.parse(path)
    assert_type(m, Movra)
    assert_type(m[next(iter(m))], Data)
    assert_type(len(m), int)
    memory = movra.database.connect_sync(uri)
    assert_type(memory, TranslationMemory)
    assert_type(memory.load_sync(document), LoadStats)
