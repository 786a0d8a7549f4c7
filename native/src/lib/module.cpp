// Entry point of movra._movra_native: two-phase initialisation; the execution
// step registers the names of kEntries in order (classes and functions), each
// appended to __all__ before it is set.
#include "lib/entry_points.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

// One name the module exports, either a class or a function. `type` decides which: when it is
// non-null, `exec_module` calls it and never looks at `def`; when it is null, `def` describes the
// function to create.
struct Entry {
    const char* name;
    PyTypeObject* (*type)();  // a class, or
    // Held by value, so the `Entry` itself is the storage that a created function object keeps
    // pointing to.
    PyMethodDef def;          // a function
};

// The end marker only fills `def`; no function is made from it, because `type` is set.
[[maybe_unused]] Entry cls(const char* name, PyTypeObject* (*type)()) { return Entry{name, type, py::method_end()}; }
// The null `type` marks the entry as a function. `name` goes both into the method definition and
// into the module attribute, so the two agree.
Entry fn(const char* name, py::FastFunction f, const char* doc) {
    return Entry{name, nullptr, py::method(name, f, doc)};
}

// Order matters: it becomes the order of `__all__`, which starts "Reader", "convert_interchange".
// The table has static storage and must keep it, since Python does not copy a `PyMethodDef` and
// each function object refers to the one in here for its whole life. It is not const because
// `PyCMethod_New` takes a mutable pointer. A new export needs only a row here.
Entry kEntries[] = {
    cls("Reader", reader_type),
    fn("convert_interchange", convert_interchange, doc::convert_interchange),
    fn("export_base_interchange", export_base_interchange, doc::export_base_interchange),
    fn("export_stream_interchange", export_stream_interchange, doc::export_stream_interchange),
    cls("MovraReader", movra_reader_type),
    cls("MovraWriter", movra_writer_type),
    fn("materialize_interchange", materialize_interchange, doc::materialize_interchange),
    fn("detect_placeholders", detect_placeholders, doc::detect_placeholders),
    fn("project_placeholders", project_placeholders, doc::project_placeholders),
    fn("project_data_placeholders", project_data_placeholders, doc::project_data_placeholders),
    fn("resolve_data_placeholders", resolve_data_placeholders, doc::resolve_data_placeholders),
    fn("literalize_data_placeholders", literalize_data_placeholders, doc::literalize_data_placeholders),
    fn("canonicalize_placeholders", canonicalize_placeholders, doc::canonicalize_placeholders),
    fn("reform_placeholders", reform_placeholders, doc::reform_placeholders),
    cls("PoReader", po_reader_type),
    fn("materialize_po", materialize_po, doc::materialize_po),
    fn("export_base_po", export_base_po, doc::export_base_po),
    fn("render_po_unit", render_po_unit, doc::render_po_unit),
    fn("render_po_units", render_po_units, doc::render_po_units),
    fn("render_po_locales", render_po_locales, doc::render_po_locales),
    fn("render_po_plural", render_po_plural, doc::render_po_plural),
    fn("po_plural_form", po_plural_form, doc::po_plural_form),
    fn("spool_po_units", spool_po_units, doc::spool_po_units),
    fn("render_po_spool", render_po_spool, doc::render_po_spool),
    fn("export_base_po_interchange", export_base_po_interchange, doc::export_base_po_interchange),
    fn("rewrite_po_text", rewrite_po_text, doc::rewrite_po_text),
    fn("po_unit_ids", po_unit_ids, doc::po_unit_ids),
    fn("po_unit_id", po_unit_id, doc::po_unit_id),
    fn("po_unit_ids_directory", po_unit_ids_directory, doc::po_unit_ids_directory),
    fn("po_line_reader", po_line_reader, doc::po_line_reader),
    fn("po_line_entries", po_line_entries, doc::po_line_entries),
    fn("po_line_units", po_line_units, doc::po_line_units),
    fn("po_regen_lookup", po_regen_lookup, doc::po_regen_lookup),
    fn("prepared_target_text", prepared_target_text, doc::prepared_target_text),
    fn("xlsx_scanner", xlsx_scanner, doc::xlsx_scanner),
    fn("xlsx_scan", xlsx_scan, doc::xlsx_scan),
    fn("xlsx_scan_namespaces", xlsx_scan_namespaces, doc::xlsx_scan_namespaces),
    fn("xlsx_rewriter", xlsx_rewriter, doc::xlsx_rewriter),
    fn("json_leaf_scanner", json_leaf_scanner, doc::json_leaf_scanner),
    fn("json_leaf_scan", json_leaf_scan, doc::json_leaf_scan),
    fn("json_rewriter", json_rewriter, doc::json_rewriter),
    fn("json_rewrite_scan", json_rewrite_scan, doc::json_rewrite_scan),
    fn("json_rewrite_join", json_rewrite_join, doc::json_rewrite_join),
    fn("json_regen_hold", json_regen_hold, doc::json_regen_hold),
    fn("json_export_hold", json_export_hold, doc::json_export_hold),
    fn("json_export_tree_write", json_export_tree_write, doc::json_export_tree_write),
    fn("json_run_index", json_run_index, doc::json_run_index),
    fn("json_run_index_add", json_run_index_add, doc::json_run_index_add),
    fn("json_run_index_resolve", json_run_index_resolve, doc::json_run_index_resolve),
    fn("json_run_index_next", json_run_index_next, doc::json_run_index_next),
    fn("json_run_index_query", json_run_index_query, doc::json_run_index_query),
    fn("json_run_index_close", json_run_index_close, doc::json_run_index_close),
    fn("json_units", json_units, doc::json_units),
    fn("tabular_unit_builder", tabular_unit_builder, doc::tabular_unit_builder),
    fn("tabular_unit", tabular_unit, doc::tabular_unit),
    fn("idml_story_units", idml_story_units, doc::idml_story_units),
    fn("html_walk_setup", html_walk_setup, doc::html_walk_setup),
    fn("html_block_walker", html_block_walker, doc::html_block_walker),
    fn("html_block_unit", html_block_unit, doc::html_block_unit),
    fn("html_subtree_units", html_subtree_units, doc::html_subtree_units),
    fn("html_subtree_index", html_subtree_index, doc::html_subtree_index),
    fn("html_block_markup", html_block_markup, doc::html_block_markup),
    fn("html_serializer", html_serializer, doc::html_serializer),
    fn("idml_story_rewrite", idml_story_rewrite, doc::idml_story_rewrite),
    fn("idml_plan_maker", idml_plan_maker, doc::idml_plan_maker),
    fn("idml_plan_row", idml_plan_row, doc::idml_plan_row),
    fn("idml_spooler", idml_spooler, doc::idml_spooler),
    fn("idml_spool_units", idml_spool_units, doc::idml_spool_units),
    fn("backend_version", backend_version, doc::backend_version),
};

// Publishes `value` as `module.name` and lists the name in `__all__`. The first call finds no list
// and creates it; later calls append to that same list. A failure at any step leaves as a pending
// Python error, and names added earlier are not rolled back.
void add_name(PyObject* module, const char* name, py::Ref value) {
    py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing attribute means "no list yet"; another lookup error is passed on. The
        // AttributeError has to be cleared before the next API calls, which must not run with an
        // exception set.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::Pending{};
        PyErr_Clear();
        all = py::check(PyList_New(0));
        py::check(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    // One string object serves as both list item and attribute name. The list and the module take
    // their own references, so `key` and `value` can be released on return.
    py::Ref key = py::check(PyUnicode_FromString(name));
    py::check(PyList_Append(all.get(), key.get()));
    py::check(PyObject_SetAttr(module, key.get(), value.get()));
}

// Runs when the import system executes the already created module. It is called from C and answers
// with an int: 0 means success, anything else fails the import with the pending exception.
int exec_module(PyObject* module) {
    return py::entry_int([&] {
        if (!PyModule_Check(module)) py::raise(PyExc_TypeError, "expected a module object");
        // Passed to each function below as its `__module__`.
        py::Ref modname = py::check(PyModule_GetNameObject(module));
        // By reference, not by copy: the address of `e.def` outlives the loop inside the function
        // object, and a copy would leave it dangling.
        for (Entry& e : kEntries) {
            if (e.type) {
                // The pointer from `type()` is treated as borrowed, so a reference is added here
                // for `add_name` to release.
                add_name(module, e.name, py::Ref::borrow(reinterpret_cast<PyObject*>(e.type())));
            } else {
                // The module is bound as the function's self argument. The last argument, the
                // defining class, is null because these are plain module functions.
                add_name(module, e.name,
                         py::check(PyCMethod_New(&e.def, module, modname.get(), nullptr)));
            }
        }
        return 0;
    });
}

// Read by Python until the zero entry, which must stay last. With no create slot, Python makes an
// ordinary module object and then calls `exec_module` on it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The size 0 declares no per-module state; two-phase initialisation does not accept a negative
// size. The method table is null because `exec_module` adds the functions itself, which puts them
// in `__all__` too.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_movra_native", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace movra::entry

// The symbol must be `PyInit_` followed by the module's name, or the import cannot find it. It
// returns the definition rather than a module, so nothing is registered until the execution slot
// runs.
PyMODINIT_FUNC PyInit__movra_native() { return PyModuleDef_Init(&movra::entry::module_def); }
