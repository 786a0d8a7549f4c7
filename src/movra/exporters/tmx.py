"""Writer of TMX 1.4 files.

One pass over the units: each ``tu`` is streamed through lxml's incremental writer
into an atomic output, so the target is replaced whole once the last unit is
written, or left as it was. Only the header and each ``tuv`` are built in memory.
"""

from __future__ import annotations

import inspect
import json
import os
import threading
from collections.abc import Coroutine, Iterable, Iterator, Mapping, Sequence
from contextlib import AbstractContextManager
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol

from movra._unit_errors import unit_write_error
from movra.data.interchange_meta import (
    RESOURCE_SOURCE_LOCALE_KEY,
    TMX_ATTRIBUTES_KEY,
    TMX_CODE_FORMS_PROP,
    TMX_DOMAIN_TYPE_KEY,
    TMX_HEADER_KEY,
    TMX_HEADER_NOTES_KEY,
    TMX_HEADER_PROPS_KEY,
    TMX_PROPS_KEY,
    TMX_SEGMENT_MARKERS_PROP,
    TMX_SOURCE_TUV_KEY,
    TMX_TU_KEY,
    TMX_TUV_KEY,
    XLIFF_ONLY_CODES,
    XLIFF_UNIT_PROPS,
    dump_json,
    load_json_list,
    load_json_object,
)
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData
from movra.data.targets import fold_rule, fold_target
from movra.export_projection import prepare_export_document
from movra.exporters._inline_codes import (
    CLOSE,
    OPEN,
    STANDALONE,
    TMX_CONTENT_KEY,
    code_content,
    code_kind,
    code_local_name,
    tag_type,
)
from movra.io.atomic import (
    AsyncExportCancelled,
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)
from movra.io.fingerprint import (
    TMX_FINGERPRINT_KEY,
    TMX_FINGERPRINT_PROP,
    check_one_source,
    put_back,
    written_fingerprint,
)
from movra.io.legacy_json_stream import open_movra_json
from movra.parsers.interchange import (
    NativeInterchangeItems,
    refuse_dropping_po_catalogue_header,
    write_po_catalogue_document,
)
from movra.parsers.tmx.xml_utils import _parse_fragment, xml_writer
from movra.types.content import legacy_parts_match_text

if TYPE_CHECKING:
    from lxml import etree
else:
    from movra.parsers.tmx.xml_utils import etree

__all__ = ["export_tmx", "export_tmx_async", "export_tmx_from_json"]

Structure = BaseStructure | StreamingStructure

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"
_EXTENSION_TYPE = "document extensions must map str to str, got {key!r}: {got}"
_VALUE_TYPE = "{what} must be str, got {got}"
_USAGE_TYPE = "Meta.usage_count must be int or None, got {got}"
_TARGET_TYPE = "Data.targets values must be TargetData, got {got}"
_COMMENT_TYPE = "Data.comments items must be Comment, got {got}"
_NOT_NESTED = "TMX inline pair {key!r} is not properly nested"
_NOT_CLOSED = "TMX inline pair {key!r} is not closed"
_NO_TARGET_LOCALE = "{what} has translations but no target language; give a target locale"
_NO_FILE_TARGET_LOCALE = (
    "{what} has translations but no target language in the unit's file {file!r}; "
    "give a target locale"
)
# What a document without a target language is called, by the format it was read from.
_NO_TARGET_KINDS = {"po": "PO catalogue", "tmx": "TMX document", "xliff": "XLIFF document"}
_NO_TARGET_DEFAULT = "document"
_BAD_STORED = "extension {key!r} holds a malformed entry: {value!r}"
_UNDETERMINED = "und"

_XML_NS = "{http://www.w3.org/XML/1998/namespace}"
_XML_LANG = _XML_NS + "lang"
_PROPERTY_PREFIX = "property."
_TOKEN_KEY = "movra.placeholder.token"
# Element written for a code read from an element of this name (TMX or XLIFF).
_TMX_ELEMENTS = {
    "bpt": "bpt",
    "ept": "ept",
    "hi": "hi",
    "it": "it",
    "ph": "ph",
    "ut": "ut",
    "bx": "bpt",
    "sc": "bpt",
    "ex": "ept",
    "ec": "ept",
    "x": "ph",
}
_GENERATED_ELEMENTS = {OPEN: "bpt", CLOSE: "ept", STANDALONE: "ph"}
# XLIFF ``assoc`` values and their TMX letters.
_XLIFF_ASSOC = {"preceding": "p", "following": "f", "both": "b"}
_TYPED_ELEMENTS = frozenset({"bpt", "it", "ph", "hi"})
# A ``sub`` stands only inside a code's text in TMX: at segment level it is a code pair.
_NESTING_NAMES = frozenset({"hi"})
_INDENTS = tuple("\n" + "  " * level for level in range(5))

# Header attribute, extension key, value when the key is absent.
_HEADER_DEFAULTS = (
    ("creationtool", "tool_name", "movra"),
    ("creationtoolversion", "tool_version", "0.1"),
    ("segtype", "segmentation", "sentence"),
    ("o-tmf", "translation_memory_format", "movra"),
)


class XmlWriter(Protocol):
    """The part of lxml's incremental writer that the exporter uses."""

    def write_declaration(self) -> None: ...

    def element(
        self, tag: str, attrib: Mapping[str, str] | None = None, **kwargs: Any
    ) -> AbstractContextManager[Any]: ...

    def write(self, *args: Any) -> None: ...


class _Closable(Protocol):
    def close(self) -> None: ...


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


# ---------------------------------------------------------------------------
# Entry points


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_resolve(resolve_placeholders: object) -> None:
    if resolve_placeholders.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


def _check_export_arguments(document: object, resolve_placeholders: object) -> None:
    if document.__class__ is not BaseStructure and document.__class__ is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    _check_resolve(resolve_placeholders)


def export_tmx(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> None:
    """Write ``document`` as a TMX 1.4 file at ``filepath``, atomically."""
    _check_export_arguments(document, resolve_placeholders)
    _write_document(document, filepath, resolve_placeholders, None)


def _write_document(
    document: Structure,
    filepath: os.PathLike[str] | str,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    if write_po_catalogue_document(
        document, filepath, "tmx", resolve_placeholders=resolve_placeholders
    ):
        return
    refuse_dropping_po_catalogue_header(document, "tmx")
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, output=filepath
    )
    if _streamed_xliff(document):
        prepared.target_locale = None
    _export_tmx(prepared, filepath, cancellation)


def _streamed_xliff(document: Structure) -> bool:
    """Whether ``document`` streams an XLIFF file: a unit's own ``target`` there is one of a
    file without a target language (the other files' come under their locales)."""
    if type(document) is not StreamingStructure:
        return False
    items = document.items
    return isinstance(items, NativeInterchangeItems) and items.input_format == "xliff"


@inspect.markcoroutinefunction
def export_tmx_async(
    document: Structure, filepath: os.PathLike[str] | str, *, resolve_placeholders: bool = True
) -> Coroutine[Any, Any, None]:
    """Write ``document`` as a TMX 1.4 file on a worker thread.

    The arguments are checked at the call. Preparation and writing both run in the
    worker; cancelling the awaiting task stops it at its next check and raises
    ``CancelledError`` once it has finished, with the target left as it was.
    """
    _check_export_arguments(document, resolve_placeholders)

    def worker(cancellation: threading.Event) -> None:
        _write_document(document, filepath, resolve_placeholders, cancellation)

    return run_cancellable_export(worker)


def export_tmx_from_json(
    source_json: os.PathLike[str] | str,
    target_tmx: os.PathLike[str] | str,
    *,
    resolve_placeholders: bool = True,
    cancellation: _Cancellation | None = None,
) -> None:
    """Write the native JSON document at ``source_json`` as a TMX 1.4 file, unit by unit.

    A set ``cancellation`` flag stops the export at its next check and leaves the
    target as it was.
    """
    _check_resolve(resolve_placeholders)
    document = open_movra_json(source_json)
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, output=target_tmx
    )
    _export_tmx(prepared, target_tmx, cancellation)


# ---------------------------------------------------------------------------
# Document


def _iter_items(document: Structure) -> Iterable[Any]:
    """The document's (unit key, ``Data``) pairs: a view of its mapping, or its own items."""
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
        raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
    unit_id, unit = item
    if not isinstance(unit_id, str) or unit.__class__ is not Data:
        raise TypeError(_ITEM_TYPE.format(got=f"({type(unit_id).__name__}, {type(unit).__name__})"))
    return unit_id, unit


_NO_ITEM = object()


def _indent(xf: XmlWriter, level: int) -> None:
    xf.write(_INDENTS[level])


def _export_tmx(
    document: Structure,
    filepath: os.PathLike[str] | str,
    cancellation: _Cancellation | None,
) -> None:
    """Write ``document`` as TMX at ``filepath``.

    Returns None, also when ``cancellation`` stopped it: the target is then left as
    it was. The item iterator is closed however the call ends.
    """
    path = Path(filepath)
    items: Iterator[Any] = iter(_iter_items(document))
    try:
        with atomic_output_path(path, "wb", cancellation=cancellation) as stream:
            # The header names the source document's fingerprint, the document's own or
            # its first unit's.
            first = next(items, _NO_ITEM)
            fingerprint = written_fingerprint(
                document.extensions, None if first is _NO_ITEM else _check_item(first)[1].extensions
            )
            units = items if first is _NO_ITEM else put_back(first, items)
            first = None  # held no longer than any other unit
            with xml_writer(stream) as xf:
                xf.write_declaration()
                with xf.element("tmx", version="1.4"):
                    _indent(xf, 1)
                    target_locale = _single_target_locale(document)
                    header = _build_header(document)
                    if fingerprint and TMX_FINGERPRINT_KEY not in document.extensions:
                        prop = etree.Element("prop", type=TMX_FINGERPRINT_PROP)
                        prop.text = fingerprint
                        header.insert(0, prop)
                    _indent_header(header)
                    xf.write(header)
                    _indent(xf, 1)
                    with xf.element("body"):
                        for item in units:
                            unit_id, unit = _check_item(item)
                            raise_if_cancelled(cancellation)
                            check_one_source(fingerprint, unit.extensions, unit_id)
                            _indent(xf, 2)
                            try:
                                _write_tu(xf, unit_id, unit, document, target_locale)
                            except ValueError as error:
                                raise unit_write_error(unit_id, unit, error, path) from None
                        raise_if_cancelled(cancellation)
                        _indent(xf, 1)
                    _indent(xf, 0)
            raise_if_cancelled(cancellation)
            stream.write(b"\n")
    except AsyncExportCancelled:
        pass
    finally:
        _close_iterator(items)


def _property_type(key: str) -> str:
    return key[len(_PROPERTY_PREFIX) :] if key.startswith(_PROPERTY_PREFIX) else key


def _build_header(document: Structure) -> Any:
    extensions = document.extensions
    for key, value in extensions.items():
        if not isinstance(key, str) or not isinstance(value, str):
            raise TypeError(_EXTENSION_TYPE.format(key=key, got=type(value).__name__))
    source_locale = document.source_locale or _UNDETERMINED
    attributes = {name: extensions.get(key, default) for name, key, default in _HEADER_DEFAULTS}
    attributes["adminlang"] = extensions.get("admin_locale", source_locale)
    attributes["srclang"] = source_locale
    attributes["datatype"] = extensions.get("data_type", "text")
    if document.export_timestamp:
        attributes["creationdate"] = document.export_timestamp
    kept = load_json_object(extensions.get(TMX_HEADER_KEY), TMX_HEADER_KEY)
    kept_attributes = _stored_attributes(kept.get("attributes", {}), TMX_HEADER_KEY)
    written_source = kept_attributes.pop("srclang", None)
    if written_source is not None and _writes_as(written_source, document.source_locale):
        attributes["srclang"] = written_source
    for name, value in kept_attributes.items():
        attributes.setdefault(name, value)
    header = etree.Element("header", _qualified(attributes))
    notes = load_json_list(extensions, TMX_HEADER_NOTES_KEY)
    skipped = () if notes is None else ("property.note",)
    for prop_type, value, own in _prop_pairs(extensions, TMX_HEADER_PROPS_KEY, skipped, True):
        prop = etree.SubElement(header, "prop", _qualified({"type": prop_type, **own}))
        prop.text = value
    for note in notes or ():
        # A note is its text, or its text and its own attributes.
        if isinstance(note, list) and len(note) == 2 and isinstance(note[0], str):
            note, own = note[0], _stored_attributes(note[1], TMX_HEADER_NOTES_KEY)
        else:
            own = {}
        if not isinstance(note, str):
            raise ValueError(_BAD_STORED.format(key=TMX_HEADER_NOTES_KEY, value=note))
        etree.SubElement(header, "note", _qualified(own)).text = note
    ude = kept.get("ude", [])
    if not isinstance(ude, list):
        raise ValueError(_BAD_STORED.format(key=TMX_HEADER_KEY, value=ude))
    for entry in ude:
        if not isinstance(entry, dict) or not isinstance(entry.get("maps", []), list):
            raise ValueError(_BAD_STORED.format(key=TMX_HEADER_KEY, value=entry))
        element = etree.SubElement(
            header,
            "ude",
            _qualified(_stored_attributes(entry.get("attributes", {}), TMX_HEADER_KEY)),
        )
        for mapping in entry.get("maps", []):
            etree.SubElement(
                element, "map", _qualified(_stored_attributes(mapping, TMX_HEADER_KEY))
            )
    return header


def _writes_as(written: str, locale: str | None) -> bool:
    """Whether a language written in the source file still names ``locale``: "" and
    "*all*" name none and stay."""
    if written in ("", "*all*"):
        return True
    return locale is not None and _language_key(written) == _language_key(locale)


def _language_key(locale: str) -> str:
    return locale.replace("_", "-").lower()


def _stored_attributes(value: object, key: str) -> dict[str, str]:
    if not (
        isinstance(value, dict)
        and all(isinstance(k, str) and isinstance(v, str) for k, v in value.items())
    ):
        raise ValueError(_BAD_STORED.format(key=key, value=value))
    return dict(value)


def _qualified(attributes: Mapping[str, str]) -> dict[str, str]:
    """Attributes by their lxml names: "xml:lang" in the XML namespace."""
    return {
        _XML_NS + name[4:] if name.startswith("xml:") else name: value
        for name, value in attributes.items()
    }


def _normalize_key(value: str) -> str:
    return value.lower().replace(" ", "_").replace("-", "_")


def _prop_pairs(
    extensions: Mapping[str, Any], pairs_key: str, skipped: Sequence[str], keep_empty: bool
) -> list[tuple[str, str, dict[str, str]]]:
    """The (type, text, attributes) props of the ``property.`` keys: as read, then the others.

    The props listed under ``pairs_key`` come first, in their order and with their
    types as written; the last one of a key carries the key's current value, and
    those of keys no longer present are dropped. A ``skipped`` key is no prop of
    its own, but the props listed under it are written as they were read.
    """
    current = {key: value for key, value in extensions.items() if key.startswith(_PROPERTY_PREFIX)}
    pairs: list[tuple[str, str, dict[str, str]]] = []
    listed: set[str] = set()
    stored = load_json_list(extensions, pairs_key) or []
    keyed = []
    for entry in stored:
        # [type, text], or [type, text, {the prop's own attributes}].
        if not (
            isinstance(entry, list)
            and len(entry) in (2, 3)
            and all(isinstance(part, str) for part in entry[:2])
        ):
            raise ValueError(_BAD_STORED.format(key=pairs_key, value=entry))
        own = _stored_attributes(entry[2], pairs_key) if len(entry) == 3 else {}
        key = _PROPERTY_PREFIX + _normalize_key(entry[0] or "unknown")
        keyed.append((entry[0], entry[1], key, own))
    last = {key: index for index, (_, _, key, _) in enumerate(keyed)}
    for index, (prop_type, text, key, own) in enumerate(keyed):
        if key not in current:
            continue
        value = current[key] if last[key] == index and key not in skipped else text
        if not isinstance(value, str):
            raise TypeError(
                _VALUE_TYPE.format(what=f"property {prop_type!r}", got=type(value).__name__)
            )
        pairs.append((prop_type, value, own))
        listed.add(key)
    for key, value in current.items():
        if key in listed or key in skipped:
            continue
        if not isinstance(value, str):
            raise TypeError(
                _VALUE_TYPE.format(
                    what=f"property {_property_type(key)!r}", got=type(value).__name__
                )
            )
        if keep_empty or value:
            pairs.append((_property_type(key), value, {}))
    return pairs


def _indent_header(header: Any) -> None:
    if not len(header):
        return
    header.text = _INDENTS[2]
    for prop in header:
        prop.tail = _INDENTS[2]
    header[-1].tail = _INDENTS[1]


# ---------------------------------------------------------------------------
# Translation units


class _CommentSummary:
    """The first non-empty origin values and context key over a unit's comments."""

    __slots__ = ("context_key", "creator_id", "project", "system")

    def __init__(self) -> None:
        self.creator_id: str | None = None
        self.project: str | None = None
        self.system: str | None = None
        self.context_key: str | None = None


def _comment_summary(unit: Data) -> _CommentSummary:
    summary = _CommentSummary()
    for comment in unit.comments:
        origin = _check_comment(comment).origin
        if summary.context_key is None and comment.context_key:
            summary.context_key = comment.context_key
        if origin is None:
            continue
        if summary.creator_id is None and origin.creator_id:
            summary.creator_id = origin.creator_id
        if summary.project is None and origin.project:
            summary.project = origin.project
        if summary.system is None and origin.system:
            summary.system = origin.system
        if (
            summary.creator_id is not None
            and summary.project is not None
            and summary.system is not None
            and summary.context_key is not None
        ):
            break
    return summary


def _check_comment(comment: Any) -> Comment:
    if comment.__class__ is not Comment:
        raise TypeError(_COMMENT_TYPE.format(got=type(comment).__name__))
    return comment


def _unit_id_attributes(unit_id: str, unit: Data, document: Structure) -> dict[str, str]:
    extensions = unit.extensions
    if "unit_id" not in extensions:
        return {"tuid": unit_id}
    value = extensions["unit_id"]
    if not isinstance(value, str):
        raise TypeError(_VALUE_TYPE.format(what="extension 'unit_id'", got=type(value).__name__))
    if value and document.extensions.get("input_format") == "xliff" and _renumbered(unit_id, value):
        # A later unit of a repeated XLIFF id (one per file of a streamed document):
        # its own key keeps the tuids of the file apart. A TMX's repeated tuids stay.
        return {"tuid": unit_id}
    return {"tuid": value} if value else {}


def _renumbered(key: str, unit_id: str) -> bool:
    """Whether ``key`` is ``unit_id`` numbered "#2", "#3", … by a reader it repeated in."""
    suffix = key[len(unit_id) + 1 :]
    return (
        key.startswith(unit_id)
        and key[len(unit_id) : len(unit_id) + 1] == "#"
        and suffix.isascii()
        and suffix.isdigit()
    )


def _single_target_locale(document: Structure) -> str | None:
    """The locale of the units' single ``target``: the document's, or for a PO catalogue
    the "Language" of its stored header."""
    locale = document.target_locale
    if locale is not None or document.extensions.get("input_format") != "po":
        return locale
    raw = document.extensions.get("po_metadata_json")
    if not isinstance(raw, str):
        return None
    try:
        fields = json.loads(raw)
    except (ValueError, RecursionError):
        return None
    language = fields.get("Language") if isinstance(fields, dict) else None
    if isinstance(language, str) and language.strip():
        return language.strip()
    return None


def _write_tu(
    xf: XmlWriter,
    unit_id: str,
    unit: Data,
    document: Structure,
    target_locale: str | None = None,
) -> None:
    attributes = _unit_id_attributes(unit_id, unit, document)
    meta = unit.meta
    if meta.created:
        attributes["creationdate"] = meta.created
    if meta.updated:
        attributes["changedate"] = meta.updated
    summary = _comment_summary(unit) if unit.comments else _CommentSummary()
    if summary.creator_id is not None:
        attributes["creationid"] = summary.creator_id
    if meta.extensions:
        change_id = meta.extensions.get("change_id")
        if change_id:
            attributes["changeid"] = change_id
    usage_count = _usage_count_text(meta)
    if usage_count is not None:
        attributes["usagecount"] = usage_count
    if meta.last_used is not None:
        attributes["lastusagedate"] = meta.last_used
    if target_locale is None:
        target_locale = _single_target_locale(document)
    if unit.target is not None and target_locale is None:
        # Written under no language, a translation would read back as a second source.
        input_format = document.extensions.get("input_format")
        what = _NO_TARGET_KINDS.get(input_format, _NO_TARGET_DEFAULT)  # type: ignore[arg-type]
        resource = unit.extensions.get("resource") if input_format == "xliff" else None
        if isinstance(resource, str):
            raise ValueError(_NO_FILE_TARGET_LOCALE.format(what=what, file=resource))
        raise ValueError(_NO_TARGET_LOCALE.format(what=what))
    single = target_locale is not None and unit.target is not None
    # The unit's notes on its target go into the tuv of the target locale, or with none,
    # of the unit's only target; at the tu when that tuv is not written.
    notes_locale = target_locale
    if notes_locale is None and unit.target is None and len(unit.targets) == 1:
        notes_locale = next(iter(unit.targets))
    notes_target = None if single or notes_locale is None else unit.targets.get(notes_locale)
    target_notes = single or (
        notes_target.__class__ is TargetData and notes_target.text is not None
    )
    extensions = unit.extensions
    source_locale = (
        _optional_text(extensions, RESOURCE_SOURCE_LOCALE_KEY)
        or document.source_locale
        or _UNDETERMINED
    )
    kept = _stored_attributes(
        load_json_object(extensions.get(TMX_TU_KEY), TMX_TU_KEY).get("attributes", {}), TMX_TU_KEY
    )
    written_source = kept.pop("srclang", None)
    if source_locale != (document.source_locale or _UNDETERMINED):
        # A source in another language than the document's names it on its unit.
        attributes["srclang"] = source_locale
    if written_source is not None and _writes_as(written_source, source_locale):
        attributes["srclang"] = written_source
    for name, value in kept.items():
        attributes.setdefault(name, value)
    # By their literal names: lxml's incremental writer would bind the XML
    # namespace to a generated prefix.
    with xf.element("tu", attributes):
        _write_unit_properties(xf, unit, summary)
        # Notes read from a tuv go back into it.
        _write_comments(xf, unit, ("source", "target") if target_notes else ("source",))
        tags = unit.tags
        source = _TuvExtras(extensions.get(TMX_SOURCE_TUV_KEY), TMX_SOURCE_TUV_KEY)
        source.add_notes(unit.comments, "source")
        if tags is None:
            _write_tuv(xf, source_locale, unit.source, [], {}, source)
        else:
            _write_tuv(
                xf, source_locale, unit.source, tags.source_parts, tags.source_tag_map, source
            )
        if single:
            assert target_locale is not None and unit.target is not None
            own = _TuvExtras(extensions.get(TMX_TUV_KEY), TMX_TUV_KEY)
            own.add_notes(unit.comments, "target")
            if tags is None:
                _write_tuv(xf, target_locale, unit.target, [], {}, own)
            else:
                _write_tuv(
                    xf, target_locale, unit.target, tags.target_parts, tags.target_tag_map, own
                )
        for locale, target in unit.targets.items():
            if target.__class__ is not TargetData:
                raise TypeError(_TARGET_TYPE.format(got=type(target).__name__))
            text = target.text
            if text is not None:
                target_tags = target.tags
                extras = _TuvExtras(target.extensions.get(TMX_TUV_KEY), TMX_TUV_KEY)
                if target is notes_target:
                    extras.add_notes(unit.comments, "target")
                extras.add_notes(target.comments, None)
                _write_tuv(
                    xf,
                    locale,
                    text,
                    _target_parts(target_tags),
                    _target_tag_map(target_tags),
                    extras,
                )
        _indent(xf, 2)


def _write_unit_properties(xf: XmlWriter, unit: Data, comment_summary: _CommentSummary) -> None:
    status = unit.status
    if status is not TranslationStatus.UNKNOWN:
        _write_prop(xf, "x-status", status.value)
    previous = unit.previous_context
    if previous is not None:
        _write_prop_if_present(xf, "x-previous-id", previous.unit_id)
        _write_prop_if_present(xf, "x-previous-source-text", previous.source)
        _write_prop_if_present(xf, "x-previous-target-text", previous.target)
    following = unit.next_context
    if following is not None:
        _write_prop_if_present(xf, "x-next-id", following.unit_id)
        _write_prop_if_present(xf, "x-next-source-text", following.source)
        _write_prop_if_present(xf, "x-next-target-text", following.target)
    _write_prop_if_present(xf, "x-project", comment_summary.project)
    _write_prop_if_present(xf, "x-system", comment_summary.system)
    _write_prop_if_present(xf, "x-context", comment_summary.context_key)
    domain = _optional_text(unit.extensions, "domain")
    if domain is not None:
        _write_prop(xf, _domain_type(unit), domain)
    for prop_type, value, own in _prop_pairs(unit.extensions, TMX_PROPS_KEY, (), False):
        _write_prop(xf, prop_type, value, own)
    for prop_type, key in XLIFF_UNIT_PROPS.items():
        flag = _optional_text(unit.extensions, key)
        if flag is not None:
            # Written even when empty: the attribute was there.
            _write_prop(xf, prop_type, flag)


def _domain_type(unit: Data) -> str:
    """The type of the domain prop: as read ("x-Domain"), else "x-domain"."""
    written = _optional_text(unit.extensions, TMX_DOMAIN_TYPE_KEY)
    return written if written and written.lower() == "x-domain" else "x-domain"


def _usage_count_text(meta: Any) -> str | None:
    """The ``usagecount`` to write: the count, as read when the text read still says it."""
    usage_count = meta.usage_count
    if usage_count is not None and (
        not isinstance(usage_count, int) or isinstance(usage_count, bool)
    ):
        raise TypeError(_USAGE_TYPE.format(got=type(usage_count).__name__))
    raw = meta.extensions.get("usage_count_raw") if meta.extensions else None
    if isinstance(raw, str) and raw:
        if usage_count is None:
            return raw
        if raw.isdecimal() and len(raw) < 4300 and int(raw) == usage_count:
            return raw
    return None if usage_count is None else str(usage_count)


def _tuv_side(comment: Comment) -> object:
    """The ``tuv`` a note was read from ("source" or "target"), else None."""
    return comment.extensions.get("annotates") if comment.extensions else None


def _write_comments(xf: XmlWriter, unit: Data, sides: Sequence[str] = ()) -> None:
    for comment in unit.comments:
        context = _check_comment(comment).context
        if context and _tuv_side(comment) not in sides:
            _indent(xf, 3)
            with xf.element("note", _note_attributes(comment)):
                xf.write(context)


def _note_attributes(comment: Comment) -> dict[str, str]:
    """The attributes a TMX note was read with."""
    stored = comment.extensions.get(TMX_ATTRIBUTES_KEY) if comment.extensions else None
    if stored is None:
        return {}
    return _stored_attributes(load_json_object(stored, TMX_ATTRIBUTES_KEY), TMX_ATTRIBUTES_KEY)


def _write_prop(
    xf: XmlWriter, prop_type: str, value: str, own: Mapping[str, str] | None = None
) -> None:
    if not isinstance(value, str):
        raise TypeError(
            _VALUE_TYPE.format(what=f"property {prop_type!r}", got=type(value).__name__)
        )
    _indent(xf, 3)
    with xf.element("prop", {"type": prop_type, **(own or {})}):
        xf.write(value)


def _write_prop_if_present(xf: XmlWriter, prop_type: str, value: str | None) -> None:
    if value is None or value == "":
        return
    _write_prop(xf, prop_type, value)


def _target_parts(tags: TargetTags | None) -> list[Any]:
    return [] if tags is None else tags.parts


def _target_tag_map(tags: TargetTags | None) -> dict[str, TieData]:
    return {} if tags is None else tags.tag_map


def _optional_text(extensions: Mapping[str, Any], key: str) -> str | None:
    value = extensions.get(key)
    if value is not None and not isinstance(value, str):
        raise TypeError(_VALUE_TYPE.format(what=f"extension {key!r}", got=type(value).__name__))
    return value


class _TuvExtras:
    """Attributes, props and notes of a ``tuv`` besides its language and segment."""

    __slots__ = ("attributes", "props", "notes")

    def __init__(self, stored: object, key: str) -> None:
        self.attributes: dict[str, str] = {}
        self.props: list[tuple[str, str, dict[str, str]]] = []
        self.notes: list[tuple[str, dict[str, str]]] = []
        if stored is None:
            return
        try:
            value = json.loads(stored) if isinstance(stored, str) else None
        except ValueError:
            value = None
        attributes = value.get("attributes", {}) if isinstance(value, dict) else None
        props = value.get("props", []) if isinstance(value, dict) else None
        if not (
            isinstance(attributes, dict)
            and all(isinstance(k, str) and isinstance(v, str) for k, v in attributes.items())
            and isinstance(props, list)
            and all(
                isinstance(p, list) and len(p) in (2, 3) and all(isinstance(x, str) for x in p[:2])
                for p in props
            )
        ):
            raise ValueError(_BAD_STORED.format(key=key, value=stored))
        self.attributes = _qualified(attributes)
        self.props = [
            (p[0], p[1], _stored_attributes(p[2], key) if len(p) == 3 else {}) for p in props
        ]

    def add_notes(self, comments: Sequence[Comment], side: str | None) -> None:
        """The notes of ``comments`` read from this side's tuv (every one for None)."""
        for comment in comments:
            context = _check_comment(comment).context
            if context and (side is None or _tuv_side(comment) == side):
                self.notes.append((context, _note_attributes(comment)))


def _write_tuv(
    xf: XmlWriter,
    locale: str,
    text: str,
    parts: Sequence[Any],
    tag_map: Mapping[str, TieData],
    extras: _TuvExtras | None = None,
) -> None:
    _indent(xf, 3)
    markers = _segment_markers(text, parts, tag_map)
    if markers:
        # TMX has no segment markers: the seg holds their content, a prop where they stood.
        parts = [p for p in parts if not (isinstance(p, CodePart) and p.ref in markers[1])]
        text = "".join(
            p.value
            if isinstance(p, TextPart)
            else (tag_map[p.ref].attributes.get(_TOKEN_KEY, "") if p.ref in tag_map else "")
            for p in parts
        )
        extras = extras or _TuvExtras(None, TMX_TUV_KEY)
        extras.props.append((TMX_SEGMENT_MARKERS_PROP, dump_json(markers[0]), {}))
    forms = _code_forms(text, parts, tag_map)
    if forms is not None:
        # g, x, bx and ex are written as bpt, ept and ph: a prop says which they were.
        extras = extras or _TuvExtras(None, TMX_TUV_KEY)
        extras.props.append((TMX_CODE_FORMS_PROP, dump_json(forms), {}))
    tuv = _build_tuv(locale, text, parts, tag_map)
    if extras is not None:
        for name, value in extras.attributes.items():
            if name != _XML_LANG:
                tuv.set(name, value)
        position = 0
        for prop_type, value, own in extras.props:
            prop = etree.Element("prop", _qualified({"type": prop_type, **own}))
            prop.text = value
            tuv.insert(position, prop)
            position += 1
        for note, own in extras.notes:
            element = etree.Element("note", _qualified(own))
            element.text = note
            tuv.insert(position, element)
            position += 1
    tuv.text = _INDENTS[4]
    for child in tuv[:-1]:
        child.tail = _INDENTS[4]
    tuv[-1].tail = _INDENTS[3]
    xf.write(tuv)


def _is_segment_marker(code: TieData) -> bool:
    return code_local_name(code) == "mrk" and code.attributes.get("mtype") == "seg"


def _segment_markers(
    text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData]
) -> tuple[list[list[Any]], set[str]] | None:
    """The XLIFF segment markers of a side as a TMX prop value, and their refs; None
    when it has none (or its parts are not written)."""
    if not any(
        isinstance(p, CodePart) and (c := tag_map.get(p.ref)) is not None and _is_segment_marker(c)
        for p in parts
    ) or not legacy_parts_match_text(text, parts, tag_map):
        return None
    markers: list[list[Any]] = []
    refs: set[str] = set()
    offset = codes = 0
    for part in parts:
        if isinstance(part, TextPart):
            if part.value:
                offset += len(part.value)
                codes = 0
            continue
        code = tag_map.get(part.ref)
        if code is None:
            continue
        if not _is_segment_marker(code):
            codes += 1
            continue
        kind = "open" if _is_open(code.type) else "close"
        own = {k: v for k, v in code.attributes.items() if not k.startswith("movra.")}
        markers.append([offset, codes, kind, _pair_key(code), own])
        refs.add(part.ref)
    return markers, refs


def _code_forms(
    text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData]
) -> list[Any] | None:
    """For each code a side writes, in order, its XLIFF element and attributes when TMX
    has no such element, else None; None for a side without such a code."""
    codes = [
        code
        for part in parts
        if isinstance(part, CodePart) and (code := tag_map.get(part.ref)) is not None
    ]
    if not any(code_local_name(code) in XLIFF_ONLY_CODES for code in codes):
        return None
    if not legacy_parts_match_text(text, parts, tag_map):
        return None
    return [
        [
            code_local_name(code),
            {k: v for k, v in code.attributes.items() if not k.startswith("movra.")},
        ]
        if code_local_name(code) in XLIFF_ONLY_CODES
        else None
        for code in codes
    ]


def _build_tuv(locale: str, text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> Any:
    tuv = etree.Element("tuv", {_XML_LANG: locale})
    tuv.append(_build_seg(text, parts, tag_map))
    return tuv


# ---------------------------------------------------------------------------
# Element-building twin of the unit writer (not used by the exporter)


def _build_tu(unit_id: str, unit: Data, document: BaseStructure) -> Any:
    if document.__class__ is not BaseStructure:
        raise _type_error("document", "BaseStructure", document)
    rule = fold_rule(document)
    if rule is not None:
        unit = fold_target(unit, rule[0], target_wins=rule[1])
    attributes = _unit_id_attributes(unit_id, unit, document)
    meta = unit.meta
    if meta.created:
        attributes["creationdate"] = meta.created
    if meta.updated:
        attributes["changedate"] = meta.updated
    summary = _comment_summary(unit)
    if summary.creator_id is not None:
        attributes["creationid"] = summary.creator_id
    change_id = meta.extensions.get("change_id")
    if change_id:
        attributes["changeid"] = change_id
    if meta.usage_count is not None:
        attributes["usagecount"] = str(meta.usage_count)
    tu = etree.Element("tu", attributes)
    _append_unit_properties(tu, unit, summary)
    _append_comments(tu, unit)
    tags = unit.tags
    source_parts = [] if tags is None else tags.source_parts
    source_map = {} if tags is None else tags.source_tag_map
    tu.append(_build_tuv(document.source_locale, unit.source, source_parts, source_map))
    target_locale = _single_target_locale(document)
    if target_locale is not None and unit.target is not None:
        target_parts = [] if tags is None else tags.target_parts
        target_map = {} if tags is None else tags.target_tag_map
        tu.append(_build_tuv(target_locale, unit.target, target_parts, target_map))
    for locale, target in unit.targets.items():
        if target.text is not None:
            tu.append(
                _build_tuv(
                    locale, target.text, _target_parts(target.tags), _target_tag_map(target.tags)
                )
            )
    return tu


def _append_unit_properties(
    tu: Any, unit: Data, comment_summary: _CommentSummary | None = None
) -> None:
    summary = _comment_summary(unit) if comment_summary is None else comment_summary
    if unit.status is not TranslationStatus.UNKNOWN:
        _append_prop_if_present(tu, "x-status", unit.status.value)
    for prefix, context in (("x-previous-", unit.previous_context), ("x-next-", unit.next_context)):
        if context is not None:
            _append_prop_if_present(tu, prefix + "id", context.unit_id)
            _append_prop_if_present(tu, prefix + "source-text", context.source)
            _append_prop_if_present(tu, prefix + "target-text", context.target)
    _append_prop_if_present(tu, "x-project", summary.project)
    _append_prop_if_present(tu, "x-system", summary.system)
    _append_prop_if_present(tu, "x-context", summary.context_key)
    domain = _optional_text(unit.extensions, "domain")
    if domain is not None:
        etree.SubElement(tu, "prop", {"type": _domain_type(unit)}).text = domain
    for prop_type, value, own in _prop_pairs(unit.extensions, TMX_PROPS_KEY, (), False):
        etree.SubElement(tu, "prop", _qualified({"type": prop_type, **own})).text = value


def _append_comments(tu: Any, unit: Data) -> None:
    for comment in unit.comments:
        if comment.context:
            note = etree.SubElement(tu, "note")
            note.text = comment.context


def _append_prop_if_present(tu: Any, prop_type: str, value: str | None) -> None:
    if value is None or value == "":
        return
    prop = etree.SubElement(tu, "prop", type=prop_type)
    prop.text = value


# ---------------------------------------------------------------------------
# Inline content


def _is_open(tie_type: Any) -> bool:
    return str.__str__(tie_type).endswith(".open")


def _is_close(tie_type: Any) -> bool:
    return str.__str__(tie_type).endswith(".close")


def _pair_key(code: TieData) -> str:
    pair_id = code.pair_id
    return pair_id if pair_id else code.id


def _order_of(code: TieData) -> int:
    return code.order


def _pair_numbers(tag_map: Mapping[str, TieData]) -> dict[str, str]:
    numbers: dict[str, str] = {}
    for code in sorted(tag_map.values(), key=_order_of):
        pair_id = code.pair_id
        if pair_id is None or pair_id in numbers:
            continue
        numbers[pair_id] = str(len(numbers))
    return numbers


def _pair_labels(tag_map: Mapping[str, TieData]) -> dict[str, str]:
    """The ``i`` of each pair of a segment: the ``i`` it was read with, else the id of
    its opening code, else its number; two pairs never share one."""
    by_pair: dict[str, list[TieData]] = {}
    for code in sorted(tag_map.values(), key=_order_of):
        if code.pair_id is not None:
            by_pair.setdefault(code.pair_id, []).append(code)
    labels: dict[str, str] = {}
    used: set[str] = set()
    for pair_id, codes in by_pair.items():
        label = next((c.attributes.get("i") for c in codes if _read_from_tmx(c)), None)
        if not label:
            label = next((c.id for c in codes if code_kind(c) == OPEN), None) or codes[0].id
        if label and label not in used:
            labels[pair_id] = label
            used.add(label)
    numbers = _pair_numbers(tag_map)
    spare = 0
    for pair_id in by_pair:
        if pair_id in labels:
            continue
        label = numbers[pair_id]
        while label in used:
            spare += 1
            label = str(len(numbers) + spare)
        labels[pair_id] = label
        used.add(label)
    return labels


def _read_from_tmx(code: TieData) -> bool:
    # TMX inline elements have no id attribute; every XLIFF one has.
    return "i" in code.attributes and "id" not in code.attributes


def _pair_number(code: TieData, pair_numbers: Mapping[str, str]) -> str:
    pair_id = code.pair_id
    if pair_id is not None and pair_id in pair_numbers:
        return pair_numbers[pair_id]
    if _read_from_tmx(code):
        return code.attributes["i"]
    return str(code.order)


def _append_text(seg: Any, last_child: Any, value: str) -> Any:
    if last_child is None:
        seg.text = (seg.text or "") + value
    else:
        last_child.tail = (last_child.tail or "") + value
    return last_child


def _build_code_element(code: TieData, pair_numbers: Mapping[str, str]) -> Any:
    """One code as a TMX inline element carrying only the attributes TMX 1.4 defines."""
    name = code_local_name(code)
    kind = code_kind(code)
    element_name = _TMX_ELEMENTS.get(name)
    if element_name is None or (element_name == "hi" and kind != STANDALONE):
        element_name = _GENERATED_ELEMENTS[kind]
    attributes = code.attributes
    built: dict[str, str] = {}
    if element_name in ("bpt", "ept"):
        built["i"] = _pair_number(code, pair_numbers)
    elif element_name == "it":
        built["pos"] = _it_position(attributes.get("pos"), kind)
    if element_name != "ept" and code.id and _has_own_id(code):
        built["x"] = code.id
    if element_name == "ph" and name in ("ph", "x") and attributes.get("assoc"):
        assoc = attributes["assoc"]
        built["assoc"] = _XLIFF_ASSOC.get(assoc, assoc)
    if element_name in _TYPED_ELEMENTS:
        written_type = tag_type(code)
        if written_type:
            built["type"] = written_type
    element = etree.Element(element_name, built)
    markup = attributes.get(TMX_CONTENT_KEY)
    if markup is not None and element_name == name:
        # The content as read, its sub elements too.
        holder = _parse_fragment(f"<c>{markup}</c>".encode())
        element.text = holder.text
        element.extend(holder)
    else:
        element.text = code_content(code)
    return element


# Elements of TMX and XLIFF whose codes carry their id in ``x`` or ``id`` when they have one.
_INTERCHANGE_NAMES = frozenset(
    {"bpt", "ept", "hi", "it", "ph", "ut", "sub", "g", "mrk", "x", "bx", "ex"}
)


def _has_own_id(code: TieData) -> bool:
    """False for a TMX or XLIFF code read without ``x`` or ``id``: the id its reader made
    up is not written as ``x``."""
    if code_local_name(code) not in _INTERCHANGE_NAMES:
        return True
    return "x" in code.attributes or "id" in code.attributes


def _it_position(stored: str | None, kind: str) -> str:
    if stored in ("begin", "end"):
        return stored
    if stored == "open" or (stored != "close" and kind != CLOSE):
        return "begin"
    return "end"


def _nested_attributes(code: TieData) -> dict[str, str]:
    """The ``hi`` attributes of a code read from a ``hi`` element."""
    built = {}
    if "x" in code.attributes and code.id:
        built["x"] = code.id
    written_type = tag_type(code)
    if written_type:
        built["type"] = written_type
    return built


def _build_seg(text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> Any:
    seg = etree.Element("seg")
    if not parts or not legacy_parts_match_text(text, parts, tag_map):
        # The plain text stands alone; every inline code of the side is dropped.
        seg.text = text
        return seg
    pair_numbers = _pair_labels(tag_map)
    elements = [seg]
    open_keys: list[str] = []
    for part in parts:
        parent = elements[-1]
        if isinstance(part, TextPart):
            _append_text(parent, parent[-1] if len(parent) else None, part.value)
            continue
        code = tag_map.get(part.ref)
        if code is None:
            continue
        name = code.original_name
        if name in _NESTING_NAMES and _is_open(code.type):
            nested = etree.SubElement(parent, name, _nested_attributes(code))
            elements.append(nested)
            open_keys.append(_pair_key(code))
        elif name in _NESTING_NAMES and _is_close(code.type):
            key = _pair_key(code)
            if not open_keys or open_keys[-1] != key:
                raise ValueError(_NOT_NESTED.format(key=key))
            open_keys.pop()
            elements.pop()
        else:
            parent.append(_build_code_element(code, pair_numbers))
    if open_keys:
        raise ValueError(_NOT_CLOSED.format(key=open_keys[-1]))
    return seg
