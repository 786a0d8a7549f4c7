"""Translations written into the parts of a DOCX package, and their growth estimate.

A paragraph keeps its structure: its translation goes into its first own text
element (one outside any paragraph nested in it) and its other own text elements
are emptied; a paragraph without one gets a new run at its end. Alternative
texts are attribute values, numbered as the reader numbers them.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from movra.io.atomic import raise_if_cancelled
from movra.office import _walks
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
_TEXT_STRUCTURE_BYTES = 64
_NEW_RUN_BYTES = 256


def _own_text_elements(paragraph: _Element) -> list[_Element]:
    """The w:t of the paragraph's subtree in document order, outside nested w:p."""
    found: list[_Element] = []
    stack = [iter(paragraph)]
    while stack:
        for child in stack[-1]:
            tag = child.tag
            if tag == _W_P or not isinstance(tag, str):
                continue
            if tag == _W_T:
                found.append(child)
            stack.append(iter(child))
            break
        else:
            stack.pop()
    return found


def _replace_docx_paragraph(paragraph: _Element, text: str) -> None:
    """Write `text` into the paragraph's first own text element and empty the others."""
    nodes = _own_text_elements(paragraph)
    if nodes:
        nodes[0].text = text
        nodes[0].set(XML_SPACE, "preserve")
        for node in nodes[1:]:
            node.text = ""
        return
    run = paragraph.makeelement(_W_R, {})
    element = paragraph.makeelement(_W_T, {XML_SPACE: "preserve"})
    element.text = text
    run.append(element)
    paragraph.append(run)


def _alt_positions(root: _Element) -> tuple[int, list[tuple[int, _Element, str, str]]]:
    """The part's count of paragraph units and its alternative texts, on the tree as parsed."""
    units = sum(
        1
        for _, paragraph in _walks._docx_paragraphs(root)
        if not _walks._is_blank(_walks._docx_paragraph_text(paragraph))
    )
    return units, list(_walks._docx_alt_texts(root))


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
        _replace_docx_paragraph(paragraph, _checked_translation(unit_id, translation))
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
        replacement = translations.lookup(_walks._docx_paragraph_id(container, n))
        if replacement is None:
            continue
        nodes = _own_text_elements(paragraph)
        removed = sum(_utf8_text_bytes(node.text or "") for node in nodes)
        structure = _TEXT_STRUCTURE_BYTES if nodes else _NEW_RUN_BYTES
        yield max(0, _xml_escaped_upper_bytes(replacement) + structure - removed)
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
