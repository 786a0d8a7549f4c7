"""Writer of gettext PO catalogues.

A document becomes one catalogue, or a directory with one catalogue per target
locale. One pass over the units hands every unit to a spool, which folds plural
forms into one entry each: memory for a document held there, and for a streamed one
until its entries pass a budget, then a private SQLite file; header units may come anywhere, so the
header is complete only after the pass. Then the header and the entries, read back
one at a time in order of first appearance, are rendered and written through an
atomic output: the target is replaced whole, or left as it was.

A directory of catalogues, one per target locale, is gathered side by side in the same
one pass: a plain singular unit is rendered once for every locale but for its msgstr and
fuzzy flag, any other unit goes to each catalogue as that locale's copy of it. A locale
first met after other units gets the units before it again, from the units kept for that
(`_po_locales`).

The entry records and their limits live in `_po_entries`, the renderer in
`_po_render`, the header in `_po_header` and the spool in `_po_spool`.
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import os
import threading
from collections.abc import Callable, Coroutine, Iterable, Iterator
from pathlib import Path
from typing import Any, Protocol

from movra._collector import paused_collector
from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
)
from movra.data.targets import _check_item as _check_split_item
from movra.data.targets import (
    _extend_unique,
    _legacy_target_locale,
    _streaming_metadata,
    _validate_locale_count,
    _with_unit_notes,
)
from movra.export_projection import prepare_export_document
from movra.exporters._po_entries import (
    _ARG_TYPE,
    PoCatalogueEntry,
    Structure,
    _Cancellation,
    _plural_suffix,
    _text_extension,
    _type_name,
    _utf8_size,
)
from movra.exporters._po_header import (
    _gettext_nplurals,
    _HeaderState,
    _is_gettext_header,
    _render_header,
)
from movra.exporters._po_locales import LateUnits, locale_unit, untranslated
from movra.exporters._po_render import (
    _WRITE_CHUNK_CHARS,
    _write_utf8,
)
from movra.exporters._po_spool import (
    _RUN_LIMIT,
    END,
    MORE,
    _PoExportSpool,  # noqa: F401 - the spool's name here, as before
    _PoMemorySpool,
    _PoStreamSpool,
)
from movra.io import spool as spool_module
from movra.io.atomic import (
    AsyncExportCancelled,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)
from movra.io.filenames import (
    FILENAME_COLLISION,
    TOO_MANY_OUTPUTS,
    LocaleFilenameError,
    _selected_locale_message,
    locale_output_names,
)
from movra.io.fingerprint import PO_FINGERPRINT_FIELD, put_back, written_fingerprint

__all__ = ["PoCatalogueEntry", "export_po", "export_po_async"]

_NEEDS_SELECTED_LOCALE = "PO export needs a selected target locale for a single .po path"
_COLLIDING_NAMES = "Target locales produce colliding PO output filenames"
_TOO_MANY_LOCALES = "PO export supports at most 256 target locales"
_UNSAFE_LOCALE = "Unsafe target locale for PO output filename: {locale}"
_OBSOLETE_KEY = "po_obsolete_entries"
_MAX_OBSOLETE_BYTES = 16777216
_OBSOLETE_TOO_LARGE = f"PO obsolete entries exceed the {_MAX_OBSOLETE_BYTES}-byte limit"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"


class _Closable(Protocol):
    def close(self) -> None: ...


_Spool = _PoMemorySpool | _PoStreamSpool


# ---------------------------------------------------------------------------
# Driver


_NO_ITEM = object()
_UNIT_IDS_FIELD = "X-Movra-Unit-Ids"
_UNIT_IDS_IN_MSGCTXT = "msgctxt"


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _check_export_arguments(document: object, resolve_placeholders: object) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if resolve_placeholders.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


def export_po(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> None:
    """Write ``document`` as gettext PO at ``filepath``.

    With no selected target locale and several target locales, ``filepath`` is a
    directory (a path without suffix) that receives one catalogue per locale.
    """
    _check_export_arguments(document, resolve_placeholders)
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, text_output=filepath
    )
    _export_po(prepared, filepath, None, held=type(document) is BaseStructure)


@inspect.markcoroutinefunction
def export_po_async(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as gettext PO on a worker thread.

    Preparation and writing both run in the worker; cancelling the awaiting task
    stops it at its next check and raises ``CancelledError`` once it has finished,
    with the target left as it was.
    """
    _check_export_arguments(document, resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        prepared = prepare_export_document(
            document, resolve_placeholders=resolve_placeholders, text_output=filepath
        )
        _export_po(prepared, filepath, cancellation, held=type(document) is BaseStructure)

    return run_cancellable_export(worker)


def _export_po(
    document: Structure,
    filepath: os.PathLike[str] | str,
    cancellation: _Cancellation | None,
    *,
    held: bool = False,
) -> None:
    """Write an already prepared document; returns None also when cancelled.

    ``held``: the units come from a document held in memory, whose entries may wait there.
    """
    # The pass makes many short-lived objects and no cycles: collections would walk the
    # whole document again and again.
    with paused_collector():
        try:
            _export_po_impl(document, Path(filepath), cancellation, held=held)
        except AsyncExportCancelled:
            return


def _has_suffix(name: str) -> bool:
    dot = name.rfind(".")
    return 0 < dot < len(name) - 1


def _target_output_names(locales: tuple[str, ...]) -> dict[str, str]:
    try:
        pairs = locale_output_names(locales, suffix=".po")
    except LocaleFilenameError as error:
        if error.reason == FILENAME_COLLISION:
            raise ValueError(_COLLIDING_NAMES)  # noqa: B904 - the name error stays the context
        if error.reason == TOO_MANY_OUTPUTS:
            raise ValueError(_TOO_MANY_LOCALES)  # noqa: B904
        raise ValueError(_UNSAFE_LOCALE.format(locale=repr(error.locale)))  # noqa: B904
    return dict(pairs)


def _iter_items(document: Structure) -> Iterable[Any]:
    if type(document) is BaseStructure:
        return document.data.items()
    if type(document) is StreamingStructure:
        return document.items  # type: ignore[no-any-return]
    raise _type_error("document", "BaseStructure or StreamingStructure", document)


def _close_iterator(items: _Closable | object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _check_item(item: object) -> tuple[str, Data]:
    if not isinstance(item, tuple) or len(item) != 2:
        raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))
    unit_id, unit = item
    if not isinstance(unit_id, str) or unit.__class__ is not Data:
        raise TypeError(_ITEM_TYPE.format(got=f"({_type_name(unit_id)}, {_type_name(unit)})"))
    return unit_id, unit


def _obsolete_entries(document: Structure) -> str:
    value = _text_extension(document.extensions, _OBSOLETE_KEY)
    if not value:
        return ""
    if _utf8_size(value) > _MAX_OBSOLETE_BYTES:
        raise ValueError(_OBSOLETE_TOO_LARGE)
    return value


def _export_po_impl(
    document: Structure, path: Path, cancellation: _Cancellation | None, *, held: bool = False
) -> None:
    raise_if_cancelled(cancellation)
    if document.target_locale is None and document.target_locales:
        _export_po_per_locale(document, path, cancellation)
        return
    header = _HeaderState.from_document(document)
    target_locale = document.target_locale
    read_as_source = document.extensions.get("po_import_mode") == "target_as_source"
    # A document in memory keeps its entries there; a streamed one moves them to disk
    # once they pass a memory budget.
    spool_class = _PoMemorySpool if held else _PoStreamSpool
    with spool_class(target_locale, read_as_source=read_as_source) as spool:
        items = _iter_items(document)
        check = (
            None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
        )
        try:
            source: Iterator[Any] = iter(items)
            # The source document's fingerprint goes into the header, from the document
            # or its first unit.
            first = next(source, _NO_ITEM)
            unit_extensions = None if first is _NO_ITEM else _check_item(first)[1].extensions
            _first_unit_fields(header, document.extensions, unit_extensions)
            if first is not _NO_ITEM:
                source = put_back(first, source)
            first = None  # held no longer than any other unit
            merge = functools.partial(header.merge_gettext_header, target_locale=target_locale)
            _add_units(spool, source, check, cancellation, merge)
        finally:
            _close_iterator(items)
        spool.finish()
        raise_if_cancelled(cancellation)
        _write_catalogue(document, header, spool, path, cancellation)


def _first_unit_fields(
    header: _HeaderState, document_extensions: Any, unit_extensions: Any
) -> None:
    """The header fields the first unit's extensions (None without units) decide."""
    fingerprint = written_fingerprint(document_extensions, unit_extensions)
    if fingerprint:
        header.metadata.setdefault(PO_FINGERPRINT_FIELD, fingerprint)
    if unit_extensions is not None and "po_msgid" not in unit_extensions:
        # Units not read from a catalogue: an entry without a context of its own
        # has its unit id as msgctxt, as the field tells the readers.
        header.metadata.setdefault(_UNIT_IDS_FIELD, _UNIT_IDS_IN_MSGCTXT)


def _add_units(
    spool: _Spool,
    source: Iterator[Any],
    check: Any,
    cancellation: _Cancellation | None,
    on_header: Callable[[Data], None],
) -> None:
    """Every item of ``source`` into ``spool``; a gettext header unit to ``on_header``."""
    while True:
        raise_if_cancelled(cancellation)
        # Plain singular units go natively, a run at a time; the spool hands
        # back any other item.
        item = spool.add_units(source, check)
        if item is MORE:
            continue
        if item is END:
            break
        _add_item(spool, item, on_header)


def _add_item(spool: _Spool, item: Any, on_header: Callable[[Data], None]) -> None:
    """One item the spool's native road left, by the rules."""
    unit_id, unit = _check_item(item)
    if _is_gettext_header(unit):
        on_header(unit)
    elif unit.plural is None:
        spool.add_singular(unit_id, unit)
    else:
        suffix = _plural_suffix(unit_id)
        entry_index = _text_extension(unit.extensions, "po_entry_index")
        if entry_index is not None:
            group_id = "po-entry-" + entry_index
        elif suffix is not None:
            group_id = suffix[0]
        else:
            group_id = unit_id
        spool.add_plural(group_id, unit_id, unit)


def _write_catalogue(
    document: Structure,
    header: _HeaderState,
    spool: _Spool,
    path: Path,
    cancellation: _Cancellation | None,
) -> None:
    """The catalogue of ``spool``'s entries under ``header``, written to ``path`` whole."""
    target_locale = document.target_locale
    nplurals = _gettext_nplurals(header.metadata.get("Plural-Forms"))
    with atomic_output_path(path, "wb", cancellation=cancellation) as output:
        _write_utf8(output, _render_header(header))
        # Entries go out in pieces of about the write chunk, each after a line feed:
        # joined after an empty first piece.
        pending = [""]
        pending_chars = 0
        for text in spool.rendered_entries(
            target_locale,
            preserve_gettext_indexes=header.preserve_gettext_indexes,
            nplurals=nplurals,
            cancellation=cancellation,
        ):
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            pending.append(text)
            pending_chars += len(text) + 1
            if pending_chars >= _WRITE_CHUNK_CHARS:
                _write_utf8(output, "\n".join(pending))
                pending = [""]
                pending_chars = 0
        if len(pending) > 1:
            _write_utf8(output, "\n".join(pending))
        # Obsolete entries as read, after the last entry; a streamed document has
        # them once its items are exhausted.
        obsolete = _obsolete_entries(document)
        if obsolete:
            output.write(b"\n")
            _write_utf8(output, obsolete + "\n")
        raise_if_cancelled(cancellation)


class _LocaleCatalogue:
    """The entries of one locale's catalogue while the units pass, and what its header
    takes from them."""

    __slots__ = ("locale", "name", "spool", "first_extensions", "header_units")

    def __init__(self, locale: str, name: str, spool: _PoStreamSpool) -> None:
        self.locale = locale
        self.name = name
        self.spool = spool
        # The first unit's extensions, None before it; the gettext header units.
        self.first_extensions: Any = None
        self.header_units: list[Data] = []

    def add(self, item: tuple[str, Data]) -> None:
        """One unit as this locale's catalogue takes it."""
        if self.first_extensions is None:
            self.first_extensions = item[1].extensions
        # A plain plural form is read natively; anything else by the rules.
        if item[1].plural is not None and self.spool.add_form(item) is MORE:
            return
        _add_item(self.spool, item, self.header_units.append)


def _render_po_locales() -> Any:
    # The native module loads with the first catalogue written, not with the package.
    from movra._movra_native import render_po_locales  # type: ignore[attr-defined]

    return render_po_locales


def _export_po_per_locale(
    document: Structure, path: Path, cancellation: _Cancellation | None
) -> None:
    """One catalogue per target locale in the directory ``path``, gathered side by side in
    one pass over the units."""
    if _has_suffix(path.name):
        raise ValueError(
            _selected_locale_message(_NEEDS_SELECTED_LOCALE, path, document.target_locales)
        )
    listed = tuple(document.target_locales)
    _target_output_names(listed)
    path.mkdir(parents=True, exist_ok=True)
    if type(document) is not StreamingStructure:
        document = prepare_export_document(document, resolve_placeholders=True, text_output=path)
    locales: list[str] = []
    _extend_unique(locales, listed)
    legacy = _legacy_target_locale(document.target_locale, listed)
    read_as_source = document.extensions.get("po_import_mode") == "target_as_source"
    catalogues: list[_LocaleCatalogue] = []
    # The first unit's extensions, for a catalogue that gets it late.
    first_extensions = None
    with contextlib.ExitStack() as stack:
        passed = stack.enter_context(LateUnits(spool_module.SPOOL_MEMORY_BYTES))

        def open_catalogues(found: list[str]) -> None:
            # Named like the listed ones, and checked before the units go on.
            names = _target_output_names(tuple(found))
            # The budget is shared by the catalogues and the units kept: a locale met
            # late makes every share smaller.
            share = spool_module.SPOOL_MEMORY_BYTES // (len(found) + 1)
            passed.share(share)
            for catalogue in catalogues:
                catalogue.spool.share(share)
            for locale in found[len(catalogues) :]:
                spool = stack.enter_context(
                    _PoStreamSpool(locale, read_as_source=read_as_source, budget=share)
                )
                catalogue = _LocaleCatalogue(locale, names[locale], spool)
                if first_extensions is not None:
                    # Met late: the units passed come again, untranslated.
                    catalogue.first_extensions = first_extensions
                    for record in passed.replay():
                        raise_if_cancelled(cancellation)
                        if record[1].__class__ is int:
                            catalogue.spool.add_run(*record)
                        else:
                            catalogue.add(record)
                catalogues.append(catalogue)

        open_catalogues(locales)
        items = _with_unit_notes(document).items
        check = (
            None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
        )
        # Plain singular units go natively, a run at a time, each rendered once for every
        # catalogue but for its translation (and once more for a locale met later); any
        # other unit is handed back.
        render_runs = None if read_as_source else _render_po_locales()
        taken: list[Any] = []
        try:
            source = iter(items)
            while True:
                raise_if_cancelled(cancellation)
                if render_runs is None:
                    item = next(source, _NO_ITEM)
                else:
                    texts, count, state, item, _charge = render_runs(
                        source, (*locales, None), legacy, _RUN_LIMIT, check, taken
                    )
                    if count:
                        if first_extensions is None:
                            first_extensions = taken[0][1].extensions
                        for catalogue, text in zip(catalogues, texts[:-1], strict=True):
                            if catalogue.first_extensions is None:
                                catalogue.first_extensions = first_extensions
                            catalogue.spool.add_run(text, count)
                        passed.add_run(texts[-1], count)
                        taken.clear()
                    if state == 0:
                        continue
                    if state == 2:
                        item = _NO_ITEM
                if item is _NO_ITEM:
                    break
                unit_id, unit = _check_split_item(item)
                if unit.targets:
                    before = len(locales)
                    _extend_unique(locales, unit.targets)
                    if len(locales) > before:
                        _validate_locale_count(tuple(locales))
                        open_catalogues(locales)
                if first_extensions is None:
                    first_extensions = unit.extensions
                for catalogue in catalogues:
                    catalogue.add((unit_id, locale_unit(unit, catalogue.locale, legacy)))
                passed.add_unit(unit_id, untranslated(unit))
            item = None
        finally:
            _close_iterator(items)
        passed.close()
        for catalogue in catalogues:
            raise_if_cancelled(cancellation)
            catalogue.spool.finish()
            view = _streaming_metadata(document, catalogue.locale, (), (catalogue.locale,))
            header_state = _HeaderState.from_document(view)
            _first_unit_fields(header_state, view.extensions, catalogue.first_extensions)
            for unit in catalogue.header_units:
                header_state.merge_gettext_header(unit, catalogue.locale)
            raise_if_cancelled(cancellation)
            _write_catalogue(
                view, header_state, catalogue.spool, path / catalogue.name, cancellation
            )
