import sys
import textwrap

import pytest

from movra import _movra_native

# Registration order of every name the module can hold.
REGISTRATION_ORDER = [
    "Reader",
    "convert_interchange",
    "export_base_interchange",
    "export_stream_interchange",
    "MovraReader",
    "MovraWriter",
    "materialize_interchange",
    "detect_placeholders",
    "project_placeholders",
    "project_data_placeholders",
    "resolve_data_placeholders",
    "literalize_data_placeholders",
    "canonicalize_placeholders",
    "reform_placeholders",
    "PoReader",
    "materialize_po",
    "export_base_po",
    "render_po_unit",
    "render_po_units",
    "render_po_locales",
    "render_po_plural",
    "po_plural_form",
    "spool_po_units",
    "render_po_spool",
    "export_base_po_interchange",
    "rewrite_po_text",
    "po_unit_ids",
    "po_unit_id",
    "po_unit_ids_directory",
    "po_line_reader",
    "po_line_entries",
    "po_line_units",
    "po_regen_lookup",
    "prepared_target_text",
    "xlsx_scanner",
    "xlsx_scan",
    "xlsx_scan_namespaces",
    "xlsx_rewriter",
    "json_leaf_scanner",
    "json_leaf_scan",
    "json_rewriter",
    "json_rewrite_scan",
    "json_rewrite_join",
    "json_regen_hold",
    "json_export_hold",
    "json_export_tree_write",
    "json_run_index",
    "json_run_index_add",
    "json_run_index_resolve",
    "json_run_index_next",
    "json_run_index_query",
    "json_run_index_close",
    "json_units",
    "tabular_unit_builder",
    "tabular_unit",
    "idml_story_units",
    "html_walk_setup",
    "html_block_walker",
    "html_block_unit",
    "html_subtree_units",
    "html_subtree_index",
    "html_block_markup",
    "html_serializer",
    "idml_story_rewrite",
    "idml_plan_maker",
    "idml_plan_row",
    "idml_spooler",
    "idml_spool_units",
    "backend_version",
]
CLASSES = {"Reader", "MovraReader", "MovraWriter", "PoReader"}


def test_backend_version():
    first = _movra_native.backend_version()
    assert first == "0.5.3"
    assert _movra_native.backend_version() is not first
    with pytest.raises(
        TypeError, match=r"^backend_version\(\) takes 0 positional arguments but 1 was given$"
    ):
        _movra_native.backend_version(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        _movra_native.backend_version(x=1)


def test_all_lists_registered_names_in_registration_order():
    names = _movra_native.__all__
    assert isinstance(names, list)
    assert names[-1] == "backend_version"
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert set(names) <= set(REGISTRATION_ORDER)
    for name in names:
        assert hasattr(_movra_native, name)
    public = {n for n in dir(_movra_native) if not n.startswith("_")}
    assert public == set(names)


def test_module_has_empty_doc():
    assert _movra_native.__doc__ == ""


def test_functions_are_bound_to_the_module_with_signature_docs():
    for name in _movra_native.__all__:
        obj = getattr(_movra_native, name)
        if name in CLASSES:
            assert obj.__module__ == "movra._movra_native"
            assert obj.__qualname__ == name
            assert obj is getattr(_movra_native, name)
            assert obj.__text_signature__.startswith("(")
            assert not obj.__doc__  # the doc is the signature only
        else:
            assert obj.__module__ == "movra._movra_native"
            assert obj.__self__ is _movra_native
            assert obj.__text_signature__ is not None
            assert obj.__doc__ is None  # the doc is the signature only


def test_backend_version_signature():
    assert _movra_native.backend_version.__text_signature__ == "()"


def test_subinterpreter_import_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        paths = [p for p in sys.path if p]
        code = textwrap.dedent(
            f"""
            import sys
            sys.path[:0] = {paths!r}
            import movra._movra_native
            """
        )
        with pytest.raises(
            interpreters.RunFailedError,
            match="ImportError.*does not support loading in subinterpreters",
        ):
            interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
