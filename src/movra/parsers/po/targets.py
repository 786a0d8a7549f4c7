"""Joining target catalogues to a source catalogue, entry by entry.

A target unit pairs with the source unit of the same PO message: equal msgctxt (absent
and empty differ), equal msgid and equal form index (0 for a singular entry), as gettext
keys its messages; repeated messages pair in order. A form the source entry lacks (a
third plural form under a two-form source, or a plural form of a message that is singular
in the source) becomes a unit of that entry. A message the source lacks becomes a unit
with its own message identity, its plural forms included.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from movra.data.structure import Data, Plural, TargetData, TargetTags, TranslationStatus

__all__ = ["PoTargetJoin", "target_unit_as_target"]

# Keys that describe the target file's own entry; the source unit keeps its own.
_PER_FILE_KEYS = ("po_entry_index", "po_msgid", "po_msgctxt", "po_msgid_plural", "movra_unit_id")
_IDENTITY_KEYS = ("po_msgid", "po_msgctxt")
_TARGET_METADATA_KEY = "po_target_metadata_json"

_Key = tuple[str | None, str, int]


def target_unit_as_target(unit: Data) -> TargetData:
    """The translation of a target catalogue's unit, as one locale's target."""
    extensions = dict(unit.extensions)
    for key in _PER_FILE_KEYS:
        extensions.pop(key, None)
    tags = unit.tags
    return TargetData(
        text=unit.target,
        status=unit.status,
        tags=None
        if tags is None
        else TargetTags(tag_map=dict(tags.target_tag_map), parts=list(tags.target_parts)),
        plural=unit.plural,
        meta=unit.meta,
        comments=list(unit.comments),
        extensions=extensions,
    )


def _form_index(unit: Data) -> int:
    plural = unit.plural
    if plural is None:
        return 0
    value: Any = plural.extensions.get("gettext_index", unit.extensions.get("gettext_index"))
    try:
        return int(value)
    except (TypeError, ValueError):
        return 0


def _message_key(unit: Data) -> _Key | None:
    extensions = unit.extensions
    msgid = extensions.get("po_msgid")
    if not isinstance(msgid, str):
        return None
    msgctxt = extensions.get("po_msgctxt")
    if msgctxt is not None and not isinstance(msgctxt, str):
        return None
    return msgctxt, msgid, _form_index(unit)


class PoTargetJoin:
    """The units of a source catalogue, receiving the targets of catalogues one by one."""

    __slots__ = ("_units", "_by_key", "_headers")

    def __init__(self, units: dict[str, Data]) -> None:
        self._units = units
        self._by_key: dict[_Key, list[str]] = {}
        self._headers: dict[str, Any] = {}
        for unit_id, unit in units.items():
            key = _message_key(unit)
            if key is not None:
                self._by_key.setdefault(key, []).append(unit_id)

    def add_catalogue(
        self, locale: str, units: Mapping[str, Data], extensions: Mapping[str, Any]
    ) -> None:
        """Join the units of one target catalogue read for ``locale``."""
        header = extensions.get("po_metadata_json")
        if isinstance(header, str):
            try:
                fields = json.loads(header)
            except ValueError:
                fields = None
            if isinstance(fields, dict):
                self._headers[locale] = fields
        taken: dict[_Key, int] = {}
        # The source unit each target entry's form 0 joined, by the target's entry index.
        heads: dict[Any, str] = {}
        for unit_id, unit in units.items():
            key = _message_key(unit)
            base_id: str | None = None
            if key is not None:
                ids = self._by_key.get(key)
                used = taken.get(key, 0)
                if ids is not None and used < len(ids):
                    base_id = ids[used]
                    taken[key] = used + 1
                elif key[2] > 0:
                    head = heads.get(unit.extensions.get("po_entry_index"))
                    if head is not None:
                        base_id = self._add_form(head, key, unit)
                        taken[key] = len(self._by_key[key])
            if base_id is None:
                base_id = self._add_unmatched(unit_id, unit, key)
                if key is not None:
                    taken[key] = len(self._by_key[key])
            if key is not None and key[2] == 0 and unit.plural is not None:
                heads[unit.extensions.get("po_entry_index")] = base_id
            self._units[base_id].targets[locale] = target_unit_as_target(unit)

    def finish(self, extensions: dict[str, Any]) -> None:
        """Record each target catalogue's header fields in the document ``extensions``."""
        if self._headers:
            extensions[_TARGET_METADATA_KEY] = json.dumps(
                self._headers, ensure_ascii=False, separators=(",", ":")
            )

    def _unique(self, unit_id: str) -> str:
        if unit_id not in self._units:
            return unit_id
        suffix = 2
        while f"{unit_id}#{suffix}" in self._units:
            suffix += 1
        return f"{unit_id}#{suffix}"

    def _register(self, key: _Key | None, unit_id: str, unit: Data) -> str:
        self._units[unit_id] = unit
        if key is not None:
            self._by_key.setdefault(key, []).append(unit_id)
        return unit_id

    def _add_form(self, head_id: str, key: _Key, unit: Data) -> str:
        head = self._units[head_id]
        number = str(key[2])
        extensions = dict(head.extensions)
        extensions["gettext_index"] = number
        # A singular source message takes the plural msgid of the target's entry.
        variant = extensions.get("po_msgid_plural")
        if not isinstance(variant, str) and head.plural is not None:
            variant = head.plural.variant
        if not isinstance(variant, str):
            variant = unit.extensions.get("po_msgid_plural")
        if not isinstance(variant, str):
            variant = unit.plural.variant if unit.plural is not None else unit.source
        form = Data(
            source=variant,
            plural=Plural(variant=variant, extensions={"gettext_index": number}),
            status=TranslationStatus.NEW,
            extensions=extensions,
        )
        return self._register(key, self._unique(f"{head_id}[{number}]"), form)

    def _add_unmatched(self, unit_id: str, unit: Data, key: _Key | None) -> str:
        # Its own message identity, so that it is written as read; a plural form keeps
        # its entry's plural msgid and its index, so the entry's other forms join it.
        extensions = {
            name: unit.extensions[name] for name in _IDENTITY_KEYS if name in unit.extensions
        }
        plural: Plural | None = None
        if unit.plural is not None:
            variant = unit.extensions.get("po_msgid_plural")
            if not isinstance(variant, str):
                variant = unit.plural.variant
            number = str(_form_index(unit))
            extensions["po_msgid_plural"] = variant
            extensions["gettext_index"] = number
            plural = Plural(variant=variant, extensions={"gettext_index": number})
        return self._register(
            key,
            self._unique(unit_id),
            Data(source=unit.source, plural=plural, extensions=extensions),
        )
