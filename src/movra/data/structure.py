"""Document records: documents, units, targets, notes, plural forms and inline markup."""

from __future__ import annotations

import importlib
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

from movra.compat import StrEnum, field, record
from movra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from movra.data.tag_types import TieData

if TYPE_CHECKING:
    import os

    from movra.data.targets import StreamingTargetSplit
    from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
    from movra.office.options import OfficeExportOptions

__all__ = [
    "TranslationStatus",
    "PluralCategory",
    "Plural",
    "Meta",
    "Origin",
    "Comment",
    "TextPart",
    "CodePart",
    "SegmentPart",
    "Tags",
    "TargetTags",
    "TargetData",
    "AdjacentContext",
    "Data",
    "ExportProxy",
    "RegenProxy",
    "BaseStructure",
    "StreamingStructure",
    "ConversionStats",
]


class TranslationStatus(StrEnum):
    """Workflow state of a unit or of one of its translations."""

    NEW = "new"
    """Not translated yet (a PO entry without translation, XLIFF 2 "initial")."""
    DRAFT = "draft"
    """Translated but not final, such as a fuzzy PO entry or a TMX draft."""
    TRANSLATED = "translated"
    """Translated (XLIFF 2 "translated", a PO entry with a translation)."""
    REVIEWED = "reviewed"
    """Translated and reviewed (XLIFF 2 "reviewed")."""
    APPROVED = "approved"
    """Approved for use (XLIFF 2 "final")."""
    REJECTED = "rejected"
    """Refused by review."""
    UNKNOWN = "unknown"
    """No state recorded; the default of `Data.status` and `TargetData.status`."""


class PluralCategory(StrEnum):
    """Plural category of one plural form."""

    GENERIC = "generic"
    """A form outside the six CLDR categories."""
    ZERO = "zero"
    """The CLDR "zero" category."""
    ONE = "one"
    """The CLDR "one" category (in English, 1)."""
    TWO = "two"
    """The CLDR "two" category."""
    FEW = "few"
    """The CLDR "few" category."""
    MANY = "many"
    """The CLDR "many" category."""
    OTHER = "other"
    """The CLDR "other" category, which every language has."""


@record
class Plural:
    """One plural form of a unit or of a translation."""

    variant: str
    """The text of the plural variant (for a gettext entry, the plural source text)."""
    count: int | None = None
    """A count attached to the variant, or None."""
    category: PluralCategory | None = None
    """The plural category of this form, or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


@record
class Meta:
    """Usage, date and length metadata of a unit or of a translation."""

    usage_count: int | None = None
    """How often the unit has been used (TMX "usagecount"), or None."""
    last_used: str | None = None
    """When it was last used (TMX "lastusagedate"), as text, or None."""
    first_used: str | None = None
    """When it was first used, as text, or None."""
    created: str | None = None
    """When it was created (TMX "creationdate"), as text, or None."""
    updated: str | None = None
    """When it was last changed (TMX "changedate"), as text, or None."""
    max_length: int | None = None
    """The greatest length the text may have, or None."""
    min_length: int | None = None
    """The least length the text may have, or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


@record
class Origin:
    """Where a note comes from."""

    system: str | None = None
    """The system that wrote the note, or None."""
    project: str | None = None
    """The project the note belongs to, or None."""
    creator_id: str | None = None
    """The identifier of the note's author, or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


@record
class Comment:
    """A note attached to a unit or to a translation."""

    context: str
    """The text of the note."""
    timestamp: str | None = None
    """When the note was written, as text, or None."""
    origin: Origin | None = None
    """Where the note comes from, or None."""
    context_key: str | None = None
    """A key that identifies the note, or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


@record
class TextPart:
    """A run of plain text in a parts list."""

    value: str
    """The text of the run."""


@record
class CodePart:
    """An inline code in a parts list; ``ref`` is a key of the side's tag map."""

    ref: str
    """The key of the code's `TieData` in the tag map of the same side."""


SegmentPart = TextPart | CodePart


@record
class Tags:
    """Inline markup of a unit's source and of its single target."""

    source_tag_map: dict[str, TieData] = field(default_factory=dict)
    """The source's inline codes, by reference."""
    target_tag_map: dict[str, TieData] = field(default_factory=dict)
    """The inline codes of the unit's single ``target``, by reference."""
    source_parts: list[SegmentPart] = field(default_factory=list)
    """The source as a sequence of text runs and code references."""
    target_parts: list[SegmentPart] = field(default_factory=list)
    """The single ``target`` as a sequence of text runs and code references."""


@record
class TargetTags:
    """Inline markup of one translation."""

    tag_map: dict[str, TieData] = field(default_factory=dict)
    """The translation's inline codes, by reference."""
    parts: list[SegmentPart] = field(default_factory=list)
    """The translation as a sequence of text runs and code references."""


@record
class TargetData:
    """One locale's translation of a unit."""

    text: str | None = None
    """The translated text; None when there is no translation."""
    status: TranslationStatus = TranslationStatus.UNKNOWN
    """The workflow state of this translation."""
    tags: TargetTags | None = None
    """The inline markup of this translation, or None."""
    plural: Plural | None = None
    """The plural form of this translation, or None."""
    meta: Meta = field(default_factory=Meta)
    """The metadata of this translation."""
    comments: list[Comment] = field(default_factory=list)
    """The notes on this translation."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


@record
class AdjacentContext:
    """The unit before or after a unit, held as its context."""

    unit_id: str | None = None
    """The key of the neighbouring unit, or None."""
    source: str | None = None
    """Its source text, or None."""
    target: str | None = None
    """Its target text, or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


@record
class Data:
    """One translation unit.

    ``target`` is the unit's translation in its document's ``target_locale``: what the
    README's fill sets. ``targets`` maps a target locale to that locale's translation
    (`TargetData`); the TMX readers, the XLIFF stream and readers of files with several
    target languages fill it. A ``target`` and an entry of ``targets`` for the document's
    target locale are one translation on every writer and regenerator, written once: in
    a document read from TMX or streamed from XLIFF the ``target`` set after the read wins
    (the entry keeps its metadata, notes and stored data; an entry holding plural forms of
    another text is refused, naming the unit), in any other the entry wins.
    """

    source: str
    """The source text."""
    target: str | None = None
    """The translation into the document's one target locale (its ``target_locale``),
    or None; its markup is in ``tags`` and its state in ``status``."""
    targets: dict[str, TargetData] = field(default_factory=dict)
    """One `TargetData` per target locale, keyed by the locale. An entry for the
    document's ``target_locale`` and ``target`` are one translation, written once
    (see the class text for which wins)."""
    plural: Plural | None = None
    """The plural form of the unit, or None."""
    tags: Tags | None = None
    """The inline markup of the source and of the single ``target``, or None."""
    meta: Meta = field(default_factory=Meta)
    """The unit's metadata; never None."""
    status: TranslationStatus = TranslationStatus.UNKNOWN
    """The workflow state of the unit and of its single ``target``."""
    comments: list[Comment] = field(default_factory=list)
    """The notes on the unit."""
    previous_context: AdjacentContext | None = None
    """The unit before this one, or None."""
    next_context: AdjacentContext | None = None
    """The unit after this one, or None."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Further entries, name to text."""


# ---------------------------------------------------------------------------
# Argument checks shared by the document operations and the proxies


def _arg_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(f"{name} must be {expected}, not {type(value).__name__}")


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _arg_error(name, "bool", value)


def _check_optional_bool(name: str, value: object) -> None:
    if value is not None and value.__class__ is not bool:
        raise _arg_error(name, "bool or None", value)


def _check_str(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _arg_error(name, "str", value)


def _check_opt_str(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _arg_error(name, "str or None", value)


def _check_tuple(name: str, value: object) -> None:
    if not isinstance(value, tuple):
        raise _arg_error(name, "tuple", value)


def _check_office_options(value: object) -> None:
    if value is None:
        return
    try:
        options_cls = importlib.import_module("movra.office.options").OfficeExportOptions
    except ModuleNotFoundError as exc:
        if exc.name not in ("movra.office", "movra.office.options"):
            raise
        # Without the Office subsystem no options record can exist.
        raise _arg_error("options", "OfficeExportOptions or None", value) from None
    if not isinstance(value, options_cls):
        raise _arg_error("options", "OfficeExportOptions or None", value)


def _write_api() -> Any:
    return importlib.import_module("movra.parse.write")


def _regen_api() -> Any:
    return importlib.import_module("movra.parse.write.regen")


def _check_tabular_export(
    header_style: object,
    write_header: object,
    source_column_name: object,
    target_column_name: object,
    include_id: object,
    include_status: object,
    include_comment: object,
    include_target: object,
    column_order: object,
    resolve_placeholders: object,
) -> None:
    _check_str("header_style", header_style)
    _check_bool("write_header", write_header)
    _check_str("source_column_name", source_column_name)
    _check_str("target_column_name", target_column_name)
    _check_bool("include_id", include_id)
    _check_bool("include_status", include_status)
    _check_bool("include_comment", include_comment)
    _check_bool("include_target", include_target)
    _check_tuple("column_order", column_order)
    _check_bool("resolve_placeholders", resolve_placeholders)


def _check_tabular_regen(
    target_locale: object,
    source_locale: object,
    header_mode: object,
    include_header_as_data: object,
    source_column: object,
    target_column: object,
    target_columns: object,
    id_column: object,
    status_column: object,
    comment_column: object,
    preserve_extra_columns: object,
    strict_language_headers: object,
    resolve_placeholders: object,
) -> None:
    _check_opt_str("target_locale", target_locale)
    _check_str("source_locale", source_locale)
    _check_str("header_mode", header_mode)
    _check_bool("include_header_as_data", include_header_as_data)
    _check_str("source_column", source_column)
    _check_str("target_column", target_column)
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise _arg_error("target_columns", "a mapping or None", target_columns)
    _check_str("id_column", id_column)
    _check_str("status_column", status_column)
    _check_str("comment_column", comment_column)
    _check_bool("preserve_extra_columns", preserve_extra_columns)
    _check_bool("strict_language_headers", strict_language_headers)
    _check_bool("resolve_placeholders", resolve_placeholders)


def _proxy_setattr(self: Any, name: str, value: Any) -> None:
    if name == "_document" and value.__class__ not in (BaseStructure, StreamingStructure):
        raise TypeError(
            f"{type(self).__name__} requires a BaseStructure or StreamingStructure, "
            f"not {type(value).__name__}"
        )
    object.__setattr__(self, name, value)


def _proxy_delattr(self: Any, name: str) -> None:
    if name == "_document":
        raise AttributeError(
            f"'{type(self).__name__}' object attribute '_document' cannot be deleted"
        )
    object.__delattr__(self, name)


class ExportProxy:
    """Writes the bound document in one output format per method.

    ``document.export`` gives one; ``document.export.xliff(path)`` is
    ``movra.write.xliff(document, path)``, and so for every format.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document every method writes; a streamed one is read as it is written, so
        it can be written once.

    Raises
    ------
    TypeError
        ``document`` is neither a `BaseStructure` nor a `StreamingStructure`.
    """

    __slots__ = ("_document",)
    __setattr__ = _proxy_setattr
    __delattr__ = _proxy_delattr

    def __init__(self, document: BaseStructure | StreamingStructure) -> None:
        self._document = document

    def csv(
        self,
        filepath: str | os.PathLike[str],
        *,
        header_style: str = "generic",
        write_header: bool = True,
        source_column_name: str = "",
        target_column_name: str = "",
        include_id: bool = True,
        include_status: bool = True,
        include_comment: bool = True,
        include_target: bool = True,
        column_order: tuple[str, ...] = (),
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.csv` does."""
        _check_tabular_export(
            header_style,
            write_header,
            source_column_name,
            target_column_name,
            include_id,
            include_status,
            include_comment,
            include_target,
            column_order,
            resolve_placeholders,
        )
        return _write_api().csv(
            self._document,
            filepath=filepath,
            header_style=header_style,
            write_header=write_header,
            source_column_name=source_column_name,
            target_column_name=target_column_name,
            include_id=include_id,
            include_status=include_status,
            include_comment=include_comment,
            include_target=include_target,
            column_order=column_order,
            resolve_placeholders=resolve_placeholders,
        )

    def docx(
        self,
        filepath: DocumentSink,
        source_docx: DocumentSource | None = None,
        *,
        target_locale: str | None = None,
        options: OfficeExportOptions | None = None,
        resolve_placeholders: bool = True,
    ) -> OfficeExportResult:
        """Write the bound document as `movra.parse.write.docx` does."""
        _check_opt_str("target_locale", target_locale)
        _check_bool("resolve_placeholders", resolve_placeholders)
        _check_office_options(options)
        return _write_api().docx(
            self._document,
            filepath=filepath,
            source_docx=source_docx,
            target_locale=target_locale,
            options=options,
            resolve_placeholders=resolve_placeholders,
        )

    def html(
        self,
        filepath: str | os.PathLike[str],
        source_html: str | os.PathLike[str] | None = None,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.html` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _write_api().html(
            self._document,
            filepath=filepath,
            source_html=source_html,
            resolve_placeholders=resolve_placeholders,
        )

    def idml(
        self,
        filepath: str | os.PathLike[str],
        source_idml: str | os.PathLike[str],
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.idml` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _write_api().idml(
            self._document,
            filepath=filepath,
            source_idml=source_idml,
            resolve_placeholders=resolve_placeholders,
        )

    def json(
        self,
        filepath: str | os.PathLike[str],
        nested: bool = True,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.json` does."""
        _check_bool("nested", nested)
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _write_api().json(
            self._document,
            filepath=filepath,
            nested=nested,
            resolve_placeholders=resolve_placeholders,
        )

    def json_i18n(
        self,
        filepath: str | os.PathLike[str],
        nested: bool = True,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.json_i18n` does."""
        _check_bool("nested", nested)
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _write_api().json_i18n(
            self._document,
            filepath=filepath,
            nested=nested,
            resolve_placeholders=resolve_placeholders,
        )

    def movra(self, filepath: str | os.PathLike[str], *, resolve_placeholders: bool = True) -> None:
        """Write the bound document as `movra.parse.write.movra` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _write_api().movra(
            self._document, filepath=filepath, resolve_placeholders=resolve_placeholders
        )

    def po(self, filepath: str | os.PathLike[str], *, resolve_placeholders: bool = True) -> None:
        """Write the bound document as `movra.parse.write.po` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _write_api().po(
            self._document, filepath=filepath, resolve_placeholders=resolve_placeholders
        )

    def pptx(
        self,
        filepath: DocumentSink,
        source_pptx: DocumentSource | None = None,
        *,
        target_locale: str | None = None,
        options: OfficeExportOptions | None = None,
        resolve_placeholders: bool = True,
    ) -> OfficeExportResult:
        """Write the bound document as `movra.parse.write.pptx` does."""
        _check_opt_str("target_locale", target_locale)
        _check_bool("resolve_placeholders", resolve_placeholders)
        _check_office_options(options)
        return _write_api().pptx(
            self._document,
            filepath=filepath,
            source_pptx=source_pptx,
            target_locale=target_locale,
            options=options,
            resolve_placeholders=resolve_placeholders,
        )

    def tmx(self, filepath: str | os.PathLike[str], *, resolve_placeholders: bool = True) -> None:
        """Write the bound document as `movra.parse.write.tmx` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        document = self._document
        if (
            resolve_placeholders
            and _try_native_export(document, filepath, "tmx", False) is not None
        ):
            return None
        _write_api().tmx(document, filepath=filepath, resolve_placeholders=resolve_placeholders)
        return None

    def xliff(
        self,
        filepath: str | os.PathLike[str],
        *,
        group_by_resource: bool | None = None,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.xliff` does."""
        _check_optional_bool("group_by_resource", group_by_resource)
        _check_bool("resolve_placeholders", resolve_placeholders)
        document = self._document
        if (
            resolve_placeholders
            and _try_native_export(document, filepath, "xliff", group_by_resource) is not None
        ):
            return None
        _write_api().xliff(
            document,
            filepath=filepath,
            group_by_resource=group_by_resource,
            resolve_placeholders=resolve_placeholders,
        )
        return None

    def xlsx(
        self,
        filepath: str | os.PathLike[str],
        *,
        header_style: str = "generic",
        write_header: bool = True,
        source_column_name: str = "",
        target_column_name: str = "",
        include_id: bool = True,
        include_status: bool = True,
        include_comment: bool = True,
        include_target: bool = True,
        column_order: tuple[str, ...] = (),
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the bound document as `movra.parse.write.xlsx` does."""
        _check_tabular_export(
            header_style,
            write_header,
            source_column_name,
            target_column_name,
            include_id,
            include_status,
            include_comment,
            include_target,
            column_order,
            resolve_placeholders,
        )
        return _write_api().xlsx(
            self._document,
            filepath=filepath,
            header_style=header_style,
            write_header=write_header,
            source_column_name=source_column_name,
            target_column_name=target_column_name,
            include_id=include_id,
            include_status=include_status,
            include_comment=include_comment,
            include_target=include_target,
            column_order=column_order,
            resolve_placeholders=resolve_placeholders,
        )


def _try_native_export(document: Any, filepath: Any, output_format: str, group: bool | None) -> Any:
    interchange = importlib.import_module("movra.parsers.interchange")
    if document.__class__ is BaseStructure:
        shortcut = interchange.try_native_base_export
    else:
        shortcut = interchange.try_native_interchange_export
    return shortcut(document, filepath, output_format, group_by_resource=group)


class RegenProxy:
    """Rewrites a source file of one format per method with the bound document's translations.

    ``document.regen`` gives one; ``document.regen.po(original, path)`` is
    ``movra.export.regen.po(document, original, path)``, and so for every format.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The document whose translations every method writes into the original.

    Raises
    ------
    TypeError
        ``document`` is neither a `BaseStructure` nor a `StreamingStructure`.
    """

    __slots__ = ("_document",)
    __setattr__ = _proxy_setattr
    __delattr__ = _proxy_delattr

    def __init__(self, document: BaseStructure | StreamingStructure) -> None:
        self._document = document

    def csv(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        source_locale: str = "",
        header_mode: str = "auto",
        include_header_as_data: bool = False,
        source_column: str = "auto",
        target_column: str = "auto",
        target_columns: Mapping[str, str] | None = None,
        id_column: str = "auto",
        status_column: str = "auto",
        comment_column: str = "auto",
        preserve_extra_columns: bool = True,
        strict_language_headers: bool = True,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.csv` does."""
        _check_tabular_regen(
            target_locale,
            source_locale,
            header_mode,
            include_header_as_data,
            source_column,
            target_column,
            target_columns,
            id_column,
            status_column,
            comment_column,
            preserve_extra_columns,
            strict_language_headers,
            resolve_placeholders,
        )
        return _regen_api().csv(
            self._document,
            original_filepath=original_filepath,
            output_path=output_path,
            target_locale=target_locale,
            source_locale=source_locale,
            header_mode=header_mode,
            include_header_as_data=include_header_as_data,
            source_column=source_column,
            target_column=target_column,
            target_columns=target_columns,
            id_column=id_column,
            status_column=status_column,
            comment_column=comment_column,
            preserve_extra_columns=preserve_extra_columns,
            strict_language_headers=strict_language_headers,
            resolve_placeholders=resolve_placeholders,
        )

    def xlsx(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        source_locale: str = "",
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
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.xlsx` does."""
        _check_tabular_regen(
            target_locale,
            source_locale,
            header_mode,
            include_header_as_data,
            source_column,
            target_column,
            target_columns,
            id_column,
            status_column,
            comment_column,
            preserve_extra_columns,
            strict_language_headers,
            resolve_placeholders,
        )
        _check_str("sheet_name", sheet_name)
        if not isinstance(sheet_index, int):
            raise _arg_error("sheet_index", "int", sheet_index)
        return _regen_api().xlsx(
            self._document,
            original_filepath=original_filepath,
            output_path=output_path,
            target_locale=target_locale,
            source_locale=source_locale,
            header_mode=header_mode,
            include_header_as_data=include_header_as_data,
            source_column=source_column,
            target_column=target_column,
            target_columns=target_columns,
            id_column=id_column,
            status_column=status_column,
            comment_column=comment_column,
            sheet_name=sheet_name,
            sheet_index=sheet_index,
            preserve_extra_columns=preserve_extra_columns,
            strict_language_headers=strict_language_headers,
            resolve_placeholders=resolve_placeholders,
        )

    def xliff(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.xliff` does."""
        return _regen_simple(
            self, "xliff", original_filepath, output_path, target_locale, resolve_placeholders
        )

    def tmx(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.tmx` does."""
        return _regen_simple(
            self, "tmx", original_filepath, output_path, target_locale, resolve_placeholders
        )

    def po(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.po` does."""
        return _regen_simple(
            self, "po", original_filepath, output_path, target_locale, resolve_placeholders
        )

    def json(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        indent: int = 2,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.json` does."""
        return _regen_json(
            self,
            "json",
            original_filepath,
            output_path,
            target_locale,
            indent,
            resolve_placeholders,
        )

    def json_i18n(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        target_locale: str | None = None,
        indent: int = 2,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.json_i18n` does."""
        return _regen_json(
            self,
            "json_i18n",
            original_filepath,
            output_path,
            target_locale,
            indent,
            resolve_placeholders,
        )

    def html(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.html` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _regen_api().html(
            self._document,
            original_filepath=original_filepath,
            output_path=output_path,
            resolve_placeholders=resolve_placeholders,
        )

    def idml(
        self,
        original_filepath: str | os.PathLike[str],
        output_path: str | os.PathLike[str],
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        """Write the original again as `movra.parse.write.regen.idml` does."""
        _check_bool("resolve_placeholders", resolve_placeholders)
        return _regen_api().idml(
            self._document,
            original_filepath=original_filepath,
            output_path=output_path,
            resolve_placeholders=resolve_placeholders,
        )

    def docx(
        self,
        original_filepath: DocumentSource,
        output_path: DocumentSink,
        *,
        target_locale: str | None = None,
        resolve_placeholders: bool = True,
    ) -> OfficeExportResult:
        """Write the original again as `movra.parse.write.regen.docx` does."""
        return _regen_simple(
            self, "docx", original_filepath, output_path, target_locale, resolve_placeholders
        )

    def pptx(
        self,
        original_filepath: DocumentSource,
        output_path: DocumentSink,
        *,
        target_locale: str | None = None,
        options: OfficeExportOptions | None = None,
        resolve_placeholders: bool = True,
    ) -> OfficeExportResult:
        """Write the original again as `movra.parse.write.regen.pptx` does."""
        _check_opt_str("target_locale", target_locale)
        _check_bool("resolve_placeholders", resolve_placeholders)
        _check_office_options(options)
        return _regen_api().pptx(
            self._document,
            original_filepath=original_filepath,
            output_path=output_path,
            target_locale=target_locale,
            options=options,
            resolve_placeholders=resolve_placeholders,
        )


def _regen_simple(
    proxy: RegenProxy,
    fn: str,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    target_locale: str | None,
    resolve_placeholders: bool,
) -> Any:
    _check_opt_str("target_locale", target_locale)
    _check_bool("resolve_placeholders", resolve_placeholders)
    return getattr(_regen_api(), fn)(
        proxy._document,
        original_filepath=original_filepath,
        output_path=output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


def _regen_json(
    proxy: RegenProxy,
    fn: str,
    original_filepath: str | os.PathLike[str],
    output_path: str | os.PathLike[str],
    target_locale: str | None,
    indent: int,
    resolve_placeholders: bool,
) -> None:
    _check_opt_str("target_locale", target_locale)
    _check_bool("resolve_placeholders", resolve_placeholders)
    return getattr(_regen_api(), fn)(
        proxy._document,
        original_filepath=original_filepath,
        output_path=output_path,
        target_locale=target_locale,
        indent=indent,
        resolve_placeholders=resolve_placeholders,
    )


# ---------------------------------------------------------------------------
# Document operations


def _check_row_args(
    source_language: object, target_language: object, domain: object, strings: object
) -> None:
    _check_str("source_language", source_language)
    _check_str("target_language", target_language)
    _check_str("domain", domain)
    if not isinstance(strings, str):
        raise _arg_error("strings", "a StringMode or str", strings)


def _base_to_dict(
    self: Any,
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
    *,
    fields: Iterable[DictField | str] = DEFAULT_DICT_FIELDS,
    strings: StringMode | str = StringMode.SANITIZED,
) -> list[dict[str, str]]:
    """All rows of the document's flat row view, as a list.

    Parameters
    ----------
    source_language : str, default ""
        The text of every row's "source_language" cell.
    target_language : str, default ""
        The target language asked for; a row's "target_language" cell is the base
        language of its target locale, else of this.
    domain : str, default ""
        The "domain" cell of every row; "" takes each unit's own domain.
    fields : iterable of DictField or str, default DEFAULT_DICT_FIELDS
        The cells of each row, in this order.
    strings : StringMode or str, default StringMode.SANITIZED
        How source and target cells hold their text: "sanitized" or "raw".

    Returns
    -------
    list of dict
        One row per unit and selected target, in document order.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A repeated or unknown field or string mode.
    """
    _check_row_args(source_language, target_language, domain, strings)
    projection = importlib.import_module("movra.data.dict_projection")
    view = StreamingStructure(
        source_locale=self.source_locale,
        target_locale=self.target_locale,
        items=self.data.items(),
        target_locales=self.target_locales,
        format_version=self.format_version,
        export_origin=self.export_origin,
        export_timestamp=self.export_timestamp,
        source_language=self.source_language,
        target_language=self.target_language,
        target_languages=self.target_languages,
        extensions=self.extensions,
    )
    normalized_fields = projection.normalize_fields(fields)
    mode = projection.normalize_string_mode(strings)
    return list(
        projection.iter_structure_rows(
            view,
            source_language=source_language,
            target_language=target_language,
            domain=domain,
            fields=normalized_fields,
            strings=mode,
        )
    )


def _streaming_to_dict(
    self: Any,
    source_language: str = "",
    target_language: str = "",
    domain: str = "",
    *,
    fields: Iterable[DictField | str] = DEFAULT_DICT_FIELDS,
    strings: StringMode | str = StringMode.SANITIZED,
) -> Iterator[dict[str, str]]:
    """The document's flat rows, produced as the caller advances the iterator.

    Parameters
    ----------
    source_language : str, default ""
        The text of every row's "source_language" cell.
    target_language : str, default ""
        The target language asked for; a row's "target_language" cell is the base
        language of its target locale, else of this.
    domain : str, default ""
        The "domain" cell of every row; "" takes each unit's own domain.
    fields : iterable of DictField or str, default DEFAULT_DICT_FIELDS
        The cells of each row, in this order.
    strings : StringMode or str, default StringMode.SANITIZED
        How source and target cells hold their text: "sanitized" or "raw".

    Returns
    -------
    iterator of dict
        The rows, made as it is advanced; it reads the document's ``items`` once.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    ValueError
        A repeated or unknown field or string mode.
    """
    _check_row_args(source_language, target_language, domain, strings)
    projection = importlib.import_module("movra.data.dict_projection")
    normalized_fields = projection.normalize_fields(fields)
    mode = projection.normalize_string_mode(strings)
    return projection.iter_structure_rows(  # type: ignore[no-any-return]
        self,
        source_language=source_language,
        target_language=target_language,
        domain=domain,
        fields=normalized_fields,
        strings=mode,
    )


def _check_split_args(target_locales: object, include_missing: object) -> None:
    _check_tuple("target_locales", target_locales)
    _check_bool("include_missing", include_missing)


def _base_split_targets(
    self: Any, target_locales: tuple[str, ...] = (), *, include_missing: bool = True
) -> dict[str, BaseStructure]:
    """One single-target document per target locale, built at once.

    Parameters
    ----------
    target_locales : tuple of str, default ()
        The target locales to split out; () takes every one the document names (its
        ``target_locales``, its ``target_locale``, then the keys of the units' ``targets``).
    include_missing : bool, default True
        Keep, in a locale's document, the units without a target for that locale.

    Returns
    -------
    dict of str to BaseStructure
        A new single-target document per locale, over the document's units.

    Raises
    ------
    TypeError
        ``target_locales`` is no tuple or ``include_missing`` no `bool`.
    """
    _check_split_args(target_locales, include_missing)
    targets = importlib.import_module("movra.data.targets")
    return targets.split_targets(self, target_locales, include_missing=include_missing)  # type: ignore[no-any-return]


def _streaming_split_targets(
    self: Any, target_locales: tuple[str, ...] = (), *, include_missing: bool = True
) -> StreamingTargetSplit:
    """An unopened per-target split of the document; units are read when it is entered.

    Parameters
    ----------
    target_locales : tuple of str, default ()
        The target locales to split out; () takes every one the document names (its
        ``target_locales``, its ``target_locale``, then the keys of the units' ``targets``).
    include_missing : bool, default True
        Keep, in a locale's document, the units without a target for that locale.

    Returns
    -------
    StreamingTargetSplit
        The split; entering it reads the units.

    Raises
    ------
    TypeError
        ``target_locales`` is no tuple or ``include_missing`` no `bool`.
    """
    _check_split_args(target_locales, include_missing)
    targets = importlib.import_module("movra.data.targets")
    return targets.StreamingTargetSplit(self, target_locales, include_missing=include_missing)


@record
class BaseStructure:
    """A whole document in memory; ``data`` maps unit keys to units in document order."""

    source_locale: str
    """The source locale code."""
    target_locale: str | None
    """The target locale of the units' single ``target``, or None."""
    data: dict[str, Data]
    """The units by key; the mapping's order is the document's unit order."""
    target_locales: tuple[str, ...] = ()
    """Every target locale code of a document with several target locales."""
    format_version: str = "0.1"
    """The version of the document format."""
    export_origin: str = ""
    """What produced the document; "" when unknown."""
    export_timestamp: str = ""
    """When the document was produced; "" when unknown."""
    source_language: str | None = None
    """The source language code, or None."""
    target_language: str | None = None
    """The target language code, or None."""
    target_languages: tuple[str, ...] = ()
    """The language codes of the target locales."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Document-level entries, name to text; readers record "input_format", the
    format the document was read from."""

    @property
    def export(self) -> ExportProxy:
        """A new export proxy over this document."""
        return ExportProxy(self)

    @property
    def regen(self) -> RegenProxy:
        """A new regeneration proxy over this document."""
        return RegenProxy(self)

    to_dict = _base_to_dict
    split_targets = _base_split_targets


@record
class StreamingStructure:
    """A document whose units are produced lazily by ``items``."""

    source_locale: str
    """The source locale code."""
    target_locale: str | None
    """The target locale of the units' single ``target``, or None."""
    items: Iterable[tuple[str, Data]]
    """The (unit key, `Data`) pairs in document order; the readers give a once-only
    lazy iterator, which the consumer exhausts or closes."""
    target_locales: tuple[str, ...] = ()
    """Every target locale code of a document with several target locales."""
    format_version: str = "0.1"
    """The version of the document format."""
    export_origin: str = ""
    """What produced the document; "" when unknown."""
    export_timestamp: str = ""
    """When the document was produced; "" when unknown."""
    source_language: str | None = None
    """The source language code, or None."""
    target_language: str | None = None
    """The target language code, or None."""
    target_languages: tuple[str, ...] = ()
    """The language codes of the target locales."""
    extensions: dict[str, str] = field(default_factory=dict)
    """Document-level entries, name to text; readers record "input_format", the
    format the document was read from."""

    @property
    def export(self) -> ExportProxy:
        """A new export proxy over this document."""
        return ExportProxy(self)

    @property
    def regen(self) -> RegenProxy:
        """A new regeneration proxy over this document."""
        return RegenProxy(self)

    to_dict = _streaming_to_dict
    split_targets = _streaming_split_targets


@record
class ConversionStats:
    """Counters of one one-call conversion."""

    units_read: int
    """Units read from the input."""
    units_written: int
    """Units written to the output."""
    input_bytes: int
    """The size of the input file in bytes."""
    output_bytes: int
    """The size of the output file in bytes."""
    seconds: float
    """The elapsed time of the conversion, on a monotonic clock."""


for _cls, _ops in (
    (BaseStructure, (_base_to_dict, _base_split_targets)),
    (StreamingStructure, (_streaming_to_dict, _streaming_split_targets)),
):
    for _op, _name in zip(_ops, ("to_dict", "split_targets"), strict=True):
        _op.__name__ = _name
        _op.__qualname__ = f"{_cls.__name__}.{_name}"
del _cls, _ops, _op, _name
