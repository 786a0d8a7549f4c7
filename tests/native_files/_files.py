"""Native text-format fixtures, written with the native writer."""

from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path
from typing import Any

from movra._movra_native import MovraWriter
from movra.data.structure import Data, TargetData, TranslationStatus

HEADER: dict[str, Any] = {
    "source_locale": "en",
    "target_locale": "fr",
    "target_locales": ("fr", "de"),
    "format_version": "0.2",
    "export_origin": "tests",
    "export_timestamp": "2024-05-01T00:00:00Z",
    "source_language": "English",
    "target_language": "French",
    "target_languages": ("French", "German"),
    "extensions": {"project": "demo", "note": "x"},
}


def unit(index: int) -> tuple[str, Data]:
    return (
        f"u{index}",
        Data(
            source=f"Source {index}",
            targets={"fr": TargetData(text=f"Cible {index}", status=TranslationStatus.TRANSLATED)},
        ),
    )


def units(count: int) -> list[tuple[str, Data]]:
    return [unit(i) for i in range(count)]


def write_movra(path: Path, items: Iterable[tuple[str, Data]], **header: Any) -> Path:
    fields = {**HEADER, **header}
    writer = MovraWriter(
        str(path),
        fields["source_locale"],
        fields["target_locale"],
        fields["target_locales"],
        fields["format_version"],
        fields["export_origin"],
        fields["export_timestamp"],
        fields["source_language"],
        fields["target_language"],
        fields["target_languages"],
        fields["extensions"],
    )
    for unit_id, data in items:
        writer.write(unit_id, data)
    writer.close()
    return path


def leftovers(directory: Path) -> list[str]:
    """Temporary files left beside a target."""
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".tmp"))
