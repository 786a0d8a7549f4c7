"""TMX properties, notes and usage attributes as document-model values."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from movra._accelerators import STATUS_CODE
from movra.compat import record
from movra.data.interchange_meta import (
    TMX_ATTRIBUTES_KEY,
    TMX_DOMAIN_TYPE_KEY,
    TMX_PROPS_KEY,
    XLIFF_UNIT_PROPS,
    dump_json,
)
from movra.data.structure import AdjacentContext, Comment, Meta, Origin, TranslationStatus
from movra.parsers.tmx.xml_utils import _leading_text, local_name

if TYPE_CHECKING:
    from collections.abc import Mapping

    from lxml.etree import _Element

__all__ = ["ParsedTmxProps", "TmxProps"]

_KNOWN_PROPS = frozenset(
    {
        "status",
        "x-status",
        "x-project",
        "x-system",
        "x-domain",
        "x-context",
        "x-key",
        "note",
        "x-note",
        "comment",
        "x-comment",
        "x-previous-id",
        "x-previous-source",
        "x-previous-source-text",
        "x-previous-target",
        "x-previous-target-text",
        "x-next-id",
        "x-next-source",
        "x-next-source-text",
        "x-next-target",
        "x-next-target-text",
    }
)

_NOTE_PROPS = frozenset({"note", "x-note", "comment", "x-comment"})
_CONTEXT_KEY_PROPS = frozenset({"x-context", "x-key"})

# Prop type to its slot: 0-2 previous unit_id, source, target; 3-5 the same for next.
_ADJACENT_SLOTS = {
    "x-previous-id": 0,
    "x-previous-source": 1,
    "x-previous-source-text": 1,
    "x-previous-target": 2,
    "x-previous-target-text": 2,
    "x-next-id": 3,
    "x-next-source": 4,
    "x-next-source-text": 4,
    "x-next-target": 5,
    "x-next-target-text": 5,
}

# Status classifier code to status; code 0 (not recognised) is absent.
_STATUS_BY_CODE = {
    1: TranslationStatus.APPROVED,
    2: TranslationStatus.REVIEWED,
    3: TranslationStatus.TRANSLATED,
    4: TranslationStatus.NEW,
    5: TranslationStatus.DRAFT,
    6: TranslationStatus.REJECTED,
}

# Attributes whose non-empty value (or, for the dates, mere presence) means
# there is metadata to read.
_VALUED_ATTRIBUTES = ("usagecount", "changeid", "creationid")
_DATE_ATTRIBUTES = ("lastusagedate", "creationdate", "changedate")


@record
class ParsedTmxProps:
    """Everything a TMX element carries besides its text."""

    meta: Meta
    comments: list[Comment]
    previous_context: AdjacentContext | None
    next_context: AdjacentContext | None
    status: TranslationStatus
    extensions: dict[str, str]


def _usage_count(value: str | None) -> int | None:
    if not value or not value.isdecimal():
        return None
    try:
        return int(value)
    except ValueError:
        # More digits than the interpreter converts; the text stays in usage_count_raw.
        return None


_XML_NAMESPACE = "{http://www.w3.org/XML/1998/namespace}"


def own_attributes(element: _Element, skipped: tuple[str, ...] = ()) -> dict[str, str]:
    """The element's attributes but ``skipped``, under their written names ("xml:lang")."""
    return {
        str(name).replace(_XML_NAMESPACE, "xml:"): str(value)
        for name, value in element.attrib.items()
        if name not in skipped
    }


def _note_comment(note: _Element, text: str, changedate: str | None) -> Comment:
    """A ``note`` as a comment; its attributes ride along to be written back."""
    own = own_attributes(note)
    extensions = {TMX_ATTRIBUTES_KEY: dump_json(own)} if own else {}
    return Comment(context=text.strip(), timestamp=changedate, extensions=extensions)


def _context(slots: list[str | None], start: int) -> AdjacentContext | None:
    unit_id, source, target = slots[start : start + 3]
    if not (unit_id or source or target):
        return None
    return AdjacentContext(unit_id=unit_id, source=source, target=target)


def _complete_comments(
    comments: list[Comment],
    *,
    project: str,
    system: str,
    creator: str,
    context_key: str,
    changedate: str | None,
) -> list[Comment]:
    if not comments:
        if not (project or system or creator or context_key):
            return comments
        comments.append(Comment(context=""))
    has_origin = bool(system or project or creator)
    for comment in comments:
        comment.origin = (
            Origin(system=system or None, project=project or None, creator_id=creator or None)
            if has_origin
            else None
        )
        comment.context_key = context_key or None
        if not comment.timestamp:
            comment.timestamp = changedate
    return comments


class TmxProps:
    """Reads the props, notes and usage attributes of TMX elements; holds no state."""

    def __init__(self) -> None:
        self._known_props = _KNOWN_PROPS

    def parse_all(self, element: _Element) -> ParsedTmxProps:
        get = element.get
        changedate = get("changedate")
        creator = get("creationid") or ""
        project = system = context_key = ""
        comments: list[Comment] = []
        status_values: list[str] = []
        extensions: dict[str, str] = {}
        slots: list[str | None] = [None] * 6
        written: list[list[Any]] = []
        seen = False
        for child in element:
            name = local_name(child.tag)
            if name == "note":
                text = _leading_text(child)
                if text:
                    comments.append(_note_comment(child, text, changedate))
                    seen = True
                continue
            if name != "prop":
                continue
            seen = True
            prop_type = (child.get("type") or "").lower()
            value = _leading_text(child) or ""
            if self.is_status_prop(prop_type) and self._names_status(value):
                status_values.append(value.strip().lower())
            elif prop_type == "x-project":
                project = value
            elif prop_type == "x-system":
                system = value
            elif prop_type == "x-domain" and "domain" not in extensions:
                extensions["domain"] = value
                raw_type = child.get("type")
                if raw_type != "x-domain":
                    # Written back as read.
                    extensions[TMX_DOMAIN_TYPE_KEY] = raw_type or ""
            elif prop_type in _CONTEXT_KEY_PROPS:
                context_key = value
            elif prop_type in _NOTE_PROPS:
                comments.append(Comment(context=value.strip(), timestamp=changedate))
            elif prop_type in _ADJACENT_SLOTS:
                slots[_ADJACENT_SLOTS[prop_type]] = value
            elif prop_type in XLIFF_UNIT_PROPS:
                # An XLIFF unit attribute: its own key, written back as the attribute.
                extensions[XLIFF_UNIT_PROPS[prop_type]] = value
            else:
                extensions["property." + self._normalize_key(prop_type or "unknown")] = value
                # The prop as written, for writing it back so.
                raw_type = child.get("type")
                entry: list[Any] = ["unknown" if raw_type is None else raw_type, value]
                own = own_attributes(child, ("type",))
                if own:
                    entry.append(own)
                written.append(entry)
        if written:
            extensions[TMX_PROPS_KEY] = dump_json(written)
        if not seen and not any(map(get, _VALUED_ATTRIBUTES)):
            if all(get(name) is None for name in _DATE_ATTRIBUTES):
                return ParsedTmxProps(
                    meta=Meta(),
                    comments=[],
                    previous_context=None,
                    next_context=None,
                    status=TranslationStatus.UNKNOWN,
                    extensions={},
                )
        return ParsedTmxProps(
            meta=self.parse_meta(element),
            comments=_complete_comments(
                comments,
                project=project,
                system=system,
                creator=creator,
                context_key=context_key,
                changedate=changedate,
            ),
            previous_context=_context(slots, 0),
            next_context=_context(slots, 3),
            status=self.status_from_values(status_values),
            extensions=extensions,
        )

    def parse_meta(self, element: _Element) -> Meta:
        get = element.get
        return Meta(
            usage_count=_usage_count(get("usagecount")),
            last_used=get("lastusagedate"),
            created=get("creationdate") or None,
            updated=get("changedate"),
            extensions=self.parse_meta_extensions(element),
        )

    def parse_comments(self, element: _Element) -> list[Comment]:
        changedate = element.get("changedate")
        creator = element.get("creationid") or ""
        project = system = context_key = ""
        comments: list[Comment] = []
        for child in element:
            name = local_name(child.tag)
            if name == "note":
                text = _leading_text(child)
                if text:
                    comments.append(_note_comment(child, text, changedate))
                continue
            if name != "prop":
                continue
            prop_type = (child.get("type") or "").lower()
            value = _leading_text(child) or ""
            if prop_type == "x-project":
                project = value
            elif prop_type == "x-system":
                system = value
            elif prop_type in _CONTEXT_KEY_PROPS:
                context_key = value
            elif prop_type in _NOTE_PROPS:
                comments.append(Comment(context=value.strip(), timestamp=changedate))
        return _complete_comments(
            comments,
            project=project,
            system=system,
            creator=creator,
            context_key=context_key,
            changedate=changedate,
        )

    def parse_status(self, element: _Element) -> TranslationStatus:
        values = [
            (_leading_text(child) or "").strip().lower()
            for child in element
            if local_name(child.tag) == "prop"
            and self.is_status_prop((child.get("type") or "").lower())
        ]
        return self.status_from_values(values)

    def parse_adjacent_context(
        self, element: _Element
    ) -> tuple[AdjacentContext | None, AdjacentContext | None]:
        slots: list[str | None] = [None] * 6
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            slot = _ADJACENT_SLOTS.get((child.get("type") or "").lower())
            if slot is not None:
                slots[slot] = _leading_text(child) or ""
        return _context(slots, 0), _context(slots, 3)

    def parse_meta_extensions(self, element: _Element) -> dict[str, str]:
        return self.parse_meta_extensions_from_attrs(element.attrib)

    def parse_meta_extensions_from_attrs(self, attrs: Mapping[Any, Any]) -> dict[str, str]:
        extensions: dict[str, str] = {}
        change_id = attrs.get("changeid")
        if change_id:
            extensions["change_id"] = change_id
        usage_count = attrs.get("usagecount")
        if usage_count:
            extensions["usage_count_raw"] = usage_count
        return extensions

    def parse_extensions(self, element: _Element) -> dict[str, str]:
        extensions: dict[str, str] = {}
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            prop_type = (child.get("type") or "unknown").lower()
            value = _leading_text(child) or ""
            if self.is_status_prop(prop_type):
                if self._names_status(value):
                    continue
            elif prop_type in self._known_props:
                continue
            if prop_type in XLIFF_UNIT_PROPS:
                continue
            extensions["property." + self._normalize_key(prop_type)] = value
        return extensions

    def is_status_prop(self, prop_type: str) -> bool:
        return (
            prop_type == "status"
            or prop_type == "x-status"
            or (prop_type.startswith("x-") and prop_type.endswith("-status"))
        )

    def _names_status(self, value: str) -> bool:
        """Whether a status prop's value names a status; one that names none is a prop."""
        return _STATUS_BY_CODE.get(STATUS_CODE(value.strip().lower())) is not None

    def _normalize_key(self, value: str) -> str:
        return value.lower().replace(" ", "_").replace("-", "_")

    def status_from_values(self, values: list[str]) -> TranslationStatus:
        for value in reversed(values):
            status = _STATUS_BY_CODE.get(STATUS_CODE(value))
            if status is not None:
                return status
        return TranslationStatus.UNKNOWN
