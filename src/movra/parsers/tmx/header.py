"""The TMX header element as a ``HeaderData`` record."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from movra.data.interchange_meta import (
    TMX_HEADER_KEY,
    TMX_HEADER_NOTES_KEY,
    TMX_HEADER_PROPS_KEY,
    dump_json,
)
from movra.parsers.tmx.models import HeaderData
from movra.parsers.tmx.xml_utils import _leading_text, element_children, local_name

if TYPE_CHECKING:
    from lxml.etree import _Element

__all__ = ["TmxHeaderParser"]

_UNKNOWN_ORIGIN = "unknown_origin"

# Header attributes copied into the document extensions, in this order.
_ATTRIBUTE_KEYS = (
    ("admin_locale", "adminlang"),
    ("data_type", "datatype"),
    ("segmentation", "segtype"),
    ("translation_memory_format", "o-tmf"),
)


# Header attributes written back as they stand, in this order.
_KEPT_ATTRIBUTES = ("srclang", "creationdate", "o-encoding", "creationid", "changedate", "changeid")
# The own attributes kept of a header prop or note, and of ude and map elements.
_TEXT_ATTRIBUTES = ("xml:lang", "o-encoding")
_UDE_ATTRIBUTES = ("name", "base")
_MAP_ATTRIBUTES = ("unicode", "code", "ent", "subst")
_XML_NAMESPACE = "{http://www.w3.org/XML/1998/namespace}"


def _listed(element: _Element, names: tuple[str, ...]) -> dict[str, str]:
    found = {}
    for name in names:
        value = element.get(_XML_NAMESPACE + name[4:] if name.startswith("xml:") else name)
        if value is not None:
            found[name] = value
    return found


class TmxHeaderParser:
    """Maps a ``header`` element to a ``HeaderData``; holds no state."""

    def __init__(self) -> None:
        pass

    def parse(self, element: _Element) -> HeaderData:
        get = element.get
        tool = get("creationtool") or _UNKNOWN_ORIGIN
        version = get("creationtoolversion") or ""
        origin = f"{tool} {version}".strip()
        timestamp = get("creationdate") or ""
        extensions: dict[str, str] = {"input_format": "tmx"}
        for key, attribute in _ATTRIBUTE_KEYS:
            self._add_if_present(extensions, key, get(attribute))
        self._add_if_present(extensions, "tool_name", tool)
        self._add_if_present(extensions, "tool_version", version)
        srclang = get("srclang") or ""
        if srclang == "*all*":
            srclang = ""
        tgtlang = get("tgtlang") or ""
        props: list[list[Any]] = []
        notes: list[Any] = []
        udes: list[dict[str, Any]] = []
        for child in element_children(element):
            name = local_name(child.tag)
            if not name:
                # Comments and processing instructions carry no header data.
                continue
            if name == "ude":
                maps = [_listed(m, _MAP_ATTRIBUTES) for m in element_children(child, "map")]
                udes.append({"attributes": _listed(child, _UDE_ATTRIBUTES), "maps": maps})
                continue
            text = _leading_text(child)
            own = _listed(child, _TEXT_ATTRIBUTES)
            if name == "prop":
                prop_type = child.get("type") or "unknown"
                extensions["property." + self._normalize_key(prop_type)] = text or ""
                props.append([prop_type, text or "", own] if own else [prop_type, text or ""])
                continue
            if name == "note":
                notes.append([text or "", own] if own else text or "")
            if text:
                extensions["property." + self._normalize_key(name)] = text
        # Props and notes as written, in order, beside their keys.
        if props:
            extensions[TMX_HEADER_PROPS_KEY] = dump_json(props)
        if notes:
            extensions[TMX_HEADER_NOTES_KEY] = dump_json(notes)
        # The source language as written: the writer keeps it while it names the
        # document's source locale.
        kept = _listed(element, _KEPT_ATTRIBUTES)
        if kept or udes:
            extensions[TMX_HEADER_KEY] = dump_json({"attributes": kept, "ude": udes})
        return HeaderData(
            origin=origin,
            timestamp=timestamp,
            srclang=srclang,
            tgtlang=tgtlang,
            extensions=extensions,
        )

    def _add_if_present(self, extensions: dict[str, str], key: str, value: str | None) -> None:
        if value:
            extensions[key] = value

    def _normalize_key(self, value: str) -> str:
        return value.lower().replace(" ", "_").replace("-", "_")
