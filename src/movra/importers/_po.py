"""PO imports, and the multi-target PO import."""

from __future__ import annotations

import os
from collections.abc import Iterator, Mapping
from typing import TYPE_CHECKING, Any

from movra._collector import paused_collector
from movra._unit_errors import unit_read_error
from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
    TargetData,
)
from movra.importers import _common
from movra.importers._common import (
    _BATCH_TYPE,
    PlaceholderSyntaxes,
    _arg_error,
    _base_language,
    _check_flag,
    _check_item,
    _check_opt_text,
    _check_projection,
    _check_text,
    _native_language,
    _project_materialized,
    _projection_keywords,
    _read_projection,
    _type_name,
)
from movra.parsers import projection as _projection
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.interchange import (
    PO_SOURCE_FILE_KEY,
    attach_native_items,
    iter_native_po_records,
    open_native_po_reader,
    try_native_po_materialize,
)
from movra.parsers.projection import (
    ExtractItem,
    NativeProjection,
    project_items,
    project_one,
)
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from movra.parsers.po.extraction import PoImportMode

_NATIVE_PO_BATCH_SIZE = 2048
# The units a streamed read takes from the reader at a time.
_STREAMED_PO_BATCH_SIZE = 256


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


def _po_projection(*options: Any) -> tuple[NativeProjection | None, tuple[str, ...] | None]:
    """The projection the PO reader does as it reads (None: the projection step does it
    all), and the syntaxes, taken once; ``options`` as `_read_projection` takes them."""
    return _read_projection(*options, native_syntax=TagSyntax.HTML, before_tags=False)


class _ReaderProjection:
    """The placeholder projection a native PO reader does as it reads, over one read:
    its units projected and refused as the projection step projects and refuses them,
    naming ``source_path`` when given."""

    __slots__ = ("inline", "limit", "listed", "runtime", "source_path", "syntaxes")

    def __init__(
        self, projection: NativeProjection, source_path: str | None, limit: int
    ) -> None:
        self.runtime, self.inline, self.syntaxes = projection
        self.listed = None if self.syntaxes is None else list(self.syntaxes)
        # Read when the read starts, as the projection step reads it.
        self.limit = limit
        self.source_path = source_path

    def batch(self, reader: Any, size: int) -> tuple[list[ExtractItem], ValueError | None]:
        """The next projected units (none at the end), and the error of the unit after
        them that projection refuses."""
        batch, projected, failure = reader.read_projected(
            size, self.runtime, self.inline, self.listed, self.limit
        )
        if not isinstance(batch, list):
            raise TypeError(_BATCH_TYPE.format(got=_type_name(batch)))
        if not projected:
            # Options the engine refuses: the projection step refuses them as it would.
            batch = [
                project_one(
                    item,
                    TagSyntax.HTML,
                    self.runtime,
                    self.inline,
                    self.syntaxes,
                    source_path=self.source_path,
                )
                for item in batch
            ]
        if failure is None:
            return batch, None
        key, cause = failure
        if self.source_path is not None:
            return batch, unit_read_error(key, cause, self.source_path)
        if cause == _projection._DOCUMENT_LIMIT.format(limit=self.limit):
            return batch, ValueError(f"{cause} at the translation unit {key!r}")
        return batch, ValueError(cause)


def _projected_po_records(
    reader: Any, projection: NativeProjection, source_path: str | None = None
) -> Iterator[ExtractItem]:
    """The reader's units, projected as it reads them; the reader is closed when the
    sequence stops."""
    # A stream holds one unit at a time: it counts no placeholders over the document.
    read = _ReaderProjection(projection, source_path, _projection.UNBOUNDED_PLACEHOLDERS)
    try:
        while True:
            batch, error = read.batch(reader, _STREAMED_PO_BATCH_SIZE)
            yield from batch
            if error is not None:
                raise error
            if not batch:
                return
    finally:
        reader.close()


def _materialize_native_po_with_progress(
    reader: Any,
    *,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: PlaceholderSyntaxes,
    filepath: str | None = None,
) -> BaseStructure:
    """Drain an open native PO reader in batches under the "Parsing PO" display.

    With the ``filepath`` the reader reads, and a reader that tells how far it has read,
    the display counts bytes against the file's size; otherwise it counts units.
    A repeated unit key keeps the later unit. The reader is closed before the display.
    A reader that projects as it reads does the projection.
    """
    _check_projection(
        include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
    )
    projection, syntaxes = _po_projection(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    read = (
        _ReaderProjection(projection, filepath, _projection.document_placeholder_limit(filepath))
        if projection is not None and hasattr(reader, "read_projected")
        else None
    )
    data: dict[str, Data] = {}
    # Its batches hold (str, Data) pairs as it builds them.
    from movra._movra_native import PoReader as native_reader  # type: ignore[attr-defined]

    if type(reader) is native_reader:
        # Every unit it reads is kept here, as the whole-file load keeps them.
        reader.keep_units()

    size = None
    if filepath is not None and isinstance(getattr(reader, "bytes_read", None), int):
        size = os.path.getsize(filepath)
        display = _common._reading_display(filepath, "Parsing PO")
    else:
        display = _common._progress_display(None, "Parsing PO")
    # As in _collect_items: the mapping only grows and holds no cycles.
    try:
        with paused_collector():
            try:
                while True:
                    error = None
                    if read is not None:
                        batch, error = read.batch(reader, _NATIVE_PO_BATCH_SIZE)
                    else:
                        batch = reader.read_batch(_NATIVE_PO_BATCH_SIZE)
                        if not isinstance(batch, list):
                            raise TypeError(_BATCH_TYPE.format(got=_type_name(batch)))
                    if batch:
                        # What the reader projects, the projection step leaves alone.
                        items = project_items(
                            batch,
                            include_tags=include_tags,
                            tag_syntax=tag_syntax,
                            native_syntax=TagSyntax.HTML,
                            markup_in_text=True,
                            unsupported_tags=unsupported_tags,
                            runtime_placeholders=runtime_placeholders and read is None,
                            inline_placeholders=inline_placeholders and read is None,
                            placeholder_syntaxes=syntaxes,
                        )
                        if read is not None and type(reader) is native_reader:
                            # The reader builds (str, Data) pairs, which a step that only
                            # renders tags hands on as they are; with no tags it is not run.
                            data.update(items if include_tags else batch)
                        else:
                            for item in items:
                                _check_item(item)
                                data[item[0]] = item[1]
                    if error is not None:
                        raise error
                    if not batch:
                        break
                    if size is None:
                        display.update(len(batch))
                    else:
                        display.update(max(0, min(reader.bytes_read, size) - display.n))
                if size is not None:
                    # The whole file has been read.
                    display.update(max(0, size - display.n))
            finally:
                reader.close()
    finally:
        display.close()
    return BaseStructure(data=data, **_po_metadata(reader))


def _project_po_document(
    document: BaseStructure, filepath: str, options: dict[str, Any]
) -> BaseStructure:
    """The whole-file load's units projected as `_project_materialized` projects them: for
    a load that did not project as it read (no projection asked, or options the engine
    refuses, which the projection step then refuses as it would)."""
    return _project_materialized(
        document,
        native_syntax=TagSyntax.HTML,
        source_path=filepath,
        markup_in_text=True,
        **options,
    )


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
        # Placeholders are projected as each unit is read, as on the streamed read; what
        # the reader cannot project, the projection step projects after the load.
        projection, syntaxes = _po_projection(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
        # Taken once: the steps after have the tuple.
        options["placeholder_syntaxes"] = syntaxes
        document = None
        if projection is not None:
            document = try_native_po_materialize(
                filepath,
                source_locale=source_locale,
                target_locale=target_locale,
                mode=mode_text,
                projection=projection,
            )
        if document is None:
            document = try_native_po_materialize(
                filepath, source_locale=source_locale, target_locale=target_locale, mode=mode_text
            )
            if document is None:
                raise TypeError(_PO_DOCUMENT_MISSING.format(path=filepath))
            document = _project_po_document(document, filepath, options)
    else:
        reader = _open_po_reader(filepath, source_locale, target_locale, mode_text)
        document = _materialize_native_po_with_progress(reader, filepath=filepath, **options)
    document.extensions[PO_SOURCE_FILE_KEY] = filepath
    return document


_OBSOLETE_KEY = "po_obsolete_entries"


def _records_then_obsolete(
    records: Iterator[ExtractItem], reader: Any, extensions: dict[str, Any]
) -> Iterator[ExtractItem]:
    """The reader's ``records``; then its obsolete entries, known only at the end, are set
    on the document's ``extensions``."""
    yield from records
    try:
        value = reader.extensions.get(_OBSOLETE_KEY)
    except RuntimeError:  # a reader that no longer answers once closed
        return
    if isinstance(value, str) and value:
        extensions[_OBSOLETE_KEY] = value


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
    projection, syntaxes = _po_projection(
        include_tags,
        tag_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )
    reader = _open_po_reader(filepath, source_locale, target_locale, mode_text)
    try:
        metadata = _po_metadata(reader)
        metadata["extensions"][PO_SOURCE_FILE_KEY] = filepath
        # What the reader projects, the projection step leaves alone.
        native = projection is not None
        records = (
            _projected_po_records(reader, projection, filepath)
            if projection is not None
            else iter_native_po_records(reader)
        )
        items = project_items(
            _records_then_obsolete(records, reader, metadata["extensions"]),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            markup_in_text=True,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders and not native,
            inline_placeholders=inline_placeholders and not native,
            placeholder_syntaxes=syntaxes,
        )
        document = StreamingStructure(items=items, **metadata)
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
        projection, syntaxes = _po_projection(
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )
        reader = _open_po_reader(filepath, source_locale, target_locale, mode_text)
        try:
            # What the reader projects, the projection step leaves alone.
            native = projection is not None
            return project_items(
                _projected_po_records(reader, projection, filepath)
                if projection is not None
                else iter_native_po_records(reader),
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=TagSyntax.HTML,
                markup_in_text=True,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders and not native,
                inline_placeholders=inline_placeholders and not native,
                placeholder_syntaxes=syntaxes,
            )
        except BaseException:
            reader.close()
            raise

    return AsyncExtractionBridge(factory)


_TARGET_PATH_PAIR = "target_filepaths must map str to str, got {got}"


def target_unit_as_target(unit: Data) -> TargetData:
    """The translation of a target catalogue's unit, as one locale's target."""
    from movra.parsers.po.targets import target_unit_as_target as as_target

    return as_target(unit)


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
    """A source catalogue with one target catalogue per locale joined in by PO message.

    A unit only a target catalogue has is added after the source's units, with its source
    text and the targets of the catalogues that hold it.
    """
    from movra.parsers.po.targets import PoTargetJoin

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
    join = PoTargetJoin(base.data)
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
        join.add_catalogue(locale, document.data, document.extensions)
    join.finish(base.extensions)
    base.target_locale = None
    base.target_locales = tuple(locales)
    base.target_language = None
    base.target_languages = tuple(_base_language(locale) for locale in locales)
    return base
