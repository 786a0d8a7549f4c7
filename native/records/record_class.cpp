// Record classes: construction, checked assignment, equality, hashing, text
// form and copies.
#include <array>
#include <cstddef>
#include <cstring>

#include "records/records.hpp"

namespace movra::records {

namespace {

// Builds record classes at run time and gives their instances construction, field reads,
// assignment, comparison, hashing, copying and garbage collection. init_record_types has to run
// first: it fills the shared globals and the offset through which type_data finds a class's
// RecordSpec. build_record_class turns field tuples into such a spec, and construct then checks
// arguments against it with checked_value, while from_trusted_values takes values already known to
// fit. Both may store placeholders that slot_value replaces on first read. Records stay outside
// the collector where their values allow it, and escape brings them in when a value is handed out.
struct TypeData {
    RecordSpec* spec;
};

PyTypeObject* g_record_type = nullptr;  // RecordType
PyTypeObject* g_record = nullptr;       // Record
// Set in two steps by init_record_types; until then it is -1 and type_data gives no usable
// address.
Py_ssize_t g_data_offset = -1;          // of TypeData in a RecordType instance

PyObject* g_str_class = nullptr;     // "__class__"
PyObject* g_str_module = nullptr;    // "__module__"
PyObject* g_str_qualname = nullptr;  // "__qualname__"
PyObject* g_str_float = nullptr;     // "__float__"
PyObject* g_str_index = nullptr;     // "__index__"
PyObject* g_str_builtins = nullptr;  // "builtins"
PyObject* g_str_name = nullptr;      // "name"
PyObject* g_str_obj = nullptr;       // "obj"
PyObject* g_text_types = nullptr;    // (str, bytes, bytearray)
PyObject* g_deepcopy = nullptr;      // copy.deepcopy, once needed
PyObject* g_unset = nullptr;         // a lazy default not made yet
PyTypeObject* g_copy_type = nullptr; // what copy_of() returns

// Up to this many fields, construct keeps its argument and result arrays on the C stack and moves
// to vectors above it; from_trusted_values turns wider records down.
constexpr Py_ssize_t kStackFields = 32;

// A field's dict made on first read as a copy of `dict`, which nobody changes;
// or, packed (ob_size values: str, or the records of a tag map), of the pairs
// of `keys` and `values` in order, `dict` then made only when a reader asks
// for it (copied_dict). With `copies`, the values are records that any number
// of packed values share, and each dict holds a new record of each, with a new
// str of each str field in `fresh`.
struct CopyOf {
    // ob_size is the number of packed pairs. It is 0 for a copy made from a dict, so loops over
    // `values` do nothing there.
    PyObject_VAR_HEAD
    PyObject* dict;
    PyObject* keys;  // a tuple of str, when packed
    bool copies;
    // Bit i stands for field i of the shared records, not for entry i of this value: 0b101 asks
    // for new strings in fields 0 and 2.
    std::uint64_t fresh;  // field bits
    // Owned references, valid from 0 up to ob_size; entry i belongs to key i.
    PyObject* values[1];
};

// The size up to the first value. The type's item size adds one pointer per pair, so 3 pairs take
// this plus three pointers, and a copy without pairs has no value slot at all.
constexpr Py_ssize_t kCopyOfBasicSize = static_cast<Py_ssize_t>(offsetof(CopyOf, values));

CopyOf* as_copy(PyObject* v) noexcept { return reinterpret_cast<CopyOf*>(v); }

// Serves both forms: a copy of a dict has null keys and no values, and a packed one may have a
// null dict. The class is read before tp_free because the memory is gone afterwards, and it is
// released last, since an instance of a heap type holds a reference to it.
void copy_of_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    CopyOf* c = as_copy(self);
    Py_CLEAR(c->dict);
    Py_CLEAR(c->keys);
    for (Py_ssize_t i = 0; i < Py_SIZE(self); ++i) Py_CLEAR(c->values[i]);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// A str equal to `s`, another object unless empty; NULL with an exception.
PyObject* new_str_like(PyObject* s) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The maximum character passed here gives the new string the same kind as `s`, so the raw
    // bytes can be copied across: 3 characters of the 2-byte kind are 6 bytes.
    PyObject* made = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(s));
    // For length 0 PyUnicode_New returns the shared empty string, and there is nothing to copy.
    if (made && n > 0) {
        std::memcpy(PyUnicode_DATA(made), PyUnicode_DATA(s),
                    static_cast<std::size_t>(n) * PyUnicode_KIND(s));
    }
    return made;
}

// A new record holding what `record` holds, but a new str of each str field in
// `fresh`, its lazy defaults and dict copies left to its own first reads; NULL
// with an exception.
PyObject* record_like(PyObject* record, std::uint64_t fresh) noexcept {
    PyTypeObject* tp = Py_TYPE(record);
    const Py_ssize_t n = field_count(tp);
    // With no string to renew, the slots themselves serve as the values; from_trusted_values takes
    // its own references to them.
    if (!fresh || n > kStackFields) {
        return from_trusted_values(reinterpret_cast<PyObject*>(tp), slots(record), n);
    }
    // `values` borrows and `made` owns: the new strings are released at the end, after the record
    // has taken its own references.
    PyObject* values[kStackFields] = {};
    PyObject* made[kStackFields] = {};
    bool failed = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = slots(record)[i];
        values[i] = v;
        // A bit set for a field that holds something other than an exact str, such as None, is
        // ignored. After a failure the loop runs on without making more strings.
        if (!(fresh >> i & 1) || !PyUnicode_CheckExact(v) || failed) continue;
        made[i] = new_str_like(v);
        failed = !made[i];
        values[i] = made[i];
    }
    PyObject* out = failed ? nullptr : from_trusted_values(reinterpret_cast<PyObject*>(tp), values, n);
    for (Py_ssize_t i = 0; i < n; ++i) Py_XDECREF(made[i]);
    return out;
}

// A new dict of the pairs of a packed copy, in order; NULL with an exception.
PyObject* unpacked(const CopyOf* c) noexcept {
    PyObject* d = PyDict_New();
    if (!d) return nullptr;
    // A key that occurs twice keeps its first place and takes its last value, as repeated
    // assignment to a dict does.
    for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i) {
        PyObject* v = c->values[i];
        // Either way `value` is a new reference. PyDict_SetItem does not take it over, so it is
        // dropped right after.
        PyObject* value = c->copies ? record_like(v, c->fresh) : Py_NewRef(v);
        const int set = value ? PyDict_SetItem(d, PyTuple_GET_ITEM(c->keys, i), value) : -1;
        Py_XDECREF(value);
        if (set < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// The new dict a copy_of() value stands for; NULL with an exception.
PyObject* made_copy(PyObject* v) noexcept {
    const CopyOf* c = as_copy(v);
    // A stored dict is copied one level deep, so the copies share its values; a packed form is
    // built afresh instead.
    return c->dict ? PyDict_Copy(c->dict) : unpacked(c);
}
PyTypeObject* g_enum_type = nullptr; // enum.EnumType

constexpr int kTupleItemLimit = 10;
// Tuples at depth 0 to 7 are spelled out item by item. One at depth 8 reads just as tuple, which
// also ends the recursion for a tuple that reaches itself through its items.
constexpr int kNameDepthLimit = 8;

// The widest record whose slots a mask word covers.
constexpr Py_ssize_t kMaskedFieldLimit = 63;

// The collector's own visit functions, caught once by a probe: a traversal
// with any other (gc.get_referents(), gc.get_referrers()) sees every slot.
std::array<visitproc, 4> g_collector_visits{};
// gc.get_referents()'s visit function, caught by the same probe: it sees a
// packed copy as the dict it stands for, made then.
visitproc g_referents_visit = nullptr;
// Raised only around the get_referents call in catch_collector_visits, so that probe_traverse can
// tell that traversal from a collection.
bool g_catching_referents = false;

// The table starts out filled with null, so when nothing was caught no real visit function
// matches, and record_traverse takes the path over the whole record.
bool collector_visit(visitproc visit) noexcept {
    for (visitproc v : g_collector_visits)
        if (v == visit) return true;
    return false;
}

// True when the collector may come to follow `value`: anything it can track
// but a tuple it has untracked, which it never tracks again.
bool followed(PyObject* value) noexcept {
    PyTypeObject* tp = Py_TYPE(value);
    // An object of a collectable type need not be collectable itself, and tp_is_gc tells: a static
    // class such as int is not, although its type, `type`, is.
    if (!PyType_IS_GC(tp) || (tp->tp_is_gc && !tp->tp_is_gc(value))) return false;
    return !PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value);
}

// Bit i of `record`'s mask set as `value`, stored in slot i, asks.
void mark_slot(PyObject* record, Py_ssize_t i, PyObject* value) noexcept {
    // Does nothing for a record without a mask. With one, a value the collector cannot follow
    // clears the bit, so a slot that is overwritten does not keep the mark of its old value.
    if (std::uint64_t* mask = visit_mask(record)) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (value && followed(value)) *mask |= bit;
        else *mask &= ~bit;
    }
}

// Reaches the spec pointer by its byte offset from the start of the class object, so `type` must
// be an instance of RecordType and g_data_offset must be set.
TypeData* type_data(PyTypeObject* type) noexcept {
    return reinterpret_cast<TypeData*>(reinterpret_cast<char*>(type) + g_data_offset);
}

// ---- error texts ----------------------------------------------------------

PyObject* type_name_at(PyObject* value, int depth) noexcept {
    // Returns a new str, or null with an exception. (1, None) gives tuple[int, None] and an empty
    // tuple gives tuple[]. Values of other types give the qualified name of their class, with the
    // module in front unless that is builtins.
    if (value == Py_None) return PyUnicode_FromString("None");
    PyTypeObject* tp = Py_TYPE(value);
    if (tp == g_record_type) return PyUnicode_FromString("type");  // a record class reads as a class
    if (tp == &PyTuple_Type && depth < kNameDepthLimit) {
        const Py_ssize_t n = PyTuple_GET_SIZE(value);
        // A tuple of 11 items reads tuple[<11 items>], which keeps error messages short.
        if (n > kTupleItemLimit) return PyUnicode_FromFormat("tuple[<%zd items>]", n);
        PyObject* names = PyList_New(n);
        if (!names) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = type_name_at(PyTuple_GET_ITEM(value, i), depth + 1);
            if (!item) {
                // The list may be dropped half filled: its remaining entries are null, and its
                // release skips them.
                Py_DECREF(names);
                return nullptr;
            }
            PyList_SET_ITEM(names, i, item);
        }
        PyObject* sep = PyUnicode_FromString(", ");
        PyObject* inner = sep ? PyUnicode_Join(sep, names) : nullptr;
        Py_XDECREF(sep);
        Py_DECREF(names);
        if (!inner) return nullptr;
        PyObject* out = PyUnicode_FromFormat("tuple[%U]", inner);
        Py_DECREF(inner);
        return out;
    }
    PyObject* module = PyObject_GetAttr(reinterpret_cast<PyObject*>(tp), g_str_module);
    if (!module) return nullptr;
    PyObject* qualname = PyObject_GetAttr(reinterpret_cast<PyObject*>(tp), g_str_qualname);
    if (!qualname) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* out = nullptr;
    // The comparison can fail too. -1 matches neither branch, so `out` stays null with that
    // exception set.
    const int builtin = PyObject_RichCompareBool(module, g_str_builtins, Py_EQ);
    if (builtin > 0) {
        out = PyObject_Str(qualname);
    } else if (builtin == 0) {
        out = PyUnicode_FromFormat("%S.%S", module, qualname);
    }
    Py_DECREF(module);
    Py_DECREF(qualname);
    return out;
}

// Raises the TypeError for a value that failed its field's check, and returns null so that callers
// can return the call itself. Should naming the value's type fail, that exception is left standing
// instead.
PyObject* kind_error(PyObject* label, PyObject* value) noexcept {
    PyObject* name = type_name_at(value, 0);
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U object expected; got %U", label, name);
    Py_DECREF(name);
    return nullptr;
}

// Takes over `message`, which is null when formatting it failed; the exception from that then
// stands. The AttributeError is built by hand so that its name and obj attributes can be filled
// in, which Python's suggestions for misspelt names draw on.
void attribute_error(PyObject* self, PyObject* name, PyObject* message) noexcept {
    if (!message) return;
    PyObject* exc = PyObject_CallOneArg(PyExc_AttributeError, message);
    Py_DECREF(message);
    if (!exc) return;
    if (PyObject_SetAttr(exc, g_str_name, name) < 0 || PyObject_SetAttr(exc, g_str_obj, self) < 0) {
        Py_DECREF(exc);
        return;
    }
    PyErr_SetObject(PyExc_AttributeError, exc);
    Py_DECREF(exc);
}

// Raises TypeError with the quoted name of the class and returns null for the caller to pass on.
// It ends up here for classes without a spec and for Record itself.
PyObject* refuse(PyTypeObject* type) noexcept {
    PyObject* qualname = PyType_GetQualName(type);
    if (!qualname) return nullptr;
    PyErr_Format(PyExc_TypeError, "%R extends a sealed record class and cannot be instantiated",
                 qualname);
    Py_DECREF(qualname);
    return nullptr;
}

// ---- field checks -----------------------------------------------------------

bool builtin_instance(Builtin b, PyObject* value) noexcept {
    // These tests let subclasses through: True passes for Int, because bool derives from int.
    // Builtin::None means that there is no quick test, and checked_value then goes by the field's
    // class.
    switch (b) {
        case Builtin::Str: return PyUnicode_Check(value);
        case Builtin::Int: return PyLong_Check(value);
        case Builtin::Dict: return PyDict_Check(value);
        case Builtin::List: return PyList_Check(value);
        case Builtin::Tuple: return PyTuple_Check(value);
        case Builtin::None: break;
    }
    return false;
}

// As hasattr(): only AttributeError means absent; -1 on any other error.
int has_attribute(PyObject* obj, PyObject* name) noexcept {
    PyObject* v = PyObject_GetAttr(obj, name);
    if (v) {
        Py_DECREF(v);
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// Converts numbers and refuses text: 3 becomes 3.0 while "3" fails, although PyNumber_Float alone
// would parse it. checked_value has already returned for None where the field takes it, so None
// ends in the error here.
PyObject* to_float(const FieldSpec& f, PyObject* value) noexcept {
    if (value != Py_None) {
        int text = PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value);
        // Catches objects that claim to be text through __class__; -1 is an error raised by that
        // lookup.
        if (!text) text = PyObject_IsInstance(value, g_text_types);
        if (text < 0) return nullptr;
        if (!text) {
            // The conversion methods are looked up on the type, since PyNumber_Float ignores ones
            // set on the instance as well.
            PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(value));
            int numeric = has_attribute(tp, g_str_float);
            if (numeric == 0) numeric = has_attribute(tp, g_str_index);
            if (numeric < 0) return nullptr;
            if (numeric) {
                PyObject* out = PyNumber_Float(value);
                if (out) return out;
                // an int too large for a float raises OverflowError as is
                if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
                    !PyErr_ExceptionMatches(PyExc_ValueError))
                    return nullptr;
                // A TypeError or ValueError from the conversion gives way to the field's own
                // message below.
                PyErr_Clear();
            }
        }
    }
    return kind_error(f.label, value);
}

}  // namespace

PyObject* type_name(PyObject* value) noexcept { return type_name_at(value, 0); }

// Returns a new reference to what the field may hold, or null with an exception. Any, Instance and
// Exact hand back `value` itself. Float can produce another object, which is why
// build_record_class sets `converts` for a class that has such a field.
PyObject* checked_value(const FieldSpec& f, PyObject* value) noexcept {
    switch (f.check) {
        case Check::Any:
            return Py_NewRef(value);
        case Check::Instance: {
            // The tests go from cheap to costly: None and the built-in kinds first, then the bases
            // of the value's type, and isinstance() last, because it may run Python code.
            if ((f.optional && value == Py_None) || builtin_instance(f.builtin, value) ||
                (f.builtin == Builtin::None && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(f.cls))))
                return Py_NewRef(value);
            // isinstance() also takes what value.__class__ claims
            const int r = PyObject_IsInstance(value, f.cls);
            if (r < 0) return nullptr;
            if (r) return Py_NewRef(value);
            return kind_error(f.label, value);
        }
        case Check::Exact: {
            // A subclass is refused here. The value's type has to be the very class named, or
            // failing that its __class__ attribute has to return that class, as a proxy object may
            // do.
            if ((f.optional && value == Py_None) ||
                Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(f.cls))
                return Py_NewRef(value);
            PyObject* cls = PyObject_GetAttr(value, g_str_class);
            if (!cls) return nullptr;
            const bool same = cls == f.cls;
            Py_DECREF(cls);
            if (same) return Py_NewRef(value);
            return kind_error(f.label, value);
        }
        case Check::Float:
            // An instance of a float subclass does not pass this test; to_float turns it into an
            // exact float.
            if (PyFloat_CheckExact(value) || (f.optional && value == Py_None))
                return Py_NewRef(value);
            return to_float(f, value);
    }
    return Py_NewRef(value);
}

// Also runs for a spec that build_record_class gave up on halfway, so its references may still be
// null. It drops Python references and therefore needs the interpreter lock held.
RecordSpec::~RecordSpec() {
    Py_XDECREF(name);
    Py_XDECREF(init_name);
    Py_XDECREF(frozen_error);
    for (FieldSpec& f : fields) {
        Py_XDECREF(f.name);
        Py_XDECREF(f.label);
        Py_XDECREF(f.cls);
        Py_XDECREF(f.value);
    }
}

// A borrowed reference. Put in place of a value handed to from_trusted_values, it asks for the
// field's default, and it is recognised by identity.
PyObject* unset_value() noexcept { return g_unset; }

// Borrowed, and null until init_record_types has made the type.
PyTypeObject* copy_of_type() noexcept { return g_copy_type; }

// Returns a borrowed reference: the dict behind a copy, or `v` itself when it is null or something
// else. Readers must leave the dict as it is, since any number of records may share it.
PyObject* copied_dict(PyObject* v) noexcept {
    if (!v || Py_TYPE(v) != g_copy_type) return v;
    CopyOf* c = as_copy(v);
    // Once the dict is there the value no longer counts as packed: packed_copy and packed_strings
    // answer false from then on, and repeated calls give the same dict.
    if (!c->dict) {
        // a packed copy read as it stands: its dict made once, kept beside the pairs
        c->dict = unpacked(c);
        if (!c->dict) {
            PyErr_Clear();
            return v;  // no dict: the reader takes the field as one it cannot read
        }
    }
    return c->dict;
}

// Returns a new reference and, unlike copied_dict, stores nothing: a value that is still packed
// yields another new dict on each call. Other values come back as they are, and null stays null.
PyObject* read_copy(PyObject* v) noexcept {
    if (!v || Py_TYPE(v) != g_copy_type) return Py_XNewRef(v);
    const CopyOf* c = as_copy(v);
    return c->dict ? Py_NewRef(c->dict) : unpacked(c);
}

// Turns false as soon as a dict has been made beside the pairs, so that readers then go by the
// dict.
bool packed_copy(PyObject* v) noexcept {
    return v && Py_TYPE(v) == g_copy_type && !as_copy(v)->dict;
}

// Tells packed strings from packed records. The test is for exact str, so a single value of a str
// subclass makes the answer false.
bool packed_strings(PyObject* v) noexcept {
    if (!packed_copy(v)) return false;
    const CopyOf* c = as_copy(v);
    for (Py_ssize_t i = 0; i < Py_SIZE(c); ++i)
        if (!PyUnicode_CheckExact(c->values[i])) return false;
    return true;
}

// Wraps `dict` without copying it. The caller has to leave the dict unchanged from here on,
// because records that hold this value copy it only at their first read.
PyObject* copy_of(PyObject* dict) noexcept {
    if (!PyDict_CheckExact(dict)) {
        PyErr_SetString(PyExc_TypeError, "copy_of() takes a dict");
        return nullptr;
    }
    CopyOf* self = PyObject_NewVar(CopyOf, g_copy_type, 0);  // holds its class
    if (!self) return nullptr;
    // PyObject_NewVar leaves the fields below the header unset and the dealloc reads them, so each
    // one gets a value before the object is returned.
    self->dict = Py_NewRef(dict);
    self->keys = nullptr;
    self->copies = false;
    self->fresh = 0;
    return reinterpret_cast<PyObject*>(self);
}

// Pairs values[i] with the i-th key. The references are taken once the allocation has succeeded,
// so no failure has anything to undo. A tuple without keys is refused like one of the wrong
// length.
PyObject* packed_of(PyObject* keys, PyObject* const* values, Py_ssize_t n) noexcept {
    if (!PyTuple_CheckExact(keys) || PyTuple_GET_SIZE(keys) != n || n <= 0) {
        PyErr_SetString(PyExc_TypeError, "packed_of() takes a tuple of as many keys as values");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(keys, i)) || !values[i]) {
            PyErr_SetString(PyExc_TypeError, "packed_of() takes str keys and a value for each");
            return nullptr;
        }
    }
    CopyOf* self = PyObject_NewVar(CopyOf, g_copy_type, n);  // holds its class
    if (!self) return nullptr;
    self->dict = nullptr;
    self->keys = Py_NewRef(keys);
    self->copies = false;
    self->fresh = 0;
    for (Py_ssize_t i = 0; i < n; ++i) self->values[i] = Py_NewRef(values[i]);
    return reinterpret_cast<PyObject*>(self);
}

// Looks at the class of the value's class: members of an Enum have EnumType, or a metaclass
// derived from it, in that place.
bool enum_member(PyObject* value) noexcept {
    PyTypeObject* meta = Py_TYPE(Py_TYPE(value));
    // the metaclasses of built-in types and of records answer without a walk
    if (meta == &PyType_Type || meta == g_record_type) return false;
    return g_enum_type && (meta == g_enum_type || PyType_IsSubtype(meta, g_enum_type));
}

namespace {

// The collector's own rule for a dict: tracked once it holds anything that
// may be.
bool dict_holds_trackable(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (may_be_tracked(key) || may_be_tracked(value)) return true;
    }
    return false;
}

// A value inside a container the record is to own: plain, or a record of its
// own that nothing else holds and that is itself left untracked.
bool owned_item(PyObject* v) noexcept {
    if (!may_be_tracked(v)) return true;
    // A count of 1 is the container's own reference, so no one else holds the record.
    return Py_REFCNT(v) == 1 && Py_TYPE(Py_TYPE(v)) == g_record_type &&
           !PyObject_GC_IsTracked(v);
}

// A value handed to from_trusted_values that the new record owns alone (the
// caller's reference and the record's are the only ones, and the caller drops
// its own): a record left untracked, or a dict or list of owned items, which
// is then left untracked too. Nothing can reach such a value but through the
// record until a field read hands it on (escape()), so neither can take part in
// a cycle before then.
bool owned_value(PyObject* v) noexcept {
    // The two are the caller's reference and the one in `out`. A list that a Python variable names
    // as well counts 3 and is refused, and so is a default made inside from_trusted_values, which
    // counts 1.
    if (Py_REFCNT(v) != 2) return false;
    PyTypeObject* tp = Py_TYPE(v);
    if (Py_TYPE(tp) == g_record_type) return !PyObject_GC_IsTracked(v);
    if (tp == &PyList_Type) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            if (!owned_item(PyList_GET_ITEM(v, i))) return false;
        }
    } else if (tp == &PyDict_Type) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(v, &pos, &key, &value)) {
            if (may_be_tracked(key) || !owned_item(value)) return false;
        }
    } else {
        return false;
    }
    // Reached once each item has passed, so a refused container keeps its tracking. An untracked
    // one has to go through escape() before it is handed out, or a cycle made through it later
    // would go unseen.
    if (PyObject_GC_IsTracked(v)) PyObject_GC_UnTrack(v);
    return true;
}

}  // namespace

// Has to run before a value held in a slot leaves the record. From then on outside code can make
// the value refer back to the record, so the record must be tracked and its mask must cover the
// value. Null and values that cannot be tracked need nothing.
void escape(PyObject* record, PyObject* value) noexcept {
    if (!value || !may_be_tracked(value)) return;
    if (std::uint64_t* mask = visit_mask(record)) {
        PyObject** s = slots(record);
        const Py_ssize_t n = field_count(Py_TYPE(record));
        // The caller passes the value and not its slot, and one object may sit in several slots,
        // so the search does not stop at the first match.
        for (Py_ssize_t i = 0; i < n; ++i)
            if (s[i] == value) *mask |= std::uint64_t{1} << i;
    }
    if (!PyObject_GC_IsTracked(record)) PyObject_GC_Track(record);
    // An untracked record held in a field matches neither case below and stays untracked; reading
    // its own fields calls escape() on it in turn.
    if (PyObject_GC_IsTracked(value)) return;
    // a container the record owned alone: tracked as the host tracks its own
    if (PyList_CheckExact(value) || (PyDict_CheckExact(value) && dict_holds_trackable(value)))
        PyObject_GC_Track(value);
}

PyTypeObject* record_type_type() noexcept { return g_record_type; }
PyTypeObject* record_base_type() noexcept { return g_record; }

// Borrowed, since the class owns its spec. Null for an instance of RecordType that
// build_record_class did not make, such as a Python subclass of a record class.
RecordSpec* spec_of(PyTypeObject* type) noexcept { return type_data(type)->spec; }

// Takes over the references in `values`, on failure too, so callers must not release them
// afterwards. Nothing is checked here: the array has to hold one non-null value per field, in
// declared order.
PyObject* record_from_values(PyTypeObject* type, PyObject** values) noexcept {
    const Py_ssize_t n = field_count(type);
    PyObject* self = PyObject_GC_New(PyObject, type);
    if (!self) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(values[i]);
        return nullptr;
    }
    PyObject** s = slots(self);
    std::uint64_t* mask = visit_mask(self);
    if (mask) *mask = 0;
    bool track = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        s[i] = values[i];
        // Mask and tracking answer different questions: followed() decides whether the collector
        // visits this slot, may_be_tracked() whether the record is tracked at all.
        if (mask && followed(values[i])) *mask |= std::uint64_t{1} << i;
        track = track || may_be_tracked(values[i]);
    }
    // Tracking comes last, because the slots hold garbage until the loop has filled them and a
    // collection would follow it. A record of plain values is left untracked and costs the
    // collector nothing.
    if (track) PyObject_GC_Track(self);
    return self;
}

namespace {

// The default of a field not made on first read, checked as construction does.
PyObject* default_value(const FieldSpec& f) noexcept {
    if (f.mode == Default::Required) {
        PyErr_Format(PyExc_SystemError, "field %R has no default", f.name);
        return nullptr;
    }
    if (f.mode == Default::Constant) {
        // With default_ok the constant passed its check when the class was built, and it is shared
        // as it is. Otherwise the check runs again here and raises its error for this caller.
        return f.default_ok ? Py_NewRef(f.value) : checked_value(f, f.value);
    }
    PyObject* factory = f.value;
    PyObject* made = factory == reinterpret_cast<PyObject*>(&PyDict_Type)   ? PyDict_New()
                     : factory == reinterpret_cast<PyObject*>(&PyList_Type) ? PyList_New(0)
                                                                            : PyObject_CallNoArgs(factory);
    if (!made) return nullptr;
    PyObject* out = checked_value(f, made);
    Py_DECREF(made);
    return out;
}

}  // namespace

// Builds a record from values the caller vouches for. It takes its own reference to each, so the
// caller still drops its own. The two early returns set no exception. A class with a Float field
// is turned down there, because its values might need converting.
PyObject* from_trusted_values(PyObject* cls, PyObject* const* values, Py_ssize_t n) noexcept {
    if (Py_TYPE(cls) != g_record_type) return nullptr;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    const RecordSpec* s = spec_of(type);
    if (!s || s->converts || static_cast<Py_ssize_t>(s->fields.size()) != n || n > kStackFields)
        return nullptr;
    PyObject* out[kStackFields];
    for (Py_ssize_t i = 0; i < n; ++i) {
        const FieldSpec& f = s->fields[static_cast<std::size_t>(i)];
        if (values[i] == g_unset) {
            // the field's default: left to its first read where it can wait
            out[i] = f.lazy ? Py_NewRef(g_unset) : default_value(f);
            if (!out[i]) {
                for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(out[j]);
                return nullptr;
            }
            continue;
        }
        if (Py_TYPE(values[i]) == g_copy_type) {
            // a dict field's copy, left to its first read; any other field's made now
            out[i] = f.builtin == Builtin::Dict ? Py_NewRef(values[i]) : made_copy(values[i]);
            if (out[i] && f.builtin != Builtin::Dict) {
                PyObject* checked = checked_value(f, out[i]);
                // Drops the dict just made. `checked` is either the reference to keep or null, and
                // null runs into the unwinding below.
                Py_SETREF(out[i], checked);
            }
            if (!out[i]) {
                for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(out[j]);
                return nullptr;
            }
            continue;
        }
#ifndef NDEBUG
        // Debug builds hold callers to their promise. The check must give back the very same
        // object, so a value that fails it stops the process.
        PyObject* checked = checked_value(f, values[i]);
        if (checked != values[i]) {
            Py_FatalError("movra._records: an untrusted value took the trusted path");
        }
        out[i] = checked;
#else
        out[i] = Py_NewRef(values[i]);
#endif
    }
    PyObject* self = PyObject_GC_New(PyObject, type);
    if (!self) {
        for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(out[i]);
        return nullptr;
    }
    PyObject** slot = slots(self);
    std::uint64_t* mask = visit_mask(self);
    if (mask) *mask = 0;
    bool track = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        slot[i] = out[i];
        if (!may_be_tracked(out[i])) {
            if (mask && followed(out[i])) *mask |= std::uint64_t{1} << i;
            continue;
        }
        // With a mask each value is looked at, even after one has asked for tracking, since the
        // bits have to be right slot by slot. Without a mask the first value not owned settles the
        // matter, and the later ones are not put to owned_value(), which could untrack them.
        if (mask) {
            // with a mask the record's own values are left out of its visits
            if (owned_value(out[i])) continue;
            *mask |= std::uint64_t{1} << i;
            track = true;
        } else if (!track && !owned_value(out[i])) {
            track = true;
        }
    }
    // Values it owns stay untracked even so: only its field reads reach them.
    if (track) PyObject_GC_Track(self);
    return self;
}

// Finds the field by identity, so `name` must be the interned string that the spec holds; an equal
// string that is another object is not found. The result is a new reference. Null can mean no
// record, no such field or no value to give.
PyObject* read_field(PyObject* obj, PyObject* name) noexcept {
    PyTypeObject* tp = Py_TYPE(obj);
    if (Py_TYPE(tp) != g_record_type) return nullptr;
    const RecordSpec* s = spec_of(tp);
    if (!s) return nullptr;
    for (std::size_t i = 0; i < s->fields.size(); ++i) {
        if (s->fields[i].name == name) {
            PyObject* v = slot_value(obj, static_cast<Py_ssize_t>(i));
            if (!v) return nullptr;
            escape(obj, v);
            return Py_NewRef(v);
        }
    }
    return nullptr;
}

// Compares names by identity as read_field does. -2 means that `type` is not a class with a spec,
// and -1 that it has no such field.
Py_ssize_t field_slot(PyTypeObject* type, PyObject* name) noexcept {
    if (Py_TYPE(type) != g_record_type) return -2;
    const RecordSpec* s = spec_of(type);
    if (!s) return -2;
    for (std::size_t i = 0; i < s->fields.size(); ++i) {
        if (s->fields[i].name == name) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

namespace {

// ---- argument binding: the host's own messages for a function
// "<name>.__init__(self, field, ...)" with the same defaults -----------------

PyObject* too_many_positional(const RecordSpec& s, Py_ssize_t nargs) noexcept {
    // Both counts include self, as for a Python method. With 3 fields, 1 of them required, and 5
    // positional values, argcount is 4, defaults 2 and given 6: it takes from 2 to 4 positional
    // arguments but 6 were given.
    const Py_ssize_t argcount = static_cast<Py_ssize_t>(s.fields.size()) + 1;
    const Py_ssize_t defaults = static_cast<Py_ssize_t>(s.fields.size()) - s.required;
    const Py_ssize_t given = nargs + 1;
    PyObject* sig = defaults ? PyUnicode_FromFormat("from %zd to %zd", argcount - defaults, argcount)
                             : PyUnicode_FromFormat("%zd", argcount);
    if (!sig) return nullptr;
    const bool plural = defaults || argcount != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 s.init_name, sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
    Py_DECREF(sig);
    return nullptr;
}

// Runs once construct has found a gap, so there is at least one name to list. One stands alone,
// two read 'a' and 'b', and three read 'a', 'b', and 'c'.
PyObject* missing_arguments(const RecordSpec& s, PyObject* const* given) noexcept {
    PyObject* names = PyList_New(0);
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < s.required; ++i) {
        if (given[i]) continue;
        PyObject* quoted = PyObject_Repr(s.fields[static_cast<std::size_t>(i)].name);
        if (!quoted || PyList_Append(names, quoted) < 0) {
            Py_XDECREF(quoted);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(quoted);
    }
    const Py_ssize_t len = PyList_GET_SIZE(names);
    PyObject* listed = nullptr;
    if (len == 1) {
        listed = Py_NewRef(PyList_GET_ITEM(names, 0));
    } else if (len == 2) {
        listed = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                      PyList_GET_ITEM(names, 1));
    } else {
        // For 'a', 'b' and 'c' the head is the list of 'a' and the tail is the text from the
        // second comma-separated name on. Each step runs if the one before succeeded, so a failure
        // leaves `listed` null with its exception set.
        PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, len - 2),
                                              PyList_GET_ITEM(names, len - 1));
        PyObject* head = tail ? PyList_GetSlice(names, 0, len - 2) : nullptr;
        PyObject* sep = head ? PyUnicode_FromString(", ") : nullptr;
        PyObject* joined = sep ? PyUnicode_Join(sep, head) : nullptr;
        if (joined) listed = PyUnicode_Concat(joined, tail);
        Py_XDECREF(joined);
        Py_XDECREF(sep);
        Py_XDECREF(head);
        Py_XDECREF(tail);
    }
    Py_DECREF(names);
    if (!listed) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 s.init_name, len, len == 1 ? "" : "s", listed);
    Py_DECREF(listed);
    return nullptr;
}

// Index of the field named `key`, -1 when none is, -2 on error.
Py_ssize_t field_index(const RecordSpec& s, PyObject* key) noexcept {
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.fields.size());
    // Interned names match by identity at once. The second pass serves equal strings that are
    // other objects, and a str subclass may run its own comparison there, which can fail.
    for (Py_ssize_t j = 0; j < n; ++j)
        if (s.fields[static_cast<std::size_t>(j)].name == key) return j;
    for (Py_ssize_t j = 0; j < n; ++j) {
        const int eq = PyObject_RichCompareBool(key, s.fields[static_cast<std::size_t>(j)].name, Py_EQ);
        if (eq < 0) return -2;
        if (eq) return j;
    }
    return -1;
}

// The result is not checked here. construct and lazy_factory check it themselves, while slot_value
// relies on lazy_factory having shown that the check passes.
PyObject* make_default(const FieldSpec& f) noexcept {
    PyObject* factory = f.value;
    if (factory == reinterpret_cast<PyObject*>(&PyDict_Type)) return PyDict_New();
    if (factory == reinterpret_cast<PyObject*>(&PyList_Type)) return PyList_New(0);
    return PyObject_CallNoArgs(factory);
}

// Every lazy default of `self` made, as the fields read from outside see them.
bool made_all(PyObject* self) noexcept {
    PyObject** s = slots(self);
    const Py_ssize_t n = field_count(Py_TYPE(self));
    // The test for a waiting value comes first because slot_value returns null without an
    // exception for an emptied slot. Such a slot passes here and is reported by the caller through
    // missing_slot.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (unmade(s[i]) && !slot_value(self, i)) return false;
    return true;
}

// A field read from outside; its value is handed on.
PyObject* field_get(PyObject* self, void* closure) noexcept {
    // build_record_class set the closure to the field's own FieldSpec. The class owns that spec,
    // so the pointer stays valid as long as the class exists.
    const FieldSpec& f = *static_cast<const FieldSpec*>(closure);
    PyObject* v = slots(self)[f.index];
    if (unmade(v)) {
        v = slot_value(self, f.index);
        if (!v) return nullptr;
    } else if (!v) {
        // as a member descriptor reports an emptied slot
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'",
                     Py_TYPE(self)->tp_name, f.name_utf8.get());
        return nullptr;
    }
    escape(self, v);
    return Py_NewRef(v);
}

// Binds vectorcall arguments to fields, fills in defaults, checks the values and hands the
// finished array to record_from_values. `given` borrows its references and `out` owns them, so a
// failure during the checks has to release the part of `out` filled so far.
PyObject* construct(PyTypeObject* type, RecordSpec& s, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.fields.size());
    // Left uninitialised: only the first n slots are used, each set before use.
    PyObject* given_stack[kStackFields];
    PyObject* out_stack[kStackFields];
    std::vector<PyObject*> given_heap, out_heap;
    PyObject** given = given_stack;
    PyObject** out = out_stack;
    if (n > kStackFields) {
        given_heap.resize(static_cast<std::size_t>(n));
        out_heap.resize(static_cast<std::size_t>(n));
        given = given_heap.data();
        out = out_heap.data();
    }
    if (!kwnames && nargs == n) {
        // every field given by position, as the native codec builds them
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = checked_value(s.fields[static_cast<std::size_t>(i)], args[i]);
            if (!out[i]) {
                for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(out[j]);
                return nullptr;
            }
        }
        return record_from_values(type, out);
    }
    // Surplus positional values are put aside until the keywords are bound. A call with both an
    // unknown keyword and too many values thus reports the keyword, as Python does.
    const Py_ssize_t positional = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < positional; ++i) given[i] = args[i];
    for (Py_ssize_t i = positional; i < n; ++i) given[i] = nullptr;
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", s.init_name);
                return nullptr;
            }
            const Py_ssize_t j = field_index(s, key);
            if (j == -2) return nullptr;
            if (j < 0) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             s.init_name, key);
                return nullptr;
            }
            // Covers a field given both by position and by keyword, since the positional values
            // are already in place.
            if (given[j]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             s.init_name, key);
                return nullptr;
            }
            // In a vectorcall the keyword values follow the positional ones, in the order of
            // kwnames.
            given[j] = args[nargs + k];
        }
    }
    if (nargs > n) return too_many_positional(s, nargs);
    // Positions below nargs are filled, and required fields come before those with defaults, so a
    // gap can lie only between nargs and `required`.
    for (Py_ssize_t i = nargs; i < s.required; ++i)
        if (!given[i]) return missing_arguments(s, given);

    // Every value checked in declared order; a factory runs when its turn comes.
    for (Py_ssize_t i = 0; i < n; ++i) {
        const FieldSpec& f = s.fields[static_cast<std::size_t>(i)];
        PyObject* value = given[i];
        PyObject* made = nullptr;
        if (!value) {
            // The shared placeholder goes into the slot, and slot_value makes the dict, list or
            // record at the first read. A field that nobody reads costs no allocation.
            if (f.lazy) {
                out[i] = Py_NewRef(g_unset);
                continue;
            }
            if (f.mode == Default::Constant) {
                if (f.default_ok) {
                    out[i] = Py_NewRef(f.value);
                    continue;
                }
                // This constant failed its check when the class was built, so it is checked again
                // here to raise the error for this call.
                value = f.value;
            } else {
                made = make_default(f);
                if (!made) {
                    for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(out[j]);
                    return nullptr;
                }
                value = made;
            }
        }
        out[i] = checked_value(f, value);
        // checked_value has taken a reference of its own, so the factory's object is released
        // whether or not the check passed.
        Py_XDECREF(made);
        if (!out[i]) {
            for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(out[j]);
            return nullptr;
        }
    }
    return record_from_values(type, out);
}

PyObject* record_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) noexcept {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callable);
    RecordSpec* s = spec_of(type);
    if (!s) return refuse(type);
    // PyVectorcall_NARGS strips the flag bit that a caller may set in nargsf beside the count.
    return construct(type, *s, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Serves calls of __new__ itself. Calling the class goes on through its vectorcall function and
// not back to tp_new, so this does not recurse.
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // Classes that extend a record class have no spec of their own.
    if (!PyObject_TypeCheck(reinterpret_cast<PyObject*>(type), g_record_type) || !spec_of(type))
        return refuse(type);
    return PyObject_Call(reinterpret_cast<PyObject*>(type), args, kwargs);
}

// Fills tp_new of Record, which has no fields to construct; classes from build_record_class put
// record_new in its place.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) noexcept { return refuse(type); }

// ---- instances ----------------------------------------------------------------

void record_dealloc(PyObject* self) noexcept {
    // Untracking comes first, or a collection set off while the slots are released could visit a
    // half-emptied record. It has no effect on a record that was untracked already. The class goes
    // last, since the instance held a reference to it.
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject** s = slots(self);
    const Py_ssize_t n = field_count(tp);
    for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(s[i]);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// For classes whose records can form long chains. The trashcan macros put off nested releases
// beyond a certain depth, so that freeing a chain of many thousands does not exhaust the C stack.
// The record has to be untracked before Py_TRASHCAN_BEGIN.
void deep_record_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, deep_record_dealloc)
    PyObject** s = slots(self);
    const Py_ssize_t n = field_count(tp);
    for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(s[i]);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

// gc.get_referents() reads the slots here without handing anything on: a cycle
// made through a container it returns from an untracked record is not found.
// The collector, which only follows what it tracks, visits the masked slots;
// any other traversal hands them all on, so the collector follows them next.
int record_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // An instance of a heap type owns a reference to its class, and the collector has to count it
    // to find cycles that run through the class.
    Py_VISIT(Py_TYPE(self));
    PyObject** s = slots(self);
    std::uint64_t* mask = visit_mask(self);
    if (mask && collector_visit(visit)) {
        // m &= m - 1 drops the lowest set bit: a mask of 0b1010 visits slot 1, then slot 3, and
        // ends.
        for (std::uint64_t m = *mask; m; m &= m - 1) Py_VISIT(s[__builtin_ctzll(m)]);
        return 0;
    }
    const Py_ssize_t n = field_count(Py_TYPE(self));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (visit == g_referents_visit && visit && packed_copy(s[i]) && !slot_value(self, i))
            PyErr_Clear();  // left unmade, as a failed read leaves it
        // A placeholder or a dict copy still waiting for its first read is internal to the record
        // and is not shown to the traversal.
        if (unmade(s[i])) continue;
        if (mask && s[i] && followed(s[i])) *mask |= std::uint64_t{1} << i;
        Py_VISIT(s[i]);
    }
    return 0;
}

// Empties all slots, including those the mask leaves out, to break the cycles the collector found.
// Code that still reaches the record afterwards gets an AttributeError for its fields.
int record_clear(PyObject* self) noexcept {
    if (std::uint64_t* mask = visit_mask(self)) *mask = 0;
    PyObject** s = slots(self);
    const Py_ssize_t n = field_count(Py_TYPE(self));
    for (Py_ssize_t i = 0; i < n; ++i) Py_CLEAR(s[i]);
    return 0;
}

// A field emptied by the collector reads as a missing attribute.
PyObject* missing_slot(PyObject* self, const FieldSpec& f) noexcept {
    PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute %R",
                 spec_of(Py_TYPE(self))->name, f.name);
    return nullptr;
}

PyObject* record_repr(PyObject* self) noexcept {
    RecordSpec& s = *spec_of(Py_TYPE(self));
    // The text is built straight from the slots, so waiting values have to be made first or the
    // placeholder itself would be printed.
    if (!made_all(self)) return nullptr;
    // Positive means that this record is already being printed further up, which stops a cycle
    // with three dots, and negative is an error. After a 0, Py_ReprLeave has to be called, so
    // nothing below returns early.
    const int running = Py_ReprEnter(self);
    if (running != 0) return running > 0 ? PyUnicode_FromString("...") : nullptr;
    PyObject* out = nullptr;
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.fields.size());
    PyObject* parts = PyList_New(n);
    if (parts) {
        bool ok = true;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            const FieldSpec& f = s.fields[static_cast<std::size_t>(i)];
            PyObject* v = slots(self)[i];
            PyObject* part = v ? PyUnicode_FromFormat("%U=%R", f.name, v) : missing_slot(self, f);
            if (!part) {
                ok = false;
                break;
            }
            PyList_SET_ITEM(parts, i, part);
        }
        PyObject* sep = ok ? PyUnicode_FromString(", ") : nullptr;
        PyObject* inner = sep ? PyUnicode_Join(sep, parts) : nullptr;
        if (inner) out = PyUnicode_FromFormat("%U(%U)", s.name, inner);
        Py_XDECREF(inner);
        Py_XDECREF(sep);
        Py_DECREF(parts);
    }
    Py_ReprLeave(self);
    return out;
}

// Objects equal to themselves whatever they hold.
bool reflexive(PyObject* v) noexcept {
    // float is left out because NaN differs from itself: two records that share one NaN object
    // compare unequal, where tuples would be equal by their identity shortcut.
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v);
}

PyObject* record_richcompare(PyObject* self, PyObject* other, int op) noexcept {
    // Ordering, and records of another class, even a derived one, are left to Python, which tries
    // the other operand and then its own fallback.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    RecordSpec& s = *spec_of(Py_TYPE(self));
    if (!made_all(self) || !made_all(other)) return nullptr;
    const Py_ssize_t n = static_cast<Py_ssize_t>(s.fields.size());
    // Fields in declared order; the first pair that differs decides.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* a = slots(self)[i];
        PyObject* b = slots(other)[i];
        if (!a) return missing_slot(self, s.fields[static_cast<std::size_t>(i)]);
        if (!b) return missing_slot(other, s.fields[static_cast<std::size_t>(i)]);
        if (a == b && reflexive(a)) continue;
        if (Py_TYPE(a) != Py_TYPE(b)) {
            // the other kind's comparison is handed either value
            escape(self, a);
            escape(other, b);
        }
        PyObject* r = PyObject_RichCompare(a, b, Py_EQ);
        if (!r) return nullptr;
        // A comparison may return something other than True or False, and asking for its truth
        // value can raise too.
        const int t = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (t < 0) return nullptr;
        if (!t) return Py_NewRef(op == Py_EQ ? Py_False : Py_True);
    }
    return Py_NewRef(op == Py_EQ ? Py_True : Py_False);
}

// hash() of the tuple of the fields, computed in place.
Py_hash_t record_hash(PyObject* self) noexcept {
    constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL;
    constexpr Py_uhash_t kPrime2 = 14029467366897019727ULL;
    constexpr Py_uhash_t kPrime5 = 2870177450012600261ULL;
    // Waiting defaults count towards the hash, so they are made first. A list or dict among the
    // fields then raises TypeError below, as it would in a tuple.
    if (!made_all(self)) return -1;
    const Py_ssize_t n = field_count(Py_TYPE(self));
    Py_uhash_t acc = kPrime5;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = slots(self)[i];
        if (!v) {
            missing_slot(self, spec_of(Py_TYPE(self))->fields[static_cast<std::size_t>(i)]);
            return -1;
        }
        const Py_uhash_t lane = static_cast<Py_uhash_t>(PyObject_Hash(v));
        // -1 is how a hash function reports an error, which is also why a computed result of -1 is
        // replaced further down.
        if (lane == static_cast<Py_uhash_t>(-1)) return -1;
        acc += lane * kPrime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= kPrime1;
    }
    acc += static_cast<Py_uhash_t>(n) ^ (kPrime5 ^ 3527539UL);
    if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
    return static_cast<Py_hash_t>(acc);
}

// Also handles deletion, where `value` is null. A frozen class refuses both before the name is
// looked up, so a name that is no field gets the frozen error as well.
int record_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    RecordSpec* s = spec_of(Py_TYPE(self));
    if (s->frozen) {
        PyErr_Format(s->frozen_error, value ? "cannot assign to field %R" : "cannot delete field %R",
                     name);
        return -1;
    }
    const Py_ssize_t i = field_index(*s, name);
    if (i == -2) return -1;
    if (!value) {
        if (i < 0) return PyObject_GenericSetAttr(self, name, nullptr);
        attribute_error(self, name,
                        PyUnicode_FromFormat("'%U' object attribute %R cannot be deleted", s->name, name));
        return -1;
    }
    if (i < 0) {
        attribute_error(self, name, PyUnicode_FromFormat("'%U' object has no attribute %R", s->name, name));
        return -1;
    }
    PyObject* stored = checked_value(s->fields[static_cast<std::size_t>(i)], value);
    if (!stored) return -1;
    // The old value is kept until the end. Releasing it may run Python code that looks at this
    // record, which by then holds the new value with its mask and tracking in step.
    PyObject* old = slots(self)[i];
    slots(self)[i] = stored;
    mark_slot(self, i, stored);
    // A record of plain values was left untracked. With a list or another record stored in it, it
    // may now become part of a cycle.
    if (!PyObject_GC_IsTracked(self) && may_be_tracked(stored)) PyObject_GC_Track(self);
    Py_XDECREF(old);
    return 0;
}

// The values leave the record through the tuple, so each one passes escape() before it is stored
// there. An emptied slot raises AttributeError.
PyObject* fields_tuple(PyObject* self) noexcept {
    if (!made_all(self)) return nullptr;
    const Py_ssize_t n = field_count(Py_TYPE(self));
    PyObject* t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = slots(self)[i];
        if (!v) {
            Py_DECREF(t);
            return missing_slot(self, spec_of(Py_TYPE(self))->fields[static_cast<std::size_t>(i)]);
        }
        escape(self, v);
        PyTuple_SET_ITEM(t, i, Py_NewRef(v));
    }
    return t;
}

// Unpickling calls the class with these values in declared order, so they go through the field
// checks again. A default that was still waiting is made by fields_tuple and stored like the rest.
PyObject* record_reduce(PyObject* self, PyObject*) noexcept {
    PyObject* values = fields_tuple(self);
    if (!values) return nullptr;
    PyObject* out = PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), values);
    Py_DECREF(values);
    return out;
}

PyObject* record_copy(PyObject* self, PyObject*) noexcept {
    // the copy shares its fields' objects, lazy defaults included
    if (!made_all(self)) return nullptr;
    const Py_ssize_t n = field_count(Py_TYPE(self));
    // Owned references. record_from_values takes them over, so they are released here only when a
    // slot turns out to be empty.
    std::vector<PyObject*> values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = slots(self)[i];
        if (!v) {
            for (Py_ssize_t j = 0; j < i; ++j) Py_DECREF(values[static_cast<std::size_t>(j)]);
            return missing_slot(self, spec_of(Py_TYPE(self))->fields[static_cast<std::size_t>(i)]);
        }
        escape(self, v);
        values[static_cast<std::size_t>(i)] = Py_NewRef(v);
    }
    return record_from_values(Py_TYPE(self), values.data());
}

// Values a deep copy may share. The types are exact, because an instance of a subclass can carry
// attributes of its own that would need copying.
bool atomic(PyObject* v) noexcept {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) ||
           PyFloat_CheckExact(v);
}

// A record whose fields each new record of it may share: immutable values,
// lazy defaults and dict copies that serve any number of records.
bool shareable_fields(PyObject* record) noexcept {
    if (Py_TYPE(Py_TYPE(record)) != g_record_type) return false;
    const Py_ssize_t n = field_count(Py_TYPE(record));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = slots(record)[i];
        if (!v) return false;
        if (atomic(v) || v == g_unset || enum_member(v)) continue;
        // A copy made from a plain dict may be shared, but one with keys may not, so packed values
        // of records do not nest.
        if (Py_TYPE(v) == g_copy_type && !as_copy(v)->keys) continue;
        return false;
    }
    return true;
}

// The copy is entered into the memo before its fields are copied, so that a
// record that holds itself (through a container) copies into one that does.
PyObject* record_deepcopy(PyObject* self, PyObject* memo) noexcept {
    // Fetched at the first deep copy and kept for the process. A failure leaves it null, so the
    // next call tries again.
    if (!g_deepcopy) {
        PyObject* copy = PyImport_ImportModule("copy");
        if (!copy) return nullptr;
        g_deepcopy = PyObject_GetAttrString(copy, "deepcopy");
        Py_DECREF(copy);
        if (!g_deepcopy) return nullptr;
    }
    PyTypeObject* tp = Py_TYPE(self);
    RecordSpec& s = *spec_of(tp);
    if (!made_all(self)) return nullptr;
    const Py_ssize_t n = field_count(tp);
    std::vector<PyObject*> none(static_cast<std::size_t>(n));
    // None fills the slots for the time being, whatever their checks say, because copying a field
    // may reach the unfinished copy through the memo and needs valid objects in it.
    for (PyObject*& v : none) v = Py_NewRef(Py_None);
    PyObject* copy = record_from_values(tp, none.data());
    if (!copy) return nullptr;
    if (PyDict_Check(memo)) {
        // The key is the record's address, the number id() gives in CPython, under which
        // copy.deepcopy looks in its memo.
        PyObject* key = PyLong_FromVoidPtr(self);
        if (!key || PyDict_SetItem(memo, key, copy) < 0) {
            Py_XDECREF(key);
            Py_DECREF(copy);
            return nullptr;
        }
        Py_DECREF(key);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = slots(self)[i];
        if (!v) {
            // Drops just the reference held here; the memo may still hold the unfinished copy.
            Py_DECREF(copy);
            return missing_slot(self, s.fields[static_cast<std::size_t>(i)]);
        }
        if (!atomic(v)) escape(self, v);  // the memo keeps it
        PyObject* c = atomic(v) ? Py_NewRef(v) : PyObject_CallFunctionObjArgs(g_deepcopy, v, memo, nullptr);
        // A field value's own __deepcopy__ may return something of another type, so the copy
        // passes the field's check before it is stored.
        PyObject* stored = c ? checked_value(s.fields[static_cast<std::size_t>(i)], c) : nullptr;
        Py_XDECREF(c);
        if (!stored) {
            Py_DECREF(copy);
            return nullptr;
        }
        Py_SETREF(slots(copy)[i], stored);
        mark_slot(copy, i, stored);
        if (!PyObject_GC_IsTracked(copy) && may_be_tracked(stored)) PyObject_GC_Track(copy);
    }
    return copy;
}

PyMethodDef g_record_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(record_reduce), METH_NOARGS, nullptr},
    {"__copy__", reinterpret_cast<PyCFunction>(record_copy), METH_NOARGS, nullptr},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(record_deepcopy), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- RecordType ---------------------------------------------------------------

int record_type_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // The spec holds these references where the traversal of `type` does not look, so without the
    // visits a cycle through a field's class, default or factory would go unseen. The spec is null
    // for a class that has not been given one.
    if (RecordSpec* s = type_data(reinterpret_cast<PyTypeObject*>(self))->spec) {
        Py_VISIT(s->frozen_error);
        for (FieldSpec& f : s->fields) {
            Py_VISIT(f.cls);
            Py_VISIT(f.value);
        }
    }
    return PyType_Type.tp_traverse(self, visit, arg);
}

// The spec owns the getset table and the name buffers that the class points into. It is therefore
// detached first and deleted after the dealloc of `type` is done with the class.
void record_type_dealloc(PyObject* self) noexcept {
    PyTypeObject* meta = Py_TYPE(self);
    TypeData* data = type_data(reinterpret_cast<PyTypeObject*>(self));
    RecordSpec* spec = data->spec;
    data->spec = nullptr;
    PyType_Type.tp_dealloc(self);
    delete spec;
    Py_DECREF(meta);
}

// ---- building a class -------------------------------------------------------------

bool text_is(PyObject* v, const char* s) noexcept {
    return PyUnicode_Check(v) && PyUnicode_CompareWithASCIIString(v, s) == 0;
}

// One field from (name, label, check, cls, optional, default mode, default).
bool read_field(PyObject* item, FieldSpec& f) noexcept {
    // Whatever has been stored in `f` when a later step fails is released together with the spec
    // by its destructor.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 7) {
        PyErr_SetString(PyExc_TypeError, "a field is a 7-item tuple");
        return false;
    }
    PyObject* name = PyTuple_GET_ITEM(item, 0);
    PyObject* label = PyTuple_GET_ITEM(item, 1);
    PyObject* check = PyTuple_GET_ITEM(item, 2);
    PyObject* cls = PyTuple_GET_ITEM(item, 3);
    PyObject* optional = PyTuple_GET_ITEM(item, 4);
    PyObject* mode = PyTuple_GET_ITEM(item, 5);
    PyObject* value = PyTuple_GET_ITEM(item, 6);
    if (!PyUnicode_CheckExact(name) || !PyUnicode_Check(label)) {
        PyErr_SetString(PyExc_TypeError, "field name and label must be str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (!utf8) return false;
    // The getset entry keeps a bare pointer to this text, so the spec needs a copy that lives as
    // long as the class. size + 1 takes the terminating zero along.
    f.name_utf8.reset(new char[static_cast<std::size_t>(size) + 1]);
    std::memcpy(f.name_utf8.get(), utf8, static_cast<std::size_t>(size) + 1);
    f.name = Py_NewRef(name);
    // This may replace f.name by an equal string that is already interned. Lookups that compare
    // names by identity, as field_slot does, depend on it.
    PyUnicode_InternInPlace(&f.name);
    f.label = Py_NewRef(label);
    if (check == Py_None) {
        f.check = Check::Any;
    } else if (text_is(check, "instance")) {
        f.check = Check::Instance;
    } else if (text_is(check, "exact")) {
        f.check = Check::Exact;
    } else if (text_is(check, "float")) {
        f.check = Check::Float;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown field check %R", check);
        return false;
    }
    // Any and Float fields get no class, which is why build_record_class tests `cls` before it
    // looks into it.
    if (f.check == Check::Instance || f.check == Check::Exact) {
        if (!PyType_Check(cls)) {
            PyErr_Format(PyExc_TypeError, "field %R needs a class", name);
            return false;
        }
        f.cls = Py_NewRef(cls);
    }
    // Chooses the quick test for builtin_instance. Exact fields get none, since those tests let
    // subclasses through. from_trusted_values also goes by Builtin::Dict when it decides whether a
    // dict copy may wait.
    if (f.check == Check::Instance) {
        if (cls == reinterpret_cast<PyObject*>(&PyUnicode_Type)) f.builtin = Builtin::Str;
        if (cls == reinterpret_cast<PyObject*>(&PyLong_Type)) f.builtin = Builtin::Int;
        if (cls == reinterpret_cast<PyObject*>(&PyDict_Type)) f.builtin = Builtin::Dict;
        if (cls == reinterpret_cast<PyObject*>(&PyList_Type)) f.builtin = Builtin::List;
        if (cls == reinterpret_cast<PyObject*>(&PyTuple_Type)) f.builtin = Builtin::Tuple;
    }
    // Compared with True itself: a value that is merely truthy leaves the field refusing None.
    f.optional = optional == Py_True;
    const long m = PyLong_AsLong(mode);
    // -1 can be an ordinary number or the sign of an error, so the exception state decides.
    if (m == -1 && PyErr_Occurred()) return false;
    if (m < 0 || m > 2) {
        PyErr_Format(PyExc_ValueError, "unknown default mode %ld", m);
        return false;
    }
    f.mode = static_cast<Default>(m);
    if (f.mode != Default::Required) f.value = Py_NewRef(value);
    if (f.mode == Default::Constant) {
        // A constant that passes its check is stored as it is (or as its
        // conversion, made once); one that fails fails every construction.
        PyObject* stored = checked_value(f, value);
        if (stored) {
            // For a Float field with the constant 1 this stores 1.0, which construct then shares
            // without converting it again.
            Py_SETREF(f.value, stored);
            f.default_ok = true;
        } else {
            PyErr_Clear();
        }
    }
    return true;
}

// A factory default that can wait for its first read: an empty dict or list,
// or a record of defaults only, that its field takes as it is.
bool lazy_factory(const FieldSpec& f) noexcept {
    if (f.mode != Default::Factory) return false;
    PyObject* factory = f.value;
    const bool known = factory == reinterpret_cast<PyObject*>(&PyDict_Type) ||
                       factory == reinterpret_cast<PyObject*>(&PyList_Type) ||
                       (Py_TYPE(factory) == g_record_type &&
                        spec_of(reinterpret_cast<PyTypeObject*>(factory)) &&
                        spec_of(reinterpret_cast<PyTypeObject*>(factory))->plain_default);
    if (!known) return false;
    // Tried once while the class is built. The check has to return the sample itself, because
    // slot_value later stores a new default unchecked. A dict factory on a list field fails here,
    // so the field is not lazy and construct raises the error instead.
    PyObject* sample = make_default(f);
    PyObject* stored = sample ? checked_value(f, sample) : nullptr;
    const bool same = stored && stored == sample;
    Py_XDECREF(stored);
    Py_XDECREF(sample);
    // A factory or check that fails is no error at this point, so its exception must not leak into
    // the building of the class.
    if (!same) PyErr_Clear();
    return same;
}

}  // namespace

// Checks the records before packing, because record_like builds any number of new records straight
// from their slots. An `n` of 0 passes the loop and is then refused by packed_of.
PyObject* packed_copies_of(PyObject* keys, PyObject* const* records, Py_ssize_t n,
                           std::uint64_t fresh) noexcept {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!records[i] || !shareable_fields(records[i])) {
            PyErr_SetString(PyExc_TypeError,
                            "packed_copies_of() takes records of immutable fields");
            return nullptr;
        }
    }
    PyObject* packed = packed_of(keys, records, n);
    if (packed) {
        as_copy(packed)->copies = true;
        as_copy(packed)->fresh = fresh;
    }
    return packed;
}

// Returns a borrowed reference to what slot i holds, after replacing a waiting default or dict
// copy by the real object. An emptied slot gives null. If the value cannot be made the result is
// null too, and the slot goes on waiting, so a later read tries again.
PyObject* slot_value(PyObject* record, Py_ssize_t i) noexcept {
    PyObject** s = slots(record);
    PyObject* held = s[i];
    if (!unmade(held)) return held;
    // Held across the call below, which may run Python code that writes to this slot and would
    // otherwise free the object in use.
    Py_INCREF(held);
    PyObject* made = held == g_unset
                         ? make_default(spec_of(Py_TYPE(record))->fields[static_cast<std::size_t>(i)])
                         : made_copy(held);
    if (!made) {
        Py_DECREF(held);
        return nullptr;
    }
    if (s[i] != held) {
        // made by the factory's own reads meanwhile
        Py_DECREF(made);
        Py_DECREF(held);
        return s[i];
    }
    // The slot takes over the reference to `made`. Of the two releases that follow, one is for the
    // slot's former reference and the other for the one taken above.
    s[i] = made;
    Py_DECREF(held);
    Py_DECREF(held);
    mark_slot(record, i, made);
    if (!PyObject_GC_IsTracked(record) && may_be_tracked(made)) PyObject_GC_Track(record);
    return made;
}

// build(name, module, fields, frozen, frozen_error[, base]) -> a new record class
//
// With a base record class, the fields start with the base's own, in its
// order, so the base's slots keep their offsets in the new class.
PyObject* build_record_class(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5 && nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "build() takes 5 or 6 arguments");
        return nullptr;
    }
    PyObject* base = reinterpret_cast<PyObject*>(g_record);
    if (nargs == 6 && args[5] != Py_None) {
        base = args[5];
        // Record itself is refused too when passed by name: it is the default base, but it is not
        // an instance of RecordType.
        if (!PyObject_TypeCheck(base, g_record_type) ||
            !spec_of(reinterpret_cast<PyTypeObject*>(base))) {
            PyErr_SetString(PyExc_TypeError, "build(): base must be a record class");
            return nullptr;
        }
    }
    PyObject* name = args[0];
    PyObject* module_name = args[1];
    PyObject* fields = args[2];
    if (!PyUnicode_Check(name) || !PyUnicode_Check(module_name) || !PyTuple_Check(fields)) {
        PyErr_SetString(PyExc_TypeError, "build(str, str, tuple, bool, type)");
        return nullptr;
    }
    // Held by unique_ptr until the class takes it over, so the early returns below release
    // whatever has been filled in.
    auto spec = std::make_unique<RecordSpec>();
    spec->name = Py_NewRef(name);
    spec->init_name = PyUnicode_FromFormat("%U.__init__", name);
    if (!spec->init_name) return nullptr;
    spec->frozen = args[3] == Py_True;
    spec->frozen_error = Py_NewRef(args[4]);
    const Py_ssize_t n = PyTuple_GET_SIZE(fields);
    if (base != reinterpret_cast<PyObject*>(g_record)) {
        const RecordSpec* bs = spec_of(reinterpret_cast<PyTypeObject*>(base));
        const Py_ssize_t bn = static_cast<Py_ssize_t>(bs->fields.size());
        if (n < bn) {
            PyErr_SetString(PyExc_ValueError, "build(): fewer fields than the base");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < bn; ++i) {
            PyObject* item = PyTuple_GET_ITEM(fields, i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 7) {
                PyErr_SetString(PyExc_TypeError, "a field is a 7-item tuple");
                return nullptr;
            }
            // Names alone are compared here; a field's check and default may differ from those in
            // the base.
            const int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(item, 0),
                                                      bs->fields[static_cast<std::size_t>(i)].name, Py_EQ);
            if (same < 0) return nullptr;
            if (!same) {
                PyErr_SetString(PyExc_ValueError, "build(): the base's fields must come first, in order");
                return nullptr;
            }
        }
        if (bs->frozen != (args[3] == Py_True)) {
            PyErr_SetString(PyExc_ValueError, "build(): a record class and its base are both frozen or neither");
            return nullptr;
        }
    }
    // Sized once and not resized after this, because the getset entries below keep pointers to the
    // elements.
    spec->fields.resize(static_cast<std::size_t>(n));
    bool defaulted = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        FieldSpec& f = spec->fields[static_cast<std::size_t>(i)];
        if (!read_field(PyTuple_GET_ITEM(fields, i), f)) return nullptr;
        f.index = i;
        f.lazy = lazy_factory(f);
        if (f.check == Check::Float) spec->converts = true;
        // Record classes are built after the classes their fields name, so
        // only a field that takes anything makes a chain of records unbounded.
        if (f.check == Check::Any ||
            (f.cls && PyObject_TypeCheck(f.cls, g_record_type) &&
             spec_of(reinterpret_cast<PyTypeObject*>(f.cls)) &&
             spec_of(reinterpret_cast<PyTypeObject*>(f.cls))->deep))
            spec->deep = true;
        if (f.mode == Default::Required) {
            // The rule Python has for function parameters. It makes `required` both the number of
            // required fields and the index of the first default: a and b without a default
            // followed by c with one give 2.
            if (defaulted) {
                PyErr_Format(PyExc_ValueError, "required field %R follows a field with a default",
                             f.name);
                return nullptr;
            }
            spec->required = i + 1;
        } else {
            defaulted = true;
        }
    }
    // Stays true when a record of this class can be made from shared constants and waiting
    // defaults alone, which is what lazy_factory asks of a record class used as a factory.
    spec->plain_default = true;
    for (FieldSpec& f : spec->fields) {
        if (!f.lazy && !(f.mode == Default::Constant && f.default_ok)) spec->plain_default = false;
        // Every field is read through its getter, which hands its value on.
        spec->getsets.push_back(PyGetSetDef{f.name_utf8.get(), field_get, nullptr, nullptr, &f});
    }
    // An odd number of slots leaves a word spare in the instance's allocation.
    spec->masked = n % 2 == 1 && n <= kMaskedFieldLimit;
    // Zeroed entries end both tables. Their data() is taken further down, after the last
    // push_back, because a growing vector moves its elements.
    spec->members.push_back(PyMemberDef{nullptr, 0, 0, 0, nullptr});
    spec->getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    PyObject* tp_name = PyUnicode_FromFormat("%U.%U", module_name, name);
    if (!tp_name) return nullptr;
    const char* tp_name_utf8 = PyUnicode_AsUTF8(tp_name);
    if (!tp_name_utf8) {
        Py_DECREF(tp_name);
        return nullptr;
    }
    // The slots that depend on the spec are the dealloc, which goes by `deep`, and the hash:
    // classes that are not frozen get none, since a changed field would change the hash of a key
    // already in a dict.
    PyType_Slot type_slots[] = {
        {Py_tp_dealloc, spec->deep ? reinterpret_cast<void*>(deep_record_dealloc)
                                   : reinterpret_cast<void*>(record_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(record_richcompare)},
        {Py_tp_hash, spec->frozen ? reinterpret_cast<void*>(record_hash)
                                  : reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_setattro, reinterpret_cast<void*>(record_setattro)},
        {Py_tp_new, reinterpret_cast<void*>(record_new)},
        {Py_tp_members, spec->members.data()},
        {Py_tp_getset, spec->getsets.data()},
        {Py_tp_methods, g_record_methods},
        {0, nullptr},
    };
    // With a 16-byte object header and 8-byte pointers, 3 fields take 16 + 4 * 8 = 48 bytes, the
    // fourth word being the mask, and 2 fields take 16 + 2 * 8 = 32 bytes without one.
    PyType_Spec type_spec{
        tp_name_utf8,
        static_cast<int>(sizeof(PyObject) +
                         static_cast<std::size_t>(n + (spec->masked ? 1 : 0)) * sizeof(PyObject*)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
        type_slots,
    };
    // On failure `spec` is still owned here. The new class has a null spec until it is attached
    // below, and record_type_traverse allows for that should a collection run in between.
    PyObject* cls = PyType_FromMetaclass(g_record_type, module, &type_spec, base);
    Py_DECREF(tp_name);
    if (!cls) return nullptr;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    // From here on record_type_dealloc deletes the spec, so the error paths below just drop the
    // class.
    type_data(type)->spec = spec.release();
    // Set on the finished type. The vectorcall offset of RecordType makes a call of the class look
    // in this field.
    type->tp_vectorcall = record_vectorcall;

    // The same tuple becomes __record_fields__ and __match_args__, so a match statement can take
    // records apart by position.
    PyObject* names = PyTuple_New(n);
    if (!names) {
        Py_DECREF(cls);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(names, i, Py_NewRef(spec_of(type)->fields[static_cast<std::size_t>(i)].name));
    // The bare name afterwards, as a class statement gives it: messages quote tp_name.
    const bool ok = PyObject_SetAttrString(cls, "__name__", name) == 0 &&
                    PyObject_SetAttrString(cls, "__module__", module_name) == 0 &&
                    PyObject_SetAttrString(cls, "__record_fields__", names) == 0 &&
                    PyObject_SetAttrString(cls, "__match_args__", names) == 0 &&
                    PyObject_SetAttrString(cls, "__record_frozen__",
                                           spec_of(type)->frozen ? Py_True : Py_False) == 0;
    Py_DECREF(names);
    if (!ok) {
        Py_DECREF(cls);
        return nullptr;
    }
    return cls;
}

namespace {

// Notes the functions with which a collection visits objects. A collection traverses an object
// more than once, with different functions; each new one takes the next free entry, and when the
// four are used up further ones are passed over.
int probe_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    if (g_catching_referents) {
        g_referents_visit = visit;
        return 0;
    }
    for (visitproc& known : g_collector_visits) {
        if (known == visit) break;
        if (!known) {
            known = visit;
            break;
        }
    }
    // This is a real collection, so the probe has to report the reference to its class like any
    // other instance of a heap type.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

void probe_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Catches the visit functions of a young collection run over a probe. Should
// none be caught, every traversal sees every slot.
int catch_collector_visits(PyObject* module) noexcept {
    PyType_Slot probe_slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(probe_traverse)},
        {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
        {0, nullptr},
    };
    PyType_Spec probe_spec{"movra._records._Probe", static_cast<int>(sizeof(PyObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, probe_slots};
    PyObject* probe_type = PyType_FromModuleAndSpec(module, &probe_spec, nullptr);
    if (!probe_type) return -1;
    // PyType_GenericAlloc tracks the new object, which puts it among the youngest, the ones that
    // gc.collect(0) looks at. The reference held here keeps it alive through both calls.
    PyObject* probe = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(probe_type), 0);
    Py_DECREF(probe_type);
    if (!probe) return -1;
    PyObject* gc = PyImport_ImportModule("gc");
    PyObject* collected = gc ? PyObject_CallMethod(gc, "collect", "i", 0) : nullptr;
    PyObject* referents = nullptr;
    if (collected) {
        g_catching_referents = true;
        referents = PyObject_CallMethod(gc, "get_referents", "O", probe);
        g_catching_referents = false;
    }
    Py_XDECREF(gc);
    Py_DECREF(probe);
    if (!collected || !referents) {
        Py_XDECREF(collected);
        return -1;
    }
    Py_DECREF(collected);
    Py_DECREF(referents);
    return 0;
}

}  // namespace

// Sets up the globals in the order in which later steps need them, and returns -1 with an
// exception on failure. The strings, the placeholder, and the copy and enum types are kept if a
// former call has set them.
int init_record_types(PyObject* module) noexcept {
    struct Interned {
        PyObject** slot;
        const char* text;
    };
    const Interned interned[] = {
        {&g_str_class, "__class__"},   {&g_str_module, "__module__"}, {&g_str_qualname, "__qualname__"},
        {&g_str_float, "__float__"},   {&g_str_index, "__index__"},   {&g_str_builtins, "builtins"},
        {&g_str_name, "name"},         {&g_str_obj, "obj"},
    };
    for (const Interned& i : interned) {
        if (*i.slot) continue;
        *i.slot = PyUnicode_InternFromString(i.text);
        if (!*i.slot) return -1;
    }
    if (!g_text_types) {
        g_text_types = PyTuple_Pack(3, &PyUnicode_Type, &PyBytes_Type, &PyByteArray_Type);
        if (!g_text_types) return -1;
    }
    if (!g_unset) {
        // A plain object() whose identity is all that matters, so no ordinary field value can be
        // mistaken for it.
        g_unset = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        if (!g_unset) return -1;
    }
    if (!g_copy_type) {
        PyType_Slot copy_slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(copy_of_dealloc)},
            {0, nullptr},
        };
        // The item size of one pointer lets PyObject_NewVar add room for the packed values.
        // Instances take no part in garbage collection, and Python code cannot create them.
        PyType_Spec copy_spec{"movra._records._CopyOf", static_cast<int>(kCopyOfBasicSize),
                              static_cast<int>(sizeof(PyObject*)),
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                  Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              copy_slots};
        PyObject* copy_type = PyType_FromModuleAndSpec(module, &copy_spec, nullptr);
        if (!copy_type) return -1;
        g_copy_type = reinterpret_cast<PyTypeObject*>(copy_type);  // kept for the process
    }
    if (!g_enum_type) {
        PyObject* enum_module = PyImport_ImportModule("enum");
        PyObject* enum_type = enum_module ? PyObject_GetAttrString(enum_module, "EnumType") : nullptr;
        Py_XDECREF(enum_module);
        if (!enum_type) return -1;
        if (!PyType_Check(enum_type)) {
            Py_DECREF(enum_type);
            PyErr_SetString(PyExc_TypeError, "enum.EnumType is no class");
            return -1;
        }
        g_enum_type = reinterpret_cast<PyTypeObject*>(enum_type);  // kept for the process
    }

    PyType_Slot base_slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
        {Py_tp_doc, const_cast<char*>("Common base of every record class.")},
        {0, nullptr},
    };
    // Record adds nothing to a plain object, which agrees with build_record_class counting just
    // the header and the fields in an instance's size.
    PyType_Spec base_spec{"movra._records.Record", static_cast<int>(sizeof(PyObject)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, base_slots};
    PyObject* base = PyType_FromModuleAndSpec(module, &base_spec, nullptr);
    if (!base) return -1;

    PyType_Slot meta_slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(record_type_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(record_type_traverse)},
        {Py_tp_doc, const_cast<char*>("The class of every record class.")},
        {0, nullptr},
    };
    // The negative size asks for that many bytes on top of whatever `type` itself takes, so the
    // layout does not depend on the size of the host's class objects.
    PyType_Spec meta_spec{"movra._records.RecordType", -static_cast<int>(sizeof(TypeData)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                          meta_slots};
    PyObject* meta = PyType_FromMetaclass(nullptr, module, &meta_spec,
                                          reinterpret_cast<PyObject*>(&PyType_Type));
    if (!meta) {
        Py_DECREF(base);
        return -1;
    }
    PyTypeObject* mt = reinterpret_cast<PyTypeObject*>(meta);
    // Calling a record class goes through its own vectorcall.
    mt->tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
    mt->tp_vectorcall_offset = PyType_Type.tp_vectorcall_offset;
    // A provisional value: making the probe class below may set off a collection, and
    // record_type_traverse then already needs an offset.
    g_data_offset = mt->tp_base->tp_basicsize;
    {
        // the data of RecordType starts where PyObject_GetTypeData says
        PyObject* probe_bases = PyTuple_Pack(1, base);
        PyObject* probe_dict = PyDict_New();
        // PyObject_GetTypeData needs an instance of RecordType, so an empty class is made through
        // it. Its spec is null, and releasing it deletes nothing.
        PyObject* probe = (probe_bases && probe_dict)
                              ? PyObject_CallFunction(meta, "sOO", "_Probe", probe_bases, probe_dict)
                              : nullptr;
        Py_XDECREF(probe_bases);
        Py_XDECREF(probe_dict);
        if (!probe) {
            Py_DECREF(base);
            Py_DECREF(meta);
            return -1;
        }
        // Set before the probe is released, because record_type_dealloc reads the spec pointer
        // through this offset.
        g_data_offset = static_cast<char*>(PyObject_GetTypeData(probe, mt)) - reinterpret_cast<char*>(probe);
        Py_DECREF(probe);
    }
    // The globals keep the references made above for the process; PyModule_AddObjectRef takes its
    // own.
    g_record = reinterpret_cast<PyTypeObject*>(base);
    g_record_type = mt;
    if (!g_collector_visits[0] && catch_collector_visits(module) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Record", base) < 0 ||
        PyModule_AddObjectRef(module, "RecordType", meta) < 0)
        return -1;
    return 0;
}

}  // namespace movra::records
