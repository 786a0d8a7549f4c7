"""DOCX and PPTX: Office options, errors and records, and the Office entry points.

Every name is bound when the package loads; the import and export entry points
live in ``movra.office.backend``. Loading starts no process or thread.
"""

from __future__ import annotations

from movra._api import namespace_dir
from movra.office.backend import (
    export_docx,
    export_docx_async,
    export_pptx,
    export_pptx_async,
    import_docx,
    import_docx_async,
    import_pptx,
    import_pptx_async,
    stream_docx,
    stream_pptx,
)
from movra.office.errors import (
    OfficeCancelledError,
    OfficeError,
    OfficePackageError,
    OfficeProtocolError,
    OfficeProtocolVersionError,
    OfficeReinsertionError,
    OfficeRuntimeUnavailable,
    OfficeTimeoutError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
    OfficeWorkerError,
)
from movra.office.models import (
    DocumentSink,
    DocumentSource,
    OfficeExportResult,
    OfficeRuntimeInfo,
    OfficeWarning,
)
from movra.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
    TagMismatchPolicy,
)

__all__ = [
    "DocumentSink",
    "DocumentSource",
    "ExtraTranslationPolicy",
    "MissingTranslationPolicy",
    "OfficeCancelledError",
    "OfficeError",
    "OfficeExportOptions",
    "OfficeExportResult",
    "OfficeImportOptions",
    "OfficePackageError",
    "OfficeProtocolError",
    "OfficeProtocolVersionError",
    "OfficeReinsertionError",
    "OfficeRuntimeInfo",
    "OfficeRuntimeUnavailable",
    "OfficeTimeoutError",
    "OfficeUnsupportedPackageError",
    "OfficeValidationError",
    "OfficeValidationMode",
    "OfficeWarning",
    "OfficeWorkerError",
    "TagMismatchPolicy",
    "export_docx",
    "export_docx_async",
    "export_pptx",
    "export_pptx_async",
    "import_docx",
    "import_docx_async",
    "import_pptx",
    "import_pptx_async",
    "stream_docx",
    "stream_pptx",
]

__dir__ = namespace_dir(__all__)
