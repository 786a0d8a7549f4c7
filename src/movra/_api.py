"""Late resolution of the package's public names."""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

__all__ = ["PUBLIC_NAMES", "get_attribute", "namespace_dir", "public_dir", "version"]

PUBLIC_NAMES: list[str] = [
    "Movra",
    "async_",
    "convert",
    "database",
    "export",
    "messages",
    "parse",
    "placeholders",
    "stream",
    "types",
    "write",
]

# The public names after the wrapper class are all module names.
_PUBLIC_MODULES = frozenset(PUBLIC_NAMES[1:])

_LEGACY_MODULES = frozenset({"db", "exporters", "io", "office", "parsers", "quick_parse"})

_STRUCTURE = "movra.data.structure"
_TAG_TYPES = "movra.data.tag_types"

_LEGACY_TYPES: dict[str, tuple[str, str]] = {
    "AdjacentContext": (_STRUCTURE, "AdjacentContext"),
    "BaseStructure": (_STRUCTURE, "BaseStructure"),
    "CodePart": (_STRUCTURE, "CodePart"),
    "Comment": (_STRUCTURE, "Comment"),
    "ConversionStats": (_STRUCTURE, "ConversionStats"),
    "Data": (_STRUCTURE, "Data"),
    "MatchResult": ("movra.logic", "MatchResult"),
    "Meta": (_STRUCTURE, "Meta"),
    "Origin": (_STRUCTURE, "Origin"),
    "Plural": (_STRUCTURE, "Plural"),
    "PluralCategory": (_STRUCTURE, "PluralCategory"),
    "SegmentPart": (_STRUCTURE, "SegmentPart"),
    "StreamingStructure": (_STRUCTURE, "StreamingStructure"),
    "Tags": (_STRUCTURE, "Tags"),
    "TargetData": (_STRUCTURE, "TargetData"),
    "TargetTags": (_STRUCTURE, "TargetTags"),
    "TextPart": (_STRUCTURE, "TextPart"),
    "TieData": (_TAG_TYPES, "TieData"),
    "TieType": (_TAG_TYPES, "TieType"),
    "TranslationStatus": (_STRUCTURE, "TranslationStatus"),
}


def get_attribute(name: str) -> Any:
    """The object the package root exposes under ``name``; imports its module now."""
    if not isinstance(name, str):
        raise TypeError(f"attribute name must be str, not {type(name).__name__}")
    if name == "__version__":
        return version()
    if name == "Movra":
        return importlib.import_module("movra.logic").Movra
    if name in _PUBLIC_MODULES or name in _LEGACY_MODULES:
        return importlib.import_module("movra." + name)
    entry = _LEGACY_TYPES.get(name)
    if entry is not None:
        module_name, attribute = entry
        return getattr(importlib.import_module(module_name), attribute)
    raise AttributeError(name)


def public_dir() -> list[str]:
    """A new list of the public names."""
    return list(PUBLIC_NAMES)


_UNKNOWN_VERSION = "0+unknown"


def version() -> str:
    """The installed distribution's version; from a source tree that is not installed,
    the version its pyproject.toml declares."""
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as distribution_version

    try:
        return distribution_version("movra")
    except PackageNotFoundError:
        pass
    import tomllib

    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    try:
        with pyproject.open("rb") as stream:
            project = tomllib.load(stream).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        return _UNKNOWN_VERSION
    declared = project.get("version")
    if project.get("name") != "movra" or not isinstance(declared, str):
        return _UNKNOWN_VERSION
    return declared


def namespace_dir(names: Iterable[str]) -> Callable[[], list[str]]:
    """A module ``__dir__`` that lists ``names``, the namespace's public names, alone.

    Attribute access is not changed: the module's other bindings stay reachable.
    """
    listed = sorted(names)

    def __dir__() -> list[str]:
        return list(listed)

    return __dir__
