"""The HTML reader: one unit per block with text, per run of text outside blocks, head
description and keywords, image text.

The page is pull-parsed by libxml2's recovering HTML parser and every element is released
from the tree as it ends, so memory follows the open part of the tree. Units leave head
first, then the body in the order of their elements' start tags; a unit that is finished
before its turn waits in a private SQLite spool. The HTML writer re-reads source pages
with the same tables and element functions, so the unit ids given here are the ones it
finds again.
"""

from __future__ import annotations

import os
import re
from collections.abc import Generator, Iterable, Iterator
from contextlib import AbstractContextManager
from types import TracebackType
from typing import TYPE_CHECKING, Any, Protocol

import movra._records as _records
from movra.compat import deferred_imports
from movra.data.structure import CodePart, Data, Meta, Tags, TextPart, TranslationStatus
from movra.data.tag_types import TieData, TieType
from movra.io.fingerprint import FINGERPRINT_KEY, file_fingerprint
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import (
    ExtractItem,
    ItemProjection,
    NativeProjection,
    check_reader_options,
    native_projection,
    project_items,
    reader_options,
)
from movra.parsers.tmx.xml_utils import blank_html_page, html_element_probe, pull_html
from movra.placeholders import PlaceholderSyntax
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    import sqlite3

__all__ = ["HtmlExtractor"]

RawExtractItem = tuple[str, Data]

_BLOCK_TAGS = frozenset(
    (
        "p",
        "h1",
        "h2",
        "h3",
        "h4",
        "h5",
        "h6",
        "li",
        "td",
        "th",
        "dt",
        "dd",
        "caption",
        "figcaption",
        "blockquote",
        "label",
        "option",
        "title",
    )
)

# Elements that hold visible text of their own outside any block: when all their child
# elements are inline, their text is a unit like a block's; beside block children it is
# read in runs between them (see `TextRuns`), as is text directly in body.
_CONTAINER_TAGS = frozenset(
    (
        "div",
        "section",
        "article",
        "aside",
        "header",
        "footer",
        "nav",
        "main",
        "address",
        "center",
        "figure",
        "details",
        "summary",
        "legend",
        "hgroup",
    )
)
# The elements the reader and the writer's indexer take a unit from.
_UNIT_TAGS = _BLOCK_TAGS | _CONTAINER_TAGS

_INLINE_TAGS = frozenset(
    (
        "b",
        "i",
        "em",
        "strong",
        "a",
        "span",
        "u",
        "s",
        "small",
        "mark",
        "code",
        "sub",
        "sup",
        "abbr",
        "q",
        "cite",
        "dfn",
        "kbd",
        "samp",
        "var",
        "br",
        "img",
        "wbr",
        "time",
        "del",
        "ins",
        "tt",
        "font",
        "big",
        "bdi",
        "bdo",
        "data",
        "button",
        "strike",
        "acronym",
        "nobr",
        "output",
        "ruby",
        "rt",
        "rp",
        "label",
        "meter",
        "progress",
        "input",
        "embed",
    )
)

_STANDALONE_TAGS = frozenset(("br", "img", "wbr", "input", "embed"))

_TAG_TYPE_MAP: dict[str, tuple[TieType, TieType | None]] = {
    "a": (TieType.A_OPEN, TieType.A_CLOSE),
    "abbr": (TieType.ABBR_OPEN, TieType.ABBR_CLOSE),
    "b": (TieType.B_OPEN, TieType.B_CLOSE),
    "bdi": (TieType.BDI_OPEN, TieType.BDI_CLOSE),
    "bdo": (TieType.BDO_OPEN, TieType.BDO_CLOSE),
    "br": (TieType.BR, None),
    "cite": (TieType.CITE_OPEN, TieType.CITE_CLOSE),
    "code": (TieType.CODE_OPEN, TieType.CODE_CLOSE),
    "dfn": (TieType.DFN_OPEN, TieType.DFN_CLOSE),
    "em": (TieType.EM_OPEN, TieType.EM_CLOSE),
    "i": (TieType.I_OPEN, TieType.I_CLOSE),
    "img": (TieType.IMG, None),
    "kbd": (TieType.KBD_OPEN, TieType.KBD_CLOSE),
    "mark": (TieType.MARK_OPEN, TieType.MARK_CLOSE),
    "q": (TieType.Q_OPEN, TieType.Q_CLOSE),
    "s": (TieType.S_OPEN, TieType.S_CLOSE),
    "samp": (TieType.SAMP_OPEN, TieType.SAMP_CLOSE),
    "small": (TieType.SMALL_OPEN, TieType.SMALL_CLOSE),
    "span": (TieType.SPAN_OPEN, TieType.SPAN_CLOSE),
    "strong": (TieType.STRONG_OPEN, TieType.STRONG_CLOSE),
    "sub": (TieType.SUB_OPEN, TieType.SUB_CLOSE),
    "sup": (TieType.SUP_OPEN, TieType.SUP_CLOSE),
    "u": (TieType.U_OPEN, TieType.U_CLOSE),
    "var": (TieType.VAR_OPEN, TieType.VAR_CLOSE),
    "wbr": (TieType.WBR, None),
}


def _code_types(name: str) -> tuple[TieType, TieType | None]:
    kinds = _TAG_TYPE_MAP.get(name)
    if name in _STANDALONE_TAGS:
        return (kinds[0] if kinds is not None else TieType.CUSTOM_STANDALONE), None
    opening = kinds[0] if kinds is not None else TieType.CUSTOM_OPEN
    closing = kinds[1] if kinds is not None else None
    return opening, closing if closing is not None else TieType.CUSTOM_CLOSE


# Each inline element's code types: the standalone one, or the opening and the closing.
_CODE_TYPES = {name: _code_types(name) for name in _INLINE_TAGS}

# Categories of waiting units: a body unit waits for its outermost block; head units
# leave together, metadata first.
_BODY_ITEM = 0
_HEAD_METADATA = 1
_HEAD_ITEM = 2

_MAX_SPOOL_BYTES = 4294967296
# Bounds of the units the pending spool holds in memory before it uses its database.
_HELD_UNITS = 1024
_HELD_CHARS = 1048576

# The most units of the pending spool handed out in one list.
_HANDOUT_UNITS = 256

# An outermost body block with no other unit waiting in its range hands its own unit
# out at once instead of through the spool; both ways give the same ids and order.
_DIRECT_HANDOUT = True

# The most parse events of a unit element the compiled walk takes at once; past them
# (or where it declines) the element's events are walked here, as they came.
_SUBTREE_EVENTS = 4096

_META_NAMES = frozenset(("description", "keywords"))
_STREAM_NAME = "<stream>"
_INPUT_FORMAT = "html"

_SPOOL_PREFIX = "movra-html-import-"
_SPOOL_FILE = "pending.sqlite3"
_SPOOL_PRAGMAS = (
    "PRAGMA journal_mode=OFF",
    "PRAGMA synchronous=OFF",
    "PRAGMA temp_store=FILE",
    "PRAGMA cache_size=-2048",
)
_CREATE_ITEMS = (
    "CREATE TABLE items (ordinal INTEGER PRIMARY KEY, category INTEGER NOT NULL, "
    "payload BLOB NOT NULL)"
)
_CREATE_ITEMS_INDEX = "CREATE INDEX items_category_ordinal ON items(category, ordinal)"
_INSERT_ITEM = "INSERT INTO items (ordinal, category, payload) VALUES (?, ?, ?)"
_SELECT_BODY = (
    "SELECT payload FROM items WHERE category = ? AND ordinal >= ? AND ordinal < ? ORDER BY ordinal"
)
_DELETE_BODY = "DELETE FROM items WHERE category = ? AND ordinal >= ? AND ordinal < ?"
_SELECT_HEAD = "SELECT payload FROM items WHERE category IN (?, ?) ORDER BY category, ordinal"
_DELETE_HEAD = "DELETE FROM items WHERE category IN (?, ?)"

_NO_PAGE_SIZE = "could not determine SQLite page size"
_INVALID_ROW = "HTML pending spool returned an invalid row"
_INVALID_PAYLOAD = "HTML pending spool returned an invalid payload"
_INVALID_ITEM = "HTML pending spool returned an invalid item"
_ARG_TYPE = "{name} must be {expected}, got {got}"


_TIE_TYPES = {str.__str__(kind): kind for kind in TieType}
_UNKNOWN = TranslationStatus.UNKNOWN


def _encoded(item: RawExtractItem) -> object:
    """A unit as the reader builds it, in plain values; any other unit as it is.

    Record classes pickle field by field through their constructors; plain tuples,
    lists and texts are several times cheaper to store and read back. A unit the
    compiled walk projected, ``(key, data, codes)``, is stored with its count.
    """
    if len(item) == 3:
        return _encoded(item[:2]), item[2]  # type: ignore[misc]
    key, data = item
    if (
        data.target is not None
        or data.targets
        or data.plural is not None
        or data.comments
        or data.previous_context is not None
        or data.next_context is not None
        or data.status is not _UNKNOWN
        or data.meta != Meta()
    ):
        return item
    tags = data.tags
    if tags is None:
        return key, data.source, data.extensions, None
    if tags.target_tag_map or tags.target_parts:
        return item
    parts = [
        part.value if isinstance(part, TextPart) else (part.ref,) for part in tags.source_parts
    ]
    ties = [
        (
            ref,
            tie.id,
            str.__str__(tie.type),
            tie.attributes,
            tie.attribute_data,
            tie.position,
            tie.order,
            tie.pair_id,
            tie.original_name,
            tie.original_text,
        )
        for ref, tie in tags.source_tag_map.items()
    ]
    return key, data.source, data.extensions, (parts, ties)


_TOO_DEEP = (
    "HTML page {name!r} nests elements {depth} levels deep, past the parser's limit; "
    "the content below that depth cannot be read"
)
_DEPTH = re.compile(r"[Ee]xcessive depth in document: (\d+)")


_LAYOUT_DIFFERS = (
    "lxml {version}'s element or libxml2's node layout differs from what the compiled "
    "HTML walk reads"
)


def _load_block_walk() -> tuple[Any, Any, Any] | None:
    """The compiled walk of a block's unit, the maker of its walkers and the compiled
    walk of a subtree's units, once lxml's element layout is checked; None in a build
    without them."""
    try:
        from movra._movra_native import (  # type: ignore[attr-defined]
            html_block_unit,
            html_block_walker,
            html_subtree_units,
            html_walk_setup,
        )
    except ImportError:
        return None
    element_class, probe = html_element_probe()
    if not html_walk_setup(element_class, probe):
        from lxml import etree

        raise ImportError(_LAYOUT_DIFFERS.format(version=etree.__version__))
    return html_block_unit, html_block_walker, html_subtree_units


_UNLOADED: Any = object()
_block_walk: Any = _UNLOADED


def _loaded_block_walk() -> Any:
    # Loaded at the first block read, so that importing the reader loads no native code.
    global _block_walk
    if _block_walk is _UNLOADED:
        _block_walk = _load_block_walk()
    return _block_walk


def opens_unit(tag: str, open_blocks: list[Any]) -> bool:
    """Whether an element of a unit tag starts a unit of its own: all do but a label
    inside a block, which is one of the block's inline codes (inside a container it is
    a block of its own)."""
    if not open_blocks or tag not in _INLINE_TAGS:
        return True
    innermost = open_blocks[-1]
    if innermost.__class__ is tuple:
        innermost = innermost[0]
    return innermost.tag.lower() not in _BLOCK_TAGS


def breaks_run(tag: str) -> bool:
    """Whether a child of a run holder (body, or a container with block children) ends
    the run of text before it: every element but the inline codes does, and a label there
    is a unit of its own."""
    return tag not in _INLINE_TAGS or tag in _UNIT_TAGS


class TextRuns:
    """The text directly in body, and in containers beside their block children.

    Each run between two such children (the holder's text or a child's tail, with the
    inline elements that follow it) is a unit of its own, placed in the page after the
    holder's start or after the child that ends before it. Reader and writer keep one
    each, so both find the same runs at the same places.
    """

    __slots__ = ("body", "chain", "places", "mixed")

    def __init__(self) -> None:
        self.body: Any = None
        # The open inline elements that belong to body's current run.
        self.chain: list[Any] = []
        # The place of each holder's current run (the reader's ordinal, the writer's place).
        self.places: dict[Any, Any] = {}
        # Containers with a block child: their text is read in runs.
        self.mixed: set[Any] = set()

    def started(self, element: Any, tag: str, innermost: Any) -> Any:
        """At an element's start (``innermost``: the innermost open unit element, before
        this one): the holder whose run ends before it, if any."""
        body = self.body
        if body is None:
            return None
        if innermost is None:
            parent = element.getparent()
            chain = self.chain
            if parent is body or (chain and parent is chain[-1]):
                if breaks_run(tag):
                    return body if parent is body else None
                chain.append(element)
            return None
        # An open container is one with a run's place.
        if innermost in self.places and breaks_run(tag) and element.getparent() is innermost:
            self.mixed.add(innermost)
            return innermost
        return None

    def settled(self, open_blocks: list[Any], element: Any) -> bool:
        """After a child of a container read in runs ends: whether every unit before this
        point is known, so that the waiting ones may leave at once. They are when each
        open unit element (but ``element``) is such a container (none has a unit of its
        own) and no run of body's is open."""
        if self.chain:
            return False
        mixed = self.mixed
        for block in open_blocks:
            if block.__class__ is tuple:
                block = block[0]
            if block is not element and block not in mixed:
                return False
        return True

    def ended(self, element: Any, tag: str, block_ancestor: Any) -> tuple[Any, Any]:
        """At an element's end: the element it is released into (its unit's or body's run,
        else none), and the holder whose next run starts after it (else none)."""
        if block_ancestor is None:
            chain = self.chain
            if not chain:
                parent = element.getparent()
                if parent is not None and parent is self.body:
                    return None, parent
                return None, None
            if chain[-1] is element:
                chain.pop()
                return self.body, None
            parent = element.getparent()
            if parent is chain[-1]:
                return self.body, None
            if parent is self.body:
                return None, parent
            return None, None
        if (
            block_ancestor in self.mixed
            and element.getparent() is block_ancestor
            and breaks_run(tag)
        ):
            return block_ancestor, block_ancestor
        return block_ancestor, None


def check_depth(events: Any, name: object) -> None:
    """Refuse a page whose parse stopped descending at libxml2's depth limit.

    The recovering parser goes on past that limit without the deeper elements, so the
    page would read, and be written back, without their text.
    """
    for entry in events.error_log:
        match = _DEPTH.search(entry.message)
        if match is not None:
            raise ValueError(_TOO_DEEP.format(name=name, depth=match.group(1)))


def parts_from_plain(
    parts: Iterable[Any], ties: Iterable[tuple[Any, ...]]
) -> tuple[list[TextPart | CodePart], dict[str, TieData]]:
    """Parts and ties rebuilt from the plain values `_encoded` stores them as."""
    built: list[TextPart | CodePart] = [
        TextPart(part) if part.__class__ is str else CodePart(part[0]) for part in parts
    ]
    tag_map = {
        ref: TieData(
            id=tie_id,
            type=_TIE_TYPES[kind],
            attributes=attributes,
            attribute_data=attribute_data,
            position=position,
            order=order,
            pair_id=pair_id,
            original_name=original_name,
            original_text=original_text,
        )
        for (
            ref,
            tie_id,
            kind,
            attributes,
            attribute_data,
            position,
            order,
            pair_id,
            original_name,
            original_text,
        ) in ties
    }
    return built, tag_map


def _numbered(item: RawExtractItem, index: int) -> RawExtractItem:
    """The unit with its number in the page added to its id; a projected one keeps its
    count of codes."""
    if len(item) == 2:
        return f"{item[0]}:{index}", item[1]
    return f"{item[0]}:{index}", item[1], item[2]  # type: ignore[misc,return-value]


def _handed_out(
    out: list[RawExtractItem], ready: Generator[RawExtractItem, None, None]
) -> Iterator[list[RawExtractItem]]:
    """Adds the units of ``ready`` to ``out``, handing out each `_HANDOUT_UNITS` of them
    as a list of their own (``out`` keeps the rest); closes ``ready``."""
    try:
        for unit in ready:
            out.append(unit)
            if len(out) >= _HANDOUT_UNITS:
                batch = out[:]
                out.clear()
                yield batch
    finally:
        ready.close()


def _decoded(value: object) -> RawExtractItem:
    if value.__class__ is not tuple:
        raise RuntimeError(_INVALID_ITEM)
    if len(value) == 2 and value[1].__class__ is int:  # type: ignore[arg-type,index]
        return (*_decoded(value[0]), value[1])  # type: ignore[index,return-value]
    if len(value) == 2:  # type: ignore[arg-type]
        key, data = value  # type: ignore[misc]
        if isinstance(key, str) and data.__class__ is Data:
            return key, data
        raise RuntimeError(_INVALID_ITEM)
    if len(value) != 4:  # type: ignore[arg-type]
        raise RuntimeError(_INVALID_ITEM)
    key, source, extensions, tags = value  # type: ignore[misc]
    if not (isinstance(key, str) and isinstance(source, str) and isinstance(extensions, dict)):
        raise RuntimeError(_INVALID_ITEM)
    if tags is None:
        return key, Data(source=source, extensions=extensions)
    try:
        parts, ties = tags
        source_parts, tag_map = parts_from_plain(parts, ties)
    except (TypeError, ValueError, KeyError, IndexError):
        raise RuntimeError(_INVALID_ITEM) from None
    return key, Data(
        source=source,
        tags=Tags(
            source_tag_map=tag_map, target_tag_map={}, source_parts=source_parts, target_parts=[]
        ),
        extensions=extensions,
    )


def _held_size(data: Data) -> int:
    """The characters a held unit keeps: its source and the attribute values of its codes."""
    size = len(data.source)
    tags = data.tags
    if tags is not None:
        for tie in tags.source_tag_map.values():
            for value in tie.attributes.values():
                size += len(value)
    return size


class _ReadableHtml(Protocol):
    def read(self, size: int, /) -> bytes: ...


class _HtmlPendingSpool(AbstractContextManager["_HtmlPendingSpool"]):
    """Units waiting for their turn, by ordinal, in a private database removed on exit.

    While few units wait, they are held in memory (at most `_HELD_UNITS` units and
    `_HELD_CHARS` characters of source and code attributes); past either bound every waiting unit moves into
    the database, which then takes all units until it is empty again.
    """

    __slots__ = ("_directory", "_shutil", "_connection", "_held", "_held_chars", "_stored")

    def __init__(self) -> None:
        import shutil
        import sqlite3

        from movra.io.leftovers import spool_directory

        directory = spool_directory(_SPOOL_PREFIX)
        self._directory = directory
        # Kept: a read left open is closed at interpreter exit, when imports fail.
        self._shutil = shutil
        connection: sqlite3.Connection | None = None
        try:
            connection = sqlite3.connect(
                os.path.join(directory, _SPOOL_FILE), check_same_thread=False
            )
            for pragma in _SPOOL_PRAGMAS:
                connection.execute(pragma)
            row = connection.execute("PRAGMA page_size").fetchone()
            if row is None:
                raise RuntimeError(_NO_PAGE_SIZE)
            pages = max(1, _MAX_SPOOL_BYTES // int(row[0]))
            connection.execute(f"PRAGMA max_page_count={pages}")
            connection.execute(_CREATE_ITEMS)
            connection.execute(_CREATE_ITEMS_INDEX)
        except BaseException:
            if connection is not None:
                connection.close()
            shutil.rmtree(directory, ignore_errors=True)
            raise
        self._connection = connection
        self._held: dict[int, tuple[int, RawExtractItem, int]] = {}
        self._held_chars = 0
        self._stored = 0  # rows in the database

    def __enter__(self) -> _HtmlPendingSpool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._held = {}
        try:
            self._connection.close()
        finally:
            self._shutil.rmtree(self._directory, ignore_errors=True)

    def add(self, ordinal: int, category: int, item: RawExtractItem) -> None:
        import sqlite3

        if self._stored:
            self._insert(ordinal, category, item)
            return
        held = self._held
        if ordinal in held:
            raise sqlite3.IntegrityError("UNIQUE constraint failed: items.ordinal")
        size = _held_size(item[1])
        held[ordinal] = (category, item, size)
        self._held_chars += size
        if len(held) > _HELD_UNITS or self._held_chars > _HELD_CHARS:
            self._held = {}
            self._held_chars = 0
            for held_ordinal, (held_category, held_item, _size) in sorted(held.items()):
                self._insert(held_ordinal, held_category, held_item)

    def holds_none(self) -> bool:
        return not self._held and not self._stored

    def _insert(self, ordinal: int, category: int, item: RawExtractItem) -> None:
        import pickle

        payload = pickle.dumps(_encoded(item), protocol=5)
        self._connection.execute(_INSERT_ITEM, (ordinal, category, payload))
        self._stored += 1

    def pop_body(self, start: int, stop: int) -> Generator[RawExtractItem, None, None]:
        parameters = (_BODY_ITEM, start, stop)
        return self._popped(_SELECT_BODY, parameters, _DELETE_BODY)

    def pop_head(self) -> Generator[RawExtractItem, None, None]:
        parameters = (_HEAD_METADATA, _HEAD_ITEM)
        return self._popped(_SELECT_HEAD, parameters, _DELETE_HEAD)

    def _popped(
        self,
        select_sql: str,
        parameters: tuple[int, ...],
        delete_sql: str,
    ) -> Generator[RawExtractItem, None, None]:
        # Generators: closed before their first pull, they select and remove nothing.
        if self._stored:
            yield from self._pop(select_sql, parameters, delete_sql, parameters)
            return
        held = self._held
        if select_sql is _SELECT_HEAD:
            chosen = [
                ordinal
                for _category, ordinal in sorted(
                    [
                        (category, ordinal)
                        for ordinal, (category, _item, _size) in held.items()
                        if category != _BODY_ITEM
                    ]
                )
            ]
        else:
            _body, start, stop = parameters
            chosen = sorted(
                [
                    ordinal
                    for ordinal, (category, _item, _size) in held.items()
                    if category == _BODY_ITEM and start <= ordinal < stop
                ]
            )
        try:
            for ordinal in chosen:
                entry = held.get(ordinal)
                if entry is not None:
                    yield entry[1]
        finally:
            for ordinal in chosen:
                entry = held.pop(ordinal, None)
                if entry is not None:
                    self._held_chars -= entry[2]

    def _pop(
        self,
        select_sql: str,
        select_parameters: tuple[int, ...],
        delete_sql: str,
        delete_parameters: tuple[int, ...],
    ) -> Generator[RawExtractItem, None, None]:
        import sqlite3

        cursor = self._connection.execute(select_sql, select_parameters)
        try:
            for row in cursor:
                if len(row) != 1:
                    raise RuntimeError(_INVALID_ROW)
                yield self._deserialize(row[0])
        finally:
            try:
                cursor.close()
                deleted = self._connection.execute(delete_sql, delete_parameters).rowcount
                self._stored = max(0, self._stored - deleted)
            except sqlite3.ProgrammingError:
                pass  # the spool was closed before this sequence was finalised

    @staticmethod
    def _deserialize(payload: object) -> RawExtractItem:
        import pickle

        if isinstance(payload, memoryview):
            payload = payload.tobytes()
        if not isinstance(payload, bytes):
            raise RuntimeError(_INVALID_PAYLOAD)
        return _decoded(pickle.loads(payload))


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


class HtmlExtractor:
    """Reads an HTML page (a path or a readable byte stream) as translation units."""

    __slots__ = (
        "filepath",
        "source_locale",
        "target_locale",
        "source_language",
        "target_language",
        "export_origin",
        "export_timestamp",
        "extensions",
        "_walker",
    )

    def __init__(
        self,
        filepath: str | _ReadableHtml,
        source_locale: str = "",
        target_locale: str | None = None,
    ) -> None:
        if not isinstance(source_locale, str):
            raise _type_error("source_locale", "str", source_locale)
        if target_locale is not None and not isinstance(target_locale, str):
            raise _type_error("target_locale", "str or None", target_locale)
        name = filepath if isinstance(filepath, str) else _STREAM_NAME
        self.filepath = filepath
        self.source_locale = source_locale
        self.target_locale = target_locale
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, Any] = {
            "input_format": _INPUT_FORMAT,
            "source_file": name,
            "source_html": name,
        }
        self._walker: Any = None

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> Iterator[ExtractItem]:
        """The projected units of a new pass; nothing is read before the first one."""
        source_path = self.filepath if isinstance(self.filepath, str) else None
        options = reader_options(
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        # The syntaxes are taken once: the steps after get the tuple, not the iterable.
        projection, options["placeholder_syntaxes"] = native_projection(**options)
        if projection is None:
            return project_items(self._extract(), **options, source_path=source_path)
        finish = ItemProjection(**options, source_path=source_path)
        return self._projected(finish, projection)

    def _projected(
        self, finish: ItemProjection, projection: NativeProjection
    ) -> Iterator[ExtractItem]:
        """The projected units of a pass whose compiled walk projects the units it takes:
        those are counted on the read's budget as they leave, the rest go through the
        projection step."""
        finish.start()
        budget = finish.budget
        assert budget is not None  # placeholders are projected
        pause_collector, resume_collector = _records.pause_collector, _records.resume_collector
        batches = self._batches(projection)
        index = 0
        try:
            while True:
                done: list[ExtractItem] = []
                try:
                    # Built and counted with the collector paused, as the projection step
                    # builds them.
                    pause_collector()
                    try:
                        batch = next(batches, None)
                        if batch is None:
                            return
                        for item in batch:
                            key = f"{item[0]}:{index}"
                            index += 1
                            if len(item) == 3:
                                counted = budget.counted + item[2]  # type: ignore[misc]
                                item = key, item[1]
                                if counted > budget.limit:
                                    budget.add(item)  # refuses it as the projection step does
                                budget.counted = counted
                                done.append(item)
                            else:
                                done.append(finish((key, item[1])))
                        batch = None
                    finally:
                        resume_collector()
                except BaseException:
                    # The units before the failing one come first.
                    yield from done
                    raise
                # Each unit is let go as it leaves: the young units the collector would
                # walk are only those the caller keeps.
                done.reverse()
                while done:
                    yield done.pop()
        finally:
            batches.close()

    def _extract(
        self, projection: NativeProjection | None = None
    ) -> Generator[RawExtractItem, None, None]:
        """The raw units of one pass, in the order the writer numbers them too; with
        ``projection``, those the compiled walk projected come as ``(key, data, codes)``."""
        batches = self._batches(projection)
        index = 0
        try:
            for batch in batches:
                for item in batch:
                    yield _numbered(item, index)
                    index += 1
        finally:
            batches.close()

    def _batches(
        self, projection: NativeProjection | None = None
    ) -> Generator[list[RawExtractItem], None, None]:
        """The units of `_extract`, a list at a time, before they are numbered; the
        threads that pull them may change from one pull to the next."""
        with _HtmlPendingSpool() as spool:
            source = self.filepath
            if not isinstance(source, str):
                if not blank_html_page(source):
                    yield from self._walk(spool, source, projection)
                return
            fingerprint = file_fingerprint(source)
            # Opened here, so that a pass closed early closes its file at once.
            with open(source, "rb") as stream:
                if blank_html_page(stream):
                    # No text, as a page of white space.
                    return
                for batch in self._walk(spool, stream, projection):
                    for item in batch:
                        item[1].extensions[FINGERPRINT_KEY] = fingerprint
                    yield batch

    def _walk(
        self, spool: _HtmlPendingSpool, source: Any, projection: NativeProjection | None = None
    ) -> Iterator[list[RawExtractItem]]:
        """The raw units of the page, unnumbered, a list at a time: those of each event."""
        block_tags = _UNIT_TAGS
        event_ordinal = 0
        in_head = False
        head_emitted = False
        open_blocks: list[Any] = []
        block_ordinals: dict[Any, int] = {}
        runs = TextRuns()
        places = runs.places
        mixed = runs.mixed
        chain = runs.chain
        body = None
        item_ordinals: dict[Any, int] = {}
        # Body units in the spool since the last outermost block ended: with none, an
        # outermost block's own unit is the only one of its range and leaves at once.
        body_rows = 0
        direct_handout = _DIRECT_HANDOUT
        ready: Generator[RawExtractItem, None, None] | None
        # The parse's first feed and its close run on a thread of their own.
        events = pull_html(source, "movra-html-read")
        walker = self._loaded_walker()
        subtree: Any = None if walker is False else walker[2]
        if subtree is not None and self._walks_replaced():
            subtree = None  # each replaced step sees every element it would see
        native = subtree is not None
        # The compiled walk's projection of the units it takes.
        project = () if projection is None else (True, *projection)
        # Events of an element the compiled walk declined, walked here before the parse
        # goes on; the parse's error that ended them, raised after them.
        current: Iterator[Any] = events
        error: BaseException | None = None
        # Elements whose release waits for the next event: the parser may still be adding to
        # the text after an element that is its parent's last node, and removing it (or
        # changing that text) under the parser corrupts the text it goes on writing.
        held: list[tuple[Any, str, Any, bool]] = []
        # The units made since the last hand-out, handed out together.
        out: list[RawExtractItem] = []
        try:
            while True:
                for event, element in current:
                    if held:
                        for ended in held:
                            self._release_element(*ended)
                        held.clear()
                    taken = None
                    # As `_tag_name`: elements of the pull parse always have a text tag.
                    tag = element.tag.lower()
                    if event == "start":
                        if tag == "html":
                            self._initialize_languages(element)
                        elif tag == "head":
                            in_head = True
                        elif tag == "body" and not head_emitted:
                            yield from _handed_out(out, spool.pop_head())
                            head_emitted = True
                        if tag == "body":
                            runs.body = body = element
                            places[element] = event_ordinal
                            event_ordinal += 1
                        # Inline elements inside a unit start no run (`TextRuns.started` says so
                        # too, at the price of a call).
                        if not open_blocks:
                            holder = runs.started(element, tag, None)
                        elif tag not in _INLINE_TAGS or tag in _UNIT_TAGS:
                            holder = runs.started(element, tag, open_blocks[-1])
                        else:
                            holder = None
                        if holder is not None:
                            # This element ends the run of text before it.
                            place = places[holder]
                            item = self._extract_run(holder, element)
                            if item is not None:
                                spool.add(place, _HEAD_ITEM if in_head else _BODY_ITEM, item)
                                body_rows += 1
                            if holder is runs.body:
                                body_rows = 0
                                # (A pop from an empty spool gives nothing.)
                                if not spool.holds_none():
                                    yield from _handed_out(
                                        out, spool.pop_body(place, event_ordinal)
                                    )
                        if tag in block_tags and opens_unit(tag, open_blocks):
                            # A label inside a block is one of its inline codes.
                            block_ordinals[element] = event_ordinal
                            open_blocks.append(element)
                            event_ordinal += 1
                            place = None
                            if tag in _CONTAINER_TAGS:
                                place = places[element] = event_ordinal
                                event_ordinal += 1
                            if native and not in_head and not chain and body is not None:
                                # The element's events up to its end, with its units if the
                                # compiled walk takes them.
                                taken = subtree(
                                    walker[1],
                                    events,
                                    element,
                                    event_ordinal,
                                    place,
                                    all(block in mixed for block in open_blocks[:-1]),
                                    _SUBTREE_EVENTS,
                                    *project,
                                )
                                if taken.__class__ is list:
                                    replay = taken
                                    if out:
                                        yield out
                                        out = []
                                    break
                        elif tag == "img" or (tag == "meta" and in_head):
                            item_ordinals[element] = event_ordinal
                            event_ordinal += 1
                        if taken is None:
                            if out:
                                yield out
                                out = []
                            continue

                    ready = None
                    direct: RawExtractItem | None = None
                    direct_units: list[tuple[int, RawExtractItem]] | None = None
                    innermost = open_blocks[-1] if open_blocks else None
                    is_block = innermost is element
                    if is_block and innermost is element:
                        block_ancestor = open_blocks[-2] if len(open_blocks) > 1 else None
                    else:
                        block_ancestor = innermost
                    if block_ancestor is None:
                        # Inside an inline element of body's run, units wait for the run.
                        in_run = bool(chain)
                        outermost = not in_head and not in_run
                        holder, run_after = runs.ended(element, tag, None)
                    else:
                        in_run = outermost = False
                        if block_ancestor in mixed:
                            holder, run_after = runs.ended(element, tag, block_ancestor)
                        else:
                            # As `TextRuns.ended` says for a unit's content, without the call.
                            holder, run_after = block_ancestor, None
                    if tag == "meta" and in_head:
                        ordinal = item_ordinals.pop(element, None)
                        item = self._extract_meta_element(element)
                        if item is not None and ordinal is not None:
                            spool.add(ordinal, _HEAD_METADATA, item)
                    elif taken is not None:
                        # Its units and those inside it, from the compiled walk (a body
                        # element): the batches that left while it was open, the units that
                        # still wait, and its own.
                        ordinal = block_ordinals.pop(element)
                        event_ordinal, flushed, added, item = taken
                        places.pop(element, None)
                        for batch in flushed:
                            if spool.holds_none():
                                out += [unit for _at, unit in batch]
                                continue
                            for at, unit in batch:
                                spool.add(at, _BODY_ITEM, unit)
                            yield from _handed_out(out, spool.pop_body(0, event_ordinal))
                        if flushed:
                            body_rows = 0
                        if outermost and direct_handout and body_rows == 0 and not added:
                            direct = item
                        elif outermost and body_rows == 0 and spool.holds_none():
                            # All that leaves at its end: nothing else waits.
                            direct_units = added if item is None else [(ordinal, item), *added]
                        else:
                            for at, unit in added:
                                spool.add(at, _BODY_ITEM, unit)
                            body_rows += len(added)
                            if item is not None:
                                spool.add(ordinal, _BODY_ITEM, item)
                                body_rows += 1
                            if outermost:
                                ready = spool.pop_body(ordinal, event_ordinal)
                                body_rows = 0
                    elif is_block and element in block_ordinals:
                        # (Past the parser's depth limit an element may end twice; the page is
                        # refused after the parse.)
                        ordinal = block_ordinals.pop(element)
                        if element in mixed:
                            # Its text was read in runs; the last one ends here.
                            mixed.discard(element)
                            item = self._extract_run(element, None)
                            if item is not None:
                                spool.add(
                                    places[element], _HEAD_ITEM if in_head else _BODY_ITEM, item
                                )
                                body_rows += 1
                            item = None
                        else:
                            item = self._extract_block(element)
                        if tag in _CONTAINER_TAGS:
                            places.pop(element, None)
                        if outermost and direct_handout and body_rows == 0:
                            direct = item
                        else:
                            if item is not None:
                                if in_head:
                                    spool.add(ordinal, _HEAD_ITEM, item)
                                else:
                                    spool.add(ordinal, _BODY_ITEM, item)
                                    body_rows += 1
                            if outermost:
                                ready = spool.pop_body(ordinal, event_ordinal)
                                body_rows = 0
                    elif tag == "img":
                        ordinal = item_ordinals.pop(element)
                        item = self._extract_image(element)
                        if item is not None:
                            if in_head:
                                spool.add(ordinal, _HEAD_ITEM, item)
                            elif block_ancestor is not None or in_run:
                                spool.add(ordinal, _BODY_ITEM, item)
                                body_rows += 1
                            else:
                                direct = item
                    if tag == "head":
                        in_head = False
                        if not head_emitted:
                            ready = spool.pop_head()
                            head_emitted = True
                    elif element is body and element in places:
                        place = places.pop(element)
                        item = self._extract_run(element, None)
                        if item is not None:
                            spool.add(place, _BODY_ITEM, item)
                        ready = spool.pop_body(place, event_ordinal)
                        body_rows = 0
                    if run_after is not None:
                        if (
                            run_after is not body
                            and not in_head
                            and runs.settled(open_blocks, element)
                        ):
                            ready = spool.pop_body(0, event_ordinal)
                            body_rows = 0
                        places[run_after] = event_ordinal
                        event_ordinal += 1
                    if (
                        holder is not None
                        and (is_block or tag not in _INLINE_TAGS)
                        and element.getnext() is None
                    ):
                        held.append((element, tag, holder, is_block))
                    else:
                        self._release_element(element, tag, holder, is_block)
                    if is_block and innermost is element:
                        open_blocks.pop()
                    if direct is not None:
                        out.append(direct)
                    elif direct_units is not None:
                        out += [unit for _at, unit in direct_units]
                    if ready is not None and not spool.holds_none():
                        yield from _handed_out(out, ready)
                    if out:
                        yield out
                        out = []
                else:
                    if current is events:
                        break
                    if error is not None:
                        raise error
                    current = events
                    native = subtree is not None
                    continue
                # The compiled walk declined an element: its events are walked here.
                if replay and replay[-1][1] is None:
                    error = replay.pop()[0]
                current = iter(replay)
                native = False
            for ended in held:
                self._release_element(*ended)
            check_depth(events, self.filepath if isinstance(self.filepath, str) else _STREAM_NAME)
            if not head_emitted:
                yield from _handed_out(out, spool.pop_head())
                if out:
                    yield out
        except GeneratorExit:
            raise
        except BaseException:
            # The units made before the failure come first.
            if out:
                yield out
            raise

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units of ``extract`` with the same arguments, read in worker threads."""
        check_reader_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )

        def items() -> Iterator[ExtractItem]:
            return self.extract(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )

        return AsyncExtractionBridge(items)

    def _loaded_walker(self) -> Any:
        """The compiled walks with this reader's walker: (block walk, walker, subtree
        walk), or False in a build without them."""
        walker = self._walker
        if walker is None:
            walk = _loaded_block_walk()
            walker = self._walker = False if walk is None else (walk[0], walk[1](), walk[2])
        return walker

    def _walks_replaced(self) -> bool:
        """Whether a step the compiled subtree walk does in its place is not this
        class's own (a subclass's, or replaced)."""
        cls = type(self)
        return any(getattr(cls, name) is not step for name, step in _SUBTREE_STEPS.items())

    def _extract_block(self, element: Any) -> RawExtractItem | None:
        walker = self._walker
        if walker is None:
            walker = self._loaded_walker()
        if walker is not False:
            item = walker[0](walker[1], element)
            if item is not None:
                return item or None
        return self._walk_block(element)

    def _walk_block(self, element: Any) -> RawExtractItem | None:
        tag = self._tag_name(element)
        text = element.text
        pieces = [text] if text else []
        # As `_has_inline_children` and `_get_direct_text`, in one pass.
        for child in element:
            name = child.tag
            if name.__class__ is str and name.lower() in _INLINE_TAGS:
                return self._extract_with_tags(element, tag)
            tail = child.tail
            if tail:
                pieces.append(tail)
        text = "".join(pieces).strip()
        if not text:
            return None
        return "html:" + tag, Data(source=text)

    def _has_inline_children(self, element: Any) -> bool:
        for child in element:
            # As `_tag_name`, without the call: comments and instructions have no name.
            name = child.tag
            if name.__class__ is str and name.lower() in _INLINE_TAGS:
                return True
        return False

    def _extract_run(
        self, holder: Any, stop: Any, images: list[Any] | None = None
    ) -> RawExtractItem | None:
        """The unit of the holder's run of text before ``stop`` (none: up to its end);
        ``images`` gets the images of its codes, in code order.

        What the run held leaves the tree, so that the next run starts empty."""
        text = holder.text
        if stop is not None and (not text or text.isspace()) and stop.getprevious() is None:
            holder.text = None
            return None  # nothing before ``stop``: the common case between blocks
        run: list[Any] = []
        inline = False
        for child in holder:
            if child is stop:
                break
            name = child.tag
            if name.__class__ is str:
                name = name.lower()
                if breaks_run(name):
                    # A block child of body, released: the run starts with its tail.
                    text = child.tail
                    child.tail = None
                    run = []
                    inline = False
                    continue
                if name in _INLINE_TAGS:
                    inline = True
            run.append(child)
        holder.text = None
        if not run:
            text = text.strip() if text else ""
            return ("html:" + holder.tag.lower(), Data(source=text)) if text else None
        if inline:
            parts: list[TextPart | CodePart] = []
            tag_map: dict[str, TieData] = {}
            self._build_parts(text, run, parts, tag_map, 0, 0)
            item = self._unit_from_parts(holder.tag.lower(), parts, tag_map)
            if item is not None and images is not None:
                self._code_images(run, images)
        else:
            pieces = [text] if text else []
            pieces.extend(child.tail for child in run if child.tail)
            joined = "".join(pieces).strip()
            item = ("html:" + holder.tag.lower(), Data(source=joined)) if joined else None
        for child in run:
            holder.remove(child)
        return item

    def _code_images(self, children: Iterable[Any], images: list[Any]) -> None:
        """Adds the images among the codes of ``children``, walked as `_build_parts` does."""
        for child in children:
            name = child.tag
            name = name.lower() if name.__class__ is str else ""
            if name not in _INLINE_TAGS:
                continue
            if name == "img":
                images.append(child)
            elif name not in _STANDALONE_TAGS:
                self._code_images(child, images)

    def _extract_with_tags(self, element: Any, tag: str) -> RawExtractItem | None:
        parts: list[TextPart | CodePart] = []
        tag_map: dict[str, TieData] = {}
        self._build_parts(element.text, element, parts, tag_map, 0, 0)
        return self._unit_from_parts(tag, parts, tag_map)

    def _unit_from_parts(
        self, tag: str, parts: list[TextPart | CodePart], tag_map: dict[str, TieData]
    ) -> RawExtractItem | None:
        self._trim_parts(parts, tag_map)
        text = "".join(part.value for part in parts if part.__class__ is TextPart)
        if not text.strip():
            return None
        tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=parts, target_parts=[])
        return "html:" + tag, Data(source=text, tags=tags)

    def _build_parts(
        self,
        text: str | None,
        children: Iterable[Any],
        parts: list[TextPart | CodePart],
        tag_map: dict[str, TieData],
        tag_order: int,
        pair_counter: int,
    ) -> tuple[int, int]:
        """Adds the parts of ``text`` and then of ``children`` (an element, or some of
        its children) with their tails."""
        add = parts.append
        if text:
            add(TextPart(text))
        for child in children:
            name = child.tag
            name = name.lower() if name.__class__ is str else ""
            code = _CODE_TYPES.get(name)
            if code is not None:
                opening, closing = code
                ref = f"t{tag_order}"
                if closing is None:
                    tag_map[ref] = TieData(
                        ref, opening, dict(child.attrib), "", tag_order, tag_order, None, name
                    )
                    add(CodePart(ref))
                    tag_order += 1
                    if len(child) or child.text:
                        # The parser can give an empty element the text that follows it.
                        tag_order, pair_counter = self._build_parts(
                            child.text, child, parts, tag_map, tag_order, pair_counter
                        )
                else:
                    pair = f"pair{pair_counter}"
                    pair_counter += 1
                    tag_map[ref] = TieData(
                        ref, opening, dict(child.attrib), "", tag_order, tag_order, pair, name
                    )
                    add(CodePart(ref))
                    tag_order, pair_counter = self._build_parts(
                        child.text, child, parts, tag_map, tag_order + 1, pair_counter
                    )
                    ref = f"t{tag_order}"
                    tag_map[ref] = TieData(ref, closing, {}, "", tag_order, tag_order, pair, name)
                    add(CodePart(ref))
                    tag_order += 1
            elif name:
                continue  # another element: neither its content nor its tail
            # After an inline element, a comment or a processing instruction, the text
            # that follows belongs to the block.
            tail = child.tail
            if tail:
                add(TextPart(tail))
        return tag_order, pair_counter

    def _trim_parts(self, parts: list[TextPart | CodePart], tag_map: dict[str, TieData]) -> None:
        """Drops the white space at the unit's two ends, but not the white space that
        parts an image or a line break from the text beside it."""
        for index, part in enumerate(parts):
            if part.__class__ is TextPart:
                part.value = part.value.lstrip()
                if not part.value:
                    del parts[index]
                break
            if (tag_map[part.ref].original_name or "") in _STANDALONE_TAGS:  # type: ignore[union-attr]
                break
        for index in range(len(parts) - 1, -1, -1):
            part = parts[index]
            if part.__class__ is TextPart:
                part.value = part.value.rstrip()
                if not part.value:
                    del parts[index]
                break
            if (tag_map[part.ref].original_name or "") in _STANDALONE_TAGS:  # type: ignore[union-attr]
                break

    def _get_direct_text(self, element: Any) -> str:
        pieces = []
        text = element.text
        if text:
            pieces.append(text)
        for child in element:
            tail = child.tail
            if tail:
                pieces.append(tail)
        return "".join(pieces).strip()

    def _tag_name(self, element: Any) -> str:
        tag = element.tag
        # Comments and processing instructions have no name.
        return tag.lower() if isinstance(tag, str) else ""

    def _initialize_languages(self, root: Any) -> None:
        lang = root.get("lang")
        if lang and not self.source_locale:
            self.source_locale = lang
            self.source_language = self._base_language(lang)
        if self.source_locale and self.source_language is None:
            self.source_language = self._base_language(self.source_locale)
        if self.target_locale and self.target_language is None:
            self.target_language = self._base_language(self.target_locale)

    def _extract_meta_element(self, element: Any) -> RawExtractItem | None:
        name = (element.get("name") or "").lower()
        if name not in _META_NAMES:
            return None
        content = (element.get("content") or "").strip()
        if not content:
            return None
        return "html:meta." + name, Data(source=content, extensions={"meta_name": name})

    def _extract_image(self, element: Any) -> RawExtractItem | None:
        alt = (element.get("alt") or "").strip()
        if not alt:
            return None
        return "html:img.alt", Data(source=alt)

    def _release_element(
        self, element: Any, tag: str, block_ancestor: Any, is_block: bool = False
    ) -> None:
        if block_ancestor is not None and tag in _INLINE_TAGS and not is_block:
            return  # part of the open block's content until the block ends
        tail = element.tail
        parent = element.getparent()
        if block_ancestor is None:
            element.clear(keep_tail=True)
            if parent is not None:
                while element.getprevious() is not None:
                    del parent[0]
            return
        if parent is None:
            return
        if tail:
            previous = element.getprevious()
            try:
                if previous is not None:
                    previous.tail = (previous.tail or "") + tail
                else:
                    parent.text = (parent.text or "") + tail
            except ValueError:
                # Text the HTML parser kept that the tree's setters refuse (a control
                # character): the element goes by the tree's own removal, which joins
                # its tail to the text before it as it stands.
                from movra.parsers.tmx.xml_utils import etree

                element.clear(keep_tail=True)
                element.tag = _RELEASED_TAG
                etree.strip_elements(parent, _RELEASED_TAG, with_tail=False)
                return
        element.clear()
        parent.remove(element)

    def _base_language(self, locale: str) -> str:
        return locale.replace("_", "-").split("-", 1)[0].lower()


# The name a released element takes for its removal by the tree itself.
_RELEASED_TAG = "movra-released"

# The reader's steps the compiled subtree walk does for the elements inside it.
_SUBTREE_STEPS = {
    name: getattr(HtmlExtractor, name)
    for name in ("_extract_block", "_extract_run", "_extract_image", "_release_element")
}

# Imported where used; still readable as attributes of this module.
_deferred = deferred_imports(
    __name__,
    {
        "iterparse_html": ("movra.parsers.tmx.xml_utils", "iterparse_html"),
        "pickle": ("pickle", None),
        "shutil": ("shutil", None),
        "sqlite3": ("sqlite3", None),
        "tempfile": ("tempfile", None),
    },
)


def __getattr__(name: str) -> Any:
    # `_native_block(walker, element)`: a block's unit, False for none, or None where it
    # leaves the block to `HtmlExtractor._walk_block`. A walker (`_new_walker()`) keeps
    # what the units of one extractor share. Both None in a build without them.
    if name in ("_native_block", "_new_walker"):
        walk = _loaded_block_walk()
        return None if walk is None else walk[name == "_new_walker"]
    return _deferred(name)
