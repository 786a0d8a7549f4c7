// The record mechanism of the document model (module movra._records).
//
// A record class is a heap type whose metatype is RecordType and whose base is
// Record. Its instances hold one object per field, in declared order, right
// after the object header; fields are read through the class's getters (which
// make a lazy default and hand the value on) and written through the class's
// checking tp_setattro. What a class checks
// and defaults lives in its RecordSpec, kept in the type data of RecordType.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace movra::records {

// What a field accepts.
enum class Check : std::uint8_t {
    Any,       // anything
    Instance,  // isinstance(value, cls)
    Exact,     // value.__class__ is cls
    Float,     // float, or converted to one
};

// Builtin classes whose isinstance test has a flag in tp_flags.
enum class Builtin : std::uint8_t { None, Str, Int, Dict, List, Tuple };

enum class Default : std::uint8_t { Required, Constant, Factory };

struct FieldSpec {
    PyObject* name = nullptr;   // interned str
    std::unique_ptr<char[]> name_utf8;
    PyObject* label = nullptr;  // the expected kind, "str or None"
    Check check = Check::Any;
    bool optional = false;
    Builtin builtin = Builtin::None;
    PyObject* cls = nullptr;
    Default mode = Default::Required;
    PyObject* value = nullptr;  // the constant, or the factory
    bool default_ok = false;    // the constant passes the check unchanged
    // A factory default made on first read: the slot holds unset_value()
    // until then (an empty dict or list, or a record of defaults only).
    bool lazy = false;
    Py_ssize_t index = 0;  // the field's slot
};

struct RecordSpec {
    PyObject* name = nullptr;       // the record's name, for messages
    PyObject* init_name = nullptr;  // "<name>.__init__", for argument errors
    PyObject* frozen_error = nullptr;
    std::vector<FieldSpec> fields;
    Py_ssize_t required = 0;  // leading fields without a default
    bool frozen = false;
    bool converts = false;  // a field stores a conversion of its value (float)
    // Instances can nest without bound (a field that takes anything, or one
    // holding a class that can): they are freed through the trashcan.
    bool deep = false;
    // Every field defaults to a constant or a lazy factory: the class can
    // itself stand as a lazy default.
    bool plain_default = false;
    // Instances keep, in the word after their slots (spare in their
    // allocation when the field count is odd), which slots the collector
    // visits: see visit_mask().
    bool masked = false;
    std::vector<PyMemberDef> members;
    std::vector<PyGetSetDef> getsets;  // every field's

    RecordSpec() = default;
    RecordSpec(const RecordSpec&) = delete;
    RecordSpec& operator=(const RecordSpec&) = delete;
    ~RecordSpec();
};

PyTypeObject* record_type_type() noexcept;  // RecordType (borrowed)
PyTypeObject* record_base_type() noexcept;  // Record (borrowed)

// The spec of a record class; NULL for a class that extends one.
RecordSpec* spec_of(PyTypeObject* type) noexcept;

inline PyObject** slots(PyObject* record) noexcept {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + sizeof(PyObject));
}

// The number of fields of instances of `type`, a record class with a spec.
inline Py_ssize_t field_count(PyTypeObject* type) noexcept {
    return static_cast<Py_ssize_t>(spec_of(type)->fields.size());
}

// The slots of a masked record that the collector visits: bit i is clear only
// while slot i holds nothing the collector tracks, and nothing it can come to
// track but through escape() (a plain value, a lazy default not made yet, or
// a container the record owns alone). NULL for a record of a class without one.
inline std::uint64_t* visit_mask(PyObject* record) noexcept {
    PyTypeObject* tp = Py_TYPE(record);
    if (!spec_of(tp)->masked) return nullptr;
    return reinterpret_cast<std::uint64_t*>(slots(record) + field_count(tp));
}

// True when `value` is a member of an enum class. Its class holds it for as
// long as the class lives, so no cycle through it is ever garbage before then.
bool enum_member(PyObject* value) noexcept;

// True when `value` may take part in a reference cycle.
inline bool may_be_tracked(PyObject* value) noexcept {
    PyTypeObject* tp = Py_TYPE(value);
    if (!PyType_IS_GC(tp) || (tp->tp_is_gc && !tp->tp_is_gc(value))) return false;
    if (PyTuple_CheckExact(value)) return PyObject_GC_IsTracked(value);
    return !enum_member(value);
}

// `value` read out of `record` is handed on: from now on others may hold it,
// so both answer to the collector as anything built in Python does (see
// from_trusted_values for the values a record may keep from it until then).
void escape(PyObject* record, PyObject* value) noexcept;

// What a slot holds for a lazy default not made yet; never seen by host code.
PyObject* unset_value() noexcept;

// Api::copy_of and Api::copy_of_type (records_api.hpp).
PyObject* copy_of(PyObject* dict) noexcept;
PyTypeObject* copy_of_type() noexcept;

// A slot's value not made yet: a lazy default, or a copy_of() value.
inline bool unmade(PyObject* v) noexcept {
    return v == unset_value() || (v && Py_TYPE(v) == copy_of_type());
}

// The dict a copy_of() value copies (borrowed; nobody changes it), else `v`;
// a packed one's made on this first call, or `v` itself when that fails.
PyObject* copied_dict(PyObject* v) noexcept;

// Api::packed_of and Api::read_copy (records_api.hpp).
PyObject* packed_of(PyObject* keys, PyObject* const* values, Py_ssize_t n) noexcept;
PyObject* read_copy(PyObject* v) noexcept;
// Api::packed_copies_of (records_api.hpp).
PyObject* packed_copies_of(PyObject* keys, PyObject* const* records, Py_ssize_t n,
                           std::uint64_t fresh) noexcept;

// True for a packed copy_of() value whose dict nobody has asked for yet.
bool packed_copy(PyObject* v) noexcept;
// A packed_copy() whose values are all str.
bool packed_strings(PyObject* v) noexcept;

// The value in slot `i` of `record` (borrowed), its lazy default made and
// stored first; NULL with an exception set when making it fails, NULL
// without one when the slot is empty.
PyObject* slot_value(PyObject* record, Py_ssize_t i) noexcept;

// A new record of `type` holding `values` (new references, consumed whatever
// happens), none of them checked: for values that are of their field's kind.
PyObject* record_from_values(PyTypeObject* type, PyObject** values) noexcept;

// As Api::from_trusted_values, Api::read_field, Api::field_slot and Api::escape
// (records_api.hpp).
PyObject* from_trusted_values(PyObject* cls, PyObject* const* values, Py_ssize_t n) noexcept;
PyObject* read_field(PyObject* obj, PyObject* name) noexcept;
Py_ssize_t field_slot(PyTypeObject* type, PyObject* name) noexcept;

// The value `value` stored in field `f` would hold: a new reference, or NULL
// with TypeError "<kind> object expected; got <type>" (or the conversion's
// error) set.
PyObject* checked_value(const FieldSpec& f, PyObject* value) noexcept;

// The name the kind errors give `value`'s type.
PyObject* type_name(PyObject* value) noexcept;

// Module functions.
PyObject* build_record_class(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
int init_record_types(PyObject* module) noexcept;
int init_plain_projection(PyObject* module) noexcept;

}  // namespace movra::records
