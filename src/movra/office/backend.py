"""The built-in Office backend: from a DOCX or PPTX source to the parts that hold its text.

Every package the reader or the rewriter touches goes the same road: the source
becomes a file on disk with a SHA-256 fingerprint (`_materialize_source`), the
ZIP directory is screened before any member is decompressed (`_preflight_zip`),
the package type is recognised and macro content refused (`_detect_ooxml_format`),
each XML part is read within ``max_unit_bytes`` and parsed whole from memory
(`_read_office_xml`), and the text-bearing parts are listed in reading order
(`_docx_parts`, `_pptx_parts`). The part lists fix the order of a document's
units, so the reader and the rewriter both take them from here.

Member names are compared exactly as the archive stores them. Relationship
targets resolve to member names only, never to file paths.
"""

from __future__ import annotations

import contextlib
import os
import threading
import unicodedata
import zlib
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Protocol

from movra.compat import deferred_imports
from movra.io.atomic import raise_if_cancelled
from movra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from movra.office.models import DocumentSource
from movra.office.options import OfficeImportOptions
from movra.parsers.tmx.xml_utils import _parse_fragment

if TYPE_CHECKING:
    import zipfile

    from lxml import etree
    from lxml.etree import _Element
else:
    from movra.parsers.tmx.xml_utils import etree


__all__ = [
    "CONTENT_TYPES",
    "DOCX_MAIN_TYPES",
    "PPTX_MAIN_TYPES",
    "PRESENTATION_NS",
    "REL_NS",
]

CONTENT_TYPES = "[Content_Types].xml"
_MACRO_PACKAGE_ERROR = "Macro-enabled Office packages are not supported"

DOCX_MAIN_TYPES = frozenset(
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"}
)
PPTX_MAIN_TYPES = frozenset(
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"}
)

PRESENTATION_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
_OFFICE_REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

_SLIDE_ENTRY = f"{{{PRESENTATION_NS}}}sldId"
_SLIDE_ENTRY_ID = f"{{{_OFFICE_REL_NS}}}id"
_RELATIONSHIP = f"{{{REL_NS}}}Relationship"

_COPY_BUFFER_BYTES = 1048576
# Bytes of the members of one package kept from its read for the writes into its copies.
_KEPT_BUDGET = 8 << 20
_KEPT_MEMBER_LIMIT = 1 << 20

_SOURCE_TOO_LARGE = "Office source exceeds max_compressed_bytes"
_SOURCE_TYPE = "Office source must be a path, bytes or a readable binary stream, not {got}"
_READ_TYPE = "Office source stream read() must return bytes, not {got}"

_NOT_A_PACKAGE = "Office package is not a readable ZIP archive"
_TOO_MANY_ENTRIES = "Office package has too many ZIP entries"
_UNSAFE_NAME = "Unsafe Office ZIP entry name: "
_DUPLICATE_NAME = "Duplicate Office ZIP entry: "
_PACKAGE_COMPRESSED = "Office package exceeds max_compressed_bytes"
_PACKAGE_UNCOMPRESSED = "Office package exceeds max_uncompressed_bytes"
_SUSPICIOUS_RATIO = "Suspicious compression ratio in Office ZIP entry: "
_SYMLINK_ENTRY = "symbolic-link Office ZIP entry is not supported: "
_FILE_TYPE_MASK = 0o170000
_SYMLINK_TYPE = 0o120000
_ENCRYPTED = "Encrypted Office packages are not supported"
_NO_CONTENT_TYPES = "Office package is missing [Content_Types].xml"

_PART_TOO_LARGE = "Office XML part exceeds max_unit_bytes: "
_MALFORMED = "Malformed XML in Office part "
_UNSUPPORTED_TYPE = "Unsupported OOXML package type"
_ESCAPING_TARGET = "Relationship target escapes package: "

_DOCX_DOCUMENT = "word/document.xml"
_PRESENTATION = "ppt/presentation.xml"
_PRESENTATION_RELS = "ppt/_rels/presentation.xml.rels"
_HIDDEN_VALUES = frozenset({"0", "false", "no", "off"})

_Cancellation = Any  # an object with is_set(), or None


class _ClosableIterator(Protocol):
    """An item iterator that can be ended before it is exhausted."""

    def close(self) -> None: ...


# ---------------------------------------------------------------------------
# Source materialisation and fingerprint


@dataclass(frozen=True, slots=True)
class _SourceFile:
    """The file that holds a package's bytes, their fingerprint and the copy to remove.

    ``cleanup`` is the temporary copy (the same path as ``path``), or none when
    the caller's own file is used in place.
    """

    path: Path
    fingerprint: str
    cleanup: Path | None = None


def _sha256_file(path: str | os.PathLike[str], limit: int, cancellation: _Cancellation) -> str:
    """The fingerprint of the file at `path`, refused once more than `limit` bytes are read."""
    import hashlib

    digest = hashlib.sha256()
    count = 0
    with open(path, "rb") as stream:
        while True:
            raise_if_cancelled(cancellation)
            chunk = stream.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            count += len(chunk)
            if count > limit:
                raise OfficePackageError(_SOURCE_TOO_LARGE)
            digest.update(chunk)
    return "sha256:" + digest.hexdigest()


def _copy_stream(source: BinaryIO, copy: BinaryIO, limit: int, cancellation: _Cancellation) -> str:
    import hashlib

    digest = hashlib.sha256()
    count = 0
    while True:
        raise_if_cancelled(cancellation)
        chunk = source.read(_COPY_BUFFER_BYTES)
        if not isinstance(chunk, bytes):
            raise TypeError(_READ_TYPE.format(got=type(chunk).__name__))
        if not chunk:
            return digest.hexdigest()
        count += len(chunk)
        if count > limit:
            raise OfficePackageError(_SOURCE_TOO_LARGE)
        digest.update(chunk)
        copy.write(chunk)


def _source_label(source: object) -> str:
    """The path of a source, or the name of a file object; "" for bytes and nameless streams."""
    if isinstance(source, str | os.PathLike):
        return os.fsdecode(os.fspath(source))
    name = getattr(source, "name", None)
    return name if isinstance(name, str) else ""


@contextlib.contextmanager
def _naming_source(source: object) -> Iterator[None]:
    """Package errors raised in the scope name the source; a broken ZIP becomes one of them."""

    label = _source_label(source)
    try:
        yield
    except OfficePackageError as error:
        message = str(error)
        if not label or message.startswith(label + ": "):
            raise
        raise type(error)(f"{label}: {message}") from error
    except Exception as error:
        from movra.io.zip_entries import is_zip_damage

        if not is_zip_damage(error):
            raise
        message = f"{_NOT_A_PACKAGE} ({error})"
        raise OfficePackageError(f"{label}: {message}" if label else message) from error


@contextlib.contextmanager
def _materialize_source(
    source: DocumentSource,
    suffix: str,
    options: OfficeImportOptions,
    cancellation: _Cancellation = None,
) -> Iterator[_SourceFile]:
    """A scope holding the source as a file on disk, with its fingerprint.

    A path is used in place and only read; bytes and streams are copied into a
    new private temporary file ending with `suffix`, fingerprinted while they are
    copied, and the copy is removed when the scope ends. A stream is read from
    where it stands to its end and left open.
    """
    with _naming_source(source):
        raise_if_cancelled(cancellation)
        limit = options.max_compressed_bytes
        if isinstance(source, str | os.PathLike):
            path = Path(source)
            yield _SourceFile(path, _sha256_file(path, limit, cancellation))
            return
        with _materialized_copy(source, suffix, limit, cancellation) as material:
            yield material


@contextlib.contextmanager
def _materialized_copy(
    source: bytes | BinaryIO, suffix: str, limit: int, cancellation: _Cancellation
) -> Iterator[_SourceFile]:
    if not isinstance(source, bytes) and not callable(getattr(source, "read", None)):
        raise TypeError(_SOURCE_TYPE.format(got=type(source).__name__))
    import hashlib
    import tempfile

    copy: Path | None = None
    try:
        descriptor, name = tempfile.mkstemp(suffix=suffix)
        copy = Path(name)
        with open(descriptor, "wb") as stream:
            if isinstance(source, bytes):
                if len(source) > limit:
                    raise OfficePackageError(_SOURCE_TOO_LARGE)
                hexdigest = hashlib.sha256(source).hexdigest()
                stream.write(source)
            else:
                hexdigest = _copy_stream(source, stream, limit, cancellation)
        raise_if_cancelled(cancellation)
        yield _SourceFile(copy, "sha256:" + hexdigest, copy)
    finally:
        if copy is not None:
            with contextlib.suppress(FileNotFoundError):
                copy.unlink()


# ---------------------------------------------------------------------------
# ZIP package preflight


def _lexical_normpath(path: str) -> str:
    """POSIX lexical normalisation: no empty or "." segments, ".." cancels what precedes it."""
    segments = path.split("/")
    if "" not in segments and "." not in segments and ".." not in segments:
        return path
    kept: list[str] = []
    for segment in segments:
        if segment in ("", "."):
            continue
        if segment == ".." and kept and kept[-1] != "..":
            kept.pop()
        else:
            kept.append(segment)
    return "/".join(kept) or "."


def _normalize_part_name(name: str) -> str:
    """The normal form of a member name, or "" when the name is unsafe."""
    if name.startswith("/") or "\\" in name or "\x00" in name:
        return ""
    result = _lexical_normpath(name)
    if result in (".", "..") or result.startswith("../"):
        return ""
    return result


def _is_safe_entry_name(name: str) -> bool:
    """Whether a stored entry name is in normal form: a member, or a folder ending in "/".

    A folder entry ("word/") holds nothing and is copied as it stands, as the
    applications that write such packages expect.
    """
    if not name:
        return False
    member = name[:-1] if name.endswith("/") else name
    return bool(member) and _normalize_part_name(member) == member


def _is_vba_project_part(name: str) -> bool:
    """Whether the member is a VBA project, in any folder and letter case."""
    return name.rpartition("/")[2].casefold() == "vbaproject.bin"


def _is_macro_content_type(content_type: str) -> bool:
    """Whether a content type declares macro content, in any letter case."""
    folded = content_type.casefold()
    return "macroenabled" in folded or "vbaproject" in folded


def _preflight_zip(zf: zipfile.ZipFile, options: OfficeImportOptions) -> set[str]:
    """Screen the central directory of an open archive; the set of its member names.

    Nothing is decompressed. The first entry in directory order that fails a test
    decides the error; every limit passes when it is met exactly.
    """
    entries = zf.infolist()
    if len(entries) > options.max_zip_entries:
        raise OfficePackageError(_TOO_MANY_ENTRIES)
    max_compressed = options.max_compressed_bytes
    max_uncompressed = options.max_uncompressed_bytes
    max_ratio = options.max_compression_ratio
    names: set[str] = set()
    compressed = uncompressed = 0
    for entry in entries:
        name = entry.filename
        # zipfile cuts `filename` at NUL (and may take it from a Unicode path
        # field); the name as the directory stores it must be safe too.
        for stored in (entry.orig_filename, name) if entry.orig_filename != name else (name,):
            if not _is_safe_entry_name(stored):
                raise OfficePackageError(_UNSAFE_NAME + repr(stored))
        if name in names:
            raise OfficePackageError(_DUPLICATE_NAME + name)
        names.add(name)
        compressed += entry.compress_size
        uncompressed += entry.file_size
        if compressed > max_compressed:
            raise OfficePackageError(_PACKAGE_COMPRESSED)
        if uncompressed > max_uncompressed:
            raise OfficePackageError(_PACKAGE_UNCOMPRESSED)
        if entry.compress_size and float(entry.file_size) / float(entry.compress_size) > max_ratio:
            raise OfficePackageError(_SUSPICIOUS_RATIO + name)
        if entry.flag_bits & 0x1:
            raise OfficeUnsupportedPackageError(_ENCRYPTED)
        if (entry.external_attr >> 16) & _FILE_TYPE_MASK == _SYMLINK_TYPE:
            raise OfficePackageError(_SYMLINK_ENTRY + name)
        if _is_vba_project_part(name):
            raise OfficeUnsupportedPackageError(_MACRO_PACKAGE_ERROR)
    if CONTENT_TYPES not in names:
        raise OfficePackageError(_NO_CONTENT_TYPES)
    return names


# ---------------------------------------------------------------------------
# Package detection and part reading


def _local_name(tag: str | bytes) -> str:
    """The element name without its "{namespace}" part: everything after the first "}"."""
    if isinstance(tag, bytes):
        tag = tag.decode("utf-8")
    elif not isinstance(tag, str):
        raise TypeError(f"element name must be str or bytes, not {type(tag).__name__}")
    _, brace, local = tag.partition("}")
    return local if brace else tag


def _parse_xml(data: bytes, part: str) -> _Element:
    """The root element of one whole part, parsed without entities, DTD, network or recovery."""
    try:
        return _parse_fragment(data, part, own_limit_errors=False)
    except etree.XMLSyntaxError as error:
        raise OfficePackageError(_MALFORMED + part) from error


class _CorruptMemberAsZipError:
    """A member whose compressed data cannot be inflated fails as a ZIP error naming it.

    A class rather than a generator: it is entered once per member read.
    """

    __slots__ = ("_name",)

    def __init__(self, name: str) -> None:
        self._name = name

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        if isinstance(error, zlib.error):
            import zipfile

            message = f"Office package member {self._name} is corrupt: {error}"
            raise zipfile.BadZipFile(message) from error


# (Id, Type, Target, TargetMode) of each relationship of a relationships part.
_Relationships = tuple[tuple[str, str, str, str], ...]


class _KeptMembers:
    """Bytes of members already read whole (their CRC checked), up to a total budget.

    A member is given back only for an entry of the size and CRC it was read
    under, so a package changed since cannot be answered from here.
    """

    __slots__ = ("_data", "_lock", "_relationships", "_room")

    def __init__(self, budget: int) -> None:
        self._data: dict[str, tuple[int, int, bytes]] = {}
        # The relationships read from a kept relationships part, by its name.
        self._relationships: dict[str, _Relationships] = {}
        self._room = budget
        self._lock = threading.Lock()

    def keep(self, info: zipfile.ZipInfo, data: bytes) -> None:
        size = len(data)
        if size > _KEPT_MEMBER_LIMIT or size != info.file_size:
            return
        with self._lock:
            if info.filename not in self._data and size <= self._room:
                self._data[info.filename] = (info.CRC, size, data)
                self._room -= size

    def get(self, info: zipfile.ZipInfo) -> bytes | None:
        kept = self._data.get(info.filename)
        if kept is None or kept[0] != info.CRC or kept[1] != info.file_size:
            return None
        return kept[2]

    def keep_relationships(
        self, info: zipfile.ZipInfo, data: bytes, relationships: _Relationships
    ) -> None:
        """Keep what `data`, the bytes of a kept member, reads as; charged as much again."""
        with self._lock:
            kept = self._data.get(info.filename)
            if kept is None or kept[2] is not data or info.filename in self._relationships:
                return
            if len(data) <= self._room:
                self._relationships[info.filename] = relationships
                self._room -= len(data)

    def relationships(self, info: zipfile.ZipInfo) -> _Relationships | None:
        if self.get(info) is None:
            return None
        return self._relationships.get(info.filename)


_last_read: tuple[str, _KeptMembers] | None = None
_last_read_lock = threading.Lock()


def _kept_members(fingerprint: str) -> _KeptMembers:
    """The members kept from the package of `fingerprint`.

    Those of the package read last when it has that fingerprint (a write into
    a copy of the package just read finds its parts there), else a new record,
    now the last one. Without a fingerprint the record is not shared.
    """
    global _last_read
    if not fingerprint:
        return _KeptMembers(_KEPT_BUDGET)
    with _last_read_lock:
        if _last_read is not None and _last_read[0] == fingerprint:
            return _last_read[1]
        kept = _KeptMembers(_KEPT_BUDGET)
        _last_read = (fingerprint, kept)
        return kept


def _read_member(zf: zipfile.ZipFile, info: zipfile.ZipInfo, limit: int) -> bytes:
    """The bytes of one member, read within `limit` or taken from what the archive kept.

    Never more than one byte past the limit is decompressed; a negative limit
    reads nothing rather than everything.
    """
    from movra.office._archive import _OfficeArchive

    kept = zf.kept if isinstance(zf, _OfficeArchive) else None
    data = None if kept is None else kept.get(info)
    if data is None:
        with _CorruptMemberAsZipError(info.filename), zf.open(info) as stream:
            data = stream.read(max(limit + 1, 0))
        if kept is not None and len(data) <= limit:
            kept.keep(info, data)
    if len(data) > limit:
        raise OfficePackageError(_PART_TOO_LARGE + info.filename)
    return data


def _read_part_bytes(zf: zipfile.ZipFile, part: str, options: OfficeImportOptions) -> bytes:
    return _read_member(zf, zf.getinfo(part), options.max_unit_bytes)


def _read_office_xml(zf: zipfile.ZipFile, part: str, options: OfficeImportOptions) -> _Element:
    """Bounded read of one member and its parse; the root element."""
    return _parse_xml(_read_part_bytes(zf, part, options), part)


def _detect_ooxml_format(zf: zipfile.ZipFile, names: set[str], options: OfficeImportOptions) -> str:
    """The package type, "docx", "pptx", "xlsx" or "idml", from content types and markers.

    Every content type the package declares is tested for macro content first.
    """
    root = _read_office_xml(zf, CONTENT_TYPES, options)
    overrides: dict[str, str] = {}
    for child in root:
        tag = child.tag
        if not isinstance(tag, str):
            continue
        kind = _local_name(tag)
        if kind != "Default" and kind != "Override":
            continue
        content_type = child.get("ContentType") or ""
        if _is_macro_content_type(content_type):
            raise OfficeUnsupportedPackageError(_MACRO_PACKAGE_ERROR)
        if kind == "Override":
            overrides[(child.get("PartName") or "").lstrip("/")] = content_type
    declared = set(overrides.values())
    if not declared.isdisjoint(DOCX_MAIN_TYPES) or _DOCX_DOCUMENT in names:
        return "docx"
    if not declared.isdisjoint(PPTX_MAIN_TYPES) or _PRESENTATION in names:
        return "pptx"
    if "xl/workbook.xml" in names:
        return "xlsx"
    if any(name.startswith("Stories/") for name in names):
        return "idml"
    raise OfficeUnsupportedPackageError(_UNSUPPORTED_TYPE)


# ---------------------------------------------------------------------------
# DOCX part selection


def _docx_parts(names: set[str], options: OfficeImportOptions) -> list[str]:
    """The DOCX parts in reading order; "word/document.xml" first, present or not."""
    parts = [_DOCX_DOCUMENT]
    if options.include_headers_footers:
        parts.extend(
            sorted(
                name
                for name in names
                if name.startswith(("word/header", "word/footer")) and name.endswith(".xml")
            )
        )
    if options.include_comments and "word/comments.xml" in names:
        parts.append("word/comments.xml")
    for part in ("word/footnotes.xml", "word/endnotes.xml"):
        if part in names:
            parts.append(part)
    return parts


# ---------------------------------------------------------------------------
# PPTX part selection


def _slide_number(part: str) -> str:
    """The decimal digits of the part's stem, in order; "" when it has none."""
    stem = part.rpartition("/")[2]
    if "." in stem:
        stem = stem.rpartition(".")[0]
    return "".join(char for char in stem if char.isdecimal())


def _pptx_numeric_part_key(part: str) -> tuple[tuple[int, str], str]:
    """Sort key: the slide number by value (no digit limit), then the whole name.

    The value is compared as (count of significant digits, those digits in ASCII),
    which orders like the integer without ever converting the digit run.
    """
    digits = "".join(str(unicodedata.decimal(char)) for char in _slide_number(part))
    significant = digits.lstrip("0")
    return (len(significant), significant), part


def _matching_pptx_parts(names: Iterable[str], prefix: str, *, numeric: bool = False) -> list[str]:
    """The XML members under a name prefix, by numeric key or in name order."""
    matches = [
        name
        for name in names
        if name.startswith(prefix) and name.endswith(".xml") and "/_rels/" not in name
    ]
    if numeric:
        return sorted(matches, key=_pptx_numeric_part_key)
    return sorted(matches)


def _extend_distinct(parts: list[str], candidates: Iterable[str]) -> None:
    """Append each candidate that `parts` does not hold yet; the first place counts."""
    seen = set(parts)
    for candidate in candidates:
        if candidate not in seen:
            seen.add(candidate)
            parts.append(candidate)


def _relationship_part(source_part: str) -> str:
    """The relationships part of a part: "<folder>/_rels/<name>.rels"."""
    folder, _, last = source_part.rpartition("/")
    tail = f"_rels/{last}.rels"
    return f"{folder}/{tail}" if folder else tail


def _resolve_relationship_target(source_part: str, target: str) -> str:
    """The member name a relationship target designates from `source_part`.

    Absolute targets only lose their leading "/"; relative ones are joined to the
    source's folder and normalised. A result that leaves the package fails, either way.
    """
    if target.startswith("/"):
        result = target.lstrip("/")
    else:
        folder = source_part.rpartition("/")[0]
        result = _lexical_normpath(f"{folder}/{target}" if folder else target)
    if result == ".." or result.startswith("../"):
        raise OfficePackageError(_ESCAPING_TARGET + target)
    return result


def _relationships_of(
    zf: zipfile.ZipFile, part: str, options: OfficeImportOptions
) -> _Relationships:
    """(Id, Type, Target, TargetMode) of every relationship of a relationships part, in
    order, "" for an attribute it lacks; read once for an archive that keeps members."""
    from movra.office._archive import _OfficeArchive

    info = zf.getinfo(part)
    data = _read_member(zf, info, options.max_unit_bytes)
    kept = zf.kept if isinstance(zf, _OfficeArchive) else None
    found = None if kept is None else kept.relationships(info)
    if found is None:
        found = tuple(
            (
                relationship.get("Id") or "",
                relationship.get("Type") or "",
                relationship.get("Target") or "",
                relationship.get("TargetMode") or "",
            )
            for relationship in _parse_xml(data, part).iter(_RELATIONSHIP)
        )
        if kept is not None:
            kept.keep_relationships(info, data, found)
    return found


def _read_relationships(
    zf: zipfile.ZipFile, part: str, options: OfficeImportOptions
) -> dict[str, str]:
    """Id to Target of a relationships part, external relationships left out."""
    mapping: dict[str, str] = {}
    for identifier, _, target, mode in _relationships_of(zf, part, options):
        if identifier and target and mode != "External":
            mapping[identifier] = target
    return mapping


def _related_pptx_parts(
    zf: zipfile.ZipFile,
    names: set[str],
    source_parts: Iterable[str],
    relationship_suffix: str,
    options: OfficeImportOptions,
) -> list[str]:
    """Members reached from the source parts through relationships whose type ends so;
    first-reached order, no repetitions."""
    related: list[str] = []
    seen: set[str] = set()
    for source in source_parts:
        relationships = _relationship_part(source)
        if relationships not in names:
            continue
        for _, kind, target, mode in _relationships_of(zf, relationships, options):
            if not target or mode == "External" or not kind.endswith(relationship_suffix):
                continue
            part = _resolve_relationship_target(source, target)
            if part in names and part not in seen:
                seen.add(part)
                related.append(part)
    return related


def _presentation_slide_parts(
    zf: zipfile.ZipFile, names: set[str], options: OfficeImportOptions
) -> list[str]:
    """The slides in the order the presentation lists them; [] without a usable list."""
    if _PRESENTATION not in names or _PRESENTATION_RELS not in names:
        return []
    relationships = _read_relationships(zf, _PRESENTATION_RELS, options)
    root = _read_office_xml(zf, _PRESENTATION, options)
    slides: list[str] = []
    seen: set[str] = set()
    for entry in root.iter(_SLIDE_ENTRY):
        target = relationships.get(entry.get(_SLIDE_ENTRY_ID) or "")
        if target is None:
            continue
        part = _resolve_relationship_target(_PRESENTATION, target)
        if part in names and part not in seen:
            seen.add(part)
            slides.append(part)
    return slides


def _is_hidden_slide(root: _Element, part: str) -> bool:
    """Whether a slide part's root marks it hidden (show="0", "false", "no" or "off")."""
    if not part.startswith("ppt/slides/slide"):
        return False
    show = root.get("show")
    return show is not None and show.strip().lower() in _HIDDEN_VALUES


def _visible_pptx_slides(
    zf: zipfile.ZipFile, slides: Iterable[str], options: OfficeImportOptions
) -> list[str]:
    """The slides that are not hidden, in the same order."""
    return [
        slide
        for slide in slides
        if not _is_hidden_slide(_read_office_xml(zf, slide, options), slide)
    ]


def _pptx_parts(
    zf: zipfile.ZipFile,
    names: set[str],
    options: OfficeImportOptions,
) -> list[str]:
    """The PPTX parts in reading order, each kind under its switches.

    The candidate lists are computed (and their members read) whatever the
    switches of their kinds say; with hidden slides excluded, related parts are
    reached only from the visible slides.
    """
    with_hidden = options.include_hidden_slides
    slides = _presentation_slide_parts(zf, names, options)
    if not slides:
        slides = _matching_pptx_parts(names, "ppt/slides/slide", numeric=True)
    if not with_hidden:
        slides = _visible_pptx_slides(zf, slides, options)
    if with_hidden:
        notes = _matching_pptx_parts(names, "ppt/notesSlides/notesSlide", numeric=True)
    else:
        notes = _related_pptx_parts(zf, names, slides, "/notesSlide", options)
    layouts = _related_pptx_parts(zf, names, slides, "/slideLayout", options)
    if not layouts and with_hidden:
        layouts = _matching_pptx_parts(names, "ppt/slideLayouts/slideLayout")
    masters = _related_pptx_parts(zf, names, layouts, "/slideMaster", options)
    if not masters and with_hidden:
        masters = _matching_pptx_parts(names, "ppt/slideMasters/slideMaster")
    notes_masters = _related_pptx_parts(zf, names, notes, "/notesMaster", options)
    if not notes_masters and with_hidden:
        notes_masters = _matching_pptx_parts(names, "ppt/notesMasters/notesMaster")

    def slide_related(prefix: str, suffix: str, *, numeric: bool) -> list[str]:
        if with_hidden:
            return _matching_pptx_parts(names, prefix, numeric=numeric)
        return _related_pptx_parts(zf, names, slides, suffix, options)

    alt_text = options.include_alt_text
    layout_content = options.include_master_layout_content
    parts: list[str] = []
    if options.include_slides or alt_text:
        _extend_distinct(parts, slides)
    if (options.include_speaker_notes and options.include_notes) or alt_text:
        _extend_distinct(parts, notes)
    if (options.include_slide_layouts and layout_content) or alt_text:
        _extend_distinct(parts, layouts)
    if (options.include_slide_masters and layout_content) or alt_text:
        _extend_distinct(parts, masters)
    if options.include_notes_masters or alt_text:
        _extend_distinct(parts, notes_masters)
    if options.include_handout_masters or alt_text:
        _extend_distinct(parts, _matching_pptx_parts(names, "ppt/handoutMasters/handoutMaster"))
    if options.include_comments:
        _extend_distinct(parts, slide_related("ppt/comments/comment", "/comments", numeric=False))
    if options.include_charts:
        _extend_distinct(parts, slide_related("ppt/charts/chart", "/chart", numeric=True))
    if options.include_diagrams:
        _extend_distinct(parts, slide_related("ppt/diagrams/data", "/diagramData", numeric=True))
    if options.include_document_metadata:
        _extend_distinct(parts, _matching_pptx_parts(names, "docProps/core"))
        _extend_distinct(parts, _matching_pptx_parts(names, "docProps/custom"))
    return parts


# ---------------------------------------------------------------------------
# Built-in reader and the import facade (private modules, bound here by name)

from movra.office._driver import (  # noqa: E402, F401 - bound here, built on the above
    OfficeBackend,
    _base_language,
    _document_extensions,
    _progress_bar,
    _project_office_items,
    _use_worker,
    import_docx,
    import_docx_async,
    import_pptx,
    import_pptx_async,
    stream_docx,
    stream_pptx,
)
from movra.office._extract import (  # noqa: E402, F401
    _extract_alt_text,
    _extract_docx_part,
    _extract_pptx_alt_text,
    _extract_pptx_comments,
    _extract_pptx_metadata,
    _extract_pptx_paragraphs,
    _extract_pptx_part,
    _office_data,
    _OfficeUnit,
    _validate_pptx_text,
)
from movra.office._units import (  # noqa: E402, F401
    _iter_extract_units,
    _office_part,
    _open_package,
    _with_adjacent_context,
    _with_adjacent_context_items,
)
from movra.office._walks import (  # noqa: E402, F401
    DRAWING_NS,
    PPTX_METADATA_PROPERTIES,
    WORD_NS,
    _docx_container,
    _docx_paragraph_text,
    _is_pptx_comment_part,
    _is_pptx_metadata_part,
    _pptx_area,
    _pptx_area_enabled,
    _pptx_container,
    _pptx_metadata_property,
    _pptx_paragraph_text,
)

_BACKEND = OfficeBackend()

# Reinsertion: the driver of `OfficeBackend.reinsert` and the export entry points.
from movra.office._outputs import (  # noqa: E402, F401
    _reinsert,
    export_docx,
    export_docx_async,
    export_pptx,
    export_pptx_async,
)

OfficeBackend.reinsert = _reinsert  # type: ignore[attr-defined]

# Imported where used (the ZIP and digest modules serve the Office road only); still
# readable as attributes of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "_OfficeArchive": ("movra.office._archive", "_OfficeArchive"),
        "hashlib": ("hashlib", None),
        "tempfile": ("tempfile", None),
        "zipfile": ("zipfile", None),
    },
)
