"""A translation with inline codes laid back onto the runs of its paragraph.

Each text of the translation becomes a new run with the run properties of the code
around it (the paragraph's base run properties outside every code); a hyperlink
code takes the source hyperlink element to its new place (a copy when the
translation opens it again); a code of its own moves its elements there (a field
as a whole). The source runs stay where they were, with their texts emptied; as
many of those that read as nothing are then removed as the new runs added nodes
(comments make up a run removed past that), so the nodes after the paragraph keep
their positions, and with them the ids of the alternative texts there, unless the
translation needs more runs than the paragraph had. Codes the translation left out
are moved to the end of the paragraph and reported.
"""

from __future__ import annotations

import copy
import re
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

from movra.office import _inline, _walks
from movra.office.models import OfficeWarning

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element

    from movra.office._inline import InlineCode, InlineParagraph, TargetCode
else:
    from movra.parsers.tmx.xml_utils import etree

__all__: list[str] = []

XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
_W = f"{{{_walks.WORD_NS}}}"
_A = f"{{{_walks.DRAWING_NS}}}"
_SEPARATOR = re.compile("([\\t\\n])")
_LINE_FEED = re.compile("(\\n)")
_CODE_BYTES = 160

DROPPED_CODES = "office.inline_codes_dropped"
PLAIN_TRANSLATION = "office.plain_translation"


def write_paragraph(
    paragraph: _Element,
    inline: InlineParagraph | None,
    text: str,
    codes: Sequence[str | TargetCode] | None,
    plain: Any,
    unit_id: str,
    part: str,
    warnings: list[OfficeWarning],
    *,
    drawing: bool = False,
) -> None:
    """Write a translation into `paragraph`: laid out by its codes when it has any,
    else as a plain text by `plain`. The nodes after the paragraph, and the elements
    with alternative text in it, keep the positions they are numbered by.

    `codes` is none for a unit read without codes and empty for a translation that
    has none; the latter is warned of when the paragraph has codes a plain text
    cannot carry.
    """
    before = _node_count(paragraph, drawing)
    anchors = _alt_text_offsets(paragraph, drawing)
    _write(paragraph, inline, text, codes, plain, unit_id, part, warnings, drawing)
    _keep_node_count(paragraph, before, anchors, drawing)


def _write(
    paragraph: _Element,
    inline: InlineParagraph | None,
    text: str,
    codes: Sequence[str | TargetCode] | None,
    plain: Any,
    unit_id: str,
    part: str,
    warnings: list[OfficeWarning],
    drawing: bool,
) -> None:
    if codes is None:
        # A unit read without codes: the text goes in plain; what that loses is told.
        loses = _inline.plain_loses(paragraph, text, drawing=drawing)
        plain(paragraph, text)
        if loses:
            warnings.append(_plain_warning(unit_id, part))
        return
    if inline is None or not inline.codes:
        plain(paragraph, text)
        return
    layout = _inline.resolve(codes, inline) if codes else None
    if layout is None:
        plain(paragraph, text)
        if inline.structural():
            warnings.append(_plain_warning(unit_id, part))
        return
    events, dropped = layout
    texts = None if dropped else _inline.in_place(events, inline, drawing=drawing)
    if texts is not None:
        _write_in_place(inline, texts, _A + "t" if drawing else _W + "t")
    elif drawing:
        _lay_pptx(paragraph, inline, events, dropped)
    else:
        _lay_docx(paragraph, inline, events, dropped)
    if dropped:
        names = ", ".join(f"{code.id} ({code.name})" for code in dropped)
        warnings.append(
            OfficeWarning(
                code=DROPPED_CODES,
                message=(
                    f"Translation of {unit_id} leaves out inline codes {names}; they are"
                    " written at the end of the paragraph"
                ),
                unit_id=unit_id,
                part=part,
            )
        )


def _numbered(paragraph: _Element, drawing: bool) -> Iterator[tuple[int, _Element]]:
    """The paragraph's nodes as the readers number them."""
    return _walks._pptx_nodes(paragraph) if drawing else _walks._docx_nodes(paragraph)


def _node_count(paragraph: _Element, drawing: bool) -> int:
    nodes = (
        paragraph.iter()
        if drawing
        else paragraph.iter(etree.Element, etree.Comment, etree.ProcessingInstruction)
    )
    return _walks.numbered_size(nodes)


def _alt_text_offsets(paragraph: _Element, drawing: bool) -> list[tuple[_Element, int]]:
    """(element, offset in the paragraph's nodes) of each element with alternative text."""
    return [
        (node, offset)
        for offset, node in _numbered(paragraph, drawing)
        if isinstance(node.tag, str) and (node.get("descr") or node.get("title"))
    ]


def _reads_as_nothing(run: _Element, namespace: str) -> bool:
    """Whether `run` holds only its properties, empty text elements and comments."""
    for child in run:
        tag = child.tag
        if not isinstance(tag, str):
            continue
        if tag == namespace + "rPr":
            continue
        if tag != namespace + "t" or child.text or len(child):
            return False
    return True


def _keep_node_count(
    paragraph: _Element, before: int, anchors: list[tuple[_Element, int]], drawing: bool
) -> None:
    """Keep the node positions the readers number alternative texts by.

    Runs that read as nothing are removed, last first, while the paragraph has more
    nodes than `before` (comments stand in for the nodes a removed run held past
    that). An element with alternative text then gets its source offset in the
    paragraph back: comments before it where it moved forward, an added-nodes comment
    where it moved back. Nodes still added are named by an added-nodes comment at the
    paragraph's end, nodes missing made up by comments there.
    """
    namespace = _A if drawing else _W
    grown = _node_count(paragraph, drawing) - before
    if grown > 0:
        _remove_void_runs(paragraph, namespace, grown, drawing)
    if len(anchors) > 1:
        # In their order now: a comment before one moves those after it.
        order = {node: at for at, node in enumerate(paragraph.iter())}
        anchors = sorted(anchors, key=lambda anchor: order.get(anchor[0], -1))
    for element, offset in anchors:
        position = next((at for at, node in _numbered(paragraph, drawing) if node is element), None)
        if position is None or position == offset:
            continue
        holder = element
        while holder.getparent() is not None and holder.getparent().tag not in (
            namespace + "p",
            namespace + "hyperlink",
            namespace + "r",
        ):
            holder = holder.getparent()
        if position < offset:
            for _ in range(offset - position):
                holder.addprevious(etree.Comment(""))
        else:
            holder.addprevious(_walks.added_nodes_comment(position - offset))
    grown = _node_count(paragraph, drawing) - before
    if grown == 0:
        return
    fillers = (
        [_walks.added_nodes_comment(grown)]
        if grown > 0
        else [etree.Comment("") for _ in range(-grown)]
    )
    end = next((child for child in paragraph if child.tag == _A + "endParaRPr"), None)
    for filler in fillers:
        if end is not None:
            end.addprevious(filler)
        else:
            paragraph.append(filler)


def _remove_void_runs(paragraph: _Element, namespace: str, grown: int, drawing: bool) -> None:
    runs = [
        run
        for run in paragraph.iter(namespace + "r")
        if next(run.iterancestors(namespace + "p"), None) is paragraph
        and _reads_as_nothing(run, namespace)
    ]
    for run in reversed(runs):
        if grown <= 0:
            return
        size = _node_count(run, drawing)
        parent = run.getparent()
        index = parent.index(run)
        parent.remove(run)
        grown -= size
        for offset in range(-grown):
            parent.insert(index + offset, etree.Comment(""))


def _plain_warning(unit_id: str, part: str) -> OfficeWarning:
    return OfficeWarning(
        code=PLAIN_TRANSLATION,
        message=(
            f"Translation of {unit_id} has no inline codes: its text goes into the"
            " paragraph's first run and the runs' formatting and links are not"
            " applied to it"
        ),
        unit_id=unit_id,
        part=part,
    )


def growth(
    inline: InlineParagraph | None, codes: Sequence[Any] | None, *, drawing: bool = False
) -> int:
    """An upper bound of the bytes the layout of a translation with codes adds
    besides its text: none when it goes into the paragraph's own text elements,
    else its new runs with their properties and the hyperlinks opened again."""
    if inline is None or not inline.codes or not codes:
        return 0
    layout = _inline.resolve(codes, inline)
    if layout is None:
        return 0
    events, dropped = layout
    if not dropped and _inline.in_place(events, inline, drawing=drawing) is not None:
        return 0
    total = 0
    props: list[Any] = [inline.base]
    link: Any = None
    opened: set[str] = set()
    for kind, value in events:
        if kind == "text":
            runs = 1 + value.count("\n") if drawing else 1
            total += runs * (_size(props[-1]) + _size(link if drawing else None) + _CODE_BYTES)
        elif kind == "open":
            if value.name != "link":
                props.append(value.props)
            else:
                link = value.link
                if value.id in opened and not drawing:
                    total += _size(link.makeelement(link.tag, dict(link.attrib))) + _CODE_BYTES
                opened.add(value.id)
        elif kind == "close":
            if value.name == "link":
                link = None
            elif len(props) > 1:
                props.pop()
        else:
            total += len(value.elements) * (_size(value.props) + _CODE_BYTES)
    for code in dropped:
        total += len(code.elements) * (_size(code.props) + _CODE_BYTES)
    return total


def _size(element: _Element | None) -> int:
    return 0 if element is None else len(etree.tostring(element, with_tail=False))


def _empty_texts(inline: InlineParagraph, text_tag: str) -> None:
    for element in _inline.own_text_elements(inline):
        if element.tag != text_tag:
            # A non-breaking hyphen: its character is the translation's to keep.
            element.tag = text_tag
            element.attrib.clear()
        _walks._set_element_text(element, "")


def _write_in_place(inline: InlineParagraph, texts: list[list[str]], text_tag: str) -> None:
    """Each text into the first text element of its place; the others emptied."""
    _empty_texts(inline, text_tag)
    for regions, runs in zip(inline.regions, texts, strict=True):
        for region, text in zip(regions, runs, strict=True):
            if region and text:
                receiver = region[0]
                receiver.text = text
                receiver.set(XML_SPACE, "preserve")


def _marker_before(
    paragraph: _Element, inline: InlineParagraph, skipped: tuple[str, ...]
) -> _Element:
    """A comment where the translation goes: before the paragraph's first content."""
    marker = etree.Comment("")
    first = next(
        (element for piece in inline.pieces for element in piece.elements),
        None,
    )
    if first is not None:
        while first.getparent() is not paragraph:
            first = first.getparent()
        first.addprevious(marker)
        return marker
    end = next((child for child in paragraph if child.tag in skipped), None)
    if end is not None:
        end.addprevious(marker)
    else:
        paragraph.append(marker)
    return marker


def _remove_marker(marker: _Element) -> None:
    parent = marker.getparent()
    if parent is None:
        return
    tail = marker.tail
    previous = marker.getprevious()
    if tail:
        if previous is not None:
            previous.tail = (previous.tail or "") + tail
        else:
            parent.text = (parent.text or "") + tail
    parent.remove(marker)


class _Sink:
    """Where the next node goes: before the marker, or at the end of an open hyperlink."""

    def __init__(self, marker: _Element) -> None:
        self.marker = marker
        self.container: _Element | None = None

    def put(self, node: _Element) -> None:
        if self.container is not None:
            self.container.append(node)
        else:
            self.marker.addprevious(node)


def _text_tokens(text: str, pending: str, separator: re.Pattern[str] = _SEPARATOR) -> list[str]:
    tokens = [token for token in separator.split(text) if token]
    if pending and tokens and tokens[0] == pending:
        del tokens[0]
    return tokens


# ---------------------------------------------------------------------------
# DOCX


def _lay_docx(
    paragraph: _Element,
    inline: InlineParagraph,
    events: list[tuple[str, Any]],
    dropped: list[InlineCode],
) -> None:
    _empty_texts(inline, _W + "t")
    # The translation's own tabs and line feeds make the tab and break elements.
    for piece in inline.pieces:
        if piece.name in _inline.CHARACTER_CODES:
            for element in piece.elements:
                element.tag = _W + "t"
                element.attrib.clear()
                element.text = None
    marker = _marker_before(paragraph, inline, ())
    sink = _Sink(marker)
    links: dict[str, int] = {}
    props: list[Any] = [inline.base]
    pending = ""
    for kind, value in events:
        if kind == "text":
            tokens = _text_tokens(value, pending)
            pending = ""
            if tokens:
                sink.put(_docx_run(paragraph, props[-1], tokens))
            continue
        pending = ""
        if kind == "open":
            if value.name == "link":
                sink.container = _link_element(value, links, sink)
            else:
                props.append(value.props)
        elif kind == "close":
            if value.name == "link":
                sink.container = None
            elif len(props) > 1:
                props.pop()
        else:
            _move_docx_code(paragraph, value, sink)
            pending = value.char
    sink.container = None
    for code in dropped:
        if code.kind == "standalone":
            _move_docx_code(paragraph, code, sink)
    _remove_marker(marker)


def _docx_run(paragraph: _Element, props: _Element | None, tokens: list[str]) -> _Element:
    run = paragraph.makeelement(_W + "r", {})
    if props is not None:
        run.append(copy.deepcopy(props))
    for token in tokens:
        if token == "\t":
            run.append(paragraph.makeelement(_W + "tab", {}))
        elif token == "\n":
            run.append(paragraph.makeelement(_W + "br", {}))
        else:
            element = paragraph.makeelement(_W + "t", {XML_SPACE: "preserve"})
            element.text = token
            run.append(element)
    return run


def _link_element(code: InlineCode, links: dict[str, int], sink: _Sink) -> _Element:
    """The source hyperlink moved to the sink the first time; a copy after that."""
    link = code.link
    if code.id in links:
        link = link.makeelement(link.tag, dict(link.attrib))
    links[code.id] = 1
    sink.put(link)
    return link


def _move_docx_code(paragraph: _Element, code: InlineCode, sink: _Sink) -> None:
    """Move the code's elements to the sink: a run that holds nothing else whole,
    else each element into a new run with its run's properties."""
    members = set(code.elements)
    moved_runs: set[_Element] = set()
    current: tuple[Any, _Element] | None = None
    for element in code.elements:
        parent = element.getparent()
        if parent is None:
            continue
        if parent.tag != _W + "r":
            sink.put(element)
            current = None
            continue
        if parent in moved_runs:
            continue
        content = [
            child for child in parent if isinstance(child.tag, str) and child.tag != _W + "rPr"
        ]
        if all(child in members for child in content):
            moved_runs.add(parent)
            sink.put(parent)
            current = None
            continue
        if current is None or current[0] is not parent:
            run = paragraph.makeelement(_W + "r", {})
            props = _walks._child(parent, _W + "rPr")
            if props is not None:
                run.append(copy.deepcopy(props))
            sink.put(run)
            current = (parent, run)
        current[1].append(element)


# ---------------------------------------------------------------------------
# PPTX


_A_LINK_PROPERTIES = (_A + "hlinkClick", _A + "hlinkMouseOver")


def _lay_pptx(
    paragraph: _Element,
    inline: InlineParagraph,
    events: list[tuple[str, Any]],
    dropped: list[InlineCode],
) -> None:
    from movra.office._rewrite_pptx import _neutralize_break

    _empty_texts(inline, _A + "t")
    marker = _marker_before(paragraph, inline, (_A + "endParaRPr",))
    # The translation's own line feeds make the breaks.
    for piece in inline.pieces:
        if piece.name in _inline.CHARACTER_CODES:
            for element in piece.elements:
                _neutralize_break(element, paragraph)
    sink = _Sink(marker)
    props: list[Any] = [inline.base]
    link: _Element | None = None
    pending = ""
    for kind, value in events:
        if kind == "text":
            tokens = _text_tokens(value, pending, _LINE_FEED)
            pending = ""
            for token in tokens:
                if token == "\n":
                    element = paragraph.makeelement(_A + "br", {})
                    properties = _pptx_props(paragraph, props[-1], None)
                    if properties is not None:
                        element.append(properties)
                    sink.put(element)
                    continue
                run = paragraph.makeelement(_A + "r", {})
                properties = _pptx_props(paragraph, props[-1], link)
                if properties is not None:
                    run.append(properties)
                element = paragraph.makeelement(_A + "t", {})
                element.text = token
                run.append(element)
                sink.put(run)
            continue
        pending = ""
        if kind == "open":
            if value.name == "link":
                link = value.link
            else:
                props.append(value.props)
        elif kind == "close":
            if value.name == "link":
                link = None
            elif len(props) > 1:
                props.pop()
        else:
            for element in value.elements:
                sink.put(element)
            pending = value.char
    for code in dropped:
        if code.kind == "standalone":
            for element in code.elements:
                sink.put(element)
    _remove_marker(marker)


def _pptx_props(
    paragraph: _Element, props: _Element | None, link: _Element | None
) -> _Element | None:
    """A copy of `props` without its links, with a copy of `link` in it."""
    if props is None and link is None:
        return None
    properties = (
        copy.deepcopy(props) if props is not None else paragraph.makeelement(_A + "rPr", {})
    )
    for child in list(properties):
        if child.tag in _A_LINK_PROPERTIES:
            properties.remove(child)
    if link is not None:
        # The links follow the fill, effect, highlight and font elements of the schema.
        linked = copy.deepcopy(link)
        linked.tail = None
        following = next(
            (
                child
                for child in properties
                if isinstance(child.tag, str)
                and _walks._local_name(child.tag) in ("rtl", "extLst", "hlinkMouseOver")
            ),
            None,
        )
        if following is not None:
            following.addprevious(linked)
        else:
            properties.append(linked)
    return properties
