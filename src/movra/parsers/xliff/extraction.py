"""The XLIFF reader: native records and parsed complex units as (unit id, ``Data``) pairs.

XLIFF 1.2, 2.0 and 2.1 files stream through the native reader. A simple record becomes
``Data`` directly; a complex one comes with the XML of its ``trans-unit`` (1.x) or
``segment`` (2.x) and is parsed here, inline codes, states, notes and PO data included.
Files made from gettext catalogues get their PO header properties and plural groups back
under the PO keys.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

from movra._unit_errors import unit_read_error
from movra.compat import deferred_imports, record
from movra.data.interchange_meta import (
    ALT_TRANS_KEY,
    GROUPS_KEY,
    HEADER_ELEMENTS_KEY,
    HEADER_NOTES_KEY,
    LOCATION_FILE,
    LOCATION_LINE,
    LOCATION_PURPOSE,
    NOTE_TEXT_KEY,
    PO_CONTEXT_TYPES,
    PO_HEADER_PROP_GROUP,
    RESOURCE_SOURCE_LOCALE_KEY,
    SEG_SOURCE_KEY,
    SOURCE_ATTRIBUTES_KEY,
    STATE_KEY,
    TARGET_ATTRIBUTES_KEY,
    UNIT_ATTRIBUTES_KEY,
    UNIT_ELEMENTS_KEY,
    UNIT_STANDARD_ATTRIBUTES,
    V1_STATES,
    WRITTEN_STATES,
    dump_json,
)
from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    SegmentPart,
    Tags,
    TargetData,
    TargetTags,
    TranslationStatus,
)
from movra.data.tmx_in_xliff import (
    TMX_PROP_GROUP,
    TMX_SOURCE_CODES_KEY,
    TMX_TARGET_CODES_KEY,
    read_document_props,
    read_unit_props,
    restore_code_forms,
)
from movra.io.fingerprint import FINGERPRINT_KEY, XLIFF_FINGERPRINT_PROP, XLIFF_PROP_GROUP
from movra.parsers import projection as _projection
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.interchange import iter_native_records, open_native_reader
from movra.parsers.projection import (
    ExtractItem,
    NativeProjection,
    native_projection,
    project_items,
    project_one,
)
from movra.parsers.tmx.xml_utils import (
    element_children,
    find_child,
    iterparse_safe,
    local_name,
    parse_unit_fragment,
    syntax_error,
)
from movra.parsers.xliff.tags import XliffTagParser
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element

    from movra.data.tag_types import TieData
    from movra.placeholders import PlaceholderSyntax
else:
    from movra.parsers.tmx.xml_utils import etree

__all__ = ["ExtractItem", "XliffExtractor", "XliffFileContext"]

_ASYNC_BATCH_SIZE = 64
_BATCH_SIZE = 256

_COMPLEX_UNITS = ("native", "python")
# An event of the native reader's batches: projecting the item failed with this message.
_PROJECTION_FAILED = 4
_PLURAL_FORM = 5
_COMPLEX_UNITS_VALUE = "complex_units must be 'native' or 'python'"
_NATIVE_UNIT_NOTE_PREFIX = "__movra_native_xliff_unit_note."

_NATIVE_STATUSES: dict[str, TranslationStatus] = {
    status.value: status for status in TranslationStatus
}

_NO_XML = "Native XLIFF parser returned a complex unit without XML"
_BAD_FRAGMENT = "Native XLIFF parser returned an invalid unit fragment"
_PATH_TYPE = "filepath must be str, not {got}"
_RECORD_TYPE = "native XLIFF record must be a tuple of 8 fields, got {got}"
_METADATA_TYPE = "native reader attribute {name!r} must be {expected}, not {got}"
_EXTENSION_TYPE = "extension {key!r} must be str, not {got}"
_INDEX_VALUE = "extension 'resource_index' must be a decimal integer, got {value!r}"
_NOTE_KEY_VALUE = "native XLIFF unit note key {key!r} does not end in a decimal number"

_XML_NS = "{http://www.w3.org/XML/1998/namespace}"
_XML_SPACE = _XML_NS + "space"
_XML_NAMESPACE = _XML_NS[1:-1]

# Elements the native reader wraps around a unit: its file, groups and XLIFF 2 unit.
_CONTEXT_NAMES = frozenset({"file", "group", "unit"})

_V2_STATES = {
    "final": TranslationStatus.APPROVED,
    "reviewed": TranslationStatus.REVIEWED,
    "translated": TranslationStatus.TRANSLATED,
    "initial": TranslationStatus.NEW,
}

# PO entry data stored in `context` elements: context type to unit extension key.
_PO_CONTEXTS = PO_CONTEXT_TYPES

# PO catalogue header properties: prop type to document extension key.
_PO_HEADER_PROPS = {
    "x-po-metadata-json": "po_metadata_json",
    "x-po-header-translator-comments": "po_header_translator_comments",
    "x-po-header-extracted-comments": "po_header_extracted_comments",
    "x-po-header-flags": "po_header_flags",
    "x-po-header-previous": "po_header_previous",
    "x-po-obsolete-entries": "po_obsolete_entries",
}

# The header pass ends at the first header, or at the first unit when none comes before.
_HEADER_PASS_TAGS = ("{*}header", "{*}trans-unit", "{*}unit", "{*}segment")
_UNIT_NAMES = frozenset({"trans-unit", "unit", "segment"})

_GETTEXT_PLURALS = "x-gettext-plurals"

type _Segment = tuple[str, dict[str, TieData], list[SegmentPart]]


@record
class XliffFileContext:
    """The XLIFF ``file`` a complex unit belongs to."""

    index: int
    original: str
    source_locale: str
    target_locale: str | None
    data_type: str
    tool_name: str | None = None
    tool_version: str | None = None


def _header_fingerprint(file_element: _Element) -> str | None:
    """The source fingerprint in a ``file`` header's "movra" prop-group, or none."""
    for header in file_element:
        if not isinstance(header.tag, str) or local_name(header.tag) != "header":
            continue
        for group in header:
            if (
                isinstance(group.tag, str)
                and local_name(group.tag) == "prop-group"
                and group.get("name") == XLIFF_PROP_GROUP
            ):
                for prop in group:
                    if (
                        isinstance(prop.tag, str)
                        and local_name(prop.tag) == "prop"
                        and prop.get("prop-type") == XLIFF_FINGERPRINT_PROP
                    ):
                        return prop.text
        return None
    return None


def _type_name(value: object) -> str:
    return type(value).__name__


def _is_digits(text: str) -> bool:
    return text.isascii() and text.isdigit()


def _metadata_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_METADATA_TYPE.format(name=name, expected=expected, got=_type_name(value)))


def _text(value: object, name: str) -> str:
    if not isinstance(value, str):
        raise _metadata_error(name, "str", value)
    return value


def _optional_text(value: object, name: str) -> str | None:
    if value is not None and not isinstance(value, str):
        raise _metadata_error(name, "str or None", value)
    return value


def _text_list(value: object, name: str) -> tuple[str, ...]:
    if not isinstance(value, list):
        raise _metadata_error(name, "list", value)
    return tuple(value)


def _extension_text(extensions: Mapping[str, Any], key: str) -> str | None:
    value = extensions.get(key)
    if value is not None and not isinstance(value, str):
        raise TypeError(_EXTENSION_TYPE.format(key=key, got=_type_name(value)))
    return value


def _set_absent(extensions: dict[str, Any], key: str, value: str) -> None:
    # Only absent keys are filled; a value already there must be text.
    if key in extensions:
        _extension_text(extensions, key)
    else:
        extensions[key] = value


def _fragment_unit(root: _Element, unit_name: str) -> _Element | None:
    """The unit element of a fragment: a child of the root, or inside its file and groups."""
    element: _Element | None = root
    while element is not None:
        unit = find_child(element, unit_name)
        if unit is not None:
            return unit
        element = next(
            (
                child
                for child in element_children(element)
                if local_name(child.tag) in _CONTEXT_NAMES
            ),
            None,
        )
    return None


def _attribute_name(name: str) -> str:
    if name.startswith(_XML_NS):
        return "xml:" + name[len(_XML_NS) :]
    return name


def _namespace_of(name: str) -> str:
    """The namespace of an expanded element or attribute name; "" for none."""
    return name[1 : name.find("}")] if name[:1] == "{" else ""


def _attributes(element: _Element) -> dict[str, str]:
    return {_attribute_name(name): value for name, value in element.attrib.items()}


def _note_record(note: _Element) -> dict[str, Any]:
    """A note of a file header or group as stored: its text and its attributes."""
    return {"text": note.text or "", "attributes": _attributes(note)}


def _segment_attributes(element: _Element | None, own_namespace: str) -> dict[str, str]:
    """A source's or target's attributes other than its state, by expanded name."""
    if element is None:
        return {}
    return {
        _attribute_name(name): value
        for name, value in element.attrib.items()
        if name != "state" and not (name[:1] == "{" and _namespace_of(name) == own_namespace)
    }


def _context_notes(element: _Element) -> list[_Element]:
    """Notes directly in ``element``, in its 1.2 ``header`` or in its XLIFF 2 ``notes``."""
    notes = []
    for child in element_children(element):
        name = local_name(child.tag)
        if name == "note":
            notes.append(child)
        elif name in ("header", "notes"):
            notes.extend(element_children(child, "note"))
    return notes


def _locations(element: _Element) -> str:
    """The unit's location groups as one references text: each group's source file,
    with ":" and its line number when it has one, joined by ", "."""
    references = []
    for group in element_children(element, "context-group"):
        if group.get("purpose") != LOCATION_PURPOSE:
            continue
        file = line = None
        for context in element_children(group, "context"):
            kind = context.get("context-type")
            if file is None and kind == LOCATION_FILE:
                file = context.text or ""
            elif line is None and kind == LOCATION_LINE:
                line = context.text or ""
        if file:
            references.append(f"{file}:{line}" if line else file)
    return ", ".join(references)


def _note_extensions(note: _Element) -> dict[str, Any]:
    source = note.get("from")
    extensions: dict[str, Any] = {
        "po_comment_kind": "translator" if source == "po-translator" else "extracted"
    }
    if source is not None and source != "po-translator":
        extensions["from"] = source
    priority = note.get("priority")
    if priority is not None:
        extensions["priority"] = priority
    annotates = note.get("annotates")
    if annotates is None:
        annotates = note.get("appliesTo")
    if annotates is not None:
        extensions["annotates"] = annotates
    text = note.text or ""
    if text != text.strip():
        # The comment is the trimmed text; the note's own white space is kept with it.
        extensions[NOTE_TEXT_KEY] = text
    return extensions


def _v2_comments(unit: _Element) -> list[Comment]:
    """The notes of an XLIFF 2 unit, with their priority, target side and category."""
    comments = []
    for note in element_children(unit, "note"):
        extensions: dict[str, Any] = {}
        for attribute, key in (("priority", "priority"), ("appliesTo", "annotates")):
            value = note.get(attribute)
            if value is not None:
                extensions[key] = value
        category = note.get("category")
        if category is not None:
            extensions["category"] = category
        comments.append(Comment(context=(note.text or "").strip(), extensions=extensions))
    return comments


def _character_data(element: _Element) -> str:
    """All text of ``element`` and its descendant elements; other nodes give their tails only."""
    chunks = [element.text or ""]
    for child in element:
        if isinstance(child.tag, str):
            chunks.append(_character_data(child))
        chunks.append(child.tail or "")
    return "".join(chunks)


_XML_NAMESPACE_URI = "http://www.w3.org/XML/1998/namespace"
# Put before every namespace URI of a copy that the canonical form takes: each URI is then
# absolute, and the URIs sort among themselves as before.
_ABSOLUTE = "x-movra:"
_ABSOLUTE_DECLARATION = re.compile(r'( xmlns(?::[^=\s]+)?=")' + re.escape(_ABSOLUTE))
_START_TAG = re.compile(r"<[^!?/][^>]*>")


def _canonical(element: _Element) -> str:
    """Exclusive canonical XML of ``element``, comments kept.

    The canonical writer refuses relative namespace URIs (``xmlns:x="someNamespace"``),
    which XML allows: such an element is written from a copy whose every namespace URI
    is made absolute, and the declarations are given back their own URIs.
    """
    try:
        return etree.tostring(element, method="c14n", exclusive=True, with_comments=True).decode()
    except etree.C14NError:
        pass
    text = etree.tostring(
        _absolute_copy(element, None), method="c14n", exclusive=True, with_comments=True
    ).decode()
    return _START_TAG.sub(lambda tag: _ABSOLUTE_DECLARATION.sub(r"\1", tag.group()), text)


def _absolute_name(name: str) -> str:
    if name[:1] != "{" or name.startswith("{" + _XML_NAMESPACE_URI + "}"):
        return name
    return "{" + _ABSOLUTE + name[1:]


def _absolute_copy(element: _Element, parent: _Element | None) -> _Element:
    if not isinstance(element.tag, str):
        # A comment, processing instruction or entity reference.
        if element.tag is etree.Comment:
            copy = etree.Comment(element.text)
        elif element.tag is etree.PI:
            copy = etree.PI(element.target, element.text)
        else:
            copy = etree.Entity(element.name)
        if parent is not None:
            parent.append(copy)
    else:
        # Only the namespaces the element's own names use go with it, as the exclusive
        # form has it: another in scope may hold a name the tree refuses.
        used = {
            name[1:].partition("}")[0] for name in (element.tag, *element.attrib) if name[:1] == "{"
        }
        nsmap = {prefix: _ABSOLUTE + uri for prefix, uri in element.nsmap.items() if uri in used}
        attrib = {_absolute_name(name): value for name, value in element.attrib.items()}
        tag = _absolute_name(element.tag)
        if parent is None:
            copy = etree.Element(tag, attrib, nsmap)
        else:
            copy = etree.SubElement(parent, tag, attrib, nsmap)
        copy.text = element.text
        for child in element:
            _absolute_copy(child, copy)
    copy.tail = element.tail if parent is not None else None
    return copy


class XliffExtractor:
    """Reads an XLIFF 1.2, 2.0 or 2.1 file through the native reader, unit by unit.

    Construction opens nothing; ``extract`` reads the document metadata at the call,
    so a missing file fails there. The metadata is copied from the native reader again
    when a unit stream starts and when it stops.
    """

    def __init__(self, filepath: str, *, complex_units: str = "native") -> None:
        if not isinstance(filepath, str):
            raise TypeError(_PATH_TYPE.format(got=_type_name(filepath)))
        if not (isinstance(complex_units, str) and complex_units in _COMPLEX_UNITS):
            raise ValueError(_COMPLEX_UNITS_VALUE)
        self.filepath = filepath
        # "python" parses every complex unit's XML here; "native" lets the reader
        # build the units and parses here only the records it hands back.
        self.complex_units = complex_units
        # A stream's reader: it counts no placeholders over the document.
        self.streamed = False
        self.version = "1.2"
        self.source_locale: str | None = None
        self.target_locale: str | None = None
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, Any] = {"input_format": "xliff"}
        self.tag_parser = XliffTagParser()
        self._initialized = False
        self._native_reader: Any = None
        # The last file element and the header elements read from it.
        self._header_cache: tuple[_Element, str] | None = None
        # Group root to (group source, first Plural, first unit's extensions).
        self._gettext_plural_roots: dict[str, tuple[str, Plural, dict[str, Any]]] = {}

    # -- the unit stream --------------------------------------------------------

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> Iterator[ExtractItem]:
        """The projected units, read lazily; the file is opened and its metadata read now."""
        self._initialize_from_file()
        native_syntax = self._native_syntax()
        if self.complex_units == "native":
            projection, syntaxes = native_projection(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=native_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
                before_tags=True,
            )
            if projection is not None and not include_tags:
                # The reader projects each unit as it builds it, with the collector
                # paused: there is nothing left for the projection step to do.
                return self._extract(projection)
            if projection is not None:
                # The reader projects each unit as it builds it; the step renders their tags.
                return project_items(
                    self._extract(projection),
                    include_tags=include_tags,
                    tag_syntax=tag_syntax,
                    native_syntax=native_syntax,
                    unsupported_tags=unsupported_tags,
                    runtime_placeholders=False,
                    inline_placeholders=False,
                    source_path=self.filepath,
                )
            placeholder_syntaxes = syntaxes
        return project_items(
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=self._native_syntax(),
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
            source_path=self.filepath,
        )

    def _extract(self, projection: NativeProjection | None = None) -> Iterator[ExtractItem]:
        """The units read lazily: raw, or projected as ``projection`` asks."""
        reader = self._ensure_native_reader()
        self._sync_native_metadata(reader)
        try:
            if self.complex_units == "native":
                yield from self._native_units(reader, projection)
                return
            records = iter_native_records(reader, _BATCH_SIZE)
            try:
                yield from map(self._native_record, records)
            finally:
                # Closes the native reader too, also when a record failed to convert.
                close = getattr(records, "close", None)
                if close is not None:
                    close()
        finally:
            self._sync_native_metadata(reader)

    def _native_units(
        self, reader: Any, projection: NativeProjection | None
    ) -> Iterator[ExtractItem]:
        """The units as the native reader builds them; records it hands back are parsed here."""
        native_record = self._native_record
        runtime, inline, syntaxes = projection or (True, True, None)
        native_syntax = self._native_syntax()

        # Units the host projects are counted here, those the reader projects by it.
        budget = _projection.PlaceholderBudget(self.filepath, streamed=self.streamed)

        def parsed_and_projected(item: Any) -> ExtractItem:
            if len(item) == 8:
                item = native_record(item)
            projected = project_one(
                item, native_syntax, runtime, inline, syntaxes, source_path=self.filepath
            )
            budget.add(projected)
            return projected

        # A record the reader hands back is parsed here, and projected when the reader projects.
        finish: Callable[[Any], ExtractItem] = (
            native_record if projection is None else parsed_and_projected
        )

        limit = budget.limit
        try:
            while True:
                items, events, _ = reader.read_units(
                    _BATCH_SIZE,
                    target_locale=self.target_locale,
                    version=self.version,
                    project=projection is not None,
                    runtime_placeholders=runtime,
                    inline_placeholders=inline,
                    syntaxes=None if syntaxes is None else list(syntaxes),
                    max_placeholders=limit,
                )
                if not items:
                    return
                if not events:
                    yield from items
                    continue
                position = 0
                for index, kind, value in events:
                    if index > position:
                        yield from items[position:index]
                        position = index
                    if kind == _PROJECTION_FAILED:
                        key, cause = value
                        raise unit_read_error(key, cause, self.filepath)
                    if kind == _PLURAL_FORM:
                        self._link_plural_form(items[index][1], *value)
                        continue
                    position = index + 1
                    yield finish(items[index])
                if position < len(items):
                    yield from items[position:]
        finally:
            reader.close()

    def _initialize_from_file(self) -> None:
        """Read the document metadata once, before any unit."""
        if self._initialized:
            return
        self._sync_native_metadata(self._ensure_native_reader())
        self._read_po_header_extensions()
        self._initialized = True

    def _ensure_native_reader(self) -> Any:
        reader = self._native_reader
        if reader is not None:
            closed = reader.closed
            if closed.__class__ is not bool:
                raise _metadata_error("closed", "bool", closed)
            if not closed:
                return reader
        reader = open_native_reader(self.filepath, "xliff")
        self._native_reader = reader
        return reader

    def close(self) -> None:
        """Close the native reader if one is open; a later stream opens a new one."""
        reader = self._native_reader
        if reader is not None and not reader.closed:
            reader.close()

    def _sync_native_metadata(self, reader: Any) -> None:
        version = _text(reader.version, "version")
        self.version = version
        self.extensions["xliff_version"] = version
        self.source_locale = _optional_text(reader.source_locale, "source_locale")
        self.target_locale = _optional_text(reader.target_locale, "target_locale")
        self.source_language = _optional_text(reader.source_language, "source_language")
        self.target_language = _optional_text(reader.target_language, "target_language")
        self.target_locales = _text_list(reader.target_locales, "target_locales")
        self.target_languages = _text_list(reader.target_languages, "target_languages")
        self.export_origin = _text(reader.export_origin, "export_origin")
        self.export_timestamp = _text(reader.export_timestamp, "export_timestamp")
        extensions = reader.extensions
        if not isinstance(extensions, Mapping):
            raise _metadata_error("extensions", "a mapping", extensions)
        self.extensions.update(extensions)

    def _native_record(self, native: Any) -> ExtractItem:
        if native.__class__ is not tuple or len(native) != 8:
            raise TypeError(_RECORD_TYPE.format(got=_type_name(native)))
        complex_unit, unit_id, source, target, pairs, status_text, extensions, xml = native
        comments = self._native_unit_comments(extensions)
        if not complex_unit:
            status = self._native_status(status_text)
            targets = {locale: TargetData(text=text, status=status) for locale, text in pairs}
            plural = self._native_gettext_plural(unit_id, source, extensions)
            return unit_id, Data(
                source=source,
                target=target,
                targets=targets,
                plural=plural,
                status=status,
                comments=comments,
                extensions=extensions,
            )
        if xml is None:
            raise ValueError(_NO_XML)
        root = parse_unit_fragment(xml, self.filepath)
        unit_name = "trans-unit" if self.version.startswith("1") else "segment"
        unit = root if local_name(root.tag) == unit_name else _fragment_unit(root, unit_name)
        if unit is None:
            raise ValueError(_BAD_FRAGMENT)
        index_text = _extension_text(extensions, "resource_index")
        if index_text is not None and not _is_digits(index_text):
            raise ValueError(_INDEX_VALUE.format(value=index_text))
        context = XliffFileContext(
            index=int(index_text) if index_text is not None else 0,
            original=_extension_text(extensions, "resource") or "",
            source_locale=self.source_locale or "",
            target_locale=pairs[0][0] if pairs else self.target_locale,
            data_type=_extension_text(extensions, "data_type") or "",
        )
        if self.version.startswith("1"):
            # The fragment holds the whole trans-unit, notes and context groups included.
            data = self._parse_unit(unit, context)[1]
            own_source = _extension_text(extensions, RESOURCE_SOURCE_LOCALE_KEY)
            if own_source is not None:
                data.extensions[RESOURCE_SOURCE_LOCALE_KEY] = own_source
            return unit_id, data
        data = self._parse_v2_segment(unit, context)[1]
        if next(unit.iterancestors("{*}unit"), None) is None:
            # Notes of the unit come from the record only when its fragment lacks them.
            data.comments.extend(comments)
        data.extensions.update(extensions)
        return unit_id, data

    def _native_unit_comments(self, extensions: dict[str, Any]) -> list[Comment]:
        """The unit notes of a record, in their order; their keys leave ``extensions``."""
        # One scan of the joined keys screens out the common record without notes.
        if _NATIVE_UNIT_NOTE_PREFIX not in "".join(extensions):
            return []
        numbered: list[tuple[int, str]] = []
        for key in extensions:
            if key.startswith(_NATIVE_UNIT_NOTE_PREFIX):
                suffix = key[len(_NATIVE_UNIT_NOTE_PREFIX) :]
                if not _is_digits(suffix):
                    raise ValueError(_NOTE_KEY_VALUE.format(key=key))
                numbered.append((int(suffix), key))
        if not numbered:
            return []
        numbered.sort()
        comments = []
        for _, key in numbered:
            value = extensions.pop(key)
            if not isinstance(value, str):
                raise TypeError(_EXTENSION_TYPE.format(key=key, got=_type_name(value)))
            comments.append(Comment(context=value))
        return comments

    def _native_status(self, status: str) -> TranslationStatus:
        return _NATIVE_STATUSES.get(status, TranslationStatus.UNKNOWN)

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The projected units as an asynchronous iterator; the file is read on a worker thread."""

        def factory() -> Iterator[ExtractItem]:
            return self.extract(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )

        return AsyncExtractionBridge(factory, batch_size=_ASYNC_BATCH_SIZE)

    def _native_syntax(self) -> TagSyntax:
        version = self.version
        if version.startswith("2.1"):
            return TagSyntax.XLIFF_21
        if version.startswith("2"):
            return TagSyntax.XLIFF_20
        return TagSyntax.XLIFF_12

    def _set_root_languages(self, element: _Element) -> None:
        """The document languages from the ``srcLang`` and ``trgLang`` of an XLIFF 2 root."""
        source = element.get("srcLang")
        if source:
            self.source_locale = source
            self.source_language = self._base_language(source)
        target = element.get("trgLang")
        if target:
            language = self._base_language(target)
            self.target_locale = target
            self.target_language = language
            self.target_locales = (target,)
            self.target_languages = (language,)

    # -- gettext data of simple records -----------------------------------------

    def _read_po_header_extensions(self) -> None:
        """Copy the PO header properties of the file's first header into ``extensions``."""
        with open(self.filepath, "rb") as stream:
            # A unit ends the pass where it starts: its content (a text past the parser's
            # size limits, say) is the native reader's to read, not this pass's.
            try:
                for event, element in iterparse_safe(stream, ("start", "end"), _HEADER_PASS_TAGS):
                    if local_name(element.tag) != "header":
                        return
                    if event == "start":
                        continue
                    for prop in element.iter("{*}prop"):
                        key = _PO_HEADER_PROPS.get(prop.get("prop-type") or "")
                        if key is not None:
                            self.extensions[key] = prop.text or ""
                    for group in element_children(element, "prop-group"):
                        if group.get("name") == TMX_PROP_GROUP:
                            read_document_props(_props(group), self.extensions)
                    return
            except etree.XMLSyntaxError as error:
                found = syntax_error(error, self.filepath)
                raise found from found.__cause__

    def _native_gettext_plural(
        self, unit_id: str, source: str, extensions: dict[str, Any]
    ) -> Plural | None:
        """The plural form of a simple record whose id ends in "[index]", else None."""
        if unit_id[-1:] != "]":
            return None
        root, bracket, rest = unit_id.rpartition("[")
        index = rest[:-1]
        if not bracket or not index or not _is_digits(index):
            return None
        roots = self._gettext_plural_roots
        group = roots.get(root)
        if index == "0" or group is None:
            variant = "" if index == "0" else source
            plural = Plural(variant=variant, extensions={"gettext_index": index})
            roots[root] = (source, plural, extensions)
            msgid, msgid_plural = source, variant
        else:
            group_source, first_plural, first_extensions = group
            if not first_plural.variant:
                # The first form is out already: it is completed in place.
                first_plural.variant = source
                first_extensions["po_msgid_plural"] = source
            plural = Plural(variant=source, extensions={"gettext_index": index})
            msgid, msgid_plural = group_source, source
        self._add_plural_keys(extensions, msgid, msgid_plural, index, root)
        return plural

    def _add_plural_keys(
        self,
        extensions: dict[str, Any],
        msgid: str,
        msgid_plural: str,
        index: str,
        entry: str,
    ) -> None:
        _set_absent(extensions, "po_msgid", msgid)
        if msgid_plural:
            _set_absent(extensions, "po_msgid_plural", msgid_plural)
        elif "po_msgid_plural" in extensions:
            _extension_text(extensions, "po_msgid_plural")
        _set_absent(extensions, "gettext_index", index)
        _set_absent(extensions, "po_entry_index", entry)

    # -- complex units ----------------------------------------------------------

    def _file_context(self, element: _Element, index: int) -> XliffFileContext:
        """The context of the units of one ``file`` element."""
        return XliffFileContext(
            index=index,
            original=element.get("original") or element.get("id") or "",
            source_locale=element.get("source-language") or self.source_locale or "",
            target_locale=element.get("target-language") or self.target_locale,
            data_type=element.get("datatype") or "",
        )

    def _set_document_languages(self, context: XliffFileContext) -> None:
        """Take the locales of a file context into the document's."""
        source = context.source_locale
        if self.source_locale is None and source:
            self.source_locale = source
            self.source_language = self._base_language(source)
        target = context.target_locale
        if self.target_locale is None and target:
            self.target_locale = target
            self.target_language = self._base_language(target)
        if target and target not in self.target_locales:
            self.target_locales = (*self.target_locales, target)
            self.target_languages = (*self.target_languages, self._base_language(target))
        if len(self.target_locales) > 1:
            self.target_locale = None
            self.target_language = None

    def _parse_unit(self, element: _Element, file_context: XliffFileContext) -> ExtractItem:
        """An XLIFF 1.2 ``trans-unit`` as its own key and ``Data``."""
        target_element = find_child(element, "target")
        source_text, source_map, source_parts = self._parse_segment(find_child(element, "source"))
        target_text, target_map, target_parts = self._parse_segment(target_element)
        state = target_element.get("state") if target_element is not None else None
        status = (
            TranslationStatus.APPROVED
            if element.get("approved") == "yes"
            else self._status(target_element, target_text)
        )
        raw_id = element.get("id") or ""
        key = raw_id or str(file_context.index)
        tags = self._tags(source_map, target_map, source_parts, target_parts)
        targets = self._targets(
            target_element, file_context, target_text, target_map, target_parts, status
        )
        extensions = self._extensions(element, file_context, raw_id)
        for name in ("translate", "resname"):
            value = element.get(name)
            if value is not None:
                extensions[name] = value
        own_namespace = _namespace_of(element.tag)
        foreign = {
            name: value
            for name, value in element.attrib.items()
            if name in UNIT_STANDARD_ATTRIBUTES
            or (name[:1] == "{" and _namespace_of(name) not in (own_namespace, _XML_NAMESPACE))
        }
        if foreign:
            extensions[UNIT_ATTRIBUTES_KEY] = dump_json(foreign)
        holder = next(iter(targets.values())).extensions if targets else extensions
        if state is not None and WRITTEN_STATES.get(status) != state:
            # A state the status would not write back.
            holder[STATE_KEY] = state
        source_attributes = _segment_attributes(find_child(element, "source"), own_namespace)
        if source_attributes:
            extensions[SOURCE_ATTRIBUTES_KEY] = dump_json(source_attributes)
        target_attributes = _segment_attributes(target_element, own_namespace)
        if target_attributes:
            holder[TARGET_ATTRIBUTES_KEY] = dump_json(target_attributes)
        # Canonical and exclusive: only the namespaces an alternative uses go with it.
        alternatives = [_canonical(alt) for alt in element_children(element, "alt-trans")]
        if alternatives:
            extensions[ALT_TRANS_KEY] = "".join(alternatives)
        segmented = find_child(element, "seg-source")
        if segmented is not None:
            extensions[SEG_SOURCE_KEY] = _canonical(segmented)
        others = [
            _canonical(child)
            for child in element
            if isinstance(child.tag, str) and _namespace_of(child.tag) != own_namespace
        ]
        if others:
            extensions[UNIT_ELEMENTS_KEY] = "".join(others)
        self._add_file_structure(element, extensions)
        if self._has_fuzzy_flag(extensions):
            # The translations are drafts too: a writer reads the target's status.
            status = TranslationStatus.DRAFT
            for target in targets.values():
                target.status = TranslationStatus.DRAFT
        plural = self._gettext_plural(element, extensions)
        comments = self._comments(element)
        meta = previous = following = None
        for group in element_children(element, "prop-group"):
            if group.get("name") == TMX_PROP_GROUP:
                props = _props(group)
                try:
                    meta, previous, following = read_unit_props(
                        props, extensions, holder, comments
                    )
                except ValueError as error:
                    raise unit_read_error(key, str(error), self.filepath) from None
                for prop_type, value in props:
                    if prop_type == TMX_SOURCE_CODES_KEY and source_map:
                        restore_code_forms(value, source_parts, source_map)
                    elif prop_type == TMX_TARGET_CODES_KEY and target_map:
                        restore_code_forms(value, target_parts, target_map)
        return key, Data(
            source=source_text,
            target=target_text if target_element is not None and not targets else None,
            targets=targets,
            plural=plural,
            tags=tags,
            meta=meta or Meta(),
            status=status,
            comments=comments,
            previous_context=previous,
            next_context=following,
            extensions=extensions,
        )

    def _parse_v2_segment(self, element: _Element, file_context: XliffFileContext) -> ExtractItem:
        """An XLIFF 2.x ``segment`` as its own key and ``Data``."""
        target_element = find_child(element, "target")
        source_text, source_map, source_parts = self._parse_segment(find_child(element, "source"))
        target_text, target_map, target_parts = self._parse_segment(target_element)
        status = self._v2_status(element)
        unit = next(element.iterancestors("{*}unit"), None)
        unit_id = (unit.get("id") or "") if unit is not None else ""
        segment_id = element.get("id") or ""
        if unit_id and segment_id:
            key = f"{unit_id}:{segment_id}"
        else:
            key = segment_id or unit_id or str(file_context.index)
        tags = self._tags(source_map, target_map, source_parts, target_parts)
        targets = self._targets(
            target_element, file_context, target_text, target_map, target_parts, status
        )
        extensions = self._extensions(element, file_context, unit_id)
        if segment_id:
            extensions["segment_id"] = segment_id
        extensions["xliff_version"] = self.version
        self._add_file_structure(element, extensions)
        return key, Data(
            source=source_text,
            target=target_text if target_element is not None and not targets else None,
            targets=targets,
            tags=tags,
            meta=Meta(),
            status=status,
            comments=_v2_comments(unit) if unit is not None else self._comments(element),
            extensions=extensions,
        )

    def _add_file_structure(self, element: _Element, extensions: dict[str, Any]) -> None:
        """The groups around a unit and the notes of its file's header, as extensions."""
        groups = []
        for ancestor in element.iterancestors():
            name = local_name(ancestor.tag)
            if name == "group" and ancestor.get("restype") != _GETTEXT_PLURALS:
                notes = [_note_record(note) for note in _context_notes(ancestor)]
                groups.append({"attributes": _attributes(ancestor), "notes": notes})
            elif name == "file":
                notes = [_note_record(note) for note in _context_notes(ancestor)]
                if notes:
                    extensions[HEADER_NOTES_KEY] = dump_json(notes)
                elements = self._header_elements(ancestor)
                if elements:
                    extensions[HEADER_ELEMENTS_KEY] = elements
        if groups:
            groups.reverse()
            extensions[GROUPS_KEY] = dump_json(groups)

    def _header_elements(self, file: _Element) -> str:
        """The elements of a 1.2 file's header other than notes, as XML text; once a file."""
        cached = self._header_cache
        if cached is not None and cached[0] is file:
            return cached[1]
        header = find_child(file, "header")
        text = "".join(
            _canonical(child)
            for child in ([] if header is None else element_children(header))
            if local_name(child.tag) != "note"
            and not (
                local_name(child.tag) == "prop-group"
                and child.get("name") in (PO_HEADER_PROP_GROUP, XLIFF_PROP_GROUP, TMX_PROP_GROUP)
            )
        )
        self._header_cache = (file, text)
        return text

    def _tags(
        self,
        source_map: dict[str, TieData],
        target_map: dict[str, TieData],
        source_parts: list[SegmentPart],
        target_parts: list[SegmentPart],
    ) -> Tags | None:
        if not (source_map or target_map):
            return None
        return Tags(
            source_tag_map=source_map,
            target_tag_map=target_map,
            source_parts=source_parts,
            target_parts=target_parts,
        )

    def _targets(
        self,
        target_element: _Element | None,
        file_context: XliffFileContext,
        text: str,
        tag_map: dict[str, TieData],
        parts: list[SegmentPart],
        status: TranslationStatus,
    ) -> dict[str, TargetData]:
        locale = file_context.target_locale
        if target_element is None or locale is None:
            return {}
        tags = TargetTags(tag_map=tag_map, parts=parts) if tag_map or parts else None
        return {locale: TargetData(text=text, status=status, tags=tags)}

    def _parse_segment(self, element: _Element | None) -> _Segment:
        if element is None:
            return "", {}, []
        return self.tag_parser.parse_fast(element)

    def _status(self, target: _Element | None, text: str) -> TranslationStatus:
        if target is None:
            return TranslationStatus.NEW
        state = (target.get("state") or "").lower()
        if state == "needs-translation" and text:
            # How drafts and fuzzy entries are written: a target waiting for review.
            return TranslationStatus.DRAFT
        return V1_STATES.get(state, TranslationStatus.UNKNOWN)

    def _v2_status(self, element: _Element) -> TranslationStatus:
        state = (element.get("state") or "initial").lower()
        return _V2_STATES.get(state, TranslationStatus.UNKNOWN)

    def _extensions(
        self, element: _Element, file_context: XliffFileContext, unit_id: str
    ) -> dict[str, Any]:
        extensions: dict[str, Any] = {
            "resource": file_context.original,
            "resource_index": str(file_context.index),
            "unit_id": unit_id,
        }
        if file_context.data_type:
            extensions["data_type"] = file_context.data_type
        file = next((a for a in element.iterancestors() if local_name(a.tag) == "file"), None)
        fingerprint = None if file is None else _header_fingerprint(file)
        if fingerprint:
            extensions[FINGERPRINT_KEY] = fingerprint
        space = element.get(_XML_SPACE)
        if space:
            extensions["space"] = space
        restype = element.get("restype")
        if restype:
            extensions["xliff_restype"] = restype
        for context in element.iter("{*}context"):
            key = _PO_CONTEXTS.get(context.get("context-type") or "")
            if key is None:
                continue
            text = context.text or ""
            # An empty msgctxt is a context of its own; other empty contexts say nothing.
            if not text and key != "po_msgctxt":
                continue
            if key == "po_previous" and key in extensions:
                extensions[key] = f"{extensions[key]}\n{text}"
            else:
                extensions[key] = text
        if "references" not in extensions:
            references = _locations(element)
            if references:
                extensions["references"] = references
        return extensions

    def _has_fuzzy_flag(self, extensions: Mapping[str, Any]) -> bool:
        flags = extensions.get("flags") or ""
        return any(piece.strip() == "fuzzy" for piece in flags.split(","))

    def _comments(self, element: _Element) -> list[Comment]:
        comments = [
            Comment(context=(note.text or "").strip(), extensions=_note_extensions(note))
            for note in element_children(element, "note")
        ]
        parent = element.getparent()
        if (
            parent is not None
            and local_name(parent.tag) == "group"
            and parent.get("restype") == _GETTEXT_PLURALS
            and (element.get("id") or "").endswith("[0]")
        ):
            for child in parent:
                name = local_name(child.tag)
                if name == "context-group":
                    for context in element_children(child, "context"):
                        text = context.text
                        if text and context.get("context-type") == "x-po-autocomment":
                            comments.append(_extracted_comment(text))
                elif name == "note" and child.text:
                    comments.append(_extracted_comment(child.text))
        return comments

    def _gettext_plural(self, element: _Element, extensions: dict[str, Any]) -> Plural | None:
        """The plural form of a complex 1.2 unit, by its id or its plural group, else None."""
        parent = element.getparent()
        member = (
            parent is not None
            and local_name(parent.tag) == "group"
            and parent.get("restype") == _GETTEXT_PLURALS
        )
        unit_id = element.get("id") or ""
        head, bracket, tail = unit_id.rpartition("[")
        if not bracket:
            head = unit_id
        numbered = bool(bracket) and tail[-1:] == "]" and _is_digits(tail[:-1])
        if not (member or numbered):
            return None
        index = tail[:-1] if numbered else "0"
        if member:
            assert parent is not None
            group_id = parent.get("id")
            key = unit_id if group_id is None else group_id
        else:
            key = head
        source = find_child(element, "source")
        source_text = _character_data(source) if source is not None else ""

        roots = self._gettext_plural_roots
        entry = roots.get(key)
        msgid_plural_given = _extension_text(extensions, "po_msgid_plural")
        if entry is None or index == "0":
            given_msgid = _extension_text(extensions, "po_msgid")
            msgid = given_msgid if given_msgid is not None else source_text
            if msgid_plural_given is not None:
                plural_text = msgid_plural_given
            else:
                plural_text = "" if index == "0" else source_text
            plural = Plural(variant=plural_text, extensions={"gettext_index": index})
            roots[key] = (msgid, plural, extensions)
        else:
            msgid, first_plural, first_extensions = entry
            plural_text = msgid_plural_given if msgid_plural_given is not None else source_text
            if not first_plural.variant:
                # The first form is out already: it is completed in place.
                first_plural.variant = plural_text
                first_extensions["po_msgid_plural"] = plural_text
            plural = Plural(variant=plural_text, extensions={"gettext_index": index})
        self._add_plural_keys(extensions, msgid, plural_text, index, key)
        return plural

    def _link_plural_form(self, data: Data, key: str, index: str, msgid_open: bool) -> None:
        """A plural form the reader built, linked to its group as `_gettext_plural` links it."""
        extensions = data.extensions
        plural = data.plural
        assert plural is not None
        roots = self._gettext_plural_roots
        entry = roots.get(key)
        if entry is None or index == "0":
            roots[key] = (extensions["po_msgid"], plural, extensions)
            return
        msgid, first_plural, first_extensions = entry
        if msgid_open:
            extensions["po_msgid"] = msgid
        if not first_plural.variant:
            # The first form is out already: it is completed in place.
            first_plural.variant = plural.variant
            first_extensions["po_msgid_plural"] = plural.variant

    def _base_language(self, locale: str) -> str:
        return locale.replace("_", "-").partition("-")[0].lower()


def _props(group: _Element) -> list[tuple[str, str]]:
    """The props of a ``prop-group``: prop type and text."""
    return [(prop.get("prop-type") or "", prop.text or "") for prop in element_children(group, "prop")]


def _extracted_comment(text: str) -> Comment:
    return Comment(context=text.strip(), extensions={"po_comment_kind": "extracted"})


__getattr__ = deferred_imports(__name__, {"XMLSyntaxError": ("lxml.etree", "XMLSyntaxError")})
