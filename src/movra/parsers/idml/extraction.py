"""The IDML reader: one unit per paragraph of an InDesign package's stories.

An IDML package is a ZIP archive whose stories are the members "Stories/Story_*.xml".
The package's directory is checked against fixed limits before anything is
decompressed (`_preflight_package`); the stories are then read in name order, one at
a time, through a pull parse of a size-bounded stream. A paragraph
(ParagraphStyleRange) yields a unit when its character runs hold text; styled runs
become pairs of inline tags around their text. Runs are the paragraph's direct
CharacterStyleRange children and those wrapped in structure elements (XMLElement);
the text of a paragraph nested in another (a table cell, a footnote) belongs to the
nested paragraph only, which ends, and is numbered, first.

The preflight, the story rules and the paragraph rules are shared with the IDML
writer, which must find the reader's paragraphs again by their numbers.
"""

from __future__ import annotations

import io
import os
from collections.abc import Callable, Generator, Iterable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.data.structure import (
    CodePart,
    Data,
    Meta,
    SegmentPart,
    Tags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.io.fingerprint import FINGERPRINT_KEY, file_fingerprint
from movra.parsers._own_thread import on_own_thread
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import (
    ExtractItem,
    ItemProjection,
    NativeProjection,
    check_reader_options,
    native_projection,
    project_items,
)
from movra.parsers.tmx.xml_utils import clear_element, etree, iterparse_safe
from movra.placeholders import PlaceholderSyntax
from movra.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:
    import zipfile

__all__ = ["IdmlExtractor"]

IDML_NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"
IDML_NSMAP = {"idPkg": IDML_NS}

_MAX_ZIP_ENTRIES = 100000
_MAX_COMPRESSED_BYTES = 2147483648
_MAX_UNCOMPRESSED_BYTES = 8589934592
_MAX_MEMBER_BYTES = 2147483648
_MAX_STORY_BYTES = 536870912
# A larger story is parsed as it is decompressed, in bounded memory, not walked whole.
_MAX_WALKED_STORY_BYTES = 4194304
# A parsed story's paragraphs cross to the pulling thread in lists of at most so many
# paragraphs and source characters.
_LISTED_UNITS = 1024
_LISTED_CHARACTERS = 1 << 20
_MAX_COMPRESSION_RATIO = 1000.0
_MAX_MEMBER_NAME_BYTES = 4096

_ENTRY_LABEL = "IDML ZIP entry"
_UNSAFE_NAME = "unsafe {label}: {name!r}"
_TOO_LARGE_PACKAGE = "IDML package exceeds its compressed size limit"
_TOO_MANY_ENTRIES = f"IDML package has more than {_MAX_ZIP_ENTRIES} ZIP entries"
_DUPLICATE_ENTRY = "duplicate IDML ZIP entry: {name}"
_ENCRYPTED_ENTRY = "encrypted IDML ZIP entries are not supported"
_SYMLINK_ENTRY = "symbolic-link IDML ZIP entry is not supported: {name}"
_TOO_LARGE_ENTRY = "IDML ZIP entry exceeds its size limit: {name}"
_TOO_LARGE_STORY = "IDML Story exceeds its decompression limit: {name}"
_TOO_LARGE_TOTAL = "IDML package exceeds its decompression limit"
_SUSPICIOUS_RATIO = "suspicious compression ratio in IDML ZIP entry: {name}"
_DOCUMENT_TYPE = (
    "{path}: IDML story {story} has a document type declaration; a story with a DTD or "
    "entity references is not read"
)
_STORY_SYNTAX = "{path}: IDML story {story}: {message}"
_DAMAGED = "{path}: IDML package cannot be read{where}: {cause}"
_ARG_TYPE = "{name} must be {expected}, got {got}"

_STORY_PREFIX = "Stories/Story_"
_STORY_SUFFIX = ".xml"
_STORIES_DIRECTORY = "Stories/"

_PARAGRAPH = "ParagraphStyleRange"
_RUN = "CharacterStyleRange"
_STRUCTURE = "XMLElement"
_CONTENT = "Content"
_BREAK = "Br"
_STYLE_ATTRIBUTE = "AppliedCharacterStyle"
_NO_CHARACTER_STYLE = "CharacterStyle/$ID/[No character style]"
_INPUT_FORMAT = "idml"
_ANY_PARAGRAPH = "{*}" + _PARAGRAPH
_ANY_RUN = "{*}" + _RUN
_ANY_STRUCTURE = "{*}" + _STRUCTURE
_ANY_CONTENT = "{*}" + _CONTENT
_ANY_BREAK = "{*}" + _BREAK

# A document type declaration is looked for in so many bytes of a story's prolog.
_PROLOG_BYTES = 1 << 16
_PROLOG_MARKUP = ((b"<?", b"?>"), (b"<!--", b"-->"))
_BYTE_ORDER_MARKS = (b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")

# Every so many reported paragraphs, the released ones are deleted from their parent.
_RELEASE_PERIOD = 256

_ENCRYPTED_FLAG = 0x1
_FILE_TYPE_MASK = 0o170000
_SYMLINK_TYPE = 0o120000


# ---------------------------------------------------------------------------
# Package preflight and story members


def _unsafe_name(name: str) -> bool:
    trimmed = name[:-1] if name.endswith("/") else name
    return (
        not trimmed
        or len(name.encode("utf-8", "surrogatepass")) > _MAX_MEMBER_NAME_BYTES
        or name.startswith("/")
        or "\\" in name
        or "\0" in name
        or (len(name) >= 2 and name[1] == ":")
        or any(part in ("", ".", "..") for part in trimmed.split("/"))
    )


def _validate_member_name(name: str) -> None:
    """Refuse a member name that could leave the package or is not portable."""
    if _unsafe_name(name):
        raise ValueError(_UNSAFE_NAME.format(label=_ENTRY_LABEL, name=name))


def _is_story(name: str) -> bool:
    return name.startswith(_STORY_PREFIX) and name.endswith(_STORY_SUFFIX)


def _story_name(story_file: str) -> str:
    """'Stories/Story_u1d8.xml' gives 'Story_u1d8': the first part of its unit ids."""
    name = story_file.removeprefix(_STORIES_DIRECTORY)
    return name.removesuffix(_STORY_SUFFIX)


def _check_package_size(path: str | os.PathLike[str]) -> None:
    if os.path.getsize(path) > _MAX_COMPRESSED_BYTES:
        raise ValueError(_TOO_LARGE_PACKAGE)


def _check_entry_count(stream: IO[bytes]) -> None:
    """Refuse a package with too many entries from its end records, before `zipfile` opens it.

    A package without an end record counts 0 here, so that `zipfile` reports it.
    """
    # Format detection belongs to the import pipeline, which loading the readers leaves out.
    from movra.format_detection import _central_directory_entries

    if _central_directory_entries(stream, _MAX_ZIP_ENTRIES) > _MAX_ZIP_ENTRIES:
        raise ValueError(_TOO_MANY_ENTRIES)
    stream.seek(0)


def _check_package_entries(
    path: str | os.PathLike[str],
    archive: zipfile.ZipFile,
    validate_name: Callable[[str], None],
) -> Iterable[zipfile.ZipInfo]:
    """Every entry of the package, in directory order, once the package passes every check.

    An archive whose records are packed gives them back packed.
    """
    _check_package_size(path)
    infos = archive.infolist()
    if len(infos) > _MAX_ZIP_ENTRIES:
        raise ValueError(_TOO_MANY_ENTRIES)
    seen: set[str] = set()
    compressed = 0
    uncompressed = 0
    for info in infos:
        name = info.filename
        validate_name(name)
        if name in seen:
            raise ValueError(_DUPLICATE_ENTRY.format(name=name))
        seen.add(name)
        if info.flag_bits & _ENCRYPTED_FLAG:
            raise ValueError(_ENCRYPTED_ENTRY)
        if (info.external_attr >> 16) & _FILE_TYPE_MASK == _SYMLINK_TYPE:
            raise ValueError(_SYMLINK_ENTRY.format(name=name))
        if info.file_size > _MAX_MEMBER_BYTES:
            raise ValueError(_TOO_LARGE_ENTRY.format(name=name))
        if _is_story(name) and info.file_size > _MAX_STORY_BYTES:
            raise ValueError(_TOO_LARGE_STORY.format(name=name))
        compressed += info.compress_size
        uncompressed += info.file_size
        if compressed > _MAX_COMPRESSED_BYTES:
            raise ValueError(_TOO_LARGE_PACKAGE)
        if uncompressed > _MAX_UNCOMPRESSED_BYTES:
            raise ValueError(_TOO_LARGE_TOTAL)
        if info.file_size != 0 and (
            info.compress_size == 0 or info.file_size / info.compress_size > _MAX_COMPRESSION_RATIO
        ):
            raise ValueError(_SUSPICIOUS_RATIO.format(name=name))
    return tuple(infos) if isinstance(infos, list) else infos


def _preflight_package(
    path: str | os.PathLike[str], archive: zipfile.ZipFile
) -> Iterable[zipfile.ZipInfo]:
    """The story entries of a package that passes every check, sorted by name.

    An archive whose records are packed gives them back packed.
    """
    from movra.io.zip_entries import ZipEntries

    infos = _check_package_entries(path, archive, _validate_member_name)
    if isinstance(infos, ZipEntries):
        return infos.sorted_by_name(_is_story)
    return tuple(sorted((info for info in infos if _is_story(info.filename)), key=_filename))


def _filename(info: zipfile.ZipInfo) -> str:
    return info.filename


class _BoundedStoryReader:
    """A story's decompressed bytes, refused once more than `limit` have come through;
    the first of them kept (`head`) for what the parser may refuse in its prolog."""

    __slots__ = ("_stream", "_limit", "_label", "_bytes_read", "head")

    def __init__(self, stream: IO[bytes], limit: int, label: str) -> None:
        self._stream = stream
        self._limit = limit
        self._label = label
        self._bytes_read = 0
        self.head = b""

    def read(self, size: int = -1) -> bytes:
        remaining = self._limit - self._bytes_read + 1
        wanted = max(remaining if size < 0 else min(size, remaining), 0)
        chunk = self._stream.read(wanted)
        if self._bytes_read < _PROLOG_BYTES:
            self.head += chunk[: _PROLOG_BYTES - self._bytes_read]
        self._bytes_read += len(chunk)
        if self._bytes_read > self._limit:
            raise ValueError(_TOO_LARGE_STORY.format(name=self._label))
        return chunk


# ---------------------------------------------------------------------------
# Paragraph rules, shared with the writer


_PROPERTIES = "Properties"


def _local(tag: object) -> str:
    # Comments and processing instructions have no text tag and no local name.
    return tag.rpartition("}")[2] if isinstance(tag, str) else ""


class _Run:
    """One run of a paragraph: its element, its own Content elements and text pieces.

    `nodes` holds its own Content and Br elements in document order.
    """

    __slots__ = ("element", "contents", "nodes", "pieces")

    def __init__(self, element: Any) -> None:
        self.element = element
        self.contents: list[Any] = []
        self.nodes: list[Any] = []
        self.pieces: list[str] = []

    @property
    def text(self) -> str:
        return "".join(self.pieces)


class _Paragraph:
    """One paragraph as the reader sees it: its runs, nested paragraphs' content left out."""

    __slots__ = ("element", "runs")

    def __init__(self, element: Any) -> None:
        self.element = element
        self.runs: list[_Run] = []

    def yields_unit(self) -> bool:
        return bool(self.runs) and bool("".join(run.text for run in self.runs).strip())


def _paragraphs(element: Any) -> list[_Paragraph]:
    """The paragraphs of a subtree in the order they end, each with its own runs.

    Runs are the CharacterStyleRange children of a paragraph, also those inside
    XMLElement children (at any depth of XMLElement); a run's text is that of its
    Content elements and a line feed per Br below it, in document order; what lies in a
    paragraph nested in a run belongs to the nested paragraph alone.
    """
    done: list[_Paragraph] = []
    tag = element.tag
    if tag.__class__ is str and tag.rpartition("}")[2] == _PARAGRAPH:
        _walk_paragraph(element, done)
    else:
        _walk_elsewhere(element, done)
    return done


def _walk_paragraph(node: Any, done: list[_Paragraph]) -> None:
    paragraph = _Paragraph(node)
    _walk_runs(node, paragraph, done)
    done.append(paragraph)


def _walk_runs(node: Any, paragraph: _Paragraph, done: list[_Paragraph]) -> None:
    """The children of a paragraph, or of a structure element at its run level."""
    for child in node:
        tag = child.tag
        if tag.__class__ is not str:
            continue  # a comment, a processing instruction or an entity
        local = tag.rpartition("}")[2]
        if local == _RUN:
            run = _Run(child)
            paragraph.runs.append(run)
            _walk_run(child, run, done)
        elif local == _PARAGRAPH:
            _walk_paragraph(child, done)
        elif local == _STRUCTURE:
            _walk_runs(child, paragraph, done)
        elif len(child):
            _walk_elsewhere(child, done)


def _walk_run(node: Any, run: _Run, done: list[_Paragraph]) -> None:
    """The descendants of a run outside nested paragraphs: its Content and Br elements."""
    for child in node:
        tag = child.tag
        if tag.__class__ is not str:
            continue
        local = tag.rpartition("}")[2]
        if local == _CONTENT:
            run.contents.append(child)
            run.nodes.append(child)
            if len(child):
                _walk_elsewhere(child, done)
            text = child.text
            if text:
                run.pieces.append(text)
        elif local == _PARAGRAPH:
            _walk_paragraph(child, done)
        else:
            if local == _BREAK:
                run.nodes.append(child)
                run.pieces.append("\n")
            if len(child):
                _walk_run(child, run, done)


def _walk_elsewhere(node: Any, done: list[_Paragraph]) -> None:
    """Content that belongs to no run: only the paragraphs in it count."""
    for child in node:
        tag = child.tag
        if tag.__class__ is not str:
            continue
        if tag.rpartition("}")[2] == _PARAGRAPH:
            _walk_paragraph(child, done)
        elif len(child):
            _walk_elsewhere(child, done)


def _has_nested_paragraph(element: Any) -> bool:
    return next(element.iterdescendants(_ANY_PARAGRAPH), None) is not None


def _own_nodes(element: Any, *tags: str) -> list[Any]:
    """The element's descendants of `tags`, in document order, without nested paragraphs'."""
    if not _has_nested_paragraph(element):
        return list(element.iterdescendants(*tags))
    names = {tag.rpartition("}")[2] for tag in tags}
    own: list[Any] = []
    stack = [iter(element)]
    while stack:
        for node in stack[-1]:
            name = _local(node.tag)
            if not name or name == _PARAGRAPH:
                continue
            if name in names:
                own.append(node)
            stack.append(iter(node))
            break
        else:
            stack.pop()
    return own


def _collect_content_text(element: Any) -> str:
    """The text of a run: its Content texts, a line feed per Br, in document order."""
    pieces: list[str] = []
    for node in _own_nodes(element, _ANY_CONTENT, _ANY_BREAK):
        if _local(node.tag) == _CONTENT:
            if node.text:
                pieces.append(node.text)
        else:
            pieces.append("\n")
    return "".join(pieces)


def _run_style(run: Any) -> str:
    return run.get(_STYLE_ATTRIBUTE) or ""


def _is_plain_style(style: str) -> bool:
    return not style or style == _NO_CHARACTER_STYLE


def _local_format(run: Any) -> str:
    """The run's own formatting: its attributes besides its character style, in order,
    and what its Properties hold (an applied font among them), the white space alone
    between their elements left out."""
    parts = [f"{name}={value}" for name, value in run.items() if name != _STYLE_ATTRIBUTE]
    for child in run:
        if _local(child.tag) != _PROPERTIES:
            continue
        held = any(isinstance(node.tag, str) for node in child)
        if not held and not child.attrib and not (child.text or "").strip():
            continue  # empty, as if absent
        for event, element in etree.iterwalk(child, events=("start", "end")):
            if not isinstance(element.tag, str):
                continue
            if event == "start":
                parts.append("<" + element.tag + "".join(f" {n}={v}" for n, v in element.items()))
                text = element.text
            else:
                parts.append(">")
                text = None if element is child else element.tail
            if text and text.strip():
                parts.append(text)
    return "\n".join(parts)


def _range_styles(runs: Sequence[_Run]) -> list[str]:
    """The style each run of a paragraph reads with: its character style, "" for a plain
    run. A run without a character style whose own formatting (a FontStyle, a PointSize)
    differs from that of the paragraph's first such run with text (not white space alone)
    reads as styled, with the style "[No character style]", so that its text keeps its
    range. So does such a run of white space alone (no Br) between two runs with text."""
    styles = []
    base: str | None = None
    last_text = max((i for i, run in enumerate(runs) if run.text.strip()), default=-1)
    for i, run in enumerate(runs):
        style = _run_style(run.element)
        if _is_plain_style(style):
            style = ""
            text = run.text
            if text.strip():
                local = _local_format(run.element)
                if base is None:
                    base = local
                elif local != base:
                    style = _NO_CHARACTER_STYLE
            elif (
                text
                and "\n" not in text
                and base is not None
                and i < last_text
                and _local_format(run.element) != base
            ):
                style = _NO_CHARACTER_STYLE
        styles.append(style)
    return styles


def _yields_unit(psr: Any) -> bool:
    """Whether the reader makes a unit of this paragraph, as the reader sees it."""
    return _paragraphs(psr)[-1].yields_unit()


def _unit_data(source: str, story_file: str, tags: Tags | None) -> Data:
    return Data(
        source=source,
        tags=tags,
        meta=Meta(),
        status=TranslationStatus.UNKNOWN,
        extensions={"story": story_file, "input_format": _INPUT_FORMAT},
    )


def _extract_story(
    extractor: IdmlExtractor,
    archive: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    fingerprint: str,
    parsed: _ParsedStories,
    finish: _StoryProjection | None = None,
) -> Iterator[ExtractItem]:
    """The units of one story member: walked and built natively, or read by the parser.

    A story the native walk does not settle (malformed, or beyond its plain forms) is
    read by the XML parser, which gives the same units and the parser's errors; so is a
    story too large to be held whole, as it is decompressed. With ``finish`` the units
    come projected: by the native walk itself as far as it can, the rest by ``finish``.
    """
    story_file = info.filename
    story_name = _story_name(story_file)
    with archive.open(info) as member:
        bounded = _BoundedStoryReader(member, min(info.file_size, _MAX_STORY_BYTES), story_file)
        source: bytes | _BoundedStoryReader = bounded
        if info.file_size <= _MAX_WALKED_STORY_BYTES:
            source = bounded.read()
            if finish is None:
                units = _native_story_units(source, story_name, story_file, fingerprint)
                if units is not None:
                    yield from units
                    return
            else:
                projected = finish.native_units(source, story_name, story_file, fingerprint)
                if projected is not None:
                    yield from projected
                    return
        paragraph_index = 0
        lists = parsed.run_lists(source)
        try:
            for listed in _named_story_errors(lists, extractor.filepath, story_file):
                for runs in listed:
                    item = extractor._extract_paragraph(
                        runs, story_name, story_file, paragraph_index
                    )
                    if item is not None:
                        item[1].extensions[FINGERPRINT_KEY] = fingerprint
                        yield item if finish is None else finish.project(item)
                        paragraph_index += 1
        finally:
            lists.close()


def _damaged_package(error: Exception, path: str, member: str) -> Exception:
    """``error`` itself, or the ValueError naming the package (and the member read) when it
    tells of a damaged ZIP archive."""
    from movra.io.zip_entries import DamagedZipError, is_zip_damage

    if not is_zip_damage(error):
        return error
    where = f" (member {member})" if member else ""
    return DamagedZipError(_DAMAGED.format(path=path, where=where, cause=error))


class _DocumentTypeDeclared(Exception):
    """A story declares a document type: refused by the reader with its names."""


def _named_story_errors(lists: Iterator[Any], path: str, story: str) -> Iterator[Any]:
    """``lists`` with a story's document type refused and the parser's errors told with
    the package and the story (the parser's class and message kept)."""
    try:
        yield from lists
    except _DocumentTypeDeclared:
        raise ValueError(_DOCUMENT_TYPE.format(path=path, story=story)) from None
    except etree.XMLSyntaxError as error:
        message = _STORY_SYNTAX.format(path=path, story=story, message=error.msg)
        line, column = error.position
        raise etree.XMLSyntaxError(message, error.code, line, column, story) from error


def _refuse_document_type(events: Any, head: bytes) -> None:
    """Raises `_DocumentTypeDeclared` once the pull parse ``events`` has met a document
    type declaration (its entities would be read as no text), or, before it has a root,
    when the story's first bytes ``head`` declare one."""
    root = events.root
    if root is None:
        if _prolog_declares_type(head):
            raise _DocumentTypeDeclared
        return
    info = root.getroottree().docinfo
    if info.doctype or info.internalDTD is not None or info.externalDTD is not None:
        raise _DocumentTypeDeclared


def _prolog_declares_type(head: bytes) -> bool:
    """Whether the prolog at the start of ``head`` holds a "<!DOCTYPE" (in UTF-8, or in
    UTF-16 with a byte-order mark or a "<" first)."""
    if head[:2] in (b"\xff\xfe", b"<\x00"):
        head = head.decode("utf-16-le", "replace").encode()
    elif head[:2] in (b"\xfe\xff", b"\x00<"):
        head = head.decode("utf-16-be", "replace").encode()
    for mark in _BYTE_ORDER_MARKS:
        head = head.removeprefix(mark)
    at = 0
    while True:
        at = len(head) - len(head[at:].lstrip())
        for opening, closing in _PROLOG_MARKUP:
            if head.startswith(opening, at):
                end = head.find(closing, at + len(opening))
                if end < 0:
                    return False
                at = end + len(closing)
                break
        else:
            return head.startswith(b"<!DOCTYPE", at)


class _ParsedStories:
    """The stories of one read that the XML parser reads, parsed one after another on
    one thread of its own, started at the first of them, whichever threads pull."""

    __slots__ = ("_pass", "_story")

    def __init__(self) -> None:
        self._pass: Generator[list[tuple[tuple[str, str], ...]] | None, None, None] | None = None
        self._story: bytes | _BoundedStoryReader | None = None

    def run_lists(
        self, story: bytes | _BoundedStoryReader
    ) -> Generator[list[tuple[tuple[str, str], ...]], None, None]:
        """The runs of a story's paragraphs in the lists of `_story_run_lists`. A story
        left before its end closes the pass."""
        self._story = story
        if self._pass is None:
            self._pass = on_own_thread(self._parse, "movra-idml-read")
        ended = False
        try:
            for listed in self._pass:
                if listed is None:
                    ended = True
                    return
                yield listed
        finally:
            if not ended:
                self.close()

    def _parse(self) -> Generator[list[tuple[tuple[str, str], ...]] | None, None, None]:
        """Each story's lists, then None; the story is the one set before its first pull."""
        while True:
            yield from _story_run_lists(self._taken_story())
            yield None

    def _taken_story(self) -> bytes | _BoundedStoryReader:
        story, self._story = self._story, None
        assert story is not None
        return story

    def close(self) -> None:
        """Ends the pass and its thread, if started."""
        pass_, self._pass = self._pass, None
        if pass_ is not None:
            pass_.close()


def _story_run_lists(
    story: bytes | _BoundedStoryReader,
) -> Generator[list[tuple[tuple[str, str], ...]], None, None]:
    """The runs of `_parsed_story_runs`, a list at a time, each list bounded in paragraphs
    and in characters; the paragraphs read before an error come before it."""
    listed: list[tuple[tuple[str, str], ...]] = []
    characters = 0
    try:
        for runs in _parsed_story_runs(story):
            listed.append(runs)
            characters += sum(len(text) for _style, text in runs)
            if len(listed) == _LISTED_UNITS or characters >= _LISTED_CHARACTERS:
                given, listed, characters = listed, [], 0
                yield given
    except Exception:
        if listed:
            yield listed
        raise
    if listed:
        yield listed


def _parsed_story_runs(story: bytes | _BoundedStoryReader) -> Iterator[tuple[tuple[str, str], ...]]:
    """The runs of each paragraph with runs, in the order they end, as the parser reads them."""
    stream = io.BytesIO(story) if isinstance(story, bytes) else story
    head = story[:_PROLOG_BYTES] if isinstance(story, bytes) else b""
    events = iterparse_safe(stream, ("end",), tag=_ANY_PARAGRAPH)  # type: ignore[arg-type]
    reported = 0
    try:
        for _event, psr in events:
            if not reported:
                _refuse_document_type(events, head)
            reported += 1
            runs = _paragraphs(psr)[-1].runs
            if runs:
                yield tuple(zip(_range_styles(runs), (run.text for run in runs), strict=True))
            _release(psr, reported)
    except etree.XMLSyntaxError:
        # A declared entity may be what the parser refused (an amplification bound).
        _refuse_document_type(events, head or getattr(story, "head", b""))
        raise
    _refuse_document_type(events, head)


def _release(psr: Any, reported: int) -> None:
    """The nodes of a reported paragraph let go, and every so often those before it."""
    if reported % _RELEASE_PERIOD != 0:
        psr.clear()
    elif next(psr.iterancestors(_ANY_PARAGRAPH), None) is None:
        clear_element(psr)
    else:
        # Inside another paragraph the nodes before this one may still be its runs:
        # only the paragraphs read just before it go, with the nodes that count for
        # nothing between them.
        psr.clear()
        parent = psr.getparent()
        previous = psr.getprevious()
        while previous is not None and (
            previous.tag.__class__ is not str or _local(previous.tag) == _PARAGRAPH
        ):
            parent.remove(previous)
            previous = psr.getprevious()


# The compiled walk, loaded at the first story; None in a build without it.
_UNLOADED: Any = object()
_native_walk: Any = _UNLOADED


def _load_native_walk() -> Any:
    global _native_walk
    if _native_walk is _UNLOADED:
        try:
            from movra._movra_native import idml_story_units  # type: ignore[attr-defined]
        except ImportError:
            _native_walk = None
        else:
            _native_walk = idml_story_units
    return _native_walk


def _native_story_units(
    story: bytes, story_name: str, story_file: str, fingerprint: str
) -> list[ExtractItem] | None:
    """The units of a story the compiled walk settles, else None."""
    walk = _load_native_walk()
    if walk is None:
        return None
    return walk(story, story_name, story_file, fingerprint)  # type: ignore[no-any-return]


class _StoryProjection:
    """The projection step of a read whose stories the compiled walk projects itself.

    The units it projects are counted on the read's placeholder budget as the
    projection step counts them; those it leaves (from the first it cannot project
    or that passes the budget) go through the projection step one at a time.
    """

    __slots__ = ("_finish", "_runtime", "_inline", "_syntaxes")

    def __init__(self, finish: ItemProjection, projection: NativeProjection) -> None:
        self._finish = finish
        self._runtime, self._inline, syntaxes = projection
        self._syntaxes = None if syntaxes is None else list(syntaxes)

    def start(self) -> None:
        self._finish.start()

    def project(self, item: ExtractItem) -> ExtractItem:
        return self._finish(item)

    def native_units(
        self, story: bytes, story_name: str, story_file: str, fingerprint: str
    ) -> Iterator[ExtractItem] | None:
        """The projected units of a story the compiled walk settles, else None."""
        walk = _native_walk
        budget = self._finish.budget
        if walk is None or budget is None:
            return None
        limit, counted = budget.limit, budget.counted
        if (
            limit.__class__ is not int
            or not 0 <= limit < 1 << 63
            or counted.__class__ is not int
            or not 0 <= counted <= limit
        ):
            # A budget the compiled count cannot hold: the units are projected here.
            units = walk(story, story_name, story_file, fingerprint)
            return None if units is None else map(self._finish, units)
        result = walk(
            story,
            story_name,
            story_file,
            fingerprint,
            True,
            self._runtime,
            self._inline,
            self._syntaxes,
            limit,
            counted,
        )
        if result is None:
            return None
        items, taken, counted = result
        budget.counted = counted
        if taken == len(items):
            return iter(items)
        return self._projected(items, taken)

    def _projected(self, items: list[ExtractItem], taken: int) -> Iterator[ExtractItem]:
        """The units projected, then the rest through the projection step, on the count
        after the projected ones (set before them: nothing reads it in between)."""
        yield from items[:taken]
        for item in items[taken:]:
            yield self._finish(item)


def _trimmed(parts: list[SegmentPart]) -> list[SegmentPart]:
    """The parts with the white space the unit's text is trimmed of taken off their ends.

    The text parts must spell the trimmed text, or the codes cannot be placed in it.
    """
    trimmed = list(parts)
    emptied = False
    for indexes, strip in (
        (range(len(trimmed)), str.lstrip),
        (range(len(trimmed) - 1, -1, -1), str.rstrip),
    ):
        for i in indexes:
            part = trimmed[i]
            if isinstance(part, TextPart):
                value = strip(part.value)
                if value != part.value:
                    trimmed[i] = TextPart(value)
                if value:
                    break
                emptied = True
    if not emptied:
        return trimmed
    return [part for part in trimmed if not isinstance(part, TextPart) or part.value]


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


class IdmlExtractor:
    """Reads the paragraphs of an IDML package's stories as units, story by story."""

    __slots__ = (
        "filepath",
        "source_locale",
        "target_locale",
        "source_language",
        "target_language",
        "export_origin",
        "export_timestamp",
        "extensions",
    )

    def __init__(
        self, filepath: str, source_locale: str = "", target_locale: str | None = None
    ) -> None:
        if not isinstance(filepath, str):
            raise _type_error("filepath", "str", filepath)
        if not isinstance(source_locale, str):
            raise _type_error("source_locale", "str", source_locale)
        if target_locale is not None and not isinstance(target_locale, str):
            raise _type_error("target_locale", "str or None", target_locale)
        self.filepath = filepath
        self.source_locale = source_locale
        self.target_locale = target_locale
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions: dict[str, str] = {
            "input_format": _INPUT_FORMAT,
            "source_file": filepath,
            "source_idml": filepath,
        }

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> Iterator[ExtractItem]:
        """The projected units of a new read; nothing is opened before the first one."""
        check_reader_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        if _load_native_walk() is not None:
            projection, placeholder_syntaxes = native_projection(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                native_syntax=TagSyntax.IDML,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
            if projection is not None:
                finish = ItemProjection(
                    include_tags=include_tags,
                    tag_syntax=tag_syntax,
                    native_syntax=TagSyntax.IDML,
                    unsupported_tags=unsupported_tags,
                    runtime_placeholders=runtime_placeholders,
                    inline_placeholders=inline_placeholders,
                    placeholder_syntaxes=placeholder_syntaxes,
                    source_path=self.filepath,
                )
                return self._extract(_StoryProjection(finish, projection))
        return project_items(
            self._extract(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.IDML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
            source_path=self.filepath,
        )

    def _extract(self, finish: _StoryProjection | None = None) -> Iterator[ExtractItem]:
        """The raw units, story by story in name order, or projected through ``finish``;
        each call reads the package anew (the stories the compiled walk leaves are parsed
        on a thread of its own)."""
        from movra.io.zip_entries import drop_records, open_packed

        if finish is not None:
            finish.start()

        if self.source_locale and self.source_language is None:
            self.source_language = self._base_language(self.source_locale)
        if self.target_locale and self.target_language is None:
            self.target_language = self._base_language(self.target_locale)
        path = self.filepath
        _check_package_size(path)
        fingerprint = file_fingerprint(path)
        parsed = _ParsedStories()
        member = ""
        try:
            with open(path, "rb") as stream:
                _check_entry_count(stream)
                with open_packed(stream) as archive:
                    stories = _preflight_package(path, archive)
                    # The stories keep their own records, sorted: the directory goes.
                    drop_records(archive)
                    for info in stories:
                        member = info.filename
                        yield from _extract_story(self, archive, info, fingerprint, parsed, finish)
        except Exception as error:
            damaged = _damaged_package(error, path, member)
            if damaged is error:
                raise
            raise damaged from error
        finally:
            parsed.close()

    def extract_async(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Iterable[PlaceholderSyntax | str] | None = None,
    ) -> AsyncExtractionBridge[ExtractItem]:
        """The units of ``extract`` with the same arguments, read in worker threads."""
        check_reader_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )

        def items() -> Iterator[ExtractItem]:
            return self.extract(
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )

        return AsyncExtractionBridge(items)

    def _extract_paragraph(
        self,
        runs: Sequence[tuple[str, str]],
        story_name: str,
        story_file: str,
        paragraph_index: int,
    ) -> ExtractItem | None:
        """The unit of a paragraph from its runs, (style, text) pairs; None without text."""
        if len(runs) == 1:
            text = runs[0][1].strip()
            if not text:
                return None
            return f"{story_name}:p{paragraph_index}", _unit_data(text, story_file, None)
        parts: list[SegmentPart] = []
        tag_map: dict[str, TieData] = {}
        texts: list[str] = []
        for style, text in runs:
            if text == "":
                continue
            texts.append(text)
            if not style:
                parts.append(TextPart(text))
                continue
            pair = len(tag_map) // 2
            opening, closing = f"t{2 * pair}", f"t{2 * pair + 1}"
            tag_map[opening] = TieData(
                id=opening,
                type=TieType.CUSTOM_OPEN,
                attributes={"style": style},
                position=2 * pair,
                order=2 * pair,
                pair_id=f"pair{pair}",
                original_name=_RUN,
            )
            tag_map[closing] = TieData(
                id=closing,
                type=TieType.CUSTOM_CLOSE,
                position=2 * pair + 1,
                order=2 * pair + 1,
                pair_id=f"pair{pair}",
                original_name=_RUN,
            )
            parts.extend((CodePart(opening), TextPart(text), CodePart(closing)))
        source = "".join(texts).strip()
        if not source:
            return None
        parts = _trimmed(parts)
        tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=parts, target_parts=[])
        return (
            f"{story_name}:p{paragraph_index}",
            _unit_data(source, story_file, tags if tag_map else None),
        )

    @staticmethod
    def _base_language(locale: str) -> str:
        """'en_US' gives 'en', 'pt-BR' gives 'pt', 'DE' gives 'de'."""
        return locale.replace("_", "-").split("-", 1)[0].lower()


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
