// The markup of a translated HTML block, as the host's rewrite renders it from
// the translation's parts and the page's own elements behind the block's codes.
//
// A code is matched to the page's element by the markup it holds, else by its
// place among the source's codes, else by its id; it is written as that element
// with the page's attributes (an image code brings its translated alt). The
// page's inline elements whose codes the translation dropped are appended, and
// the answer says so (the host warns). Parts that no longer give the text give
// the text alone.
//
// Anything the host would raise on, any class or kind it does not expect, a
// text that is no valid UTF-8 (lone surrogates), and any code that matches no
// inline element of the page answer None: the host renders the block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "records/records_api.hpp"

namespace movra::entry {
namespace {

using py::Ref;

// Interned field names and the record classes, looked up once.
struct Model {
    PyObject* value;
    PyObject* ref;
    PyObject* id;
    PyObject* type;
    PyObject* attributes;
    PyObject* pair_id;
    PyObject* original_text;
    PyObject* token_key;
    PyObject* alt;
    PyObject* text_part;
    PyObject* code_part;
    PyObject* tie_data;
    // The record slots of the fields read, -1 where a field is read as an attribute.
    Py_ssize_t value_slot;
    Py_ssize_t ref_slot;
    Py_ssize_t id_slot;
    Py_ssize_t type_slot;
    Py_ssize_t attributes_slot;
    Py_ssize_t pair_id_slot;
    Py_ssize_t original_text_slot;
};

PyObject* class_of(const char* module_name, const char* name) {
    Ref module = py::check(PyImport_ImportModule(module_name));
    return py::check(PyObject_GetAttrString(module.get(), name)).release();
}

PyObject* interned(const char* text) { return py::check(PyUnicode_InternFromString(text)).release(); }

Py_ssize_t slot_of(PyObject* cls, PyObject* name) {
    const records::Api* api = record_api();
    if (api == nullptr || !PyType_Check(cls)) return -1;
    const Py_ssize_t slot = api->field_slot(reinterpret_cast<PyTypeObject*>(cls), name);
    return slot >= 0 ? slot : -1;
}

// Made under the interpreter lock without a static guard: a thread that waits on
// one while holding the lock would block the import that fills it.
const Model& model() {
    static const Model* ready = nullptr;
    if (ready == nullptr) {
        Model made{};
        made.value = interned("value");
        made.ref = interned("ref");
        made.id = interned("id");
        made.type = interned("type");
        made.attributes = interned("attributes");
        made.pair_id = interned("pair_id");
        made.original_text = interned("original_text");
        made.token_key = interned("movra.placeholder.token");
        made.alt = interned("alt");
        made.text_part = class_of("movra.data.structure", "TextPart");
        made.code_part = class_of("movra.data.structure", "CodePart");
        made.tie_data = class_of("movra.data.tag_types", "TieData");
        made.value_slot = slot_of(made.text_part, made.value);
        made.ref_slot = slot_of(made.code_part, made.ref);
        made.id_slot = slot_of(made.tie_data, made.id);
        made.type_slot = slot_of(made.tie_data, made.type);
        made.attributes_slot = slot_of(made.tie_data, made.attributes);
        made.pair_id_slot = slot_of(made.tie_data, made.pair_id);
        made.original_text_slot = slot_of(made.tie_data, made.original_text);
        if (ready == nullptr) ready = new Model(made);
    }
    return *ready;
}

// The UTF-8 of an exact str; false for another class or a lone surrogate.
bool utf8_of(PyObject* value, std::string_view& out) {
    if (value == nullptr || !PyUnicode_CheckExact(value)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

// A field read as the host reads it; false (no exception) when the read fails.
bool field(PyObject* object, PyObject* name, Ref& out) {
    out = Ref::steal(PyObject_GetAttr(object, name));
    if (!out) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A field of a record of the class `slot` was found for, read from that slot
// while the record holds its value; read as an attribute otherwise.
bool field(PyObject* object, Py_ssize_t slot, PyObject* name, Ref& out) {
    if (slot >= 0) {
        const records::Api* api = record_api();
        PyObject* value = records::record_slots(object)[slot];
        if (value != nullptr && value != api->unset &&
            Py_TYPE(value) != api->copy_of_type) {
            out = Ref::borrow(value);
            return true;
        }
    }
    return field(object, name, out);
}

// A str field that may be None: `present` false for None.
bool optional_text(PyObject* object, Py_ssize_t slot, PyObject* name, Ref& holder,
                   std::string_view& out, bool& present) {
    if (!field(object, slot, name, holder)) return false;
    present = holder.get() != Py_None;
    if (!present) {
        out = {};
        return true;
    }
    return utf8_of(holder.get(), out);
}

bool is_class(PyObject* object, PyObject* cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(object)) == cls;
}

void escape_text(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
}

void escape_attribute(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
}

// One part of a side: its text, or its code's key.
struct Part {
    bool code;
    Ref holder;
    std::string_view text;
};

// A side's parts; false for a container or a part the host may read otherwise.
bool read_parts(const Model& m, PyObject* parts, std::vector<Part>& out) {
    if (!PyList_CheckExact(parts) && !PyTuple_CheckExact(parts)) return false;
    Ref items = py::check(PySequence_Fast(parts, "parts"));
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    PyObject** values = PySequence_Fast_ITEMS(items.get());
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* part = values[i];
        Part read{};
        if (is_class(part, m.text_part)) {
            read.code = false;
            if (!field(part, m.value_slot, m.value, read.holder)) return false;
        } else if (is_class(part, m.code_part)) {
            read.code = true;
            if (!field(part, m.ref_slot, m.ref, read.holder)) return false;
        } else {
            return false;
        }
        if (!utf8_of(read.holder.get(), read.text)) return false;
        out.push_back(std::move(read));
    }
    return true;
}

// What the rendering reads of one code.
struct Tie {
    Ref attributes;
    Ref id_holder;
    Ref text_holder;
    std::string_view id;
    std::string_view original_text;
};

// The tie under `ref` in `tag_map` (borrowed; null when absent); false when
// the lookup fails or the tie is of another class.
bool tie_at(const Model& m, PyObject* tag_map, PyObject* ref, PyObject*& out) {
    out = PyDict_GetItemWithError(tag_map, ref);
    if (out == nullptr) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return is_class(out, m.tie_data);
}

bool read_tie(const Model& m, PyObject* object, Tie& tie) {
    if (!field(object, m.attributes_slot, m.attributes, tie.attributes) || !PyDict_CheckExact(tie.attributes.get())) {
        return false;
    }
    if (!field(object, m.id_slot, m.id, tie.id_holder) || !utf8_of(tie.id_holder.get(), tie.id)) return false;
    bool present = false;
    return optional_text(object, m.original_text_slot, m.original_text, tie.text_holder, tie.original_text, present);
}

// The code kind of a tie type's value: 0 open, 1 close, 2 standalone.
int kind_of(std::string_view type) {
    auto ends = [&](std::string_view suffix) {
        return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
    };
    if (ends(".open")) return 0;
    if (ends(".close")) return 1;
    return 2;
}

// Whether the parts pass the host's check: no code twice, none dangling, every
// tie referenced, no pair of one side only. False declines (the host raises).
bool parts_checked(const Model& m, const std::vector<Part>& parts, PyObject* tag_map,
                   std::vector<PyObject*>& ties) {
    std::unordered_set<std::string_view> seen;
    std::unordered_map<std::string_view, unsigned> pairs;  // kinds met, as bits
    std::vector<Ref> held;
    seen.reserve(parts.size());
    held.reserve(parts.size() * 2);
    ties.reserve(parts.size());
    for (const Part& part : parts) {
        if (!part.code) {
            ties.push_back(nullptr);
            continue;
        }
        if (!seen.insert(part.text).second) return false;
        PyObject* tie = nullptr;
        if (!tie_at(m, tag_map, part.holder.get(), tie) || tie == nullptr) return false;
        ties.push_back(tie);
        Ref pair;
        if (!field(tie, m.pair_id_slot, m.pair_id, pair)) return false;
        if (pair.get() == Py_None) continue;
        Ref type;
        std::string_view pair_id;
        std::string_view value;
        if (!utf8_of(pair.get(), pair_id) || !field(tie, m.type_slot, m.type, type) ||
            !PyUnicode_Check(type.get())) {
            return false;
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(type.get(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            return false;
        }
        value = std::string_view(data, static_cast<std::size_t>(size));
        pairs[pair_id] |= 1u << kind_of(value);
        held.push_back(std::move(pair));
        held.push_back(std::move(type));
    }
    if (static_cast<std::size_t>(PyDict_GET_SIZE(tag_map)) != seen.size()) return false;
    for (const auto& entry : pairs) {
        if (entry.second == 1u || entry.second == 2u) return false;
    }
    return true;
}

// Whether the parts, with each code's placeholder token, give `text`.
bool parts_give_text(const Model& m, const std::vector<Part>& parts, PyObject* tag_map,
                     std::string_view text, bool& matches) {
    // The pieces are matched against the text as they come; every code is read still.
    std::size_t at = 0;
    bool same = true;
    auto next = [&](std::string_view piece) {
        if (same && text.substr(at, piece.size()) == piece) {
            at += piece.size();
        } else {
            same = false;
        }
    };
    for (const Part& part : parts) {
        if (!part.code) {
            next(part.text);
            continue;
        }
        PyObject* tie = nullptr;
        if (!tie_at(m, tag_map, part.holder.get(), tie)) return false;
        if (tie == nullptr) continue;
        Ref attributes;
        if (!field(tie, m.attributes_slot, m.attributes, attributes) || !PyDict_CheckExact(attributes.get())) {
            return false;
        }
        PyObject* token = PyDict_GetItemWithError(attributes.get(), m.token_key);
        if (token == nullptr) {
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            continue;
        }
        std::string_view value;
        if (!utf8_of(token, value)) return false;
        next(value);
    }
    matches = same && at == text.size();
    return true;
}

// One of the page's elements behind a code.
struct PageCode {
    PyObject* name;  // borrowed from the page's list
    std::string_view name_text;
    bool close;
    PyObject* attributes;
    bool is_inline;
};

bool read_page_codes(PyObject* list, PyObject* inline_tags, std::vector<PageCode>& out) {
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 3) return false;
        PageCode code{};
        code.name = PyTuple_GET_ITEM(entry, 0);
        std::string_view kind;
        if (!utf8_of(code.name, code.name_text) || !utf8_of(PyTuple_GET_ITEM(entry, 1), kind)) {
            return false;
        }
        code.close = kind == "close";
        code.attributes = PyTuple_GET_ITEM(entry, 2);
        if (!PyDict_CheckExact(code.attributes)) return false;
        const int found = PySet_Contains(inline_tags, code.name);
        if (found < 0) {
            PyErr_Clear();
            return false;
        }
        code.is_inline = found == 1;
        out.push_back(code);
    }
    return true;
}

// The page's attributes as the host writes them, `alt` (when given) in place
// of the page's or after them; false for a name or value that is no str.
bool write_attributes(PyObject* attributes, PyObject* alt, std::string& out) {
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool alt_written = alt == nullptr;
    while (PyDict_Next(attributes, &at, &key, &value)) {
        std::string_view name;
        std::string_view text;
        if (!utf8_of(key, name)) return false;
        if (alt != nullptr && name == "alt") {
            value = alt;
            alt_written = true;
        }
        if (!utf8_of(value, text)) return false;
        if (name.substr(0, 6) == "movra.") continue;
        out += ' ';
        out += name;
        out += "=\"";
        escape_attribute(text, out);
        out += '"';
    }
    if (!alt_written) {
        std::string_view text;
        if (!utf8_of(alt, text)) return false;
        out += " alt=\"";
        escape_attribute(text, out);
        out += '"';
    }
    return true;
}

void write_mark(std::size_t number, bool marked, std::string& out) {
    if (!marked) return;
    out += '\0';
    out += std::to_string(number);
    out += '\0';
}

bool write_element(const PageCode& code, PyObject* alt, std::string& out) {
    if (code.close) {
        out += "</";
        out += code.name_text;
        out += '>';
        return true;
    }
    out += '<';
    out += code.name_text;
    if (!write_attributes(code.attributes, alt, out)) return false;
    out += '>';
    return true;
}

enum class Outcome : std::uint8_t { Declined, Plain, Markup };

struct Rendered {
    std::string text;
    bool dropped = false;
};

Outcome render(PyObject* text_object, PyObject* parts_object, PyObject* tag_map,
               PyObject* source_parts_object, PyObject* source_map, PyObject* page_list,
               PyObject* inline_tags, bool marked, Rendered& result) {
    const Model& m = model();
    std::string_view text;
    if (!utf8_of(text_object, text) || !PyDict_CheckExact(tag_map) ||
        !PyDict_CheckExact(source_map) || !PyFrozenSet_CheckExact(inline_tags)) {
        return Outcome::Declined;
    }
    std::vector<Part> parts;
    if (!read_parts(m, parts_object, parts)) return Outcome::Declined;
    bool matches = false;
    if (!parts.empty() && !parts_give_text(m, parts, tag_map, text, matches)) {
        return Outcome::Declined;
    }
    if (parts.empty() || !matches) {
        escape_text(text, result.text);
        return Outcome::Plain;
    }
    std::vector<PyObject*> ties;
    if (!parts_checked(m, parts, tag_map, ties)) return Outcome::Declined;

    // The place of each of the source's codes by its key, by its id and by its markup.
    std::vector<Part> source_parts;
    if (!read_parts(m, source_parts_object, source_parts)) return Outcome::Declined;
    std::unordered_map<std::string_view, std::size_t> by_ref;
    std::unordered_map<std::string_view, std::size_t> by_id;
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_text;
    std::vector<Tie> source_ties;
    by_ref.reserve(source_parts.size());
    by_id.reserve(source_parts.size());
    source_ties.reserve(source_parts.size());
    for (const Part& part : source_parts) {
        if (!part.code) continue;
        const std::size_t place = by_ref.size();
        const std::size_t number = by_ref.emplace(part.text, place).first->second;
        PyObject* object = nullptr;
        if (!tie_at(m, source_map, part.holder.get(), object)) return Outcome::Declined;
        if (object == nullptr) continue;
        Tie& tie = source_ties.emplace_back();
        if (!read_tie(m, object, tie)) return Outcome::Declined;
        if (!tie.id.empty()) by_id.emplace(tie.id, place);
        if (!tie.original_text.empty()) by_text[tie.original_text].push_back(number);
    }

    std::vector<PageCode> page;
    if (!read_page_codes(page_list, inline_tags, page)) return Outcome::Declined;
    std::vector<bool> used(page.size(), false);
    std::string& out = result.text;
    out.reserve(text.size() + 32 * page.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        if (!part.code) {
            escape_text(part.text, out);
            continue;
        }
        Tie tie;
        if (!read_tie(m, ties[i], tie)) return Outcome::Declined;
        std::size_t number = 0;
        bool found = false;
        if (!tie.original_text.empty()) {
            auto listed = by_text.find(tie.original_text);
            if (listed != by_text.end() && !listed->second.empty()) {
                number = listed->second.front();
                for (std::size_t n : listed->second) {
                    if (n >= used.size() || !used[n]) {
                        number = n;
                        break;
                    }
                }
                found = true;
            }
        }
        if (!found) {
            auto place = by_ref.find(part.text);
            if (place != by_ref.end()) {
                number = place->second;
                found = true;
            }
        }
        if (!found && !tie.id.empty()) {
            auto place = by_id.find(tie.id);
            if (place != by_id.end()) {
                number = place->second;
                found = true;
            }
        }
        // A code that is no inline element of the page is the host's to render.
        if (!found || number >= page.size() || !page[number].is_inline) return Outcome::Declined;
        const PageCode& code = page[number];
        PyObject* alt = nullptr;
        if (code.name_text == "img") {
            alt = PyDict_GetItemWithError(tie.attributes.get(), m.alt);
            if (alt == nullptr && PyErr_Occurred()) {
                PyErr_Clear();
                return Outcome::Declined;
            }
        }
        used[number] = true;
        write_mark(number, marked, out);
        if (!write_element(code, alt, out)) return Outcome::Declined;
    }
    if (PyDict_GET_SIZE(tag_map) != 0) {
        for (std::size_t number = 0; number < page.size(); ++number) {
            if (used[number] || !page[number].is_inline) continue;
            result.dropped = true;
            write_mark(number, marked, out);
            if (!write_element(page[number], nullptr, out)) return Outcome::Declined;
        }
    }
    return Outcome::Markup;
}

}  // namespace

PyObject* html_block_markup(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("html_block_markup", 8, "text", "parts", "tag_map", "source_parts",
                       "source_tag_map", "page_codes", "inline_tags", "marked");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* marked = a.get(7);
        if (marked != Py_True && marked != Py_False) return py::none();
        Rendered rendered;
        const Outcome outcome = render(a.get(0), a.get(1), a.get(2), a.get(3), a.get(4), a.get(5),
                                       a.get(6), marked == Py_True, rendered);
        if (outcome == Outcome::Declined) return py::none();
        Ref text = py::new_text(rendered.text);
        return py::check(
            PyTuple_Pack(2, text.get(), rendered.dropped ? Py_True : Py_False));
    });
}

}  // namespace movra::entry
