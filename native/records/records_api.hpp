// What movra._records offers the other compiled modules, through the capsule
// movra._records._C_API:
//
//   auto* api = static_cast<const movra::records::Api*>(
//       PyCapsule_Import(movra::records::kApiCapsule, 0));
//   PyObject* unit = api->from_trusted_values(data_class, values, 11);
//   PyObject* source = api->read_field(unit, interned_source);
//   Py_ssize_t i = api->field_slot(Py_TYPE(unit), interned_source);
//   if (i >= 0) source = record_slots(unit)[i];   // borrowed; NULL when emptied,
//                                                  // api->unset or a copy_of() value
//                                                  // when not made yet (read_field
//                                                  // makes it); api->escape(unit,
//                                                  // source) if kept
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace movra::records {

inline constexpr const char* kApiCapsule = "movra._records._C_API";
inline constexpr int kApiVersion = 9;

struct Api {
    int version;
    // A new record of `cls` holding `values` (n of them, borrowed) as they
    // are, for values already of their fields' kinds; `unset` in place of a
    // value stands for the field's default (made on first read where the
    // field's default can wait, made now otherwise). NULL without an
    // exception when `cls` is no record class of n such fields (the caller
    // then calls the class), NULL with one when building fails.
    // A dict, list or record among `values` that the caller made for it and
    // drops right after the call (no other reference to it) is the record's
    // own: holding only plain values and records of its own, it keeps the
    // record away from the cycle collector until a field is read.
    PyObject* (*from_trusted_values)(PyObject* cls, PyObject* const* values, Py_ssize_t n);
    // The value of field `name` (an interned str) of `obj`, read from its
    // slot: a new reference, or NULL without an exception when `obj` is no
    // record or has no such field (the caller then reads the attribute).
    PyObject* (*read_field)(PyObject* obj, PyObject* name);
    // The slot index of field `name` (an interned str) in instances of
    // exactly `type`; -1 when `type` is a record class without such a field,
    // -2 when it is no record class (a class extending one included). The
    // answer never changes while `type` lives.
    Py_ssize_t (*field_slot)(PyTypeObject* type, PyObject* name);
    // What a slot holds for a default made on first read (an empty dict or
    // list, a record of defaults): read_field and the attribute make it.
    PyObject* unset;
    // To be called with a value read from a record's slot that the caller
    // keeps or hands on (read_field calls it itself).
    void (*escape)(PyObject* record, PyObject* value);
    // A value that from_trusted_values takes for a dict field in place of a
    // new copy of `dict` (a dict of str to str that nobody changes while it
    // lives): the field makes its copy on first read, as a lazy default is
    // made. One such value may serve any number of records. New reference.
    PyObject* (*copy_of)(PyObject* dict);
    // The class of what copy_of() returns: a slot holding one is not made yet.
    PyTypeObject* copy_of_type;
    // The dict a copy_of() value copies (borrowed), for reading only; of a
    // packed_of() value, made on the first call and kept with it (the value
    // itself when that fails).
    PyObject* (*copied_dict)(PyObject* value);
    // A copy_of() value for a dict field of the pairs of `keys` (a tuple of n
    // str, which may serve any number of values) and `values` (n of them,
    // borrowed: str, or records made for this value alone, as the ties of a
    // tag map), in order: the field makes its dict on first read. Unlike a
    // copy_of() value it serves one record. New reference.
    PyObject* (*packed_of)(PyObject* keys, PyObject* const* values, Py_ssize_t n);
    // What a copy_of() value (either kind) holds as a dict, for reading only,
    // without keeping a packed one's: a new reference, NULL with an exception.
    // Any other value is given back as it is.
    PyObject* (*read_copy)(PyObject* value);
    // A packed_of() value whose dict holds a new record of each of `records`
    // (n, borrowed), made with the dict, with a new str of each str field whose
    // bit is set in `fresh`: the records may then serve any number of values.
    // Each must hold only str, int, None, enumeration members, lazy defaults
    // and copy_of() values of one dict (TypeError otherwise).
    PyObject* (*packed_copies_of)(PyObject* keys, PyObject* const* records, Py_ssize_t n,
                                  std::uint64_t fresh);
};

// The field values of a record, in field order, right after its object header.
inline PyObject* const* record_slots(PyObject* record) noexcept {
    return reinterpret_cast<PyObject* const*>(reinterpret_cast<char*>(record) + sizeof(PyObject));
}

}  // namespace movra::records
