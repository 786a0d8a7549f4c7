"""Translations written into the parts of a PPTX package, and their growth estimate.

Paragraphs are numbered by their position among the part's ``a:p`` elements;
comment texts, property values and alternative texts by their node position in
the tree as parsed. The numbers are the reader's, so ids match on both sides.
A paragraph's rewrite keeps its runs and the node count of its breaks, so the
written part reads back under the same positions unless a translation needs new
elements.
"""

from __future__ import annotations

import copy
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from movra.io.atomic import raise_if_cancelled
from movra.office import _inline, _rewrite_inline, _walks
from movra.office import backend as _backend
from movra.office._rewrite_package import (
    _checked_translation,
    _handle_missing_office_translation,
    _serialized_xml_size,
    _utf8_text_bytes,
    _xml_escaped_upper_bytes,
)

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element

    from movra.office._rewrite_package import _RewriteProgress
    from movra.office._spool import _TranslationSpool
    from movra.office.models import OfficeWarning
    from movra.office.options import OfficeExportOptions
else:
    from movra.parsers.tmx.xml_utils import etree

__all__: list[str] = []

_Cancellation = Any

_RUN_BYTES = 192
_BREAK_BYTES = 64
_NEUTRALIZED_NODE_BYTES = 3
_ALT_ATTRIBUTES = ("title", "descr")
_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"
_TEXT = ""


def _qualified(local: str) -> str:
    return f"{{{_walks.DRAWING_NS}}}{local}"


_A_R, _A_RPR, _A_T, _A_BR = (_qualified(local) for local in ("r", "rPr", "t", "br"))

_paragraphs = _walks._pptx_paragraphs
_nodes = _walks._pptx_nodes


def _is_element(node: Any) -> bool:
    return isinstance(node.tag, str)


def _alt_carriers(root: _Element) -> list[tuple[int, _Element]]:
    """(node index, element) of every element that has a title or descr attribute."""
    if not _walks._has_alt_attributes(root):
        return []
    # `get` first: it is cheap on every node; a processing instruction answers it
    # from its pseudo-attributes, so the kind is checked on the hits only.
    return [
        (n, node)
        for n, node in _nodes(root)
        if (node.get("descr") is not None or node.get("title") is not None)
        and isinstance(node.tag, str)
    ]


def _alt_sources(node: Any) -> Iterator[tuple[str, str]]:
    """The (attribute, value) pairs of a node's non-blank title and descr."""
    if not _is_element(node):
        return
    for attribute in _ALT_ATTRIBUTES:
        value = node.get(attribute) or ""
        if value.strip():
            yield attribute, value


def _paragraph_content(paragraph: _Element) -> list[_Element]:
    run, line_break = _qualified("r"), _qualified("br")
    return [child for child in paragraph if child.tag == run or child.tag == line_break]


def _run_properties(content: list[_Element]) -> _Element | None:
    run = _qualified("r")
    template = next((element for element in content if element.tag == run), None)
    if template is None:
        return None
    return _walks._child(template, _qualified("rPr"))


# ---------------------------------------------------------------------------
# Rewrite


def _replace_pptx_paragraph(paragraph: _Element, text: str) -> None:
    """Write `text` over the paragraph's runs and breaks, keeping their nodes.

    Each line feed of `text` takes the next unused break among the paragraph's child
    breaks; a break passed over becomes nodes that read as nothing, as many as it
    had. The line between two kept breaks goes into the first text element of the
    runs between them and the other text elements there are emptied; no run is
    removed. Only a translation with more line feeds than the paragraph has breaks
    gets new elements (a break and a run after it). Text and breaks elsewhere in the
    paragraph (an equation and its fallback copy, a break inside a run) read as
    nothing afterwards; fields are read as nothing and stay.
    """
    pieces, others = _own_pieces(paragraph)
    for element in (*(element for element, _ in pieces), *others):
        # The text after a reference is the translation's too.
        _walks._set_element_text(element, element.text or "")
    # The first run's properties, looked up once a new run needs them; the runs
    # made before that follow an existing run, so the first run is still the first.
    template: _Element | None | bool = False
    lines = text.split("\n")
    kept: list[int] = []
    created: set[int] = set()
    cursor = 0
    for i in range(1, len(lines)):
        match = next((j for j in range(cursor, len(pieces)) if pieces[j][1] == "\n"), None)
        if match is None:
            created.add(i)
            continue
        kept.append(match)
        cursor = match + 1
    kept_set = set(kept)
    # Segment k: the line after the (k-1)th kept break, with the lines after the
    # created breaks that follow it.
    segments: list[list[str]] = [[lines[0]]]
    for i in range(1, len(lines)):
        if i in created:
            segments[-1].append(lines[i])
        else:
            segments.append([lines[i]])
    bounds = [-1, *kept, len(pieces)]
    for k, segment in enumerate(segments):
        region = [
            pieces[j][0] for j in range(bounds[k] + 1, bounds[k + 1]) if pieces[j][1] == _TEXT
        ]
        for element in region[1:]:
            element.text = ""
        if region:
            receiver = region[0]
            receiver.text = segment[0]
            receiver.set(_XML_SPACE, "preserve")
        elif segment == [""]:
            continue
        else:
            if template is False:
                template = _run_properties(_paragraph_content(paragraph))
            receiver = _new_run_text(paragraph, template, segment[0])
            run = receiver.getparent()
            if k:
                pieces[bounds[k]][0].addnext(run)
            elif pieces:
                pieces[0][0].addprevious(run)
            else:
                _insert_first_run(paragraph, run)
        if len(segment) == 1:
            continue
        anchor = _child_holding(receiver, paragraph)
        for line in segment[1:]:
            line_break = paragraph.makeelement(_A_BR, {})
            anchor.addnext(line_break)
            properties = _run_properties([anchor])
            if properties is None:
                if template is False:
                    template = _run_properties(_paragraph_content(paragraph))
                properties = template
            run = _new_run_text(paragraph, properties, line).getparent()
            line_break.addnext(run)
            anchor = run
    for j, (element, kind) in enumerate(pieces):
        if kind != _TEXT and j not in kept_set:
            _neutralize_break(element, paragraph)
    for element in others:
        if _walks._local_name(element.tag) == "t":
            element.text = ""
        else:
            _neutralize_break(element, paragraph)


def _readable(element: _Element) -> Iterator[_Element]:
    """The text elements and breaks the reader reads in `element`'s subtree, in order.

    Nothing under a field is read.
    """
    if next(element.iter("{*}fld"), None) is None:
        yield from element.iter("{*}t", "{*}br")
        return
    stack = [element]
    while stack:
        node = stack.pop()
        if not _is_element(node):
            continue
        local = _walks._local_name(node.tag)
        if local == "fld":
            continue
        if local in ("t", "br"):
            yield node
        stack.extend(reversed(node))


def _own_pieces(
    paragraph: _Element,
) -> tuple[list[tuple[_Element, str]], list[_Element]]:
    """The paragraph's writable pieces, and the other elements the reader reads in it.

    A piece is (element, kind): a text element of a child run (kind empty) or a
    child break (a line feed), in document order. The others are the text elements
    and breaks elsewhere: inside a break, a break inside a run, or under children
    other than runs and breaks.
    """
    run, line_break = _qualified("r"), _qualified("br")
    pieces: list[tuple[_Element, str]] = []
    others: list[_Element] = []
    for child in paragraph:
        if child.tag == run:
            for element in _readable(child):
                if _walks._local_name(element.tag) == "t":
                    pieces.append((element, _TEXT))
                else:
                    others.append(element)
        elif child.tag == line_break:
            pieces.append((child, "\n"))
            others.extend(element for element in _readable(child) if element is not child)
        elif _is_element(child):
            others.extend(_readable(child))
    return pieces, others


def _new_run_text(paragraph: _Element, properties: _Element | None, text: str) -> _Element:
    """A new run holding a copy of `properties` and a text element; the text element."""
    maker = paragraph.makeelement
    run = maker(_qualified("r"), {})
    if properties is not None:
        run.append(copy.deepcopy(properties))
    text_element = maker(_qualified("t"), {_XML_SPACE: "preserve"})
    text_element.text = text
    run.append(text_element)
    return text_element


def _insert_first_run(paragraph: _Element, run: _Element) -> None:
    """Put `run` where a paragraph's text goes: before its end properties, else last."""
    end = _walks._child(paragraph, _qualified("endParaRPr"))
    if end is not None:
        end.addprevious(run)
    else:
        paragraph.append(run)


def _child_holding(element: _Element, paragraph: _Element) -> _Element:
    """The child of `paragraph` that is or holds `element`."""
    while element.getparent() is not paragraph:
        element = element.getparent()
    return element


def _neutralize_break(element: _Element, paragraph: _Element) -> None:
    """Replace a break by as many nodes as its subtree has, all reading as nothing.

    A child break of the paragraph with properties becomes an empty run (padded with
    comments past two nodes); any other break becomes comments. So the node
    positions after it stay those of the source.
    """
    parent = element.getparent()
    if parent is None:
        return  # inside a break already replaced
    size = sum(1 for _ in element.iter())
    nodes: list[Any]
    if size >= 2 and parent is paragraph:
        replacement = paragraph.makeelement(_qualified("r"), {})
        replacement.append(paragraph.makeelement(_qualified("t"), {}))
        replacement.extend(etree.Comment() for _ in range(size - 2))
        nodes = [replacement]
    else:
        nodes = [etree.Comment() for _ in range(size)]
    tail = element.tail
    index = parent.index(element)
    parent.remove(element)
    for offset, node in enumerate(nodes):
        parent.insert(index + offset, node)
    nodes[-1].tail = tail


def _consume(translations: _TranslationSpool, unit_id: str) -> str | None:
    text = translations.consume(unit_id)
    return None if text is None else _checked_translation(unit_id, text)


def _rewrite_pptx_part(
    root: _Element,
    part: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
    carriers: list[tuple[int, _Element]] | None = None,
) -> None:
    """Write the translations of one PPTX part into its tree.

    `carriers` are the part's `_alt_carriers` when its growth check found them.
    """
    raise_if_cancelled(cancellation)
    if not options.include_hidden_slides and _backend._is_hidden_slide(root, part):
        return
    container = _walks._pptx_container(part)
    # Alternative-text positions are those of the tree as parsed.
    if carriers is None:
        carriers = _alt_carriers(root) if options.include_alt_text else []
    if _walks._pptx_area_enabled(part, options):
        if _walks._is_pptx_metadata_part(part):
            _rewrite_pptx_metadata(
                root, part, container, translations, progress, options, warnings, cancellation
            )
        elif _walks._is_pptx_comment_part(part):
            _rewrite_pptx_comments(
                root, part, container, translations, progress, options, warnings, cancellation
            )
        else:
            _rewrite_pptx_paragraphs(
                root, part, container, translations, progress, options, warnings, cancellation
            )
    if options.include_alt_text:
        _rewrite_alt_carriers(
            carriers, part, container, translations, progress, options, warnings, cancellation
        )


def _rewrite_pptx_paragraphs(
    root: _Element,
    part: str,
    container: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> None:
    diagrams: bool | None = None
    for n, paragraph in list(_paragraphs(root)):
        raise_if_cancelled(cancellation)
        unit_id = _walks._pptx_paragraph_id(container, n)
        replacement = _consume(translations, unit_id)
        if replacement is None:
            if diagrams is None:
                diagrams = _walks._pptx_area(part) == "diagrams"
            _handle_missing_office_translation(
                unit_id,
                _walks._pptx_paragraph_text(paragraph),
                part,
                options,
                warnings,
                preserve_whitespace=diagrams,
            )
            continue
        codes = translations.codes(unit_id)
        _rewrite_inline.write_paragraph(
            paragraph,
            None if codes is None else _inline.pptx_inline(paragraph),
            replacement,
            codes,
            _replace_pptx_paragraph,
            unit_id,
            part,
            warnings,
            drawing=True,
        )
        progress.units_consumed += 1


def _rewrite_text_units(
    root: _Element,
    part: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
    unit_id_of: Any,
) -> None:
    for n, node in _nodes(root):
        raise_if_cancelled(cancellation)
        if not _is_element(node):
            continue
        unit_id = unit_id_of(n, node)
        if unit_id is None:
            continue
        replacement = _consume(translations, unit_id)
        if replacement is None:
            _handle_missing_office_translation(
                unit_id, _walks._element_text(node), part, options, warnings
            )
            continue
        _walks._set_element_text(node, replacement)
        progress.units_consumed += 1


def _rewrite_pptx_comments(
    root: _Element,
    part: str,
    container: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> None:
    """Write the comment texts of a comment part."""

    def unit_id_of(n: int, element: _Element) -> str | None:
        if _walks._local_name(element.tag) != "text":
            return None
        return _walks._pptx_comment_id(container, n)

    _rewrite_text_units(
        root, part, translations, progress, options, warnings, cancellation, unit_id_of
    )


def _rewrite_pptx_metadata(
    root: _Element,
    part: str,
    container: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> None:
    """Write the property values of a document-property part."""

    def unit_id_of(n: int, element: _Element) -> str | None:
        name = _walks._pptx_metadata_property(element, part)
        if name is None:
            return None
        return _walks._pptx_property_id(container, name, n)

    _rewrite_text_units(
        root, part, translations, progress, options, warnings, cancellation, unit_id_of
    )


def _rewrite_pptx_alt_text(
    root: _Element,
    part: str,
    container: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> None:
    """Write the alternative texts of any part, numbered on the tree as it stands."""
    _rewrite_alt_carriers(
        _alt_carriers(root),
        part,
        container,
        translations,
        progress,
        options,
        warnings,
        cancellation,
    )


def _rewrite_alt_carriers(
    carriers: list[tuple[int, _Element]],
    part: str,
    container: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> None:
    raise_if_cancelled(cancellation)
    for n, element in carriers:
        raise_if_cancelled(cancellation)
        for attribute, source in list(_alt_sources(element)):
            raise_if_cancelled(cancellation)
            unit_id = _walks._pptx_alt_id(container, n, attribute)
            replacement = _consume(translations, unit_id)
            if replacement is None:
                _handle_missing_office_translation(unit_id, source, part, options, warnings)
                continue
            element.set(attribute, replacement)
            progress.units_consumed += 1


# ---------------------------------------------------------------------------
# Growth estimate


def _paragraph_growth(
    paragraph: _Element, replacement: str, part: str, options: OfficeExportOptions
) -> int:
    # A new run copies the properties of the run it follows, or of the first run.
    properties_bytes = 0
    removed = 0
    for element in paragraph:
        tag = element.tag
        if tag == _A_R:
            properties = _walks._child(element, _A_RPR)
            if properties is not None:
                size = _serialized_xml_size(properties, options.max_unit_bytes, part)
                properties_bytes = max(properties_bytes, size)
        elif tag != _A_BR:
            continue
        for node in element.iter(_A_T):
            removed += _utf8_text_bytes(node.text or "")
    lines = replacement.count("\n") + 1
    structure = lines * (properties_bytes + _RUN_BYTES) + (lines - 1) * _BREAK_BYTES
    # A break passed over becomes as many nodes, each at most a few bytes longer.
    structure += _NEUTRALIZED_NODE_BYTES * sum(
        1 for line_break in paragraph.iter("{*}br") for _ in line_break.iter()
    )
    return max(0, _xml_escaped_upper_bytes(replacement) + structure - removed)


def _pptx_rewrite_growth(
    root: _Element,
    part: str,
    translations: _TranslationSpool,
    options: OfficeExportOptions,
    cancellation: _Cancellation,
    carriers: list[list[tuple[int, _Element]]] | None = None,
) -> Iterator[int]:
    """For each unit the rewrite will write, an upper bound of the bytes it adds.

    The part's `_alt_carriers`, found before its paragraphs are measured, are put
    into `carriers` when given, for the rewrite.
    """
    raise_if_cancelled(cancellation)
    if not options.include_hidden_slides and _backend._is_hidden_slide(root, part):
        return
    container = _walks._pptx_container(part)
    if _walks._pptx_area_enabled(part, options):
        if _walks._is_pptx_metadata_part(part) or _walks._is_pptx_comment_part(part):
            metadata = _walks._is_pptx_metadata_part(part)
            for n, node in _nodes(root):
                raise_if_cancelled(cancellation)
                if not _is_element(node):
                    continue
                if metadata:
                    name = _walks._pptx_metadata_property(node, part)
                    if name is None:
                        continue
                    unit_id = _walks._pptx_property_id(container, name, n)
                else:
                    if _walks._local_name(node.tag) != "text":
                        continue
                    unit_id = _walks._pptx_comment_id(container, n)
                replacement = translations.lookup(unit_id)
                if replacement is None:
                    continue
                yield max(
                    0, _xml_escaped_upper_bytes(replacement) - _utf8_text_bytes(node.text or "")
                )
        else:
            for n, paragraph in _paragraphs(root):
                raise_if_cancelled(cancellation)
                unit_id = _walks._pptx_paragraph_id(container, n)
                replacement = translations.lookup(unit_id)
                if replacement is None:
                    continue
                codes = translations.codes(unit_id)
                coded = (
                    0
                    if codes is None
                    else _rewrite_inline.growth(_inline.pptx_inline(paragraph), codes, drawing=True)
                )
                yield _paragraph_growth(paragraph, replacement, part, options) + coded
    if options.include_alt_text:
        raise_if_cancelled(cancellation)
        found = _alt_carriers(root)
        if carriers is not None:
            carriers.append(found)
        for n, node in found:
            raise_if_cancelled(cancellation)
            for attribute, source in _alt_sources(node):
                replacement = translations.lookup(_walks._pptx_alt_id(container, n, attribute))
                if replacement is None:
                    continue
                yield max(
                    0,
                    _xml_escaped_upper_bytes(replacement, attribute=True)
                    - _utf8_text_bytes(source),
                )
