// The units of a batch of JSON i18n source leaves, built as the reader's own
// Python code builds them (JsonI18nExtractor._make_data).
//
// A leaf is taken only when everything it holds is of the kind the reader's
// scanner makes: a (flat key, path, text, json path) tuple of exact str, its
// unit key an exact str, its found targets an exact dict whose texts for the
// wanted locales are exact str. With `plain`, the projection step's check for
// units it leaves unchanged (PlainProjection.unchanged), a unit comes out as
// projected, and one it declines is left to the host; with `markup`, so is one whose texts hold a "<" (the
// host reads markup there). A declined leaf is None in the answer; the host
// builds it. The answer is (units, the indices of leaves whose last name holds
// "_" when targets are given, the count of declined leaves), or None when the
// call itself is not of that kind. The leaves may also come as a pair of lists,
// their texts and their json paths; the indices are then left to the host, which
// has the key paths (an empty list). The found targets may also come as one dict
// for the batch, of a list per locale holding each leaf's text or None.

#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "records/records_api.hpp"

namespace movra::entry {
namespace {

using py::Ref;

enum DataSlot : Py_ssize_t { kSource = 0, kTarget = 1, kTargets = 2, kStatus = 6, kExtensions = 10 };
enum TargetSlot : Py_ssize_t { kText = 0, kTargetStatus = 1 };

struct Keys {
    PyObject* input_format = nullptr;
    PyObject* json_i18n = nullptr;
    PyObject* json_path = nullptr;
};

const Keys& keys() {
    static Keys k;
    if (!k.json_path) {
        PyObject* input_format = PyUnicode_InternFromString("input_format");
        PyObject* json_i18n = PyUnicode_InternFromString("json_i18n");
        PyObject* json_path = PyUnicode_InternFromString("json_path");
        if (!input_format || !json_i18n || !json_path) {
            Py_XDECREF(input_format);
            Py_XDECREF(json_i18n);
            Py_XDECREF(json_path);
            throw py::Pending{};
        }
        k.input_format = input_format;
        k.json_i18n = json_i18n;
        k.json_path = json_path;
    }
    return k;
}

bool exact_str(PyObject* v) noexcept { return v && PyUnicode_CheckExact(v); }

bool holds_markup(PyObject* s) noexcept {
    return PyUnicode_FindChar(s, '<', 0, PyUnicode_GET_LENGTH(s), 1) != -1;
}

struct Call {
    const records::Api* api;
    PyObject* data_class;
    PyObject* target_class;
    PyObject* translated;
    PyObject* fresh;  // TranslationStatus.NEW
    PyObject* target_locale;  // the one locale of every unit's `target`, or NULL
    bool single;              // units carry `target`, not `targets`
    PyObject* locales;        // tuple of exact str: the locales of `targets`
    PyObject* plain;          // the projection's check, or NULL
    bool markup;
    // Found targets as columns: the list of `target_locale`'s texts, or one per
    // locale of `locales`, NULL for a locale without one.
    bool columns = false;
    std::vector<Ref> column_of;
};

PyObject* status_of(const Call& c, PyObject* text) noexcept {
    return text && PyUnicode_GET_LENGTH(text) > 0 ? c.translated : c.fresh;
}

// The found targets of one leaf: a dict of its own, or its place in the columns.
struct Found {
    PyObject* dict = nullptr;
    Py_ssize_t at = -1;
    explicit operator bool() const noexcept { return dict || at >= 0; }
};

// A text of `found` for `locale` (the `which`th column): NULL when there is none;
// `ok` false when the leaf is not of the kind taken.
PyObject* found_text(const Call& c, const Found& found, std::size_t which, PyObject* locale, bool& ok) {
    PyObject* text;
    if (c.columns) {
        PyObject* column = c.column_of[which].get();
        if (!column) return nullptr;
        text = PyList_GET_ITEM(column, found.at);
        if (text == Py_None) return nullptr;
    } else {
        text = PyDict_GetItemWithError(found.dict, locale);
        if (!text) {
            if (PyErr_Occurred()) throw py::Pending{};
            return nullptr;
        }
    }
    if (!PyUnicode_CheckExact(text)) ok = false;
    return text;
}

Ref extensions_of(PyObject* encoded) {
    const Keys& k = keys();
    Ref d = py::check(PyDict_New());
    py::check(PyDict_SetItem(d.get(), k.input_format, k.json_i18n));
    py::check(PyDict_SetItem(d.get(), k.json_path, encoded));
    return d;
}

Ref record(const Call& c, PyObject* cls, PyObject* const* values, Py_ssize_t n) {
    PyObject* made = c.api->from_trusted_values(cls, values, n);
    if (!made && !PyErr_Occurred())
        PyErr_Format(PyExc_SystemError, "%R is no record class of %zd fields", cls, n);
    return py::check(made);
}

// The unit of one leaf, or an empty Ref when the leaf is declined.
Ref unit_of(const Call& c, PyObject* key, PyObject* text, PyObject* encoded, const Found& found) {
    if (!exact_str(key) || !exact_str(text) || !exact_str(encoded)) return {};
    if (found.dict && !PyDict_CheckExact(found.dict)) return {};
    if (c.markup && holds_markup(text)) return {};
    PyObject* unset = c.api->unset;
    PyObject* values[kDataRecordFields];
    unit_field_defaults(unset, values);
    values[kSource] = text;
    Ref targets;
    bool ok = true;
    if (c.single) {
        PyObject* target = nullptr;
        if (c.target_locale && found) target = found_text(c, found, 0, c.target_locale, ok);
        if (!ok || (c.markup && target && holds_markup(target))) return {};
        if (target) values[kTarget] = target;
        values[kStatus] = status_of(c, target);
    } else {
        targets = py::check(PyDict_New());
        const Py_ssize_t n = PyTuple_GET_SIZE(c.locales);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* locale = PyTuple_GET_ITEM(c.locales, i);
            PyObject* value = found ? found_text(c, found, static_cast<std::size_t>(i), locale, ok) : nullptr;
            if (!ok || (c.markup && value && holds_markup(value))) return {};
            PyObject* fields[kTargetRecordFields];
            target_field_defaults(unset, fields);
            fields[kText] = value ? value : Py_None;
            fields[kTargetStatus] = status_of(c, value);
            Ref entry = record(c, c.target_class, fields, kTargetRecordFields);
            py::check(PyDict_SetItem(targets.get(), locale, entry.get()));
        }
        values[kTargets] = targets.get();
        values[kStatus] = c.fresh;
    }
    Ref extensions = extensions_of(encoded);
    values[kExtensions] = extensions.get();
    Ref data = record(c, c.data_class, values, kDataRecordFields);
    targets.reset();
    extensions.reset();
    if (c.plain) {
        // Unchanged by the projection, the unit stands for the copy it would give.
        PyObject* check_args[] = {data.get()};
        Ref unchanged = py::check(PyObject_Vectorcall(c.plain, check_args, 1, nullptr));
        if (unchanged.get() != Py_True) return {};
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) throw py::Pending{};
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(key));
    PyTuple_SET_ITEM(pair, 1, data.release());
    return Ref::steal(pair);
}

// Whether the leaf may start a plural group: its path's last name holds "_"
// (or the leaf is not of the kind this tells).
bool plural_candidate(PyObject* row) noexcept {
    if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 4) return true;
    PyObject* path = PyTuple_GET_ITEM(row, 1);
    if (!PyTuple_CheckExact(path)) return true;
    const Py_ssize_t n = PyTuple_GET_SIZE(path);
    if (n == 0) return false;
    PyObject* last = PyTuple_GET_ITEM(path, n - 1);
    if (!PyUnicode_CheckExact(last)) return true;
    return PyUnicode_FindChar(last, '_', 0, PyUnicode_GET_LENGTH(last), 1) != -1;
}

}  // namespace

PyObject* json_units(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("json_units", 11, "keys", "rows", "found", "data_class", "target_class",
                       "translated", "new", "target_locale", "locales", "plain", "markup");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* key_list = a.get(0);
        PyObject* rows = a.get(1);
        PyObject* found = a.get(2);
        const records::Api* api = record_api();
        // Leaves as (texts, json paths) lists, or as rows.
        PyObject* texts = nullptr;
        PyObject* paths = nullptr;
        if (PyTuple_CheckExact(rows) && PyTuple_GET_SIZE(rows) == 2) {
            texts = PyTuple_GET_ITEM(rows, 0);
            paths = PyTuple_GET_ITEM(rows, 1);
            if (!PyList_CheckExact(texts) || !PyList_CheckExact(paths)) return py::none();
        } else if (!PyList_CheckExact(rows)) {
            return py::none();
        }
        PyObject* first = texts ? texts : rows;
        if (!api || !PyList_CheckExact(key_list) ||
            PyList_GET_SIZE(key_list) != PyList_GET_SIZE(first) ||
            (paths && PyList_GET_SIZE(paths) != PyList_GET_SIZE(first)))
            return py::none();
        const Py_ssize_t n = PyList_GET_SIZE(first);
        const bool columns = PyDict_CheckExact(found);
        if (found != Py_None && !columns && (!PyList_CheckExact(found) || PyList_GET_SIZE(found) != n))
            return py::none();
        Call c{};
        c.api = api;
        c.data_class = a.get(3);
        c.target_class = a.get(4);
        c.translated = a.get(5);
        c.fresh = a.get(6);
        PyObject* target_locale = a.get(7);
        PyObject* locales = a.get(8);
        // A locale of `target` when it is str; none at all when it is False.
        if (target_locale == Py_False) {
            c.single = true;
        } else if (exact_str(target_locale)) {
            c.single = true;
            c.target_locale = target_locale;
        } else if (target_locale != Py_None) {
            return py::none();
        }
        if (!PyTuple_CheckExact(locales)) return py::none();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(locales); ++i)
            if (!exact_str(PyTuple_GET_ITEM(locales, i))) return py::none();
        c.locales = locales;
        c.plain = a.get(9) == Py_None ? nullptr : a.get(9);
        c.markup = PyObject_IsTrue(a.get(10)) == 1;
        if (columns) {
            // Held: the dict may change while units are made, its lists may not go.
            c.columns = true;
            auto take_column = [&](PyObject* locale) {
                PyObject* column = PyDict_GetItemWithError(found, locale);
                if (!column && PyErr_Occurred()) throw py::Pending{};
                if (column && (!PyList_CheckExact(column) || PyList_GET_SIZE(column) != n)) return false;
                c.column_of.push_back(Ref::borrow(column));
                return true;
            };
            if (c.single) {
                if (!c.target_locale)
                    c.column_of.emplace_back();
                else if (!take_column(c.target_locale))
                    return py::none();
            } else {
                for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(locales); ++i)
                    if (!take_column(PyTuple_GET_ITEM(locales, i))) return py::none();
            }
        }
        Ref items = py::check(PyList_New(n));
        Ref candidates = py::check(PyList_New(0));
        Py_ssize_t declined = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Held: a lookup may run host code that changes the lists.
            if (PyList_GET_SIZE(first) != n || PyList_GET_SIZE(key_list) != n ||
                (paths && PyList_GET_SIZE(paths) != n) ||
                (found != Py_None && !columns && PyList_GET_SIZE(found) != n))
                return py::none();
            for (const Ref& column : c.column_of)
                if (column && PyList_GET_SIZE(column.get()) != n) return py::none();
            Ref key = Ref::borrow(PyList_GET_ITEM(key_list, i));
            Ref targets = Ref::borrow(found == Py_None || columns ? nullptr : PyList_GET_ITEM(found, i));
            Found leaf_found{targets.get(), columns ? i : -1};
            Ref row, text, encoded;
            if (texts) {
                text = Ref::borrow(PyList_GET_ITEM(texts, i));
                encoded = Ref::borrow(PyList_GET_ITEM(paths, i));
            } else {
                row = Ref::borrow(PyList_GET_ITEM(rows, i));
                if (PyTuple_CheckExact(row.get()) && PyTuple_GET_SIZE(row.get()) == 4) {
                    text = Ref::borrow(PyTuple_GET_ITEM(row.get(), 2));
                    encoded = Ref::borrow(PyTuple_GET_ITEM(row.get(), 3));
                }
            }
            Ref item = unit_of(c, key.get(), text.get(), encoded.get(), leaf_found);
            if (!item) ++declined;
            PyList_SET_ITEM(items.get(), i, item ? item.release() : Py_NewRef(Py_None));
            if (row && leaf_found && plural_candidate(row.get())) {
                Ref index = py::check(PyLong_FromSsize_t(i));
                py::check(PyList_Append(candidates.get(), index.get()));
            }
        }
        Ref count = py::check(PyLong_FromSsize_t(declined));
        Ref answer = py::check(PyTuple_New(3));
        PyTuple_SET_ITEM(answer.get(), 0, items.release());
        PyTuple_SET_ITEM(answer.get(), 1, candidates.release());
        PyTuple_SET_ITEM(answer.get(), 2, count.release());
        return answer;
    });
}

}  // namespace movra::entry
