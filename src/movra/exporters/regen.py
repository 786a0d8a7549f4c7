"""Regeneration: a source file written again with one document's translations.

Every entry point checks its arguments and hands the request to one body: XLIFF 1.2
and TMX sources are rewritten here in one streaming pass (`_stream_xml_rewrite` of
`movra.exporters._xml_rewrite`), PO catalogues as text lines (`movra.exporters._po_rewrite`),
CSV tables row by row through the CSV reader's own parser, XLSX workbooks as a new
package whose one worksheet is rewritten row by row (`movra.exporters._xlsx_regen`),
JSON i18n sources by the JSON i18n regenerator, HTML, IDML, DOCX and PPTX sources by
the writers of those formats. A body opens its atomic output before its source and
leaves it last, so the output path may name the source itself, and a failed or
cancelled run leaves the target as it was. An asynchronous twin checks at the call
and runs the whole body in one worker thread per await.

The bodies read the document only through `_UnitProvider` (`movra.exporters._regen_units`,
with the target columns of CSV and XLSX tables); a streamed document is
read forward once, so its units are found when the source lists its records in the
document's order (the document was read from that source). Unit ids are formed again
by the readers' rule, repeats numbered id#2, id#3 as the readers number them.
"""

from __future__ import annotations

import contextlib
import copy
import importlib
import inspect
import os
from collections.abc import Callable, Coroutine, Iterator, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import movra._arguments as _args
import movra.exporters.docx as _docx_writer
import movra.exporters.html as _html_writer
import movra.exporters.idml as _idml_writer
import movra.exporters.pptx as _pptx_writer
from movra._unit_errors import unit_write_error
from movra.compat import deferred_imports
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from movra.export_projection import prepare_export_document
from movra.exporters._po_rewrite import _NativePoIds, _PoRewriter
from movra.exporters._regen_units import (
    _layout_target_locale,
    _replacement_for_unit,
    _target_columns_for_layout,
    _UnitProvider,
)
from movra.exporters._xliff_inline import as_xliff_codes
from movra.exporters._xlsx_regen import _regen_xlsx
from movra.exporters._xml_rewrite import (
    _XML_HEAD,
    XLIFF_NS,
    _replace_xml_payload,
    _stream_xml_rewrite,
    _target_parts,
    _target_tag_map,
)
from movra.exporters.xliff import _chosen_translation, _target_attributes
from movra.io import spool
from movra.io.atomic import atomic_output_path, raise_if_cancelled, run_cancellable_export
from movra.parsers._tabular_extraction import unit_ids
from movra.parsers.csv.extraction import CsvExtractor
from movra.parsers.interchange import iter_native_po_records, open_native_po_reader
from movra.parsers.po.extraction import _NOT_XML_1_0, _is_xml_1_0, _PoIdIndex
from movra.parsers.po.stream import _cr_ends_lines, _declared_charset, _LiteralError
from movra.parsers.tmx.xml_utils import check_xml_prolog, local_name
from movra.tabular import (
    build_import_options,
    make_tabular_data,
    normalize_language_header,
    resolve_tabular_layout,
)

if TYPE_CHECKING:
    from lxml import etree

    from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
    from movra.office.options import OfficeExportOptions
else:
    from movra.parsers.tmx.xml_utils import etree

__all__ = [
    "regen_csv",
    "regen_csv_async",
    "regen_docx",
    "regen_docx_async",
    "regen_html",
    "regen_html_async",
    "regen_idml",
    "regen_idml_async",
    "regen_json_i18n",
    "regen_json_i18n_async",
    "regen_po",
    "regen_po_async",
    "regen_pptx",
    "regen_pptx_async",
    "regen_tmx",
    "regen_tmx_async",
    "regen_xliff",
    "regen_xliff_async",
    "regen_xlsx",
    "regen_xlsx_async",
]

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]
_Cancellation = Any

_XML_LANG = _XML_HEAD + "lang"

# Characters of a PO catalogue read at a time by the line pass: each piece is held
# about four times over (read, joined, rewritten, encoded) while it is written.
_PO_READ_CHARACTERS = 1 << 18


def _stored_locale(unit: Data, language: str | None) -> str | None:
    """The key of the unit's translation for a language named in the file.

    Readers store translations under the normalised tag (de_de as de-DE): that key is
    taken when the unit has nothing under the language as the file spells it.
    """
    if not language or language in unit.targets:
        return language
    normalised = normalize_language_header(language)
    if normalised and normalised in unit.targets:
        return normalised
    return language


# ---------------------------------------------------------------------------
# XLIFF 1.2


# The records of the two generations: an XLIFF 1.x `trans-unit`, an XLIFF 2 `segment`.
_XLIFF_RECORDS = frozenset(("trans-unit", "segment"))

# An XLIFF 2 segment's state for a translation's status, as the readers read it back.
_V2_STATES = {
    TranslationStatus.APPROVED: "final",
    TranslationStatus.REVIEWED: "reviewed",
    TranslationStatus.TRANSLATED: "translated",
    TranslationStatus.NEW: "initial",
}
_V2_STATUS = {state: status for status, state in _V2_STATES.items()}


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
    check_xml_prolog(original_filepath, "XLIFF")
    file_stack: list[tuple[int, str | None]] = []
    file_index = 0
    # Read from the root, as the readers read it: a version that does not begin with
    # "1" is XLIFF 2, whose records are the segments of its units.
    record_name = "trans-unit"
    root_language: str | None = None
    # The ids of the open XLIFF 2 units ("" for one without).
    unit_stack: list[str] = []
    with (
        _UnitProvider(
            document, resolve_placeholders=resolve_placeholders, output=output_path
        ) as provider,
        _PoIdIndex(spool.SPOOL_MEMORY_BYTES) as ids,
    ):

        def start_element(element: Any) -> None:
            nonlocal file_index, record_name, root_language
            name = local_name(element.tag)
            if element.getparent() is None:
                if not (element.get("version") or "1.2").startswith("1"):
                    record_name = "segment"
                    root_language = element.get("trgLang")
            elif name == "file":
                language = element.get("target-language") if root_language is None else None
                file_stack.append((file_index, language or root_language))
                file_index += 1
            elif name == "unit" and record_name == "segment":
                unit_stack.append(element.get("id") or "")

        def end_element(element: Any) -> None:
            name = local_name(element.tag)
            if name == "file":
                file_stack.pop()
            elif name == "unit" and record_name == "segment":
                unit_stack.pop()

        def record_id(record: Any, ordinal: int) -> str:
            own = record.get("id") or ""
            if record_name == "trans-unit":
                return own or str(ordinal)
            unit = unit_stack[-1] if unit_stack else ""
            if unit and own:
                return unit + ":" + own
            return unit or own or str(ordinal)

        def rewrite_unit(record: Any) -> None:
            if local_name(record.tag) != record_name:
                # A record of the other generation, which the readers do not read.
                return
            if not file_stack:
                # Counted as the reader counts it; left as it is.
                ids.unique(record_id(record, 0))
                return
            ordinal, file_language = file_stack[-1]
            unit_id = ids.unique(record_id(record, ordinal))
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
            if not target_locale:
                locale = _stored_locale(unit, locale)
            replacement = _replacement_for_unit(unit, locale)
            if replacement is None:
                return
            try:
                _replace_xliff_target(record, unit, replacement, locale)
            except ValueError as error:
                raise unit_write_error(unit_id, unit, error, output_path) from None

        _stream_xml_rewrite(
            original_filepath,
            output_path,
            record_name=_XLIFF_RECORDS,
            rewrite_record=rewrite_unit,
            on_start=start_element,
            on_end=end_element,
            cancellation=cancellation,
        )


def _replace_xliff_target(record: Any, unit: Data, replacement: str, locale: str | None) -> None:
    """The translation written into the target of a `trans-unit` or an XLIFF 2 `segment`."""
    source = segmented = target = None
    for child in record:
        name = _local(child.tag)
        if name == "source":
            if source is None:
                source = child
        elif name == "seg-source":
            if segmented is None:
                segmented = child
        elif name == "target":
            target = child
            break
    parts = _target_parts(unit, locale)
    tag_map = _target_tag_map(unit, locale)
    version_two = _local(record.tag) != "trans-unit"
    if version_two:
        parts, tag_map = _with_code_points(replacement, parts, tag_map)
    elif tag_map:
        # Codes read from TMX are written as the XLIFF writer writes them.
        tag_map = as_xliff_codes(parts, tag_map)
    before = None
    if target is None:
        if not version_two:
            target = etree.Element("{" + XLIFF_NS + "}target")
        else:
            # In the segment's own namespace: XLIFF 2.0 and 2.1 share one.
            target = etree.Element(record.tag[: record.tag.find("}") + 1] + "target")
        # After the source's segmentation when there is one, as the schema orders them.
        anchor = segmented if segmented is not None else source
        if anchor is None:
            record.insert(0, target)
        else:
            following = anchor.getnext()
            if following is None:
                record.append(target)
            else:
                following.addprevious(target)
    elif not parts and not len(target):
        # Text only, before and after.
        if (target.text or "") == replacement:
            return
    else:
        before = _content_form(target)
        original = copy.deepcopy(target)
    _replace_xml_payload(target, replacement, parts, tag_map)
    if before is None or _content_form(target) != before:
        if version_two:
            _follow_segment_state(record, unit, locale)
        else:
            _follow_status(record, target, unit, locale)
    else:
        # Unchanged: the target as written, its CDATA sections and prefixes included.
        record.replace(target, original)


def _with_code_points(
    replacement: str, parts: Sequence[Any], tag_map: Mapping[str, TieData]
) -> tuple[Sequence[Any], Mapping[str, TieData]]:
    """An XLIFF 2 translation's characters that XML 1.0 cannot hold, as ``cp`` codes.

    A surrogate, which names no character, is left for the write to refuse.
    """
    if not parts:
        if _is_xml_1_0(replacement):
            return parts, tag_map
        parts = (TextPart(replacement),)
    elif all(type(part) is not TextPart or _is_xml_1_0(part.value) for part in parts):
        return parts, tag_map
    codes = dict(tag_map)
    written: list[Any] = []
    for part in parts:
        if type(part) is not TextPart:
            written.append(part)
            continue
        text = part.value
        start = 0
        for found in _NOT_XML_1_0.finditer(text):
            character = found.group()
            if "\ud800" <= character <= "\udfff":
                continue
            if found.start() > start:
                written.append(TextPart(text[start : found.start()]))
            number = len(codes)
            while f"cp{number}" in codes:
                number += 1
            ref = f"cp{number}"
            codes[ref] = TieData(
                id=ref,
                type=TieType.CUSTOM_STANDALONE,
                attributes={"hex": f"{ord(character):04X}"},
                original_name="cp",
            )
            written.append(CodePart(ref))
            start = found.end()
        if start < len(text):
            written.append(TextPart(text[start:]))
    return written, codes


def _content_form(element: Any) -> list[object]:
    """The element's content as it reads back, comparable before and after a rewrite.

    Names are taken as the written file binds them: an element made without a namespace
    is written unprefixed, in the default namespace around it. Comments and processing
    instructions are left out (a translation holds none, and an unchanged target keeps
    its own); CDATA sections count as the text they hold.
    """
    form: list[object] = []
    _append_content_form(element, form)
    return form


def _append_content_form(element: Any, form: list[object]) -> None:
    tag = element.tag
    if tag[:1] != "{":
        default = element.nsmap.get(None)
        if default:
            tag = "{" + default + "}" + tag
    form.append(tag)
    form.append(sorted(element.attrib.items()))
    text = [element.text or ""]
    for child in element:
        if isinstance(child.tag, str):
            form.append("".join(text))
            text = []
            _append_content_form(child, form)
        text.append(child.tail or "")
    form.append("".join(text))
    form.append(None)


def _follow_status(trans_unit: Any, target: Any, unit: Data, locale: str | None) -> None:
    """A changed target's state as the translation's status writes it.

    A status that writes no state leaves the target's as it is.
    """
    _text, status, _parts, _map, chosen = _chosen_translation(unit, locale)
    attributes = _target_attributes(
        status, chosen.extensions if chosen is not None else unit.extensions
    )
    if attributes is None:
        return
    target.set("state", attributes["state"])
    if status is not TranslationStatus.APPROVED and trans_unit.get("approved") == "yes":
        # It would read back as approved whatever the state says.
        del trans_unit.attrib["approved"]


def _follow_segment_state(segment: Any, unit: Data, locale: str | None) -> None:
    """A changed XLIFF 2 target's segment state as the translation's status writes it.

    A state that already reads as that status, and a status with no state, stay.
    """
    status = _chosen_translation(unit, locale)[1]
    state = _V2_STATES.get(status)
    if state is None:
        return
    written = (segment.get("state") or "initial").lower()
    if _V2_STATUS.get(written) is not status:
        segment.set("state", state)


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
    check_xml_prolog(original_filepath, "TMX")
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

    # The locale a tu without a variant of it is given one of.
    wanted = target_locale or document.target_locale
    with (
        _UnitProvider(
            document, resolve_placeholders=resolve_placeholders, output=output_path
        ) as provider,
        _PoIdIndex(spool.SPOOL_MEMORY_BYTES) as ids,
    ):

        def translate(segment: Any, unit_id: str, locale: str | None) -> bool:
            """Whether the unit has a translation for ``locale``, written into ``segment``
            (its inline codes as elements)."""
            unit = provider.get(unit_id, locale)
            if unit is not None and not target_locale:
                locale = _stored_locale(unit, locale)
            replacement = _replacement_for_unit(unit, locale)
            if unit is None or replacement is None:
                return False
            _replace_xml_payload(
                segment, replacement, _target_parts(unit, locale), _target_tag_map(unit, locale)
            )
            return True

        def rewrite_unit(tu: Any) -> None:
            nonlocal generated_index
            tuid = tu.get("tuid")
            if tuid:
                base = tuid
            else:
                base = f"auto_{generated_index}"
                generated_index += 1
            unit_id = ids.unique(base)
            last_tuv = None
            # Whether a variant of the target locale was found.
            placed = False
            for tuv in tu:
                if _local(tuv.tag) != "tuv":
                    continue
                last_tuv = tuv
                language = tuv.get(_XML_LANG) or tuv.get("lang") or ""
                is_source, other_target = verdicts.get(language) or verdict(language)
                if is_source or other_target:
                    continue
                if not placed and wanted:
                    placed = not language or _same_locale(language, wanted)
                if target_locale:
                    locale: str | None = target_locale
                elif language:
                    locale = language
                else:
                    locale = document.target_locale
                segment = next((child for child in tuv if _local(child.tag) == "seg"), None)
                if segment is not None:
                    translate(segment, unit_id, locale)
            if placed or last_tuv is None or not wanted or verdict(wanted)[0]:
                return
            # A tu without a variant of the target locale gets one after its last.
            added = etree.Element("tuv", {_XML_LANG: wanted})
            segment = etree.SubElement(added, "seg")
            if not translate(segment, unit_id, wanted):
                return
            # Laid out as the last variant is.
            if len(last_tuv) and not (last_tuv.text or "").strip():
                added.text, segment.tail = last_tuv.text, last_tuv[-1].tail
            previous = last_tuv.getprevious()
            indent = tu.text if previous is None else previous.tail
            added.tail = last_tuv.tail
            last_tuv.tail = indent
            last_tuv.addnext(added)

        _stream_xml_rewrite(
            original_filepath,
            output_path,
            record_name="tu",
            rewrite_record=rewrite_unit,
            cancellation=cancellation,
        )


# ---------------------------------------------------------------------------
# PO


def _regen_po(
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
    locale = target_locale if target_locale else document.target_locale
    # Lines are read and written in the charset the readers decode the catalogue with, so
    # that its declaration stays true.
    charset = _declared_charset(original_filepath)
    with open(original_filepath, "rb") as probe:
        lone_cr = _cr_ends_lines(probe)
    with (
        atomic_output_path(
            Path(output_path), "w", cancellation=cancellation, encoding=charset, newline=""
        ) as out,
        _UnitProvider(
            document, resolve_placeholders=resolve_placeholders, text_output=output_path
        ) as provider,
        _NativePoIds(_whole_document_bytes(document, original_filepath)) as ids,
        open(original_filepath, encoding=charset, newline="") as source,
    ):
        rewriter = _PoRewriter(provider, document, ids, locale, charset)
        try:
            _rewrite_po_lines(source, out.write, rewriter, cancellation, lone_cr)
        except (_LiteralError, UnicodeDecodeError):
            # A literal the line pass decodes, or text read in the charset, fails without
            # its place: an import of the catalogue names its first fault.
            placed = _catalogue_error(original_filepath)
            if placed is None:
                raise
            raise placed from None
        provider.read_to_end(cancellation)


def _catalogue_error(path: _Path) -> ValueError | None:
    """The error an import of the catalogue at ``path`` fails with, or None; read as a
    stream, so that a streamed document's regeneration stays in bounded memory."""
    try:
        for _ in iter_native_po_records(open_native_po_reader(os.fspath(path))):
            pass
    except UnicodeError:
        return None
    except ValueError as error:
        return error
    return None


# Slot-table bytes a registry takes for one id, at most (while it doubles), halved: the
# registry keeps twice the size it is given resident.
_REGISTRY_BYTES_PER_UNIT = 72


def _whole_document_bytes(document: Structure, original_filepath: _Path) -> int:
    """The catalogue's size when the document holds all its units in memory, else 0; no
    more than its units' share of the table, whose ids come from the catalogue."""
    if type(document) is not BaseStructure:
        return 0
    try:
        size = max(os.stat(original_filepath).st_size, 0)
    except (OSError, TypeError, ValueError):
        return 0
    return min(size, len(document.data) * _REGISTRY_BYTES_PER_UNIT)


def _rewrite_po_lines(
    source: Any,
    write: Callable[[str], Any],
    rewriter: _PoRewriter,
    cancellation: Any,
    lone_cr: bool = True,
) -> None:
    """Every line of ``source`` written again, through the native line pass: the text
    is read in pieces, and the block a piece ends in waits for the next one. A carriage
    return alone ends a line only with ``lone_cr`` (as the readers cut the file)."""
    from movra._movra_native import rewrite_po_text  # type: ignore[attr-defined]

    poll = None if cancellation is None else lambda: raise_if_cancelled(cancellation)
    entry = rewriter.native_entry
    lookup = rewriter.native_lookup()
    check = rewriter.check
    rest = ""
    first = True
    size = _PO_READ_CHARACTERS
    while True:
        raise_if_cancelled(cancellation)
        piece = source.read(size)
        final = not piece
        text = rest + piece if rest else piece
        written, rest, first = rewrite_po_text(
            text, final, first, entry, poll, lookup, check, lone_cr
        )
        write(written)
        if final:
            return
        # A long block is read on in pieces at least its size, so each is scanned a
        # bounded number of times.
        size = max(_PO_READ_CHARACTERS, len(rest))


# ---------------------------------------------------------------------------
# CSV


def _prepend_row(first: list[str], rows: Iterator[list[str]]) -> Iterator[list[str]]:
    yield first
    yield from rows


def _replace_row_targets(
    row: list[str],
    provider: _UnitProvider,
    document: Structure,
    unit_id: str,
    columns: tuple[tuple[str | None, int], ...],
) -> None:
    for column_locale, index in columns:
        locale = column_locale if column_locale else document.target_locale
        text = _replacement_for_unit(provider.get(unit_id, locale), locale)
        if text is None:
            continue
        if len(row) <= index:
            row.extend([""] * (index + 1 - len(row)))
        row[index] = text


def _regen_csv(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None,
    source_locale: str,
    header_mode: str,
    include_header_as_data: bool,
    source_column: str,
    target_column: str,
    target_columns: Mapping[str, str] | None,
    id_column: str,
    status_column: str,
    comment_column: str,
    preserve_extra_columns: bool,
    strict_language_headers: bool,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    import csv

    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_str(source_locale)
    _args.check_bool(resolve_placeholders)
    source_path = Path(original_filepath)
    target_path = Path(output_path)
    options = build_import_options(
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
    )
    # Rows come from the CSV reader's own parser, so ids and layouts agree with the import.
    rows = CsvExtractor(os.fspath(source_path))._rows()
    with (
        atomic_output_path(
            target_path, "w", cancellation=cancellation, encoding="utf-8", newline=""
        ) as out,
        _UnitProvider(
            document, resolve_placeholders=resolve_placeholders, text_output=output_path
        ) as provider,
        contextlib.closing(rows),
    ):
        raise_if_cancelled(cancellation)
        first = next(rows, None)
        if first is None:
            return
        layout = resolve_tabular_layout(
            first,
            len(first),
            options,
            source_locale or document.source_locale,
            target_locale or document.target_locale,
            "csv",
        )
        columns = _target_columns_for_layout(document, layout, target_locale)
        line_end, ends_with_line_end = _csv_line_ends(source_path)
        # Rows are formatted with CRLF ends, so that a field holding either character is
        # quoted; each row's end is written as the source's before the next row, the
        # last one only where the source has one.
        line = _RowLine()
        writerow = csv.writer(line).writerow
        write = out.write
        separator = ""
        if layout.has_header and not layout.include_header_as_data:
            writerow(first)
            write(line.text[:-2])
            separator = line_end
            data_rows: Iterator[list[str]] = rows
        else:
            data_rows = _prepend_row(first, rows)
        row_locale = _layout_target_locale(layout)
        with unit_ids() as ids:
            for row_index, row in enumerate(data_rows):
                raise_if_cancelled(cancellation)
                unit_id = ids.unique(
                    make_tabular_data(row, row_index, layout, "csv", row_locale)[0]
                )
                if columns:
                    _replace_row_targets(row, provider, document, unit_id, columns)
                writerow(row)
                write(separator)
                write(line.text[:-2])
                separator = line_end
        if ends_with_line_end:
            write(line_end)


class _RowLine:
    """Takes the one line a CSV writer writes per row."""

    __slots__ = ("text",)

    def __init__(self) -> None:
        self.text = ""

    def write(self, text: str) -> None:
        self.text = text


# How far the first line end is looked for.
_LINE_END_SCAN_BYTES = 65536


def _csv_line_ends(path: Path) -> tuple[str, bool]:
    """The line end of the file's first row (CRLF when it has none) and whether the file
    ends with a line end."""
    with open(path, "rb") as handle:
        head = handle.read(_LINE_END_SCAN_BYTES)
        if not head:
            return "\r\n", False
        handle.seek(-1, os.SEEK_END)
        return _first_row_end(head), handle.read(1) in (b"\n", b"\r")


def _first_row_end(head: bytes) -> str:
    """The first line end outside a quoted field, as the CSV reader splits rows."""
    position = 0
    size = len(head)
    field_start = True
    while position < size:
        byte = head[position]
        if byte == 0x22 and field_start:  # '"' opens a quoted field
            position = head.find(b'"', position + 1)
            while position >= 0 and head[position + 1 : position + 2] == b'"':
                position = head.find(b'"', position + 2)
            if position < 0:
                break
        elif byte == 0x0D:
            return "\r\n" if head[position + 1 : position + 2] == b"\n" else "\r"
        elif byte == 0x0A:
            return "\n"
        field_start = byte == 0x2C
        position += 1
    return "\r\n"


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


def _check_csv(
    document: object,
    target_locale: object,
    source_locale: object,
    header_mode: object,
    include_header_as_data: object,
    source_column: object,
    target_column: object,
    target_columns: object,
    id_column: object,
    status_column: object,
    comment_column: object,
    preserve_extra_columns: object,
    strict_language_headers: object,
    resolve_placeholders: object,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_str(source_locale)
    _args.check_str(header_mode)
    _args.check_bool(include_header_as_data)
    _args.check_str(source_column)
    _args.check_str(target_column)
    if target_columns is not None and not isinstance(target_columns, Mapping):
        raise _args.kind_error("Mapping or None", target_columns)
    _args.check_str(id_column)
    _args.check_str(status_column)
    _args.check_str(comment_column)
    _args.check_bool(preserve_extra_columns)
    _args.check_bool(strict_language_headers)
    _args.check_bool(resolve_placeholders)


def _module(name: str) -> Any:
    return importlib.import_module(name)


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
    """Write the XLIFF file ``original_filepath`` again at ``output_path``, translated.

    Each ``trans-unit`` (XLIFF 1.2) or ``segment`` (XLIFF 2.0 and 2.1) the document holds
    gets its translation in its ``target`` (created after ``source`` when missing);
    everything else passes through.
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
    translation with its inline codes; no variant is created.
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


def regen_po(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the PO or POT file ``original_filepath`` again at ``output_path``, translated.

    The msgstr directives of the entries the document translates carry the translation,
    each on one line; every other line passes through as read. The catalogue is read and
    written in the charset it declares.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regen_po(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regen_po_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_po`, in a worker thread; checks the arguments at the call."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _run_body(
        _regen_po, document, original_filepath, output_path, target_locale, resolve_placeholders
    )


def regen_csv(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> None:
    """Write the CSV file ``original_filepath`` again at ``output_path``, translated.

    The layout keywords must be those of the import: rows are keyed as the CSV reader
    keys them. Only target cells change; the file is written back in the comma dialect.
    """
    _check_csv(
        document,
        target_locale,
        source_locale,
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        target_columns,
        id_column,
        status_column,
        comment_column,
        preserve_extra_columns,
        strict_language_headers,
        resolve_placeholders,
    )
    _regen_csv(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        source_locale=source_locale,
        header_mode=header_mode,
        include_header_as_data=include_header_as_data,
        source_column=source_column,
        target_column=target_column,
        target_columns=target_columns,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        preserve_extra_columns=preserve_extra_columns,
        strict_language_headers=strict_language_headers,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regen_csv_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_csv`, in a worker thread; checks the arguments at the call."""
    _check_csv(
        document,
        target_locale,
        source_locale,
        header_mode,
        include_header_as_data,
        source_column,
        target_column,
        target_columns,
        id_column,
        status_column,
        comment_column,
        preserve_extra_columns,
        strict_language_headers,
        resolve_placeholders,
    )

    async def run() -> None:
        def work(cancellation: Any) -> None:
            _regen_csv(
                document,
                original_filepath,
                output_path,
                target_locale=target_locale,
                source_locale=source_locale,
                header_mode=header_mode,
                include_header_as_data=include_header_as_data,
                source_column=source_column,
                target_column=target_column,
                target_columns=target_columns,
                id_column=id_column,
                status_column=status_column,
                comment_column=comment_column,
                preserve_extra_columns=preserve_extra_columns,
                strict_language_headers=strict_language_headers,
                resolve_placeholders=resolve_placeholders,
                cancellation=cancellation,
            )

        await run_cancellable_export(work)

    return run()


def _check_xlsx(document: object, arguments: dict[str, Any]) -> None:
    _check_csv(
        document,
        arguments["target_locale"],
        arguments["source_locale"],
        arguments["header_mode"],
        arguments["include_header_as_data"],
        arguments["source_column"],
        arguments["target_column"],
        arguments["target_columns"],
        arguments["id_column"],
        arguments["status_column"],
        arguments["comment_column"],
        arguments["preserve_extra_columns"],
        arguments["strict_language_headers"],
        arguments["resolve_placeholders"],
    )
    _args.check_str(arguments["sheet_name"])
    _args.check_int(arguments["sheet_index"])


def regen_xlsx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> None:
    """Write the XLSX workbook ``original_filepath`` again at ``output_path``, translated.

    The layout keywords must be those of the import: rows are keyed as the XLSX reader
    keys them. Only the target cells of the chosen worksheet change, as inline strings;
    every other member of the package keeps its content.
    """
    arguments: dict[str, Any] = {
        "target_locale": target_locale,
        "source_locale": source_locale,
        "header_mode": header_mode,
        "include_header_as_data": include_header_as_data,
        "source_column": source_column,
        "target_column": target_column,
        "target_columns": target_columns,
        "id_column": id_column,
        "status_column": status_column,
        "comment_column": comment_column,
        "sheet_name": sheet_name,
        "sheet_index": sheet_index,
        "preserve_extra_columns": preserve_extra_columns,
        "strict_language_headers": strict_language_headers,
        "resolve_placeholders": resolve_placeholders,
    }
    _check_xlsx(document, arguments)
    _regen_xlsx(document, original_filepath, output_path, **arguments, cancellation=None)


@inspect.markcoroutinefunction
def regen_xlsx_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    source_locale: str = "",
    header_mode: str = "auto",
    include_header_as_data: bool = False,
    source_column: str = "auto",
    target_column: str = "auto",
    target_columns: Mapping[str, str] | None = None,
    id_column: str = "auto",
    status_column: str = "auto",
    comment_column: str = "auto",
    sheet_name: str = "",
    sheet_index: int = 0,
    preserve_extra_columns: bool = True,
    strict_language_headers: bool = True,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_xlsx`, in a worker thread; checks the arguments at the call."""
    arguments: dict[str, Any] = {
        "target_locale": target_locale,
        "source_locale": source_locale,
        "header_mode": header_mode,
        "include_header_as_data": include_header_as_data,
        "source_column": source_column,
        "target_column": target_column,
        "target_columns": target_columns,
        "id_column": id_column,
        "status_column": status_column,
        "comment_column": comment_column,
        "sheet_name": sheet_name,
        "sheet_index": sheet_index,
        "preserve_extra_columns": preserve_extra_columns,
        "strict_language_headers": strict_language_headers,
        "resolve_placeholders": resolve_placeholders,
    }
    _check_xlsx(document, arguments)

    async def run() -> None:
        def work(cancellation: Any) -> None:
            _regen_xlsx(
                document, original_filepath, output_path, **arguments, cancellation=cancellation
            )

        await run_cancellable_export(work)

    return run()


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
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, text_output=output_path
    )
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
    prepared = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, text_output=output_path
    )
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
    _html_writer.export_html(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


async def _html_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    resolve_placeholders: bool,
) -> None:
    await _html_writer.export_html_async(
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
    _idml_writer.export_idml(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


async def _idml_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    resolve_placeholders: bool,
) -> None:
    await _idml_writer.export_idml_async(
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
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write the DOCX package ``original_filepath`` again; returns the export's result."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _docx_writer.export_docx(
        document,
        output_path,
        source_docx=original_filepath,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


async def _docx_async(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    target_locale: str | None,
    resolve_placeholders: bool,
) -> OfficeExportResult:
    return await _docx_writer.export_docx_async(
        document,
        output_path,
        source_docx=original_filepath,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def regen_docx_async(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """As `regen_docx`, in the writer's worker thread; resolves to the export's result."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _docx_async(
        document, original_filepath, output_path, target_locale, resolve_placeholders
    )


def regen_pptx(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write the PPTX package ``original_filepath`` again; returns the export's result."""
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _pptx_writer.export_pptx(
        document,
        output_path,
        source_pptx=original_filepath,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


async def _pptx_async(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    target_locale: str | None,
    options: OfficeExportOptions | None,
    resolve_placeholders: bool,
) -> OfficeExportResult:
    return await _pptx_writer.export_pptx_async(
        document,
        output_path,
        source_pptx=original_filepath,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def regen_pptx_async(
    document: BaseStructure | StreamingStructure,
    original_filepath: DocumentSource,
    output_path: DocumentSink,
    *,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, OfficeExportResult]:
    """As `regen_pptx`, in the writer's worker thread; resolves to the export's result."""
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _pptx_async(
        document, original_filepath, output_path, target_locale, options, resolve_placeholders
    )


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"csv": ("csv", None)})
