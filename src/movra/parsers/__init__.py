"""Readers of every input format and the extraction framework they share.

``extractors`` names the reader class of each input-format key; it holds classes
only and opens nothing. Each reader name is read from its home module at first
access, and the registry is built at the first access of ``ExtractorNamespace``
or ``extractors``: importing this package opens no file and loads no native module.
Reader modules import from the submodules, never from this package.
"""

import importlib
from typing import Any

__all__ = [
    "CsvExtractor",
    "ExtractorNamespace",
    "HtmlExtractor",
    "IdmlExtractor",
    "JsonI18nExtractor",
    "MovraExtractor",
    "PoExtractor",
    "TmxExtractor",
    "TmxParallelOptions",
    "TmxParseMode",
    "XliffExtractor",
    "XlsxExtractor",
    "extractors",
]

_HOMES: dict[str, str] = {
    "CsvExtractor": "movra.parsers.csv.extraction",
    "HtmlExtractor": "movra.parsers.html.extraction",
    "IdmlExtractor": "movra.parsers.idml.extraction",
    "JsonI18nExtractor": "movra.parsers.json_i18n",
    "MovraExtractor": "movra.parsers.movra.extraction",
    "PoExtractor": "movra.parsers.po.extraction",
    "TmxExtractor": "movra.parsers.tmx.extraction",
    "TmxParallelOptions": "movra.parsers.tmx.parallel",
    "TmxParseMode": "movra.parsers.tmx.models",
    "XliffExtractor": "movra.parsers.xliff.extraction",
    "XlsxExtractor": "movra.parsers.xlsx.extraction",
}

_REGISTRY_NAMES = ("ExtractorNamespace", "extractors")


def _resolve(name: str) -> Any:
    value = getattr(importlib.import_module(_HOMES[name]), name)
    return globals().setdefault(name, value)


def _build_registry() -> tuple[type, Any]:
    from movra.compat import record

    readers = {name: _resolve(name) for name in _HOMES}

    @record(frozen=True)
    class ExtractorNamespace:
        """The reader class of each input-format key."""

        csv: Any = readers["CsvExtractor"]
        html: Any = readers["HtmlExtractor"]
        idml: Any = readers["IdmlExtractor"]
        json: Any = readers["JsonI18nExtractor"]
        json_i18n: Any = readers["JsonI18nExtractor"]
        movra: Any = readers["MovraExtractor"]
        po: Any = readers["PoExtractor"]
        tmx: Any = readers["TmxExtractor"]
        xliff: Any = readers["XliffExtractor"]
        xlsx: Any = readers["XlsxExtractor"]

    ExtractorNamespace.__qualname__ = "ExtractorNamespace"
    return ExtractorNamespace, ExtractorNamespace()


def __getattr__(name: str) -> Any:
    if name in _HOMES:
        return _resolve(name)
    if name in _REGISTRY_NAMES:
        # Two first accesses at once agree on one class and its instance.
        namespace, instance = globals().setdefault("_registry", _build_registry())
        globals().setdefault("ExtractorNamespace", namespace)
        globals().setdefault("extractors", instance)
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
