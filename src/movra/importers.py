"""Import pipeline: every input format as a whole document, a stream or an async iterator.

Each format has three entry points: ``import_<format>`` returns a `BaseStructure`,
``stream_<format>`` a `StreamingStructure` whose units are read as they are pulled, and
``import_<format>_async`` an `AsyncExtractionBridge` (an ordinary function that returns
the bridge at once). ``import_file``, ``stream_file`` and ``import_file_async`` choose
among them by the detected format. The TMX batch functions and the one-call TMX
conversions live here too.

Arguments are tested in parameter order before any work: flags must be true booleans,
enumerated options members of their enumeration. Errors of readers, the native codec and
exporters propagate unchanged. Whoever drains a unit sequence closes it.

Readers of later formats, the exporters and the Office package are imported at the moment
of each call; loading this module loads none of them.
"""

from __future__ import annotations

import functools
import gc
import importlib
import inspect
import os
import sys
import time
from collections.abc import Awaitable, Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

from movra._progress import Progress
from movra.data.structure import (
    BaseStructure,
    ConversionStats,
    Data,
    StreamingStructure,
    TargetData,
)
from movra.format_detection import MovraInputFormat, detect_format
from movra.io.atomic import raise_if_cancelled
from movra.io.input_paths import refuse_special_file
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.interchange import (
    attach_native_items,
    convert_native_path,
    iter_native_po_records,
    open_native_po_reader,
    try_native_materialize,
    try_native_po_materialize,
)
from movra.parsers.movra.extraction import MovraExtractor
from movra.parsers.projection import ExtractItem, project_items
from movra.parsers.tmx import parallel as _tmx_parallel
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions, extract_tmx_parallel
from movra.parsers.tmx.xml_utils import local_name
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.parsers.po.extraction import PoImportMode
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

__all__ = [
    "TmxBatch",
    "convert_csv_to_xliff",
    "convert_tmx_to_csv",
    "convert_tmx_to_tmx",
    "convert_tmx_to_xliff",
    "convert_xlsx_to_xliff",
    "import_csv",
    "import_csv_async",
    "import_csv_targets",
    "import_docx",
    "import_docx_async",
    "import_file",
    "import_file_async",
    "import_html",
    "import_html_async",
    "import_idml",
    "import_idml_async",
    "import_json_i18n",
    "import_json_i18n_async",
    "import_movra",
    "import_movra_async",
    "import_movra_json",
    "import_movra_json_async",
    "import_po",
    "import_po_async",
    "import_po_targets",
    "import_pptx",
    "import_pptx_async",
    "import_tmx",
    "import_tmx_async",
    "import_tmx_batches_async",
    "import_tmx_parallel",
    "import_xliff",
    "import_xliff_async",
    "import_xlsx",
    "import_xlsx_async",
    "import_xlsx_targets",
    "process_tmx_async",
    "stream_csv",
    "stream_docx",
    "stream_file",
    "stream_html",
    "stream_idml",
    "stream_json_i18n",
    "stream_movra",
    "stream_movra_json",
    "stream_po",
    "stream_pptx",
    "stream_tmx",
    "stream_tmx_parallel",
    "stream_xliff",
    "stream_xlsx",
]

TmxBatch = list[tuple[str, Data]]
"""One batch of TMX units, in file order."""

_NATIVE_PO_BATCH_SIZE = 2048

_XML_ROOT_PEEK_BYTES = 4096
# Bytes that end an element name: space, "/", ">", tab, CR, LF.
_NAME_END = frozenset(b" />\t\r\n")

_DEFAULT_TMX_BATCH_SIZE = 1000

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "extracted item must be a (str, Data) pair, got {got}"
_DATA_TYPE = "unit must be Data, got {got}"
_EXTENSION_TYPE = "unit extension {key!r} must be str, got {got}"
_INPUT_FORMAT_TYPE = "extension 'input_format' must be str, got {got}"
_XLIFF_VERSION_TYPE = "extension 'xliff_version' must be str, got {got}"
_BATCH_TYPE = "native batch must be a list, got {got}"
_ROOT_MISMATCH = "Expected {expected} XML root in {path!r}, found {found!r}"
_BATCH_SIZE_TOO_SMALL = "batch_size must be at least 1"
_NOT_AWAITABLE = "callback must return an awaitable, got {got}"
_READER_TYPE = "extractor must be {expected}, got {got}"

_PROGRESS_UNIT = "units"


class _Closable(Protocol):
    def close(self) -> None: ...


# ---------------------------------------------------------------------------
# Argument checks


def _type_name(value: object) -> str:
    return type(value).__name__


def _arg_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _arg_error(name, "str", value)


def _check_opt_text(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _arg_error(name, "str or None", value)


def _check_flag(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _arg_error(name, "bool", value)


def _check_member(name: str, value: object, cls: type) -> None:
    if value.__class__ is not cls:
        raise _arg_error(name, cls.__name__, value)


def _check_count(name: str, value: object) -> None:
    if not isinstance(value, int) or value.__class__ is bool:
        raise _arg_error(name, "int", value)


def _check_projection(
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
) -> None:
    _check_flag("include_tags", include_tags)
    _check_member("tag_syntax", tag_syntax, TagSyntax)
    _check_member("unsupported_tags", unsupported_tags, UnsupportedTagPolicy)
    _check_flag("runtime_placeholders", runtime_placeholders)
    _check_flag("inline_placeholders", inline_placeholders)


def _check_tmx_args(
    filepath: object,
    source_language: object,
    target_language: object,
    domain: object,
    mode: object,
) -> None:
    _check_text("filepath", filepath)
    _check_opt_text("source_language", source_language)
    _check_opt_text("target_language", target_language)
    _check_opt_text("domain", domain)
    _check_member("mode", mode, TmxParseMode)


def _check_item(item: object) -> None:
    if not (
        isinstance(item, tuple)
        and len(item) == 2
        and isinstance(item[0], str)
        and item[1].__class__ is Data
    ):
        raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))


def _native_language(language: str | None) -> str | None:
    # The native reader takes "" as a requested language; here it means none.
    return language or None


# ---------------------------------------------------------------------------
# Collection and assembly


def _close_iterator(candidate: object) -> None:
    close = getattr(candidate, "close", None)
    if close is not None:
        close()


def _progress_display(items: Iterable[object] | None, desc: str) -> Any:
    """The progress display of a whole-document import: a running count, no total.

    It counts whatever ``items`` yields, units or rows of units. Without ``items``
    the owner advances it with ``update``.
    """
    return Progress(items, desc=desc, unit=_PROGRESS_UNIT, total=None)


def _collect_items(
    items: Iterable[ExtractItem], desc: str, progress: bool, *, merge_xliff: bool = True
) -> dict[str, Data]:
    """Drain ``items`` into a mapping of unit id to unit; closes the display, then the source."""
    result: dict[str, Data] = {}
    identities: dict[tuple[str, str, str], list[str]] = {}
    source = iter(items)
    display = None
    # Units only accumulate here, and hold no reference cycles: the cyclic collector would
    # walk the growing mapping again and again for nothing.
    collector_was_enabled = gc.isenabled()
    gc.disable()
    try:
        if progress:
            display = _progress_display(source, desc)
        pulled = display if display is not None else source
        identity_of = _xliff_merge_identity
        for item in pulled:
            _check_item(item)
            unit_id, data = item
            if merge_xliff:
                identity = identity_of(data)
                if identity is not None and _merge_by_identity(
                    result, identities, identity, unit_id, data
                ):
                    continue
            existing = result.get(unit_id)
            if existing is None:
                result[unit_id] = data
            elif existing is not data:
                _merge_data(existing, data)
    finally:
        if collector_was_enabled:
            gc.enable()
        try:
            if display is not None:
                display.close()
        finally:
            _close_iterator(source)
    return result


def _merge_by_identity(
    result: dict[str, Data],
    identities: dict[tuple[str, str, str], list[str]],
    identity: tuple[str, str, str],
    unit_id: str,
    data: Data,
) -> bool:
    """Fold ``data`` into the first earlier unit of its identity that takes it.

    Returns whether it was folded; otherwise its id is recorded under the identity.
    """
    candidates = identities.get(identity)
    if candidates is None:
        identities[identity] = [unit_id]
        return False
    for candidate in candidates:
        existing = result[candidate]
        if _can_merge_xliff_targets(existing, data):
            _merge_data(existing, data)
            return True
    candidates.append(unit_id)
    return False


class _CountingItems:
    """Hands out the pairs of ``items`` and counts them."""

    def __init__(self, items: Iterable[ExtractItem]) -> None:
        self._items = items
        self.count = 0

    def __iter__(self) -> Iterator[ExtractItem]:
        for item in self._items:
            _check_item(item)
            self.count += 1
            yield item


def _prime_items(items: Iterator[ExtractItem]) -> Iterator[ExtractItem]:
    """Read the first unit now; the sequence yields it again, then the rest."""
    try:
        first = next(items)
    except StopIteration:
        return iter(())
    _check_item(first)
    return _prepend_item(first, items)


def _prepend_item(first: ExtractItem, items: Iterator[ExtractItem]) -> Iterator[ExtractItem]:
    return _PrependedItems(first, items)


class _PrependedItems:
    """``first``, then the items of the source; closes the source once when it ends."""

    __slots__ = ("_first", "_items", "_finished")

    def __init__(self, first: ExtractItem, items: Iterator[ExtractItem]) -> None:
        self._first: ExtractItem | None = first
        self._items = items
        self._finished = False

    def __iter__(self) -> _PrependedItems:
        return self

    def __next__(self) -> ExtractItem:
        if self._finished:
            raise StopIteration
        first = self._first
        if first is not None:
            self._first = None
            return first
        try:
            return next(self._items)
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        if self._finished:
            return
        self._finished = True
        self._first = None
        _close_iterator(self._items)


def _streaming_structure(
    metadata: BaseStructure, items: Iterator[ExtractItem]
) -> StreamingStructure:
    return StreamingStructure(
        source_locale=metadata.source_locale,
        target_locale=metadata.target_locale,
        items=items,
        target_locales=metadata.target_locales,
        format_version=metadata.format_version,
        export_origin=metadata.export_origin,
        export_timestamp=metadata.export_timestamp,
        source_language=metadata.source_language,
        target_language=metadata.target_language,
        target_languages=metadata.target_languages,
        extensions=metadata.extensions,
    )


# ---------------------------------------------------------------------------
# XLIFF unit identity merge


def _extension_text(extensions: Mapping[str, Any], key: str) -> str:
    value = extensions.get(key, "")
    if not isinstance(value, str):
        raise TypeError(_EXTENSION_TYPE.format(key=key, got=_type_name(value)))
    return value


def _xliff_merge_identity(data: Data) -> tuple[str, str, str] | None:
    """(resource, unit key, source) of a unit read from an XLIFF file element, or None."""
    extensions = data.extensions
    unit_id = _extension_text(extensions, "unit_id")
    if not unit_id or "resource_index" not in extensions:
        return None
    segment_id = _extension_text(extensions, "segment_id")
    key = f"{unit_id}:{segment_id}" if segment_id else unit_id
    return (_extension_text(extensions, "resource"), key, data.source)


def _can_merge_xliff_targets(existing: Data, incoming: Data) -> bool:
    if existing.target is not None or incoming.target is not None:
        return False
    existing_targets = existing.targets
    incoming_targets = incoming.targets
    if not existing_targets and not incoming_targets:
        return False
    return existing_targets.keys().isdisjoint(incoming_targets)


def _merge_data(existing: Data, incoming: Data) -> None:
    """Fold ``incoming`` into ``existing`` in place; values are shared, not copied."""
    if not existing.source and incoming.source:
        existing.source = incoming.source
    existing.targets.update(incoming.targets)
    if existing.target is None:
        existing.target = incoming.target
    if existing.tags is None:
        existing.tags = incoming.tags
    if not existing.comments and incoming.comments:
        existing.comments = incoming.comments
    existing.extensions.update(incoming.extensions)


def _merge_xliff_identities(data: Mapping[str, Data]) -> dict[str, Data]:
    """One pass folding copies of one unit from different file elements together."""
    result: dict[str, Data] = {}
    candidates: dict[tuple[str, str, str], list[str]] = {}
    for key, unit in data.items():
        if unit.__class__ is not Data:
            raise TypeError(_DATA_TYPE.format(got=_type_name(unit)))
        identity = _xliff_merge_identity(unit)
        if identity is None:
            result[key] = unit
            continue
        keys = candidates.setdefault(identity, [])
        for candidate in keys:
            existing = result[candidate]
            if _can_merge_xliff_targets(existing, unit):
                _merge_data(existing, unit)
                break
        else:
            keys.append(key)
            result[key] = unit
    return result


# ---------------------------------------------------------------------------
# Unit mapping helpers


def _project_data_dict(
    data: Mapping[str, Data],
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> dict[str, Data]:
    """A new mapping of the units of ``data`` passed through the projection step."""
    return dict(
        project_items(
            iter(data.items()),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=native_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
    )


def _collapse_single_target(data: Mapping[str, Data], locale: str) -> None:
    """Fold each unit's target for ``locale`` into its single-target fields; empties ``targets``."""
    for unit in data.values():
        target: TargetData | None = unit.targets.get(locale)
        unit.targets = {}
        if target is None:
            continue
        unit.target = target.text
        unit.status = target.status
        if target.plural is not None:
            unit.plural = target.plural
        unit.meta = target.meta
        if target.comments:
            unit.comments = list(target.comments)
        if target.extensions:
            unit.extensions.update(target.extensions)
        tags = unit.tags
        if tags is not None:
            target_tags = target.tags
            if target_tags is None:
                tags.target_tag_map = {}
                tags.target_parts = []
            else:
                tags.target_tag_map = target_tags.tag_map
                tags.target_parts = target_tags.parts


# ---------------------------------------------------------------------------
# TMX


def _peek_xml_root(data: bytes) -> str:
    """Local name of the first element in ``data``, lower-cased; "" when none is found."""
    data = _utf16_as_utf8(data)
    size = len(data)
    position = 0
    while position < size:
        opening = data.find(b"<", position)
        if opening < 0 or opening == size - 1:
            return ""
        marker = data[opening + 1]
        if marker in (0x3F, 0x21):  # "?" or "!": declaration, comment, DOCTYPE, CDATA
            closing = data.find(b">", opening + 2)
            if closing < 0:
                return ""
            position = closing + 1
            continue
        end = opening + 1
        while end < size and data[end] not in _NAME_END:
            end += 1
        name = data[opening + 1 : end].decode("utf-8", "ignore")
        if ":" in name:
            name = name.rpartition(":")[2]
        return local_name(name).lower()
    return ""


def _utf16_as_utf8(data: bytes) -> bytes:
    """UTF-16 bytes (a byte-order mark, or "<?" with zero bytes) decoded to UTF-8; others as they are."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        encoding = "utf-16"
    elif data[:4] == b"<\x00?\x00":
        encoding = "utf-16-le"
    elif data[:4] == b"\x00<\x00?":
        encoding = "utf-16-be"
    else:
        return data
    # A peek may end inside a character: that character is dropped.
    return data[: len(data) & ~1].decode(encoding, "ignore").encode("utf-8")


def _validate_xml_root(filepath: str, expected: str) -> None:
    """Raise ValueError unless the file's root element is ``expected`` ("tmx" or "xliff")."""
    refuse_special_file(filepath)
    with open(filepath, "rb") as stream:
        head = stream.read(_XML_ROOT_PEEK_BYTES)
    root = _peek_xml_root(head)
    if root == expected:
        return
    raise ValueError(
        _ROOT_MISMATCH.format(expected=expected.upper(), path=filepath, found=root or "unknown")
    )


def _project_materialized(
    document: BaseStructure,
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> BaseStructure:
    document.data = _project_data_dict(
        document.data,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    return document


def _resolved_target_locale(
    target_locale: str | None, target_locales: tuple[str, ...], native_target: str
) -> str | None:
    if len(target_locales) >= 2:
        return None
    if target_locale is not None:
        return target_locale
    if len(target_locales) == 1:
        return target_locales[0]
    if native_target:
        return native_target
    return None


def _tmx_locales(extractor: TmxExtractor) -> tuple[str, str | None]:
    source_locale = extractor.source_locale
    if not (isinstance(source_locale, str) and source_locale):
        source_locale = extractor.native_source
    target_locale = _resolved_target_locale(
        extractor.target_locale, tuple(extractor.target_locales), extractor.native_target
    )
    return source_locale, target_locale


def _build_tmx_structure(extractor: TmxExtractor, parsed_data: dict[str, Data]) -> BaseStructure:
    source_locale, target_locale = _tmx_locales(extractor)
    return BaseStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _tmx_extractor(
    filepath: str,
    source_language: str | None,
    target_language: str | None,
    domain: str | None,
    mode: TmxParseMode,
) -> TmxExtractor:
    # The header is read unless both languages are given.
    parse_header = not (source_language and target_language)
    return TmxExtractor(filepath, source_language, target_language, domain, parse_header, mode)


def _read_tmx_header(extractor: TmxExtractor) -> None:
    try:
        extractor._sync_native_metadata(extractor._ensure_native_reader())
    except BaseException:
        extractor.close()
        raise


def _streaming_tmx_structure(
    extractor: TmxExtractor, items: Iterator[ExtractItem]
) -> StreamingStructure:
    source_locale, target_locale = _tmx_locales(extractor)
    return StreamingStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        items=items,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        extensions=extractor.extensions,
    )


def import_tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A TMX file as a whole document; with ``progress`` off the native codec may read it whole."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    if not progress:
        document = try_native_materialize(
            filepath,
            "tmx",
            source_language=_native_language(source_language),
            target_language=_native_language(target_language),
            domain=domain,
            mode=mode.value,
        )
        if document is not None:
            return _project_materialized(
                document,
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=TagSyntax.TMX_14,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    items = extractor.extract(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    parsed = _collect_items(items, "Parsing TMX", progress)
    return _build_tmx_structure(extractor, parsed)


def import_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A TMX file as a whole document, its units projected on a thread pool."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_parallel_options(options)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    header = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    _read_tmx_header(header)
    try:
        runs: list[TmxExtractor] = []
        items = _tmx_parallel._extract_tmx_parallel_reporting(
            runs.append,
            filepath,
            header.native_source,
            header.native_target,
            domain,
            mode,
            options,
            target_language is not None,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        parsed = _collect_items(items, "Parsing TMX", progress)
        document = _build_tmx_structure(header, parsed)
        if runs:
            # The header alone does not list the targets that only the units name.
            run = runs[-1]
            document.source_locale, document.target_locale = _tmx_locales(run)
            document.target_locales = tuple(run.target_locales)
            document.source_language = run.source_language
            document.target_language = run.target_language
            document.target_languages = tuple(run.target_languages)
        return document
    finally:
        header.close()


def _check_parallel_options(options: object) -> None:
    if options is not None and options.__class__ is not TmxParallelOptions:
        raise _arg_error("options", "TmxParallelOptions or None", options)


def stream_tmx(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A TMX file as a streaming document; the header is read now, units as they are pulled."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    _read_tmx_header(extractor)
    try:
        items = extractor.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        document = _streaming_tmx_structure(extractor, items)
        attach_native_items(
            document,
            source_path=filepath,
            input_format="tmx",
            source_language=_native_language(source_language),
            target_language=_native_language(target_language),
            mode=mode.value,
            copy_if_same=(
                include_tags and tag_syntax is TagSyntax.NATIVE and mode is TmxParseMode.FULL
            ),
            close_source=extractor.close,
        )
    except BaseException:
        extractor.close()
        raise
    return document


def stream_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A TMX file as a streaming document whose units are projected on a thread pool."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_parallel_options(options)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    header = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    _read_tmx_header(header)
    try:
        items = extract_tmx_parallel(
            filepath,
            header.native_source,
            header.native_target,
            domain,
            mode,
            options,
            target_language is not None,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        return _streaming_tmx_structure(header, items)
    finally:
        header.close()


def import_tmx_async(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a TMX file as an asynchronous iterator, read on a worker thread."""
    _check_tmx_args(filepath, source_language, target_language, domain, mode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)
    return extractor.extract_async(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


# ---------------------------------------------------------------------------
# TMX batches


def _iter_batches(items: Iterable[ExtractItem], batch_size: int) -> Iterator[TmxBatch]:
    if batch_size < 1:
        raise ValueError(_BATCH_SIZE_TOO_SMALL)
    batch: TmxBatch = []
    for item in items:
        batch.append(item)
        if len(batch) == batch_size:
            yield batch
            batch = []
    if batch:
        yield batch


def import_tmx_batches_async(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = _DEFAULT_TMX_BATCH_SIZE,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[TmxBatch]:
    """The units of a TMX file in lists of up to ``batch_size``, one list per step."""
    _check_text("filepath", filepath)
    _check_opt_text("source_language", source_language)
    _check_opt_text("target_language", target_language)
    _check_opt_text("domain", domain)
    _check_count("batch_size", batch_size)
    _check_member("mode", mode, TmxParseMode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "tmx")
    extractor = _tmx_extractor(filepath, source_language, target_language, domain, mode)

    def factory() -> Iterator[TmxBatch]:
        items = extractor.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        return _iter_batches(items, batch_size)

    # One queue entry per batch.
    return AsyncExtractionBridge(factory, 4, 1)


async def process_tmx_async(
    filepath: str,
    callback: Callable[[TmxBatch], Awaitable[object]],
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    *,
    batch_size: int = _DEFAULT_TMX_BATCH_SIZE,
    mode: TmxParseMode = TmxParseMode.FULL,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> None:
    """Await ``callback`` once per batch of TMX units, one batch at a time."""
    _check_text("filepath", filepath)
    if not callable(callback):
        raise _arg_error("callback", "callable", callback)
    bridge = import_tmx_batches_async(
        filepath,
        source_language,
        target_language,
        domain,
        batch_size=batch_size,
        mode=mode,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    async for batch in bridge:
        result = callback(batch)
        if not inspect.isawaitable(result):
            raise TypeError(_NOT_AWAITABLE.format(got=_type_name(result)))
        await result


# ---------------------------------------------------------------------------
# XLIFF


def _xliff_native_syntax(extensions: Mapping[str, Any]) -> TagSyntax:
    version = extensions.get("xliff_version", "1.2")
    if not isinstance(version, str):
        raise TypeError(_XLIFF_VERSION_TYPE.format(got=_type_name(version)))
    if version.startswith("2.1"):
        return TagSyntax.XLIFF_21
    if version.startswith("2"):
        return TagSyntax.XLIFF_20
    return TagSyntax.XLIFF_12


def _xliff_reader() -> type:
    from movra.parsers.xliff.extraction import XliffExtractor

    return XliffExtractor


def _build_xliff_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    document = BaseStructure(
        source_locale=extractor.source_locale or "",
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )
    if len(document.target_locales) == 1 and document.target_locale:
        _collapse_single_target(document.data, document.target_locale)
    return document


_PO_HEADER_KEYS = (
    "po_metadata_json",
    "po_header_translator_comments",
    "po_header_extracted_comments",
    "po_header_flags",
    "po_header_previous",
)


def _is_gettext_plural_id(unit_id: str) -> bool:
    root, bracket, rest = unit_id.rpartition("[")
    if not bracket or not rest.endswith("]"):
        return False
    index = rest[:-1]
    return bool(index) and index.isascii() and index.isdigit()


def _native_xliff_keeps_gettext_data(filepath: str, document: BaseStructure) -> bool:
    """Whether the native whole-file load lost nothing the reader would recover.

    The reader rebuilds plural forms from ids of the shape root[index] and copies the PO
    header properties; the native load does neither.
    """
    if any(_is_gettext_plural_id(unit_id) for unit_id in document.data):
        return False
    probe = _xliff_reader()(filepath)
    probe._read_po_header_extensions()
    return not any(key in probe.extensions for key in _PO_HEADER_KEYS)


def import_xliff(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An XLIFF 1.2, 2.0 or 2.1 file as a whole document, copies across file elements merged."""
    _check_text("filepath", filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "xliff")
    if not progress:
        document = try_native_materialize(filepath, "xliff")
        if document is not None and _native_xliff_keeps_gettext_data(filepath, document):
            return _project_materialized(
                document,
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=_xliff_native_syntax(document.extensions),
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
    extractor = _xliff_reader()(filepath)
    items = extractor.extract(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    parsed = _collect_items(items, "Parsing XLIFF", progress, merge_xliff=False)
    if len(extractor.target_locales) >= 2:
        parsed = _merge_xliff_identities(parsed)
    return _build_xliff_structure(extractor, parsed)


def stream_xliff(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """An XLIFF file as a streaming document; metadata now, units as they are pulled."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "xliff")
    extractor = _xliff_reader()(filepath)
    try:
        extractor._initialize_from_file()
        items = extractor.extract(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        document = StreamingStructure(
            source_locale=extractor.source_locale or "",
            target_locale=extractor.target_locale,
            items=items,
            target_locales=tuple(extractor.target_locales),
            source_language=extractor.source_language,
            target_language=extractor.target_language,
            target_languages=tuple(extractor.target_languages),
            export_origin=extractor.export_origin,
            export_timestamp=extractor.export_timestamp,
            extensions=extractor.extensions,
        )
        attach_native_items(
            document,
            source_path=filepath,
            input_format="xliff",
            source_language=None,
            target_language=None,
            mode="full",
            copy_if_same=include_tags and tag_syntax is TagSyntax.NATIVE,
            close_source=extractor.close,
        )
    except BaseException:
        extractor.close()
        raise
    return document


def import_xliff_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an XLIFF file as an asynchronous iterator, read on a worker thread."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    _validate_xml_root(filepath, "xliff")
    extractor = _xliff_reader()(filepath)
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    return bridge


# ---------------------------------------------------------------------------
# PO

_PO_DOCUMENT_MISSING = "native PO load returned no document for {path!r}"
_PO_METADATA_TYPE = "PO reader {name} must be {expected}, got {got}"


def _check_po_args(
    filepath: object, source_locale: object, target_locale: object, mode: object
) -> None:
    _check_text("filepath", filepath)
    _check_text("source_locale", source_locale)
    _check_opt_text("target_locale", target_locale)
    # PoImportMode is a text enumeration: its members pass as text too.
    if not isinstance(mode, str):
        raise _arg_error("mode", "PoImportMode or str", mode)


def _po_mode_text(mode: PoImportMode | str) -> str:
    from movra.parsers.po.extraction import normalize_po_import_mode

    return normalize_po_import_mode(mode).value


def _open_po_reader(filepath: str, source_locale: str, target_locale: str | None, mode: str) -> Any:
    return open_native_po_reader(filepath, _native_language(source_locale), target_locale, mode)


_PO_TEXT = (str, "str")
_PO_OPT_TEXT = ((str, type(None)), "str or None")
_PO_LIST = (list, "list")
_PO_MAPPING = (Mapping, "a mapping")


def _po_metadata_value(reader: Any, name: str, kind: tuple[Any, str]) -> Any:
    value = getattr(reader, name)
    if not isinstance(value, kind[0]):
        raise TypeError(
            _PO_METADATA_TYPE.format(name=name, expected=kind[1], got=_type_name(value))
        )
    return value


def _po_metadata(reader: Any) -> dict[str, Any]:
    """The document fields the PO reader carries, type-checked."""
    return {
        "source_locale": _po_metadata_value(reader, "source_locale", _PO_TEXT),
        "target_locale": _po_metadata_value(reader, "target_locale", _PO_OPT_TEXT),
        "target_locales": tuple(_po_metadata_value(reader, "target_locales", _PO_LIST)),
        "export_origin": _po_metadata_value(reader, "export_origin", _PO_TEXT),
        "export_timestamp": _po_metadata_value(reader, "export_timestamp", _PO_TEXT),
        "source_language": _po_metadata_value(reader, "source_language", _PO_OPT_TEXT),
        "target_language": _po_metadata_value(reader, "target_language", _PO_OPT_TEXT),
        "target_languages": tuple(_po_metadata_value(reader, "target_languages", _PO_LIST)),
        "extensions": dict(_po_metadata_value(reader, "extensions", _PO_MAPPING)),
    }


def _materialize_native_po_with_progress(
    reader: Any,
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> BaseStructure:
    """Drain an open native PO reader in batches under the "Parsing PO" display.

    A repeated unit key keeps the later unit. The reader is closed before the display.
    """
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    data: dict[str, Data] = {}
    display = _progress_display(None, "Parsing PO")
    # As in _collect_items: the mapping only grows and holds no cycles.
    collector_was_enabled = gc.isenabled()
    gc.disable()
    try:
        try:
            while True:
                batch = reader.read_batch(_NATIVE_PO_BATCH_SIZE)
                if not isinstance(batch, list):
                    raise TypeError(_BATCH_TYPE.format(got=_type_name(batch)))
                if not batch:
                    break
                for item in project_items(
                    batch,
                    include_tags=include_tags,
                    tag_syntax=tag_syntax,
                    native_syntax=TagSyntax.HTML,
                    unsupported_tags=unsupported_tags,
                    runtime_placeholders=runtime_placeholders,
                    inline_placeholders=inline_placeholders,
                    placeholder_syntaxes=placeholder_syntaxes,
                ):
                    _check_item(item)
                    data[item[0]] = item[1]
                display.update(len(batch))
        finally:
            reader.close()
    finally:
        if collector_was_enabled:
            gc.enable()
        display.close()
    return BaseStructure(data=data, **_po_metadata(reader))


def import_po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = "auto",
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A PO or POT file as a whole document; with ``progress`` off it is read in one native call.

    ``mode`` defaults to ``PoImportMode.AUTO`` (given as its text, so that loading this
    module does not load the PO reader).
    """
    _check_po_args(filepath, source_locale, target_locale, mode)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    mode_text = _po_mode_text(mode)
    options: dict[str, Any] = {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }
    if not progress:
        document = try_native_po_materialize(
            filepath, source_locale=source_locale, target_locale=target_locale, mode=mode_text
        )
        if document is None:
            raise TypeError(_PO_DOCUMENT_MISSING.format(path=filepath))
        return _project_materialized(document, native_syntax=TagSyntax.HTML, **options)
    reader = _open_po_reader(filepath, source_locale, target_locale, mode_text)
    return _materialize_native_po_with_progress(reader, **options)


def stream_po(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = "auto",
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A PO or POT file as a streaming document; header now, entries as they are pulled."""
    _check_po_args(filepath, source_locale, target_locale, mode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    mode_text = _po_mode_text(mode)
    reader = _open_po_reader(filepath, source_locale, target_locale, mode_text)
    try:
        items = project_items(
            iter_native_po_records(reader),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        document = StreamingStructure(items=items, **_po_metadata(reader))
        attach_native_items(
            document,
            source_path=filepath,
            input_format="po",
            source_language=_native_language(source_locale),
            target_language=target_locale,
            mode=mode_text,
            copy_if_same=False,
            close_source=reader.close,
        )
    except BaseException:
        reader.close()
        raise
    return document


def import_po_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    mode: PoImportMode | str = "auto",
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a PO or POT file as an asynchronous iterator; the file opens at first pull."""
    _check_po_args(filepath, source_locale, target_locale, mode)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    mode_text = _po_mode_text(mode)

    def factory() -> Iterator[ExtractItem]:
        reader = _open_po_reader(filepath, source_locale, target_locale, mode_text)
        try:
            return project_items(
                iter_native_po_records(reader),
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=TagSyntax.HTML,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
        except BaseException:
            reader.close()
            raise

    return AsyncExtractionBridge(factory)


_TARGET_PATH_PAIR = "target_filepaths must map str to str, got {got}"


def target_unit_as_target(unit: Data) -> TargetData:
    """The translation of a target catalogue's unit, as one locale's target."""
    return TargetData(
        text=unit.target,
        status=unit.status,
        plural=unit.plural,
        meta=unit.meta,
        comments=list(unit.comments),
        extensions=dict(unit.extensions),
    )


def import_po_targets(
    source_filepath: str,
    target_filepaths: Mapping[str, str],
    source_locale: str = "",
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A source catalogue with one target catalogue per locale joined in by unit id.

    A unit only a target catalogue has is added after the source's units, with its source
    text and the targets of the catalogues that hold it.
    """
    _check_text("source_filepath", source_filepath)
    _check_text("source_locale", source_locale)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    base = import_po(
        source_filepath, source_locale, None, mode="source", progress=progress, **projection
    )
    units = base.data
    locales: list[str] = []
    pairs = getattr(target_filepaths, "items", None)
    if pairs is None:
        raise _arg_error("target_filepaths", "a mapping", target_filepaths)
    for pair in pairs():
        locale, path = pair
        if not isinstance(locale, str) or not isinstance(path, str):
            raise TypeError(
                _TARGET_PATH_PAIR.format(got=f"({_type_name(locale)}, {_type_name(path)})")
            )
        document = import_po(
            path, base.source_locale, locale, mode="gettext", progress=progress, **projection
        )
        if locale not in locales:
            locales.append(locale)
        for unit_id, unit in document.data.items():
            existing = units.get(unit_id)
            if existing is None:
                existing = units[unit_id] = Data(source=unit.source)
            existing.targets[locale] = target_unit_as_target(unit)
    base.target_locale = None
    base.target_locales = tuple(locales)
    base.target_language = None
    base.target_languages = tuple(_base_language(locale) for locale in locales)
    return base


# ---------------------------------------------------------------------------
# Native text format and native JSON document

_NATIVE_SYNTAXES = {
    "tmx": TagSyntax.TMX_14,
    "idml": TagSyntax.IDML,
    "docx": TagSyntax.DOCX,
    "pptx": TagSyntax.PPTX,
}


def _native_syntax_for_extensions(extensions: Mapping[str, Any]) -> TagSyntax:
    """The dialect the units of a native document were first written in."""
    input_format = extensions.get("input_format", "")
    if not isinstance(input_format, str):
        raise TypeError(_INPUT_FORMAT_TYPE.format(got=_type_name(input_format)))
    if input_format == "xliff":
        return _xliff_native_syntax(extensions)
    return _NATIVE_SYNTAXES.get(input_format, TagSyntax.HTML)


def _build_movra_structure(
    extractor: MovraExtractor, parsed_data: dict[str, Data]
) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        format_version=extractor.format_version,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        extensions=dict(extractor.extensions),
    )


def _projected_movra_items(
    extractor: MovraExtractor,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> Iterator[ExtractItem]:
    return project_items(
        extractor.extract(),
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=_native_syntax_for_extensions(extractor.extensions),
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_movra(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A native text-format file as a whole document."""
    _check_text("filepath", filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = MovraExtractor(filepath)
    items = _projected_movra_items(
        extractor,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    parsed = _collect_items(items, "Parsing Movra", progress)
    return _build_movra_structure(extractor, parsed)


def stream_movra(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A native text-format file as a streaming document; metadata now, units as pulled."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = MovraExtractor(filepath)
    items = _projected_movra_items(
        extractor,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return StreamingStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        items=items,
        target_locales=tuple(extractor.target_locales),
        format_version=extractor.format_version,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        extensions=dict(extractor.extensions),
    )


def _project_movra_batches(
    filepath: str,
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> Iterator[list[ExtractItem]]:
    """The native reader's batches, each projected whole before it is handed on."""
    extractor = MovraExtractor(filepath, eager=False)
    batches = extractor.extract_batches()
    try:
        for batch in batches:
            if not isinstance(batch, list):
                raise TypeError(_BATCH_TYPE.format(got=_type_name(batch)))
            native_syntax = _native_syntax_for_extensions(extractor.extensions)
            yield list(
                project_items(
                    iter(batch),
                    include_tags=include_tags,
                    tag_syntax=tag_syntax,
                    native_syntax=native_syntax,
                    unsupported_tags=unsupported_tags,
                    runtime_placeholders=runtime_placeholders,
                    inline_placeholders=inline_placeholders,
                    placeholder_syntaxes=placeholder_syntaxes,
                )
            )
    finally:
        batches.close()


def import_movra_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native text-format file as an asynchronous iterator; nothing opened yet."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )

    def factory() -> Iterator[list[ExtractItem]]:
        return _project_movra_batches(
            filepath,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    return AsyncExtractionBridge.from_batches(factory)


def stream_movra_json(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A native JSON document as a streaming document with projected units."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    from movra.io import legacy_json_stream

    document = legacy_json_stream.stream_movra_json(filepath)
    raw = iter(document.items)
    try:
        native_syntax = _native_syntax_for_extensions(document.extensions)
    except BaseException:
        _close_iterator(raw)
        raise
    document.items = project_items(
        raw,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    return document


def import_movra_json(
    filepath: str,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A native JSON document as a whole document."""
    _check_text("filepath", filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    stream = stream_movra_json(
        filepath,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    parsed = _collect_items(iter(stream.items), "Parsing Movra JSON", progress)
    return BaseStructure(
        source_locale=stream.source_locale,
        target_locale=stream.target_locale,
        data=parsed,
        target_locales=stream.target_locales,
        format_version=stream.format_version,
        export_origin=stream.export_origin,
        export_timestamp=stream.export_timestamp,
        source_language=stream.source_language,
        target_language=stream.target_language,
        target_languages=stream.target_languages,
        extensions=dict(stream.extensions),
    )


def import_movra_json_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a native JSON document as an asynchronous iterator; nothing opened yet."""
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )

    def factory() -> Iterator[ExtractItem]:
        document = stream_movra_json(
            filepath,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        items: Iterator[ExtractItem] = iter(document.items)
        return items

    return AsyncExtractionBridge(factory)


# ---------------------------------------------------------------------------
# Tables: CSV


def _csv_reader() -> type:
    from movra.parsers.csv.extraction import CsvExtractor

    return CsvExtractor


def _check_tabular_args(tabular: Mapping[str, object]) -> None:
    """The table keywords of an import by name; a workbook's sheet keywords last."""
    _check_text("header_mode", tabular["header_mode"])
    _check_flag("include_header_as_data", tabular["include_header_as_data"])
    _check_text("source_column", tabular["source_column"])
    _check_text("target_column", tabular["target_column"])
    target_columns = tabular["target_columns"]
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise _arg_error("target_columns", "a mapping or None", target_columns)
    _check_text("id_column", tabular["id_column"])
    _check_text("status_column", tabular["status_column"])
    _check_text("comment_column", tabular["comment_column"])
    _check_flag("preserve_extra_columns", tabular["preserve_extra_columns"])
    _check_flag("strict_language_headers", tabular["strict_language_headers"])
    if "sheet_name" in tabular:
        _check_text("sheet_name", tabular["sheet_name"])
        _check_count("sheet_index", tabular["sheet_index"])


def _build_tabular_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _build_csv_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _csv_reader(), parsed_data)
    return _build_tabular_structure(extractor, parsed_data)


def _base_language(locale: str) -> str:
    return locale.replace("_", "-").partition("-")[0].lower()


def _build_tabular_structure_for_target(
    extractor: Any, target_locale: str, parsed_data: dict[str, Data]
) -> BaseStructure:
    language = _base_language(target_locale)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=target_locale,
        data=parsed_data,
        target_locales=(target_locale,),
        source_language=extractor.source_language,
        target_language=language,
        target_languages=(language,),
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=dict(extractor.extensions),
    )


def _build_csv_structure_for_target(
    extractor: Any, target_locale: str, parsed_data: dict[str, Data]
) -> BaseStructure:
    _check_reader(extractor, _csv_reader(), parsed_data)
    _check_text("target_locale", target_locale)
    return _build_tabular_structure_for_target(extractor, target_locale, parsed_data)


_ROW_TYPE = "target row must be a mapping, got {got}"
_ROW_LOCALE_TYPE = "target row locale must be str, got {got}"


def _collect_target_rows(
    rows: Iterable[Mapping[str, ExtractItem]], desc: str, progress: bool
) -> dict[str, dict[str, Data]]:
    """Drain multi-target rows into units by locale and id; closes the display, then the rows."""
    result: dict[str, dict[str, Data]] = {}
    source = iter(rows)
    display = None
    try:
        if progress:
            display = _progress_display(source, desc)
        pulled = display if display is not None else source
        for row in pulled:
            if not isinstance(row, Mapping):
                raise TypeError(_ROW_TYPE.format(got=_type_name(row)))
            for locale, item in row.items():
                if not isinstance(locale, str):
                    raise TypeError(_ROW_LOCALE_TYPE.format(got=_type_name(locale)))
                _check_item(item)
                unit_id, data = item
                units = result.get(locale)
                if units is None:
                    units = result[locale] = {}
                existing = units.get(unit_id)
                if existing is None:
                    units[unit_id] = data
                elif existing is not data:
                    _merge_data(existing, data)
    finally:
        try:
            if display is not None:
                display.close()
        finally:
            _close_iterator(source)
    return result


@dataclass(frozen=True, slots=True)
class _Table:
    """What the shared table import needs of one table format."""

    reader: Callable[[], type]
    build: Callable[[Any, dict[str, Data]], BaseStructure]
    build_for_target: Callable[[Any, str, dict[str, Data]], BaseStructure]
    desc: str


_NO_PROGRESS = object()  # an entry point that takes no progress keyword

_PROJECTION_NAMES = (
    "include_tags",
    "tag_syntax",
    "unsupported_tags",
    "runtime_placeholders",
    "inline_placeholders",
    "placeholder_syntaxes",
)


def _table_reader(
    table: _Table,
    filepath: object,
    source_locale: object,
    target_locale: object,
    progress: object,
    keywords: Mapping[str, Any],
) -> tuple[Any, dict[str, Any]]:
    """Check the arguments of a table import in order; then its reader and projection keywords.

    ``keywords`` holds the table and projection keywords by name (a workbook's
    ``sheet_name`` and ``sheet_index`` among them); ``progress`` is `_NO_PROGRESS` where
    the entry point takes none.
    """
    tabular = {name: value for name, value in keywords.items() if name not in _PROJECTION_NAMES}
    projection = {name: keywords[name] for name in _PROJECTION_NAMES}
    _check_document_args(filepath, source_locale, target_locale)
    if progress is not _NO_PROGRESS:
        _check_flag("progress", progress)
    _check_tabular_args(tabular)
    _check_projection(
        projection["include_tags"],
        projection["tag_syntax"],
        projection["unsupported_tags"],
        projection["runtime_placeholders"],
        projection["inline_placeholders"],
    )
    from movra.tabular import build_import_options

    options = build_import_options(**tabular)
    return table.reader()(filepath, source_locale, target_locale, options), projection


def _import_table(
    table: _Table,
    filepath: str,
    source_locale: str,
    target_locale: str | None,
    progress: bool,
    **keywords: Any,
) -> BaseStructure:
    extractor, projection = _table_reader(
        table, filepath, source_locale, target_locale, progress, keywords
    )
    return _import_document(extractor, table.build, table.desc, progress, projection)


def _stream_table(
    table: _Table, filepath: str, source_locale: str, target_locale: str | None, **keywords: Any
) -> StreamingStructure:
    extractor, projection = _table_reader(
        table, filepath, source_locale, target_locale, _NO_PROGRESS, keywords
    )
    return _stream_document(extractor, table.build, projection)


def _import_table_async(
    table: _Table, filepath: str, source_locale: str, target_locale: str | None, **keywords: Any
) -> AsyncExtractionBridge[ExtractItem]:
    extractor, projection = _table_reader(
        table, filepath, source_locale, target_locale, _NO_PROGRESS, keywords
    )
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(**projection)
    return bridge


def _import_table_targets(
    table: _Table, filepath: str, source_locale: str, progress: bool, **keywords: Any
) -> dict[str, BaseStructure]:
    extractor, projection = _table_reader(
        table, filepath, source_locale, None, progress, {"target_column": "auto", **keywords}
    )
    collected = _collect_target_rows(extractor.extract_target_rows(), table.desc, progress)
    documents: dict[str, BaseStructure] = {}
    for locale in extractor.target_locales:
        units = _project_data_dict(
            collected.setdefault(locale, {}), native_syntax=TagSyntax.HTML, **projection
        )
        documents[locale] = table.build_for_target(extractor, locale, units)
    return documents


_CSV = _Table(_csv_reader, _build_csv_structure, _build_csv_structure_for_target, "Parsing CSV")


def import_csv(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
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
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A CSV file as a whole document."""
    return _import_table(
        _CSV,
        filepath,
        source_locale,
        target_locale,
        progress,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def stream_csv(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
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
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A CSV file as a streaming document; its first row is read now."""
    return _stream_table(
        _CSV,
        filepath,
        source_locale,
        target_locale,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_csv_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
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
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a CSV file as an asynchronous iterator; nothing read yet."""
    return _import_table_async(
        _CSV,
        filepath,
        source_locale,
        target_locale,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_csv_targets(
    filepath: str,
    source_locale: str = "",
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> dict[str, BaseStructure]:
    """A CSV file with several target columns: one whole document per target locale."""
    return _import_table_targets(
        _CSV,
        filepath,
        source_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def _check_tabular_conversion_args(
    source_path: object, target_path: object, source_locale: object, target_locale: object
) -> None:
    _check_text("source_path", source_path)
    _check_text("target_path", target_path)
    _check_text("source_locale", source_locale)
    _check_opt_text("target_locale", target_locale)


def _export_table_as_xliff(document: BaseStructure, target_path: str) -> None:
    from movra.exporters.xliff import export_xliff, export_xliff_targets

    if document.target_locale is None and document.target_locales:
        from movra.data.targets import split_targets

        export_xliff_targets(split_targets(document), target_path)
    else:
        export_xliff(document, target_path)


def _convert_table(
    import_table: Callable[..., BaseStructure],
    source_path: str,
    target_path: str,
    source_locale: str,
    target_locale: str | None,
    progress: bool,
    **keywords: Any,
) -> None:
    _check_tabular_conversion_args(source_path, target_path, source_locale, target_locale)
    document = import_table(
        source_path, source_locale, target_locale, progress=progress, **keywords
    )
    _export_table_as_xliff(document, target_path)


def convert_csv_to_xliff(
    source_path: str,
    target_path: str,
    *,
    source_locale: str = "",
    target_locale: str | None = None,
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
    progress: bool = True,
) -> None:
    """Convert a CSV file into XLIFF 1.2; a table of several target locales gives one file."""
    _convert_table(
        import_csv,
        source_path,
        target_path,
        source_locale,
        target_locale,
        progress,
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
    )


# ---------------------------------------------------------------------------
# Tables: XLSX


def _xlsx_reader() -> type:
    from movra.parsers.xlsx.extraction import XlsxExtractor

    return XlsxExtractor


def _build_xlsx_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _xlsx_reader(), parsed_data)
    return _build_tabular_structure(extractor, parsed_data)


def _build_xlsx_structure_for_target(
    extractor: Any, target_locale: str, parsed_data: dict[str, Data]
) -> BaseStructure:
    _check_reader(extractor, _xlsx_reader(), parsed_data)
    _check_text("target_locale", target_locale)
    return _build_tabular_structure_for_target(extractor, target_locale, parsed_data)


_XLSX = _Table(
    _xlsx_reader, _build_xlsx_structure, _build_xlsx_structure_for_target, "Parsing XLSX"
)


def import_xlsx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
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
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """One sheet of an XLSX workbook as a whole document."""
    return _import_table(
        _XLSX,
        filepath,
        source_locale,
        target_locale,
        progress,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def stream_xlsx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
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
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """One sheet of an XLSX workbook as a streaming document; its first row is read now."""
    return _stream_table(
        _XLSX,
        filepath,
        source_locale,
        target_locale,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_xlsx_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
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
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of one sheet of an XLSX workbook as an asynchronous iterator; nothing read yet."""
    return _import_table_async(
        _XLSX,
        filepath,
        source_locale,
        target_locale,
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
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def import_xlsx_targets(
    filepath: str,
    source_locale: str = "",
    *,
    progress: bool = True,
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> dict[str, BaseStructure]:
    """One sheet with several target columns: one whole document per target locale."""
    return _import_table_targets(
        _XLSX,
        filepath,
        source_locale,
        progress,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        sheet_name=sheet_name,
        sheet_index=sheet_index,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def convert_xlsx_to_xliff(
    source_path: str,
    target_path: str,
    *,
    source_locale: str = "",
    target_locale: str | None = None,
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
    progress: bool = True,
) -> None:
    """Convert one sheet of an XLSX workbook into XLIFF 1.2; several target locales, one file."""
    _convert_table(
        import_xlsx,
        source_path,
        target_path,
        source_locale,
        target_locale,
        progress,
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
    )


# ---------------------------------------------------------------------------
# Document formats: HTML, IDML, JSON i18n and the Office entry points


def _html_reader() -> type:
    from movra.parsers.html.extraction import HtmlExtractor

    return HtmlExtractor


def _idml_reader() -> type:
    from movra.parsers.idml.extraction import IdmlExtractor

    return IdmlExtractor


def _json_i18n_reader() -> type:
    from movra.parsers.json_i18n import JsonI18nExtractor

    return JsonI18nExtractor


def _check_reader(extractor: object, cls: type, parsed_data: object) -> None:
    if extractor.__class__ is not cls:
        raise TypeError(_READER_TYPE.format(expected=cls.__name__, got=_type_name(extractor)))
    if not isinstance(parsed_data, dict):
        raise _arg_error("parsed_data", "dict", parsed_data)


def _build_document_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        extensions=extractor.extensions,
    )


def _build_html_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _html_reader(), parsed_data)
    return _build_document_structure(extractor, parsed_data)


def _build_idml_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _idml_reader(), parsed_data)
    return _build_document_structure(extractor, parsed_data)


def _build_json_i18n_structure(extractor: Any, parsed_data: dict[str, Data]) -> BaseStructure:
    _check_reader(extractor, _json_i18n_reader(), parsed_data)
    return BaseStructure(
        source_locale=extractor.source_locale,
        target_locale=extractor.target_locale,
        data=parsed_data,
        target_locales=tuple(extractor.target_locales),
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=tuple(extractor.target_languages),
        export_origin=extractor.export_origin,
        extensions=extractor.extensions,
    )


def _check_document_args(filepath: object, source_locale: object, target_locale: object) -> None:
    _check_text("filepath", filepath)
    _check_text("source_locale", source_locale)
    _check_opt_text("target_locale", target_locale)


def _projection_keywords(
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
) -> dict[str, Any]:
    return {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }


def _import_document(
    extractor: Any,
    build: Callable[[Any, dict[str, Data]], BaseStructure],
    desc: str,
    progress: bool,
    projection: dict[str, Any],
) -> BaseStructure:
    parsed = _collect_items(extractor.extract(**projection), desc, progress)
    return build(extractor, parsed)


def _stream_document(
    extractor: Any,
    build: Callable[[Any, dict[str, Data]], BaseStructure],
    projection: dict[str, Any],
) -> StreamingStructure:
    # The first unit is read before the metadata: readers settle some of it while reading.
    items = _prime_items(extractor.extract(**projection))
    try:
        metadata = build(extractor, {})
    except BaseException:
        _close_iterator(items)
        raise
    return _streaming_structure(metadata, items)


def import_html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An HTML document as a whole document."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _html_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _import_document(extractor, _build_html_structure, "Parsing HTML", progress, projection)


def stream_html(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """An HTML document as a streaming document; its first unit is read now."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _html_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _stream_document(extractor, _build_html_structure, projection)


def import_html_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an HTML document as an asynchronous iterator; nothing read yet."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _html_reader()(filepath, source_locale, target_locale)
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        **_projection_keywords(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
    )
    return bridge


def import_idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """An IDML package as a whole document."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _idml_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _import_document(extractor, _build_idml_structure, "Parsing IDML", progress, projection)


def stream_idml(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """An IDML package as a streaming document; its first unit is read now."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _idml_reader()(filepath, source_locale, target_locale)
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _stream_document(extractor, _build_idml_structure, projection)


def import_idml_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of an IDML package as an asynchronous iterator; nothing read yet."""
    _check_document_args(filepath, source_locale, target_locale)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _idml_reader()(filepath, source_locale, target_locale)
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        **_projection_keywords(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
    )
    return bridge


def _check_json_i18n_args(
    filepath: object, source_locale: object, target_locale: object, target_filepath: object
) -> None:
    _check_document_args(filepath, source_locale, target_locale)
    _check_opt_text("target_filepath", target_filepath)


def import_json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A JSON i18n key file (with its per-locale files, if given) as a whole document."""
    _check_json_i18n_args(filepath, source_locale, target_locale, target_filepath)
    _check_flag("progress", progress)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _json_i18n_reader()(
        filepath, source_locale, target_locale, target_filepath, target_filepaths
    )
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _import_document(
        extractor, _build_json_i18n_structure, "Parsing JSON", progress, projection
    )


def stream_json_i18n(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A JSON i18n key file as a streaming document; its first unit is read now."""
    _check_json_i18n_args(filepath, source_locale, target_locale, target_filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _json_i18n_reader()(
        filepath, source_locale, target_locale, target_filepath, target_filepaths
    )
    projection = _projection_keywords(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    return _stream_document(extractor, _build_json_i18n_structure, projection)


def import_json_i18n_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    target_filepath: str | None = None,
    target_filepaths: Mapping[str, str] | None = None,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a JSON i18n key file as an asynchronous iterator; nothing read yet."""
    _check_json_i18n_args(filepath, source_locale, target_locale, target_filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    extractor = _json_i18n_reader()(
        filepath, source_locale, target_locale, target_filepath, target_filepaths
    )
    bridge: AsyncExtractionBridge[ExtractItem] = extractor.extract_async(
        **_projection_keywords(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
    )
    return bridge


def _office_entry(name: str) -> Callable[..., Any]:
    office = importlib.import_module("movra.office")
    entry: Callable[..., Any] = getattr(office, name)
    return entry


def _check_office_args(
    filepath: object, source_locale: object, target_locale: object, options: object
) -> None:
    _check_document_args(filepath, source_locale, target_locale)
    if options is not None:
        options_cls = importlib.import_module("movra.office.options").OfficeImportOptions
        if not isinstance(options, options_cls):
            raise _arg_error("options", "OfficeImportOptions or None", options)


def _office_import(
    name: str,
    filepath: str,
    source_locale: str,
    target_locale: str | None,
    options: Any,
    progress: bool | None,
    projection: tuple[Any, ...],
) -> Any:
    include_tags, tag_syntax, unsupported_tags, runtime, inline, syntaxes = projection
    _check_office_args(filepath, source_locale, target_locale, options)
    if progress is not None:
        _check_flag("progress", progress)
    _check_projection(include_tags, tag_syntax, unsupported_tags, runtime, inline)
    keywords = _projection_keywords(
        include_tags, tag_syntax, unsupported_tags, runtime, inline, syntaxes
    )
    if progress is not None:
        keywords = {"progress": progress, **keywords}
    return _office_entry(name)(filepath, source_locale, target_locale, options=options, **keywords)


def import_docx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A DOCX document as a whole document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_docx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def stream_docx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A DOCX document as a streaming document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "stream_docx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def import_docx_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a DOCX document as an asynchronous iterator, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_docx_async",
        filepath,
        source_locale,
        target_locale,
        options,
        None,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def import_pptx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = True,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A PPTX presentation as a whole document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_pptx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def stream_pptx(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    progress: bool = False,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A PPTX presentation as a streaming document, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "stream_pptx",
        filepath,
        source_locale,
        target_locale,
        options,
        progress,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


def import_pptx_async(
    filepath: str,
    source_locale: str = "",
    target_locale: str | None = None,
    *,
    options: Any = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a PPTX presentation as an asynchronous iterator, through the Office package."""
    return _office_import(  # type: ignore[no-any-return]
        "import_pptx_async",
        filepath,
        source_locale,
        target_locale,
        options,
        None,
        (
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        ),
    )


# ---------------------------------------------------------------------------
# Dispatch by detected format

# Detected format to the stem of its entry points, in the order of comparison.
_DISPATCH = (
    (MovraInputFormat.MOVRA, "movra"),
    (MovraInputFormat.MOVRA_JSON, "movra_json"),
    (MovraInputFormat.TMX, "tmx"),
    (MovraInputFormat.XLIFF, "xliff"),
    (MovraInputFormat.CSV, "csv"),
    (MovraInputFormat.XLSX, "xlsx"),
    (MovraInputFormat.DOCX, "docx"),
    (MovraInputFormat.PPTX, "pptx"),
    (MovraInputFormat.HTML, "html"),
    (MovraInputFormat.PO, "po"),
    (MovraInputFormat.JSON_I18N, "json_i18n"),
    (MovraInputFormat.IDML, "idml"),
)

_FAMILIES = {
    "import": "import_{}",
    "stream": "stream_{}",
    "async": "import_{}_async",
}


def _entry_point(name: str) -> Callable[..., Any]:
    """The entry point ``name`` of this module, looked up now; ImportError while it is missing."""
    module = sys.modules[__name__]
    try:
        entry: Callable[..., Any] = getattr(module, name)
    except AttributeError:
        raise ImportError(
            f"cannot import name {name!r} from {__name__!r}", name=__name__, path=__file__
        ) from None
    return entry


def _dispatch(
    family: str,
    filepath: object,
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
    placeholder_syntaxes: object,
) -> Any:
    _check_text("filepath", filepath)
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    detected = detect_format(filepath)  # type: ignore[arg-type]
    for member, stem in _DISPATCH:
        if detected is member:
            entry = _entry_point(_FAMILIES[family].format(stem))
            return entry(
                filepath,
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
    raise ValueError(f"no import for detected format {detected!r}")


def import_file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> BaseStructure:
    """A file of any supported format as a whole document, by its detected format."""
    return _dispatch(  # type: ignore[no-any-return]
        "import",
        filepath,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def stream_file(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> StreamingStructure:
    """A file of any supported format as a streaming document, by its detected format."""
    return _dispatch(  # type: ignore[no-any-return]
        "stream",
        filepath,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def import_file_async(
    filepath: str,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: PlaceholderSyntaxes = None,
) -> AsyncExtractionBridge[ExtractItem]:
    """The units of a file of any supported format as an asynchronous iterator."""
    return _dispatch(  # type: ignore[no-any-return]
        "async",
        filepath,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


# ---------------------------------------------------------------------------
# One-call TMX conversions


def _file_size_or_zero(path: str) -> int:
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


def _convert_tmx(
    source_path: str,
    target_path: str,
    output_format: str | None,
    exporter: Callable[[StreamingStructure, str], object],
    source_language: str | None,
    target_language: str | None,
    *,
    cancellation: _Cancellation | None = None,
) -> ConversionStats:
    """Convert natively where the codec takes the file, else stream it into ``exporter``.

    Both paths write through an atomic output, so a target that is the source itself
    is replaced only at the end; its input size is taken first. A set
    ``cancellation`` flag (which ``exporter`` should also test) stops either path with
    `AsyncExportCancelled` and leaves the target as it was.
    """
    start = time.perf_counter()
    input_bytes = os.path.getsize(source_path)
    if output_format is not None:
        count = convert_native_path(
            source_path,
            target_path,
            "tmx",
            output_format,
            source_language=_native_language(source_language),
            target_language=_native_language(target_language),
            cancellation=cancellation,
        )
        if count is not None:
            output_bytes = os.path.getsize(target_path)
            return ConversionStats(
                units_read=count,
                units_written=count,
                input_bytes=input_bytes,
                output_bytes=output_bytes,
                seconds=time.perf_counter() - start,
            )
    raise_if_cancelled(cancellation)
    document = stream_tmx(
        source_path, source_language=source_language, target_language=target_language
    )
    items = document.items
    counter = _CountingItems(items)
    document.items = counter
    try:
        exporter(document, target_path)
    finally:
        # The counter has no close; the reader behind it is released here.
        _close_iterator(items)
    # The exporters return quietly when stopped by the flag, leaving the target as it was.
    raise_if_cancelled(cancellation)
    output_bytes = _file_size_or_zero(target_path)
    return ConversionStats(
        units_read=counter.count,
        units_written=counter.count,
        input_bytes=input_bytes,
        output_bytes=output_bytes,
        seconds=time.perf_counter() - start,
    )


def _export_tmx_items(
    document: StreamingStructure, path: str, *, cancellation: _Cancellation | None = None
) -> None:
    from movra.export_projection import prepare_export_document
    from movra.exporters.tmx import _export_tmx

    _export_tmx(prepare_export_document(document, resolve_placeholders=True), path, cancellation)


def _export_xliff_items(
    document: StreamingStructure, path: str, *, cancellation: _Cancellation | None = None
) -> None:
    from movra.export_projection import prepare_export_document
    from movra.exporters.xliff import _export_xliff

    prepared = prepare_export_document(document, resolve_placeholders=True)
    _export_xliff(prepared, path, False, cancellation)


def _export_csv_items(
    document: StreamingStructure, path: str, *, cancellation: _Cancellation | None = None
) -> None:
    from movra.exporters.csv import _export_csv

    _export_csv(
        document,
        path,
        header_style="generic",
        write_header=True,
        source_column_name="",
        target_column_name="",
        include_id=True,
        include_status=True,
        include_comment=True,
        include_target=True,
        column_order=(),
        resolve_placeholders=True,
        cancellation=cancellation,
    )


# Output name: the native output format (none: no native attempt) and the exporter.
_TMX_CONVERSIONS: dict[str, tuple[str | None, Callable[..., None]]] = {
    "tmx": ("tmx", _export_tmx_items),
    "xliff": ("xliff", _export_xliff_items),
    "csv": (None, _export_csv_items),
}


def _convert_tmx_to(
    output: str,
    source_path: str,
    target_path: str,
    source_language: str | None,
    target_language: str | None,
    *,
    cancellation: _Cancellation | None = None,
) -> ConversionStats:
    """The conversion of a TMX file into ``output`` ("tmx", "xliff" or "csv")."""
    output_format, export = _TMX_CONVERSIONS[output]
    return _convert_tmx(
        source_path,
        target_path,
        output_format,
        functools.partial(export, cancellation=cancellation),
        source_language,
        target_language,
        cancellation=cancellation,
    )


def _check_conversion_args(
    source_path: object, target_path: object, source_language: object, target_language: object
) -> None:
    _check_text("source_path", source_path)
    _check_text("target_path", target_path)
    _check_opt_text("source_language", source_language)
    _check_opt_text("target_language", target_language)


def convert_tmx_to_tmx(
    source_path: str,
    target_path: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Rewrite a TMX file as TMX 1.4."""
    _check_conversion_args(source_path, target_path, source_language, target_language)
    return _convert_tmx_to("tmx", source_path, target_path, source_language, target_language)


def convert_tmx_to_xliff(
    source_path: str,
    target_path: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Convert a TMX file into XLIFF 1.2."""
    _check_conversion_args(source_path, target_path, source_language, target_language)
    return _convert_tmx_to("xliff", source_path, target_path, source_language, target_language)


def convert_tmx_to_csv(
    source_path: str,
    target_path: str,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
) -> ConversionStats:
    """Convert a TMX file into CSV; always on the streaming path."""
    _check_conversion_args(source_path, target_path, source_language, target_language)
    return _convert_tmx_to("csv", source_path, target_path, source_language, target_language)
