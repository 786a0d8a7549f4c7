// The host-visible entry points of movra._movra_native and their doc texts.
//
// Whoever builds an entry point defines the function declared here (in its own
// .cpp) and adds its row to kEntries in lib/module.cpp, in its slot.
// Classes: `PyTypeObject* x_type()` returns the cached type object (borrowed),
// created on first call with py::TypeCache; it throws py::Pending on failure.
// Functions: METH_FASTCALL | METH_KEYWORDS signatures, bodies in py::entry.
#pragma once

#include "lib/py.hpp"

namespace movra::entry {

using py::FastFunction;

// ---- classes ----
PyTypeObject* reader_type();
// A class function throws a C++ exception when the type cannot be made, so call it from a body run
// by py::entry or from other code that handles py::Pending, and never let the throw cross into the
// host's C code. The pointer it returns is borrowed: take a reference of your own before handing
// it to a call that steals one, or the cache is left with a dead type.
PyTypeObject* movra_reader_type();
PyTypeObject* movra_writer_type();
PyTypeObject* po_reader_type();

// ---- module functions ----
PyObject* convert_interchange(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// Returns the number of units written as an int, or None when it declines. An empty document need
// not be a decline: the loop writes nothing, the writer is opened after it, and the answer is 0
// with a file in place. Test the answer against None and not for truth, since both 0 and None are
// false in Python. A decline after the first unit leaves a partial file at target_path.
PyObject* export_base_interchange(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* export_stream_interchange(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* materialize_interchange(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The four parameters follow the host's fast calling convention: the module, an array of borrowed
// arguments, the count of positional ones, and a tuple of keyword names or NULL. Keyword values
// follow the positional ones in the array and are not part of the count. For example
// detect_placeholders("a", max_nesting=3) arrives with the array {"a", 3}, the count 1 and the
// names ("max_nesting",). A function returns a new reference, or NULL with an exception set.
PyObject* detect_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* project_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* project_data_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* resolve_data_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* literalize_data_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* canonicalize_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* reform_placeholders(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* materialize_po(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_po_unit(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_po_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_po_locales(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_po_plural(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_plural_form(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* spool_po_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* render_po_spool(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* export_base_po(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* export_base_po_interchange(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* rewrite_po_text(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The id functions are tied together by their first argument: the doc texts of po_unit_id,
// po_unit_ids_directory and po_regen_lookup each begin with `ids`, so a change to that object's
// layout concerns the code behind each of them.
PyObject* po_unit_ids(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_unit_id(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_unit_ids_directory(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_line_reader(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_line_entries(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_line_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* po_regen_lookup(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* prepared_target_text(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* backend_version(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* xlsx_scanner(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* xlsx_scan(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* xlsx_scan_namespaces(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* xlsx_rewriter(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_leaf_scanner(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_leaf_scan(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// The add, resolve, next, query and close functions below each name `index` as their first
// parameter. They are plain module functions over one shared object, not methods of a class, so
// each has to check for itself what it was given.
PyObject* json_run_index(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_run_index_add(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_run_index_resolve(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_run_index_next(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_run_index_query(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_run_index_close(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_rewriter(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_rewrite_scan(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_rewrite_join(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_regen_hold(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_export_hold(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* json_export_tree_write(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* tabular_unit_builder(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* tabular_unit(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* idml_story_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_walk_setup(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_block_walker(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_block_unit(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_subtree_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_subtree_index(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_block_markup(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* html_serializer(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* idml_story_rewrite(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* idml_plan_maker(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* idml_plan_row(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* idml_spooler(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* idml_spool_units(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- doc texts: the signature line, "--", an empty line ----
namespace doc {

// CPython looks for this ending, right after the closing parenthesis, to split a built-in's text
// into __text_signature__ and __doc__. The text must also start with the exact name under which
// the function or class is registered, followed at once by "(", or no signature is found and the
// raw text shows up as the doc. With nothing after the empty line, __doc__ is None. The argument
// must be made of string literals, because the ending is joined to it by literal concatenation;
// commas inside the quotes do not split it into several macro arguments.
#define MOVRA_SIG(text) text "\n--\n\n"
// The tail of keyword options shared by five placeholder signatures, kept in one place so that
// names, order and defaults agree among them. It has no comma at either end: the literal before it
// must end with ", " and the one after it must supply the closing parenthesis. It is itself only
// string literals, so it can stand inside a MOVRA_SIG argument.
#define MOVRA_PH_OPTS \
    "syntaxes=None, gettext_flags=None, auto_detect=True, max_input_bytes=None, " \
    "max_occurrences=None, max_placeholder_bytes=None, max_nesting=None"

// These texts only describe parameters and take no part in reading them: export_base_interchange,
// for one, matches its arguments against its own py::params table. A renamed parameter or a
// changed default therefore has to be edited in both places. Each constant points to a string
// literal, which lives as long as the program, so a method table or type slot may keep the pointer
// without copying.
inline constexpr const char* Reader = MOVRA_SIG(
    "Reader(path, format_name, source_language=None, target_language=None, mode=\"full\")");
inline constexpr const char* MovraReader = MOVRA_SIG("MovraReader(path)");
inline constexpr const char* MovraWriter = MOVRA_SIG(
    "MovraWriter(path, source_locale, target_locale, target_locales, format_version, "
    "export_origin, export_timestamp, source_language, target_language, target_languages, "
    "extensions)");
// The default mode is "auto" here, as in materialize_po and export_base_po, while Reader,
// convert_interchange and materialize_interchange show "full". Do not merge these texts on the
// strength of their similar parameters.
inline constexpr const char* PoReader = MOVRA_SIG(
    "PoReader(path, source_locale=None, target_locale=None, mode=\"auto\")");

// `$self` is CPython's mark for the bound first parameter, which signature tools drop when they
// inspect the method on an instance. The default `...` is a valid Python expression, so the
// signature still parses; it says that batch_size may be left out without stating the number,
// which then need not be kept in step here.
inline constexpr const char* read_batch = MOVRA_SIG("read_batch($self, batch_size=...)");
inline constexpr const char* read_units = MOVRA_SIG(
    "read_units($self, batch_size=..., source_locale=None, source_base='', target_locale=None, "
    "target_base='', requested_source=False, requested_target=False, domain='', "
    "known_targets=None, version=..., project=False, runtime_placeholders=True, "
    "inline_placeholders=True, syntaxes=None, max_placeholders=...)");
inline constexpr const char* read_projected = MOVRA_SIG(
    "read_projected($self, batch_size=..., runtime_placeholders=True, "
    "inline_placeholders=True, syntaxes=None, max_placeholders=...)");
inline constexpr const char* read_target_batch = MOVRA_SIG(
    "read_target_batch($self, locale, legacy_locale=None, include_missing=True, batch_size=...)");
// The nested namespace lets these constants bear the names of the methods. Without it, write,
// close and abort would sit beside C library functions of the same names, and the module function
// texts would clash with the functions declared above. Refer to them as doc::write and so on.
inline constexpr const char* write = MOVRA_SIG("write($self, unit_id, data)");
inline constexpr const char* keep_units = MOVRA_SIG("keep_units($self)");
inline constexpr const char* close = MOVRA_SIG("close($self)");
inline constexpr const char* abort = MOVRA_SIG("abort($self)");

inline constexpr const char* convert_interchange = MOVRA_SIG(
    "convert_interchange(source_path, target_path, input_format, output_format, "
    "source_language=None, target_language=None, mode=\"full\", copy_if_same=False)");
inline constexpr const char* export_base_interchange =
    MOVRA_SIG("export_base_interchange(document, target_path, output_format)");
inline constexpr const char* export_stream_interchange =
    MOVRA_SIG("export_stream_interchange(document, target_path, output_format)");
inline constexpr const char* materialize_interchange = MOVRA_SIG(
    "materialize_interchange(path, format_name, source_language=None, target_language=None, "
    "domain=None, mode=\"full\")");
// After expansion the text reads "detect_placeholders(text, syntaxes=None, gettext_flags=None,
// auto_detect=True, ...", goes on to "max_nesting=None)" and then has the ending added by
// MOVRA_SIG. The ", " after `text` is the separator that the option macro leaves to its user.
inline constexpr const char* detect_placeholders =
    MOVRA_SIG("detect_placeholders(text, " MOVRA_PH_OPTS ")");
inline constexpr const char* project_placeholders =
    MOVRA_SIG("project_placeholders(text, " MOVRA_PH_OPTS ")");
inline constexpr const char* project_data_placeholders = MOVRA_SIG(
    "project_data_placeholders(data, runtime_placeholders=True, inline_placeholders=True, "
    "project_targets=True, " MOVRA_PH_OPTS ")");
inline constexpr const char* resolve_data_placeholders =
    MOVRA_SIG("resolve_data_placeholders(data)");
inline constexpr const char* literalize_data_placeholders =
    MOVRA_SIG("literalize_data_placeholders(data)");
inline constexpr const char* canonicalize_placeholders =
    MOVRA_SIG("canonicalize_placeholders(text, " MOVRA_PH_OPTS ")");
inline constexpr const char* reform_placeholders = MOVRA_SIG(
    "reform_placeholders(candidate_source, candidate_target, query_source, " MOVRA_PH_OPTS ")");
inline constexpr const char* xlsx_scanner = MOVRA_SIG(
    "xlsx_scanner(part, name, limits, shared=None, date_styles=None, cell=None)");
inline constexpr const char* xlsx_scan = MOVRA_SIG("xlsx_scan(scanner, data, final=False)");
inline constexpr const char* xlsx_scan_namespaces = MOVRA_SIG("xlsx_scan_namespaces(scanner)");
inline constexpr const char* xlsx_rewriter = MOVRA_SIG(
    "xlsx_rewriter(name, max_depth, id_column, columns, skip_header, fill=None, entries=None, "
    "merged=None, declaration=None)");
inline constexpr const char* json_leaf_scanner = MOVRA_SIG("json_leaf_scanner(keyed=False, members=False, json_paths=False)");
inline constexpr const char* json_leaf_scan =
    MOVRA_SIG("json_leaf_scan(scanner, data, final=False)");
inline constexpr const char* json_rewriter = MOVRA_SIG("json_rewriter(indent, roots=False, quiet=False)");
inline constexpr const char* json_rewrite_scan =
    MOVRA_SIG("json_rewrite_scan(rewriter, data, final=False, mode=None)");
inline constexpr const char* json_rewrite_join = MOVRA_SIG("json_rewrite_join(rewriter, texts)");
inline constexpr const char* json_regen_hold =
    MOVRA_SIG("json_regen_hold(items, data_class, locale, held, room, overhead, count)");
inline constexpr const char* json_export_hold = MOVRA_SIG(
    "json_export_hold(items, data_class, locales, keys, columns, tree, number, room, overhead, count)");
inline constexpr const char* json_export_tree_write = MOVRA_SIG("json_export_tree_write(tree, texts, write)");
inline constexpr const char* json_run_index = MOVRA_SIG("json_run_index(directory)");
inline constexpr const char* json_run_index_add = MOVRA_SIG("json_run_index_add(index, kind, keys, values)");
inline constexpr const char* json_run_index_resolve = MOVRA_SIG("json_run_index_resolve(index, bound=None)");
inline constexpr const char* json_run_index_next = MOVRA_SIG("json_run_index_next(index, keys, locales)");
inline constexpr const char* json_run_index_query = MOVRA_SIG("json_run_index_query(index, keys, locales)");
inline constexpr const char* json_run_index_close = MOVRA_SIG("json_run_index_close(index)");
// `new` is a C++ keyword but an ordinary name in Python, and here it occurs only inside a string.
// Parameter names in these texts must be valid Python identifiers, or inspect.signature fails on
// the function.
inline constexpr const char* json_units = MOVRA_SIG(
    "json_units(keys, rows, found, data_class, target_class, translated, new, target_locale, "
    "locales, plain, markup)");
inline constexpr const char* tabular_unit_builder = MOVRA_SIG(
    "tabular_unit_builder(layout, format, data_class, target_class, comment_class, unknown, "
    "status_of)");
inline constexpr const char* tabular_unit = MOVRA_SIG("tabular_unit(builder, row, index)");
// The limit 800000 is written out here and in materialize_po and po_line_units, whereas read_units
// and read_projected show `...` for the same parameter. Changing the documented number means
// editing these three texts together.
inline constexpr const char* idml_story_units =
    MOVRA_SIG("idml_story_units(data, story_name, story_file, fingerprint, project=False, "
              "runtime_placeholders=True, inline_placeholders=True, syntaxes=None, "
              "max_placeholders=800000, counted=0)");
inline constexpr const char* html_walk_setup = MOVRA_SIG("html_walk_setup(element_class, probe)");
// A function without parameters still needs the empty parentheses: the signature is recognised by
// the "(" after the name and the ")" before the ending.
inline constexpr const char* html_block_walker = MOVRA_SIG("html_block_walker()");
inline constexpr const char* html_block_unit = MOVRA_SIG("html_block_unit(walker, element)");
inline constexpr const char* html_subtree_units =
    MOVRA_SIG("html_subtree_units(walker, events, element, ordinal, place, settled, limit, "
              "project=False, runtime_placeholders=True, inline_placeholders=True, "
              "syntaxes=None)");
inline constexpr const char* html_subtree_index =
    MOVRA_SIG("html_subtree_index(walker, events, element, start, settled, limit)");
inline constexpr const char* html_block_markup = MOVRA_SIG(
    "html_block_markup(text, parts, tag_map, source_parts, source_tag_map, page_codes, "
    "inline_tags, marked)");
inline constexpr const char* html_serializer = MOVRA_SIG(
    "html_serializer(destination, rows, cancellation, check_cancelled, target_locale, "
    "meta_output, tags, messages)");
inline constexpr const char* idml_story_rewrite = MOVRA_SIG("idml_story_rewrite(data, plans)");
inline constexpr const char* idml_plan_maker = MOVRA_SIG("idml_plan_maker()");
inline constexpr const char* idml_plan_row =
    MOVRA_SIG("idml_plan_row(maker, paragraph_index, unit)");
inline constexpr const char* idml_spooler = MOVRA_SIG(
    "idml_spooler(resolved, resolve, fingerprint, selected_locale, key, is_cancelled, "
    "batch_rows, copy, resolved_runs=None, range_codes=None)");
inline constexpr const char* idml_spool_units =
    MOVRA_SIG("idml_spool_units(spooler, items, pending, checked_story, room)");
inline constexpr const char* materialize_po = MOVRA_SIG(
    "materialize_po(path, source_locale=None, target_locale=None, mode=\"auto\", "
    "project=False, runtime_placeholders=True, inline_placeholders=True, syntaxes=None, "
    "max_placeholders=800000)");
inline constexpr const char* render_po_unit = MOVRA_SIG(
    "render_po_unit(unit_id, unit, target_locale, read_as_source, fields=False, "
    "marker_id=None, plural_source=None)");
inline constexpr const char* render_po_units =
    MOVRA_SIG("render_po_units(items, target_locale, read_as_source, limit, check=None)");
inline constexpr const char* render_po_locales = MOVRA_SIG(
    "render_po_locales(items, locales, legacy_locale, limit, check, taken)");
inline constexpr const char* render_po_plural = MOVRA_SIG(
    "render_po_plural(head, head_size, msgid_plural, base_target, forms, category_indexes, "
    "nplurals)");
inline constexpr const char* po_plural_form =
    MOVRA_SIG("po_plural_form(item, target_locale)");
// None of the twelve parameters has a default, so a caller passes every one, `check` included. In
// render_po_units and render_po_spool `check` is optional and defaults to None.
inline constexpr const char* spool_po_units = MOVRA_SIG(
    "spool_po_units(items, target_locale, read_as_source, check, texts, entries, groups, "
    "forms, group_bits, bare, counters, limits)");
inline constexpr const char* render_po_spool = MOVRA_SIG(
    "render_po_spool(rows, forms, ahead, bare, category_indexes, nplurals, limit, check=None)");
inline constexpr const char* export_base_po =
    MOVRA_SIG("export_base_po(document, target_path, mode=\"auto\")");
inline constexpr const char* export_base_po_interchange =
    MOVRA_SIG("export_base_po_interchange(document, target_path, output_format, original_path=None, "
              "resolve_placeholders=True)");
inline constexpr const char* rewrite_po_text =
    MOVRA_SIG(
        "rewrite_po_text(text, final, first, entry, poll=None, lookup=None, check=None, "
        "lone_cr=True)");
// The byte budget is 2 * 1024 * 1024 = 2097152, that is 2 MiB, and the entry budget is 16 * 1024 =
// 16384. Signature tools evaluate defaults as literals, so plain numbers are used instead of
// products.
inline constexpr const char* po_unit_ids =
    MOVRA_SIG("po_unit_ids(entry_budget=16384, byte_budget=2097152, document_bytes=0)");
inline constexpr const char* po_unit_ids_directory =
    MOVRA_SIG("po_unit_ids_directory(ids, directory)");
inline constexpr const char* po_unit_id = MOVRA_SIG("po_unit_id(ids, preferred)");
inline constexpr const char* po_line_reader =
    MOVRA_SIG("po_line_reader(path, keep_obsolete=False)");
inline constexpr const char* po_line_entries =
    MOVRA_SIG("po_line_entries(reader, record_class, batch_size=256)");
inline constexpr const char* po_line_units = MOVRA_SIG(
    "po_line_units(reader, record_class, batch_size, start, unique, category, mode, "
    "project=False, runtime_placeholders=True, inline_placeholders=True, syntaxes=None, "
    "max_placeholders=800000, counted=0)");
inline constexpr const char* po_regen_lookup = MOVRA_SIG(
    "po_regen_lookup(ids, units, streamed, locale, resolve, decode, declined, close, "
    "data_class, target_class)");
inline constexpr const char* prepared_target_text =
    MOVRA_SIG("prepared_target_text(data, locale, resolve, declined)");
inline constexpr const char* backend_version = MOVRA_SIG("backend_version()");

#undef MOVRA_PH_OPTS
#undef MOVRA_SIG

}  // namespace doc

// The module name every class reports as __module__.
inline constexpr const char* kModuleName = "movra._movra_native";

}  // namespace movra::entry
