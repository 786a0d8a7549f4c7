"""The import pipeline as a package: the names it binds and what loading each module loads."""

from __future__ import annotations

import inspect
import pkgutil

import pytest

import movra.importers as importers

PUBLIC = (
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
)

# Internal names that other modules and callers reach through the package.
INTERNAL = (
    "PlaceholderSyntaxes",
    "_Closable",
    "_CountingItems",
    "_NATIVE_PO_BATCH_SIZE",
    "_build_csv_structure",
    "_build_csv_structure_for_target",
    "_build_html_structure",
    "_build_idml_structure",
    "_build_json_i18n_structure",
    "_build_movra_structure",
    "_build_tmx_structure",
    "_build_xliff_structure",
    "_build_xlsx_structure",
    "_build_xlsx_structure_for_target",
    "_can_merge_xliff_targets",
    "_close_iterator",
    "_collapse_single_target",
    "_collect_items",
    "_collect_target_rows",
    "_convert_tmx",
    "_convert_tmx_to",
    "_iter_batches",
    "_materialize_native_po_with_progress",
    "_merge_data",
    "_merge_xliff_identities",
    "_native_syntax_for_extensions",
    "_peek_xml_root",
    "_prepend_item",
    "_prime_items",
    "_progress_display",
    "_project_data_dict",
    "_project_materialized",
    "_project_movra_batches",
    "_resolved_target_locale",
    "_streaming_structure",
    "_validate_xml_root",
    "_xliff_merge_identity",
    "_xliff_native_syntax",
    "target_unit_as_target",
)

PRIVATE_MODULES = sorted(
    info.name for info in pkgutil.iter_modules(importers.__path__) if info.name.startswith("_")
)


def test_every_name_is_bound_by_the_package() -> None:
    namespace: dict[str, object] = {}
    exec(f"from movra.importers import {', '.join(PUBLIC + INTERNAL)}", namespace)
    for name in PUBLIC + INTERNAL:
        bound = namespace[name]
        assert bound is not None, name
        if inspect.isfunction(bound) or inspect.isclass(bound):
            owner = bound.__module__
            if owner.startswith("movra."):
                # Bound from the private module that defines it.
                assert owner.startswith("movra.importers._"), (name, owner)
    assert sorted(importers.__all__) == sorted(PUBLIC)
    assert len(set(importers.__all__)) == len(importers.__all__)
    # Names are bound, not produced on demand.
    assert "__getattr__" not in vars(importers)


def test_private_modules_cover_the_formats() -> None:
    assert PRIVATE_MODULES == [
        "_common",
        "_dispatch",
        "_documents",
        "_native",
        "_po",
        "_tables",
        "_tmx",
        "_xliff",
    ]


@pytest.mark.parametrize("module", PRIVATE_MODULES)
def test_loading_a_module_loads_no_exporter_or_office(run_python, module) -> None:
    # The readers load with the reader package; exporters and Office wait for a call.
    result = run_python(
        f"""
        import sys
        import movra.importers.{module}
        later = ("movra.exporters", "movra.office")
        loaded = sorted(
            name for name in sys.modules
            if any(name == prefix or name.startswith(prefix + ".") for prefix in later)
        )
        assert loaded == [], loaded
        assert "movra.importers.{module}" in sys.modules
        """
    )
    assert result.returncode == 0, result.stderr
