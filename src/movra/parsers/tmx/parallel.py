"""TMX units projected on a thread pool, batch by batch, in file order.

Reading, batching and delivery stay on the consumer's thread; pool threads
only run the projection step over batches handed to them.
"""

from __future__ import annotations

import os
import sys
from collections import deque
from collections.abc import Callable, Iterable, Iterator
from itertools import chain
from typing import TYPE_CHECKING, Any, Protocol

from movra.compat import deferred_imports, record
from movra.data.structure import TextPart
from movra.parsers.projection import PlaceholderBudget, _check_syntaxes, project_items
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from concurrent.futures import Future, ThreadPoolExecutor

    from movra.placeholders import PlaceholderSyntax

__all__ = ["ParallelExtractItem", "TmxParallelOptions", "extract_tmx_parallel"]

ParallelExtractItem = tuple[str, Any]
"""One extracted unit: (unit id, ``Data``)."""

_MAX_WORKERS = 64
_THREAD_NAME_PREFIX = "movra-tmx-project"
_AUTO_SAMPLE_UNITS = 16
_AUTO_MIN_WORK_PER_UNIT = 1024
_TAG_WORK_WEIGHT = 32
_AUTO_MAX_WORKERS = 4

_WORKERS_NEGATIVE = "workers must be zero (automatic) or positive"
_WORKERS_TOO_MANY = "workers must not exceed {limit}"
_BATCH_UNITS_TOO_SMALL = "batch_units must be at least 1"
_BATCH_BYTES_TOO_SMALL = "batch_bytes must be at least 1024"
_PENDING_TOO_SMALL = "max_pending_batches must be at least 1"
_ARG_TYPE = "{name} must be {expected}, got {got}"
_MAPPING_TYPE = "extension and attribute mappings must map str to str, got {got}"


class _ClosableIterator(Protocol):
    def close(self) -> None: ...


@record(frozen=True)
class TmxParallelOptions:
    """Pool and batch settings of the parallel TMX projection (``workers`` 0: automatic)."""

    workers: int = 0
    """Worker threads projecting the units, at most 64; 0 takes the processor count
    clamped to 1 to 4, and reads a sample first to see whether threads pay."""
    batch_units: int = 5000
    """The most units in one batch handed to a worker; at least 1."""
    batch_bytes: int = 16777216
    """The most bytes of text in one batch; at least 1024."""
    max_pending_batches: int = 2
    """The most batches in flight at once; at least 1 (1 projects on the
    reading thread)."""

    def resolved_workers(self) -> int:
        """The pool size to use: ``workers``, or the processor count clamped to 1 to 4.

        Returns
        -------
        int
            The number of worker threads, at least 1.
        """
        if self.workers > 0:
            return self.workers
        count = os.cpu_count() or 1
        return max(1, min(count, _AUTO_MAX_WORKERS))

    def validate(self) -> None:
        """Check the settings; the parallel read calls it before it starts.

        Raises
        ------
        ValueError
            On the first setting out of range: ``workers`` negative or above 64,
            ``batch_units`` below 1, ``batch_bytes`` below 1024, or
            ``max_pending_batches`` below 1.
        """
        if self.workers < 0:
            raise ValueError(_WORKERS_NEGATIVE)
        if self.workers > _MAX_WORKERS:
            raise ValueError(_WORKERS_TOO_MANY.format(limit=_MAX_WORKERS))
        if self.batch_units < 1:
            raise ValueError(_BATCH_UNITS_TOO_SMALL)
        if self.batch_bytes < 1024:
            raise ValueError(_BATCH_BYTES_TOO_SMALL)
        if self.max_pending_batches < 1:
            raise ValueError(_PENDING_TOO_SMALL)


@record(frozen=True)
class _ProjectionOptions:
    include_tags: bool
    tag_syntax: TagSyntax
    unsupported_tags: UnsupportedTagPolicy
    runtime_placeholders: bool
    inline_placeholders: bool
    placeholder_syntaxes: tuple[str, ...] | None
    # The file read, named by the error of a unit the projection refuses.
    source_path: str | None = None


def _check_kind(name: str, value: object, expected: type | tuple[type, ...], label: str) -> None:
    if not isinstance(value, expected) or (expected is bool and value.__class__ is not bool):
        raise TypeError(_ARG_TYPE.format(name=name, expected=label, got=type(value).__name__))


def extract_tmx_parallel(
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    selected_target: bool = True,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
) -> Iterator[ParallelExtractItem]:
    """The projected units of a TMX file, as ``TmxExtractor.extract`` yields them.

    Nothing is checked, opened or started before the first pull; a consumer
    that stops early closes the sequence, which releases the reader and the pool.
    """
    return _extract_tmx_parallel_reporting(
        None,
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        options,
        selected_target,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


def _extract_tmx_parallel_reporting(
    report_extractor: Callable[[TmxExtractor], object] | None,
    filepath: str,
    source_language: str | None = None,
    target_language: str | None = None,
    domain: str | None = None,
    mode: TmxParseMode = TmxParseMode.FULL,
    options: TmxParallelOptions | None = None,
    selected_target: bool = True,
    *,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
) -> Iterator[ParallelExtractItem]:
    """`extract_tmx_parallel`, handing the run's own extractor to ``report_extractor``.

    The extractor is handed over when the run builds it, at the first pull; once the
    units are drained it holds the file's final locales and languages.
    """
    _check_kind("filepath", filepath, str, "str")
    for name, value in (
        ("source_language", source_language),
        ("target_language", target_language),
        ("domain", domain),
    ):
        _check_kind(name, value, (str, type(None)), "str or None")
    _check_kind("mode", mode, TmxParseMode, "TmxParseMode")
    _check_kind("options", options, (TmxParallelOptions, type(None)), "TmxParallelOptions or None")
    _check_kind("selected_target", selected_target, bool, "bool")
    _check_kind("include_tags", include_tags, bool, "bool")
    _check_kind("tag_syntax", tag_syntax, TagSyntax, "TagSyntax")
    _check_kind("unsupported_tags", unsupported_tags, UnsupportedTagPolicy, "UnsupportedTagPolicy")
    _check_kind("runtime_placeholders", runtime_placeholders, bool, "bool")
    _check_kind("inline_placeholders", inline_placeholders, bool, "bool")
    return _run(
        report_extractor,
        filepath,
        source_language,
        target_language,
        domain,
        mode,
        options,
        selected_target,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def _run(
    report_extractor: Callable[[TmxExtractor], object] | None,
    filepath: str,
    source_language: str | None,
    target_language: str | None,
    domain: str | None,
    mode: TmxParseMode,
    options: TmxParallelOptions | None,
    selected_target: bool,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None,
) -> Iterator[ParallelExtractItem]:
    parallel_options = options if options is not None else TmxParallelOptions()
    parallel_options.validate()
    projection_options = _ProjectionOptions(
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=_check_syntaxes(placeholder_syntaxes),
        source_path=filepath,
    )
    extractor = TmxExtractor(
        filepath,
        source_language,
        target_language if selected_target else None,
        domain,
        not (source_language and target_language),
        mode,
    )
    if report_extractor is not None:
        report_extractor(extractor)
    raw_items = extractor._extract()
    pending: deque[Future[list[ParallelExtractItem]]] = deque()
    executor: ThreadPoolExecutor | None = None
    try:
        workers = parallel_options.resolved_workers()
        max_pending = parallel_options.max_pending_batches
        if workers == 1 or max_pending == 1:
            yield from _project_stream(raw_items, projection_options)
            return
        sampled = _sample_items(raw_items, parallel_options)
        ordered_items = chain(sampled, raw_items)
        if parallel_options.workers == 0 and not _sample_warrants_parallelism(
            sampled, projection_options
        ):
            yield from _project_stream(ordered_items, projection_options)
            return
        from concurrent.futures import ThreadPoolExecutor

        executor = ThreadPoolExecutor(workers, thread_name_prefix=_THREAD_NAME_PREFIX)
        # Each batch is projected apart: the document's count is kept here.
        budget = (
            PlaceholderBudget(filepath) if (runtime_placeholders or inline_placeholders) else None
        )
        for batch in _iter_batches(ordered_items, parallel_options):
            pending.append(executor.submit(_project_batch, batch, projection_options))
            del batch
            if len(pending) >= max_pending:
                yield from _counted(pending.popleft().result(), budget)
        while pending:
            yield from _counted(pending.popleft().result(), budget)
    finally:
        _cleanup(raw_items, extractor, pending, executor)


def _cleanup(
    raw_items: Iterator[ParallelExtractItem],
    extractor: TmxExtractor,
    pending: deque[Future[list[ParallelExtractItem]]],
    executor: ThreadPoolExecutor | None,
) -> None:
    # Every step runs; the error of the last failing step is the one raised.
    error: BaseException | None = None
    try:
        _close_iterator(raw_items)
    except BaseException as exc:
        error = exc
    try:
        extractor.close()
    except BaseException as exc:
        error = exc
    try:
        for future in pending:
            future.cancel()
    except BaseException as exc:
        error = exc
    if executor is not None:
        try:
            executor.shutdown(wait=True, cancel_futures=True)
        except BaseException as exc:
            error = exc
    if error is not None:
        raise error


def _project_stream(
    items: Iterable[ParallelExtractItem], options: _ProjectionOptions
) -> Iterator[ParallelExtractItem]:
    return project_items(
        items,
        include_tags=options.include_tags,
        tag_syntax=options.tag_syntax,
        native_syntax=TagSyntax.TMX_14,
        unsupported_tags=options.unsupported_tags,
        runtime_placeholders=options.runtime_placeholders,
        inline_placeholders=options.inline_placeholders,
        placeholder_syntaxes=options.placeholder_syntaxes,
        source_path=options.source_path,
    )


def _counted(
    items: list[ParallelExtractItem], budget: PlaceholderBudget | None
) -> Iterator[ParallelExtractItem]:
    for item in items:
        if budget is not None:
            budget.add(item)
        yield item


def _project_batch(
    batch: list[ParallelExtractItem], options: _ProjectionOptions
) -> list[ParallelExtractItem]:
    return list(_project_stream(batch, options))


def _sample_items(
    items: Iterator[ParallelExtractItem], options: TmxParallelOptions
) -> list[ParallelExtractItem]:
    limit = min(_AUTO_SAMPLE_UNITS, options.batch_units)
    sample: list[ParallelExtractItem] = []
    sampled_bytes = 0
    while len(sample) < limit and sampled_bytes < options.batch_bytes:
        item = next(items, None)
        if item is None:
            break
        sample.append(item)
        sampled_bytes += _estimated_item_bytes(item)
    return sample


def _sample_warrants_parallelism(
    sample: list[ParallelExtractItem], options: _ProjectionOptions
) -> bool:
    if not sample:
        return False
    work = sum(_projection_work(item, options) for item in sample)
    return work >= _AUTO_MIN_WORK_PER_UNIT * len(sample)


def _iter_batches(
    items: Iterable[ParallelExtractItem], options: TmxParallelOptions
) -> Iterator[list[ParallelExtractItem]]:
    batch_units = options.batch_units
    batch_bytes = options.batch_bytes
    batch: list[ParallelExtractItem] = []
    retained_bytes = 0
    for item in items:
        size = _estimated_item_bytes(item)
        if batch and retained_bytes + size > batch_bytes:
            yield batch
            batch = []
            retained_bytes = 0
        batch.append(item)
        retained_bytes += size
        if len(batch) >= batch_units or retained_bytes >= batch_bytes:
            yield batch
            batch = []
            retained_bytes = 0
    if batch:
        yield batch


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


# ---------------------------------------------------------------------------
# Size and work estimates

_sizeof = sys.getsizeof


def _string_bytes(*values: str | None) -> int:
    return sum(_sizeof(value) for value in values if value is not None)


def _mapping_string_bytes(values: dict[str, str]) -> int:
    total = 0
    for key, value in values.items():
        if not (isinstance(key, str) and isinstance(value, str)):
            bad = key if not isinstance(key, str) else value
            raise TypeError(_MAPPING_TYPE.format(got=type(bad).__name__))
        total += _sizeof(key) + _sizeof(value)
    return total


def _parts_bytes(parts: list[Any]) -> int:
    total = _sizeof(parts)
    for part in parts:
        text = part.value if part.__class__ is TextPart else part.ref
        total += _sizeof(part) + _sizeof(text)
    return total


def _tie_map_bytes(tag_map: dict[str, Any]) -> int:
    total = _sizeof(tag_map)
    for ref, tie in tag_map.items():
        total += (
            _sizeof(tie)
            + _string_bytes(
                ref,
                tie.id,
                tie.attribute_data,
                tie.pair_id,
                tie.original_name,
                tie.original_text,
            )
            + _sizeof(tie.attributes)
            + _mapping_string_bytes(tie.attributes)
        )
    return total


def _tags_bytes(tags: Any) -> int:
    return (
        _sizeof(tags)
        + _tie_map_bytes(tags.source_tag_map)
        + _tie_map_bytes(tags.target_tag_map)
        + _parts_bytes(tags.source_parts)
        + _parts_bytes(tags.target_parts)
    )


def _target_tags_bytes(tags: Any) -> int:
    return _sizeof(tags) + _tie_map_bytes(tags.tag_map) + _parts_bytes(tags.parts)


def _estimated_item_bytes(item: ParallelExtractItem) -> int:
    unit_id, data = item
    total = _sizeof(data) + _string_bytes(unit_id, data.source, data.target)
    extensions = data.extensions
    total += _sizeof(extensions) + _mapping_string_bytes(extensions)
    targets = data.targets
    total += _sizeof(targets)
    for locale, target in targets.items():
        total += _sizeof(target) + _string_bytes(locale, target.text)
        total += _sizeof(target.extensions) + _mapping_string_bytes(target.extensions)
        if target.tags is not None:
            total += _target_tags_bytes(target.tags)
    if data.tags is not None:
        total += _tags_bytes(data.tags)
    plural = data.plural
    if plural is not None:
        total += _sizeof(plural) + _string_bytes(plural.variant)
        total += _sizeof(plural.extensions) + _mapping_string_bytes(plural.extensions)
    comments = data.comments
    total += _sizeof(comments)
    for comment in comments:
        total += _sizeof(comment) + _string_bytes(
            comment.context, comment.timestamp, comment.context_key
        )
        total += _sizeof(comment.extensions) + _mapping_string_bytes(comment.extensions)
    for context in (data.previous_context, data.next_context):
        if context is not None:
            total += _sizeof(context) + _string_bytes(
                context.unit_id, context.source, context.target
            )
            total += _sizeof(context.extensions) + _mapping_string_bytes(context.extensions)
    return max(total, 1)


def _projection_work(item: ParallelExtractItem, options: _ProjectionOptions) -> int:
    _unit_id, data = item
    work = 0
    tag_work = options.inline_placeholders or options.include_tags
    if not (options.runtime_placeholders or tag_work):
        return 0
    work += len(data.source)
    if data.target is not None:
        work += len(data.target)
    for target in data.targets.values():
        if target.text is not None:
            work += len(target.text)
    if tag_work:
        tags = data.tags
        if tags is not None:
            work += _TAG_WORK_WEIGHT * (
                len(tags.source_tag_map)
                + len(tags.target_tag_map)
                + len(tags.source_parts)
                + len(tags.target_parts)
            )
        for target in data.targets.values():
            target_tags = target.tags
            if target_tags is not None:
                work += _TAG_WORK_WEIGHT * (len(target_tags.tag_map) + len(target_tags.parts))
    return work


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "Future": ("concurrent.futures", "Future"),
        "ThreadPoolExecutor": ("concurrent.futures", "ThreadPoolExecutor"),
    },
)
