"""Target selection and per-target splits of documents.

A unit can carry its translation in its older single ``target`` and in its
``targets`` mapping (locale to `TargetData`). The functions here answer which
target, text and status a writer uses for a locale, copy a unit down to one
locale's target, and split a document into one single-target document per
locale: in memory for a `BaseStructure` (`split_targets`), through native-format
spill files in a private temporary directory for a `StreamingStructure`
(`StreamingTargetSplit`).
"""

from __future__ import annotations

import contextlib
import copy
import os
from collections.abc import Generator, Iterable, Iterator, Mapping
from pathlib import Path
from types import TracebackType
from typing import Any, Protocol

from movra.compat import deferred_imports
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData

__all__ = [
    "StreamingTargetSplit",
    "fold_rule",
    "fold_target",
    "folded_document",
    "folded_items",
    "get_target",
    "has_targets",
    "select_target",
    "selected_target",
    "split_targets",
    "target_status",
    "target_text",
]

# Most distinct locales a per-target split accepts.
_MAX_SPLIT_TARGET_LOCALES = 256
# Most requested locales written in one pass over the stream, one writer each.
_MAX_DIRECT_SPLIT_TARGET_LOCALES = 32
# Units asked for per native read of a source spill.
_TARGET_BATCH_SIZE = 256

_SPILL_PREFIX = "movra-target-split-"
_SOURCE_SPILL = "source.movra"

_EMPTY_LOCALE = "target locales cannot contain an empty value"
_TOO_MANY_LOCALES = "target split supports at most {limit} locales"
_ALREADY_OPEN = "streaming target split is already open"
_NOT_REUSABLE = "streaming target split cannot be reused"
_NO_SOURCE = "streaming target split has no spooled source"
_NOT_CLOSABLE = "Movra extraction iterator is not closable"
_ARG_TYPE = "{name} must be {expected}, not {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, not {got}"


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


class _ClosableIterator(Protocol):
    def __iter__(self) -> Iterator[tuple[str, Data]]: ...
    def __next__(self) -> tuple[str, Data]: ...
    def close(self) -> None: ...


def _type_name(value: object) -> str:
    return type(value).__name__


def _arg_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _arg_error(name, "str", value)


def _check_optional_text(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _arg_error(name, "str or None", value)


def _check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _arg_error(name, "bool", value)


def _check_tuple(name: str, value: object) -> None:
    if not isinstance(value, tuple):
        raise _arg_error(name, "tuple", value)


def _check_data(name: str, value: object) -> None:
    if value.__class__ is not Data:
        raise _arg_error(name, "Data", value)


def _check_selected(value: object) -> None:
    if value is not None and value.__class__ is not TargetData:
        raise _arg_error("selected", "TargetData or None", value)


def _check_item(item: object) -> tuple[str, Data]:
    if item.__class__ is not tuple or len(item) != 2:  # type: ignore[arg-type]
        raise TypeError(_ITEM_TYPE.format(got=_type_name(item)))
    unit_id, data = item  # type: ignore[misc]
    if not isinstance(unit_id, str) or data.__class__ is not Data:
        raise TypeError(_ITEM_TYPE.format(got=f"({_type_name(unit_id)}, {_type_name(data)})"))
    return item  # type: ignore[return-value]


# ---------------------------------------------------------------------------
# Per-target unit copy


def _clone_plural(value: Plural | None) -> Plural | None:
    if value is None:
        return None
    if value.__class__ is not Plural:
        raise _arg_error("plural", "Plural or None", value)
    return Plural(
        variant=value.variant,
        count=value.count,
        category=value.category,
        extensions=dict(value.extensions),
    )


def _clone_meta(value: Meta) -> Meta:
    if value.__class__ is not Meta:
        raise _arg_error("meta", "Meta", value)
    return Meta(
        usage_count=value.usage_count,
        last_used=value.last_used,
        first_used=value.first_used,
        created=value.created,
        updated=value.updated,
        max_length=value.max_length,
        min_length=value.min_length,
        extensions=dict(value.extensions),
    )


def _clone_origin(value: Origin | None) -> Origin | None:
    if value is None:
        return None
    if value.__class__ is not Origin:
        raise _arg_error("origin", "Origin or None", value)
    return Origin(
        system=value.system,
        project=value.project,
        creator_id=value.creator_id,
        extensions=dict(value.extensions),
    )


def _clone_comments(values: list[Comment]) -> list[Comment]:
    if not isinstance(values, list):
        raise _arg_error("comments", "list", values)
    copies = []
    for comment in values:
        if comment.__class__ is not Comment:
            raise _arg_error("comment", "Comment", comment)
        copies.append(
            Comment(
                context=comment.context,
                timestamp=comment.timestamp,
                origin=_clone_origin(comment.origin),
                context_key=comment.context_key,
                extensions=dict(comment.extensions),
            )
        )
    return copies


def _clone_context(value: AdjacentContext | None) -> AdjacentContext | None:
    if value is None:
        return None
    if value.__class__ is not AdjacentContext:
        raise _arg_error("context", "AdjacentContext or None", value)
    return AdjacentContext(
        unit_id=value.unit_id,
        source=value.source,
        target=value.target,
        extensions=dict(value.extensions),
    )


def _clone_tag_map(values: Mapping[str, TieData]) -> dict[str, TieData]:
    if not isinstance(values, Mapping):
        raise _arg_error("tag map", "a mapping", values)
    copies = {}
    for ref, code in values.items():
        if not isinstance(ref, str):
            raise _arg_error("tag reference", "str", ref)
        if code.__class__ is not TieData:
            raise _arg_error("tag map value", "TieData", code)
        copies[ref] = TieData(
            id=code.id,
            type=code.type,
            attributes=dict(code.attributes),
            attribute_data=code.attribute_data,
            position=code.position,
            order=code.order,
            pair_id=code.pair_id,
            original_name=code.original_name,
            original_text=code.original_text,
        )
    return copies


def _clone_parts(values: list[TextPart | CodePart]) -> list[TextPart | CodePart]:
    if not isinstance(values, list):
        raise _arg_error("parts", "list", values)
    copies: list[TextPart | CodePart] = []
    for part in values:
        if part.__class__ is TextPart:
            copies.append(TextPart(value=part.value))  # type: ignore[union-attr]
        elif part.__class__ is CodePart:
            copies.append(CodePart(ref=part.ref))  # type: ignore[union-attr]
        else:
            raise _arg_error("part", "TextPart or CodePart", part)
    return copies


def _clone_tags(value: Tags | None) -> Tags | None:
    if value is None:
        return None
    if value.__class__ is not Tags:
        raise _arg_error("tags", "Tags or None", value)
    return Tags(
        source_tag_map=_clone_tag_map(value.source_tag_map),
        target_tag_map=_clone_tag_map(value.target_tag_map),
        source_parts=_clone_parts(value.source_parts),
        target_parts=_clone_parts(value.target_parts),
    )


def _clone_target_tags(value: TargetTags | None) -> TargetTags | None:
    if value is None:
        return None
    if value.__class__ is not TargetTags:
        raise _arg_error("target tags", "TargetTags or None", value)
    return TargetTags(tag_map=_clone_tag_map(value.tag_map), parts=_clone_parts(value.parts))


def _merge_meta(base: Meta, target: Meta) -> Meta:
    """A new `Meta`: each field set on ``target`` wins; extensions merged, target over base."""
    if base.__class__ is not Meta:
        raise _arg_error("base", "Meta", base)
    if target.__class__ is not Meta:
        raise _arg_error("target", "Meta", target)
    extensions = dict(base.extensions)
    extensions.update(target.extensions)
    t = target
    return Meta(
        usage_count=base.usage_count if t.usage_count is None else t.usage_count,
        last_used=base.last_used if t.last_used is None else t.last_used,
        first_used=base.first_used if t.first_used is None else t.first_used,
        created=base.created if t.created is None else t.created,
        updated=base.updated if t.updated is None else t.updated,
        max_length=base.max_length if t.max_length is None else t.max_length,
        min_length=base.min_length if t.min_length is None else t.min_length,
        extensions=extensions,
    )


def _set_target_tags(data: Data, value: TargetTags | None) -> None:
    """Replace the target side of ``data``'s tags with a copy of ``value``."""
    _check_data("data", data)
    copy = _clone_target_tags(value)
    if data.tags is None:
        if copy is not None:
            data.tags = Tags(target_tag_map=copy.tag_map, target_parts=copy.parts)
        return
    if copy is None:
        data.tags.target_tag_map = {}
        data.tags.target_parts = []
    else:
        data.tags.target_tag_map = copy.tag_map
        data.tags.target_parts = copy.parts


def _clear_target_tags(data: Data) -> None:
    """Empty the target side of ``data``'s tags; the source side stays."""
    _check_data("data", data)
    _clear_target_tags_of(data.tags)


def _clone_for_target(unit: Data, selected: TargetData | None, *, keep_legacy: bool) -> Data:
    """A full copy of ``unit`` with no ``targets``, ``selected`` laid over it.

    Without a selected target the copy keeps the unit's older ``target`` (and the
    target side of its tags) only when ``keep_legacy`` is true. With one, its text
    becomes the copy's ``target``; its status (unless unknown), plural (when set),
    set metadata fields, comments (when any), extensions and tags replace or merge
    into the unit's.
    """
    _check_data("unit", unit)
    _check_selected(selected)
    _check_bool("keep_legacy", keep_legacy)
    # Each field is built once in its final form: the same result as copying the
    # unit and then laying the target over the copy.
    if selected is None:
        tags = _clone_tags(unit.tags)
        if not keep_legacy:
            _clear_target_tags_of(tags)
        return Data(
            source=unit.source,
            target=unit.target if keep_legacy else None,
            targets={},
            plural=_clone_plural(unit.plural),
            tags=tags,
            meta=_clone_meta(unit.meta),
            status=unit.status,
            comments=_clone_comments(unit.comments),
            previous_context=_clone_context(unit.previous_context),
            next_context=_clone_context(unit.next_context),
            extensions=dict(unit.extensions),
        )
    # The unit's side is checked even where the target's replaces it.
    plural = _clone_plural(unit.plural)
    comments = _clone_comments(unit.comments)
    if selected.plural is not None:
        plural = _clone_plural(selected.plural)
    if selected.comments:
        comments = _clone_comments(selected.comments)
    status = selected.status
    if status is TranslationStatus.UNKNOWN:
        status = unit.status
    extensions = dict(unit.extensions)
    extensions.update(selected.extensions)
    copy = Data(
        source=unit.source,
        target=selected.text,
        targets={},
        plural=plural,
        tags=_clone_tags(unit.tags),
        meta=_merge_meta(unit.meta, selected.meta),
        status=status,
        comments=comments,
        previous_context=_clone_context(unit.previous_context),
        next_context=_clone_context(unit.next_context),
        extensions=extensions,
    )
    _set_target_tags(copy, selected.tags)
    return copy


def _clear_target_tags_of(tags: Tags | None) -> None:
    if tags is not None:
        tags.target_tag_map = {}
        tags.target_parts = []


# ---------------------------------------------------------------------------
# The older target folded into its locale's entry


_DISAGREE = (
    "its target {target!r} and its {locale!r} translation in targets {text!r} disagree, "
    "and that translation has plural forms: set one of the two"
)


def fold_target(data: Data, locale: str | None, *, target_wins: bool = True) -> Data:
    """``data`` as a writer takes it for a document whose single targets are in ``locale``.

    A unit's ``target`` is its translation in the document's target locale. When the
    unit also has an entry of ``targets`` under that locale, the two are one
    translation, and a copy of the unit is returned whose own ``target`` is cleared.
    With ``target_wins`` (a document whose reader put its translations in ``targets``,
    so that a ``target`` was set after the read) the entry takes the ``target`` text,
    with the unit's status unless it is unknown and the target side of its tags when it
    has one, and keeps its metadata, notes and extensions; an entry with plural forms of
    another text cannot give way to one text, which a ValueError says. Otherwise the
    entry stands, taking the ``target`` text only when it has none. Any other unit is
    returned itself.
    """
    if locale is None:
        return data
    target = data.target
    if target is None:
        return data
    targets = data.targets
    entry = targets.get(locale) if targets else None
    if entry is None or entry.__class__ is not TargetData:
        return data  # a wrong kind is the writer's to report
    if entry.text is None and entry.tags is not None and (entry.tags.parts or entry.tags.tag_map):
        return data  # codes without a text: the writer refuses them
    tags = data.tags
    own_tags = None
    if tags is not None and (tags.target_parts or tags.target_tag_map):
        own_tags = TargetTags(tag_map=tags.target_tag_map, parts=tags.target_parts)
    folded = entry
    if target_wins or entry.text is None:
        same = entry.text == target
        if entry.plural is not None and not same and entry.text is not None:
            raise ValueError(_DISAGREE.format(target=target, locale=locale, text=entry.text))
        status = data.status
        folded = TargetData(
            text=target,
            status=entry.status if status is TranslationStatus.UNKNOWN else status,
            tags=own_tags if own_tags is not None or not same else entry.tags,
            plural=entry.plural,
            meta=entry.meta,
            comments=entry.comments,
            extensions=entry.extensions,
        )
    unit = copy.copy(data)
    unit.target = None
    if own_tags is not None:
        assert tags is not None
        unit.tags = Tags(source_tag_map=tags.source_tag_map, source_parts=tags.source_parts)
    unit.targets = {key: folded if key == locale else value for key, value in targets.items()}
    return unit



# The locale whose entries the units' ``target`` folds into, and whether it wins.
FoldRule = tuple[str, bool]


def fold_rule(document: BaseStructure | StreamingStructure) -> FoldRule | None:
    """How `fold_target` folds the units of ``document``; None when they have no
    single-target locale."""
    locale = _legacy_target_locale(document.target_locale, tuple(document.target_locales))
    if locale is None:
        return None
    # The TMX readers and the XLIFF stream give a unit's translations in ``targets``,
    # also for the document's one target locale: a ``target`` beside them was set later.
    input_format = document.extensions.get("input_format")
    target_wins = input_format == "tmx" or (
        input_format == "xliff" and type(document) is StreamingStructure
    )
    return locale, target_wins


def folded_document(
    document: BaseStructure, output: os.PathLike[str] | str | None = None
) -> BaseStructure:
    """``document`` itself, or a copy sharing its metadata and every unaffected unit whose
    units are `fold_target` of its own; a unit that cannot be folded fails naming it and
    ``output``."""
    rule = fold_rule(document)
    if rule is None:
        return document
    data: dict[Any, Any] | None = None
    for key, unit in document.data.items():
        folded = fold_item_unit(key, unit, rule, output)
        if folded is unit:
            if data is not None:
                data[key] = unit
            continue
        if data is None:
            data = {}
            for earlier, kept in document.data.items():
                if earlier == key:
                    break
                data[earlier] = kept
        data[key] = folded
    if data is None:
        return document
    return BaseStructure(
        source_locale=document.source_locale,
        target_locale=document.target_locale,
        data=data,
        target_locales=document.target_locales,
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=document.target_language,
        target_languages=document.target_languages,
        extensions=document.extensions,
    )


def fold_item_unit(
    key: object, unit: Any, rule: FoldRule, output: os.PathLike[str] | str | None = None
) -> Any:
    """`fold_target` of one document unit by ``rule``; a wrong kind comes back as it is."""
    if unit.__class__ is not Data or unit.target is None or not unit.targets:
        return unit
    try:
        return fold_target(unit, rule[0], target_wins=rule[1])
    except ValueError as error:
        from movra._unit_errors import unit_write_error

        raise unit_write_error(str(key), unit, error, output) from None


def folded_items(
    items: Iterable[Any], rule: FoldRule | None, output: os.PathLike[str] | str | None = None
) -> Iterable[Any]:
    """The pairs of ``items`` with their units folded by ``rule``: ``items`` itself for
    none, else a generator that reads them from its first pull on and closes them
    however it ends."""
    if rule is None:
        return items
    return _folding(items, rule, output)


def _folding(
    items: Iterable[Any], rule: FoldRule, output: os.PathLike[str] | str | None
) -> Generator[Any, None, None]:
    source = iter(items)
    try:
        for item in source:
            if type(item) is tuple and len(item) == 2:
                key, unit = item
                folded = fold_item_unit(key, unit, rule, output)
                if folded is not unit:
                    item = (key, folded)
            yield item
    finally:
        close = getattr(source, "close", None)
        if close is not None:
            close()


# ---------------------------------------------------------------------------
# Target selection


def has_targets(data: Data) -> bool:
    """True when the unit has a translation in ``targets`` or in its older ``target``."""
    _check_data("data", data)
    return bool(data.targets) or data.target is not None


def get_target(data: Data, locale: str) -> TargetData | None:
    """The unit's `TargetData` stored under exactly ``locale``, or None."""
    _check_data("data", data)
    _check_text("locale", locale)
    return data.targets.get(locale)


def selected_target(data: Data, locale: str | None) -> TargetData | None:
    """The translation a writer uses for ``locale`` (None: the document's one target)."""
    _check_data("data", data)
    _check_optional_text("locale", locale)
    targets = data.targets
    if locale is not None:
        return targets.get(locale)
    if len(targets) == 1:
        return next(iter(targets.values()))
    if data.target is None:
        return None
    return TargetData(text=data.target, status=data.status)


def target_text(data: Data, locale: str | None) -> str | None:
    """The translated text for ``locale``; the older ``target`` when nothing is selected."""
    if locale.__class__ is str and data.__class__ is Data:
        # `selected_target` of a locale, without its checks passed already: writers ask
        # for every unit.
        found = data.targets.get(locale)  # type: ignore[arg-type]
        return data.target if found is None else found.text
    selected = selected_target(data, locale)
    if selected is not None:
        return selected.text
    return data.target


def target_status(data: Data, locale: str | None) -> TranslationStatus:
    """The status of the translation for ``locale``; the unit's own when nothing is selected."""
    selected = selected_target(data, locale)
    if selected is not None:
        return selected.status
    return data.status


def _legacy_target_locale(target_locale: str | None, target_locales: tuple[str, ...]) -> str | None:
    """The locale the units' older ``target`` is written in, when the document names one."""
    _check_optional_text("target_locale", target_locale)
    if target_locale is not None:
        return target_locale
    unique = _unique_locales(target_locales)
    return unique[0] if len(unique) == 1 else None


def _base_language(locale: str) -> str:
    """The language subtag of ``locale``, lower-cased: pt_BR gives pt."""
    _check_text("locale", locale)
    return locale.replace("_", "-").partition("-")[0].lower()


def _extend_unique(target: list[str], values: Iterable[str]) -> None:
    """Append each non-empty value of ``values`` that ``target`` does not hold yet."""
    seen: set[str] | None = None
    for value in values:
        _check_text("locale", value)
        if not value:
            continue
        # A short list is searched; a long one (a unit with very many targets) gets a set.
        if seen is None and len(target) > _MAX_DIRECT_SPLIT_TARGET_LOCALES:
            seen = set(target)
        if seen is None:
            if value in target:
                continue
        elif value in seen:
            continue
        else:
            seen.add(value)
        target.append(value)


class _LocaleList:
    """Locales kept once each, in first-seen order, with a set for the membership test."""

    __slots__ = ("locales", "_seen")

    def __init__(self) -> None:
        self.locales: list[str] = []
        self._seen: set[str] = set()

    def extend(self, values: Iterable[str]) -> None:
        for value in values:
            _check_text("locale", value)
            if value and value not in self._seen:
                self._seen.add(value)
                self.locales.append(value)


def _unique_locales(values: Iterable[str]) -> tuple[str, ...]:
    """The non-empty values of ``values``, each once, in first-seen order."""
    kept = _LocaleList()
    kept.extend(values)
    return tuple(kept.locales)


def _document_target_locales(document: BaseStructure) -> tuple[str, ...]:
    """The document's target locales, then its target locale, then every unit's target keys."""
    kept = _LocaleList()
    kept.extend(document.target_locales)
    if document.target_locale is not None:
        kept.extend((document.target_locale,))
    for unit in document.data.values():
        _check_data("unit", unit)
        kept.extend(unit.targets)
    return tuple(kept.locales)


def _validate_requested_locales(locales: tuple[str, ...]) -> None:
    for locale in locales:
        _check_text("target locale", locale)
        if not locale.strip():
            raise ValueError(_EMPTY_LOCALE)


def _validate_locale_count(locales: tuple[str, ...]) -> None:
    if len(locales) > _MAX_SPLIT_TARGET_LOCALES:
        raise ValueError(_TOO_MANY_LOCALES.format(limit=_MAX_SPLIT_TARGET_LOCALES))


def _check_document(document: object) -> None:
    if document.__class__ is not BaseStructure:
        raise _arg_error("document", "BaseStructure", document)


def _select_target(document: BaseStructure, locale: str, *, include_missing: bool) -> BaseStructure:
    """``document`` narrowed to ``locale``: every kept unit copied down to that locale's target."""
    _check_document(document)
    _check_text("locale", locale)
    _check_bool("include_missing", include_missing)
    legacy = _legacy_target_locale(document.target_locale, document.target_locales)
    legacy_matches = legacy is not None and locale == legacy
    data: dict[str, Data] = {}
    for key, unit in document.data.items():
        if not isinstance(key, str):
            raise _arg_error("unit key", "str", key)
        _check_data("unit", unit)
        selected = unit.targets.get(locale)
        keep_legacy = legacy_matches and unit.target is not None
        if selected is None and not keep_legacy and not include_missing:
            continue
        data[key] = _clone_for_target(unit, selected, keep_legacy=keep_legacy)
    base = _base_language(locale)
    return BaseStructure(
        source_locale=document.source_locale,
        target_locale=locale,
        data=data,
        target_locales=(locale,),
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=base,
        target_languages=(base,),
        extensions=dict(document.extensions),
    )


def select_target(document: BaseStructure, locale: str) -> BaseStructure:
    """``document`` narrowed to ``locale``, units without a target for it included."""
    return _select_target(document, locale, include_missing=True)


def _with_unit_notes(document: Any) -> Any:
    """``document`` for a per-target split that keeps the unit's notes in every copy.

    A per-target copy takes a translation's notes in place of the unit's: each
    translation with notes gets the unit's notes first, then its own, marked as
    notes on the target. The document and its units are not changed.
    """
    copy_ = copy.copy(document)
    if type(document) is BaseStructure:
        copy_.data = {key: _unit_notes_kept(unit) for key, unit in document.data.items()}
    else:
        copy_.items = _items_with_unit_notes(document.items)
    return copy_


def _items_with_unit_notes(items: Iterable[Any]) -> Iterator[Any]:
    iterator = iter(items)
    try:
        for item in iterator:
            if isinstance(item, tuple) and len(item) == 2 and item[1].__class__ is Data:
                yield item[0], _unit_notes_kept(item[1])
            else:
                yield item  # refused by the split
    finally:
        _close_iterator(iterator)


def _unit_notes_kept(unit: Data) -> Data:
    targets = unit.targets
    if not any(t.__class__ is TargetData and t.comments for t in targets.values()):
        return unit
    kept: dict[str, Any] = {}
    for locale, target in targets.items():
        if target.__class__ is TargetData and target.comments:
            target = copy.copy(target)
            target.comments = [*unit.comments, *map(_on_target, target.comments)]
        kept[locale] = target
    copy_ = copy.copy(unit)
    copy_.targets = kept
    return copy_


def _on_target(comment: Any) -> Any:
    if comment.__class__ is not Comment or "annotates" in comment.extensions:
        return comment
    marked = copy.copy(comment)
    marked.extensions = {**comment.extensions, "annotates": "target"}
    return marked


# ---------------------------------------------------------------------------
# In-memory split


def split_targets(
    document: BaseStructure, target_locales: tuple[str, ...] = (), *, include_missing: bool = True
) -> dict[str, BaseStructure]:
    """One single-target copy of ``document`` per locale, keyed by locale.

    With no locale requested, the locales are those the document names and those
    its units carry, in that order.
    """
    _check_document(document)
    _check_tuple("target_locales", target_locales)
    _check_bool("include_missing", include_missing)
    _validate_requested_locales(target_locales)
    candidates = target_locales or _document_target_locales(document)
    locales = _unique_locales(candidates)
    _validate_locale_count(locales)
    return {
        locale: _select_target(document, locale, include_missing=include_missing)
        for locale in locales
    }


# ---------------------------------------------------------------------------
# Item sources over spill files


class _SplitLifetime:
    """Shared by a split and its views: true while the spill files exist."""

    __slots__ = ("active",)

    def __init__(self) -> None:
        self.active = False


class _LazyMovraItems(Iterable[tuple[str, Data]]):
    """The units of one spill file, read afresh by every walk while the split is open."""

    __slots__ = ("_path", "_active", "_lifetime")

    def __init__(
        self, path: Path, active: set[_ClosableIterator], lifetime: _SplitLifetime
    ) -> None:
        if not isinstance(active, set):
            raise _arg_error("active", "set", active)
        if lifetime.__class__ is not _SplitLifetime:
            raise _arg_error("lifetime", "_SplitLifetime", lifetime)
        self._path = path
        self._active = active
        self._lifetime = lifetime

    def __iter__(self) -> Iterator[tuple[str, Data]]:
        return self._iter_items()

    def _iter_items(self) -> Generator[tuple[str, Data], None, None]:
        from movra.parsers.movra.extraction import MovraExtractor

        if not self._lifetime.active:
            raise FileNotFoundError(self._path)
        sequence: Any = MovraExtractor(os.fspath(self._path), eager=False).extract()
        if not hasattr(sequence, "close"):
            raise RuntimeError(_NOT_CLOSABLE)
        self._active.add(sequence)
        try:
            # Tested before every item: once the split closes, the walk ends here.
            while self._lifetime.active:
                try:
                    item = next(sequence)
                except StopIteration:
                    break
                yield _check_item(item)
        finally:
            try:
                sequence.close()
            finally:
                self._active.discard(sequence)


class _NativeTargetItems(Iterable[tuple[str, Data]]):
    """The units of a source spill, each reduced by the native reader to one locale's target."""

    __slots__ = ("_path", "_locale", "_legacy_locale", "_include_missing", "_cancellation")

    def __init__(
        self,
        path: Path,
        locale: str,
        legacy_locale: str | None,
        include_missing: bool,
        cancellation: _Cancellation | None,
    ) -> None:
        _check_text("locale", locale)
        _check_optional_text("legacy_locale", legacy_locale)
        _check_bool("include_missing", include_missing)
        self._path = path
        self._locale = locale
        self._legacy_locale = legacy_locale
        self._include_missing = include_missing
        self._cancellation = cancellation

    def __iter__(self) -> Iterator[tuple[str, Data]]:
        return self._iter_items()

    def _iter_items(self) -> Generator[tuple[str, Data], None, None]:
        from movra._movra_native import MovraReader
        from movra.io.atomic import raise_if_cancelled

        reader = MovraReader(os.fspath(self._path))
        try:
            while True:
                raise_if_cancelled(self._cancellation)
                batch = reader.read_target_batch(
                    self._locale, self._legacy_locale, self._include_missing, _TARGET_BATCH_SIZE
                )
                if not isinstance(batch, list):
                    raise _arg_error("read_target_batch()", "list", batch)
                if not batch:
                    break
                yield from batch
        finally:
            reader.close()


# ---------------------------------------------------------------------------
# Streaming split


def _streaming_metadata(
    document: StreamingStructure,
    target_locale: str | None,
    items: Iterable[tuple[str, Data]],
    target_locales: tuple[str, ...],
) -> StreamingStructure:
    """A streamed document with ``document``'s metadata for one target locale (or the source)."""
    base = None if target_locale is None else _base_language(target_locale)
    return StreamingStructure(
        source_locale=document.source_locale,
        target_locale=target_locale,
        items=items,
        target_locales=target_locales,
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=base,
        target_languages=() if base is None else (base,),
        extensions=dict(document.extensions),
    )


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


def _discovering_items(
    items: Iterable[tuple[str, Data]], locales: list[str], cancellation: _Cancellation | None
) -> Generator[tuple[str, Data], None, None]:
    """``items`` unchanged, adding each unit's target locales to ``locales`` as they pass."""
    from movra.io.atomic import raise_if_cancelled

    iterator = iter(items)
    try:
        for item in iterator:
            _check_item(item)
            raise_if_cancelled(cancellation)
            _extend_unique(locales, item[1].targets)
            if len(locales) > _MAX_SPLIT_TARGET_LOCALES:
                _validate_locale_count(tuple(locales))
            yield item
    finally:
        _close_iterator(iterator)


def _abort_quietly(writer: Any) -> None:
    with contextlib.suppress(Exception):
        writer.abort()


class StreamingTargetSplit:
    """A streamed document split into one streamed document per target locale.

    Entering reads the whole stream once and spills it into native-format files in
    a private temporary directory; it returns a mapping of locale to a document
    whose units are read back from that locale's file, as often as wanted while
    the split is open. Leaving closes every reader still open on those files and
    removes the directory. A split is entered at most once, on one thread.

    ``document.split_targets(...)`` makes one.

    Parameters
    ----------
    document : StreamingStructure
        The streamed document to split; its units are read once, on entering.
    target_locales : tuple of str, default ()
        The target locales to split out, each once in first-seen order; () takes every one
        the document names (its ``target_locales``, its ``target_locale``, then the keys of
        the units' ``targets``), as met in the stream.
    include_missing : bool, default True
        Keyword only: keep, in a locale's document, the units without a target for that
        locale.

    Raises
    ------
    TypeError
        ``document`` is no `StreamingStructure`, ``target_locales`` no tuple of str, or
        ``include_missing`` no `bool`.
    ValueError
        A requested locale is empty or blank, or more than 256 locales are requested.
    RuntimeError
        On entering: the split is already open, or was entered before.
    """

    def __init__(
        self,
        document: StreamingStructure,
        target_locales: tuple[str, ...] = (),
        *,
        include_missing: bool = True,
        _cancellation: _Cancellation | None = None,
    ) -> None:
        if document.__class__ is not StreamingStructure:
            raise _arg_error("document", "StreamingStructure", document)
        _check_tuple("target_locales", target_locales)
        _check_bool("include_missing", include_missing)
        _validate_requested_locales(target_locales)
        self._document = document
        self._requested_locales = _unique_locales(target_locales)
        self._include_missing = include_missing
        self._cancellation = _cancellation
        self._temporary_directory: Path | None = None
        self._documents: dict[str, StreamingStructure] = {}
        self._source_document: StreamingStructure | None = None
        self._active_iterators: set[_ClosableIterator] = set()
        self._lifetime = _SplitLifetime()
        self._consumed = False
        _validate_locale_count(self._requested_locales)

    def __enter__(self) -> dict[str, StreamingStructure]:

        if self._temporary_directory is not None:
            raise RuntimeError(_ALREADY_OPEN)
        if self._consumed:
            raise RuntimeError(_NOT_REUSABLE)
        self._consumed = True
        from movra.io.leftovers import spool_directory

        self._temporary_directory = Path(spool_directory(_SPILL_PREFIX))
        self._lifetime.active = True
        try:
            self._documents = self._spool(self._temporary_directory)
        except BaseException:
            self.close()
            raise
        return self._documents

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        """Close the open readers of the views and remove the spill directory."""
        import shutil

        self._lifetime.active = False
        failure: BaseException | None = None
        for iterator in list(self._active_iterators):
            try:
                iterator.close()
            except BaseException as exc:  # the rest are closed and the files removed first
                if failure is None:
                    failure = exc
        self._active_iterators.clear()
        self._documents = {}
        self._source_document = None
        directory, self._temporary_directory = self._temporary_directory, None
        if directory is not None:
            try:
                shutil.rmtree(directory)
            except BaseException as exc:
                if failure is None:
                    failure = exc
        if failure is not None:
            raise failure

    def _view(
        self, locale: str | None, path: Path, target_locales: tuple[str, ...]
    ) -> StreamingStructure:
        items = _LazyMovraItems(path, self._active_iterators, self._lifetime)
        return _streaming_metadata(self._document, locale, items, target_locales)

    def _spool(self, directory: Path) -> dict[str, StreamingStructure]:
        """Spill the stream into ``directory``; the views by locale."""
        requested = self._requested_locales
        if 1 <= len(requested) <= _MAX_DIRECT_SPLIT_TARGET_LOCALES:
            return self._spool_requested(directory)

        from movra.exporters.movra import _export_movra
        from movra.io.atomic import raise_if_cancelled

        document = self._document
        cancellation = self._cancellation
        locales = list(requested)
        _extend_unique(locales, document.target_locales)
        if document.target_locale is not None:
            _extend_unique(locales, (document.target_locale,))
        source_path = directory / _SOURCE_SPILL
        discovering = _discovering_items(document.items, locales, cancellation)
        raise_if_cancelled(cancellation)
        source = _streaming_metadata(
            document, document.target_locale, discovering, document.target_locales
        )
        _export_movra(source, source_path, cancellation)
        # The writer reports a stop for its flag by returning: it is raised here.
        raise_if_cancelled(cancellation)
        self._source_document = self._view(
            document.target_locale, source_path, document.target_locales
        )

        result_locales = requested or tuple(locales)
        _validate_locale_count(result_locales)
        legacy = _legacy_target_locale(document.target_locale, document.target_locales)
        views: dict[str, StreamingStructure] = {}
        for index, locale in enumerate(result_locales):
            target_path = directory / f"target-{index}.movra"
            items = _NativeTargetItems(
                source_path, locale, legacy, self._include_missing, cancellation
            )
            raise_if_cancelled(cancellation)
            _export_movra(
                _streaming_metadata(document, locale, items, (locale,)), target_path, cancellation
            )
            raise_if_cancelled(cancellation)
            views[locale] = self._view(locale, target_path, (locale,))
        return views

    def _source_stream(self) -> StreamingStructure:
        """The whole stream as spilled, on the spool path."""
        if self._source_document is None:
            raise RuntimeError(_NO_SOURCE)
        return self._source_document

    def _spool_requested(self, directory: Path) -> dict[str, StreamingStructure]:
        """One pass over the stream, one native-format writer per requested locale."""
        from movra._movra_native import MovraWriter
        from movra.io.atomic import raise_if_cancelled

        document = self._document
        cancellation = self._cancellation
        include_missing = self._include_missing
        legacy = _legacy_target_locale(document.target_locale, document.target_locales)
        iterator = iter(document.items)
        writers: list[tuple[str, Path, Any]] = []
        try:
            try:
                for index, locale in enumerate(self._requested_locales):
                    path = directory / f"target-{index}.movra"
                    header = _streaming_metadata(document, locale, (), (locale,))
                    writer = MovraWriter(
                        os.fspath(path),
                        header.source_locale,
                        header.target_locale,
                        header.target_locales,
                        header.format_version,
                        header.export_origin,
                        header.export_timestamp,
                        header.source_language,
                        header.target_language,
                        header.target_languages,
                        header.extensions,
                    )
                    writers.append((locale, path, writer))
                outputs = [
                    (locale, legacy is not None and locale == legacy, writer.write)
                    for locale, _path, writer in writers
                ]
                for item in iterator:
                    unit_id, unit = _check_item(item)
                    raise_if_cancelled(cancellation)
                    targets = unit.targets
                    has_legacy = unit.target is not None
                    for locale, legacy_matches, write in outputs:
                        selected = targets.get(locale)
                        keep_legacy = has_legacy and legacy_matches
                        if selected is not None or keep_legacy or include_missing:
                            write(
                                unit_id, _clone_for_target(unit, selected, keep_legacy=keep_legacy)
                            )
                for _locale, _path, writer in writers:
                    raise_if_cancelled(cancellation)
                    writer.close()
                raise_if_cancelled(cancellation)
            except BaseException:
                for _locale, _path, writer in writers:
                    _abort_quietly(writer)
                raise
        finally:
            _close_iterator(iterator)
        return {locale: self._view(locale, path, (locale,)) for locale, path, _writer in writers}


# Imported where used; still readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "shutil": ("shutil", None),
        "tempfile": ("tempfile", None),
    },
)
