"""The drawn copy of a PPTX diagram, kept in step with the translated diagram data.

A diagram's data part holds its texts; applications draw the cached drawing part
beside it (``ppt/diagrams/drawing*.xml``) without laying the data out again. Each
drawn shape names a presentation point of the data (``modelId``), which names the
data point whose text it shows (``presAssocID``). The translations of that point's
paragraphs are written into the shape's paragraphs, one by one. A drawing whose
shapes cannot all be matched so is left as it was, with a warning naming it.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.office import _walks
from movra.office import backend as _backend

if TYPE_CHECKING:
    import zipfile

    from lxml.etree import _Element

    from movra.office._spool import _TranslationSpool
    from movra.office.options import OfficeExportOptions

__all__: list[str] = []

_DIAGRAM_NS = "http://schemas.openxmlformats.org/drawingml/2006/diagram"
_DRAWING_NS = "http://schemas.microsoft.com/office/drawing/2008/diagram"
_DATA_TYPE = "/diagramData"
_DRAWING_TYPE = "/diagramDrawing"


@dataclass
class _DiagramPlan:
    """What the package rewrite does to the cached drawings of its translated diagrams.

    ``drawings`` maps a drawing part to (drawing paragraph n, data unit id) pairs;
    ``unmatched`` lists the drawings left as they were.
    """

    drawings: dict[str, list[tuple[int, str]]] = field(default_factory=dict)
    unmatched: list[str] = field(default_factory=list)


def _diagram_plan(
    archive: zipfile.ZipFile,
    names: set[str],
    parts: set[str],
    translations: _TranslationSpool,
    options: OfficeExportOptions,
) -> _DiagramPlan:
    """The drawings to write, and those that cannot be, for the data parts in `parts`."""
    plan = _DiagramPlan()
    data_parts = {part for part in parts if _walks._pptx_area(part) == "diagrams"}
    if not data_parts:
        return plan
    for rels in sorted(name for name in names if name.endswith(".rels")):
        owner = _owner_of(rels)
        targets: dict[str, str] = {}
        for identifier, kind, target, mode in _backend._relationships_of(archive, rels, options):
            if target and mode != "External" and kind.endswith((_DATA_TYPE, _DRAWING_TYPE)):
                targets[identifier] = _backend._resolve_relationship_target(owner, target)
        for data_part in (part for part in targets.values() if part in data_parts):
            data = _backend._read_office_xml(archive, data_part, options)
            relationship_id = _drawing_relationship(data)
            drawing_part = targets.get(relationship_id or "")
            if drawing_part is None or drawing_part not in names:
                continue
            drawing = _backend._read_office_xml(archive, drawing_part, options)
            matched = _matched_paragraphs(data, data_part, drawing)
            if matched is None:
                plan.unmatched.append(drawing_part)
                continue
            wanted = [pair for pair in matched if translations.lookup(pair[1]) is not None]
            if wanted:
                plan.drawings[drawing_part] = wanted
    return plan


def _owner_of(rels: str) -> str:
    """The part a relationships part belongs to: "a/_rels/b.xml.rels" gives "a/b.xml"."""
    folder, _, name = rels.rpartition("/")
    parent = folder.removesuffix("_rels").rstrip("/")
    owner = name.removesuffix(".rels")
    return f"{parent}/{owner}" if parent else owner


def _drawing_relationship(data: _Element) -> str | None:
    """The id of the relationship to the data part's cached drawing, or none."""
    for element in data.iter(f"{{{_DRAWING_NS}}}dataModelExt"):
        return element.get("relId")
    return None


def _matched_paragraphs(
    data: _Element, data_part: str, drawing: _Element
) -> list[tuple[int, str]] | None:
    """(drawing paragraph n, data unit id) for every drawn paragraph showing a data text.

    None when a drawn shape with text shows no data point, or a point with another
    number of paragraphs than the shape has.
    """
    container = _walks._pptx_container(data_part)
    unit_ids = {
        paragraph: _walks._pptx_paragraph_id(container, n)
        for n, paragraph in _walks._pptx_paragraphs(data)
    }
    points = {point.get("modelId"): point for point in data.iter(f"{{{_DIAGRAM_NS}}}pt")}
    drawn = {paragraph: n for n, paragraph in _walks._pptx_paragraphs(drawing)}
    matched: list[tuple[int, str]] = []
    for shape in drawing.iter(f"{{{_DRAWING_NS}}}sp"):
        body = shape.find(f"{{{_DRAWING_NS}}}txBody")
        if body is None:
            continue
        shown = list(body.iter(f"{{{_walks.DRAWING_NS}}}p"))
        if not any(_walks._pptx_paragraph_text(paragraph) for paragraph in shown):
            continue
        presentation = points.get(shape.get("modelId"))
        if presentation is None:
            return None
        properties = presentation.find(f"{{{_DIAGRAM_NS}}}prSet")
        point = points.get(None if properties is None else properties.get("presAssocID"))
        text = None if point is None else point.find(f"{{{_DIAGRAM_NS}}}t")
        if text is None:
            return None
        sources = list(text.iter(f"{{{_walks.DRAWING_NS}}}p"))
        if len(sources) != len(shown):
            return None
        matched.extend(
            (drawn[paragraph], unit_ids[source])
            for paragraph, source in zip(shown, sources, strict=True)
        )
    return matched


def _rewrite_drawing(root: _Element, pairs: list[tuple[int, str]], translations: Any) -> bool:
    """Write the matched translations into the drawing's paragraphs; whether any was."""
    from movra.office._rewrite_package import _checked_translation
    from movra.office._rewrite_pptx import _replace_pptx_paragraph

    paragraphs = dict(_walks._pptx_paragraphs(root))
    written = False
    for n, unit_id in pairs:
        text = translations.lookup(unit_id)
        if text is None:
            continue
        _replace_pptx_paragraph(paragraphs[n], _checked_translation(unit_id, text))
        written = True
    return written


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
