"""Stand-in modules that record the calls the write entry points make."""

from __future__ import annotations

import sys
import types
from typing import Any

import pytest

from movra.data.structure import BaseStructure, Data, StreamingStructure

EXPORTER_NAMES = tuple(
    f"export_{fmt}{suffix}"
    for fmt in ("csv", "docx", "html", "idml", "json_i18n", "movra", "po", "pptx", "tmx", "xlsx")
    for suffix in ("", "_async")
) + (
    "export_tmx_from_json",
    "export_xliff",
    "export_xliff_async",
    "export_xliff_from_json",
    "export_xliff_from_json_async",
    "export_xliff_targets",
    "export_xliff_targets_async",
)

REGEN_NAMES = tuple(
    f"regen_{fmt}{suffix}"
    for fmt in ("csv", "docx", "html", "idml", "json_i18n", "po", "pptx", "tmx", "xliff", "xlsx")
    for suffix in ("", "_async")
)

# What the export package binds, module by module in its order.
FACADE_HOMES: dict[str, tuple[str, ...]] = {
    "movra.exporters.csv": ("export_csv", "export_csv_async"),
    "movra.exporters.docx": ("export_docx", "export_docx_async"),
    "movra.exporters.html": ("export_html", "export_html_async"),
    "movra.exporters.idml": ("export_idml", "export_idml_async"),
    "movra.exporters.json_i18n": ("export_json_i18n", "export_json_i18n_async"),
    "movra.exporters.movra": ("export_movra", "export_movra_async"),
    "movra.exporters.po": ("export_po", "export_po_async"),
    "movra.exporters.pptx": ("export_pptx", "export_pptx_async"),
    "movra.exporters.regen": REGEN_NAMES,
    "movra.exporters.tmx": ("export_tmx", "export_tmx_async", "export_tmx_from_json"),
    "movra.exporters.xliff": (
        "export_xliff",
        "export_xliff_async",
        "export_xliff_from_json",
        "export_xliff_from_json_async",
        "export_xliff_targets",
        "export_xliff_targets_async",
    ),
    "movra.exporters.xlsx": ("export_xlsx", "export_xlsx_async"),
    "movra.office.models": ("DocumentSource", "OfficeExportResult"),
    "movra.office.options": ("OfficeExportOptions",),
}


class StandIn(types.ModuleType):
    """A module whose functions record (name, args, kwargs) and return ``result``.

    Names ending in "_async" are coroutine functions.
    """

    def __init__(self, module_name: str, names: tuple[str, ...]) -> None:
        super().__init__(module_name)
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
        self.result: Any = None
        for name in names:
            setattr(self, name, self._recorder(name))

    def _recorder(self, name: str) -> Any:
        if name.endswith("_async"):

            async def record_async(*args: Any, **kwargs: Any) -> Any:
                self.calls.append((name, args, kwargs))
                return self.result

            return record_async

        def record(*args: Any, **kwargs: Any) -> Any:
            self.calls.append((name, args, kwargs))
            return self.result

        return record


def install(monkeypatch: pytest.MonkeyPatch, module_name: str, names: tuple[str, ...]) -> StandIn:
    stand_in = StandIn(module_name, names)
    monkeypatch.setitem(sys.modules, module_name, stand_in)
    return stand_in


def bind_office_back_end(monkeypatch: pytest.MonkeyPatch, stand_in: Any) -> None:
    """The stand-in's Office entry points in place of those `exporters.docx`/`.pptx` bound."""
    import movra.exporters.docx
    import movra.exporters.pptx

    for name in ("export_docx", "export_docx_async", "export_pptx", "export_pptx_async"):
        if hasattr(stand_in, name):
            module = movra.exporters.docx if "docx" in name else movra.exporters.pptx
            monkeypatch.setattr(module, "_office_" + name, getattr(stand_in, name))


class OfficeImportOptions:
    pass


class OfficeExportOptions(OfficeImportOptions):
    pass


class OfficeExportResult:
    pass


def install_office_types(monkeypatch: pytest.MonkeyPatch) -> None:
    """Office options and models modules, as the Office subsystem will provide them."""
    options = types.ModuleType("movra.office.options")
    options.OfficeImportOptions = OfficeImportOptions  # type: ignore[attr-defined]
    options.OfficeExportOptions = OfficeExportOptions  # type: ignore[attr-defined]
    models = types.ModuleType("movra.office.models")
    models.OfficeExportResult = OfficeExportResult  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "movra.office.options", options)
    monkeypatch.setitem(sys.modules, "movra.office.models", models)


def document() -> BaseStructure:
    return BaseStructure(
        "en",
        "de",
        {"u1": Data("Hello", "Hallo"), "u2": Data("World", "Welt")},
        target_locales=("de",),
    )


def streaming_document(items: Any = ()) -> StreamingStructure:
    return StreamingStructure("en", "de", items, target_locales=("de",))
