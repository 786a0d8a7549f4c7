"""Import pipeline: every input format as a whole document, a stream or an async iterator.

Each format has three entry points: ``import_<format>`` returns a `BaseStructure`,
``stream_<format>`` a `StreamingStructure` whose units are read as they are pulled, and
``import_<format>_async`` an `AsyncExtractionBridge` (an ordinary function that returns
the bridge at once). ``import_file``, ``stream_file`` and ``import_file_async`` choose
among them by the detected format, looking the entry point up in this package at each
call. The TMX batch functions and the one-call TMX conversions live here too.

Arguments are tested in parameter order before any work: flags must be true booleans,
enumerated options members of their enumeration. Errors of readers, the native codec and
exporters propagate unchanged. Whoever drains a unit sequence closes it.

The code lives in private modules by format family: `_common` (argument checks, item
collection, document assembly, the XLIFF identity merge and the unit-mapping helpers),
`_tmx`, `_xliff`, `_po`, `_native` (native text format and native JSON document),
`_tables` (CSV and XLSX), `_documents` (HTML, IDML, JSON i18n and the Office entries) and
`_dispatch`. This package binds their public names and the internal ones other modules
and tests reach through it.

Readers of later formats, the exporters and the Office package are imported at the moment
of each call; loading this package loads none of them.
"""

from __future__ import annotations

from movra.importers._common import (
    PlaceholderSyntaxes,
    _can_merge_xliff_targets,
    _Closable,
    _close_iterator,
    _collapse_single_target,
    _collect_items,
    _CountingItems,
    _merge_data,
    _merge_xliff_identities,
    _peek_xml_root,
    _prepend_item,
    _prime_items,
    _progress_display,
    _project_data_dict,
    _project_materialized,
    _streaming_structure,
    _validate_xml_root,
    _xliff_merge_identity,
)
from movra.importers._dispatch import (
    import_file,
    import_file_async,
    stream_file,
)
from movra.importers._documents import (
    _build_html_structure,
    _build_idml_structure,
    _build_json_i18n_structure,
    import_docx,
    import_docx_async,
    import_html,
    import_html_async,
    import_idml,
    import_idml_async,
    import_json_i18n,
    import_json_i18n_async,
    import_pptx,
    import_pptx_async,
    stream_docx,
    stream_html,
    stream_idml,
    stream_json_i18n,
    stream_pptx,
)
from movra.importers._native import (
    _build_movra_structure,
    _native_syntax_for_extensions,
    _project_movra_batches,
    import_movra,
    import_movra_async,
    import_movra_json,
    import_movra_json_async,
    stream_movra,
    stream_movra_json,
)
from movra.importers._po import (
    _NATIVE_PO_BATCH_SIZE,
    _materialize_native_po_with_progress,
    import_po,
    import_po_async,
    import_po_targets,
    stream_po,
    target_unit_as_target,
)
from movra.importers._tables import (
    _build_csv_structure,
    _build_csv_structure_for_target,
    _build_xlsx_structure,
    _build_xlsx_structure_for_target,
    _collect_target_rows,
    convert_csv_to_xliff,
    convert_xlsx_to_xliff,
    import_csv,
    import_csv_async,
    import_csv_targets,
    import_xlsx,
    import_xlsx_async,
    import_xlsx_targets,
    stream_csv,
    stream_xlsx,
)
from movra.importers._tmx import (
    TmxBatch,
    _build_tmx_structure,
    _convert_tmx,
    _convert_tmx_to,
    _iter_batches,
    _resolved_target_locale,
    convert_tmx_to_csv,
    convert_tmx_to_tmx,
    convert_tmx_to_xliff,
    import_tmx,
    import_tmx_async,
    import_tmx_batches_async,
    import_tmx_parallel,
    process_tmx_async,
    stream_tmx,
    stream_tmx_parallel,
)
from movra.importers._xliff import (
    _build_xliff_structure,
    _xliff_native_syntax,
    import_xliff,
    import_xliff_async,
    stream_xliff,
)

__all__ = [
    "TmxBatch",
    "convert_csv_to_xliff",
    "convert_tmx_to_csv",
    "convert_tmx_to_tmx",
    "convert_tmx_to_xliff",
    "convert_xlsx_to_xliff",
    "import_csv",
    "import_csv_async",
    "import_csv_targets",
    "import_docx",
    "import_docx_async",
    "import_file",
    "import_file_async",
    "import_html",
    "import_html_async",
    "import_idml",
    "import_idml_async",
    "import_json_i18n",
    "import_json_i18n_async",
    "import_movra",
    "import_movra_async",
    "import_movra_json",
    "import_movra_json_async",
    "import_po",
    "import_po_async",
    "import_po_targets",
    "import_pptx",
    "import_pptx_async",
    "import_tmx",
    "import_tmx_async",
    "import_tmx_batches_async",
    "import_tmx_parallel",
    "import_xliff",
    "import_xliff_async",
    "import_xlsx",
    "import_xlsx_async",
    "import_xlsx_targets",
    "process_tmx_async",
    "stream_csv",
    "stream_docx",
    "stream_file",
    "stream_html",
    "stream_idml",
    "stream_json_i18n",
    "stream_movra",
    "stream_movra_json",
    "stream_po",
    "stream_pptx",
    "stream_tmx",
    "stream_tmx_parallel",
    "stream_xliff",
    "stream_xlsx",
]
