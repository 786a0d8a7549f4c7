"""Shared types of the package under one name."""

from __future__ import annotations

import importlib
import importlib.util
import sys
from typing import Any

from movra._api import namespace_dir
from movra.data.interchange_types import (
    DEFAULT_DICT_FIELDS,
    DictField,
    StringMode,
    TranslationRow,
)
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    ConversionStats,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType

__all__ = [
    "DEFAULT_DICT_FIELDS",
    "AdjacentContext",
    "BaseStructure",
    "CanonicalPlaceholderText",
    "CodePart",
    "Comment",
    "ConversionDiagnostic",
    "ConversionOutcome",
    "ConversionReport",
    "ConversionStats",
    "Data",
    "DictField",
    "InlineCode",
    "InlineCodeKind",
    "InlineSemantic",
    "MatchResult",
    "Meta",
    "NativeCode",
    "Origin",
    "PlaceholderOccurrence",
    "PlaceholderProjection",
    "PlaceholderRole",
    "PlaceholderSyntax",
    "PlaceholderValueType",
    "Plural",
    "PluralCategory",
    "ReformedTarget",
    "Segment",
    "StreamingStructure",
    "StreamingTargetSplit",
    "StringMode",
    "TagAttribute",
    "TagIntegrityError",
    "TagSyntax",
    "Tags",
    "TargetData",
    "TargetTags",
    "TextPart",
    "TieData",
    "TieType",
    "TranslationRow",
    "TranslationStatus",
    "UnsupportedTagPolicy",
    "iter_rendered",
    "legacy_parts_match_text",
    "render_segment",
    "segment_from_legacy",
]

_PLACEHOLDER_NAMES = (
    "CanonicalPlaceholderText",
    "PlaceholderOccurrence",
    "PlaceholderProjection",
    "PlaceholderRole",
    "PlaceholderSyntax",
    "PlaceholderValueType",
    "ReformedTarget",
)

# Home modules that may not be part of this build yet: imported eagerly when
# present, otherwise resolved when one of their names is first read.
_DEFERRED: dict[str, str] = {"StreamingTargetSplit": "movra.data.targets"}
_DEFERRED.update(dict.fromkeys(_PLACEHOLDER_NAMES, "movra.placeholders"))


def _bind(module_name: str) -> None:
    module = importlib.import_module(module_name)
    for name, home in _DEFERRED.items():
        if home == module_name:
            globals()[name] = getattr(module, name)


def _initializing(module_name: str) -> bool:
    # A home module that is itself being imported (and imported this package
    # on the way) is bound at first access instead.
    module = sys.modules.get(module_name)
    return module is not None and getattr(module.__spec__, "_initializing", False)


for _home in ("movra.data.targets", "movra.placeholders"):
    if not _initializing(_home) and importlib.util.find_spec(_home) is not None:
        _bind(_home)
del _home

from movra.types.content import (  # noqa: E402
    ConversionDiagnostic,
    ConversionOutcome,
    ConversionReport,
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    iter_rendered,
    legacy_parts_match_text,
    render_segment,
    segment_from_legacy,
)
from movra.types.match import MatchResult  # noqa: E402


def __getattr__(name: str) -> Any:
    home = _DEFERRED.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        _bind(home)
    except ModuleNotFoundError as exc:
        if exc.name != home:
            raise
        raise AttributeError(
            f"module {__name__!r} has no attribute {name!r}: {home} is not available"
        ) from exc
    return globals()[name]


__dir__ = namespace_dir(__all__)
