// The units a JSON i18n writer holds in memory while they fit in its spool's budget,
// taken from the document's items a batch at a time as the host's own loop takes them;
// the first unit of any other kind is handed back to the host, untouched, for that
// loop to take.
//
// json_regen_hold: the units whose "json_path" is a plain array of names, their text
// in one locale held under the tuple of the names.
//
// json_export_hold: each unit's key and its text in every locale written (the
// translation, else the unit's own target, else its source) appended to the host's
// lists; for a nested file, the unit's number set at its key path (its plain
// "json_path") in the host's tree of dicts, a branch made where a name holds none.
//
// Each answers the bytes it charged (the row overhead, the key's and the texts'
// lengths), what stopped it (the items exhausted, `count` units taken, the charge past
// `room` once the last unit was held, or a unit declined) and the declined unit.
//
// json_export_tree_write writes an export's held tree as the host's own walk writes
// it: each member on a line of its own, two spaces per level, the texts the units'
// numbers stand for, strings as the host's encoder writes them without ASCII escapes;
// the bytes go to `write` a chunk at a time.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/json_tokens.hpp"
#include "lib/py.hpp"
#include "records/records_api.hpp"

namespace movra::entry {
namespace {

enum HoldState : long { kExhausted = 0, kCounted = 1, kOverBudget = 2, kDeclined = 3 };

constexpr std::size_t kMaxPathNames = 256;
constexpr Py_ssize_t kMaxCaptureChars = 67108864;

struct HoldNames {
    PyObject* extensions = nullptr;
    PyObject* targets = nullptr;
    PyObject* target = nullptr;
    PyObject* text = nullptr;
    PyObject* json_path = nullptr;
    PyObject* source = nullptr;
};

const HoldNames& hold_names() {
    static HoldNames k;
    if (!k.text) {
        PyObject* names[6] = {PyUnicode_InternFromString("extensions"), PyUnicode_InternFromString("targets"),
                              PyUnicode_InternFromString("target"), PyUnicode_InternFromString("text"),
                              PyUnicode_InternFromString("json_path"), PyUnicode_InternFromString("source")};
        for (PyObject* name : names) {
            if (!name) {
                for (PyObject* n : names) Py_XDECREF(n);
                throw py::Pending{};
            }
        }
        k.extensions = names[0];
        k.targets = names[1];
        k.target = names[2];
        k.json_path = names[4];
        k.source = names[5];
        k.text = names[3];
    }
    return k;
}

// A field of a record (its attribute for anything else).
py::Ref field(PyObject* obj, PyObject* name) {
    if (const records::Api* api = record_api()) {
        if (PyObject* value = api->read_field(obj, name)) return py::Ref::steal(value);
        if (PyErr_Occurred()) throw py::Pending{};
    }
    return py::check(PyObject_GetAttr(obj, name));
}

// The names of a plain json path (`["a", "b"]`: no quote, backslash or control
// character in a name), or nothing.
py::Ref plain_path(PyObject* metadata) {
    if (!PyUnicode_IS_ASCII(metadata)) return {};
    const Py_ssize_t n = PyUnicode_GET_LENGTH(metadata);
    if (n < 4 || n > kMaxCaptureChars) return {};
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(metadata));
    if (s[0] != '[' || s[1] != '"' || s[n - 2] != '"' || s[n - 1] != ']') return {};
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> parts;
    Py_ssize_t start = 2;
    const Py_ssize_t end = n - 2;
    for (Py_ssize_t i = 2; i < end; ++i) {
        const unsigned char c = s[i];
        if (c == '"') {
            // The next name's opening quote lies before the closing one.
            if (i + 3 >= end || s[i + 1] != ',' || s[i + 2] != ' ' || s[i + 3] != '"') return {};
            parts.emplace_back(start, i);
            if (parts.size() >= kMaxPathNames) return {};
            i += 3;
            start = i + 1;
        } else if (c == '\\' || c < 0x20) {
            return {};
        }
    }
    parts.emplace_back(start, end);
    py::Ref key = py::check(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto [from, to] = parts[k];
        PyObject* name = PyUnicode_New(to - from, 127);
        if (!name) throw py::Pending{};
        std::memcpy(PyUnicode_DATA(name), s + from, static_cast<std::size_t>(to - from));
        PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(k), name);
    }
    return key;
}

bool has_surrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// The text held for `unit`, or nothing when the host's loop is to take the unit.
bool hold_regen_one(PyObject* item, PyObject* data_class, PyObject* locale, PyObject* held,
              Py_ssize_t overhead, Py_ssize_t& size) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* unit_id = PyTuple_GET_ITEM(item, 0);
    PyObject* unit = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_CheckExact(unit_id) || reinterpret_cast<PyObject*>(Py_TYPE(unit)) != data_class) return false;
    if (PyUnicode_FindChar(unit_id, '#', 0, PyUnicode_GET_LENGTH(unit_id), 1) != -1) return false;
    const HoldNames& k = hold_names();
    py::Ref extensions = field(unit, k.extensions);
    if (!PyDict_CheckExact(extensions.get())) return false;
    PyObject* metadata = PyDict_GetItemWithError(extensions.get(), k.json_path);
    if (!metadata) {
        if (PyErr_Occurred()) throw py::Pending{};
        return false;
    }
    if (!PyUnicode_CheckExact(metadata)) return false;
    py::Ref key = plain_path(metadata);
    if (!key) return false;
    py::Ref targets = field(unit, k.targets);
    if (!PyDict_CheckExact(targets.get())) return false;
    PyObject* found = PyDict_GetItemWithError(targets.get(), locale);
    if (!found && PyErr_Occurred()) throw py::Pending{};
    if (found == Py_None) found = nullptr;
    py::Ref text = found ? field(found, k.text) : field(unit, k.target);
    size = overhead + PyUnicode_GET_LENGTH(unit_id);
    if (text.get() != Py_None) {
        if (!PyUnicode_CheckExact(text.get())) return false;
        if (!PyUnicode_IS_ASCII(text.get()) && has_surrogate(text.get())) return false;
        size += PyUnicode_GET_LENGTH(text.get());
    }
    // The later unit of a key replaces the earlier one's text.
    py::check(PyDict_SetItem(held, key.get(), text.get()));
    return true;
}


// The text written for `locale` (None: the document's one target), or nothing when it
// is no str or holds a lone surrogate.
py::Ref export_text(PyObject* unit, PyObject* targets, PyObject* locale) {
    const HoldNames& k = hold_names();
    PyObject* found = nullptr;
    if (locale == Py_None) {
        // The one translation the unit has, else its own target.
        if (PyDict_GET_SIZE(targets) == 1) {
            Py_ssize_t at = 0;
            PyObject* name = nullptr;
            PyDict_Next(targets, &at, &name, &found);
        }
    } else {
        found = PyDict_GetItemWithError(targets, locale);
        if (!found && PyErr_Occurred()) throw py::Pending{};
    }
    if (found == Py_None) found = nullptr;
    py::Ref translation = py::Ref::borrow(found);  // held while its field is read
    py::Ref text = found ? field(found, k.text) : field(unit, k.target);
    if (text.get() == Py_None || (PyUnicode_CheckExact(text.get()) && PyUnicode_GET_LENGTH(text.get()) == 0))
        text = field(unit, k.source);
    if (!PyUnicode_CheckExact(text.get())) return {};
    if (!PyUnicode_IS_ASCII(text.get()) && has_surrogate(text.get())) return {};
    return text;
}

struct ExportHold {
    PyObject* data_class;
    PyObject* locales;  // tuple
    PyObject* keys;     // list
    PyObject* columns;  // tuple of lists, one per locale
    PyObject* tree;     // dict, or None for a flat file
    Py_ssize_t overhead;
    std::vector<py::Ref> texts;
};

// Whether the unit of `item` is held, numbered `number`; `size` its charge.
bool hold_export_one(ExportHold& h, PyObject* item, Py_ssize_t number, Py_ssize_t& size) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* unit = PyTuple_GET_ITEM(item, 1);
    if (!PyUnicode_CheckExact(key) || reinterpret_cast<PyObject*>(Py_TYPE(unit)) != h.data_class) return false;
    if (!PyUnicode_IS_ASCII(key) && has_surrogate(key)) return false;
    const HoldNames& k = hold_names();
    py::Ref targets = field(unit, k.targets);
    if (!PyDict_CheckExact(targets.get())) return false;
    size = h.overhead + PyUnicode_GET_LENGTH(key);
    const Py_ssize_t width = PyTuple_GET_SIZE(h.locales);
    h.texts.clear();
    for (Py_ssize_t i = 0; i < width; ++i) {
        py::Ref text = export_text(unit, targets.get(), PyTuple_GET_ITEM(h.locales, i));
        if (!text) return false;
        size += PyUnicode_GET_LENGTH(text.get());
        h.texts.push_back(std::move(text));
    }
    py::Ref path;
    if (h.tree != Py_None) {
        py::Ref extensions = field(unit, k.extensions);
        if (!PyDict_CheckExact(extensions.get())) return false;
        PyObject* metadata = PyDict_GetItemWithError(extensions.get(), k.json_path);
        if (!metadata) {
            if (PyErr_Occurred()) throw py::Pending{};
            return false;
        }
        if (!PyUnicode_CheckExact(metadata)) return false;
        path = plain_path(metadata);
        if (!path) return false;
    }
    // Held from here on.
    for (Py_ssize_t i = 0; i < width; ++i)
        py::check(PyList_Append(PyTuple_GET_ITEM(h.columns, i), h.texts[static_cast<std::size_t>(i)].get()));
    py::check(PyList_Append(h.keys, key));
    if (path) {
        PyObject* node = h.tree;
        const Py_ssize_t last = PyTuple_GET_SIZE(path.get()) - 1;
        for (Py_ssize_t i = 0; i < last; ++i) {
            PyObject* name = PyTuple_GET_ITEM(path.get(), i);
            PyObject* child = PyDict_GetItemWithError(node, name);
            if (!child && PyErr_Occurred()) throw py::Pending{};
            if (!child || !PyDict_CheckExact(child)) {
                // A name holding a value, or none: a branch in its place.
                py::Ref branch = py::check(PyDict_New());
                py::check(PyDict_SetItem(node, name, branch.get()));
                child = branch.get();  // the node holds it
            }
            node = child;
        }
        py::Ref value = py::check(PyLong_FromSsize_t(number));
        py::check(PyDict_SetItem(node, PyTuple_GET_ITEM(path.get(), last), value.get()));
    }
    return true;
}


// ---- the held tree, written ----

constexpr std::size_t kWriteChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxTreeDepth = 1024;

// `text` (a str, or a str subclass as the host's encoder takes one) as a JSON string;
// a lone surrogate raises as its encoding does.
void append_string(std::string& out, PyObject* text) {
    if (!PyUnicode_Check(text)) py::raise(PyExc_TypeError, "the held tree holds a name or text that is no str");
    if (PyUnicode_CheckExact(text) && PyUnicode_IS_ASCII(text)) {
        json_tokens::append_encoded(
            out, std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))));
        return;
    }
    py::Ref utf8 = py::check(PyUnicode_AsUTF8String(text));
    json_tokens::append_encoded(out, std::string_view(PyBytes_AS_STRING(utf8.get()),
                                                      static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get()))));
}

void line(std::string& out, std::size_t depth) {
    out.push_back('\n');
    out.append(2 * depth, ' ');
}

class ChunkWriter {
public:
    explicit ChunkWriter(PyObject* write) : write_(write) { out.reserve(kWriteChunkBytes + 4096); }
    void maybe_flush() {
        if (out.size() >= kWriteChunkBytes) flush();
    }
    void flush() {
        if (out.empty()) return;
        py::Ref chunk = py::check(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
        out.clear();
        PyObject* arg = chunk.get();
        py::check(PyObject_Vectorcall(write_, &arg, 1, nullptr));
    }
    std::string out;

private:
    PyObject* write_;
};

struct OpenObject {
    py::Ref node;   // held here: `write` runs the host's code
    Py_ssize_t at;  // its members' iteration position
    bool wrote;     // a member written yet
};

void write_tree(PyObject* tree, PyObject* texts, ChunkWriter& w) {
    std::string& out = w.out;
    if (PyDict_GET_SIZE(tree) == 0) {
        out += "{}\n";
        return;
    }
    std::vector<OpenObject> open;
    open.push_back({py::Ref::borrow(tree), 0, false});
    out.push_back('{');
    while (!open.empty()) {
        OpenObject& top = open.back();
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        const std::size_t depth = open.size();
        if (!PyDict_Next(top.node.get(), &top.at, &name, &value)) {
            line(out, depth - 1);
            out.push_back('}');
            open.pop_back();
            continue;
        }
        if (top.wrote) out.push_back(',');
        top.wrote = true;
        line(out, depth);
        append_string(out, name);
        out += ": ";
        if (PyDict_CheckExact(value)) {
            if (PyDict_GET_SIZE(value) == 0) {
                out += "{}";
            } else {
                if (depth >= kMaxTreeDepth) py::raise(PyExc_ValueError, "the held tree is too deep");
                out.push_back('{');
                open.push_back({py::Ref::borrow(value), 0, false});
            }
        } else {
            if (!PyLong_CheckExact(value)) py::raise(PyExc_TypeError, "the held tree holds a value that is no unit number");
            const Py_ssize_t number = PyLong_AsSsize_t(value);
            if (number == -1 && PyErr_Occurred()) throw py::Pending{};
            if (number < 0 || number >= PyList_GET_SIZE(texts))
                py::raise(PyExc_IndexError, "a unit number of the held tree has no text");
            append_string(out, PyList_GET_ITEM(texts, number));
        }
        w.maybe_flush();
    }
    out.push_back('\n');
}

// What one call of a holding loop took: the units taken (the last one counted even when it
// went past the room), the bytes charged, why it stopped, and the unit it declined.
struct HoldRun {
    std::int64_t taken = 0;
    std::int64_t charged = 0;
    long state = kCounted;
    py::Ref declined = py::none();
};

// Takes items from `items` into `hold(item, taken, size)` until `count` are taken, the
// iterator ends, `hold` declines one (false) or the charged sizes pass `room`.
template <class Hold>
HoldRun hold_run(PyObject* items, std::int64_t count, std::int64_t room, Hold&& hold) {
    HoldRun run;
    while (run.taken < count) {
        PyObject* next = PyIter_Next(items);
        if (!next) {
            if (PyErr_Occurred()) throw py::Pending{};
            run.state = kExhausted;
            break;
        }
        py::Ref item = py::Ref::steal(next);
        Py_ssize_t size = 0;
        if (!hold(item.get(), run.taken, size)) {
            run.declined = std::move(item);
            run.state = kDeclined;
            break;
        }
        ++run.taken;
        run.charged += size;
        if (run.charged > room) {
            run.state = kOverBudget;
            break;
        }
    }
    return run;
}

}  // namespace

PyObject* json_regen_hold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_regen_hold", 7, "items", "data_class", "locale",
                                               "held", "room", "overhead", "count");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* items = a.get(0);
        PyObject* data_class = a.get(1);
        PyObject* locale = a.get(2);
        PyObject* held = a.get(3);
        const std::int64_t room = py::to_i64(a.get(4));
        const auto overhead = static_cast<Py_ssize_t>(py::to_i64(a.get(5)));
        const std::int64_t count = py::to_i64(a.get(6));
        if (!PyIter_Check(items)) py::raise(PyExc_TypeError, "items must be an iterator");
        if (!PyUnicode_CheckExact(locale)) py::raise(PyExc_TypeError, "locale must be str");
        if (!PyDict_CheckExact(held)) py::raise(PyExc_TypeError, "held must be a dict");
        HoldRun run;
        {
            py::GcPause pause;
            run = hold_run(items, count, room, [&](PyObject* item, std::int64_t, Py_ssize_t& size) {
                return hold_regen_one(item, data_class, locale, held, overhead, size);
            });
        }
        py::Ref answer = py::check(PyTuple_New(3));
        PyTuple_SET_ITEM(answer.get(), 0, py::check(PyLong_FromLongLong(run.charged)).release());
        PyTuple_SET_ITEM(answer.get(), 1, py::check(PyLong_FromLong(run.state)).release());
        PyTuple_SET_ITEM(answer.get(), 2, run.declined.release());
        return answer;
    });
}


PyObject* json_export_hold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_export_hold", 10, "items", "data_class", "locales", "keys",
                                               "columns", "tree", "number", "room", "overhead", "count");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* items = a.get(0);
        ExportHold h{a.get(1), a.get(2), a.get(3), a.get(4), a.get(5), 0, {}};
        const std::int64_t first = py::to_i64(a.get(6));
        const std::int64_t room = py::to_i64(a.get(7));
        h.overhead = static_cast<Py_ssize_t>(py::to_i64(a.get(8)));
        const std::int64_t count = py::to_i64(a.get(9));
        if (!PyIter_Check(items)) py::raise(PyExc_TypeError, "items must be an iterator");
        if (!PyTuple_CheckExact(h.locales)) py::raise(PyExc_TypeError, "locales must be a tuple");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(h.locales); ++i) {
            PyObject* locale = PyTuple_GET_ITEM(h.locales, i);
            if (locale != Py_None && !PyUnicode_CheckExact(locale))
                py::raise(PyExc_TypeError, "a locale must be str or None");
        }
        if (!PyList_CheckExact(h.keys)) py::raise(PyExc_TypeError, "keys must be a list");
        if (!PyTuple_CheckExact(h.columns) || PyTuple_GET_SIZE(h.columns) != PyTuple_GET_SIZE(h.locales))
            py::raise(PyExc_TypeError, "columns must be a tuple of one list per locale");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(h.columns); ++i) {
            if (!PyList_CheckExact(PyTuple_GET_ITEM(h.columns, i)))
                py::raise(PyExc_TypeError, "columns must be a tuple of one list per locale");
        }
        if (h.tree != Py_None && !PyDict_CheckExact(h.tree)) py::raise(PyExc_TypeError, "tree must be a dict or None");
        if (first < 0) py::raise(PyExc_ValueError, "number must not be negative");
        HoldRun run = hold_run(items, count, room, [&](PyObject* item, std::int64_t taken, Py_ssize_t& size) {
            return hold_export_one(h, item, static_cast<Py_ssize_t>(first + taken), size);
        });
        py::Ref answer = py::check(PyTuple_New(4));
        PyTuple_SET_ITEM(answer.get(), 0, py::check(PyLong_FromLongLong(run.taken)).release());
        PyTuple_SET_ITEM(answer.get(), 1, py::check(PyLong_FromLongLong(run.charged)).release());
        PyTuple_SET_ITEM(answer.get(), 2, py::check(PyLong_FromLong(run.state)).release());
        PyTuple_SET_ITEM(answer.get(), 3, run.declined.release());
        return answer;
    });
}

PyObject* json_export_tree_write(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_export_tree_write", 3, "tree", "texts", "write");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* tree = a.get(0);
        PyObject* texts = a.get(1);
        if (!PyDict_CheckExact(tree)) py::raise(PyExc_TypeError, "tree must be a dict");
        if (!PyList_CheckExact(texts)) py::raise(PyExc_TypeError, "texts must be a list");
        if (!PyCallable_Check(a.get(2))) py::raise(PyExc_TypeError, "write must be callable");
        ChunkWriter w(a.get(2));
        write_tree(tree, texts, w);
        w.flush();
        return py::none();
    });
}

}  // namespace movra::entry
