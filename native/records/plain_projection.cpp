// The cheap case of the projection step: a unit without inline tags whose
// texts hold no placeholder start byte comes out of placeholder projection as
// it went in, so a shallow new Data stands for the engine's rebuilt one.
//
// A unit with tags whose texts hold no placeholder start byte either gets, on
// request, only what the engine's inline projection adds: each code its token
// in the side's text and its kind, sequence and token attributes. A side that
// does not read cleanly (a ref missing from its map, an entry no part names,
// runs that are not its text, empty or adjacent runs, projection attributes
// already there) goes to the engine with the whole unit.
//
// A unit qualifies only when the engine's round trip would give back values
// of the very same kinds: exact str (encodable as UTF-8), exact int within
// 64 bits, exact dict and list, the model's exact record classes, and
// extension mappings of str to str. Anything else (and every unit with tags)
// goes to the engine, which converts it or raises as it always did.
//
// The export side's preparation of a unit with tags is here too (`resolved`):
// the engine's resolution or literalization of its projected placeholders,
// built from the unit's own objects under the same rule of kinds, declining
// whatever the engine would refuse or the export projection would restore.
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "placeholder/placeholder.hpp"
#include "records/records.hpp"

namespace movra::records {

namespace {

// A text the engine reads in full: at most this many characters keeps its
// UTF-8 form within the engine's default input limit.
constexpr Py_ssize_t kMaxPlainCharacters = 67108864 / 4;
constexpr std::size_t kPlainDataFields = 16;
constexpr Py_ssize_t kShapeClasses = 13;
constexpr const char* kSignature =
    "PlainProjection(Data, TargetData, Meta, Plural, Comment, Origin, AdjacentContext, Tags, "
    "TieData, TieType, CodePart, TextPart, TargetTags)";

constexpr std::array<bool, 128> start_table() {
    std::array<bool, 128> t{};
    for (char c : movra::placeholder::kPlaceholderStartBytes) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 128> kStart = start_table();

// Exact str whose UTF-8 form exists (no lone surrogate); with `text`, also
// free of placeholder start bytes and within the length limit.
template <class Unit>
bool plain_units(const Unit* data, Py_ssize_t n, bool text) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = data[i];
        if (c < 128) {
            if (text && kStart[c]) return false;
        } else if (sizeof(Unit) > 1 && c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool plain_str(PyObject* s, bool text = false) noexcept {
    if (!PyUnicode_CheckExact(s)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (text && n > kMaxPlainCharacters) return false;
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND:
            if (!text) return true;
            return plain_units(PyUnicode_1BYTE_DATA(s), n, true);
        case PyUnicode_2BYTE_KIND:
            return plain_units(PyUnicode_2BYTE_DATA(s), n, text);
        default:
            return plain_units(PyUnicode_4BYTE_DATA(s), n, text);
    }
}

bool plain_opt_str(PyObject* s, bool text = false) noexcept {
    return s == Py_None || plain_str(s, text);
}

bool plain_opt_int(PyObject* v) noexcept {
    if (v == Py_None) return true;
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow == 0;
}

// A lazy default not made yet is an empty container or a record of defaults.
bool unset(PyObject* v) noexcept { return v == unset_value(); }

bool plain_string_dict(PyObject* d) noexcept {
    if (unset(d) || packed_strings(d)) return true;
    d = copied_dict(d);  // a copy not made yet holds what its dict holds
    if (!PyDict_CheckExact(d)) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!plain_str(key) || !plain_str(value)) return false;
    return true;
}

// Field positions of the model's classes, found by name once.
struct Shape {
    PyTypeObject *data, *target, *meta, *plural, *comment, *origin, *context;
    struct {
        Py_ssize_t source, target, targets, plural, tags, meta, comments, previous, next, extensions;
    } d;
    struct {
        Py_ssize_t text, tags, plural, meta, comments, extensions;
    } t;
    std::array<Py_ssize_t, 3> meta_ints, plural_ints;
    std::array<Py_ssize_t, 4> meta_texts;
    Py_ssize_t meta_extensions, plural_variant, plural_count, plural_extensions;
    Py_ssize_t comment_context, comment_timestamp, comment_origin, comment_key, comment_extensions;
    std::array<Py_ssize_t, 3> origin_texts, context_texts;
    Py_ssize_t origin_extensions, context_extensions;
    PyTypeObject *tags, *tie, *code_part, *text_part, *target_tags;
    PyObject* tie_type;
    struct {
        Py_ssize_t source_map, target_map, source_parts, target_parts;
    } g;
    Py_ssize_t tie_id, tie_type_field, tie_attributes, tie_attribute_data, tie_position, tie_order;
    std::array<Py_ssize_t, 3> tie_texts;
    Py_ssize_t code_ref, text_value;
    Py_ssize_t target_tag_map, target_parts;
};

struct PlainProjection {
    PyObject_HEAD
    Shape shape;
    PyObject* classes;  // the tuple the shape was read from
    vectorcallfunc vectorcall;
};

bool plain_meta(const Shape& sh, PyObject* m) noexcept {
    if (unset(m)) return true;
    if (Py_TYPE(m) != sh.meta) return false;
    PyObject** s = slots(m);
    for (Py_ssize_t i : sh.meta_ints)
        if (!plain_opt_int(s[i])) return false;
    for (Py_ssize_t i : sh.meta_texts)
        if (!plain_opt_str(s[i])) return false;
    return plain_string_dict(s[sh.meta_extensions]);
}

bool plain_plural(const Shape& sh, PyObject* p) noexcept {
    if (p == Py_None || unset(p)) return true;
    if (Py_TYPE(p) != sh.plural) return false;
    PyObject** s = slots(p);
    return plain_str(s[sh.plural_variant]) && plain_opt_int(s[sh.plural_count]) &&
           plain_string_dict(s[sh.plural_extensions]);
}

bool plain_origin(const Shape& sh, PyObject* o) noexcept {
    if (o == Py_None || unset(o)) return true;
    if (Py_TYPE(o) != sh.origin) return false;
    PyObject** s = slots(o);
    for (Py_ssize_t i : sh.origin_texts)
        if (!plain_opt_str(s[i])) return false;
    return plain_string_dict(s[sh.origin_extensions]);
}

bool plain_comments(const Shape& sh, PyObject* list) noexcept {
    if (unset(list)) return true;
    if (!PyList_CheckExact(list)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* c = PyList_GET_ITEM(list, i);
        if (Py_TYPE(c) != sh.comment) return false;
        PyObject** s = slots(c);
        if (!plain_str(s[sh.comment_context]) || !plain_opt_str(s[sh.comment_timestamp]) ||
            !plain_origin(sh, s[sh.comment_origin]) || !plain_opt_str(s[sh.comment_key]) ||
            !plain_string_dict(s[sh.comment_extensions]))
            return false;
    }
    return true;
}

bool plain_context(const Shape& sh, PyObject* c) noexcept {
    if (c == Py_None || unset(c)) return true;
    if (Py_TYPE(c) != sh.context) return false;
    PyObject** s = slots(c);
    for (Py_ssize_t i : sh.context_texts)
        if (!plain_opt_str(s[i])) return false;
    return plain_string_dict(s[sh.context_extensions]);
}

bool plain_target(const Shape& sh, PyObject* t) noexcept {
    if (Py_TYPE(t) != sh.target) return false;
    PyObject** s = slots(t);
    return s[sh.t.tags] == Py_None && plain_opt_str(s[sh.t.text], true) &&
           plain_plural(sh, s[sh.t.plural]) && plain_meta(sh, s[sh.t.meta]) &&
           plain_comments(sh, s[sh.t.comments]) && plain_string_dict(s[sh.t.extensions]);
}

bool plain_unit(const Shape& sh, PyObject* data) noexcept {
    PyObject** s = slots(data);
    if (s[sh.d.tags] != Py_None || !plain_str(s[sh.d.source], true) ||
        !plain_opt_str(s[sh.d.target], true))
        return false;
    PyObject* targets = s[sh.d.targets];
    if (unset(targets)) targets = nullptr;
    else if (!PyDict_CheckExact(targets)) return false;
    Py_ssize_t pos = 0;
    PyObject* locale = nullptr;
    PyObject* target = nullptr;
    while (targets && PyDict_Next(targets, &pos, &locale, &target))
        if (!plain_str(locale) || !plain_target(sh, target)) return false;
    return plain_plural(sh, s[sh.d.plural]) && plain_meta(sh, s[sh.d.meta]) &&
           plain_comments(sh, s[sh.d.comments]) && plain_context(sh, s[sh.d.previous]) &&
           plain_context(sh, s[sh.d.next]) && plain_string_dict(s[sh.d.extensions]);
}

// ---- units with tags ---------------------------------------------------------------

// As the engine's default limit: a side with more codes than this fails there.
constexpr Py_ssize_t kMaxInlineCodes = 4096;

constexpr const char* kProjectionKeys[] = {
    "movra.placeholder.kind", "movra.placeholder.syntax",   "movra.placeholder.key",
    "movra.placeholder.role", "movra.placeholder.value_type", "movra.placeholder.sequence",
    "movra.placeholder.token",
};

// The token's key, made once, so that a lookup by it makes no string; null when
// it could not be made.
PyObject* token_key() noexcept {
    static PyObject* const key = [] {
        PyObject* made = PyUnicode_InternFromString(kProjectionKeys[6]);
        if (!made) PyErr_Clear();
        return made;
    }();
    return key;
}

bool projection_key(PyObject* key) noexcept {
    for (const char* k : kProjectionKeys)
        if (PyUnicode_CompareWithASCIIString(key, k) == 0) return true;
    return false;
}

bool plain_int64(PyObject* v) noexcept { return v != Py_None && plain_opt_int(v); }

// A tie the engine reads and rebuilds as it is, without projection attributes.
bool plain_tie(const Shape& sh, PyObject* tie) noexcept {
    if (Py_TYPE(tie) != sh.tie) return false;
    PyObject** s = slots(tie);
    if (!plain_str(s[sh.tie_id]) || Py_TYPE(s[sh.tie_type_field]) !=
                                        reinterpret_cast<PyTypeObject*>(sh.tie_type) ||
        !plain_str(s[sh.tie_attribute_data]) || !plain_int64(s[sh.tie_position]) ||
        !plain_int64(s[sh.tie_order]))
        return false;
    for (Py_ssize_t i : sh.tie_texts)
        if (!plain_opt_str(s[i])) return false;
    // a dict not copied yet is read through the one it copies
    PyObject* attributes = copied_dict(s[sh.tie_attributes]);
    if (!plain_string_dict(attributes)) return false;
    if (unset(attributes)) return true;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(attributes, &pos, &key, &value))
        if (projection_key(key)) return false;
    return true;
}

bool empty_container(PyObject* v) noexcept {
    if (unset(v)) return true;
    if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) == 0;
    return PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0;
}

// One side of a unit with tags: its text, map and parts, and what the engine
// makes of them. Sequence numbers go by the codes' order in the parts.
struct Side {
    PyObject* text;
    PyObject* map;
    PyObject* parts;
    Py_ssize_t codes = 0;
};

// True when the side reads cleanly: `sequence` (a new dict) then maps each
// ref to its number.
bool plain_side(const Shape& sh, Side& side, PyObject* sequence) noexcept {
    if (!plain_str(side.text, true)) return false;
    if (empty_container(side.map) && empty_container(side.parts)) return true;
    if (unset(side.map) || !PyDict_CheckExact(side.map) || unset(side.parts) ||
        !PyList_CheckExact(side.parts))
        return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* tie = nullptr;
    while (PyDict_Next(side.map, &pos, &key, &tie))
        if (!plain_str(key) || !plain_tie(sh, tie)) return false;
    // The text must be its runs in order: compared piece by piece.
    const Py_ssize_t length = PyUnicode_GET_LENGTH(side.text);
    Py_ssize_t at = 0;
    bool after_text = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(side.parts); ++i) {
        PyObject* part = PyList_GET_ITEM(side.parts, i);
        if (Py_TYPE(part) == sh.text_part) {
            PyObject* run = slots(part)[sh.text_value];
            if (after_text || !PyUnicode_CheckExact(run)) return false;
            const Py_ssize_t n = PyUnicode_GET_LENGTH(run);
            if (n == 0 || n > length - at ||
                PyUnicode_Tailmatch(side.text, run, at, at + n, -1) != 1)
                return false;
            at += n;
            after_text = true;
            continue;
        }
        if (Py_TYPE(part) != sh.code_part) return false;
        after_text = false;
        PyObject* ref = slots(part)[sh.code_ref];
        if (!plain_str(ref) || side.codes >= kMaxInlineCodes) return false;
        const int known = PyDict_Contains(side.map, ref);
        if (known != 1) {
            if (known < 0) PyErr_Clear();
            return false;
        }
        const int met = PyDict_Contains(sequence, ref);
        if (met != 0) {
            if (met < 0) PyErr_Clear();
            return false;
        }
        PyObject* number = PyLong_FromSsize_t(++side.codes);
        if (!number) {
            PyErr_Clear();
            return false;
        }
        const int rc = PyDict_SetItem(sequence, ref, number);
        Py_DECREF(number);
        if (rc < 0) {
            PyErr_Clear();
            return false;
        }
    }
    return at == length && side.codes == PyDict_GET_SIZE(side.map);
}

PyObject* token_of(Py_ssize_t n) noexcept { return PyUnicode_FromFormat("{MOVRA_P%zd}", n); }

// The side's new text: its runs with each code's token in its place.
PyObject* side_text(const Shape& sh, const Side& side) noexcept {
    PyObject* pieces = PyList_New(0);
    if (!pieces) return nullptr;
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(side.parts); ++i) {
        PyObject* part = PyList_GET_ITEM(side.parts, i);
        PyObject* piece = Py_TYPE(part) == sh.text_part ? Py_NewRef(slots(part)[sh.text_value])
                                                        : token_of(++n);
        if (!piece || PyList_Append(pieces, piece) < 0) {
            Py_XDECREF(piece);
            Py_DECREF(pieces);
            return nullptr;
        }
        Py_DECREF(piece);
    }
    PyObject* empty = PyUnicode_FromStringAndSize(nullptr, 0);
    PyObject* text = empty ? PyUnicode_Join(empty, pieces) : nullptr;
    Py_XDECREF(empty);
    Py_DECREF(pieces);
    return text;
}

int set_text(PyObject* d, const char* key, PyObject* value) noexcept {
    if (!value) return -1;
    const int rc = PyDict_SetItemString(d, key, value);
    Py_DECREF(value);
    return rc;
}

// A new tie of `tie`'s values, its attributes a new dict with the code's
// kind, sequence and token after its own when `n` is given.
PyObject* side_tie(const Shape& sh, PyObject* tie, Py_ssize_t n, bool inline_codes) noexcept {
    PyObject** s = slots(tie);
    const Py_ssize_t count = field_count(sh.tie);
    std::array<PyObject*, kPlainDataFields> values;
    // A dict not copied yet is copied from the one it copies, or left to be copied.
    PyObject* attributes = s[sh.tie_attributes];
    const bool copied = copied_dict(attributes) != attributes;
    PyObject* fresh = nullptr;
    if (inline_codes) {
        fresh = unset(attributes) ? PyDict_New() : PyDict_Copy(copied_dict(attributes));
        if (!fresh || set_text(fresh, kProjectionKeys[0], PyUnicode_FromString("inline")) < 0 ||
            set_text(fresh, kProjectionKeys[5], PyUnicode_FromFormat("%zd", n)) < 0 ||
            set_text(fresh, kProjectionKeys[6], token_of(n)) < 0) {
            Py_XDECREF(fresh);
            return nullptr;
        }
    } else if (!unset(attributes) && !copied) {
        fresh = PyDict_Copy(attributes);
        if (!fresh) return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i == sh.tie_attributes && fresh) {
            values[static_cast<std::size_t>(i)] = fresh;
            continue;
        }
        escape(tie, s[i]);
        values[static_cast<std::size_t>(i)] = Py_NewRef(s[i]);
    }
    return record_from_values(sh.tie, values.data());
}

// The side's new map (in its order) and parts, set into `out` at `map_at`
// and `parts_at`; an empty side gets new empty containers.
bool project_side(const Shape& sh, const Side& side, PyObject* sequence, bool inline_codes,
                  PyObject** map_out, PyObject** parts_out) noexcept {
    *map_out = PyDict_New();
    if (!*map_out) return false;
    if (!unset(side.map)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* tie = nullptr;
        while (PyDict_Next(side.map, &pos, &key, &tie)) {
            PyObject* number = PyDict_GetItemWithError(sequence, key);
            if (!number) return false;
            PyObject* copy = side_tie(sh, tie, PyLong_AsSsize_t(number), inline_codes);
            if (!copy) return false;
            const int rc = PyDict_SetItem(*map_out, key, copy);
            Py_DECREF(copy);
            if (rc < 0) return false;
        }
    }
    *parts_out = unset(side.parts) ? PyList_New(0) : PyList_GetSlice(side.parts, 0, PY_SSIZE_T_MAX);
    return *parts_out != nullptr;
}

PyObject* coded_unit(const Shape& sh, PyObject* data, bool inline_codes) noexcept {
    PyObject** s = slots(data);
    PyObject* tags = s[sh.d.tags];
    if (Py_TYPE(tags) != sh.tags || !plain_opt_str(s[sh.d.target], true)) Py_RETURN_NONE;
    // The rest of the unit as for a unit without tags.
    PyObject* targets = s[sh.d.targets];
    if (unset(targets)) targets = nullptr;
    else if (!PyDict_CheckExact(targets)) Py_RETURN_NONE;
    Py_ssize_t pos = 0;
    PyObject* locale = nullptr;
    PyObject* target = nullptr;
    while (targets && PyDict_Next(targets, &pos, &locale, &target))
        if (!plain_str(locale) || !plain_target(sh, target)) Py_RETURN_NONE;
    if (!plain_plural(sh, s[sh.d.plural]) || !plain_meta(sh, s[sh.d.meta]) ||
        !plain_comments(sh, s[sh.d.comments]) || !plain_context(sh, s[sh.d.previous]) ||
        !plain_context(sh, s[sh.d.next]) || !plain_string_dict(s[sh.d.extensions]))
        Py_RETURN_NONE;
    PyObject** g = slots(tags);
    Side source{s[sh.d.source], g[sh.g.source_map], g[sh.g.source_parts]};
    Side target_side{s[sh.d.target], g[sh.g.target_map], g[sh.g.target_parts]};
    const bool has_target = target_side.text != Py_None;
    // A unit without a target keeps its target tags as they are: only empty ones here.
    if (!has_target && !(empty_container(target_side.map) && empty_container(target_side.parts)))
        Py_RETURN_NONE;
    PyObject* source_sequence = PyDict_New();
    PyObject* target_sequence = PyDict_New();
    PyObject* result = nullptr;
    PyObject* values[4] = {nullptr, nullptr, nullptr, nullptr};
    if (!source_sequence || !target_sequence) goto done;
    if (!plain_side(sh, source, source_sequence) ||
        (has_target && !plain_side(sh, target_side, target_sequence))) {
        result = Py_NewRef(Py_None);
        goto done;
    }
    {
        PyObject* source_text = source.codes && inline_codes ? side_text(sh, source)
                                                             : Py_NewRef(source.text);
        PyObject* target_text = has_target && target_side.codes && inline_codes
                                    ? side_text(sh, target_side)
                                    : Py_NewRef(target_side.text);
        if (!source_text || !target_text) {
            Py_XDECREF(source_text);
            Py_XDECREF(target_text);
            goto done;
        }
        Side empty_target{Py_None, unset_value(), unset_value()};
        if (!project_side(sh, source, source_sequence, inline_codes, &values[sh.g.source_map],
                          &values[sh.g.source_parts]) ||
            !project_side(sh, has_target ? target_side : empty_target, target_sequence,
                          inline_codes, &values[sh.g.target_map], &values[sh.g.target_parts])) {
            Py_DECREF(source_text);
            Py_DECREF(target_text);
            goto done;
        }
        PyObject* new_tags = record_from_values(sh.tags, values);
        for (PyObject*& v : values) v = nullptr;  // consumed
        if (!new_tags) {
            Py_DECREF(source_text);
            Py_DECREF(target_text);
            goto done;
        }
        const Py_ssize_t n = field_count(sh.data);
        std::array<PyObject*, kPlainDataFields> fields;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* v;
            if (i == sh.d.tags) v = new_tags;
            else if (i == sh.d.source) v = source_text;
            else if (i == sh.d.target) v = target_text;
            else {
                escape(data, s[i]);
                v = Py_NewRef(s[i]);
            }
            fields[static_cast<std::size_t>(i)] = v;
        }
        result = record_from_values(sh.data, fields.data());
    }
done:
    for (PyObject* v : values) Py_XDECREF(v);
    Py_XDECREF(source_sequence);
    Py_XDECREF(target_sequence);
    return result;
}

PyObject* plain_call(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames) noexcept {
    PlainProjection* self = reinterpret_cast<PlainProjection*>(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || nargs > 2 || kwnames || (nargs == 2 && !PyBool_Check(args[1]))) {
        PyErr_SetString(PyExc_TypeError,
                        "takes one extracted item, and for units with tags inline_placeholders");
        return nullptr;
    }
    // Units with tags are taken only when told whether codes get tokens.
    const bool coded = nargs == 2;
    const bool inline_codes = coded && args[1] == Py_True;
    PyObject* item = args[0];
    // Anything but a (str, Data) pair is the slow path's to refuse.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) Py_RETURN_NONE;
    PyObject* unit_id = PyTuple_GET_ITEM(item, 0);
    PyObject* data = PyTuple_GET_ITEM(item, 1);
    const Shape& sh = self->shape;
    if (!PyUnicode_Check(unit_id) || Py_TYPE(data) != sh.data) Py_RETURN_NONE;
    PyObject* copy = nullptr;
    if (slots(data)[sh.d.tags] != Py_None) {
        if (!coded) Py_RETURN_NONE;
        copy = coded_unit(sh, data, inline_codes);
        if (!copy || copy == Py_None) return copy;
    } else {
        if (!plain_unit(sh, data)) Py_RETURN_NONE;
        const Py_ssize_t n = field_count(sh.data);
        std::array<PyObject*, kPlainDataFields> values;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // the copy shares them
            escape(data, slots(data)[i]);
            values[static_cast<std::size_t>(i)] = Py_NewRef(slots(data)[i]);
        }
        copy = record_from_values(sh.data, values.data());
        if (!copy) return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(copy);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(unit_id));
    PyTuple_SET_ITEM(pair, 1, copy);
    return pair;
}

// Whether the engine would give back an exact Data without tags as it is: the
// unit the call above would copy, told without copying it.
PyObject* plain_unchanged(PyObject* self, PyObject* data) noexcept {
    const Shape& sh = reinterpret_cast<PlainProjection*>(self)->shape;
    return PyBool_FromLong(Py_TYPE(data) == sh.data && plain_unit(sh, data));
}

// Whether a unit carries no tags: no Tags record, and no target with one. False
// for anything it cannot tell without reading a field (the caller looks then).
PyObject* plain_untagged(PyObject* self, PyObject* data) noexcept {
    const Shape& sh = reinterpret_cast<PlainProjection*>(self)->shape;
    if (Py_TYPE(data) != sh.data) Py_RETURN_FALSE;
    PyObject** s = slots(data);
    if (s[sh.d.tags] != Py_None) Py_RETURN_FALSE;
    PyObject* targets = s[sh.d.targets];
    if (unset(targets)) Py_RETURN_TRUE;
    targets = copied_dict(targets);
    if (!PyDict_CheckExact(targets)) Py_RETURN_FALSE;
    Py_ssize_t pos = 0;
    PyObject* locale = nullptr;
    PyObject* target = nullptr;
    while (PyDict_Next(targets, &pos, &locale, &target))
        if (Py_TYPE(target) != sh.target || slots(target)[sh.t.tags] != Py_None) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

// Whether an item is a (str, Data) pair, an exact tuple, whose unit `untagged` tells
// carries no tags: the pair a writer takes as it is. False when not so or not known.
PyObject* plain_untagged_pair(PyObject* self, PyObject* item) noexcept {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)))
        Py_RETURN_FALSE;
    return plain_untagged(self, PyTuple_GET_ITEM(item, 1));
}

// ---- the export side: a unit with tags, its projected placeholders resolved ----
//
// What the placeholder engine's resolution (or, asked to, its literalization)
// makes of a unit with tags, built from the unit's own objects: the sides that
// change get new texts, maps and parts; every other field is shared. A unit is
// taken only when the export projection would restore no rendered side (each
// text is what its parts spell) and the engine would raise nothing; anything
// else is declined, and the caller runs the engine.

struct Decline {};  // the caller takes the unit
struct Failed {};   // a Python error is set

// An owned reference; a null one (a failed call) throws Failed.
class Own {
public:
    Own() = default;
    explicit Own(PyObject* p) : p_(p) {
        if (!p) throw Failed{};
    }
    Own(Own&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Own& operator=(Own&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    Own(const Own&) = delete;
    Own& operator=(const Own&) = delete;
    ~Own() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

Own shared(PyObject* p) { return Own(Py_NewRef(p)); }

void check(int rc) {
    if (rc < 0) throw Failed{};
}

// A new record of `type` holding `record`'s values but those in `changed`
// (index, new reference), which it takes.
Own record_with(PyTypeObject* type, PyObject* record,
                std::initializer_list<std::pair<Py_ssize_t, PyObject*>> changed) {
    std::array<PyObject*, kPlainDataFields> values;
    PyObject** s = slots(record);
    const Py_ssize_t n = field_count(type);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = nullptr;
        for (const auto& [at, value] : changed)
            if (at == i) v = value;
        if (!v) {
            escape(record, s[i]);
            v = Py_NewRef(s[i]);
        }
        values[static_cast<std::size_t>(i)] = v;
    }
    return Own(record_from_values(type, values.data()));
}

// An ASCII str's bytes, or nothing.
std::optional<std::string_view> ascii(PyObject* s) noexcept {
    if (!PyUnicode_IS_COMPACT_ASCII(s)) return std::nullopt;
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
}

// As the engine reads a number: an optional '+', then decimal digits within 64 bits.
std::optional<std::uint64_t> unsigned_of(std::string_view s) noexcept {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The projection key a name is (its index in kProjectionKeys), or -1.
int projection_index(PyObject* key) noexcept {
    constexpr std::string_view kPrefix = "movra.placeholder.";
    const auto k = ascii(key);
    if (!k || k->size() <= kPrefix.size() || !k->starts_with(kPrefix)) return -1;
    const std::string_view name = k->substr(kPrefix.size());
    for (int i = 0; i < 7; ++i)
        if (name == std::string_view(kProjectionKeys[i]).substr(kPrefix.size())) return i;
    return -1;
}

bool is_projection_key(PyObject* key) noexcept { return projection_index(key) >= 0; }

// A tie's projection attributes as the engine reads them; anything it would
// refuse declines.
struct Metadata {
    bool any = false;
    bool projected = false;
    bool inline_kind = false;
    std::uint64_t sequence = 0;
    PyObject* token = nullptr;  // borrowed
};

PyObject* tie_attributes(const Shape& sh, PyObject* tie) noexcept {
    PyObject* a = copied_dict(slots(tie)[sh.tie_attributes]);
    return unset(a) ? nullptr : a;
}

Metadata metadata_of(const Shape& sh, PyObject* tie) {
    Metadata md;
    PyObject* attributes = tie_attributes(sh, tie);
    if (!attributes) return md;
    bool kind = false, sequence = false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(attributes, &pos, &key, &value)) {
        const int index = projection_index(key);
        if (index < 0) continue;
        md.any = true;
        if (index == 6) {
            md.token = value;
        } else if (index == 0) {
            const auto v = ascii(value);
            if (!v || (*v != "inline" && *v != "runtime")) throw Decline{};
            kind = true;
            md.inline_kind = *v == "inline";
        } else if (index == 5) {
            const auto v = ascii(value);
            const auto n = v ? unsigned_of(*v) : std::nullopt;
            if (!n) throw Decline{};
            sequence = true;
            md.sequence = *n;
        }
    }
    if (!md.any) return md;
    if (!md.token || !kind || !sequence) throw Decline{};
    md.projected = true;
    return md;
}

bool has_metadata(const Shape& sh, PyObject* map) noexcept {
    if (!map) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* tie = nullptr;
    while (PyDict_Next(map, &pos, &key, &tie)) {
        PyObject* attributes = tie_attributes(sh, tie);
        if (!attributes) continue;
        Py_ssize_t at = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(attributes, &at, &name, &value))
            if (is_projection_key(name)) return true;
    }
    return false;
}

struct Token {
    std::string_view prefix;
    std::uint64_t number;
};

// As the engine reads a token: "{" prefix "_P" number "}", the prefix starting
// with MOVRA, the number without a leading zero.
Token token_of_text(PyObject* token) {
    const auto t = ascii(token);
    if (!t || t->size() < 2 || t->front() != '{' || t->back() != '}') throw Decline{};
    const std::string_view inner = t->substr(1, t->size() - 2);
    const std::size_t cut = inner.rfind("_P");
    if (cut == std::string_view::npos) throw Decline{};
    const std::string_view prefix = inner.substr(0, cut), number = inner.substr(cut + 2);
    if (!prefix.starts_with("MOVRA") || number.empty() || number[0] == '0') throw Decline{};
    const auto n = unsigned_of(number);
    if (!n || *n == 0) throw Decline{};
    return Token{prefix, *n};
}

bool type_is(PyObject* type, const char* name) noexcept {
    return PyUnicode_CompareWithASCIIString(type, name) == 0;
}

// Whether the type's text ends with the ASCII `tail`, read in place.
bool type_ends(PyObject* type, std::string_view tail) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(type);
    const auto n = static_cast<Py_ssize_t>(tail.size());
    if (n > length) return false;
    const int kind = PyUnicode_KIND(type);
    const void* data = PyUnicode_DATA(type);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_READ(kind, data, length - n + i) != static_cast<unsigned char>(tail[i]))
            return false;
    }
    return true;
}

// A tie the engine reads and rebuilds as it is (projection attributes allowed).
bool exportable_tie(const Shape& sh, PyObject* tie) noexcept {
    if (Py_TYPE(tie) != sh.tie) return false;
    PyObject** s = slots(tie);
    if (!plain_str(s[sh.tie_id]) ||
        Py_TYPE(s[sh.tie_type_field]) != reinterpret_cast<PyTypeObject*>(sh.tie_type) ||
        !plain_str(s[sh.tie_attribute_data]) || !plain_int64(s[sh.tie_position]) ||
        !plain_int64(s[sh.tie_order]))
        return false;
    for (Py_ssize_t i : sh.tie_texts)
        if (!plain_opt_str(s[i])) return false;
    return plain_string_dict(copied_dict(s[sh.tie_attributes]));
}

// One side as the unit holds it: its text (str or None), map and parts (NULL
// for a default not made).
struct Held {
    PyObject* text;
    PyObject* map;
    PyObject* parts;
    Py_ssize_t size() const noexcept { return parts ? PyList_GET_SIZE(parts) : 0; }
    bool empty() const noexcept {
        return size() == 0 && (!map || PyDict_GET_SIZE(map) == 0);
    }
};

PyObject* made(PyObject* v) noexcept { return unset(v) ? nullptr : v; }

// The side's containers of the model's kinds, their ties and parts plain.
bool exportable_side(const Shape& sh, const Held& side) noexcept {
    if (side.text != Py_None && !plain_str(side.text)) return false;
    if (side.map) {
        if (!PyDict_CheckExact(side.map)) return false;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* tie = nullptr;
        while (PyDict_Next(side.map, &pos, &key, &tie))
            if (!plain_str(key) || !exportable_tie(sh, tie)) return false;
    }
    if (side.parts) {
        if (!PyList_CheckExact(side.parts) || side.size() > kMaxInlineCodes * 4) return false;
        for (Py_ssize_t i = 0; i < side.size(); ++i) {
            PyObject* part = PyList_GET_ITEM(side.parts, i);
            if (Py_TYPE(part) == sh.text_part) {
                if (!plain_str(slots(part)[sh.text_value])) return false;
            } else if (Py_TYPE(part) != sh.code_part || !plain_str(slots(part)[sh.code_ref])) {
                return false;
            }
        }
    }
    return true;
}

// The side's text is what its parts spell (text runs and the tokens of the codes
// its map holds), or it has no text or no parts: nothing to restore.
bool spelled(const Shape& sh, const Held& side) {
    if (side.text == Py_None || side.size() == 0) return true;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(side.text);
    Py_ssize_t at = 0;
    auto match = [&](PyObject* piece) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n == 0) return true;
        if (n > length - at) return false;
        const Py_ssize_t r = PyUnicode_Tailmatch(side.text, piece, at, at + n, -1);
        if (r < 0) throw Failed{};
        at += n;
        return r == 1;
    };
    for (Py_ssize_t i = 0; i < side.size(); ++i) {
        PyObject* part = PyList_GET_ITEM(side.parts, i);
        if (Py_TYPE(part) == sh.text_part) {
            if (!match(slots(part)[sh.text_value])) return false;
            continue;
        }
        PyObject* tie = side.map ? PyDict_GetItemWithError(side.map, slots(part)[sh.code_ref])
                                 : nullptr;
        if (!tie) {
            if (PyErr_Occurred()) throw Failed{};
            continue;
        }
        PyObject* attributes = tie_attributes(sh, tie);
        if (!attributes) continue;
        PyObject* const key = token_key();
        PyObject* token = key ? PyDict_GetItem(attributes, key)
                              : PyDict_GetItemString(attributes, kProjectionKeys[6]);
        if (token && !match(token)) return false;
    }
    return at == length;
}

// Text runs gathered as the engine gathers them: empty ones dropped, adjacent
// ones joined.
class Runs {
public:
    explicit Runs(const Shape& sh) : sh_(sh), parts_(PyList_New(0)) {}
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;
    ~Runs() {
        for (PyObject* p : pending_) Py_DECREF(p);
        for (PyObject* p : text_) Py_DECREF(p);
    }
    void text(PyObject* run) {
        if (PyUnicode_GET_LENGTH(run) == 0) return;
        text_.reserve(text_.size() + 1);
        pending_.reserve(pending_.size() + 1);
        text_.push_back(Py_NewRef(run));
        pending_.push_back(Py_NewRef(run));
    }
    void code(PyObject* part) {
        flush();
        check(PyList_Append(parts_.get(), part));
    }
    void code_ref(PyObject* ref) {
        PyObject* v[1] = {Py_NewRef(ref)};
        Own part(record_from_values(sh_.code_part, v));
        code(part.get());
    }
    Own take_parts() {
        flush();
        return std::move(parts_);
    }
    Own take_text() { return joined(text_); }

private:
    static Own joined(std::vector<PyObject*>& pieces) {
        if (pieces.size() == 1) {
            Own one(pieces[0]);
            pieces.clear();
            return one;
        }
        Own list(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
        for (std::size_t i = 0; i < pieces.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pieces[i]);
        pieces.clear();
        Own empty(PyUnicode_FromStringAndSize(nullptr, 0));
        return Own(PyUnicode_Join(empty.get(), list.get()));
    }
    void flush() {
        if (pending_.empty()) return;
        PyObject* v[1] = {joined(pending_).release()};
        Own part(record_from_values(sh_.text_part, v));
        check(PyList_Append(parts_.get(), part.get()));
    }
    const Shape& sh_;
    Own parts_;
    std::vector<PyObject*> pending_, text_;
};

// A new tie of `tie`'s values, without its projection attributes when `strip`.
Own tie_copy(const Shape& sh, PyObject* tie, bool strip) {
    PyObject* held = tie_attributes(sh, tie);
    bool projected = false;
    Py_ssize_t at = 0;
    PyObject* name = nullptr;
    PyObject* held_value = nullptr;
    while (strip && held && !projected && PyDict_Next(held, &at, &name, &held_value))
        projected = is_projection_key(name);
    if (!projected) return Own(side_tie(sh, tie, 0, false));
    Own attributes(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (held && PyDict_Next(held, &pos, &key, &value))
        if (!is_projection_key(key)) check(PyDict_SetItem(attributes.get(), key, value));
    return record_with(sh.tie, tie, {{sh.tie_attributes, attributes.release()}});
}

Own map_copy(const Shape& sh, PyObject* map) {
    Own out(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* tie = nullptr;
    while (map && PyDict_Next(map, &pos, &key, &tie))
        check(PyDict_SetItem(out.get(), key, tie_copy(sh, tie, false).get()));
    return out;
}

Own parts_copy(PyObject* parts) {
    return parts ? Own(PyList_GetSlice(parts, 0, PY_SSIZE_T_MAX)) : Own(PyList_New(0));
}

// A side as the writer gets it: new text, map and parts.
struct Made {
    Own text, map, parts;
};

Made unchanged(const Shape& sh, const Held& side) {
    return Made{shared(side.text), map_copy(sh, side.map), parts_copy(side.parts)};
}

// The side's parts walked as the engine strips them, their runs and codes handed
// to `runs`; `met` gets each ref, True for a code that became text.
template <class Sink>
void strip_parts(const Shape& sh, const Held& side, bool literal, Sink& runs, PyObject* met) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(side.text);
    Py_ssize_t at = 0;
    auto follows = [&](PyObject* piece) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece);
        if (n > length - at) throw Decline{};
        if (n) {
            const Py_ssize_t r = PyUnicode_Tailmatch(side.text, piece, at, at + n, -1);
            if (r < 0) throw Failed{};
            if (r != 1) throw Decline{};
        }
        at += n;
    };
    std::uint64_t j = 1;
    std::string prefix;
    bool first = true;
    for (Py_ssize_t i = 0; i < side.size(); ++i) {
        PyObject* part = PyList_GET_ITEM(side.parts, i);
        if (Py_TYPE(part) == sh.text_part) {
            PyObject* run = slots(part)[sh.text_value];
            follows(run);
            runs.text(run);
            continue;
        }
        PyObject* ref = slots(part)[sh.code_ref];
        const int seen = PyDict_Contains(met, ref);
        check(seen);
        if (seen) throw Decline{};
        PyObject* tie = PyDict_GetItemWithError(side.map, ref);
        if (!tie) {
            if (PyErr_Occurred()) throw Failed{};
            throw Decline{};
        }
        const Metadata md = metadata_of(sh, tie);
        if (!md.projected) {
            check(PyDict_SetItem(met, ref, Py_False));
            runs.code(part);
            continue;
        }
        follows(md.token);
        const Token tok = token_of_text(md.token);
        if (md.sequence != j || tok.number != j) throw Decline{};
        if (!first && prefix != tok.prefix) throw Decline{};
        if (first) prefix = tok.prefix, first = false;
        ++j;
        if (literal) {
            check(PyDict_SetItem(met, ref, Py_True));
            runs.text(md.token);
            continue;
        }
        if (md.inline_kind) {
            check(PyDict_SetItem(met, ref, Py_False));
            runs.code(part);
            continue;
        }
        PyObject** t = slots(tie);
        if (!type_is(t[sh.tie_type_field], "placeholder.standalone") ||
            t[sh.tie_texts[2]] == Py_None)
            throw Decline{};
        check(PyDict_SetItem(met, ref, Py_True));
        runs.text(t[sh.tie_texts[2]]);
    }
    if (at != length || PyDict_GET_SIZE(met) != PyDict_GET_SIZE(side.map)) throw Decline{};
}

// The side with its projected codes resolved (runtime ones back to their
// original text, inline ones kept without their projection attributes) or,
// `literal`, made their tokens as text.
Made stripped(const Shape& sh, const Held& side, bool literal) {
    if (!has_metadata(sh, side.map)) return unchanged(sh, side);
    if (side.size() == 0) throw Decline{};  // a map entry no part names
    Own met(PyDict_New());  // ref -> consumed
    Runs runs(sh);
    strip_parts(sh, side, literal, runs, met.get());
    Own map(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* tie = nullptr;
    while (PyDict_Next(side.map, &pos, &key, &tie)) {
        if (PyDict_GetItemWithError(met.get(), key) == Py_True) continue;
        if (PyErr_Occurred()) throw Failed{};
        check(PyDict_SetItem(map.get(), key, tie_copy(sh, tie, !literal).get()));
    }
    Own parts = runs.take_parts();
    return Made{literal ? shared(side.text) : runs.take_text(), std::move(map), std::move(parts)};
}

// The source's projected codes by token, read once a plain target holds a token.
struct Context {
    Context(const Shape& shape, PyObject* map) : sh(shape), source_map(map) {}
    const Shape& sh;
    PyObject* source_map = nullptr;
    Own start;  // "{" prefix "_P", or null: no projected code
    bool built = false;
    Own by_token;  // token -> index into entries
    struct Entry {
        PyObject* key;
        PyObject* tie;
        bool inline_kind;
    };
    std::vector<Entry> entries;

    void build() {
        built = true;
        by_token = Own(PyDict_New());
        std::string prefix;
        bool first = true;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* tie = nullptr;
        while (PyDict_Next(source_map, &pos, &key, &tie)) {
            const Metadata md = metadata_of(sh, tie);
            if (!md.projected) continue;
            const Token tok = token_of_text(md.token);
            if (tok.number != md.sequence) throw Decline{};
            if (!first && prefix != tok.prefix) throw Decline{};
            if (first) prefix = tok.prefix, first = false;
            if (PyDict_Contains(by_token.get(), md.token) != 0) throw Decline{};
            Own index(PyLong_FromSize_t(entries.size()));
            check(PyDict_SetItem(by_token.get(), md.token, index.get()));
            entries.push_back(Entry{key, tie, md.inline_kind});
        }
    }
};

// A plain target's tokens resolved against the source's codes, its runs and codes
// handed to `runs`; false when it holds none.
template <class Sink>
bool resolve_tokens(Context& ctx, PyObject* text, Sink& runs) {
    if (!ctx.start.get()) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t s = PyUnicode_Find(text, ctx.start.get(), 0, length, 1);
    if (s == -2) throw Failed{};
    if (s == -1) return false;
    if (!ctx.built) ctx.build();
    const Shape& sh = ctx.sh;
    std::vector<bool> seen(ctx.entries.size(), false);
    std::vector<std::size_t> open;
    Py_ssize_t pos = 0;
    while (true) {
        if (pos > 0) {
            s = PyUnicode_Find(text, ctx.start.get(), pos, length, 1);
            if (s == -2) throw Failed{};
        }
        if (s == -1) {
            runs.text(Own(PyUnicode_Substring(text, pos, length)).get());
            break;
        }
        runs.text(Own(PyUnicode_Substring(text, pos, s)).get());
        const Py_ssize_t e = PyUnicode_FindChar(text, '}', s, length, 1);
        if (e == -2) throw Failed{};
        if (e == -1) throw Decline{};
        Own token(PyUnicode_Substring(text, s, e + 1));
        token_of_text(token.get());
        PyObject* index = PyDict_GetItemWithError(ctx.by_token.get(), token.get());
        if (!index) {
            if (PyErr_Occurred()) throw Failed{};
            throw Decline{};
        }
        const std::size_t at = PyLong_AsSize_t(index);
        if (seen[at]) throw Decline{};
        seen[at] = true;
        const Context::Entry& entry = ctx.entries[at];
        PyObject** t = slots(entry.tie);
        if (!entry.inline_kind) {
            if (!type_is(t[sh.tie_type_field], "placeholder.standalone") ||
                t[sh.tie_texts[2]] == Py_None)
                throw Decline{};
            runs.text(t[sh.tie_texts[2]]);
        } else {
            if (t[sh.tie_texts[0]] != Py_None) {
                if (type_ends(t[sh.tie_type_field], ".open")) {
                    open.push_back(at);
                } else if (type_ends(t[sh.tie_type_field], ".close")) {
                    if (open.empty()) throw Decline{};
                    PyObject* pair = slots(ctx.entries[open.back()].tie)[sh.tie_texts[0]];
                    open.pop_back();
                    if (pair == Py_None) throw Decline{};
                    const int same = PyObject_RichCompareBool(pair, t[sh.tie_texts[0]], Py_EQ);
                    if (same < 0) throw Failed{};
                    if (!same) throw Decline{};
                }
            }
            runs.code_ref(entry.key);
        }
        pos = e + 1;
    }
    for (bool met : seen)
        if (!met) throw Decline{};
    if (!open.empty()) throw Decline{};
    return true;
}

// The resolved target as new text, map and parts; nothing when it holds no token.
std::optional<Made> resolved_plain(Context& ctx, PyObject* text) {
    Runs runs(ctx.sh);
    if (!resolve_tokens(ctx, text, runs)) return std::nullopt;
    const Shape& sh = ctx.sh;
    Own map(PyDict_New());
    for (const Context::Entry& entry : ctx.entries)
        if (entry.inline_kind)
            check(PyDict_SetItem(map.get(), entry.key, tie_copy(sh, entry.tie, true).get()));
    Own parts = runs.take_parts();
    return Made{runs.take_text(), std::move(map), std::move(parts)};
}

// The unit's fields read as the engine would take them, or a decline.
struct Unit {
    PyObject* data;
    PyObject* tags = nullptr;  // NULL: no Tags record
    Held source{}, target{};
    PyObject* targets = nullptr;  // NULL: none made
};

Held target_side(const Shape& sh, PyObject* target) noexcept {
    PyObject** t = slots(target);
    PyObject* tags = t[sh.t.tags];
    if (tags == Py_None) return Held{t[sh.t.text], nullptr, nullptr};
    PyObject** g = slots(tags);
    return Held{t[sh.t.text], made(copied_dict(g[sh.target_tag_map])), made(g[sh.target_parts])};
}

// A meta whose extensions hold the key a wide usage count travels under, which
// the engine's round trip would turn back into the count.
bool wide_count_key(const Shape& sh, PyObject* meta) noexcept {
    if (unset(meta)) return false;
    PyObject* extensions = copied_dict(slots(meta)[sh.meta_extensions]);
    if (unset(extensions)) return false;
    PyObject* found = PyDict_GetItemString(extensions, "movra.usage_count");
    return found != nullptr;
}

bool exportable_target(const Shape& sh, PyObject* t) noexcept {
    if (Py_TYPE(t) != sh.target) return false;
    PyObject** s = slots(t);
    PyObject* tags = s[sh.t.tags];
    if (tags != Py_None && Py_TYPE(tags) != sh.target_tags) return false;
    return exportable_side(sh, target_side(sh, t)) && plain_plural(sh, s[sh.t.plural]) &&
           plain_meta(sh, s[sh.t.meta]) && !wide_count_key(sh, s[sh.t.meta]) &&
           plain_comments(sh, s[sh.t.comments]) &&
           plain_string_dict(s[sh.t.extensions]);
}

std::optional<Unit> exportable_unit(const Shape& sh, PyObject* data) noexcept {
    if (Py_TYPE(data) != sh.data) return std::nullopt;
    PyObject** s = slots(data);
    Unit u{data};
    PyObject* tags = s[sh.d.tags];
    if (tags != Py_None) {
        if (Py_TYPE(tags) != sh.tags) return std::nullopt;
        PyObject** g = slots(tags);
        u.tags = tags;
        u.source = Held{s[sh.d.source], made(copied_dict(g[sh.g.source_map])),
                        made(g[sh.g.source_parts])};
        u.target = Held{s[sh.d.target], made(copied_dict(g[sh.g.target_map])),
                        made(g[sh.g.target_parts])};
    } else {
        u.source = Held{s[sh.d.source], nullptr, nullptr};
        u.target = Held{s[sh.d.target], nullptr, nullptr};
    }
    if (!plain_str(u.source.text) || !exportable_side(sh, u.source) ||
        !exportable_side(sh, u.target))
        return std::nullopt;
    PyObject* targets = copied_dict(s[sh.d.targets]);
    if (!unset(targets)) {
        if (!PyDict_CheckExact(targets)) return std::nullopt;
        Py_ssize_t pos = 0;
        PyObject* locale = nullptr;
        PyObject* target = nullptr;
        while (PyDict_Next(targets, &pos, &locale, &target))
            if (!plain_str(locale) || !exportable_target(sh, target)) return std::nullopt;
        u.targets = targets;
    }
    if (!plain_plural(sh, s[sh.d.plural]) || !plain_meta(sh, s[sh.d.meta]) ||
        wide_count_key(sh, s[sh.d.meta]) || !plain_comments(sh, s[sh.d.comments]) ||
        !plain_context(sh, s[sh.d.previous]) || !plain_context(sh, s[sh.d.next]) ||
        !plain_string_dict(s[sh.d.extensions]))
        return std::nullopt;
    return u;
}

bool tagged(const Held& side) noexcept { return !side.empty(); }

// A TargetTags of a map and parts, which it takes.
Own target_tags_of(const Shape& sh, Own map, Own parts) {
    std::array<PyObject*, 2> values{};
    values[static_cast<std::size_t>(sh.target_tag_map)] = map.release();
    values[static_cast<std::size_t>(sh.target_parts)] = parts.release();
    return Own(record_from_values(sh.target_tags, values.data()));
}

// A new target of `target`'s values, its tags (if any) of new containers.
Own target_copy(const Shape& sh, PyObject* target) {
    if (slots(target)[sh.t.tags] == Py_None) return record_with(sh.target, target, {});
    const Held side = target_side(sh, target);
    Own map = map_copy(sh, side.map);
    Own tags = target_tags_of(sh, std::move(map), parts_copy(side.parts));
    return record_with(sh.target, target, {{sh.t.tags, tags.release()}});
}

// A target of the targets dict as the engine leaves it, as a new one.
Own target_out(const Shape& sh, PyObject* target, Context* ctx, bool literal) {
    PyObject** t = slots(target);
    const Held side = target_side(sh, target);
    std::optional<Made> out;
    if (literal) {
        if (t[sh.t.tags] == Py_None) return target_copy(sh, target);
        if (side.text == Py_None) {
            if (tagged(side)) throw Decline{};
            return target_copy(sh, target);
        }
        out = stripped(sh, side, true);
    } else if (side.text == Py_None) {
        if (tagged(side)) throw Decline{};
        return target_copy(sh, target);
    } else if (tagged(side)) {
        out = stripped(sh, side, false);
    } else if (ctx) {
        out = resolved_plain(*ctx, side.text);
    }
    if (!out) return target_copy(sh, target);
    if (t[sh.t.tags] == Py_None && PyDict_GET_SIZE(out->map.get()) == 0 &&
        PyList_GET_SIZE(out->parts.get()) == 0)
        return record_with(sh.target, target, {{sh.t.text, out->text.release()}});
    Own tags = target_tags_of(sh, std::move(out->map), std::move(out->parts));
    return record_with(sh.target, target,
                       {{sh.t.text, out->text.release()}, {sh.t.tags, tags.release()}});
}

// The start of the source's tokens ("{" prefix "_P"), from its first projected code.
void find_token_start(Context& ctx) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* tie = nullptr;
    while (ctx.source_map && PyDict_Next(ctx.source_map, &pos, &key, &tie)) {
        const Metadata md = metadata_of(ctx.sh, tie);
        if (!md.projected) continue;
        const Token tok = token_of_text(md.token);
        if (tok.number != md.sequence) throw Decline{};
        std::string start(1, '{');
        start.append(tok.prefix.data(), tok.prefix.size());
        start.append("_P", 2);
        ctx.start = Own(
            PyUnicode_FromStringAndSize(start.data(), static_cast<Py_ssize_t>(start.size())));
        return;
    }
}

Own resolved_unit(const Shape& sh, const Unit& u, bool literal) {
    // The export projection restores a rendered side before resolving: left to it.
    if (!spelled(sh, u.source) || !spelled(sh, u.target)) throw Decline{};
    if (u.targets) {
        Py_ssize_t pos = 0;
        PyObject* locale = nullptr;
        PyObject* target = nullptr;
        while (PyDict_Next(u.targets, &pos, &locale, &target))
            if (!spelled(sh, target_side(sh, target))) throw Decline{};
    }
    Context ctx(sh, u.source.map);
    std::optional<Made> source, target;
    if (u.tags) {
        source = stripped(sh, u.source, literal);
        if (!literal) find_token_start(ctx);
        if (u.target.text == Py_None) {
            target = unchanged(sh, u.target);
        } else if (!literal && !tagged(u.target)) {
            target = resolved_plain(ctx, u.target.text);
            if (!target) target = unchanged(sh, u.target);
        } else {
            target = stripped(sh, u.target, literal);
        }
    }
    std::optional<Own> targets;
    if (u.targets) {
        targets = Own(PyDict_New());
        Py_ssize_t pos = 0;
        PyObject* locale = nullptr;
        PyObject* entry = nullptr;
        while (PyDict_Next(u.targets, &pos, &locale, &entry))
            check(PyDict_SetItem(targets->get(), locale,
                                 target_out(sh, entry, u.tags ? &ctx : nullptr, literal).get()));
    }
    if (!u.tags) {
        if (!targets) return record_with(sh.data, u.data, {});
        return record_with(sh.data, u.data, {{sh.d.targets, targets->release()}});
    }
    std::array<PyObject*, 4> values{};
    values[static_cast<std::size_t>(sh.g.source_map)] = source->map.release();
    values[static_cast<std::size_t>(sh.g.source_parts)] = source->parts.release();
    values[static_cast<std::size_t>(sh.g.target_map)] = target->map.release();
    values[static_cast<std::size_t>(sh.g.target_parts)] = target->parts.release();
    Own tags(record_from_values(sh.tags, values.data()));
    if (!targets)
        return record_with(sh.data, u.data,
                           {{sh.d.source, source->text.release()},
                            {sh.d.target, target->text.release()},
                            {sh.d.tags, tags.release()}});
    return record_with(sh.data, u.data,
                       {{sh.d.source, source->text.release()},
                        {sh.d.target, target->text.release()},
                        {sh.d.tags, tags.release()},
                        {sh.d.targets, targets->release()}});
}

// A sink that keeps nothing: the walk's checks alone.
struct NoRuns {
    void text(PyObject*) noexcept {}
    void code(PyObject*) noexcept {}
    void code_ref(PyObject*) noexcept {}
};

// A side's parts as the texts between its codes (one more than the codes, each
// perhaps empty) and its codes' refs.
class RunsAndRefs {
public:
    explicit RunsAndRefs(const Shape& sh) : sh_(sh), runs_(PyList_New(0)), refs_(PyList_New(0)) {}
    RunsAndRefs(const RunsAndRefs&) = delete;
    RunsAndRefs& operator=(const RunsAndRefs&) = delete;
    ~RunsAndRefs() {
        for (PyObject* p : pending_) Py_DECREF(p);
    }
    void text(PyObject* run) {
        if (PyUnicode_GET_LENGTH(run) == 0) return;
        pending_.reserve(pending_.size() + 1);
        pending_.push_back(Py_NewRef(run));
    }
    void code(PyObject* part) { code_ref(slots(part)[sh_.code_ref]); }
    void code_ref(PyObject* ref) {
        flush();
        check(PyList_Append(refs_.get(), ref));
    }
    Own take_runs() {
        flush();
        return std::move(runs_);
    }
    Own take_refs() { return std::move(refs_); }

private:
    void flush() {
        Own run;
        if (pending_.size() == 1) {
            run = Own(pending_[0]);
        } else {
            Own list(PyList_New(static_cast<Py_ssize_t>(pending_.size())));
            for (std::size_t i = 0; i < pending_.size(); ++i)
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pending_[i]);
            pending_.clear();
            Own empty(PyUnicode_FromStringAndSize(nullptr, 0));
            run = Own(PyUnicode_Join(empty.get(), list.get()));
        }
        pending_.clear();
        check(PyList_Append(runs_.get(), run.get()));
    }
    const Shape& sh_;
    Own runs_, refs_;
    std::vector<PyObject*> pending_;
};

// resolved_runs(data): the target of a unit that resolved(data, True) takes, for a
// unit with tags whose target has no codes of its own and that has no per-locale
// target: (text, runs, refs) as the resolved target's text and parts read, runs
// the texts between its codes (one more than the refs), or (text, None, None)
// when the target holds no token. None for any other unit.
PyObject* plain_resolved_runs(PyObject* self, PyObject* data) noexcept {
    const Shape& sh = reinterpret_cast<PlainProjection*>(self)->shape;
    const std::optional<Unit> unit = exportable_unit(sh, data);
    if (!unit || !unit->tags || unit->target.text == Py_None || tagged(unit->target) ||
        (unit->targets && PyDict_GET_SIZE(unit->targets) != 0))
        Py_RETURN_NONE;
    const Unit& u = *unit;
    try {
        // The checks resolved() makes of such a unit, in its order.
        if (!spelled(sh, u.source) || !spelled(sh, u.target)) throw Decline{};
        if (has_metadata(sh, u.source.map)) {
            if (u.source.size() == 0) throw Decline{};
            Own met(PyDict_New());
            NoRuns none;
            strip_parts(sh, u.source, false, none, met.get());
        }
        Context ctx(sh, u.source.map);
        find_token_start(ctx);
        RunsAndRefs runs(sh);
        if (!resolve_tokens(ctx, u.target.text, runs))
            return PyTuple_Pack(3, u.target.text, Py_None, Py_None);
        Own texts = runs.take_runs();
        Own refs = runs.take_refs();
        Own empty(PyUnicode_FromStringAndSize(nullptr, 0));
        Own text(PyUnicode_Join(empty.get(), texts.get()));
        return PyTuple_Pack(3, text.get(), texts.get(), refs.get());
    } catch (const Decline&) {
        Py_RETURN_NONE;
    } catch (const Failed&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// Whether a side with a text holds a code (parts not a list: it may).
bool side_coded(const Shape& sh, const Held& side) noexcept {
    if (side.text == Py_None || !side.parts) return false;
    if (!PyList_CheckExact(side.parts)) return true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(side.parts); ++i)
        if (Py_TYPE(PyList_GET_ITEM(side.parts, i)) != sh.text_part) return true;
    return false;
}

// coded(data): False when no side of the unit that has a text holds a code, so
// that a text output has none to write into it; True otherwise, or when that
// is not known.
PyObject* plain_coded(PyObject* self, PyObject* data) noexcept {
    const Shape& sh = reinterpret_cast<PlainProjection*>(self)->shape;
    if (Py_TYPE(data) != sh.data) Py_RETURN_TRUE;
    PyObject** s = slots(data);
    PyObject* tags = s[sh.d.tags];
    if (tags != Py_None) {
        if (Py_TYPE(tags) != sh.tags) Py_RETURN_TRUE;
        PyObject** g = slots(tags);
        if (side_coded(sh, Held{s[sh.d.source], nullptr, made(g[sh.g.source_parts])}) ||
            side_coded(sh, Held{s[sh.d.target], nullptr, made(g[sh.g.target_parts])}))
            Py_RETURN_TRUE;
    }
    PyObject* targets = copied_dict(s[sh.d.targets]);
    if (unset(targets)) Py_RETURN_FALSE;
    if (!PyDict_CheckExact(targets)) Py_RETURN_TRUE;
    Py_ssize_t pos = 0;
    PyObject* locale = nullptr;
    PyObject* target = nullptr;
    while (PyDict_Next(targets, &pos, &locale, &target)) {
        if (Py_TYPE(target) != sh.target) Py_RETURN_TRUE;
        PyObject* target_tags = slots(target)[sh.t.tags];
        if (target_tags == Py_None) continue;
        if (Py_TYPE(target_tags) != sh.target_tags) Py_RETURN_TRUE;
        if (side_coded(sh, target_side(sh, target))) Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
}

// resolved(data, resolve): the unit as the export projection prepares it for a
// writer (its placeholders resolved, or with resolve False made literal text),
// or None for a unit left to the projection.
PyObject* plain_resolved(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyBool_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "resolved(data, resolve) takes a unit and a bool");
        return nullptr;
    }
    const Shape& sh = reinterpret_cast<PlainProjection*>(self)->shape;
    const std::optional<Unit> unit = exportable_unit(sh, args[0]);
    if (!unit) Py_RETURN_NONE;
    try {
        return resolved_unit(sh, *unit, args[1] == Py_False).release();
    } catch (const Decline&) {
        Py_RETURN_NONE;
    } catch (const Failed&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// ---- construction ----------------------------------------------------------------

bool record_class(PyObject* cls, PyTypeObject*& out) {
    if (!PyObject_TypeCheck(cls, record_type_type()) ||
        !spec_of(reinterpret_cast<PyTypeObject*>(cls))) {
        PyErr_Format(PyExc_TypeError, "record class expected; got %R", cls);
        return false;
    }
    out = reinterpret_cast<PyTypeObject*>(cls);
    return true;
}

bool field(PyTypeObject* cls, const char* name, Py_ssize_t& out) {
    const RecordSpec& s = *spec_of(cls);
    for (std::size_t i = 0; i < s.fields.size(); ++i) {
        if (std::strcmp(s.fields[i].name_utf8.get(), name) == 0) {
            out = static_cast<Py_ssize_t>(i);
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s has no field %s", cls->tp_name, name);
    return false;
}

bool read_shape(PyObject* classes, Shape& sh) {
    if (!PyTuple_Check(classes) || PyTuple_GET_SIZE(classes) != kShapeClasses) {
        PyErr_SetString(PyExc_TypeError, kSignature);
        return false;
    }
    PyTypeObject** cls[] = {&sh.data,  &sh.target, &sh.meta,      &sh.plural,
                            &sh.comment, &sh.origin, &sh.context, &sh.tags,
                            &sh.tie, nullptr, &sh.code_part, &sh.text_part, &sh.target_tags};
    for (Py_ssize_t i = 0; i < kShapeClasses; ++i)
        if (cls[i] && !record_class(PyTuple_GET_ITEM(classes, i), *cls[i])) return false;
    sh.tie_type = PyTuple_GET_ITEM(classes, 9);
    if (!PyType_Check(sh.tie_type)) {
        PyErr_Format(PyExc_TypeError, "tie type class expected; got %R", sh.tie_type);
        return false;
    }
    if (spec_of(sh.data)->fields.size() > kPlainDataFields ||
        spec_of(sh.tie)->fields.size() > kPlainDataFields ||
        spec_of(sh.target)->fields.size() > kPlainDataFields ||
        spec_of(sh.tags)->fields.size() != 4 ||
        spec_of(sh.target_tags)->fields.size() != 2 || spec_of(sh.code_part)->fields.size() != 1 ||
        spec_of(sh.text_part)->fields.size() != 1) {
        PyErr_SetString(PyExc_TypeError,
                        "Data, TargetData, Tags, TargetTags, TieData or a part has other fields than expected");
        return false;
    }
    return field(sh.tags, "source_tag_map", sh.g.source_map) &&
           field(sh.tags, "target_tag_map", sh.g.target_map) &&
           field(sh.tags, "source_parts", sh.g.source_parts) &&
           field(sh.tags, "target_parts", sh.g.target_parts) &&
           field(sh.tie, "id", sh.tie_id) && field(sh.tie, "type", sh.tie_type_field) &&
           field(sh.tie, "attributes", sh.tie_attributes) &&
           field(sh.tie, "attribute_data", sh.tie_attribute_data) &&
           field(sh.tie, "position", sh.tie_position) && field(sh.tie, "order", sh.tie_order) &&
           field(sh.tie, "pair_id", sh.tie_texts[0]) &&
           field(sh.tie, "original_name", sh.tie_texts[1]) &&
           field(sh.tie, "original_text", sh.tie_texts[2]) &&
           field(sh.code_part, "ref", sh.code_ref) && field(sh.text_part, "value", sh.text_value) &&
           field(sh.target_tags, "tag_map", sh.target_tag_map) &&
           field(sh.target_tags, "parts", sh.target_parts) &&
           field(sh.data, "source", sh.d.source) && field(sh.data, "target", sh.d.target) &&
           field(sh.data, "targets", sh.d.targets) && field(sh.data, "plural", sh.d.plural) &&
           field(sh.data, "tags", sh.d.tags) && field(sh.data, "meta", sh.d.meta) &&
           field(sh.data, "comments", sh.d.comments) &&
           field(sh.data, "previous_context", sh.d.previous) &&
           field(sh.data, "next_context", sh.d.next) &&
           field(sh.data, "extensions", sh.d.extensions) &&
           field(sh.target, "text", sh.t.text) && field(sh.target, "tags", sh.t.tags) &&
           field(sh.target, "plural", sh.t.plural) && field(sh.target, "meta", sh.t.meta) &&
           field(sh.target, "comments", sh.t.comments) &&
           field(sh.target, "extensions", sh.t.extensions) &&
           field(sh.meta, "usage_count", sh.meta_ints[0]) &&
           field(sh.meta, "max_length", sh.meta_ints[1]) &&
           field(sh.meta, "min_length", sh.meta_ints[2]) &&
           field(sh.meta, "last_used", sh.meta_texts[0]) &&
           field(sh.meta, "first_used", sh.meta_texts[1]) &&
           field(sh.meta, "created", sh.meta_texts[2]) &&
           field(sh.meta, "updated", sh.meta_texts[3]) &&
           field(sh.meta, "extensions", sh.meta_extensions) &&
           field(sh.plural, "variant", sh.plural_variant) &&
           field(sh.plural, "count", sh.plural_count) &&
           field(sh.plural, "extensions", sh.plural_extensions) &&
           field(sh.comment, "context", sh.comment_context) &&
           field(sh.comment, "timestamp", sh.comment_timestamp) &&
           field(sh.comment, "origin", sh.comment_origin) &&
           field(sh.comment, "context_key", sh.comment_key) &&
           field(sh.comment, "extensions", sh.comment_extensions) &&
           field(sh.origin, "system", sh.origin_texts[0]) &&
           field(sh.origin, "project", sh.origin_texts[1]) &&
           field(sh.origin, "creator_id", sh.origin_texts[2]) &&
           field(sh.origin, "extensions", sh.origin_extensions) &&
           field(sh.context, "unit_id", sh.context_texts[0]) &&
           field(sh.context, "source", sh.context_texts[1]) &&
           field(sh.context, "target", sh.context_texts[2]) &&
           field(sh.context, "extensions", sh.context_extensions);
}

PyObject* plain_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || PyTuple_GET_SIZE(args) != kShapeClasses) {
        PyErr_SetString(PyExc_TypeError, kSignature);
        return nullptr;
    }
    Shape shape{};
    if (!read_shape(args, shape)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    PlainProjection* p = reinterpret_cast<PlainProjection*>(self);
    p->shape = shape;
    p->classes = Py_NewRef(args);
    p->vectorcall = plain_call;
    return self;
}

void plain_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<PlainProjection*>(self)->classes);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int plain_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PlainProjection*>(self)->classes);
    return 0;
}

int plain_clear(PyObject* self) noexcept {
    Py_CLEAR(reinterpret_cast<PlainProjection*>(self)->classes);
    return 0;
}

PyMethodDef g_plain_methods[] = {
    {"unchanged", plain_unchanged, METH_O,
     "unchanged(data, /)\n--\n\n"
     "True for a Data without tags that the projection would give back as it is (the "
     "unit a call copies), told without copying it; False otherwise."},
    {"untagged", plain_untagged, METH_O,
     "untagged(data, /)\n--\n\n"
     "True for a Data with no tags and no target with tags, read without making any "
     "default field; False when that is not so or not known."},
    {"untagged_pair", plain_untagged_pair, METH_O,
     "untagged_pair(item, /)\n--\n\n"
     "True for an exact tuple of a str and a Data that untagged(data) takes for one without "
     "tags; False otherwise."},
    {"resolved", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plain_resolved)),
     METH_FASTCALL,
     "resolved(data, resolve, /)\n--\n\n"
     "A unit with tags as the export projection prepares it for a writer: its projected "
     "placeholders resolved, or with resolve False made literal text. None for a unit it "
     "leaves to the projection (one whose rendered sides would be restored, or that the "
     "engine would refuse or read otherwise)."},
    {"resolved_runs", plain_resolved_runs, METH_O,
     "resolved_runs(data, /)\n--\n\n"
     "The target of a unit with tags that resolved(data, True) takes, whose target has no "
     "codes of its own and that has no per-locale target: (text, runs, refs), the resolved "
     "target's text, the texts between its codes (one more than the refs) and the codes' "
     "refs; (text, None, None) when the target holds no token. None for any other unit."},
    {"coded", plain_coded, METH_O,
     "coded(data, /)\n--\n\n"
     "False when no side of the unit that has a text holds an inline code; True when one "
     "does or when that is not known."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef g_plain_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(PlainProjection, vectorcall)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

int init_plain_projection(PyObject* module) noexcept {
    PyType_Slot slots_[] = {
        {Py_tp_new, reinterpret_cast<void*>(plain_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(plain_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(plain_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_members, g_plain_members},
        {Py_tp_methods, g_plain_methods},
        {Py_tp_doc, const_cast<char*>(
                        "PlainProjection(Data, TargetData, Meta, Plural, Comment, Origin, "
                        "AdjacentContext, Tags, TieData, TieType, CodePart, TextPart, "
                        "TargetTags)\n--\n\n"
                        "Called with an extracted item: a new (unit id, shallow copy) pair for "
                        "a unit that placeholder projection leaves as it is, else None. Called "
                        "also with inline_placeholders, it projects a unit with tags whose "
                        "texts hold no placeholder the same way.")},
        {0, nullptr},
    };
    PyType_Spec spec{"movra._records.PlainProjection", static_cast<int>(sizeof(PlainProjection)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                         Py_TPFLAGS_IMMUTABLETYPE,
                     slots_};
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (!type) return -1;
    const int rc = PyModule_AddObjectRef(module, "PlainProjection", type);
    Py_DECREF(type);
    return rc;
}

}  // namespace movra::records
