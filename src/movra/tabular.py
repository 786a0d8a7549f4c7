"""Rules shared by every reader, writer and regenerator of translation tables.

A table has one unit per row: a source column, target columns named by locale, and
optional id, status and comment columns. This module holds the header vocabulary,
the import options with their column selectors, the resolution of a column layout
from the first row, the mapping of a row to a unit, and the export projection of a
document to a column list and one row per unit.

Every function here is pure; the records are immutable and may be shared between
threads. Values named in messages are shown by their ``repr``.
"""

from __future__ import annotations

import functools
import json
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any

from movra.compat import StrEnum
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.data.targets import target_status, target_text

__all__ = [
    "ColumnSelector",
    "ColumnSelectorMode",
    "ExportHeaderStyle",
    "HeaderMode",
    "ResolvedTabularLayout",
    "Structure",
    "TabularExportOptions",
    "TabularImportOptions",
    "build_export_options",
    "build_import_options",
    "column_reference_to_index",
    "ensure_single_target",
    "export_fieldnames",
    "export_record",
    "infer_locales_from_filename",
    "iter_items",
    "make_tabular_data",
    "tabular_data_maker",
    "normalize_language_header",
    "parse_base_lang",
    "parse_status",
    "resolve_tabular_layout",
    "selector_from_user",
]

EXTRA_COLUMNS_EXTENSION = "tabular_extra_columns"
TARGET_COLUMN_EXTENSION = "tabular_target_column"

_ARG_TYPE = "{name} must be {expected}, got {got}"
_COLUMN_REFERENCE = "Column reference {value!r} must use spreadsheet letters such as A or AB"
_DUPLICATE_LANGUAGE = "Duplicate language header {locale!r} is ambiguous"
_HEADER_REQUIRED = "{label} header row is required but file is empty"
_INDEX_OUTSIDE = "{role} column index {index} is outside the {label} row width"
_NAME_NEEDS_HEADER = "{role} column selector {name!r} requires a header row"
_NAME_UNRESOLVED = "{role} column selector {name!r} does not resolve"
_TARGET_UNRESOLVED = "Target column selector for {locale!r} does not resolve"


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _type_error(name, "str", value)


def _check_opt_text(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _type_error(name, "str or None", value)


def _check_flag(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _type_error(name, "bool", value)


def _check_int(name: str, value: object) -> None:
    if not isinstance(value, int) or value.__class__ is bool:
        raise _type_error(name, "int", value)


# ---------------------------------------------------------------------------
# Vocabulary


class HeaderMode(StrEnum):
    """Whether the first row of a table is a header row."""

    AUTO = "auto"
    PRESENT = "present"
    ABSENT = "absent"


class ColumnSelectorMode(StrEnum):
    """How a `ColumnSelector` picks its column."""

    AUTO = "auto"
    NAME = "name"
    INDEX = "index"
    ABSENT = "absent"


class ExportHeaderStyle(StrEnum):
    """How the language columns of an exported table are named."""

    GENERIC = "generic"
    LOCALE = "locale"


@dataclass(frozen=True, slots=True)
class ColumnSelector:
    """One column choice: automatic, by header name, by 0-based position, or none."""

    mode: ColumnSelectorMode = ColumnSelectorMode.AUTO
    name: str = ""
    index: int = -1

    def __post_init__(self) -> None:
        if self.mode.__class__ is not ColumnSelectorMode:
            raise _type_error("mode", "ColumnSelectorMode", self.mode)
        _check_text("name", self.name)
        _check_int("index", self.index)

    @classmethod
    def auto(cls) -> ColumnSelector:
        return cls()

    @classmethod
    def name_selector(cls, name: str) -> ColumnSelector:
        return cls(ColumnSelectorMode.NAME, name, -1)

    @classmethod
    def index_selector(cls, index: int) -> ColumnSelector:
        return cls(ColumnSelectorMode.INDEX, "", index)

    @classmethod
    def absent(cls) -> ColumnSelector:
        return cls(ColumnSelectorMode.ABSENT)


_AUTO_SELECTOR = ColumnSelector()


def _empty_mapping() -> Mapping[str, Any]:
    return MappingProxyType({})


@dataclass(frozen=True, slots=True)
class TabularImportOptions:
    """The import options of a CSV file or an XLSX worksheet."""

    header_mode: HeaderMode = HeaderMode.AUTO
    include_header_as_data: bool = False
    source_column: ColumnSelector = field(default_factory=ColumnSelector)
    target_columns: Mapping[str, ColumnSelector] = field(default_factory=_empty_mapping)
    id_column: ColumnSelector = field(default_factory=ColumnSelector)
    status_column: ColumnSelector = field(default_factory=ColumnSelector)
    comment_column: ColumnSelector = field(default_factory=ColumnSelector)
    sheet_name: str = ""
    sheet_index: int = 0
    preserve_extra_columns: bool = True
    strict_language_headers: bool = True

    def __post_init__(self) -> None:
        # Held read-only, on a private copy: a view given by the caller may sit on its dict.
        object.__setattr__(self, "target_columns", MappingProxyType(dict(self.target_columns)))


@dataclass(frozen=True, slots=True)
class ResolvedTabularLayout:
    """The column layout of one table, resolved from its first row; -1 is no column."""

    has_header: bool
    include_header_as_data: bool
    source_column: int
    target_columns: Mapping[str, int]
    id_column: int
    status_column: int
    comment_column: int
    extra_columns: Mapping[str, int]
    source_locale: str
    target_locale: str | None
    target_locales: tuple[str, ...]
    source_language: str | None
    target_language: str | None
    target_languages: tuple[str, ...]

    def __post_init__(self) -> None:
        for name in ("target_columns", "extra_columns"):
            object.__setattr__(self, name, MappingProxyType(dict(getattr(self, name))))
        for name in ("target_locales", "target_languages"):
            value = getattr(self, name)
            if value.__class__ is not tuple:
                object.__setattr__(self, name, tuple(value))


@dataclass(frozen=True, slots=True)
class TabularExportOptions:
    """The export options of both spreadsheet writers."""

    header_style: ExportHeaderStyle = ExportHeaderStyle.GENERIC
    write_header: bool = True
    source_column_name: str = ""
    target_column_name: str = ""
    include_id: bool = True
    include_status: bool = True
    include_comment: bool = True
    include_target: bool = True
    column_order: tuple[str, ...] = ()


Structure = BaseStructure | StreamingStructure

_METADATA_ALIASES: Mapping[str, str] = MappingProxyType(
    {"id": "id", "source": "source", "target": "target", "status": "status", "comment": "comment"}
)
_ROLE_TITLES = MappingProxyType(
    {"source": "Source", "target": "Target", "id": "Id", "status": "Status", "comment": "Comment"}
)

_LANGUAGE_HEADER_RE = re.compile(r"^[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{2,8})*$")
_COLUMN_LETTER_RE = re.compile(r"^[A-Za-z]+$")


@functools.cache
def _language_codes() -> frozenset[str]:
    """The primary language subtags a header may start with; built at first use."""
    from movra.data.lang_codes import Language

    return frozenset(name.rstrip("_").lower() for name in Language.__members__)


def __getattr__(name: str) -> object:
    if name == "_LANGUAGE_CODES":
        return _language_codes()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


_STATUS_BY_VALUE: Mapping[str, TranslationStatus] = MappingProxyType(
    {member.value: member for member in TranslationStatus}
)

_BOM = "\ufeff"


def normalize_language_header(value: str) -> str:
    """The canonical locale code of a header cell, or "" when it is no language header."""
    _check_text("value", value)
    text = value.strip().lstrip(_BOM)
    if _LANGUAGE_HEADER_RE.fullmatch(text) is None:
        return ""
    first, *rest = text.replace("_", "-").split("-")
    first = first.lower()
    if first not in _language_codes():
        return ""
    parts = [first]
    for subtag in rest:
        size = len(subtag)
        if size == 4 and subtag.isalpha():
            parts.append(subtag[0].upper() + subtag[1:].lower())
        elif size == 2 and subtag.isalpha():
            parts.append(subtag.upper())
        elif size == 3 and subtag.isdigit():
            parts.append(subtag)
        else:
            parts.append(subtag.lower())
    return "-".join(parts)


def _normalize_header_cells(raw_header_cells: Iterable[str]) -> list[str]:
    """The header row as layout resolution compares it: cells trimmed, no leading mark."""
    cells = []
    for cell in raw_header_cells:
        if not isinstance(cell, str):
            raise _type_error("header cell", "str", cell)
        cells.append(cell.strip())
    if cells:
        cells[0] = cells[0].lstrip(_BOM)
    return cells


def _canonical_locale(locale: str) -> str:
    return normalize_language_header(locale) or locale


@functools.lru_cache(maxsize=64)
def _parse_status_cached(value: str) -> TranslationStatus:
    word = value.strip().lower()
    if not word:
        return TranslationStatus.UNKNOWN
    return _STATUS_BY_VALUE.get(word, TranslationStatus.UNKNOWN)


def parse_status(value: str) -> TranslationStatus:
    """The status of a status cell; an empty or unknown word is ``UNKNOWN``."""
    _check_text("value", value)
    if not value:
        return TranslationStatus.UNKNOWN
    return _parse_status_cached(value)


def parse_base_lang(locale: str) -> str:
    """The lower-cased primary subtag of a locale code."""
    _check_text("locale", locale)
    return locale.replace("_", "-").partition("-")[0].lower()


# ---------------------------------------------------------------------------
# Import options and column selectors

_ABSENT_WORDS = frozenset({"absent", "false", "none", "off"})


def _looks_like_column_reference(value: str) -> bool:
    _check_text("value", value)
    text = value.strip()
    if _COLUMN_LETTER_RE.fullmatch(text) is None:
        return False
    size = len(text)
    if size == 1:
        return True
    return size <= 3 and text.isupper()


def column_reference_to_index(value: str) -> int:
    """The 0-based column of spreadsheet letters: A is 0, Z 25, AA 26."""
    _check_text("value", value)
    text = value.strip()
    # The shape is tested before upper-casing: "ß" upper-cases to "SS".
    if _COLUMN_LETTER_RE.fullmatch(text) is None or len(text) > 3:
        raise ValueError(_COLUMN_REFERENCE.format(value=value))
    text = text.upper()
    total = 0
    for letter in text:
        total = total * 26 + (ord(letter) - 64)
    return total - 1


def selector_from_user(value: str, *, allow_absent: bool = True) -> ColumnSelector:
    """The selector of one user column choice: auto, an absent word, letters or a name."""
    _check_text("value", value)
    _check_flag("allow_absent", allow_absent)
    cleaned = value.strip()
    key = cleaned.lower()
    if not cleaned or key == "auto":
        return ColumnSelector.auto()
    if allow_absent and key in _ABSENT_WORDS:
        return ColumnSelector.absent()
    if _looks_like_column_reference(cleaned):
        return ColumnSelector.index_selector(column_reference_to_index(cleaned))
    return ColumnSelector.name_selector(cleaned)


def _target_selectors_from_user(
    target_column: str, target_columns: Mapping[str, str] | None
) -> dict[str, ColumnSelector]:
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise _type_error("target_columns", "a mapping of str to str or None", target_columns)
    if target_columns:
        result: dict[str, ColumnSelector] = {}
        for key, value in target_columns.items():
            if not isinstance(key, str) or not isinstance(value, str):
                raise TypeError(
                    "target_columns must map str to str, got "
                    f"({type(key).__name__}, {type(value).__name__})"
                )
            if _looks_like_column_reference(key):
                result[value] = selector_from_user(key, allow_absent=False)
            else:
                result[key] = selector_from_user(value, allow_absent=False)
        return result
    _check_text("target_column", target_column)
    if target_column.strip().lower() == "auto":
        return {}
    return {"": selector_from_user(target_column, allow_absent=False)}


def build_import_options(
    *,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
) -> TabularImportOptions:
    """The import options record of a caller's tabular keywords."""
    _check_text("header_mode", header_mode)
    _check_flag("include_header_as_data", include_header_as_data)
    _check_text("source_column", source_column)
    _check_text("target_column", target_column)
    _check_text("id_column", id_column)
    _check_text("status_column", status_column)
    _check_text("comment_column", comment_column)
    _check_text("sheet_name", sheet_name)
    _check_int("sheet_index", sheet_index)
    _check_flag("preserve_extra_columns", preserve_extra_columns)
    _check_flag("strict_language_headers", strict_language_headers)
    mode = HeaderMode(header_mode)
    source = selector_from_user(source_column, allow_absent=False)
    targets = _target_selectors_from_user(target_column, target_columns)
    return TabularImportOptions(
        header_mode=mode,
        include_header_as_data=include_header_as_data,
        source_column=source,
        target_columns=targets,
        id_column=selector_from_user(id_column),
        status_column=selector_from_user(status_column),
        comment_column=selector_from_user(comment_column),
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )


def ensure_single_target(layout: ResolvedTabularLayout, requested_target: str | None) -> str | None:
    """The one target locale that layout resolution settled, whatever was requested."""
    if layout.__class__ is not ResolvedTabularLayout:
        raise _type_error("layout", "ResolvedTabularLayout", layout)
    _check_opt_text("requested_target", requested_target)
    return layout.target_locale


def _filename_locale_pair(source: str, target: str) -> tuple[str, str | None]:
    source_code = normalize_language_header(source)
    target_code = normalize_language_header(target)
    if not source_code or not target_code:
        return "", None
    return source_code, target_code


def infer_locales_from_filename(filepath: str) -> tuple[str, str | None]:
    """(source, target) locales named by a file name such as en-de.csv, or ("", None)."""
    _check_text("filepath", filepath)
    name = filepath.rpartition("/")[2]
    stem = name.rpartition(".")[0] if "." in name else name
    for separator in ("-", "_"):
        if separator not in stem:
            continue
        parts = stem.split(separator)
        if len(parts) == 2:
            return _filename_locale_pair(parts[0], parts[1])
        if len(parts) == 4:
            return _filename_locale_pair(separator.join(parts[:2]), separator.join(parts[2:]))
    return "", None


# ---------------------------------------------------------------------------
# Layout resolution


def _metadata_columns(header_cells: Sequence[str]) -> dict[str, int]:
    columns: dict[str, int] = {}
    for index, cell in enumerate(header_cells):
        role = _METADATA_ALIASES.get(cell.strip().lower())
        if role is not None and role not in columns:
            columns[role] = index
    return columns


_TARGET_PREFIX = "target_"


def _language_columns(
    header_cells: Sequence[str], metadata_columns: Mapping[str, int], options: TabularImportOptions
) -> tuple[dict[str, int], frozenset[int]]:
    """The language columns by locale, and those of them named "target_" + a locale, which
    only ever hold targets (the writer names the columns of several targets so)."""
    languages: dict[str, int] = {}
    target_only: set[int] = set()
    if options.header_mode is HeaderMode.ABSENT:
        # A row that is never a header names no languages.
        return languages, frozenset()
    metadata = set(metadata_columns.values())
    strict = options.strict_language_headers
    for index, cell in enumerate(header_cells):
        if index in metadata:
            continue
        locale = normalize_language_header(cell)
        prefixed = False
        if not locale and cell[: len(_TARGET_PREFIX)].lower() == _TARGET_PREFIX:
            locale = normalize_language_header(cell[len(_TARGET_PREFIX) :])
            prefixed = bool(locale)
        if not locale:
            continue
        if locale in languages and strict:
            raise ValueError(_DUPLICATE_LANGUAGE.format(locale=locale))
        if locale in languages:
            target_only.discard(languages[locale])
        languages[locale] = index
        if prefixed:
            target_only.add(index)
    return languages, frozenset(target_only)


def header_locales(raw_header_cells: Sequence[str], options: TabularImportOptions) -> set[str]:
    """The locales that the language columns of a first row name (none without a header)."""
    cells = _normalize_header_cells(raw_header_cells)
    lenient = options
    if options.strict_language_headers:
        lenient = TabularImportOptions(
            header_mode=options.header_mode, strict_language_headers=False
        )
    languages, _ = _language_columns(cells, _metadata_columns(cells), lenient)
    return set(languages)


def _has_header(
    header_mode: HeaderMode,
    metadata_columns: Mapping[str, int],
    language_columns: Mapping[str, int],
) -> bool:
    if header_mode is HeaderMode.PRESENT:
        return True
    if header_mode is HeaderMode.ABSENT:
        return False
    return bool(metadata_columns) or bool(language_columns)


def _resolve_selector(
    selector: ColumnSelector,
    has_header: bool,
    header_cells: Sequence[str],
    width: int,
    role: str,
    format_label: str,
) -> int:
    mode = selector.mode
    if mode is ColumnSelectorMode.INDEX:
        index = selector.index
        if 0 <= index < width:
            return index
        raise ValueError(
            _INDEX_OUTSIDE.format(role=_ROLE_TITLES[role], index=index, label=format_label)
        )
    if mode is ColumnSelectorMode.NAME:
        name = selector.name
        if not has_header:
            raise ValueError(_NAME_NEEDS_HEADER.format(role=_ROLE_TITLES[role], name=name))
        wanted = name.strip().lower()
        for index, cell in enumerate(header_cells):
            if cell.strip().lower() == wanted:
                return index
        raise ValueError(_NAME_UNRESOLVED.format(role=_ROLE_TITLES[role], name=name))
    return -1


def _match_locale(locale: str, language_columns: Mapping[str, int]) -> int:
    if not locale:
        return -1
    key = _canonical_locale(locale)
    column = language_columns.get(key)
    if column is not None:
        return column
    base = parse_base_lang(locale)
    found = [col for code, col in language_columns.items() if parse_base_lang(code) == base]
    return found[0] if len(found) == 1 else -1


def _resolve_source_column(
    selector: ColumnSelector,
    has_header: bool,
    header_cells: Sequence[str],
    metadata_columns: Mapping[str, int],
    language_columns: Mapping[str, int],
    source_locale: str,
    width: int,
    format_label: str,
    target_only: frozenset[int] = frozenset(),
) -> int:
    column = _resolve_selector(selector, has_header, header_cells, width, "source", format_label)
    if column >= 0:
        return column
    if not has_header:
        return 0
    column = _match_locale(source_locale, language_columns)
    if column >= 0:
        return column
    if "source" in metadata_columns:
        return metadata_columns["source"]
    for column in language_columns.values():
        return column
    metadata = set(metadata_columns.values())
    for column in range(width):
        if column not in metadata and column not in target_only:
            return column
    return 0


def _resolve_target_columns(
    target_selectors: Mapping[str, ColumnSelector],
    has_header: bool,
    header_cells: Sequence[str],
    metadata_columns: Mapping[str, int],
    language_columns: Mapping[str, int],
    source_column: int,
    target_locale: str | None,
    width: int,
    format_label: str,
) -> dict[str, int]:
    if target_selectors:
        targets: dict[str, int] = {}
        for requested, selector in target_selectors.items():
            locale = requested or target_locale or ""
            if (
                selector.mode is ColumnSelectorMode.AUTO
                or selector.mode is ColumnSelectorMode.ABSENT
            ):
                raise ValueError(_TARGET_UNRESOLVED.format(locale=locale))
            column = _resolve_selector(
                selector, has_header, header_cells, width, "target", format_label
            )
            targets[_canonical_locale(locale)] = column
        return targets
    if not has_header:
        return {}
    if not target_locale:
        if "target" in metadata_columns:
            return {"": metadata_columns["target"]}
        return {
            locale: column for locale, column in language_columns.items() if column != source_column
        }
    column = _match_locale(target_locale, language_columns)
    if column >= 0:
        return {_canonical_locale(target_locale): column}
    if "target" in metadata_columns:
        return {target_locale: metadata_columns["target"]}
    return {}


def _resolve_source_locale(
    source_locale: str, source_column: int, language_columns: Mapping[str, int]
) -> str:
    for locale, column in language_columns.items():
        if column == source_column:
            return locale
    if source_locale:
        return _canonical_locale(source_locale)
    return ""


def _resolve_target_locale(target_locale: str | None, targets: Mapping[str, int]) -> str | None:
    if target_locale:
        return _canonical_locale(target_locale)
    if len(targets) == 1:
        (key,) = targets
        return key or None
    return None


def _resolve_target_locales(
    target_locale: str | None, targets: Mapping[str, int]
) -> tuple[str, ...]:
    if target_locale:
        return (_canonical_locale(target_locale),)
    return tuple(key for key in targets if key)


def _resolve_optional_column(
    selector: ColumnSelector,
    role: str,
    has_header: bool,
    header_cells: Sequence[str],
    metadata_columns: Mapping[str, int],
    width: int,
    format_label: str,
) -> int:
    if selector.mode is ColumnSelectorMode.AUTO:
        if not has_header:
            return -1
        return metadata_columns.get(role, -1)
    return _resolve_selector(selector, has_header, header_cells, width, role, format_label)


def _extra_columns(
    header_cells: Sequence[str], width: int, used_columns: set[int], preserve: bool
) -> dict[str, int]:
    extras: dict[str, int] = {}
    if not preserve:
        return extras
    count = len(header_cells)
    for column in range(width):
        if column in used_columns:
            continue
        name = header_cells[column] if column < count else ""
        extras[name or f"column_{column}"] = column
    return extras


def resolve_tabular_layout(
    raw_header_cells: Sequence[str],
    row_width: int,
    options: TabularImportOptions,
    source_locale: str,
    target_locale: str | None,
    format_label: str,
) -> ResolvedTabularLayout:
    """The column layout of a table from its first row, the options and the requested locales."""
    _check_int("row_width", row_width)
    if options.__class__ is not TabularImportOptions:
        raise _type_error("options", "TabularImportOptions", options)
    _check_text("source_locale", source_locale)
    _check_opt_text("target_locale", target_locale)
    _check_text("format_label", format_label)
    cells = _normalize_header_cells(raw_header_cells)
    metadata = _metadata_columns(cells)
    languages, target_only = _language_columns(cells, metadata, options)
    # A "target_" column is never the source.
    source_languages = (
        {locale: column for locale, column in languages.items() if column not in target_only}
        if target_only
        else languages
    )
    has_header = _has_header(options.header_mode, metadata, languages)
    if options.header_mode is HeaderMode.PRESENT and not cells:
        raise ValueError(_HEADER_REQUIRED.format(label=format_label.upper()))
    width = max(row_width, len(cells), 1)
    source_column = _resolve_source_column(
        options.source_column,
        has_header,
        cells,
        metadata,
        source_languages,
        source_locale,
        width,
        format_label,
        target_only,
    )
    targets = _resolve_target_columns(
        options.target_columns,
        has_header,
        cells,
        metadata,
        languages,
        source_column,
        target_locale,
        width,
        format_label,
    )
    resolved_source = _resolve_source_locale(source_locale, source_column, source_languages)
    resolved_target = _resolve_target_locale(target_locale, targets)
    resolved_targets = _resolve_target_locales(target_locale, targets)
    optional = [
        _resolve_optional_column(selector, role, has_header, cells, metadata, width, format_label)
        for selector, role in (
            (options.id_column, "id"),
            (options.status_column, "status"),
            (options.comment_column, "comment"),
        )
    ]
    id_column, status_column, comment_column = optional
    used = {source_column, id_column, status_column, comment_column, *targets.values()}
    extras = _extra_columns(
        cells, width, used, options.preserve_extra_columns if has_header else False
    )
    return ResolvedTabularLayout(
        has_header=has_header,
        include_header_as_data=options.include_header_as_data,
        source_column=source_column,
        target_columns=targets,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        extra_columns=extras,
        source_locale=resolved_source,
        target_locale=resolved_target,
        target_locales=resolved_targets,
        source_language=parse_base_lang(resolved_source) if resolved_source else None,
        target_language=parse_base_lang(resolved_target) if resolved_target else None,
        target_languages=tuple(parse_base_lang(locale) for locale in resolved_targets),
    )


# ---------------------------------------------------------------------------
# Row to unit


def _cell(row: Sequence[str], index: int) -> str:
    if 0 <= index < len(row):
        return row[index]
    return ""


def _tabular_unit_id(id_text: str, row_index: int, format_label: str) -> str:
    """The unit id of a data row: its id cell's text, else "<format>:<row index>"."""
    return id_text or f"{format_label}:{row_index}"


def make_tabular_data(
    row: Sequence[str],
    row_index: int,
    layout: ResolvedTabularLayout,
    format_label: str,
    target_locale: str | None,
) -> tuple[str, Data]:
    """The unit id and unit of one data row; ``target_locale`` None gives every target."""
    size = len(row)
    column = layout.id_column
    unit_id = _tabular_unit_id(row[column] if 0 <= column < size else "", row_index, format_label)
    column = layout.status_column
    cell = row[column] if 0 <= column < size else ""
    status = _parse_status_cached(cell) if cell else TranslationStatus.UNKNOWN
    target = None
    targets: dict[str, TargetData] = {}
    if target_locale is None:
        for locale, column in layout.target_columns.items():
            cell = row[column] if 0 <= column < size else ""
            if locale:
                targets[locale] = TargetData(text=cell or None, status=status)
            else:
                # A target column without a locale is the unit's own target.
                target = cell or None
    else:
        column = layout.target_columns.get(target_locale, -1)
        target = (row[column] if 0 <= column < size else "") or None
    column = layout.comment_column
    note = row[column].strip() if 0 <= column < size else ""
    column = layout.source_column
    source = row[column] if 0 <= column < size else ""
    # Empty comments and extensions are left to the unit's own defaults.
    unit = Data(source=source, target=target, targets=targets, status=status)
    if note:
        unit.comments = [Comment(context=note)]
    extensions: dict[str, Any] = {}
    for name, column in layout.extra_columns.items():
        if 0 <= column < size:
            cell = row[column]
            if cell:
                extensions[name] = cell
    if extensions:
        unit.extensions = extensions
    return unit_id, unit


def _builder_layout(layout: ResolvedTabularLayout, target_locale: str | None) -> tuple[Any, ...]:
    """The columns of ``layout`` as the compiled unit builder takes them."""
    several = None if target_locale is not None else tuple(layout.target_columns.items())
    single = -1 if target_locale is None else layout.target_columns.get(target_locale, -1)
    return (
        layout.id_column,
        layout.status_column,
        layout.comment_column,
        layout.source_column,
        several,
        single,
        tuple(layout.extra_columns.items()),
    )


def tabular_data_maker(
    layout: ResolvedTabularLayout, format_label: str, target_locale: str | None
) -> Callable[[Sequence[str], int], tuple[str, Data]]:
    """``make(row, row_index)``: the unit id and unit of a data row as `make_tabular_data`
    makes them, for one pass over a table. The compiled builder makes a row of text
    cells (its units keep their containers away from the cyclic collector until a
    field is read); this module's code makes any other row, and every row without it."""
    try:
        from movra._movra_native import (  # type: ignore[attr-defined]
            tabular_unit,
            tabular_unit_builder,
        )
    except ImportError:
        builder = None
    else:
        builder = tabular_unit_builder(
            _builder_layout(layout, target_locale),
            format_label,
            Data,
            TargetData,
            Comment,
            TranslationStatus.UNKNOWN,
            _parse_status_cached,
        )

    def make_here(row: Sequence[str], row_index: int) -> tuple[str, Data]:
        return make_tabular_data(row, row_index, layout, format_label, target_locale)

    if builder is None:
        return make_here

    def make(row: Sequence[str], row_index: int) -> tuple[str, Data]:
        made = tabular_unit(builder, row, row_index)
        return make_here(row, row_index) if made is None else made  # type: ignore[no-any-return]

    return make


# ---------------------------------------------------------------------------
# Export projection

_FIXED_WORDS = frozenset({"id", "source", "target", "status", "comment"})


def build_export_options(
    *,
    header_style: str = "generic",
    write_header: bool = True,
    source_column_name: str = "",
    target_column_name: str = "",
    include_id: bool = True,
    include_status: bool = True,
    include_comment: bool = True,
    include_target: bool = True,
    column_order: Iterable[str] = (),
) -> TabularExportOptions:
    """The export options record of a writer's keywords."""
    _check_text("header_style", header_style)
    _check_flag("write_header", write_header)
    _check_text("source_column_name", source_column_name)
    _check_text("target_column_name", target_column_name)
    _check_flag("include_id", include_id)
    _check_flag("include_status", include_status)
    _check_flag("include_comment", include_comment)
    _check_flag("include_target", include_target)
    if isinstance(column_order, str | bytes) or not isinstance(column_order, Iterable):
        raise _type_error("column_order", "an iterable of str", column_order)
    order = tuple(column_order)
    for name in order:
        _check_text("column_order item", name)
    return TabularExportOptions(
        header_style=ExportHeaderStyle(header_style),
        write_header=write_header,
        source_column_name=source_column_name,
        target_column_name=target_column_name,
        include_id=include_id,
        include_status=include_status,
        include_comment=include_comment,
        include_target=include_target,
        column_order=order,
    )


def _check_document(document: object) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _check_export_options(options: object) -> None:
    if options.__class__ is not TabularExportOptions:
        raise _type_error("options", "TabularExportOptions", options)


def _source_export_name(document: Structure, options: TabularExportOptions) -> str:
    if options.source_column_name:
        return options.source_column_name
    locale = document.source_locale
    if options.header_style is ExportHeaderStyle.LOCALE and locale and locale not in _FIXED_WORDS:
        return locale
    return "source"


def _target_export_name(document: Structure, options: TabularExportOptions) -> str:
    if options.target_column_name:
        return options.target_column_name
    locale = document.target_locale
    if options.header_style is ExportHeaderStyle.LOCALE and locale and locale not in _FIXED_WORDS:
        return locale
    return "target"


def _document_target_locales(document: Structure) -> Sequence[str]:
    if document.target_locales:
        return document.target_locales
    if document.target_locale is not None:
        return (document.target_locale,)
    return ()


def _document_has_target(document: Structure) -> bool:
    if document.target_locale is not None or document.target_locales:
        return True
    # A table read with a target column but no locale says so in its extensions.
    if document.extensions.get(TARGET_COLUMN_EXTENSION) == "true":
        return True
    # A table read with a target column but no locale gives units their own target
    # and the document no target locale; a document in memory shows that in its units.
    if document.__class__ is BaseStructure:
        return any(unit.target is not None for unit in document.data.values())  # type: ignore[union-attr]
    return False


def _target_export_name_for_locale(
    document: Structure, options: TabularExportOptions, locale: str
) -> str:
    if len(_document_target_locales(document)) == 1:
        return _target_export_name(document, options)
    if options.header_style is ExportHeaderStyle.LOCALE and locale not in _FIXED_WORDS:
        return locale
    return "target_" + locale


def _target_export_names(document: Structure, options: TabularExportOptions) -> list[str]:
    locales = _document_target_locales(document)
    if len(locales) >= 2 and not options.target_column_name:
        return [_target_export_name_for_locale(document, options, locale) for locale in locales]
    return [_target_export_name(document, options)]


def export_fieldnames(document: Structure, options: TabularExportOptions) -> list[str]:
    """The column names of ``document``: from its metadata, and for a whole document without
    target locales from whether its units hold their own targets."""
    _check_document(document)
    _check_export_options(options)
    if options.column_order:
        return list(options.column_order)
    names = []
    if options.include_id:
        names.append("id")
    names.append(_source_export_name(document, options))
    if options.include_target and _document_has_target(document):
        names.extend(_target_export_names(document, options))
    if options.include_status:
        names.append("status")
    if options.include_comment:
        names.append("comment")
    listed = set(names)
    names.extend(name for name in _document_extra_columns(document) if name not in listed)
    return names


def _document_extra_columns(document: Structure) -> tuple[str, ...]:
    """The extra column names a table read recorded in the document, in layout order."""
    recorded = document.extensions.get(EXTRA_COLUMNS_EXTENSION)
    if not isinstance(recorded, str) or not recorded:
        return ()
    try:
        names = json.loads(recorded)
    except ValueError:
        return ()
    if not isinstance(names, list):
        return ()
    seen: dict[str, None] = {}
    for name in names:
        if isinstance(name, str) and name:
            seen.setdefault(name, None)
    return tuple(seen)


def layout_extensions(layout: ResolvedTabularLayout) -> dict[str, str]:
    """The document extensions a table read records of its layout, so that a writer gives
    the same columns back: its extra columns and a target column without a locale."""
    extensions: dict[str, str] = {}
    if layout.extra_columns:
        extensions[EXTRA_COLUMNS_EXTENSION] = json.dumps(list(layout.extra_columns))
    if "" in layout.target_columns:
        extensions[TARGET_COLUMN_EXTENSION] = "true"
    return extensions


def iter_items(document: Structure) -> Iterable[tuple[str, Data]]:
    """The (unit id, unit) pairs of ``document``: a live view, or its one-time stream."""
    _check_document(document)
    if document.__class__ is BaseStructure:
        return document.data.items()  # type: ignore[union-attr]
    return document.items  # type: ignore[union-attr,no-any-return]


def _first_non_unknown_status(unit: Data) -> TranslationStatus:
    unknown = TranslationStatus.UNKNOWN
    for locale, target in unit.targets.items():
        if target is not None and locale.__class__ is str:
            status = target.status  # what target_status gives for a text key
        else:
            status = target_status(unit, locale)
        if status is not unknown:
            return status
    return unknown


# The value list a row is picked from: these slots, then one target text per locale
# of the document, then (when a target's status replaces the unit's) that status.
_ID_SLOT, _SOURCE_SLOT, _TARGET_SLOT, _STATUS_SLOT, _COMMENT_SLOT, _EMPTY_SLOT = range(6)
_FIRST_TEXT_SLOT = 6
_STATUS_TEXTS: dict[TranslationStatus, str] = {
    status: "" if status is TranslationStatus.UNKNOWN else status.value
    for status in TranslationStatus
}


@dataclass(frozen=True, slots=True)
class _RecordPlan:
    """Which value each column of a row takes, for one document, options and column list."""

    locales: tuple[str, ...]
    text_locales: bool  # every locale is a str, so its target is a plain lookup
    # (name, slot) for each distinct column name, in order of first appearance; in
    # the second, "status" takes the slot after the texts.
    picks: tuple[tuple[str, int], ...]
    picks_with_status: tuple[tuple[str, int], ...]
    extras: tuple[str, ...]  # extension names whose values follow the status slot
    target_status_counts: bool  # the document has no single target locale
    bad_names: tuple[object, ...]  # the first column name that is not text, if any


def _record_plan(
    document: Structure, options: TabularExportOptions, fieldnames: tuple[Any, ...]
) -> _RecordPlan:
    # The writes of a row, in their order; a later write to a name replaces the slot.
    source_name = _source_export_name(document, options)
    target_name = _target_export_name(document, options)
    slots = {
        "id": _ID_SLOT,
        source_name: _SOURCE_SLOT,
        "source": _SOURCE_SLOT,
        target_name: _TARGET_SLOT,
        "target": _TARGET_SLOT,
        "status": _STATUS_SLOT,
        "comment": _COMMENT_SLOT,
    }
    written = set(slots)
    locales = tuple(_document_target_locales(document))
    for slot, locale in enumerate(locales, _FIRST_TEXT_SLOT):
        slots[_target_export_name_for_locale(document, options, locale)] = slot
        if locale not in written:
            slots[locale] = slot
    status_slot = _FIRST_TEXT_SLOT + len(locales)
    extras = tuple(name for name in _document_extra_columns(document) if name not in slots)
    for slot, name in enumerate(extras, status_slot + 1):
        slots[name] = slot
    names: list[str] = []
    seen: set[str] = set()
    bad_names: tuple[object, ...] = ()
    for name in fieldnames:
        if not isinstance(name, str):
            bad_names = (name,)
            break
        if name not in seen:
            seen.add(name)
            names.append(name)
    picks = tuple((name, slots.get(name, _EMPTY_SLOT)) for name in names)
    with_status = tuple((name, status_slot if name == "status" else slot) for name, slot in picks)
    return _RecordPlan(
        locales=locales,
        text_locales=all(locale.__class__ is str for locale in locales),
        picks=picks,
        picks_with_status=with_status,
        extras=extras,
        target_status_counts=document.target_locale is None,
        bad_names=bad_names,
    )


_PLANS: dict[tuple[Any, ...], tuple[TabularExportOptions, _RecordPlan]] = {}
_MAX_PLANS = 64


def _plan_for(
    document: Structure, options: TabularExportOptions, fieldnames: Iterable[str]
) -> _RecordPlan:
    """The plan of a row, made once per document metadata, options and column list."""
    names = tuple(fieldnames)
    # The options are keyed by identity: the entry holds them, so the id stays theirs.
    key = (
        id(options),
        document.source_locale,
        document.target_locale,
        document.target_locales,
        document.extensions.get(EXTRA_COLUMNS_EXTENSION),
        names,
    )
    try:
        cached = _PLANS.get(key)
    except TypeError:  # something unhashable in the metadata or the column list
        return _record_plan(document, options, names)
    if cached is not None and cached[0] is options:
        return cached[1]
    plan = _record_plan(document, options, names)
    if len(_PLANS) >= _MAX_PLANS:
        _PLANS.clear()
    _PLANS[key] = (options, plan)
    return plan


def _extension_text(value: Any) -> str:
    if value.__class__ is str:
        return value  # type: ignore[no-any-return]
    return "" if value is None else str(value)


def export_record(
    document: Structure,
    unit_id: str,
    unit: Data,
    fieldnames: Iterable[str],
    options: TabularExportOptions,
) -> dict[str, str]:
    """One row of ``unit``: exactly one text per distinct name of ``fieldnames``."""
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if not isinstance(unit_id, str):
        raise _type_error("unit_id", "str", unit_id)
    if unit.__class__ is not Data:
        raise _type_error("unit", "Data", unit)
    if options.__class__ is not TabularExportOptions:
        raise _type_error("options", "TabularExportOptions", options)
    plan = _plan_for(document, options, fieldnames)
    legacy = unit.target
    comments = unit.comments
    targets = unit.targets
    values = [
        unit_id,
        unit.source,
        legacy or "",
        _STATUS_TEXTS[unit.status],
        "; ".join([note.context for note in comments if note.context]) if comments else "",
        "",
    ]
    if plan.text_locales:
        get = targets.get
        values += [
            (target.text if (target := get(locale)) is not None else legacy) or ""
            for locale in plan.locales
        ]
    else:
        values += [target_text(unit, locale) or "" for locale in plan.locales]
    picks = plan.picks
    if plan.target_status_counts and targets:
        first = _first_non_unknown_status(unit)
        if first is not TranslationStatus.UNKNOWN:
            values.append(first.value)
            picks = plan.picks_with_status
    if plan.extras:
        if len(values) == _FIRST_TEXT_SLOT + len(plan.locales):
            values.append("")
        values += [_extension_text(unit.extensions.get(name)) for name in plan.extras]
    if plan.bad_names:
        raise _type_error("column name", "str", plan.bad_names[0])
    return {name: values[slot] for name, slot in picks}
