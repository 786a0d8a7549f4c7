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
    BASIC = "basic"
    OPENXML = "openxml"


class MissingTranslationPolicy(StrEnum):
    """What an export does with a paragraph that has no translation."""

    PRESERVE = "preserve"
    WARN = "warn"
    ERROR = "error"


class ExtraTranslationPolicy(StrEnum):
    """What an export does with translations that match no unit."""

    WARN = "warn"
    ERROR = "error"


class TagMismatchPolicy(StrEnum):
    """Carried with the export options; nothing reads it."""

    PRESERVE = "preserve"
    WARN = "warn"
    ERROR = "error"


@record(frozen=True)
class OfficeImportOptions:
    """Limits, time-outs and content switches of reading a DOCX or PPTX package."""

    timeout_seconds: float = 120.0
    startup_timeout_seconds: float = 10.0
    idle_timeout_seconds: float = 30.0
    max_frame_bytes: int = 16777216
    max_unit_bytes: int = 8388608
    max_zip_entries: int = 10000
    max_compressed_bytes: int = 1073741824
    max_uncompressed_bytes: int = 4294967296
    max_compression_ratio: float = 100.0
    max_text_unit_chars: int = 1000000
    include_headers_footers: bool = True
    include_comments: bool = True
    include_slides: bool = True
    include_speaker_notes: bool = True
    include_notes: bool = True
    include_slide_masters: bool = True
    include_slide_layouts: bool = True
    include_notes_masters: bool = True
    include_handout_masters: bool = True
    include_master_layout_content: bool = True
    include_alt_text: bool = True
    include_charts: bool = True
    include_diagrams: bool = True
    include_document_metadata: bool = True
    include_hidden_slides: bool = True
    validation_mode: OfficeValidationMode = OfficeValidationMode.BASIC


@record(frozen=True)
class OfficeExportOptions(OfficeImportOptions):
    """The import options, then the policies and limits of writing translations back."""

    missing_translation_policy: MissingTranslationPolicy = MissingTranslationPolicy.PRESERVE
    extra_translation_policy: ExtraTranslationPolicy = ExtraTranslationPolicy.WARN
    tag_mismatch_policy: TagMismatchPolicy = TagMismatchPolicy.ERROR
    max_translation_units: int = 1000000
    max_translation_bytes: int = 1073741824
