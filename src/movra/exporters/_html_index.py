"""The HTML rewrite's index of its source page: where each unit stands, numbered as the
reader numbers it.

The indexer pull-parses the source page with the reader's own rules (`HtmlExtractor`) and
hands the rewrite's spool each unit's place among the page's element events, its kind and
element, its block's page codes and the images they stand for, in the order the reader
numbers units: a body unit with its outermost block, a head unit after the head. Where the
compiled walk takes a unit element's events, it files them as the event walk would.
"""

from __future__ import annotations

import io
import os
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Protocol

from movra.io.atomic import raise_if_cancelled
from movra.parsers.html.extraction import (
    _CONTAINER_TAGS,
    _INLINE_TAGS,
    _SUBTREE_EVENTS,
    _UNIT_TAGS,
    HtmlExtractor,
    TextRuns,
    check_depth,
    opens_unit,
)
from movra.parsers.tmx.xml_utils import blank_html_page, iterparse_html

if TYPE_CHECKING:
    from lxml import etree

    from movra.exporters.html import _HtmlExportSpool
else:
    from movra.parsers.tmx.xml_utils import etree

_READ_CHUNK_BYTES = 1048576

# What a recorded unit position translates.
_KIND_META = 0  # the content attribute of a head meta element
_KIND_IMAGE = 1  # the alt attribute of an img element
_KIND_BLOCK_TEXT = 2  # the whole content of a block without child nodes
_KIND_BLOCK_DIRECT = 3  # a block's own text; its child elements stay
_KIND_BLOCK_INLINE = 4  # a block's own text and its inline child elements
_KIND_RUN = 5  # a run of text beside block children, and its inline elements

# Order of pending head units: metadata first.
_HEAD_METADATA = 0
_HEAD_CONTENT = 1

# An outermost element's own unit, with nothing else waiting for it, is numbered at
# once instead of through the pending table; both ways give the same rows.
_DIRECT_EMISSION = True

_UNBALANCED = "HTML parser returned an unbalanced element stream"
_READ_TYPE = "source reads must return bytes, got {got}"


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class _CancellationAwareReader:
    """A byte reader that checks the cancellation flag and reads at most 1 MiB at a time."""

    __slots__ = ("_source", "_cancellation")

    def __init__(self, source: Any, cancellation: _Cancellation | None) -> None:
        self._source = source
        self._cancellation = cancellation

    def read(self, size: int = -1) -> bytes:
        raise_if_cancelled(self._cancellation)
        if size < 0 or size > _READ_CHUNK_BYTES:
            size = _READ_CHUNK_BYTES
        data = self._source.read(size)
        if not isinstance(data, bytes):
            raise TypeError(_READ_TYPE.format(got=type(data).__name__))
        return data


_UNLOADED: Any = object()
# The compiled walk of a unit element's events for the indexer (None in a build without
# it), loaded at the first page indexed so that importing the writer loads no native code.
_subtree_index: Any = _UNLOADED
_NOT_TAKEN: Any = object()


def _loaded_subtree_index() -> Any:
    global _subtree_index
    if _subtree_index is _UNLOADED:
        try:
            from movra._movra_native import html_subtree_index  # type: ignore[attr-defined]
        except ImportError:
            html_subtree_index = None
        _subtree_index = html_subtree_index
    return _subtree_index


def _run_place(ordinal: int, ends: int) -> float:
    """The place of a run of text that starts after the start event of element
    ``ordinal`` and ``ends`` end events (nesting is bounded far below the fraction)."""
    return ordinal + (ends + 1) / 4096


# The indexer's steps the compiled subtree walk does for the elements inside it.
_INDEXER_STEPS = {
    name: getattr(HtmlExtractor, name) for name in ("_code_images", "_has_inline_children")
}


def _indexer_steps_replaced() -> bool:
    return any(getattr(HtmlExtractor, name) is not step for name, step in _INDEXER_STEPS.items())


class _HtmlSourceIndexer:
    """Finds the source's units with the reader's rules and hands them to the spool in order."""

    __slots__ = (
        "_spool",
        "_source",
        "_cancellation",
        "_extractor",
        "_ordinal",
        "_event",
        "_runs",
        "_element_stack",
        "_open_blocks",
        "_block_had_released_children",
        "_in_head",
        "_head_emitted",
        "_owner_rows",
        "_image_ordinals",
        "_held",
        "_events",
        "_subtree",
        "_walker",
    )

    def __init__(
        self,
        spool: _HtmlExportSpool,
        source: os.PathLike[str] | str,
        cancellation: _Cancellation | None,
    ) -> None:
        self._spool = spool
        self._source = source
        self._cancellation = cancellation
        self._extractor = HtmlExtractor(os.fspath(source))
        self._ordinal = 0
        # End events since the last start: with the start count, the place of a run.
        self._event = 0
        self._runs = TextRuns()
        self._element_stack: list[tuple[Any, int]] = []
        self._open_blocks: list[tuple[Any, int]] = []
        self._block_had_released_children: dict[Any, bool] = {}
        self._in_head = False
        self._head_emitted = False
        # Units kept for an owner since the last outermost block ended.
        self._owner_rows = 0
        # Images with a unit inside the open blocks, until their block has ended.
        self._image_ordinals: dict[Any, int] = {}
        # Elements whose release waits for the next event: the parser may still be adding
        # to the text after an element that is its parent's last node.
        self._held: list[tuple[Any, str, Any, bool]] = []
        self._events: Any = None
        # The compiled walk of a unit element's events (None: each event is walked here).
        self._subtree: Any = None
        self._walker: Any = None

    def run(self) -> bool:
        cancellation = self._cancellation
        with open(self._source, "rb") as raw:
            reader = _CancellationAwareReader(raw, cancellation)
            try:
                # A blank page has no element, as a page of no bytes.
                events = self._events = iterparse_html(
                    io.BytesIO() if blank_html_page(raw) else reader
                )
                self._load_subtree()
                # Events of an element the compiled walk declined, walked here before the
                # parse goes on; the parse's error that ended them, raised after them.
                current: Iterator[Any] = events
                error: BaseException | None = None
                subtree = self._subtree
                while True:
                    replay = None
                    for event, element in current:
                        raise_if_cancelled(cancellation)
                        if self._held:
                            self._release_held()
                        # As `_tag_name`: elements of the pull parse always have a text tag.
                        tag = element.tag.lower()
                        if event == "start":
                            replay = self._start(element, tag)
                            if replay is not None:
                                break
                        else:
                            self._end(element, tag)
                    else:
                        if current is events:
                            break
                        if error is not None:
                            raise error
                        current = events
                        self._subtree = subtree
                        continue
                    if replay and replay[-1][1] is None:
                        error = replay.pop()[0]
                    current = iter(replay)
                    self._subtree = None
                self._release_held()
                check_depth(events, os.fspath(self._source))
            except etree.XMLSyntaxError:
                if self._ordinal != 0:
                    raise
        if self._element_stack or self._open_blocks:
            raise RuntimeError(_UNBALANCED)
        if not self._head_emitted:
            self._spool.emit_head()
        return self._ordinal != 0

    def _load_subtree(self) -> None:
        extractor = self._extractor
        walker = extractor._loaded_walker()
        if walker is False or extractor._walks_replaced() or _indexer_steps_replaced():
            return
        subtree = _loaded_subtree_index()
        if subtree is not None:
            self._subtree = subtree
            self._walker = walker[1]

    def _start(self, element: Any, tag: str) -> list[Any] | None:
        """Takes an element's start; for a unit element the compiled walk declines, the
        events it pulled up to the element's end, to be walked here."""
        self._ordinal += 1
        self._event = 0
        ordinal = self._ordinal
        self._element_stack.append((element, ordinal))
        runs = self._runs
        if tag == "head":
            self._in_head = True
        elif tag == "body":
            if not self._head_emitted:
                self._spool.emit_head()
                self._head_emitted = True
            runs.body = element
            runs.places[element] = _run_place(ordinal, 0)
        open_blocks = self._open_blocks
        holder = runs.started(element, tag, open_blocks[-1][0] if open_blocks else None)
        if holder is not None:
            self._take_run(holder, element)
        if tag in _UNIT_TAGS and opens_unit(tag, open_blocks):
            open_blocks.append((element, ordinal))
            self._block_had_released_children[element] = False
            if tag in _CONTAINER_TAGS:
                runs.places[element] = _run_place(ordinal, 0)
            subtree = self._subtree
            if (
                subtree is not None
                and not self._in_head
                and not runs.chain
                and runs.body is not None
            ):
                # The element's events up to its end, with its units if the compiled walk
                # takes them: numbered by it where no other unit waits.
                mixed = runs.mixed
                spool = self._spool
                number = (
                    spool._unit_index
                    if _DIRECT_EMISSION
                    and len(open_blocks) == 1
                    and not spool._pending_rows
                    and not spool._pending_stored
                    else None
                )
                taken = subtree(
                    self._walker,
                    self._events,
                    element,
                    ordinal,
                    all(block[0] in mixed for block in open_blocks[:-1]),
                    _SUBTREE_EVENTS,
                    number,
                )
                if taken.__class__ is list:
                    return taken  # type: ignore[no-any-return]
                self._file_taken(element, tag, taken)
        return None

    def _file_taken(self, element: Any, tag: str, taken: tuple[Any, ...]) -> None:
        """Files the units of a unit element the compiled walk took, as the event walk
        would have filed them, then ends the element."""
        raise_if_cancelled(self._cancellation)
        if len(taken) == 6:
            # Numbered by the compiled walk, as filed here with nothing else waiting.
            starts, ends, count, mappings, codes, images = taken
            self._spool.file_numbered(mappings, codes, images, count)
            self._owner_rows = 0
            self._ordinal = starts
            self._event = ends
            self._end(element, tag, None)
            return
        starts, ends, flushed, rest, own = taken
        owner = self._open_blocks[0][1]
        spool = self._spool
        for batch in flushed:
            spool.emit_owned(batch, owner)
            self._owner_rows = 0
        if rest:
            spool.record_owned(rest, owner)
            self._owner_rows += len(rest)
        self._ordinal = starts
        self._event = ends
        self._end(element, tag, own)

    def _take_run(self, holder: Any, stop: Any) -> None:
        """Records the unit of the holder's run of text before ``stop`` (none: to its end)."""
        runs = self._runs
        spool = self._spool
        place = runs.places[holder]
        images: list[Any] = []
        unit = self._extractor._extract_run(holder, stop, images)
        tag = holder.tag.lower()
        if unit is not None:
            if unit[1].tags is not None:
                spool.record_block_codes(place, unit[1])
            if images and self._image_ordinals:
                self._record_images(place, images)
        if holder is runs.body:
            if unit is not None:
                spool.emit_direct(place, unit[0], _KIND_RUN, tag)
            spool.emit_owner(place, write=False)
            self._owner_rows = 0
            self._image_ordinals.clear()
        elif unit is not None:
            self._record_content(place, unit[0], _KIND_RUN, tag, bool(runs.chain))

    def _end(self, element: Any, tag: str, taken: Any = _NOT_TAKEN) -> None:
        """Takes an element's end; ``taken``: a unit element's own unit row (or None) from
        the compiled walk, which filed the units inside it."""
        stack = self._element_stack
        if not stack or stack[-1][0] is not element:
            raise RuntimeError(_UNBALANCED)
        ordinal = stack.pop()[1]
        self._event += 1
        runs = self._runs
        extractor = self._extractor
        spool = self._spool
        open_blocks = self._open_blocks
        innermost = open_blocks[-1][0] if open_blocks else None
        is_block = innermost is element
        if is_block and innermost is element:
            parent_block = open_blocks[-2] if len(open_blocks) > 1 else None
        else:
            parent_block = open_blocks[-1] if open_blocks else None
        # Inside an inline element of body's run, units wait for the run.
        chained = bool(runs.chain)
        in_run = parent_block is None and chained
        holder, run_after = runs.ended(
            element, tag, None if parent_block is None else parent_block[0]
        )
        if tag == "meta" and self._in_head:
            unit = extractor._extract_meta_element(element)
            if unit is not None and not self._head_emitted:
                spool.record_pending(
                    ordinal, unit[0], _KIND_META, tag, head_category=_HEAD_METADATA
                )
        elif is_block:
            released = self._block_had_released_children.pop(element, False)
            prefix: str | None = None
            kind: int | None = None
            if taken is not _NOT_TAKEN:
                # Its runs are among the units the compiled walk filed.
                if taken is not None:
                    _place, prefix, kind, _tag, codes, images = taken
                    if codes is not None:
                        spool.record_page_payload(ordinal, codes)
                    if images is not None:
                        spool.record_inline_images(ordinal, images)
            else:
                if element in runs.mixed:
                    # Its text was read in runs; the last one ends here.
                    runs.mixed.discard(element)
                    self._take_run(element, None)
                    unit = None
                else:
                    unit = extractor._extract_block(element)
                if unit is not None:
                    prefix = unit[0]
                    kind = self._block_kind(element, released)
                    if kind == _KIND_BLOCK_INLINE:
                        spool.record_block_codes(ordinal, unit[1])
                    if kind == _KIND_BLOCK_INLINE and self._image_ordinals:
                        self._record_inline_images(element, ordinal)
            runs.places.pop(element, None)
            outermost = parent_block is None and not self._in_head and not in_run
            if outermost and _DIRECT_EMISSION and self._owner_rows == 0:
                if prefix is not None:
                    spool.emit_direct(ordinal, prefix, kind, tag)  # type: ignore[arg-type]
            else:
                if prefix is not None:
                    self._record_content(ordinal, prefix, kind, tag, chained)  # type: ignore[arg-type]
                if outermost:
                    spool.emit_owner(ordinal, write=False)
                    self._owner_rows = 0
        elif tag == "img":
            unit = extractor._extract_image(element)
            if unit is not None:
                if holder is not None:
                    self._image_ordinals[element] = ordinal
                self._record_content(ordinal, unit[0], _KIND_IMAGE, tag, chained)
        if tag == "head":
            self._in_head = False
            if not self._head_emitted:
                spool.emit_head()
                self._head_emitted = True
        elif element is runs.body and element in runs.places:
            self._take_run(element, None)
            runs.places.pop(element, None)
        if run_after is not None:
            if (
                run_after is not runs.body
                and not self._in_head
                and runs.settled(open_blocks, element)
            ):
                spool.emit_owner(open_blocks[0][1], write=False)
                self._owner_rows = 0
            runs.places[run_after] = _run_place(self._ordinal, self._event)
        if parent_block is not None and (is_block or tag not in _INLINE_TAGS):
            block = parent_block[0]
            if element.getparent() is block:
                self._block_had_released_children[block] = True
        if (
            holder is not None
            and (is_block or tag not in _INLINE_TAGS)
            and element.getnext() is None
        ):
            self._held.append((element, tag, holder, is_block))
        else:
            extractor._release_element(element, tag, holder, is_block)
        if is_block and innermost is element:
            open_blocks.pop()
            if not open_blocks and not runs.chain:
                self._image_ordinals.clear()

    def _release_held(self) -> None:
        held = self._held
        for ended in held:
            self._extractor._release_element(*ended)
        held.clear()

    def _record_inline_images(self, block: Any, ordinal: int) -> None:
        """Hands the spool the images of the block's image codes, in code order."""
        images: list[Any] = []
        self._extractor._code_images(block, images)
        if images:
            self._record_images(ordinal, images)

    def _record_images(self, ordinal: int, images: list[Any]) -> None:
        found = self._image_ordinals
        ordinals = [found.pop(image, None) for image in images]
        if any(image is not None for image in ordinals):
            self._spool.record_inline_images(ordinal, ordinals)

    def _block_kind(self, element: Any, had_released_children: bool) -> int:
        if len(element) == 0 and not had_released_children:
            return _KIND_BLOCK_TEXT
        if self._extractor._has_inline_children(element):
            return _KIND_BLOCK_INLINE
        return _KIND_BLOCK_DIRECT

    def _record_content(
        self, ordinal: int, prefix: str, kind: int, tag: str, in_run: bool = False
    ) -> None:
        if self._in_head:
            if not self._head_emitted:
                self._spool.record_pending(ordinal, prefix, kind, tag, head_category=_HEAD_CONTENT)
        elif in_run:
            # Inside body's current run: it leaves with the run.
            runs = self._runs
            self._spool.record_pending(ordinal, prefix, kind, tag, owner=runs.places[runs.body])
        elif self._open_blocks:
            self._spool.record_pending(ordinal, prefix, kind, tag, owner=self._open_blocks[0][1])
            self._owner_rows += 1
        else:
            self._spool.emit_direct(ordinal, prefix, kind, tag)
