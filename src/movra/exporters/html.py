"""The HTML writer: a new minimal page, or the user's source page with the translations in.

Without a source page every unit becomes one element of a small new page. With one, the
source is parsed twice, by the rewrite's two jobs in modules of their own: the indexer
(`movra.exporters._html_index`) finds the translatable elements with the reader's own
rules and numbers their units as the reader does, and the serializer
(`movra.exporters._html_serializer`) writes the page again element by element, putting
each unit's translation in place. Between them, this module files the translations and
renders each block's markup. Unit positions and translations are held in memory up to
the writers' spool budget and past it wait in the spool's private SQLite file, so memory
stays flat in the size of the page. A document without a selected target locale but with
target locales is written as one page per locale into a directory.
"""

from __future__ import annotations

import copy
import inspect
import itertools
import marshal
import operator
import os
import threading
import warnings
from collections.abc import Coroutine, Generator, Iterable, Iterator, Mapping
from contextlib import AbstractContextManager
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, Any, Protocol

import movra._records as _records
from movra.compat import deferred_imports
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    Tags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.data.targets import StreamingTargetSplit
from movra.export_projection import prepare_export_document
from movra.exporters._html_index import (
    _READ_CHUNK_BYTES,
    _READ_TYPE,
    _Cancellation,
    _HtmlSourceIndexer,
)
from movra.exporters._html_serializer import (
    _compiled_serializer,
    _escape,
    _escape_text,
    _StreamingHtmlSerializer,
    _TextWriter,
)
from movra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from movra.io.filenames import (
    FILENAME_COLLISION,
    LocaleFilenameError,
    _selected_locale_message,
    locale_output_names,
)
from movra.io.fingerprint import (
    FINGERPRINT_KEY,
    check_exchange_source,
    check_same_source,
    file_fingerprint,
)
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.parsers.html.extraction import (
    _BLOCK_TAGS,
    _CONTAINER_TAGS,
    _INLINE_TAGS,
    parts_from_plain,
)
from movra.parsers.text_markup import markup_tag, with_markup_codes
from movra.parsers.tmx.xml_utils import blank_html_page, html_feed_parser
from movra.types.content import (
    InlineCodeKind,
    TagAttribute,
    TagSyntax,
    UnsupportedTagPolicy,
    _checked_legacy_parts,
    _html_attributes,
    _inline_code,
    _render_code,
)

if TYPE_CHECKING:
    import sqlite3


__all__ = ["export_html", "export_html_async"]

Structure = BaseStructure | StreamingStructure

_MAX_TARGET_LOCALES = 256
_MAX_SPOOL_BYTES = 4294967296
# Rows the export spool writes at once.
_BATCH_ROWS = 4096
# The order pending units are numbered in: by place; the head's by category first.
_BY_PLACE = operator.itemgetter(0)
_BY_HEAD_PLACE = operator.itemgetter(5, 0)


_NEEDS_SELECTED = "HTML export needs a selected target locale for a single output path"
_TOO_MANY_LOCALES = "HTML export supports at most {limit} target locales"
_COLLIDING_NAMES = "Target locales produce colliding HTML filenames"
_UNSAFE_LOCALE = "Unsafe target locale for HTML filename: {locale!r}"
_SOURCE_CHANGED = "source HTML changed while it was being exported"
_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document items must be (str, Data) pairs, got {got}"
_DROPPED_CODES = (
    "HTML unit {unit_id!r}: its translation drops inline codes; their elements are "
    "appended at the end of its block"
)
_PLAIN_TRANSLATION = (
    "HTML unit {unit_id!r}: its translation holds none of its inline codes; it is written "
    "as plain text in place of the block's inline elements"
)

_SPOOL_PREFIX = "movra-html-export-"
_SPOOL_FILE = "export.sqlite3"
_SCHEMA = (
    "CREATE TABLE replacements (unit_id TEXT PRIMARY KEY, target TEXT NOT NULL, rendered TEXT, "
    "is_markup INTEGER NOT NULL) WITHOUT ROWID",
    # An ordinal is an element's start event number; a run of text has a fraction
    # between the element events it falls between.
    "CREATE TABLE mappings (ordinal NUMERIC PRIMARY KEY, unit_id TEXT NOT NULL, "
    "kind INTEGER NOT NULL, tag TEXT NOT NULL) WITHOUT ROWID",
    "CREATE TABLE pending (ordinal NUMERIC PRIMARY KEY, prefix TEXT NOT NULL, "
    "kind INTEGER NOT NULL, tag TEXT NOT NULL, owner NUMERIC, head_category INTEGER)",
    "CREATE INDEX pending_owner ON pending(owner, ordinal)",
    "CREATE INDEX pending_head ON pending(head_category, ordinal)",
    # The images a block's inline codes stand for, in the order of its image codes: the
    # serializer writes the block's translation in their place, so their own
    # translations go into the codes' alt attributes.
    "CREATE TABLE inline_image_ordinals (block_ordinal NUMERIC NOT NULL, "
    "position INTEGER NOT NULL, image_ordinal INTEGER, PRIMARY KEY (block_ordinal, position)) "
    "WITHOUT ROWID",
    "CREATE TABLE image_blocks (unit_id TEXT PRIMARY KEY, payload BLOB NOT NULL) WITHOUT ROWID",
    # The page's own elements behind a block's inline codes, in the reader's code order,
    # marshalled as a list of (name, kind, attributes) tuples.
    "CREATE TABLE block_codes (block_ordinal NUMERIC PRIMARY KEY, payload BLOB NOT NULL) "
    "WITHOUT ROWID",
    # By unit id, made once the source is indexed: the codes of each block that has any
    # and whether it has image codes, what filing a translation looks up.
    "CREATE TABLE unit_codes (unit_id TEXT PRIMARY KEY, payload BLOB, has_images INTEGER NOT NULL) "
    "WITHOUT ROWID",
)
_INSERT_BLOCK_CODES = "INSERT OR REPLACE INTO block_codes (block_ordinal, payload) VALUES (?, ?)"
# Units whose blocks are looked up at once while their translations are filed; also the
# image blocks kept or rendered again that wait to be written (their rows are large).
_LOOKUP_ROWS = 256
_LOOKUP_PLACES = ", ".join("?" * _LOOKUP_ROWS)
_RESOLVE_BLOCK_CODES = (
    "INSERT INTO unit_codes (unit_id, payload, has_images) SELECT m.unit_id, c.payload, "
    "EXISTS (SELECT 1 FROM inline_image_ordinals i WHERE i.block_ordinal = c.block_ordinal) "
    "FROM block_codes c JOIN mappings m ON m.ordinal = c.block_ordinal"
)
# Blocks with image codes but no codes noted (none the indexer makes).
_RESOLVE_IMAGE_BLOCKS = (
    "INSERT OR IGNORE INTO unit_codes (unit_id, payload, has_images) SELECT m.unit_id, NULL, 1 "
    "FROM (SELECT DISTINCT block_ordinal FROM inline_image_ordinals) i "
    "JOIN mappings m ON m.ordinal = i.block_ordinal"
)
_SELECT_BATCH_LOOKUP = (
    f"SELECT unit_id, payload, has_images FROM unit_codes WHERE unit_id IN ({_LOOKUP_PLACES})"
)
_SELECT_BLOCK_LOOKUP = "SELECT unit_id, payload, has_images FROM unit_codes WHERE unit_id = ?"
_UPSERT_REPLACEMENT = (
    "INSERT INTO replacements (unit_id, target, rendered, is_markup) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(unit_id) DO UPDATE SET target=excluded.target, rendered=excluded.rendered, "
    "is_markup=excluded.is_markup"
)
_DELETE_REPLACEMENT = "DELETE FROM replacements WHERE unit_id = ?"
_SELECT_MAPPINGS = (
    "SELECT mappings.ordinal, mappings.kind, mappings.tag, replacements.target, "
    "replacements.rendered FROM mappings LEFT JOIN replacements "
    "ON replacements.unit_id = mappings.unit_id ORDER BY mappings.ordinal"
)
_INSERT_PENDING = (
    "INSERT INTO pending (ordinal, prefix, kind, tag, owner, head_category) "
    "VALUES (?, ?, ?, ?, ?, ?)"
)
_SELECT_OWNER = (
    "SELECT ordinal, prefix, kind, tag FROM pending WHERE owner = ? AND head_category IS NULL "
    "ORDER BY ordinal"
)
_DELETE_OWNER = "DELETE FROM pending WHERE owner = ? AND head_category IS NULL"
_SELECT_HEAD = (
    "SELECT ordinal, prefix, kind, tag FROM pending WHERE head_category IS NOT NULL "
    "ORDER BY head_category, ordinal"
)
_DELETE_HEAD = "DELETE FROM pending WHERE head_category IS NOT NULL"
_INSERT_MAPPING = "INSERT INTO mappings (ordinal, unit_id, kind, tag) VALUES (?, ?, ?, ?)"
_INSERT_INLINE_IMAGE = (
    "INSERT INTO inline_image_ordinals (block_ordinal, position, image_ordinal) VALUES (?, ?, ?)"
)
# Made once the source is indexed: the translations then look up their blocks by unit id.
_INDEX_MAPPINGS = "CREATE INDEX mappings_unit ON mappings(unit_id)"
_ANY_INLINE_IMAGE = (
    "SELECT EXISTS (SELECT 1 FROM inline_image_ordinals i JOIN mappings m "
    "ON m.ordinal = i.block_ordinal)"
)
_UPSERT_IMAGE_BLOCK = (
    "INSERT INTO image_blocks (unit_id, payload) VALUES (?, ?) "
    "ON CONFLICT(unit_id) DO UPDATE SET payload=excluded.payload"
)
_DELETE_IMAGE_BLOCK = "DELETE FROM image_blocks WHERE unit_id = ?"
# Each image block with its codes, once per image code, and that image's translation.
_SELECT_IMAGE_TEXTS = (
    "SELECT b.unit_id, b.payload, c.payload, r.target FROM image_blocks b "
    "JOIN mappings m ON m.unit_id = b.unit_id "
    "JOIN inline_image_ordinals i ON i.block_ordinal = m.ordinal "
    "LEFT JOIN unit_codes c ON c.unit_id = b.unit_id "
    "LEFT JOIN mappings images ON images.ordinal = i.image_ordinal "
    "LEFT JOIN replacements r ON r.unit_id = images.unit_id "
    "ORDER BY b.unit_id, i.position"
)
_UPDATE_RENDERED = "UPDATE replacements SET rendered = ?, is_markup = 1 WHERE unit_id = ?"
# Rows one statement of a large batch writes: a statement's own cost is then shared by
# many rows, which are written in their order as one statement a row writes them.
_ROWS_PER_STATEMENT = 64


def _many_rows(statement: str, values: str) -> str:
    """``statement``, whose ``values`` write one row, writing `_ROWS_PER_STATEMENT` rows."""
    return statement.replace(values, ", ".join([values] * _ROWS_PER_STATEMENT), 1)


_INSERT_MAPPINGS = _many_rows(_INSERT_MAPPING, "(?, ?, ?, ?)")
_INSERT_BLOCK_CODE_ROWS = _many_rows(_INSERT_BLOCK_CODES, "(?, ?)")
_UPSERT_REPLACEMENTS = _many_rows(_UPSERT_REPLACEMENT, "(?, ?, ?, ?)")


class _Closable(Protocol):
    def close(self) -> None: ...


class _TextReader(Protocol):
    def read(self, size: int = -1, /) -> str: ...


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_arguments(
    document: object, filepath: object, source_html: object, resolve_placeholders: object
) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if not isinstance(filepath, str | os.PathLike):
        raise _type_error("filepath", "str or os.PathLike", filepath)
    if source_html is not None and not isinstance(source_html, str | os.PathLike):
        raise _type_error("source_html", "str, os.PathLike or None", source_html)
    if resolve_placeholders.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


def export_html(
    document: Structure,
    filepath: os.PathLike[str] | str,
    source_html: os.PathLike[str] | str | None = None,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write ``document`` as HTML at ``filepath``: ``source_html`` translated, or a new page.

    With no selected target locale and several target locales, ``filepath`` is a
    directory (a path without suffix) that receives one "index.<locale>.html" per locale.
    """
    _check_arguments(document, filepath, source_html, resolve_placeholders)
    _export_html(
        document,
        filepath,
        source_html,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def export_html_async(
    document: Structure,
    filepath: os.PathLike[str] | str,
    source_html: os.PathLike[str] | str | None = None,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `export_html`, on a worker thread; cancelling the await stops it at its next check.

    Files of a directory output published before that stay; the current one is discarded.
    """
    _check_arguments(document, filepath, source_html, resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        _export_html(
            document,
            filepath,
            source_html,
            resolve_placeholders=resolve_placeholders,
            cancellation=cancellation,
        )

    return run_cancellable_export(worker)


def _export_html(
    document: Structure,
    filepath: os.PathLike[str] | str,
    source_html: os.PathLike[str] | str | None,
    *,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    projected = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    path = Path(filepath)
    if projected.target_locale is not None or not projected.target_locales:
        _export_html_single(projected, path, source_html, cancellation)
        return
    if path.suffix:
        raise ValueError(
            _selected_locale_message(_NEEDS_SELECTED, path, projected.target_locales)
        )
    names = _locale_output_names(projected.target_locales)
    path.mkdir(parents=True, exist_ok=True)
    with StreamingTargetSplit(projected, _cancellation=cancellation) as views:
        for locale, view in views.items():
            raise_if_cancelled(cancellation)
            _export_html_single(view, path / names[locale], source_html, cancellation)


def _locale_output_names(locales: Iterable[str]) -> dict[str, str]:
    locales = tuple(locales)
    if len(locales) > _MAX_TARGET_LOCALES:
        raise ValueError(_TOO_MANY_LOCALES.format(limit=_MAX_TARGET_LOCALES))
    unique = tuple(dict.fromkeys(locales))
    try:
        return dict(locale_output_names(unique, prefix="index.", suffix=".html"))
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError(_COLLIDING_NAMES) from None
        raise ValueError(_UNSAFE_LOCALE.format(locale=error.locale)) from None


def _export_html_single(
    document: Structure,
    path: Path,
    source_html: os.PathLike[str] | str | None,
    cancellation: _Cancellation | None,
) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if source_html is None:
        _export_minimal(document, path, cancellation)
    else:
        _export_from_source(document, path, Path(source_html), cancellation)


# ---------------------------------------------------------------------------
# Units


def _iter_items(document: Structure) -> Iterable[Any]:
    if document.__class__ is BaseStructure:
        return document.data.items()  # type: ignore[union-attr]
    if document.__class__ is StreamingStructure:
        return document.items  # type: ignore[union-attr]
    raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if callable(close):
        close()


def _checked_item(item: object) -> tuple[str, Data]:
    if not (isinstance(item, tuple) and len(item) == 2):
        raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
    key, unit = item
    if not isinstance(key, str) or unit.__class__ is not Data:
        raise TypeError(_ITEM_TYPE.format(got=f"({type(key).__name__}, {type(unit).__name__})"))
    return key, unit


def _pulled(items: Iterator[Any], size: int) -> tuple[list[Any], BaseException | None]:
    """Up to ``size`` items, and the error that ended the pull before them if any."""
    batch: list[Any] = []
    try:
        for item in items:
            batch.append(item)
            if len(batch) >= size:
                break
    except BaseException as error:  # raised once the items before it are filed
        return batch, error
    return batch, None


def _bindable(text: str) -> bool:
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def _chosen_target(unit: Data, locale: str | None) -> Any:
    """The stored translation `_selected` takes for ``locale``; None where the unit keeps
    its older single target."""
    targets = unit.targets
    if not targets:
        return None
    if locale:
        return targets.get(locale)
    if len(targets) == 1:
        return next(iter(targets.values()))
    return None


def _selected(unit: Data, locale: str | None) -> Data:
    """``unit`` with the translation for ``locale`` as its ``target`` and target tags.

    A unit without a translation stored for the locale keeps its older single target.
    With no locale, a unit's one stored translation is taken.
    """
    entry = _chosen_target(unit, locale)
    if entry is None:
        return unit
    view = copy.copy(unit)
    view.target = entry.text
    tags = _selected_tags(unit.tags, entry.tags)
    if tags is not None:
        view.tags = tags
    return view


def _selected_tags(tags: Tags | None, entry_tags: Any) -> Tags | None:
    """The tags of `_selected`'s view: the unit's source side and the translation's; None
    when neither has tags."""
    if tags is None and entry_tags is None:
        return None
    return Tags(
        source_tag_map=tags.source_tag_map if tags is not None else {},
        target_tag_map=dict(entry_tags.tag_map) if entry_tags is not None else {},
        source_parts=tags.source_parts if tags is not None else [],
        target_parts=list(entry_tags.parts) if entry_tags is not None else [],
    )


def _extract_tag_from_id(unit_id: str) -> str:
    fields = unit_id.split(":")
    return fields[1] if len(fields) >= 2 else "p"


def _block_tag(unit_id: str) -> str:
    # A unit id may come from any file: only a block name of the reader's becomes markup.
    tag = _extract_tag_from_id(unit_id)
    return tag if tag in _BLOCK_TAGS or tag in _CONTAINER_TAGS else "p"


# One element behind an inline code: its name, "open", "close" or "standalone", and its
# attributes as the page has them.
_PageCode = tuple[str, str, dict[str, str]]


def _code_kind(tie: TieData) -> str:
    kind = _CODE_KINDS.get(tie.type)
    return kind if kind is not None else str(tie.type.value).rpartition(".")[2]


_CODE_KINDS = {kind: str(kind.value).rpartition(".")[2] for kind in TieType}


def _page_attributes(attributes: Mapping[str, str]) -> str:
    return "".join(
        f' {name}="{_escape(value)}"'
        for name, value in attributes.items()
        if not name.startswith("movra.")
    )


def _source_code_numbers(tags: Tags) -> tuple[dict[str, int], dict[str, int]]:
    """The place of each code among the source's codes, by its key and by its id."""
    by_ref: dict[str, int] = {}
    by_id: dict[str, int] = {}
    for part in tags.source_parts:
        if isinstance(part, CodePart):
            number = len(by_ref)
            by_ref.setdefault(part.ref, number)
            tie = tags.source_tag_map.get(part.ref)
            if tie is not None and tie.id:
                by_id.setdefault(tie.id, number)
    return by_ref, by_id


def _rebuild_inline(
    unit: Data,
    is_target: bool,
    page_codes: list[_PageCode] | None = None,
    unit_id: str = "",
    *,
    marked: bool = False,
    literal: bool = False,
) -> str:
    """The unit's text as markup; with `page_codes`, each code is the page's own element.

    A code is matched to the page's element by its place among the source's codes, so
    codes read back from an exchange file, which name no element, still become the
    element they stand for, with the page's attributes. The page's elements whose codes
    the translation dropped are appended after it, with a warning naming the unit.
    With ``marked``, each of the page's codes is preceded by its `_CODE_MARK`. With
    ``literal`` (the page's element holds no codes), every code is text: the tag a text
    format read from literal angle brackets is written as those characters again.
    """
    text = unit.target if is_target and unit.target is not None else unit.source
    tags = unit.tags
    if tags is None:
        return _escape(text)
    if is_target:
        parts, tag_map = tags.target_parts, tags.target_tag_map
    else:
        parts, tag_map = tags.source_parts, tags.source_tag_map
    return _inline_markup(text, tags, parts, tag_map, page_codes, unit_id, marked, literal)


def _inline_markup(
    text: str,
    tags: Tags,
    parts: list[Any],
    tag_map: Mapping[str, TieData],
    page_codes: list[_PageCode] | None,
    unit_id: str,
    marked: bool,
    literal: bool,
) -> str:
    """`_rebuild_inline` of one side: ``text`` with its ``parts`` and ``tag_map``; ``tags``
    gives the source side."""
    if page_codes is not None and not literal:
        markup = _loaded_block_markup()
        made = None
        if markup is not None:
            made = markup(
                text,
                parts,
                tag_map,
                tags.source_parts,
                tags.source_tag_map,
                page_codes,
                _INLINE_TAGS,
                marked,
            )
        if made is not None:
            rendered, dropped = made
            if dropped:
                warnings.warn(_DROPPED_CODES.format(unit_id=unit_id), stacklevel=1)
            return rendered  # type: ignore[no-any-return]
    return _rendered_inline(text, tags, parts, tag_map, page_codes, unit_id, marked, literal)


_UNLOADED: Any = object()
# The compiled rendering of a block's markup (None in a build without it), loaded at
# the first block so that importing the writer loads no native code.
_block_markup: Any = _UNLOADED


def _loaded_block_markup() -> Any:
    global _block_markup
    if _block_markup is _UNLOADED:
        try:
            from movra._movra_native import html_block_markup  # type: ignore[attr-defined]
        except ImportError:
            html_block_markup = None
        _block_markup = html_block_markup
    return _block_markup


def _rendered_inline(
    text: str,
    tags: Tags,
    parts: list[Any],
    tag_map: Mapping[str, TieData],
    page_codes: list[_PageCode] | None,
    unit_id: str,
    marked: bool,
    literal: bool,
) -> str:
    """`_rebuild_inline` in Python, for every block the compiled rendering declines."""
    checked = _checked_legacy_parts(text, parts, tag_map)
    if checked is None:
        # Parts that no longer give the text: the text alone, as `segment_from_legacy` has it.
        return _escape_text(text)
    by_ref: dict[str, int] = {}
    by_id: dict[str, int] = {}
    # A code written as markup in a text format is matched by that markup: its key only
    # says where it stands in the translation.
    by_text: dict[str, list[int]] = {}
    if page_codes is not None:
        source_map = tags.source_tag_map
        for part in tags.source_parts:
            if isinstance(part, CodePart):
                place = len(by_ref)
                ref = part.ref
                by_ref.setdefault(ref, place)
                source_tie = source_map.get(ref)
                if source_tie is not None:
                    if source_tie.id:
                        by_id.setdefault(source_tie.id, place)
                    if source_tie.original_text:
                        by_text.setdefault(source_tie.original_text, []).append(by_ref[ref])
    used: set[int] = set()
    pieces = []
    for part in checked:
        if not isinstance(part, CodePart):
            pieces.append(_escape_text(part.value))
            continue
        if literal:
            code = _inline_code(tag_map[part.ref], TagSyntax.HTML)
            pieces.append(
                _escape_text(_render_code(code, TagSyntax.HTML, UnsupportedTagPolicy.ERROR))
            )
            continue
        tie = tag_map.get(part.ref)
        if page_codes is not None:
            number = None
            if tie is not None and tie.original_text and by_text.get(tie.original_text):
                number = next(
                    (n for n in by_text[tie.original_text] if n not in used),
                    by_text[tie.original_text][0],
                )
            if number is None:
                number = by_ref.get(part.ref)
            if number is None and tie is not None and tie.id:
                number = by_id.get(tie.id)
            if number is not None and number < len(page_codes):
                name, kind, attributes = page_codes[number]
                if name == "img" and tie is not None and "alt" in tie.attributes:
                    # An image code gets its image's translated alt.
                    attributes = {**attributes, "alt": tie.attributes["alt"]}
                if name in _INLINE_TAGS:
                    used.add(number)
                    if marked:
                        pieces.append(f"\x00{number}\x00")
                    if kind == "close":
                        pieces.append(f"</{name}>")
                    else:
                        pieces.append(f"<{name}{_page_attributes(attributes)}>")
                    continue
        name = tie.original_name.lower() if tie is not None and tie.original_name else ""
        element = _markup_element(tie)
        if element is not None:
            # A code read back from an exchange file holds its element's tag.
            name, role, attributes = element
            read_attributes = tuple(
                TagAttribute(namespace=None, name=key, value=value)
                for key, value in attributes.items()
            )
            if role == "close":
                pieces.append(f"</{name}>")
            else:
                pieces.append(f"<{name}{_html_attributes(read_attributes)}>")
            continue
        code = _inline_code(tag_map[part.ref], TagSyntax.HTML)
        if name not in _INLINE_TAGS:
            pieces.append(_render_code(code, TagSyntax.HTML, UnsupportedTagPolicy.ERROR))
        elif code.kind is InlineCodeKind.CLOSE:
            pieces.append(f"</{name}>")
        else:
            # The element the reader read, by its own name: b stays b, i stays i.
            read = code.native.attributes if code.native.syntax is TagSyntax.HTML else ()
            pieces.append(f"<{name}{_html_attributes(read)}>")
    if page_codes is not None and tag_map:
        pieces.extend(_dropped_elements(page_codes, used, unit_id, marked))
    return "".join(pieces)


def _markup_element(tie: TieData | None) -> tuple[str, str, dict[str, str]] | None:
    """The inline element whose tag a code holds as its text, if any."""
    if tie is None or not tie.original_text:
        return None
    element = markup_tag(tie.original_text)
    if element is None or element[0] not in _INLINE_TAGS:
        return None
    return element


def _dropped_elements(
    page_codes: list[_PageCode], used: set[int], unit_id: str, marked: bool = False
) -> list[str]:
    dropped = [
        number
        for number, (name, _kind, _attributes) in enumerate(page_codes)
        if number not in used and name in _INLINE_TAGS
    ]
    if not dropped:
        return []
    warnings.warn(_DROPPED_CODES.format(unit_id=unit_id), stacklevel=2)
    pieces = []
    for number in dropped:
        name, kind, attributes = page_codes[number]
        if marked:
            pieces.append(f"\x00{number}\x00")
        pieces.append(
            f"</{name}>" if kind == "close" else f"<{name}{_page_attributes(attributes)}>"
        )
    return pieces


def _is_image_code(tie: TieData) -> bool:
    return tie.type == TieType.IMG or tie.original_name == "img"


def _image_test(tags: Tags, page_codes: list[_PageCode] | None) -> Any:
    """Whether a code (by its key and tie) is an image."""
    if page_codes is not None:
        # Which codes are images is the page's to say: codes read back from an exchange
        # file name no element.
        numbers, _ = _source_code_numbers(tags)

        def is_image(ref: str, tie: TieData) -> bool:
            number = numbers.get(ref)
            return (
                number is not None and number < len(page_codes) and (page_codes[number][0] == "img")
            )
    else:

        def is_image(ref: str, tie: TieData) -> bool:
            return _is_image_code(tie)

    return is_image


def _takes_image_texts(
    tags: Tags, target_map: Mapping[str, TieData], page_codes: list[_PageCode] | None
) -> bool:
    """Whether `_with_image_texts` can change a translation with ``target_map``: one of
    the source's image codes is an image code of the translation too."""
    if not target_map:
        return False
    source_map = tags.source_tag_map
    if page_codes is None:
        return any(
            _is_image_code(tie)
            and (target_tie := target_map.get(ref)) is not None
            and _is_image_code(target_tie)
            for ref, tie in source_map.items()
        )
    # As `_source_code_numbers`: a code's place is that of its key's first part.
    numbers: set[str] = set()
    for part in tags.source_parts:
        if isinstance(part, CodePart):
            ref = part.ref
            if ref in numbers:
                continue
            number = len(numbers)
            numbers.add(ref)
            if (
                number < len(page_codes)
                and page_codes[number][0] == "img"
                and ref in source_map
                and target_map.get(ref) is not None
            ):
                return True
    return False


def _with_image_texts(
    unit: Data,
    texts: list[str | None],
    page_codes: list[_PageCode] | None = None,
    unit_id: str = "",
) -> str | None:
    """The unit's translation rendered with ``texts`` as the alt of its image codes.

    ``texts`` holds one entry per image code of the source side, in order (none where
    the image keeps its alt). None when the codes and the images do not line up.
    """
    tags = unit.tags
    if tags is None:
        return None
    is_image = _image_test(tags, page_codes)
    images = [ref for ref, tie in tags.source_tag_map.items() if is_image(ref, tie)]
    if len(images) != len(texts):
        return None
    target_map = dict(tags.target_tag_map)
    changed = False
    for ref, text in zip(images, texts, strict=True):
        tie = target_map.get(ref)
        if text is None or tie is None or not is_image(ref, tie):
            continue
        target_map[ref] = TieData(
            id=tie.id,
            type=tie.type,
            attributes={**tie.attributes, "alt": text},
            attribute_data=tie.attribute_data,
            position=tie.position,
            order=tie.order,
            pair_id=tie.pair_id,
            original_name=tie.original_name,
            original_text=tie.original_text,
        )
        changed = True
    if not changed:
        return None
    text = unit.target if unit.target is not None else unit.source
    return _inline_markup(
        text, tags, tags.target_parts, target_map, page_codes, unit_id, True, False
    )


def _copy_text(
    source: _TextReader, destination: _TextWriter, cancellation: _Cancellation | None
) -> None:
    while True:
        chunk = source.read(_READ_CHUNK_BYTES)
        if not chunk:
            return
        raise_if_cancelled(cancellation)
        destination.write(chunk)


# ---------------------------------------------------------------------------
# Minimal document


def _export_minimal(document: Structure, output: Path, cancellation: _Cancellation | None) -> None:
    import tempfile

    locale = document.target_locale
    language = locale if locale else document.source_locale
    with (
        tempfile.TemporaryFile("w+", encoding="utf-8", newline="\n") as head,
        tempfile.TemporaryFile("w+", encoding="utf-8", newline="\n") as body,
    ):
        items = _iter_items(document)
        try:
            for item in items:
                key, unit = _checked_item(item)
                raise_if_cancelled(cancellation)
                unit = _selected(unit, locale)
                text = unit.target if unit.target is not None else unit.source
                if "meta." in key:
                    name = unit.extensions.get("meta_name", "")
                    if not isinstance(name, str):
                        raise _type_error("meta_name", "str", name)
                    head.write(f'<meta name="{_escape(name)}" content="{_escape(text)}">\n')
                elif "img.alt" in key:
                    continue
                else:
                    tag = _block_tag(key)
                    tags = unit.tags
                    if tags is not None and tags.source_parts:
                        inner = _rebuild_inline(unit, unit.target is not None)
                    else:
                        inner = _escape(text)
                    body.write(f"<{tag}>{inner}</{tag}>\n")
        finally:
            _close_iterator(items)
        head.seek(0)
        body.seek(0)
        with atomic_output_path(
            output, "w", cancellation=cancellation, encoding="utf-8", newline="\n"
        ) as stream:
            stream.write("<!DOCTYPE html>\n")
            stream.write(f'<html lang="{_escape(language)}">\n')
            stream.write("<head>\n")
            stream.write('<meta charset="utf-8">\n')
            _copy_text(head, stream, cancellation)
            stream.write("</head>\n<body>\n")
            _copy_text(body, stream, cancellation)
            stream.write("</body>\n</html>")


# ---------------------------------------------------------------------------
# Source-preserving rewrite


def _source_fingerprint(path: os.PathLike[str] | str) -> tuple[int, int, int, int, int]:
    status = os.stat(path)
    return (
        status.st_dev,
        status.st_ino,
        status.st_size,
        status.st_mtime_ns,
        status.st_ctime_ns,
    )


def _export_from_source(
    document: Structure, output: Path, source: Path, cancellation: _Cancellation | None
) -> None:
    raise_if_cancelled(cancellation)
    before = _source_fingerprint(source)
    with _HtmlExportSpool(cancellation) as spool:
        if not spool.index_source(source):
            _export_minimal(document, output, cancellation)
            return
        fingerprint = file_fingerprint(source)
        check_exchange_source(document.extensions, fingerprint, label="HTML", path=source)
        spool.add_units(document, (fingerprint, source))
        if _source_fingerprint(source) != before:
            raise RuntimeError(_SOURCE_CHANGED)
        with atomic_output_path(
            output, "w", cancellation=cancellation, encoding="utf-8", newline="\n"
        ) as stream:
            spool.write_document(source, stream, target_locale=document.target_locale)
            if _source_fingerprint(source) != before:
                raise RuntimeError(_SOURCE_CHANGED)


class _HtmlExportSpool(AbstractContextManager["_HtmlExportSpool"]):
    """Unit positions, unit ids and translations of one rewrite.

    Held in memory while they fit in the writers' spool budget (`SPOOL_MEMORY_BYTES`);
    the first batch past it moves them into the spool's private database, where the
    rewrite goes on through its queries. Small and medium pages never open it; huge ones
    stay flat in memory.
    """

    def __init__(self, cancellation: _Cancellation | None) -> None:
        self._cancellation = cancellation
        self._spool = Spool(_SPOOL_PREFIX, _SPOOL_FILE, schema=_SCHEMA, max_bytes=_MAX_SPOOL_BYTES)
        # None until the rows are spilled.
        self._connection: sqlite3.Connection | None = None
        self._unit_index = 0
        # Rows that wait in batches: mappings, block codes and image codes until a batch
        # is full or the source is indexed; pending rows until the batch is full, and
        # while none is stored they are emitted from here. A full batch is held below,
        # or written into its table once spilled.
        self._mapping_rows: list[tuple[Any, ...]] = []
        self._code_rows: list[tuple[Any, ...]] = []
        self._image_rows: list[tuple[Any, ...]] = []
        self._pending_rows: list[tuple[Any, ...]] = []
        # Pending rows stored: in the table, or held by their owner (None: the head's).
        self._pending_stored = 0
        self._waiting: dict[Any, list[tuple[Any, ...]]] = {}
        # The tables, held: mappings, block codes by place, image places.
        self._held_mappings: list[tuple[Any, ...]] = []
        self._held_codes: dict[Any, bytes] = {}
        self._held_images: list[tuple[Any, ...]] = []
        # Once the source is indexed: by unit id, its block's marshalled codes (or None)
        # and the places of the images its image codes stand for (None: no image code);
        # the unit id of each image an image code stands for; the translations filed, as
        # (target, rendered markup); the image blocks kept to be rendered again.
        self._indexed = False
        self._any_image = False
        self._unit_codes: dict[str, tuple[bytes | None, list[Any] | None]] = {}
        self._by_place: dict[Any, str] = {}
        self._replacements: dict[str, tuple[str, str | None]] = {}
        self._image_blocks: dict[str, bytes] = {}

    def __enter__(self) -> _HtmlExportSpool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._spool.__exit__(exc_type, exc_value, traceback)

    def _charge(self, size: int) -> None:
        """Counts ``size`` bytes more held; past the budget, every row is spilled."""
        if self._spool.charge(size):
            self._spill()

    def _spill(self) -> None:
        """Moves every held row into the database, where the rewrite goes on."""
        connection = self._connection = self._spool.database()
        mappings, self._held_mappings = self._held_mappings, []
        codes, self._held_codes = self._held_codes, {}
        images, self._held_images = self._held_images, []
        waiting, self._waiting = self._waiting, {}
        if mappings:
            _write_rows(connection, _INSERT_MAPPING, _INSERT_MAPPINGS, mappings)
        if codes:
            rows = list(codes.items())
            _write_rows(connection, _INSERT_BLOCK_CODES, _INSERT_BLOCK_CODE_ROWS, rows)
        if images:
            connection.executemany(_INSERT_INLINE_IMAGE, images)
        if waiting:
            connection.executemany(_INSERT_PENDING, itertools.chain.from_iterable(waiting.values()))
        if self._indexed:
            self._index_tables()
            replacements, self._replacements = self._replacements, {}
            kept, self._image_blocks = self._image_blocks, {}
            self._unit_codes = {}
            self._by_place = {}
            if replacements:
                filed = [
                    (key, target, rendered, 0 if rendered is None else 1)
                    for key, (target, rendered) in replacements.items()
                ]
                _write_rows(connection, _UPSERT_REPLACEMENT, _UPSERT_REPLACEMENTS, filed)
            if kept:
                connection.executemany(_UPSERT_IMAGE_BLOCK, list(kept.items()))

    def index_source(self, source: os.PathLike[str] | str) -> bool:
        found = _HtmlSourceIndexer(self, source, self._cancellation).run()
        self._flush()
        self._indexed = True
        if self._connection is None:
            self._index_held()
        else:
            self._index_tables()
            self._connection.commit()
        return found

    def _index_tables(self) -> None:
        execute = self._connection.execute  # type: ignore[union-attr]
        execute(_INDEX_MAPPINGS)
        execute(_RESOLVE_BLOCK_CODES)
        execute(_RESOLVE_IMAGE_BLOCKS)

    def _index_held(self) -> None:
        """What `_index_tables` makes, of the held rows."""
        by_place = {row[0]: row[1] for row in self._held_mappings}
        images: dict[Any, list[tuple[int, Any]]] = {}
        for block, position, image in self._held_images:
            images.setdefault(block, []).append((position, image))
        places = {
            block: [image for _, image in sorted(found)] for block, found in images.items()
        }
        unit_codes = self._unit_codes
        for place, payload in self._held_codes.items():
            unit_id = by_place.get(place)
            if unit_id is not None:
                unit_codes[unit_id] = (payload, places.get(place))
        for place, found in places.items():
            unit_id = by_place.get(place)
            if unit_id is not None:
                self._any_image = True
                if unit_id not in unit_codes:
                    unit_codes[unit_id] = (None, found)
        if self._any_image:
            # An image's translation goes into the alt of the codes that stand for it.
            self._by_place = {
                image: by_place[image]
                for found in places.values()
                for image in found
                if image is not None and image in by_place
            }
        self._charge(ROW_OVERHEAD_BYTES * (len(unit_codes) + len(self._by_place)))

    def add_units(self, document: Structure, source: tuple[str, Path] | None = None) -> None:
        """File the document's translations; a unit read from another page than `source`
        (its fingerprint and path) fails."""
        cancellation = self._cancellation
        locale = document.target_locale
        # Blocks whose codes stand for images wait until every image's translation is in.
        if self._connection is None:
            images = self._any_image
        else:
            images = bool(self._connection.execute(_ANY_INLINE_IMAGE).fetchone()[0])
        # Translations are filed in batches, in their order: a unit filed again wins.
        filed: list[tuple[str, str, str | None, int]] = []
        # Image blocks to keep, in their order; a removal writes those before it.
        kept: list[tuple[str, bytes]] = []

        def file_batch() -> None:
            if not filed:
                return
            if self._connection is not None:
                _write_rows(self._connection, _UPSERT_REPLACEMENT, _UPSERT_REPLACEMENTS, filed)
                filed.clear()
                return
            replacements = self._replacements
            size = 0
            for key, target, rendered, _ in filed:
                # Texts the database could not take fail here as they would there.
                if not target.isascii():
                    target.encode()
                if rendered is not None:
                    if not rendered.isascii():
                        rendered.encode()
                    size += len(rendered)
                replacements[key] = (target, rendered)
                size += len(key) + len(target)
            size += ROW_OVERHEAD_BYTES * len(filed)
            filed.clear()
            self._charge(size)

        def keep_batch() -> None:
            if not kept:
                return
            if self._connection is not None:
                self._connection.executemany(_UPSERT_IMAGE_BLOCK, kept)
                kept.clear()
                return
            self._image_blocks.update(kept)
            size = sum(len(payload) for _, payload in kept) + ROW_OVERHEAD_BYTES * len(kept)
            kept.clear()
            self._charge(size)

        def remove(key: str) -> None:
            file_batch()
            if images:
                keep_batch()
            connection = self._connection
            if connection is not None:
                connection.execute(_DELETE_REPLACEMENT, (key,))
                if images:
                    connection.execute(_DELETE_IMAGE_BLOCK, (key,))
                return
            if not key.isascii():
                key.encode()
            self._replacements.pop(key, None)
            if images:
                self._image_blocks.pop(key, None)

        def unkeep(key: str) -> None:
            keep_batch()
            if self._connection is not None:
                self._connection.execute(_DELETE_IMAGE_BLOCK, (key,))
            else:
                self._image_blocks.pop(key, None)

        fingerprint, page = (None, None) if source is None else source
        items = _iter_items(document)
        try:
            pulled = iter(items)
            pause_collector, resume_collector = _records.pause_collector, _records.resume_collector
            while True:
                # A batch of units is pulled, prepared and filed with the collector paused:
                # what it makes is freed with the batch, not traversed unit by unit.
                pause_collector()
                try:
                    # The blocks of a batch of units are looked up at once, then the units
                    # filed one by one; an error that ended the pull comes after them.
                    batch, failure = _pulled(pulled, _LOOKUP_ROWS)
                    lookups = self._block_lookups(batch, images)
                    for item in batch:
                        key, unit = _checked_item(item)
                        if cancellation is not None:
                            raise_if_cancelled(cancellation)
                        # A unit that names this page's fingerprint is of this page.
                        if (
                            fingerprint is not None
                            and page is not None
                            and unit.extensions.get(FINGERPRINT_KEY) != fingerprint
                        ):
                            check_same_source(
                                unit.extensions, fingerprint, label="HTML", unit_id=key, path=page
                            )
                        # The chosen translation is read in place: the unit is not copied.
                        entry = _chosen_target(unit, locale)
                        target = unit.target if entry is None else entry.text
                        if target is None:
                            remove(key)
                            continue
                        tags = unit.tags
                        rendered = None
                        found = lookups.get(key)
                        if found is None:
                            found = self._block_lookup(key, images)
                        page_codes, has_images = found
                        if tags is None or not tags.source_parts or not tags.source_tag_map:
                            if page_codes:
                                # A text format holds the codes as the page's own tags in the text.
                                unit = with_markup_codes(_selected(unit, locale), TagSyntax.HTML)
                                entry = None
                                tags = unit.tags
                                if tags is None or not tags.target_parts:
                                    warnings.warn(
                                        _PLAIN_TRANSLATION.format(unit_id=key), stacklevel=2
                                    )
                                else:
                                    rendered = _rebuild_inline(
                                        unit, True, page_codes, key, marked=True
                                    )
                        else:
                            if entry is None:
                                parts, tag_map = tags.target_parts, tags.target_tag_map
                            elif entry.tags is None:
                                parts, tag_map = [], {}
                            else:
                                parts, tag_map = entry.tags.parts, entry.tags.tag_map
                            if page_codes is None:
                                # The page's element holds only text: so does its translation.
                                rendered = _inline_markup(
                                    target, tags, parts, tag_map, None, "", False, True
                                )
                            elif parts:
                                rendered = _inline_markup(
                                    target, tags, parts, tag_map, page_codes, key, True, False
                                )
                            else:
                                if any(isinstance(part, CodePart) for part in tags.source_parts):
                                    warnings.warn(
                                        _PLAIN_TRANSLATION.format(unit_id=key), stacklevel=2
                                    )
                                rendered = _inline_markup(
                                    target, tags, parts, tag_map, None, "", False, False
                                )
                        filed.append((key, target, rendered, 0 if rendered is None else 1))
                        if len(filed) >= _BATCH_ROWS:
                            file_batch()
                        # A block without image codes never has a row to replace or remove.
                        if has_images:
                            # Kept only where an image's translated alt can render it again.
                            if rendered is not None and entry is not None:
                                if (
                                    tags is not None
                                    and entry.tags is not None
                                    and _takes_image_texts(tags, entry.tags.tag_map, page_codes)
                                ):
                                    tags = _selected_tags(tags, entry.tags)
                                    payload = _kept_payload(unit.source, target, tags)
                                else:
                                    payload = None
                            elif (
                                rendered is not None
                                and tags is not None
                                and _takes_image_texts(tags, tags.target_tag_map, page_codes)
                            ):
                                payload = _kept_payload(unit.source, unit.target, tags)
                            else:
                                payload = None
                            if payload is not None:
                                kept.append((key, payload))
                                if len(kept) >= _LOOKUP_ROWS:
                                    keep_batch()
                            else:
                                unkeep(key)
                    if failure is not None:
                        raise failure
                    if len(batch) < _LOOKUP_ROWS:
                        break
                    batch = lookups = None  # type: ignore[assignment]
                finally:
                    resume_collector()
            file_batch()
            keep_batch()
        finally:
            _close_iterator(items)
        if images:
            self._render_image_texts()
        if self._connection is not None:
            self._connection.commit()

    def _block_lookups(
        self, batch: list[Any], images: bool
    ) -> dict[str, tuple[list[_PageCode] | None, bool]]:
        """`_block_lookup` of the keys of a batch of items, at once; a key that cannot be
        bound is left out (its own lookup raises as it would)."""
        keys: dict[str, None] = {}
        for item in batch:
            if item.__class__ is tuple and len(item) == 2:
                key = item[0]
                if isinstance(key, str) and (key.isascii() or _bindable(key)):
                    keys[key] = None
        if not keys:
            return {}
        loads = marshal.loads
        found: dict[str, tuple[list[_PageCode] | None, bool]] = dict.fromkeys(keys, (None, False))
        if self._connection is None:
            unit_codes = self._unit_codes
            for key in keys:
                held = unit_codes.get(key)
                if held is not None:
                    payload, places = held
                    found[key] = (
                        None if payload is None else loads(payload),
                        images and places is not None,
                    )
            return found
        chosen = list(keys)
        chosen.extend([None] * (_LOOKUP_ROWS - len(chosen)))  # type: ignore[list-item]
        rows = self._connection.execute(_SELECT_BATCH_LOOKUP, chosen).fetchall()
        for key, payload, has_images in rows:
            found[key] = (None if payload is None else loads(payload), images and bool(has_images))
        return found

    def _block_lookup(self, unit_id: str, images: bool) -> tuple[list[_PageCode] | None, bool]:
        """The page codes of a unit's block (None: none, or no such unit), and (with
        ``images``) whether the block has image codes."""
        if self._connection is None:
            if not unit_id.isascii():
                unit_id.encode()  # a key the database could not take fails as there
            held = self._unit_codes.get(unit_id)
            if held is None:
                return None, False
            payload, places = held
            codes = None if payload is None else marshal.loads(payload)
            return codes, images and places is not None
        row = self._connection.execute(_SELECT_BLOCK_LOOKUP, (unit_id,)).fetchone()
        if row is None:
            return None, False
        _, payload, has_images = row
        return None if payload is None else marshal.loads(payload), images and bool(has_images)

    def _image_texts(
        self,
    ) -> Generator[tuple[str, bytes, bytes | None, list[str | None]], None, None]:
        """Each image block kept, in unit id order: its kept unit, its codes, and the
        translation of each image its image codes stand for (None: none)."""
        connection = self._connection
        if connection is None:
            unit_codes = self._unit_codes
            by_place = self._by_place
            replacements = self._replacements
            for key in sorted(self._image_blocks):
                held = unit_codes.get(key)
                if held is None:
                    continue
                payload, places = held
                if places is None:
                    continue
                texts: list[str | None] = []
                for place in places:
                    image = None if place is None else by_place.get(place)
                    filed = None if image is None else replacements.get(image)
                    texts.append(None if filed is None else filed[0])
                yield key, self._image_blocks[key], payload, texts
            return
        rows = connection.execute(_SELECT_IMAGE_TEXTS)
        try:
            for key, group in itertools.groupby(rows, operator.itemgetter(0)):
                block = list(group)
                first = block[0]
                yield key, first[1], first[2], [row[3] for row in block]
        finally:
            rows.close()

    def _render_image_texts(self) -> None:
        """Renders again the blocks whose image codes get their images' translated alt."""
        updates: list[tuple[str, str]] = []
        pause_collector, resume_collector = _records.pause_collector, _records.resume_collector
        blocks = self._image_texts()
        # Rendered with the collector paused, a batch of blocks at a time, as units are filed.
        pause_collector()
        try:
            for key, kept, payload, texts in blocks:
                raise_if_cancelled(self._cancellation)
                if all(text is None for text in texts):
                    continue
                codes = None if payload is None else marshal.loads(payload)
                rendered = _with_image_texts(_kept_unit(kept), texts, codes, key)
                if rendered is not None:
                    updates.append((rendered, key))
                    if len(updates) >= _LOOKUP_ROWS:
                        self._update_rendered(updates)
                        resume_collector()
                        pause_collector()
        finally:
            resume_collector()
            blocks.close()
        self._update_rendered(updates)

    def _update_rendered(self, updates: list[tuple[str, str]]) -> None:
        if not updates:
            return
        if self._connection is not None:
            self._connection.executemany(_UPDATE_RENDERED, updates)
        else:
            replacements = self._replacements
            for rendered, key in updates:
                filed = replacements.get(key)
                if filed is not None:
                    replacements[key] = (filed[0], rendered)
        updates.clear()

    def _mappings(self) -> Generator[tuple[Any, ...], None, None]:
        """(place, kind, tag, target, rendered) of every unit position, in page order."""
        connection = self._connection
        if connection is not None:
            rows = connection.execute(_SELECT_MAPPINGS)
            try:
                yield from rows
            finally:
                rows.close()
            return
        mappings = self._held_mappings
        mappings.sort(key=_BY_PLACE)
        filed = self._replacements.get
        for place, unit_id, kind, tag in mappings:
            replacement = filed(unit_id)
            if replacement is None:
                yield place, kind, tag, None, None
            else:
                yield place, kind, tag, replacement[0], replacement[1]

    def write_document(
        self,
        source: os.PathLike[str] | str,
        destination: _TextWriter,
        *,
        target_locale: str | None,
    ) -> None:
        cancellation = self._cancellation
        rows = self._mappings()
        try:
            serializer = _compiled_serializer(destination, rows, cancellation, target_locale)
            if serializer is None:
                serializer = _StreamingHtmlSerializer(
                    destination, rows, cancellation=cancellation, target_locale=target_locale
                )
            parser = html_feed_parser(serializer)
            with open(source, "rb") as stream:
                # A blank page is written as a page of no bytes.
                blank = blank_html_page(stream)
                while not blank:
                    chunk = stream.read(_READ_CHUNK_BYTES)
                    if not isinstance(chunk, bytes):
                        raise TypeError(_READ_TYPE.format(got=type(chunk).__name__))
                    if not chunk:
                        break
                    raise_if_cancelled(cancellation)
                    parser.feed(chunk)
            raise_if_cancelled(cancellation)
            parser.close()
            serializer.verify_complete()
        finally:
            rows.close()

    def record_pending(
        self,
        ordinal: int,
        prefix: str,
        kind: int,
        tag: str,
        *,
        owner: int | None = None,
        head_category: int | None = None,
    ) -> None:
        rows = self._pending_rows
        rows.append((ordinal, prefix, kind, tag, owner, head_category))
        if len(rows) >= _BATCH_ROWS:
            self._store_pending()

    def _store_pending(self) -> None:
        rows = self._pending_rows
        if not rows:
            return
        self._pending_rows = []
        self._pending_stored += len(rows)
        if self._connection is not None:
            self._connection.executemany(_INSERT_PENDING, rows)
            return
        waiting = self._waiting
        size = ROW_OVERHEAD_BYTES * len(rows)
        for row in rows:
            # By owner; the head's by none (a head row has no owner).
            waiting.setdefault(row[4] if row[5] is None else None, []).append(row)
            size += len(row[1])
        self._charge(size)

    def _flush(self) -> None:
        """Holds the rows that wait in batches, or writes them into their tables."""
        self._write_mappings()
        connection = self._connection
        if connection is None:
            codes, images = self._code_rows, self._image_rows
            size = ROW_OVERHEAD_BYTES * (len(codes) + len(images))
            if codes:
                self._held_codes.update(codes)
                size += sum(len(payload) for _, payload in codes)
                codes.clear()
            if images:
                self._held_images.extend(images)
                images.clear()
            if size:
                self._charge(size)
            return
        if self._code_rows:
            _write_rows(connection, _INSERT_BLOCK_CODES, _INSERT_BLOCK_CODE_ROWS, self._code_rows)
            self._code_rows.clear()
        if self._image_rows:
            connection.executemany(_INSERT_INLINE_IMAGE, self._image_rows)
            self._image_rows.clear()

    def record_block_codes(self, block_ordinal: int, unit: Data) -> None:
        """Notes the element behind each inline code of a block's unit, as the page has it."""
        tags = unit.tags
        if tags is None:
            return
        codes = []
        for part in tags.source_parts:
            if isinstance(part, CodePart):
                tie = tags.source_tag_map[part.ref]
                codes.append((tie.original_name or "", _code_kind(tie), tie.attributes))
        self.record_page_codes(block_ordinal, codes)

    def record_page_codes(self, block_ordinal: float, codes: list[_PageCode]) -> None:
        """Notes a block's codes as (name, kind, attributes) tuples, in code order."""
        # Version 2 writes no references, so equal codes give equal bytes.
        self.record_page_payload(block_ordinal, marshal.dumps(codes, 2))

    def record_page_payload(self, block_ordinal: float, payload: bytes) -> None:
        """`record_page_codes` of codes marshalled as it marshals them."""
        self._code_rows.append((block_ordinal, payload))
        if len(self._code_rows) >= _BATCH_ROWS:
            self._flush()

    def record_owned(self, rows: list[tuple[Any, ...]], owner: float) -> None:
        """Notes the units of index rows (place, prefix, kind, tag, marshalled page codes, image
        places), waiting for ``owner``."""
        self._note_codes_and_images(rows)
        pending = self._pending_rows
        pending.extend(
            (place, prefix, kind, tag, owner, None) for place, prefix, kind, tag, _, _ in rows
        )
        if len(pending) >= _BATCH_ROWS:
            self._store_pending()

    def _note_codes_and_images(self, rows: list[tuple[Any, ...]]) -> None:
        """Notes the page codes and image places of index rows."""
        code_rows = self._code_rows
        image_rows = self._image_rows
        dumps = marshal.dumps
        for place, _prefix, _kind, _tag, codes, images in rows:
            if codes is not None:
                # The compiled walk gives them marshalled.
                code_rows.append((place, codes if codes.__class__ is bytes else dumps(codes, 2)))
            if images is not None:
                image_rows.extend((place, position, image) for position, image in enumerate(images))
        if len(code_rows) >= _BATCH_ROWS or len(image_rows) >= _BATCH_ROWS:
            self._flush()

    def file_numbered(
        self,
        mappings: list[tuple[Any, ...]],
        codes: list[tuple[Any, ...]],
        images: list[tuple[Any, ...]],
        count: int,
    ) -> None:
        """Notes rows of ``count`` units numbered from the next unit number on: mapping
        rows, page codes and image places, as `emit_owned` and `emit_direct` make them."""
        code_rows = self._code_rows
        image_rows = self._image_rows
        code_rows.extend(codes)
        image_rows.extend(images)
        self._mapping_rows.extend(mappings)
        self._unit_index += count
        if len(code_rows) >= _BATCH_ROWS or len(image_rows) >= _BATCH_ROWS:
            self._flush()
        elif len(self._mapping_rows) >= _BATCH_ROWS:
            self._write_mappings()

    def emit_owned(self, rows: list[tuple[Any, ...]], owner: float) -> None:
        """`record_owned` of ``rows`` then `emit_owner` of ``owner`` (without writing)."""
        if self._pending_rows or self._pending_stored:
            self.record_owned(rows, owner)
            self.emit_owner(owner, write=False)
            return
        # Nothing else waits for an owner: the rows are numbered at once, in page order.
        self._note_codes_and_images(rows)
        self._emit_rows(sorted(rows, key=_BY_PLACE))

    def record_inline_images(self, block_ordinal: float, images: list[Any]) -> None:
        """Notes the images that a block's image codes stand for (none: no unit)."""
        self._image_rows.extend(
            (block_ordinal, position, image) for position, image in enumerate(images)
        )
        if len(self._image_rows) >= _BATCH_ROWS:
            self._flush()

    def emit_owner(self, owner: float, *, write: bool = True) -> None:
        """Numbers the units waiting for ``owner`` (its body units), in page order; with
        ``write`` false, their rows wait for the batch to be written."""
        self._emit_pending(
            lambda row: row[4] == owner and row[5] is None,
            _BY_PLACE,
            _SELECT_OWNER,
            _DELETE_OWNER,
            (owner,),
            owner,
        )
        if write:
            self._write_mappings()

    def emit_head(self) -> None:
        """Numbers the head's waiting units: metadata first, then in page order."""
        self._emit_pending(
            lambda row: row[5] is not None,
            _BY_HEAD_PLACE,
            _SELECT_HEAD,
            _DELETE_HEAD,
            (),
            None,
        )
        self._write_mappings()

    def _emit_pending(
        self,
        wanted: Any,
        order: Any,
        select_sql: str,
        delete_sql: str,
        parameters: tuple[Any, ...],
        key: Any,
    ) -> None:
        if self._pending_stored:
            self._store_pending()
            connection = self._connection
            if connection is None:
                held = self._waiting.pop(key, None)
                if held:
                    held.sort(key=order)
                    self._pending_stored -= len(held)
                    self._emit_rows(held)
                return
            rows = connection.execute(select_sql, parameters).fetchall()
            if rows:
                self._emit_rows(rows)
                deleted = connection.execute(delete_sql, parameters).rowcount
                self._pending_stored = max(0, self._pending_stored - deleted)
        elif self._pending_rows:
            held = self._pending_rows
            chosen = [row for row in held if wanted(row)]
            if chosen:
                if len(chosen) == len(held):
                    self._pending_rows = []
                else:
                    self._pending_rows = [row for row in held if not wanted(row)]
                chosen.sort(key=order)
                self._emit_rows(chosen)
            # What is left is stored, where any later emission finds it.
            self._store_pending()

    def _write_mappings(self) -> None:
        rows = self._mapping_rows
        if not rows:
            return
        if self._connection is not None:
            _write_rows(self._connection, _INSERT_MAPPING, _INSERT_MAPPINGS, rows)
            rows.clear()
            return
        self._held_mappings.extend(rows)
        size = ROW_OVERHEAD_BYTES * len(rows) + sum(len(row[1]) for row in rows)
        rows.clear()
        self._charge(size)

    def emit_direct(self, ordinal: float, prefix: str, kind: int, tag: str) -> None:
        rows = self._mapping_rows
        rows.append((ordinal, f"{prefix}:{self._unit_index}", kind, tag))
        self._unit_index += 1
        if len(rows) >= _BATCH_ROWS:
            self._write_mappings()

    def _emit_rows(self, pending: list[Any]) -> None:
        """Numbers pending rows (place, prefix, kind, tag, ...) in their order."""
        index = self._unit_index
        rows = self._mapping_rows
        rows.extend(
            [
                (row[0], f"{row[1]}:{number}", row[2], row[3])
                for number, row in enumerate(pending, index)
            ]
        )
        self._unit_index = index + len(pending)
        if len(rows) >= _BATCH_ROWS:
            self._write_mappings()


def _write_rows(connection: sqlite3.Connection, one: str, many: str, rows: list[Any]) -> None:
    """Writes ``rows`` in their order: by `_ROWS_PER_STATEMENT` through ``many``, the
    rest through ``one``."""
    size = _ROWS_PER_STATEMENT
    whole = len(rows) - len(rows) % size
    if whole:
        flat = itertools.chain.from_iterable
        connection.executemany(
            many, [list(flat(rows[at : at + size])) for at in range(0, whole, size)]
        )
    if whole < len(rows):
        connection.executemany(one, rows[whole:])


def _kept_payload(source: str, target: str | None, tags: Tags | None) -> bytes:
    """What rendering a block again reads of its unit, pickled as plain values (records
    pickle field by field through their constructors, several times slower)."""
    import pickle

    sides: list[Any] = []
    if tags is not None:
        for parts, tag_map in (
            (tags.source_parts, tags.source_tag_map),
            (tags.target_parts, tags.target_tag_map),
        ):
            plain: list[Any] = []
            for part in parts:
                if part.__class__ is TextPart:
                    plain.append(part.value)
                elif part.__class__ is CodePart:
                    plain.append((part.ref,))
                else:
                    break
            else:
                if all(tie.__class__ is TieData for tie in tag_map.values()):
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
                        for ref, tie in tag_map.items()
                    ]
                    sides.append((plain, ties))
                    continue
            # Only what rendering reads: any other field may not pickle.
            kept = Data(source=source, target=target, tags=tags)
            return pickle.dumps(kept, protocol=5)
    return pickle.dumps((source, target, sides), protocol=5)


def _kept_unit(payload: bytes) -> Data:
    import pickle

    kept = pickle.loads(payload)
    if kept.__class__ is Data:
        return kept  # type: ignore[no-any-return]
    source, target, sides = kept
    if not sides:
        return Data(source=source, target=target)
    built = []
    for plain, ties in sides:
        parts, tag_map = parts_from_plain(plain, ties)
        built.append((parts, tag_map))
    (source_parts, source_map), (target_parts, target_map) = built
    tags = Tags(
        source_tag_map=source_map,
        target_tag_map=target_map,
        source_parts=source_parts,
        target_parts=target_parts,
    )
    return Data(source=source, target=target, tags=tags)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "pickle": ("pickle", None),
        "shutil": ("shutil", None),
        "sqlite3": ("sqlite3", None),
        "tempfile": ("tempfile", None),
    },
)
