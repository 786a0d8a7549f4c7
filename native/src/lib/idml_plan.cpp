// The spool row of one planned IDML paragraph, as the host's writer files it
// (exporters/idml.py: _replacement_plan, _split_target and the plan encoder).
//
// A unit whose target has parts gets the text of each styled range, the text
// outside every range and its pieces, the ranges and pieces as the host's
// JSON encoder writes them (no blanks, no ASCII escapes); any other unit gets
// its target text alone.
//
// It declines (answers None, and the host builds the row itself, with its own
// errors) for anything but the model's exact classes, exact str, int, dict
// and list, for a text without a UTF-8 form, and for a style attribute that
// is no str.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

constexpr const char* kCapsule = "movra.idml_plan_maker";

struct Maker {
    DataModelHandles h = load_data_model_classes();
    py::Ref target = intern("target");
    py::Ref tags = intern("tags");
    py::Ref source_parts = intern("source_parts");
    py::Ref source_map = intern("source_tag_map");
    py::Ref target_parts = intern("target_parts");
    py::Ref target_map = intern("target_tag_map");
    py::Ref ref = intern("ref");
    py::Ref value = intern("value");
    py::Ref id = intern("id");
    py::Ref type = intern("type");
    py::Ref attributes = intern("attributes");
    py::Ref style = intern("style");

    static py::Ref intern(const char* name) { return py::check(PyUnicode_InternFromString(name)); }
};

// An attribute, or an empty Ref (the error cleared) when reading it fails.
py::Ref field(PyObject* obj, const py::Ref& name) {
    PyObject* v = PyObject_GetAttr(obj, name.get());
    if (v == nullptr) PyErr_Clear();
    return py::Ref::steal(v);
}

bool is(PyObject* obj, const py::Ref& cls) noexcept {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == cls.get();
}

enum class Role : std::uint8_t { Open, Close, Other };

struct Tie {
    Role role = Role::Other;
    std::string_view id;
    PyObject* tie = nullptr;  // borrowed from its map
};

// The tag a map gives a ref: false to decline, `found` false when it has none.
bool tie_of(const Maker& m, PyObject* map, PyObject* ref, Tie& out, bool& found) {
    PyObject* tie = PyDict_GetItemWithError(map, ref);
    if (tie == nullptr) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        found = false;
        return true;
    }
    found = true;
    if (!is(tie, m.h.tie_data)) return false;
    py::Ref kind = field(tie, m.type);
    py::Ref id = field(tie, m.id);
    if (!kind || !id) return false;
    if (!is(kind.get(), m.h.tie_type) && !PyUnicode_CheckExact(kind.get())) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(kind.get(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::string_view k(data, static_cast<std::size_t>(size));
    out.role = k.ends_with(".open") ? Role::Open : k.ends_with(".close") ? Role::Close : Role::Other;
    // The id and kind live as long as the tie, which its map holds.
    if (!py::exact_text_view(id.get(), out.id)) return false;
    out.tie = tie;
    return true;
}

// A part of a side: false to decline.
struct Part {
    bool text = false;
    std::string_view value;  // the text, or the code's ref
    PyObject* ref = nullptr;
};

bool part_of(const Maker& m, PyObject* part, Part& out) {
    if (is(part, m.h.text_part)) {
        py::Ref v = field(part, m.value);
        out.text = true;
        // Held by the part, which its list holds.
        return v && py::exact_text_view(v.get(), out.value);
    }
    if (!is(part, m.h.code_part)) return false;
    py::Ref r = field(part, m.ref);
    if (!r || !PyUnicode_CheckExact(r.get())) return false;
    out.text = false;
    out.ref = r.get();
    return py::exact_text_view(r.get(), out.value);
}

template <class Value>
Value* find(std::vector<std::pair<std::string_view, Value>>& items, std::string_view key) {
    for (auto& [k, v] : items) {
        if (k == key) return &v;
    }
    return nullptr;
}

struct Split {
    std::vector<std::pair<std::string_view, std::string>> ranges;
    bool has_outside = false;
    std::string outside;
    std::string pieces = "[";
};

void add_piece(Split& split, const std::string_view* style, const std::string& text,
               std::int64_t number) {
    if (split.pieces.size() > 1) split.pieces.push_back(',');
    split.pieces.push_back('[');
    if (style == nullptr) {
        split.pieces.append("null");
    } else {
        append_json_string(split.pieces, *style);
    }
    split.pieces.push_back(',');
    append_json_string(split.pieces, text);
    if (number >= 0) {
        split.pieces.push_back(',');
        split.pieces.append(std::to_string(number));
    }
    split.pieces.push_back(']');
}

void close_stretch(Split& split, const std::string_view* style, std::string& stretch,
                   std::int64_t number) {
    if (style != nullptr) {
        if (auto* text = find(split.ranges, *style)) {
            *text = stretch;
        } else {
            split.ranges.emplace_back(*style, stretch);
        }
    }
    if (!stretch.empty()) add_piece(split, style, stretch, number);
    stretch.clear();
}

// The target of a tagged unit split as the host splits it; false to decline.
bool split_target(const Maker& m, PyObject* tags, PyObject* target_parts, Split& split) {
    py::Ref source_parts = field(tags, m.source_parts);
    py::Ref source_map = field(tags, m.source_map);
    py::Ref target_map = field(tags, m.target_map);
    if (!source_parts || !source_map || !target_map || !PyList_CheckExact(source_parts.get()) ||
        !PyDict_CheckExact(source_map.get()) || !PyDict_CheckExact(target_map.get())) {
        return false;
    }
    // The number of each opening code among the source's, by its ref and by its id.
    std::vector<std::pair<std::string_view, std::int64_t>> by_ref, by_id;
    // References that keep the parts' refs alive while their views are used.
    std::vector<py::Ref> held;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source_parts.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(source_parts.get(), i);
        Part part;
        if (!part_of(m, item, part)) return false;
        if (part.text) continue;
        held.push_back(py::Ref::borrow(part.ref));
        Tie tie;
        bool found = false;
        if (!tie_of(m, source_map.get(), part.ref, tie, found)) return false;
        if (!found || tie.role != Role::Open) continue;
        const auto number = static_cast<std::int64_t>(by_ref.size());
        if (find(by_ref, part.value) == nullptr) by_ref.emplace_back(part.value, number);
        if (!tie.id.empty() && find(by_id, tie.id) == nullptr) by_id.emplace_back(tie.id, number);
    }
    std::string_view style_value;
    const std::string_view* style = nullptr;
    std::int64_t number = -1;
    std::string stretch;
    std::vector<py::Ref> styles;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target_parts); ++i) {
        PyObject* item = PyList_GET_ITEM(target_parts, i);
        held.push_back(py::Ref::borrow(item));
        Part part;
        if (!part_of(m, item, part)) return false;
        if (part.text) {
            stretch.append(part.value);
            if (style == nullptr) {
                split.has_outside = true;
                split.outside.append(part.value);
            }
            continue;
        }
        held.push_back(py::Ref::borrow(part.ref));
        Tie tie;
        bool found = false;
        if (!tie_of(m, target_map.get(), part.ref, tie, found)) return false;
        if (!found || tie.role == Role::Other) continue;
        std::int64_t opened = -1;
        bool following = false;
        std::string_view following_style;
        if (tie.role == Role::Open) {
            if (auto* n = find(by_ref, part.value)) {
                opened = *n;
            } else if (!tie.id.empty()) {
                if (auto* k = find(by_id, tie.id)) opened = *k;
            }
            py::Ref attributes = field(tie.tie, m.attributes);
            if (!attributes || !PyDict_CheckExact(attributes.get())) return false;
            PyObject* value = PyDict_GetItemWithError(attributes.get(), m.style.get());
            if (value == nullptr && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (value != nullptr) {
                if (!py::exact_text_view(value, following_style)) return false;
                styles.push_back(py::Ref::borrow(value));
            }
            following = true;
        }
        close_stretch(split, style, stretch, number);
        if (following) {
            style_value = following_style;
            style = &style_value;
        } else {
            style = nullptr;
        }
        number = opened;
    }
    close_stretch(split, style, stretch, number);
    split.pieces.push_back(']');
    return true;
}

std::string ranges_json(const Split& split) {
    std::string out = "{";
    for (const auto& [style, text] : split.ranges) {
        if (out.size() > 1) out.push_back(',');
        append_json_string(out, style);
        out.push_back(':');
        append_json_string(out, text);
    }
    out.push_back('}');
    return out;
}

}  // namespace

PyObject* idml_plan_maker(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("idml_plan_maker", 0);
        sig.match(args, nargs, kwnames);
        return py::new_capsule(std::make_unique<Maker>(), kCapsule);
    });
}

PyObject* idml_plan_row(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("idml_plan_row", 3, "maker", "paragraph_index", "unit");
        auto a = sig.match(args, nargs, kwnames);
        const Maker& m = *py::capsule_object<Maker>(a.get(0), kCapsule);
        PyObject* index = a.get(1);
        PyObject* unit = a.get(2);
        if (!PyLong_CheckExact(index) || !is(unit, m.h.data)) return py::none();
        py::Ref target = field(unit, m.target);
        py::Ref tags = field(unit, m.tags);
        if (!target || !tags) return py::none();
        py::Ref text;
        if (target.get() == Py_None) {
            text = py::check(PyUnicode_FromStringAndSize("", 0));
        } else {
            std::string_view checked;
            if (!py::exact_text_view(target.get(), checked)) return py::none();
            text = target.dup();
        }
        py::Ref ranges = py::none();
        py::Ref plain = py::none();
        py::Ref pieces = py::none();
        if (tags.get() != Py_None) {
            if (!is(tags.get(), m.h.tags)) return py::none();
            py::Ref parts = field(tags.get(), m.target_parts);
            if (!parts || !PyList_CheckExact(parts.get())) return py::none();
            if (PyList_GET_SIZE(parts.get()) > 0) {
                Split split;
                if (!split_target(m, tags.get(), parts.get(), split)) return py::none();
                ranges = py::new_text(ranges_json(split));
                if (split.has_outside) plain = py::new_text(split.outside);
                pieces = py::new_text(split.pieces);
            }
        }
        py::Ref row = py::check(PyTuple_New(5));
        PyTuple_SET_ITEM(row.get(), 0, Py_NewRef(index));
        PyTuple_SET_ITEM(row.get(), 1, text.release());
        PyTuple_SET_ITEM(row.get(), 2, ranges.release());
        PyTuple_SET_ITEM(row.get(), 3, plain.release());
        PyTuple_SET_ITEM(row.get(), 4, pieces.release());
        return row;
    });
}

}  // namespace movra::entry
