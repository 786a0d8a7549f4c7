"""Inline codes of an XLIFF 1.2 ``source`` or ``target``.

A code read from XLIFF 1.2 is written back as its own element with its attributes and
content (``g`` and ``mrk`` around their text again); a TMX ``bpt``, ``ept``, ``ph``,
``it`` or ``ut`` becomes its XLIFF namesake and a ``hi`` a ``g``; any other code an
empty ``bx``, ``ex`` or ``x``. Every code keeps its id; ``rid`` joins the two ends of a
pair that has both ends in the segment.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from contextlib import ExitStack
from typing import TYPE_CHECKING, Any, Protocol

from movra.data.interchange_meta import TMX_CONTENT_KEY
from movra.data.structure import TextPart
from movra.data.tag_types import TieData
from movra.exporters._inline_codes import (
    CLOSE,
    OPEN,
    STANDALONE,
    code_content,
    code_kind,
    code_local_name,
    html_markup,
    is_nmtoken,
    namespace_bindings,
    paired_refs,
    tag_type,
)

if TYPE_CHECKING:
    from lxml import etree
else:
    from movra.parsers.tmx.xml_utils import etree

__all__ = ["as_xliff_codes", "build_code", "write_codes"]


class _Writer(Protocol):
    def element(self, tag: str, attrib: Mapping[str, str] | None = ..., **kwargs: Any) -> Any: ...
    def write(self, *args: Any) -> None: ...


_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"
_XML_CLARK = "{" + _XML_NAMESPACE + "}"
_PLACEHOLDER_PREFIX = "movra.placeholder."

# XLIFF 1.2 inline elements and the attributes each may carry.
_TEXT_CONTENT = ("id", "ts", "xid", "equiv-text")
_ATTRIBUTES = {
    "bpt": frozenset({"rid", "ctype", "crc", *_TEXT_CONTENT}),
    "ept": frozenset({"rid", "crc", *_TEXT_CONTENT}),
    "ph": frozenset({"ctype", "crc", "assoc", *_TEXT_CONTENT}),
    "it": frozenset({"pos", "rid", "ctype", "crc", *_TEXT_CONTENT}),
    "bx": frozenset({"rid", "ctype", "clone", *_TEXT_CONTENT}),
    "ex": frozenset({"rid", *_TEXT_CONTENT}),
    "x": frozenset({"ctype", "clone", *_TEXT_CONTENT}),
    "g": frozenset({"ctype", "clone", *_TEXT_CONTENT}),
    "mrk": frozenset({"mtype", "mid", "comment", "ts"}),
}
_WRAPPING = frozenset({"g", "mrk"})
_WITH_CONTENT = frozenset({"bpt", "ept", "ph", "it"})
# A TMX element and the XLIFF element written for it.
_FROM_TMX = {"bpt": "bpt", "ept": "ept", "ph": "ph", "it": "it", "ut": "ph", "hi": "g"}
_GENERATED = {OPEN: "bx", CLOSE: "ex", STANDALONE: "x"}
# An HTML element's code, written with its tag as native code.
_WITH_MARKUP = {OPEN: "bpt", CLOSE: "ept", STANDALONE: "ph"}

_DELIMITER_TYPES = frozenset({"bold", "italic", "underlined", "link"})
_PLACEHOLDER_TYPES = frozenset({"image", "pb", "lb"})
_TMX_TYPES = {"ulined": "underlined"}
_TMX_POSITIONS = {"begin": "open", "end": "close"}
_TMX_ASSOC = {"p": "preceding", "f": "following", "b": "both"}


def write_codes(xf: _Writer, parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> None:
    """Write ``parts`` (text runs and codes) into the open element of ``xf``."""
    paired = paired_refs(parts, tag_map)
    wrapping = _wrapping_refs(parts, tag_map)
    with ExitStack() as open_elements:
        stack: list[ExitStack] = []
        for part in parts:
            if isinstance(part, TextPart):
                xf.write(part.value)
                continue
            code = tag_map.get(part.ref)
            if code is None:
                continue
            wrapper = wrapping.get(part.ref)
            if wrapper is not None and code_kind(code) == OPEN:
                scope = ExitStack()
                name, attributes, nsmap = _element_parts(code, wrapper, None)
                # By their literal names: the incremental writer would bind the XML
                # namespace to a generated prefix.
                attributes = {_literal_xml_name(key): value for key, value in attributes.items()}
                scope.enter_context(xf.element(name, attributes, nsmap=nsmap or None))
                open_elements.callback(scope.close)
                stack.append(scope)
            elif wrapper is not None:
                stack.pop().close()
            else:
                xf.write(build_code(code, paired, tag_map, part.ref))


def as_xliff_codes(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> dict[str, TieData]:
    """``tag_map`` with each code read from TMX as the XLIFF 1.2 element `write_codes`
    writes for it (its element name, attributes and content), for writers that write a
    code as its own element; the other codes as they are."""
    paired = paired_refs(parts, tag_map)
    wrapping = _wrapping_refs(parts, tag_map)
    converted = dict(tag_map)
    for part in parts:
        if isinstance(part, TextPart):
            continue
        code = tag_map.get(part.ref)
        if (
            code is None
            or _is_xliff_code(code)
            or html_markup(code) is not None
            or code_local_name(code) not in _FROM_TMX
        ):
            continue
        wrapper = wrapping.get(part.ref)
        if wrapper is not None:
            name, attributes, _nsmap = _element_parts(code, wrapper, None)
            text = None
        else:
            opening = paired.get(part.ref)
            rid = None
            if opening is not None:
                rid = tag_map[opening].id
                if not is_nmtoken(rid):
                    rid = None
            name, attributes, _nsmap = _element_parts(
                code, _element_name(code), rid, paired=opening is not None
            )
            text = code_content(code) if name in _WITH_CONTENT else None
        content = code.attributes.get(TMX_CONTENT_KEY)
        if content is not None and name in _WITH_CONTENT:
            attributes[TMX_CONTENT_KEY] = content
        attributes.update(
            (key, value)
            for key, value in code.attributes.items()
            if key.startswith(_PLACEHOLDER_PREFIX)
        )
        converted[part.ref] = TieData(
            id=code.id,
            type=code.type,
            attributes=attributes,
            position=code.position,
            order=code.order,
            pair_id=code.pair_id,
            original_name=name,
            original_text=text,
        )
    return converted


def _literal_xml_name(key: str) -> str:
    if key.startswith(_XML_CLARK):
        return "xml:" + key[len(_XML_CLARK) :]
    return key


def build_code(
    code: TieData, paired: Mapping[str, str], tag_map: Mapping[str, TieData], ref: str
) -> Any:
    """One detached, unqualified element for a code that does not wrap text."""
    opening = paired.get(ref)
    rid = None
    if opening is not None:
        rid = tag_map[opening].id
        if not is_nmtoken(rid):
            rid = None
    name = _element_name(code)
    name, attributes, nsmap = _element_parts(code, name, rid, paired=opening is not None)
    element = etree.Element(name, attributes, nsmap=nsmap or None)
    if name in _WITH_CONTENT:
        content = code.attributes.get(TMX_CONTENT_KEY)
        if content is None:
            element.text = code_content(code)
        else:
            add_sub_content(element, content)
    return element


def add_sub_content(element: Any, content: str) -> None:
    """A TMX code's whole content (its text and ``sub`` elements, as XML) in ``element``.

    A ``sub`` keeps its translatable text, that of the codes inside it too.
    """
    from movra.parsers.tmx.xml_utils import _parse_fragment, local_name

    held = _parse_fragment(f"<content>{content}</content>".encode())
    if any(not isinstance(child.tag, str) or local_name(child.tag) != "sub" for child in held):
        # Only sub elements stand in a TMX code: anything else is written as its text.
        element.text = "".join(held.itertext())
        return
    element.text = held.text
    for child in held:
        ctype = _ctype(child.get("type"), "sub")
        attributes = {"ctype": ctype} if ctype else {}
        if child.get("datatype"):
            attributes["datatype"] = child.get("datatype")
        sub = etree.SubElement(element, "sub", attributes)
        sub.text = "".join(child.itertext())
        sub.tail = child.tail


def _element_name(code: TieData) -> str:
    local = code_local_name(code)
    kind = code_kind(code)
    if html_markup(code) is not None:
        return _WITH_MARKUP[kind]
    if _is_xliff_code(code):
        if local in _ATTRIBUTES and local not in _WRAPPING:
            return local
    elif local in _FROM_TMX and _FROM_TMX[local] not in _WRAPPING:
        return _FROM_TMX[local]
    return _GENERATED[kind]


def _is_xliff_code(code: TieData) -> bool:
    # Every XLIFF 1.2 inline element but mrk has an id; TMX's have none.
    return "id" in code.attributes or (
        code_local_name(code) == "mrk" and "mtype" in code.attributes
    )


def _wrapping_refs(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> dict[str, str]:
    """Ref of each code written as a wrapping element, to that element's name.

    Only pairs that nest properly are wrapped; any other end is written as an empty code.
    """
    wrapping: dict[str, str] = {}
    # (pair id, ref, name); ends without a pair id pair by nesting alone.
    stack: list[tuple[str | None, str, str]] = []
    broken = False
    for part in parts:
        if isinstance(part, TextPart):
            continue
        code = tag_map.get(part.ref)
        if code is None:
            continue
        name = _wrapper_name(code)
        if name is None:
            continue
        kind = code_kind(code)
        if kind == OPEN:
            stack.append((code.pair_id, part.ref, name))
        elif kind == CLOSE:
            if not stack or stack[-1][0] != code.pair_id or stack[-1][2] != name:
                broken = True
                break
            _pair, opening, opened_name = stack.pop()
            wrapping[opening] = opened_name
            wrapping[part.ref] = opened_name
    if broken or stack:
        return {}
    return wrapping


def _wrapper_name(code: TieData) -> str | None:
    local = code_local_name(code)
    if _is_xliff_code(code):
        if local == "g" or (local == "mrk" and code.attributes.get("mtype")):
            return local
        return None
    if _FROM_TMX.get(local) == "g":
        return "g"
    return None


def _element_parts(
    code: TieData, name: str, rid: str | None, *, paired: bool = False
) -> tuple[str, dict[str, str], dict[str, str]]:
    """The element name, attributes and namespace declarations written for ``code``."""
    allowed = _ATTRIBUTES[name]
    attributes: dict[str, str] = {}
    nsmap: dict[str, str] = {}
    stored = code.attributes
    from_xliff = _is_xliff_code(code)
    if "id" in allowed:
        attributes["id"] = code.id
    if from_xliff and code_local_name(code) == name:
        bindings = namespace_bindings(code)
        for key, value in stored.items():
            if key.startswith(_PLACEHOLDER_PREFIX) or key == TMX_CONTENT_KEY:
                continue
            if ":" not in key:
                attributes.setdefault(key, value)
            else:
                prefix, _, local = key.partition(":")
                uri = _XML_NAMESPACE if prefix == "xml" else bindings.get(prefix)
                if uri:
                    if prefix != "xml":
                        nsmap[prefix] = uri
                    attributes[f"{{{uri}}}{local}"] = value
        if "id" in allowed:
            attributes["id"] = code.id
        if name in ("bx", "ex"):
            # An end whose pair is not in the segment joins nothing.
            if rid is None:
                attributes.pop("rid", None)
            else:
                attributes.setdefault("rid", rid)
        return name, attributes, nsmap
    if name in ("bpt", "ept") and not from_xliff and paired:
        # Only the ends of a pair with both ends in the segment carry a rid.
        pair = stored.get("i")
        if pair and is_nmtoken(pair):
            attributes["rid"] = pair
    if name == "it":
        attributes["pos"] = _it_position(code)
    if rid is not None and (name in ("bx", "ex") or html_markup(code) is not None):
        attributes["rid"] = rid
    if name == "ph" and stored.get("assoc") in _TMX_ASSOC:
        attributes["assoc"] = _TMX_ASSOC[stored["assoc"]]
    if "ctype" in allowed:
        ctype = _ctype(tag_type(code), name)
        if ctype is not None:
            attributes["ctype"] = ctype
    return name, attributes, nsmap


def _it_position(code: TieData) -> str:
    stored = code.attributes.get("pos")
    if stored in ("open", "close"):
        return stored
    if stored in _TMX_POSITIONS:
        return _TMX_POSITIONS[stored]
    return "close" if code_kind(code) == CLOSE else "open"


def _ctype(value: str | None, name: str) -> str | None:
    """A TMX type as an XLIFF ``ctype`` the element allows; None when none fits."""
    if not value or any(c.isspace() for c in value):
        return None
    value = _TMX_TYPES.get(value, value)
    known = _PLACEHOLDER_TYPES if name in ("ph", "x") else _DELIMITER_TYPES
    if value in known or value.startswith("x-"):
        return value
    if name in ("ph", "x") and value in _DELIMITER_TYPES:
        return None
    return f"x-{value}"
