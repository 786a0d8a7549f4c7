// What movra._records offers the other compiled modules, through the capsule
// movra._records._C_API:
//
//   auto* api = static_cast<const movra::records::Api*>(
//       PyCapsule_Import(movra::records::kApiCapsule, 0));
//   PyObject* unit = api->from_trusted_values(data_class, values, 11);
//   PyObject* source = api->read_field(unit, interned_source);
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace movra::records {

inline constexpr const char* kApiCapsule = "movra._records._C_API";
inline constexpr int kApiVersion = 1;

struct Api {
    int version;
    // A new record of `cls` holding `values` (n of them, borrowed) as they
    // are, for values already of their fields' kinds. NULL without an
    // exception when `cls` is no record class of n such fields (the caller
    // then calls the class), NULL with one when building fails.
    PyObject* (*from_trusted_values)(PyObject* cls, PyObject* const* values, Py_ssize_t n);
    // The value of field `name` (an interned str) of `obj`, read from its
    // slot: a new reference, or NULL without an exception when `obj` is no
    // record or has no such field (the caller then reads the attribute).
    PyObject* (*read_field)(PyObject* obj, PyObject* name);
};

}  // namespace movra::records
