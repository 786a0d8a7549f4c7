// The cheap case of the projection step: a unit without inline tags whose
// texts hold no placeholder start byte comes out of placeholder projection as
// it went in, so a shallow new Data stands for the engine's rebuilt one.
//
// A unit qualifies only when the engine's round trip would give back values
// of the very same kinds: exact str (encodable as UTF-8), exact int within
// 64 bits, exact dict and list, the model's exact record classes, and
// extension mappings of str to str. Anything else (and every unit with tags)
// goes to the engine, which converts it or raises as it always did.
#include <array>
#include <cstring>

#include "placeholder/placeholder.hpp"
#include "records/records.hpp"

namespace movra::records {

namespace {

// A text the engine reads in full: at most this many characters keeps its
// UTF-8 form within the engine's default input limit.
constexpr Py_ssize_t kMaxPlainCharacters = 67108864 / 4;
constexpr std::size_t kPlainDataFields = 16;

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
    if (unset(d)) return true;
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

PyObject* plain_call(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames) noexcept {
    PlainProjection* self = reinterpret_cast<PlainProjection*>(callable);
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames) {
        PyErr_SetString(PyExc_TypeError, "takes one extracted item");
        return nullptr;
    }
    PyObject* item = args[0];
    // Anything but a (str, Data) pair is the slow path's to refuse.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) Py_RETURN_NONE;
    PyObject* unit_id = PyTuple_GET_ITEM(item, 0);
    PyObject* data = PyTuple_GET_ITEM(item, 1);
    const Shape& sh = self->shape;
    if (!PyUnicode_Check(unit_id) || Py_TYPE(data) != sh.data || !plain_unit(sh, data))
        Py_RETURN_NONE;
    const Py_ssize_t n = (sh.data->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject))) /
                         static_cast<Py_ssize_t>(sizeof(PyObject*));
    std::array<PyObject*, kPlainDataFields> values;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // the copy shares them
        escape(data, slots(data)[i]);
        values[static_cast<std::size_t>(i)] = Py_NewRef(slots(data)[i]);
    }
    PyObject* copy = record_from_values(sh.data, values.data());
    if (!copy) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(copy);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, Py_NewRef(unit_id));
    PyTuple_SET_ITEM(pair, 1, copy);
    return pair;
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
    if (!PyTuple_Check(classes) || PyTuple_GET_SIZE(classes) != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "expected (Data, TargetData, Meta, Plural, Comment, Origin, AdjacentContext)");
        return false;
    }
    PyTypeObject** cls[] = {&sh.data, &sh.target, &sh.meta, &sh.plural,
                            &sh.comment, &sh.origin, &sh.context};
    for (Py_ssize_t i = 0; i < 7; ++i)
        if (!record_class(PyTuple_GET_ITEM(classes, i), *cls[i])) return false;
    if (spec_of(sh.data)->fields.size() > kPlainDataFields) {
        PyErr_SetString(PyExc_TypeError, "Data has more fields than expected");
        return false;
    }
    return field(sh.data, "source", sh.d.source) && field(sh.data, "target", sh.d.target) &&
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
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || PyTuple_GET_SIZE(args) != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "PlainProjection(Data, TargetData, Meta, Plural, Comment, Origin, "
                        "AdjacentContext)");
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
        {Py_tp_doc, const_cast<char*>(
                        "PlainProjection(Data, TargetData, Meta, Plural, Comment, Origin, "
                        "AdjacentContext)\n--\n\nCalled with an extracted item: a new (unit id, "
                        "shallow copy) pair for a unit that placeholder projection leaves as it "
                        "is, else None.")},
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
