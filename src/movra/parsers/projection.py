"""The one projection step between a reader's raw items and its callers.

Each unit gets its placeholders projected by the native engine and, on
request, its inline tags rendered from the reader's dialect into the caller's.
"""

from __future__ import annotations

import copy
import os
from collections.abc import Iterable, Iterator
from typing import Any

import movra._records as _records
from movra import placeholders
from movra._unit_errors import unit_read_error
from movra.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.parsers.text_markup import with_markup_codes
from movra.placeholders import PlaceholderSyntax, _syntax_values
from movra.types.content import (
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    render_segment,
    segment_from_legacy,
)

__all__ = [
    "INPUT_BYTES_PER_PLACEHOLDER",
    "UNBOUNDED_PLACEHOLDERS",
    "document_placeholder_limit",
    "ExtractItem",
    "ItemProjection",
    "NativeProjection",
    "PlaceholderBudget",
    "native_projection",
    "project_data",
    "project_items",
    "project_one",
]

ExtractItem = tuple[str, Any]
"""One extracted unit: (unit id, ``Data``)."""

_END: Any = object()  # the source is exhausted
_NEW_BUDGET: Any = object()  # the projection counts its own placeholders

NativeProjection = tuple[bool, bool, tuple[str, ...] | None]
"""What a native reader projects itself: runtime and inline placeholders, the syntaxes."""

INPUT_BYTES_PER_PLACEHOLDER = 2
"""A whole read projects at most one placeholder or inline code per this many bytes of
its input, beyond which the unit that passes it is refused. No syntax writes one in fewer
bytes: only input that makes many units of one text (a plural's msgid_plural, the source
of every form) reaches it. Each costs about 250 bytes of memory as Python objects (some
600 once its attributes are read), so a whole read's memory stays a bounded multiple of
its input's size. A stream holds one unit at a time and counts none. Read when a read
starts."""

UNBOUNDED_PLACEHOLDERS = (1 << 63) - 1
"""The count a read without a bound (a stream, an input of unknown size) stops at."""


def document_placeholder_limit(source_path: os.PathLike[str] | str | None) -> int:
    """The placeholders and inline codes a whole read of ``source_path`` may project:
    one per `INPUT_BYTES_PER_PLACEHOLDER` bytes of it, at least one unit's worth at the
    engine's limit; unbounded when its size is unknown."""
    if source_path is None:
        return UNBOUNDED_PLACEHOLDERS
    try:
        size = os.stat(source_path).st_size
    except (OSError, TypeError, ValueError):
        return UNBOUNDED_PLACEHOLDERS
    return max(_UNIT_PLACEHOLDERS, size // INPUT_BYTES_PER_PLACEHOLDER)


# One unit at the placeholder engine's limit, source and target.
_UNIT_PLACEHOLDERS = 2 * 4096

_DOCUMENT_LIMIT = "document placeholder limit {limit} exceeded"

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "extracted item must be a (str, Data) pair, got {got}"
_FLAGS_TYPE = "unit extension 'flags' must be str or None, got {got}"
_TARGET_TYPE = "Data.targets values must be TargetData, got {got}"

# A unit without tags whose texts cannot hold a placeholder comes out of the
# engine as it went in: this stands in for the engine with a shallow new unit.
# Called with inline_placeholders too, it also projects a unit with tags whose
# texts cannot hold a placeholder as the engine does. It answers None for
# every other item.
_unchanged_by_projection = _records.PlainProjection(
    Data,
    TargetData,
    Meta,
    Plural,
    Comment,
    Origin,
    AdjacentContext,
    Tags,
    TieData,
    TieType,
    CodePart,
    TextPart,
    TargetTags,
)

_untagged = _unchanged_by_projection.untagged
# A (str, Data) pair whose unit `_untagged` tells has no tags.
_untagged_pair = _unchanged_by_projection.untagged_pair
# The export side's preparation of a unit with tags (see export_projection).
_resolved = _unchanged_by_projection.resolved
# The resolved target alone of a unit whose target has no codes of its own.
_resolved_runs = _unchanged_by_projection.resolved_runs
_coded = _unchanged_by_projection.coded


def _type_name(value: object) -> str:
    return type(value).__name__


def _check_exact(name: str, value: object, cls: type) -> None:
    if value.__class__ is not cls:
        raise TypeError(_ARG_TYPE.format(name=name, expected=cls.__name__, got=_type_name(value)))


def check_reader_options(
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
) -> None:
    """The projection keywords a reader takes, each exactly of its type."""
    _check_exact("include_tags", include_tags, bool)
    _check_exact("tag_syntax", tag_syntax, TagSyntax)
    _check_exact("unsupported_tags", unsupported_tags, UnsupportedTagPolicy)
    _check_exact("runtime_placeholders", runtime_placeholders, bool)
    _check_exact("inline_placeholders", inline_placeholders, bool)


def reader_options(
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None,
) -> dict[str, Any]:
    """A reader's projection keywords, checked, as the keywords of `native_projection`,
    `project_items` and `ItemProjection` for a reader of HTML-syntax codes."""
    check_reader_options(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    return {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "native_syntax": TagSyntax.HTML,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }


def _check_syntaxes(
    value: Iterable[PlaceholderSyntax | str] | None,
) -> tuple[str, ...] | None:
    # Taken once here, so that a one-shot iterable serves every unit alike.
    if value is not None and not isinstance(value, Iterable):
        raise TypeError(
            _ARG_TYPE.format(
                name="placeholder_syntaxes",
                expected="an iterable of placeholder syntaxes or None",
                got=_type_name(value),
            )
        )
    return _syntax_values(value, "placeholder_syntaxes")


def _check_rendering(tag_syntax: object, native_syntax: object, unsupported_tags: object) -> None:
    _check_exact("tag_syntax", tag_syntax, TagSyntax)
    _check_exact("native_syntax", native_syntax, TagSyntax)
    _check_exact("unsupported_tags", unsupported_tags, UnsupportedTagPolicy)


def native_projection(
    *,
    include_tags: object,
    tag_syntax: object,
    native_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None,
    before_tags: bool = False,
) -> tuple[NativeProjection | None, tuple[str, ...] | None]:
    """The placeholder projection a native reader can do itself, checked as `project_items`
    checks it, and the syntaxes taken from ``placeholder_syntaxes``.

    The projection is (runtime, inline, syntaxes), or None when nothing is projected or
    tags are rendered (the projection step then does it all). With ``before_tags`` the
    reader projects also when tags are rendered: pass ``include_tags`` on to the
    projection step with the placeholder options off, and it renders them after. The
    syntaxes are taken here: pass the returned tuple on, never the iterable again.
    """
    _check_exact("include_tags", include_tags, bool)
    _check_rendering(tag_syntax, native_syntax, unsupported_tags)
    _check_exact("runtime_placeholders", runtime_placeholders, bool)
    _check_exact("inline_placeholders", inline_placeholders, bool)
    syntaxes = _check_syntaxes(placeholder_syntaxes)
    if (include_tags and not before_tags) or not (runtime_placeholders or inline_placeholders):
        return None, syntaxes
    return (runtime_placeholders, inline_placeholders, syntaxes), syntaxes  # type: ignore[return-value]


def project_one(
    item: ExtractItem,
    native_syntax: TagSyntax,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: tuple[str, ...] | None,
    *,
    source_path: os.PathLike[str] | str | None = None,
) -> ExtractItem:
    """One item through the projection step, tags left as they are."""
    projected: ExtractItem = next(
        _projected(
            (item,),
            include_tags=False,
            tag_syntax=TagSyntax.NATIVE,
            native_syntax=native_syntax,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
            source_path=source_path,
        )
    )
    return projected


def project_items(
    items: Iterable[ExtractItem],
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    source_path: os.PathLike[str] | str | None = None,
    markup_in_text: bool = False,
    counted: int = 0,
) -> Iterator[ExtractItem]:
    """A lazy iterator of the projected items; it closes ``items`` when it ends.

    A tag that ``tag_syntax`` cannot hold fails naming the unit, and ``source_path``
    (the file read) when given; so does, with ``source_path``, a unit the placeholder
    engine cannot project. With ``markup_in_text`` (a text file's reader) and
    ``include_tags``, the markup in a unit's texts is read as its codes first.
    ``counted``: the placeholders and codes of the read projected before ``items``.
    """
    options = _checked_options(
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
    return _projected(items, counted=counted, **options)


def _checked_options(
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None,
    source_path: os.PathLike[str] | str | None,
    markup_in_text: bool,
) -> dict[str, Any]:
    """The projection step's options, checked, its syntaxes read once."""
    _check_exact("include_tags", include_tags, bool)
    _check_rendering(tag_syntax, native_syntax, unsupported_tags)
    _check_exact("runtime_placeholders", runtime_placeholders, bool)
    _check_exact("inline_placeholders", inline_placeholders, bool)
    return {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "native_syntax": native_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": _check_syntaxes(placeholder_syntaxes),
        "source_path": source_path,
        "markup_in_text": markup_in_text,
    }


def _projected(
    items: Iterable[ExtractItem],
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: tuple[str, ...] | None,
    source_path: os.PathLike[str] | str | None = None,
    markup_in_text: bool = False,
    counted: int = 0,
    budget: Any = _NEW_BUDGET,
) -> Iterator[ExtractItem]:
    # A generator: unstarted, closing it runs nothing; at a pause, closing
    # runs the finally clause below.
    source = iter(items)
    try:
        forward = not (include_tags or runtime_placeholders or inline_placeholders)
        # Runtime projection on: an item the engine would leave unchanged needs
        # neither the engine nor tag rendering (it has no tags).
        plain = _unchanged_by_projection if runtime_placeholders else None
        # Codes read from markup are recorded in the dialect asked for, so that they
        # show as the file holds them.
        markup = (
            (native_syntax if tag_syntax is TagSyntax.NATIVE else tag_syntax)
            if (markup_in_text and include_tags)
            else None
        )
        pause_collector, resume_collector = _records.pause_collector, _records.resume_collector
        if budget is _NEW_BUDGET:
            budget = (
                PlaceholderBudget(source_path)
                if (runtime_placeholders or inline_placeholders)
                else None
            )
            if budget is not None:
                budget.counted = counted
        while True:
            # The reader builds each unit and the projection its new one with
            # the cyclic collector paused: nothing they make is garbage yet, and
            # collections over the growing document the caller keeps are left
            # to the caller's own code, which runs with the collector as found
            # (unless another projection is at work in another thread).
            pause_collector()
            try:
                item = next(source, _END)
                marked = item if markup is None else _with_markup_codes(item, markup)
                if marked is not item or not (forward or item is _END):
                    # A unit with codes from its markup always goes through the engine.
                    projected = (
                        plain(item, inline_placeholders)
                        if plain is not None and marked is item
                        else None
                    )
                    if projected is not None:
                        if include_tags and projected[1].tags is not None:
                            projected = _rendered(
                                projected,
                                tag_syntax=tag_syntax,
                                native_syntax=native_syntax,
                                unsupported_tags=unsupported_tags,
                                source_path=source_path,
                            )
                    else:
                        try:
                            projected = _project_item(
                                marked,
                                include_tags=include_tags,
                                tag_syntax=tag_syntax,
                                native_syntax=(
                                    native_syntax if marked is item or markup is None else markup
                                ),
                                unsupported_tags=unsupported_tags,
                                runtime_placeholders=runtime_placeholders,
                                inline_placeholders=inline_placeholders,
                                placeholder_syntaxes=placeholder_syntaxes,
                                source_path=source_path,
                            )
                        except ValueError as error:
                            if source_path is None or type(error) is not ValueError:
                                raise
                            raise unit_read_error(item[0], str(error), source_path) from None
                    item = projected
            finally:
                resume_collector()
            if item is _END:
                return
            if budget is not None:
                budget.add(item)
            yield item
    finally:
        close = getattr(source, "close", None)
        if close is not None:
            close()


class ItemProjection:
    """The projection step of `project_items`, its options checked the same way, for
    a reader that hands it one item at a time: `start` begins each read, whose items
    share one placeholder count.

    With runtime projection on, ``plain`` tells a unit that the engine would give back
    as it is (the projection step stands a shallow copy in for it).
    """

    __slots__ = ("_options", "_counts", "budget", "include_tags", "plain")

    def __init__(
        self,
        *,
        include_tags: bool,
        tag_syntax: TagSyntax,
        native_syntax: TagSyntax,
        unsupported_tags: UnsupportedTagPolicy,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
        source_path: os.PathLike[str] | str | None = None,
        markup_in_text: bool = False,
    ) -> None:
        self._options = _checked_options(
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
        self._counts = runtime_placeholders or inline_placeholders
        self.budget: PlaceholderBudget | None = None
        self.include_tags = include_tags
        self.plain = _unchanged_by_projection.unchanged if runtime_placeholders else None

    def start(self) -> None:
        """Begins a read: its placeholders are counted from none."""
        source_path = self._options["source_path"]
        self.budget = PlaceholderBudget(source_path) if self._counts else None

    def __call__(self, item: ExtractItem) -> ExtractItem:
        """The projected item, counted in the read's placeholders."""
        projected: ExtractItem = next(_projected((item,), budget=self.budget, **self._options))
        return projected


class PlaceholderBudget:
    """The placeholders and inline codes of the projected units of one read, counted
    against `document_placeholder_limit` of its file as the read started; a stream's
    (``streamed``) against none."""

    __slots__ = ("counted", "limit", "source_path")

    def __init__(
        self, source_path: os.PathLike[str] | str | None = None, *, streamed: bool = False
    ) -> None:
        self.limit: int = (
            UNBOUNDED_PLACEHOLDERS if streamed else document_placeholder_limit(source_path)
        )
        self.counted = 0
        self.source_path = source_path

    def add(self, item: ExtractItem) -> None:
        """Count a projected unit; past the limit, refuse it naming the file and the limit."""
        data = item[1]
        # A unit without tags is told so without making its default fields.
        if not _untagged(data):
            tags = data.tags
            if tags is not None:
                self.counted += len(tags.source_tag_map) + len(tags.target_tag_map)
            for target in data.targets.values():
                if target.tags is not None:
                    self.counted += len(target.tags.tag_map)
        if self.counted > self.limit:
            cause = _DOCUMENT_LIMIT.format(limit=self.limit)
            if self.source_path is None:
                raise ValueError(f"{cause} at the translation unit {item[0]!r}")
            raise unit_read_error(item[0], cause, self.source_path)


def _with_markup_codes(item: Any, syntax: TagSyntax) -> Any:
    if isinstance(item, tuple) and len(item) == 2 and item[1].__class__ is Data:
        data = with_markup_codes(item[1], syntax)
        if data is not item[1]:
            return (item[0], data)
    return item  # a wrong item is the projection's to refuse


def _project_item(
    item: Any,
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: tuple[str, ...] | None,
    source_path: os.PathLike[str] | str | None = None,
) -> ExtractItem:
    if not (
        isinstance(item, tuple)
        and len(item) == 2
        and isinstance(item[0], str)
        and item[1].__class__ is Data
    ):
        raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))
    unit_id, data = item
    projected = _project_placeholders(
        data,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    if projected is not data:
        # The engine hands both back equal; the reader's own objects go back
        # on the unit, since a reader may still complete them in place (a
        # later gettext plural form fills in the first form's plural text).
        projected.plural = data.plural
        projected.extensions = data.extensions
    if include_tags and (projected.tags is not None or _has_target_tags(projected)):
        return _rendered(
            (unit_id, projected),
            tag_syntax=tag_syntax,
            native_syntax=native_syntax,
            unsupported_tags=unsupported_tags,
            source_path=source_path,
        )
    return (unit_id, projected)


def _rendered(
    item: ExtractItem,
    *,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    source_path: os.PathLike[str] | str | None,
) -> ExtractItem:
    unit_id, projected = item
    try:
        projected = _project_data_in_place(
            projected,
            tag_syntax=tag_syntax,
            native_syntax=native_syntax,
            unsupported_tags=unsupported_tags,
        )
    except TagIntegrityError as error:
        where = f"unit {unit_id!r}"
        if source_path is not None:
            where = f"{os.fspath(source_path)}: {where}"
        raise TagIntegrityError(f"{where}: {error}") from error
    return (unit_id, projected)


def project_data(
    data: Any,
    *,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
) -> Any:
    """One unit projected with tag rendering; ``data`` itself is left unchanged."""
    _check_exact("data", data, Data)
    _check_rendering(tag_syntax, native_syntax, unsupported_tags)
    _check_exact("runtime_placeholders", runtime_placeholders, bool)
    _check_exact("inline_placeholders", inline_placeholders, bool)
    syntaxes = _check_syntaxes(placeholder_syntaxes)
    projected = _project_placeholders(
        data,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=syntaxes,
    )
    if projected is data:
        projected = copy.deepcopy(data)
    return _project_data_in_place(
        projected,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
    )


def _project_placeholders(
    data: Any,
    *,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None,
) -> Any:
    if not (runtime_placeholders or inline_placeholders):
        return data
    flags = data.extensions.get("flags")
    if flags is not None and not isinstance(flags, str):
        raise TypeError(_FLAGS_TYPE.format(got=_type_name(flags)))
    if placeholder_syntaxes is not None and type(placeholder_syntaxes) is not tuple:
        placeholder_syntaxes = _check_syntaxes(placeholder_syntaxes)
    # The unit and the options as the callers here have checked them.
    return placeholders._project_checked_data(
        data,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
        (flags,) if flags else None,
    )


def _check_target(target: object) -> None:
    if target.__class__ is not TargetData:
        raise TypeError(_TARGET_TYPE.format(got=_type_name(target)))


def _has_target_tags(data: Any) -> bool:
    targets: dict[str, Any] = data.targets
    for target in targets.values():
        _check_target(target)
        if target.tags is not None:
            return True
    return False


def _project_data_in_place(
    projected: Any,
    *,
    tag_syntax: TagSyntax,
    native_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
) -> Any:
    def render(text: str, parts: list[Any], tag_map: dict[str, Any]) -> str:
        segment = segment_from_legacy(text, parts, tag_map, syntax=native_syntax)
        return render_segment(
            segment, tag_syntax, native_syntax=native_syntax, unsupported_tags=unsupported_tags
        )

    tags = projected.tags
    if tags is not None:
        projected.source = render(projected.source, tags.source_parts, tags.source_tag_map)
        if projected.target is not None:
            projected.target = render(projected.target, tags.target_parts, tags.target_tag_map)
    targets: dict[str, Any] = projected.targets
    for target in targets.values():
        _check_target(target)
        if target.text is not None and target.tags is not None:
            target.text = render(target.text, target.tags.parts, target.tags.tag_map)
    return projected
