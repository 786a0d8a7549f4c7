// The unit of a table row, built as the table reader's own Python code builds it
// (movra.tabular.make_tabular_data).
//
// A builder holds what one pass over a table reads its rows with: the layout's
// columns, the document-model classes and the status lookup. A row is taken when
// it is an exact list whose cells (those the layout reads) are exact str; for any
// other row the answer is None and the host builds it. The units are built
// through the record mechanism's trusted construction, each owning its targets,
// comments and extensions: the cyclic collector does not follow them until a
// field is read.

#include <memory>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "records/records_api.hpp"

namespace movra::entry {
namespace {

using py::Ref;

constexpr Py_ssize_t kCommentFields = 5;

// A class that is no record of the expected shape: the host builds the batch.
struct Declined {};

// A locale or extension name and its column.
struct Column {
    PyObject* name;
    Py_ssize_t at;
};

struct Layout {
    Py_ssize_t id = -1;
    Py_ssize_t status = -1;
    Py_ssize_t comment = -1;
    Py_ssize_t source = -1;
    bool several = false;         // units carry `targets`, not one `target`
    std::vector<Column> targets;  // when several
    Py_ssize_t single = -1;       // the column of the one target otherwise
    std::vector<Column> extras;
};

struct Call {
    const records::Api* api = nullptr;
    Ref spec;  // the layout tuple, which holds the names of `layout`
    Layout layout;
    Ref format;
    Ref data_class;
    Ref target_class;
    Ref comment_class;
    Ref unknown;    // TranslationStatus.UNKNOWN
    Ref status_of;  // the status of a non-empty status cell
    Ref empty;      // ""
};

constexpr const char* kCapsule = "movra.tabular_unit_builder";

bool column_of(PyObject* v, Py_ssize_t& out) {
    if (!PyLong_CheckExact(v)) return false;
    out = PyLong_AsSsize_t(v);
    if (out == -1 && PyErr_Occurred()) throw py::Pending{};
    return true;
}

// A tuple of (str, int) pairs, read into `out`.
bool pairs(PyObject* v, std::vector<Column>& out) {
    if (!PyTuple_CheckExact(v)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(v, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !PyUnicode_CheckExact(PyTuple_GET_ITEM(pair, 0)))
            return false;
        Column column{PyTuple_GET_ITEM(pair, 0), -1};
        if (!column_of(PyTuple_GET_ITEM(pair, 1), column.at)) return false;
        out.push_back(column);
    }
    return true;
}

// (id, status, comment, source, targets or None, the one target's column, extras)
bool read_layout(PyObject* v, Layout& out) {
    if (!PyTuple_CheckExact(v) || PyTuple_GET_SIZE(v) != 7) return false;
    if (!column_of(PyTuple_GET_ITEM(v, 0), out.id) || !column_of(PyTuple_GET_ITEM(v, 1), out.status) ||
        !column_of(PyTuple_GET_ITEM(v, 2), out.comment) || !column_of(PyTuple_GET_ITEM(v, 3), out.source) ||
        !column_of(PyTuple_GET_ITEM(v, 5), out.single))
        return false;
    PyObject* targets = PyTuple_GET_ITEM(v, 4);
    if (targets != Py_None) {
        out.several = true;
        if (!pairs(targets, out.targets)) return false;
    }
    return pairs(PyTuple_GET_ITEM(v, 6), out.extras);
}

// The cell at `column` of `row` (borrowed), "" outside it; NULL when it is no
// exact str.
PyObject* cell(const Call& c, PyObject* row, Py_ssize_t column) noexcept {
    if (column < 0 || column >= PyList_GET_SIZE(row)) return c.empty.get();
    PyObject* v = PyList_GET_ITEM(row, column);
    return PyUnicode_CheckExact(v) ? v : nullptr;
}

bool non_empty(PyObject* s) noexcept { return PyUnicode_GET_LENGTH(s) > 0; }

// `s` as str.strip() gives it: `s` itself when neither end is white space.
Ref stripped(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0 || (!Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, 0)) &&
                   !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, n - 1))))
        return Ref::borrow(s);
    static PyObject* strip = PyUnicode_InternFromString("strip");
    if (!strip) throw py::Pending{};
    return py::check(PyObject_CallMethodNoArgs(s, strip));
}

Ref record(const Call& c, PyObject* cls, PyObject* const* values, Py_ssize_t n) {
    PyObject* made = c.api->from_trusted_values(cls, values, n);
    if (!made) {
        if (PyErr_Occurred()) throw py::Pending{};
        throw Declined{};
    }
    return Ref::steal(made);
}

// Whether every cell the layout reads in `row` is an exact str.
bool readable(const Call& c, PyObject* row) noexcept {
    const Layout& l = c.layout;
    if (!cell(c, row, l.id) || !cell(c, row, l.status) || !cell(c, row, l.comment) ||
        !cell(c, row, l.source) || !cell(c, row, l.single))
        return false;
    for (const std::vector<Column>* group : {&l.targets, &l.extras})
        for (const Column& column : *group)
            if (!cell(c, row, column.at)) return false;
    return true;
}

// The unit id and the unit of data row `index`.
void unit_of(const Call& c, PyObject* row, Py_ssize_t index, Ref& id_out, Ref& unit_out) {
    const Layout& l = c.layout;
    PyObject* id_cell = cell(c, row, l.id);
    id_out = non_empty(id_cell) ? Ref::borrow(id_cell)
                                : py::check(PyUnicode_FromFormat("%U:%zd", c.format.get(), index));
    PyObject* status_cell = cell(c, row, l.status);
    Ref status = Ref::borrow(c.unknown.get());
    if (non_empty(status_cell)) {
        PyObject* args[] = {status_cell};
        status = py::check(PyObject_Vectorcall(c.status_of.get(), args, 1, nullptr));
        // Host code ran: the row is read again only as it still is.
        if (!readable(c, row)) throw Declined{};
    }
    PyObject* unset = c.api->unset;
    PyObject* values[kDataRecordFields];
    unit_field_defaults(unset, values);
    values[6] = status.get();
    Ref targets;
    if (l.several) {
        for (const Column& column : l.targets) {
            PyObject* text = cell(c, row, column.at);
            PyObject* value = non_empty(text) ? text : Py_None;
            if (!non_empty(column.name)) {
                // A target column without a locale is the unit's own target.
                values[1] = value;
                continue;
            }
            if (!targets) targets = py::check(PyDict_New());
            PyObject* fields[kTargetRecordFields];
            target_field_defaults(unset, fields);
            fields[0] = value;
            fields[1] = status.get();
            Ref entry = record(c, c.target_class.get(), fields, kTargetRecordFields);
            py::check(PyDict_SetItem(targets.get(), column.name, entry.get()));
        }
    } else {
        PyObject* text = cell(c, row, l.single);
        if (non_empty(text)) values[1] = text;
    }
    if (targets) values[2] = targets.get();
    Ref comments;
    Ref note = stripped(cell(c, row, l.comment));
    if (non_empty(note.get())) {
        PyObject* fields[kCommentFields] = {note.get(), Py_None, Py_None, Py_None, unset};
        Ref comment = record(c, c.comment_class.get(), fields, kCommentFields);
        comments = py::check(PyList_New(1));
        PyList_SET_ITEM(comments.get(), 0, comment.release());
        values[7] = comments.get();
    }
    values[0] = cell(c, row, l.source);
    Ref extensions;
    for (const Column& column : l.extras) {
        PyObject* text = cell(c, row, column.at);
        if (!non_empty(text)) continue;
        if (!extensions) extensions = py::check(PyDict_New());
        py::check(PyDict_SetItem(extensions.get(), column.name, text));
    }
    if (extensions) values[10] = extensions.get();
    // The containers are the unit's own: once it is made, no other reference is left.
    Ref unit = record(c, c.data_class.get(), values, kDataRecordFields);
    targets.reset();
    comments.reset();
    extensions.reset();
    unit_out = std::move(unit);
}

}  // namespace

PyObject* tabular_unit_builder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("tabular_unit_builder", 7, "layout", "format", "data_class", "target_class",
                       "comment_class", "unknown", "status_of");
        auto a = sig.match(args, nargs, kwnames);
        auto c = std::make_unique<Call>();
        c->api = record_api();
        if (!c->api || !read_layout(a.get(0), c->layout) || !PyUnicode_CheckExact(a.get(1)))
            return py::none();
        c->spec = Ref::borrow(a.get(0));
        c->format = Ref::borrow(a.get(1));
        c->data_class = Ref::borrow(a.get(2));
        c->target_class = Ref::borrow(a.get(3));
        c->comment_class = Ref::borrow(a.get(4));
        c->unknown = Ref::borrow(a.get(5));
        c->status_of = Ref::borrow(a.get(6));
        c->empty = py::check(PyUnicode_FromStringAndSize("", 0));
        return py::new_capsule(std::move(c), kCapsule);
    });
}

PyObject* tabular_unit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("tabular_unit", 3, "builder", "row", "index");
        auto a = sig.match(args, nargs, kwnames);
        const Call& c = *py::capsule_object<Call>(a.get(0), kCapsule);
        PyObject* row = a.get(1);
        Py_ssize_t index = 0;
        if (!PyList_CheckExact(row) || !column_of(a.get(2), index) || !readable(c, row))
            return py::none();
        // Held: the status lookup runs host code.
        Ref held = Ref::borrow(row);
        Ref id;
        Ref unit;
        try {
            unit_of(c, row, index, id, unit);
        } catch (const Declined&) {
            return py::none();
        }
        Ref pair = py::check(PyTuple_New(2));
        PyTuple_SET_ITEM(pair.get(), 0, id.release());
        PyTuple_SET_ITEM(pair.get(), 1, unit.release());
        return pair;
    });
}

}  // namespace movra::entry
