// The spool row of one planned IDML paragraph, as the host's writer files it
// (exporters/idml.py: _replacement_plan, _split_target and the plan packing).
//
// A unit whose target has parts gets the text of each styled range, the text
// outside every range and its pieces, the ranges and pieces packed as the host
// packs them; any other unit gets its target text alone.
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
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "records/records_api.hpp"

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

// What a field of one of these names whose default is not made yet reads as:
// one empty list or dict, never changed; NULL for any other name.
PyObject* unmade_default(PyObject* name) {
    static PyObject* const lists[] = {PyUnicode_InternFromString("source_parts"),
                                      PyUnicode_InternFromString("target_parts")};
    static PyObject* const dicts[] = {
        PyUnicode_InternFromString("source_tag_map"), PyUnicode_InternFromString("target_tag_map"),
        PyUnicode_InternFromString("targets"), PyUnicode_InternFromString("extensions"),
        PyUnicode_InternFromString("attributes")};
    static PyObject* const empty_list = PyList_New(0);
    static PyObject* const empty_dict = PyDict_New();
    for (PyObject* list : lists) {
        if (list == name) return empty_list;
    }
    for (PyObject* dict : dicts) {
        if (dict == name) return empty_dict;
    }
    return nullptr;
}

// An attribute, or an empty Ref (the error cleared) when reading it fails. A
// record's field is read from its slot as it stands, not handed on to the cycle
// collector (what is read is let go before the call returns, and never changed):
// a dict held packed is read as a dict of its own, an empty default not made yet
// as an empty value of its kind.
py::Ref field(PyObject* obj, const py::Ref& name) {
    if (const records::Api* api = record_api()) {
        const Py_ssize_t slot = api->field_slot(Py_TYPE(obj), name.get());
        if (slot >= 0) {
            PyObject* held = records::record_slots(obj)[slot];
            if (held == api->unset) held = unmade_default(name.get());
            if (held != nullptr) {
                if (Py_TYPE(held) != api->copy_of_type) return py::Ref::borrow(held);
                PyObject* read = api->read_copy(held);
                if (read == nullptr) PyErr_Clear();
                return py::Ref::steal(read);
            }
        }
    }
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

// A plan's range texts and pieces packed as the host packs them (exporters/idml.py,
// _pack_range_texts and _pack_pieces): each text its UTF-8 after its byte length, 4
// bytes little-endian; a piece a byte of flags (1 styled, 2 numbered), the style when
// styled, the text, the number (8 bytes little-endian) when numbered.
constexpr unsigned char kStyled = 1;
constexpr unsigned char kNumbered = 2;

void pack_bytes(std::string& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void pack_text(std::string& out, std::string_view text) {
    pack_bytes(out, text.size(), 4);
    out.append(text);
}

struct Split {
    std::vector<std::pair<std::string_view, std::string>> ranges;
    bool has_outside = false;
    std::string outside;
    std::string pieces;
};

void add_piece(Split& split, const std::string_view* style, const std::string& text,
               std::int64_t number) {
    split.pieces.push_back(static_cast<char>((style != nullptr ? kStyled : 0) |
                                             (number >= 0 ? kNumbered : 0)));
    if (style != nullptr) pack_text(split.pieces, *style);
    pack_text(split.pieces, text);
    if (number >= 0) pack_bytes(split.pieces, static_cast<std::uint64_t>(number), 8);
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

std::string packed_ranges(const Split& split) {
    std::string out;
    for (const auto& [style, text] : split.ranges) {
        pack_text(out, style);
        pack_text(out, text);
    }
    return out;
}

// A target given as its parts (their views held by the caller) split as the host
// splits it, against the source's parts and map and the target's map; false to decline.
bool split_parts(const Maker& m, PyObject* source_parts, PyObject* source_map,
                 const std::vector<Part>& target, PyObject* target_map, Split& split) {
    // The number of each opening code among the source's, by its ref and by its id.
    std::vector<std::pair<std::string_view, std::int64_t>> by_ref, by_id;
    // References that keep the parts' refs alive while their views are used.
    std::vector<py::Ref> held;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(source_parts); ++i) {
        PyObject* item = PyList_GET_ITEM(source_parts, i);
        // Only the codes count: a text is not read (its UTF-8 would stay in the unit's str).
        if (is(item, m.h.text_part)) continue;
        Part part;
        if (!part_of(m, item, part)) return false;
        held.push_back(py::Ref::borrow(part.ref));
        Tie tie;
        bool found = false;
        if (!tie_of(m, source_map, part.ref, tie, found)) return false;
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
    for (const Part& part : target) {
        if (part.text) {
            stretch.append(part.value);
            if (style == nullptr) {
                split.has_outside = true;
                split.outside.append(part.value);
            }
            continue;
        }
        Tie tie;
        bool found = false;
        if (!tie_of(m, target_map, part.ref, tie, found)) return false;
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
    return true;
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
    std::vector<Part> target;
    // The parts and refs, held while their views are used.
    std::vector<py::Ref> held;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(target_parts); ++i) {
        PyObject* item = PyList_GET_ITEM(target_parts, i);
        held.push_back(py::Ref::borrow(item));
        Part part;
        if (!part_of(m, item, part)) return false;
        if (!part.text) held.push_back(py::Ref::borrow(part.ref));
        target.push_back(part);
    }
    return split_parts(m, source_parts.get(), source_map.get(), target, target_map.get(), split);
}

py::Ref new_bytes(const std::string& data) {
    return py::check(
        PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// A plan row of its fields, the range texts and pieces packed.
py::Ref row_of(PyObject* index, py::Ref text, const Split* split) {
    py::Ref ranges = py::none();
    py::Ref plain = py::none();
    py::Ref pieces = py::none();
    if (split != nullptr) {
        ranges = new_bytes(packed_ranges(*split));
        if (split->has_outside) plain = py::new_text(split->outside);
        pieces = new_bytes(split->pieces);
    }
    py::Ref row = py::check(PyTuple_New(5));
    PyTuple_SET_ITEM(row.get(), 0, Py_NewRef(index));
    PyTuple_SET_ITEM(row.get(), 1, text.release());
    PyTuple_SET_ITEM(row.get(), 2, ranges.release());
    PyTuple_SET_ITEM(row.get(), 3, plain.release());
    PyTuple_SET_ITEM(row.get(), 4, pieces.release());
    return row;
}

// The row of a unit's plan; empty to decline.
py::Ref plan_row(const Maker& m, PyObject* index, PyObject* unit) {
    if (!PyLong_CheckExact(index) || !is(unit, m.h.data)) return {};
    py::Ref target = field(unit, m.target);
    py::Ref tags = field(unit, m.tags);
    if (!target || !tags) return {};
    py::Ref text;
    if (target.get() == Py_None) {
        text = py::check(PyUnicode_FromStringAndSize("", 0));
    } else {
        std::string_view checked;
        if (!py::exact_text_view(target.get(), checked)) return {};
        text = target.dup();
    }
    if (tags.get() != Py_None) {
        if (!is(tags.get(), m.h.tags)) return {};
        py::Ref parts = field(tags.get(), m.target_parts);
        if (!parts || !PyList_CheckExact(parts.get())) return {};
        if (PyList_GET_SIZE(parts.get()) > 0) {
            Split split;
            if (!split_target(m, tags.get(), parts.get(), split)) return {};
            return row_of(index, std::move(text), &split);
        }
    }
    return row_of(index, std::move(text), nullptr);
}

// ---- the spool's walk over a document's units ----
//
// One unit at a time, each taken from the source and filed before the next is
// asked for, as the host's loop does: the checks of its id and source, its
// placement, the placeholder step where it has projected codes, and its row.
// A unit it does not take is handed back whole and the host runs its own loop
// body on it (raising its own errors): anything of another class, a text
// without a UTF-8 form, a story other than the one the host checked last, a
// unit that would fail, a per-target translation, a cancelled export.
//
// Given the host's `range_codes`, each unit is first given the codes its
// translation holds as text (exporters/idml.py: _range_codes), here where the
// unit is read back as it is, else by that call; a unit handed back has had
// it.

constexpr const char* kSpoolCapsule = "movra.idml_spooler";
constexpr std::size_t kMaxUnitIdBytes = 4096;
constexpr std::int64_t kMaxParagraphs = 10000000;
constexpr std::string_view kStories = "Stories/";
constexpr std::string_view kStoryPrefix = "Story_";
constexpr std::string_view kStorySuffix = ".xml";
constexpr long kExhausted = 0;
constexpr long kPaused = 1;
constexpr long kDeclined = 2;

struct Spooler {
    Maker m;
    py::Ref extensions = Maker::intern("extensions");
    py::Ref targets = Maker::intern("targets");
    py::Ref source = Maker::intern("source");
    py::Ref story_key = Maker::intern("story");
    py::Ref fingerprint_key = Maker::intern("source_fingerprint");
    py::Ref token_key = Maker::intern("movra.placeholder.token");
    py::Ref range_markup = Maker::intern("<CharacterStyleRange");
    py::Ref resolved, resolved_runs, resolve, fingerprint, selected, key, cancelled, copy;
    py::Ref range_codes;
    Py_ssize_t batch = 1;
};

// A dict's value for `key`: false to decline (a failed lookup), `out` NULL when absent.
bool lookup(PyObject* dict, PyObject* key, PyObject*& out) {
    out = PyDict_GetItemWithError(dict, key);
    if (out == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// A str's UTF-8 without leaving a copy of it in the str (the units outlive the walk):
// ASCII is read in place, other text encoded into `holder`. False, with no exception
// set, for anything but an exact str and for a lone surrogate.
bool utf8_of(PyObject* value, py::Ref& holder, std::string_view& out) {
    if (!PyUnicode_CheckExact(value)) return false;
    if (PyUnicode_IS_ASCII(value)) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
        return true;
    }
    holder = py::Ref::steal(PyUnicode_AsUTF8String(value));
    if (!holder) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(PyBytes_AS_STRING(holder.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(holder.get())));
    return true;
}

// Whether a map's tags include one with a placeholder token; false in `ok` to decline.
bool has_token(const Spooler& s, PyObject* map, bool& ok) {
    ok = false;
    if (!PyDict_CheckExact(map)) return false;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* tie = nullptr;
    bool found = false;
    while (PyDict_Next(map, &pos, &k, &tie)) {
        if (!is(tie, s.m.h.tie_data)) return false;
        py::Ref attributes = field(tie, s.m.attributes);
        if (!attributes || !PyDict_CheckExact(attributes.get())) return false;
        PyObject* value = nullptr;
        if (!lookup(attributes.get(), s.token_key.get(), value)) return false;
        if (value != nullptr) found = true;
    }
    ok = true;
    return found;
}

// The placeholder token of a code part's tag in `map`: false to decline, `token`
// empty when the map has no such tag or the tag no token.
bool code_token(const Spooler& s, PyObject* item, PyObject* map, py::Ref& token) {
    Part part;
    if (!part_of(s.m, item, part)) return false;
    PyObject* tie = nullptr;
    if (!lookup(map, part.ref, tie)) return false;
    token = {};
    if (tie == nullptr) return true;
    if (!is(tie, s.m.h.tie_data)) return false;
    py::Ref attributes = field(tie, s.m.attributes);
    if (!attributes || !PyDict_CheckExact(attributes.get())) return false;
    PyObject* found = nullptr;
    if (!lookup(attributes.get(), s.token_key.get(), found)) return false;
    if (found != nullptr) token = py::Ref::borrow(found);
    return true;
}

// The text a side's parts give with each code as its token; false to decline.
bool token_text(const Spooler& s, PyObject* parts, PyObject* map, std::string& out) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
        PyObject* item = PyList_GET_ITEM(parts, i);
        if (is(item, s.m.h.text_part)) {
            py::Ref value = field(item, s.m.value);
            py::Ref holder;
            std::string_view view;
            if (!value || !utf8_of(value.get(), holder, view)) return false;
            out.append(view);
            continue;
        }
        py::Ref token;
        if (!code_token(s, item, map, token)) return false;
        std::string_view view;
        if (token) {
            if (!py::exact_text_view(token.get(), view)) return false;
            out.append(view);
        }
    }
    return true;
}

// A side's text with each code as its token, when the side has parts.
struct SideText {
    bool has = false;
    bool same = true;  // the side's text as it stands
    std::string text;
};

// A side's token text; false to decline.
bool side_tokens(const Spooler& s, PyObject* tags, const py::Ref& parts_name,
                 const py::Ref& map_name, PyObject* unit, const py::Ref& text_name,
                 SideText& out) {
    py::Ref parts = field(tags, parts_name);
    py::Ref map = field(tags, map_name);
    if (!parts || !map || !PyList_CheckExact(parts.get()) || !PyDict_CheckExact(map.get())) {
        return false;
    }
    if (PyList_GET_SIZE(parts.get()) == 0) return true;
    if (!token_text(s, parts.get(), map.get(), out.text)) return false;
    py::Ref current = field(unit, text_name);
    py::Ref holder;
    std::string_view view;
    if (!current || !utf8_of(current.get(), holder, view)) return false;
    out.has = true;
    out.same = view == out.text;
    return true;
}

// Whether `parts` spell `text` exactly (an exact str) as the host's _spelled spells
// them: text runs, and the token of each code that has one; false where it cannot tell.
bool parts_spell(const Spooler& s, PyObject* parts, PyObject* map, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i) {
        PyObject* item = PyList_GET_ITEM(parts, i);
        py::Ref piece;
        if (is(item, s.m.h.text_part)) {
            piece = field(item, s.m.value);
        } else {
            if (!code_token(s, item, map, piece)) return false;
            if (!piece) continue;
        }
        if (!piece || !PyUnicode_CheckExact(piece.get())) return false;
        const Py_ssize_t size = PyUnicode_GET_LENGTH(piece.get());
        if (size == 0) continue;
        if (size > length - at) return false;
        const Py_ssize_t match = PyUnicode_Tailmatch(text, piece.get(), at, at + size, -1);
        if (match != 1) {
            if (match < 0) PyErr_Clear();
            return false;
        }
        at += size;
    }
    return at == length;
}

// Whether the host's _range_codes gives `unit` back as it is: no translation per
// locale, and either codes in the source with the translation given as parts, or
// as text beside a source that its parts spell; or no codes in the source and a
// translation without range markup. False where it cannot tell.
bool keeps_range_codes(const Spooler& s, PyObject* unit) {
    py::Ref targets = field(unit, s.targets);
    if (!targets || !PyDict_CheckExact(targets.get()) || PyDict_GET_SIZE(targets.get()) != 0) {
        return false;
    }
    py::Ref target = field(unit, s.m.target);
    py::Ref tags = field(unit, s.m.tags);
    if (!target || !tags) return false;
    if (target.get() != Py_None && !PyUnicode_CheckExact(target.get())) return false;
    if (tags.get() != Py_None) {
        if (!is(tags.get(), s.m.h.tags)) return false;
        py::Ref map = field(tags.get(), s.m.source_map);
        if (!map || !PyDict_CheckExact(map.get())) return false;
        if (PyDict_GET_SIZE(map.get()) > 0) {
            if (target.get() == Py_None) return true;
            py::Ref target_parts = field(tags.get(), s.m.target_parts);
            if (!target_parts || !PyList_CheckExact(target_parts.get())) return false;
            if (PyList_GET_SIZE(target_parts.get()) > 0) return true;
            py::Ref parts = field(tags.get(), s.m.source_parts);
            if (!parts || !PyList_CheckExact(parts.get())) return false;
            if (PyList_GET_SIZE(parts.get()) == 0) return true;
            py::Ref source = field(unit, s.source);
            if (!source) return false;
            if (source.get() == Py_None) return true;
            return PyUnicode_CheckExact(source.get()) &&
                   parts_spell(s, parts.get(), map.get(), source.get());
        }
    }
    if (target.get() == Py_None) return true;
    const Py_ssize_t found = PyUnicode_Find(target.get(), s.range_markup.get(), 0,
                                            PyUnicode_GET_LENGTH(target.get()), 1);
    if (found == -2) {
        PyErr_Clear();
        return false;
    }
    return found == -1;
}

// The item with its unit's range codes read (the host's _range_codes), the same
// item where that keeps the unit; what the call raises propagates.
py::Ref range_coded(const Spooler& s, py::Ref item) {
    if (s.range_codes.get() == Py_None || !PyTuple_Check(item.get()) ||
        PyTuple_GET_SIZE(item.get()) != 2) {
        return item;
    }
    PyObject* unit = PyTuple_GET_ITEM(item.get(), 1);
    if (!is(unit, s.m.h.data) || keeps_range_codes(s, unit)) return item;
    py::Ref coded = py::check(PyObject_CallOneArg(s.range_codes.get(), unit));
    if (coded.get() == unit) return item;
    py::Ref pair = py::check(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, Py_NewRef(PyTuple_GET_ITEM(item.get(), 0)));
    PyTuple_SET_ITEM(pair.get(), 1, coded.release());
    return pair;
}

// A shallow copy of the unit with the token texts of its sides; empty to decline.
py::Ref with_token_texts(const Spooler& s, PyObject* unit, const SideText& source,
                         const SideText& target) {
    py::Ref copied = py::Ref::steal(PyObject_CallOneArg(s.copy.get(), unit));
    if (!copied || !is(copied.get(), s.m.h.data)) {
        PyErr_Clear();
        return {};
    }
    for (const auto& [side, name] : {std::pair{&source, &s.source}, std::pair{&target, &s.m.target}}) {
        if (!side->has) continue;
        py::Ref text = py::new_text(side->text);
        if (PyObject_SetAttr(copied.get(), name->get(), text.get()) < 0) {
            PyErr_Clear();
            return {};
        }
    }
    return copied;
}

// The unit the plan is made of: the unit, or its placeholders prepared; empty to decline.
py::Ref prepared_unit(const Spooler& s, PyObject* unit) {
    py::Ref tags = field(unit, s.m.tags);
    if (!tags) return {};
    if (tags.get() == Py_None) return py::Ref::borrow(unit);
    if (!is(tags.get(), s.m.h.tags)) return {};
    bool ok = false;
    py::Ref source_map = field(tags.get(), s.m.source_map);
    py::Ref target_map = field(tags.get(), s.m.target_map);
    if (!source_map || !target_map) return {};
    bool projected = has_token(s, source_map.get(), ok);
    if (!ok) return {};
    if (!projected) {
        projected = has_token(s, target_map.get(), ok);
        if (!ok) return {};
    }
    if (!projected) return py::Ref::borrow(unit);
    SideText source, target;
    if (!side_tokens(s, tags.get(), s.m.source_parts, s.m.source_map, unit, s.source, source) ||
        !side_tokens(s, tags.get(), s.m.target_parts, s.m.target_map, unit, s.m.target, target)) {
        return {};
    }
    // A unit read with its codes written as tags in its texts: a copy with the tokens.
    py::Ref tokens = py::Ref::borrow(unit);
    if (!source.same || !target.same) {
        tokens = with_token_texts(s, unit, source, target);
        if (!tokens) return {};
    }
    PyObject* call_args[] = {tokens.get(), s.resolve.get()};
    py::Ref prepared = py::Ref::steal(PyObject_Vectorcall(s.resolved.get(), call_args, 2, nullptr));
    if (!prepared) {
        PyErr_Clear();
        return {};
    }
    if (prepared.get() == Py_None) return {};
    return prepared;
}

// The row of a unit whose source has projected codes and whose target has none
// of its own, made from its resolved target's runs and refs as the prepared unit's
// row would be; empty to take the prepared unit instead.
py::Ref resolved_row(const Spooler& s, PyObject* index, PyObject* unit) {
    py::Ref tags = field(unit, s.m.tags);
    if (!tags || !is(tags.get(), s.m.h.tags)) return {};
    py::Ref source_parts = field(tags.get(), s.m.source_parts);
    py::Ref source_map = field(tags.get(), s.m.source_map);
    if (!source_parts || !source_map || !PyList_CheckExact(source_parts.get()) ||
        !PyDict_CheckExact(source_map.get())) {
        return {};
    }
    bool ok = false;
    if (!has_token(s, source_map.get(), ok) || !ok) return {};
    py::Ref result = py::Ref::steal(PyObject_CallOneArg(s.resolved_runs.get(), unit));
    if (!result) {
        PyErr_Clear();
        return {};
    }
    if (!PyTuple_CheckExact(result.get()) || PyTuple_GET_SIZE(result.get()) != 3) return {};
    PyObject* text = PyTuple_GET_ITEM(result.get(), 0);
    PyObject* runs = PyTuple_GET_ITEM(result.get(), 1);
    PyObject* refs = PyTuple_GET_ITEM(result.get(), 2);
    std::string_view view;
    if (!py::exact_text_view(text, view)) return {};
    if (runs == Py_None) return row_of(index, py::Ref::borrow(text), nullptr);
    if (!PyList_CheckExact(runs) || !PyList_CheckExact(refs) ||
        PyList_GET_SIZE(runs) != PyList_GET_SIZE(refs) + 1) {
        return {};
    }
    // Views into the runs and refs, which `result` holds.
    std::vector<Part> target;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(runs); ++i) {
        if (i > 0) {
            Part code;
            code.ref = PyList_GET_ITEM(refs, i - 1);
            if (!PyUnicode_CheckExact(code.ref) || !py::exact_text_view(code.ref, code.value)) {
                return {};
            }
            target.push_back(code);
        }
        Part run;
        run.text = true;
        if (!py::exact_text_view(PyList_GET_ITEM(runs, i), run.value)) return {};
        if (!run.value.empty()) target.push_back(run);
    }
    // The resolved target's map holds copies of the source's codes that differ only
    // in their projection attributes.
    Split split;
    if (!split_parts(s.m, source_parts.get(), source_map.get(), target, source_map.get(), split)) {
        return {};
    }
    return row_of(index, py::Ref::borrow(text), &split);
}

// The paragraph number an id gives after its story's name, or -1.
std::int64_t paragraph_number(std::string_view id, std::string_view name) {
    if (!id.starts_with(name) || id.substr(name.size()).substr(0, 2) != ":p") return -1;
    const std::string_view rest = id.substr(name.size() + 2);
    if (rest.empty()) return -1;
    std::int64_t number = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
        if (number >= kMaxParagraphs) return -1;
    }
    return number;
}

// One unit filed (its row put in `pending`, or nothing to file): false to decline.
bool spool_one(const Spooler& s, PyObject* item, PyObject* pending, PyObject* checked,
               std::string_view checked_view) {
    if (s.cancelled.get() != Py_None) {
        py::Ref state = py::Ref::steal(PyObject_CallNoArgs(s.cancelled.get()));
        if (!state) {
            PyErr_Clear();
            return false;
        }
        if (state.get() != Py_False) return false;
    }
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* unit_id = PyTuple_GET_ITEM(item, 0);
    PyObject* unit = PyTuple_GET_ITEM(item, 1);
    py::Ref id_holder;
    std::string_view id;
    if (!utf8_of(unit_id, id_holder, id) || id.size() > kMaxUnitIdBytes) return false;
    if (!is(unit, s.m.h.data)) return false;
    py::Ref extensions = field(unit, s.extensions);
    if (!extensions || !PyDict_CheckExact(extensions.get())) return false;
    if (s.fingerprint.get() != Py_None) {
        PyObject* expected = nullptr;
        if (!lookup(extensions.get(), s.fingerprint_key.get(), expected)) return false;
        if (expected != nullptr && PyUnicode_Check(expected)) {
            if (!PyUnicode_CheckExact(expected)) return false;
            if (PyUnicode_GET_LENGTH(expected) > 0 &&
                PyUnicode_Compare(expected, s.fingerprint.get()) != 0) {
                return false;
            }
        }
    }
    PyObject* story = nullptr;
    if (!lookup(extensions.get(), s.story_key.get(), story)) return false;
    std::string_view name;
    if (story != nullptr && PyUnicode_Check(story) && !PyUnicode_CheckExact(story)) return false;
    if (story != nullptr && PyUnicode_CheckExact(story) && PyUnicode_GET_LENGTH(story) > 0) {
        py::Ref holder;
        std::string_view member;
        if (!utf8_of(story, holder, member) || member != checked_view) return false;
        name = checked_view;
        if (name.starts_with(kStories)) name.remove_prefix(kStories.size());
        if (name.ends_with(kStorySuffix)) name.remove_suffix(kStorySuffix.size());
    } else {
        const std::size_t colon = id.find(':');
        if (colon == std::string_view::npos) return false;
        name = id.substr(0, colon);
        if (!name.starts_with(kStoryPrefix) || name.find('/') != std::string_view::npos) {
            return false;
        }
        if (checked_view.size() != kStories.size() + name.size() + kStorySuffix.size() ||
            !checked_view.starts_with(kStories) || !checked_view.ends_with(kStorySuffix) ||
            checked_view.substr(kStories.size(), name.size()) != name) {
            return false;
        }
    }
    const std::int64_t number = paragraph_number(id, name);
    if (number < 0) return false;
    py::Ref targets = field(unit, s.targets);
    if (!targets || !PyDict_CheckExact(targets.get())) return false;
    const Py_ssize_t entries = PyDict_GET_SIZE(targets.get());
    if (s.selected.get() == Py_None ? entries == 1 : entries != 0) return false;
    py::Ref target = field(unit, s.m.target);
    if (!target) return false;
    if (target.get() == Py_None) return true;
    if (!PyUnicode_CheckExact(target.get())) return false;
    if (PyUnicode_GET_LENGTH(target.get()) == 0) return true;
    py::Ref index = py::new_int(number);
    py::Ref plan;
    if (s.resolve.get() == Py_True && s.resolved_runs.get() != Py_None) {
        plan = resolved_row(s, index.get(), unit);
    }
    if (!plan) {
        py::Ref prepared = prepared_unit(s, unit);
        if (!prepared) return false;
        plan = plan_row(s.m, index.get(), prepared.get());
        if (!plan) return false;
    }
    py::Ref row = py::check(PyTuple_New(7));
    PyTuple_SET_ITEM(row.get(), 0, s.key.dup().release());
    PyTuple_SET_ITEM(row.get(), 1, Py_NewRef(checked));
    for (Py_ssize_t i = 0; i < 5; ++i) {
        PyTuple_SET_ITEM(row.get(), i + 2, Py_NewRef(PyTuple_GET_ITEM(plan.get(), i)));
    }
    py::check(PyList_Append(pending, row.get()));
    return true;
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
        py::Ref row = plan_row(m, a.get(1), a.get(2));
        return row ? std::move(row) : py::none();
    });
}

PyObject* idml_spooler(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("idml_spooler", 8, "resolved", "resolve", "fingerprint", "selected_locale",
                       "key", "is_cancelled", "batch_rows", "copy", "resolved_runs",
                       "range_codes");
        auto a = sig.match(args, nargs, kwnames);
        auto s = std::make_unique<Spooler>();
        s->resolved = py::Ref::borrow(a.get(0));
        s->resolve = py::Ref::borrow(py::to_bool(a.get(1)) ? Py_True : Py_False);
        for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
            PyObject* value = a.get(i);
            if (value != Py_None && !PyUnicode_CheckExact(value)) {
                py::raise(PyExc_TypeError, "idml_spooler takes str or None texts");
            }
        }
        s->fingerprint = py::Ref::borrow(a.get(2));
        s->selected = py::Ref::borrow(a.get(3));
        if (!PyUnicode_CheckExact(a.get(4))) py::raise(PyExc_TypeError, "idml_spooler key must be str");
        s->key = py::Ref::borrow(a.get(4));
        s->cancelled = py::Ref::borrow(a.get(5));
        const std::int64_t batch = py::to_i64(a.get(6));
        if (batch < 1) py::raise(PyExc_ValueError, "idml_spooler batch_rows must be positive");
        s->batch = static_cast<Py_ssize_t>(batch);
        s->copy = py::Ref::borrow(a.get(7));
        // Without it every unit with projected codes takes the prepared copy.
        s->resolved_runs = py::Ref::borrow(a.given(8) ? a.get(8) : Py_None);
        // Without it the units are filed as the items give them.
        s->range_codes = py::Ref::borrow(a.given(9) ? a.get(9) : Py_None);
        return py::new_capsule(std::move(s), kSpoolCapsule);
    });
}

PyObject* idml_spool_units(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("idml_spool_units", 5, "spooler", "items", "pending", "checked_story",
                       "room");
        auto a = sig.match(args, nargs, kwnames);
        Spooler& s = *py::capsule_object<Spooler>(a.get(0), kSpoolCapsule);
        PyObject* items = a.get(1);
        PyObject* pending = a.get(2);
        PyObject* checked = a.get(3);
        if (!PyIter_Check(items) || !PyList_CheckExact(pending)) {
            py::raise(PyExc_TypeError, "idml_spool_units takes an iterator and a list");
        }
        const std::int64_t room = py::to_i64(a.get(4));
        py::Ref checked_holder;
        std::string_view checked_view;
        const bool has_checked = utf8_of(checked, checked_holder, checked_view);
        std::int64_t taken = 0;
        long state = kPaused;
        py::Ref declined = py::none();
        while (taken < room) {
            py::Ref item = py::Ref::steal(PyIter_Next(items));
            if (!item) {
                if (PyErr_Occurred()) throw py::Pending{};
                state = kExhausted;
                break;
            }
            item = range_coded(s, std::move(item));
            if (!has_checked || !spool_one(s, item.get(), pending, checked, checked_view)) {
                state = kDeclined;
                declined = std::move(item);
                break;
            }
            ++taken;
            if (PyList_GET_SIZE(pending) >= s.batch) break;
        }
        py::Ref out = py::check(PyTuple_New(3));
        PyTuple_SET_ITEM(out.get(), 0, py::new_int(taken).release());
        PyTuple_SET_ITEM(out.get(), 1, py::new_int(state).release());
        PyTuple_SET_ITEM(out.get(), 2, declined.release());
        return out;
    });
}

}  // namespace movra::entry
