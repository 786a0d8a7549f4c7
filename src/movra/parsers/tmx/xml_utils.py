"""XML functions shared by every XML reader and rewriter.

Every Python-side XML parse goes through this module: `iterparse_safe` for pull parses
of files and streams, `_parse_fragment` for tree parses of a byte fragment, and
`feed_parser_safe` for parsers fed chunk by chunk that report to a target object. All
switch off network access and entity substitution and keep the parser's other defaults,
so no DTD is loaded and libxml2's size and depth limits stay in force (huge-tree off).

HTML pages are parsed here too, by libxml2's recovering HTML parser: `iterparse_html`
pulls element events while it builds a tree that the caller prunes, and
`html_feed_parser` reports every event of bytes fed to it to a target object. Both
give the same element events for the same bytes, however they are cut into chunks.

Incremental XML writes go through `xml_writer`, which raises the errors of its output.

lxml is imported when an XML road first reaches it, not with this module: until then
``etree`` here, and in every module that imports it from here, stands in for it.
"""

from __future__ import annotations

import functools
import itertools
import os
import sys
import threading
from collections.abc import Generator, Iterator, Sequence
from contextlib import contextmanager
from typing import IO, TYPE_CHECKING, Any, Protocol, cast

from movra.parsers._own_thread import on_own_thread

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element

__all__ = [
    "check_xml_prolog",
    "clear_element",
    "element_children",
    "feed_parser_safe",
    "find_child",
    "html_feed_parser",
    "is_tag",
    "iterparse_html",
    "iterparse_safe",
    "local_name",
    "namespace_name_refused",
    "parse_unit_fragment",
    "parser_limit_error",
    "pull_html",
    "syntax_error",
    "qualified_name",
    "utf16_as_utf8",
    "xml_namespace_data",
    "xml_writer",
]

_XML_NAMESPACE_DATA_PREFIX = "movra:xml-namespaces\n"

_DOCTYPE_REFUSED = "XML document type declarations are not accepted here"

# libxml2's nesting limit without huge-tree.
_MAX_DEPTH = 256
_TOO_DEEP = f"Excessive depth in document: {_MAX_DEPTH}"
_NESTING_LIMIT = "XML nesting exceeds the {depth}-level limit{where}"
_SIZE_LIMIT = "XML translation unit exceeds the parser's size limits{where}"

_NOT_AN_ELEMENT = "expected an element, got a node without a text tag ({kind})"
_PROLOG_CHUNK = 1 << 16
_PROLOG_REFUSED = "{path}: the XML before and at the {kind} root is not well-formed: {message}"


class _LxmlOnFirstUse:
    """``etree`` of the XML modules until one of them first reads a name from it.

    That read imports lxml and puts its module in the stand-in's place, the global
    ``etree`` of every loaded module of the package, so each later read is a plain
    global's.
    """

    __slots__ = ()

    def __getattr__(self, name: str) -> Any:
        return getattr(_bind_lxml(), name)

    def __repr__(self) -> str:
        return "<lxml.etree, imported on first use>"


def _bind_lxml() -> Any:
    from lxml import etree as module

    # A copy of the table: another thread may be importing a module meanwhile. A module
    # that takes the stand-in after the copy is bound by its own first read.
    for name, loaded in list(sys.modules.items()):
        if name != "movra" and not name.startswith("movra."):
            continue
        namespace = getattr(loaded, "__dict__", None)
        if namespace is not None and type(namespace.get("etree")) is _LxmlOnFirstUse:
            namespace["etree"] = module
    return module


if not TYPE_CHECKING:
    etree = _LxmlOnFirstUse()


def iterparse_safe(
    source: str | IO[bytes],
    events: Sequence[str],
    tag: str | tuple[str, ...] | None = None,
    *,
    strip_cdata: bool = True,
) -> Iterator[tuple[str, Any]]:
    """Pull parse of a path or binary stream, yielding (event, element) pairs.

    A path is opened here, so a missing file raises at the call; reading starts at the
    first pull. Malformed XML raises the parser's syntax error when the parse reaches it.
    Without ``strip_cdata`` the CDATA sections of the tree are written back as such.
    """
    # resolve_entities must be explicit: lxml 6 substitutes internal entities by default.
    return etree.iterparse(  # type: ignore[no-any-return]
        source,
        events=events,
        tag=tag,
        resolve_entities=False,
        no_network=True,
        load_dtd=False,
        huge_tree=False,
        strip_cdata=strip_cdata,
    )


class _RootReached(Exception):
    """Raised by `_RootTarget` at the root's start tag, which ends the parse there."""


class _RootTarget:
    """The namespace names declared up to the root's start tag, which ends the parse."""

    def __init__(self) -> None:
        self.namespaces: list[str] = []

    def start_ns(self, prefix: str | None, uri: str) -> None:
        self.namespaces.append(uri)

    def start(self, tag: str, attrib: Any) -> None:
        raise _RootReached(tag)

    def close(self) -> None:
        return None


def check_xml_prolog(path: str | os.PathLike[str], kind: str) -> str:
    """The root element's local name of the XML file at ``path``, as the parser reads the
    file up to the root's start tag; what it refuses before there (the declaration, the
    document type, the root's own tag and namespace names) is a ValueError naming the
    file and the ``kind`` of file expected, in the parser's words. "" when no root comes.
    """
    target = _RootTarget()
    parser = etree.XMLParser(target=target, resolve_entities=False, no_network=True, load_dtd=False)
    root = ""
    try:
        with open(path, "rb") as stream:
            while chunk := stream.read(_PROLOG_CHUNK):
                parser.feed(chunk)
            parser.close()
    except _RootReached as reached:
        root = local_name(reached.args[0])
    except etree.XMLSyntaxError as error:
        raise _prolog_refused(path, kind, error.msg) from None
    # The parser tells a namespace name that is no URI only at the document's end: each
    # is judged on its own.
    for uri in target.namespaces:
        if not namespace_name_is_uri(uri):
            message = _NOT_A_URI.format(prefix="", uri=uri) + _line_of(path, uri)
            raise _prolog_refused(path, kind, message)
    return root


@functools.lru_cache(maxsize=256)
def namespace_name_is_uri(uri: str) -> bool:
    """Whether the XML parser takes ``uri`` as a namespace name (a URI reference); a
    tree parse refuses a document declaring one it does not, a target parse does not."""
    escaped = uri.translate(_ATTRIBUTE_ESCAPES)
    try:
        etree.fromstring(f'<r xmlns="{escaped}"/>'.encode("utf-8", "surrogatepass"))
    except etree.XMLSyntaxError:
        return False
    return True


def namespace_name_refused(prefix: str | None, uri: str) -> str | None:
    """The parser's words for a declaration of ``prefix`` (None or "" for the default
    namespace) whose name ``uri`` is no URI, without its place; None when it is one."""
    if not uri or namespace_name_is_uri(uri):
        return None
    return _NOT_A_URI.format(prefix=f":{prefix}" if prefix else "", uri=uri)


# An attribute value as written between double quotes, every character read back as it is.
_ATTRIBUTE_ESCAPES = str.maketrans(
    {"&": "&amp;", "<": "&lt;", '"': "&quot;", "\t": "&#9;", "\n": "&#10;", "\r": "&#13;"}
)
_NOT_A_URI = "xmlns{prefix}: '{uri}' is not a valid URI"


def _line_of(path: str | os.PathLike[str], text: str) -> str:
    """ ", line N" of the first line of the file's start that holds ``text`` in UTF-8;
    "" when none does."""
    with open(path, "rb") as stream:
        head = stream.read(_PROLOG_CHUNK)
    at = head.find(text.encode("utf-8", "surrogatepass"))
    return "" if at < 0 else f", line {head.count(b'\n', 0, at) + 1}"


def _prolog_refused(path: str | os.PathLike[str], kind: str, message: str) -> ValueError:
    return ValueError(_PROLOG_REFUSED.format(path=os.fspath(path), kind=kind, message=message))


# Every HTML parse: markup errors repaired, nothing fetched, the parser's default limits.
_HTML_OPTIONS: dict[str, Any] = {"recover": True, "no_network": True, "huge_tree": False}


# Byte-order marks the HTML parser cannot tell from text when nothing follows them.
_HTML_MARKS = (b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")


def blank_html_page(stream: Any) -> bool:
    """Whether a binary stream holds no bytes or one byte-order mark alone, which the
    parser reads as no element, or as Latin-1 text: a page as blank as white space. A
    stream that cannot seek back is never blank; one that is not is left where it was."""
    seekable = getattr(stream, "seekable", None)
    if seekable is None or not seekable():
        return False
    start = stream.tell()
    head = stream.read(4)
    stream.seek(start)
    return not head or head in _HTML_MARKS


def iterparse_html(source: Any) -> Any:
    """Pull parse of an HTML page (a path or a binary stream): ("start"|"end", element) pairs.

    The tree is built as the events arrive; comments and processing instructions stay in
    it but give no events. Markup errors are repaired, never raised.
    """
    return etree.iterparse(source, events=("start", "end"), html=True, **_HTML_OPTIONS)


# The bytes `iterparse_html` reads at a time; a parse fed so gives the same events.
_HTML_CHUNK = 32768
_NOT_BYTES = "reading file objects must return bytes objects"


class HtmlEvents(itertools.chain):  # type: ignore[type-arg]
    """The ("start"|"end", element) pairs of `pull_html`, and its parse's error log."""

    _parser: Any

    @property
    def error_log(self) -> Any:
        return self._parser.feed_error_log


def pull_html(source: Any, thread_name: str) -> HtmlEvents:
    """`iterparse_html`'s pull parse of a page, for a pass that may be pulled from any
    thread, one pull at a time.

    lxml gives a parse the string dictionary of the thread that feeds it first, and
    swaps the document to the dictionary of the thread that closes it. Both steps run
    on a thread of its own, named `thread_name`, that parses nothing else: the
    dictionary is the parse's alone, and the feeds between run on the pulling thread.
    """
    if not hasattr(source, "read"):
        source = os.fspath(source) if isinstance(source, os.PathLike) else source
    parser = etree.HTMLPullParser(
        events=("start", "end"), base_url=_file_name(source), **_HTML_OPTIONS
    )
    events = cast(HtmlEvents, HtmlEvents.from_iterable(_fed_chunks(parser, source, thread_name)))
    events._parser = parser
    return events


def _file_name(source: Any) -> Any:
    """The name lxml's iterparse gives the document of ``source``."""
    if not hasattr(source, "read"):
        return source
    try:
        return source.geturl()  # type: ignore[no-any-return]
    except Exception:
        pass
    name = getattr(source, "name", None)
    return os.path.abspath(name) if isinstance(name, str) else None


def _read_chunk(source: Any) -> bytes:
    data = source.read(_HTML_CHUNK)
    if not isinstance(data, bytes):
        raise TypeError(_NOT_BYTES)
    return data  # type: ignore[no-any-return]


def _fed_chunks(parser: Any, source: Any, thread_name: str) -> Iterator[Any]:
    """The parser's event iterator after each chunk fed to it, and after its close."""
    if not hasattr(source, "read"):
        with open(source, "rb") as stream:
            yield from _fed_chunks(parser, stream, thread_name)
        return
    events = parser.read_events()
    ends = on_own_thread(lambda: _first_and_last_steps(parser, source), thread_name)
    try:
        if next(ends):
            yield events
            while data := _read_chunk(source):
                parser.feed(data)
                yield events
            next(ends)
        yield events
    finally:
        ends.close()


def _first_and_last_steps(parser: Any, source: Any) -> Generator[bool, None, None]:
    """The parse's first feed; its close when pulled again (at once for an empty page)."""
    data = _read_chunk(source)
    if data:
        parser.feed(data)
        yield True
    parser.close()
    yield False


def html_element_probe() -> tuple[type, Any]:
    """lxml's element class, and the ``p`` of ``<p title="x">a<b>c</b>d</p>`` parsed as
    `iterparse_html` parses pages: what compiled code reading lxml's elements checks
    their layout against."""
    # A parser of its own: lxml's default one is shared by every thread that parses.
    parser = etree.HTMLParser(**_HTML_OPTIONS)
    root = etree.HTML(b'<html><body><p title="x">a<b>c</b>d</p></body></html>', parser)
    return etree._Element, root[0][0]


def html_feed_parser(target: Any) -> etree.HTMLParser:
    """An HTML parser to `feed` bytes to, reporting its events to the methods of `target`.

    `target` has ``start``, ``end``, ``data``, ``comment``, ``doctype``, ``pi`` and
    ``close``; an error raised in one of them is raised by the `feed` or `close` call
    that reaches it.
    """
    return etree.HTMLParser(target=target, **_HTML_OPTIONS)


_PARSERS = threading.local()


def _fragment_parser() -> etree.XMLParser:
    """This thread's parser for `_parse_fragment`: made once, as a parser costs about
    as much as a small parse, and never shared between threads."""
    parser = getattr(_PARSERS, "parser", None)
    if parser is None:
        parser = _PARSERS.parser = etree.XMLParser(
            resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False, recover=False
        )
    return parser


def _parse_fragment(
    data: bytes, path: str | None = None, *, own_limit_errors: bool = True
) -> _Element:
    """Tree parse of one XML fragment or whole document held in memory.

    Past the parser's nesting or size limits the error is this module's own, naming
    ``path`` when given; with ``own_limit_errors`` false it stays the parser's syntax
    error, like every other well-formedness error. Entity references stay unexpanded
    in the tree, and no DTD or external entity is read.
    """
    parser = _fragment_parser()
    try:
        return etree.fromstring(data, parser)
    except etree.XMLSyntaxError as error:
        limit = parser_limit_error(error, path) if own_limit_errors else None
        if limit is None:
            raise
        raise limit from None


def parse_unit_fragment(data: bytes, path: str) -> _Element:
    """`_parse_fragment` of a unit the native reader handed back; a syntax error in it is
    the library's error, as the reader's own are."""
    try:
        return _parse_fragment(data, path)
    except etree.XMLSyntaxError as error:
        kept = _with_loose_namespace_uris(data)
        if kept is not None:
            return kept
        found = syntax_error(error, path)
        raise found from found.__cause__


def _with_loose_namespace_uris(data: bytes) -> _Element | None:
    """The tree of ``data`` when the parser refuses nothing in it but namespace names that
    are not URIs (``xmlns:p="GMAPS: https://…"``): XML takes any text there, as the native
    reader does. None for any other error."""
    parser = etree.XMLParser(
        resolve_entities=False, no_network=True, load_dtd=False, huge_tree=False, recover=True
    )
    root = etree.fromstring(data, parser)
    log = parser.error_log
    if root is None or not log or any(entry.type_name != "WAR_NS_URI" for entry in log):
        return None
    return root


def parser_limit_error(error: etree.XMLSyntaxError, path: str | None) -> ValueError | None:
    """This module's own error for the parser's nesting or size limit; None for others."""
    message = str(error)
    where = "" if path is None else f" in {path}"
    if "Excessive depth" in message:
        return ValueError(_NESTING_LIMIT.format(depth=_MAX_DEPTH, where=where))
    if "XML_PARSE_HUGE" in message:
        return ValueError(_SIZE_LIMIT.format(where=where))
    return None


def syntax_error(error: etree.XMLSyntaxError, path: str | os.PathLike[str]) -> ValueError:
    """The library's error for a parser's syntax error in ``path``: the limit errors above
    (without a cause), or "invalid XML" with the parser's message and position, the
    parser's error as its cause."""
    limit = parser_limit_error(error, str(path))
    if limit is not None:
        return limit
    found = ValueError(f"invalid XML: {error.msg} in {os.fspath(path)}")
    found.__cause__ = error
    return found


class _RefusingTarget:
    """The methods of a parser target, with a document type declaration refused and depth bounded.

    A target parser substitutes the entities that a DTD declares, whatever the parser's
    entity setting; refusing the declaration keeps entity substitution off. It also
    skips libxml2's nesting limit, which only tree building applies, so the depth is
    counted here against the same limit, and lets a namespace name that is no URI pass,
    which a tree parse refuses: it is refused here too.
    """

    __slots__ = ("_start", "_end", "data", "close", "_depth")

    def __init__(self, target: Any) -> None:
        self._start = target.start
        self._end = target.end
        self.data = target.data
        self.close = target.close
        self._depth = 0

    def start(self, tag: str, attrib: Any) -> None:
        depth = self._depth = self._depth + 1
        if depth > _MAX_DEPTH:
            raise etree.XMLSyntaxError(_TOO_DEEP, 0, 0, 0)
        self._start(tag, attrib)

    def end(self, tag: str) -> None:
        self._depth -= 1
        self._end(tag)

    def start_ns(self, prefix: str | None, uri: str) -> None:
        refused = namespace_name_refused(prefix, uri)
        if refused is not None:
            raise etree.XMLSyntaxError(refused, 0, 0, 0)

    def doctype(self, name: object, pubid: object, system: object) -> None:
        raise ValueError(_DOCTYPE_REFUSED)


def feed_parser_safe(target: Any) -> etree.XMLParser:
    """A parser to `feed` bytes to, reporting start, end and data events to `target`.

    `target` has the methods ``start(tag, attrib)``, ``end(tag)``, ``data(text)`` and
    ``close()`` (whose result `close` of the parser returns). An error raised in one of
    them, a syntax error of the input (nesting deeper than libxml2's limit and a namespace
    name that is no URI included), or
    the ValueError for a document type declaration (refused, so that no entity is ever
    substituted) is raised by the `feed` or `close` call that reaches it.
    """
    return etree.XMLParser(
        target=_RefusingTarget(target),
        resolve_entities=False,
        no_network=True,
        load_dtd=False,
        huge_tree=False,
    )


def _leading_text(element: _Element) -> str | None:
    """The character data before the element's first child element, or None when there is none.

    Comments, processing instructions and entity references in it are passed over; the text
    after them counts.
    """
    text = element.text
    for child in element:
        if isinstance(child.tag, str):
            break
        tail = child.tail
        if tail:
            text = tail if text is None else text + tail
    return text


def utf16_as_utf8(data: bytes) -> bytes:
    """UTF-16 bytes (a byte-order mark, or "<?" with zero bytes) as UTF-8; others unchanged."""
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        encoding = "utf-16"
    elif data[:4] == b"<\x00?\x00":
        encoding = "utf-16-le"
    elif data[:4] == b"\x00<\x00?":
        encoding = "utf-16-be"
    else:
        return data
    # A peek may end inside a character: that character is dropped.
    return data[: len(data) & ~1].decode(encoding, "ignore").encode("utf-8")


def local_name(tag: object) -> str:
    """The tag without its "{namespace}" part; "" for comments and processing instructions."""
    if not isinstance(tag, str):
        return ""
    if tag[:1] == "{":
        close = tag.rfind("}")
        return tag if close < 0 else tag[close + 1 :]
    return tag


def _element_tag(element: _Element) -> str:
    tag = element.tag
    if not isinstance(tag, str):
        raise TypeError(_NOT_AN_ELEMENT.format(kind=type(element).__name__))
    return tag


def _element_prefix(element: _Element) -> str:
    prefix = element.prefix
    return prefix if isinstance(prefix, str) else ""


def qualified_name(element: _Element) -> str:
    """The name as written: "prefix:local", or the local name without a prefix."""
    local = local_name(_element_tag(element))
    prefix = _element_prefix(element)
    return f"{prefix}:{local}" if prefix else local


def xml_namespace_data(element: _Element) -> str:
    """The namespace record of an inline code: the prefixes its name and attributes use."""
    in_scope = [(prefix, uri) for prefix, uri in element.nsmap.items() if prefix is not None]
    used: set[str] = set()
    prefix = _element_prefix(element)
    if prefix:
        used.add(prefix)
    for name in element.attrib:
        if not name.startswith("{"):
            continue
        close = name.find("}")
        if close < 0:
            continue
        uri = name[1:close]
        for candidate, bound in in_scope:
            if bound == uri:
                used.add(candidate)
                break
    if not used:
        return ""
    lines = [f"{candidate}={uri}" for candidate, uri in in_scope if candidate in used]
    return _XML_NAMESPACE_DATA_PREFIX + "\n".join(lines)


def is_tag(element: _Element, local: str) -> bool:
    """Whether the element's local name is `local` (case-sensitive), in any namespace."""
    tag = _element_tag(element)
    return tag == local or (tag.startswith("{") and tag.endswith("}" + local))


def element_children(element: _Element, name: str | None = None) -> Iterator[Any]:
    """Direct child nodes in document order; with `name`, the child elements of that local name."""
    if name is None:
        yield from element
        return
    for child in element:
        tag = child.tag
        if isinstance(tag, str) and local_name(tag) == name:
            yield child


def find_child(element: _Element, name: str) -> _Element | None:
    """The first child element whose local name is `name`, or None."""
    return next(element_children(element, name), None)


def clear_element(element: _Element) -> None:
    """Release a processed element of a pull parse and every node before it in its parent."""
    element.clear()
    parent = element.getparent()
    if parent is None:
        return
    while element.getprevious() is not None:
        del parent[0]


class _Writable(Protocol):
    def write(self, data: bytes, /) -> Any: ...


class _KeptErrorOutput:
    """Passes writes on to a stream and keeps the first error the stream raises.

    Once a write has failed, every later write fails with the same error, so nothing
    is written after a lost chunk.
    """

    __slots__ = ("_stream", "error")

    def __init__(self, stream: _Writable) -> None:
        self._stream = stream
        self.error: BaseException | None = None

    def write(self, data: bytes) -> Any:
        if self.error is not None:
            raise self.error
        try:
            return self._stream.write(data)
        except BaseException as error:
            self.error = error
            raise


@contextmanager
def xml_writer(stream: _Writable, *, buffered: bool = True) -> Iterator[Any]:
    """lxml's incremental UTF-8 writer over `stream`, failing when a write to it fails.

    lxml drops an exception raised by the output's `write` while the writer closes (its
    last flush, the closing tags), and the document would end short without an error;
    the error of any write is raised here once the writer is closed.
    """
    output = _KeptErrorOutput(stream)
    with etree.xmlfile(output, encoding="UTF-8", buffered=buffered) as writer:
        yield writer
    if output.error is not None:
        raise output.error


def node_bytes(node: _Element) -> bytes:
    """A node alone in UTF-8, as `xml_writer` writes it (without its tail)."""
    return etree.tostring(node, encoding="UTF-8", with_tail=False)  # type: ignore[no-any-return]
