"""The streaming XML record rewriter of regeneration, and target payload rendering.

`_stream_xml_rewrite` reads an XML source once as pull events and writes it again in the
same pass: elements outside records are copied as they are parsed and then freed; each
record (an element of a given local name) is collected whole, handed to the caller's
callback, written by lxml in one piece and freed. Memory holds the chain of open
elements, one record (bounded in nodes and characters) and the epilog (bounded in
bytes). `_replace_xml_payload` fills an element with a translation: plain text, or the
unit's inline-tag structure rebuilt as elements.
"""

from __future__ import annotations

import os
import re
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import IO, TYPE_CHECKING, Any

import movra._arguments as _args
from movra.compat import deferred_imports
from movra.data.interchange_meta import TMX_CONTENT_KEY
from movra.data.structure import CodePart, Data, TargetTags, TextPart
from movra.data.tag_types import TieData
from movra.data.targets import target_text
from movra.io.atomic import atomic_output_path, raise_if_cancelled
from movra.parsers.tmx.xml_utils import (
    _parse_fragment,
    iterparse_safe,
    local_name,
    syntax_error,
    xml_writer,
)

if TYPE_CHECKING:
    from lxml import etree
else:
    from movra.parsers.tmx.xml_utils import etree

_Path = str | os.PathLike[str]
_Cancellation = Any

XML_NS = "http://www.w3.org/XML/1998/namespace"
XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"

_XML_HEAD = "{" + XML_NS + "}"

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

_EVENTS = ("start", "end", "comment", "pi")
_NAMESPACE_BLOCK = "movra:xml-namespaces\n"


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


def _write_cdata_content(writer: Any, frame: _XmlOutputFrame, write_raw: Any) -> bool:
    """Write the text of an element without children as the source wrote it, CDATA
    sections included; False (nothing written) when it holds none."""
    if frame.text_written or not frame.element.text:
        return False
    written = etree.tostring(frame.element, encoding="UTF-8", with_tail=False)
    if b"<![CDATA[" not in written:
        return False
    # The start tag's attribute values hold no ">", which the serializer escapes.
    content = written[written.index(b">") + 1 : written.rindex(b"</")]
    writer.flush()
    write_raw(content)
    frame.text_written = True
    return True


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
    context = writer.element(
        _output_tag(element), _output_attributes(element), _local_nsmap(element)
    )
    context.__enter__()
    if element.text is not None:
        writer.write(element.text)
    for child in element:
        _write_element_without_tail(writer, child)
        _write_tail(writer, child.tail)
    context.__exit__(None, None, None)


def _output_tag(element: Any) -> str:
    """The element's name for the writer, which keeps the prefix the file gave it.

    An element in the default namespace goes by its local name: the writer would name
    it with another prefix bound to the same namespace.
    """
    tag: str = element.tag
    if element.prefix is None and tag[:1] == "{":
        return tag[tag.index("}") + 1 :]
    return tag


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
                # xml.sax.saxutils pulls in urllib: loaded on the first declaration only
                from xml.sax.saxutils import unescape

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
    record_name: str | frozenset[str],
    rewrite_record: Callable[[Any], object],
    on_start: Callable[[Any], object] | None = None,
    on_end: Callable[[Any], object] | None = None,
    cancellation: _Cancellation | None = None,
) -> None:
    """Rewrite the XML file ``source`` into ``output`` atomically, record by record; what
    the parser refuses in ``source`` is the library's error naming it, in the parser's
    words."""
    _check_record_name(record_name)
    target = output if isinstance(output, os.PathLike) else Path(output)
    with atomic_output_path(target, "wb", cancellation=cancellation) as output_stream:
        with open(source, "rb") as input_stream:
            try:
                _stream_xml_rewrite_stream(
                    input_stream,
                    output_stream,
                    record_name=record_name,
                    rewrite_record=rewrite_record,
                    on_start=on_start,
                    on_end=on_end,
                    cancellation=cancellation,
                )
            except etree.XMLSyntaxError as error:
                raise syntax_error(error, source) from error


def _stream_xml_rewrite_stream(
    input_stream: IO[bytes],
    output_stream: IO[bytes],
    *,
    record_name: str | frozenset[str],
    rewrite_record: Callable[[Any], object],
    on_start: Callable[[Any], object] | None = None,
    on_end: Callable[[Any], object] | None,
    cancellation: _Cancellation | None,
    declaration: bytes | None = None,
) -> None:
    """Copy the XML document of ``input_stream`` to ``output_stream`` in one pass.

    ``declaration``: the bytes written first in place of the XML declaration the writer
    makes (the source's own, when it is UTF-8 as the copy is).

    Every element whose local name is ``record_name`` (or one of them) is collected
    whole, given to ``rewrite_record`` and written as that leaves it; all else is copied
    as it comes. A node is written at its event and its tail at the next one, when the
    parser has certainly read the whole tail; the node is then freed.
    """
    _check_record_name(record_name)
    names = frozenset((record_name,)) if isinstance(record_name, str) else record_name
    rewriter = _Rewriter(output_stream, names, rewrite_record, on_start, on_end)
    manager = xml_writer(output_stream, buffered=False)
    writer = manager.__enter__()
    try:
        if declaration is None:
            writer.write_declaration()
        else:
            output_stream.write(declaration)
        rewriter.run(
            writer, iterparse_safe(input_stream, events=_EVENTS, strip_cdata=False), cancellation
        )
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


def _check_record_name(record_name: object) -> None:
    if isinstance(record_name, str):
        return
    if not isinstance(record_name, frozenset) or not all(
        isinstance(name, str) for name in record_name
    ):
        raise _args.kind_error("str", record_name)


class _Rewriter:
    """The run state of one rewrite."""

    __slots__ = (
        "_output",
        "_record_names",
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
        record_names: frozenset[str],
        rewrite_record: Callable[[Any], object],
        on_start: Callable[[Any], object] | None,
        on_end: Callable[[Any], object] | None,
    ) -> None:
        self._output = output
        self._record_names = record_names
        self._rewrite_record = rewrite_record
        self._on_start = on_start
        self._on_end = on_end
        self._serialize = _RecordSerializer()
        self.epilog: list[bytes] = []
        self.root_seen = False

    def run(self, writer: Any, events: Iterator[tuple[str, Any]], cancellation: Any) -> None:
        record_names = self._record_names
        rewrite_record = self._rewrite_record
        on_start = self._on_start
        on_end = self._on_end
        serialize = self._serialize
        write_raw = self._output.write
        write = writer.write
        entity_type = etree.Entity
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
                    for entity in node.iter(entity_type):
                        _refuse_entity(entity)
                    rewrite_record(node)
                    write_raw(serialize(node))
                    pending = node
                continue
            if event == "start":
                previous = node.getprevious()
                if previous is not None and previous.tag is entity_type:
                    _refuse_entity(previous)
                if local_name(node.tag) in record_names:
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
                context = writer.element(
                    _output_tag(node), _output_attributes(node), _local_nsmap(node)
                )
                context.__enter__()
                stack.append(_XmlOutputFrame(node, context))
            elif event == "end":
                if not stack or stack[-1].element is not node:
                    raise ValueError(_NOT_NESTED)
                if len(node):
                    _refuse_entity(node[-1])
                frame = stack.pop()
                if not (len(node) == 0 and _write_cdata_content(writer, frame, write_raw)):
                    _write_frame_text(writer, frame)
                frame.context.__exit__(None, None, None)
                pending = ended = node
            elif stack:
                previous = node.getprevious()
                if previous is not None and previous.tag is entity_type:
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
    if target is None or target.tags is None or not _parts_fit(target.tags.parts, target.text):
        return None
    return target.tags


def _parts_fit(parts: Sequence[Any], text: str | None) -> bool:
    """Whether ``parts`` may stand for ``text``: parts of text alone that say something
    else belong to a translation set before it."""
    for part in parts:
        if type(part) is not TextPart:
            return True
    return "".join(part.value for part in parts) == text


def _unit_structure_applies(unit: Data | None, locale: str | None) -> bool:
    """Whether the unit's own target structure belongs to the text written for ``locale``.

    That structure is the older single target's: a plain translation for the locale that
    says something else is written as its own text, not replaced by the older target.
    """
    if unit is None or unit.tags is None:
        return False
    text = target_text(unit, locale)
    return text == unit.target and _parts_fit(unit.tags.target_parts, text)


def _target_parts(unit: Data | None, locale: str | None) -> Sequence[Any]:
    selected = _selected_target_tags(unit, locale)
    if selected is not None:
        return selected.parts
    if unit is not None and unit.tags is not None and _unit_structure_applies(unit, locale):
        return unit.tags.target_parts
    return ()


def _target_tag_map(unit: Data | None, locale: str | None) -> Mapping[str, TieData]:
    selected = _selected_target_tags(unit, locale)
    if selected is not None:
        return selected.tag_map
    if unit is not None and unit.tags is not None and _unit_structure_applies(unit, locale):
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
    """Indexes of the codes that open and close one wrapping element, properly nested.

    A closing code ends the innermost open code of its pair and element name; the open
    codes above that one close nothing (a ``bx`` inside a ``g``) and stay elements of
    their own, in place.
    """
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
        elif kind.endswith(".close"):
            for depth in range(len(open_codes) - 1, -1, -1):
                start, opening = open_codes[depth]
                if opening.pair_id == tie.pair_id and opening.original_name == tie.original_name:
                    del open_codes[depth:]
                    roles[start] = "open"
                    roles[index] = "close"
                    break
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
    markup = attributes.get(TMX_CONTENT_KEY)
    if markup is not None:
        attributes = {key: value for key, value in attributes.items() if key != TMX_CONTENT_KEY}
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
    if markup is not None and "id" in attributes:
        # An XLIFF code's whole content: its sub elements in XLIFF's own form.
        from movra.exporters._xliff_inline import add_sub_content

        add_sub_content(placeholder, markup)
    elif markup is not None:
        # A TMX code's whole content, its sub elements too.
        holder = _parse_fragment(f"<c>{markup}</c>".encode())
        placeholder.text = holder.text
        placeholder.extend(holder)
    else:
        placeholder.text = tie.original_text
    return placeholder


__getattr__ = deferred_imports(__name__, {"_Entity": ("lxml.etree", "Entity")})
