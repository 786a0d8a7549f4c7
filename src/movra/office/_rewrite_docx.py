"""Translations written into the parts of a DOCX package, and their growth estimate.

The reader reads a paragraph as its own text, tab, break and carriage-return
elements (those outside any paragraph nested in it): a text element's text, a
tab per tab or positional tab, a line feed per break, and U+2011 per
non-breaking hyphen. A translation goes back the same way: its
tabs and line feeds take the places of the paragraph's tab and break elements of
the same kind, in order; an element left without one becomes an empty text
element. The text between two of them goes into the first text element between
the two elements and the other text elements there are emptied. Where that would
need new elements (a tab or line feed with no element of its kind left, text
with no text element to go into) and the paragraph's run elements are enough,
they take the translation's pieces one by one instead, each turned into what it
gets; only past that are new elements made (a new run at the paragraph's end
when it holds nothing). So the paragraph reads back as its translation, runs,
drawings and fields stay, and every node after the paragraph keeps its position
whenever the paragraph has elements enough. Alternative texts are attribute
values, numbered as the reader numbers them. A non-breaking hyphen element
becomes an empty text element before the translation is laid out: its character
is the translation's to keep, as plain text. A symbol element (w:sym) reads as
nothing and stays where it is, in its own font.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from movra.io.atomic import raise_if_cancelled
from movra.office import _inline, _rewrite_inline, _walks
from movra.office._rewrite_package import (
    _checked_translation,
    _handle_missing_office_translation,
    _utf8_text_bytes,
    _xml_escaped_upper_bytes,
)

if TYPE_CHECKING:
    from lxml.etree import _Element

    from movra.office._rewrite_package import _RewriteProgress
    from movra.office._spool import _TranslationSpool
    from movra.office.models import OfficeWarning
    from movra.office.options import OfficeExportOptions

__all__: list[str] = []

_Cancellation = Any

WORD_NS = _walks.WORD_NS
XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
_W_P = f"{{{WORD_NS}}}p"
_W_R = f"{{{WORD_NS}}}r"
_W_T = f"{{{WORD_NS}}}t"
_W_TAB = f"{{{WORD_NS}}}tab"
_W_BR = f"{{{WORD_NS}}}br"
_W_CR = f"{{{WORD_NS}}}cr"
_W_PTAB = f"{{{WORD_NS}}}ptab"
_RUN_PIECE_TAGS = (_W_T, _W_TAB, _W_BR, _W_CR, _W_PTAB)
_SEPARATOR = re.compile("([\\t\\n])")
_TEXT = ""
_PIECE_TAGS = ("{*}t", "{*}tab", "{*}br", "{*}cr", "{*}ptab", "{*}noBreakHyphen")
# Kind of an element that reads as one character of its own.
_CHAR = "char"
_TEXT_STRUCTURE_BYTES = 64
_NEW_RUN_BYTES = 256


def _piece_kind(element: _Element) -> str | None:
    """What the reader reads of one element: "" for text, a tab, a line feed, a
    character element, or none."""
    local = _walks._local_name(element.tag)
    if local == "t":
        return _TEXT
    if local == "ptab":
        return "\t"
    if local == "noBreakHyphen":
        return _CHAR
    if local == "tab":
        parent = element.getparent()
        # w:pPr/w:tabs/w:tab defines a tab stop, not a tab character.
        if parent is None or _walks._local_name(parent.tag) != "tabs":
            return "\t"
        return None
    if local in ("br", "cr"):
        return "\n"
    return None


def _own_pieces(paragraph: _Element) -> list[tuple[_Element, str]]:
    """(element, kind) for what the reader reads of the paragraph, in document order.

    kind is empty for a text element (local name t), a tab character for a tab
    outside the tab-stop definitions or a positional tab, a line feed for a break
    or carriage return, and _CHAR for a non-breaking hyphen; nested w:p
    are left out, as the reader leaves them, and so is all a field holds: it is
    written back as it was.
    """
    found: list[tuple[_Element, str]] = []
    fields = _walks._docx_field_content(paragraph)
    if next(paragraph.iterdescendants(_W_P), None) is None:
        for element in paragraph.iter(_PIECE_TAGS):
            kind = _piece_kind(element)
            if kind is not None and element not in fields:
                found.append((element, kind))
        return found
    stack = [iter(paragraph)]
    while stack:
        for child in stack[-1]:
            tag = child.tag
            if tag == _W_P or not isinstance(tag, str):
                continue
            kind = _piece_kind(child)
            if kind is not None and child not in fields:
                found.append((child, kind))
            stack.append(iter(child))
            break
        else:
            stack.pop()
    return found


def _own_text_elements(paragraph: _Element) -> list[_Element]:
    """The text elements of the paragraph's subtree in document order, outside nested w:p."""
    return [element for element, kind in _own_pieces(paragraph) if kind == _TEXT]


def _namespace_of(element: _Element) -> str:
    """The "{uri}" part of the element's tag; empty without a namespace."""
    tag = element.tag
    return tag[: tag.index("}") + 1] if tag.startswith("{") else ""


def _make_piece(element: _Element, local: str) -> None:
    """Turn `element` in place into an empty `local` (t, tab or br) of its namespace.

    Its place and subtree stay, so every node position in the part stays too.
    """
    element.tag = _namespace_of(element) + local
    element.attrib.clear()
    element.text = None


def _new_text(anchor: _Element, text: str) -> _Element:
    element = anchor.makeelement(_W_T, {XML_SPACE: "preserve"})
    element.text = text
    return element


def _write_segment(receiver: _Element, pieces: list[str]) -> None:
    """`receiver` gets the first text; each tab or line feed after it becomes a new
    element, followed by a new text element for the text after it."""
    receiver.text = pieces[0]
    receiver.set(XML_SPACE, "preserve")
    anchor = receiver
    for i in range(1, len(pieces), 2):
        separator = receiver.makeelement(_W_TAB if pieces[i] == "\t" else _W_BR, {})
        anchor.addnext(separator)
        anchor = separator
        if pieces[i + 1]:
            text = _new_text(receiver, pieces[i + 1])
            anchor.addnext(text)
            anchor = text


def _replace_docx_paragraph(paragraph: _Element, text: str) -> None:
    """Write `text` over the paragraph's own text, tab and break elements.

    The paragraph keeps its nodes, each in its place, unless the translation has
    more tabs, line feeds and texts than the paragraph has elements for.
    """
    nodes = _own_pieces(paragraph)
    for j, (element, kind) in enumerate(nodes):
        # The text after a reference is the translation's too.
        _walks._set_element_text(element, element.text or "")
        if kind == _CHAR:
            _make_piece(element, "t")
            nodes[j] = (element, _TEXT)
    pieces = _SEPARATOR.split(text)
    # Each tab or line feed of the translation takes the next unused element of its
    # kind; the elements it passes over become empty text elements.
    kept: list[int] = []
    created: set[int] = set()
    cursor = 0
    for i in range(1, len(pieces), 2):
        match = next((j for j in range(cursor, len(nodes)) if nodes[j][1] == pieces[i]), None)
        if match is None:
            created.add(i)
            continue
        kept.append(match)
        cursor = match + 1
    kept_set = set(kept)
    # Segment k: the translation between its (k-1)th and kth kept separator, with
    # the separators that found no element inside it.
    segments: list[list[str]] = [[pieces[0]]]
    for i in range(1, len(pieces), 2):
        if i in created:
            segments[-1].extend((pieces[i], pieces[i + 1]))
        else:
            segments.append([pieces[i + 1]])
    bounds = [-1, *kept, len(nodes)]
    regions = [
        [nodes[j][0] for j in range(bounds[k] + 1, bounds[k + 1]) if nodes[j][1] == _TEXT]
        for k in range(len(segments))
    ]
    making = created or any(
        not region and segment != [""] for region, segment in zip(regions, segments, strict=True)
    )
    if making and _lay_in_order(nodes, pieces):
        return
    for k, segment in enumerate(segments):
        region = regions[k]
        receiver = next((e for e in region if e.tag == _W_T), region[0] if region else None)
        for element in region:
            if element is not receiver:
                element.text = ""
        if receiver is None:
            if segment == [""]:
                continue
            receiver = _new_text(paragraph, "")
            if k:
                nodes[bounds[k]][0].addnext(receiver)
            elif kept:
                nodes[bounds[1]][0].addprevious(receiver)
            else:
                run = paragraph.makeelement(_W_R, {})
                run.append(receiver)
                paragraph.append(run)
        _write_segment(receiver, segment)
    for j, (element, kind) in enumerate(nodes):
        if kind != _TEXT and j not in kept_set:
            _make_piece(element, "t")


def _lay_in_order(nodes: list[tuple[_Element, str]], pieces: list[str]) -> bool:
    """Lay the translation's texts, tabs and line feeds onto the paragraph's run
    elements one by one, each element turned into what it gets; the rest become
    empty text elements. False, with nothing changed, when there are too few.

    This is for a translation whose tabs and line feeds do not follow the
    paragraph's own in kind and order: no element is made.
    """
    tokens = [piece for piece in pieces if piece]
    slots = [element for element, _ in nodes if _is_run_piece(element)]
    if len(tokens) > len(slots):
        return False
    for element, kind in nodes:
        if kind == _TEXT:
            element.text = ""
        elif not _is_run_piece(element):
            _make_piece(element, "t")
    for element, token in zip(slots, tokens, strict=False):
        if token == "\t":
            if element.tag not in (_W_TAB, _W_PTAB):
                _make_piece(element, "tab")
        elif token == "\n":
            if element.tag not in (_W_BR, _W_CR):
                _make_piece(element, "br")
        else:
            if element.tag != _W_T:
                _make_piece(element, "t")
            element.text = token
            element.set(XML_SPACE, "preserve")
    for element in slots[len(tokens) :]:
        if element.tag != _W_T:
            _make_piece(element, "t")
        else:
            element.text = ""
    return True


def _is_run_piece(element: _Element) -> bool:
    """Whether `element` is a text, tab or break element of a run, where any of the
    three may stand."""
    parent = element.getparent()
    return (
        parent is not None
        and parent.tag == _W_R
        and element.tag in _RUN_PIECE_TAGS
        and not len(element)
    )


def _alt_positions(root: _Element) -> tuple[int, list[tuple[int, _Element, str, str]]]:
    """The part's count of paragraph units and its alternative texts, on the tree as parsed."""
    carriers = list(_walks._docx_alt_texts(root))
    if not carriers:
        return 0, carriers
    units = sum(
        1
        for _, paragraph in _walks._docx_paragraphs(root)
        if not _walks._is_blank(_walks._docx_paragraph_text(paragraph))
    )
    return units, carriers


def _rewrite_docx_part(
    root: _Element,
    part: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> None:
    """Write the translations of one DOCX part into its tree."""
    container = _walks._docx_container(part)
    alt = _alt_positions(root) if options.include_alt_text else None
    for n, paragraph in list(_walks._docx_paragraphs(root)):
        raise_if_cancelled(cancellation)
        unit_id = _walks._docx_paragraph_id(container, n)
        translation = translations.consume(unit_id)
        if translation is None:
            _handle_missing_office_translation(
                unit_id, _walks._docx_paragraph_text(paragraph), part, options, warnings
            )
            continue
        text = _checked_translation(unit_id, translation)
        codes = translations.codes(unit_id)
        _rewrite_inline.write_paragraph(
            paragraph,
            None if codes is None else _inline.docx_inline(paragraph),
            text,
            codes,
            _replace_docx_paragraph,
            unit_id,
            part,
            warnings,
        )
        progress.units_consumed += 1
    if alt is None:
        return
    units, carriers = alt
    for j, element, attribute, source in carriers:
        raise_if_cancelled(cancellation)
        unit_id = _walks._office_alt_id("docx", container, units + j)
        translation = translations.consume(unit_id)
        if translation is None:
            _handle_missing_office_translation(unit_id, source, part, options, warnings)
            continue
        element.set(attribute, _checked_translation(unit_id, translation))
        progress.units_consumed += 1


def _docx_rewrite_growth(
    root: _Element,
    part: str,
    translations: _TranslationSpool,
    cancellation: _Cancellation,
    options: OfficeExportOptions | None = None,
) -> Iterator[int]:
    """For each unit the rewrite will write, an upper bound of the bytes it adds."""
    container = _walks._docx_container(part)
    for n, paragraph in _walks._docx_paragraphs(root):
        raise_if_cancelled(cancellation)
        unit_id = _walks._docx_paragraph_id(container, n)
        replacement = translations.lookup(unit_id)
        if replacement is None:
            continue
        codes = translations.codes(unit_id)
        coded = (
            0 if codes is None else _rewrite_inline.growth(_inline.docx_inline(paragraph), codes)
        )
        nodes = _own_text_elements(paragraph)
        removed = sum(_utf8_text_bytes(_walks._element_text(node)) for node in nodes)
        structure = _TEXT_STRUCTURE_BYTES if nodes else _NEW_RUN_BYTES
        # A tab or line feed may become a new element and a new text element after it.
        separators = replacement.count("\t") + replacement.count("\n")
        structure += separators * _TEXT_STRUCTURE_BYTES
        yield max(0, _xml_escaped_upper_bytes(replacement) + structure + coded - removed)
    if options is None or not options.include_alt_text:
        return
    units, carriers = _alt_positions(root)
    for j, _, _, source in carriers:
        raise_if_cancelled(cancellation)
        replacement = translations.lookup(_walks._office_alt_id("docx", container, units + j))
        if replacement is None:
            continue
        yield max(
            0, _xml_escaped_upper_bytes(replacement, attribute=True) - _utf8_text_bytes(source)
        )
