"""A user's everyday script: read, stream, convert, fill, write, regenerate, match.

Type-checked under ``mypy --strict`` by the typing tests; it is not collected by pytest.
"""

from __future__ import annotations

import asyncio
from pathlib import Path

import movra
from movra import Movra
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.database import LoadStats, TranslationMemory
from movra.office import OfficeExportOptions, OfficeExportResult, OfficeWarning
from movra.types import TranslationStatus


def convert(samples: Path, out: Path) -> int:
    stats = movra.convert.tmx_to_xliff(
        samples / "glossary.tmx", out / "glossary.de.xlf", target_language="de-DE"
    )
    movra.quick_parse.tmx_to_csv(samples / "glossary.tmx", out / "glossary.csv")
    return stats.units_written + stats.output_bytes


def fill_and_regenerate(catalogue: Path, out: Path) -> None:
    document: BaseStructure = movra.parse.po(catalogue, progress=False)
    for key, unit in document.data.items():
        unit.target = unit.source.upper()
        unit.status = TranslationStatus.TRANSLATED
        note: str | None = unit.extensions.get("po_msgctxt")
        print(key, note)
    movra.export.regen.po(document, catalogue, out / "filled.po")
    movra.write.xliff(document, out / "filled.xlf")
    movra.write.json_i18n(document, out / "filled.json", nested=False)
    movra.write.csv(document, out / "filled.csv")
    movra.write.xlsx(document, out / "filled.xlsx")
    document.export.tmx(out / "filled.tmx")


def stream_units(big: Path) -> int:
    streamed: StreamingStructure = movra.stream.tmx(big)
    count = 0
    for key, unit in streamed.items:
        target: TargetData | None = unit.targets.get("de-DE")
        if target is not None and target.text:
            count += len(key) + len(target.text)
    return count


async def convert_async(samples: Path, out: Path) -> None:
    sources = [
        unit.source async for _key, unit in movra.async_.parse.xliff(samples / "strings.xlf")
    ]
    document = movra.parse.xliff(samples / "strings.xlf", progress=False)
    await movra.async_.write.po(document, out / "strings.po")
    await movra.async_.convert.tmx_to_xliff(samples / "glossary.tmx", out / "async.xlf")
    async for _key, unit in movra.async_.stream.po(out / "strings.po"):
        sources.append(unit.source)


def wrapper(samples: Path, out: Path) -> list[str]:
    m = Movra.parse(samples / "strings.xlf")
    first: Data | None = None
    for unit_id in m:
        first = m[unit_id]
        break
    if first is not None and "greeting" in m:
        print(len(m), first.source)
    m.output(out / "strings.po", target_locale="de")
    return m.ids()


def memory(uri: str, document: BaseStructure) -> float:
    tm: TranslationMemory = movra.database.connect_sync(uri)
    try:
        tm.setup_sync()
        stats: LoadStats = tm.load_sync(document, project="site")
        print(stats)
        matches = tm.match_sync(source="Hello", source_locale="en", target_locale="de")
        return max((match.score for match in matches), default=0.0)
    finally:
        tm.close_sync()


def office(report: Path, out: Path) -> list[str]:
    document = movra.parse.docx(report, "en", "de", progress=False)
    for unit in document.data.values():
        unit.target = unit.source
    result: OfficeExportResult = movra.write.docx(
        document, out / "report.de.docx", report, options=OfficeExportOptions()
    )
    again: OfficeExportResult = movra.export.regen.docx(document, report, out / "again.docx")
    warnings: tuple[OfficeWarning, ...] = result.warnings + again.warnings
    return [warning.message for warning in warnings]


def main(samples: Path, out: Path) -> None:
    convert(samples, out)
    fill_and_regenerate(out / "strings.po", out)
    stream_units(samples / "glossary.tmx")
    asyncio.run(convert_async(samples, out))
    wrapper(samples, out)
    office(samples / "report.docx", out)
