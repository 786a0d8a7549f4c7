"""One translated copy of a DOCX or PPTX package, written entry by entry.

Every entry of the source is written in the source's order under a copy of its
record; the parts that carry text are parsed, checked for growth, rewritten and
serialised within ``max_unit_bytes``; every other entry is streamed across.
"""

from __future__ import annotations

import io
import re
import struct
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.io.atomic import raise_if_cancelled
from movra.office import backend as _backend
from movra.office._rewrite_diagram import _diagram_plan, _DiagramPlan, _rewrite_drawing
from movra.office.errors import (
    OfficePackageError,
    OfficeReinsertionError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
)
from movra.office.models import OfficeWarning
from movra.office.options import MissingTranslationPolicy, OfficeExportOptions

if TYPE_CHECKING:
    import zipfile

    from lxml import etree
    from lxml.etree import _Element

    from movra.office._spool import _TranslationSpool
else:
    from movra.parsers.tmx.xml_utils import etree

__all__: list[str] = []

_Cancellation = Any

_COPY_BUFFER_BYTES = 1048576
_FORCED_ZIP64_BYTES = 2_000_000_000
_ZIP64_EXTRA_ID = 0x0001

_REWRITTEN_TOO_LARGE = "Office rewritten XML part exceeds max_unit_bytes: "
_NOT_RETAINED = "Office XML writer was not configured to retain output"
_UNMATCHED_DRAWING = "Office diagram drawing left untranslated: its shapes do not match: "
_UNREADABLE = "Office rewritten XML part would not read back: "
_DOCTYPE_SEARCH_BYTES = 4096
_SERIALIZED_BYTES_PER_SOURCE_BYTE = 6
_DECLARATION_BYTES = 64
_UNSERIALIZABLE = "Unable to serialize Office XML part: "
_ENTRY_OVERFLOW = "Office ZIP entry exceeds its declared size: "
_ENTRY_MISMATCH = "Office ZIP entry size does not match its directory record: "
_EXTRA_TRANSLATIONS = " supplied translation unit(s) did not match source document"
_INVALID_ZIP = "Output Office package is not a valid ZIP archive"
_NOT_XML_CHARACTER = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


class _RewriteProgress:
    """The count of translations written into one package."""

    def __init__(self, units_consumed: int = 0) -> None:
        self.units_consumed = units_consumed


# ---------------------------------------------------------------------------
# Byte measures and the missing-translation policy


def _utf8_text_bytes(text: str) -> int:
    """The UTF-8 length of `text`; a lone surrogate counts 3."""
    return len(text.encode("utf-8", "surrogatepass"))


_ESCAPED_CONTENT = {"&": 5, "<": 4, ">": 4, "\r": 5}
_ESCAPED_ATTRIBUTE = {**_ESCAPED_CONTENT, '"': 6, "\t": 5, "\n": 5}


def _xml_escaped_upper_bytes(text: str, *, attribute: bool = False) -> int:
    """An upper bound of the length of `text` once escaped as element content or attribute."""
    escaped = _ESCAPED_ATTRIBUTE if attribute else _ESCAPED_CONTENT
    total = _utf8_text_bytes(text)
    for character, size in escaped.items():
        count = text.count(character)
        if count:
            total += count * (size - 1)
    return total


def _checked_translation(unit_id: str, text: str) -> str:
    """`text`, refused when it holds a character XML 1.0 cannot carry."""
    if _NOT_XML_CHARACTER.search(text):
        raise OfficeReinsertionError(
            f"Office translation for {unit_id} contains a character not permitted in XML 1.0"
        )
    return text


def _handle_missing_office_translation(
    unit_id: str,
    source: str,
    part: str,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    *,
    preserve_whitespace: bool = False,
) -> None:
    """Apply the missing-translation policy to a unit that has text but no translation."""
    if not source:
        return
    if not preserve_whitespace and not source.strip():
        return
    policy = options.missing_translation_policy
    message = "Missing translation for " + unit_id
    if policy == MissingTranslationPolicy.ERROR:
        raise OfficeReinsertionError(message)
    if policy == MissingTranslationPolicy.WARN:
        warnings.append(
            OfficeWarning(
                code="office.missing_translation", message=message, unit_id=unit_id, part=part
            )
        )


# ---------------------------------------------------------------------------
# Bounded serialisation


class _BoundedXmlWriter:
    """A byte sink that refuses the write that would pass its limit."""

    def __init__(self, limit: int, part: str, *, retain: bool) -> None:
        self._limit = limit
        self._part = part
        self._buffer: io.BytesIO | None = io.BytesIO() if retain else None
        self.bytes_written = 0

    def write(self, data: bytes) -> int:
        size = len(data)
        if size > self._limit - self.bytes_written:
            raise OfficeReinsertionError(_REWRITTEN_TOO_LARGE + self._part)
        if self._buffer is not None:
            self._buffer.write(data)
        self.bytes_written += size
        return size

    def flush(self) -> None:
        pass

    def value(self) -> bytes:
        if self._buffer is None:
            raise OfficeReinsertionError(_NOT_RETAINED)
        return self._buffer.getvalue()


def _document_type(xml: bytes) -> str | None:
    """The document type declaration of a part as it stands in `xml`, or none.

    The parser keeps the declared entities' references in the tree but writes no
    declaration of them, so a rewritten part carries this one over.
    """
    start = xml.find(b"<!DOCTYPE", 0, _DOCTYPE_SEARCH_BYTES)
    if start < 0 or b"<" in xml[:start].replace(b"<?", b"").replace(b"<!--", b""):
        return None
    quote = 0
    depth = 0
    position = start + 2
    while position < len(xml):
        byte = xml[position]
        if quote:
            if byte == quote:
                quote = 0
        elif xml.startswith(b"<!--", position):
            end = xml.find(b"-->", position + 4)
            if end < 0:
                return None
            position = end + 3
            continue
        elif byte in (0x22, 0x27):
            quote = byte
        elif byte == 0x5B:
            depth += 1
        elif byte == 0x5D:
            depth -= 1
        elif byte == 0x3E and depth <= 0:
            try:
                return xml[start : position + 1].decode("utf-8")
            except UnicodeDecodeError:
                return None
        position += 1
    return None


def _write_xml(
    root: _Element, writer: _BoundedXmlWriter, part: str, doctype: str | None = None
) -> None:
    """Serialise the document of `root` (or `root` alone when nested) into `writer`."""
    try:
        etree.ElementTree(root).write(
            writer, xml_declaration=True, encoding="UTF-8", doctype=doctype
        )
    except OfficeReinsertionError:
        raise
    except (etree.SerialisationError, TypeError, ValueError) as error:
        raise OfficeReinsertionError(_UNSERIALIZABLE + part) from error


def _serialize_xml_bounded(
    root: _Element, limit: int, part: str, doctype: str | None = None
) -> bytes:
    writer = _BoundedXmlWriter(limit, part, retain=True)
    _write_xml(root, writer, part, doctype)
    return writer.value()


def _serialized_xml_size(root: _Element, limit: int, part: str, doctype: str | None = None) -> int:
    if doctype is None and root.getparent() is not None:
        # An element within a part (a run's properties) is serialised in one piece,
        # as `_write_xml` writes it.
        try:
            size = len(etree.tostring(root, encoding="UTF-8", xml_declaration=True))
        except (etree.SerialisationError, TypeError, ValueError) as error:
            raise OfficeReinsertionError(_UNSERIALIZABLE + part) from error
        if size > limit:
            raise OfficeReinsertionError(_REWRITTEN_TOO_LARGE + part)
        return size
    writer = _BoundedXmlWriter(limit, part, retain=False)
    _write_xml(root, writer, part, doctype)
    return writer.bytes_written


def _checked_readable(data: bytes, part: str) -> bytes:
    """`data`, refused when the part's own parser would not read it back."""
    try:
        _backend._parse_xml(data, part)
    except OfficePackageError as error:
        raise OfficeReinsertionError(_UNREADABLE + part) from error
    return data


def _serialized_upper_bytes(source_bytes: int) -> int:
    """An upper bound of the serialised size of a part parsed from `source_bytes`
    bytes without a document type declaration.

    The writer never emits more than six bytes for one byte read: an escape
    (``&quot;`` for a quote in an attribute, ``&gt;``, or ``&amp;`` from a CDATA
    section) or one character of an encoding narrower than UTF-8; it adds nothing
    but its XML declaration.
    """
    return _SERIALIZED_BYTES_PER_SOURCE_BYTE * source_bytes + _DECLARATION_BYTES


def _preflight_xml_rewrite(
    root: _Element,
    part: str,
    file_format: str,
    translations: _TranslationSpool,
    options: OfficeExportOptions,
    cancellation: _Cancellation,
    doctype: str | None = None,
    source_bytes: int | None = None,
    carriers: list[Any] | None = None,
) -> None:
    """Refuse a part whose rewrite could pass ``max_unit_bytes``, before it changes.

    With the size of the part as read (`source_bytes`), the part is serialised to be
    measured only when a bound of its size leaves too little room. A PPTX part's
    alternative-text carriers go into `carriers` when given.
    """
    from movra.office._rewrite_docx import _docx_rewrite_growth
    from movra.office._rewrite_pptx import _pptx_rewrite_growth

    growth: Iterator[int]
    if file_format == "docx":
        growth = iter(_docx_rewrite_growth(root, part, translations, cancellation, options))
    else:
        growth = iter(
            _pptx_rewrite_growth(root, part, translations, options, cancellation, carriers)
        )
    try:
        added = next(growth, None)
        if added is None:
            return
        limit = options.max_unit_bytes
        exact = source_bytes is None or doctype is not None
        size = (
            _serialized_xml_size(root, limit, part, doctype)
            if source_bytes is None or doctype is not None
            else _serialized_upper_bytes(source_bytes)
        )
        while True:
            if size + added > limit:
                if not exact:
                    exact = True
                    size = _serialized_xml_size(root, limit, part, doctype)
                    continue
                raise OfficeReinsertionError(_REWRITTEN_TOO_LARGE + part)
            element = next(growth, None)
            if element is None:
                return
            added += element
    finally:
        close = getattr(growth, "close", None)
        if close is not None:
            close()


def _rewrite_xml_part(
    xml: bytes,
    part: str,
    file_format: str,
    translations: _TranslationSpool,
    progress: _RewriteProgress,
    options: OfficeExportOptions,
    warnings: list[OfficeWarning],
    cancellation: _Cancellation,
) -> bytes:
    """The bytes to store for one part: `xml` itself when nothing was written into it."""
    from movra.office._rewrite_docx import _rewrite_docx_part
    from movra.office._rewrite_pptx import _rewrite_pptx_part

    raise_if_cancelled(cancellation)
    root = _backend._parse_xml(xml, part)
    doctype = _document_type(xml)
    carriers: list[Any] = []
    _preflight_xml_rewrite(
        root, part, file_format, translations, options, cancellation, doctype, len(xml), carriers
    )
    before = progress.units_consumed
    if file_format == "docx":
        _rewrite_docx_part(root, part, translations, progress, options, warnings, cancellation)
    else:
        _rewrite_pptx_part(
            root,
            part,
            translations,
            progress,
            options,
            warnings,
            cancellation,
            carriers[0] if carriers else None,
        )
    if progress.units_consumed == before:
        return xml
    raise_if_cancelled(cancellation)
    data = _serialize_xml_bounded(root, options.max_unit_bytes, part, doctype)
    # The tree goes before the part is parsed again, so that two are never held at once.
    del root
    return _checked_readable(data, part)


def _rewrite_drawing_part(
    xml: bytes,
    part: str,
    pairs: list[tuple[int, str]],
    translations: _TranslationSpool,
    options: OfficeExportOptions,
) -> bytes:
    """The bytes to store for a diagram's cached drawing: `xml` itself when nothing changed."""
    root = _backend._parse_xml(xml, part)
    if not _rewrite_drawing(root, pairs, translations):
        return xml
    doctype = _document_type(xml)
    data = _serialize_xml_bounded(root, options.max_unit_bytes, part, doctype)
    return _checked_readable(data, part)


# ---------------------------------------------------------------------------
# Package copy


def _extra_without_zip64(extra: bytes) -> bytes:
    """The extra field without its zip64 records, the other records in order.

    The writer adds zip64 records of its own sizes; a copied one would carry the
    source's sizes in front of them. Bytes after the last whole record are kept.
    """
    kept = bytearray()
    offset = 0
    while offset + 4 <= len(extra):
        record_id, size = struct.unpack_from("<HH", extra, offset)
        end = offset + 4 + size
        if end > len(extra):
            break
        if record_id != _ZIP64_EXTRA_ID:
            kept += extra[offset:end]
        offset = end
    kept += extra[offset:]
    return bytes(kept)


def _copy_zip_info(info: zipfile.ZipInfo) -> zipfile.ZipInfo:
    """A new entry record carrying the metadata of the source entry `info`."""
    import zipfile

    copy = zipfile.ZipInfo(info.filename, info.date_time)
    copy.comment = info.comment
    copy.extra = _extra_without_zip64(info.extra)
    copy.internal_attr = info.internal_attr
    copy.external_attr = info.external_attr
    copy.create_system = info.create_system
    copy.compress_type = info.compress_type
    return copy


def _write_member(
    target: zipfile.ZipFile, record: zipfile.ZipInfo, chunks: Iterable[bytes], *, force_zip64: bool
) -> None:
    external_attr = record.external_attr
    with target.open(record, "w", force_zip64=force_zip64) as output:
        # The writer turns an attribute value of 0 into owner-only permissions.
        record.external_attr = external_attr
        for chunk in chunks:
            output.write(chunk)
    record.external_attr = external_attr


def _copy_zip_member(
    source: zipfile.ZipFile,
    target: zipfile.ZipFile,
    info: zipfile.ZipInfo,
    cancellation: _Cancellation,
) -> None:
    """Stream one entry of `source` into `target` under a copy of its record."""
    record = _copy_zip_info(info)
    if info.filename.endswith("/"):
        _write_member(target, record, (), force_zip64=False)
        return
    declared = info.file_size
    total = 0

    def chunks(stream: Any) -> Iterator[bytes]:
        nonlocal total
        while True:
            raise_if_cancelled(cancellation)
            chunk = stream.read(_COPY_BUFFER_BYTES)
            if not chunk:
                return
            total += len(chunk)
            if total > declared:
                raise OfficePackageError(_ENTRY_OVERFLOW + info.filename)
            yield chunk

    with _backend._CorruptMemberAsZipError(info.filename), source.open(info) as stream:
        _write_member(target, record, chunks(stream), force_zip64=declared >= _FORCED_ZIP64_BYTES)
    if total != declared:
        raise OfficePackageError(_ENTRY_MISMATCH + info.filename)


def _rewrite_package(
    source_path: Any,
    output_path: Any,
    file_format: str,
    translations: _TranslationSpool,
    options: OfficeExportOptions,
    cancellation: _Cancellation,
    fingerprint: str = "",
) -> tuple[list[OfficeWarning], int]:
    """Write the translated copy of the package at `source_path` to `output_path`.

    `fingerprint` is that of the source's bytes: the members a read of the same
    package kept are taken from there, not read again.
    """
    import zipfile

    warnings: list[OfficeWarning] = []
    progress = _RewriteProgress()
    with _backend._open_package(source_path, options) as source:
        source.kept = kept = _backend._kept_members(fingerprint)
        names = _backend._preflight_zip(source, options)
        raise_if_cancelled(cancellation)
        detected = _backend._detect_ooxml_format(source, names, options)
        if detected != file_format:
            raise OfficeUnsupportedPackageError(
                f"Expected {file_format.upper()} package, detected {detected.upper()}"
            )
        if file_format == "docx":
            parts = set(_backend._docx_parts(names, options))
            diagrams = _DiagramPlan()
        else:
            parts = set(_backend._pptx_parts(source, names, options))
            diagrams = _diagram_plan(source, names, parts, translations, options)
        for drawing in diagrams.unmatched:
            warnings.append(
                OfficeWarning(
                    code="office.diagram_drawing_unmatched",
                    message=_UNMATCHED_DRAWING + drawing,
                    part=drawing,
                )
            )
        with zipfile.ZipFile(output_path, "w", zipfile.ZIP_DEFLATED, allowZip64=True) as target:
            for info in source.infolist():
                raise_if_cancelled(cancellation)
                pairs = diagrams.drawings.get(info.filename)
                if pairs is not None and info.filename not in parts:
                    xml = _backend._read_member(source, info, options.max_unit_bytes)
                    data = _rewrite_drawing_part(xml, info.filename, pairs, translations, options)
                    _write_member(target, _copy_zip_info(info), (data,), force_zip64=False)
                elif info.filename in parts:
                    xml = _backend._read_member(source, info, options.max_unit_bytes)
                    data = _rewrite_xml_part(
                        xml,
                        info.filename,
                        file_format,
                        translations,
                        progress,
                        options,
                        warnings,
                        cancellation,
                    )
                    _write_member(target, _copy_zip_info(info), (data,), force_zip64=False)
                else:
                    # A member read whole before (a relationships part) is written
                    # from the bytes read.
                    read = kept.get(info)
                    if read is None:
                        _copy_zip_member(source, target, info, cancellation)
                        continue
                    _write_member(target, _copy_zip_info(info), (read,), force_zip64=False)
    raise_if_cancelled(cancellation)
    extra = translations.extra_count()
    if extra > 0:
        message = f"{extra}{_EXTRA_TRANSLATIONS}"
        if options.extra_translation_policy == "error":
            raise OfficeReinsertionError(message)
        warnings.append(OfficeWarning(code="office.extra_translation", message=message))
    return warnings, progress.units_consumed


# ---------------------------------------------------------------------------
# Validation of the written package


def _validate_written_package(
    path: Any, file_format: str, options: OfficeExportOptions, cancellation: _Cancellation
) -> None:
    """Refuse a written package that is no safe Office package of `file_format`."""
    import zipfile

    raise_if_cancelled(cancellation)
    if options.validation_mode == "off":
        return
    try:
        with _backend._open_package(path, options) as archive:
            names = _backend._preflight_zip(archive, options)
            raise_if_cancelled(cancellation)
            detected = _backend._detect_ooxml_format(archive, names, options)
    except (zipfile.BadZipFile, zipfile.LargeZipFile, EOFError) as error:
        raise OfficeValidationError(_INVALID_ZIP) from error
    if detected != file_format:
        raise OfficeValidationError("Output package is not " + file_format.upper())


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"zipfile": ("zipfile", None)})
