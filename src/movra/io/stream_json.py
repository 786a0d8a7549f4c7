"""JSON Lines output: one compact JSON record per translation unit.

`write_movra_json_stream` reads any input the library detects, encodes each unit as it
arrives and writes the lines in batches of 256, each batch with one ``writelines`` call
on a worker thread, through the atomic output: the target is replaced only by a
completed run. Readers, the format detection and the import pipeline are bound at the
first run, so importing this module loads none of them.
"""

from __future__ import annotations

import json
import os
import threading
from collections.abc import AsyncIterator, Iterable, Mapping
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any, Protocol

from movra._arguments import (
    check_bool,
    check_instance,
    check_optional_str,
    kind_error,
    type_name,
)
from movra.compat import StrEnum, deferred_imports, is_record, record_to_dict
from movra.data.structure import Data
from movra.io.atomic import atomic_output_path, run_cancellable_export
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.format_detection import MovraInputFormat
    from movra.parsers.tmx.models import TmxParseMode

__all__ = ["DEFAULT_JSON_CONTEXT", "MovraJsonContext", "write_movra_json_stream"]

_WRITE_BATCH_SIZE = 256

_CONTEXT_ITEM = "union[movra.io.stream_json.MovraJsonContext, str]"
_ITEM_ERROR = "unit stream item must be a (str, Data) pair; got {got}"

_RECORD_START = '{"id":'
_SOURCE_KEY = ',"source":'
_TARGET_KEY = ',"target":'
_RECORD_END = "}\n"

# Compact, non-ASCII as itself, NaN and infinities as bare tokens, anything else by str().
_encode = json.JSONEncoder(
    ensure_ascii=False, separators=(",", ":"), allow_nan=True, default=str
).encode


class MovraJsonContext(StrEnum):
    """The unit fields a JSON Lines record can carry, besides its id."""

    SOURCE = "source"
    """The "source" text."""
    TARGET = "target"
    """The "target" text."""
    PLURAL = "plural"
    """The unit's "plural" form."""
    TAGS = "tags"
    """The unit's inline "tags"."""
    META = "meta"
    """The unit's "meta" data."""
    STATUS = "status"
    """The unit's "status"."""
    COMMENTS = "comments"
    """The unit's notes, "comments"."""
    PREVIOUS_CONTEXT = "previous_context"
    """The unit before, "previous_context"."""
    NEXT_CONTEXT = "next_context"
    """The unit after, "next_context"."""
    EXTENSIONS = "extensions"
    """The unit's "extensions"."""


DEFAULT_JSON_CONTEXT: tuple[MovraJsonContext, ...] = (
    MovraJsonContext.SOURCE,
    MovraJsonContext.TARGET,
)

# Selections that need whole units from the TMX reader, or its statuses.
_FULL_FIELDS = frozenset(
    {
        MovraJsonContext.PLURAL,
        MovraJsonContext.TAGS,
        MovraJsonContext.META,
        MovraJsonContext.COMMENTS,
        MovraJsonContext.PREVIOUS_CONTEXT,
        MovraJsonContext.NEXT_CONTEXT,
        MovraJsonContext.EXTENSIONS,
    }
)

_ATTRIBUTES = {
    MovraJsonContext.PLURAL: "plural",
    MovraJsonContext.TAGS: "tags",
    MovraJsonContext.META: "meta",
    MovraJsonContext.COMMENTS: "comments",
    MovraJsonContext.PREVIOUS_CONTEXT: "previous_context",
    MovraJsonContext.NEXT_CONTEXT: "next_context",
    MovraJsonContext.EXTENSIONS: "extensions",
}


class _AsyncClosable(Protocol):
    async def aclose(self) -> None: ...


# ---------------------------------------------------------------------------
# Records


def _normalize_context_item(item: MovraJsonContext | str) -> MovraJsonContext:
    """The member ``item`` names: a member as is, a text by its exact value."""
    if isinstance(item, MovraJsonContext):
        return item
    if isinstance(item, str):
        return MovraJsonContext(item)
    raise kind_error(_CONTEXT_ITEM, item)


def _normalize_context(
    context: Iterable[MovraJsonContext | str] | None,
) -> tuple[MovraJsonContext, ...]:
    """The selection: the members in the caller's order, repeats kept; none is the default."""
    if context is None:
        return (MovraJsonContext.SOURCE, MovraJsonContext.TARGET)
    return tuple(_normalize_context_item(item) for item in context)


def _to_jsonable(value: Any) -> Any:
    """``value`` in a form the encoder writes: records as mappings of their fields."""
    if is_record(value):
        return record_to_dict(value)
    if isinstance(value, list):
        return [_to_jsonable(item) for item in value]
    if isinstance(value, Mapping):
        return {str(key): _to_jsonable(item) for key, item in value.items()}
    return value


def _target_text(data: Data) -> str | None:
    """The unit's single target; else the text of its only per-locale target.

    Streamed bilingual units hold their translation under its locale alone; with
    several locales there is no one target to write.
    """
    target = data.target
    if target is None and len(data.targets) == 1:
        for only in data.targets.values():
            return only.text
    return target


def _json_value(data: Data, key: MovraJsonContext) -> Any:
    """The record value of field ``key`` for the unit ``data``."""
    if key is MovraJsonContext.SOURCE:
        return data.source
    if key is MovraJsonContext.TARGET:
        return _target_text(data)
    if key is MovraJsonContext.STATUS:
        return data.status.value
    return _to_jsonable(getattr(data, _ATTRIBUTES[key]))


def _encode_record(unit_id: str, data: Data, selected: tuple[MovraJsonContext, ...]) -> str:
    """One line of the output: the record of ``data`` and its final line feed."""
    if selected == DEFAULT_JSON_CONTEXT:
        return (
            _RECORD_START
            + _encode(unit_id)
            + _SOURCE_KEY
            + _encode(data.source)
            + _TARGET_KEY
            + _encode(_target_text(data))
            + _RECORD_END
        )
    fields: dict[str, Any] = {"id": unit_id}
    for key in selected:
        fields[key.value] = _json_value(data, key)
    return _encode(fields) + "\n"


# ---------------------------------------------------------------------------
# Driver


def _split_suffix(name: str) -> tuple[str, str]:
    """``name`` as (stem, suffix); a dot that starts or ends the name begins no suffix."""
    dot = name.rfind(".")
    if dot <= 0 or dot == len(name) - 1:
        return name, ""
    return name[:dot], name[dot:]


def _resolve_output_path(input_path: Path, output: Path) -> Path:
    """``output`` itself when its name has a suffix, else ``output``/<input stem>.jsonl."""
    if _split_suffix(output.name)[1]:
        return output
    stem = _split_suffix(input_path.name)[0]
    return output / (stem + ".jsonl")


def _tmx_mode(selected: tuple[MovraJsonContext, ...]) -> TmxParseMode:
    """The least the TMX reader must assemble for the selection."""
    from movra.parsers.tmx.models import TmxParseMode

    if any(key in _FULL_FIELDS for key in selected):
        return TmxParseMode.FULL
    if MovraJsonContext.STATUS in selected:
        return TmxParseMode.TEXT_WITH_STATUS
    return TmxParseMode.TEXT


def _stream_units(
    input_path: Path,
    input_format: MovraInputFormat,
    selected: tuple[MovraJsonContext, ...],
    source_language: str | None,
    target_language: str | None,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> AsyncIterator[Any]:
    """The asynchronous unit stream of the input: the TMX reader's, or the import pipeline's."""
    from movra.format_detection import MovraInputFormat

    projection = {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }
    if input_format is MovraInputFormat.TMX:
        from movra.parsers.tmx.extraction import TmxExtractor

        extractor = TmxExtractor(
            str(input_path), source_language, target_language, mode=_tmx_mode(selected)
        )
        return extractor.extract_async(**projection)
    from movra.importers import import_file_async

    return import_file_async(str(input_path), **projection)  # type: ignore[no-any-return]


def _write_batch(stream: IO[str], lines: list[str]) -> None:
    stream.writelines(lines)


async def _write_batch_quiescent(stream: IO[str], lines: list[str]) -> None:
    """Write one batch on a worker thread; a cancellation waits for the write to end."""

    def worker(_cancellation: threading.Event) -> None:
        _write_batch(stream, lines)

    await run_cancellable_export(worker)


class _CommitFlag:
    """The cancellation flag of the atomic output, handed over only for its commit."""

    __slots__ = ("flag",)

    def __init__(self) -> None:
        self.flag: threading.Event | None = None

    def is_set(self) -> bool:
        return self.flag is not None and self.flag.is_set()


async def _commit(output: Any, commit_flag: _CommitFlag) -> None:
    """Sync and publish the output on a worker thread, so the loop is not held by it.

    A cancellation during the commit sets the flag: the atomic output then drops the
    file instead of publishing it, unless the rename has already happened.
    """

    def worker(cancellation: threading.Event) -> None:
        commit_flag.flag = cancellation
        output.__exit__(None, None, None)

    await run_cancellable_export(worker)


def _check_options(
    source_language: object,
    target_language: object,
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
) -> None:
    check_optional_str(source_language)
    check_optional_str(target_language)
    check_bool(include_tags)
    check_instance(tag_syntax, TagSyntax)
    check_instance(unsupported_tags, UnsupportedTagPolicy)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)


async def write_movra_json_stream(
    filepath: str | os.PathLike[str],
    output: str | os.PathLike[str],
    context: Iterable[MovraJsonContext | str] | None = None,
    *,
    source_language: str | None = None,
    target_language: str | None = None,
    include_tags: bool = False,
    tag_syntax: TagSyntax = TagSyntax.NATIVE,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    runtime_placeholders: bool = True,
    inline_placeholders: bool = True,
    placeholder_syntaxes: Any = None,
) -> Path:
    """Write every unit of ``filepath`` as one JSON Lines record; return the path written.

    ``output`` with a suffix is the file itself; without one it is a directory that
    receives the input's stem followed by ".jsonl". ``source_language`` and
    ``target_language`` apply to TMX input only. Cancelling the awaiting task lets a
    batch being written finish, then removes the temporary file.
    """
    _check_options(
        source_language,
        target_language,
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
    )
    input_path = Path(filepath)
    target = _resolve_output_path(input_path, Path(output))
    selected = _normalize_context(context)

    import asyncio

    from movra.format_detection import detect_format

    input_format = await asyncio.to_thread(detect_format, input_path)

    commit_flag = _CommitFlag()
    atomic = atomic_output_path(
        target, "w", cancellation=commit_flag, encoding="utf-8", newline="\n"
    )
    stream = atomic.__enter__()
    try:
        units = _stream_units(
            input_path,
            input_format,
            selected,
            source_language,
            target_language,
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
        try:
            batch: list[str] = []
            async for item in units:
                if not (isinstance(item, tuple) and len(item) == 2):
                    raise TypeError(_ITEM_ERROR.format(got=type_name(item)))
                unit_id, data = item
                if not isinstance(unit_id, str) or data.__class__ is not Data:
                    raise TypeError(
                        _ITEM_ERROR.format(got=f"({type_name(unit_id)}, {type_name(data)})")
                    )
                batch.append(_encode_record(unit_id, data, selected))
                if len(batch) >= _WRITE_BATCH_SIZE:
                    await _write_batch_quiescent(stream, batch)
                    batch = []
            if batch:
                await _write_batch_quiescent(stream, batch)
        finally:
            if hasattr(units, "aclose"):
                closable: _AsyncClosable = units  # type: ignore[assignment]
                await closable.aclose()
    except BaseException as error:
        atomic.__exit__(type(error), error, error.__traceback__)
        raise
    await _commit(atomic, commit_flag)
    return target


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "asyncio": ("asyncio", None),
    },
)
