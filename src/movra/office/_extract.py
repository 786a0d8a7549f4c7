"""The units of one parsed DOCX or PPTX part, as the built-in reader makes them.

Positions, texts and ids come from `movra.office._walks`, which the rewriter
uses too. Every unit carries its provenance in "office." extensions.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

from movra.compat import record
from movra.data.structure import Data, Meta, TranslationStatus
from movra.office._inline import docx_inline, pptx_inline
from movra.office._walks import (
    _docx_alt_texts,
    _docx_container,
    _docx_paragraph_id,
    _docx_paragraph_text,
    _docx_paragraphs,
    _element_text,
    _has_alt_attributes,
    _is_blank,
    _is_pptx_comment_part,
    _is_pptx_metadata_part,
    _local_name,
    _office_alt_id,
    _pptx_alt_id,
    _pptx_area,
    _pptx_area_enabled,
    _pptx_comment_id,
    _pptx_container,
    _pptx_metadata_property,
    _pptx_nodes,
    _pptx_paragraph_id,
    _pptx_paragraph_text,
    _pptx_paragraphs,
    _pptx_property_id,
    _slide_digits,
)
from movra.office.backend import _is_hidden_slide
from movra.office.errors import OfficePackageError
from movra.office.options import OfficeImportOptions

if TYPE_CHECKING:
    from lxml.etree import _Element

_DOCX_TOO_LONG = "DOCX text unit exceeds max_text_unit_chars"
_PPTX_TOO_LONG = "PPTX text unit exceeds max_text_unit_chars"


@record(frozen=True)
class _OfficeUnit:
    """One unit of the built-in reader: its id, its `Data`, its part and its position.

    ``paragraph_index`` is the n or j of the id; -1 for DOCX alternative text.
    """

    unit_id: str
    data: Data
    part: str
    paragraph_index: int


def _office_data(text: str, file_format: str, part: str, container: str, fingerprint: str) -> Data:
    """A new unit with the five provenance extensions, in their fixed order."""
    extensions = {
        "input_format": file_format,
        "office.format": file_format,
        "office.part": part,
        "office.container": container,
        "office.source_fingerprint": fingerprint,
    }
    return Data(text, meta=Meta(), status=TranslationStatus.UNKNOWN, extensions=extensions)


# ---------------------------------------------------------------------------
# DOCX


def _extract_docx_part(
    root: _Element,
    part: str,
    fingerprint: str,
    options: OfficeImportOptions,
    *,
    codes: bool = False,
) -> list[_OfficeUnit]:
    """Paragraph units of the part in document order, then its alternative texts.

    With `codes`, a paragraph unit carries its inline codes.
    """
    return list(_docx_part_units(root, part, fingerprint, options, codes=codes))


def _docx_part_units(
    root: _Element,
    part: str,
    fingerprint: str,
    options: OfficeImportOptions,
    *,
    codes: bool = False,
) -> Iterator[_OfficeUnit]:
    """The units of `_extract_docx_part` one at a time: a long body's units are not all
    held at once while the reader's consumer projects them."""
    container = _docx_container(part)
    limit = options.max_text_unit_chars
    count = 0
    for n, paragraph in _docx_paragraphs(root):
        text = _docx_paragraph_text(paragraph)
        if not text.strip():
            continue
        if len(text) > limit:
            raise OfficePackageError(_DOCX_TOO_LONG)
        data = _office_data(text, "docx", part, container, fingerprint)
        inline = docx_inline(paragraph, text) if codes else None
        if inline is not None:
            data.tags = inline.tags()
        yield _OfficeUnit(_docx_paragraph_id(container, n), data, part, n)
        count += 1
    if options.include_alt_text:
        yield from _extract_alt_text(root, "docx", part, container, fingerprint, count)


def _extract_alt_text(
    root: _Element, file_format: str, part: str, container: str, fingerprint: str, offset: int
) -> list[_OfficeUnit]:
    """One unit per element with non-blank alternative text, numbered `offset` + position."""
    units: list[_OfficeUnit] = []
    for position, _element, _attribute, text in _docx_alt_texts(root):
        data = _office_data(text, file_format, part, container, fingerprint)
        data.extensions["office.alt_text"] = "true"
        unit_id = _office_alt_id(file_format, container, offset + position)
        units.append(_OfficeUnit(unit_id, data, part, -1))
    return units


# ---------------------------------------------------------------------------
# PPTX


def _validate_pptx_text(text: str, options: OfficeImportOptions) -> None:
    """Refuse a text longer than ``max_text_unit_chars`` code points."""
    if len(text) > options.max_text_unit_chars:
        raise OfficePackageError(_PPTX_TOO_LONG)


def _extract_pptx_part(
    root: _Element,
    part: str,
    fingerprint: str,
    options: OfficeImportOptions,
    *,
    codes: bool = False,
) -> list[_OfficeUnit]:
    """The part's text units (paragraphs, comments or properties), then its alternative texts.

    With `codes`, a paragraph unit carries its inline codes.
    """
    if not options.include_hidden_slides and _is_hidden_slide(root, part):
        return []
    container = _pptx_container(part)
    units: list[_OfficeUnit] = []
    if _pptx_area_enabled(part, options):
        if _is_pptx_metadata_part(part):
            units.extend(_extract_pptx_metadata(root, part, container, fingerprint, options))
        elif _is_pptx_comment_part(part):
            units.extend(_extract_pptx_comments(root, part, container, fingerprint, options))
        else:
            units.extend(
                _extract_pptx_paragraphs(root, part, container, fingerprint, options, codes)
            )
    if options.include_alt_text:
        units.extend(_extract_pptx_alt_text(root, part, container, fingerprint, options))
    return units


def _extract_pptx_paragraphs(
    root: _Element,
    part: str,
    container: str,
    fingerprint: str,
    options: OfficeImportOptions,
    codes: bool = False,
) -> list[_OfficeUnit]:
    """One unit per a:p with text; a whitespace-only paragraph counts in diagram data."""
    area = _pptx_area(part)
    keep_blank = area == "diagrams"
    slide = ""
    if part.startswith(("ppt/slides/slide", "ppt/notesSlides/notesSlide")):
        slide = _slide_digits(part)
    units: list[_OfficeUnit] = []
    for n, paragraph in _pptx_paragraphs(root):
        text = _pptx_paragraph_text(paragraph)
        if not text or (not keep_blank and not text.strip()):
            continue
        _validate_pptx_text(text, options)
        data = _office_data(text, "pptx", part, container, fingerprint)
        inline = pptx_inline(paragraph, text) if codes else None
        if inline is not None:
            data.tags = inline.tags()
        data.extensions["office.area"] = area
        if slide:
            data.extensions["office.slide_number"] = slide
        units.append(_OfficeUnit(_pptx_paragraph_id(container, n), data, part, n))
    return units


def _extract_pptx_comments(
    root: _Element, part: str, container: str, fingerprint: str, options: OfficeImportOptions
) -> list[_OfficeUnit]:
    """One unit per non-blank comment text element, numbered by node position."""
    units: list[_OfficeUnit] = []
    for position, node in _pptx_nodes(root):
        tag = node.tag
        if not isinstance(tag, str) or _local_name(tag) != "text":
            continue
        text = _element_text(node)
        if _is_blank(text):
            continue
        _validate_pptx_text(text, options)
        data = _office_data(text, "pptx", part, container, fingerprint)
        data.extensions["office.area"] = "comments"
        data.extensions["office.node_kind"] = "comment"
        units.append(_OfficeUnit(_pptx_comment_id(container, position), data, part, position))
    return units


def _extract_pptx_metadata(
    root: _Element, part: str, container: str, fingerprint: str, options: OfficeImportOptions
) -> list[_OfficeUnit]:
    """One unit per non-blank translatable property value, numbered by node position."""
    units: list[_OfficeUnit] = []
    for position, node in _pptx_nodes(root):
        name = _pptx_metadata_property(node, part)
        if name is None:
            continue
        text = _element_text(node)
        if _is_blank(text):
            continue
        _validate_pptx_text(text, options)
        data = _office_data(text, "pptx", part, container, fingerprint)
        data.extensions["office.area"] = "document_metadata"
        data.extensions["office.node_kind"] = "metadata"
        data.extensions["office.property"] = name
        unit_id = _pptx_property_id(container, name, position)
        units.append(_OfficeUnit(unit_id, data, part, position))
    return units


def _extract_pptx_alt_text(
    root: _Element, part: str, container: str, fingerprint: str, options: OfficeImportOptions
) -> list[_OfficeUnit]:
    """A unit per non-blank title, then descr, of every element, numbered by node position."""
    units: list[_OfficeUnit] = []
    if not _has_alt_attributes(root):
        return units
    for position, node in _pptx_nodes(root):
        if not isinstance(node.tag, str):
            continue
        for attribute in ("title", "descr"):
            text = node.get(attribute) or ""
            if _is_blank(text):
                continue
            _validate_pptx_text(text, options)
            data = _office_data(text, "pptx", part, container, fingerprint)
            data.extensions["office.area"] = "alt_text"
            data.extensions["office.alt_text"] = "true"
            data.extensions["office.attribute"] = attribute
            unit_id = _pptx_alt_id(container, position, attribute)
            units.append(_OfficeUnit(unit_id, data, part, position))
    return units
