"""DOCX and PPTX: Office options, errors and records, and the Office entry points.

The types and the import entry points are bound when the package loads; the
export entry points live in ``movra.office.backend`` and are looked up at their
first use. Loading starts no process or thread.
"""

from __future__ import annotations

import importlib
from typing import Any

from movra.office.backend import (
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

_BACKEND_MODULE = "movra.office.backend"
_ENTRY_POINTS = frozenset({"export_docx", "export_docx_async", "export_pptx", "export_pptx_async"})


def __getattr__(name: str) -> Any:
    if name not in _ENTRY_POINTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    backend = importlib.import_module(_BACKEND_MODULE)
    try:
        value = getattr(backend, name)
    except AttributeError:
        # An entry point the back end does not offer yet fails like its import.
        raise ImportError(
            f"cannot import name {name!r} from {_BACKEND_MODULE!r}",
            name=_BACKEND_MODULE,
            path=backend.__file__,
        ) from None
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | _ENTRY_POINTS)
