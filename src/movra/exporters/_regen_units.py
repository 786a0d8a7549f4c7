"""The unit lookup of every regenerator, and the target columns of a tabular layout.

`_UnitProvider` hands out a document's units by id, each passed through the export
projection: an in-memory document is looked up by key in any order, a streamed one is
read forward once. `_target_columns_for_layout` chooses the (locale, column) pairs into
which CSV and XLSX regeneration write.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import Any

import movra._arguments as _args
from movra._unit_errors import unit_write_error
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.data.targets import fold_rule, folded_document, folded_items, target_text
from movra.export_projection import (
    _is_tagged,
    prepare_export_data,
    prepared_target_text,
    text_output_for,
)
from movra.io.atomic import raise_if_cancelled
from movra.tabular import ResolvedTabularLayout, normalize_language_header

Structure = BaseStructure | StreamingStructure

_ITEM_TYPE = "(str, movra.data.structure.Data) pair"


# ---------------------------------------------------------------------------
# Unit provider


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


class _UnitProvider:
    """The document's units by id, each passed through the export projection.

    An in-memory document is looked up by key in any order; a streamed one is read
    forward once, and a unit read past is gone unless it is the one cached.
    """

    __slots__ = (
        "_document",
        "_resolve_placeholders",
        "_as_text",
        "_output",
        "_items",
        "_last_unit_id",
        "_last_unit",
        "_last_kind",
        "_text_kind",
        "_units",
    )

    def __init__(
        self,
        document: Structure,
        *,
        resolve_placeholders: bool,
        text_output: os.PathLike[str] | str | None = None,
        output: os.PathLike[str] | str | None = None,
    ) -> None:
        """With ``text_output``, the path of a text output, a unit's codes are written
        into its texts, as the text writers write them. With ``output``, the path of an
        XML output, a unit the projection refuses is refused naming it and the path."""
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        self._document = document
        self._resolve_placeholders = resolve_placeholders
        self._as_text = (
            None if text_output is None else text_output_for(text_output, document.extensions)
        )
        self._output = output
        self._items: Iterator[Any] | None = (
            iter(folded_items(document.items, fold_rule(document), text_output))
            if type(document) is StreamingStructure
            else None
        )
        # An in-memory document's units, looked up by `text` without the cache. A unit's
        # own target and its entry of targets for the same locale are one translation.
        self._units: dict[str, Any] | None = (
            folded_document(document, text_output).data
            if type(document) is BaseStructure
            else None
        )
        self._last_unit_id = ""
        # What was made of the last unit read: its prepared unit ("unit"), or its
        # translation for a locale (("text", locale)); None before the first.
        self._last_unit: Any = None
        self._last_kind: object = None
        # The kind `text` caches under, with the locale of its last call.
        self._text_kind: tuple[str, str | None] = ("text", None)

    def __enter__(self) -> _UnitProvider:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        items, self._items = self._items, None
        if items is not None:
            _close_iterator(items)

    def read_to_end(self, cancellation: Any = None) -> None:
        """A streamed document read on to its end, past the last unit looked up, so that
        a fault of its source there is raised; ``cancellation`` is polled at each unit."""
        items = self._items
        if items is None:
            return
        try:
            raise_if_cancelled(cancellation)
            for _ in items:
                raise_if_cancelled(cancellation)
        finally:
            self.close()

    def _prepared(self, key: str, unit: Data) -> Data:
        if self._as_text is None:
            try:
                return prepare_export_data(unit, resolve_placeholders=self._resolve_placeholders)
            except ValueError as error:
                if self._output is None:
                    raise
                raise unit_write_error(key, unit, error, self._output) from None
        return prepare_export_data(
            unit,
            resolve_placeholders=self._resolve_placeholders,
            text_output=self._as_text,
            key=key,
        )

    def get(self, unit_id: str, locale: str | None = None) -> Data | None:
        """The prepared unit stored under ``unit_id``, or None; ``locale`` is not used."""
        _args.check_str(unit_id)
        _args.check_optional_str(locale)
        found: Data | None = self._find(unit_id, self._prepared, "unit")
        return found

    def text(self, unit_id: str, locale: str | None) -> str | None:
        """The translation for ``locale`` of the prepared unit stored under ``unit_id``,
        or None when there is no such unit: as `get` and `target_text`, without building
        the prepared unit where it can be skipped."""
        if unit_id.__class__ is not str:
            _args.check_str(unit_id)
        if locale is not None and locale.__class__ is not str:
            _args.check_optional_str(locale)
        units = self._units
        if units is not None:
            unit = units.get(unit_id)
            return None if unit is None else self._unit_text(unit_id, unit, locale)
        kind = self._text_kind
        if kind[1] != locale:
            kind = self._text_kind = ("text", locale)
        found: str | None = self._find(unit_id, self._prepared_text, kind)
        return found

    def _prepared_text(self, key: str, unit: Data) -> str | None:
        return self._unit_text(key, unit, self._text_kind[1])

    def _unit_text(self, key: str, unit: Any, locale: str | None) -> str | None:
        if unit.__class__ is Data and not _is_tagged(unit):
            # Untagged: the unit is its own projection; `target_text` without its checks.
            targets = unit.targets
            if locale is not None:
                selected = targets.get(locale)
            elif len(targets) == 1:
                selected = next(iter(targets.values()))
            else:
                selected = None
            return unit.target if selected is None else selected.text  # type: ignore[no-any-return]
        try:
            return prepared_target_text(
                unit,
                locale,
                resolve_placeholders=self._resolve_placeholders,
                text_output=self._as_text,
                key=key if self._as_text is not None else "",
            )
        except ValueError as error:
            if self._output is None or self._as_text is not None:
                raise
            raise unit_write_error(key, unit, error, self._output) from None

    def _find(self, unit_id: str, prepare: Callable[[str, Data], Any], kind: object) -> Any:
        """``prepare(key, unit)`` of the unit under ``unit_id``, or None; a streamed
        document's units read past on the way are prepared too, as they are read."""
        if self._last_kind == kind and unit_id == self._last_unit_id:
            return self._last_unit
        units = self._units
        if units is not None:
            unit = units.get(unit_id)
            if unit is None:
                return None
            prepared = prepare(unit_id, unit)
            self._last_unit_id = unit_id
            self._last_unit = prepared
            self._last_kind = kind
            return prepared
        items = self._items
        if items is None:
            return None
        try:
            for item in items:
                key, unit = _checked_item(item)
                self._last_kind = None
                self._last_unit_id = key
                self._last_unit = prepare(key, unit)
                self._last_kind = kind
                if key == unit_id:
                    return self._last_unit
        except BaseException:
            self.close()
            raise
        self.close()
        return None

    def native_units(
        self, locale: str | None, quote: Callable[[str], str]
    ) -> tuple[Any, bool, Callable[..., Any], Callable[[], None]] | None:
        """What a native lookup reads the units from, for ``locale``, before any lookup:
        (the document's dict or its iterator, streamed, declined, close). ``declined(key,
        unit)``, or ``declined(item)`` streamed giving (key, quoted), is the quoted
        translation of a unit it does not read itself, or None. None for a document
        this provider alone reads."""
        if self._last_kind is not None:
            return None

        def quoted(key: str, unit: Any) -> str | None:
            text = self._unit_text(key, unit, locale)
            return None if text is None else quote(text)

        units = self._units
        if units is not None:
            return (units, False, quoted, self.close) if type(units) is dict else None
        items = self._items
        if items is None:
            return None

        def declined_item(item: Any) -> tuple[str, str | None]:
            key, unit = _checked_item(item)
            return key, quoted(key, unit)

        return items, True, declined_item, self.close


def _checked_item(item: Any) -> tuple[str, Data]:
    if type(item) is not tuple or len(item) != 2:
        raise _args.kind_error(_ITEM_TYPE, item)
    key, unit = item
    if not isinstance(key, str) or type(unit) is not Data:
        raise _args.kind_error(_ITEM_TYPE, item)
    return key, unit


def _replacement_for_unit(unit: Data | None, locale: str | None) -> str | None:
    return None if unit is None else target_text(unit, locale)


# ---------------------------------------------------------------------------
# Target columns of a tabular layout


def _base_language(locale: str) -> str:
    return locale.replace("_", "-").partition("-")[0].lower()


def _layout_target_locale(layout: ResolvedTabularLayout) -> str | None:
    return layout.target_locale


def _find_target_column(layout: ResolvedTabularLayout, locale: str) -> int:
    """The index of ``locale``'s target column: exact, by base language, else the column
    that names no locale; -1 when there is none."""
    columns = layout.target_columns
    normalized = normalize_language_header(locale) or locale
    found = columns.get(normalized)
    if found is not None:
        return found
    base = _base_language(normalized)
    matches = [index for key, index in columns.items() if key and _base_language(key) == base]
    if len(matches) == 1:
        return matches[0]
    return columns.get("", -1)


def _target_columns_for_layout(
    document: Structure, layout: ResolvedTabularLayout, requested_locale: str | None
) -> tuple[tuple[str | None, int], ...]:
    """The (locale, column) pairs to fill; a locale None stands for the document's."""
    _args.check_document(document)
    _args.check_instance(layout, ResolvedTabularLayout)
    if requested_locale is not None:
        index = _find_target_column(layout, requested_locale)
        return () if index < 0 else ((requested_locale, index),)
    document_locale = document.target_locale
    if document_locale is not None:
        index = _find_target_column(layout, document_locale)
        if index >= 0:
            return ((document_locale, index),)
    return tuple((key or None, index) for key, index in layout.target_columns.items())
