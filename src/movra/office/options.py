"""Options of the Office import and export roads.

The records carry values only: building one checks the types of its fields
(time-outs and the ratio take any real number and store a float, switches
take exact booleans, enumeration fields exact members) and no ranges; each
limit is applied by the code that reads it.
"""

from __future__ import annotations

from movra.compat import StrEnum, record

__all__ = [
    "ExtraTranslationPolicy",
    "MissingTranslationPolicy",
    "OfficeExportOptions",
    "OfficeImportOptions",
    "OfficeValidationMode",
    "TagMismatchPolicy",
]


class OfficeValidationMode(StrEnum):
    """Check of a written package before it is handed back."""

    OFF = "off"
    """No check."""
    BASIC = "basic"
    """Reopen the written file and run the package checks and format detection of a read
    (the default); the format asked for is required."""
    OPENXML = "openxml"
    """The same checks as `BASIC`."""


class MissingTranslationPolicy(StrEnum):
    """What an export does with a paragraph that has no translation."""

    PRESERVE = "preserve"
    """Leave the paragraph as it is, silently (the default)."""
    WARN = "warn"
    """Leave it, and add an `OfficeWarning` "office.missing_translation" naming the unit."""
    ERROR = "error"
    """Fail the export with `OfficeReinsertionError` naming the unit."""


class ExtraTranslationPolicy(StrEnum):
    """What an export does with translations that match no unit."""

    WARN = "warn"
    """Add an `OfficeWarning` "office.extra_translation" with their count (the default)."""
    ERROR = "error"
    """Fail the export with `OfficeReinsertionError`."""


class TagMismatchPolicy(StrEnum):
    """Carried with the export options; nothing reads it."""

    PRESERVE = "preserve"
    """Accepted; no effect."""
    WARN = "warn"
    """Accepted; no effect."""
    ERROR = "error"
    """Accepted; no effect (the default)."""


@record(frozen=True)
class OfficeImportOptions:
    """Limits, time-outs and content switches of reading a DOCX or PPTX package."""

    timeout_seconds: float = 120.0
    """The longest one request to the external Office worker may take, in seconds."""
    startup_timeout_seconds: float = 10.0
    """The longest starting the worker and its handshake may take, in seconds."""
    idle_timeout_seconds: float = 30.0
    """The longest wait for the worker's next message within a request, in seconds."""
    max_frame_bytes: int = 16777216
    """The largest message exchanged with the worker, either way, in bytes."""
    max_unit_bytes: int = 8388608
    """The largest uncompressed XML part read (and, on export, written), in bytes."""
    max_zip_entries: int = 10000
    """The most entries the package's ZIP directory may hold."""
    max_compressed_bytes: int = 1073741824
    """The largest total compressed size of the package's entries, and of the
    source itself, in bytes."""
    max_uncompressed_bytes: int = 4294967296
    """The largest total uncompressed size of the package's entries, in bytes."""
    max_compression_ratio: float = 100.0
    """The highest uncompressed-to-compressed ratio of one ZIP entry (a guard
    against ZIP bombs)."""
    max_text_unit_chars: int = 1000000
    """The longest text of one unit read, and on export of one translation, in
    characters."""
    include_headers_footers: bool = True
    """For DOCX, read the headers and footers. The main document, footnotes and
    endnotes are always read."""
    include_comments: bool = True
    """For DOCX and PPTX, read the comments."""
    include_slides: bool = True
    """For PPTX, the text of the slides."""
    include_speaker_notes: bool = True
    """For PPTX, the text of the notes slides, together with ``include_notes``."""
    include_notes: bool = True
    """For PPTX, the second switch of notes-slide text; it has no other effect."""
    include_slide_masters: bool = True
    """For PPTX, the text of the slide masters, together with
    ``include_master_layout_content``."""
    include_slide_layouts: bool = True
    """For PPTX, the text of the slide layouts, together with
    ``include_master_layout_content``."""
    include_notes_masters: bool = True
    """For PPTX, the text of the notes masters."""
    include_handout_masters: bool = True
    """For PPTX, the text of the handout masters."""
    include_master_layout_content: bool = True
    """For PPTX, the second switch of slide-master and slide-layout text; it
    has no other effect."""
    include_alt_text: bool = True
    """For DOCX and PPTX, the alternative text (title and description) of drawings
    becomes units, also in the PPTX areas whose own text is switched off."""
    include_charts: bool = True
    """For PPTX, read the charts."""
    include_diagrams: bool = True
    """For PPTX, read the diagrams' data."""
    include_document_metadata: bool = True
    """For PPTX, read the core and custom document properties."""
    include_hidden_slides: bool = True
    """For PPTX, read hidden slides and what is reached from them; with False a
    hidden slide gives no units."""
    validation_mode: OfficeValidationMode = OfficeValidationMode.BASIC
    """The check of a written package before an export returns it."""


@record(frozen=True)
class OfficeExportOptions(OfficeImportOptions):
    """The import options, then the policies and limits of writing translations back."""

    missing_translation_policy: MissingTranslationPolicy = MissingTranslationPolicy.PRESERVE
    """What to do with a source paragraph without translation."""
    extra_translation_policy: ExtraTranslationPolicy = ExtraTranslationPolicy.WARN
    """What to do with translations that match no unit of the source."""
    tag_mismatch_policy: TagMismatchPolicy = TagMismatchPolicy.ERROR
    """Accepted and carried; no operation reads it."""
    max_translation_units: int = 1000000
    """The most translations one export accepts; at least 1."""
    max_translation_bytes: int = 1073741824
    """The largest total UTF-8 size of the translations one export accepts;
    at least 1."""
