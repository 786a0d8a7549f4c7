"""TMX segments as text, a tag map and a parts list."""

from __future__ import annotations

from copy import deepcopy
from typing import TYPE_CHECKING

from movra.data.interchange_meta import TMX_CONTENT_KEY
from movra.data.structure import CodePart, SegmentPart, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers.tmx.helpers import TMX_TAG_MAP
from movra.parsers.tmx.xml_utils import local_name, qualified_name, xml_namespace_data

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element
else:
    from movra.parsers.tmx.xml_utils import etree

__all__ = ["TmxTagParser"]

_CONTAINERS = frozenset({"hi", "sub"})
_CODES = frozenset({"bpt", "ept", "it", "ph", "ut"})
_GENERATED_PAIR_KEY = "__generated_"


def _own_id(element: _Element, order: int) -> str:
    """A code's id as written (``x``, else ``i``); "c" and its order when it has neither.

    The tag map is keyed by order; the id is what pairs a code of the source with its
    counterpart in a target.
    """
    return element.get("x") or element.get("i") or f"c{order}"


def _content_markup(element: _Element) -> str:
    """The element's content as XML text: its text and child elements, in order."""
    pieces = [_escape(element.text or "")]
    for child in element:
        copy = deepcopy(child)
        copy.tail = None
        if isinstance(child.tag, str):
            # Only the namespaces it uses are declared on it.
            etree.cleanup_namespaces(copy)
        pieces.append(etree.tostring(copy, encoding="unicode"))
        pieces.append(_escape(child.tail or ""))
    return "".join(pieces)


def _escape(text: str) -> str:
    """Character data as lxml writes it."""
    return (
        text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\r", "&#13;")
    )


class TmxTagParser:
    """Parses TMX segments; holds no state, so one parser serves any number of parses."""

    def parse_fast(
        self, element: _Element
    ) -> tuple[str, dict[str, TieData] | None, list[SegmentPart] | None]:
        if len(element) == 0:
            return element.text or "", None, None
        return self.parse(element)

    def parse(self, element: _Element) -> tuple[str, dict[str, TieData], list[SegmentPart]]:
        text_chunks: list[str] = []
        parts: list[SegmentPart] = []
        tag_map: dict[str, TieData] = {}
        pair_ids: dict[str, str] = {}
        self._append_content(element, text_chunks, parts, tag_map, pair_ids, 0, 0)
        return "".join(text_chunks), tag_map, parts

    def _append_content(
        self,
        element: _Element,
        text_chunks: list[str],
        parts: list[SegmentPart],
        tag_map: dict[str, TieData],
        pair_ids: dict[str, str],
        text_length: int,
        order: int,
    ) -> tuple[int, int]:
        text = element.text
        if text:
            text_chunks.append(text)
            parts.append(TextPart(text))
            text_length += len(text)
        for child in element:
            name = local_name(child.tag)
            if not name:
                # A comment or processing instruction: passed over, its tail stays text.
                pass
            elif name in _CONTAINERS or (name not in _CODES and (child.text or len(child))):
                # An element that is no TMX code (another vocabulary's, say) but holds
                # text or nodes: a pair of codes around its content, which stays text.
                pair_id = self._container_pair_id(child, pair_ids)
                own_id = _own_id(child, order)
                ref = f"c{order}"
                tag_map[ref] = self._code(
                    child, own_id, TieType.CUSTOM_OPEN, text_length, order, pair_id
                )
                parts.append(CodePart(ref))
                order += 1
                text_length, order = self._append_content(
                    child, text_chunks, parts, tag_map, pair_ids, text_length, order
                )
                ref = f"c{order}"
                tag_map[ref] = self._code(
                    child, own_id, TieType.CUSTOM_CLOSE, text_length, order, pair_id
                )
                parts.append(CodePart(ref))
                order += 1
            else:
                tie_type = self._tie_type(child, name)
                code_pair_id = self._normalize_pair_id(child.get("i") or child.get("id"), pair_ids)
                ref = f"c{order}"
                code = self._code(
                    child,
                    _own_id(child, order),
                    tie_type,
                    text_length,
                    order,
                    code_pair_id,
                    original_text=child.text or None,
                )
                if any(isinstance(node.tag, str) for node in child):
                    # A code holding elements (sub): its whole content, for writing back.
                    code.attributes[TMX_CONTENT_KEY] = _content_markup(child)
                tag_map[ref] = code
                parts.append(CodePart(ref))
                order += 1
            tail = child.tail
            if tail:
                text_chunks.append(tail)
                parts.append(TextPart(tail))
                text_length += len(tail)
        return text_length, order

    def _tie_type(self, element: _Element, tag_name: str) -> TieType:
        if tag_name == "it":
            pos = (element.get("pos") or "").lower()
            if pos == "begin":
                return TieType.CUSTOM_OPEN
            if pos == "end":
                return TieType.CUSTOM_CLOSE
        return TMX_TAG_MAP.get(tag_name, TieType.CUSTOM_STANDALONE)

    def _code(
        self,
        element: _Element,
        code_id: str,
        tie_type: TieType,
        text_length: int,
        order: int,
        pair_id: str | None,
        *,
        original_text: str | None = None,
    ) -> TieData:
        return TieData(
            id=code_id,
            type=tie_type,
            attributes={str(name): str(value) for name, value in element.attrib.items()},
            attribute_data=xml_namespace_data(element),
            position=text_length,
            order=order,
            pair_id=pair_id,
            original_name=qualified_name(element),
            original_text=original_text,
        )

    def _container_pair_id(self, element: _Element, pair_ids: dict[str, str]) -> str:
        source = element.get("i") or element.get("id")
        if source is None:
            count = len(pair_ids)
            pair_id = pair_ids[f"{_GENERATED_PAIR_KEY}{count}"] = f"p{count}"
            return pair_id
        return self._normalize_pair_id(source, pair_ids)  # type: ignore[return-value]

    def _normalize_pair_id(
        self, source_pair_id: str | None, pair_ids: dict[str, str]
    ) -> str | None:
        if source_pair_id is None:
            return None
        pair_id = pair_ids.get(source_pair_id)
        if pair_id is None:
            pair_id = pair_ids[source_pair_id] = f"p{len(pair_ids)}"
        return pair_id
