"""XLIFF content elements as text, a tag map and a parts list.

One parser reads the inline markup of XLIFF 1.2 (``g``, ``x``, ``bx``, ``ex``, ``bpt``,
``ept``, ``ph``, ``it``, ``mrk``, ``sub``) and of XLIFF 2.x (``pc``, ``ph``, ``sc``, ``ec``,
``sm``, ``em``, ``mrk``, ``cp``), told apart by local name alone. A container becomes an
opening code, its content and a closing code; any other element is one atomic code whose
content stays out of the text.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from movra.data.interchange_meta import TMX_CONTENT_KEY
from movra.data.structure import CodePart, SegmentPart, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers.tmx.xml_utils import local_name, qualified_name, xml_namespace_data

if TYPE_CHECKING:
    from lxml.etree import _Element

__all__ = ["XliffTagParser"]

_STRUCTURAL_ELEMENTS = frozenset({"g", "mrk", "pc", "sub"})
_ATOMIC_ELEMENTS = frozenset(
    {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"}
)
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")

_ATOMIC_TYPES = {
    "bpt": TieType.CUSTOM_OPEN,
    "bx": TieType.CUSTOM_OPEN,
    "sc": TieType.CUSTOM_OPEN,
    "ept": TieType.CUSTOM_CLOSE,
    "ex": TieType.CUSTOM_CLOSE,
    "ec": TieType.CUSTOM_CLOSE,
}

# Semantic groups of container codes, tested in this order: values, opening, closing.
_SEMANTIC_GROUPS = (
    (frozenset({"b", "bold", "fmt:bold", "x-bold"}), TieType.B_OPEN, TieType.B_CLOSE),
    (frozenset({"i", "italic", "fmt:italic", "x-italic"}), TieType.I_OPEN, TieType.I_CLOSE),
    (frozenset({"em", "emphasis", "fmt:emphasis"}), TieType.EM_OPEN, TieType.EM_CLOSE),
    (frozenset({"strong", "fmt:strong"}), TieType.STRONG_OPEN, TieType.STRONG_CLOSE),
)

# An XLIFF 2 end names its start by startRef.
_PAIR_SOURCES = ("rid", "startRef", "id", "xid")
# Key of a pair made for a container that names none; no attribute value starts with it.
_GENERATED_PAIR_KEY = "\x00container-"

type _TagMap = dict[str, TieData]


def _code_point(element: _Element) -> str | None:
    """The character of an XLIFF 2 ``cp`` element; None for any other element.

    A ``cp`` whose ``hex`` names no Unicode scalar value stays an inline code.
    """
    if local_name(element.tag) != "cp":
        return None
    namespace = element.tag[1:].partition("}")[0] if element.tag[:1] == "{" else ""
    if namespace and not namespace.startswith(_XLIFF_NAMESPACE_PREFIX):
        return None
    written = element.get("hex") or ""
    if not written or len(written) > 6 or not all(c in _HEX_DIGITS for c in written):
        return None
    value = int(written, 16)
    if value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
        return None
    return chr(value)


def _append_run(text_chunks: list[str], parts: list[SegmentPart], run: str) -> None:
    """Adds a text run, joined to the text part before it when there is one."""
    text_chunks.append(run)
    if parts and isinstance(parts[-1], TextPart):
        parts[-1] = TextPart(parts[-1].value + run)
    else:
        parts.append(TextPart(run))


def _own_id(element: _Element, order: int) -> str:
    """A code's ``id`` as written; "c" and its order when it has none.

    The tag map is keyed by order; the id is what pairs a code of the source with its
    counterpart in a target.
    """
    return element.get("id") or f"c{order}"


def _escape(text: str, attribute: bool = False) -> str:
    """Character data or an attribute value as lxml writes it."""
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace("\r", "&#13;")
    if attribute:
        text = text.replace('"', "&quot;").replace("\n", "&#10;").replace("\t", "&#9;")
    return text


def _sub_type(ctype: str) -> str:
    """A ``sub``'s ``ctype`` as a TMX ``type``: an "x-" value without its prefix."""
    rest = ctype[2:] if ctype.startswith("x-") else ""
    if rest and rest not in _SUB_CTYPES and not rest.startswith("x-"):
        return rest
    return ctype


_SUB_CTYPES = frozenset({"bold", "italic", "underlined", "ulined", "link"})


def _sub_markup(element: _Element) -> str:
    """The content of a code holding ``sub`` elements, as TMX writes it: its text and each
    ``sub`` with its text (that of codes inside it too); any other element adds its text."""
    pieces = [_escape(element.text or "")]
    for child in element:
        if isinstance(child.tag, str):
            text = _escape("".join(child.itertext()))
            if local_name(child.tag) == "sub":
                attributes = "".join(
                    f' {name}="{_escape(value, True)}"'
                    for name, value in (
                        ("type", _sub_type(child.get("ctype") or "")),
                        ("datatype", child.get("datatype") or ""),
                    )
                    if value
                )
                # An empty one as lxml writes it.
                text = f"<sub{attributes}>{text}</sub>" if text else f"<sub{attributes}/>"
            pieces.append(text)
        pieces.append(_escape(child.tail or ""))
    return "".join(pieces)


class XliffTagParser:
    """Parses XLIFF content elements; holds no state, so one parser serves any number of parses."""

    def parse_fast(self, element: _Element) -> tuple[str, _TagMap, list[SegmentPart]]:
        """The tagged segment of ``element``; an element with text only is not walked."""
        if len(element) == 0:
            return element.text or "", {}, []
        return self.parse(element)

    def parse(self, element: _Element) -> tuple[str, _TagMap, list[SegmentPart]]:
        """The tagged segment of ``element``: its text, tag map and parts."""
        text_chunks: list[str] = []
        parts: list[SegmentPart] = []
        tag_map: _TagMap = {}
        self._append_content(element, text_chunks, 0, parts, tag_map, {}, 0, False)
        return "".join(text_chunks), tag_map, parts

    def _append_content(
        self,
        element: _Element,
        text_chunks: list[str],
        text_length: int,
        parts: list[SegmentPart],
        tag_map: _TagMap,
        pair_ids: dict[str, str],
        order: int,
        include_element_code: bool,
    ) -> tuple[int, int]:
        if include_element_code:
            ref = f"c{order}"
            own_id = _own_id(element, order)
            # The two ends of one container are a pair, whatever the element carries.
            container_pair = self._pair_id(element, pair_ids)
            if container_pair is None:
                container_pair = pair_ids[f"{_GENERATED_PAIR_KEY}{len(pair_ids)}"] = (
                    f"p{len(pair_ids)}"
                )
            tag_map[ref] = self._tie_data(
                element,
                own_id,
                self._open_type(element),
                text_length,
                order,
                container_pair,
            )
            parts.append(CodePart(ref))
            order += 1
        text = element.text
        if text:
            text_chunks.append(text)
            text_length += len(text)
            parts.append(TextPart(text))
        for child in element:
            if not isinstance(child.tag, str):
                # A comment, processing instruction or entity reference: passed over,
                # its tail stays text.
                pass
            elif (character := _code_point(child)) is not None:
                # A character XML cannot hold as text: it joins the text.
                _append_run(text_chunks, parts, character)
                text_length += 1
            elif self._is_container(child):
                text_length, order = self._append_content(
                    child, text_chunks, text_length, parts, tag_map, pair_ids, order, True
                )
            else:
                ref = f"c{order}"
                code = tag_map[ref] = self._tie_data(
                    child,
                    _own_id(child, order),
                    self._inline_type(child),
                    text_length,
                    order,
                    self._pair_id(child, pair_ids),
                )
                if any(isinstance(node.tag, str) for node in child):
                    # A code holding sub elements: its whole content, as a TMX code holds it.
                    code.attributes[TMX_CONTENT_KEY] = _sub_markup(child)
                parts.append(CodePart(ref))
                order += 1
            tail = child.tail
            if tail:
                text_chunks.append(tail)
                text_length += len(tail)
                parts.append(TextPart(tail))
        if include_element_code:
            ref = f"c{order}"
            tag_map[ref] = self._tie_data(
                element,
                own_id,
                self._close_type(element),
                text_length,
                order,
                container_pair,
            )
            parts.append(CodePart(ref))
            order += 1
        return text_length, order

    def _is_container(self, element: _Element) -> bool:
        name = local_name(element.tag)
        if name in _STRUCTURAL_ELEMENTS:
            return True
        has_content = bool(element.text) or len(element) > 0
        namespace = self._namespace(element.tag)
        if namespace and not namespace.startswith(_XLIFF_NAMESPACE_PREFIX):
            return has_content
        return name not in _ATOMIC_ELEMENTS and has_content

    def _namespace(self, tag: object) -> str:
        if isinstance(tag, str) and tag[:1] == "{":
            close = tag.find("}")
            if close > 0:
                return tag[1:close]
        return ""

    def _pair_id(self, element: _Element, pair_ids: dict[str, str]) -> str | None:
        get = element.get
        source = None
        for name in _PAIR_SOURCES:
            value = get(name)
            if value:
                source = value
                break
        else:
            source = get("ctype")
            if source is None:
                return None
        pair_id = pair_ids.get(source)
        if pair_id is None:
            pair_id = pair_ids[source] = f"p{len(pair_ids)}"
        return pair_id

    def _inline_type(self, element: _Element) -> TieType:
        return _ATOMIC_TYPES.get(local_name(element.tag), TieType.CUSTOM_STANDALONE)

    def _open_type(self, element: _Element) -> TieType:
        return self._semantic_type(element, True)

    def _close_type(self, element: _Element) -> TieType:
        return self._semantic_type(element, False)

    def _semantic_type(self, element: _Element, is_open: bool) -> TieType:
        value = (element.get("ctype") or element.get("type") or "").lower()
        for values, opening, closing in _SEMANTIC_GROUPS:
            if value in values:
                return opening if is_open else closing
        return TieType.CUSTOM_OPEN if is_open else TieType.CUSTOM_CLOSE

    def _tie_data(
        self,
        element: _Element,
        code_id: str,
        tie_type: TieType,
        position: int,
        order: int,
        pair_id: str | None,
    ) -> TieData:
        # Without a prefix or a namespaced attribute the namespace record is empty.
        plain = element.prefix is None and "{" not in "".join(element.keys())
        return TieData(
            id=code_id,
            type=tie_type,
            attributes=self._qualified_attributes(element),
            attribute_data="" if plain else xml_namespace_data(element),
            position=position,
            order=order,
            pair_id=pair_id,
            original_name=qualified_name(element),
            original_text=element.text or None,
        )

    def _qualified_attributes(self, element: _Element) -> dict[str, str]:
        if "{" not in "".join(element.keys()):
            # No attribute in a namespace: every name stays as it is.
            return dict(element.attrib)
        attributes: dict[str, str] = {}
        for index, (name, value) in enumerate(element.attrib.items(), 1):
            attributes[self._qualified_attribute_name(element, str(name), index)] = str(value)
        return attributes

    def _qualified_attribute_name(self, element: _Element, name: str, index: int) -> str:
        if name[:1] != "{" or "}" not in name:
            return name
        namespace, _, local = name[1:].partition("}")
        if namespace == _XML_NAMESPACE:
            return f"xml:{local}"
        count = 0
        prefix = None
        for candidate, bound in element.nsmap.items():
            if candidate is not None and bound == namespace:
                count += 1
                prefix = candidate
        if count == 1:
            return f"{prefix}:{local}"
        if count == 0:
            return local
        # Two prefixes for one namespace: the name as spelled in the document.
        spelled = element.xpath(f"name(@*[{index}])")
        return str(spelled) if isinstance(spelled, str) and spelled else local
