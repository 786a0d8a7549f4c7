"""Walks over parsed DOCX and PPTX parts, and the unit ids built from them.

The reader names each unit by its container label and a position found by one
of these walks; the rewriter walks the same tree with the same functions to
find each unit again. A change here changes unit ids on both sides at once.

Positions:

- DOCX paragraph n: every w:p of the part in document order (an enclosing
  paragraph before those nested in it), blank ones counted too.
- DOCX node j: the root and every element, comment and processing instruction
  under it in document order; entity references take no position.
- PPTX paragraph n: every a:p of the part in document order.
- PPTX node j: every node of ``root.iter()``, entity references included.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from movra.office.options import OfficeImportOptions

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element
else:
    from movra.parsers.tmx.xml_utils import etree

WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"

# Everything but a Unicode decimal digit (what str.isdecimal accepts).
_NOT_DECIMAL = re.compile(r"\D")

_W_P = f"{{{WORD_NS}}}p"
_W_T = f"{{{WORD_NS}}}t"
_W_FLD_CHAR = f"{{{WORD_NS}}}fldChar"
_W_FLD_CHAR_TYPE = f"{{{WORD_NS}}}fldCharType"
_W_FLD_SIMPLE = f"{{{WORD_NS}}}fldSimple"
_A_P = f"{{{DRAWING_NS}}}p"
_A_T = f"{{{DRAWING_NS}}}t"
# Only w:t is paragraph text: the rewriter writes a translation into the w:t
# elements and leaves math (m:t) where it is, so counting m:t would read the
# formula back beside its translation.
_DOCX_TEXT_TAGS = (
    _W_T,
    "{*}tab",
    "{*}br",
    "{*}cr",
    "{*}ptab",
    "{*}noBreakHyphen",
)
# a:t only, for the same reason: a translation written back replaces the runs
# and leaves a14:m math beside them.
_PPTX_TEXT_TAGS = (_A_T, "{*}br")

PPTX_METADATA_PROPERTIES = frozenset(
    {
        "category",
        "contentStatus",
        "coverage",
        "creator",
        "description",
        "identifier",
        "keywords",
        "language",
        "publisher",
        "relation",
        "rights",
        "source",
        "subject",
        "title",
        "type",
    }
)

# (area, name prefixes, option switches that must all be on), tried in order.
_PPTX_AREAS: tuple[tuple[str, tuple[str, ...], tuple[str, ...]], ...] = (
    ("slides", ("ppt/slides/slide",), ("include_slides",)),
    (
        "speaker_notes",
        ("ppt/notesSlides/notesSlide",),
        ("include_speaker_notes", "include_notes"),
    ),
    (
        "slide_masters",
        ("ppt/slideMasters/slideMaster",),
        ("include_slide_masters", "include_master_layout_content"),
    ),
    (
        "slide_layouts",
        ("ppt/slideLayouts/slideLayout",),
        ("include_slide_layouts", "include_master_layout_content"),
    ),
    ("notes_masters", ("ppt/notesMasters/notesMaster",), ("include_notes_masters",)),
    ("handout_masters", ("ppt/handoutMasters/handoutMaster",), ("include_handout_masters",)),
    ("comments", ("ppt/comments/comment",), ("include_comments",)),
    ("charts", ("ppt/charts/chart",), ("include_charts",)),
    ("diagrams", ("ppt/diagrams/data",), ("include_diagrams",)),
    ("document_metadata", ("docProps/core", "docProps/custom"), ("include_document_metadata",)),
)
_PPTX_SWITCHES = {area: switches for area, _, switches in _PPTX_AREAS}

# (folder prefix, label prefix) for the labels built from the part's stem.
_PPTX_STEM_LABELS = (
    ("ppt/slideLayouts/", "layout/"),
    ("ppt/slideMasters/", "master/"),
    ("ppt/notesMasters/", "notes-master/"),
    ("ppt/handoutMasters/", "handout-master/"),
    ("ppt/comments/", "comment/"),
    ("ppt/charts/", "chart/"),
    ("ppt/diagrams/", "diagram/"),
    ("docProps/", "metadata/"),
)


def _local_name(tag: str) -> str:
    _, brace, local = tag.partition("}")
    return local if brace else tag


def _part_stem(part: str) -> str:
    """The last segment of a part name without its final extension."""
    name = part.rpartition("/")[2]
    stem, dot, _ = name.rpartition(".")
    return stem if dot else name


def _slide_digits(part: str) -> str:
    """The decimal digits of the part's stem, in order; may be empty.

    Any Unicode decimal digit counts, as in the slide number that orders the
    part list, so two slides apart there never share a label here.
    """
    return _NOT_DECIMAL.sub("", _part_stem(part))


def _child(element: _Element, tag: str) -> _Element | None:
    """The first child of `element` with the qualified `tag`, or none: ``find(tag)``
    without its path machinery."""
    return next(element.iterchildren(tag), None)


def _element_text(element: _Element) -> str:
    """The character data of a text element, the text around its entity references included.

    A reference (or a comment) in the element contributes nothing itself; the
    text after it is the node's tail in the tree.
    """
    text = element.text or ""
    if len(element):
        text += "".join(child.tail or "" for child in element if not isinstance(child.tag, str))
    return text


def _set_element_text(element: _Element, text: str) -> None:
    """`text` as the element's character data; a reference in it stays, after the text."""
    element.text = text
    for child in element:
        if not isinstance(child.tag, str):
            child.tail = None


def _is_blank(text: str | None) -> bool:
    """Whether a text is absent, empty or whitespace only (``str.strip``'s whitespace)."""
    return not text or not text.strip()


# ---------------------------------------------------------------------------
# DOCX


def _docx_container(part: str) -> str:
    """The container label of a DOCX part name: "body", "header/1", "comment", "footnotes"…"""
    if part == "word/document.xml":
        return "body"
    for prefix in ("header", "footer"):
        if part.startswith("word/" + prefix):
            rest = _part_stem(part).removeprefix(prefix)
            return f"{prefix}/{rest or 'default'}"
    if part == "word/comments.xml":
        return "comment"
    return _part_stem(part)


def _docx_paragraphs(root: _Element) -> Iterator[tuple[int, _Element]]:
    """(n, paragraph) for every w:p of the part in document order, n counting from 0."""
    return enumerate(root.iter(_W_P))


def _docx_field_content(paragraph: _Element) -> frozenset[_Element]:
    """The elements of the paragraph that belong to a field: its instruction and its result.

    A complex field runs from a w:fldChar "begin" to its "end" (nested fields
    counted), a simple field is a w:fldSimple and all it holds. A field left open
    at the paragraph's end holds the rest of the paragraph. Nested w:p are not
    entered. Empty without any field.
    """
    if next(paragraph.iter(_W_FLD_CHAR, _W_FLD_SIMPLE), None) is None:
        return frozenset()
    inside: set[_Element] = set()
    depth = 0
    simple = 0
    # (iterator, leaves a simple field when exhausted)
    stack: list[tuple[Iterator[_Element], bool]] = [(iter(paragraph), False)]
    while stack:
        children, closes = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            simple -= closes
            continue
        tag = child.tag
        if not isinstance(tag, str) or tag == _W_P:
            continue
        if tag == _W_FLD_CHAR:
            kind = child.get(_W_FLD_CHAR_TYPE)
            if kind == "begin":
                depth += 1
            elif kind == "end" and depth:
                depth -= 1
                inside.add(child)
                continue
        opens = tag == _W_FLD_SIMPLE
        if depth or simple or opens:
            inside.add(child)
        simple += opens
        stack.append((iter(child), opens))
    return frozenset(inside)


def _docx_paragraph_text(paragraph: _Element) -> str:
    """The text of one w:p: its w:t texts, a tab per tab and a line feed per br or cr.

    A positional tab reads as a tab and a non-breaking hyphen as U+2011; a symbol
    (w:sym, a glyph of a symbol font) reads as nothing and is left in place.

    Field instructions and results give nothing: a field update replaces them.
    The walk does not enter a nested w:p (a text box in the paragraph): that
    text belongs to the nested paragraph's own unit. Tab-stop definitions in the
    paragraph properties give nothing, and neither does math (m:t).
    """
    pieces: list[str] = []
    nested = next(paragraph.iterdescendants(_W_P), None) is not None
    fields = _docx_field_content(paragraph)
    if not nested:
        for element in paragraph.iter(_DOCX_TEXT_TAGS):
            if element not in fields:
                _docx_piece(element, pieces)
        return "".join(pieces)
    stack = [iter(paragraph)]
    while stack:
        for child in stack[-1]:
            tag = child.tag
            if not isinstance(tag, str) or tag == _W_P:
                continue
            if child not in fields:
                _docx_piece(child, pieces)
            stack.append(iter(child))
            break
        else:
            stack.pop()
    return "".join(pieces)


def _docx_piece(element: _Element, pieces: list[str]) -> None:
    if element.tag == _W_T:
        pieces.append(_element_text(element))
        return
    local = _local_name(element.tag)
    if local == "tab":
        parent = element.getparent()
        # w:pPr/w:tabs/w:tab defines a tab stop, not a tab character.
        if parent is None or _local_name(parent.tag) != "tabs":
            pieces.append("\t")
    elif local in ("br", "cr"):
        pieces.append("\n")
    elif local == "ptab":
        pieces.append("\t")
    elif local == "noBreakHyphen":
        pieces.append("\u2011")


ADDED_NODES = "movra:added "
"""The text of a comment a rewrite leaves after nodes it had to add, followed by their
count: numbered as the source was, the nodes after it keep their positions."""


def added_nodes_comment(count: int) -> Any:
    return etree.Comment(f"{ADDED_NODES}{count}")


def _added_count(node: Any) -> int:
    """The nodes an added-nodes comment stands for (itself among them); 0 for any other."""
    if node.tag is not etree.Comment:
        return 0
    text = node.text
    if text and text.startswith(ADDED_NODES) and text[len(ADDED_NODES) :].isdigit():
        return int(text[len(ADDED_NODES) :]) + 1
    return 0


def _numbered(nodes: Iterator[Any]) -> Iterator[tuple[int, Any]]:
    """(j, node) for each node but an added-nodes comment, j its index less the nodes
    such comments before it stand for."""
    skipped = 0
    for index, node in enumerate(nodes):
        added = _added_count(node)
        if added:
            skipped += added
            continue
        yield index - skipped, node


def numbered_size(nodes: Iterator[Any]) -> int:
    """The count of `nodes` as `_numbered` numbers them: less what added-nodes comments
    stand for."""
    return sum(1 - _added_count(node) for node in nodes)


def _docx_nodes(root: _Element) -> Iterator[tuple[int, _Element]]:
    """(j, node) for the root and every element, comment and PI under it; entities skipped."""
    return _numbered(root.iter(etree.Element, etree.Comment, etree.ProcessingInstruction))


# A compiled expression evaluates under its own lock, so threads may share it; compiled
# by the first search.
_ALT_ATTRIBUTE: Any = None


def _has_alt_attributes(root: _Element) -> bool:
    """Whether any element of `root`'s document has a title or descr attribute.

    One search inside lxml: the walks that number alternative texts
    visit every node, and most parts have none.
    """
    global _ALT_ATTRIBUTE
    search = _ALT_ATTRIBUTE
    if search is None:
        search = _ALT_ATTRIBUTE = etree.XPath("boolean(//@descr|//@title)")
    return bool(search(root))


def _docx_alt_texts(root: _Element) -> Iterator[tuple[int, _Element, str, str]]:
    """(j, element, attribute, text) for every element carrying non-blank alternative text.

    The text is descr when present and non-empty, else title; a descr that is
    non-empty but blank hides the title. j is the DOCX node position.
    """
    if not _has_alt_attributes(root):
        return
    for position, node in _docx_nodes(root):
        if not isinstance(node.tag, str):
            continue
        descr = node.get("descr")
        if descr:
            attribute, text = "descr", descr
        else:
            attribute, text = "title", node.get("title")
        if not _is_blank(text):
            yield position, node, attribute, text  # type: ignore[misc]


def _docx_paragraph_id(container: str, n: int) -> str:
    """ "docx:" + container + ":p/" + n."""
    return f"docx:{container}:p/{n}"


def _office_alt_id(file_format: str, container: str, m: int) -> str:
    """format + ":" + container + ":alt/" + m; for DOCX m is the part's paragraph units + j."""
    return f"{file_format}:{container}:alt/{m}"


# ---------------------------------------------------------------------------
# PPTX


def _pptx_area(part: str) -> str:
    """The area of a PPTX part name ("slides", "speaker_notes", …), or "" for none."""
    for area, prefixes, _ in _PPTX_AREAS:
        if part.startswith(prefixes):
            return area
    return ""


def _pptx_area_enabled(part: str, options: OfficeImportOptions) -> bool:
    """Whether the options extract the text of the part's area; false for no area."""
    switches = _PPTX_SWITCHES.get(_pptx_area(part))
    if not switches:
        return False
    return all(getattr(options, name) for name in switches)


def _is_pptx_metadata_part(part: str) -> bool:
    """Whether the part holds core or custom document properties."""
    return part.startswith(("docProps/core", "docProps/custom"))


def _is_pptx_comment_part(part: str) -> bool:
    """Whether the part is a legacy comments part."""
    return part.startswith("ppt/comments/comment")


def _pptx_container(part: str) -> str:
    """The container label of a PPTX part: "slide/3", "slide/3:notes", "layout/…", …"""
    if part.startswith("ppt/slides/slide"):
        return "slide/" + _slide_digits(part)
    if part.startswith("ppt/notesSlides/notesSlide"):
        return f"slide/{_slide_digits(part)}:notes"
    stem = _part_stem(part)
    for prefix, label in _PPTX_STEM_LABELS:
        if part.startswith(prefix):
            return label + stem
    return stem


def _pptx_paragraphs(root: _Element) -> Iterator[tuple[int, _Element]]:
    """(n, paragraph) for every a:p of the part in document order, n counting from 0."""
    return enumerate(root.iter(_A_P))


def _pptx_nodes(root: _Element) -> Iterator[tuple[int, _Element]]:
    """(j, node) for every node of ``root.iter()``: elements, comments, PIs and entities."""
    return _numbered(root.iter())


def _pptx_paragraph_text(paragraph: _Element) -> str:
    """The text of one a:p: its a:t texts and a line feed per br, all outside fields.

    Inside a field means under an element named fld (any namespace), up to the
    part's root; that is decided once for the paragraph, then carried down.
    """
    if next(paragraph.iterancestors("{*}fld"), None) is not None:
        return ""
    pieces: list[str] = []
    if next(paragraph.iterdescendants("{*}fld"), None) is None:
        for element in paragraph.iter(_PPTX_TEXT_TAGS):
            _pptx_piece(element, pieces)
        return "".join(pieces)
    stack = [iter(paragraph)]
    while stack:
        for child in stack[-1]:
            tag = child.tag
            if not isinstance(tag, str):
                continue
            if _local_name(tag) == "fld":
                continue  # nothing under a field counts
            _pptx_piece(child, pieces)
            stack.append(iter(child))
            break
        else:
            stack.pop()
    return "".join(pieces)


def _pptx_piece(element: _Element, pieces: list[str]) -> None:
    if element.tag == _A_T:
        pieces.append(_element_text(element))
    elif _local_name(element.tag) == "br":
        pieces.append("\n")


def _pptx_metadata_property(element: _Element, part: str) -> str | None:
    """The property name of a node of a document-properties part, or none."""
    tag = element.tag
    if not isinstance(tag, str):
        return None
    if part.startswith("docProps/core"):
        local = _local_name(tag)
        return local if local in PPTX_METADATA_PROPERTIES else None
    parent = element.getparent()
    if parent is None or _local_name(parent.tag) != "property" or len(element):
        return None
    return parent.get("name") or _local_name(tag)


def _pptx_paragraph_id(container: str, n: int) -> str:
    """ "pptx:" + container + ":p/" + n."""
    return f"pptx:{container}:p/{n}"


def _pptx_comment_id(container: str, j: int) -> str:
    """ "pptx:" + container + ":comment/" + j (node position of the text element)."""
    return f"pptx:{container}:comment/{j}"


def _pptx_property_id(container: str, name: str, j: int) -> str:
    """ "pptx:" + container + ":property/" + name + "/" + j (node position of the value)."""
    return f"pptx:{container}:property/{name}/{j}"


def _pptx_alt_id(container: str, j: int, attribute: str) -> str:
    """ "pptx:" + container + ":alt/" + j + "/" + attribute ("title" or "descr")."""
    return f"pptx:{container}:alt/{j}/{attribute}"
