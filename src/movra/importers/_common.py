"""Checks, collection and assembly shared by every import of the pipeline."""

from __future__ import annotations

import copy
import os
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, Protocol

from movra._collector import paused_collector
from movra._display import would_draw
from movra.data.structure import (
    BaseStructure,
    Data,
    Meta,
    StreamingStructure,
    Tags,
    TargetData,
)
from movra.io.input_paths import refuse_special_file
from movra.parsers.batch_items import BatchItems
from movra.parsers.projection import (
    ExtractItem,
    NativeProjection,
    native_projection,
    project_items,
)
from movra.parsers.tmx.xml_utils import check_xml_prolog, local_name, utf16_as_utf8
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.placeholders import PlaceholderSyntax

    PlaceholderSyntaxes = Iterable[PlaceholderSyntax | str] | None
else:
    PlaceholderSyntaxes = Any

_XML_ROOT_PEEK_BYTES = 4096
# Bytes that end an element name: space, "/", ">", tab, CR, LF.
_NAME_END = frozenset(b" />\t\r\n")

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "extracted item must be a (str, Data) pair, got {got}"
_DATA_TYPE = "unit must be Data, got {got}"
_EXTENSION_TYPE = "unit extension {key!r} must be str, got {got}"
_BATCH_TYPE = "native batch must be a list, got {got}"
_ROOT_MISMATCH = "Expected {expected} XML root in {path!r}, found {found!r}"
_LONG_DOCTYPE = (
    "Expected {expected} XML root in {path!r} within its first {size} bytes, found a "
    "document type declaration that runs past them"
)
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


def _read_projection(
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
    *,
    native_syntax: TagSyntax = TagSyntax.NATIVE,
    before_tags: bool = True,
) -> tuple[NativeProjection | None, tuple[str, ...] | None]:
    """The projection a TMX or XLIFF read with these options does to every unit (tags
    rendered after it), and the syntaxes taken once: pass the tuple on, not the iterable.
    A PO read gives its own ``native_syntax``, and projects only when tags are not
    rendered (``before_tags`` off)."""
    return native_projection(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
        before_tags=before_tags,
    )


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
    if not would_draw():
        return _NoDisplay(items)
    # The display library is imported once a display is to draw.
    from movra._progress import Progress

    return Progress(items, desc=desc, unit=_PROGRESS_UNIT, total=None)


class _NoDisplay:
    """What stands for a display that would not draw: iterated, it is the iterator of
    its items themselves; it counts nothing."""

    __slots__ = ("_items",)

    n = 0

    def __init__(self, items: Iterable[object] | None) -> None:
        self._items = items

    def __iter__(self) -> Iterator[object]:
        return iter(() if self._items is None else self._items)

    def update(self, n: float = 1) -> None:
        pass

    def close(self) -> None:
        pass


# How many units pass between two looks at the reader's position.
_POSITION_STRIDE = 256


def _reading_display(path: str, desc: str) -> Any:
    """The progress display of a file read: its size in bytes as the total."""
    if not would_draw():
        return _NoDisplay(None)
    from movra._progress import Progress

    return Progress(
        None,
        desc=desc,
        unit="B",
        unit_scale=True,
        unit_divisor=1024,
        total=os.path.getsize(path),
    )


def _advancing(
    source: Iterator[ExtractItem], display: Any, position: Callable[[], int], size: int
) -> Iterator[ExtractItem]:
    """The items of ``source``, the display moved to the reader's position as they pass."""
    count = 0
    for item in source:
        yield item
        count += 1
        if count % _POSITION_STRIDE == 0:
            display.update(max(0, position() - display.n))
    # The whole file has been read.
    display.update(max(0, size - display.n))


def _native_position(extractor: Any) -> Callable[[], int]:
    """The bytes its native reader has read so far, for an extractor that reads through one."""

    def position() -> int:
        reader = extractor._native_reader
        return 0 if reader is None else int(reader.bytes_read)

    return position


def _collect_items(
    items: Iterable[ExtractItem],
    desc: str,
    progress: bool,
    *,
    merge_xliff: bool = True,
    reading: tuple[str, Callable[[], int]] | None = None,
) -> dict[str, Data]:
    """Drain ``items`` into a mapping of unit id to unit; closes the display, then the source.

    With ``reading``, the path of the file read and a function giving the bytes read so
    far, the display counts bytes against the file's size; otherwise it counts units.
    """
    result: dict[str, Data] = {}
    identities: dict[tuple[str, str, str], list[str]] = {}
    source = iter(items)
    display = None
    # Units only accumulate here, and hold no reference cycles: the cyclic collector would
    # walk the growing mapping again and again for nothing.
    with paused_collector():
        try:
            pulled: Iterable[ExtractItem] = source
            if progress and reading is not None:
                display = _reading_display(reading[0], desc)
                if display.__class__ is not _NoDisplay:
                    pulled = _advancing(source, display, reading[1], os.path.getsize(reading[0]))
            elif progress:
                display = _progress_display(source, desc)
                pulled = display
            identity_of = _xliff_merge_identity
            # One lookup a unit: a new id takes its unit at once.
            place = result.setdefault
            for item in pulled:
                if not (
                    item.__class__ is tuple
                    and len(item) == 2
                    and item[0].__class__ is str
                    and item[1].__class__ is Data
                ):
                    _check_item(item)
                unit_id, data = item
                if merge_xliff:
                    # Most units come from no XLIFF file element: no identity to look up.
                    extensions = data.extensions
                    if (
                        "resource_index" in extensions
                        or extensions.get("unit_id", "").__class__ is not str
                    ):
                        identity = identity_of(data)
                        if identity is not None and _merge_by_identity(
                            result, identities, identity, unit_id, data
                        ):
                            continue
                existing = place(unit_id, data)
                if existing is not data:
                    _merge_data(existing, data)
        finally:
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
    if isinstance(items, BatchItems):
        # Units made a list at a time are handed on as they are, the first looked at
        # where it stands.
        try:
            first = items.peek()
        except StopIteration:
            return iter(())
        _check_item(first)
        return items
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


def _merge_xliff_copy(existing: Data, incoming: Data) -> None:
    """Fold ``incoming``, a copy of ``existing`` from another file element, into it: the
    unit's own notes, which every copy repeats, are kept once, a copy's others after them."""
    kept = existing.comments
    added = [comment for comment in incoming.comments if comment not in kept]
    if added:
        existing.comments = [*kept, *added]
    _merge_data(existing, incoming)


def _target_notes_to_target(unit: Data) -> None:
    """Move the notes on the target (``annotates`` "target") of a unit with one target
    into that target's notes."""
    if unit.target is not None or len(unit.targets) != 1:
        return
    (target,) = unit.targets.values()
    on_target = [c for c in unit.comments if c.extensions.get("annotates") == "target"]
    if not on_target or target.__class__ is not TargetData:
        return
    unit.comments = [c for c in unit.comments if c.extensions.get("annotates") != "target"]
    moved = []
    for comment in on_target:
        comment = copy.copy(comment)
        comment.extensions = {k: v for k, v in comment.extensions.items() if k != "annotates"}
        moved.append(comment)
    target.comments = [*target.comments, *moved]


def _merge_xliff_identities(data: Mapping[str, Data]) -> dict[str, Data]:
    """One pass folding copies of one unit from different file elements together.

    A copy's notes on its target become that target's notes first, so that each
    language's stay with it once the copies are one unit.
    """
    result: dict[str, Data] = {}
    candidates: dict[tuple[str, str, str], list[str]] = {}
    for key, unit in data.items():
        if unit.__class__ is not Data:
            raise TypeError(_DATA_TYPE.format(got=_type_name(unit)))
        identity = _xliff_merge_identity(unit)
        if identity is None:
            result[key] = unit
            continue
        _target_notes_to_target(unit)
        keys = candidates.setdefault(identity, [])
        for candidate in keys:
            existing = result[candidate]
            if _can_merge_xliff_targets(existing, unit):
                _merge_xliff_copy(existing, unit)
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
    source_path: str | None = None,
    markup_in_text: bool = False,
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
            source_path=source_path,
            markup_in_text=markup_in_text,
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
        if target.meta != Meta():
            # The unit's own meta (dates, usage) stays when the target holds none.
            unit.meta = target.meta
        if target.comments:
            unit.comments = list(target.comments)
        if target.extensions:
            unit.extensions.update(target.extensions)
        tags = unit.tags
        target_tags = target.tags
        if tags is not None:
            if target_tags is None:
                tags.target_tag_map = {}
                tags.target_parts = []
            else:
                tags.target_tag_map = target_tags.tag_map
                tags.target_parts = target_tags.parts
        elif target_tags is not None and (target_tags.tag_map or target_tags.parts):
            # A placeholder only the translation has keeps its map.
            unit.tags = Tags(target_tag_map=target_tags.tag_map, target_parts=target_tags.parts)


# ---------------------------------------------------------------------------
# Root check, projection of whole documents and readers' documents


def _peek_xml_root(data: bytes) -> str:
    """Local name of the first element in ``data``, lower-cased; "" when none is found."""
    data = utf16_as_utf8(data)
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


def _validate_xml_root(filepath: str, expected: str) -> None:
    """Raise ValueError unless the file's root element is ``expected`` ("tmx" or "xliff")
    within its first bytes.

    The XML parser then reads the file up to the root's start tag, as its regeneration
    reads it: a prolog or root tag that the parser refuses is refused here in its words,
    whichever road reads the rest.
    """
    refuse_special_file(filepath)
    with open(filepath, "rb") as stream:
        head = stream.read(_XML_ROOT_PEEK_BYTES)
    root = _peek_xml_root(head)
    if root == expected:
        check_xml_prolog(filepath, expected.upper())
        return
    kind = expected.upper()
    if not root and b"<!DOCTYPE" in utf16_as_utf8(head):
        raise ValueError(_LONG_DOCTYPE.format(expected=kind, path=filepath, size=len(head)))
    raise ValueError(_ROOT_MISMATCH.format(expected=kind, path=filepath, found=root or "unknown"))


def _drained_items(data: dict[str, Data]) -> Iterator[tuple[str, Data]]:
    """The units of ``data`` in order, each removed once it is handed on.

    A projected unit is a new object: keeping the loaded one until the whole
    document is projected would hold every unit twice.
    """
    for key in list(data):
        yield key, data.pop(key)


def _materialize_projected(
    load: Callable[[NativeProjection | None], BaseStructure | None],
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
    syntax_of: Callable[[BaseStructure], TagSyntax] | None = None,
    source_path: str | None = None,
) -> BaseStructure | None:
    """The whole-file load of ``load``, projected as the streamed read projects it.

    Placeholders are projected by the native load itself, as the reader projects them;
    tags are rendered by the projection step afterwards, in the document's own syntax
    when ``syntax_of`` tells it.
    """
    projection, syntaxes = native_projection(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
        before_tags=True,
    )
    document = load(projection)
    if document is None:
        return None
    if projection is not None:
        runtime_placeholders = inline_placeholders = False
    if not (include_tags or runtime_placeholders or inline_placeholders):
        # The projection step would hand every unit on unchanged.
        return document
    if syntax_of is not None:
        native_syntax = syntax_of(document)
    return _project_materialized(
        document,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=syntaxes,
        source_path=source_path,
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
    source_path: str | None = None,
    markup_in_text: bool = False,
) -> BaseStructure:
    data = document.data
    if data.__class__ is not dict:
        data = dict(data)
    # As in _collect_items: the new mapping only grows and holds no cycles.
    with paused_collector():
        document.data = dict(
            project_items(
                _drained_items(data),
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=native_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
                source_path=source_path,
                markup_in_text=markup_in_text,
            )
        )
    return document


def _base_language(locale: str) -> str:
    return locale.replace("_", "-").partition("-")[0].lower()


def _check_reader(extractor: object, cls: type, parsed_data: object) -> None:
    if extractor.__class__ is not cls:
        raise TypeError(_READER_TYPE.format(expected=cls.__name__, got=_type_name(extractor)))
    if not isinstance(parsed_data, dict):
        raise _arg_error("parsed_data", "dict", parsed_data)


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
    # A reader that tells how far it has read gets a display in bytes of its file.
    bytes_read = getattr(extractor, "bytes_read", None)
    reading = None if bytes_read is None else (extractor.filepath, bytes_read)
    parsed = _collect_items(extractor.extract(**projection), desc, progress, reading=reading)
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
