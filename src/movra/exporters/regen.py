"""Regeneration: a source file written again with one document's translations.

Every entry point checks its arguments and hands the request to one body: XLIFF 1.2
and TMX sources are rewritten here in one streaming pass (`_stream_xml_rewrite`),
JSON i18n sources by the JSON i18n regenerator, HTML, IDML, DOCX and PPTX sources by
the writers of those formats. A body opens its atomic output before its source and
leaves it last, so the output path may name the source itself, and a failed or
cancelled run leaves the target as it was. An asynchronous twin checks at the call
and runs the whole body in one worker thread per await.

The bodies read the document only through `_UnitProvider`; a streamed document is
read forward once, so its units are found when the source lists its records in the
document's order (the document was read from that source). Unit ids are formed again
by the readers' rule, repeats numbered id#2, id#3 as the readers number them.
"""

from __future__ import annotations

import importlib
import inspect
import os
import re
import sys
from collections.abc import Callable, Coroutine, Iterator, Mapping, Sequence
from pathlib import Path
from types import TracebackType
from typing import IO, Any
from xml.sax.saxutils import unescape

from lxml import etree

import movra._arguments as _args
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData
from movra.data.targets import target_text
from movra.export_projection import prepare_export_data, prepare_export_document
from movra.io.atomic import (
    atomic_output_path,
    raise_if_cancelled,
    run_cancellable_export,
)
from movra.parsers.po.extraction import _PoIdIndex
from movra.parsers.tmx.xml_utils import iterparse_safe, local_name
from movra.tabular import normalize_language_header

__all__ = [
    "regen_docx",
    "regen_docx_async",
    "regen_html",
    "regen_html_async",
    "regen_idml",
    "regen_idml_async",
    "regen_json_i18n",
    "regen_json_i18n_async",
    "regen_pptx",
    "regen_pptx_async",
    "regen_tmx",
    "regen_tmx_async",
    "regen_xliff",
    "regen_xliff_async",
]

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]
_Cancellation = Any

XML_NS = "http://www.w3.org/XML/1998/namespace"
XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"

_XML_HEAD = "{" + XML_NS + "}"
_XML_LANG = _XML_HEAD + "lang"

# Bounds of one rewrite; read at each check.
_MAX_XML_RECORD_ELEMENTS = 250000
_MAX_XML_RECORD_CHARACTERS = 67108864
_MAX_XML_EPILOG_BYTES = 16777216

_MULTIPLE_ROOTS = "XML document contains multiple roots"
_NOT_NESTED = "XML event stream is not properly nested"
_TOO_MANY_NODES = "XML record has more than {limit} elements"
_TOO_MUCH_TEXT = "XML record exceeds its regeneration text limit"
_EPILOG_TOO_LARGE = "XML epilog exceeds its regeneration size limit"
_NOT_CLOSED = "XML document ended before all elements were closed"
_NO_ROOT = "XML document does not contain a root element"
_UNRESOLVED_ENTITY = "unresolved XML entity reference: {reference}"
_UNBOUND_PREFIX = "inline code name {name!r} uses the prefix {prefix!r}, which is not declared"
_ITEM_TYPE = "(str, movra.data.structure.Data) pair"

_EVENTS = ("start", "end", "comment", "pi")
_NAMESPACE_BLOCK = "movra:xml-namespaces\n"
_Entity = etree.Entity


# ---------------------------------------------------------------------------
# Unit provider


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


class _UnitProvider:
    """The document's units by id, each passed through the export projection.

    An in-memory document is looked up by key in any order; a streamed one is read
    forward once, and a unit read past is gone unless it is the one cached.
    """

    __slots__ = ("_document", "_resolve_placeholders", "_items", "_last_unit_id", "_last_unit")

    def __init__(self, document: Structure, *, resolve_placeholders: bool) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        self._document = document
        self._resolve_placeholders = resolve_placeholders
        self._items: Iterator[Any] | None = (
            iter(document.items) if type(document) is StreamingStructure else None
        )
        self._last_unit_id = ""
        self._last_unit: Data | None = None

    def __enter__(self) -> _UnitProvider:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        items, self._items = self._items, None
        if items is not None:
            _close_iterator(items)

    def get(self, unit_id: str, locale: str | None = None) -> Data | None:
        """The prepared unit stored under ``unit_id``, or None; ``locale`` is not used."""
        _args.check_str(unit_id)
        _args.check_optional_str(locale)
        if self._last_unit is not None and unit_id == self._last_unit_id:
            return self._last_unit
        document = self._document
        if type(document) is BaseStructure:
            unit = document.data.get(unit_id)
            if unit is None:
                return None
            prepared = prepare_export_data(unit, resolve_placeholders=self._resolve_placeholders)
            self._last_unit_id = unit_id
            self._last_unit = prepared
            return prepared
        items = self._items
        if items is None:
            return None
        try:
            for item in items:
                if type(item) is not tuple or len(item) != 2:
                    raise _args.kind_error(_ITEM_TYPE, item)
                key, unit = item
                if not isinstance(key, str) or type(unit) is not Data:
                    raise _args.kind_error(_ITEM_TYPE, item)
                self._last_unit_id = key
                self._last_unit = prepare_export_data(
                    unit, resolve_placeholders=self._resolve_placeholders
                )
                if key == unit_id:
                    return self._last_unit
        except BaseException:
            self.close()
            raise
        self.close()
        return None


def _replacement_for_unit(unit: Data | None, locale: str | None) -> str | None:
    return None if unit is None else target_text(unit, locale)


# ---------------------------------------------------------------------------
# XML output of passed-through nodes


class _XmlOutputFrame:
    """An element outside records whose start tag is written and whose end tag is not."""

    __slots__ = ("context", "element", "text_written")

    def __init__(self, element: Any, context: Any) -> None:
        self.context = context
        self.element = element
        self.text_written = False


def _write_frame_text(writer: Any, frame: _XmlOutputFrame) -> None:
    if frame.text_written:
        return
    text = frame.element.text
    if text is not None:
        writer.write(text)
    frame.text_written = True


def _write_tail(writer: Any, tail: str | None) -> None:
    if tail is not None:
        writer.write(tail)


def _write_completed_element(writer: Any, element: Any) -> None:
    _write_element_without_tail(writer, element)
    _write_tail(writer, element.tail)


def _write_element_without_tail(writer: Any, element: Any) -> None:
    """Write a node and its subtree through the writer's element scopes."""
    if not isinstance(element.tag, str):
        if element.tag is etree.Entity:
            _refuse_entity(element)
        writer.write(element, with_tail=False)
        return
    context = writer.element(element.tag, _output_attributes(element), _local_nsmap(element))
    context.__enter__()
    if element.text is not None:
        writer.write(element.text)
    for child in element:
        _write_element_without_tail(writer, child)
        _write_tail(writer, child.tail)
    context.__exit__(None, None, None)


def _output_attributes(element: Any) -> dict[str, str]:
    attributes: dict[str, str] = {}
    for name, value in element.attrib.items():
        if isinstance(name, bytes):
            name = name.decode("utf-8")
        if isinstance(value, bytes):
            value = value.decode("utf-8")
        if name.startswith(_XML_HEAD):
            name = "xml:" + name[len(_XML_HEAD) :]
        attributes[name] = value
    return attributes


def _local_nsmap(element: Any) -> dict[str | None, str] | None:
    parent = element.getparent()
    inherited = parent.nsmap if parent is not None else {}
    kept = {
        prefix: uri
        for prefix, uri in element.nsmap.items()
        if uri != XML_NS and (prefix not in inherited or inherited[prefix] != uri)
    }
    return kept or None


def _clear_emitted_element(element: Any) -> None:
    """Free a written node and every node before it in its parent."""
    element.clear()
    parent = element.getparent()
    if parent is None:
        return
    while element.getprevious() is not None:
        del parent[0]


def _refuse_entity(node: Any) -> None:
    if node is not None and node.tag is etree.Entity:
        raise ValueError(_UNRESOLVED_ENTITY.format(reference=node.text))


# A start tag as lxml serialises it: the name, then the namespace declarations.
_START_NAME = re.compile(rb"<[^\s/>]+")
_DECLARATION = re.compile(rb' xmlns(?::([^\s="]+))?="([^"]*)"')
_URI_ENTITIES = {"&quot;": '"', "&#10;": "\n", "&#13;": "\r", "&#9;": "\t"}


class _RecordSerializer:
    """A record's bytes as lxml writes them, without the declarations its parent makes.

    Serialising a subelement repeats every namespace declaration in scope on its start
    tag; the ones the parent binds identically are dropped, as `_local_nsmap` drops them.
    """

    __slots__ = ("_parent", "_inherited", "_spelled", "_head")

    def __init__(self) -> None:
        self._parent: Any = None
        self._inherited: dict[str | None, str] = {}
        # Declarations as serialised, and whether the parent makes each of them.
        self._spelled: dict[bytes, bool] = {}
        # A start-tag head seen before (name and the parent's declarations), and its
        # replacement: most records of one parent begin alike.
        self._head: tuple[bytes, bytes] | None = None

    def __call__(self, record: Any) -> bytes:
        data: bytes = etree.tostring(record, encoding="UTF-8", with_tail=False)
        parent = record.getparent()
        if parent is None:
            return data
        if parent is not self._parent:
            self._parent = parent
            inherited = parent.nsmap
            if inherited != self._inherited:
                self._inherited = inherited
                self._spelled = {}
                self._head = None
        inherited = self._inherited
        if not inherited:
            return data
        head = self._head
        if head is not None and data.startswith(head[0]):
            return head[1] + data[len(head[0]) :]
        name = _START_NAME.match(data)
        if name is None:
            return data
        position = name.end()
        kept = [data[:position]]
        dropped = False
        known = self._spelled
        while True:
            declaration = _DECLARATION.match(data, position)
            if declaration is None:
                break
            spelled = declaration.group(0)
            inherited_here = known.get(spelled)
            if inherited_here is None:
                raw_prefix, raw_uri = declaration.groups()
                prefix = raw_prefix.decode("utf-8") if raw_prefix is not None else None
                uri = unescape(raw_uri.decode("utf-8"), _URI_ENTITIES)
                inherited_here = known[spelled] = prefix in inherited and inherited[prefix] == uri
            if inherited_here:
                dropped = True
            else:
                kept.append(spelled)
            position = declaration.end()
        if not dropped:
            return data
        if len(kept) == 1:
            self._head = (data[:position], kept[0])
        kept.append(data[position:])
        return b"".join(kept)


# ---------------------------------------------------------------------------
# Streaming record rewriter


def _validate_xml_record_size(elements: int, characters: int) -> None:
    limit = _MAX_XML_RECORD_ELEMENTS
    if elements > limit:
        raise ValueError(_TOO_MANY_NODES.format(limit=limit))
    if characters > _MAX_XML_RECORD_CHARACTERS:
        raise ValueError(_TOO_MUCH_TEXT)


def _stream_xml_rewrite(
    source: _Path,
    output: _Path,
    *,
    record_name: str,
    rewrite_record: Callable[[Any], object],
    on_start: Callable[[Any], object] | None = None,
    on_end: Callable[[Any], object] | None = None,
    cancellation: _Cancellation | None = None,
) -> None:
    """Rewrite the XML file ``source`` into ``output`` atomically, record by record."""
    if not isinstance(record_name, str):
        raise _args.kind_error("str", record_name)
    target = output if isinstance(output, os.PathLike) else Path(output)
    with atomic_output_path(target, "wb", cancellation=cancellation) as output_stream:
        with open(source, "rb") as input_stream:
            _stream_xml_rewrite_stream(
                input_stream,
                output_stream,
                record_name=record_name,
                rewrite_record=rewrite_record,
                on_start=on_start,
                on_end=on_end,
                cancellation=cancellation,
            )


def _stream_xml_rewrite_stream(
    input_stream: IO[bytes],
    output_stream: IO[bytes],
    *,
    record_name: str,
    rewrite_record: Callable[[Any], object],
    on_start: Callable[[Any], object] | None = None,
    on_end: Callable[[Any], object] | None,
    cancellation: _Cancellation | None,
) -> None:
    """Copy the XML document of ``input_stream`` to ``output_stream`` in one pass.

    Every element whose local name is ``record_name`` is collected whole, given to
    ``rewrite_record`` and written as that leaves it; all else is copied as it comes.
    A node is written at its event and its tail at the next one, when the parser has
    certainly read the whole tail; the node is then freed.
    """
    if not isinstance(record_name, str):
        raise _args.kind_error("str", record_name)
    rewriter = _Rewriter(output_stream, record_name, rewrite_record, on_start, on_end)
    manager = etree.xmlfile(output_stream, encoding="UTF-8", buffered=False)
    writer = manager.__enter__()
    try:
        writer.write_declaration()
        rewriter.run(writer, iterparse_safe(input_stream, events=_EVENTS), cancellation)
    except BaseException:
        manager.__exit__(*sys.exc_info())
        raise
    try:
        manager.__exit__(None, None, None)
    except etree.LxmlSyntaxError:
        if rewriter.root_seen:
            raise
        # Nothing went through the writer: the root itself was a record.
        raise ValueError(_NO_ROOT) from None
    for chunk in rewriter.epilog:
        raise_if_cancelled(cancellation)
        output_stream.write(chunk)
    if not rewriter.root_seen:
        raise ValueError(_NO_ROOT)


class _Rewriter:
    """The run state of one rewrite."""

    __slots__ = (
        "_output",
        "_record_name",
        "_rewrite_record",
        "_on_start",
        "_on_end",
        "_serialize",
        "epilog",
        "root_seen",
    )

    def __init__(
        self,
        output: IO[bytes],
        record_name: str,
        rewrite_record: Callable[[Any], object],
        on_start: Callable[[Any], object] | None,
        on_end: Callable[[Any], object] | None,
    ) -> None:
        self._output = output
        self._record_name = record_name
        self._rewrite_record = rewrite_record
        self._on_start = on_start
        self._on_end = on_end
        self._serialize = _RecordSerializer()
        self.epilog: list[bytes] = []
        self.root_seen = False

    def run(self, writer: Any, events: Iterator[tuple[str, Any]], cancellation: Any) -> None:
        record_name = self._record_name
        rewrite_record = self._rewrite_record
        on_start = self._on_start
        on_end = self._on_end
        serialize = self._serialize
        write_raw = self._output.write
        write = writer.write
        stack: list[_XmlOutputFrame] = []
        depth = nodes = characters = epilog_bytes = 0
        # The node written last, whose tail is written (and which is freed) at the next
        # event; `ended` is the frame element whose `on_end` is due with it.
        pending: Any = None
        ended: Any = None
        # Inside a record: the node whose tail is still to be counted.
        uncounted: Any = None
        for event, node in events:
            if cancellation is not None:
                raise_if_cancelled(cancellation)
            if pending is not None:
                tail = pending.tail
                if tail is not None:
                    write(tail)
                if ended is not None:
                    ended = None
                    if on_end is not None:
                        on_end(pending)
                _clear_emitted_element(pending)
                pending = None
            if depth:
                # Counted at every event, so an oversized record fails before it is whole.
                if uncounted is not None:
                    tail = uncounted.tail
                    if tail:
                        characters += len(tail)
                    uncounted = None
                if event == "start":
                    depth += 1
                    nodes += 1
                    for name, value in node.items():
                        characters += len(name) + len(value)
                elif event == "end":
                    text = node.text
                    if text:
                        characters += len(text)
                    depth -= 1
                    if depth:
                        uncounted = node
                else:
                    nodes += 1
                    text = node.text
                    if text:
                        characters += len(text)
                    uncounted = node
                if nodes > _MAX_XML_RECORD_ELEMENTS or characters > _MAX_XML_RECORD_CHARACTERS:
                    _validate_xml_record_size(nodes, characters)
                if not depth:
                    for entity in node.iter(_Entity):
                        _refuse_entity(entity)
                    rewrite_record(node)
                    write_raw(serialize(node))
                    pending = node
                continue
            if event == "start":
                previous = node.getprevious()
                if previous is not None and previous.tag is _Entity:
                    _refuse_entity(previous)
                if local_name(node.tag) == record_name:
                    if stack:
                        _write_frame_text(writer, stack[-1])
                    depth = nodes = 1
                    characters = 0
                    for name, value in node.items():
                        characters += len(name) + len(value)
                    _validate_xml_record_size(nodes, characters)
                    continue
                if stack:
                    _write_frame_text(writer, stack[-1])
                else:
                    if self.root_seen:
                        raise ValueError(_MULTIPLE_ROOTS)
                    doctype = node.getroottree().docinfo.doctype
                    if doctype:
                        writer.write_doctype(doctype)
                    self.root_seen = True
                if on_start is not None:
                    on_start(node)
                context = writer.element(node.tag, _output_attributes(node), _local_nsmap(node))
                context.__enter__()
                stack.append(_XmlOutputFrame(node, context))
            elif event == "end":
                if not stack or stack[-1].element is not node:
                    raise ValueError(_NOT_NESTED)
                if len(node):
                    _refuse_entity(node[-1])
                frame = stack.pop()
                _write_frame_text(writer, frame)
                frame.context.__exit__(None, None, None)
                pending = ended = node
            elif stack:
                previous = node.getprevious()
                if previous is not None and previous.tag is _Entity:
                    _refuse_entity(previous)
                _write_frame_text(writer, stack[-1])
                write(node, with_tail=False)
                pending = node
            elif self.root_seen:
                data = etree.tostring(node, encoding="UTF-8", with_tail=True)
                epilog_bytes += len(data)
                if epilog_bytes > _MAX_XML_EPILOG_BYTES:
                    raise ValueError(_EPILOG_TOO_LARGE)
                self.epilog.append(data)
                _clear_emitted_element(node)
            else:
                write(node)
                _clear_emitted_element(node)
        if pending is not None:
            _write_tail(writer, pending.tail)
            if ended is not None and on_end is not None:
                on_end(pending)
            _clear_emitted_element(pending)
        if depth or stack:
            raise ValueError(_NOT_CLOSED)


# ---------------------------------------------------------------------------
# Target payload rendering


def _selected_target_tags(unit: Data | None, locale: str | None) -> TargetTags | None:
    if unit is None or locale is None:
        return None
    target = unit.targets.get(locale)
    return None if target is None else target.tags


def _target_parts(unit: Data | None, locale: str | None) -> Sequence[Any]:
    selected = _selected_target_tags(unit, locale)
    if selected is not None:
        return selected.parts
    if unit is not None and unit.tags is not None:
        return unit.tags.target_parts
    return ()


def _target_tag_map(unit: Data | None, locale: str | None) -> Mapping[str, TieData]:
    selected = _selected_target_tags(unit, locale)
    if selected is not None:
        return selected.tag_map
    if unit is not None and unit.tags is not None:
        return unit.tags.target_tag_map
    return {}


def _replace_xml_payload(
    element: Any, value: str, parts: Sequence[Any] | None, tag_map: Mapping[str, TieData]
) -> None:
    """Replace the element's content by ``parts`` (or by ``value`` when there are none).

    An opening and a closing code of one element that wraps text (both ties of one pair
    with the same element name, as the readers record an XLIFF ``g``) become that one
    element around the parts between them; every other code is an element of its own.
    """
    parts = parts or ()
    if not parts and not len(element):
        element.text = value
        return
    tail = element.tail
    for child in list(element):
        element.remove(child)
    element.text = None
    for part in parts:
        if type(part) is not TextPart and type(part) is not CodePart:
            raise _args.kind_error("movra.data.tag_types.TextPart or CodePart", part)
    if not parts:
        element.text = value
        element.tail = tail
        return
    wrapping = _wrapping_pairs(parts, tag_map)
    parent = element
    last_child: Any = None
    # (parent, last child) to return to at each closing code of a wrapping pair.
    outer: list[tuple[Any, Any]] = []
    for index, part in enumerate(parts):
        if type(part) is TextPart:
            last_child = _append_text(parent, last_child, part.value)
            continue
        tie = tag_map.get(part.ref)
        if tie is None:
            continue
        role = wrapping.get(index)
        if role == "close":
            parent, last_child = outer.pop()
            continue
        placeholder = _inline_placeholder(tie)
        parent.append(placeholder)
        if role == "open":
            placeholder.text = None
            outer.append((parent, placeholder))
            parent, last_child = placeholder, None
        else:
            last_child = placeholder
    element.tail = tail


def _wrapping_pairs(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> dict[int, str]:
    """Indexes of the codes that open and close one wrapping element, properly nested."""
    roles: dict[int, str] = {}
    open_codes: list[tuple[int, TieData]] = []
    for index, part in enumerate(parts):
        if type(part) is not CodePart:
            continue
        tie = tag_map.get(part.ref)
        if type(tie) is not TieData or not tie.pair_id or not tie.original_name:
            continue
        kind = str(tie.type)
        if kind.endswith(".open"):
            open_codes.append((index, tie))
        elif kind.endswith(".close") and open_codes:
            start, opening = open_codes[-1]
            if opening.pair_id == tie.pair_id and opening.original_name == tie.original_name:
                open_codes.pop()
                roles[start] = "open"
                roles[index] = "close"
    return roles


def _append_text(parent: Any, last_child: Any, value: str) -> Any:
    if last_child is None:
        parent.text = (parent.text or "") + value
    else:
        last_child.tail = (last_child.tail or "") + value
    return last_child


def _namespace_record(attribute_data: str) -> dict[str, str]:
    if not attribute_data.startswith(_NAMESPACE_BLOCK):
        return {}
    bindings: dict[str, str] = {}
    for line in attribute_data[len(_NAMESPACE_BLOCK) :].splitlines():
        prefix, _, uri = line.partition("=")
        if prefix and uri:
            bindings[prefix] = uri
    return bindings


def _expanded_name(name: str, bindings: dict[str, str], used: dict[str, str]) -> str:
    """``name`` in the {uri}local form; a prefixed name through the tie's namespace record.

    The prefixes resolved are collected in ``used``, so the element keeps them.
    """
    if name[:1] == "{":
        return name
    prefix, colon, local = name.partition(":")
    if not colon:
        return name
    if prefix == "xml":
        return _XML_HEAD + local
    uri = bindings.get(prefix)
    if uri is None:
        raise ValueError(_UNBOUND_PREFIX.format(name=name, prefix=prefix))
    used[prefix] = uri
    return "{" + uri + "}" + local


def _inline_placeholder(tie: TieData) -> Any:
    """A new element standing for the inline code ``tie``."""
    if type(tie) is not TieData:
        raise _args.kind_error("movra.data.tag_types.TieData", tie)
    name = tie.original_name
    if not name:
        placeholder = etree.Element("ph")
        placeholder.set("id", tie.id)
        return placeholder
    attributes = tie.attributes
    if ":" not in name and not any(":" in key for key in attributes):
        placeholder = etree.Element(name)
        for key, value in attributes.items():
            placeholder.set(key, value)
    else:
        bindings = _namespace_record(tie.attribute_data)
        used: dict[str, str] = {}
        tag = _expanded_name(name, bindings, used)
        expanded = [
            (_expanded_name(key, bindings, used), value) for key, value in attributes.items()
        ]
        placeholder = etree.Element(tag, nsmap=used or None)  # type: ignore[arg-type]
        for key, value in expanded:
            placeholder.set(key, value)
    placeholder.text = tie.original_text
    return placeholder


# ---------------------------------------------------------------------------
# XLIFF 1.2


def _regen_xliff(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)
    file_stack: list[tuple[int, str | None]] = []
    file_index = 0
    with (
        _UnitProvider(document, resolve_placeholders=resolve_placeholders) as provider,
        _PoIdIndex() as ids,
    ):

        def start_element(element: Any) -> None:
            nonlocal file_index
            if local_name(element.tag) == "file":
                file_stack.append((file_index, element.get("target-language")))
                file_index += 1

        def end_element(element: Any) -> None:
            if local_name(element.tag) == "file":
                file_stack.pop()

        def rewrite_unit(trans_unit: Any) -> None:
            raw_id = trans_unit.get("id")
            if not file_stack:
                # Counted as the reader counts it; left as it is.
                ids.unique(raw_id or "0")
                return
            ordinal, file_language = file_stack[-1]
            unit_id = ids.unique(raw_id or str(ordinal))
            locale: str | None
            if target_locale:
                locale = target_locale
            elif file_language:
                locale = file_language
            else:
                locale = document.target_locale
            unit = provider.get(unit_id, locale)
            if unit is None:
                return
            replacement = _replacement_for_unit(unit, locale)
            if replacement is None:
                return
            _replace_xliff_target(trans_unit, unit, replacement, locale)

        _stream_xml_rewrite(
            original_filepath,
            output_path,
            record_name="trans-unit",
            rewrite_record=rewrite_unit,
            on_start=start_element,
            on_end=end_element,
            cancellation=cancellation,
        )


def _replace_xliff_target(
    trans_unit: Any, unit: Data, replacement: str, locale: str | None
) -> None:
    source = target = None
    for child in trans_unit:
        name = _local(child.tag)
        if name == "source":
            if source is None:
                source = child
        elif name == "target":
            target = child
            break
    if target is None:
        target = etree.Element("{" + XLIFF_NS + "}target")
        if source is None:
            trans_unit.insert(0, target)
        else:
            following = source.getnext()
            if following is None:
                trans_unit.append(target)
            else:
                following.addprevious(target)
    _replace_xml_payload(
        target, replacement, _target_parts(unit, locale), _target_tag_map(unit, locale)
    )


# ---------------------------------------------------------------------------
# TMX


def _local(tag: object) -> str:
    """The local name of a tag; "" for comments and processing instructions."""
    if not isinstance(tag, str):
        return ""
    return tag[tag.rfind("}") + 1 :]


def _same_locale(left: str | None, right: str | None) -> bool:
    if left is None or right is None:
        return False
    return (normalize_language_header(left) or left) == (normalize_language_header(right) or right)


def _replace_plain_xml_payload(element: Any, value: str) -> None:
    if len(element):
        _replace_xml_payload(element, value, (), {})
    else:
        element.text = value


def _regen_tmx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)
    source_locale = document.source_locale
    generated_index = 0
    # Verdicts of `_same_locale` per variant language: (is the source, is another target).
    verdicts: dict[str, tuple[bool, bool]] = {}

    def verdict(language: str) -> tuple[bool, bool]:
        known = verdicts.get(language)
        if known is None:
            other = target_locale is not None and not _same_locale(language, target_locale)
            known = verdicts[language] = (_same_locale(language, source_locale), other)
        return known

    with (
        _UnitProvider(document, resolve_placeholders=resolve_placeholders) as provider,
        _PoIdIndex() as ids,
    ):

        def rewrite_unit(tu: Any) -> None:
            nonlocal generated_index
            tuid = tu.get("tuid")
            if tuid:
                base = tuid
            else:
                base = f"auto_{generated_index}"
                generated_index += 1
            unit_id = ids.unique(base)
            for tuv in tu:
                if _local(tuv.tag) != "tuv":
                    continue
                language = tuv.get(_XML_LANG) or tuv.get("lang") or ""
                is_source, other_target = verdicts.get(language) or verdict(language)
                if is_source or other_target:
                    continue
                if target_locale:
                    locale: str | None = target_locale
                elif language:
                    locale = language
                else:
                    locale = document.target_locale
                replacement = _replacement_for_unit(provider.get(unit_id, locale), locale)
                if replacement is None:
                    continue
                for segment in tuv:
                    if _local(segment.tag) == "seg":
                        _replace_plain_xml_payload(segment, replacement)
                        break

        _stream_xml_rewrite(
            original_filepath,
            output_path,
            record_name="tu",
            rewrite_record=rewrite_unit,
            cancellation=cancellation,
        )


# ---------------------------------------------------------------------------
# Entry points


def _check_localized(document: object, target_locale: object, resolve_placeholders: object) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)


def _check_plain(document: object, resolve_placeholders: object) -> None:
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)


def _check_json(
    document: object, target_locale: object, indent: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_int(indent)
    _args.check_bool(resolve_placeholders)


def _check_pptx(
    document: object, target_locale: object, options: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)


def _module(name: str) -> Any:
    return importlib.import_module(name)


def _facade() -> Any:
    # The package binds this module while it loads, so its writers are taken at the call.
    return importlib.import_module("movra.exporters")


async def _run_body(
    body: Callable[..., None],
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    target_locale: str | None,
    resolve_placeholders: bool,
) -> None:
    def work(cancellation: Any) -> None:
        body(
            document,
            original_filepath,
            output_path,
            target_locale=target_locale,
            resolve_placeholders=resolve_placeholders,
            cancellation=cancellation,
        )

    await run_cancellable_export(work)


def regen_xliff(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the XLIFF 1.2 file ``original_filepath`` again at ``output_path``, translated.

    Each ``trans-unit`` the document holds gets its translation in its ``target``
    (created after ``source`` when missing); everything else passes through. XLIFF 2.0
    and 2.1 files hold no ``trans-unit`` and pass through unchanged.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regen_xliff(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regen_xliff_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_xliff`, in a worker thread; checks the arguments at the call."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _run_body(
        _regen_xliff, document, original_filepath, output_path, target_locale, resolve_placeholders
    )


def regen_tmx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the TMX file ``original_filepath`` again at ``output_path``, translated.

    The ``seg`` of every existing target variant of a ``tu`` the document holds gets the
    translation as plain text; no variant is created.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regen_tmx(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regen_tmx_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_tmx`, in a worker thread; checks the arguments at the call."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _run_body(
        _regen_tmx, document, original_filepath, output_path, target_locale, resolve_placeholders
    )


_JSON_I18N_REGEN = "movra.exporters.json_i18n_regen"


def regen_json_i18n(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> None:
    """Write the JSON i18n file ``original_filepath`` again at ``output_path``, translated."""
    _check_json(document, target_locale, indent, resolve_placeholders)
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _module(_JSON_I18N_REGEN).regenerate_json_i18n(
        prepared, original_filepath, output_path, target_locale=target_locale, indent=indent
    )


async def _json_i18n_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    target_locale: str | None,
    indent: int,
    resolve_placeholders: bool,
) -> None:
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    await _module(_JSON_I18N_REGEN).regenerate_json_i18n_async(
        prepared, original_filepath, output_path, target_locale=target_locale, indent=indent
    )


@inspect.markcoroutinefunction
def regen_json_i18n_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_json_i18n`, in the regenerator's worker thread."""
    _check_json(document, target_locale, indent, resolve_placeholders)
    return _json_i18n_async(
        document, original_filepath, output_path, target_locale, indent, resolve_placeholders
    )


def regen_html(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the HTML document ``original_filepath`` again at ``output_path``, translated."""
    _check_plain(document, resolve_placeholders)
    _module("movra.exporters.html").export_html(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


async def _html_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    resolve_placeholders: bool,
) -> None:
    await _module("movra.exporters.html").export_html_async(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


@inspect.markcoroutinefunction
def regen_html_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_html`, in the writer's worker thread."""
    _check_plain(document, resolve_placeholders)
    return _html_async(document, original_filepath, output_path, resolve_placeholders)


def regen_idml(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the IDML package ``original_filepath`` again at ``output_path``, translated."""
    _check_plain(document, resolve_placeholders)
    _module("movra.exporters.idml").export_idml(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


async def _idml_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    resolve_placeholders: bool,
) -> None:
    await _module("movra.exporters.idml").export_idml_async(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


@inspect.markcoroutinefunction
def regen_idml_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_idml`, in the writer's worker thread."""
    _check_plain(document, resolve_placeholders)
    return _idml_async(document, original_filepath, output_path, resolve_placeholders)


def regen_docx(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Any:
    """Write the DOCX package ``original_filepath`` again; returns the export's result."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _facade().export_docx(
        document,
        output_path,
        source_docx=original_filepath,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


async def _docx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    target_locale: str | None,
    resolve_placeholders: bool,
) -> Any:
    return await _facade().export_docx_async(
        document,
        output_path,
        source_docx=original_filepath,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def regen_docx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, Any]:
    """As `regen_docx`, in the writer's worker thread; resolves to the export's result."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _docx_async(
        document, original_filepath, output_path, target_locale, resolve_placeholders
    )


def regen_pptx(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    options: Any = None,
    resolve_placeholders: bool = True,
) -> Any:
    """Write the PPTX package ``original_filepath`` again; returns the export's result."""
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _facade().export_pptx(
        document,
        output_path,
        source_pptx=original_filepath,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


async def _pptx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    target_locale: str | None,
    options: Any,
    resolve_placeholders: bool,
) -> Any:
    return await _facade().export_pptx_async(
        document,
        output_path,
        source_pptx=original_filepath,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def regen_pptx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    options: Any = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, Any]:
    """As `regen_pptx`, in the writer's worker thread; resolves to the export's result."""
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _pptx_async(
        document, original_filepath, output_path, target_locale, options, resolve_placeholders
    )
