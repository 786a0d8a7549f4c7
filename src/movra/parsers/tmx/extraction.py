"""The TMX reader: native records and parsed complex units as (unit id, ``Data``) pairs."""

from __future__ import annotations

import json
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any

from movra._unit_errors import unit_read_error
from movra.data.interchange_meta import (
    PO_CONTEXT_TYPES,
    RESOURCE_SOURCE_LOCALE_KEY,
    TMX_ATTRIBUTES_KEY,
    TMX_CODE_FORMS_PROP,
    TMX_SEGMENT_MARKERS_PROP,
    TMX_SOURCE_TUV_KEY,
    TMX_TU_KEY,
    TMX_TUV_KEY,
    XLIFF_ONLY_CODES,
    dump_json,
)
from movra.data.structure import (
    CodePart,
    Comment,
    Data,
    Meta,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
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
from movra.parsers.tmx.base import TmxParser
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.props import ParsedTmxProps, TmxProps, own_attributes
from movra.parsers.tmx.tags import TmxTagParser
from movra.parsers.tmx.xml_utils import (
    _leading_text,
    find_child,
    local_name,
    parse_unit_fragment,
)
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    from lxml.etree import _Element

    from movra.placeholders import PlaceholderSyntax

__all__ = ["ExtractItem", "TmxExtractor"]

_ASYNC_BATCH_SIZE = 512
_BATCH_SIZE = 256

_COMPLEX_UNITS = ("native", "python")
_COMPLEX_UNITS_VALUE = "complex_units must be 'native' or 'python'"

# What the native reader's unit batches ask of the reader at an item.
_REGISTER_TARGET = 0
_GENERATED_ID = 1
_PARSE_RECORD = 2
_PROJECT_ITEM = 3
_PROJECTION_FAILED = 4
_PLURAL_FORM = 5

_NATIVE_STATUSES: dict[str, TranslationStatus] = {
    status.value: status for status in TranslationStatus
}

_NO_XML = "Native TMX parser returned a complex unit without XML"
_BAD_FRAGMENT = "Native TMX parser returned an invalid unit fragment"

_XML_NAMESPACE = "{http://www.w3.org/XML/1998/namespace}"

_METADATA_ATTRIBUTES = (
    "changedate",
    "creationid",
    "creationdate",
    "lastusagedate",
    "changeid",
    "usagecount",
)

# PO entry data stored in unit props: prop type to unit extension key (the names
# of the XLIFF context types).
_PO_UNIT_PROPS = PO_CONTEXT_TYPES

# PO comments stored in unit props: prop type to the comment's kind.
_PO_COMMENT_PROPS = {
    "x-po-translator-comment": "translator",
    "x-po-extracted-comment": "extracted",
}

# PO catalogue header data: the key the header prop arrives under, then its PO key.
_PO_HEADER_ALIASES = (
    ("property.x_po_metadata_json", "po_metadata_json"),
    ("property.x_po_header_translator_comments", "po_header_translator_comments"),
    ("property.x_po_header_extracted_comments", "po_header_extracted_comments"),
    ("property.x_po_header_flags", "po_header_flags"),
    ("property.x_po_header_previous", "po_header_previous"),
    ("property.x_po_obsolete_entries", "po_obsolete_entries"),
)


# tu attributes a field holds: always, or (the second set) when not empty.
_TU_FIELD_ATTRIBUTES = frozenset({"tuid", "lastusagedate", "changedate"})
_TU_VALUED_ATTRIBUTES = frozenset({"creationdate", "creationid", "changeid", "usagecount"})


def _tu_data(tu: _Element) -> str | None:
    """The tu attributes no field holds, as written, for writing them back."""
    kept = {
        name: value
        for name, value in own_attributes(tu).items()
        if name not in _TU_FIELD_ATTRIBUTES and (value == "" or name not in _TU_VALUED_ATTRIBUTES)
    }
    return dump_json({"attributes": kept}) if kept else None


class _TuvData:
    """The attributes, props and notes of one ``tuv``, its language and segment aside."""

    __slots__ = ("attributes", "props", "notes")

    def __init__(self) -> None:
        self.attributes: dict[str, str] = {}
        self.props: list[list[Any]] = []
        # Each note's text and its own attributes.
        self.notes: list[tuple[str, dict[str, str]]] = []

    def stored(self) -> str | None:
        if not self.attributes and not self.props:
            return None
        return dump_json({"attributes": self.attributes, "props": self.props})

    def comments(self, extensions: dict[str, str]) -> list[Comment]:
        comments = []
        for text, own in self.notes:
            kept = dict(extensions)
            if own:
                kept[TMX_ATTRIBUTES_KEY] = dump_json(own)
            comments.append(Comment(context=text, extensions=kept))
        return comments


def _segment_markers(tuv: _Element) -> list[list[Any]] | None:
    """The XLIFF segment markers a target tuv keeps in its prop, when well formed."""
    for child in tuv:
        if local_name(child.tag) == "prop" and child.get("type") == TMX_SEGMENT_MARKERS_PROP:
            try:
                markers = json.loads(_leading_text(child) or "")
            except (ValueError, RecursionError):
                return None
            if isinstance(markers, list) and all(
                isinstance(m, list)
                and len(m) == 5
                and all(isinstance(n, int) and not isinstance(n, bool) and n >= 0 for n in m[:2])
                and m[2] in ("open", "close")
                and isinstance(m[3], str)
                and isinstance(m[4], dict)
                and all(isinstance(k, str) and isinstance(v, str) for k, v in m[4].items())
                for m in markers
            ):
                return markers
            return None
    return None


def _code_forms(tuv: _Element) -> list[Any] | None:
    """The XLIFF elements a tuv's codes were written from, kept in its prop, when well
    formed."""
    for child in tuv:
        if local_name(child.tag) == "prop" and child.get("type") == TMX_CODE_FORMS_PROP:
            try:
                forms = json.loads(_leading_text(child) or "")
            except (ValueError, RecursionError):
                return None
            if isinstance(forms, list) and all(
                form is None
                or (
                    isinstance(form, list)
                    and len(form) == 2
                    and form[0] in XLIFF_ONLY_CODES
                    and isinstance(form[1], dict)
                    and all(isinstance(k, str) and isinstance(v, str) for k, v in form[1].items())
                )
                for form in forms
            ):
                return forms
            return None
    return None


def _with_code_forms(
    tag_map: dict[str, Any] | None, parts: list[Any] | None, forms: list[Any]
) -> dict[str, Any] | None:
    """The side's tag map with its codes named and attributed as the XLIFF elements they
    were written from; as it is when the forms do not count its codes."""
    refs = [part.ref for part in parts or () if isinstance(part, CodePart)]
    if tag_map is None or len(refs) != len(forms):
        return tag_map
    renamed = dict(tag_map)
    for ref, form in zip(refs, forms, strict=True):
        code = renamed.get(ref)
        if form is None or code is None:
            continue
        name, attributes = form
        kept = {k: v for k, v in code.attributes.items() if k.startswith("movra.")}
        renamed[ref] = TieData(
            id=attributes.get("id", code.id),
            type=code.type,
            attributes={**attributes, **kept},
            attribute_data=code.attribute_data,
            position=code.position,
            order=code.order,
            pair_id=code.pair_id,
            original_name=name,
            original_text=code.original_text,
        )
    return renamed


def _with_segment_markers(
    text: str,
    tag_map: dict[str, Any] | None,
    parts: list[Any] | None,
    markers: list[list[Any]],
) -> tuple[dict[str, Any], list[Any]]:
    """The side's tag map and parts with its segment markers back where they stood:
    at their offset in the text, after the codes written there before them."""
    tag_map = dict(tag_map or {})
    source = list(parts) if parts is not None else ([TextPart(text)] if text else [])
    queue = list(markers)
    out: list[Any] = []
    offset = codes = 0
    # The markers' own pair ids, apart from the "p<n>" of the seg's codes.
    pairs: dict[str, str] = {}

    def place_due() -> None:
        while queue and queue[0][0] <= offset and queue[0][1] <= codes:
            at, _, kind, pair, attributes = queue.pop(0)
            ref = f"m{len(markers) - len(queue) - 1}"
            tag_map[ref] = TieData(
                id=pair,
                type=TieType.CUSTOM_OPEN if kind == "open" else TieType.CUSTOM_CLOSE,
                attributes=dict(attributes),
                position=at,
                order=len(tag_map),
                pair_id=pairs.setdefault(pair, f"m{len(pairs)}"),
                original_name="mrk",
            )
            out.append(CodePart(ref))

    for part in source:
        if not isinstance(part, TextPart):
            place_due()
            out.append(part)
            codes += 1
            continue
        value = part.value
        while value:
            place_due()
            cut = len(value)
            if queue and offset < queue[0][0] < offset + cut:
                cut = queue[0][0] - offset
            out.append(TextPart(value[:cut]))
            offset += cut
            codes = 0
            value = value[cut:]
    # What is left stands at the end.
    codes = len(source) + len(markers)
    offset = max([offset] + [m[0] for m in queue])
    place_due()
    return tag_map, out


def _tuv_data(tuv: _Element, xml_lang: str) -> _TuvData:
    data = _TuvData()
    for name, value in tuv.attrib.items():
        if name != xml_lang and name != "lang":
            data.attributes[name.replace(_XML_NAMESPACE, "xml:")] = value
    for child in tuv:
        name = local_name(child.tag)
        if name == "prop":
            if child.get("type") == TMX_SEGMENT_MARKERS_PROP and _segment_markers(tuv) is not None:
                # Read back into the segment's codes.
                continue
            if child.get("type") == TMX_CODE_FORMS_PROP and _code_forms(tuv) is not None:
                continue
            entry: list[Any] = [child.get("type") or "", _leading_text(child) or ""]
            own = own_attributes(child, ("type",))
            if own:
                entry.append(own)
            data.props.append(entry)
        elif name == "note":
            text = _leading_text(child)
            if text:
                data.notes.append((text.strip(), own_attributes(child)))
    return data


class TmxExtractor(TmxParser):
    """Reads a TMX file through the native reader, unit by unit.

    Nothing is opened before the first unit is pulled. The document metadata
    (locales, languages, origin, time stamp, extensions) is copied from the
    native reader when a unit stream starts and again when it stops.
    """

    def __init__(
        self,
        filepath: str,
        source_language: str | None = None,
        target_language: str | None = None,
        domain: str | None = None,
        parse_header: bool = True,
        mode: TmxParseMode = TmxParseMode.FULL,
        *,
        complex_units: str = "native",
    ) -> None:
        if not isinstance(mode, TmxParseMode):
            raise TypeError(f"mode must be TmxParseMode, got {type(mode).__name__}")
        if not (isinstance(complex_units, str) and complex_units in _COMPLEX_UNITS):
            raise ValueError(_COMPLEX_UNITS_VALUE)
        # "python" parses every complex unit's XML here; "native" lets the reader
        # decode them and parses here only the units it hands back as records.
        self.complex_units = complex_units
        # A stream's reader: it counts no placeholders over the document.
        self.streamed = False
        super().__init__(filepath, source_language, target_language, domain, parse_header)
        # Every reader is opened with the languages given here: the metadata copies replace
        # the native codes with what the file says, and a file read again yields the same units.
        self._reader_languages = (self.native_source or None, self.native_target or None)
        self.tag_parser = TmxTagParser()
        self.prop_parser = TmxProps()
        self.namespace = _XML_NAMESPACE
        self.mode = mode
        self._generated_id = 0
        self._native_reader: Any = None
        # Root key to (msgid, Plural, extensions) of each gettext plural group's first form.
        self._gettext_plural_roots: dict[str, tuple[str, Plural, dict[str, Any]]] = {}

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
        """The projected units, read lazily."""
        if self.complex_units == "native":
            projection, syntaxes = native_projection(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=TagSyntax.TMX_14,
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
                    native_syntax=TagSyntax.TMX_14,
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
            native_syntax=TagSyntax.TMX_14,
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
            native_record = self._native_record
            for record in iter_native_records(reader, _BATCH_SIZE):
                if record[0] and not self.source_locale and reader.source_locale:
                    # Without a source in the header the reader takes it from the first
                    # unit; complex units select their source tuv by it as well.
                    self._sync_native_metadata(reader)
                yield native_record(record)
        finally:
            self._sync_native_metadata(reader)

    def _native_units(
        self, reader: Any, projection: NativeProjection | None
    ) -> Iterator[ExtractItem]:
        """The units as the native reader builds them, batch by batch."""
        native_record = self._native_record
        requested_source = bool(self._reader_languages[0])
        runtime, inline, syntaxes = projection or (True, True, None)

        # Units the host projects are counted here, those the reader projects by it.
        budget = _projection.PlaceholderBudget(self.filepath, streamed=self.streamed)

        def parsed_and_projected(item: Any) -> ExtractItem:
            if len(item) == 8:
                item = native_record(item)
            projected = project_one(
                item, TagSyntax.TMX_14, runtime, inline, syntaxes, source_path=self.filepath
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
                items, events, any_complex = reader.read_units(
                    _BATCH_SIZE,
                    self.source_locale or None,
                    self.native_source_base,
                    self.target_locale,
                    self.native_target_base,
                    requested_source,
                    self._requested_target_language,
                    self.domain,
                    list(self.target_locales),
                    project=projection is not None,
                    runtime_placeholders=runtime,
                    inline_placeholders=inline,
                    syntaxes=None if syntaxes is None else list(syntaxes),
                    max_placeholders=limit,
                )
                if not items:
                    return
                if any_complex and not self.source_locale and reader.source_locale:
                    self._sync_native_metadata(reader)
                if not events:
                    yield from items
                    continue
                position = 0
                for index, kind, value in events:
                    if index > position:
                        yield from items[position:index]
                        position = index
                    if kind == _REGISTER_TARGET:
                        self._register_target_locale(value)
                    elif kind == _GENERATED_ID:
                        self._generated_id += 1
                    elif kind == _PROJECTION_FAILED:
                        key, cause = value
                        raise unit_read_error(key, cause, self.filepath)
                    elif kind == _PLURAL_FORM:
                        self._link_plural_form(items[index][1], *value)
                    else:
                        position = index + 1
                        yield finish(items[index])
                if position < len(items):
                    yield from items[position:]
        finally:
            reader.close()

    def _initialize_from_file(self) -> None:
        self._sync_native_metadata(self._ensure_native_reader())

    def _ensure_native_reader(self) -> Any:
        reader = self._native_reader
        if reader is not None and not reader.closed:
            return reader
        source, target = self._reader_languages
        reader = open_native_reader(self.filepath, "tmx", source, target, self.mode.value)
        self._native_reader = reader
        return reader

    def close(self) -> None:
        reader = self._native_reader
        if reader is not None and not reader.closed:
            reader.close()

    def _sync_native_metadata(self, reader: Any) -> None:
        source_locale = reader.source_locale
        if source_locale is not None:
            self.source_locale = self.native_source = source_locale
        source_language = reader.source_language
        if source_language is not None:
            self.source_language = source_language
        target_locale = reader.target_locale
        if target_locale is not None:
            self.target_locale = self.native_target = target_locale
        target_language = reader.target_language
        if target_language is not None:
            self.target_language = target_language
        self.target_locales = tuple(reader.target_locales)
        self.target_languages = tuple(reader.target_languages)
        if target_locale is None and len(self.target_locales) > 1:
            # Several targets: a single target registered from an earlier unit no longer holds.
            self.target_locale = None
            self.target_language = None
        if self._parse_header:
            self.export_origin = reader.export_origin
            self.export_timestamp = reader.export_timestamp
            self.extensions.update(reader.extensions)
            self._normalize_po_header_extensions()
        self.native_source_base = self._base_lang(self.native_source)
        self.native_target_base = self._base_lang(self.native_target)
        self._header_initialized = True

    def _native_record(self, record: Any) -> ExtractItem:
        complex_unit, unit_id, source, target, pairs, status, extensions, xml = record
        if complex_unit:
            if xml is None:
                raise ValueError(_NO_XML)
            root = parse_unit_fragment(xml, self.filepath)
            unit = root if local_name(root.tag) == "tu" else find_child(root, "tu")
            if unit is None:
                raise ValueError(_BAD_FRAGMENT)
            return unit_id, self.extract_element(unit)[1]
        if "unit_id" not in extensions:
            extensions["unit_id"] = unit_id
        if self.domain:
            extensions["domain"] = self.domain
        return unit_id, Data(
            source=source,
            target=target,
            targets={locale: TargetData(text=text or None) for locale, text in pairs},
            status=self._native_status(status),
            extensions=extensions,
        )

    def _native_status(self, status: str) -> TranslationStatus:
        return _NATIVE_STATUSES.get(status, TranslationStatus.UNKNOWN)

    def extract_element(self, elem: _Element) -> tuple[str, Data]:
        """One ``tu`` element as its unit id and ``Data``."""
        tuid = elem.get("tuid") or ""
        unit_id = tuid or self._next_generated_unit_id()
        mode = self.mode
        full = mode is TmxParseMode.FULL
        requested = self._requested_target_language
        metadata_seen = full and self._has_metadata_attrs(elem)
        status_values: list[str] | None = [] if mode is TmxParseMode.TEXT_WITH_STATUS else None
        source_text = ""
        source_map: dict[str, Any] | None = None
        source_parts: list[Any] | None = None
        target_text = ""
        target_map: dict[str, Any] | None = None
        target_parts: list[Any] | None = None
        targets: dict[str, TargetData] = {}
        xml_lang = self.namespace + "lang"
        props = self.prop_parser
        # What the source and the requested target tuv carry besides their segment.
        source_tuv: _TuvData | None = None
        target_tuv: _TuvData | None = None
        own_source = self._unit_source_locale(elem)
        for child in elem:
            name = local_name(child.tag)
            if name == "tuv":
                raw = child.get(xml_lang) or child.get("lang") or ""
                locale = self._canonical_locale(raw) if raw else ""
                if own_source is None:
                    is_source = self._is_source_locale(locale)
                else:
                    is_source = bool(locale) and self._same_language(locale, own_source)
                if not is_source and requested and not self._is_requested_target_locale(locale):
                    continue
                segment = find_child(child, "seg")
                if segment is None:
                    continue
                text, tag_map, parts = self.tag_parser.parse_fast(segment)
                forms = _code_forms(child)
                if forms:
                    tag_map = _with_code_forms(tag_map, parts, forms)
                markers = None if is_source else _segment_markers(child)
                if markers:
                    tag_map, parts = _with_segment_markers(text, tag_map, parts, markers)
                tuv_data = _tuv_data(child, xml_lang) if full else None
                if is_source:
                    source_text, source_map, source_parts = text, tag_map, parts
                    source_tuv = tuv_data
                elif requested:
                    target_text, target_map, target_parts = text, tag_map, parts
                    target_tuv = tuv_data
                else:
                    # A tuv without a language is kept under "", written back so; it
                    # names no target locale of the document.
                    if locale:
                        self._register_target_locale(locale)
                    # A segment of inline codes alone has the text "".
                    target = TargetData(
                        text=text if text or parts else None,
                        tags=TargetTags(tag_map=tag_map or {}, parts=parts or [])
                        if tag_map or parts
                        else None,
                    )
                    if tuv_data is not None:
                        target.comments = tuv_data.comments({})
                        stored = tuv_data.stored()
                        if stored is not None:
                            target.extensions[TMX_TUV_KEY] = stored
                    targets[locale] = target
            elif name == "prop":
                if full:
                    metadata_seen = True
                elif status_values is not None:
                    prop_type = (child.get("type") or "").lower()
                    if props.is_status_prop(prop_type):
                        status_values.append((_leading_text(child) or "").strip().lower())
            elif name == "note" and full:
                metadata_seen = True

        parsed: ParsedTmxProps | None = None
        status = TranslationStatus.UNKNOWN
        if full and metadata_seen:
            parsed = props.parse_all(elem)
            status = parsed.status
        elif status_values is not None:
            status = props.status_from_values(status_values)

        tags = None
        if source_map is not None or target_map is not None:
            tags = Tags(
                source_tag_map=source_map or {},
                target_tag_map=target_map or {},
                source_parts=source_parts or [],
                target_parts=target_parts or [],
            )

        extensions: dict[str, Any] = dict(parsed.extensions) if parsed is not None else {}
        extensions["unit_id"] = tuid
        plural, po_comments = self._gettext_fields(elem, unit_id, extensions)
        if self._has_fuzzy_flag(extensions):
            # The translations are drafts too: a writer reads the target's status.
            status = TranslationStatus.DRAFT
            for target in targets.values():
                target.status = TranslationStatus.DRAFT
        comments: list[Comment] = list(parsed.comments) if parsed is not None else []
        self._merge_po_comments(comments, po_comments)
        for side, key, tuv_data in (
            ("source", TMX_SOURCE_TUV_KEY, source_tuv),
            ("target", TMX_TUV_KEY, target_tuv),
        ):
            if tuv_data is None:
                continue
            comments.extend(tuv_data.comments({"annotates": side}))
            stored = tuv_data.stored()
            if stored is not None:
                extensions[key] = stored
        if full:
            tu_data = _tu_data(elem)
            if tu_data is not None:
                extensions[TMX_TU_KEY] = tu_data
        if self.domain:
            extensions["domain"] = self.domain
        if own_source is not None:
            extensions[RESOURCE_SOURCE_LOCALE_KEY] = own_source

        return unit_id, Data(
            source=source_text,
            target=target_text if target_text or target_parts else None,
            targets=targets,
            plural=plural,
            tags=tags,
            meta=parsed.meta if parsed is not None else Meta(),
            status=status,
            comments=comments,
            previous_context=parsed.previous_context if parsed is not None else None,
            next_context=parsed.next_context if parsed is not None else None,
            extensions=extensions,
        )

    def _normalize_po_header_extensions(self) -> None:
        extensions = self.extensions
        for header_key, po_key in _PO_HEADER_ALIASES:
            value = extensions.get(header_key)
            if value is not None:
                extensions[po_key] = value

    def _gettext_fields(
        self, element: _Element, unit_id: str, extensions: dict[str, Any]
    ) -> tuple[Plural | None, list[Comment]]:
        comments: list[Comment] = []
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            prop_type = (child.get("type") or "").lower()
            key = _PO_UNIT_PROPS.get(prop_type)
            if key is not None:
                value = _leading_text(child) or ""
                if key == "po_previous" and "po_previous" in extensions:
                    extensions[key] = extensions[key] + "\n" + value
                else:
                    extensions[key] = value
                continue
            kind = _PO_COMMENT_PROPS.get(prop_type)
            if kind is not None:
                comments.append(
                    Comment(
                        context=_leading_text(child) or "", extensions={"po_comment_kind": kind}
                    )
                )

        # Extracted comments carry the entry's context, in a plural group or not.
        context = extensions.get("po_msgctxt")
        for comment in comments:
            if comment.extensions["po_comment_kind"] == "extracted":
                comment.context_key = context

        index = extensions.get("gettext_index")
        msgid_plural = extensions.get("po_msgid_plural")
        if index is None and msgid_plural is None:
            return None, comments
        index_text = index or "0"
        root_key = extensions.get("po_entry_index")
        if not root_key:
            head, bracket, _ = unit_id.rpartition("[")
            root_key = head if bracket else unit_id
        msgid = extensions.get("po_msgid", "")
        variant = msgid_plural or ""
        plural = Plural(variant=variant, extensions={"gettext_index": index_text})
        roots = self._gettext_plural_roots
        entry = roots.get(root_key)
        if entry is None or index_text == "0":
            roots[root_key] = (msgid, plural, extensions)
        else:
            root_msgid, root_plural, root_extensions = entry
            if not msgid:
                msgid = root_msgid
            if not root_plural.variant and variant:
                # The first form has been handed out already: it is completed in place.
                root_plural.variant = variant
                root_extensions["po_msgid_plural"] = variant
        extensions.setdefault("po_msgid", msgid)
        if variant:
            extensions.setdefault("po_msgid_plural", variant)
        extensions.setdefault("gettext_index", index_text)
        extensions.setdefault("po_entry_index", root_key)
        return plural, comments

    def _link_plural_form(self, data: Data, root_key: str, index: str, msgid_open: bool) -> None:
        """A plural form the reader built, linked to its group as `_gettext_fields` links it."""
        extensions = data.extensions
        plural = data.plural
        assert plural is not None
        roots = self._gettext_plural_roots
        entry = roots.get(root_key)
        if entry is None or index == "0":
            roots[root_key] = (extensions["po_msgid"], plural, extensions)
            return
        root_msgid, root_plural, root_extensions = entry
        if msgid_open:
            extensions["po_msgid"] = root_msgid
        variant = plural.variant
        if not root_plural.variant and variant:
            # The first form has been handed out already: it is completed in place.
            root_plural.variant = variant
            root_extensions["po_msgid_plural"] = variant

    def _merge_po_comments(self, comments: list[Comment], structured: list[Comment]) -> None:
        if not structured:
            return
        contexts = {comment.context for comment in structured}
        comments[:] = [comment for comment in comments if comment.context not in contexts]
        comments.extend(structured)

    def _has_fuzzy_flag(self, extensions: dict[str, Any]) -> bool:
        flags = extensions.get("flags") or ""
        return any(piece.strip() == "fuzzy" for piece in flags.split(","))

    def _unit_source_locale(self, elem: _Element) -> str | None:
        """A ``tu``'s own ``srclang`` when it names another language than the document's."""
        written = elem.get("srclang")
        if not written or written == "*all*" or self._reader_languages[0] or not self.source_locale:
            return None
        locale = self._canonical_locale(written)
        if not locale or self._same_language(locale, self.source_locale):
            return None
        return locale

    def _same_language(self, a: str, b: str) -> bool:
        return a.replace("_", "-").lower() == b.replace("_", "-").lower()

    def _is_source_locale(self, locale: str) -> bool:
        if not locale:
            return False
        if self.source_locale:
            return locale == self.source_locale
        return self._cached_base_lang(locale) == self.native_source_base

    def _is_requested_target_locale(self, locale: str) -> bool:
        if not locale:
            return False
        if self.target_locale:
            return locale == self.target_locale
        return self._cached_base_lang(locale) == self.native_target_base

    def _register_target_locale(self, locale: str) -> None:
        if locale in self.target_locales:
            return
        self.target_locales = (*self.target_locales, locale)
        self.target_languages = (*self.target_languages, self._base_lang(locale))
        if len(self.target_locales) == 1:
            self.target_locale = locale
            self.target_language = self.target_languages[-1]
        else:
            self.target_locale = None
            self.target_language = None

    def _has_metadata_attrs(self, elem: _Element) -> bool:
        get = elem.get
        return any(get(name) is not None for name in _METADATA_ATTRIBUTES)

    def _next_generated_unit_id(self) -> str:
        unit_id = f"auto_{self._generated_id}"
        self._generated_id += 1
        return unit_id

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

        return AsyncExtractionBridge(factory, 4, _ASYNC_BATCH_SIZE)
